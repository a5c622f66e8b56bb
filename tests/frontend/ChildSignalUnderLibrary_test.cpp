// The front end's SIGCHLD recorder keeps waking the run's signal thread,
// which reaps the kernel and records its status, while the link library
// handles SIGCHLD, and is the system's handler again when the library stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "KernelState.h"
#include "RunSignals.h"
#include "TSProcessManager.h"
#include "TSSignalHandlerManager.h"

TEST(ChildSignalUnderLibrary, TheKernelsStatusIsStillRecorded) {
    const pid_t run = fork();
    if (run == 0) {
        alarm(30);
        installRunSignalHandlers();
        struct sigaction before {};
        sigaction(SIGCHLD, nullptr, &before);
        int result = 0;
        {
            TSSignalHandlerManager signals;
            TSProcessManager processes;
            signals.addFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler, false);
            signals.startHandlingSignals();
            pid_t kernel;
            {
                RunEndHeld held;
                if (!kernelLaunchBegins()) _exit(90);
                kernel = fork();
                if (kernel == 0) {
                    usleep(100000);
                    _exit(42);
                }
                passSignalsToKernel(kernel);
            }
            if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) result = 1;
            else if (kernelExitStatus.load() != 42) result = 2;
            signals.removeFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler);
            signals.stopHandlingSignals();
        }
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        if (now.sa_handler != before.sa_handler || !(now.sa_flags & SA_RESTART)) result = 3;
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
