// The token reader and writer against expressions written by a Python
// encoder (tests/Tessaron/token_wire.py) from the wire format alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "TokenTestSupport.h"
#include "TokenWireOracle.h"

namespace token_wire_test {
using namespace token_test;

namespace {

// The script's output comes back whole, or empty when python or the script cannot run. Nothing is
// checked here, so each test has to notice an empty result itself, by a count of cases or by a
// comparison that empty text cannot pass.
std::string runPython(const std::string &arguments) { return tokenWireOutput(arguments); }

// Empty parts are kept, so there is one more part than there are separators: "a\n" split at '\n'
// gives "a" and "", and an empty string gives one empty part. An empty payload's field therefore
// stays in its place and field counts can be relied on.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// Gives each test a text codec and the symbol and string dictionaries of type 1. Readers and
// writers in the tests borrow these by plain pointer. They are locals of the test bodies, so they
// are gone before TearDown releases what they point to.
class TokenWire : public ::testing::Test {
protected:
    void SetUp() override {
        int64_t n = 64;
        char stamp[64];
        codec = TSTextCodecCreate(testAllocate, testFree, &iface, &set, stamp, &n);
        // The offered types are state shared by the whole process. Type 1 is offered only while a
        // test runs, and TearDown empties the list again so that later tests do not inherit it.
        TSSetOfferedDictionaryTypes({1});
        TSSymbolDictionaryDefault(1);
        TSStringDictionaryDefault(1);
        symbols = TSSymbolDictionaries.dictionaryForType(1);
        strings = TSStringDictionaries.dictionaryForType(1);
    }
    void TearDown() override {
        symbols.release();
        strings.release();
        TSSetOfferedDictionaryTypes({});
        TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    }
    TSTextCodec *codec = nullptr;
    int (*iface)(TSTextCodec *, int, TSTextCodecContext *, TSTextCodecContext *, const TSTextEncodingSet *) = nullptr;
    TSTextEncodingSet set{};
    TSSmartPointer<TSStringDictionary> symbols, strings;
};

// Each case is read as events at five slice sizes, then copied from a reader to a writer and
// compared byte for byte. The first check covers the reader's handling of tokens cut at awkward
// places, the second the writer's choice of format under the case's features.
TEST_F(TokenWire, PythonExpressionsReadAtEverySliceAndCopyToTheSameBytes) {
    std::string all = runPython("cases 16 400");
    std::istringstream lines(all);
    std::string line;
    int cases = 0, failures = 0;
    while (std::getline(lines, line) && failures < 5) {
        auto fields = split(line, '\t');
        ASSERT_EQ(fields.size(), 4u) << line;
        // The first field holds three flags at positions 0, 2 and 4, with one character between
        // them. "1 0 1" would mean short counts and packed arrays without runs. The other fields
        // are hex: the input, the bytes a copy must give, and the events joined by 0x1f.
        bool shortCounts = fields[0][0] == '1', runs = fields[0][2] == '1', packed = fields[0][4] == '1';
        std::string input = fromHex(fields[1]), output = fromHex(fields[2]);
        std::vector<std::string> expected = split(fromHex(fields[3]), '\x1f');
        ++cases;
        // With pauses on, the source reports nothing readable before it hands over each slice, so
        // the reader must give up and resume in mid-token. A slice of 1 puts such a stop at each
        // byte boundary.
        for (size_t slice : {1, 2, 3, 7, 64}) {
            ReaderRig rig(codec, input, slice, true, symbols.get(), strings.get());
            Driver d{rig, {}, 0};
            bool ok = d.expression();
            // The last separator may still be owed after a pause.
            if (ok) d.again([&] { return TSTokenReader::skipEndMarkers(&rig.reader, nullptr, &rig.cursor); });
            // The position in the input counts bytes handed to the chunk buffer, not bytes the
            // reader has used. It shows that the reader asked for input up to the end; the slice
            // of 1 makes this strictest, since little can lie unread in the buffer.
            if (!ok || d.events != expected || rig.input.at != input.size()) {
                ++failures;
                std::string got;
                for (auto &e : d.events) got += e + " | ";
                std::string want;
                for (auto &e : expected) want += e + " | ";
                ADD_FAILURE() << "case " << cases << " slice " << slice << " error " << d.error << "\ninput " << fields[1]
                              << "\nwant " << want << "\ngot  " << got;
                // Leaves only the slice loop, so the copy below is still tried. One case can add
                // two failures, and the limit of 5 is looked at only before the next line is read.
                break;
            }
        }
        // The copy needs a new rig because the readers above have used up their input. Pauses are
        // off since the transfer is called once, without the driver's retry on 25, and a pause
        // would look like a failure.
        ReaderRig rig(codec, input, 64, false, symbols.get(), strings.get());
        WriterRig w(settings(codec, shortCounts, runs, packed));
        int e = TSTokenWriter::transferExpressions(&w.writer, nullptr, w.out, &rig.reader, nullptr, &rig.cursor, 1);
        if (e != 0 || w.bytes() != output) {
            ++failures;
            ADD_FAILURE() << "case " << cases << " copy: error " << e << "\ninput " << fields[1] << "\nwant  " << fields[2]
                          << "\ngot   " << hexOf(w.bytes());
        }
    }
    // Without this a script that printed nothing would let the test pass with no case checked.
    EXPECT_GT(cases, 300);
}

// Here the writer sends through a loopback device stream and the result is read back from that
// same link. Events are compared instead of bytes, with the flushed byte count checked against the
// length Python gives.
TEST_F(TokenWire, PythonExpressionsRoundTripThroughALoopbackLinkWithASmallWindow) {
    std::string all = runPython("cases 23 150");
    std::istringstream lines(all);
    std::string line;
    int cases = 0, failures = 0;
    while (std::getline(lines, line) && failures < 3) {
        auto fields = split(line, '\t');
        ASSERT_EQ(fields.size(), 4u);
        bool shortCounts = fields[0][0] == '1', runs = fields[0][2] == '1', packed = fields[0][4] == '1';
        std::string input = fromHex(fields[1]), output = fromHex(fields[2]);
        std::vector<std::string> expected = split(fromHex(fields[3]), '\x1f');
        ++cases;
        // A 7-byte window cannot hold a longer expression at once, so its output must leave in
        // several parts, while 2048 leaves room for many expressions whole.
        for (int64_t window : {7, 2048}) {
            LoopbackRig link(settings(codec, shortCounts, runs, packed), window);
            ReaderRig from(codec, input, 64, false, symbols.get(), strings.get());
            int e = TSTokenWriter::transferExpressions(&link.writer, link.stream, link.input, &from.reader, nullptr,
                                                       &from.cursor, 1);
            // Bytes may still sit in the window after the transfer, and the flushed count below
            // needs them sent. The flush is skipped after an error so that the transfer's own
            // error is the one reported.
            if (!e) e = TSTokenWriter::flushStream(&link.writer, link.stream, link.input);
            EXPECT_EQ(e, 0) << "case " << cases;
            // Read back through the same link.
            TSStreamAllocator allocator{dataAllocate, dataFree, nullptr, nullptr};
            TSStreamCursor cursor{};
            TSStreamCursor::init(&cursor, &allocator, TSStreamState{reinterpret_cast<uintptr_t>(link.input), nullptr, inputState});
            TSStreamCursor::attachStream(&cursor, link.stream);
            // The driver reads only through a ReaderRig, so a rig over empty input lends its token
            // reader and takes the link's cursor in exchange for its own.
            ReaderRig shell(codec, "", 64, false, symbols.get(), strings.get());
            std::swap(shell.cursor, cursor);
            Driver d{shell, {}, 0};
            bool ok = d.expression();
            // Swapping back gives each cursor to its owner again: the rig's destructor releases
            // its own, and the link's cursor is released here while the link's stream and input
            // buffer still exist.
            std::swap(shell.cursor, cursor);
            TSStreamCursor::release(&cursor, nullptr);
            if (!ok || d.events != expected || link.stream->bytesFlushed != int64_t(output.size())) {
                ++failures;
                ADD_FAILURE() << "case " << cases << " window " << window << " error " << d.error << " flushed "
                              << link.stream->bytesFlushed << " of " << output.size();
            }
        }
    }
    EXPECT_GT(cases, 100);
}

// Tokens put by kind, declared length and payload bytes, a piece at a time:
// each gives the bytes its format gives (Python's encoder), whichever text
// encodings the peer takes, and reads back at every slice. A text kind's
// bytes are characters, one a byte; the legacy and raw kinds' bytes are
// their payload; a binary kind's its value.
TEST_F(TokenWire, TokensPutByDeclaredLengthMatchPythonAndReadBack) {
    std::string mixed;
    // Eight characters repeated to a length of 70: eight full rounds and the first six again.
    // Picking them by index keeps the zero byte, at which building a string from the plain literal
    // would stop.
    for (int i = 0; i < 70; ++i) mixed += "a\\\xe9~ \xfe\x00Z"[i % 8];
    std::string raw("\x00\xff\n]", 4);
    const double half = 1.5;
    const int64_t big = -5000000000LL;
    struct Case {
        int kind;
        std::string data;
    };
    const std::vector<Case> cases = {
        {'"', "abc"}, {'"', ""}, {'"', mixed}, {'#', "x`y"}, {'+', "-12"}, {'*', "2.5e-3 x"},
        {'S', "abc"}, {'Y', ""}, {'I', "42"}, {'R', "2.5"},
        {0x30, raw}, {0x3F, ""}, {'.', std::string(70, 'q')},
        {0xE4, std::string("\x07\x00\x00\x00", 4)}, {0xA1, "\xc8"}, {0xA4, std::string("\xff\xff\xff\xfe", 4)},
        {0xE6, std::string(reinterpret_cast<const char *>(&big), 8)},
        {0xF6, std::string(reinterpret_cast<const char *>(&half), 8)},
    };
    int checked = 0;
    // The letters name the text encodings the peer takes, and "-" stands for none of A to F. Each
    // set runs with short counts off and on, so every token is put under eight settings.
    for (const char *letters : {"ABCDEF", "ACDEF", "D", "-"}) {
        for (bool shortCounts : {false, true}) {
            std::string arguments = std::string("tokput ") + (shortCounts ? "1 " : "0 ") + letters;
            // Each token is passed as kind and payload in hex, so {'+', "-12"} becomes "2b:2d3132"
            // and an empty string token "22:".
            for (const Case &c : cases) arguments += " " + hexOf(std::string(1, char(c.kind))) + ":" + hexOf(c.data);
            std::vector<std::string> lines = split(runPython(arguments), '\n');
            // At least, not exactly, because a newline after the last line gives split an extra
            // empty part.
            ASSERT_GE(lines.size(), cases.size()) << arguments;
            TSFeatureRecord f = settings(codec, shortCounts, false, false);
            f.encodingSet.words[0] = uint64_t(1) << 7;
            // A maps to bit 1 and F to bit 6, while bit 7 is set whatever the letters. "D" gives
            // 0x90, "ACDEF" gives 0xFA and "-" leaves 0x80.
            for (const char *l = letters; *l && *l != '-'; ++l) f.encodingSet.words[0] |= uint64_t(1) << (*l - 'A' + 1);
            for (size_t i = 0; i < cases.size(); ++i) {
                const Case &c = cases[i];
                auto fields = split(lines[i], '\t');
                ASSERT_EQ(fields.size(), 2u) << lines[i];
                std::string where = "letters " + std::string(letters) + " short " + std::to_string(shortCounts) +
                                    " kind " + std::to_string(c.kind) + " data " + hexOf(c.data);
                WriterRig w(f);
                TSTokenWriter *t = &w.writer;
                int64_t n = int64_t(c.data.size());
                ASSERT_EQ(TSTokenWriter::beginToken(t, c.kind), 0) << where;
                // The length counts payload bytes, not bytes on the wire, so it stays the same
                // however many bytes the chosen text encoding needs.
                ASSERT_EQ(TSTokenWriter::declareLength(t, n), 0) << where;
                // Pieces of 1, 2 and the rest; an empty payload in one put of nothing.
                int64_t at = 0;
                for (int64_t piece : {int64_t(1), int64_t(2), n}) {
                    // Seventy bytes go as 1, 2 and 67, and an 8-byte number as 1, 2 and 5, so even
                    // a binary value reaches the writer in parts.
                    int64_t take = std::min(piece, n - at);
                    if (take == 0 && n > 0) break;
                    ASSERT_EQ(TSTokenWriter::putBytes(t, nullptr, w.out, c.data.data() + at, take), 0) << where;
                    at += take;
                    // Starts at -1, which no correct answer equals, so a call that succeeds
                    // without setting it is noticed.
                    int64_t owed = -1;
                    ASSERT_EQ(TSTokenWriter::getRemainingLength(t, &owed), 0) << where;
                    EXPECT_EQ(owed, n - at) << where;
                    if (at == n) break;
                }
                ASSERT_EQ(TSTokenWriter::closeToken(t), 0) << where;
                std::string bytes = w.bytes();
                EXPECT_EQ(hexOf(bytes), fields[0]) << where;
                std::vector<std::string> expected = split(fromHex(fields[1]), '\x1f');
                for (size_t slice : {1, 64}) {
                    ReaderRig rig(codec, bytes, slice, true);
                    Driver d{rig, {}, 0};
                    EXPECT_TRUE(d.expression()) << where << " error " << d.error;
                    EXPECT_EQ(d.events, expected) << where << " slice " << slice;
                }
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, int(cases.size()) * 8);
}

// A binary number put by length in a kind the peer does not take goes as the
// text of the number, as putNumber would send it.
TEST_F(TokenWire, ABinaryKindThePeerLacksIsPutAsItsText) {
    TSFeatureRecord f = settings(codec, true, false, false);
    // Clearing both words leaves no binary kind the peer accepts, although 0xE4 is still a valid
    // kind to begin.
    f.tokenSet.words[0] = f.tokenSet.words[1] = 0;
    WriterRig w(f);
    TSTokenWriter *t = &w.writer;
    int32_t seven = 7;
    ASSERT_EQ(TSTokenWriter::beginToken(t, 0xE4), 0);
    ASSERT_EQ(TSTokenWriter::declareLength(t, 4), 0);
    ASSERT_EQ(TSTokenWriter::putBytes(t, nullptr, w.out, &seven, 4), 0);
    // 2b:37 is a '+' token with the text "7". The bytes are compared straight after the last put,
    // with no closeToken, so the text must go out once the fourth byte completes the value.
    std::string want = split(runPython("tokput 1 ABCDEF 2b:37"), '\t')[0];
    EXPECT_EQ(hexOf(w.bytes()), want);
}

// Misuse is refused with its error, and the refused call writes nothing:
// bytes beyond the declared length (6), a length for a kind that has none or
// a binary kind's length other than its width (5), bytes with no length (5),
// and a new token, a number, a function or the end marker while declared
// bytes are still owed (5, and 21 for the end marker).
TEST_F(TokenWire, TokenPutMisuseIsRefusedAndWritesNothing) {
    struct Step {
        char op;  // k kind, l length, b bytes, n number, f function, e end marker
        // The kind for k and a count for l, b and f; n and e ignore it. A nonzero error is the
        // expected refusal and ends the case, so it belongs on the last step.
        int64_t argument;
        int error;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"text bytes beyond the length", {{'k', '"', 0}, {'l', 2, 0}, {'b', 3, 6}}},
        {"text bytes beyond the length in pieces", {{'k', '#', 0}, {'l', 3, 0}, {'b', 2, 0}, {'b', 2, 6}}},
        {"empty text then bytes", {{'k', '"', 0}, {'l', 0, 0}, {'b', 0, 0}, {'b', 1, 6}}},
        {"raw bytes beyond the length", {{'k', 0x30, 0}, {'l', 1, 0}, {'b', 2, 6}}},
        {"number bytes beyond its width", {{'k', 0xE4, 0}, {'l', 4, 0}, {'b', 3, 0}, {'b', 2, 6}}},
        {"length of a function", {{'k', 'F', 0}, {'l', 1, 5}}},
        {"length of an array", {{'k', 'A', 0}, {'l', 0, 5}}},
        {"length of a coded symbol", {{'k', 'O', 0}, {'l', 2, 5}}},
        {"length of a coded string", {{'k', 'Q', 0}, {'l', 2, 5}}},
        {"length of a run", {{'k', 'P', 0}, {'l', 2, 5}}},
        {"a number shorter than its width", {{'k', 0xE4, 0}, {'l', 3, 5}}},
        {"a number longer than its width", {{'k', 0xF6, 0}, {'l', 16, 5}}},
        {"a negative length", {{'k', '"', 0}, {'l', -1, 5}}},
        {"bytes with no length", {{'k', '"', 0}, {'b', 1, 5}}},
        {"a new token while bytes are owed", {{'k', '"', 0}, {'l', 4, 0}, {'b', 2, 0}, {'k', '"', 5}}},
        {"a new kind while bytes are owed", {{'k', 0xE4, 0}, {'l', 4, 0}, {'b', 1, 0}, {'k', '#', 5}}},
        {"a number while bytes are owed", {{'k', '*', 0}, {'l', 4, 0}, {'b', 2, 0}, {'n', 1, 5}}},
        {"a function while bytes are owed", {{'k', 0x30, 0}, {'l', 4, 0}, {'f', 2, 5}}},
        {"the end marker while bytes are owed", {{'k', '+', 0}, {'l', 2, 0}, {'b', 1, 0}, {'e', 0, 21}}},
        {"the end marker before an empty text is put", {{'k', '"', 0}, {'l', 0, 0}, {'e', 0, 21}}},
    };
    const std::string payload(16, 'p');
    // The same refusals must come whether the peer takes all the text encodings or only the one at
    // bit 7, since text is written differently in each case.
    for (const char *letters : {"ABCDEF", "-"}) {
        TSFeatureRecord f = settings(codec, true, false, false);
        if (*letters == '-') f.encodingSet.words[0] = uint64_t(1) << 7;
        for (const Case &c : cases) {
            WriterRig w(f);
            TSTokenWriter *t = &w.writer;
            for (const Step &step : c.steps) {
                // Taken before each step because accepted steps may write. Reading goes through a
                // clone of the buffer, so taking the bytes does not disturb what the writer has
                // put out.
                std::string before = w.bytes();
                int e = 0;
                int32_t one = 1;
                switch (step.op) {
                case 'k': e = TSTokenWriter::beginToken(t, int(step.argument)); break;
                case 'l': e = TSTokenWriter::declareLength(t, step.argument); break;
                case 'b': e = TSTokenWriter::putBytes(t, nullptr, w.out, payload.data(), step.argument); break;
                case 'n': e = TSTokenWriter::putNumber(t, nullptr, w.out, &one, 0xE4); break;
                case 'f': e = TSTokenWriter::putFunction(t, nullptr, w.out, step.argument); break;
                default: e = TSTokenWriter::putEndMarker(t, nullptr, w.out); break;
                }
                EXPECT_EQ(e, step.error) << c.name << " letters " << letters << " step " << step.op;
                if (step.error != 0) {
                    // The error must also stay in the writer after the call returns, which is why
                    // each case starts with a new WriterRig.
                    EXPECT_EQ(TSTokenWriter::getError(t), step.error) << c.name;
                    EXPECT_EQ(hexOf(w.bytes()), hexOf(before)) << c.name << " letters " << letters;
                    break;
                }
            }
        }
    }
}

TEST_F(TokenWire, TheFunctionExampleMatchesTheWireFormat) {
    for (bool shortCounts : {true, false}) {
        WriterRig w(settings(codec, shortCounts, false, false));
        TSTokenWriter *t = &w.writer;
        // The count leaves out the head: after a function of 2 come three expressions, the head f
        // and the arguments x and 7.
        ASSERT_EQ(TSTokenWriter::putFunction(t, nullptr, w.out, 2), 0);
        for (const char *name : {"f", "x"}) {
            ASSERT_EQ(TSTokenWriter::beginToken(t, '#'), 0);
            const auto *p = reinterpret_cast<const uint8_t *>(name);
            ASSERT_EQ(TSTokenWriter::putConvertedChars(t, nullptr, w.out, 0, p, p + 1, 1, TSEncodingUTF8), 0);
        }
        int32_t seven = 7;
        ASSERT_EQ(TSTokenWriter::putNumber(t, nullptr, w.out, &seven, 0xE4), 0);
        std::string want = runPython(std::string("fx7 ") + (shortCounts ? "1" : "0"));
        while (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(hexOf(w.bytes()), want);
        if (!shortCounts) {
            // The bytes are 'F', '2' and a space: without short counts the argument count goes as
            // decimal text with a separator. Written out here, this holds the format independently
            // of the script.
            EXPECT_EQ(hexOf(w.bytes()).substr(0, 6), "463220");
        }
    }
}

}  // namespace
}  // namespace token_wire_test
