#pragma once
// Another local user for the tests of objects found at our names in the
// shared sync-object folder: nobody, through setpriv (so only as root).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "SyncTestSupport.h"
#include "TSThreadModule.h"

namespace squattest {

inline bool privilegesCanBeDropped() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

// A fresh sync-object folder (01777, so nobody can make names in it) below
// a root nobody can list. A derived SetUp returns at once when IsSkipped().
class SquattedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privilegesCanBeDropped())
            GTEST_SKIP() << "needs root and setpriv to act as another user";
        ASSERT_EQ(chmod(root.root.c_str(), 0711), 0);
        ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    }

    synctest::TemporaryRoot root;
};

// The words that run what follows them as nobody, for 30 seconds at most.
inline const std::vector<std::string> asNobody = {
    "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/timeout", "30"};

// Runs a shell command line as nobody; true when it succeeded.
inline bool nobodyRuns(const std::string& command) {
    const std::string asNobodyLine = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    return synctest::run(asNobodyLine + "/bin/sh -c '" + command + "'") == 0;
}

// Plays the other user, as python3 (whose os module calls the system
// directly): "lock PATH" makes a lock file 0666 and holds flock on it;
// "fifo PATH" makes a FIFO 0666 and keeps its read end open; "file PATH"
// makes a 0666 file saying "theirs"; "locked PATH" the same, write-locked
// with fcntl (the record lock); "link PATH TARGET" a symbolic link;
// "directory PATH" a 0777 folder. Each prints "ready"; at the end of input
// the FIFO's holder prints how many bytes reached it.
inline const char planter[] = R"(
import fcntl, os, sys
mode, path = sys.argv[1:3]
if mode == "lock":
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    os.fchmod(fd, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
elif mode == "fifo":
    os.mkfifo(path, 0o666)
    os.chmod(path, 0o666)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
elif mode in ("file", "locked"):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    os.write(fd, b"theirs\n")
    os.fchmod(fd, 0o666)
    if mode == "locked":
        fcntl.lockf(fd, fcntl.LOCK_EX)
elif mode == "link":
    os.symlink(sys.argv[3], path)
elif mode == "directory":
    os.mkdir(path)
    os.chmod(path, 0o777)
print("ready", flush=True)
sys.stdin.read()
if mode == "fifo":
    try:
        print("bytes", len(os.read(fd, 4096)), flush=True)
    except BlockingIOError:
        print("bytes 0", flush=True)
)";

inline std::unique_ptr<synctest::Process> plant(const std::string& mode, const std::string& path,
                                                const std::string& target = "") {
    std::vector<std::string> command = asNobody;
    for (const char* word : {"/usr/bin/python3", "-c", planter})
        command.push_back(word);
    command.push_back(mode);
    command.push_back(path);
    if (!target.empty())
        command.push_back(target);
    return std::make_unique<synctest::Process>(command);
}

inline std::string refusal(const std::string& path, const std::string& reason) {
    return "Tessaron: cannot use the file " + path + ": " + reason + ".";
}

inline const std::string nobodysNotOurs = "it belongs to user 65534, not to user 0";

}  // namespace squattest
