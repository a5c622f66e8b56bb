// Stand-ins for what needs the link library: local kernel sessions, the
// pool-server client and the console.
#include "Console.h"
#include "KernelSession.h"
#include "PoolClient.h"

#include <cstdio>

namespace {
int notAvailable(const char* what) {
    std::fprintf(stderr, "%s: not available in this build.\n", what);
    return 255;
}
}  // namespace

int runKernelSession(std::string&, int, unsigned) { return notAvailable("Kernel evaluation over a link"); }

TSLINK connectToPoolServer(int) {
    notAvailable("DRAVServer connections");
    return nullptr;
}

int runConsole(TSLINK) { return notAvailable("The console"); }
