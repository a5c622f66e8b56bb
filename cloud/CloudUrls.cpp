#include "CloudUrls.h"

#include "CloudLibraries.h"

#include <memory>

namespace {

// How every cloud address is read: a missing scheme is https (the transfers
// set the same default), and a scheme libcurl does not speak still gives an
// origin to compare, rather than no answer.
constexpr unsigned kReadFlags = CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// A redirect target is read the way libcurl reads it when it follows one.
constexpr unsigned kRedirectFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

struct UrlDeleter {
    void operator()(CURLU* url) const { cloudLibraryCalls()->urlCleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed address; false when the address does not hold it.
bool urlPart(const CloudLibraryCalls* curl, CURLU* url, CURLUPart what, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl->urlGet(url, what, &text, flags) != CURLUE_OK || text == nullptr) {
        return false;
    }
    out = text;
    curl->free(text);
    return true;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool originOf(const CloudLibraryCalls* curl, CURLU* url, CloudUrlOrigin& origin) {
    std::string ignored;
    if (!urlPart(curl, url, CURLUPART_SCHEME, CURLU_DEFAULT_SCHEME, origin.scheme) ||
        !urlPart(curl, url, CURLUPART_HOST, 0, origin.host) || origin.host.empty()) {
        return false;
    }
    origin.scheme = lowerAscii(origin.scheme);
    origin.portGiven = urlPart(curl, url, CURLUPART_PORT, 0, ignored);
    // A scheme without a known default port has none to compare: the
    // origin is then only as good as the port the address names.
    if (!urlPart(curl, url, CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port)) {
        origin.port.clear();
    }
    return true;
}

} // namespace

bool parseCloudUrl(const std::string& address, CloudUrlOrigin& origin) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        return false;
    }
    Url url(curl->url());
    if (!url || curl->urlSet(url.get(), CURLUPART_URL, address.c_str(), kReadFlags) != CURLUE_OK) {
        return false;
    }
    return originOf(curl, url.get(), origin);
}

std::string cloudOriginText(const CloudUrlOrigin& origin) {
    return origin.scheme + "://" + origin.host + (origin.port.empty() ? "" : ":" + origin.port);
}

bool sameCloudOrigin(const std::string& address, const std::string& other) {
    CloudUrlOrigin a, b;
    if (!parseCloudUrl(address, a) || !parseCloudUrl(other, b)) {
        return false;
    }
    return a.scheme == b.scheme && lowerAscii(a.host) == lowerAscii(b.host) && a.port == b.port;
}

std::string resolveRedirectTarget(const std::string& current, const std::string& location) {
    const CloudLibraryCalls* curl = cloudLibraryCalls();
    if (curl == nullptr) {
        return {};
    }
    Url url(curl->url());
    std::string target;
    if (!url || curl->urlSet(url.get(), CURLUPART_URL, current.c_str(), kReadFlags) != CURLUE_OK ||
        curl->urlSet(url.get(), CURLUPART_URL, location.c_str(), kRedirectFlags) != CURLUE_OK ||
        !urlPart(curl, url.get(), CURLUPART_URL, 0, target)) {
        return {};
    }
    return target;
}
