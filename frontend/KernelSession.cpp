#include "KernelSession.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "KernelDiscovery.h"
#include "KernelLauncher.h"
#include "KernelState.h"
#include "PoolClient.h"
#include "RunSignals.h"
#include "Settings.h"
#include "StandardOutput.h"
#include "TSReleaseAtSignal.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kExitCodeMarker = "KorvaneScript`Private`Output::ExitCode: ";

KernelLinkProviderFactory& factorySlot() {
    static KernelLinkProviderFactory slot = [] { return makeLinkLibraryProvider(); };
    return slot;
}

void errorLine(const std::string& text) {
    std::cout.flush();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// The line of an evaluation that failed; none when standard output was lost
// first: the evaluation was then cut short for that, which its line told.
void evaluationFailedLine() {
    if (!standardOutputLost()) errorLine("Unable to evaluate expression.");
}

// The exit code a marker text carries: the whole remainder must be a
// base-10 32-bit integer, anything else leaves the code as it is.
std::optional<int> exitCodeAfterMarker(const std::string& text) {
    size_t at = text.rfind(kExitCodeMarker);
    if (at == std::string::npos) return std::nullopt;
    std::string rest = text.substr(at + std::strlen(kExitCodeMarker));
    if (rest.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(rest.c_str(), &end, 10);
    if (errno != 0 || end != rest.c_str() + rest.size() || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

bool hasMarker(const std::string& text) { return text.find(kExitCodeMarker) != std::string::npos; }

// True once the kernel has ended (the signal thread reaped it).
bool kernelHasEnded() { return kernelExitStatus.load() != -1; }

// The local kernel, once the evaluation is over: its status, and its stop
// with everything it started.
class LocalKernel {
public:
    void started() { started_ = true; }
    bool isStarted() const { return started_; }

    // Asks a kernel that did not end on its own to stop, with every process
    // it started: SIGTERM, then SIGKILL after 2 seconds.
    void terminate() {
        if (started_) stopKernelAndWhatItStarted();
    }

    // The recorded status, or the one that arrives within `grace`; 0 while
    // the kernel still runs. A kernel still running then is stopped (it
    // ignores its closed link), still with 0, and so is anything the kernel
    // started that outlived it: when the run ends, all of it ends.
    // What a kernel stopped so (or one that died) left of its links, which
    // nothing else removes before a later run's sweep, goes then too.
    int collectStatus(std::chrono::milliseconds grace) {
        const bool ended = waitForKernelStatus(Clock::now() + grace);
        if (started_) stopKernelAndWhatItStarted();
        TSRemoveWhatEndedProcessesLeft();
        const int status = kernelExitStatus.load();
        return !ended || status == -1 ? 0 : status;
    }

private:
    bool started_ = false;
};

struct EvaluationResult {
    int exitCode = -1;
    bool failed = false;
    bool threw = false;
    std::string output;
};

void evaluateCatching(KernelChannel& channel, std::string& program, int mode, EvaluationResult& r) {
    try {
        r.exitCode = evaluateOverChannel(channel, program, r.output, mode, &r.failed);
    } catch (const std::exception&) {
        r.threw = true;
    } catch (...) {
        r.threw = true;
    }
    if (r.threw) {
        evaluationFailedLine();
        r.failed = true;
        r.output.clear();
        r.exitCode = -1;
    }
}

void printTimeoutLine(int mode, unsigned timeout) {
    if (mode >= 1 && timeout != 0) errorLine("Timeout->" + std::to_string(timeout));
}

void printResult(const std::string& output) {
    std::cout.flush();
    std::fflush(stdout);
    (void)writeStandardOutput(output);
}

}  // namespace

void setKernelLinkProviderFactory(KernelLinkProviderFactory factory) {
    factorySlot() = factory ? std::move(factory) : KernelLinkProviderFactory([] { return makeLinkLibraryProvider(); });
}

int evaluateOverChannel(KernelChannel& channel, std::string& program, std::string& output, int mode,
                        bool* failed) {
    (void)mode;  // the failure line is printed at every level: a quiet run must not fail silently
    if (failed) *failed = false;
    bool sent = channel.putFunctionHead("EvaluatePacket", 1) && channel.putFunctionHead("ToString", 1) &&
                channel.putFunctionHead("ToExpression", 1);
    if (sent && program.size() <= kMaxProgramPiece) {
        sent = channel.putStringBytes(program.data(), static_cast<int>(program.size()));
    } else if (sent) {
        size_t pieces = (program.size() + kMaxProgramPiece - 1) / kMaxProgramPiece;
        sent = channel.putFunctionHead("StringJoin", static_cast<int>(pieces));
        for (size_t at = 0; sent && at < program.size(); at += kMaxProgramPiece) {
            size_t n = std::min(kMaxProgramPiece, program.size() - at);
            sent = channel.putStringBytes(program.data() + at, static_cast<int>(n));
        }
    }
    if (sent) sent = channel.endPacketAndFlush();
    program.clear();
    program.shrink_to_fit();

    int exitCode = 0;
    // Whether the kernel told us its exit code: only then does a link that
    // ends before the answer leave the run with that code.
    bool exitCodeSent = false;
    bool afterMessage = false;
    if (sent) {
        for (;;) {
            int packet = channel.nextPacket();
            if (packet == 0) break;
            if (packet == kTextPacket) {
                std::string text;
                if (!channel.getString(text)) break;
                if (hasMarker(text)) {
                    if (auto code = exitCodeAfterMarker(text)) {
                        exitCode = *code;
                        exitCodeSent = true;
                    }
                } else if (afterMessage) {
                    errorLine(text);
                }
                afterMessage = false;
            } else if (packet == kReturnPacket) {
                std::string text;
                // A result that is not a string is no answer to our request.
                if (!channel.getString(text)) break;
                output = std::move(text);
                return exitCode;
            } else {
                channel.discardPacket();
                afterMessage = packet == kMessagePacket;
            }
        }
    }
    evaluationFailedLine();
    output.clear();
    channel.recoverFromError();
    if (failed) *failed = true;
    // A kernel that closed its link (or lost it) without an answer and
    // without an exit code has not evaluated anything: 0 would tell the
    // caller's script that it had.
    return exitCodeSent ? exitCode : -1;
}

StandardOutputTailer::StandardOutputTailer(std::string path, int outputFd)
    : path_(std::move(path)), outputFd_(outputFd) {}

StandardOutputTailer::~StandardOutputTailer() {
    if (thread_.joinable()) finish();
}

void StandardOutputTailer::start() {
    if (path_.empty()) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

void StandardOutputTailer::run() {
    // The file's changes wake the copier; so does its folder's, for a file
    // made or replaced after the watch began. Without inotify (or without
    // the wake descriptor) it looks every 10 ms.
    int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0) {
        std::string folder = path_.find('/') == std::string::npos ? "." : path_.substr(0, path_.rfind('/') + 1);
        bool watched = ::inotify_add_watch(changes, path_.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
        watched = ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY) >= 0 || watched;
        if (!watched || wake_ < 0) {
            ::close(changes);
            changes = -1;
        }
    }
    try {
        while (!done_.load(std::memory_order_acquire) && !lost_) {
            copyNewOutput();
            if (changes < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd waits[2] = {{changes, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
            char events[4096];
            while (::read(changes, events, sizeof events) > 0) {
            }
        }
        copyNewOutput();
    } catch (const std::exception& e) {
        error_ = e.what();
    } catch (...) {
        error_ = "unknown failure";
    }
    if (changes >= 0) ::close(changes);
}

bool StandardOutputTailer::finish(std::string* error) {
    done_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    if (error) *error = error_;
    return error_.empty();
}

void StandardOutputTailer::stopAtCurrentSize() {
    std::lock_guard<std::mutex> guard(readLock_);
    std::int64_t size = 0;
    struct stat info {};
    if (!path_.empty() && ::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) size = info.st_size;
    end_ = std::min(end_, size);
}

void StandardOutputTailer::copyNewOutput() {
    if (path_.empty() || lost_) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // One step copies what the file held when it began, so that it ends
    // even while the file grows faster than the output is read.
    const std::int64_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<char> buffer(64 * 1024);
    while (offset_ < size) {
        ssize_t n;
        {
            std::lock_guard<std::mutex> guard(readLock_);
            std::int64_t upTo = std::min(size, end_);
            if (offset_ >= upTo) break;
            size_t want = static_cast<size_t>(std::min<std::int64_t>(upTo - offset_, static_cast<std::int64_t>(buffer.size())));
            n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset_));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output that could not be written ends the copying for good (the
        // run's standard output said why, once).
        const bool written = outputFd_ == STDOUT_FILENO
                                 ? writeStandardOutput(buffer.data(), static_cast<size_t>(n))
                                 : writeAllTo(outputFd_, buffer.data(), static_cast<size_t>(n));
        if (!written) {
            lost_ = true;
            break;
        }
        offset_ += n;
    }
    ::close(fd);
}

namespace {

// One run on a local kernel started for it, or on a pool kernel, as its
// steps: start (and connect), read the first expression, send and wait,
// then close the link and stop the kernel. A step that ends the run gives
// the run's exit code; std::nullopt lets the run go on.
class KernelRun {
public:
    KernelRun(int mode, unsigned timeout)
        : mode_(mode), timeout_(timeout), hasDeadline_(timeout != 0),
          deadline_(Clock::now() + std::chrono::seconds(timeout) + std::chrono::seconds(5)),
          pool_(settingGiven("dravserver")), provider_(factorySlot()()) {}

    int run(std::string& program) {
        if (auto ended = pool_ ? connectToPool() : startLocalKernel()) return *ended;
        if (auto ended = readFirstExpression()) return *ended;
        sendAndWait(program);
        const int status = closeAndStop();
        return finish(status);
    }

private:
    bool pastDeadline() const { return hasDeadline_ && Clock::now() >= deadline_; }
    void unableToOpen() const { errorLine("Unable to open Korvane Engine at path: " + quotedPath_); }

    // Every wait of the run ends at the deadline: the pool server's
    // dialogue, the connection, the first expression and the close (the
    // evaluation has its own wait for it, in sendAndWait).
    void giveUpAtDeadline() {
        if (hasDeadline_) provider_->giveUpWhen([this] { return pastDeadline(); });
    }

    // Start, pool road: the pool server's dialogue hands over a connected
    // kernel link.
    std::optional<int> connectToPool() {
        if (mode_ >= 1) errorLine("DRAVServer Evaluation");
        printTimeoutLine(mode_, timeout_);
        setPoolRunDeadline(hasDeadline_ ? std::optional<Clock::time_point>(deadline_) : std::nullopt);
        TSLINK link = provider_ ? connectToPoolServer(mode_) : nullptr;
        const bool dialogueTimedOut = poolRunDeadlineEndedAWait();
        setPoolRunDeadline(std::nullopt);
        if (!link && dialogueTimedOut) {
            printResult(settingValue("timedout"));
            return 0;
        }
        if (!link || !provider_->adoptLink(link)) {
            errorLine("Failed to connect to DRAVServer kernel.");
            return -1;
        }
        giveUpAtDeadline();
        return std::nullopt;
    }

    // Start, local road: find the kernel, listen, launch it and wait for
    // it to connect.
    std::optional<int> startLocalKernel() {
        if (mode_ >= 1) errorLine("Local Evaluation");
        printTimeoutLine(mode_, timeout_);
        if (auto ended = findKernel()) return ended;
        bool timedOutConnecting = false;
        try {
            if (auto ended = listenAndLaunch()) return ended;
            if (auto ended = connectLocalKernel(timedOutConnecting)) return ended;
        } catch (...) {
            // The kernel is stopped before anything is printed: a reader
            // that does not read must not keep it running.
            kernel_.terminate();
            unableToOpen();
            printKernelLocationHelp();
            provider_->close();
            if (kernel_.isStarted()) (void)kernel_.collectStatus(std::chrono::seconds(2));
            return -1;
        }
        if (timedOutConnecting) return endTimedOutBeforeEvaluation();
        return std::nullopt;
    }

    std::optional<int> findKernel() {
        std::string path;
        const std::string& local = settingValue("local");
        if (!local.empty() && local != "-") {
            if (::access(local.c_str(), X_OK) == 0)
                path = local;
            else
                errorLine("Path provided by -local is invalid:\"" + local + "\"");
        }
        if (path.empty()) path = locateKernel(false);
        if (path.empty()) {
            printKernelLocationHelp();
            std::fprintf(stderr, "\n");
            std::fflush(stderr);
            return -1;
        }
        if (mode_ >= 2) errorLine("Using KorvaneKernel at:\"" + path + "\"");
        std::erase(path, '"');
        quotedPath_ = "\"" + path + "\"";
        if (!provider_) {
            errorLine("Kernel evaluation over a link: not available in this build.");
            return -1;
        }
        return std::nullopt;
    }

    std::optional<int> listenAndLaunch() {
        std::string linkName;
        if (!provider_->openListener(linkName)) {
            if (mode_ >= 1) {
                unableToOpen();
                printKernelLocationHelp();
            }
            provider_->close();
            return -1;
        }
        giveUpAtDeadline();
        std::vector<std::string> arguments{
            "", "-runfirst",
            "'Unprotect[$EvaluationEnvironment];$EvaluationEnvironment=\"Script\";Protect[$EvaluationEnvironment];'",
            "-linkmode", "Connect", "-linkname", linkName, "-tessaron"};
        if (settingGiven("run")) {
            arguments.push_back("-run");
            arguments.push_back(settingValue("run"));
        }
        // A kernel that could not be started at all (no process or thread
        // to be had under a limit) has had its line from the launcher: it
        // is not a kernel missing at its path.
        if (launchKernel(arguments, quotedPath_, false, false) != 0) {
            provider_->close();
            return -1;
        }
        kernel_.started();
        return std::nullopt;
    }

    // A connection that the deadline ended, with the kernel still running,
    // sets `timedOut` and lets the caller end the run as timed out.
    std::optional<int> connectLocalKernel(bool& timedOut) {
        // A kernel that ends before it connects would leave us waiting
        // for ever: its recorded status ends the wait.
        bool connected = provider_->completeConnection([&] {
            return kernelHasEnded() || pastDeadline();
        });
        if (connected) return std::nullopt;
        if (pastDeadline() && !kernelHasEnded()) {
            timedOut = true;
            return std::nullopt;
        }
        provider_->close();
        int status = kernel_.collectStatus(std::chrono::seconds(2));
        // A run that a signal is ending, or a kernel that a signal ended
        // before it connected, did not fail for want of a kernel: the run
        // ends by its signal; the kernel's end is said as it was.
        if (!aSignalEndsTheRun()) {
            if (status > 128 && status < 128 + NSIG)
                errorLine("KorvaneKernel was ended by signal " + std::to_string(status - 128) + " (" +
                          strsignal(status - 128) + ") before it connected.");
            else
                unableToOpen();
        }
        return status != 0 ? status : -1;
    }

    // The run's time is up before the evaluation began. The kernel is
    // stopped before the answer is printed, which may wait for the reader.
    int endTimedOutBeforeEvaluation() {
        kernel_.terminate();
        printResult(settingValue("timedout"));
        provider_->close();
        if (kernel_.isStarted()) (void)kernel_.collectStatus(std::chrono::seconds(2));
        return 0;
    }

    std::optional<int> readFirstExpression() {
        try {
            firstRead_ = provider_->skipFirstExpression();
        } catch (...) {
        }
        // A kernel that connected and then said nothing.
        if (!firstRead_ && pastDeadline()) return endTimedOutBeforeEvaluation();
        if (!firstRead_) errorLine("Connection closed by KorvaneKernel.");
        return std::nullopt;
    }

    // What the evaluation's thread and the waiting one share.
    struct Evaluation {
        std::mutex lock;
        std::condition_variable ended;
        bool finished = false;
        bool outputLost = false;
    };

    // Send and wait: the evaluation runs on a thread of its own; this one
    // waits for its end, the time-out, or standard output lost: nobody can
    // read what the kernel prints then, so it is stopped as at the time-out.
    void sendAndWait(std::string& program) {
        tailer_.start();
        if (!firstRead_) return;
        Evaluation evaluation;
        whenStandardOutputLost([&] {
            std::lock_guard<std::mutex> guard(evaluation.lock);
            evaluation.outputLost = true;
            evaluation.ended.notify_all();
        });
        struct HookTakenBack {
            ~HookTakenBack() { whenStandardOutputLost(nullptr); }
        } hookTakenBack;
        {
            std::lock_guard<std::mutex> guard(evaluation.lock);
            if (standardOutputLost()) evaluation.outputLost = true;
        }
        // The evaluation's waits are ended by the time-out below, not by
        // the deadline itself: a read that gave up on its own at the
        // deadline could be taken for an evaluation that ended in time.
        if (hasDeadline_) provider_->giveUpWhen(nullptr);
        std::thread task([&] {
            evaluateCatching(provider_->channel(), program, mode_, result_);
            std::lock_guard<std::mutex> guard(evaluation.lock);
            evaluation.finished = true;
            evaluation.ended.notify_all();
        });
        {
            std::unique_lock<std::mutex> guard(evaluation.lock);
            auto over = [&] { return evaluation.finished || evaluation.outputLost; };
            if (hasDeadline_)
                timedOut_ = !evaluation.ended.wait_until(guard, deadline_, over);
            else
                evaluation.ended.wait(guard, over);
            cutShort_ = !evaluation.finished && evaluation.outputLost;
        }
        if (timedOut_ || cutShort_) stopTheEvaluation(evaluation);
        task.join();
        giveUpAtDeadline();
    }

    // At the time-out, or with standard output lost.
    void stopTheEvaluation(Evaluation& evaluation) {
        // A pool kernel is not ours to stop: what it printed until now is
        // what is shown.
        if (pool_) tailer_.stopAtCurrentSize();
        // Nothing here waits for standard output: the copier may be held by
        // a slow reader, the kernel is stopped all the same. The task's read
        // is stopped first, so that the abort, should the kernel's message
        // connection be full, does not wait for room; it goes out all the
        // same when there is room.
        provider_->stopWaiting();
        provider_->channel().sendAbort();
        // The read gives up within a poll interval; meanwhile the kernel
        // has the abort before it is told to stop.
        {
            std::unique_lock<std::mutex> guard(evaluation.lock);
            evaluation.ended.wait_for(guard, std::chrono::seconds(1), [&] { return evaluation.finished; });
        }
        kernel_.terminate();
        // What the stopped kernel printed is shown, and no more: whatever
        // else still writes to its file is not followed.
        tailer_.stopAtCurrentSize();
    }

    // Close and stop: the kernel's part is over before the printed output
    // is copied to its end, which waits for whoever reads standard output:
    // the link is closed and a local kernel's status collected first.
    int closeAndStop() {
        if (pool_) {
            provider_->close();
            return 0;
        }
        const bool stoppedDuringTheClose = closeWhileWatched();
        const int status = kernel_.collectStatus(std::chrono::seconds(2));
        // A kernel stopped by us is no answer of its own.
        return stoppedDuringTheClose ? 0 : status;
    }

    // The close may wait on the kernel's side: a lock that one of its
    // processes keeps, bytes it does not take. A close still under way
    // after kCloseBeforeStop has the kernel and everything it started
    // stopped, which ends such a wait whatever the close is doing (the
    // link's own lock waits give up sooner, after 2 s). True when the
    // kernel was stopped so.
    bool closeWhileWatched() {
        static constexpr auto kCloseBeforeStop = std::chrono::seconds(3);
        std::mutex lock;
        std::condition_variable closed;
        bool done = false;
        bool stopped = false;
        std::thread watch([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (closed.wait_for(guard, kCloseBeforeStop, [&] { return done; })) return;
            guard.unlock();
            kernel_.terminate();
            guard.lock();
            stopped = true;
        });
        provider_->close();
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        closed.notify_all();
        watch.join();
        return stopped;
    }

    // The printed output, the answer and the run's exit code.
    int finish(int status) {
        tailer_.stopAtCurrentSize();
        std::string tailerError;
        bool tailerOk = tailer_.finish(&tailerError);
        if (!tailerOk) errorLine("Unable to evaluate expression.");
        // Printed output comes first, then the answer (or the time-out text).
        printResult(timedOut_ ? settingValue("timedout") : result_.output);

        int exitCode = timedOut_ ? 0 : (firstRead_ ? result_.exitCode : -1);
        if (result_.threw || !tailerOk || cutShort_) exitCode = -1;

        if (pool_) {
            if (debugOutput.load()) errorLine("(debug) Kernel exit code: 0");
        } else {
            // After a time-out, or with standard output lost, the kernel's
            // end is our doing, not its answer.
            if (!timedOut_ && !cutShort_) {
                if (status != 0 && status != 3) {
                    printKernelExitMessage(status, detectProductEdition(quotedPath_) == 1);
                }
                if (debugOutput.load()) errorLine("(debug) Kernel exit code: " + std::to_string(status));
                if (status != 0 && status != 3 && !result_.threw && tailerOk) exitCode = status;
            }
        }
        if (debugOutput.load()) printElapsedTime();
        return exitCode;
    }

    const int mode_;
    const unsigned timeout_;
    const bool hasDeadline_;
    const Clock::time_point deadline_;
    const bool pool_;
    std::unique_ptr<KernelLinkProvider> provider_;
    LocalKernel kernel_;
    std::string quotedPath_;
    bool firstRead_ = false;
    EvaluationResult result_;
    StandardOutputTailer tailer_{settingValue("stdout_buffer")};
    bool timedOut_ = false;
    bool cutShort_ = false;  // stopped as standard output was lost
};

}  // namespace

int runKernelSession(std::string& program, int mode, unsigned timeout) {
    KernelRun run(mode, timeout);
    return run.run(program);
}
