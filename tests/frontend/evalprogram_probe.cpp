// A test helper: runs korvanescript's own entry point on its command line,
// but instead of evaluating a finished program it prints "mode=M timeout=T",
// a line break and the program on standard output, and ends at once with 0,
// keeping the run's temporary files so a test can look at the piped-input
// file the program names. A request that fails before its program is built
// ends with its usual status.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EntryPoint.h"
#include "EvaluationProgram.h"

int main(int argc, char** argv) {
    setProgramInterceptor([](const std::string& program, int mode, int timeout) {
        std::printf("mode=%d timeout=%d\n", mode, timeout);
        std::fwrite(program.data(), 1, program.size(), stdout);
        std::fflush(stdout);
        ::_exit(0);
        return 0;
    });
    return korvaneMain(argc, argv);
}
