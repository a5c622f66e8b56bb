// pipes_child: the launched end of a Pipes link for the tests and the
// benchmark. It reports on standard error what it inherited, opens its link
// from its own arguments (the launcher appends the ParentConnect words),
// echoes every payload byte back until the parent closes, and reports each
// out-of-band message as "MESSAGE <code> <argument>". "pipes_child idle"
// only makes an environment and sleeps (for the signal tests);
// "pipes_child launch <options> <command>" opens one Pipes launch link,
// connects and closes (for tracing the launch); "pipes_child sink" reads
// and drops what arrives instead of echoing it, and reports the count of
// bytes it read on its END line.
//
// Standard error lines: "ARGV <word>..." (one blank between words), "FDS
// <descriptor>..." (the open descriptors at start), "OPEN <error>", "MESSAGE
// <code> <argument>", "END <device answer>" ("END <device answer> <bytes read>" for a sink).

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TSDeviceStream.h"
#include "TSLink.h"
#include "tessaron.h"

namespace {

void say(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

// Runs on the library's signal thread (or in the SIGIO dispatcher): one
// write, no stdio.
void onMessage(void*, int code, int argument) {
    char line[64];
    int at = 0;
    const char* head = "MESSAGE ";
    for (const char* c = head; *c; ++c)
        line[at++] = *c;
    auto number = [&](long value) {
        char digits[24];
        int n = 0;
        if (value < 0) {
            line[at++] = '-';
            value = -value;
        }
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0)
            line[at++] = digits[--n];
    };
    number(code);
    line[at++] = ' ';
    number(argument);
    line[at++] = '\n';
    (void)!::write(2, line, std::size_t(at));
}

std::string openDescriptors() {
    std::string list;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            list += " ";
            list += entry->d_name;
        }
        ::closedir(folder);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "idle") == 0) {
        // An environment and no pipes link: terminating signals must do
        // what they do in any program.
        TSENV environment = TSCreateEnvironment(nullptr);
        say(environment != nullptr ? "READY" : "NOENV");
        ::sleep(30);
        TSDestroyEnvironment(environment);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "launch") == 0) {
        // Drives one launch (for tracing): opens a Pipes launch link with
        // the options, connects its device and closes.
        TSENV environment = TSCreateEnvironment(nullptr);
        std::string words[] = {"-linkmode", "launch", "-linkprotocol", "Pipes", "-linkoptions", argv[2],
                               "-linkname", argv[3]};
        char* vector[8];
        for (int i = 0; i < 8; ++i)
            vector[i] = words[i].data();
        int error = 0;
        TSLINK link = TSOpenArgcArgv(environment, 8, vector, &error);
        std::int64_t answer = -9;
        if (link != nullptr)
            link->stream->device->Connect(&answer);
        say("LAUNCH " + std::to_string(error) + " " + std::to_string(answer));
        if (link != nullptr)
            TSCloseLink(link);
        TSDestroyEnvironment(environment);
        return error == 0 && answer == 0 ? 0 : 1;
    }
    // "sink": reads and drops everything (one-way benchmarks).
    const bool sink = argc > 1 && std::strcmp(argv[1], "sink") == 0;
    std::string words = "ARGV";
    for (int i = 0; i < argc; ++i)
        words += std::string(" ") + argv[i];
    say(words);
    say("FDS" + openDescriptors());

    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        say("OPEN -2");
        return 3;
    }
    int error = 0;
    TSLINK link = TSOpenArgcArgv(environment, argc, argv, &error);
    say("OPEN " + std::to_string(error));
    if (link == nullptr) {
        TSDestroyEnvironment(environment);
        return 4;
    }
    (void)TSSetDeviceMessageHandler(link, &onMessage);
    const TSSmartPointer<TSDeviceInstance>& device = link->stream->device;

    std::int64_t answer = 0;
    device->Connect(&answer);
    TSDeviceRegion window = answer == 0 ? device->WriteWindow(&answer) : TSDeviceRegion{};
    std::string backlog;
    std::uint64_t received = 0;
    while (answer == 0) {
        // Move what was read into the window and hand it over at once: the
        // parent may be waiting for exactly these bytes.
        while (!backlog.empty() && window.start != nullptr) {
            const std::size_t take = std::min<std::size_t>(backlog.size(), window.length);
            std::memcpy(window.start, backlog.data(), take);
            backlog.erase(0, take);
            window = device->Write(window.start, take, &answer);
            if (answer != 0)
                break;
        }
        if (answer != 0)
            break;
        if (window.start == nullptr && backlog.empty()) {
            window = device->WriteWindow(&answer);
            if (answer != 0 || window.start != nullptr)
                continue;
        }
        // Input, or the acknowledgement that frees a window.
        TSDeviceRegion data = device->Read(&answer);
        if (answer != 0)
            break;
        if (!sink && data.start != nullptr)
            backlog.append(data.start, data.length);
        received += data.length;
        std::int64_t more = device->ReadComplete(data.start, data.length, nullptr);
        while (more == 26) {
            data = device->Read(&answer);
            if (answer != 0)
                break;
            if (!sink && data.start != nullptr)
                backlog.append(data.start, data.length);
            received += data.length;
            more = device->ReadComplete(data.start, data.length, nullptr);
        }
        if (window.start == nullptr && answer == 0)
            window = device->WriteWindow(&answer);
    }
    say("END " + std::to_string(answer) + (sink ? " " + std::to_string(received) : std::string()));
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return 0;
}
