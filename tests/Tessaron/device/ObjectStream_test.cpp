// Object streams against a plain model: random windows, commits, consumes
// and readers that share the queue; every chunk's storage is watched through
// the allocation hooks, so a chunk freed too early or kept too long shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "TSMemoryHooks.h"
#include "TSObjectStream.h"

namespace {

// An unusual chunk size, so that its storage blocks can be told apart.
constexpr std::uint64_t kChunk = 1237;
std::size_t chunkBlockSize = 0;
std::set<void*>* liveChunks = nullptr;

void* watchingMalloc(std::size_t n) {
    void* p = std::malloc(n);
    if (n == chunkBlockSize && liveChunks)
        liveChunks->insert(p);
    return p;
}
void watchingFree(void* p) {
    if (liveChunks)
        liveChunks->erase(p);
    std::free(p);
}

std::size_t lastRequest = 0;
void* recordingMalloc(std::size_t n) {
    lastRequest = n;
    return std::malloc(n);
}

// Watches the storage blocks of chunks while it lives.
struct Watch {
    Watch() {
        // The class allocation adds a header of its own: learn the size the
        // hook sees for a chunk's storage.
        TSSetMemoryHooks(recordingMalloc, std::free);
        TSObject::releaseBlock(TSObject::allocateBlock(kChunk));
        chunkBlockSize = lastRequest;
        liveChunks = &blocks;
        TSSetMemoryHooks(watchingMalloc, watchingFree);
    }
    ~Watch() {
        TSResetMemoryHooks();
        liveChunks = nullptr;
    }
    std::set<void*> blocks;
};

struct ModelReader {
    TSObjectStream<char>* stream;
    std::uint64_t consumed;   // bytes this reader has consumed
    std::uint64_t chunkIndex; // the chunk it stands in (and holds from)
};

// With spare chunks kept, freed chunks wait for reuse at the tail: the
// storage alive is then the chunks in the queue and the spares, at most the
// limit of them.
TEST(ObjectStream, RandomOperationsAgainstAModel) {
  for (std::uint64_t spareLimit : {0u, 3u}) {
    SCOPED_TRACE(spareLimit);
    Watch watch;
    std::mt19937_64 random(20261214);
    std::vector<char> bytes;        // everything committed so far
    std::uint64_t chunks = 0;       // chunks appended so far
    auto* writer = new TSObjectStream<char>(kChunk);
    writer->keepSpareChunks(spareLimit);
    std::vector<ModelReader> readers{{writer, 0, 0}};
    EXPECT_TRUE(writer->emptyQ());

    for (int step = 0; step < 40000; ++step) {
        unsigned op = random() % 100;
        if (op < 40) {  // write: a window, then a commit of part of it
            char *start = nullptr, *end = nullptr;
            bool full = chunks == 0 || bytes.size() == chunks * kChunk;
            writer->writeWindow(&start, &end);
            if (full)
                ++chunks;
            ASSERT_EQ(std::uint64_t(end - start), chunks * kChunk - bytes.size());
            std::uint64_t n = random() % (std::uint64_t(end - start) + 1);
            for (std::uint64_t i = 0; i < n; ++i)
                start[i] = char(random());
            bytes.insert(bytes.end(), start, start + n);
            writer->commitWrite(start + n);
        } else if (op < 90) {  // one reader takes its window and consumes some of it
            ModelReader& r = readers[random() % readers.size()];
            if (r.consumed == (r.chunkIndex + 1) * kChunk && chunks > r.chunkIndex + 1)
                ++r.chunkIndex;  // a used-up window moves on to the next chunk
            char *start = nullptr, *end = nullptr;
            r.stream->readWindow(&start, &end);
            std::uint64_t expect = std::min<std::uint64_t>(bytes.size(), (r.chunkIndex + 1) * kChunk) - r.consumed;
            ASSERT_EQ(std::uint64_t(end - start), expect) << "step " << step;
            ASSERT_TRUE(std::equal(start, end, bytes.begin() + std::ptrdiff_t(r.consumed)));
            EXPECT_EQ(r.stream->emptyQ(), r.consumed == bytes.size()) << "step " << step;
            std::uint64_t n = expect == 0 ? 0 : random() % (expect + 1);
            r.stream->consumeTo(start + n);
            r.consumed += n;
        } else if (op < 95 && readers.size() < 6) {  // a new reader shares the queue at another's position
            ModelReader& from = readers[random() % readers.size()];
            auto* s = new TSObjectStream<char>(kChunk);
            s->shareQueueOf(*from.stream);
            readers.push_back({s, from.consumed, from.chunkIndex});
        } else if (readers.size() > 1) {  // a reader other than the writer goes
            std::size_t i = 1 + random() % (readers.size() - 1);
            delete readers[i].stream;
            readers.erase(readers.begin() + std::ptrdiff_t(i));
        }
        // A chunk lives from its append until the last reader moved past it.
        std::uint64_t oldest = chunks;
        for (const ModelReader& r : readers)
            oldest = std::min(oldest, r.chunkIndex);
        ASSERT_LE(writer->Sd->SpareCount, spareLimit);
        ASSERT_EQ(watch.blocks.size(), chunks - std::min(oldest, chunks) + writer->Sd->SpareCount) << "step " << step;
    }
    for (std::size_t i = 1; i < readers.size(); ++i)
        delete readers[i].stream;
    delete writer;
    EXPECT_TRUE(watch.blocks.empty());
  }
}

// Spares handed from one queue to another are written into again, with no
// new storage, and a queue keeps no more of them than its own limit.
TEST(ObjectStream, SpareChunksMoveToAnotherQueue) {
    Watch watch;
    TSObjectStream<char> first(kChunk);
    first.keepSpareChunks(4);
    for (int i = 0; i < 6; ++i) {
        char *w = nullptr, *wEnd = nullptr;
        first.writeWindow(&w, &wEnd);
        std::memset(w, 'a' + i, std::size_t(wEnd - w));
        first.commitWrite(wEnd);
    }
    for (int i = 0; i < 6; ++i) {
        char *r = nullptr, *rEnd = nullptr;
        first.readWindow(&r, &rEnd);
        first.consumeTo(rEnd);
    }
    ASSERT_EQ(first.Sd->SpareCount, 4u) << "five chunks freed, four kept";
    std::size_t live = watch.blocks.size();
    std::set<void*> spares;
    for (auto* c = first.Sd->Spare; c != nullptr; c = c->Next)
        spares.insert(c->Buffer);

    TSObjectStream<char> second(kChunk);
    second.keepSpareChunks(3);
    auto* rest = second.adoptSpareChunks(first.releaseSpareChunks());
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->Next, nullptr) << "one chunk over the limit comes back";
    delete rest;
    EXPECT_EQ(first.Sd->SpareCount, 0u);
    for (int i = 0; i < 3; ++i) {
        char *w = nullptr, *wEnd = nullptr;
        second.writeWindow(&w, &wEnd);
        EXPECT_EQ(spares.count(w), 1u) << "chunk " << i << " is one of the spares";
        std::memset(w, 'x' + i, std::size_t(wEnd - w));
        second.commitWrite(wEnd);
    }
    EXPECT_EQ(watch.blocks.size(), live - 1);
    for (int i = 0; i < 3; ++i) {
        char *r = nullptr, *rEnd = nullptr;
        second.readWindow(&r, &rEnd);
        ASSERT_EQ(std::uint64_t(rEnd - r), kChunk);
        EXPECT_EQ(std::count(r, rEnd, char('x' + i)), std::ptrdiff_t(kChunk));
        second.consumeTo(rEnd);
    }
}

TEST(ObjectStream, ChunkNumbersAndTheFirstWindow) {
    TSObjectStream<char> s(5120);
    char *w = nullptr, *wEnd = nullptr;
    s.writeWindow(&w, &wEnd);
    EXPECT_TRUE(s.emptyQ()) << "a window taken but nothing committed";
    EXPECT_EQ(wEnd - w, 5120);
    s.commitWrite(wEnd);
    s.writeWindow(&w, &wEnd);
    EXPECT_EQ(s.Sd->Head->Id, 1u);
    EXPECT_EQ(s.Sd->In->Id, 2u);
    char *r = nullptr, *rEnd = nullptr;
    s.readWindow(&r, &rEnd);
    EXPECT_EQ(rEnd - r, 5120);
    s.consumeTo(rEnd);
    s.readWindow(&r, &rEnd);
    EXPECT_EQ(r, rEnd);
    EXPECT_EQ(s.Sd->Head->Id, 2u) << "the consumed first chunk is gone";
}

} // namespace
