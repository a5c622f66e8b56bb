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
// f's head is read.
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
                if (i > 0) {
                    ok = TSFlushOutput(sender) == 1;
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
        ASSERT_EQ(TSSetDeviceYieldFunction(reader, &backOut), 1);
        if (c.call == Call::Discard) {
            const char* head = nullptr;
            int count = 0;
            EXPECT_TRUE(retried(reader, [&] { return TSGetFunctionHead(reader, &head, &count); }));
            if (head != nullptr)
                TSDisposeSymbolEscaped(reader, head);
        }
        bool destinationFailed = false;
        long calls = 0;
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

}  // namespace
