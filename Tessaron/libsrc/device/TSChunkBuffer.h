// TSChunkBuffer: a growable byte queue made of chunks. Input is appended at
// the write end and consumed at the read point; chunks are given up as soon as
// no reader or position needs them (the storage of large ones is kept, up to
// a limit, for the chunks written next); several buffer records can share one chunk
// list and read it independently; a fill hook lets a buffer produce input on
// demand. TSChunkBufferPosition marks a place in a buffer and keeps its chunk
// alive.
//
// These are plain records over caller-chosen allocate/free functions; none
// has virtual operations. Null or invalid arguments give -2 (or null) unless
// a function says otherwise; no data gives -1.
#ifndef TS_CHUNK_BUFFER_H
#define TS_CHUNK_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "TSAllocatorPair.h"
#include "TSMemoryHooks.h"

using TSAllocateFunction = TSMallocFunction;
using TSReleaseFunction = TSFreeFunction;

struct TSChunkBuffer;

// Gives storage for a new chunk to write into: its capacity, or -2.
using TSNewChunkHook = int64_t (*)(TSChunkBuffer *buffer, void *hookData, uint8_t **data, uintptr_t *extra);
// Frees a chunk's storage.
using TSChunkReleaseHook = void (*)(void *hookData, uint8_t *data, uintptr_t extra);
// Produces input when reading runs past the end: n < 0 ends the input for
// good; with *data set, a chunk over those n bytes is appended; without, n >= 1
// bytes were written through the buffer's write end, and 0 means none now.
using TSFillHook = int64_t (*)(TSChunkBuffer *buffer, uint8_t **data, uintptr_t *extra);

struct TSChunkBufferHooks {
    TSNewChunkHook newChunkHook;  // taken only together with releaseHook
    TSChunkReleaseHook releaseHook;
    TSFillHook fillHook;
    void *hookData;
};

struct TSBufferChunk {
    TSBufferChunk *next;
    uint8_t *data;
    int64_t pinCount;
    int64_t length;  // capacity of a written chunk, bytes of a filled one
    uintptr_t extra;
    TSChunkReleaseHook releaseHook;
    void *hookData;
    TSReleaseFunction free;
    int64_t id;
    bool unnumbered;
    int64_t offset;  // bytes appended to the list before this chunk
    int64_t capacity;  // of a chunk taken with the buffer's allocate function; 0 otherwise
};

struct TSChunkBufferShared {
    int64_t useCount;
    int64_t pendingPins;
    TSBufferChunk *head;
    TSBufferChunk *tail;
    uint8_t *writePosition;
    uint8_t *writeEnd;
    int64_t nextChunkId;
    // Storage of large chunks already read, kept for the next ones written
    // (each block's first bytes link to the next): a buffer that moves
    // megabytes again and again writes into warm memory instead of taking
    // fresh pages from the system every time.
    uint8_t *spare;
    int64_t spareBytes;
};

struct TSChunkBufferPosition;

struct TSChunkBuffer {
    static constexpr uint32_t kValidityTag = 0xABEDF0B;
    static constexpr int64_t kDefaultChunkSize = 4096;
    static constexpr int64_t kMaxChunkSize = int64_t(1) << 30;

    TSAllocateFunction allocate;
    TSReleaseFunction free;
    TSBufferChunk *readChunk;
    int64_t chunkSize;
    TSNewChunkHook newChunkHook;
    TSChunkReleaseHook releaseHook;
    TSFillHook fillHook;
    void *hookData;
    uint8_t *readPointer;
    uint8_t *readEnd;
    TSChunkBufferShared *shared;
    int64_t positionsOut;
    void *userData;
    uint16_t callerOwned;
    uint32_t validityTag;
    bool viewLent;
    bool lendingAllowed;

    // Creation. chunkSize 0 gives 4096-byte chunks; *error becomes 8 when
    // out of memory. Example:
    //   TSChunkBuffer *b = TSChunkBuffer::createWithFunctions(malloc, free, nullptr, 0, nullptr, &err);
    //   TSChunkBuffer::write(b, "abc", 3); TSChunkBuffer::getByte(b) == 'a'
    static TSChunkBuffer *create(const TSAllocatorPair *pair, const TSChunkBufferHooks *hooks, int64_t chunkSize,
                                 void *userData, int *error);
    static TSChunkBuffer *createWithFunctions(TSAllocateFunction allocate, TSReleaseFunction free,
                                              const TSChunkBufferHooks *hooks, int64_t chunkSize, void *userData,
                                              int *error);
    // In caller storage: -3 on success, -2 on bad arguments or no memory.
    static int initInPlace(TSChunkBuffer *storage, TSAllocateFunction allocate, TSReleaseFunction free,
                           const TSChunkBufferHooks *hooks, int64_t chunkSize, void *userData);
    // A fresh empty buffer like this one; the old one is released unless
    // positions on it are out.
    static TSChunkBuffer *renew(TSChunkBuffer *buffer, int *error);
    // 1 for null or after freeing; 0 (nothing freed) while positions are out.
    static int release(TSChunkBuffer *buffer);
    // A second record on the same chunk list with its own read point; *error
    // 32 for null, 8 when out of memory.
    static TSChunkBuffer *clone(TSChunkBuffer *buffer, int *error);

    // Writing: n, whole elements, or the byte; -2 when a chunk cannot be added.
    static int64_t write(TSChunkBuffer *buffer, const void *bytes, int64_t n);
    static int64_t writeElements(TSChunkBuffer *buffer, const void *elements, int64_t size, int64_t count);
    static int putByte(TSChunkBuffer *buffer, uint8_t byte);
    // Free area at the write end (a chunk is added when there is none), and
    // committing n bytes written there in place.
    static uint8_t *writeArea(TSChunkBuffer *buffer);
    static uint8_t *writeAreaEnd(TSChunkBuffer *buffer);
    static int commitWriteArea(TSChunkBuffer *buffer, int64_t n);

    // Reading: bytes copied (-1 when none), the byte 0..255 or -1.
    static int64_t read(TSChunkBuffer *buffer, void *out, int64_t n);
    static int getByte(TSChunkBuffer *buffer);
    static int peekByte(TSChunkBuffer *buffer);
    // Put bytes back just before the read point within its chunk: n (or the
    // byte), -1 at the start of a chunk, -2 when there is no room.
    static int64_t unread(TSChunkBuffer *buffer, const void *bytes, int64_t n);
    static int ungetByte(TSChunkBuffer *buffer, uint8_t byte);
    static int isEmpty(TSChunkBuffer *buffer);
    static int64_t unreadCount(TSChunkBuffer *buffer);
    static int atStart(TSChunkBuffer *buffer);
    static const uint8_t *peekAhead(TSChunkBuffer *buffer, int64_t n);
    // The bytes buffered past the read point, one chunk's run at a time,
    // taking nothing: *chunk null starts at the read point, then each call
    // gives the run of the chunk after *chunk. False when no more is buffered.
    static bool bufferedSpan(TSChunkBuffer *buffer, TSBufferChunk **chunk, const uint8_t **begin,
                             const uint8_t **end);
    static uint8_t *readPointerOf(TSChunkBuffer *buffer);
    static uint8_t *writePosition(TSChunkBuffer *buffer);
    static int discardUnread(TSChunkBuffer *buffer);
    // Appends `from`'s bytes between its read point and `until`, and moves
    // its read point there: 1, or -2.
    static int copyUntil(TSChunkBuffer *buffer, TSChunkBuffer *from, const TSChunkBufferPosition *until);

    // The read view: lent when lending is allowed (1), taken back with the
    // address reached, which becomes the read point.
    static int lendView(TSChunkBuffer *buffer, const uint8_t **current, const uint8_t **end);
    static int takeBackView(TSChunkBuffer *buffer, const uint8_t *reached);
    static void allowLending(TSChunkBuffer *buffer);
    static void forbidLending(TSChunkBuffer *buffer);
    static int viewLentQ(TSChunkBuffer *buffer);

    static void *userDataOf(TSChunkBuffer *buffer);
    static int setUserData(TSChunkBuffer *buffer, void *data);
    static int64_t positionsOutOf(TSChunkBuffer *buffer);
    static int64_t useCountOf(TSChunkBuffer *buffer);
    static int sharesChunksWith(TSChunkBuffer *a, TSChunkBuffer *b);
    static int isConsistent(TSChunkBuffer *buffer);

    // A new position n bytes past the read point when that many bytes are
    // buffered, else null.
    static TSChunkBufferPosition *positionAhead(TSChunkBuffer *buffer, int64_t n);
};

struct TSChunkBufferPosition {
    TSChunkBuffer *buffer;
    TSBufferChunk *chunk;  // null when taken on a buffer without chunks
    uint8_t *address;
    uint16_t callerOwned;

    // A position at the read point (allocated, or in caller storage).
    static TSChunkBufferPosition *create(TSChunkBuffer *buffer);
    static int initAt(TSChunkBufferPosition *storage, TSChunkBuffer *buffer);
    static int release(TSChunkBufferPosition *position);
    // -1, 0, 1 for before, same, after; -2 for null or different buffers.
    static int compare(const TSChunkBufferPosition *a, const TSChunkBufferPosition *b);
    // Bytes from `second` to `first`; -1 when `first` lies before it or the
    // buffers differ.
    static int64_t distance(const TSChunkBufferPosition *first, const TSChunkBufferPosition *second);
    // Moves the buffer's read point to the position: 1, or -2.
    static int seek(const TSChunkBufferPosition *position);
    // Moves the read point n bytes past the position: 1, or 0 (unchanged)
    // when fewer bytes are buffered.
    static int advance(const TSChunkBufferPosition *position, int64_t n);
    static int atReadPoint(const TSChunkBufferPosition *position);
};

#endif
