#pragma once
// What the fuzz targets share: a check that stops the run naming the
// condition that failed.
#include <cstdio>

[[noreturn]] inline void fuzzFail(const char* why) {
    std::fprintf(stderr, "fuzz check failed: %s\n", why);
    __builtin_trap();
}

#define FUZZ_CHECK(x)     \
    do {                  \
        if (!(x))         \
            fuzzFail(#x); \
    } while (0)
