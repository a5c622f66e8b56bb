// Numeric arrays and lists read in one call, their disposes, and the cursor
// functions through which a caller reads an array piecewise. Every block
// handed out comes from the link set's allocator pair.
#include <algorithm>
#include <climits>
#include <cstring>

#include "TSArrayCursor.h"
#include "TSGetContainer.h"
#include "TSLinkIO.h"
#include "TSNumericFormats.h"
#include "TSRewindingGet.h"

// readCannotFail compares this width, that of the token in the input, with the width of the
// element asked for.
int ts_reader_binary_width(TSTokenReader* r, unsigned kind);

namespace {

using Pair = TSAllocatorPair;

// Sizes taken from a peer stay below the reader's cap.
constexpr std::int64_t kSizeCap = TSTokenCountLimit;

// What one read has gathered so far. The elements come from the link's block cache, while the
// dimensions and heads come straight from the allocator pair, and each must go back to where it
// came from. The depth is also the number of entries in heads.
struct ArrayResult {
    void* data = nullptr;
    std::int64_t* dims = nullptr;
    char** heads = nullptr;
    std::int64_t depth = 0;
};

// Gives 0 in every case, so a getter can return the call itself. The error is recorded only on a
// link that can still take one.
int badArgument(TSLINK link) {
    if (link != nullptr && ts_link_usable(link))
        link->setError(kTSErrorBadArgument);
    return 0;
}

// Copes with a list that was filled only in part: entries still null are skipped. The names are
// released with deallocateWithSize, the list that holds them with plain deallocate.
void freeHeads(TSLINK link, char** heads, std::int64_t depth) {
    const Pair& pair = link->linkSet->pair;
    if (heads == nullptr)
        return;
    for (std::int64_t i = depth; i-- > 0;)
        if (heads[i] != nullptr)
            pair.deallocateWithSize(heads[i]);
    pair.deallocate(heads);
}

// Takes a result in any stage of filling and leaves it empty, so that no pointer to a released
// block stays behind.
void freeResult(TSLINK link, ArrayResult* result) {
    const Pair& pair = link->linkSet->pair;
    link->blockCache.give(&pair, result->data);
    freeHeads(link, result->heads, result->depth);
    if (result->dims != nullptr)
        pair.deallocate(result->dims);
    *result = ArrayResult{};
}

// The escaped name of every level's head, read back from the shape.
int readHeads(TSLINK link, TSArrayCursor* a, char** heads) {
    // Level i has its head at headStart[i] in the recorded shape, so each level gets a reader of
    // its own that starts there.
    for (std::int64_t i = 0; i < a->rank; ++i) {
        TSArrayShapeReader sub;
        if (sub.open(&link->reader, a->shape, a->headStart[i]) != 0)
            return kTSErrorMemory;
        TSGetContainer container(link);
        // The container is made for the link but turned to the recorded shape, so reading a name
        // here does not move the link's own input.
        container.reader = &sub.reader;
        container.stream = nullptr;
        container.cursor = &sub.cursor;
        TSAtomText text;
        // The shape is already in memory, so an aborted read of it means that its content does not
        // fit, and is reported as inconsistent data.
        int e = container.readSymbol(TSEncodingEscaped, 0, &text);
        if (e != 0)
            return e == kTSErrorAborted ? kTSErrorInconsistentData : e;
        // The block of the text now belongs to heads and is released by freeHeads.
        heads[i] = reinterpret_cast<char*>(text.data);
    }
    return 0;
}

// The elements of the array at the cursor, into a block from the link's
// cache, like texts: a large array is written into warm memory when the
// caller gave the last one back. The shape is only what the peer declared:
// unless a kept block takes the whole array, the block starts with as many
// elements as the input holds bytes (TSBlockCache::kFirstBlock at least)
// and grows as the elements come, so that a shape the data never fills
// reserves nothing.
int readElements(TSLINK link, TSArrayCursor* a, int kind, int width, void** data) {
    // Expects a positive width and a total whose size in bytes has been checked by readArrayAt, so
    // the products below cannot overflow. On an error *data keeps the current block, and readArray
    // releases it through freeResult.
    const Pair& pair = link->linkSet->pair;
    const std::int64_t total = a->elementsLeft;
    // Counted in elements: if the larger of the two sizes is 65536 bytes and the width is 8, this
    // is 8192.
    const std::int64_t arrived =
        std::max<std::int64_t>(TSStreamCursor::bytesBuffered(&link->cursor), TSBlockCache::kFirstBlock) / width;
    *data = nullptr;
    // A kept block is asked for only when the first block would be too small for the whole array;
    // otherwise the call below already covers everything.
    if (arrived < total)
        *data = link->blockCache.takeKept(&pair, static_cast<std::size_t>(total * width));
    // At least one element, since the division above gives 0 when an element is wider than the
    // bytes counted. Never more than the total either, so a small array gets a small block.
    if (*data == nullptr)
        *data = link->blockCache.take(
            &pair, static_cast<std::size_t>(std::min(total, std::max<std::int64_t>(1, arrived)) * width));
    if (*data == nullptr)
        return kTSErrorMemory;
    std::int64_t have = 0;
    // Each round either grows a full block or reads into the room that is left, so every round
    // makes progress.
    while (have < total) {
        // The allocator may give more than was asked for, and the extra room is used before the
        // block grows.
        const std::int64_t room = static_cast<std::int64_t>(Pair::usableSize(*data)) / width;
        if (have == room) {
            // Only the bytes filled so far are named as content. The new size is worked out from
            // the present room, with the size of the whole array as the other bound.
            void* grown = link->blockCache.grow(&pair, *data, static_cast<std::size_t>(have * width),
                                                TSBlockCache::grownSize(static_cast<std::size_t>(room * width),
                                                                        static_cast<std::size_t>(total * width)));
            // *data still names the old block here, so the caller can release it.
            if (grown == nullptr)
                return kTSErrorMemory;
            *data = grown;
            continue;
        }
        // The room can exceed the total, hence the smaller of the two. With a total of 100, room
        // for 64 and 0 read, the first read asks for 64 and, once the block has grown enough, the
        // second asks for 36.
        std::int64_t n = std::min(total, room) - have;
        const std::int64_t asked = n;
        int e = TSArrayGetNumbers(TS_READER(link), a, static_cast<unsigned char*>(*data) + have * width, &n, kind);
        if (e != 0)
            return e;
        // TSArrayGetNumbers leaves in n the count it did not read. A rest without an error means
        // that the data ended before the declared shape was filled.
        if (n != 0)
            return kTSErrorInconsistentData;
        have += asked;
    }
    return 0;
}

// The array at the reading position, its elements in a block of the
// link's cache.
int readArrayAt(TSLINK link, ArrayResult* out, bool wantHeads, int kind, bool listOnly) {
    // Every step runs only while e is 0, so control reaches the two releases at the end whichever
    // step failed. What is already in out stays there for readArray to release.
    const Pair& pair = link->linkSet->pair;
    TSTokenReader* reader = &link->reader;
    auto* a = static_cast<TSArrayCursor*>(pair.allocate(sizeof(TSArrayCursor)));
    int e = a == nullptr ? kTSErrorMemory : 0;
    int shownKind = 0;
    // The cursor's memory comes unfilled from the allocator. Its buffers may be freed only after
    // the shape was read, because before that its pointers mean nothing.
    bool shapeRead = false;
    if (e == 0) {
        e = TSTransferArrayGetKind(nullptr, nullptr, nullptr, TS_READER(link), a, &shownKind);
        shapeRead = e == 0;
    }
    // A list is an array with exactly one level; a matrix read through the list functions is a
    // sequence error.
    if (e == 0 && listOnly && a->rank != 1)
        e = kTSErrorGetSequence;
    if (e == 0) {
        // Set before any head is read, because freeHeads needs the count to release a partly
        // filled list.
        out->depth = a->rank;
        out->dims = static_cast<std::int64_t*>(pair.allocate(sizeof(std::int64_t) * a->rank));
        if (out->dims == nullptr)
            e = kTSErrorMemory;
        else
            std::memcpy(out->dims, a->dimensions, sizeof(std::int64_t) * a->rank);
    }
    if (e == 0 && wantHeads) {
        out->heads = static_cast<char**>(pair.allocate(sizeof(char*) * a->rank));
        if (out->heads == nullptr) {
            e = kTSErrorMemory;
        } else {
            // Zeroed so that, when a name in the middle fails, freeHeads can tell the names read
            // from those never reached.
            std::memset(out->heads, 0, sizeof(char*) * a->rank);
            e = readHeads(link, a, out->heads);
        }
    }
    // An empty array is a success: the dimensions are handed out and the data pointer stays null.
    if (e == 0 && a->elementsLeft > 0) {
        int elementKind = kind;
        // Kind 0 asks for the elements as the sender wrote them, which works only when they came
        // in a binary kind. Elements of another form need a kind chosen by the caller.
        if (elementKind == 0) {
            elementKind = a->elementKind;
            if (!TSIsBinaryKind(static_cast<unsigned>(elementKind)))
                e = kTSErrorGetSequence;
        }
        int width = e == 0 ? TSArrayElementWidth(reader->numberConverter, elementKind) : 0;
        if (e == 0 && width <= 0)
            e = kTSErrorGetSequence;
        // Dividing the cap avoids multiplying a count that came from the peer. What passes
        // satisfies elementsLeft * width < kSizeCap; for width 8 and a cap of 1000 the largest
        // count would be 124, which is 992 bytes.
        if (e == 0 && a->elementsLeft > (kSizeCap - 1) / width)
            e = kTSErrorInconsistentData;
        if (e == 0)
            e = readElements(link, a, elementKind, width, &out->data);
    }
    // The cursor was needed only for this read: its buffers go first, then the record itself.
    if (shapeRead)
        TSArrayCursor::freeBuffers(a);
    if (a != nullptr)
        pair.deallocate(a);
    return e;
}

// The array at the reading position; on failure the link reads at the
// array's start again and nothing is kept.
int readArray(TSLINK link, ArrayResult* out, bool wantHeads, int kind, bool listOnly) {
    // ts_rewinding_get puts the reading position back on failure; the blocks gathered on the way
    // are released here, outside it.
    int e = ts_rewinding_get(link, [&](TSRewindingGet&) { return readArrayAt(link, out, wantHeads, kind, listOnly); });
    if (e != 0)
        freeResult(link, out);
    return e;
}

// The getter frame shared by the 64-bit family.
int getArrayLong(TSLINK link, void** data, std::int64_t** dims, char*** heads, std::int64_t* depth, int kind) {
    if (link == nullptr)
        return 0;
    // heads may be null, which means that the caller does not want the names; the other three
    // places are required.
    if (data == nullptr || dims == nullptr || depth == nullptr)
        return badArgument(link);
    *data = nullptr;
    *dims = nullptr;
    *depth = 0;
    if (heads != nullptr)
        *heads = nullptr;
    // The caller's pointers are filled from here only after success, so a failed call leaves them
    // null and the depth 0.
    ArrayResult result;
    int ok = ts_reader_frame(link, [&] { return readArray(link, &result, heads != nullptr, kind, false); });
    if (!ok)
        return 0;
    *data = result.data;
    *dims = result.dims;
    *depth = result.depth;
    // The blocks belong to the caller from now on and come back through one of the dispose
    // functions.
    if (heads != nullptr)
        *heads = result.heads;
    return 1;
}

// The int family: dims and depth as ints; a dimension past INT_MAX is 7.
int getArrayInt(TSLINK link, void** data, int** dims, char*** heads, int* depth, int kind) {
    if (link == nullptr)
        return 0;
    if (data == nullptr || dims == nullptr || depth == nullptr)
        return badArgument(link);
    *dims = nullptr;
    *depth = 0;
    // The array is read by the 64-bit getter, and only its dimensions are then copied into ints.
    std::int64_t* wide = nullptr;
    std::int64_t wideDepth = 0;
    if (!getArrayLong(link, data, &wide, heads, &wideDepth, kind))
        return 0;
    const Pair& pair = link->linkSet->pair;
    int code = 0;
    int* narrow = nullptr;
    // All dimensions are checked before any is converted: 2147483647 passes, 2147483648 gives the
    // overflow error.
    for (std::int64_t i = 0; i < wideDepth; ++i)
        if (wide[i] > INT_MAX)
            code = kTSErrorMachineNumberOverflow;
    if (code == 0 && wideDepth > INT_MAX)
        code = kTSErrorMachineNumberOverflow;
    if (code == 0) {
        // Room for one int at least, so that a null result can only mean exhausted memory.
        narrow = static_cast<int*>(pair.allocate(sizeof(int) * (wideDepth > 0 ? wideDepth : 1)));
        if (narrow == nullptr)
            code = kTSErrorMemory;
    }
    if (code != 0) {
        // The read itself succeeded, so its blocks already sit in the caller's variables. They are
        // gathered into a result again to go through the same release as a failed read.
        ArrayResult drop{*data, wide, heads != nullptr ? *heads : nullptr, wideDepth};
        {
            // The reader frame has ended, so the link is locked again for the use of its block
            // cache.
            TSLinkLock hold(link);
            freeResult(link, &drop);
        }
        *data = nullptr;
        if (heads != nullptr)
            *heads = nullptr;
        link->setError(code);
        return 0;
    }
    // Each value fits, because the loop above has compared it with INT_MAX.
    for (std::int64_t i = 0; i < wideDepth; ++i)
        narrow[i] = static_cast<int>(wide[i]);
    // The caller gets the narrow copy, so the wide one has no other owner.
    pair.deallocate(wide);
    *dims = narrow;
    *depth = static_cast<int>(wideDepth);
    return 1;
}

// The counterpart of the getters. The elements go back to the link's cache, where the next array
// read can take the block again. The depth must be the one the getter gave, since it says how many
// names to release. The dimensions come untyped, because both int and 64-bit ones end here.
void disposeArray(TSLINK link, void* data, void* dims, char** heads, std::int64_t depth) {
    if (link == nullptr)
        return;
    TSLinkLock hold(link);
    const Pair& pair = link->linkSet->pair;
    link->blockCache.give(&pair, data);
    freeHeads(link, heads, depth);
    if (dims != nullptr)
        pair.deallocate(dims);
}

int getListLong(TSLINK link, void** data, std::int64_t* count, int kind) {
    if (link == nullptr)
        return 0;
    // Only the data pointer is required; a caller may leave out the count.
    if (data == nullptr)
        return badArgument(link);
    *data = nullptr;
    if (count != nullptr)
        *count = 0;
    // A list is read as an array restricted to one level and without names, so the result holds
    // just data and one dimension.
    ArrayResult result;
    int ok = ts_reader_frame(link, [&] { return readArray(link, &result, false, kind, true); });
    if (!ok)
        return 0;
    *data = result.data;
    if (count != nullptr)
        *count = result.dims[0];
    // A list's caller never sees the dimensions, so they are released as soon as the count has
    // been taken from them.
    link->linkSet->pair.deallocate(result.dims);
    return 1;
}

// Reads with a 64-bit count first and refuses a list whose length does not fit, giving its block
// back before the error is set.
int getListInt(TSLINK link, void** data, int* count, int kind) {
    std::int64_t n = 0;
    if (!getListLong(link, data, &n, kind))
        return 0;
    if (n > INT_MAX) {
        disposeArray(link, *data, nullptr, nullptr, 0);
        *data = nullptr;
        link->setError(kTSErrorMachineNumberOverflow);
        return 0;
    }
    if (count != nullptr)
        *count = static_cast<int>(n);
    return 1;
}

// A list has neither dimensions nor names to give back, so the block alone goes to the cache.
void disposeList(TSLINK link, void* data) { disposeArray(link, data, nullptr, nullptr, 0); }

// Lets the typed getters share one untyped path. Nothing checks the match, so the kind passed
// beside it must have the element size of T.
template <class T>
void** out(T** pointer) {
    return reinterpret_cast<void**>(pointer);
}

// Whether reading n numbers of `kind` at the cursor can fail. Not when they
// are the next n values of the open run, of that kind itself (a copy: no
// value to refuse), of a packed array (no sub-list to check), with their
// bytes and, when they end the run, the separator that closes it in the
// input (no wait). Such a read keeps none of the caller's bytes: keeping
// them cost a copy and as much memory again as the read. The run's head is
// read first when it is not open; *error is that read's failure.
bool readCannotFail(TSLINK link, TSArrayCursor* cursor, std::int64_t n, int kind, int width, int* error) {
    *error = 0;
    // A boundary function marks an array that is not packed; its sub-lists have to be checked, and
    // that check can fail.
    if (cursor == nullptr || cursor->boundaryFunction != nullptr || cursor->elementsLeft < n)
        return false;
    int raw = 0;
    // This may have to read the head of the next run from the input, and can therefore fail
    // itself. The caller must look at *error before using the answer.
    if ((*error = TSTokenReader::getRawKind(TS_READER(link), &raw)) != 0)
        return false;
    const TSTokenReader* r = &link->reader;
    if (raw != kind || r->text.state != 1 || r->runCount < n || TSNumericTokenIsByteReversed(unsigned(raw)) ||
        ts_reader_binary_width(&link->reader, unsigned(raw)) != width)
        return false;
    const std::int64_t bytes = n * width;
    // Example: 3 values of width 8 need 24 buffered bytes inside a run of 5, but 25 when the run
    // has exactly 3, the last one being the separator.
    const bool closes = r->runCount == n;
    if (TSStreamCursor::bytesBuffered(&link->cursor) < bytes + (closes ? 1 : 0))
        return false;
    if (!closes)
        return true;
    // Looks at the byte just behind the values without taking it from the input.
    const int separator = TSStreamCursor::peekAhead(&link->cursor, bytes);
    return separator == '\n' || separator == '\r' || separator == ',';
}

// Reads *n numbers of `kind` (with a cursor, never more than its elements
// left), whole or not at all: a read that fails, a back-out of the yield
// function included, leaves the reading position, the cursor and the
// caller's buffer as they were, so the same call again is the retry.
// Without that, a back-out in the middle of a run kept the elements
// already stored (and the cursor moved past them) and could cut an element
// in two. *n becomes the count not read.
int readNumbersWhole(TSLINK link, TSArrayCursor* cursor, void* buffer, std::int64_t* n, int kind) {
    const int width = TSArrayElementWidth(link->reader.numberConverter, kind);
    // Without a fixed width there is no byte count to save and restore, and with nothing to read
    // there is nothing to undo, so both cases go straight to the reader.
    if (width <= 0 || *n <= 0)
        return TSArrayGetNumbers(TS_READER(link), cursor, buffer, n, kind);
    // A plain byte copy of the record, put back as it was if the read fails.
    TSArrayCursor before;
    if (cursor != nullptr)
        std::memcpy(static_cast<void*>(&before), cursor, sizeof before);
    auto* out = static_cast<unsigned char*>(buffer);
    const std::int64_t asked = *n;
    // At least one element, even when a single element is wider than the piece size.
    const std::int64_t piece = kTSRewindingPieceBytes / width > 0 ? kTSRewindingPieceBytes / width : 1;
    std::int64_t done = 0;
    int e = ts_rewinding_get(link, [&](TSRewindingGet& get) {
        int headError = 0;
        // Decided once for the whole request and not for each piece, because it holds only if all
        // the values asked for are already there.
        const bool keepNone = readCannotFail(link, cursor, asked, kind, width, &headError);
        if (headError != 0)
            return headError;
        while (done < asked) {
            std::int64_t step = asked - done < piece ? asked - done : piece;
            // Keeps the read inside the array. With 10 asked and 4 left in the cursor, 4 are
            // stored, the next round finds nothing left, and *n becomes 6 with no error.
            if (cursor != nullptr && step > cursor->elementsLeft)
                step = cursor->elementsLeft;
            if (step <= 0)
                break;
            // A read that may wait keeps the caller's bytes only as they
            // are overwritten: no more elements at a time than could have
            // arrived.
            if (!keepNone)
                step = std::min(step, std::max<std::int64_t>(1, TSStreamCursor::bytesBuffered(&link->cursor) / width));
            unsigned char* at = out + done * width;
            // The old bytes have to be kept before the read below overwrites them, since it may
            // store some elements and then fail.
            if (!keepNone && !get.keep(at, static_cast<std::size_t>(step * width)))
                return static_cast<int>(kTSErrorMemory);
            std::int64_t notRead = step;
            const int e = TSArrayGetNumbers(TS_READER(link), cursor, at, &notRead, kind);
            // Counts what was really stored, also when the piece came back short.
            done += step - notRead;
            if (e != 0 || notRead != 0)
                return e;
        }
        return 0;
    });
    // The rewinding get answers for the input and the caller's buffer; the cursor is not known to
    // it and is put back here.
    if (e != 0) {
        if (cursor != nullptr)
            std::memcpy(static_cast<void*>(cursor), &before, sizeof before);
        // After a failure nothing counts as read, so *n becomes the full count asked for.
        done = 0;
    }
    *n = asked - done;
    return e;
}

// Cursor reads.
int getNumbers(TSLINK link, TSArrayCursor* cursor, void* buffer, std::int64_t count, int kind,
               std::int64_t* stored = nullptr) {
    if (stored != nullptr)
        *stored = 0;
    if (link == nullptr)
        return 0;
    // A null buffer is accepted when no elements are asked for.
    if (buffer == nullptr && count > 0)
        return badArgument(link);
    return ts_reader_frame(link, [&] {
        // The tag shows that the record was filled by a shape read. Without the test, a record
        // that was never set up would be used with arbitrary counts.
        if (cursor != nullptr && cursor->validityTag != TSArrayCursor::kValidityTag)
            return static_cast<int>(kTSErrorGetSequence);
        // Set on each call, so the cursor reads from the link passed in now, whichever reader it
        // held before.
        if (cursor != nullptr)
            cursor->reader = &link->reader;
        std::int64_t n = count;
        int e = readNumbersWhole(link, cursor, buffer, &n, kind);
        // After a failed read this is normally 0, because readNumbersWhole takes back everything
        // it stored.
        if (stored != nullptr)
            *stored = count - n;
        return e;
    });
}

}  // namespace

extern "C" {

// The general form, in which the caller picks the kind; 0 takes the kind the elements arrived in.
// The typed forms below fix the number to suit their pointer type.
int TSGetArrayLong(TSLINK l, void** d, int64_t** dims, char*** h, int64_t* depth, int kind) {
    return getArrayLong(l, d, dims, h, depth, kind);
}
int TSGetArrayOfInt16Long(TSLINK l, short** d, int64_t** dims, char*** h, int64_t* depth) {
    if (depth == nullptr)
        return 0;
    return getArrayLong(l, out(d), dims, h, depth, 226);
}
int TSGetArrayOfInt32Long(TSLINK l, int** d, int64_t** dims, char*** h, int64_t* depth) {
    return getArrayLong(l, out(d), dims, h, depth, 228);
}
int TSGetArrayOfInt64Long(TSLINK l, int64_t** d, int64_t** dims, char*** h, int64_t* depth) {
    return getArrayLong(l, out(d), dims, h, depth, 230);
}
int TSGetArrayOfReal32Long(TSLINK l, float** d, int64_t** dims, char*** h, int64_t* depth) {
    return getArrayLong(l, out(d), dims, h, depth, 244);
}
int TSGetArrayOfReal64Long(TSLINK l, double** d, int64_t** dims, char*** h, int64_t* depth) {
    return getArrayLong(l, out(d), dims, h, depth, 246);
}
// The same kind as the Real64 form, so the two can stand in for each other.
int TSGetArrayOfDoubleLong(TSLINK l, double** d, int64_t** dims, char*** h, int64_t* depth) {
    return getArrayLong(l, out(d), dims, h, depth, 246);
}
int TSGetArrayOfReal128Long(TSLINK l, TSReal128** d, int64_t** dims, char*** h, int64_t* depth) {
    return getArrayLong(l, out(d), dims, h, depth, 248);
}

// The int family goes through getArrayInt and so adds one way to fail: a dimension that does not
// fit an int.
int TSGetArray(TSLINK l, void** d, int** dims, char*** h, int* depth, int kind) {
    return getArrayInt(l, d, dims, h, depth, kind);
}
int TSGetArrayOfInt8(TSLINK l, signed char** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 161);
}
// Reads the same kind as the Int8 form; only the sign of the caller's element type differs.
int TSGetArrayOfChar(TSLINK l, unsigned char** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 161);
}
int TSGetArrayOfInt16(TSLINK l, short** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 226);
}
int TSGetArrayOfInt32(TSLINK l, int** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 228);
}
int TSGetArrayOfInt64(TSLINK l, int64_t** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 230);
}
int TSGetArrayOfReal32(TSLINK l, float** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 244);
}
int TSGetArrayOfReal64(TSLINK l, double** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 246);
}
int TSGetArrayOfReal128(TSLINK l, TSReal128** d, int** dims, char*** h, int* depth) {
    return getArrayInt(l, out(d), dims, h, depth, 248);
}

// The element type plays no part in a release, so every typed form passes its pointers on
// unchanged. The dimensions and depth must be those the getter returned.
void TSDisposeArray(TSLINK l, void* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt8(TSLINK l, signed char* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfChar(TSLINK l, unsigned char* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt16(TSLINK l, short* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt32(TSLINK l, int* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt64(TSLINK l, int64_t* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfReal32(TSLINK l, float* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfReal64(TSLINK l, double* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfReal128(TSLINK l, TSReal128* d, int* dims, char** h, int depth) { disposeArray(l, d, dims, h, depth); }
// The same release for the 64-bit family; only the types of the dimensions and the depth differ.
void TSDisposeArrayLong(TSLINK l, void* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt8Long(TSLINK l, signed char* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt16Long(TSLINK l, short* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt32Long(TSLINK l, int* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfInt64Long(TSLINK l, int64_t* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfReal32Long(TSLINK l, float* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfReal64Long(TSLINK l, double* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfDoubleLong(TSLINK l, double* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }
void TSDisposeArrayOfReal128Long(TSLINK l, TSReal128* d, int64_t* dims, char** h, int64_t depth) { disposeArray(l, d, dims, h, depth); }

// The Long forms report a 64-bit count; the others fail when the count exceeds INT_MAX.
int TSGetNumberListLong(TSLINK l, void** d, int64_t* n, int kind) { return getListLong(l, d, n, kind); }
int TSGetInt32ListLong(TSLINK l, int** d, int64_t* n) { return getListLong(l, out(d), n, 228); }
int TSGetReal64ListLong(TSLINK l, double** d, int64_t* n) { return getListLong(l, out(d), n, 246); }
int TSGetNumberList(TSLINK l, void** d, int* n, int kind) { return getListInt(l, d, n, kind); }
int TSGetInt8List(TSLINK l, signed char** d, int* n) { return getListInt(l, out(d), n, 161); }
int TSGetInt16List(TSLINK l, short** d, int* n) { return getListInt(l, out(d), n, 226); }
int TSGetInt32List(TSLINK l, int** d, int* n) { return getListInt(l, out(d), n, 228); }
int TSGetInt64List(TSLINK l, int64_t** d, int* n) { return getListInt(l, out(d), n, 230); }
int TSGetReal32List(TSLINK l, float** d, int* n) { return getListInt(l, out(d), n, 244); }
int TSGetReal64List(TSLINK l, double** d, int* n) { return getListInt(l, out(d), n, 246); }
int TSGetReal128List(TSLINK l, TSReal128** d, int* n) { return getListInt(l, out(d), n, 248); }

// No count is asked for, because a list is released as one block.
void TSDisposeNumberList(TSLINK l, void* d) { disposeList(l, d); }
void TSDisposeNumberListLong(TSLINK l, void* d) { disposeList(l, d); }
void TSDisposeInt32ListLong(TSLINK l, int* d) { disposeList(l, d); }
void TSDisposeInt8List(TSLINK l, signed char* d) { disposeList(l, d); }
void TSDisposeInt16List(TSLINK l, short* d) { disposeList(l, d); }
void TSDisposeInt32List(TSLINK l, int* d) { disposeList(l, d); }
void TSDisposeInt64List(TSLINK l, int64_t* d) { disposeList(l, d); }
void TSDisposeReal64ListLong(TSLINK l, double* d) { disposeList(l, d); }
void TSDisposeReal32List(TSLINK l, float* d) { disposeList(l, d); }
void TSDisposeReal64List(TSLINK l, double* d) { disposeList(l, d); }
void TSDisposeReal128List(TSLINK l, TSReal128* d) { disposeList(l, d); }

// Returns the element kind itself as the sign of success and 0 for failure. The cursor is the
// caller's own memory and must not be passed to TSReleaseArrayCursor, which would hand it to the
// allocator.
int TSGetArrayShape(TSLINK link, TSArrayCursor* cursor) {
    if (link == nullptr)
        return 0;
    if (cursor == nullptr)
        return badArgument(link);
    int kind = 0;
    int ok = ts_reader_frame(link, [&] {
        int e = TSTransferArrayGetKind(nullptr, nullptr, nullptr, TS_READER(link), cursor, &kind);
        // The caller's record keeps no buffer: the heads are not needed to
        // read the elements.
        if (e == 0)
            TSArrayCursor::freeBuffers(cursor);
        return e;
    });
    return ok ? kind : 0;
}

// Hands the elements of a measured array to the function stored in its cursor, one at a time;
// without such a function TSArrayDeliver does the whole work.
int TSDeliverArrayElements(TSLINK link, TSArrayCursor* cursor) {
    if (link == nullptr)
        return 0;
    if (cursor == nullptr)
        return badArgument(link);
    return ts_reader_frame(link, [&] {
        if (cursor->elementFunction == nullptr)
            return TSArrayDeliver(cursor);
        int kind = cursor->elementKind;
        // Elements go to the function as raw values, so only kinds with a binary form can be
        // delivered this way.
        if (!TSIsBinaryKind(static_cast<unsigned>(kind)))
            return static_cast<int>(kTSErrorGetSequence);
        cursor->reader = &link->reader;
        while (cursor->elementsLeft > 0) {
            // Room for one element of up to 16 bytes, aligned so that the function can read it as
            // its own type.
            alignas(16) unsigned char value[16];
            std::int64_t n = 1;
            // Each element whole: one that a back-out cut short is read
            // again by the retry, which goes on from the first element the
            // function has not had.
            if (int e = readNumbersWhole(link, cursor, value, &n, kind))
                return e;
            // A null result asks to stop. The call still succeeds, and the elements not yet
            // delivered stay in the cursor.
            if (cursor->elementFunction(cursor, value) == nullptr)
                break;
        }
        return 0;
    });
}

// The plain and the Int forms differ only in the type of the count; all of them widen it to 64
// bits. A null cursor reads numbers without the bounds of an array.
int TSGetArrayNumbers(TSLINK l, TSArrayCursor* c, void* b, long n, int kind) { return getNumbers(l, c, b, n, kind); }
int TSGetArrayNumbersInt8(TSLINK l, TSArrayCursor* c, signed char* b, long n) { return getNumbers(l, c, b, n, 161); }
int TSGetArrayNumbersInt8Int(TSLINK l, TSArrayCursor* c, signed char* b, int n) { return getNumbers(l, c, b, n, 161); }
int TSGetArrayNumbersInt16(TSLINK l, TSArrayCursor* c, short* b, long n) { return getNumbers(l, c, b, n, 226); }
int TSGetArrayNumbersInt16Int(TSLINK l, TSArrayCursor* c, short* b, int n) { return getNumbers(l, c, b, n, 226); }
int TSGetArrayNumbersInt32(TSLINK l, TSArrayCursor* c, int* b, long n) { return getNumbers(l, c, b, n, 228); }
int TSGetArrayNumbersInt32Int(TSLINK l, TSArrayCursor* c, int* b, int n) { return getNumbers(l, c, b, n, 228); }
int TSGetArrayNumbersInt64(TSLINK l, TSArrayCursor* c, int64_t* b, long n) { return getNumbers(l, c, b, n, 230); }
int TSGetArrayNumbersInt64Int(TSLINK l, TSArrayCursor* c, int64_t* b, int n) { return getNumbers(l, c, b, n, 230); }
int TSGetArrayNumbersReal32(TSLINK l, TSArrayCursor* c, float* b, long n) { return getNumbers(l, c, b, n, 244); }
int TSGetArrayNumbersReal32Int(TSLINK l, TSArrayCursor* c, float* b, int n) { return getNumbers(l, c, b, n, 244); }
int TSGetArrayNumbersReal64(TSLINK l, TSArrayCursor* c, double* b, long n) { return getNumbers(l, c, b, n, 246); }
int TSGetArrayNumbersReal64Int(TSLINK l, TSArrayCursor* c, double* b, int n) { return getNumbers(l, c, b, n, 246); }
int TSGetArrayNumbersReal128(TSLINK l, TSArrayCursor* c, TSReal128* b, long n) { return getNumbers(l, c, b, n, 248); }
int TSGetArrayNumbersReal128Int(TSLINK l, TSArrayCursor* c, TSReal128* b, int n) { return getNumbers(l, c, b, n, 248); }

// *count goes in as the number wanted and comes out as the number stored. If the cursor has 4
// elements left and 10 are asked for, the call succeeds and *count becomes 4.
int TSGetArrayNumbersCounted(TSLINK link, void*, TSArrayCursor* cursor, void* buffer, long* count, int kind) {
    if (link == nullptr)
        return 0;
    if (count == nullptr)
        return badArgument(link);
    std::int64_t stored = 0;
    int ok = getNumbers(link, cursor, buffer, *count, kind, &stored);
    *count = static_cast<long>(stored);
    return ok;
}

// Reads an array's shape into a new cursor for piecewise reading and, when a destination is given,
// passes the shape on to it. The cursor keeps its buffers, so it has to be released with
// TSReleaseArrayCursor.
int TSMeasureArray(TSLINK link, TSLINK destination, TSArrayCursor** cursor, long* depth, int* kind) {
    if (link == nullptr)
        return 0;
    if (cursor == nullptr || kind == nullptr)
        return badArgument(link);
    *cursor = nullptr;
    // Checked before anything is read, so a destination that cannot be written leaves the array
    // untouched in the source.
    if (destination != nullptr && destination != link && !ts_link_writable(destination, true))
        return 0;
    const Pair& pair = link->linkSet->pair;
    TSArrayCursor* a = nullptr;
    int ok = ts_reader_frame(link, [&] {
        a = static_cast<TSArrayCursor*>(pair.allocate(sizeof(TSArrayCursor)));
        if (a == nullptr)
            return static_cast<int>(kTSErrorMemory);
        int e;
        if (destination != nullptr && destination->writer != nullptr) {
            // The source is already inside its reader frame; the destination needs a lock of its
            // own while its writer is used.
            TSLinkLock holdDestination(destination);
            e = TSTransferArrayGetKind(TS_WRITER(destination), TS_READER(link), a, kind);
            // An error kept in the writer counts as a failure too, even when the transfer itself
            // gave 0.
            if (e == 0)
                e = TSTokenWriter::getError(destination->writer);
        } else {
            e = TSTransferArrayGetKind(nullptr, nullptr, nullptr, TS_READER(link), a, kind);
        }
        if (e != 0) {
            pair.deallocate(a);
            // Cleared so that no pointer to the released record is left for the code after the
            // frame.
            a = nullptr;
        }
        return e;
    });
    if (!ok)
        return 0;
    // Records which link the cursor belongs to, and is set only once the whole read has succeeded.
    a->owner = link;
    *cursor = a;
    if (depth != nullptr)
        *depth = static_cast<long>(a->rank);
    return 1;
}

// For cursors from TSMeasureArray only, since the record itself goes back to the allocator. The
// buffers must go first, because the record holds the pointers to them.
void TSReleaseArrayCursor(TSLINK link, void*, TSArrayCursor* cursor) {
    if (link == nullptr || cursor == nullptr)
        return;
    TSLinkLock hold(link);
    TSArrayCursor::freeBuffers(cursor);
    link->linkSet->pair.deallocate(cursor);
}

}  // extern "C"
