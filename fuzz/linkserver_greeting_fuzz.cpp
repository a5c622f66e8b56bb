// The link server's greeting: the 55 bytes "id=<36-character id>
// connection=data" (or "mesg") that each connection of a UUID-model link
// sends first. Whatever arrives, only a well-formed greeting is taken, a
// data and a message connection with one id become one link, and nothing
// else is kept.
// Input: byte 0 even: the rest is one greeting, checked against the format
// read independently; odd: the rest, cut into greetings of at most 55
// bytes (at most 4), goes over that many connections to a running server
// on 127.0.0.1, which must survive it; the links it pairs are taken and
// closed (a half pair may meet its partner from an earlier input).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TSLinkServer.h"
#include "tessaron.h"

#include "FuzzSupport.h"

namespace {

// The greeting's kind, read from its description alone.
char expectedKind(const std::string& bytes) {
    if (bytes.size() != 55 || bytes.find('\0') != std::string::npos)
        return 0;
    if (bytes.compare(0, 2, "id") != 0 || bytes.compare(40, 10, "connection") != 0)
        return 0;
    if (bytes.compare(51, 4, "data") == 0)
        return 'd';
    if (bytes.compare(51, 4, "mesg") == 0)
        return 'm';
    return 0;
}

void checkKind(const std::string& bytes) {
    // A block of exactly the greeting's size, so that a read past it is seen.
    std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    if (TSLinkServerMessageKind(exact.get(), bytes.size()) != expectedKind(bytes))
        fuzzFail("kind");
}

// Without loopback (a network namespace whose lo is down, say) the odd
// inputs cannot reach a server: the run says so once at its start and
// checks only the greeting's format, rather than passing them silently.
void sayNoLoopback(const char* why) {
    static bool said = false;
    if (said)
        return;
    said = true;
    std::fprintf(stderr,
                 "linkserver_greeting_fuzz: no server on 127.0.0.1 (%s): only the greeting's format is "
                 "fuzzed, not the server\n",
                 why);
}

TSLinkServer* server() {
    static TSLinkServer* made = [] {
        TSENV environment = TSCreateEnvironment(nullptr);
        if (environment == nullptr)
            fuzzFail("environment");
        int error = 0;
        TSLinkServer* s = TSCreateLinkServerWithPortAndInterface(environment, 0, "127.0.0.1", nullptr, &error);
        if (s == nullptr)
            sayNoLoopback(("error " + std::to_string(error)).c_str());
        return s;
    }();
    return made;
}

int connectToServer() {
    if (server() == nullptr)
        return -1;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server()->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        sayNoLoopback(std::strerror(errno));
        ::close(s);
        return -1;
    }
    // Closed with a reset: no TIME_WAIT entries pile up over a long run.
    linger abort{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return s;
}

void talkToServer(const std::string& bytes) {
    std::vector<std::string> greetings;
    for (std::size_t at = 0; at < bytes.size() && greetings.size() < 4; at += 55)
        greetings.push_back(bytes.substr(at, 55));
    std::vector<int> sockets;
    for (const std::string& greeting : greetings) {
        int s = connectToServer();
        if (s < 0)
            break;
        if (!greeting.empty())
            (void)::send(s, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        sockets.push_back(s);
    }
    // A refused greeting is closed by the server; a short one waits for
    // the rest. Give the server a moment with each.
    int pairs = 0, expectedPairs = 0;
    std::vector<std::string> data, mesg;
    for (const std::string& greeting : greetings) {
        char kind = expectedKind(greeting);
        if (kind != 0)
            (kind == 'd' ? data : mesg).push_back(greeting.substr(3, 36));
    }
    for (const std::string& id : data)
        for (const std::string& other : mesg)
            if (id == other)
                ++expectedPairs;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        pollfd one{sockets[i], POLLIN, 0};
        (void)::poll(&one, 1, expectedKind(greetings[i]) == 0 && greetings[i].size() == 55 ? 1000 : 5);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(expectedPairs > 0 ? 1000 : 0);
    do {
        while (server() != nullptr && server()->linkReadyQ()) {
            TSCloseLink(server()->waitForLink());
            ++pairs;
        }
    } while (pairs < expectedPairs && std::chrono::steady_clock::now() < until);
    for (int s : sockets)
        ::close(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        checkKind(bytes);
    else
        talkToServer(bytes);
    return 0;
}
