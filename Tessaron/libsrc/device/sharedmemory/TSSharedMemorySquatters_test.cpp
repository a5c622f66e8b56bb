// A shared-memory link whose lock or FIFO names another local user took
// first in the shared sync-object folder: the end that comes to such a name
// fails at once, with one line on standard error naming the file and its
// owner, and leaves the other user's object as it was. The sweeps pass over
// another user's objects at record names without opening, locking, reading
// or removing them. (nobody, through setpriv, plays the other user, so
// these tests need root.)
#include <gtest/gtest.h>

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "FailureSupport.h"
#include "SquatterSupport.h"
#include "SyncTestSupport.h"
#include "TSSHMRecordManager.h"
#include "TSSharedMemoryDevice.h"
#include "TSSharedMemorySegment.h"
#include "TSRandomString.h"
#include "TSSharedMemoryWorld.h"
#include "TSSyncObjectNameRecord.h"
#include "TSThreadModule.h"
#include "TSThreadsFactory.h"

using namespace squattest;

namespace {

class SquattedLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privilegesCanBeDropped())
            GTEST_SKIP() << "needs root and setpriv to act as another user";
        ASSERT_EQ(chmod(root.root.c_str(), 0711), 0);
        ASSERT_TRUE(TSInitializeThreadModule());
        world = std::make_unique<TSSharedMemoryWorld>();
    }
    void TearDown() override {
        listener.reset();
        world.reset();
    }
    std::unique_ptr<TSSharedMemoryDevice> make(std::uint64_t mode) {
        TSDeviceParameters parameters;
        parameters.Name = name.c_str();
        parameters.Mode = mode;
        return std::unique_ptr<TSSharedMemoryDevice>(
            static_cast<TSSharedMemoryDevice*>(world->CreateDeviceWithParameters(parameters)));
    }
    std::string at(const std::string& suffix) const { return root.directory + "/" + name + suffix; }
    // Makes the device and expects the refusal of `suffix`'s file: the
    // device's own failure, and the one line naming the file.
    void expectRefused(std::uint64_t mode, const std::string& suffix) {
        testing::internal::CaptureStderr();
        int code = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = found_test::failureMessage([&] { make(mode); }, &code);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(failure, "Unable to create SharedMemory synchronization objects.");
        EXPECT_EQ(code, 68);
        EXPECT_EQ(said, refusal(at(suffix), nobodysNotOurs) + "\n");
    }

    synctest::TemporaryRoot root;
    std::unique_ptr<TSSharedMemoryWorld> world;
    std::unique_ptr<TSSharedMemoryDevice> listener;
    // Segments are named system-wide: each test draws its own, so tests run
    // side by side never meet at one segment.
    const std::string name = std::string("k") + TSRandomString(6).characters() + "_shm";
};

}  // namespace

// A lock file held by another user would hang the first transfer for as
// long as that user likes: the listener refuses it instead, writes nothing
// into it, and leaves nothing of its own behind.
TEST_F(SquattedLink, HeldLockFileStopsTheListenerAtOnce) {
    std::unique_ptr<synctest::Process> holder = plant("lock", at("rdlck"));
    ASSERT_EQ(holder->readLine(), "ready");
    expectRefused(kTSLinkModeListen, "rdlck");
    struct stat status {};
    ASSERT_EQ(lstat(at("rdlck").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0) << "nothing was written into it";
    EXPECT_EQ(synctest::run("flock -n " + at("rdlck") + " true"), 1) << "its maker still holds it alone";
    for (const char* ours : {"ffrdcon", "ffrmcon", "fffsrdcon", "wrlck"})
        EXPECT_FALSE(synctest::exists(at(ours))) << ours;
    EXPECT_FALSE(synctest::exists("/dev/shm/" + name));
}

// FIFOs of another user at the names an end makes: at the listener's, or at
// the connector's once the listener made its own objects (as a watcher of
// the folder does when the link's first file appears).
TEST_F(SquattedLink, AnotherUsersFifoStopsTheEndThatMakesIt) {
    std::unique_ptr<synctest::Process> reader = plant("fifo", at("ffrmcon"));
    ASSERT_EQ(reader->readLine(), "ready");
    expectRefused(kTSLinkModeListen, "ffrmcon");
    reader->closeInput();
    EXPECT_EQ(reader->readLine(), "bytes 0");
    ASSERT_TRUE(nobodyRuns("rm " + at("ffrmcon")));

    listener = make(kTSLinkModeListen);
    reader = plant("fifo", at("ffwrcon"));
    ASSERT_EQ(reader->readLine(), "ready");
    expectRefused(kTSLinkModeConnect, "ffwrcon");
    reader->closeInput();
    EXPECT_EQ(reader->readLine(), "bytes 0");
    for (const char* listeners : {"ffrdcon", "ffrmcon", "fffsrdcon", "wrlck", "rdlck"})
        EXPECT_TRUE(synctest::exists(at(listeners))) << listeners;
}

namespace {

// What another user can put at one of our names first.
const char* const plantedKinds[] = {"file", "locked", "link", "fifo", "directory"};

// Kind, mode and owner of what stands at the path, a plain file's content,
// and the same of what a link points to.
std::string stateOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return "nothing";
    std::ostringstream text;
    text << std::oct << status.st_mode << std::dec << " " << status.st_uid;
    if (S_ISREG(status.st_mode)) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        text << " \"" << content.str() << "\"";
    }
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        text << " -> " << stateOf(std::string(target, std::size_t(length > 0 ? length : 0)));
    }
    return text.str();
}

// Runs `call` in a child process: what it answered, or "hung" when it did
// not end within 10 seconds (it is then killed). A hang there cannot stop
// the tests.
std::string inChild(const std::function<std::string()>& call) {
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string answer;
        try {
            answer = call();
        } catch (const TSException& failure) {
            answer = std::string("threw ") + failure.message().c_str();
        }
        (void)!write(report[1], answer.data(), answer.size());
        _exit(0);
    }
    close(report[1]);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{report[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, int(left.count())) == 0) {
            kill(child, SIGKILL);
            answer = "hung";
            break;
        }
        char buffer[512];
        const ssize_t got = read(report[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        answer.append(buffer, std::size_t(got));
    }
    close(report[0]);
    waitpid(child, nullptr, 0);
    return answer;
}

class SquattedFolder : public SquattedFolderTest {
protected:
    void SetUp() override {
        SquattedFolderTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        { std::ofstream(target) << "ours\n"; }
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    }
    // Plants `kind` at `path` as nobody, kept so for the test.
    void plantAt(const char* kind, const std::string& path) {
        planters.push_back(plant(kind, path, target));
        ASSERT_EQ(planters.back()->readLine(), "ready") << path;
        cleanups.push_back(path);
    }
    void TearDown() override {
        planters.clear();
        for (const std::string& path : cleanups)
            synctest::run("rm -rf " + path);
    }

    // A file of ours elsewhere, for their links to point at.
    const std::string target = root.root + "/target";
    std::vector<std::unique_ptr<synctest::Process>> planters;
    std::vector<std::string> cleanups;
};

}  // namespace

// The segment watch (and every other record operation) on another user's
// object at a segment record's name, the name records' sweep on one at a
// dead process's record file name, and the removal of a left segment on
// one at its System V key file name: none opens, locks, reads, writes or
// removes it, none waits on it, and what it points to stays as it was.
TEST_F(SquattedFolder, RecordOperationsAndSweepsLeaveAnotherUsersObjectsAlone) {
    const std::string directory = root.directory;
    for (const char* kind : plantedKinds) {
        SCOPED_TRACE(kind);
        const std::string id = std::string("q") + TSRandomString(6).characters() + "_shm";
        const std::string record = directory + "/tsshm-" + id + ".rec";
        const std::string names = directory + "/ts2147483000-" + TSRandomString(20).characters() + ".rec";
        const std::string keyFile = "/tmp/" + id;
        for (const std::string& path : {record, names, keyFile})
            plantAt(kind, path);
        const std::string before[] = {stateOf(record), stateOf(names), stateOf(keyFile), stateOf(target)};

        const std::string answered = inChild([&] {
            std::string said;
            auto refused = [&](const char* what, const std::function<void()>& call) {
                try {
                    call();
                    said += std::string(what) + " went on; ";
                } catch (const TSException& failure) {
                    if (!TSIsSyncObjectRefusal(failure))
                        said += std::string(what) + ": " + failure.message().c_str() + "; ";
                }
            };
            TSSHMRecordManager records(directory.c_str());
            for (const TSString& found : records.recordIdentifiers())
                if (found == id.c_str())
                    said += "listed; ";
            bool along = false;
            refused("removeStaleRecord", [&] { (void)records.removeStaleRecord(id.c_str(), [&] { along = true; }); });
            if (along)
                said += "removed what it kept; ";
            refused("recordHasLiveProcess", [&] { (void)records.recordHasLiveProcess(id.c_str()); });
            refused("removeProcessFromRecord", [&] { records.removeProcessFromRecord(id.c_str(), getpid()); });
            refused("deleteRecord", [&] { records.deleteRecord(id.c_str()); });
            refused("addProcessToRecord", [&] { records.addProcessToRecord(id.c_str(), getpid()); });

            TSSyncObjectNameRecordManager nameRecords(directory.c_str());
            if (!nameRecords.readAllRecords().empty())
                said += "read their records; ";
            try {
                nameRecords.deleteRecordFile(names.c_str());
            } catch (const TSException&) {
            }
            TSSYSVSharedMemorySegment(id.c_str()).Unlink();
            return said;
        });
        EXPECT_EQ(answered, "");
        const std::string after[] = {stateOf(record), stateOf(names), stateOf(keyFile), stateOf(target)};
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(after[n], before[n]) << n;
    }
}

// A dead process's name record of our own that lists a name another user
// has taken since: the sweep drops the record and leaves their object.
TEST_F(SquattedFolder, TheSweepRemovesNoObjectOfAnotherUserNamedInADeadRecord) {
    ASSERT_TRUE(TSInitializeThreadModule());
    std::string listing = "2147483000\n";
    for (const char* kind : plantedKinds) {
        const std::string name = std::string("taken-") + kind;
        plantAt(kind, root.directory + "/" + name);
        listing += name + (std::string(kind) == "fifo" ? ":FC\n" : ":FM\n");
    }
    const std::string dead = root.directory + "/ts2147483000-" + TSRandomString(20).characters() + ".rec";
    { std::ofstream(dead) << listing; }
    ASSERT_EQ(chmod(dead.c_str(), 0600), 0);
    std::vector<std::string> before;
    for (const char* kind : plantedKinds)
        before.push_back(stateOf(root.directory + "/taken-" + kind));
    TSRemoveStaleSyncObjects();
    EXPECT_EQ(stateOf(dead), "nothing");
    int n = 0;
    for (const char* kind : plantedKinds)
        EXPECT_EQ(stateOf(root.directory + "/taken-" + kind), before[std::size_t(n++)]) << kind;
}

// A peer that follows the System V key rule computes ftok("/tmp/" + name,
// 8): the key taken from the checked descriptor is that same key.
TEST(SystemVKeyFile, TheKeyIsFtokOfTheKeyFile) {
    const std::string name = std::string("k") + TSRandomString(6).characters() + "_shm";
    TSSYSVSharedMemorySegment segment(name.c_str(), 4096);
    ASSERT_EQ(segment.Create(), TSSegmentOK);
    EXPECT_EQ(segment.shmKey, ftok(("/tmp/" + name).c_str(), 8));
    struct stat status {};
    ASSERT_EQ(lstat(("/tmp/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    TSSYSVSharedMemorySegment opener(name.c_str(), 4096);
    ASSERT_EQ(opener.Open(), TSSegmentOK);
    EXPECT_EQ(opener.handle, segment.handle);
    opener.Detach();
    segment.Destroy();
    EXPECT_NE(lstat(("/tmp/" + name).c_str(), &status), 0) << "the key file goes with the segment";
}

// When the link's own user is the other one (this side runs as root and
// joins their link), their record is used as ever, and stays theirs; a
// record with a second name is refused whoever's it is.
TEST_F(SquattedFolder, TheLinksOwnUsersRecordIsUsed) {
    TSSHMRecordManager records(root.directory.c_str());
    const std::string theirs = root.directory + "/tsshm-theirs.rec";
    ASSERT_TRUE(nobodyRuns("printf 1: > " + theirs + " && chmod 600 " + theirs));
    records.addProcessToRecord("theirs", getpid(), 65534);
    EXPECT_EQ(stateOf(theirs), "100600 65534 \"1:" + std::to_string(getpid()) + "\n\"");
    records.removeProcessFromRecord("theirs", getpid(), 65534);
    EXPECT_EQ(stateOf(theirs), "100600 65534 \"1:\n\"");

    const std::string ours = root.root + "/ours";
    { std::ofstream(ours) << "1:\n"; }
    ASSERT_EQ(link(ours.c_str(), (root.directory + "/tsshm-twice.rec").c_str()), 0);
    found_test::expectThrows([&] { records.addProcessToRecord("twice", getpid()); },
                             refusal(root.directory + "/tsshm-twice.rec", "it has 2 names"), 4, EPERM);
    EXPECT_EQ(stateOf(ours), "100644 0 \"1:\n\"");
}

// What a fatal signal's handlers remove by name (the segment's record, the
// process's name record) is removed only while it is ours: a name that our
// file left, and another user took since, keeps their file.
TEST_F(SquattedFolder, FatalSignalHandlersRemoveNoFileOfAnotherUser) {
    const std::string directory = root.directory;
    const std::string id = std::string("f") + TSRandomString(6).characters() + "_shm";
    const std::string answered = inChild([&] {
        if (!TSInitializeThreadModule())
            return std::string("no sync folder");
        TSThreadsFactory factory;
        delete factory.createMutexHandleWithName("gone-lock", 0, false);
        TSSmartPointer<TSSyncObjectNameRecordManager> manager = TSSyncObjectNameRecordManager::sharedManager();
        const std::string names = directory + "/" + manager->recordFileNameForProcess(getpid()).c_str();
        manager->removeRecordForName("gone-lock", TSSyncObjectFileMutex);
        const std::string record = directory + "/tsshm-" + id + ".rec";
        auto* world = new TSSharedMemoryWorld();
        TSPosixSharedMemorySegment segment(id.c_str(), 4096);
        if (stateOf(names) != "nothing" || segment.Create() != TSSegmentOK)
            return std::string("no record file left, or no segment");
        (void)TSSharedMemoryWorld::rememberMapping(segment, 1);
        for (const std::string& path : {names, record})
            if (!nobodyRuns("printf theirs > " + path))
                return std::string("not planted");
        const std::string before = stateOf(names) + " | " + stateOf(record);
        TSSharedMemoryWorld::fatalSignalHandler(SIGHUP);
        const std::string after = stateOf(names) + " | " + stateOf(record);
        (void)world;
        return after == before ? std::string() : before + " became " + after;
    });
    EXPECT_EQ(answered, "");
}
