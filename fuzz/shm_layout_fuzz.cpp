// The words of a shared-memory segment as a peer may write them: the header
// check must refuse every layout that does not fit the mapping; for one that
// fits, every queue look, span and completion must keep its window inside
// its ring and leave a sane queue sane, whatever the queue words hold and
// however they are rewritten between two looks.
//
// Input: 4 bytes mapping length, 24 bytes header, 2 x 24 bytes queue
// headers (written into the queues once attached), then operations of 5
// bytes each (operation, 32-bit argument).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TSException.h"
#include "TSSHMLayout.h"

#define CHECK(x)                    \
    do {                            \
        if (!(x))                   \
            __builtin_trap();       \
    } while (0)

namespace {

std::uint32_t word(const std::uint8_t* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

struct Mapping {
    std::vector<unsigned char> bytes;
    bool inside(const void* start, std::uint64_t length) const {
        const auto* p = static_cast<const unsigned char*>(start);
        return p >= bytes.data() && std::uint64_t(p - bytes.data()) + length <= bytes.size();
    }
};

// The window of a checked look lies in the ring and in the mapping; the
// bytes are touched so the address sanitizer sees every one.
void touch(const Mapping& m, unsigned char* ring, std::uint32_t ringLength, std::uint32_t offset, std::uint32_t span) {
    CHECK(std::uint64_t(offset) + span <= ringLength);
    CHECK(m.inside(ring + offset, span));
    volatile unsigned char sum = 0;
    for (std::uint32_t i = 0; i < span; i += 97)
        sum = sum + ring[offset + i];
    if (span != 0)
        ring[offset + span - 1] ^= 1;
}

void checkSpans(const TSSHMLayout& view, const TSSHMQueueState& s) {
    const std::uint32_t ring = view.bufferLength();
    const std::uint32_t used = s.freeSpace == 0 ? ring : ring - s.freeSpace;
    CHECK(view.readSpan(s) <= used);
    CHECK(std::uint64_t(s.readOffset) + view.readSpan(s) <= ring);
    CHECK(std::uint64_t(s.writeOffset) + view.writeSpan(s) <= ring);
    if (s.freeSpace != 0)
        CHECK(view.writeSpan(s) <= s.freeSpace);
}

// A completion either takes effect or is refused, changing nothing.
template <class Completion>
void completeOrRefuse(const TSSHMQueueHeader* queue, Completion complete) {
    const TSSHMQueueState before = TSSHMLayout::loadQueue(queue);
    try {
        complete();
    } catch (const TSException&) {
        const TSSHMQueueState after = TSSHMLayout::loadQueue(queue);
        CHECK(after.readOffset == before.readOffset && after.writeOffset == before.writeOffset &&
              after.freeSpace == before.freeSpace);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 + 24 + 48)
        return 0;
    Mapping m;
    m.bytes.assign(word(data) % 65536, 0);
    if (!m.bytes.empty())
        std::memcpy(m.bytes.data(), data + 4, std::min<std::size_t>(24, m.bytes.size()));
    const char* problem = TSSHMLayout::headerProblem(m.bytes.data(), m.bytes.size());
    TSSHMLayout listener, connector;
    const char* attached = listener.attach(m.bytes.data(), 0, m.bytes.size());
    CHECK((problem == nullptr) == (attached == nullptr));
    if (attached != nullptr)
        return 0;
    CHECK(connector.attach(m.bytes.data(), 1, m.bytes.size()) == nullptr);
    const std::uint32_t ring = listener.bufferLength();
    CHECK(listener.totalLength() <= m.bytes.size());
    CHECK(m.inside(listener.header, 24) && m.inside(listener.data, sizeof(TSSHMLayoutData)));
    CHECK(m.inside(listener.writeQueue, 24) && m.inside(listener.readQueue, 24));
    CHECK(m.inside(listener.writeRing, ring) && m.inside(listener.readRing, ring));
    CHECK(connector.readQueue == listener.writeQueue && connector.writeRing == listener.readRing);

    // The queue words as the peer left them.
    std::memcpy(listener.writeQueue, data + 28, 24);
    std::memcpy(listener.readQueue, data + 52, 24);
    // A header rewritten after attach changes nothing.
    std::memset(m.bytes.data(), 0xFF, 24);

    for (std::size_t at = 76; at + 5 <= size; at += 5) {
        const std::uint8_t operation = data[at];
        const std::uint32_t argument = word(data + at + 1);
        TSSHMLayout& writer = operation & 1 ? connector : listener;
        TSSHMLayout& reader = operation & 1 ? listener : connector;
        TSSHMQueueState s;
        try {
            switch ((operation >> 1) % 6) {
            case 0:  // a write: look, fill part of the window, complete
                if (writer.lookAtWriteQueue(&s) == nullptr) {
                    CHECK(writer.queueProblem(s) == nullptr);
                    checkSpans(writer, s);
                    const std::uint32_t span = s.freeSpace == 0 ? 0 : writer.writeSpan(s);
                    touch(m, writer.writeRing, ring, s.writeOffset, span);
                    completeOrRefuse(writer.writeQueue, [&] { writer.consumeWriteSpace(s, argument % (ring + 2)); });
                    CHECK(writer.queueProblem(writer.writeQueue) == nullptr);
                }
                break;
            case 1:  // a read: look, take part of the window, complete
                if (reader.lookAtReadQueue(&s) == nullptr) {
                    CHECK(reader.queueProblem(s) == nullptr);
                    checkSpans(reader, s);
                    touch(m, reader.readRing, ring, s.readOffset, reader.readSpan(s));
                    completeOrRefuse(reader.readQueue, [&] { reader.releaseReadSpace(s, argument % (ring + 2)); });
                    CHECK(reader.queueProblem(reader.readQueue) == nullptr);
                }
                break;
            case 2: {  // the peer rewrites one queue word
                auto* words = reinterpret_cast<std::uint32_t*>(operation & 1 ? listener.readQueue
                                                                                : listener.writeQueue);
                TSSHMStore(words[(operation >> 4) % 6], argument);
                break;
            }
            case 3:  // a waiting reader's peek agrees with a look
                if (reader.readQueueLooksEmpty()) {
                    CHECK(reader.readSpan() == 0);
                    CHECK(reader.lookAtReadQueue(&s) == nullptr && reader.readSpan(s) == 0);
                }
                break;
            case 4: {  // the unchecked forms on a fresh copy
                s = TSSHMLayout::loadQueue(writer.writeQueue);
                const std::uint32_t w = writer.writeSpan(), r = reader.readSpan();
                if (writer.queueProblem(s) == nullptr) {
                    checkSpans(writer, s);
                } else {
                    CHECK(w == 0 && r == 0);
                }
                break;
            }
            case 5:  // the writer rewinds a queue it finds empty
                if (writer.lookAtWriteQueue(&s) == nullptr && s.freeSpace == ring) {
                    writer.resetWriteQueue();
                    CHECK(writer.lookAtWriteQueue(&s) == nullptr && writer.writeSpan(s) == ring);
                }
                break;
            }
        } catch (const TSException&) {
            CHECK(false);
        }
    }
    return 0;
}
