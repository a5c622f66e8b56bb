#include "RunSignals.h"
#include "KernelState.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <mutex>
#include <atomic>
#include <unistd.h>

namespace {
// Runs `body` in a forked child (its result is the exit status) and gives
// the child's wait status; a child still running after `limit` is killed
// and fails the test (a stop takes up to 2 + 5 s, and more on a loaded
// machine under the sanitizers).
int statusOfChild(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(30)) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child starts as a program does: what earlier tests of this
        // process did to the signals (SIGPIPE ignored, a handler left) is
        // gone. Faults keep the sanitizers' handlers.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP && sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE &&
                sig != SIGILL && sig != SIGABRT && sig != SIGTRAP)
                signal(sig, SIG_DFL);
        _exit(body());
    }
    auto end = std::chrono::steady_clock::now() + limit;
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

// Starts a kernel of the run, as the launcher does: nothing ends the run
// before its number is recorded, and it starts with the program's signal
// dispositions, then runs `body`.
pid_t startKernel(const std::function<void()>& body) {
    RunEndHeld held;
    if (!kernelLaunchBegins()) _exit(90);
    // Every signal blocked across the fork: no handler of ours runs in the
    // child before it has the dispositions of the start.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const pid_t kernel = fork();
    if (kernel != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (kernel == 0) {
        resetRunSignalsInChild();
        alarm(20);
        body();
        _exit(0);
    }
    passSignalsToKernel(kernel);
    return kernel;
}

void sleepForEver() {
    for (;;) pause();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A signal whose default makes a core makes none in the test's folder.
void noCoreFiles() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN + 1}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string a = world.write("a", "x"), b = world.write("b", "y");
        ASSERT_TRUE(echoIsOn(terminal));
        int status = statusOfChild([&] {
            noCoreFiles();
            installRunSignalHandlers();
            if (!rememberFileForSignals(a.c_str()) || !rememberFileForSignals(b.c_str())) return 10;
            termios t{};
            if (tcgetattr(terminal, &t) != 0) return 11;
            rememberTerminalForSignals(terminal, t);
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // as a password prompt does
            if (tcsetattr(terminal, TCSANOW, &t) != 0) return 12;
            // The handler only records it; the program's end waits for
            // the signal thread, which ends the run.
            raise(sig);
            endByAPendingSignal();
            return 13;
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
            installRunSignalHandlers();
            (void)rememberFileForSignals(file.c_str());
            int ready[2];
            if (pipe(ready) != 0) return 20;
            startKernel([&] {
                signal(SIGTERM, SIG_IGN);
                signal(SIGHUP, SIG_IGN);
                (void)!write(ready[1], "r", 1);
                sleepForEver();
            });
            // The kernel ignores both before it has the signal.
            char byte;
            if (read(ready[0], &byte, 1) != 1) return 20;
            raise(SIGINT);  // the kernel's own business: we go on
            raise(sig);
            // The kernel was killed, and its status recorded for us.
            if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) return 21;
            if (kernelExitStatus.load() != 128 + SIGKILL) return 22;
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

// A second SIGTERM or SIGHUP ends the run at once, also while the stop the
// first one began still waits for a kernel that ignores it: what runs is
// killed, the files go, and the run ends by the second signal.
TEST(RunSignalsTest, ASecondSignalEndsTheRunAtOnce) {
    TestWorld world("ks-runsignals");
    for (auto [first, second] : {std::pair{SIGTERM, SIGTERM}, std::pair{SIGTERM, SIGHUP}}) {
        SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
        const std::string file = world.write("file", "x");
        int alive[2], ready[2];
        ASSERT_EQ(pipe(alive), 0);
        ASSERT_EQ(pipe(ready), 0);
        const pid_t run = fork();
        if (run == 0) {
            alarm(30);
            installRunSignalHandlers();
            (void)rememberFileForSignals(file.c_str());
            startKernel([&] {
                signal(SIGTERM, SIG_IGN);
                signal(SIGHUP, SIG_IGN);
                close(alive[0]);
                sleepForEver();
            });
            close(alive[1]);
            (void)!write(ready[1], "r", 1);
            sleepForEver();  // as a run that waits for its kernel
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        kill(run, first);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        kill(run, second);
        int status = 0;
        ASSERT_EQ(waitpid(run, &status, 0), run);
        close(alive[1]);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), second);
        // Not after the first stop's 2 s of patience: the end came with
        // the second signal.
        EXPECT_LT(secondsSince(start), 2.0 - 0.3);
        EXPECT_NE(access(file.c_str(), F_OK), 0);
        EXPECT_EQ(read(alive[0], &byte, 1), 0);  // the kernel is gone
        close(alive[0]);
    }
}

// Without a pending signal the program ends as it would.
TEST(RunSignalsTest, WithoutASignalTheRunEndsAsItWould) {
    int status = statusOfChild([] {
        installRunSignalHandlers();
        endByAPendingSignal();
        return 5;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

// Standard output lost its reader: the run ends by SIGPIPE all the same,
// but not before the kernel has, even one that ignores SIGTERM; the
// program's own end waits for that.
TEST(RunSignalsTest, ABrokenPipeEndsTheRunAndStopsTheKernelFirst) {
    for (bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "a kernel that ignores SIGTERM" : "a kernel");
        // The kernel holds the write end: the read end sees its end.
        int alive[2];
        ASSERT_EQ(pipe(alive), 0);
        int status = statusOfChild([&] {
            close(alive[0]);
            installRunSignalHandlers();
            startKernel([&] {
                if (ignoresTerm) signal(SIGTERM, SIG_IGN);
                sleepForEver();
            });
            close(alive[1]);
            raise(SIGPIPE);
            endByAPendingSignal();
            return 30;  // the signal must have ended us
        });
        close(alive[1]);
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

// A kernel with a child that ignores SIGTERM, a grandchild that left it by
// a double fork into a session of its own, a helper whose main thread has
// ended while its other thread runs, and 600 processes left to the front
// end; every one holds the write end of `alive`.
void kernelWithAFamily() {
    if (fork() == 0) {
        signal(SIGTERM, SIG_IGN);
        sleepForEver();
    }
    if (fork() == 0) {
        if (fork() == 0) {
            setsid();
            sleepForEver();
        }
        _exit(0);
    }
    if (fork() == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, sleepOn, nullptr) != 0) _exit(1);
        syscall(SYS_exit, 0);  // this thread alone, without unwinding the test's frames
    }
    if (fork() == 0) {
        for (int i = 0; i < 600; ++i)
            if (fork() == 0) {
                signal(SIGTERM, SIG_IGN);
                sleepForEver();
            }
        _exit(0);
    }
    sleepForEver();
}

// Makes pidfd_open fail with EMFILE in this thread and those it starts.
bool refusePidfds() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// How many children this process has now (every thread's).
std::size_t childrenNow() {
    std::size_t count = 0;
    const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task/";
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(tasks.c_str()), closedir);
    while (const dirent* e = folder ? readdir(folder.get()) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream list(tasks + e->d_name + "/children");
        for (long pid; list >> pid;) ++count;
    }
    return count;
}

// Takes every descriptor this process may still open.
void useUpDescriptors() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}
}  // namespace

// Everything the kernel started ends, every child is reaped and the
// kernel's status recorded; also where no pidfd can be had (refused, or
// no descriptor left): a child of ours is then signalled by its number,
// and the rest are reached as they come back to us.
TEST(RunSignalsTest, StoppingTheKernelStopsEverythingItStarted) {
    enum Case { plain, pidfdsRefused, descriptorsUsedUp };
    for (Case c : {plain, pidfdsRefused, descriptorsUsedUp}) {
        SCOPED_TRACE(c == plain ? "plain" : c == pidfdsRefused ? "pidfds refused" : "descriptors used up");
        int status = statusOfChild([c] {
            if (c == pidfdsRefused && !refusePidfds()) return 9;
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
            installRunSignalHandlers();
            int alive[2];
            if (pipe(alive) != 0) return 11;
            startKernel([&] {
                close(alive[0]);
                kernelWithAFamily();
            });
            close(alive[1]);
            // The family is complete once the 600 and the grandchild are
            // ours, beside the kernel (600 forks of a sanitized process on
            // a loaded machine take tens of seconds).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (childrenNow() < 602)
                if (std::chrono::steady_clock::now() > deadline)
                    return 15;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (c == descriptorsUsedUp) useUpDescriptors();
            stopKernelAndWhatItStarted();
            // Nothing is left to hold the pipe.
            pollfd end{alive[0], POLLIN, 0};
            char byte;
            if (poll(&end, 1, 0) != 1 || read(alive[0], &byte, 1) != 0) return 12;
            if (kernelExitStatus.load() != 128 + SIGTERM) return 13;
            if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 14;
            return 0;
        }, std::chrono::seconds(180));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The first signal goes to a parent before its children: a shell waiting
// for its foreground job ends before the job does, and never reports the
// job "Terminated" on the run's standard error.
TEST(RunSignalsTest, AShellHasTheSignalBeforeItsJob) {
    TestWorld world("ks-runsignals");
    const std::string said = world.path("said");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int status = statusOfChild([&] {
            installRunSignalHandlers();
            startKernel([&] {
                const int err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                dup2(err, 2);
                execl("/bin/sh", "sh", "-c", "sleep 30; echo done", static_cast<char*>(nullptr));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopKernelAndWhatItStarted();
            return kernelExitStatus.load() == 128 + SIGTERM ? 0 : 20;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::ifstream in(said);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
    }
}

// While the run goes on, what the kernel's processes leave to us is reaped
// as it ends, and so is the kernel, its status recorded.
TEST(RunSignalsTest, AdoptedProcessesAreReapedAsTheyEnd) {
    int status = statusOfChild([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
        installRunSignalHandlers();
        startKernel([] {
            // Orphans that end at once, then the kernel ends.
            for (int i = 0; i < 20; ++i)
                if (fork() == 0) {
                    if (fork() == 0) _exit(0);
                    _exit(0);
                }
            while (wait(nullptr) > 0) {
            }
            _exit(7);
        });
        if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) return 11;
        if (kernelExitStatus.load() != 7) return 12;
        // The orphans came to us; each is reaped once it has ended.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
            siginfo_t info{};
            if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) break;
            if (std::chrono::steady_clock::now() > end) return 13;
            usleep(1000);
        }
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

// A forked child gets the dispositions of the program's start: the kernel
// of a nohup run ignores hang-ups too, although a handler (the link
// library's) holds SIGHUP by the time it is started; otherwise it gets the
// default, as it does for a handler of ours.
TEST(RunSignalsTest, AChildGetsTheDispositionsOfTheProgramsStart) {
    for (bool ignoredAtStart : {true, false}) {
        SCOPED_TRACE(ignoredAtStart);
        int status = statusOfChild([&] {
            signal(SIGHUP, ignoredAtStart ? SIG_IGN : SIG_DFL);
            installRunSignalHandlers();
            installRunSignalHandlers();  // a later call changes nothing recorded
            signal(SIGHUP, [](int) {});
            resetRunSignalsInChild();
            struct sigaction now {}, term {};
            if (sigaction(SIGHUP, nullptr, &now) != 0 || sigaction(SIGTERM, nullptr, &term) != 0) return 20;
            if (term.sa_handler != SIG_DFL) return 21;
            return now.sa_handler == SIG_IGN ? 1 : now.sa_handler == SIG_DFL ? 2 : 3;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), ignoredAtStart ? 1 : 2);
    }
}

// Every signal whose default ends the process ends a run with a kernel as
// SIGTERM does: the kernel (here one that ignores SIGTERM) and what it
// started stopped, the run's files removed, then the run ends by that
// signal.
TEST(RunSignalsTest, EverySignalThatWouldEndTheProgramStopsTheKernelFirst) {
    TestWorld world("ks-runsignals");
    // SIGTRAP and SIGSYS as a process sends them (raise: tgkill).
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,
                    SIGTRAP, SIGSYS, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string file = world.write("file", "x");
        int alive[2];
        ASSERT_EQ(pipe(alive), 0);
        int status = statusOfChild([&] {
            noCoreFiles();
            close(alive[0]);
            installRunSignalHandlers();
            (void)rememberFileForSignals(file.c_str());
            startKernel([&] {
                signal(SIGTERM, SIG_IGN);
                sleepForEver();
            });
            close(alive[1]);
            raise(sig);
            if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) return 51;
            if (access(file.c_str(), F_OK) != 0) return 52;  // still the run's until it ends
            endByAPendingSignal();
            return 53;
        });
        close(alive[1]);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_NE(access(file.c_str(), F_OK), 0);
        char byte;
        EXPECT_EQ(read(alive[0], &byte, 1), 0);  // nothing of the kernel holds the pipe
        close(alive[0]);
    }
}

// A child forked while another thread of the program held the run's end
// back (a library thread making a name) is not left waiting on a hold that
// no thread of its own will give back: its own run ends by its signal.
TEST(RunSignalsTest, AChildForkedWhileAnotherThreadHoldsTheRunsEndEndsByItsSignal) {
    int status = statusOfChild([] {
        // (Nothing else runs here while it forks: a thread inside the
        // address sanitizer's allocator at that moment would leave its lock
        // held in the child, a limit of the sanitizer's own fork handling.)
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            RunEndHeld hold;
            held = true;
            while (!release) usleep(1000);
        });
        while (!held) usleep(1000);
        const pid_t child = fork();
        if (child == 0) {
            installRunSignalHandlers();
            startKernel([] { sleep(30); });
            raise(SIGTERM);
            // The kernel is stopped first; the run then ends by the signal.
            if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) _exit(52);
            endByAPendingSignal();
            _exit(53);
        }
        release = true;
        holder.join();
        int childStatus = 0;
        for (int i = 0; i < 2000 && waitpid(child, &childStatus, WNOHANG) == 0; ++i) usleep(10 * 1000);
        if (waitpid(child, &childStatus, WNOHANG) == 0) {
            kill(child, SIGKILL);
            (void)waitpid(child, &childStatus, 0);
            return 60;
        }
        return WIFSIGNALED(childStatus) && WTERMSIG(childStatus) == SIGTERM ? 0 : 61;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A handler never parks the thread it lands on: not the thread that holds
// the run's end back, nor another thread holding a lock that the first
// needs before it gives the run's end back (a library's, malloc's). The
// run ends by the signal once the hold is given back.
TEST(RunSignalsTest, ASignalNeverHoldsUpTheThreadItLandsOn) {
    for (int sig : {SIGINT, SIGTERM}) {
        for (bool otherThread : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (otherThread ? " on a thread holding a lock" : " under the hold"));
            int status = statusOfChild([&] {
                installRunSignalHandlers();
                if (!otherThread) {
                    RunEndHeld held;
                    raise(sig);
                    usleep(100 * 1000);
                } else {
                    std::mutex lock;
                    std::atomic<bool> taken{false};
                    std::thread probe([&] {
                        std::lock_guard<std::mutex> guard(lock);
                        taken.store(true);
                        pthread_kill(pthread_self(), sig);
                        usleep(200 * 1000);
                    });
                    while (!taken.load()) usleep(1000);
                    {
                        RunEndHeld held;
                        std::lock_guard<std::mutex> guard(lock);
                    }
                    probe.join();
                }
                endByAPendingSignal();
                return 40;
            });
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), sig);
        }
    }
}

// Where no signal thread can be had (no descriptor left for its pipe; a
// child forked without exec after the thread started), the handler ends
// the run itself, its files removed.
TEST(RunSignalsTest, WithoutTheSignalThreadTheHandlerEndsTheRun) {
    TestWorld world("ks-runsignals");
    for (bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "a forked child" : "no descriptor left");
        const std::string file = world.write("file", "x");
        int status = statusOfChild([&] {
            if (!forked) useUpDescriptors();
            installRunSignalHandlers();
            if (forked && fork() != 0) {
                int child = 0;
                wait(&child);
                return WIFSIGNALED(child) && WTERMSIG(child) == SIGINT ? 0 : 60;
            }
            (void)rememberFileForSignals(file.c_str());
            raise(SIGINT);
            return 61;
        });
        if (forked) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGINT);
        }
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

namespace {
std::atomic<int> otherHandlerCalls{0};
void otherChildHandler(int) { otherHandlerCalls.fetch_add(1); }
}  // namespace

// The kernel's end is seen whatever the program started with or was done
// to SIGCHLD since: blocked or ignored at the start, or taken after the
// launch by a handler that does not pass it on.
TEST(RunSignalsTest, TheKernelsEndIsSeenWhateverBecameOfTheChildSignal) {
    enum Case { blocked, ignored, takenAfterTheLaunch };
    for (Case c : {blocked, ignored, takenAfterTheLaunch}) {
        SCOPED_TRACE(c == blocked ? "blocked" : c == ignored ? "ignored" : "taken after the launch");
        int status = statusOfChild([c] {
            sigset_t child;
            sigemptyset(&child);
            sigaddset(&child, SIGCHLD);
            if (c == blocked) pthread_sigmask(SIG_BLOCK, &child, nullptr);
            if (c == ignored) signal(SIGCHLD, SIG_IGN);
            installRunSignalHandlers();
            startKernel([] {
                usleep(100 * 1000);
                _exit(3);
            });
            if (c == takenAfterTheLaunch) signal(SIGCHLD, otherChildHandler);
            if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(10))) return 70;
            return kernelExitStatus.load() == 3 ? 0 : 71;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// After a kernel's launch a child that another part of the program waits
// for keeps its status (popen and pclose; a fork and a late waitpid), and a
// SIGCHLD handler that was there before the launch (the link library's)
// still runs.
TEST(RunSignalsTest, AChildThatAnotherPartWaitsForKeepsItsStatus) {
    int status = statusOfChild([] {
        installRunSignalHandlers();
        signal(SIGCHLD, otherChildHandler);
        startKernel([] { _exit(0); });
        if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(10))) return 80;
        for (int round = 0; round < 5; ++round) {
            FILE* p = popen("exit 7", "r");
            if (!p) return 81;
            const int closed = pclose(p);
            if (!WIFEXITED(closed) || WEXITSTATUS(closed) != 7) return 82;
        }
        const int before = otherHandlerCalls.load();
        const pid_t child = fork();
        if (child == 0) _exit(5);
        usleep(300 * 1000);
        int childStatus = 0;
        if (waitpid(child, &childStatus, 0) != child || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 5)
            return 83;
        return otherHandlerCalls.load() > before ? 0 : 84;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A SIGTERM or SIGHUP that comes as the run ends ends it by that signal,
// never with the program's own status: one recorded but not yet decided on
// when the program's end looks (the kernel has ended, nothing is left to
// stop), and one that comes after that look, as the program exits; its
// files are removed. An interrupt stays the kernel's there too.
TEST(RunSignalsTest, ASignalAsTheRunEndsEndsIt) {
    TestWorld world("ks-runsignals");
    enum When { beforeTheLook, afterTheLook };
    for (When when : {beforeTheLook, afterTheLook}) {
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (when == beforeTheLook ? " before" : " after") +
                         " the program's end looks");
            const std::string file = world.write("file", "x");
            int status = statusOfChild([&] {
                installRunSignalHandlers();
                (void)rememberFileForSignals(file.c_str());
                startKernel([] { _exit(0); });
                if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) return 91;
                if (when == beforeTheLook) raise(sig);
                endByAPendingSignal();
                if (when == afterTheLook) raise(sig);
                return 92;
            });
            if (sig == SIGINT) {
                ASSERT_TRUE(WIFEXITED(status)) << status;
                EXPECT_EQ(WEXITSTATUS(status), 92);
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_NE(access(file.c_str(), F_OK), 0);
        }
    }
}

namespace {
// Has getppid refused by a filter that raises SIGSYS, as the system does.
bool trapGetppid() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Has every new thread and process refused for want of room, as a process
// limit does.
bool refuseNewThreads() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
}  // namespace

// What the system raises itself, a breakpoint or a system call refused by
// a filter, keeps its default: the program ends by it at once, as it would
// without the run's handlers, while a kernel runs too.
TEST(RunSignalsTest, ABreakpointOrARefusedCallKeepsItsDefault) {
    for (int sig : {SIGTRAP, SIGSYS}) {
        SCOPED_TRACE(strsignal(sig));
        int alive[2];
        ASSERT_EQ(pipe(alive), 0);
        pid_t kernel = 0;
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        int status = statusOfChild([&] {
            noCoreFiles();
            close(alive[0]);
            close(ends[0]);
            installRunSignalHandlers();
            const pid_t started = startKernel([&] { sleepForEver(); });
            (void)!write(ends[1], &started, sizeof started);
            close(alive[1]);
            if (sig == SIGTRAP) {
                asm volatile("int3");
            } else {
                if (!trapGetppid()) return 101;
                (void)syscall(SYS_getppid);
            }
            return 102;
        });
        close(alive[1]);
        close(ends[1]);
        EXPECT_EQ(read(ends[0], &kernel, sizeof kernel), static_cast<ssize_t>(sizeof kernel));
        close(ends[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        // Its default: nothing stopped the kernel, which is ended here.
        if (kernel > 0) kill(kernel, SIGKILL);
        close(alive[0]);
    }
}

// Where no thread can be started (a process limit), the program goes on
// without the signal thread: no kernel is started, since nothing would see
// its end, and a signal ends the run in its handler, its files removed.
TEST(RunSignalsTest, WithoutRoomForAThreadNoKernelStartsAndASignalStillEndsTheRun) {
    TestWorld world("ks-runsignals");
    const std::string file = world.write("file", "x");
    int status = statusOfChild([&] {
        if (!refuseNewThreads()) return 111;
        installRunSignalHandlers();
        (void)rememberFileForSignals(file.c_str());
        {
            RunEndHeld held;
            errno = 0;
            if (kernelLaunchBegins()) return 112;
            if (errno != EAGAIN) return 113;
        }
        stopKernelAndWhatItStarted();  // nothing to stop, and no wait
        raise(SIGTERM);
        return 114;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}
