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

// Whether kill(id, 0) finds the process: it succeeds, or is refused with
// EPERM (the process belongs to another user).
bool answersSignals(pid_t processId)
{
    return ::kill(processId, 0) == 0 || errno == EPERM;
}

// Whether a process that answered kill(id, 0) a moment ago has ended: it is
// a zombie waiting for its parent to reap it, or its parent reaped it since.
// The state letter follows the last ')' of /proc/<id>/stat (the command name
// before it may itself hold parentheses). A stat file that cannot be read
// means the process was reaped in between only when kill(id, 0) no longer
// finds it either; otherwise (no /proc, say) it is taken to live.
bool hasEnded(pid_t processId)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(processId));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return !answersSignals(processId);
    char text[512];
    ssize_t n;
    do
        n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return !answersSignals(processId);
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
    bool exists = answersSignals(processId);
    // A peer that died while its parent is busy (often blocked reading from
    // that very peer) stays a zombie: it still answers kill(id, 0), yet it
    // will never write again. Its parent may reap it at any moment, also
    // between the two looks.
    if (exists && hasEnded(processId))
        exists = false;
    errno = saved;
    return exists;
}
