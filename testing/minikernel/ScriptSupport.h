// The script-support package: the entry point that an evaluation program
// calls after assigning the request's settings.
#pragma once

#include <string>

namespace mk {

struct ScriptSupportState {
    int exitCode = 0;            // from Exit[n] inside the evaluated code
    bool exitRequested = false;  // the evaluated code called Exit or Quit
    bool executed = false;       // the entry point ran
};

ScriptSupportState& scriptSupportState();

// Writes all of s to fd, going on after interrupted or short writes; stops
// quietly when the descriptor fails.
void writeAll(int fd, const std::string& s);

}  // namespace mk
