// Linked into every test program: the link library's shared folder, and
// whatever the library and the programs a test starts put there, go to a
// folder of this process's own, removed when the process ends. Without it
// the library makes /tmp/Tessaron, a folder every link of the machine
// shares and that no single process may take away.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
        // The programs this process started may still be ending (a launched
        // link's program after its link closed, one a test stopped with a
        // signal), and one still setting up its link library makes the
        // folder again, with every missing folder above its own: they end
        // first (within a bound; a zombie has ended).
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (liveChildren() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ProcessTemporaryFolder(const ProcessTemporaryFolder&) = delete;
    ProcessTemporaryFolder& operator=(const ProcessTemporaryFolder&) = delete;

private:
    // Whether a process whose parent is this one is still running.
    bool liveChildren() const {
        DIR* processes = opendir("/proc");
        if (processes == nullptr)
            return false;
        bool found = false;
        while (dirent* entry = readdir(processes)) {
            if (found || entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            // "pid (name) state ppid ...": the name may hold blanks.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == owner_ &&
                state != 'Z' && state != 'X')
                found = true;
        }
        closedir(processes);
        return found;
    }

    std::string folder_;
    pid_t owner_ = 0;
};

// Made before main, so before the library first looks at the variable.
const ProcessTemporaryFolder processTemporaryFolder;

}  // namespace
