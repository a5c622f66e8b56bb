#include "TemporaryFiles.h"

#include "CloudCredentials.h"
#include "RunSignals.h"
#include "SafeFiles.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {
// Owned by the exit handler, which frees it after removing the files: no
// destructor of a static object can run before it.
std::vector<std::string>* registry = nullptr;
bool purged = false;

struct RegistryInitialiser {
    RegistryInitialiser() {
        registry = new std::vector<std::string>();
        std::atexit(removeTemporaryFiles);
    }
};
RegistryInitialiser registryInitialiser;

constexpr double kStaleSeconds = 21600.0;
}  // namespace

std::string temporaryDirectory() { return authenticationDirectory() + "KorvaneScriptTemporary/"; }

void purgeTemporaryFiles() {
    if (purged) return;
    purged = true;
    std::time_t now = std::time(nullptr);
    std::string folder = temporaryDirectory();
    try {
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            struct stat st;
            // An entry that went away meanwhile (another run purging) is skipped.
            if (lstat(it->path().c_str(), &st) != 0) continue;
            double age = std::difftime(now, st.st_mtime);
            if (age > kStaleSeconds || age < -kStaleSeconds) fs::remove(it->path());
        }
    } catch (const fs::filesystem_error&) {
    }
}

std::string newTemporaryFile(int& fd) {
    fd = -1;
    purgeTemporaryFiles();
    std::string folder = temporaryDirectory();
    (void)createDirectories(folder, 0700);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "tmp_" + randomAlphanumericString(10);
        // A signal that ends the run removes the file too, but only once it
        // is recorded: held back from before the file exists until then, a
        // signal cannot end the run in between and leave the file behind.
        RunEndHeld held;
        fd = createExclusiveFile(path, 0600);
        if (fd >= 0) {
            (void)rememberFileForSignals(path.c_str());
            if (registry) registry->push_back(path);
            return path;
        }
        if (errno != EEXIST) break;
    }
    return std::string();
}

std::string newTemporaryFilePath() {
    int fd = -1;
    std::string path = newTemporaryFile(fd);
    if (fd >= 0) close(fd);
    return path;
}

const std::vector<std::string>& temporaryFileRegistry() {
    static const std::vector<std::string> none;
    return registry ? *registry : none;
}

void removeTemporaryFiles() {
    if (!registry) return;
    for (const std::string& path : *registry) std::remove(path.c_str());
    forgetFilesForSignals();
    delete registry;
    registry = nullptr;
}
