/*
 * Implements a byte stream as a linked list of chunks that several records can share. Writes from
 * any of these records go to one write position in the tail, while each record reads at a point of
 * its own and can ask its fill hook for more. A record pins the chunks from its read chunk to the
 * tail, a position pins the chunk it stands in, and unpinned chunks are given up from the head. A
 * record's positions have to be released before the record itself. No lock is taken here, so
 * records sharing chunks need outside serialisation.
 */
#include "TSChunkBuffer.h"

#include <cstring>

namespace {

// Release clears both the tag and the shared pointer, so a caller-owned record is refused once it
// has been released.
inline bool valid(const TSChunkBuffer *b) { return b && b->validityTag == TSChunkBuffer::kValidityTag && b->shared; }

// End of the readable bytes of a chunk: the write position in the tail.
inline uint8_t *chunkEnd(const TSChunkBufferShared *sh, const TSBufferChunk *c) {
    return c == sh->tail ? sh->writePosition : c->data + c->length;
}

inline int64_t chunkBytes(const TSChunkBufferShared *sh, const TSBufferChunk *c) { return chunkEnd(sh, c) - c->data; }

// Uses the hook and functions stored in the chunk, not those of a record, because the chunk may
// outlive the record that appended it.
void releaseChunk(TSBufferChunk *c) {
    if (c->releaseHook) c->releaseHook(c->hookData, c->data, c->extra);
    else c->free(c->data);
    c->free(c);
}

// A write of at least this many bytes that needs a new chunk gets one this
// large when the buffer's chunks are smaller: thousands of small chunks would
// cost an allocation and a free each. Much larger chunks would cost more than
// they save: past malloc's mapping threshold every one is a fresh mapping
// whose pages all fault again.
constexpr int64_t kLargeChunk = int64_t(1) << 16;
// Storage of large chunks kept for reuse, per chunk list.
constexpr int64_t kSpareLimit = int64_t(64) << 20;

// A chunk given up: the storage of a large one is kept while there is room.
void retireChunk(TSChunkBufferShared *sh, TSBufferChunk *c) {
    // Capacity is 0 for storage that came from a hook, which has to go back through releaseChunk.
    // With 64 KB chunks and a 64 MB limit at most 1024 blocks are kept.
    if (c->capacity == kLargeChunk && sh->spareBytes + kLargeChunk <= kSpareLimit) {
        // The first bytes of a spare block hold the link to the next one, so the list needs no
        // memory of its own.
        std::memcpy(c->data, &sh->spare, sizeof sh->spare);
        sh->spare = c->data;
        sh->spareBytes += kLargeChunk;
        c->free(c);
        return;
    }
    releaseChunk(c);
}

void freeSpares(TSChunkBufferShared *sh, TSReleaseFunction free) {
    while (sh->spare) {
        uint8_t *next;
        std::memcpy(&next, sh->spare, sizeof next);
        free(sh->spare);
        sh->spare = next;
    }
    sh->spareBytes = 0;
}

// Chunks go only from the head, and only while nobody needs them.
void freeHeadChunks(TSChunkBufferShared *sh) {
    // The tail stays even when unpinned, because the write position points into it. The walk stops
    // at the first pinned chunk, so one pin also keeps the chunks after it.
    while (sh->head && sh->head != sh->tail && sh->head->pinCount == 0) {
        TSBufferChunk *c = sh->head;
        sh->head = c->next;
        retireChunk(sh, c);
    }
}

// A record that has not reached a chunk yet stands at the head's start.
inline void syncRead(TSChunkBuffer *b) {
    if (!b->readChunk && b->shared->head) {
        b->readChunk = b->shared->head;
        b->readPointer = b->readChunk->data;
    }
    // readEnd is only a cached value. A write through any sharing record moves the end of the tail
    // without updating it, so it is computed again here before use.
    if (b->readChunk) b->readEnd = chunkEnd(b->shared, b->readChunk);
}

// Adjusts the pins of one record over its chunks, from its read chunk (or the
// head) to the tail.
void pinRange(TSChunkBuffer *b, int64_t delta) {
    TSBufferChunk *c = b->readChunk ? b->readChunk : b->shared->head;
    for (; c; c = c->next) c->pinCount += delta;
}

// Links storage in as the new tail. With filled at 0 or more the storage arrives holding that many
// bytes; -1 means an empty chunk to write into. On false the storage still belongs to the caller.
bool appendChunk(TSChunkBuffer *b, uint8_t *data, int64_t capacity, uintptr_t extra, int64_t filled) {
    TSChunkBufferShared *sh = b->shared;
    auto *c = static_cast<TSBufferChunk *>(b->allocate(sizeof(TSBufferChunk)));
    if (!c) return false;
    c->next = nullptr;
    c->data = data;
    // No read point lies beyond a new chunk, so each sharing record pins it, and so does each
    // position taken while the list was empty. Two records and one such position give 3.
    c->pinCount = sh->useCount + sh->pendingPins;
    sh->pendingPins = 0;
    c->length = filled >= 0 ? filled : capacity;
    c->extra = extra;
    c->releaseHook = b->releaseHook;
    c->hookData = b->hookData;
    c->free = b->free;
    c->capacity = 0;
    c->unnumbered = sh->nextChunkId < 0;
    c->id = c->unnumbered ? -1 : sh->nextChunkId++;
    if (sh->tail) {
        // The old tail keeps only the bytes written into it.
        sh->tail->length = sh->writePosition - sh->tail->data;
        // Needs the trimmed length from the step before: a tail at offset 0 with 1000 of 4096
        // bytes written puts the new chunk at 1000. Offsets thus count stream bytes and stay
        // comparable after head chunks are freed.
        c->offset = sh->tail->offset + sh->tail->length;
        sh->tail->next = c;
    } else {
        c->offset = 0;
        sh->head = c;
    }
    sh->tail = c;
    sh->writePosition = data + (filled >= 0 ? filled : 0);
    // For a filled chunk this equals the write position, so the next write finds no room and adds
    // a chunk of its own.
    sh->writeEnd = data + c->length;
    return true;
}

inline int64_t writeOffset(const TSChunkBufferShared *sh) {
    return sh->tail ? sh->tail->offset + (sh->writePosition - sh->tail->data) : 0;
}

// `wanted` bytes are about to be written.
bool addWritableChunk(TSChunkBuffer *b, int64_t wanted = 0) {
    uint8_t *data = nullptr;
    uintptr_t extra = 0;
    int64_t capacity;
    if (b->newChunkHook) {
        capacity = b->newChunkHook(b, b->hookData, &data, &extra);
    } else {
        TSChunkBufferShared *sh = b->shared;
        capacity = b->chunkSize;
        // Bulk arriving in small writes (a device's windows) is bulk too,
        // once the list holds a large chunk's worth.
        bool bulk = wanted >= kLargeChunk || (sh->head && writeOffset(sh) - sh->head->offset >= kLargeChunk);
        if (bulk && capacity < kLargeChunk) capacity = kLargeChunk;
        if (capacity == kLargeChunk && sh->spare) {
            data = sh->spare;
            // The link has to be taken out of the block before new data overwrites it.
            std::memcpy(&sh->spare, data, sizeof sh->spare);
            sh->spareBytes -= kLargeChunk;
        } else {
            data = static_cast<uint8_t *>(b->allocate(size_t(capacity)));
        }
    }
    if (capacity <= 0 || !data) {
        if (data && capacity == 0 && !b->newChunkHook) b->free(data);
        return false;
    }
    if (!appendChunk(b, data, capacity, extra, -1)) {
        // initRecord accepts the new-chunk and release hooks only as a pair, so a release hook
        // here means the storage came from the other hook.
        if (b->releaseHook) b->releaseHook(b->hookData, data, extra);
        else b->free(data);
        return false;
    }
    // Marks storage allocated here, which lets retireChunk keep it for reuse. It follows
    // appendChunk because that sets capacity to 0.
    if (!b->newChunkHook) b->shared->tail->capacity = capacity;
    return true;
}

// Moves to the next chunk, unpinning the one left behind.
void stepChunk(TSChunkBuffer *b) {
    // The caller makes sure a next chunk exists. The read point moves first, since the chunk left
    // behind may be freed by the final call.
    TSBufferChunk *left = b->readChunk;
    b->readChunk = left->next;
    b->readPointer = b->readChunk->data;
    b->readEnd = chunkEnd(b->shared, b->readChunk);
    --left->pinCount;
    freeHeadChunks(b->shared);
}

// Makes at least one byte readable at the read point, moving on through the
// chunks and asking the fill hook at the end. False when no byte is there.
bool ensureReadable(TSChunkBuffer *b) {
    // The bound ends the loop when a fill hook keeps handing over empty chunks; each step to a
    // following chunk counts as an attempt too.
    for (int attempts = 0; attempts < 1 << 20; ++attempts) {
        syncRead(b);
        TSBufferChunk *c = b->readChunk;
        if (c && b->readPointer < b->readEnd) return true;
        if (c && c->next) {
            stepChunk(b);
            continue;
        }
        if (!b->fillHook) return false;
        uint8_t *data = nullptr;
        uintptr_t extra = 0;
        // The hook may write into the buffer itself instead of handing over data, and comparing
        // the stream's end before and after the call shows whether it did.
        int64_t before = b->shared->tail ? b->shared->tail->offset + chunkBytes(b->shared, b->shared->tail) : 0;
        int64_t n = b->fillHook(b, &data, &extra);
        if (n < 0) {
            // A negative answer ends input for good, but only for this record: an existing clone
            // has its own copy of the hook pointer.
            b->fillHook = nullptr;
            return false;
        }
        if (data) {
            if (!appendChunk(b, data, n, extra, n)) {
                if (b->releaseHook) b->releaseHook(b->hookData, data, extra);
                return false;
            }
            continue;
        }
        int64_t after = b->shared->tail ? b->shared->tail->offset + chunkBytes(b->shared, b->shared->tail) : 0;
        // The hook stays in place, so a later read asks it again.
        if (n == 0 || after == before) return false;  // nothing new: input ends for now
    }
    return false;
}

inline int64_t readOffset(TSChunkBuffer *b) {
    syncRead(b);
    return b->readChunk ? b->readChunk->offset + (b->readPointer - b->readChunk->data) : 0;
}

// Where a position stands: its chunk and address, binding a position taken
// on an empty buffer to the first chunk written since.
bool resolve(const TSChunkBufferPosition *p, TSBufferChunk *&chunk, uint8_t *&address) {
    chunk = p->chunk;
    address = p->address;
    // The first chunk took over the pending pin of this position and cannot be freed before the
    // position is released, so the head is still that chunk. The binding is not stored in the
    // position.
    if (!chunk) {
        chunk = p->buffer->shared->head;
        address = chunk ? chunk->data : nullptr;
    }
    return chunk != nullptr;
}

inline int64_t positionOffset(const TSChunkBufferPosition *p) {
    TSBufferChunk *c;
    uint8_t *a;
    return resolve(p, c, a) ? c->offset + (a - c->data) : 0;
}

// Finds the chunk and address n bytes past (chunk, address) among the bytes
// already buffered.
bool walkForward(const TSChunkBufferShared *sh, TSBufferChunk *&chunk, uint8_t *&address, int64_t n) {
    if (!chunk) return n == 0;
    for (;;) {
        int64_t here = chunkEnd(sh, chunk) - address;
        // A distance that ends exactly at a chunk's end stays there: with 10 bytes left, n = 10
        // gives the end of this chunk and n = 12 gives 2 bytes into the next. When false is
        // returned, chunk and address may already have moved, so callers pass copies.
        if (n <= here) {
            address += n;
            return true;
        }
        if (!chunk->next) return false;
        n -= here;
        chunk = chunk->next;
        address = chunk->data;
    }
}

// Moves the read point to (chunk, address), forwards or backwards, keeping
// the record's pins over its read chunk to the tail.
void moveReadPoint(TSChunkBuffer *b, TSBufferChunk *target, uint8_t *address) {
    syncRead(b);
    TSBufferChunk *current = b->readChunk;
    if (!target || !current) return;
    // Offsets give the direction, but an empty chunk has the same offset as its successor. If two
    // different chunks tie, a search from the current one decides whether the target lies ahead.
    if (target->offset > current->offset || (target != current && target->offset == current->offset &&
                                             [&] {
                                                 for (TSBufferChunk *c = current; c; c = c->next)
                                                     if (c == target) return true;
                                                 return false;
                                             }())) {
        // Going forward gives up the pins on the chunks passed, and going backward takes them
        // again up to the old read chunk. Moving back needs the target to be still in the list,
        // which the pin of a position ensures.
        for (TSBufferChunk *c = current; c != target; c = c->next) --c->pinCount;
    } else if (target != current) {
        for (TSBufferChunk *c = target; c != current; c = c->next) ++c->pinCount;
    }
    b->readChunk = target;
    b->readPointer = address;
    b->readEnd = chunkEnd(b->shared, target);
    freeHeadChunks(b->shared);
}

int initRecord(TSChunkBuffer *b, TSAllocateFunction allocate, TSReleaseFunction free, const TSChunkBufferHooks *hooks,
               int64_t chunkSize, void *userData) {
    if (!allocate || !free || chunkSize < 0 || chunkSize > TSChunkBuffer::kMaxChunkSize) return -2;
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    b->allocate = allocate;
    b->free = free;
    b->chunkSize = chunkSize ? chunkSize : TSChunkBuffer::kDefaultChunkSize;
    if (hooks) {
        // A release hook without a new-chunk hook is ignored; chunks from the fill hook are then
        // freed with the plain free function and must come from the matching allocator.
        if (hooks->newChunkHook && hooks->releaseHook) {
            b->newChunkHook = hooks->newChunkHook;
            b->releaseHook = hooks->releaseHook;
        }
        b->fillHook = hooks->fillHook;
        b->hookData = hooks->hookData;
    }
    auto *sh = static_cast<TSChunkBufferShared *>(allocate(sizeof(TSChunkBufferShared)));
    if (!sh) return -2;
    std::memset(static_cast<void *>(sh), 0, sizeof *sh);
    sh->useCount = 1;
    b->shared = sh;
    b->userData = userData;
    b->lendingAllowed = true;
    // Set last, so a record whose setup failed halfway is not accepted by valid.
    b->validityTag = TSChunkBuffer::kValidityTag;
    return 0;
}

}  // namespace

// --- creation and release --------------------------------------------------

TSChunkBuffer *TSChunkBuffer::create(const TSAllocatorPair *pair, const TSChunkBufferHooks *hooks, int64_t chunkSize,
                                     void *userData, int *error) {
    if (!pair) {
        if (error) *error = 8;
        return nullptr;
    }
    return createWithFunctions(pair->allocateFunction, pair->freeFunction, hooks, chunkSize, userData, error);
}

TSChunkBuffer *TSChunkBuffer::createWithFunctions(TSAllocateFunction allocate, TSReleaseFunction free,
                                                  const TSChunkBufferHooks *hooks, int64_t chunkSize, void *userData,
                                                  int *error) {
    if (!allocate || !free || chunkSize < 0 || chunkSize > kMaxChunkSize) return nullptr;
    auto *b = static_cast<TSChunkBuffer *>(allocate(sizeof(TSChunkBuffer)));
    if (!b || initRecord(b, allocate, free, hooks, chunkSize, userData) != 0) {
        if (b) free(b);
        if (error) *error = 8;
        return nullptr;
    }
    return b;
}

// Success is -3 and failure is -2, so testing for a negative answer does not tell them apart. The
// callerOwned mark makes release leave the storage alone.
int TSChunkBuffer::initInPlace(TSChunkBuffer *storage, TSAllocateFunction allocate, TSReleaseFunction free,
                               const TSChunkBufferHooks *hooks, int64_t chunkSize, void *userData) {
    if (!storage || initRecord(storage, allocate, free, hooks, chunkSize, userData) != 0) return -2;
    storage->callerOwned = 1;
    return -3;
}

int TSChunkBuffer::release(TSChunkBuffer *b) {
    if (!b) return 1;
    if (!valid(b)) return -2;
    // Positions point back at this record, so it is kept and 0 returned while any are out.
    if (b->positionsOut > 0) return 0;
    TSChunkBufferShared *sh = b->shared;
    pinRange(b, -1);
    if (--sh->useCount == 0) {
        // The last user frees all chunks whatever their pins, and directly rather than through
        // retireChunk, which would add new spares.
        for (TSBufferChunk *c = sh->head; c;) {
            TSBufferChunk *next = c->next;
            releaseChunk(c);
            c = next;
        }
        freeSpares(sh, b->free);
        b->free(sh);
    } else {
        freeHeadChunks(sh);
    }
    b->validityTag = 0;
    b->shared = nullptr;
    if (!b->callerOwned) b->free(b);
    return 1;
}

// Gives an empty buffer with its own chunk list and the same hooks, functions and chunk size.
// Unread bytes are not carried over, and lending is allowed again. The old record is touched only
// once the new one exists.
TSChunkBuffer *TSChunkBuffer::renew(TSChunkBuffer *b, int *error) {
    if (!valid(b)) {
        if (error) *error = 32;
        return nullptr;
    }
    TSChunkBufferHooks hooks{b->newChunkHook, b->releaseHook, b->fillHook, b->hookData};
    TSChunkBuffer *fresh = createWithFunctions(b->allocate, b->free, &hooks, b->chunkSize, b->userData, error);
    if (fresh) release(b);  // refused (kept) while positions are out
    return fresh;
}

TSChunkBuffer *TSChunkBuffer::clone(TSChunkBuffer *b, int *error) {
    if (!valid(b)) {
        if (error) *error = 32;
        return nullptr;
    }
    auto *c = static_cast<TSChunkBuffer *>(b->allocate(sizeof(TSChunkBuffer)));
    if (!c) {
        if (error) *error = 8;
        return nullptr;
    }
    // Copies the read point, so both records go on from the same byte and then move apart.
    // Positions and a lent view stay with the original, hence the resets below.
    std::memcpy(static_cast<void *>(c), b, sizeof *c);
    c->positionsOut = 0;
    c->callerOwned = 0;
    c->viewLent = false;
    // Covers chunks appended later, while pinRange covers those already there. Cloning a lone
    // record that reads in the second of three chunks adds a pin to chunks two and three, and a
    // fourth then starts with 2.
    ++b->shared->useCount;
    pinRange(c, +1);
    return c;
}

// --- writing ---------------------------------------------------------------

int64_t TSChunkBuffer::write(TSChunkBuffer *b, const void *bytes, int64_t n) {
    if (!valid(b) || n < 0 || (!bytes && n > 0)) return -2;
    TSChunkBufferShared *sh = b->shared;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    int64_t left = n;
    while (left > 0) {
        if (!sh->tail || sh->writePosition == sh->writeEnd) {
            // Passing what is left lets a long write get large chunks. If memory runs out here,
            // the pieces already copied stay in the buffer although -2 is returned. With 4096-byte
            // chunks, 10000 bytes on an empty list split into 4096, 4096 and 1808.
            if (!addWritableChunk(b, left)) return -2;
        }
        int64_t room = sh->writeEnd - sh->writePosition;
        int64_t take = left < room ? left : room;
        std::memcpy(sh->writePosition, src, size_t(take));
        sh->writePosition += take;
        src += take;
        left -= take;
    }
    return n;
}

int64_t TSChunkBuffer::writeElements(TSChunkBuffer *b, const void *elements, int64_t size, int64_t count) {
    int64_t bytes;
    // The product is checked for overflow before any byte is written. Three elements of 8 bytes
    // write 24 bytes and answer 3.
    if (size <= 0 || count < 0 || __builtin_mul_overflow(size, count, &bytes)) return -2;
    return write(b, elements, bytes) == bytes ? count : -2;
}

int TSChunkBuffer::putByte(TSChunkBuffer *b, uint8_t byte) { return write(b, &byte, 1) == 1 ? byte : -2; }

// Gives room for writing in place; readers see the bytes only after commitWriteArea. A chunk is
// added only when the tail is full, so the area may be as short as one byte. Ask for writeAreaEnd
// afterwards, since this call may change the tail.
uint8_t *TSChunkBuffer::writeArea(TSChunkBuffer *b) {
    if (!valid(b)) return nullptr;
    TSChunkBufferShared *sh = b->shared;
    if ((!sh->tail || sh->writePosition == sh->writeEnd) && !addWritableChunk(b)) return nullptr;
    return sh->writePosition;
}

uint8_t *TSChunkBuffer::writeAreaEnd(TSChunkBuffer *b) { return valid(b) ? b->shared->writeEnd : nullptr; }

int TSChunkBuffer::commitWriteArea(TSChunkBuffer *b, int64_t n) {
    if (!valid(b) || !b->shared->tail || n < 0 || n > b->shared->writeEnd - b->shared->writePosition) return -2;
    b->shared->writePosition += n;
    return 1;
}

// --- reading ---------------------------------------------------------------

int64_t TSChunkBuffer::read(TSChunkBuffer *b, void *out, int64_t n) {
    if (!valid(b) || n < 0 || (!out && n > 0)) return -2;
    uint8_t *dst = static_cast<uint8_t *>(out);
    int64_t done = 0;
    while (done < n && ensureReadable(b)) {
        int64_t here = b->readEnd - b->readPointer;
        int64_t take = n - done < here ? n - done : here;
        std::memcpy(dst + done, b->readPointer, size_t(take));
        b->readPointer += take;
        done += take;
    }
    // A short count means input ran out midway; -1 is kept for a request that got nothing, and
    // asking for 0 bytes answers 0.
    return done == 0 && n > 0 ? -1 : done;
}

int TSChunkBuffer::getByte(TSChunkBuffer *b) {
    if (!valid(b)) return -2;
    if (!ensureReadable(b)) return -1;
    return *b->readPointer++;
}

int TSChunkBuffer::peekByte(TSChunkBuffer *b) {
    if (!valid(b)) return -2;
    if (!ensureReadable(b)) return -1;
    return *b->readPointer;
}

// Steps back only within the current read chunk: after 5 bytes read from it, 3 can go back but 6
// give -2, and at its start the answer is -1. The bytes are overwritten in the chunk itself, so
// sharing records see the change.
int64_t TSChunkBuffer::unread(TSChunkBuffer *b, const void *bytes, int64_t n) {
    if (!valid(b) || n < 0 || (!bytes && n > 0)) return -2;
    syncRead(b);
    if (!b->readChunk || b->readPointer == b->readChunk->data) return -1;
    if (n > b->readPointer - b->readChunk->data) return -2;
    b->readPointer -= n;
    std::memmove(b->readPointer, bytes, size_t(n));
    return n;
}

int TSChunkBuffer::ungetByte(TSChunkBuffer *b, uint8_t byte) {
    int64_t r = unread(b, &byte, 1);
    return r == 1 ? byte : int(r);
}

// Counts buffered bytes only and does not ask the fill hook, so 0 here, or 1 from isEmpty, does
// not mean that input has ended.
int64_t TSChunkBuffer::unreadCount(TSChunkBuffer *b) {
    if (!valid(b)) return -2;
    return writeOffset(b->shared) - readOffset(b);
}

int TSChunkBuffer::isEmpty(TSChunkBuffer *b) {
    if (!valid(b)) return -2;
    return unreadCount(b) == 0 ? 1 : 0;
}

// The start is the oldest byte still kept: once earlier chunks are freed, the beginning of a later
// one counts as the start.
int TSChunkBuffer::atStart(TSChunkBuffer *b) {
    if (!valid(b)) return -1;
    TSChunkBufferShared *sh = b->shared;
    if (!sh->head || !b->readChunk) return 1;
    return b->readChunk == sh->head && b->readPointer == sh->head->data ? 1 : 0;
}

// Looks only at buffered bytes and leaves the read point alone; n = 0 is the next unread byte.
// With 10 bytes left in the chunk, n = 10 lands on its end and the loop moves on to the next
// chunk's first byte.
const uint8_t *TSChunkBuffer::peekAhead(TSChunkBuffer *b, int64_t n) {
    if (!valid(b) || n < 0) return nullptr;
    syncRead(b);
    TSBufferChunk *c = b->readChunk;
    uint8_t *a = b->readPointer;
    if (!walkForward(b->shared, c, a, n)) return nullptr;
    // The byte itself must be there, not only the place after the last one.
    while (c && a == chunkEnd(b->shared, c)) {
        if (!c->next) return nullptr;
        c = c->next;
        a = c->data;
    }
    return c ? a : nullptr;
}

// Call first with *chunk null, then pass the same variables again to get the next non-empty span.
// The next link of the chunk handed back is followed, so that chunk must not be freed between
// calls.
bool TSChunkBuffer::bufferedSpan(TSChunkBuffer *b, TSBufferChunk **chunk, const uint8_t **begin,
                                 const uint8_t **end) {
    if (!valid(b) || !chunk || !begin || !end) return false;
    const TSChunkBufferShared *sh = b->shared;
    TSBufferChunk *c;
    const uint8_t *from;
    if (!*chunk) {
        c = b->readChunk ? b->readChunk : sh->head;
        from = b->readChunk ? b->readPointer : (c ? c->data : nullptr);
    } else {
        c = (*chunk)->next;
        from = c ? c->data : nullptr;
    }
    while (c && from == chunkEnd(sh, c)) {
        c = c->next;
        from = c ? c->data : nullptr;
    }
    if (!c) return false;
    *chunk = c;
    *begin = from;
    *end = chunkEnd(sh, c);
    return true;
}

uint8_t *TSChunkBuffer::readPointerOf(TSChunkBuffer *b) {
    if (!valid(b)) return nullptr;
    syncRead(b);
    return b->readPointer;
}

uint8_t *TSChunkBuffer::writePosition(TSChunkBuffer *b) { return valid(b) ? b->shared->writePosition : nullptr; }

int TSChunkBuffer::discardUnread(TSChunkBuffer *b) {
    if (!valid(b)) return -2;
    syncRead(b);
    // Gives up this record's pins on the chunks passed; other records sharing them keep their own
    // read points.
    if (b->readChunk) moveReadPoint(b, b->shared->tail, b->shared->writePosition);
    return 1;
}

int TSChunkBuffer::copyUntil(TSChunkBuffer *b, TSChunkBuffer *from, const TSChunkBufferPosition *until) {
    if (!valid(b) || !valid(from) || b == from || !until || until->buffer != from) return -2;
    syncRead(from);
    TSBufferChunk *endChunk;
    uint8_t *endAddress;
    if (!resolve(until, endChunk, endAddress)) return 1;  // nothing buffered yet
    // Both ends are stream offsets, so the difference is right across chunks; a negative one means
    // the read point is already past the position.
    int64_t n = positionOffset(until) - readOffset(from);
    if (n < 0) return -2;
    TSBufferChunk *c = from->readChunk;
    uint8_t *a = from->readPointer;
    while (n > 0) {
        int64_t here = chunkEnd(from->shared, c) - a;
        int64_t take = n < here ? n : here;
        if (take > 0 && write(b, a, take) != take) return -2;
        n -= take;
        a += take;
        // Stepping only while bytes remain avoids following the null link of the last chunk.
        if (n > 0) {
            c = c->next;
            a = c->data;
        }
    }
    // The source moves only after the whole range is copied, so a failed write leaves its read
    // point unchanged.
    moveReadPoint(from, endChunk, endAddress);
    return 1;
}

// --- views and accessors ---------------------------------------------------

int TSChunkBuffer::lendView(TSChunkBuffer *b, const uint8_t **current, const uint8_t **end) {
    if (!valid(b) || !current || !end) return -2;
    if (!b->lendingAllowed || b->viewLent) return 0;
    syncRead(b);
    *current = b->readChunk ? b->readPointer : nullptr;
    *end = b->readChunk ? b->readEnd : nullptr;
    b->viewLent = true;
    return 1;
}

int TSChunkBuffer::takeBackView(TSChunkBuffer *b, const uint8_t *reached) {
    if (!valid(b) || !b->viewLent) return -2;
    b->viewLent = false;
    if (!b->readChunk) return 1;
    // With 20 bytes lent, handing back current + 8 leaves 12 unread. A pointer outside the chunk's
    // unread part ends the loan too, but the read point stays put.
    if (reached < b->readPointer || reached > chunkEnd(b->shared, b->readChunk)) return -2;
    b->readPointer = const_cast<uint8_t *>(reached);
    return 1;
}

void TSChunkBuffer::allowLending(TSChunkBuffer *b) {
    if (valid(b)) b->lendingAllowed = true;
}
void TSChunkBuffer::forbidLending(TSChunkBuffer *b) {
    if (valid(b)) b->lendingAllowed = false;
}
int TSChunkBuffer::viewLentQ(TSChunkBuffer *b) { return valid(b) ? b->viewLent : -2; }
void *TSChunkBuffer::userDataOf(TSChunkBuffer *b) { return valid(b) ? b->userData : nullptr; }
int TSChunkBuffer::setUserData(TSChunkBuffer *b, void *data) {
    if (!valid(b)) return 0;
    b->userData = data;
    return 1;
}
int64_t TSChunkBuffer::positionsOutOf(TSChunkBuffer *b) { return valid(b) ? b->positionsOut : -2; }
int64_t TSChunkBuffer::useCountOf(TSChunkBuffer *b) { return valid(b) ? b->shared->useCount : -2; }
int TSChunkBuffer::sharesChunksWith(TSChunkBuffer *a, TSChunkBuffer *b) {
    return valid(a) && valid(b) && a->shared == b->shared;
}

// Checks the tail's bounds and that the read chunk can be reached from the head, walking the whole
// list. Pins and offsets are not checked.
int TSChunkBuffer::isConsistent(TSChunkBuffer *b) {
    if (!valid(b)) return 0;
    TSChunkBufferShared *sh = b->shared;
    if (sh->tail) {
        if (sh->tail->next || sh->writeEnd != sh->tail->data + sh->tail->length) return 0;
        if (sh->writePosition < sh->tail->data || sh->writePosition > sh->writeEnd) return 0;
    }
    if (b->readChunk) {
        if (b->readPointer < b->readChunk->data || b->readPointer > chunkEnd(sh, b->readChunk)) return 0;
        bool reachable = false;
        for (TSBufferChunk *c = sh->head; c; c = c->next) reachable |= c == b->readChunk;
        if (!reachable) return 0;
    }
    return 1;
}

TSChunkBufferPosition *TSChunkBuffer::positionAhead(TSChunkBuffer *b, int64_t n) {
    if (!valid(b) || n < 0) return nullptr;
    syncRead(b);
    TSBufferChunk *c = b->readChunk;
    uint8_t *a = b->readPointer;
    // Unlike create, this gives null on an empty buffer, even for n = 0.
    if (!c || !walkForward(b->shared, c, a, n)) return nullptr;
    auto *p = static_cast<TSChunkBufferPosition *>(b->allocate(sizeof(TSChunkBufferPosition)));
    if (!p) return nullptr;
    p->buffer = b;
    p->chunk = c;
    p->address = a;
    p->callerOwned = 0;
    ++c->pinCount;
    ++b->positionsOut;
    return p;
}

// --- positions -------------------------------------------------------------

TSChunkBufferPosition *TSChunkBufferPosition::create(TSChunkBuffer *b) {
    if (!valid(b)) return nullptr;
    auto *p = static_cast<TSChunkBufferPosition *>(b->allocate(sizeof(TSChunkBufferPosition)));
    if (!p) return nullptr;
    initAt(p, b);
    // Must follow initAt, which marks the position as caller-owned; left at 1, release would not
    // free it.
    p->callerOwned = 0;
    return p;
}

int TSChunkBufferPosition::initAt(TSChunkBufferPosition *p, TSChunkBuffer *b) {
    if (!p || !valid(b)) return -2;
    syncRead(b);
    p->buffer = b;
    p->callerOwned = 1;
    p->chunk = b->readChunk;
    p->address = b->readChunk ? b->readPointer : nullptr;
    // On an empty list there is no chunk to pin yet, so the pin waits in pendingPins until
    // appendChunk moves it to the first chunk.
    if (p->chunk) ++p->chunk->pinCount;
    else ++b->shared->pendingPins;
    ++b->positionsOut;
    return 1;
}

int TSChunkBufferPosition::release(TSChunkBufferPosition *p) {
    if (!p || !valid(p->buffer)) return -2;
    TSChunkBuffer *b = p->buffer;
    TSBufferChunk *c;
    uint8_t *a;
    // Takes back the pin where it is now: a position made on an empty buffer has its pin on the
    // first chunk once one was appended, and in pendingPins before that.
    if (resolve(p, c, a)) --c->pinCount;
    else --b->shared->pendingPins;
    freeHeadChunks(b->shared);
    --b->positionsOut;
    // Makes a second release of a caller-owned position answer -2.
    p->buffer = nullptr;
    if (!p->callerOwned) b->free(p);
    return 1;
}

int TSChunkBufferPosition::compare(const TSChunkBufferPosition *a, const TSChunkBufferPosition *b) {
    // Positions of different records compare as long as the records share chunks, because offsets
    // belong to the chunk list.
    if (!a || !b || !valid(a->buffer) || !valid(b->buffer) || a->buffer->shared != b->buffer->shared) return -2;
    int64_t x = positionOffset(a), y = positionOffset(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Measures how far first lies beyond second: offsets 120 and 100 give 20. The reverse order gives
// -1, as do positions that cannot be compared.
int64_t TSChunkBufferPosition::distance(const TSChunkBufferPosition *first, const TSChunkBufferPosition *second) {
    if (compare(first, second) == -2) return -1;
    int64_t d = positionOffset(first) - positionOffset(second);
    return d < 0 ? -1 : d;
}

int TSChunkBufferPosition::seek(const TSChunkBufferPosition *p) {
    if (!p || !valid(p->buffer)) return -2;
    TSBufferChunk *c;
    uint8_t *a;
    if (resolve(p, c, a)) moveReadPoint(p->buffer, c, a);
    return 1;
}

// Moves the record's read point, not the position: from a position at offset 40, n = 5 reads on at
// 45 wherever the read point was. Too few buffered bytes give 0 and change nothing.
int TSChunkBufferPosition::advance(const TSChunkBufferPosition *p, int64_t n) {
    if (!p || !valid(p->buffer) || n < 0) return -2;
    TSBufferChunk *c;
    uint8_t *a;
    if (!resolve(p, c, a)) return n == 0 ? 1 : 0;
    if (!walkForward(p->buffer->shared, c, a, n)) return 0;
    moveReadPoint(p->buffer, c, a);
    return 1;
}

int TSChunkBufferPosition::atReadPoint(const TSChunkBufferPosition *p) {
    if (!p || !valid(p->buffer)) return -1;
    // Offsets are compared instead of addresses because the end of one chunk and the start of the
    // next are the same place in the stream.
    return positionOffset(p) == readOffset(p->buffer) ? 1 : 0;
}
