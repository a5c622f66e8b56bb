#include "RunSignals.h"

#include "EndBySignal.h"
#include "KernelState.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {
constexpr int kRunSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Files and terminal to put right when a signal ends the run: filled by the
// threads that make them, under RunEndHeld, read by the signal thread under
// the same lock.
constexpr int kMaxFiles = 32;
constexpr std::size_t kMaxPath = 4096;
char filePaths[kMaxFiles][kMaxPath];
std::atomic<int> fileCount{0};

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
// which an exec would turn into the default action for the kernel.
std::atomic<bool> startRecorded{false};
sigset_t ignoredAtStart;
sigset_t maskAtStart;

// Holds the run's end back (RunEndHeld); the signal thread takes it to end
// the run and never gives it back.
std::recursive_mutex runEnd;

// What the handlers record: bit n for signal n.
std::atomic<unsigned> caught{0};
// Signals that may end the run, as counted by the handlers, and how many of
// them the signal thread has decided on without ending it. A thread that
// got such a signal, and the program's own end, do not go on before the
// decision: the run may be ending by it.
std::atomic<unsigned> mayEndCount{0};
std::atomic<unsigned> decidedCount{0};
thread_local int endHeldDepth = 0;
thread_local bool onSignalThread = false;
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

constexpr unsigned bit(int sig) { return 1u << sig; }

void fillRunSignals(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : kRunSignals) sigaddset(&set, sig);
}

void wake() {
    const int fd = wakeWrite.load();
    const char byte = 0;
    if (fd >= 0) (void)!write(fd, &byte, 1);
}

bool mayEndTheRun(int sig) {
    if (sig == SIGCHLD) return false;
    if (!kernelStarted.load() || sig == SIGPIPE) return true;
    if (sig == SIGINT) return false;
    return pendingEndSignal.load() != 0;
}

// Moves the decided count forward to `upTo` (never back).
void decided(unsigned upTo) {
    unsigned now = decidedCount.load();
    while (static_cast<int>(upTo - now) > 0 && !decidedCount.compare_exchange_weak(now, upTo)) {
    }
}

void waitUntilDecided(unsigned count) {
    const timespec pause{0, 1000 * 1000};
    while (static_cast<int>(decidedCount.load() - count) < 0) (void)nanosleep(&pause, nullptr);
}

// Records the signal for the signal thread. Where it may end the run and
// no kernel runs, this thread waits for the decision: it must not make or
// print anything more should the run end by it. (With a kernel, the end
// also sweeps what the kernel left, which takes the link library's locks:
// a thread held here could hold one; the run's other roads wait for the
// signal thread instead.)
void onSignal(int sig) {
    const int savedErrno = errno;
    if (sig > 0 && sig < 32) caught.fetch_or(bit(sig));
    const bool mayEnd = mayEndTheRun(sig);
    const unsigned count = mayEnd ? mayEndCount.fetch_add(1) + 1 : 0;
    wake();
    if (mayEnd && !kernelStarted.load() && endHeldDepth == 0 && !onSignalThread) waitUntilDecided(count);
    errno = savedErrno;
}

void recordStart() {
    if (startRecorded.exchange(true)) return;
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
// Descriptors. The stop must work in a process that has run out of them (a
// kernel that made the front end's link library open many), so it keeps
// two in reserve: a call that fails for want of one gives a reserve back
// for a moment and tries again.

int reserve[2] = {-1, -1};

void fillReserve() {
    for (int& fd : reserve)
        if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

template <typename Call>
int withReserve(Call&& call) {
    int fd = call();
    for (int& spare : reserve) {
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) break;
        if (spare < 0) continue;
        (void)close(spare);
        spare = -1;
        fd = call();
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Processes, as /proc shows them.

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;
    long threads = 0;
    // Clock ticks after boot: with the number, what tells one process
    // from a later one that was given the same number.
    unsigned long long start = 0;
};

bool readWhole(const std::string& path, std::string& text) {
    const int fd = withReserve([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    // One read takes a list whole where it fits: a list read in pieces
    // can skip an entry when an earlier one ends in between.
    text.assign(64 * 1024, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) text.resize(text.size() * 2);
        const ssize_t got = read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    (void)close(fd);
    fillReserve();
    return !text.empty();
}

// /proc/<pid>/stat. False when the process is gone.
bool readProcess(pid_t pid, Process& p) {
    std::string text;
    if (!readWhole("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    // "pid (name) S ppid ...": the name may hold blanks and parentheses,
    // so the fields are counted from the last ')'; the state is field 3,
    // the parent 4, the number of threads 20 and the start time 22.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    p.pid = pid;
    p.state = text[close + 2];
    const char* c = text.c_str() + close + 3;
    for (int field = 4; field <= 22; ++field) {
        while (*c == ' ') ++c;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(c, &end, 10);
        if (end == c) return false;
        if (field == 4) p.parent = static_cast<pid_t>(value);
        if (field == 20) p.threads = static_cast<long>(value);
        if (field == 22) p.start = value;
        c = end;
    }
    return true;
}

// A zombie leader whose other threads run on is still running: the thread
// group lives, and a signal to its number reaches them.
bool runs(const Process& p) { return (p.state != 'Z' && p.state != 'X') || p.threads > 1; }

std::vector<pid_t> numbersIn(const std::string& text) {
    std::vector<pid_t> numbers;
    const char* c = text.c_str();
    while (*c) {
        char* end = nullptr;
        const long value = std::strtol(c, &end, 10);
        if (end == c) {
            ++c;
            continue;
        }
        if (value > 0 && value <= INT_MAX) numbers.push_back(static_cast<pid_t>(value));
        c = end;
    }
    return numbers;
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    const int fd = withReserve([&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return names;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        (void)close(fd);
        fillReserve();
        return names;
    }
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.emplace_back(e->d_name);
    closedir(dir);
    fillReserve();
    return names;
}

// Whether the system lists each thread's children (/proc/<pid>/task/<tid>/
// children): the tree is then found from us downwards, at a cost that
// depends on its size alone, not on how many processes the machine runs.
bool childListsExist() {
    static const bool exist = [] {
        const std::string self = std::to_string(getpid());
        return access(("/proc/" + self + "/task/" + self + "/children").c_str(), R_OK) == 0;
    }();
    return exist;
}

// The children `parent` has now, each checked on its own line: its parent
// is `parent`, and it started no earlier. The list is read while `parent`
// is the very process (its start time unchanged after the read).
void addChildrenFromLists(const Process& parent, std::vector<Process>& found) {
    const std::string base = "/proc/" + std::to_string(parent.pid) + "/task/";
    std::vector<pid_t> listed;
    for (const std::string& task : entriesOf(base)) {
        std::string text;
        if (readWhole(base + task + "/children", text)) {
            const std::vector<pid_t> more = numbersIn(text);
            listed.insert(listed.end(), more.begin(), more.end());
        }
    }
    Process again;
    if (listed.empty() || !readProcess(parent.pid, again) || again.start != parent.start) return;
    for (pid_t pid : listed) {
        Process child;
        if (readProcess(pid, child) && child.parent == parent.pid && child.start >= parent.start)
            found.push_back(child);
    }
}

// Where there are no such lists: each process's line read once, the tree
// followed from us through the parents' numbers (a parent never started
// after its child, so a number freed and taken again is not followed).
std::vector<Process> descendantsByScan(const Process& self) {
    std::unordered_map<pid_t, std::vector<Process>> byParent;
    for (const std::string& name : entriesOf("/proc")) {
        Process p;
        if (readProcess(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), p) && p.pid != self.pid)
            byParent[p.parent].push_back(p);
    }
    std::vector<Process> found;
    std::vector<Process> parents{self};
    for (std::size_t at = 0; at < parents.size(); ++at) {
        auto children = byParent.find(parents[at].pid);
        if (children == byParent.end()) continue;
        for (const Process& child : children->second)
            if (child.start >= parents[at].start) {
                found.push_back(child);
                parents.push_back(child);
            }
        byParent.erase(children);
    }
    return found;
}

// Every process that descends from this one, parents before their children.
std::vector<Process> descendants() {
    Process self;
    if (!readProcess(getpid(), self)) return {};
    if (!childListsExist()) return descendantsByScan(self);
    std::vector<Process> found;
    addChildrenFromLists(self, found);
    for (std::size_t at = 0; at < found.size(); ++at) {
        const Process parent = found[at];
        addChildrenFromLists(parent, found);
    }
    return found;
}

// Sends `sig` to `p` if it is still the process we found. The pidfd is
// taken first and the check made after: the check then reads the process
// the pidfd holds, or the pidfd's process has ended and the signal goes
// nowhere. Without a pidfd (none in this system, or none to be had) only a
// child of ours is signalled: its number stays its own until we reap it,
// which only this thread does; the others are reached once their parent
// has ended and they came back to us.
void signalProcess(const Process& p, int sig) {
    const int handle =
        withReserve([&] { return static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)); });
    Process now;
    const bool same = readProcess(p.pid, now) && now.start == p.start && runs(now);
    if (handle >= 0) {
        if (same) (void)syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0);
        (void)close(handle);
        fillReserve();
    } else if (same && now.parent == getpid()) {
        (void)kill(p.pid, sig);
    }
}

// Sends `sig` (0: none) to every descendant still running, in the order
// they started; false when none runs.
bool signalRunningDescendants(int sig) {
    std::vector<Process> tree = descendants();
    std::erase_if(tree, [](const Process& p) { return !runs(p); });
    // Parents come before their children in the list; among those that
    // started in the same tick that order stays.
    std::stable_sort(tree.begin(), tree.end(), [](const Process& a, const Process& b) { return a.start < b.start; });
    if (sig != 0)
        for (const Process& p : tree) signalProcess(p, sig);
    return !tree.empty();
}

// ---------------------------------------------------------------------------
// The signal thread.

// Reaps every child of ours that has ended, the kernel's status recorded.
// Nothing while a kernel's start is under way.
void reapChildren() {
    const pid_t kernel = kernelPid.load();
    if (kernel < 0) return;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        if (pid == kernel) recordKernelStatus(childStatusToExitCode(status, -1));
    }
}

// Waits up to `milliseconds` for a wake-up. Returns the signals caught;
// `upTo` the count of those that may end the run among them and before.
unsigned waitForWake(int milliseconds, unsigned& upTo) {
    pollfd wait{wakeRead.load(), POLLIN, 0};
    if (poll(&wait, 1, milliseconds) > 0) {
        char bytes[64];
        while (read(wait.fd, bytes, sizeof bytes) > 0) {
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
    ++endHeldDepth;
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
// and again every 10 ms for at most 5 s. A SIGTERM or SIGHUP that comes
// meanwhile while another one is pending ends the run at once: what still
// runs is killed now, and the run ends by it.
// `mayDecide`: the signals that come meanwhile and do not end the run may
// be counted as decided (not while the stop is part of an end, nor while
// signals taken with the one that began it wait for their turn).
void stopTree(int first, bool mayDecide) {
    int endBy = 0;
    auto signalsMeanwhile = [&](int milliseconds) {
        unsigned upTo = 0;
        const unsigned got = waitForWake(milliseconds, upTo);
        if (got & bit(SIGCHLD)) reapChildren();
        for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
            if (!(got & bit(sig)) || endBy != 0) continue;
            if (sig != SIGPIPE && pendingEndSignal.load() == 0) {
                pendingEndSignal.store(sig);
                continue;
            }
            endBy = sig;
        }
        // No kernel of ours is stopped before one has started: an
        // interrupt is the kernel's.
        if (endBy == 0 && mayDecide) decided(upTo);
    };
    if (signalRunningDescendants(first)) {
        const long long patience = monotonicMilliseconds() + 2000;
        bool ended = false;
        while (!ended && endBy == 0 && monotonicMilliseconds() < patience) {
            signalsMeanwhile(10);
            reapChildren();
            ended = !signalRunningDescendants(0);
        }
        // What a killed process leaves comes back to us for the next round.
        const long long end = monotonicMilliseconds() + 5000;
        while (!ended && signalRunningDescendants(SIGKILL) && monotonicMilliseconds() < end) {
            signalsMeanwhile(10);
            reapChildren();
        }
    }
    reapChildren();
    if (endBy != 0) endRunBySignal(endBy);
}

// A run signal, on the signal thread. Decided under the run's end: a
// kernel being started is recorded first, a name being made is whole.
void onRunSignal(int sig, bool mayDecide) {
    std::unique_lock<std::recursive_mutex> end(runEnd);
    const bool started = kernelStarted.load();
    // Once a kernel of ours has started, an interrupt is its: Ctrl-C
    // reaches the whole group, and the kernel's end may be handled before
    // our own copy of the signal arrives.
    if (sig == SIGINT && started) return;
    if (started && sig != SIGPIPE && pendingEndSignal.load() == 0) {
        // SIGTERM and SIGHUP go on to the kernel and everything it
        // started, and whatever still runs 2 s later is killed. The run
        // then ends as a run whose kernel died (every wait of it ends with
        // its peer), its links closed and files removed as they normally
        // are, and then by this signal (endByAPendingSignal).
        pendingEndSignal.store(sig);
        end.unlock();
        stopTree(sig, mayDecide);
        return;
    }
    // A second SIGTERM or SIGHUP ends the run at once, with what still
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
    onSignalThread = true;
    fillReserve();
    for (;;) {
        unsigned upTo = 0;
        const unsigned got = waitForWake(-1, upTo);
        if ((got & bit(SIGCHLD)) && kernelStarted.load()) reapChildren();
        // Those that end the run at once first; a stop that another one
        // begins leaves the rest undecided until their turn.
        unsigned remaining = got & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP));
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
            if (!(remaining & bit(sig))) continue;
            remaining &= ~bit(sig);
            onRunSignal(sig, remaining == 0);
        }
        // None of them ended the run.
        decided(upTo);
        serveRequests();
    }
}

// Starts the signal thread in this process, unless it runs already.
void ensureSignalThread() {
    std::lock_guard<std::mutex> guard(startLock);
    if (signalThreadOf.load() == getpid()) return;
    // A forked child keeps its parent's table but not its thread.
    fileCount.store(0);
    terminalFd.store(-1);
    kernelStarted.store(false);
    kernelPid.store(0);
    pendingEndSignal.store(0);
    caught.store(0);
    stopsAsked = stopsMade = 0;
    endAsked = false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead.store(ends[0]);
    wakeWrite.store(ends[1]);
    mayEndCount.store(0);
    decidedCount.store(0);
    // Started with the signals blocked: no handler ever runs on it.
    sigset_t run, before;
    fillRunSignals(run);
    sigaddset(&run, SIGCHLD);
    (void)pthread_sigmask(SIG_BLOCK, &run, &before);
    std::thread(signalThread).detach();
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    signalThreadOf.store(getpid());
}

void installChildSignalRecorder() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    struct sigaction now {};
    if (sigaction(SIGCHLD, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == onSignal)
        return;
    // Also over an ignored SIGCHLD: the kernel's status must reach us.
    (void)sigaction(SIGCHLD, &action, nullptr);
}
}  // namespace

void installRunSignalHandlers() {
    recordStart();
    ensureSignalThread();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kRunSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        (void)sigaction(sig, &action, nullptr);
    }
    installChildSignalRecorder();
}

bool rememberFileForSignals(const char* path) {
    const int n = fileCount.load();
    const std::size_t length = std::strlen(path);
    if (n >= kMaxFiles || length >= kMaxPath) return false;
    std::memcpy(filePaths[n], path, length + 1);
    fileCount.store(n + 1);
    return true;
}

void forgetFilesForSignals() { fileCount.store(0); }

void rememberTerminalForSignals(int fd, const termios& attributes) {
    terminalFd.store(-1);
    savedTerminal = attributes;
    terminalFd.store(fd);
}

void forgetTerminalForSignals() { terminalFd.store(-1); }

void kernelLaunchBegins() {
    recordStart();
    ensureSignalThread();
    installChildSignalRecorder();
    kernelPid.store(-1);
    forgetKernel();
}

void passSignalsToKernel(pid_t pid) {
    if (pid <= 0) return;
    recordKernel(pid);
    kernelStarted.store(true);
    kernelPid.store(pid);
    // A kernel that has already ended is reaped now.
    caught.fetch_or(bit(SIGCHLD));
    wake();
}

void stopKernelAndWhatItStarted() {
    ensureSignalThread();
    std::unique_lock<std::mutex> guard(requestLock);
    const unsigned long long mine = ++stopsAsked;
    wake();
    requestDone.wait(guard, [&] { return stopsMade >= mine; });
}

void endByAPendingSignal() {
    // A signal that may be ending the run has its decision first.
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
    recordStart();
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
    ++endHeldDepth;
}

RunEndHeld::~RunEndHeld() {
    --endHeldDepth;
    runEnd.unlock();
}
