// Signals, children and descriptors of the Pipes world: out-of-band messages
// from signals, terminating signals no link takes, reaping, taking over
// inherited descriptors, and many launches in a row.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "TSPipesTestSupport.h"
#include "tessaron.h"

using namespace pipestest;

namespace {

// Counts the entries of /proc/self/fd that do not start with a dot. The descriptor opendir holds
// for the walk is counted too, so the figure is one too high; two results can be compared because
// both carry that extra one.
int openDescriptorCount() {
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(folder))
            count += entry->d_name[0] != '.';
        ::closedir(folder);
    }
    return count;
}

// True once the process no longer exists, zombie included (this test never
// reaps: the library must).
bool vanished(pid_t pid, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers
        // 0, so ESRCH comes only once someone has waited for the child.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Atomic because the handler runs on the registry thread while the test thread polls these values.
std::atomic<int> handlerCalls{0};
std::atomic<int> lastCode{0};
void countingHandler(void*, int code, int) {
    ++handlerCalls;
    lastCode = code;
}

// Runs the body in a forked child with a deadline; its exit status.
template <class Body>
int inChild(Body body, int seconds = 20) {
    // The child leaves through _exit, so the exit handlers and test state copied by the fork never
    // run a second time.
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(unsigned(seconds));
        ::_exit(body());
    }
    int status = 0;
    (void)::waitpid(child, &status, 0);
    // The body's own codes come back as they are; death by a signal is mapped above them, so a
    // missed deadline (SIGALRM, 14) gives 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Sends SIGINT straight to the child's pid, past the link, then message 1 over the link, and reads
// both results from the child's log. The command execs the child program in place of the shell, so
// the pid that childOf gives is the one that handles the signal.
TEST(PipesSignals, InterruptReachesTheChildAsMessage2) {
    Scratch scratch;
    World world;
    std::int64_t error = 0;
    const std::string err = scratch.path + "/err";
    void* device = launch(world, childCommand(err), &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
    ASSERT_EQ(waitForLine(err, "OPEN"), "OPEN 0");
    std::string in;
    ASSERT_EQ(exchange(device, "x", 1, in), 0);  // its handler is in place by now
    ASSERT_EQ(::kill(childOf(device), SIGINT), 0);
    EXPECT_EQ(waitForLine(err, "MESSAGE"), "MESSAGE 2 0");
    // Message 1 sent over the link arrives as SIGTERM, and as message 1.
    std::uint64_t code = 1, argument = 0;
    EXPECT_EQ(request(device, TSDeviceRequestWriteMessage, &code, &argument), 0);
    // The code is part of the searched head: the log already holds the MESSAGE 2 line, and a
    // search for MESSAGE alone would find that one first.
    EXPECT_TRUE(waitForLine(err, "MESSAGE 1").size() > 0);
    EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
}

TEST(PipesSignals, LaunchedLinksSharingAHandlerGetOneCall) {
    Scratch scratch;
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    TSLINK links[2] = {};
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        const std::string options = "-linkmode launch -linkprotocol Pipes -linkname \"" + kChild + " n" +
                                    std::to_string(i) + "\"";
        links[i] = TSOpenLinkFromString(environment, options.c_str(), &error);
        ASSERT_NE(links[i], nullptr) << error;
        ASSERT_EQ(TSSetDeviceMessageHandler(links[i], &countingHandler), 1);
    }
    // Both launched links now count as takers. With none, the SIGINT below would get the
    // disposition from before the library, which by default ends this process.
    EXPECT_EQ(ts_pipes_signal_takers(), 2);
    handlerCalls = 0;
    ASSERT_EQ(::raise(SIGINT), 0);
    for (int i = 0; i < 500 && handlerCalls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop stops at the first call, within 5 seconds; this pause gives a wrong second call
    // time to show up before the count is compared with 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handlerCalls.load(), 1);
    EXPECT_EQ(lastCode.load(), 2);
    for (TSLINK link : links)
        TSCloseLink(link);
    EXPECT_EQ(ts_pipes_signal_takers(), 0);
    TSDestroyEnvironment(environment);
}

// Runs the program in a process of its own, with stderr sent to a file, because the expected
// outcome is its death. Waiting for READY keeps the signal from arriving before the program has
// finished starting.
TEST(PipesSignals, ProgramWithoutPipesLinkStopsOnTerminate) {
    Scratch scratch;
    const std::string err = scratch.path + "/err";
    pid_t child = ::fork();
    if (child == 0) {
        int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::execl(kChild.c_str(), "pipes_child", "idle", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_EQ(waitForLine(err, "READY"), "READY");
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Once waitpid has collected the child its pid is gone and this kill fails; success means that
    // all 500 polls passed without an end.
    if (::kill(child, 0) == 0) {
        ::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
        FAIL() << "still running after SIGTERM";
    }
    // Exiting with a status would not do: the parent has to see death by SIGTERM itself, which is
    // what restoring the default action and raising the signal again produces.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Both children sleep equally long and so end almost together. Pending SIGCHLD signals do not
// queue, so two ends may arrive as one signal, and a single walk must then collect both.
TEST(PipesSignals, ChildrenEndingTogetherLeaveNoZombie) {
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    World world;  // a second world: reaping walks every world's children
    std::int64_t error = 0;
    void* devices[2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        devices[i] = launch(world, "/bin/sh -c 'sleep 0.5'", &error);
        ASSERT_EQ(error, 0);
        pids[i] = childOf(devices[i]);
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(vanished(pid, 10)) << pid;
    // The children are already reaped here, and destroying their devices must still answer 0.
    for (void* device : devices)
        EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    TSDestroyEnvironment(environment);
}

// Runs in a forked child because it replaces descriptors 0 and 1 and claims the process-wide place
// of the signal-messaged link. Each step returns a number of its own, from 10 to 18, so the result
// names the step that failed.
TEST(PipesTakeOver, InheritedDescriptorsAndTheSignalMessagedLink) {
    const int result = inChild([] {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return 10;
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        World world;
        void* first = nullptr;
        std::string text = packed("Pipes", 16, "", 0);
        if (TSPipesDeviceInterface(world.handle, TSDeviceRequestCreateDeviceFromString, &first, text.data()) != 0)
            return 11;
        char target[64] = {};
        // After the takeover descriptor 0 must lead to /dev/null, and the link must hold its pipe
        // under a number of 3 or more. readlink adds no terminator; the zeroed buffer and the size
        // less one supply it.
        if (::readlink("/proc/self/fd/0", target, sizeof target - 1) <= 0 || std::string(target) != "/dev/null")
            return 12;
        std::int32_t descriptor = -1;
        std::uint64_t size = 4;
        if (request(first, TSDeviceRequestGetDescriptor, &descriptor, &size) != 0 || descriptor < 3)
            return 13;
        // The link reads what arrives on the inherited descriptor 0.
        if (::write(in[1], "Y", 1) != 1)
            return 14;
        char name[32] = {};
        size = sizeof name;
        if (request(first, TSDeviceRequestGetDeviceName, name, &size) != 0 || std::string(name) != "ParentLink")
            return 15;
        void* second = nullptr;
        // The first link still holds the place, so the same text is refused with 34. Once that
        // link is destroyed, the creation further down must succeed.
        if (TSPipesDeviceInterface(world.handle, TSDeviceRequestCreateDeviceFromString, &second, text.data()) != 34)
            return 16;
        std::int64_t mode = 0;
        std::uint64_t eight = 0;
        if (request(first, TSDeviceRequestGetLinkMode, &mode, &eight) != 0 || mode != 16)
            return 17;
        (void)request(first, TSDeviceRequestDestroyDevice);
        if (TSPipesDeviceInterface(world.handle, TSDeviceRequestCreateDeviceFromString, &second, text.data()) != 0)
            return 18;
        (void)request(second, TSDeviceRequestDestroyDevice);
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST(PipesLaunch, ManyLaunchesLeaveNothingBehind) {
    World world;
    auto* registry = static_cast<ts_pipes_world*>(world.handle)->registry;
    // Taken after the world is made, since the first world opens the signal pipe, which stays open
    // as long as the world does.
    const int descriptorsBefore = openDescriptorCount();
    long tableAfterFirst = -1;
    // Forking a sanitized test process costs ~80 ms here: CI runs 250
    // launches; KS_PIPES_LAUNCHES=1000 is the full run.
    const char* wanted = std::getenv("KS_PIPES_LAUNCHES");
    const int launches = wanted != nullptr ? std::atoi(wanted) : 250;
    for (int i = 0; i < launches; ++i) {
        std::int64_t error = 0;
        void* device = launch(world, "/bin/sh -c 'exec cat'", &error, 3);
        ASSERT_EQ(error, 0) << i;
        ASSERT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
        // The baseline is read after eleven launches, under the registry lock because the registry
        // thread changes the table. The block ends the hold before the next launch.
        if (i == 10) {
            TSPipesRegistryHold hold;
            tableAfterFirst = ts_child_table_size(registry->children);
        }
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    // Gives the registry thread time to reap the last children before the table is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Declared after the world, so it is destroyed first and the lock is free again when the
    // world's destructor unfiles it.
    TSPipesRegistryHold hold;
    EXPECT_LE(ts_child_table_size(registry->children), tableAfterFirst + 2);
}

// Numbers from 1024 up do not fit the fd_set of select, so a link placed there works only if its
// waiting does not depend on one.
TEST(PipesLaunch, PipeEndsAbove1023ArePlaced) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 1400)
        GTEST_SKIP() << "descriptor limit " << before.rlim_max;
    struct rlimit raised = before;
    // Only the soft limit moves, which needs no privilege as long as it stays within the hard
    // limit checked above.
    raised.rlim_cur = 1400;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Every free number below 1100 taken: the launch's pipes land above.
    std::vector<int> fillers;
    // dup returns the lowest free number, so repeating it fills each gap on the way up. With 1100
    // taken and a limit of 1400, about 300 numbers remain for the launch.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    {
        // This inner scope ends the world and its descriptors before the fillers are closed and
        // the old limit returns.
        Scratch scratch;
        World world;
        std::int64_t error = 0;
        void* device = launch(world, childCommand(scratch.path + "/err"), &error);
        ASSERT_EQ(error, 0);
        std::int32_t descriptor = -1;
        std::uint64_t size = 4;
        EXPECT_EQ(request(device, TSDeviceRequestGetDescriptor, &descriptor, &size), 0);
        EXPECT_GE(descriptor, 1024);
        ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
        std::string in;
        EXPECT_EQ(exchange(device, "above", 5, in), 0);
        EXPECT_EQ(in, "above");
        // Descriptors made by dup have close-on-exec clear, so the launch itself must keep the
        // fillers from the child for this line to hold.
        EXPECT_EQ(waitForLine(scratch.path + "/err", "FDS"), "FDS 0 1 2");
        EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    }
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}
