// Where a cloud request may be redirected decides where its credentials go.
// The answer's status lines and Location headers come from the server (or
// whoever stands in its place); read by the header watch, whatever they
// hold, a redirect that is followed keeps to https (or http when allowed)
// and, for a request that carries secrets, to the origin it started from.
// Input: byte 0 holds the flags (bit 0 http allowed, bit 1 secrets
// carried); then the address the request is at, up to a NUL; then the
// header lines, each up to a line feed (kept, as libcurl hands them).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CloudLibraries.h"
#include "CloudTransfer.h"
#include "CloudUrls.h"

#include "FuzzSupport.h"

namespace {

std::string currentAddress;

// The effective address libcurl would report: the request's own. (Its
// signature is libcurl's, whose enum parameter precedes the variable ones.)
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode effectiveAddress(CURL*, CURLINFO info, ...) {
    if (info != CURLINFO_EFFECTIVE_URL)
        return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list arguments;
    va_start(arguments, info);
    char** out = va_arg(arguments, char**);
    *out = const_cast<char*>(currentAddress.c_str());
    va_end(arguments);
    return CURLE_OK;
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

bool isLocation(const std::string& line) {
    static const char prefix[] = "location:";
    if (line.size() < 9)
        return false;
    for (int i = 0; i < 9; ++i) {
        char c = line[std::size_t(i)];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

void checkOrigin(const std::string& address) {
    CloudUrlOrigin origin;
    if (!parseCloudUrl(address, origin))
        return;
    FUZZ_CHECK(!origin.host.empty());
    // A scheme libcurl knows no default port for may leave the port empty.
    FUZZ_CHECK(!origin.port.empty() || (origin.scheme != "https" && origin.scheme != "http"));
    for (char c : origin.scheme)
        FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (char c : origin.port)
        FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(sameCloudOrigin(address, address));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    const CloudLibraryCalls* real = cloudLibraryCalls();
    if (real == nullptr)
        fuzzFail("libcurl");
    static CloudLibraryCalls calls = [&] {
        CloudLibraryCalls c = *real;
        c.easyGetinfo = effectiveAddress;
        return c;
    }();
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    currentAddress = rest.substr(0, nul);
    const std::string headers = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    checkOrigin(currentAddress);

    RedirectGuard guard;
    guard.curl = &calls;
    guard.allowHttp = (data[0] & 1) != 0;
    guard.carriesSecrets = (data[0] & 2) != 0;
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t end = headers.find('\n', at);
        end = end == std::string::npos ? headers.size() : end + 1;
        std::string line = headers.substr(at, end - at);
        at = end;
        const long statusBefore = guard.status;
        const std::size_t taken = watchRedirects(line.data(), 1, line.size(), &guard);
        if (taken == line.size()) {
            FUZZ_CHECK(guard.refusal.empty());
            // A followed redirect: what it leads to stays where it may go.
            const bool redirect = statusBefore >= 300 && statusBefore < 400 && statusBefore != 304;
            if (redirect && isLocation(line)) {
                std::string location = line.substr(9);
                const std::size_t first = location.find_first_not_of(" \t");
                const std::size_t last = location.find_last_not_of(" \t\r\n");
                location = first == std::string::npos ? std::string() : location.substr(first, last - first + 1);
                if (location.empty())
                    continue;
                const std::string target = resolveRedirectTarget(currentAddress, location);
                CloudUrlOrigin to;
                FUZZ_CHECK(!target.empty() && parseCloudUrl(target, to));
                FUZZ_CHECK(to.scheme == "https" || (guard.allowHttp && to.scheme == "http"));
                if (guard.carriesSecrets)
                    FUZZ_CHECK(sameCloudOrigin(currentAddress, target));
                checkOrigin(target);
                // libcurl goes on from there.
                currentAddress = target;
            }
        } else {
            FUZZ_CHECK(taken == 0 && !guard.refusal.empty());
            break;
        }
    }
    return 0;
}
