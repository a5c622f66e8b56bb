/*
 * Pins the signing code to known answers: encoding, HMAC, base strings and header lines are
 * compared with fixed texts, so a change of even one byte shows. The signature tests take their
 * input from fixedInput, which replaces clock, random nonce and environment with constants. The
 * address tests check host, realm and token endpoint on the same kinds of URL. Only the last test
 * touches process-wide state, the two environment variables. The expected signatures can be met
 * only where liboauth can be loaded, as computeOAuthSignature otherwise returns an empty string.
 */
#include "CloudSigning.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Percent-encoding as RFC 5849 section 3.6 defines it.
TEST(PercentEncode, KnownAnswers) {
    const struct { const char* in; const char* out; } cases[] = {
        {"abcABC123", "abcABC123"},
        {"-._~", "-._~"},
        {"%", "%25"},
        {"+", "%2B"},
        {"&=*", "%26%3D%2A"},
        {"\xE3\x80\x81", "%E3%80%81"},  // U+3001
        {" /:", "%20%2F%3A"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncode(c.in), c.out) << c.in;
    }
    // The length is passed explicitly because a plain literal would end at the NUL; the table
    // above, made of C strings, cannot hold this case.
    EXPECT_EQ(percentEncode(std::string("a\0b", 3)), "a%00b");
}

// HMAC-SHA1 known answer (checked with `openssl dgst -sha1 -hmac`): the key
// is consumer secret + "&" + token secret, used as it stands.
TEST(OAuthSignature, HmacKnownAnswer) {
    // The token secret comes before the consumer secret in the arguments but after it in the key,
    // which here is "cs&ts".
    EXPECT_EQ(computeOAuthSignature("bs", "ts", "cs"), "VZVjXceV7JgPq/dOTnNmEfO0Fv8=");
}

// With every input fixed, the same call yields the same signature on each run, whatever the
// environment variables hold.
OAuthSigningInput fixedInput(int mode, std::string first, std::string second, std::string address) {
    OAuthSigningInput in;
    in.mode = mode;
    in.first = std::move(first);
    in.second = std::move(second);
    in.address = std::move(address);
    in.nonce = "abcdefghij0123456789";
    in.timestamp = 1700000000;
    in.consumerKey = "ck";
    in.consumerSecret = "cs";
    return in;
}

// Expected values computed independently with python3's hmac and
// urllib.parse.quote. The token secret holds "&" and "%" to pin that the key
// is not percent-encoded; the query of the address must not be signed.
TEST(OAuthSignature, PostWithTokenSignsRealmOnly) {
    const auto s = buildOAuthSignature(
        fixedInput(kSignPost, "tok123", "sec&%x", "https://www.example.org/files/x?y=1"));
    EXPECT_EQ(s.signedAddress, "http://example.org");
    // Three parts joined by raw "&": method, encoded realm, encoded parameters. Within the last,
    // "=" shows as "%3D" and "&" as "%26"; neither "/files/x" nor "y=1" appears.
    EXPECT_EQ(s.baseString,
              "POST&http%3A%2F%2Fexample.org&oauth_consumer_key%3Dck%26oauth_nonce%3Dabcdefghij0123456789"
              "%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1700000000%26oauth_token%3Dtok123"
              "%26oauth_version%3D1.0");
    // This signature contains both "+" and "=", so the header check below also proves the
    // encoding: they must arrive there as "%2B" and "%3D".
    EXPECT_EQ(s.signature, "glk+WQQfUSHFO68bXD9GlV6Gt6E=");
    EXPECT_EQ(s.headerLine,
              "Authorization:OAuth realm=\"http://example.org\", oauth_consumer_key=\"ck\", "
              "oauth_token=\"tok123\", oauth_nonce=\"abcdefghij0123456789\", "
              "oauth_timestamp=\"1700000000\", oauth_signature_method=\"HMAC-SHA1\", "
              "oauth_version=\"1.0\", oauth_signature=\"glk%2BWQQfUSHFO68bXD9GlV6Gt6E%3D\"");
}

TEST(OAuthSignature, GetDiffersOnlyInMethod) {
    // The query is left out here, yet since only the realm is signed, the base string differs from
    // the POST case in its first word alone.
    const auto s =
        buildOAuthSignature(fixedInput(kSignGet, "tok123", "sec&%x", "https://www.example.org/files/x"));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(s.baseString.rfind("GET&http%3A%2F%2Fexample.org&", 0), 0u);
    EXPECT_EQ(s.signature, "Ni9AVFGosvcVASvNbcwIgSvcW4E=");
}

// The login signs the xAuth parameters (encoded once in the parameter string,
// twice in the base string), against the token endpoint, with an empty token
// secret, and puts the bare base64 signature in the header.
TEST(OAuthSignature, LoginSignsXAuthAgainstTokenEndpoint) {
    // The password holds "&", "=" and a space, characters that would break the parameter string if
    // left raw. The space, for instance, becomes "%20" and then "%2520".
    const auto s =
        buildOAuthSignature(fixedInput(kSignLogin, "u@x.org", "p&=w d", "https://cloud.example.org/"));
    EXPECT_EQ(s.signedAddress, "https://cloud.example.org/oauth/access_token");
    EXPECT_NE(s.baseString.find("x_auth_password%3Dp%2526%253Dw%2520d%26x_auth_username%3Du%2540x.org"),
              std::string::npos);
    EXPECT_EQ(s.signature, "AbQ4K2MCV5ImlWfCSOsCfVNcDdk=");
    // Compared with the token modes, the header has no oauth_token field, and the signature's
    // final "=" stays as it is.
    EXPECT_EQ(s.headerLine,
              "Authorization:OAuth realm=\"https://cloud.example.org/oauth/access_token\", "
              "oauth_consumer_key=\"ck\", oauth_nonce=\"abcdefghij0123456789\", "
              "oauth_timestamp=\"1700000000\", oauth_signature_method=\"HMAC-SHA1\", "
              "oauth_version=\"1.0\", oauth_signature=\"AbQ4K2MCV5ImlWfCSOsCfVNcDdk=\"");
}

TEST(OAuthSignature, NegativeTimestampKeepsItsSign) {
    auto in = fixedInput(kSignPost, "t", "s", "https://a.example/");
    in.timestamp = -5;
    EXPECT_NE(buildOAuthSignature(in).headerLine.find("oauth_timestamp=\"-5\""), std::string::npos);
}

TEST(CloudAddresses, UuidText) {
    EXPECT_TRUE(isUuidText("0f3c1a2b-1111-2222-3333-444455556666"));
    // Only length and alphabet count, so a text without dashes passes, and so does one of nothing
    // else.
    EXPECT_TRUE(isUuidText(std::string(36, 'a')));
    EXPECT_TRUE(isUuidText(std::string(36, '-')));
    EXPECT_FALSE(isUuidText(std::string(35, 'a')));
    EXPECT_FALSE(isUuidText(std::string(37, 'a')));
    // "_" needs no percent-encoding but is still no id character. The "\xC3" below is negative
    // where char is signed, and must be rejected as well.
    EXPECT_FALSE(isUuidText(std::string(35, 'a') + "_"));
    EXPECT_FALSE(isUuidText(std::string(35, 'a') + "\xC3"));
}

TEST(CloudAddresses, HostRealmAndTokenEndpoint) {
    const struct { const char* url; const char* host; const char* realm; } cases[] = {
        {"https://www.example.org/x", "www.example.org", "http://example.org"},
        {"https://api.example.org", "api.example.org", "http://api.example.org"},
        {"https://mywww.example.org/a/b", "mywww.example.org", "http://example.org"},
        {"https://127.0.0.1:8443/", "127.0.0.1:8443", "http://127.0.0.1:8443"},
        {"example.org/path", "example.org", "http://example.org"},
        // The host is the one the request goes to, never text after "?".
        {"https://other-host?www.example.org/", "other-host", "http://other-host"},
        {"https://www.example.org@other-host/x", "other-host", "http://other-host"},
        {"", "", "http://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloudHostOfUrl(c.url), c.host) << c.url;
        EXPECT_EQ(oauthRealmOfUrl(c.url), c.realm) << c.url;
    }
    // An object id has no host, although all its characters could stand in one.
    EXPECT_EQ(cloudHostOfUrl(std::string(36, 'a')), "");
    EXPECT_EQ(tokenEndpointForCloudBase("https://cloud.example.org/"),
              "https://cloud.example.org/oauth/access_token");
    EXPECT_EQ(tokenEndpointForCloudBase("https://www.example.org/"),
              "https://www.example.org/oauth/access_token");
}

TEST(CloudConsumer, EnvironmentOverridesBuiltInDefault) {
    // Cleared first, so that values inherited from the shell cannot pass for the built-in ones.
    unsetenv("KORVANESCRIPT_CONSUMERKEY");
    unsetenv("KORVANESCRIPT_CONSUMERSECRET");
    const std::string key = cloudConsumerKey();
    const std::string secret = cloudConsumerSecret();
    // Only length and alphabet of the defaults are checked here; the secret read now serves as the
    // reference for the empty-variable case below.
    EXPECT_EQ(key.size(), 41u);
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    setenv("KORVANESCRIPT_CONSUMERKEY", "otherkey", 1);
    setenv("KORVANESCRIPT_CONSUMERSECRET", "", 1);  // empty: the default stays
    EXPECT_EQ(cloudConsumerKey(), "otherkey");
    EXPECT_EQ(cloudConsumerSecret(), secret);
    // The environment belongs to the whole process, so the overrides are removed before another
    // test can read them.
    unsetenv("KORVANESCRIPT_CONSUMERKEY");
    unsetenv("KORVANESCRIPT_CONSUMERSECRET");
}

} // namespace
