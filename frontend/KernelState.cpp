#include "KernelState.h"

#include "RunSignals.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/wait.h>

std::atomic<std::int64_t> startTimeMs{0};
std::atomic<int> launchedKernelPid{-1};
std::atomic<int> kernelExitStatus{-1};
std::atomic<unsigned char> kernelStatusLock{0};
std::atomic<unsigned char> childSignalLock{0};

namespace {
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
}
}  // namespace

std::int64_t recordStartTime() {
    std::int64_t now = nowMs();
    startTimeMs.store(now);
    return now;
}

void printElapsedTime() {
    unsigned long long elapsed = static_cast<unsigned long long>(nowMs() - startTimeMs.load());
    std::fprintf(stderr, "(debug) Time : %llu ms.\n", elapsed);
    std::fflush(stderr);
}

int childStatusToExitCode(int status, int fallback) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return fallback;
}

int waitForChild(pid_t pid, int fallback, bool nonBlocking) {
    int status = 0;
    pid_t r = waitpid(pid, &status, nonBlocking ? WNOHANG : 0);
    if (r == 0) return fallback;
    if (r < 0) {
        std::perror("A waitpid error occurred");
        return fallback;
    }
    return childStatusToExitCode(status, fallback);
}

void onChildSignal(int) {
    // No stdio here: a failing waitpid is only recorded as "no status".
    int savedErrno = errno;
    while (!tryTakeByteLock(childSignalLock)) {
    }
    if (tryTakeByteLock(kernelStatusLock)) {
        if (kernelExitStatus.load() == -1) {
            int status = 0;
            pid_t r = waitpid(launchedKernelPid.load(), &status, WNOHANG);
            kernelExitStatus.store(r > 0 ? childStatusToExitCode(status, -1) : -1);
        }
        releaseByteLock(kernelStatusLock);
    }
    reapAdoptedChildren();
    releaseByteLock(childSignalLock);
    errno = savedErrno;
}
