// Copy and release of a text codec context in every state it passes
// through: a copy made after any call finishes the conversion exactly as the
// original does, and a context released after any call frees all it holds
// (the sanitizer build fails the run on a leak).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TextCodecDriver.h"

namespace text_codec_states_test {
using namespace codectest;

namespace {

// A conversion in progress: the context and where the caller stands.
struct Conversion {
    TSTextCodecContext c{};
    std::string user;           // writing: the text; reading: unused
    std::string wire;           // reading: the token; writing: unused
    size_t userPos = 0, userEnd = 0, wirePos = 0;
    std::vector<size_t> cuts;   // writing: where the pieces end
    size_t piece = 0;
    std::string out;            // writing: the token; reading: the delivery
    int result = 0;
};

constexpr size_t kWindow = 3;

// One call as the token layer makes it; false when the conversion is over.
bool stepWrite(Conversion &r) {
    uint8_t wire[kWindow];
    uint8_t *base = reinterpret_cast<uint8_t *>(r.user.data());
    uint8_t *uc = base + r.userPos, *wc = wire;
    uint8_t *ucNull = nullptr;
    bool announced = r.c.state == TSTextStateOpenWrite && r.c.charsLeft == -2;
    int res;
    if (announced) {  // escaped text announced by its length
        r.c.charsLeft = -1;
        res = r.c.resume(&r.c, &ucNull, reinterpret_cast<uint8_t *>(uintptr_t(r.user.size())), &wc, wire + kWindow);
    } else {
        res = r.c.resume(&r.c, &uc, base + r.userEnd, &wc, wire + kWindow);
        r.userPos = size_t(uc - base);
    }
    r.out.append(reinterpret_cast<char *>(wire), size_t(wc - wire));
    if (res == TSTextComplete || (res != TSTextWireBoundary && res != TSTextUserBoundary)) {
        r.result = res;
        return false;
    }
    if (res == TSTextUserBoundary && r.userPos == r.userEnd) {
        if (r.piece >= r.cuts.size()) {
            r.result = -100;
            return false;
        }
        r.userEnd = r.cuts[r.piece++];
    }
    return true;
}

bool stepRead(Conversion &r) {
    uint8_t user[8];
    uint8_t *uc = user;
    uint8_t *base = reinterpret_cast<uint8_t *>(r.wire.data());
    uint8_t *wc = base + r.wirePos;
    int res = r.c.resume(&r.c, &uc, user + sizeof user, &wc, base + std::min(r.wire.size(), r.wirePos + kWindow));
    r.wirePos = size_t(wc - base);
    r.out.append(reinterpret_cast<char *>(user), size_t(uc - user));
    if (res == TSTextWireBoundary || res == TSTextUserBoundary) return true;
    r.result = res;
    return false;
}

void finish(Conversion &r, bool (*step)(Conversion &)) {
    for (int guard = 0; guard < 100000 && step(r);) ++guard;
}

// Runs the conversion; after every call a copy finishes it and must give the
// same bytes, and another copy is released on the spot.
void checkEveryState(TSTextCodec *codec, Conversion run, bool (*step)(Conversion &), const std::string &what) {
    Conversion ref = run;
    TSTextCodecInterface(codec, TSTextCodecCopy, &ref.c, &run.c, nullptr);
    finish(ref, step);
    ASSERT_EQ(ref.result, 1) << what;
    TSTextCodecInterface(codec, TSTextCodecRelease, &ref.c, nullptr, nullptr);
    int calls = 0;
    for (bool going = true; going; ++calls) {
        going = step(run);
        Conversion copy = run;
        ASSERT_EQ(TSTextCodecInterface(codec, TSTextCodecCopy, &copy.c, &run.c, nullptr), 0) << what;
        Conversion dropped = run;
        ASSERT_EQ(TSTextCodecInterface(codec, TSTextCodecCopy, &dropped.c, &run.c, nullptr), 0) << what;
        TSTextCodecInterface(codec, TSTextCodecRelease, &dropped.c, nullptr, nullptr);
        if (going) finish(copy, step);
        EXPECT_EQ(copy.out, ref.out) << what << " after call " << calls;
        EXPECT_EQ(copy.result, 1) << what << " after call " << calls;
        TSTextCodecInterface(codec, TSTextCodecRelease, &copy.c, nullptr, nullptr);
        // A context restored onto another in this state behaves the same.
        if (going) {
            Conversion restored = ref;  // finished, holding nothing
            TSTextCodecInterface(codec, TSTextCodecRestore, &restored.c, &run.c, nullptr);
            Conversion pos = run;
            restored.userPos = pos.userPos, restored.userEnd = pos.userEnd, restored.piece = pos.piece;
            restored.wirePos = pos.wirePos, restored.out = pos.out, restored.result = 0;
            finish(restored, step);
            EXPECT_EQ(restored.out, ref.out) << what << " restored after call " << calls;
            TSTextCodecInterface(codec, TSTextCodecRelease, &restored.c, nullptr, nullptr);
        }
    }
    EXPECT_EQ(run.result, 1) << what;
    TSTextCodecInterface(codec, TSTextCodecRelease, &run.c, nullptr, nullptr);
}

Conversion writer(TSTextCodec *codec, uint8_t kind, const char *letters, uint64_t tokenKind, const std::string &text,
           int64_t chars, bool pieces) {
    Conversion r;
    TSTextEncodingSet set = setOf(letters);
    TSTextCodecInterface(codec, TSTextCodecInit, &r.c, nullptr, &set);
    r.c.state = TSTextStateOpenWrite;
    r.c.tokenKind = tokenKind;
    r.c.charsLeft = chars;
    r.c.userKind = kind;
    r.c.separator = '~';
    r.c.kind2ToEscaped = 1;
    r.user = text;
    if (pieces) {
        for (size_t i = 2; i < text.size(); i += 2) r.cuts.push_back(i);
    }
    r.cuts.push_back(text.size());
    r.userEnd = r.cuts[0];
    r.piece = 1;
    return r;
}

Conversion reader(TSTextCodec *codec, const std::string &token, uint8_t kinds) {
    Conversion r;
    TSTextCodecInterface(codec, TSTextCodecInit, &r.c, nullptr, nullptr);
    int64_t length;
    r.wirePos = payloadStart(token, length);
    r.c.state = TSTextStateBetween;
    r.c.tokenKind = uint8_t(token[0]);
    r.c.payloadLeft = length;
    r.c.userKind = kinds;
    r.c.substitute = '?';
    r.wire = token;
    return r;
}

TEST(TextCodecStates, WritersCopyAndReleaseInEveryState) {
    TSTextCodec *codec = newCodec();
    const std::string u16 = std::string("\xFF\xFE", 2) + std::string("a\0\xE9\0\x3D\xD8\x00\xDE" "b\0", 10);
    const std::string u32 = std::string("\xFF\xFE\0\0" "a\0\0\0\x00\xF6\x01\0", 12);
    const std::string ucs = std::string("a\0\xE9\0\x23\x01" "b\0" "c\0" "d\0", 12);
    const struct {
        uint8_t kind;
        const char *letters;
        uint64_t tokenKind;
        std::string text;
        int64_t chars;
    } cases[] = {
        {TSEncodingUCS2, "C", '"', ucs, 6},  {TSEncodingUCS2, "D", '"', ucs, 6}, {TSEncodingUCS2, "F", '"', ucs, 6},
        {TSEncodingUCS2, "A", '"', ucs, 6},  {TSEncodingUCS2, "", '*', ucs, 6},
        {TSEncodingUTF8, "D", '"', "h\xC3\xA9llo\xF0\x9F\x98\x80", 6}, {TSEncodingUTF8, "", '#', "h\xC3\xA9llo", 5},
        {TSEncodingUTF16, "E", '"', u16, 5}, {TSEncodingUTF16, "A", '"', u16, 5},
        {TSEncodingUTF32, "F", '"', u32, 3}, {TSEncodingUTF32, "D", '"', u32, 3},
        {TSEncodingBytes, "B", '"', "bytes\xFF", 6}, {TSEncodingBytes, "F", '"', "bytes\xFF", 6},
        {TSEncodingBytes, "", '+', "12 3", 4},
        {TSEncodingEscaped, "A", '"', "a\\:00e9\\|01F600z", 4}, {TSEncodingEscaped, "E", '"', "a\\:D83D\\:DE00z", 4},
        {TSEncodingEscaped, "C", '"', "a\\:00e9z", 3}, {TSEncodingEscaped, "", '"', "a\\:00e9z", 3},
        {TSEncodingEscaped, "D", '"', "a\\:00e9z\\101", -2},  // announced by its length
    };
    for (const auto &k : cases) {
        for (bool pieces : {false, true}) {
            if (k.chars == -2 && pieces) continue;
            std::string what = std::string("kind ") + std::to_string(k.kind) + " to \"" + k.letters + "\"" +
                               (pieces ? " in pieces" : "");
            checkEveryState(codec, writer(codec, k.kind, k.letters, k.tokenKind, k.text, k.chars, pieces), stepWrite,
                            what);
        }
    }
    TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
}

TEST(TextCodecStates, ReadersCopyAndReleaseInEveryState) {
    TSTextCodec *codec = newCodec();
    const std::string tokens[] = {
        "\x22\x49" "C~\x43" "\x00\x61\x00\xE9\x01\x23" "\n",
        "\x22\x4B" "D~\x44" "h\xC3\xA9l\xF0\x9F\x98\x80\n",
        "\x22\x4B" "E~\x43" "a\0\xE9\0\x3D\xD8\x00\xDE\n",
        "\x22\x4B" "F~\x42" "a\0\0\0\x00\xF6\x01\0\n",
        "\x22\x56" "A~\x44" "x\\351\\:0100\\|01F600\n",
        "\x22\x48" "B~\x45" "ab\xE9" "cd\n",
        "S\x47" "ab\xFB\x01\x23\xF8\xF9\n",
        "\x22\x47" "G" "ab\xFA\x01" "cd\n",
    };
    int index = 0;
    for (const std::string &t : tokens) {
        ++index;
        for (uint8_t kind : {0x02, 0x04, 0x08, 0x10, 0x20, 0x40}) {
            // Text a kind cannot hold fails the same way from every state;
            // only what reads through is compared here.
            Conversion probe = reader(codec, t, kind);
            finish(probe, stepRead);
            TSTextCodecInterface(codec, TSTextCodecRelease, &probe.c, nullptr, nullptr);
            if (probe.result != 1) continue;
            checkEveryState(codec, reader(codec, t, kind), stepRead, "token " + std::to_string(index) + " kind " + std::to_string(kind));
        }
    }
    TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
}

TEST(TextCodecStates, ReleaseAfterAFailureFreesEverything) {
    TSTextCodec *codec = newCodec();
    // A writer refused in the middle of text given in pieces keeps its
    // accumulator until it is released.
    Conversion w = writer(codec, TSEncodingUTF8, "C", '"', "abc\xF0\x9F\x98\x80", 4, true);
    finish(w, stepWrite);
    EXPECT_EQ(w.result, 20);
    TSTextCodecInterface(codec, TSTextCodecRelease, &w.c, nullptr, nullptr);
    // A reader refused after gathering the payload skips it on the next calls.
    Conversion r = reader(codec, "\x22\x46" "D~\x42" "a\xC0\x80\n", 0x20);
    finish(r, stepRead);
    EXPECT_EQ(r.result, 20);
    EXPECT_EQ(r.c.resume, &TSTextSkipPayload);
    finish(r, stepRead);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.wirePos, r.wire.size() - 1);
    TSTextCodecInterface(codec, TSTextCodecRelease, &r.c, nullptr, nullptr);
    TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace text_codec_states_test
