#pragma once
// The calls the cloud client makes into libcurl, liboauth and OpenSSL.
//
// Only cloud requests need these libraries, and together with what they
// pull in they are dozens of shared objects: linked directly, the dynamic
// loader would map and relocate all of them at every start of the program.
// They are opened instead the first time a cloud request needs them, by
// their sonames, and their functions are reached through this one table.
// The pointer types are those of the declarations in the libraries' own
// headers, so a signature cannot drift from the library's.
#include <curl/curl.h>
#include <oauth.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

struct CloudLibraryCalls {
    // libcurl.so.4
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_perform) easyPerform;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_easy_escape) easyEscape;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    decltype(&::curl_mime_init) mimeInit;
    decltype(&::curl_mime_free) mimeFree;
    decltype(&::curl_mime_addpart) mimeAddpart;
    decltype(&::curl_mime_name) mimeName;
    decltype(&::curl_mime_data) mimeData;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) urlCleanup;
    decltype(&::curl_url_set) urlSet;
    decltype(&::curl_url_get) urlGet;
    // liboauth.so.0
    decltype(&::oauth_sign_hmac_sha1_raw) signHmacSha1Raw;
    // libssl.so.3
    decltype(&::SSL_CTX_get_cert_store) sslCtxGetCertStore;
    // libcrypto.so.3
    decltype(&::X509_STORE_add_lookup) x509StoreAddLookup;
    decltype(&::X509_LOOKUP_file) x509LookupFile;
    decltype(&::X509_LOOKUP_hash_dir) x509LookupHashDir;
    decltype(&::X509_LOOKUP_ctrl) x509LookupCtrl;
    decltype(&::ERR_clear_error) errClearError;
};

// The table, with every library opened and every function found on the
// first call. Null when a library or one of its functions is missing; the
// first such call writes one line naming what is missing on standard error
// (later ones stay quiet, so a run reports it once).
const CloudLibraryCalls* cloudLibraryCalls();
