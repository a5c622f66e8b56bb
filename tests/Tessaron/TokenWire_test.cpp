// The token reader and writer against expressions written by a Python
// encoder (tests/Tessaron/token_wire.py) from the wire format alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "TokenTestSupport.h"

using namespace token_test;

namespace {

std::string runPython(const std::string &arguments) {
    std::string command = "timeout 120 /usr/bin/python3 '" + std::string(KS_SOURCE_DIR) +
                          "/tests/Tessaron/token_wire.py' " + arguments;
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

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

class TokenWire : public ::testing::Test {
protected:
    void SetUp() override {
        int64_t n = 64;
        char stamp[64];
        codec = TSTextCodecCreate(testAllocate, testFree, &iface, &set, stamp, &n);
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

TEST_F(TokenWire, PythonExpressionsReadAtEverySliceAndCopyToTheSameBytes) {
    std::string all = runPython("cases 16 400");
    std::istringstream lines(all);
    std::string line;
    int cases = 0, failures = 0;
    while (std::getline(lines, line) && failures < 5) {
        auto fields = split(line, '\t');
        ASSERT_EQ(fields.size(), 4u) << line;
        bool shortCounts = fields[0][0] == '1', runs = fields[0][2] == '1', packed = fields[0][4] == '1';
        std::string input = fromHex(fields[1]), output = fromHex(fields[2]);
        std::vector<std::string> expected = split(fromHex(fields[3]), '\x1f');
        ++cases;
        for (size_t slice : {1, 2, 3, 7, 64}) {
            ReaderRig rig(codec, input, slice, true, symbols.get(), strings.get());
            Driver d{rig, {}, 0};
            bool ok = d.expression();
            // The last separator may still be owed after a pause.
            if (ok) d.again([&] { return TSTokenReader::skipEndMarkers(&rig.reader, nullptr, &rig.cursor); });
            if (!ok || d.events != expected || rig.input.at != input.size()) {
                ++failures;
                std::string got;
                for (auto &e : d.events) got += e + " | ";
                std::string want;
                for (auto &e : expected) want += e + " | ";
                ADD_FAILURE() << "case " << cases << " slice " << slice << " error " << d.error << "\ninput " << fields[1]
                              << "\nwant " << want << "\ngot  " << got;
                break;
            }
        }
        ReaderRig rig(codec, input, 64, false, symbols.get(), strings.get());
        WriterRig w(settings(codec, shortCounts, runs, packed));
        int e = TSTokenWriter::transferExpressions(&w.writer, nullptr, w.out, &rig.reader, nullptr, &rig.cursor, 1);
        if (e != 0 || w.bytes() != output) {
            ++failures;
            ADD_FAILURE() << "case " << cases << " copy: error " << e << "\ninput " << fields[1] << "\nwant  " << fields[2]
                          << "\ngot   " << hexOf(w.bytes());
        }
    }
    EXPECT_GT(cases, 300);
}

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
        for (int64_t window : {7, 2048}) {
            LoopbackRig link(settings(codec, shortCounts, runs, packed), window);
            ReaderRig from(codec, input, 64, false, symbols.get(), strings.get());
            int e = TSTokenWriter::transferExpressions(&link.writer, link.stream, link.input, &from.reader, nullptr,
                                                       &from.cursor, 1);
            if (!e) e = TSTokenWriter::flushStream(&link.writer, link.stream, link.input);
            EXPECT_EQ(e, 0) << "case " << cases;
            // Read back through the same link.
            TSStreamAllocator allocator{dataAllocate, dataFree, nullptr, nullptr};
            TSStreamCursor cursor{};
            TSStreamCursor::init(&cursor, &allocator, TSStreamState{reinterpret_cast<uintptr_t>(link.input), nullptr, inputState});
            TSStreamCursor::attachStream(&cursor, link.stream);
            ReaderRig shell(codec, "", 64, false, symbols.get(), strings.get());
            std::swap(shell.cursor, cursor);
            Driver d{shell, {}, 0};
            bool ok = d.expression();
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

TEST_F(TokenWire, TheFunctionExampleMatchesTheWireFormat) {
    for (bool shortCounts : {true, false}) {
        WriterRig w(settings(codec, shortCounts, false, false));
        TSTokenWriter *t = &w.writer;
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
            EXPECT_EQ(hexOf(w.bytes()).substr(0, 6), "463220");
        }
    }
}

}  // namespace
