#pragma once
#include <string>

// Evaluates `program` on a local kernel started for the purpose (or a pool
// kernel when "dravserver" is set). mode: 0 quiet, 1 normal, 2 verbose;
// timeoutSeconds 0 for none. Returns the evaluation's exit code, -1 on a
// failure of its own. `program` is emptied once sent.
int runKernelSession(std::string& program, int mode, unsigned timeoutSeconds);
