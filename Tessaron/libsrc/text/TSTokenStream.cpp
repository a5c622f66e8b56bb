/*
 * Carries token bytes to and from a device stream or, where the stream is null, a bare chunk
 * buffer. A single byte may go straight into the stream's window; most other work passes to
 * device_kebab with both stream and buffer. Writing in place takes two calls: outputArea lends the
 * room, then commitOutput records how far it was filled.
 */
#include "TSTokenStream.h"

#include "TSDeviceStream.h"

namespace tstoken {

int putByte(device_kebab *stream, TSChunkBuffer *buffer, uint8_t byte) {
    // A byte fits the window without a call.
    if (stream && stream->windowLeft > 0) {
        *stream->writePointer++ = byte;
        // Pointer and count must move together, or the next byte would be placed against a wrong
        // measure of the room.
        --stream->windowLeft;
        return 0;
    }
    return device_kebab::putByte(stream, buffer, byte);
}

int putBytes(device_kebab *stream, TSChunkBuffer *buffer, const void *bytes, int64_t n) {
    int64_t put = 0;
    return putBytes(stream, buffer, bytes, n, &put);
}

int putBytes(device_kebab *stream, TSChunkBuffer *buffer, const void *bytes, int64_t n, int64_t *put) {
    *put = 0;
    if (n <= 0) return 0;
    int error = 0;
    *put = device_kebab::putBytes(stream, buffer, bytes, n, &error);
    if (*put == n) return 0;
    // A short write without a reported error still fails: if 6 of 10 bytes went in, the result is
    // 8 and *put is 6.
    return error ? error : 8;
}

int flush(device_kebab *stream, TSChunkBuffer *buffer) { return device_kebab::flush(stream, buffer); }

int nextWindow(device_kebab *stream, TSChunkBuffer *buffer) { return device_kebab::nextWindow(stream, buffer); }

int fill(device_kebab *stream, TSChunkBuffer *buffer) { return device_kebab::fill(stream, buffer); }

uint8_t *outputArea(device_kebab *stream, TSChunkBuffer *buffer, uint8_t **end, int *error) {
    if (!stream) {
        uint8_t *start = TSChunkBuffer::writeArea(buffer);
        if (!start) {
            if (error) *error = 8;
            return nullptr;
        }
        *end = TSChunkBuffer::writeAreaEnd(buffer);
        return start;
    }
    return device_kebab::outputArea(stream, buffer, end, error);
}

void commitOutput(device_kebab *stream, TSChunkBuffer *buffer, uint8_t *reached) {
    if (!stream) {
        // The start is fetched again, not remembered, so nothing else may write to the buffer
        // after outputArea. With reached at start + 5, 5 bytes are committed; at start, none.
        uint8_t *start = TSChunkBuffer::writeArea(buffer);
        if (start && reached > start) TSChunkBuffer::commitWriteArea(buffer, reached - start);
        return;
    }
    device_kebab::commitOutput(stream, buffer, reached);
}

bool fillToPosition(device_kebab *stream, TSChunkBuffer *buffer, const TSChunkBufferPosition *position) {
    return device_kebab::fillToPosition(stream, buffer, position);
}

int transferInput(device_kebab *destination, TSChunkBuffer *destinationBuffer, device_kebab *source,
                  TSChunkBuffer *sourceBuffer, const TSChunkBufferPosition *position) {
    return device_kebab::transferInput(destination, destinationBuffer, source, sourceBuffer, position);
}

}  // namespace tstoken
