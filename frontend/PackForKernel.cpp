#include "PackForKernel.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group: halves the table look-ups.
struct PairTable {
    std::array<char, 4096 * 2> pairs{};
    constexpr PairTable() {
        for (int i = 0; i < 4096; ++i) {
            pairs[2 * i] = kAlphabet[i >> 6];
            pairs[2 * i + 1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

std::size_t encodedLength(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes n bytes at `in` into encodedLength(n) characters at `out`.
void encodeScalar(const unsigned char* in, std::size_t n, char* out) {
    const char* pairs = kPairs.pairs.data();
    std::size_t i = 0;
    // Six input bytes at a time (read as one 64-bit big-endian word) give
    // four 12-bit groups and one 8-byte store.
    for (; i + 8 <= n; i += 6, out += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        w = __builtin_bswap64(w);
        char block[8];
        std::memcpy(block, pairs + 2 * ((w >> 52) & 0xfff), 2);
        std::memcpy(block + 2, pairs + 2 * ((w >> 40) & 0xfff), 2);
        std::memcpy(block + 4, pairs + 2 * ((w >> 28) & 0xfff), 2);
        std::memcpy(block + 6, pairs + 2 * ((w >> 16) & 0xfff), 2);
        std::memcpy(out, block, 8);
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, pairs + 2 * (v >> 12), 2);
        std::memcpy(out + 2, pairs + 2 * (v & 0xfff), 2);
    }
    std::size_t rest = n - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}

#if defined(__x86_64__)
// 24 input bytes to 32 characters per step with AVX2: each 3-byte group is
// spread over four bytes, its four 6-bit fields moved into place with two
// multiplies, and the 6-bit values turned into characters by range offsets.
__attribute__((target("avx2"))) __m256i spreadSixBitFields(__m256i input) {
    const __m256i in = _mm256_shuffle_epi8(
        input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12, 10, 11, 8,
                               9, 7, 8, 5, 6, 4, 5));
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(t1, t3);
}

__attribute__((target("avx2"))) __m256i sixBitsToCharacters(__m256i in) {
    // Offsets added to a value by range: 0-25 'A', 26-51 'a'-26, 52-61
    // '0'-52, 62 '+'-62, 63 '/'-63.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    __m256i index = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
    const __m256i above25 = _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25));
    index = _mm256_sub_epi8(index, above25);
    return _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, index));
}

// Encodes whole 24-byte blocks while a 32-byte load (starting 4 bytes before
// the block) stays inside the input; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    if (n < 28) return 0;
    // The first block has no 4 bytes before it: load it shifted into a copy.
    alignas(32) unsigned char first[32] = {};
    std::memcpy(first + 4, in, 28);
    __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
    for (;;) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sixBitsToCharacters(spreadSixBitFields(v)));
        i += 24;
        out += 32;
        if (i + 28 > n) break;
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
    }
    return i;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

void encodeInto(const unsigned char* in, std::size_t n, char* out) {
#if defined(__x86_64__)
    if (kHaveAvx2) {
        std::size_t done = encodeAvx2(in, n, out);
        in += done;
        out += done / 3 * 4;
        n -= done;
    }
#endif
    encodeScalar(in, n, out);
}

// Encodes `n` bytes at `in` onto the end of `out` through a small buffer
// that stays in cache, so the output is written to memory once (a resize
// would first fill it with zeros).
void appendEncoded(std::string& out, const unsigned char* in, std::size_t n) {
    constexpr std::size_t kChunkBytes = 48 * 1024;  // a multiple of 3 and 6
    char buffer[kChunkBytes / 3 * 4];
    for (std::size_t done = 0; done < n;) {
        std::size_t len = n - done < kChunkBytes ? n - done : kChunkBytes;
        encodeInto(in + done, len, buffer);
        out.append(buffer, encodedLength(len));
        done += len;
    }
}

// Reserves a large output and has the kernel map its pages in one call:
// page faults one by one cost more than the encoding itself.
void reserveOutput(std::string& out, std::size_t size) {
    out.reserve(size);
#ifdef MADV_POPULATE_WRITE
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && size >= (1u << 20)) {
        auto begin = reinterpret_cast<std::uintptr_t>(out.data());
        std::uintptr_t first = (begin + page - 1) & ~static_cast<std::uintptr_t>(page - 1);
        std::uintptr_t last = (begin + size) & ~static_cast<std::uintptr_t>(page - 1);
        // Older kernels refuse the advice; the pages then fault in as usual.
        if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
#endif
}
}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    reserveOutput(out, encodedLength(bytes.size()));
    appendEncoded(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

std::string& packForKernel(std::string& text) {
    static constexpr std::string_view kOneHead = "Developer`DecodeBase64[\"";
    static constexpr std::string_view kOneTail = "\"]";
    static constexpr std::string_view kManyHead = "StringJoin[Map[Developer`DecodeBase64,{";
    static constexpr std::string_view kManyTail = "}]]";
    // A piece of 20,000,000 characters is exactly 15,000,000 input bytes, so
    // every piece is encoded straight from its own slice of the input.
    constexpr std::size_t kPieceBytes = kPackPieceLength / 4 * 3;

    if (text.empty()) {
        text = "\"\"";
        return text;
    }
    const std::size_t n = text.size();
    const std::size_t pieces = (encodedLength(n) + kPackPieceLength - 1) / kPackPieceLength;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    if (pieces == 1) {
        reserveOutput(out, kOneHead.size() + encodedLength(n) + kOneTail.size());
        out.append(kOneHead);
        appendEncoded(out, in, n);
        out.append(kOneTail);
    } else {
        // Each piece in quotes, separated by commas.
        reserveOutput(out, kManyHead.size() + encodedLength(n) + 3 * pieces + kManyTail.size());
        out.append(kManyHead);
        for (std::size_t k = 0; k < pieces; ++k) {
            std::size_t offset = k * kPieceBytes;
            std::size_t len = n - offset < kPieceBytes ? n - offset : kPieceBytes;
            if (k > 0) out.push_back(',');
            out.push_back('"');
            appendEncoded(out, in + offset, len);
            out.push_back('"');
        }
        out.append(kManyTail);
    }
    text.swap(out);
    return text;
}
