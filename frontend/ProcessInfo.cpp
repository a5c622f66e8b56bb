/*
 * Reads /proc through bare descriptors into buffers that the caller owns. A folder walk opens the
 * folder, fetches raw entries in batches, steps through each batch by entry length and closes; a
 * file is opened, read up to the buffer's size and closed in one call. Opens may draw on the
 * descriptor reserve, so each close here is followed by a refill.
 */
#include "ProcessInfo.h"

#include "DescriptorReserve.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace process_info {
int openFolder(const char* folder) {
    return withDescriptorReserve([&] { return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

long readEntries(int fd, char* entries, std::size_t size) {
    const long got = syscall(SYS_getdents64, fd, entries, size);
    return got < 0 ? 0 : got;
}

const char* entryName(const char* entries, long at, long& next) {
    const auto* e = reinterpret_cast<const dirent64*>(entries + at);
    // Entries differ in length, so only the entry itself tells where the next begins. The returned
    // name points into the batch and is lost when the next batch overwrites it.
    next = at + e->d_reclen;
    return e->d_name;
}

void closeFolder(int fd) {
    (void)close(fd);
    fillDescriptorReserve();
}

long readInto(const char* path, char* buffer, std::size_t size) {
    const int fd = withDescriptorReserve([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return -1;
    std::size_t have = 0;
    // One byte is kept for the NUL: a size of 1024 takes at most 1023 bytes. `size` must be at
    // least 1, since the NUL is written even when nothing was read.
    while (have + 1 < size) {
        const ssize_t got = read(fd, buffer + have, size - 1 - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    (void)close(fd);
    fillDescriptorReserve();
    buffer[have] = '\0';
    return static_cast<long>(have);
}

long numberAt(const char* c, const char*& end) {
    char* stop = nullptr;
    const long value = std::strtol(c, &stop, 10);
    end = stop;
    // On overflow strtol gives LONG_MAX, which becomes 0 here while `end` still moves past the
    // digits, so a caller's loop goes on.
    return value > 0 && value <= INT_MAX ? value : 0;
}

void childrenListPath(char* path, std::size_t size, pid_t pid, const char* task) {
    if (task)
        (void)snprintf(path, size, "/proc/%d/task/%s/children", static_cast<int>(pid), task);
    else
        (void)snprintf(path, size, "/proc/%d/task", static_cast<int>(pid));
}
}  // namespace process_info

bool readProcessStat(pid_t pid, ProcessStat& p) {
    char path[64], text[1024];
    (void)snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (process_info::readInto(path, text, sizeof text) <= 0) return false;
    // "pid (name) S ppid ...": the name may hold blanks and parentheses,
    // so the fields are counted from the last ')'; the state is field 3,
    // the parent 4, the number of threads 20 and the start time 22.
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] != ' ' || close[2] == '\0') return false;
    p.pid = pid;
    p.state = close[2];
    const char* c = close + 3;
    // Fields before 22 are parsed just to step over them; strtoull also accepts a minus sign, so a
    // field of -1 does not stop the count.
    for (int field = 4; field <= 22; ++field) {
        while (*c == ' ') ++c;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(c, &end, 10);
        if (end == c) return false;
        if (field == 4) p.parent = static_cast<pid_t>(value);
        if (field == 20) p.threads = static_cast<long>(value);
        if (field == 22) p.start = value;
        c = end;
    }
    return true;
}

bool stillRuns(const ProcessStat& p) { return (p.state != 'Z' && p.state != 'X') || p.threads > 1; }

bool childListsExist() {
    static const bool exist = [] {
        char path[96];
        const int self = static_cast<int>(getpid());
        (void)snprintf(path, sizeof path, "/proc/%d/task/%d/children", self, self);
        return access(path, R_OK) == 0;
    }();
    return exist;
}
