/*
 * Tests the stream cursor over an input buffer whose fill hook supplies "hel", "lo " and "world",
 * one piece per call. The fixture makes the input and the cursor, and the tests then push frames,
 * copy, fork and take views on them. The cursor's allocator and the chunk buffers' allocator share
 * one count of live blocks, which TearDown compares with the count before the test. A second
 * counter records state releases, which tells a frame kept for reuse from one let go.
 */
#include "TSStreamCursor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t liveBlocks = 0;
void *allocate(void *, size_t n) {
    ++liveBlocks;
    return std::malloc(n);
}
void release(void *, void *p) {
    // Null is not counted, so releasing nothing leaves the balance as it was.
    if (p) --liveBlocks;
    std::free(p);
}
// Chunk buffers take allocation functions without a data argument; these adapters feed the same
// count.
void *plainAllocate(size_t n) { return allocate(nullptr, n); }
void plainRelease(void *p) { release(nullptr, p); }

// Frame states over chunk buffers: copies clone the buffer, and every
// buffer but the base needs releasing.
int released = 0;
int bufferState(int op, TSStreamState *state, TSStreamFrameStack *) {
    auto *b = reinterpret_cast<TSChunkBuffer *>(state->value);
    switch (op) {
    case 0: {
        int error = 0;
        TSChunkBuffer *copy = TSChunkBuffer::clone(b, &error);
        // The state changes only once the clone exists; on failure it still names the original
        // buffer.
        if (!copy) return error;
        state->value = reinterpret_cast<uintptr_t>(copy);
        return 0;
    }
    case 1: return 1;
    default:
        ++released;
        TSChunkBuffer::release(b);
        return 0;
    }
}

// The device: input arrives in three pieces.
int pieces = 0;
// The fourth call and later ones answer 0, no more input, until SetUp resets the piece counter.
int64_t deviceFill(TSChunkBuffer *b, uint8_t **, uintptr_t *) {
    static const char *parts[] = {"hel", "lo ", "world"};
    if (pieces >= 3) return 0;
    const char *p = parts[pieces++];
    return TSChunkBuffer::write(b, p, int64_t(strlen(p)));
}

TSChunkBuffer *bufferWith(const char *text, const TSChunkBufferHooks *hooks = nullptr) {
    int error = 0;
    TSChunkBuffer *b = TSChunkBuffer::createWithFunctions(plainAllocate, plainRelease, hooks, 4, nullptr, &error);
    if (text) TSChunkBuffer::write(b, text, int64_t(strlen(text)));
    return b;
}

std::string readAll(TSStreamCursor *c) {
    std::string s;
    // An int, so that byte 255 stays distinct from the -1 that ends the loop.
    int b;
    while ((b = TSStreamCursor::readByte(c)) >= 0) s += char(b);
    return s;
}

struct CursorTest : ::testing::Test {
    void SetUp() override {
        pieces = released = 0;
        before = liveBlocks;
        alloc = TSStreamAllocator::create(allocate, release, nullptr);
        TSChunkBufferHooks hooks{nullptr, nullptr, deviceFill, nullptr};
        input = bufferWith(nullptr, &hooks);
        ASSERT_EQ(TSStreamCursor::init(&cursor, alloc, {reinterpret_cast<uintptr_t>(input), nullptr, bufferState}), 0);
    }
    void TearDown() override {
        TSStreamState base{};
        EXPECT_EQ(TSStreamCursor::release(&cursor, &base), 0);
        EXPECT_EQ(base.value, reinterpret_cast<uintptr_t>(input)) << "the base state goes back to its owner";
        // The cursor hands its base state back unreleased, so the input buffer is freed here.
        TSChunkBuffer::release(input);
        TSStreamAllocator::destroy(alloc);
        EXPECT_EQ(liveBlocks, before) << "every frame, stack and buffer freed";
    }
    void push(const char *text) {
        TSStreamFrame *f = TSStreamFrameStack::reserveFrame(cursor.stack);
        ASSERT_NE(f, nullptr);
        // A reused spare still has its buffer and takes the text there; a fresh frame has value 0
        // and needs a new buffer.
        if (f->state.value) TSChunkBuffer::write(reinterpret_cast<TSChunkBuffer *>(f->state.value), text, strlen(text));
        else f->state = {reinterpret_cast<uintptr_t>(bufferWith(text)), nullptr, bufferState};
        ASSERT_EQ(TSStreamCursor::pushFrame(&cursor), 0);
    }
    int64_t before = 0;
    TSStreamAllocator *alloc = nullptr;
    TSChunkBuffer *input = nullptr;
    TSStreamCursor cursor{};
};

TEST_F(CursorTest, ReadsTheDeviceThroughTheBaseFrame) {
    // Peeking takes nothing, so readAll below still begins with 'h'.
    EXPECT_EQ(TSStreamCursor::peekByte(&cursor), 'h');
    EXPECT_EQ(readAll(&cursor), "hello world");
    EXPECT_EQ(cursor.lastError, 25) << "a link without a stream has nothing more now";
}

TEST_F(CursorTest, PushedFramesAreReadFirstAndKeptForReuse) {
    EXPECT_EQ(TSStreamCursor::readByte(&cursor), 'h');
    push("XY");
    char buf[6] = {};
    // Crosses two frames and two pieces: "XY" from the pushed frame, "el" left from the first
    // piece, "l" from the second.
    EXPECT_EQ(TSStreamCursor::readBytes(&cursor, buf, 5), 5);
    EXPECT_STREQ(buf, "XYel" "l");
    EXPECT_NE(cursor.stack->spare, nullptr) << "the used-up frame stays as the spare";
    push("Z");  // reuses the spare's buffer
    EXPECT_EQ(readAll(&cursor), "Zo world");
    EXPECT_EQ(released, 0);
}

TEST_F(CursorTest, AFrameLeftWhileASpareIsReservedIsReleased) {
    push("XY");
    // This frame is never pushed, so it fills the spare slot; the used-up "XY" frame cannot be
    // kept there and its state is released.
    ASSERT_NE(TSStreamFrameStack::reserveFrame(cursor.stack), nullptr);
    EXPECT_EQ(readAll(&cursor).substr(0, 3), "XYh");
    EXPECT_EQ(released, 1);
    EXPECT_EQ(TSStreamCursor::popFrame(&cursor), -2) << "the base frame stays";
}

TEST_F(CursorTest, CopiesAndForksReadIndependently) {
    EXPECT_EQ(TSStreamCursor::readByte(&cursor), 'h');
    push("AB");
    TSStreamCursor copy;
    ASSERT_EQ(TSStreamCursor::copyFrom(&copy, &cursor), 0);
    EXPECT_EQ(TSStreamCursor::readByte(&copy), 'A');
    EXPECT_EQ(TSStreamCursor::readByte(&copy), 'B');
    EXPECT_EQ(TSStreamCursor::readByte(&cursor), 'A') << "the copy must not move this cursor";
    TSStreamFrameStack *forked = TSStreamCursor::fork(&cursor);
    ASSERT_NE(forked, nullptr);
    TSStreamCursor other;
    // The new cursor takes over the caller's reference, so releasing `other` below also settles
    // `forked`.
    ASSERT_EQ(TSStreamCursor::adoptStack(&other, forked, &cursor), 0);
    // The parent had read 'h' and 'A' before the fork, so 'B' comes first here.
    EXPECT_EQ(readAll(&other), "Bello world");
    EXPECT_EQ(readAll(&copy), "ello world") << "the copy reads on where it stood";
    EXPECT_EQ(readAll(&cursor), "") << "a forked cursor goes on where its parent stands now";
    // TearDown releases only the fixture's cursor, so these two must go before it checks the block
    // count.
    EXPECT_EQ(TSStreamCursor::release(&copy, nullptr), 0);
    EXPECT_EQ(TSStreamCursor::release(&other, nullptr), 0);
}

TEST_F(CursorTest, ViewsAndPositions) {
    const uint8_t *cur, *end;
    TSStreamCursor::readView(&cursor, &cur, &end);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cur), size_t(end - cur)), "hel");
    EXPECT_EQ(TSStreamCursor::consumeTo(&cursor, cur + 2), 2);
    EXPECT_EQ(TSStreamCursor::consumeTo(&cursor, end + 1), -2);
    ts_return_input_view(&cursor);
    TSChunkBufferPosition *p = TSChunkBufferPosition::create(input);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TSStreamCursor::countPositions(&cursor), 1);
    // The third byte of "hel": two were consumed through the view, and the refused address moved
    // nothing.
    EXPECT_EQ(TSStreamCursor::readByte(&cursor), 'l');
    TSChunkBufferPosition::release(p);
    EXPECT_EQ(TSStreamCursor::countPositions(&cursor), 0);
}

}  // namespace
