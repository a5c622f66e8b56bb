// The script-support package: the entry point that an evaluation program
// calls after assigning the request's settings.
#pragma once

#include <cstddef>
#include <string>

namespace mk {

struct ScriptSupportState {
    int exitCode = 0;            // from Exit[n] inside the evaluated code
    bool exitRequested = false;  // the evaluated code called Exit or Quit
    bool executed = false;       // the entry point ran
    std::string bufferPath;      // the standard-output buffer file it printed to, if any
};

ScriptSupportState& scriptSupportState();

// Reads the file whole (a final symbolic link is not followed); false when
// it cannot be read or holds more than `limit` bytes.
bool readWholeFile(const std::string& path, std::string& out, size_t limit);

// Writes all of s to fd, going on after interrupted or short writes; stops
// quietly when the descriptor fails.
void writeAll(int fd, const std::string& s);

}  // namespace mk
