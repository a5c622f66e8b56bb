// tsconformpeer: the far side of the transport conformance suite in a
// process of its own.
//
//   tsconformpeer ROLE ARG WORDS     opens a link from the option words
//   tsconformpeer ROLE ARG server    a link server on 127.0.0.1: says
//                                    "PORT <n>", plays the role on the first
//                                    link it pairs
//   tsconformpeer ROLE ARG - ...     a launched Pipes child: the link comes
//                                    from the words its launcher appended
// With WORDS or server, a fourth argument N plays the role on N links one
// after another ("%d" in WORDS becomes the link's number).
// Roles and lines: ConformancePeer.h, on standard output or, when the
// variable TSCONFORM_OUT names a file, appended to that file (a launched
// child's standard output is its link). "PID <pid>" comes first; "OPEN
// <error>" when no link opens.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ConformancePeer.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tsconformpeer ROLE ARG WORDS|server|- ...\n");
        return 2;
    }
    int out = 1;
    if (const char* file = std::getenv("TSCONFORM_OUT"))
        out = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0)
        return 3;
    conformance::sayOn(out, "PID " + std::to_string(::getpid()));
    const std::string role = argv[1];
    const long argument = std::strtol(argv[2], nullptr, 10);
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        conformance::sayOn(out, "OPEN -2");
        return 3;
    }
    int error = 0;
    TSLINK link = nullptr;
    TSLinkServer* server = nullptr;
    const bool launched = std::strcmp(argv[3], "-") == 0;
    const long links = !launched && argc > 4 ? std::strtol(argv[4], nullptr, 10) : 1;
    if (std::strcmp(argv[3], "server") == 0) {
        server = TSCreateLinkServerWithPortAndInterface(environment, 0, "127.0.0.1", nullptr, &error);
        if (server != nullptr)
            conformance::sayOn(out, "PORT " + std::to_string(TSGetLinkServerPort(server, &error)));
    }
    for (long n = 0; n < links; ++n) {
        if (server != nullptr) {
            link = TSWaitForLinkServerLink(server, &error);
        } else if (launched) {
            link = TSOpenArgcArgv(environment, argc, argv, &error);
        } else if (std::strcmp(argv[3], "server") != 0) {
            std::string words = argv[3];
            const std::size_t mark = words.find("%d");
            if (mark != std::string::npos)
                words.replace(mark, 2, std::to_string(n));
            link = TSOpenLinkFromString(environment, words.c_str(), &error);
        }
        if (link == nullptr) {
            conformance::sayOn(out, "OPEN " + std::to_string(error));
            break;
        }
        conformance::play(link, role, argument, out);
    }
    TSDestroyLinkServer(server);
    TSDestroyEnvironment(environment);
    return link == nullptr ? 4 : 0;
}
