#include "ChildReaper.h"

#include "KernelState.h"
#include "ProcessInfo.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
std::atomic<unsigned> kernelsStarted{0};
unsigned watchedStart = 0;
int kernelHandle = -1;
pid_t reapedKernel = 0;
constexpr int kKernelLookMs = 100;

// When the last look at ended children was (reapAdopted).
long long lastLook = LLONG_MIN / 2;
bool lookAgain = false;
constexpr long long kUnclaimedMs = 1000;

// The look at ended children runs at every SIGCHLD while a kernel of ours
// may have left orphans, also in a program that forks without exec (a
// child forked while this thread held an allocator's lock would never get
// it): it allocates nothing. Its buffers are the signal thread's.
constexpr std::size_t kMaxEnded = 16384;
char reaperListText[256 * 1024];
pid_t endedNow[kMaxEnded], endedBefore[kMaxEnded];
unsigned long long endedNowStart[kMaxEnded], endedBeforeStart[kMaxEnded];
std::size_t endedNowCount = 0, endedBeforeCount = 0;

void forgetKernelHandle() {
    if (kernelHandle >= 0) (void)close(kernelHandle);
    kernelHandle = -1;
}

// Takes a pidfd of a kernel started since the last call.
void watchKernel(pid_t kernel) {
    const unsigned started = kernelsStarted.load();
    if (started == watchedStart) return;
    forgetKernelHandle();
    watchedStart = started;
    reapedKernel = 0;
    // Our child until we reap it: its number cannot have gone to another.
    if (kernel > 0) kernelHandle = static_cast<int>(syscall(SYS_pidfd_open, kernel, 0));
}

void kernelReaped(pid_t pid, int status) {
    reapedKernel = pid;
    forgetKernelHandle();
    recordKernelStatus(childStatusToExitCode(status, -1));
}

// The one loop that reaps whatever child has ended, the kernel's status
// recorded; with `untilKernel`, no further than the kernel.
void reapEnded(pid_t kernel, bool untilKernel) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        if (pid == kernel) {
            kernelReaped(pid, status);
            if (untilKernel) return;
        }
    }
}

// Looks at one ended child of ours: reaped when it had ended at the last
// look too, else remembered.
void lookAtChild(pid_t child, pid_t kernel) {
    if (child == kernel || endedNowCount == kMaxEnded) return;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child)
        return;
    ProcessStat stat;
    if (!readProcessStat(child, stat)) return;
    for (std::size_t i = 0; i < endedBeforeCount; ++i)
        if (endedBefore[i] == child && endedBeforeStart[i] == stat.start) {
            (void)waitpid(child, nullptr, WNOHANG);
            return;
        }
    endedNow[endedNowCount] = child;
    endedNowStart[endedNowCount++] = stat.start;
}

// Looks at every child of this process (every thread's).
void lookAtChildren(pid_t kernel) {
    const pid_t self = getpid();
    if (childListsExist()) {
        forEachListedChild(self, reaperListText, sizeof reaperListText,
                           [&](pid_t child) { lookAtChild(child, kernel); });
        return;
    }
    // Without the lists every process is looked at: those whose parent we
    // are.
    forEachNumberedEntry("/proc", [&](const char* name) {
        const auto pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
        ProcessStat stat;
        if (readProcessStat(pid, stat) && stat.parent == self) lookAtChild(pid, kernel);
    });
}

int atMost(int milliseconds, long long limit) {
    const int bounded = static_cast<int>(std::clamp<long long>(limit, 0, INT_MAX));
    return milliseconds < 0 ? bounded : std::min(milliseconds, bounded);
}
}  // namespace

void noteKernelStarted() { kernelsStarted.fetch_add(1); }

void startReaperAfresh() {
    forgetKernelHandle();
    reapedKernel = 0;
    watchedStart = kernelsStarted.load();
    endedBeforeCount = 0;
    lastLook = LLONG_MIN / 2;
    lookAgain = false;
}

bool kernelRuns(pid_t kernel) { return kernel > 0 && kernel != reapedKernel; }

int kernelEndDescriptor(pid_t kernel) {
    watchKernel(kernel);
    return kernelHandle;
}

int reaperWaitBound(int milliseconds, pid_t kernel, long long nowMs) {
    if (kernelHandle < 0 && kernelRuns(kernel)) milliseconds = atMost(milliseconds, kKernelLookMs);
    if (lookAgain) milliseconds = atMost(milliseconds, lastLook + kUnclaimedMs - nowMs);
    return milliseconds;
}

bool reaperLooksAgain() { return lookAgain; }

void reapKernel(pid_t kernel) {
    watchKernel(kernel);
    if (!kernelRuns(kernel)) return;
    int status = 0;
    if (waitpid(kernel, &status, WNOHANG) == kernel) kernelReaped(kernel, status);
}

void reapAllChildren(pid_t kernel) {
    if (kernel >= 0) reapEnded(kernel, false);
}

void reapAdopted(pid_t kernel, long long nowMs) {
    if (kernel < 0) return;
    if (kernelRuns(kernel)) {
        reapEnded(kernel, true);
        if (kernelRuns(kernel)) return;
    }
    if (nowMs - lastLook < kUnclaimedMs) {
        lookAgain = true;
        return;
    }
    lastLook = nowMs;
    endedNowCount = 0;
    lookAtChildren(kernel);
    std::copy(endedNow, endedNow + endedNowCount, endedBefore);
    std::copy(endedNowStart, endedNowStart + endedNowCount, endedBeforeStart);
    endedBeforeCount = endedNowCount;
    lookAgain = endedBeforeCount != 0;
}
