// The legacy TCP device against a python3 peer written from the wire
// description (testing/tcppeer/legacy_tcp_peer.py): handshake bytes, role
// letters, escaping, acknowledgements and the write window, end of
// connection, messages both ways, peer death, and the open errors.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "network/NetworkTestSupport.h"
#include "TSDescriptorHelpers.h"
#include "TSDevice.h"
#include "TSTCPDevice.h"
#include "TSTCPDeviceInterface.h"

namespace {

using net_test::PythonPeer;

std::int64_t call(void* object, TSDeviceRequest request, void* first = nullptr, void* second = nullptr) {
    return TSTCPDeviceInterface(object, request, first, second);
}

void* sharedWorld() {
    static void* world = [] {
        void* made = nullptr;
        EXPECT_EQ(call(&made, TSDeviceRequestCreateWorld, reinterpret_cast<void*>(&std::malloc),
                       reinterpret_cast<void*>(&std::free)),
                  0);
        return made;
    }();
    return world;
}

std::string packed(const std::string& protocol, std::uint64_t mode, const std::string& name,
                   const std::string& location = "", std::uint64_t options = 0) {
    std::string text;
    for (const std::string& f : {protocol, std::to_string(mode), name, location, std::string(), std::to_string(options)}) {
        text += f;
        text += '\0';
    }
    return text;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : digest) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text;
}

std::string toHex(const std::string& data) {
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text;
}

// The value of a key in one JSON line of the peer: a string without its
// quotes, or the literal text of a number, list or truth value.
std::string field(const std::string& json, const std::string& key) {
    std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "<missing " + key + " in " + json + ">";
    at += key.size() + 4;
    if (json[at] == '"') {
        std::string text;
        for (std::size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) {
                ++i;
                if (json[i] == 'u' && i + 4 < json.size()) {
                    text += char(std::stoi(json.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    continue;
                }
            }
            text += json[i];
        }
        return text;
    }
    std::size_t end = json[at] == '[' ? json.find(']', at) + 1 : json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

std::string peerProgram(const std::string& arguments) {
    std::string list = "'legacy_tcp_peer'";
    std::size_t start = 0;
    while (start < arguments.size()) {
        std::size_t end = arguments.find(' ', start);
        if (end == std::string::npos)
            end = arguments.size();
        list += ", '" + arguments.substr(start, end - start) + "'";
        start = end + 1;
    }
    return "import sys; sys.argv = [" + list + "]; exec(open('" + std::string(KS_SOURCE_DIR) +
           "/testing/tcppeer/legacy_tcp_peer.py').read())";
}

// The message signals land on a thread of their own, so that SIGIO (raised
// for every arrival on a data connection without a message connection)
// never breaks the test's own waits on its python peer.
class SignalSink {
public:
    SignalSink() {
        struct sigaction action {};
        action.sa_handler = &ts_dispatch_watched_descriptors;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGIO, &action, &earlierIo);
        sigaction(SIGURG, &action, &earlierUrg);
        sink = std::thread([this] {
            while (!stop.load())
                ::usleep(1000);
        });
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGIO);
        sigaddset(&block, SIGURG);
        pthread_sigmask(SIG_BLOCK, &block, &earlierMask);
    }
    ~SignalSink() {
        quiesce();
        pthread_sigmask(SIG_SETMASK, &earlierMask, nullptr);
        sigaction(SIGIO, &earlierIo, nullptr);
        sigaction(SIGURG, &earlierUrg, nullptr);
    }

    // Ends the thread but leaves the signals blocked and handled as they
    // are: a test that forks a child which does more than exec stops it
    // first, so that the fork cannot catch it holding a lock the child
    // then needs (its start allocates).
    void quiesce() {
        stop = true;
        if (sink.joinable())
            sink.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread sink;
    sigset_t earlierMask;
    struct sigaction earlierIo {}, earlierUrg {};
};

// One device, driven as the device stream drives it.
class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        if (handle != nullptr)
            (void)call(handle, TSDeviceRequestDestroyDevice);
    }

    std::int64_t open(const std::string& protocol, std::uint64_t mode, const std::string& name,
                      const std::string& location = "", std::uint64_t options = 0) {
        std::string text = packed(protocol, mode, name, location, options);
        return call(sharedWorld(), TSDeviceRequestCreateDeviceFromString, &handle, text.data());
    }
    std::string name() {
        char buffer[501] = {};
        std::uint64_t capacity = 500;
        EXPECT_EQ(call(handle, TSDeviceRequestGetDeviceName, buffer, &capacity), 0);
        return std::string(buffer, capacity);
    }
    std::string port() { return name().substr(0, name().find('@')); }
    std::int64_t connect() {
        std::int64_t result = call(handle, TSDeviceRequestConnect);
        if (result == 0)
            result = call(handle, TSDeviceRequestWriteWindow, &window, &windowLength);
        return result;
    }
    // Reads what has come (one Read and its ReadComplete rounds).
    std::int64_t readSome() {
        for (;;) {
            char* data = nullptr;
            std::uint64_t length = 0;
            std::int64_t result = call(handle, TSDeviceRequestRead, &data, &length);
            if (result != 0)
                return result;
            received.append(data != nullptr ? data : "", length);
            std::int64_t done = call(handle, TSDeviceRequestReadComplete, data, &length);
            if (done != 26)
                return done;
        }
    }
    // Waits for a window; while none is lent, reads what came. `rounds`
    // bounds the waits (each about a millisecond): -100 when they run out.
    std::int64_t waitWindow(int rounds = 60000) {
        for (int round = 0; window == nullptr; ++round) {
            if (round >= rounds)
                return -100;
            std::uint64_t has = 0;
            std::int64_t result = call(handle, TSDeviceRequestHasDataQ, nullptr, &has);
            if (result == 0 && has == 1)
                result = readSome();
            if (result != 0)
                return result;
            result = call(handle, TSDeviceRequestWriteWindow, &window, &windowLength);
            if (result != 0)
                return result;
            if (window == nullptr && has == 0)
                ::usleep(1000);
        }
        return 0;
    }
    // Writes through the windows, one chunk per window.
    std::int64_t write(const std::string& data, int rounds = 60000) {
        std::size_t done = 0;
        while (done < data.size()) {
            std::int64_t result = waitWindow(rounds);
            if (result != 0)
                return result;
            std::size_t n = std::min<std::size_t>(windowLength, data.size() - done);
            std::memcpy(window, data.data() + done, n);
            std::uint64_t count = n;
            result = call(handle, TSDeviceRequestWrite, &window, &count);
            if (result != 0)
                return result;
            windowLength = count;
            done += n;
        }
        return 0;
    }
    // Sends a chunk still held back by the window.
    std::int64_t flushWindow() { return waitWindow(); }
    std::int64_t readAtLeast(std::size_t count) {
        while (received.size() < count) {
            std::int64_t result = readSome();
            if (result != 0)
                return result;
        }
        return 0;
    }

    void* handle = nullptr;
    char* window = nullptr;
    std::uint64_t windowLength = 0;
    std::string received;
};

class LegacyTCPTest : public ::testing::Test {
protected:
    SignalSink signals;
};

void recordMessage(void* cookie, int code, int argument) {
    auto* seen = static_cast<std::atomic<long>*>(cookie);
    seen->store(long(code) * 1000 + argument);
}

using net_test::within;

} // namespace

TEST_F(LegacyTCPTest, ListenerHandshakeBytesAndRoles) {
    // mode, the keyword the python connector must see.
    struct Row {
        std::uint64_t mode;
        const char* keyword;
        bool pythonAsksForMessages;
    } rows[] = {
        {kTSLinkModeListen, "in ", true},
        {0, "Neuter ", true},  // mode 0 without a name listens as a neuter
        {kTSLinkModeListen, "in ", false},
    };
    for (const Row& row : rows) {
        Device device;
        ASSERT_EQ(device.open("tcp", row.mode, ""), 0);
        std::uint64_t mode = 0, size = 8;
        EXPECT_EQ(call(device.handle, TSDeviceRequestGetLinkMode, &mode, &size), 0);
        EXPECT_EQ(mode, 2u);
        PythonPeer peer(peerProgram("connect " + device.port() + (row.pythonAsksForMessages ? "" : " --no-msg")));
        ASSERT_EQ(device.connect(), 0);
        std::string line = peer.line();
        if (row.pythonAsksForMessages) {
            EXPECT_EQ(field(line, "answer").rfind("msg_port=", 0), 0u) << line;
            EXPECT_EQ(field(line, "answer").back(), 'Y') << line;
            EXPECT_EQ(field(line, "message_connection"), "true") << line;
        } else {
            EXPECT_EQ(field(line, "answer"), "Y") << line;
            EXPECT_EQ(field(line, "message_connection"), "false") << line;
        }
        EXPECT_EQ(field(line, "keyword"), row.keyword) << line;
        peer.send("quit\n");
    }
}

TEST_F(LegacyTCPTest, ConnectorHandshakeBytesAndNames) {
    PythonPeer peer(peerProgram("listen --role Neuter"));
    std::string port = field(peer.line(), "port");
    // The port as the name and the host as the location, or both in the name.
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeConnect, port, "127.0.0.1"), 0);
    EXPECT_EQ(device.name(), port + "@127.0.0.1");
    ASSERT_EQ(device.connect(), 0);
    std::string line = peer.line();
    EXPECT_EQ(field(line, "request"), "need_msg_portY") << line;
    EXPECT_EQ(field(line, "keyword"), "ang ") << line;
    EXPECT_EQ(field(line, "message_connection"), "true") << line;
    std::uint64_t peerPort = 0, size = 2;
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetPeerPort, &peerPort, &size), 0);
    EXPECT_EQ(std::to_string(peerPort), port);
    std::uint64_t address = 0;
    size = 8;
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetPeerAddress, &address, &size), 0);
    EXPECT_EQ(address, 0x7F000001u);
    peer.send("quit\n");

    PythonPeer second(peerProgram("listen"));
    Device joined;
    ASSERT_EQ(joined.open("", 0, field(second.line(), "port") + "@127.0.0.1"), 0);
    ASSERT_EQ(joined.connect(), 0);
    // Mode 0 with a name connects, in the neuter role.
    EXPECT_EQ(field(second.line(), "keyword"), "Neuter ");
    second.send("quit\n");
}

TEST_F(LegacyTCPTest, AnswerWithoutMessagePortFailsTheHandshake) {
    PythonPeer peer(peerProgram("listen --answer-only-y"));
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeConnect, field(peer.line(), "port"), "127.0.0.1"), 0);
    EXPECT_EQ(device.connect(), 1);
    // A failed device stays failed.
    EXPECT_EQ(call(device.handle, TSDeviceRequestConnect), 1);
}

TEST_F(LegacyTCPTest, BackslashesAreDoubledOnTheWire) {
    PythonPeer peer(peerProgram("listen"));
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeConnect, field(peer.line(), "port"), "127.0.0.1"), 0);
    ASSERT_EQ(device.connect(), 0);
    peer.line();
    peer.send("withhold\n");
    peer.line();
    ASSERT_EQ(device.write(std::string(972, '\\')), 0);
    peer.send("read_raw 1946 5\n");
    std::string line = peer.line();
    EXPECT_EQ(field(line, "count"), "1946");
    EXPECT_EQ(field(line, "raw"), toHex(std::string(1944, '\\') + "\\P"));
    // Nothing acknowledged yet: a write is pending.
    EXPECT_EQ(call(device.handle, TSDeviceRequestCheckPendingWrite), 15);
    peer.send("quit\n");
}

TEST_F(LegacyTCPTest, AcknowledgementLettersAndTheWindow) {
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
    PythonPeer peer(peerProgram("connect " + device.port()));  // python is "ang": letter P
    ASSERT_EQ(device.connect(), 0);
    peer.line();

    // A chunk from python is acknowledged with "\p".
    peer.send("chunks 41425c43\n");
    peer.line();
    ASSERT_EQ(device.readAtLeast(4), 0);
    EXPECT_EQ(device.received, "AB\\C");
    peer.send("read_raw 2 3\n");
    EXPECT_EQ(field(peer.line(), "raw"), "5c70");

    // Two chunks out without acknowledgement empty the window.
    peer.send("withhold\n");
    peer.line();
    ASSERT_EQ(device.write("one"), 0);
    ASSERT_EQ(device.write("two"), 0);
    ASSERT_NE(device.window, nullptr);
    std::memcpy(device.window, "one", 3);
    std::uint64_t length = 3;
    EXPECT_EQ(call(device.handle, TSDeviceRequestWrite, &device.window, &length), 0);
    EXPECT_EQ(device.window, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(call(device.handle, TSDeviceRequestWriteWindow, &device.window, &length), 0);
    EXPECT_EQ(device.window, nullptr);
    peer.send("pump 0.5\n");
    std::string seen = peer.line();
    EXPECT_EQ(field(seen, "acks_owed"), "2") << seen;  // the third chunk was not sent
    // One acknowledgement ("\c": the listener's letter is C) opens it again.
    peer.send("ack 1\n");
    peer.line();
    EXPECT_TRUE(within(3000, [&] {
        std::uint64_t has = 0;
        if (call(device.handle, TSDeviceRequestHasDataQ, nullptr, &has) == 0 && has == 1)
            (void)device.readSome();
        return call(device.handle, TSDeviceRequestWriteWindow, &device.window, &length) == 0 &&
               device.window != nullptr;
    }));
    EXPECT_EQ(length, 972u);
    peer.send("release\n");
    peer.line();
    peer.send("recv 9\n");
    std::string got = peer.line();
    EXPECT_EQ(field(got, "hex"), toHex("onetwoone")) << got;
    peer.send("quit\n");
}

TEST_F(LegacyTCPTest, BulkRoundTripKeepsEveryByte) {
    const std::size_t size = 10u << 20;
    std::mt19937 random(7);
    std::string noise(size, '\0');
    for (char& c : noise)
        c = char(random());
    std::string slashes(size, '\\');
    for (std::size_t i = 3; i < size; i += 7)
        slashes[i] = char('a' + i % 26);
    for (const std::string* payload : {&noise, &slashes}) {
        PythonPeer peer(peerProgram("listen"), 240);
        Device device;
        ASSERT_EQ(device.open("TCP", kTSLinkModeConnect, field(peer.line(), "port"), "127.0.0.1"), 0);
        ASSERT_EQ(device.connect(), 0);
        peer.line();
        peer.send("echo " + std::to_string(size) + "\n");
        ASSERT_EQ(device.write(*payload), 0);
        ASSERT_EQ(device.flushWindow(), 0);
        ASSERT_EQ(device.readAtLeast(size), 0);
        std::string line = peer.line();
        EXPECT_EQ(field(line, "sha256"), sha256Hex(*payload));
        EXPECT_EQ(device.received.size(), size);
        EXPECT_EQ(sha256Hex(device.received), sha256Hex(*payload));
        peer.send("quit\n");
    }
}

TEST_F(LegacyTCPTest, PeerEndMakesReadsAnswer11) {
    PythonPeer peer(peerProgram("listen"));
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeConnect, field(peer.line(), "port"), "127.0.0.1"), 0);
    ASSERT_EQ(device.connect(), 0);
    peer.line();
    peer.send("chunks 6869\n");
    peer.line();
    peer.send("end\n");
    peer.line();
    std::int64_t last = 0;
    EXPECT_TRUE(within(3000, [&] { return (last = device.readSome()) == 11; })) << last;
    EXPECT_EQ(device.received, "hi");
    EXPECT_EQ(call(device.handle, TSDeviceRequestReadComplete, nullptr, &device.windowLength), 11);
    std::uint64_t has = 0;
    EXPECT_EQ(call(device.handle, TSDeviceRequestHasDataQ, nullptr, &has), 11);
    char* window = nullptr;
    EXPECT_EQ(call(device.handle, TSDeviceRequestWriteWindow, &window, &has), 11);

    // Our end of the connection goes out when the device is destroyed.
    Device ours;
    PythonPeer second(peerProgram("listen"));
    ASSERT_EQ(ours.open("TCP", kTSLinkModeConnect, field(second.line(), "port"), "127.0.0.1"), 0);
    ASSERT_EQ(ours.connect(), 0);
    second.line();
    (void)call(ours.handle, TSDeviceRequestDestroyDevice);
    ours.handle = nullptr;
    second.send("wait_eof 5\n");
    std::string line = second.line();
    EXPECT_EQ(field(line, "ended"), "true") << line;
    EXPECT_EQ(field(line, "eof"), "true") << line;
}

TEST_F(LegacyTCPTest, MessagesBothWays) {
    for (bool messageConnection : {true, false}) {
        SCOPED_TRACE(messageConnection ? "message connection" : "urgent data");
        Device device;
        ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
        std::atomic<long> seen{-1};
        ASSERT_EQ(call(device.handle, TSDeviceRequestSetMessageHandler, reinterpret_cast<void*>(&recordMessage),
                       &seen),
                  0);
        PythonPeer peer(peerProgram("connect " + device.port() + (messageConnection ? "" : " --no-msg")));
        ASSERT_EQ(device.connect(), 0);
        peer.line();

        std::int64_t code = 3, argument = messageConnection ? 7 : 0;
        EXPECT_EQ(call(device.handle, TSDeviceRequestWriteMessage, &code, &argument), 0);
        peer.send(messageConnection ? "read_msg\n" : "read_urgent\n");
        std::string line = peer.line();
        EXPECT_EQ(field(line, messageConnection ? "message" : "urgent"), messageConnection ? "[3, 7]" : "3") << line;

        peer.send(messageConnection ? "msg 5 9\n" : "urgent 6\n");
        peer.line();
        const long expected = messageConnection ? 5009 : 6000;
        EXPECT_TRUE(within(3000, [&] { return seen.load() == expected; })) << seen.load();

        if (!messageConnection) {
            // Only a bare code fits in one urgent byte.
            std::int64_t wide = 300, none = 0, some = 1;
            EXPECT_EQ(call(device.handle, TSDeviceRequestWriteMessage, &wide, &none), 17);
            EXPECT_EQ(call(device.handle, TSDeviceRequestWriteMessage, &code, &some), 17);
        }
        std::int64_t got = 0, gotArgument = 0;
        EXPECT_EQ(call(device.handle, TSDeviceRequestReadMessage, &got, &gotArgument), 18);
        peer.send("quit\n");
    }
    // Before any connection there is no message to send or read.
    Device idle;
    ASSERT_EQ(idle.open("TCP", kTSLinkModeListen, ""), 0);
    std::int64_t code = 1, argument = 0;
    EXPECT_EQ(call(idle.handle, TSDeviceRequestWriteMessage, &code, &argument), 1);
    EXPECT_EQ(call(idle.handle, TSDeviceRequestReadMessage, &code, &argument), 1);
    std::uint64_t has = 0, same = 0;
    EXPECT_EQ(call(idle.handle, TSDeviceRequestHasMessageQ, &has, &same), 1);
}

TEST_F(LegacyTCPTest, KilledPythonPeerGivesOneErrorWithinASecond) {
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
    int commands[2];
    ASSERT_EQ(pipe(commands), 0);
    std::string program = peerProgram("connect " + device.port());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(commands[0], 0);
        execl("/usr/bin/python3", "python3", "-c", program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(commands[0]);
    ASSERT_EQ(device.connect(), 0);
    // Two chunks: the window is empty now, and the peer never acknowledges.
    ASSERT_EQ(device.write(std::string(1944, 'x')), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    std::int64_t result = 0;
    while (result == 0 && net_test::secondsSince(start) < 5) {
        result = device.write(std::string(972, 'y'), 1000);
        if (result == -100)
            result = 0;
    }
    EXPECT_EQ(result, 11);
    EXPECT_LT(net_test::secondsSince(start), 1.5);
    close(commands[1]);
}

TEST_F(LegacyTCPTest, KilledDeviceProcessIsSeenByThePeer) {
    PythonPeer peer(peerProgram("listen"));
    std::string port = field(peer.line(), "port");
    // The child runs a device: no thread of ours may cross the fork.
    signals.quiesce();
    ASSERT_TRUE(aloneWithin());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Device device;
        if (device.open("TCP", kTSLinkModeConnect, port, "127.0.0.1") != 0 || device.connect() != 0)
            _exit(1);
        for (;;)
            if (device.write(std::string(972, 'z')) != 0)
                _exit(2);
    }
    peer.line();
    peer.send("pump 0.3\n");
    peer.line();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    peer.send("wait_eof 5\n");
    std::string line = peer.line();
    EXPECT_EQ(field(line, "eof"), "true") << line;
    EXPECT_LT(net_test::secondsSince(start), 1.5);
}

namespace {

// A plain TCP client of a listening device's port.
int rawClient(const std::string& port) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(std::stoi(port)));
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        return -1;
    }
    return client;
}

int backOutAfterThree(void* cookie, TSYieldRecord*) { return ++*static_cast<int*>(cookie) >= 3 ? 1 : 0; }

} // namespace

namespace {

// The end of a raw client's connection: true when the listener closed it
// within `seconds` (whatever it answered before is read and dropped).
bool endsWithin(int client, double seconds) {
    auto start = std::chrono::steady_clock::now();
    char buffer[64];
    for (;;) {
        const double left = seconds - net_test::secondsSince(start);
        pollfd entry{client, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, int(left * 1000) + 1) != 1)
            return false;
        if (recv(client, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
}

// A listening device's connect on a thread of its own; it backs out after
// a minute, so a peer that never comes cannot hold the test.
class ConnectOnThread {
public:
    explicit ConnectOnThread(Device& device) : device_(device) {
        (void)call(device.handle, TSDeviceRequestSetYieldFunction, reinterpret_cast<void*>(&backOutLate),
                   &deadline_);
        thread_ = std::thread([this] { result_ = device_.connect(); });
    }
    std::int64_t result() {
        if (thread_.joinable())
            thread_.join();
        return result_;
    }
    ~ConnectOnThread() { (void)result(); }

private:
    static int backOutLate(void* cookie, TSYieldRecord*) {
        return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(cookie);
    }
    Device& device_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::int64_t result_ = -5;
    std::thread thread_;
};

} // namespace

TEST_F(LegacyTCPTest, SilentPeersKeepNobodyOut) {
    // Peers that connect and say nothing: the next real peer is served at
    // once, and the silent ones are let go once the link stands.
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
    auto start = std::chrono::steady_clock::now();
    // The listener takes them as they come (its backlog is one connection).
    ConnectOnThread listening(device);
    int silent[3];
    for (int& client : silent)
        ASSERT_GE(client = rawClient(device.port()), 0);
    PythonPeer peer(peerProgram("connect " + device.port()));
    std::string line = peer.line();
    EXPECT_EQ(listening.result(), 0);
    EXPECT_EQ(field(line, "keyword"), "in ") << line;
    EXPECT_LT(net_test::secondsSince(start), 5.0);
    for (int client : silent) {
        EXPECT_TRUE(endsWithin(client, 2.0)) << "a silent connection outlived the handshake";
        close(client);
    }
    peer.send("quit\n");
}

TEST_F(LegacyTCPTest, APeerThatStallsInItsHandshakeIsDroppedAfterTenSeconds) {
    // It asks for a message connection and never makes it: after 10 s it
    // is dropped and the listener takes the next peer.
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
    int stalled = rawClient(device.port());
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(send(stalled, "need_msg_portY", 14, 0), 14);
    auto start = std::chrono::steady_clock::now();
    ConnectOnThread listening(device);
    EXPECT_TRUE(endsWithin(stalled, 20.0));
    const double seconds = net_test::secondsSince(start);
    EXPECT_GT(seconds, 9.5);
    EXPECT_LT(seconds, 13.0);
    PythonPeer peer(peerProgram("connect " + device.port()));
    std::string line = peer.line();
    EXPECT_EQ(listening.result(), 0);
    EXPECT_EQ(field(line, "message_connection"), "true") << line;
    close(stalled);
    peer.send("quit\n");
}

// A peer whose handshake fails (bytes that are no request, or a role
// keyword nobody uses) is dropped at once: its connection ends and the link,
// still open, holds no descriptor of it.
TEST_F(LegacyTCPTest, AFailedHandshakeClosesThePeerAtOnce) {
    struct Case {
        const char* what;
        std::string bytes;
        int listenerGone;  // a completed handshake has released the listening socket
    };
    for (const Case& c : {Case{"a request word longer than its field", std::string(300, 'x'), 0},
                          Case{"a request, then an unknown role keyword", "junkYbogus ", 1}}) {
        SCOPED_TRACE(c.what);
        Device device;
        ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
        int client = rawClient(device.port());
        ASSERT_GE(client, 0);
        ASSERT_EQ(send(client, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
        int before = net_test::descriptorCount();  // the listener and our client end
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(device.connect(), 1);
        EXPECT_LT(net_test::secondsSince(start), 5.0);
        EXPECT_EQ(net_test::descriptorCount(), before - c.listenerGone) << "the accepted connection is still open";
        // The peer sees its connection end (after whatever was answered).
        char buffer[64];
        pollfd ending{client, POLLIN, 0};
        ssize_t got = 1;
        while (got > 0 && poll(&ending, 1, 2000) == 1)
            got = recv(client, buffer, sizeof buffer, 0);
        EXPECT_LE(got, 0) << "the connection is still open";
        close(client);
    }
}

TEST_F(LegacyTCPTest, YieldFunctionBacksOutOfTheHandshake) {
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, ""), 0);
    int calls = 0;
    ASSERT_EQ(call(device.handle, TSDeviceRequestSetYieldFunction, reinterpret_cast<void*>(&backOutAfterThree),
                   &calls),
              0);
    // While nobody connects, and while a connected peer says nothing.
    EXPECT_EQ(call(device.handle, TSDeviceRequestConnect), 25);
    int silent = rawClient(device.port());
    calls = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(device.handle, TSDeviceRequestConnect), 25);
    EXPECT_LT(net_test::secondsSince(start), 1.0);
    EXPECT_EQ(calls, 3);
    close(silent);
    // The device still listens: a real peer connects afterwards.
    ASSERT_EQ(call(device.handle, TSDeviceRequestSetYieldFunction), 0);
    PythonPeer peer(peerProgram("connect " + device.port()));
    ASSERT_EQ(device.connect(), 0);
    EXPECT_EQ(field(peer.line(), "keyword"), "in ");
    peer.send("quit\n");
}

TEST_F(LegacyTCPTest, OpenAndConnectErrors) {
    // A port we hold, and one nobody listens on.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t length = sizeof address;
    getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string heldPort = std::to_string(ntohs(address.sin_port));
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = 0;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string closedPort = std::to_string(ntohs(address.sin_port));
    close(closed);

    struct Row {
        const char* what;
        std::string protocol;
        std::uint64_t mode;
        std::string name, location;
        std::int64_t open, connect;
    } rows[] = {
        {"non-digit port", "TCP", kTSLinkModeListen, "12a", "", 42, 0},
        {"port in use", "TCP", kTSLinkModeListen, heldPort, "", 40, 0},
        {"port above 65535 (listen)", "TCP", kTSLinkModeListen, "70000", "", 42, 0},
        {"port above 65535 (connect)", "TCP", kTSLinkModeConnect, "70000", "127.0.0.1", 42, 0},
        {"other protocol", "TCPX", kTSLinkModeListen, "", "", 34, 0},
        {"two letters", "TC", kTSLinkModeListen, "", "", 34, 0},
        {"mode without listen or connect", "TCP", kTSLinkModeLaunch, "", "", 35, 0},
        {"refused", "TCP", kTSLinkModeConnect, closedPort, "127.0.0.1", 0, 9},
        {"bad dotted address", "TCP", kTSLinkModeConnect, "5000", "1.2.3.300", 0, 43},
        {"host part too long", "TCP", kTSLinkModeConnect, "5000@" + std::string(101, 'h'), "", 43, 0},
        {"joined name too long", "TCP", kTSLinkModeConnect, std::string(120, '1'), std::string(20, 'h'), 42, 0},
        {"empty port", "TCP", kTSLinkModeConnect, "@127.0.0.1", "", 42, 0},
    };
    for (const Row& row : rows) {
        Device device;
        EXPECT_EQ(device.open(row.protocol, row.mode, row.name, row.location), row.open) << row.what;
        if (row.open == 0 && device.handle != nullptr) {
            EXPECT_EQ(device.connect(), row.connect) << row.what;
        }
    }
    close(held);
}

TEST_F(LegacyTCPTest, UnresolvableHostGives43) {
    // In a namespace of its own, with no way out, the resolver fails fast
    // and nothing leaves this machine.
    signals.quiesce();
    net_test::inNetworkNamespace([]() -> std::string {
        Device device;
        if (device.open("TCP", kTSLinkModeConnect, "5000", "no-such-host.invalid") != 0)
            return "open failed";
        std::int64_t result = device.connect();
        return result == 43 ? "" : "connect gave " + std::to_string(result);
    });
}

TEST_F(LegacyTCPTest, LocalOnlyListenerTakesLoopbackPeers) {
    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, "", "", 1), 0);
    // In the fixture of test_legacy_tcp_hosts.py the host name maps elsewhere.
    if (const char* expected = std::getenv("KS_EXPECT_HOST_ADDRESS")) {
        auto* world = static_cast<ts_tcp_world_record*>(sharedWorld())->world;
        char dotted[32] = {};
        std::uint32_t network = htonl(std::uint32_t(world->hostAddress));
        inet_ntop(AF_INET, &network, dotted, sizeof dotted);
        EXPECT_STREQ(dotted, expected);
    }
    PythonPeer peer(peerProgram("connect " + device.port()));
    ASSERT_EQ(device.connect(), 0);
    EXPECT_EQ(field(peer.line(), "keyword"), "in ");
    peer.send("quit\n");
}

namespace {

// A client bound to `from` that connects to `to`:port and speaks the
// connecting side's handshake without a message connection. "taken" when
// the listener answered, "dropped" when it closed the connection.
std::string localPeerAttempt(const char* from, const char* to, const std::string& port) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    if (bind(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "bind failed";
    inet_pton(AF_INET, to, &address.sin_addr);
    address.sin_port = htons(std::uint16_t(std::stoi(port)));
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "connect failed";
    timeval wait{3, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)!send(client, "Y", 1, MSG_NOSIGNAL);
    char answer = 0;
    ssize_t got = recv(client, &answer, 1, 0);
    // Our request may still sit unread in the dropped socket: then the close
    // arrives as a reset.
    const bool dropped = got == 0 || (got < 0 && errno == ECONNRESET);
    std::string outcome = dropped ? "dropped" : (got == 1 && answer == 'Y') ? "taken" : "no answer";
    if (outcome == "taken")
        (void)!send(client, "Neuter ", 7, MSG_NOSIGNAL);
    ::usleep(200000);
    close(client);
    return outcome;
}

} // namespace

TEST_F(LegacyTCPTest, LocalOnlyListenerDropsOtherPeers) {
    // Two addresses of one namespace stand for this host and another: a peer
    // from 10.9.0.2 reaching us on 10.9.0.1 is not local, one from 10.9.0.1
    // itself is.
    signals.quiesce();
    net_test::inNetworkNamespace([]() -> std::string {
        if (system("ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo") != 0)
            return "cannot set the addresses up";
        Device device;
        if (device.open("TCP", kTSLinkModeListen, "", "", 1) != 0)
            return "open failed";
        // The clients run in a process of their own: this one is a fork of a
        // threaded program and starts no threads.
        int report[2];
        if (pipe(report) != 0)
            return "no pipe";
        const std::string port = device.port();
        pid_t clients = fork();
        if (clients == 0) {
            std::string outcome = localPeerAttempt("10.9.0.2", "10.9.0.1", port);
            outcome += " " + localPeerAttempt("10.9.0.1", "10.9.0.1", port);
            (void)!write(report[1], outcome.data(), outcome.size());
            _exit(0);
        }
        close(report[1]);
        std::int64_t result = call(device.handle, TSDeviceRequestConnect);
        char text[64] = {};
        (void)!read(report[0], text, sizeof text - 1);
        close(report[0]);
        waitpid(clients, nullptr, 0);
        std::string outcomes(text);
        std::string other = outcomes.substr(0, outcomes.find(' '));
        std::string same = outcomes.substr(outcomes.find(' ') + 1);
        if (other != "dropped")
            return "a peer from another address was " + other;
        if (same != "taken")
            return "a peer from the listener's own address was " + same;
        return result == 0 ? "" : "connect gave " + std::to_string(result);
    });
}

TEST_F(LegacyTCPTest, WorldAndDeviceQueries) {
    void* world = sharedWorld();
    char text[64] = {};
    std::uint64_t capacity = sizeof text;
    EXPECT_EQ(call(world, TSDeviceRequestGetProtocolName, text, &capacity), 0);
    EXPECT_STREQ(text, "TCP");
    EXPECT_EQ(capacity, 3u);
    capacity = 3;
    EXPECT_EQ(call(world, TSDeviceRequestGetProtocolName, text, &capacity), 8);
    std::int64_t number = 0;
    EXPECT_EQ(call(world, TSDeviceRequestGetWorldNumber, &number), 0);
    EXPECT_EQ(number, 6);
    std::uint64_t size = 0;
    EXPECT_EQ(call(world, TSDeviceRequestGetBufferSize, &number, &size), 0);
    EXPECT_EQ(number, 3896);
    EXPECT_EQ(size, 8u);
    char* date = text;
    capacity = sizeof text;
    EXPECT_EQ(call(world, TSDeviceRequestGetBuildDate, &date, &capacity), 0);
    EXPECT_EQ(std::strlen(text), 21u);
    EXPECT_EQ(text[11], ',');
    EXPECT_EQ(call(world, TSDeviceRequestCreateDevice, &date, &capacity), -1);

    TSSignalHandlerList* handlers = nullptr;
    ASSERT_EQ(call(world, TSDeviceRequestGetSignalHandlers, &handlers), 0);
    ASSERT_NE(handlers, nullptr);
    EXPECT_EQ(handlers->size(), 5u);
    EXPECT_EQ(call(world, TSDeviceRequestReleaseSignalHandlers, handlers), 0);

    Device device;
    ASSERT_EQ(device.open("TCP", kTSLinkModeListen, "", "", 512), 0);
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetDeviceType, &number), 0);
    EXPECT_EQ(number, 9);
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetDeviceNameSize, &number), 0);
    EXPECT_EQ(number, 500);
    std::uint64_t options = 0;
    size = 8;
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetLinkOptions, &options, &size), 0);
    EXPECT_EQ(options, 512u);
    // A short buffer gets what fits, without a terminating zero.
    char cut[4] = {'x', 'x', 'x', 'x'};
    capacity = 2;
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetDeviceName, cut, &capacity), 0);
    EXPECT_EQ(capacity, 2u);
    EXPECT_EQ(std::string(cut, 2), device.name().substr(0, 2));
    EXPECT_EQ(cut[2], 'x');
    // The host name: empty with the full length when it does not fit.
    char host[128] = {};
    capacity = sizeof host;
    EXPECT_EQ(call(device.handle, TSDeviceRequestGetHostName, host, &capacity), 0);
    EXPECT_EQ(device.name(), device.port() + "@" + host);
    const std::uint64_t full = capacity;
    if (full > 0) {
        capacity = full - 1;
        host[0] = 'x';
        EXPECT_EQ(call(device.handle, TSDeviceRequestGetHostName, host, &capacity), 0);
        EXPECT_EQ(host[0], '\0');
        EXPECT_EQ(capacity, full);
    }
    std::uint64_t ready = 7;
    EXPECT_EQ(call(device.handle, TSDeviceRequestConnectReadyQ, nullptr, &ready), 0);
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(call(device.handle, TSDeviceRequestReserved32), -1);
}

TEST(LegacyTCPParse, ChunksSegmentsAndAcknowledgements) {
    void* world = sharedWorld();
    auto* record = static_cast<ts_tcp_world_record*>(world);
    ts_tcp_device* device = ts_tcp_device_create(record, nullptr, kTSLinkModeListen);
    ASSERT_NE(device, nullptr);
    device->peerEndLetter = 'P';
    device->peerAckLetter = 'p';
    device->unacknowledged = 2;
    device->oldestUnacknowledged = &device->chunks[0];
    // input, segments joined with '|', acknowledgements owed, still unacknowledged, status, escape left
    struct Row {
        std::string input, segments;
        int owed, unacknowledged, status, escape;
    } rows[] = {
        {"abc", "abc", 0, 2, 0, 0},
        {"a\\\\b", "a|\\|b", 0, 2, 0, 0},
        {"x\\Py", "x|y", 1, 2, 0, 0},
        {"\\c\\c\\c", "", 0, 0, 0, 0},   // one ack too many is ignored
        {"q\\", "q", 0, 0, 0, 1},        // the escape waits for the next read
        {"\\x", "\\|x", 0, 0, 0, 0},     // ... which sees the second backslash
        {"\\zk\\\x04", "k", 0, 0, 2, 0},
    };
    for (const Row& row : rows) {
        if (row.input == "\\c\\c\\c")
            device->unacknowledged = 2;
        std::memcpy(device->readBuffer, row.input.data(), row.input.size());
        device->readPosition = 0;
        device->readEnd = std::uint32_t(row.input.size());
        int owed = -1;
        ts_tcp_parse_input(device, &owed);
        std::string joined;
        for (int i = 0; i < device->segmentsLeft; ++i)
            joined += (i ? "|" : "") + std::string(device->segments[i].start, device->segments[i].length);
        EXPECT_EQ(joined, row.segments) << row.input;
        EXPECT_EQ(owed, row.owed) << row.input;
        EXPECT_EQ(device->unacknowledged, row.unacknowledged) << row.input;
        EXPECT_EQ(device->streamStatus, row.status) << row.input;
        EXPECT_EQ(device->escapePending, row.escape) << row.input;
    }
    // Seventeen runs stop the parse at sixteen segments.
    std::string many;
    for (int i = 0; i < 17; ++i)
        many += "\\\\";
    std::memcpy(device->readBuffer, many.data(), many.size());
    device->readPosition = 0;
    device->readEnd = std::uint32_t(many.size());
    int owed = 0;
    ts_tcp_parse_input(device, &owed);
    EXPECT_EQ(device->segmentsLeft, 16);
    EXPECT_EQ(device->readPosition, 32u);
    device->segmentsLeft = 0;
    device->readPosition = device->readEnd = 0;
    device->connection = nullptr;
    // Destroying without a connection frees the buffers only.
    ts_tcp_device_destroy(device);
}

namespace {

int backOutAfterTwoHundred(void* cookie, TSYieldRecord*) { return ++*static_cast<int*>(cookie) >= 200 ? 1 : 0; }

} // namespace

// However the peer ends, and whatever the device was doing, it reports one
// code: 11, the peer ended the link, from then on. A close and a reset are
// the same end: which of them a dying peer's system sends depends only on
// whether bytes of ours (an acknowledgement, say) were still unread.
TEST_F(LegacyTCPTest, EveryEndOfThePeerGivesOneCode) {
    struct Case {
        const char* what;
        const char* before;  // a peer command first, or none
        bool kill;           // the peer is killed; else it resets both connections
        bool writing;        // a write waits for the window; else a read waits
    };
    const Case cases[] = {
        {"killed while we read", nullptr, true, false},
        {"reset while we read", nullptr, false, false},
        {"killed while we write, our chunks unread", "withhold\n", true, true},
        {"reset while we write", "withhold\n", false, true},
        {"half-closed, then killed, while we read", "shut\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        ASSERT_EQ(device.open("TCP", kTSLinkModeListen, "", "", 512), 0);
        PythonPeer peer(peerProgram("connect " + device.port()));
        ASSERT_EQ(device.connect(), 0);
        ASSERT_NE(peer.line(), "");
        int calls = 0;
        ASSERT_EQ(call(device.handle, TSDeviceRequestSetYieldFunction,
                       reinterpret_cast<void*>(&backOutAfterTwoHundred), &calls),
                  0);
        if (c.before != nullptr) {
            ASSERT_NE(peer.ask(c.before), "");
        }
        if (std::string(c.before ? c.before : "") == "shut\n") {
            EXPECT_EQ(device.readSome(), 11) << "the end of the peer's stream";
        }
        if (c.writing) {
            ASSERT_EQ(device.write(std::string(1944, 'x')), 0);
        }
        std::atomic<std::int64_t> result{-100};
        std::thread waiting([&] {
            // The third chunk is held until an acknowledgement comes; the
            // fourth waits for a window.
            result = c.writing ? device.write(std::string(2 * 972, 'y'), 10000) : device.readAtLeast(1);
        });
        if (c.kill)
            peer.kill();
        else
            EXPECT_NE(peer.ask("reset\n"), "");
        waiting.join();
        EXPECT_EQ(result.load(), 11);
        EXPECT_EQ(device.readSome(), 11) << "a later read";
        std::uint64_t has = 0;
        EXPECT_EQ(call(device.handle, TSDeviceRequestHasDataQ, nullptr, &has), 11) << "a later readiness check";
        EXPECT_LT(calls, 200) << "the wait outlived its peer";
    }
}
