#ifndef TSPROCESSINFO_H
#define TSPROCESSINFO_H

#include <sys/types.h>

// The calling process's id.
pid_t TSCurrentProcessId();

// Whether a process of that id exists: the id is above 0 and kill(id, 0)
// succeeds or is refused with EPERM (it exists, owned by another user), and
// it is not a zombie (ended, not yet reaped by its parent).
// Example: TSProcessExists(TSCurrentProcessId()) is true; TSProcessExists(0)
// is false.
bool TSProcessExists(pid_t processId);

#endif
