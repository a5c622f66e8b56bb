/*
 * Carries out the cloud transfers: login, evaluation post, deployed API call and download. Each
 * request fetches the library table, makes an easy handle, sets its options and headers, and
 * passes it to performCloudRequest; the curl code, the HTTP status and the body then decide the
 * result. Handles, header lists and forms sit in unique_ptrs whose deleters go through the same
 * table. libcurl keeps only pointers to the post body, header list and form, so these are held
 * until the transfer is over.
 */
#include "CloudRequests.h"

#include "CloudAnswers.h"
#include "CloudCredentials.h"
#include "CloudLibraries.h"
#include "CloudSigning.h"
#include "CloudTransfer.h"
#include "RunSignals.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

// Handles, lists and forms only ever come from the loaded library table, so
// their deleters find it loaded.
struct HandleDeleter {
    // unique_ptr skips its deleter for a null pointer, so the early returns taken when the table
    // is null never dereference it here.
    void operator()(CURL* handle) const { cloudLibraryCalls()->easyCleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { cloudLibraryCalls()->slistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct FormDeleter {
    void operator()(curl_mime* form) const { cloudLibraryCalls()->mimeFree(form); }
};
using Form = std::unique_ptr<curl_mime, FormDeleter>;

// Appends to a header list, keeping the list owned on failure.
bool appendHeader(HeaderList& list, const std::string& line) {
    // curl_slist_append copies the text, so a temporary line is fine. On failure it returns null
    // and leaves the old list as it was, still owned by the caller.
    curl_slist* grown = cloudLibraryCalls()->slistAppend(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    // For a non-empty list, grown is the same head pointer the list already owns. Without the
    // release, reset would store that pointer and then free it as the old value, leaving a
    // dangling list.
    list.release();
    list.reset(grown);
    return true;
}

// Turns terminal echo off for its lifetime and then restores the terminal
// exactly as it was, also when a signal ends the run at the prompt.
class EchoOff {
public:
    EchoOff() {
        // When standard input is no terminal this fails, saved_ stays false and the destructor
        // touches nothing, so a password can also come from a pipe.
        saved_ = tcgetattr(STDIN_FILENO, &attributes_) == 0;
        if (saved_) {
            // Remembered before echo goes off: a signal between the two calls already finds the
            // attributes to restore.
            rememberTerminalForSignals(STDIN_FILENO, attributes_);
            setTerminalEcho(false);
        }
    }
    ~EchoOff() {
        if (saved_) {
            // Restored before being forgotten, so that a signal in between still has the saved
            // attributes.
            tcsetattr(STDIN_FILENO, TCSANOW, &attributes_);
            forgetTerminalForSignals();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios attributes_{};
    bool saved_ = false;
};

// libcurl's current progress callback, handing the counts on as doubles.
int forwardDownloadProgress(void* userData, curl_off_t downloadTotal, curl_off_t downloadedNow,
                            curl_off_t uploadTotal, curl_off_t uploadedNow) {
    // The result goes back to libcurl, which aborts the transfer on a non-zero value.
    return showDownloadProgress(userData, static_cast<double>(downloadTotal),
                                static_cast<double>(downloadedNow), static_cast<double>(uploadTotal),
                                static_cast<double>(uploadedNow));
}

std::string statusLine(const char* what, long status) {
    return std::string(what) + ": the service answered with HTTP status " + std::to_string(status);
}

// An evaluation answer is one association, "<|" ... "|>"; anything else
// (a cut-off body, an HTML page, JSON) is no answer at all.
bool isAssociationText(const std::string& answer) {
    // Blanks after the closing mark are allowed, blanks before the opening one are not. The
    // shortest match is "<||>", where end is 3; "<|>" has end 2 and is refused, as both marks
    // would share one bar. What lies between the marks is not checked.
    const size_t end = answer.find_last_not_of(" \t\r\n");
    return end != std::string::npos && end >= 3 && answer.compare(0, 2, "<|") == 0 &&
           answer.compare(end - 1, 2, "|>") == 0;
}

} // namespace

void setTerminalEcho(bool on) {
    // The current attributes are read first so that the ECHO bit alone changes and the other
    // terminal settings are kept.
    termios attributes{};
    if (tcgetattr(STDIN_FILENO, &attributes) != 0) {
        return;
    }
    if (on) {
        attributes.c_lflag |= ECHO;
    } else {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

int loginToCloud(const CloudLoginRequest& request, std::string& token, std::string& secret) {
    const std::string address = tokenEndpointForCloudBase(request.cloudBase);
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        return kLoginNoHandle;
    }
    Handle handle(curl->easyInit());
    if (!handle) {
        return kLoginNoHandle;
    }
    std::string username = request.username;
    if (username.empty()) {
        if (request.cloudBase != request.defaultCloudBase) {
            std::cerr << "Cloud ID for " << request.cloudBase << ": " << std::flush;
        } else {
            std::cerr << "Korvane ID: " << std::flush;
        }
        // Reading stops at the first blank: "ann smith" gives the name "ann", and " smith" goes
        // into rest.
        std::cin >> username;
        // The rest of the name's line belongs to no one: the password is
        // read as a whole line next.
        std::string rest;
        std::getline(std::cin, rest);
    }
    std::string password = request.password;
    if (password.empty()) {
        {
            // Echo is off before the prompt shows: a password typed the
            // moment it appears never reaches the screen.
            EchoOff quiet;
            std::cerr << "Password: " << std::flush;
            // A password may hold blanks: it is the whole line.
            std::getline(std::cin, password);
            // getline drops only the line feed, so a line ending in CR LF would leave "pw\r"; one
            // carriage return is removed.
            if (!password.empty() && password.back() == '\r') {
                password.pop_back();
            }
        }
        // The Enter key was not echoed either, so the line is ended here.
        std::cerr << std::endl;
    }

    HeaderList headers;
    // There is no token yet: the username and password take the places that the token and secret
    // have in the other requests.
    if (!appendHeader(headers, signCloudRequest(handle.get(), username, password,
                                                request.cloudBase, kSignLogin))) {
        return kLoginNoHandle;
    }
    const std::string body = "x_auth_mode=client_auth&x_auth_password=" + percentEncode(password) +
                             "&x_auth_username=" + percentEncode(username);
    // easySetopt is variadic and converts nothing, so the size must be passed as exactly the type
    // this option expects, a long. POSTFIELDS stores only the pointer; body must stay unchanged
    // until the transfer ends.
    curl->easySetopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl->easySetopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl->easySetopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    limitStalledTransfer(handle.get());

    std::string answer;
    CURLcode code = CURLE_OK;
    performCloudRequest(handle.get(), address, true, answer, code, request.noVerifyPeer);
    if (code != CURLE_OK) {
        reportTransferError(code);
        return kLoginTransferFailed;
    }
    const long status = transferHttpStatus(handle.get());

    CloudLoginAnswer fields;
    const int result = scanCloudLoginAnswer(answer, fields);
    // Tested before the status, so a refusal sent with an HTTP error status is still reported as
    // wrong credentials and not as a failed connection.
    if (result == kLoginRefused) {
        std::cerr << "Incorrect username or password" << std::endl;
        return result;
    }
    // An error page is no login, whatever it holds.
    if (!isSuccessStatus(status)) {
        std::cerr << "Could not connect to " << request.cloudBase << " (HTTP status " << status << ")"
                  << std::endl;
        return kLoginNoAnswer;
    }
    if (result == kLoginNoAnswer) {
        std::cerr << "Could not connect to " << request.cloudBase << std::endl;
        return result;
    }
    if (result == kLoginOk && !isStorableCloudConnection(CloudConnection{fields.token, fields.tokenSecret})) {
        // Saved, it could never be read back: every later run would log in
        // again and fail to use it.
        std::cerr << "The cloud's login answer holds a token that cannot be stored; the login was "
                     "not used."
                  << std::endl;
        return kLoginUnusableToken;
    }
    // The caller's strings are written only here, so the failures above leave earlier values in
    // place. A result other than kLoginOk that gets this far still overwrites them.
    token = fields.token;
    secret = fields.tokenSecret;
    if (result != kLoginOk) {
        std::cerr << "Could not connect to " << request.cloudBase << std::endl;
    }
    return result;
}

std::string postEvaluation(const std::string& token, const std::string& secret, std::string& cloudBase,
                           const std::string& body, long timeoutSeconds, const std::string& noVerifyPeer,
                           bool debug) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        return {};
    }
    Handle handle(curl->easyInit());
    if (!handle) {
        return {};
    }
    HeaderList headers;
    if (!appendHeader(headers, signCloudRequest(handle.get(), token, secret, cloudBase, kSignPost)) ||
        !appendHeader(headers, "Content-Type: application/json")) {
        return {};
    }
    // Signing above received the base without this suffix. The caller's own string grows, so it
    // must be set anew for each post: a second call with it would aim at "evaluationsevaluations".
    cloudBase += "evaluations";
    if (debug) {
        std::cerr << "target url: " << cloudBase << std::endl;
    }
    // A limit of 60 becomes 65 seconds for the whole transfer; zero or less passes 0, which means
    // no limit to libcurl.
    curl->easySetopt(handle.get(), CURLOPT_TIMEOUT, timeoutSeconds > 0 ? timeoutSeconds + 5 : 0L);
    curl->easySetopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl->easySetopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl->easySetopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());

    std::string answer;
    CURLcode code = CURLE_OK;
    performCloudRequest(handle.get(), cloudBase, true, answer, code, noVerifyPeer);
    const long status = transferHttpStatus(handle.get());
    // Checked ahead of the other errors, so a timeout returns its marker without a message.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return "$TimedOut";
    }
    if (code != CURLE_OK) {
        reportTransferError(code);
        return {};
    }
    if (debug) {
        std::cerr << "(debug) Web response: " << answer << std::endl;
        std::cerr << "(debug) Html code: " << status << std::endl;
    }
    if (!isSuccessStatus(status)) {
        std::cerr << statusLine("Cloud evaluation failed", status) << std::endl;
        return {};
    }
    // A success status alone is not enough: an HTML page sent with status 200 ends here.
    if (!isAssociationText(answer)) {
        std::cerr << "Cloud evaluation failed: the service's answer could not be read" << std::endl;
        return {};
    }
    return answer;
}

int callApi(std::string& address, const std::vector<std::string>& names,
            const std::vector<std::string>& values, std::string& output,
            const std::string& permissionsKey, unsigned long timeoutSeconds,
            const std::string& noVerifyPeer, const std::string* token, const std::string* secret) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        output.clear();
        return kApiNoHandle;
    }
    Handle handle(curl->easyInit());
    if (!handle) {
        output.clear();
        return kApiNoHandle;
    }
    if (!permissionsKey.empty()) {
        if (address.find('?') == std::string::npos) {
            address += "?";
        }
        address += "&_key=" + permissionsKey + "&";
    }

    // Without arguments the call is a plain GET: an empty form would still
    // make libcurl send a POST.
    Form form;
    // Three names with two values give two parts; the surplus is ignored and both indexes stay in
    // range.
    const size_t count = std::min(names.size(), values.size());
    if (count > 0) {
        form.reset(curl->mimeInit(handle.get()));
        if (!form) {
            output.clear();
            return kApiNoHandle;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        curl_mimepart* part = curl->mimeAddpart(form.get());
        // The value goes in with its length and may hold zero bytes; a name ends at its first one.
        if (part == nullptr || curl->mimeName(part, names[i].c_str()) != CURLE_OK ||
            curl->mimeData(part, values[i].data(), values[i].size()) != CURLE_OK) {
            output.clear();
            return kApiNoHandle;
        }
    }
    if (form) {
        curl->easySetopt(handle.get(), CURLOPT_MIMEPOST, form.get());
    } else {
        curl->easySetopt(handle.get(), CURLOPT_HTTPGET, 1L);
    }
    // Unlike in postEvaluation, zero does not lift the limit but gives 5 seconds.
    curl->easySetopt(handle.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds + 5));

    HeaderList headers;
    if (token != nullptr && secret != nullptr) {
        // A GET is signed as one, so that the signature names the method sent.
        const int mode = form ? kSignPost : kSignGet;
        if (!appendHeader(headers, signCloudRequest(handle.get(), *token, *secret, address, mode))) {
            output.clear();
            return kApiNoHandle;
        }
        curl->easySetopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    }

    CURLcode code = CURLE_OK;
    // A form or a signature stays with the API's own host.
    const bool secrets = form || headers;
    performCloudRequest(handle.get(), address, secrets, output, code, noVerifyPeer);
    if (code != CURLE_OK) {
        reportTransferError(code);
        // Drops whatever part of the body arrived before the failure, so it cannot be taken for an
        // answer.
        output.clear();
    }

    char* effective = nullptr;
    curl->easyGetinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &effective);
    // The pointer belongs to the handle, so the address is copied, and the status read, before the
    // handle is reset.
    const std::string effectiveUrl = effective != nullptr ? effective : "";
    const long status = transferHttpStatus(handle.get());
    handle.reset();
    const int result = interpretApiAnswerText(effectiveUrl, status, code, output);
    // A failed transfer thus prints two lines, this one after that of reportTransferError; one
    // stopped by the client skips this second line.
    if (result == kApiTransferFailed && code != kTransferStoppedByClient) {
        std::cerr << "Cloud send failed: " << curl->easyStrerror(code) << std::endl;
    } else if (result == kApiErrorStatus) {
        std::cerr << statusLine("Cloud API call failed", status) << std::endl;
    }
    return result;
}

int downloadAddress(const std::string& address, std::string& output, const std::string* token,
                    const std::string* secret, const std::string& noVerifyPeer, bool verbose,
                    bool debug) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        return 2;
    }
    Handle handle(curl->easyInit());
    if (!handle) {
        return 2;
    }
    HeaderList headers;
    if (token != nullptr && secret != nullptr) {
        if (!appendHeader(headers, signCloudRequest(handle.get(), *token, *secret, address, kSignGet)) ||
            !appendHeader(headers, "Content-Type: text/plain") ||
            !appendHeader(headers, "Accept: application/vnd.korvane.v1")) {
            return 2;
        }
        curl->easySetopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    if (debug) {
        std::cerr << "(debug) URL target:" << address << std::endl;
    }
    if (verbose) {
        std::cerr << "Downloading file " << address << std::endl;
        // libcurl has progress reports off by default and would not call the function without
        // this.
        curl->easySetopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
        curl->easySetopt(handle.get(), CURLOPT_XFERINFOFUNCTION, forwardDownloadProgress);
    }
    limitStalledTransfer(handle.get());

    std::string answer;
    CURLcode code = CURLE_OK;
    // The list is non-null only for a signed download, so a plain one is passed on as carrying no
    // secrets.
    performCloudRequest(handle.get(), address, static_cast<bool>(headers), answer, code, noVerifyPeer);
    if (verbose) {
        std::cerr << std::endl;
    }
    const long status = transferHttpStatus(handle.get());
    // An error page is not the file: the caller reports the file as missing.
    if (code != CURLE_OK || !isSuccessStatus(status)) {
        return 3;
    }
    // The body is collected apart and moved over only on success; after a failure the caller's
    // output is unchanged.
    output = std::move(answer);
    if (debug) {
        std::cerr << "(debug) Web response:" << output << std::endl;
    }
    return 0;
}
