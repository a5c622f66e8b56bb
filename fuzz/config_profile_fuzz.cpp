// The configuration file and pool profiles are INI files a user edits by
// hand: whatever they hold, reading a key, storing one and reading a profile
// must end with a result or a refusal, never a crash. A value stored in a
// file that could be read reads back unchanged.
#include "Configuration.h"
#include "PoolProfiles.h"
#include "Settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
#define CHECK(x) \
    do {         \
        if (!(x)) __builtin_trap(); \
    } while (0)

std::string privateFolder;
void removePrivateFolder() { (void)std::system(("rm -rf '" + privateFolder + "'").c_str()); }
void usePrivateFolder() {
    if (!privateFolder.empty()) return;
    // Every input is written to a file (and flushed to disk by the writers):
    // in memory when the system offers it, or the run crawls.
    struct stat st;
    std::string tmpl = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm/ks-fuzz-XXXXXX" : "/tmp/ks-fuzz-XXXXXX";
    privateFolder = mkdtemp(tmpl.data());
    setenv("XDG_CONFIG_HOME", (privateFolder + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (privateFolder + "/cache").c_str(), 1);
    setenv("KORVANESCRIPT_CONFIGURATIONPATH", (privateFolder + "/KorvaneScript.conf").c_str(), 1);
    std::atexit(removePrivateFolder);
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    usePrivateFolder();
    std::streambuf* saved = std::cerr.rdbuf(nullptr);

    // The configuration file: read keys, then store one and read it back.
    const std::string conf = privateFolder + "/KorvaneScript.conf";
    writeFile(conf, data, size);
    forgetConfigurationFilePath();
    std::string key = "KORVANESCRIPT_KERNELPATH";
    (void)readConfigurationValue(key);
    std::string other = "//KORVANESCRIPT_CLOUDBASE";
    (void)readConfigurationValue(other);
    std::string name = "KORVANESCRIPT_KERNELPATH", value = "/opt/k/Kernel";
    const int stored = setConfigurationValue(name, value, false);
    if (stored == 0) {
        std::string back = "KORVANESCRIPT_KERNELPATH";
        CHECK(readConfigurationValue(back) == 0 && back == "/opt/k/Kernel");
        std::string gone = "//KORVANESCRIPT_KERNELPATH";
        CHECK(readConfigurationValue(gone) == -1);
    }
    std::string suggestion = "KORVANESCRIPT_CLOUDBASE", proposed = "https://cloud.example";
    (void)setConfigurationValue(suggestion, proposed, true);

    // The same bytes as a pool profile, plain and for continuing a kernel.
    const std::string profile = privateFolder + "/profile.ini";
    writeFile(profile, data, size);
    SettingsMap.clear();
    (void)readPoolProfile(profile, false);
    SettingsMap.clear();
    settingValue("continueprofile") = profile;
    (void)readPoolProfile(profile, false);
    if (saveContinueIdInProfile(profile, "kernel-7") == 0) {
        SettingsMap.clear();
        settingValue("continueprofile") = profile;
        (void)readPoolProfile(profile, false);
    }
    SettingsMap.clear();

    std::cerr.rdbuf(saved);
    std::cerr.clear();
    return 0;
}
