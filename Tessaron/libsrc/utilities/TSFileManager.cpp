#include "TSFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "TSException.h"


namespace {

// Descriptors that carry the locks taken by lockFileAtPath, by path text.
// The locks are open-file-description locks: they belong to the kept
// descriptor only, so closing some other descriptor of the same file (which
// the callers do between lock and unlock) leaves them in place.
struct LockRegistry {
    std::mutex mutex;
    std::map<TSString, int> descriptors;
};

LockRegistry& lockRegistry()
{
    static LockRegistry* registry = new LockRegistry; // lives until exit, used from any thread
    return *registry;
}

struct flock wholeFile(short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    return fl;
}

// Opens an existing file for reading and writing, or creates it with mode
// 0666 exactly (fchmod, so the process umask is neither used nor changed).
// Never follows a symbolic link in the last component.  -1 with errno set on
// failure.
int openOrCreateLockFile(const char* path)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            if (::fchmod(fd, 0666) != 0) {
                int saved = errno;
                ::close(fd);
                errno = saved;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // Someone created it between our two opens: open theirs.
    }
    errno = EAGAIN;
    return -1;
}

// Real-id access test by mode bits, as the link library defines it: the
// owner's, group's and others' bits are alternatives.
bool modeGrants(const struct stat& st, mode_t userBit, mode_t groupBit, mode_t otherBit)
{
    return ((st.st_mode & userBit) && ::getuid() == st.st_uid) ||
           ((st.st_mode & groupBit) && ::getgid() == st.st_gid) || (st.st_mode & otherBit);
}

enum class StatResult { ok, missing, failed };

StatResult statPath(const TSString& path, struct stat& st)
{
    if (::stat(path.c_str(), &st) == 0)
        return StatResult::ok;
    return errno == ENOENT ? StatResult::missing : StatResult::failed;
}

TSString currentDirectory()
{
    for (size_t size = 4096;; size += 4096) {
        std::vector<char> buffer(size);
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            return TSString(buffer.data());
        if (errno != ERANGE)
            TS_THROW("getcwd failed in TSFileManager::isDeletableFileAtPath", 4, errno);
    }
}

// The text after the last "/", or the whole path.
TSString lastComponent(const TSString& path)
{
    size_t slash = path.rfind('/');
    return slash == TSString::npos ? path : path.substr(slash + 1);
}

struct MkdirMessages {
    const char* permission;
    const char* exists;
    const char* missing;
    const char* readOnly; // null: EROFS is an "other" failure
    const char* other;
};

constexpr MkdirMessages kCreateDirectoryMessages = {
    "Permission error from mkdir in TSFileManager::createDirectoryAtPath",
    "Object exists error from mkdir in TSFileManager::createDirectoryAtPath",
    "The path or a component of the path does not exist in TSFileManager::createDirectoryAtPath",
    nullptr,
    "mkdir failed in TSFileManager::createDirectoryAtPath",
};

constexpr MkdirMessages kCreateDirectoryWithPermissionsMessages = {
    "Permission error from mkdir in TSFileManager::createDirectoryWithPermissions",
    "Object exists error from mkdir in TSFileManager::createDirectoryWithPermissions",
    "The path or a component of the path does not exist in TSFileManager::createDirectoryWithPermissions",
    "mkdir(): The path or a component of the path exists in a read only file system",
    "Mkdir error",
};

void makeDirectory(const TSString& path, mode_t mode, const MkdirMessages& messages)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    // Made owner-only first: until the mode is set on the checked folder
    // below, no one can write in it, so a folder meant to be shared and
    // sticky is never seen writable by others without the sticky bit.
    if (::mkdir(path.c_str(), S_IRWXU) != 0) {
        int err = errno;
        // Another process made it in between: it is there, as asked.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return;
        switch (err) {
        case EACCES: TS_THROW(messages.permission, 23, err);
        case EEXIST: TS_THROW(messages.exists, 24, err);
        case ENOENT: TS_THROW(messages.missing, 25, err);
        case EROFS:
            if (messages.readOnly)
                TS_THROW(messages.readOnly, 27, err);
            break;
        default: break;
        }
        TS_THROW(messages.other, 4, err);
    }
    // mkdir applied the umask; give the folder exactly the mode asked for
    // without touching the process-wide umask (other threads may be creating
    // files at this moment). The mode goes only to the folder this call made:
    // opened without following a link, and checked to be a folder of this
    // user's, in case the name was swapped in between.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    bool made = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (!made || ::fchmod(fd, mode) != 0) {
        err = made ? errno : (fd >= 0 ? EEXIST : err);
        if (fd >= 0)
            ::close(fd);
        TS_THROW(messages.other, 4, err);
    }
    ::close(fd);
}

} // namespace

TSString TSPathSeparator()
{
    return TSString("/");
}

void TSFileManager::lockFileAtPath(const TSString& path)
{
    LockRegistry& registry = lockRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        if (registry.descriptors.count(path))
            return; // this process holds it already; record locks do not stack
    }
    int fd = openOrCreateLockFile(path.c_str());
    if (fd < 0)
        TS_THROW("Open failed in TSFileManager::lockFileAtPath", 4, errno);
    struct flock fl = wholeFile(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        TS_THROW("Fcntl F_SETLKW failed in TSFileManager::lockFileAtPath", 4, err);
    }
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto inserted = registry.descriptors.emplace(path, fd);
    if (!inserted.second)
        ::close(fd); // another thread of ours took it meanwhile; one holder is enough
}

void TSFileManager::unlockFileAtPath(const TSString& path)
{
    LockRegistry& registry = lockRegistry();
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        auto it = registry.descriptors.find(path);
        if (it != registry.descriptors.end()) {
            fd = it->second;
            registry.descriptors.erase(it);
        }
    }
    if (fd < 0) {
        // Not locked through us.  Report a path that cannot be opened, but do
        // not create a file merely to unlock it.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT)
                return;
            TS_THROW("Open failed in TSFileManager::unlockFileAtPath", 4, errno);
        }
    }
    struct flock fl = wholeFile(F_UNLCK);
    int rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        TS_THROW("Fcntl F_SETLKW failed in TSFileManager::unlockFileAtPath", 4, err);
}

bool TSFileManager::isFileAtPathLocked(const TSString& path)
{
    {
        LockRegistry& registry = lockRegistry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        if (registry.descriptors.count(path))
            return false; // ours, and a write lock excludes every other
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        TS_THROW("Open failed in TSFileManager::isFileAtPathLocked", 4, errno);
    }
    struct flock fl = wholeFile(F_WRLCK);
    int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        TS_THROW("Fcntl F_GETLK failed in TSFileManager::isFileAtPathLocked", 4, err);
    return fl.l_type != F_UNLCK;
}

bool TSFileManager::fileExistsAtPath(const TSString& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == EACCES || errno == ENOTDIR)
        return false;
    TS_THROW("Stat failed in TSFileManager::fileExistsAtPath", 4, errno);
}

bool TSFileManager::objectExistsAtPath(const TSString& path)
{
    struct stat st;
    switch (statPath(path, st)) {
    case StatResult::ok: return true;
    case StatResult::missing: return false;
    default: TS_THROW("stat failed in TSFileManager::objectExistsAtPath", 4, errno);
    }
}

bool TSFileManager::objectAtPathIsDirectory(const TSString& path)
{
    struct stat st;
    switch (statPath(path, st)) {
    case StatResult::ok: return S_ISDIR(st.st_mode);
    case StatResult::missing: return false;
    default: TS_THROW("stat failed in TSFileManager::objectAtPathIsDirectory", 4, errno);
    }
}

void TSFileManager::deleteFileAtPath(const TSString& path)
{
    if (!fileExistsAtPath(path))
        return;
    lockFileAtPath(path);
    int rc = ::unlink(path.c_str());
    int err = errno;
    // The kept descriptor is released; the unlinked file is not re-created.
    unlockFileAtPath(path);
    if (rc == 0 || err == ENOENT)
        return;
    if (err == EACCES || err == EPERM)
        TS_THROW("Permission error from unlink in TSFileManager::deleteFileAtPath", 23, err);
    TS_THROW("Unlink error in TSFileManager::deleteFileAtPath", 4, err);
}

bool TSFileManager::isReadableFileAtPath(const TSString& path)
{
    struct stat st;
    switch (statPath(path, st)) {
    case StatResult::ok: return modeGrants(st, S_IRUSR, S_IRGRP, S_IROTH);
    case StatResult::missing: return false;
    default: TS_THROW("stat failed in TSFileManager::isReadableFileAtPath", 4, errno);
    }
}

bool TSFileManager::isWriteableFileAtPath(const TSString& path)
{
    struct stat st;
    switch (statPath(path, st)) {
    case StatResult::ok: return modeGrants(st, S_IWUSR, S_IWGRP, S_IWOTH);
    case StatResult::missing: return false;
    default: TS_THROW("stat failed in TSFileManager::isWriteableFileAtPath", 4, errno);
    }
}

bool TSFileManager::isExecutableFileAtPath(const TSString& path)
{
    struct stat st;
    switch (statPath(path, st)) {
    case StatResult::ok: return modeGrants(st, S_IXUSR, S_IXGRP, S_IXOTH);
    case StatResult::missing: return false;
    default: TS_THROW("stat failed in TSFileManager::isExecutableFileAtPath", 4, errno);
    }
}

bool TSFileManager::isDeletableFileAtPath(const TSString& path)
{
    TSString directory;
    size_t slash = path.rfind('/');
    if (!path.empty() && slash != TSString::npos)
        directory = slash == 0 ? TSString("/") : path.substr(0, slash); // "/name" lies in "/"
    else
        directory = currentDirectory();
    struct stat st;
    switch (statPath(directory, st)) {
    case StatResult::ok: return modeGrants(st, S_IWUSR, S_IWGRP, S_IWOTH);
    case StatResult::missing: return false;
    default: TS_THROW("stat failed in TSFileManager::isDeletableFileAtPath", 4, errno);
    }
}

bool TSFileManager::setAccessPermissionsForObjectAtPath(const TSString& path, const TSFilePermissions& permissions)
{
    return ::chmod(path.c_str(), permissions.mode()) == 0;
}

TSFilePermissions TSFileManager::getAccessPermissionsForObjectAtPath(const TSString& path)
{
    struct stat st;
    switch (statPath(path, st)) {
    case StatResult::ok: return TSFilePermissions::fromMode(st.st_mode);
    case StatResult::missing: TS_THROW("File does not exist", 6, 0);
    default: TS_THROW("stat failed in TSFileManager::getAccessPermissionsForObjectAtPath", 4, errno);
    }
}

void TSFileManager::createDirectoryAtPath(const TSString& path)
{
    makeDirectory(path, 0755, kCreateDirectoryMessages);
}

void TSFileManager::createDirectoryWithPermissions(const TSString& path, const TSFilePermissions& permissions)
{
    makeDirectory(path, permissions.mode(), kCreateDirectoryWithPermissionsMessages);
}

std::optional<TSString> TSFileManager::parentDirectoryOfPath(const TSString& path)
{
    if (path.empty())
        TS_THROW("File path is empty", 26, 0);
    size_t slash = path.rfind('/');
    if (slash == TSString::npos || slash == 0)
        return std::nullopt;
    return path.substr(0, slash);
}

void TSFileManager::createDirectoriesAtPath(const TSString& path)
{
    std::optional<TSString> parent = parentDirectoryOfPath(path);
    if (parent && !objectAtPathIsDirectory(*parent))
        createDirectoriesAtPath(*parent);
    createDirectoryAtPath(path);
}

void TSFileManager::createDirectoriesWithPermissions(const TSString& path, const TSFilePermissions& permissions)
{
    std::optional<TSString> parent = parentDirectoryOfPath(path);
    if (parent && !objectAtPathIsDirectory(*parent))
        createDirectoriesWithPermissions(*parent, permissions);
    createDirectoryWithPermissions(path, permissions);
}

TSStringList TSFileManager::searchPathDirectories()
{
    TSStringList result;
    const char* value = ::getenv("PATH");
    if (value == nullptr)
        return result;
    TSString path(value);
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        if (colon == TSString::npos) {
            result.push_back(path.substr(start));
            return result;
        }
        result.push_back(path.substr(start, colon - start));
        start = colon + 1;
    }
}

TSStringList TSFileManager::entriesOfDirectoryAtPath(const TSString& path)
{
    TSStringList result;
    if (!objectAtPathIsDirectory(path))
        return result;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return result;
    while (struct dirent* entry = ::readdir(dir))
        result.push_back(TSString(entry->d_name));
    ::closedir(dir);
    return result;
}

bool TSFileManager::fileExistsAtPathOrInSearchPath(const TSString& path)
{
    if (fileExistsAtPath(path))
        return true;
    TSString name = lastComponent(path);
    if (name.empty())
        return false;
    for (const TSString& directory : searchPathDirectories()) {
        // An empty entry would make "/" + name, a file of the root folder,
        // which is not what an empty PATH entry ever meant: skip it.
        if (!directory.empty() && fileExistsAtPath(directory + "/" + name))
            return true;
    }
    return false;
}

std::optional<TSString> TSFileManager::executableFileAtPathOrInSearchPath(const TSString& path)
{
    // Only regular files count: a folder with search permission is no program.
    auto qualifies = [this](const TSString& candidate) {
        return fileExistsAtPath(candidate) && isExecutableFileAtPath(candidate);
    };
    if (qualifies(path))
        return path;
    TSString name = lastComponent(path);
    if (name.empty())
        return std::nullopt;
    for (const TSString& directory : searchPathDirectories()) {
        if (directory.empty())
            continue;
        TSString candidate = directory + "/" + name;
        if (qualifies(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool TSFileManager::isExecutableFileAtPathOrInSearchPath(const TSString& path)
{
    return executableFileAtPathOrInSearchPath(path).has_value();
}

TSString TSFileManager::programPathFromCommandLine(const TSString& commandLine)
{
    TSString word;
    TSString quoted;
    bool inQuote = false;
    const size_t n = commandLine.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    for (size_t i = 0; i < n; ++i) {
        char c = commandLine[i];
        TSString& target = inQuote ? quoted : word;
        if (c == '\'' || c == '"') {
            if (inQuote) {
                word += quoted;
                quoted.clear();
            }
            inQuote = !inQuote;
        } else if (c == '\\') {
            if (i + 1 >= n) {
                target += '\\';
                break;
            }
            char next = commandLine[++i];
            if (isBlank(next)) {
                target += next;
            } else {
                target += '\\';
                target += next;
            }
        } else if (isBlank(c) && !inQuote) {
            break;
        } else {
            target += c;
        }
    }
    return word; // an unclosed quote's text is dropped
}

void TSFileManager::closeInheritedDescriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
}
