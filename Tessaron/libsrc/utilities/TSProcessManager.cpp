#include "TSProcessManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "TSException.h"
#include "TSFileManager.h"
#include "TSLinkSigpipe.h"
#include "TSMutex.h"
#include "TSPollSet.h"
#include "TSSignalHandlerManager.h"
#include "TSThreadsFactory.h"
#include "TSTime.h"
#include "TSOnce.h"

namespace {

// The pipe the SIGCHLD handler writes to. One per process and never closed,
// so the handler can never write into a descriptor that has been reused.
TSOnce childSignalPipeOnce;
std::atomic<int> childSignalReadEnd{-1};
std::atomic<int> childSignalWriteEnd{-1};

void makeChildSignalPipe() {
    childSignalPipeOnce.call([] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            TS_THROW("Pipe error.", 4, errno);
        childSignalReadEnd.store(ends[0]);
        childSignalWriteEnd.store(ends[1]);
    });
}

void drain(int descriptor) {
    char bytes[256];
    while (::read(descriptor, bytes, sizeof bytes) > 0) {
    }
}

// Gives SIGPIPE back its earlier disposition when the launch is over,
// whichever way it ends.
class RestoreOnExit {
public:
    explicit RestoreOnExit(const TSSignalHandler& earlier) : earlier(earlier) {}
    ~RestoreOnExit() {
        // Network links set their process-wide ignore while this launch ran:
        // putting the default back would undo it.
        if (earlier.handlerFunction() == 0 && TSLinkSigpipeEarlier(nullptr))
            return;
        try {
            (void)TSSignalHandlerManager::installHandlerInSystem(earlier);
        } catch (const TSException&) {
            // It came from sigaction itself, so it goes back in.
        }
    }
    RestoreOnExit(const RestoreOnExit&) = delete;
    RestoreOnExit& operator=(const RestoreOnExit&) = delete;

private:
    TSSignalHandler earlier;
};

}  // namespace

bool TSProcessHasEnded(pid_t processId) {
    if (processId <= 0)
        return true;
    if (::kill(processId, 0) != 0 && errno != EPERM)
        return true;
    int status = 0;
    pid_t result = ::waitpid(processId, &status, WNOHANG);
    if (result == processId)
        return WIFEXITED(status) || WIFSIGNALED(status);
    if (result < 0)
        return errno == ECHILD;
    return false;
}

namespace {

// Starts the file with the arguments and checks right away that the child
// did not die at birth (see TSLaunchProcess).
pid_t launchArguments(const char* file, char* const* arguments) {
    // SIGPIPE is process-wide: launches that overlapped would each put back
    // the ignore the other one set, and leave it ignored for good.
    static std::mutex launching;
    std::lock_guard<std::mutex> oneAtATime(launching);
    TSSignalHandlerManager signals;
    const TSSignalHandler earlierPipe = TSSignalHandlerManager::ignoreSignal(SIGPIPE);
    RestoreOnExit restorePipe(earlierPipe);

    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls. The child gets the caller's SIGPIPE
    // disposition, not the SIG_IGN of the launch (an ignored signal would
    // stay ignored across exec).
    struct sigaction pipeInChild = earlierPipe.osHandlerInfo();
    // The ignore network links put in place is not the program's choice:
    // children get what it replaced.
    struct sigaction beforeLinks {};
    if (earlierPipe.handlerFunction() == 1 && TSLinkSigpipeEarlier(&beforeLinks))
        pipeInChild = beforeLinks;

    pid_t child = ::fork();
    if (child < 0)
        TS_THROW("fork error", 4, errno);
    if (child == 0) {
        TSFileManager::closeInheritedDescriptors();
        (void)sigaction(SIGPIPE, &pipeInChild, nullptr);
        ::execv(file, arguments);
        ::_exit(1);
    }
    sigset_t original;
    int result = pthread_sigmask(SIG_BLOCK, nullptr, &original);
    if (result != 0)
        TS_THROW("Pthread_sigmask error", 4, result);
    sigset_t probing = original;
    if (sigaddset(&probing, SIGCHLD) != 0)
        TS_THROW("Sigaddset error when adding SIGCHLD signal to set", 4, errno);
    result = pthread_sigmask(SIG_SETMASK, &probing, nullptr);
    if (result != 0)
        TS_THROW("Pthread_sigmask error while setting the new signal mask that has SIGCHLD.", 4,
                 result);

    for (int probe = 0; probe < 2; ++probe) {
        int status = 0;
        pid_t found = ::waitpid(child, &status, WNOHANG);
        if (found == child || found < 0) {
            int probeErrno = found < 0 ? errno : 0;
            (void)pthread_sigmask(SIG_SETMASK, &original, nullptr);
            if (found == child && WIFEXITED(status))
                TS_THROW("Unable to find executable program.", 19, 0);
            TS_THROW("Child process did not launch correctly", 70, probeErrno);
        }
        (void)TSTime::sleepMicroseconds(1);
    }

    // The caller's own mask, SIGCHLD blocked or not as it was.
    result = pthread_sigmask(SIG_SETMASK, &original, nullptr);
    if (result != 0)
        TS_THROW("Pthread_sigmask error while restoring original thread signal mask.", 4, result);
    return child;
}

}  // namespace

pid_t TSLaunchProcess(const TSString& commandLine) {
    TSString text = "exec " + commandLine;
    char shell[] = "/bin/sh";
    char name[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {name, option, text.data(), nullptr};
    return launchArguments(shell, arguments);
}

pid_t TSLaunchProgram(const TSString& file, const TSVector<TSString>& words) {
    TSVector<TSString> copies(words);
    TSVector<char*> arguments;
    for (TSString& word : copies)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    return launchArguments(file.c_str(), arguments.data());
}

TSProcessManager::TSProcessManager() {
    makeChildSignalPipe();
    TSThreadsFactory factory;
    processTable = TSSmartPointer<TSSet<std::int32_t>>(new TSSet<std::int32_t>, true);
    processTableLock = factory.createMutexHandle(1, false);
    if (processTableLock == nullptr)
        TS_THROW("Cannot allocate memory for processTableLock", 5, 0);
    try {
        processTableWatchThreadCondition = factory.createCondition(TSPipeConditionKind);
    } catch (...) {
        delete processTableLock;
        throw;
    }
    if (processTableWatchThreadCondition == nullptr) {
        delete processTableLock;
        TS_THROW("Cannot allocate memory for processTableWatchThreadCondition", 5, 0);
    }
}

TSProcessManager::~TSProcessManager() {
    try {
        if (processWatchThread.load() != nullptr)
            stopWatchingProcesses();
    } catch (const TSException&) {
        // Nothing escapes a destructor; the thread has been asked to end.
    }
    delete processTableWatchThreadCondition;
    delete processTableLock;
    processTable.release();
}

void TSProcessManager::childSignalHandler(int) {
    int savedErrno = errno;
    int descriptor = childSignalWriteEnd.load(std::memory_order_relaxed);
    if (descriptor >= 0) {
        const char byte = 'c';
        // A full pipe already holds a wake-up.
        (void)!::write(descriptor, &byte, 1);
    }
    errno = savedErrno;
}

void TSProcessManager::watchProcess(pid_t processId) {
    TSMutex hold(processTableLock);
    processTable->insert(processId);
    if (!processWatchThreadRunning.load()) {
        stopProcessWatchThread.store(false);
        launchProcessWatchThread();
        processWatchThreadRunning.store(true);
    } else {
        // The child may have ended already, and its SIGCHLD woken the watch
        // thread before the id was here: look again now, not in five minutes.
        processTableWatchThreadCondition->Signal();
    }
}

void TSProcessManager::launchProcessWatchThread() {
    processWatchThread.store(new TSThread([this] { watchThreadBody(); }));
}

void TSProcessManager::wakeProcessWatchThread() {
    if (processWatchThreadRunning.load())
        processTableWatchThreadCondition->Signal();
}

void TSProcessManager::stopWatchingProcesses() {
    if (processWatchThreadRunning.load()) {
        stopProcessWatchThread.store(true);
        processTableWatchThreadCondition->Signal();
        TSThread* thread = processWatchThread.load();
        if (thread != nullptr)
            thread->join();
        processWatchThreadRunning.store(false);
        processWatchThread.store(nullptr);
        delete thread;
    }
    TSMutex hold(processTableLock);
    processTable->clear();
}

void TSProcessManager::watchThreadBody() {
    processWatchThreadRunning.store(true);
    while (processWatchThread.load() == nullptr && !stopProcessWatchThread.load())
        (void)TSTime::sleepMicroseconds(10000);
    TSSetCurrentThreadName("ProcessManager-WatchThread");
    const int signalPipe = childSignalReadEnd.load();
    try {
        while (!stopProcessWatchThread.load()) {
            reap();
            if (stopProcessWatchThread.load())
                break;
            // Five minutes without a signal still sweeps the table once.
            TSPollSet wakeUps;
            wakeUps.addDescriptor(processTableWatchThreadCondition->Descriptor());
            wakeUps.addDescriptor(signalPipe);
            (void)wakeUps.wait(300000000);
            processTableWatchThreadCondition->Reset();
            drain(signalPipe);
        }
    } catch (const TSException&) {
        // The thread ends quietly; children are still reaped by a later watcher.
    }
}

void TSProcessManager::reap() {
    TSMutex hold(processTableLock);
    for (auto id = processTable->begin(); id != processTable->end();) {
        if (TSProcessHasEnded(*id))
            id = processTable->erase(id);
        else
            ++id;
    }
}

TSList<pid_t> TSProcessManager::watchedProcesses() const {
    TSMutex hold(processTableLock);
    return TSList<pid_t>(processTable->begin(), processTable->end());
}

std::ostream& TSProcessManager::Dump(std::ostream& out) const {
    out << "<TSProcessManager><processTable><table>";
    {
        TSMutex hold(processTableLock);
        for (std::int32_t id : *processTable)
            out << "<entry><processId>" << id << "</processId></entry>";
    }
    out << "</table></processTable><processTableLock>" << static_cast<const void*>(processTableLock)
        << "</processTableLock><processTableWatchThreadCondition>"
        << static_cast<const void*>(processTableWatchThreadCondition)
        << "</processTableWatchThreadCondition><processWatchThread>"
        << static_cast<const void*>(processWatchThread.load()) << "</processWatchThread>"
        << "<processWatchThreadRunning>" << (processWatchThreadRunning.load() ? 1 : 0)
        << "</processWatchThreadRunning><stopProcessWatchThread>"
        << (stopProcessWatchThread.load() ? 1 : 0) << "</stopProcessWatchThread></TSProcessManager>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSProcessManager& manager) {
    return manager.Dump(out);
}
