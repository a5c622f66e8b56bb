// In-process links through the device manager: naming, refusals, moving
// bytes between two threads through their device streams, messages, yield
// functions, a peer that goes away, idle readers, and open/close cycles.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "LinkTestSupport.h"
#include "TSBuiltinWorlds.h"
#include "TSDeviceManager.h"
#include "TSDeviceStream.h"
#include "intraprocess/TSIntraProcessCore.h"
#include "intraprocess/TSIntraProcessDeviceInterface.h"

namespace intra_process_test {
namespace {

using namespace std::chrono_literals;

// Runs `body` on its own thread; a body that has not finished within the
// deadline fails the test (and the thread is left to the process's end).
template <class F>
bool finishesWithin(std::chrono::seconds deadline, F body) {
    auto done = std::async(std::launch::async, body);
    return done.wait_for(deadline) == std::future_status::ready;
}

// The write end of the pipe whose read end is `descriptor` (found by its
// inode among the process's descriptors), -1 when there is none.
int writeEndOf(int descriptor) {
    // Both ends of a pipe share one inode, so a match on it finds the pair and the access mode
    // then picks the end open for writing. The descriptor passed in is skipped.
    struct stat own{};
    if (fstat(descriptor, &own) != 0)
        return -1;
    int found = -1;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            int fd = std::atoi(e->d_name);
            struct stat other{};
            if (e->d_name[0] != '.' && fd != descriptor && fstat(fd, &other) == 0 && other.st_ino == own.st_ino &&
                (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
                found = fd;
        }
        closedir(d);
    }
    return found;
}

TSString packed(const char* protocol, std::uint64_t mode, const TSString& name = "") {
    TSDeviceParameters p;
    p.Protocol = protocol;
    p.Mode = mode;
    p.Name = name;
    return p.packedText();
}

struct IntraProcess : ::testing::Test {
    void SetUp() override {
        // The globals are started before the manager registers the world, and TearDown undoes this
        // in reverse: worlds first, then the manager, then the globals.
        ASSERT_EQ(TSStartIntraProcessGlobals(), 1);
        // The in-process world alone: the refusals below are those of a
        // manager with no other world to hand a link to.
        manager = TSDeviceManager::create();
        ASSERT_TRUE(manager->registerWorld(TSIntraProcessDeviceInterface));
    }
    void TearDown() override {
        manager->destroyWorlds();
        manager.release();
        TSStopIntraProcessGlobals();
    }
    // A refusal comes back as an instance that answers emptyQ, not as a null pointer, so tests can
    // call through the result and look at the error separately.
    TSSmartPointer<TSDeviceInstance> open(const TSString& text, std::int64_t* error) {
        return manager->createDeviceFromString(text.c_str(), error);
    }
    // A listening and a connecting device, both connected.
    void pair(TSSmartPointer<TSDeviceInstance>& listener, TSSmartPointer<TSDeviceInstance>& connector) {
        std::int64_t error = -1;
        listener = open(packed("IntraProcess", kTSLinkModeListen), &error);
        ASSERT_EQ(error, 0);
        // The connector finds its listener by the name the listener was given when it was opened,
        // so the listener has to exist first.
        connector = open(packed("IntraProcess", kTSLinkModeConnect, listener->DeviceName()), &error);
        ASSERT_EQ(error, 0);
        std::int64_t a = -1, b = -1;
        ASSERT_TRUE(finishesWithin(10s, [&] {
            // The two Connect calls run on separate threads so that either may wait for the other.
            // The deadline turns a handshake that is stuck into a test failure.
            std::thread t([&] { listener->Connect(&a); });
            connector->Connect(&b);
            t.join();
        }));
        ASSERT_EQ(a, 0);
        ASSERT_EQ(b, 0);
    }
    static device_kebab* streamOn(const TSSmartPointer<TSDeviceInstance>& device) {
        // The caller owns the returned stream and must delete it. The stream holds the device as
        // well, so the device lives on until both the stream and the test's pointer let go.
        auto* s = new device_kebab;
        s->useCount = 1;
        s->device = device;
        EXPECT_EQ(device_kebab::activate(s, nullptr), 0);
        return s;
    }
    TSSmartPointer<TSDeviceManager> manager;
};

TEST_F(IntraProcess, NamesTypesAndRefusals) {
    std::vector<std::string> names;
    for (const TSString& n : manager->protocolNames())
        names.emplace_back(n.c_str());
    EXPECT_EQ(names, std::vector<std::string>{"IntraProcess"});

    std::int64_t error = -1;
    auto listener = open(packed("IntraProcess", kTSLinkModeListen), &error);
    ASSERT_EQ(error, 0);
    std::string name = listener->DeviceName(&error).c_str();
    // Seven characters of the name alphabet (no 0, 1, l, o), then "_ipq".
    EXPECT_EQ(name.size(), 11u);
    EXPECT_EQ(name.substr(7), "_ipq");
    EXPECT_EQ(name.find_first_not_of("23456789abcdefghijkmnpqrstuvwxyz"), 7u) << name;
    std::int64_t type = 0;
    EXPECT_EQ(listener->Information(kTSSelectorDeviceType, &type, sizeof type), 0);
    EXPECT_EQ(type, 15);
    std::int64_t number = 0;
    EXPECT_EQ(listener->Information(kTSSelectorWorldNumber, &number, sizeof number), 0);
    EXPECT_EQ(number, 6);
    std::int64_t mode = 0;
    EXPECT_EQ(listener->Information(kTSSelectorLinkMode, &mode, sizeof mode), 0);
    EXPECT_EQ(mode, 2);
    char text[64];
    EXPECT_EQ(listener->Information(kTSSelectorBuildDate, text, sizeof text), 0);
    EXPECT_STREQ(text, "IntraProcess Device: version(1.0.0) built(Jul 19 2023:05:03:55)");
    EXPECT_EQ(listener->Information(kTSSelectorProtocolName, text, sizeof text), 0);
    EXPECT_STREQ(text, "IntraProcess");
    // No connector has been opened yet, so the answer is false without an error. It turns true
    // below as soon as one is opened, before either side calls Connect.
    EXPECT_FALSE(listener->ConnectReadyQ(&error));
    EXPECT_EQ(error, 0);

    struct Case {
        TSString text;
        std::int64_t error;
    };
    // Launch mode is refused with 35 and a protocol without a registered world with 34. Parameters
    // that name nothing to open and a connect to an unknown name both give 41.
    const Case refusals[] = {
        {packed("IntraProcess", kTSLinkModeLaunch), 35},
        {packed("TCPIP", kTSLinkModeListen), 34},
        {packed("", 0), 41},
        {packed("IntraProcess", kTSLinkModeConnect, "nosuch_ipq"), 41},
    };
    for (const Case& c : refusals) {
        EXPECT_TRUE(open(c.text, &error)->emptyQ());
        EXPECT_EQ(error, c.error);
    }
    // Mode 0 with a name listens under a fresh name of its own.
    auto other = open(packed("", 0, "given"), &error);
    ASSERT_EQ(error, 0);
    EXPECT_NE(other->DeviceName(), "given");

    auto connector = open(packed("IntraProcess", kTSLinkModeConnect, listener->DeviceName()), &error);
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(listener->ConnectReadyQ(&error));
    // A connector takes on the name of the listener it joined, so both ends of a link report the
    // same one.
    EXPECT_EQ(connector->DeviceName(), listener->DeviceName());
    // A second connector would share the first one's stream: refused.
    EXPECT_TRUE(open(packed("IntraProcess", kTSLinkModeConnect, listener->DeviceName()), &error)->emptyQ());
    EXPECT_EQ(error, 40);
}

TEST_F(IntraProcess, TenMegabytesEachWayThroughDeviceStreams) {
    TSSmartPointer<TSDeviceInstance> listener, connector;
    pair(listener, connector);
    constexpr std::size_t kSize = 10u << 20;
    auto exchange = [&](const TSSmartPointer<TSDeviceInstance>& device, unsigned seed, unsigned peerSeed,
                        bool* same) {
        device_kebab* s = streamOn(device);
        int error = 0;
        TSChunkBuffer* input = TSChunkBuffer::createWithFunctions(std::malloc, std::free, nullptr, 0, nullptr, &error);
        // Piece sizes and contents come from separate engines. The byte sequence therefore depends
        // on the seed alone, and the peer can regenerate it however the stream was cut into
        // pieces.
        std::mt19937 mine(seed), theirs(peerSeed);
        std::independent_bits_engine<std::mt19937, 8, unsigned> myBytes(seed), theirBytes(peerSeed);
        std::size_t sent = 0, received = 0;
        std::vector<char> piece(70000), got(70000);
        *same = true;
        while (sent < kSize || received < kSize) {
            if (sent < kSize) {
                std::size_t n = std::min<std::size_t>(mine() % piece.size(), kSize - sent);
                for (std::size_t i = 0; i < n; ++i)
                    piece[i] = char(myBytes());
                if (device_kebab::putBytes(s, input, piece.data(), std::int64_t(n), &error) != std::int64_t(n))
                    break;
                sent += n;
                // The last piece is flushed without fail and earlier ones about one time in four,
                // so the peer meets both full windows and partly filled ones.
                if (sent == kSize || mine() % 4 == 0)
                    device_kebab::flush(s, input);
            }
            if (received < kSize) {
                // The added one keeps the request at one byte or more, and the minimum stops it
                // from going past the ten megabytes the peer sends.
                std::size_t n = std::min<std::size_t>(theirs() % got.size() + 1, kSize - received);
                std::int64_t have = 0;
                if (sent < kSize) {
                    // Still writing: take only what has arrived, so that the
                    // two sides never wait on each other.
                    if (TSChunkBuffer::isEmpty(input) == 1 && device_kebab::fill(s, input) != 0)
                        continue;
                    have = TSChunkBuffer::read(input, got.data(), std::int64_t(n));
                } else {
                    // Everything of this side's has been sent by now, so a read that waits for the
                    // peer can no longer hold up the peer's own reading.
                    have = device_kebab::getBytes(s, input, got.data(), std::int64_t(n), &error);
                }
                for (std::int64_t i = 0; i < have; ++i)
                    *same = *same && got[std::size_t(i)] == char(theirBytes());
                received += std::size_t(std::max<std::int64_t>(have, 0));
                if (error != 0)
                    break;
            }
        }
        EXPECT_EQ(received, kSize);
        TSChunkBuffer::release(input);
        delete s;
    };
    bool sameA = false, sameB = false;
    ASSERT_TRUE(finishesWithin(120s, [&] {
        // The seeds are crossed: the listener sends sequence 1 and expects 2, the connector the
        // opposite. Data echoed back to its sender would therefore fail the comparison.
        std::thread a([&] { exchange(listener, 1, 2, &sameA); });
        exchange(connector, 2, 1, &sameB);
        a.join();
    }));
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
}

TEST_F(IntraProcess, MessagesGoStraightToThePeersHandler) {
    TSSmartPointer<TSDeviceInstance> listener, connector;
    pair(listener, connector);
    // The handler is passed as a plain function pointer, so its lambda cannot capture and has to
    // reach these through statics. They are cleared because statics outlive a single run of the
    // test.
    static std::vector<std::pair<int, int>> seen;
    static void* seenCookie;
    seen.clear();
    std::int64_t error = -1;
    listener->WriteMessage(3, 4, &error);  // no handler on the peer: nothing happens
    EXPECT_EQ(error, 0);
    connector->SetMessageHandler(
        [](void* cookie, int code, int argument) {
            seenCookie = cookie;
            seen.emplace_back(code, argument);
        },
        &seen, &error);
    listener->WriteMessage(5, 1234, &error);
    EXPECT_EQ(error, 0);
    // The check follows WriteMessage without any wait, so the handler must have run before that
    // call returned.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(5, 1234));
    EXPECT_EQ(seenCookie, &seen);
    // A message goes to the handler and is not queued, so there is nothing to ask for afterwards
    // and ReadMessage answers 18.
    EXPECT_FALSE(connector->HasMessageQ(&error));
    connector->ReadMessage(&error);
    EXPECT_EQ(error, 18);
}

TEST_F(IntraProcess, YieldFunctionBacksOutOfARead) {
    TSSmartPointer<TSDeviceInstance> listener, connector;
    pair(listener, connector);
    static int calls;
    calls = 0;
    std::int64_t error = -1;
    connector->SetYieldFunction(
        [](void*, TSYieldRecord*) {
            ++calls;
            return 1;
        },
        nullptr, &error);
    EXPECT_EQ(connector->GetYieldFunction(&error) != nullptr, true);
    // Nothing was sent, so this read would wait. The yield function is called once, and its answer
    // of 1 makes the read give up with 52.
    connector->Read(&error);
    EXPECT_EQ(error, 52);
    EXPECT_EQ(calls, 1);
}

TEST_F(IntraProcess, SurvivorOfAClosedPeerReadsEverythingThenSeesTheClose) {
    TSSmartPointer<TSDeviceInstance> listener, connector;
    pair(listener, connector);
    device_kebab* survivor = streamOn(listener);
    int error = 0;
    TSChunkBuffer* input = TSChunkBuffer::createWithFunctions(std::malloc, std::free, nullptr, 0, nullptr, &error);
    std::string got;
    ASSERT_TRUE(finishesWithin(10s, [&] {
        std::thread reader([&] {
            int b;
            while ((b = device_kebab::getByte(survivor, input, &error)) >= 0)
                got += char(b);
        });
        std::this_thread::sleep_for(50ms);  // the reader is waiting by now
        device_kebab* leaving = streamOn(connector);
        device_kebab::putBytes(leaving, input, "last words", 10, nullptr);
        device_kebab::flush(leaving, input);
        // The stream holds the connecting device too. Unless it is deleted first, the release
        // below would not drop the last holder and the reader would not see the close.
        delete leaving;
        connector.release();  // the device goes with its last holder
        reader.join();
    }));
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(error, 11);
    std::int64_t answer = 0;
    EXPECT_FALSE(listener->HasDataQ(&answer));
    EXPECT_EQ(answer, 11);
    // Writing to a peer that is gone is refused too.
    EXPECT_EQ(device_kebab::putBytes(survivor, input, "x", 1, nullptr), 1);
    // The put above succeeds because one byte merely goes into the window. The closed peer is
    // noticed when the flush tries to send it.
    EXPECT_EQ(device_kebab::flush(survivor, input), 11);
    TSChunkBuffer::release(input);
    delete survivor;
}

TEST_F(IntraProcess, IdleReaderSleepsAndItsDescriptorWakes) {
    TSSmartPointer<TSDeviceInstance> listener, connector;
    pair(listener, connector);
    std::int32_t descriptor = -1;
    ASSERT_EQ(listener->Information(kTSSelectorIntraProcessDescriptor, &descriptor, sizeof descriptor), 0);
    pollfd watch{descriptor, POLLIN, 0};
    // A timeout of zero asks for the present state without waiting, and nothing has been sent yet,
    // so no event is reported.
    EXPECT_EQ(poll(&watch, 1, 0), 0);
    auto send = [&](const char* byte) {
        std::int64_t error = -1;
        TSDeviceRegion window = connector->WriteWindow(&error);
        std::memcpy(window.start, byte, 1);
        connector->Write(window.start, 1, &error);
        EXPECT_EQ(error, 0);
    };
    // The descriptor turns readable with input and quiet once it is drained.
    send("y");
    EXPECT_EQ(poll(&watch, 1, 1000), 1);
    std::int64_t error = -1;
    TSDeviceRegion got = listener->Read(&error);
    ASSERT_EQ(got.length, 1u);
    // The region stays lent until it is handed back here, so the descriptor is checked for quiet
    // after this call and not right after the Read.
    listener->ReadComplete(got.start, got.length, &error);
    EXPECT_EQ(poll(&watch, 1, 0), 0);

    double cpuSeconds = -1;
    std::int64_t readError = -1;
    ASSERT_TRUE(finishesWithin(20s, [&] {
        std::thread reader([&] {
            timespec a{}, b{};
            // This clock counts processor time of the calling thread alone, so time spent asleep
            // in Read does not add up. Going from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2 s.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            listener->Read(&readError);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            cpuSeconds = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
        });
        // The reader idles for about two seconds, so the limit of 0.02 allows it roughly one
        // percent of that time. A spinning reader would use far more.
        std::this_thread::sleep_for(2s);
        send("z");
        reader.join();
    }));
    EXPECT_EQ(readError, 0);
    EXPECT_LT(cpuSeconds, 0.02) << "an idle reader must sleep, not spin";
}

// A reader blocked without a deadline must be woken by every commit and by
// the close. Many small windows from a thread that pauses now and then make
// the signal and the reader's reset cross often; a reader still waiting long
// after the writer closed is woken here by hand, and that counts as a lost
// wake-up.
TEST_F(IntraProcess, BlockedReaderIsWokenByEveryCommitAndTheClose) {
    for (int round = 0; round < 20; ++round) {
        TSSmartPointer<TSDeviceInstance> listener, connector;
        pair(listener, connector);
        // Two megabytes in pieces of 1 to 300 bytes come to about fourteen thousand commits a
        // round, each a chance for a signal to cross the reader's reset.
        constexpr std::uint64_t kTotal = 2u << 20;
        std::atomic<bool> writerDone{false}, readerDone{false};
        std::uint64_t received = 0;
        std::int64_t lastError = 0;
        bool ordered = true;
        std::thread reader([&] {
            // The expected value wraps from 255 to 0 just as the writer's does. A gap of exactly
            // 256 bytes would pass this check, but the total received would then fall short.
            std::uint8_t expect = 0;
            for (;;) {
                std::int64_t error = 0;
                TSDeviceRegion r = listener->Read(&error);
                // An error is the way out of this loop, so the reader runs until the writer's
                // close reaches it as 11.
                if (error != 0) {
                    lastError = error;
                    break;
                }
                for (std::uint64_t i = 0; i < r.length; ++i)
                    ordered = ordered && std::uint8_t(r.start[i]) == expect++;
                received += r.length;
                listener->ReadComplete(r.start, r.length, &error);
            }
            readerDone = true;
        });
        std::thread writer([&, round] {
            std::minstd_rand random(unsigned(round + 1));
            std::uint8_t next = 0;
            for (std::uint64_t sent = 0; sent < kTotal;) {
                std::int64_t error = 0;
                TSDeviceRegion w = connector->WriteWindow(&error);
                // The piece is limited by the window offered, by what is still to be sent and by
                // the random size, so the total comes out at exactly kTotal.
                std::uint64_t n = std::min<std::uint64_t>({w.length, kTotal - sent, random() % 300 + 1});
                for (std::uint64_t i = 0; i < n; ++i)
                    w.start[i] = char(next++);
                connector->Write(w.start, n, &error);
                if (error != 0)
                    break;
                sent += n;
                if (random() % 64 == 0)
                    std::this_thread::yield();
            }
            connector.release();  // closes the connecting side
            writerDone = true;
        });
        // The writer is joined first, so the twenty seconds below are measured from after the
        // close and a slow writer does not count against the reader.
        writer.join();
        bool rescued = false;
        auto closedAt = std::chrono::steady_clock::now();
        while (!readerDone) {
            std::this_thread::sleep_for(10ms);
            if (std::chrono::steady_clock::now() - closedAt > 20s) {
                // Wake it past the flag, so the test ends instead of hanging.
                rescued = true;
                std::int32_t descriptor = -1;
                (void)listener->Information(kTSSelectorIntraProcessDescriptor, &descriptor, sizeof descriptor);
                char byte = 1;
                (void)!::write(writeEndOf(descriptor), &byte, 1);
            }
        }
        // After the join the plain variables the reader filled in can be read without a race.
        // While it runs, the main thread looks at the atomic flag alone.
        reader.join();
        ASSERT_FALSE(rescued) << "round " << round << ": reader missed its wake-up, " << received << " bytes in";
        EXPECT_EQ(received, kTotal);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(lastError, 11);
    }
}

TEST_F(IntraProcess, OpenCloseCyclesLeaveNothingBehind) {
    // Both devices are locals of the lambda, so a cycle ends by destroying them and must give back
    // its descriptors, memory and queue name.
    auto cycle = [&] {
        TSSmartPointer<TSDeviceInstance> listener, connector;
        pair(listener, connector);
        std::int64_t error = -1;
        TSDeviceRegion w = connector->WriteWindow(&error);
        std::memset(w.start, 'q', 100);
        connector->Write(w.start, 100, &error);
        TSDeviceRegion r = listener->Read(&error);
        listener->ReadComplete(r.start, r.length, &error);
    };
    // Warm-up cycles let one-time allocations happen before the baseline is taken, so that they
    // are not mistaken for growth.
    for (int i = 0; i < 50; ++i)
        cycle();
    std::size_t descriptors = openDescriptors();
    long resident = residentKilobytes();
    for (int i = 0; i < 1000; ++i)
        cycle();
    EXPECT_EQ(openDescriptors(), descriptors);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in quarantine, so resident memory
    // grows whatever the code does; its leak check covers this build.
    (void)resident;
#else
    // The limit of 4096 kilobytes over a thousand cycles is about four kilobytes a cycle, which
    // leaves room for allocator noise but not for a lost buffer of any size above that.
    EXPECT_LT(residentKilobytes() - resident, 4096) << "resident memory grew";
#endif
    // A name left here would belong to a listener that was destroyed without being taken off the
    // list.
    EXPECT_TRUE(TSIntraProcessGlobals::queueNames().empty());
}

} // namespace
}  // namespace intra_process_test
