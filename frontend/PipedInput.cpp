#include "PipedInput.h"

#include "TemporaryFiles.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

bool standardInputIsPiped(int milliseconds) {
    if (isatty(STDIN_FILENO)) return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, milliseconds);
    } while (r < 0 && errno == EINTR);
    // A closed descriptor (POLLNVAL) or a poll error counts as "ready": the
    // read that follows then ends at once.
    return r != 0;
}

namespace {
// Calls `sink` with every block read from standard input until end of file
// or an error.
template <typename Sink>
void drainStandardInput(Sink sink) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!sink(buffer, static_cast<size_t>(n))) return;
    }
}
}  // namespace

std::string pipedStandardInputFile() {
    int fd = -1;
    std::string path = newTemporaryFile(fd);
    if (fd < 0) return std::string();
    if (standardInputIsPiped()) {
        drainStandardInput([fd](const char* data, size_t size) {
            while (size > 0) {
                ssize_t w = write(fd, data, size);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                data += w;
                size -= static_cast<size_t>(w);
            }
            return true;
        });
    }
    close(fd);
    return path;
}

void readPipedStandardInput(std::string& text) {
    if (!standardInputIsPiped()) return;
    std::string all;
    drainStandardInput([&all](const char* data, size_t size) {
        all.append(data, size);
        return true;
    });
    text = std::move(all);
}
