/*
 * Loads DRAVServer connection settings from INI files into the shared settings, derives a file
 * name from the parent process, deletes old files named that way, and stores a kernel id back into
 * a profile for a later run. readPoolProfile settles that the path is a regular file, parses it,
 * and then copies either the continue id and server or the ordinary keys; the continueprofile
 * setting decides which, so it must be set before the call. implicitProfileName gathers the /proc
 * texts and leaves their parsing to implicitProfileNameFrom. Failures come back as -1, and reading
 * or saving a profile also prints one line through fail.
 */
#include "PoolProfiles.h"

#include "SafeFiles.h"
#include "Settings.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {
// Three hours less one second, compared with ">": an age of 10799 is kept, 10800 is deleted.
constexpr long long kImplicitProfileAgeLimit = 10799;

int fail(const char* message) {
    std::cerr << message << std::endl;
    return -1;
}

// Reads until end of file or the limit, because /proc files report no useful size beforehand.
// Longer content is cut off and still counts as success.
bool readWholeFile(const std::string& path, std::string& out, std::size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    bool ok = true;
    while (out.size() < limit) {
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (close(fd) != 0) ok = false;
    return ok;
}
}  // namespace

std::string unquoteProfileValue(const std::string& text) {
    if (text.empty() || (text[0] != '\'' && text[0] != '"')) return text;
    std::string s = text;
    // The order matters, since each pass sees the result of the one before: "\\"" first shrinks to
    // "\"" and then to """, and without the outer characters one quote remains.
    boost::replace_all(s, "\\\\", "\\");
    boost::replace_all(s, "\\\"", "\"");
    boost::replace_all(s, "\\:", ":");
    if (s.size() <= 2) return std::string();
    return s.substr(1, s.size() - 2);
}

int readPoolProfile(const std::string& path, bool start) {
    if (path.empty() || path == "-") return 0;
    if (start) {
        // O_NONBLOCK: a FIFO at the path must not block the run.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
        struct stat st;
        // Checked on the open descriptor, so it is the very file just opened that must be regular.
        // An existing profile keeps its content: the open does not truncate and nothing is
        // written.
        bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0) close(fd);
        if (!regular) return fail("A profile for connecting to DRAVServer could not be created at the provided path.");
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return fail("A profile for connecting to DRAVServer does not exist. A potential cause is that "
                            "profiles saved in a shell session expire after three hours.");
            return fail("A profile for connecting to DRAVServer could not be accessed.");
        }
        if (S_ISDIR(st.st_mode))
            return fail("A profile for connecting to DRAVServer does not exist. A potential cause is that "
                        "profiles saved in a shell session expire after three hours.");
        // Devices and FIFOs are never opened: reading one could block forever.
        if (!S_ISREG(st.st_mode)) return fail("A profile for connecting to DRAVServer could not be accessed.");
    }
    pt::ptree tree;
    try {
        // Throws on a repeated key as well as on a line without "=". A newly created empty file
        // parses to an empty tree.
        pt::read_ini(path, tree);
    } catch (const std::exception&) {
        return fail("A profile for connecting to DRAVServer could not be parsed. The profile is expected to be in "
                    "the INI format.");
    }
    // Looks among the top-level keys alone, with case respected, so keys inside an INI section are
    // not found. A missing key leaves out unchanged.
    auto value = [&tree](const char* key, std::string& out) {
        auto it = tree.find(key);
        if (it == tree.not_found()) return false;
        out = it->second.data();
        return true;
    };
    const std::string& continuing = settingValue("continueprofile");
    if (!continuing.empty() && continuing != "-") {
        std::string id;
        if (!value("KORVANESCRIPT_CONTINUEID", id))
            return fail("A profile for continuing a connection to DRAVServer did not contain the necessary "
                        "information to do so.");
        // The id is stored as written, quotes included, while the server is unquoted. The
        // remaining keys are not read when continuing.
        settingValue("kernelid") = id;
        std::string server;
        if (value("DRAVSERVER", server)) settingValue("dravserver") = unquoteProfileValue(server);
        return 0;
    }
    static const char* const names[][2] = {{"dravserver", "DRAVSERVER"},
                                           {"kernelpool", "KERNELPOOL"},
                                           {"kernelpath", "KERNELPATH"},
                                           {"keepalive", "KEEPALIVE"},
                                           {"reserve", "RESERVE"}};
    for (const auto& n : names) {
        std::string v;
        if (value(n[1], v)) settingValue(n[0]) = unquoteProfileValue(v);
    }
    return 0;
}

// Adds the parent's start, in seconds after boot, to the boot time: 12345 ticks at 100 per second
// are 123 s, and with btime 1700000000 the name holds 1700000123. The start time keeps a reused
// pid from meeting an old profile. name is assigned last, so a failure leaves it unchanged.
int implicitProfileNameFrom(const std::string& parentStat, const std::string& procStat, long ticksPerSecond,
                            int parentPid, std::string& name) {
    // The command name in parentheses may hold blanks and ")": the fields
    // are counted from after the last ")".
    std::string::size_type close = parentStat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(parentStat.substr(close + 1));
    std::string field;
    // Fields 3 (state) to 21 are skipped; field 22 is the start time.
    for (int i = 3; i <= 21; ++i)
        if (!(fields >> field)) return -1;
    // Digits are demanded because strtoull would accept a sign and wrap a negative number.
    if (!(fields >> field) || field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    errno = 0;
    unsigned long long startTicks = std::strtoull(field.c_str(), nullptr, 10);
    if (errno != 0) return -1;
    // Keeps the division below from dividing by zero or by a negative count turned into a huge
    // unsigned one.
    if (ticksPerSecond <= 0) ticksPerSecond = 1;
    unsigned long long startSeconds = startTicks / static_cast<unsigned long long>(ticksPerSecond);

    std::istringstream lines(procStat);
    std::string line;
    bool found = false;
    unsigned long long bootTime = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "btime") != 0) continue;
        std::string::size_type gap = line.find_first_of(" \t");
        if (gap == std::string::npos) return -1;
        std::string number = line.substr(gap + 1);
        std::string::size_type digits = number.find_first_not_of(" \t");
        if (digits == std::string::npos) return -1;
        number = number.substr(digits);
        if (number.empty() || !isdigit(static_cast<unsigned char>(number[0]))) return -1;
        errno = 0;
        bootTime = std::strtoull(number.c_str(), nullptr, 10);
        if (errno != 0 || bootTime == 0) return -1;
        found = true;
        break;
    }
    if (!found) return -1;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "profile_%llu_%d.tmp", startSeconds + bootTime, parentPid);
    name = buffer;
    return 0;
}

int implicitProfileName(std::string& name) {
    int parent = static_cast<int>(getppid());
    std::string stat, procStat;
    if (!readWholeFile("/proc/" + std::to_string(parent) + "/stat", stat, 511)) return -1;
    if (!readWholeFile("/proc/stat", procStat, 1 << 20)) return -1;
    errno = 0;
    // sysconf returns -1 both for an error and for an undefined limit; errno, cleared before,
    // tells them apart. The undefined case goes on and is treated as 1 tick per second.
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks < 0 && errno != 0) return -1;
    return implicitProfileNameFrom(stat, procStat, ticks, parent, name);
}

int purgeImplicitProfiles(const std::string& folder) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    boost::system::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return -1;
        fs::file_status status = it->symlink_status(ec);
        // Another run may remove or rename an entry (its own atomic write)
        // between the listing and this look: it is no failure.
        if (ec == boost::system::errc::no_such_file_or_directory) {
            ec.clear();
            continue;
        }
        if (ec) return -1;
        if (fs::is_directory(status)) continue;
        std::string name = it->path().filename().string();
        if (!boost::starts_with(name, "profile_") || !boost::ends_with(name, ".tmp")) continue;
        struct stat st;
        const std::string path = it->path().string();
        // stat follows links, so a dangling link with a profile's name fails here and is removed.
        // unlink takes away the link, not its target.
        if (stat(path.c_str(), &st) != 0) {
            unlink(path.c_str());
            continue;
        }
        long long nowSeconds = static_cast<long long>(now.tv_sec);
        long long written = static_cast<long long>(st.st_mtime);
        // A file dated in the future is kept. The result of unlink is ignored, so a file that
        // another run has already deleted is no failure.
        if (nowSeconds >= written && nowSeconds - written > kImplicitProfileAgeLimit) unlink(path.c_str());
    }
    if (ec) return -1;
    return 0;
}

int saveContinueIdInProfile(const std::string& path, const std::string& kernelId) {
    static const char kFailed[] =
        "Failed to save in the profile the ID of the exact kernel used for future use by -continueprofile.";
    // A line break in the id would add a line of its own to the INI file. The check comes before
    // the file is opened, and unsigned char keeps bytes from 0x80 up from looking negative.
    for (unsigned char c : kernelId)
        if (c < 0x20 || c == 0x7f) return fail(kFailed);
    // Opening for both directions without creating makes a missing or unwritable profile fail
    // here, though this stream is just read.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) return fail(kFailed);
    std::ostringstream all;
    all << file.rdbuf();
    std::string content = all.str();
    static const std::string key = "KORVANESCRIPT_CONTINUEID=";
    std::string::size_type at = std::string::npos;
    // The key counts only at the start of the content or right after a line break, so the same
    // text inside a longer key or a comment is not taken for it.
    if (content.compare(0, key.size(), key) == 0) {
        at = 0;
    } else {
        std::string::size_type p = content.find("\n" + key);
        if (p != std::string::npos) at = p + 1;
    }
    if (at != std::string::npos) {
        std::string::size_type valueStart = at + key.size();
        std::string::size_type lineEnd = content.find('\n', valueStart);
        if (lineEnd == std::string::npos) lineEnd = content.size();
        content.replace(valueStart, lineEnd - valueStart, kernelId);
    } else {
        // The line breaks in front are needed because the last line of the profile may lack one.
        content += "\n\n#This property-value pair is used by KorvaneScript to save the ID of\n"
                   "#\tthe exact kernel used by -startprofile for future use by -continueprofile\n" +
                   key + kernelId;
    }
    file.close();
    // Rewritten whole through a new file renamed over the old one: a reader
    // or a second run never sees a half-written or mixed profile, and a
    // shorter id leaves no stale bytes behind. A linked profile stays a link.
    const std::string target = finalLinkTarget(path);
    if (target.empty() || !writeFileAtomically(target, content, 0600, true)) return fail(kFailed);
    return 0;
}
