#include "RunSignals.h"

#include "ChainedChildHandler.h"
#include "ChildReaper.h"
#include "DescriptorReserve.h"
#include "EndBySignal.h"
#include "KernelState.h"
#include "ProcessTree.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kRunSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// The other signals whose default action ends the process and that come
// from outside (a person, a supervisor, a timer): each ends the run as
// SIGTERM does, the real-time signals too. SIGTRAP and SIGSYS among them
// only when a process sent them (kill, sigqueue, tgkill): the ones the
// system makes (a breakpoint, a refused system call) keep their default
// (madeBySystem). Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and SIGABRT come
// from the thread that made them and cannot wait for another thread: they
// keep their default, and the link library handles SIGSEGV and SIGBUS. The
// two real-time signals below SIGRTMIN are the C library's own (thread
// cancellation, set*id across threads): no handler can be put on them.
// SIGIO is not among them: the link library's TCP/IP world has its sockets
// raise it and handles it (chaining to what was there first), so ending
// the run on it would end every run that used such a link.
constexpr int kOtherEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                       SIGXCPU, SIGXFSZ, SIGPWR, SIGSTKFLT, SIGTRAP, SIGSYS};

// Files and terminal to put right when a signal ends the run: filled by the
// threads that make them, under RunEndHeld, read by the signal thread under
// the same lock.
constexpr int kMaxFiles = 32;
constexpr std::size_t kMaxPath = 4096;
char filePaths[kMaxFiles][kMaxPath];
std::atomic<int> fileCount{0};
// The process that recorded them: a child forked without exec leaves its
// parent's files and terminal alone.
std::atomic<pid_t> filesOf{0};

termios savedTerminal{};
std::atomic<int> terminalFd{-1};

// A kernel was started by this process: what it left is ours to stop.
std::atomic<bool> kernelStarted{false};
// The kernel's number; -1 while a kernel is being started and its number
// is not known yet (no child is reaped then: it could be the kernel).
std::atomic<pid_t> kernelPid{0};
// A SIGTERM or SIGHUP that stopped the kernel and is to end the run once
// it has wound up.
std::atomic<int> pendingEndSignal{0};

// What the program started with: the kernel is started so. Read before any
// set-up of ours: the link library later puts its own dispatcher on SIGHUP,
// which an exec would turn into the default action for the kernel. Kept
// per process: a forked child that sets up a run of its own records its
// own start.
std::atomic<pid_t> startRecordedIn{0};
sigset_t ignoredAtStart;
sigset_t maskAtStart;

// Holds the run's end back (RunEndHeld); the signal thread takes it to end
// the run and never gives it back. How many holds this thread has.
std::recursive_mutex runEnd;
thread_local int runEndHeldHere = 0;

// Set as the program ends (endByAPendingSignal): a signal that may end the
// run ends it in its handler from then on, since no thread would act on it
// before the process has exited. How many handlers are recording a signal
// as it is set: the end waits for them, so that every signal is either
// recorded before the last decision or ends the run itself.
std::atomic<bool> programEnds{false};
std::atomic<int> handlersRecording{0};

// What the handlers record: bit n - 1 for signal n.
std::atomic<unsigned long long> caught{0};
// Signals that may end the run, as counted by the handlers, and how many of
// them the signal thread has decided on without ending it. The program's
// own end does not go on before the decision: the run may be ending by it.
// A handler never waits for it: a thread it interrupted may hold a lock the
// decision needs (RunEndHeld, the library's, malloc's). What must not
// happen once a signal has ended the run waits on RunEndHeld instead.
std::atomic<unsigned> mayEndCount{0};
std::atomic<unsigned> decidedCount{0};
// The signal thread's wake-up: a pipe, written by the handlers and by
// threads that ask for a stop or the end. Both ends are non-blocking: a
// full pipe has woken the thread already.
std::atomic<int> wakeRead{-1}, wakeWrite{-1};
// The process the signal thread runs in (a forked child has none).
std::atomic<pid_t> signalThreadOf{0};
std::mutex startLock;

// Stops asked of the signal thread and stops it has made; the end asked.
std::mutex requestLock;
std::condition_variable requestDone;
unsigned long long stopsAsked = 0, stopsMade = 0;
bool endAsked = false;

constexpr unsigned long long bit(int sig) { return 1ull << (sig - 1); }

bool isRunSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE; }

// Every signal this file may handle: the run signals, the other ending
// ones and SIGCHLD.
void fillRunSignals(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : kRunSignals) sigaddset(&set, sig);
    for (int sig : kOtherEndingSignals) sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
    sigaddset(&set, SIGCHLD);
}

void wake() {
    const int fd = wakeWrite.load();
    const char byte = 0;
    if (fd >= 0) (void)!write(fd, &byte, 1);
}

// Every signal but SIGCHLD, and SIGINT once a kernel has started (it is
// the kernel's): the first SIGTERM or SIGHUP after the kernel's start too,
// which ends the run once the kernel's processes have been stopped.
bool mayEndTheRun(int sig) {
    if (sig == SIGCHLD) return false;
    return sig != SIGINT || !kernelStarted.load();
}

// Moves the decided count forward to `upTo` (never back).
void decided(unsigned upTo) {
    unsigned now = decidedCount.load();
    while (static_cast<int>(upTo - now) > 0 && !decidedCount.compare_exchange_weak(now, upTo)) {
    }
}

// Waits (on a thread, never in a handler) for the decision on every signal
// counted up to `count`.
void waitUntilDecided(unsigned count) {
    const timespec pause{0, 1000 * 1000};
    while (static_cast<int>(decidedCount.load() - count) < 0) (void)nanosleep(&pause, nullptr);
}

// Where no signal thread runs in this process (none could be started: no
// descriptor was left for its pipe; a child forked without exec after it
// started), the handler ends the run itself, as far as async-signal-safe
// calls go: terminal back, files and link names removed, a kernel of ours
// told, then the signal at its default as the handler returns. What a
// parent recorded stays its own.
void putRightAndEndBySignal(int sig) {
    if (filesOf.load() == getpid()) {
        const int fd = terminalFd.load();
        if (fd >= 0) (void)tcsetattr(fd, TCSANOW, &savedTerminal);
        const int files = fileCount.load();
        for (int i = 0; i < files; ++i) (void)unlink(filePaths[i]);
    }
    releaseLinksAndEndBySignal(sig);
}

void endWithoutTheSignalThread(int sig) {
    const pid_t kernel = kernelPid.load();
    if (filesOf.load() == getpid() && kernelStarted.load() && kernel > 0) {
        if (sig == SIGINT) return;  // the kernel's
        (void)kill(kernel, SIGTERM);
    }
    putRightAndEndBySignal(sig);
}

// As the program ends, after the last decision: the run's kernel has ended
// and been stopped with what it started, so what is left to do is
// async-signal-safe. The signal takes effect in the handler (unblocked
// there), so that the program's exit cannot overtake it.
void endAsTheProgramEnds(int sig) {
    putRightAndEndBySignal(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// A breakpoint or a system call refused by a filter, not a signal sent by a
// process: it keeps its default (a core where the default makes one).
bool madeBySystem(int sig, const siginfo_t* info) {
    return (sig == SIGTRAP || sig == SIGSYS) && info && info->si_code > 0;
}

// Records the signal for the signal thread and wakes it; never waits.
void onSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (madeBySystem(sig, info)) {
        // Delivered as the handler returns, at its default.
        endByDefaultAction(sig);
    } else if (sig == SIGCHLD) {
        caught.fetch_or(bit(sig));
        wake();
        callChainedChildHandler(sig, info, context);
    } else if (signalThreadOf.load() != getpid()) {
        endWithoutTheSignalThread(sig);
    } else if (sig > 0 && sig < 65) {
        handlersRecording.fetch_add(1);
        if (programEnds.load() && pendingEndSignal.load() == 0 && mayEndTheRun(sig)) endAsTheProgramEnds(sig);
        caught.fetch_or(bit(sig));
        if (mayEndTheRun(sig)) mayEndCount.fetch_add(1);
        wake();
        handlersRecording.fetch_sub(1);
    }
    errno = savedErrno;
}

bool isOurHandler(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onSignal;
}

// Records the program's start once per process (`again`: also in a forked
// child that starts a run of its own; a child about to exec the kernel
// keeps its parent's record).
void recordStart(bool again = true) {
    const pid_t self = getpid();
    const pid_t recorded = startRecordedIn.load();
    if (recorded == self || (recorded != 0 && !again)) return;
    startRecordedIn.store(self);
    sigemptyset(&ignoredAtStart);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
            (void)sigaddset(&ignoredAtStart, sig);
    }
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &maskAtStart);
}

long long monotonicMilliseconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// The signal thread.

// Waits up to `milliseconds` for a wake-up, the kernel's end or the time of
// the next look at ended children. Returns the signals caught; `upTo` the
// count of those that may end the run among them and before.
unsigned long long waitForWake(int milliseconds, unsigned& upTo) {
    const pid_t kernel = kernelPid.load();
    const int kernelEnd = kernelEndDescriptor(kernel);
    pollfd waits[2] = {{wakeRead.load(), POLLIN, 0}, {kernelEnd, POLLIN, 0}};
    milliseconds = reaperWaitBound(milliseconds, kernel, monotonicMilliseconds());
    if (poll(waits, kernelEnd >= 0 ? 2 : 1, milliseconds) > 0 && (waits[0].revents & POLLIN)) {
        char bytes[64];
        while (read(waits[0].fd, bytes, sizeof bytes) > 0) {
        }
    }
    // The count first: a handler sets its bit before it counts.
    upTo = mayEndCount.load();
    return caught.exchange(0);
}

// Ends the run by `sig`: terminal settings back, the run's files and link
// names removed, then the signal at its default. Under the run's end,
// which is never given back.
[[noreturn]] void endRunBySignal(int sig) {
    runEnd.lock();
    const int fd = terminalFd.load();
    if (fd >= 0) (void)tcsetattr(fd, TCSANOW, &savedTerminal);
    const int files = fileCount.load();
    for (int i = 0; i < files; ++i) (void)unlink(filePaths[i]);
    // The kernel and what it started have ended (stopTree): what a killed
    // one left of its links goes too. The signal reaches this thread,
    // which never blocks it.
    if (kernelStarted.load())
        TSReleaseLinksAtEnd();
    else
        TSReleaseLinksAtSignal();
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(sig, &standard, nullptr);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    endByDefaultAction(sig);
    for (;;) pause();
}

// `first` to every descendant; 2 s later SIGKILL to whatever still runs,
// and again every 10 ms for at most 5 s. A signal that ends the run coming
// meanwhile while another one is pending ends the run at once: what still
// runs is killed now, and the run ends by it.
// `mayDecide`: the signals that come meanwhile and do not end the run may
// be counted as decided (not while the stop is part of an end, nor while
// signals taken with the one that began it wait for their turn).
void stopTree(int first, bool mayDecide) {
    int endBy = 0;
    auto signalsMeanwhile = [&](int milliseconds) {
        unsigned upTo = 0;
        const unsigned long long got = waitForWake(milliseconds, upTo);
        for (int sig = 1; sig < 65; ++sig) {
            // No kernel of ours is stopped before one has started: an
            // interrupt is the kernel's.
            if (!(got & bit(sig)) || sig == SIGINT || sig == SIGCHLD || endBy != 0) continue;
            if (sig != SIGPIPE && pendingEndSignal.load() == 0) {
                pendingEndSignal.store(sig);
                continue;
            }
            endBy = sig;
        }
        if (endBy == 0 && mayDecide) decided(upTo);
    };
    if (signalRunningDescendants(first)) {
        const long long patience = monotonicMilliseconds() + 2000;
        bool ended = false;
        while (!ended && endBy == 0 && monotonicMilliseconds() < patience) {
            signalsMeanwhile(10);
            reapAllChildren(kernelPid.load());
            ended = !signalRunningDescendants(0);
        }
        // What a killed process leaves comes back to us for the next round.
        const long long end = monotonicMilliseconds() + 5000;
        while (!ended && signalRunningDescendants(SIGKILL) && monotonicMilliseconds() < end) {
            signalsMeanwhile(10);
            reapAllChildren(kernelPid.load());
        }
    }
    reapAllChildren(kernelPid.load());
    if (endBy != 0) endRunBySignal(endBy);
}

// A signal that may end the run, on the signal thread. Decided under the
// run's end: a kernel being started is recorded first, a name being made
// is whole.
void onRunSignal(int sig, bool mayDecide) {
    std::unique_lock<std::recursive_mutex> end(runEnd);
    const bool started = kernelStarted.load();
    // Once a kernel of ours has started, an interrupt is its: Ctrl-C
    // reaches the whole group, and the kernel's end may be handled before
    // our own copy of the signal arrives.
    if (sig == SIGINT && started) return;
    if (started && sig != SIGPIPE && pendingEndSignal.load() == 0) {
        // SIGTERM and SIGHUP go on to the kernel and everything it
        // started (the other signals that end the run send SIGTERM), and
        // whatever still runs 2 s later is killed. The run then ends as a
        // run whose kernel died (every wait of it ends with its peer), its
        // links closed and files removed as they normally are, and then by
        // this signal (endByAPendingSignal).
        pendingEndSignal.store(sig);
        end.unlock();
        stopTree(sig == SIGTERM || sig == SIGHUP ? sig : SIGTERM, mayDecide);
        return;
    }
    // A second signal that ends the run ends it at once, with what still
    // runs killed. SIGPIPE is about our own writes: it ends the run even
    // now, and a kernel left behind would go on without anyone to read
    // its output.
    if (started) stopTree(sig == SIGPIPE ? SIGTERM : SIGKILL, false);
    endRunBySignal(sig);
}

void serveRequests() {
    unsigned long long asked;
    bool end;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        asked = stopsAsked;
        end = endAsked;
    }
    if (asked != stopsMade || end) {
        stopTree(SIGTERM, !end);
        {
            std::lock_guard<std::mutex> guard(requestLock);
            stopsMade = asked;
        }
        requestDone.notify_all();
    }
    if (end) endRunBySignal(pendingEndSignal.load());
}

void signalThread() {
    // The handlers run on the program's other threads (this one has the
    // signals blocked from its start); the signal that ends the run is let
    // through here as it is raised.
    fillDescriptorReserve();
    for (;;) {
        unsigned upTo = 0;
        const unsigned long long got = waitForWake(-1, upTo);
        const pid_t kernel = kernelPid.load();
        reapKernel(kernel);
        if (kernelStarted.load() && ((got & bit(SIGCHLD)) || reaperLooksAgain()))
            reapAdopted(kernel, monotonicMilliseconds());
        // Those that end the run at once first, then the interrupt, then
        // those that stop a kernel; a stop that one of them begins leaves
        // the rest undecided until their turn.
        unsigned long long remaining = got & ~bit(SIGCHLD);
        auto take = [&](int sig) {
            if (!(remaining & bit(sig))) return;
            remaining &= ~bit(sig);
            onRunSignal(sig, remaining == 0);
        };
        take(SIGPIPE);
        take(SIGINT);
        take(SIGTERM);
        take(SIGHUP);
        for (int sig = 1; sig < 65; ++sig) take(sig);
        // None of them ended the run.
        decided(upTo);
        serveRequests();
    }
}

// A child forked while another thread held one of the run's locks (a
// library thread making a name under RunEndHeld, the signal thread serving
// a request) would wait on it for ever: in the child, with that thread
// gone, they start free. A hold of the forking thread's own stays its.
void freeLocksInForkedChild() {
    if (runEndHeldHere == 0) new (&runEnd) std::recursive_mutex();
    new (&startLock) std::mutex();
    new (&requestLock) std::mutex();
    new (&requestDone) std::condition_variable();
}

// In place before the program starts any thread of its own.
[[maybe_unused]] const int freedInForkedChildren = pthread_atfork(nullptr, nullptr, freeLocksInForkedChild);

// Starts the signal thread in this process, unless it runs already.
// A forked child keeps its parent's table but not its thread: it starts
// afresh, once.
std::atomic<pid_t> preparedIn{0};

void prepareThisProcess() {
    fileCount.store(0);
    filesOf.store(getpid());
    terminalFd.store(-1);
    kernelStarted.store(false);
    kernelPid.store(0);
    pendingEndSignal.store(0);
    programEnds.store(false);
    handlersRecording.store(0);
    caught.store(0);
    stopsAsked = stopsMade = 0;
    endAsked = false;
    startReaperAfresh();
    preparedIn.store(getpid());
}

// False when none could be started (no descriptor for its pipe, no thread:
// a limit met), errno saying why; the handlers then end the run themselves,
// and a later call tries again.
bool ensureSignalThread() {
    std::lock_guard<std::mutex> guard(startLock);
    if (signalThreadOf.load() == getpid()) return true;
    if (preparedIn.load() != getpid()) prepareThisProcess();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    mayEndCount.store(0);
    decidedCount.store(0);
    // Started with the signals blocked: no handler ever runs on it.
    sigset_t run, before;
    fillRunSignals(run);
    (void)pthread_sigmask(SIG_BLOCK, &run, &before);
    wakeRead.store(ends[0]);
    wakeWrite.store(ends[1]);
    bool started = true;
    try {
        std::thread(signalThread).detach();
    } catch (const std::system_error& failure) {
        started = false;
        wakeWrite.store(-1);
        wakeRead.store(-1);
        (void)close(ends[0]);
        (void)close(ends[1]);
        errno = failure.code().value();
    }
    const int reason = errno;
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) signalThreadOf.store(getpid());
    errno = reason;
    return started;
}

// Puts the SIGCHLD recorder in place. Over the default or an ignored
// SIGCHLD (then the kernel's status must reach us) it goes alone; over
// another handler (the link library's dispatcher, which takes SIGCHLD for
// the programs it starts) it calls that one after recording.
void installChildSignalRecorder() {
    struct sigaction now {};
    if (sigaction(SIGCHLD, nullptr, &now) != 0 || isOurHandler(now)) return;
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    const bool other = (now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (other) {
        chainChildHandler(now);
        action.sa_mask = now.sa_mask;
        if (!(now.sa_flags & SA_NOCLDSTOP)) action.sa_flags &= ~SA_NOCLDSTOP;
    } else {
        chainNoChildHandler();
    }
    (void)sigaction(SIGCHLD, &action, nullptr);
}
}  // namespace

void installRunSignalHandlers() {
    recordStart();
    ensureSignalThread();
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigset_t all, handled;
    fillRunSignals(all);
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sig == SIGCHLD || sigismember(&all, sig) != 1 || sigaction(sig, nullptr, &old) != 0) continue;
        const bool ours = isOurHandler(old);
        const bool standard = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        // The run signals over any handler; the others only over their
        // default (a handler of the program's own says what they do).
        if (!ours && !standard && !isRunSignal(sig)) continue;
        if (!ours) (void)sigaction(sig, &action, nullptr);
        (void)sigaddset(&handled, sig);
    }
    installChildSignalRecorder();
    // The program's own mask: what a parent left blocked (a supervisor, a
    // thread pool, a runtime) would keep the run's signals and the
    // kernel's end from us. The threads started from here on take it on;
    // the kernel gets the mask of the start.
    (void)pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

namespace {
// A forked child that records a file or its terminal starts a table of its
// own: its parent's stay the parent's.
void ownTheTable() {
    if (filesOf.load() == getpid()) return;
    fileCount.store(0);
    terminalFd.store(-1);
    filesOf.store(getpid());
}
}  // namespace

bool rememberFileForSignals(const char* path) {
    ownTheTable();
    const int n = fileCount.load();
    const std::size_t length = std::strlen(path);
    if (n >= kMaxFiles || length >= kMaxPath) return false;
    std::memcpy(filePaths[n], path, length + 1);
    fileCount.store(n + 1);
    return true;
}

void forgetFilesForSignals() { fileCount.store(0); }

void rememberTerminalForSignals(int fd, const termios& attributes) {
    ownTheTable();
    terminalFd.store(-1);
    savedTerminal = attributes;
    terminalFd.store(fd);
}

void forgetTerminalForSignals() { terminalFd.store(-1); }

bool kernelLaunchBegins() {
    recordStart();
    if (!ensureSignalThread()) return false;
    installChildSignalRecorder();
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    (void)pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
    kernelPid.store(-1);
    forgetKernel();
    return true;
}

void passSignalsToKernel(pid_t pid) {
    if (pid <= 0) {
        // No kernel was started: our children are reaped again.
        pid_t starting = -1;
        (void)kernelPid.compare_exchange_strong(starting, 0);
        return;
    }
    recordKernel(pid);
    kernelStarted.store(true);
    kernelPid.store(pid);
    noteKernelStarted();
    // A kernel that has already ended is reaped now.
    caught.fetch_or(bit(SIGCHLD));
    wake();
}

void stopKernelAndWhatItStarted() {
    // No kernel is started where no signal thread runs.
    if (!ensureSignalThread()) return;
    std::unique_lock<std::mutex> guard(requestLock);
    const unsigned long long mine = ++stopsAsked;
    wake();
    requestDone.wait(guard, [&] { return stopsMade >= mine; });
}

void endByAPendingSignal() {
    // From here on a signal ends the run in its handler; one that a handler
    // is recording now is decided on first, as is every one recorded.
    programEnds.store(true);
    const timespec aMoment{0, 1000 * 1000};
    while (handlersRecording.load() != 0) (void)nanosleep(&aMoment, nullptr);
    waitUntilDecided(mayEndCount.load());
    if (pendingEndSignal.load() == 0) return;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        endAsked = true;
    }
    wake();
    for (;;) pause();
}

void startSignalDispositions(sigset_t& ignored, sigset_t& toDefault, sigset_t& mask) {
    recordStart();
    ignored = ignoredAtStart;
    // sigfillset leaves out the C library's own signals, which a spawned
    // child would otherwise keep ignored: the set is filled bit by bit.
    std::memset(&toDefault, 0xff, sizeof toDefault);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&ignoredAtStart, sig) == 1) (void)sigdelset(&toDefault, sig);
    mask = maskAtStart;
}

void resetRunSignalsInChild() {
    recordStart(false);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        (void)sigaction(sig, sigismember(&ignoredAtStart, sig) == 1 ? &ignore : &standard, nullptr);
    }
    (void)pthread_sigmask(SIG_SETMASK, &maskAtStart, nullptr);
}

RunEndHeld::RunEndHeld() {
    runEnd.lock();
    ++runEndHeldHere;
}

RunEndHeld::~RunEndHeld() {
    --runEndHeldHere;
    runEnd.unlock();
}

bool aSignalEndsTheRun() { return pendingEndSignal.load() != 0; }
