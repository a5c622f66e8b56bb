// One conformance suite that every transport runs through the public link
// calls: a connect nobody answers, a second listener on a taken name,
// packets both ways (small and 16 MiB, content checked), out-of-band
// messages both ways, the last packet before a close (either side closing),
// a close while the peer reads, a peer killed while this side reads or
// writes, a peer that writes and never reads, a peer that connects and says
// nothing, a peer that trickles, a peer that always has bytes ready, and
// 200 links in a row that leave nothing behind.
//
// The far side is testing/linkpeer's tsconformpeer in a process of its own
// (the same roles run on a thread for the in-process world). A world that
// cannot do a case says so, and why, in the table below.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ConformancePeer.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "TSTokenWriter.h"
#include "LinkTestSupport.h"
#include "TSSystemEnvironment.h"
#include "TransportTestSupport.h"
#include "tessaron.h"

namespace transport_conformance_test {
namespace {

using namespace std::chrono_literals;
using transport_test::Clock;
using transport_test::eventually;

const std::string kPeerProgram = std::string(KS_BINARY_DIR) + "/testing/linkpeer/tsconformpeer";

// How the two ends of a world meet.
enum class Layout {
    Thread,      // both in this process: the peer is a thread with its own environment
    PeerListens, // the peer process listens, this side connects to the name it prints
    Launch,      // this side launches the peer (Pipes)
    PeerServer,  // the peer runs a link server, this side connects in the UUID model
    TestServer,  // this side runs the link server, the peer connects in the UUID model
};

// One row of the table: a world, and for each case it cannot run, why.
struct World {
    const char* name;
    Layout layout;
    const char* protocol;       // the option words beside mode and name
    const char* listenName;     // the name a listening peer asks for ("%d": a number of its own)
    const char* secondListener; // why a second listener cannot be tried (null: it is)
    const char* killed;         // why the peer cannot be killed alone
    const char* neverReading;   // why the never-reading peer is not run
    const char* silent;         // why the silent peer is not run
    const char* messageBack;    // why the peer's message to this side is not checked
    const char* lastPacket;     // why the last packet before a close is not checked
    const char* messages;       // why messages are not checked at all
    int links = 200;            // links in a row
};

const World kWorlds[] = {
    {"IntraProcess", Layout::Thread, "-linkprotocol IntraProcess", nullptr,
     "queue names are generated for each listener: there is no name to ask for twice",
     "both ends are in one process: there is no peer to kill alone",
     "exempt: an in-process write never waits (the writer's chunks are the reader's)",
     "no foreign peer can reach an in-process queue", nullptr, nullptr, nullptr},
    {"SharedMemory", Layout::PeerListens, "-linkprotocol SharedMemory", "conformance%d", nullptr, nullptr, nullptr,
     "a SharedMemory peer is a process of this machine attached to a segment: there is no connection that "
     "could say nothing (a connector waits for a listener: the connect-to-nobody case)", nullptr, nullptr, nullptr},
    // Every Pipes link launches a process (about half a second each in the
    // sanitizer build on a loaded machine): 50 in a row stand for 200.
    {"Pipes", Layout::Launch, "-linkprotocol Pipes", nullptr,
     "a Pipes link has no name to listen on: it is launched or inherited", nullptr, nullptr,
     "only the launched child holds the pipes: nobody else can connect",
     "a launched child reaches its launcher only by signals, which carry no argument (the message 3, 7 "
     "cannot be sent; the launcher-to-child direction is checked)",
     nullptr, nullptr, 50},
    {"TCPIPOld", Layout::PeerListens, "-linkprotocol TCPIP -linkhost 127.0.0.1", "0", nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TCPIPNew", Layout::PeerListens, "-linkprotocol TCPIP -linkhost 127.0.0.1 -linkoptions 1048576", "0", nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TCPIPUUID", Layout::PeerServer, "-linkprotocol TCPIP -linkhost 127.0.0.1 -linkoptions 4", nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TCPIPThroughLinkServer", Layout::TestServer, "-linkprotocol TCPIP -linkhost 127.0.0.1 -linkoptions 4", nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TCP", Layout::PeerListens, "-linkprotocol TCP", "0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

// Every wait of this side's links backs out once the test's deadline has
// passed: a hang fails the test instead of holding CI.
std::atomic<Clock::rep> backOutAfter{0};
int backOutPastDeadline(void*, TSYieldRecord*) { return Clock::now().time_since_epoch().count() > backOutAfter ? 1 : 0; }

// The file a "whole" peer waits for before it reads (empty: none).
std::string gateFile;

// Messages this side's handler saw.
std::mutex messagesLock;
std::vector<std::pair<int, int>> messagesSeen;
void recordMessage(void*, int code, int argument) {
    std::lock_guard<std::mutex> hold(messagesLock);
    messagesSeen.emplace_back(code, argument);
}

// Links the test's link server handed over.
std::mutex serverLinksLock;
std::vector<TSLINK> serverLinks;
void takeServerLink(TSLinkServer*, TSLINK link) {
    std::lock_guard<std::mutex> hold(serverLinksLock);
    serverLinks.push_back(link);
}

// The far side of a link and the lines it says.
class Peer {
public:
    virtual ~Peer() = default;
    virtual std::string lineStarting(const std::string& head, std::chrono::milliseconds deadline = 30s) = 0;
    virtual void kill() = 0;
};

class ProcessPeer : public Peer {
public:
    explicit ProcessPeer(const std::vector<std::string>& argv) : child_(argv) {}
    std::string lineStarting(const std::string& head, std::chrono::milliseconds deadline) override {
        return child_.lineStarting(head, deadline);
    }
    // Killed and reaped at once, as its parent would: a zombie still
    // counts as a live process to a peer that watches process ids.
    void kill() override {
        child_.kill(SIGKILL);
        (void)child_.wait(10s);
    }
    int wait(std::chrono::milliseconds deadline) { return child_.wait(deadline); }

private:
    transport_test::Child child_;
};

// A launched child: its standard output is its link, so its lines go to a
// file; it is killed by the process id it reports first.
class LaunchedPeer : public Peer {
public:
    explicit LaunchedPeer(const std::string& file)
        : file_(file), fd_(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)), reader_(fd_, true) {}
    ~LaunchedPeer() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string lineStarting(const std::string& head, std::chrono::milliseconds deadline) override {
        return reader_.lineStarting(head, deadline);
    }
    // By the first line of its file, "PID <n>".
    void kill() override {
        transport_test::LineReader first(fd_ >= 0 ? ::open(file_.c_str(), O_RDONLY | O_CLOEXEC) : -1, true);
        std::string line = first.lineStarting("PID ", 10s);
        if (!line.empty())
            ::kill(std::atoi(line.c_str() + 4), SIGKILL);
        else
            ADD_FAILURE() << "the launched peer never said its process id";
    }

private:
    std::string file_;
    int fd_;
    transport_test::LineReader reader_;
};

class ThreadPeer : public Peer {
public:
    ThreadPeer(const std::string& words, const std::string& role, long argument) {
        if (::pipe2(ends_, O_CLOEXEC) != 0)
            return;
        reader_.attach(ends_[0]);
        thread_ = std::thread([words, role, argument, out = ends_[1]] {
            TSENV environment = TSCreateEnvironment(nullptr);
            int error = 0;
            TSLINK link = TSOpenLinkFromString(environment, words.c_str(), &error);
            if (link != nullptr)
                conformance::play(link, role, argument, out);
            else
                conformance::sayOn(out, "OPEN " + std::to_string(error));
            TSDestroyEnvironment(environment);
            ::close(out);
        });
    }
    ~ThreadPeer() override {
        if (thread_.joinable())
            thread_.join();
        ::close(ends_[0]);
    }
    std::string lineStarting(const std::string& head, std::chrono::milliseconds deadline) override {
        return reader_.lineStarting(head, deadline);
    }
    void kill() override { ADD_FAILURE() << "a thread cannot be killed"; }

private:
    int ends_[2] = {-1, -1};
    transport_test::LineReader reader_;
    std::thread thread_;
};

void PrintTo(const World& world, std::ostream* out) { *out << world.name; }

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        std::size_t end = text.find(' ', at);
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// A 16 MiB text of letters that a shift or a lost piece would change.
std::string bigText() {
    std::string text(16u << 20, ' ');
    std::minstd_rand random(33);
    for (char& c : text)
        c = char('a' + random() % 26);
    return text;
}

// A port on 127.0.0.1 that nobody listens on (bound, then let go).
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// The port before the first "@" (or the whole name).
int portOf(const std::string& name) { return std::atoi(name.c_str()); }

class Conformance : public ::testing::TestWithParam<World> {
protected:
    void SetUp() override {
        backOutAfter = (Clock::now() + 120s).time_since_epoch().count();
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        std::lock_guard<std::mutex> hold(messagesLock);
        messagesSeen.clear();
    }
    void TearDown() override {
        closeLink();
        peer.reset();
        if (server != nullptr)
            TSDestroyLinkServer(server);
        server = nullptr;
        {
            std::lock_guard<std::mutex> hold(serverLinksLock);
            for (TSLINK l : serverLinks)
                TSCloseLink(l);
            serverLinks.clear();
        }
        if (environment != nullptr)
            TSDestroyEnvironment(environment);
        environment = nullptr;
        // A peer that missed its deadline was killed, and a kill leaves its
        // names (a segment in /dev/shm) for the sweep of the next process
        // that starts a world; the records that sweep reads live in this
        // process's folder, which goes with it. So this process runs that
        // sweep itself: a fresh environment's first world sweeps what dead
        // processes left, and takes the sweep back only once it is done.
        TSDestroyEnvironment(TSCreateEnvironment(nullptr));
        if (!peerFile.empty())
            ::unsetenv("TSCONFORM_OUT");
        ::unsetenv("TSCONFORM_GATE");
        gateFile.clear();
    }
    const World& world() const { return GetParam(); }

    TSLINK open(const std::vector<std::string>& argv, int* error) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        TSLINK l = TSOpenArgcArgv(environment, int(args.size()), args.data(), error);
        if (l != nullptr)
            (void)TSSetDeviceYieldFunction(l, &backOutPastDeadline);
        return l;
    }
    std::vector<std::string> withProtocol(std::vector<std::string> head) const {
        for (const std::string& w : words(world().protocol))
            head.push_back(w);
        return head;
    }
    void closeLink() {
        if (link != nullptr)
            TSCloseLink(link);
        link = nullptr;
    }
    // Names are never used twice in one run (a test's leftovers would
    // otherwise be the next test's).
    static std::string uniqueName(const char* pattern) {
        static std::atomic<int> made{0};
        std::string name = pattern;
        std::size_t mark = name.find("%d");
        if (mark != std::string::npos)
            name.replace(mark, 2, std::to_string(::getpid()) + "x" + std::to_string(++made));
        return name;
    }
    // Starts a peer playing `role` and opens this side's link to it (not
    // yet connected); `links` > 1 has a process peer serve that many links.
    void start(const std::string& role, long argument = 0, long links = 1) {
        int error = 0;
        const std::string arg = std::to_string(argument);
        switch (world().layout) {
        case Layout::Thread: {
            link = open(withProtocol({"-linkmode", "listen"}), &error);
            ASSERT_NE(link, nullptr) << error;
            const char* name = TSNameOfLink(link);
            ASSERT_NE(name, nullptr);
            peer = std::make_unique<ThreadPeer>("-linkmode connect " + std::string(world().protocol) + " -linkname " + name,
                                                role, argument);
            break;
        }
        case Layout::PeerListens: {
            std::string listen = "-linkmode listen " + std::string(world().protocol) + " -linkname " + uniqueName(world().listenName);
            std::vector<std::string> argv = {kPeerProgram, role, arg, listen};
            if (links > 1)
                argv.push_back(std::to_string(links));
            peer = std::make_unique<ProcessPeer>(argv);
            connectToPeer();
            break;
        }
        case Layout::Launch: {
            if (peerFile.empty()) {
                peerFile = scratch.path + "/peer-lines";
                ::setenv("TSCONFORM_OUT", peerFile.c_str(), 1);
            }
            // A fresh file for each peer, so lines are never those of the last one.
            const std::string file = peerFile + std::to_string(++names);
            ::setenv("TSCONFORM_OUT", file.c_str(), 1);
            peer = std::make_unique<LaunchedPeer>(file);
            link = open(withProtocol({"-linkmode", "launch", "-linkname", kPeerProgram + " " + role + " " + arg + " -"}),
                        &error);
            ASSERT_NE(link, nullptr) << error;
            break;
        }
        case Layout::PeerServer: {
            std::vector<std::string> argv = {kPeerProgram, role, arg, "server"};
            if (links > 1)
                argv.push_back(std::to_string(links));
            peer = std::make_unique<ProcessPeer>(argv);
            std::string port = peer->lineStarting("PORT ");
            ASSERT_FALSE(port.empty());
            peerName = port.substr(5) + "@127.0.0.1";
            connectToPeer();
            break;
        }
        case Layout::TestServer: {
            if (server == nullptr) {
                server = TSCreateLinkServerWithPortAndInterface(environment, 0, "127.0.0.1", nullptr, &error);
                ASSERT_NE(server, nullptr) << error;
                TSSetLinkServerCallback(server, &takeServerLink);
            }
            const std::string name = std::to_string(TSGetLinkServerPort(server, &error)) + "@127.0.0.1";
            std::vector<std::string> argv = {kPeerProgram, role, arg,
                                             "-linkmode connect " + std::string(world().protocol) + " -linkname " + name};
            if (links > 1)
                argv.push_back(std::to_string(links));
            peer = std::make_unique<ProcessPeer>(argv);
            takeLinkFromServer();
            break;
        }
        }
    }
    // The next link of a peer that serves several (or the first one).
    void connectToPeer() {
        if (world().layout == Layout::PeerListens) {
            // Its listening link's name, or why it has none.
            std::string said;
            do
                said = peer->lineStarting("");
            while (!said.empty() && said.rfind("NAME ", 0) != 0 && said.rfind("OPEN ", 0) != 0);
            ASSERT_EQ(said.rfind("NAME ", 0), 0u) << "the peer did not listen: " << said;
            peerName = said.substr(5);
        }
        int error = 0;
        link = open(withProtocol({"-linkmode", "connect", "-linkname", peerName}), &error);
        ASSERT_NE(link, nullptr) << error;
    }
    void takeLinkFromServer() {
        ASSERT_TRUE(eventually(
            [] {
                std::lock_guard<std::mutex> hold(serverLinksLock);
                return !serverLinks.empty();
            },
            30s))
            << "no link reached the link server";
        std::lock_guard<std::mutex> hold(serverLinksLock);
        link = serverLinks.front();
        serverLinks.erase(serverLinks.begin());
        (void)TSSetDeviceYieldFunction(link, &backOutPastDeadline);
    }
    // The peer playing `role`, connected.
    void connected(const std::string& role, long argument = 0) {
        start(role, argument);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(TSCompleteConnection(link), 1) << TSGetErrorCode(link);
        ASSERT_EQ(peer->lineStarting("CONNECTED"), "CONNECTED");
    }

    TSENV environment = nullptr;
    TSLINK link = nullptr;
    TSLinkServer* server = nullptr;
    std::unique_ptr<Peer> peer;
    std::string peerName, peerFile;
    transport_test::ScratchFolder scratch;
    int names = 0;
};

// --- connecting ---------------------------------------------------------

TEST_P(Conformance, ConnectingToANameNobodyHoldsFailsOrWaitsUntilBackedOut) {
    if (world().layout == Layout::TestServer)
        GTEST_SKIP() << "this side is the link server; its connector is the TCPIPUUID world's";
    std::vector<std::string> argv;
    const std::string nobody = std::to_string(freePort()) + "@127.0.0.1";
    switch (world().layout) {
    case Layout::Thread: argv = withProtocol({"-linkmode", "connect", "-linkname", "nobody_ipq"}); break;
    case Layout::Launch: argv = withProtocol({"-linkmode", "launch", "-linkname", scratch.path + "/no-such-program"}); break;
    case Layout::PeerListens:
        argv = withProtocol({"-linkmode", "connect", "-linkname",
                             world().listenName[0] == '0' ? nobody : uniqueName("nobody%d")});
        break;
    default: argv = withProtocol({"-linkmode", "connect", "-linkname", nobody}); break;
    }
    // A connector that waits for its listener is backed out after 2 s.
    backOutAfter = (Clock::now() + 2s).time_since_epoch().count();
    const auto began = Clock::now();
    int error = 0;
    link = open(argv, &error);
    if (link != nullptr) {
        EXPECT_EQ(TSCompleteConnection(link), 0);
        error = TSGetErrorCode(link);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_NE(error, 0);
    EXPECT_LT(seconds, 20) << "the connect must end by the yield function's back-out";
    RecordProperty("error", error);
    std::printf("[ outcome  ] %s: error %d after %.2f s\n", world().name, error, seconds);
}

TEST_P(Conformance, ASecondListenerOnATakenNameIsRefused) {
    if (world().secondListener != nullptr)
        GTEST_SKIP() << world().secondListener;
    int error = 0;
    // A listening end lets its name go once its connection is made, so the
    // second listener comes while the first still waits.
    if (world().layout == Layout::PeerListens) {
        std::string listen = "-linkmode listen " + std::string(world().protocol) + " -linkname " + uniqueName(world().listenName);
        peer = std::make_unique<ProcessPeer>(std::vector<std::string>{kPeerProgram, "readwait", "0", listen});
        std::string name = peer->lineStarting("NAME ");
        ASSERT_FALSE(name.empty());
        peerName = name.substr(5);
        const std::string taken = world().listenName[0] == '0' ? std::to_string(portOf(peerName)) : peerName;
        backOutAfter = (Clock::now() + 2s).time_since_epoch().count();
        TSLINK second = open(withProtocol({"-linkmode", "listen", "-linkname", taken}), &error);
        if (second != nullptr) {
            EXPECT_EQ(TSCompleteConnection(second), 0) << "a second listener on " << taken;
            error = TSGetErrorCode(second);
            TSCloseLink(second);
        }
        EXPECT_NE(error, 0) << taken;
        std::printf("[ outcome  ] %s: a second listener on %s: error %d\n", world().name, taken.c_str(), error);
        return;
    }
    start("readwait");
    ASSERT_FALSE(HasFatalFailure());
    const int port = world().layout == Layout::TestServer ? TSGetLinkServerPort(server, &error) : portOf(peerName);
    TSLinkServer* second = TSCreateLinkServerWithPortAndInterface(environment, static_cast<unsigned short>(port),
                                                                  "127.0.0.1", nullptr, &error);
    EXPECT_EQ(second, nullptr) << "a second link server on port " << port;
    EXPECT_NE(error, 0);
    std::printf("[ outcome  ] %s: a second link server on %d: error %d\n", world().name, port, error);
    TSDestroyLinkServer(second);
}

// --- exchange -----------------------------------------------------------

TEST_P(Conformance, PacketsGoBothWaysSmallAndSixteenMebibytes) {
    connected("echo");
    ASSERT_FALSE(HasFatalFailure());
    const std::string big = bigText();
    for (const std::string& text : {std::string("hello"), std::string(), std::string("a\\b\"c"), big}) {
        ASSERT_EQ(conformance::writeStringPacket(link, "EvaluatePacket", text), 0);
        std::string back;
        int packet = 0;
        ASSERT_EQ(conformance::readStringPacket(link, &back, &packet), 0);
        EXPECT_EQ(packet, 3);
        EXPECT_EQ(back.size(), text.size());
        EXPECT_TRUE(back == text) << "content differs, " << text.size() << " bytes";
    }
}

TEST_P(Conformance, OutOfBandMessagesGoBothWays) {
    if (world().messages != nullptr)
        GTEST_SKIP() << world().messages;
    connected("messages");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(TSSetDeviceMessageHandler(link, &recordMessage), 1);
    ASSERT_EQ(TSSendMessage(link, 2), 1);
    EXPECT_EQ(peer->lineStarting("MESSAGE ", 10s), "MESSAGE 2 0");
    // A packet asks the peer for its message (3, 7) and a reply.
    ASSERT_EQ(conformance::writeStringPacket(link, "EvaluatePacket", "message please"), 0);
    std::string back;
    ASSERT_EQ(conformance::readStringPacket(link, &back), 0);
    EXPECT_EQ(back, "ok");
    if (world().messageBack != nullptr) {
        std::printf("[ outcome  ] %s: the peer's message is not checked: %s\n", world().name, world().messageBack);
        return;
    }
    EXPECT_EQ(peer->lineStarting("SENT "), "SENT 1");
    EXPECT_TRUE(eventually(
        [&] {
            int code = 0, argument = 0;
            (void)TSReceiveMessage(link, &code, &argument);  // worlds that queue it
            if (code != 0)
                recordMessage(nullptr, code, argument);
            std::lock_guard<std::mutex> hold(messagesLock);
            return !messagesSeen.empty();
        },
        10s));
    std::lock_guard<std::mutex> hold(messagesLock);
    ASSERT_FALSE(messagesSeen.empty());
    EXPECT_EQ(messagesSeen.front().first, 3);
}

// --- closing --------------------------------------------------------------

TEST_P(Conformance, TheLastPacketBeforeAPeersCloseArrivesThenEleven) {
    if (world().lastPacket != nullptr)
        GTEST_SKIP() << world().lastPacket;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        connected("sendclose", 100);
        ASSERT_FALSE(HasFatalFailure());
        std::string text;
        int packet = 0;
        ASSERT_EQ(conformance::readStringPacket(link, &text, &packet), 0);
        EXPECT_EQ(packet, 13);
        EXPECT_EQ(text, std::string(100, 'x'));
        EXPECT_EQ(TSNextPacket(link), 0);
        EXPECT_EQ(TSGetErrorCode(link), 11);
        closeLink();
        peer.reset();
    }
}

TEST_P(Conformance, TheLastPacketBeforeThisSidesCloseReachesThePeerThenEleven) {
    if (world().lastPacket != nullptr)
        GTEST_SKIP() << world().lastPacket;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        connected("recv");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(conformance::writeStringPacket(link, "EvaluatePacket", std::string(100, 'x')), 0);
        closeLink();
        EXPECT_EQ(peer->lineStarting("GOT "), "GOT 100 1");
        EXPECT_EQ(peer->lineStarting("END "), "END 11");
        peer.reset();
    }
}

TEST_P(Conformance, ClosingWhileThePeerWaitsInAReadGivesItEleven) {
    connected("readwait");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(peer->lineStarting("READING"), "READING");
    std::this_thread::sleep_for(100ms);  // most likely inside its read by now; either way 11
    closeLink();
    EXPECT_EQ(peer->lineStarting("END "), "END 11");
}

// A child forked while the link is open closes its copy (and destroys the
// environment it inherited) and exits: that returns at once, tells the peer
// nothing and leaves the parent's link working; the parent's own close is
// then the one the peer sees.
TEST_P(Conformance, AForkedChildsCloseLeavesTheParentsLinkWorking) {
    connected("echo");
    ASSERT_FALSE(HasFatalFailure());
    auto echoes = [&](const std::string& text) {
        if (conformance::writeStringPacket(link, "EvaluatePacket", text) != 0)
            return false;
        std::string back;
        return conformance::readStringPacket(link, &back) == 0 && back == text;
    };
    ASSERT_TRUE(echoes("before the fork")) << TSGetErrorCode(link);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TSCloseLink(link);
            TSDestroyEnvironment(environment);
            ::_exit(0);
        }
        int status = -1;
        const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
        if (!ended) {
            ::kill(child, SIGKILL);
            (void)::waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << "the child's close hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(echoes("after " + std::to_string(round) + "." + std::to_string(i))) << TSGetErrorCode(link);
    }
    closeLink();
    EXPECT_EQ(peer->lineStarting("END "), "END 11");
}

// --- a peer that dies -------------------------------------------------------

TEST_P(Conformance, APeerKilledWhileThisSideReadsEndsTheReadWithAnError) {
    if (world().killed != nullptr)
        GTEST_SKIP() << world().killed;
    connected("idle");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(peer->lineStarting("IDLE"), "IDLE");
    std::atomic<bool> done{false};
    std::atomic<Clock::rep> endedAt{0};
    int packet = -1;
    std::thread reader([&] {
        packet = TSNextPacket(link);
        endedAt = Clock::now().time_since_epoch().count();
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load());
    const auto killedAt = Clock::now();
    peer->kill();
    const bool ended = eventually([&] { return done.load(); }, 10s);
    if (!ended)
        backOutAfter = 0;  // let the read go, so that the thread can be joined
    reader.join();
    ASSERT_TRUE(ended) << "the read outlived its peer by 10 s";
    const double seconds =
        std::chrono::duration<double>(Clock::duration(endedAt.load()) - killedAt.time_since_epoch()).count();
    EXPECT_EQ(packet, 0);
    EXPECT_NE(TSGetErrorCode(link), 0);
    EXPECT_LT(seconds, 3.0) << "an error within about a second of the death";
    std::printf("[ outcome  ] %s: read ended %.3f s after the kill, error %d\n", world().name, seconds,
                TSGetErrorCode(link));
}

TEST_P(Conformance, APeerKilledWhileThisSideWritesEndsTheWritingWithAnError) {
    if (world().killed != nullptr)
        GTEST_SKIP() << world().killed;
    connected("idle");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(peer->lineStarting("IDLE"), "IDLE");
    // Packets of 1 MiB until the writer is held or 64 MiB went (a world
    // that buffers without limit is not held); then the peer dies and the
    // writing must fail.
    const std::string mebibyte(1u << 20, 'w');
    std::atomic<int> written{0};
    std::atomic<bool> killed{false}, done{false};
    std::atomic<Clock::rep> endedAt{0};
    int error = 0;
    std::thread writer([&] {
        while ((error = conformance::writeStringPacket(link, "EvaluatePacket", mebibyte)) == 0)
            if (++written >= 64)
                while (!killed)
                    std::this_thread::sleep_for(1ms);
        endedAt = Clock::now().time_since_epoch().count();
        done = true;
    });
    int seen = -1;
    // Held: no progress for half a second.
    while (!done && written < 64 && seen != written) {
        seen = written;
        std::this_thread::sleep_for(500ms);
    }
    const auto killedAt = Clock::now();
    peer->kill();
    killed = true;
    const bool ended = eventually([&] { return done.load(); }, 10s);
    if (!ended)
        backOutAfter = 0;
    writer.join();
    ASSERT_TRUE(ended) << "the writer outlived its peer by 10 s";
    EXPECT_NE(error, 0);
    const double seconds =
        std::chrono::duration<double>(Clock::duration(endedAt.load()) - killedAt.time_since_epoch()).count();
    EXPECT_LT(seconds, 3.0) << "an error within about a second of the death";
    std::printf("[ outcome  ] %s: writer held after %d MiB, failed %.3f s after the kill, error %d\n", world().name,
                written.load(), seconds, error);
}

// --- hostile peers ------------------------------------------------------------

TEST_P(Conformance, APeerThatWritesAndNeverReadsIsHeldWithinTheMark) {
    if (world().neverReading != nullptr)
        GTEST_SKIP() << world().neverReading;
    const long before = residentKilobytes();
    connected("flood", 1024);
    ASSERT_FALSE(HasFatalFailure());
    // The writer is held once it makes no progress for 2 s; it never gets
    // near the 1 GiB it offers.
    long wrote = 0;
    for (;;) {
        std::string line = peer->lineStarting("WROTE ", 2s);
        if (line.empty())
            break;
        wrote = std::atol(line.c_str() + 6);
        ASSERT_LT(wrote, 512) << "the writer was never held";
    }
    const long grown = residentKilobytes() - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB this side grew while the peer wrote without reading";
    std::printf("[ outcome  ] %s: writer held after %ld MiB; this side grew %ld KiB\n", world().name, wrote, grown);
    if (world().layout != Layout::Thread)
        peer->kill();
}

TEST_P(Conformance, APeerThatConnectsAndSaysNothingDoesNotHoldTheListener) {
    if (world().silent != nullptr)
        GTEST_SKIP() << world().silent;
    // The silent connection goes to the listening end first; a real link
    // must still be made right after it.
    std::vector<std::string> argv;
    int port = 0;
    if (world().layout == Layout::TestServer) {
        int error = 0;
        server = TSCreateLinkServerWithPortAndInterface(environment, 0, "127.0.0.1", nullptr, &error);
        ASSERT_NE(server, nullptr);
        TSSetLinkServerCallback(server, &takeServerLink);
        port = TSGetLinkServerPort(server, &error);
    }
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto silentConnect = [&](int to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(to));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    };
    const auto began = Clock::now();
    if (world().layout == Layout::TestServer) {
        ASSERT_TRUE(silentConnect(port));
        start("echo");
    } else if (world().layout == Layout::PeerServer) {
        std::vector<std::string> argv2 = {kPeerProgram, "echo", "0", "server"};
        peer = std::make_unique<ProcessPeer>(argv2);
        std::string line = peer->lineStarting("PORT ");
        ASSERT_FALSE(line.empty());
        ASSERT_TRUE(silentConnect(std::atoi(line.c_str() + 5)));
        peerName = line.substr(5) + "@127.0.0.1";
        connectToPeer();
    } else {
        std::string listen = "-linkmode listen " + std::string(world().protocol) + " -linkname " + uniqueName(world().listenName);
        peer = std::make_unique<ProcessPeer>(std::vector<std::string>{kPeerProgram, "echo", "0", listen});
        std::string name = peer->lineStarting("NAME ");
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(silentConnect(portOf(name.substr(5))));
        peerName = name.substr(5);
        int error = 0;
        link = open(withProtocol({"-linkmode", "connect", "-linkname", peerName}), &error);
        ASSERT_NE(link, nullptr) << error;
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(TSCompleteConnection(link), 1) << TSGetErrorCode(link);
    ASSERT_EQ(peer->lineStarting("CONNECTED", 30s), "CONNECTED");
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ASSERT_EQ(conformance::writeStringPacket(link, "EvaluatePacket", "after the silent one"), 0);
    std::string back;
    ASSERT_EQ(conformance::readStringPacket(link, &back), 0);
    EXPECT_EQ(back, "after the silent one");
    ::close(silent);
    std::printf("[ outcome  ] %s: the next peer connected %.2f s after a silent one\n", world().name, seconds);
}

// A deadline is a time, not a silence: a peer that sends a byte within every
// wait of a read (a wait slices at 50 ms, or at 1 ms without the force-yield
// option) must not keep the read from its yield function. The read is backed
// out 1 s in while the peer has two minutes of bytes still to send: a read
// that ignored the deadline would last those two minutes. The bound, 7 s,
// is far below that and leaves the slowest build on a loaded machine 6 s for
// what follows the back-out (a wait looks at the deadline every 50 ms; a
// thread that needs the CPU was seen kept off it for 2.3 s).
TEST_P(Conformance, APeerThatTricklesIsGivenUpAtTheDeadline) {
    for (long rate : {200L, 5000L}) {
        SCOPED_TRACE(std::to_string(rate) + " bytes a second");
        connected("trickle", rate);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(peer->lineStarting("TRICKLING"), "TRICKLING");
        const auto began = Clock::now();
        backOutAfter = (began + 1s).time_since_epoch().count();
        std::string text;
        const int error = conformance::readStringPacket(link, &text);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        backOutAfter = (Clock::now() + 120s).time_since_epoch().count();
        EXPECT_NE(error, 0) << "the whole packet came: the peer did not trickle long enough";
        EXPECT_LT(seconds, 7.0) << "the read outlived its back-out while the peer trickled";
        std::printf("[ outcome  ] %s: trickle at %ld B/s: read backed out after %.3f s, error %d\n", world().name,
                    rate, seconds, error);
        closeLink();
        // Let go, not killed: a trickling peer may not yet have seen the
        // close, and one killed then leaves the segment it made to nobody.
        peer.reset();
    }
}

// A deadline holds inside a token too: a peer that always has bytes ready
// (it writes as fast as the link takes them) must not keep a read that finds
// them at once from its yield function. The string is declared as 2 GB, so
// it cannot end within the test; the peer stops after 384 MiB, which keeps
// this side's memory in check (the in-process peer's writes never wait).
// The read must end at the yield function's first "stop" (counted, not
// timed), and the work the reader does past its last "go on" must stay
// within one pace of asks: the rest of that pace (50 ms, plus a tick of the
// coarse clock that paces it: 4 to 10 ms) and the back-out. That work is
// measured on the reading thread's own CPU clock, so a machine that keeps
// the reader off its core (it backed out 1.2 to 3.2 s after the stop with
// busy loops on its cores) does not count, only what the reader did: up to
// 52 ms in the sanitizer build, 0.11 s with three busy loops of higher
// priority on its one core (none where the reader outpaces its peer and
// waits). The bound, 0.5 s, is ten paces; without the asks a reader that
// finds bytes ready works on until the peer stops sending.
// One piece of work is excused: moving what has already come into a larger
// block when the string outgrows its block, which no ask can cut short. At
// most one such growth may end past the last ask (a reader that grows again
// after it was told to go on no more fails), and of it no more than one copy
// of the bytes it held is excused, as long as the same copy takes on this
// thread in the same run (one growth took up to 0.64 s of the reader's CPU
// in the sanitizer build beside three more copies of this test). Each
// growth is seen through the test's allocator: the reading thread takes a
// larger block while it holds a smaller one, then lets the one it outgrew
// go. Through an allocator of the caller's, as here, the library grows a
// block by a copy (only the C library's own pair can move pages, and under
// AddressSanitizer that is a copy too), so the test takes the path any
// caller's allocator takes.
std::atomic<int> stopAnswers{0};
clockid_t readerClock;
pthread_t readerThread;
std::atomic<bool> watchingGrowth{false};
std::atomic<std::int64_t> lastGoOnNanoseconds{0};  // on the reader's CPU clock
std::int64_t cpuNanoseconds(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
struct BlockGrowth {
    std::int64_t began = 0, ended = 0;  // on the reader's CPU clock
    std::size_t held = 0, grown = 0;    // the outgrown block's size and the larger one's
};
// The reader's work past its last ask (lastAsk to ended, on its CPU clock)
// and the growths of its block in it. copySeconds(held, grown) measures one
// copy of `held` bytes into a new block of `grown`. The fault is "" when
// the reader kept the bound: at most one growth, and the work less what of
// that growth one copy explains under half a second.
struct PastLastAsk {
    int growths = 0;
    double work = 0, growing = 0, copy = 0, excused = 0;
    std::string fault;
};
PastLastAsk pastLastAsk(const std::vector<BlockGrowth>& growths, std::int64_t lastAsk, std::int64_t ended,
                        const std::function<double(std::size_t, std::size_t)>& copySeconds) {
    PastLastAsk past;
    past.work = double(ended - lastAsk) / 1e9;
    const BlockGrowth* last = nullptr;
    for (const auto& g : growths)
        if (g.ended > lastAsk) {
            ++past.growths;
            last = &g;
        }
    if (past.growths > 1) {
        past.fault = "the reader grew its block " + std::to_string(past.growths) + " times past its last ask";
        return past;
    }
    if (last != nullptr) {
        past.growing = double(last->ended - std::max(last->began, lastAsk)) / 1e9;
        past.copy = copySeconds(last->held, last->grown);
        past.excused = std::min(past.growing, past.copy);
    }
    if (past.work - past.excused >= 0.5) {
        char line[300];
        std::snprintf(line, sizeof line,
                      "the reader worked %.3f s past its last ask while the peer had bytes ready, more than a pace: "
                      "%.3f s of it growing its block, of which %.3f s excused (one copy of the bytes held took "
                      "%.3f s)",
                      past.work, past.growing, past.excused, past.copy);
        past.fault = line;
    }
    return past;
}
// One copy of `held` bytes into a newly taken block of `grown`, the old one
// then let go, on this thread's CPU clock: what a growth must do.
double copySecondsOnThisThread(std::size_t held, std::size_t grown) {
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0)
        return 0;
    auto* from = static_cast<unsigned char*>(std::malloc(held));
    if (from == nullptr)
        return 0;
    std::memset(from, 0x5A, held);
    const std::int64_t began = cpuNanoseconds(clock);
    auto* to = static_cast<unsigned char*>(std::malloc(grown));
    if (to != nullptr)
        std::memcpy(to, from, held);
    // The copy is used: the compiler may not leave it out.
    asm volatile("" : : "r"(to), "r"(from) : "memory");
    std::free(from);
    const std::int64_t ended = cpuNanoseconds(clock);
    std::free(to);
    return to == nullptr ? 0 : double(ended - began) / 1e9;
}
std::mutex growthLock;
std::vector<std::pair<void*, std::size_t>> largeBlocks;  // held by the reader
std::vector<BlockGrowth> growths;
struct LargerBlock {
    void* block = nullptr;  // taken while a smaller one was held; null: none
    std::size_t size = 0;
    std::int64_t taken = 0;
} largerBlock;
constexpr std::size_t kWatchedBlock = std::size_t(1) << 20;
bool onReader() { return watchingGrowth && pthread_equal(pthread_self(), readerThread); }
void* watchedAllocate(std::size_t size) {
    void* block = std::malloc(size);
    if (block != nullptr && size >= kWatchedBlock && onReader()) {
        std::lock_guard<std::mutex> hold(growthLock);
        for (const auto& held : largeBlocks)
            if (held.second < size)
                largerBlock = {block, size, cpuNanoseconds(readerClock)};
        largeBlocks.emplace_back(block, size);
    }
    return block;
}
void watchedRelease(void* block) {
    if (block != nullptr && onReader()) {
        std::lock_guard<std::mutex> hold(growthLock);
        auto held = std::find_if(largeBlocks.begin(), largeBlocks.end(),
                                 [&](const auto& b) { return b.first == block; });
        if (held != largeBlocks.end()) {
            const std::size_t size = held->second;
            largeBlocks.erase(held);
            if (largerBlock.block != nullptr && block != largerBlock.block && size < largerBlock.size) {
                // The growth ends when the block it outgrew is let go.
                const LargerBlock grown = largerBlock;
                largerBlock = {};
                std::free(block);
                growths.push_back({grown.taken, cpuNanoseconds(readerClock), size, grown.size});
                return;
            }
            if (block == largerBlock.block)
                largerBlock = {};
        }
    }
    std::free(block);
}
int stopPastDeadline(void*, TSYieldRecord*) {
    const std::int64_t cpu = cpuNanoseconds(readerClock);
    if (Clock::now().time_since_epoch().count() <= backOutAfter) {
        lastGoOnNanoseconds = cpu;
        return 0;
    }
    ++stopAnswers;
    return 1;
}

TEST_P(Conformance, APeerThatAlwaysHasBytesReadyIsGivenUpAtTheDeadline) {
    TSEnvironmentParameters* parameters = TSNewEnvironmentParameters(49, 25);
    ASSERT_NE(parameters, nullptr);
    TSSetAllocParameter(parameters, &watchedAllocate, &watchedRelease);
    TSDestroyEnvironment(environment);
    environment = TSCreateEnvironment(parameters);
    TSDeleteEnvironmentParameters(parameters);
    ASSERT_NE(environment, nullptr);
    connected("gush", 384);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(peer->lineStarting("GUSHING"), "GUSHING");
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &readerClock), 0);
    readerThread = pthread_self();
    {
        std::lock_guard<std::mutex> hold(growthLock);
        largeBlocks.clear();
        growths.clear();
        largerBlock = {};
    }
    watchingGrowth = true;
    struct StopWatching {
        ~StopWatching() { watchingGrowth = false; }
    } stopWatching;
    stopAnswers = 0;
    lastGoOnNanoseconds = cpuNanoseconds(readerClock);
    (void)TSSetDeviceYieldFunction(link, &stopPastDeadline);
    const auto stop = Clock::now() + 1s;
    backOutAfter = stop.time_since_epoch().count();
    std::string text;
    const int error = conformance::readStringPacket(link, &text);
    const std::int64_t endedCpu = cpuNanoseconds(readerClock);
    const auto ended = Clock::now();
    const int answers = stopAnswers.load();
    // Taken before the deadline moves: the device's own threads may ask too.
    const std::int64_t lastGoOn = lastGoOnNanoseconds.load();
    watchingGrowth = false;
    std::vector<BlockGrowth> grew;
    {
        std::lock_guard<std::mutex> hold(growthLock);
        grew = growths;
    }
    backOutAfter = (Clock::now() + 120s).time_since_epoch().count();
    (void)TSSetDeviceYieldFunction(link, &backOutPastDeadline);
    const bool gushed = !peer->lineStarting("GUSHED ", 1ms).empty();
    const double late = std::chrono::duration<double>(ended - stop).count();
    EXPECT_NE(error, 0);
    EXPECT_EQ(answers, 1) << "the read went on past the yield function's first stop";
    EXPECT_GE(late, 0.0) << "the read ended before the yield function said stop";
    closeLink();
    // A peer still gushing is hung up on as it is let go, which releases
    // its end's names; killed outright it would leave its segment.
    peer.reset();
    // The copy a growth is measured against is made once the link's blocks
    // are let go, on the reading thread.
    const PastLastAsk past = pastLastAsk(grew, lastGoOn, endedCpu, copySecondsOnThisThread);
    EXPECT_EQ(past.fault, "");
    std::printf("[ outcome  ] %s: backed out %.3f s after the stop, %.3f s of the reader's CPU past its last "
                "\"go on\", %d growths of its block in it (%.3f s; one copy of the bytes held: %.3f s; excused "
                "%.3f s), error %d; the peer %s\n",
                world().name, late, past.work, past.growths, past.growing, past.copy, past.excused, error,
                gushed ? "had sent all it would" : "was still sending");
}

// The bound on the reader's work past its last ask, against made-up
// growths (times in ms on the reader's CPU clock, the last ask at 1000).
TEST(ConformanceBound, OnlyOneGrowthPastTheLastAskIsExcusedAndOnlyForOneCopy) {
    struct Case {
        const char* name;
        std::vector<BlockGrowth> growths;
        std::int64_t endedMs;
        double copySeconds;
        const char* fault;  // what the fault starts with; null: none
    };
    const std::size_t mib = std::size_t(1) << 20;
    const Case cases[] = {
        {"no growth, a pace of work", {}, 1100, 0.1, nullptr},
        {"no growth, too much work", {}, 1600, 0.1, "the reader worked 0.600 s"},
        {"growths before the last ask", {{100, 900, 64 * mib, 128 * mib}, {0, 50, mib, 2 * mib}}, 1400, 0.1, nullptr},
        {"one growth within its copy", {{1000, 1700, 256 * mib, 512 * mib}}, 1800, 0.7, nullptr},
        {"one growth begun before the last ask", {{600, 1700, 256 * mib, 512 * mib}}, 1800, 0.7, nullptr},
        {"one growth longer than its copy", {{1000, 1700, 256 * mib, 512 * mib}}, 1800, 0.2, "the reader worked 0.800 s"},
        {"two growths past the last ask", {{900, 1100, 8 * mib, 16 * mib}, {1100, 1150, 16 * mib, 32 * mib}}, 1200,
         0.3, "the reader grew its block 2 times past its last ask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::size_t, std::size_t>> measured;
        auto copy = [&](std::size_t held, std::size_t grown) {
            measured.emplace_back(held, grown);
            return c.copySeconds;
        };
        auto ms = [](std::int64_t t) { return t * 1000000; };
        std::vector<BlockGrowth> growths;
        for (BlockGrowth g : c.growths)
            growths.push_back({ms(g.began), ms(g.ended), g.held, g.grown});
        const std::string fault = pastLastAsk(growths, ms(1000), ms(c.endedMs), copy).fault;
        if (c.fault == nullptr)
            EXPECT_EQ(fault, "");
        else
            EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
        if (!measured.empty()) {
            EXPECT_EQ(measured[0].first, growths.back().held);
            EXPECT_EQ(measured[0].second, growths.back().grown);
        }
    }
}

// --- a sender whose yield function backs out ------------------------------------

// Backs out at every ask, or (seeded) at about one ask in three; always once
// the test's deadline has passed. Counts the back-outs it answers.
std::atomic<bool> backOutAlways{true};
std::atomic<int> backOutAnswers{0};
std::mutex backOutDrawLock;
std::minstd_rand backOutDraw;
int backOutOften(void*, TSYieldRecord*) {
    bool out = backOutAlways || Clock::now().time_since_epoch().count() > backOutAfter;
    if (!out) {
        std::lock_guard<std::mutex> hold(backOutDrawLock);
        out = backOutDraw() % 3 == 0;
    }
    backOutAnswers += out ? 1 : 0;
    return out ? 1 : 0;
}

// The "whole" peer reads nothing until the file its TSCONFORM_GATE names
// exists: until then this side's writes wait for room wherever the world
// holds a writer (so a yield function is asked in a wait, not only on its
// pace). Opened after the third back-out or the first string.
void openGate() {
    if (gateFile.empty())
        return;
    const int fd = ::open(gateFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    gateFile.clear();
}

// A call that failed was backed out: the error is cleared and counted.
bool clearedBackOut(TSLINK link, int* backOuts) {
    const int error = TSGetErrorCode(link);
    if (error != 25 && error != 52) {
        ADD_FAILURE() << "a put failed with error " << error << " instead of backing out";
        return false;
    }
    if (Clock::now().time_since_epoch().count() > backOutAfter) {
        ADD_FAILURE() << "still backing out at the deadline";
        return false;
    }
    if (++*backOuts >= 3)
        openGate();
    if (TSRecoverFromError(link) != 1) {
        ADD_FAILURE() << "the link is not usable after a back-out (error " << error << ")";
        return false;
    }
    return true;
}

// Makes put() until it succeeds, resuming as the library says: a backed-out
// call has left nothing of itself on the link, so once the error is
// cleared the same call is made again.
bool untilDone(TSLINK link, int* backOuts, const std::function<int()>& put) {
    while (put() != 1)
        if (!clearedBackOut(link, backOuts))
            return false;
    return true;
}

// A device asks its yield function while it finds room too, once the last
// ask is 50 ms old (a coarse clock tick later at most): after this, the next
// call that needs the device meets an ask, in every world, whether the peer
// keeps up or not.
void letAskFallDue() { std::this_thread::sleep_for(60ms); }

// The string as one call, or as token bytes in 1 MiB pieces, each piece at
// the place TSGetOwedBytes gives (after a back-out too). An ask falls due
// inside the string (where a back-out leaves the rest of it unsent), and
// before the next piece and the end of the packet (where the rest must go
// first).
bool putNumbered(TSLINK link, const std::string& text, bool inPieces, int* backOuts) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const int n = int(text.size());
    letAskFallDue();
    if (!untilDone(link, backOuts, [&] { return TSPutFunction(link, "EvaluatePacket", 1); }))
        return false;
    if (!inPieces) {
        if (!untilDone(link, backOuts, [&] { return TSPutStringBytes(link, bytes, n); }))
            return false;
    } else {
        if (!untilDone(link, backOuts, [&] { return TSPutTokenKind(link, '"'); }) ||
            !untilDone(link, backOuts, [&] { return TSPutTokenLength(link, n); }))
            return false;
        int tried = n;
        for (;;) {
            int owed = -1;
            if (TSGetOwedBytes(link, &owed) != 1 || owed < 0 || owed > n) {
                ADD_FAILURE() << "owed bytes: " << owed << ", error " << TSGetErrorCode(link);
                return false;
            }
            if (owed == 0)
                break;
            const int piece = owed < (1 << 20) ? owed : (1 << 20);
            if (owed < n && owed != tried)  // a new piece, not the retry of a backed-out one
                letAskFallDue();
            tried = owed;
            if (TSPutTokenBytes(link, bytes + (n - owed), piece) != 1 && !clearedBackOut(link, backOuts))
                return false;
        }
    }
    letAskFallDue();
    return untilDone(link, backOuts, [&] { return TSEndPacket(link); }) &&
           untilDone(link, backOuts, [&] { return TSFlushOutput(link); });
}

// A put backed out part-way must not leave part of a token on the link
// while the link calls itself usable: either nothing of it went (and the
// same call again puts it whole), or what TSGetOwedBytes says is exactly
// what is still owed. The peer reads at full speed and must get every
// string whole, with the sender's yield function backing out at every ask
// and at random asks.
TEST_P(Conformance, ASenderThatBacksOutAndResumesDeliversEveryStringWhole) {
    constexpr int kStrings = 4;
    std::vector<std::string> texts;
    for (int i = 0; i < kStrings; ++i)
        texts.push_back(conformance::numberedText(i));
    for (const bool always : {true, false}) {
        SCOPED_TRACE(always ? "backing out at every ask" : "backing out at random asks");
        gateFile = scratch.path + (always ? "/gate-always" : "/gate-random");
        ::setenv("TSCONFORM_GATE", gateFile.c_str(), 1);
        connected("whole");
        ASSERT_FALSE(HasFatalFailure());
        backOutAlways = always;
        backOutAnswers = 0;
        backOutDraw.seed(63);
        (void)TSSetDeviceYieldFunction(link, &backOutOften);
        int backOuts = 0, sent = 0;
        for (; sent < kStrings; ++sent) {
            if (!putNumbered(link, texts[std::size_t(sent)], sent % 2 == 1, &backOuts))
                break;
            openGate();
        }
        openGate();
        const int failedWith = TSGetErrorCode(link);
        EXPECT_EQ(sent, kStrings) << "a put failed with error " << failedWith;
        (void)TSSetDeviceYieldFunction(link, &backOutPastDeadline);
        const int answers = backOutAnswers.load();
        if (always) {
            EXPECT_GE(answers, 2 * kStrings) << "the yield function was not asked within every string and packet end";
        }
        int whole = 0;
        for (int i = 0; i < sent; ++i) {
            const std::string line = peer->lineStarting("WHOLE ", 60s);
            const std::string expected =
                "WHOLE " + std::to_string(i) + " 1 " + std::to_string(texts[std::size_t(i)].size());
            EXPECT_EQ(line, expected);
            whole += line == expected ? 1 : 0;
            if (line.empty())
                break;
        }
        closeLink();
        const std::string end = peer->lineStarting("END ");
        if (sent == kStrings) {
            EXPECT_EQ(end, "END 11");
        }
        // The peer closes its own end after its last line: it is let finish
        // that, or what its end holds would stay behind.
        if (auto* process = dynamic_cast<ProcessPeer*>(peer.get())) {
            EXPECT_TRUE(WIFEXITED(process->wait(30s)));
        }
        peer.reset();
        std::printf("[ outcome  ] %s: backing out at %s: %d back-outs answered, %d calls backed out, %d of %d "
                    "strings whole%s\n",
                    world().name, always ? "all" : "random", answers, backOuts, whole, kStrings,
                    sent == kStrings ? "" : (", the sender failed with error " + std::to_string(failedWith)).c_str());
    }
}

// --- a reader whose yield function backs out ------------------------------------

// The 'A' token and shape payload of a packed item, from the wire format
// (tests/Tessaron/array_wire.py): python's bytes, not our writer's.
std::vector<unsigned char> packedHead(const pieces::Item& item) {
    std::string dims = item.rows > 0 ? std::to_string(item.rows) + "," + std::to_string(item.columns)
                                     : std::to_string(item.columns);
    std::string line = "timeout 60 /usr/bin/python3 " KS_SOURCE_DIR "/tests/Tessaron/array_wire.py shape " + dims +
                       " " + std::to_string(pieces::elements(item));
    std::string hex;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            hex.append(buffer, n);
        ::pclose(pipe);
    }
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Sends the items one after another, each in four pieces with a flush and
// a pause between them longer than the 50 ms between a waiting reader's
// asks, so that the reader's yield function is asked inside its calls.
bool sendPieces(TSLINK link) {
    auto pause = [&] { return TSFlushOutput(link) == 1 && (std::this_thread::sleep_for(55ms), true); };
    for (const pieces::Item& item : pieces::items()) {
        const std::int64_t n = pieces::elements(item);
        bool ok = true;
        switch (item.form) {
        case pieces::Form::Packed:
        case pieces::Form::NestedRuns:
        case pieces::Form::NestedTokens: {
            const int w = pieces::width(item.sentKind);
            std::vector<unsigned char> values(static_cast<std::size_t>(n * w));
            for (std::int64_t i = 0; i < n; ++i)
                pieces::valueAs(item.sentKind, i, item.sentKind, values.data() + i * w);
            TSChunkBuffer* out = link->cursor.base;
            if (item.form == pieces::Form::Packed) {
                const std::vector<unsigned char> head = packedHead(item);
                ok = !head.empty() && tstoken::putBytes(link->stream, out, head.data(), std::int64_t(head.size())) == 0;
            }
            const std::int64_t rows = item.rows > 0 ? item.rows : 1;
            if (ok && item.form != pieces::Form::Packed && item.rows > 0)
                ok = TSPutFunction(link, "List", int(item.rows)) == 1;
            std::int64_t at = 0;
            for (std::int64_t r = 0; ok && r < rows; ++r) {
                if (item.form != pieces::Form::Packed)
                    ok = TSPutFunction(link, "List", int(item.columns)) == 1;
                for (std::int64_t c = 0; ok && c < item.columns; ++at, ++c) {
                    if (at > 0 && at % ((n + 3) / 4) == 0)
                        ok = pause();
                    if (!ok)
                        break;
                    if (item.form == pieces::Form::NestedTokens) {
                        ok = TSPutNumberOfKind(link, values.data() + at * w, item.sentKind) == 1;
                        continue;
                    }
                    // A run up to the next pause or the row's end.
                    std::int64_t run = std::min(item.columns - c, (n + 3) / 4 - at % ((n + 3) / 4));
                    ok = TSTokenWriter::putNumbers(link->writer, link->stream, out, values.data() + at * w,
                                                   item.sentKind, run) == 0;
                    at += run - 1;
                    c += run - 1;
                }
            }
            break;
        }
        case pieces::Form::Text:
        case pieces::Form::RawBytes:
        case pieces::Form::RawWhole: {
            const std::vector<std::uint32_t> chars = pieces::characters(item);
            std::vector<unsigned char> bytes(chars.begin(), chars.end());
            ok = TSPutTokenKind(link, '"') == 1 && TSPutTokenLength(link, int(n)) == 1;
            for (std::int64_t at = 0; ok && at < n;) {
                const std::int64_t piece = std::min(n - at, (n + 3) / 4);
                ok = TSPutTokenBytes(link, bytes.data() + at, int(piece)) == 1 && pause();
                at += piece;
            }
            break;
        }
        case pieces::Form::Wide: {
            // In machine order, so led by the byte-order mark.
            std::vector<std::uint32_t> chars = pieces::characters(item);
            chars.insert(chars.begin(), 0xFEFF);
            ok = TSPutStringUTF32(link, chars.data(), int(chars.size())) == 1;
            break;
        }
        }
        if (!ok || !pause()) {
            ADD_FAILURE() << "sending " << item.name << " failed with error " << TSGetErrorCode(link);
            return false;
        }
    }
    return true;
}

// A get whose wait the yield function backs out has read nothing: the
// same call again (after TSRecoverFromError) reads what it would have
// read, into the same place. The peer reads every piecewise getter's kind
// of input (numbers of every width, packed and nested, runs and single
// tokens, converted or not; characters in every encoding; token bytes, in
// small pieces and all that is left at once) in small pieces, and copies
// and skips whole expressions, while backing out at every ask, at random
// asks and at every seventh, and counts the slots, units and bytes that
// differ from what was sent (a copy's as read back from its destination,
// a skip's in the item after it).
TEST_P(Conformance, AReaderThatBacksOutAndRetriesReadsEverySlotInPlace) {
    for (const int mode : {1, 2, 3}) {
        const char* const modes[] = {"", "every ask", "random asks", "every seventh ask"};
        SCOPED_TRACE(std::string("backing out at ") + modes[mode]);
        connected("pieces", mode);
        ASSERT_FALSE(HasFatalFailure());
        const bool sent = sendPieces(link);
        std::string line;
        std::vector<std::string> lines;
        while (!(line = peer->lineStarting("PIECE", 180s)).empty()) {
            lines.push_back(line);
            if (line.rfind("PIECES ", 0) == 0)
                break;
        }
        ASSERT_FALSE(lines.empty()) << "the peer said nothing";
        long wrong = -1, backedOut = -1, failed = -1, moved = -1;
        std::sscanf(lines.back().c_str(), "PIECES %ld %ld %ld %ld", &wrong, &backedOut, &failed, &moved);
        std::string detail;
        for (const std::string& l : lines)
            detail += l + "\n";
        EXPECT_TRUE(sent) << detail;
        EXPECT_EQ(wrong, 0) << detail;
        EXPECT_EQ(failed, 0) << detail;
        EXPECT_EQ(moved, 0) << detail;
        EXPECT_GT(backedOut, 0) << "no read was backed out:\n" << detail;
        closeLink();
        if (auto* process = dynamic_cast<ProcessPeer*>(peer.get())) {
            EXPECT_TRUE(WIFEXITED(process->wait(30s)));
        }
        peer.reset();
        std::printf("[ outcome  ] %s: backing out at %s: %ld slots wrong, %ld calls backed out and made "
                    "again, %ld failed, %ld moved by a failed call\n",
                    world().name, modes[mode], wrong, backedOut, failed, moved);
        if (mode == 1 && (wrong != 0 || failed != 0))
            std::printf("%s", detail.c_str());
    }
}

// --- nothing left behind ------------------------------------------------------

TEST_P(Conformance, TwoHundredLinksInARowLeaveNothingBehind) {
    const std::string syncFolder = TSTemporaryDirectory().c_str();
    // Every name this process's links chose carries it (uniqueName).
    const std::string mark = "conformance" + std::to_string(::getpid()) + "x";
    constexpr int kWarmUp = 3;
    const int links = world().links;
    const bool peerPerLink = world().layout == Layout::Thread || world().layout == Layout::Launch;
    auto oneLink = [&](bool first) {
        if (first || peerPerLink)
            start("echo", 0, kWarmUp + links);
        else if (world().layout == Layout::TestServer)
            takeLinkFromServer();
        else
            connectToPeer();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(TSCompleteConnection(link), 1)
            << TSGetErrorCode(link) << "; the peer: " << peer->lineStarting("END ", 2s);
        ASSERT_EQ(conformance::writeStringPacket(link, "EvaluatePacket", "once"), 0);
        std::string back;
        ASSERT_EQ(conformance::readStringPacket(link, &back), 0);
        closeLink();
        if (peerPerLink)
            peer.reset();
    };
    // /dev/shm and the sync folder before any peer; this process's own
    // descriptors and threads after the first links, which make what lasts
    // for the process (a world's threads, the sync folder).
    const auto machineBefore = transport_test::Resources::now(syncFolder, mark);
    for (int i = 0; i < kWarmUp; ++i) {
        oneLink(i == 0);
        ASSERT_FALSE(HasFatalFailure());
    }
    backOutAfter = (Clock::now() + 240s).time_since_epoch().count();
    // The last warm-up link's peer may still be taking its end down, and
    // this side's own close may finish on another thread: what is counted
    // as "before" is the settled state.
    (void)eventually(
        [&] {
            const auto now = transport_test::Resources::now(syncFolder, mark);
            return now.segments == machineBefore.segments && now.syncFiles == machineBefore.syncFiles;
        },
        10s);
    std::this_thread::sleep_for(200ms);
    const auto before = transport_test::Resources::now(syncFolder, mark);
    const auto began = Clock::now();
    for (int i = 0; i < links; ++i) {
        oneLink(false);
        ASSERT_FALSE(HasFatalFailure()) << "link " << i;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    transport_test::Resources after;
    EXPECT_TRUE(eventually(
        [&] {
            after = transport_test::Resources::now(syncFolder, mark);
            return after.descriptors <= before.descriptors && after.threads <= before.threads;
        },
        10s))
        << "before: " << before << "; after: " << after;
    // A peer that served them all ends by itself; then nothing named by
    // these links may stay in /dev/shm or the sync folder. (Segments get
    // names of their own, not the link's: each is held by its record file
    // "tsshm-<link name>.rec" in the sync folder, which is counted.)
    if (auto* process = dynamic_cast<ProcessPeer*>(peer.get())) {
        EXPECT_TRUE(WIFEXITED(process->wait(30s)));
    }
    peer.reset();
    EXPECT_TRUE(eventually(
        [&] {
            after = transport_test::Resources::now(syncFolder, mark);
            return after.segments == machineBefore.segments && after.syncFiles == machineBefore.syncFiles;
        },
        10s))
        << "before: " << machineBefore << "; after: " << after;
    std::printf("[ outcome  ] %s: %d links in %.2f s\n", world().name, links, seconds);
}

std::string worldName(const ::testing::TestParamInfo<World>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Worlds, Conformance, ::testing::ValuesIn(kWorlds), worldName);

}  // namespace
}  // namespace transport_conformance_test
