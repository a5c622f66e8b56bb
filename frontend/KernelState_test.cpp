#include "KernelState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// The wait status of a child that ends as `how` says.
int waitStatusOf(void (*how)()) {
    pid_t pid = fork();
    if (pid == 0) how();
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
}  // namespace

TEST(KernelState, ExitStatusAndSignalsBecomeExitCodes) {
    EXPECT_EQ(childStatusToExitCode(waitStatusOf([] { _exit(3); }), -1), 3);
    EXPECT_EQ(childStatusToExitCode(waitStatusOf([] {
                                        raise(SIGKILL);
                                        _exit(0);
                                    }),
                                    -1),
              128 + SIGKILL);
}

// Whoever waits for the kernel's status is woken as it is recorded (by the
// thread that reaps), and a wait with a limit ends there without one.
TEST(KernelState, AWaitEndsWhenTheStatusIsRecordedOrAtItsLimit) {
    using Clock = std::chrono::steady_clock;
    recordKernel(12345);
    auto began = Clock::now();
    EXPECT_FALSE(waitForKernelStatus(began + std::chrono::milliseconds(100)));
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(100));
    std::thread reaper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recordKernelStatus(7);
    });
    EXPECT_TRUE(waitForKernelStatus(std::nullopt));
    EXPECT_EQ(kernelExitStatus.load(), 7);
    reaper.join();
    EXPECT_EQ(launchedKernelPid.load(), 12345);
    forgetKernel();
    EXPECT_EQ(kernelExitStatus.load(), -1);
    EXPECT_EQ(launchedKernelPid.load(), -1);
}
