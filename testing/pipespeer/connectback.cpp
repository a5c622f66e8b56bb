// connectback: a program that a launch-mode link starts. It prints each of
// its arguments on a line of its own ("ARG <word>"), opens a link from them
// (the launcher appends the connect words), sends one packet
// ReturnPacket[42], and closes once the parent closed.

#include <cstdio>

#include "tessaron.h"

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        std::printf("ARG %s\n", argv[i]);
    std::fflush(stdout);
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr)
        return 3;
    int error = 0;
    TSLINK link = TSOpenArgcArgv(environment, argc, argv, &error);
    std::printf("OPEN %d\n", error);
    std::fflush(stdout);
    if (link == nullptr) {
        TSDestroyEnvironment(environment);
        return 4;
    }
    int sent = TSPutFunctionHead(link, "ReturnPacket", 1) && TSPutInteger(link, 42) && TSEndPacket(link) &&
               TSFlushOutput(link);
    std::printf("SENT %d %d\n", sent, TSGetErrorCode(link));
    std::fflush(stdout);
    // Waits until the parent closes (the read then fails); the tests give
    // the program a deadline.
    (void)TSNextPacket(link);
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return 0;
}
