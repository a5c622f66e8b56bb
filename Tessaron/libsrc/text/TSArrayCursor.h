// TSArrayCursor: walks the elements of a multi-dimensional array in row-major
// order, calling an element function per element and a boundary function
// whenever an inner dimension starts over. It also carries an array's shape
// (rank, dimensions and one head token text per level) between the token
// reader and writer, so that the packed form ('A', a 'D' shape payload, the
// elements) and the nested form ('F' tokens) can be read and written from
// one description.
#ifndef TS_ARRAY_CURSOR_H
#define TS_ARRAY_CURSOR_H

#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSStreamCursor.h"

class device_kebab;
struct TSTokenReader;
struct TSTokenWriter;

// Deepest array a peer may send.
inline constexpr int64_t TSArrayMaxRank = 64;

struct TSArrayCursor {
    static constexpr uint64_t kValidityTag = 0xFABEA;
    using ElementFunction = void *(*)(TSArrayCursor *cursor, void *data);
    using BoundaryFunction = int (*)(TSArrayCursor *cursor, int64_t dimension);

    int64_t rank;
    int64_t dimensions[TSArrayMaxRank];
    int64_t counters[TSArrayMaxRank];
    int64_t elementsLeft;
    BoundaryFunction boundaryFunction;
    void *owner;
    uint64_t validityTag;
    uint64_t reserved;
    // Transfer context: the head tokens of each level as written (kind byte
    // 'F', count and head expression, in wire syntax with long counts), the
    // element kind met after the shape, an error word.
    TSChunkBuffer *shape;
    int64_t headStart[TSArrayMaxRank + 1];  // offsets of each level's tokens in shape
    int elementKind;
    int error;
    TSTokenReader *reader;
    device_kebab *stream;
    TSStreamCursor *input;
    TSTokenWriter *writer;
    device_kebab *writerStream;
    TSChunkBuffer *writerBuffer;

    // counters from the dimensions, elementsLeft = their product.
    static int init(TSArrayCursor *cursor, BoundaryFunction boundary);
    // Visits up to n elements; gives how many of the n were not visited.
    static int64_t forEach(TSArrayCursor *cursor, void *data, int64_t n, ElementFunction element);
    static void advance(TSArrayCursor *cursor, int64_t n);
    static int carry(TSArrayCursor *cursor, int64_t dimension);

    // Reads an array's shape at the reader: an 'A' token with its 'D'
    // payload, or nested 'F' tokens down to the first element. On success
    // the reader stands at the first element and *kind is its raw kind (0
    // for an empty array). Counts and products stay below 2^31 and match the
    // 'A' count, else 2. On failure the reader is left where the array began.
    static int readShape(TSArrayCursor *cursor, TSTokenReader *reader, device_kebab *stream,
                         TSStreamCursor *input, int *kind);
    // The shape as nested 'F' tokens with their heads, one level each.
    static int writeNestedShape(TSArrayCursor *cursor, TSTokenWriter *writer, device_kebab *stream,
                                TSChunkBuffer *buffer);
    // The tokens that open level `level` (its 'F' and head), for the next
    // sub-list of a nested walk.
    static int writeLevel(TSArrayCursor *cursor, int64_t level, TSTokenWriter *writer, device_kebab *stream,
                          TSChunkBuffer *buffer);
    // Frees the shape buffer.
    static void freeBuffers(TSArrayCursor *cursor);
};

#endif
