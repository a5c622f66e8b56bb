#include "ChainedChildHandler.h"

#include <atomic>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>

namespace {
// One chained handler: which form it has and its function. Written only
// while no handler reads its slot.
struct ChainedRecord {
    enum Kind { kNone, kPlain, kWithInfo } kind = kNone;
    void (*plain)(int) = nullptr;
    void (*withInfo)(int, siginfo_t*, void*) = nullptr;
};

ChainedRecord slots[2];
// The slot a handler reads, and how many handlers are copying each slot.
std::atomic<int> current{0};
std::atomic<int> copying[2];
// Writers, one at a time (threads only).
std::mutex writers;
thread_local int chainDepth = 0;

void publish(const ChainedRecord& record) {
    std::lock_guard<std::mutex> guard(writers);
    const int next = 1 - current.load();
    // A handler that took the slot before the last switch may still be
    // copying it: it is done in a few instructions.
    while (copying[next].load() != 0) sched_yield();
    slots[next] = record;
    current.store(next);
}

// In a child forked while another thread wrote or copied a slot, that
// thread is gone: nothing is being written or copied there.
void freeSlotsInForkedChild() {
    new (&writers) std::mutex();
    copying[0].store(0);
    copying[1].store(0);
}

// In place before the program starts any thread of its own.
[[maybe_unused]] const int slotsFreedInForkedChildren = pthread_atfork(nullptr, nullptr, freeSlotsInForkedChild);
}  // namespace

void chainChildHandler(const struct sigaction& earlier) {
    ChainedRecord record;
    if (earlier.sa_flags & SA_SIGINFO) {
        record.kind = ChainedRecord::kWithInfo;
        record.withInfo = earlier.sa_sigaction;
    } else if (earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN) {
        record.kind = ChainedRecord::kPlain;
        record.plain = earlier.sa_handler;
    }
    publish(record);
}

void chainNoChildHandler() { publish(ChainedRecord{}); }

void callChainedChildHandler(int sig, siginfo_t* info, void* context) {
    if (chainDepth != 0) return;
    // The slot is taken, then checked to be still the current one: a
    // writer that switched meanwhile may be writing it, so it is let go
    // and the new one taken.
    int at = current.load();
    for (;;) {
        copying[at].fetch_add(1);
        const int now = current.load();
        if (now == at) break;
        copying[at].fetch_sub(1);
        at = now;
    }
    const ChainedRecord record = slots[at];
    copying[at].fetch_sub(1);
    if (record.kind == ChainedRecord::kNone) return;
    ++chainDepth;
    if (record.kind == ChainedRecord::kWithInfo)
        record.withInfo(sig, info, context);
    else
        record.plain(sig);
    --chainDepth;
}
