#pragma once
// Helpers of the link-core tests: running a program with a deadline and
// reading what it prints, and a bare link record inside an environment.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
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
