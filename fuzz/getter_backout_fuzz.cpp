// Getters of every form whose yield function backs out while they wait,
// each backed-out call made again until it is done: the rewind of a get
// that backs out part-way (texts, numbers, raw bytes, packed arrays whole
// and piecewise) and the growth of the block a large text is read into.
// A call that backs out has read nothing: the same call again reads the
// same token, so the stream never misaligns, and every call ends.
// Input: byte 0 is the number n of getter choices (mod 16), bytes 1..n
// choose them; byte n+1 sets the back-outs (mod 8: 0 none, else every
// (mod 8)-th ask, 1 = at every ask); byte n+2 the piece the peer sends at
// each ask (2^(b mod 17) bytes, 1 B to 64 KiB, and at least 1/256 of the
// stream); the rest is the peer's token stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "FuzzGetters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > kMostPeerBytes)
        return 0;
    const size_t choices = data[0] % 16;
    if (size < 3 + choices)
        return 0;
    FuzzFeeder feeder;
    feeder.backOutEvery = data[1 + choices] % 8;
    // At least 1/256 of the stream a piece: each wait that finds nothing
    // costs a slice of the device's poll, and a few hundred keep an input
    // well within a run's time-out.
    feeder.piece = std::max(std::size_t(1) << (data[2 + choices] % 17), (size - 3 - choices) / 256);
    feeder.data = reinterpret_cast<const char*>(data + 3 + choices);
    feeder.size = size - 3 - choices;
    fuzzGettersOverFeeder(feeder, data + 1, choices);
    return 0;
}
