/*
 * Carries bytes, signals and callbacks between the two sides of a link within one process. A core
 * holds the streams, handlers and conditions of both sides and stands in a process-wide table
 * under its name. One side creates it under a random name, the other attaches by that name, and
 * the last side to release it removes and deletes it. TSIntraProcessGlobals::start must come
 * first, as it makes the table and its lock. Streams, handler sets and each side's read signal
 * have locks of their own, and release takes a signal lock while it holds the table lock.
 */
#include "TSIntraProcessCore.h"

#include "TSException.h"
#include "TSMutex.h"
#include "TSRandomString.h"

namespace {

// Throws instead of returning null, so the constructors that use it never finish with a missing
// lock.
TSMutexHandle* makeLock() {
    TSMutexHandle* lock = TSCreateMutexHandle(1);
    if (lock == nullptr)
        throw std::bad_alloc();
    return lock;
}

using CoreTable = TSMap<TSString, TSIntraProcessCore*>;
// Guards the table and also the sideCount and connectorAttached of the cores in it.
TSMutexHandle* tableLock = nullptr;
CoreTable* table = nullptr;

// The caller must hold tableLock for as long as it uses the reference, because stop deletes the
// table under that lock.
CoreTable& tableOrThrow() {
    if (table == nullptr)
        TS_THROW("In-process link table is not set up.", 1, 0);
    return *table;
}

} // namespace

std::atomic<std::int64_t> TSIntraProcessGlobals::NumberOfWorlds{0};

// --- TSIntraStream ---------------------------------------------------------

TSIntraStream::TSIntraStream() : TheStream(kChunkSize), TheHandle(makeLock()) {}

// The copy gets a lock of its own, since each destructor deletes the lock it holds, and then
// shares the other's queue. The other's lock is held so that its queue does not move during the
// sharing.
TSIntraStream::TSIntraStream(TSIntraStream& other) : TSObject(), TheStream(kChunkSize), TheHandle(makeLock()) {
    TSMutex hold(other.TheHandle);
    TheStream.shareQueueOf(other.TheStream);
}

TSIntraStream::~TSIntraStream() { delete TheHandle; }

void TSIntraStream::writeWindow(char** start, char** end) {
    if (start == nullptr || end == nullptr)
        return;
    TSMutex hold(TheHandle);
    TheStream.writeWindow(start, end);
}

// Start and end helpers each take the lock separately. A caller that needs a matching pair must
// use writeWindow, as another thread may commit between two calls.
char* TSIntraStream::writeWindowStart() {
    char *start = nullptr, *end = nullptr;
    writeWindow(&start, &end);
    return start;
}

char* TSIntraStream::writeWindowEnd() {
    char *start = nullptr, *end = nullptr;
    writeWindow(&start, &end);
    return end;
}

void TSIntraStream::commitWrite(char* end) {
    if (end == nullptr)
        return;
    TSMutex hold(TheHandle);
    // Tested under the same lock as the commit, against the window as it stands now. An end equal
    // to NextIn commits nothing and one equal to InLimit commits the whole window; after 30 bytes
    // written the caller passes start + 30.
    if (end < TheStream.Sd->NextIn || end > TheStream.Sd->InLimit)
        TS_THROW("Commit outside the write window.", 3, 0);
    TheStream.commitWrite(end);
}

void TSIntraStream::readWindow(char** start, char** end) {
    if (start == nullptr || end == nullptr)
        return;
    TSMutex hold(TheHandle);
    TheStream.readWindow(start, end);
}

char* TSIntraStream::readWindowStart() {
    char *start = nullptr, *end = nullptr;
    readWindow(&start, &end);
    return start;
}

char* TSIntraStream::readWindowEnd() {
    char *start = nullptr, *end = nullptr;
    readWindow(&start, &end);
    return end;
}

void TSIntraStream::consumeTo(char* next) {
    TSMutex hold(TheHandle);
    // Both bounds are allowed: NextOut consumes nothing, OutLimit the whole window. A null address
    // is not let off early as in commitWrite but goes through this test.
    if (next < TheStream.NextOut || next > TheStream.OutLimit)
        TS_THROW("Consume outside the read window.", 3, 0);
    TheStream.consumeTo(next);
}

bool TSIntraStream::emptyQ() {
    TSMutex hold(TheHandle);
    return TheStream.emptyQ();
}

bool TSIntraStream::readableQ() {
    TSMutex hold(TheHandle);
    // A writer that took a window in a fresh chunk but committed nothing
    // leaves the plain empty test false with nothing to read; the window
    // tells the truth.
    char *start = nullptr, *end = nullptr;
    TheStream.readWindow(&start, &end);
    return start != end;
}

std::ostream& TSIntraStream::Dump(std::ostream& out) {
    TSMutex hold(TheHandle);
    out << "<TSIntraStream><TheStream>";
    TheStream.Dump(out);
    out << "</TheStream><TheHandle>" << static_cast<const void*>(TheHandle) << "</TheHandle></TSIntraStream>";
    return out;
}

// --- TSIntraProcessCallbackHandler -----------------------------------------

TSIntraProcessCallbackHandler::TSIntraProcessCallbackHandler() : Lock(makeLock()) {}

// Takes over the functions and cookies but makes a new lock, because each destructor deletes its
// own.
TSIntraProcessCallbackHandler::TSIntraProcessCallbackHandler(const TSIntraProcessCallbackHandler& other)
    : TSObject(), Handler(other.Handler), Lock(makeLock()) {}

TSIntraProcessCallbackHandler::~TSIntraProcessCallbackHandler() { delete Lock; }

// Function and cookie change under one hold, so a call never pairs a new function with an old
// cookie.
void TSIntraProcessCallbackHandler::setYieldFunction(TSYieldFunction function, void* cookie) {
    TSMutex hold(Lock);
    Handler.YieldFunction = function;
    Handler.YieldCookie = cookie;
}

void TSIntraProcessCallbackHandler::getYieldFunction(TSYieldFunction* function, void** cookie) {
    TSMutex hold(Lock);
    if (function != nullptr)
        *function = Handler.YieldFunction;
    if (cookie != nullptr)
        *cookie = Handler.YieldCookie;
}

void TSIntraProcessCallbackHandler::setMessageHandler(TSMessageHandler handler, void* cookie) {
    TSMutex hold(Lock);
    Handler.MessageHandler = handler;
    Handler.MessageCookie = cookie;
}

void TSIntraProcessCallbackHandler::getMessageHandler(TSMessageHandler* handler, void** cookie) {
    TSMutex hold(Lock);
    if (handler != nullptr)
        *handler = Handler.MessageHandler;
    if (cookie != nullptr)
        *cookie = Handler.MessageCookie;
}

bool TSIntraProcessCallbackHandler::hasYieldFunctionQ() {
    TSMutex hold(Lock);
    return Handler.YieldFunction != nullptr;
}

bool TSIntraProcessCallbackHandler::messagePendingQ() {
    TSMutex hold(Lock);
    return Handler.messagePending != 0;
}

// Both pointers must be valid, unlike those of the getters above. Widening through a signed type
// keeps negative values: -1 becomes 64 set bits and casts back to -1.
void TSIntraProcessCallbackHandler::pendingMessage(std::uint64_t* code, std::uint64_t* argument) {
    TSMutex hold(Lock);
    *code = std::uint64_t(std::int64_t(Handler.messageCode));
    *argument = std::uint64_t(std::int64_t(Handler.messageArgument));
}

// The handler runs with the lock held, so another thread that sets a handler waits until this call
// returns.
void TSIntraProcessCallbackHandler::callMessageHandler(std::uint64_t code, std::uint64_t argument) {
    TSMutex hold(Lock);
    TSCallMessageHandler(Handler.MessageHandler, Handler.MessageCookie, std::int64_t(code), std::int64_t(argument));
}

int TSIntraProcessCallbackHandler::callYieldFunction(TSYieldRecord* record) {
    TSMutex hold(Lock);
    // Leaves before the pace is touched: without a function neither the time nor the record's
    // count changes. With one, it is asked whether or not the pace is due.
    if (Handler.YieldFunction == nullptr)
        return 0;
    return Pace.ask(Handler.YieldFunction, Handler.YieldCookie, record);
}

int TSIntraProcessCallbackHandler::callYieldFunctionIfDue() {
    // Tested before locking, so the frequent call that is not due costs only an atomic load and a
    // clock read.
    if (!Pace.askIsDue())
        return 0;
    // Noted even without a yield function, so that a side without one
    // takes the lock once per pace and not on every call.
    TSMutex hold(Lock);
    return Pace.ask(Handler.YieldFunction, Handler.YieldCookie, nullptr);
}

std::ostream& TSIntraProcessCallbackHandler::Dump(std::ostream& out) {
    TSMutex hold(Lock);
    out << "<TSIntraProcessCallbackHandler><Handler>" << Handler << "</Handler><Lock>"
        << static_cast<const void*>(Lock) << "</Lock></TSIntraProcessCallbackHandler>";
    return out;
}

// --- TSIntraProcessCore ----------------------------------------------------

TSIntraProcessCore::TSIntraProcessCore(const TSString& queueName)
    : name(queueName), ServerSignalLock(makeLock()), ClientSignalLock(makeLock()) {}

// The core owns the conditions that createUnique and attachByName stored in it, so a side must not
// delete its own after a successful call.
TSIntraProcessCore::~TSIntraProcessCore() {
    delete ServerSignalLock;
    delete ClientSignalLock;
    delete ServerConnectedCondition.exchange(nullptr);
    delete ClientConnectedCondition.exchange(nullptr);
    delete ServerReadCondition.exchange(nullptr);
    delete ClientReadCondition.exchange(nullptr);
}

TSIntraProcessCore* TSIntraProcessCore::createUnique(TSCondition* connected, TSCondition* read) {
    constexpr int kAttemptsPerLength = 15;
    // Tries fifteen names of random length 7, then fifteen of length 8, and so on, so a crowded
    // table leads to longer names and not to failure.
    for (std::size_t length = 7;; ++length) {
        for (int attempt = 0; attempt < kAttemptsPerLength; ++attempt) {
            TSString candidate = TSRandomString(length).string() + "_ipq";
            // Held from the search to the insertion, so no other thread can take the name in
            // between. Each attempt locks anew, and the random name is made outside the lock.
            TSMutex hold(tableLock);
            CoreTable& cores = tableOrThrow();
            if (cores.find(candidate) != cores.end())
                continue;
            auto* core = new TSIntraProcessCore(candidate);
            try {
                cores.emplace(candidate, core);
            } catch (...) {
                delete core;
                throw;
            }
            // Stored only once the table has the core. If emplace throws, deleting the core must
            // not delete the conditions, which still belong to the caller.
            core->ServerConnectedCondition.store(connected);
            core->ServerReadCondition.store(read);
            return core;
        }
    }
}

TSIntraProcessCore* TSIntraProcessCore::attachByName(const TSString& name, TSCondition* connected,
                                                     TSCondition* read) {
    TSMutex hold(tableLock);
    CoreTable& cores = tableOrThrow();
    auto entry = cores.find(name);
    if (entry == cores.end())
        TS_THROW("Unable to find queue associated with link name.", 6, 0);
    TSIntraProcessCore* core = entry->second;
    // One connecting side per queue: a second one would read the same
    // stream and take the first one's bytes.
    if (core->connectorAttached)
        TS_THROW("Link name already in use.", 59, 0);
    // Not cleared by release, so a name serves one connecting side for the life of its core, even
    // after that side has left.
    core->connectorAttached = true;
    ++core->sideCount;
    // Comes after both throws, so a failed attach leaves the conditions with the caller.
    core->ClientConnectedCondition.store(connected);
    core->ClientReadCondition.store(read);
    return core;
}

void TSIntraProcessCore::release(TSIntraProcessCore* core, int side) {
    if (core == nullptr)
        return;
    TSMutex hold(tableLock);
    int peer = side == kListening ? kConnecting : kListening;
    // The flags change before the signals below; a peer woken first could look, find the link
    // still open and wait again.
    core->closedFlag(side).store(1, std::memory_order_release);
    core->connectedFlag(side).store(0, std::memory_order_release);
    // Wake the peer wherever it waits, so that it sees the close.
    core->signalRead(peer);
    core->signalConnected(peer);
    // The first side to leave takes the count from 2 to 1 and the core stays for the peer, which
    // can still read the closed flag. The second takes it to 0 and goes on to delete it.
    if (--core->sideCount > 0)
        return;
    if (table != nullptr) {
        auto entry = table->find(core->name);
        // Erases the entry only if it names this very core, so another core under the same name
        // would keep its place.
        if (entry != table->end() && entry->second == core)
            table->erase(entry);
    }
    // Still under tableLock, so attachByName cannot find a core that is being deleted.
    delete core;
}

std::int32_t TSIntraProcessCore::sides() {
    TSMutex hold(tableLock);
    return sideCount;
}

// Has no flag to skip repeated signals, unlike signalRead. A side that has not attached yet has no
// condition, and nothing happens.
void TSIntraProcessCore::signalConnected(int side) {
    if (TSCondition* c = connectedCondition(side).load(std::memory_order_acquire))
        c->Signal();
}

bool TSIntraProcessCore::waitConnected(int side, std::int64_t microseconds) {
    TSCondition* c = connectedCondition(side).load(std::memory_order_acquire);
    // False means a time-out or no condition at all; in the second case it comes at once, without
    // waiting.
    return c != nullptr && c->WaitWithTimeout(microseconds);
}

// A side's flag says whether its read condition holds a signal, and the two
// change together under the side's signal lock: a writer skips the system
// call only while a signal is really waiting. (Cleared and drained apart, a
// reset could drain the signal of a commit made between the two steps and
// leave the flag set over an empty pipe; every later commit, and the close,
// then skipped its signal and a reader waiting without a deadline slept for
// good.)
void TSIntraProcessCore::signalRead(int side) {
    TSCondition* c = readCondition(side).load(std::memory_order_acquire);
    if (c == nullptr)
        return;
    TSMutex hold(signalLock(side));
    // Of three commits made before the reader wakes, the first signals and sets the flag, and the
    // other two find it set and skip the call. The lock orders these accesses, so relaxed ones are
    // enough.
    if (!readSignalled(side).load(std::memory_order_relaxed)) {
        c->Signal();
        readSignalled(side).store(true, std::memory_order_relaxed);
    }
}

// The wait takes the signal from the pipe; the flag follows under the lock.
// A commit made in between sees the flag still set and skips its signal,
// which is sound because the reader tests for data after every wait.
bool TSIntraProcessCore::waitRead(int side, std::int64_t microseconds) {
    TSCondition* c = readCondition(side).load(std::memory_order_acquire);
    // Waits without the signal lock: holding it would block the peer in signalRead, the very call
    // that ends this wait.
    if (c == nullptr || !c->WaitWithTimeout(microseconds))
        return false;
    TSMutex hold(signalLock(side));
    readSignalled(side).store(false, std::memory_order_relaxed);
    return true;
}

// Drops a signal left over from data already taken, so that the next wait does not return for
// nothing. It may also drop the signal of a fresh commit, so the reader must test for data between
// this call and a wait.
void TSIntraProcessCore::resetRead(int side) {
    TSCondition* c = readCondition(side).load(std::memory_order_acquire);
    if (c == nullptr)
        return;
    TSMutex hold(signalLock(side));
    if (readSignalled(side).load(std::memory_order_relaxed)) {
        c->Reset();
        readSignalled(side).store(false, std::memory_order_relaxed);
    }
}

// Takes neither the table lock nor the signal locks. The streams and handlers lock themselves one
// at a time, so the output can mix states from different moments.
std::ostream& TSIntraProcessCore::Dump(std::ostream& out) {
    out << "<TSIntraProcessCore><ServerConnected>" << unsigned(ServerConnected.load()) << "</ServerConnected>"
        << "<ClientConnected>" << unsigned(ClientConnected.load()) << "</ClientConnected>"
        << "<ServerConnectedCondition>" << static_cast<const void*>(ServerConnectedCondition.load())
        << "</ServerConnectedCondition><ClientConnectedCondition>"
        << static_cast<const void*>(ClientConnectedCondition.load())
        << "</ClientConnectedCondition><ServerReadCondition>" << static_cast<const void*>(ServerReadCondition.load())
        << "</ServerReadCondition><ClientReadCondition>" << static_cast<const void*>(ClientReadCondition.load())
        << "</ClientReadCondition><LeftStream>";
    LeftStream.Dump(out);
    out << "</LeftStream><RightStream>";
    RightStream.Dump(out);
    out << "</RightStream><ServerHandlers>";
    ServerHandlers.Dump(out);
    out << "</ServerHandlers><ClientHandlers>";
    ClientHandlers.Dump(out);
    out << "</ClientHandlers></TSIntraProcessCore>";
    return out;
}

// --- process-wide state ----------------------------------------------------

int TSIntraProcessGlobals::start() {
    // The lock cannot guard its own creation, so the first call must finish before other threads
    // use links. A repeated call keeps the lock and the table with its cores, but sets
    // NumberOfWorlds back to 0.
    if (tableLock == nullptr)
        tableLock = makeLock();
    {
        TSMutex hold(tableLock);
        if (table == nullptr)
            table = new CoreTable;
    }
    NumberOfWorlds.store(0);
    return 1;
}

void TSIntraProcessGlobals::stop() {
    if (table != nullptr) {
        TSMutex hold(tableLock);
        // Deletes the remaining cores whatever their side count, so no side may use or release its
        // core after this.
        for (auto& entry : *table)
            delete entry.second;
        delete table;
        table = nullptr;
    }
    // Outside the block above, because the hold there must unlock tableLock before it is deleted.
    delete tableLock;
    tableLock = nullptr;
}

bool TSIntraProcessGlobals::startedQ() { return table != nullptr; }

// Gives copies of the names as they stood under the lock; a core may be gone by the time its name
// is used. Before start and after stop the list is empty.
TSList<TSString> TSIntraProcessGlobals::queueNames() {
    TSList<TSString> names;
    if (tableLock == nullptr)
        return names;
    TSMutex hold(tableLock);
    if (table != nullptr)
        for (const auto& entry : *table)
            names.push_back(entry.first);
    return names;
}
