/* Preloaded into a program, it holds the program at the moment a file of a
 * link is about to be made, so that a test can put something at that name
 * first (as another user watching the folder could, by luck):
 *
 *   LINKHOLD_PATTERN  fnmatch pattern of the path to hold at, on its first
 *                     open with O_CREAT (a POSIX segment's path is
 *                     /dev/shm/NAME, held at its shm_open with O_CREAT)
 *   LINKHOLD_EVERY    when set, held at every such open, not only the first
 *   LINKHOLD_PARENT   only in a process whose parent has this id (the
 *                     program the test started, not the ones it starts)
 *   LINKHOLD_SAY      FIFO: the path is written to it as one line
 *   LINKHOLD_GO       FIFO: one byte read from it lets the open go on
 *   LINKHOLD_ENOSYS   when set, shm_open fails with ENOSYS, so the program
 *                     falls back to System V segments and their key files
 *
 * It can also make both ends of a link meet inside a lock as one of them
 * closes, which otherwise happens only now and then:
 *
 *   LINKHOLD_LOCK_PATTERN  fnmatch pattern of the lock files concerned
 *   LINKHOLD_LOCK_PROGRAM  the program (its short name) that keeps such a
 *                          lock LINKHOLD_LOCK_MS milliseconds longer before
 *                          each unlock
 *   LINKHOLD_TRY_MS        in every other program, the first try to take
 *                          such a lock without waiting (a handle's end)
 *                          comes that many milliseconds late, so that the
 *                          other program is inside the lock by then
 *
 * The held open is the real one, made after the byte arrived.
 * Built without the sanitizers: it is loaded before their runtime. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t holding = PTHREAD_MUTEX_INITIALIZER;
static int held;

static void writeAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, text, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        text += put;
        length -= (size_t)put;
    }
}

static void holdAt(const char *path, int flags)
{
    const char *pattern = getenv("LINKHOLD_PATTERN");
    const char *parent = getenv("LINKHOLD_PARENT");
    const char *say = getenv("LINKHOLD_SAY");
    const char *go = getenv("LINKHOLD_GO");
    if ((flags & O_CREAT) == 0 || pattern == NULL || parent == NULL || say == NULL || go == NULL ||
        atol(parent) != (long)getppid() || fnmatch(pattern, path, 0) != 0)
        return;
    pthread_mutex_lock(&holding);
    if (!held || getenv("LINKHOLD_EVERY") != NULL) {
        held = 1;
        /* A signal of the program's own may come while the FIFOs wait
         * for the test; the hold goes on waiting. */
        int out;
        while ((out = open(say, O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (out >= 0) {
            writeAll(out, path, strlen(path));
            writeAll(out, "\n", 1);
            close(out);
        }
        int in;
        while ((in = open(go, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (in >= 0) {
            char byte;
            while (read(in, &byte, 1) < 0 && errno == EINTR) {
            }
            close(in);
        }
    }
    pthread_mutex_unlock(&holding);
}

static int realOpen(const char *name, const char *path, int flags, mode_t mode)
{
    int (*next)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    holdAt(path, flags);
    return realOpen("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    holdAt(path, flags);
    return realOpen("open64", path, flags, mode);
}

int shm_open(const char *name, int flags, mode_t mode)
{
    if (getenv("LINKHOLD_ENOSYS") != NULL) {
        errno = ENOSYS;
        return -1;
    }
    char path[4096];
    snprintf(path, sizeof path, "/dev/shm%s%s", name[0] == '/' ? "" : "/", name);
    holdAt(path, flags);
    int (*next)(const char *, int, mode_t) = (int (*)(const char *, int, mode_t))dlsym(RTLD_NEXT, "shm_open");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(name, flags, mode);
}

/* Whether the open file is a lock file the test named. */
static int concerned(int fd)
{
    const char *pattern = getenv("LINKHOLD_LOCK_PATTERN");
    if (pattern == NULL)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = 0;
    return fnmatch(pattern, path, 0) == 0;
}

static void pauseFor(const char *milliseconds)
{
    long ms = milliseconds != NULL ? atol(milliseconds) : 0;
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

static pthread_mutex_t trying = PTHREAD_MUTEX_INITIALIZER;
static int tried;

int flock(int fd, int operation)
{
    int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const char *program = getenv("LINKHOLD_LOCK_PROGRAM");
    if (program != NULL && concerned(fd)) {
        int saved = errno;
        if (strcmp(program, program_invocation_short_name) == 0) {
            if ((operation & LOCK_UN) != 0)
                pauseFor(getenv("LINKHOLD_LOCK_MS"));
        } else if ((operation & (LOCK_EX | LOCK_NB)) == (LOCK_EX | LOCK_NB)) {
            pthread_mutex_lock(&trying);
            int first = !tried;
            tried = 1;
            pthread_mutex_unlock(&trying);
            if (first)
                pauseFor(getenv("LINKHOLD_TRY_MS"));
        }
        errno = saved;
    }
    return next(fd, operation);
}
