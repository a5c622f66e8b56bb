/*
 * Drives a chunked byte queue through its static functions and checks both the bytes returned and
 * the number of memory blocks alive. The buffers allocate through a counting pair of functions, so
 * comparing the live count before and after a test shows leaks, and comparing it mid-test shows
 * when a chunk goes away. The early tests use tiny chunks with results that can be worked out by
 * hand. The last one runs random operations on two records over one chunk list and compares each
 * step with a plain vector and absolute offsets.
 */
#include "TSChunkBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Allocation functions that count live blocks, so a test can see chunks go
// away and nothing leak.
int64_t liveBlocks = 0;
void *countingAllocate(size_t n) {
    ++liveBlocks;
    return std::malloc(n);
}
// A null pointer is legal for free and stands for no block, so it leaves the count alone.
void countingFree(void *p) {
    if (p) --liveBlocks;
    std::free(p);
}

TSChunkBuffer *makeBuffer(int64_t chunkSize, const TSChunkBufferHooks *hooks = nullptr) {
    int error = 0;
    TSChunkBuffer *b = TSChunkBuffer::createWithFunctions(countingAllocate, countingFree, hooks, chunkSize, nullptr,
                                                          &error);
    EXPECT_NE(b, nullptr);
    return b;
}

// Consumes the buffer through getByte, so a fill hook is run as well when one is set. The result
// stays an int until the test, which keeps byte 255 apart from the -1 that ends the loop; a zero
// byte doesn't end it.
std::string readAll(TSChunkBuffer *b) {
    std::string s;
    int c;
    while ((c = TSChunkBuffer::getByte(b)) >= 0) s += char(c);
    return s;
}

TEST(ChunkBuffer, DefaultChunkSizeAndBasicQueue) {
    int64_t before = liveBlocks;
    TSChunkBuffer *b = makeBuffer(0);
    uint8_t *area = TSChunkBuffer::writeArea(b);
    EXPECT_EQ(TSChunkBuffer::writeAreaEnd(b) - area, 4096);
    std::memcpy(area, "xyz", 3);
    EXPECT_EQ(TSChunkBuffer::commitWriteArea(b, 3), 1);
    EXPECT_EQ(TSChunkBuffer::write(b, "abc", 3), 3);
    EXPECT_EQ(TSChunkBuffer::unreadCount(b), 6);
    EXPECT_EQ(readAll(b), "xyzabc");
    EXPECT_EQ(TSChunkBuffer::isEmpty(b), 1);
    // With the queue drained the answer is -1, no data, rather than the -2 given for bad
    // arguments.
    EXPECT_EQ(TSChunkBuffer::read(b, area, 1), -1);
    EXPECT_EQ(TSChunkBuffer::release(b), 1);
    EXPECT_EQ(liveBlocks, before);
}

TEST(ChunkBuffer, CloneReadsIndependentlyAndKeepsChunksAlive) {
    int64_t before = liveBlocks;
    TSChunkBuffer *a = makeBuffer(4);
    TSChunkBuffer::write(a, "0123456789", 10);  // three chunks
    int error = 0;
    TSChunkBuffer *b = TSChunkBuffer::clone(a, &error);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(TSChunkBuffer::sharesChunksWith(a, b), 1);
    // Taken after the clone exists, so its record is already counted and later differences come
    // from chunks alone.
    int64_t allChunks = liveBlocks;
    char buf[8];
    // The ten bytes lie in chunks as 0123, 4567 and 89. Six bytes take the clone past the first
    // chunk and two bytes into the second.
    EXPECT_EQ(TSChunkBuffer::read(b, buf, 6), 6);
    EXPECT_EQ(TSChunkBuffer::peekByte(a), '0') << "the clone must not move the first record";
    EXPECT_EQ(liveBlocks, allChunks) << "the first record still needs the chunk";
    EXPECT_EQ(TSChunkBuffer::read(a, buf, 6), 6);
    EXPECT_EQ(liveBlocks, allChunks - 2) << "passed by both: chunk record and storage freed";
    EXPECT_EQ(TSChunkBuffer::release(b), 1);
    EXPECT_EQ(readAll(a), "6789");
    EXPECT_EQ(TSChunkBuffer::release(a), 1);
    EXPECT_EQ(liveBlocks, before);
}

// Eight bytes in chunks of four, with one position at offset 0 and one at offset 5. Both stay out
// while the buffer is read to its end, so seeking back to offset 0 works only because the position
// has kept the first chunk alive.
TEST(ChunkBuffer, PositionsPinAndBind) {
    int64_t before = liveBlocks;
    TSChunkBuffer *b = makeBuffer(4);
    TSChunkBufferPosition *early = TSChunkBufferPosition::create(b);  // on an empty buffer
    TSChunkBuffer::write(b, "abcdefgh", 8);
    EXPECT_EQ(TSChunkBuffer::positionAhead(b, 9), nullptr);
    TSChunkBufferPosition *ahead = TSChunkBuffer::positionAhead(b, 5);
    ASSERT_NE(ahead, nullptr);
    EXPECT_EQ(TSChunkBufferPosition::distance(ahead, early), 5);
    EXPECT_EQ(TSChunkBufferPosition::compare(early, ahead), -1);
    EXPECT_EQ(readAll(b), "abcdefgh");
    EXPECT_EQ(TSChunkBufferPosition::seek(early), 1);
    EXPECT_EQ(TSChunkBuffer::getByte(b), 'a') << "a position on an empty buffer binds to the first chunk written";
    EXPECT_EQ(TSChunkBuffer::release(b), 0) << "positions are out";
    // advance counts from the position, not from the read point, which is at 1 here. 5 + 4 = 9 is
    // past the eight bytes and is refused; 5 + 3 = 8 is exactly the end and is accepted, leaving
    // nothing to read.
    EXPECT_EQ(TSChunkBufferPosition::advance(ahead, 4), 0);
    EXPECT_EQ(TSChunkBufferPosition::advance(ahead, 3), 1);
    EXPECT_EQ(readAll(b), "");
    TSChunkBufferPosition::release(early);
    TSChunkBufferPosition::release(ahead);
    EXPECT_EQ(TSChunkBuffer::release(b), 1);
    EXPECT_EQ(liveBlocks, before);
}

TEST(ChunkBuffer, UnreadStaysInsideTheChunk) {
    TSChunkBuffer *b = makeBuffer(4);
    TSChunkBuffer::write(b, "abcdef", 6);
    EXPECT_EQ(TSChunkBuffer::ungetByte(b, 'z'), -1) << "at the first byte of a chunk";
    TSChunkBuffer::getByte(b);
    TSChunkBuffer::getByte(b);
    EXPECT_EQ(TSChunkBuffer::unread(b, "xyz", 3), -2) << "only two bytes of room";
    // The two bytes go over the places of a and b, already read, so the chunk abcd becomes xycd
    // and the second chunk is untouched.
    EXPECT_EQ(TSChunkBuffer::unread(b, "xy", 2), 2);
    EXPECT_EQ(readAll(b), "xycdef");
    TSChunkBuffer::release(b);
}

// Fill hook handing out chunks over static text, then ending the input.
int fills = 0;
// The second part is empty: it returns 0 but sets *data, so it counts as an empty chunk and not as
// "none now", and reading must pass over it to reach "de". The fourth call returns -1.
int64_t fillFromText(TSChunkBuffer *, uint8_t **data, uintptr_t *) {
    static char parts[][4] = {"abc", "", "de"};
    if (fills >= 3) return -1;
    char *p = parts[fills++];
    *data = reinterpret_cast<uint8_t *>(p);
    return int64_t(std::strlen(p));
}
// The chunks lie over a static array, which must not be handed to free.
void releaseNothing(void *, uint8_t *, uintptr_t) {}
// Present because a release hook is taken only along with a new-chunk hook. The test writes
// nothing itself, so no storage is asked for.
int64_t neverUsed(TSChunkBuffer *, void *, uint8_t **, uintptr_t *) { return -2; }

TEST(ChunkBuffer, FillHookSuppliesInputOnDemand) {
    fills = 0;
    TSChunkBufferHooks hooks{neverUsed, releaseNothing, fillFromText, nullptr};
    TSChunkBuffer *b = makeBuffer(16, &hooks);
    EXPECT_EQ(readAll(b), "abcde");
    EXPECT_EQ(b->fillHook, nullptr) << "a negative answer removes the hook";
    EXPECT_EQ(TSChunkBuffer::isConsistent(b), 1);
    TSChunkBuffer::release(b);
}

// Random operations against a plain byte vector: every byte written, the
// read offsets of two records sharing the chunks, and the positions out.
// Bulk written in small pieces (a device's windows) and read back, twice:
// the second time the storage of the large chunks read the first time is
// written into again, and the bytes still come back in order.
TEST(ChunkBuffer, BulkReusesTheStorageOfChunksAlreadyRead) {
    int64_t before = liveBlocks;
    TSChunkBuffer *b = makeBuffer(0);
    std::string piece(2048, 'x');
    int64_t allocated[2] = {0, 0};
    for (int round = 0; round < 2; ++round) {
        int64_t live = liveBlocks;
        std::string sent;
        for (int i = 0; i < 512; ++i) {
            // The first letter varies with both the piece and the round. Piece 0 starts with a,
            // then with b, so bytes left over from the first round or blocks out of order show up
            // in the comparison.
            piece[0] = char('a' + (i + round) % 26);
            ASSERT_EQ(TSChunkBuffer::write(b, piece.data(), int64_t(piece.size())), int64_t(piece.size()));
            sent += piece;
        }
        // Measured before the read, which frees chunks. Kept storage was already live when the
        // round began, so writing into it adds nothing here.
        allocated[round] = liveBlocks - live;
        std::string got(sent.size(), '\0');
        ASSERT_EQ(TSChunkBuffer::read(b, got.data(), int64_t(got.size())), int64_t(got.size()));
        EXPECT_EQ(got, sent) << "round " << round;
    }
    // The first megabyte took new storage; the second is mostly written
    // into storage kept from the first (only chunk records are new).
    EXPECT_GT(allocated[0], 16);
    // Asks for less than three quarters as many new blocks, in whole numbers. With 40 blocks at
    // first, 20 pass (80 < 120) and 30 fail (120 < 120).
    EXPECT_LT(allocated[1] * 4, allocated[0] * 3) << allocated[0] << " then " << allocated[1];
    EXPECT_EQ(TSChunkBuffer::release(b), 1);
    EXPECT_EQ(liveBlocks, before) << "kept storage is freed with the buffer";
}

TEST(ChunkBuffer, ModelBasedRandomOperations) {
    const int64_t before = liveBlocks;
    // The seed is fixed so that a failing step number can be reached again with the same standard
    // library.
    std::mt19937 rng(20261214);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const int64_t chunkSize = 1 + pick(0, 40);
    TSChunkBuffer *rec[2] = {makeBuffer(chunkSize), nullptr};
    // An index here is an absolute offset in the stream. Nothing is removed when bytes are read,
    // so a record's unread count is the vector's size less its readAt.
    std::vector<uint8_t> stream;  // every byte ever written
    int64_t readAt[2] = {0, 0};
    struct Pos { TSChunkBufferPosition *p; int rec; int64_t at; };
    std::vector<Pos> positions;
    int64_t positionsOf[2] = {0, 0};
    std::string failure;
    // Keeps the first mismatch only, and the loop ends after that step, since later ones could be
    // mere consequences of it.
    auto check = [&](bool ok, const std::string &what, int step) {
        if (!ok && failure.empty()) failure = "step " + std::to_string(step) + ": " + what;
    };

    for (int step = 0; step < 50000 && failure.empty(); ++step) {
        // Half of the steps go to the clone while there is one.
        int r = rec[1] && pick(0, 1) ? 1 : 0;
        TSChunkBuffer *b = rec[r];
        int64_t unread = int64_t(stream.size()) - readAt[r];
        switch (pick(0, 13)) {
        case 0:
        // Up to three chunks' worth, so one write can cross several chunk borders. n may be 0, and
        // the result must then be 0 too.
        case 1: {  // write
            int64_t n = pick(0, 3 * chunkSize);
            std::vector<uint8_t> bytes(static_cast<size_t>(n));
            for (auto &x : bytes) x = uint8_t(pick(0, 255));
            check(TSChunkBuffer::write(b, bytes.data(), n) == n, "write", step);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            break;
        }
        case 2: {  // read
            int64_t n = pick(1, 2 * chunkSize);
            std::vector<uint8_t> out(static_cast<size_t>(n));
            int64_t got = TSChunkBuffer::read(b, out.data(), n);
            int64_t want = std::min(n, unread);
            check(got == (want ? want : -1), "read count", step);
            if (want) check(std::memcmp(out.data(), stream.data() + readAt[r], size_t(want)) == 0, "read bytes", step);
            readAt[r] += want;
            break;
        }
        case 3: {  // getByte / peekByte
            int peek = TSChunkBuffer::peekByte(b);
            int got = TSChunkBuffer::getByte(b);
            int want = unread ? stream[size_t(readAt[r])] : -1;
            check(peek == want && got == want, "getByte", step);
            if (unread) ++readAt[r];
            break;
        }
        case 4: {  // putByte
            uint8_t x = uint8_t(pick(0, 255));
            check(TSChunkBuffer::putByte(b, x) == x, "putByte", step);
            stream.push_back(x);
            break;
        }
        // The model doesn't track where chunks begin, so a refusal is accepted as it comes. A
        // success overwrites bytes in chunks both records share, which is why the single stream is
        // changed as well.
        case 5: {  // unread: allowed only inside the current chunk
            int64_t n = pick(1, 4);
            std::vector<uint8_t> bytes(static_cast<size_t>(n));
            for (auto &x : bytes) x = uint8_t(pick(0, 255));
            int64_t res = TSChunkBuffer::unread(b, bytes.data(), n);
            check(res == n || res == -1 || res == -2, "unread result", step);
            if (res == n) {
                check(readAt[r] >= n, "unread before the start", step);
                readAt[r] -= n;
                std::memcpy(stream.data() + readAt[r], bytes.data(), size_t(n));
            }
            break;
        }
        case 6: {  // take a position at the read point, or n ahead
            if (positions.size() > 8) break;
            int64_t n = pick(0, 2 * chunkSize);
            TSChunkBufferPosition *p = pick(0, 1) ? TSChunkBufferPosition::create(b) : TSChunkBuffer::positionAhead(b, n);
            // A position without chunk and address was taken on a buffer that had no chunks, so
            // its distance from the read point is 0.
            if (p && p->address == nullptr && p->chunk == nullptr) n = 0;
            if (p) {
                // n was drawn even when create ignored it; atReadPoint tells that case apart and
                // keeps the unused n out of the offset.
                int64_t at = readAt[r] + (TSChunkBufferPosition::atReadPoint(p) == 1 ? 0 : n);
                positions.push_back({p, r, at});
                ++positionsOf[r];
                check(TSChunkBufferPosition::distance(p, p) == 0, "self distance", step);
            } else {
                // A null answer is right only beyond the end: with 5 bytes unread, n = 5 must
                // still give a position and n = 6 must not.
                check(n > unread, "positionAhead refused with bytes present", step);
            }
            break;
        }
        case 7: {  // release a position
            if (positions.empty()) break;
            size_t i = size_t(pick(0, int64_t(positions.size()) - 1));
            check(TSChunkBufferPosition::release(positions[i].p) == 1, "position release", step);
            --positionsOf[positions[i].rec];
            positions.erase(positions.begin() + int64_t(i));
            break;
        }
        // Uses the first position found for this record, then stops. The target may lie behind the
        // read point, in chunks that were already read and that the position holds.
        case 8: {  // seek or advance to a position of this record
            for (const Pos &p : positions) {
                if (p.rec != r) continue;
                int64_t n = pick(0, chunkSize);
                if (pick(0, 1)) {
                    check(TSChunkBufferPosition::seek(p.p) == 1, "seek", step);
                    readAt[r] = p.at;
                } else {
                    int res = TSChunkBufferPosition::advance(p.p, n);
                    bool fits = p.at + n <= int64_t(stream.size());
                    check(res == (fits ? 1 : 0), "advance result", step);
                    if (fits) readAt[r] = p.at + n;
                }
                break;
            }
            break;
        }
        // The two may come from different records, or be the same one. Positions on a buffer and
        // on its clone are expected to compare by stream offset: for 7 and 3, compare gives 1 and
        // distance 4; swapped, both give -1.
        case 9: {  // compare and measure two positions
            if (positions.size() < 2) break;
            const Pos &x = positions[size_t(pick(0, int64_t(positions.size()) - 1))];
            const Pos &y = positions[size_t(pick(0, int64_t(positions.size()) - 1))];
            int want = x.at < y.at ? -1 : x.at > y.at ? 1 : 0;
            check(TSChunkBufferPosition::compare(x.p, y.p) == want, "compare", step);
            check(TSChunkBufferPosition::distance(x.p, y.p) == (x.at >= y.at ? x.at - y.at : -1), "distance", step);
            break;
        }
        case 10: {  // peekAhead
            int64_t n = pick(0, 2 * chunkSize);
            const uint8_t *p = TSChunkBuffer::peekAhead(b, n);
            // Unlike positionAhead, this needs a byte to point at, so n equal to the unread count
            // gives null.
            if (n < unread) check(p && *p == stream[size_t(readAt[r] + n)], "peekAhead byte", step);
            else check(p == nullptr, "peekAhead past the end", step);
            break;
        }
        case 11: {  // clone or release the second record
            if (!rec[1]) {
                int error = 0;
                rec[1] = TSChunkBuffer::clone(rec[0], &error);
                check(rec[1] != nullptr, "clone", step);
                // A clone starts at the read point of the record it was made from.
                readAt[1] = readAt[0];
            } else if (positionsOf[1] == 0) {
                check(TSChunkBuffer::release(rec[1]) == 1, "release clone", step);
                rec[1] = nullptr;
            } else {
                // A refused release must leave the clone usable, so rec[1] stays set and later
                // steps go on using it.
                check(TSChunkBuffer::release(rec[1]) == 0, "release with positions out", step);
            }
            break;
        }
        case 12: {  // discard
            if (pick(0, 4) == 0) {
                TSChunkBuffer::discardUnread(b);
                readAt[r] = int64_t(stream.size());
            }
            break;
        }
        default: {  // write in place
            uint8_t *area = TSChunkBuffer::writeArea(b);
            int64_t room = TSChunkBuffer::writeAreaEnd(b) - area;
            int64_t n = pick(0, room);
            for (int64_t i = 0; i < n; ++i) area[i] = uint8_t(pick(0, 255));
            check(TSChunkBuffer::commitWriteArea(b, n) == 1, "commit", step);
            // The bytes are taken from the area after the commit, which therefore has to leave
            // them where they were written.
            stream.insert(stream.end(), area, area + n);
            break;
        }
        }
        // Both records are checked after each step, although one was used, to catch an operation
        // on one that disturbs the other.
        for (int k = 0; k < 2; ++k) {
            if (!rec[k]) continue;
            check(TSChunkBuffer::isConsistent(rec[k]) == 1, "consistency", step);
            check(TSChunkBuffer::unreadCount(rec[k]) == int64_t(stream.size()) - readAt[k], "unread count", step);
        }
        // Chunks are freed eagerly: only those from the oldest reader or
        // position on stay (two blocks per chunk, plus the records).
        int64_t oldest = readAt[0];
        if (rec[1]) oldest = std::min(oldest, readAt[1]);
        for (const Pos &p : positions) oldest = std::min(oldest, p.at);
        // The 3 covers the rounded-down division and partly used chunks at the ends. With chunks
        // of 10, 95 bytes written and the oldest need at 40, this gives 55 / 10 + 3 = 8 chunks, or
        // 16 blocks, before the slack.
        int64_t needed = (int64_t(stream.size()) - oldest) / chunkSize + 3;
        int64_t records = 2 + (rec[1] ? 1 : 0) + int64_t(positions.size());
        check(liveBlocks - before - records <= 2 * needed + 2 * 8 /* empty leftovers */, "chunks kept too long",
              step);
    }
    EXPECT_EQ(failure, "");
    // Positions go first, because a buffer with positions out refuses its release and its blocks
    // would still be counted below.
    for (const Pos &p : positions) TSChunkBufferPosition::release(p.p);
    if (rec[1]) TSChunkBuffer::release(rec[1]);
    TSChunkBuffer::release(rec[0]);
    EXPECT_EQ(liveBlocks, before) << "every chunk and record freed";
}

}  // namespace
