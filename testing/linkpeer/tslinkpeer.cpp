// tslinkpeer: opens one link from the words of its second argument (through
// the public functions, so that the environment registers every world and
// installs their signal handlers) and answers commands on standard input.
//
//   tslinkpeer hold "-linkcreate -linkprotocol TCPIP -linkname 0 -linkhost 127.0.0.1"
//
// Prints "STATUS <step> <SigIgn> <SigCgt> <threads>" before the environment,
// after it, and after the connection completed; "NAME <device name>";
// "CONNECTED <1|0>"; "MESSAGE <code> <argument>" for every out-of-band
// message (from the handler, on the library's signal thread).
// Commands: "send <code> <argument>", "launch <shell command>" (through the
// library's launcher), "status <step>", "quit" (closes the link and the
// environment, then prints the last status).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "LinkTestSupport.h"
#include "TSProcessManager.h"
#include "TSString.h"
#include "tessaron.h"

namespace {

std::string statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 2);
    return "?";
}

void status(const std::string& step) {
    std::printf("STATUS %s %s %s %d\n", step.c_str(), statusField("SigIgn").c_str(), statusField("SigCgt").c_str(),
                threadCount());
    std::fflush(stdout);
}

void onMessage(void*, int code, int argument) {
    // Standard output is line-buffered by the flush after each print; a
    // message line is short enough to leave in one write.
    char line[64];
    int n = std::snprintf(line, sizeof line, "MESSAGE %d %d\n", code, argument);
    (void)!write(1, line, std::size_t(n));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tslinkpeer hold \"<link options>\"\n");
        return 2;
    }
    if (argc > 3 && std::strcmp(argv[3], "own-sigpipe") == 0) {
        struct sigaction own {};
        own.sa_handler = [](int) {};
        sigaction(SIGPIPE, &own, nullptr);
    }
    status("before");
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        std::printf("ERROR environment\n");
        return 1;
    }
    status("environment");
    int error = 0;
    TSLINK link = TSOpenLinkFromString(environment, argv[2], &error);
    if (link == nullptr) {
        std::printf("ERROR open %d\n", error);
        TSDestroyEnvironment(environment);
        return 1;
    }
    char* name = nullptr;
    if (TSGetLowLevelLinkName(link, &name) == 1) {
        std::printf("NAME %s\n", name);
        TSDisposeLowLevelLinkName(link, name);
    }
    std::fflush(stdout);
    TSSetDeviceMessageHandler(link, &onMessage);
    // A listening link stays deferred (error 10) until its peer comes.
    int connected = 0;
    for (int i = 0; i < 3000; ++i) {
        connected = TSCompleteConnectionForIO(link);
        if (connected == 1 || TSGetErrorCode(link) != 10)
            break;
        usleep(10000);
    }
    std::printf("CONNECTED %d %d\n", connected, TSGetErrorCode(link));
    std::fflush(stdout);
    status("connected");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("send ", 0) == 0) {
            int code = 0, argument = 0;
            std::sscanf(line.c_str() + 5, "%d %d", &code, &argument);
            std::printf("SENT %d\n", TSSendMessageWithArgument(link, code, argument));
        } else if (line.rfind("launch ", 0) == 0) {
            pid_t child = -1;
            try {
                child = TSLaunchProcess(line.substr(7).c_str());
            } catch (...) {
            }
            usleep(300000);
            std::printf("LAUNCHED %d\n", int(child > 0));
        } else if (line.rfind("status ", 0) == 0) {
            status(line.substr(7));
        } else if (line == "quit") {
            break;
        }
        std::fflush(stdout);
    }
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    status("end");
    return 0;
}
