// Token reader on peer bytes. Three properties:
//  - arbitrary bytes, read as expressions at two slice sizes, end in an
//    error or in events, never in a crash, a hang or a large allocation;
//  - the same, with text read in another of the caller's encodings and
//    every number asked for in another kind (the converters); text read as
//    escaped text, put back through the writer, reads back as the same
//    characters;
//  - a token of a random kind whose payload is the input, followed by a
//    valid symbol token: whatever happens to the first, the symbol after it
//    reads intact.
// Input: byte 0 chooses the kind (bits 0-3), the encoding and number kind
// (bits 4-6; 0 only the first and last properties) and the slice size (bit
// 7); the rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/Tessaron/TokenTestSupport.h"
#include "TSEscape.h"

using namespace token_test;

namespace {

[[noreturn]] void fail(const char *why) {
    std::fprintf(stderr, "token reader fuzz: %s\n", why);
    __builtin_trap();
}

TSTextCodec *codec() {
    static TSTextCodec *c = TSTextCodecCreate(std::malloc, std::free, nullptr, nullptr, nullptr, nullptr);
    return c;
}

std::string count(size_t n) { return n < 64 ? std::string(1, char(0x40 | n)) : std::to_string(n) + " "; }

const uint8_t kKinds[] = {'"', '#', '+', '*', 'S', 'Y', 'I', 'R', '0', '.', 0xE4, 0xF6, 'F', 'A', 'O', 'P'};

// The caller's encoding and number kind each mode reads in.
struct Mode {
    int textKinds;
    unsigned numberKind;
};
const Mode kModes[] = {{0, 0},
                       {TSEncodingEscaped, 244},
                       {TSEncodingBytes, 161},
                       {TSEncodingUCS2, 226},
                       {TSEncodingUTF16, 228},
                       {TSEncodingUTF32, 230},
                       {TSEncodingUTF8, 246},
                       {TSEncodingUTF8, 248}};

// The characters of a whole escaped text, as far as they can be read (a
// named character is written as the replacement character). The decoder
// takes an octal escape of one or two digits at the end of its data as cut
// short, since more digits might follow: a NUL after the text says none do.
// (Where the writer drops a line continuation, such an escape can end the
// text it wrote.)
std::vector<int64_t> charactersOf(const std::string &escaped) {
    std::vector<int64_t> out;
    const std::string ended = escaped + '\0';
    const char *p = ended.data();
    const char *last = p + escaped.size();
    while (p < last) {
        int combined = 0;
        int64_t c = TSDecodeEscapedChar(&p, ended.data() + ended.size(), false, true, &combined);
        if (c == -1 || p > last) break;  // past the text: the NUL itself
        out.push_back(c == -2 ? 0xFFFD : c);
    }
    return out;
}

// Escaped text as the reader gave it (a peer's 'A' text comes through as
// it stands), put back as a string token the way the escaped put functions
// take it: a C string, which a NUL byte (a character escaped text may hold
// as itself) ends. The writer takes it whole, unless it ends in the middle
// of an escape (an octal escape of fewer than three digits or a "\x" run
// that the end cuts off may go on, so the writer will not count it), and the
// token reads back as the same characters.
void putBackEscaped(const std::string &text) {
    const std::string escaped = text.substr(0, text.find('\0'));
    WriterRig w(settings(codec(), true, false, false));
    if (TSTokenWriter::beginToken(&w.writer, '"') != 0) fail("a string token could not be begun");
    const auto *p = reinterpret_cast<const uint8_t *>(escaped.data());
    int64_t units = escaped.empty() ? 0 : -1;  // -1: counted by the codec
    if (TSTokenWriter::putConvertedChars(&w.writer, nullptr, w.out, 0, p, p + escaped.size(), units,
                                         TSEncodingEscaped) != 0) {
        const char *walk = escaped.c_str();
        const char *end = walk + escaped.size();
        if (TSSkipEscapedChars(&walk, end, -1) != -1 && walk == end)
            fail("escaped text the reader gave was refused by the writer");
        return;
    }
    ReaderRig back(codec(), w.bytes(), 61, false);
    Driver d{back, {}, 0};
    d.retries = 1;
    d.textKinds = TSEncodingEscaped;
    if (!d.expression() || d.events.size() != 1 || d.events[0].empty() || d.events[0][0] != '"' ||
        charactersOf(d.events[0].substr(1)) != charactersOf(escaped))
        fail("escaped text put back did not read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t control = data[0];
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t slice = (control & 0x80) ? 1 : 61;

    {
        ReaderRig rig(codec(), body, slice, false);
        Driver d{rig, {}, 0};
        d.retries = 1;
        for (int i = 0; i < 64 && d.expression(); ++i) {
        }
    }

    if (const Mode mode = kModes[(control >> 4) & 7]; mode.textKinds != 0) {
        ReaderRig rig(codec(), body, slice, false);
        Driver d{rig, {}, 0};
        d.retries = 1;
        d.textKinds = mode.textKinds;
        d.numberKind = mode.numberKind;
        for (int i = 0; i < 64 && d.expression(); ++i) {
        }
        if (mode.textKinds == TSEncodingEscaped)
            for (const std::string &e : d.events)
                if (!e.empty() && (e[0] == '"' || e[0] == '#')) putBackEscaped(e.substr(1));
    }

    uint8_t kind = kKinds[control & 0x0F];
    std::string token = std::string(1, char(kind));
    if (kind != 0xE4 && kind != 0xF6) token += count(body.size());
    token += body + "\n";
    std::string valid = "#" + count(7) + "D~" + count(4) + "Next\n";
    ReaderRig rig(codec(), token + valid, slice, false);
    Driver d{rig, {}, 0};
    d.retries = 1;
    TSTokenReader *r = &rig.reader;
    bool first = d.expression();
    // Only a first token that was text, bytes or a number and stood alone is
    // known to end where the valid one begins.
    bool atom = kind != 'F' && kind != 'A' && kind != 'O' && kind != 'P' &&
                !(kind == 0xE4 && body.size() != 4) && !(kind == 0xF6 && body.size() != 8);
    if (!atom || (!first && d.error != 49 && d.error != -1 && d.error != 2 && d.error != 3)) return 0;
    if (!first && d.error == 2) return 0;  // a length or separator that did not parse
    d.events.clear();
    r->errorCode = 0;
    if (!d.expression() || d.events.size() != 1 || d.events[0] != "#Next") fail("the token after a payload was not read intact");
    return 0;
}
