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
// The peer writes these bytes, and a hostile or broken one may rewrite any
// of them at any moment, locks or not. So every word is read once into this
// side's own memory and every decision is made on that copy: the lengths are
// copied and checked at attach and never read from the segment again, and
// each look at a queue header copies its three moving words and checks them
// against the ring and against each other before a window is derived.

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

// The three words of a queue header that move with the data, each read once.
struct TSSHMQueueState {
    std::uint32_t readOffset = 0;
    std::uint32_t writeOffset = 0;
    std::uint32_t freeSpace = 0;
};

class TSSHMLayout : public TSObject {
public:
    TSSHMLayout() = default;
    ~TSSHMLayout() override = default;

    // The six header words at start, each read once.
    static TSSHMLayoutHeader loadHeader(const void* start);
    // Why a mapped object of objectSize bytes cannot hold the layout the
    // header declares (the lengths do not add up, exceed the object or are
    // not word multiples); null when it can. The form with a start reads
    // the header once and checks that copy.
    // Example: if (const char* problem = TSSHMLayout::headerProblem(bytes, size)) refuse(problem);
    static const char* headerProblem(const TSSHMLayoutHeader& header, std::uint64_t objectSize);
    static const char* headerProblem(const void* start, std::uint64_t objectSize);

    // Attaches to a mapping of mappedLength bytes whose header is written;
    // side 0 listener, 1 connector. The header is read once, checked with
    // headerProblem and kept: every position and length comes from that
    // copy. Answers the problem (and attaches nothing) when the header does
    // not fit the mapping.
    [[nodiscard]] const char* attach(void* start, int side, std::uint64_t mappedLength);
    // Copies the header to start (unless it already lies there), then
    // attaches by that header, not by what the segment holds a moment later.
    [[nodiscard]] const char* writeHeaderAndAttach(void* start, int side, const TSSHMLayoutHeader& newHeader,
                                                   std::uint64_t mappedLength);

    // The lengths copied at attach.
    const TSSHMLayoutHeader& lengths() const { return geometry; }
    std::uint32_t bufferLength() const { return geometry.bufferLength; }
    std::uint32_t totalLength() const { return geometry.totalLength; }

    void resetQueues();
    void resetWriteQueue();
    void resetReadQueue();

    // The moving words of a queue header, each read once.
    static TSSHMQueueState loadQueue(const TSSHMQueueHeader* queue);
    // Why a copy of a queue header cannot be a queue of this layout: an
    // offset outside the ring, more free space than the ring holds, or free
    // space that does not match the bytes between the offsets (used + free =
    // ring; equal offsets are empty or full). Null when sane.
    const char* queueProblem(const TSSHMQueueState& state) const;
    const char* queueProblem(const TSSHMQueueHeader* queue) const { return queueProblem(loadQueue(queue)); }

    // Spans of a sane copy (queueProblem null): never past the ring's end nor
    // past the free or the unread bytes. writeSpan is meaningful while the
    // free space is above 0 (a full queue also has equal offsets).
    std::uint32_t writeSpan(const TSSHMQueueState& state) const;
    std::uint32_t readSpan(const TSSHMQueueState& state) const;
    // The same on a fresh copy of this side's write or read queue; 0 when
    // the copy is not sane.
    std::uint32_t writeSpan() const;
    std::uint32_t readSpan() const;

    // A look at this side's write or read queue for a transfer: one copy,
    // queueProblem, and the words this side owns checked against what it
    // last stored and saw (a peer that keeps to the queue protocol never
    // moves our offset, only raises the free space of a queue we write and
    // only lowers that of a queue we read). The problem, or null with the
    // copy in *state.
    [[nodiscard]] const char* lookAtWriteQueue(TSSHMQueueState* state);
    [[nodiscard]] const char* lookAtReadQueue(TSSHMQueueState* state);

    // A peek without the lock, for a reader that waits: true only when one
    // copy of the read queue is sane, empty, and agrees with what this side
    // last saw, so that a look under the lock would find nothing to read and
    // nothing wrong.
    bool readQueueLooksEmpty() const;

    // Records that n bytes were written at the write window of the checked
    // copy `state`; answers the copy as it stands afterwards. Errors:
    // "Internal queue error.  Freespace cannot be zero and then decremented."
    // (code 1) on a full queue; a count above the write span or the free
    // space "Write count exceeds the write window." (code 3). Nothing
    // changes then.
    TSSHMQueueState consumeWriteSpace(const TSSHMQueueState& state, std::uint32_t n);
    // Records that n bytes were read at the read window of `state`; answers
    // the copy as it stands afterwards. Errors: a count above the read span
    // "Read count exceeds the data read." (code 3); nothing changes then.
    TSSHMQueueState releaseReadSpace(const TSSHMQueueState& state, std::uint32_t n);
    // The same on a fresh copy of the queue; a copy that is not sane fails
    // with the problem (code 35).
    void consumeWriteSpace(std::uint32_t n);
    void releaseReadSpace(std::uint32_t n);

    std::uint32_t freeSpace(const TSSHMQueueHeader* queue) const { return TSSHMLoad(queue->freeSpace); }

    TSSHMLayoutHeader* header = nullptr;
    TSSHMLayoutData* data = nullptr;
    TSSHMQueueHeader* readQueue = nullptr;
    unsigned char* readRing = nullptr;
    TSSHMQueueHeader* writeQueue = nullptr;
    unsigned char* writeRing = nullptr;

private:
    // What this side last stored in and saw of one of its queues.
    struct QueueMemory {
        bool known = false;
        std::uint32_t ownOffset = 0;  // writeOffset of the write queue, readOffset of the read queue
        std::uint32_t freeSeen = 0;
    };

    const char* attachBy(void* start, int side, const TSSHMLayoutHeader& copy, std::uint64_t mappedLength);
    void resetQueue(TSSHMQueueHeader* queue, QueueMemory& memory);

    TSSHMLayoutHeader geometry;
    QueueMemory writeMemory, readMemory;
};

std::ostream& operator<<(std::ostream& out, const TSSHMLayoutHeader& header);
std::ostream& operator<<(std::ostream& out, const TSSHMLayoutData& data);
std::ostream& operator<<(std::ostream& out, const TSSHMQueueHeader& queue);
