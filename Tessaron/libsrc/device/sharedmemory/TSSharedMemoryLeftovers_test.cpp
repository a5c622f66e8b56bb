// What a process leaves of its segments and of its links' lock files when
// it ends at the worst moment, and what making segments creates besides
// them.
//
// To stop a process at the very moment its segment (or a lock file) comes
// into being, and to run the System V kind as on a system without POSIX
// shared memory, this test program puts its own shm_open, shmget, fchmod
// and dup3 (and others below) in front of the C library's (a definition in
// the program comes before the shared library's). They pass every call
// through unless a test below turns one of their switches on; the switches
// that end a process or hide POSIX shared memory from it are turned on only
// in child processes.

#include <dlfcn.h>
#include <sched.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "SyncTestSupport.h"
#include "TSException.h"
#include "TSFifoCondition.h"
#include "TSFileLockingMutexHandle.h"
#include "TSRandomString.h"
#include "TSSharedMemoryDevice.h"
#include "TSSharedMemoryWorld.h"
#include "TSSignalHandlerManager.h"

namespace interposed {

std::atomic<bool> posixMissing{false};  // shm_open answers ENOSYS
std::atomic<int> signalAtCreation{0};  // sent to the process as soon as a link's segment exists
std::atomic<bool> logging{false};
std::atomic<bool> systemVFull{false};  // keyed creations answer ENOSPC
// What was asked to be created while logging: POSIX names, System V keys
// (IPC_PRIVATE among them). Written by one thread at a time in these tests.
char createdNames[64][256];
std::atomic<int> createdNameCount{0};
key_t createdKeys[64];
std::atomic<int> createdKeyCount{0};
// Called once, just before the next exclusive creation of a link's segment
// (its POSIX name, or -1 and its System V key), then cleared: another user
// can make the segment first there (the squatter tests).
std::atomic<void (*)(const char*, key_t)> beforeCreation{nullptr};
// When set, the next unlink of this path first raises SIGHUP on the calling
// thread: the process ends by the hang-up as the name is about to go.
char hangUpAtUnlinkOf[320];
std::atomic<bool> hangUpAtUnlink{false};
// When set, the next unmapping of this address (munmap of a POSIX segment,
// shmdt of a System V one) first raises SIGHUP on the calling thread.
std::atomic<void*> hangUpAtDetachOf{nullptr};
// When set to "fchmod" or "dup3", the next such call on a descriptor of the
// file at this path first raises SIGHUP on the calling thread: a lock file
// made afresh has its mode set right after it appears, and its handle
// takes it up with the dup.
char hangUpAtFileCallOf[320];
std::atomic<const char*> hangUpAtFileCall{nullptr};
// When set, called once just before the next open of this path by the
// thread numbered `atOpenThread`: what another thread or process does
// between a look and the open that follows it.
char atOpenOf[320];
std::atomic<pid_t> atOpenThread{0};
std::atomic<void (*)()> atOpen{nullptr};
// When set, writes to files whose path holds this text answer ENOSPC, as a
// full folder would: "/tsshm-" for segment records, "/ts<pid>-" for this
// process's name records.
char fullFilesPart[64];
std::atomic<bool> fullFiles{false};

bool writeMeetsFullFolder(int descriptor) {
    if (!fullFiles.load())
        return false;
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    return std::strstr(path, fullFilesPart) != nullptr;
}

// When set, called before each creation of a System V key file
// ("/tmp/<name>_shm"), with its path: another user may make it first.
std::atomic<void (*)(const char*)> beforeKeyFileMade{nullptr};

void beforeOpenOf(const char* path, int flags) {
    const char* name = path + 5;
    if (auto* hook = beforeKeyFileMade.load();
        hook != nullptr && (flags & O_CREAT) != 0 && std::strncmp(path, "/tmp/", 5) == 0 &&
        std::strchr(name, '/') == nullptr && std::strstr(name, "_shm") != nullptr)
        hook(path);
    if (atOpen.load() == nullptr || atOpenThread.load() != ::gettid() || std::strcmp(path, atOpenOf) != 0)
        return;
    if (void (*action)() = atOpen.exchange(nullptr))
        action();
}

void hangUpAtFileCallOn(const char* call, int descriptor) {
    const char* wanted = hangUpAtFileCall.load();
    if (wanted == nullptr || std::strcmp(wanted, call) != 0)
        return;
    char link[64], path[sizeof hangUpAtFileCallOf];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    if (std::strcmp(path, hangUpAtFileCallOf) == 0 && hangUpAtFileCall.compare_exchange_strong(wanted, nullptr))
        ::raise(SIGHUP);
}

void hangUpAtDetach(const void* address) {
    void* expected = const_cast<void*>(address);
    if (address != nullptr && hangUpAtDetachOf.load() == address &&
        hangUpAtDetachOf.compare_exchange_strong(expected, nullptr))
        ::raise(SIGHUP);
}

void logName(const char* name) {
    const int at = createdNameCount.load();
    if (at < 64) {
        std::snprintf(createdNames[at], sizeof createdNames[at], "%s", name);
        createdNameCount.store(at + 1);
    }
}

void logKey(key_t key) {
    const int at = createdKeyCount.load();
    if (at < 64) {
        createdKeys[at] = key;
        createdKeyCount.store(at + 1);
    }
}

}  // namespace interposed

extern "C" int shm_open(const char* name, int flags, mode_t mode) {
    using Real = int (*)(const char*, int, mode_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shm_open"));
    if (interposed::posixMissing.load()) {
        errno = ENOSYS;
        return -1;
    }
    if (interposed::logging.load() && (flags & O_CREAT) != 0)
        interposed::logName(name);
    if ((flags & O_EXCL) != 0 && std::strstr(name, "_shm") != nullptr)
        if (auto* hook = interposed::beforeCreation.exchange(nullptr))
            hook(name, -1);
    const int descriptor = real(name, flags, mode);
    // A link's segment (a probe's name has no "_shm").
    if (descriptor >= 0 && (flags & O_EXCL) != 0 && std::strstr(name, "_shm") != nullptr &&
        interposed::signalAtCreation.load() != 0)
        ::kill(::getpid(), interposed::signalAtCreation.load());
    return descriptor;
}

extern "C" int shmget(key_t key, size_t size, int flags) {
    using Real = int (*)(key_t, size_t, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shmget"));
    if (interposed::logging.load() && (flags & IPC_CREAT) != 0)
        interposed::logKey(key);
    if (interposed::systemVFull.load() && key != IPC_PRIVATE && (flags & IPC_CREAT) != 0) {
        errno = ENOSPC;
        return -1;
    }
    if (key != IPC_PRIVATE && (flags & IPC_EXCL) != 0)
        if (auto* hook = interposed::beforeCreation.exchange(nullptr))
            hook(nullptr, key);
    const int id = real(key, size, flags);
    if (id >= 0 && key != IPC_PRIVATE && (flags & IPC_EXCL) != 0 && interposed::signalAtCreation.load() != 0)
        ::kill(::getpid(), interposed::signalAtCreation.load());
    return id;
}

extern "C" int unlink(const char* path) {
    using Real = int (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "unlink"));
    if (interposed::hangUpAtUnlink.load() && std::strcmp(path, interposed::hangUpAtUnlinkOf) == 0 &&
        interposed::hangUpAtUnlink.exchange(false))
        ::raise(SIGHUP);
    return real(path);
}

namespace interposed {
using RealOpen = int (*)(const char*, int, ...);
int openAfterHook(RealOpen real, const char* path, int flags, va_list rest) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(rest, int)) : 0;
    beforeOpenOf(path, flags);
    return real(path, flags, mode);
}
}  // namespace interposed

extern "C" int open(const char* path, int flags, ...) {
    static const auto real = reinterpret_cast<interposed::RealOpen>(dlsym(RTLD_NEXT, "open"));
    va_list rest;
    va_start(rest, flags);
    const int descriptor = interposed::openAfterHook(real, path, flags, rest);
    va_end(rest);
    return descriptor;
}

extern "C" int open64(const char* path, int flags, ...) {
    static const auto real = reinterpret_cast<interposed::RealOpen>(dlsym(RTLD_NEXT, "open64"));
    va_list rest;
    va_start(rest, flags);
    const int descriptor = interposed::openAfterHook(real, path, flags, rest);
    va_end(rest);
    return descriptor;
}

extern "C" ssize_t pwrite(int descriptor, const void* bytes, size_t count, off_t offset) {
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite"));
    if (interposed::writeMeetsFullFolder(descriptor)) {
        errno = ENOSPC;
        return -1;
    }
    return real(descriptor, bytes, count, offset);
}

extern "C" ssize_t pwrite64(int descriptor, const void* bytes, size_t count, off_t offset) {
    return pwrite(descriptor, bytes, count, offset);
}

extern "C" int munmap(void* address, size_t length) {
    using Real = int (*)(void*, size_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "munmap"));
    interposed::hangUpAtDetach(address);
    return real(address, length);
}

extern "C" int fchmod(int descriptor, mode_t mode) {
    using Real = int (*)(int, mode_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fchmod"));
    interposed::hangUpAtFileCallOn("fchmod", descriptor);
    return real(descriptor, mode);
}

extern "C" int dup3(int from, int to, int flags) {
    using Real = int (*)(int, int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "dup3"));
    interposed::hangUpAtFileCallOn("dup3", from);
    return real(from, to, flags);
}

extern "C" int shmdt(const void* address) {
    using Real = int (*)(const void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shmdt"));
    interposed::hangUpAtDetach(address);
    return real(address);
}

namespace {

std::string freshName() { return std::string("k") + TSRandomString(6).characters() + "_shm"; }

// Waits for the child within the deadline (killing it after); its status.
int reap(pid_t child, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// In a forked child: a world whose fatal-signal handlers are installed, as
// a program's first link would have them; never freed (the child ends by a
// signal or _exit). Exits 10 when the thread module cannot start.
TSSharedMemoryWorld* worldWithFatalSignalHandlers() {
    if (!TSInitializeThreadModule())
        _exit(10);
    auto* world = new TSSharedMemoryWorld();
    auto* signals = new TSSignalHandlerManager();
    for (const TSSignalHandler& handler : *world->SignalHandlers())
        signals->addHandler(handler);
    signals->startHandlingSignals();
    return world;
}

TSDeviceParameters parametersFor(const std::string& name, std::uint64_t mode) {
    TSDeviceParameters parameters;
    parameters.Name = name.c_str();
    parameters.Mode = mode;
    return parameters;
}

// A listener at a drawn name, made and let go in a world of its own: what
// the failure said (or "listened"), " | ", and what went to standard error.
std::string listenAtADrawnName() {
    TSSharedMemoryWorld world;
    testing::internal::CaptureStderr();
    std::string answer;
    try {
        delete world.CreateDeviceWithParameters(parametersFor("", kTSLinkModeListen));
        answer = "listened | ";
    } catch (const TSException& failure) {
        answer = std::string(failure.message().c_str()) + " | ";
    }
    return answer + testing::internal::GetCapturedStderr();
}

// Runs `body` in a child process (20 seconds at most) and gives what it
// answered; the child must end well.
std::string answerOfChild(const std::function<std::string()>& body) {
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        close(report[0]);
        const std::string answer = body();
        (void)!write(report[1], answer.data(), answer.size());
        _exit(0);
    }
    close(report[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t got; child > 0 && (got = read(report[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, std::size_t(got));
    close(report[0]);
    const int status = child > 0 ? reap(child, 30) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return answer;
}

// A child forked with a pipe to it and one back, before this process has a
// world (the child makes its own). Each side tells a step with a byte and
// waits for the other's; a child whose parent has gone ends (10).
struct PipedChild {
    int toChild[2] = {-1, -1};
    int toParent[2] = {-1, -1};

    // The child's number in the parent; 0 in the child (with 20 s to live),
    // once the parent has told it to go on; -1 without pipes or child.
    pid_t fork() {
        if (pipe(toChild) != 0 || pipe(toParent) != 0)
            return -1;
        const pid_t child = ::fork();
        closeEnd(child == 0 ? toChild[1] : toChild[0]);
        closeEnd(child == 0 ? toParent[0] : toParent[1]);
        if (child == 0) {
            alarm(20);
            awaitParent();
        }
        return child;
    }
    void awaitParent() {
        char byte = 0;
        if (read(toChild[0], &byte, 1) != 1)
            _exit(10);
    }
    bool tellParent() {
        const char byte = 0;
        return write(toParent[1], &byte, 1) == 1;
    }
    bool tellChild() {
        const char byte = 0;
        return write(toChild[1], &byte, 1) == 1;
    }
    bool heardFromChild() {
        char byte = 0;
        return read(toParent[0], &byte, 1) == 1;
    }
    ~PipedChild() {
        for (int* end : {&toChild[0], &toChild[1], &toParent[0], &toParent[1]})
            closeEnd(*end);
    }

private:
    static void closeEnd(int& end) {
        if (end >= 0)
            close(end);
        end = -1;
    }
};

// A process killed the moment its segment was created (before it could
// write anything into it or anywhere else): the first world of the next
// process removes the segment (System V: the segment and its key file) and
// its record. A hang-up runs the world's fatal-signal handler first, which
// does not know the segment yet and must leave the record for that sweep.
TEST(SharedMemoryLeftovers, ProcessKilledAsItsSegmentAppearsLeavesNothingAfterTheNextSweep) {
    struct Case {
        const char* what;
        std::uint64_t mode;
        bool systemV;
        int signal;
    };
    const Case cases[] = {
        {"listener, POSIX", 2, false, SIGKILL},
        {"connector finding no listener, POSIX", 4, false, SIGKILL},
        {"listener, System V", 2, true, SIGKILL},
        {"connector finding no listener, System V", 4, true, SIGKILL},
        {"listener, POSIX, hang-up", 2, false, SIGHUP},
        {"connector finding no listener, System V, hang-up", 4, true, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        synctest::TemporaryRoot root;
        const std::string name = freshName();
        const std::string record = root.directory + "/tsshm-" + name + ".rec";
        const std::string keyFile = "/tmp/" + name;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            interposed::posixMissing.store(c.systemV);
            interposed::signalAtCreation.store(c.signal);
            TSSharedMemoryWorld* world = worldWithFatalSignalHandlers();
            try {
                world->CreateDeviceWithParameters(parametersFor(name, c.mode));
            } catch (...) {
                _exit(11);
            }
            _exit(12);
        }
        const int status = reap(child, 30);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;

        int systemVId = -1;
        if (c.systemV) {
            ASSERT_TRUE(synctest::exists(keyFile));
            systemVId = shmget(ftok(keyFile.c_str(), 8), 0, 0);
            ASSERT_GE(systemVId, 0) << "the segment exists";
        } else {
            ASSERT_TRUE(synctest::exists("/dev/shm/" + name));
        }

        // The next process's first world sweeps (of the same kind as the
        // process that made the segment).
        interposed::posixMissing.store(c.systemV);
        ASSERT_TRUE(TSInitializeThreadModule());
        auto world = std::make_unique<TSSharedMemoryWorld>();
        shmid_ds segmentStatus {};
        auto gone = [&] {
            if (c.systemV)
                return !synctest::exists(keyFile) && shmctl(systemVId, IPC_STAT, &segmentStatus) != 0;
            return !synctest::exists("/dev/shm/" + name);
        };
        EXPECT_TRUE(synctest::eventually(gone, 5000)) << "the segment stays";
        EXPECT_TRUE(synctest::eventually([&] { return !synctest::exists(record); }, 5000)) << "the record stays";
        world.reset();
        interposed::posixMissing.store(false);

        // Whatever a failure left.
        shm_unlink(("/" + name).c_str());
        if (systemVId >= 0)
            shmctl(systemVId, IPC_RMID, nullptr);
        unlink(keyFile.c_str());
    }
}

// A hang-up that ends the process while a close removes its segment's name
// (a test peer is hung up as soon as it says it closed): the fatal-signal
// handler still knows the segment and removes its name (System V: the
// segment and its key file) and its record, which the close would have
// removed a moment later. The signal comes right before the name's unlink.
TEST(SharedMemoryLeftovers, AHangUpWhileACloseRemovesTheSegmentLeavesNothing) {
    for (const bool systemV : {false, true}) {
        SCOPED_TRACE(systemV ? "System V" : "POSIX");
        synctest::TemporaryRoot root;
        const std::string name = freshName();
        const std::string record = root.directory + "/tsshm-" + name + ".rec";
        const std::string keyFile = "/tmp/" + name;
        const std::string segmentName = systemV ? keyFile : "/dev/shm/" + name;
        int systemVId = -1;
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            close(report[0]);
            interposed::posixMissing.store(systemV);
            TSSharedMemoryWorld* world = worldWithFatalSignalHandlers();
            TSDevice* listener = nullptr;
            try {
                listener = world->CreateDeviceWithParameters(parametersFor(name, kTSLinkModeListen));
            } catch (...) {
                _exit(11);
            }
            if (systemV) {
                auto* device = static_cast<TSSharedMemoryDevice*>(listener);
                const int id = static_cast<TSSYSVSharedMemorySegment&>(*device->memorySegment).handle;
                (void)!write(report[1], &id, sizeof id);
            }
            std::snprintf(interposed::hangUpAtUnlinkOf, sizeof interposed::hangUpAtUnlinkOf, "%s",
                          segmentName.c_str());
            interposed::hangUpAtUnlink.store(true);
            delete listener;
            _exit(12);
        }
        close(report[1]);
        if (systemV)
            (void)!read(report[0], &systemVId, sizeof systemVId);
        close(report[0]);
        const int status = reap(child, 30);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
        shmid_ds segmentStatus {};
        EXPECT_FALSE(synctest::exists(segmentName)) << "the segment's name stays";
        if (systemV) {
            EXPECT_NE(shmctl(systemVId, IPC_STAT, &segmentStatus), 0) << "the System V segment stays";
        }
        EXPECT_FALSE(synctest::exists(record)) << "the segment's record stays";

        // Whatever a failure left.
        shm_unlink(("/" + name).c_str());
        if (systemVId >= 0)
            shmctl(systemVId, IPC_RMID, nullptr);
        ::unlink(keyFile.c_str());
    }
}

// The listener closes first, while its connector still runs: the record
// keeps the connector's entry alone, for the connector's own close to
// remove. A hang-up that ends the connector in the middle of that close
// (after it let go of the listener's segment, before it left the record)
// still finds the segment in the fatal-signal table, and the record goes
// with it; a table emptied first left the record to a later process's
// sweep.
TEST(SharedMemoryLeftovers, AHangUpWhileAConnectorClosesAfterItsListenerLeavesNoRecord) {
    for (const bool systemV : {false, true}) {
        SCOPED_TRACE(systemV ? "System V" : "POSIX");
        synctest::TemporaryRoot root;
        const std::string name = freshName();
        const std::string record = root.directory + "/tsshm-" + name + ".rec";
        PipedChild peer;
        const pid_t child = peer.fork();
        ASSERT_GE(child, 0);
        if (child == 0) {  // once the listener is there
            interposed::posixMissing.store(systemV);
            TSSharedMemoryWorld* world = worldWithFatalSignalHandlers();
            TSDevice* connector = nullptr;
            try {
                connector = world->CreateDeviceWithParameters(parametersFor(name, kTSLinkModeConnect));
                connector->Connect();
            } catch (...) {
                _exit(11);
            }
            (void)peer.tellParent();
            peer.awaitParent();  // the listener has closed
            interposed::hangUpAtDetachOf.store(static_cast<TSSharedMemoryDevice*>(connector)->memorySegment->bytes);
            delete connector;
            _exit(12);
        }
        interposed::posixMissing.store(systemV);
        ASSERT_TRUE(TSInitializeThreadModule());
        {
            TSSharedMemoryWorld world;
            std::unique_ptr<TSDevice> listener(world.CreateDeviceWithParameters(parametersFor(name, kTSLinkModeListen)));
            auto accepted = std::async(std::launch::async, [&] { listener->Connect(); });
            ASSERT_TRUE(peer.tellChild());
            ASSERT_TRUE(peer.heardFromChild()) << "the child did not connect";
            accepted.get();
            listener.reset();
            std::ifstream kept(record);
            const std::string entries((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
            ASSERT_EQ(entries, ":" + std::to_string(child) + "\n") << "the connector's entry alone";
            ASSERT_TRUE(peer.tellChild());
            const int status = reap(child, 30);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
            EXPECT_FALSE(synctest::exists(record)) << "the segment's record stays";
        }
        interposed::posixMissing.store(false);
        // Whatever a failure left.
        shm_unlink(("/" + name).c_str());
        unlink(("/tmp/" + name).c_str());
    }
}

// The other end of a link removed a lock file as it closed, and this end's
// next lock makes the file afresh at the name. A hang-up that ends the
// process before the handle has taken the new file up (as its mode is set,
// or at the dup that moves the handle to it) finds a file there that it does
// not know: it must keep the process's record, by which the sweep after the
// process removes the file. Had the handler taken the name for gone and
// removed the record, the new file would stay for good.
TEST(SharedMemoryLeftovers, AHangUpWhileALockFileIsMadeAfreshLeavesNothingAfterTheNextSweep) {
    for (const char* call : {"fchmod", "dup3"}) {
        SCOPED_TRACE(call);
        synctest::TemporaryRoot root;
        const std::string name = "k" + std::string(TSRandomString(6).characters()) + "_shmwrmsglck";
        const std::string path = root.directory + "/" + name;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            (void)worldWithFatalSignalHandlers();
            try {
                TSFileLockingMutexHandle lock(name.c_str());
                ::unlink(path.c_str());  // as the other end's close does
                std::snprintf(interposed::hangUpAtFileCallOf, sizeof interposed::hangUpAtFileCallOf, "%s",
                              path.c_str());
                interposed::hangUpAtFileCall.store(call);
                lock.Lock();
            } catch (...) {
                _exit(11);
            }
            _exit(12);
        }
        const int status = reap(child, 30);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
        const std::string recordStart = "ts" + std::to_string(child) + "-";
        auto recordsOfChild = [&] {
            int found = 0;
            for (const auto& entry : std::filesystem::directory_iterator(root.directory))
                found += entry.path().filename().string().rfind(recordStart, 0) == 0;
            return found;
        };

        // The next process's sweep (its record manager's, or this one's).
        ASSERT_TRUE(TSInitializeThreadModule());
        (void)synctest::eventually([&] {
            TSRemoveStaleSyncObjects();
            return !synctest::exists(path) && recordsOfChild() == 0;
        }, 2000);
        EXPECT_FALSE(synctest::exists(path)) << "the lock file made afresh stays";
        EXPECT_EQ(recordsOfChild(), 0) << "the child's record stays";
        ::unlink(path.c_str());
    }
}

// A connector joins the record of the segment it found just after opening
// it. Should the record go in between (its listener closed, removing the
// segment and the record; or a signal ending the connector has its handler
// remove what the process holds, on another thread, while this one goes
// on), the connector must not make it again: nobody would remove a record
// made afresh by a process about to end, nor one naming a segment gone.
// The child stops just before the open of the record; the parent does what
// the other side would, then the child joins and ends without closing.
TEST(SharedMemoryLeftovers, ARecordGoneBeforeAConnectorJoinsItIsNotMadeAgain) {
    for (const bool listenerCloses : {false, true}) {
        SCOPED_TRACE(listenerCloses ? "the listener closes" : "the record alone goes, the listener lives");
        synctest::TemporaryRoot root;
        const std::string name = freshName();
        const std::string record = root.directory + "/tsshm-" + name + ".rec";
        PipedChild peer;
        const pid_t child = peer.fork();
        ASSERT_GE(child, 0);
        if (child == 0) {  // once the listener is there
            TSSharedMemoryWorld* world = worldWithFatalSignalHandlers();
            static PipedChild* toParent = &peer;
            std::snprintf(interposed::atOpenOf, sizeof interposed::atOpenOf, "%s", record.c_str());
            interposed::atOpenThread.store(::gettid());
            interposed::atOpen.store([] {
                if (!toParent->tellParent())
                    _exit(13);
                toParent->awaitParent();
            });
            try {
                TSDevice* connector = world->CreateDeviceWithParameters(parametersFor(name, kTSLinkModeConnect));
                connector->Connect();
            } catch (...) {
                // the listener's close ends the link: what counts is what stays
            }
            _exit(interposed::atOpen.load() == nullptr ? 12 : 11);
        }
        ASSERT_TRUE(TSInitializeThreadModule());
        {
            TSSharedMemoryWorld world;
            std::unique_ptr<TSDevice> listener(world.CreateDeviceWithParameters(parametersFor(name, kTSLinkModeListen)));
            std::future<void> accepted;
            if (!listenerCloses)
                accepted = std::async(std::launch::async, [&] {
                    try {
                        listener->Connect();
                    } catch (...) {
                    }
                });
            ASSERT_TRUE(synctest::exists(record));
            ASSERT_TRUE(peer.tellChild());
            ASSERT_TRUE(peer.heardFromChild()) << "the child did not come to its record";
            if (listenerCloses)
                listener.reset();
            else
                ASSERT_EQ(unlink(record.c_str()), 0);
            ASSERT_TRUE(peer.tellChild());
            const int status = reap(child, 30);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 12) << "status " << status;
            EXPECT_FALSE(synctest::exists(record)) << "the connector made the record again";
            if (accepted.valid())
                accepted.get();
        }
        shm_unlink(("/" + name).c_str());
        unlink(record.c_str());
    }
}

// Making devices (both ends, and the world's sweep) asks the system to
// create the link's segment and nothing else: no probe that a signal could
// leave behind.
TEST(SharedMemoryLeftovers, MakingDevicesCreatesNoSegmentButTheLinks) {
    for (const bool systemV : {false, true}) {
        SCOPED_TRACE(systemV ? "System V" : "POSIX");
        synctest::TemporaryRoot root;
        const std::string name = freshName();
        const std::string log = answerOfChild([&] {
            interposed::posixMissing.store(systemV);
            interposed::logging.store(true);
            if (!TSInitializeThreadModule())
                return std::string("no sync folder");
            key_t linkKey = -1;
            {
                TSSharedMemoryWorld world;
                std::unique_ptr<TSDevice> listener(world.CreateDeviceWithParameters(parametersFor(name, 2)));
                linkKey = ftok(("/tmp/" + name).c_str(), 8);  // while its key file is there
                auto accepted = std::async(std::launch::async, [&] { listener->Connect(); });
                std::unique_ptr<TSDevice> connector(world.CreateDeviceWithParameters(parametersFor(name, 4)));
                connector->Connect();
                accepted.get();
                TSSharedMemorySegment::makeSegment(name.c_str())->Unlink();  // as the sweep does
            }
            interposed::logging.store(false);
            std::string log;
            for (int i = 0; i < interposed::createdNameCount.load(); ++i)
                log += std::string("name ") + interposed::createdNames[i] + "\n";
            for (int i = 0; i < interposed::createdKeyCount.load(); ++i) {
                const key_t key = interposed::createdKeys[i];
                log += key == IPC_PRIVATE ? "key private\n" : key == linkKey ? "key link\n" : "key other\n";
            }
            return log;
        });
        EXPECT_EQ(log, systemV ? "key link\n" : "name /" + name + "\n");
        shm_unlink(("/" + name).c_str());
        unlink(("/tmp/" + name).c_str());
    }
}

// A System V Create that fails after making the key file takes that file
// away again (nothing else would ever remove it); a key file that was there
// before stays.
TEST(SharedMemoryLeftovers, FailedSystemVCreateLeavesNoKeyFile) {
    interposed::systemVFull.store(true);
    for (const bool keyFileThere : {false, true}) {
        const std::string name = freshName();
        const std::string keyFile = "/tmp/" + name;
        if (keyFileThere)
            close(open(keyFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        EXPECT_EQ(TSSYSVSharedMemorySegment(name.c_str(), 4096).Create(), TSSegmentFailed);
        EXPECT_EQ(synctest::exists(keyFile), keyFileThere);
        unlink(keyFile.c_str());
    }
    interposed::systemVFull.store(false);
}

// Every System V segment slot of the system taken, or its shared memory
// all in use: a listener that draws its names gives each up, and once its
// draws run out its one line names the segment that could not be made and
// the system's reason, not the key file (which was made). Played by
// answering ENOSPC, and by the kernel itself in a fresh IPC namespace whose
// limit is no segment at all, or less memory than one segment, where this
// machine lets a test make one. (A System V segment's memory is counted
// against that limit when it is made, and its pages do not come from
// /dev/shm: a touch cannot find them missing later, as it can for a POSIX
// object made without taking its pages.)
TEST(SharedMemoryLeftovers, FullSystemVSlotsAreNamedWithTheSystemsReason) {
    // No other name would fare better: the line says what failed at once,
    // without drawing the other names first. POSIX extended syntax
    // (GoogleTest's regular expressions on Linux).
    const char* const line = "Tessaron: Unable to make a shared memory segment for a link\\. The System V segment "
                             "0x[0-9a-f]{8} keyed by /tmp/[^ /]+_shm: No space left on device\\.\n";
    struct Case {
        const char* what;
        const char* limit;  // lowered in the child's own IPC namespace; none: ENOSPC answered
        const char* value;
    };
    const Case cases[] = {
        {"ENOSPC answered", nullptr, nullptr},
        {"the kernel's limit, shmmni 0", "/proc/sys/kernel/shmmni", "0\n"},
        {"the kernel's limit, shmall 1 page", "/proc/sys/kernel/shmall", "1\n"},
    };
    std::string skipped;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        synctest::TemporaryRoot root;
        const std::string answer = answerOfChild([&] {
            if (k.limit == nullptr) {
                interposed::systemVFull.store(true);
            } else if (unshare(CLONE_NEWIPC) != 0) {
                return std::string("skip: no IPC namespace: ") + std::strerror(errno);
            } else {
                FILE* limit = std::fopen(k.limit, "w");
                if (limit == nullptr || std::fputs(k.value, limit) < 0 || std::fclose(limit) != 0)
                    return std::string("skip: ") + k.limit + " cannot be lowered";
            }
            interposed::posixMissing.store(true);
            if (!TSInitializeThreadModule())
                return std::string("no sync folder");
            return listenAtADrawnName();
        });
        if (answer.rfind("skip: ", 0) == 0) {
            skipped = answer.substr(6);
            continue;
        }
        const std::string start = "Unable to make a shared memory segment for a link. | ";
        ASSERT_EQ(answer.substr(0, start.size()), start) << answer;
        EXPECT_THAT(answer.substr(start.size()), testing::MatchesRegex(line)) << answer;
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the kernel's own limit is not tried here: " << skipped;
}

// A full folder as a listener makes its link: the segment's record, or the
// name record of its FIFOs and lock files, cannot be written. Nothing is
// made that no record names (a kill of both ends would leave it for good):
// the link fails with one line that names the record and the lack of room,
// and nothing of it stays in the folder or in /dev/shm. A FIFO that is only
// opened (its maker recorded it) needs no record of its opener.
TEST(SharedMemoryLeftovers, AFullFolderMakesNoObjectThatNoRecordNames) {
    struct Case {
        const char* what;
        const char* part;  // of the path of the files that cannot be written; "ts<pid>-" for "PID"
        const char* line;  // the one line, a regular expression
    };
    const Case cases[] = {
        {"the segment's record", "/tsshm-",
         "Tessaron: Unable to make a shared memory segment for a link\\. Its record /[^ ]+/tsshm-[^ /]+_shm\\.rec "
         "could not be written: No space left on device\\.\n"},
        {"the name record", "PID",
         "Tessaron: Unable to create SharedMemory synchronization objects\\. The sync object /[^ ]+_shm[a-z]+: "
         "[^\n]*No space left on device\\.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        synctest::TemporaryRoot root;
        const std::string answer = answerOfChild([&] {
            if (!TSInitializeThreadModule())
                return std::string("no sync folder");
            const std::string part =
                std::string(c.part) == "PID" ? "/ts" + std::to_string(getpid()) + "-" : std::string(c.part);
            std::snprintf(interposed::fullFilesPart, sizeof interposed::fullFilesPart, "%s", part.c_str());
            interposed::fullFiles.store(true);
            interposed::logging.store(true);
            std::string answer = listenAtADrawnName();
            interposed::logging.store(false);
            // The segments it made (its names, logged as it made them),
            // not those other tests make beside it.
            for (int i = 0; i < interposed::createdNameCount.load(); ++i)
                if (std::string(interposed::createdNames[i]).find("_shm") != std::string::npos &&
                    synctest::exists("/dev/shm" + std::string(interposed::createdNames[i])))
                    answer += "| left in /dev/shm: " + std::string(interposed::createdNames[i]);
            // A FIFO of another process's making is opened all the same.
            const std::string fifo = std::string("o") + TSRandomString(6).characters() + "_shmffrdcon";
            interposed::fullFiles.store(false);
            {
                TSFifoCondition made(fifo.c_str(), false);
                interposed::fullFiles.store(true);
                try {
                    TSFifoCondition opened(fifo.c_str(), true);
                } catch (const TSException& failure) {
                    answer += "| the made FIFO could not be opened: " + std::string(failure.message().c_str());
                }
                interposed::fullFiles.store(false);
            }
            TSDeinitializeThreadModule();
            return answer;
        });
        const std::size_t bar = answer.find(" | ");
        ASSERT_NE(bar, std::string::npos) << answer;
        EXPECT_NE(answer.substr(0, bar), "listened") << answer;
        EXPECT_THAT(answer.substr(bar + 3), testing::MatchesRegex(c.line)) << answer;
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(root.directory))
            left += entry.path().filename().string() + " ";
        EXPECT_EQ(left, "") << "left in the folder";
    }
}

// A System V segment larger than the system allows (shmmax, lowered in the
// child's own IPC namespace) is a size limit, said as such at once: no
// other name would do better, and the names are not to blame.
TEST(SharedMemoryLeftovers, ASystemVSegmentAboveShmmaxIsNamedAsASizeLimit) {
    synctest::TemporaryRoot root;
    const std::string answer = answerOfChild([&] {
        if (unshare(CLONE_NEWIPC) != 0)
            return std::string("skip: no IPC namespace: ") + std::strerror(errno);
        FILE* limit = std::fopen("/proc/sys/kernel/shmmax", "w");
        if (limit == nullptr || std::fputs("4096\n", limit) < 0 || std::fclose(limit) != 0)
            return std::string("skip: shmmax cannot be lowered");
        interposed::posixMissing.store(true);
        if (!TSInitializeThreadModule())
            return std::string("no sync folder");
        return listenAtADrawnName();
    });
    if (answer.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << answer;
    EXPECT_THAT(answer, testing::MatchesRegex("Unable to make a shared memory segment for a link\\. \\| Tessaron: Unable "
                                              "to make a shared memory segment for a link\\. The System V segment "
                                              "0x[0-9a-f]{8} keyed by /tmp/[^ /]+_shm: its size of [0-9]+ bytes is "
                                              "outside the system's limits on a System V segment's size \\(shmmax\\)\\.\n"));
}

// A System V segment whose holders are gone but that a process they forked
// still has attached (until it execs) goes with its name all the same: it
// is marked for removal and freed when that process lets go. Kept instead,
// it would outlive its key file and record for good.
TEST(SharedMemoryLeftovers, SystemVSegmentHeldByAForkedChildGoesWithItsName) {
    const std::string name = freshName();
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t creator = fork();
    ASSERT_GE(creator, 0);
    if (creator == 0) {
        alarm(20);
        TSSYSVSharedMemorySegment segment(name.c_str(), 4096);
        if (segment.Create() != TSSegmentOK)
            _exit(10);
        // The forked child keeps the attachment while it waits for the end
        // of `hold`; the creator ends at once.
        if (fork() == 0) {
            alarm(20);
            close(hold[1]);
            char byte;
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        (void)!write(report[1], &segment.handle, sizeof segment.handle);
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    int id = -1;
    ASSERT_EQ(read(report[0], &id, sizeof id), ssize_t(sizeof id));
    close(report[0]);
    ASSERT_TRUE(WIFEXITED(reap(creator, 30)));
    shmid_ds status {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
    EXPECT_EQ(status.shm_nattch, 1u) << "the forked child holds it";

    TSSYSVSharedMemorySegment(name.c_str()).Unlink();  // as the sweep does
    EXPECT_FALSE(synctest::exists("/tmp/" + name));
    close(hold[1]);  // the child ends
    EXPECT_TRUE(synctest::eventually([&] { return shmctl(id, IPC_STAT, &status) != 0; }, 5000))
        << "the segment outlives its name";
    shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
