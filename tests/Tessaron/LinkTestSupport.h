#pragma once
// Helpers of the link-core tests: running a program with a deadline and
// reading what it prints, and a bare link record inside an environment.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TSEnvironment.h"
#include "TSLink.h"

extern char** environ;

// Runs argv under `timeout 20` and gives its standard output.
inline std::string runCapture(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "20"});
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe failed>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t child = 0;
    int started = posix_spawnp(&child, "timeout", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while (started == 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    if (started == 0)
        waitpid(child, nullptr, 0);
    return out;
}

// A link opened from its command-line words, as a program's argv holds
// them; null with *error set when it could not be.
inline TSLINK openLinkFromWords(TSENV environment, std::vector<std::string> words, int* error) {
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return TSOpenLinkFromArgs(environment, static_cast<int>(words.size()), argv.data(), error);
}

// A link record registered in the environment's link set, holding `error`:
// what opening leaves behind before the device part, enough for the calls
// that only read or change the record.
inline TSLINK bareLink(TSENV environment, int error) {
    TSLink_globals* set = environment->linkSet;
    TSLINK link = set->pair.construct<TSLink>();
    link->linkSet = set;
    link->attributes = static_cast<TSLinkAttributes*>(set->pair.allocate(sizeof(TSLinkAttributes)));
    *link->attributes = TSLinkAttributes{};
    link->attributes->serial = ++set->lastSerial;
    set->openLinks[link->attributes->serial] = link;
    link->open = 1;
    link->setError(error);
    return link;
}

// Descriptors the process holds now (the listing's own entries included, the
// same every time).
inline std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// The threads of this process, as /proc lists them.
inline int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(tasks);
    }
    return count;
}

// Whether this process is down to its one thread within ms milliseconds. A
// thread that has been joined may still be listed while the system finishes
// it, which a busy machine can delay. A test forks a child that does more
// than exec only then: a thread caught holding the allocator's or the
// loader's lock at the fork leaves that lock held for ever in the child,
// which then hangs.
inline bool aloneWithin(int ms = 10000) {
    for (int waited = 0; threadCount() != 1; ++waited) {
        if (waited >= ms)
            return false;
        ::usleep(1000);
    }
    return true;
}

// The process's resident memory in kilobytes, -1 when it cannot be read.
inline long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Two connected in-process links; false when they could not be made (what
// was opened is then closed).
inline bool openInProcessPair(TSENV environment, TSLINK* link, TSLINK* peer) {
    int error = 0;
    *peer = nullptr;
    *link = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
    if (*link == nullptr)
        return false;
    const std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") + TSGetLinkName(*link);
    *peer = TSOpenLinkFromString(environment, connect.c_str(), &error);
    bool connected = false;
    if (*peer != nullptr) {
        std::thread completing([other = *peer] { (void)TSCompleteConnection(other); });
        connected = TSCompleteConnection(*link) == 1;
        completing.join();
    }
    if (!connected) {
        if (*peer != nullptr)
            TSCloseLink(*peer);
        TSCloseLink(*link);
        *link = *peer = nullptr;
    }
    return connected;
}
