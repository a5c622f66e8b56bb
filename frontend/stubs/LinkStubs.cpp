// Stand-ins for what needs the link library: the pool-server client and the
// console.
#include "Console.h"
#include "PoolClient.h"

#include <cstdio>

namespace {
int notAvailable(const char* what) {
    std::fprintf(stderr, "%s: not available in this build.\n", what);
    return 255;
}
}  // namespace

int runConsole(TSLINK) { return notAvailable("The console"); }
