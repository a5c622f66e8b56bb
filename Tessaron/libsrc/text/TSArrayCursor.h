// TSArrayCursor: walks the elements of a multi-dimensional array in row-major
// order, calling an element function per element and a boundary function
// whenever an inner dimension starts over. It also carries an array's shape
// (rank, dimensions and one head token text per level) between the token
// reader and writer, so that the packed form ('A', a 'D' shape payload, the
// elements) and the nested form ('F' tokens) can be read and written from
// one description.
//
// Callers of the public interface own cursors, so the record itself is the
// plain C struct of tessaron.h; this header adds the array layer built on it.
#ifndef TS_ARRAY_CURSOR_H
#define TS_ARRAY_CURSOR_H

#include <cstddef>
#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSStreamCursor.h"
#include "TSTokenReader.h"
#include "tessaron.h"

// Deepest array a peer may send.
inline constexpr int64_t TSArrayMaxRank = TS_ARRAY_MAX_RANK;

// A reader over a chunk buffer of token bytes (a shape or a head), with the
// settings of another reader; it reads a clone, so the buffer stays whole.
struct TSArrayShapeReader {
    TSTokenReader reader{};
    TSStreamCursor cursor{};
    TSStreamAllocator allocator{};
    TSChunkBuffer *view = nullptr;
    bool ready = false;

    // Reads `from` from byte `offset` on; 0 or 8.
    int open(TSTokenReader *like, TSChunkBuffer *from, int64_t offset);
    ~TSArrayShapeReader();
};

// Reads the shape of the array at the reader, packed ('A') or nested ('F'),
// into the cursor; with a writer the shape is written there too (packed, or
// the opening levels of the nested form). The reader then stands at the
// first element and *kind is the element kind as callers see kinds ('.'
// for an array without elements). Dimension products and sizes stay below
// 2^31 (else 2). On failure the reader is back where the array began and
// nothing is kept in the cursor.
int TSTransferArrayGetKind(TSTokenWriter *writer, device_kebab *writerStream, TSChunkBuffer *writerBuffer,
                           TSTokenReader *reader, device_kebab *stream, TSStreamCursor *input,
                           TSArrayCursor *cursor, int *kind);
// Every level's count final: the walk starts again from the first element.
int TSArrayDeliver(TSArrayCursor *cursor);
// Reads *n numbers of `kind` into the buffer: runs of the kind are copied
// whole, runs of other binary kinds converted in pieces; with a cursor the
// count is capped at its elements left and the sub-lists of a nested array
// are checked as the walk enters them. *n becomes the count not read.
int TSArrayGetNumbers(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *input, TSArrayCursor *cursor,
                      void *buffer, int64_t *n, int kind);
// Width in bytes of a binary number kind (the converter sizes the
// platform-dependent ones); -1 for other kinds.
int TSArrayElementWidth(TSNumberConverter converter, int kind);

// Whether the cursor's array is empty and is rewritten into more empty
// sub-lists than a peer may ask for: their number, unlike elements, costs
// the peer no bytes. The count is that of the sub-lists above the first
// zero dimension; an array with elements has none to rewrite, whatever its
// size.
bool TSArrayTooManyEmptySubLists(const TSArrayCursor *cursor);

// The cursor record must look the same from C and C++.
static_assert(sizeof(TSArrayCursor) == TS_ARRAY_CURSOR_SIZE, "TSArrayCursor layout");
static_assert(offsetof(TSArrayCursor, shape) == 1072, "TSArrayCursor layout");
static_assert(offsetof(TSArrayCursor, elementKind) == 1600, "TSArrayCursor layout");
static_assert(offsetof(TSArrayCursor, elementFunction) == 1656, "TSArrayCursor layout");

#endif
