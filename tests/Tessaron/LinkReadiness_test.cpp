// Readiness and waiting over in-process links completed from a feature
// line: time-outs, a buffered token, a put from another thread, a peer that
// closes, the callback wait, and a large packed array copied onto a pair
// that does not take packed arrays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TSLink.h"
#include "TSTokenStream.h"
#include "tessaron.h"

namespace link_readiness_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the line through the shell and gives its standard output. The exit status is dropped, so a
// caller can notice failure only by the text, which is empty when the pipe cannot be opened. The
// deadline covers just the first command of a compound line.
std::string command(const std::string& line) {
    std::string out;
    if (FILE* pipe = popen(("timeout 20 " + line).c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Takes the feature line from a short-lived loopback link, and pair then completes both ends of a
// connection with that line or a changed one.
class Waits : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        int error = 0;
        TSLINK loopback = TSOpenLoopbackLink(environment, &error);
        char line[1024];
        ASSERT_EQ(TSLinkFeatureString(loopback, line, sizeof line), 0);
        features = line;
        TSCloseLink(loopback);
    }
    void TearDown() override { TSDestroyEnvironment(environment); }

    // Takes the words by value because the argv entries point into them and they must outlive the
    // open call. The error code is not passed on; null is the only sign of failure.
    TSLINK open(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        int error = 0;
        return TSOpenArgcArgv(environment, static_cast<int>(argv.size()), argv.data(), &error);
    }
    // Two connected in-process links agreeing on `line`.
    bool pair(TSLINK* a, TSLINK* b, const std::string& line) {
        *a = open({"-linkprotocol", "IntraProcess", "-linkmode", "listen"});
        // The listener must be opened first, because the connecting side needs its name.
        if (*a == nullptr || TSGetLinkName(*a) == nullptr)
            return false;
        *b = open({"-linkprotocol", "IntraProcess", "-linkmode", "connect", "-linkname", TSGetLinkName(*a)});
        if (*b == nullptr)
            return false;
        // The two ends complete at the same time on two threads, so neither has to finish before
        // the other starts.
        auto other = std::async(std::launch::async, [&] { return TSCompleteConnectionWithFeatureString(*a, line.c_str()); });
        int mine = TSCompleteConnectionWithFeatureString(*b, line.c_str());
        // Bounds the wait for the other end. A future from std::async joins its thread when
        // destroyed, so even this early return waits for that thread to end.
        if (other.wait_for(10s) != std::future_status::ready)
            return false;
        return mine == 1 && other.get() == 1;
    }

    TSENV environment = nullptr;
    std::string features;
};

TEST_F(Waits, TimeOutsBufferedTokensAndPutsFromAnotherThread) {
    TSLINK a[3], b[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pair(&a[i], &b[i], features)) << i;
    // An empty set of links gives -3, distinct from the -2 of a time-out.
    EXPECT_EQ(TSPollLinks(environment, a, 0, 0, 0), -3);
    auto start = Clock::now();
    EXPECT_EQ(TSPollLinks(environment, a, 3, 0, 0), -2);
    EXPECT_EQ(TSPollLinks(environment, a, 3, 0, 500), -2);
    // The last two arguments are seconds and microseconds, so this waits 200 ms. It supplies the
    // lower bound checked below; the upper bound catches waits that overrun.
    EXPECT_EQ(TSPollLinks(environment, a, 3, 0, 200000), -2);
    auto spent = Clock::now() - start;
    EXPECT_GE(spent, 200ms);
    EXPECT_LT(spent, 1s);

    // A put on the second link's peer wakes the wait with 1.
    auto putter = std::async(std::launch::async, [&] {
        // The delay lets the main thread get into its wait first, so the put has to wake it.
        std::this_thread::sleep_for(100ms);
        TSPutInteger32(b[1], 5);
        return TSFlushOutput(b[1]);
    });
    EXPECT_EQ(TSPollLinks(environment, a, 3, 5, 0), 1);
    ASSERT_EQ(putter.wait_for(5s), std::future_status::ready);
    // Buffered now: returned at once, and readable.
    EXPECT_EQ(TSHasPendingInput(a[1]), 1);
    // Nothing has been read since the previous wait, so the same index comes back.
    EXPECT_EQ(TSPollLinks(environment, a, 3, -1, -1), 1);
    int value = 0;
    ASSERT_EQ(TSGetInt32(a[1], &value), 1);
    EXPECT_EQ(value, 5);
    // The integer was the only token sent, so reading it leaves nothing pending.
    EXPECT_EQ(TSHasPendingInput(a[1]), 0);

    // A callback that gives 1 ends the wait with 4 after one slice.
    static int calls = 0;
    start = Clock::now();
    // The comma expression counts the call and then gives 1. The counter is static so that the
    // lambda needs no capture and can serve as a plain function pointer.
    EXPECT_EQ(TSWaitForInputWithCallback(a[0], [](TSLINK) { return ++calls, 1; }), 4);
    EXPECT_EQ(calls, 1);
    // The lower bound shows that the wait spent time before the callback's answer ended it.
    EXPECT_GE(Clock::now() - start, 45ms);

    // Closing the peer ends the wait with its index, and the read reports it.
    auto closer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        TSCloseLink(b[2]);
    });
    start = Clock::now();
    EXPECT_EQ(TSPollLinks(environment, a, 3, 10, 0), 2);
    // Far below the 10-second limit, so a pass means the close woke the wait, about 200 ms in.
    EXPECT_LT(Clock::now() - start, 1200ms);
    ASSERT_EQ(closer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(TSGetInt32(a[2], &value), 0);
    int error = TSGetErrorCode(a[2]);
    // Either code is accepted for a link whose peer has closed.
    EXPECT_TRUE(error == 11 || error == 1) << error;
    for (int i = 0; i < 3; ++i) {
        TSCloseLink(a[i]);
        // The closer thread already closed b[2], and a link must not be closed twice.
        if (i != 2)
            TSCloseLink(b[i]);
    }
}

// The waits that test_wait_polls.py traces with strace: close(-3000 - step)
// marks where each step begins (it fails at once and changes nothing), and
// the script counts the poll calls of this thread between the marks. Run
// alone, the test checks the results only.
TEST_F(Waits, TracedWaitsOver64IdleLinks) {
    constexpr int kLinks = 64;
    TSLINK a[kLinks], b[kLinks];
    for (int i = 0; i < kLinks; ++i)
        ASSERT_TRUE(pair(&a[i], &b[i], features)) << i;
    // Step 1 closes descriptor -3001, step 2 closes -3002, and so on, which makes each step
    // recognisable in the trace.
    auto mark = [](int step) { (void)close(-3000 - step); };

    mark(1);
    EXPECT_EQ(TSPollLinks(environment, a, kLinks, 0, 300000), -2);
    mark(2);
    EXPECT_EQ(TSPollLinks(environment, a, kLinks, 0, 500), -2);
    mark(3);
    EXPECT_EQ(TSPollLinks(environment, a, kLinks, 0, 0), -2);
    mark(4);
    auto putter = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        TSPutInteger32(b[kLinks - 1], 5);
        return TSFlushOutput(b[kLinks - 1]);
    });
    // The input arrives on the last link, index 63, so the wait has to cover the whole array.
    EXPECT_EQ(TSPollLinks(environment, a, kLinks, -1, -1), kLinks - 1);
    ASSERT_EQ(putter.wait_for(5s), std::future_status::ready);
    mark(5);
    EXPECT_EQ(TSPollLinks(environment, a, kLinks, -1, -1), kLinks - 1);  // buffered: no poll
    mark(6);
    EXPECT_EQ(TSPollLinks(environment, a, 0, -1, -1), -3);
    // Ends step 6, so that polls made by the read and the closing below are not counted in it.
    mark(7);
    int value = 0;
    ASSERT_EQ(TSGetInt32(a[kLinks - 1], &value), 1);
    EXPECT_EQ(value, 5);
    for (int i = 0; i < kLinks; ++i) {
        TSCloseLink(a[i]);
        TSCloseLink(b[i]);
    }
}

TEST_F(Waits, PendingInputKeepsErrorsOtherThanPeerClosed) {
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    link->setError(1);
    EXPECT_EQ(TSHasPendingInput(link), -1);
    // Error 9 counts as something pending and stays set, while error 1 above gave -1.
    link->setError(9);
    EXPECT_EQ(TSHasPendingInput(link), 1);
    EXPECT_EQ(TSGetErrorCode(link), 9);
    // Error 11 is cleared by the check, and with nothing buffered the answer is 0.
    link->setError(11);
    EXPECT_EQ(TSHasPendingInput(link), 0);
    EXPECT_EQ(TSGetErrorCode(link), 0);
    TSPutInteger32(link, 1);
    TSFlushOutput(link);
    // With a token buffered on the loopback link, the same error is again cleared, but the answer
    // is now 1.
    link->setError(11);
    EXPECT_EQ(TSHasPendingInput(link), 1);
    EXPECT_EQ(TSGetErrorCode(link), 0);
    TSCloseLink(link);
}

// Data runs from a to b, is copied from b to c, and is read at d. Only the second pair has the
// changed feature line, so the copy must turn the packed array into a form d accepts.
TEST_F(Waits, MillionRealsCopiedFromPackedToNested) {
    TSLINK a, b, c, d;
    ASSERT_TRUE(pair(&a, &b, features));
    std::string nested = features;
    std::size_t at = nested.find("-decoders ");
    ASSERT_NE(at, std::string::npos);
    // Cuts the line at the option and writes its new value, which also drops whatever followed it.
    nested = nested.substr(0, at) + "-decoders 0";
    ASSERT_TRUE(pair(&c, &d, nested));

    constexpr int kCount = 1000000;
    std::vector<double> values(kCount);
    // Multiples of a quarter are exact in binary, so the result can be compared byte for byte.
    for (int i = 0; i < kCount; ++i)
        values[i] = i * 0.25 - 7.0;
    std::string header = command("python3 " KS_SOURCE_DIR "/tests/Tessaron/array_wire.py shape 1000000 1000000");
    ASSERT_FALSE(header.empty());
    std::vector<unsigned char> bytes;
    // Two hex digits make one byte: "f6" becomes 246. The bound i + 1 skips a lone last character
    // such as the newline.
    for (std::size_t i = 0; i + 1 < header.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(header.substr(i, 2), nullptr, 16)));
    const char run[] = "P1000000 \xf6";
    // Leaves out the terminating zero of the literal: 10 bytes go in, not 11.
    bytes.insert(bytes.end(), run, run + sizeof run - 1);
    auto* raw = reinterpret_cast<const unsigned char*>(values.data());
    // The reals go in as they lie in memory, 8,000,000 bytes in machine order.
    bytes.insert(bytes.end(), raw, raw + sizeof(double) * kCount);
    bytes.push_back('\n');

    auto sender = std::async(std::launch::async, [&] {
        // Writes the prepared bytes straight into a's stream instead of building the array with
        // put calls; a nonzero result is a failure.
        if (tstoken::putBytes(a->stream, a->cursor.base, bytes.data(), static_cast<int64_t>(bytes.size())) != 0)
            return 0;
        return TSFlushOutput(a);
    });
    // Sending, copying and reading run on three threads, so none of them needs another to finish
    // first.
    auto copier = std::async(std::launch::async, [&] { return TSCopyExpression(c, b) == 1 && TSFlushOutput(c) == 1; });
    double* data = nullptr;
    int* dims = nullptr;
    int depth = 0;
    ASSERT_EQ(TSGetArrayOfReal64(d, &data, &dims, nullptr, &depth), 1) << TSGetErrorCode(d);
    ASSERT_EQ(sender.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(copier.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(sender.get(), 1);
    EXPECT_TRUE(copier.get());
    // Checked before dims[0] is read, which needs at least one dimension.
    ASSERT_EQ(depth, 1);
    EXPECT_EQ(dims[0], kCount);
    EXPECT_EQ(std::memcmp(data, values.data(), sizeof(double) * kCount), 0);
    TSDisposeArrayOfReal64(d, data, dims, nullptr, depth);
    for (TSLINK link : {a, b, c, d})
        TSCloseLink(link);
}

}  // namespace
}  // namespace link_readiness_test
