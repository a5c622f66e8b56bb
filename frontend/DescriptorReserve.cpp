/*
 * Keeps up to two /dev/null descriptors open, so that closing one frees a slot; -1 marks an empty
 * place.
 */
#include "DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
int reservedDescriptors[2] = {-1, -1};
}  // namespace

void fillDescriptorReserve() {
    for (int& fd : reservedDescriptors)
        if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool giveBackOneReserved() {
    for (int& fd : reservedDescriptors) {
        if (fd < 0) continue;
        (void)close(fd);
        fd = -1;
        return true;
    }
    return false;
}
