// The device stream over a loopback window and over a scripted device:
// output windows, flushes, reads, errors, and the link's cursor on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>

#include "TSDeviceStream.h"
#include "TSStreamCursor.h"

namespace {

TSChunkBuffer* newBuffer() {
    int error = 0;
    return TSChunkBuffer::createWithFunctions(std::malloc, std::free, nullptr, 0, nullptr, &error);
}

// A plain device whose answers a test scripts.
struct ScriptedDevice {
    std::deque<std::string> input;  // what Read delivers, piece by piece
    int nullWindows = 0;            // windows answered null before a real one
    // Stays set until the test changes it, so repeated reads fail alike, whereas writeError is
    // spent by the first Write that meets it.
    std::int64_t readError = 0;
    std::int64_t writeError = 0;    // answered once by Write
    std::int64_t windowError = 0;   // answered by WriteWindow while set
    std::string written;
    // The same sixteen bytes are lent for each window, so a put of more than sixteen bytes cannot
    // fit in one and needs a Write in between.
    char window[16] = {};
    std::map<TSDeviceRequest, int> calls;
    // Read hands out a pointer into this string, so it must outlive the pop from the queue. It
    // stays valid until the next Read replaces it.
    std::string current;            // the piece a Read lent out
    // When set, the device backs out of about one window request in three,
    // as a yield function would: WriteWindow fails; Write either keeps the
    // bytes (a plain world's window step backed out) or takes them and
    // answers no window (a class-based world's).
    std::minstd_rand* backOuts = nullptr;
};

// Without a generator the test short-circuits and draws nothing, so plain tests are unaffected.
// With one, a draw divisible by `in` backs out, about once in `in` calls.
bool backsOut(ScriptedDevice& d, unsigned in) { return d.backOuts != nullptr && (*d.backOuts)() % in == 0; }

void answerWindow(ScriptedDevice& d, void* first, void* second) {
    if (d.nullWindows > 0) {
        --d.nullWindows;
        *static_cast<char**>(first) = nullptr;
        *static_cast<std::uint64_t*>(second) = 0;
    } else {
        *static_cast<char**>(first) = d.window;
        *static_cast<std::uint64_t*>(second) = sizeof d.window;
    }
}

// The two untyped arguments change meaning with the request: for windows, writes and reads they
// are a char pointer and a 64-bit length, used for input, output or both. The result is the status
// code, with 0 for success.
std::int64_t scripted(void* object, TSDeviceRequest request, void* first, void* second) {
    auto& d = *static_cast<ScriptedDevice*>(object);
    ++d.calls[request];
    switch (request) {
    case TSDeviceRequestConnect: return 0;
    case TSDeviceRequestWriteWindow:
        if (d.windowError != 0)
            return d.windowError;
        if (backsOut(d, 3))
            return 52;
        answerWindow(d, first, second);
        return 0;
    case TSDeviceRequestWrite:
        // The error is cleared before it is returned and the bytes are not recorded, so the caller
        // still owns them and a second attempt can succeed.
        if (d.writeError != 0) {
            std::int64_t e = d.writeError;
            d.writeError = 0;
            return e;
        }
        // This back-out comes before the append, so the bytes stay with the caller. The one below
        // comes after it and must not lead to a resend. One in six, then one in five of the
        // remaining five sixths, makes each about a sixth of all writes.
        if (backsOut(d, 6))
            return 25;
        // The bytes must be copied before answerWindow runs, because the answer overwrites the
        // same two arguments that describe them.
        d.written.append(*static_cast<char**>(first), *static_cast<std::uint64_t*>(second));
        if (backsOut(d, 5)) {
            *static_cast<char**>(first) = nullptr;
            *static_cast<std::uint64_t*>(second) = 0;
            return 0;
        }
        answerWindow(d, first, second);
        return 0;
    case TSDeviceRequestHasDataQ: *static_cast<std::uint64_t*>(second) = d.input.empty() ? 0 : 1; return 0;
    case TSDeviceRequestRead:
        if (d.readError != 0)
            return d.readError;
        if (d.input.empty())
            return 25;  // a real device would wait here; the tests count these calls
        d.current = d.input.front();
        d.input.pop_front();
        *static_cast<char**>(first) = d.current.data();
        *static_cast<std::uint64_t*>(second) = d.current.size();
        return 0;
    case TSDeviceRequestReadComplete: return 0;
    case TSDeviceRequestDestroyDevice: return 0;
    default: return -1;
    }
}

struct Streams : ::testing::Test {
    void SetUp() override { buffer = newBuffer(); }
    void TearDown() override {
        // The loopback window was allocated with malloc through activate, so it goes back through
        // free, and before the stream that points to it is deleted. A test that made no stream
        // gets here with a null pointer.
        device_kebab::releaseLoopbackWindow(stream, std::free);
        delete stream;
        TSChunkBuffer::release(buffer);
    }
    void loopback() {
        stream = new device_kebab;
        stream->useCount = 1;
        stream->loopback = 1;
        ASSERT_EQ(device_kebab::activate(stream, std::malloc), 0);
    }
    void onDevice() {
        stream = new device_kebab;
        stream->useCount = 1;
        stream->device = TSDeviceInstance::create(&fake, scripted);
        ASSERT_EQ(device_kebab::activate(stream, nullptr), 0);
        // Activation makes requests of its own, so the counts are cleared to let tests compare
        // against exactly what their own calls cause.
        fake.calls.clear();
    }
    std::string readAll() {
        std::string out;
        int error = 0, b;
        while ((b = device_kebab::getByte(stream, buffer, &error)) >= 0)
            out += char(b);
        return out;
    }
    TSChunkBuffer* buffer = nullptr;
    device_kebab* stream = nullptr;
    ScriptedDevice fake;
};

TEST_F(Streams, LoopbackReadsBackWhatWasPut) {
    loopback();
    int error = -1;
    EXPECT_EQ(device_kebab::getByte(stream, buffer, &error), -1);
    EXPECT_EQ(error, 25);
    // A get on an empty link reports 25, but a peek answers -1 with error 0: finding nothing to
    // look at is not a failure.
    EXPECT_EQ(device_kebab::peekByte(stream, buffer, &error), -1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(device_kebab::fill(stream, buffer), 25);

    // The fixed seed makes the run repeatable. Pieces are 0 to 4999 bytes long, so empty puts
    // occur too, and a piece of one byte takes the putByte path instead of putBytes.
    std::mt19937 random(7);
    std::string sent;
    while (sent.size() < (1u << 20)) {
        std::string piece(random() % 5000, '\0');
        for (char& c : piece)
            c = char(random());
        if (piece.size() == 1) {
            ASSERT_EQ(device_kebab::putByte(stream, buffer, std::uint8_t(piece[0])), 0);
        } else {
            ASSERT_EQ(device_kebab::putBytes(stream, buffer, piece.data(), std::int64_t(piece.size()), &error),
                      std::int64_t(piece.size()));
        }
        sent += piece;
        ASSERT_EQ(device_kebab::outputPosition(stream), std::int64_t(sent.size()));
    }
    std::string got(sent.size(), '\0');
    // No flush comes before this read, so the bytes still pending in the output window must be
    // delivered by the read itself for the full count to come back.
    EXPECT_EQ(device_kebab::getBytes(stream, buffer, got.data(), std::int64_t(got.size()), &error),
              std::int64_t(got.size()));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(device_kebab::getByte(stream, buffer, &error), -1);
    EXPECT_EQ(error, 25);
    EXPECT_EQ(device_kebab::putElements(stream, buffer, "abcd", 0, 9, &error), 9);
}

TEST_F(Streams, LoopbackSignalsItsConditionWhileInputWaits) {
    loopback();
    TSCondition* condition = device_kebab::inputConditionOf(stream);
    ASSERT_NE(condition, nullptr);
    EXPECT_FALSE(condition->SignaledQ());
    // Two bytes are sent so that the condition can be checked between them: after 'a' is read 'b'
    // still waits, and the condition must stay signaled.
    ASSERT_EQ(device_kebab::putBytes(stream, buffer, "ab", 2, nullptr), 2);
    ASSERT_EQ(device_kebab::flush(stream, buffer), 0);
    EXPECT_TRUE(condition->SignaledQ());
    int error = 0;
    EXPECT_EQ(device_kebab::getByte(stream, buffer, &error), 'a');
    EXPECT_TRUE(condition->SignaledQ());
    EXPECT_EQ(device_kebab::getByte(stream, buffer, &error), 'b');
    EXPECT_FALSE(condition->SignaledQ()) << "the read that empties the input resets it";
}

TEST_F(Streams, NullWindowsReadPendingInputInOrder) {
    onDevice();
    fake.input = {"first ", "second"};
    // The window from activation holds the sixteen bytes. The flush's Write then takes the first
    // null answer, two WriteWindow calls take the other two, and a third gets the real window,
    // hence three calls.
    fake.nullWindows = 3;
    ASSERT_EQ(device_kebab::putBytes(stream, buffer, "0123456789abcdef", 16, nullptr), 16);
    EXPECT_EQ(device_kebab::flush(stream, buffer), 0);
    EXPECT_EQ(fake.written, "0123456789abcdef");
    EXPECT_EQ(fake.calls[TSDeviceRequestWriteWindow], 3);
    EXPECT_EQ(stream->windowLeft, 16);
    EXPECT_EQ(readAll(), "first second");
    // Empty flushes send nothing.
    fake.calls.clear();
    EXPECT_EQ(device_kebab::flush(stream, buffer), 0);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Streams, ReadErrorsBecomeLinkErrors) {
    onDevice();
    // Codes 11, 25 and 52 pass through unchanged, while others, here 7 and -1, are folded into the
    // general error 1.
    const std::pair<std::int64_t, int> cases[] = {{11, 11}, {25, 25}, {7, 1}, {-1, 1}, {52, 52}};
    for (auto [answer, expected] : cases) {
        fake.readError = answer;
        EXPECT_EQ(device_kebab::readFromDevice(stream, buffer), expected) << answer;
        int error = 0;
        EXPECT_EQ(device_kebab::getByte(stream, buffer, &error), -1);
        EXPECT_EQ(error, expected) << answer;
    }
}

TEST_F(Streams, QuietLinksAreNeverWaitedOn) {
    onDevice();
    int error = -1;
    // The stream asks HasDataQ before reading, so with no input fill returns 25 without issuing a
    // Read that could block on a real device.
    EXPECT_EQ(device_kebab::fill(stream, buffer), 25);
    EXPECT_EQ(device_kebab::peekByte(stream, buffer, &error), -1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(fake.calls[TSDeviceRequestRead], 0) << "a read would have waited";
    fake.input = {"xy"};
    EXPECT_EQ(device_kebab::fill(stream, buffer), 0);
    EXPECT_EQ(device_kebab::peekByte(stream, buffer, &error), 'x');
    EXPECT_EQ(readAll(), "xy");
    EXPECT_EQ(fake.calls[TSDeviceRequestRead], 2) << "the fill, then the read that found nothing";
}

TEST_F(Streams, ReadingFlushesPendingOutputFirst) {
    onDevice();
    fake.input = {"reply"};
    // Three bytes do not fill the window, so they are still unsent here. If the read did not flush
    // them first, a peer waiting for the question would never answer.
    ASSERT_EQ(device_kebab::putBytes(stream, buffer, "ask", 3, nullptr), 3);
    int error = 0;
    EXPECT_EQ(device_kebab::getByte(stream, buffer, &error), 'r');
    EXPECT_EQ(fake.written, "ask");
}

TEST_F(Streams, FailedFlushKeepsItsBytesAndCountsThemOnce) {
    onDevice();
    ASSERT_EQ(device_kebab::putBytes(stream, buffer, "0123456789", 10, nullptr), 10);
    // The failed flush leaves ten bytes in the sixteen-byte window. The next put adds "abcdef" to
    // fill it and "ghij" follows separately, so all twenty go out in order once the error is
    // spent.
    fake.writeError = 52;
    EXPECT_EQ(device_kebab::flush(stream, buffer), 52);
    // The position counts bytes put, sent or not, while bytesFlushed counts those the device took.
    // After the failed flush they are therefore 10 and 0.
    EXPECT_EQ(device_kebab::outputPosition(stream), 10);
    EXPECT_EQ(stream->bytesFlushed, 0);
    EXPECT_EQ(device_kebab::putBytes(stream, buffer, "abcdefghij", 10, nullptr), 10);
    EXPECT_EQ(device_kebab::outputPosition(stream), 20);
    EXPECT_EQ(device_kebab::flush(stream, buffer), 0);
    EXPECT_EQ(device_kebab::outputPosition(stream), 20);
    EXPECT_EQ(stream->bytesFlushed, 20);
    EXPECT_EQ(fake.written, "0123456789abcdef" "ghij");
}

// The peer took the bytes, answered and closed before the next window:
// the flush succeeded, the answer reads whole, and the next put or flush
// meets the close (11). Any other window failure still fails the flush.
TEST_F(Streams, AFlushWhoseBytesWentOutSurvivesThePeerClosingBeforeTheNextWindow) {
    onDevice();
    fake.nullWindows = 1;  // Write answers no window
    // The error is set after onDevice because activation needs a window. The put fits in that one,
    // so the failure first shows when the flush looks for its successor, after the bytes have
    // gone.
    fake.windowError = 11;
    fake.input = {"answer"};
    ASSERT_EQ(device_kebab::putBytes(stream, buffer, "request", 7, nullptr), 7);
    EXPECT_EQ(device_kebab::flush(stream, buffer), 0);
    EXPECT_EQ(fake.written, "request");
    EXPECT_EQ(stream->bytesFlushed, 7);
    EXPECT_EQ(device_kebab::outputPosition(stream), 7);
    EXPECT_EQ(readAll(), "answer");
    EXPECT_EQ(device_kebab::putByte(stream, buffer, 'x'), 11);
    EXPECT_EQ(device_kebab::flush(stream, buffer), 11);
    EXPECT_EQ(fake.written, "request") << "nothing is sent twice";

    fake.windowError = 52;
    fake.nullWindows = 0;
    EXPECT_EQ(device_kebab::flush(stream, buffer), 52);
}

// Whatever the device backs out of, a put never stops part-way: every byte
// put arrives once and in order, no put reports a back-out, a flush that
// backs out is made again later, and the position counts every byte put.
// Before a put, the spill an earlier one left either all goes or nothing
// new is placed.
TEST_F(Streams, EveryByteArrivesOnceInOrderWhateverTheDeviceBacksOutOf) {
    onDevice();
    std::minstd_rand random(63);
    // Back-outs start after activation, which has to succeed. The texts draw from this same
    // generator, so an added or dropped device request shifts the rest of the sequence, though a
    // given build repeats exactly.
    fake.backOuts = &random;
    auto letters = [&](std::size_t n) {
        std::string text(n, ' ');
        for (char& c : text)
            c = char('a' + random() % 26);
        return text;
    };
    std::string put;
    bool spilled = false;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string text = letters(random() % 40);
        int error = 0;
        switch (random() % 6) {
        case 0:
            ASSERT_EQ(device_kebab::putBytes(stream, buffer, text.data(), std::int64_t(text.size()), &error),
                      std::int64_t(text.size()));
            ASSERT_EQ(error, 0);
            put += text;
            break;
        case 1:
            ASSERT_EQ(device_kebab::putByte(stream, buffer, 'Z'), 0);
            put += 'Z';
            break;
        case 2: {  // in place, as the text codec writes
            std::uint8_t* end = nullptr;
            std::uint8_t* area = device_kebab::outputArea(stream, buffer, &end, &error);
            ASSERT_NE(area, nullptr) << error;
            // The area may be shorter than the text, so only the part that fits is written, and
            // the same prefix is added to the expected bytes. Those bytes count as put once
            // commitOutput is told where they end.
            const std::size_t n = std::min(text.size(), std::size_t(end - area));
            std::memcpy(area, text.data(), n);
            device_kebab::commitOutput(stream, buffer, area + n);
            put += text.substr(0, n);
            break;
        }
        case 3:  // the codec's area is full
            ASSERT_EQ(device_kebab::nextWindow(stream, buffer), 0);
            break;
        case 4: {
            // The result and the spill must agree: 0 means nothing is left over, while 25 or 52
            // means the device backed out and some spill remains for later.
            const int r = device_kebab::sendSpill(stream, buffer);
            ASSERT_TRUE(r == 0 || r == 25 || r == 52) << r;
            ASSERT_EQ(device_kebab::spilling(stream), r != 0);
            break;
        }
        default: {
            // A back-out is an accepted answer here. The bytes stay in the stream, and a later
            // round or the last flush sends them.
            const int r = device_kebab::flush(stream, buffer);
            ASSERT_TRUE(r == 0 || r == 25 || r == 52) << r;
        }
        }
        spilled = spilled || device_kebab::spilling(stream);
        ASSERT_EQ(device_kebab::outputPosition(stream), std::int64_t(put.size()));
        // What the device has received must be a prefix of what was put. This catches a lost,
        // repeated or reordered byte in the round where it happens, not at the end.
        ASSERT_EQ(fake.written, put.substr(0, fake.written.size()));
    }
    // Guards the test itself: if no round left a spill, the hard path was not exercised and the
    // checks above would prove little.
    EXPECT_TRUE(spilled) << "no put met a back-out";
    fake.backOuts = nullptr;
    ASSERT_EQ(device_kebab::flush(stream, buffer), 0);
    EXPECT_EQ(fake.written, put);
    EXPECT_EQ(stream->bytesFlushed, std::int64_t(put.size()));
}

TEST_F(Streams, AbsentStreamUsesTheBufferAlone) {
    int error = -1;
    // With a null stream the bytes go straight into the chunk buffer, where reads find them. There
    // is no stream to count them, so the position stays 0.
    EXPECT_EQ(device_kebab::putBytes(nullptr, buffer, "hi", 2, &error), 2);
    EXPECT_EQ(device_kebab::putByte(nullptr, buffer, '!'), 0);
    EXPECT_EQ(device_kebab::outputPosition(nullptr), 0);
    EXPECT_EQ(device_kebab::fill(nullptr, buffer), 25);
    // Four bytes are asked for and three arrive, so the zero the array started with still ends the
    // string. The short read is reported as 25.
    char got[4] = {};
    EXPECT_EQ(device_kebab::getBytes(nullptr, buffer, got, 4, &error), 3);
    EXPECT_STREQ(got, "hi!");
    EXPECT_EQ(error, 25);
}

TEST_F(Streams, CursorReadsTheLinkThroughItsStream) {
    onDevice();
    fake.input = {"abc", "def"};
    TSStreamAllocator* allocator = TSStreamAllocator::create(
        [](void*, std::size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }, nullptr);
    TSStreamCursor cursor{};
    ASSERT_EQ(TSStreamCursor::init(&cursor, allocator, {reinterpret_cast<uintptr_t>(buffer), nullptr, nullptr}), 0);
    TSStreamCursor::attachStream(&cursor, stream);
    EXPECT_EQ(TSStreamCursor::peekByte(&cursor), 'a');
    // Seven bytes leave room for the terminator after six. The read crosses from "abc" into "def",
    // and starts with the 'a' that the peek left in place.
    char got[7] = {};
    EXPECT_EQ(TSStreamCursor::readBytes(&cursor, got, 6), 6);
    EXPECT_STREQ(got, "abcdef");
    int reads = fake.calls[TSDeviceRequestRead];
    EXPECT_EQ(TSStreamCursor::peekByte(&cursor), -1);
    EXPECT_EQ(cursor.lastError, 0);
    EXPECT_EQ(fake.calls[TSDeviceRequestRead], reads) << "a peek on a quiet link does not read";
    EXPECT_EQ(TSStreamCursor::readByte(&cursor), -1);
    EXPECT_EQ(cursor.lastError, 25);
    EXPECT_EQ(fake.calls[TSDeviceRequestRead], reads + 1) << "a read does";
    TSStreamState base{};
    // The cursor is released before the allocator it was set up with is destroyed. The fixture
    // still releases the buffer and the stream afterwards.
    TSStreamCursor::release(&cursor, &base);
    TSStreamAllocator::destroy(allocator);
}

} // namespace
