/*
 * Holds the kernel's pid, exit code and start time, and lets one thread sleep until another
 * records the exit code. Pid and exit code change under one mutex, and -1 marks an exit code as
 * not yet recorded, so a wait ends only on some other value.
 */
#include "KernelState.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sys/wait.h>

std::atomic<std::int64_t> startTimeMs{0};
std::atomic<int> launchedKernelPid{-1};
std::atomic<int> kernelExitStatus{-1};

namespace {
std::mutex statusLock;
std::condition_variable statusRecorded;

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
}
}  // namespace

void forgetKernel() {
    std::lock_guard<std::mutex> guard(statusLock);
    launchedKernelPid.store(-1);
    kernelExitStatus.store(-1);
}

void recordKernel(pid_t pid) {
    std::lock_guard<std::mutex> guard(statusLock);
    launchedKernelPid.store(pid);
    kernelExitStatus.store(-1);
}

void recordKernelStatus(int status) {
    {
        // Storing under the lock keeps a waiter from testing the old value and then missing the
        // wake-up that follows.
        std::lock_guard<std::mutex> guard(statusLock);
        kernelExitStatus.store(status);
    }
    statusRecorded.notify_all();
}

bool waitForKernelStatus(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock<std::mutex> guard(statusLock);
    auto recorded = [] { return kernelExitStatus.load() != -1; };
    if (!until) {
        // The predicate is tested before sleeping, so a status recorded earlier returns at once.
        statusRecorded.wait(guard, recorded);
        return true;
    }
    return statusRecorded.wait_until(guard, *until, recorded);
}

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
    // Reached for a child that neither exited nor was killed, such as a stopped one.
    return fallback;
}
