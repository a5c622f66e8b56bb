// Named locks and FIFOs between processes, their name records, and the
// clean-up of what a killed process left behind.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "SyncTestSupport.h"
#include "TSException.h"
#include "TSFileLockingMutexHandle.h"
#include "TSPthreadMutexHandle.h"
#include "TSThreadsFactory.h"

using namespace synctest;

namespace {

TSData bytesOf(const std::string& text) { return TSData(text.data(), text.size()); }

std::string textOf(TSData& data) {
    const unsigned char* bytes = data.getBytes();
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), data.getTotalLength());
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string failureOf(const std::function<void()>& action, int* code = nullptr) {
    try {
        action();
    } catch (const TSException& failure) {
        if (code != nullptr)
            *code = failure.code();
        return failure.message().c_str();
    }
    return "no exception";
}

// Record files of the folder, by name.
std::vector<std::string> recordFiles(const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (TSSyncObjectNameRecordManager::isRecordFileName(entry.path().filename().c_str()))
            found.push_back(entry.path().string());
    return found;
}

}  // namespace

TEST(TSSyncObjectNameRecordFileFormat, ReadsAndWritesRecordFiles) {
    TSData file = bytesOf("4711\nabc:FM\nxyz:QQ\nnocolon");
    TSSyncObjectNameRecordList records = TSSyncObjectNameRecordFileFormat::readRecords(file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.front(), TSSyncObjectNameRecord("", "abc", 3, 4711));
    EXPECT_EQ(records.back(), TSSyncObjectNameRecord("", "xyz", 0, 4711));
    EXPECT_EQ(textOf(*TSSyncObjectNameRecordFileFormat::writeRecords(records)), "4711\nabc:FM\n");

    TSData empty;
    EXPECT_TRUE(TSSyncObjectNameRecordFileFormat::readRecords(empty).empty());
    EXPECT_EQ(TSSyncObjectNameRecordFileFormat::writeRecords({})->getTotalLength(), 0u);

    int code = 0;
    EXPECT_EQ(failureOf([] {
                  (void)TSSyncObjectNameRecordFileFormat::writeRecords(
                      {TSSyncObjectNameRecord("", "a", 3, 5), TSSyncObjectNameRecord("", "b", 3, 6)});
              }, &code),
              "Process ids do not match.");
    EXPECT_EQ(code, 15);

    TSData longest = bytesOf("1\n" + std::string(508, 'n') + ":FM\n");  // 511 characters
    EXPECT_EQ(TSSyncObjectNameRecordFileFormat::readRecords(longest).size(), 1u);
    TSData tooLong = bytesOf("1\n" + std::string(509, 'n') + ":FM\n");
    EXPECT_EQ(failureOf([&] { (void)TSSyncObjectNameRecordFileFormat::readRecords(tooLong); }, &code),
              "Sync object name record exceeds buffer size");
    EXPECT_EQ(code, 70);
}

TEST(TSSyncObjectNameRecordManager, RecordFileNamesAndSafeObjectNames) {
    const struct {
        const char* name;
        bool recordFile;
    } files[] = {{"ts123-abcdefghijklmnopqrst.rec", true}, {"ts-x.rec", true},
                 {"ts12a-x.rec", false}, {"ts123.rec", false}, {"ts123-x.rec.bak", false},
                 {"xs123-x.rec", false}};
    for (const auto& one : files)
        EXPECT_EQ(TSSyncObjectNameRecordManager::isRecordFileName(one.name), one.recordFile) << one.name;

    const struct {
        const char* name;
        bool safe;
    } names[] = {{"queue-k7x2q", true}, {"a.b", true}, {"../x", false}, {"..", false},
                 {"a/b", false}, {"", false}, {"x..", false}};
    for (const auto& one : names)
        EXPECT_EQ(TSIsSafeSyncObjectName(one.name), one.safe) << one.name;
}

TEST(TSSyncObjectNameRecordManager, SameRecordTwiceGoesWithOneRemoval) {
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    TSSyncObjectNameRecordManager manager(root.directory.c_str());
    manager.addRecordForName("one", TSSyncObjectFileMutex);
    manager.addRecordForName("one", TSSyncObjectFileMutex);
    manager.addRecordForName("two", TSSyncObjectFifoCondition);
    auto files = recordFiles(root.directory);
    ASSERT_EQ(files.size(), 1u);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(fileText(files[0]), pid + "\none:FM\none:FM\ntwo:FC\n");
    struct stat status {};
    ASSERT_EQ(stat(files[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    manager.removeRecordForName("one", TSSyncObjectFileMutex);
    EXPECT_EQ(fileText(files[0]), pid + "\ntwo:FC\n");
    manager.removeRecordForName("two", TSSyncObjectFifoCondition);
    EXPECT_FALSE(exists(files[0]));
}

TEST(TSFileLockingMutexHandle, TwoProcessesExcludeEachOther) {
    TemporaryRoot root;
    Process helper({helperPath(), "hold", "shared-lock", "helper-fifo"});
    ASSERT_EQ(helper.readLine(), "ready");
    const std::string lockFile = root.directory + "/shared-lock";

    struct stat status {};
    ASSERT_EQ(stat(root.directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 01777u);
    ASSERT_EQ(lstat(lockFile.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(fileText(lockFile), "FillerBytes\n");
    ASSERT_EQ(lstat((root.directory + "/helper-fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // util-linux flock agrees that the helper holds it.
    EXPECT_EQ(run("flock -n " + lockFile + " true"), 1);

    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> ours(factory.createMutexHandleWithName("shared-lock", 0, false));
    std::atomic<bool> taken{false};
    std::thread locker([&] {
        ours->Lock();
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken.load()) << "both processes hold the lock";
    helper.writeLine("unlock");
    EXPECT_EQ(helper.readLine(), "unlocked");
    EXPECT_TRUE(eventually([&] { return taken.load(); }));
    locker.join();
    EXPECT_TRUE(ours->LockedQ());
    EXPECT_EQ(run("flock -n " + lockFile + " true"), 1);
    EXPECT_EQ(fileText(lockFile).size(), 12u);  // opening it again did not grow it
    ours->Unlock();
    EXPECT_EQ(run("flock -n " + lockFile + " true"), 0);
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
    ours.reset();
    EXPECT_FALSE(exists(lockFile));
}

namespace {

// While `first` holds its lock, `second` waits for it; it gets it once
// `first` lets go.
void expectExclusion(TSMutexHandle& first, TSMutexHandle& second) {
    first.Lock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        second.Lock();
        taken = true;
        second.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load()) << "both held the lock at once";
    first.Unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

}  // namespace

TEST(TSFileLockingMutexHandle, TwoHandlesOnOneNameInOneProcessExcludeEachOther) {
    TemporaryRoot root;
    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> first(factory.createFileLockingMutexHandleWithName("twice"));
    std::unique_ptr<TSMutexHandle> second(factory.createFileLockingMutexHandleWithName("twice"));
    EXPECT_EQ(fileText(root.directory + "/twice"), "FillerBytes\n");
    expectExclusion(*first, *second);
}

// A holder's lock file removed under it (the last holder of a link that
// ended removes it while the next link of the same name already has it
// open) and made again by a newcomer: the old holder's next lock is taken on
// the file now named, so the two still exclude each other.
TEST(TSFileLockingMutexHandle, AHolderWhoseFileWasRemovedLocksTheFileNowNamed) {
    TemporaryRoot root;
    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> first(factory.createFileLockingMutexHandleWithName("moved"));
    ASSERT_EQ(::unlink((root.directory + "/moved").c_str()), 0);
    std::unique_ptr<TSMutexHandle> second(factory.createFileLockingMutexHandleWithName("moved"));
    expectExclusion(*first, *second);
    first.reset();
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(root.directory + "/moved")) << "the file now named goes with its holders";
}

// TryLock takes only a free lock and answers at once either way; like Lock,
// a holder whose file was removed tries the file now named.
TEST(TSFileLockingMutexHandle, TryLockTakesOnlyAFreeLock) {
    TemporaryRoot root;
    const std::string lockFile = root.directory + "/try";
    TSFileLockingMutexHandle first("try"), second("try");
    ASSERT_TRUE(first.Lock());
    EXPECT_FALSE(second.TryLock());
    ASSERT_TRUE(first.Unlock());
    EXPECT_TRUE(second.TryLock());
    // util-linux flock agrees that it is held.
    EXPECT_EQ(run("flock -n " + lockFile + " true"), 1);
    EXPECT_FALSE(first.TryLock());
    ASSERT_TRUE(second.Unlock());
    ASSERT_EQ(::unlink(lockFile.c_str()), 0);
    TSFileLockingMutexHandle third("try");
    ASSERT_TRUE(third.Lock());
    EXPECT_FALSE(first.TryLock()) << "the removed file was taken";
    ASSERT_TRUE(third.Unlock());
    EXPECT_TRUE(first.TryLock());
    EXPECT_EQ(run("flock -n " + lockFile + " true"), 1);
    ASSERT_TRUE(first.Unlock());
}

namespace {

// Runs `body` in a forked child (no exec) whose answer is its exit status;
// the child is killed by its alarm should it hang. -1 when it did not exit.
int inForkedChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The record files of process `id` in the folder.
std::vector<std::string> recordFilesOf(const std::string& directory, pid_t id) {
    std::vector<std::string> found;
    const std::string head = directory + "/ts" + std::to_string(id) + "-";
    for (const std::string& file : recordFiles(directory))
        if (file.rfind(head, 0) == 0)
            found.push_back(file);
    return found;
}

}  // namespace

// A process forked without exec shares its parent's open files, and a flock
// belongs to the open file, not to a process: through the inherited handle a
// child's try would be granted while its parent holds the lock, and the
// child's end (a child closing its copy of a link) would remove the file and
// release the parent's lock. A child forked while its parent holds the lock
// must find it held, and its end must leave both the lock and the file with
// the parent; util-linux flock, on the file opened afresh, says who holds it.
TEST(TSFileLockingMutexHandle, AForkedChildNeitherTakesNorReleasesItsParentsLock) {
    TemporaryRoot root;
    const std::string lockFile = root.directory + "/forked";
    for (const bool childTries : {true, false}) {
        SCOPED_TRACE(childTries ? "the child tries the lock, then ends" : "the child only ends");
        auto* lock = new TSFileLockingMutexHandle("forked");
        ASSERT_TRUE(lock->Lock());
        struct stat made {};
        ASSERT_EQ(::stat(lockFile.c_str(), &made), 0);
        const int granted = inForkedChild([&] {
            const bool taken = childTries && lock->TryLock();
            delete lock;
            return taken ? 1 : 0;
        });
        EXPECT_EQ(granted, 0) << "the child was granted the lock its parent holds";
        EXPECT_EQ(run("flock -n " + lockFile + " true"), 1) << "the child's end released its parent's lock";
        struct stat now {};
        EXPECT_TRUE(::stat(lockFile.c_str(), &now) == 0 && now.st_ino == made.st_ino)
            << "the child's end removed its parent's lock file";
        ASSERT_TRUE(lock->Unlock());
        EXPECT_EQ(run("flock -n " + lockFile + " true"), 0);
        delete lock;
        EXPECT_FALSE(exists(lockFile));
    }
}

// A forked child that locks after the lock file was removed under it (the
// other end of the link closed) makes the file afresh at the name. It is in
// the child's own record before it exists, so the sweep after the child
// (here one that simply exits, as a killed one would) removes it, and that
// record with it.
TEST(TSFileLockingMutexHandle, AFileAForkedChildMakesAfreshIsInItsOwnRecordFirst) {
    TemporaryRoot root;
    const std::string lockFile = root.directory + "/remade";
    auto lock = std::make_unique<TSFileLockingMutexHandle>("remade");
    ASSERT_EQ(::unlink(lockFile.c_str()), 0);
    pid_t childId = 0;
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const int answer = inForkedChild([&] {
        const pid_t self = ::getpid();
        (void)!::write(pipeEnds[1], &self, sizeof self);
        if (!lock->Lock())
            return 2;
        // The record names the file the child made.
        const std::vector<std::string> records = recordFilesOf(root.directory, self);
        const bool recorded = records.size() == 1 && fileText(records[0]).find("\nremade:FM\n") != std::string::npos;
        return exists(lockFile) && recorded ? 0 : 1;
    });
    ASSERT_EQ(::read(pipeEnds[0], &childId, sizeof childId), ssize_t(sizeof childId));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(answer, 0) << "the child's file was not in its record (1) or not made (2)";
    ASSERT_TRUE(exists(lockFile));
    lock.reset();
    TSRemoveStaleSyncObjects();
    EXPECT_FALSE(exists(lockFile)) << "the child's file outlived the sweep after it";
    EXPECT_EQ(recordFilesOf(root.directory, childId), std::vector<std::string>{});
}

// A process forked without exec shares the open files of its parent, and a
// lock belongs to the open file: a lock file closed while locked would stay
// locked for as long as that process runs. Every locked descriptor is
// released before it is closed, checked by util-linux flock (flock locks)
// and python3's lockf (record locks) on a file opened afresh.
TEST(SyncObjectLocks, AreReleasedBeforeTheirDescriptorIsClosedWhileAForkedChildRuns) {
    TemporaryRoot root;
    struct Case {
        const char* what;
        std::function<std::function<void()>(const std::string& path)> open;  // gives the close
        const char* check;  // run with the path of a descriptor of the file
    };
    const std::string lockfCheck =
        "python3 -c 'import fcntl,os,sys; fcntl.lockf(os.open(sys.argv[1], os.O_RDWR), fcntl.LOCK_EX | fcntl.LOCK_NB)' ";
    const std::vector<Case> cases = {
        {"a lock file closed while locked",
         [](const std::string&) {
             auto* lock = new TSFileLockingMutexHandle("held");
             EXPECT_TRUE(lock->Lock());
             return std::function<void()>([lock] { delete lock; });
         },
         "flock -n "},
        {"a lock file closed unlocked (its end tries the lock)",
         [](const std::string&) {
             auto* lock = new TSFileLockingMutexHandle("held");
             return std::function<void()>([lock] { delete lock; });
         },
         "flock -n "},
        {"a record file",
         [](const std::string& path) {
             auto* record = new TSSyncObjectFile(path.c_str(), geteuid(), true);
             return std::function<void()>([record] { delete record; });
         },
         lockfCheck.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = root.directory + "/held";
        std::function<void()> close = c.open(path);
        // A descriptor of our own on the file, whose name the close may remove.
        const int kept = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            ::alarm(30);
            char byte;
            (void)!::read(gate[0], &byte, 1);
            ::_exit(0);
        }
        ::close(gate[0]);
        close();
        const std::string fresh = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(kept);
        EXPECT_EQ(run(std::string(c.check) + fresh + " true"), 0) << "the forked child keeps the lock";
        ::close(gate[1]);
        ::waitpid(child, nullptr, 0);
        ::close(kept);
        ::unlink(path.c_str());
    }
}

TEST(TSFileLockingMutexHandle, AFailedFirstWriteLeavesNoLockFileBehind) {
    // A full disk makes an empty file and then refuses its first bytes; a
    // file size limit of 0 does the same here. Every generated name tried
    // would otherwise stay behind in the folder. The lock file's name record
    // is written first, and the lock is not made without it: its failure
    // is the one told, and no other name is tried, since none would fare
    // better.
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    TSThreadsFactory factory;
    int code = 0;
    std::string named = failureOf([&] { delete factory.createMutexHandleWithName("full", 0, false); }, &code);
    int generatedCode = 0;
    std::string generated = failureOf([&] { delete factory.createMutexHandle(0, false); }, &generatedCode);
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(named, "File handle or file manager exception.");
    EXPECT_EQ(code, 70);
    EXPECT_EQ(generated, named);
    EXPECT_EQ(generatedCode, 70);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root.directory))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " entries left, first " << left.front();
}

TEST(TSFileLockingMutexHandle, LinkPlantedAtTheNameIsNotFollowed) {
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    const std::string target = root.root + "/target";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), (root.directory + "/planted").c_str()), 0);
    TSThreadsFactory factory;
    int code = 0;
    EXPECT_EQ(failureOf([&] { delete factory.createMutexHandleWithName("planted", 0, false); }, &code),
              "Open error.");
    EXPECT_EQ(code, 4);
    EXPECT_EQ(failureOf([&] { delete factory.openConditionWithName("planted", 0); }), "Open error.");
    EXPECT_EQ(fileText(target), "keep");
}

TEST(TSFifoCondition, PythonWritingOneByteWakesTheWaiter) {
    TemporaryRoot root;
    TSThreadsFactory factory;
    std::unique_ptr<TSCondition> fifo(factory.createConditionWithName("wake-me", 0));
    ASSERT_EQ(fifo->ConditionType(), 0);
    EXPECT_FALSE(fifo->WaitWithTimeout(0));
    const std::string path = root.directory + "/wake-me";
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run("/usr/bin/python3 -c \"open('" + path + "', 'wb').write(b'1')\"");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fifo->WaitWithTimeout(10000000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    writer.join();
    EXPECT_FALSE(fifo->SignaledQ());

    // Another object opens it by name to signal it; only the creator unlinks it.
    std::unique_ptr<TSCondition> signaller(factory.openConditionWithName("wake-me", 0));
    signaller->Signal();
    EXPECT_TRUE(fifo->WaitWithTimeout(1000000));
    signaller.reset();
    EXPECT_TRUE(exists(path));
    fifo.reset();
    EXPECT_FALSE(exists(path));
}

TEST(TSCondition, WaitForAnyMixesFifoAndPipeOnly) {
    TemporaryRoot root;
    TSThreadsFactory factory;
    std::unique_ptr<TSCondition> fifo(factory.createFifoCondition());
    std::unique_ptr<TSCondition> pipe(factory.createCondition(1));
    std::unique_ptr<TSCondition> thread(factory.createCondition(2));
    ASSERT_TRUE(fifo && pipe && thread);
    EXPECT_EQ(TSCondition::waitForAny({fifo.get(), pipe.get()}, 1000), nullptr);
    pipe->Signal();
    EXPECT_EQ(TSCondition::waitForAny({fifo.get(), pipe.get()}, -1), pipe.get());
    EXPECT_FALSE(pipe->SignaledQ());  // the one returned has been reset
    fifo->Signal();
    pipe->Signal();
    EXPECT_EQ(TSCondition::waitForAny({fifo.get(), pipe.get()}, 0), fifo.get());  // list order
    int code = 0;
    EXPECT_EQ(failureOf([&] { (void)TSCondition::waitForAny({pipe.get(), thread.get()}, 0); }, &code),
              "All condition objects must be of the same type.");
    EXPECT_EQ(code, 3);
    std::unique_ptr<TSCondition> second(factory.createCondition(2));
    second->Signal();
    EXPECT_EQ(TSCondition::waitForAny({thread.get(), second.get()}, 100000), second.get());
    EXPECT_EQ(TSCondition::waitForAny({thread.get(), second.get()}, 20000), nullptr);
    // A time left below zero makes one pass over thread conditions, not endless ones.
    EXPECT_EQ(TSCondition::waitForAny({thread.get(), second.get()}, -2), nullptr);
    second->Signal();
    EXPECT_EQ(TSCondition::waitForAny({thread.get(), second.get()}, -2), second.get());
}

TEST(TSThreadModule, KilledProcessIsCleanedUpButNotOutsideTheFolder) {
    TemporaryRoot root;
    Process helper({helperPath(), "hold", "crash-lock", "crash-fifo"});
    ASSERT_EQ(helper.readLine(), "ready");
    const pid_t dead = helper.id();
    auto files = recordFiles(root.directory);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fileText(files[0]), std::to_string(dead) + "\ncrash-lock:FM\ncrash-fifo:FC\n");

    // A record file naming something outside the folder, for the same dead process.
    const std::string outside = root.root + "/x";
    { std::ofstream(outside) << "keep"; }
    const std::string crafted =
        root.directory + "/ts" + std::to_string(dead) + "-aaaaaaaaaaaaaaaaaaaa.rec";
    // A pipe record names nothing that could be removed: its namesake stays.
    { std::ofstream(root.directory + "/survivor") << "keep"; }
    { std::ofstream(crafted) << dead << "\n../x:FM\n..:FC\nsurvivor:PC\n"; }
    chmod(crafted.c_str(), 0600);

    kill(dead, SIGKILL);
    ASSERT_NE(helper.wait(), -1);
    ASSERT_TRUE(exists(root.directory + "/crash-lock"));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(TSInitializeThreadModule());
    EXPECT_TRUE(eventually([&] {
        return !exists(root.directory + "/crash-lock") && !exists(root.directory + "/crash-fifo") &&
               !exists(files[0]) && !exists(crafted);
    }, 1000)) << "left after a second";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
    EXPECT_EQ(fileText(outside), "keep");
    EXPECT_EQ(fileText(root.directory + "/survivor"), "keep");

    // Stopping returns at once although the thread sleeps for an hour now.
    start = std::chrono::steady_clock::now();
    TSDeinitializeThreadModule();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TSThreadModule, FifoRecordGoesWithTheObject) {
    TemporaryRoot root;
    ASSERT_TRUE(TSInitializeThreadModule());
    TSThreadsFactory factory;
    std::unique_ptr<TSCondition> fifo(factory.createFifoConditionWithName("short-lived"));
    auto files = recordFiles(root.directory);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fileText(files[0]), std::to_string(getpid()) + "\nshort-lived:FC\n");
    fifo.reset();
    EXPECT_TRUE(exists(files[0]));  // removed by the background thread, once woken
    TSSyncObjectNameRecordManager::sharedManager()->signalBackgroundThread();
    EXPECT_TRUE(eventually([&] { return !exists(files[0]); }));
}

// A process that ends normally leaves no record of its own: objects that go
// just before the module stops (a link closed at teardown) have their
// removals queued with nothing left to wake the background thread but the
// stop itself, and they are still carried out.
TEST(TSThreadModule, RemovalsQueuedBeforeTheStopAreCarriedOut) {
    TemporaryRoot root;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(TSInitializeThreadModule());
        TSThreadsFactory factory;
        std::unique_ptr<TSCondition> fifo(factory.createFifoConditionWithName("last-fifo"));
        std::unique_ptr<TSMutexHandle> lock(factory.createFileLockingMutexHandleWithName("last-lock"));
        ASSERT_EQ(recordFiles(root.directory).size(), 1u);
        fifo.reset();
        lock.reset();
        TSDeinitializeThreadModule();
        EXPECT_EQ(recordFiles(root.directory), std::vector<std::string>{});
        EXPECT_FALSE(exists(root.directory + "/last-fifo"));
        EXPECT_FALSE(exists(root.directory + "/last-lock"));
    }
}

// A process can be killed at any moment; whoever sweeps up after it finds
// its lock files and FIFOs only by their records. So the record is on disk
// before the object appears in the folder (watched with inotify), and a
// failed object leaves neither object nor record.
TEST(TSThreadModule, NameIsRecordedBeforeTheObjectAppears) {
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    TSThreadsFactory factory;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> make;
    };
    const Case cases[] = {
        {"ordered-fifo", [&] { return std::shared_ptr<void>(factory.createFifoConditionWithName("ordered-fifo")); }},
        {"ordered-lock",
         [&] { return std::shared_ptr<void>(factory.createFileLockingMutexHandleWithName("ordered-lock")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, root.directory.c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
        const std::shared_ptr<void> made = c.make();
        ASSERT_NE(made, nullptr);
        // Events in the order they happened: "written <file>" or "created <file>".
        std::vector<std::string> events;
        alignas(inotify_event) char buffer[8192];
        ssize_t length;
        while ((length = read(watch, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string file = event->len > 0 ? event->name : "";
                if (event->mask & IN_CREATE)
                    events.push_back("created " + file);
                if (event->mask & IN_CLOSE_WRITE)
                    events.push_back("written " + file);
                at += sizeof(inotify_event) + event->len;
            }
        }
        close(watch);
        auto first = [&](auto match) { return std::find_if(events.begin(), events.end(), match) - events.begin(); };
        const auto recordWritten = first([](const std::string& e) {
            return e.rfind("written ", 0) == 0 && TSSyncObjectNameRecordManager::isRecordFileName(e.substr(8).c_str());
        });
        const auto objectCreated = first([&](const std::string& e) { return e == std::string("created ") + c.name; });
        ASSERT_LT(objectCreated, std::ptrdiff_t(events.size())) << "no creation seen";
        EXPECT_LT(recordWritten, objectCreated) << "the record came after the object";
    }

    // A name already taken by another file: the FIFO is not made, and the
    // record written for it goes again with its file.
    { std::ofstream(root.directory + "/taken") << "keep"; }
    const auto filesBefore = recordFiles(root.directory);
    int code = 0;
    EXPECT_EQ(failureOf([&] { delete factory.createFifoConditionWithName("taken"); }, &code), "Mkfifo error.");
    EXPECT_EQ(code, 4);
    EXPECT_EQ(fileText(root.directory + "/taken"), "keep");
    // No record file is left for it. One that was there before may have gone
    // meanwhile: the objects above end with records the background thread
    // removes in its own time.
    for (const std::string& file : recordFiles(root.directory)) {
        EXPECT_EQ(fileText(file).find("taken:"), std::string::npos) << file;
        EXPECT_NE(std::find(filesBefore.begin(), filesBefore.end(), file), filesBefore.end()) << file << " was left";
    }
}

TEST(TSThreadModule, UnusableDirectoryStopsEverySyncObject) {
    TemporaryRoot root;
    setenv("TESSARON_TMPDIR", "/dev/null/cannot", 1);
    TSResetTemporaryDirectory();
    TSForgetSyncObjectDirectorySetUp();
    EXPECT_FALSE(TSInitializeThreadModule());
    EXPECT_FALSE(TSUnixThreadModuleGlobals().recordManagerThreadStarted());
    int code = 0;
    EXPECT_EQ(failureOf([] { TSPthreadMutexHandle mutex; }, &code), "Sync object directory not initialized.");
    EXPECT_EQ(code, 1);
    TSThreadsFactory factory;
    EXPECT_EQ(failureOf([&] { delete factory.createFileLockingMutexHandleWithName("x"); }),
              "Sync object directory not initialized.");
    TSDeinitializeThreadModule();
    // A sticky-less folder writable by everyone is refused as well.
    setenv("TESSARON_TMPDIR", root.root.c_str(), 1);
    TSResetTemporaryDirectory();
    std::filesystem::create_directories(root.directory);
    chmod(root.directory.c_str(), 0777);
    EXPECT_FALSE(TSSetUpSyncObjectDirectory());
    chmod(root.directory.c_str(), 01777);
    EXPECT_TRUE(TSSetUpSyncObjectDirectory());
}

TEST(TSThreadModule, TemporaryDirectoryEntriesMatchWholeNames) {
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    { std::ofstream(root.directory + "/entry-name") << ""; }
    EXPECT_TRUE(TSTemporaryDirectoryHasEntry("entry-name"));
    EXPECT_FALSE(TSTemporaryDirectoryHasEntry("entry"));
    EXPECT_EQ(std::string(TSSyncObjectPath("n").c_str()), root.directory + "/n");
    EXPECT_EQ(std::string(TSPosixObjectName("n").c_str()), "/n");
}

TEST(TSThreadModule, AnotherUsersRecordsAreLeftAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a record file to another user";
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string object = root.directory + "/theirs";
    const std::string record = root.directory + "/ts" + std::to_string(gone) + "-bbbbbbbbbbbbbbbbbbbb.rec";
    { std::ofstream(object) << "keep"; }
    { std::ofstream(record) << gone << "\ntheirs:FM\n"; }
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
    TSRemoveStaleSyncObjects();
    EXPECT_TRUE(exists(record));
    EXPECT_EQ(fileText(object), "keep");
    // The same file as our own is cleaned up.
    ASSERT_EQ(chown(record.c_str(), 0, 0), 0);
    TSRemoveStaleSyncObjects();
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(exists(object));
}

TEST(TSThreadModule, ObjectStillHeldByALiveProcessStays) {
    TemporaryRoot root;
    TSThreadsFactory factory;
    // Both ends of a link name the same lock; one end dies.
    std::unique_ptr<TSMutexHandle> ours(factory.createFileLockingMutexHandleWithName("both-ends"));
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string record = root.directory + "/ts" + std::to_string(gone) + "-cccccccccccccccccccc.rec";
    { std::ofstream(record) << gone << "\nboth-ends:FM\nonly-theirs:FM\n"; }
    chmod(record.c_str(), 0600);
    { std::ofstream(root.directory + "/only-theirs") << ""; }
    TSRemoveStaleSyncObjects();
    EXPECT_TRUE(exists(root.directory + "/both-ends"));
    EXPECT_FALSE(exists(root.directory + "/only-theirs"));
    // The dead process's record of what stayed stays with it.
    EXPECT_EQ(fileText(record), std::to_string(gone) + "\nboth-ends:FM\n");
    // Once this end has let go too, a sweep leaves nothing, even before
    // this process's own record has gone.
    ours.reset();
    TSRemoveStaleSyncObjects();
    EXPECT_FALSE(exists(root.directory + "/both-ends"));
    EXPECT_FALSE(exists(record));
}

// Both ends of a link hold the same FIFO and lock file; one end is killed
// and a sweep runs while the other still lives (it skips those names). The
// other end opened the FIFO it found, so it never removes it: whether it
// then ends normally or is killed as well, the sweep after it leaves
// nothing of the link.
TEST(TSThreadModule, ANameSkippedForALiveHolderGoesWithTheSweepAfterIt) {
    const std::string lockName = "link-lock", fifoName = "link-fifo";
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the survivor is killed too" : "the survivor ends normally");
        TemporaryRoot root;
        Process first({helperPath(), "hold", lockName, fifoName});
        ASSERT_EQ(first.readLine(), "ready");
        Process second({helperPath(), "join", lockName, fifoName});
        ASSERT_EQ(second.readLine(), "ready");
        const auto files = recordFiles(root.directory);
        ASSERT_EQ(files.size(), 2u);
        kill(first.id(), SIGKILL);
        ASSERT_NE(first.wait(), -1);

        Process sweep({helperPath(), "sweep"});
        ASSERT_EQ(sweep.wait(), 0);
        EXPECT_TRUE(exists(root.directory + "/" + lockName));
        EXPECT_TRUE(exists(root.directory + "/" + fifoName));
        // Neither process's record of them has gone.
        EXPECT_EQ(recordFiles(root.directory).size(), 2u);

        if (killed) {
            kill(second.id(), SIGKILL);
            ASSERT_NE(second.wait(), -1);
        } else {
            second.closeInput();
            ASSERT_EQ(second.wait(), 0);
        }
        Process after({helperPath(), "sweep"});
        ASSERT_EQ(after.wait(), 0);
        EXPECT_FALSE(exists(root.directory + "/" + lockName));
        EXPECT_FALSE(exists(root.directory + "/" + fifoName));
        EXPECT_EQ(recordFiles(root.directory), std::vector<std::string>{});
    }
}

// The processes of a link start at about the same moment, and each one
// sweeps: sweeps that rewrite and remove the same record files at once all
// finish, and together leave nothing.
TEST(TSThreadModule, SweepsRunningAtOnceAllFinishAndLeaveNothing) {
    TemporaryRoot root;
    ASSERT_TRUE(TSSetUpSyncObjectDirectory());
    for (int file = 0; file < 30; ++file) {
        pid_t gone = fork();
        if (gone == 0)
            _exit(0);
        waitpid(gone, nullptr, 0);
        const std::string prefix = "gone" + std::to_string(gone) + "-";
        std::ostringstream text;
        text << gone << "\n";
        for (int object = 0; object < 4; ++object) {
            const std::string name = prefix + std::to_string(object);
            if (object % 2 == 0)
                ASSERT_EQ(mkfifo((root.directory + "/" + name).c_str(), 0600), 0);
            else
                std::ofstream(root.directory + "/" + name) << "";
            text << name << (object % 2 == 0 ? ":FC\n" : ":FM\n");
        }
        const std::string record = root.directory + "/ts" + std::to_string(gone) + "-dddddddddddddddddddd.rec";
        std::ofstream(record) << text.str();
        chmod(record.c_str(), 0600);
    }
    std::vector<std::unique_ptr<Process>> sweeps;
    for (int i = 0; i < 8; ++i)
        sweeps.push_back(std::make_unique<Process>(std::vector<std::string>{helperPath(), "sweep"}));
    for (auto& sweep : sweeps)
        EXPECT_EQ(sweep->wait(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(root.directory));
}

namespace {

// util-linux flock(1) holding a lock file until its input closes: a holder
// that is no process of ours and leaves no record.
class OutsideHolder {
public:
    explicit OutsideHolder(const std::string& path)
        : process({"/usr/bin/flock", path, "/bin/sh", "-c", "echo held; exec cat"}) {}
    bool held() { return process.readLine() == "held"; }
    bool release() {
        process.closeInput();
        return process.wait() == 0;
    }

private:
    Process process;
};

}  // namespace

// Each end of a link may find the lock file held by someone else when it
// lets go of it, and leave it to that holder. The record of a file left so
// stays until the file is gone, past the process's end if need be; then a
// sweep after both ends have gone removes it (they may both have left it).
TEST(TSFileLockingMutexHandle, AFileLeftToItsHolderStaysRecordedUntilItIsGone) {
    TemporaryRoot root;
    const std::string lock = root.directory + "/held-at-close";
    Process first({helperPath(), "hold", "held-at-close", "close-fifo"});
    ASSERT_EQ(first.readLine(), "ready");
    Process second({helperPath(), "join", "held-at-close", "close-fifo"});
    ASSERT_EQ(second.readLine(), "ready");
    first.writeLine("unlock");
    ASSERT_EQ(first.readLine(), "unlocked");
    OutsideHolder holder(lock);
    ASSERT_TRUE(holder.held());
    // Both ends close while the file is held: neither may remove it.
    first.closeInput();
    ASSERT_EQ(first.wait(), 0);
    second.closeInput();
    ASSERT_EQ(second.wait(), 0);
    EXPECT_TRUE(exists(lock));
    ASSERT_TRUE(holder.release());
    Process sweep({helperPath(), "sweep"});
    ASSERT_EQ(sweep.wait(), 0);
    EXPECT_FALSE(exists(lock));
    EXPECT_FALSE(exists(root.directory + "/close-fifo"));
    EXPECT_EQ(recordFiles(root.directory), std::vector<std::string>{});

    // In a process that goes on, the record goes once the file is gone.
    ASSERT_TRUE(TSInitializeThreadModule());
    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> ours(factory.createFileLockingMutexHandleWithName("held-at-close"));
    std::unique_ptr<TSCondition> fifo(factory.createFifoConditionWithName("closed-beside"));
    const auto files = recordFiles(root.directory);
    ASSERT_EQ(files.size(), 1u);
    OutsideHolder again(lock);
    ASSERT_TRUE(again.held());
    ours.reset();
    fifo.reset();
    TSSyncObjectNameRecordManager::sharedManager()->signalBackgroundThread();
    // The FIFO's record going shows that the removals were carried out.
    ASSERT_TRUE(eventually([&] { return fileText(files[0]).find("closed-beside") == std::string::npos; }));
    EXPECT_EQ(fileText(files[0]), std::to_string(getpid()) + "\nheld-at-close:FM\n");
    // Once the holder has let go, the file is removed as the handle's end
    // would have done, and its record goes with it.
    ASSERT_TRUE(again.release());
    TSSyncObjectNameRecordManager::sharedManager()->signalBackgroundThread();
    EXPECT_TRUE(eventually([&] { return !exists(files[0]); }));
    EXPECT_FALSE(exists(lock));
}

namespace {

// Whether the process has the file open (the lock file's handle there has not
// ended yet).
bool hasOpen(pid_t process, const std::string& path) {
    const std::string folder = "/proc/" + std::to_string(process) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path)
            return true;
    }
    return false;
}

}  // namespace

// The usual way a file is left to its holder: the other end of a link is
// inside the lock for a moment just as this end closes, and lets go as it
// closes too. The process ending takes the file up once it is free: when it
// has ended, neither the file nor its record is left, without a sweep after.
TEST(TSFileLockingMutexHandle, AFileLeftToAHolderThatLetsGoGoesWithTheProcessEnd) {
    TemporaryRoot root;
    const std::string lock = root.directory + "/let-go";
    Process first({helperPath(), "hold", "let-go", "let-go-fifo"});
    ASSERT_EQ(first.readLine(), "ready");
    first.writeLine("unlock");
    ASSERT_EQ(first.readLine(), "unlocked");
    OutsideHolder holder(lock);
    ASSERT_TRUE(holder.held());
    first.closeInput();
    // Its handle found the file held and has let go of it.
    ASSERT_TRUE(eventually([&] { return !hasOpen(first.id(), lock); }));
    EXPECT_TRUE(exists(lock));
    ASSERT_TRUE(holder.release());
    ASSERT_EQ(first.wait(), 0);
    EXPECT_FALSE(exists(lock));
    EXPECT_FALSE(exists(root.directory + "/let-go-fifo"));
    EXPECT_EQ(recordFiles(root.directory), std::vector<std::string>{});
}

// A holder that keeps the lock holds up the process's end only for a bounded
// time; the file and its record then stay for the sweep after the holder.
TEST(TSFileLockingMutexHandle, AHolderThatKeepsTheLockHoldsUpTheEndForABoundedTime) {
    TemporaryRoot root;
    const std::string lock = root.directory + "/kept";
    Process first({helperPath(), "hold", "kept", "kept-fifo"});
    ASSERT_EQ(first.readLine(), "ready");
    first.writeLine("unlock");
    ASSERT_EQ(first.readLine(), "unlocked");
    OutsideHolder holder(lock);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    first.closeInput();
    ASSERT_EQ(first.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, TSLeftLockFileWait + std::chrono::seconds(5));
    EXPECT_TRUE(exists(lock));
    ASSERT_EQ(recordFiles(root.directory).size(), 1u);
    ASSERT_TRUE(holder.release());
    Process sweep({helperPath(), "sweep"});
    ASSERT_EQ(sweep.wait(), 0);
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(recordFiles(root.directory), std::vector<std::string>{});
}

namespace {

// Runs a command as nobody (setpriv), with a deadline; true when it succeeded.
bool asNobody(const std::string& command) {
    std::string line = "timeout 10 /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + command;
    return std::system(line.c_str()) == 0;
}

bool privilegesCanBeDropped() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

}  // namespace

// A shared folder that another user made (and could rename our files in) is
// never used: the user's own 0700 folder beside it takes its place, and
// every lock file, FIFO and record goes there.
TEST(TSThreadModule, AnotherUsersSharedFolderGivesWayToTheUsersOwn) {
    if (!privilegesCanBeDropped())
        GTEST_SKIP() << "needs root and setpriv to make another user's folder";
    TemporaryRoot root;
    ASSERT_EQ(chmod(root.root.c_str(), 01777), 0);
    ASSERT_TRUE(asNobody("mkdir -m 1777 " + root.directory));
    const std::string own = root.directory + "-" + std::to_string(geteuid());

    ASSERT_TRUE(TSInitializeThreadModule());
    EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), own);
    EXPECT_EQ(std::string(TSSharedTemporaryDirectory().c_str()), root.directory);
    struct stat status {};
    ASSERT_EQ(lstat(own.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    {
        TSThreadsFactory factory;
        std::unique_ptr<TSMutexHandle> lock(factory.createFileLockingMutexHandleWithName("held"));
        std::unique_ptr<TSCondition> fifo(factory.createFifoConditionWithName("heard"));
        EXPECT_TRUE(exists(own + "/held"));
        EXPECT_TRUE(exists(own + "/heard"));
        EXPECT_EQ(recordFiles(own).size(), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(root.directory));
    }
    // The set-up comes to the same folder again (every environment runs it).
    EXPECT_TRUE(TSSetUpSyncObjectDirectory());
    EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), own);
}

// The user's own folder is used only when it is a real folder of the user's
// with mode 0700; otherwise one line says which folder and what is wrong.
TEST(TSThreadModule, AnUnfitOwnFolderIsRefusedWithOneLine) {
    if (!privilegesCanBeDropped())
        GTEST_SKIP() << "needs root and setpriv to make another user's folder";
    struct Case {
        const char* name;
        std::function<void(const std::string& own)> make;
        std::string problem;
    };
    const std::string me = std::to_string(geteuid());
    const std::vector<Case> cases = {
        {"another user's", [](const std::string& own) { ASSERT_TRUE(asNobody("mkdir -m 700 " + own)); },
         "it belongs to user 65534, not to user " + me},
        {"open to others", [](const std::string& own) { mkdir(own.c_str(), 0700), chmod(own.c_str(), 0755); },
         "its mode is 0755, not 0700"},
        {"sticky", [](const std::string& own) { mkdir(own.c_str(), 0700), chmod(own.c_str(), 01700); },
         "its mode is 1700, not 0700"},
        {"a link", [](const std::string& own) { ASSERT_EQ(symlink("/root", own.c_str()), 0); },
         "it is a symbolic link"},
        {"a file", [](const std::string& own) { std::ofstream(own) << "x"; }, "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRoot root;
        ASSERT_EQ(chmod(root.root.c_str(), 01777), 0);
        ASSERT_TRUE(asNobody("mkdir -m 1777 " + root.directory));
        const std::string own = root.directory + "-" + me;
        c.make(own);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(TSInitializeThreadModule());
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "Tessaron: cannot use the folder " + own + ": " + c.problem + ".\n");
        EXPECT_FALSE(TSUnixThreadModuleGlobals().recordManagerThreadStarted());
        EXPECT_EQ(failureOf([] { TSPthreadMutexHandle mutex; }), "Sync object directory not initialized.");
        // Nothing was made or changed in either folder.
        EXPECT_TRUE(std::filesystem::is_empty(root.directory));
    }
}
