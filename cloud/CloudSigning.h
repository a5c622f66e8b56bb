#pragma once
// OAuth 1.0 (HMAC-SHA1) signatures of cloud requests, and the small address
// operations the cloud requests share.
//
// The cloud checks the signature in its own variant of OAuth 1.0, which the
// builder below follows byte for byte: the signed address is the realm
// ("http://" + host) rather than the request's address, the request's own
// parameters are never signed, the token stands unencoded, the signing key
// is consumer secret + "&" + token secret without percent-encoding, and the
// login header carries the bare base64 signature.
#include <curl/curl.h>

#include <string>

// Signing modes.
enum CloudSigningMode : int {
    kSignLogin = 0,      // POST of the xAuth login, no token yet
    kSignPost = 1,       // POST with an access token
    kSignGet = 2,        // GET with an access token
};

// The consumer key and secret that identify this program to the cloud:
// the variables KORVANESCRIPT_CONSUMERKEY and KORVANESCRIPT_CONSUMERSECRET
// when set and not empty, else the values built into the program.
std::string cloudConsumerKey();
std::string cloudConsumerSecret();

// Everything a signature depends on; nonce and timestamp are inputs so that
// a signature can be reproduced.
struct OAuthSigningInput {
    int mode = kSignPost;
    std::string first;       // user name (login) or access token
    std::string second;      // password (login) or token secret
    std::string address;     // cloud base (login) or the request's address
    std::string nonce;
    long long timestamp = 0; // seconds since the Unix epoch
    std::string consumerKey;
    std::string consumerSecret;
};

struct OAuthSignature {
    std::string signedAddress; // the realm of the header
    std::string baseString;
    std::string signature;     // base64, as computed
    std::string headerLine;    // "Authorization:OAuth realm=..."
};

// Builds the signature and header line of one request. Makes no network
// access and accepts empty texts unchanged.
OAuthSignature buildOAuthSignature(const OAuthSigningInput& input);

// The header line of one request, with a fresh nonce, the current time and
// the configured consumer key and secret. `handle` is not used beyond the
// call; it may be null.
std::string signCloudRequest(CURL* handle, const std::string& first, const std::string& second,
                             const std::string& address, int mode);

// HMAC-SHA1 of `baseString` under consumerSecret + "&" + tokenSecret, in base64;
// empty when it cannot be computed (no memory, or liboauth cannot be loaded).
std::string computeOAuthSignature(const std::string& baseString, const std::string& tokenSecret,
                                  const std::string& consumerSecret);
std::string computeOAuthSignature(const std::string& baseString, const std::string& tokenSecret);

// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percentEncode(const std::string& text);

// 36 characters, each an ASCII letter, digit or "-".
bool isUuidText(const std::string& text);

// The host of an address as libcurl reads it, with the port when the
// address names one; empty for an object id.
std::string cloudHostOfUrl(const std::string& text);

// "http://" + host, with everything up to the first "www." removed.
std::string oauthRealmOfUrl(const std::string& address);

// The OAuth access-token endpoint that serves a cloud base.
std::string tokenEndpointForCloudBase(const std::string& cloudBase);
