#pragma once
// Process state shared by the kernel launcher, the kernel evaluation and the
// run's signal thread, which reaps the kernel and records its status here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

extern std::atomic<std::int64_t> startTimeMs;
extern std::atomic<int> launchedKernelPid;   // -1 until a kernel is launched
extern std::atomic<int> kernelExitStatus;    // -1 until recorded

// No kernel, no status (a launch begins).
void forgetKernel();
// The kernel `pid` runs; its status is not known yet.
void recordKernel(pid_t pid);
// The kernel has ended with `status` (as childStatusToExitCode gives it);
// wakes whoever waits for it. A kernel that could not be started is
// recorded with pid 0 and the status of a failed exec.
void recordKernelStatus(int status);
// Waits until the kernel's status is recorded, at most until `until`
// (no limit when empty). True once it is.
bool waitForKernelStatus(std::optional<std::chrono::steady_clock::time_point> until);

// Stores the wall-clock time in milliseconds in startTimeMs and returns it.
std::int64_t recordStartTime();
// "(debug) Time : N ms." on standard error.
void printElapsedTime();
// Decodes a waitpid status: the exit status, 128 + signal for a killed
// child, else `fallback`.
int childStatusToExitCode(int status, int fallback);
