// Peer tokens through every getter form. Whatever bytes arrive after a
// completed connection, each getter ends in success or an error number,
// returned texts are whole and given back, and reading stops at the end of
// the input instead of hanging.
// Input: byte 0 is the number n of getter choices (mod 32) and bytes 1..n
// choose them; the rest is the peer's token stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzLinkSupport.h"

namespace {

void oneGetter(TSLINK link, int choice) {
    const unsigned char* bytes = nullptr;
    const unsigned short* u16 = nullptr;
    const unsigned int* u32 = nullptr;
    const char* escaped = nullptr;
    int n = 0, m = 0;
    switch (choice % 28) {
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
    default: { int count; TSGetArgCount(link, &count); (void)TSNextTokenKind(link); break; }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    size_t choices = data[0] % 32;
    if (size < 1 + choices)
        return 0;
    int peer = -1;
    TSLINK link = openLinkOverBytes(std::string(reinterpret_cast<const char*>(data + 1 + choices), size - 1 - choices),
                                    &peer);
    if (link == nullptr)
        return 0;
    if (TSCompleteConnectionWithFeatureString(link, kAllFormsFeatures) != 1)
        fuzzFail("completion");
    for (size_t round = 0; round < 4; ++round) {
        for (size_t i = 0; i < choices; ++i) {
            oneGetter(link, data[1 + i]);
            int number = TSGetErrorCode(link);
            if (number == 1 || number == 11)
                break;
            TSRecoverFromError(link);
        }
    }
    TSCloseLink(link);
    ::close(peer);
    return 0;
}
