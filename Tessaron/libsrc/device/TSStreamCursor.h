// TSStreamCursor: a link's reading position as a stack of frames, each naming
// a chunk buffer. The bottom frame holds the link's input buffer, read
// through the link's device stream (device_kebab); upper frames hold bytes
// pushed above it, such as rewritten tokens. The cursor lends the token
// reader a view of the current chunk so most bytes are taken without a call.
//
// At the bottom, readByte and readBytes wait for the device when no input is
// buffered (device_kebab::getByte); peekByte and readView never wait
// (device_kebab::peekByte) and give -1 / an empty view on a quiet link. The
// error of the last bottom read stays in lastError (0, or a link error:
// 25 nothing now, 11 the peer closed, 1 connection lost, ...).
//
// Frames are shared between cursors (copies, forks) and counted; a cursor
// that reads from a shared frame first gives itself its own copy of the
// frame's state (state operation 0), so cursors never move each other.
#ifndef TS_STREAM_CURSOR_H
#define TS_STREAM_CURSOR_H

#include <cstddef>
#include <cstdint>

#include "TSChunkBuffer.h"

class device_kebab;
struct TSStreamFrameStack;

// A frame's state: its buffer, a data word, and the function that copies
// (op 0: make *state a copy for another stack; 0 or an error), tells whether
// it needs releasing (op 1: 1 or 0) and releases it (op 2).
struct TSStreamState {
    uintptr_t value;  // the TSChunkBuffer
    void *data;
    int (*f)(int op, TSStreamState *state, TSStreamFrameStack *stack);
};

struct TSStreamAllocator {
    void *(*allocateFunction)(void *data, size_t size);
    void (*freeFunction)(void *data, void *block);
    void *data;
    void *owner;

    static TSStreamAllocator *create(void *(*allocate)(void *, size_t), void (*release)(void *, void *), void *data);
    static void destroy(TSStreamAllocator *allocator);
    void *allocate(size_t n) const { return allocateFunction(data, n); }
    void free(void *block) const { freeFunction(data, block); }
    // A 128-byte block handed out 8 bytes past its start, and its release.
    void *allocate128() const;
    void free128(void *block) const;
};

struct TSStreamFrame {
    TSStreamFrame *link;  // the frame below
    int64_t shareCount;   // stack tops and frames above that refer to it
    TSStreamState state;
};

struct TSStreamFrameStack {
    static constexpr uint32_t kValidityTag = 0xDABF00D;
    TSStreamFrame *top;
    TSStreamFrame *spare;  // reserved above the top, or kept for reuse
    const TSStreamAllocator *ops;
    int64_t useCount;
    TSStreamFrameStack *parent;
    bool changed;
    bool spareReserved;  // reserved since the last push
    int error;           // 8 after a failed allocation
    uint32_t validityTag;
    uint32_t reserved;

    // A spare frame above the top for the caller to fill, or null (error 8).
    static TSStreamFrame *reserveFrame(TSStreamFrameStack *stack);
};

struct TSStreamCursor {
    static constexpr uint32_t kValidityTag = 0xFEEDB0B;
    TSChunkBuffer *base;
    TSStreamFrameStack *stack;
    TSChunkBuffer *current;
    const uint8_t *view;
    const uint8_t *viewEnd;
    const TSStreamAllocator *allocator;
    // The link's device stream (null: the base buffer alone, as a stream
    // without a device).
    device_kebab *stream;
    int lastError;
    uint32_t validityTag;
    // 1 while this cursor holds the view its buffer lent. Clones read the
    // same buffer, so the buffer's own "lent" flag may be another cursor's.
    uint32_t holdsView;

    // A new stack whose single frame holds the link's input state: 0, or 8.
    // Example: TSStreamState s{uintptr_t(input), nullptr, stateFunction};
    //          TSStreamCursor c; TSStreamCursor::init(&c, alloc, s);
    static int init(TSStreamCursor *cursor, const TSStreamAllocator *allocator, TSStreamState base);
    // The state function of a frame over a TSChunkBuffer: a copy reads a clone
    // of the buffer (its own read point on the same chunks; 8 when none can be
    // made), and releasing frees that buffer.
    static int chunkBufferState(int op, TSStreamState *state, TSStreamFrameStack *stack);
    // Reads the bottom frame through this stream from now on (copies share it).
    static void attachStream(TSStreamCursor *cursor, device_kebab *stream);
    // A cursor sharing another's frames; both give back their views first.
    static int copyFrom(TSStreamCursor *cursor, TSStreamCursor *other);
    // Drops its own frames (not its base state) and shares another's.
    static int assignFrom(TSStreamCursor *cursor, TSStreamCursor *other);
    // Unwinds every frame, releasing their states, and gives the base state
    // back through *base. 0, or -2 for an invalid cursor.
    static int release(TSStreamCursor *cursor, TSStreamState *base);
    // Makes the reserved spare frame the top / leaves the top frame.
    static int pushFrame(TSStreamCursor *cursor);
    static int popFrame(TSStreamCursor *cursor);
    // Moves the frames into a new stack for the caller, which reads on from
    // here; this cursor continues in it as its parent.
    static TSStreamFrameStack *fork(TSStreamCursor *cursor);
    // Makes `cursor` read from a stack that fork returned (taking over the
    // caller's reference), with the base, allocator and stream of `like`.
    static int adoptStack(TSStreamCursor *cursor, TSStreamFrameStack *stack, const TSStreamCursor *like);
    static void giveBackView(TSStreamCursor *cursor);
    // Bytes through the frames: 0..255 or -1 when no input is there.
    static int readByte(TSStreamCursor *cursor);
    static int peekByte(TSStreamCursor *cursor);
    // Bytes copied (fewer when the input ends).
    static int64_t readBytes(TSStreamCursor *cursor, void *out, int64_t n);
    // The view (current, end) and moving its current address; consumeTo
    // gives the bytes passed, -2 for an address outside the view.
    static void readView(TSStreamCursor *cursor, const uint8_t **current, const uint8_t **end);
    static int64_t consumeTo(TSStreamCursor *cursor, const uint8_t *address);
    // Positions outstanding over every frame's buffer; -1 on failure.
    static int64_t countPositions(TSStreamCursor *cursor);
    // Bytes the cursor's current buffer holds past its reading position: a
    // read of that many needs no wait (more may be below or still coming).
    static int64_t bytesBuffered(TSStreamCursor *cursor);
    // The byte `offset` bytes past the reading position in that buffer,
    // taking nothing; -1 when it holds fewer.
    static int peekAhead(TSStreamCursor *cursor, int64_t offset);
};

// Gives back a view held for a token reader's input.
void ts_return_input_view(TSStreamCursor *cursor);

// Frees a stack returned by fork that the caller no longer needs.
void TSReleaseFrameStack(TSStreamFrameStack *stack);

#endif
