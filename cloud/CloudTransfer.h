#pragma once
// One HTTPS transfer of the cloud client: the options every request shares,
// the in-memory answer, the system CA bundles, the one-line error report and
// the download progress line.
#include <curl/curl.h>

#include <string>

// The largest answer a cloud request keeps (evaluation answers, API results
// and downloads alike): far beyond normal work, small enough that a service
// that never stops sending cannot exhaust the machine's memory.
inline constexpr size_t kCloudAnswerLimit = size_t{512} << 20;

// The result of a transfer that the client stopped itself (a redirect it
// refused, an answer past kCloudAnswerLimit, an answer it could not store)
// after one line on standard error saying why; callers add no other line.
inline constexpr CURLcode kTransferStoppedByClient = CURLE_ABORTED_BY_CALLBACK;

// Sets `address` and the options common to every cloud request on `handle`
// (whose own options the caller has set), performs the transfer, puts the
// answer in `answer` and returns the libcurl result code, also stored in
// `result`. An empty `noVerifyPeer` verifies the TLS peer; any other text
// turns verification off.
//
// Redirects are followed only to https (and to http when `address` itself
// is http). When `carriesSecrets` (a body, or credentials in a header), a
// redirect to another scheme, host or port is refused too: the request ends
// with kTransferStoppedByClient after one line, before anything reaches the
// other address.
CURLcode performCloudRequest(CURL* handle, const std::string& address, bool carriesSecrets,
                             std::string& answer, CURLcode& result, const std::string& noVerifyPeer);

struct CloudLibraryCalls;

// Watches the answers' headers for redirects and refuses, before libcurl
// follows one, those that would carry the request somewhere it must not go.
struct RedirectGuard {
    const CloudLibraryCalls* curl = nullptr;
    CURL* handle = nullptr;
    bool allowHttp = false;
    bool carriesSecrets = true;
    long status = 0;        // status of the answer whose headers are arriving
    std::string refusal;    // the line that says why the transfer stopped
};

// libcurl header callback over a RedirectGuard: notes each answer's status
// and, for a redirect, judges its Location against the address the request
// is at (CURLINFO_EFFECTIVE_URL); a refused one stores the refusal line and
// returns 0, which ends the transfer before libcurl follows.
size_t watchRedirects(char* data, size_t size, size_t count, void* guardData);

// Where a transfer's answer collects.
struct CloudAnswerBuffer {
    std::string text;
    size_t limit = kCloudAnswerLimit;
    bool overflowed = false; // more than `limit` bytes arrived
    bool failed = false;     // the text could not grow (no memory)
};

// libcurl write callback: appends every byte it is given to the buffer;
// refuses (returns 0, which stops the transfer) a chunk that would pass the
// limit or that cannot be stored, and marks why.
size_t collectResponseBytes(char* data, size_t size, size_t count, void* answerBuffer);

// libcurl SSL-context callback: adds the system's CA files and hashed folders
// to the context's store. Missing files are skipped; always returns CURLE_OK.
CURLcode addSystemCaCertificates(CURL* handle, void* sslContext, void* userData);

// The one-line message for a failed transfer, without its line break, e.g.
// "(6) Unable to connect with provided URL."; empty for
// kTransferStoppedByClient, which was reported when it happened.
std::string transferErrorLine(int code);

// Writes transferErrorLine(code) and a line break on standard error (nothing
// when that line is empty).
void reportTransferError(int code);

// The progress line (without the carriage return) for `now` of `total`
// bytes; empty when the total is unknown (0 or less).
std::string formatDownloadProgress(double total, double now);

// libcurl progress callback: redraws the progress line on standard error.
int showDownloadProgress(void* userData, double downloadTotal, double downloadedNow,
                         double uploadTotal, double uploadedNow);

// The HTTP status of the finished transfer on `handle` (0 when none).
long transferHttpStatus(CURL* handle);

// True for a status that carries the requested resource (2xx).
bool isSuccessStatus(long status);

// For requests that carry no time limit of their own (login, download): gives
// up when the peer sends nothing for 30 seconds, so a stalled service
// cannot hold the program for ever.
void limitStalledTransfer(CURL* handle);
