#pragma once
// Reading what the cloud sends back: the evaluation answer (an association
// in the kernel's notation), the login answer, the answer of a deployed API,
// and the addresses of cloud files. Pure text functions; the requests that
// produce the answers live beside them.
#include <map>
#include <string>

// Adds the entries of an evaluation answer "<|"key" -> value, ...|>" to
// `entries`. When "Success" is "True", a quoted "Result" is unquoted, its
// "\n" escapes dropped and, when it is pure base64, decoded (all of that
// only when `verbose` is false), and "ExitCode" is taken from the last
// "ExitCode=" of "OutputLog". A text in another notation gives no entries
// or stray ones; it never fails.
void parseCloudEvaluationAnswer(std::map<std::string, std::string>& entries,
                                const std::string& answer, bool verbose);

// The base64 decoding of `text` when it holds only base64 characters
// ("=" counting as zero bits), with trailing zero bytes removed; otherwise
// the text unchanged.
std::string decodeBase64IfPure(const std::string& text);

// Login answer fields, found as plain text in this order.
struct CloudLoginAnswer {
    std::string name, uuid, primaryEmail, token, tokenSecret;
};

// Results of scanning a login answer.
enum CloudLoginResult : int {
    kLoginOk = 0,
    kLoginNoHandle = 2,
    kLoginTransferFailed = 3,
    kLoginIncomplete = 4,
    kLoginUnusableToken = 5, // a token or secret that the credentials file cannot hold
    kLoginRefused = 6,
    kLoginNoAnswer = 9,
};

// Scans a login answer: 0 with all five values, 4 when one is empty, 6 when
// there is no name but the refusal text, 9 otherwise.
int scanCloudLoginAnswer(const std::string& answer, CloudLoginAnswer& fields);

// Results of a deployed-API call.
enum CloudApiResult : int {
    kApiPlainAnswer = 0,
    kApiSignInRequired = 1,
    kApiNoHandle = 2,
    kApiTransferFailed = 3,
    kApiMainMessage = 4,
    kApiEmptyAnswer = 5,
    kApiBadParameter = 7,
    kApiErrorStatus = 8,
    kApiResultField = 9,
};

// Reduces a finished API call's answer to its result code and output, from
// the address the transfer ended at, its HTTP status and its libcurl code.
int interpretApiAnswerText(const std::string& effectiveUrl, long httpStatus, int transferCode,
                           std::string& output);

// The last "/"-separated piece of `source` that is an object id; empty if none.
std::string cloudObjectIdOfUrl(const std::string& source);

// The address a cloud file is downloaded from; empty when `source` holds no
// object id. `cloudBase` ends in "/".
std::string cloudDownloadUrl(const std::string& source, const std::string& cloudBase);
