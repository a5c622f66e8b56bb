#include "TSProcessInfo.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

pid_t TSCurrentProcessId()
{
    return ::getpid();
}

bool TSProcessExists(pid_t processId)
{
    if (processId <= 0)
        return false;
    return ::kill(processId, 0) == 0 || errno == EPERM;
}
