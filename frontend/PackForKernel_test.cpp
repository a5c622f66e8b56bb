/*
 * Checks the packed form and its base64 against fixed strings, OpenSSL's encoder and a Python
 * decoder. The large inputs sit at 15,000,000 bytes and one byte more, where the output changes
 * from one piece to a joined list. Random inputs use fixed seeds, so a failure can be repeated.
 */
#include "PackForKernel.h"
#include "TestWorld.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {
// OpenSSL's encoder as the independent reference.
std::string opensslBase64(const std::string& in) {
    // The extra byte holds the terminating NUL that EVP_EncodeBlock writes; its return value
    // leaves the NUL out, so the resize drops it. Four input bytes need 9 and keep 8.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
}  // namespace

TEST(PackForKernel, KnownForms) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"abc", "Developer`DecodeBase64[\"YWJj\"]"},
        {"\xFF", "Developer`DecodeBase64[\"/w==\"]"},
        {"ab", "Developer`DecodeBase64[\"YWI=\"]"},
        {std::string("\0\"\\\n", 4), "Developer`DecodeBase64[\"ACJcCg==\"]"},
    };
    for (auto& c : cases) {
        std::string s = c.in;
        // The result must come back both as the return value and in the argument itself.
        EXPECT_EQ(packForKernel(s), c.out) << c.in;
        EXPECT_EQ(s, c.out);
    }
}

// Lengths below 28 use only the scalar encoder; longer ones take the AVX2 path where the processor
// has it and leave a varying tail to the scalar code.
TEST(PackForKernel, EncoderMatchesOpenSSLForEveryTailLength) {
    std::mt19937 gen(7);
    for (size_t n = 0; n < 300; ++n) {
        std::string in(n, '\0');
        for (char& c : in) c = static_cast<char>(gen());
        ASSERT_EQ(encodeBase64(in), opensslBase64(in)) << n;
    }
}

TEST(PackForKernel, PieceBoundary) {
    std::string exact(15000000, 'x');
    packForKernel(exact);
    const std::string head = "Developer`DecodeBase64[\"";
    // 15,000,000 / 3 * 4 is exactly 20,000,000 characters, still one piece; the 2 is the closing
    // quote and bracket.
    ASSERT_EQ(exact.size(), head.size() + 20000000 + 2);
    EXPECT_EQ(exact.compare(0, head.size(), head), 0);

    std::string input(15000001, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 + 7);
    std::string packed = input;
    packForKernel(packed);
    const std::string manyHead = "StringJoin[Map[Developer`DecodeBase64,{\"";
    ASSERT_EQ(packed.compare(0, manyHead.size(), manyHead), 0);
    ASSERT_EQ(packed.substr(packed.size() - 3), "}]]");
    // The 4 removed at the end are the last quote and "}]]", which leaves the two pieces with the
    // quotes and comma between them.
    std::string body = packed.substr(manyHead.size(), packed.size() - manyHead.size() - 4);
    size_t split = body.find("\",\"");
    ASSERT_EQ(split, 20000000u);
    std::string second = body.substr(split + 3);
    // The single byte left over encodes to two characters and two padding signs.
    EXPECT_EQ(second.size(), 4u);
    EXPECT_EQ(body.substr(0, split) + second, opensslBase64(input.substr(0, 15000000)) + opensslBase64(input.substr(15000000)));
}

TEST(PackForKernel, PythonDecodesThePiecesBackToTheInput) {
    std::string input(15000001, '\0');
    std::mt19937 gen(3);
    for (char& c : input) c = static_cast<char>(gen());
    std::string packed = input;
    packForKernel(packed);
    TestWorld world("ks-pack");
    const std::string in = world.write("in", input), out = world.write("packed", packed);
    std::string script =
        "import base64,re,sys\n"
        "packed=open(sys.argv[2],'rb').read()\n"
        "assert packed.startswith(b'StringJoin[Map[Developer`DecodeBase64,{') and packed.endswith(b'}]]')\n"
        "pieces=re.findall(rb'\"([^\"]*)\"',packed)\n"
        "data=b''.join(base64.b64decode(p,validate=True) for p in pieces)\n"
        "sys.exit(0 if data==open(sys.argv[1],'rb').read() and len(pieces)==2 else 1)\n";
    const std::string py = world.write("check.py", script);
    // The script exits with 0 only if the decoded pieces equal the input and there are exactly two
    // of them.
    int rc = std::system(("/usr/bin/python3 '" + py + "' '" + in + "' '" + out + "'").c_str());
    EXPECT_EQ(rc, 0);
}
