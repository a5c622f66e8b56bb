#pragma once
// Counting the descriptors a test process holds, without the ones the link
// library's background threads open for a moment.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// The address family of the socket at `fd` in process `pid` (0: this one),
// or -1 when it cannot be told; 0 when the descriptor is gone meanwhile.
inline int socketFamily(pid_t pid, int fd) {
    int own = fd;
    if (pid != 0) {
        const int process = int(::syscall(SYS_pidfd_open, pid, 0));
        if (process < 0)
            return -1;
        own = int(::syscall(SYS_pidfd_getfd, process, fd, 0));
        const int error = errno;
        ::close(process);
        if (own < 0)
            return error == EBADF ? 0 : -1;
    }
    int family = -1;
    socklen_t length = sizeof family;
    if (getsockopt(own, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
        family = errno == EBADF ? 0 : -1;
    if (own != fd)
        ::close(own);
    return family;
}

// Sockets, pipes and other kernel objects process `pid` (0: this one) holds,
// and the files at `paths`: what a link, a log or a server opens and must
// close. Other files and folders are left out: the library's background
// threads open them for a moment (a record sweep, a look at /proc/<pid>/stat),
// and one caught open would throw a count off by one. So are netlink
// sockets: the TCP/IP world's interface thread opens them for a moment, first
// right after the first link started it and then every 20 s.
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
            char target[PATH_MAX];
            ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (target[0] == '/') {
                if (std::find(files.begin(), files.end(), target) != files.end())
                    ++count;
                continue;
            }
            // "socket:[...]", "pipe:[...]", "anon_inode:[...]"
            if (std::strncmp(target, "socket:", 7) == 0) {
                const int family = socketFamily(pid, std::atoi(entry->d_name));
                if (family == AF_NETLINK || family == 0)
                    continue;
            }
            ++count;
        }
        closedir(dir);
    }
    return count;
}
