#include "Configuration.h"

#include "SafeFiles.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace {
std::string keptConfigurationPath;

const char* const kDefaultKeys[] = {"//KORVANESCRIPT_KERNELPATH", "//KORVANESCRIPT_AUTHENTICATIONPATH",
                                    "//KORVANESCRIPT_CLOUDBASE"};

std::string environmentText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The home folder when $HOME is not set: the password database's.
std::string passwordDatabaseHome() {
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir && pw->pw_dir[0] != '\0') return pw->pw_dir;
    return std::string();
}

void reportFileFailure(const std::string& path) {
    std::cerr << "Failed to open configuaration file at path: " << path << std::endl;
}

bool readableAndWritable(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }

bool holdsLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Top-level entries are looked up by their exact name: keys may hold dots.
pt::ptree::assoc_iterator findEntry(pt::ptree& tree, const std::string& key) {
    return tree.find(key);
}

// Reads the file as INI. Only a regular file is read: a FIFO at the path
// would block the run and a device would never end.
void readTree(const std::string& path, pt::ptree& tree) {
    std::string text;
    if (!readRegularFile(path, text, std::numeric_limits<std::size_t>::max(), false))
        throw std::runtime_error("not a readable regular file");
    std::istringstream in(text);
    pt::read_ini(in, tree);
}

// A configuration file that is a symbolic link (kept by a dotfile manager)
// stays one: the new content replaces the link's target, atomically in the
// target's own folder.
void writeTree(const std::string& path, const pt::ptree& tree) {
    std::ostringstream out;
    pt::write_ini(out, tree);
    const std::string target = finalLinkTarget(path);
    if (target.empty() || !writeFileAtomically(target, out.str(), 0644, true))
        throw std::runtime_error("write failed");
}

// Holds the lock file beside the configuration for its lifetime, so that
// the read-modify-write cycles of runs going on at once follow one another
// and none loses another's key. The lock file is owner-only. When it cannot
// be had (a read-only folder) the run goes on unlocked; its write then
// fails on its own if the folder is read-only. The lock is an open file
// description's: it goes with this descriptor alone, so it also keeps apart
// two threads of one run, and closing the descriptor gives it back.
class ConfigurationLock {
public:
    explicit ConfigurationLock(const std::string& configuration) {
        const std::string::size_type slash = configuration.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : configuration.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? configuration : configuration.substr(slash + 1);
        const std::string lockPath = folder + "." + base + ".lock";
        // O_NONBLOCK: a FIFO at the path must not block the run.
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat st {};
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        int rc = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
        if (rc == 0) {
            do {
                rc = fcntl(fd_, F_OFD_SETLKW, &whole);
            } while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ConfigurationLock() {
        if (fd_ >= 0) close(fd_);
    }
    ConfigurationLock(const ConfigurationLock&) = delete;
    ConfigurationLock& operator=(const ConfigurationLock&) = delete;

private:
    int fd_ = -1;
};

// createDefaultConfiguration with the lock held by the caller.
int createDefaultConfigurationLocked(const std::string& path) {
    // Another run may have made the file while this one waited for the
    // lock: its keys are kept.
    if (readableAndWritable(path)) return 0;
    pt::ptree tree;
    for (const char* key : kDefaultKeys) tree.push_back(pt::ptree::value_type(key, pt::ptree()));
    // O_NONBLOCK: a FIFO at the path must not block the run.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    close(fd);
    if (!readableAndWritable(path)) {
        reportFileFailure(path);
        return -1;
    }
    try {
        writeTree(path, tree);
    } catch (const std::exception&) {
        reportFileFailure(path);
        return -1;
    }
    return 0;
}
}  // namespace

std::string userBaseDirectory(bool cache) {
    std::string xdg = environmentText(cache ? "XDG_CACHE_HOME" : "XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg;
    std::string home = environmentText("HOME");
    if (home.empty()) home = passwordDatabaseHome();
    if (home.empty()) return std::string();
    if (home.back() != '/') home += '/';
    return home + (cache ? ".cache" : ".config");
}

std::string configurationFilePath() {
    if (!keptConfigurationPath.empty()) return keptConfigurationPath;
    std::string path = environmentText("KORVANESCRIPT_CONFIGURATIONPATH");
    bool mayCreate = true;
    if (path.empty()) {
        std::string base = userBaseDirectory(false);
        // Without any home folder the path starts at the root; its folders
        // are then not created (nothing is made below "/" on a guess).
        mayCreate = !base.empty() && base != "/";
        path = base + "/Korvane/KorvaneScript/KorvaneScript.conf";
    }
    for (char& c : path)
        if (c == '\\') c = '/';
    std::string::size_type slash = path.rfind('/');
    if (mayCreate && slash != std::string::npos && slash > 0) {
        // createDirectories refuses "" and "/"; a failure shows up later when
        // the file is read or written.
        (void)createDirectories(path.substr(0, slash), 0755);
    }
    keptConfigurationPath = path;
    return path;
}

void forgetConfigurationFilePath() { keptConfigurationPath.clear(); }

int createDefaultConfiguration() {
    const std::string path = configurationFilePath();
    ConfigurationLock lock(path);
    return createDefaultConfigurationLocked(path);
}

int setConfigurationValue(std::string& key, std::string& value, bool suggestionOnly) {
    std::string path = configurationFilePath();
    ConfigurationLock lock(path);
    if (!readableAndWritable(path) && createDefaultConfigurationLocked(path) != 0) {
        value.clear();
        return -3;
    }
    if (holdsLineBreak(key) || holdsLineBreak(value)) {
        std::cerr << "Failed to configure: a key or value cannot contain a line break." << std::endl;
        return -1;
    }
    try {
        pt::ptree tree;
        readTree(path, tree);
        if (suggestionOnly) {
            if (findEntry(tree, key) != tree.not_found()) return 0;
            key = "//" + key;
        } else {
            tree.erase("//" + key);
        }
        auto it = findEntry(tree, key);
        if (it != tree.not_found())
            it->second.data() = value;
        else
            tree.push_back(pt::ptree::value_type(key, pt::ptree(value)));
        writeTree(path, tree);
    } catch (const std::exception&) {
        reportFileFailure(path);
        return -1;
    }
    return 0;
}

int readConfigurationValue(std::string& key) {
    std::string name = key;
    key.clear();
    std::string path = configurationFilePath();
    if (!readableAndWritable(path) && createDefaultConfiguration() != 0) return -3;
    try {
        pt::ptree tree;
        readTree(path, tree);
        auto it = findEntry(tree, name);
        if (it == tree.not_found()) return -1;
        key = it->second.data();
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

void printConfiguration() {
    const std::string path = configurationFilePath();
    if (!isRegularFile(path)) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();  // an empty file sets failbit on `content` only
    std::cerr << content.str() << '\n';
    std::cerr.flush();
}

std::string canonicalFilePath(const std::string& path) {
    if (path.empty()) return std::string();
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}
