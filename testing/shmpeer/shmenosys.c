/* shm_open as on a system without POSIX shared memory. */
#include <errno.h>
#include <sys/types.h>

int shm_open(const char *name, int flags, mode_t mode)
{
    (void)name;
    (void)flags;
    (void)mode;
    errno = ENOSYS;
    return -1;
}
