#include "TemporaryFiles.h"

#include "CloudBase.h"
#include "Configuration.h"
#include "PipedInput.h"
#include "RunSignals.h"
#include "InterruptRounds.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
class TemporaryFilesTest : public ::testing::Test {
protected:
    TestWorld world{"ks-tmpfiles"};
    const std::string root = world.root();
    void SetUp() override { world.confineUserFolders(); }
    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
    static std::string readFile(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs `body` in a child process whose standard input is `stdinFd`
    // (-1: closed) and returns the child's exit status; a child still
    // running after 60 s is killed (status -1).
    template <typename Body>
    int inChild(int stdinFd, Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (stdinFd >= 0)
                dup2(stdinFd, 0);
            else
                close(0);
            std::exit(body());
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(2000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};
}  // namespace

TEST_F(TemporaryFilesTest, FilesArePrivateUniqueAndRemovedAtExit) {
    std::string list = root + "/paths";
    int rc = inChild(-1, [&] {
        std::string a = newTemporaryFilePath(), b = newTemporaryFilePath();
        std::ofstream(list) << a << "\n" << b << "\n";
        return a != b && exists(a) && exists(b) ? 0 : 1;
    });
    ASSERT_EQ(rc, 0);
    std::istringstream paths(readFile(list));
    std::string a, b;
    paths >> a >> b;
    std::string folder = root + "/cache/Korvane/KorvaneScript/KorvaneScriptTemporary/";
    EXPECT_EQ(a.rfind(folder + "tmp_", 0), 0u);
    EXPECT_EQ(a.size(), folder.size() + 14);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // (In a child: the purge runs once per process.)
    EXPECT_EQ(inChild(-1, [] {
                  int fd = -1;
                  std::string p = newTemporaryFile(fd);
                  struct stat st;
                  bool ok = fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0600 &&
                            temporaryFileRegistry().back() == p;
                  return ok ? 0 : 1;
              }),
              0);
}

TEST_F(TemporaryFilesTest, ATakenNameIsNeverReused) {
    std::string folder = root + "/cache/Korvane/KorvaneScript/KorvaneScriptTemporary/";
    std::string taken = root + "/taken";
    // The names come from rand(): with the same seed the first name is known.
    ASSERT_EQ(inChild(-1, [&] {
                  std::srand(99);
                  std::ofstream(taken) << newTemporaryFilePath();
                  return 0;
              }),
              0);
    std::string first = readFile(taken);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(symlink((root + "/target").c_str(), first.c_str()), 0);
    ASSERT_EQ(inChild(-1, [&] {
                  std::srand(99);
                  std::string p = newTemporaryFilePath();
                  return !p.empty() && p != first ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(exists(root + "/target"));  // the link was never followed
    struct stat st;
    EXPECT_EQ(lstat(first.c_str(), &st), 0);
}

TEST_F(TemporaryFilesTest, PurgeRemovesFilesSixHoursAwayEitherWay) {
    std::string folder = root + "/cache/Korvane/KorvaneScript/KorvaneScriptTemporary/";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    auto make = [&](const char* name, long age) {
        std::string p = folder + name;
        std::ofstream(p) << "x";
        struct timeval t[2];
        gettimeofday(&t[0], nullptr);
        t[0].tv_sec -= age;
        t[1] = t[0];
        utimes(p.c_str(), t);
        return p;
    };
    std::string past = make("tmp_past", 7 * 3600), future = make("tmp_future", -7 * 3600), young = make("tmp_young", 3600);
    int rc = inChild(-1, [] {
        newTemporaryFilePath();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(exists(past));
    EXPECT_FALSE(exists(future));
    EXPECT_TRUE(exists(young));
}

TEST_F(TemporaryFilesTest, PipedInputNeverHangs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "data\0more", 9), 9);
    close(fds[1]);
    std::string copied = root + "/copied";
    ASSERT_EQ(inChild(fds[0], [&] {
                  std::string p = pipedStandardInputFile();
                  std::ifstream in(p, std::ios::binary);
                  std::stringstream s;
                  s << in.rdbuf();
                  std::ofstream(copied, std::ios::binary) << s.str();
                  return 0;
              }),
              0);
    close(fds[0]);
    EXPECT_EQ(readFile(copied), std::string("data\0more", 9));

    // A pipe that stays silent: about 500 ms, then an empty file and an
    // unchanged text. The child times the two calls itself: starting and
    // ending a sanitized child process can take seconds on a loaded
    // machine, and that is not what is measured.
    ASSERT_EQ(pipe(fds), 0);
    std::string took = root + "/took";
    ASSERT_EQ(inChild(fds[0], [&] {
                  auto start = std::chrono::steady_clock::now();
                  std::string text = "unchanged";
                  readPipedStandardInput(text);
                  std::string p = pipedStandardInputFile();
                  auto elapsed = std::chrono::steady_clock::now() - start;
                  std::ofstream(took) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
                  struct stat st;
                  return text == "unchanged" && stat(p.c_str(), &st) == 0 && st.st_size == 0 ? 0 : 1;
              }),
              0);
    // Twice about 500 ms; the bound leaves room for a loaded machine while a
    // wait for the silent pipe to end would never return at all.
    const long milliseconds = std::stol("0" + readFile(took));
    EXPECT_GE(milliseconds, 2 * 500);
    EXPECT_LT(milliseconds, 4000);
    close(fds[0]);
    close(fds[1]);

    int devnull = open("/dev/null", O_RDONLY);
    EXPECT_EQ(inChild(devnull, [] {
                  std::string text = "x";
                  readPipedStandardInput(text);
                  return text.empty() ? 0 : 1;
              }),
              0);
    close(devnull);
    EXPECT_EQ(inChild(-1, [] {
                  std::string text = "x";
                  readPipedStandardInput(text);
                  return pipedStandardInputFile().empty() ? 1 : 0;
              }),
              0);
}

// A signal that ends the run while a temporary file is being made must
// still remove it. Each round interrupts a child the moment its file
// appears in the folder (as a user who sees it would), then at small random
// delays after that, and checks that nothing is left.
TEST_F(TemporaryFilesTest, InterruptWhileAFileIsMadeLeavesNothingBehind) {
    const std::string folder = root + "/cache/Korvane/KorvaneScript/KorvaneScriptTemporary";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    const std::vector<std::string> left =
        interruptWhileFilesAreMade(folder, 50, [] { return !newTemporaryFilePath().empty(); });
    EXPECT_TRUE(left.empty()) << left.size() << " files left behind, the first " << left.front();
}

TEST_F(TemporaryFilesTest, CloudBasePrecedence) {
    EXPECT_EQ(resolveCloudBase("https://a.example"), "https://a.example/");
    // The first use on a fresh machine records the public default.
    EXPECT_EQ(resolveCloudBase("-"), kPublicCloudBase);
    std::string key = "KORVANESCRIPT_CLOUDBASE";
    ASSERT_EQ(readConfigurationValue(key), 0);
    EXPECT_EQ(key, kPublicCloudBase);
    std::string k = "KORVANESCRIPT_CLOUDBASE", v = "https://conf.example";
    ASSERT_EQ(setConfigurationValue(k, v, false), 0);
    EXPECT_EQ(resolveCloudBase(""), "https://conf.example/");
    world.setEnv("KORVANESCRIPT_CLOUDBASE", "x");  // too short: skipped
    EXPECT_EQ(resolveCloudBase("-"), "https://conf.example/");
    world.setEnv("KORVANESCRIPT_CLOUDBASE", "https://env.example/");
    EXPECT_EQ(resolveCloudBase("-"), "https://env.example/");
}
