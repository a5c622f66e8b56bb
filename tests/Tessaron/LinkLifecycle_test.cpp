// Links: opening, loopback links, clones, closing, user data, thread safety,
// device-level calls and out-of-band messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include "TSDeviceStream.h"
#include "TSEnvironment.h"
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "tessaron.h"

namespace {

// Gives each test an environment of its own, so links and settings made in one test don't carry
// over into the next. Tests close their links themselves before TearDown destroys the environment.
class Links : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
    }
    void TearDown() override { TSDestroyEnvironment(environment); }

    // Copies the words into the fixture before building argv, so the char pointers refer to
    // writable, null-terminated storage that outlives the call. For {"-LinkMode", "Loopback"} argc
    // is 2 while argv holds three entries.
    TSLINK open(std::vector<std::string> words, int* error) {
        keep = std::move(words);
        argv.clear();
        for (auto& w : keep)
            argv.push_back(w.data());
        // The closing null follows the C convention for argv and is left out of the count, which
        // is taken from keep.
        argv.push_back(nullptr);
        return TSOpenArgcArgv(environment, static_cast<int>(keep.size()), argv.data(), error);
    }

    TSENV environment = nullptr;
    // Owns the characters argv points into. The next open() replaces both, so pointers from an
    // earlier call must not be used after it.
    std::vector<std::string> keep;
    std::vector<char*> argv;
};

TEST_F(Links, LoopbackLinksAreNumberedInOrderAndConnectedAtOnce) {
    int error = -1;
    TSLINK links[3];
    for (int i = 0; i < 3; ++i) {
        links[i] = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(links[i], nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(TSGetErrorCode(links[i]), 0);
        EXPECT_EQ(TSLinkIsLoopback(links[i]), 1);
        // The test expects 0, 1 and 2 in opening order, so opening another loopback link in this
        // environment before the loop would upset the numbers.
        EXPECT_EQ(links[i]->stream->loopbackNumber, i);
    }
    char* name = nullptr;
    // The low-level name is built from the loopback number, so the third link is "loopback-2". The
    // string is handed back through the same link that gave it.
    ASSERT_EQ(TSGetLowLevelLinkName(links[2], &name), 1);
    EXPECT_STREQ(name, "loopback-2");
    TSDisposeLowLevelLinkName(links[2], name);

    std::int64_t type = 0;
    // The size goes in by address holding the buffer's size and must read 8 afterwards. It is set
    // again before the descriptor query because that buffer is an int.
    long size = sizeof type;
    EXPECT_EQ(TSDeviceInformation(links[0], 0x80000000u, &type, &size), 1);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(size, 8);
    int descriptor = -1;
    size = sizeof descriptor;
    EXPECT_EQ(TSDeviceInformation(links[0], 0x80000500u, &descriptor, &size), 1);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(TSDeviceInformation(links[0], 0x80000001u, &type, &size), 0);
    for (TSLINK link : links)
        TSCloseLink(link);
}

TEST_F(Links, LoopbackFromOptionsIsNamedAfterItsSerial) {
    int error = -1;
    // The mixed case is deliberate input: other tests pass "-linkmode" and "loopback" in lower
    // case, and both spellings must open a loopback link.
    TSLINK link = open({"-LinkMode", "Loopback"}, &error);
    ASSERT_NE(link, nullptr) << error;
    // A loopback link opened through options gets a name made from its serial number, whereas
    // TSOpenLoopbackLink leaves the link without one, as NamesAndSerials checks.
    EXPECT_EQ(std::string(TSGetLinkName(link)), "Loopback" + std::to_string(TSLinkSerialNumber(link)));
    TSCloseLink(link);
}

TEST_F(Links, MessagesOnALoopbackLink) {
    int error;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    // A negative code must be refused and must queue nothing, which the ready check after it
    // confirms.
    EXPECT_EQ(TSSendMessage(link, -1), 0);
    EXPECT_EQ(TSMessageReady(link), 0);
    // What a loopback link sends comes back to itself, so a single link can test both directions.
    // TSSendMessage carries no argument, and the receiver sees 0 for it.
    EXPECT_EQ(TSSendMessage(link, 2), 1);
    EXPECT_EQ(TSMessageReady(link), 1);
    int kind = -1, argument = -1;
    EXPECT_EQ(TSReceiveMessage(link, &kind, &argument), 1);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(argument, 0);
    // 77 is a marker: a receive with nothing queued must return 0 and leave the caller's variable
    // as it was.
    kind = argument = 77;
    EXPECT_EQ(TSReceiveMessage(link, &kind, &argument), 0);
    EXPECT_EQ(kind, 77);
    EXPECT_EQ(TSMessageReady(link), 0);
    // The refused message must not be queued either. If it were, the receive below would not
    // deliver the argument 9 first.
    EXPECT_EQ(TSSendMessageWithArgument(link, 3, -1), 0);
    EXPECT_EQ(TSSendMessageWithArgument(link, 3, 9), 1);
    EXPECT_EQ(TSReceiveMessage(link, &kind, &argument), 1);
    EXPECT_EQ(argument, 9);
    // The loopback device accepts neither a message handler nor a yield function, so both setters
    // return 0 and messages on it are fetched by polling.
    EXPECT_EQ(TSSetDeviceMessageHandler(link, [](void*, int, int) {}), 0);
    EXPECT_EQ(TSSetDeviceYieldFunction(link, nullptr), 0);
    TSCloseLink(link);
}

TEST_F(Links, AClonesOutlivesItsSourceAndSharesTheLock) {
    int error;
    TSLINK source = TSOpenLoopbackLink(environment, &error);
    TSLINK clone = TSCloneLink(source, "second", &error);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(TSGetLinkName(clone), "second");
    // A clone is a separate link with its own name and serial number, but it points at the same
    // stream object, whose useCount rises from 1 to 2.
    EXPECT_NE(TSLinkSerialNumber(clone), TSLinkSerialNumber(source));
    EXPECT_EQ(clone->stream, source->stream);
    EXPECT_EQ(clone->stream->useCount, 2);

    // Thread safety belongs to the connection and not to one link: switching it on through the
    // source or off through the clone changes both. Switching it off also drops the shared lock,
    // leaving a null pointer.
    TSMakeLinkThreadSafe(source);
    EXPECT_EQ(clone->threadSafe.load(), 1);
    EXPECT_EQ(clone->lock.get(), source->lock.get());
    TSMakeLinkNotThreadSafe(clone);
    EXPECT_EQ(source->threadSafe.load(), 0);
    EXPECT_EQ(source->lock.get(), nullptr);

    // Closing the source takes one user off the stream, 2 to 1. The clone still counts as a user,
    // so the stream must stay open and carry the message sent below.
    TSCloseLink(source);
    EXPECT_EQ(TSLinkIsOpen(clone), 1);
    EXPECT_EQ(clone->stream->useCount, 1);
    EXPECT_EQ(TSSendMessage(clone, 4), 1);
    EXPECT_EQ(TSMessageReady(clone), 1);
    TSCloseLink(clone);

    // With no source link to take an error from, the failure is reported as 999.
    EXPECT_EQ(TSCloneLink(nullptr, "x", &error), nullptr);
    EXPECT_EQ(error, 999);
    TSLINK broken = TSOpenLoopbackLink(environment, &error);
    // Puts the link in an error state directly, without needing a real failure. A link holding an
    // error can't be cloned, and its own error, here 3, is what the caller gets.
    broken->setError(3);
    EXPECT_EQ(TSCloneLink(broken, nullptr, &error), nullptr);
    EXPECT_EQ(error, 3);
    TSCloseLink(broken);
}

// A clone shares the connection's input: closing it must leave the source
// reading what the clone sent and everything after it, whether the source
// read before the clone existed, while it was open, or not at all.
TEST_F(Links, ClosingACloneThatWroteLeavesTheSourceReading) {
    // When the source first reads, relative to the life of the clone. The moment decides what
    // reading state already exists when the clone is made and when it is closed.
    enum Moment { kNever, kBeforeClone, kWhileCloneOpen };
    for (Moment moment : {kNever, kBeforeClone, kWhileCloneOpen}) {
        SCOPED_TRACE(moment);
        int error = -1;
        TSLINK source = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(source, nullptr);
        int value = 0;
        // The 1 is written and read back before cloning, so the source has already been reading,
        // yet the next value in the stream is still the clone's 6, as in the other two cases.
        if (moment == kBeforeClone) {
            ASSERT_EQ(TSPutInteger32(source, 1), 1);
            ASSERT_EQ(TSFlushOutput(source), 1);
            ASSERT_EQ(TSGetInt32(source, &value), 1);
            EXPECT_EQ(value, 1);
        }
        TSLINK clone = TSCloneLink(source, "writer", &error);
        ASSERT_NE(clone, nullptr) << error;
        // The clone sends 6, 7 and a string, flushed together. With kWhileCloneOpen the source
        // takes the 6 before the close; otherwise it takes it after. The 7 and the string are left
        // for after the close in every case.
        ASSERT_EQ(TSPutInteger32(clone, 6), 1);
        ASSERT_EQ(TSPutInteger32(clone, 7), 1);
        ASSERT_EQ(TSPutStringEscaped(clone, "from the clone"), 1);
        ASSERT_EQ(TSFlushOutput(clone), 1);
        if (moment == kWhileCloneOpen) {
            ASSERT_EQ(TSGetInt32(source, &value), 1);
            EXPECT_EQ(value, 6);
        }
        TSCloseLink(clone);

        // Checked before any further read, so that an error caused by the close itself is not
        // mistaken for a failed read.
        ASSERT_EQ(TSGetErrorCode(source), 0);
        if (moment != kWhileCloneOpen) {
            ASSERT_EQ(TSGetInt32(source, &value), 1) << TSGetErrorCode(source);
            EXPECT_EQ(value, 6);
        }
        ASSERT_EQ(TSGetInt32(source, &value), 1) << TSGetErrorCode(source);
        EXPECT_EQ(value, 7);
        const char* text = nullptr;
        ASSERT_EQ(TSGetStringEscaped(source, &text), 1) << TSGetErrorCode(source);
        EXPECT_STREQ(text, "from the clone");
        TSDisposeStringEscaped(source, text);
        // Two rounds of the source's own writing and reading show that the stream stays in step
        // once the clone's data is used up.
        for (int later : {8, 9}) {
            ASSERT_EQ(TSPutInteger32(source, later), 1);
            ASSERT_EQ(TSFlushOutput(source), 1);
            ASSERT_EQ(TSGetInt32(source, &value), 1) << TSGetErrorCode(source);
            EXPECT_EQ(value, later);
        }
        EXPECT_EQ(TSGetErrorCode(source), 0);
        TSCloseLink(source);
    }
}

TEST_F(Links, UserDataIsReleasedOnceAtCloseOrTeardown) {
    // Static because the release lambda must convert to a plain function pointer and so can't
    // capture. It is set to 0 explicitly since a static keeps its value if the test runs again in
    // the same process.
    static int released;
    released = 0;
    auto release = [](TSLINK link) {
        ++released;
        // The user data must still be attached while the release function runs, so the function
        // can find what it has to release.
        EXPECT_NE(TSGetUserData(link, nullptr), nullptr);
    };
    int error, data = 1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    TSSetUserData(link, &data, release);
    TSUserDataRelease got = nullptr;
    EXPECT_EQ(TSGetUserData(link, &got), &data);
    // The cast turns the lambda into the function pointer type, so what is compared is the pointer
    // handed to TSSetUserData.
    EXPECT_EQ(got, static_cast<TSUserDataRelease>(release));
    TSCloseLink(link);
    EXPECT_EQ(released, 1);

    // These links are never closed by hand, so destroying their environment has to release their
    // user data. Three links are opened there but two carry data, which takes the count from 1 to
    // 3.
    TSENV other = TSCreateEnvironment(nullptr);
    TSSetUserData(TSOpenLoopbackLink(other, &error), &data, release);
    TSLINK cloned = TSCloneLink(TSOpenLoopbackLink(other, &error), nullptr, &error);
    TSSetUserData(cloned, &data, release);
    TSDestroyEnvironment(other);
    EXPECT_EQ(released, 3);
}

// What a link's user-data release function saw of the link it was called
// for: the error it was told, and the calls on the link that did not give
// their failure value.
struct SeenAtRelease {
    int calls = 0;
    // -1 means nothing was recorded yet. The release function also relies on it to tell whether
    // the first refused call has been noted.
    int error = -1;
    std::string message;
    // What TSGetErrorCode and TSErrorMessage gave once the first call (a
    // put) had been refused, and after all of them.
    int errorAfterPut = -1;
    std::string messageAfterPut;
    int errorAfterCalls = -1;
    // Names of the calls that were let through. It stays empty when the close refuses everything,
    // and otherwise its contents tell which calls to look at.
    std::vector<std::string> notRefused;
};
// Global so that the release function can record results without depending on any call on the
// closing link. The test resets it before each close.
SeenAtRelease seenAtRelease;
// A mark placed while the link was still open, so that the release function can try to rewind to a
// real one. It is null for the link that never connected.
TSLinkMark* markBeforeClose = nullptr;

// A release function that asks for the link's error, then reads, writes and
// changes the link in every way it can: all of it must be refused, and none
// of it may reach the writer, reader or device the close has let go.
void releaseAndTryEverything(TSLINK link) {
    SeenAtRelease& seen = seenAtRelease;
    ++seen.calls;
    // The error and message must be read before anything else is tried, because the first refused
    // call replaces the held error with the closing one.
    seen.error = TSGetErrorCode(link);
    const char* message = TSErrorMessage(link);
    // A null message becomes a visible text, since building a std::string from a null pointer is
    // undefined.
    seen.message = message != nullptr ? message : "(none)";
    int value = 0, count = 0, kind = 0, argument = 0;
    const char* text = nullptr;
    int* list = nullptr;
    std::int64_t type = 0;
    long size = sizeof type;
    // The process id keeps test runs going on at the same time from sharing the file name.
    const std::string logFile = "/tmp/ts-release-" + std::to_string(getpid()) + ".log";
    // Each entry returns true when its call gave its failure value. The order matters: a put comes
    // first because the error is sampled after the first entry, and a put and a get follow
    // TSRecoverFromError to show that recovering does not make the closing link usable again.
    const std::pair<const char*, std::function<bool()>> refusals[] = {
        {"TSPutInteger32", [&] { return TSPutInteger32(link, 5) == 0; }},
        {"TSPutStringEscaped", [&] { return TSPutStringEscaped(link, "x") == 0; }},
        {"TSPutFunction", [&] { return TSPutFunction(link, "f", 1) == 0; }},
        {"TSPutTokenKind", [&] { return TSPutTokenKind(link, '"') == 0; }},
        {"TSEndPacket", [&] { return TSEndPacket(link) == 0; }},
        {"TSFlushOutput", [&] { return TSFlushOutput(link) == 0; }},
        {"TSGetInt32", [&] { return TSGetInt32(link, &value) == 0; }},
        {"TSGetStringEscaped", [&] { return TSGetStringEscaped(link, &text) == 0; }},
        {"TSGetInt32List", [&] { return TSGetInt32List(link, &list, &count) == 0; }},
        {"TSNextPacket", [&] { return TSNextPacket(link) == 0; }},
        {"TSNextTokenKind", [&] { return TSNextTokenKind(link) == 0; }},
        {"TSSkipExpression", [&] { return TSSkipExpression(link) == 0; }},
        {"TSDiscardPacket", [&] { return TSDiscardPacket(link) == 0; }},
        {"TSFillInput", [&] { return TSFillInput(link) == 0; }},
        {"TSGetRemainingExprCount", [&] { return TSGetRemainingExprCount(link, &count) == 0; }},
        {"TSCopyExpression", [&] { return TSCopyExpression(nullptr, link) == 0; }},
        {"TSCopyPendingInput", [&] { return TSCopyPendingInput(link, link) == 0; }},
        {"TSPlaceMark", [&] { return TSPlaceMark(link) == nullptr; }},
        {"TSRewindToMark", [&] { return TSRewindToMark(link, markBeforeClose, 0) == nullptr; }},
        {"TSSendMessage", [&] { return TSSendMessage(link, 2) == 0; }},
        {"TSReceiveMessage", [&] { return TSReceiveMessage(link, &kind, &argument) != 1; }},
        {"TSDeviceInformation", [&] { return TSDeviceInformation(link, 0x80000000u, &type, &size) == 0; }},
        {"TSCompleteConnectionForIO", [&] { return TSCompleteConnectionForIO(link) == 0; }},
        {"TSAddLinkLogFile", [&] { return TSAddLinkLogFile(link, logFile.c_str()) == 0; }},
        {"TSCloneLink", [&] { return TSCloneLink(link, "late", nullptr) == nullptr; }},
        {"TSSetErrorCode", [&] { return TSSetErrorCode(link, 3) == 0; }},
        {"TSRecoverFromError", [&] { return TSRecoverFromError(link) == 0; }},
        {"TSPutInteger32 after TSRecoverFromError", [&] { return TSPutInteger32(link, 6) == 0; }},
        {"TSGetInt32 after TSRecoverFromError", [&] { return TSGetInt32(link, &value) == 0; }},
    };
    for (const auto& [name, refused] : refusals) {
        // A call that gets through is noted and the loop goes on, so one run reports every such
        // call instead of stopping at the first.
        if (!refused())
            seen.notRefused.push_back(name);
        // True after the first entry, the put, while errorAfterPut still holds its initial -1.
        // Later entries then leave the sample alone.
        if (seen.errorAfterPut == -1) {
            seen.errorAfterPut = TSGetErrorCode(link);
            const char* after = TSErrorMessage(link);
            seen.messageAfterPut = after != nullptr ? after : "(none)";
        }
    }
    // The mark is given back here because the link pointer is still valid inside the release
    // function, while the test can't use it once TSCloseLink has returned.
    if (markBeforeClose != nullptr)
        TSDisposeMark(link, markBeforeClose);
    markBeforeClose = nullptr;
    // Clears away the log file in case the call that should have been refused created it. A
    // missing file is the expected outcome, so the result is ignored.
    std::remove(logFile.c_str());
    seen.errorAfterCalls = TSGetErrorCode(link);
}

// The release function runs after the device has gone. It is told the error
// the link held when its close began, whatever that was, and every read,
// write or change it tries on the link fails without touching what the
// close has released (the sanitizer build sees any such touch). Once one
// has failed, the link's error is that refusal (999), not the held one.
TEST_F(Links, TheReleaseFunctionSeesTheErrorHeldBeforeTheCloseAndCanNoLongerUseTheLink) {
    // One way of bringing a link to its close. `held` is the error the link must carry at that
    // moment, and it is checked before the close as well as from inside the release function.
    struct Case {
        const char* name;
        int held;
        // Makes the link to close (and any link it needs beside it, closed
        // by `after`), holding `held`.
        std::function<TSLINK(TSENV, TSLINK*)> make;
    };
    // Leaves 41 and then "left" unread in the link. Checks inside these makers are EXPECT and not
    // ASSERT, because a fatal assertion needs a function that returns void.
    auto loopbackWithInput = [](TSENV environment, TSLINK*) {
        int error = -1;
        TSLINK link = TSOpenLoopbackLink(environment, &error);
        // Input a read could take, were reads let through.
        EXPECT_EQ(TSPutInteger32(link, 41), 1);
        EXPECT_EQ(TSPutStringEscaped(link, "left"), 1);
        EXPECT_EQ(TSFlushOutput(link), 1);
        return link;
    };
    const Case cases[] = {
        {"no error", kTSErrorNone, loopbackWithInput},
        {"a read of the wrong kind", kTSErrorGetSequence,
         [&](TSENV environment, TSLINK* beside) {
             TSLINK link = loopbackWithInput(environment, beside);
             int value = 0;
             // The first read takes the 41. The second asks for an integer where the string "left"
             // comes next, and so leaves the sequence error on the link.
             EXPECT_EQ(TSGetInt32(link, &value), 1);
             EXPECT_EQ(TSGetInt32(link, &value), 0);
             return link;
         }},
        {"the peer closed", kTSErrorPeerClosed,
         [](TSENV environment, TSLINK*) {
             int error = -1;
             TSLINK link = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
             EXPECT_NE(link, nullptr) << error;
             std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") +
                                   TSGetLinkName(link);
             TSLINK peer = TSOpenLinkFromString(environment, connect.c_str(), &error);
             EXPECT_NE(peer, nullptr) << error;
             // The listening side completes in a thread of its own while the peer completes here,
             // so neither call has to finish before the other can start.
             std::thread accept([link] { EXPECT_EQ(TSCompleteConnectionForIO(link), 1); });
             EXPECT_EQ(TSCompleteConnectionForIO(peer), 1);
             accept.join();
             // The 7 is flushed before the peer closes, so the first read below still succeeds.
             // The second finds nothing more to come and leaves the peer-closed error.
             EXPECT_EQ(TSPutInteger32(peer, 7), 1);
             EXPECT_EQ(TSFlushOutput(peer), 1);
             TSCloseLink(peer);
             int value = 0;
             EXPECT_EQ(TSGetInt32(link, &value), 1);
             EXPECT_EQ(TSGetInt32(link, &value), 0);
             return link;
         }},
        {"never connected", kTSErrorDeferred,
         [](TSENV environment, TSLINK*) {
             int error = -1;
             return TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
         }},
        {"a thread-safe clone while its source stays open", kTSErrorNone,
         [&](TSENV environment, TSLINK* beside) {
             *beside = loopbackWithInput(environment, beside);
             // Done before cloning so that the clone closes with a lock it shares with a link that
             // stays in use. The release function's calls then run against that shared lock.
             TSMakeLinkThreadSafe(*beside);
             return TSCloneLink(*beside, "clone", nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSLINK beside = nullptr;
        TSLINK link = c.make(environment, &beside);
        ASSERT_NE(link, nullptr);
        // Confirms that the maker produced the intended state; without it the later comparisons
        // could pass or fail for the wrong reason.
        ASSERT_EQ(TSGetErrorCode(link), c.held);
        // The deferred link has no connection to mark, so its rewind attempt is made with a null
        // mark and must be refused as well.
        markBeforeClose = c.held == kTSErrorDeferred ? nullptr : TSPlaceMark(link);
        seenAtRelease = SeenAtRelease{};
        TSSetUserData(link, &seenAtRelease, &releaseAndTryEverything);
        TSCloseLink(link);

        EXPECT_EQ(seenAtRelease.calls, 1);
        EXPECT_EQ(seenAtRelease.error, c.held);
        EXPECT_EQ(seenAtRelease.message, TSErrorText(c.held));
        // Compared with an empty list instead of testing its size, so a failure prints the names
        // of the calls that got through.
        EXPECT_EQ(seenAtRelease.notRefused, std::vector<std::string>{});
        // A refused call says why, from the first one on: the link is closing.
        EXPECT_EQ(seenAtRelease.errorAfterPut, kTSErrorClosed);
        EXPECT_EQ(seenAtRelease.messageAfterPut, TSErrorText(kTSErrorClosed));
        EXPECT_EQ(seenAtRelease.errorAfterCalls, kTSErrorClosed);
        if (beside != nullptr) {
            // The source still reads its input and writes.
            int value = 0;
            // The clone's release function tried several ways to read, skip and rewind on the
            // shared input. Getting 41 here shows that none of them consumed the source's data.
            EXPECT_EQ(TSGetInt32(beside, &value), 1);
            EXPECT_EQ(value, 41);
            EXPECT_EQ(TSPutInteger32(beside, 8), 1);
            EXPECT_EQ(TSGetErrorCode(beside), 0);
            TSCloseLink(beside);
        }
    }
}

// The state a yield function keeps in the link's user data: whether it
// answers "stop", and what it saw.
struct CloseYield {
    // Counts how often the close asked; the test needs at least one call to know that the wait
    // really went through the yield function.
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
};
// Kept outside CloseYield because it counts the calls in which that object can't be reached
// through the link.
std::atomic<int> yieldCallsWithoutUserData{0};
std::atomic<int> yieldCallsAfterRelease{0};

// The cookie is the link itself, and the state is looked up through its user data on each call.
// Returning 1 asks the wait to end, and returning 0 lets it go on.
int stopThroughUserData(void* cookie, TSYieldRecord*) {
    auto* state = static_cast<CloseYield*>(TSGetUserData(static_cast<TSLINK>(cookie), nullptr));
    if (state == nullptr) {
        ++yieldCallsWithoutUserData;
        return 0;
    }
    if (state->released.load())
        ++yieldCallsAfterRelease;
    ++state->calls;
    return 1;
}

// A close with bytes unsent to a peer that takes none waits in the device's
// close; the link's yield function, which finds its answer through the
// link's user data, ends that wait, and the user data is released only
// after it.
TEST_F(Links, TheYieldFunctionAndItsUserDataServeTheWaitsOfTheClose) {
    int error = -1;
    // Port 0 lets the system pick a free port. The listener's name is then read back to learn
    // where to connect, so no fixed port has to be free.
    TSLINK peer = open({"-linkprotocol", "TCPIP", "-linkhost", "127.0.0.1", "-linkmode", "listen", "-linkname", "0"},
                       &error);
    ASSERT_NE(peer, nullptr) << error;
    ASSERT_NE(TSGetLinkName(peer), nullptr);
    std::string name = TSGetLinkName(peer);
    TSLINK link = open({"-linkprotocol", "TCPIP", "-linkhost", "127.0.0.1", "-linkmode", "connect", "-linkname", name},
                       &error);
    ASSERT_NE(link, nullptr) << error;
    // The listener accepts in a second thread while this one connects. Its result is dropped
    // because the check on the connecting side decides whether the test goes on.
    std::thread accept([&] { (void)TSCompleteConnection(peer); });
    ASSERT_EQ(TSCompleteConnection(link), 1);
    accept.join();

    // 32 MiB, far more than the two sides' socket buffers hold: the peer
    // never reads, so most of it is still unsent when the close begins.
    std::string bulk(32u << 20, 'b');
    ASSERT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(bulk.data()), int(bulk.size())), 1);
    // The flush must return 1 although the peer reads nothing, which leaves the unsent bytes for
    // the close to deal with. The yield function is installed only afterwards, so the calls it
    // counts are not from this flush.
    ASSERT_EQ(TSFlushOutput(link), 1);

    // Static so that the release lambda, which can't capture, can reach it. The fields and the two
    // global counters are reset because they outlast a single run.
    static CloseYield state;
    state.calls = 0;
    state.released = false;
    yieldCallsWithoutUserData = 0;
    yieldCallsAfterRelease = 0;
    TSSetUserData(link, &state, [](TSLINK) { state.released = true; });
    ASSERT_EQ(TSSetDeviceYieldFunction(link, &stopThroughUserData), 1);

    // Should the close not end, the peer goes after 20 s, which ends it.
    std::atomic<bool> closed{false};
    // Records which thread closed the peer, so that it is closed exactly once: by the watchdog on
    // a timeout, otherwise by the test after the join.
    std::atomic<bool> peerClosed{false};
    std::thread watchdog([&] {
        // Looks every 10 ms, up to 2000 times, so the watchdog ends soon after a normal close
        // instead of sleeping through the full 20 seconds.
        for (int waited = 0; waited < 20000 && !closed.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!closed.load()) {
            peerClosed = true;
            TSCloseLink(peer);
        }
    });
    auto began = std::chrono::steady_clock::now();
    TSCloseLink(link);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Must be set before the join. Otherwise the watchdog would run out its time, close the peer
    // and make a good run look like a timeout.
    closed = true;
    watchdog.join();
    if (!peerClosed.load())
        TSCloseLink(peer);

    // The limit lies far below the watchdog's 20 seconds, so a close ended by the yield function
    // can't be confused with one ended by the peer going away.
    EXPECT_LT(took, 2.0) << "the close waited on past its yield function's answer";
    EXPECT_FALSE(peerClosed.load());
    EXPECT_GE(state.calls.load(), 1) << "the close's wait never asked the yield function";
    EXPECT_EQ(yieldCallsWithoutUserData.load(), 0);
    EXPECT_EQ(yieldCallsAfterRelease.load(), 0);
    EXPECT_TRUE(state.released.load());
}

TEST_F(Links, LogControlRefusesDeferredLinksAndNamesLogFiles) {
    int error;
    TSLINK listener = open({"-linkprotocol", "IntraProcess", "-linkmode", "listen"}, &error);
    ASSERT_NE(listener, nullptr);
    // The listener has no peer yet, so the log calls on it return 0. The loopback link is
    // connected from the start, and there the same kind of call returns 1.
    EXPECT_EQ(TSPauseLinkLog(listener), 0);
    EXPECT_EQ(TSStopLinkLog(listener), 0);
    EXPECT_EQ(TSRemoveLinkLogFile(listener, "f"), 0);
    TSLINK loopback = TSOpenLoopbackLink(environment, &error);
    EXPECT_EQ(TSStopLinkLog(loopback), 1);  // nothing logged, nothing to stop
    EXPECT_EQ(TSPauseLinkLog(loopback), 1);

    const char* saved = getenv("TMPDIR");
    // Copied at once, because changing the environment variable below may invalidate the pointer
    // getenv returned.
    std::string keepSaved = saved != nullptr ? saved : "";
    char* name = nullptr;
    // The trailing slash is part of the test: the directory must be joined to the file name
    // without a second slash, as in "/var/logs/tsloopback-N-listener.log".
    setenv("TMPDIR", "/var/logs/", 1);
    ASSERT_EQ(TSLogFileNameForLink(loopback, &name), 1);
    EXPECT_EQ(std::string(name), "/var/logs/tsloopback-" + std::to_string(loopback->stream->loopbackNumber) +
                                     "-listener.log");
    TSReleaseLogFileName(loopback, name);
    unsetenv("TMPDIR");
    // The suffix follows the log role and not how the link was opened: with role 1 even this
    // listener gets "-connector.log". With TMPDIR unset the directory falls back to /tmp.
    TSSetLinkLogRole(listener, 1);
    ASSERT_EQ(TSLogFileNameForLink(listener, &name), 1);
    EXPECT_EQ(std::string(name), "/tmp/ts" + std::string(TSGetLinkName(listener)) + "-connector.log");
    TSReleaseLogFileName(listener, name);
    // Restored only if it was set before; if it wasn't, the unsetenv above has already put things
    // back.
    if (saved != nullptr)
        setenv("TMPDIR", keepSaved.c_str(), 1);

    TSLINK* links = nullptr;
    long count = 0;
    ASSERT_EQ(TSGetLinksInEnvironment(environment, &links, &count), 1);
    // The listener and the loopback link are the two open in this environment. The returned array
    // is released through the environment, separately from the links it lists.
    EXPECT_EQ(count, 2);
    TSReleaseLinksInEnvironment(environment, links);
    TSCloseLink(loopback);
    TSCloseLink(listener);
}

TEST_F(Links, NamesAndSerials) {
    int error;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    EXPECT_EQ(TSGetLinkName(link), nullptr);
    // The setter returns the name the link now holds, so passing null both removes the name and
    // returns null.
    EXPECT_STREQ(TSSetLinkName(link, "a name"), "a name");
    EXPECT_STREQ(TSNameOfLink(link), "a name");
    EXPECT_EQ(TSSetLinkName(link, nullptr), nullptr);
    EXPECT_EQ(TSGetLinkName(link), nullptr);
    EXPECT_EQ(TSLinkEnvironment(link), environment);
    TSCloseLink(link);
}

TEST_F(Links, IntraProcessListenerAndConnectorOpenDeferred) {
    int error = -1;
    TSLINK listener = open({"-linkprotocol", "IntraProcess", "-linkmode", "listen"}, &error);
    ASSERT_NE(listener, nullptr) << error;
    // Opening succeeds, but the link holds error 10 until its connection is completed. This test
    // never completes it, so everything below works on deferred links.
    EXPECT_EQ(TSGetErrorCode(listener), 10);
    ASSERT_NE(TSGetLinkName(listener), nullptr);
    std::string name = TSGetLinkName(listener);  // the device chooses it
    char* lowLevel = nullptr;
    ASSERT_EQ(TSGetLowLevelLinkName(listener, &lowLevel), 1);
    // On this device the low-level name equals the link name, unlike a loopback link from
    // TSOpenLoopbackLink, which has a low-level name but no link name.
    EXPECT_EQ(name, lowLevel);
    TSDisposeLowLevelLinkName(listener, lowLevel);
    TSLINK connector = open({"-linkprotocol", "IntraProcess", "-linkmode", "connect", "-linkname", name}, &error);
    ASSERT_NE(connector, nullptr) << error;
    EXPECT_EQ(TSGetErrorCode(connector), 10);
    // Role 1 is the one that gives a log file the "-connector" suffix. Opening in connect mode
    // sets it without a call to TSSetLinkLogRole.
    EXPECT_EQ(connector->logRole, 1u);
    std::int64_t type = 0;
    long size = sizeof type;
    EXPECT_EQ(TSDeviceInformation(listener, 0x80000000u, &type, &size), 1);
    EXPECT_EQ(type, 15);
    char** names = nullptr;
    int count = 0;
    // This call is expected to return 0 with the list filled in, unlike the calls around it, which
    // return 1 when they succeed.
    ASSERT_EQ(TSGetProtocolNames(environment, &names, &count), 0);
    bool intra = false;
    for (int i = 0; i < count; ++i)
        intra = intra || std::strcmp(names[i], "IntraProcess") == 0;
    EXPECT_TRUE(intra);
    TSReleaseStringList(names, count);

    // Out-of-band messages go beside the stream to the peer's handler.
    static std::atomic<int> handled{0};
    // Static for the handler, which can't capture, and atomic because the test polls these values
    // while the handler may run in another thread.
    static std::atomic<void*> cookie{nullptr};
    ASSERT_EQ(TSSetDeviceMessageHandler(listener, [](void* link, int code, int) {
                  // The cookie is stored before the code. The test waits for a nonzero code, so
                  // once it sees one the cookie is already in place.
                  cookie = link;
                  handled = code;
              }),
              1);
    EXPECT_NE(TSDeviceMessageHandler(listener), nullptr);
    EXPECT_EQ(TSSendMessage(connector, 2), 1);
    // Delivery need not have happened when the send returns, so the test polls every 5 ms for up
    // to 2 seconds and goes on as soon as the code arrives.
    for (int waited = 0; waited < 2000 && handled.load() == 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(cookie.load(), listener);
    TSCloseLink(connector);
    TSCloseLink(listener);
}

int alerts = 0;
std::string lastAlert;
int recordAlert(TSENV, const char* message) {
    ++alerts;
    // Copies the text, so the test can compare it after the call without relying on the caller's
    // buffer.
    lastAlert = message;
    return 1;
}
int mayInteract(TSENV, int) { return 1; }
// Answers the dialog by packing the words one after another into the caller's buffer and pointing
// the vector entries at them. "-linkmode" takes 10 bytes at offset 0 and "loopback" 9 bytes at
// offset 10, 19 in all. If a word doesn't fit it returns 0.
long answerLoopback(TSENV, char** vector, long capacity, char* buffer, long size) {
    static const char* words[] = {"-linkmode", "loopback"};
    long used = 0;
    for (int i = 0; i < 2 && i < capacity; ++i) {
        // The terminating null is counted, so the copy below includes it and each vector entry is
        // a complete C string.
        std::size_t length = std::strlen(words[i]) + 1;
        if (used + static_cast<long>(length) > size)
            return 0;
        std::memcpy(buffer + used, words[i], length);
        vector[i] = buffer + used;
        used += static_cast<long>(length);
    }
    return 2;
}

TEST_F(Links, OpeningFailuresAndDialogs) {
    // Option words and the error that opening them must give. The failure messages print words[1],
    // so a new case needs at least two words.
    struct Case {
        std::vector<std::string> words;
        int error;
    } cases[] = {
        {{"-linkoptions", "TSDontInteract"}, 33},
        {{"-linkmode", "launch", "-linkname", "/nonexistent/program"}, 46},
        {{"-linkname", "/nonexistent/program"}, 46},  // a name alone means launching it
        {{"-linkprotocol", "IntraProcess", "-linkmode", "listen", "-linkname", std::string(300, 'n')}, 42},
        {{"-linkprotocol", "NoSuchProtocol", "-linkmode", "listen", "-linkname", "x"}, 34},
    };
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_EQ(open(c.words, &error), nullptr) << c.words[1];
        EXPECT_EQ(error, c.error) << c.words[1];
    }
    int error = 0;
    std::string many;
    // Builds one string of 33 options, which must be refused with error 58 instead of being cut
    // short.
    for (int i = 0; i < 33; ++i)
        many += "-tessaron ";
    EXPECT_EQ(TSOpenLinkFromString(environment, many.c_str(), &error), nullptr);
    EXPECT_EQ(error, 58);
    // Options that are otherwise valid fail with 32 when there is no environment to open the link
    // in.
    EXPECT_EQ(TSOpenLinkFromString(nullptr, "-linkmode loopback", &error), nullptr);
    EXPECT_EQ(error, 32);
    TSLINK quoted = TSOpenLinkFromString(environment, "-linkmode loopback", &error);
    ASSERT_NE(quoted, nullptr);
    TSCloseLink(quoted);

    // With interaction allowed, no options ask the request-argv dialog, and
    // an unnamed listener is announced through the alert dialog.
    TSSetDialogFunction(environment, 5, reinterpret_cast<void*>(mayInteract));
    // Functions are registered by number and passed as void*, which drops their type. The number
    // must therefore match the function's signature: 5 takes the permission check, 4 the argv
    // request and 1 the alert.
    TSSetDialogFunction(environment, 4, reinterpret_cast<void*>(answerLoopback));
    TSSetDialogFunction(environment, 1, reinterpret_cast<void*>(recordAlert));
    // "unrelated" names no link option, so the argv dialog is asked and its answer, loopback mode,
    // decides what is opened.
    TSLINK asked = open({"unrelated"}, &error);
    ASSERT_NE(asked, nullptr) << error;
    EXPECT_EQ(TSLinkIsLoopback(asked), 1);
    TSCloseLink(asked);
    // TSDontInteract overrides the dialogs although mayInteract allows them, so the result is the
    // same error 33 as in the table above, where no dialog was set.
    EXPECT_EQ(open({"-linkoptions", "TSDontInteract"}, &error), nullptr);
    EXPECT_EQ(error, 33);

    alerts = 0;
    TSLINK unnamed = open({"-linkprotocol", "IntraProcess", "-linkcreate"}, &error);
    ASSERT_NE(unnamed, nullptr) << error;
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(lastAlert, std::string("Link created on: ") + TSGetLinkName(unnamed) + "\n");
    TSCloseLink(unnamed);
    // The same listener with TSDontInteract opens without an alert, so the count stays at the 1
    // left by the previous open.
    unnamed = open({"-linkprotocol", "IntraProcess", "-linkcreate", "-linkoptions", "TSDontInteract"}, &error);
    ASSERT_NE(unnamed, nullptr) << error;
    EXPECT_EQ(alerts, 1);
    TSCloseLink(unnamed);
}

}  // namespace

namespace {

// How many allocations may still succeed. -2 switches the failures off. From n >= 0, n allocations
// succeed, the next two fail and the counter comes to rest at -2 again.
std::atomic<long> linkAllocationsLeft{-2};
// Set before the environment is created, so that allocations in other threads neither fail nor use
// up the count.
std::thread::id linkThread;
// Fails one allocation and its retry, in the test's own thread.
void* failingLinkMalloc(size_t bytes) {
    if (std::this_thread::get_id() == linkThread && linkAllocationsLeft.load() >= -1) {
        // fetch_sub returns the value before the decrement. Starting from 1 the calls see 1, 0 and
        // -1: the first succeeds and the other two return null. The next call sees -2 and is left
        // alone.
        long left = linkAllocationsLeft.fetch_sub(1);
        if (left <= 0 && left >= -1)
            return nullptr;
    }
    return std::malloc(bytes);
}

TEST(LinkFailures, CreationAndCloningFailCleanlyAtEveryAllocation) {
    linkThread = std::this_thread::get_id();
    TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
    // Freeing with std::free matches failingLinkMalloc, which gets its memory from std::malloc.
    TSSetAllocParameter(p, failingLinkMalloc, std::free);
    TSENV environment = TSCreateEnvironment(p);
    ASSERT_NE(environment, nullptr);
    int error = 0;
    TSLINK source = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(source, nullptr);

    // The first pass opens loopback links and the second clones the source. Both move the failure
    // one allocation further each time until the call succeeds.
    for (int cloning = 0; cloning < 2; ++cloning) {
        bool made = false;
        long n = 0;
        // The limit of 500 keeps the loop finite if no attempt succeeds, and the check on made
        // after it then fails.
        for (; n < 500 && !made; ++n) {
            std::size_t openBefore = environment->linkSet->openLinks.size();
            std::int64_t serialBefore = environment->linkSet->lastSerial;
            std::int64_t usersBefore = source->stream->useCount;
            // Armed for this one call and switched off straight after it, so closing the link and
            // the next attempt's bookkeeping run with a working allocator.
            linkAllocationsLeft = n;
            // A value the call must overwrite, so that finding 8 below proves the failure was
            // reported.
            error = -5;
            TSLINK link = cloning ? TSCloneLink(source, "clone", &error) : TSOpenLoopbackLink(environment, &error);
            linkAllocationsLeft = -2;
            if (link != nullptr) {
                made = true;
                TSCloseLink(link);
                continue;
            }
            EXPECT_EQ(error, 8) << "allocation " << n;
            // A failed attempt must leave no trace: the list of open links, the last serial number
            // and the stream's use count are all as before. A use count left too high by a failed
            // clone would keep the stream alive after its last link closed.
            EXPECT_EQ(environment->linkSet->openLinks.size(), openBefore) << "allocation " << n;
            EXPECT_EQ(environment->linkSet->lastSerial, serialBefore) << "allocation " << n;
            EXPECT_EQ(source->stream->useCount, usersBefore) << "allocation " << n;
        }
        EXPECT_TRUE(made);
        // The loop adds one more after the attempt that succeeds, so n > 2 means that at least the
        // attempts with n = 0 and n = 1 really failed.
        EXPECT_GT(n, 2);
    }
    TSCloseLink(source);
    TSDestroyEnvironment(environment);
    TSDeleteEnvironmentParameters(p);
}

}  // namespace
