/*
 * Places one side of a link onto a shared segment and keeps the books of its two rings. An attach
 * copies and checks the header and derives every pointer from that copy. A transfer then looks at
 * a queue, takes its span from the checked state and hands the same state to consumeWriteSpace or
 * releaseReadSpace, which store the moved words. QueueMemory carries what this side last stored or
 * saw between calls, which is how a look notices words moved out of turn. No lock is taken here,
 * so callers must keep transfers and resets of one queue from overlapping.
 */
#include "TSSHMLayout.h"

#include <cstring>

#include "TSException.h"

// The total follows from the other lengths: 28 + 36 + 2 * (28 + 100000) = 200120. headerProblem
// demands this equality, so no length can change alone.
TSSHMLayoutHeader TSSHMLayoutHeader::standard() { return {4, 28, 36, 200120, 100000, 28}; }

// Needs at least 24 readable bytes at start. The words are loaded one after another, so a header
// being rewritten can give a mixed copy; headerProblem then judges that copy as it is.
TSSHMLayoutHeader TSSHMLayout::loadHeader(const void* start) {
    const auto* words = static_cast<const TSSHMLayoutHeader*>(start);
    TSSHMLayoutHeader h;
    h.layoutVersion = TSSHMLoad(words->layoutVersion);
    h.layoutHeaderLength = TSSHMLoad(words->layoutHeaderLength);
    h.dataLength = TSSHMLoad(words->dataLength);
    h.totalLength = TSSHMLoad(words->totalLength);
    h.bufferLength = TSSHMLoad(words->bufferLength);
    h.queueHeaderLength = TSSHMLoad(words->queueHeaderLength);
    return h;
}

const char* TSSHMLayout::headerProblem(const TSSHMLayoutHeader& h, std::uint64_t objectSize) {
    if (objectSize < sizeof(TSSHMLayoutHeader))
        return "segment shorter than its header";
    // Word multiples keep every 32-bit field of the data block and the queue
    // headers aligned, which the single loads and stores rely on.
    if (h.layoutHeaderLength < sizeof(TSSHMLayoutHeader) || h.dataLength < sizeof(TSSHMLayoutData) ||
        h.queueHeaderLength < sizeof(TSSHMQueueHeader) || h.bufferLength == 0)
        return "layout lengths too small";
    // The OR has its two low bits clear only if all four lengths do, so one remainder tests them
    // together; a length of 37 leaves 1.
    if ((h.layoutHeaderLength | h.dataLength | h.queueHeaderLength | h.bufferLength) % 4 != 0)
        return "layout lengths not word multiples";
    // Summed in 64 bits because 32 would wrap: with a bufferLength of 0xFFFFFFF0 and otherwise
    // standard lengths the true sum is 8589934680, which would shrink to 88 and match a header
    // that declares a total of 88.
    const std::uint64_t sum = std::uint64_t(h.layoutHeaderLength) + h.dataLength +
                              2 * (std::uint64_t(h.queueHeaderLength) + h.bufferLength);
    // The sum fits in the 32-bit total, so a ring is below 2^31 bytes and an
    // offset plus a count within the ring never wraps.
    if (sum != h.totalLength)
        return "layout lengths do not add up to the total length";
    // A larger object is accepted and its tail stays unused, for example a 2120-byte layout in
    // 4096 bytes.
    if (h.totalLength > objectSize)
        return "layout longer than the segment";
    return nullptr;
}

const char* TSSHMLayout::headerProblem(const void* start, std::uint64_t objectSize) {
    // The size is tested before loadHeader touches the memory; the same test in the other form
    // would come too late.
    if (objectSize < sizeof(TSSHMLayoutHeader))
        return "segment shorter than its header";
    return headerProblem(loadHeader(start), objectSize);
}

const char* TSSHMLayout::attachBy(void* start, int side, const TSSHMLayoutHeader& copy, std::uint64_t mappedLength) {
    // A refusal returns before any member changes, so a view that was attached earlier keeps its
    // old pointers and lengths.
    if (const char* problem = headerProblem(copy, mappedLength))
        return problem;
    geometry = copy;
    // Forgetting the old memory lets the first look at each queue accept any sane state, since a
    // queue may already hold data when this side attaches.
    writeMemory = readMemory = QueueMemory();
    auto* base = static_cast<unsigned char*>(start);
    header = static_cast<TSSHMLayoutHeader*>(start);
    data = reinterpret_cast<TSSHMLayoutData*>(base + copy.layoutHeaderLength);
    auto* queueA = base + copy.layoutHeaderLength + copy.dataLength;
    auto* ringA = queueA + copy.queueHeaderLength;
    auto* queueB = ringA + copy.bufferLength;
    auto* ringB = queueB + copy.queueHeaderLength;
    // Queue A comes first in the segment and is the one side 0 writes. Any side other than 0 is
    // treated as the connector.
    if (side == 0) {
        writeQueue = reinterpret_cast<TSSHMQueueHeader*>(queueA);
        writeRing = ringA;
        readQueue = reinterpret_cast<TSSHMQueueHeader*>(queueB);
        readRing = ringB;
    } else {
        writeQueue = reinterpret_cast<TSSHMQueueHeader*>(queueB);
        writeRing = ringB;
        readQueue = reinterpret_cast<TSSHMQueueHeader*>(queueA);
        readRing = ringA;
    }
    return nullptr;
}

const char* TSSHMLayout::attach(void* start, int side, std::uint64_t mappedLength) {
    if (mappedLength < sizeof(TSSHMLayoutHeader))
        return "segment shorter than its header";
    // The header is loaded once and passed on by value, so the lengths that are checked are the
    // ones that are used.
    return attachBy(start, side, loadHeader(start), mappedLength);
}

const char* TSSHMLayout::writeHeaderAndAttach(void* start, int side, const TSSHMLayoutHeader& newHeader,
                                              std::uint64_t mappedLength) {
    // Copied first: newHeader may lie in the segment itself.
    const TSSHMLayoutHeader copy = newHeader;
    // Checked before the copy below, so a refused header leaves the segment's bytes as they were.
    if (const char* problem = headerProblem(copy, mappedLength))
        return problem;
    if (static_cast<const void*>(&newHeader) != start)
        std::memcpy(start, &copy, sizeof copy);
    return attachBy(start, side, copy, mappedLength);
}

// The message and processID words are kept. Between the stores the words disagree: rewinding a
// queue that is empty at 70000 passes through read 0, write 70000, free 100000, which queueProblem
// refuses, so no look may run meanwhile.
void TSSHMLayout::resetQueue(TSSHMQueueHeader* queue, QueueMemory& memory) {
    TSSHMStore(queue->readOffset, 0u);
    TSSHMStore(queue->writeOffset, 0u);
    TSSHMStore(queue->freeSpace, geometry.bufferLength);
    memory = QueueMemory{true, 0, geometry.bufferLength};
}

// Drops unread bytes in both directions. Only this object's memory is renewed; the other side's
// view still remembers its old offsets.
void TSSHMLayout::resetQueues() {
    resetQueue(writeQueue, writeMemory);
    resetQueue(readQueue, readMemory);
}

// This also moves the reader's offset, which lookAtReadQueue accepts only if the reader last saw
// the queue empty. Resetting while data waits makes the reader's next look fail.
void TSSHMLayout::resetWriteQueue() { resetQueue(writeQueue, writeMemory); }

// Moves the writer's offset to 0, and lookAtWriteQueue has no exception for that: a writer that
// remembers another offset reports a problem at its next look.
void TSSHMLayout::resetReadQueue() { resetQueue(readQueue, readMemory); }

// Each word is loaded once, but the three are not one atomic unit. Without the lock the copy may
// mix values from before and after a transfer.
TSSHMQueueState TSSHMLayout::loadQueue(const TSSHMQueueHeader* queue) {
    TSSHMQueueState state;
    state.readOffset = TSSHMLoad(queue->readOffset);
    state.writeOffset = TSSHMLoad(queue->writeOffset);
    state.freeSpace = TSSHMLoad(queue->freeSpace);
    return state;
}

const char* TSSHMLayout::queueProblem(const TSSHMQueueState& s) const {
    const std::uint32_t ring = geometry.bufferLength;
    if (s.readOffset >= ring || s.writeOffset >= ring)
        return "queue offset outside the ring";
    if (s.freeSpace > ring)
        return "queue free space larger than the ring";
    // Unread bytes, counted across the wrap if needed: read 99990 and write 20 give 100000 - 99990
    // + 20 = 30, so the free space must be 99970.
    const std::uint32_t used =
        s.writeOffset >= s.readOffset ? s.writeOffset - s.readOffset : ring - s.readOffset + s.writeOffset;
    // Equal offsets fit both an empty and a full ring, so either extreme of free space passes
    // there and nothing between.
    if (used == 0 ? s.freeSpace != 0 && s.freeSpace != ring : s.freeSpace != ring - used)
        return "queue free space does not match its offsets";
    return nullptr;
}

// Only the contiguous part: with write 99990, read 50 and 60 bytes free the span is 10, and the
// other 50 bytes need a second round from offset 0.
std::uint32_t TSSHMLayout::writeSpan(const TSSHMQueueState& s) const {
    if (s.writeOffset < s.readOffset)
        return s.readOffset - s.writeOffset;
    return s.writeOffset < geometry.bufferLength ? geometry.bufferLength - s.writeOffset : 0;
}

std::uint32_t TSSHMLayout::readSpan(const TSSHMQueueState& s) const {
    const std::uint32_t ring = geometry.bufferLength;
    // Empty has to be settled by the free space first, because a full ring has equal offsets too
    // and must fall through to the last line.
    if (s.freeSpace >= ring)
        return 0;
    if (s.readOffset < s.writeOffset)
        return s.writeOffset - s.readOffset;
    return s.readOffset < ring ? ring - s.readOffset : 0;
}

std::uint32_t TSSHMLayout::writeSpan() const {
    const TSSHMQueueState s = loadQueue(writeQueue);
    return queueProblem(s) == nullptr ? writeSpan(s) : 0;
}

std::uint32_t TSSHMLayout::readSpan() const {
    const TSSHMQueueState s = loadQueue(readQueue);
    return queueProblem(s) == nullptr ? readSpan(s) : 0;
}

const char* TSSHMLayout::lookAtWriteQueue(TSSHMQueueState* state) {
    const TSSHMQueueState s = loadQueue(writeQueue);
    if (const char* problem = queueProblem(s))
        return problem;
    if (writeMemory.known) {
        if (s.writeOffset != writeMemory.ownOffset)
            return "write offset moved by another process";
        // The peer's reads can only raise this value, say from 99990 to 99994 after it read 4
        // bytes; this side's own writes are already in the memory.
        if (s.freeSpace < writeMemory.freeSeen)
            return "free space of the write queue fell without a write";
    }
    // Reached only after every test has passed, so a refused look leaves the memory it was
    // measured against.
    writeMemory = QueueMemory{true, s.writeOffset, s.freeSpace};
    *state = s;
    return nullptr;
}

const char* TSSHMLayout::lookAtReadQueue(TSSHMQueueState* state) {
    const TSSHMQueueState s = loadQueue(readQueue);
    if (const char* problem = queueProblem(s))
        return problem;
    if (readMemory.known) {
        // The writer rewinds a queue it finds empty: both offsets go to 0.
        const bool rewound = s.readOffset == 0 && readMemory.freeSeen == geometry.bufferLength;
        // The last look must have seen an empty ring for a jump to 0 to pass. The writer may have
        // written since: remembered offset 10, now read 0, write 3, free 99997 is accepted.
        if (s.readOffset != readMemory.ownOffset && !rewound)
            return "read offset moved by another process";
        if (s.freeSpace > readMemory.freeSeen)
            return "free space of the read queue grew without a read";
    }
    readMemory = QueueMemory{true, s.readOffset, s.freeSpace};
    *state = s;
    return nullptr;
}

// Changes no memory, and answers false before the first look or reset, so a new reader goes on to
// a real look.
bool TSSHMLayout::readQueueLooksEmpty() const {
    const TSSHMQueueState s = loadQueue(readQueue);
    const std::uint32_t ring = geometry.bufferLength;
    // Empty now and when last seen: only a rewind by the writer may have
    // moved the read offset, and only to 0.
    return s.freeSpace == ring && readMemory.known && readMemory.freeSeen == ring &&
           (s.readOffset == readMemory.ownOffset || s.readOffset == 0) && queueProblem(s) == nullptr;
}

TSSHMQueueState TSSHMLayout::consumeWriteSpace(const TSSHMQueueState& s, std::uint32_t n) {
    // Must come before the span test: a full ring at offset 0 has a writeSpan of 100000, which
    // would not stop the count by itself.
    if (s.freeSpace == 0)
        TS_THROW("Internal queue error.  Freespace cannot be zero and then decremented.", 1, 0);
    if (n > writeSpan(s) || n > s.freeSpace)
        TS_THROW("Write count exceeds the write window.", 3, 0);
    // The span ends at the ring's end at the latest, so the sum can equal the ring length but not
    // pass it: 99990 + 10 becomes 0.
    std::uint32_t writeOffset = s.writeOffset + n;
    if (writeOffset == geometry.bufferLength)
        writeOffset = 0;
    // The new value comes from the caller's copy, and the peer's releases change the same word. A
    // release between the copy and this store would be lost, so the peer must be held off from the
    // look until here. The release store also publishes the ring bytes written before the call.
    TSSHMStore(writeQueue->freeSpace, s.freeSpace - n);
    TSSHMStore(writeQueue->writeOffset, writeOffset);
    writeMemory = QueueMemory{true, writeOffset, s.freeSpace - n};
    return TSSHMQueueState{s.readOffset, writeOffset, s.freeSpace - n};
}

TSSHMQueueState TSSHMLayout::releaseReadSpace(const TSSHMQueueState& s, std::uint32_t n) {
    // An empty queue has a span of 0, so any count above 0 is refused here and needs no test of
    // its own.
    if (n > readSpan(s))
        TS_THROW("Read count exceeds the data read.", 3, 0);
    std::uint32_t readOffset = s.readOffset + n;
    if (readOffset == geometry.bufferLength)
        readOffset = 0;
    TSSHMStore(readQueue->freeSpace, s.freeSpace + n);
    TSSHMStore(readQueue->readOffset, readOffset);
    // Without this the next lookAtReadQueue would take this side's own step for a move by someone
    // else.
    readMemory = QueueMemory{true, readOffset, s.freeSpace + n};
    return TSSHMQueueState{readOffset, s.writeOffset, s.freeSpace + n};
}

// Checks the fresh copy for sanity but does not compare it with the memory, as lookAtWriteQueue
// does.
void TSSHMLayout::consumeWriteSpace(std::uint32_t n) {
    const TSSHMQueueState s = loadQueue(writeQueue);
    if (const char* problem = queueProblem(s))
        TS_THROW(problem, 35, 0);
    consumeWriteSpace(s, n);
}

void TSSHMLayout::releaseReadSpace(std::uint32_t n) {
    const TSSHMQueueState s = loadQueue(readQueue);
    if (const char* problem = queueProblem(s))
        TS_THROW(problem, 35, 0);
    releaseReadSpace(s, n);
}

std::ostream& operator<<(std::ostream& out, const TSSHMLayoutHeader& h) {
    return out << "<TSSHMLayoutHeader><layoutVersion>" << h.layoutVersion << "</layoutVersion>"
               << "<layoutHeaderLength>" << h.layoutHeaderLength << "</layoutHeaderLength>"
               << "<dataLength>" << h.dataLength << "</dataLength>"
               << "<totalLength>" << h.totalLength << "</totalLength>"
               << "<bufferLength>" << h.bufferLength << "</bufferLength>"
               << "<queueHeaderLength>" << h.queueHeaderLength << "</queueHeaderLength>"
               << "</TSSHMLayoutHeader>";
}

// The padding and the two feature levels are not printed.
std::ostream& operator<<(std::ostream& out, const TSSHMLayoutData& d) {
    return out << "<TSSHMLayoutData><listenerPending>" << d.listenerPending << "</listenerPending>"
               << "<listenerConnected>" << d.listenerConnected << "</listenerConnected>"
               << "<connectorConnected>" << d.connectorConnected << "</connectorConnected>"
               << "<listenerSyncObjectsReady>" << d.listenerSyncObjectsReady
               << "</listenerSyncObjectsReady>"
               << "<connectorSyncObjectsReady>" << d.connectorSyncObjectsReady
               << "</connectorSyncObjectsReady>"
               << "<listenerMagicInitializer>" << d.listenerMagicInitializer
               << "</listenerMagicInitializer>"
               << "<connectorMagicInitializer>" << d.connectorMagicInitializer
               << "</connectorMagicInitializer>"
               << "<listenerPort>" << d.listenerPort << "</listenerPort></TSSHMLayoutData>";
}

// The line break after the message tag and the one at the end are part of the expected text in the
// Dumps test.
std::ostream& operator<<(std::ostream& out, const TSSHMQueueHeader& q) {
    out << "<TSSHMQueueHeader><message>" << std::endl;
    out << "<value>" << q.message.value << "</value><arg>" << q.message.arg << "</arg></message>"
        << "<readOffset>" << q.readOffset << "</readOffset>"
        << "<writeOffset>" << q.writeOffset << "</writeOffset>"
        << "<freeSpace>" << q.freeSpace << "</freeSpace>"
        << "<processID>" << q.processID << "</processID></TSSHMQueueHeader>" << std::endl;
    return out;
}
