/*
 * Keeps equally sized memory blocks that callers reach by token rather than by owning them. A map
 * holds every object of the pool by token, and a list holds the tokens free to hand out; acquiring
 * pops from that list and releasing pushes back onto it. When the list runs dry the pool fills or
 * doubles itself. The pool's mutex guards both containers and the object size, and the helpers
 * ending in Locked expect their caller to hold it already.
 */
#include "TSMemoryPool.h"

#include <algorithm>

#include "TSMutex.h"

namespace {
// One counter for every pool of the process, so a token is never reused.
std::atomic<std::uint64_t> nextToken{0};
}  // namespace

// A length of zero allocates nothing and leaves the pointer null, yet still uses up a token.
// Relaxed order is enough because only the counter's uniqueness matters, not its order against
// other memory.
TSMemoryPoolObject::TSMemoryPoolObject(std::uint64_t length)
    : theBytes(length != 0 ? new unsigned char[length] : nullptr),
      theLength(length),
      theToken(nextToken.fetch_add(1, std::memory_order_relaxed)) {}

TSMemoryPoolObject::~TSMemoryPoolObject() { delete[] theBytes; }

bool TSMemoryPoolObject::operator==(const TSMemoryPoolObject& other) const {
    return this == &other ||
           (theBytes == other.theBytes && theLength == other.theLength && theToken == other.theToken);
}

std::ostream& TSMemoryPoolObject::Dump(std::ostream& out) const {
    return out << "<TSMemoryPoolObject><theBytes>" << static_cast<const void*>(theBytes)
               << "</theBytes><theLength>" << theLength << "</theLength><theToken>" << theToken
               << "</theToken></TSMemoryPoolObject>";
}

TSMemoryPool::TSMemoryPool() : theMutexHandle(TSCreateMutexHandle(1)) {
    if (theMutexHandle == nullptr)
        TS_THROW("Unable to create the memory pool mutex.", 5, 0);
}

TSMemoryPool::~TSMemoryPool() {
    delete theMutexHandle;
    for (auto& entry : memoryPool)
        delete entry.second;
}

TSSmartPointer<TSMemoryPool> TSMemoryPool::create() {
    return TSSmartPointer<TSMemoryPool>(new TSMemoryPool, true);
}

// Each new object enters the map and the free list together, so it can be acquired at once.
void TSMemoryPool::addObjectsLocked(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        auto* object = new TSMemoryPoolObject(bytesInEachObject);
        memoryPool.emplace(object->token(), object);
        freeTokens.push_back(object->token());
    }
}

// The old objects are deleted and their tokens never come back: the replacements draw new ones
// from the counter. Byte pointers obtained earlier are invalid afterwards.
void TSMemoryPool::rebuildLocked(std::uint64_t count) {
    for (auto& entry : memoryPool)
        delete entry.second;
    memoryPool.clear();
    freeTokens.clear();
    addObjectsLocked(count);
}

// Growing keeps the existing objects, while shrinking removes the oldest first. With tokens 5, 6,
// 7 and 8 and a count of 2, the loop runs twice and drops 5 and 6.
void TSMemoryPool::resizeLocked(std::uint64_t count) {
    std::uint64_t current = memoryPool.size();
    if (current < count) {
        addObjectsLocked(count - current);
        return;
    }
    // The map is ordered by token, so its front holds the smallest tokens.
    for (std::uint64_t i = count; i < current; ++i) {
        auto smallest = memoryPool.begin();
        std::uint64_t token = smallest->first;
        delete smallest->second;
        memoryPool.erase(smallest);
        // The token must leave the free list as well, or a later acquire could hand out one that
        // has no object behind it.
        freeTokens.erase(std::remove(freeTokens.begin(), freeTokens.end(), token), freeTokens.end());
    }
}

void TSMemoryPool::rebuildWithCount(std::uint64_t count) {
    TSMutex hold(theMutexHandle);
    rebuildLocked(count);
}

void TSMemoryPool::resize(std::uint64_t count) {
    TSMutex hold(theMutexHandle);
    resizeLocked(count);
}

void TSMemoryPool::setBytesInEachObject(std::uint64_t bytes) {
    // Check, change and rebuild in one hold of the mutex, so no token can be
    // handed out between the check and the rebuild.
    TSMutex hold(theMutexHandle);
    // Equal sizes mean every object is free. An empty pool passes too, and the rebuild then
    // creates nothing, so just the new size is stored.
    if (!memoryPool.empty() && memoryPool.size() != freeTokens.size())
        TS_THROW("Cannot change size of pool object memory while objects are still in use.", 1, 0);
    bytesInEachObject = bytes;
    rebuildLocked(memoryPool.size());
}

std::uint64_t TSMemoryPool::getBytesInEachObject() const {
    TSMutex hold(theMutexHandle);
    return bytesInEachObject;
}

std::uint64_t TSMemoryPool::acquireToken() {
    TSMutex hold(theMutexHandle);
    if (freeTokens.empty()) {
        // Doubling zero would stay zero, so an empty pool starts from its initial count instead. A
        // pool of 4 with none free grows to 8, which adds four free tokens.
        if (memoryPool.empty())
            rebuildLocked(initialNumberOfObjects);
        else
            resizeLocked(memoryPool.size() * 2);
    }
    // Last in, first out: the most recently released token is reused first.
    std::uint64_t token = freeTokens.back();
    freeTokens.pop_back();
    return token;
}

void TSMemoryPool::releaseToken(std::uint64_t token) {
    TSMutex hold(theMutexHandle);
    freeTokens.push_back(token);
}

// An unknown token gives null, as does an object of length zero. The mutex is let go on return, so
// the pointer stays usable only until the object is removed or rebuilt.
unsigned char* TSMemoryPool::bytesForToken(std::uint64_t token) const {
    TSMutex hold(theMutexHandle);
    auto found = memoryPool.find(token);
    return found != memoryPool.end() ? found->second->bytes() : nullptr;
}

std::uint64_t TSMemoryPool::objectsInUse() const {
    TSMutex hold(theMutexHandle);
    return memoryPool.empty() ? 0 : memoryPool.size() - freeTokens.size();
}

std::uint64_t TSMemoryPool::numberOfObjects() const {
    TSMutex hold(theMutexHandle);
    return memoryPool.size();
}

// The maps compare tokens and object addresses, not the bytes held. As tokens are unique in the
// process, two different pools match only when both are empty and their object sizes agree.
bool TSMemoryPool::operator==(const TSMemoryPool& other) const {
    if (this == &other)
        return true;
    // Lower address first, so two threads comparing a with b and b with a
    // never wait on each other.
    bool thisFirst = this < &other;
    TSMutex holdFirst(thisFirst ? theMutexHandle : other.theMutexHandle);
    TSMutex holdSecond(thisFirst ? other.theMutexHandle : theMutexHandle);
    return memoryPool == other.memoryPool && bytesInEachObject == other.bytesInEachObject;
}

std::ostream& TSMemoryPool::Dump(std::ostream& out) const {
    TSMutex hold(theMutexHandle);
    out << "<TSMemoryPool><memoryPool>";
    for (const auto& entry : memoryPool)
        out << "<first>" << entry.first << "</first><second>" << static_cast<const void*>(entry.second)
            << "</second>";
    return out << "</memoryPool><bytesInEachObject>" << bytesInEachObject
               << "</bytesInEachObject><theMutexHandle>" << static_cast<const void*>(theMutexHandle)
               << "</theMutexHandle></TSMemoryPool>";
}

std::ostream& operator<<(std::ostream& out, const TSMemoryPoolObject& object) { return object.Dump(out); }
std::ostream& operator<<(std::ostream& out, const TSMemoryPool& pool) { return pool.Dump(out); }
