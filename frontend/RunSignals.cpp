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
#include <new>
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
// The other signals whose default action ends the process and that come
// from outside (a person, a supervisor, a timer): each ends the run as
// SIGTERM does, the real-time signals too. Faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) and SIGABRT come from the thread that made them
// and cannot wait for another thread: they keep their default. SIGIO is
// not among them: the link library's TCP/IP world has its sockets raise it
// and handles it (chaining to what was there first), so ending the run on
// it would end every run that used such a link.
constexpr int kOtherEndingSignals[] = {SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                       SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR, SIGSTKFLT};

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
// The SIGCHLD handler that was there when ours went over it (not the
// default, not ignored): ours calls it after recording. A handler that
// calls ours in turn (the link library's, which chains to the one it
// found) is not called again from there.
struct sigaction chainedChild {};
std::atomic<bool> chainsChild{false};
thread_local int chainDepth = 0;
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
void endWithoutTheSignalThread(int sig) {
    const bool mine = filesOf.load() == getpid();
    const pid_t kernel = kernelPid.load();
    if (mine && kernelStarted.load() && kernel > 0) {
        if (sig == SIGINT) return;  // the kernel's
        (void)kill(kernel, SIGTERM);
    }
    if (mine) {
        const int fd = terminalFd.load();
        if (fd >= 0) (void)tcsetattr(fd, TCSANOW, &savedTerminal);
        const int files = fileCount.load();
        for (int i = 0; i < files; ++i) (void)unlink(filePaths[i]);
    }
    releaseLinksAndEndBySignal(sig);
}

// Records the signal for the signal thread and wakes it; never waits.
void onSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (sig == SIGCHLD) {
        caught.fetch_or(bit(sig));
        wake();
        if (chainsChild.load() && chainDepth == 0) {
            ++chainDepth;
            if (chainedChild.sa_flags & SA_SIGINFO)
                chainedChild.sa_sigaction(sig, info, context);
            else if (chainedChild.sa_handler != SIG_DFL && chainedChild.sa_handler != SIG_IGN)
                chainedChild.sa_handler(sig);
            --chainDepth;
        }
    } else if (signalThreadOf.load() != getpid()) {
        endWithoutTheSignalThread(sig);
    } else if (sig > 0 && sig < 65) {
        caught.fetch_or(bit(sig));
        if (mayEndTheRun(sig)) mayEndCount.fetch_add(1);
        wake();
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
// ---------------------------------------------------------------------------
// The signal thread.

// The kernel as the signal thread watches it: a pidfd, readable once the
// kernel has ended, so that its end is seen whatever became of SIGCHLD
// (blocked or ignored where the program started, taken by a handler that
// does not pass it on). Without a pidfd the kernel is looked at every
// 100 ms. Signal thread only.
std::atomic<unsigned> kernelsStarted{0};
unsigned watchedStart = 0;
int kernelHandle = -1;
pid_t reapedKernel = 0;
constexpr int kKernelLookMs = 100;

// When the last look at ended children was (reapAdopted).
long long lastLook = LLONG_MIN / 2;
bool lookAgain = false;
constexpr long long kUnclaimedMs = 1000;

void forgetKernelHandle() {
    if (kernelHandle >= 0) (void)close(kernelHandle);
    kernelHandle = -1;
}

// Takes a pidfd of a kernel started since the last call.
void watchKernel() {
    const unsigned started = kernelsStarted.load();
    if (started == watchedStart) return;
    forgetKernelHandle();
    watchedStart = started;
    reapedKernel = 0;
    // Our child until we reap it: its number cannot have gone to another.
    const pid_t kernel = kernelPid.load();
    if (kernel > 0) kernelHandle = static_cast<int>(syscall(SYS_pidfd_open, kernel, 0));
}

bool kernelRuns() {
    const pid_t kernel = kernelPid.load();
    return kernel > 0 && kernel != reapedKernel;
}

void kernelReaped(pid_t pid, int status) {
    reapedKernel = pid;
    forgetKernelHandle();
    recordKernelStatus(childStatusToExitCode(status, -1));
}

// Reaps the kernel once it has ended, its status recorded.
void reapKernel() {
    watchKernel();
    if (!kernelRuns()) return;
    const pid_t kernel = kernelPid.load();
    int status = 0;
    if (waitpid(kernel, &status, WNOHANG) == kernel) kernelReaped(kernel, status);
}

// Reaps every child of ours that has ended, the kernel's status recorded:
// while a stop goes on, when everything that descends from us is ours to
// end. Nothing while a kernel's start is under way (the child could be the
// kernel, whose number is not known yet).
void reapAllChildren() {
    const pid_t kernel = kernelPid.load();
    if (kernel < 0) return;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        if (pid == kernel) kernelReaped(pid, status);
    }
}

// The look at ended children below runs at every SIGCHLD while a kernel of
// ours may have left orphans, also in a program that forks without exec
// (a child forked while this thread held an allocator's lock would never
// get it): it allocates nothing. Its buffers are the signal thread's.
constexpr std::size_t kMaxEnded = 16384;
char listText[256 * 1024];
pid_t endedNow[kMaxEnded], endedBefore[kMaxEnded];
unsigned long long endedNowStart[kMaxEnded], endedBeforeStart[kMaxEnded];
std::size_t endedNowCount = 0, endedBeforeCount = 0;

// Reads `path` into `buffer` (at most its size less one, NUL-terminated);
// the length, or -1.
ssize_t readInto(const char* path, char* buffer, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t have = 0;
    while (have + 1 < size) {
        const ssize_t got = read(fd, buffer + have, size - 1 - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    (void)close(fd);
    buffer[have] = '\0';
    return static_cast<ssize_t>(have);
}

// The start of `pid` (clock ticks after boot), 0 when it is gone.
unsigned long long startOf(pid_t pid) {
    char path[64], text[1024];
    (void)snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (readInto(path, text, sizeof text) <= 0) return 0;
    const char* c = std::strrchr(text, ')');
    if (!c) return 0;
    ++c;
    // After the name: the state is field 3, the start field 22.
    for (int field = 3; field < 22; ++field) {
        while (*c == ' ') ++c;
        while (*c && *c != ' ') ++c;
    }
    return std::strtoull(c, nullptr, 10);
}

// Looks at one ended child of ours: reaped when it had ended at the last
// look too, else remembered.
void lookAtChild(pid_t child, pid_t kernel) {
    if (child == kernel || endedNowCount == kMaxEnded) return;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child)
        return;
    const unsigned long long start = startOf(child);
    if (start == 0) return;
    for (std::size_t i = 0; i < endedBeforeCount; ++i)
        if (endedBefore[i] == child && endedBeforeStart[i] == start) {
            (void)waitpid(child, nullptr, WNOHANG);
            return;
        }
    endedNow[endedNowCount] = child;
    endedNowStart[endedNowCount++] = start;
}

// Calls `use` with each entry of `folder` whose name is a number, without
// allocating.
template <typename Use>
void forEachNumberedEntry(const char* folder, Use&& use) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(entries + at);
            at += e->d_reclen;
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') use(e->d_name);
        }
    }
    (void)close(fd);
}

// Looks at every child of this process (every thread's).
void lookAtChildren(pid_t kernel) {
    auto lookAtList = [&] {
        for (char* c = listText; *c;) {
            char* end = nullptr;
            const long pid = std::strtol(c, &end, 10);
            if (end == c) {
                ++c;
                continue;
            }
            if (pid > 0) lookAtChild(static_cast<pid_t>(pid), kernel);
            c = end;
        }
    };
    char path[320];
    if (childListsExist()) {
        forEachNumberedEntry("/proc/self/task", [&](const char* task) {
            (void)snprintf(path, sizeof path, "/proc/self/task/%s/children", task);
            if (readInto(path, listText, sizeof listText) > 0) lookAtList();
        });
        return;
    }
    // Without the lists every process is looked at: those whose parent we
    // are.
    const pid_t self = getpid();
    forEachNumberedEntry("/proc", [&](const char* name) {
        char text[1024];
        (void)snprintf(path, sizeof path, "/proc/%s/stat", name);
        if (readInto(path, text, sizeof text) <= 0) return;
        const char* c = std::strrchr(text, ')');
        // ") S ppid": the parent is field 4.
        if (c && std::strtol(c + 4, nullptr, 10) == self)
            lookAtChild(static_cast<pid_t>(std::strtol(name, nullptr, 10)), kernel);
    });
}

// Reaps what the kernel's processes left to us (this process is their
// subreaper) as it ends, but no child that another part of the program
// waits for: a popen's pclose, the link library's watch over a program it
// started.
// While the kernel runs, the front end starts no child of its own, so an
// ended child other than the kernel came back to us from the kernel's tree:
// it is reaped at once, so that a kernel that keeps making short-lived
// helpers never holds more process numbers than it has processes (a
// user's or a container's process limit counts zombies too).
// After the kernel's end (a program that goes on running once its kernel
// has gone, the front end's tests among them) an ended child is left to
// whoever waits for it: one that nobody collected at two looks at least 1 s
// apart is an orphan, and reaped. Those looks are 1 s apart at the most
// frequent, however many children end meanwhile.
void reapAdopted() {
    const pid_t kernel = kernelPid.load();
    if (kernel < 0) return;
    if (kernelRuns()) {
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            if (pid == kernel) {
                kernelReaped(pid, status);
                break;
            }
        }
    }
    const long long now = monotonicMilliseconds();
    if (now - lastLook < kUnclaimedMs) {
        lookAgain = true;
        return;
    }
    lastLook = now;
    endedNowCount = 0;
    lookAtChildren(kernel);
    std::copy(endedNow, endedNow + endedNowCount, endedBefore);
    std::copy(endedNowStart, endedNowStart + endedNowCount, endedBeforeStart);
    endedBeforeCount = endedNowCount;
    lookAgain = endedBeforeCount != 0;
}

int atMost(int milliseconds, long long limit) {
    const int bounded = static_cast<int>(std::clamp<long long>(limit, 0, INT_MAX));
    return milliseconds < 0 ? bounded : std::min(milliseconds, bounded);
}

// Waits up to `milliseconds` for a wake-up, the kernel's end or the time of
// the next look at ended children. Returns the signals caught; `upTo` the
// count of those that may end the run among them and before.
unsigned long long waitForWake(int milliseconds, unsigned& upTo) {
    watchKernel();
    pollfd waits[2] = {{wakeRead.load(), POLLIN, 0}, {kernelHandle, POLLIN, 0}};
    if (kernelHandle < 0 && kernelRuns()) milliseconds = atMost(milliseconds, kKernelLookMs);
    if (lookAgain) milliseconds = atMost(milliseconds, lastLook + kUnclaimedMs - monotonicMilliseconds());
    if (poll(waits, kernelHandle >= 0 ? 2 : 1, milliseconds) > 0 && (waits[0].revents & POLLIN)) {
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
            reapAllChildren();
            ended = !signalRunningDescendants(0);
        }
        // What a killed process leaves comes back to us for the next round.
        const long long end = monotonicMilliseconds() + 5000;
        while (!ended && signalRunningDescendants(SIGKILL) && monotonicMilliseconds() < end) {
            signalsMeanwhile(10);
            reapAllChildren();
        }
    }
    reapAllChildren();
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
    fillReserve();
    for (;;) {
        unsigned upTo = 0;
        const unsigned long long got = waitForWake(-1, upTo);
        reapKernel();
        if (kernelStarted.load() && ((got & bit(SIGCHLD)) || lookAgain)) reapAdopted();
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
void ensureSignalThread() {
    std::lock_guard<std::mutex> guard(startLock);
    if (signalThreadOf.load() == getpid()) return;
    // A forked child keeps its parent's table but not its thread.
    fileCount.store(0);
    filesOf.store(getpid());
    terminalFd.store(-1);
    kernelStarted.store(false);
    kernelPid.store(0);
    pendingEndSignal.store(0);
    caught.store(0);
    stopsAsked = stopsMade = 0;
    endAsked = false;
    forgetKernelHandle();
    reapedKernel = 0;
    watchedStart = kernelsStarted.load();
    endedBeforeCount = 0;
    lastLook = LLONG_MIN / 2;
    lookAgain = false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead.store(ends[0]);
    wakeWrite.store(ends[1]);
    mayEndCount.store(0);
    decidedCount.store(0);
    // Started with the signals blocked: no handler ever runs on it.
    sigset_t run, before;
    fillRunSignals(run);
    (void)pthread_sigmask(SIG_BLOCK, &run, &before);
    std::thread(signalThread).detach();
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    signalThreadOf.store(getpid());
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
    chainsChild.store(false);
    if (other) {
        chainedChild = now;
        action.sa_mask = now.sa_mask;
        if (!(now.sa_flags & SA_NOCLDSTOP)) action.sa_flags &= ~SA_NOCLDSTOP;
        chainsChild.store(true);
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

void kernelLaunchBegins() {
    recordStart();
    ensureSignalThread();
    installChildSignalRecorder();
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    (void)pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
    kernelPid.store(-1);
    forgetKernel();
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
    kernelsStarted.fetch_add(1);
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
