#pragma once
// A set-up run once per process (or per object), as std::call_once runs it,
// but a set-up that throws never unwinds through the C library.
// std::call_once runs its function inside pthread_once, whose clean-up has
// the C library load libgcc_s.so.1 for that unwinding at that moment: where
// no descriptor is left (the very failure the set-up reports), the load
// fails and the process aborts with "libgcc_s.so.1 must be installed for
// unwinding to work" instead of reporting it. Here the exception passes only
// through our own frames. A set-up that throws is not done: the next call
// tries again.
// Example: TSOnce pipeOnce; pipeOnce.call([] { makePipe(); });
#include <atomic>
#include <mutex>

class TSOnce {
public:
    constexpr TSOnce() noexcept = default;
    TSOnce(const TSOnce&) = delete;
    TSOnce& operator=(const TSOnce&) = delete;

    template <class SetUp>
    void call(SetUp&& setUp) {
        if (done.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> hold(lock);
        if (done.load(std::memory_order_relaxed))
            return;
        setUp();
        done.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> done{false};
    std::mutex lock;
};
