// Stand-ins until the evaluation program and the request kinds are built.
#include "ApiRequests.h"
#include "EvaluationProgram.h"
#include "RequestKinds.h"

#include <cstdio>

namespace {
// Gives 255 after the message, which each int function below passes on unchanged; their string and
// vector arguments stay as the caller left them.
int notAvailable(const char* what) {
    std::fprintf(stderr, "%s: not available in this build.\n", what);
    return 255;
}
}  // namespace

int evaluateRequest(std::string&, std::vector<std::string>&) { return notAvailable("Evaluation"); }

bool readCodeFile(const std::string&, std::string& out, int) {
    // The 255 must not be returned from here: converted to bool it would be true and read as
    // success.
    notAvailable("Reading code files");
    // Without this, text from an earlier read would remain in the caller's string.
    out.clear();
    return false;
}

int runFileRequest(std::vector<std::string>&) { return notAvailable("File requests"); }

int runFunctionRequest(std::vector<std::string>&, std::vector<std::string>&, std::vector<std::string>&) {
    return notAvailable("Function requests");
}

int runDeployedApiRequest(std::vector<std::string>&) { return notAvailable("Deployed API requests"); }

int runNotebookGeneration(std::vector<std::string>&, std::vector<std::string>&) {
    return notAvailable("Notebook generation");
}

int runApiRequest(std::vector<std::string>&, std::vector<std::string>&) { return notAvailable("API requests"); }
