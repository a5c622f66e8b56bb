#pragma once
// The python token oracle the token tests check against.

#include <cstdio>
#include <string>

namespace token_test {

// What tests/Tessaron/token_wire.py, the token encoder written from the
// wire format alone, prints for `arguments` (nothing when it cannot run).
inline std::string tokenWireOutput(const std::string& arguments) {
    std::string command = "timeout 120 /usr/bin/python3 '" + std::string(KS_SOURCE_DIR) +
                          "/tests/Tessaron/token_wire.py' " + arguments;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace token_test
