#include "CloudTransfer.h"

#include "CloudLibraries.h"

#include <cstdio>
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

} // namespace

size_t collectResponseBytes(char* data, size_t size, size_t count, void* answerStream) {
    auto* answer = static_cast<std::ostringstream*>(answerStream);
    const size_t length = size * count;
    answer->write(data, static_cast<std::streamsize>(length));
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

CURLcode performCloudRequest(CURL* handle, std::ostringstream& answer, CURLcode& result,
                             const std::string& noVerifyPeer) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        result = CURLE_FAILED_INIT;
        return result;
    }
    curl->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, noVerifyPeer.empty() ? 1L : 0L);
    curl->easySetopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    curl->easySetopt(handle, CURLOPT_WRITEFUNCTION, collectResponseBytes);
    curl->easySetopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    curl->easySetopt(handle, CURLOPT_MAXFILESIZE, 2147483647L);
    curl->easySetopt(handle, CURLOPT_VERBOSE, 0L);
    curl->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A service that redirects in circles must not keep us busy for ever.
    curl->easySetopt(handle, CURLOPT_MAXREDIRS, 20L);
    curl->easySetopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl->easySetopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl->easySetopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl->easySetopt(handle, CURLOPT_SSL_CTX_FUNCTION, addSystemCaCertificates);
    // A peer that never completes the TCP or TLS handshake is given up on.
    curl->easySetopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    result = curl->easyPerform(handle);
    return result;
}

std::string transferErrorLine(int code) {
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
    return "(" + std::to_string(code) + ") " + message;
}

void reportTransferError(int code) {
    std::cerr << transferErrorLine(code) << std::endl;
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
