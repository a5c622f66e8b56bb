// A skip streams: past its first MiB what it has passed is a count and a
// place in the expression, not bytes held, so that a skip paused or backed out at every
// ask goes on where it stopped when the same call is made again, and its
// memory stays that of a piece of input whatever it skips. A call other
// than that retry is refused (3) rather than read from the middle of the
// expression; a discard takes over a skip that lies within its packet, and
// a mark placed before the skip reads as if nothing had been skipped. A raw
// get of bytes that have all arrived keeps nothing of the caller's buffer.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

namespace streaming_skips_test {
namespace {

using namespace std::chrono_literals;

// Bytes live in the library's allocator, and their peak since reset().
std::atomic<long long> liveBytes{0}, peakBytes{0}, largestBlock{0};
void* counting(std::size_t n) {
    void* p = std::malloc(n);
    if (p == nullptr)
        return p;
    const auto size = static_cast<long long>(malloc_usable_size(p));
    const long long now = liveBytes += size;
    long long seen = peakBytes.load();
    while (now > seen && !peakBytes.compare_exchange_weak(seen, now)) {
    }
    seen = largestBlock.load();
    while (size > seen && !largestBlock.compare_exchange_weak(seen, size)) {
    }
    return p;
}
void uncounting(void* p) {
    if (p != nullptr)
        liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void resetPeaks() {
    peakBytes = liveBytes.load();
    largestBlock = 0;
}

std::atomic<bool> backingOut{false};
int backOutAlways(void*, TSYieldRecord*) { return backingOut.load() ? 1 : 0; }

constexpr int kSentinel = 4242;
// The payload of a string put by kind and length starts with the bytes that
// name its text form.
constexpr int kFormBytes = 3;

class StreamingSkips : public ::testing::Test {
protected:
    void SetUp() override {
        parameters = TSNewEnvironmentParameters(49, 25);
        TSSetAllocParameter(parameters, counting, uncounting);
        environment = TSCreateEnvironment(parameters);
        ASSERT_NE(environment, nullptr);
        backingOut = false;
    }
    void TearDown() override {
        for (TSLINK l : links)
            TSCloseLink(l);
        TSDestroyEnvironment(environment);
        TSDeleteEnvironmentParameters(parameters);
    }
    TSLINK loopback() {
        int error = 0;
        TSLINK l = TSOpenLoopbackLink(environment, &error);
        if (l != nullptr)
            links.push_back(l);
        return l;
    }
    TSEnvironmentParameters* parameters = nullptr;
    TSENV environment = nullptr;
    std::vector<TSLINK> links;
};

enum class Call { Skip, CopyToNothing, Discard, SkipToCount };
const char* name(Call c) {
    switch (c) {
    case Call::Skip: return "TSSkipExpression";
    case Call::CopyToNothing: return "TSCopyExpression(NULL)";
    case Call::Discard: return "TSDiscardPacket";
    default: return "TSSkipToRemainingCount(0)";
    }
}
int make(Call c, TSLINK l) {
    switch (c) {
    case Call::Skip: return TSSkipExpression(l);
    case Call::CopyToNothing: return TSCopyExpression(nullptr, l);
    case Call::Discard: return TSDiscardPacket(l);
    default: return TSSkipToRemainingCount(l, 0);
    }
}

// f[payload] comes over a pair of in-process links one piece at a time,
// each piece sent only once the reader has made another call; the reader's
// yield function backs out at every ask. The skip (of f's argument after
// its head, or of the whole f for TSSkipExpression and a copy to nothing),
// made again after each back-out, passes it whole, leaves the link at the
// integer that follows, and holds no more than a few pieces at any time.
TEST_F(StreamingSkips, ASkipBackedOutAtEveryAskIsRetriedWholeAndHoldsNothing) {
    constexpr int kPieces = 48;
    constexpr int kPiece = 512 << 10;  // 24 MiB in all
    struct Case {
        Call call;
        bool packed;  // 32-bit integers in runs, else a string
        bool afterHead;
    };
    const Case cases[] = {
        {Call::Skip, false, false},          {Call::CopyToNothing, false, false}, {Call::Discard, false, true},
        {Call::SkipToCount, false, true},    {Call::Skip, true, false},           {Call::Skip, false, true},
        {Call::Discard, true, true},         {Call::CopyToNothing, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.call)) + (c.packed ? ", packed integers" : ", a string") +
                     (c.afterHead ? ", after f's head" : ""));
        TSLINK sender = nullptr, reader = nullptr;
        ASSERT_TRUE(openInProcessPair(environment, &sender, &reader));
        links.push_back(reader);
        links.push_back(sender);
        std::atomic<int> calls{0};
        std::atomic<bool> stop{false};
        std::thread sending([&] {
            const int values = kPiece / 4;
            std::vector<int> numbers(std::size_t(values), 17);
            const std::string text(std::size_t(kPiece), 't');
            bool ok = TSPutFunction(sender, "f", 1) == 1;
            if (c.packed) {
                const std::string count = std::to_string(values * kPieces) + " ";
                const std::string shape = "F" + count + "#\x47" "B~\x44List\n.";
                const std::string head = "A" + count + "D" + std::to_string(shape.size()) + " " + shape + "\n";
                ok = ok && tstoken::putBytes(sender->stream, sender->cursor.base, head.data(),
                                             std::int64_t(head.size())) == 0;
            } else {
                ok = ok && TSPutTokenKind(sender, '"') == 1 && TSPutTokenLength(sender, kPiece * kPieces) == 1;
            }
            for (int i = 0; ok && i < kPieces; ++i) {
                ok = c.packed ? TSTokenWriter::putNumbers(sender->writer, sender->stream, sender->cursor.base,
                                                          numbers.data(), 228, values) == 0
                              : TSPutTokenBytes(sender, reinterpret_cast<const unsigned char*>(text.data()), kPiece) == 1;
                ok = ok && TSFlushOutput(sender) == 1;
                // The next piece goes once the reader has called again.
                const int seen = calls.load();
                while (ok && !stop && calls.load() == seen)
                    std::this_thread::sleep_for(50us);
            }
            ok = ok && TSPutInteger32(sender, kSentinel) == 1 && TSFlushOutput(sender) == 1;
            EXPECT_TRUE(ok || stop) << TSGetErrorCode(sender);
        });
        ASSERT_EQ(TSSetDeviceYieldFunction(reader, &backOutAlways), 1);
        if (c.afterHead) {
            const char* head = nullptr;
            int n = 0;
            ASSERT_EQ(TSGetFunctionHead(reader, &head, &n), 1) << TSGetErrorCode(reader);
            TSDisposeSymbolEscaped(reader, head);
        }
        backingOut = true;
        resetPeaks();
        int done = 0, backedOut = 0;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (done != 1 && std::chrono::steady_clock::now() < deadline) {
            done = make(c.call, reader);
            ++calls;
            if (done != 1) {
                ASSERT_EQ(TSGetErrorCode(reader), 52);
                ++backedOut;
                ASSERT_EQ(TSRecoverFromError(reader), 1);
            }
        }
        const long long peak = peakBytes.load() - liveBytes.load();
        backingOut = false;
        stop = true;
        sending.join();
        ASSERT_EQ(done, 1) << "error " << TSGetErrorCode(reader);
        EXPECT_GT(backedOut, kPieces / 2);
        EXPECT_LT(peak, 8ll << 20) << "bytes held while " << (kPieces * kPiece >> 20) << " MiB were skipped";
        int after = 0;
        EXPECT_EQ(TSGetInt32(reader, &after), 1) << TSGetErrorCode(reader);
        EXPECT_EQ(after, kSentinel);
    }
}

// On a loopback link a text comes in two parts. A skip that the end of what
// came paused (25) past its first MiB is under way: any other read is refused with 3 and
// leaves it so, until the same call again ends it where the text ends. A
// discard within the packet takes it over; a mark placed before it reads
// the text whole again.
TEST_F(StreamingSkips, ACallOtherThanTheRetryIsRefusedOrReadsAsIfNothingWasSkipped) {
    constexpr int kText = 3 << 20;  // the first part passes the skip's first MiB
    const std::string text(std::size_t(kText), 'q');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // f[text, 7] with only the first `part` bytes of the text, or the text
    // alone at the top.
    auto begin = [&](TSLINK l, bool inPacket) {
        return (!inPacket || TSPutFunction(l, "f", 2) == 1) && TSPutTokenKind(l, '"') == 1 &&
               TSPutTokenLength(l, kText) == 1 && TSPutTokenBytes(l, bytes, 2 * (kText / 3)) == 1 && TSFlushOutput(l) == 1;
    };
    auto finish = [&](TSLINK l, bool inPacket) {
        return TSPutTokenBytes(l, bytes + 2 * (kText / 3), kText - 2 * (kText / 3)) == 1 &&
               (!inPacket || TSPutInteger32(l, 7) == 1) && TSPutInteger32(l, kSentinel) == 1 &&
               TSFlushOutput(l) == 1;
    };
    auto expectRefused = [](TSLINK l, const char* what, int result) {
        EXPECT_EQ(result, 0) << what;
        EXPECT_EQ(TSGetErrorCode(l), 3) << what;
        ASSERT_EQ(TSRecoverFromError(l), 1);
    };
    auto paused = [](TSLINK l, int result) {
        ASSERT_EQ(result, 0);
        ASSERT_EQ(TSGetErrorCode(l), 25);
        ASSERT_EQ(TSRecoverFromError(l), 1);
    };
    auto expectAtSentinel = [](TSLINK l) {
        int after = 0;
        EXPECT_EQ(TSGetInt32(l, &after), 1) << TSGetErrorCode(l);
        EXPECT_EQ(after, kSentinel);
    };

    {
        SCOPED_TRACE("a skip at the top, other calls, then the retry");
        TSLINK l = loopback();
        ASSERT_TRUE(begin(l, false));
        paused(l, TSSkipExpression(l));
        const unsigned char* s = nullptr;
        int n = 0, count = 0;
        unsigned char buffer[8];
        expectRefused(l, "TSGetStringBytes", TSGetStringBytes(l, &s, &n, '?'));
        expectRefused(l, "TSNextTokenKind", TSNextTokenKind(l));
        expectRefused(l, "TSGetRawData", TSGetRawData(l, buffer, 8, &n));
        expectRefused(l, "TSGetInt32", TSGetInt32(l, &n));
        expectRefused(l, "TSGetArgCount", TSGetArgCount(l, &count));
        expectRefused(l, "TSDiscardPacket", TSDiscardPacket(l));
        expectRefused(l, "TSSkipToRemainingCount", TSSkipToRemainingCount(l, 0));
        TSLINK destination = loopback();
        EXPECT_EQ(TSCopyExpression(destination, l), 0);
        EXPECT_EQ(TSGetErrorCode(l), 3);
        ASSERT_EQ(TSRecoverFromError(l), 1);
        EXPECT_EQ(TSNextPacket(l), 0);
        EXPECT_EQ(TSGetErrorCode(l), 3);
        ASSERT_EQ(TSRecoverFromError(l), 1);
        ASSERT_TRUE(finish(l, false));
        ASSERT_EQ(TSCopyExpression(nullptr, l), 1) << "a copy to nothing is the same skip: " << TSGetErrorCode(l);
        expectAtSentinel(l);
    }
    {
        SCOPED_TRACE("a skip within a packet taken over by a discard");
        TSLINK l = loopback();
        ASSERT_TRUE(begin(l, true));
        const char* head = nullptr;
        int count = 0;
        ASSERT_EQ(TSGetFunctionHead(l, &head, &count), 1);
        TSDisposeSymbolEscaped(l, head);
        paused(l, TSSkipExpression(l));
        int n = 0;
        expectRefused(l, "TSGetInt32", TSGetInt32(l, &n));
        expectRefused(l, "TSSkipToRemainingCount(1)", TSSkipToRemainingCount(l, 1));
        paused(l, TSDiscardPacket(l));
        expectRefused(l, "TSSkipExpression after the discard took over", TSSkipExpression(l));
        ASSERT_TRUE(finish(l, true));
        ASSERT_EQ(TSDiscardPacket(l), 1) << TSGetErrorCode(l);
        expectAtSentinel(l);
    }
    {
        SCOPED_TRACE("a mark placed before the skip");
        TSLINK l = loopback();
        ASSERT_TRUE(begin(l, false));
        TSLinkMark* mark = TSPlaceMark(l);
        ASSERT_NE(mark, nullptr);
        paused(l, TSSkipExpression(l));
        ASSERT_NE(TSRewindToMark(l, mark, 0), nullptr) << TSGetErrorCode(l);
        TSDisposeMark(l, mark);
        ASSERT_TRUE(finish(l, false));
        const unsigned char* s = nullptr;
        int n = 0;
        ASSERT_EQ(TSGetStringBytes(l, &s, &n, '?'), 1) << TSGetErrorCode(l);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(s), std::size_t(n)) == text) << n << " bytes";
        TSDisposeStringBytes(l, s);
        expectAtSentinel(l);
    }
    {
        SCOPED_TRACE("TSSkipToRemainingCount paused and made again with its count");
        TSLINK l = loopback();
        ASSERT_TRUE(begin(l, true));
        const char* head = nullptr;
        int count = 0;
        ASSERT_EQ(TSGetFunctionHead(l, &head, &count), 1);
        TSDisposeSymbolEscaped(l, head);
        paused(l, TSSkipToRemainingCount(l, 1));
        expectRefused(l, "TSSkipToRemainingCount(0)", TSSkipToRemainingCount(l, 0));
        ASSERT_TRUE(finish(l, true));
        ASSERT_EQ(TSSkipToRemainingCount(l, 1), 1) << TSGetErrorCode(l);
        int seven = 0;
        EXPECT_EQ(TSGetInt32(l, &seven), 1);
        EXPECT_EQ(seven, 7);
        expectAtSentinel(l);
    }
}

// Raw bytes read in calls of 1 MiB from a token that comes in pieces over a
// pair of in-process links, each piece sent once the reader has taken all
// before it and a call has then taken nothing (so that no more than one
// piece waits in the input, however the two threads are scheduled, and the
// memory measured is what the get keeps), with a yield function
// that backs out at every ask: each call that
// backs out takes nothing and the calls again give the payload whole,
// holding no more than a few pieces at any time. A get of bytes that have
// all arrived writes straight into the caller's buffer and keeps none of
// it.
TEST_F(StreamingSkips, RawDataKeepsOnlyWhatAWaitCouldUndo) {
    constexpr int kPieces = 24;
    constexpr int kPiece = 1 << 20;
    std::vector<unsigned char> sent(std::size_t(kPiece) * kPieces);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<unsigned char>(i * 7 + i / 251);
    {
        SCOPED_TRACE("arriving, backed out at every ask");
        TSLINK sender = nullptr, reader = nullptr;
        ASSERT_TRUE(openInProcessPair(environment, &sender, &reader));
        links.push_back(reader);
        links.push_back(sender);
        // What the reader has taken, and its calls that took nothing
        // (backed out, or given nothing). The device may ask the yield
        // function, and so back out, with bytes still waiting: a call that
        // took nothing is not a sign that the input is empty, only one after
        // everything sent was taken is.
        std::atomic<std::size_t> taken{0};
        std::atomic<int> idle{0};
        int backedOut = 0;
        std::atomic<bool> stop{false};
        std::thread sending([&] {
            bool ok = TSPutTokenKind(sender, '"') == 1 && TSPutTokenLength(sender, int(sent.size())) == 1;
            for (int i = 0; ok && i < kPieces; ++i) {
                ok = TSPutTokenBytes(sender, sent.data() + std::size_t(i) * kPiece, kPiece) == 1 &&
                     TSFlushOutput(sender) == 1;
                const std::size_t due = std::size_t(i + 1) * kPiece;
                while (ok && !stop && taken.load() < due)
                    std::this_thread::sleep_for(50us);
                const int seen = idle.load();
                while (ok && !stop && idle.load() == seen)
                    std::this_thread::sleep_for(50us);
            }
            ok = ok && TSPutInteger32(sender, kSentinel) == 1 && TSFlushOutput(sender) == 1;
            EXPECT_TRUE(ok || stop) << TSGetErrorCode(sender);
        });
        ASSERT_EQ(TSSetDeviceYieldFunction(reader, &backOutAlways), 1);
        ASSERT_NE(TSNextRawTokenKind(reader), 0);
        std::vector<unsigned char> got(sent.size() + kFormBytes, 0xA5);
        backingOut = true;
        resetPeaks();
        std::size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (have < got.size() && std::chrono::steady_clock::now() < deadline) {
            int n = -1;
            const int want = int(std::min<std::size_t>(kPiece, got.size() - have));
            const int ok = TSGetRawData(reader, got.data() + have, want, &n);
            if (ok == 1) {
                have += std::size_t(n);
                taken = have;
                if (n == 0)
                    ++idle;
                continue;
            }
            ASSERT_EQ(TSGetErrorCode(reader), 52);
            ASSERT_EQ(n, 0);
            ASSERT_TRUE(std::all_of(got.begin() + std::ptrdiff_t(have), got.end(), [](unsigned char b) { return b == 0xA5; }))
                << "a call backed out left bytes in the buffer";
            ASSERT_EQ(TSRecoverFromError(reader), 1);
            ++backedOut;
            ++idle;
        }
        const long long peak = peakBytes.load() - liveBytes.load();
        backingOut = false;
        stop = true;
        sending.join();
        EXPECT_EQ(have, got.size());
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + kFormBytes));
        EXPECT_GT(backedOut, 0);
        EXPECT_LT(peak, 8ll << 20) << "bytes held while " << (sent.size() >> 20) << " MiB were read";
        int after = 0;
        EXPECT_EQ(TSGetInt32(reader, &after), 1) << TSGetErrorCode(reader);
        EXPECT_EQ(after, kSentinel);
    }
    {
        SCOPED_TRACE("all arrived");
        TSLINK l = loopback();
        ASSERT_TRUE(l != nullptr);
        ASSERT_EQ(TSPutTokenKind(l, '"'), 1);
        ASSERT_EQ(TSPutTokenLength(l, int(sent.size())), 1);
        ASSERT_EQ(TSPutTokenBytes(l, sent.data(), int(sent.size())), 1);
        ASSERT_EQ(TSPutInteger32(l, kSentinel), 1);
        ASSERT_EQ(TSFlushOutput(l), 1);
        ASSERT_NE(TSNextRawTokenKind(l), 0);
        const int size = int(sent.size()) + kFormBytes;
        int n = 0;
        std::vector<unsigned char> got(static_cast<std::size_t>(size));
        // All of the link's own output is its input now.
        (void)TSFillInput(l);
        ASSERT_EQ(TSRecoverFromError(l), 1);
        resetPeaks();
        ASSERT_EQ(TSGetRawData(l, got.data(), size, &n), 1) << TSGetErrorCode(l);
        EXPECT_EQ(n, size);
        EXPECT_LT(largestBlock.load(), 64 << 10) << "the get kept the caller's bytes";
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + kFormBytes));
        int after = 0;
        EXPECT_EQ(TSGetInt32(l, &after), 1);
        EXPECT_EQ(after, kSentinel);
    }
}

}  // namespace
}  // namespace streaming_skips_test
