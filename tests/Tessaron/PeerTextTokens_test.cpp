// Text tokens from a hostile peer read through the public getters: a text
// token whose payload has no encoding letter is malformed whatever getter
// reads it, and what a getter allocates on the way goes back to the link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SocketPairWorld.h"
#include "TSLinkErrors.h"

namespace {

const char kFeatures[] = "Tessaron 6 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 -decoders 458752";

class PeerTextTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        ASSERT_TRUE(registerSocketPairWorld(environment));
    }
    static void TearDownTestSuite() {
        TSDestroyEnvironment(environment);
        environment = nullptr;
    }
    void TearDown() override {
        if (link != nullptr)
            TSCloseLink(link);
        if (peer >= 0)
            ::close(peer);
    }
    // A completed link whose peer has sent `bytes` and then closed its side.
    TSLINK open(const std::string& bytes) {
        link = openSocketPairLinkOverBytes(environment, bytes, &peer);
        EXPECT_NE(link, nullptr);
        EXPECT_EQ(TSCompleteConnectionWithFeatureString(link, kFeatures), 1);
        return link;
    }
    static TSENV environment;
    TSLINK link = nullptr;
    int peer = -1;
};
TSENV PeerTextTokens::environment = nullptr;

// Each getter that reads a real's text, as one call: 1 or 0, the text
// given back on success.
struct Getter {
    const char* name;
    int (*get)(TSLINK);
};
const Getter kTextGetters[] = {
    {"TSGetAtomString", [](TSLINK l) { const char* s = nullptr; int ok = TSGetAtomString(l, &s); if (ok) TSDisposeStringEscaped(l, s); return ok; }},
    {"TSGetAtomTextBytes", [](TSLINK l) { const unsigned char* s = nullptr; int n; int ok = TSGetAtomTextBytes(l, &s, &n, 0); if (ok) TSDisposeStringBytes(l, s); return ok; }},
    {"TSGetAtomTextUTF8", [](TSLINK l) { const unsigned char* s = nullptr; int n, m; int ok = TSGetAtomTextUTF8(l, &s, &n, &m); if (ok) TSDisposeStringUTF8(l, s); return ok; }},
    {"TSGetAtomTextUTF16", [](TSLINK l) { const unsigned short* s = nullptr; int n, m; int ok = TSGetAtomTextUTF16(l, &s, &n, &m); if (ok) TSDisposeStringUTF16(l, s); return ok; }},
    {"TSGetAtomTextUTF32", [](TSLINK l) { const unsigned int* s = nullptr; int n; int ok = TSGetAtomTextUTF32(l, &s, &n); if (ok) TSDisposeStringUTF32(l, s); return ok; }},
    {"TSGetAtomTextUCS2", [](TSLINK l) { const unsigned short* s = nullptr; int n; int ok = TSGetAtomTextUCS2(l, &s, &n); if (ok) TSDisposeStringUCS2(l, s); return ok; }},
    {"TSGetStringBytes", [](TSLINK l) { const unsigned char* s = nullptr; int n; int ok = TSGetStringBytes(l, &s, &n, 0); if (ok) TSDisposeStringBytes(l, s); return ok; }},
    {"TSGetStringEscaped", [](TSLINK l) { const char* s = nullptr; int ok = TSGetStringEscaped(l, &s); if (ok) TSDisposeStringEscaped(l, s); return ok; }},
    {"TSGetStringUTF8", [](TSLINK l) { const unsigned char* s = nullptr; int n, m; int ok = TSGetStringUTF8(l, &s, &n, &m); if (ok) TSDisposeStringUTF8(l, s); return ok; }},
};

// A text token of these kinds begins with its encoding letter: an empty
// payload and a payload with another first byte are equally malformed, for
// every getter, and the getter fails instead of handing out a text.
TEST_F(PeerTextTokens, PayloadWithoutEncodingLetterFailsEveryGetter) {
    const struct {
        const char* name;
        std::string wire;
    } tokens[] = {
        {"empty real", "*@\n"},
        {"real with digit for letter", "*A1\n"},
        {"empty string", "\"@\n"},
        {"string with digit for letter", "\"A1\n"},
        {"empty integer", "+@\n"},
    };
    for (const auto& token : tokens) {
        for (const Getter& getter : kTextGetters) {
            SCOPED_TRACE(std::string(token.name) + " through " + getter.name);
            TSLINK l = open(token.wire);
            // Asked again after the error, the getter still gives no text
            // (the malformed token must not turn into an empty one).
            for (int attempt = 0; attempt < 3; ++attempt) {
                EXPECT_EQ(getter.get(l), 0) << "attempt " << attempt;
                EXPECT_NE(TSGetErrorCode(l), 0);
                TSRecoverFromError(l);
            }
            TSCloseLink(link);
            link = nullptr;
            ::close(peer);
            peer = -1;
        }
    }
}

// A getter that hands out a block of bytes and its count, and the block's
// release, as one of the retry table's readers: the whole text, or false.
template <int (*Get)(TSLINK, const unsigned char**, int*, int), void (*Dispose)(TSLINK, const unsigned char*)>
bool bytesOf(TSLINK l, std::string* out) {
    const unsigned char* s = nullptr;
    int count = 0;
    if (!Get(l, &s, &count, '?'))
        return false;
    out->assign(reinterpret_cast<const char*>(s), static_cast<std::size_t>(count));
    Dispose(l, s);
    return true;
}

// The same for a UTF-8 getter, which counts characters too.
template <int (*Get)(TSLINK, const unsigned char**, int*, int*), void (*Dispose)(TSLINK, const unsigned char*)>
bool utf8Of(TSLINK l, std::string* out) {
    const unsigned char* s = nullptr;
    int count = 0, characters = 0;
    if (!Get(l, &s, &count, &characters))
        return false;
    out->assign(reinterpret_cast<const char*>(s), static_cast<std::size_t>(count));
    Dispose(l, s);
    return true;
}

// A string whose bytes come in pieces, a read tried after every piece but
// the last, which the yield function ends (52) when it runs out of input:
// once the rest has come, the next read gives the whole text, wherever the
// token was split and whatever buffer that read brings. A read that copies
// into the caller's buffer as the bytes come must not leave the part it
// copied behind in a buffer the caller then drops.
//
// The text, 300 letters, and each payload kind that a getter can copy
// straight into the block it hands out; a short string behind it must read
// intact.
const std::string kRetryText = [] {
    std::string text(300, 'q');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}();
const std::string kRetryBytes = "303 B~ " + kRetryText + "\n";    // 'B', its count taken from the length
const std::string kRetryUTF8 = "306 D~300 " + kRetryText + "\n";  // 'D', 300 characters
const std::string kRetryWide = [] {                                 // 'E', little-endian units
    std::string units;
    for (char ch : kRetryText)
        units += std::string{ch, '\0'};
    return "606 E~300 " + units + "\n";
}();
const std::string kRetryEscaped = "306 A~300 " + kRetryText + "\n";
const std::string kRetryNext = "\"FD~Cabc\n";

bool charactersBytes(TSLINK l, std::string* out) {
    out->clear();
    for (;;) {
        std::vector<unsigned char> buffer(400, 0xEE);  // a new buffer for all of it each call
        std::int64_t left = -1, written = -1;
        if (!TSGetCharactersBytes(l, &left, buffer.data(), 400, &written))
            return false;
        if (left == 0 && written == 0)
            return true;
        out->append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
    }
}

// One reader of the table: the whole text (as bytes), or false with the
// link's error kept.
struct RetryReader {
    const char* name;  // a test name's part
    std::string token;
    bool (*read)(TSLINK, std::string*);
};
void PrintTo(const RetryReader& reader, std::ostream* out) { *out << reader.name; }
const RetryReader kRetryReaders[] = {
    {"StringBytes", "\"" + kRetryBytes, bytesOf<TSGetStringBytes, TSDisposeStringBytes>},
    {"SymbolBytes", "#" + kRetryBytes, bytesOf<TSGetSymbolBytes, TSDisposeSymbolBytes>},
    {"StringUTF8", "\"" + kRetryUTF8, utf8Of<TSGetStringUTF8, TSDisposeStringUTF8>},
    {"SymbolUTF8", "#" + kRetryUTF8, utf8Of<TSGetSymbolUTF8, TSDisposeSymbolUTF8>},
    {"StringUTF16", "\"" + kRetryWide,
     [](TSLINK l, std::string* out) {
         const unsigned short* s = nullptr;
         int units = 0, characters = 0;
         if (!TSGetStringUTF16(l, &s, &units, &characters))
             return false;
         out->clear();
         for (int i = 0; i < units; ++i)  // the byte-order mark first
             if (s[i] != 0xFEFF)
                 *out += static_cast<char>(s[i] < 0x80 ? s[i] : '!');
         TSDisposeStringUTF16(l, s);
         return true;
     }},
    {"StringEscaped", "\"" + kRetryEscaped,
     [](TSLINK l, std::string* out) {
         const char* s = nullptr;
         if (!TSGetStringEscaped(l, &s))
             return false;
         out->assign(s);
         TSDisposeStringEscaped(l, s);
         return true;
     }},
    {"CharactersBytes", "\"" + kRetryBytes, charactersBytes},
    // The block a getter left with the reader is given up to a different
    // getter: what it holds goes with the text.
    {"StringBytesAndCharactersBytesByTurns", "\"" + kRetryBytes,
     [](TSLINK l, std::string* out) {
         static unsigned turn = 0;
         return turn++ % 2 ? charactersBytes(l, out) : bytesOf<TSGetStringBytes, TSDisposeStringBytes>(l, out);
     }},
};

class RetriedStringRead : public PeerTextTokens, public ::testing::WithParamInterface<RetryReader> {
protected:
    // A link over a socket pair whose yield function backs out of every
    // wait: a read ends (52) as soon as it runs out of bytes.
    void openPaused() {
        link = openSocketPairLinkOverBytes(environment, "", &peer, true);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(TSCompleteConnectionWithFeatureString(link, kFeatures), 1);
        ASSERT_EQ(TSSetDeviceYieldFunction(link, [](void*, TSYieldRecord*) { return 1; }), 1);
    }
    void closeBoth() {
        TSCloseLink(link);
        link = nullptr;
        ::close(peer);
        peer = -1;
    }
    // Sends the token in pieces ending at `cuts` (the last piece ends it,
    // with the short string behind), reading after each piece.
    void travel(std::vector<std::size_t> cuts) {
        const RetryReader& reader = GetParam();
        openPaused();
        ASSERT_FALSE(HasFatalFailure());
        cuts.push_back(reader.token.size());
        std::size_t from = 0;
        bool delivered = false;
        for (std::size_t cut : cuts) {
            std::string piece = reader.token.substr(from, cut - from) + (cut == reader.token.size() ? kRetryNext : "");
            ASSERT_EQ(::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
            from = cut;
            if (delivered)
                continue;
            // The text goes out once its payload is whole; the separator
            // behind it may come later.
            std::string got;
            bool whole = cut >= reader.token.size() - 1;
            ASSERT_EQ(reader.read(link, &got), whole) << "a read with " << cut << " bytes there, error "
                                                      << TSGetErrorCode(link);
            if (whole) {
                EXPECT_EQ(got, kRetryText);
                delivered = true;
                continue;
            }
            ASSERT_EQ(TSGetErrorCode(link), kTSErrorYieldAbort) << "with " << cut << " bytes there";
            ASSERT_EQ(TSRecoverFromError(link), 1);
        }
        std::string got;
        ASSERT_TRUE(kRetryReaders[0].read(link, &got)) << "error " << TSGetErrorCode(link);
        EXPECT_EQ(got, "abc");
        closeBoth();
    }
};

TEST_P(RetriedStringRead, LosesNothingWhereverTheTokenIsSplit) {
    for (std::size_t split = 1; split < GetParam().token.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        travel({split});
        ASSERT_FALSE(HasFatalFailure());
    }
}

TEST_P(RetriedStringRead, LosesNothingOverManyPieces) {
    std::mt19937 random(36);
    const std::size_t size = GetParam().token.size();
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> cuts;
        for (int i = 0; i < 6; ++i)
            cuts.push_back(1 + random() % (size - 1));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        SCOPED_TRACE("random round " + std::to_string(round));
        travel(cuts);
        ASSERT_FALSE(HasFatalFailure());
    }
}

// A link closed while a getter's block is left with its reader frees the
// block (the leak checker of the sanitizer build sees it otherwise).
TEST_P(RetriedStringRead, ALinkClosedWhileTheReadIsPausedFreesItsBlock) {
    const RetryReader& reader = GetParam();
    openPaused();
    ASSERT_FALSE(HasFatalFailure());
    std::string piece = reader.token.substr(0, reader.token.size() / 2);
    ASSERT_EQ(::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
    std::string got;
    ASSERT_FALSE(reader.read(link, &got));
    ASSERT_EQ(TSGetErrorCode(link), kTSErrorYieldAbort);
    closeBoth();
}

INSTANTIATE_TEST_SUITE_P(Getters, RetriedStringRead, ::testing::ValuesIn(kRetryReaders),
                         [](const ::testing::TestParamInfo<RetryReader>& info) { return std::string(info.param.name); });

// A getter asked again drains the malformed token (and still fails); the
// token after it then reads whole.
// A peer that takes a request, answers at once and closes, all before our
// side has its next write window: the request did go out, so its flush
// succeeds, the answer is read whole, and only the read after it meets the
// close. (A front end that took such a flush for a failure lost the kernel's
// last answer and its exit code.)
TEST_F(PeerTextTokens, APeerThatAnswersAndClosesAtOnceLeavesTheFlushAndTheAnswerWhole) {
    link = openSocketPairLinkOverBytes(environment, "", &peer, true);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(TSCompleteConnectionWithFeatureString(link, kFeatures), 1);
    struct Knob {
        Knob() { socketPairWindowAwaitsPeerClose = true; }
        ~Knob() { socketPairWindowAwaitsPeerClose = false; }
    } knob;
    // The peer echoes what it gets as its answer, then shuts its side.
    std::thread echo([fd = peer] {
        char request[4096];
        ssize_t n = ::recv(fd, request, sizeof request, 0);
        if (n > 0)
            (void)::send(fd, request, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    });
    ASSERT_EQ(TSPutFunctionHead(link, "TextPacket", 1), 1);
    ASSERT_EQ(TSPutStringEscaped(link, "ping"), 1);
    ASSERT_EQ(TSEndPacket(link), 1);
    EXPECT_EQ(TSFlushOutput(link), 1) << "error " << TSGetErrorCode(link);
    echo.join();
    ASSERT_EQ(TSNextPacket(link), 2) << "error " << TSGetErrorCode(link);
    const char* text = nullptr;
    ASSERT_EQ(TSGetStringEscaped(link, &text), 1) << "error " << TSGetErrorCode(link);
    EXPECT_STREQ(text, "ping");
    TSDisposeStringEscaped(link, text);
    EXPECT_EQ(TSNextPacket(link), 0);
    EXPECT_EQ(TSGetErrorCode(link), kTSErrorPeerClosed);
    // Writing after that meets the close.
    EXPECT_EQ(TSPutFunctionHead(link, "TextPacket", 1) && TSPutStringEscaped(link, "again") &&
                  TSEndPacket(link) && TSFlushOutput(link),
              0);
}

// A malformed text fails each get of it alike (the same call again is no
// way past it); a skip passes it whole and the token after it reads.
TEST_F(PeerTextTokens, TokenAfterAMalformedOneReadsWhole) {
    TSLINK l = open("*A1\n" "\"F" "D~Cabc\n");
    const char* s = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_EQ(TSGetAtomString(l, &s), 0);
        EXPECT_EQ(TSGetErrorCode(l), -1) << "attempt " << attempt;
        TSRecoverFromError(l);
    }
    ASSERT_EQ(TSSkipExpression(l), 1) << TSGetErrorCode(l);
    ASSERT_EQ(TSGetStringEscaped(l, &s), 1) << TSGetErrorCode(l);
    EXPECT_STREQ(s, "abc");
    TSDisposeStringEscaped(l, s);
}

// The same getters on well-formed tokens still give the text, so the
// check above is not a getter that fails on everything.
TEST_F(PeerTextTokens, EmptyTextWithItsLetterIsAnEmptyText) {
    // 'D' (UTF-8), separator, count 0; then the real 1.5 as "D~C1.5".
    TSLINK l = open("\"C" "D~@\n" "*F" "D~C1.5\n");
    const char* s = nullptr;
    ASSERT_EQ(TSGetStringEscaped(l, &s), 1);
    EXPECT_STREQ(s, "");
    TSDisposeStringEscaped(l, s);
    ASSERT_EQ(TSGetAtomString(l, &s), 1);
    EXPECT_STREQ(s, "1.5");
    TSDisposeStringEscaped(l, s);
}

// Blocks the library holds from the counting hooks below, of those it took
// on the thread that reads the links. The library's background threads
// take and give back blocks at moments of their own (the record manager's
// first sweep of the sync folder may come at any time after the
// environment starts), which would make the count depend on timing.
std::mutex heldLock;
std::atomic<std::thread::id> readingThread;
std::set<void*>& held() {
    static std::set<void*> blocks;
    return blocks;
}
void* countingMalloc(size_t bytes) {
    void* block = std::malloc(bytes);
    if (block == nullptr || std::this_thread::get_id() != readingThread)
        return block;
    std::lock_guard<std::mutex> hold(heldLock);
    held().insert(block);
    return block;
}
void countingFree(void* block) {
    {
        std::lock_guard<std::mutex> hold(heldLock);
        held().erase(block);
    }
    std::free(block);
}
std::size_t heldBlocks() {
    std::lock_guard<std::mutex> hold(heldLock);
    return held().size();
}

// A raw read in the middle of a text conversion (the caller's buffer took
// only part of the text) used to leave the conversion's block behind, once
// per link: the same getters on more links must hold no more memory.
TEST(PeerTextTokensMemory, RawReadInsideAConversionGivesItsBlockBack) {
    readingThread = std::this_thread::get_id();
    {
        // Blocks of an earlier run in this process are not this run's.
        std::lock_guard<std::mutex> hold(heldLock);
        held().clear();
    }
    TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
    TSSetAllocParameter(p, countingMalloc, countingFree);
    TSENV environment = TSCreateEnvironment(p);
    ASSERT_NE(environment, nullptr);
    ASSERT_TRUE(registerSocketPairWorld(environment));
    auto oneLink = [&] {
        // A 16-bit binary integer with a bad separator, then another.
        int peer = -1;
        TSLINK l = openSocketPairLinkOverBytes(environment, std::string("\xa3\xa1\xa3\xa3\xa1\xa3", 6), &peer);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(TSCompleteConnectionWithFeatureString(l, kFeatures), 1);
        for (int round = 0; round < 4; ++round) {
            int n = 0, m = 0;
            unsigned char raw[16];
            if (TSGetRawSize(l, &n) && n > 0)
                TSGetRawData(l, raw, 16, &m);
            TSRecoverFromError(l);
            (void)TSTestString(l, "x");
            TSRecoverFromError(l);
            int64_t left = 0, written = 0;
            char piece[3];
            TSGetCharactersEscaped(l, &left, piece, 3, &written);
            TSRecoverFromError(l);
        }
        TSCloseLink(l);
        ::close(peer);
    };
    oneLink();
    const std::size_t settled = heldBlocks();
    for (int i = 0; i < 3; ++i)
        oneLink();
    EXPECT_EQ(heldBlocks(), settled);
    TSDestroyEnvironment(environment);
    TSDeleteEnvironmentParameters(p);
}

}  // namespace
