/*
 * Turns a request's credentials and address into the OAuth 1.0 "Authorization" line sent to the
 * cloud. signCloudRequest collects the nonce, the clock and the consumer pair and hands them to
 * buildOAuthSignature, which picks the address to sign, assembles the base string and has
 * computeOAuthSignature key the HMAC. The address helpers all go through cloudHostOfUrl, so realm
 * and token endpoint agree on what the host is. The libcurl and liboauth functions come from
 * cloudLibraryCalls, which may return null: percentEncode then encodes by hand, while the
 * signature comes back empty.
 */
#include "CloudSigning.h"

#include "CloudCredentials.h"
#include "CloudLibraries.h"
#include "CloudUrls.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>

namespace {

// Built-in identity of this program; a deployment overrides it through the
// environment rather than a rebuild.
const char kDefaultConsumerKey[] = "8eff07a165774624ef916ac1bac58c108d4446025";
const char kDefaultConsumerSecret[] = "9db5c3dbd1f916f6dca084da93771765";

// A variable set to the empty string counts as unset. The value is copied at once, because a later
// setenv may invalidate the pointer getenv returned.
std::string environmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

// Hosts whose account service lives elsewhere. Which hosts those are is
// deployment data; without any, every cloud serves its own tokens.
const std::map<std::string, std::string>& tokenEndpointTable() {
    // Keys must have the exact form cloudHostOfUrl returns, with ":port" when the address names
    // one, since the lookup compares whole strings.
    static const std::map<std::string, std::string> table;
    return table;
}

// Fixed ASCII ranges instead of std::isalnum, whose answer depends on the locale. Bytes from 0x80
// up are never alphanumeric here.
bool isAsciiAlphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

std::string cloudConsumerKey() {
    return environmentOr("KORVANESCRIPT_CONSUMERKEY", kDefaultConsumerKey);
}

std::string cloudConsumerSecret() {
    return environmentOr("KORVANESCRIPT_CONSUMERSECRET", kDefaultConsumerSecret);
}

std::string percentEncode(const std::string& text) {
    std::string out;
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    // curl_easy_escape takes an int length: feed it in slices.
    constexpr size_t kSlice = size_t{1} << 28;
    // Every byte is encoded independently of its neighbours, so a cut inside a UTF-8 sequence
    // changes nothing. An empty text skips the loop, which matters because curl_easy_escape takes
    // length 0 as a request to call strlen.
    for (size_t at = 0; at < text.size(); at += kSlice) {
        const size_t length = std::min(kSlice, text.size() - at);
        char* escaped =
            curl != nullptr ? curl->easyEscape(nullptr, text.data() + at, static_cast<int>(length)) : nullptr;
        if (escaped == nullptr) {
            // Out of memory, or no libcurl: encode by hand rather than sign
            // something else.
            static const char hex[] = "0123456789ABCDEF";
            for (size_t i = at; i < at + length; ++i) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                if (isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                    out += static_cast<char>(c);
                } else {
                    out += '%';
                    // High half first, then low: "+" is 0x2B, so hex[2] and hex[11] give "%2B".
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
            }
            continue;
        }
        out += escaped;
        // Memory from libcurl goes back through libcurl's own free function, not std::free.
        curl->free(escaped);
    }
    return out;
}

bool isUuidText(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiAlphanumeric(static_cast<unsigned char>(c)) || c == '-';
    });
}

std::string cloudHostOfUrl(const std::string& text) {
    // Tested before any parsing, because the fallback below would return an object id whole, as if
    // it were a host.
    if (isUuidText(text)) {
        return {};
    }
    // Read as libcurl reads it when it sends the request, so that the host
    // named in a signature is the host that receives it ("https://a?www.b/"
    // goes to "a").
    CloudUrlOrigin origin;
    if (parseCloudUrl(text, origin)) {
        return origin.portGiven ? origin.host + ":" + origin.port : origin.host;
    }
    // Text libcurl cannot read is never sent anywhere; its host is only
    // shown and compared, where it matches no cloud.
    std::string rest = text;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        // The scheme has to go first, or its own slashes would be the first "/" found below.
        rest.erase(0, scheme + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        rest.erase(slash);
    }
    return rest;
}

std::string oauthRealmOfUrl(const std::string& address) {
    std::string host = cloudHostOfUrl(address);
    const size_t www = host.find("www.");
    if (www != std::string::npos) {
        host.erase(0, www + 4);
    }
    return "http://" + host;
}

std::string tokenEndpointForCloudBase(const std::string& cloudBase) {
    const std::string host = cloudHostOfUrl(cloudBase);
    const auto& table = tokenEndpointTable();
    const auto found = table.find(host);
    if (found != table.end()) {
        return found->second;
    }
    return "https://" + host + "/oauth/access_token";
}

std::string computeOAuthSignature(const std::string& baseString, const std::string& tokenSecret,
                                  const std::string& consumerSecret) {
    // The cloud builds its key from the raw secrets, not percent-encoded ones.
    const std::string key = consumerSecret + "&" + tokenSecret;
    const CloudLibraryCalls* oauth = cloudLibraryCalls();
    if (oauth == nullptr) {
        return {};
    }
    char* signature =
        oauth->signHmacSha1Raw(baseString.data(), baseString.size(), key.data(), key.size());
    if (signature == nullptr) {
        return {};
    }
    // Copied before the C string is released; the null check above must stay ahead of this, as a
    // std::string cannot be built from null.
    std::string result(signature);
    std::free(signature);
    return result;
}

std::string computeOAuthSignature(const std::string& baseString, const std::string& tokenSecret) {
    return computeOAuthSignature(baseString, tokenSecret, cloudConsumerSecret());
}

OAuthSignature buildOAuthSignature(const OAuthSigningInput& in) {
    OAuthSignature out;
    const bool login = in.mode == kSignLogin;
    out.signedAddress = login ? tokenEndpointForCloudBase(in.address) : oauthRealmOfUrl(in.address);
    const std::string timestamp = std::to_string(in.timestamp);

    // OAuth signs parameters sorted by name, and nothing sorts them here: the literals are already
    // in alphabetical order. A new parameter must be inserted at its sorted place.
    std::string parameters = "oauth_consumer_key=" + in.consumerKey + "&oauth_nonce=" + in.nonce +
                             "&oauth_signature_method=HMAC-SHA1&oauth_timestamp=" + timestamp;
    if (login) {
        // User name and password are encoded here and again with the whole parameter string below,
        // so "&" becomes "%26" and then "%2526".
        parameters += "&oauth_version=1.0&x_auth_mode=client_auth&x_auth_password=" +
                      percentEncode(in.second) + "&x_auth_username=" + percentEncode(in.first);
    } else {
        // The token goes between timestamp and version to keep the sorted order.
        parameters += "&oauth_token=" + in.first + "&oauth_version=1.0";
    }
    // Any mode other than kSignGet signs as POST, login included. The two "&" written here stay
    // raw and separate the three parts; those inside the parameters become "%26".
    out.baseString = std::string(in.mode == kSignGet ? "GET&" : "POST&") +
                     percentEncode(out.signedAddress) + "&" + percentEncode(parameters);
    // A login has no token secret yet, so its key ends in the bare "&". If the HMAC cannot be
    // computed, the signature stays empty and the header line is still built around it.
    out.signature =
        computeOAuthSignature(out.baseString, login ? std::string() : in.second, in.consumerSecret);

    // The value goes between the quotes unchanged; any encoding is up to the call that supplies
    // it.
    auto field = [](const char* name, const std::string& value) {
        return std::string(name) + "=\"" + value + "\"";
    };
    std::string header = "Authorization:OAuth " + field("realm", out.signedAddress) + ", " +
                         field("oauth_consumer_key", in.consumerKey) + ", ";
    if (!login) {
        header += field("oauth_token", in.first) + ", ";
    }
    header += field("oauth_nonce", in.nonce) + ", " + field("oauth_timestamp", timestamp) + ", " +
              field("oauth_signature_method", "HMAC-SHA1") + ", " + field("oauth_version", "1.0") +
              ", " + field("oauth_signature", login ? out.signature : percentEncode(out.signature));
    out.headerLine = std::move(header);
    return out;
}

std::string signCloudRequest(CURL*, const std::string& first, const std::string& second,
                             const std::string& address, int mode) {
    OAuthSigningInput in;
    in.mode = mode;
    in.first = first;
    in.second = second;
    in.address = address;
    // Letters and digits need no percent-encoding, so the nonce reads the same in the base string
    // and in the header. It also tells apart two requests signed within the same second.
    in.nonce = randomAlphanumericString(20);
    in.timestamp = static_cast<long long>(std::time(nullptr));
    in.consumerKey = cloudConsumerKey();
    in.consumerSecret = cloudConsumerSecret();
    return buildOAuthSignature(in).headerLine;
}
