// The token layer's one doorway to the link's device stream. Output goes into
// the stream's write window, or into the given chunk buffer when the stream is
// absent (rewrites build tokens in scratch buffers that way); input comes
// through the stream cursor, whose bottom frame reads the stream.
#ifndef TS_TOKEN_STREAM_H
#define TS_TOKEN_STREAM_H

#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSStreamCursor.h"

class device_kebab;

namespace tstoken {

// The error behind a read through the cursor that found no byte: the
// stream's, or "nothing readable now".
inline int inputError(device_kebab *, const TSStreamCursor *cursor) {
    return cursor && cursor->lastError ? cursor->lastError : 25;
}

// 0 or a link error (8 when the buffer cannot grow).
int putByte(device_kebab *stream, TSChunkBuffer *buffer, uint8_t byte);
int putBytes(device_kebab *stream, TSChunkBuffer *buffer, const void *bytes, int64_t n);
// The same, telling how many bytes went out before a failure.
int putBytes(device_kebab *stream, TSChunkBuffer *buffer, const void *bytes, int64_t n, int64_t *put);
int flush(device_kebab *stream, TSChunkBuffer *buffer);
// Inside a put whose area is full: the next window, or the stream's spill
// when the device backs out (never a back-out part-way through a put).
int nextWindow(device_kebab *stream, TSChunkBuffer *buffer);
// Takes in the input available now: 0, or 11, 25 (nothing now, or no
// stream), 1.
int fill(device_kebab *stream, TSChunkBuffer *buffer);
// The free output area; null when none can be had (the error in *error).
uint8_t *outputArea(device_kebab *stream, TSChunkBuffer *buffer, uint8_t **end, int *error);
// Marks the area up to `reached` as written.
void commitOutput(device_kebab *stream, TSChunkBuffer *buffer, uint8_t *reached);
// Whether the buffer's input reaches the position (reading more if needed).
bool fillToPosition(device_kebab *stream, TSChunkBuffer *buffer, const TSChunkBufferPosition *position);
// Moves the source's pending input up to the position into the destination's
// output: 0 or an error.
int transferInput(device_kebab *destination, TSChunkBuffer *destinationBuffer, device_kebab *source,
                  TSChunkBuffer *sourceBuffer, const TSChunkBufferPosition *position);

}  // namespace tstoken

#endif
