#pragma once
// A token reader over bytes that arrive in slices (with a pause, "nothing
// readable now", after each when asked), a token writer into a chunk buffer,
// and a driver that reads whole expressions as a list of events.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TSChunkBuffer.h"
#include "TSConvertNumbers.h"
#include "TSDeviceStream.h"
#include "TSFeatureRecord.h"
#include "TSNumericFormats.h"
#include "TSStreamCursor.h"
#include "TSStringDictionary.h"
#include "TSTextCodec.h"
#include "TSTokenReader.h"
#include "TSTokenWriter.h"

namespace token_test {

// Allocation with a fault to inject: the Nth allocation from now fails.
inline int64_t &liveBlocks() {
    static int64_t n = 0;
    return n;
}
inline int64_t &failCountdown() {
    static int64_t n = 0;
    return n;
}
inline size_t &largestAllocation() {
    static size_t n = 0;
    return n;
}
inline void *testAllocate(size_t n) {
    if (failCountdown() > 0 && --failCountdown() == 0) return nullptr;
    if (n > largestAllocation()) largestAllocation() = n;
    void *p = std::malloc(n ? n : 1);
    if (p) ++liveBlocks();
    return p;
}
inline void testFree(void *p) {
    if (p) --liveBlocks();
    std::free(p);
}
inline void *dataAllocate(void *, size_t n) { return testAllocate(n); }
inline void dataFree(void *, void *p) { testFree(p); }

inline std::string hexOf(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Every encoding, every binary kind the tests use, runs of 161, 228 and 246.
inline TSFeatureRecord settings(TSTextCodec *codec, bool shortCounts, bool runs, bool packed) {
    TSFeatureRecord f{};
    f.features = 0;
    if (shortCounts) f.features |= TSFeatureShortCounts;
    if (runs) f.features |= TSFeatureRuns;
    if (packed) f.features |= TSFeaturePackedArrays;
    f.numberConverter = TSConvertNumbers;
    f.codec = codec;
    f.codecInterface = TSTextCodecInterface;
    for (unsigned k : {0xA1u, 0xE2u, 0xE4u, 0xE6u, 0xF4u, 0xF6u, 0xF8u, 0xA2u, 0xA4u, 0xA6u, 0xB4u, 0xB6u})
        f.tokenSet.add(k & 0x7F);
    for (unsigned k : {0xA1u, 0xE4u, 0xF6u}) f.runKinds.add(k & 0x7F);
    for (int m = 1; m <= 7; ++m) f.encodingSet.words[0] |= uint64_t(1) << m;
    f.sixDigitEscapes = 1;
    return f;
}

// Input that arrives `slice` bytes at a time; with pauses, every slice is
// followed by one "nothing now".
struct SlicedInput {
    std::string bytes;
    size_t at = 0;
    size_t slice = 64;
    bool pauses = false;
    bool paused = false;

    static int64_t fill(TSChunkBuffer *b, uint8_t **, uintptr_t *) {
        auto *self = static_cast<SlicedInput *>(b->hookData);
        if (self->at >= self->bytes.size()) return 0;
        if (self->pauses && !self->paused) {
            self->paused = true;
            return 0;
        }
        self->paused = false;
        size_t n = std::min(self->slice, self->bytes.size() - self->at);
        int64_t w = TSChunkBuffer::write(b, self->bytes.data() + self->at, int64_t(n));
        if (w > 0) self->at += size_t(w);
        return w;
    }
};

// The link's input frame: a copied cursor reads a clone of the input buffer.
inline constexpr auto inputState = TSStreamCursor::chunkBufferState;

// A reader over sliced input.
struct ReaderRig {
    SlicedInput input;
    TSChunkBuffer *base = nullptr;
    TSStreamAllocator allocator{};
    TSStreamCursor cursor{};
    TSTokenReader reader{};

    // slice 0: every byte is in the input buffer from the start, in chunks
    // of `chunkSize` bytes.
    ReaderRig(TSTextCodec *codec, const std::string &bytes, size_t slice, bool pauses,
              TSStringDictionary *symbols = nullptr, TSStringDictionary *strings = nullptr, int64_t chunkSize = 0) {
        input.bytes = bytes;
        input.slice = slice;
        input.pauses = pauses;
        TSChunkBufferHooks hooks{nullptr, nullptr, SlicedInput::fill, &input};
        int err = 0;
        base = TSChunkBuffer::createWithFunctions(testAllocate, testFree, slice ? &hooks : nullptr, chunkSize,
                                                  nullptr, &err);
        if (!slice) {
            TSChunkBuffer::write(base, bytes.data(), int64_t(bytes.size()));
            input.at = bytes.size();
        }
        allocator.allocateFunction = dataAllocate;
        allocator.freeFunction = dataFree;
        TSStreamState state{reinterpret_cast<uintptr_t>(base), nullptr, inputState};
        TSStreamCursor::init(&cursor, &allocator, state);
        TSTokenReader::init(&reader, TSConvertNumbers, codec, TSTextCodecInterface, dataAllocate, dataFree, nullptr,
                            TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, symbols, strings);
    }
    ~ReaderRig() {
        TSTokenReader::release(&reader);
        TSStreamCursor::release(&cursor, nullptr);
        TSChunkBuffer::release(base);
    }
    ReaderRig(const ReaderRig &) = delete;
    ReaderRig &operator=(const ReaderRig &) = delete;
};

// A writer into a chunk buffer (no device stream).
struct WriterRig {
    TSChunkBuffer *out = nullptr;
    TSTokenWriter writer{};

    explicit WriterRig(const TSFeatureRecord &f, TSStringDictionary *symbols = nullptr,
                       TSStringDictionary *strings = nullptr, uint8_t coded = 0) {
        int err = 0;
        out = TSChunkBuffer::createWithFunctions(testAllocate, testFree, nullptr, 0, nullptr, &err);
        TSTokenWriter::init(&writer, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), coded, symbols,
                            strings);
    }
    ~WriterRig() {
        TSTokenWriter::release(&writer);
        TSChunkBuffer::release(out);
    }
    WriterRig(const WriterRig &) = delete;
    WriterRig &operator=(const WriterRig &) = delete;

    std::string bytes() {
        int err = 0;
        TSChunkBuffer *view = TSChunkBuffer::clone(out, &err);
        std::string s;
        char piece[4096];
        for (;;) {
            int64_t n = TSChunkBuffer::read(view, piece, sizeof piece);
            if (n <= 0) break;
            s.append(piece, size_t(n));
        }
        TSChunkBuffer::release(view);
        return s;
    }
};

// A loopback link: what the writer puts into its (small) window comes back
// as the link's own input, read through a cursor attached to the stream.
struct LoopbackRig {
    device_kebab *stream = nullptr;
    TSChunkBuffer *input = nullptr;
    TSTokenWriter writer{};

    LoopbackRig(const TSFeatureRecord &f, int64_t window) {
        stream = new device_kebab;
        stream->loopback = 1;
        stream->useCount = 1;
        device_kebab::activate(stream, testAllocate);
        stream->windowSize = stream->windowLeft = window;
        int err = 0;
        input = TSChunkBuffer::createWithFunctions(testAllocate, testFree, nullptr, 0, nullptr, &err);
        TSTokenWriter::init(&writer, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
    }
    ~LoopbackRig() {
        TSTokenWriter::release(&writer);
        device_kebab::releaseLoopbackWindow(stream, testFree);
        delete stream;
        TSChunkBuffer::release(input);
    }
    LoopbackRig(const LoopbackRig &) = delete;
    LoopbackRig &operator=(const LoopbackRig &) = delete;
};

// Reads whole expressions as events; every call that finds nothing readable
// now (25) is made again, as a caller waiting on a link would.
struct Driver {
    ReaderRig &rig;
    std::vector<std::string> events;
    int error = 0;
    int retries = 1 << 22;  // calls made after "nothing readable now"
    int depth = 0;
    int textKinds = TSEncodingUTF8;  // the kinds text is read in
    // 0: numbers are read in the kind they came as; else every number
    // (binary or text) is asked for in this kind first, and read as it came
    // when the reader refuses (a value that does not fit stays readable).
    unsigned numberKind = 0;

    template <class F>
    int again(F f) {
        for (int tries = 0; tries < retries; ++tries) {
            int e = f();
            if (e != 25) return e;
        }
        return 25;
    }

    static unsigned nativeOf(unsigned raw) {
        bool real = raw & 0x10;
        switch (TSBinaryKindWidth(raw)) {
        case 1: return 161;
        case 2: return 226;
        case 4: return real ? 244 : 228;
        case 8: return real ? 246 : 230;
        default: return 248;
        }
    }

    bool text(char prefix) {
        TSTokenReader *r = &rig.reader;
        std::string s(1, prefix);
        // Small pieces, to cross many boundaries. A piece that cannot hold
        // the next character (a peer's escaped text passes through as it
        // stands, and "\\x" takes any number of digits) is doubled, as a
        // caller would.
        std::vector<uint8_t> piece(7);
        for (;;) {
            uint8_t *cur = piece.data();
            int kinds = textKinds;
            int64_t left = 0;
            int e = again([&] { return TSTokenReader::getConvertedChars(r, nullptr, &rig.cursor, &left, &cur, piece.data() + piece.size(), &kinds, '?'); });
            if (e) return (error = e), false;
            s.append(reinterpret_cast<char *>(piece.data()), size_t(cur - piece.data()));
            if (r->text.state == 2 && r->text.payloadLeft == -1) break;
            if (cur == piece.data()) piece.resize(piece.size() * 2);
        }
        events.push_back(s);
        return true;
    }

    void number(unsigned native, const uint8_t *value) {
        char buf[64];
        switch (native) {
        case 161: std::snprintf(buf, sizeof buf, "i%u", unsigned(value[0])); break;
        case 226: { int16_t v; std::memcpy(&v, value, 2); std::snprintf(buf, sizeof buf, "i%d", int(v)); break; }
        case 228: { int32_t v; std::memcpy(&v, value, 4); std::snprintf(buf, sizeof buf, "i%d", v); break; }
        case 230: { long long v; std::memcpy(&v, value, 8); std::snprintf(buf, sizeof buf, "i%lld", v); break; }
        case 244: { float v; std::memcpy(&v, value, 4); std::snprintf(buf, sizeof buf, "r%.9g", double(v)); break; }
        default: { double v; std::memcpy(&v, value, 8); std::snprintf(buf, sizeof buf, "r%.17g", v); break; }
        }
        events.push_back(buf);
    }

    bool expression() {
        TSTokenReader *r = &rig.reader;
        TSStreamCursor *c = &rig.cursor;
        int kind = 0;
        if ((error = again([&] { return TSTokenReader::getNextKind(r, nullptr, c, &kind); }))) return false;
        unsigned raw = unsigned(r->text.tokenKind);
        if (kind == 'F') {
            int64_t n = 0;
            if ((error = again([&] { return TSTokenReader::getArgCount(r, nullptr, c, &n); }))) return false;
            events.push_back("F" + std::to_string(n));
            if (++depth > 200) return (error = -2), false;
            for (int64_t i = 0; i <= n; ++i)
                if (!expression()) return false;
            --depth;
            return true;
        }
        if ((kind == '#' || kind == '"') && (raw == 'O' || raw == 'Q')) {
            int64_t count = 0;
            if ((error = again([&] { return TSTokenReader::getRawArgCount(r, nullptr, c, &count); }))) return false;
            uint16_t code = 0;
            if ((error = again([&] { return TSTokenReader::getNumber(r, nullptr, c, &code, 0xE2); }))) return false;
            uint8_t *t = nullptr;
            int64_t n = 0;
            if ((error = TSTokenReaderLookupCode(r, int(raw), code, &t, &n))) return false;
            events.push_back(std::string(1, char(kind)) + std::string(reinterpret_cast<char *>(t), size_t(n)));
            dataFree(nullptr, t);
            return true;
        }
        if (kind == '#' || kind == '"') return text(char(kind));
        if ((kind == '+' || kind == '*') && numberKind != 0) {
            uint8_t value[16];
            int e = again([&] { return TSTokenReader::getNumber(r, nullptr, c, value, int(numberKind)); });
            if (e == 0) return number(numberKind, value), true;
            // Not representable in that kind: the token is still there.
            if (e != 7) return (error = e), false;
        }
        if ((kind == '+' || kind == '*') && TSIsBinaryKind(raw)) {
            unsigned native = nativeOf(raw);
            uint8_t value[16];
            if ((error = again([&] { return TSTokenReader::getNumber(r, nullptr, c, value, int(native)); }))) return false;
            number(native, value);
            return true;
        }
        if (kind == '+' || kind == '*') return text(char(kind));
        // Raw kinds: the payload as it stands.
        std::string data;
        for (;;) {
            uint8_t piece[5];
            int64_t got = 0;
            if ((error = again([&] { return TSTokenReader::getBytes(r, nullptr, c, piece, sizeof piece, &got); }))) return false;
            data.append(reinterpret_cast<char *>(piece), size_t(got));
            if (r->text.payloadLeft == -1) break;
        }
        char head[16];
        std::snprintf(head, sizeof head, "raw%02x:", raw);
        events.push_back(head + hexOf(data));
        return true;
    }
};

}  // namespace token_test
