// Sizes a peer declares are promises, not bytes: a getter reserves memory as
// the bytes of a token come, whatever length, count or shape the peer
// announced. A peer that declares gigabytes and sends a few bytes costs the
// reader a few kilobytes (the sanitizer build maps and marks every byte a
// block reserves, so a reader that took the declared size at once spent
// seconds on it before the first byte came). A text or array larger than
// the first block still reads whole, in one piece or across pauses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SocketPairWorld.h"
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "TSTokenStream.h"

namespace {

const char kFeatures[] = "Tessaron 6 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 -decoders 458752";

// The largest block the reading thread asked the environment's allocator
// for (other threads, such as a device's, are not the getter's).
// Beside it, how many blocks of 64 KiB or more it asked for.
std::atomic<std::thread::id> readingThread;
std::atomic<std::size_t> largest{0};
std::atomic<int> largeBlocks{0};
void* recordingMalloc(std::size_t bytes) {
    if (std::this_thread::get_id() == readingThread) {
        std::size_t seen = largest.load();
        while (bytes > seen && !largest.compare_exchange_weak(seen, bytes)) {
        }
        if (bytes >= (std::size_t(64) << 10))
            ++largeBlocks;
    }
    return std::malloc(bytes);
}

std::string count(long long n) { return std::to_string(n) + " "; }

// A text token of `kind` whose 'B' payload declares `declared` bytes and
// carries `sent` of them.
std::string textToken(char kind, long long declared, const std::string& sent) {
    return std::string(1, kind) + count(declared + 3) + "B~ " + sent;
}

// A packed array of `declared` 32-bit integers in one run (one level headed
// List) that carries `values` of them.
std::string arrayToken(long long declared, const std::vector<std::int32_t>& values) {
    const std::string head = std::string("#") + char(0x40 | 7) + "B~" + char(0x40 | 4) + "List\n";
    const std::string shape = "F" + count(declared) + head + ".";
    std::string elements = "P" + count(declared) + char(228);
    elements.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::int32_t));
    return "A" + count(declared) + "D" + count(static_cast<long long>(shape.size())) + shape + "\n" + elements;
}

class DeclaredSizes : public ::testing::Test {
protected:
    void SetUp() override {
        parameters = TSNewEnvironmentParameters(49, 25);
        TSSetAllocParameter(parameters, recordingMalloc, std::free);
        environment = TSCreateEnvironment(parameters);
        ASSERT_NE(environment, nullptr);
        ASSERT_TRUE(registerSocketPairWorld(environment));
    }
    void TearDown() override {
        closeBoth();
        TSDestroyEnvironment(environment);
        TSDeleteEnvironmentParameters(parameters);
    }
    // A completed link whose peer sent `bytes`; with `keepSending` the peer
    // stays, and with `backOut` every wait of the link backs out (52) at once.
    void open(const std::string& bytes, bool keepSending, bool backOut) {
        link = openSocketPairLinkOverBytes(environment, bytes, &peer, keepSending);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(TSCompleteConnectionWithFeatureString(link, kFeatures), 1);
        if (backOut) {
            ASSERT_EQ(TSSetDeviceYieldFunction(link, [](void*, TSYieldRecord*) { return 1; }), 1);
        }
    }
    void closeBoth() {
        if (link != nullptr)
            TSCloseLink(link);
        link = nullptr;
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }
    TSEnvironmentParameters* parameters = nullptr;
    TSENV environment = nullptr;
    TSLINK link = nullptr;
    int peer = -1;
};

// One getter: true with what it read (as bytes), or false with the link's
// error kept.
struct Getter {
    const char* name;
    char kind;  // the token kind it reads: '"' string, '#' symbol, '+' integer, 'A' array
    bool (*get)(TSLINK, std::string*);
    char letter = 'B';  // the text's form on the wire: 'B' bytes, 'D' UTF-8
};
void PrintTo(const Getter& getter, std::ostream* out) { *out << getter.name; }

template <int (*Get)(TSLINK, const unsigned char**, int*, int), void (*Dispose)(TSLINK, const unsigned char*)>
bool bytesOf(TSLINK l, std::string* out) {
    const unsigned char* s = nullptr;
    int n = 0;
    if (!Get(l, &s, &n, '?'))
        return false;
    out->assign(reinterpret_cast<const char*>(s), std::size_t(n));
    Dispose(l, s);
    return true;
}

template <int (*Get)(TSLINK, const unsigned char**, int*, int*), void (*Dispose)(TSLINK, const unsigned char*)>
bool utf8Of(TSLINK l, std::string* out) {
    const unsigned char* s = nullptr;
    int n = 0, m = 0;
    if (!Get(l, &s, &n, &m))
        return false;
    out->assign(reinterpret_cast<const char*>(s), std::size_t(n));
    Dispose(l, s);
    return true;
}

bool arrayOf(TSLINK l, std::string* out) {
    void* data = nullptr;
    int64_t* dims = nullptr;
    int64_t depth = 0;
    if (!TSGetArrayLong(l, &data, &dims, nullptr, &depth, 228))
        return false;
    out->assign(static_cast<const char*>(data), std::size_t(dims[0]) * sizeof(std::int32_t));
    TSDisposeArrayLong(l, data, dims, nullptr, depth);
    return true;
}

// The token's text copied to a loopback link and read back from it.
bool copied(TSLINK l, std::string* out) {
    int error = 0;
    TSLINK loop = TSOpenLoopbackLink(TSLinkEnvironment(l), &error);
    if (loop == nullptr)
        return false;
    bool ok = TSCopyExpression(loop, l) == 1 && TSEndPacket(loop) == 1 && TSFlushOutput(loop) == 1 &&
              bytesOf<TSGetStringBytes, TSDisposeStringBytes>(loop, out);
    TSCloseLink(loop);
    return ok;
}

const Getter kGetters[] = {
    {"StringBytes", '"', bytesOf<TSGetStringBytes, TSDisposeStringBytes>},
    {"SymbolBytes", '#', bytesOf<TSGetSymbolBytes, TSDisposeSymbolBytes>},
    {"StringUTF8", '"', utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>},
    {"StringUTF8FromUTF8", '"', utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>, 'D'},
    {"Integer64", '+',
     [](TSLINK l, std::string* out) {
         std::int64_t value = 0;
         if (!TSGetInt64(l, &value))
             return false;
         *out = std::to_string(value);
         return true;
     }},
    {"CopyExpression", '"', copied},
    {"Integer32Array", 'A', arrayOf},
};

// What the getter is given: `declared` units announced, `sent` carried.
std::string tokenFor(const Getter& g, long long declared, const std::string& sent) {
    if (g.letter == 'D') {
        // `declared` bytes; as many characters as the bytes sent hold when
        // they are all of them, else one for each byte.
        long long characters = declared;
        if (declared == static_cast<long long>(sent.size()))
            characters = std::count_if(sent.begin(), sent.end(), [](char c) { return (c & 0xC0) != 0x80; });
        const std::string head = "D~" + count(characters);
        return std::string(1, g.kind) + count(declared + static_cast<long long>(head.size())) + head + sent;
    }
    if (g.kind != 'A')
        return textToken(g.kind, declared, sent);
    std::vector<std::int32_t> values(sent.size() / sizeof(std::int32_t));
    std::memcpy(values.data(), sent.data(), values.size() * sizeof(std::int32_t));
    return arrayToken(declared, values);
}

class DeclaredSizeGetters : public DeclaredSizes, public ::testing::WithParamInterface<Getter> {};

// 2,000,000,000 bytes declared (2^28 elements for the array, 1 GiB of
// them), 8 sent, then the peer's close: the read fails, and no block the
// reading thread took comes near the declared size (64 KiB is the first
// one; the bound leaves room for the link's own buffers).
TEST_P(DeclaredSizeGetters, ReserveWhatCameNotWhatWasDeclared) {
    const Getter& g = GetParam();
    const long long declared = g.kind == 'A' ? (1LL << 28) : 2000000000LL;
    readingThread = std::this_thread::get_id();
    open(tokenFor(g, declared, "12345678"), false, false);
    ASSERT_FALSE(HasFatalFailure());
    largest = 0;
    std::string got;
    EXPECT_FALSE(g.get(link, &got));
    EXPECT_NE(TSGetErrorCode(link), 0);
    EXPECT_LT(largest.load(), std::size_t(4) << 20) << "the reading thread took a block of " << largest.load()
                                                     << " bytes for 8 that came";
}

// A token larger than the first block, true to its declared size, reads
// whole: in one read while a thread sends it, and in pieces with a read
// tried (and backed out) after each but the last, whatever the cuts.
TEST_P(DeclaredSizeGetters, ATokenLargerThanTheFirstBlockReadsWhole) {
    const Getter& g = GetParam();
    if (g.kind == '+')
        GTEST_SKIP() << "an integer's text is short";
    std::string text(300000, ' ');
    std::mt19937 random(70);
    for (char& c : text)
        c = static_cast<char>('a' + random() % 26);
    // UTF-8 on the wire holds characters of two and three bytes, which the
    // cuts and the pieces of input split anywhere.
    if (g.letter == 'D')
        for (std::size_t i = 0; i + 3 <= text.size(); i += 7 + random() % 50)
            text.replace(i, 3, random() % 2 ? "\xE2\x82\xAC" : "\xC3\xA9" "a");
    const long long units = g.kind == 'A' ? static_cast<long long>(text.size() / 4) : static_cast<long long>(text.size());
    const std::string token = tokenFor(g, units, text) + "\n\"FD~Cabc\n";
    auto check = [&](const std::string& got) {
        EXPECT_TRUE(got == text) << "the text read differs from the one sent (" << got.size() << " bytes)";
        std::string next;
        ASSERT_TRUE((bytesOf<TSGetStringBytes, TSDisposeStringBytes>(link, &next))) << TSGetErrorCode(link);
        EXPECT_EQ(next, "abc");
    };
    {
        SCOPED_TRACE("one read");
        open("", true, false);
        ASSERT_FALSE(HasFatalFailure());
        std::thread sender([&] { (void)::send(peer, token.data(), token.size(), MSG_NOSIGNAL); });
        std::string got;
        const bool whole = g.get(link, &got);
        sender.join();
        ASSERT_TRUE(whole) << "error " << TSGetErrorCode(link);
        check(got);
        closeBoth();
    }
    // A copy backed out half-way is not taken up again: what it wrote to
    // its destination stays there.
    if (g.get == copied)
        return;
    for (int round = 1; round < 4; ++round) {
        SCOPED_TRACE("pieces, round " + std::to_string(round));
        std::vector<std::size_t> cuts;
        for (int i = 0; i < round * 3; ++i)
            cuts.push_back(1 + random() % (token.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(token.size());
        open("", true, true);
        ASSERT_FALSE(HasFatalFailure());
        std::size_t from = 0;
        std::string got;
        bool whole = false;
        auto tryRead = [&] {
            if (whole)
                return;
            whole = g.get(link, &got);
            if (!whole) {
                ASSERT_EQ(TSGetErrorCode(link), kTSErrorYieldAbort) << "with " << from << " bytes sent";
                ASSERT_EQ(TSRecoverFromError(link), 1);
            }
        };
        for (std::size_t cut : cuts) {
            // What the socket cannot take yet goes once a read made room.
            while (from < cut) {
                const ssize_t n = ::send(peer, token.data() + from, cut - from, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    from += std::size_t(n);
                else
                    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "cannot send";
                if (from < cut) {
                    ASSERT_FALSE(whole) << "the read ended with bytes of its token unsent";
                    tryRead();
                    ASSERT_FALSE(HasFatalFailure());
                }
            }
            tryRead();
            ASSERT_FALSE(HasFatalFailure());
        }
        ASSERT_TRUE(whole) << "error " << TSGetErrorCode(link);
        check(got);
        closeBoth();
    }
}

// A token whose bytes have all come is read into one block of its size:
// none that starts small and is outgrown on the way (each step a new block
// and a copy), none larger than the token.
TEST_P(DeclaredSizeGetters, ATokenThatHasComeIsReadIntoOneBlock) {
    const Getter& g = GetParam();
    if (g.kind == '+' || g.get == copied || (std::string(g.name) == "StringUTF8" && g.letter == 'B'))
        GTEST_SKIP() << "an integer's text is short; a copy also writes the text it read; a text converted to "
                        "UTF-8 from bytes is gathered whole before it is converted";
    const std::string text(3 << 20, 'q');
    const long long units = g.kind == 'A' ? static_cast<long long>(text.size() / 4) : static_cast<long long>(text.size());
    const std::string token = tokenFor(g, units, text) + "\n";
    int error = 0;
    link = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(link, nullptr) << error;
    ASSERT_EQ(tstoken::putBytes(link->stream, link->cursor.base, token.data(), static_cast<int64_t>(token.size())), 0);
    ASSERT_EQ(TSFlushOutput(link), 1);
    readingThread = std::this_thread::get_id();
    largest = 0;
    largeBlocks = 0;
    std::string got;
    ASSERT_TRUE(g.get(link, &got)) << "error " << TSGetErrorCode(link);
    EXPECT_TRUE(got == text) << "the text read differs from the one sent (" << got.size() << " bytes)";
    EXPECT_EQ(largeBlocks.load(), 1) << "blocks of 64 KiB or more taken for a token of " << text.size() << " bytes";
    EXPECT_LT(largest.load(), text.size() + 4096);
}

// UTF-8 on the wire that spans pieces of input is checked across their
// joins as it is copied: a bad or cut character anywhere fails the read, a
// count that ends before the payload gives the characters it counts and
// the token after it reads intact.
TEST_F(DeclaredSizes, UTF8ThatSpansPiecesOfInputIsCheckedAndCountedAcrossThem) {
    const std::string body(1 << 20, 'q');
    const struct Case {
        const char* name;
        std::string text;
        long long characters;  // -1: as many as the text holds
        bool read;
        std::size_t delivered;  // bytes given when read
        int error;              // the link's error when not
    } cases[] = {
        {"whole, characters of two to four bytes", body + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + body, -1, true, 0, 0},
        {"a bad byte near the end", body + body + "\xFF" "q", -1, false, 0, 49},
        {"a character cut by one that follows", body + "\xE2\x82" "q" + body, -1, false, 0, 49},
        {"the payload ends inside a character", body + body + "\xE2\x82", -1, false, 0, -1},
        {"a count past the payload", body + body, (2 << 20) + 1, false, 0, -1},
        {"a count that ends half-way", body + "\xC3\xA9" + body, (1 << 20) + 1, true, (1 << 20) + 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const long long characters =
            k.characters >= 0 ? k.characters
                              : std::count_if(k.text.begin(), k.text.end(), [](char c) { return (c & 0xC0) != 0x80; });
        const std::string head = "D~" + count(characters);
        const std::string token =
            "\"" + count(static_cast<long long>(head.size() + k.text.size())) + head + k.text + "\n\"FD~Cabc\n";
        int error = 0;
        link = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(link, nullptr) << error;
        ASSERT_EQ(tstoken::putBytes(link->stream, link->cursor.base, token.data(), static_cast<int64_t>(token.size())), 0);
        ASSERT_EQ(TSFlushOutput(link), 1);
        std::string got;
        const bool read = utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>(link, &got);
        EXPECT_EQ(read, k.read) << "error " << TSGetErrorCode(link);
        if (read) {
            const std::size_t bytes = k.delivered ? k.delivered : k.text.size();
            EXPECT_TRUE(got == k.text.substr(0, bytes)) << got.size() << " bytes read";
        } else {
            EXPECT_EQ(TSGetErrorCode(link), k.error);
            closeBoth();
            continue;
        }
        std::string next;
        ASSERT_TRUE((bytesOf<TSGetStringBytes, TSDisposeStringBytes>(link, &next))) << TSGetErrorCode(link);
        EXPECT_EQ(next, "abc");
        closeBoth();
    }
}

INSTANTIATE_TEST_SUITE_P(Getters, DeclaredSizeGetters, ::testing::ValuesIn(kGetters),
                         [](const ::testing::TestParamInfo<Getter>& info) { return std::string(info.param.name); });

}  // namespace
