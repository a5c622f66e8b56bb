// Gets that either complete or leave the link as they found it: a token's
// raw bytes given up to a pause, and taking nothing when backed out or
// failed; a copy or skip backed out placing and taking nothing, so that the
// same call again is the retry. (The transport conformance suite reads the
// same over every world from a peer that backs out at every, random or
// every seventh ask.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "TSChunkBuffer.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

using namespace std::chrono_literals;

// The payload of a string put by kind and length starts with the bytes that
// name its text form.
constexpr int kFormBytes = 3;
constexpr int kWhole = 1 << 20;

std::vector<unsigned char> pattern(int n) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        bytes[std::size_t(i)] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

bool allAre(const unsigned char* p, std::size_t n, unsigned char value) {
    return std::all_of(p, p + n, [&](unsigned char b) { return b == value; });
}

std::atomic<int> backOutMode{0};  // 0 never, 1 at every ask, 7 at every seventh, 3 at random asks
std::atomic<long> asks{0};
int backOut(void*, TSYieldRecord*) {
    const long n = ++asks;
    switch (backOutMode.load()) {
    case 1: return 1;
    case 7: return n % 7 == 0;
    case 3: return (std::uint64_t(n) * 0x9E3779B97F4A7C15ull >> 61) < 3;  // 3 in 8
    default: return 0;
    }
}

class RewindingGets : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        backOutMode = 0;
    }
    void TearDown() override {
        for (TSLINK l : links)
            TSCloseLink(l);
        TSDestroyEnvironment(environment);
    }
    TSLINK loopback() {
        int error = 0;
        TSLINK l = TSOpenLoopbackLink(environment, &error);
        if (l != nullptr)
            links.push_back(l);
        return l;
    }
    // Two connected in-process links.
    void pair(TSLINK* link, TSLINK* peer) {
        ASSERT_TRUE(openInProcessPair(environment, link, peer));
        links.push_back(*peer);
        links.push_back(*link);
    }
    // Makes call() until it gives 1, clearing each back-out; false on
    // another failure or after 60 s.
    static bool retried(TSLINK link, const std::function<int()>& call, long* calls = nullptr) {
        const auto stop = std::chrono::steady_clock::now() + 60s;
        for (long n = 1;; ++n) {
            if (calls != nullptr)
                *calls = n;
            if (call() == 1)
                return true;
            const int e = TSGetErrorCode(link);
            if ((e != 52 && e != 25) || std::chrono::steady_clock::now() > stop || TSRecoverFromError(link) != 1)
                return false;
            std::this_thread::sleep_for(500us);
        }
    }
    TSENV environment = nullptr;
    std::vector<TSLINK> links;
};

// Asked for all of a 1 MiB token's payload of which only some has come, a
// call gives what came: a pause where one of the call's 256 KiB steps ends
// too. The rest then follows in place.
TEST_F(RewindingGets, RawDataGivesTheBytesThatCameBeforeAPause) {
    const std::vector<unsigned char> sent = pattern(kWhole);
    const int length = kWhole + kFormBytes;
    for (const int came : {100, 256 << 10, 300 << 10, 512 << 10, 768 << 10, length}) {
        SCOPED_TRACE(std::to_string(came) + " payload bytes came");
        TSLINK l = loopback();
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(TSPutTokenKind(l, '"'), 1);
        ASSERT_EQ(TSPutTokenLength(l, kWhole), 1);
        ASSERT_EQ(TSPutTokenBytes(l, sent.data(), came - kFormBytes), 1);
        ASSERT_EQ(TSFlushOutput(l), 1);
        ASSERT_NE(TSNextRawTokenKind(l), 0);
        std::vector<unsigned char> got(std::size_t(length), 0xA5);
        int n = -1;
        ASSERT_EQ(TSGetRawData(l, got.data(), length, &n), 1) << "error " << TSGetErrorCode(l);
        EXPECT_EQ(n, came);
        EXPECT_TRUE(allAre(got.data() + came, std::size_t(length - came), 0xA5)) << "bytes past what came";
        if (came < length) {
            ASSERT_EQ(TSPutTokenBytes(l, sent.data() + came - kFormBytes, length - came), 1);
            ASSERT_EQ(TSFlushOutput(l), 1);
            ASSERT_EQ(TSGetRawData(l, got.data() + came, length - came, &n), 1) << TSGetErrorCode(l);
            EXPECT_EQ(n, length - came);
        }
        EXPECT_EQ(std::memcmp(got.data() + kFormBytes, sent.data(), sent.size()), 0);
        EXPECT_EQ(TSPutInteger32(l, 9), 1);
        int after = 0;
        EXPECT_EQ(TSGetInt32(l, &after), 1) << "the token ended with its payload";
        EXPECT_EQ(after, 9);
    }
}

// A call whose wait backs out, or that fails, has taken nothing: its buffer
// is as it was and the same call again reads from where it began.
TEST_F(RewindingGets, RawDataBackedOutOrFailedTakesNothing) {
    const std::vector<unsigned char> sent = pattern(kWhole);
    const int length = kWhole + kFormBytes;
    struct Case {
        const char* name;
        int came;            // payload bytes there at the first call
        bool peerCloses;     // the rest never comes
    };
    const Case cases[] = {
        {"backed out at a step's end", 256 << 10, false},
        {"backed out inside a step", 300 << 10, false},
        {"backed out past two steps", (512 << 10) + 5, false},
        {"peer gone at a step's end", 256 << 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSLINK sender = nullptr, reader = nullptr;
        pair(&sender, &reader);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(TSPutTokenKind(sender, '"'), 1);
        ASSERT_EQ(TSPutTokenLength(sender, kWhole), 1);
        ASSERT_EQ(TSPutTokenBytes(sender, sent.data(), c.came - kFormBytes), 1);
        ASSERT_EQ(TSFlushOutput(sender), 1);
        ASSERT_NE(TSNextRawTokenKind(reader), 0);
        if (c.peerCloses) {
            TSCloseLink(sender);
            links.erase(std::find(links.begin(), links.end(), sender));
        } else {
            backOutMode = 1;
            ASSERT_EQ(TSSetDeviceYieldFunction(reader, &backOut), 1);
        }
        std::vector<unsigned char> got(std::size_t(length), 0xA5);
        int n = -1;
        EXPECT_EQ(TSGetRawData(reader, got.data(), length, &n), 0);
        const int e = TSGetErrorCode(reader);
        EXPECT_EQ(e, c.peerCloses ? 11 : 52);
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(allAre(got.data(), got.size(), 0xA5)) << "the buffer was written";
        if (c.peerCloses)
            continue;
        backOutMode = 0;
        ASSERT_EQ(TSRecoverFromError(reader), 1);
        ASSERT_EQ(TSPutTokenBytes(sender, sent.data() + c.came - kFormBytes, length - c.came), 1);
        ASSERT_EQ(TSFlushOutput(sender), 1);
        int have = 0;
        while (have < length && TSGetRawData(reader, got.data() + have, length - have, &n) == 1 && n > 0)
            have += n;
        EXPECT_EQ(have, length) << TSGetErrorCode(reader);
        EXPECT_EQ(std::memcmp(got.data() + kFormBytes, sent.data(), sent.size()), 0);
    }
}

// The packed array's head: 'A' count, 'D' shape {List of n}, '.'.
std::string packedHead(int n) {
    const std::string count = std::to_string(n) + " ";
    const std::string shape = "F" + count + "#\x47" "B~\x44List\n.";
    return "A" + count + "D" + std::to_string(shape.size()) + " " + shape + "\n";
}

// A list of 100,000 integers (one token each, or packed) comes in four
// pieces with pauses between them, then the integer 4242. A copy (to a
// loopback link) or a skip backed out at every ask, at every seventh or at
// random asks, cleared and made again, copies the whole list once (the
// destination held no error on the way) or leaves the link at the integer.
// The list may be f's argument, skipped as the rest of the packet once
// f's head is read. The sender holds back the last three pieces until the
// call under test has been backed out once (the reader has everything that
// came and asks while it waits for more), so a back-out happens whatever the
// machine's load.
std::atomic<bool> inCallUnderTest{false};
std::atomic<int> backOutsInCall{0};
int backOutCounted(void* data, TSYieldRecord* record) {
    const int out = backOut(data, record);
    if (out != 0 && inCallUnderTest)
        ++backOutsInCall;
    return out;
}

TEST_F(RewindingGets, ACopyOrSkipBackedOutIsRetriedByTheSameCall) {
    constexpr int kCount = 100000;
    enum class Call { Copy, CopyToNull, Skip, Discard };
    struct Case {
        const char* name;
        Call call;
        int mode;
        bool packed;
    };
    const Case cases[] = {
        {"copy, every ask", Call::Copy, 1, false},
        {"copy, every seventh ask", Call::Copy, 7, false},
        {"copy, random asks", Call::Copy, 3, false},
        {"copy packed, every seventh ask", Call::Copy, 7, true},
        {"copy to null, every ask", Call::CopyToNull, 1, false},
        {"copy to null, random asks", Call::CopyToNull, 3, false},
        {"TSSkipExpression packed, every ask", Call::Skip, 1, true},
        {"TSSkipExpression, every seventh ask", Call::Skip, 7, false},
        {"TSDiscardPacket packed, every seventh ask", Call::Discard, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSLINK sender = nullptr, reader = nullptr;
        pair(&sender, &reader);
        ASSERT_FALSE(HasFatalFailure());
        TSLINK destination = c.call == Call::Copy ? loopback() : nullptr;
        std::thread sending([sender, &c] {
            bool ok = c.call != Call::Discard || TSPutFunction(sender, "f", 1) == 1;
            if (c.packed) {
                const std::string head = packedHead(kCount);
                ok = ok && tstoken::putBytes(sender->stream, sender->cursor.base, head.data(),
                                             std::int64_t(head.size())) == 0;
            } else {
                ok = ok && TSPutFunction(sender, "List", kCount) == 1;
            }
            std::vector<int> values(kCount);
            for (int i = 0; i < kCount; ++i)
                values[std::size_t(i)] = 1 + 3 * i;
            for (int i = 0; ok && i < kCount; i += kCount / 4) {
                if (i > 0)
                    ok = TSFlushOutput(sender) == 1;
                if (i == kCount / 4) {
                    const auto giveUp = std::chrono::steady_clock::now() + 60s;
                    while (backOutsInCall == 0 && std::chrono::steady_clock::now() < giveUp)
                        std::this_thread::sleep_for(1ms);
                    ok = ok && backOutsInCall > 0;
                } else if (i > 0) {
                    std::this_thread::sleep_for(55ms);
                }
                for (int k = i; ok && k < i + kCount / 4 && !c.packed; ++k)
                    ok = TSPutInteger32(sender, values[std::size_t(k)]) == 1;
                ok = ok && (!c.packed || TSTokenWriter::putNumbers(sender->writer, sender->stream,
                                                                   sender->cursor.base, values.data() + i, 228,
                                                                   kCount / 4) == 0);
            }
            ok = ok && TSPutInteger32(sender, 4242) == 1 && TSFlushOutput(sender) == 1;
            EXPECT_TRUE(ok) << TSGetErrorCode(sender);
        });
        backOutMode = c.mode;
        backOutsInCall = 0;
        inCallUnderTest = false;
        ASSERT_EQ(TSSetDeviceYieldFunction(reader, &backOutCounted), 1);
        if (c.call == Call::Discard) {
            const char* head = nullptr;
            int count = 0;
            EXPECT_TRUE(retried(reader, [&] { return TSGetFunctionHead(reader, &head, &count); }));
            if (head != nullptr)
                TSDisposeSymbolEscaped(reader, head);
        }
        bool destinationFailed = false;
        long calls = 0;
        inCallUnderTest = true;
        const bool done = retried(
            reader,
            [&] {
                int ok = c.call == Call::Skip      ? TSSkipExpression(reader)
                         : c.call == Call::Discard ? TSDiscardPacket(reader)
                                                   : TSCopyExpression(destination, reader);
                destinationFailed = destinationFailed || (destination != nullptr && TSGetErrorCode(destination) != 0);
                return ok;
            },
            &calls);
        inCallUnderTest = false;
        sending.join();
        EXPECT_TRUE(done) << "error " << TSGetErrorCode(reader) << " after " << calls << " calls";
        EXPECT_FALSE(destinationFailed);
        int after = 0;
        EXPECT_TRUE(retried(reader, [&] { return TSGetInt32(reader, &after); })) << TSGetErrorCode(reader);
        EXPECT_EQ(after, 4242);
        if (destination != nullptr) {
            ASSERT_EQ(TSFlushOutput(destination), 1);
            int* data = nullptr;
            int n = 0;
            ASSERT_EQ(TSGetInt32List(destination, &data, &n), 1) << TSGetErrorCode(destination);
            int wrong = 0;
            for (int i = 0; i < n; ++i)
                wrong += data[i] != 1 + 3 * i;
            EXPECT_EQ(n, kCount);
            EXPECT_EQ(wrong, 0);
            TSDisposeInt32List(destination, data);
            EXPECT_EQ(TSGetInt32(destination, &after), 0) << "more than one copy";
        }
        EXPECT_GT(calls, 1) << "no call was backed out";
    }
}

// A copy whose destination fails once some of the expression is on it
// leaves that destination with its error for good (its stream is cut
// short), and has taken nothing from its source.
TEST_F(RewindingGets, ACopyWhoseDestinationFailsPartWayCutsItShortAndKeepsTheSource) {
    TSLINK writer = nullptr, destination = nullptr;
    pair(&writer, &destination);
    ASSERT_FALSE(HasFatalFailure());
    TSLINK source = loopback();
    ASSERT_NE(source, nullptr);
    const std::string text(1u << 20, 'p');
    ASSERT_EQ(TSPutFunction(source, "f", 1), 1);
    ASSERT_EQ(TSPutStringBytes(source, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())), 1);
    ASSERT_EQ(TSFlushOutput(source), 1);
    TSCloseLink(writer);
    links.erase(std::find(links.begin(), links.end(), writer));

    EXPECT_EQ(TSCopyExpression(destination, source), 0);
    const int error = TSGetErrorCode(destination);
    EXPECT_NE(error, 0);
    EXPECT_EQ(TSRecoverFromError(destination), 0);
    EXPECT_EQ(TSGetErrorCode(destination), error);
    EXPECT_EQ(TSPutInteger32(destination, 7), 0);

    EXPECT_EQ(TSGetErrorCode(source), 0);
    const char* head = nullptr;
    int count = 0;
    ASSERT_EQ(TSGetFunctionHead(source, &head, &count), 1) << "the source reads at the expression again";
    EXPECT_STREQ(head, "f");
    EXPECT_EQ(count, 1);
    TSDisposeSymbolEscaped(source, head);
}

// Every kind of expression the reader takes, copied or skipped whole in the
// input or arriving a few bytes at a time with the copy made at every cut:
// a copy that meets a cut places nothing and takes nothing (the same call
// again is the retry); the one that goes through puts on its destination
// what a direct read of the expression gives, and leaves the source at the
// next expression.
constexpr int kSentinel = 4242;

class ExpressionCopy : public RewindingGets {
protected:
    // The bytes a loopback link holds as input, taken out of it.
    static std::string takeInput(TSLINK l) {
        EXPECT_EQ(TSFlushOutput(l), 1);
        TSStreamCursor::giveBackView(&l->cursor);
        const std::int64_t n = TSChunkBuffer::unreadCount(l->cursor.base);
        std::string bytes(std::size_t(n > 0 ? n : 0), '\0');
        if (n > 0) {
            EXPECT_EQ(TSChunkBuffer::read(l->cursor.base, bytes.data(), n), n);
        }
        return bytes;
    }
    std::string wire(const std::function<bool(TSLINK)>& put) {
        TSLINK l = loopback();
        EXPECT_TRUE(put(l)) << TSGetErrorCode(l);
        return takeInput(l);
    }
    static bool feed(TSLINK l, const std::string& bytes) {
        return bytes.empty() || (tstoken::putBytes(l->stream, l->cursor.base, bytes.data(),
                                                   std::int64_t(bytes.size())) == 0 &&
                                 TSFlushOutput(l) == 1);
    }
    // A direct read of the next expression, token by token: binary numbers
    // by value, texts (number texts too) as their kind and raw bytes.
    static bool read(TSLINK l, std::string& out) {
        const int kind = TSNextTokenKind(l);
        if (kind == 0)
            return false;
        const int rawKind = TSPeekRawTokenKind(l);
        if (kind == 'F') {
            int n = 0;
            if (TSGetArgCount(l, &n) != 1)
                return false;
            out += "F" + std::to_string(n) + "[";
            for (int i = 0; i <= n; ++i)
                if (!read(l, out))
                    return false;
            out += "]";
            return true;
        }
        if (kind == '+' && rawKind != '+') {
            std::int64_t value = 0;
            if (TSGetInt64(l, &value) != 1)
                return false;
            out += "+" + std::to_string(value) + ";";
            return true;
        }
        if (kind == '*' && rawKind != '*') {
            TSReal128 value = 0;
            if (TSGetReal128(l, &value) != 1)
                return false;
            out += "*" + std::string(reinterpret_cast<const char*>(&value), sizeof value) + ";";
            return true;
        }
        int size = 0;
        if (TSGetRawSize(l, &size) != 1)
            return false;
        std::string bytes(std::size_t(size), '\0');
        int got = 0;
        if (size > 0 && (TSGetRawData(l, reinterpret_cast<unsigned char*>(bytes.data()), size, &got) != 1 ||
                         got != size))
            return false;
        out += char(kind) + std::to_string(size) + ":" + bytes + ";";
        return true;
    }
    std::string directRead(const std::string& bytes) {
        TSLINK l = loopback();
        std::string out;
        EXPECT_TRUE(feed(l, bytes));
        EXPECT_TRUE(read(l, out)) << TSGetErrorCode(l);
        return out;
    }
    // The source reads the sentinel next: the copy took exactly its
    // expression.
    static void expectAligned(TSLINK source) {
        int after = 0;
        EXPECT_EQ(TSGetInt32(source, &after), 1) << TSGetErrorCode(source);
        EXPECT_EQ(after, kSentinel);
    }
};

bool raw(TSLINK l, const std::string& bytes) {
    return TSFlushOutput(l) == 1 &&
           tstoken::putBytes(l->stream, l->cursor.base, bytes.data(), std::int64_t(bytes.size())) == 0;
}

template <class T>
bool packed(TSLINK l, std::vector<T> values, int kind) {
    return raw(l, packedHead(int(values.size()))) &&
           TSTokenWriter::putNumbers(l->writer, l->stream, l->cursor.base, values.data(), kind,
                                     std::int64_t(values.size())) == 0;
}

std::string int32Bytes(const std::vector<int>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

struct Case {
    const char* name;
    std::function<bool(TSLINK)> put;
};

std::vector<Case> cases() {
    // Text in machine order begins with the byte-order mark.
    const unsigned short utf16[] = {0xFEFF, 0x47, 0xFC, 0xD83D, 0xDE00, 0x21};
    const unsigned int utf32[] = {0xFEFF, 0x3C0, 0x1F600, 0x61};
    const unsigned short ucs2[] = {0xFEFF, 0x3B1, 0x3B2};
    const std::string utf8 = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
    const std::string long8(3000, 'q');
    return {
        {"8-bit integer", [](TSLINK l) { return TSPutInteger8(l, 200) == 1; }},
        {"32-bit integer", [](TSLINK l) { return TSPutInteger32(l, -123456) == 1; }},
        {"64-bit integer", [](TSLINK l) { return TSPutInteger64(l, std::int64_t(1) << 50) == 1; }},
        {"legacy integer text", [](TSLINK l) { return raw(l, "I\x43" "123\n"); }},
        {"32-bit real", [](TSLINK l) { return TSPutReal32(l, 1.5) == 1; }},
        {"64-bit real", [](TSLINK l) { return TSPutReal64(l, -2.25e300) == 1; }},
        {"128-bit real", [](TSLINK l) { return TSPutReal128(l, TSReal128(1) / 3) == 1; }},
        {"real text", [](TSLINK l) { return TSPutRealText(l, "1.25*^5") == 1; }},
        // A precision goes as a zero byte and the mark after the number.
        {"real text with a precision", [](TSLINK l) { return TSPutRealText(l, "1.5`20") == 1; }},
        {"real text with a precision and an exponent", [](TSLINK l) { return TSPutRealText(l, "1.25`30*^5") == 1; }},
        {"long real text with a precision",
         [](TSLINK l) { return TSPutRealText(l, "3.14159265358979323846264338327950288419716939937510`60.*^-300") == 1; }},
        {"integer text of 80 digits",
         [](TSLINK l) {
             const std::string digits = "-" + std::string(79, '7') + "1";
             return TSPutTokenKind(l, '+') == 1 &&
                    TSPutByteCharacters(l, 0, (const unsigned char*)digits.data(), std::int64_t(digits.size())) == 1;
         }},
        {"legacy real text", [](TSLINK l) { return raw(l, "R\x43" "2.5\n"); }},
        {"empty string", [](TSLINK l) { return TSPutStringBytes(l, (const unsigned char*)"", 0) == 1; }},
        {"byte string", [](TSLINK l) { return TSPutStringBytes(l, (const unsigned char*)"a\"b\\c", 5) == 1; }},
        {"long byte string",
         [long8](TSLINK l) { return TSPutStringBytes(l, (const unsigned char*)long8.data(), int(long8.size())) == 1; }},
        {"UTF-8 string",
         [utf8](TSLINK l) { return TSPutStringUTF8(l, (const unsigned char*)utf8.data(), int(utf8.size())) == 1; }},
        {"UTF-16 string", [utf16](TSLINK l) { return TSPutStringUTF16(l, utf16, 6) == 1; }},
        {"UTF-32 string", [utf32](TSLINK l) { return TSPutStringUTF32(l, utf32, 4) == 1; }},
        {"UCS-2 string", [ucs2](TSLINK l) { return TSPutStringUCS2(l, ucs2, 3) == 1; }},
        {"escaped string", [](TSLINK l) { return TSPutStringEscaped(l, "x\\:00e9y") == 1; }},
        {"symbol", [](TSLINK l) { return TSPutSymbolEscaped(l, "Global`x$1") == 1; }},
        {"UTF-8 symbol", [](TSLINK l) { return TSPutSymbolUTF8(l, (const unsigned char*)"\xCF\x80", 2) == 1; }},
        {"UTF-32 symbol", [utf32](TSLINK l) { return TSPutSymbolUTF32(l, utf32, 2) == 1; }},
        {"function with nested arguments",
         [](TSLINK l) {
             return TSPutFunction(l, "f", 3) == 1 && TSPutFunction(l, "g", 2) == 1 && TSPutInteger32(l, 1) == 1 &&
                    TSPutStringEscaped(l, "a") == 1 && TSPutFunction(l, "h", 0) == 1 && TSPutReal64(l, 2.5) == 1;
         }},
        {"function whose head is a function",
         [](TSLINK l) {
             return TSPutFunctionToken(l, 1) == 1 && TSPutFunction(l, "f", 1) == 1 && TSPutSymbolEscaped(l, "a") == 1 &&
                    TSPutSymbolEscaped(l, "b") == 1;
         }},
        {"list of numbers of two kinds",
         [](TSLINK l) {
             bool ok = TSPutFunction(l, "List", 7) == 1;
             for (int i = 0; i < 4; ++i)
                 ok = ok && TSPutInteger32(l, i * 1000) == 1;
             return ok && TSPutReal64(l, 0.5) == 1 && TSPutReal64(l, 1.5) == 1 && TSPutInteger32(l, -1) == 1;
         }},
        // Numbers back to back go across as their bytes; other separators
        // than a newline, and a change of kind, the long way.
        {"list of integers with every separator",
         [](TSLINK l) {
             std::string tokens;
             const char separators[] = {'\n', '\n', ',', '\r', '\n'};
             for (int i = 0; i < 5; ++i)
                 tokens += "\xE4" + int32Bytes({i * 11 - 20}) + separators[i];
             return TSPutFunction(l, "List", 6) == 1 && raw(l, tokens) && TSPutInteger64(l, -5) == 1;
         }},
        {"run of integers in a list",
         [](TSLINK l) {
             return TSPutFunction(l, "List", 3) == 1 && raw(l, "P\x43\xE4" + int32Bytes({7, -8, 9}) + "\n");
         }},
        {"run followed by another argument",
         [](TSLINK l) {
             return TSPutFunction(l, "f", 3) == 1 && raw(l, "P\x42\xE4" + int32Bytes({5, 6}) + "\n") &&
                    TSPutSymbolEscaped(l, "z") == 1;
         }},
        {"legacy tokens in a function",
         [](TSLINK l) { return TSPutFunction(l, "f", 2) == 1 && raw(l, "I\x42" "17\nR\x43" "0.5\n"); }},
        {"packed integers", [](TSLINK l) { return packed<int>(l, {1, -2, 3, 40000, 5}, 228); }},
        {"packed reals", [](TSLINK l) { return packed<double>(l, {0.5, -1e10, 3.25}, 246); }},
        {"packed array as an argument",
         [](TSLINK l) {
             return TSPutFunction(l, "f", 2) == 1 && packed<int>(l, {9, 8}, 228) && TSPutInteger32(l, 3) == 1;
         }},
    };
}

// Copies (to a loopback link, or to null: a skip) feeding the expression a
// few bytes at a time: every copy before the last piece pauses with 25,
// having placed and taken nothing; one may go through when only the last
// separator is missing.
TEST_F(ExpressionCopy, EveryKindWholeOrCutAnywhereCopiesOnceAndKeepsTheSourceAligned) {
    const std::string sentinel = wire([](TSLINK l) { return TSPutInteger32(l, kSentinel) == 1; });
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = wire(c.put);
        ASSERT_FALSE(bytes.empty());
        const std::string expected = directRead(bytes);
        ASSERT_FALSE(expected.empty());
        for (const bool toNull : {false, true}) {
            for (const std::size_t step : {bytes.size(), std::size_t(1), std::size_t(3), std::size_t(7)}) {
                SCOPED_TRACE(std::string(toNull ? "to null" : "to a link") + ", pieces of " + std::to_string(step));
                TSLINK source = loopback();
                TSLINK destination = toNull ? nullptr : loopback();
                ASSERT_NE(source, nullptr);
                bool copied = false;
                std::size_t fed = 0;
                while (!copied && fed < bytes.size()) {
                    const std::size_t piece = std::min(step, bytes.size() - fed);
                    ASSERT_TRUE(feed(source, bytes.substr(fed, piece)));
                    fed += piece;
                    copied = TSCopyExpression(destination, source) == 1;
                    if (copied)
                        break;
                    ASSERT_EQ(TSGetErrorCode(source), 25) << "after " << fed << " of " << bytes.size() << " bytes";
                    ASSERT_EQ(TSRecoverFromError(source), 1);
                    if (destination != nullptr) {
                        ASSERT_EQ(TSGetErrorCode(destination), 0);
                    }
                }
                if (copied) {
                    EXPECT_GE(fed + 1, bytes.size()) << "copied before the expression had come";
                }
                ASSERT_TRUE(feed(source, bytes.substr(fed) + sentinel));
                if (!copied) {
                    ASSERT_EQ(TSCopyExpression(destination, source), 1) << TSGetErrorCode(source);
                }
                expectAligned(source);
                if (destination != nullptr) {
                    ASSERT_EQ(TSFlushOutput(destination), 1);
                    std::string got;
                    EXPECT_TRUE(read(destination, got)) << TSGetErrorCode(destination);
                    EXPECT_EQ(got, expected);
                    EXPECT_EQ(TSNextTokenKind(destination), 0) << "more than the one expression";
                }
            }
        }
    }
}

// Malformed input fails the copy as a skip would have: nothing placed on
// the destination, the source where it was.
TEST_F(ExpressionCopy, AMalformedExpressionPlacesNothingAndTakesNothing) {
    const struct {
        const char* name;
        std::string bytes;
    } malformed[] = {
        {"a bad separator inside a function", "F\x42#\x44" "B~\x41" "f\n+\x44" "B~\x41" "7x"},
        {"a bad kind byte", "F\x41#\x44" "B~\x41" "f\n\x01"},
        {"an end where an argument is owed", "F\x42#\x44" "B~\x41" "f\n]"},
        {"a run of no values", "F\x41#\x44" "B~\x41" "f\nP\x40\xE4"},
        {"a run of functions", "F\x41#\x44" "B~\x41" "f\nP\x41" "F"},
    };
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.name);
        TSLINK source = loopback();
        TSLINK destination = loopback();
        ASSERT_TRUE(feed(source, m.bytes));
        EXPECT_EQ(TSCopyExpression(destination, source), 0);
        const int error = TSGetErrorCode(source);
        EXPECT_NE(error, 0);
        EXPECT_NE(error, 25);
        EXPECT_EQ(TSGetErrorCode(destination), 0);
        EXPECT_EQ(takeInput(destination), "");
    }
}

// A get whose text cannot be read fails, and leaves the token so: the same
// call again gives the same error, whatever the getter's form, and a skip
// passes the token whole, so that the next one reads.
using FailedGets = ExpressionCopy;

template <class Unit>
std::function<int(TSLINK)> whole(int (*get)(TSLINK, const Unit**, int*, int*), void (*dispose)(TSLINK, const Unit*)) {
    return [get, dispose](TSLINK l) {
        const Unit* s = nullptr;
        int n = 0, m = 0;
        const int ok = get(l, &s, &n, &m);
        if (ok == 1)
            dispose(l, s);
        return ok;
    };
}

template <class Unit>
std::function<int(TSLINK)> whole(int (*get)(TSLINK, const Unit**, int*), void (*dispose)(TSLINK, const Unit*)) {
    return [get, dispose](TSLINK l) {
        const Unit* s = nullptr;
        int n = 0;
        const int ok = get(l, &s, &n);
        if (ok == 1)
            dispose(l, s);
        return ok;
    };
}

TEST_F(FailedGets, TheSameCallAgainGivesTheSameErrorAndASkipPassesTheToken) {
    // Payloads of 0x40 | length bytes, each with its count in one byte.
    const std::string badUTF8 = "\"\x46" "D~\x43" "a\xFF" "b";
    const std::function<int(TSLINK)> bytes = [](TSLINK l) {
        const unsigned char* s = nullptr;
        int n = 0;
        const int ok = TSGetStringBytes(l, &s, &n, '?');
        if (ok == 1)
            TSDisposeStringBytes(l, s);
        return ok;
    };
    const struct {
        const char* name;
        std::string token;
        std::function<int(TSLINK)> get;
        int error;
    } cases[] = {
        {"UTF-8 with a bad byte, read as UTF-8", badUTF8, whole(TSGetStringUTF8, TSDisposeStringUTF8), 49},
        {"the same, read as UTF-16", badUTF8, whole(TSGetStringUTF16, TSDisposeStringUTF16), 49},
        {"the same, read as UTF-32", badUTF8, whole(TSGetStringUTF32, TSDisposeStringUTF32), 49},
        {"the same, read as bytes", badUTF8, bytes, 49},
        {"the same, read piece by piece",
         badUTF8,
         [](TSLINK l) {
             int left = 0, written = 0;
             unsigned char piece[64];
             return TSGetCharactersUTF8(l, &left, piece, 64, &written);
         },
         49},
        {"a symbol with a bad byte", "#\x46" "D~\x43" "a\xFF" "b", whole(TSGetSymbolUTF8, TSDisposeSymbolUTF8), 49},
        {"a character above U+FFFF, read as UCS-2", "\"\x48" "D~\x42" "a\xF0\x9F\x98\x80",
         whole(TSGetStringUCS2, TSDisposeStringUCS2), 49},
        {"UTF-16 that ends inside a unit", std::string("\"\x46" "E~\x42" "a\0b", 8),
         whole(TSGetStringUTF16, TSDisposeStringUTF16), -1},
        {"bytes whose count passes the payload", "\"\x46" "B~\x45" "abc", bytes, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TSLINK l = loopback();
        ASSERT_TRUE(feed(l, k.token + "\n\"\x46" "D~\x43" "abc\n"));
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(k.get(l), 0) << "call " << call;
            EXPECT_EQ(TSGetErrorCode(l), k.error) << "call " << call;
            ASSERT_EQ(TSRecoverFromError(l), 1);
        }
        EXPECT_EQ(TSSkipExpression(l), 1) << TSGetErrorCode(l);
        const unsigned char* next = nullptr;
        int n = 0;
        ASSERT_EQ(TSGetStringBytes(l, &next, &n, '?'), 1) << TSGetErrorCode(l);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next), std::size_t(n)), "abc");
        TSDisposeStringBytes(l, next);
    }
}

// A real given as text in the kernel's form goes as a C number with, when
// it has a precision, a zero byte and the precision behind it; every getter
// of the token, on the link it was put on and on a copy of it, sees that
// text whole: the raw bytes are what was sent, the atom text getters give
// back the kernel's form in every text form, a number getter its value and
// a skip passes the token whole.
using NumberTexts = ExpressionCopy;

// An atom text getter as one that gives the text narrowed to bytes (each
// unit one byte, the leading byte-order mark left out); empty on failure.
template <class Unit, class Get>
std::function<std::string(TSLINK)> atomText(Get get, void (*dispose)(TSLINK, const Unit*)) {
    return [get, dispose](TSLINK l) {
        const Unit* t = nullptr;
        int n = 0;
        if (get(l, &t, &n) != 1)
            return std::string();
        std::string s;
        for (int i = 0; i < n; ++i)
            if (!(i == 0 && sizeof(Unit) > 1 && t[i] == Unit(0xFEFF)))
                s += t[i] < 0x80 ? char(t[i]) : '?';
        dispose(l, t);
        return s;
    };
}

// The atom text getters of the five forms, by name.
const std::vector<std::pair<const char*, std::function<std::string(TSLINK)>>> atomTexts = {
    {"atom bytes", atomText<unsigned char>([](TSLINK l, auto t, int* n) { return TSGetAtomTextBytes(l, t, n, 0); },
                                           TSDisposeStringBytes)},
    {"atom UTF-8",
     atomText<unsigned char>([](TSLINK l, auto t, int* n) { int c; return TSGetAtomTextUTF8(l, t, n, &c); },
                             TSDisposeStringUTF8)},
    {"atom UCS-2", atomText<unsigned short>(TSGetAtomTextUCS2, TSDisposeStringUCS2)},
    {"atom UTF-16",
     atomText<unsigned short>([](TSLINK l, auto t, int* n) { int c; return TSGetAtomTextUTF16(l, t, n, &c); },
                              TSDisposeStringUTF16)},
    {"atom UTF-32", atomText<unsigned int>(TSGetAtomTextUTF32, TSDisposeStringUTF32)},
};

TEST_F(NumberTexts, ARealTextWithItsPrecisionReadsBackWholeInEveryGetterAndCopy) {
    const struct {
        const char* kernelForm;
        std::string sent;
        double value;
    } texts[] = {
        {"1.25`30*^5", "1.25e5\\000`30", 125000},
        {"1.5`20", "1.5\\000`20", 1.5},
        {"-7.`*^-3", "-7.e-3\\000`", -7e-3},
        {"6.02*^23", "6.02e23", 6.02e23},
        {"42.5", "42.5", 42.5},
    };
    // The same text through every put of a real text.
    const std::vector<std::pair<const char*, std::function<int(TSLINK, const std::string&)>>> puts = {
        {"escaped", [](TSLINK l, const std::string& t) { return TSPutRealText(l, t.c_str()); }},
        {"bytes", [](TSLINK l, const std::string& t) { return TSPutRealTextBytes(l, (const unsigned char*)t.c_str()); }},
        {"UCS-2",
         [](TSLINK l, const std::string& t) {
             std::vector<unsigned short> u(t.begin(), t.end());
             u.push_back(0);
             return TSPutRealTextUCS2(l, u.data());
         }},
        {"UTF-8",
         [](TSLINK l, const std::string& t) {
             return TSPutRealTextUTF8(l, (const unsigned char*)t.data(), int(t.size()));
         }},
        {"UTF-16",
         [](TSLINK l, const std::string& t) {
             std::vector<unsigned short> u{0xFEFF};
             u.insert(u.end(), t.begin(), t.end());
             return TSPutRealTextUTF16(l, u.data(), int(u.size()));
         }},
        {"UTF-32",
         [](TSLINK l, const std::string& t) {
             std::vector<unsigned int> u{0xFEFF};
             u.insert(u.end(), t.begin(), t.end());
             return TSPutRealTextUTF32(l, u.data(), int(u.size()));
         }},
    };
    // Each getter gives what it read as text; empty when it failed.
    std::vector<std::pair<const char*, std::function<std::string(TSLINK)>>> getters = {
        {"raw",
         [](TSLINK l) {
             int size = 0, got = 0;
             if (TSNextTokenKind(l) != '*' || TSGetRawSize(l, &size) != 1)
                 return std::string();
             std::string bytes(std::size_t(size), '\0');
             if (TSGetRawData(l, (unsigned char*)bytes.data(), size, &got) != 1 || got != size)
                 return std::string();
             return bytes;
         }},
        {"atom string",
         [](TSLINK l) {
             const char* t = nullptr;
             if (TSGetAtomString(l, &t) != 1)
                 return std::string();
             std::string s(t);
             TSDisposeStringEscaped(l, t);
             return s;
         }},
        {"double",
         [](TSLINK l) {
             double v = 0;
             return TSGetReal64(l, &v) == 1 ? std::to_string(v) : std::string();
         }},
        {"skip", [](TSLINK l) { return TSSkipExpression(l) == 1 ? std::string("skipped") : std::string(); }},
    };
    getters.insert(getters.begin() + 2, atomTexts.begin(), atomTexts.end());
    const std::string sentinel = wire([](TSLINK l) { return TSPutInteger32(l, kSentinel) == 1; });
    for (const auto& t : texts) {
        for (const auto& [form, put] : puts) {
            const std::string bytes = wire([&](TSLINK l) { return put(l, t.kernelForm) == 1; });
            for (const bool copied : {false, true}) {
                for (const auto& [getter, get] : getters) {
                    SCOPED_TRACE(std::string(t.kernelForm) + " put as " + form + ", read by " + getter +
                                 (copied ? " from a copy" : ""));
                    TSLINK l = loopback();
                    ASSERT_TRUE(feed(l, bytes + sentinel));
                    if (copied) {
                        TSLINK d = loopback();
                        ASSERT_EQ(TSCopyExpression(d, l), 1) << TSGetErrorCode(l);
                        expectAligned(l);
                        ASSERT_TRUE(feed(d, sentinel));
                        l = d;
                    }
                    // The escaped put sends its caller's text as escaped
                    // text already, so the zero in front of a precision goes
                    // as a zero byte; the other forms are escaped on the way
                    // and write it as its escape. Both read as the same text.
                    std::string sent = t.sent;
                    if (std::string(form) == "escaped" && sent.find("\\000") != std::string::npos)
                        sent.replace(sent.find("\\000"), 4, std::string(1, '\0'));
                    const std::string expected = std::string(getter) == "raw"      ? sent
                                                 : std::string(getter) == "double" ? std::to_string(t.value)
                                                 : std::string(getter) == "skip"   ? "skipped"
                                                                                   : t.kernelForm;
                    EXPECT_EQ(get(l), expected) << TSGetErrorCode(l);
                    expectAligned(l);
                }
            }
        }
    }
}

// A peer's real text in the C form reads back in the kernel's form through
// every atom text getter, whether it comes whole or in pieces (each get
// before the last piece fails with 25 and takes nothing, its declared
// length only part come): exponents of either case and sign, a precision
// mark before or behind the exponent, after a zero or a space, empty parts,
// a base prefix (left as it stands) and what follows the number's end.
TEST_F(NumberTexts, APeersRealTextReadsInTheKernelFormWholeOrInPieces) {
    const struct {
        std::string onWire;
        const char* kernelForm;
    } texts[] = {
        {"1.5E10", "1.5*^10"},
        {"-2.5e-7", "-2.5*^-7"},
        {"+3.E+12", "+3.*^+12"},
        {"1.5E", "1.5*^"},
        {"1.5`20E3", "1.5`20*^3"},
        {"-1.5`E-3", "-1.5`*^-3"},
        {std::string("1.25e5\0`30", 10), "1.25`30*^5"},
        {std::string("6.5E-300\0`", 10), "6.5`*^-300"},
        {"1.5e3\n`20", "1.5`20*^3"},
        {"1.5E3 `20 tail", "1.5`20*^3"},
        {std::string("1.5\0`20", 7), "1.5`20"},
        {"7.25 `", "7.25`"},
        {"1.5E3 tail", "1.5*^3"},
        {"1.5`20", "1.5`20"},
        {"1.5`20^3", "1.5`20^3"},
        {"16^^ff.8`10*^3", "16^^ff.8`10*^3"},
        {"2^^101.1", "2^^101.1"},
        {"42.5", "42.5"},
        {"42.5 ", "42.5"},
        {std::string(300, '9') + "E-4", nullptr},
    };
    const std::string sentinel = wire([](TSLINK l) { return TSPutInteger32(l, kSentinel) == 1; });
    for (const auto& t : texts) {
        const std::string expected = t.kernelForm != nullptr ? t.kernelForm : std::string(300, '9') + "*^-4";
        const std::string& text = t.onWire;
        const std::string bytes = wire([&](TSLINK l) {
            return TSPutTokenKind(l, '*') == 1 &&
                   TSPutByteCharacters(l, 0, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) ==
                       1;
        });
        ASSERT_FALSE(bytes.empty());
        for (const auto& [form, get] : atomTexts) {
            for (const std::size_t step : {bytes.size(), std::size_t(1), std::size_t(5)}) {
                SCOPED_TRACE(expected + " read as " + form + " in pieces of " + std::to_string(step));
                TSLINK l = loopback();
                std::string got;
                std::size_t fed = 0;
                while (got.empty() && fed < bytes.size()) {
                    const std::size_t piece = std::min(step, bytes.size() - fed);
                    ASSERT_TRUE(feed(l, bytes.substr(fed, piece)));
                    fed += piece;
                    got = get(l);
                    if (got.empty()) {
                        ASSERT_EQ(TSGetErrorCode(l), 25) << "after " << fed << " of " << bytes.size() << " bytes";
                        ASSERT_EQ(TSRecoverFromError(l), 1);
                    }
                }
                EXPECT_EQ(got, expected);
                ASSERT_TRUE(feed(l, bytes.substr(fed) + sentinel));
                expectAligned(l);
            }
        }
    }
}

// A string's text read whole in one of the five forms (by name), its bytes
// as the getter gave them, or "error N".
std::string outcome(TSLINK l, int ok, const void* data, std::size_t bytes) {
    return ok == 1 ? std::string(static_cast<const char*>(data), bytes) : "error " + std::to_string(TSGetErrorCode(l));
}

template <class Unit, class Get>
std::string wholeString(TSLINK l, Get get, void (*dispose)(TSLINK, const Unit*)) {
    const Unit* t = nullptr;
    int n = 0;
    const int ok = get(l, &t, &n);
    std::string r = outcome(l, ok, t, std::size_t(n) * sizeof(Unit));
    if (ok == 1)
        dispose(l, t);
    return r;
}

std::string wholeString(TSLINK l, const std::string& form) {
    int characters = 0;
    if (form == "bytes")
        return wholeString<unsigned char>(
            l, [](TSLINK k, auto t, int* n) { return TSGetStringBytes(k, t, n, '?'); }, TSDisposeStringBytes);
    if (form == "UTF-8")
        return wholeString<unsigned char>(
            l, [&](TSLINK k, auto t, int* n) { return TSGetStringUTF8(k, t, n, &characters); }, TSDisposeStringUTF8);
    if (form == "UCS-2")
        return wholeString<unsigned short>(l, TSGetStringUCS2, TSDisposeStringUCS2);
    if (form == "UTF-16")
        return wholeString<unsigned short>(
            l, [&](TSLINK k, auto t, int* n) { return TSGetStringUTF16(k, t, n, &characters); }, TSDisposeStringUTF16);
    return wholeString<unsigned int>(l, TSGetStringUTF32, TSDisposeStringUTF32);
}

// A text read in parts of 1000 units through a TSGetCharacters function,
// whose count of what it wrote is in code points for UTF-8 and UTF-16
// (codePoints); "error N" when a part fails.
template <class Unit, class Count>
std::string readInParts(TSLINK l, int (*get)(TSLINK, Count*, Unit*, Count, Count*), bool codePoints) {
    std::string out;
    std::vector<Unit> buffer(1000);
    for (;;) {
        Count remaining = 0, written = 0;
        if (get(l, &remaining, buffer.data(), 1000, &written) != 1)
            return outcome(l, 0, nullptr, 0);
        std::size_t units = std::size_t(written);
        if (codePoints) {
            units = 0;
            for (Count points = 0; points < written; ++points) {
                if (sizeof(Unit) == 1) {
                    do
                        ++units;
                    while (units < 1000 && (buffer[units] & 0xC0) == 0x80);
                } else {
                    units += (buffer[units] >= 0xD800 && buffer[units] < 0xDC00) ? 2 : 1;
                }
            }
        }
        out.append(reinterpret_cast<const char*>(buffer.data()), units * sizeof(Unit));
        if (remaining == 0)
            return out;
    }
}

const char* const kStringForms[] = {"bytes", "UTF-8", "UCS-2", "UTF-16", "UTF-32"};

// Escaped text read whole goes straight from the input into the caller's
// block, its escapes cut anywhere by the input's pieces: it reads as the
// same text, or fails with the same error, as when read a few characters
// at a time (which converts the payload only once it is whole).
TEST_F(NumberTexts, EscapedTextReadWholeIsTheTextReadInParts) {
    const char* units[] = {"a",  "\\:00e9", "\\|01F600", "\\.41",    "\\n", "\\[Alpha]", "\\\n",
                           "\\t", "\\:D83D\\:DE00", "\\:d800", "\\\\", "\\\"", "\xE9", "\\101"};
    // Pieces of the input hold a few kilobytes: a text of 300 KiB spans many.
    std::string text;
    for (std::size_t i = 0; text.size() < (300u << 10); ++i)
        text += std::string(i % 7, 'x') + units[i % (sizeof units / sizeof *units)];
    std::string withoutWide = text;
    for (const char* wide : {"\\|01F600", "\\:D83D\\:DE00", "\\:d800"})
        for (std::size_t at; (at = withoutWide.find(wide)) != std::string::npos;)
            withoutWide.replace(at, std::strlen(wide), "\\:00e9");
    struct Form {
        const char* name;
        std::function<std::string(TSLINK)> inParts;
    };
    const Form forms[] = {
        {"bytes", [](TSLINK l) { return readInParts(l, TSGetCharactersBytes, false); }},
        {"UTF-8", [](TSLINK l) { return readInParts(l, TSGetCharactersUTF8, true); }},
        {"UCS-2", [](TSLINK l) { return readInParts(l, TSGetCharactersUCS2, false); }},
        {"UTF-16", [](TSLINK l) { return readInParts(l, TSGetCharactersUTF16, true); }},
        {"UTF-32", [](TSLINK l) { return readInParts(l, TSGetCharactersUTF32, false); }},
    };
    const std::string sentinel = wire([](TSLINK l) { return TSPutInteger32(l, kSentinel) == 1; });
    for (const std::string* t : {&text, &withoutWide}) {
        const std::string bytes = wire([&](TSLINK l) { return TSPutStringEscaped(l, t->c_str()) == 1; });
        ASSERT_GT(bytes.size(), t->size());
        ASSERT_EQ(bytes[0], '"');
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(f.name) + (t == &text ? "" : ", no characters above U+FFFF"));
            TSLINK whole = loopback(), inParts = loopback();
            ASSERT_TRUE(feed(whole, bytes + sentinel));
            ASSERT_TRUE(feed(inParts, bytes + sentinel));
            const std::string expected = f.inParts(inParts), got = wholeString(whole, f.name);
            // One line at the first difference, not the texts.
            const auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
            EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size()
                                         << ", first difference at " << (at.first - got.begin())
                                         << (expected.size() < 16 ? ": " + expected : std::string());
            if (expected.rfind("error", 0) == 0) {
                TSRecoverFromError(whole);
                ASSERT_EQ(TSSkipExpression(whole), 1);
            }
            expectAligned(whole);
        }
    }
}

// A text get that paused part-way (25: the rest had not come) and is made
// again in another form gives the text whole in the form now asked, as a
// fresh read in that form does, whatever form the first call asked for and
// whatever form the text came in: never the first form's bytes, nor a mix.
TEST_F(NumberTexts, ATextPausedInOneFormIsRetriedWholeInAnother) {
    constexpr int kRepeats = 30000;  // three characters each: about 100 KiB
    std::string latin1, utf8, escaped;
    std::vector<unsigned short> utf16{0xFEFF};
    for (int i = 0; i < kRepeats; ++i) {
        latin1 += "x\xE9y";
        utf8 += "x\xC3\xA9\xCE\xA9";
        escaped += "x\\:00e9\\:03a9";
        utf16.insert(utf16.end(), {'x', 0xE9, 0x3A9});
    }
    const std::pair<const char*, std::function<bool(TSLINK)>> puts[] = {
        {"bytes", [&](TSLINK l) { return TSPutStringBytes(l, (const unsigned char*)latin1.data(), int(latin1.size())) == 1; }},
        {"UTF-8", [&](TSLINK l) { return TSPutStringUTF8(l, (const unsigned char*)utf8.data(), int(utf8.size())) == 1; }},
        {"UTF-16", [&](TSLINK l) { return TSPutStringUTF16(l, utf16.data(), int(utf16.size())) == 1; }},
        {"escaped", [&](TSLINK l) { return TSPutStringEscaped(l, escaped.c_str()) == 1; }},
    };
    const std::string sentinel = wire([](TSLINK l) { return TSPutInteger32(l, kSentinel) == 1; });
    for (const auto& [sentAs, put] : puts) {
        const std::string bytes = wire(put);
        ASSERT_GT(bytes.size(), 3u * kRepeats);
        for (const char* second : kStringForms) {
            TSLINK fresh = loopback();
            ASSERT_TRUE(feed(fresh, bytes));
            const std::string expected = wholeString(fresh, second);
            ASSERT_NE(expected.rfind("error", 0), 0u) << sentAs << " read as " << second << ": " << expected;
            for (const char* first : kStringForms) {
                SCOPED_TRACE(std::string(sentAs) + " text read as " + first + ", then as " + second);
                TSLINK l = loopback();
                ASSERT_TRUE(feed(l, bytes.substr(0, bytes.size() / 2)));
                ASSERT_EQ(wholeString(l, first), "error 25");
                ASSERT_EQ(TSRecoverFromError(l), 1);
                ASSERT_TRUE(feed(l, bytes.substr(bytes.size() / 2) + sentinel));
                const std::string got = wholeString(l, second);
                EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size()
                                             << (got.size() < 16 ? ": " + got : std::string());
                if (got != expected) {
                    TSRecoverFromError(l);
                    ASSERT_EQ(TSSkipExpression(l), 1);
                }
                expectAligned(l);
            }
        }
    }
    // Part of a text read in parts is the caller's: the text in another
    // form is refused (3) and the parts go on where they stopped.
    TSLINK l = loopback();
    ASSERT_TRUE(feed(l, wire(puts[0].second) + sentinel));
    std::vector<unsigned short> piece(1000);
    int remaining = 0, written = 0;
    ASSERT_EQ(TSGetCharactersUTF16(l, &remaining, piece.data(), 1000, &written), 1);
    std::string parts(reinterpret_cast<const char*>(piece.data()), 2000);
    EXPECT_EQ(wholeString(l, "UTF-8"), "error 3");
    ASSERT_EQ(TSRecoverFromError(l), 1);
    while (remaining > 0) {
        ASSERT_EQ(TSGetCharactersUTF16(l, &remaining, piece.data(), 1000, &written), 1) << TSGetErrorCode(l);
        parts.append(reinterpret_cast<const char*>(piece.data()), std::size_t(written) * 2);
    }
    TSLINK fresh = loopback();
    ASSERT_TRUE(feed(fresh, wire(puts[0].second)));
    EXPECT_TRUE(parts == wholeString(fresh, "UTF-16"));
    expectAligned(l);
}

// Each value of a run of packed numbers reads as a token of its own: its
// raw bytes are its text, whether the run stands alone, in a list or after
// other arguments, and whatever getter read the value before.
TEST_F(NumberTexts, EachValueOfARunReadsRawAnywhere) {
    const std::string run = "P\x43\xE4" + int32Bytes({7, -80, 900}) + "\n";
    double reals[] = {0.5, -2.25};
    std::string realRun = "P\x42\xF6" + std::string(reinterpret_cast<const char*>(reals), sizeof reals) + "\n";
    const struct {
        const char* name;
        std::function<bool(TSLINK)> put;
        std::function<bool(TSLINK)> open;  // reads what comes before the values
        std::vector<std::string> values;
        bool numberFirst;  // the first value is read as a number, not raw
    } cases[] = {
        {"on its own", [&](TSLINK l) { return raw(l, run); }, [](TSLINK) { return true; }, {"7", "-80", "900"}, false},
        {"in a list", [&](TSLINK l) { return TSPutFunction(l, "List", 3) == 1 && raw(l, run); },
         [](TSLINK l) {
             const char* head = nullptr;
             int n = 0;
             bool ok = TSGetFunctionHead(l, &head, &n) == 1 && n == 3;
             TSDisposeSymbolEscaped(l, head);
             return ok;
         },
         {"7", "-80", "900"}, false},
        {"after another argument",
         [&](TSLINK l) { return TSPutFunction(l, "f", 4) == 1 && TSPutSymbolEscaped(l, "x") == 1 && raw(l, run); },
         [](TSLINK l) {
             const char* head = nullptr;
             const char* x = nullptr;
             int n = 0;
             bool ok = TSGetFunctionHead(l, &head, &n) == 1 && n == 4 && TSGetSymbolEscaped(l, &x) == 1 &&
                       std::string(x) == "x";
             TSDisposeSymbolEscaped(l, head);
             TSDisposeSymbolEscaped(l, x);
             return ok;
         },
         {"7", "-80", "900"}, false},
        {"in a list, the first value read as a number",
         [&](TSLINK l) { return TSPutFunction(l, "List", 3) == 1 && raw(l, run); },
         [](TSLINK l) {
             int n = 0;
             return TSNextTokenKind(l) == 'F' && TSGetArgCount(l, &n) == 1 && TSSkipExpression(l) == 1;
         },
         {"7", "-80", "900"}, true},
        {"of reals in a list", [&](TSLINK l) { return TSPutFunction(l, "List", 2) == 1 && raw(l, realRun); },
         [](TSLINK l) {
             int n = 0;
             return TSNextTokenKind(l) == 'F' && TSGetArgCount(l, &n) == 1 && TSSkipExpression(l) == 1;
         },
         {"0.5", "-2.25"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSLINK l = loopback();
        ASSERT_TRUE(c.put(l));
        ASSERT_EQ(TSPutInteger32(l, kSentinel), 1);
        ASSERT_EQ(TSFlushOutput(l), 1);
        ASSERT_TRUE(c.open(l)) << TSGetErrorCode(l);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            SCOPED_TRACE("value " + std::to_string(i));
            if (i == 0 && c.numberFirst) {
                int v = 0;
                ASSERT_EQ(TSGetInt32(l, &v), 1) << TSGetErrorCode(l);
                EXPECT_EQ(std::to_string(v), c.values[i]);
                continue;
            }
            int size = 0, got = 0;
            ASSERT_NE(TSNextTokenKind(l), 0) << TSGetErrorCode(l);
            ASSERT_EQ(TSGetRawSize(l, &size), 1) << TSGetErrorCode(l);
            std::string bytes(std::size_t(size), '\0');
            ASSERT_EQ(TSGetRawData(l, (unsigned char*)bytes.data(), size, &got), 1) << TSGetErrorCode(l);
            EXPECT_EQ(bytes.substr(0, std::size_t(got)), c.values[i]);
        }
        expectAligned(l);
    }
}

}  // namespace
