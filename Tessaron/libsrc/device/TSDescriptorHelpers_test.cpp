/*
 * These tests run the descriptor helpers against real pipes: waiting, paced reads and writes,
 * integer pairs, and a watch list that calls a reader and then a message handler for each ready
 * entry. Pipe owns both ends, so a test can close one early to produce end of file or a vanished
 * reader. The watch-list test dispatches first by direct call and then through a real SIGIO,
 * counting calls in shared atomics. The last test changes the list while a second thread
 * dispatches without pause.
 */
#include "TSDescriptorHelpers.h"
#include "TSYieldRecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// If pipe2 fails, both ends stay -1 and the destructor closes nothing. Each close resets its field
// to -1, so an end closed early is not closed again at scope exit, when its number might already
// belong to another descriptor.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0)
            read = ends[0], write = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0)
            close(write);
        write = -1;
    }
};

double secondsOf(const std::function<void()>& action) {
    auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DescriptorHelpers, WaitsAndReads) {
    EXPECT_EQ(ts_wait_descriptors(-1, -1, -1, 1000), -1);
    Pipe p;
    EXPECT_EQ(ts_wait_descriptors(p.read, -1, -1, 500), 0);
    double waited = secondsOf([&] { EXPECT_EQ(ts_wait_descriptors(p.read, -1, -1, 30000), 0); });
    // The timeout counts microseconds: 30000 is 0.030 s, and the bound of 0.025 leaves a little
    // slack for timer rounding.
    EXPECT_GE(waited, 0.025);
    // An empty pipe has room, so its write end is ready at once even with a zero timeout.
    EXPECT_EQ(ts_wait_descriptors(-1, p.write, -1, 0), 1);

    char buffer[8];
    TSYieldPace pace{};
    EXPECT_EQ(ts_read_descriptor_paced(p.read, buffer, 0, nullptr, nullptr, 0, nullptr, &pace), 0);
    auto stop = [](void*, TSYieldRecord*) { return 1; };
    // The write end is still open, so this 0 comes from the yield function's nonzero answer; end
    // of file gives -2 below.
    EXPECT_EQ(ts_read_descriptor_paced(p.read, buffer, 8, stop, nullptr, 1, nullptr, &pace), 0) << "the yield function stops it";
    ASSERT_EQ(write(p.write, "abc", 3), 3);
    // A read returns what is there, 3 of the 8 bytes asked for, without waiting to fill the
    // buffer.
    EXPECT_EQ(ts_read_descriptor_paced(p.read, buffer, 8, nullptr, nullptr, 0, nullptr, &pace), 3);
    p.closeWrite();
    EXPECT_EQ(ts_read_descriptor_paced(p.read, buffer, 8, nullptr, nullptr, 0, nullptr, &pace), -2);
}

TEST(DescriptorHelpers, WritesAndIntegerPairs) {
    // By default, writing to a pipe without a reader kills the process with SIGPIPE; ignored, the
    // write fails and the helper can answer -1.
    signal(SIGPIPE, SIG_IGN);
    {
        Pipe p;
        EXPECT_EQ(ts_write_descriptor(p.write, "x", 0), 0);
        EXPECT_EQ(ts_write_int_pair(p.write, 9, 0), 1);
        unsigned char bytes[8];
        ASSERT_EQ(read(p.read, bytes, 8), 8);
        // Each integer travels as four bytes, high byte first: 9 becomes 0, 0, 0, 9.
        const unsigned char expected[8] = {0, 0, 0, 9, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(bytes, expected, 8), 0);
        EXPECT_EQ(ts_write_int_pair(p.write, 0x01020304, 0xFFFFFFFF), 1);
        // Nonzero starting values show that both cells are really written. 0xFFFFFFFF must come
        // back zero-extended in its 64-bit cell, not as a negative number.
        std::uint64_t first = 7, second = 7;
        EXPECT_EQ(ts_read_int_pair(p.read, &first, &second), 1);
        EXPECT_EQ(first, 0x01020304u);
        EXPECT_EQ(second, 0xFFFFFFFFu);
        p.closeRead();
        EXPECT_EQ(ts_write_descriptor(p.write, "abc", 3), -1) << "a reader that went away";
    }
    {
        // End of file after 3 bytes: cleared cells, O_ASYNC re-armed.
        Pipe p;
        ASSERT_EQ(write(p.write, "\0\0\0", 3), 3);
        p.closeWrite();
        std::uint64_t first = 5, second = 5;
        EXPECT_EQ(ts_read_int_pair(p.read, &first, &second), 0);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(second, 0u);
        EXPECT_EQ(fcntl(p.read, F_GETFL) & O_ASYNC, O_ASYNC);
    }
    {
        // A peer that sends half an integer and stays cannot hang the reader.
        Pipe p;
        ASSERT_EQ(write(p.write, "\0\0", 2), 2);
        std::uint64_t cell = 0;
        double waited = secondsOf([&] { EXPECT_EQ(ts_read_int(p.read, &cell), 0); });
        // The write end stays open, so no end of file arrives; the reader has to give up by itself
        // after about a second.
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 3.0);
    }
    EXPECT_EQ(ts_write_int_pair(-1, 1, 2), 0);
    EXPECT_EQ(ts_set_reuseaddr(1000000), EBADF);
    EXPECT_EQ(ts_htonl(0x01020304), 0x04030201u);
    // Only the bytes within each 16-bit half are swapped: 0x0102 becomes 0x0201 and 0x0304 becomes
    // 0x0403. The expected values hold on a little-endian host.
    EXPECT_EQ(ts_htons(0x01020304), 0x02010403u);
}

// Atomic because the SIGIO handler updates them while the test body polls them.
std::atomic<int> readerCalls{0}, handlerCalls{0}, lastCode{0}, lastArgument{0};

// The watch key doubles as the reader's argument: it is the address of an int holding the
// descriptor to read.
int pipeReader(void* key, std::uint64_t* code, std::uint64_t* argument) {
    ++readerCalls;
    return ts_read_int_pair(*static_cast<int*>(key), code, argument);
}
void recordMessage(void*, std::int32_t code, std::int32_t argument) {
    ++handlerCalls;
    lastCode = code;
    lastArgument = argument;
}

TEST(DescriptorHelpers, WatchListAndDispatcher) {
    Pipe p;
    int key = p.read;
    int otherKey = 0;
    EXPECT_EQ(ts_watch_descriptor(&otherKey, pipeReader, recordMessage, nullptr, -1, -1), 1);
    EXPECT_EQ(ts_watch_descriptor(&key, pipeReader, recordMessage, nullptr, 99, -1), 1);
    EXPECT_EQ(ts_watch_descriptor(&key, pipeReader, recordMessage, &key, p.read, -1), 1);
    TSDescriptorMessageHandler handler = nullptr;
    void* cookie = nullptr;
    EXPECT_EQ(ts_watched_message_handler(&key, &handler, &cookie), 1);
    EXPECT_EQ(handler, &recordMessage);
    EXPECT_EQ(cookie, &key) << "the second call's values replace the first";

    readerCalls = handlerCalls = 0;
    ts_dispatch_watched_descriptors(SIGIO);
    EXPECT_EQ(readerCalls, 0) << "nothing ready, nothing read";
    ASSERT_EQ(ts_write_int_pair(p.write, 7, 42), 1);
    ts_dispatch_watched_descriptors(SIGIO);
    EXPECT_EQ(readerCalls, 1) << "only the ready entry; an entry without descriptors never";
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(lastCode, 7);
    EXPECT_EQ(lastArgument, 42);

    // Descriptor numbers above 1023 work (an fd_set would be overrun).
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur > 1500) {
        int high = fcntl(p.read, F_DUPFD_CLOEXEC, 1400);
        ASSERT_GE(high, 1400);
        int highKey = high;
        // The duplicate shares the pipe with p.read, so both entries would become ready for the
        // same pair; the old one has to go first.
        EXPECT_EQ(ts_unwatch_descriptor(&key), 1);
        EXPECT_EQ(ts_watch_descriptor(&highKey, pipeReader, recordMessage, nullptr, high, -1), 1);
        ASSERT_EQ(ts_write_int_pair(p.write, 8, 1), 1);
        ts_dispatch_watched_descriptors(SIGIO);
        EXPECT_EQ(lastCode, 8);
        EXPECT_EQ(ts_unwatch_descriptor(&highKey), 1);
        close(high);
    }

    // Through the real signal: SIGIO on a pipe with O_ASYNC runs the handler.
    struct sigaction previous {};
    struct sigaction action {};
    action.sa_handler = ts_dispatch_watched_descriptors;
    // Installed before O_ASYNC is switched on, because the default action of SIGIO ends the
    // process. For the same reason the old action returns only after ts_disable_sigio.
    sigaction(SIGIO, &action, &previous);
    EXPECT_EQ(ts_watch_descriptor(&key, pipeReader, recordMessage, nullptr, p.read, -1), 1);
    EXPECT_EQ(ts_enable_sigio(-1, p.read), 1);
    handlerCalls = 0;
    ASSERT_EQ(ts_write_int_pair(p.write, 11, 12), 1);
    // Waits at most about 200 * 5 ms = 1 s, and stops as soon as the handler has run.
    for (int i = 0; i < 200 && handlerCalls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(lastCode, 11);
    EXPECT_EQ(ts_disable_sigio(p.read), 1);
    EXPECT_EQ(fcntl(p.read, F_GETFL) & O_ASYNC, 0);
    sigaction(SIGIO, &previous, nullptr);

    EXPECT_EQ(ts_watch_descriptor(&key, pipeReader, nullptr, nullptr, p.read, -1), 1) << "null handler removes";
    EXPECT_EQ(ts_watched_message_handler(&key, &handler, &cookie), 0);
    EXPECT_EQ(ts_unwatch_descriptor(&key), 0);
    EXPECT_EQ(ts_unwatch_descriptor(&otherKey), 1);
}

TEST(DescriptorHelpers, ListChangesUnderSignalStorm) {
    // Entries are replaced and removed while another thread dispatches
    // nonstop; ASan reports any read of a freed entry.
    Pipe p;
    std::atomic<bool> stop{false};
    std::thread dispatcher([&] {
        while (!stop)
            ts_dispatch_watched_descriptors(SIGIO);
    });
    // Only the addresses matter here: the pipe stays empty, so no reader is run on these values.
    int keys[16];
    for (int round = 0; round < 2000; ++round) {
        int* key = &keys[round % 16];
        ASSERT_EQ(ts_watch_descriptor(key, pipeReader, recordMessage, nullptr, p.read, -1), 1);
        // As 3 and 16 share no factor, every slot is added, replaced and removed. Slot 0 is
        // removed in round 0, added in 16, replaced in 32, and replaced and removed in 48.
        if (round % 3 == 0)
            ts_unwatch_descriptor(key);
    }
    stop = true;
    dispatcher.join();
    // The keys are stack addresses, so none may stay in the list after the test returns; slots
    // already removed are simply not found.
    for (int& key : keys)
        ts_unwatch_descriptor(&key);
    EXPECT_EQ(ts_set_signal_action(1000, SIG_DFL), -10);
}

}  // namespace
