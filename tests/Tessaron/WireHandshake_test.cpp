// The connection handshake against a python3 peer written from the wire
// description (wirepeer.py) at the other end of a socketpair: what we send
// at every level and in the one-word form, what we make of the peer's lines,
// the failures, and a packet each way coded by python.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "LinkTestSupport.h"
#include "SocketPairWorld.h"
#include "TSStringDictionary.h"
#include "TSLink.h"
#include "TSTokenWriter.h"

namespace {

// Each test gets a fresh environment whose links run over socket pairs, starts a Python script as
// the peer and takes the link through the handshake, in most cases followed by packets. The script
// prints what it saw, and the test compares that with finish() after closing its own end, so both
// sides of the wire are checked. What the link agreed is read back through features(). The
// dictionary types offered are set without an environment, so a test that sets them clears them at
// its end.
class WireHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        ASSERT_TRUE(registerSocketPairWorld(environment));
    }
    void TearDown() override { TSDestroyEnvironment(environment); }

    // Zero means the text fitted the buffer. Otherwise the marker is returned, which matches none
    // of the expected beginnings, so the caller's check fails with a readable message.
    std::string features(TSLINK link) {
        char text[512];
        return TSLinkFeatureString(link, text, sizeof text) == 0 ? std::string(text) : std::string("<too long>");
    }

    TSENV environment = nullptr;
};

// What a peer at level 6 sees of us, line by line, checked by python's own
// shlex; then a packet each way.
TEST_F(WireHandshake, LevelSixExchangesEveryLineAndAPacketEachWay) {
    // The apostrophe forces the id to be quoted on the wire; the script's shlex must get it back
    // as one word.
    ASSERT_EQ(TSSetEnvironmentID(environment, "our id's name"), 1);
    // Type 1 on: both registries offer their built-in dictionary.
    TSSetOfferedDictionaryTypes({1});
    // The third line alternates option names and values, so words[0::2] are the names and words[3]
    // and words[7] the values of -tokens and -formats. Each list must equal its own sorted set,
    // which means strictly rising numbers without repeats; an empty list is skipped.
    WirePeerProcess peer(environment, R"(
level, lines = peer.handshake(6)
print("level", level)
print("lines", lines[:2])
words = shlex.split(lines[2].decode())
print("keys", words[0::2])
lists = [w.split(",") for w in (words[3], words[7])]
print("lists increase", all([int(x) for x in l] == sorted(set(int(x) for x in l)) for l in lists if l != [""]))
print("envid", shlex.split(lines[3].decode()))
print("rest", lines[4:])
peer.send(encode_function("TextPacket", 1) + encode_string("h\u00e9llo \U0001F600") + END)
peer.send(encode_function("TextPacket", 1) + b"Q" + encode_count(1) + b"\xe2\x01\x00\n" + END)
print("got", peer.read_expression())
)");
    ASSERT_NE(peer.link, nullptr);
    ASSERT_EQ(TSCompleteConnection(peer.link), 1) << TSGetErrorCode(peer.link) << peer.finish();
    std::string agreed = features(peer.link);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(agreed.rfind("Tessaron 6 ", 0), 0u) << agreed;
    EXPECT_NE(agreed.find("-formats 1,2,3,4,5,6,7"), std::string::npos) << agreed;
    EXPECT_EQ(peer.link->hasSymbolDictionary, 1);
    EXPECT_EQ(peer.link->hasStringDictionary, 1);
    EXPECT_EQ(peer.link->peerSupportsSixDigitUnicode, 1);
    char id[256];
    ASSERT_EQ(TSCopyPeerEnvironmentID(peer.link, id), 0);
    // The script passes no id, so this is the default of its handshake call.
    EXPECT_STREQ(id, "wire peer");

    ASSERT_EQ(TSNextPacket(peer.link), 2) << TSGetErrorCode(peer.link);
    const unsigned char* text = nullptr;
    int bytes = 0, characters = 0;
    ASSERT_EQ(TSGetStringUTF8(peer.link, &text, &bytes, &characters), 1);
    // Eleven bytes but 7 characters: the accented letter takes two bytes and the emoji four.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), bytes), "h\xc3\xa9llo \xf0\x9f\x98\x80");
    EXPECT_EQ(characters, 7);
    TSDisposeStringUTF8(peer.link, text);
    // A dictionary-coded string (code 1 of the built-in table) read in
    // pieces: whole or not at all.
    ASSERT_EQ(TSNextPacket(peer.link), 2) << TSGetErrorCode(peer.link);
    ASSERT_EQ(TSNextRawTokenKind(peer.link), 'Q');
    unsigned char piece[16] = {};
    int remaining = -1, written = -1;
    // With no buffer nothing is consumed; the call only reports how many bytes wait, 8 for
    // "$Aborted".
    ASSERT_EQ(TSGetCharactersUTF8(peer.link, &remaining, nullptr, 0, &written), 1) << TSGetErrorCode(peer.link);
    EXPECT_EQ(remaining, 8);
    // Four bytes cannot hold the 8, so the read is refused with error 55 rather than cut short.
    // After the error is cleared the string is still there, and the 16-byte buffer takes it whole.
    EXPECT_EQ(TSGetCharactersUTF8(peer.link, &remaining, piece, 4, &written), 0);
    EXPECT_EQ(TSGetErrorCode(peer.link), 55);
    ASSERT_EQ(TSRecoverFromError(peer.link), 1);
    ASSERT_EQ(TSGetCharactersUTF8(peer.link, &remaining, piece, 16, &written), 1) << TSGetErrorCode(peer.link);
    EXPECT_EQ(written, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece), 8), "$Aborted");
    ASSERT_EQ(TSPutFunctionHead(peer.link, "ReturnPacket", 2), 1);
    // The length counts bytes, 6 for these five letters.
    ASSERT_EQ(TSPutStringUTF8(peer.link, reinterpret_cast<const unsigned char*>("w\xc3\xb6rld"), 6), 1);
    ASSERT_EQ(TSPutInteger(peer.link, 42), 1);
    ASSERT_EQ(TSEndPacket(peer.link), 1);
    // The script waits for the whole expression, so nothing may stay behind in our output buffer.
    ASSERT_EQ(TSFlushOutput(peer.link), 1);
    peer.close();
    // The script prints as it goes, so this report also fixes the order of our lines: the library
    // line, the options, the id, the dictionaries and last the Unicode support.
    EXPECT_EQ(peer.finish(), "level b' 6'\n"
                             "lines [b'', b\"-libraryid '!&*' -decoders 0\"]\n"
                             "keys ['-numericsid', '-tokens', '-textid', '-formats']\n"
                             "lists increase True\n"
                             "envid ['-envid', \"our id's name\"]\n"
                             "rest [b'-symboldicts 1 -stringdicts 1', b'Support6digitAsciiUnicode']\n"
                             "got ['ReturnPacket', 'wörld', '42']\n");

    // The agreed features, as a line, complete two other ends without a
    // handshake.
    TSLINK listener = nullptr, connector = nullptr;
    int error = 0;
    std::vector<std::string> words = {"-linkcreate", "-linkprotocol", "IntraProcess"};
    // These pointers lead into the strings of words, so they must be rebuilt each time words is
    // assigned anew.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    listener = TSOpenLinkFromArgs(environment, 3, argv.data(), &error);
    ASSERT_NE(listener, nullptr) << error;
    // The listener has to be open by now, because the connector finds it by the name it was given.
    words = {"-linkconnect", "-linkprotocol", "IntraProcess", "-linkname", TSGetLinkName(listener)};
    argv.clear();
    for (auto& w : words)
        argv.push_back(w.data());
    connector = TSOpenLinkFromArgs(environment, 5, argv.data(), &error);
    ASSERT_NE(connector, nullptr) << error;
    // Both ends live in this process and either call may wait for the other, so one runs on its
    // own thread. get() below joins it before the connector is used again.
    auto other = std::async(std::launch::async, [&] { return TSCompleteConnectionWithFeatureString(connector, agreed.c_str()); });
    ASSERT_EQ(TSCompleteConnectionWithFeatureString(listener, agreed.c_str()), 1);
    ASSERT_EQ(other.get(), 1);
    // A feature string given to a link must come back unchanged.
    EXPECT_EQ(features(connector), agreed);
    ASSERT_EQ(TSPutFunctionHead(listener, "TextPacket", 1), 1);
    ASSERT_EQ(TSPutStringEscaped(listener, "over"), 1);
    ASSERT_EQ(TSEndPacket(listener), 1);
    ASSERT_EQ(TSFlushOutput(listener), 1);
    ASSERT_EQ(TSNextPacket(connector), 2);
    const char* over = nullptr;
    ASSERT_EQ(TSGetStringEscaped(connector, &over), 1);
    EXPECT_STREQ(over, "over");
    TSDisposeStringEscaped(connector, over);
    TSCloseLink(connector);
    TSCloseLink(listener);
    TSSetOfferedDictionaryTypes({});
}

// Lower levels and the one-word form: where each side stops, and what the
// link keeps.
TEST_F(WireHandshake, LowerLevelsAndTheOneWordFormStopWhereTheyShould) {
    // report is exactly what the script must print, agreedStart the beginning of our feature
    // string, and sixDigit the flag expected on the link.
    struct Case {
        const char* name;
        const char* script;
        const char* report;
        const char* agreedStart;
        int sixDigit;
    };
    // At level 3 the options line is the last one we send, and at level 1 nothing follows our
    // level. In the one-word form we send only the 11 bytes of the banner, and the flag stays 0
    // although the peer's text names the Unicode support. In the last case the options line says
    // 6, but the 3 of the banner decides. Handshake bytes sent beyond these would land in
    // read_expression and spoil the report.
    const Case cases[] = {
        {"level 3", R"(
level, lines = peer.handshake(3)
print(len(lines), lines[2].startswith(b"-numericsid"))
peer.send(encode_function("TextPacket", 1) + encode_string("x") + END)
print(peer.read_expression())
)",
         "3 True\n['ReturnPacket', 'y']\n", "Tessaron 3 ", 0},
        {"level 1", R"(
level, lines = peer.handshake(1)
print(level, lines)
peer.send(encode_function("TextPacket", 1) + encode_string("x") + END)
print(peer.read_expression())
)",
         "b' 6' []\n['ReturnPacket', 'y']\n", "Tessaron 1 ", 0},
        {"one word", R"(
peer.send(b"Tessaron \n" + b"Tessaron 6 -numericsid UniqueID -formats 1,2,3,4,5,6,7\n-envid old\n-symboldicts 1 -stringdicts 1\nSupport6digitAsciiUnicode\n")
print(peer.recv_exact(11))
peer.send(encode_function("TextPacket", 1) + encode_string("x") + END)
print(peer.read_expression())
)",
         "b'Tess Aron 6'\n['ReturnPacket', 'y']\n", "Tessaron 6 ", 0},
        {"level 3 names level 6", R"(
level, lines = peer.handshake(3, options="Tessaron 6 -numericsid UniqueID -tokens '' -textid UniqueID -formats 4")
peer.send(encode_function("TextPacket", 1) + encode_string("x") + END)
print(peer.read_expression())
)",
         "['ReturnPacket', 'y']\n", "Tessaron 3 ", 0},
    };
    for (const Case& c : cases) {
        WirePeerProcess peer(environment, c.script);
        ASSERT_NE(peer.link, nullptr);
        ASSERT_EQ(TSCompleteConnection(peer.link), 1) << c.name << " " << TSGetErrorCode(peer.link) << peer.finish();
        std::string agreed = features(peer.link);
        EXPECT_EQ(agreed.rfind(c.agreedStart, 0), 0u) << c.name << ": " << agreed;
        EXPECT_EQ(peer.link->peerSupportsSixDigitUnicode, c.sixDigit) << c.name;
        // With no options line from us at this level, the feature string shows no decoders and the
        // string dictionary is off.
        if (std::string(c.name) == "level 1") {
            EXPECT_NE(agreed.find("-decoders 0"), std::string::npos) << agreed;
            EXPECT_EQ(peer.link->hasStringDictionary, 0);
        }
        ASSERT_EQ(TSNextPacket(peer.link), 2) << c.name << " " << TSGetErrorCode(peer.link);
        // The content does not matter here; it is enough that the packet arrives whole and can be
        // skipped.
        ASSERT_EQ(TSDiscardPacket(peer.link), 1);
        ASSERT_EQ(TSPutFunctionHead(peer.link, "ReturnPacket", 1), 1);
        ASSERT_EQ(TSPutStringEscaped(peer.link, "y"), 1);
        ASSERT_EQ(TSEndPacket(peer.link), 1);
        ASSERT_EQ(TSFlushOutput(peer.link), 1);
        peer.close();
        EXPECT_EQ(peer.finish(), c.report) << c.name;
    }
}

// Runs of numbers go to a peer only when its handshake says it takes them:
// the kind in its "-tokens" list and the runs bit in its "-decoders" word
// (present when it names no word). python's struct gives the bytes each form
// must have; the peer echoes them back and both forms read the same.
TEST_F(WireHandshake, RunsGoOnlyToPeersThatAnnounceThem) {
    // options is the line the peer announces, and form the name the script gives to the bytes it
    // receives from us.
    struct Case {
        const char* name;
        const char* options;
        const char* form;
    };
    // 118 is the number kind written below as 246, or 0xf6, without its high bit: 246 - 128 = 118.
    // 196608 is 0x30000, two bits, for short counts and for runs. With decoders 0 the kind is
    // still allowed, so each number goes out as its own token; without 118 in the list neither
    // binary form may be used.
    const Case cases[] = {
        {"kind announced, no decoders word", "-numericsid UniqueID -tokens 118 -textid UniqueID -formats 1,2,3,4,5,6,7",
         "run"},
        {"decoders word with short counts and runs",
         "-numericsid UniqueID -tokens 33,118 -textid UniqueID -formats 1,2,3,4,5,6,7 -decoders 196608", "run"},
        {"decoders 0", "-numericsid UniqueID -tokens 118 -textid UniqueID -formats 1,2,3,4,5,6,7 -decoders 0",
         "single"},
        {"kind not announced", "-numericsid UniqueID -tokens 33 -textid UniqueID -formats 1,2,3,4,5,6,7", "other"},
    };
    // The script holds the same three numbers, and the two lists must stay equal. Only 0.5 is
    // exact in binary, so lost precision in the other two would show.
    const double values[3] = {0.5, -1e-300, 12345.678};
    for (const Case& c : cases) {
        // The first byte decides how much to read. The binary forms are read by length, since a
        // double may contain the newline byte; three single tokens make 3 * (1 + 8 + 1) = 30
        // bytes. Other output is read up to its third newline. The script then returns the same
        // bytes behind a new List head.
        std::string script = std::string(R"(
import struct
values = (0.5, -1e-300, 12345.678)
peer.handshake(6, options=")") + c.options + R"(")
print(peer.read_token(), peer.read_token())
run = b"P" + encode_count(3) + b"\xf6" + struct.pack("<3d", *values) + b"\n"
single = b"".join(b"\xf6" + struct.pack("<d", v) + b"\n" for v in values)
first = peer.recv_exact(1)
if first == b"P":
    got = first + peer.recv_exact(len(run) - 1)
elif first == b"\xf6":
    got = first + peer.recv_exact(len(single) - 1)
else:
    got = first + peer.recv_exact(2)
    while got[-1:] != b"\n" or got.count(b"\n") < 3:
        got += peer.recv_exact(1)
print("run" if got == run else "single" if got == single else "other")
peer.send(encode_function("List", 3) + got)
)";
        WirePeerProcess peer(environment, script);
        ASSERT_NE(peer.link, nullptr);
        ASSERT_EQ(TSCompleteConnection(peer.link), 1) << c.name << " " << TSGetErrorCode(peer.link) << peer.finish();
        ASSERT_EQ(TSPutFunctionHead(peer.link, "List", 3), 1);
        // Writes through the token writer directly, which reports success as 0, unlike the link
        // calls around it that return 1.
        ASSERT_EQ(TSTokenWriter::putNumbers(peer.link->writer, peer.link->stream, peer.link->cursor.base, values, 246,
                                            3),
                  0)
            << c.name;
        ASSERT_EQ(TSFlushOutput(peer.link), 1);
        double* data = nullptr;
        int count = 0;
        // Reads back the echo of our own bytes, so whichever form was chosen must decode to
        // exactly the same doubles.
        ASSERT_EQ(TSGetReal64List(peer.link, &data, &count), 1)
            << c.name << " " << TSGetErrorCode(peer.link) << peer.finish();
        ASSERT_EQ(count, 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(data[i], values[i]) << c.name << " " << i;
        TSDisposeReal64List(peer.link, data);
        peer.close();
        // The first line shows the head we sent, read by the script before it looks at the
        // numbers.
        EXPECT_EQ(peer.finish(), "('F', 3) ('#', 'List')\n" + std::string(c.form) + "\n") << c.name;
    }
}

// What the peer's lines may hold: numbers outside 0..127, formats of another
// codec, lists in another order, an overlong id.
TEST_F(WireHandshake, PeerLinesAreReadWithinTheirLimits) {
    std::string longId(300, 'i');
    TSSetOfferedDictionaryTypes({1});
    // Of the token kinds, 300 and -1 are out of range and 0118 is read as decimal 118, which
    // leaves 100,118. Of the formats only 4 remains. The dictionary options come in the opposite
    // order to ours and must still both count.
    WirePeerProcess peer(environment, R"(
peer.handshake(6, options="-numericsid UniqueID -tokens 100,300,-1,0118 -textid Other -formats 4,8,9,100,200",
               envid=")" + longId + R"(", dicts="-stringdicts 1 -symboldicts 1")
peer.recv_all()
)");
    ASSERT_NE(peer.link, nullptr);
    ASSERT_EQ(TSCompleteConnection(peer.link), 1) << TSGetErrorCode(peer.link) << peer.finish();
    std::string agreed = features(peer.link);
    // The space after the 4 proves that the list ends there.
    EXPECT_NE(agreed.find("-formats 4 "), std::string::npos) << agreed;
    EXPECT_NE(agreed.find("-tokens 100,118 "), std::string::npos) << agreed;
    EXPECT_EQ(peer.link->hasSymbolDictionary, 1);
    EXPECT_EQ(peer.link->hasStringDictionary, 1);
    char id[256];
    ASSERT_EQ(TSCopyPeerEnvironmentID(peer.link, id), 0);
    // The id of 300 characters is cut to 255, which with the terminator just fills the 256-byte
    // buffer.
    EXPECT_EQ(std::string(id), longId.substr(0, 255));
    TSSetOfferedDictionaryTypes({});
}

// Failures: a wrong banner, a peer that closes after its banner, a numerics
// identifier nobody knows, and a line of ours too long for the peer.
TEST_F(WireHandshake, FailuresEndTheHandshakeAtOnce) {
    // activation is the value ts_activate_link must return; report is empty because these scripts
    // print nothing.
    struct Case {
        const char* name;
        const char* script;
        int activation;
        const char* report;
    };
    // The bad banner has the right length and differs only in its first letter. Both banner
    // failures give 9, the unknown numerics identifier 56.
    const Case cases[] = {
        {"bad banner", "peer.send(b'Xess Aron 6')\npeer.recv_all()\n", 9, ""},
        {"closes after banner", "peer.send(b'Tess Aron')\npeer.close()\n", 9, ""},
        {"unknown numerics",
         "peer.handshake(6, options=\"-numericsid Bogus -tokens '' -textid UniqueID -formats 4\")\npeer.recv_all()\n",
         56, ""},
    };
    for (const Case& c : cases) {
        WirePeerProcess peer(environment, c.script);
        ASSERT_NE(peer.link, nullptr);
        // Checked before the clock starts, so that the start of Python does not count against the
        // limit.
        ASSERT_TRUE(peer.spoke()) << c.name;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ts_activate_link(peer.link, nullptr), c.activation) << c.name;
        // Two of these peers stay connected and silent, so a link that went on waiting for more
        // input would overrun the second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
        // The link's own error code is 1 in each case, whatever activation returned, and the
        // connection cannot be completed afterwards.
        EXPECT_EQ(TSGetErrorCode(peer.link), 1) << c.name;
        EXPECT_EQ(TSCompleteConnection(peer.link), 0) << c.name;
        // recv_all returns only when the stream ends, so our end must close before the report is
        // collected.
        peer.close();
        EXPECT_EQ(peer.finish(), c.report) << c.name;
    }
    // An id of one quote and 254 backslashes joins to 518 bytes: nothing
    // past the level goes out.
    ASSERT_EQ(TSSetEnvironmentID(environment, ("'" + std::string(254, '\\')).c_str()), 1);
    // Prints our banner and then everything up to the end of the stream, so the empty second value
    // shows that no part of a line was sent.
    WirePeerProcess peer(environment, R"(
peer.send(BANNER + b" 6")
print(peer.recv_exact(11), peer.recv_all())
)");
    ASSERT_NE(peer.link, nullptr);
    EXPECT_EQ(ts_activate_link(peer.link, nullptr), 9);
    peer.close();
    EXPECT_EQ(peer.finish(), "b'Tess Aron 6' b''\n");
}

}  // namespace
