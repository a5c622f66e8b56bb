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

#include "FuzzLinkSupport.h"
#include "TSHandshake.h"
#include "TSLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    TSENV env = socketPairEnvironment();
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    TSFeatureRecord record = env->localFeatures;
    std::string line = body.substr(0, body.find('\0'));
    if (line.size() < 512) {
        int parsed = ts_parse_feature_line(env, line.c_str(), &record, (data[0] & 1) != 0);
        if (parsed != 0 && parsed != 9)
            fuzzFail("options line result");
    }

    std::string peer = (data[0] & 2) ? std::string("Tessaron ") : std::string("Tess Aron ");
    if (!(data[0] & 2))
        peer += static_cast<char>('0' + (data[0] >> 4) % 10);
    peer += body;
    int peerEnd = -1;
    TSLINK link = openLinkOverBytes(peer, &peerEnd);
    if (link == nullptr)
        return 0;
    int result = ts_activate_link(link, nullptr);
    if (result != 0 && result != 9 && result != 56 && result != 11 && result != 1)
        fuzzFail("handshake result");
    if (result == 0) {
        // Whatever was agreed, reading what follows must stay well defined.
        const char* atom = nullptr;
        for (int i = 0; i < 16 && TSGetAtomString(link, &atom) == 1; ++i)
            TSDisposeStringEscaped(link, atom);
    }
    TSCloseLink(link);
    ::close(peerEnd);
    return 0;
}
