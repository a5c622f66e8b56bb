// Lock files and FIFOs that another local user put at our names in the
// shared sync-object folder (every user may make names there): they are
// refused before they are opened for writing, locked or waited on, with one
// line that names the file and its owner. The other user is nobody, through
// setpriv, so these tests need root.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FailureSupport.h"
#include "SquatterSupport.h"
#include "SyncTestSupport.h"
#include "TSException.h"
#include "TSFifoCondition.h"
#include "TSFileLockingMutexHandle.h"
#include "TSRefusalText.h"
#include "TSThreadsFactory.h"
#include "TSUnixSyncObject.h"

using namespace synctest;
using namespace squattest;

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh sync-object folder that nobody can reach (and, 01777, make names in).
class Squatted : public SquattedFolderTest {
protected:
    std::string at(const std::string& name) const { return root.directory + "/" + name; }

    TSThreadsFactory factory;
};

}  // namespace

// A refusal carries the facts of what it refused, and its line is made of
// them: whatever a line says, the facts decide. Each row's facts differ
// (owners, name count), so a line taken from the wrong field, or owners
// given the wrong way round, shows.
TEST(Refusal, ItsLineIsMadeFromTheFactsItCarries) {
    using Reason = TSRefusal::Reason;
    const struct {
        TSRefusal facts;
        std::string line;
    } cases[] = {
        {{.kind = "file", .path = "/tmp/Tessaron/k7x2q_shmwrlck", .key = {}, .reason = Reason::otherOwner,
          .foundOwner = 65534, .expectedOwner = 1000, .nameCount = 1, .drawnNamesOwn = false},
         "Tessaron: cannot use the file /tmp/Tessaron/k7x2q_shmwrlck: it belongs to user 65534, not to user 1000."},
        {{.kind = "segment", .path = "/dev/shm/k7x2q_shm", .key = {}, .reason = Reason::severalNames,
          .foundOwner = 0, .expectedOwner = 0, .nameCount = 3, .drawnNamesOwn = true},
         "Tessaron: cannot use the segment /dev/shm/k7x2q_shm: it has 3 names."},
        {{.kind = "System V segment", .path = "/tmp/k7x2q_shm", .key = "0x0801ab12", .reason = Reason::otherCreator,
          .foundOwner = 1001, .expectedOwner = 42, .nameCount = 1, .drawnNamesOwn = false},
         "Tessaron: cannot use the System V segment 0x0801ab12 keyed by /tmp/k7x2q_shm: it was made by user "
         "1001, not by user 42."},
    };
    auto factsOf = [](const TSRefusal& r) {
        return std::make_tuple(std::string(r.kind.c_str()), std::string(r.path.c_str()), std::string(r.key.c_str()),
                               r.reason, r.foundOwner, r.expectedOwner, r.nameCount, r.drawnNamesOwn);
    };
    for (const auto& [facts, line] : cases) {
        SCOPED_TRACE(line);
        try {
            TS_REFUSE(facts);
        } catch (const TSException& failure) {
            ASSERT_TRUE(TSIsSyncObjectRefusal(failure));
            EXPECT_EQ(std::make_tuple(failure.code(), failure.errnoValue(), std::string(failure.message().c_str())),
                      std::make_tuple(4, EPERM, line));
            // The facts travel whole with the failure, and with a copy of
            // it (as a rethrow makes), which gives the same line.
            EXPECT_EQ(factsOf(*failure.refusal()), factsOf(facts));
            const TSException copy(failure.content());
            ASSERT_NE(copy.refusal(), nullptr);
            EXPECT_EQ(factsOf(*copy.refusal()), factsOf(facts));
            EXPECT_EQ(std::string(copy.refusal()->line().c_str()), line);
        }
    }
    // Another failure whose text reads like a refusal is none.
    try {
        TS_THROW("Tessaron: cannot use the file /tmp/x: it belongs to user 1, not to user 2.", 4, EPERM);
    } catch (const TSException& failure) {
        EXPECT_FALSE(TSIsSyncObjectRefusal(failure));
    }
}

// A line is written once per process, and what the process remembers of
// the lines it wrote is bounded: a long-lived program that meets ever new
// failing names does not grow for them, and may say a long-forgotten line
// again.
TEST(Refusal, LinesAreWrittenOnceAndWhatIsRememberedIsBounded) {
    const std::string tag = "line-once-" + std::to_string(getpid()) + "-";
    auto written = [&](const std::vector<int>& numbers) {
        testing::internal::CaptureStderr();
        for (int n : numbers)
            TSReportLineOnce((tag + std::to_string(n)).c_str());
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(written({1, 1, 2, 1}), tag + "1\n" + tag + "2\n");
    std::vector<int> many;
    for (int n = 100; n < 10100; ++n)
        many.push_back(n);
    const std::string all = written(many);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 10000);
    // The first lines are long forgotten; the latest are still known.
    EXPECT_EQ(written({1, 10099}), tag + "1\n");
}

// Whatever another user left at a lock name, it is refused at once: not
// written into (the "FillerBytes" line), not locked, not waited for.
TEST_F(Squatted, AnotherUsersObjectAtALockNameIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> put;
        std::string reason;
        std::string keeps;  // what the file at the name still says afterwards
    };
    std::unique_ptr<Process> holder;
    const std::string ours = root.root + "/ours";
    const std::vector<Case> cases = {
        {"a lock file held with flock",
         [&](const std::string& path) {
             holder = plant("lock", path);
             ASSERT_EQ(holder->readLine(), "ready");
         },
         nobodysNotOurs, ""},
        {"a hard link to a file of theirs",
         [&](const std::string& path) {
             ASSERT_TRUE(nobodyRuns("echo theirs > " + path + ".x && ln " + path + ".x " + path));
         },
         nobodysNotOurs, "theirs\n"},
        // Where fs.protected_hardlinks is 0, another user can link any of our
        // files into the folder; root making the link plays that here.
        {"a hard link to a file of ours",
         [&](const std::string& path) {
             { std::ofstream(ours) << "ours\n"; }
             ASSERT_EQ(link(ours.c_str(), path.c_str()), 0);
         },
         "it has 2 names", "ours\n"},
        {"a symbolic link of theirs",
         [&](const std::string& path) { ASSERT_TRUE(nobodyRuns("ln -s " + ours + " " + path)); }, nobodysNotOurs,
         "ours\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "squatted-lock-" + std::to_string(n++);
        const std::string path = at(name);
        c.put(path);
        const auto start = std::chrono::steady_clock::now();
        found_test::expectThrows([&] { delete factory.createMutexHandleWithName(name.c_str(), 0, false); },
                                 refusal(path, c.reason), 4, EPERM);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(fileText(path), c.keeps);
        EXPECT_TRUE(exists(path)) << "the other user's object stays where it was";
    }
    // The held file is still held by its maker alone.
    EXPECT_EQ(run("flock -n " + at("squatted-lock-0") + " true"), 1);
}

// Another user's FIFO at a name we make is named as the reason it cannot be
// made; one at a name we open is not opened for writing nor signalled.
TEST_F(Squatted, AnotherUsersFifoIsRefused) {
    std::unique_ptr<Process> toMake = plant("fifo", at("made-here"));
    std::unique_ptr<Process> toOpen = plant("fifo", at("opened-here"));
    ASSERT_EQ(toMake->readLine(), "ready");
    ASSERT_EQ(toOpen->readLine(), "ready");
    found_test::expectThrows([&] { delete factory.createFifoConditionWithName("made-here"); },
                             refusal(at("made-here"), nobodysNotOurs), 4, EPERM);
    found_test::expectThrows(
        [&] {
            std::unique_ptr<TSCondition> signaller(factory.openConditionWithName("opened-here", 0));
            signaller->Signal();
        },
        refusal(at("opened-here"), nobodysNotOurs), 4, EPERM);
    for (Process* reader : {toMake.get(), toOpen.get()}) {
        reader->closeInput();
        EXPECT_EQ(reader->readLine(), "bytes 0");
    }
    EXPECT_TRUE(exists(at("made-here")) && exists(at("opened-here")));

    // A FIFO of our own left at a name is the plain failure it always was.
    ASSERT_EQ(mkfifo(at("stale").c_str(), 0600), 0);
    found_test::expectThrows([&] { delete factory.createFifoConditionWithName("stale"); }, "Mkfifo error.", 4,
                             EEXIST);
}

// When the link's own user is the other one (the end that made the link is
// another process of that user's), its objects are used as ever: its FIFO
// is signalled, and its lock excludes us until it lets go.
TEST_F(Squatted, TheLinksOwnUsersObjectsAreUsed) {
    std::unique_ptr<Process> reader = plant("fifo", at("their-fifo"));
    std::unique_ptr<Process> holder = plant("lock", at("their-lock"));
    ASSERT_EQ(reader->readLine(), "ready");
    ASSERT_EQ(holder->readLine(), "ready");

    TSFifoCondition signaller("their-fifo", true, 65534);
    signaller.Signal();
    reader->closeInput();
    EXPECT_EQ(reader->readLine(), "bytes 1");

    TSFileLockingMutexHandle lock("their-lock", 65534);
    std::atomic<bool> taken{false};
    std::thread locker([&] {
        lock.Lock();
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load()) << "both held the lock at once";
    holder->closeInput();
    EXPECT_TRUE(eventually([&] { return taken.load(); }, 10000));
    locker.join();
    lock.Unlock();
}

// The other end of a link removes the names of our objects at its own end,
// and another user may make objects at those names next. Our releases (the
// one at a signal that ends the process, and the objects' own ends) remove,
// open and lock only the objects we made: what stands at the names now
// stays, and is not even opened (inotify sees neither an open nor a change
// of its links).
TEST_F(Squatted, ReleasesTouchNothingAnotherUserMadeAtOurFreedNames) {
    for (const std::string how : {"close", "signal"}) {
        SCOPED_TRACE(how);
        const std::string lockName = "freed-lock-" + how, fifoName = "freed-fifo-" + how;
        Process helper({helperPath(), "release", lockName, fifoName});
        ASSERT_EQ(helper.readLine(), "ready");
        for (const std::string& name : {lockName, fifoName})
            ASSERT_EQ(unlink(at(name).c_str()), 0);
        std::unique_ptr<Process> theirLock = plant("lock", at(lockName));
        std::unique_ptr<Process> theirFifo = plant("fifo", at(fifoName));
        ASSERT_EQ(theirLock->readLine(), "ready");
        ASSERT_EQ(theirFifo->readLine(), "ready");
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        for (const std::string& name : {lockName, fifoName})
            ASSERT_GE(inotify_add_watch(watch, at(name).c_str(), IN_OPEN | IN_ATTRIB | IN_DELETE_SELF), 0);
        helper.writeLine(how);
        EXPECT_EQ(helper.readLine(), "released");
        helper.closeInput();
        EXPECT_EQ(helper.wait(), 0);
        char events[4096];
        EXPECT_LE(read(watch, events, sizeof events), 0) << "what nobody made was opened or removed";
        close(watch);
        for (const std::string& name : {lockName, fifoName}) {
            struct stat found {};
            EXPECT_EQ(lstat(at(name).c_str(), &found), 0) << name;
            EXPECT_EQ(found.st_uid, 65534u) << name;
            (void)unlink(at(name).c_str());
        }
    }
}
