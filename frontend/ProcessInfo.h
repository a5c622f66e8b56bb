#pragma once
// What /proc says of processes: one reader of a process's line
// (/proc/<pid>/stat) and of the numbered entries of a folder and the
// children a process lists. Nothing here allocates, so the signal thread
// may read /proc whatever another thread holds (an allocator's lock in a
// program that forks without exec). A descriptor that cannot be had is
// taken from the descriptor reserve.
#include <cstddef>
#include <sys/types.h>

struct ProcessStat {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;
    long threads = 0;
    // Clock ticks after boot: with the number, what tells one process from
    // a later one that was given the same number.
    unsigned long long start = 0;
};

// The line of `pid`; false when the process is gone.
[[nodiscard]] bool readProcessStat(pid_t pid, ProcessStat& p);

// A zombie leader whose other threads run on is still running: the thread
// group lives, and a signal to its number reaches them.
[[nodiscard]] bool stillRuns(const ProcessStat& p);

// Whether the system lists each thread's children (/proc/<pid>/task/<tid>/
// children): the tree is then found from a process downwards, at a cost
// that depends on its size alone, not on how many processes run.
[[nodiscard]] bool childListsExist();

// Calls `use(const char* name)` for each entry of `folder` whose name is a
// number.
template <typename Use>
void forEachNumberedEntry(const char* folder, Use&& use);

// Calls `use(pid_t child)` for each child that a thread of `pid` lists
// (childListsExist). `buffer` holds one list at a time: one read takes a
// list whole where it fits, since a list read in pieces can skip an entry
// when an earlier one ends in between.
template <typename Use>
void forEachListedChild(pid_t pid, char* buffer, std::size_t size, Use&& use);

// ---------------------------------------------------------------------------
// Implementation of the templates.
namespace process_info {
// Opens `folder` as a directory (with the reserve); -1 when it cannot.
int openFolder(const char* folder);
// The next batch of entries of the directory `fd` into `entries`; the
// number of bytes, 0 at the end.
long readEntries(int fd, char* entries, std::size_t size);
// The name of the entry at `at` in a batch and the offset of the next.
const char* entryName(const char* entries, long at, long& next);
void closeFolder(int fd);
// Reads `path` into `buffer` (at most its size less one, NUL-terminated);
// the length, or -1.
long readInto(const char* path, char* buffer, std::size_t size);
// The number at `c` and where it ends; `end` == `c` where there is none.
long numberAt(const char* c, const char*& end);
void childrenListPath(char* path, std::size_t size, pid_t pid, const char* task);
}  // namespace process_info

template <typename Use>
void forEachNumberedEntry(const char* folder, Use&& use) {
    const int fd = process_info::openFolder(folder);
    if (fd < 0) return;
    alignas(8) char entries[4096];
    for (long got; (got = process_info::readEntries(fd, entries, sizeof entries)) > 0;) {
        for (long at = 0, next = 0; at < got; at = next) {
            const char* name = process_info::entryName(entries, at, next);
            if (name[0] >= '0' && name[0] <= '9') use(name);
        }
    }
    process_info::closeFolder(fd);
}

template <typename Use>
void forEachListedChild(pid_t pid, char* buffer, std::size_t size, Use&& use) {
    char folder[64];
    process_info::childrenListPath(folder, sizeof folder, pid, nullptr);
    forEachNumberedEntry(folder, [&](const char* task) {
        char path[128];
        process_info::childrenListPath(path, sizeof path, pid, task);
        if (process_info::readInto(path, buffer, size) <= 0) return;
        for (const char* c = buffer; *c;) {
            const char* end = c;
            const long child = process_info::numberAt(c, end);
            if (end == c) {
                ++c;
                continue;
            }
            if (child > 0) use(static_cast<pid_t>(child));
            c = end;
        }
    });
}
