// A shared-memory link whose lock or FIFO names another local user took
// first in the shared sync-object folder: the end that comes to such a name
// fails at once, with one line on standard error naming the file and its
// owner, and leaves the other user's object as it was. The sweeps pass over
// another user's objects at record names without opening, locking, reading
// or removing them. (nobody, through setpriv, plays the other user, so
// these tests need root.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "FailureSupport.h"
#include "LinkTestSupport.h"
#include "SquatterSupport.h"
#include "SyncTestSupport.h"
#include "TSSHMRecordManager.h"
#include "TSSharedMemoryDevice.h"
#include "TSSharedMemoryDeviceInterface.h"
#include "TSSharedMemorySegment.h"
#include "TSRandomString.h"
#include "TSSharedMemoryWorld.h"
#include "TSSyncObjectNameRecord.h"
#include "TSUnixSyncObject.h"
#include "TSThreadModule.h"
#include "TSThreadsFactory.h"

namespace interposed {
// The test program's own shm_open and shmget (TSSharedMemoryLeftovers_test).
extern std::atomic<bool> posixMissing;
extern std::atomic<void (*)(const char*, key_t)> beforeCreation;
extern std::atomic<void (*)(const char*)> beforeKeyFileMade;
}  // namespace interposed

namespace ts_shared_memory_squatters_test {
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
// not end within 60 seconds (it is then killed). A hang there cannot stop
// the tests. The bound is for a hang, not a measure of speed: a call that
// plants another user's objects at each of 32 draws forks for each, and on
// a loaded machine that alone has taken more than 10 seconds. The call runs the library, so no other thread may cross the
// fork.
std::string inChild(const std::function<std::string()>& call) {
    if (!aloneWithin())
        return std::to_string(threadCount()) + " threads run beside the fork";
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

// Segments another user made first: at a link's name (POSIX) or at its
// System V key, both of which any local user can foresee or race for.

namespace {

// Makes, as nobody (a child process that drops to that user), a segment of
// the link's size at the POSIX name or at the System V key, laid out as a
// connector of this library leaves it while it waits for its listener: the
// bait an end must not take. Whether it was made.
//
// It may be called from inside a creation, with the library's threads
// running: the child then makes no allocation (one of them may have held the
// allocator's lock at the fork), so what it needs is made before.
bool plantTheirSegment(const std::string& posixName, key_t key) {
    const std::string path = "/dev/shm" + posixName;
    const TSSHMLayoutHeader header = TSSHMLayoutHeader::standard();
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        void* bytes = nullptr;
        if (!posixName.empty()) {
            const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (descriptor < 0 || fchmod(descriptor, 0666) != 0 || ftruncate(descriptor, TSSHMSegmentLength) != 0)
                _exit(2);
            bytes = mmap(nullptr, TSSHMSegmentLength, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        } else {
            const int id = shmget(key, TSSHMSegmentLength, IPC_CREAT | IPC_EXCL | 0666);
            bytes = id < 0 ? MAP_FAILED : shmat(id, nullptr, 0);
        }
        if (bytes == MAP_FAILED || bytes == reinterpret_cast<void*>(-1))
            _exit(3);
        std::memcpy(bytes, &header, sizeof header);
        TSSHMLayout view;
        if (view.attach(bytes, 1, TSSHMSegmentLength) != nullptr)
            _exit(4);
        view.resetQueues();
        view.writeQueue->processID = 1;  // a process that lives
        view.data->connectorMagicInitializer = TSSHMConnectorMagic;
        view.data->connectorFeatureLevel = TSSHMFeatureLevel;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owner and bytes of the segment at the POSIX name or System V key, read
// without changing anything; "nothing" when there is none.
std::string theirSegment(const std::string& posixName, key_t key) {
    std::string bytes(TSSHMSegmentLength, '\0');
    uid_t owner = 0;
    if (!posixName.empty()) {
        const int descriptor = open(("/dev/shm" + posixName).c_str(), O_RDONLY | O_NOFOLLOW);
        struct stat status {};
        if (descriptor < 0 || fstat(descriptor, &status) != 0)
            return "nothing";
        owner = status.st_uid;
        bytes.resize(std::size_t(status.st_size));
        const ssize_t got = pread(descriptor, bytes.data(), bytes.size(), 0);
        close(descriptor);
        if (got != ssize_t(bytes.size()))
            return "unreadable";
    } else {
        const int id = shmget(key, 0, 0);
        shmid_ds status {};
        if (id < 0 || shmctl(id, IPC_STAT, &status) != 0)
            return "nothing";
        owner = status.shm_perm.uid;
        void* mapped = shmat(id, nullptr, SHM_RDONLY);
        if (mapped == reinterpret_cast<void*>(-1))
            return "unreadable";
        bytes.assign(static_cast<const char*>(mapped), status.shm_segsz);
        shmdt(mapped);
    }
    return "user " + std::to_string(owner) + ", " + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(bytes));
}

void removeTheirSegment(const std::string& posixName, key_t key) {
    if (!posixName.empty())
        shm_unlink(posixName.c_str());
    else if (const int id = shmget(key, 0, 0); id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

TSDevice* makeDevice(TSSharedMemoryWorld& world, const std::string& name, std::uint64_t mode) {
    TSDeviceParameters parameters;
    parameters.Name = name.c_str();
    parameters.Mode = mode;
    return world.CreateDeviceWithParameters(parameters);
}

std::string keyText(key_t key) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(key));
    return text;
}

}  // namespace

// At a name the program gave, either end refuses another user's segment at
// once, and a segment of ours with a second name (given by another user
// where fs.protected_hardlinks is off; made here by root with link(2)) as
// well: one line naming it and why, and neither maps, reads nor writes it.
// The refusal is the one of a name whose permissions deny access: the
// listener fails with 59 (request result 40, name in use), the connector
// with 61 (42).
TEST_F(SquattedFolder, ASegmentNotOursAtAGivenNameIsRefusedByEitherEnd) {
    const std::string directory = root.directory;
    struct Case {
        const char* what;
        bool systemV;
        bool secondName;
        std::uint64_t mode;
        int code;
        std::int64_t result;
        const char* why;
    };
    const char* const listenerWhy = " in use by another process and permissions do not allow access.";
    const char* const connectorWhy = " not available because of access permissions.";
    const Case cases[] = {
        {"POSIX, their segment, listener", false, false, kTSLinkModeListen, 59, 40, listenerWhy},
        {"POSIX, their segment, connector", false, false, kTSLinkModeConnect, 61, 42, connectorWhy},
        {"System V, their segment, listener", true, false, kTSLinkModeListen, 59, 40, listenerWhy},
        {"System V, their segment, connector", true, false, kTSLinkModeConnect, 61, 42, connectorWhy},
        {"POSIX, a second name, listener", false, true, kTSLinkModeListen, 59, 40, listenerWhy},
        {"POSIX, a second name, connector", false, true, kTSLinkModeConnect, 61, 42, connectorWhy},
    };
    for (const Case& c : cases) {
        // The device's own failure, and the world's request answer.
        for (const bool request : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (request ? ", request 3" : ", device"));
            const std::string name = std::string("g") + TSRandomString(6).characters() + "_shm";
            std::string posixName = "/" + name, what = "segment /dev/shm/" + name;
            std::string reason = nobodysNotOurs;
            key_t key = -1;
            if (c.systemV) {
                // Our own key file, as an earlier run of ours would leave it:
                // their segment waits at the key it gives.
                const std::string keyFile = "/tmp/" + name;
                { std::ofstream(keyFile) << ""; }
                ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
                cleanups.push_back(keyFile);
                key = ftok(keyFile.c_str(), 8);
                posixName.clear();
                what = "System V segment " + keyText(key) + " keyed by " + keyFile;
            }
            // A live link's segment of ours, at another name.
            const std::string first = std::string("h") + TSRandomString(6).characters() + "_shm";
            if (c.secondName) {
                reason = "it has 2 names";
                cleanups.push_back("/dev/shm/" + first);
                cleanups.push_back("/dev/shm/" + name);
            } else {
                ASSERT_TRUE(plantTheirSegment(posixName, key));
            }
            const std::string before = c.secondName ? std::string() : theirSegment(posixName, key);
            const auto start = std::chrono::steady_clock::now();
            const std::string answered = inChild([&] {
                interposed::posixMissing.store(c.systemV);
                if (!TSInitializeThreadModule())
                    return std::string("no sync folder");
                auto* world = new TSSharedMemoryWorld();
                std::unique_ptr<TSDevice> held;
                if (c.secondName) {
                    held.reset(makeDevice(*world, first, kTSLinkModeListen));
                    if (link(("/dev/shm/" + first).c_str(), ("/dev/shm/" + name).c_str()) != 0)
                        return std::string("no second name");
                }
                testing::internal::CaptureStderr();
                std::string answer;
                if (request) {
                    TSDeviceParameters parameters;
                    parameters.Name = name.c_str();
                    parameters.Mode = c.mode;
                    void* device = nullptr;
                    answer = std::to_string(
                        TSSharedMemoryDeviceInterface(world, TSDeviceRequestCreateDevice, &device, &parameters));
                    if (device != nullptr)
                        answer += " made";
                } else {
                    int code = 0;
                    const std::string failure =
                        found_test::failureMessage([&] { delete makeDevice(*world, name, c.mode); }, &code);
                    answer = std::to_string(code) + " " + failure;
                }
                answer += " | " + testing::internal::GetCapturedStderr();
                if (held != nullptr &&
                    static_cast<TSSharedMemoryDevice&>(*held).memoryLayout->data->connectorMagicInitializer != 0)
                    answer += " | our segment was claimed";
                return answer;
            });
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            const std::string failed =
                request ? std::to_string(c.result) : std::to_string(c.code) + " " + name + c.why;
            EXPECT_EQ(answered, failed + " | Tessaron: cannot use the " + what + ": " + reason + ".\n");
            EXPECT_FALSE(synctest::exists(directory + "/tsshm-" + name + ".rec"));
            if (!c.secondName) {
                EXPECT_EQ(theirSegment(posixName, key), before);
                removeTheirSegment(posixName, key);
            }
        }
    }
}

namespace {

// Planted as nobody at each drawn name as the listener comes to make its
// segment there, as a watcher of the folder does once the name's record
// appears: a directory or a symbolic link where the POSIX segment goes, or
// a FIFO or lock file where the listener's own sync objects go.
struct DrawPlanting {
    const char* kind;  // "directory", "link", "fifo" or "lock"
    const char* suffix;  // of the sync object; "" for /dev/shm
    int times;  // planted at the first this many names
};
DrawPlanting drawPlanting;
std::string drawFolder;
int drawsPlanted = 0;
char lastPlanted[512];
char drawNames[64][64];

// The name being made: the record in the folder that no earlier draw had.
std::string nameInMaking() {
    DIR* folder = opendir(drawFolder.c_str());
    std::string found;
    while (dirent* entry = folder != nullptr ? readdir(folder) : nullptr) {
        const std::string file = entry->d_name;
        if (file.rfind("tsshm-", 0) != 0 || file.size() < 10 || file.compare(file.size() - 4, 4, ".rec") != 0)
            continue;
        const std::string name = file.substr(6, file.size() - 10);
        bool seen = false;
        for (int n = 0; n < drawsPlanted; ++n)
            seen = seen || name == drawNames[n];
        if (!seen)
            found = name;
    }
    if (folder != nullptr)
        closedir(folder);
    return found;
}

void plantAtEachDraw(const char*, key_t) {
    const std::string name = nameInMaking();
    if (drawsPlanted >= drawPlanting.times || drawsPlanted >= 64 || name.empty())
        return;
    std::snprintf(drawNames[drawsPlanted++], sizeof drawNames[0], "%s", name.c_str());
    const std::string path =
        *drawPlanting.suffix != '\0' ? drawFolder + "/" + name + drawPlanting.suffix : "/dev/shm/" + name;
    std::snprintf(lastPlanted, sizeof lastPlanted, "%s", path.c_str());
    const std::string kind = drawPlanting.kind;
    // The test removes what was planted by this list, never by owner: other
    // tests running beside this one have objects of user 65534 too. The name
    // is listed before it is planted, so that a child killed as hung
    // between the two leaves nothing the list does not name.
    std::ofstream(drawFolder + "/planted.list", std::ios::app) << path << "\n";
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        int made = -1;
        if (kind == "directory")
            made = mkdir(lastPlanted, 0777);
        else if (kind == "link")
            made = symlink("/etc/hostname", lastPlanted);
        else if (kind == "fifo")
            made = mkfifo(lastPlanted, 0666);
        else
            made = open(lastPlanted, O_RDWR | O_CREAT | O_EXCL, 0666);
        _exit(made < 0 ? 2 : 0);
    }
    waitpid(child, nullptr, 0);
    interposed::beforeCreation.store(plantAtEachDraw);
}

// Another user's plain file made at each System V key file a listener is
// about to make, for the first `keyFilesToPlant` of them.
int keyFilesToPlant = 0;
int keyFilesPlanted = 0;

void plantAtKeyFile(const char* path) {
    if (keyFilesPlanted >= keyFilesToPlant)
        return;
    ++keyFilesPlanted;
    std::ofstream(drawFolder + "/planted.list", std::ios::app) << path << "\n";
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        _exit(open(path, O_RDWR | O_CREAT | O_EXCL, 0644) < 0 ? 2 : 0);
    }
    waitpid(child, nullptr, 0);
}

// A listener at a drawn name in `world`: the name it listens at, or none
// with its failure's code and message.
struct DrawnListener {
    std::string listens;
    int code = 0;
    std::string failure;
};
DrawnListener listenAtADrawnName(TSSharedMemoryWorld& world) {
    DrawnListener result;
    result.failure = found_test::failureMessage(
        [&] {
            std::unique_ptr<TSDevice> device(makeDevice(world, "", kTSLinkModeListen));
            result.listens = device->DeviceName().c_str();
        },
        &result.code);
    return result;
}

// What nobody has in /dev/shm.
std::set<std::string> nobodysDevShmEntries() {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) == 0 && status.st_uid == 65534)
            found.insert(entry.path().string());
    }
    return found;
}

}  // namespace

// Another user's key file at each System V name drawn, made as the
// listener comes to it, costs no draw, as their segment at a POSIX name
// does not: with more of them than there are draws, the listener still
// listens at the first name left free. Their files stay as they were.
TEST_F(SquattedFolder, AnotherUsersKeyFilesCostTheSystemVDrawsNothing) {
    drawFolder = root.directory;
    const std::string answered = inChild([&] {
        interposed::posixMissing.store(true);
        if (!TSInitializeThreadModule())
            return std::string("no sync folder");
        auto* world = new TSSharedMemoryWorld();
        keyFilesToPlant = 40;
        keyFilesPlanted = 0;
        interposed::beforeKeyFileMade.store(plantAtKeyFile);
        const DrawnListener made = listenAtADrawnName(*world);
        interposed::beforeKeyFileMade.store(nullptr);
        return std::to_string(keyFilesPlanted) + " planted; " +
               (made.listens.empty() ? std::to_string(made.code) + " " + made.failure : std::string("listened"));
    });
    EXPECT_EQ(answered, "40 planted; listened");
    std::ifstream planted(drawFolder + "/planted.list");
    for (std::string path; std::getline(planted, path);) {
        EXPECT_EQ(stateOf(path), "100644 65534 \"\"") << path;
        std::remove(path.c_str());
    }
    std::remove((drawFolder + "/planted.list").c_str());
}

// Another user's file or FIFO at a given segment name, for either end: it
// is looked at on a descriptor opened for reading only and refused, never
// opened for writing (inotify would see the close of a writer) nor changed.
TEST_F(SquattedFolder, AnotherUsersFileOrFifoAtASegmentNameIsNeverOpenedForWriting) {
    for (const char* kind : {"file", "fifo"}) {
        SCOPED_TRACE(kind);
        const std::string name = std::string("w") + TSRandomString(6).characters() + "_shm";
        const std::string path = "/dev/shm/" + name;
        plantAt(kind, path);
        const std::string before = stateOf(path);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY), 0);
        const std::string answered = inChild([&] {
            if (!TSInitializeThreadModule())
                return std::string("no sync folder");
            auto* world = new TSSharedMemoryWorld();
            std::string answer;
            testing::internal::CaptureStderr();
            for (const std::uint64_t mode : {kTSLinkModeListen, kTSLinkModeConnect}) {
                int code = 0;
                (void)found_test::failureMessage([&] { delete makeDevice(*world, name, mode); }, &code);
                answer += std::to_string(code) + " ";
            }
            return answer + "| " + testing::internal::GetCapturedStderr();
        });
        // The refusal's line is said once a process.
        EXPECT_EQ(answered, "59 61 | Tessaron: cannot use the segment " + path + ": " + nobodysNotOurs + ".\n");
        int opens = 0, writers = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
            for (char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                opens += (event->mask & IN_OPEN) != 0;
                writers += (event->mask & (IN_CLOSE_WRITE | IN_MODIFY)) != 0;
                at += sizeof(inotify_event) + event->len;
            }
        close(watch);
        EXPECT_GT(opens, 0) << "the name was never looked at";
        EXPECT_EQ(writers, 0) << "their " << kind << " was opened for writing";
        EXPECT_EQ(stateOf(path), before);
    }
}

// Another user who takes each drawn name as the listener comes to it (a
// directory or link where its POSIX segment goes, a FIFO or lock file where
// its own sync objects go) costs it one of its 32 draws each time, never
// the link at the first: it draws again and listens at a free name. When
// every draw is taken, one line names the last object found.
TEST_F(SquattedFolder, WhatTakesADrawnNameCostsOneDraw) {
    drawFolder = root.directory;
    const std::string self = std::to_string(geteuid());
    const DrawPlanting plantings[] = {
        {"directory", "", 3}, {"link", "", 3}, {"fifo", "ffrdcon", 3}, {"lock", "rdlck", 3},
        {"directory", "", 99}, {"link", "", 99}, {"fifo", "fffsrdcon", 99}, {"lock", "wrmsglck", 99},
    };
    for (const bool systemV : {false, true}) {
        for (const DrawPlanting& planting : plantings) {
            // Where the System V segment goes is a key file in /tmp, made
            // before the hook could plant anything there.
            if (systemV && *planting.suffix == '\0')
                continue;
            SCOPED_TRACE(std::string(systemV ? "System V, " : "POSIX, ") + planting.kind + " " + planting.suffix +
                         " at " + std::to_string(planting.times) + " names");
            drawPlanting = planting;
            const std::set<std::string> before = nobodysDevShmEntries();
            const std::string answered = inChild([&] {
                interposed::posixMissing.store(systemV);
                if (!TSInitializeThreadModule())
                    return std::string("no sync folder");
                auto* world = new TSSharedMemoryWorld();
                drawsPlanted = 0;
                interposed::beforeCreation.store(plantAtEachDraw);
                testing::internal::CaptureStderr();
                const DrawnListener made = listenAtADrawnName(*world);
                const std::string& listens = made.listens;
                const int code = made.code;
                const std::string& failure = made.failure;
                interposed::beforeCreation.store(nullptr);
                const std::string said = testing::internal::GetCapturedStderr();
                std::string answer = std::to_string(drawsPlanted) + " planted; ";
                if (!listens.empty()) {
                    for (int n = 0; n < drawsPlanted; ++n)
                        if (listens == drawNames[n])
                            answer += "listened at a planted name; ";
                    return answer + "listened; " + said;
                }
                return answer + std::to_string(code) + " " + failure + " | " + said + "| " + lastPlanted;
            });
            if (planting.times == 3) {
                EXPECT_EQ(answered, "3 planted; listened; ");
            } else {
                const std::string last = answered.substr(answered.rfind("| ") + 2);
                const std::string kind = planting.kind == std::string("directory") ? "directory"
                                         : planting.kind == std::string("link")    ? "symbolic link"
                                                                                   : "file";
                EXPECT_EQ(answered, "32 planted; 61 Unable to draw a free shared memory link name. | Tessaron: "
                                    "Unable to draw a free shared memory link name. The last drawn was taken by the " +
                                        kind + " " + last + ": it belongs to user 65534, not to user " + self +
                                        ".\n| " + last);
            }
            // Nothing of ours stays at the names given up: neither a record
            // nor a sync object nor a segment. (The child planted and drew,
            // so the names are found again here.)
            for (const auto& entry : std::filesystem::directory_iterator(drawFolder)) {
                const std::string file = entry.path().filename().string();
                struct stat status {};
                if (file.find("_shm") != std::string::npos && lstat(entry.path().c_str(), &status) == 0) {
                    EXPECT_EQ(status.st_uid, 65534u) << file;
                    synctest::run("rm -rf " + entry.path().string());
                }
            }
            std::ifstream planted(drawFolder + "/planted.list");
            for (std::string path; std::getline(planted, path);)
                if (path.rfind("/dev/shm/", 0) == 0 && before.count(path) == 0)
                    synctest::run("rm -rf " + path);
            std::remove((drawFolder + "/planted.list").c_str());
        }
    }
}

namespace {
// Where the hook below planted their segment.
char plantedName[256];
key_t plantedKey = -1;
bool planted = false;

void plantAtTheNextCreation(const char* posixName, key_t key) {
    std::snprintf(plantedName, sizeof plantedName, "%s", posixName != nullptr ? posixName : "");
    plantedKey = key;
    planted = plantTheirSegment(plantedName, key);
}
}  // namespace

// At a drawn name, another user's segment made between the look for a free
// name and the creation (a watcher of the folder racing the listener's
// record) costs only that name: the listener draws another and listens
// there, and theirs stays as it was.
TEST_F(SquattedFolder, AnotherUsersSegmentAtADrawnNameMakesTheListenerDrawAgain) {
    const std::string directory = root.directory;
    for (const bool systemV : {false, true}) {
        SCOPED_TRACE(systemV ? "System V" : "POSIX");
        const std::string answered = inChild([&] {
            interposed::posixMissing.store(systemV);
            if (!TSInitializeThreadModule())
                return std::string("no sync folder");
            auto* world = new TSSharedMemoryWorld();
            interposed::beforeCreation.store(plantAtTheNextCreation);
            std::unique_ptr<TSSharedMemoryDevice> device(
                static_cast<TSSharedMemoryDevice*>(makeDevice(*world, "", kTSLinkModeListen)));
            if (!planted)
                return std::string("nothing planted");
            const std::string theirs = theirSegment(plantedName, plantedKey);
            std::string said;
            const std::string ours = device->DeviceName().c_str();
            if (!systemV && "/" + ours == plantedName)
                said += "listens at their name; ";
            if (systemV && static_cast<TSSYSVSharedMemorySegment&>(*device->memorySegment).shmKey == plantedKey)
                said += "listens at their key; ";
            if (device->memoryLayout->writeQueue->processID != std::uint32_t(getpid()))
                said += "not claimed; ";
            if (theirs.rfind("user 65534, 200120 bytes", 0) != 0)
                said += "theirs is now " + theirs + "; ";
            device.reset();
            if (theirSegment(plantedName, plantedKey) != theirs)
                said += "theirs changed at our close; ";
            if (!systemV && synctest::exists(directory + "/tsshm-" + std::string(plantedName + 1) + ".rec"))
                said += "their name's record stays; ";
            removeTheirSegment(plantedName, plantedKey);
            return said;
        });
        EXPECT_EQ(answered, "");
    }
}

// A root sweep driven by a dead root process's records (a segment record,
// a name record) passes over what another user has at those names since:
// their POSIX segment, their semaphore, and a second name given to one of
// our files (made here by root with link(2), as another user can where
// fs.protected_hardlinks is off). All three remain.
TEST_F(SquattedFolder, ARootSweepLeavesAnotherUsersSegmentSemaphoreAndSecondName) {
    const std::string segment = std::string("w") + TSRandomString(6).characters() + "_shm";
    const std::string semaphore = std::string("s") + TSRandomString(6).characters();
    const std::string secondName = root.directory + "/h" + TSRandomString(6).characters();
    const std::string record = root.directory + "/tsshm-" + segment + ".rec";
    { std::ofstream(record) << "2147483000:\n"; }
    ASSERT_EQ(chmod(record.c_str(), 0600), 0);
    const std::string dead = root.directory + "/ts2147483000-" + TSRandomString(20).characters() + ".rec";
    {
        std::ofstream(dead) << "2147483000\n"
                            << semaphore << ":SM\n"
                            << secondName.substr(root.directory.size() + 1) << ":FM\n";
    }
    ASSERT_EQ(chmod(dead.c_str(), 0600), 0);

    ASSERT_TRUE(plantTheirSegment("/" + segment, -1));
    ASSERT_TRUE(nobodyRuns("/usr/bin/python3 -c \"import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); "
                           "libc.sem_open.restype = ctypes.c_void_p; "
                           "assert libc.sem_open(b\\\"/" + semaphore + "\\\", os.O_CREAT | os.O_EXCL, 0o600, 1)\""));
    ASSERT_EQ(link(target.c_str(), secondName.c_str()), 0);
    const std::string segmentBefore = theirSegment("/" + segment, -1);
    const std::string semaphoreBefore = stateOf("/dev/shm/sem." + semaphore);
    ASSERT_EQ(semaphoreBefore.rfind("100600 65534", 0), 0u) << semaphoreBefore;

    // Only now: the thread module's own sweep runs as it starts.
    ASSERT_TRUE(TSInitializeThreadModule());
    TSRemoveStaleSyncObjects();
    {
        // The segment watch's first pass, as every process's first world runs it.
        TSSharedMemoryWorld world;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (synctest::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(synctest::exists(record)) << "the dead process's record goes";
    EXPECT_FALSE(synctest::exists(dead));
    EXPECT_EQ(theirSegment("/" + segment, -1), segmentBefore);
    EXPECT_EQ(stateOf("/dev/shm/sem." + semaphore), semaphoreBefore);
    struct stat status {};
    EXPECT_EQ(lstat(secondName.c_str(), &status), 0) << "the second name stays";
    EXPECT_EQ(stateOf(target), "100644 0 \"ours\n\"");
    shm_unlink(("/" + segment).c_str());
    unlink(("/dev/shm/sem." + semaphore).c_str());
    unlink(secondName.c_str());
}

// The removers of POSIX segments and semaphores take a name as shm_unlink
// and sem_unlink do: one file name in /dev/shm. A name read from a record
// that reaches out of /dev/shm (a slash inside it) removes nothing, even a
// plain file of ours with one name, where glibc's own call refuses it too.
TEST(PosixObjectRemoval, ANameWithASlashInsideRemovesNothing) {
    synctest::TemporaryRoot root;
    const std::string file = root.root + "/ours";
    { std::ofstream(file) << "ours\n"; }
    // Folders in /dev/shm, which anyone may make, for the name to pass
    // through on its way out.
    const std::string folder = std::string("k") + TSRandomString(8).characters();
    ASSERT_EQ(mkdir(("/dev/shm/" + folder).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(("/dev/shm/sem." + folder).c_str(), 0700), 0);
    const std::string outside = "/" + folder + "/../../.." + root.root + "/ours";
    EXPECT_EQ(shm_unlink(outside.c_str()), -1) << "glibc's own reading of such a name";
    EXPECT_TRUE(synctest::exists(file));
    EXPECT_FALSE(TSRemoveOwnPosixSegment(outside.c_str(), geteuid()));
    EXPECT_TRUE(synctest::exists(file));
    EXPECT_FALSE(TSRemoveOwnPosixSemaphore(outside.c_str(), geteuid()));
    EXPECT_TRUE(synctest::exists(file));
    rmdir(("/dev/shm/" + folder).c_str());
    rmdir(("/dev/shm/sem." + folder).c_str());
}

// The fatal-signal handler removes a segment's name only while it is still
// this process's segment: a name our segment left, taken by another user
// since, keeps theirs.
TEST_F(SquattedFolder, TheFatalSignalHandlerRemovesNoSegmentOfAnotherUser) {
    const std::string name = std::string("f") + TSRandomString(6).characters() + "_shm";
    const std::string answered = inChild([&] {
        if (!TSInitializeThreadModule())
            return std::string("no sync folder");
        auto* world = new TSSharedMemoryWorld();
        (void)world;
        TSPosixSharedMemorySegment segment(name.c_str(), 4096);
        if (segment.Create() != TSSegmentOK)
            return std::string("no segment");
        (void)TSSharedMemoryWorld::rememberMapping(segment, 1);
        shm_unlink(("/" + name).c_str());
        if (!plantTheirSegment("/" + name, -1))
            return std::string("not planted");
        const std::string before = theirSegment("/" + name, -1);
        TSSharedMemoryWorld::fatalSignalHandler(SIGHUP);
        const std::string after = theirSegment("/" + name, -1);
        return after == before ? std::string() : before + " became " + after;
    });
    EXPECT_EQ(answered, "");
    shm_unlink(("/" + name).c_str());
}

// The peer's close removes the link's lock files, and another user may make
// a file at the message lock's name then (as a watcher of the folder can).
// This side's close cannot take that lock for its goodbye: the name was
// freed by the peer, which is leaving whether or not its process has gone
// yet (a peer ending by a signal removes them before it ends), so nothing
// is lost and nothing is said of a name we no longer hold. Their file stays
// as it was.
TEST_F(SquattedLink, AnotherUsersFileAtTheMessageLockAtTheCloseIsNamedForWhatItIs) {
    const std::string messageLock = at("wrmsglck");  // the listener's goodbye goes under it
    for (const bool peerLeft : {true, false}) {
        SCOPED_TRACE(peerLeft ? "the peer closed first" : "the peer is still there");
        listener = make(kTSLinkModeListen);
        std::unique_ptr<TSSharedMemoryDevice> connector = make(kTSLinkModeConnect);
        auto accepted = std::async(std::launch::async, [&] { listener->Connect(); });
        connector->Connect();
        accepted.get();
        if (peerLeft)
            connector.reset();
        else
            ASSERT_EQ(unlink(messageLock.c_str()), 0);  // as the peer's close would
        ASSERT_TRUE(nobodyRuns("printf theirs > " + messageLock));
        testing::internal::CaptureStderr();
        listener.reset();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "");
        EXPECT_EQ(stateOf(messageLock), "100644 65534 \"theirs\"");
        connector.reset();
        ASSERT_EQ(unlink(messageLock.c_str()), 0);
    }
}

// A peer killed outright leaves its FIFOs and its name record, which the
// survivor's close removes: it takes its own records of the peer's FIFOs out
// of its record file, then sweeps. Another user's file at this process's
// record name (made there the moment ours went; here before the close, to
// the same effect) holds none of our records: the close says nothing about
// it, leaves it as it is, and the sweep still runs: nothing of the peer
// stays.
TEST_F(SquattedLink, AnotherUsersFileAtOurRecordNameKeepsNoDeadPeersObjects) {
    const std::string peerProgram = std::string(KS_BINARY_DIR) + "/testing/shmpeer/shmpeer";
    ASSERT_TRUE(synctest::exists(peerProgram)) << peerProgram;
    listener = make(kTSLinkModeListen);
    auto accepted = std::async(std::launch::async, [&] { listener->Connect(); });
    synctest::Process peer({peerProgram, "connect", name, "idle"});
    ASSERT_EQ(peer.readLine(), "NAME " + name);
    accepted.get();
    ASSERT_EQ(peer.readLine(), "CONNECTED");
    const std::string peerRecordHead = root.directory + "/ts" + std::to_string(peer.id()) + "-";
    auto peersObjects = [&] {
        std::set<std::string> left;
        for (const auto& found : std::filesystem::directory_iterator(root.directory))
            if (const std::string entry = found.path().filename();
                entry.rfind(name + "ff", 0) == 0 || found.path().string().rfind(peerRecordHead, 0) == 0)
                left.insert(entry);
        return left;
    };
    kill(peer.id(), SIGKILL);
    ASSERT_NE(peer.wait(), -1);
    const TSSmartPointer<TSSyncObjectNameRecordManager> records = TSSyncObjectNameRecordManager::sharedManager();
    const std::string ours = (records->directory() + "/" + records->recordFileNameForProcess(getpid())).c_str();
    ASSERT_EQ(unlink(ours.c_str()), 0);
    ASSERT_TRUE(nobodyRuns("printf theirs > " + ours));
    testing::internal::CaptureStderr();
    listener.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "") << "a name we emptied and removed is no failure of ours";
    EXPECT_EQ(peersObjects(), std::set<std::string>{}) << "the dead peer's FIFOs or record stayed";
    EXPECT_EQ(stateOf(ours), "100644 65534 \"theirs\"");
    ASSERT_EQ(unlink(ours.c_str()), 0);
}
}  // namespace ts_shared_memory_squatters_test
