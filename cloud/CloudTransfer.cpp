#include "CloudTransfer.h"

#include "CloudLibraries.h"
#include "CloudUrls.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// The CA bundles and certificate folders of the common Linux distributions;
// whichever exist on this machine are trusted.
const char* const kCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};
const char* const kCaFolders[] = {
    "/usr/local/share/certs",
    "/usr/local/share/ca-certificates",
    "/etc/ssl/certs",
    "/var/lib/ca-certificates",
};

bool startsWithNoCase(const char* data, size_t length, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= length) {
            return false;
        }
        char c = data[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The refusal line for a redirect from `current` to `location`; empty when
// the redirect may be followed.
std::string judgeRedirect(const RedirectGuard& guard, const std::string& current,
                          const std::string& location) {
    const std::string target = resolveRedirectTarget(current, location);
    CloudUrlOrigin to, from;
    if (target.empty() || !parseCloudUrl(target, to)) {
        return "A cloud request was redirected to an address that cannot be read; it was not followed.";
    }
    const bool schemeAllowed = to.scheme == "https" || (guard.allowHttp && to.scheme == "http");
    if (!schemeAllowed) {
        return "A cloud request was redirected to " + cloudOriginText(to) + "; only " +
               (guard.allowHttp ? "http and https addresses" : "https addresses") +
               " are followed, so it was not.";
    }
    if (guard.carriesSecrets && !(parseCloudUrl(current, from) && sameCloudOrigin(current, target))) {
        return "A cloud request was redirected to " + cloudOriginText(to) +
               "; its credentials and data go only to " +
               (from.host.empty() ? std::string("their own host") : cloudOriginText(from)) +
               ", so it was not followed.";
    }
    return {};
}

} // namespace

size_t watchRedirects(char* data, size_t size, size_t count, void* guardData) {
    auto* guard = static_cast<RedirectGuard*>(guardData);
    const size_t length = size * count;
    if (startsWithNoCase(data, length, "http/")) {
        // A status line begins every answer, the redirects' included.
        const std::string line(data, length);
        const size_t blank = line.find(' ');
        guard->status = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
        return length;
    }
    const bool redirect = guard->status >= 300 && guard->status < 400 && guard->status != 304;
    if (!redirect || !startsWithNoCase(data, length, "location:")) {
        return length;
    }
    std::string location(data + 9, length - 9);
    const size_t first = location.find_first_not_of(" \t");
    const size_t last = location.find_last_not_of(" \t\r\n");
    location = first == std::string::npos ? std::string() : location.substr(first, last - first + 1);
    if (location.empty()) {
        return length;
    }
    char* current = nullptr;
    guard->curl->easyGetinfo(guard->handle, CURLINFO_EFFECTIVE_URL, &current);
    guard->refusal = judgeRedirect(*guard, current != nullptr ? current : "", location);
    // Refusing the header ends the transfer before libcurl follows.
    return guard->refusal.empty() ? length : 0;
}

size_t collectResponseBytes(char* data, size_t size, size_t count, void* answerBuffer) {
    auto* answer = static_cast<CloudAnswerBuffer*>(answerBuffer);
    // libcurl always passes a size of 1; the product is checked all the same.
    if (size != 0 && count > SIZE_MAX / size) {
        answer->overflowed = true;
        return 0;
    }
    const size_t length = size * count;
    if (length > answer->limit || answer->text.size() > answer->limit - length) {
        answer->overflowed = true;
        return 0;
    }
    try {
        answer->text.append(data, length);
    } catch (...) {
        // A C callback must not throw; a failed store ends the transfer
        // instead of quietly dropping what arrived.
        answer->failed = true;
        return 0;
    }
    return length;
}

CURLcode addSystemCaCertificates(CURL*, void* sslContext, void*) {
    const CloudLibraryCalls* ssl = cloudLibraryCalls();
    if (ssl == nullptr) {
        return CURLE_OK;
    }
    X509_STORE* store = ssl->sslCtxGetCertStore(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr) {
        return CURLE_OK;
    }
    X509_LOOKUP* files = ssl->x509StoreAddLookup(store, ssl->x509LookupFile());
    X509_LOOKUP* folders = ssl->x509StoreAddLookup(store, ssl->x509LookupHashDir());
    // A missing bundle or folder is not an error: peer verification decides.
    // (X509_LOOKUP_load_file and X509_LOOKUP_add_dir are these two controls.)
    if (files != nullptr) {
        for (const char* path : kCaFiles) {
            ssl->x509LookupCtrl(files, X509_L_FILE_LOAD, path, static_cast<long>(X509_FILETYPE_PEM),
                                nullptr);
        }
    }
    if (folders != nullptr) {
        for (const char* path : kCaFolders) {
            ssl->x509LookupCtrl(folders, X509_L_ADD_DIR, path, static_cast<long>(X509_FILETYPE_PEM),
                                nullptr);
        }
    }
    ssl->errClearError();
    return CURLE_OK;
}

CURLcode performCloudRequest(CURL* handle, const std::string& address, bool carriesSecrets,
                             std::string& answer, CURLcode& result, const std::string& noVerifyPeer) {
    answer.clear();
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        result = CURLE_FAILED_INIT;
        return result;
    }
    CloudUrlOrigin origin;
    RedirectGuard guard;
    guard.curl = curl;
    guard.handle = handle;
    guard.allowHttp = parseCloudUrl(address, origin) && origin.scheme == "http";
    guard.carriesSecrets = carriesSecrets;
    CloudAnswerBuffer buffer;

    curl->easySetopt(handle, CURLOPT_URL, address.c_str());
    // An address without a scheme (a cloud base given as "host:port") goes
    // over https, never silently over plain http.
    curl->easySetopt(handle, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, noVerifyPeer.empty() ? 1L : 0L);
    curl->easySetopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    curl->easySetopt(handle, CURLOPT_WRITEFUNCTION, collectResponseBytes);
    curl->easySetopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&buffer));
    // An announced size past the limit is refused before any byte arrives.
    curl->easySetopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(buffer.limit));
    curl->easySetopt(handle, CURLOPT_VERBOSE, 0L);
    curl->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A service that redirects in circles must not keep us busy for ever.
    curl->easySetopt(handle, CURLOPT_MAXREDIRS, 20L);
    curl->easySetopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // The guard refuses unwanted redirects first; the protocol list is the
    // library's own second line of defence.
    const char* protocols = guard.allowHttp ? "http,https" : "https";
    if (curl->easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_UNKNOWN_OPTION) {
        // libcurl before 7.85 knows only the bit mask (option 182, named
        // here by number: the newer headers mark its name deprecated).
        const long mask = CURLPROTO_HTTPS | (guard.allowHttp ? CURLPROTO_HTTP : 0);
        curl->easySetopt(handle, static_cast<CURLoption>(CURLOPTTYPE_LONG + 182), mask);
    }
    curl->easySetopt(handle, CURLOPT_HEADERFUNCTION, watchRedirects);
    curl->easySetopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(&guard));
    curl->easySetopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl->easySetopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl->easySetopt(handle, CURLOPT_SSL_CTX_FUNCTION, addSystemCaCertificates);
    // A peer that never completes the TCP or TLS handshake is given up on.
    curl->easySetopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    result = curl->easyPerform(handle);

    std::string stopped = guard.refusal;
    if (buffer.overflowed || result == CURLE_FILESIZE_EXCEEDED) {
        stopped = "The cloud's answer is larger than " + std::to_string(buffer.limit >> 20) +
                  " MiB; the transfer was stopped.";
    } else if (buffer.failed) {
        stopped = "The cloud's answer could not be stored (out of memory); the transfer was stopped.";
    }
    if (result != CURLE_OK && !stopped.empty()) {
        std::cerr << stopped << std::endl;
        result = kTransferStoppedByClient;
        buffer.text.clear();
    }
    answer = std::move(buffer.text);
    return result;
}

std::string transferErrorLine(int code) {
    if (code == kTransferStoppedByClient) {
        return {};
    }
    const char* message = "Unable to connect.";
    switch (code) {
    case 1: case 3: case 5: case 6:
        message = "Unable to connect with provided URL.";
        break;
    case 51: case 54: case 58: case 60: case 64: case 77:
        message = "Unable to connect using found SSL certificates.";
        break;
    default:
        break;
    }
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly)
    // about the inlined copies of one concatenated expression.
    std::string line = "(";
    line += std::to_string(code);
    line += ") ";
    line += message;
    return line;
}

void reportTransferError(int code) {
    const std::string line = transferErrorLine(code);
    if (!line.empty()) {
        std::cerr << line << std::endl;
    }
}

std::string formatDownloadProgress(double total, double now) {
    if (!(total > 0)) {
        return {};
    }
    double fraction = now / total;
    // More bytes than announced must not widen the bar past its 30 marks.
    double barFraction = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    // Rounded half away from zero, as lround does: the value is never
    // negative, and this way the program needs nothing from libm.
    const double exactMarks = barFraction * 30;
    long marks = static_cast<long>(exactMarks);
    if (exactMarks - static_cast<double>(marks) >= 0.5) {
        ++marks;
    }
    char percent[32];
    std::snprintf(percent, sizeof percent, "%3.0f", fraction * 100);
    char counts[96];
    std::snprintf(counts, sizeof counts, "%.0f/%.0f", now, total);
    return std::string(percent) + "% [" + std::string(static_cast<size_t>(marks), '=') +
           std::string(static_cast<size_t>(30 - marks), ' ') + "] " + counts;
}

int showDownloadProgress(void*, double downloadTotal, double downloadedNow, double, double) {
    const std::string line = formatDownloadProgress(downloadTotal, downloadedNow);
    if (!line.empty()) {
        std::cerr << line << '\r' << std::flush;
    }
    return 0;
}

long transferHttpStatus(CURL* handle) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    long status = 0;
    if (curl == nullptr || curl->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return 0;
    }
    return status;
}

bool isSuccessStatus(long status) {
    return status >= 200 && status < 300;
}

void limitStalledTransfer(CURL* handle) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        return;
    }
    curl->easySetopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl->easySetopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
}
