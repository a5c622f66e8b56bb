// Linked into every test program: the link library's shared folder, and
// whatever the library and the programs a test starts put there, go to a
// folder of this process's own, removed when the process ends. Without it
// the library makes /tmp/Tessaron, a folder every link of the machine
// shares and that no single process may take away.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class ProcessTemporaryFolder {
public:
    ProcessTemporaryFolder() {
        // Given by the test's own environment, or by the test process that
        // started this one (which removes it).
        if (getenv("TESSARON_TMPDIR") != nullptr)
            return;
        char pattern[] = "/tmp/ks-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        // Processes a test runs as another user reach the library's folder
        // inside, as they would reach /tmp/Tessaron; only we may write here.
        (void)chmod(pattern, 0755);
        folder_ = pattern;
        owner_ = getpid();
        setenv("TESSARON_TMPDIR", pattern, 1);
    }
    ~ProcessTemporaryFolder() {
        // A forked child that exits leaves the folder to its parent.
        if (folder_.empty() || getpid() != owner_)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ProcessTemporaryFolder(const ProcessTemporaryFolder&) = delete;
    ProcessTemporaryFolder& operator=(const ProcessTemporaryFolder&) = delete;

private:
    std::string folder_;
    pid_t owner_ = 0;
};

// Made before main, so before the library first looks at the variable.
const ProcessTemporaryFolder processTemporaryFolder;

}  // namespace
