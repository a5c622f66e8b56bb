/*
 * Finds the curl, OAuth and OpenSSL functions at run time, so the program starts even where those
 * libraries are absent. The first request for the table loads everything, and the outcome, good or
 * bad, is kept for the rest of the process. One failure text runs through all the steps: once it
 * is set, the remaining steps do nothing, and callers get a null pointer instead of a partly
 * filled table.
 */
#include "CloudLibraries.h"

#include <dlfcn.h>

#include <atomic>
#include <iostream>
#include <string>

namespace {

struct LoadedLibraries {
    // The braces set the slots to null, and those after a failure stay so; the table may be used
    // only when failure is empty.
    CloudLibraryCalls calls{};
    std::string failure; // empty when every library and function was found
};

std::string lastLoaderError(const std::string& fallback) {
    // dlerror gives null when no error is pending, and reading the text also clears it.
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : fallback;
}

// Opens one library for the life of the process: its functions are kept in
// the table, so it is never closed.
void* openLibrary(const char* soname, std::string& failure) {
    // Keeps the first failure, which is the one reported, from being overwritten by a later one.
    if (!failure.empty()) {
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a request, and
    // RTLD_LOCAL keeps the library's names out of later lookups by other libraries.
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        failure = lastLoaderError(std::string(soname) + ": cannot be opened");
    }
    return library;
}

template <typename Function>
void findFunction(void* library, const char* name, Function& slot, std::string& failure) {
    if (library == nullptr || !failure.empty()) {
        return;
    }
    // Drops any older error, so that the text read after a failed lookup belongs to this name.
    dlerror();
    void* address = dlsym(library, name);
    if (address == nullptr) {
        failure = lastLoaderError(std::string(name) + ": not found");
        return;
    }
    // The slot's declared type decides the cast, and nothing checks it against the library, so it
    // must match the real signature.
    slot = reinterpret_cast<Function>(address);
}

LoadedLibraries loadLibraries() {
    LoadedLibraries loaded;
    std::string& failure = loaded.failure;
    CloudLibraryCalls& c = loaded.calls;

    void* curl = openLibrary("libcurl.so.4", failure);
    findFunction(curl, "curl_easy_init", c.easyInit, failure);
    findFunction(curl, "curl_easy_cleanup", c.easyCleanup, failure);
    findFunction(curl, "curl_easy_setopt", c.easySetopt, failure);
    findFunction(curl, "curl_easy_perform", c.easyPerform, failure);
    findFunction(curl, "curl_easy_getinfo", c.easyGetinfo, failure);
    findFunction(curl, "curl_easy_strerror", c.easyStrerror, failure);
    findFunction(curl, "curl_easy_escape", c.easyEscape, failure);
    findFunction(curl, "curl_free", c.free, failure);
    findFunction(curl, "curl_slist_append", c.slistAppend, failure);
    findFunction(curl, "curl_slist_free_all", c.slistFreeAll, failure);
    findFunction(curl, "curl_mime_init", c.mimeInit, failure);
    findFunction(curl, "curl_mime_free", c.mimeFree, failure);
    findFunction(curl, "curl_mime_addpart", c.mimeAddpart, failure);
    findFunction(curl, "curl_mime_name", c.mimeName, failure);
    findFunction(curl, "curl_mime_data", c.mimeData, failure);
    findFunction(curl, "curl_url", c.url, failure);
    findFunction(curl, "curl_url_cleanup", c.urlCleanup, failure);
    findFunction(curl, "curl_url_set", c.urlSet, failure);
    findFunction(curl, "curl_url_get", c.urlGet, failure);

    void* oauth = openLibrary("liboauth.so.0", failure);
    findFunction(oauth, "oauth_sign_hmac_sha1_raw", c.signHmacSha1Raw, failure);

    void* ssl = openLibrary("libssl.so.3", failure);
    findFunction(ssl, "SSL_CTX_get_cert_store", c.sslCtxGetCertStore, failure);

    void* crypto = openLibrary("libcrypto.so.3", failure);
    findFunction(crypto, "X509_STORE_add_lookup", c.x509StoreAddLookup, failure);
    findFunction(crypto, "X509_LOOKUP_file", c.x509LookupFile, failure);
    findFunction(crypto, "X509_LOOKUP_hash_dir", c.x509LookupHashDir, failure);
    findFunction(crypto, "X509_LOOKUP_ctrl", c.x509LookupCtrl, failure);
    findFunction(crypto, "ERR_clear_error", c.errClearError, failure);
    return loaded;
}

} // namespace

const CloudLibraryCalls* cloudLibraryCalls() {
    // Initialised once, even with several threads calling; a failed load is not tried again.
    static const LoadedLibraries loaded = loadLibraries();
    if (loaded.failure.empty()) {
        return &loaded.calls;
    }
    static std::atomic<bool> reported{false};
    // exchange returns the old value, so just one caller sees false and prints, even when threads
    // arrive together.
    if (!reported.exchange(true)) {
        std::cerr << "Cloud requests are not available: " << loaded.failure << std::endl;
    }
    return nullptr;
}
