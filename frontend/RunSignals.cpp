#include "RunSignals.h"

#include "EndBySignal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kRunSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Fixed storage the handler can read at any moment: one writer (the main
// thread) fills a slot and only then publishes the new count.
constexpr int kMaxFiles = 32;
constexpr std::size_t kMaxPath = 4096;
char filePaths[kMaxFiles][kMaxPath];
std::atomic<int> fileCount{0};

termios savedTerminal{};
std::atomic<int> terminalFd{-1};

// A kernel was started by this process: what it left is ours to stop.
std::atomic<bool> kernelStarted{false};
// The kernel's number, whose status is left to whoever collects it; -1
// while a kernel is being started and its number is not known yet.
std::atomic<pid_t> keptChild{0};
// A SIGTERM or SIGHUP that stopped the kernel and is to end the run once
// it has wound up.
std::atomic<int> pendingEndSignal{0};

// Bit i set: the handler is installed for kRunSignals[i].
std::atomic<unsigned> installedSignals{0};
// SIGHUP was ignored when the program started (nohup). Read before any
// set-up of ours: the link library later puts its own dispatcher there,
// which an exec would turn into the default action for the kernel.
std::atomic<bool> hangUpIgnoredAtStart{false};
std::atomic<bool> startRecorded{false};

void fillRunSignals(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : kRunSignals) sigaddset(&set, sig);
}

// What a process's /proc stat line says of it.
struct ProcessLine {
    pid_t parent = 0;
    char state = 0;
    long threads = 0;
    // Clock ticks after boot: with the number, what tells one process
    // from a later one that was given the same number.
    unsigned long long start = 0;
};

// Reads /proc/<pid>/stat with raw calls. False when the process is gone.
bool readProcessLine(pid_t pid, ProcessLine& line) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    int at = 6;
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t got;
    do got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    (void)close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // "pid (name) S ppid ...": the name may hold blanks and parentheses,
    // so the fields are counted from the last ')'; the state is field 3,
    // the parent 4, the number of threads 20 and the start time 22.
    char* close = nullptr;
    for (char* c = text; *c; ++c)
        if (*c == ')') close = c;
    if (!close || close[1] != ' ' || !close[2]) return false;
    line.state = close[2];
    int field = 3;
    for (const char* c = close + 3; *c && field < 22;) {
        if (*c != ' ') return false;
        ++c;
        ++field;
        unsigned long long value = 0;
        for (; *c >= '0' && *c <= '9'; ++c) value = value * 10 + static_cast<unsigned long long>(*c - '0');
        if (field == 4) line.parent = static_cast<pid_t>(value);
        if (field == 20) line.threads = static_cast<long>(value);
        if (field == 22) {
            line.start = value;
            return true;
        }
        while (*c && *c != ' ') ++c;
    }
    return false;
}

// A zombie leader whose other threads run on is still running: the thread
// group lives, and a signal to its number reaches them.
bool runs(const ProcessLine& line) {
    return (line.state != 'Z' && line.state != 'X') || line.threads > 1;
}

// This process, as the tree walk needs it.
struct Self {
    pid_t pid = 0;
    unsigned long long start = 0;
};

bool readSelf(Self& self) {
    self.pid = getpid();
    ProcessLine line;
    if (!readProcessLine(self.pid, line)) return false;
    self.start = line.start;
    return true;
}

// Whether the process `line` describes descends from this one: its parents
// are followed up through /proc. A parent never started after its child,
// so a number that was freed and taken again while we read is not
// followed, and nothing that started before us can be ours. Nothing is
// stored between calls, so no number outlives what it stood for.
bool descendsFromUs(const ProcessLine& line, const Self& self) {
    ProcessLine at = line;
    // A chain longer than there can be processes is a misreading.
    for (long step = 0; step < (1L << 22); ++step) {
        if (at.parent == self.pid) return true;
        if (at.parent <= 1 || at.start < self.start) return false;
        ProcessLine up;
        if (!readProcessLine(at.parent, up) || up.start > at.start) return false;
        at = up;
    }
    return false;
}

struct DirectoryEntry {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Calls `visit(pid)` for every process listed in /proc.
template <typename Visit>
void forEachProcess(Visit&& visit) {
    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            pid_t pid = 0;
            const char* c = entry->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c == '\0' && pid > 0) visit(pid);
        }
    }
    (void)close(dir);
}

// Sends `sig` to `pid` if it still runs and descends from us. The pidfd
// is taken first and the check made after: the check then reads the
// process the pidfd holds, or the pidfd's process has ended and the
// signal goes nowhere.
void signalDescendant(pid_t pid, const Self& self, int sig) {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int openError = errno;
    ProcessLine line;
    const bool ours = readProcessLine(pid, line) && runs(line) && descendsFromUs(line, self);
    if (handle >= 0) {
        if (ours) (void)syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0);
        (void)close(handle);
    } else if (openError == ENOSYS && ours && line.parent == self.pid) {
        // Without pidfds (an old system): only a child of ours, whose
        // number stays ours until it is reaped.
        (void)kill(pid, sig);
    }
}

// Sends `sig` (0: none) to every descendant still running; false when none
// runs. The tree is found afresh by each call, without a limit on its size.
bool signalRunningDescendants(int sig) {
    Self self;
    if (!readSelf(self)) return false;
    bool any = false;
    forEachProcess([&](pid_t pid) {
        ProcessLine line;
        if (pid == self.pid || !readProcessLine(pid, line) || !runs(line) || !descendsFromUs(line, self)) return;
        any = true;
        if (sig != 0) signalDescendant(pid, self, sig);
    });
    return any;
}

// Reaps every child of ours that has ended, but `kept` (0: none kept).
void reapEndedChildren(pid_t kept) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) return;
        if (info.si_pid == kept) break;
        int status = 0;
        (void)waitpid(info.si_pid, &status, WNOHANG);
    }
    // The kept child is the first that ended in the list wait reads, and
    // hides the others: they are found by their parent.
    const pid_t self = getpid();
    forEachProcess([&](pid_t pid) {
        ProcessLine line;
        if (pid == kept || !readProcessLine(pid, line) || line.parent != self || runs(line)) return;
        int status = 0;
        (void)waitpid(pid, &status, WNOHANG);
    });
}

// The monotonic clock in milliseconds. The stop's waits are times, not
// counts of rounds: one walk of /proc takes long on a machine with
// thousands of processes, and 200 rounds of it are not 2 seconds.
long long monotonicMilliseconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pauseTenMilliseconds() {
    const timespec pause{0, 10 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
}

// Waits up to `milliseconds` for every descendant to end.
bool descendantsEndWithin(long long milliseconds) {
    const long long end = monotonicMilliseconds() + milliseconds;
    for (;;) {
        if (!signalRunningDescendants(0)) return true;
        if (monotonicMilliseconds() >= end) return false;
        pauseTenMilliseconds();
    }
}

// `first` to every descendant; 2 s later SIGKILL to whatever still runs,
// and again every 10 ms for at most 5 s to what it started meanwhile or
// what has not ended yet. Ended children but `kept` are reaped.
void stopProcessTree(int first, pid_t kept) {
    const int savedErrno = errno;
    // The tree is held still while `first` reaches all of it: the walk goes
    // in the order of process numbers, which wrap, so a child may be
    // signalled before its parent, and a shell whose foreground child died
    // first would print "Terminated" on the run's standard error.
    const bool any = signalRunningDescendants(SIGSTOP);
    if (any) (void)signalRunningDescendants(first);
    if (any && signalRunningDescendants(SIGCONT) && !descendantsEndWithin(2000)) {
        // What a killed process leaves comes back to us for the next round.
        const long long end = monotonicMilliseconds() + 5000;
        while (signalRunningDescendants(SIGKILL) && monotonicMilliseconds() < end)
            pauseTenMilliseconds();
    }
    reapEndedChildren(kept);
    errno = savedErrno;
}

// Ends the run by `sig`: terminal settings back, the run's files and link
// names removed, then the signal at its default.
void endRunBySignal(int sig) {
    const int fd = terminalFd.load();
    if (fd >= 0) (void)tcsetattr(fd, TCSANOW, &savedTerminal);
    const int files = fileCount.load();
    for (int i = 0; i < files; ++i) (void)unlink(filePaths[i]);
    releaseLinksAndEndBySignal(sig);
}

void onRunSignal(int sig) {
    const int savedErrno = errno;
    const bool started = kernelStarted.load();
    // Once a kernel of ours has started, an interrupt is its: Ctrl-C
    // reaches the whole group, and the kernel's end may be handled before
    // our own copy of the signal arrives.
    if (sig == SIGINT && started) {
        errno = savedErrno;
        return;
    }
    // The main thread is the one that makes the run's files and links and
    // ends the run: the stop is made there, so that nothing new is made
    // while it runs. Where it has the signal blocked for a moment, the
    // signal waits for it there.
    const pid_t self = getpid();
    if (static_cast<pid_t>(syscall(SYS_gettid)) != self) {
        (void)syscall(SYS_tgkill, self, self, sig);
        errno = savedErrno;
        return;
    }
    if (started && sig != SIGPIPE && pendingEndSignal.load() == 0) {
        // SIGTERM and SIGHUP go on to the kernel and everything it
        // started, and whatever still runs 2 s later is killed. The run
        // then ends as a run whose kernel died (every wait of it ends with
        // its peer), its links closed and files removed as they normally
        // are, and then by this signal (endByAPendingSignal): a link name
        // being made at this moment is finished and removed, not left for
        // a later sweep. A second signal ends it at once.
        pendingEndSignal.store(sig);
        stopProcessTree(sig, keptChild.load());
        errno = savedErrno;
        return;
    }
    // SIGPIPE is about our own writes: it ends the run even now, and a
    // kernel left behind would go on without anyone to read its output.
    if (started) stopProcessTree(sig == SIGPIPE ? SIGTERM : sig, 0);
    endRunBySignal(sig);
    errno = savedErrno;
}
}  // namespace

void installRunSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onRunSignal;
    fillRunSignals(action.sa_mask);
    action.sa_flags = SA_RESTART;
    unsigned installed = installedSignals.load();
    const bool first = !startRecorded.exchange(true);
    for (unsigned i = 0; i < std::size(kRunSignals); ++i) {
        struct sigaction old {};
        if (sigaction(kRunSignals[i], nullptr, &old) != 0) continue;
        const bool ignored = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
        if (first && kRunSignals[i] == SIGHUP) hangUpIgnoredAtStart.store(ignored);
        if (ignored) continue;
        if (sigaction(kRunSignals[i], &action, nullptr) == 0) installed |= 1u << i;
    }
    installedSignals.store(installed);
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

void kernelLaunchBegins() { keptChild.store(-1); }

void passSignalsToKernel(pid_t pid) {
    if (pid <= 0) return;
    kernelStarted.store(true);
    keptChild.store(pid);
}

void stopKernelAndWhatItStarted(pid_t kernel) { stopProcessTree(SIGTERM, kernel); }

void endByAPendingSignal() {
    const int sig = pendingEndSignal.load();
    if (sig == 0) return;
    RunSignalsBlocked held;
    endRunBySignal(sig);
}

void reapAdoptedChildren() {
    const pid_t kept = keptChild.load();
    if (!kernelStarted.load() || kept < 0) return;
    const int savedErrno = errno;
    reapEndedChildren(kept);
    errno = savedErrno;
}

bool hangUpsIgnoredAtStart() { return hangUpIgnoredAtStart.load(); }

void resetRunSignalsInChild() {
    kernelStarted.store(false);
    keptChild.store(0);
    pendingEndSignal.store(0);
    fileCount.store(0);
    terminalFd.store(-1);
    const unsigned installed = installedSignals.load();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (unsigned i = 0; i < std::size(kRunSignals); ++i)
        if (installed & (1u << i)) (void)sigaction(kRunSignals[i], &standard, nullptr);
    // The kernel of a run started under nohup ignores hang-ups as well.
    if (hangUpIgnoredAtStart.load()) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGHUP, &ignore, nullptr);
    }
}

RunSignalsBlocked::RunSignalsBlocked() {
    sigset_t block;
    fillRunSignals(block);
    sigemptyset(&previous_);
    (void)pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

RunSignalsBlocked::~RunSignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
