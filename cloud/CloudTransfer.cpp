#include "CloudTransfer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cmath>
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
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr) {
        return CURLE_OK;
    }
    X509_LOOKUP* files = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    // A missing bundle or folder is not an error: peer verification decides.
    if (files != nullptr) {
        for (const char* path : kCaFiles) {
            X509_LOOKUP_load_file(files, path, X509_FILETYPE_PEM);
        }
    }
    if (folders != nullptr) {
        for (const char* path : kCaFolders) {
            X509_LOOKUP_add_dir(folders, path, X509_FILETYPE_PEM);
        }
    }
    ERR_clear_error();
    return CURLE_OK;
}

CURLcode performCloudRequest(CURL* handle, std::ostringstream& answer, CURLcode& result,
                             const std::string& noVerifyPeer) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, noVerifyPeer.empty() ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectResponseBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE, 2147483647L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A service that redirects in circles must not keep us busy for ever.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addSystemCaCertificates);
    // A peer that never completes the TCP or TLS handshake is given up on.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    result = curl_easy_perform(handle);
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
    const long marks = std::lround(barFraction * 30);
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
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return 0;
    }
    return status;
}

bool isSuccessStatus(long status) {
    return status >= 200 && status < 300;
}

void limitStalledTransfer(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
}
