/*
 * Keeps the process-wide record of worlds, each with its child table and its list of links, and
 * turns signals into work on one thread. The signal function only writes the signal number into a
 * pipe; the thread reads the bytes, takes the registry lock through TSPipesRegistryHold, then
 * reaps children and delivers message codes. A code goes to the handler of the claimed signal link
 * or, without one, is kept pending and offered to the handlers of the listed links. The first
 * world brings up the lock, the maps and the thread, and the last one takes them down. Locks are
 * taken in the order lifecycle, lifetime, registry lock.
 */
#include "TSPipesRegistry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <new>

#include "TSMutexHandle.h"
#include "TSPipesLink.h"
#include "TSSignalHandlerManager.h"
#include "TSStdAllocator.h"
#include "TSThread.h"
#include "TSYieldRecord.h"
#include "TSOnce.h"

namespace {

// The links of one world, newest last; the registry only borrows them.
using TSPipesLinkList = TSVector<ts_pipes_link*>;

// State shared by the worlds of the process. The lock and both maps exist only while a world does,
// so a null pointer here means there is no world.
struct ProcessRegistry {
    TSMutexHandle* lock = nullptr;
    TSMap<std::uint64_t, ts_child_table*>* childTables = nullptr;
    TSMap<std::uint64_t, TSPipesLinkList>* linkLists = nullptr;
    // Not reset when the last world goes, so an id is not used twice: after worlds 0 and 1 are
    // released, the next one gets 2.
    std::uint64_t nextWorldId = 0;
    long worldCount = 0;
    ts_pipes_link* signalLink = nullptr;
    TSMessageHandler signalHandler = nullptr;
    void* signalCookie = nullptr;
    // 0 means nothing is pending. There is one slot, so a later code replaces an earlier one that
    // was not taken.
    std::int32_t pendingCode = 0;
    std::int32_t pendingArgument = 0;
    TSThread* thread = nullptr;
};

ProcessRegistry theRegistry;
// Creating and releasing worlds, start and stop of the registry thread.
std::mutex lifecycle;
// The registry lock's own life: a hold reads the pointer and locks under it.
std::mutex lifetime;
// Copy of worldCount that can be read without the registry lock.
std::atomic<long> worldsAlive{0};
// How many parties want terminating signals as messages: one for a claimed signal link plus
// whatever ts_pipes_count_taker adds. At 0 such a signal gets its earlier disposition.
std::atomic<long> takers{0};
std::atomic<bool> stopThread{false};
// Read by the signal function, which must not take a lock, to learn whether anyone will empty the
// pipe.
std::atomic<bool> threadRunning{false};

// The signal pipe: one per process and never closed, so a signal handler can
// never write into a descriptor that has been reused.
TSOnce wakePipeOnce;
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};

bool makeWakePipe() {
    wakePipeOnce.call([] {
        int ends[2];
        // Non-blocking on both ends: a write from a signal handler must not stall on a full pipe,
        // and the thread's read must return when poll was merely interrupted. Close-on-exec keeps
        // the ends out of launched programs.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead.store(ends[0]);
            wakeWrite.store(ends[1]);
        }
    });
    return wakeRead.load() >= 0;
}

void wake(unsigned char byte) {
    const int descriptor = wakeWrite.load(std::memory_order_relaxed);
    // A full pipe already holds enough wake-ups for a reap; a message lost
    // there is one of 64 Ki unread ones.
    if (descriptor >= 0)
        (void)!::write(descriptor, &byte, 1);
}

// The terminating signal found no pipes link: do what the process would have
// done without the library. Only async-signal-safe calls.
void fallBack(int signal) {
    struct sigaction earlier {};
    if (!TSSignalHandlerManager::earlierDisposition(signal, &earlier))
        return;
    // A handler of the program's own is run by the manager's chaining, and
    // an ignored signal stays ignored.
    if ((earlier.sa_flags & SA_SIGINFO) != 0 || earlier.sa_handler != SIG_DFL)
        return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)::sigaction(signal, &fallback, nullptr);
    // Blocked while the handler runs: it lands as soon as the handler returns.
    (void)::raise(signal);
}

// Sleeps in poll until a byte arrives, then handles everything read as one batch. The stop flag is
// looked at only between batches, so whoever sets it must also write a byte.
void threadBody() {
    TSSetCurrentThreadName("Pipes-Signals");
    const int descriptor = wakeRead.load();
    while (!stopThread.load()) {
        pollfd entry{descriptor, POLLIN, 0};
        int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno != EINTR)
            break;
        unsigned char bytes[256];
        // After an interrupted poll the pipe may be empty; the read then fails at once and the
        // loop starts over.
        ssize_t got = ::read(descriptor, bytes, sizeof bytes);
        if (got <= 0)
            continue;
        // Several SIGCHLD bytes in one batch lead to a single reap, which walks the tables of all
        // worlds.
        bool reap = false;
        for (ssize_t i = 0; i < got; ++i)
            reap = reap || bytes[i] == SIGCHLD;
        TSPipesRegistryHold hold;
        // Without a lock the last world is gone and the batch is dropped; the loop condition then
        // sees the stop flag once it is set.
        if (!hold.isHeld())
            continue;
        if (reap)
            ts_pipes_reap_children();
        for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] == SIGTERM)
                ts_pipes_deliver_message(1);
            else if (bytes[i] == SIGINT)
                ts_pipes_deliver_message(2);
            else if (bytes[i] == SIGABRT)
                ts_pipes_deliver_message(3);
        }
    }
}

// Under lifecycle.
bool startThread() {
    if (theRegistry.thread != nullptr)
        return true;
    // Cleared before the thread starts, because an earlier stop left it true and the new thread
    // would leave its loop at once.
    stopThread.store(false);
    try {
        theRegistry.thread = new TSThread([] { threadBody(); });
    } catch (...) {
        return false;
    }
    threadRunning.store(true);
    return true;
}

// Under lifecycle, without the registry lock (the thread may want it).
void stopThreadNow() {
    TSThread* thread = theRegistry.thread;
    if (thread == nullptr)
        return;
    // Order matters. Clearing threadRunning first sends new terminating signals to the fallback
    // instead of a thread that is ending. The stop flag must be set before the wake-up, or the
    // thread could check it too early and go back to sleep. Byte 0 matches no handled signal, so
    // it only ends the poll.
    threadRunning.store(false);
    stopThread.store(true);
    wake(0);
    try {
        thread->join();
    } catch (const TSException&) {
    }
    delete thread;
    theRegistry.thread = nullptr;
}

void releaseUnderLifecycle(ts_pipes_registry* record);

// The record goes last, since it holds the allocator pointer and the release function used here.
void undoRecord(ts_pipes_registry* record) {
    ts_child_table_destroy(record->children);
    ts_world_allocator_free(record->allocator);
    record->release(record);
}

}  // namespace

// Waits for the registry lock while holding lifetime, so the lock cannot be deleted between
// reading the pointer and locking it. The destructor must not take lifetime: another thread may
// own it while waiting for this very lock.
TSPipesRegistryHold::TSPipesRegistryHold() {
    std::lock_guard<std::mutex> guard(lifetime);
    if (theRegistry.lock != nullptr)
        held = theRegistry.lock->Lock();
}

TSPipesRegistryHold::~TSPipesRegistryHold() {
    // The lock cannot go while it is held: its destroyer takes it first.
    if (held)
        (void)theRegistry.lock->Unlock();
}

extern "C" {

// Builds the record first, then enters it in both maps, then makes sure the thread runs. Each
// failure undoes the steps before it and returns null.
ts_pipes_registry* ts_pipes_registry_create(TSPipesAllocate allocate, TSPipesFree release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    auto* record = static_cast<ts_pipes_registry*>(allocate(sizeof(ts_pipes_registry)));
    if (record == nullptr)
        return nullptr;
    *record = {allocate, release, nullptr, nullptr, 0};
    record->allocator = ts_world_allocator_create(allocate, release);
    record->children = record->allocator ? ts_child_table_create(allocate, release) : nullptr;
    if (record->children == nullptr) {
        undoRecord(record);
        return nullptr;
    }
    std::lock_guard<std::mutex> cycle(lifecycle);
    if (!makeWakePipe()) {
        undoRecord(record);
        return nullptr;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> life(lifetime);
        try {
            if (theRegistry.lock == nullptr)
                theRegistry.lock = TSCreateMutexHandle(1);
            if (theRegistry.lock != nullptr && theRegistry.childTables == nullptr)
                theRegistry.childTables = new TSMap<std::uint64_t, ts_child_table*>;
            if (theRegistry.lock != nullptr && theRegistry.linkLists == nullptr)
                theRegistry.linkLists = new TSMap<std::uint64_t, TSPipesLinkList>;
        } catch (const std::bad_alloc&) {
        }
        bool ready = theRegistry.lock != nullptr && theRegistry.childTables != nullptr &&
                     theRegistry.linkLists != nullptr;
        if (ready) {
            (void)theRegistry.lock->Lock();
            try {
                theRegistry.childTables->emplace(theRegistry.nextWorldId, record->children);
                theRegistry.linkLists->emplace(theRegistry.nextWorldId, TSPipesLinkList());
                added = true;
            } catch (const std::bad_alloc&) {
                // The second emplace may have failed after the first succeeded; erasing an id that
                // was not entered does nothing. The id is not used up, so the next world gets it.
                theRegistry.childTables->erase(theRegistry.nextWorldId);
            }
            if (added) {
                record->worldId = theRegistry.nextWorldId++;
                ++theRegistry.worldCount;
                worldsAlive.store(theRegistry.worldCount);
            }
            (void)theRegistry.lock->Unlock();
        }
        // Shared parts made for a first world that could not be added are removed again; with
        // other worlds alive they stay.
        if (!added && theRegistry.worldCount == 0) {
            delete theRegistry.childTables;
            delete theRegistry.linkLists;
            delete theRegistry.lock;
            theRegistry.childTables = nullptr;
            theRegistry.linkLists = nullptr;
            theRegistry.lock = nullptr;
        }
    }
    if (!added) {
        undoRecord(record);
        return nullptr;
    }
    if (!startThread()) {
        // The world is already in the maps, so it needs the full release rather than undoRecord
        // alone.
        releaseUnderLifecycle(record);
        return nullptr;
    }
    return record;
}

void ts_pipes_registry_release(ts_pipes_registry* record) {
    if (record == nullptr)
        return;
    std::lock_guard<std::mutex> cycle(lifecycle);
    releaseUnderLifecycle(record);
}

}  // extern "C"

namespace {

void releaseUnderLifecycle(ts_pipes_registry* record) {
    bool last = false;
    {
        std::lock_guard<std::mutex> life(lifetime);
        if (theRegistry.lock != nullptr) {
            (void)theRegistry.lock->Lock();
            auto list = theRegistry.linkLists->find(record->worldId);
            if (list != theRegistry.linkLists->end()) {
                // The links stay open; they only leave the world's list.
                theRegistry.linkLists->erase(list);
            }
            // Drops only the pointer. The table itself is destroyed by undoRecord below, when the
            // reaping thread can no longer find it.
            theRegistry.childTables->erase(record->worldId);
            last = --theRegistry.worldCount == 0;
            worldsAlive.store(theRegistry.worldCount);
            // The member is set to null before the unlock, so a local copy is needed to unlock and
            // delete. No hold can be waiting on the lock then, as waiting requires lifetime, which
            // is owned here.
            TSMutexHandle* lock = theRegistry.lock;
            if (last) {
                delete theRegistry.childTables;
                delete theRegistry.linkLists;
                theRegistry.childTables = nullptr;
                theRegistry.linkLists = nullptr;
                theRegistry.lock = nullptr;
            }
            (void)lock->Unlock();
            if (last)
                delete lock;
        }
    }
    // Runs after lifetime is given up: the thread may be waiting for it in a hold, and joining it
    // from inside the block would never end.
    if (last)
        stopThreadNow();
    undoRecord(record);
}

}  // namespace

extern "C" {

int ts_pipes_registry_add_link(ts_pipes_registry* record, ts_pipes_link* link) {
    if (record == nullptr || link == nullptr)
        return 0;
    TSPipesRegistryHold hold;
    if (theRegistry.linkLists == nullptr)
        return 0;
    auto list = theRegistry.linkLists->find(record->worldId);
    if (list == theRegistry.linkLists->end())
        return 0;
    try {
        list->second.push_back(link);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

void ts_pipes_registry_remove_link(ts_pipes_registry* record, ts_pipes_link* link) {
    if (record == nullptr || link == nullptr)
        return;
    TSPipesRegistryHold hold;
    if (theRegistry.linkLists == nullptr)
        return;
    auto list = theRegistry.linkLists->find(record->worldId);
    if (list == theRegistry.linkLists->end())
        return;
    // A link added twice leaves once per removal, its newest entry first.
    auto& links = list->second;
    // Example: with links A, B, A, removing A stops at index 2. The base of a reverse iterator
    // lies one element further on, so stepping once more gives the iterator to index 2 itself. The
    // result is B left after the first A, order kept.
    for (auto at = links.rbegin(); at != links.rend(); ++at) {
        if (*at == link) {
            links.erase(std::next(at).base());
            return;
        }
    }
}

// Runs as a signal handler, so it uses only atomics, the pipe write and the fallback, and puts
// errno back for the interrupted code. SIGCHLD has no fallback; without a running thread it is
// ignored.
void ts_pipes_signal_function(int signal) {
    const int savedErrno = errno;
    if (signal == SIGTERM || signal == SIGINT || signal == SIGABRT) {
        if (takers.load(std::memory_order_acquire) <= 0 || !threadRunning.load(std::memory_order_acquire)) {
            fallBack(signal);
            errno = savedErrno;
            return;
        }
    } else if (signal != SIGCHLD) {
        errno = savedErrno;
        return;
    }
    if (threadRunning.load(std::memory_order_acquire))
        wake(static_cast<unsigned char>(signal));
    errno = savedErrno;
}

// Takes no lock itself; the thread calls it inside a hold, which keeps the map and its tables in
// place.
void ts_pipes_reap_children() {
    if (theRegistry.childTables == nullptr)
        return;
    for (auto& [id, table] : *theRegistry.childTables)
        (void)ts_child_table_reap(table);
}

// Also expects the caller's hold, so handlers run with the registry lock held. With a claimed link
// and handler the code is consumed at once. Otherwise it stays pending for
// ts_pipes_take_pending_message even if handlers of listed links are called.
void ts_pipes_deliver_message(int code) {
    if (theRegistry.signalLink != nullptr && theRegistry.signalHandler != nullptr) {
        theRegistry.pendingCode = 0;
        theRegistry.pendingArgument = 0;
        TSCallMessageHandler(theRegistry.signalHandler, theRegistry.signalCookie, code, 0);
        return;
    }
    theRegistry.pendingCode = code;
    theRegistry.pendingArgument = 0;
    if (theRegistry.linkLists == nullptr)
        return;
    // Each distinct handler once per delivery, with the first link's cookie.
    constexpr int kMostHandlers = 256;
    TSMessageHandler called[kMostHandlers];
    int count = 0;
    for (auto& [id, list] : *theRegistry.linkLists) {
        // Newest link first, so of several links sharing a handler in one world the latest
        // supplies the cookie.
        for (auto at = list.rbegin(); at != list.rend(); ++at) {
            ts_pipes_link* link = *at;
            if (link == nullptr || link->messageHandler == nullptr)
                continue;
            bool seen = false;
            for (int i = 0; i < count && !seen; ++i)
                seen = called[i] == link->messageHandler;
            if (seen)
                continue;
            if (count < kMostHandlers)
                called[count++] = link->messageHandler;
            TSCallMessageHandler(link->messageHandler, link->messageCookie, code, 0);
        }
    }
}

// One link at a time may hold the claim. Claiming again with the same link succeeds and clears the
// pending message, but does not raise takers a second time.
int ts_pipes_claim_signal_link(ts_pipes_link* link) {
    TSPipesRegistryHold hold;
    if (theRegistry.signalLink != nullptr && theRegistry.signalLink != link)
        return 0;
    if (theRegistry.signalLink == nullptr)
        takers.fetch_add(1);
    theRegistry.signalLink = link;
    theRegistry.pendingCode = 0;
    theRegistry.pendingArgument = 0;
    return 1;
}

void ts_pipes_release_signal_link(ts_pipes_link* link) {
    TSPipesRegistryHold hold;
    // A link that does not hold the claim changes nothing, which keeps takers in step with the
    // claims.
    if (theRegistry.signalLink != link)
        return;
    theRegistry.signalLink = nullptr;
    theRegistry.signalHandler = nullptr;
    theRegistry.signalCookie = nullptr;
    takers.fetch_sub(1);
}

int ts_pipes_is_signal_link(const ts_pipes_link* link) {
    TSPipesRegistryHold hold;
    // The null test matters because signalLink is itself null while nothing is claimed.
    return link != nullptr && theRegistry.signalLink == link ? 1 : 0;
}

void ts_pipes_signal_link_handler(TSMessageHandler* handler, void** cookie) {
    TSPipesRegistryHold hold;
    if (handler != nullptr)
        *handler = theRegistry.signalHandler;
    if (cookie != nullptr)
        *cookie = theRegistry.signalCookie;
}

void ts_pipes_set_signal_link_handler(TSMessageHandler handler, void* cookie) {
    TSPipesRegistryHold hold;
    theRegistry.signalHandler = handler;
    theRegistry.signalCookie = cookie;
}

// Reads and clears under one hold, so a code is handed out once. The outputs are written even when
// nothing is pending, and are then 0.
int ts_pipes_take_pending_message(std::uint64_t* code, std::uint64_t* argument) {
    TSPipesRegistryHold hold;
    std::int32_t pending = theRegistry.pendingCode;
    if (code != nullptr)
        *code = std::uint64_t(pending);
    if (argument != nullptr)
        *argument = std::uint64_t(theRegistry.pendingArgument);
    theRegistry.pendingCode = 0;
    theRegistry.pendingArgument = 0;
    return pending != 0 ? 1 : 0;
}

int ts_pipes_message_pending() {
    TSPipesRegistryHold hold;
    return theRegistry.pendingCode != 0 ? 1 : 0;
}

void ts_pipes_count_taker(int change) { takers.fetch_add(change); }

long ts_pipes_world_count() { return worldsAlive.load(); }

long ts_pipes_signal_takers() { return takers.load(); }

std::uint64_t ts_pipes_next_world_id() {
    TSPipesRegistryHold hold;
    return theRegistry.nextWorldId;
}

}  // extern "C"
