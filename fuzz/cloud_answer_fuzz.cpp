// Everything the cloud service sends back is read by these functions; none
// may fail, loop or read outside the text, whatever arrives.
#include "CloudAnswers.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> entries;
    parseCloudEvaluationAnswer(entries, text, size % 2 == 0);

    CloudLoginAnswer login;
    (void)scanCloudLoginAnswer(text, login);

    std::string output = text;
    const long status = size == 0 ? 200 : 100 + data[0] * 2;
    (void)interpretApiAnswerText(size > 1 && data[1] == 'o' ? "https://c/oauth/authorize/cloud" : "https://c/api",
                                 status, 0, output);

    (void)decodeBase64IfPure(text);
    (void)cloudDownloadUrl(text, "https://cloud.example.org/");
    return 0;
}
