#pragma once
// The reaper: the kernel's end seen and its status recorded, and what the
// kernel's processes left to us (this process is their subreaper) reaped,
// but no child that another part of the program waits for (a popen's
// pclose, the link library's watch over a program it started). Signal
// thread only, but for noteKernelStarted.
//
// The kernel is watched through a pidfd, readable once it has ended, so
// that its end is seen whatever became of SIGCHLD (blocked or ignored
// where the program started, taken by a handler that does not pass it
// on); without one the kernel is looked at every 100 ms.
#include <sys/types.h>

// A kernel was started (any thread): its number is watched from the next
// call on.
void noteKernelStarted();

// The signal thread starts in this process: nothing of a parent's watch is
// kept.
void startReaperAfresh();

// Whether `kernel` (> 0) has not been reaped yet.
[[nodiscard]] bool kernelRuns(pid_t kernel);

// The pidfd of the running kernel (-1: none), taken for a kernel started
// since the last call.
[[nodiscard]] int kernelEndDescriptor(pid_t kernel);

// `milliseconds` (-1: no limit) bounded by the next look the reaper needs:
// at the kernel without a pidfd, at ended children not yet claimed.
[[nodiscard]] int reaperWaitBound(int milliseconds, pid_t kernel, long long nowMs);

// Whether ended children not yet claimed wait for another look.
[[nodiscard]] bool reaperLooksAgain();

// Reaps the kernel once it has ended, its status recorded.
void reapKernel(pid_t kernel);

// Reaps every child of ours that has ended, the kernel's status recorded:
// while a stop goes on, when everything that descends from us is ours to
// end. Nothing while a kernel's start is under way (`kernel` < 0: the
// child could be the kernel, whose number is not known yet).
void reapAllChildren(pid_t kernel);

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
void reapAdopted(pid_t kernel, long long nowMs);
