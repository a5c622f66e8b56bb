/*
 * Saves a token link's reading position in a mark and later brings the reader back to it. capture
 * records either a position in the bottom input buffer or, when frames are pushed above it, a copy
 * of the whole cursor, and then copies the reader's state. seekMark puts the stream back first,
 * the reader second, and then skips forward as asked. What release gives back depends on captured,
 * kind and the reader copy's validity tag, so these must match what the mark holds.
 */
#include "TSLinkMark.h"

#include <new>

#include "TSMemoryPool.h"
#include "TSTokenStream.h"

// Both destroy and returnToPool rely on this to give back a capture that is still held. The cursor
// argument is unused by release, hence null.
TSLinkMark::~TSLinkMark() { release(nullptr, this); }

void TSLinkMark::init(TSLinkMark *m) {
    m->kind = 0;
    m->positionInUse = nullptr;
    m->poolToken = 0;
    m->pool = nullptr;
    m->captured = false;
}

TSLinkMark *TSLinkMark::create() {
    try {
        return new TSLinkMark;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

TSLinkMark *TSLinkMark::createFromPool(TSMemoryPool *pool) {
    // The mark is built in place in the pool's bytes, so a pool with smaller objects is refused.
    if (!pool || pool->getBytesInEachObject() < sizeof(TSLinkMark)) return nullptr;
    uint64_t token;
    try {
        token = pool->acquireToken();
    } catch (...) {
        return nullptr;
    }
    unsigned char *bytes = pool->bytesForToken(token);
    if (!bytes) return nullptr;
    auto *m = ::new (bytes) TSLinkMark;
    // Stored after construction, because the constructor resets poolToken and pool.
    m->poolToken = int64_t(token);
    m->pool = pool;
    return m;
}

void TSLinkMark::destroy(TSLinkMark *m) { delete m; }

void TSLinkMark::returnToPool(TSLinkMark *m) {
    if (!m) return;
    // Pool and token are read before the destructor ends the mark's life. The token goes back
    // last, since its bytes may then be reused.
    TSMemoryPool *pool = m->pool;
    uint64_t token = uint64_t(m->poolToken);
    m->~TSLinkMark();
    if (pool) pool->releaseToken(token);
}

int TSLinkMark::capture(TSLinkMark *m, TSTokenReader *r, TSStreamCursor *c) {
    // A mark holds one capture at a time and must be released before it can be used again.
    if (!m || !r || !c || m->captured) return -1;
    TSStreamCursor::giveBackView(c);
    bool framesAbove = c->stack && c->stack->top && (c->stack->top->link || c->stack->parent);
    if (!framesAbove) {
        // The bottom frame may read a clone of the input buffer (after a
        // copied cursor): the position is taken where the reading happens.
        TSChunkBuffer *bottom = reinterpret_cast<TSChunkBuffer *>(c->stack->top->state.value);
        if (TSChunkBufferPosition::initAt(&m->position, bottom ? bottom : c->base) != 1) return -1;
        m->positionInUse = &m->position;
        m->kind = 0;
    } else {
        if (TSStreamCursor::copyFrom(&m->cursor, c) != 0) return 8;
        m->kind = 1;
    }
    // Set before the reader is copied, so that release gives back the position or cursor even when
    // that copy fails. The cleared tag then keeps release and seekMark away from the reader copy.
    m->captured = true;
    if (TSTokenReader::copyFrom(&m->reader, r, nullptr, nullptr, nullptr) != 0) {
        m->reader.validityTag = 0;
        return 8;
    }
    return 0;
}

void TSLinkMark::release(TSStreamCursor *, TSLinkMark *m) {
    if (!m || !m->captured) return;
    if (m->kind == 1) {
        TSStreamCursor::release(&m->cursor, nullptr);
    } else if (m->positionInUse) {
        TSChunkBufferPosition::release(m->positionInUse);
        m->positionInUse = nullptr;
    }
    if (m->reader.validityTag == TSTokenReader::kValidityTag) TSTokenReader::release(&m->reader);
    m->captured = false;
}

int TSTokenReader::seekMark(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, TSLinkMark *m, int64_t n) {
    if (!m || !m->captured || m->reader.validityTag != kValidityTag) return setError(r, -1);
    if (m->kind == 1) {
        if (TSStreamCursor::assignFrom(c, &m->cursor) != 0) return setError(r, 8);
    } else {
        // Pops until popFrame reports that nothing more can go, which leaves the bottom frame.
        while (TSStreamCursor::popFrame(c) == 0) {
        }
        TSStreamCursor::giveBackView(c);
        TSChunkBuffer *bottom = reinterpret_cast<TSChunkBuffer *>(c->stack->top->state.value);
        // A position has meaning only in the buffer it was taken from, so another bottom buffer is
        // an error.
        if (bottom != m->positionInUse->buffer || !tstoken::fillToPosition(s, bottom, m->positionInUse))
            return setError(r, -1);
        c->current = bottom;
    }
    if (restoreFrom(r, &m->reader, r->allocate, r->free, r->allocatorData) != 0) return setError(r, 8);
    r->errorCode = 0;
    // The mark may lie n expressions before the wanted place; zero or a negative n skips nothing.
    for (int64_t i = 0; i < n; ++i)
        if (int e = skipExpressions(r, s, c, 1)) return e;
    return 0;
}
