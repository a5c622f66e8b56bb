// The foundation stress run as a program of its own, built with
// ThreadSanitizer: any data race ends it with ThreadSanitizer's exit code.

#include <cstdio>

#include "../FoundationStress.h"

int main() {
    std::string failure = foundation_test::runFoundationStress(2000);
    if (!failure.empty()) {
        std::fprintf(stderr, "stress run failed: %s\n", failure.c_str());
        return 1;
    }
    std::puts("stress run clean");
    return 0;
}
