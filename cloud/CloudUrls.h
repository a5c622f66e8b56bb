#pragma once
// Cloud addresses read with libcurl's own URL parser, the one the transfers
// use: the host a check sees is the host the request then goes to. A
// signature and a token belong to one cloud, so every decision about where
// they may go compares origins read this way, never cut-up text.
#include <string>

// Scheme, host and port of an address.
struct CloudUrlOrigin {
    std::string scheme;    // lower case; "https" when the address names none
    std::string host;      // as libcurl reads it (an IPv6 address in brackets)
    std::string port;      // decimal; the scheme's default when none is given
    bool portGiven = false; // the address itself names the port
};

// Reads the origin of `address`. An address without a scheme is read as
// https, as the transfers send it. False when libcurl cannot read the
// address, it names no host, or libcurl cannot be loaded.
bool parseCloudUrl(const std::string& address, CloudUrlOrigin& origin);

// "scheme://host:port", for messages.
std::string cloudOriginText(const CloudUrlOrigin& origin);

// True when both addresses can be read and name the same scheme, host and
// port (host and scheme compared without regard to ASCII case).
bool sameCloudOrigin(const std::string& address, const std::string& other);

// The absolute address that the Location `location` of an answer from
// `current` names, resolved as libcurl resolves it when it follows a
// redirect; empty when it cannot be read.
std::string resolveRedirectTarget(const std::string& current, const std::string& location);
