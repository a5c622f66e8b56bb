// The front end's own small text parsers on arbitrary bytes: profile value
// unquoting, the /proc stat fields behind implicit profile names, the
// -format value splitting and the options parser itself. None may crash,
// hang or read out of bounds.
#include "Options.h"
#include "PoolProfiles.h"
#include "Settings.h"

#include <cstddef>
#include <cstdlib>
#include <unistd.h>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Option parsing finds the configuration folder: keep it in a private
// folder, never the user's own.
std::string privateFolder;
void removePrivateFolder() { (void)std::system(("rm -rf '" + privateFolder + "'").c_str()); }
void usePrivateFolders() {
    if (!privateFolder.empty()) return;
    char tmpl[] = "/tmp/ks-fuzz-XXXXXX";
    privateFolder = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", (privateFolder + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (privateFolder + "/cache").c_str(), 1);
    unsetenv("KORVANESCRIPT_CONFIGURATIONPATH");
    std::atexit(removePrivateFolder);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usePrivateFolders();
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)unquoteProfileValue(text);

    std::string::size_type cut = text.find('\n');
    std::string stat = text.substr(0, cut);
    std::string proc = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    std::string name;
    (void)implicitProfileNameFrom(stat, proc, 100, 1, name);

    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string w; split >> w && words.size() < 64;) words.push_back(w);
    std::string format, options;
    splitFormatValues(words, format, options);

    // Options that only compute (no files, no listings, no configuration).
    std::vector<std::string> arguments{"korvanescript"};
    for (const std::string& w : words)
        if (w.find("profile") == std::string::npos && w.find("config") == std::string::npos &&
            w.find("dravserver") == std::string::npos && w.find("list") == std::string::npos &&
            w.find("kernel") == std::string::npos && w != "-h" && w.find("help") == std::string::npos)
            arguments.push_back(w);
    (void)argumentsWithoutPasswords(arguments);
    SettingsMap.clear();
    KernelIdentityDescriptors.clear();
    KernelPropertyDescriptors.clear();
    std::vector<std::string> extra, signature;
    // The parser prints its errors, and words that pass the filter above
    // (such as "---h") can still ask for the help text: neither stream is
    // what is fuzzed.
    std::streambuf* savedErr = std::cerr.rdbuf(nullptr);
    std::streambuf* savedOut = std::cout.rdbuf(nullptr);
    (void)parseOptions(arguments, extra, signature);
    std::cout.rdbuf(savedOut);
    std::cout.clear();
    std::cerr.rdbuf(savedErr);
    std::cerr.clear();
    return 0;
}
