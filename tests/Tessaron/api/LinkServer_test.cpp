// The link server against a python3 client written from the connection
// message's description (testing/linkserver/linkserver_client.py), and
// against our own UUID-model device through the tslinkserver program.
// Descriptor flags, listening sockets and names are checked through the
// kernel (/proc, ss) and python's resolver rather than through our code.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../DescriptorCount.h"

#include "network/NetworkTestSupport.h"
#include "TSLinkServer.h"
#include "tessaron.h"

namespace {

using net_test::PythonPeer;
using Clock = std::chrono::steady_clock;

using net_test::within;

int openDescriptors(pid_t pid = 0) { return heldDescriptors(pid); }

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

unsigned short portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// This process's IPv4 stream ends, with their two ports, as the kernel
// reports them.
struct SocketEnd {
    int fd;
    unsigned short local, peer;
};
std::vector<SocketEnd> connectedSockets() {
    std::vector<SocketEnd> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && peer.sin_family == AF_INET &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
            found.push_back({fd, portOf(local), portOf(peer)});
    }
    closedir(dir);
    return found;
}

// Our descriptors whose peer is 127.0.0.1:port, with the file status flags
// the kernel reports for them.
std::vector<unsigned long> flagsOfSocketsTo(unsigned short port) {
    std::vector<unsigned long> found;
    for (const SocketEnd& end : connectedSockets()) {
        if (end.peer != port)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(end.fd));
        std::string key, value;
        while (info >> key >> value)
            if (key == "flags:")
                found.push_back(std::stoul(value, nullptr, 8));
    }
    return found;
}

std::string clientProgram(unsigned short port) {
    return "import sys; sys.argv = ['linkserver_client', '" + std::to_string(port) + "']; exec(open('" +
           std::string(KS_SOURCE_DIR) + "/testing/linkserver/linkserver_client.py').read())";
}

// The python client: one command, one reply line.
class Client {
public:
    explicit Client(unsigned short port) : peer(clientProgram(port), 120) {}
    std::string ask(const std::string& command) {
        peer.send(command + "\n");
        return peer.line();
    }
    void send(const std::string& command) { peer.send(command + "\n"); }
    std::string line() { return peer.line(); }

private:
    PythonPeer peer;
};

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::string kIdentifier = "0b6f5c1e-8a2d-4e67-9c0f-3d21a7b45e90";

std::string message(const std::string& identifier, const std::string& role) {
    return "id=" + identifier + " connection=" + role;
}

// A plain connection to the server's loopback port; -1 when refused.
int connectTo(unsigned short port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

unsigned short localPort(int s) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? portOf(address) : 0;
}

// The server's ends of our connections to it: this process's sockets on the
// server's port whose peer is one of `ours` (counted through the kernel, so
// no other descriptor the process opens or closes meanwhile counts).
int serverEndsOf(unsigned short port, const std::set<unsigned short>& ours) {
    int found = 0;
    for (const SocketEnd& end : connectedSockets())
        if (end.local == port && ours.count(end.peer) != 0)
            ++found;
    return found;
}

// Whether the server closed our connection within 3 s.
bool closedByTheServer(int s) {
    char byte;
    pollfd ending{s, POLLIN, 0};
    return poll(&ending, 1, 3000) == 1 && recv(s, &byte, 1, MSG_DONTWAIT) <= 0;
}

class LinkServerTest : public ::testing::Test {
protected:
    // SIGIO from message sockets would cut the harness's waits on its
    // python peers short: this thread blocks it, the library's signal
    // thread takes it.
    void SetUp() override {
        sigset_t messageSignals;
        sigemptyset(&messageSignals);
        sigaddset(&messageSignals, SIGIO);
        sigaddset(&messageSignals, SIGURG);
        pthread_sigmask(SIG_BLOCK, &messageSignals, &earlierMask);
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
    }
    void TearDown() override {
        TSDestroyLinkServer(server);
        TSDestroyEnvironment(environment);
        // The library's threads started from this one and block them too:
        // a message signal raised meanwhile is still pending, and with the
        // environment's handlers gone it would end the process.
        sigset_t messageSignals;
        sigemptyset(&messageSignals);
        sigaddset(&messageSignals, SIGIO);
        sigaddset(&messageSignals, SIGURG);
        const timespec now{0, 0};
        while (sigtimedwait(&messageSignals, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &earlierMask, nullptr);
    }

    void listenOnLoopback() {
        int error = -5;
        server = TSCreateLinkServerWithPortAndInterface(environment, 0, "127.0.0.1", nullptr, &error);
        ASSERT_NE(server, nullptr) << error;
        ASSERT_EQ(error, 0);
        port = TSGetLinkServerPort(server, &error);
        ASSERT_NE(port, 0);
    }
    bool queued(int ms = 5000) {
        return within(ms, [&] { return server->linkReadyQ(); });
    }
    TSLINK take() {
        if (!queued())
            return nullptr;
        int error = -5;
        TSLINK link = TSWaitForLinkServerLink(server, &error);
        EXPECT_EQ(error, 0);
        return link;
    }
    // Connects a link's device without the handshake, which the python
    // client does not speak: the agreement is this environment's own.
    int connect(TSLINK link) {
        if (features.empty()) {
            int error = 0;
            TSLINK loopback = TSOpenLoopbackLink(environment, &error);
            char text[1024] = {};
            if (loopback == nullptr || TSLinkFeatureString(loopback, text, sizeof text) != 0)
                ADD_FAILURE() << "no feature string";
            TSCloseLink(loopback);
            features = text;
        }
        return TSCompleteConnectionWithFeatureString(link, features.c_str());
    }
    // Completes our side of the pair NAME while the client exchanges
    // headers; gives the client's reply.
    std::string complete(Client& client, TSLINK link, const std::string& name) {
        client.send("header " + name);
        EXPECT_EQ(connect(link), 1) << TSGetErrorCode(link);
        return client.line();
    }

    TSENV environment = nullptr;
    TSLinkServer* server = nullptr;
    unsigned short port = 0;
    std::string features;
    sigset_t earlierMask;
};

TEST(LinkServerMessage, ChecksOnlyTheFixedFields) {
    std::string good = message(kIdentifier, "data");
    ASSERT_EQ(good.size(), 55u);
    EXPECT_EQ(TSLinkServerMessageKind(good.data(), good.size()), 'd');
    std::string mesg = message(kIdentifier, "mesg");
    EXPECT_EQ(TSLinkServerMessageKind(mesg.data(), mesg.size()), 'm');
    // Bytes 2, 39 and 50 are not looked at, and the identifier is opaque.
    std::string loose = good;
    loose[2] = '#';
    loose[39] = '_';
    loose[50] = ':';
    loose[10] = 'Z';
    EXPECT_EQ(TSLinkServerMessageKind(loose.data(), loose.size()), 'd');
    struct Row {
        std::size_t at;
        std::string bytes;
    } rows[] = {{0, "ID"}, {40, "CONNECTION"}, {51, "DATA"}, {51, "date"}, {20, std::string(1, '\0')}};
    for (const Row& r : rows) {
        std::string bad = good;
        bad.replace(r.at, r.bytes.size(), r.bytes);
        EXPECT_EQ(TSLinkServerMessageKind(bad.data(), bad.size()), 0) << r.at << " " << r.bytes;
    }
    EXPECT_EQ(TSLinkServerMessageKind(good.data(), 54), 0);
}

TEST_F(LinkServerTest, OpeningOnEndPointsRefusesWhatItCannotUse) {
    TSEndPoint data(1, 1, TSIPAddress("127.0.0.1", 1, static_cast<unsigned short>(0)));
    TSEndPoint mesg(1, 1, TSIPAddress("127.0.0.1", 1, static_cast<unsigned short>(0)));
    char protocolOption[] = "-linkprotocol", tcpip[] = "TCPIP", modeOption[] = "-linkmode", listen[] = "listen",
         connectMode[] = "connect", plain[] = "plain", name[] = "x";
    char* listening[] = {protocolOption, tcpip, modeOption, listen, nullptr};
    char* connecting[] = {protocolOption, tcpip, modeOption, connectMode, nullptr};
    char* noProtocol[] = {modeOption, listen, nullptr};
    char* noOptions[] = {plain, name, nullptr};
    struct Row {
        const char* what;
        TSENV environment;
        int argc;
        char** argv;
        TSEndPoint *data, *mesg;
        int error;
    } rows[] = {
        {"null environment", nullptr, 4, listening, &data, &mesg, 32},
        {"null data", environment, 4, listening, nullptr, &mesg, 58},
        {"null message", environment, 4, listening, &data, nullptr, 58},
        {"no link options", environment, 2, noOptions, &data, &mesg, 33},
        {"no protocol", environment, 2, noProtocol, &data, &mesg, 34},
        {"connect mode", environment, 4, connecting, &data, &mesg, 35},
    };
    for (const Row& r : rows) {
        int error = -5;
        EXPECT_EQ(TSOpenLinkOnEndPoints(r.environment, r.argc, r.argv, r.data, r.mesg, &error), nullptr) << r.what;
        EXPECT_EQ(error, r.error) << r.what;
    }
    // The caller's end points are still its own and still open.
    EXPECT_GE(data.Socket().descriptor(), 0);
    EXPECT_FALSE(data.Socket().isClosed());
    int error = -5;
    TSLINK link = TSOpenLinkOnEndPoints(environment, 4, listening, &data, &mesg, &error);
    ASSERT_NE(link, nullptr) << error;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(TSGetErrorCode(link), 10) << "deferred until completed";
    TSCloseLink(link);
}

TEST_F(LinkServerTest, PairsEitherOrderIntoOneLinkThatCarriesMessages) {
    listenOnLoopback();
    Client client(port);
    for (const char* order : {"", " mesg-first", " split"}) {
        SCOPED_TRACE(order);
        std::string reply = client.ask(std::string("pair A") + order);
        ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
        unsigned dataPort = 0, mesgPort = 0;
        std::sscanf(reply.c_str(), "OK %u %u", &dataPort, &mesgPort);
        TSLINK link = take();
        ASSERT_NE(link, nullptr);
        EXPECT_FALSE(within(300, [&] { return server->linkReadyQ(); })) << "a pair gives one link";
        EXPECT_EQ(complete(client, link, "A"), "HEADER 3.0.0 0");
        // Only the message connection raises SIGIO, so that a message
        // reaches a handler while the link reads.
        for (unsigned short p : {static_cast<unsigned short>(dataPort), static_cast<unsigned short>(mesgPort)}) {
            std::vector<unsigned long> flags = flagsOfSocketsTo(p);
            ASSERT_EQ(flags.size(), 1u) << p;
            EXPECT_EQ(flags[0] & O_ASYNC, p == mesgPort ? unsigned(O_ASYNC) : 0u) << std::oct << flags[0];
        }
        ASSERT_EQ(client.ask("message A 5 77"), "OK");
        int kind = 0, argument = 0;
        EXPECT_TRUE(within(5000, [&] { return TSReceiveMessage(link, &kind, &argument) == 1; }));
        EXPECT_EQ(kind, 5);
        EXPECT_EQ(argument, 77);
        TSCloseLink(link);
        EXPECT_EQ(client.ask("close A"), "OK");
    }
}

TEST_F(LinkServerTest, RejectsBadMessagesAndKeepsServing) {
    listenOnLoopback();
    Client client(port);
    std::string good = message(kIdentifier, "data");
    std::string withNul = good;
    withNul[20] = '\0';
    struct Row {
        const char* name;
        std::string bytes;
        bool shut;
        double atLeast, atMost; // seconds from the start until the server closes it
    } rows[] = {
        {"upperId", "ID=" + good.substr(3), false, 0, 1.5},
        {"upperConnection", good.substr(0, 40) + "CONNECTION" + good.substr(50), false, 0, 1.5},
        {"upperKind", good.substr(0, 51) + "DATA", false, 0, 1.5},
        {"nul", withNul, false, 0, 1.5},
        {"short", good.substr(0, 54), true, 0, 1.5},
        {"silent", "", false, 4.5, 6.5},
    };
    auto start = Clock::now();
    for (const Row& r : rows) {
        ASSERT_EQ(client.ask(std::string("raw ") + r.name + " " + hex(r.bytes)), "OK") << r.name;
        if (r.shut) {
            ASSERT_EQ(client.ask(std::string("shut ") + r.name), "OK");
        }
    }
    // Pending messages are read together: the silent one holds up no one.
    ASSERT_EQ(client.ask("pair A").rfind("OK", 0), 0u);
    TSLINK link = take();
    ASSERT_NE(link, nullptr);
    EXPECT_LT(net_test::secondsSince(start), 2.0);
    TSCloseLink(link);
    for (const Row& r : rows) {
        std::string reply = client.ask(std::string("eof ") + r.name + " 8");
        EXPECT_EQ(reply.rfind("EOF ", 0), 0u) << r.name << ": " << reply;
        double at = net_test::secondsSince(start);
        EXPECT_GE(at, r.atLeast) << r.name;
        EXPECT_LE(at, r.atMost) << r.name;
    }
    ASSERT_EQ(client.ask("pair B").rfind("OK", 0), 0u);
    link = take();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(complete(client, link, "B"), "HEADER 3.0.0 0");
    TSCloseLink(link);
}

TEST_F(LinkServerTest, RepeatedRoleClosesOnlyTheNewcomer) {
    listenOnLoopback();
    Client client(port);
    ASSERT_EQ(client.ask("role first " + kIdentifier + " data"), "OK");
    ASSERT_EQ(client.ask("role again " + kIdentifier + " data"), "OK");
    EXPECT_EQ(client.ask("eof again 3").rfind("EOF", 0), 0u);
    EXPECT_EQ(client.ask("eof first 0.5"), "OPEN");
    EXPECT_FALSE(server->linkReadyQ());
    ASSERT_EQ(client.ask("role mesg " + kIdentifier + " mesg"), "OK");
    TSLINK link = take();
    ASSERT_NE(link, nullptr);
    TSCloseLink(link);
    EXPECT_EQ(client.ask("eof first 3").rfind("EOF", 0), 0u) << "the link owned it and closed it";
}

TEST_F(LinkServerTest, HalfPairExpiresAndLeavesNoDescriptor) {
    listenOnLoopback();
    Client client(port);
    int before = openDescriptors();
    auto start = Clock::now();
    ASSERT_EQ(client.ask("role orphan " + kIdentifier + " data"), "OK");
    EXPECT_TRUE(within(3000, [&] { return openDescriptors() == before + 1; }));
    std::string reply = client.ask("eof orphan 14");
    ASSERT_EQ(reply.rfind("EOF", 0), 0u) << reply;
    double at = net_test::secondsSince(start);
    EXPECT_GE(at, 9.5);
    EXPECT_LE(at, 12.0);
    EXPECT_TRUE(within(2000, [&] { return openDescriptors() == before; })) << openDescriptors() << " " << before;
    // The identifier is free again.
    ASSERT_EQ(client.ask("role d " + kIdentifier + " data"), "OK");
    ASSERT_EQ(client.ask("role m " + kIdentifier + " mesg"), "OK");
    TSLINK link = take();
    ASSERT_NE(link, nullptr);
    TSCloseLink(link);
}

// One client fills the half-pair table with data roles of ids of its own:
// a legitimate peer still gets its link at once (the oldest half pair makes
// room for it), and the client's connections, once it closes them, leave
// the server at once rather than at their expiry.
TEST_F(LinkServerTest, AFullHalfPairTableTakesNewcomersAndForgetsClosedOnes) {
    listenOnLoopback();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int attackers = int(TSLinkServer::kMaxHalfPairs);
    ASSERT_GE(limit.rlim_cur, rlim_t(2 * attackers + 64));
    Client client(port);
    // The first link starts what lives as long as the environment.
    ASSERT_EQ(client.ask("pair A").rfind("OK ", 0), 0u);
    TSLINK link = take();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(complete(client, link, "A"), "HEADER 3.0.0 0");
    TSCloseLink(link);
    ASSERT_EQ(client.ask("close A"), "OK");

    std::vector<int> held;
    std::set<unsigned short> ours;
    // Every half pair made from here on expires 10 s after this at the soonest.
    const auto attacked = Clock::now();
    // In batches the server takes as they come: connections made faster
    // than a busy machine lets the server take them overflow its listen
    // queue, and the kernel then lets them in only over seconds of
    // retransmission, some after the first half pairs expired.
    constexpr int batch = 64;
    for (int i = 0; i < attackers; ++i) {
        char identifier[37];
        std::snprintf(identifier, sizeof identifier, "00000000-0000-4000-8000-%012d", i);
        std::string text = message(identifier, "data");
        int s = connectTo(port);
        ASSERT_GE(s, 0) << i;
        held.push_back(s);
        ours.insert(localPort(s));
        ASSERT_EQ(send(s, text.data(), text.size(), 0), 55) << i;
        if ((i + 1) % batch == 0 || i + 1 == attackers) {
            ASSERT_TRUE(within(10000, [&] { return serverEndsOf(port, ours) == i + 1; }))
                << serverEndsOf(port, ours) << " of " << i + 1;
        }
    }

    auto start = Clock::now();
    ASSERT_EQ(client.ask("pair B").rfind("OK ", 0), 0u);
    link = take();
    ASSERT_NE(link, nullptr) << "a full table refused the newcomer";
    EXPECT_LT(net_test::secondsSince(start), 5.0) << "well before the half pairs expire";
    EXPECT_EQ(complete(client, link, "B"), "HEADER 3.0.0 0");
    TSCloseLink(link);
    ASSERT_EQ(client.ask("close B"), "OK");
    // The oldest half pair made room: the server closed the first connection.
    EXPECT_TRUE(closedByTheServer(held[0]));

    // Closed half pairs go as soon as the server sees the close, well before
    // they would expire; a machine too slow to leave a second before the
    // expiry can only check that they go.
    const double leftBeforeExpiry = 10.0 - net_test::secondsSince(attacked);
    for (int s : held)
        close(s);
    EXPECT_TRUE(within(8000, [&] { return serverEndsOf(port, ours) == 0; })) << serverEndsOf(port, ours);
    if (leftBeforeExpiry > 1.0) {
        EXPECT_LT(net_test::secondsSince(attacked), 10.0) << "closed half pairs waited for their expiry";
    }
}

TEST_F(LinkServerTest, SilentConnectionsThatFillTheWaitingSetMakeRoomForANewcomer) {
    listenOnLoopback();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int silent = int(TSLinkServer::kMaxPendingMessages);
    ASSERT_GE(limit.rlim_cur, rlim_t(2 * silent + 64));
    Client client(port);
    std::vector<int> held;
    std::set<unsigned short> ours;
    // None of them is dropped for its silence before 5 s from here.
    const auto attacked = Clock::now();
    for (int i = 0; i < silent; ++i) {
        int s = connectTo(port);
        ASSERT_GE(s, 0) << i;
        held.push_back(s);
        ours.insert(localPort(s));
    }
    // The set is full once the server has taken them all (the newcomer's
    // connections then meet a full set, not a full listen queue).
    ASSERT_TRUE(within(5000, [&] { return serverEndsOf(port, ours) == silent; })) << serverEndsOf(port, ours);
    ASSERT_EQ(client.ask("pair B").rfind("OK ", 0), 0u);
    TSLINK link = take();
    ASSERT_NE(link, nullptr) << "the silent connections kept the newcomer out";
    const double served = net_test::secondsSince(attacked);
    EXPECT_LT(served, 5.0) << "the newcomer waited for the silent connections to be dropped";
    EXPECT_EQ(complete(client, link, "B"), "HEADER 3.0.0 0");
    TSCloseLink(link);
    ASSERT_EQ(client.ask("close B"), "OK");
    // The oldest made room: the server closed it.
    EXPECT_TRUE(closedByTheServer(held[0]));
    for (int s : held)
        close(s);
    std::printf("a newcomer after %d silent connections was served %.2f s after the first\n", silent, served);
}

TEST_F(LinkServerTest, PortInUseAndBadArguments) {
    PythonPeer holder(
        "import socket, sys\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
        "print(s.getsockname()[1], flush=True); sys.stdin.read()\n");
    int held = std::atoi(holder.line().c_str());
    ASSERT_GT(held, 0);
    int error = -5;
    EXPECT_EQ(TSCreateLinkServerWithPortAndInterface(environment, static_cast<unsigned short>(held), "127.0.0.1",
                                                     nullptr, &error),
              nullptr);
    EXPECT_EQ(error, 40);
    error = -5;
    EXPECT_EQ(TSCreateLinkServerWithPortAndInterface(environment, 0, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 58);
    error = -5;
    EXPECT_EQ(TSCreateLinkServerWithPortAndInterface(nullptr, 0, "127.0.0.1", nullptr, &error), nullptr);
    EXPECT_EQ(error, 58);
    error = -5;
    EXPECT_EQ(TSCreateLinkServerWithPortAndInterface(environment, 0, "no-such-host.invalid", nullptr, &error),
              nullptr);
    EXPECT_EQ(error, -1);

    error = -5;
    EXPECT_EQ(TSGetLinkServerPort(nullptr, &error), 0);
    EXPECT_EQ(error, 58);
    error = -5;
    EXPECT_EQ(TSGetLinkServerInterface(nullptr, &error), nullptr);
    EXPECT_EQ(error, 58);
    error = -5;
    EXPECT_EQ(TSGetLinkServerUserData(nullptr, &error), nullptr);
    EXPECT_EQ(error, -1);
    error = -5;
    EXPECT_EQ(TSWaitForLinkServerLink(nullptr, &error), nullptr);
    EXPECT_EQ(error, -5) << "left alone";
    TSSetLinkServerCallback(nullptr, nullptr);
    TSDestroyLinkServer(nullptr);
    TSReleaseLinkServerInterface(nullptr, nullptr);
}

TEST_F(LinkServerTest, PortInterfaceAndUserDataAsTheSystemSeesThem) {
    int marker = 0;
    struct Row {
        const char* interfaceText;
        const char* listening; // as ss prints the local address
    } rows[] = {{"127.0.0.1", "127.0.0.1"}, {"", "0.0.0.0"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.interfaceText);
        int error = -5;
        TSLinkServer* made = TSCreateLinkServerWithPortAndInterface(environment, 0, r.interfaceText, &marker, &error);
        ASSERT_NE(made, nullptr) << error;
        unsigned short chosen = TSGetLinkServerPort(made, &error);
        EXPECT_EQ(error, 0);
        std::string listed = shell("ss -tlnH 'sport = :" + std::to_string(chosen) + "'");
        EXPECT_NE(listed.find(std::string(r.listening) + ":" + std::to_string(chosen)), std::string::npos) << listed;
        EXPECT_EQ(TSGetLinkServerUserData(made, &error), &marker);
        const char* name = TSGetLinkServerInterface(made, &error);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(error, 0);
        // A name counts when python's resolver finds one that has a dot, is
        // no "localhost" or ".local" name, and leads back to the address
        // (or, for these, to a loopback one); else the numeric text.
        PythonPeer resolver("import socket\n"
                            "a = '" + std::string(r.listening) + "'\n"
                            "try:\n"
                            "    n = socket.getnameinfo((a, 0), socket.NI_NAMEREQD)[0]\n"
                            "    back = {i[4][0] for i in socket.getaddrinfo(n, None, socket.AF_INET)}\n"
                            "    ok = '.' in n and 'localhost' not in n and not n.endswith('.local') and \\\n"
                            "        any(b == a or b.startswith('127.') for b in back)\n"
                            "except OSError:\n"
                            "    ok = False\n"
                            "print(n if ok else a)\n");
        EXPECT_EQ(std::string(name), resolver.line());
        TSReleaseLinkServerInterface(made, name);
        TSDestroyLinkServer(made);
        EXPECT_TRUE(within(2000, [&] {
            return shell("ss -tlnH 'sport = :" + std::to_string(chosen) + "'").empty();
        }));
    }
}

TEST_F(LinkServerTest, PreferredAddressInANamespaceWithLoopbackOnly) {
    // The child is forked: with the fixture's environment and its threads
    // running, it could inherit a lock one of them held and hang.
    TSDestroyEnvironment(environment);
    environment = nullptr;
    net_test::inNetworkNamespace([]() -> std::string {
        TSENV own = TSCreateEnvironment(nullptr);
        if (own == nullptr)
            return "no environment";
        int error = -5;
        TSLinkServer* made = TSCreateLinkServer(own, nullptr, &error);
        std::string result;
        if (made == nullptr) {
            result = "create gave " + std::to_string(error);
        } else {
            unsigned short chosen = TSGetLinkServerPort(made, &error);
            std::string listed = shell("ss -tlnH 'sport = :" + std::to_string(chosen) + "'");
            if (chosen == 0 || listed.find("127.0.0.1:" + std::to_string(chosen)) == std::string::npos)
                result = "not listening at 127.0.0.1: " + listed;
            TSDestroyLinkServer(made);
        }
        TSDestroyEnvironment(own);
        return result;
    });
}

std::mutex delivered;
std::vector<TSLINK> deliveredLinks;

void collect(TSLinkServer*, TSLINK link) {
    std::lock_guard<std::mutex> hold(delivered);
    deliveredLinks.push_back(link);
}

std::mutex handledLock;
std::vector<std::pair<void*, int>> handledMessages;

void recordMessage(void* cookie, int, int argument) {
    std::lock_guard<std::mutex> hold(handledLock);
    handledMessages.emplace_back(cookie, argument);
}

bool handled(TSLINK link, int* argument) {
    std::lock_guard<std::mutex> hold(handledLock);
    for (const auto& entry : handledMessages)
        if (entry.first == static_cast<void*>(link)) {
            *argument = entry.second;
            return true;
        }
    return false;
}

TEST_F(LinkServerTest, QueuedLinksReachALaterCallbackInOrder) {
    listenOnLoopback();
    Client client(port);
    deliveredLinks.clear();
    for (const char* name : {"P1", "P2", "P3"}) {
        ASSERT_EQ(client.ask(std::string("pair ") + name).rfind("OK", 0), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(queued());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(deliveredLinks.empty());
    TSSetLinkServerCallback(server, &collect);
    ASSERT_TRUE(within(5000, [] {
        std::lock_guard<std::mutex> hold(delivered);
        return deliveredLinks.size() == 3;
    }));
    EXPECT_FALSE(server->linkReadyQ());
    // Which pair each link is: its client sends its number as a message.
    for (const char* name : {"P1", "P2", "P3"})
        ASSERT_EQ(client.ask(std::string("sendheader ") + name), "OK");
    for (TSLINK link : deliveredLinks) {
        ASSERT_EQ(connect(link), 1);
        TSSetDeviceMessageHandler(link, &recordMessage);
    }
    int number = 1;
    for (const char* name : {"P1", "P2", "P3"}) {
        EXPECT_EQ(client.ask(std::string("readheader ") + name), "HEADER 3.0.0 0");
        ASSERT_EQ(client.ask(std::string("message ") + name + " 7 " + std::to_string(number++)), "OK");
    }
    // A message reaches the link's handler when the world's signal thread
    // happens to look (a connection completing wakes it), else the read.
    number = 1;
    for (TSLINK link : deliveredLinks) {
        int kind = 0, argument = 0;
        EXPECT_TRUE(within(5000, [&] {
            return TSReceiveMessage(link, &kind, &argument) == 1 || handled(link, &argument);
        }));
        EXPECT_EQ(argument, number++);
        TSCloseLink(link);
    }
    // Later links go straight to the callback.
    ASSERT_EQ(client.ask("pair P4").rfind("OK", 0), 0u);
    EXPECT_TRUE(within(5000, [] {
        std::lock_guard<std::mutex> hold(delivered);
        return deliveredLinks.size() == 4;
    }));
    TSCloseLink(deliveredLinks.back());
}

TEST_F(LinkServerTest, DestroyIsPromptAndClosesWhatIsLeft) {
    listenOnLoopback();
    Client client(port);
    int withClient = openDescriptors();
    ASSERT_EQ(client.ask("pair queued").rfind("OK", 0), 0u);
    ASSERT_TRUE(queued());
    ASSERT_EQ(client.ask("role half " + kIdentifier + " data"), "OK");
    ASSERT_EQ(client.ask("raw silent"), "OK");
    EXPECT_TRUE(within(3000, [&] { return openDescriptors() == withClient + 4; })) << openDescriptors();
    int threadsBefore = threadCount();
    auto start = Clock::now();
    TSDestroyLinkServer(server);
    server = nullptr;
    EXPECT_LT(net_test::secondsSince(start), 0.5);
    for (const char* name : {"queued", "half", "silent"})
        EXPECT_EQ(client.ask(std::string("eof ") + name + " 3").rfind("EOF", 0), 0u) << name;
    // Only the client's own pipes are left; the server's two threads are gone.
    EXPECT_TRUE(within(2000, [&] { return openDescriptors() == withClient - 1; })) << openDescriptors();
    EXPECT_TRUE(within(2000, [&] { return threadCount() == threadsBefore - 2; }))
        << threadCount() << " " << threadsBefore;
}

// A caller blocked in the wait learns of a link when it is queued, not at
// its next look: the median delay stays far below a 0.5 s poll's 0.25 s.
TEST_F(LinkServerTest, AWaitingCallerWakesWhenALinkIsQueued) {
    listenOnLoopback();
    Client client(port);
    std::vector<double> delays;
    for (int i = 0; i < 9; ++i) {
        std::string name = "W" + std::to_string(i);
        TSLINK link = nullptr;
        Clock::time_point returned;
        std::thread waiter([&] {
            int error = -5;
            link = TSWaitForLinkServerLink(server, &error);
            returned = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(client.ask("pair " + name).rfind("OK", 0), 0u);
        auto paired = Clock::now();
        waiter.join();
        ASSERT_NE(link, nullptr);
        delays.push_back(std::chrono::duration<double>(returned - paired).count());
        TSCloseLink(link);
    }
    std::sort(delays.begin(), delays.end());
    EXPECT_LT(delays[4], 0.15) << "median of 9";
}

TEST_F(LinkServerTest, ManyQuickLinksAllReachTheCallback) {
    listenOnLoopback();
    deliveredLinks.clear();
    TSSetLinkServerCallback(server, &collect);
    PythonPeer burst("import sys\nsys.path.insert(0, '" + std::string(KS_SOURCE_DIR) +
                     "/testing/linkserver')\nimport linkserver_client as c\n"
                     "pairs = [c.Pair(" + std::to_string(port) + ") for _ in range(60)]\n"
                     "print('SENT', flush=True)\nsys.stdin.read()\n");
    ASSERT_EQ(burst.line(), "SENT");
    EXPECT_TRUE(within(10000, [] {
        std::lock_guard<std::mutex> hold(delivered);
        return deliveredLinks.size() == 60;
    })) << deliveredLinks.size();
    std::lock_guard<std::mutex> hold(delivered);
    for (TSLINK link : deliveredLinks)
        TSCloseLink(link);
}

// With no descriptor left, accepting fails with EMFILE: the server rests
// instead of spinning or ending, and pairs the connections once it can.
TEST_F(LinkServerTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open a pipe to probe memory; with the
    // descriptor table full they report a false error and end the process.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    TSDestroyEnvironment(environment);  // no threads of ours across the fork
    environment = nullptr;
    net_test::inNetworkNamespace([]() -> std::string {
        TSENV own = TSCreateEnvironment(nullptr);
        int error = 0;
        TSLinkServer* made = TSCreateLinkServerWithPortAndInterface(own, 0, "127.0.0.1", nullptr, &error);
        if (made == nullptr)
            return "create gave " + std::to_string(error);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TSGetLinkServerPort(made, nullptr));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int data = socket(AF_INET, SOCK_STREAM, 0), mesg = socket(AF_INET, SOCK_STREAM, 0);
        // A small limit, so that filling the table is quick.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(openDescriptors() + 32);
        setrlimit(RLIMIT_NOFILE, &limit);
        // A plain array: the sanitizers' checks in library code may need a
        // descriptor themselves, so nothing fancy runs while none is left.
        int filler[256];
        int filled = 0;
        for (int fd; filled < 256 && (fd = dup(0)) >= 0;)
            filler[filled++] = fd;
        std::string result;
        std::string d = message(kIdentifier, "data"), m = message(kIdentifier, "mesg");
        if (::connect(data, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::connect(mesg, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            send(data, d.data(), d.size(), 0) != 55 || send(mesg, m.data(), m.size(), 0) != 55)
            result = "cannot connect";
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        double busy = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
        if (result.empty() && busy > 0.3)
            result = "a second without descriptors cost " + std::to_string(busy) + " s of CPU";
        if (result.empty() && made->linkReadyQ())
            result = "a link without descriptors";
        while (filled > 0)
            close(filler[--filled]);
        if (result.empty() && !within(3000, [&] { return made->linkReadyQ(); }))
            result = "no link once descriptors were free";
        TSDestroyLinkServer(made);
        close(data);
        close(mesg);
        TSDestroyEnvironment(own);
        return result;
    });
}

// Our UUID-model device against the tslinkserver program: one packet each
// way per link, and descriptors on both sides flat over 1,000 links.
TEST_F(LinkServerTest, OurDeviceExchangesPacketsWithTheEchoServer) {
    const std::string program = std::string(KS_BINARY_DIR) + "/testing/linkserver/tslinkserver";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    PythonPeer echo("import os\nprint(os.getpid(), flush=True)\nos.execv('" + program + "', ['" + program +
                        "', '-serve', 'echo'])\n",
                    280);
    pid_t pid = std::atoi(echo.line().c_str());
    std::string reply = echo.line();
    ASSERT_EQ(reply.rfind("PORT ", 0), 0u) << reply;
    std::string options = "-linkconnect -linkprotocol TCPIP -linkname " + reply.substr(5) +
                          "@127.0.0.1 -linkoptions 4";
    auto roundTrip = [&](int value) {
        int error = 0;
        TSLINK link = TSOpenLinkFromString(environment, options.c_str(), &error);
        if (link == nullptr)
            return "open gave " + std::to_string(error);
        std::string failure;
        int got = -1;
        if (TSCompleteConnection(link) != 1)
            failure = "connect gave " + std::to_string(TSGetErrorCode(link));
        else if (!TSPutFunctionHead(link, "EvaluatePacket", 1) || !TSPutInteger(link, value) || !TSEndPacket(link) ||
                 !TSFlushOutput(link))
            failure = "put gave " + std::to_string(TSGetErrorCode(link));
        else if (TSNextPacket(link) != 3 || !TSGetInt(link, &got) || got != value)
            failure = "answer " + std::to_string(got) + ", error " + std::to_string(TSGetErrorCode(link));
        TSCloseLink(link);
        return failure;
    };
    // The first link starts what lives as long as the environment.
    ASSERT_EQ(roundTrip(-1), "");
    ASSERT_EQ(echo.line(), "LINK 1");
    ASSERT_EQ(echo.line(), "DONE 1 1");
    int ours = openDescriptors(), theirs = openDescriptors(pid);
    auto start = Clock::now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(roundTrip(i), "") << "link " << i;
    std::printf("1,000 sequential links with one round trip each: %.2f s\n", net_test::secondsSince(start));
    EXPECT_EQ(openDescriptors(), ours);
    EXPECT_TRUE(within(5000, [&] { return openDescriptors(pid) == theirs; })) << openDescriptors(pid) << " " << theirs;
    echo.send("quit\n");
    std::string last;
    for (std::string line; !(line = echo.line()).empty();)
        last = line;
    EXPECT_EQ(last, "SERVED 1001 1001");
}

} // namespace
