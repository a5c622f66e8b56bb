/*
 * Looks for a kernel executable in several places in turn and keeps the first one that passes.
 * `locateKernel` caches the result of `searchForKernel`, which asks the settings first, then the
 * program's own folder, PATH and two fixed paths. Candidates from these sources are judged by
 * `checkKernelCandidate`, which applies the edition filter and, beside the program, the layout
 * rules. A path found by searching is handed to the configuration as a suggestion, while a bad
 * explicit setting ends the process.
 */
#include "KernelDiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "Configuration.h"

namespace fs = std::filesystem;

namespace {

const char* const kKernelName = "KorvaneKernel";
// Searched for as literal text, so the spacing and quotes must match the product file exactly.
const char* const kEngineProductId = "ProductIDName \"KorvaneEngine\"";
const char* const kProductInfo = "Configuration/Licensing/ProductInfo.txt";
// Compared with the folder two levels above the candidate file, not with its direct parent.
const char* const kProductFolders[] = {"Ostrandelle",    "Binaries",           "Korvane Desktop",
                                       "Korvane Engine", "Korvane QVX Player", "Korvane Research"};

// A folder passes the execute test too, but it is no program to start.
bool executable(const std::string& path) {
    // stat follows symbolic links, so a link that leads to a folder is refused too.
    struct stat st;
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// True when the folder holds a product information file naming the Engine.
bool namesEngine(const fs::path& folder) {
    fs::path info = folder / kProductInfo;
    std::error_code ec;
    if (!fs::is_regular_file(info, ec)) return false;
    std::ifstream in(info, std::ios::binary);
    if (!in) return false;
    std::uintmax_t size = fs::file_size(info, ec);
    if (ec) return false;
    // Callers don't see this throw: `checkKernelCandidate` catches it and refuses the candidate.
    if (size > static_cast<std::uintmax_t>(INT64_MAX)) throw std::runtime_error("File size exceeds max read size");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(kEngineProductId) != std::string::npos;
}

// Climbs from the candidate's folder to the root: for /opt/E/Executables/KorvaneKernel it asks
// /opt/E/Executables, /opt/E, /opt and /. The climb works on the path text, so a link is judged by
// where it lies and not by its target. A relative path ends the loop when its parent becomes
// empty.
bool insideEngineInstallation(const fs::path& candidate) {
    fs::path folder = candidate.parent_path();
    while (!folder.empty()) {
        if (namesEngine(folder)) return true;
        fs::path up = folder.parent_path();
        if (up == folder) break;  // the root is its own parent here
        folder = up;
    }
    return false;
}

std::string layoutCandidate(const std::string& candidate) {
    std::vector<std::string> elements;
    for (const auto& e : fs::path(candidate)) elements.push_back(e.string());
    size_t n = elements.size();
    // Counts from 1 at the file name, so 2 is its folder. A path that is too short gives "", which
    // matches no folder name.
    auto fromEnd = [&](size_t k) { return k <= n ? elements[n - k] : std::string(); };
    if ((fromEnd(2) == "MacOS" || fromEnd(2) == "Executables") && executable(candidate)) return candidate;
    if (n <= 2) return "";
    bool productFolder = false;
    for (const char* name : kProductFolders) productFolder = productFolder || fromEnd(3) == name;
    if (!productFolder) return "";
    static const std::string kBinaries = "SystemFiles/Kernel/Binaries";
    // Takes the last match, so the same names higher up don't cut the root short.
    // /opt/K/SystemFiles/Kernel/Binaries/Linux/KorvaneKernel passes the folder test through
    // "Binaries", is cut to "/opt/K/" and becomes /opt/K/Executables/KorvaneKernel if that can be
    // run.
    size_t at = candidate.rfind(kBinaries);
    if (at != std::string::npos) {
        std::string sibling = candidate.substr(0, at) + "Executables/" + kKernelName;
        if (executable(sibling)) return sibling;
    }
    return executable(candidate) ? candidate : "";
}

// Replaces the candidate by its canonical form when it has one.
std::string canonicalised(const std::string& candidate) {
    std::string canonical;
    return resolveKernelCandidate(candidate, canonical) ? canonical : candidate;
}

void recordSuggestion(const std::string& path) {
    std::string key = "KORVANESCRIPT_KERNELPATH";
    std::string value = path;
    // A configuration file that cannot be written does not fail the lookup.
    (void)setConfigurationValue(key, value, true);
}

// `kernelFromSettings` relies on this not returning. It prints the value as the user gave it, not
// its canonical form.
[[noreturn]] void unusablePath(const char* source, const std::string& value) {
    std::fprintf(stderr, "Unable to use path provided by %s KORVANESCRIPT_KERNELPATH: %s\n", source, value.c_str());
    std::fflush(stderr);
    std::exit(255);
}

}  // namespace

std::string checkKernelCandidate(const std::string& candidate, bool engineOnly, bool fromProgramFolder) {
    try {
        if (fs::path(candidate).empty()) return "";
        // Tested on the candidate as given, before the layout rules may swap it for its sibling in
        // Executables.
        if (engineOnly && !insideEngineInstallation(fs::path(candidate))) return "";
        if (!fromProgramFolder) return executable(candidate) ? candidate : "";
        return layoutCandidate(candidate);
    } catch (...) {
        return "";
    }
}

bool resolveKernelCandidate(const std::string& candidate, std::string& canonical) {
    try {
        // Checked without the edition filter, so a kernel of another edition still resolves and
        // its caller can tell it from an unusable path.
        if (checkKernelCandidate(candidate, false, false).empty()) return false;
        std::error_code ec;
        fs::file_status st = fs::status(candidate, ec);
        if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return false;
        fs::path c = fs::canonical(candidate, ec);
        if (ec) return false;
        canonical = c.string();
        return true;
    } catch (...) {
        return false;
    }
}

std::string programFolder() {
    std::error_code ec;
    // This link leads to the real executable, so starting the program through a symbolic link
    // still gives the installation folder.
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) return "";
    return self.parent_path().string();
}

bool searchPathForKernel(std::string& path, bool engineOnly) {
    const char* env = std::getenv("PATH");
    if (!env) return false;
    std::string all = env;
    size_t start = 0;
    // For "/a:/b" the starts are 0 and 3, then 6, which is past the size of 5 and ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string piece = all.substr(start, end - start);
        start = end + 1;
        // Shells read an empty entry as the current folder; here it is skipped.
        if (piece.empty()) continue;
        if (piece.back() != '/') piece += '/';
        std::string candidate = piece + kKernelName;
        if (!checkKernelCandidate(candidate, engineOnly, false).empty()) {
            path = candidate;
            return true;
        }
    }
    return false;
}

std::string kernelFromSettings(bool engineOnly) {
    if (const char* env = std::getenv("KORVANESCRIPT_KERNELPATH")) {
        std::string candidate = canonicalised(env);
        if (!checkKernelCandidate(candidate, engineOnly, false).empty()) return candidate;
        // A working kernel of another edition is no error for an Engine-only
        // lookup: the other sources may still hold an Engine.
        if (!(engineOnly && !checkKernelCandidate(candidate, false, false).empty()))
            unusablePath("environment variable", env);
    }
    // Weaker than the variable above: an unusable value is passed over and the configuration is
    // asked next.
    if (const char* env = std::getenv(kKernelName)) {
        std::string candidate = canonicalised(env);
        if (!checkKernelCandidate(candidate, engineOnly, false).empty()) return candidate;
    }
    // Goes in as the key and, when the read returns 0, comes back as the stored value.
    std::string value = "KORVANESCRIPT_KERNELPATH";
    if (readConfigurationValue(value) == 0 && !value.empty()) {
        std::string candidate = canonicalised(value);
        if (!checkKernelCandidate(candidate, engineOnly, false).empty()) return candidate;
        // A working kernel of the wrong edition isn't an error, and "" lets `searchForKernel` go
        // on to the other places.
        if (engineOnly && !checkKernelCandidate(candidate, false, false).empty()) return "";
        unusablePath("configuration file setting", value);
    }
    return "";
}

std::string searchForKernel(bool engineOnly) {
    std::string found = kernelFromSettings(engineOnly);
    if (!found.empty()) return found;

    std::string folder = programFolder();
    if (!folder.empty()) {
        found = checkKernelCandidate(folder + "/" + kKernelName, engineOnly, true);
        if (!found.empty()) {
            recordSuggestion(found);
            return found;
        }
    }
    std::string onPath;
    if (searchPathForKernel(onPath, engineOnly)) {
        // PATH entries are checked before links are resolved, the fixed paths below after. Either
        // way the resolved path is what gets recorded.
        found = canonicalised(onPath);
        recordSuggestion(found);
        return found;
    }
    for (const char* fixed : {"/usr/local/bin/KorvaneKernel", "/usr/bin/korvane"}) {
        found = checkKernelCandidate(canonicalised(fixed), engineOnly, false);
        if (!found.empty()) {
            recordSuggestion(found);
            return found;
        }
    }
    return "";
}

namespace {
// Index 0 is for any edition, 1 for Engine only. An unset slot means not searched yet, while ""
// means searched without success, so a failed search isn't repeated either.
std::optional<std::string> locatedKernels[2];
}

std::string locateKernel(bool engineOnly) {
    std::optional<std::string>& slot = locatedKernels[engineOnly ? 1 : 0];
    if (!slot) slot = searchForKernel(engineOnly);
    return *slot;
}

void forgetLocatedKernels() {
    for (auto& slot : locatedKernels) slot.reset();
}
