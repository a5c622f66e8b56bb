#include "TSSharedMemoryDevice.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FailureSupport.h"
#include "SyncTestSupport.h"
#include "TSMutex.h"
#include "TSRandomString.h"
#include "TSSharedMemoryWorld.h"
#include "TSSignalHandlerManager.h"

namespace {

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Five characters of the name alphabet (no 0, 1, l, o) and "_shm".
bool drawnName(const std::string& name) {
    const std::string alphabet = "23456789abcdefghijkmnpqrstuvwxyz";
    if (name.size() != 9 || name.substr(5) != "_shm")
        return false;
    for (int i = 0; i < 5; ++i)
        if (alphabet.find(name[i]) == std::string::npos)
            return false;
    return true;
}

bool shmExists(const std::string& name) { return synctest::exists("/dev/shm/" + name); }

class SharedMemoryDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TSInitializeThreadModule());
        world = std::make_unique<TSSharedMemoryWorld>();
    }
    void TearDown() override {
        connector.reset();
        listener.reset();
        world.reset();
    }

    std::unique_ptr<TSSharedMemoryDevice> make(const std::string& name, std::uint64_t mode,
                                               const std::string& protocol = "") {
        TSDeviceParameters parameters;
        parameters.Name = name.c_str();
        parameters.Mode = mode;
        parameters.Protocol = protocol.c_str();
        return std::unique_ptr<TSSharedMemoryDevice>(
            static_cast<TSSharedMemoryDevice*>(world->CreateDeviceWithParameters(parameters)));
    }
    // A connected pair: listener (drawn name) and connector.
    void connectPair() {
        listener = make("", 2);
        auto accepted = std::async(std::launch::async, [&] { listener->Connect(); });
        connector = make(listener->DeviceName().c_str(), 4);
        connector->Connect();
        ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        accepted.get();
    }
    static void send(TSSharedMemoryDevice& device, const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            char* window = nullptr;
            std::uint64_t length = 0;
            device.WriteWindow(&window, &length);
            ASSERT_NE(window, nullptr);
            std::size_t put = std::min<std::size_t>(length, bytes.size() - at);
            std::memcpy(window, bytes.data() + at, put);
            device.Write(window, put);
            at += put;
        }
    }
    static std::string receive(TSSharedMemoryDevice& device, std::size_t count) {
        std::string got;
        while (got.size() < count) {
            char* data = nullptr;
            std::uint64_t length = 0;
            device.Read(&data, &length);
            std::size_t take = std::min<std::size_t>(length, count - got.size());
            got.append(data, take);
            device.ReadComplete(data, take);
        }
        return got;
    }

    synctest::TemporaryRoot root;
    std::unique_ptr<TSSharedMemoryWorld> world;
    std::unique_ptr<TSSharedMemoryDevice> listener, connector;
};

TEST_F(SharedMemoryDevice, DrawnNameCarriesSegmentRecordAndSyncObjects) {
    const std::set<std::string> before = entries(root.directory);
    connectPair();
    const std::string name = listener->DeviceName().c_str();
    EXPECT_TRUE(drawnName(name)) << name;
    EXPECT_EQ(listener->DeviceNameLength(), 9u);
    EXPECT_TRUE(shmExists(name));
    const std::set<std::string> during = entries(root.directory);
    for (const char* suffix : {"ffrdcon", "ffrmcon", "fffsrdcon", "ffwrcon", "ffwmcon", "fffswrcon", "wrlck", "rdlck",
                               "wrmsglck", "rdmsglck"})
        EXPECT_EQ(during.count(name + suffix), 1u) << suffix;
    EXPECT_EQ(during.count("tsshm-" + name + ".rec"), 1u);
    TSSHMLayoutData* data = listener->memoryLayout->data;
    EXPECT_EQ(data->listenerSyncObjectsReady, 1);
    EXPECT_EQ(data->connectorSyncObjectsReady, 1);
    EXPECT_EQ(data->listenerPending, 0);
    EXPECT_EQ(data->listenerMagicInitializer, TSSHMListenerMagic);
    EXPECT_EQ(data->connectorMagicInitializer, TSSHMConnectorMagic);
    EXPECT_TRUE(listener->ListeningQ());
    EXPECT_FALSE(connector->ListeningQ());
    EXPECT_EQ(listener->BufferSize(), 100000);
    EXPECT_EQ(std::string(listener->ProtocolName().c_str()), "SharedMemory");

    connector.reset();
    listener.reset();
    EXPECT_FALSE(shmExists(name));
    EXPECT_TRUE(synctest::eventually([&] { return entries(root.directory) == before; }))
        << "everything the link made is gone";
}

TEST_F(SharedMemoryDevice, BytesBothWaysAcrossTheRingEnd) {
    connectPair();
    std::string big(250000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + (i >> 9));
    auto reader = std::async(std::launch::async, [&] { return receive(*connector, big.size()); });
    send(*listener, big);
    EXPECT_EQ(reader.get(), big);
    send(*connector, "pong");
    EXPECT_TRUE(listener->HasDataQ());
    EXPECT_EQ(receive(*listener, 4), "pong");
    EXPECT_FALSE(listener->HasDataQ());
}

TEST_F(SharedMemoryDevice, LastAnswerBeforeCloseIsRead) {
    connectPair();
    send(*connector, "last words");
    connector.reset();
    // Bytes first, then the close, however the close was noticed.
    EXPECT_EQ(found_test::failureMessage([&] { EXPECT_EQ(receive(*listener, 10), "last words"); }), "no exception");
    char* data = nullptr;
    std::uint64_t length = 0;
    int code = 0;
    found_test::failureMessage([&] { listener->Read(&data, &length); }, &code);
    EXPECT_EQ(code, 44);
    found_test::failureMessage([&] { listener->HasDataQ(); }, &code);
    EXPECT_EQ(code, 44);
}

TEST_F(SharedMemoryDevice, BothEndsWritingMoreThanARingDoNotDeadlock) {
    connectPair();
    const std::string a(300000, 'a'), b(300000, 'b');
    auto exchange = [](TSSharedMemoryDevice& device, const std::string& out) {
        std::string in;
        std::size_t at = 0;
        while (at < out.size() || in.size() < out.size()) {
            if (at < out.size()) {
                char* window = nullptr;
                std::uint64_t length = 0;
                device.WriteWindow(&window, &length);
                if (window != nullptr) {
                    std::size_t put = std::min<std::size_t>(length, out.size() - at);
                    std::memcpy(window, out.data() + at, put);
                    device.Write(window, put);
                    at += put;
                    continue;
                }
            }
            char* data = nullptr;
            std::uint64_t length = 0;
            device.Read(&data, &length);
            in.append(data, length);
            device.ReadComplete(data, length);
        }
        return in;
    };
    auto other = std::async(std::launch::async, [&] { return exchange(*connector, b); });
    std::string got = exchange(*listener, a);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(got, b);
    EXPECT_EQ(other.get(), a);
}

TEST_F(SharedMemoryDevice, WriterWaitingOnAFullRingTakesRoomOnceSomeIsFree) {
    connectPair();
    char* window = nullptr;
    std::uint64_t length = 0;
    listener->WriteWindow(&window, &length);
    ASSERT_EQ(length, 100000u) << "the whole empty ring";
    std::string full(length, '\0');
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = char(i * 7 + 3);
    std::memcpy(window, full.data(), full.size());
    listener->Write(window, full.size());
    // Full as the peer's reader sees it: no byte free, offsets equal.
    const TSSHMQueueHeader* queue = listener->memoryLayout->writeQueue;
    EXPECT_EQ(TSSHMLoad(queue->freeSpace), 0u);
    EXPECT_EQ(TSSHMLoad(queue->readOffset), TSSHMLoad(queue->writeOffset));
    // The next window waits for the reader, however long it takes.
    auto next = std::async(std::launch::async, [&] {
        char* more = nullptr;
        std::uint64_t room = 0;
        listener->WriteWindow(&more, &room);
        return room;
    });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The reader takes a part; the writer goes on with the room made.
    char* data = nullptr;
    length = 0;
    connector->Read(&data, &length);
    ASSERT_EQ(length, full.size());
    EXPECT_EQ(std::string(data, 1000), full.substr(0, 1000));
    connector->ReadComplete(data, 1000);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GT(next.get(), 0u);
    // What stayed in the ring and what the writer adds now arrive in order.
    auto reader = std::async(std::launch::async, [&] { return receive(*connector, full.size() - 1000 + 4); });
    send(*listener, "tail");
    EXPECT_EQ(reader.get(), full.substr(1000) + "tail");
}

// A reader that keeps to the queue protocol wakes a waiting writer only
// when it takes bytes from a ring it found with no byte free. This one
// works on the segment's words by hand and, to make that moment certain,
// takes bytes only from a full ring (or the rest once the writer is done):
// our writer must fill the ring to the last byte every time it runs out of
// room, and go on when woken.
TEST_F(SharedMemoryDevice, AReaderThatSignalsOnlyFromAFullRingKeepsOurWriterGoing) {
    connectPair();
    constexpr std::uint32_t ring = 100000;
    std::string sent(20u << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = char((i * 2654435761u) >> 13);
    std::atomic<bool> sending{true};
    auto writer = std::async(std::launch::async, [&] {
        // Windows of every size, as a link's stream asks for them.
        std::size_t at = 0, step = 1;
        while (at < sent.size()) {
            char* window = nullptr;
            std::uint64_t length = 0;
            listener->WriteWindow(&window, &length);
            const std::size_t put = std::min<std::size_t>({length, sent.size() - at, step});
            std::memcpy(window, sent.data() + at, put);
            listener->Write(window, put);
            at += put;
            step = step * 3 % 150001 + 1;
        }
        sending.store(false);
    });
    // Queue A of the standard segment: the listener writes it.
    unsigned char* segment = static_cast<unsigned char*>(connector->memorySegment->bytes);
    auto word = [&](std::size_t offset) -> std::uint32_t& { return *reinterpret_cast<std::uint32_t*>(segment + offset); };
    std::uint32_t& readOffset = word(64 + 8);
    std::uint32_t& writeOffset = word(64 + 12);
    std::uint32_t& freeSpace = word(64 + 16);
    const unsigned char* ringBytes = segment + 92;

    std::string got;
    got.reserve(sent.size());
    int fullRings = 0;
    std::uint32_t stoppedAt = ring;
    bool stoppedShort = false;
    while (got.size() < sent.size()) {
        // Our writer runs out of room within moments; the limit only ends a
        // writer that stops short of a full ring. After that, bytes are
        // taken as they come so that the writer finishes all the same.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stoppedShort && TSSHMLoad(freeSpace) != 0 && (sending.load() || TSSHMLoad(freeSpace) == ring)) {
            if (std::chrono::steady_clock::now() > limit) {
                stoppedShort = true;
                stoppedAt = TSSHMLoad(freeSpace);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::uint32_t span = 0, f = 0;
        {
            TSMutex hold(connector->readQueueLock);
            const std::uint32_t r = TSSHMLoad(readOffset), w = TSSHMLoad(writeOffset);
            f = TSSHMLoad(freeSpace);
            if (r >= ring || w >= ring || f > ring)
                break;
            span = f == ring ? 0 : r < w ? w - r : ring - r;
            got.append(reinterpret_cast<const char*>(ringBytes + r), span);
            TSSHMStore(readOffset, (r + span) % ring);
            TSSHMStore(freeSpace, f + span);
        }
        if (f == 0 && span != 0) {
            ++fullRings;
            connector->writeFreeSpaceAvailableCondition->Signal();
        } else if (span == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // A reader that gave up leaves: the writer hears of it and ends.
    if (got.size() < sent.size())
        connector.reset();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(found_test::failureMessage([&] { writer.get(); }), "no exception");
    EXPECT_FALSE(stoppedShort) << "the writer stopped with " << stoppedAt << " bytes free";
    EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
    EXPECT_GE(fullRings, int(sent.size() / ring) - 1);
}

TEST_F(SharedMemoryDevice, PeerRewritingTheSegment) {
    // Word offsets in the standard segment: header words 0-5, queue A (the
    // listener writes, the connector reads) at byte 64, queue B at 100092.
    constexpr std::size_t lengthsWord = 3, ringWord = 4, queueA = 64 / 4, queueB = 100092 / 4;
    constexpr std::size_t readOffset = 2, writeOffset = 3, freeSpace = 4, processID = 5;
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint32_t>> words;
        bool intact;
    };
    const Case cases[] = {
        {"the header's lengths", {{lengthsWord, 0xFFFFFFF0u}, {ringWord, 0x7FFFFFF0u}}, true},
        {"a message nobody handles and a dead writer's process id",
         {{queueA + 0, 12345}, {queueA + 1, 6}, {queueA + processID, 2147483000u}}, true},
        {"free space of both queues set to the ring size",
         {{queueA + freeSpace, 100000}, {queueB + freeSpace, 100000}}, false},
        {"the reader's offset moved, free space to match", {{queueA + readOffset, 3}, {queueA + freeSpace, 99993}},
         false},
        {"offsets far outside the ring", {{queueA + writeOffset, 0x7FFFFFF0u}, {queueB + readOffset, 0xFFFFFFFFu}},
         false},
    };
    for (const Case& c : cases) {
        connectPair();
        send(*listener, "0123456789");
        auto* words = static_cast<std::uint32_t*>(listener->memorySegment->bytes);
        for (const auto& [index, value] : c.words)
            TSSHMStore(words[index], value);
        if (c.intact) {
            // Longer than the watch's period: a process id read again would
            // have marked the link dead by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            EXPECT_EQ(receive(*connector, 10), "0123456789") << c.what;
            send(*connector, "ok");
            EXPECT_EQ(receive(*listener, 2), "ok") << c.what;
            EXPECT_EQ(connector->BufferSize(), 100000) << c.what;
        } else {
            int code = 0;
            char* data = nullptr;
            std::uint64_t length = 0;
            const std::string first = found_test::failureMessage([&] { connector->Read(&data, &length); }, &code);
            EXPECT_EQ(code, 35) << c.what;
            EXPECT_EQ(first.rfind("The shared memory segment was changed against the queue protocol: ", 0), 0u)
                << c.what << ": " << first;
            // Every later call on the link fails the same way.
            const std::function<void()> later[] = {
                [&] { connector->Read(&data, &length); }, [&] { connector->ReadComplete(data, 0); },
                [&] { connector->HasDataQ(); },           [&] { connector->WriteWindow(&data, &length); },
                [&] { connector->Write(data, 0); },       [&] { connector->WriteMessage(1, 1); },
            };
            for (const auto& call : later) {
                code = 0;
                found_test::failureMessage(call, &code);
                EXPECT_EQ(code, 35) << c.what;
            }
            // The listener waiting for an answer hears of it within a wait
            // slice: the connector's flag dropped (44), or its own queue is
            // bad as well (35).
            const auto start = std::chrono::steady_clock::now();
            code = 0;
            found_test::failureMessage([&] { listener->Read(&data, &length); }, &code);
            EXPECT_TRUE(code == 44 || code == 35) << c.what << ": " << code;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
        }
        connector.reset();
        listener.reset();
    }
}

std::atomic<int> handledCode{0}, handledArgument{0};
std::atomic<void*> handledCookie{nullptr};
std::thread::id handlerThread;

TEST_F(SharedMemoryDevice, UrgentMessages) {
    // What an earlier run of this test (--gtest_repeat) handled is not this run's.
    handledCode = 0;
    handledArgument = 0;
    handledCookie = nullptr;
    connectPair();
    // Without a handler the message waits; ReadMessage takes it once.
    listener->WriteMessage(7, 42);
    EXPECT_TRUE(synctest::eventually([&] { return connector->HasMessageQ(); }));
    std::uint64_t code = 0, argument = 0;
    connector->ReadMessage(&code, &argument);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(argument, 42u);
    EXPECT_FALSE(connector->HasMessageQ());
    int failure = 0;
    found_test::failureMessage([&] { connector->ReadMessage(&code, &argument); }, &failure);
    EXPECT_EQ(failure, 18);

    // With one, the event thread delivers it and clears the words.
    int cookie = 0;
    connector->SetMessageHandler(
        [](void* c, int code, int argument) {
            // The code last: the test reads the rest once it sees the code.
            handlerThread = std::this_thread::get_id();
            handledCookie = c;
            handledArgument = argument;
            handledCode = code;
        },
        &cookie);
    listener->WriteMessage(5, 99);
    EXPECT_TRUE(synctest::eventually([] { return handledCode.load() == 5; }));
    EXPECT_EQ(handledArgument, 99);
    EXPECT_EQ(handledCookie, &cookie);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_FALSE(connector->HasMessageQ());
}

TEST_F(SharedMemoryDevice, ConstructionRefusals) {
    listener = make("", 2);
    const std::string taken = listener->DeviceName().c_str();
    struct Case {
        const char* what;
        std::string name;
        std::uint64_t mode;
        std::string protocol;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"no listen or connect bit", "x1_shm", 1, "", 55, "This device supports only Listen and Connect modes."},
        {"another world's protocol", "x1_shm", 2, "TCPIP", 54, "Device does not support named protocol"},
        {"connect without a name", "", 0, "", 61, "Connect mode requires a link name"},
        {"live listener holds the name", taken, 2, "", 59, taken + " already in use by another process."},
        {"a name that would leave the folder", "../evil", 2, "", 61, "../evil is not a usable shared memory link name."},
    };
    for (const Case& c : cases) {
        int code = 0;
        EXPECT_EQ(found_test::failureMessage([&] { make(c.name, c.mode, c.protocol); }, &code), c.message) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
    auto lower = make(("l" + taken).c_str(), 6, "sharedmemory");
    EXPECT_TRUE(lower->ListeningQ()) << "mode 6 listens; protocol case does not matter";

    // A connector finding no listener makes the segment, then Connect gives up at once.
    const std::string lonely = std::string("q") + TSRandomString(6).characters() + "_shm";
    auto early = make(lonely, 4);
    int code = 0;
    EXPECT_EQ(found_test::failureMessage([&] { early->Connect(); }, &code),
              "Connector connecting but listener not found");
    EXPECT_EQ(code, 60);
    // ... a listener takes that segment over; a second connector finds it taken.
    auto late = make(lonely, 2);
    EXPECT_EQ(late->memoryLayout->data->connectorMagicInitializer, TSSHMConnectorMagic);
    EXPECT_EQ(found_test::failureMessage([&] { make(lonely, 4); }, &code), lonely + " already taken.");
    EXPECT_EQ(code, 59);
    early.reset();
    late.reset();
    EXPECT_FALSE(shmExists(lonely));
}

// Plants a segment of `size` bytes with the given header and data words.
void plant(const std::string& name, std::size_t size, const TSSHMLayoutHeader* header,
           std::uint32_t listenerMagic, std::uint32_t connectorMagic, pid_t writer, pid_t reader) {
    int descriptor = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, off_t(size)), 0);
    if (header != nullptr) {
        auto* bytes = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0));
        std::memcpy(bytes, header, sizeof *header);
        TSSHMLayout view;
        if (view.attach(bytes, 0, size) == nullptr) {
            view.resetQueues();
            view.data->listenerMagicInitializer = listenerMagic;
            view.data->connectorMagicInitializer = connectorMagic;
            view.writeQueue->processID = std::uint32_t(writer);
            view.readQueue->processID = std::uint32_t(reader);
        }
        munmap(bytes, size);
    }
    close(descriptor);
}

TEST_F(SharedMemoryDevice, PlantedSegments) {
    const TSSHMLayoutHeader standard = TSSHMLayoutHeader::standard();
    const pid_t dead = 2147483000;
    TSSHMLayoutHeader absurd = standard;
    absurd.bufferLength = 0xFFFFFF00u;
    struct Case {
        const char* what;
        std::size_t size;
        const TSSHMLayoutHeader* header;
        std::uint32_t listenerMagic, connectorMagic;
        pid_t writer, reader;
        int code;  // 0: the listener is made
        const char* message;
        bool recorded = false;  // a record naming the writer and the reader
    };
    const Case cases[] = {
        {"left behind by dead processes", 200120, &standard, TSSHMListenerMagic, 0, dead, dead, 0, ""},
        {"a live listener", 200120, &standard, TSSHMListenerMagic, 0, getppid(), 0, 59, " already in use by another process."},
        {"a live link, its record full", 200120, &standard, TSSHMListenerMagic, TSSHMConnectorMagic, getppid(), 1, 59,
         " already in use by another process.", true},
        {"no magic", 200120, &standard, 0, 0, 0, 0, 59, " unrecognized pre-existing segment."},
        {"a waiting connector's", 200120, &standard, 0, TSSHMConnectorMagic, getppid(), 0, 0, ""},
        {"a short object", 10, nullptr, 0, 0, 0, 0, 61, " not accessible"},
        {"an absurd ring length", 200120, &absurd, 0, 0, 0, 0, 59, " unrecognized pre-existing segment."},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("p") + TSRandomString(6).characters() + "_shm";
        plant(name, c.size, c.header, c.listenerMagic, c.connectorMagic, c.writer, c.reader);
        const std::string record = root.directory + "/tsshm-" + name + ".rec";
        const std::string recordText = std::to_string(c.writer) + ":" + std::to_string(c.reader) + "\n";
        if (c.recorded) {
            std::ofstream(record) << recordText;
            chmod(record.c_str(), 0600);
        }
        int code = 0;
        std::string message = found_test::failureMessage([&] {
            auto device = make(name, 2);
            EXPECT_EQ(device->memoryLayout->writeQueue->processID, std::uint32_t(getpid())) << c.what;
        }, &code);
        if (c.code == 0) {
            EXPECT_EQ(message, "no exception") << c.what;
            EXPECT_FALSE(shmExists(name)) << c.what << ": the listener's close removes it";
        } else {
            EXPECT_EQ(code, c.code) << c.what;
            EXPECT_EQ(message, name + c.message) << c.what;
            EXPECT_TRUE(shmExists(name)) << c.what << ": someone else's segment stays";
            // A refused name's record is as it was: no entry of this
            // process stays, and none of the holders' went.
            std::ifstream in(record);
            const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(synctest::exists(record) ? left : "(none)", c.recorded ? recordText : "(none)") << c.what;
            unlink(record.c_str());
            shm_unlink(("/" + name).c_str());
        }
    }
}

// What the process holds: descriptors, mapped segments, threads, resident kB.
struct Holdings {
    std::size_t descriptors = 0, segments = 0, threads = 0, residentKiB = 0;
    static Holdings now() {
        Holdings h;
        h.descriptors = entries("/proc/self/fd").size();
        h.threads = entries("/proc/self/task").size();
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            h.segments += line.find("/dev/shm/") != std::string::npos;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                h.residentKiB = std::stoul(line.substr(6));
        return h;
    }
};

TEST_F(SharedMemoryDevice, ThousandSequentialPairsLeaveNothingBehind) {
    auto pair = [&] {
        connectPair();
        send(*listener, "x");
        EXPECT_EQ(receive(*connector, 1), "x");
        connector.reset();
        listener.reset();
    };
    for (int i = 0; i < 20; ++i)
        pair();
    const Holdings before = Holdings::now();
    for (int i = 0; i < 1000; ++i)
        pair();
    const Holdings after = Holdings::now();
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.segments, 0u);
    EXPECT_EQ(after.threads, before.threads);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer's quarantine keeps freed memory resident.)
    EXPECT_LT(after.residentKiB, before.residentKiB + 8192);
#endif
}

TEST_F(SharedMemoryDevice, WorldAnswersAndThreads) {
    EXPECT_EQ(world->WorldNumber(), 6);
    EXPECT_EQ(world->BufferSize(), 100000);
    EXPECT_EQ(std::string(world->ProtocolName().c_str()), "SharedMemory");
    // "Jul 19 2023, 05:03:57" and "Jul 19 2023:05:03:57"
    const std::string date = world->BuildDate().c_str();
    ASSERT_EQ(date.size(), 21u) << date;
    EXPECT_EQ(date.substr(11, 2), ", ");
    EXPECT_EQ(date[15], ':');
    EXPECT_EQ(std::string(world->BuildTime().c_str()), date.substr(0, 11) + ":" + date.substr(13));
    TSSignalHandlerList* handlers = world->SignalHandlers();
    std::vector<int> signals;
    for (const TSSignalHandler& handler : *handlers)
        signals.push_back(handler.number());
    EXPECT_EQ(signals, (std::vector<int>{SIGIO, SIGURG, SIGCHLD, SIGSEGV, SIGBUS, SIGHUP, SIGPIPE}));
    world->FreeSignalHandlers(handlers);

    // A stale record and segment of a dead process go when a first world starts.
    world.reset();
    const std::string stale = std::string("s") + TSRandomString(6).characters() + "_shm";
    plant(stale, 200120, nullptr, 0, 0, 0, 0);
    {
        std::ofstream(root.directory + "/tsshm-" + stale + ".rec") << "2147483000:\n";
    }
    world = std::make_unique<TSSharedMemoryWorld>();
    // The sweep removes the segment first and its record just after: wait
    // for both, not for the first alone.
    const std::string record = root.directory + "/tsshm-" + stale + ".rec";
    EXPECT_TRUE(synctest::eventually([&] { return !shmExists(stale) && !synctest::exists(record); }))
        << "segment " << (shmExists(stale) ? "still there" : "gone") << ", record "
        << (synctest::exists(record) ? "still there" : "gone");
}

// A signal that ends a process while another of its threads works on a
// link's ring (the hang-up sent to a kernel as it joins its link): the
// process ends by that signal, not by a fault on a ring taken away under the
// working thread, and leaves nothing: no segment, no segment record, no
// FIFO, lock file or name record.
namespace fatal {

std::atomic<unsigned> passes{0};
std::atomic<unsigned> sink{0};  // keeps the worker's reads

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The world's clean-up as the dispatcher runs it, then a wait until the
// worker has been through the whole ring twice more (or five seconds): on a
// ring taken away it faults long before that.
void hangUpThenWatch(int signal) {
    TSSharedMemoryWorld::fatalSignalHandler(signal);
    const unsigned seen = passes.load();
    const timespec start = now();
    while (passes.load() < seen + 2 && now().tv_sec - start.tv_sec < 5) {
    }
}

[[noreturn]] void child(int report) {
    alarm(30);  // the child's deadline
    if (!TSInitializeThreadModule())
        _exit(10);
    auto* world = new TSSharedMemoryWorld();
    TSSignalHandlerManager* signals = new TSSignalHandlerManager();
    TSSignalHandlerList* handlers = world->SignalHandlers();
    for (const TSSignalHandler& handler : *handlers)
        if (handler.number() != SIGHUP)
            signals->addHandler(handler);
    signals->addFunctionHandler(SIGHUP, &hangUpThenWatch, false);
    signals->startHandlingSignals();

    TSDeviceParameters listen;
    listen.Mode = 2;
    auto* listener = static_cast<TSSharedMemoryDevice*>(world->CreateDeviceWithParameters(listen));
    auto accepted = std::async(std::launch::async, [&] { listener->Connect(); });
    TSDeviceParameters connect;
    connect.Name = listener->DeviceName();
    connect.Mode = 4;
    auto* connector = static_cast<TSSharedMemoryDevice*>(world->CreateDeviceWithParameters(connect));
    connector->Connect();
    accepted.get();

    const volatile unsigned char* ring = static_cast<const unsigned char*>(listener->memorySegment->bytes);
    const std::size_t length = listener->memorySegment->length;
    std::thread([ring, length] {
        sigset_t hangUp;
        sigemptyset(&hangUp);
        sigaddset(&hangUp, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
        for (;;) {
            unsigned sum = 0;
            for (std::size_t i = 0; i < length; i += 64)
                sum += ring[i];
            sink.store(sum, std::memory_order_relaxed);
            passes.fetch_add(1);
        }
    }).detach();
    while (passes.load() == 0) {
    }
    const std::string name = listener->DeviceName().c_str();
    (void)!write(report, name.data(), name.size());
    close(report);
    kill(getpid(), SIGHUP);
    for (;;)
        pause();
}

}  // namespace fatal

TEST(SharedMemoryFatalSignal, HangUpWhileAThreadWorksOnTheRingEndsByItAndLeavesNothing) {
    synctest::TemporaryRoot root;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            fatal::child(report[1]);
        }
        close(report[1]);
        std::string name;
        char buffer[256];
        for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
            name.append(buffer, std::size_t(got));
        close(report[0]);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                FAIL() << "the child did not end";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(name.empty()) << "the child never had a link";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exited with " + std::to_string(WEXITSTATUS(status)));
        EXPECT_FALSE(shmExists(name));
        std::set<std::string> left = entries(root.directory);
        left.erase(".");
        left.erase("..");
        EXPECT_EQ(left, std::set<std::string>{});
        for (const std::string& entry : left)
            unlink((root.directory + "/" + entry).c_str());
        shm_unlink(("/" + name).c_str());
    }
}


// --- a peer that dies while the link is connecting ---------------------------
// Every wait of Connect on the peer ends with the dead-peer error (35) soon
// after the peer's death, and closing the survivor leaves nothing behind.
// The peer is either our own test peer program, killed at the point where
// it waits, or a process that only sleeps, whose part of the segment the
// test writes for it: that fixes the point of its death exactly.
namespace dying {

const std::string peerProgram = std::string(KS_BINARY_DIR) + "/testing/shmpeer/shmpeer";

// A yield function that gives up once the test does: a Connect that never
// notices the death still ends, and the test reports it.
std::atomic<bool> givingUp{false};
std::atomic<int> yieldCalls{0};
int giveUpWhenAsked(void*, TSYieldRecord*) {
    yieldCalls.fetch_add(1);
    return givingUp.load() ? 1 : 0;
}

// Connect on another thread; its failure (message and code) and how long
// after `since` it came. A Connect still waiting after 5 s is told to give
// up and reported as such.
struct Outcome {
    std::string message;
    int code = 0;
    double seconds = 0;
};
class ConnectInBackground {
public:
    explicit ConnectInBackground(TSSharedMemoryDevice& device) : device(device) {
        givingUp = false;
        device.SetYieldFunction(giveUpWhenAsked, nullptr);
        running = std::async(std::launch::async, [&device] {
            Outcome outcome;
            outcome.message = found_test::failureMessage([&] { device.Connect(); }, &outcome.code);
            return outcome;
        });
    }
    // The give-up function is the Connect's only: left on the device, it
    // would back out the test's later reads too, which ask it now and then
    // even when their bytes are there.
    ~ConnectInBackground() {
        givingUp = true;
        if (running.valid())
            running.wait();
        device.SetYieldFunction(nullptr, nullptr);
    }
    Outcome result(std::chrono::steady_clock::time_point since) {
        if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            givingUp = true;
            running.wait();
            Outcome outcome = running.get();
            outcome.message = "still waiting after 5 s, then: " + outcome.message;
            outcome.seconds = 5;
            return outcome;
        }
        Outcome outcome = running.get();
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        return outcome;
    }

private:
    TSSharedMemoryDevice& device;
    std::future<Outcome> running;
};

// Kills the process and reaps it, as the peer's own parent would; the
// moment of the kill.
std::chrono::steady_clock::time_point killAndReap(synctest::Process& peer, int signal) {
    ::kill(peer.id(), signal);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_NE(peer.wait(), -1) << "the peer did not end";
    return killed;
}

// What a connector writes when it claims a listener's segment, in this
// library's order: its process id, then its magic.
void claimAsConnector(TSSHMLayout& listenersView, pid_t connector, bool withMagic) {
    TSSHMStore(listenersView.readQueue->processID, std::uint32_t(connector));
    if (withMagic) {
        TSSHMStore(listenersView.data->connectorMagicInitializer, TSSHMConnectorMagic);
        TSSHMStore(listenersView.data->connectorFeatureLevel, TSSHMFeatureLevel);
    }
}

}  // namespace dying

TEST_F(SharedMemoryDevice, AListenerWhoseConnectorDiesWhileConnectingFailsWithTheDeadPeerError) {
    ASSERT_TRUE(synctest::exists(dying::peerProgram)) << dying::peerProgram;
    const std::set<std::string> before = entries(root.directory);
    struct Case {
        const char* what;
        // Killed while the listener waits; else our test peer, made and
        // killed before the listener's Connect.
        bool claimedOnly;
        int signal;
    };
    const Case cases[] = {
        // Its magic and process id are in the segment, its connected flag
        // not yet; it dies while the listener waits for that flag.
        {"claimed the segment, died before its connected flag", true, SIGKILL},
        // Made (flag set, FIFOs made) and killed before its own Connect;
        // the listener meets a dead peer at every step.
        {"made, killed before it connects", false, SIGKILL},
        // The hang-up also takes its FIFOs, its record and the segment's name.
        {"made, hung up before it connects", false, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener = make("", 2);
        const std::string name = listener->DeviceName().c_str();
        std::unique_ptr<synctest::Process> peer;
        if (c.claimedOnly) {
            peer = std::make_unique<synctest::Process>(std::vector<std::string>{"/bin/sleep", "60"});
        } else {
            peer = std::make_unique<synctest::Process>(
                std::vector<std::string>{dying::peerProgram, "connect", name, "wait"});
            ASSERT_EQ(peer->readLine(), "NAME " + name);
        }
        std::chrono::steady_clock::time_point killed;
        if (!c.claimedOnly)
            killed = dying::killAndReap(*peer, c.signal);
        dying::Outcome outcome;
        {
            dying::ConnectInBackground connecting(*listener);
            if (c.claimedOnly) {
                dying::claimAsConnector(*listener->memoryLayout, peer->id(), true);
                // Waiting: the yield function is called between looks.
                dying::yieldCalls = 0;
                ASSERT_TRUE(synctest::eventually([] { return dying::yieldCalls.load() >= 3; }));
                killed = dying::killAndReap(*peer, c.signal);
            }
            outcome = connecting.result(killed);
        }
        EXPECT_EQ(outcome.code, 35) << outcome.message;
        EXPECT_EQ(outcome.message, "Connect detected the death of the peer.");
        EXPECT_LT(outcome.seconds, 1.5);
        listener.reset();
        EXPECT_FALSE(shmExists(name));
        EXPECT_TRUE(synctest::eventually([&] { return entries(root.directory) == before; }))
            << "everything the link made is gone";
    }
}

TEST_F(SharedMemoryDevice, AListenerWhoseConnectorDiesBeforeJoiningTheConnectionPointFailsWithTheDeadPeerError) {
    // The connector's steps up to its ready flag, written for a process that
    // only sleeps: its FIFOs, its claim, its flags. It dies while the
    // listener waits for it to join the connection point.
    const std::set<std::string> before = entries(root.directory);
    listener = make("", 2);
    const std::string name = listener->DeviceName().c_str();
    synctest::Process peer({"/bin/sleep", "60"});
    const std::vector<std::string> fifos = {name + "ffwrcon", name + "ffwmcon", name + "fffswrcon"};
    for (const std::string& fifo : fifos)
        ASSERT_EQ(mkfifo((root.directory + "/" + fifo).c_str(), 0600), 0);
    TSSHMLayout& view = *listener->memoryLayout;
    dying::claimAsConnector(view, peer.id(), true);
    TSSHMStore(view.data->connectorConnected, std::int16_t(1));
    dying::Outcome outcome;
    {
        dying::ConnectInBackground connecting(*listener);
        ASSERT_TRUE(synctest::eventually([&] { return TSSHMLoad(view.data->listenerSyncObjectsReady) == 1; }));
        const std::size_t threads = Holdings::now().threads;
        TSSHMStore(view.data->connectorSyncObjectsReady, std::int16_t(1));
        // Past the handshake the listener starts its event thread, then waits
        // for the connector to join.
        ASSERT_TRUE(synctest::eventually([&] { return Holdings::now().threads > threads; }));
        outcome = connecting.result(dying::killAndReap(peer, SIGKILL));
    }
    EXPECT_EQ(outcome.code, 35) << outcome.message;
    EXPECT_EQ(outcome.message, "Connect detected the death of the peer.");
    EXPECT_LT(outcome.seconds, 1.0);
    listener.reset();
    for (const std::string& fifo : fifos)
        unlink((root.directory + "/" + fifo).c_str());
    EXPECT_FALSE(shmExists(name));
    EXPECT_TRUE(synctest::eventually([&] { return entries(root.directory) == before; }))
        << "everything the link made is gone";
}

TEST_F(SharedMemoryDevice, AConnectorThatDiedBeforeItsClaimLeavesTheSegmentToTheNext) {
    // A connector that died before its magic was written has not claimed the
    // segment: the listener goes on waiting, and the next connector takes
    // the segment over and connects.
    for (bool processIdWritten : {false, true}) {
        SCOPED_TRACE(processIdWritten ? "its process id written" : "nothing written");
        listener = make("", 2);
        const std::string name = listener->DeviceName().c_str();
        synctest::Process peer({"/bin/sleep", "60"});
        if (processIdWritten)
            dying::claimAsConnector(*listener->memoryLayout, peer.id(), false);
        (void)dying::killAndReap(peer, SIGKILL);
        dying::Outcome outcome;
        {
            dying::ConnectInBackground connecting(*listener);
            // Several looks of the listener at the segment first.
            dying::yieldCalls = 0;
            ASSERT_TRUE(synctest::eventually([] { return dying::yieldCalls.load() >= 10; }));
            connector = make(name, 4);
            connector->Connect();
            outcome = connecting.result(std::chrono::steady_clock::now());
        }
        EXPECT_EQ(outcome.message, "no exception");
        send(*connector, "ok");
        EXPECT_EQ(receive(*listener, 2), "ok");
        connector.reset();
        listener.reset();
    }
}

TEST_F(SharedMemoryDevice, AConnectorWhoseListenerDiesWhileConnectingFailsWithTheDeadPeerError) {
    ASSERT_TRUE(synctest::exists(dying::peerProgram)) << dying::peerProgram;
    const std::set<std::string> before = entries(root.directory);
    struct Case {
        const char* what;
        bool ourPeer;
        int signal;
    };
    const Case cases[] = {
        // A listener of ours, killed after both ends were made; the
        // connector meets a dead listener at every step.
        {"made, killed before it connects", true, SIGKILL},
        {"made, hung up before it connects", true, SIGHUP},
        // A listener of another program that says it is on its way
        // (listenerPending) and dies before its connected flag: the one case
        // in which our connector waits for the listener to attach.
        {"pending, died before its connected flag", false, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        std::unique_ptr<synctest::Process> peer;
        if (c.ourPeer) {
            peer = std::make_unique<synctest::Process>(
                std::vector<std::string>{dying::peerProgram, "listen", "-", "wait"});
            const std::string line = peer->readLine();
            ASSERT_EQ(line.rfind("NAME ", 0), 0u) << line;
            name = line.substr(5);
            connector = make(name, 4);
        } else {
            peer = std::make_unique<synctest::Process>(std::vector<std::string>{"/bin/sleep", "60"});
            name = std::string("d") + TSRandomString(6).characters() + "_shm";
            const TSSHMLayoutHeader standard = TSSHMLayoutHeader::standard();
            plant(name, 200120, &standard, TSSHMListenerMagic, 0, peer->id(), 0);
            connector = make(name, 4);
            TSSHMStore(connector->memoryLayout->data->listenerPending, std::int16_t(1));
        }
        std::chrono::steady_clock::time_point killed;
        if (c.ourPeer)
            killed = dying::killAndReap(*peer, c.signal);
        dying::Outcome outcome;
        {
            dying::ConnectInBackground connecting(*connector);
            if (!c.ourPeer) {
                dying::yieldCalls = 0;
                ASSERT_TRUE(synctest::eventually([] { return dying::yieldCalls.load() >= 3; }));
                killed = dying::killAndReap(*peer, c.signal);
            }
            outcome = connecting.result(killed);
        }
        EXPECT_EQ(outcome.code, 35) << outcome.message;
        EXPECT_EQ(outcome.message, "Connect detected the death of the peer.");
        EXPECT_LT(outcome.seconds, 1.5);
        connector.reset();
        EXPECT_FALSE(shmExists(name));
        EXPECT_TRUE(synctest::eventually([&] { return entries(root.directory) == before; }))
            << "everything the link made is gone";
        shm_unlink(("/" + name).c_str());
    }
}

TEST_F(SharedMemoryDevice, AListenerPollingForItsConnectorHearsOfItsDeath) {
    // A program that waits for its listener's peer on the device's
    // descriptor, and calls Connect once the device says it is ready.
    listener = make("", 2);
    synctest::Process peer({"/bin/sleep", "60"});
    dying::claimAsConnector(*listener->memoryLayout, peer.id(), true);
    EXPECT_FALSE(listener->ConnectReadyQ());
    (void)dying::killAndReap(peer, SIGKILL);
    pollfd descriptor{listener->Descriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&descriptor, 1, 3000), 1) << "the descriptor was never woken";
    EXPECT_TRUE(listener->ConnectReadyQ());
    int code = 0;
    EXPECT_EQ(found_test::failureMessage([&] { listener->Connect(); }, &code),
              "Connect detected the death of the peer.");
    EXPECT_EQ(code, 35);
}

}  // namespace
