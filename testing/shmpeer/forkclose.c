/* A kernel on the public header that leaves copies of its link's
 * descriptors behind: it connects back (the kernel's link words), sends its
 * first expression, reads the request, forks a child that only sleeps (no
 * exec, so the child holds every descriptor of the link, close-on-exec or
 * not) and closes its link without an answer.
 *
 *   FORKCLOSE_SLEEP    seconds the child sleeps (default 60)
 *   FORKCLOSE_PIDFILE  when set, the child's process id is written there
 *                      before the link is closed, so that a test can end it
 *   FORKCLOSE_HOLD     when set, the child first locks every lock file of
 *                      the link on an open file of its own and keeps the
 *                      locks (whatever its parent does), and the kernel
 *                      lives on after its close as long as the child sleeps
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "tessaron.h"

/* "/proc/self/fd/N", without stdio. */
static void descriptorPath(char path[32], int fd)
{
    static const char prefix[] = "/proc/self/fd/";
    char digits[8];
    int n = 0;
    for (int v = fd; v > 0 && n < 8; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    size_t at = sizeof prefix - 1;
    memcpy(path, prefix, at);
    while (n > 0)
        path[at++] = digits[--n];
    path[at] = '\0';
}

/* Locks, on descriptors of its own, the files this process has open whose
 * names contain "lck" (the link's lock files). Called in a child forked
 * from a process with threads: system calls only, no allocation. Found
 * first, then locked, so that the descriptors opened for the locks are not
 * looked at again. */
static void holdLockFiles(void)
{
    int found[64];
    int count = 0;
    char path[32], target[4096];
    for (int fd = 3; fd < 1024 && count < 64; ++fd) {
        descriptorPath(path, fd);
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length < 3)
            continue;
        target[length] = '\0';
        if (strstr(target, "lck") != NULL)
            found[count++] = fd;
    }
    for (int i = 0; i < count; ++i) {
        descriptorPath(path, found[i]);
        const int own = open(path, O_RDONLY | O_CLOEXEC);
        if (own >= 0)
            (void)flock(own, LOCK_EX);
    }
}

int main(int argc, char **argv)
{
    char *words[16];
    int count = 0;
    for (int i = 1; i + 1 < argc && count + 2 <= 16; ++i) {
        if (strcmp(argv[i], "-linkmode") == 0 || strcmp(argv[i], "-linkname") == 0 ||
            strcmp(argv[i], "-linkprotocol") == 0) {
            words[count++] = argv[i];
            words[count++] = argv[++i];
        }
    }
    TSENV environment = TSCreateEnvironment(NULL);
    if (environment == NULL)
        return 1;
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, count, words, &error);
    if (link == NULL || error != 0 || !TSCompleteConnection(link))
        return 1;
    static const unsigned char prompt[] = "In[1]:= ";
    if (!TSPutFunctionHead(link, "InputNamePacket", 1) || !TSPutStringBytes(link, prompt, 8) ||
        !TSEndPacket(link) || !TSFlushOutput(link))
        return 1;
    if (TSNextPacket(link) == 0)
        return 1;
    (void)TSDiscardPacket(link);
    const char *seconds = getenv("FORKCLOSE_SLEEP");
    const unsigned sleepFor = seconds != NULL ? (unsigned)atoi(seconds) : 60u;
    const int hold = getenv("FORKCLOSE_HOLD") != NULL;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 1;
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        if (hold)
            holdLockFiles();
        (void)!write(ready[1], "", 1);
        sleep(sleepFor);
        _exit(0);
    }
    char byte;
    if (hold && read(ready[0], &byte, 1) != 1)
        return 1;
    const char *pidFile = getenv("FORKCLOSE_PIDFILE");
    if (pidFile != NULL) {
        FILE *out = fopen(pidFile, "we");
        if (out != NULL) {
            fprintf(out, "%d\n", (int)child);
            fclose(out);
        }
    }
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    if (hold)
        sleep(sleepFor);
    return 0;
}
