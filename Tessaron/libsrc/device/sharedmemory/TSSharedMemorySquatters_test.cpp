// A shared-memory link whose lock or FIFO names another local user took
// first in the shared sync-object folder: the end that comes to such a name
// fails at once, with one line on standard error naming the file and its
// owner, and leaves the other user's object as it was. (nobody, through
// setpriv, plays the other user, so these tests need root.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "FailureSupport.h"
#include "SquatterSupport.h"
#include "SyncTestSupport.h"
#include "TSSharedMemoryDevice.h"
#include "TSRandomString.h"
#include "TSSharedMemoryWorld.h"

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
