// Token reader on peer bytes. Two properties:
//  - arbitrary bytes, read as expressions at two slice sizes, end in an
//    error or in events, never in a crash, a hang or a large allocation;
//  - a token of a random kind whose payload is the input, followed by a
//    valid symbol token: whatever happens to the first, the symbol after it
//    reads intact.
// Input: byte 0 chooses the kind and the slice size; the rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/Tessaron/TokenTestSupport.h"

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
