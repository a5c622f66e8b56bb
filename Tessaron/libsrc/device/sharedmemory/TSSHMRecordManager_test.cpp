/*
 * Exercises the shared-memory record manager against real files in a throwaway folder, so each
 * check compares either the record's exact bytes or its presence on disk. The fixture makes the
 * folder and a manager on it. The tests then drive records through that manager, or plant raw text
 * behind its back to reach states it would not write itself. Expected results depend on which
 * process ids are alive, because removal and the stale check both ask the system about them. One
 * test runs a second manager on a thread to contend for the same records.
 */
#include "TSSHMRecordManager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "FailureSupport.h"

namespace {

// GoogleTest builds a new fixture for each test, so no record carries over from one test to
// another.
class SHMRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/ts-shmrec-XXXXXX";
        directory = mkdtemp(pattern);
        manager = std::make_unique<TSSHMRecordManager>(directory.c_str());
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::string path(const std::string& id) { return directory + "/tsshm-" + id + ".rec"; }
    // Tells an empty record from a missing one: a failed open sets the fail state on `in`, giving
    // "<missing>", while copying an empty file fails only on `text` and gives "".
    std::string content(const std::string& id) {
        std::ifstream in(path(id), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return in ? text.str() : "<missing>";
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call. Opening it truncates, so planting again replaces the old record.
    void plant(const std::string& id, const std::string& text) { std::ofstream(path(id)) << text; }

    std::string directory;
    std::unique_ptr<TSSHMRecordManager> manager;
    // Three processes that exist for the whole test.
    const std::int32_t me = getpid(), parent = getppid(), init = 1;
};

TEST_F(SHMRecords, TwoSlotRule) {
    const std::string s = std::to_string(me), p = std::to_string(parent), i = std::to_string(init);
    manager->createRecord("abc", me);
    EXPECT_EQ(content("abc"), s + ":\n");
    struct stat status {};
    ASSERT_EQ(stat(path("abc").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "owner-only in the shared folder";

    struct Step {
        const char* what;
        bool add;
        std::int32_t id;
        std::string expected;
    };
    // The steps share one record, each starting from what the previous one left, so their order
    // matters. The ids must belong to live processes: removal also clears the slots of dead ones,
    // so an invented id would vanish at the first removal.
    const Step steps[] = {
        {"second process fills slot B", true, parent, s + ":" + p + "\n"},
        {"adding again changes nothing", true, parent, s + ":" + p + "\n"},
        {"a third replaces slot A", true, init, i + ":" + p + "\n"},
        {"removing slot A", false, init, ":" + p + "\n"},
        {"removing an id not held rewrites the same", false, me, ":" + p + "\n"},
        {"a new id fills the empty slot A", true, me, s + ":" + p + "\n"},
        {"removing the last ids deletes the file", false, parent, s + ":\n"},
        {"", false, me, "<missing>"},
    };
    for (const Step& step : steps) {
        if (step.add)
            manager->addProcessToRecord("abc", step.id);
        else
            manager->removeProcessFromRecord("abc", step.id);
        EXPECT_EQ(content("abc"), step.expected) << step.what;
    }
    // Both slots hold the same id, which adding does not produce. Adding that id again empties
    // slot B, turning "me:me" into "me:".
    plant("abc", s + ":" + s + "\n");
    manager->addProcessToRecord("abc", me);
    EXPECT_EQ(content("abc"), s + ":\n");

    manager->addProcessToRecord("new", me);
    EXPECT_EQ(content("new"), s + ":\n") << "a missing record is created";
    // Joining a standing record follows the same rule; a missing one stays missing.
    EXPECT_TRUE(manager->addProcessToStandingRecord("new", parent));
    EXPECT_EQ(content("new"), s + ":" + p + "\n");
    // The file is opened without being made, so the call returns false before it writes anything.
    EXPECT_FALSE(manager->addProcessToStandingRecord("gone", me));
    EXPECT_EQ(content("gone"), "<missing>") << "joining never makes a record";
    manager->removeProcessFromRecord("none", me);
    manager->deleteRecord("none");
    EXPECT_FALSE(manager->recordHasLiveProcess("none"));
    EXPECT_EQ(content("none"), "<missing>") << "looking at a record never makes one";
}

TEST_F(SHMRecords, DeadPeersAndBrokenRecords) {
    // A pid far above pid_max never exists.
    const std::string dead = "2147483000";
    // Slot B alone keeps this record live. Removing that id also clears the dead slot A, which
    // leaves 0 and 0, and the file is deleted.
    plant("gone", dead + ":" + std::to_string(me) + "\n");
    EXPECT_TRUE(manager->recordHasLiveProcess("gone"));
    manager->removeProcessFromRecord("gone", me);
    EXPECT_EQ(content("gone"), "<missing>") << "a dead peer's slot does not keep the record alive";

    struct Case {
        const char* text;
        bool live;
    };
    // Text without a colon counts as naming nobody instead of failing. "junk:1" reads as 0 and 1,
    // since text with no leading digits parses to 0. In "1\n:" the line feed comes before the
    // colon, so it does not end slot B, and slot A still reads as 1.
    const Case cases[] = {
        {"2147483000:2147483001\n", false}, {":\n", false},       {"no colon here\n", false},
        {"", false},                        {"1:\n", true},       {":1", true},
        {"junk:1\n", true},                 {"1\n:", true},       {"\0" "1:\n", false},
    };
    for (const Case& c : cases) {
        plant("r", c.text);
        EXPECT_EQ(manager->recordHasLiveProcess("r"), c.live) << c.text;
    }
    plant("bad", "nothing\n");
    int code = 0;
    // The parser's code 15 is swallowed when only looking for live processes, but adding must know
    // the old slots, so here it surfaces as the operation's own error with code 70.
    EXPECT_EQ(found_test::failureMessage([&] { manager->addProcessToRecord("bad", me); }, &code),
              "File handle or file manager exception.");
    EXPECT_EQ(code, 70);
}

// What a segment watch may tidy: only a record that names nobody alive, is
// broken, or was made and left unwritten for a minute; never a missing one.
TEST_F(SHMRecords, StaleRecordsAndOnlyThoseAreRemoved) {
    const std::string dead = "2147483000";
    struct Case {
        const char* what;
        std::string text;
        int ageSeconds;
        bool removed;
    };
    const Case cases[] = {
        {"a live process", std::to_string(me) + ":\n", 0, false},
        {"a live second slot", dead + ":" + std::to_string(parent) + "\n", 0, false},
        {"dead processes only", dead + ":" + dead + "\n", 0, true},
        {"malformed", "nothing\n", 0, true},
        {"just made, not yet written", "", 0, false},
        {"made and left unwritten", "", 120, true},
    };
    for (const Case& c : cases) {
        plant("r", c.text);
        if (c.ageSeconds != 0) {
            // Set after planting, because writing would renew the modification time. An age of 120
            // seconds is past the 60 after which an empty record counts as abandoned.
            struct timespec times[2] = {{::time(nullptr) - c.ageSeconds, 0}, {::time(nullptr) - c.ageSeconds, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path("r").c_str(), times, 0), 0);
        }
        int along = 0;
        EXPECT_EQ(manager->removeStaleRecord("r", [&] { ++along; }), c.removed) << c.what;
        // The callback removes what the record stood for, so it must run exactly once when the
        // record goes and not at all when it stays.
        EXPECT_EQ(along, c.removed ? 1 : 0) << c.what;
        EXPECT_EQ(content("r") == "<missing>", c.removed) << c.what;
        std::filesystem::remove(path("r"));
    }
    int along = 0;
    EXPECT_FALSE(manager->removeStaleRecord("none", [&] { ++along; }));
    EXPECT_EQ(along, 0);
    EXPECT_EQ(content("none"), "<missing>");
}

// A link's records come and go while another process's watch looks at them
// (a second manager on the same folder stands for it): the watch never takes
// a record that is being made, written or removed for a stale one.
TEST_F(SHMRecords, AWatchNeverTakesARecordInUse) {
    // A separate manager has its own mutex, so only the lock on the record file orders the two, as
    // between processes. Sharing one manager would let its mutex hide a race.
    TSSHMRecordManager watch(directory.c_str());
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread watcher([&] {
        while (!done.load())
            for (const TSString& name : watch.recordIdentifiers())
                (void)watch.removeStaleRecord(name, [&] { taken.fetch_add(1); });
    });
    for (int round = 0; round < 2000; ++round) {
        // Four names are reused in turn, so the watcher often holds a listed name whose file has
        // since been removed or made again.
        const std::string name = "busy" + std::to_string(round % 4);
        manager->createRecord(name.c_str(), me);
        manager->addProcessToRecord(name.c_str(), parent);
        manager->removeProcessFromRecord(name.c_str(), parent);
        manager->removeProcessFromRecord(name.c_str(), me);
    }
    // The watcher loops until it sees this flag, so it must be set before the join.
    done.store(true);
    watcher.join();
    EXPECT_EQ(taken.load(), 0);
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(content("busy" + std::to_string(n)), "<missing>") << "a record that came back empty";
}

TEST_F(SHMRecords, RecordFileNames) {
    struct Case {
        const char* name;
        bool record;
        const char* identifier;
    };
    // The extension is compared from the first dot, so "tsshm-a.b.rec" fails because ".b.rec" is
    // not ".rec". An empty identifier still passes this check.
    const Case cases[] = {
        {"tsshm-abc.rec", true, "abc"},  {"tsshm-a.b.rec", false, ""}, {"tsshm-abc.rec.old", false, ""},
        {"other.rec", false, ""},        {"tsshm-.rec", true, ""},     {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TSSHMRecordManager::isRecordFileName(c.name), c.record) << c.name;
        if (c.record) {
            EXPECT_EQ(std::string(TSSHMRecordManager::identifierFromRecordFileName(c.name).c_str()), c.identifier);
        }
    }
    plant("k7x2q_shm", "1:\n");
    plant("a.b", "1:\n");
    std::ofstream(directory + "/other.rec") << "1:\n";
    auto ids = manager->recordIdentifiers();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(std::string(ids[0].c_str()), "k7x2q_shm");
    // Only root may give a file away. The listing compares the file's owner with the effective
    // user, so the record drops out though its name is unchanged.
    if (getuid() == 0) {
        ASSERT_EQ(chown(path("k7x2q_shm").c_str(), 65534, 65534), 0);
        EXPECT_TRUE(manager->recordIdentifiers().empty()) << "another user's record is not ours";
    }
    EXPECT_EQ(found_test::dumpOf(*manager),
              "<TSSHMRecordManager><recordFileDirectory>" + directory + "</recordFileDirectory></TSSHMRecordManager>");
}

}  // namespace
