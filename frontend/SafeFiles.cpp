/*
 * Creates folders, reads regular files up to a limit, resolves symbolic links and replaces files
 * through a temporary copy, telling failures by the return value and errno. A replacement runs
 * through createExclusiveFile, writeAll, fchmod, fsync and close before rename puts the copy in
 * place. As rename replaces a link at the path itself, finalLinkTarget has to run first when the
 * file behind the link is meant.
 */
#include "SafeFiles.h"

#include "RunSignals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool createDirectories(const std::string& path, mode_t mode) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    std::string::size_type slash = p.rfind('/');
    // A slash at position 0 means the parent is the root, and the empty prefix would be refused
    // above.
    if (slash != std::string::npos && slash > 0) {
        if (!createDirectories(p.substr(0, slash), mode)) return false;
    }
    if (mkdir(p.c_str(), mode) == 0) return true;
    // Another process may have made the folder since the stat above; a plain file of that name
    // still fails.
    if (errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return false;
}

int createExclusiveFile(const std::string& path, mode_t mode) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool readRegularFile(const std::string& path, std::string& out, std::size_t limit, bool noFollow) {
    out.clear();
    // O_NONBLOCK lets the open of a FIFO return at once, so that fstat can refuse it.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    int fd = open(path.c_str(), flags);
    if (fd < 0) return false;
    struct stat st;
    // fstat checks the opened file itself, so a change at the path in between does not matter.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    char buffer[8192];
    while (out.size() < limit) {
        // With limit 10000 a full first read of 8192 bytes leaves 1808 to ask for; a longer file
        // is cut and still returns true.
        std::size_t want = std::min(sizeof buffer, limit - out.size());
        ssize_t n = read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
bool writeAll(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// A random suffix that does not touch rand(): the C generator's sequence
// belongs to the temporary names and the signing nonces.
std::string uniqueSuffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[12];
    arc4random_buf(bytes, sizeof bytes);
    std::string s;
    for (unsigned char b : bytes) s += digits[b % 36];
    return s;
}
}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         bool keepMode) {
    std::string::size_type slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (keepMode) {
        struct stat st;
        // lstat keeps a link from passing on its target's mode; 07777 drops the file type bits.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = (slash == std::string::npos ? std::string() : folder) + "." + base + "." +
                          uniqueSuffix() + ".tmp";
        // The run's end by a signal waits until the new file is in place or the
        // temporary copy is gone again: a signal that ended the run in
        // between would leave the copy (perhaps credentials) behind.
        RunEndHeld held;
        // The copy stays private to its owner until fchmod, which the umask does not affect, sets
        // the final mode.
        int fd = createExclusiveFile(tmp, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // fsync comes before rename, so that the new name does not reach the disk ahead of the
        // content.
        bool ok = writeAll(fd, content) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
        // close stands first so that it runs after a failure too.
        ok = (close(fd) == 0) && ok;
        if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    errno = EEXIST;
    return false;
}

std::string finalLinkTarget(const std::string& path) {
    std::string current = path;
    // Hop 40 still gets its lstat, so a chain of exactly 40 links resolves.
    for (int hop = 0; hop <= 40; ++hop) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char buffer[PATH_MAX];
        const ssize_t n = readlink(current.c_str(), buffer, sizeof buffer);
        // readlink adds no terminator and cuts silently, so a full buffer counts as too long.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
            if (n >= 0) errno = ENAMETOOLONG;
            return std::string();
        }
        std::string target(buffer, static_cast<std::size_t>(n));
        const std::string::size_type slash = current.rfind('/');
        if (target.front() != '/' && slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        current = target;
    }
    errno = ELOOP;
    return std::string();
}
