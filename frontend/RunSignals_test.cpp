#include "RunSignals.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// Runs `body` in a forked child (its result is the exit status) and gives
// the child's wait status; a child still running after 30 s is killed and
// fails the test (a stop takes up to 2 + 5 s, and each of its walks of
// /proc is slow on a loaded machine under the sanitizers).
int statusOfChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
            resetRunSignalsInChild();  // whatever earlier tests launched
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

// SIGTERM and SIGHUP stop the kernel (here one that ignores SIGTERM and
// SIGHUP as well) and the run winds up with its files; it then ends by
// that signal. Interrupts stay the kernel's, before and after its end.
TEST(RunSignalsTest, WhileAKernelRunsInterruptIsItsAndTheOthersStopItThenEndTheRun) {
    TestWorld world("ks-runsignals");
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string file = world.write("file", "x");
        int status = statusOfChild([&] {
            resetRunSignalsInChild();
            installRunSignalHandlers();
            (void)rememberFileForSignals(file.c_str());
            pid_t kernel;
            {
                // As the launcher does: nothing is passed on before the
                // kernel's pid is known and the kernel has its own handlers.
                RunSignalsBlocked blocked;
                kernelLaunchBegins();
                kernel = fork();
                if (kernel == 0) {
                    resetRunSignalsInChild();
                    signal(SIGTERM, SIG_IGN);
                    signal(SIGHUP, SIG_IGN);
                    pthread_sigmask(SIG_SETMASK, &blocked.previousMask(), nullptr);
                    alarm(10);
                    for (;;) pause();
                }
                passSignalsToKernel(kernel);
            }
            raise(SIGINT);  // the kernel's own business: we go on
            raise(sig);
            // The kernel was killed, and its status is left to us.
            int kernelStatus = 0;
            if (waitpid(kernel, &kernelStatus, WNOHANG) != kernel) return 21;
            if (!WIFSIGNALED(kernelStatus) || WTERMSIG(kernelStatus) != SIGKILL) return 22;
            if (access(file.c_str(), F_OK) != 0) return 23;  // still the run's
            raise(SIGINT);  // after the kernel's end too
            endByAPendingSignal();
            return 24;  // the signal must have ended us
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

// Without a pending signal the program ends as it would.
TEST(RunSignalsTest, WithoutASignalTheRunEndsAsItWould) {
    int status = statusOfChild([] {
        resetRunSignalsInChild();
        installRunSignalHandlers();
        endByAPendingSignal();
        return 5;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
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
            resetRunSignalsInChild();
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

namespace {
void* sleepOn(void*) {
    for (;;) pause();
}
}  // namespace

// A kernel with a child that ignores SIGTERM, a grandchild that left it by
// a double fork into a session of its own, a helper whose main thread has
// ended while its other thread runs, and more processes left to us than a
// fixed table would hold: all of them end, every child but the kernel is
// reaped, and the kernel's status is left to take.
TEST(RunSignalsTest, StoppingTheKernelStopsEverythingItStarted) {
    int status = statusOfChild([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
        // Every process of the kernel holds the write end.
        int alive[2];
        if (pipe(alive) != 0) return 11;
        pid_t kernel = fork();
        if (kernel == 0) {
            alarm(20);
            if (fork() == 0) {
                signal(SIGTERM, SIG_IGN);
                for (;;) pause();
            }
            if (fork() == 0) {
                if (fork() == 0) {
                    setsid();
                    for (;;) pause();
                }
                _exit(0);
            }
            if (fork() == 0) {
                pthread_t thread;
                if (pthread_create(&thread, nullptr, sleepOn, nullptr) != 0) _exit(1);
                pthread_exit(nullptr);
            }
            // Left to the front end as their parent ends.
            if (fork() == 0) {
                for (int i = 0; i < 600; ++i)
                    if (fork() == 0) {
                        signal(SIGTERM, SIG_IGN);
                        for (;;) pause();
                    }
                _exit(0);
            }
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

// While the run goes on, what the kernel's processes leave to us is reaped
// as it ends; the kernel, ended too, is left to whoever collects it.
TEST(RunSignalsTest, AdoptedProcessesAreReapedAsTheyEnd) {
    int status = statusOfChild([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
        resetRunSignalsInChild();
        kernelLaunchBegins();
        const pid_t kernel = fork();
        if (kernel == 0) {
            // Orphans that end at once, then the kernel ends.
            for (int i = 0; i < 20; ++i)
                if (fork() == 0) {
                    if (fork() == 0) _exit(0);
                    _exit(0);
                }
            while (wait(nullptr) > 0) {
            }
            _exit(7);
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(kernel), &info, WEXITED | WNOWAIT) != 0) return 12;
        // Before the kernel's number is recorded, no child is taken.
        reapAdoptedChildren();
        passSignalsToKernel(kernel);
        // The orphans came to us; each is reaped once it has ended, until
        // the kernel is our only child.
        const std::string list = "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid()) + "/children";
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
            reapAdoptedChildren();
            std::ifstream in(list);
            std::string children((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (children == std::to_string(kernel) + " ") break;
            if (std::chrono::steady_clock::now() > end) return 15;
            usleep(1000);
        }
        int kernelStatus = 0;
        if (waitpid(kernel, &kernelStatus, WNOHANG) != kernel || !WIFEXITED(kernelStatus) ||
            WEXITSTATUS(kernelStatus) != 7)
            return 13;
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
