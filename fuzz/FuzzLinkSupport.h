#pragma once
// Fuzz targets that play a link's peer: a link whose peer is the other end
// of a socketpair that has sent given bytes and closed its side.
#include <string>

#include "../tests/Tessaron/SocketPairWorld.h"
#include "FuzzSupport.h"

// One environment per process with the SocketPair world in it.
inline TSENV socketPairEnvironment() {
    static TSENV made = [] {
        TSENV e = TSCreateEnvironment(nullptr);
        if (e == nullptr || !registerSocketPairWorld(e))
            fuzzFail("environment");
        return e;
    }();
    return made;
}

// A link (not yet activated) whose peer has sent `bytes`; *peer is the
// peer's end, to be closed after the link.
inline TSLINK openLinkOverBytes(const std::string& bytes, int* peer) {
    return openSocketPairLinkOverBytes(socketPairEnvironment(), bytes, peer);
}

// The options line of a peer that takes every token and text form.
inline constexpr char kAllFormsFeatures[] =
    "Tessaron 6 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 -decoders 458752";
