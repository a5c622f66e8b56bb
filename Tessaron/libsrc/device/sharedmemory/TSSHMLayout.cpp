#include "TSSHMLayout.h"

#include <cstring>

#include "TSException.h"

TSSHMLayoutHeader TSSHMLayoutHeader::standard() { return {4, 28, 36, 200120, 100000, 28}; }

const char* TSSHMLayout::headerProblem(const void* start, std::uint64_t objectSize) {
    if (objectSize < sizeof(TSSHMLayoutHeader))
        return "segment shorter than its header";
    TSSHMLayoutHeader h;
    const auto* words = static_cast<const TSSHMLayoutHeader*>(start);
    h.layoutVersion = TSSHMLoad(words->layoutVersion);
    h.layoutHeaderLength = TSSHMLoad(words->layoutHeaderLength);
    h.dataLength = TSSHMLoad(words->dataLength);
    h.totalLength = TSSHMLoad(words->totalLength);
    h.bufferLength = TSSHMLoad(words->bufferLength);
    h.queueHeaderLength = TSSHMLoad(words->queueHeaderLength);
    // Word multiples keep every 32-bit field of the data block and the queue
    // headers aligned, which the single loads and stores rely on.
    if (h.layoutHeaderLength < sizeof(TSSHMLayoutHeader) || h.dataLength < sizeof(TSSHMLayoutData) ||
        h.queueHeaderLength < sizeof(TSSHMQueueHeader) || h.bufferLength == 0)
        return "layout lengths too small";
    if ((h.layoutHeaderLength | h.dataLength | h.queueHeaderLength | h.bufferLength) % 4 != 0)
        return "layout lengths not word multiples";
    const std::uint64_t sum = std::uint64_t(h.layoutHeaderLength) + h.dataLength +
                              2 * (std::uint64_t(h.queueHeaderLength) + h.bufferLength);
    if (sum != h.totalLength)
        return "layout lengths do not add up to the total length";
    if (h.totalLength > objectSize)
        return "layout longer than the segment";
    return nullptr;
}

void TSSHMLayout::attach(void* start, int side) {
    auto* base = static_cast<unsigned char*>(start);
    header = static_cast<TSSHMLayoutHeader*>(start);
    const std::uint32_t headerLength = TSSHMLoad(header->layoutHeaderLength);
    const std::uint32_t dataLength = TSSHMLoad(header->dataLength);
    const std::uint32_t queueHeaderLength = TSSHMLoad(header->queueHeaderLength);
    const std::uint32_t ringLength = TSSHMLoad(header->bufferLength);
    data = reinterpret_cast<TSSHMLayoutData*>(base + headerLength);
    auto* queueA = base + headerLength + dataLength;
    auto* ringA = queueA + queueHeaderLength;
    auto* queueB = ringA + ringLength;
    auto* ringB = queueB + queueHeaderLength;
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
}

void TSSHMLayout::writeHeaderAndAttach(void* start, int side, const TSSHMLayoutHeader& newHeader) {
    if (static_cast<const void*>(&newHeader) != start)
        std::memcpy(start, &newHeader, sizeof newHeader);
    attach(start, side);
}

void TSSHMLayout::resetQueue(TSSHMQueueHeader* queue) {
    TSSHMStore(queue->readOffset, 0u);
    TSSHMStore(queue->writeOffset, 0u);
    TSSHMStore(queue->freeSpace, bufferLength());
}

void TSSHMLayout::resetQueues() {
    resetQueue(writeQueue);
    resetQueue(readQueue);
}

void TSSHMLayout::resetWriteQueue() { resetQueue(writeQueue); }

void TSSHMLayout::resetReadQueue() { resetQueue(readQueue); }

std::uint32_t TSSHMLayout::writeSpan() const {
    const std::uint32_t readOffset = TSSHMLoad(writeQueue->readOffset);
    const std::uint32_t writeOffset = TSSHMLoad(writeQueue->writeOffset);
    if (writeOffset < readOffset)
        return readOffset - writeOffset;
    const std::uint32_t length = bufferLength();
    return writeOffset < length ? length - writeOffset : 0;
}

void TSSHMLayout::consumeWriteSpace(std::uint32_t n) {
    const std::uint32_t free = TSSHMLoad(writeQueue->freeSpace);
    if (free == 0)
        TS_THROW("Internal queue error.  Freespace cannot be zero and then decremented.", 1, 0);
    if (n > writeSpan() || n > free)
        TS_THROW("Write count exceeds the write window.", 3, 0);
    std::uint32_t writeOffset = TSSHMLoad(writeQueue->writeOffset) + n;
    if (writeOffset == bufferLength())
        writeOffset = 0;
    TSSHMStore(writeQueue->freeSpace, free - n);
    TSSHMStore(writeQueue->writeOffset, writeOffset);
}

std::uint32_t TSSHMLayout::readSpan() const {
    const std::uint32_t length = bufferLength();
    if (TSSHMLoad(readQueue->freeSpace) == length)
        return 0;
    const std::uint32_t readOffset = TSSHMLoad(readQueue->readOffset);
    const std::uint32_t writeOffset = TSSHMLoad(readQueue->writeOffset);
    if (readOffset < writeOffset)
        return writeOffset - readOffset;
    return readOffset < length ? length - readOffset : 0;
}

void TSSHMLayout::releaseReadSpace(std::uint32_t n) {
    if (n > readSpan())
        TS_THROW("Read count exceeds the data read.", 3, 0);
    std::uint32_t readOffset = TSSHMLoad(readQueue->readOffset) + n;
    if (readOffset == bufferLength())
        readOffset = 0;
    TSSHMStore(readQueue->freeSpace, TSSHMLoad(readQueue->freeSpace) + n);
    TSSHMStore(readQueue->readOffset, readOffset);
}

const char* TSSHMLayout::queueProblem(const TSSHMQueueHeader* queue) const {
    const std::uint32_t length = bufferLength();
    if (TSSHMLoad(queue->readOffset) >= length || TSSHMLoad(queue->writeOffset) >= length)
        return "queue offset outside the ring";
    if (TSSHMLoad(queue->freeSpace) > length)
        return "queue free space larger than the ring";
    return nullptr;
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

std::ostream& operator<<(std::ostream& out, const TSSHMQueueHeader& q) {
    out << "<TSSHMQueueHeader><message>" << std::endl;
    out << "<value>" << q.message.value << "</value><arg>" << q.message.arg << "</arg></message>"
        << "<readOffset>" << q.readOffset << "</readOffset>"
        << "<writeOffset>" << q.writeOffset << "</writeOffset>"
        << "<freeSpace>" << q.freeSpace << "</freeSpace>"
        << "<processID>" << q.processID << "</processID></TSSHMQueueHeader>" << std::endl;
    return out;
}
