// The text codec against a decoder written from the wire format with Python's
// codecs: every user kind for every dispatch row, through wire windows of 1,
// 5 and 4096 bytes, with the text whole and split at every byte; and payloads
// that Python builds for every letter and legacy kind, read into every user
// kind a byte and a unit at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "TSEscape.h"
#include "TSTextUnits.h"
#include "TextCodecDriver.h"

namespace text_codec_matrix_test {
using namespace codectest;

namespace {

// Converts text through the codec and lets a Python script, started as a child process, judge the
// results. The first test converts each text once, in one piece through a large window, and holds
// the other windows and splits to those bytes; only these reference tokens reach the script, in a
// file. The second runs the other way: the script prints tokens with the delivery it expects, and
// readText must reproduce it. The third holds the two UTF-8 scans to the script's verdicts.
const std::string kScript = std::string(KS_SOURCE_DIR) + "/tests/Tessaron/textcodec_wire.py";

// Returns what the command prints on standard output. A pipe that cannot be opened gives an empty
// string and the exit status is dropped, so callers must test the text itself: for being
// non-empty, or for its "ok " prefix.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string toHex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

// Takes two digits at a time, so "c3a9" gives the bytes C3 A9. An odd last digit is ignored, and
// std::stoi throws on a pair that does not start with a hex digit.
std::string fromHex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
}

using CodePoints = std::vector<uint32_t>;

// The cast to char keeps the low eight bits, which is why no mask is needed: 0x20AC goes out as 20
// AC when big is set and as AC 20 otherwise.
void put16(std::string &s, uint32_t u, bool big) {
    s.push_back(char(big ? u >> 8 : u));
    s.push_back(char(big ? u : u >> 8));
}

void put32(std::string &s, uint32_t u, bool big) {
    // The shifts run 24, 16, 8, 0 for big and 0, 8, 16, 24 for little.
    for (int i = 0; i < 4; ++i) s.push_back(char(u >> (big ? 24 - 8 * i : 8 * i)));
}

// Splits code points above the basic plane into surrogate pairs. For 0x1F600 the offset is 0xF600;
// its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
CodePoints units16(const CodePoints &t) {
    CodePoints u;
    for (uint32_t c : t) {
        if (c < 0x10000) {
            u.push_back(c);
        } else {
            u.push_back(0xD800 + ((c - 0x10000) >> 10));
            u.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return u;
}

// Encodes independently of the codec, so that the two cannot share a mistake. A surrogate would
// come out as three bytes without complaint, so callers must pass whole code points; 0xE9 gives C3
// A9.
std::string utf8(const CodePoints &t) {
    std::string s;
    for (uint32_t c : t) {
        if (c < 0x80) {
            s.push_back(char(c));
        } else if (c < 0x800) {
            s.push_back(char(0xC0 | c >> 6));
            s.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            s.push_back(char(0xE0 | c >> 12));
            s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(char(0x80 | (c & 0x3F)));
        } else {
            s.push_back(char(0xF0 | c >> 18));
            s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

// Escapes each value on its own, so passing the result of units16 yields one escape for each
// surrogate.
std::string escaped(const CodePoints &t) {
    std::string s;
    for (uint32_t c : t) {
        // TSEscapeCodePoint gets no end pointer, so one escape must fit in these eight bytes. A
        // six-digit escape such as \|01F600 fills them exactly.
        char buf[8];
        char *cur = buf;
        TSEscapeCodePoint(c, &cur);
        s.append(buf, size_t(cur - buf));
    }
    return s;
}

// A text as one user kind holds it: its bytes and the character count the
// caller gives.
struct UserText {
    std::string name;
    uint8_t kind;
    std::string bytes;
    // Counted in the units the kind uses: 16-bit units for UCS-2, whole characters for UTF-16, and
    // a leading byte order mark counts as one more.
    int64_t chars;
    CodePoints expect;  // what the wire carries, as code points
};

// Gives each form in which the kind can hold the text, so one row may be run two times. A kind
// without a case yields an empty list, and the row would then pass without checking anything.
std::vector<UserText> textsFor(uint8_t kind, const CodePoints &t, bool onlyLatin) {
    std::vector<UserText> out;
    CodePoints u = units16(t);
    switch (kind) {
    case TSEncodingUCS2: {
        std::string s;
        for (uint32_t c : u) put16(s, c, false);
        out.push_back({"ucs2", kind, s, int64_t(u.size()), t});
        break;
    }
    case TSEncodingUTF8:
        out.push_back({"utf8", kind, utf8(t), int64_t(t.size()), t});
        // The mark is counted in chars but is absent from expect, so the codec has to drop it
        // instead of sending it.
        out.push_back({"utf8+mark", kind, "\xEF\xBB\xBF" + utf8(t), int64_t(t.size()) + 1, t});
        break;
    case TSEncodingUTF16: {
        // Only the little-endian text carries a mark. The big-endian one has none, so the test
        // also pins the byte order that unmarked text is read in.
        std::string le = "\xFF\xFE", be;
        for (uint32_t c : u) put16(le, c, false), put16(be, c, true);
        out.push_back({"utf16 le+mark", kind, le, int64_t(t.size()) + 1, t});
        out.push_back({"utf16 be", kind, be, int64_t(t.size()), t});
        break;
    }
    case TSEncodingUTF32: {
        std::string le, be;
        put32(le, 0xFEFF, false);
        for (uint32_t c : t) put32(le, c, false), put32(be, c, true);
        out.push_back({"utf32 le+mark", kind, le, int64_t(t.size()) + 1, t});
        out.push_back({"utf32 be", kind, be, int64_t(t.size()), t});
        break;
    }
    case TSEncodingBytes: {
        std::string s;
        // The cast would cut a code point above 0xFF, so this kind must be given the latin text.
        for (uint32_t c : t) s.push_back(char(c));
        out.push_back({"bytes", kind, s, int64_t(t.size()), t});
        break;
    }
    case TSEncodingEscaped:
        out.push_back({"escaped", kind, escaped(t), int64_t(t.size()), t});
        // The same text with its surrogates escaped one by one. The count is then in units while
        // expect stays in code points, so the codec must join each pair again.
        if (!onlyLatin && u.size() != t.size())
            out.push_back({"escaped pairs", kind, escaped(u), int64_t(u.size()), t});
        break;
    }
    return out;
}

struct Row {
    uint8_t kind;
    const char *letters;  // what the peer accepts; the first letter of the row wins
    // Cleared only in the row with the letters "AD", where D is expected on the wire although A is
    // accepted too.
    bool kind2ToEscaped;
    char wire;            // the letter expected on the wire (0: the compact form)
};

TEST(TextCodecMatrix, EveryKindEveryRowEveryWindowAndPieceMatchesPython) {
    const Row rows[] = {
        {TSEncodingUCS2, "C", true, 'C'}, {TSEncodingUCS2, "D", true, 'D'}, {TSEncodingUCS2, "E", true, 'E'},
        {TSEncodingUCS2, "F", true, 'F'}, {TSEncodingUCS2, "A", true, 'A'}, {TSEncodingUCS2, "B", true, 0},
        {TSEncodingUTF8, "D", true, 'D'}, {TSEncodingUTF8, "E", true, 'E'}, {TSEncodingUTF8, "F", true, 'F'},
        {TSEncodingUTF8, "C", true, 'C'}, {TSEncodingUTF8, "B", true, 'B'}, {TSEncodingUTF8, "A", true, 'A'},
        {TSEncodingUTF8, "", true, 0},
        {TSEncodingUTF16, "E", true, 'E'}, {TSEncodingUTF16, "D", true, 'D'}, {TSEncodingUTF16, "F", true, 'F'},
        {TSEncodingUTF16, "C", true, 'C'}, {TSEncodingUTF16, "B", true, 'B'}, {TSEncodingUTF16, "A", true, 'A'},
        {TSEncodingUTF16, "", true, 0},
        {TSEncodingUTF32, "F", true, 'F'}, {TSEncodingUTF32, "C", true, 'C'}, {TSEncodingUTF32, "D", true, 'D'},
        {TSEncodingUTF32, "E", true, 'E'}, {TSEncodingUTF32, "B", true, 'B'}, {TSEncodingUTF32, "A", true, 'A'},
        {TSEncodingUTF32, "", true, 0},
        {TSEncodingBytes, "B", true, 'B'}, {TSEncodingBytes, "A", true, 'A'}, {TSEncodingBytes, "C", true, 'C'},
        {TSEncodingBytes, "D", true, 'D'}, {TSEncodingBytes, "E", true, 'E'}, {TSEncodingBytes, "F", true, 'F'},
        {TSEncodingBytes, "", true, 0},
        {TSEncodingEscaped, "A", true, 'A'}, {TSEncodingEscaped, "AD", false, 'D'},
        {TSEncodingEscaped, "C", true, 'C'}, {TSEncodingEscaped, "D", true, 'D'}, {TSEncodingEscaped, "E", true, 'E'},
        {TSEncodingEscaped, "F", true, 'F'}, {TSEncodingEscaped, "B", true, 'B'}, {TSEncodingEscaped, "", true, 0},
    };
    // Holds values on both sides of the one-byte limit, 0xFF and 0x100, and ends in a zero, so a
    // conversion that stops at a null character would come out short.
    const CodePoints bmp = {'a', '\\', 'b', 0xE9, 0xF8, 0xFF, 0x100, 0x123, 0x20AC, 'x', '\n', 0x7F, '~', ' ', 0};
    CodePoints wide = bmp;
    // Places a surrogate pair inside the text, between 'b' and 0xE9; the last code point,
    // 0x10FFFF, then ends it with another pair.
    wide.insert(wide.begin() + 3, 0x1F600);
    wide.push_back(0x10FFFF);
    // Stays at or below 0xFE, so it suits both raw bytes and escaped text sent as B.
    const CodePoints latin = {'a', '\\', 'b', 0xE9, 0xF8, 0xFE, 'x', '\n', 0x7F, '~', ' ', 1};

    TSTextCodec *codec = newCodec();
    std::string listing;
    int checked = 0;
    for (const Row &row : rows) {
        // The compact form and UCS-2 hold the basic plane only, B (from
        // escaped text) bytes below 255; Unicode text never goes out as B.
        bool narrow = row.wire == 'C' || row.wire == 0 || row.kind == TSEncodingUCS2;
        bool bytesOnly = row.kind == TSEncodingBytes || (row.wire == 'B' && row.kind == TSEncodingEscaped);
        const CodePoints &t = bytesOnly ? latin : (narrow ? bmp : wide);
        // UTF-8, UTF-16 and UTF-32 text for a peer that takes only B must fail with 20. UCS-2 is
        // not refused there, because its row expects the compact form.
        bool refused = row.wire == 'B' && row.kind != TSEncodingBytes && row.kind != TSEncodingEscaped;
        for (const UserText &ut : textsFor(row.kind, t, bytesOnly)) {
            std::string what = ut.name + " for a peer of \"" + row.letters + "\"";
            // Escaped text is given here with the count -1, while the runs below give the real
            // count, so both ways of announcing it must produce the same bytes.
            Written ref = writeText(codec, ut.kind, row.letters, '"', ut.bytes,
                                    ut.kind == TSEncodingEscaped ? -1 : ut.chars, 4096, {}, row.kind2ToEscaped);
            if (refused) {
                EXPECT_EQ(ref.result, 20) << what;
                continue;
            }
            ASSERT_EQ(ref.result, 1) << what;
            // Finds the letter after the payload length. A short length is one byte with 0x40 set,
            // so the letter is at index 2; otherwise decimal digits and a space come first. A
            // token that does not open with a quote is the compact form and gives 0.
            EXPECT_EQ(ref.bytes[0] == '"' ? ref.bytes[ref.bytes[1] & 0x40 ? 2 : ref.bytes.find(' ') + 1] : 0,
                      row.wire)
                << what;
            for (size_t window : {size_t(1), size_t(5), size_t(4096)}) {
                // No cut, a cut at every byte, then one cut at each inner position: the 12 bytes
                // of the latin text give 13 splits, so 39 conversions over the three windows.
                std::vector<std::vector<size_t>> splits = {{}, everyByte(ut.bytes.size())};
                for (size_t k = 1; k < ut.bytes.size(); ++k) splits.push_back({k});
                for (const auto &cuts : splits) {
                    Written w = writeText(codec, ut.kind, row.letters, '"', ut.bytes, ut.chars, window, cuts,
                                          row.kind2ToEscaped);
                    ASSERT_EQ(w.result, 1) << what << " window " << window << " pieces " << cuts.size() + 1;
                    ASSERT_EQ(w.bytes, ref.bytes) << what << " window " << window << " pieces " << cuts.size() + 1
                                                  << " first cut " << (cuts.empty() ? 0 : cuts[0]);
                    ++checked;
                }
            }
            std::string cps;
            for (uint32_t c : ut.expect) {
                char b[12];
                std::snprintf(b, sizeof b, "%s%X", cps.empty() ? "" : ",", c);
                cps += b;
            }
            // One line for each text: the token in hex, a tab, and the expected code points in
            // hex, separated by commas.
            listing += toHex(ref.bytes) + "\t" + cps + "\n";
        }
    }
    TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    EXPECT_GT(checked, 0);
    std::string path = std::string(KS_BINARY_DIR) + "/textcodec_matrix_tokens.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path) << listing;
    std::string verdict = run("/usr/bin/python3 " + kScript + " decode " + path);
    // A script that fails to start leaves verdict empty, and that fails here as well.
    EXPECT_EQ(verdict.substr(0, 3), "ok ") << verdict;
}

// Size in bytes of one unit of the kind. The narrow run uses it as the room for the user side,
// since a smaller window could not take even one unit.
size_t unitOf(uint8_t kind) { return kind == 0x40 ? 4 : (kind == 0x08 || kind == 0x20) ? 2 : 1; }

TEST(TextCodecMatrix, PythonPayloadsReadIntoEveryKind) {
    std::string cases = run("/usr/bin/python3 " + kScript + " payloads");
    ASSERT_FALSE(cases.empty());
    TSTextCodec *codec = newCodec();
    size_t pos = 0, lines = 0;
    while (pos < cases.size()) {
        // The walk needs a newline after every line, the last one included, because pos moves to
        // one past it.
        size_t nl = cases.find('\n', pos);
        std::string line = cases.substr(pos, nl - pos);
        pos = nl + 1;
        // Three fields: the token in hex, the user kind in decimal, and the expected result.
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        std::string token = fromHex(line.substr(0, t1));
        uint8_t kind = uint8_t(std::stoi(line.substr(t1 + 1, t2 - t1 - 1)));
        std::string want = line.substr(t2 + 1);
        for (size_t window : {size_t(1), size_t(4096)}) {
            Read r = readText(codec, token, kind, '?', window, window == 1 ? unitOf(kind) : 4096);
            std::string what = line + " window " + std::to_string(window);
            // "ERR20" expects result 20. Otherwise the field is the delivery in hex, with "-" for
            // an empty one.
            if (want.rfind("ERR", 0) == 0) {
                EXPECT_EQ(r.result, std::stoi(want.substr(3))) << what;
            } else {
                EXPECT_EQ(r.result, 1) << what;
                EXPECT_EQ(toHex(r.bytes), want == "-" ? "" : want) << what;
                EXPECT_EQ(r.convertedLength, int64_t(r.bytes.size())) << what;
            }
            // The payload is consumed exactly: the newline after it is next.
            EXPECT_EQ(r.end, token.size() - 1) << what;
        }
        ++lines;
    }
    TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    EXPECT_GT(lines, 0u);
}

// The UTF-8 check that the pass-through members run over whole texts (wide
// blocks where the processor has them) against Python's strict decoder.
TEST(TextCodecMatrix, UTF8ScanAgreesWithPython) {
    std::string cases = run("/usr/bin/python3 " + kScript + " utf8");
    ASSERT_FALSE(cases.empty());
    size_t pos = 0;
    while (pos < cases.size()) {
        size_t nl = cases.find('\n', pos);
        std::string line = cases.substr(pos, nl - pos);
        pos = nl + 1;
        size_t tab = line.find('\t');
        std::string hexBytes = line.substr(0, tab);
        std::string data = hexBytes == "-" ? "" : fromHex(hexBytes);
        std::string verdict = line.substr(tab + 1);
        // The number after the space is a character count when the verdict starts with 'o', and
        // otherwise the byte offset at which the scan must stop.
        int64_t expect = std::stoll(verdict.substr(verdict.find(' ') + 1));
        for (bool copying : {false, true}) {
            const uint8_t *begin = reinterpret_cast<const uint8_t *>(data.data());
            const uint8_t *p = begin;
            // A character budget far above the length of the data, so the scan ends because of its
            // input and huge - left is the number of characters passed.
            const int64_t huge = int64_t(1) << 40;
            int64_t left = huge;
            std::string copy(data.size(), '\0');
            int r = copying ? tstext::utf8CopyScan(reinterpret_cast<uint8_t *>(copy.data()), p, begin + data.size(), left)
                            : tstext::utf8Scan(p, begin + data.size(), left);
            if (verdict[0] == 'o') {
                // Even fully valid data ends in kNeedMore, because the budget is not used up; the
                // position at the end of the data tells it apart from a cut character.
                EXPECT_EQ(r, tstext::kNeedMore) << line;
                EXPECT_EQ(p - begin, int64_t(data.size())) << line;
                EXPECT_EQ(huge - left, expect) << line;
            } else {
                EXPECT_EQ(r, verdict[0] == 'c' ? tstext::kNeedMore : tstext::kRefuse) << line;
                EXPECT_EQ(p - begin, expect) << line;
            }
            if (copying) {
                // Only the bytes up to p are compared; what the copying scan leaves beyond that
                // point is not pinned.
                EXPECT_EQ(copy.substr(0, size_t(p - begin)), data.substr(0, size_t(p - begin))) << line;
            }
        }
    }
}

}  // namespace
}  // namespace text_codec_matrix_test
