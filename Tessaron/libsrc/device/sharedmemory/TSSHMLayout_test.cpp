/*
 * Runs both ends of a link in one process over a zero-filled buffer, with one layout object as
 * listener and one as connector. The tests either move data through the two objects or set queue
 * words by hand to stand for what another process might store, then check spans, thrown errors and
 * refusals. Hand-set words bypass the objects' memory of their queues, which is what the tests of
 * the looks depend on. Most numbers assume the standard ring of 100000 bytes.
 */
#include "TSSHMLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FailureSupport.h"

namespace {

// A zero-filled segment of the standard size with the header written.
struct Segment {
    // 200120 / 4 = 50030 words. Using 32-bit elements rather than bytes gives the alignment the
    // atomic loads and stores need.
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(TSSHMSegmentLength / 4, 0);
    TSSHMLayout listener, connector;
    // The order matters: the connector's attach reads the header the listener has just written.
    // resetQueues leaves the listener with a memory of both its queues, while the connector has
    // none until its first look.
    Segment() {
        EXPECT_EQ(listener.writeHeaderAndAttach(bytes(), 0, TSSHMLayoutHeader::standard(), TSSHMSegmentLength),
                  nullptr);
        listener.resetQueues();
        EXPECT_EQ(connector.attach(bytes(), 1, TSSHMSegmentLength), nullptr);
    }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }
    // The moving words of queue A (the listener writes, the connector reads).
    TSSHMQueueHeader* setQueueA(std::uint32_t readOffset, std::uint32_t writeOffset, std::uint32_t freeSpace) {
        TSSHMQueueHeader* q = listener.writeQueue;
        // Plain stores, so neither layout object records the change; a later look compares these
        // words with what it remembered before.
        q->readOffset = readOffset, q->writeOffset = writeOffset, q->freeSpace = freeSpace;
        return q;
    }
    std::uint32_t word(std::size_t offset) {
        std::uint32_t w;
        std::memcpy(&w, bytes() + offset, 4);
        return w;
    }
};

TEST(SHMLayout, StandardSegmentLiesAtTheFixedOffsets) {
    Segment s;
    const std::uint32_t header[] = {4, 28, 36, 200120, 100000, 28};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.word(4 * i), header[i]);
    // Each position is the previous one plus a length from the header: 28, 28 + 36 = 64, 64 + 28 =
    // 92, 92 + 100000 = 100092, 100092 + 28 = 100120.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(s.listener.data), s.bytes() + 28);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(s.listener.writeQueue), s.bytes() + 64);
    EXPECT_EQ(s.listener.writeRing, s.bytes() + 92);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(s.listener.readQueue), s.bytes() + 100092);
    EXPECT_EQ(s.listener.readRing, s.bytes() + 100120);
    // Each side's write queue is the other's read queue.
    EXPECT_EQ(s.connector.readQueue, s.listener.writeQueue);
    EXPECT_EQ(s.connector.writeRing, s.listener.readRing);
    // resetQueues: offsets 0, freeSpace = ring length, in both queue headers.
    for (std::size_t q : {64u, 100092u}) {
        // The message takes the first 8 bytes of a queue header, so the read offset, write offset
        // and free space follow at 8, 12 and 16.
        EXPECT_EQ(s.word(q + 8), 0u);
        EXPECT_EQ(s.word(q + 12), 0u);
        EXPECT_EQ(s.word(q + 16), 100000u);
    }
    EXPECT_EQ(s.listener.writeSpan(), 100000u);
    EXPECT_EQ(s.connector.readSpan(), 0u);
}

TEST(SHMLayout, RingArithmetic) {
    struct Case {
        const char* what;
        std::uint32_t readOffset, writeOffset, freeSpace;
        std::uint32_t writeSpan, readSpan;
    };
    // The spans stop at the ring's end. In the wrapped case 30 bytes wait but only 100000 - 99990
    // = 10 can be read at once, while the free bytes from 20 to 99990 form one piece of 99970. The
    // full ring still reports a write span, which is why writers test the free space as well.
    const Case cases[] = {
        {"empty at 0", 0, 0, 100000, 100000, 0},
        {"full, offsets equal", 0, 0, 0, 100000, 100000},
        {"write near the end", 50, 99990, 60, 10, 99940},
        {"data wrapped", 99990, 20, 99970, 99970, 10},
        {"empty inside the ring", 70000, 70000, 100000, 30000, 0},
    };
    for (const Case& c : cases) {
        // A new segment for each case keeps hand-set words from carrying over.
        Segment s;
        s.setQueueA(c.readOffset, c.writeOffset, c.freeSpace);
        EXPECT_EQ(s.listener.writeSpan(), c.writeSpan) << c.what;
        EXPECT_EQ(s.connector.readSpan(), c.readSpan) << c.what;
    }
}

TEST(SHMLayout, CompletionsWrapAndKeepTheRingConsistent) {
    Segment s;
    // The write offset goes 0 + 100000 and wraps to 0, so only a free space of 0 tells this full
    // ring from an empty one.
    s.listener.consumeWriteSpace(100000);  // a whole empty ring at once
    EXPECT_EQ(s.listener.writeQueue->writeOffset, 0u);
    EXPECT_EQ(s.listener.writeQueue->freeSpace, 0u);
    EXPECT_EQ(s.connector.readSpan(), 100000u);
    found_test::expectThrows([&] { s.listener.consumeWriteSpace(1); },
                             "Internal queue error.  Freespace cannot be zero and then decremented.", 1, 0);
    EXPECT_EQ(s.listener.writeQueue->writeOffset, 0u) << "a refused count changes nothing";

    // A completion answers the queue as it leaves it, wrapped offset included.
    auto same = [](const TSSHMQueueState& a, const TSSHMQueueState& b) {
        return a.readOffset == b.readOffset && a.writeOffset == b.writeOffset && a.freeSpace == b.freeSpace;
    };
    TSSHMQueueHeader* q = s.listener.writeQueue;
    q->readOffset = 50, q->writeOffset = 99990, q->freeSpace = 60;
    // This form works on the state it is given and does not consult the remembered offsets, so the
    // hand-set words are accepted. 99990 + 10 wraps to 0 and the free space falls from 60 to 50.
    const TSSHMQueueState written = s.listener.consumeWriteSpace(TSSHMLayout::loadQueue(q), 10);
    EXPECT_EQ(q->writeOffset, 0u);
    EXPECT_TRUE(same(written, TSSHMLayout::loadQueue(q)));
    // The write offset is now 0, behind the read offset 50, so the span is the 50 bytes between
    // them.
    EXPECT_EQ(s.listener.writeSpan(), 50u);
    q->readOffset = 99990, q->writeOffset = 20, q->freeSpace = 99970;
    // Of the 30 waiting bytes the 10 before the ring's end are released: the read offset wraps to
    // 0 and the free space grows to 99980, leaving 20 to read.
    const TSSHMQueueState read = s.connector.releaseReadSpace(TSSHMLayout::loadQueue(q), 10);
    EXPECT_EQ(q->readOffset, 0u);
    EXPECT_EQ(q->freeSpace, 99980u);
    EXPECT_TRUE(same(read, TSSHMLayout::loadQueue(q)));
    EXPECT_EQ(s.connector.readSpan(), 20u);

    // Counts beyond the window never move the offsets.
    found_test::expectThrows([&] { s.connector.releaseReadSpace(21); }, "Read count exceeds the data read.", 3, 0);
    // From offset 20 exactly 99980 bytes remain to the ring's end, so 99981 is the smallest count
    // refused.
    found_test::expectThrows([&] { s.listener.consumeWriteSpace(99981); },
                             "Write count exceeds the write window.", 3, 0);
    EXPECT_EQ(q->readOffset, 0u);
    EXPECT_EQ(q->writeOffset, 20u);
    EXPECT_EQ(q->freeSpace, 99980u);
}

TEST(SHMLayout, PeerWrittenHeadersAreChecked) {
    struct Case {
        const char* what;
        TSSHMLayoutHeader header;
        std::uint64_t objectSize;
        bool good;
    };
    // The accepted small layout adds up as 28 + 36 + 2 * (28 + 1000) = 2120. The odd data length
    // also adds up, to 200121, so that only the word-multiple rule can refuse it.
    const Case cases[] = {
        {"standard", TSSHMLayoutHeader::standard(), 200120, true},
        {"other lengths that add up", {4, 28, 36, 2120, 1000, 28}, 4096, true},
        {"object shorter than the layout", TSSHMLayoutHeader::standard(), 200000, false},
        {"total does not add up", {4, 28, 36, 200120, 200000, 28}, 1u << 30, false},
        {"absurd buffer length", {4, 28, 36, 200120, 0xFFFFFFF0u, 28}, 200120, false},
        {"zero-filled header", {0, 0, 0, 0, 0, 0}, 200120, false},
        {"odd data length", {4, 28, 37, 200121, 100000, 28}, 200121, false},
        {"object shorter than a header", TSSHMLayoutHeader::standard(), 10, false},
    };
    for (const Case& c : cases) {
        // 256 bytes are enough even where objectSize claims far more, because headerProblem reads
        // just the six header words.
        std::vector<std::uint32_t> words(64, 0);
        std::memcpy(words.data(), &c.header, sizeof c.header);
        EXPECT_EQ(TSSHMLayout::headerProblem(words.data(), c.objectSize) == nullptr, c.good) << c.what;
    }

    Segment s;
    EXPECT_EQ(s.listener.queueProblem(s.listener.writeQueue), nullptr);
    // Offsets run from 0 to 99999, so the ring length itself is the first value outside.
    s.listener.readQueue->readOffset = 100000;
    EXPECT_NE(s.listener.queueProblem(s.listener.readQueue), nullptr);
    s.listener.readQueue->readOffset = 0;
    s.listener.readQueue->freeSpace = 100001;
    EXPECT_NE(s.listener.queueProblem(s.listener.readQueue), nullptr);
}

TEST(SHMLayout, QueueWordsMustAgreeWithEachOther) {
    struct Case {
        const char* what;
        std::uint32_t readOffset, writeOffset, freeSpace;
        bool sane;
    };
    // The sane rows keep used + free = 100000, such as 30 + 99970 for the wrapped one. Among the
    // others, some keep every word within its own range and fail only because the words contradict
    // each other.
    const Case cases[] = {
        {"empty", 700, 700, 100000, true},
        {"full, offsets equal", 700, 700, 0, true},
        {"ten bytes waiting", 0, 10, 99990, true},
        {"data wrapped", 99990, 20, 99970, true},
        {"free space set to the ring size while data waits", 0, 10, 100000, false},
        {"free space short of the unread bytes", 0, 10, 5, false},
        {"equal offsets, half free", 500, 500, 50000, false},
        {"read offset at the ring's end", 100000, 0, 100000, false},
        {"write offset far outside", 0, 0x7FFFFFF0u, 100000, false},
        {"free space above the ring", 0, 0, 100001, false},
    };
    for (const Case& c : cases) {
        Segment s;
        TSSHMQueueHeader* q = s.setQueueA(c.readOffset, c.writeOffset, c.freeSpace);
        EXPECT_EQ(s.listener.queueProblem(q) == nullptr, c.sane) << c.what;
        if (!c.sane) {
            // A header that is not sane gives no window at all.
            EXPECT_EQ(s.listener.writeSpan(), 0u) << c.what;
            EXPECT_EQ(s.connector.readSpan(), 0u) << c.what;
            TSSHMQueueState state;
            EXPECT_NE(s.connector.lookAtReadQueue(&state), nullptr) << c.what;
            EXPECT_NE(s.listener.lookAtWriteQueue(&state), nullptr) << c.what;
        }
    }
}

TEST(SHMLayout, LengthsAreCopiedAtAttachAndNeverReadAgain) {
    Segment s;
    TSSHMQueueHeader* q = s.listener.writeQueue;
    // 30 bytes wait across the wrap, so a changed ring length would show in both the spans and the
    // wrapped offset.
    q->readOffset = 99990, q->writeOffset = 20, q->freeSpace = 99970;
    // The words a hostile process wrote into a live link's header.
    s.words[4] = 0x7FFFFFF0u;  // bufferLength
    s.words[3] = 0xFFFFFFF0u;  // totalLength
    EXPECT_EQ(s.connector.bufferLength(), 100000u);
    EXPECT_EQ(s.connector.totalLength(), 200120u);
    // 100000 - 99990 = 10; with the rewritten bufferLength the span would run far past the ring.
    EXPECT_EQ(s.connector.readSpan(), 10u);
    EXPECT_EQ(s.listener.writeSpan(), 99970u);
    s.connector.releaseReadSpace(10);
    EXPECT_EQ(q->readOffset, 0u) << "the ring still wraps at its own length";
    // A view attached now refuses the header.
    TSSHMLayout late;
    // The rewritten lengths add up to 4294967384, not to the declared 0xFFFFFFF0. The refusal
    // comes before any pointer is set, so readQueue stays null.
    EXPECT_NE(late.attach(s.bytes(), 1, TSSHMSegmentLength), nullptr);
    EXPECT_EQ(late.readQueue, nullptr);
}

TEST(SHMLayout, LooksCheckTheWordsThisSideOwns) {
    Segment s;
    TSSHMQueueHeader* q = s.listener.writeQueue;
    TSSHMQueueState state;
    // The listener writes 10 bytes, the connector reads 4: both looks pass.
    ASSERT_EQ(s.listener.lookAtWriteQueue(&state), nullptr);
    // Passing on the state from the look is the normal course of a transfer: look, move the bytes,
    // then complete with the same copy.
    s.listener.consumeWriteSpace(state, 10);
    ASSERT_EQ(s.connector.lookAtReadQueue(&state), nullptr);
    s.connector.releaseReadSpace(state, 4);
    ASSERT_EQ(s.listener.lookAtWriteQueue(&state), nullptr);
    // 10 written and 4 read leave 6 waiting, so 99994 is free; the writer accepts the rise as the
    // peer's read.
    EXPECT_EQ(state.freeSpace, 99994u);

    struct Case {
        const char* what;
        std::uint32_t readOffset, writeOffset, freeSpace;
        bool writerObjects, readerObjects;
    };
    // Both sides start from read 4, write 10, free 99994. A writer's offset of 30 looks like an
    // ordinary write to the reader, and a read offset of 8 like an ordinary read to the writer, so
    // only the owner of the moved word objects. In the last row the reader objects as well,
    // because the free space grew while its own offset stood still.
    const Case cases[] = {
        {"untouched", 4, 10, 99994, false, false},
        {"the writer's offset moved (free space to match)", 4, 30, 99974, true, false},
        {"the reader's offset moved (free space to match)", 8, 10, 99998, false, true},
        {"all read behind the reader's back", 10, 10, 100000, false, true},
        {"the writer's offset set back, free space to match", 4, 4, 100000, true, true},
    };
    for (const Case& c : cases) {
        s.setQueueA(c.readOffset, c.writeOffset, c.freeSpace);
        // Copies take the looks, since a passing look updates the memory and would change the
        // starting point of the next case.
        TSSHMLayout writer = s.listener, reader = s.connector;
        ASSERT_EQ(writer.queueProblem(q), nullptr) << c.what << ": every case is sane on its own";
        EXPECT_EQ(writer.lookAtWriteQueue(&state) != nullptr, c.writerObjects) << c.what;
        EXPECT_EQ(reader.lookAtReadQueue(&state) != nullptr, c.readerObjects) << c.what;
    }

    // The writer's rewind of an empty queue moves the reader's offset to 0.
    q->readOffset = 4, q->writeOffset = 10, q->freeSpace = 99994;
    ASSERT_EQ(s.connector.lookAtReadQueue(&state), nullptr);
    // The remaining 6 bytes are read: offset 10, free space 100000. The reader now remembers an
    // empty queue, which the rewind below requires.
    s.connector.releaseReadSpace(state, 6);
    EXPECT_TRUE(s.connector.readQueueLooksEmpty());
    ASSERT_EQ(s.listener.lookAtWriteQueue(&state), nullptr);
    s.listener.resetWriteQueue();
    ASSERT_EQ(s.listener.lookAtWriteQueue(&state), nullptr);
    s.listener.consumeWriteSpace(state, 3);
    // The reader remembers offset 10 but finds read 0, write 3, free 99997. It passes because its
    // last view was empty, and the 3 new bytes can be read from the start of the ring.
    EXPECT_EQ(s.connector.lookAtReadQueue(&state), nullptr);
    EXPECT_EQ(s.connector.readSpan(state), 3u);

    // A full ring (another implementation may fill it) whose free space is
    // then set to the ring size: equal offsets, but the reader saw it full.
    Segment f;
    ASSERT_EQ(f.listener.lookAtWriteQueue(&state), nullptr);
    f.listener.consumeWriteSpace(state, 100000);
    ASSERT_EQ(f.connector.lookAtReadQueue(&state), nullptr);
    EXPECT_EQ(f.connector.readSpan(state), 100000u);
    // The new words are sane on their own and read as empty. Only the reader's memory of a free
    // space of 0 shows that 100000 unread bytes would vanish.
    f.listener.writeQueue->freeSpace = 100000;
    EXPECT_FALSE(f.connector.readQueueLooksEmpty());
    EXPECT_NE(f.connector.lookAtReadQueue(&state), nullptr);
}

TEST(SHMLayout, SmallerLayoutIsLaidOutByItsOwnHeader) {
    std::vector<std::uint32_t> words(1024, 0);
    auto* base = reinterpret_cast<unsigned char*>(words.data());
    TSSHMLayout view;
    // 32 + 40 + 2 * (40 + 1000) = 2152, with headers longer than the structures they hold. As side
    // 1 the view reads queue A at 72 and writes queue B at 72 + 40 + 1000 = 1112.
    EXPECT_EQ(view.writeHeaderAndAttach(base, 1, {4, 32, 40, 2152, 1000, 40}, 4096), nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(view.data), base + 32);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(view.readQueue), base + 72);
    EXPECT_EQ(view.readRing, base + 112);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(view.writeQueue), base + 1112);
    EXPECT_EQ(view.writeRing, base + 1152);
    view.resetQueues();
    EXPECT_EQ(view.writeSpan(), 1000u);
}

TEST(SHMLayout, Dumps) {
    Segment s;
    EXPECT_EQ(found_test::dumpOf(*s.listener.header),
              "<TSSHMLayoutHeader><layoutVersion>4</layoutVersion><layoutHeaderLength>28</layoutHeaderLength>"
              "<dataLength>36</dataLength><totalLength>200120</totalLength><bufferLength>100000</bufferLength>"
              "<queueHeaderLength>28</queueHeaderLength></TSSHMLayoutHeader>");
    // Set after the constructor's resetQueues, which does not touch this word.
    s.listener.writeQueue->processID = 77;
    EXPECT_EQ(found_test::dumpOf(*s.listener.writeQueue),
              "<TSSHMQueueHeader><message>\n<value>0</value><arg>0</arg></message><readOffset>0</readOffset>"
              "<writeOffset>0</writeOffset><freeSpace>100000</freeSpace><processID>77</processID>"
              "</TSSHMQueueHeader>\n");
    // The flags are signed 16-bit values, so the dump has to show -1 and not 65535.
    s.listener.data->listenerPending = -1;
    EXPECT_NE(found_test::dumpOf(*s.listener.data).find("<listenerPending>-1</listenerPending>"), std::string::npos);
}

}  // namespace
