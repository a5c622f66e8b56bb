#pragma once
// The cloud requests themselves, each one signed HTTPS transfer, with every
// input passed in: the front end's settings are read by the thin wrappers
// in CloudClient.cpp. When libcurl, liboauth or OpenSSL cannot be loaded, a
// request fails as one whose transfer handle could not be made, after the
// one line that names what is missing.
#include <string>
#include <vector>

struct CloudLoginRequest {
    std::string cloudBase;        // resolved, ends in "/"
    std::string defaultCloudBase; // the public cloud base, for the prompt's wording
    std::string username;         // empty: asked for on the terminal
    std::string password;         // empty: asked for on the terminal, echo off
    std::string noVerifyPeer;
};

// xAuth login: fills token and secret from the answer. Results as
// CloudLoginResult; prints its own one-line message on failure.
int loginToCloud(const CloudLoginRequest& request, std::string& token, std::string& secret);

// Switches the terminal echo of standard input on or off; ignored when
// standard input is no terminal.
void setTerminalEcho(bool on);

// Posts an evaluation body to cloudBase + "evaluations" (cloudBase is
// extended in place). Returns the answer, "$TimedOut" when the time limit
// hit, or an empty text after a one-line message when the request failed
// or the service answered with an error status.
std::string postEvaluation(const std::string& token, const std::string& secret, std::string& cloudBase,
                           const std::string& body, long timeoutSeconds, const std::string& noVerifyPeer,
                           bool debug);

// Calls a deployed API (address changed in place by the permissions key);
// signed when token is non-null. Results as CloudApiResult.
int callApi(std::string& address, const std::vector<std::string>& names,
            const std::vector<std::string>& values, std::string& output,
            const std::string& permissionsKey, unsigned long timeoutSeconds,
            const std::string& noVerifyPeer, const std::string* token, const std::string* secret);

// Downloads `address` (signed GET when token is non-null); 0 with the body
// in `output`, 2 without a transfer handle, 3 when the transfer failed or
// the service answered with an error status.
int downloadAddress(const std::string& address, std::string& output, const std::string* token,
                    const std::string* secret, const std::string& noVerifyPeer, bool verbose,
                    bool debug);
