/*
 * Checks that an accumulator starts empty, accepts text and returns all its memory through the
 * functions it was given. A live-allocation counter shows any block left behind.
 */
#include "TSTextAccumulator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Raised by each countedAllocate call and lowered by each countedFree of a non-null pointer, so
// balanced use ends at 0.
int64_t live = 0;
void *countedAllocate(size_t n) {
    ++live;
    return std::malloc(n);
}
void countedFree(void *p) {
    if (p) --live;
    std::free(p);
}
void *failingAllocate(size_t) { return nullptr; }

TEST(TextAccumulator, CreateAndDestroyThroughItsFunctions) {
    EXPECT_EQ(TSTextAccumulator::create(countedAllocate, nullptr), nullptr);
    EXPECT_EQ(TSTextAccumulator::create(failingAllocate, countedFree), nullptr);
    TSTextAccumulator *acc = TSTextAccumulator::create(countedAllocate, countedFree);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->byteCount, 0);
    EXPECT_EQ(acc->characterCount, 0);
    EXPECT_EQ(acc->pending.count, 0);
    EXPECT_EQ(TSChunkBuffer::write(acc->buffer, "text", 4), 4);
    TSTextAccumulator::destroy(acc);
    TSTextAccumulator::destroy(nullptr);
    EXPECT_EQ(live, 0) << "record, pair, buffer and chunk all freed";
}

}  // namespace
