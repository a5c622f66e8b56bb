#include "TSBlockCache.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <array>
#include <map>

#include "TSMemoryHooks.h"

namespace {

// An allocator that maps each block on its own and never touches it beyond
// the size header, so the tests can hand out blocks of hundreds of MiB for
// nothing, and that knows every block it made: freeing one it did not make
// fails the test.
std::map<void*, std::size_t> liveMaps;
std::uint64_t liveBytes = 0;
void* mappedAllocate(std::size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    liveMaps[p] = n;
    liveBytes += n;
    return p;
}
void mappedFree(void* p) {
    if (p == nullptr)
        return;
    auto found = liveMaps.find(p);
    if (found == liveMaps.end()) {
        ADD_FAILURE() << "a block the allocator never made was freed";
        return;
    }
    munmap(p, found->second);
    liveBytes -= found->second;
    liveMaps.erase(found);
}
std::size_t liveBlocks() { return liveMaps.size(); }

constexpr std::size_t kMiB = std::size_t(1) << 20;

class BlockCache : public ::testing::Test {
protected:
    void SetUp() override {
        pair.set(mappedAllocate, mappedFree);
        before = TSBlockCache::keptInProcess();
    }
    void TearDown() override {
        EXPECT_EQ(liveBlocks(), 0u) << "a block outlived its cache";
        EXPECT_EQ(TSBlockCache::keptInProcess(), before) << "the process count is off";
    }
    TSAllocatorPair pair;
    std::uint64_t before = 0;
};

// A block given back is the one handed out next when it fits and is not far
// too large; small blocks are never kept; nothing outlives the cache.
TEST_F(BlockCache, HandsOutWhatWasGivenBackWhenItFits) {
    TSBlockCache cache;
    void* big = cache.take(&pair, 8 * kMiB);
    ASSERT_NE(big, nullptr);
    cache.give(&pair, big);
    EXPECT_EQ(liveBlocks(), 1u) << "kept";
    EXPECT_EQ(cache.take(&pair, 8 * kMiB - 100), big) << "reused for a size it holds";
    cache.give(&pair, big);
    void* small = cache.take(&pair, kMiB);
    EXPECT_NE(small, big) << "an 8 MiB block is not wasted on 1 MiB";
    void* larger = cache.take(&pair, 16 * kMiB);
    EXPECT_NE(larger, big) << "too small for 16 MiB";
    pair.deallocateWithSize(larger);
    EXPECT_EQ(liveBlocks(), 2u);
    void* tiny = cache.take(&pair, 100);
    cache.give(&pair, tiny);
    EXPECT_EQ(liveBlocks(), 2u) << "a small block goes back to the allocator";
    cache.give(&pair, small);
    EXPECT_EQ(liveBlocks(), 2u) << "two slots: 8 MiB and 1 MiB kept";
    void* bigger = cache.take(&pair, 20 * kMiB);
    cache.give(&pair, bigger);
    EXPECT_EQ(liveBlocks(), 2u) << "the smallest kept block makes room for a larger one";
    EXPECT_EQ(cache.take(&pair, 20 * kMiB), bigger);
    cache.give(&pair, bigger);
    cache.give(&pair, nullptr);
    EXPECT_EQ(cache.keptBytes(), 8 * kMiB + 20 * kMiB);
}

// For a size a peer only declared: takeKept uses a kept block that holds it
// and never makes one; grow keeps what the block held and gives the
// outgrown block back to the allocator (a cache that kept each step held
// several times the text), and on failure leaves it as it was.
TEST_F(BlockCache, TakeKeptMakesNothingAndGrowKeepsTheContents) {
    TSBlockCache cache;
    EXPECT_EQ(cache.takeKept(&pair, 8 * kMiB), nullptr);
    EXPECT_EQ(liveBlocks(), 0u) << "nothing made for a size only declared";
    auto* block = static_cast<unsigned char*>(cache.take(&pair, kMiB));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < kMiB; ++i)
        block[i] = static_cast<unsigned char>(i * 31);
    auto* grown = static_cast<unsigned char*>(cache.grow(&pair, block, kMiB - 3, 2 * kMiB));
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(TSAllocatorPair::usableSize(grown), 2 * kMiB);
    bool same = true;
    for (std::size_t i = 0; i < kMiB - 3; ++i)
        same = same && grown[i] == static_cast<unsigned char>(i * 31);
    EXPECT_TRUE(same) << "the grown block lost what the old one held";
    EXPECT_EQ(liveBlocks(), 1u) << "the outgrown block went back to the allocator";
    EXPECT_EQ(cache.keptBytes(), 0u) << "and not to the cache";
    EXPECT_EQ(cache.grow(&pair, grown, kMiB, 2 * kMiB - 8), grown) << "a block that holds the size is kept as it is";
    TSAllocatorPair failing;
    failing.set([](std::size_t) -> void* { return nullptr; }, mappedFree);
    EXPECT_EQ(cache.grow(&failing, grown, kMiB, 4 * kMiB), nullptr);
    EXPECT_EQ(grown[7], static_cast<unsigned char>(7 * 31)) << "a failed growth leaves the block alone";
    cache.give(&pair, grown);
    cache.drain();
}

// The C library's own pair grows a block in place where realloc can: a
// block of many MiB keeps its bytes however far it grows.
TEST(BlockCacheGrowth, PlainAllocatorGrowsWithRealloc) {
    TSAllocatorPair plain;
    plain.set(TSGetMallocHook(), TSGetFreeHook());
    ASSERT_TRUE(TSIsPlainAllocator(plain.allocateFunction, plain.freeFunction));
    TSBlockCache cache;
    auto* block = static_cast<unsigned char*>(cache.take(&plain, TSBlockCache::kFirstBlock));
    ASSERT_NE(block, nullptr);
    std::size_t used = 0;
    for (std::size_t size = TSBlockCache::kFirstBlock; size < 64 * kMiB;) {
        for (; used < size; ++used)
            block[used] = static_cast<unsigned char>(used * 7 + used / 4096);
        size = TSBlockCache::grownSize(size, 64 * kMiB);
        block = static_cast<unsigned char*>(cache.grow(&plain, block, used, size));
        ASSERT_NE(block, nullptr);
        ASSERT_GE(TSAllocatorPair::usableSize(block), size);
    }
    bool same = true;
    for (std::size_t i = 0; i < used; ++i)
        same = same && block[i] == static_cast<unsigned char>(i * 7 + i / 4096);
    EXPECT_TRUE(same);
    EXPECT_EQ(cache.keptBytes(), 0u);
    plain.deallocateWithSize(block);
}

// The one growth step: twice the size, the first block at least, never past
// the whole.
TEST(BlockCacheGrowth, GrownSizeDoublesUpToTheWhole) {
    struct Case {
        std::size_t size, whole, grown;
    };
    const std::size_t first = TSBlockCache::kFirstBlock;
    for (const Case& c : {Case{0, 10 * first, 2 * first}, Case{100, 10 * first, 2 * first},
                          Case{first, 10 * first, 2 * first}, Case{4 * first, 10 * first, 8 * first},
                          Case{6 * first, 10 * first, 10 * first}, Case{100, 1000, 1000},
                          Case{std::size_t(1) << 40, std::size_t(3) << 40, std::size_t(2) << 40}}) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(TSBlockCache::grownSize(c.size, c.whole), c.grown);
    }
}

// Strings and arrays of hundreds of MiB are handed out warm again, from the
// same block, which only the pair's own functions made.
TEST_F(BlockCache, HugeBlockGivenBackIsTheNextOneHandedOut) {
    for (std::size_t size : {TSBlockCache::kHugeFrom + 8, 128 * kMiB, 512 * kMiB}) {
        SCOPED_TRACE(size);
        TSBlockCache cache;
        void* block = cache.take(&pair, size);
        ASSERT_NE(block, nullptr);
        cache.give(&pair, block);
        EXPECT_EQ(liveBlocks(), 1u) << "kept";
        EXPECT_EQ(cache.take(&pair, size), block);
        EXPECT_EQ(liveBlocks(), 1u) << "no second block made";
        cache.give(&pair, block);
        EXPECT_EQ(cache.take(&pair, size - size / 2), block) << "half the size still uses it";
        cache.give(&pair, block);
        EXPECT_EQ(cache.keptBytes(), size);
    }
}

// What a process keeps after it once read very large strings: one huge block
// a cache (the larger), none once the link has gone on without it for a
// while, and never more than the budget over every cache.
TEST_F(BlockCache, HugeBlocksKeptAreBounded) {
    {
        TSBlockCache cache;
        void* a = cache.take(&pair, 512 * kMiB);
        void* b = cache.take(&pair, 512 * kMiB);
        void* c = cache.take(&pair, 256 * kMiB);
        cache.give(&pair, c);
        cache.give(&pair, a);
        cache.give(&pair, b);
        EXPECT_EQ(liveBlocks(), 1u) << "one huge block a cache";
        EXPECT_EQ(cache.keptBytes(), 512 * kMiB);
        EXPECT_EQ(cache.take(&pair, 256 * kMiB), a) << "the larger one stayed and holds 256 MiB";
        cache.give(&pair, a);
        // Small texts and one it would hold but waste go by, the block unused.
        for (int i = 0; i + 1 < TSBlockCache::kHugeIdleTakes; ++i)
            cache.give(&pair, cache.take(&pair, i == 3 ? 100 * kMiB : 100));
        EXPECT_EQ(liveBlocks(), 1u) << "kept while it may still be asked for";
        cache.give(&pair, cache.take(&pair, 2 * kMiB));
        EXPECT_EQ(liveBlocks(), 1u) << "only the 2 MiB block is left";
        EXPECT_EQ(cache.keptBytes(), 2 * kMiB) << "the idle huge block went back";
    }
    EXPECT_EQ(liveBlocks(), 0u);
    std::array<TSBlockCache, 4> caches;
    for (TSBlockCache& cache : caches)
        cache.give(&pair, cache.take(&pair, 512 * kMiB));
    EXPECT_LE(TSBlockCache::keptInProcess(), TSBlockCache::kProcessBudget);
    EXPECT_LE(liveBytes, TSBlockCache::kProcessBudget + 4 * 16);
    EXPECT_GE(liveBlocks(), 1u) << "a budget that keeps one";
    for (std::size_t i = 0; i + 1 < caches.size(); ++i)
        caches[i].drain();
    caches.back().give(&pair, caches.back().take(&pair, 512 * kMiB));
    EXPECT_EQ(caches.back().keptBytes(), 512 * kMiB) << "drained caches make room for another";
}

}  // namespace
