// The front end's SIGCHLD handler keeps recording the kernel's exit status
// while the link library handles SIGCHLD, and is the system's handler again
// when the library stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KernelState.h"
#include "TSProcessManager.h"
#include "TSSignalHandlerManager.h"

TEST(ChildSignalUnderLibrary, FrontEndHandlerStillRecordsTheKernelStatus) {
    struct sigaction frontEnd {};
    frontEnd.sa_handler = onChildSignal;
    sigemptyset(&frontEnd.sa_mask);
    frontEnd.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGCHLD, &frontEnd, nullptr), 0);
    {
        TSSignalHandlerManager signals;
        TSProcessManager processes;
        signals.addFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler, false);
        signals.startHandlingSignals();

        kernelExitStatus.store(-1);
        pid_t kernel = fork();
        if (kernel == 0) {
            usleep(100000);
            _exit(42);
        }
        launchedKernelPid.store(kernel);
        releaseByteLock(kernelStatusLock);  // the launcher opens the gate
        for (int waited = 0; waited < 5000 && kernelExitStatus.load() == -1; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(kernelExitStatus.load(), 42);

        signals.removeFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler);
        signals.stopHandlingSignals();
    }
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, onChildSignal);
    EXPECT_NE(now.sa_flags & SA_RESTART, 0);
    signal(SIGCHLD, SIG_DFL);
}
