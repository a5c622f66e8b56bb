/*
 * Feeds text built in the tests to the functions that interpret cloud replies, so no network is
 * needed, and pins the exact strings and codes they give back. The evaluation tests go through one
 * helper that starts from an empty map, so an entry can only come from the answer under test. The
 * API test passes one string in as the body and reads it back as the output.
 */
#include "CloudAnswers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace {

using Entries = std::map<std::string, std::string>;

Entries parse(const std::string& answer, bool verbose = false) {
    Entries entries;
    parseCloudEvaluationAnswer(entries, answer, verbose);
    return entries;
}

TEST(EvaluationAnswer, SuccessfulAnswerIsUnpacked) {
    const std::string answer =
        "<|\"Success\" -> True, \"Result\" -> \"SGVsbG8=\", \"MessagesText\" -> \"\", "
        "\"OutputLog\" -> \"{ExitCode=3}\"|>";
    // Without verbose the result loses its quotes and is decoded (SGVsbG8= gives Hello), while the
    // messages and the log keep theirs. The exit code is an added entry, taken from ExitCode=3}
    // inside the log.
    const Entries quiet = parse(answer);
    EXPECT_EQ(quiet.at("Success"), "True");
    EXPECT_EQ(quiet.at("Result"), "Hello");
    EXPECT_EQ(quiet.at("MessagesText"), "\"\"");
    EXPECT_EQ(quiet.at("OutputLog"), "\"{ExitCode=3}\"");
    EXPECT_EQ(quiet.at("ExitCode"), "3");
    EXPECT_EQ(parse(answer, true).at("Result"), "\"SGVsbG8=\"");
}

TEST(EvaluationAnswer, EntrySplitting) {
    // Commas inside strings, brackets and braces; an escaped quote; a key
    // given twice keeps its last value.
    const Entries e = parse(
        "<|\"a\" -> {1, 2}, \"b\" -> f[x, y], \"c\" -> \"p, \\\"q, r\\\"\", \"a\" -> 7|>");
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e.at("a"), "7");
    EXPECT_EQ(e.at("b"), "f[x, y]");
    // The outer quotes and the backslashes stay, because splitting does not unescape a value.
    EXPECT_EQ(e.at("c"), "\"p, \\\"q, r\\\"\"");
}

TEST(EvaluationAnswer, ResultOutsideBase64IsOnlyUnquoted) {
    // The space rules out base64, so the text is kept; the two characters backslash and n are
    // dropped, which joins b and c.
    const Entries e = parse("<|\"Success\" -> True, \"Result\" -> \"a b\\nc\"|>");
    EXPECT_EQ(e.at("Result"), "a bc");
    // Line breaks inside packed base64 are dropped before decoding.
    EXPECT_EQ(parse("<|\"Success\" -> True, \"Result\" -> \"SGVs\\nbG8=\"|>").at("Result"), "Hello");
    // Not successful: nothing is post-processed.
    const Entries f = parse("<|\"Success\" -> False, \"Result\" -> \"SGVsbG8=\", \"OutputLog\" -> \"ExitCode=2}\"|>");
    // The answer holds both quoted base64 and a closed ExitCode=2} marker, so only the False can
    // have stopped the post-processing.
    EXPECT_EQ(f.at("Result"), "\"SGVsbG8=\"");
    EXPECT_EQ(f.count("ExitCode"), 0u);
}

TEST(EvaluationAnswer, ExitCodeFromLastMarker) {
    // The number needs a closing brace after it: the last marker, ended by }, gives 42, while 9
    // without a brace gives no entry.
    EXPECT_EQ(parse("<|\"Success\" -> True, \"OutputLog\" -> {ExitCode=1, ExitCode=42}|>").at("ExitCode"), "42");
    EXPECT_EQ(parse("<|\"Success\" -> True, \"OutputLog\" -> ExitCode=9|>").count("ExitCode"), 0u);
}

// Whatever the service sends, the parser neither fails nor reads outside
// the text (the sanitizers watch the latter).
TEST(EvaluationAnswer, MalformedAnswersGiveNoOrStrayEntries) {
    const char* const answers[] = {
        "", "<", "<|", "|>", "$TimedOut", "{\"Success\": true}", "<|\"Success\" -> True",
        "<|>|>", "<|\"\" -> |>", "<|,,,,|>", "<|]]]]\"Success\" -> True|>", "<|\"a\" ->",
        "<html><body>Internal Server Error</body></html>", ">>>>,,,>,",
    };
    for (const char* a : answers) {
        const Entries e = parse(a);
        // Stray entries are tolerated, but broken text must not pass for a successful evaluation,
        // since Success being True is what turns on the post-processing.
        const auto success = e.find("Success");
        EXPECT_TRUE(success == e.end() || success->second != "True") << a;
    }
    EXPECT_TRUE(parse("<|").empty());
    EXPECT_TRUE(parse("$TimedOut").empty());
}

TEST(Base64, DecodeIfPure) {
    // Four characters carry three bytes, so the seven of SGVsbG8 give 3 + 2 = 5 bytes, and the
    // ninth of SGVsbG8hA holds only six bits. AAAA decodes to three zero bytes, all of them
    // stripped.
    const struct { std::string in, out; } cases[] = {
        {"", ""},
        {"SGVsbG8=", "Hello"},
        {"SGVsbG8", "Hello"},        // no padding
        {"SGVsbA==", "Hell"},
        {"SGVsbG8hA", "Hello!"},      // a lone last character carries no byte
        {"a b", "a b"},               // not base64: unchanged
        {"SGVs-bG8", "SGVs-bG8"},
        {"AAAA", ""},                  // trailing zero bytes are removed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeBase64IfPure(c.in), c.out) << c.in;
    }
}

// Against OpenSSL's own encoder on random bytes.
TEST(Base64, MatchesOpenSslEncoder) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string bytes(random() % 64, '\0');
        for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
        // The decoder strips trailing zero bytes, so input ending in one could not come back
        // equal.
        if (!bytes.empty() && bytes.back() == '\0') bytes.back() = 'x';
        // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
        // NUL: 5 bytes need 4 * 2 + 1 = 9. The returned length leaves the NUL out, hence the
        // resize below.
        std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
        encoded.resize(static_cast<size_t>(n));
        ASSERT_EQ(decodeBase64IfPure(encoded), bytes) << encoded;
    }
}

TEST(LoginAnswer, Scan) {
    CloudLoginAnswer f;
    EXPECT_EQ(scanCloudLoginAnswer(
                  "{\"name\":\"A\",\"uuid\":\"B\",\"primary_email\":\"C\",\"oauth_token\":\"T\","
                  "\"oauth_token_secret\":\"S\"}", f), kLoginOk);
    // The later scans reuse f, so its fields are checked right after the one scan that succeeds.
    EXPECT_EQ(f.token, "T");
    EXPECT_EQ(f.tokenSecret, "S");
    EXPECT_EQ(scanCloudLoginAnswer(
                  "{\"name\":\"A\",\"uuid\":\"B\",\"oauth_token\":\"T\",\"oauth_token_secret\":\"S\"}", f),
              kLoginIncomplete);
    // Keys in another order are missed, and the scan then reports it.
    EXPECT_EQ(scanCloudLoginAnswer(
                  "{\"oauth_token\":\"T\",\"oauth_token_secret\":\"S\",\"name\":\"A\",\"uuid\":\"B\","
                  "\"primary_email\":\"C\"}", f), kLoginIncomplete);
    EXPECT_EQ(scanCloudLoginAnswer("<p>Incorrect username or password</p>", f), kLoginRefused);
    EXPECT_EQ(scanCloudLoginAnswer("", f), kLoginNoAnswer);
    EXPECT_EQ(scanCloudLoginAnswer("{\"name\":\"A", f), kLoginIncomplete);  // truncated
}

TEST(ApiAnswer, Interpretation) {
    // Rows with several signs at once fix their precedence: transfer code 7 beats status 200, and
    // a mainMsg paragraph beats 404, but status 500 beats a Result field, whose text is then
    // cleared.
    const struct {
        const char* url; long status; int code; const char* body; int result; const char* output;
    } cases[] = {
        {"https://c/api", 200, 7, "x", kApiTransferFailed, ""},
        {"https://c/oauth/authorize/cloud?x", 200, 0, "<html>sign in</html>", kApiSignInRequired, "<html>sign in</html>"},
        {"https://c/api", 400, 0, "bad", kApiBadParameter,
         "No result \xE2\x80\x94 at least one parameter could not be interpreted"},
        {"https://c/api", 200, 0, "", kApiEmptyAnswer, ""},
        {"https://c/api", 404, 0, "<p class=\"mainMsg\">Not found</p>", kApiMainMessage, "Not found"},
        {"https://c/api", 200, 0, "<p class=\"mainMsg\">open", kApiMainMessage, "open"},
        {"https://c/api", 200, 0, "{\n  \"Result\": \"say \\\"hi\\\"\",\n  \"x\": 1\n}", kApiResultField, "say \"hi\""},
        {"https://c/api", 200, 0, "{\"Result\": \"unterminated", kApiResultField, "unterminated"},
        {"https://c/api", 200, 0, "42", kApiPlainAnswer, "42"},
        {"https://c/api", 500, 0, "{\n  \"Result\": \"stack trace\",\n}", kApiErrorStatus, ""},
        {"https://c/api", 0, 0, "garbage", kApiErrorStatus, ""},
    };
    for (const auto& c : cases) {
        std::string output = c.body;
        EXPECT_EQ(interpretApiAnswerText(c.url, c.status, c.code, output), c.result) << c.body;
        EXPECT_EQ(output, c.output) << c.body;
    }
}

TEST(CloudFiles, DownloadAddress) {
    const std::string id = "0f3c1a2b-1111-2222-3333-444455556666";
    const std::string id2 = "aaaaaaaa-1111-2222-3333-444455556666";
    const std::string base = "https://cloud.example.org/";
    // Only a bare id uses the base. A full address keeps its own scheme and host, and when its
    // path holds two ids the last one counts.
    EXPECT_EQ(cloudDownloadUrl(id, base), base + "files/" + id);
    EXPECT_EQ(cloudDownloadUrl("https://www.example.org/obj/" + id + "/more", base),
              "https://www.example.org/files/" + id);
    EXPECT_EQ(cloudDownloadUrl("https://h.example/" + id + "/" + id2 + "/x", base),
              "https://h.example/files/" + id2);
    // An empty address means that no object is named; downloadCloudObject then fetches its source
    // as it stands.
    EXPECT_EQ(cloudDownloadUrl("https://example.org/script", base), "");
    EXPECT_EQ(cloudDownloadUrl("", base), "");
    EXPECT_EQ(cloudObjectIdOfUrl("a/" + id + "/"), id);
}

} // namespace
