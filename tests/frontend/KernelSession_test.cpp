// The evaluation's packet handling against a scripted kernel, the
// standard-output tailer, and a session's start-up, time-out and exit-code
// rules with a provider that stands in for the link.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KernelSession.h"
#include "KernelState.h"
#include "Settings.h"
#include "tessaron.h"

namespace {

// One scripted answer: nextPacket returns the number, getString then gives the text. In the tables
// below 3 is the result, 2 a text and 5 a message.
struct Packet {
    int number;
    std::optional<std::string> text;  // nullopt: the argument is no string
};

// Plays the kernel's side from a list of packets and records what the evaluation sends and which
// recovery calls it makes, so a test can check both directions without a link.
class ScriptedChannel : public KernelChannel {
public:
    std::vector<Packet> answers;
    // Index of the packet after the current one; getString therefore reads answers[next - 1].
    size_t next = 0;
    std::vector<std::string> heads;
    std::vector<size_t> stringSizes;
    int error = 0;
    bool recovered = false;
    bool aborted = false;
    // Wait before the first packet, for tests in which the answer comes later than the time limit.
    std::chrono::milliseconds delay{0};

    bool putFunctionHead(const char* head, int count) override {
        heads.push_back(std::string(head) + "/" + std::to_string(count));
        return true;
    }
    // Keeps the length of each piece but not its bytes, which is enough to check where a long
    // program is split.
    bool putStringBytes(const char*, int count) override {
        stringSizes.push_back(static_cast<size_t>(count));
        return true;
    }
    bool endPacketAndFlush() override { return true; }
    bool throwOnRead = false;
    int nextPacket() override {
        if (throwOnRead) throw std::runtime_error("read failed");
        if (next == 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
        // Running off the end of the script looks like a link that ended: packet number 0 with an
        // error code set.
        if (next >= answers.size()) {
            error = 11;
            return 0;
        }
        return answers[next++].number;
    }
    bool getString(std::string& text) override {
        // Needs an earlier nextPacket that returned an answer; with next still 0 the index would
        // wrap.
        const Packet& p = answers[next - 1];
        if (!p.text) {
            error = 3;
            return false;
        }
        text = *p.text;
        return true;
    }
    void discardPacket() override {}
    int errorCode() override { return error; }
    // Only noted here; the tables expect this call exactly when the evaluation fails.
    void recoverFromError() override { recovered = true; }
    void sendAbort() override { aborted = true; }
};

// A text packet holding this prefix and a number sets the exit code instead of being treated as
// plain text.
const std::string kMarker = "KorvaneScript`Private`Output::ExitCode: ";

struct EvalRun {
    int exitCode;
    std::string output;
    std::string errors;
    bool failed;
};

// Runs one evaluation with standard error captured. The program is taken by value because
// evaluateOverChannel empties the string it is given, which is checked here too.
EvalRun evaluate(ScriptedChannel& channel, std::string program = "1+1") {
    testing::internal::CaptureStderr();
    EvalRun r{};
    r.exitCode = evaluateOverChannel(channel, program, r.output, 0, &r.failed);
    r.errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(program.empty());
    return r;
}

TEST(EvaluateOverChannel, PacketTable) {
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        int exitCode;
        const char* output;
        const char* errors;
        bool failed;
    };
    // The packets of a case are read in order, so a later marker can change an earlier code. In
    // the last-marker case one text carries 1 and then 9, and 9 stands. 99999999999 does not fit a
    // 32-bit int, so the code stays 0.
    const std::vector<Case> cases = {
        {"plain result", {{3, "2"}}, 0, "2", "", false},
        {"marker sets the code", {{2, kMarker + "7"}, {3, "x"}}, 7, "x", "", false},
        {"empty marker leaves it", {{2, kMarker + "7"}, {2, kMarker}, {3, ""}}, 7, "", "", false},
        {"non-number leaves it", {{2, kMarker + "4"}, {2, kMarker + "x"}, {3, ""}}, 4, "", "", false},
        {"last marker in a text wins", {{2, kMarker + "1 " + kMarker + "9"}, {3, ""}}, 9, "", "", false},
        {"too large a number is ignored", {{2, kMarker + "99999999999"}, {3, ""}}, 0, "", "", false},
        {"message text to stderr", {{5, std::nullopt}, {2, "f::x: bad"}, {3, "r"}}, 0, "r", "f::x: bad\n", false},
        {"lone text goes nowhere", {{2, "chatter"}, {3, "r"}}, 0, "r", "", false},
        {"text after message only once", {{5, std::nullopt}, {2, "a"}, {2, "b"}, {3, ""}}, 0, "", "a\n", false},
        {"unknown head then return", {{8, std::nullopt}, {3, "ok"}}, 0, "ok", "", false},
        {"non-string return fails", {{2, kMarker + "6"}, {3, std::nullopt}}, 6, "",
         "Unable to evaluate expression.\n", true},
        // A link that ends keeps the exit code the kernel sent (Exit[5],
        // Exit[] then close); without one the run is a failure, never 0.
        {"link ends after the exit code 5", {{2, kMarker + "5"}}, 5, "", "Unable to evaluate expression.\n", true},
        {"link ends after the exit code 0", {{2, kMarker + "0"}}, 0, "", "Unable to evaluate expression.\n", true},
        {"link ends before any packet", {}, -1, "", "Unable to evaluate expression.\n", true},
        {"link ends after chatter", {{5, std::nullopt}, {2, "f::x: bad"}}, -1, "",
         "f::x: bad\nUnable to evaluate expression.\n", true},
        {"an unreadable exit code is none", {{2, kMarker + "x"}}, -1, "", "Unable to evaluate expression.\n", true},
        {"non-string return without a code", {{3, std::nullopt}}, -1, "", "Unable to evaluate expression.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedChannel channel;
        channel.answers = c.packets;
        EvalRun r = evaluate(channel);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.failed, c.failed);
        // Recovery and failure go together: a good run must not touch the channel's error state.
        EXPECT_EQ(channel.recovered, c.failed);
    }
}

TEST(EvaluateOverChannel, ProgramSplitOnlyAbovePieceSize) {
    // The two sizes sit on either side of the limit: a program of exactly kMaxProgramPiece goes
    // out whole, one byte more is split.
    for (size_t size : {kMaxProgramPiece, kMaxProgramPiece + 1}) {
        ScriptedChannel channel;
        channel.answers = {{3, ""}};
        evaluate(channel, std::string(size, 'a'));
        if (size == kMaxProgramPiece) {
            // Heads are sent from the outermost inwards, so this order is the nesting of the
            // request.
            EXPECT_EQ(channel.heads, (std::vector<std::string>{"EvaluatePacket/1", "ToString/1", "ToExpression/1"}));
            EXPECT_EQ(channel.stringSizes, (std::vector<size_t>{size}));
        } else {
            EXPECT_EQ(channel.heads.back(), "StringJoin/2");
            // The pieces are filled to the limit first, which leaves a single byte for the second.
            EXPECT_EQ(channel.stringSizes, (std::vector<size_t>{kMaxProgramPiece, 1}));
        }
    }
}

// The same packet rules over a real pair of links: the front end's channel
// on a listening link, a scripted kernel on the link that connects to it.
class LinkPair {
public:
    // The listener must be open first, as the peer connects by the name it was given. A step that
    // fails returns early and leaves the later pointers null, which ready() reports.
    LinkPair() {
        environment = TSCreateEnvironment(nullptr);
        if (!environment) return;
        listener = open({"-linkcreate", "-linkoptions", "TSDontInteract"});
        if (!listener || !TSGetLinkName(listener)) return;
        peer = open({"-linkconnect", "-linkname", TSGetLinkName(listener)});
    }
    // The links belong to the environment, so they are closed before it is destroyed. A peer the
    // test has already closed must be null by now.
    ~LinkPair() {
        if (peer) TSCloseLink(peer);
        if (listener) TSCloseLink(listener);
        if (environment) TSDestroyEnvironment(environment);
    }
    bool ready() const { return listener && peer; }
    TSENV environment = nullptr;
    TSLINK listener = nullptr;
    TSLINK peer = nullptr;

private:
    // Takes the words by value because argv needs writable characters. The closing null pointer is
    // not counted in the size passed on.
    TSLINK open(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int error = 0;
        TSLINK link = TSOpenLinkFromArgs(environment, static_cast<int>(words.size()), argv.data(), &error);
        return error == 0 ? link : nullptr;
    }
};

// Sends a complete packet with one string argument. The length is passed along, so the text needs
// no terminator.
void putText(TSLINK link, const char* head, const std::string& text) {
    TSPutFunctionHead(link, head, 1);
    TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    TSEndPacket(link);
}

TEST(EvaluateOverLink, PacketTableWithAScriptedKernel) {
    using Script = std::function<void(TSLINK)>;
    struct Case {
        const char* what;
        Script answer;
        int exitCode;
        const char* output;
        const char* errors;
        bool closesLink = false;  // the kernel then closes its end, but lives on
    };
    // These helpers return closures that own a copy of their text, since they run later, on the
    // kernel's thread.
    auto text = [](std::string t) { return [t](TSLINK l) { putText(l, "TextPacket", t); }; };
    auto result = [](std::string t) { return [t](TSLINK l) { putText(l, "ReturnPacket", t); }; };
    // A message packet carries a symbol and a string; its readable text follows in a separate text
    // packet.
    auto message = [](TSLINK l) {
        TSPutFunctionHead(l, "MessagePacket", 2);
        TSPutSymbolEscaped(l, "f");
        TSPutStringEscaped(l, "x");
        TSEndPacket(l);
    };
    // Runs the steps in order. An empty list sends nothing, which the closing cases use for a
    // kernel that gives no answer.
    auto all = [](std::vector<Script> steps) {
        return [steps](TSLINK l) {
            for (const auto& s : steps) s(l);
        };
    };
    // Serves twice: as the expected error text and, in the last check of the loop, as the sign
    // that the case should be reported as failed.
    const std::string failed = "Unable to evaluate expression.\n";
    const std::vector<Case> cases = {
        {"marker 7 sets the code", all({text(kMarker + "7"), result("r")}), 7, "r", ""},
        {"empty marker leaves it", all({text(kMarker + "7"), text(kMarker), result("")}), 7, "", ""},
        {"x after the marker leaves it", all({text(kMarker + "4"), text(kMarker + "x"), result("")}), 4, "", ""},
        {"the last marker in a text wins", all({text(kMarker + "1 " + kMarker + "9"), result("")}), 9, "", ""},
        {"message and its text to stderr", all({message, text("f::x: bad"), result("r")}), 0, "r", "f::x: bad\n"},
        {"a lone text goes nowhere", all({text("chatter"), result("r")}), 0, "r", ""},
        {"unknown head fails", all({text(kMarker + "3"), [](TSLINK l) { putText(l, "FooPacket", "?"); }}), 3, "",
         failed.c_str()},
        {"a number as the result fails",
         all({[](TSLINK l) {
             TSPutFunctionHead(l, "ReturnPacket", 1);
             // A well-formed result packet whose argument is an integer, so reading it as a string
             // has to fail.
             TSPutInteger(l, 42);
             TSEndPacket(l);
         }}),
         -1, "", failed.c_str()},
        {"closes the link before answering", all({}), -1, "", failed.c_str(), true},
        {"closes the link after the exit code 4", all({text(kMarker + "4")}), 4, "", failed.c_str(), true},
        {"closes the link after the exit code 0", all({text(kMarker + "0")}), 0, "", failed.c_str(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, so a link left in error or closed by one case cannot affect
        // the next.
        LinkPair pair;
        ASSERT_TRUE(pair.ready());
        // The scripted kernel reads the request whole, answers, and keeps
        // its end open until the front end is done.
        std::promise<void> frontEndDone;
        // The kernel needs a thread of its own, as both ends have to complete the connection
        // together and the evaluation waits for the answer. It returns what it read, so the
        // request is checked on the test's thread.
        auto kernel = std::async(std::launch::async, [&, done = frontEndDone.get_future()]() mutable {
            // Reading the packet number consumes the outer head, so the loop below meets just the
            // two heads inside it.
            if (!TSCompleteConnection(pair.peer) || TSNextPacket(pair.peer) != 13) return std::string("no request");
            const char* head = nullptr;
            int count = 0;
            std::string heads;
            for (int i = 0; i < 2 && TSGetFunctionHead(pair.peer, &head, &count); ++i) {
                // The head is copied into the string before the library's buffer is given back on
                // the next line.
                heads += std::string(head) + "/" + std::to_string(count) + " ";
                TSDisposeSymbolEscaped(pair.peer, head);
            }
            const unsigned char* bytes = nullptr;
            int n = 0;
            if (!TSGetStringBytes(pair.peer, &bytes, &n, 0)) return std::string("no program");
            heads += std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
            TSDisposeStringBytes(pair.peer, bytes);
            c.answer(pair.peer);
            // Without the flush the answer could stay in the buffer while the front end waits for
            // it.
            TSFlushOutput(pair.peer);
            if (c.closesLink) {
                TSCloseLink(pair.peer);
                // Keeps the destructor of LinkPair from closing the same link a second time.
                pair.peer = nullptr;
            }
            // The limit lets this thread end even if the front end never gives its signal.
            done.wait_for(std::chrono::seconds(30));
            return heads;
        });
        // Returns once the kernel's thread has completed its own end.
        ASSERT_EQ(TSCompleteConnection(pair.listener), 1);
        std::unique_ptr<KernelChannel> channel = makeLinkChannel(pair.listener);
        std::string program = "1+1", output;
        bool fail = false;
        testing::internal::CaptureStderr();
        int exitCode = evaluateOverChannel(*channel, program, output, 0, &fail);
        std::string errors = testing::internal::GetCapturedStderr();
        // Releases the kernel's thread, which must come before waiting for its result.
        frontEndDone.set_value();
        ASSERT_EQ(kernel.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(kernel.get(), "ToString/1 ToExpression/1 1+1");
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(errors, c.errors);
        // Compares the whole text, so a case that printed a message before failing would not
        // match; this table has none.
        EXPECT_EQ(fail, std::string(c.errors) == failed);
    }
}

// The process id keeps test programs running at the same time from sharing a file.
std::string tempPath(const char* name) {
    return (testing::TempDir() + name + std::to_string(getpid()));
}

// A file of the test's, removed when the test is done with it, also when a
// check fails half-way.
struct TempFile {
    explicit TempFile(const char* name) : path(tempPath(name)) {}
    ~TempFile() { unlink(path.c_str()); }
    // A copy would remove the file while the first owner still uses it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string path;
};

// Reads to the end of the input. On a pipe that comes only when the write ends are closed, so
// callers close theirs first.
std::string readFd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(StandardOutputTailer, CopiesWhatIsAppendedAndTheLastBytes) {
    const TempFile file("tailer");
    const std::string& path = file.path;
    std::ofstream(path, std::ios::trunc) << "first\n";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    {
        StandardOutputTailer tailer(path, pipeFds[1]);
        tailer.start();
        // Gives the copier time to take the first line before the second is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Written just before the end: the final copy must still take it.
        std::ofstream(path, std::ios::app) << "second\n";
        EXPECT_TRUE(tailer.finish());
        // 6 bytes of "first\n" and 7 of "second\n" make 13.
        EXPECT_EQ(tailer.copiedOffset(), 13);
    }
    // The pipe's write end is still the test's after the tailer is gone; left open, the read below
    // would never end.
    close(pipeFds[1]);
    EXPECT_EQ(readFd(pipeFds[0]), "first\nsecond\n");
    close(pipeFds[0]);
}

TEST(StandardOutputTailer, OffsetBeyondTwoGigabytes) {
    // A sparse file past 2^31 bytes: a 32-bit offset would wrap negative
    // and copy the file again from a wrong place.
    const TempFile file("bigtail");
    const std::string& path = file.path;
    // 2147483648 + 10, which is 2147483658 and does not fit a signed 32-bit offset.
    const off_t big = (off_t{1} << 31) + 10;
    {
        std::ofstream(path, std::ios::trunc);
        // Extending the file this way sets its size without writing two gigabytes of data.
        ASSERT_EQ(truncate(path.c_str(), big), 0);
    }
    int devnull = open("/dev/null", O_WRONLY);
    StandardOutputTailer tailer(path, devnull);
    // start() is not called, so the copying is done here and the offset can be checked straight
    // after.
    tailer.copyNewOutput();
    EXPECT_EQ(tailer.copiedOffset(), big);
    {
        std::ofstream(path, std::ios::app) << "tail";
    }
    tailer.copyNewOutput();
    // The second call goes on from the stored offset and adds the 4 bytes of "tail".
    EXPECT_EQ(tailer.copiedOffset(), big + 4);
    close(devnull);
}

// The end is set while the copier is held in a write to a reader that has
// not read yet: what the file gains afterwards is never copied, and a later
// call does not move the end further.
TEST(StandardOutputTailer, StopsAtTheSizeTheFileHadWhenAsked) {
    const TempFile file("tailend");
    const std::string& path = file.path;
    const std::string first(200 * 1024, 'a');  // more than a pipe holds
    std::ofstream(path, std::ios::trunc) << first;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string got;
    std::thread reader;
    {
        StandardOutputTailer tailer(path, pipeFds[1]);
        tailer.start();
        // Lets the copier fill the pipe and block, as nothing reads from it yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tailer.stopAtCurrentSize();
        std::ofstream(path, std::ios::app) << "later";
        // The file now has 5 bytes more, but the end must stay at 204800 and not move to 204805.
        tailer.stopAtCurrentSize();
        // Started after the end is set. finish() needs it, because the blocked copier cannot go on
        // until the pipe is drained.
        reader = std::thread([&] { got = readFd(pipeFds[0]); });
        EXPECT_TRUE(tailer.finish());
        EXPECT_EQ(tailer.copiedOffset(), static_cast<std::int64_t>(first.size()));
    }
    close(pipeFds[1]);
    // The string is written by the reader's thread, so it may be compared only after the join, and
    // the thread ends only once the write end is closed.
    reader.join();
    EXPECT_EQ(got, first);
    close(pipeFds[0]);
}

// A file that does not exist counts as nothing to copy, not as an error, and the offset stays 0.
TEST(StandardOutputTailer, MissingFileCopiesNothing) {
    StandardOutputTailer tailer(tempPath("absent"), 1);
    tailer.copyNewOutput();
    EXPECT_EQ(tailer.copiedOffset(), 0);
}

// A provider whose "kernel" is the scripted channel; the connection
// succeeds after `connectAfter` unless the kernel ends first.
class FakeProvider : public KernelLinkProvider {
public:
    ScriptedChannel* channelPtr;
    bool connects = true;
    // Points to a flag of the caller's, which outlives the provider. It must be set before close()
    // runs.
    bool* closed = nullptr;
    bool stopped = false;
    explicit FakeProvider(ScriptedChannel* c) : channelPtr(c) {}
    bool openListener(std::string& name) override {
        name = "fake-link";
        return true;
    }
    bool adoptLink(TSLINK) override { return true; }
    // With connects false it never succeeds: it asks giveUp every 5 ms and stops by itself after
    // 4000 rounds, about 20 s.
    bool completeConnection(const std::function<bool()>& giveUp) override {
        if (connects) return true;
        for (int i = 0; i < 4000; ++i) {
            if (giveUp()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool skipFirstExpression() override { return true; }
    KernelChannel& channel() override { return *channelPtr; }
    void stopWaiting() override { stopped = true; }
    void giveUpWhen(std::function<bool()>) override {}
    // As a close whose lock another process of the kernel's keeps: it goes
    // on once the kernel has ended (20 s at most).
    bool closeWaitsForTheKernel = false;
    void close() override {
        for (int i = 0; closeWaitsForTheKernel && i < 4000; ++i) {
            // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; si_pid
            // then stays 0 and tells the two apart.
            siginfo_t info{};
            const pid_t pid = launchedKernelPid.load();
            // WNOWAIT looks at the ended child without reaping it, so its status is still there
            // for the session to collect. An error, as after the child was reaped, also ends the
            // wait.
            if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == pid)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *closed = true;
    }
};

// A start script for the kernel; it goes once the session that ran it is over.
struct KernelScript : TempFile {
    // The base class sets the path before this body runs. The stream is a temporary and closes at
    // the end of its statement, so the script is complete before it can be started.
    explicit KernelScript(const std::string& body) : TempFile("kernel") {
        std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
};

struct SessionRun {
    int exitCode;
    std::string out;
    std::string err;
    double seconds;
};

// Runs a whole session with a real child process as the kernel and the scripted channel as its
// link, and returns what it printed, its code and its duration. The settings and the factory are
// global, so sessions must not overlap.
SessionRun runSession(const KernelScript& kernel, ScriptedChannel& channel, bool connects, unsigned timeout = 0,
                      bool closeWaitsForTheKernel = false) {
    bool closed = false;
    // The factory refers to locals of this function and is therefore taken out again before they
    // go.
    setKernelLinkProviderFactory([&] {
        auto p = std::make_unique<FakeProvider>(&channel);
        p->connects = connects;
        p->closeWaitsForTheKernel = closeWaitsForTheKernel;
        p->closed = &closed;
        return std::unique_ptr<KernelLinkProvider>(std::move(p));
    });
    settingValue("local") = kernel.path;
    settingValue("timedout") = "$TimedOut";
    // Clears the status of the session before, which could otherwise be taken for this kernel's.
    kernelExitStatus.store(-1);
    std::string program = "1+1";
    auto began = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SessionRun r{};
    r.exitCode = runKernelSession(program, 0, timeout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    // Measured over the whole session, including the closing of the link and the stopping of the
    // kernel.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    setKernelLinkProviderFactory(nullptr);
    settingValue("local").clear();
    // Holds for failed sessions as well: whatever the outcome, the provider must have been closed.
    EXPECT_TRUE(closed);
    return r;
}

TEST(RunKernelSession, KernelThatNeverConnectsEndsTheWait) {
    struct Case {
        const char* body;
        int exitCode;
    };
    // A kernel that ends with 0 before connecting has still failed, hence -1; a status such as 5
    // is passed on.
    for (const Case& c : {Case{"exit 0", -1}, Case{"exit 5", 5}}) {
        SCOPED_TRACE(c.body);
        ScriptedChannel channel;
        // The temporary script lives to the end of this statement, so the file is there for the
        // whole session.
        SessionRun r = runSession(KernelScript(c.body), channel, false);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find("Unable to open Korvane Engine at path: \""), std::string::npos) << r.err;
        // Far below the provider's own 20 s, so passing means the wait was given up because the
        // kernel had ended.
        EXPECT_LT(r.seconds, 5.0);
    }
}

TEST(RunKernelSession, KernelStatusReplacesTheEvaluationsCode) {
    struct Case {
        const char* body;
        int exitCode;
        bool message;
    };
    // The status is read after the link closes: a kernel that takes a
    // moment to end must still be heard.
    for (const Case& c : {Case{"sleep 0.3; exit 2", 2, true}, Case{"exit 3", 7, false}, Case{"exit 0", 7, false}}) {
        SCOPED_TRACE(c.body);
        ScriptedChannel channel;
        channel.answers = {{2, kMarker + "7"}, {3, "2\n"}};
        SessionRun r = runSession(KernelScript(c.body), channel, true);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "2\n");
        EXPECT_EQ(r.err.find("attempt to start the kernel") != std::string::npos, c.message) << r.err;
    }
}

// A link that ends before the answer while the kernel lives on: the run
// fails unless the kernel sent its exit code first; a kernel status other
// than 0 still replaces the code.
TEST(RunKernelSession, LinkThatEndsWithoutAnAnswerIsAFailure) {
    struct Case {
        const char* body;
        std::vector<Packet> packets;
        int exitCode;
    };
    // With exec the sleep takes over the shell's process, so a signal to the kernel's pid reaches
    // it directly. In the last two cases no code was sent: status 0 leaves the failure at -1,
    // status 4 becomes the code.
    const std::vector<Case> cases = {
        {"exec sleep 30", {}, -1},
        {"exec sleep 30", {{2, kMarker + "6"}}, 6},
        {"exec sleep 30", {{2, kMarker + "0"}}, 0},
        {"exit 0", {}, -1},
        {"exit 4", {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + std::string(c.packets.empty() ? "" : " after an exit code"));
        ScriptedChannel channel;
        channel.answers = c.packets;
        SessionRun r = runSession(KernelScript(c.body), channel, true);
        // A kernel still running 2 s after the close is stopped and
        // reaped, with the exit code as it was. Should one be left, the
        // test ends it (only a child not reaped yet: its pid cannot have
        // been reused).
        siginfo_t info{};
        pid_t pid = launchedKernelPid.load();
        // waitid returns 0 for a child that still runs or waits to be reaped, and fails once it
        // has been reaped, which is the outcome wanted here.
        const bool left = pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
        EXPECT_FALSE(left) << "the kernel was left to the caller";
        if (left) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Unable to evaluate expression.\n"), std::string::npos) << r.err;
    }
}

TEST(RunKernelSession, TimeOutAnswersAndStopsTheKernel) {
    ScriptedChannel channel;
    channel.answers = {{3, "late"}};
    // Well past the limit of 1 s passed below, so the session has to answer before this packet
    // arrives.
    channel.delay = std::chrono::milliseconds(8000);
    SessionRun r = runSession(KernelScript("exec sleep 60"), channel, true, 1);
    EXPECT_EQ(r.exitCode, 0);
    // The configured time-out text is the whole output; the "late" result must not follow it, and
    // the run still counts as a success.
    EXPECT_EQ(r.out, "$TimedOut");
    EXPECT_TRUE(channel.aborted);
    // The scripted abort sets a flag and does not cut the 8 s sleep short, so the bound leaves
    // room for it.
    EXPECT_LT(r.seconds, 12.0);
}

// A close that waits on the kernel's side does not hold the run: the kernel
// (and what it started) is stopped while the close goes on, and the answer
// and its exit code stand, as the kernel's end was our doing.
TEST(RunKernelSession, ACloseThatWaitsOnTheKernelHasItStopped) {
    ScriptedChannel channel;
    channel.answers = {{3, "2\n"}};
    SessionRun r = runSession(KernelScript("exec sleep 60"), channel, true, 0, true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "2\n");
    // The kernel was stopped by the session itself, so its status must neither print a message nor
    // change the code.
    EXPECT_EQ(r.err, "");
    // The provider's close gives up by itself after about 20 s, so a run below 15 s shows that the
    // kernel was stopped meanwhile.
    EXPECT_LT(r.seconds, 15.0) << "the close waited for the kernel on its own";
}

TEST(RunKernelSession, ExceptionInTheEvaluationIsOneLineAndAFailure) {
    // Runs without and with a time limit; the exception must be turned into the same failure in
    // both.
    for (unsigned timeout : {0u, 30u}) {
        SCOPED_TRACE(timeout);
        ScriptedChannel channel;
        channel.throwOnRead = true;
        // The kernel ends with 0, so the -1 expected below can come only from the failed
        // evaluation.
        SessionRun r = runSession(KernelScript("exit 0"), channel, true, timeout);
        EXPECT_EQ(r.exitCode, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unable to evaluate expression.\n");
    }
}

}  // namespace
