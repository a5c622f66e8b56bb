#pragma once
// The getters the link fuzz targets drive: every form a caller can read a
// token in (numbers, texts whole and piecewise, raw bytes, heads, skips).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzLinkSupport.h"
#include "tessaron.h"

// Past the largest seed (a few hundred KiB): the first block of a text and
// its growth, and packed arrays read whole or piecewise, are all reached.
inline constexpr std::size_t kMostPeerBytes = std::size_t(1) << 20;

// Makes `call` again while the link's yield function backs out of it
// (52), within a bound: a call that backed out read nothing, so the same
// call is the retry. True when it succeeded at last.
template <class Call>
bool fuzzRetried(TSLINK link, Call call) {
    for (int tries = 0; tries < (1 << 20); ++tries) {
        if (call())
            return true;
        if (TSGetErrorCode(link) != 52)
            return false;
        TSRecoverFromError(link);
    }
    return false;
}

// One getter of every form, chosen by `choice`; texts it gets are given
// back. Whatever it meets, it ends in success or an error number.
inline void fuzzGetter(TSLINK link, int choice) {
    const unsigned char* bytes = nullptr;
    const unsigned short* u16 = nullptr;
    const unsigned int* u32 = nullptr;
    const char* escaped = nullptr;
    int n = 0, m = 0;
    switch (choice % 32) {
    case 0: { int v; TSGetInt(link, &v); break; }
    case 1: { int64_t v; TSGetInt64(link, &v); break; }
    case 2: { double v; TSGetReal64(link, &v); break; }
    case 3: { TSReal128 v; TSGetReal128(link, &v); break; }
    case 4: if (TSGetStringUTF8(link, &bytes, &n, &m)) TSDisposeStringUTF8(link, bytes); break;
    case 5: if (TSGetStringUTF16(link, &u16, &n, &m)) TSDisposeStringUTF16(link, u16); break;
    case 6: if (TSGetStringUTF32(link, &u32, &n)) TSDisposeStringUTF32(link, u32); break;
    case 7: if (TSGetStringUCS2(link, &u16, &n)) TSDisposeStringUCS2(link, u16); break;
    case 8: if (TSGetStringBytes(link, &bytes, &n, '?')) TSDisposeStringBytes(link, bytes); break;
    case 9: if (TSGetStringEscaped(link, &escaped)) TSDisposeStringEscaped(link, escaped); break;
    case 10: if (TSGetSymbolUTF8(link, &bytes, &n, &m)) TSDisposeSymbolUTF8(link, bytes); break;
    case 11: if (TSGetSymbolUTF16(link, &u16, &n, &m)) TSDisposeSymbolUTF16(link, u16); break;
    case 12: if (TSGetSymbolUTF32(link, &u32, &n)) TSDisposeSymbolUTF32(link, u32); break;
    case 13: if (TSGetSymbolEscaped(link, &escaped)) TSDisposeSymbolEscaped(link, escaped); break;
    case 14: if (TSGetFunctionHead(link, &escaped, &n)) TSDisposeSymbolEscaped(link, escaped); break;
    case 15: if (TSGetFunctionHeadUTF16(link, &u16, &n, &m)) TSDisposeSymbolUTF16(link, u16); break;
    case 16: if (TSGetAtomString(link, &escaped)) TSDisposeStringEscaped(link, escaped); break;
    case 17: if (TSGetAtomTextBytes(link, &bytes, &n, 0)) TSDisposeStringBytes(link, bytes); break;
    case 18: (void)TSNextPacket(link); break;
    case 19: (void)TSDiscardPacket(link); break;
    case 20: (void)TSSkipExpression(link); break;
    case 21: { unsigned char piece[7]; TSGetCharactersUTF8(link, &n, piece, 7, &m); break; }
    case 22: { unsigned short piece[5]; TSGetCharactersUTF16(link, &n, piece, 5, &m); break; }
    case 23: { int64_t left, written; char piece[3]; TSGetCharactersEscaped(link, &left, piece, 3, &written); break; }
    case 24: { unsigned char raw[16]; if (TSGetRawSize(link, &n) && n > 0) TSGetRawData(link, raw, 16, &m); break; }
    case 25: (void)TSTestString(link, "x"); break;
    case 26: (void)TSMatchHead(link, "f", &n); break;
    case 27: {
        double* values = nullptr;
        int* dims = nullptr;
        char** heads = nullptr;
        int depth = 0;
        if (TSGetArrayOfReal64(link, &values, &dims, &heads, &depth))
            TSDisposeArrayOfReal64(link, values, dims, heads, depth);
        break;
    }
    case 28: { double* values = nullptr; if (TSGetReal64List(link, &values, &n)) TSDisposeReal64List(link, values); break; }
    case 29: case 30: {
        // Piecewise, 777 numbers a call (or one a call); a call the yield
        // function backed out of is made again as it was.
        TSArrayCursor cursor;
        if (!fuzzRetried(link, [&] { return TSGetArrayShape(link, &cursor); }))
            break;
        double piece[777];
        const long most = choice % 32 == 29 ? 777 : 1;
        while (cursor.elementsLeft > 0) {
            const long ask = cursor.elementsLeft < most ? long(cursor.elementsLeft) : most;
            if (!fuzzRetried(link, [&] { return TSGetArrayNumbersReal64(link, &cursor, piece, ask); }))
                break;
        }
        break;  // a cursor of the caller's own is not released
    }
    default: { int count; TSGetArgCount(link, &count); (void)TSNextTokenKind(link); break; }
    }
}

// The peer's side of a socketpair link, sending its bytes in pieces from
// the link's yield function: each time a read waits, the next piece goes
// (as much as the socket takes at once), and once all is sent the peer
// shuts its sending side. So inputs larger than a socket buffer arrive
// without a thread, and reads wait between pieces as over a real link.
// `backOutEvery` n > 0 backs out of every n-th ask (1: every ask).
struct FuzzFeeder {
    int peer = -1;
    const char* data = nullptr;
    std::size_t size = 0, sent = 0, piece = 65536;
    unsigned backOutEvery = 0;
    unsigned long asks = 0, backOuts = 0;

    void feed() {
        while (peer >= 0 && sent < size) {
            const std::size_t n = size - sent < piece ? size - sent : piece;
            const ssize_t put = ::send(peer, data + sent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put <= 0)
                return;
            sent += std::size_t(put);
            if (std::size_t(put) == n)
                break;  // one piece an ask
        }
        if (peer >= 0 && sent == size)
            ::shutdown(peer, SHUT_WR);
    }
};

inline FuzzFeeder* fuzzFeeder = nullptr;

inline int fuzzFeedingYield(void*, TSYieldRecord*) {
    FuzzFeeder* f = fuzzFeeder;
    if (f == nullptr)
        return 0;
    f->feed();
    ++f->asks;
    if (f->backOutEvery != 0 && f->asks % f->backOutEvery == 0) {
        ++f->backOuts;
        return 1;
    }
    return 0;
}

// A link over a socketpair whose peer sends `feeder`'s bytes piece by piece
// as the link's reads wait; null when none could be made.
inline TSLINK openFedLink(TSENV environment, FuzzFeeder& feeder) {
    int peer = -1;
    TSLINK link = openSocketPairLinkOverBytes(environment, std::string(), &peer, true);
    if (link == nullptr)
        return nullptr;
    feeder.peer = peer;
    fuzzFeeder = &feeder;
    feeder.feed();
    (void)TSSetDeviceYieldFunction(link, &fuzzFeedingYield);
    return link;
}

inline void closeFedLink(TSLINK link, FuzzFeeder& feeder) {
    TSCloseLink(link);
    fuzzFeeder = nullptr;
    if (feeder.peer >= 0)
        ::close(feeder.peer);
    feeder.peer = -1;
}

// Completes the link and runs the chosen getters four times over. A call
// the yield function backed out of (52) has read nothing, so the same call
// again is the retry; since every ask feeds the peer's next piece, the
// retries end once all is sent, and a call that never gets done is a
// finding.
inline void fuzzRunGetters(TSLINK link, const std::uint8_t* choices, std::size_t n) {
    if (TSCompleteConnectionWithFeatureString(link, kAllFormsFeatures) != 1)
        fuzzFail("completion");
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!fuzzRetried(link, [&] {
                    fuzzGetter(link, choices[i]);
                    return TSGetErrorCode(link) == 0;
                }) &&
                TSGetErrorCode(link) == 52)
                fuzzFail("a backed-out call never got done");
            const int number = TSGetErrorCode(link);
            if (number == 1 || number == 11)
                return;
            TSRecoverFromError(link);
        }
    }
}

// The whole round of a getter target: a link fed by `feeder`, the chosen
// getters on it, and the link closed again.
inline void fuzzGettersOverFeeder(FuzzFeeder& feeder, const std::uint8_t* choices, std::size_t n) {
    TSLINK link = openFedLink(socketPairEnvironment(), feeder);
    if (link == nullptr)
        return;
    fuzzRunGetters(link, choices, n);
    closeFedLink(link, feeder);
}
