#pragma once
// Counting the descriptors a test process holds, without the ones the link
// library's background threads open for a moment.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// Sockets, pipes and other kernel objects a process holds, and the files at
// `paths`: what a link, a log or a server opens and must close. Other files
// and folders are left out: the library's background threads open them for a
// moment (a record sweep, a look at /proc/<pid>/stat), and one caught open
// would throw a count off by one.
inline int heldDescriptors(pid_t pid = 0, const std::vector<std::string>& paths = {}) {
    const std::string folder = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> files;
    for (const auto& path : paths) {
        char resolved[PATH_MAX];
        files.push_back(::realpath(path.c_str(), resolved) != nullptr ? resolved : path);
    }
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            char target[4096];
            ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            // "socket:[...]", "pipe:[...]", "anon_inode:[...]", or a file asked for.
            if (target[0] != '/' || std::find(files.begin(), files.end(), target) != files.end())
                ++count;
        }
        closedir(dir);
    }
    return count;
}
