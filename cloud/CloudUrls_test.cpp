/*
 * Runs tables of addresses through the origin reader, the origin comparison and the redirect
 * resolver. Many rows are texts in which a familiar host name stands where it is not the host: in
 * the query, the fragment, before an @ or as the front of a longer name. The comparison rests on
 * the reader, so a row failing in the first test usually explains one failing in the second.
 */
#include "CloudUrls.h"

#include <gtest/gtest.h>

namespace {

TEST(CloudUrls, OriginAsTheTransferReadsIt) {
    // A default port is filled in without setting portGiven, while h:443 yields the same 443 with
    // it set. A name before a colon and digits is a host with a port, not a scheme. Only the
    // scheme is lowered; the host keeps its case, and sameCloudOrigin evens that out itself.
    const struct {
        const char* address;
        const char* scheme;
        const char* host;
        const char* port;
        bool portGiven;
    } cases[] = {
        // The text after "?" is a query, not a host.
        {"https://other-host?www.cloud.example.org/", "https", "other-host", "443", false},
        {"https://cloud.example.org@other-host/x", "https", "other-host", "443", false},
        {"cloud.example.org:8443/", "https", "cloud.example.org", "8443", true},
        {"127.0.0.1:8443", "https", "127.0.0.1", "8443", true},
        {"HTTP://Cloud.Example.org/", "http", "Cloud.Example.org", "80", false},
        {"https://[::1]:9/x", "https", "[::1]", "9", true},
        {"https://h:443/", "https", "h", "443", true},
    };
    for (const auto& c : cases) {
        CloudUrlOrigin origin;
        // ASSERT leaves the test at the first unreadable address, since the fields compared below
        // would then mean nothing.
        ASSERT_TRUE(parseCloudUrl(c.address, origin)) << c.address;
        EXPECT_EQ(origin.scheme, c.scheme) << c.address;
        EXPECT_EQ(origin.host, c.host) << c.address;
        EXPECT_EQ(origin.port, c.port) << c.address;
        EXPECT_EQ(origin.portGiven, c.portGiven) << c.address;
    }
    CloudUrlOrigin origin;
    // Nothing at all, a blank in the host, and a port above 65535.
    for (const char* unreadable : {"", "https://a b/", "https://host:99999/"}) {
        EXPECT_FALSE(parseCloudUrl(unreadable, origin)) << unreadable;
    }
}

TEST(CloudUrls, SameOrigin) {
    // An explicit 443 equals the https default, and a missing scheme equals https. Path and query
    // play no part, but another scheme or port alone makes the origins differ.
    const struct {
        const char* address;
        const char* base;
        bool same;
    } cases[] = {
        {"https://cloud.example.org/api/x", "https://cloud.example.org/", true},
        {"https://cloud.example.org:443/files/1", "https://cloud.example.org/", true},
        {"HTTPS://CLOUD.example.org/", "https://cloud.example.org/", true},
        {"cloud.example.org:8443/objects/1", "https://cloud.example.org:8443/", true},
        {"https://cloud.example.org/", "cloud.example.org/", true},
        {"http://cloud.example.org/", "https://cloud.example.org/", false},
        {"https://cloud.example.org:8443/", "https://cloud.example.org/", false},
        {"https://other-host?www.cloud.example.org/", "https://cloud.example.org/", false},
        {"https://other-host#www.cloud.example.org/", "https://cloud.example.org/", false},
        {"https://cloud.example.org@other-host/", "https://cloud.example.org/", false},
        {"https://cloud.example.org.other-host/", "https://cloud.example.org/", false},
        {"https://a b/", "https://a b/", false},  // unreadable matches nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameCloudOrigin(c.address, c.base), c.same) << c.address << " / " << c.base;
    }
}

TEST(CloudUrls, RedirectTargets) {
    // A relative c replaces the last path segment, so /a/b becomes /a/c. A target starting with //
    // keeps only the scheme, so port 8443 is dropped in favour of the 1 it names. A blank in a
    // Location is encoded as %20, where parseCloudUrl would refuse it.
    const struct {
        const char* current;
        const char* location;
        const char* target;
    } cases[] = {
        {"https://h/a/b", "/c", "https://h/c"},
        {"https://h/a/b", "c?x=1", "https://h/a/c?x=1"},
        {"https://h:8443/a", "//other:1/x", "https://other:1/x"},
        {"https://h/a", "http://other/", "http://other/"},
        {"https://h/a", "/a b", "https://h/a%20b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveRedirectTarget(c.current, c.location), c.target) << c.location;
    }
    EXPECT_EQ(resolveRedirectTarget("https://h/", "https://x:99999/"), "");
}

} // namespace
