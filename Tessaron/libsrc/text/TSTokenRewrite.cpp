// Rewrites: the reader presents input in another form than it arrived in by
// building replacement bytes in a fresh chunk buffer and pushing it as a
// frame on its stream cursor. Every rewrite builds its bytes completely
// before it takes anything more from the input, so a rewrite that cannot get
// memory leaves no frame and loses nothing.
#include <cstring>

#include "TSLinkMark.h"
#include "TSTokenInput.h"
#include "TSTokenReader.h"
#include "TSTokenWriter.h"

using namespace tstoken;

int ts_reader_binary_width(TSTokenReader *r, unsigned kind);
int ts_reader_close_token(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);
int ts_reader_finish_separator(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);
unsigned ts_native_number(unsigned kind, const uint8_t *bytes, uint8_t *out);

namespace {

int fail(TSTokenReader *r, int code) {
    r->errorCode = code;
    return code;
}

// Bytes of a replacement, gathered on the stack and put in a buffer at once.
struct Bytes {
    uint8_t data[4096];
    int64_t size = 0;
    bool add(const void *p, int64_t n) {
        if (size + n > int64_t(sizeof data)) return false;
        std::memcpy(data + size, p, size_t(n));
        size += n;
        return true;
    }
    bool byte(uint8_t b) { return add(&b, 1); }
    bool count(int64_t n) {
        uint8_t room[24];
        uint8_t *p = ts_format_count(uint64_t(n), true, room + sizeof room);
        return add(p, room + sizeof room - p);
    }
    // The one-byte character count of a 'B' payload: short form, or a blank.
    bool byteCount(int64_t n) { return byte(n < 64 ? uint8_t(0x40 | n) : uint8_t(' ')); }
};

TSChunkBuffer *newBuffer(TSStreamCursor *c, const uint8_t *bytes, int64_t n) {
    int err = 0;
    TSChunkBuffer *b = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0, nullptr, &err);
    if (!b) return nullptr;
    if (n > 0 && TSChunkBuffer::write(b, bytes, n) != n) {
        TSChunkBuffer::release(b);
        return nullptr;
    }
    return b;
}

}  // namespace

// Pushes a buffer of replacement bytes above the cursor's input: 0 or 8 (the
// buffer then stays the caller's).
int ts_push_rewrite(TSStreamCursor *c, TSChunkBuffer *bytes,
                    int (*stateFunction)(int, TSStreamState *, TSStreamFrameStack *)) {
    TSStreamFrame *f = TSStreamFrameStack::reserveFrame(c->stack);
    if (!f) return 8;
    if (f->state.value && f->state.f && f->state.f(1, &f->state, c->stack)) f->state.f(2, &f->state, c->stack);
    f->state = TSStreamState{reinterpret_cast<uintptr_t>(bytes), nullptr, stateFunction ? stateFunction : TSStreamCursor::chunkBufferState};
    f->link = nullptr;
    if (TSStreamCursor::pushFrame(c) != 0) {
        f->state = TSStreamState{};
        return 8;
    }
    return 0;
}

int TSTokenReader::rewriteLegacyNumber(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    int64_t n;
    if (readCount(r, s, c, &n) != 0) return 0;
    Bytes b;
    bool fits = b.count(n + 3) && b.byte('B') && b.byte('~') && b.byte(n <= 60 ? uint8_t(0x40 | n) : uint8_t(' '));
    TSChunkBuffer *frame = fits ? newBuffer(c, b.data, b.size) : nullptr;
    if (!frame || ts_push_rewrite(c, frame, nullptr) != 0) {
        if (frame) TSChunkBuffer::release(frame);
        // The length stays known, so the next call goes on from here.
        r->countPurpose = 1;
        r->countSoFar = n;
        r->countDigits = -1;
        fail(r, 8);
        return 0;
    }
    int kind = r->text.tokenKind == 'I' ? '+' : '*';
    r->text.tokenKind = uint64_t(kind);
    r->text.state = 1;
    return kind;
}

int TSTokenReader::rewriteBinaryAsText(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    unsigned k = unsigned(r->text.tokenKind);
    int width = ts_reader_binary_width(r, k);
    if (width <= 0 || !r->numberConverter) {
        fail(r, 2);
        return 0;
    }
    int err = 0;
    r->numberHave += int(moveInput(s, c, r->numberBytes + r->numberHave, width - r->numberHave, &err));
    if (r->numberHave < width) {
        fail(r, err ? err : 25);
        return 0;
    }
    bool real = (k & 0x10) != 0;
    Bytes b;
    auto addValue = [&](const uint8_t *value) {
        uint8_t text[64], native[16];
        int64_t count = sizeof text;
        unsigned from = ts_native_number(k, value, native);
        if (r->numberConverter(from | (real ? 0x2A00u : 0x2B00u), text, native, &count) != 0) return false;
        return b.count(count + 3) && b.byte('B') && b.byte('~') && b.byteCount(count) &&
               b.add(text + text[0], count);
    };
    if (!addValue(r->numberBytes)) {
        fail(r, 8);
        return 0;
    }
    // Further values of a run that are already here go along; they are taken
    // from the input only once the replacement stands.
    int64_t total = r->runCount > 0 ? r->runCount : 1;
    int64_t more = 0;
    const uint8_t *view = c->view;
    while (1 + more < total && view && c->viewEnd - view >= width * (more + 1) && b.size < 3800)
        if (!addValue(view + more * width)) break;
        else ++more;
    int64_t converted = 1 + more;
    int64_t remaining = total - converted;
    if (remaining > 0 && !(b.byte('\n') && b.byte('P') && b.count(remaining) && b.byte(uint8_t(k)))) {
        fail(r, 8);
        return 0;
    }
    TSChunkBuffer *frame = newBuffer(c, b.data, b.size);
    if (!frame) {
        fail(r, 8);
        return 0;
    }
    c->view += more * width;
    if (ts_push_rewrite(c, frame, nullptr) != 0) {
        c->view -= more * width;
        TSChunkBuffer::release(frame);
        fail(r, 8);
        return 0;
    }
    r->numberHave = 0;
    r->runCount = r->runCount > 0 ? converted : 0;
    int kind = real ? '*' : '+';
    r->text.tokenKind = uint64_t(kind);
    r->text.state = 1;
    r->text.payloadLeft = -1;
    return kind;
}

int TSTokenReader::rewriteTextAsBytes(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    TSLinkMark mark;
    if (TSLinkMark::capture(&mark, r, c) != 0) {
        TSLinkMark::release(c, &mark);
        fail(r, 8);
        return 0;
    }
    int kind = int(r->text.tokenKind);
    int64_t owed = r->exprsOwed;
    int64_t run = r->runCount;
    int e = readLength(r, s, c);
    int kinds = TSEncodingEscaped;
    int64_t left = 0;
    uint8_t *none = nullptr;
    if (!e) e = getConvertedChars(r, s, c, &left, &none, nullptr, &kinds, '?');
    int64_t size = getConvertedLength(r);
    bool done = r->text.state == 2 && r->text.payloadLeft == -1;
    if (done) size = 0;
    TSChunkBuffer *frame = nullptr;
    if (!e) {
        int cerr = 0;
        frame = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0, nullptr, &cerr);
        if (!frame) e = 8;
    }
    if (!e) {
        uint8_t room[24];
        uint8_t *p = ts_format_count(uint64_t(size < 0 ? 0 : size), true, room + sizeof room);
        if (TSChunkBuffer::write(frame, p, room + sizeof room - p) != room + sizeof room - p) e = 8;
    }
    while (!e && !done) {
        uint8_t piece[1024];
        uint8_t *cur = piece;
        e = getConvertedChars(r, s, c, &left, &cur, piece + sizeof piece, &kinds, '?');
        if (!e && cur > piece && TSChunkBuffer::write(frame, piece, cur - piece) != cur - piece) e = 8;
        done = r->text.state == 2 && r->text.payloadLeft == -1;
        if (!e && !done && cur == piece) e = 25;
    }
    if (!e) e = ts_reader_finish_separator(r, s, c);
    // A value of a run that others follow has no separator of its own: the
    // run's values stay counted with this one, whose close passes on to the
    // next of them. The last value, or a token of its own, ends with one.
    if (!e && run <= 1 && TSChunkBuffer::putByte(frame, '\n') < 0) e = 8;
    if (!e) {
        r->runCount = run > 1 ? run : 0;
        e = ts_push_rewrite(c, frame, nullptr);
    }
    if (e) {
        if (frame) TSChunkBuffer::release(frame);
        seekMark(r, s, c, &mark, 0);
        TSLinkMark::release(c, &mark);
        fail(r, e);
        return 0;
    }
    TSLinkMark::release(c, &mark);
    r->exprsOwed = owed;
    r->text.state = 1;
    r->text.tokenKind = uint64_t(kind);
    r->text.payloadLeft = -1;
    r->text.charsLeft = -1;
    r->countPurpose = 0;
    return kind;
}

int TSTokenReader::pushBackNumber(TSTokenReader *r, device_kebab *, TSStreamCursor *c, int kind, const void *value,
                                  int width) {
    Bytes b;
    b.add(value, width);
    b.byte('\n');
    if (r->runCount > 0) {
        b.byte('P');
        b.count(r->runCount);
        b.byte(uint8_t(kind));
    }
    TSChunkBuffer *frame = newBuffer(c, b.data, b.size);
    if (!frame || ts_push_rewrite(c, frame, nullptr) != 0) {
        if (frame) TSChunkBuffer::release(frame);
        fail(r, 8);
        return 0;
    }
    r->runCount = 0;
    r->countPurpose = 0;
    ++r->exprsOwed;
    r->text.state = 1;
    r->text.tokenKind = uint64_t(kind);
    r->text.tokenLayerWord = 0;
    r->text.charsLeft = -1;
    r->text.payloadLeft = -1;
    return kind;
}

int TSTokenReader::pushBackText(TSTokenReader *r, device_kebab *, TSStreamCursor *c, int kind, const uint8_t *text,
                                int64_t length) {
    int err = 0;
    TSChunkBuffer *frame = TSChunkBuffer::createWithFunctions(c->base->allocate, c->base->free, nullptr, 0, nullptr, &err);
    Bytes b;
    bool ok = frame && b.count(length + 3) && b.byte('B') && b.byte('~') && b.byteCount(length);
    if (ok) ok = TSChunkBuffer::write(frame, b.data, b.size) == b.size;
    if (ok && length) ok = TSChunkBuffer::write(frame, text, length) == length;
    b.size = 0;
    // A separator the input still owes closes the value again when it is
    // read back; otherwise the replacement carries its own.
    bool owed = r->countPurpose == 3;
    if (!owed) b.byte('\n');
    if (!owed && r->runCount > 0) {
        b.byte('P');
        b.count(r->runCount);
        b.byte(uint8_t(r->text.tokenKind));
    }
    if (ok && b.size) ok = TSChunkBuffer::write(frame, b.data, b.size) == b.size;
    if (!ok || ts_push_rewrite(c, frame, nullptr) != 0) {
        if (frame) TSChunkBuffer::release(frame);
        fail(r, 8);
        return 0;
    }
    r->runCount = 0;
    r->countPurpose = 0;
    ++r->exprsOwed;
    r->text.state = 1;
    r->text.tokenKind = uint64_t(kind);
    r->text.tokenLayerWord = 0;
    r->text.charsLeft = -1;
    r->text.payloadLeft = -1;
    return kind;
}
