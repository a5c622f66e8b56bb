#include "TSProcessInfo.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

pid_t TSCurrentProcessId()
{
    return ::getpid();
}

namespace {

// Whether the process has ended and only waits for its parent to reap it.
// Its state letter follows the last ')' of /proc/<id>/stat (the command name
// before it may itself hold parentheses).
bool endedButNotReaped(pid_t processId)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(processId));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t n;
    do
        n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

}  // namespace

bool TSProcessExists(pid_t processId)
{
    if (processId <= 0)
        return false;
    int saved = errno;
    bool exists = ::kill(processId, 0) == 0 || errno == EPERM;
    // A peer that died while its parent is busy (often blocked reading from
    // that very peer) stays a zombie: it still answers kill(id, 0), yet it
    // will never write again.
    if (exists && endedButNotReaped(processId))
        exists = false;
    errno = saved;
    return exists;
}
