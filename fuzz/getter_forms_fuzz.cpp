// Peer tokens through every getter form. Whatever bytes arrive after a
// completed connection, each getter ends in success or an error number,
// returned texts are whole and given back, and reading stops at the end of
// the input instead of hanging.
// Input: byte 0 is the number n of getter choices (mod 32) and bytes 1..n
// choose them; the rest is the peer's token stream.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzGetters.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMostPeerBytes)
        return 0;
    size_t choices = data[0] % 32;
    if (size < 1 + choices)
        return 0;
    FuzzFeeder feeder;
    feeder.data = reinterpret_cast<const char*>(data + 1 + choices);
    feeder.size = size - 1 - choices;
    fuzzGettersOverFeeder(feeder, data + 1, choices);
    return 0;
}
