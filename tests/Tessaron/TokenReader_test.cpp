// Token reader and writer behaviour: numbers that do not fit, rewrites,
// marks, skipping, memory faults, hostile input, dictionaries and escapes.
#include <gtest/gtest.h>

#include <thread>

#include "TSArrayCursor.h"
#include "TSLinkMark.h"
#include "TokenTestSupport.h"

namespace token_reader_test {
using namespace token_test;

namespace {

// Builds token streams by hand from small helpers and compares what the reader, the writer and the
// array cursor make of them with exact events, bytes and error codes. A count below 64 is one byte
// with 0x40 set, so 5 is 0x45, while 70 is written as "70 ". Reader tests put the input in a
// ReaderRig, often in small slices, and let a Driver collect events; writer tests read back the
// bytes of a WriterRig. The fault countdown, the live block count and the largest allocation are
// shared by all tests, so a test must reset what it uses.
std::string count(int64_t n, bool shortForm = true) {
    if (shortForm && n < 64) return std::string(1, char(0x40 | n));
    return std::to_string(n) + " ";
}
// The inner count is in characters, so UTF-8 continuation bytes are passed over, while the outer
// one is in bytes. "caf\xC3\xA9" has 4 characters in 5 bytes, and its payload is 2 + 1 + 5 = 8
// bytes long.
std::string symbol(const std::string &name) {
    int64_t chars = 0;
    for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
    std::string payload = "D~" + count(chars) + name;
    return "#" + count(payload.size()) + payload + "\n";
}
// Copies the value in the byte order of the host, which the expected kind 0xE4 therefore has to
// match.
std::string int32Token(int32_t v) { return std::string("\xE4", 1) + std::string(reinterpret_cast<char *>(&v), 4) + "\n"; }

// Gives each test its own codec and a disarmed fault countdown.
class TokenReader : public ::testing::Test {
protected:
    void SetUp() override {
        int64_t n = 64;
        char stamp[64];
        codec = TSTextCodecCreate(std::malloc, std::free, &iface, &set, stamp, &n);
        failCountdown() = 0;
    }
    void TearDown() override {
        // Disarmed again here, because an ASSERT that fails leaves the test at once, possibly with
        // the countdown still set.
        failCountdown() = 0;
        TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    }
    // Reads whole expressions and returns their events, so that two encodings of one value can be
    // compared. A failed expression is reported, but the loop goes on and the events gathered so
    // far are still returned.
    std::vector<std::string> read(const std::string &input, int expressions = 1, size_t slice = 64) {
        ReaderRig rig(codec, input, slice, true);
        Driver d{rig, {}, 0};
        for (int i = 0; i < expressions; ++i) EXPECT_TRUE(d.expression()) << "error " << d.error;
        return d.events;
    }
    TSTextCodec *codec = nullptr;
    int (*iface)(TSTextCodec *, int, TSTextCodecContext *, TSTextCodecContext *, const TSTextEncodingSet *) = nullptr;
    TSTextEncodingSet set{};
};

TEST_F(TokenReader, NumberThatDoesNotFitStaysReadable) {
    // An i64 read as i16: 7, and the owed count is as before; then as i64.
    int64_t big = 1234567890123LL;
    std::string input = "F" + count(1) + symbol("f") + "\xE6" + std::string(reinterpret_cast<char *>(&big), 8) + "\n";
    ReaderRig rig(codec, input, 64, false);
    TSTokenReader *r = &rig.reader;
    int kind = 0;
    int64_t n = 0;
    ASSERT_EQ(TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind), 0);
    ASSERT_EQ(TSTokenReader::getArgCount(r, nullptr, &rig.cursor, &n), 0);
    // Passes over the head f, so that the number is the next token.
    ASSERT_EQ(TSTokenReader::skipExpressions(r, nullptr, &rig.cursor, 1), 0);
    ASSERT_EQ(TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind), 0);
    int64_t owed = r->exprsOwed;
    int16_t small = 0;
    // The refusal must consume nothing: the owed count stays as it was, and the same token is then
    // read at its full width.
    EXPECT_EQ(TSTokenReader::getNumber(r, nullptr, &rig.cursor, &small, 0xE2), 7);
    EXPECT_EQ(r->exprsOwed, owed);
    int64_t back = 0;
    EXPECT_EQ(TSTokenReader::getNumber(r, nullptr, &rig.cursor, &back, 0xE6), 0);
    EXPECT_EQ(back, big);
    // The number was the only argument, so reading it settles the last expression owed.
    EXPECT_EQ(r->exprsOwed, 0);

    // "300" as a byte: 7; then as a 16-bit integer.
    std::string text = "+" + count(6) + "B~" + count(3) + "300\n";
    // With slices of one byte the calls have to go through d.again, since a single call may find
    // the token incomplete.
    ReaderRig rig2(codec, text, 1, true);
    r = &rig2.reader;
    uint8_t byte = 0;
    Driver d{rig2, {}, 0};
    // 300 is above 255, the largest value of a byte, but fits the 16-bit read that follows.
    EXPECT_EQ(d.again([&] { return TSTokenReader::getNumber(r, nullptr, &rig2.cursor, &byte, 0xA1); }), 7);
    int16_t v = 0;
    EXPECT_EQ(d.again([&] { return TSTokenReader::getNumber(r, nullptr, &rig2.cursor, &v, 0xE2); }), 0);
    EXPECT_EQ(v, 300);
}

TEST_F(TokenReader, DoublesGoAsThePeerTakesThem) {
    double value = 0.1;
    // A peer without 0xF6: '*' text equal to %.17g.
    TSFeatureRecord f = settings(codec, true, false, false);
    // An empty set means that the peer takes no binary number kind, which forces the text form.
    f.tokenSet = TSBitSet128{};
    WriterRig text(f);
    ASSERT_EQ(TSTokenWriter::putNumber(&text.writer, nullptr, text.out, &value, 0xF6), 0);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.17g", value);
    std::string digits = printed;
    // 0.1 prints as 0.10000000000000001, 19 characters. The payload adds the letter, the separator
    // and a one-byte count, so its length is 22.
    EXPECT_EQ(text.bytes(), "*" + count(digits.size() + 3) + "B~" + count(digits.size()) + digits + "\n");
    // A peer whose row gives 64-bit reals as 0xB6 (most significant byte first).
    f.tokenSet.add(0xB6 & 0x7F);
    WriterRig swapped(f);
    // The row has to be set before the number is written, since it decides the kind and the byte
    // order used for it.
    TSTokenWriter::setPeerFormatRow(&swapped.writer, &TSBuiltinNumericFormatTable[0]);
    ASSERT_EQ(TSTokenWriter::putNumber(&swapped.writer, nullptr, swapped.out, &value, 0xF6), 0);
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // The expected bytes are the host's own, reversed, which presumes a little-endian host.
    bits = __builtin_bswap64(bits);
    EXPECT_EQ(swapped.bytes(), "\xB6" + std::string(reinterpret_cast<char *>(&bits), 8) + "\n");
}

TEST_F(TokenReader, RunAskedAsTextGivesTextForWhatArrivedThenTheRest) {
    std::string values;
    for (int32_t v : {1, -2, 3, 40, 500}) values += std::string(reinterpret_cast<char *>(&v), 4);
    std::string input = "F" + count(5) + symbol("f") + "P" + count(5) + "\xE4" + values + "\n";
    // Nine bytes are held back: two values of four bytes each and the newline. Three complete
    // values have arrived when the text is first asked for.
    size_t firstPart = input.size() - 9;  // the last two values and the newline come later
    ReaderRig rig(codec, input, firstPart, true);
    TSTokenReader *r = &rig.reader;
    Driver d{rig, {}, 0};
    int kind;
    int64_t n;
    ASSERT_EQ(d.again([&] { return TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind); }), 0);
    ASSERT_EQ(TSTokenReader::getArgCount(r, nullptr, &rig.cursor, &n), 0);
    // Reads the head f, which becomes event 0, so the numbers start at events[1].
    ASSERT_TRUE(d.expression());
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(d.again([&] { return TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind); }), 0);
        // The first three values were turned into text together. At the fourth the reader must be
        // back on a binary run with the two values that came late.
        if (i == 3) {
            EXPECT_EQ(r->text.tokenKind, 0xE4u) << "the rest follows as a binary run";
            EXPECT_EQ(r->runCount, 2);
        }
        int64_t length = 0;
        ASSERT_EQ(d.again([&] { return TSTokenReader::getTextLength(r, nullptr, &rig.cursor, &length); }), 0);
        // kind still holds what getNextKind gave: an integer is reported as '+' even while the
        // pending token is the binary 0xE4.
        EXPECT_EQ(kind, '+');
        ASSERT_TRUE(d.text('+'));
    }
    EXPECT_EQ(d.events.back(), "+500");
    EXPECT_EQ(d.events[1], "+1");
    EXPECT_EQ(r->exprsOwed, 0);
}

TEST_F(TokenReader, PackedArrayReadsAsItsNestedForm) {
    // The shape is written as nested heads, the outermost dimension first, and closed by a dot: 2
    // rows of 3 make the 6 elements counted below.
    std::string shape = "F" + count(2) + symbol("List") + "F" + count(3) + symbol("List") + ".";
    std::string values;
    for (int32_t v = 1; v <= 6; ++v) values += std::string(reinterpret_cast<char *>(&v), 4);
    // The element count comes first, then the shape with its length in bytes, then the elements as
    // one run.
    std::string packed = "A" + count(6) + "D" + count(shape.size()) + shape + "\nP" + count(6) + "\xE4" + values + "\n";
    std::string nested = "F" + count(2) + symbol("List");
    for (int row = 0; row < 2; ++row) {
        nested += "F" + count(3) + symbol("List");
        // Row 0 holds 1 to 3 and row 1 holds 4 to 6, so the flat run has to be handed out row by
        // row.
        for (int32_t v = 1; v <= 3; ++v) nested += int32Token(row * 3 + v);
    }
    // Small slices cut inside counts, shape and values; the events must not depend on where the
    // input was cut.
    for (size_t slice : {1, 3, 64}) EXPECT_EQ(read(packed, 1, slice), read(nested, 1, slice)) << slice;
}

TEST_F(TokenReader, MarkBeforeARewrittenTokenReplaysTheSameTokens) {
    // 70 digits need the long count "70 " and span many slices of three bytes, so the rewritten
    // token is built from input that arrives in pieces.
    std::string digits(70, '7');
    std::string input = "F" + count(2) + symbol("f") + "I" + count(70) + digits + "\n" + int32Token(5);
    ReaderRig rig(codec, input, 3, false);
    TSTokenReader *r = &rig.reader;
    Driver d{rig, {}, 0};
    TSLinkMark mark;
    ASSERT_EQ(TSLinkMark::capture(&mark, r, &rig.cursor), 0);
    ASSERT_TRUE(d.expression());
    std::vector<std::string> first = d.events;
    ASSERT_EQ(first[2], "+" + digits);
    ASSERT_EQ(TSTokenReader::seekMark(r, nullptr, &rig.cursor, &mark, 0), 0);
    // The driver appends to events, so they are cleared before each replay that is to be compared.
    d.events.clear();
    ASSERT_TRUE(d.expression());
    EXPECT_EQ(d.events, first);
    // Seeking inside the rewritten token's replay: a mark taken in the middle.
    ASSERT_EQ(TSTokenReader::seekMark(r, nullptr, &rig.cursor, &mark, 0), 0);
    int kind;
    int64_t n;
    ASSERT_EQ(TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind), 0);
    ASSERT_EQ(TSTokenReader::getArgCount(r, nullptr, &rig.cursor, &n), 0);
    ASSERT_EQ(TSTokenReader::skipExpressions(r, nullptr, &rig.cursor, 1), 0);
    // Asking for the kind brings in the rewritten token, so the inner mark lies within its replay
    // and not before it.
    ASSERT_EQ(TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind), 0);
    TSLinkMark inner;
    ASSERT_EQ(TSLinkMark::capture(&inner, r, &rig.cursor), 0);
    d.events.clear();
    ASSERT_TRUE(d.text('+'));
    ASSERT_EQ(TSTokenReader::seekMark(r, nullptr, &rig.cursor, &inner, 0), 0);
    std::vector<std::string> again = d.events;
    d.events.clear();
    ASSERT_TRUE(d.text('+'));
    EXPECT_EQ(d.events, again);
    // Marks are given back through the cursor they were taken from, while the rig still exists.
    TSLinkMark::release(&rig.cursor, &inner);
    TSLinkMark::release(&rig.cursor, &mark);
}

TEST_F(TokenReader, SkippingArraysAndRunsLeavesTheNextTokenIntact) {
    std::string shape = "F" + count(2) + symbol("List") + "F" + count(2) + symbol("List") + ".";
    double values[4] = {1, 2, 3, 4};
    std::string packed = "A" + count(4) + "D" + count(shape.size()) + shape + "\nP" + count(4) + "\xF6" +
                         std::string(reinterpret_cast<char *>(values), 32) + "\n";
    // Three 32-bit values make 12 bytes. The run is skipped as a part of g, so the skip must take
    // the length from the count and the element kind.
    std::string run = "F" + count(3) + symbol("g") + "P" + count(3) + "\xE4" + std::string(12, '\1') + "\n";
    std::string input = packed + run + symbol("next");
    for (size_t slice : {1, 7, 64}) {
        ReaderRig rig(codec, input, slice, false);
        TSTokenReader *r = &rig.reader;
        // The first skip passes the whole array, shape and values, and the second passes g with
        // its run. One byte too many or too few would make the read of "next" fail.
        EXPECT_EQ(TSTokenReader::skipExpressions(r, nullptr, &rig.cursor, 1), 0);
        EXPECT_EQ(TSTokenReader::skipExpressions(r, nullptr, &rig.cursor, 1), 0);
        Driver d{rig, {}, 0};
        ASSERT_TRUE(d.expression()) << d.error;
        EXPECT_EQ(d.events, std::vector<std::string>{"#next"}) << slice;
    }
}

TEST_F(TokenReader, MemoryFaultsInRewritesGiveEightAndTheReadThenSucceeds) {
    std::string shape = "F" + count(2) + symbol("List") + ".";
    // The elements follow as two separate tokens, not as a run.
    std::string packed = "A" + count(2) + "D" + count(shape.size()) + shape + "\n" + int32Token(8) + int32Token(9);
    std::string legacy = "I" + count(3) + "123\n";
    std::string longPayload = ":" + count(100) + std::string(100, 'x') + "\n";
    using Step = int (*)(TSTokenReader *, TSStreamCursor *, std::string *);
    // Brings the reader to the token before the fault is armed, so that only the rewrite in act
    // can meet it.
    auto kindOf = [](TSTokenReader *r, TSStreamCursor *c, std::string *) {
        int k;
        return TSTokenReader::getNextKind(r, nullptr, c, &k);
    };
    // For the legacy number getNextKind itself does the rewrite, so it must be the act and not the
    // preparation.
    auto nothing = [](TSTokenReader *, TSStreamCursor *, std::string *) { return 0; };
    struct Case {
        const char *name;
        std::string input;
        // prepare runs without faults and must succeed; act runs with the countdown armed and is
        // called again after an error, so it must be repeatable from where prepare left the
        // reader.
        Step prepare, act;
        std::string want;
    } cases[] = {
        {"array rewrite", packed, kindOf,
         [](TSTokenReader *r, TSStreamCursor *c, std::string *out) {
             int64_t n = 0;
             int e = TSTokenReader::getArgCount(r, nullptr, c, &n);
             *out = std::to_string(n);
             return e;
         },
         "2"},
        {"legacy number", legacy, nothing,
         [](TSTokenReader *r, TSStreamCursor *c, std::string *out) {
             int k = 0;
             int e = TSTokenReader::getNextKind(r, nullptr, c, &k);
             *out = std::string(1, char(k));
             return e;
         },
         "+"},
        {"binary as text", int32Token(-41), kindOf,
         [](TSTokenReader *r, TSStreamCursor *c, std::string *out) {
             int64_t n = 0;
             int e = TSTokenReader::getTextLength(r, nullptr, c, &n);
             *out = std::to_string(n);
             return e;
         },
         "6"},
        {"text as bytes", symbol("caf\xC3\xA9"), kindOf,
         [](TSTokenReader *r, TSStreamCursor *c, std::string *out) {
             int64_t n = 0;
             // The count sizes the buffer and therefore has to include the escape: 0xE9 becomes
             // \351, which makes 7 bytes for "caf\351". An error leaves before the buffer is made.
             if (int e = TSTokenReader::getRawByteCount(r, nullptr, c, &n)) return e;
             std::string s(size_t(n), '\0');
             int64_t got = 0;
             int e = TSTokenReader::getBytes(r, nullptr, c, s.data(), n, &got);
             *out = s;
             return e;
         },
         "caf\\351"},
        {"payload pointer", longPayload, kindOf,
         [](TSTokenReader *r, TSStreamCursor *c, std::string *out) {
             const uint8_t *p = nullptr;
             int64_t n = 0;
             int e = TSTokenReader::getPayloadPointer(r, nullptr, c, &p, &n);
             // The bytes are copied out before releasePayload gives the pointer back, and the
             // release is made after an error too.
             if (!e) *out = std::string(reinterpret_cast<const char *>(p), size_t(n));
             TSTokenReader::releasePayload(r);
             return e;
         },
         std::string(100, 'x')},
    };
    for (auto &k : cases) {
        int faults = 0;
        // Fails the first allocation of act, then the second, and so on, each time with a fresh
        // reader. If act allocates two times, rounds 1 and 2 meet a fault and round 3 ends the
        // loop.
        for (int64_t nth = 1; nth < 80; ++nth) {
            // Taken before the rig is built and compared after its block has closed, so anything
            // that outlives the rig counts as kept.
            int64_t before = liveBlocks();
            bool faulted;
            {
                // Input in 16-byte chunks: a payload pointer needs its copy.
                ReaderRig rig(codec, k.input, 0, false, nullptr, nullptr, 16);
                std::string out;
                ASSERT_EQ(k.prepare(&rig.reader, &rig.cursor, &out), 0) << k.name;
                // A failed act must leave this frame on top, otherwise the second call would start
                // from a half-made rewrite.
                TSStreamFrame *top = rig.cursor.stack->top;
                failCountdown() = nth;
                int e = k.act(&rig.reader, &rig.cursor, &out);
                // The countdown stands at zero only if the chosen allocation was reached.
                faulted = failCountdown() == 0;
                // Disarmed before the second call, so that this one can succeed.
                failCountdown() = 0;
                // A fault may also be absorbed, with act still returning 0. Such a round is not
                // counted, but its output is checked all the same.
                if (faulted && e != 0) {
                    ++faults;
                    EXPECT_EQ(e, 8) << k.name << " fault " << nth;
                    EXPECT_EQ(rig.cursor.stack->top, top) << k.name << " fault " << nth << ": a frame was pushed";
                    e = k.act(&rig.reader, &rig.cursor, &out);
                }
                EXPECT_EQ(e, 0) << k.name << " fault " << nth;
                EXPECT_EQ(out, k.want) << k.name << " fault " << nth;
            }
            EXPECT_EQ(liveBlocks(), before) << k.name << " fault " << nth << ": memory kept";
            // No fault was met, so each allocation of act has had its turn.
            if (!faulted) break;
        }
        // Without a single reported fault the case would have shown nothing.
        EXPECT_GT(faults, 0) << k.name;
    }
}

TEST_F(TokenReader, HostileInputGetsItsErrorWithoutLargeAllocations) {
    struct Case {
        const char *name;
        std::string input;
        int error;
    } cases[] = {
        {"40-digit count", "F" + std::string(40, '9') + " ", 2},
        {"length 2^40", "\"1099511627776 D~", 2},
        {"shape 2^40 x 2^40", "A" + count(4) + "D" + count(20) + "F1099511627776 F1099511627776 .\n", 2},
        {"shape product unlike the count", "A" + count(5) + "D" + count(("F" + count(2) + symbol("L") + ".").size()) + "F" + count(2) + symbol("L") + ".\n", 2},
        {"stray D", "D" + count(1) + "x\n", 2},
        {"newline inside an expression", "F" + count(2) + symbol("f") + "\n", 24},
        {"end marker inside an expression", "F" + count(2) + symbol("f") + "]", 24},
        {"kind 0", std::string(1, '\0'), 999},
        {"bad separator", "+" + count(4) + "B~" + count(1) + "1X", 2},
        {"letter count digit", "F12x", 2},
        {"run of zero", "P0 \xE4", 2},
        {"coded token count", "O" + count(2) + "\xE2\1\0\n", 2},
    };
    for (auto &k : cases) {
        // Reset before the rig is built, so the peak covers the rig and the read of this case
        // alone.
        largestAllocation() = 0;
        ReaderRig rig(codec, k.input, 64, false);
        Driver d{rig, {}, 0};
        d.retries = 1;
        EXPECT_FALSE(d.expression()) << k.name;
        EXPECT_EQ(d.error, k.error) << k.name;
        // The sizes claimed in the input reach 2^40, but no single allocation may come to 65536
        // bytes: a claimed size must not be reserved before the bytes are there.
        EXPECT_LT(largestAllocation(), size_t(1) << 16) << k.name;
    }
}

TEST_F(TokenReader, GetBytesWithoutABufferSkipsAsBytesArrive) {
    std::string input = ":" + count(200) + std::string(200, 'z') + "\n" + symbol("after");
    ReaderRig rig(codec, input, 7, true);
    Driver d{rig, {}, 0};
    TSTokenReader *r = &rig.reader;
    int kind;
    ASSERT_EQ(d.again([&] { return TSTokenReader::getNextKind(r, nullptr, &rig.cursor, &kind); }), 0);
    int64_t skipped = 0;
    // Each call reports only what it could skip, so the parts are added up. A payloadLeft of -1
    // marks the token as finished, its newline included, as the read of the next symbol confirms.
    do {
        int64_t got = 0;
        ASSERT_EQ(d.again([&] { return TSTokenReader::getBytes(r, nullptr, &rig.cursor, nullptr, 1000, &got); }), 0);
        skipped += got;
    } while (r->text.payloadLeft != -1);
    EXPECT_EQ(skipped, 200);
    ASSERT_TRUE(d.expression());
    EXPECT_EQ(d.events.back(), "#after");
}

TEST_F(TokenReader, WriterOrderAndEmptyTokens) {
    WriterRig w(settings(codec, true, false, false));
    TSTokenWriter *t = &w.writer;
    // A zero length completes the token at once.
    ASSERT_EQ(TSTokenWriter::beginToken(t, '0'), 0);
    ASSERT_EQ(TSTokenWriter::declareLength(t, 0), 0);
    // Closing a token that is already complete must be harmless.
    EXPECT_EQ(TSTokenWriter::closeToken(t), 0);
    // Flushed so that the bytes can be looked at; putEndMarker further down makes them visible
    // without a separate flush.
    ASSERT_EQ(TSTokenWriter::flushStream(t, nullptr, w.out), 0);
    EXPECT_EQ(w.bytes(), std::string("0\x40\n"));
    // Fewer bytes than declared leave the token open; the newline follows the last byte.
    ASSERT_EQ(TSTokenWriter::beginToken(t, '1'), 0);
    ASSERT_EQ(TSTokenWriter::declareLength(t, 3), 0);
    ASSERT_EQ(TSTokenWriter::putBytes(t, nullptr, w.out, "ab", 2), 0);
    // One byte is still owed, so the end marker is refused with 21 and leaves no trace in the
    // output.
    EXPECT_EQ(TSTokenWriter::putEndMarker(t, nullptr, w.out), 21);
    // Two bytes for one owed are refused as a whole: not even the 'c' is taken, as the single byte
    // that follows and the final "abc" show.
    EXPECT_EQ(TSTokenWriter::putBytes(t, nullptr, w.out, "cd", 2), 6);
    ASSERT_EQ(TSTokenWriter::putBytes(t, nullptr, w.out, "c", 1), 0);
    ASSERT_EQ(TSTokenWriter::putEndMarker(t, nullptr, w.out), 0);
    EXPECT_EQ(w.bytes(), std::string("0\x40\n1\x43" "abc\n]"));
    // Order errors.
    EXPECT_EQ(TSTokenWriter::putBytes(t, nullptr, w.out, "x", 1), 5);
    // No token is open at this point, so there is none to give a length to.
    EXPECT_EQ(TSTokenWriter::declareLength(t, 2), 5);
    ASSERT_EQ(TSTokenWriter::beginToken(t, '#'), 0);
    EXPECT_EQ(TSTokenWriter::beginToken(t, 0xE4), 5) << "a binary kind never continues a symbol";
    // Long counts without the short form: 63 is "63 ".
    WriterRig l(settings(codec, false, false, false));
    // In the short form 63 would still be the single byte 0x7F, the largest such count.
    ASSERT_EQ(TSTokenWriter::putFunction(&l.writer, nullptr, l.out, 63), 0);
    EXPECT_EQ(l.bytes(), "F63 ");
}

TEST_F(TokenReader, SixDigitEscapesOnlyWhereThePeerReadsThem) {
    const char *grin = "\xF0\x9F\x98\x80";
    // The same character is written for a peer that reads six-digit escapes and for one that does
    // not.
    for (int permitted : {1, 0}) {
        TSFeatureRecord f = settings(codec, true, false, false);
        f.encodingSet.words[0] = uint64_t(1) << 1;  // 'A' only
        f.sixDigitEscapes = uint8_t(permitted);
        WriterRig w(f);
        ASSERT_EQ(TSTokenWriter::beginToken(&w.writer, '"'), 0);
        const auto *p = reinterpret_cast<const uint8_t *>(grin);
        // Four bytes are passed as one character, given whole in a single call.
        ASSERT_EQ(TSTokenWriter::putConvertedChars(&w.writer, nullptr, w.out, 0, p, p + 4, 1, TSEncodingUTF8), 0);
        // The count inside the payload follows the escapes and not the source text: one for
        // \|01F600, two for the surrogate pair. The payloads are 11 and 15 bytes long.
        std::string want = permitted ? "A~" + count(1) + "\\|01F600" : "A~" + count(2) + "\\:D83D\\:DE00";
        EXPECT_EQ(w.bytes(), "\"" + count(want.size()) + want + "\n");
        // Read back as UTF-8 either way.
        ReaderRig rig(codec, w.bytes(), 3, true);
        Driver d{rig, {}, 0};
        ASSERT_TRUE(d.expression());
        // The two surrogate escapes must be joined again, so both forms read back as the same four
        // bytes.
        EXPECT_EQ(d.events[0], std::string("\"") + grin);
    }
}

TEST_F(TokenReader, ArrayCursorWalksRowsAndCallsTheBoundary) {
    // Static because the callbacks are passed as plain function pointers and cannot capture
    // locals. Statics outlive the test body, which is why both are reset before use.
    static std::vector<int64_t> boundaries;
    static int visits;
    boundaries.clear();
    visits = 0;
    TSArrayCursor a{};
    a.rank = 2;
    a.dimensions[0] = 2;
    a.dimensions[1] = 3;
    TSArrayCursor::init(&a, [](TSArrayCursor *, int64_t i) {
        // Packs the index and the visits so far into one number: 103 is index 1 after 3 visits.
        boundaries.push_back(int64_t(i) * 100 + visits);
        return 1;
    });
    int token = 0;
    auto each = [](TSArrayCursor *, void *data) -> void * {
        ++visits;
        return data;
    };
    EXPECT_EQ(a.elementsLeft, 6);
    // Returns how many of the requested elements were not visited, so 0 means a complete walk.
    EXPECT_EQ(TSArrayCursor::forEach(&a, &token, 6, each), 0);
    EXPECT_EQ(visits, 6);
    EXPECT_EQ(a.elementsLeft, 0);
    // A single entry shows that the boundary is called between the two rows, and neither before
    // the first element nor after the last.
    EXPECT_EQ(boundaries, std::vector<int64_t>{103});
    // A null at the fourth element stops the walk there.
    TSArrayCursor b{};
    b.rank = 2;
    b.dimensions[0] = 2;
    b.dimensions[1] = 3;
    TSArrayCursor::init(&b, nullptr);
    visits = 0;
    auto stopAt4 = [](TSArrayCursor *, void *data) -> void * { return ++visits == 4 ? nullptr : data; };
    // The element whose callback returns null counts as not done: 6 asked and 3 finished leave 3,
    // in the result and in the cursor alike.
    EXPECT_EQ(TSArrayCursor::forEach(&b, &token, 6, stopAt4), 3);
    EXPECT_EQ(b.elementsLeft, 3);
    TSArrayCursor scalar{};
    TSArrayCursor::init(&scalar, nullptr);
    visits = 0;
    // With rank 0 the product over no dimensions is 1, so a scalar is walked as one element.
    EXPECT_EQ(scalar.elementsLeft, 1);
    EXPECT_EQ(TSArrayCursor::forEach(&scalar, &token, 1, each), 0);
    EXPECT_EQ(visits, 1);
    TSArrayCursor c{};
    c.rank = 2;
    c.dimensions[0] = 2;
    c.dimensions[1] = 3;
    TSArrayCursor::init(&c, nullptr);
    // Moves over all six elements without a callback and must end as a full walk does.
    TSArrayCursor::advance(&c, 6);
    EXPECT_EQ(c.elementsLeft, 0);
}

// Shapes the walk cannot serve: a zero dimension has no element to visit,
// and a product past 64 bits (or a negative size) is refused by init.
TEST_F(TokenReader, ArrayCursorRefusesImpossibleShapesAndWalksNoEmptyRow) {
    static int visits;
    auto each = [](TSArrayCursor *, void *data) -> void * {
        ++visits;
        return data;
    };
    int token = 0;
    // A shape, the result wanted from init, and the element count after it; a refused shape does
    // not use the count.
    struct Case {
        std::vector<int64_t> dimensions;
        int init;
        int64_t elements;
    };
    const int64_t big = int64_t(1) << 40;
    // Two sizes of 2^40 multiply to 2^80 and are refused, but a zero between them makes the
    // product 0 and the shape valid. INT64_MAX passes with a factor of 1 and is refused with 2.
    const std::vector<Case> cases = {
        {{0, 3}, 0, 0},       {{3, 0}, 0, 0},      {{2, 0, 4}, 0, 0},        {{big, big}, -1, 0},
        {{big, 0, big}, 0, 0}, {{2, -3}, -1, 0},   {{INT64_MAX, 1}, 0, INT64_MAX}, {{INT64_MAX, 2}, -1, 0},
    };
    for (const Case &k : cases) {
        TSArrayCursor a{};
        a.rank = int64_t(k.dimensions.size());
        for (std::size_t i = 0; i < k.dimensions.size(); ++i) a.dimensions[i] = k.dimensions[i];
        // An arbitrary value that init must overwrite when it accepts the shape and leave in place
        // when it refuses it.
        a.elementsLeft = 12345;
        ASSERT_EQ(TSArrayCursor::init(&a, nullptr), k.init) << ::testing::PrintToString(k.dimensions);
        if (k.init != 0) {
            EXPECT_EQ(a.elementsLeft, 12345) << "a refused shape leaves the cursor alone";
            EXPECT_NE(a.validityTag, TSArrayCursor::kValidityTag);
            continue;
        }
        EXPECT_EQ(a.elementsLeft, k.elements);
        // Only empty shapes are walked; the accepted shape that is not empty has INT64_MAX
        // elements.
        if (k.elements != 0) continue;
        visits = 0;
        // None of the three requested elements exists, so all three are reported as left over and
        // the callback must not run.
        EXPECT_EQ(TSArrayCursor::forEach(&a, &token, 3, each), 3);
        EXPECT_EQ(visits, 0) << ::testing::PrintToString(k.dimensions);
        EXPECT_EQ(a.elementsLeft, 0);
    }
    // More asked than the array holds: all of it, and the rest reported.
    TSArrayCursor a{};
    a.rank = 2;
    a.dimensions[0] = 2;
    a.dimensions[1] = 3;
    ASSERT_EQ(TSArrayCursor::init(&a, nullptr), 0);
    visits = 0;
    // Ten asked and six held: every element is visited once, and the result is the 4 that are
    // missing.
    EXPECT_EQ(TSArrayCursor::forEach(&a, &token, 10, each), 4);
    EXPECT_EQ(visits, 6);
    EXPECT_EQ(a.elementsLeft, 0);
}

}  // namespace
}  // namespace token_reader_test
