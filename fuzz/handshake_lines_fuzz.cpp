// The peer's side of the connection handshake. Two properties:
//  - any text read as an options line parses or is refused, within its
//    limits, never crashing;
//  - any bytes that arrive as a peer's handshake (after a banner and level
//    chosen by the first byte) end in success or a handshake error, never in
//    a crash or a hang.
// Input: byte 0 picks the banner form and level; the rest is what the peer
// sends next.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../tests/Tessaron/SocketPairWorld.h"
#include "TSHandshake.h"
#include "TSLink.h"

namespace {

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "handshake fuzz: %s\n", why);
    __builtin_trap();
}

TSENV environment() {
    static TSENV made = [] {
        TSENV e = TSCreateEnvironment(nullptr);
        if (e == nullptr || !registerSocketPairWorld(e))
            fail("environment");
        return e;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    TSENV env = environment();
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    TSFeatureRecord record = env->localFeatures;
    std::string line = body.substr(0, body.find('\0'));
    if (line.size() < 512) {
        int parsed = ts_parse_feature_line(env, line.c_str(), &record, (data[0] & 1) != 0);
        if (parsed != 0 && parsed != 9)
            fail("options line result");
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    std::string peer = (data[0] & 2) ? std::string("Tessaron ") : std::string("Tess Aron ");
    if (!(data[0] & 2))
        peer += static_cast<char>('0' + (data[0] >> 4) % 10);
    peer += body;
    if (::send(ends[1], peer.data(), peer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(peer.size()))
        fail("send");
    ::shutdown(ends[1], SHUT_WR);
    std::string name = std::to_string(ends[0]);
    char connect[] = "-linkconnect", protocol[] = "-linkprotocol", pair[] = "SocketPair", linkname[] = "-linkname";
    char* argv[] = {connect, protocol, pair, linkname, name.data(), nullptr};
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(env, 5, argv, &error);
    if (link == nullptr) {
        ::close(ends[0]);
        ::close(ends[1]);
        return 0;
    }
    int result = ts_activate_link(link, nullptr);
    if (result != 0 && result != 9 && result != 56 && result != 11 && result != 1)
        fail("handshake result");
    if (result == 0) {
        // Whatever was agreed, reading what follows must stay well defined.
        const char* atom = nullptr;
        for (int i = 0; i < 16 && TSGetAtomString(link, &atom) == 1; ++i)
            TSDisposeStringEscaped(link, atom);
    }
    TSCloseLink(link);
    ::close(ends[1]);
    return 0;
}
