#include "TSBlockCache.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int liveBlocks = 0;
void* countingAllocate(std::size_t n) {
    ++liveBlocks;
    return std::malloc(n);
}
void countingFree(void* p) {
    if (p != nullptr)
        --liveBlocks;
    std::free(p);
}

// A block given back is the one handed out next when it fits and is not far
// too large; small and huge blocks are never kept; nothing outlives the cache.
TEST(BlockCache, HandsOutWhatWasGivenBackWhenItFits) {
    TSAllocatorPair pair;
    pair.set(countingAllocate, countingFree);
    const std::size_t mib = std::size_t(1) << 20;
    {
        TSBlockCache cache;
        void* big = cache.take(&pair, 8 * mib);
        ASSERT_NE(big, nullptr);
        cache.give(&pair, big);
        EXPECT_EQ(liveBlocks, 1) << "kept";
        EXPECT_EQ(cache.take(&pair, 8 * mib - 100), big) << "reused for a size it holds";
        cache.give(&pair, big);
        void* small = cache.take(&pair, mib);
        EXPECT_NE(small, big) << "an 8 MiB block is not wasted on 1 MiB";
        void* larger = cache.take(&pair, 16 * mib);
        EXPECT_NE(larger, big) << "too small for 16 MiB";
        pair.deallocateWithSize(larger);
        EXPECT_EQ(liveBlocks, 2);
        void* tiny = cache.take(&pair, 100);
        cache.give(&pair, tiny);
        EXPECT_EQ(liveBlocks, 2) << "a small block goes back to the allocator";
        void* huge = pair.allocateWithSize(std::size_t(TSBlockCache::kLargest) + 8);
        cache.give(&pair, huge);
        EXPECT_EQ(liveBlocks, 2) << "a block past the limit goes back to the allocator";
        cache.give(&pair, small);
        EXPECT_EQ(liveBlocks, 2) << "two slots: 8 MiB and 1 MiB kept";
        void* bigger = cache.take(&pair, 20 * mib);
        cache.give(&pair, bigger);
        EXPECT_EQ(liveBlocks, 2) << "the smallest kept block makes room for a larger one";
        EXPECT_EQ(cache.take(&pair, 20 * mib), bigger);
        cache.give(&pair, bigger);
        cache.give(&pair, nullptr);
    }
    EXPECT_EQ(liveBlocks, 0);
}

}  // namespace
