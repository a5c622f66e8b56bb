// A "#!" script file's first line is whatever the file holds: splitting it
// into options must never throw or crash, and the argument vector must come
// out in one of the two shapes a caller relies on (the script recognised,
// or the words left as they were).
#include "ScriptArguments.h"
#include "Settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
using Strings = std::vector<std::string>;

#define CHECK(x) \
    do {         \
        if (!(x)) __builtin_trap(); \
    } while (0)

std::string privateFolder;
void removePrivateFolder() { (void)std::system(("rm -rf '" + privateFolder + "'").c_str()); }
std::string scriptPath() {
    if (privateFolder.empty()) {
        // Every input is written to a file (and flushed to disk by the writers):
        // in memory when the system offers it, or the run crawls.
        struct stat st;
        std::string tmpl = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm/ks-fuzz-XXXXXX" : "/tmp/ks-fuzz-XXXXXX";
        privateFolder = mkdtemp(tmpl.data());
        std::atexit(removePrivateFolder);
    }
    return privateFolder + "/script";
}

// `in` is the argument vector; `plain` and `plainCommand` what becomes of it
// when the file is not taken as a script.
void prepare(const Strings& in, const std::string& path, const Strings& plain, const Strings& plainCommand) {
    SettingsMap.clear();
    Strings args = in, command;
    prepareScriptArguments(args, command);
    const std::string& hashBang = settingValue("#!");
    if (hashBang.empty()) {
        CHECK(args == plain);
        CHECK(command == plainCommand);
        return;
    }
    CHECK(hashBang == path);
    // The script's own command line: its path and every word after it.
    std::size_t at = 1;
    while (at < in.size() && in[at] != path) ++at;
    CHECK(at < in.size());
    CHECK(command == Strings(in.begin() + static_cast<long>(at), in.end()));
    if (at > 0 && in[at - 1] == "-file") {
        // Named with -file: the words stay, the line's options follow them.
        CHECK(args.size() >= in.size());
        CHECK(Strings(args.begin(), args.begin() + static_cast<long>(in.size())) == in);
    } else {
        // Otherwise the line's words, then the script as -file or -script.
        std::size_t n = args.size();
        if (n && args.back() == "-args") --n;
        CHECK(n >= 2 && args[n - 1] == path);
        CHECK(args[n - 2] == "-file" || args[n - 2] == "-script");
        for (const std::string& w : args) CHECK(!w.empty());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string path = scriptPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const Strings hashBang{"/usr/bin/korvanescript", "-print all", path, "x", "y"};
    prepare(hashBang, path, hashBang, {});
    const Strings named{"korvanescript", "-file", path, "a"};
    prepare(named, path, named, {});
    // After -script the file is never read: its words are only split off.
    prepare({"korvanescript", "-script", path, "a"}, path, {"korvanescript", "-script", path}, {path, "a"});
    CHECK(settingValue("#!").empty());
    SettingsMap.clear();
    return 0;
}
