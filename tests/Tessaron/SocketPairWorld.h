#pragma once
// A device world for tests only: the "SocketPair" protocol carries a link's
// raw bytes over one end of a socketpair whose descriptor is the link name,
// so that a peer written in python3 (wirepeer.py) can sit at the other end
// and speak the wire format byte by byte. It is registered into one
// environment's device manager by the test that needs it, never built into
// the library.
//
// Every wait has a deadline (kSocketPairDeadline): a peer that stops
// answering ends the link with a lost connection instead of a hung test.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "TSDevice.h"
#include "TSDeviceInterface.h"
#include "TSDeviceManager.h"
#include "TSEnvironment.h"
#include "TSException.h"
#include "tessaron.h"

extern char** environ;

inline constexpr int kSocketPairDeadlineMilliseconds = 10000;

// While set, a SocketPair device gives its write window only once the peer
// has shut its sending side, and then refuses it: the way a real device
// answers when the peer took a request, answered at once and closed, all
// between our Write and the window after it.
inline std::atomic<bool> socketPairWindowAwaitsPeerClose{false};

class TSSocketPairDevice : public TSDevice {
public:
    explicit TSSocketPairDevice(const TSDeviceParameters& parameters) : name(parameters.Name) {
        if (parameters.Protocol != "SocketPair")
            TS_THROW("Device does not supported named protocol.", kTSDeviceCodeWrongProtocol, 0);
        char* end = nullptr;
        long fd = std::strtol(name.c_str(), &end, 10);
        if (name.empty() || *end != '\0' || fd < 0)
            TS_THROW("The link name is not a descriptor.", kTSDeviceCodeBadName, 0);
        descriptor = static_cast<int>(fd);
        outgoing.resize(64 * 1024);
    }
    ~TSSocketPairDevice() override {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    bool ConnectReadyQ() override { return true; }
    void Connect() override {}
    void WriteWindow(char** window, std::uint64_t* length) override {
        if (socketPairWindowAwaitsPeerClose.load()) {
            pollfd one{descriptor, POLLRDHUP, 0};
            int ready;
            do {
                ready = ::poll(&one, 1, kSocketPairDeadlineMilliseconds);
            } while (ready < 0 && errno == EINTR);
            if (ready > 0 && (one.revents & (POLLRDHUP | POLLHUP)) != 0)
                TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
        }
        *window = outgoing.data();
        *length = outgoing.size();
    }
    void Write(char* start, std::uint64_t count) override {
        std::uint64_t done = 0;
        while (done < count) {
            wait(POLLOUT);
            ssize_t n = ::send(descriptor, start + done, count - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
            done += static_cast<std::uint64_t>(n);
        }
    }
    void Read(char** data, std::uint64_t* length) override {
        if (held == taken) {
            wait(POLLIN);
            receive();
        }
        *data = incoming + taken;
        *length = held - taken;
    }
    void ReadComplete(char*, std::uint64_t count) override { taken += count; }
    bool HasDataQ() override {
        if (held > taken)
            return true;
        pollfd one{descriptor, POLLIN, 0};
        if (::poll(&one, 1, 0) <= 0)
            return false;
        receive();
        return true;
    }
    void WriteMessage(std::uint64_t, std::uint64_t) override {}
    void ReadMessage(std::uint64_t* code, std::uint64_t* argument) override { *code = *argument = 0; }
    bool HasMessageQ() override { return false; }
    void SetMessageHandler(TSMessageHandler, void*) override {}
    void GetMessageHandler(TSMessageHandler* handler, void** cookie) override {
        *handler = nullptr;
        *cookie = nullptr;
    }
    void SetYieldFunction(TSYieldFunction function, void* cookie) override {
        yield = function;
        yieldCookie = cookie;
    }
    void GetYieldFunction(TSYieldFunction* function, void** cookie) override {
        *function = yield;
        *cookie = yieldCookie;
    }
    std::int64_t DeviceType() override { return 99; }
    const TSString& DeviceName() override { return name; }
    std::uint64_t DeviceNameLength() override { return name.size(); }
    std::int32_t Descriptor() override { return descriptor; }
    bool AliveQ() override { return true; }
    bool ListeningQ() override { return false; }
    std::uint64_t LinkOptions() override { return 0; }
    std::int64_t WorldNumber() override { return 99; }
    TSString ProtocolName() override { return "SocketPair"; }
    std::int64_t BufferSize() override { return 0; }
    TSString BuildDate() override { return "SocketPair test device"; }
    TSString BuildTime() override { return ""; }
    void MarkDead() override {}
    std::ostream& Dump(std::ostream& out) override { return out << "<TSSocketPairDevice/>"; }

private:
    // With a yield function, as the real devices do: it is asked after each
    // short wait that found nothing, and a true answer backs out.
    void wait(short events) {
        const int slice = yield != nullptr ? 1 : kSocketPairDeadlineMilliseconds;
        for (int waited = 0; waited < kSocketPairDeadlineMilliseconds; waited += slice) {
            pollfd one{descriptor, events, 0};
            int ready;
            do {
                ready = ::poll(&one, 1, slice);
            } while (ready < 0 && errno == EINTR);
            if (ready != 0)
                return;
            if (yield != nullptr && yield(yieldCookie, nullptr) != 0)
                TS_THROW("Backing out of a wait.", kTSDeviceCodeBackOut, 0);
        }
        TS_THROW("The test peer did not answer in time.", kTSDeviceCodeDead, 0);
    }
    void receive() {
        ssize_t n;
        do {
            n = ::recv(descriptor, incoming, sizeof incoming, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
        held = static_cast<std::uint64_t>(n);
        taken = 0;
    }

    TSString name;
    int descriptor = -1;
    std::vector<char> outgoing;
    char incoming[64 * 1024];
    std::uint64_t held = 0;
    std::uint64_t taken = 0;
    TSYieldFunction yield = nullptr;
    void* yieldCookie = nullptr;
};

class TSSocketPairWorld : public TSDeviceWorld {
public:
    TSDevice* CreateDevice(const char* packed) override {
        return CreateDeviceWithParameters(TSDeviceParameters(packed));
    }
    TSDevice* CreateDeviceWithParameters(const TSDeviceParameters& parameters) override {
        return new TSSocketPairDevice(parameters);
    }
    TSSignalHandlerList* SignalHandlers() override {
        void* block = TSObject::allocateBlock(sizeof(TSSignalHandlerList));
        return ::new (block) TSSignalHandlerList();
    }
    void FreeSignalHandlers(TSSignalHandlerList* list) override {
        if (list == nullptr)
            return;
        list->~TSSignalHandlerList();
        TSObject::releaseBlock(list);
    }
    std::int64_t WorldNumber() override { return 99; }
    TSString ProtocolName() override { return "SocketPair"; }
    std::int64_t BufferSize() override { return 0; }
    TSString BuildDate() override { return "SocketPair test world"; }
    TSString BuildTime() override { return ""; }
    std::ostream& Dump(std::ostream& out) override { return out << "<TSSocketPairWorld/>"; }
};

inline std::int64_t TSSocketPairDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    return TSClassBasedDeviceInterface<TSSocketPairWorld, TSSocketPairDevice>(object, request, first, second);
}

// Adds the world to an environment; true when it is there.
inline bool registerSocketPairWorld(TSENV environment) {
    return environment != nullptr && environment->deviceManager &&
           environment->deviceManager->registerWorld(TSSocketPairDeviceInterface);
}

// A link (not yet activated) over a new socketpair whose other end has sent
// `bytes` and closed its sending side (unless `keepSending`); *peer is that
// end, to be closed after the link. Null when no link could be made (both
// ends closed then).
inline TSLINK openSocketPairLinkOverBytes(TSENV environment, const std::string& bytes, int* peer,
                                          bool keepSending = false) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    TSLINK link = nullptr;
    if (bytes.empty() || ::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
        if (!keepSending)
            ::shutdown(ends[1], SHUT_WR);
        std::string name = std::to_string(ends[0]);
        char connect[] = "-linkconnect", protocol[] = "-linkprotocol", pair[] = "SocketPair",
             linkname[] = "-linkname";
        char* argv[] = {connect, protocol, pair, linkname, name.data(), nullptr};
        int error = 0;
        link = TSOpenLinkFromArgs(environment, 5, argv, &error);
    }
    if (link == nullptr) {
        ::close(ends[0]);
        ::close(ends[1]);
        return nullptr;
    }
    *peer = ends[1];
    return link;
}

#ifdef KS_SOURCE_DIR
// The python3 interpreter itself, asked once per process. "python3" on PATH
// may be a version-manager shim (a shell script that runs a few dozen
// programs before the interpreter): on a loaded machine that alone took
// longer than a peer's deadline. The path the interpreter reports is the one
// the shim would have run.
inline const std::string& wirePeerInterpreter() {
    static const std::string path = [] {
        std::string found;
        if (FILE* pipe = ::popen("python3 -c 'import sys; sys.stdout.write(sys.executable)' 2>/dev/null", "r")) {
            char chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
                found.append(chunk, n);
            if (::pclose(pipe) != 0)
                found.clear();
        }
        return found.empty() || ::access(found.c_str(), X_OK) != 0 ? std::string("python3") : found;
    }();
    return path;
}

// How long the peer may take to start, apart from the deadline of each
// exchange: interpreter start-up is not the link's business, and on a loaded
// machine it can take seconds.
inline constexpr int kWirePeerStartMilliseconds = 60000;

// The python3 peer (wirepeer.py, run with a deadline) on one end of a fresh
// socketpair, and a deferred link on the other. `script` is python code run
// with `peer` bound to a WirePeer on the socket; what it prints is the
// peer's report. The constructor returns once the peer runs the script (or
// has died), so that the link's deadlines count from there. finish() waits
// for the peer and gives that report.
class WirePeerProcess {
public:
    // Where the peer finds its socket end and its ready pipe.
    static constexpr int kPeerSocket = 3;
    static constexpr int kPeerReady = 4;

    WirePeerProcess(TSENV environment, const std::string& script) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        int out[2], ready[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        // Every descriptor stays close-on-exec here; only the child's copies
        // (made by the spawn below) lose the flag. A process another thread
        // spawns meanwhile therefore holds no end of the peer's socket. The
        // sources move above the child's fixed numbers so that no dup2
        // overwrites a source still to be copied.
        int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 16);
        int readyOut = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 16);
        ::close(ends[1]);
        ::close(ready[1]);
        std::string directory = KS_SOURCE_DIR "/tests/Tessaron";
        // -u: what the peer printed before it was stopped still reaches the
        // report.
        std::vector<std::string> words = {"timeout", "90", wirePeerInterpreter(), "-u", directory + "/wirepeer.py",
                                          std::to_string(kPeerSocket), script, std::to_string(kPeerReady)};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, theirs, kPeerSocket);
        posix_spawn_file_actions_adddup2(&actions, readyOut, kPeerReady);
        started = theirs >= 0 && readyOut >= 0 &&
                  posix_spawnp(&child, "timeout", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (theirs >= 0)
            ::close(theirs);
        if (readyOut >= 0)
            ::close(readyOut);
        ::close(out[1]);
        output = out[0];
        ours = ends[0];
        // A byte when the peer is about to run the script; the end of the
        // pipe when it died before.
        if (started) {
            pollfd one{ready[0], POLLIN, 0};
            while (::poll(&one, 1, kWirePeerStartMilliseconds) < 0 && errno == EINTR) {
            }
        }
        ::close(ready[0]);
        std::string name = std::to_string(ends[0]);
        std::vector<std::string> open = {"-linkconnect", "-linkprotocol", "SocketPair", "-linkname", name};
        std::vector<char*> args;
        for (auto& w : open)
            args.push_back(w.data());
        int error = 0;
        link = TSOpenLinkFromArgs(environment, static_cast<int>(args.size()), args.data(), &error);
        if (link == nullptr)
            ::close(ends[0]);
    }
    ~WirePeerProcess() {
        close();
        finish();
    }
    void close() {
        if (link != nullptr)
            TSCloseLink(link);
        link = nullptr;
    }
    std::string finish() {
        if (output >= 0) {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(output, chunk, sizeof chunk)) > 0)
                report.append(chunk, static_cast<std::size_t>(n));
            ::close(output);
            output = -1;
        }
        if (started) {
            ::waitpid(child, nullptr, 0);
            started = false;
        }
        return report;
    }

    // Whether the peer has sent something (within the deadline), so that a
    // test can time our side alone, without the peer's start-up.
    bool spoke() {
        pollfd one{ours, POLLIN, 0};
        return ::poll(&one, 1, kSocketPairDeadlineMilliseconds) == 1;
    }

    TSLINK link = nullptr;

private:
    int ours = -1;
    pid_t child = 0;
    bool started = false;
    int output = -1;
    std::string report;
};
#endif  // KS_SOURCE_DIR
