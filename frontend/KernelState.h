#pragma once
// Process state shared by the SIGCHLD handler, the kernel launcher and the
// kernel evaluation. The locks are bytes taken with an atomic exchange that
// writes 1 and tests the old value, and given back with a release store of 0.
#include <atomic>
#include <cstdint>
#include <sys/types.h>

extern std::atomic<std::int64_t> startTimeMs;
extern std::atomic<int> launchedKernelPid;   // -1 until a kernel is launched
extern std::atomic<int> kernelExitStatus;    // -1 until recorded
// Held from start-up; while held, SIGCHLD is ignored by onChildSignal.
extern std::atomic<unsigned char> kernelStatusLock;
extern std::atomic<unsigned char> childSignalLock;

// True when the lock was free and is now held by the caller.
inline bool tryTakeByteLock(std::atomic<unsigned char>& lock) {
    return lock.exchange(1, std::memory_order_acq_rel) == 0;
}
inline void releaseByteLock(std::atomic<unsigned char>& lock) {
    lock.store(0, std::memory_order_release);
}

// Stores the wall-clock time in milliseconds in startTimeMs and returns it.
std::int64_t recordStartTime();
// "(debug) Time : N ms." on standard error.
void printElapsedTime();
// waitpid on pid (WNOHANG when nonBlocking): the exit status, 128 + signal
// for a killed child, else `fallback` (also after "A waitpid error occurred").
int waitForChild(pid_t pid, int fallback, bool nonBlocking);
// Decodes a waitpid status the same way; async-signal-safe.
int childStatusToExitCode(int status, int fallback);
// The SIGCHLD handler: records the launched kernel's status when the gate
// is open, and reaps what else of ours has ended (reapAdoptedChildren).
// Does only async-signal-safe work.
void onChildSignal(int);
