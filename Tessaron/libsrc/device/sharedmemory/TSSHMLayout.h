#pragma once
// The bytes two processes share for one SharedMemory link: a layout header,
// a data block of connection flags, and two one-way queues (a queue header
// followed by a ring). Queue A is written by the listener and read by the
// connector, queue B the reverse. The layout is a binary format: a second
// implementation must produce and accept exactly these bytes.
//
// Offsets of a segment this library makes (all words host order):
//   0 header (24) + 4 reserved | 28 data (36) | 64 queue A header (24) + 4
//   | 92 ring A (100000) | 100092 queue B header (24) + 4 | 100120 ring B
//   | 200120 end.
// Readers derive every position from the header found in the segment.
//
// The peer writes these bytes, so nothing in them is trusted: a header is
// checked against the object's real size before anything is derived from it,
// and each look at a queue header checks its offsets and free space.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "TSObject.h"

struct TSSHMLayoutHeader {
    std::uint32_t layoutVersion = 0;
    std::uint32_t layoutHeaderLength = 0;
    std::uint32_t dataLength = 0;
    std::uint32_t totalLength = 0;
    std::uint32_t bufferLength = 0;
    std::uint32_t queueHeaderLength = 0;

    // The header a creating side writes: {4, 28, 36, 200120, 100000, 28}.
    static TSSHMLayoutHeader standard();
};

struct TSSHMLayoutData {
    std::int16_t listenerPending;
    std::int16_t listenerConnected;
    std::int16_t connectorConnected;
    std::int16_t listenerSyncObjectsReady;
    std::int16_t connectorSyncObjectsReady;
    std::uint16_t padding;
    std::uint32_t listenerMagicInitializer;
    std::uint32_t connectorMagicInitializer;
    std::uint32_t listenerPort;
    std::uint32_t listenerFeatureLevel;
    std::uint32_t connectorFeatureLevel;
};

struct TSSHMMessage {
    std::uint32_t value;
    std::uint32_t arg;
};

struct TSSHMQueueHeader {
    TSSHMMessage message;
    std::uint32_t readOffset;
    std::uint32_t writeOffset;
    std::uint32_t freeSpace;
    std::uint32_t processID;
};

static_assert(sizeof(TSSHMLayoutHeader) == 24);
static_assert(sizeof(TSSHMLayoutData) == 32);
static_assert(sizeof(TSSHMQueueHeader) == 24);

// Our identification words; the same in every program that shares segments
// with this one.
constexpr std::uint32_t TSSHMListenerMagic = 0x4E4C5354;   // "TSLN" in memory
constexpr std::uint32_t TSSHMConnectorMagic = 0x4E435354;  // "TSCN" in memory
constexpr std::uint32_t TSSHMFeatureLevel = 2;
constexpr std::uint64_t TSSHMSegmentLength = 200120;

// Every field of the segment is changed by another process as well, and some
// are polled without a lock: each access is one real load or store, never
// cached in a register (a plain load in a wait loop can become an endless one).
template <class T>
inline T TSSHMLoad(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
inline void TSSHMStore(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

class TSSHMLayout : public TSObject {
public:
    TSSHMLayout() = default;
    ~TSSHMLayout() override = default;

    // Why a mapped object of objectSize bytes cannot hold the layout its
    // header declares (the lengths do not add up, exceed the object or are
    // not word multiples); null when it can.
    // Example: if (const char* problem = TSSHMLayout::headerProblem(bytes, size)) refuse(problem);
    static const char* headerProblem(const void* start, std::uint64_t objectSize);

    // Attaches to a segment whose header is written; side 0 listener, 1
    // connector. The caller has checked the header with headerProblem.
    void attach(void* start, int side);
    // Copies the header to start (unless it already lies there), then attaches.
    void writeHeaderAndAttach(void* start, int side, const TSSHMLayoutHeader& newHeader);

    void resetQueues();
    void resetWriteQueue();
    void resetReadQueue();

    // Bytes writable contiguously at writeRing + writeOffset; meaningful
    // while the write queue's freeSpace is above 0.
    std::uint32_t writeSpan() const;
    // Errors: "Internal queue error.  Freespace cannot be zero and then
    // decremented." (code 1) on a full queue; a count above the write span
    // "Write count exceeds the write window." (code 3). Nothing changes then.
    void consumeWriteSpace(std::uint32_t n);
    // Unread bytes contiguous at readRing + readOffset.
    std::uint32_t readSpan() const;
    // Errors: a count above the read span "Read count exceeds the data read."
    // (code 3); nothing changes then.
    void releaseReadSpace(std::uint32_t n);

    // Why a queue header cannot be a queue of this layout (an offset outside
    // the ring, more free space than the ring holds); null when sane.
    const char* queueProblem(const TSSHMQueueHeader* queue) const;

    std::uint32_t bufferLength() const { return TSSHMLoad(header->bufferLength); }
    std::uint32_t totalLength() const { return TSSHMLoad(header->totalLength); }
    std::uint32_t freeSpace(const TSSHMQueueHeader* queue) const { return TSSHMLoad(queue->freeSpace); }

    TSSHMLayoutHeader* header = nullptr;
    TSSHMLayoutData* data = nullptr;
    TSSHMQueueHeader* readQueue = nullptr;
    unsigned char* readRing = nullptr;
    TSSHMQueueHeader* writeQueue = nullptr;
    unsigned char* writeRing = nullptr;

private:
    void resetQueue(TSSHMQueueHeader* queue);
};

std::ostream& operator<<(std::ostream& out, const TSSHMLayoutHeader& header);
std::ostream& operator<<(std::ostream& out, const TSSHMLayoutData& data);
std::ostream& operator<<(std::ostream& out, const TSSHMQueueHeader& queue);
