// The TCP/IP device against python3 peers written from the wire description,
// and the device's own edges: link names, headers, construction failures,
// messages, close and bulk transfer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/NetworkTestSupport.h"
#include "TransportTestSupport.h"
#include "TSException.h"
#include "TSLinkSigpipe.h"
#include "TSSignalHandlerManager.h"
#include "TSDeviceRequest.h"
#include "TSTCPIPDevice.h"
#include "TSTCPIPDeviceInterface.h"
#include "TSTCPIPWire.h"
#include "TSTCPIPWorld.h"

namespace {

using net_test::PythonPeer;

std::string packed(const std::string& protocol, std::uint64_t mode, const std::string& name,
                   std::uint64_t options, const std::string& location = "") {
    std::string text;
    for (const std::string& field : {protocol, std::to_string(mode), name, location, std::string(),
                                     std::to_string(options)}) {
        text += field;
        text += '\0';
    }
    return text;
}

// The world's SIGIO and SIGURG handlers, as an environment installs them
// (the fatal-signal ones stay out of the test program).
void installMessageSignals() {
    struct sigaction action {};
    action.sa_handler = &TSTCPIPWorld::handleSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
}

struct Received {
    std::atomic<int> calls{0};
    std::atomic<int> code{0};
    std::atomic<int> argument{0};
    std::atomic<int> firstCode{0};
    std::atomic<int> firstArgument{0};
};

void recordMessage(void* cookie, int code, int argument) {
    auto* r = static_cast<Received*>(cookie);
    if (r->calls.load() == 0) {
        r->firstCode = code;
        r->firstArgument = argument;
    }
    r->code = code;
    r->argument = argument;
    r->calls.fetch_add(1);
}

using net_test::within;

void writeAll(TSDevice& device, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        char* window = nullptr;
        std::uint64_t length = 0;
        device.WriteWindow(&window, &length);
        std::size_t n = std::min<std::size_t>(length, text.size() - done);
        std::memcpy(window, text.data() + done, n);
        device.Write(window, n);
        done += n;
    }
}

std::string readLine(TSDevice& device) {
    std::string text;
    while (text.empty() || text.back() != '\n') {
        char* data = nullptr;
        std::uint64_t length = 0;
        device.Read(&data, &length);
        if (length == 0 && !device.AliveQ())
            break;
        text.append(data ? data : "", length);
    }
    return text;
}

std::string peerProgram(const std::string& mode) {
    return "import sys; sys.argv = ['tcpip_peer', '" + mode + "']; exec(open('" + std::string(KS_SOURCE_DIR) +
           "/tests/Tessaron/device/tcpip/tcpip_peer.py').read())";
}

std::string field(const std::string& json, const std::string& key) {
    std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "<missing " + key + ">";
    at += key.size() + 4;
    std::size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
    if (json[at] == '[')
        end = json.find(']', at) + 1;
    return json.substr(at, end - at);
}

// Our listening sockets, as `ss` reports them for this process.
std::string ourListeners() {
    std::string command = "ss -tlnpH 2>/dev/null | grep 'pid=" + std::to_string(getpid()) + ",' || true";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

// A listening and a connecting device (new model) of `world`, connected.
std::pair<std::unique_ptr<TSTCPIPDevice>, std::unique_ptr<TSTCPIPDevice>> connectedPair(TSTCPIPWorld& world) {
    std::string listen = packed("TCPIP", kTSLinkModeListen, "", 0x100000, "127.0.0.1");
    std::unique_ptr<TSTCPIPDevice> a(static_cast<TSTCPIPDevice*>(world.CreateDevice(listen.c_str())));
    std::string name(a->DeviceName());
    std::string connect = packed("TCPIP", kTSLinkModeConnect, name.substr(0, name.find('@')), 0x100000, "127.0.0.1");
    std::unique_ptr<TSTCPIPDevice> b(static_cast<TSTCPIPDevice*>(world.CreateDevice(connect.c_str())));
    std::thread accepting([&] { a->Connect(); });
    b->Connect();
    accepting.join();
    return {std::move(a), std::move(b)};
}

class TCPIPDeviceTest : public ::testing::Test {
protected:
    // SIGIO may come on any thread that does not block it, and it breaks
    // the harness's own waits on its python peers (poll gives EINTR): the
    // test's thread blocks it once the world's signal thread runs.
    void SetUp() override {
        installMessageSignals();
        world = std::make_unique<TSTCPIPWorld>();
        sigset_t messageSignals;
        sigemptyset(&messageSignals);
        sigaddset(&messageSignals, SIGIO);
        sigaddset(&messageSignals, SIGURG);
        pthread_sigmask(SIG_BLOCK, &messageSignals, &earlierMask);
    }
    void TearDown() override {
        world.reset();
        pthread_sigmask(SIG_SETMASK, &earlierMask, nullptr);
    }
    sigset_t earlierMask;

    std::unique_ptr<TSTCPIPDevice> make(std::uint64_t mode, const std::string& name, std::uint64_t options) {
        std::string text = packed("TCPIP", mode, name, options, "127.0.0.1");
        return std::unique_ptr<TSTCPIPDevice>(static_cast<TSTCPIPDevice*>(world->CreateDevice(text.c_str())));
    }

    std::unique_ptr<TSTCPIPWorld> world;
};

} // namespace

TEST(TCPIPLinkName, ParseTable) {
    struct Row {
        const char *name, *location, *host, *data, *mesg;
    } rows[] = {
        {"5000", "", "", "5000", ""},
        {"5000,5001", "", "", "5000", "5001"},
        {"5000@hostA,5001@hostB", "", "hostA", "5000", "5001"},
        {"5000@hostA,5001", "", "hostA", "5000", "5001"},
        {"5000,5001@hostA", "", "hostA", "5000,5001", "5001@hostA"},
        {"5000@fe80::1%eth0", "", "fe80::1%eth0", "5000", ""},
        {"5000@hostA", "hostC", "hostC", "5000", ""},
        {"", "", "", "", ""},
        {"5000@", "", "", "5000", ""},
    };
    for (const Row& r : rows) {
        TSNameAndPorts nap = TSNameAndPorts::parse(r.name, r.location);
        EXPECT_EQ(nap.Hostname, r.host) << r.name;
        EXPECT_EQ(nap.DataPort, r.data) << r.name;
        EXPECT_EQ(nap.MesgPort, r.mesg) << r.name;
    }
    EXPECT_EQ(TSTCPIPOldReplyPort("msg_port=47001Y"), "47001");
    EXPECT_EQ(TSTCPIPOldReplyPort("OKY"), "OK");
}

TEST_F(TCPIPDeviceTest, DeviceNamesOfListeners) {
    auto fresh = make(kTSLinkModeListen, "", 0x100000);
    std::string name(fresh->DeviceName());
    EXPECT_NE(name.find("@127.0.0.1"), std::string::npos) << name;
    EXPECT_EQ(name.find(','), std::string::npos) << name;
    auto old = make(kTSLinkModeListen, "", 0);
    std::string oldName(old->DeviceName());
    std::size_t comma = oldName.find(',');
    ASSERT_NE(comma, std::string::npos) << oldName;
    EXPECT_EQ(oldName.substr(comma), "," + oldName.substr(comma + 1, oldName.find('@', comma) - comma - 1) +
                                         "@127.0.0.1");
    EXPECT_EQ(&old->DeviceName(), &old->DeviceName());
    EXPECT_EQ(world->WorldNumber(), 6);
    EXPECT_EQ(world->BufferSize(), 0);
    EXPECT_EQ(std::string(world->BuildDate()).rfind("TCPIP Device: version(3.0.0) built(", 0), 0u);
}

TEST_F(TCPIPDeviceTest, ConstructionFailuresLeaveNoListener) {
    // A port of ours that is taken, for the address-in-use row.
    auto taken = make(kTSLinkModeListen, "", 0x100000);
    std::string busy(taken->DeviceName());
    busy = busy.substr(0, busy.find('@'));
    struct Row {
        std::string protocol;
        std::uint64_t mode;
        std::string name;
        std::uint64_t options;
        std::string location;
        int code;
    } rows[] = {
        {"TCP", kTSLinkModeListen, "", 0, "127.0.0.1", 54},
        {"TCPIP", kTSLinkModeLaunch, "", 0, "127.0.0.1", 55},
        {"TCPIP", kTSLinkModeListen, "", 4, "127.0.0.1", 3},
        {"TCPIP", kTSLinkModeListen, "", 0x100000 | 0x10000, "127.0.0.1", 3},
        {"TCPIP", kTSLinkModeListen, "", 0x10000, "127.0.0.1", 61},
        {"TCPIP", kTSLinkModeConnect, "", 0x100000, "127.0.0.1", 61},
        {"TCPIP", kTSLinkModeConnect, "", 0, "127.0.0.1", 3},
        {"TCPIP", kTSLinkModeListen, busy, 0x100000, "127.0.0.1", 59},
        {"TCPIP", kTSLinkModeListen, "0," + busy, 0, "127.0.0.1", 59},
    };
    taken.reset();
    for (const Row& r : rows) {
        if (r.code == 59)
            taken = make(kTSLinkModeListen, busy, 0x100000);
        std::string text = packed(r.protocol, r.mode, r.name, r.options, r.location);
        int code = 0;
        try {
            delete world->CreateDevice(text.c_str());
        } catch (const TSException& failure) {
            code = failure.code();
        }
        EXPECT_EQ(code, r.code) << r.protocol << " " << r.mode << " " << r.name << " " << r.options;
        taken.reset();
        EXPECT_EQ(ourListeners(), "") << r.name;
    }
    // "tcpip" is the same protocol.
    std::string lower = packed("tcpip", kTSLinkModeListen, "", 0x100000, "127.0.0.1");
    delete world->CreateDevice(lower.c_str());
}

namespace {

// One exchange with a python peer: ours connects or listens, one message
// and one line each way, then ours closes with a last line unsent.
void exchange(TCPIPDeviceTest* test, std::unique_ptr<TSTCPIPDevice> device, PythonPeer& peer, Received& got) {
    device->SetMessageHandler(&recordMessage, &got);
    device->Connect();
    EXPECT_TRUE(device->AliveQ());
    device->WriteMessage(6, 88);
    writeAll(*device, "from-ours\n");
    EXPECT_EQ(readLine(*device), "from-python\n");
    EXPECT_TRUE(within(2000, [&] { return got.calls.load() > 0; }));
    EXPECT_EQ(got.code.load(), 5);
    EXPECT_EQ(got.argument.load(), 77);
    EXPECT_EQ(peer.line(), "EXCHANGED");
    writeAll(*device, "last-data");
    device.reset();
    (void)test;
}

} // namespace

TEST_F(TCPIPDeviceTest, PythonPeersOfEveryModelAndSide) {
    struct Row {
        const char* peerMode;
        bool oursListens;
        std::uint64_t options;
    } rows[] = {
        {"new-connect", true, 0x100000},
        {"new-listen", false, 0x100000},
        {"uuid-listen", false, 4},
        {"old-connect", true, 0},
        {"old-listen", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.peerMode);
        PythonPeer peer(peerProgram(r.peerMode), 30);
        Received got;
        std::unique_ptr<TSTCPIPDevice> device;
        if (r.oursListens) {
            device = make(kTSLinkModeListen, "", r.options);
            std::string name(device->DeviceName());
            peer.send("PORT " + name.substr(0, name.find('@')) + "\n");
        } else {
            std::string line = peer.line();
            ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
            device = make(kTSLinkModeConnect, line.substr(5), r.options);
        }
        exchange(this, std::move(device), peer, got);
        std::string result = peer.line();
        ASSERT_EQ(result.rfind("RESULT ", 0), 0u) << result;
        EXPECT_EQ(field(result, "message"), "[6, 88]") << result;
        EXPECT_EQ(field(result, "data"), "\"from-ours\\n\"") << result;
        EXPECT_EQ(field(result, "tail"), "\"last-data\"") << result;
        EXPECT_EQ(field(result, "mesg_tail"), "\"00000009\"") << result;
        if (r.options != 0) {
            EXPECT_EQ(field(result, "header"), "\"03000000000000000000000000000000\"") << result;
        }
        if (r.options == 4) {
            EXPECT_EQ(field(result, "preambles_ok"), "true") << result;
        }
        if (std::string(r.peerMode) == "old-listen") {
            EXPECT_EQ(field(result, "request"), "\"need_msg_portY\"") << result;
        }
        if (std::string(r.peerMode) == "old-connect") {
            EXPECT_NE(field(result, "reply").find("msg_port="), std::string::npos) << result;
        }
    }
}

namespace {

// Two ends of a byte stream as end points, for the header tests.
struct StreamPair {
    StreamPair() {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        ours = TSEndPoint(TSSocket(ends[0], AF_UNIX, 1, 0), TSIPAddress());
        peer = ends[1];
    }
    ~StreamPair() {
        if (peer >= 0)
            close(peer);
    }
    TSEndPoint ours;
    int peer = -1;
};

int backOutAfterTwo(void* cookie, TSYieldRecord*) { return ++*static_cast<int*>(cookie) > 2 ? 1 : 0; }

int headerFailure(StreamPair& pair, TSYieldFunction yield = nullptr, void* cookie = nullptr) {
    TSTCPIPDeviceHeader header;
    header.YieldFunction = yield;
    header.YieldCookie = cookie;
    try {
        pair.ours >> header;
    } catch (const TSException& failure) {
        return failure.code();
    }
    return 0;
}

} // namespace

TEST(TCPIPHeader, ReadByteByByteAndItsFailures) {
    {
        StreamPair pair;
        std::thread slow([&] {
            const unsigned char bytes[16] = {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
            for (unsigned char b : bytes) {
                (void)!write(pair.peer, &b, 1);
                usleep(2000);
            }
        });
        TSTCPIPDeviceHeader header;
        pair.ours >> header;
        slow.join();
        EXPECT_EQ(header.Version.majorNumber(), 3u);
        EXPECT_EQ(header.Version.minorNumber(), 1u);
        EXPECT_EQ(header.Version.revisionNumber(), 2u);
        EXPECT_EQ(header.PayloadSize, 0);
    }
    {
        // A payload no peer of ours sends: refused before any allocation or wait.
        StreamPair pair;
        const std::uint32_t words[4] = {3, 0, 0, 0x7FFFFFFF};
        (void)!write(pair.peer, words, sizeof words);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(headerFailure(pair), 34);
        EXPECT_LT(net_test::secondsSince(start), 1.0);
    }
    {
        StreamPair pair;
        (void)!write(pair.peer, "\x03\0\0\0\0\0\0\0\0\0", 10);
        close(pair.peer);
        pair.peer = -1;
        EXPECT_EQ(headerFailure(pair), 35);
    }
    {
        // A silent peer: the yield function's answer ends the wait.
        StreamPair pair;
        int calls = 0;
        EXPECT_EQ(headerFailure(pair, &backOutAfterTwo, &calls), 9);
        EXPECT_GT(calls, 2);
    }
    {
        // What we send: the 16 bytes 03 00 .. 00, whatever else the header held.
        StreamPair pair;
        TSTCPIPDeviceHeader own;
        TSTCPIPDeviceHeader::fillOwn(own, nullptr, nullptr);
        pair.ours << own;
        unsigned char bytes[32];
        ssize_t n = read(pair.peer, bytes, sizeof bytes);
        ASSERT_EQ(n, 16);
        EXPECT_EQ(bytes[0], 3);
        for (int i = 1; i < 16; ++i)
            EXPECT_EQ(bytes[i], 0) << i;
    }
}

TEST_F(TCPIPDeviceTest, MessagesFromPythonReachTheHandler) {
    PythonPeer peer(peerProgram("messages"), 30);
    auto device = make(kTSLinkModeListen, "", 0x100000);
    std::string name(device->DeviceName());
    peer.send("PORT " + name.substr(0, name.find('@')) + "\n");
    Received got;
    device->SetMessageHandler(&recordMessage, &got);
    device->Connect();
    ASSERT_EQ(peer.line(), "SENT");
    EXPECT_TRUE(within(2000, [&] { return got.calls.load() >= 2; }));
    EXPECT_EQ(got.calls.load(), 2);
    // The argument came 50 ms after its code and still belongs to it.
    EXPECT_EQ(got.firstCode.load(), 5);
    EXPECT_EQ(got.firstArgument.load(), 77);
    // The argument 9 of the second message is a message like any other.
    EXPECT_EQ(got.code.load(), 7);
    EXPECT_EQ(got.argument.load(), 9);
    EXPECT_TRUE(device->connectedQ());
    peer.send("go\n");
    EXPECT_TRUE(within(2000, [&] { return !device->connectedQ(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.calls.load(), 2) << "code 1 ends the link without a handler call";
    char* window = nullptr;
    std::uint64_t length = 0;
    int code = 0;
    try {
        device->WriteWindow(&window, &length);
    } catch (const TSException& failure) {
        code = failure.code();
    }
    EXPECT_EQ(code, 44);
}

namespace {

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return bytes;
}

std::string readBytes(TSDevice& device, std::size_t size) {
    std::string got;
    got.reserve(size);
    while (got.size() < size) {
        char* data = nullptr;
        std::uint64_t length = 0;
        device.Read(&data, &length);
        if (length == 0 && !device.AliveQ())
            break;
        got.append(data ? data : "", length);
    }
    return got;
}

} // namespace

TEST_F(TCPIPDeviceTest, BulkBothWaysAtOnceOursToOurs) {
    const std::size_t size = 64u << 20;
    auto devices = connectedPair(*world);
    auto& listener = devices.first;
    auto& connector = devices.second;
    std::string a = pattern(size, 1), b = pattern(size, 2);
    std::string gotA, gotB;
    std::thread one([&] { writeAll(*listener, a); });
    std::thread two([&] { writeAll(*connector, b); });
    std::thread readOne([&] { gotB = readBytes(*listener, size); });
    gotA = readBytes(*connector, size);
    readOne.join();
    one.join();
    two.join();
    EXPECT_EQ(sha256Hex(gotA), sha256Hex(a));
    EXPECT_EQ(sha256Hex(gotB), sha256Hex(b));
}

TEST_F(TCPIPDeviceTest, BulkBothWaysWithPython) {
    const std::size_t size = 64u << 20;
    PythonPeer peer(
        "import sys; sys.argv = ['tcpip_peer', 'bulk', '" + std::to_string(size) + "']; exec(open('" +
            std::string(KS_SOURCE_DIR) + "/tests/Tessaron/device/tcpip/tcpip_peer.py').read())",
        120);
    auto device = make(kTSLinkModeListen, "", 0x100000);
    std::string name(device->DeviceName());
    peer.send("PORT " + name.substr(0, name.find('@')) + "\n");
    device->Connect();
    std::string ours;
    ours.reserve(size);
    std::string block(65536, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = char((i * 7 + 3) & 0xFF);
    std::string mine = pattern(size, 3);
    std::thread sender([&] { writeAll(*device, mine); });
    std::string got = readBytes(*device, size);
    sender.join();
    std::string expectedFromPython;
    expectedFromPython.reserve(size);
    while (expectedFromPython.size() < size)
        expectedFromPython += block.substr(0, std::min(block.size(), size - expectedFromPython.size()));
    EXPECT_EQ(sha256Hex(got), sha256Hex(expectedFromPython));
    std::string line = peer.line();
    EXPECT_EQ(line, "DIGESTS " + sha256Hex(expectedFromPython) + " " + sha256Hex(mine) + " " + std::to_string(size));
    device.reset();
    EXPECT_EQ(peer.line(), "RESULT {}");
}

// A writer far ahead of its reader waits while the reader takes bytes, but
// a reader that stops taking them holds up no write: the rest waits in memory
// and all of it still arrives intact, whether the reader comes back after the
// writer is done or keeps pausing (longer than a writer waits for progress)
// between bursts.
TEST_F(TCPIPDeviceTest, AReaderThatStopsHoldsUpNoWriter) {
    struct Case {
        const char* what;
        bool burstsWhileWriting;
    };
    for (Case c : {Case{"reader starts after the writes", false}, Case{"reader pauses between bursts", true}}) {
        SCOPED_TRACE(c.what);
        const std::size_t size = 24u << 20;
        auto devices = connectedPair(*world);
        auto& listener = devices.first;
        auto& connector = devices.second;
        std::string data = pattern(size, c.burstsWhileWriting ? 6 : 5);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            writeAll(*connector, data);
            written.store(true);
        });
        std::string got;
        if (c.burstsWhileWriting) {
            while (got.size() < size) {
                got += readBytes(*listener, std::min<std::size_t>(1u << 20, size - got.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
        } else {
            EXPECT_TRUE(within(15000, [&] { return written.load(); })) << "writes wait for a reader that stopped";
        }
        got += readBytes(*listener, size - std::min(size, got.size()));
        writer.join();
        EXPECT_TRUE(written.load());
        EXPECT_EQ(got.size(), size);
        EXPECT_EQ(sha256Hex(got), sha256Hex(data));
    }
}

TEST_F(TCPIPDeviceTest, PeerKilledMidTransferGivesOneErrorQuickly) {
    PythonPeer peer(peerProgram("stream"), 30);
    auto device = make(kTSLinkModeListen, "", 0x100000);
    std::string name(device->DeviceName());
    peer.send("PORT " + name.substr(0, name.find('@')) + "\n");
    device->Connect();
    std::string line = peer.line();
    ASSERT_EQ(line.rfind("PID ", 0), 0u) << line;
    pid_t python = std::stoi(line.substr(4));
    std::string chunk(1 << 20, 'y');
    std::atomic<bool> writing{true};
    std::atomic<int> writeFailures{0};
    std::thread writer([&] {
        try {
            while (writing.load())
                writeAll(*device, chunk);
        } catch (const TSException& failure) {
            EXPECT_EQ(failure.code(), 44);
            writeFailures.fetch_add(1);
        }
    });
    EXPECT_GE(readBytes(*device, 4u << 20).size(), 4u << 20);
    auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(python, SIGKILL), 0);
    int readFailures = 0;
    try {
        for (;;)
            readBytes(*device, 1 << 20);
    } catch (const TSException& failure) {
        EXPECT_EQ(failure.code(), 44);
        ++readFailures;
    }
    double seconds = net_test::secondsSince(killed);
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(readFailures, 1);
    EXPECT_TRUE(within(1500, [&] { return writeFailures.load() == 1; }));
    writing = false;
    writer.join();
    EXPECT_FALSE(device->AliveQ() && device->connectedQ());
}

namespace {

using net_test::descriptorCount;
using net_test::residentKiB;

} // namespace

TEST(TCPIPWorldThreads, OneSignalThreadInterfaceThreadsPerWorldAllJoined) {
    installMessageSignals();
    int before = threadCount();
    // A thread that was joined (the test's own accept thread among them)
    // may still be listed for a moment on a busy machine: each count is
    // the one the process settles at.
    auto settlesAt = [&](int expected) { return within(10000, [&] { return threadCount() == expected; }); };
    {
        auto one = std::make_unique<TSTCPIPWorld>();
        auto two = std::make_unique<TSTCPIPWorld>();
        EXPECT_TRUE(settlesAt(before + 1)) << "one signal thread for the process: " << threadCount();
        {
            auto pair = connectedPair(*one);
            // An interface thread for the world, a write thread per device.
            EXPECT_TRUE(settlesAt(before + 1 + 1 + 2)) << threadCount();
        }
        EXPECT_TRUE(settlesAt(before + 1 + 1)) << threadCount();
        {
            auto pair = connectedPair(*two);
            EXPECT_TRUE(settlesAt(before + 1 + 2 + 2)) << threadCount();
        }
        EXPECT_TRUE(settlesAt(before + 3)) << threadCount();
        one.reset();
        EXPECT_TRUE(TSTCPIPWorld::signalThreadRunningQ()) << "the other world still needs it";
        EXPECT_TRUE(settlesAt(before + 2)) << threadCount();
    }
    EXPECT_FALSE(TSTCPIPWorld::signalThreadRunningQ());
    EXPECT_TRUE(settlesAt(before)) << threadCount();
    // A world made afterwards starts its own signal thread again.
    TSTCPIPWorld again;
    EXPECT_TRUE(TSTCPIPWorld::signalThreadRunningQ());
}

TEST_F(TCPIPDeviceTest, ThousandSequentialLinksLeaveNothingBehind) {
    auto exchangeOnce = [&] {
        auto pair = connectedPair(*world);
        writeAll(*pair.first, "ping\n");
        ASSERT_EQ(readLine(*pair.second), "ping\n");
    };
    for (int i = 0; i < 20; ++i)
        exchangeOnce();
    int descriptors = descriptorCount();
    long rss = residentKiB();
    for (int i = 0; i < 1000; ++i)
        exchangeOnce();
    EXPECT_EQ(descriptorCount(), descriptors);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in quarantine, so resident memory
    // grows by design; its leak check at exit stands in for this one.
    (void)rss;
#else
    EXPECT_LT(residentKiB() - rss, 8 * 1024) << "KiB grown over 1000 links";
#endif
}

namespace {

int connectFrom(const char* source, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(s);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    timeval limit{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
}

std::string recvExactly(int s, std::size_t n) {
    std::string got;
    char buffer[256];
    while (got.size() < n) {
        ssize_t count = ::recv(s, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (count <= 0)
            break;
        got.append(buffer, std::size_t(count));
    }
    return got;
}

} // namespace

// The message connection is the one its peer made after the data
// connection: a connection from another address in between is not taken,
// and it is closed once the link stands.
TEST_F(TCPIPDeviceTest, NewModelSecondConnectionFromAnotherAddressIsNotTaken) {
    auto device = make(kTSLinkModeListen, "", 0x100000);
    std::string name(device->DeviceName());
    int port = std::stoi(name.substr(0, name.find('@')));
    std::atomic<bool> done{false};
    std::thread accepting([&] {
        try {
            device->Connect();
        } catch (const TSException& failure) {
            ADD_FAILURE() << failure.message();
        }
        done = true;
    });
    int data = connectFrom("127.0.0.1", port);
    ASSERT_GE(data, 0);
    int intruder = connectFrom("127.0.0.2", port);
    ASSERT_GE(intruder, 0);
    int mesg = connectFrom("127.0.0.1", port);
    ASSERT_GE(mesg, 0);
    EXPECT_FALSE(done.load());
    const char header[16] = {3};
    ASSERT_EQ(::send(data, header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
    EXPECT_EQ(recvExactly(data, 16), std::string(header, 16));
    accepting.join();
    ASSERT_TRUE(device->connectedQ());
    device->WriteMessage(5, 66);
    std::string message = recvExactly(mesg, 8);
    EXPECT_EQ(message, std::string("\0\0\0\5\0\0\0\x42", 8));
    pollfd ending{intruder, POLLIN, 0};
    ASSERT_EQ(::poll(&ending, 1, 5000), 1) << "the intruder's connection is still open";
    char byte;
    EXPECT_LE(::recv(intruder, &byte, 1, 0), 0);
    ::close(intruder);
    device.reset();
    ::close(data);
    ::close(mesg);
}

// The peer's close notice overtakes its last data, which still waits in the
// connections: all of it is read before the link reports the close.
TEST_F(TCPIPDeviceTest, LastDataBeforeTheCloseNoticeIsRead) {
    auto devices = connectedPair(*world);
    auto& listener = devices.first;
    auto& connector = devices.second;
    std::string last = pattern(300000, 9);
    writeAll(*listener, last);
    listener.reset();
    // The notice has been taken by the signal thread before anything is read.
    ASSERT_TRUE(within(2000, [&] { return !connector->connectedQ(); }));
    std::string got;
    int code = 0;
    try {
        for (;;) {
            char* data = nullptr;
            std::uint64_t length = 0;
            connector->Read(&data, &length);
            got.append(data ? data : "", length);
            connector->ReadComplete(data, length);
        }
    } catch (const TSException& failure) {
        code = failure.code();
    }
    EXPECT_EQ(code, 44);
    EXPECT_EQ(got.size(), last.size());
    EXPECT_TRUE(got == last);
}

namespace {

struct DevicePair {
    std::unique_ptr<TSTCPIPDevice> listener, connector;
};

} // namespace

// A link without a handler keeps its messages while the signal thread
// serves other links: they wait for the link's own read, or for a handler
// installed later.
TEST_F(TCPIPDeviceTest, MessagesWaitForALinkWithoutAHandler) {
    auto connectPair = [&] {
        DevicePair pair;
        pair.listener = make(kTSLinkModeListen, "", 0x100000);
        std::string name(pair.listener->DeviceName());
        pair.connector = make(kTSLinkModeConnect, name.substr(0, name.find('@')), 0x100000);
        std::thread accepting([&] { pair.listener->Connect(); });
        pair.connector->Connect();
        accepting.join();
        return pair;
    };
    DevicePair b = connectPair();
    b.connector->WriteMessage(5, 77);
    ASSERT_TRUE(within(2000, [&] { return b.listener->HasMessageQ(); }));

    // Link A connects (a pass of the signal thread over every link) and
    // takes a message of its own: that pass has seen B's waiting message.
    DevicePair a = connectPair();
    Received gotA;
    a.listener->SetMessageHandler(&recordMessage, &gotA);
    a.connector->WriteMessage(6, 1);
    ASSERT_TRUE(within(2000, [&] { return gotA.calls.load() == 1; }));

    ASSERT_TRUE(b.listener->HasMessageQ());
    std::uint64_t code = 0, argument = 0;
    b.listener->ReadMessage(&code, &argument);
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(argument, 77u);

    // A message that waited reaches the handler installed after it came.
    b.connector->WriteMessage(7, 3);
    ASSERT_TRUE(within(2000, [&] { return b.listener->HasMessageQ(); }));
    a.connector->WriteMessage(6, 2);
    ASSERT_TRUE(within(2000, [&] { return gotA.calls.load() == 2; }));
    Received gotB;
    b.listener->SetMessageHandler(&recordMessage, &gotB);
    EXPECT_TRUE(within(2000, [&] { return gotB.calls.load() == 1; }));
    EXPECT_EQ(gotB.code.load(), 7);
    EXPECT_EQ(gotB.argument.load(), 3);

    // The peer's close still ends a link without a handler.
    b.listener->SetMessageHandler(nullptr, nullptr);
    b.connector.reset();
    EXPECT_TRUE(within(2000, [&] { return !b.listener->connectedQ(); }));
}

namespace {

void ownPipeHandler(int) {}

// What SIGPIPE is now: 0 default, 1 ignored, 2 the program's own handler,
// 3 the library's dispatcher.
int sigpipeNow() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_flags & SA_SIGINFO)
        return reinterpret_cast<void*>(now.sa_sigaction) ==
                       reinterpret_cast<void*>(&TSSignalHandlerManager::dispatchSignal)
                   ? 3
                   : -1;
    if (now.sa_handler == SIG_DFL)
        return 0;
    if (now.sa_handler == SIG_IGN)
        return 1;
    return now.sa_handler == &ownPipeHandler ? 2 : -1;
}

} // namespace

// The links' SIGPIPE ignore in a fresh process per case (it is set once per
// process): it replaces only a default, also when the library's dispatcher
// holds SIGPIPE for another world, and it outlives the dispatcher. A forked
// copy of this process would inherit the once-per-process state of the tests
// that ran before, so each case runs in this program started afresh.
TEST(TCPIPSigpipe, IgnoreOnlyOverTheDefaultAndItOutlivesTheDispatcher) {
    struct Row {
        const char* name;
        int before;           // 0 default, 1 ignore, 2 own handler
        bool dispatcher;      // another world had the dispatcher take SIGPIPE
        bool installed;       // the links record a replaced default
        int whileLinks, afterDispatcher;
    } rows[] = {
        {"default", 0, false, true, 1, 1},
        {"default under the dispatcher", 0, true, true, 3, 1},
        {"own handler under the dispatcher", 2, true, false, 3, 2},
        {"own ignore under the dispatcher", 1, true, false, 3, 1},
        {"own handler", 2, false, false, 2, 2},
    };
    constexpr const char* kRowVariable = "TS_SIGPIPE_CASE";
    if (const char* chosen = std::getenv(kRowVariable)) {
        // The started copy: run the one case and end with its failure bits.
        const Row& r = rows[std::atoi(chosen)];
        int failures = 0;
        if (r.before == 1)
            signal(SIGPIPE, SIG_IGN);
        else if (r.before == 2)
            signal(SIGPIPE, &ownPipeHandler);
        else
            signal(SIGPIPE, SIG_DFL);
        {
            TSSignalHandlerManager signals;
            if (r.dispatcher) {
                signals.addFunctionHandler(SIGPIPE, &ownPipeHandler, false);
                signals.startHandlingSignal(SIGPIPE);
            }
            TSIgnoreSigpipeForLinks();
            struct sigaction replaced {};
            bool installed = TSLinkSigpipeEarlier(&replaced);
            if (installed != r.installed)
                failures |= 1;
            if (installed && (replaced.sa_handler != SIG_DFL || (replaced.sa_flags & SA_SIGINFO)))
                failures |= 2;
            if (sigpipeNow() != r.whileLinks)
                failures |= 4;
            // A write to a pipe nobody reads is an error, not the end.
            int ends[2];
            if (pipe(ends) == 0) {
                close(ends[0]);
                if (write(ends[1], "x", 1) != -1 || errno != EPIPE)
                    failures |= 8;
                close(ends[1]);
            }
            if (r.dispatcher)
                signals.stopHandlingSignal(SIGPIPE);
        }
        if (sigpipeNow() != r.afterDispatcher)
            failures |= 16;
        std::fflush(nullptr);
        _exit(failures);
    }
    const std::string self = transport_test::ownExecutable();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        transport_test::Child child({self, "--gtest_filter=TCPIPSigpipe.IgnoreOnlyOverTheDefaultAndItOutlivesTheDispatcher"},
                                   {std::string(kRowVariable) + "=" + std::to_string(i)});
        ASSERT_TRUE(child.started());
        int status = child.wait(std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits";
    }
}

// A read waiting for bytes that never come ends when a fatal signal shuts
// the links down.
TEST_F(TCPIPDeviceTest, WaitingReadEndsWhenAFatalSignalShutsLinksDown) {
    auto devices = connectedPair(*world);
    auto& connector = devices.second;
    std::atomic<bool> returned{false};
    std::uint64_t got = 99;
    std::thread reader([&] {
        char* data = nullptr;
        try {
            connector->Read(&data, &got);
        } catch (const TSException&) {
        }
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    TSTCPIPWorld::handleSignal(SIGBUS);
    bool ended = within(2000, [&] { return returned.load(); });
    if (!ended)
        ::shutdown(connector->dataDescriptor(), SHUT_RDWR);  // let the thread go
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(connector->AliveQ());
}

namespace {

// The connecting side of the old model in plain sockets: the request, the
// reply up to its "Y", the message connection. {-1, -1} on failure.
std::pair<int, int> oldModelPeer(int port) {
    int data = connectFrom("127.0.0.1", port);
    if (data < 0)
        return {-1, -1};
    std::string reply;
    if (::send(data, "need_msg_portY", 14, MSG_NOSIGNAL) == 14)
        while (reply.empty() || reply.back() != 'Y') {
            std::string one = recvExactly(data, 1);
            if (one.empty())
                break;
            reply += one;
        }
    int mesg = reply.rfind("msg_port=", 0) == 0 ? connectFrom("127.0.0.1", std::atoi(reply.c_str() + 9)) : -1;
    if (mesg < 0) {
        ::close(data);
        return {-1, -1};
    }
    return {data, mesg};
}

int dataPortOf(TSTCPIPDevice& device) {
    std::string name(device.DeviceName());
    return std::stoi(name.substr(0, name.find('@')));
}

// A listening device accepts such a peer: Connect runs on a thread of its
// own while the peer connects. {-1, -1} when the peer could not connect.
std::pair<int, int> acceptOldModelPeer(TSTCPIPDevice& device) {
    std::thread accepting([&] { device.Connect(); });
    auto ends = oldModelPeer(dataPortOf(device));
    accepting.join();
    return ends;
}

// Writes through the device's requests, as a link does: the result of the
// first request that fails (the link's error number), else 0. `handed`
// counts the bytes committed so far.
std::int64_t writeAsALink(TSTCPIPDevice& device, const char* bytes, std::size_t size,
                          std::atomic<std::uint64_t>* handed = nullptr) {
    void* handle = static_cast<void*>(&device);
    char* window = nullptr;
    std::uint64_t length = 0;
    std::int64_t result = TSTCPIPDeviceInterface(handle, TSDeviceRequestWriteWindow, &window, &length);
    while (result == 0 && size > 0) {
        if (length == 0) {
            // A Write that hands back no room (the unread limit reached):
            // a link asks for a window again, which waits for room.
            result = TSTCPIPDeviceInterface(handle, TSDeviceRequestWriteWindow, &window, &length);
            continue;
        }
        std::uint64_t count = std::min<std::uint64_t>(length, size);
        std::memcpy(window, bytes, count);
        bytes += count;
        size -= count;
        if (handed != nullptr)
            *handed += count;
        result = TSTCPIPDeviceInterface(handle, TSDeviceRequestWrite, &window, &count);
        length = count;
    }
    return result;
}

int backOutAfterTwenty(void* cookie, TSYieldRecord*) { return ++*static_cast<int*>(cookie) >= 20 ? 1 : 0; }

// Backs out at the twentieth ask made once the writer holds the unread
// limit: the asks a write makes now and then while it finds room at once
// do not count, so the wait at the limit is what is backed out of.
struct AtTheLimit {
    int calls = 0;
    int callsAtLimit = 0;
    std::atomic<bool> reached{false};
};
int backOutAfterTwentyAtTheLimit(void* cookie, TSYieldRecord*) {
    auto* state = static_cast<AtTheLimit*>(cookie);
    ++state->calls;
    return state->reached.load() && ++state->callsAtLimit >= 20 ? 1 : 0;
}

// A slow-reader peer (tcpip_peer.py) started in the current namespace,
// with a watchdog of 120 s.
std::unique_ptr<PythonPeer> slowReaderPeer(int rate) {
    return std::make_unique<PythonPeer>("import sys; sys.argv = ['tcpip_peer', 'slow-reader', '" +
                                            std::to_string(rate) + "', '0']; exec(open('" +
                                            std::string(KS_SOURCE_DIR) +
                                            "/tests/Tessaron/device/tcpip/tcpip_peer.py').read())",
                                        120);
}

} // namespace

namespace {

// The peer's side of a link whose peer never reads: it sends 1 MiB blocks
// on its data connection until told to stop, and reads nothing.
class Flood {
public:
    explicit Flood(int data) : thread_([this, data] {
        std::string block(1 << 20, 'e');
        while (!stop_.load()) {
            pollfd room{data, POLLOUT, 0};
            if (::poll(&room, 1, 100) == 1 &&
                ::send(data, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                break;
        }
    }) {}
    ~Flood() { end(); }
    void end() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A link's echo of all it reads, on a thread, through the device's requests
// as a link makes them: the first failed request's result (the link's error
// number, whether the read or the write saw the end), and the bytes echoed
// before it.
class Echo {
public:
    explicit Echo(TSTCPIPDevice& device) : thread_([this, &device] {
        void* handle = static_cast<void*>(&device);
        while (result_.load() == 0 && echoed_.load() < (256u << 20)) {
            char* in = nullptr;
            std::uint64_t length = 0;
            std::int64_t result = TSTCPIPDeviceInterface(handle, TSDeviceRequestRead, &in, &length);
            if (result == 0) {
                writing_ = true;
                result = writeAsALink(device, in, length);
                writing_ = false;
            }
            if (result == 0)
                echoed_ += length;
            result_ = result;
        }
        ended_ = true;
    }) {}
    ~Echo() {
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t echoed() const { return echoed_.load(); }
    std::int64_t result() const { return result_.load(); }
    bool ended() const { return ended_.load(); }
    // The echo has been held in one put for the last `quiet`: with a peer
    // that reads nothing, the put waits at the unread limit.
    bool heldInAPut(std::chrono::milliseconds quiet) const {
        std::uint64_t before = echoed_.load();
        if (!writing_.load())
            return false;
        std::this_thread::sleep_for(quiet);
        return writing_.load() && echoed_.load() == before;
    }

private:
    std::atomic<std::uint64_t> echoed_{0};
    std::atomic<std::int64_t> result_{0};
    std::atomic<bool> writing_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

} // namespace

// A peer that sends without end and never reads what a link echoes to it
// keeps its link: the echoing writer waits at the unread limit for as long as
// the peer is there, however short the time it may go without answering,
// since it answers the probes of its closed window. The link holds at most
// the unread limit for it (resident memory grows by about that much and no
// more). The wait ends when the peer goes (its reset) or the yield function
// backs out (error 52).
TEST_F(TCPIPDeviceTest, APeerThatNeverReadsKeepsItsLinkAndCostsTheWriterAtMostTheUnreadLimit) {
    struct Case {
        const char* what;
        bool yielding;
    };
    for (Case c : {Case{"without a yield function, until the peer goes", false},
                   Case{"with a yield function that backs out", true}}) {
        SCOPED_TRACE(c.what);
        auto device = make(kTSLinkModeListen, "", 0);
        device->setPeerSilenceLimit(std::chrono::seconds(1));
        auto [data, mesg] = acceptOldModelPeer(*device);
        ASSERT_GE(data, 0);
        AtTheLimit state;
        if (c.yielding)
            device->SetYieldFunction(&backOutAfterTwentyAtTheLimit, &state);
        long before = residentKiB();
        auto flood = std::make_unique<Flood>(data);
        auto echo = std::make_unique<Echo>(*device);
        if (c.yielding) {
            EXPECT_TRUE(within(60000, [&] { return echo->echoed() >= kTSTCPIPUnreadLimit || echo->ended(); }));
            state.reached = true;
            EXPECT_TRUE(within(60000, [&] { return echo->ended(); }));
            EXPECT_EQ(echo->result(), kTSDeviceYieldAborted);
            EXPECT_GE(state.callsAtLimit, 20);
        } else {
            EXPECT_TRUE(within(60000, [&] { return echo->echoed() >= kTSTCPIPUnreadLimit; }));
            // Several of the system's probes of the peer's window come and
            // are answered while the peer reads nothing.
            std::this_thread::sleep_for(std::chrono::seconds(8));
            EXPECT_FALSE(echo->ended()) << "the writer gave up on a live peer, result " << echo->result();
            EXPECT_TRUE(device->connectedQ());
        }
        long grown = residentKiB() - before;
        EXPECT_GE(echo->echoed(), kTSTCPIPUnreadLimit) << "the writer stopped before the limit";
        long bound = long(kTSTCPIPUnreadLimit / 1024) + 12 * 1024;
#if defined(__SANITIZE_ADDRESS__)
        bound += long(kTSTCPIPUnreadLimit / 1024) / 8;  // the sanitizer's shadow of the held bytes
#endif
        EXPECT_LT(grown, bound) << "KiB";
        // The peer goes: closing a socket with unread bytes resets it.
        flood->end();
        ::close(data);
        ::close(mesg);
        EXPECT_TRUE(within(10000, [&] { return echo->ended(); })) << "the writer outlived its peer";
        if (!c.yielding) {
            EXPECT_EQ(echo->result(), kTSDevicePeerClosed);
        }
        std::printf("%s: %.0f MiB echoed, resident memory grew %ld KiB\n", c.what, double(echo->echoed()) / (1 << 20),
                    grown);
        echo.reset();
        device.reset();
    }
}

// A peer that reads slowly through the system's own receive buffer keeps its
// link and gets every byte, however long a writer or a close waits for it.
// Such a peer opens its window again only once tens of KiB have been read
// (the system waits for room worth announcing), so at a few KiB/s nothing
// leaves our side for seconds at a time; it answers the probes of its
// closed window meanwhile. The peer reads slowly for a while (far longer than
// the link lets a peer go without answering), then fast, and gets every byte:
// from a writer held at the unread limit, and from a close that still has
// megabytes to send. A close waits for a live peer that reads nothing at
// all too, for its limit (longer than the slow phase here; the limit itself
// is ACloseGivesUpOnlyOnAPeerThatTakesNothingForItsLimit's); the close's
// yield function can end that wait, and the peer then gets less than was
// written. The cases run side by side.
TEST_F(TCPIPDeviceTest, ASlowReaderWithTheSystemsReceiveBufferGetsEveryByte) {
    struct Case {
        const char* what;
        std::size_t size;
        bool closeAfterWrites;
        int rate;  // KiB/s the peer reads until it is told to read fast
        bool backOut;  // the close's yield function backs out
    };
    const std::size_t pastTheLimit = std::size_t(kTSTCPIPUnreadLimit) + (8u << 20);
    const Case cases[] = {
        {"a writer at the unread limit, the peer reads 1 KiB/s", pastTheLimit, false, 1, false},
        {"a writer at the unread limit, the peer reads 16 KiB/s", pastTheLimit, false, 16, false},
        {"a close with bytes unsent, the peer reads 1 KiB/s", 16u << 20, true, 1, false},
        {"a close with bytes unsent, the peer reads nothing", 16u << 20, true, 0, false},
        {"a close with bytes unsent, the peer reads nothing, the yield function backs out", 16u << 20, true, 0, true},
    };
    const auto slowPhase = std::chrono::seconds(8);
    auto run = [&](const Case& c, unsigned seed) {
        SCOPED_TRACE(c.what);
        auto peer = slowReaderPeer(c.rate);
        auto device = make(kTSLinkModeListen, "", 0x100000);
        device->setPeerSilenceLimit(std::chrono::seconds(1));
        peer->send("PORT " + std::to_string(dataPortOf(*device)) + "\n");
        device->Connect();
        ASSERT_EQ(peer->line(), "READY");
        std::string data = pattern(c.size, seed);
        std::atomic<std::uint64_t> handed{0};
        std::atomic<bool> closing{false}, closed{false};
        std::int64_t result = 0;
        int calls = 0;
        std::thread writer([&] {
            result = writeAsALink(*device, data.data(), data.size(), &handed);
            if (c.closeAfterWrites) {
                if (c.backOut)
                    device->SetYieldFunction(&backOutAfterTwenty, &calls);
                closing = true;
                device.reset();
                closed = true;
            }
        });
        // The writer is held: at the unread limit, or in the close.
        EXPECT_TRUE(within(60000, [&] {
            return c.closeAfterWrites ? closing.load() : handed.load() >= kTSTCPIPUnreadLimit;
        }));
        if (c.backOut) {
            EXPECT_TRUE(within(30000, [&] { return closed.load(); })) << "the yield function did not end the close";
        } else {
            std::this_thread::sleep_for(slowPhase);
            EXPECT_FALSE(closed.load()) << "the close ended before the peer had everything";
            EXPECT_EQ(result, 0) << "the writer gave the link up";
        }
        peer->send("fast\n");
        writer.join();
        if (!c.closeAfterWrites)
            device.reset();  // the end of the data connection ends the peer's read
        std::string slow = peer->line();
        std::string read = peer->line();
        std::printf("%s: %s; %s\n", c.what, slow.c_str(), read.substr(0, 20).c_str());
        ASSERT_EQ(slow.rfind("SLOW ", 0), 0u) << slow;
        ASSERT_EQ(read.rfind("READ ", 0), 0u) << read;
        EXPECT_EQ(result, 0) << "the writer gave the link up";
        if (c.backOut) {
            EXPECT_GE(calls, 20);
            EXPECT_LT(std::atol(read.c_str() + 5), long(c.size)) << "the close waited on after its yield function";
        } else {
            EXPECT_EQ(read, "READ " + std::to_string(c.size) + " " + sha256Hex(data));
        }
        if (c.rate > 0) {
            EXPECT_GE(std::atol(slow.c_str() + 5), 2 * 1024) << "the peer read next to nothing while slow";
        }
    };
    std::vector<std::thread> running;
    unsigned seed = 11;
    for (const Case& c : cases)
        running.emplace_back([&, seed] { run(c, seed); }), ++seed;
    for (std::thread& t : running)
        t.join();
}

namespace {

// A thread in a network namespace of its own: what `run` hands it runs there,
// so the sockets it makes and the processes it starts belong to that
// namespace. `failure` says why there is none (not root, say).
class NamespaceThread {
public:
    NamespaceThread() : thread_([this] { loop(); }) { run([] {}); }
    ~NamespaceThread() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    const std::string& failure() const { return failure_; }
    // The namespace's path, for `ip link ... netns`.
    std::string path() const { return "/proc/" + std::to_string(tid_) + "/ns/net"; }
    void run(std::function<void()> task) {
        std::unique_lock<std::mutex> hold(lock_);
        task_ = std::move(task);
        wake_.notify_all();
        wake_.wait(hold, [this] { return !task_; });
    }

private:
    void loop() {
        tid_ = pid_t(::syscall(SYS_gettid));
        if (::unshare(CLONE_NEWNET) != 0)
            failure_ = std::string("no network namespace of its own: ") + std::strerror(errno);
        else if (std::system("ip link set lo up") != 0)
            failure_ = "ip cannot bring a namespace's loopback up";
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || task_; });
            if (!task_)
                return;
            if (failure_.empty())
                task_();
            task_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::function<void()> task_;
    bool stopping_ = false;
    std::string failure_;
    pid_t tid_ = 0;
    std::thread thread_;
};

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Joins two namespaces with a veth pair: the links' end 192.0.2.1, the
// peers' end 192.0.2.2. Why it cannot, or "".
std::string joinNamespaces(NamespaceThread& links, NamespaceThread& peers) {
    if (!links.failure().empty() || !peers.failure().empty())
        return links.failure() + peers.failure();
    bool wired = false;
    links.run([&] {
        wired = shell("ip link add ks-links type veth peer name ks-peers netns " + peers.path()) &&
                shell("ip addr add 192.0.2.1/24 dev ks-links") && shell("ip link set ks-links up");
    });
    peers.run([&] {
        wired = wired && shell("ip addr add 192.0.2.2/24 dev ks-peers") && shell("ip link set ks-peers up");
    });
    return wired ? "" : "ip cannot join the namespaces with a veth pair";
}

} // namespace

// A peer that is gone without a word is given up: its packets stop arriving,
// so it neither answers the system's probes of its closed window nor resets
// the connection. A writer held at the unread limit then fails with error 1
// and the link is lost, and a close that waits for its unsent bytes ends.
// The links and their peers (python, reading nothing) live in two network
// namespaces of their own, joined by a veth pair; the peers' end of it then
// drops every packet.
TEST_F(TCPIPDeviceTest, APeerThatIsGoneIsGivenUpAtTheLimitAndInTheClose) {
    NamespaceThread links, peers;
    if (std::string why = joinNamespaces(links, peers); !why.empty())
        GTEST_SKIP() << why;
    std::unique_ptr<TSTCPIPDevice> held, closing;
    std::unique_ptr<PythonPeer> heldPeer, closingPeer;
    links.run([&] {
        for (auto* device : {&held, &closing}) {
            std::string text = packed("TCPIP", kTSLinkModeListen, "", 0x100000, "192.0.2.1");
            device->reset(static_cast<TSTCPIPDevice*>(world->CreateDevice(text.c_str())));
            (*device)->setPeerSilenceLimit(std::chrono::seconds(2));
        }
    });
    peers.run([&] {
        for (auto* peer : {&heldPeer, &closingPeer})
            *peer = slowReaderPeer(0);
    });
    heldPeer->send("PORT " + std::to_string(dataPortOf(*held)) + " 192.0.2.1\n");
    closingPeer->send("PORT " + std::to_string(dataPortOf(*closing)) + " 192.0.2.1\n");
    held->Connect();
    closing->Connect();
    ASSERT_EQ(heldPeer->line(), "READY");
    ASSERT_EQ(closingPeer->line(), "READY");
    // One writer goes past the unread limit; the other link closes with
    // 16 MiB unsent.
    std::string data = pattern(std::size_t(kTSTCPIPUnreadLimit) + (8u << 20), 5);
    std::atomic<std::uint64_t> handed{0};
    std::atomic<std::int64_t> result{0};
    std::atomic<bool> written{false}, closed{false};
    std::thread writer([&] {
        result = writeAsALink(*held, data.data(), data.size(), &handed);
        written = true;
    });
    EXPECT_EQ(writeAsALink(*closing, data.data(), 16u << 20), 0);
    std::thread closer([&] {
        closing.reset();
        closed = true;
    });
    EXPECT_TRUE(within(60000, [&] { return handed.load() >= kTSTCPIPUnreadLimit; }));
    EXPECT_FALSE(written.load());
    EXPECT_FALSE(closed.load());
    bool dropping = false;
    peers.run([&] { dropping = shell("tc qdisc add dev ks-peers root pfifo limit 0"); });
    if (dropping) {
        auto gone = std::chrono::steady_clock::now();
        EXPECT_TRUE(within(60000, [&] { return written.load() && closed.load(); }));
        EXPECT_EQ(result.load(), kTSDeviceConnectionLost);
        EXPECT_FALSE(held->connectedQ());
        std::printf("a gone peer: given up after %.1f s\n", net_test::secondsSince(gone));
    } else {
        ADD_FAILURE() << "tc cannot make the peers' end drop its packets";
        held->markClosed();  // ends the writer and the close
        heldPeer.reset();
        closingPeer.reset();
    }
    writer.join();
    closer.join();
    held.reset();
    heldPeer.reset();
    closingPeer.reset();
}

// A live peer whose system leaves some probes of its closed window
// unanswered keeps its link. Here the peer's system answers segments outside
// its window at most once in 2 s (its tcp_invalid_ratelimit, in a namespace
// of its own): of the probes 0.2, 0.6, 1.4 and 3.0 s after the window
// closed, it answers the first and the last, so for 1.6 s two probes in a
// row go unanswered with the last answer more than the link's limit (1 s
// here) ago. The writer at the unread limit waits on, and once the peer
// reads, it gets every byte.
TEST_F(TCPIPDeviceTest, APeerWhoseSystemAnswersProbesSparinglyKeepsItsLink) {
    NamespaceThread links, peers;
    if (std::string why = joinNamespaces(links, peers); !why.empty())
        GTEST_SKIP() << why;
    bool sparing = false;
    peers.run([&] { sparing = shell("sysctl -w net.ipv4.tcp_invalid_ratelimit=2000"); });
    if (!sparing)
        GTEST_SKIP() << "sysctl cannot set the namespace's tcp_invalid_ratelimit";
    std::unique_ptr<TSTCPIPDevice> device;
    links.run([&] {
        std::string text = packed("TCPIP", kTSLinkModeListen, "", 0x100000, "192.0.2.1");
        device.reset(static_cast<TSTCPIPDevice*>(world->CreateDevice(text.c_str())));
        device->setPeerSilenceLimit(std::chrono::seconds(1));
    });
    std::unique_ptr<PythonPeer> peer;
    peers.run([&] { peer = slowReaderPeer(0); });
    peer->send("PORT " + std::to_string(dataPortOf(*device)) + " 192.0.2.1\n");
    device->Connect();
    ASSERT_EQ(peer->line(), "READY");
    std::string data = pattern(std::size_t(kTSTCPIPUnreadLimit) + (8u << 20), 7);
    std::atomic<std::uint64_t> handed{0};
    std::atomic<std::int64_t> result{-100};
    std::thread writer([&] { result = writeAsALink(*device, data.data(), data.size(), &handed); });
    EXPECT_TRUE(within(60000, [&] { return handed.load() >= kTSTCPIPUnreadLimit; }));
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(result.load(), -100) << "the writer gave a live peer up";
    EXPECT_TRUE(device->connectedQ());
    peer->send("fast\n");
    writer.join();
    EXPECT_EQ(result.load(), 0);
    device.reset();  // the end of the data connection ends the peer's read
    std::string slow = peer->line();
    EXPECT_EQ(peer->line(), "READ " + std::to_string(data.size()) + " " + sha256Hex(data)) << slow;
}

// A listening link gives an accepted peer 5 s for its part of the set-up:
// one that says nothing, drips its preamble, or never makes the message
// connection it asked for is dropped then, and the next peer gets the link.
TEST_F(TCPIPDeviceTest, ASilentOrSlowPeerIsDroppedAndTheNextOneServed) {
    struct Case {
        const char* what;
        std::uint64_t options;
        // What the stalling peer does on its data connection until stop.
        void (*stall)(int data, const std::atomic<bool>& stop);
    };
    static const Case cases[] = {
        {"old model, a peer that says nothing", 0, [](int, const std::atomic<bool>&) {}},
        {"old model, a peer that drips its preamble", 0,
         [](int data, const std::atomic<bool>& stop) {
             for (const char* p = "need_msg_portY"; *p != '\0' && !stop.load(); ++p) {
                 ::send(data, p, 1, MSG_NOSIGNAL);
                 for (int i = 0; i < 7 && !stop.load(); ++i)
                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         }},
        {"old model, a peer that never makes its message connection", 0,
         [](int data, const std::atomic<bool>&) {
             ::send(data, "need_msg_portY", 14, MSG_NOSIGNAL);
             std::string reply;
             while (reply.empty() || reply.back() != 'Y') {
                 std::string one = recvExactly(data, 1);
                 if (one.empty())
                     break;
                 reply += one;
             }
         }},
        {"new model, a peer that makes one connection and says nothing", 0x100000,
         [](int, const std::atomic<bool>&) {}},
    };
    // The cases run side by side: each takes the whole deadline.
    std::vector<std::string> failures(std::size(cases));
    std::vector<double> dropped(std::size(cases), -1);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] {
            const Case& c = cases[i];
            std::string& failure = failures[i];
            auto listener = make(kTSLinkModeListen, "", c.options);
            int port = dataPortOf(*listener);
            std::atomic<bool> connected{false};
            std::thread accepting([&] {
                try {
                    listener->Connect();
                    connected = true;
                } catch (const TSException& error) {
                    failure = "the listener failed: " + std::string(error.message().c_str());
                }
            });
            auto start = std::chrono::steady_clock::now();
            int staller = connectFrom("127.0.0.1", port);
            std::atomic<bool> stop{false};
            std::thread stalling([&] { c.stall(staller, stop); });
            // The listener drops it: its connection ends (seen behind any
            // reply it has not read).
            pollfd ending{staller, POLLRDHUP, 0};
            while ((ending.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && net_test::secondsSince(start) < 12)
                ::poll(&ending, 1, 100);
            dropped[i] = net_test::secondsSince(start);
            stop = true;
            stalling.join();
            ::close(staller);
            // The next peer gets the link.
            std::string connect = packed("TCPIP", kTSLinkModeConnect, std::to_string(port), c.options, "127.0.0.1");
            std::unique_ptr<TSTCPIPDevice> next;
            try {
                next.reset(static_cast<TSTCPIPDevice*>(world->CreateDevice(connect.c_str())));
                next->Connect();
            } catch (const TSException& error) {
                failure += " the next peer failed: " + std::string(error.message().c_str());
            }
            accepting.join();
            if (failure.empty() && connected.load()) {
                writeAll(*next, "ping\n");
                if (readLine(*listener) != "ping\n")
                    failure = "no exchange with the next peer";
            } else if (failure.empty()) {
                failure = "the listener never connected";
            }
        });
    for (std::thread& run : runs)
        run.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::printf("%s: dropped after %.2f s\n", cases[i].what, dropped[i]);
        EXPECT_EQ(failures[i], "");
        EXPECT_GE(dropped[i], 4.5);
        EXPECT_LE(dropped[i], 10.0);
    }
}

// A peer that connects while a silent connection is held gets the link at
// once, in both models: the link takes the first peer that speaks.
TEST_F(TCPIPDeviceTest, APeerArrivingWhileSilentConnectionsAreHeldIsServedAtOnce) {
    for (std::uint64_t options : {std::uint64_t(0), std::uint64_t(0x100000)}) {
        SCOPED_TRACE(options == 0 ? "old model" : "new model");
        auto listener = make(kTSLinkModeListen, "", options);
        int port = dataPortOf(*listener);
        std::string failure;
        std::thread accepting([&] {
            try {
                listener->Connect();
            } catch (const TSException& error) {
                failure = error.message().c_str();
            }
        });
        int silent[3];
        for (int& s : silent)
            ASSERT_GE(s = connectFrom("127.0.0.1", port), 0);
        auto start = std::chrono::steady_clock::now();
        std::string connect = packed("TCPIP", kTSLinkModeConnect, std::to_string(port), options, "127.0.0.1");
        std::unique_ptr<TSTCPIPDevice> next;
        try {
            next.reset(static_cast<TSTCPIPDevice*>(world->CreateDevice(connect.c_str())));
            next->Connect();
        } catch (const TSException& error) {
            ADD_FAILURE() << "the next peer failed: " << error.message();
        }
        accepting.join();
        ASSERT_EQ(failure, "");
        EXPECT_LT(net_test::secondsSince(start), 4.0) << "the peer waited for the silent ones to be dropped";
        writeAll(*next, "ping\n");
        EXPECT_EQ(readLine(*listener), "ping\n");
        writeAll(*listener, "pong\n");
        EXPECT_EQ(readLine(*next), "pong\n");
        for (int s : silent) {
            pollfd ending{s, POLLIN, 0};
            EXPECT_EQ(::poll(&ending, 1, 5000), 1) << "a silent connection outlived the set-up";
            ::close(s);
        }
    }
}

// An old-model connector takes the message port from the listener's reply:
// a port that is no port refuses the reply as a bad preamble, instead of
// connecting somewhere else (70000 is not 65535).
TEST_F(TCPIPDeviceTest, AReplyWithAPortOutOfRangeIsABadPreamble) {
    for (const char* reply : {"msg_port=70000Y", "msg_port=65536Y", "msg_port=0Y", "msg_port=Y", "msg_port=12aY",
                              "msg_port=-1Y", "OKY"}) {
        SCOPED_TRACE(reply);
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        std::string request;
        std::thread answering([&] {
            int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            timeval limit{10, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            request = recvExactly(peer, 14);
            (void)::send(peer, reply, std::strlen(reply), MSG_NOSIGNAL);
            char byte;
            (void)::recv(peer, &byte, 1, 0);  // until the connector lets go
            ::close(peer);
        });
        auto connector = make(kTSLinkModeConnect, std::to_string(ntohs(address.sin_port)), 0);
        int code = 0;
        std::string message;
        try {
            connector->Connect();
        } catch (const TSException& failure) {
            code = failure.code();
            message = failure.message().c_str();
        }
        connector.reset();
        answering.join();
        ::close(listener);
        EXPECT_EQ(request, "need_msg_portY");
        EXPECT_EQ(code, 34);
        EXPECT_EQ(message, "TCPIP Preamble does not contain valid value.");
    }
}

namespace {

// Reads through the device's requests, as a link does, until a request
// fails: its result (the link's error number). `got` collects the bytes.
std::int64_t readAsALink(TSTCPIPDevice& device, std::string* got = nullptr) {
    void* handle = static_cast<void*>(&device);
    for (;;) {
        char* data = nullptr;
        std::uint64_t length = 0;
        std::int64_t result = TSTCPIPDeviceInterface(handle, TSDeviceRequestRead, &data, &length);
        if (result == 0 && got != nullptr && length > 0)
            got->append(data, length);
        if (result == 0)
            result = TSTCPIPDeviceInterface(handle, TSDeviceRequestReadComplete, data, &length);
        if (result != 0)
            return result;
    }
}

int backOutAfterTwoHundred(void* cookie, TSYieldRecord*) { return ++*static_cast<int*>(cookie) >= 200 ? 1 : 0; }

// How a peer's connections end. A process that ends (killed or not) has
// its system close them: a close, or a reset where bytes of ours were
// still unread.
enum class PeerEnd { Gone, Reset, CloseNotice, HalfClosedThenGone };

void endPeer(PeerEnd how, int data, int mesg) {
    if (how == PeerEnd::Reset) {
        linger abortive{1, 0};
        ::setsockopt(data, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::setsockopt(mesg, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    if (how == PeerEnd::CloseNotice)
        (void)::send(mesg, "\0\0\0\x09", 4, MSG_NOSIGNAL);
    ::close(data);
    ::close(mesg);
}

} // namespace

// However the peer ends, and whatever the link was doing, the link learns
// it as one error: 11, the peer closed the link. A close and a reset are the
// same end (which of the two a dying peer's system sends depends only on
// whether bytes of ours were still unread), and the end of the peer's data
// stream ends the link's reading as a close does. Only a peer that stops
// answering at all is lost (1; APeerThatIsGoneIsGivenUpAtTheLimitAndInTheClose).
// The code does not depend on which of the link's threads sees the end
// first: each case ends the peer at once, while the read or the put may or
// may not have begun to wait.
TEST_F(TCPIPDeviceTest, EveryEndOfThePeerGivesOneCode) {
    struct Case {
        const char* what;
        PeerEnd end;
        bool atTheMark;  // a put waits at the unread limit; else a read waits
        bool yielding;   // the wait calls a yield function
    };
    const Case cases[] = {
        {"gone while we read", PeerEnd::Gone, false, false},
        {"gone while we read, with a yield function", PeerEnd::Gone, false, true},
        {"reset while we read", PeerEnd::Reset, false, false},
        {"reset while we read, with a yield function", PeerEnd::Reset, false, true},
        {"close notice while we read", PeerEnd::CloseNotice, false, false},
        {"half-closed, then gone, while we read", PeerEnd::HalfClosedThenGone, false, false},
        {"gone while we put at the unread limit", PeerEnd::Gone, true, false},
        {"reset while we put at the unread limit, with a yield function", PeerEnd::Reset, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = make(kTSLinkModeListen, "", 0);
        auto [data, mesg] = acceptOldModelPeer(*device);
        ASSERT_GE(data, 0);
        int calls = 0;
        if (c.yielding)
            device->SetYieldFunction(&backOutAfterTwoHundred, &calls);
        std::int64_t result = 0, again = 0;
        if (c.atTheMark) {
            auto flood = std::make_unique<Flood>(data);
            auto echo = std::make_unique<Echo>(*device);
            ASSERT_TRUE(within(60000, [&] {
                return echo->echoed() >= kTSTCPIPUnreadLimit && echo->heldInAPut(std::chrono::milliseconds(300));
            }));
            flood->end();
            endPeer(c.end, data, mesg);
            EXPECT_TRUE(within(10000, [&] { return echo->ended(); })) << "the writer outlived its peer";
            result = echo->result();
            echo.reset();
            again = writeAsALink(*device, "x", 1);
        } else {
            std::atomic<std::int64_t> read{-100};
            std::thread reader([&] { read = readAsALink(*device); });
            if (c.end == PeerEnd::HalfClosedThenGone) {
                ::shutdown(data, SHUT_WR);
                reader.join();
                EXPECT_EQ(read.load(), kTSDevicePeerClosed) << "the end of the peer's stream";
                EXPECT_EQ(writeAsALink(*device, "still owed", 10), 0) << "writing ended with reading";
                reader = std::thread([&] { read = readAsALink(*device); });
            }
            endPeer(c.end, data, mesg);
            reader.join();
            result = read.load();
            again = readAsALink(*device);
        }
        EXPECT_EQ(result, kTSDevicePeerClosed);
        EXPECT_EQ(again, kTSDevicePeerClosed) << "a later request";
        EXPECT_LT(calls, 200) << "the wait outlived its peer";
        device.reset();
    }
}

namespace {

int answerZero(void* cookie, TSYieldRecord*) {
    ++*static_cast<int*>(cookie);
    return 0;
}

} // namespace

// A close sends what a live peer keeps taking, however long that takes, and
// gives up on a peer that has taken nothing for the close's limit (here cut
// to 1 s), dropping what is left: with or without a yield function that lets
// it go on. A peer that reads 1 MiB/s keeps the close going for many times
// the limit and gets every byte.
TEST_F(TCPIPDeviceTest, ACloseGivesUpOnlyOnAPeerThatTakesNothingForItsLimit) {
    struct Case {
        const char* what;
        int rate;  // KiB/s the peer reads
        bool yielding;
    };
    const Case cases[] = {
        {"the peer reads nothing", 0, false},
        {"the peer reads nothing, the yield function answers 0", 0, true},
        {"the peer reads 1 MiB/s", 1024, false},
    };
    const auto limit = std::chrono::seconds(1);
    const std::size_t size = 12u << 20;  // far more than both sockets' buffers hold
    auto run = [&](const Case& c, unsigned seed) {
        SCOPED_TRACE(c.what);
        auto peer = slowReaderPeer(c.rate);
        auto device = make(kTSLinkModeListen, "", 0x100000);
        device->setCloseStallLimit(limit);
        peer->send("PORT " + std::to_string(dataPortOf(*device)) + "\n");
        device->Connect();
        ASSERT_EQ(peer->line(), "READY");
        std::string data = pattern(size, seed);
        ASSERT_EQ(writeAsALink(*device, data.data(), data.size()), 0);
        int calls = 0;
        if (c.yielding)
            device->SetYieldFunction(&answerZero, &calls);
        auto start = std::chrono::steady_clock::now();
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            device.reset();
            closed = true;
        });
        bool ended = within(60000, [&] { return closed.load(); });
        double seconds = net_test::secondsSince(start);
        peer->send("fast\n");
        closer.join();
        std::string slow = peer->line();
        std::string read = peer->line();
        std::printf("%s: the close took %.1f s; %s\n", c.what, seconds, read.substr(0, 20).c_str());
        ASSERT_TRUE(ended) << "the close waited on";
        ASSERT_EQ(read.rfind("READ ", 0), 0u) << read;
        if (c.rate == 0) {
            EXPECT_GE(seconds, 0.9);
            EXPECT_LT(seconds, 10.0);
            EXPECT_LT(std::atol(read.c_str() + 5), long(size)) << "bytes went to a peer that read nothing";
            if (c.yielding) {
                EXPECT_GE(calls, 10);
            }
        } else {
            EXPECT_GT(seconds, 3.0) << "the whole close took less than the test needs to show anything";
            EXPECT_EQ(read, "READ " + std::to_string(size) + " " + sha256Hex(data));
        }
    };
    std::vector<std::thread> running;
    unsigned seed = 21;
    for (const Case& c : cases)
        running.emplace_back([&, seed] { run(c, seed); }), ++seed;
    for (std::thread& t : running)
        t.join();
}

// A peer that shuts only its sending side still reads: the link reads its
// end of stream, and everything the link still owes it goes out, also from
// the close that follows (not only what had left before the end arrived).
TEST_F(TCPIPDeviceTest, APeerThatShutsItsSendingSideGetsAllItIsOwed) {
    auto device = make(kTSLinkModeListen, "", 0);
    auto [data, mesg] = acceptOldModelPeer(*device);
    ASSERT_GE(data, 0);
    const std::size_t size = 24u << 20;
    std::string sent = pattern(size, 31);
    std::thread sender([&, data = data] {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(data, sent.data() + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        ::shutdown(data, SHUT_WR);
    });
    // The link echoes all it reads until the peer's end of stream.
    auto echo = std::make_unique<Echo>(*device);
    sender.join();
    ASSERT_TRUE(within(60000, [&] { return echo->ended(); }));
    EXPECT_EQ(echo->result(), kTSDevicePeerClosed) << "the echo ended other than at the end of the peer's stream";
    EXPECT_EQ(echo->echoed(), size);
    echo.reset();
    std::thread closer([&] { device.reset(); });
    std::string got;
    char buffer[1 << 16];
    pollfd input{data, POLLIN, 0};
    while (got.size() < size && ::poll(&input, 1, 20000) == 1) {
        ssize_t n = ::recv(data, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, std::size_t(n));
    }
    closer.join();
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == sent);
    ::close(data);
    ::close(mesg);
}
