#include "RunSignals.h"

#include "TSReleaseAtSignal.h"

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

std::atomic<pid_t> kernelPid{0};
// A kernel was started by this process: what it left is ours to stop.
std::atomic<bool> kernelStarted{false};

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

// What a process's /proc stat line says: its parent and its state letter.
struct ProcessLine {
    pid_t parent = 0;
    char state = 0;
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
    char text[512];
    ssize_t got;
    do got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    (void)close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // "pid (name) S ppid ...": the name may hold blanks and parentheses,
    // so the state follows the last ')'.
    char* close = nullptr;
    for (char* c = text; *c; ++c)
        if (*c == ')') close = c;
    if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') return false;
    line.state = close[2];
    pid_t parent = 0;
    for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    line.parent = parent;
    return true;
}

bool ended(const ProcessLine& line) { return line.state == 'Z' || line.state == 'X'; }

// The processes that descend from this one, found by following parent
// links through /proc: a fixed table on the stack, filled pass by pass (a
// pass adds the children of what the table holds) until a pass adds none.
struct Descendants {
    static constexpr int kMax = 512;
    pid_t pids[kMax];
    int count = 0;
    bool holds(pid_t pid) const {
        for (int i = 0; i < count; ++i)
            if (pids[i] == pid) return true;
        return false;
    }
};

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

void findDescendants(Descendants& found) {
    const pid_t self = getpid();
    found.count = 0;
    for (int pass = 0; pass < 64; ++pass) {
        const int before = found.count;
        forEachProcess([&](pid_t pid) {
            ProcessLine line;
            if (found.count >= Descendants::kMax || found.holds(pid) || !readProcessLine(pid, line)) return;
            if (line.parent == self || found.holds(line.parent)) found.pids[found.count++] = pid;
        });
        if (found.count == before) break;
    }
}

// Sends `sig` to `pid` only while it still descends from us and runs: the
// pidfd holds the process the check then reads, so that a number that
// became free and was taken again is never hit.
void signalDescendant(pid_t pid, const Descendants& found, int sig) {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ProcessLine line;
    if (readProcessLine(pid, line) && !ended(line) && (line.parent == getpid() || found.holds(line.parent))) {
        if (handle < 0 || syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) != 0) {
            // Without pidfds (an old system): only our own children are
            // safe from that, as their number stays ours until reaped.
            if (handle < 0 && line.parent == getpid()) (void)kill(pid, sig);
        }
    }
    if (handle >= 0) (void)close(handle);
}

// Sends `sig` to every descendant still running; false when none runs.
bool signalRunningDescendants(int sig) {
    Descendants found;
    findDescendants(found);
    bool any = false;
    for (int i = 0; i < found.count; ++i) {
        ProcessLine line;
        if (!readProcessLine(found.pids[i], line) || ended(line)) continue;
        any = true;
        if (sig != 0) signalDescendant(found.pids[i], found, sig);
    }
    return any;
}

// Reaps every child of ours that has ended, but `kept`.
void reapEndedChildren(pid_t kept) {
    const pid_t self = getpid();
    forEachProcess([&](pid_t pid) {
        ProcessLine line;
        if (pid == kept || !readProcessLine(pid, line) || line.parent != self || !ended(line)) return;
        int status = 0;
        (void)waitpid(pid, &status, WNOHANG);
    });
}

// Waits up to `hundredths` of a second for every descendant to end.
bool descendantsEndWithin(int hundredths) {
    for (int i = 0;; ++i) {
        if (!signalRunningDescendants(0)) return true;
        if (i >= hundredths) return false;
        const timespec pause{0, 10 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
    }
}

void onRunSignal(int sig) {
    const int savedErrno = errno;
    const pid_t kernel = kernelPid.load();
    // SIGPIPE is about our own writes: it ends the run even then, and a
    // kernel left behind would go on without anyone to read its output.
    if (kernel > 0 && sig != SIGPIPE) {
        if (sig != SIGINT) (void)kill(kernel, sig);
        errno = savedErrno;
        return;
    }
    if (kernel > 0 || kernelStarted.load()) stopKernelAndWhatItStarted(kernel);
    const int fd = terminalFd.load();
    if (fd >= 0) (void)tcsetattr(fd, TCSANOW, &savedTerminal);
    const int files = fileCount.load();
    for (int i = 0; i < files; ++i) (void)unlink(filePaths[i]);
    // The link's segment, sync objects and record go now, as they do when
    // the link library sees a signal end the process: a later run with
    // another folder would never sweep them.
    TSReleaseLinksAtSignal();
    // End the way the signal would have ended us: the caller sees it.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(sig, &standard, nullptr);
    (void)raise(sig);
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

void passSignalsToKernel(pid_t pid) {
    if (pid <= 0) return;
    kernelStarted.store(true);
    kernelPid.store(pid);
}

void stopKernelAndWhatItStarted(pid_t kernel) {
    const int savedErrno = errno;
    if (signalRunningDescendants(SIGTERM) && !descendantsEndWithin(200)) {
        // What ignored SIGTERM, and whatever it started meanwhile: each
        // round kills what runs now, and what a killed process leaves comes
        // back to us for the next one.
        for (int round = 0; round < 500 && signalRunningDescendants(SIGKILL); ++round) {
            const timespec pause{0, 10 * 1000 * 1000};
            (void)nanosleep(&pause, nullptr);
        }
    }
    reapEndedChildren(kernel);
    errno = savedErrno;
}

void stopPassingSignalsToKernel() { kernelPid.store(0); }

bool hangUpsIgnoredAtStart() { return hangUpIgnoredAtStart.load(); }

void resetRunSignalsInChild() {
    kernelPid.store(0);
    kernelStarted.store(false);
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
