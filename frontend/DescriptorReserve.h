#pragma once
// Two descriptors held in reserve for the signal thread. Stopping the
// kernel's processes must work in a process that has run out of
// descriptors (a kernel that made the front end's link library open many):
// a call that fails for want of one gives a reserve back for a moment and
// tries again, and the reserve is taken again once the descriptor it
// needed is closed. Signal thread only; allocates nothing.
#include <cerrno>

// Takes the reserve again where a descriptor of it was given back.
void fillDescriptorReserve();

// Closes one descriptor of the reserve; false when none is left.
bool giveBackOneReserved();

// `call()` returns a new descriptor or -1 with errno; where it failed for
// want of a descriptor, it is tried again with each reserve given back.
template <typename Call>
int withDescriptorReserve(Call&& call) {
    int fd = call();
    while (fd < 0 && (errno == EMFILE || errno == ENFILE) && giveBackOneReserved()) fd = call();
    return fd;
}
