/*
 * Walks arrays in row-major order and moves them between the packed and nested token forms.
 * Reading a packed shape fills the cursor's dimensions and collects the level heads in one buffer,
 * indexed by headStart; writing a level replays its head from there. The shape is read first, then
 * the caller stores reader, writer and streams in the cursor, because the walk's callbacks take
 * them from it and leave their failures in its error field. Functions that return int mostly give
 * 0 or an error code, but the boundary callbacks, rewriteArray and skipArray use 0 for failure.
 */
#include "TSArrayCursor.h"

#include <cstring>

#include "TSLinkMark.h"
#include "TSTokenInput.h"
#include "TSTokenReader.h"
#include "TSTokenWriter.h"

using namespace tstoken;

int ts_reader_close_token(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);
int ts_reader_binary_width(TSTokenReader *r, unsigned kind);
int ts_reader_finish_separator(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);
int ts_transfer(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r, device_kebab *rs,
                TSStreamCursor *rc, int64_t n, bool runs);

// --- walking ----------------------------------------------------------------------

int TSArrayCursor::init(TSArrayCursor *a, BoundaryFunction boundary) {
    if (!a || a->rank < 0 || a->rank > TSArrayMaxRank) return -1;
    // A shape whose element count has no 64-bit value (or a negative size)
    // describes no array; the cursor is left as it was.
    int64_t product = 1;
    // The product is built step by step so that overflow is caught before anything in the cursor
    // changes; rank 0 leaves it at 1, a single scalar element.
    for (int64_t i = 0; i < a->rank; ++i)
        if (a->dimensions[i] < 0 || __builtin_mul_overflow(product, a->dimensions[i], &product)) return -1;
    a->boundaryFunction = boundary;
    // Counters hold what is left at their level and run down: a 2 by 3 array starts with {2, 3}
    // and 6 elements left. The error field is not reset here.
    for (int64_t i = 0; i < a->rank; ++i) a->counters[i] = a->dimensions[i];
    a->elementsLeft = product;
    a->validityTag = kValidityTag;
    a->reserved = 0;
    return 0;
}

// Restarts the used-up counter i and takes one from the level above, going further up while those
// reach zero too. The recursion comes before the callback, so outer levels are reported first: in
// a 2 by 2 by 3 array, the carry after element 6 calls the boundary function for level 1, then for
// level 2. Result 0 ends the walk, either because the outermost counter ran out or because a
// callback refused.
int TSArrayCursor::carry(TSArrayCursor *a, int64_t i) {
    if (i <= 0 || a->rank == 0) return 0;
    a->counters[i] = a->dimensions[i];
    if (--a->counters[i - 1] == 0)
        if (!carry(a, i - 1)) return 0;
    return a->boundaryFunction ? a->boundaryFunction(a, i) : 1;
}

// Visits up to n elements and returns how many of the n were not visited. Progress stays in the
// counters, so a later call resumes where this one stopped.
int64_t TSArrayCursor::forEach(TSArrayCursor *a, void *data, int64_t n, ElementFunction f) {
    int64_t scalar = 1;
    int64_t *inner = a->rank == 0 ? &scalar : &a->counters[a->rank - 1];
    int64_t visited = 0;
    // The walk never passes the elements the array has: with a zero
    // dimension the inner counter alone would still offer a whole row.
    int64_t limit = n < a->elementsLeft ? n : a->elementsLeft;
    while (visited < limit) {
        // The carry waits until another element is wanted, so no boundary function runs after the
        // last element of a call.
        if (*inner == 0) {
            if (a->rank == 0 || !carry(a, a->rank - 1)) break;
            continue;
        }
        void *next = f(a, data);
        // A null result stops the walk, and the element that returned it is not counted.
        if (!next) break;
        data = next;
        --*inner;
        ++visited;
    }
    // Updated after the loop, so callbacks still see the count from before this call.
    a->elementsLeft -= visited;
    return n - visited;
}

// Moves the counters past n elements without calling any function. From the start of a 2 by 3
// array, n = 4 takes one whole row of 3 (counters {1, 3}) and then one element (counters {1, 2}).
void TSArrayCursor::advance(TSArrayCursor *a, int64_t n) {
    a->elementsLeft -= n;
    if (a->rank == 0) return;
    for (int64_t i = 0; i < a->rank && n > 0; ++i) {
        int64_t stride = 1;
        for (int64_t j = i + 1; j < a->rank; ++j) stride *= a->dimensions[j];
        // With a zero dimension further in, the stride is 0 and n no longer shrinks; the counter
        // test is what ends the loop then.
        while (n >= stride && a->counters[i] > 0) {
            n -= stride;
            --a->counters[i];
        }
    }
}

// Drops the shape buffer alone; dimensions, counters and elementsLeft stay readable. The pointer
// is cleared, so a second call does nothing.
void TSArrayCursor::freeBuffers(TSArrayCursor *a) {
    if (a && a->shape) TSChunkBuffer::release(a->shape);
    if (a) a->shape = nullptr;
}

// --- shapes -----------------------------------------------------------------------

namespace {

// These two let a stream cursor allocate through a chunk buffer, which travels as the data
// pointer.
void *allocateWith(void *data, size_t n) { return static_cast<TSChunkBuffer *>(data)->allocate(n); }
void freeWith(void *data, void *block) { static_cast<TSChunkBuffer *>(data)->free(block); }

}  // namespace

int TSArrayShapeReader::open(TSTokenReader *like, TSChunkBuffer *from, int64_t offset) {
    int err = 0;
    view = TSChunkBuffer::clone(from, &err);
    if (!view) return 8;
    uint8_t skip[256];
    // There is no seek on the clone, so the bytes before the offset are read and thrown away in
    // pieces of up to 256; an offset of 600 takes reads of 256, 256 and 88.
    while (offset > 0) {
        int64_t n = offset < int64_t(sizeof skip) ? offset : int64_t(sizeof skip);
        if (TSChunkBuffer::read(view, skip, n) != n) return 8;
        offset -= n;
    }
    allocator.allocateFunction = allocateWith;
    allocator.freeFunction = freeWith;
    // Memory for the cursor comes from the source buffer itself, so that buffer must outlive this
    // reader.
    allocator.data = from;
    TSStreamState base{reinterpret_cast<uintptr_t>(view), nullptr, nullptr};
    if (TSStreamCursor::init(&cursor, &allocator, base) != 0) return 8;
    TSTokenReader::init(&reader, like->numberConverter, like->codecData, like->codecInterface, like->allocate,
                        like->free, like->allocatorData, like->localFormatRow, like->peerFormatRow, like->codedTokens,
                        like->symbolDictionary, like->stringDictionary);
    // Set once both cursor and reader are initialized; after an earlier failure the destructor
    // releases just the view.
    ready = true;
    return 0;
}

TSArrayShapeReader::~TSArrayShapeReader() {
    if (ready) {
        TSTokenReader::release(&reader);
        TSStreamCursor::release(&cursor, nullptr);
    }
    // The view goes last because the cursor's base state holds its address.
    if (view) TSChunkBuffer::release(view);
}

namespace {

// Settings for a writer into a scratch buffer that takes every number kind
// and text encoding as it is, with long counts.
TSFeatureRecord scratchSettings(TSTokenReader *r, uint64_t features) {
    TSFeatureRecord f{};
    f.features = features;
    f.numberConverter = r->numberConverter;
    f.codec = r->codecData;
    f.codecInterface = r->codecInterface;
    if (r->numberConverter) {
        uint64_t set[2] = {0, 0};
        int64_t none = 0;
        // The converter is called with code 0 and no input, and what it leaves in the two words
        // becomes the token set. Without a converter the set stays zero.
        r->numberConverter(0, nullptr, set, &none);
        f.tokenSet.words[0] = set[0];
        f.tokenSet.words[1] = set[1];
    }
    // Sets bits 1 to 7, giving 0xFE; bit 0 stays clear.
    for (int m = 1; m <= 7; ++m) f.encodingSet.words[0] |= uint64_t(1) << m;
    f.sixDigitEscapes = 1;
    return f;
}

int64_t bufferedBytes(TSChunkBuffer *b) {
    int64_t n = TSChunkBuffer::unreadCount(b);
    return n < 0 ? 0 : n;
}

}  // namespace

// Reads the packed opening: 'A' with the element count, then the 'D' payload, which is gathered in
// full and parsed by a reader of its own. On success the reader stands at the first element with
// its kind already read. On failure no shape buffer is kept, but the reader is not moved back; a
// caller that needs that takes a mark first, as rewriteArray does.
int TSArrayCursor::readShape(TSArrayCursor *a, TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int *kind) {
    *kind = 0;
    a->rank = 0;
    a->elementKind = 0;
    a->shape = nullptr;
    int raw = 0;
    if (int e = TSTokenReader::getRawKind(r, s, c, &raw)) return e;
    if (raw != 'A') return TSTokenReader::setError(r, 3);
    int64_t total = 0;
    if (int e = TSTokenReader::getRawArgCount(r, s, c, &total)) return e;
    // The shape payload: 'D', its length, the level tokens, '.'.
    int err = 0;
    int b;
    do b = takeInput(s, c, &err);
    while (b == '\\');
    if (b < 0) return TSTokenReader::setError(r, err ? err : 25);
    if (b != 'D') return TSTokenReader::setError(r, b == '\n' || b == ']' ? 24 : (b == 0 ? 999 : 2));
    // The 'D' was taken straight from the input, so the reader's token state is set by hand before
    // readLength and getBytes work on it.
    r->text.state = 1;
    r->text.tokenKind = 'D';
    if (int e = TSTokenReader::readLength(r, s, c)) return e;
    int64_t length = r->text.payloadLeft < 0 ? 0 : r->text.payloadLeft;
    int cerr = 0;
    TSChunkBuffer *payload = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0,
                                                                nullptr, &cerr);
    if (!payload) return TSTokenReader::setError(r, 8);
    // Gathered as it arrives, so a length the data never fills allocates
    // nothing beyond the data.
    uint8_t piece[1024];
    while (length > 0) {
        int64_t got = 0;
        int64_t want = length < int64_t(sizeof piece) ? length : int64_t(sizeof piece);
        int e = TSTokenReader::getBytes(r, s, c, piece, want, &got);
        if (got > 0 && TSChunkBuffer::write(payload, piece, got) != got) e = TSTokenReader::setError(r, 8);
        // No bytes and no error would repeat this loop forever, so it counts as the data ending
        // early.
        if (!e && got == 0) e = TSTokenReader::setError(r, 25);
        if (e) {
            TSChunkBuffer::release(payload);
            return e;
        }
        length -= got;
    }
    r->text.state = 0;
    a->shape = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0, nullptr, &cerr);
    if (!a->shape) {
        TSChunkBuffer::release(payload);
        return TSTokenReader::setError(r, 8);
    }
    int result = 0;
    {
        // The inner block ends the sub-reader's life before the payload it draws on is released.
        TSArrayShapeReader sub;
        TSTokenWriter heads{};
        TSFeatureRecord f = scratchSettings(r, 0);
        bool writerReady = false;
        if (sub.open(r, payload, 0) != 0 || !TSTokenWriter::init(&heads, &f, r->localFormatRow, r->localFormatRow, 0,
                                                                  nullptr, nullptr)) {
            result = 8;
        } else {
            writerReady = true;
            int64_t product = 1;
            for (;;) {
                int peek = peekInput(nullptr, &sub.cursor);
                if (peek == '.') {
                    int e2 = 0;
                    takeInput(nullptr, &sub.cursor, &e2);
                    break;
                }
                int k = 0;
                if (int e = TSTokenReader::readNextKind(&sub.reader, nullptr, &sub.cursor, &k)) {
                    // The payload was gathered whole, so running out of data inside it means a
                    // malformed shape (2), not input that ended early (25).
                    result = e == 25 ? 2 : e;
                    break;
                }
                if (k != 'F' || a->rank >= TSArrayMaxRank) {
                    result = 2;
                    break;
                }
                int64_t d;
                if (int e = TSTokenReader::getRawArgCount(&sub.reader, nullptr, &sub.cursor, &d)) {
                    result = e == 25 ? 2 : e;
                    break;
                }
                // Dimension products stay below the cap.
                if (d != 0 && product > (TSTokenCountLimit - 1) / d) {
                    result = 2;
                    break;
                }
                product *= d;
                a->dimensions[a->rank] = d;
                // Noted before the head is written, so the head of level i lies between
                // headStart[i] and headStart[i + 1]; the entry set after the loop closes the last
                // one.
                a->headStart[a->rank] = bufferedBytes(a->shape);
                ++a->rank;
                sub.reader.text.state = 0;
                // The payload holds a count and a head per level but not the arguments that count
                // announces, so what is owed is cleared before and after the head is copied.
                sub.reader.exprsOwed = 0;
                if (int e = ts_transfer(&heads, nullptr, a->shape, &sub.reader, nullptr, &sub.cursor, 1, false)) {
                    result = e == 25 ? 2 : e;
                    break;
                }
                sub.reader.exprsOwed = 0;
            }
            a->headStart[a->rank] = bufferedBytes(a->shape);
            // The dimensions must multiply to the count given after 'A', with nothing following
            // the '.': a 2 by 3 shape needs a count of 6.
            if (!result && (a->rank == 0 || product != total || peekInput(nullptr, &sub.cursor) >= 0)) result = 2;
            // A shape of 2000000 by 0 has no elements, yet its nested form would need 2000000
            // sub-lists, over the cap of 2^20, and is refused with 2.
            if (!result && TSArrayTooManyEmptySubLists(a)) result = 2;
        }
        if (writerReady) TSTokenWriter::release(&heads);
    }
    TSChunkBuffer::release(payload);
    if (result) {
        freeBuffers(a);
        return TSTokenReader::setError(r, result);
    }
    init(a, nullptr);
    // An empty array has no element to look at, so the next token is left unread and the kind
    // stays 0.
    if (total > 0) {
        int k = 0;
        if (int e = TSTokenReader::readNextKind(r, s, c, &k)) {
            freeBuffers(a);
            return e;
        }
        a->elementKind = k;
        *kind = k;
    }
    return 0;
}

// Opens one sub-list: an 'F' with the level's count, then the level's head replayed from the shape
// buffer. The buffer is read through a clone, so the same head can be written again for each
// sibling.
int TSArrayCursor::writeLevel(TSArrayCursor *a, int64_t level, TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    // The cursor's reader must be set beforehand, since its settings are used to read the heads.
    if (level < 0 || level >= a->rank || !a->reader) return 5;
    if (int e = TSTokenWriter::putFunction(w, s, b, a->dimensions[level])) return e;
    TSArrayShapeReader sub;
    if (sub.open(a->reader, a->shape, a->headStart[level]) != 0) return TSTokenWriter::setError(w, 8);
    int e = ts_transfer(w, s, b, &sub.reader, nullptr, &sub.cursor, 1, false);
    return e == 25 ? 2 : e;
}

// Writes the openings on the path to the first element; for 2 by 3 that is one 'F' of 2 and one
// 'F' of 3. Later rows are opened by levelBoundary during the walk.
int TSArrayCursor::writeNestedShape(TSArrayCursor *a, TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    for (int64_t i = 0; i < a->rank; ++i) {
        if (int e = writeLevel(a, i, w, s, b)) return e;
        // Nothing can be nested inside an empty list, so the levels below it are not written.
        if (a->dimensions[i] == 0) break;
    }
    return 0;
}

// --- transfer ---------------------------------------------------------------------

namespace {

// Called by carry when a new sub-list begins: in a 2 by 3 array it writes the second 'F' of 3
// between elements 3 and 4. Returning 0 after a failed write stops the walk.
int levelBoundary(TSArrayCursor *a, int64_t i) {
    if (a->error) return 0;
    a->error = TSArrayCursor::writeLevel(a, i, a->writer, a->writerStream, a->writerBuffer);
    return a->error == 0;
}

// Moves one element and hands data back unchanged, as any non-null result keeps forEach going;
// null after an error stops it.
void *elementTransfer(TSArrayCursor *a, void *data) {
    a->error = ts_transfer(a->writer, a->writerStream, a->writerBuffer, a->reader, a->stream, a->input, 1, false);
    return a->error ? nullptr : data;
}

// An array without elements: every sub-list down to the empty dimension.
int writeEmptyLevels(TSArrayCursor *a, int64_t level) {
    if (int e = TSArrayCursor::writeLevel(a, level, a->writer, a->writerStream, a->writerBuffer)) return e;
    if (level + 1 >= a->rank) return 0;
    // Writes one child per count, so 2 by 3 by 0 gives 1 + 2 + 6 = 9 'F' tokens. A zero dimension
    // ends the recursion, as its loop has no turns.
    for (int64_t j = 0; j < a->dimensions[level]; ++j)
        if (int e = writeEmptyLevels(a, level + 1)) return e;
    return 0;
}

// The elements of an array whose shape was read, in nested form.
int writeNestedElements(TSArrayCursor *a) {
    TSArrayCursor::init(a, levelBoundary);
    // forEach makes no visits without elements, so no boundary would open the sub-lists; they are
    // written by recursion instead.
    if (a->elementsLeft == 0) return a->rank > 0 ? writeEmptyLevels(a, 0) : 0;
    if (int e = TSArrayCursor::writeNestedShape(a, a->writer, a->writerStream, a->writerBuffer)) return e;
    // init leaves the error field alone, and levelBoundary refuses to write while it is set.
    a->error = 0;
    // The walk needs a non-null data pointer because null means stop; nothing is read through this
    // address.
    static int token;
    TSArrayCursor::forEach(a, &token, a->elementsLeft, elementTransfer);
    return a->error;
}

// The shape payload for the packed form, written with w's settings.
int packedPayload(TSArrayCursor *a, TSTokenWriter *w, TSChunkBuffer *payload) {
    TSTokenWriter temp{};
    TSFeatureRecord f = w->settings;
    if (!TSTokenWriter::init(&temp, &f, w->localFormatRow, w->peerFormatRow, w->codedTokens, w->symbolDictionary,
                             w->stringDictionary))
        return 8;
    int e = 0;
    for (int64_t i = 0; i < a->rank && !e; ++i) e = TSArrayCursor::writeLevel(a, i, &temp, nullptr, payload);
    if (!e) e = TSChunkBuffer::putByte(payload, '.') < 0 ? 8 : 0;
    TSTokenWriter::release(&temp);
    return e;
}

// Writes the packed opening without the elements, which the caller sends after it. The cursor must
// have its shape buffer and reader set and must not have been walked, because elementsLeft goes
// out as the array's count.
int writePacked(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSArrayCursor *a) {
    int cerr = 0;
    TSChunkBuffer *payload = TSChunkBuffer::createWithFunctions(a->shape->allocate, a->shape->free, nullptr, 0,
                                                                nullptr, &cerr);
    if (!payload) return TSTokenWriter::setError(w, 8);
    // The payload is finished first because its length is declared ahead of its bytes.
    int e = packedPayload(a, w, payload);
    if (!e) e = TSTokenWriter::beginToken(w, 'A');
    if (!e) e = TSTokenWriter::putArgCount(w, s, b, a->elementsLeft);
    if (!e) e = TSTokenWriter::beginToken(w, 'D');
    int64_t n = bufferedBytes(payload);
    if (!e) e = TSTokenWriter::declareLength(w, n);
    uint8_t piece[128];
    while (!e && n > 0) {
        int64_t got = TSChunkBuffer::read(payload, piece, n < 128 ? n : 128);
        if (got <= 0) {
            e = 8;
            break;
        }
        e = TSTokenWriter::putBytes(w, s, b, piece, got);
        n -= got;
    }
    TSChunkBuffer::release(payload);
    return e ? TSTokenWriter::setError(w, e) : 0;
}

}  // namespace

// Writes the shape alone, in the form the writer's features choose. In the nested form that covers
// just the first path of levels, so sub-lists reached later still need their own openings.
int TSTokenWriter::putArray(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSArrayCursor *a) {
    if (w->settings.features & TSFeaturePackedArrays) return writePacked(w, s, b, a);
    return TSArrayCursor::writeNestedShape(a, w, s, b);
}

int TSTokenWriter::transferArray(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r,
                                 device_kebab *rs, TSStreamCursor *rc) {
    TSArrayCursor a{};
    int kind = 0;
    // A failed read has already dropped the shape buffer, so there is nothing to free here.
    if (int e = TSArrayCursor::readShape(&a, r, rs, rc, &kind)) return e;
    a.reader = r;
    a.stream = rs;
    a.input = rc;
    a.writer = w;
    a.writerStream = s;
    a.writerBuffer = b;
    int e;
    if (w->settings.features & TSFeaturePackedArrays) {
        e = writePacked(w, s, b, &a);
        // Packed elements follow one another without a break, so they go in one transfer with runs
        // allowed; nested ones move singly because 'F' tokens fall between the rows.
        if (!e && a.elementsLeft > 0) e = ts_transfer(w, s, b, r, rs, rc, a.elementsLeft, true);
    } else {
        e = writeNestedElements(&a);
    }
    TSArrayCursor::freeBuffers(&a);
    return e;
}

// --- rewriting an array as nested tokens, and skipping one ---------------------------

int ts_push_rewrite(TSStreamCursor *c, TSChunkBuffer *bytes, int (*stateFunction)(int, TSStreamState *, TSStreamFrameStack *));

// Replaces the packed array at the reader by its nested form: the array is transferred into a
// memory buffer, the buffer is pushed as input, and the kind of its first token is returned, or 0
// on failure.
int TSTokenReader::rewriteArray(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    TSLinkMark mark;
    if (TSLinkMark::capture(&mark, r, c) != 0) {
        TSLinkMark::release(c, &mark);
        TSTokenReader::setError(r, 8);
        return 0;
    }
    // Reading the elements changes both counts. They are put back before the push, because the
    // caller has yet to read the replacement as the one expression it was owed.
    int64_t owedBefore = r->exprsOwed;
    int64_t runBefore = r->runCount;
    int cerr = 0;
    TSChunkBuffer *out = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0, nullptr, &cerr);
    int e = out ? 0 : 8;
    TSTokenWriter w{};
    bool writerReady = false;
    if (!e) {
        TSFeatureRecord f = scratchSettings(r, TSFeatureShortCounts);
        writerReady = TSTokenWriter::init(&w, &f, r->localFormatRow, r->localFormatRow, 0, r->symbolDictionary,
                                          r->stringDictionary);
        if (!writerReady) e = 8;
    }
    TSArrayCursor a{};
    int kind = 0;
    if (!e) e = TSArrayCursor::readShape(&a, r, s, c, &kind);
    if (!e) {
        a.reader = r;
        a.stream = s;
        a.input = c;
        a.writer = &w;
        a.writerStream = nullptr;
        a.writerBuffer = out;
        e = writeNestedElements(&a);
    }
    // The separator after the last element belongs to the input below the
    // replacement: it is read now, or the whole array later.
    if (!e) e = ts_reader_finish_separator(r, s, c);
    TSArrayCursor::freeBuffers(&a);
    if (writerReady) TSTokenWriter::release(&w);
    if (!e) {
        r->exprsOwed = owedBefore;
        r->runCount = runBefore;
        r->text.state = 0;
        r->countPurpose = 0;
        e = ts_push_rewrite(c, out, TSStreamCursor::chunkBufferState);
        // Once pushed, the buffer belongs to the input and must not be released here.
        if (!e) out = nullptr;
    }
    if (e) {
        if (out) TSChunkBuffer::release(out);
        // Goes back to where the array began, so a failed rewrite leaves the input as if nothing
        // had been read; the mark must last until then.
        TSTokenReader::seekMark(r, s, c, &mark, 0);
        TSLinkMark::release(c, &mark);
        TSTokenReader::setError(r, e);
        return 0;
    }
    TSLinkMark::release(c, &mark);
    int k = 0;
    if (int e2 = readNextKind(r, s, c, &k)) {
        (void)e2;
        return 0;
    }
    return k;
}

// Reads past a whole packed array without storing its elements; returns 1 when done and 0 on
// failure.
int TSTokenReader::skipArray(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    TSArrayCursor a{};
    int kind = 0;
    if (TSArrayCursor::readShape(&a, r, s, c, &kind) != 0) return 0;
    TSArrayCursor::freeBuffers(&a);
    // Still valid after freeBuffers, which drops the shape buffer alone.
    int64_t left = a.elementsLeft;
    while (left > 0) {
        int k = int(r->text.tokenKind);
        // readShape has already read the first element's kind, so a new one is read just when no
        // token is open or when the current one is finished and more of its run is waiting.
        if (r->text.state == 0 || (r->text.state == 2 && r->text.payloadLeft == -1)) {
            if (readNextKind(r, s, c, &k)) return 0;
        }
        // A run that fits in what is left of the array is skipped in one move: 1000 values of
        // width 8 pass as 8000 bytes with no destination.
        if (TSIsBinaryKind(unsigned(k)) && r->runCount > 1 && r->runCount <= left && r->text.state == 1) {
            int width = ts_reader_binary_width(r, unsigned(k));
            if (width <= 0) {
                setError(r, 2);
                return 0;
            }
            int64_t n = r->runCount;
            int err = 0;
            if (moveInput(s, c, nullptr, n * width, &err) != n * width) {
                setError(r, err ? err : 25);
                return 0;
            }
            // The values were not read singly, so the expressions owed are lowered by the whole
            // run, stopping at zero.
            r->exprsOwed = r->exprsOwed > n ? r->exprsOwed - n : 0;
            // With the count back at 1 and the state at 2, the run is closed like a single
            // finished token.
            r->runCount = 1;
            r->text.state = 2;
            if (ts_reader_close_token(r, s, c)) return 0;
            r->text.state = 0;
            left -= n;
            continue;
        }
        int64_t before = r->exprsOwed;
        if (k == 'A') {
            // An element may itself be a packed array, which is skipped by recursion and counts as
            // one.
            if (!skipArray(r, s, c)) return 0;
        } else {
            if (skipToken(r, s, c)) return 0;
            // skipToken passes the 'F' alone, so its head and arguments are skipped until one
            // expression fewer is owed than before: with 5 owed, until 4 remain.
            if (k == 'F' && skipToRemainingCount(r, s, c, before > 0 ? before - 1 : 0)) return 0;
        }
        --left;
    }
    r->text.state = 0;
    return 1;
}

// --- heads of a nested array -------------------------------------------------------

// Copies the next expression at the reader (a level's head) to the end of
// the cursor's shape buffer, made on first use: 0 or an error.
int ts_array_copy_head(TSArrayCursor *a, TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    // Later heads are appended to the same buffer, which is how one buffer comes to hold the heads
    // of every level.
    if (!a->shape) {
        int cerr = 0;
        a->shape = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0, nullptr, &cerr);
        if (!a->shape) return TSTokenReader::setError(r, 8);
    }
    TSTokenWriter heads{};
    TSFeatureRecord f = scratchSettings(r, 0);
    if (!TSTokenWriter::init(&heads, &f, r->localFormatRow, r->localFormatRow, 0, nullptr, nullptr))
        return TSTokenReader::setError(r, 8);
    // The cursor's rank is the index of the level being added; readNestedShape raises it after
    // this call, so raising it earlier would file the head under the wrong level.
    a->headStart[a->rank] = bufferedBytes(a->shape);
    int e = ts_transfer(&heads, nullptr, a->shape, r, s, c, 1, false);
    TSTokenWriter::release(&heads);
    a->headStart[a->rank + 1] = bufferedBytes(a->shape);
    return e;
}
