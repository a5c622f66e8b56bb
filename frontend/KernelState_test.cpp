#include "KernelState.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Starts a child that ends as `how` says, records it as the launched kernel
// with the SIGCHLD gate open, and waits until the handler has recorded it.
int recordedStatus(void (*how)()) {
    struct sigaction action {}, previous{};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onChildSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, &previous);

    (void)tryTakeByteLock(kernelStatusLock);  // closed while launching
    pid_t pid = fork();
    if (pid == 0) how();
    launchedKernelPid = pid;
    kernelExitStatus = -1;
    releaseByteLock(kernelStatusLock);
    raise(SIGCHLD);  // a child that already ended is recorded at once
    for (int i = 0; i < 5000 && kernelExitStatus.load() == -1; ++i) usleep(1000);
    int status = kernelExitStatus.load();
    sigaction(SIGCHLD, &previous, nullptr);
    return status;
}
}  // namespace

TEST(KernelState, SigchldRecordsExitStatusAndSignals) {
    EXPECT_EQ(recordedStatus([] { _exit(3); }), 3);
    EXPECT_EQ(recordedStatus([] {
                  raise(SIGKILL);
                  _exit(0);
              }),
              128 + SIGKILL);
}

TEST(KernelState, ClosedGateLeavesTheStatusToTheWaiter) {
    (void)tryTakeByteLock(kernelStatusLock);
    kernelExitStatus = -1;
    pid_t pid = fork();
    if (pid == 0) _exit(7);
    launchedKernelPid = pid;
    onChildSignal(SIGCHLD);
    EXPECT_EQ(kernelExitStatus.load(), -1);
    EXPECT_EQ(waitForChild(pid, -5, false), 7);
    // Nothing left to wait for: the fallback, after the message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(waitForChild(pid, -5, false), -5);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("A waitpid error occurred"), std::string::npos);
    releaseByteLock(kernelStatusLock);
}
