// The array layer between a token reader and its callers: reading an array's
// shape in either wire form into a cursor, and reading its elements as one
// numeric kind. Runs of elements move in blocks: a run of the kind asked for
// is copied straight from the input, a run of another binary kind is
// converted in pieces of at most 480 bytes of source elements.
#include <algorithm>
#include <cstring>

#include "TSArrayCursor.h"
#include "TSLinkMark.h"
#include "TSNumericFormats.h"
#include "TSTokenInput.h"
#include "TSTokenReader.h"
#include "TSTokenWriter.h"

using namespace tstoken;

int ts_reader_close_token(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);
int ts_reader_binary_width(TSTokenReader *r, unsigned kind);
int ts_array_copy_head(TSArrayCursor *a, TSTokenReader *r, device_kebab *s, TSStreamCursor *c);

namespace {

constexpr int64_t kConversionPiece = 480;

int fail(TSTokenReader *r, int code) { return TSTokenReader::setError(r, code); }

// The opening 'F' of a sub-list at `level`: its count must be the level's.
int readSublistHead(TSArrayCursor *a, TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t level) {
    int k = 0;
    if (int e = TSTokenReader::getRawKind(r, s, c, &k)) return e;
    if (k != 'F') return fail(r, 3);
    int64_t d = 0;
    if (int e = TSTokenReader::getRawArgCount(r, s, c, &d)) return e;
    if (d != a->dimensions[level]) return fail(r, 3);
    return TSTokenReader::skipExpressions(r, s, c, 1);
}

// Boundary function of a nested array: each new sub-list is checked as the
// walk enters it.
int checkSublist(TSArrayCursor *a, int64_t level) {
    int e = readSublistHead(a, a->reader, a->stream, a->input, level);
    if (e) a->error = e;
    return e == 0;
}

// One whole sub-list at `level` of an array whose innermost listed level
// `last` is empty.
int readEmptyLevel(TSArrayCursor *a, TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t level,
                   int64_t last) {
    if (int e = readSublistHead(a, r, s, c, level)) return e;
    if (level < last)
        for (int64_t j = 0; j < a->dimensions[level]; ++j)
            if (int e = readEmptyLevel(a, r, s, c, level + 1, last)) return e;
    return 0;
}

// The first path of 'F' tokens down to the first element; the dimensions
// are their counts. Sub-lists after the first are checked as elements are
// read (or, without elements, here).
int readNestedShape(TSArrayCursor *a, TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    int64_t product = 1;
    for (;;) {
        int k = 0;
        if (int e = TSTokenReader::getRawKind(r, s, c, &k)) return e;
        if (k != 'F') {
            if (a->rank == 0) return fail(r, 3);
            a->elementKind = k;
            break;
        }
        if (a->rank >= TSArrayMaxRank) return fail(r, 2);
        int64_t d = 0;
        if (int e = TSTokenReader::getRawArgCount(r, s, c, &d)) return e;
        if (d != 0 && product > (TSTokenCountLimit - 1) / d) return fail(r, 2);
        product *= d;
        a->dimensions[a->rank] = d;
        if (int e = ts_array_copy_head(a, r, s, c)) return e;
        ++a->rank;
        if (d == 0) break;
    }
    if (product != 0) return 0;
    // The rest of an empty array: the siblings of every level on the path.
    int64_t last = a->rank - 1;
    if (TSArrayTooManyEmptySubLists(a)) return fail(r, 2);
    for (int64_t i = last; i >= 1; --i)
        for (int64_t j = 1; j < a->dimensions[i - 1]; ++j)
            if (int e = readEmptyLevel(a, r, s, c, i, last)) return e;
    return 0;
}

// Takes up to m values of the open run of binary kind `raw` into `out` as
// `kind`: the number taken, or -1 when the run cannot be taken in a block.
int64_t takeRun(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, unsigned raw, uint8_t *out, int64_t m,
                int kind, int width, int *error) {
    *error = 0;
    int sourceWidth = ts_reader_binary_width(r, raw);
    if (sourceWidth <= 0 || TSNumericTokenIsByteReversed(raw)) return -1;
    if (raw != unsigned(kind) && !r->numberConverter) return -1;
    int64_t done = 0;
    int err = 0;
    if (raw == unsigned(kind)) {
        done = moveInput(s, c, out, m * width, &err) / width;
        if (done < m) *error = fail(r, err ? err : 25);
    } else {
        uint8_t piece[kConversionPiece];
        int64_t per = std::max<int64_t>(1, kConversionPiece / sourceWidth);
        while (done < m && !*error) {
            int64_t p = std::min(per, m - done);
            int64_t got = moveInput(s, c, piece, p * sourceWidth, &err);
            if (got < p * sourceWidth) {
                *error = fail(r, err ? err : 25);
                break;
            }
            int64_t count = p;
            int64_t res = r->numberConverter(uint64_t(raw) | uint64_t(kind) << 8, out + done * width, piece, &count);
            done += p;
            if (res != 0) *error = fail(r, int(res));
        }
    }
    // The values taken are off the run and off the expression.
    r->exprsOwed = r->exprsOwed > done ? r->exprsOwed - done : 0;
    if (done >= r->runCount) {
        r->runCount = 1;
        int e = ts_reader_close_token(r, s, c);
        r->text.state = 0;
        if (!*error) *error = e;
    } else {
        r->runCount -= done;
        r->text.state = 2;
        r->text.payloadLeft = -1;
    }
    return done;
}

}  // namespace

bool TSArrayTooManyEmptySubLists(const TSArrayCursor *a) {
    constexpr int64_t kMaxEmptySubLists = int64_t(1) << 20;
    int64_t lists = 1;
    for (int64_t i = 0; i < a->rank; ++i) {
        if (a->dimensions[i] == 0) return lists > kMaxEmptySubLists;
        // The product cannot overflow because the dimensions above the
        // first zero were checked when the shape was read (their product
        // stays below the count limit, 2^31) and `lists` is held at the cap
        // plus one: at most (2^20 + 1) * 2^31, far below 2^63.
        if ((lists *= a->dimensions[i]) > kMaxEmptySubLists) lists = kMaxEmptySubLists + 1;
    }
    return false;
}

int TSArrayElementWidth(TSNumberConverter converter, int kind) {
    if (!TSIsBinaryKind(unsigned(kind) & 0xFF)) return -1;
    int w = TSBinaryKindWidth(unsigned(kind) & 0xFF);
    if (w < 0 && converter) {
        int64_t n = converter(uint64_t(kind) & 0xFF, nullptr, nullptr, nullptr);
        w = (n > 0 && n <= 16) ? int(n) : -1;
    }
    return w > 0 ? w : -1;
}

int TSTransferArrayGetKind(TSTokenWriter *w, device_kebab *ws, TSChunkBuffer *wb, TSTokenReader *r, device_kebab *s,
                           TSStreamCursor *c, TSArrayCursor *a, int *kind) {
    *kind = 0;
    std::memset(static_cast<void *>(a), 0, sizeof *a);
    TSLinkMark mark;
    if (TSLinkMark::capture(&mark, r, c) != 0) {
        TSLinkMark::release(c, &mark);
        return fail(r, 8);
    }
    int raw = 0;
    int e = TSTokenReader::getRawKind(r, s, c, &raw);
    if (!e && raw == 'A') {
        int first = 0;
        e = TSArrayCursor::readShape(a, r, s, c, &first);
        a->elementKind = first;
    } else if (!e) {
        a->nested = 1;
        e = readNestedShape(a, r, s, c);
    }
    if (!e) {
        a->reader = r;
        a->stream = s;
        a->input = c;
        TSArrayCursor::init(a, a->nested ? checkSublist : nullptr);
        if (a->elementsLeft == 0) a->elementKind = '.';
        if (w) e = TSTokenWriter::putArray(w, ws, wb, a);
    }
    if (e) {
        int code = e;
        TSArrayCursor::freeBuffers(a);
        std::memset(static_cast<void *>(a), 0, sizeof *a);
        TSTokenReader::seekMark(r, s, c, &mark, 0);
        TSLinkMark::release(c, &mark);
        return fail(r, code);
    }
    TSLinkMark::release(c, &mark);
    *kind = int(TSNormalKindOf(unsigned(a->elementKind)));
    if (*kind == 0x100) *kind = a->elementKind;
    return 0;
}

int TSArrayDeliver(TSArrayCursor *a) {
    // Every count is known once the shape is read: the walk only starts over.
    if (!a || a->validityTag != TSArrayCursor::kValidityTag) return 3;
    return TSArrayCursor::init(a, a->boundaryFunction) == 0 ? 0 : 3;
}

int TSArrayGetNumbers(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, TSArrayCursor *a, void *buffer,
                      int64_t *n, int kind) {
    int width = TSArrayElementWidth(r->numberConverter, kind);
    if (width <= 0) return fail(r, 3);
    int64_t asked = *n;
    if (asked <= 0) return 0;
    int64_t left = asked;
    if (a && left > a->elementsLeft) left = a->elementsLeft;
    int64_t notAsked = asked - left;
    auto *out = static_cast<uint8_t *>(buffer);
    int e = 0;
    while (left > 0) {
        int64_t room = left;
        if (a && a->rank > 0) {
            int64_t &inner = a->counters[a->rank - 1];
            if (inner == 0) {
                a->error = 0;
                if (!TSArrayCursor::carry(a, a->rank - 1)) {
                    e = a->error ? a->error : fail(r, 3);
                    break;
                }
                continue;
            }
            room = std::min(room, inner);
        }
        int raw = 0;
        if ((e = TSTokenReader::getRawKind(r, s, c, &raw))) break;
        int64_t got = -1;
        if (TSIsBinaryKind(unsigned(raw)) && r->runCount > 0 && r->text.state == 1)
            got = takeRun(r, s, c, unsigned(raw), out, std::min(room, r->runCount), kind, width, &e);
        if (got < 0) {
            if ((e = TSTokenReader::getNumber(r, s, c, out, kind))) break;
            got = 1;
        }
        out += got * width;
        left -= got;
        if (a) {
            if (a->rank > 0) a->counters[a->rank - 1] -= got;
            a->elementsLeft -= got;
        }
        if (e) break;
    }
    *n = left + notAsked;
    return e;
}
