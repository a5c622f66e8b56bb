// TSFeatureRecord: what the two ends of a link agreed in the connection
// handshake (or what an environment offers). The token writer keeps a copy as
// its settings, so one record decides counts, runs, packed arrays, the number
// kinds and text encodings sent, and whether six-digit escapes may be used.
#ifndef TS_FEATURE_RECORD_H
#define TS_FEATURE_RECORD_H

#include <cstdint>

#include "TSTextCodec.h"

// Bits of `features`.
enum : uint64_t {
    TSFeatureShortCounts = 0x10000,  // counts and lengths below 64 as one byte
    TSFeatureRuns = 0x20000,         // numbers of a run kind travel as 'P' runs
    TSFeaturePackedArrays = 0x40000, // arrays travel as 'A' + 'D' shape + elements
};

// A 128-bit set: member n is bit n % 64 of words[n / 64]. Number kinds are
// entered as kind & 0x7F.
struct TSBitSet128 {
    uint64_t words[2];

    bool has(unsigned n) const { return n < 128 && ((words[n / 64] >> (n % 64)) & 1u); }
    void add(unsigned n) {
        if (n < 128) words[n / 64] |= uint64_t(1) << (n % 64);
    }
};

// The number converter (TSConvertNumbers): request word = source kind in bits
// 0..7, destination kind in bits 8..15.
using TSNumberConverter = int64_t (*)(uint64_t request, void *dest, const void *source, int64_t *count);
using TSTextCodecInterfaceFunction = int (*)(TSTextCodec *, int, TSTextCodecContext *, TSTextCodecContext *,
                                             const TSTextEncodingSet *);

struct TSFeatureRecord {
    uint64_t features;
    char numericsId[256];
    TSBitSet128 tokenSet;  // binary number kinds the peer accepts
    TSNumberConverter numberConverter;
    TSTextEncodingSet encodingSet;  // text encodings the peer accepts (members 1..7)
    TSTextCodec *codec;
    TSTextCodecInterfaceFunction codecInterface;
    uint64_t level;
    uint64_t levelCopy;
    uint8_t dictionariesSet;
    TSBitSet128 runKinds;     // binary kinds that may travel as runs (with TSFeatureRuns)
    uint8_t sixDigitEscapes;  // 1: characters above U+FFFF may go as "\|XXXXXX"
};

#endif
