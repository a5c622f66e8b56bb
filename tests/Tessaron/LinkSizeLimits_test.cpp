// Texts whose token this library's own reader would refuse (a payload of
// 2^31 bytes or more, error 2 at the peer) are refused by the put that
// makes them, before a byte is placed: one error (48), the link usable,
// and the next put is the first thing the peer reads. The texts are
// untouched anonymous mappings, so they cost address space, not memory.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tessaron.h"

namespace {

struct Mapping {
    explicit Mapping(std::size_t n)
        : size(n), bytes(::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~Mapping() {
        if (bytes != MAP_FAILED)
            ::munmap(bytes, size);
    }
    std::size_t size;
    void* bytes;
};

TEST(LinkSizeLimits, TextsTheReaderWouldRefuseAreRefusedAtThePut) {
    constexpr int kMost = 0x7FFFFFFF;  // 2^31 - 1 units: with its header, past the reader's limit
    Mapping units{std::size_t(kMost)};
    ASSERT_NE(units.bytes, MAP_FAILED);
    const auto* bytes = static_cast<const unsigned char*>(units.bytes);
    struct Case {
        const char* name;
        std::function<int(TSLINK)> put;
    };
    const Case cases[] = {
        {"string bytes", [&](TSLINK l) { return TSPutStringBytes(l, bytes, kMost); }},
        {"string UTF-8", [&](TSLINK l) { return TSPutStringUTF8(l, bytes, kMost); }},
        {"symbol bytes", [&](TSLINK l) { return TSPutSymbolBytes(l, bytes, kMost); }},
    };
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(link, nullptr) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(c.put(link), 0);
        EXPECT_EQ(TSGetErrorCode(link), 48);
        std::printf("[ outcome  ] %s of 2^31 - 1 units refused in %.3f s\n", c.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        ASSERT_EQ(TSRecoverFromError(link), 1);
        // Nothing of the refused text went: the next put is what is read.
        ASSERT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>("next"), 4), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        const unsigned char* text = nullptr;
        int n = 0;
        ASSERT_EQ(TSGetStringBytes(link, &text, &n, '?'), 1) << TSGetErrorCode(link);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), std::size_t(n)), "next");
        TSDisposeStringBytes(link, text);
    }
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
}

}  // namespace

namespace {

// By hand the same: a text token declared 2^31 - 3 bytes or more would
// declare 2^31 or more on the wire ('B', '~' and its count come first), so
// TSPutTokenLength refuses it with 48, placing nothing and leaving the token
// open for a length that fits; 2^31 - 4 is the most it takes.
TEST(LinkSizeLimits, ALengthWhoseTokenTheReaderWouldRefuseIsRefusedByHand) {
    constexpr int kFirstRefused = 0x7FFFFFFD;  // 2^31 - 3
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    for (const int kind : {'"', '#', '+', '*'}) {
        SCOPED_TRACE(std::string(1, char(kind)));
        int error = 0;
        TSLINK link = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(link, nullptr) << error;
        ASSERT_EQ(TSPutTokenKind(link, kind), 1);
        for (const int n : {0x7FFFFFFF, kFirstRefused}) {
            EXPECT_EQ(TSPutTokenLength(link, n), 0) << n;
            EXPECT_EQ(TSGetErrorCode(link), 48) << n;
            ASSERT_EQ(TSRecoverFromError(link), 1);
        }
        ASSERT_EQ(TSPutTokenLength(link, 1), 1) << TSGetErrorCode(link);
        ASSERT_EQ(TSPutTokenBytes(link, reinterpret_cast<const unsigned char*>("7"), 1), 1);
        ASSERT_EQ(TSFlushOutput(link), 1);
        EXPECT_EQ(TSNextTokenKind(link), kind) << TSGetErrorCode(link);
        const unsigned char* text = nullptr;
        int units = 0, characters = 0;
        ASSERT_EQ(TSGetAtomTextUTF8(link, &text, &units, &characters), 1) << TSGetErrorCode(link);
        if (kind != '*') {  // a real's text is given in the kernel's form
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), std::size_t(units)), "7");
        }
        TSDisposeStringUTF8(link, text);
        // The longest length taken: its token declares 2^31 - 1.
        ASSERT_EQ(TSPutTokenKind(link, kind), 1);
        EXPECT_EQ(TSPutTokenLength(link, kFirstRefused - 1), 1) << TSGetErrorCode(link);
        int owed = 0;
        EXPECT_EQ(TSGetOwedBytes(link, &owed), 1);
        EXPECT_EQ(owed, kFirstRefused - 1);
        TSCloseLink(link);
    }
    TSDestroyEnvironment(environment);
}

}  // namespace
