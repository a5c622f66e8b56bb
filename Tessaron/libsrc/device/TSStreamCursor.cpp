/*
 * Reads bytes through a chain of stacked buffers and falls back from an exhausted one to the one
 * below, down to the base buffer, which is filled from the device stream. A cursor holds a stack
 * of frames, and both are reference counted, so that copies and forks can share them; a shared top
 * frame is cloned just before it is read. Most reads are served from a view borrowed from the top
 * buffer, and the buffer learns how far the cursor got only when the view is given back.
 * Operations that copy, push, pop, fork or release therefore give the view back first.
 */
#include "TSStreamCursor.h"

#include <cstring>

#include "TSChunkBuffer.h"
#include "TSDeviceStream.h"

// --- allocator -------------------------------------------------------------

TSStreamAllocator *TSStreamAllocator::create(void *(*allocate)(void *, size_t), void (*release)(void *, void *),
                                             void *data) {
    if (!allocate || !release) return nullptr;
    // The allocator's own record comes from the function it wraps, so destroy() can give it back
    // through the matching release function with the same data pointer.
    auto *a = static_cast<TSStreamAllocator *>(allocate(data, sizeof(TSStreamAllocator)));
    if (!a) return nullptr;
    a->allocateFunction = allocate;
    a->freeFunction = release;
    a->data = data;
    a->owner = nullptr;
    return a;
}

void TSStreamAllocator::destroy(TSStreamAllocator *a) {
    if (a) a->freeFunction(a->data, a);
}

void *TSStreamAllocator::allocate128() const {
    // The caller gets an address 8 bytes into the block, which leaves 120 of the 128 bytes: a
    // block at 1000 is handed out as 1008. Only free128(), which steps back those 8 bytes, can
    // release it.
    auto *block = static_cast<uint8_t *>(allocate(128));
    return block ? block + 8 : nullptr;
}

void TSStreamAllocator::free128(void *block) const {
    if (block) free(static_cast<uint8_t *>(block) - 8);
}

namespace {

// Both tags are checked because release() clears the cursor's tag and dropStack() clears the
// stack's, so a released cursor is refused for as long as its memory still holds the cleared
// value.
inline bool validCursor(const TSStreamCursor *c) {
    return c && c->validityTag == TSStreamCursor::kValidityTag && c->stack &&
           c->stack->validityTag == TSStreamFrameStack::kValidityTag;
}

inline TSChunkBuffer *bufferOf(const TSStreamFrame *f) {
    return f ? reinterpret_cast<TSChunkBuffer *>(f->state.value) : nullptr;
}

TSStreamFrameStack *newStack(const TSStreamAllocator *ops) {
    auto *s = static_cast<TSStreamFrameStack *>(ops->allocate(sizeof(TSStreamFrameStack)));
    if (!s) return nullptr;
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->ops = ops;
    // This one reference belongs to whoever receives the stack.
    s->useCount = 1;
    s->validityTag = TSStreamFrameStack::kValidityTag;
    return s;
}

TSStreamFrame *newFrame(TSStreamFrameStack *stack) {
    auto *f = static_cast<TSStreamFrame *>(stack->ops->allocate(sizeof(TSStreamFrame)));
    if (!f) {
        stack->error = 8;
        return nullptr;
    }
    // The zeroed frame has a shareCount of 0; the code that links it into a stack sets the count
    // to 1. A spare frame stays uncounted.
    std::memset(static_cast<void *>(f), 0, sizeof *f);
    return f;
}

// Releases a frame nobody refers to any more. The base state is not
// released but handed back through *baseOut.
void disposeFrame(TSStreamFrameStack *stack, TSStreamFrame *f, uintptr_t base, TSStreamState *baseOut) {
    // A base of 0 means that no state is singled out, so every frame goes through its own state
    // function. With a base but no baseOut, the base state is neither released nor reported.
    if (base && f->state.value == base) {
        if (baseOut) *baseOut = f->state;
    } else if (f->state.f && f->state.f(1, &f->state, stack)) {
        f->state.f(2, &f->state, stack);
    }
    stack->ops->free(f);
}

// Drops one reference to a frame and, down the chain, to every frame that
// only it kept alive.
void dropFrame(TSStreamFrameStack *stack, TSStreamFrame *f, uintptr_t base, TSStreamState *baseOut) {
    // The walk stops at the first frame that still has another holder. With counts 1, 2, 1 from
    // the top, the first frame is freed, the second falls to 1 and the third is not touched.
    while (f && --f->shareCount == 0) {
        TSStreamFrame *below = f->link;
        disposeFrame(stack, f, base, baseOut);
        f = below;
    }
}

void dropStack(TSStreamFrameStack *s, uintptr_t base, TSStreamState *baseOut) {
    // A stack owns one reference to its parent, so freeing it goes on to drop that one too; the
    // parent is read before the stack's memory is released.
    while (s && --s->useCount == 0) {
        TSStreamFrameStack *parent = s->parent;
        dropFrame(s, s->top, base, baseOut);
        // The spare is outside the counted chain and has to be disposed of separately.
        if (s->spare) disposeFrame(s, s->spare, base, baseOut);
        s->validityTag = 0;
        s->ops->free(s);
        s = parent;
    }
}

// Gives this stack its own copy of a shared top frame before it is read.
bool ownTop(TSStreamFrameStack *stack) {
    // Reading moves the buffer's read point, so a frame with several holders is cloned first, or
    // the others would lose the bytes. With a shareCount of 2, the old frame falls to 1 and the
    // copy starts at 1. On failure the stack keeps its shared top and the cause is left in
    // stack->error.
    TSStreamFrame *top = stack->top;
    if (!top || top->shareCount <= 1) return true;
    TSStreamFrame *copy = newFrame(stack);
    if (!copy) return false;
    copy->state = top->state;
    if (copy->state.f) {
        int r = copy->state.f(0, &copy->state, stack);
        if (r != 0) {
            stack->error = r;
            stack->ops->free(copy);
            return false;
        }
    }
    copy->link = top->link;
    // Old top and copy now both point to the frame below, which needs a count for each.
    if (copy->link) ++copy->link->shareCount;
    copy->shareCount = 1;
    --top->shareCount;
    stack->top = copy;
    return true;
}

void borrowView(TSStreamCursor *c) {
    // If the buffer lends nothing, the view stays null and the next read goes through the slower
    // path in takeByte().
    c->current = bufferOf(c->stack->top);
    c->view = c->viewEnd = nullptr;
    c->holdsView = 0;
    if (c->current && TSChunkBuffer::lendView(c->current, &c->view, &c->viewEnd) == 1)
        c->holdsView = 1;
    else
        c->view = c->viewEnd = nullptr;
}

// The frame that holds the link's input (the base buffer or a clone of it
// made for a copied cursor): the one with nothing below it.
bool atBottom(const TSStreamCursor *c) {
    const TSStreamFrame *top = c->stack->top;
    return top && !top->link && !c->stack->parent;
}

// An emptied input buffer resets the stream's input condition.
void afterRead(TSStreamCursor *c) {
    if (c->stream && c->current && atBottom(c) && device_kebab::inputExhausted(c->stream, c->current))
        device_kebab::resetInput(c->stream);
    borrowView(c);
}

// The bottom frame reads through the device stream: a read waits for the
// device, a peek does not.
int baseByte(TSStreamCursor *c, TSChunkBuffer *buffer, bool consume) {
    int error = 0;
    int b = consume ? device_kebab::getByte(c->stream, buffer, &error)
                    : device_kebab::peekByte(c->stream, buffer, &error);
    // A consuming read that yields no byte and no error is recorded as 25; a peek in the same
    // situation leaves 0.
    c->lastError = b < 0 && error == 0 && consume ? 25 : error;
    return b;
}

// Reads or peeks one byte through the frames, leaving frames that are used up.
int takeByte(TSStreamCursor *c, bool consume) {
    if (!validCursor(c)) return -1;
    // Only the cursor's pointer moves here; the buffer is not told until giveBackView().
    if (c->view && c->view < c->viewEnd) return consume ? *c->view++ : *c->view;
    // The used-up view goes back before the buffer is read directly, so that its read point
    // includes the bytes taken through the view.
    TSStreamCursor::giveBackView(c);
    for (;;) {
        if (!ownTop(c->stack)) return -1;
        TSChunkBuffer *buffer = bufferOf(c->stack->top);
        c->current = buffer;
        // A frame without a buffer, such as the empty one fork() puts on top, counts as used up
        // and is popped below.
        int b = !buffer                ? -1
                : atBottom(c)          ? baseByte(c, buffer, consume)
                : consume              ? TSChunkBuffer::getByte(buffer)
                                       : TSChunkBuffer::peekByte(buffer);
        if (b >= 0) {
            afterRead(c);
            return b;
        }
        TSStreamFrame *top = c->stack->top;
        if (!top || (!top->link && !c->stack->parent)) {  // the bottom: no input now
            afterRead(c);
            return -1;
        }
        TSStreamCursor::popFrame(c);
    }
}

}  // namespace

// Prepares the frame that pushFrame() will put on top; the caller fills in its state between the
// two calls. The spare may be one that popFrame() kept, and then it still carries its earlier
// state.
TSStreamFrame *TSStreamFrameStack::reserveFrame(TSStreamFrameStack *stack) {
    if (!stack || stack->validityTag != kValidityTag) return nullptr;
    if (!stack->spare) {
        stack->spare = newFrame(stack);
        if (!stack->spare) return nullptr;
    }
    stack->spareReserved = true;
    return stack->spare;
}

int TSStreamCursor::init(TSStreamCursor *c, const TSStreamAllocator *allocator, TSStreamState base) {
    if (!c || !allocator) return -2;
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->allocator = allocator;
    c->stack = newStack(allocator);
    if (!c->stack) return 8;
    TSStreamFrame *f = newFrame(c->stack);
    if (!f) {
        allocator->free(c->stack);
        c->stack = nullptr;
        return 8;
    }
    f->state = base;
    f->shareCount = 1;
    c->stack->top = f;
    c->base = reinterpret_cast<TSChunkBuffer *>(base.value);
    c->current = c->base;
    // The tag is set last, so a cursor whose setup failed is refused by the other calls.
    c->validityTag = kValidityTag;
    return 0;
}

void TSStreamCursor::attachStream(TSStreamCursor *c, device_kebab *stream) {
    if (c) c->stream = stream;
}

// The copy shares the top frame and the parent stack by count and clones nothing until one side
// reads. Whatever c held before is overwritten without being released, so a live cursor must go
// through assignFrom().
int TSStreamCursor::copyFrom(TSStreamCursor *c, TSStreamCursor *other) {
    if (!c || !validCursor(other)) return -2;
    giveBackView(other);
    TSStreamFrameStack *s = newStack(other->allocator);
    if (!s) return 8;
    s->top = other->stack->top;
    if (s->top) ++s->top->shareCount;
    s->parent = other->stack->parent;
    if (s->parent) ++s->parent->useCount;
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->base = other->base;
    c->stack = s;
    c->current = bufferOf(s->top);
    c->allocator = other->allocator;
    c->stream = other->stream;
    c->validityTag = kValidityTag;
    return 0;
}

int TSStreamCursor::assignFrom(TSStreamCursor *c, TSStreamCursor *other) {
    if (!validCursor(c) || !validCursor(other) || c == other) return -2;
    giveBackView(c);
    // The old stack is remembered because copyFrom() clears the cursor, and it is dropped only
    // after the copy succeeded. On failure c keeps its old stack.
    TSStreamFrameStack *old = c->stack;
    TSStreamState ignored{};
    TSChunkBuffer *base = c->base;
    if (copyFrom(c, other) != 0) return 8;
    dropStack(old, reinterpret_cast<uintptr_t>(base), &ignored);  // the base state stays with its owner
    return 0;
}

int TSStreamCursor::release(TSStreamCursor *c, TSStreamState *base) {
    if (!validCursor(c)) return -2;
    giveBackView(c);
    c->validityTag = 0;
    // This fallback carries just the base address. It is replaced by the full state only if the
    // base frame is freed here, which does not happen while another cursor still shares it.
    TSStreamState baseState{reinterpret_cast<uintptr_t>(c->base), nullptr, nullptr};
    dropStack(c->stack, reinterpret_cast<uintptr_t>(c->base), &baseState);
    c->stack = nullptr;
    c->current = nullptr;
    if (base) *base = baseState;
    return 0;
}

int TSStreamCursor::pushFrame(TSStreamCursor *c) {
    if (!validCursor(c) || !c->stack->spare) return -2;
    giveBackView(c);
    TSStreamFrameStack *s = c->stack;
    TSStreamFrame *f = s->spare;
    f->link = s->top;  // the stack's reference to the old top moves to the new frame
    f->shareCount = 1;
    s->top = f;
    s->spare = nullptr;
    s->spareReserved = false;
    s->changed = true;
    c->current = bufferOf(f);
    return 0;
}

int TSStreamCursor::popFrame(TSStreamCursor *c) {
    if (!validCursor(c)) return -2;
    TSStreamFrameStack *s = c->stack;
    TSStreamFrame *old = s->top;
    if (!old || (!old->link && !s->parent)) return -2;  // the bottom frame stays
    giveBackView(c);
    if (old->link) {
        s->top = old->link;
        // The new top gets this stack's own reference before the old frame's reference to it is
        // dropped, so its count cannot reach 0 in between.
        ++s->top->shareCount;
    } else {
        // Our own frames are used up: go on in the stack we were forked from.
        TSStreamFrameStack *parent = s->parent;
        s->top = parent->top;
        if (s->top) ++s->top->shareCount;
        s->parent = parent->parent;
        if (s->parent) ++s->parent->useCount;
        // The parent's top and its own parent were counted above, so they survive even if this was
        // the parent's last reference.
        dropStack(parent, reinterpret_cast<uintptr_t>(c->base), nullptr);
    }
    // If another stack still holds the old frame, it stays intact together with its link.
    if (--old->shareCount == 0) {
        dropFrame(s, old->link, reinterpret_cast<uintptr_t>(c->base), nullptr);
        bool needsRelease = old->state.f && old->state.f(1, &old->state, s);
        if (needsRelease && !s->spare && !s->spareReserved) {
            old->link = nullptr;  // kept above the top for the next push to reuse
            s->spare = old;
        } else {
            disposeFrame(s, old, reinterpret_cast<uintptr_t>(c->base), nullptr);
        }
    }
    s->changed = true;
    c->current = bufferOf(s->top);
    return 0;
}

// Returns the cursor's previous stack, whose original reference passes to the caller, and
// continues on a new stack that has it as parent. The first read pops the empty top frame and
// moves on to the parent's top, which is cloned if still shared. On failure the cursor keeps its
// stack.
TSStreamFrameStack *TSStreamCursor::fork(TSStreamCursor *c) {
    if (!validCursor(c)) return nullptr;
    giveBackView(c);
    TSStreamFrameStack *mine = c->stack;
    TSStreamFrameStack *fresh = newStack(c->allocator);
    TSStreamFrame *empty = fresh ? newFrame(fresh) : nullptr;
    if (!empty) {
        if (fresh) c->allocator->free(fresh);
        mine->error = 8;
        return nullptr;
    }
    empty->shareCount = 1;
    fresh->top = empty;
    fresh->parent = mine;
    ++mine->useCount;  // the caller's, and ours as parent
    c->stack = fresh;
    c->current = nullptr;
    return mine;
}

// Takes over the caller's reference to the stack without raising the count, which suits a stack
// returned by fork(). The cursors c and like must be different, because c is cleared before like
// is read.
int TSStreamCursor::adoptStack(TSStreamCursor *c, TSStreamFrameStack *stack, const TSStreamCursor *like) {
    if (!c || !stack || stack->validityTag != TSStreamFrameStack::kValidityTag || !like) return -2;
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->base = like->base;
    c->stack = stack;
    c->current = bufferOf(stack->top);
    c->allocator = like->allocator;
    c->stream = like->stream;
    c->validityTag = kValidityTag;
    return 0;
}

void TSStreamCursor::giveBackView(TSStreamCursor *c) {
    if (!c) return;
    // Only the view this cursor borrowed: taking back one lent to a clone's
    // cursor would leave that cursor reading bytes the buffer never counts
    // as read.
    if (c->holdsView && c->current) TSChunkBuffer::takeBackView(c->current, c->view);
    c->holdsView = 0;
    c->view = c->viewEnd = nullptr;
}

int TSStreamCursor::readByte(TSStreamCursor *c) { return takeByte(c, true); }
int TSStreamCursor::peekByte(TSStreamCursor *c) { return takeByte(c, false); }

int64_t TSStreamCursor::readBytes(TSStreamCursor *c, void *out, int64_t n) {
    if (!validCursor(c) || n < 0 || (!out && n > 0)) return -2;
    uint8_t *dst = static_cast<uint8_t *>(out);
    int64_t done = 0;
    while (done < n) {
        // Copies what the view holds, then lets readByte() fetch one byte and borrow the next
        // view. For n = 10 and a view of 4, it copies 4, reads 1, and takes the other 5 from the
        // new view if it is long enough. The result is below n when input runs out.
        if (c->view && c->view < c->viewEnd) {
            int64_t here = c->viewEnd - c->view;
            int64_t take = n - done < here ? n - done : here;
            std::memcpy(dst + done, c->view, size_t(take));
            c->view += take;
            done += take;
            continue;
        }
        int b = readByte(c);
        if (b < 0) break;
        dst[done++] = uint8_t(b);
    }
    return done;
}

void TSStreamCursor::readView(TSStreamCursor *c, const uint8_t **current, const uint8_t **end) {
    if (!current || !end) return;
    *current = *end = nullptr;
    if (!validCursor(c)) return;
    // A peek consumes nothing but borrows a fresh view as it finishes.
    if (!c->view || c->view == c->viewEnd) peekByte(c);
    *current = c->view;
    *end = c->viewEnd;
}

int64_t TSStreamCursor::consumeTo(TSStreamCursor *c, const uint8_t *address) {
    // The end of the view is a valid address and uses it up; without a view the answer is -2.
    if (!validCursor(c) || !c->view || address < c->view || address > c->viewEnd) return -2;
    int64_t n = address - c->view;
    c->view = address;
    return n;
}

int64_t TSStreamCursor::countPositions(TSStreamCursor *c) {
    if (!validCursor(c)) return -1;
    int64_t n = 0;
    for (TSStreamFrameStack *s = c->stack; s; s = s->parent)
        for (TSStreamFrame *f = s->top; f; f = f->link)
            if (TSChunkBuffer *b = bufferOf(f)) {
                int64_t out = TSChunkBuffer::positionsOutOf(b);
                // One buffer that cannot give its count makes the whole total unknown.
                if (out < 0) return -1;
                n += out;
            }
    return n;
}

// Counts the current buffer only, not the frames below it. With 10 unread bytes and a view
// advanced by 3, the answer is 7.
int64_t TSStreamCursor::bytesBuffered(TSStreamCursor *c) {
    if (!validCursor(c) || !c->current) return 0;
    int64_t n = TSChunkBuffer::unreadCount(c->current);
    // A lent view moves on without the buffer: its read point stays where
    // the view began until the view comes back.
    if (n > 0 && c->holdsView && c->view) n -= c->view - TSChunkBuffer::readPointerOf(c->current);
    return n > 0 ? n : 0;
}

int TSStreamCursor::peekAhead(TSStreamCursor *c, int64_t offset) {
    if (!validCursor(c) || !c->current || offset < 0) return -1;
    if (c->holdsView && c->view) {
        if (offset < c->viewEnd - c->view) return c->view[offset];
        // Past the view, the offset is rebased to the buffer's read point: with 3 bytes already
        // taken from the view, offset 4 becomes 7.
        offset += c->view - TSChunkBuffer::readPointerOf(c->current);
    }
    const uint8_t *p = TSChunkBuffer::peekAhead(c->current, offset);
    return p ? *p : -1;
}

void ts_return_input_view(TSStreamCursor *c) { TSStreamCursor::giveBackView(c); }

void TSReleaseFrameStack(TSStreamFrameStack *stack) {
    // Passes no base, so if this was the last reference, every frame freed with the stack releases
    // its own state.
    if (stack && stack->validityTag == TSStreamFrameStack::kValidityTag) dropStack(stack, 0, nullptr);
}

// The state function for frames that hold a chunk buffer. Operation 0 replaces the address with
// that of a clone, so it must be given a copied state, as ownTop() does; a failed clone leaves the
// address unchanged.
int TSStreamCursor::chunkBufferState(int op, TSStreamState *state, TSStreamFrameStack *) {
    auto *buffer = reinterpret_cast<TSChunkBuffer *>(state->value);
    switch (op) {
    case 0: {
        int err = 0;
        TSChunkBuffer *copy = TSChunkBuffer::clone(buffer, &err);
        if (!copy) return 8;
        state->value = reinterpret_cast<uintptr_t>(copy);
        return 0;
    }
    case 1: return buffer != nullptr;
    case 2:
        TSChunkBuffer::release(buffer);
        // Cleared so that operation 1 no longer reports anything to release.
        state->value = 0;
        return 0;
    }
    return 0;
}
