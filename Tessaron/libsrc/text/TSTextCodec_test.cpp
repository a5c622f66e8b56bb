// Worked byte examples of the text codec: whole tokens written, payloads
// read, the frame's requests, prefixes and the compact byte form.
#include "TSTextCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../tests/Tessaron/TextCodecDriver.h"
#include "TSCompactText.h"

namespace ts_text_codec_test {
using namespace codectest;

namespace {

// Turns pairs of hex digits into bytes, so that "00" becomes a real NUL inside the string. Blanks
// may stand between pairs but not inside one: the end of the text is looked for only between
// pairs, so an odd digit at the end would carry the pointer past the terminator.
std::string hex(const char *h) {
    std::string out;
    for (const char *p = h; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Lays units out low byte first whatever the host's order: 0x0100 becomes 00 01. This is the order
// the cases use for the caller's UCS-2 and for the payload of letter E; letter C is the other way
// round.
std::string ucs2(std::initializer_list<uint16_t> units) {
    std::string s;
    for (uint16_t u : units) {
        s.push_back(char(u & 0xFF));
        s.push_back(char(u >> 8));
    }
    return s;
}

// Four bytes to a unit, low byte first: 0x1F600 becomes 00 F6 01 00. A mark, where a case wants
// one, is passed as an ordinary first unit 0xFEFF.
std::string utf32(std::initializer_list<uint32_t> units) {
    std::string s;
    for (uint32_t u : units)
        for (int i = 0; i < 4; ++i) s.push_back(char(u >> (8 * i)));
    return s;
}

// A codec of its own for each test. It is destroyed after the test body, so a context that may
// still hold blocks has to be released inside the body: those blocks are freed through the codec.
class TextCodec : public ::testing::Test {
protected:
    TSTextCodec *codec = newCodec();
    void TearDown() override { TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr); }
};

// One text handed to the writer and the token that must come out.
struct WriteCase {
    const char *name;
    uint8_t kind;
    // The wire letters the peer is said to take. An empty string leads to the compact form, where
    // the kinds '"', '#' and '*' come out as S, Y and R.
    const char *letters;
    uint64_t tokenKind;
    std::string text;
    // Characters announced by the caller, -1 when it gives no count. A leading mark is counted
    // here but not sent: FF FE 41 00 is announced as 2, and its token says 1.
    int64_t chars;
    // 1 when the token was written; 20 and -1 are two different refusals, and the cases tell them
    // apart.
    int result;
    std::string token;  // expected bytes, newline included; empty: nothing written
};

TEST_F(TextCodec, WritesTheWorkedTokensExactly) {
    // Lengths chosen to leave the one-byte prefix behind: it holds at most 63, so the 64 units, 70
    // letters and 100 bytes below need decimal lengths.
    std::string ucs64 = ucs2({}), bytes100(100, 'x'), esc70(70, 'q');
    for (int i = 0; i < 64; ++i) ucs64 += ucs2({uint16_t('a' + i % 26)});
    // How to read a token: in 22 45 45 7E 41 41 00 0A the kind is '"', the length byte 45 is 0x40
    // + 5, then come letter E, the separator '~', the count 41 for one character, two data bytes
    // and the newline. The length covers letter, separator, count and data, not the newline.
    const WriteCase cases[] = {
        {"empty UCS-2 as C", TSEncodingUCS2, "C", '"', "", 0, 1, hex("22 43 43 7E 40 0A")},
        {"UTF-16 with mark as E", TSEncodingUTF16, "E", '"', hex("FF FE 41 00"), 2, 1, hex("22 45 45 7E 41 41 00 0A")},
        {"UTF-16 without mark is big-endian", TSEncodingUTF16, "E", '"', hex("41 00"), 1, 1,
         hex("22 45 45 7E 41 00 41 0A")},
        {"UTF-8 with mark as D", TSEncodingUTF8, "D", '"', hex("EF BB BF 61"), 2, 1, hex("22 44 44 7E 41 61 0A")},
        {"U+1F600 as C", TSEncodingUTF32, "C", '"', utf32({0xFEFF, 0x1F600}), 2, 20, ""},
        {"U+1F600 as E", TSEncodingUTF32, "E", '"', utf32({0xFEFF, 0x1F600}), 2, 1, hex("22 47 45 7E 41 3D D8 00 DE 0A")},
        {"U+1F600 in the compact form", TSEncodingUTF32, "", '"', utf32({0xFEFF, 0x1F600}), 2, 20, ""},
        {"escaped as C", TSEncodingEscaped, "C", '"', "a\\:00e9", 2, 1, hex("22 47 43 7E 42 00 61 00 E9 0A")},
        {"escaped as D", TSEncodingEscaped, "D", '"', "a\\:00e9", -1, 1, hex("22 46 44 7E 42 61 C3 A9 0A")},
        {"escaped pair as F", TSEncodingEscaped, "F", '"', "\\:D83D\\:DE00", 2, 1,
         hex("22 47 46 7E 41 00 F6 01 00 0A")},
        {"escaped pair as C", TSEncodingEscaped, "C", '"', "\\:D83D\\:DE00", 2, 1,
         hex("22 47 43 7E 42 D8 3D DE 00 0A")},
        {"escaped pair as E", TSEncodingEscaped, "E", '"', "\\:D83D\\:DE00", 2, 1,
         hex("22 47 45 7E 41 3D D8 00 DE 0A")},
        {"escaped \\377 as B", TSEncodingEscaped, "B", '"', "\\377", 1, 20, ""},
        {"escaped \\376 as B", TSEncodingEscaped, "B", '"', "\\376", 1, 1, hex("22 44 42 7E 41 FE 0A")},
        {"bytes as B", TSEncodingBytes, "B", '"', "ab", 2, 1, hex("22 45 42 7E 42 61 62 0A")},
        {"byte E9 as D", TSEncodingBytes, "D", '"', hex("E9"), 1, 1, hex("22 45 44 7E 41 C3 A9 0A")},
        {"byte E9 as C", TSEncodingBytes, "C", '"', hex("E9"), 1, 1, hex("22 45 43 7E 41 00 E9 0A")},
        {"byte E9 as E", TSEncodingBytes, "E", '"', hex("E9"), 1, 1, hex("22 45 45 7E 41 E9 00 0A")},
        {"bytes 41 0A as A", TSEncodingBytes, "A", '"', hex("41 0A"), 2, 1, "\x22\x48" "A~\x42" "A\\012\n"},
        {"string in the compact form", TSEncodingBytes, "", '"', hex("68 E9 6C 6C 6F"), 5, 1,
         "S5 " + hex("68 E9 6C 6C 6F") + "\n"},
        {"symbol in the compact form", TSEncodingBytes, "", '#', hex("68 E9 6C 6C 6F"), 5, 1,
         "Y5 " + hex("68 E9 6C 6C 6F") + "\n"},
        {"real cut in the compact form", TSEncodingBytes, "", '*', "1.5 x", 5, 1, "R3 1.5\n"},
        {"UTF-8 for a peer of A and B", TSEncodingUTF8, "AB", '"', "h\xC3\xA9", 2, 20, ""},
        {"UTF-8 for a peer of A", TSEncodingUTF8, "A", '"', "h\xC3\xA9", 2, 1, "\x22\x48" "A~\x42" "h\\351\n"},
        {"UTF-8 for a peer of no letter", TSEncodingUTF8, "", '"', "h\xC3\xA9", 2, 1, "S\x42h\xE9\n"},
        {"compact groups", TSEncodingUCS2, "", '"', ucs2({0xE9, 0xF8, 0x100, 0x123, 0}), 5, 1,
         "S9 " + hex("E9 F8 F8 FA 01 FB 01 23 FF") + "\n"},
        {"UCS-2 surrogate as D", TSEncodingUCS2, "D", '"', ucs2({0xD83D}), 1, -1, ""},
        {"UTF-8 encoded surrogate", TSEncodingUTF8, "D", '"', hex("ED A0 80"), 1, 20, ""},
        {"escaped text with a bad escape", TSEncodingEscaped, "D", '"', "a\\qb", -1, 20, ""},
        {"C writer keeps U+10000 and up out", TSEncodingEscaped, "C", '"', "\\|01F600", 1, 20, ""},
        {"lone low surrogate as E", TSEncodingUTF16, "E", '"', hex("FF FE 00 DC"), 2, -1, ""},
        {"high surrogate not followed by a low", TSEncodingUTF16, "D", '"', hex("FF FE 3D D8 41 00"), 3, 20, ""},
        {"64 UCS-2 as C", TSEncodingUCS2, "C", '"', ucs64, 64, 1, "\x22" "131 C~ " + [&] {
             // Letter C carries the high byte first while ucs64 holds the low byte first, so the
             // two bytes of each unit change places. The length is 3 header bytes plus 128 of
             // data, 131, and the count is a blank.
             std::string d;
             for (size_t i = 0; i < ucs64.size(); i += 2) d += std::string{ucs64[i + 1], ucs64[i]};
             return d;
         }() + "\n"},
    };
    for (const auto &k : cases) {
        Written w = writeText(codec, k.kind, k.letters, k.tokenKind, k.text, k.chars, 4096);
        EXPECT_EQ(w.result, k.result) << k.name;
        // A refusal is compared with the empty string, so a header that went out before the
        // refusal would show up here.
        if (k.result == 1) EXPECT_EQ(w.bytes, k.token) << k.name;
        else EXPECT_EQ(w.bytes, "") << k.name << ": a refused text writes nothing";
    }
    // Headers of long texts.
    Written f = writeText(codec, TSEncodingUCS2, "F", '"', ucs64, 64, 4096);
    // Letter, separator and blank count take 3 bytes and 64 characters of four bytes take 256,
    // together 259.
    EXPECT_EQ(f.bytes.substr(0, 8), "\x22" "259 F~ ");
    Written b = writeText(codec, TSEncodingBytes, "B", '"', bytes100, 100, 4096);
    // B has the blank count too: 3 + 100 = 103.
    EXPECT_EQ(b.bytes.substr(0, 8), "\x22" "103 B~ ");
    Written e = writeText(codec, TSEncodingBytes, "E", '"', bytes100, 100, 4096);
    // E spells a long count in decimal. "E~100 " is 6 bytes and the 100 units take 200, which
    // makes 206.
    EXPECT_EQ(e.bytes.substr(0, 11), "\x22" "206 E~100 ");
    Written e70 = writeText(codec, TSEncodingEscaped, "F", '"', esc70, 70, 4096);
    // Escaped input without escapes is counted by its characters: 3 + 70 * 4 = 283.
    EXPECT_EQ(e70.bytes.substr(0, 8), "\x22" "283 F~ ");
}

// The length stands in front of the payload and depends on the escapes: 0xE9 grows to four bytes
// and 0x100 to six. The writer therefore has to give the same header when the text arrives in two
// parts.
TEST_F(TextCodec, UCS2InPiecesForAPeerOfATakesTheSameTokenAsWhole) {
    std::string text = ucs2({'a', 'b', 0xE9, 'c', 0x100, 'd', 'e', 'f', 'g', 'h'});
    Written whole = writeText(codec, TSEncodingUCS2, "A", '"', text, 10, 4096);
    // The first piece is 12 bytes, six units, and ends just after 'd' with both escapes in it.
    Written pieces = writeText(codec, TSEncodingUCS2, "A", '"', text, 10, 4096, {12});
    EXPECT_EQ(whole.result, 1);
    EXPECT_EQ(pieces.bytes, whole.bytes);
    // The length byte 0x55 is 0x40 + 21: 3 of header, then 2 + 4 + 1 + 6 + 5 bytes of text. The
    // count 0x4A stands for 10 characters, not for the 18 bytes they take.
    EXPECT_EQ(whole.bytes, "\x22\x55" "A~\x4A" "ab\\351c\\:0100defgh\n");
}

TEST_F(TextCodec, EscapedWriterNeverSendsPartOfAnEscape) {
    // The text ends inside "\:00e9" in the first piece; the escape goes out whole.
    Written w = writeText(codec, TSEncodingEscaped, "A", '"', "ab\\:00e9", 3, 4096, {4});
    EXPECT_EQ(w.result, 1);
    // 0x4B is 0x40 + 11: 3 of header and the 8 bytes of text as they came. The escape counts as
    // one character, hence 3.
    EXPECT_EQ(w.bytes, "\x22\x4B" "A~\x43" "ab\\:00e9\n");
    // The hold never grows past the work area: a long unfinished escape is refused.
    std::string longName = "\\[" + std::string(100, 'n') + "]";
    Written n = writeText(codec, TSEncodingEscaped, "D", '"', longName, 1, 4096, everyByte(longName.size()));
    EXPECT_EQ(n.result, 20);
}

// Drives the context by hand through the case where the caller gives the size in bytes but not the
// count (charsLeft is -1). The count must stand in front of the data, so it can be known only
// after the whole text has been seen.
TEST_F(TextCodec, EscapedCollectorGathersAnnouncedBytes) {
    TSTextCodecContext c{};
    TSTextEncodingSet set = setOf("D");
    TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, &set);
    c.state = TSTextStateOpenWrite;
    c.tokenKind = '"';
    c.charsLeft = -1;
    c.userKind = TSEncodingEscaped;
    c.separator = '~';
    std::string text = "ab\\:00e9xy";
    uint8_t wire[64];
    uint8_t *uc = nullptr, *wc = wire;
    // A null start with an end of 10 makes the difference of the two pointers the announced size,
    // 10 bytes, without any data behind them. The answer 3 asks for the text itself.
    EXPECT_EQ(c.resume(&c, &uc, reinterpret_cast<uint8_t *>(uintptr_t(10)), &wc, wire + 64), 3);
    uint8_t *p = reinterpret_cast<uint8_t *>(text.data());
    uc = p;
    // The first four bytes end in the middle of the escape, after "\:". The remaining six complete
    // both the escape and the announced 10, so the next call finishes without a separate end
    // signal.
    EXPECT_EQ(c.resume(&c, &uc, p + 4, &wc, wire + 64), 3);
    uc = p + 4;
    EXPECT_EQ(c.resume(&c, &uc, p + 10, &wc, wire + 64), 1);
    // The escape became the two bytes C3 A9, so the payload is 3 + 6 = 9 bytes (0x49) for 5
    // characters (0x45).
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wire), size_t(wc - wire)), "\x22\x49" "D~\x45" "ab\xC3\xA9xy");
    TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
}

// One payload given to the reader and what the caller must receive.
struct ReadCase {
    const char *name;
    std::string token;  // kind, length, payload
    // The kinds the caller takes, one bit each: 0x02 escaped, 0x04 bytes, 0x08 UCS-2, 0x10 UTF-8,
    // 0x20 UTF-16, 0x40 UTF-32. With several bits set, the letter's own order of preference
    // decides: 0x14 gives UTF-8 for letter A.
    uint8_t kinds;
    int result;
    std::string delivered;
    uint8_t kind;  // the kind delivered
};

TEST_F(TextCodec, ReadsTheWorkedPayloadsExactly) {
    // A blank count is worked out from what is left of the payload: 128 bytes at two to a unit are
    // 64 characters. Each unit is 0x7A7A, which no single byte holds, so a delivery as bytes is 64
    // substitutes.
    std::string c128 = "\x22" "131 C~ " + std::string(128, 'z');
    // The delivery depends on the kind as much as on the letter. Two escapes D83D and DE00 with a
    // count of 2 join into U+1F600 for UTF-32 but stay two units for UCS-2. F0 9F 98 80 is refused
    // as UCS-2, which has no pair for it, yet becomes one substitute as bytes. A count of 3 over
    // "abcde" delivers "abc" and skips the rest.
    const ReadCase cases[] = {
        {"C as UCS-2", "\x22\x47" "C~\x42" + hex("00 41 D8 3D"), 0x08, 1, ucs2({0x41, 0xD83D}), 0x08},
        {"C as bytes", "\x22\x47" "C~\x42" + hex("00 41 D8 3D"), 0x04, 1, "A?", 0x04},
        {"D as UTF-16", "\x22\x47" "D~\x41" + hex("F0 9F 98 80"), 0x20, 1, hex("FF FE 3D D8 00 DE"), 0x20},
        {"D as UCS-2", "\x22\x47" "D~\x41" + hex("F0 9F 98 80"), 0x08, 20, "", 0x08},
        {"D as bytes", "\x22\x47" "D~\x41" + hex("F0 9F 98 80"), 0x04, 1, "?", 0x04},
        {"D overlong", "\x22\x45" "D~\x41" + hex("C0 80"), 0x10, 20, "", 0x10},
        {"empty D as UTF-16", "\x22\x43" "D~\x40", 0x20, 1, hex("FF FE"), 0x20},
        {"E with decimal count", "\x22" "8 E~2 " + ucs2({'h', 'i'}), 0x10, 1, "hi", 0x10},
        {"A as bytes", "\x22\x4E" "A~\x43" "x\\351\\:0100", 0x04, 1, "x\xE9?", 0x04},
        {"A as UTF-16", "\x22\x4E" "A~\x43" "x\\351\\:0100", 0x20, 1, ucs2({0xFEFF, 'x', 0xE9, 0x100}), 0x20},
        {"A as escaped", "\x22\x4E" "A~\x43" "x\\351\\:0100", 0x02, 1, "x\\351\\:0100", 0x02},
        {"A with decimal count", "\x22\x51" "A~12 abcdefghijkl", 0x04, 1, "abcdefghijkl", 0x04},
        {"A with a count short of the text", "\x22\x48" "A~\x43" "abcde", 0x04, 1, "abc", 0x04},
        {"A pair as UTF-32", "\x22\x4F" "A~\x42\\:D83D\\:DE00", 0x40, 1, utf32({0xFEFF, 0x1F600}), 0x40},
        {"A pair as UCS-2", "\x22\x4F" "A~\x42\\:D83D\\:DE00", 0x08, 1, ucs2({0xD83D, 0xDE00}), 0x08},
        {"A prefers UTF-8 to bytes", "\x22\x47" "A~\x41\\351", 0x14, 1, "\xC3\xA9", 0x10},
        {"A with a bad escape", "\x22\x46" "A~\x42" "a\\q", 0x04, 20, "", 0x04},
        {"A count starting with a blank", "\x22\x45" "A~ ab", 0x04, -1, "", 0x04},
        {"A count with a bad digit", "\x22\x47" "A~1x ab", 0x04, -1, "", 0x04},
        {"A count beyond the data", "\x22\x45" "A~\x45" "ab", 0x04, -1, "", 0x04},
        {"B with blank count", "\x22\x48" "B~ abcde", 0x04, 1, "abcde", 0x04},
        {"B as UTF-32", "\x22\x45" "B~\x42" "ab", 0x40, 1, utf32({0xFEFF, 'a', 'b'}), 0x40},
        {"B prefers UCS-2 to escaped", "\x22\x44" "B~\x41" "a", 0x0A, 1, ucs2({'a'}), 0x08},
        {"C blank count", c128, 0x04, 1, std::string(64, '?'), 0x04},
        {"legacy S", "S\x44" + hex("41 F9 42 FC"), 0x04, 1, hex("41 42 FC"), 0x04},
        {"compact 0x0100 as bytes", "S\x45" + hex("41 FB 01 00 42"), 0x04, 1, "A?B", 0x04},
        {"compact 0x0100 as escaped", "S\x45" + hex("41 FB 01 00 42"), 0x02, 1, "A\\:0100B", 0x02},
        {"compact ends at NUL", "S\x43" + hex("41 00 42"), 0x04, 1, "A", 0x04},
        {"compact as UTF-8", "S\x43" "a\xE9" "b", 0x10, 1, "a\xC3\xA9" "b", 0x10},
        {"letter G", "\x22\x43" "Gab", 0x08, 1, ucs2({'a', 'b'}), 0x08},
        {"unknown letter", "\x22\x42" "Hx", 0x04, -1, "", 0x04},
        {"no kind accepted", "\x22\x44" "D~\x41" "a", 0x80, -1, "", 0x80},
        {"A escape longer than the hold", "\x22" "106 A~\x41\\[" + std::string(100, 'n') + "]", 0x02, 20, "", 0x02},
    };
    for (const auto &k : cases) {
        std::string token = k.token + "\n";
        // One byte at a time makes header and payload cross input boundaries, so the payload is
        // gathered or copied in pieces; 4096 shows each of these payloads whole. Both roads must
        // agree.
        for (size_t window : {size_t(1), size_t(4096)}) {
            Read r = readText(codec, token, k.kinds, '?', window, 1);
            EXPECT_EQ(r.result, k.result) << k.name << " window " << window;
            if (k.result == 1) {
                EXPECT_EQ(r.bytes, k.delivered) << k.name << " window " << window;
                EXPECT_EQ(r.chosenKind, k.kind) << k.name;
                // The size includes the mark: U+1F600 as UTF-16 is 2 + 4 = 6 bytes.
                EXPECT_EQ(r.convertedLength, int64_t(k.delivered.size())) << k.name;
            }
            // Checked for the refused cases too: after a failure the rest of the payload still has
            // to be skipped, so that reading can go on at the newline.
            EXPECT_EQ(r.end, token.size() - 1) << k.name << ": the payload is consumed exactly";
        }
    }
}

// Bytes from 'B' are sized from the header alone, then copied straight into
// the caller's buffer: the answer must not depend on where the wire splits.
TEST_F(TextCodec, BytesAreSizedFromTheHeaderAndCopiedWholeAtAnySplit) {
    // A count below the payload's length shortens the delivery (3 of 5 bytes); one above it (5
    // over 3 bytes) must fail from the header alone.
    const struct {
        const char *name;
        std::string token;
        uint8_t kinds;
        int64_t sized;  // announced before anything is taken
        int result;     // 1, or the failure
        std::string delivered;
    } cases[] = {
        {"B", "\x22\x48" "B~\x45" "abcde", 0x04, 5, 1, "abcde"},
        {"B whose count leaves bytes out", "\x22\x48" "B~\x43" "abcde", 0x04, 3, 1, "abc"},
        {"B whose count passes the data", "\x22\x46" "B~\x45" "abc", 0x04, -1, TSTextFailed, ""},
        {"B of 300 bytes", "\x22" "303 B~ " + std::string(300, 'q'), 0x04, 300, 1, std::string(300, 'q')},
    };
    for (const auto &k : cases) {
        int64_t length;
        size_t start = payloadStart(k.token, length);
        std::string token = k.token + "\n";
        // The windows run from single bytes to one byte more than the payload, so the input is cut
        // at each possible width and once not at all.
        for (size_t window = 1; window <= size_t(length) + 1; ++window) {
            TSTextCodecContext c{};
            TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, nullptr);
            c.state = TSTextStateBetween;
            c.tokenKind = uint8_t(token[0]);
            c.payloadLeft = length;
            c.userKind = k.kinds;
            std::vector<uint8_t> wire(token.begin(), token.end());
            size_t pos = start;
            auto wireAt = [&] { return wire.data() + pos; };
            // The end stops in front of the newline, which does not belong to the payload.
            auto wireEnd = [&] { return wire.data() + std::min(wire.size() - 1, pos + window); };
            // Room for nothing: the size is asked for. The letter and count
            // are read from the wire, the payload's data are not.
            uint8_t none = 0;
            uint8_t *u = &none;
            int r = 0;
            // The header needs three one-byte steps at the smallest window; the limit of 100 just
            // keeps a reader that makes no progress from hanging the test.
            for (int i = 0; i < 100; ++i) {
                uint8_t *w = wireAt();
                // The call goes through c.resume afresh in each round, because a reader stores its
                // next entry point there before it returns.
                r = c.resume(&c, &u, &none, &w, wireEnd());
                pos = size_t(w - wire.data());
                if (r != TSTextWireBoundary) break;
            }
            // The count passes the data, so the call fails before a size is announced and the
            // copying half below has nothing to test.
            if (k.sized < 0) {
                EXPECT_EQ(r, k.result) << k.name << " window " << window;
                TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
                continue;
            }
            ASSERT_EQ(r, TSTextUserBoundary) << k.name << " window " << window;
            EXPECT_EQ(c.convertedLength, k.sized) << k.name;
            size_t dataStart = pos;
            // Room for the whole text: it arrives window by window.
            std::vector<uint8_t> user(size_t(k.sized) + 1, 0xEE);
            u = user.data();
            // Large enough for the longest case, 300 bytes arriving one at a time.
            for (int i = 0; i < 1000; ++i) {
                uint8_t *w = wireAt();
                r = c.resume(&c, &u, user.data() + k.sized, &w, wireEnd());
                pos = size_t(w - wire.data());
                if (r != TSTextWireBoundary) break;
            }
            EXPECT_EQ(r, k.result == 1 ? int(TSTextComplete) : k.result) << k.name << " window " << window;
            // At most letter, separator and count, one byte each, may have left the wire while the
            // size was asked for. The data must stay there until there is a buffer to take them.
            EXPECT_LE(dataStart, size_t(start + 3)) << k.name;
            EXPECT_EQ(user.back(), 0xEE) << k.name << ": nothing written past the size announced";
            if (k.result == 1) {
                EXPECT_EQ(std::string(reinterpret_cast<char *>(user.data()), size_t(u - user.data())), k.delivered)
                    << k.name << " window " << window;
                EXPECT_EQ(c.convertedLength, int64_t(k.delivered.size())) << k.name;
                // For the count of 3 over 5 bytes this covers the last two as well: they are
                // skipped, not delivered, before the reader reports completion.
                EXPECT_EQ(pos, token.size() - 1) << k.name << ": the payload is consumed exactly";
            }
            TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
        }
    }
}

// With too little room the converted text waits in a block of the context and goes out over
// several calls. One context serves three payloads in turn.
TEST_F(TextCodec, ReaderStopsAtTheCallerBufferWithoutSplittingCharacters) {
    TSTextCodecContext c{};
    TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, nullptr);
    // Sets the fields a new payload needs. The context can be used again once a payload is
    // complete, since finishing puts its entry point back to the dispatcher.
    auto start = [&](uint8_t kind, const std::string &token) {
        c.state = TSTextStateBetween;
        c.tokenKind = uint8_t(token[0]);
        int64_t len;
        payloadStart(token, len);
        c.payloadLeft = len;
        c.userKind = kind;
    };
    // 'D' read as UTF-16 into two bytes: the mark first, then the rest.
    std::string d = "\x22\x47" "D~\x41" + hex("F0 9F 98 80");
    start(0x20, d);
    uint8_t user[8];
    // The data begin behind the kind and the one-byte length, both already accounted for by
    // payloadStart.
    uint8_t *w = reinterpret_cast<uint8_t *>(d.data()) + 2, *we = reinterpret_cast<uint8_t *>(d.data()) + d.size();
    uint8_t *u = user;
    EXPECT_EQ(c.resume(&c, &u, user + 2, &w, we), 3);
    EXPECT_EQ(u - user, 2);
    // The size is the whole delivery, 2 for the mark and 4 for the pair, although two bytes have
    // gone out so far.
    EXPECT_EQ(c.convertedLength, 6);
    // Room for one unit only: the pair is not cut.
    u = user;
    EXPECT_EQ(c.resume(&c, &u, user + 2, &w, we), 3);
    // Two bytes would fit the high surrogate alone. The call delivers nothing and asks for room
    // again, so a caller must offer at least four bytes here to get on.
    EXPECT_EQ(u, user);
    u = user;
    EXPECT_EQ(c.resume(&c, &u, user + 4, &w, we), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(user), 4), hex("3D D8 00 DE"));
    // A legacy string into room for two units, then the third.
    std::string s = "S\x43" "abc";
    start(0x08, s);
    w = reinterpret_cast<uint8_t *>(s.data()) + 2;
    we = w + 3;
    u = user;
    EXPECT_EQ(c.resume(&c, &u, user + 4, &w, we), 3);
    // What remains is counted in units of the caller's kind: 6 bytes less 4 delivered leave 2, one
    // UCS-2 unit.
    EXPECT_EQ(c.charsLeft, 1);
    u = user + 4;
    EXPECT_EQ(c.resume(&c, &u, user + 8, &w, we), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(user), 6), ucs2({'a', 'b', 'c'}));
    // Escaped delivery into three bytes: "x", then the escape whole.
    std::string a = "\x22\x4E" "A~\x43" "x\\351\\:0100";
    start(0x02, a);
    w = reinterpret_cast<uint8_t *>(a.data()) + 2;
    we = w + a.size() - 2;
    u = user;
    EXPECT_EQ(c.resume(&c, &u, user + 3, &w, we), 3);
    // After "x" two bytes are free, but the next escape needs four, so delivery stops there. The
    // two escapes are still waiting when the context is released.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(user), size_t(u - user)), "x");
    TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
}

TEST_F(TextCodec, DecimalCountSplitAcrossWireBuffers) {
    std::string token = "\x22" "145 E~70 " + std::string(140, 'a') + "\n";
    // The digits read so far stay in the context's count: 7 when the window ends, then 7 * 10 + 0
    // = 70 in the next call. The 70 units give back the 140 bytes of data unchanged in UCS-2.
    Read r = readText(codec, token, 0x08, '?', 3, 2);  // the first window ends after the '7'
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.bytes.size(), 140u);
}

TEST_F(TextCodec, FrameRequestsAndQueries) {
    // Stamp.
    char stamp[64];
    // Goes in as the room in the buffer and comes back as the stamp's length.
    int64_t n = 64;
    TSTextEncodingSet all;
    int (*fn)(TSTextCodec *, int, TSTextCodecContext *, TSTextCodecContext *, const TSTextEncodingSet *) = nullptr;
    TSTextCodec *c2 = TSTextCodecCreate(malloc, free, &fn, &all, stamp, &n);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(fn, &TSTextCodecInterface);
    EXPECT_EQ(n, 21);
    EXPECT_EQ(std::strlen(stamp), 21u);
    // With the comma at 11 and the blank at 12, 8 characters remain: 11 + 2 + 8 = 21.
    EXPECT_EQ(stamp[20 - 8], ' ');
    EXPECT_EQ(stamp[11], ',');
    EXPECT_EQ(all.words[0], 0xFEu);
    char small[10];
    int64_t m = 10;
    TSTextCodec *c3 = TSTextCodecCreate(malloc, free, nullptr, nullptr, small, &m);
    // The stamp is cut to the room given. The ten bytes are compared by length because a filled
    // buffer leaves no place for a terminator.
    EXPECT_EQ(m, 10);
    EXPECT_EQ(std::string(small, 10), std::string(stamp, 10));
    fn(c2, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    fn(c3, TSTextCodecDestroy, nullptr, nullptr, nullptr);

    // Flag bytes.
    TSTextEncodingSet set;
    uint8_t f = 0x40;
    // A flag that names nothing in the set still succeeds and gives an empty set; 0 is the answer
    // to a missing output, tested below.
    EXPECT_EQ(TSTextEncodingFlagsToSet(&f, &set), 1);
    EXPECT_EQ(set.words[0], 0u);
    f = 0xFF;
    TSTextEncodingFlagsToSet(&f, &set);
    // All flag bits together give the same set that the create call reported above.
    EXPECT_EQ(set.words[0], 0xFEu);
    f = 0x08;
    TSTextEncodingFlagsToSet(&f, &set);
    EXPECT_EQ(set.words[0], 1u << 7);
    EXPECT_EQ(TSTextEncodingFlagsToSet(&f, nullptr), 0);
    TSTextEncodingSet bits{{(1u << 4) | (1u << 8), 0}};
    TSTextEncodingBitSetToSet(&bits);
    EXPECT_EQ(bits.words[0], (1u << 7) | (1u << 6));

    // Init, queries, unknown request.
    TSTextCodecContext w{};
    TSTextEncodingSet ce = setOf("CE");
    EXPECT_EQ(TSTextCodecInterface(codec, TSTextCodecInit, &w, nullptr, &ce), 0);
    // Letters C and E show up as bits 3 and 5, the same bits that name UCS-2 and UTF-16 as kinds.
    // The bit numbers asked below count from 0, so 4 would be letter D.
    EXPECT_EQ(w.wireKinds, 0x01 | 0x08 | 0x20);
    EXPECT_TRUE(TSTextCodecIsWriting(&w));
    EXPECT_TRUE(TSTextCodecAcceptsBit(&w, 3));
    EXPECT_FALSE(TSTextCodecAcceptsBit(&w, 4));
    EXPECT_EQ(TSTextCodecInterface(codec, 7, &w, nullptr, nullptr), -1);

    // Prefixes.
    uint8_t buf[32];
    uint8_t *end = buf + 32;
    // 63 is the largest length one byte can carry, as 0x40 + 63. From 64 on the length is written
    // as digits and a blank. The prefix is built in front of `end`, and the result points to its
    // first byte.
    EXPECT_EQ(*TSTextLengthPrefix(63, end), 0x7F);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(TSTextLengthPrefix(64, end)), 3), "64 ");
    // The decimal form keeps its digits and blank even for a small number.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(TSTextDecimalPrefix(5, end)), 2), "5 ");
    const uint8_t hay[] = {1, 2, 3};
    EXPECT_EQ(ts_find_byte(hay, 3, 3), hay + 2);
    // A byte that is not found gives the position behind the last one, not null.
    EXPECT_EQ(ts_find_byte(hay, 9, 3), hay + 3);
}

TEST_F(TextCodec, SkipPayloadNeverPassesTheEnd) {
    TSTextCodecContext c{};
    TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, nullptr);
    uint8_t wire[9] = {};
    uint8_t *w = wire;
    c.payloadLeft = 5;
    // Skipping needs no user buffer, hence the nulls. It takes 5 of the 9 bytes and leaves the
    // context ready for the next payload.
    EXPECT_EQ(TSTextSkipPayload(&c, nullptr, nullptr, &w, wire + 9), 1);
    EXPECT_EQ(w, wire + 5);
    EXPECT_EQ(c.resume, &TSTextReadDispatch);
    w = wire;
    c.payloadLeft = 5;
    // With 3 of 5 bytes there the skip stops at the end of the input, answers 2 and keeps the
    // missing 2 in payloadLeft for a later call.
    EXPECT_EQ(TSTextSkipPayload(&c, nullptr, nullptr, &w, wire + 3), 2);
    EXPECT_EQ(c.payloadLeft, 2);
    EXPECT_EQ(w, wire + 3);
}

TEST_F(TextCodec, ReleaseResetCopyAndRestore) {
    std::string token = "\x22\x49" "D~\x46" "abcdef";
    TSTextCodecContext c{};
    TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, nullptr);
    c.state = TSTextStateBetween;
    c.tokenKind = '"';
    c.payloadLeft = 9;
    c.userKind = 0x20;
    uint8_t *w = reinterpret_cast<uint8_t *>(token.data()) + 2, *we = w + 9;
    uint8_t user[16];
    uint8_t *u = user;
    // Six of the 14 bytes go out. The input has been used up by now; the other four characters
    // wait in a block owned by the context.
    ASSERT_EQ(c.resume(&c, &u, user + 6, &w, we), 3);  // mark, 'a', 'b'
    // The copy and the original deliver the same rest independently.
    TSTextCodecContext d = c;
    ASSERT_EQ(TSTextCodecInterface(codec, TSTextCodecCopy, &d, &c, nullptr), 0);
    EXPECT_EQ(TSTextCodecInterface(codec, TSTextCodecRestore, &c, &c, nullptr), 0);
    uint8_t u1[16], u2[16];
    uint8_t *p1 = u1, *p2 = u2;
    EXPECT_EQ(c.resume(&c, &p1, u1 + 16, &w, we), 1);
    // c has finished by now and freed its block, so d can deliver the rest correctly only from a
    // block of its own.
    EXPECT_EQ(d.resume(&d, &p2, u2 + 16, &w, we), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(u1), size_t(p1 - u1)), ucs2({'c', 'd', 'e', 'f'}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(u2), size_t(p2 - u2)), ucs2({'c', 'd', 'e', 'f'}));
    // Released: every call fails. Reset: the next call starts a payload.
    TSTextCodecInterface(codec, TSTextCodecRelease, &d, nullptr, nullptr);
    // The entry point stays callable after a release and answers with a failure.
    EXPECT_EQ(d.resume(&d, &p2, u2 + 16, &w, we), -1);
    c.state = TSTextStateBetween;
    c.payloadLeft = 9;
    w = reinterpret_cast<uint8_t *>(token.data()) + 2;
    u = user;
    ASSERT_EQ(c.resume(&c, &u, user + 4, &w, we), 3);
    // The reset comes while 'b' to 'f' are still undelivered. Only payloadLeft is set again
    // afterwards and the wire pointer moved back, so the state itself must come from the reset.
    EXPECT_EQ(TSTextCodecInterface(codec, TSTextCodecReset, &c, nullptr, nullptr), 0);
    EXPECT_EQ(c.resume, &TSTextReadDispatch);
    c.payloadLeft = 9;
    w = reinterpret_cast<uint8_t *>(token.data()) + 2;
    u = user;
    EXPECT_EQ(c.resume(&c, &u, user + 16, &w, we), 1);
    // The whole text from the start, 2 for the mark and 6 * 2 for the letters; a remainder of the
    // dropped delivery would change the sum.
    EXPECT_EQ(u - user, 14);
    TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
}

TEST_F(TextCodec, ChunkLists) {
    TSTextChunk *head = nullptr, *tail = nullptr;
    // append makes room at the tail and returns it for the caller to fill. Its last two numbers
    // are the size and the tag, which are summed separately: 3 + 2 bytes, 2 + 5 in tags.
    std::memcpy(TSTextChunk::append(codec, &head, &tail, 3, 2), "abc", 3);
    std::memcpy(TSTextChunk::append(codec, &head, &tail, 2, 5), "de", 2);
    EXPECT_EQ(TSTextChunk::listUnread(head), 5);
    EXPECT_EQ(TSTextChunk::listTagTotal(head), 7u);
    TSTextChunk::consume(codec, &head, &tail, 1);
    EXPECT_EQ(*TSTextChunk::readPointer(head), 'b');
    TSTextChunk *h2 = nullptr, *t2 = nullptr;
    uint8_t *copy = TSTextChunk::copyList(codec, &h2, &t2, head);
    // The copy starts at the read position, so 'a' is gone, and joins both chunks into one run of
    // bytes whose tag is the total, 7.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(copy), 4), "bcde");
    EXPECT_EQ(h2->tag, 7u);
    // Takes the last two bytes of the first chunk, so reading goes on in the second. The copy made
    // above is not affected.
    TSTextChunk::consume(codec, &head, &tail, 2);
    EXPECT_EQ(*TSTextChunk::readPointer(head), 'd');
    TSTextChunk::freeList(codec, &head, &tail);
    TSTextChunk::freeList(codec, &h2, &t2);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
}

// The compact form: a small unit stands for itself, a unit that would look like a lead byte gets
// F8 in front, FA carries a high byte whose low byte is zero, FB carries both bytes, and FF is the
// unit 0. No group tested here contains a NUL byte, so the expected bytes can be plain C strings.
TEST(CompactText, GroupsAndCursor) {
    const struct {
        uint16_t c;
        const char *bytes;
    } groups[] = {{0xE9, "\xE9"}, {0xF8, "\xF8\xF8"}, {0x100, "\xFA\x01"}, {0x123, "\xFB\x01\x23"}, {0, "\xFF"}};
    for (auto &g : groups) {
        uint8_t out[4];
        uint8_t *cur = out;
        int n = TSWriteCompactChar(g.c, &cur);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(n)), g.bytes);
        // Without a cursor the group is sized but not written.
        EXPECT_EQ(TSWriteCompactChar(g.c, nullptr), n);
    }
    const uint16_t units[] = {'a', 0x123, 0xF9};
    uint8_t out[8];
    uint8_t *cur = nullptr;
    // With null for both cursor and end nothing is stored and the cursor just counts: 1 for 'a', 3
    // for 0x123 and 2 for 0xF9 make 6.
    EXPECT_EQ(TSCompactUCS2String(units, 3, &cur, nullptr), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cur), 6u);
    cur = out;
    EXPECT_EQ(TSCompactUCS2String(units, 3, &cur, out + 5), 1);  // the last group does not fit
    // The cursor stops behind the last whole group: four bytes are used, and the one byte left
    // cannot take a group of two.
    EXPECT_EQ(cur, out + 4);
    const uint8_t bytes[] = {'x', 0xFF};
    cur = out;
    EXPECT_EQ(TSCompactByteString(bytes, 2, &cur, out + 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(cur - out)), "x\xF8\xFF");

    const uint8_t text[] = {'A', 0xF9, 'B', 0xFB, 0x01, 0x00, 0xFF, 0xFA, 0x02, 0, 0};
    TSCompactTextCursor c;
    std::vector<uint32_t> seen;
    // The loop has to ask for `remaining`, not for a zero value: FF decodes to the unit 0 in the
    // middle of the text. F9 yields no unit, so 'B' follows 'A' directly, and FB 01 00 and FA 02
    // give 0x100 and 0x200.
    for (TSCompactTextCursor::start(text, &c); c.remaining; TSCompactTextCursor::advance(&c))
        seen.push_back(TSCompactTextCursor::value(&c));
    EXPECT_EQ(seen, (std::vector<uint32_t>{'A', 'B', 0x100, 0, 0x200}));
    const uint8_t plain[] = {'h', 'i', 0};
    TSCompactTextCursor::start(plain, &c);
    EXPECT_EQ(c.unitKind, 0);
    seen.clear();
    for (; c.remaining; TSCompactTextCursor::advance(&c)) seen.push_back(TSCompactTextCursor::value(&c));
    EXPECT_EQ(seen, (std::vector<uint32_t>{'h', 'i'}));
}

}  // namespace
}  // namespace ts_text_codec_test
