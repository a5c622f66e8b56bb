#pragma once
// One HTTPS transfer of the cloud client: the options every request shares,
// the in-memory answer, the system CA bundles, the one-line error report and
// the download progress line.
#include <curl/curl.h>

#include <sstream>
#include <string>

// Sets the options common to every cloud request on `handle` (whose address
// and own options the caller has set), performs the transfer and returns the
// libcurl result code, also stored in `result`. An empty `noVerifyPeer`
// verifies the TLS peer; any other text turns verification off.
CURLcode performCloudRequest(CURL* handle, std::ostringstream& answer, CURLcode& result,
                             const std::string& noVerifyPeer);

// libcurl write callback: appends every byte it is given to the stream.
size_t collectResponseBytes(char* data, size_t size, size_t count, void* answerStream);

// libcurl SSL-context callback: adds the system's CA files and hashed folders
// to the context's store. Missing files are skipped; always returns CURLE_OK.
CURLcode addSystemCaCertificates(CURL* handle, void* sslContext, void* userData);

// The one-line message for a failed transfer, without its line break, e.g.
// "(6) Unable to connect with provided URL.".
std::string transferErrorLine(int code);

// Writes transferErrorLine(code) and a line break on standard error.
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
