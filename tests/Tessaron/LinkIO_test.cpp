// Reading and writing expressions over links: numbers, strings and symbols
// in every form (checked against Python's codecs), packets, marks that
// rewind and skip, UTF-32 units that are no code points, null heads, the
// dictionary-coded puts, the replacement pairs, and a request/answer road
// between two in-process links with the handshake.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "TSEnvironment.h"
#include "TSException.h"
#include "TSLink.h"
#include "TSStringDictionary.h"
#include "TSStringPuts.h"
#include "TSUTF8String.h"
#include "TokenWireOracle.h"
#include "tessaron.h"

namespace {

// Fixture around a loopback link: what a test puts and flushes is read back from the same link, in
// the order it was put. A test may close the link itself and store a new one or null in it, since
// TearDown skips a null link and closes the link before its environment goes.
class LinkIO : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        int error = -1;
        link = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(link, nullptr) << error;
    }
    void TearDown() override {
        if (link != nullptr)
            TSCloseLink(link);
        TSDestroyEnvironment(environment);
    }

    TSENV environment = nullptr;
    TSLINK link = nullptr;
};

// The program is wrapped in single quotes for the shell, so it must not hold one itself; its
// Python strings use escaped double quotes. Errors are folded into the output, so a traceback
// comes back as text and fails the caller's comparison. A pipe that does not open gives an empty
// string.
std::string python(const std::string& program) {
    std::string command = "timeout 20 python3 -c '" + program + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Bytes are written in memory order, high digit first, so 0xE9 gives "e9". The cast to unsigned
// char keeps the shift from indexing below the digits when plain char is signed. For 16-bit and
// 32-bit units the caller passes the size in bytes.
std::string hex(const void* data, std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned char c = static_cast<const unsigned char*>(data)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The current token's raw bytes in hex (TSGetRawSize, then TSGetRawData).
std::string readRaw(TSLINK link) {
    int size = -1;
    if (!TSGetRawSize(link, &size))
        return "failed";
    std::string data(std::size_t(size), '\0');
    int got = 0;
    // An empty token is finished by asking for its size, so a data read here would land on the
    // next token. Hence the call is made just for a size above 0, and got stays 0.
    if (size > 0 && !TSGetRawData(link, reinterpret_cast<unsigned char*>(&data[0]), size, &got))
        return "failed";
    return hex(data.data(), std::size_t(got));
}

// tests/Tessaron/token_wire.py, the token encoder written from the wire
// format alone.
std::string tokenWire(const std::string& arguments) { return token_test::tokenWireOutput(arguments); }

// A getter that can't represent the token fails with an error number and leaves the token in
// place, so after recovery a fitting getter reads the same value. The three tokens are put
// together first to show that no failure moves the reader on.
TEST_F(LinkIO, NumbersComeBackInWiderAndNarrowerGetters) {
    ASSERT_EQ(TSPutInt64(link, 3000000000LL), 1);
    ASSERT_EQ(TSPutInteger(link, 42), 1);
    ASSERT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>("x"), 1), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);

    int small = 0;
    // 3000000000 is above the int limit of 2147483647, which is error 7. The 64-bit getter below
    // then reads the same token.
    EXPECT_EQ(TSGetInt(link, &small), 0);
    EXPECT_EQ(TSGetErrorCode(link), 7);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    int64_t wide = 0;
    ASSERT_EQ(TSGetInt64(link, &wide), 1);
    EXPECT_EQ(wide, 3000000000LL);
    double real = 0;
    ASSERT_EQ(TSGetReal64(link, &real), 1);
    EXPECT_EQ(real, 42.0);
    // The next token is the string "x", so a number getter fails with 3 for the wrong kind, as
    // opposed to 7 for a number out of range.
    EXPECT_EQ(TSGetInt(link, &small), 0);
    EXPECT_EQ(TSGetErrorCode(link), 3);
    // A required out-argument that is null reads nothing.
    ASSERT_EQ(TSRecoverFromError(link), 1);
    EXPECT_EQ(TSGetInt(link, nullptr), 0);
    EXPECT_EQ(TSGetErrorCode(link), 58);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    const unsigned char* text = nullptr;
    int n = 0;
    ASSERT_EQ(TSGetStringBytes(link, &text, &n, '?'), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), "x");
    TSDisposeStringBytes(link, text);
}

TEST_F(LinkIO, RawSizeOfAnEmptyStringClosesIt) {
    ASSERT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(""), 0), 1);
    ASSERT_EQ(TSPutInteger(link, 5), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    ASSERT_EQ(TSNextTokenKind(link), '"');
    int size = -1;
    // The size of 0 already consumes the token: the integer below is read with no TSGetRawData in
    // between. readRaw relies on this.
    ASSERT_EQ(TSGetRawSize(link, &size), 1);
    EXPECT_EQ(size, 0);
    int value = 0;
    ASSERT_EQ(TSGetInt(link, &value), 1);
    EXPECT_EQ(value, 5);
}

// Strings larger than what the output area holds go to the stream whole
// rather than through the area: the bytes, the token's header before them
// and the tokens around them must come back as they were put, whether the
// area was empty or partly filled when the string came.
TEST_F(LinkIO, LargeStringsComeBackWholeWithTheirNeighbours) {
    // The first three sizes step over 2048 one byte at a time, 6151 bytes is three times that and
    // a little more, and 1048579 is far past it.
    for (std::size_t size : {std::size_t(2047), std::size_t(2048), std::size_t(2049), std::size_t(3 * 2048 + 7),
                             std::size_t(1 << 20) + 3}) {
        std::string text(size, 'q');
        // 131 and 251 share no factor, so the bytes run through 251 different values (0, 131, 11,
        // ...) before repeating. As 2048 is no multiple of 251, a block of that size lost, doubled
        // or moved changes the text.
        for (std::size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>(i * 131 % 251);
        // With 0 the string is the first thing put since the last flush; with 1 an integer sits in
        // front of it and must come out first.
        for (int before : {0, 1}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(before) + " integer before");
            if (before) {
                ASSERT_EQ(TSPutInteger(link, 11), 1);
            }
            ASSERT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(size)),
                      1);
            ASSERT_EQ(TSPutInteger(link, 22), 1);
            ASSERT_EQ(TSFlushOutput(link), 1);
            int value = 0;
            if (before) {
                ASSERT_EQ(TSGetInt(link, &value), 1);
                EXPECT_EQ(value, 11);
            }
            const unsigned char* got = nullptr;
            int n = 0;
            ASSERT_EQ(TSGetStringBytes(link, &got, &n, '?'), 1) << TSGetErrorCode(link);
            // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of bytes.
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(got), static_cast<std::size_t>(n)) == text);
            TSDisposeStringBytes(link, got);
            ASSERT_EQ(TSGetInt(link, &value), 1);
            EXPECT_EQ(value, 22);
        }
    }
}

// Allocation hooks that note the blocks of 64 MiB or more they hand out and
// which of those are still live.
std::mutex hugeLock;
// The map is built on first use and is touched just while hugeLock is held. Its nodes come from
// the default allocator and not from the hooks, so noting a block does not call back into them.
std::map<void*, std::size_t>& hugeLive() {
    static std::map<void*, std::size_t> blocks;
    return blocks;
}
// Grows with each noted block and is not lowered by a free, so the difference between two readings
// is the number of big blocks made in between. It is atomic because the test reads it without the
// lock.
std::atomic<int> hugeMade{0};
// 67108864 bytes. The 96 MiB text of the test is above it, while small allocations made through
// the same hooks go unnoted.
constexpr std::size_t kHugeBlock = std::size_t(64) << 20;
void* hugeNotingMalloc(std::size_t n) {
    void* block = std::malloc(n);
    if (block != nullptr && n >= kHugeBlock) {
        std::lock_guard<std::mutex> hold(hugeLock);
        hugeLive()[block] = n;
        ++hugeMade;
    }
    return block;
}
void hugeNotingFree(void* block) {
    {
        // The entry is erased before the memory is freed. In the other order another thread could
        // be handed the same address and note it, and the late erase would then remove a live
        // block. Erasing a pointer that was not noted does nothing.
        std::lock_guard<std::mutex> hold(hugeLock);
        hugeLive().erase(block);
    }
    std::free(block);
}
std::size_t hugeLiveCount() {
    std::lock_guard<std::mutex> hold(hugeLock);
    return hugeLive().size();
}
// Whether bytes [data, data + n) lie in a live block the hooks made.
bool inHugeLive(const void* data, std::size_t n) {
    std::lock_guard<std::mutex> hold(hugeLock);
    auto at = static_cast<const char*>(data);
    for (const auto& [block, size] : hugeLive()) {
        auto start = static_cast<const char*>(block);
        // The text may start inside the block and not at its first byte, so this tests containment
        // and not equal addresses.
        if (start <= at && at + n <= start + size)
            return true;
    }
    return false;
}
// Counts minor page faults of the calling thread alone (RUSAGE_THREAD is a Linux value), so work
// done on other threads does not disturb the measurement.
long threadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A string of many MiB read again and again is written into the block the
// last one was disposed into: no new block from the allocator and no page
// faults for every 4 KiB of it. The block comes from the environment's
// allocation hooks, and goes back through them when the link closes.
TEST(LinkHugeStrings, ReadAgainIntoTheSameWarmBlock) {
    TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
    // The hooks go into the parameters before the environment is created from them. The parameters
    // are deleted last, after the environment.
    TSSetAllocParameter(p, hugeNotingMalloc, hugeNotingFree);
    TSENV environment = TSCreateEnvironment(p);
    ASSERT_NE(environment, nullptr);
    int error = -1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(link, nullptr) << error;
    const std::size_t mib = 96;
    std::string text(mib << 20, 'h');
    // A step of 4093 is just below a 4096-byte page, so no page of the text is left as plain 'h'
    // filling by the stride alone. The letters vary with the offset: 'a' at 0, then 'l' at 4093,
    // as 4093 % 26 is 11.
    for (std::size_t i = 0; i < text.size(); i += 4093)
        text[i] = static_cast<char>('a' + i % 26);
    // Round 0 is allowed to allocate and to fault the pages in. The three rounds after it must
    // find the block that the round before disposed.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())),
                  1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        const int madeBefore = hugeMade.load();
        // Read after the flush, so the faults and blocks caused by putting the text are not
        // charged to the get.
        const long faultsBefore = threadMinorFaults();
        const unsigned char* got = nullptr;
        int n = 0;
        ASSERT_EQ(TSGetStringBytes(link, &got, &n, '?'), 1) << TSGetErrorCode(link);
        const long faults = threadMinorFaults() - faultsBefore;
        const int made = hugeMade.load() - madeBefore;
        ASSERT_EQ(static_cast<std::size_t>(n), text.size());
        EXPECT_EQ(std::memcmp(got, text.data(), text.size()), 0);
        EXPECT_TRUE(inHugeLive(got, text.size())) << "the text's block came from the hooks";
        if (round > 0) {
            EXPECT_EQ(made, 0) << "a new block for the same size";
            // 96 MiB is 24576 pages of 4 KiB, so a fresh block would cost about that many faults.
            // The limit is 768, which leaves room for stray ones.
            EXPECT_LT(faults, static_cast<long>(mib * 8)) << "page faults while reading into a kept block";
        }
        // Hands the block back to the link for the next round. Without it the text would still be
        // in use and the next get would need another block.
        TSDisposeStringBytes(link, got);
    }
    TSCloseLink(link);
    // Checked between closing the link and destroying the environment, so it is the link's close
    // that must have released the block.
    EXPECT_EQ(hugeLiveCount(), 0u) << "a kept block outlived its link";
    TSDestroyEnvironment(environment);
    TSDeleteEnvironmentParameters(p);
}

// An empty line typed at the console goes out as an empty escaped string.
TEST_F(LinkIO, EmptyEscapedStringsAndSymbolsTravel) {
    ASSERT_EQ(TSPutFunctionHead(link, "EnterTextPacket", 1), 1);
    ASSERT_EQ(TSPutStringEscaped(link, ""), 1) << TSGetErrorCode(link);
    ASSERT_EQ(TSPutSymbolEscaped(link, ""), 1) << TSGetErrorCode(link);
    ASSERT_EQ(TSPutStringEscaped(link, "x"), 1) << TSGetErrorCode(link);
    ASSERT_EQ(TSFlushOutput(link), 1);
    const char* head = nullptr;
    int argc = -1;
    ASSERT_EQ(TSGetFunctionHead(link, &head, &argc), 1);
    EXPECT_STREQ(head, "EnterTextPacket");
    TSDisposeSymbolEscaped(link, head);
    // The arguments arrive as string, symbol, string. The kind found picks the getter and its
    // matching disposer, since the wanted text alone does not tell the first two apart.
    for (const char* want : {"", "", "x"}) {
        int kind = TSNextTokenKind(link);
        const char* text = nullptr;
        if (kind == '"') {
            ASSERT_EQ(TSGetStringEscaped(link, &text), 1) << TSGetErrorCode(link);
            EXPECT_STREQ(text, want);
            TSDisposeStringEscaped(link, text);
        } else {
            ASSERT_EQ(kind, '#');
            ASSERT_EQ(TSGetSymbolEscaped(link, &text), 1) << TSGetErrorCode(link);
            EXPECT_STREQ(text, want);
            TSDisposeSymbolEscaped(link, text);
        }
    }
}

TEST_F(LinkIO, EndPacketWhileBytesAreOwedFailsWithoutMarker) {
    ASSERT_EQ(TSPutTokenKind(link, '"'), 1);
    // Declares 4 bytes, of which 2 follow, so 2 are owed and the token is still open when the
    // packet is ended.
    ASSERT_EQ(TSPutTokenLength(link, 4), 1);
    ASSERT_EQ(TSPutTokenBytes(link, reinterpret_cast<const unsigned char*>("ab"), 2), 1);
    int owed = -1;
    ASSERT_EQ(TSGetOwedBytes(link, &owed), 1);
    EXPECT_EQ(owed, 2);
    EXPECT_EQ(TSEndPacket(link), 0);
    EXPECT_EQ(TSGetErrorCode(link), 21);
    // A link holding an error takes no puts but still nothing breaks.
    EXPECT_EQ(TSPutInteger(link, 1), 0);
    // The refused integer does not replace the earlier error: 21 stays until it is recovered.
    EXPECT_EQ(TSGetErrorCode(link), 21);
}

// Keeps empty parts: "a\nb\n" split at the newline gives "a", "b" and "", and an empty text gives
// one empty part. Output that ends in a newline thus yields one part more than its lines, which is
// why callers check for at least the number they need.
std::vector<std::string> splitOn(const std::string& s, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Puts one token by kind, declared length and bytes (whole, or in pieces of
// 1, 2 and the rest, checking the bytes still owed), then an integer 77
// after it, and flushes.
void putByLength(TSLINK link, int kind, const std::string& data, bool pieces) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const int n = static_cast<int>(data.size());
    ASSERT_EQ(TSPutTokenKind(link, kind), 1);
    ASSERT_EQ(TSPutTokenLength(link, n), 1) << TSGetErrorCode(link);
    int at = 0;
    // In pieces, 70 bytes go as 1, 2 and 67, and 2 bytes go as 1 and 1. Put whole, the first pass
    // takes n bytes and the second one breaks. An empty text breaks at once, so it puts no bytes
    // at all after its length of 0.
    for (int piece : {1, 2, n}) {
        if (at == n)
            break;
        int take = pieces ? std::min(piece, n - at) : n;
        ASSERT_EQ(TSPutTokenBytes(link, bytes + at, take), 1) << TSGetErrorCode(link);
        at += take;
        int owed = -1;
        ASSERT_EQ(TSGetOwedBytes(link, &owed), 1);
        EXPECT_EQ(owed, n - at);
    }
    ASSERT_EQ(TSPutInteger(link, 77), 1) << TSGetErrorCode(link);
    ASSERT_EQ(TSFlushOutput(link), 1) << TSGetErrorCode(link);
}

// What a string or symbol getter read, in hex: the fields of token_wire.py's
// "texts" (bytes, UTF-8, characters, escaped, UTF-16, UCS-2, UTF-32), and the
// raw bytes, which are the escaped text.
std::string readText(TSLINK link, int field, bool symbol) {
    std::string got = "failed";
    switch (field) {
    case 0: {
        const unsigned char* p = nullptr;
        int n = 0;
        if (symbol ? TSGetSymbolBytes(link, &p, &n, '?') : TSGetStringBytes(link, &p, &n, '?')) {
            got = hex(p, std::size_t(n));
            symbol ? TSDisposeSymbolBytes(link, p) : TSDisposeStringBytes(link, p);
        }
        break;
    }
    case 1:
    case 2: {
        const unsigned char* p = nullptr;
        int n = 0, characters = 0;
        if (symbol ? TSGetSymbolUTF8(link, &p, &n, &characters) : TSGetStringUTF8(link, &p, &n, &characters)) {
            // One get delivers both the bytes and the character count, so fields 1 and 2 share the
            // read and differ in what they report.
            got = field == 1 ? hex(p, std::size_t(n)) : std::to_string(characters);
            symbol ? TSDisposeSymbolUTF8(link, p) : TSDisposeStringUTF8(link, p);
        }
        break;
    }
    case 3: {
        const char* p = nullptr;
        if (symbol ? TSGetSymbolEscaped(link, &p) : TSGetStringEscaped(link, &p)) {
            got = hex(p, std::strlen(p));
            symbol ? TSDisposeSymbolEscaped(link, p) : TSDisposeStringEscaped(link, p);
        }
        break;
    }
    case 4: {
        const unsigned short* p = nullptr;
        int n = 0, characters = 0;
        if (symbol ? TSGetSymbolUTF16(link, &p, &n, &characters) : TSGetStringUTF16(link, &p, &n, &characters)) {
            // The count is in 16-bit units and hex wants bytes; the UTF-32 case multiplies by 4
            // for the same reason.
            got = hex(p, std::size_t(n) * 2);
            symbol ? TSDisposeSymbolUTF16(link, p) : TSDisposeStringUTF16(link, p);
        }
        break;
    }
    case 5: {
        const unsigned short* p = nullptr;
        int n = 0;
        if (symbol ? TSGetSymbolUCS2(link, &p, &n) : TSGetStringUCS2(link, &p, &n)) {
            got = hex(p, std::size_t(n) * 2);
            symbol ? TSDisposeSymbolUCS2(link, p) : TSDisposeStringUCS2(link, p);
        }
        break;
    }
    case 6: {
        const unsigned int* p = nullptr;
        int n = 0;
        if (symbol ? TSGetSymbolUTF32(link, &p, &n) : TSGetStringUTF32(link, &p, &n)) {
            got = hex(p, std::size_t(n) * 4);
            symbol ? TSDisposeSymbolUTF32(link, p) : TSDisposeStringUTF32(link, p);
        }
        break;
    }
    default:
        // TSNextTokenKind reports the legacy kinds as their modern ones, 'S' as a string and 'Y'
        // as a symbol, so this one test covers all four kinds. It also readies the token for the
        // raw read.
        if (TSNextTokenKind(link) == (symbol ? '#' : '"'))
            got = readRaw(link);
    }
    return got;
}

// Tokens put a piece at a time by kind, declared length and bytes read back
// in every getter of their kind, as Python reads the same characters (a text
// kind's bytes are characters, one a byte) or the same number; the integer
// after each shows the reading stays in step.
TEST_F(LinkIO, TokensPutByLengthReadBackInEveryGetterOfTheirKind) {
    std::string mixed;
    // Eight different bytes repeated to 70, among them a backslash, a byte above 0x7F, 0xFE and
    // 0x00. They are picked by index because building a string from the literal would stop at the
    // zero byte.
    for (int i = 0; i < 70; ++i)
        mixed += "a\\\xe9~ \xfe\x00Z"[i % 8];
    const std::vector<std::string> texts = {"abc", "", "caf\xe9 \\x", mixed};
    std::string arguments = "texts";
    // The quotes keep the empty text as an argument of its own, so the output lines stay matched
    // with the texts by position.
    for (const std::string& text : texts)
        arguments += " '" + hex(text.data(), text.size()) + "'";
    std::vector<std::string> fields = splitOn(tokenWire(arguments), '\n');
    ASSERT_GE(fields.size(), texts.size());
    int reads = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        std::vector<std::string> expected = splitOn(fields[t], '\t');
        ASSERT_EQ(expected.size(), 7u) << fields[t];
        // Field 7, the raw bytes, is expected to equal field 3, the escaped text.
        expected.push_back(expected[3]);
        // The legacy kinds carry the compact form, in which a 0x00 ends the
        // text and 0xF8 and up are prefixes: their texts here have neither.
        bool plain = texts[t].find_first_of(std::string("\x00\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff", 9)) == std::string::npos;
        for (int kind : {'"', '#', 'S', 'Y'}) {
            if ((kind == 'S' || kind == 'Y') && !plain)
                continue;
            bool symbol = kind == '#' || kind == 'Y';
            for (int field = 0; field < 8; ++field) {
                // Even fields put the text whole and odd ones in pieces, so both ways of writing
                // are used with each kind and text.
                putByLength(link, kind, texts[t], field % 2 == 1);
                ASSERT_FALSE(HasFatalFailure());
                EXPECT_EQ(readText(link, field, symbol), expected[std::size_t(field)])
                    << "kind " << kind << " text " << hex(texts[t].data(), texts[t].size()) << " field " << field
                    << " error " << TSGetErrorCode(link);
                // A failed getter would leave its error on the link and spoil the later fields;
                // clearing it here keeps one failure from causing the rest.
                TSRecoverFromError(link);
                int after = 0;
                ASSERT_EQ(TSGetInt(link, &after), 1) << "kind " << kind << " field " << field;
                ASSERT_EQ(after, 77);
                ++reads;
            }
        }
    }

    // Numbers as text and as binary values, against Python's reading.
    const double real = -2.75;
    // One value that fits 32 bits and one that does not, so the two binary integer widths are told
    // apart.
    const int32_t small = -123456;
    const int64_t wide = -5000000000LL;
    struct Number {
        int kind;
        std::string data;
    };
    // The text kinds carry digits and the binary kinds the value's own bytes in memory order. The
    // single byte 0xC8 of kind 0xA1 must read as 200 and not as -56.
    const std::vector<Number> numbers = {
        {'+', "-1234567890123"}, {'I', "-1234567890123"}, {'*', "6.25e-3"}, {'R', "6.25e-3"},
        {0xE4, std::string(reinterpret_cast<const char*>(&small), 4)},
        {0xE6, std::string(reinterpret_cast<const char*>(&wide), 8)},
        {0xF6, std::string(reinterpret_cast<const char*>(&real), 8)}, {0xA1, "\xc8"}};
    std::string program = "import struct; ";
    for (const Number& number : numbers) {
        std::string value;
        if (number.kind < 0x80)
            value = "float(bytes.fromhex(\"" + hex(number.data.data(), number.data.size()) + "\"))";
        else
            value = std::string("struct.unpack(\"") + (number.kind == 0xE4 ? "<i" : number.kind == 0xE6 ? "<q" :
                                                      number.kind == 0xF6 ? "<d" : "<B") +
                    "\", bytes.fromhex(\"" + hex(number.data.data(), number.data.size()) + "\"))[0]";
        // Python prints the value's eight bytes as a little-endian double, so the comparison is
        // bit for bit and needs no tolerance. It matches hex of a double in memory on a
        // little-endian machine.
        program += "print(struct.pack(\"<d\", float(" + value + ")).hex()); ";
    }
    std::vector<std::string> reals = splitOn(python(program), '\n');
    ASSERT_GE(reals.size(), numbers.size()) << program;
    // Each number is read as a double twice, once put whole and once in pieces. The kinds holding
    // integers then get a third reading through TSGetInt64.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const Number& number = numbers[i];
        for (bool pieces : {false, true}) {
            putByLength(link, number.kind, number.data, pieces);
            ASSERT_FALSE(HasFatalFailure());
            double got = 0;
            ASSERT_EQ(TSGetReal64(link, &got), 1) << "kind " << number.kind << " error " << TSGetErrorCode(link);
            EXPECT_EQ(hex(&got, 8), reals[i]) << "kind " << number.kind;
            int after = 0;
            ASSERT_EQ(TSGetInt(link, &after), 1);
            ASSERT_EQ(after, 77);
            ++reads;
        }
        // The integer kinds in the integer getter too (their values here
        // are exact as doubles).
        if (number.kind == '*' || number.kind == 'R' || number.kind == 0xF6)
            continue;
        putByLength(link, number.kind, number.data, true);
        ASSERT_FALSE(HasFatalFailure());
        int64_t integer = 0;
        ASSERT_EQ(TSGetInt64(link, &integer), 1) << "kind " << number.kind << " error " << TSGetErrorCode(link);
        // The integer is turned into a double so that it can be compared with the same expected
        // bytes.
        double asReal = static_cast<double>(integer);
        EXPECT_EQ(hex(&asReal, 8), reals[i]) << "kind " << number.kind;
        int after = 0;
        ASSERT_EQ(TSGetInt(link, &after), 1);
        ASSERT_EQ(after, 77);
        ++reads;
    }

    // Raw kinds: the payload as it was put.
    for (int kind : {0x30, 0x3F, int('.')}) {
        // The payload holds a zero, 0xFF, a newline and ']', the end marker's byte, so the reader
        // must go by the declared length and not by content. The empty payload covers a token that
        // is length alone.
        for (const std::string& data : {std::string("\x00\xff\n]", 4), std::string()}) {
            putByLength(link, kind, data, true);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(TSNextRawTokenKind(link), kind);
            EXPECT_EQ(readRaw(link), hex(data.data(), data.size())) << "kind " << kind;
            int after = 0;
            ASSERT_EQ(TSGetInt(link, &after), 1) << "kind " << kind << " error " << TSGetErrorCode(link);
            ASSERT_EQ(after, 77);
            ++reads;
        }
    }
    // The loops make 112 text reads, 21 number reads and 6 raw reads, 139 together. The floor
    // fails the test if a change makes one of the big loops skip its body.
    EXPECT_GT(reads, 100);
}

// Misuse of the token puts is refused with its error number: a byte that
// opens no token (4), bytes beyond the declared length (6), a length for a
// kind that has none or not a binary kind's width (5), and a new token or a
// number while declared bytes are still owed (5).
TEST_F(LinkIO, TokenPutMisuseGivesItsErrorNumber) {
    auto bytes = reinterpret_cast<const unsigned char*>("abcdef");
    struct Case {
        const char* name;
        std::function<int(TSLINK)> puts;
        int error;
    };
    // The puts are chained with &&, so a chain gives 0 as soon as one call is refused; the error
    // number then tells which rule refused it. In the case 0x122 the low byte is 0x22, the string
    // kind, so a kind cut down to one byte would wrongly pass.
    const std::vector<Case> cases = {
        {"end marker as a kind", [](TSLINK l) { return TSPutTokenKind(l, ']'); }, 4},
        {"kind 0", [](TSLINK l) { return TSPutTokenKind(l, 0); }, 4},
        {"kind Z", [](TSLINK l) { return TSPutTokenKind(l, 'Z'); }, 4},
        {"kind beyond a byte", [](TSLINK l) { return TSPutTokenKind(l, 0x122); }, 4},
        {"bytes beyond the length",
         [&](TSLINK l) { return TSPutTokenKind(l, '"') && TSPutTokenLength(l, 2) && TSPutTokenBytes(l, bytes, 3); },
         6},
        {"bytes beyond the length in pieces",
         [&](TSLINK l) {
             return TSPutTokenKind(l, '#') && TSPutTokenLength(l, 3) && TSPutTokenBytes(l, bytes, 2) &&
                    TSPutTokenBytes(l, bytes, 2);
         },
         6},
        {"length of a function", [](TSLINK l) { return TSPutTokenKind(l, 'F') && TSPutTokenLength(l, 1); }, 5},
        {"length of a coded string", [](TSLINK l) { return TSPutTokenKind(l, 'Q') && TSPutTokenLength(l, 1); }, 5},
        {"integer length not 4", [](TSLINK l) { return TSPutTokenKind(l, 228) && TSPutTokenLength(l, 3); }, 5},
        {"new token while owed",
         [&](TSLINK l) {
             return TSPutTokenKind(l, '"') && TSPutTokenLength(l, 4) && TSPutTokenBytes(l, bytes, 2) &&
                    TSPutTokenKind(l, '"');
         },
         5},
        {"number while owed",
         [&](TSLINK l) {
             return TSPutTokenKind(l, 0x30) && TSPutTokenLength(l, 4) && TSPutTokenBytes(l, bytes, 2) &&
                    TSPutInteger(l, 1);
         },
         5},
    };
    for (const Case& c : cases) {
        int error = -1;
        // A fresh link for each case, because a refused put leaves an error and often an
        // unfinished token behind.
        TSLINK l = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(l, nullptr) << error;
        EXPECT_EQ(c.puts(l), 0) << c.name;
        EXPECT_EQ(TSGetErrorCode(l), c.error) << c.name << ": " << TSErrorMessage(l);
        TSCloseLink(l);
    }
}

TEST_F(LinkIO, PeerClosedStillReadsButDoesNotPut) {
    // Sets the error directly, so the state of a closed peer is tested without a second link. 11
    // blocks puts, yet asking for the remaining count still answers.
    link->setError(11);
    EXPECT_EQ(TSPutInteger(link, 1), 0);
    EXPECT_EQ(TSGetErrorCode(link), 11);
    int count = -1;
    EXPECT_EQ(TSGetRemainingExprCount(link, &count), 1);
    EXPECT_EQ(count, 0);
}

// Strings and symbols in every form against Python's own encoders.
TEST_F(LinkIO, StringsAndSymbolsInEveryFormMatchPython) {
    // The literal is split after \xac because a hex escape takes in as many hex digits as follow,
    // and the "1" would become part of it.
    const std::vector<std::string> texts = {"abc", "caf\xc3\xa9", "\xe2\x82\xac" "1", "a\xf0\x9f\x98\x80z", ""};
    for (const std::string& text : texts) {
        // Python's "utf-16" and "utf-32" codecs write a byte-order mark and use the machine's
        // order, which is the form the link's getters are expected to return. The third line is
        // the number of characters.
        std::string program = "import sys; t=bytes.fromhex(\"" + hex(text.data(), text.size()) +
                              "\").decode(); print(t.encode(\"utf-16\").hex()); print(t.encode(\"utf-32\").hex()); "
                              "print(len(t))";
        std::string expected = python(program);
        for (int symbol = 0; symbol < 2; ++symbol) {
            // Three copies are put because a successful get consumes its token and the text is
            // then read in three forms.
            for (int form = 0; form < 3; ++form) {
                auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
                int n = static_cast<int>(text.size());
                if (symbol)
                    ASSERT_EQ(TSPutSymbolUTF8(link, bytes, n), 1);
                else
                    ASSERT_EQ(TSPutStringUTF8(link, bytes, n), 1);
            }
            ASSERT_EQ(TSFlushOutput(link), 1);
            const unsigned short* u16 = nullptr;
            const unsigned int* u32 = nullptr;
            const unsigned char* u8 = nullptr;
            int units16 = 0, chars16 = 0, units32 = 0, bytes8 = 0, chars8 = 0;
            if (symbol) {
                ASSERT_EQ(TSGetSymbolUTF16(link, &u16, &units16, &chars16), 1) << TSGetErrorCode(link);
                ASSERT_EQ(TSGetSymbolUTF32(link, &u32, &units32), 1);
                ASSERT_EQ(TSGetSymbolUTF8(link, &u8, &bytes8, &chars8), 1);
            } else {
                ASSERT_EQ(TSGetStringUTF16(link, &u16, &units16, &chars16), 1) << TSGetErrorCode(link);
                ASSERT_EQ(TSGetStringUTF32(link, &u32, &units32), 1);
                ASSERT_EQ(TSGetStringUTF8(link, &u8, &bytes8, &chars8), 1);
            }
            std::string got = hex(u16, std::size_t(units16) * 2) + "\n" + hex(u32, std::size_t(units32) * 4) + "\n" +
                              std::to_string(chars16) + "\n";
            EXPECT_EQ(got, expected) << "text " << hex(text.data(), text.size()) << " symbol " << symbol;
            // Characters are counted without the mark and with a surrogate pair as one: the text
            // with the emoji has 3 characters but 5 UTF-16 units, mark included.
            EXPECT_EQ(chars8, chars16);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(u8), bytes8), text);
            // Each wide text has a zero unit just past its count, so it can also be walked as a
            // terminated string.
            EXPECT_EQ(u16[units16], 0);
            EXPECT_EQ(u32[units32], 0u);
            TSDisposeStringUTF16(link, u16);
            TSDisposeStringUTF32(link, u32);
            TSDisposeStringUTF8(link, u8);
        }
    }
}

// Units of `written` characters at the start of a piece: UTF-8 and UTF-16
// pieces report characters, which a caller walks to find the units.
template <class Unit>
std::size_t unitsOfCharacters(const Unit* piece, std::size_t size, int characters) {
    std::size_t i = 0;
    for (int c = 0; c < characters && i < size; ++c) {
        if constexpr (sizeof(Unit) == 1) {
            auto lead = static_cast<unsigned char>(piece[i]);
            i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        } else {
            i += (piece[i] & 0xFC00) == 0xD800 ? 2 : 1;
        }
    }
    return i;
}

// Reads the next string seven units at a time in one form; the pieces
// joined, without a leading byte-order mark.
template <class Unit, class Read>
std::basic_string<Unit> readInPieces(TSLINK link, bool walk, Read read) {
    std::basic_string<Unit> whole;
    if (TSNextTokenKind(link) != '"')
        return whole;
    // The cap ends the test when a reader goes on claiming progress without reaching the end.
    for (int round = 0; round < 1000; ++round) {
        Unit piece[7];
        int remaining = -1, written = -1;
        if (!read(link, &remaining, piece, 7, &written))
            break;
        // A last piece may report nothing remaining and still bring text, so the loop stops just
        // when both counts are 0.
        if (remaining == 0 && written == 0)
            break;
        whole.append(piece, walk ? unitsOfCharacters(piece, 7, written) : std::size_t(written));
    }
    // The wide forms begin with the mark while the expected texts have none. For UTF-8 the
    // comparison cannot hold, since a char does not reach 0xFEFF.
    if (!whole.empty() && whole[0] == 0xFEFF)
        whole.erase(0, 1);
    return whole;
}

TEST_F(LinkIO, PartialReadsOfSevenUnitsRebuildTheText) {
    // The lengths make a window of seven fall inside multi-unit characters. In UTF-8, "a", a
    // four-byte character and "z" take 6 bytes, and the next character needs 4 more, so it has to
    // begin again in the following piece.
    const std::vector<std::string> texts = {"abcdefghijklmnopq", "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e",
                                            "\xe2\x82\xac" "1 \xe2\x82\xac" "2 \xe2\x82\xac" "3",
                                            "a\xf0\x9f\x98\x80z\xf0\x9f\x98\x81\xf0\x9f\x98\x82", ""};
    for (const std::string& text : texts) {
        // The "-le" codecs write no mark, which is why readInPieces removes the one the link
        // delivers.
        std::string expected = python("t=bytes.fromhex(\"" + hex(text.data(), text.size()) +
                                      "\").decode(); print(t.encode(\"utf-16-le\").hex()); "
                                      "print(t.encode(\"utf-32-le\").hex())");
        auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        // One copy for each of the three forms read below, as reading a string to its end uses it
        // up.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(TSPutStringUTF8(link, bytes, static_cast<int>(text.size())), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        std::string utf8 = readInPieces<char>(link, true, [](TSLINK l, int* r, char* b, int n, int* w) {
            return TSGetCharactersUTF8(l, r, reinterpret_cast<unsigned char*>(b), n, w);
        });
        std::u16string utf16 = readInPieces<char16_t>(link, true, [](TSLINK l, int* r, char16_t* b, int n, int* w) {
            return TSGetCharactersUTF16(l, r, reinterpret_cast<unsigned short*>(b), n, w);
        });
        std::u32string utf32 = readInPieces<char32_t>(link, false, [](TSLINK l, int* r, char32_t* b, int n, int* w) {
            return TSGetCharactersUTF32(l, r, reinterpret_cast<unsigned int*>(b), n, w);
        });
        EXPECT_EQ(utf8, text) << "error " << TSGetErrorCode(link);
        EXPECT_EQ(hex(utf16.data(), utf16.size() * 2) + "\n" + hex(utf32.data(), utf32.size() * 4) + "\n", expected)
            << "text " << hex(text.data(), text.size());
        TSRecoverFromError(link);
    }
    // A dictionary-coded string that this link's dictionary lacks: 2.
    ASSERT_EQ(TSPutTokenKind(link, 'Q'), 1);
    ASSERT_EQ(TSPutArgCount(link, 1), 1);
    short code = 7;
    // The coded token is its kind, a count of 1 and then the code, here 7. The fixture's link was
    // given no text for that number, so the partial read cannot resolve it.
    ASSERT_EQ(TSPutNumberOfKind(link, &code, 226), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    ASSERT_EQ(TSNextRawTokenKind(link), 'Q');
    unsigned char piece[7];
    int remaining = -1, written = -1;
    EXPECT_EQ(TSGetCharactersUTF8(link, &remaining, piece, 7, &written), 0);
    EXPECT_EQ(TSGetErrorCode(link), 2);
    // Both counts are required.
    ASSERT_EQ(TSRecoverFromError(link), 1);
    EXPECT_EQ(TSGetCharactersUTF8(link, nullptr, piece, 7, &written), 0);
    EXPECT_EQ(TSGetErrorCode(link), 58);
}

TEST_F(LinkIO, RealsReadInTheKernelFormAndSentInTheCForm) {
    struct Case {
        const char* onWire;
        const char* atomText;
    };
    // The exponent mark changes from E to *^ on reading, while digits and a precision mark such as
    // `20 pass through. A real without an exponent is unchanged.
    const Case cases[] = {{"1.5E10", "1.5*^10"}, {"1.5`20E3", "1.5`20*^3"}, {"42.5", "42.5"}};
    for (const Case& c : cases) {
        ASSERT_EQ(TSPutTokenKind(link, '*'), 1);
        auto* bytes = reinterpret_cast<const unsigned char*>(c.onWire);
        int n = static_cast<int>(std::strlen(c.onWire));
        ASSERT_EQ(TSPutByteCharacters(link, 0, bytes, n), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        const unsigned char* text = nullptr;
        int count = 0;
        ASSERT_EQ(TSGetAtomTextBytes(link, &text, &count, 0), 1) << TSGetErrorCode(link);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), count), c.atomText);
        TSDisposeStringBytes(link, text);
    }
    // The kernel's form goes out as what C (and Python's float) reads.
    char caller[] = "6.02*^23";
    ASSERT_EQ(TSPutRealText(link, caller), 1);
    EXPECT_STREQ(caller, "6.02*^23");  // the caller's text is left alone
    ASSERT_EQ(TSFlushOutput(link), 1);
    const unsigned char* text = nullptr;
    int count = 0;
    // The string getter also reads a real token and returns its text as sent, so the outgoing form
    // can be seen without another conversion.
    ASSERT_EQ(TSGetStringBytes(link, &text, &count, 0), 1);
    std::string sent(reinterpret_cast<const char*>(text), count);
    TSDisposeStringBytes(link, text);
    EXPECT_EQ(sent, "6.02e23");
    EXPECT_EQ(python("print(float(\"" + sent + "\") == 6.02e23)"), "True\n");
}

TEST_F(LinkIO, PacketsAreNumberedByTheirHeads) {
    struct Case {
        const char* head;
        int number;
        int error;
    };
    // Two heads may share a number, as ErrorPacket and SyntaxPacket do. A head must match in full:
    // ReturnPacketX begins with a known name and is still unknown, giving 0 and error 23.
    const Case cases[] = {{"TextPacket", 2, 0}, {"ErrorPacket", 10, 0}, {"SyntaxPacket", 10, 0},
                          {"ReturnPacketX", 0, 23}};
    for (const Case& c : cases) {
        ASSERT_EQ(TSPutFunctionHead(link, c.head, 1), 1);
        ASSERT_EQ(TSPutInteger(link, 1), 1);
        ASSERT_EQ(TSEndPacket(link), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        EXPECT_EQ(TSNextPacket(link), c.number) << c.head;
        EXPECT_EQ(TSGetErrorCode(link), c.error) << c.head;
        TSRecoverFromError(link);
        // Discarding works after an unknown head too, and it removes the unread integer so that
        // the next case starts at a packet boundary.
        ASSERT_EQ(TSDiscardPacket(link), 1) << c.head;
    }
    // Unread arguments stop the next packet, and stay readable.
    ASSERT_EQ(TSPutFunctionHead(link, "ReturnPacket", 1), 1);
    ASSERT_EQ(TSPutInteger(link, 9), 1);
    ASSERT_EQ(TSEndPacket(link), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    ASSERT_EQ(TSNextPacket(link), 3);
    // The integer 9 has not been read, so moving on is refused with 22 instead of dropping it
    // silently.
    EXPECT_EQ(TSNextPacket(link), 0);
    EXPECT_EQ(TSGetErrorCode(link), 22);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    int value = 0;
    ASSERT_EQ(TSGetInt(link, &value), 1);
    EXPECT_EQ(value, 9);

    // A null destination skips one whole expression.
    ASSERT_EQ(TSPutFunctionHead(link, "f", 2), 1);
    ASSERT_EQ(TSPutInteger(link, 1), 1);
    ASSERT_EQ(TSPutInteger(link, 2), 1);
    ASSERT_EQ(TSPutInteger(link, 3), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    // Skips f[1, 2] together with its arguments, so the next integer is the 3 put after it and not
    // the 1 inside.
    ASSERT_EQ(TSCopyExpression(nullptr, link), 1);
    ASSERT_EQ(TSGetInt(link, &value), 1);
    EXPECT_EQ(value, 3);
}

// Heads put in the wide forms with a character outside the BMP come back
// whole: with the native byte-order mark, and without one in the swapped
// order, which is how a text without a mark is read.
TEST_F(LinkIO, WideHeadsComeBackWhole) {
    // Swapping the units by hand makes the text look foreign to a little-endian machine; without a
    // mark, that is the order the puts assume.
    std::u16string plain16 = u"f\U0001F600g";
    for (char16_t& unit : plain16)
        unit = static_cast<char16_t>(__builtin_bswap16(unit));
    // The mark stands in a literal of its own because the "f" that follows is a hex digit and
    // would be read as part of the escape.
    const std::u16string marked16 = u"\xfeff" u"f\U0001F600g";
    std::u32string plain32 = U"f\U0001F600g";
    for (char32_t& unit : plain32)
        unit = static_cast<char32_t>(__builtin_bswap32(unit));
    const std::u32string marked32 = U"\xfeff" U"f\U0001F600g";
    const std::string expected = "f\xf0\x9f\x98\x80g";
    // Forms 0 and 1 are UTF-16, 2 and 3 are UTF-32; in both pairs the unmarked text comes first.
    // All four must arrive as the same UTF-8 head.
    for (int form = 0; form < 4; ++form) {
        int put = 0;
        switch (form) {
        case 0:
            put = TSPutFunctionHeadUTF16(link, reinterpret_cast<const unsigned short*>(plain16.data()),
                                         static_cast<int>(plain16.size()), 1);
            break;
        case 1:
            put = TSPutFunctionHeadUTF16(link, reinterpret_cast<const unsigned short*>(marked16.data()),
                                         static_cast<int>(marked16.size()), 1);
            break;
        case 2:
            put = TSPutFunctionHeadUTF32(link, reinterpret_cast<const unsigned int*>(plain32.data()),
                                         static_cast<int>(plain32.size()), 1);
            break;
        default:
            put = TSPutFunctionHeadUTF32(link, reinterpret_cast<const unsigned int*>(marked32.data()),
                                         static_cast<int>(marked32.size()), 1);
            break;
        }
        ASSERT_EQ(put, 1) << "form " << form << " error " << TSGetErrorCode(link);
        // The head was announced with one argument, and the form number serves as it. Reading it
        // back shows that the head ended where it should.
        ASSERT_EQ(TSPutInteger(link, form), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        const unsigned char* head = nullptr;
        int bytes = 0, count = 0;
        ASSERT_EQ(TSGetFunctionHeadUTF8(link, &head, &bytes, &count), 1) << "form " << form;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), bytes), expected) << "form " << form;
        EXPECT_EQ(count, 1);
        TSDisposeSymbolUTF8(link, head);
        int value = -1;
        ASSERT_EQ(TSGetInt(link, &value), 1) << "form " << form;
        EXPECT_EQ(value, form);
    }
}

// Escaped text put in pieces, announced by its byte length (the writer
// gathers it) or by its character count (later pieces supply it).
TEST_F(LinkIO, EscapedPiecesMakeOneString) {
    auto bytes = [](const char* t) { return reinterpret_cast<const unsigned char*>(t); };
    for (int form = 0; form < 2; ++form) {
        ASSERT_EQ(TSPutTokenKind(link, '"'), 1);
        if (form == 0) {
            ASSERT_EQ(TSPutEscapedByteCount(link, 6), 1) << TSGetErrorCode(link);
            ASSERT_EQ(TSPutEscapedBytes(link, bytes("abc"), 3), 1) << TSGetErrorCode(link);
            ASSERT_EQ(TSPutEscapedBytes(link, bytes("def"), 3), 1) << TSGetErrorCode(link);
        } else {
            // The size is announced as 6 and 6, and the second argument of each piece is then the
            // number of characters still to come: 3 after "abc" and 0 after "def".
            ASSERT_EQ(TSPutEscapedSize(link, 6, 6), 1) << TSGetErrorCode(link);
            ASSERT_EQ(TSPutEscapedCharacters(link, 3, bytes("abc"), 3, 3), 1) << TSGetErrorCode(link);
            ASSERT_EQ(TSPutEscapedCharacters(link, 0, bytes("def"), 3, 3), 1) << TSGetErrorCode(link);
        }
        // This put goes through just when the string is complete, since a number put while bytes
        // are owed is refused.
        ASSERT_EQ(TSPutInteger(link, form), 1) << "form " << form << " error " << TSGetErrorCode(link);
        ASSERT_EQ(TSFlushOutput(link), 1);
        const unsigned char* text = nullptr;
        int n = 0;
        ASSERT_EQ(TSGetStringBytes(link, &text, &n, '?'), 1) << "form " << form << " error " << TSGetErrorCode(link);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), "abcdef") << "form " << form;
        TSDisposeStringBytes(link, text);
        int value = -1;
        ASSERT_EQ(TSGetInt(link, &value), 1);
        EXPECT_EQ(value, form);
    }
}

// A failed test of the head must put nothing past the reader: the same g[0, 1, 2] is tested three
// times, and the last test still finds its head.
TEST_F(LinkIO, HeadTestsLeaveTheExpressionOnFailure) {
    ASSERT_EQ(TSPutFunctionHead(link, "g", 3), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(TSPutInteger(link, i), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    // The count goes in as the number wanted and comes out as the number found. The head matches
    // but 2 is not 3, so the call fails with error 3 and reports 3.
    int count = 2;
    EXPECT_EQ(TSMatchHeadAndCount(link, "g", &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(TSGetErrorCode(link), 3);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    // The count may be null when the caller has no use for it.
    EXPECT_EQ(TSMatchHead(link, "h", nullptr), 0);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    count = -1;
    ASSERT_EQ(TSMatchHead(link, "g", &count), 1);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(TSDiscardPacket(link), 1);
}

TEST_F(LinkIO, ReplacementPairsRewriteContextsBothWays) {
    EXPECT_EQ(TSAddSymbolReplacement(link, "Loc\xc3\xa9", 5, "W", 1), -1);  // names are plain ASCII
    int64_t id = TSAddSymbolReplacement(link, "Local", 5, "Wire", 4);
    ASSERT_GE(id, 0);
    // Put side: a loopback link reads back what went on the wire, which the
    // get side then maps back; so read the raw name with the pair removed.
    const char* names[] = {"Local`x", "Localx`a", "Lib`Local`b"};
    // Only the whole leading context is replaced. "Localx" merely begins with the name, and in
    // "Lib`Local`b" the name is not at the front, so both stay as they are.
    const char* wire[] = {"Wire`x", "Localx`a", "Lib`Local`b"};
    for (const char* name : names)
        ASSERT_EQ(TSPutSymbolEscaped(link, name), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    // Names were mapped when they were put, so removing the pair now changes nothing already
    // written. It just keeps the getters from mapping "Wire" back to "Local".
    ASSERT_EQ(TSRemoveSymbolReplacement(link, id), 1);
    for (const char* expected : wire) {
        const char* got = nullptr;
        ASSERT_EQ(TSGetSymbolEscaped(link, &got), 1);
        EXPECT_STREQ(got, expected);
        TSDisposeSymbolEscaped(link, got);
    }
    // A clone starts with the pairs of its source and keeps them when the
    // source drops its own.
    id = TSAddSymbolReplacement(link, "Local", 5, "Wire", 4);
    int error = -1;
    // The clone puts to the same stream: what it writes is flushed and read through link below,
    // ahead of link's own symbol. It is a link of its own for the pairs, though.
    TSLINK clone = TSCloneLink(link, "clone", &error);
    ASSERT_NE(clone, nullptr) << error;
    ASSERT_EQ(TSRemoveSymbolReplacement(link, id), 1);
    ASSERT_EQ(TSPutSymbolEscaped(clone, "Local`c"), 1);
    ASSERT_EQ(TSPutSymbolEscaped(link, "Local`d"), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    // The clone still has its pair and wrote "Wire`c"; link had dropped its pair and wrote
    // "Local`d" untouched. No pair is left on link to change either of them on reading.
    for (const char* expected : {"Wire`c", "Local`d"}) {
        const char* got = nullptr;
        ASSERT_EQ(TSGetSymbolEscaped(link, &got), 1);
        EXPECT_STREQ(got, expected);
        TSDisposeSymbolEscaped(link, got);
    }

    // Get side, in every form.
    ASSERT_GE(TSAddSymbolReplacement(link, "Local", 5, "Wire", 4), 0);
    ASSERT_GE(TSAddSymbolReplacement(link, "Other", 5, "Wire", 4), 0);  // a larger id loses
    // Drops both pairs at once; adding them again gives the forms below a fresh, known set in
    // which "Local" has the smaller id.
    TSClearSymbolReplacements(link);
    ASSERT_GE(TSAddSymbolReplacement(link, "Local", 5, "Wire", 4), 0);
    ASSERT_GE(TSAddSymbolReplacement(link, "Other", 5, "Wire", 4), 0);
    const std::u16string expected16 = u"\xfeffLocal`y";
    const std::u32string expected32 = U"\xfeffLocal`y";
    // The same wire name is read as escaped text, bytes, UTF-8, UCS-2, UTF-16 and UTF-32. As the
    // raw put skips the mapping, a "Local`y" that comes back was made by the getter.
    for (int form = 0; form < 6; ++form) {
        // Removing an id that is not in the table succeeds and leaves the two pairs in force.
        ASSERT_EQ(TSRemoveSymbolReplacement(link, 999), 1);
        // Put the wire name raw, bypassing the put-side mapping.
        ASSERT_EQ(TSPutTokenKind(link, '#'), 1);
        ASSERT_EQ(TSPutByteCharacters(link, 0, reinterpret_cast<const unsigned char*>("Wire`y"), 6), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        std::string got;
        switch (form) {
        case 0: {
            const char* s;
            ASSERT_EQ(TSGetSymbolEscaped(link, &s), 1) << TSGetErrorCode(link);
            got = s;
            TSDisposeSymbolEscaped(link, s);
            break;
        }
        case 1: {
            const unsigned char* s;
            int n;
            ASSERT_EQ(TSGetSymbolBytes(link, &s, &n, 0), 1);
            got.assign(reinterpret_cast<const char*>(s), n);
            TSDisposeSymbolBytes(link, s);
            break;
        }
        case 2: {
            const unsigned char* s;
            int n, c;
            ASSERT_EQ(TSGetSymbolUTF8(link, &s, &n, &c), 1);
            got.assign(reinterpret_cast<const char*>(s), n);
            // The count belongs to the replaced name: "Local`y" has 7 characters, while "Wire`y"
            // on the wire has 6.
            EXPECT_EQ(c, 7);
            TSDisposeSymbolUTF8(link, s);
            break;
        }
        case 3: {
            const unsigned short* s;
            int n;
            ASSERT_EQ(TSGetSymbolUCS2(link, &s, &n), 1);
            // UCS-2 comes without a mark and the name is plain ASCII, so narrowing the units one
            // by one gives the text back.
            for (int i = 0; i < n; ++i)
                got += static_cast<char>(s[i]);
            TSDisposeSymbolUCS2(link, s);
            break;
        }
        case 4: {
            const unsigned short* s;
            int n, c;
            ASSERT_EQ(TSGetSymbolUTF16(link, &s, &n, &c), 1);
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s), n), expected16);
            EXPECT_EQ(c, 7);
            // The UTF-16 text was compared just above, mark included. Setting got by hand lets the
            // shared check after the switch pass; the UTF-32 case does the same.
            got = "Local`y";
            TSDisposeSymbolUTF16(link, s);
            break;
        }
        default: {
            const unsigned int* s;
            int n;
            ASSERT_EQ(TSGetSymbolUTF32(link, &s, &n), 1);
            EXPECT_EQ(std::u32string(reinterpret_cast<const char32_t*>(s), n), expected32);
            got = "Local`y";
            TSDisposeSymbolUTF32(link, s);
            break;
        }
        }
        EXPECT_EQ(got, "Local`y") << "form " << form;
    }
    // The fixture closes link alone, so the clone is closed here, before the environment goes.
    TSCloseLink(clone);
}

// The road a front end takes to a kernel: a listening link, a peer that
// connects by name, the handshake, and packets both ways.
// The next expression on the link is the integer `value`.
void expectInt(TSLINK link, int value, const std::string& where) {
    int got = -1;
    ASSERT_EQ(TSGetInt(link, &got), 1) << where << " error " << TSGetErrorCode(link);
    EXPECT_EQ(got, value) << where;
}

TEST_F(LinkIO, RewindGoesBackAndSkipsWholeExpressions) {
    ASSERT_EQ(TSPutFunctionHead(link, "f", 2), 1);
    ASSERT_EQ(TSPutInteger(link, 1), 1);
    ASSERT_EQ(TSPutInteger(link, 2), 1);
    ASSERT_EQ(TSPutInteger(link, 20), 1);
    ASSERT_EQ(TSPutInteger(link, 30), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    // The mark stands before f[1, 2], and everything after it must stay readable however far the
    // link has been read.
    TSLinkMark* mark = TSPlaceMark(link);
    ASSERT_NE(mark, nullptr);
    ASSERT_EQ(TSCopyExpression(nullptr, link), 1);
    expectInt(link, 20, "first read");
    // Each n skips that many whole expressions past the mark; the second
    // entry is the same function.
    struct Case {
        int n;
        int next;
        bool returnEntry;
    };
    // From the mark, skipping 1 expression passes f[1, 2] and reaches 20; skipping 2 reaches 30.
    // The order goes back and forth, so a rewind must work from wherever the last read stopped.
    for (const Case& c : {Case{1, 20, false}, Case{2, 30, true}, Case{1, 20, true}, Case{-1, 0, false}}) {
        const std::string where = "n " + std::to_string(c.n);
        TSLinkMark* back = c.returnEntry ? TSReturnToMark(link, mark, c.n) : TSRewindToMark(link, mark, c.n);
        ASSERT_EQ(back, mark) << where;
        // A count of 0 or less skips nothing, so the reader is at the mark and finds the head f
        // with its 2 arguments. Those stay unread, and the rewind after the loop must cope with
        // that.
        if (c.n <= 0) {
            const char* head = nullptr;
            int count = 0;
            ASSERT_EQ(TSGetFunctionHead(link, &head, &count), 1) << where;
            EXPECT_STREQ(head, "f");
            EXPECT_EQ(count, 2);
            TSDisposeSymbolEscaped(link, head);
            continue;
        }
        expectInt(link, c.next, where);
    }
    // A link holding an error still goes back, and keeps its error.
    ASSERT_EQ(TSSetErrorCode(link, 3), 1);
    // The move itself succeeds although error 3 is set; the reading has to wait for the recovery
    // below.
    ASSERT_EQ(TSRewindToMark(link, mark, 2), mark);
    EXPECT_EQ(TSGetErrorCode(link), 3);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    expectInt(link, 30, "after the error");
    TSDisposeMark(link, mark);
    // A null link or a null mark gives null back instead of a mark.
    EXPECT_EQ(TSRewindToMark(nullptr, mark, 0), nullptr);
    EXPECT_EQ(TSRewindToMark(link, nullptr, 0), nullptr);
}

// What Python makes of UTF-32 units read as the puts read them: in machine
// order after the native mark, else big-endian (swapped on this machine)
// after an optional big-endian mark. "refused" when a unit is no code point.
std::string pythonReading(const std::u32string& units) {
    // The program is handed over as one argument without the quoting of python(), so it may use
    // single quotes and several lines. order[0] + 'e' turns 'little' and 'big' into the codec
    // endings 'le' and 'be'.
    const std::string program =
        "import sys\n"
        "b = bytes.fromhex(sys.argv[1])\n"
        "order = 'little' if sys.byteorder == 'little' else 'big'\n"
        "native = (0xFEFF).to_bytes(4, order)\n"
        "if b[:4] == native: codec, b = 'utf-32-' + order[0] + 'e', b[4:]\n"
        "else:\n"
        "    other = 'big' if order == 'little' else 'little'\n"
        "    codec = 'utf-32-' + other[0] + 'e'\n"
        "    if b[:4] == (0xFEFF).to_bytes(4, other): b = b[4:]\n"
        "try: print(b.decode(codec).encode('utf-8').hex())\n"
        "except UnicodeDecodeError: print('refused')\n";
    std::string out = runCapture({"python3", "-c", program, hex(units.data(), units.size() * 4)});
    // Strips the newline of print, so the result can be compared directly with hex or with
    // "refused". An empty result means that Python gave no answer, which the caller checks.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Reverses the four bytes, so 'A', 0x41, becomes 0x41000000, and the mark 0xFEFF becomes
// 0xFFFE0000.
char32_t swapped(char32_t unit) { return static_cast<char32_t>(__builtin_bswap32(static_cast<uint32_t>(unit))); }

TEST_F(LinkIO, UTF32UnitsThatAreNoCodePointsAreRefusedWithNothingWritten) {
    // Without a mark, 'A' in machine order is read as 0x41000000, far above 0x10FFFF, so the first
    // text is refused and the third, the same letters swapped, is accepted. The seventh starts
    // with a valid character, which must not reach the link when the surrogate after it is found.
    const std::vector<std::u32string> texts = {
        {U'A', U'B'},                                  // machine order without the mark: read swapped
        {0xFEFF, U'A', U'B'},                          // the native mark: machine order
        {swapped(U'A'), swapped(U'B')},                // swapped without a mark
        {swapped(0xFEFF), swapped(U'A')},              // swapped with its mark
        {0xFEFF, 0xD800, U'x'},                        // a surrogate
        {0xFEFF, 0x110000},                            // past the last code point
        {swapped(0x1F600), swapped(0xDFFF)},           // a valid one, then a surrogate
        {0xFEFF, 0x10FFFF, 0xE000},                    // the edges that are allowed
    };
    for (const std::u32string& text : texts) {
        // Python decides whether a text is valid, so the test keeps no rule of its own about which
        // units are code points.
        const std::string expected = pythonReading(text);
        ASSERT_FALSE(expected.empty()) << "python3 did not answer";
        const auto* units = reinterpret_cast<const unsigned int*>(text.data());
        const int n = static_cast<int>(text.size());
        for (int form = 0; form < 3; ++form) {
            const std::string where = hex(text.data(), text.size() * 4) + " form " + std::to_string(form);
            // The same units go through the string, symbol and function head puts, because all
            // three must check a text before writing its token.
            int put = form == 0 ? TSPutStringUTF32(link, units, n)
                      : form == 1 ? TSPutSymbolUTF32(link, units, n)
                                  : TSPutFunctionHeadUTF32(link, units, n, 1);
            if (expected == "refused") {
                EXPECT_EQ(put, 0) << where;
                EXPECT_EQ(TSGetErrorCode(link), 48) << where;
                ASSERT_EQ(TSRecoverFromError(link), 1);
                // Nothing of the refused text is on the link: the next
                // expression read is the one put after it.
                ASSERT_EQ(TSPutInteger(link, 7), 1);
                ASSERT_EQ(TSFlushOutput(link), 1);
                expectInt(link, 7, where);
                continue;
            }
            ASSERT_EQ(put, 1) << where << " error " << TSGetErrorCode(link);
            // The head was announced with one argument, so it gets one; otherwise the next text
            // would be read as that argument.
            if (form == 2) {
                ASSERT_EQ(TSPutInteger(link, 1), 1);
            }
            ASSERT_EQ(TSFlushOutput(link), 1);
            const unsigned char* got = nullptr;
            int bytes = 0, characters = 0, count = 0;
            int read = form == 0 ? TSGetStringUTF8(link, &got, &bytes, &characters)
                       : form == 1 ? TSGetSymbolUTF8(link, &got, &bytes, &characters)
                                   : TSGetFunctionHeadUTF8(link, &got, &bytes, &count);
            ASSERT_EQ(read, 1) << where << " error " << TSGetErrorCode(link);
            EXPECT_EQ(hex(got, std::size_t(bytes)), expected) << where;
            if (form == 0)
                TSDisposeStringUTF8(link, got);
            else
                TSDisposeSymbolUTF8(link, got);
            if (form == 2)
                expectInt(link, 1, where);
        }
    }
}

// A null head with length 0 stands for List in the five put forms. One getter reads all five back,
// since they must leave the same token whatever width they were called with.
TEST_F(LinkIO, NullHeadsPutListInEveryForm) {
    ASSERT_EQ(TSPutFunctionHead(link, nullptr, 0), 1);
    ASSERT_EQ(TSPutFunctionHeadUCS2(link, nullptr, 0, 0), 1);
    ASSERT_EQ(TSPutFunctionHeadUTF8(link, nullptr, 0, 0), 1);
    ASSERT_EQ(TSPutFunctionHeadUTF16(link, nullptr, 0, 0), 1);
    ASSERT_EQ(TSPutFunctionHeadUTF32(link, nullptr, 0, 0), 1);
    ASSERT_EQ(TSFlushOutput(link), 1);
    for (int form = 0; form < 5; ++form) {
        const char* head = nullptr;
        int count = -1;
        ASSERT_EQ(TSGetFunctionHead(link, &head, &count), 1) << "form " << form << " " << TSGetErrorCode(link);
        EXPECT_STREQ(head, "List") << "form " << form;
        EXPECT_EQ(count, 0);
        TSDisposeSymbolEscaped(link, head);
    }
}

// The coded puts, called as the plain puts would call them: a token the
// writer cannot take now backs out with the exception (or gives the link's
// error), and a coded token enters the text in the dictionary.
TEST_F(LinkIO, CodedPutsBackOutOrEnterTheText) {
    // The dictionaries are held here as well as by the link, so they stay usable for the second
    // link and can be looked into at the end.
    TSSmartPointer<TSStringDictionary> strings = TSStringDictionary::createEmpty();
    TSSmartPointer<TSStringDictionary> symbols = TSStringDictionary::createEmpty();
    link->stringDictionary = strings;
    link->symbolDictionary = symbols;
    TSSmartPointer<TSUTF8String> text = TSUTF8String::createFromCString("Global`x");

    ASSERT_EQ(TSPutTokenKind(link, '+'), 1);  // a number token is open
    // Both coded puts have the same signature, so one loop can run them; the message tells which
    // of them backed out.
    struct Case {
        int (*put)(TSLINK, const TSSmartPointer<TSUTF8String>&);
        const char* message;
    };
    for (const Case& c : {Case{TSPutStringOptimized, "Back out of TSPutStringOptimized"},
                          Case{TSPutSymbolOptimized_, "Back out of TSPutSymbolOptimized_"}}) {
        try {
            c.put(link, text);
            // Reached when the put returned normally, which would be a failure: with a number
            // token open it has to throw code 9.
            ADD_FAILURE() << c.message << ": no exception";
        } catch (const TSException& failure) {
            EXPECT_EQ(failure.code(), 9);
            EXPECT_EQ(std::string(failure.message().c_str()), c.message);
        }
    }
    // With an error already on the link, the puts return that number instead of throwing. So a
    // caller meets two ways of failing and must handle both.
    link->setError(5);
    EXPECT_EQ(TSPutStringOptimized(link, text), 5);
    EXPECT_EQ(TSPutSymbolOptimized_(link, text), 5);
    TSCloseLink(link);

    int error = -1;
    // A new link is needed because the old one had an unfinished number token and an error. It is
    // stored in the fixture's member so that TearDown closes it.
    link = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(link, nullptr) << error;
    link->stringDictionary = strings;
    link->symbolDictionary = symbols;
    // The coded puts return 0 for success and an error number otherwise, the reverse of the plain
    // puts, which return 1 when they succeed.
    EXPECT_EQ(TSPutStringOptimized(link, text), 0);
    EXPECT_EQ(TSPutSymbolOptimized_(link, text), 0);
    EXPECT_EQ(TSGetErrorCode(link), 0);
    EXPECT_EQ(strings->stringToNumberTable.count(text), 1u);
    EXPECT_EQ(symbols->stringToNumberTable.count(text), 1u);
    ASSERT_EQ(TSFlushOutput(link), 1);
    // The string was the first token put on the new link, and 'Q' shows that it went out in coded
    // form and not as plain text.
    EXPECT_EQ(TSPeekRawTokenKind(link), 'Q');
}

// Fixture with an environment but no link: a test opens both ends itself and closes them before
// TearDown destroys the environment.
class Road : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
    }
    void TearDown() override { TSDestroyEnvironment(environment); }

    TSLINK open(std::vector<std::string> words) {
        int error = 0;
        TSLINK link = openLinkFromWords(environment, std::move(words), &error);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is noted
        // here and the caller must still check for null.
        EXPECT_NE(link, nullptr) << error;
        return link;
    }

    TSENV environment = nullptr;
};

// The echo peer: announces itself with InputNamePacket, then answers every
// EvaluatePacket[ToString[ToExpression["text"]]] with a message, the text
// as printed output and the text again as the result; "quit" ends it. It
// says why it stopped, so a failure on its side shows in the test's output
// instead of leaving the other end waiting.
std::string echoPeer(TSLINK peer, std::atomic<int>* served) {
    // Reads the error at the moment of the call, so it has to be used before anything else touches
    // the link.
    auto failed = [&](const char* step) { return std::string(step) + " error " + std::to_string(TSGetErrorCode(peer)); };
    if (!TSCompleteConnection(peer))
        return failed("connect");
    // The results of the single puts are not looked at. An error on the link stays and makes later
    // puts fail, so the flush is the one place that is checked.
    TSPutFunctionHead(peer, "InputNamePacket", 1);
    TSPutStringEscaped(peer, "In[1]:= ");
    TSEndPacket(peer);
    if (!TSFlushOutput(peer))
        return failed("first flush");
    for (;;) {
        int packet = TSNextPacket(peer);
        // 13 is the number under which EvaluatePacket arrives. Another packet, or 0 when the link
        // fails, ends the peer with the number in its reason.
        if (packet != 13)
            return failed(("packet " + std::to_string(packet)).c_str());
        const char* head = nullptr;
        int count = 0;
        if (!TSGetFunctionHead(peer, &head, &count))
            return failed("ToString head");
        // The two heads are read just to get past them and are released at once; their names are
        // not compared.
        TSDisposeSymbolEscaped(peer, head);
        if (!TSGetFunctionHead(peer, &head, &count))
            return failed("ToExpression head");
        TSDisposeSymbolEscaped(peer, head);
        const unsigned char* text = nullptr;
        int n = 0;
        if (!TSGetStringBytes(peer, &text, &n, '?'))
            return failed("string");
        std::string input(reinterpret_cast<const char*>(text), n);
        TSDisposeStringBytes(peer, text);
        // Finishes the packet before the answer is written, so that the next round's TSNextPacket
        // does not stop at unread parts.
        if (!TSDiscardPacket(peer))
            return failed("discard");
        if (input == "quit")
            return "quit";
        // The result comes last, behind a message and a text packet, so the asking side has to
        // skip packets it does not want. The three leave together with one flush.
        TSPutFunctionHead(peer, "MessagePacket", 2);
        TSPutSymbolEscaped(peer, "General");
        TSPutStringEscaped(peer, "note");
        TSEndPacket(peer);
        TSPutFunctionHead(peer, "TextPacket", 1);
        TSPutStringBytes(peer, reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
        TSEndPacket(peer);
        TSPutFunctionHead(peer, "ReturnPacket", 1);
        TSPutStringBytes(peer, reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
        TSEndPacket(peer);
        if (!TSFlushOutput(peer))
            return failed("answer");
        // Counted after the flush succeeded, so it is the number of answers sent. A "quit" returns
        // earlier and is not counted.
        ++*served;
    }
}

// Sends the code inside EvaluatePacket[ToString[ToExpression[...]]] and waits for the result
// packet. Returns false when the link fails, leaving the error on it for the caller to report;
// result is written just when the result text was read.
bool evaluate(TSLINK link, const std::string& code, std::string* result) {
    TSPutFunctionHead(link, "EvaluatePacket", 1);
    TSPutFunctionHead(link, "ToString", 1);
    TSPutFunctionHead(link, "ToExpression", 1);
    TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(code.data()), static_cast<int>(code.size()));
    TSEndPacket(link);
    if (!TSFlushOutput(link))
        return false;
    for (;;) {
        int packet = TSNextPacket(link);
        if (packet == 0)
            return false;
        // ReturnPacket arrives as 3. For an echo answer the loop discards the message and the text
        // packet first and takes the text on its third pass.
        if (packet == 3) {
            const unsigned char* text = nullptr;
            int n = 0;
            if (!TSGetStringBytes(link, &text, &n, '?'))
                return false;
            result->assign(reinterpret_cast<const char*>(text), n);
            TSDisposeStringBytes(link, text);
            return TSDiscardPacket(link) == 1;
        }
        if (!TSDiscardPacket(link))
            return false;
    }
}

// The digest of a text as sha256sum prints it.
std::string sha256sum(const std::string& text) {
    // A writable array, because mkstemp replaces the XXXXXX with the name it chose.
    char path[] = "/tmp/ts_road_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "<no file>";
    std::size_t done = 0;
    while (done < text.size()) {
        // One write may take less than it is offered, so the loop goes on from where the last one
        // stopped. If a write fails, the file stays short and its digest differs from that of the
        // full text.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    std::string out = runCapture({"sha256sum", path});
    unlink(path);
    // The tool prints the digest, blanks and then the path, so the text before the first space is
    // the digest.
    return out.substr(0, out.find(' '));
}

TEST_F(Road, EvaluationsTravelBetweenTwoIntraProcessLinks) {
    // No name is given: the listening link gets one when it is created, and the peer connects with
    // the name read back from it.
    TSLINK link = open({"-linkcreate", "-linkprotocol", "IntraProcess", "-linkoptions", "TSDontInteract"});
    ASSERT_NE(link, nullptr);
    ASSERT_NE(TSGetLinkName(link), nullptr);
    std::string name = TSGetLinkName(link);
    TSLINK peer = open({"-linkconnect", "-linkprotocol", "IntraProcess", "-linkname", name});
    ASSERT_NE(peer, nullptr);
    std::atomic<int> served{0};
    // The echo thread closes its end whatever happens, so this side never
    // waits for an answer that cannot come.
    auto done = std::async(std::launch::async, [&] {
        std::string why = echoPeer(peer, &served);
        TSCloseLink(peer);
        return why;
    }).share();
    auto echoEnded = [&] {
        // A wait of zero seconds just asks whether the thread has finished. While it runs the
        // result is empty, so building a failure message does not block on get().
        return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? " (echo: " + done.get() + ")"
                                                                                   : std::string();
    };

    ASSERT_EQ(TSCompleteConnection(link), 1) << TSGetErrorCode(link);
    char features[512];
    ASSERT_EQ(TSLinkFeatureString(link, features, sizeof features), 0);
    // rfind with position 0 can match just at the start, so this tests for the prefix.
    EXPECT_EQ(std::string(features).rfind("Tessaron 6 ", 0), 0u) << features;

    ASSERT_EQ(TSNextPacket(link), 8) << TSGetErrorCode(link) << echoEnded();
    // Drops the prompt string of the InputNamePacket, so that evaluate starts at a packet
    // boundary.
    ASSERT_EQ(TSCopyExpression(nullptr, link), 1);
    std::string result;
    ASSERT_TRUE(evaluate(link, "1+1", &result)) << TSGetErrorCode(link) << echoEnded();
    EXPECT_EQ(result, "1+1");

    // A thousand evaluations hold no descriptor and no memory.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(evaluate(link, "w" + std::to_string(i), &result)) << i << echoEnded();
    std::size_t descriptors = openDescriptors();
    long resident = residentKilobytes();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(evaluate(link, "x" + std::to_string(i), &result)) << i << " " << TSGetErrorCode(link)
                                                                       << echoEnded();
        ASSERT_EQ(result, "x" + std::to_string(i));
    }
    EXPECT_EQ(openDescriptors(), descriptors);
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks sit in the sanitizer's quarantine, so resident memory
    // grows whatever the code does; the leak check covers this build.
    (void)resident;
#else
    // 4096 KB over 1000 evaluations allows about 4 KB for one, so growth beyond that per
    // evaluation is caught and allocator noise is not.
    EXPECT_LT(residentKilobytes() - resident, 4096) << "resident memory grew";
#endif

    // 50 MB there and back, whole.
    std::string big(50 * 1000 * 1000, 'q');
    // A changing letter every 4093 bytes makes moved or repeated blocks show in the digest.
    for (std::size_t i = 0; i < big.size(); i += 4093)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(evaluate(link, big, &result)) << TSGetErrorCode(link) << echoEnded();
    EXPECT_EQ(result.size(), big.size());
    // Comparing digests keeps a mismatch short in the output, where the texts themselves would
    // print 50 MB each.
    EXPECT_EQ(sha256sum(result), sha256sum(big));

    // The peer closes instead of answering: the wait ends at once.
    std::string quit = "quit";
    // Written out here and not through evaluate, which would wait for a result; for "quit" the
    // peer sends none and closes.
    TSPutFunctionHead(link, "EvaluatePacket", 1);
    TSPutFunctionHead(link, "ToString", 1);
    TSPutFunctionHead(link, "ToExpression", 1);
    TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(quit.data()), 4);
    TSEndPacket(link);
    // Started before the flush, so the measured second covers the peer's reading, its closing and
    // the wake-up of this side.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TSFlushOutput(link), 1);
    EXPECT_EQ(TSNextPacket(link), 0);
    int error = TSGetErrorCode(link);
    // Either number may show, depending on how the close reaches this end: 11 for a peer that
    // closed the link, 1 for a lost connection.
    EXPECT_TRUE(error == 11 || error == 1) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A bounded wait comes before get(), so a peer that does not stop fails the test here instead
    // of blocking it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), "quit");
    TSCloseLink(link);
    // 1 for "1+1", 50 for the warm-up, 1000 measured and 1 for the big text make 1052.
    EXPECT_EQ(served.load(), 1052);
}

}  // namespace
