#include "TSTokenStream.h"

// Until the device stream is attached, every link stream is absent here:
// output is appended to the buffer and input comes from the buffer alone.

namespace tstoken {

int putByte(device_kebab *, TSChunkBuffer *buffer, uint8_t byte) {
    return TSChunkBuffer::putByte(buffer, byte) < 0 ? 8 : 0;
}

int putBytes(device_kebab *, TSChunkBuffer *buffer, const void *bytes, int64_t n) {
    if (n <= 0) return 0;
    return TSChunkBuffer::write(buffer, bytes, n) == n ? 0 : 8;
}

int flush(device_kebab *, TSChunkBuffer *) { return 0; }

int fill(device_kebab *, TSChunkBuffer *) { return 25; }

uint8_t *outputArea(device_kebab *, TSChunkBuffer *buffer, uint8_t **end, int *error) {
    uint8_t *start = TSChunkBuffer::writeArea(buffer);
    if (!start) {
        if (error) *error = 8;
        return nullptr;
    }
    *end = TSChunkBuffer::writeAreaEnd(buffer);
    return start;
}

void commitOutput(device_kebab *, TSChunkBuffer *buffer, uint8_t *reached) {
    uint8_t *start = TSChunkBuffer::writeArea(buffer);
    if (start && reached > start) TSChunkBuffer::commitWriteArea(buffer, reached - start);
}

int inputError(device_kebab *, TSChunkBuffer *) { return 25; }

bool fillToPosition(device_kebab *, TSChunkBuffer *, const TSChunkBufferPosition *position) {
    return TSChunkBufferPosition::seek(position) == 1;
}

int transferInput(device_kebab *, TSChunkBuffer *destinationBuffer, device_kebab *, TSChunkBuffer *sourceBuffer,
                  const TSChunkBufferPosition *position) {
    return TSChunkBuffer::copyUntil(destinationBuffer, sourceBuffer, position) == 1 ? 0 : 8;
}

}  // namespace tstoken
