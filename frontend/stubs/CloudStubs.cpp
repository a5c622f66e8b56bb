// Stand-ins until the cloud client is built.
#include "CloudClient.h"

#include <cstdio>

namespace {
// Writes to standard error, so standard output carries none of it, and gives 255 for an int caller
// to return directly as its failure.
int notAvailable(const char* what) {
    std::fprintf(stderr, "%s: not available in this build.\n", what);
    return 255;
}
}  // namespace

int authenticateWithCloud(CloudConnection&) { return notAvailable("Cloud login"); }

std::string postCloudEvaluation(const CloudConnection&, const std::string&, const std::string&, unsigned,
                                const std::string&) {
    // The 255 is dropped here because the result is text: a caller sees only the empty string.
    notAvailable("Cloud evaluation");
    return std::string();
}

// Adds and removes nothing: entries already in the map stay.
void parseCloudEvaluationResponse(std::map<std::string, std::string>&, const std::string&) {}

int callCloudApi(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                 std::string&, const std::string&, unsigned, const std::string&, const CloudConnection*) {
    return notAvailable("Cloud API calls");
}

int downloadCloudFile(std::string&) { return notAvailable("Cloud file download"); }

bool isUuidText(const std::string&) { return false; }
