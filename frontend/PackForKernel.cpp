#include "PackForKernel.h"

#include <array>
#include <cstdint>
#include <cstring>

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
void encodeInto(const unsigned char* in, std::size_t n, char* out) {
    const char* pairs = kPairs.pairs.data();
    std::size_t i = 0;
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
}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string out(encodedLength(bytes.size()), '\0');
    encodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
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
        out.resize(kOneHead.size() + encodedLength(n) + kOneTail.size());
        char* p = out.data();
        std::memcpy(p, kOneHead.data(), kOneHead.size());
        p += kOneHead.size();
        encodeInto(in, n, p);
        p += encodedLength(n);
        std::memcpy(p, kOneTail.data(), kOneTail.size());
    } else {
        // Each piece in quotes, separated by commas.
        out.resize(kManyHead.size() + encodedLength(n) + 2 * pieces + (pieces - 1) + kManyTail.size());
        char* p = out.data();
        std::memcpy(p, kManyHead.data(), kManyHead.size());
        p += kManyHead.size();
        for (std::size_t k = 0; k < pieces; ++k) {
            std::size_t offset = k * kPieceBytes;
            std::size_t len = n - offset < kPieceBytes ? n - offset : kPieceBytes;
            if (k > 0) *p++ = ',';
            *p++ = '"';
            encodeInto(in + offset, len, p);
            p += encodedLength(len);
            *p++ = '"';
        }
        std::memcpy(p, kManyTail.data(), kManyTail.size());
    }
    text.swap(out);
    return text;
}
