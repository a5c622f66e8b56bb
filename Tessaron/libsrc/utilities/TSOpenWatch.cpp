/*
 * Turns file opens into wake-ups through one inotify descriptor; a descriptor of -1 makes wait() a
 * plain sleep.
 */
#include "TSOpenWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TSTime.h"

TSOpenWatch::TSOpenWatch(std::initializer_list<TSString> paths) {
    descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0)
        return;
    bool any = false;
    // The call stands left of ||, so each path is added even after one has succeeded.
    for (const TSString& path : paths)
        any = ::inotify_add_watch(descriptor, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0 || any;
    if (!any) {
        ::close(descriptor);
        descriptor = -1;
    }
}

TSOpenWatch::~TSOpenWatch() {
    if (descriptor >= 0)
        ::close(descriptor);
}

bool TSOpenWatch::wait(std::uint64_t microseconds) {
    if (descriptor < 0) {
        TSTime::sleepMicroseconds(microseconds);
        return false;
    }
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(microseconds / 1000000);
    limit.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    pollfd events{descriptor, POLLIN, 0};
    const int ready = ::ppoll(&events, 1, &limit, nullptr);
    // A time-out, a signal or an error all give false, so false can come before the limit.
    if (ready <= 0)
        return false;
    // The events only wake; what they name is looked up by the caller.
    alignas(inotify_event) char drained[4096];
    // Reads until the non-blocking descriptor is empty; leftover events would end the next wait at
    // once.
    while (::read(descriptor, drained, sizeof drained) > 0) {
    }
    return true;
}
