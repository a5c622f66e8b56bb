#pragma once
// Runs a Python check script from a test, with a deadline: the script reads
// the file the test wrote and prints "OK" or the first disagreement.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace foundation_test {

// Writes `input` to a temporary file, runs `timeout <deadline> python3
// <script> <file>` and returns everything it printed (stdout and stderr).
inline std::string runPythonCheck(const std::string& scriptName, const std::string& input,
                                  int deadlineSeconds = 120) {
    char path[] = "/tmp/ts-foundation-XXXXXX";
    int descriptor = mkstemp(path);
    if (descriptor < 0)
        return "cannot create a temporary file";
    close(descriptor);
    {
        std::ofstream out(path, std::ios::binary);
        out << input;
    }
    std::string script = std::string(KS_SOURCE_DIR) + "/tests/Tessaron/" + scriptName;
    std::string command = "timeout " + std::to_string(deadlineSeconds) + " /usr/bin/python3 '" +
                          script + "' '" + path + "' 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, count);
        int status = pclose(pipe);
        if (status != 0 && output.empty())
            output = "python exited with status " + std::to_string(status);
    } else {
        output = "cannot start python3";
    }
    unlink(path);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

}  // namespace foundation_test
