#include "RunSignals.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <pthread.h>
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

// Whether the kernel is still our child, running: a child that has ended
// (reaped here, or by the SIGCHLD handler) is not signalled, so that its
// number, free again, cannot hit another process.
bool kernelRuns(pid_t kernel) {
    int status = 0;
    return waitpid(kernel, &status, WNOHANG) == 0;
}

// Whether the kernel has ended within 2 seconds.
bool kernelEndsInTime(pid_t kernel) {
    for (int i = 0; i < 200; ++i) {
        if (!kernelRuns(kernel)) return true;
        const timespec pause{0, 10 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
    }
    return !kernelRuns(kernel);
}

// The kernel's end as a time-out brings it: SIGTERM, then SIGKILL after
// 2 seconds. A killed kernel is waited for too, as its end follows the
// kill only soon on a busy machine: the run ends after the kernel.
void stopKernelNow(pid_t kernel) {
    if (!kernelRuns(kernel)) return;
    (void)kill(kernel, SIGTERM);
    if (kernelEndsInTime(kernel)) return;
    (void)kill(kernel, SIGKILL);
    (void)kernelEndsInTime(kernel);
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
    if (kernel > 0) stopKernelNow(kernel);
    const int fd = terminalFd.load();
    if (fd >= 0) (void)tcsetattr(fd, TCSANOW, &savedTerminal);
    const int files = fileCount.load();
    for (int i = 0; i < files; ++i) (void)unlink(filePaths[i]);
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
    if (pid > 0) kernelPid.store(pid);
}

void stopPassingSignalsToKernel() { kernelPid.store(0); }

bool hangUpsIgnoredAtStart() { return hangUpIgnoredAtStart.load(); }

void resetRunSignalsInChild() {
    kernelPid.store(0);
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
