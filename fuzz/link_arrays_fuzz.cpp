// Array getters and expression copies on peer bytes: random bytes after an
// 'A', 'D' or 'P' header (or none) go through TSGetArrayLong,
// TSGetNumberListLong and TSCopyExpression on loopback links. Whatever the
// bytes, a call ends in success or an error, never in a crash, a hang or a
// large allocation; a failed getter leaves nothing allocated.
// Input: byte 0 chooses the header and the call; the rest follows it.
#include <cstdint>
#include <string>

#include "TSLink.h"
#include "TSTokenStream.h"
#include "tessaron.h"

namespace {

struct World {
    TSENV environment = TSCreateEnvironment(nullptr);
    TSLINK source = nullptr;
    TSLINK destination = nullptr;
    World() {
        int error = 0;
        source = TSOpenLoopbackLink(environment, &error);
        destination = TSOpenLoopbackLink(environment, &error);
    }
};

World& world() {
    static World w;
    return w;
}

// Drops everything either link holds and clears their errors.
void reset(TSLINK link) {
    TSFlushOutput(link);
    TSRecoverFromError(link);
    TSStreamCursor::giveBackView(&link->cursor);
    while (TSStreamCursor::popFrame(&link->cursor) == 0) {
    }
    TSChunkBuffer::discardUnread(link->cursor.base);
    TSTokenReader::reset(&link->reader);
    link->setError(0);
}

const char* const kHeaders[] = {"", "A\x46", "A\x46" "D", "A6 D\x50", "P\x43\xe4", "P\x46\xf6", "A\x41" "D\x4c" "F\x41", "F\x42"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    World& w = world();
    if (w.source == nullptr || w.destination == nullptr)
        return 0;
    uint8_t control = data[0];
    std::string bytes = kHeaders[control & 7];
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    reset(w.source);
    reset(w.destination);
    tstoken::putBytes(w.source->stream, w.source->cursor.base, bytes.data(), static_cast<int64_t>(bytes.size()));
    TSFlushOutput(w.source);
    for (int i = 0; i < 4; ++i) {
        switch ((control >> 3) % 3) {
        case 0: {
            void* values = nullptr;
            int64_t* dims = nullptr;
            char** heads = nullptr;
            int64_t depth = 0;
            if (TSGetArrayLong(w.source, &values, &dims, &heads, &depth, (control & 0x40) ? 0 : 246))
                TSDisposeArrayLong(w.source, values, dims, heads, depth);
            else if (values != nullptr || dims != nullptr || heads != nullptr || depth != 0)
                __builtin_trap();
            break;
        }
        case 1: {
            void* values = nullptr;
            int64_t count = 0;
            if (TSGetNumberListLong(w.source, &values, &count, 228))
                TSDisposeNumberListLong(w.source, values);
            break;
        }
        default:
            TSCopyExpression(w.destination, w.source);
            TSFlushOutput(w.destination);
            reset(w.destination);
        }
        if (TSGetErrorCode(w.source) != 0)
            break;
    }
    return 0;
}
