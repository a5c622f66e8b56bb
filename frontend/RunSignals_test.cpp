#include "RunSignals.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// Runs `body` in a forked child (its result is the exit status) and gives
// the child's wait status; a child still running after 10 s is killed and
// fails the test.
int statusOfChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

bool echoIsOn(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
}
}  // namespace

TEST(RunSignalsTest, WithoutAKernelTheSignalEndsTheRunAfterCleaningUp) {
    TestWorld world("ks-runsignals");
    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string a = world.write("a", "x"), b = world.write("b", "y");
        ASSERT_TRUE(echoIsOn(terminal));
        int status = statusOfChild([&] {
            stopPassingSignalsToKernel();  // whatever earlier tests launched
            installRunSignalHandlers();
            if (!rememberFileForSignals(a.c_str()) || !rememberFileForSignals(b.c_str())) return 10;
            termios t{};
            if (tcgetattr(terminal, &t) != 0) return 11;
            rememberTerminalForSignals(terminal, t);
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // as a password prompt does
            if (tcsetattr(terminal, TCSANOW, &t) != 0) return 12;
            raise(sig);
            return 13;  // the signal must have ended us
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_NE(access(a.c_str(), F_OK), 0);
        EXPECT_NE(access(b.c_str(), F_OK), 0);
        EXPECT_TRUE(echoIsOn(terminal));
    }
    close(master);
    close(terminal);
}

TEST(RunSignalsTest, WhileAKernelRunsInterruptIsItsAndTheOthersArePassedOn) {
    TestWorld world("ks-runsignals");
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string kept = world.write("kept", "x");
        int status = statusOfChild([&] {
            installRunSignalHandlers();
            (void)rememberFileForSignals(kept.c_str());
            pid_t kernel;
            {
                // As the launcher does: nothing is passed on before the
                // kernel's pid is known and the kernel has its own handlers.
                RunSignalsBlocked blocked;
                kernel = fork();
                if (kernel == 0) {
                    resetRunSignalsInChild();
                    pthread_sigmask(SIG_SETMASK, &blocked.previousMask(), nullptr);
                    alarm(10);
                    pause();
                    _exit(20);
                }
                passSignalsToKernel(kernel);
            }
            raise(SIGINT);  // the kernel's own business: we go on
            raise(sig);
            int kernelStatus = 0;
            if (waitpid(kernel, &kernelStatus, 0) != kernel) return 21;
            stopPassingSignalsToKernel();
            return WIFSIGNALED(kernelStatus) && WTERMSIG(kernelStatus) == sig ? 0 : 22;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(access(kept.c_str(), F_OK), 0);
    }
}

// Standard output lost its reader: the run ends by SIGPIPE all the same,
// but not before the kernel has, even one that ignores SIGTERM.
TEST(RunSignalsTest, ABrokenPipeEndsTheRunAndStopsTheKernelFirst) {
    for (bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "a kernel that ignores SIGTERM" : "a kernel");
        // The kernel holds the write end: the read end sees its end.
        int alive[2];
        ASSERT_EQ(pipe(alive), 0);
        pid_t run = fork();
        if (run == 0) {
            close(alive[0]);
            installRunSignalHandlers();
            pid_t kernel;
            {
                RunSignalsBlocked blocked;
                kernel = fork();
                if (kernel == 0) {
                    resetRunSignalsInChild();
                    if (ignoresTerm) signal(SIGTERM, SIG_IGN);
                    pthread_sigmask(SIG_SETMASK, &blocked.previousMask(), nullptr);
                    alarm(20);
                    for (;;) pause();
                }
                passSignalsToKernel(kernel);
            }
            close(alive[1]);
            raise(SIGPIPE);
            _exit(30);  // the signal must have ended us
        }
        close(alive[1]);
        int status = 0;
        ASSERT_EQ(waitpid(run, &status, 0), run);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGPIPE);
        // Ended with the run: nothing of the kernel is left to hold the pipe.
        pollfd end{alive[0], POLLIN, 0};
        ASSERT_EQ(poll(&end, 1, 0), 1);
        char byte;
        EXPECT_EQ(read(alive[0], &byte, 1), 0);
        close(alive[0]);
    }
}

// A kernel with a child that ignores SIGTERM and a grandchild that left
// it by a double fork into a session of its own: all of them end, every
// child but the kernel is reaped, and the kernel's status is left to take.
TEST(RunSignalsTest, StoppingTheKernelStopsEverythingItStarted) {
    int status = statusOfChild([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
        // Every process of the kernel holds the write end.
        int alive[2];
        if (pipe(alive) != 0) return 11;
        pid_t kernel = fork();
        if (kernel == 0) {
            if (fork() == 0) {
                signal(SIGTERM, SIG_IGN);
                alarm(20);
                for (;;) pause();
            }
            if (fork() == 0) {
                if (fork() == 0) {
                    setsid();
                    alarm(20);
                    for (;;) pause();
                }
                _exit(0);
            }
            alarm(20);
            for (;;) pause();
        }
        close(alive[1]);
        stopKernelAndWhatItStarted(kernel);
        // Nothing is left to hold the pipe.
        pollfd end{alive[0], POLLIN, 0};
        char byte;
        if (poll(&end, 1, 0) != 1 || read(alive[0], &byte, 1) != 0) return 12;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(kernel), &info, WEXITED | WNOHANG) != 0 || info.si_pid != kernel ||
            info.si_status != SIGTERM)
            return 13;
        // The kernel was the last child not reaped.
        if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 14;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunSignalsTest, ASignalTheParentIgnoredStaysIgnored) {
    int status = statusOfChild([] {
        signal(SIGHUP, SIG_IGN);
        installRunSignalHandlers();
        raise(SIGHUP);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The kernel of a nohup run ignores hang-ups too, although a handler (the
// link library's) holds SIGHUP by the time it is started; otherwise the
// kernel gets the default.
TEST(RunSignalsTest, TheKernelIgnoresHangUpsWhenTheRunStartedIgnoringThem) {
    for (bool ignoredAtStart : {true, false}) {
        SCOPED_TRACE(ignoredAtStart);
        int status = statusOfChild([&] {
            signal(SIGHUP, ignoredAtStart ? SIG_IGN : SIG_DFL);
            installRunSignalHandlers();
            installRunSignalHandlers();  // a later call changes nothing recorded
            signal(SIGHUP, [](int) {});
            resetRunSignalsInChild();
            struct sigaction now {};
            if (sigaction(SIGHUP, nullptr, &now) != 0) return 20;
            return now.sa_handler == SIG_IGN ? 1 : now.sa_handler == SIG_DFL ? 2 : 3;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), ignoredAtStart ? 1 : 2);
    }
}
