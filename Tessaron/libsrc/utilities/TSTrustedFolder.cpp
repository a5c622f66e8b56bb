#include "TSTrustedFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "TSProcessInfo.h"
#include "TSRandomString.h"
#include "TSRefusalText.h"

namespace {

// Root may own a trusted folder as well as this user.
std::string ownerProblem(uid_t owner) { return TSNotOwnersReason(owner, ::geteuid(), true).c_str(); }

// The path's components in order; empty ones and "." dropped.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string workingDirectory() {
    for (std::size_t size = 4096; size <= (1u << 20); size *= 2) {
        std::vector<char> buffer(size);
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            return buffer.data();
        if (errno != ERANGE)
            break;
    }
    return {};
}

// A folder on the way, by its descriptor and the path it was reached by.
struct Step {
    int descriptor;
    std::string path;
};

void closeAll(std::vector<Step>& steps) {
    for (const Step& step : steps)
        ::close(step.descriptor);
    steps.clear();
}

// The folder `name` in `parent`, opened without following a link and
// checked on its descriptor; -1 with errno (ELOOP or ENOTDIR: not a
// folder; `status` then shows what stood there), or -1 with errno 0 and
// `problem` set when it is not trusted.
int openStep(int parent, const std::string& name, std::string& problem, struct stat& status) {
    bool found = false;
    int descriptor = TSOpenFolderAt(parent, name, O_PATH, status, found);
    if (descriptor < 0)
        return -1;
    problem = TSFolderTrustProblem(status);
    if (!problem.empty()) {
        ::close(descriptor);
        errno = 0;
        return -1;
    }
    return descriptor;
}

// Gives the folder `name` in `parent`, just made here, exactly `mode` on
// its descriptor, opened without following a link and checked to be a
// folder of this user's (the umask plays no part). 0, or the errno (EPERM
// when what was opened is not a folder of ours).
int setModeOfMadeFolder(int parent, const std::string& name, mode_t mode) {
    struct stat status {};
    bool found = false;
    const int descriptor = TSOpenFolderAt(parent, name, O_RDONLY, status, found);
    if (descriptor < 0)
        return errno;
    int error = 0;
    if (status.st_uid != ::geteuid())
        error = EPERM;
    else if (::fchmod(descriptor, mode) != 0)
        error = errno;
    ::close(descriptor);
    return error;
}

// Makes the folder `name` in `parent` with `firstMode`, then gives it
// `mode` as above. 0, or the errno.
int makeFolderWithMode(int parent, const std::string& name, mode_t firstMode, mode_t mode) {
    if (::mkdirat(parent, name.c_str(), firstMode) != 0)
        return errno;
    return setModeOfMadeFolder(parent, name, mode);
}

// A missing folder on the way, made 0755 exactly. Made straight at its
// name: a maker that dies before the mode is set leaves it with a mode the
// umask narrowed, no wider, and nothing beside it. 0, or the errno.
int makeFolderOnTheWay(int parent, const std::string& name) { return makeFolderWithMode(parent, name, 0755, 0755); }

void removeDrawnFolder(int parent, const std::string& drawn) {
    (void)::unlinkat(parent, drawn.c_str(), AT_REMOVEDIR);
}

// The drawn name's maker, from ".<name>~<pid>~<random>"; 0 when the entry
// is not such a name.
pid_t drawnFolderMaker(const std::string& entry, const std::string& name) {
    const std::string prefix = "." + name;
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const std::size_t first = entry.find('~', prefix.size());
    const std::size_t second = first == std::string::npos ? first : entry.find('~', first + 1);
    if (second == std::string::npos || second == first + 1 || second - first > 11)
        return 0;
    long long maker = 0;
    for (std::size_t i = first + 1; i < second; ++i) {
        if (entry[i] < '0' || entry[i] > '9')
            return 0;
        maker = maker * 10 + (entry[i] - '0');
    }
    return maker > 0 && maker <= INT_MAX ? pid_t(maker) : 0;
}

}  // namespace

int TSOpenFolderAt(int parent, const std::string& name, int flags, struct stat& status, bool& found) {
    found = false;
    int error = ENOENT;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int descriptor = ::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor >= 0) {
            if (::fstat(descriptor, &status) == 0) {
                found = true;
                return descriptor;
            }
            error = errno;
            ::close(descriptor);
            errno = error;
            return -1;
        }
        error = errno;
        if (error == ENOENT)
            break;
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;  // gone since: looked for afresh
            error = errno;
            break;
        }
        found = true;
        // No folder when it was opened, but one now: it changed between
        // the two, and is opened again.
        if (!S_ISDIR(status.st_mode) || (error != ENOTDIR && error != ELOOP))
            break;
    }
    errno = error;
    return -1;
}

std::string TSNotAFolderProblem(const struct stat& status) {
    if (S_ISLNK(status.st_mode))
        return "it is a symbolic link";
    if (S_ISDIR(status.st_mode))
        return "it keeps being exchanged for something else while it is opened";
    return "it is not a folder";
}

std::string TSFolderTrustProblem(const struct stat& status) {
    if (!S_ISDIR(status.st_mode))
        return TSNotAFolderProblem(status);
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return ownerProblem(status.st_uid);
    if ((status.st_mode & S_ISVTX) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string((status.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
               " can write in it and it is not sticky (its mode is " + TSModeText(status.st_mode).c_str() + ")";
    return {};
}

int TSOpenTrustedFolder(const std::string& given, TSFolderRefusal& refusal) {
    std::string path = given;
    if (path.empty() || path[0] != '/') {
        const std::string here = workingDirectory();
        if (here.empty()) {
            refusal = {given, "the working directory cannot be read"};
            return -1;
        }
        path = here + "/" + path;
    }
    std::vector<Step> steps;
    auto refuse = [&](const std::string& folder, const std::string& reason) {
        closeAll(steps);
        refusal = {folder, reason};
        return -1;
    };
    {
        int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            return refuse("/", std::strerror(errno));
        struct stat status {};
        std::string problem = ::fstat(root, &status) == 0 ? TSFolderTrustProblem(status) : std::strerror(errno);
        steps.push_back({root, "/"});
        if (!problem.empty())
            return refuse("/", problem);
    }
    std::deque<std::string> pending = components(path);
    int linksFollowed = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            // The folder above was checked on the way down.
            if (steps.size() > 1) {
                ::close(steps.back().descriptor);
                steps.pop_back();
            }
            continue;
        }
        const Step& top = steps.back();
        const std::string here = joined(top.path, name);
        std::string problem;
        int descriptor = -1;
        struct stat status {};
        // A folder removed between its making and its opening is made
        // again; someone who keeps removing it gets a few tries.
        for (int attempt = 0; attempt < 8; ++attempt) {
            descriptor = openStep(top.descriptor, name, problem, status);
            if (descriptor >= 0 || errno != ENOENT)
                break;
            const int made = makeFolderOnTheWay(top.descriptor, name);
            if (made != 0 && made != EEXIST)
                return refuse(here, std::strerror(made));
        }
        if (descriptor >= 0) {
            steps.push_back({descriptor, here});
            continue;
        }
        if (!problem.empty())
            return refuse(here, problem);
        const int error = errno;
        const bool seen = error == ELOOP || error == ENOTDIR;
        if (seen && S_ISLNK(status.st_mode)) {
            // In a trusted folder a link of root's or ours cannot have been
            // put or changed by anyone else; another user's can.
            if (status.st_uid != 0 && status.st_uid != ::geteuid())
                return refuse(here, "it is a symbolic link and " + ownerProblem(status.st_uid));
            if (++linksFollowed > 40)
                return refuse(here, std::strerror(ELOOP));
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(top.descriptor, name.c_str(), target, sizeof target);
            if (length <= 0 || std::size_t(length) >= sizeof target)
                return refuse(here, length < 0 ? std::strerror(errno) : "its link target is too long");
            const std::string to(target, std::size_t(length));
            std::deque<std::string> rest = components(to);
            pending.insert(pending.begin(), rest.begin(), rest.end());
            if (to[0] == '/') {
                while (steps.size() > 1) {
                    ::close(steps.back().descriptor);
                    steps.pop_back();
                }
            }
            continue;
        }
        return refuse(here, seen ? TSNotAFolderProblem(status) : std::strerror(error));
    }
    const int folder = steps.back().descriptor;
    steps.pop_back();
    closeAll(steps);
    return folder;
}

int TSMakeFolderInPlace(int parent, const std::string& name, mode_t mode) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string drawn =
            "." + name + "~" + std::to_string(TSCurrentProcessId()) + "~" + TSRandomString(12).characters();
        if (::mkdirat(parent, drawn.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        // The mode goes on the descriptor of the folder we made, checked to
        // be that folder; the umask plays no part.
        int error = setModeOfMadeFolder(parent, drawn, mode);
        if (error == ENOENT)
            continue;  // a sweep took it for a dead maker's
        if (error != 0) {
            removeDrawnFolder(parent, drawn);
            return error;
        }
        if (::renameat2(parent, drawn.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        error = errno;
        removeDrawnFolder(parent, drawn);
        if (error == ENOENT)
            continue;
        if (error != EINVAL && error != ENOSYS)
            return error;
        // No rename without replacing here: the folder is made at its name,
        // and only the folder made here gets the mode.
        return makeFolderWithMode(parent, name, 0700, mode);
    }
    return EAGAIN;
}

void TSRemoveLeftoverFolders(const std::string& parentPath, const std::string& name) {
    const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    std::vector<std::string> leftovers;
    const int listing = ::dup(parent);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr && listing >= 0)
        ::close(listing);
    while (entries != nullptr) {
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr)
            break;
        const pid_t maker = drawnFolderMaker(entry->d_name, name);
        if (maker != 0 && maker != TSCurrentProcessId() && !TSProcessExists(maker))
            leftovers.emplace_back(entry->d_name);
    }
    if (entries != nullptr)
        ::closedir(entries);
    for (const std::string& leftover : leftovers) {
        struct stat status {};
        // Only an empty folder of ours goes: rmdir removes nothing else.
        if (::fstatat(parent, leftover.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == ::geteuid())
            removeDrawnFolder(parent, leftover);
    }
    ::close(parent);
}
