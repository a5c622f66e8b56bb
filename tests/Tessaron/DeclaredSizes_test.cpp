// Sizes a peer declares are promises, not bytes: a getter reserves memory as
// the bytes of a token come, whatever length, count or shape the peer
// announced. A peer that declares gigabytes and sends a few bytes costs the
// reader a few kilobytes (the sanitizer build maps and marks every byte a
// block reserves, so a reader that took the declared size at once spent
// seconds on it before the first byte came). A text or array larger than
// the first block still reads whole, in one piece or across pauses.
#include <gtest/gtest.h>
#include <iconv.h>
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
    // Sends what the socket takes now of token[*from, cut); false when the
    // send failed for another reason than a full socket.
    bool sendSome(const std::string& token, std::size_t* from, std::size_t cut) {
        const ssize_t n = ::send(peer, token.data() + *from, cut - *from, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            *from += std::size_t(n);
        return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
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
    char letter = 'B';  // the text's form on the wire: 'B' bytes, 'D' UTF-8, 'E' UTF-16
    int most = 1;       // the most bytes the getter's form may take for a character of ASCII text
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

// Text in the iconv form `from` in the form `to` (iconv, not our converter,
// reads and writes it).
std::string iconvText(const void* data, std::size_t bytes, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "<no converter>";
    std::string out(bytes * 4 + 16, '\0');
    char* in = const_cast<char*>(static_cast<const char*>(data));
    char* at = out.data();
    std::size_t inLeft = bytes, outLeft = out.size();
    const std::size_t r = iconv(cd, &in, &inLeft, &at, &outLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || inLeft != 0)
        return "<not convertible>";
    out.resize(out.size() - outLeft);
    return out;
}

// `n` units of a form as UTF-8; UTF-16 and UTF-32 texts must begin with the
// mark, which is left out.
template <class Unit>
std::string unitsAsUTF8(const Unit* s, int n, const char* form, bool marked) {
    if (marked && (n < 1 || s[0] != 0xFEFF))
        return "<no mark>";
    const int skip = marked ? 1 : 0;
    return iconvText(s + skip, std::size_t(n - skip) * sizeof(Unit), "UTF-8", form);
}

template <int (*Get)(TSLINK, const unsigned short**, int*, int*), void (*Dispose)(TSLINK, const unsigned short*)>
bool utf16Of(TSLINK l, std::string* out) {
    const unsigned short* s = nullptr;
    int n = 0, m = 0;
    if (!Get(l, &s, &n, &m))
        return false;
    *out = unitsAsUTF8(s, n, "UTF-16LE", true);
    Dispose(l, s);
    return true;
}

// UTF-32 (marked) and UCS-2 texts.
template <class Unit, int (*Get)(TSLINK, const Unit**, int*), void (*Dispose)(TSLINK, const Unit*)>
bool unitsOf(TSLINK l, std::string* out) {
    const Unit* s = nullptr;
    int n = 0;
    if (!Get(l, &s, &n))
        return false;
    *out = sizeof(Unit) == 4 ? unitsAsUTF8(s, n, "UTF-32LE", true) : unitsAsUTF8(s, n, "UCS-2LE", false);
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
    {"StringUTF8", '"', utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>, 'B', 2},
    {"StringUTF8FromUTF8", '"', utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>, 'D'},
    {"StringUTF16", '"', utf16Of<TSGetStringUTF16, TSDisposeStringUTF16>, 'B', 2},
    {"StringUTF32", '"', unitsOf<unsigned int, TSGetStringUTF32, TSDisposeStringUTF32>, 'B', 4},
    {"StringUCS2FromUTF8", '"', unitsOf<unsigned short, TSGetStringUCS2, TSDisposeStringUCS2>, 'D', 2},
    {"StringUTF16FromUTF8", '"', utf16Of<TSGetStringUTF16, TSDisposeStringUTF16>, 'D', 2},
    {"StringUTF32FromUTF8", '"', unitsOf<unsigned int, TSGetStringUTF32, TSDisposeStringUTF32>, 'D', 4},
    {"SymbolUTF16FromUTF8", '#', utf16Of<TSGetSymbolUTF16, TSDisposeSymbolUTF16>, 'D', 2},
    {"StringUTF16FromUTF16", '"', utf16Of<TSGetStringUTF16, TSDisposeStringUTF16>, 'E', 2},
    {"StringUTF8FromUTF16", '"', utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>, 'E', 3},
    {"StringUTF32FromUTF16", '"', unitsOf<unsigned int, TSGetStringUTF32, TSDisposeStringUTF32>, 'E', 4},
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
    if (g.letter == 'E') {
        // `declared` characters of one unit each; as many as the UTF-16 of
        // the bytes sent holds when they are all of them.
        const std::string units = iconvText(sent.data(), sent.size(), "UTF-16LE", "UTF-8");
        long long characters = declared, bytes = 2 * declared;
        if (declared == static_cast<long long>(sent.size())) {
            characters = std::count_if(sent.begin(), sent.end(), [](char c) { return (c & 0xC0) != 0x80; });
            bytes = static_cast<long long>(units.size());
        }
        const std::string head = "E~" + count(characters);
        return std::string(1, g.kind) + count(bytes + static_cast<long long>(head.size())) + head + units;
    }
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
    if (g.letter == 'D' || g.letter == 'E')
        for (std::size_t i = 0; i + 3 <= text.size(); i += 7 + random() % 50)
            text.replace(i, 3, random() % 2 ? "\xE2\x82\xAC" : "\xC3\xA9" "a");
    // UTF-16 on the wire holds pairs too, which the cuts split.
    if (g.letter == 'E')
        for (std::size_t i = 5; i + 4 <= text.size(); i += 11 + random() % 70)
            if ((text[i] & 0xC0) != 0x80 && (text[i + 4 < text.size() ? i + 4 : i] & 0xC0) != 0x80)
                text.replace(i, 4, "\xF0\x9F\x98\x80");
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
                ASSERT_TRUE(sendSome(token, &from, cut)) << "cannot send";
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
// and a copy), none that holds the text converted before the caller's
// block, none larger than the most the text can take in the getter's form.
TEST_P(DeclaredSizeGetters, ATokenThatHasComeIsReadIntoOneBlock) {
    const Getter& g = GetParam();
    if (g.kind == '+' || g.get == copied)
        GTEST_SKIP() << "an integer's text is short; a copy also writes the text it read";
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
    EXPECT_LT(largest.load(), g.most * text.size() + 4096);
}

// The forms a text on the wire is read in, each giving it as UTF-8.
struct Form {
    const char* name;
    bool (*get)(TSLINK, std::string*);
    bool converts;  // from UTF-8 on the wire
};
const Form kForms[] = {
    {"UTF-8", utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>, false},
    {"UTF-16", utf16Of<TSGetStringUTF16, TSDisposeStringUTF16>, true},
    {"UTF-32", unitsOf<unsigned int, TSGetStringUTF32, TSDisposeStringUTF32>, true},
};

// A string token whose payload is `letter`'s `body` holding `characters`,
// then a short string.
std::string spanningToken(char letter, const std::string& body, long long characters) {
    const std::string head = std::string(1, letter) + "~" + count(characters);
    return "\"" + count(static_cast<long long>(head.size() + body.size())) + head + body + "\n\"FD~Cabc\n";
}

// Reads `token` from a loopback link in `form`: true with the text, or
// false with the link's error; the short string after it must read intact.
bool readSpanning(TSENV environment, const std::string& token, const Form& form, std::string* got, int* error) {
    TSLINK link = TSOpenLoopbackLink(environment, error);
    if (link == nullptr) {
        ADD_FAILURE() << "no loopback link: " << *error;
        return false;
    }
    EXPECT_EQ(tstoken::putBytes(link->stream, link->cursor.base, token.data(), static_cast<int64_t>(token.size())), 0);
    EXPECT_EQ(TSFlushOutput(link), 1);
    const bool read = form.get(link, got);
    *error = TSGetErrorCode(link);
    if (read) {
        std::string next;
        EXPECT_TRUE((bytesOf<TSGetStringBytes, TSDisposeStringBytes>(link, &next))) << TSGetErrorCode(link);
        EXPECT_EQ(next, "abc");
    }
    TSCloseLink(link);
    return read;
}

// UTF-8 on the wire that spans pieces of input is checked across their
// joins as it is copied or converted: a bad or cut character anywhere fails
// the read, a count that ends before the payload gives the characters it
// counts and the token after it reads intact.
TEST_F(DeclaredSizes, UTF8ThatSpansPiecesOfInputIsCheckedAndCountedAcrossThem) {
    const std::string body(1 << 20, 'q');
    const struct Case {
        const char* name;
        std::string text;
        long long characters;  // -1: as many as the text holds
        bool read;
        std::size_t delivered;  // bytes given when read
        int error;              // the link's error when not
        int convertedError;     // the same, read in another form
    } cases[] = {
        {"whole, characters of two to four bytes", body + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + body, -1, true, 0, 0, 0},
        {"a bad byte near the end", body + body + "\xFF" "q", -1, false, 0, 49, 49},
        {"a character cut by one that follows", body + "\xE2\x82" "q" + body, -1, false, 0, 49, 49},
        // A text that ends inside a character is cut short for the copy,
        // not valid for a conversion.
        {"the payload ends inside a character", body + body + "\xE2\x82", -1, false, 0, -1, 49},
        {"a count past the payload", body + body, (2 << 20) + 1, false, 0, -1, -1},
        {"a count that ends half-way", body + "\xC3\xA9" + body, (1 << 20) + 1, true, (1 << 20) + 2, 0, 0},
    };
    for (const Form& form : kForms)
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", read as " + form.name);
            const long long characters =
                k.characters >= 0
                    ? k.characters
                    : std::count_if(k.text.begin(), k.text.end(), [](char c) { return (c & 0xC0) != 0x80; });
            std::string got;
            int error = 0;
            const bool read = readSpanning(environment, spanningToken('D', k.text, characters), form, &got, &error);
            EXPECT_EQ(read, k.read) << "error " << error;
            if (read) {
                const std::size_t bytes = k.delivered ? k.delivered : k.text.size();
                EXPECT_TRUE(got == k.text.substr(0, bytes)) << got.size() << " bytes read";
            } else {
                EXPECT_EQ(error, form.converts ? k.convertedError : k.error);
            }
        }
}

// UTF-16 on the wire read in each form across pieces of input: pairs are
// joined across the joins, a unit without its partner reaches only a UTF-16
// delivery, and a payload that ends inside a unit fails.
TEST_F(DeclaredSizes, UTF16ThatSpansPiecesOfInputIsConvertedAcrossThem) {
    const std::string body(1 << 20, 'q');
    auto units = [](const std::string& utf8) { return iconvText(utf8.data(), utf8.size(), "UTF-16LE", "UTF-8"); };
    const std::string wide = units(body);
    const std::string lone("\x3D\xD8" "q\0", 4);  // a high unit, then 'q'
    const struct Case {
        const char* name;
        std::string payload;
        long long characters;
        std::string utf8;  // the text read, as UTF-8 ("" where the reads fail)
        int errorUTF16, errorOther;
    } cases[] = {
        {"pairs and characters of two and three bytes", wide + units("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") + wide,
         (2 << 20) + 3, body + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + body, 0, 0},
        {"a unit without its partner", wide + lone + wide, (2 << 20) + 2, "", 0, 49},
        {"the payload ends inside a unit", wide + wide + "q", (2 << 20) + 1, "", -1, -1},
        {"a count that ends half-way", wide + units("\xF0\x9F\x98\x80") + wide, (1 << 20) + 1,
         body + "\xF0\x9F\x98\x80", 0, 0},
    };
    for (const Form& form : kForms)
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", read as " + form.name);
            const bool utf16 = std::string(form.name) == "UTF-16";
            const int expected = utf16 ? k.errorUTF16 : k.errorOther;
            std::string got;
            int error = 0;
            const bool read = readSpanning(environment, spanningToken('E', k.payload, k.characters), form, &got, &error);
            EXPECT_EQ(read, expected == 0) << "error " << error;
            if (!read) {
                EXPECT_EQ(error, expected);
            } else if (!k.utf8.empty()) {
                EXPECT_TRUE(got == k.utf8) << got.size() << " bytes read";
            }
        }
}

// A conversion that paused hands the wire's bytes of what it delivered back
// when another call comes between (a skip that backs out keeps them in its
// mark, and settles the lent block): the read that follows still gives the
// whole text, whatever character the pieces of input cut.
TEST_F(DeclaredSizes, APausedConversionSurvivesASkipBetweenItsReads) {
    const std::string special = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::string text = std::string(200000, 'q') + special + std::string(100000, 'r');
    for (char letter : {'D', 'E'})
        for (const Form& form : kForms) {
            SCOPED_TRACE(std::string("from ") + letter + ", read as " + form.name);
            const Getter wire{"", '"', nullptr, letter};
            const std::string token = tokenFor(wire, static_cast<long long>(text.size()), text) + "\n\"FD~Cabc\n";
            // Pieces cut every byte through the special characters.
            const std::size_t at = token.find(letter == 'D' ? special : std::string("\xE9\x00\xAC\x20\x3D\xD8", 6));
            ASSERT_NE(at, std::string::npos);
            std::vector<std::size_t> cuts = {70000};
            for (std::size_t i = 0; i < 16; ++i)
                cuts.push_back(at - 2 + i);
            cuts.push_back(token.size());
            open("", true, true);
            ASSERT_FALSE(HasFatalFailure());
            std::size_t from = 0;
            std::string got;
            bool whole = false;
            for (std::size_t cut : cuts) {
                while (from < cut) {
                    ASSERT_TRUE(sendSome(token, &from, cut)) << "cannot send";
                    if (whole)
                        continue;
                    if (from < token.size()) {
                        EXPECT_EQ(TSSkipExpression(link), 0);
                        EXPECT_EQ(TSGetErrorCode(link), kTSErrorYieldAbort);
                        ASSERT_EQ(TSRecoverFromError(link), 1);
                    }
                    whole = form.get(link, &got);
                    if (!whole) {
                        ASSERT_EQ(TSGetErrorCode(link), kTSErrorYieldAbort) << "with " << from << " bytes sent";
                        ASSERT_EQ(TSRecoverFromError(link), 1);
                    }
                }
            }
            ASSERT_TRUE(whole) << "error " << TSGetErrorCode(link);
            EXPECT_TRUE(got == text) << got.size() << " bytes read";
            std::string next;
            ASSERT_TRUE((bytesOf<TSGetStringBytes, TSDisposeStringBytes>(link, &next))) << TSGetErrorCode(link);
            EXPECT_EQ(next, "abc");
            closeBoth();
        }
}

INSTANTIATE_TEST_SUITE_P(Getters, DeclaredSizeGetters, ::testing::ValuesIn(kGetters),
                         [](const ::testing::TestParamInfo<Getter>& info) { return std::string(info.param.name); });

}  // namespace
