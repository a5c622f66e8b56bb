#pragma once
// TSOpenWatch: wakes a thread when another process opens one of a few
// files (inotify IN_OPEN). A process that opens a FIFO of ours has reached
// the step of a handshake that comes after the flags it set before it: the
// waiter looks at those flags again at once instead of on its next tick.
// Without inotify (or when no path could be watched) the wait is a plain
// sleep for its time limit, so callers keep their own checks either way.

#include <cstdint>
#include <initializer_list>

#include "TSStdAllocator.h"

class TSOpenWatch {
public:
    // Watches each path (not followed when it is a link) for opens. Paths
    // that cannot be watched are skipped.
    // Example: TSOpenWatch watch({TSSyncObjectPath("k7x2q_shmffrdcon")});
    explicit TSOpenWatch(std::initializer_list<TSString> paths);
    ~TSOpenWatch();
    TSOpenWatch(const TSOpenWatch&) = delete;
    TSOpenWatch& operator=(const TSOpenWatch&) = delete;

    // True when at least one path is watched.
    bool watching() const { return descriptor >= 0; }
    // Waits until a watched path is opened or `microseconds` have passed;
    // true when an open ended the wait. Opens seen since the last wait count
    // at once.
    bool wait(std::uint64_t microseconds);

private:
    int descriptor = -1;
};
