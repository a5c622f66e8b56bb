// The shared sync-object folder as it is made: by many first runs at once,
// and beside another user who keeps putting a link at its name.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SquatterSupport.h"
#include "SyncTestSupport.h"
#include "TSException.h"
#include "TSFileManager.h"
#include "TSFilePermissions.h"
#include "TSSystemEnvironment.h"
#include "TSThreadModule.h"

using synctest::TemporaryRoot;

namespace {

// Watches a path from another thread, as another process looking in would,
// and remembers whether it ever showed a folder that others may write in
// but that is not sticky, or a folder with another mode than 01777.
class ModeWatcher {
public:
    explicit ModeWatcher(std::string path) : path(std::move(path)), thread([this] { watch(); }) {}
    ~ModeWatcher() { stop(); }
    void stop() {
        done.store(true);
        if (thread.joinable())
            thread.join();
    }
    bool sawOpenFolder() const { return seen.load(); }
    bool sawOtherMode() const { return seenOtherMode.load(); }

private:
    void watch() {
        while (!done.load()) {
            struct stat status {};
            if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                continue;
            if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
                seen.store(true);
            if ((status.st_mode & 07777) != 01777)
                seenOtherMode.store(true);
        }
    }
    std::string path;
    std::atomic<bool> done{false};
    std::atomic<bool> seen{false};
    std::atomic<bool> seenOtherMode{false};
    std::thread thread;
};

// Starts `count` helpers that each set the folder up when their standard
// input (one pipe for all) ends, lets them all go at once, and gives their
// exit statuses (-1 for one that had to be killed at the deadline).
std::vector<int> raceToMakeTheFolder(int count) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return {};
    const std::string helper = synctest::helperPath();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(gate[0], 0);
            execl(helper.c_str(), helper.c_str(), "folder", static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    std::vector<int> statuses;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (pid_t child : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (done != child) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            statuses.push_back(-1);
        } else {
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
    return statuses;
}

}  // namespace

// Programs that start at once in a new folder all make it or find it made,
// all use it, and none of them (nor anyone looking in) ever sees it open to
// others before it is sticky.
TEST(TSThreadModule, FirstRunsRacingToMakeTheFolderAllUseIt) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TemporaryRoot root;
        ModeWatcher watcher(root.directory);
        const std::vector<int> statuses = raceToMakeTheFolder(16);
        watcher.stop();
        ASSERT_EQ(statuses.size(), 16u);
        for (int status : statuses)
            EXPECT_EQ(status, 0);
        EXPECT_FALSE(watcher.sawOpenFolder()) << "the folder was writable by others and not sticky";
        // A maker that died at any moment would leave the folder as it
        // was seen: never with another mode, so never to be mended.
        EXPECT_FALSE(watcher.sawOtherMode()) << "the folder stood at its name with another mode";
        struct stat status {};
        ASSERT_EQ(lstat(root.directory.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 01777u);
        // The makers that lost left none of their drawn folders behind.
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(root.root))
            entries.push_back(entry.path().string());
        EXPECT_EQ(entries, std::vector<std::string>{root.directory});
        if (HasFailure())
            break;
    }
}

// The generic folder maker: threads that make one new folder at once all
// succeed (the losers find it made), and it ends with the mode asked for.
TEST(TSFileManager, MakersRacingForOneFolderAllSucceed) {
    TemporaryRoot root;
    for (int round = 0; round < 20; ++round) {
        const std::string path = root.root + "/made" + std::to_string(round);
        constexpr int makers = 8;
        std::barrier start(makers);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < makers; ++i)
            threads.emplace_back([&] {
                TSFilePermissions everyone;
                everyone.setReadPermissions(true, true, true);
                everyone.setWritePermissions(true, true, false);
                everyone.setExecutePermissions(true, true, true);
                start.arrive_and_wait();
                try {
                    TSFileManager().createDirectoryWithPermissions(path.c_str(), everyone);
                } catch (const TSException&) {
                    ++failures;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0) << path;
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0775u);
    }
}

// Another user keeps putting a link to a folder of ours at the shared
// folder's name and taking it away again. The set-up never follows it: the
// folder it points to keeps its mode, and the set-up ends with the shared
// folder it made itself or, while their link stands, the user's own.
// The parent is world-writable and sticky, as /tmp is (one that is not
// sticky is refused before anything is looked for in it).
TEST(TSThreadModule, ALinkAtTheSharedFolderIsNeverFollowed) {
    if (!squattest::privilegesCanBeDropped())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    TemporaryRoot root;
    ASSERT_EQ(chmod(root.root.c_str(), 01777), 0);
    const std::string target = root.root + "/theirs-to-aim-at";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    const std::string own = root.directory + "-" + std::to_string(geteuid());

    auto targetUnchanged = [&] {
        struct stat status {};
        return lstat(target.c_str(), &status) == 0 && (status.st_mode & 07777) == 0755 && status.st_uid == 0 &&
               std::filesystem::is_empty(target);
    };
    auto setUpAgain = [] {
        TSResetTemporaryDirectory();
        TSForgetSyncObjectDirectorySetUp();
        return TSSetUpSyncObjectDirectory();
    };

    {
        SCOPED_TRACE("a link planted before the run");
        auto link = squattest::plant("link", root.directory, target);
        ASSERT_EQ(link->readLine(), "ready");
        EXPECT_TRUE(setUpAgain());
        EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), own);
        EXPECT_TRUE(targetUnchanged());
        link->closeInput();
        link->wait();
        ASSERT_EQ(unlink(root.directory.c_str()), 0);
    }

    SCOPED_TRACE("a link that comes and goes");
    // Run by setpriv itself (no timeout between), so the test's kill ends
    // it; it also ends itself after 30 seconds.
    const std::string flipper = "import os, sys, time\n"
                                "target, path = sys.argv[1:3]\n"
                                "print('ready', flush=True)\n"
                                "end = time.monotonic() + 30\n"
                                "while time.monotonic() < end:\n"
                                "    try: os.symlink(target, path)\n"
                                "    except OSError: pass\n"
                                "    try: os.unlink(path)\n"
                                "    except OSError: pass\n";
    std::vector<std::string> command(squattest::asNobody.begin(), squattest::asNobody.begin() + 5);
    for (const std::string& word : {std::string("/usr/bin/python3"), std::string("-c"), flipper, target, root.directory})
        command.push_back(word);
    // Two of them, so the name changes as often as it can.
    synctest::Process flipping(command), flippingToo(command);
    ASSERT_EQ(flipping.readLine(), "ready");
    ASSERT_EQ(flippingToo.readLine(), "ready");
    // At least 200 runs and one that found the folder usable, however slow
    // the machine: the minute is a bound on a set-up that is never usable.
    int shared = 0, ownUsed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int run = 0; (run < 200 || shared + ownUsed == 0) && std::chrono::steady_clock::now() < until; ++run) {
        bool usable = setUpAgain();
        const std::string chosen = TSTemporaryDirectory().c_str();
        if (usable && chosen == own) {
            ++ownUsed;
        } else if (usable) {
            EXPECT_EQ(chosen, root.directory);
            struct stat status {};
            // The folder this run made: ours, sticky, and made again next run.
            ASSERT_EQ(lstat(root.directory.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_EQ(status.st_mode & 07777, 01777u);
            ++shared;
            ASSERT_EQ(rmdir(root.directory.c_str()), 0);
        }
        ASSERT_TRUE(targetUnchanged()) << "run " << run << " changed the folder their link points to";
    }
    EXPECT_GT(shared + ownUsed, 0);
}

namespace {

// Sets the folder up as a program of root's or nobody's would (the sync
// helper, as the first environment does); its exit status and what it
// printed.
std::pair<int, std::string> setUpAs(bool asNobody) {
    std::vector<std::string> command;
    if (asNobody)
        command.assign(squattest::asNobody.begin(), squattest::asNobody.end());
    for (const std::string& word : {std::string("/bin/sh"), std::string("-c"), std::string("exec \"$0\" folder 2>&1"),
                                    synctest::helperPath()})
        command.push_back(word);
    synctest::Process helper(command);
    helper.closeInput();
    std::string said;
    for (std::string line = helper.readLine(); !line.empty(); line = helper.readLine())
        said += line + "\n";
    const int status = helper.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

std::string modeOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return "missing";
    char text[16];
    snprintf(text, sizeof text, "%o", unsigned(status.st_mode));
    return text;
}

}  // namespace

// A shared folder of root's that stands there already is used as it stands,
// by root and by another user, or refused in one line; it never gets a
// mode, whoever runs.
TEST(TSThreadModule, AFolderFoundAtTheNameIsUsedAsItStandsOrRefused) {
    if (!squattest::privilegesCanBeDropped())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    struct Case {
        mode_t mode;
        bool asNobody;
        const char* refusal;  // null: used
    };
    const Case cases[] = {
        {0700, false, nullptr},
        {0700, true, "it is not open to user 65534 (its mode is 0700 and it belongs to user 0)"},
        {0755, true, "it is not open to user 65534 (its mode is 0755 and it belongs to user 0)"},
        {01777, true, nullptr},
        {0777, true, "others can write in it and it is not sticky (its mode is 0777)"},
        {0777, false, "others can write in it and it is not sticky (its mode is 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.asNobody ? " as nobody" : " as root"));
        TemporaryRoot root;
        ASSERT_EQ(chmod(root.root.c_str(), 0711), 0);
        ASSERT_EQ(mkdir(root.directory.c_str(), 0700), 0);
        ASSERT_EQ(chmod(root.directory.c_str(), c.mode), 0);
        const std::string before = modeOf(root.directory);
        const auto [status, said] = setUpAs(c.asNobody);
        if (c.refusal == nullptr)
            EXPECT_EQ(std::make_pair(status, said), std::make_pair(0, std::string()));
        else
            EXPECT_EQ(std::make_pair(status, said),
                      std::make_pair(1, "Tessaron: cannot use the folder " + root.directory + ": " + c.refusal + ".\n"));
        EXPECT_EQ(modeOf(root.directory), before);
    }
}

// Another user keeps exchanging a folder and a link of theirs at the name
// of this user's own folder (the shared one being theirs too): each set-up
// fails, says why in one line (not one for each of its tries), and names
// what it met: a symbolic link, or a folder of theirs, never "not a folder"
// for a link that was there when it was opened.
TEST(TSThreadModule, AnExchangedFolderEndsEachFailedSetUpInOneLineNamingWhatWasThere) {
    if (!squattest::privilegesCanBeDropped())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    TemporaryRoot root;
    ASSERT_EQ(chmod(root.root.c_str(), 01777), 0);
    const std::string own = root.directory + "-" + std::to_string(geteuid());
    // Theirs at the shared name, so the set-up goes to its own folder.
    auto shared = squattest::plant("directory", root.directory);
    ASSERT_EQ(shared->readLine(), "ready");
    // Run by setpriv itself (no timeout between), so the test's kill ends
    // it; it also ends itself after 30 seconds.
    const std::string exchanger = "import ctypes, os, sys, time\n"
                                  "own = sys.argv[1]\n"
                                  "libc = ctypes.CDLL(None, use_errno=True)\n"
                                  "os.mkdir(own); os.chmod(own, 0o777)\n"
                                  "os.symlink('/', own + '.aside')\n"
                                  "print('ready', flush=True)\n"
                                  "end = time.monotonic() + 30\n"
                                  "while time.monotonic() < end:\n"
                                  "    libc.renameat2(-100, own.encode(), -100, (own + '.aside').encode(), 2)\n";
    std::vector<std::string> command(squattest::asNobody.begin(), squattest::asNobody.begin() + 5);
    for (const std::string& word : {std::string("/usr/bin/python3"), std::string("-c"), exchanger, own})
        command.push_back(word);
    synctest::Process exchanging(command);
    ASSERT_EQ(exchanging.readLine(), "ready");
    const std::string line = "Tessaron: cannot use the folder " + own + ": ";
    const std::set<std::string> allowed = {line + "it is a symbolic link.\n",
                                           line + "it belongs to user 65534, not to user 0.\n"};
    std::map<std::string, int> said;
    for (int run = 0; run < 60; ++run) {
        const auto [status, text] = setUpAs(false);
        EXPECT_EQ(status, 1) << text;
        ++said[text];
    }
    for (const auto& [text, runs] : said)
        EXPECT_EQ(allowed.count(text), 1u) << runs << " runs said:\n" << text;
}

// A maker that died between making its drawn folder and renaming it into
// place left it beside the shared folder; the next process's sweep removes
// it, and only it: not a live maker's, not another user's, not one that
// holds anything.
TEST(TSThreadModule, DrawnFoldersThatDeadMakersLeftAreRemoved) {
    TemporaryRoot root;
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string name = std::filesystem::path(root.directory).filename();
    const std::string at = root.root + "/." + name;
    const std::string gone[] = {at + "~" + std::to_string(dead) + "~k7x2qm3n4p5r",
                                at + "-0~" + std::to_string(dead) + "~k7x2qm3n4p5s"};
    const std::string kept[] = {at + "~1~k7x2qm3n4p5t", at + "~" + std::to_string(dead) + "~theirs",
                                at + "~" + std::to_string(dead) + "~full", root.root + "/.other~" + std::to_string(dead) + "~x"};
    for (const std::string& folder : gone)
        ASSERT_EQ(mkdir(folder.c_str(), 01777), 0);
    for (const std::string& folder : kept)
        ASSERT_EQ(mkdir(folder.c_str(), 01777), 0);
    ASSERT_EQ(chown(kept[1].c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((kept[2] + "/x").c_str(), 0700), 0);
    ASSERT_TRUE(TSInitializeThreadModule());
    EXPECT_TRUE(synctest::eventually([&] { return !synctest::exists(gone[0]) && !synctest::exists(gone[1]); }));
    for (const std::string& folder : kept)
        EXPECT_TRUE(synctest::exists(folder)) << folder;
}
