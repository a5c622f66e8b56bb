// The Pipes world and device: world answers, the wire against a python3 peer
// written from the format alone, launching (checks, command rewriting,
// descriptors), and bulk echo through pipes_child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TSDevice.h"
#include "TSPipesTestSupport.h"

namespace ts_pipes_device_test {
using namespace pipestest;

namespace {

// Waits (with a deadline) until the process is gone; true when it went.
bool gone(pid_t pid, double seconds = 10) {
    // A child that has ended but is not yet reaped still answers signal 0, so each round also
    // tries to reap it. Without that, a zombie child of this process would look alive until the
    // deadline.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Every segment Read hands out until `count` payload bytes arrived.
std::vector<std::string> readSegments(void* device, std::size_t count, std::int64_t* last) {
    // A count of 0 returns an empty list without sending a request. The answer of the last Read
    // goes to *last: 0 when the bytes arrived, else the code that stopped the loop, and segments
    // collected before it are still returned.
    std::vector<std::string> segments;
    std::size_t have = 0;
    *last = 0;
    while (have < count) {
        const void* data = nullptr;
        std::uint64_t length = 0;
        *last = request(device, TSDeviceRequestRead, &data, &length);
        if (*last != 0)
            break;
        // A Read may succeed without payload. Such a round adds no segment, but is still completed
        // below like the others, and the loop reads on.
        if (data != nullptr) {
            segments.emplace_back(static_cast<const char*>(data), length);
            have += length;
        }
        std::uint64_t consumed = length;
        (void)request(device, TSDeviceRequestReadComplete, const_cast<void*>(data), &consumed);
    }
    return segments;
}

}  // namespace

TEST(PipesWorld, AnswersItsQueries) {
    World world;
    ASSERT_NE(world.handle, nullptr);
    char text[32] = {};
    // The name needs six bytes with its ending zero. Size 5 is therefore answered with 8, size 6
    // succeeds, and the size handed back is 5, the length without the zero.
    std::uint64_t size = 5;
    EXPECT_EQ(request(world.handle, TSDeviceRequestGetProtocolName, text, &size), 8);
    size = 6;
    ASSERT_EQ(request(world.handle, TSDeviceRequestGetProtocolName, text, &size), 0);
    EXPECT_EQ(std::string(text, 6), std::string("Pipes\0", 6));
    EXPECT_EQ(size, 5u);
    std::int64_t number = 0;
    // Starts at 0 so that the 8 checked below, the size of the number, can have come from the
    // answer alone.
    std::uint64_t eight = 0;
    EXPECT_EQ(request(world.handle, TSDeviceRequestGetWorldNumber, &number), 0);
    EXPECT_EQ(number, 24);
    EXPECT_EQ(request(world.handle, TSDeviceRequestGetBufferSize, &number, &eight), 0);
    EXPECT_EQ(number, 4096);
    EXPECT_EQ(eight, 8u);
    // The build date is requested through a pointer to the text pointer, unlike the protocol name.
    // It has 21 characters, so 21 is one byte short and 22 just fits.
    char* date = text;
    size = 21;
    EXPECT_EQ(request(world.handle, TSDeviceRequestGetBuildDate, &date, &size), 8);
    size = 22;
    EXPECT_EQ(request(world.handle, TSDeviceRequestGetBuildDate, &date, &size), 0);
    EXPECT_EQ(size, 21u);
    EXPECT_STREQ(text, "Jul 19 2023, 05:03:43");
    // Request 43 lies one past the last device request, and CreateDevice with these arguments is
    // refused by the same -1.
    EXPECT_EQ(request(world.handle, 43), -1);
    EXPECT_EQ(request(world.handle, TSDeviceRequestCreateDevice, &date, text), -1);

    // The list handed out goes back through its own release request. The order of its signals is
    // part of what is checked, not just their presence.
    TSSignalHandlerList* list = nullptr;
    ASSERT_EQ(request(world.handle, TSDeviceRequestGetSignalHandlers, &list), 0);
    std::vector<int> numbers;
    for (const TSSignalHandler& handler : *list)
        numbers.push_back(handler.number());
    EXPECT_EQ(numbers, (std::vector<int>{SIGCHLD, SIGTERM, SIGINT, SIGABRT}));
    EXPECT_EQ(request(world.handle, TSDeviceRequestReleaseSignalHandlers, list), 0);
    EXPECT_EQ(request(world.handle, TSDeviceRequestGetSignalHandlers, nullptr), -1);

    // The second pointer is given while the first is null; this half-filled pair is answered with
    // 32.
    void* none = nullptr;
    EXPECT_EQ(TSPipesDeviceInterface(&none, TSDeviceRequestCreateWorld, nullptr, (void*)&std::free), 32);
}

// Worked through with numbers: if a gets id 7, b gets 8 and the next is 9. After both are gone the
// count falls back, yet c takes 9 and the next is 10.
TEST(PipesWorld, WorldIdsAreNeverReused) {
    // Counts are compared with this starting value, so worlds that other tests left in the process
    // do not matter.
    const long before = ts_pipes_world_count();
    std::uint64_t first = 0;
    {
        World a;
        // The next id less one is the id that a has just taken, so this must run before b is made.
        first = ts_pipes_next_world_id() - 1;
        World b;
        EXPECT_EQ(ts_pipes_next_world_id(), first + 2);
        EXPECT_EQ(ts_pipes_world_count(), before + 2);
    }
    EXPECT_EQ(ts_pipes_world_count(), before);
    World c;
    EXPECT_EQ(ts_pipes_next_world_id(), first + 3);
}

TEST(PipesWorld, OpenRefusals) {
    Scratch scratch;
    const std::string plain = scratch.path + "/plain";
    // The file exists but has no execute bit after the chmod, which separates the answer 50 from
    // the 46 of a missing file.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::string protocol;
        std::uint64_t mode;
        std::string command;
        std::int64_t error;
        // Rows that leave the options out run through the shell. The two exit rows give 3, so
        // /bin/sh is executed directly and its own exit status is what the start check sees.
        std::uint64_t options = 0;
    };
    // Each row breaks one thing: empty command, unknown protocol, mode without a launch bit,
    // program not found, program not executable, or a program that ends at once. Exit status 126
    // is reported like a missing program (46), other statuses such as 3 as an ended child (19).
    const Case cases[] = {
        {"Pipes", 8, "", 42},
        {"Foo", 8, "/bin/true", 34},
        {"Pipes", 2, "/bin/true", 35},
        {"Pipes", 8, scratch.path + "/missing", 46},
        {"Pipes", 8, plain, 50},
        {"Pipes", 8, scratch.path, 46},  // a folder is no program file
        {"Pipes", 8, "/bin/sh -c 'exit 126'", 46, 3},
        {"Pipes", 8, "/bin/sh -c 'exit 3'", 19, 3},
    };
    World world;
    for (const Case& c : cases) {
        // The start check is a short probe (~100 polls): a program that ends
        // later on a loaded machine is taken as started, so those rows get a
        // few tries.
        std::int64_t answer = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // A fresh null pointer for each try, so that a device from an earlier try is not
            // destroyed twice.
            void* device = nullptr;
            std::string text = packed(c.protocol, c.mode, c.command, c.options);
            answer = TSPipesDeviceInterface(world.handle, TSDeviceRequestCreateDeviceFromString, &device, text.data());
            // A try that was taken as started leaves a live device behind, which must go before
            // the next try.
            if (device != nullptr)
                (void)request(device, TSDeviceRequestDestroyDevice);
            if (answer == c.error)
                break;
        }
        EXPECT_EQ(answer, c.error) << c.command;
    }
}

// Launches the python peer with the given role word and actions.
void* launchPeer(World& world, const std::string& log, const std::string& role, const std::string& actions) {
    // The role travels as hex because it may hold blanks, which the command line splitter would
    // otherwise cut. The check below is an EXPECT since a fatal gtest assertion cannot be used in
    // a function that returns a value.
    std::int64_t error = 0;
    void* device = launch(world, "/usr/bin/python3 " + kPeer + " --log " + log + " --role " + hex(role) + " " + actions,
                          &error);
    EXPECT_EQ(error, 0);
    return device;
}

// Follows three windows through the protocol while the peer withholds its acknowledgements, then
// compares the peer's log with the expected bytes. Of the payloads, two hold backslashes, which
// are doubled on the wire.
TEST(PipesWire, ExchangeWithPythonPeerByteForByte) {
    Scratch scratch;
    const std::string log = scratch.path + "/log";
    World world;
    void* device = launchPeer(world, log, "ang ", "hold send:" + hex("a\\b") + " waitwins:2 release waitclose");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);

    // The first window is handed out without sending anything.
    void* window = nullptr;
    std::uint64_t length = 0;
    ASSERT_EQ(request(device, TSDeviceRequestWriteWindow, &window, &length), 0);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(length, 1022u);
    EXPECT_EQ(request(device, TSDeviceRequestCheckPendingWrite), 0);
    const std::string payloads[] = {"a\\b", "xyz", "\\\\"};
    // Each of the first two writes sends its window and hands back a fresh one, so the next
    // payload is copied into the new address. Answer 15 says that a sent window is still
    // unacknowledged.
    for (int i = 0; i < 2; ++i) {
        std::memcpy(window, payloads[i].data(), payloads[i].size());
        length = payloads[i].size();
        ASSERT_EQ(request(device, TSDeviceRequestWrite, &window, &length), 0);
        ASSERT_NE(window, nullptr) << i;
        EXPECT_EQ(request(device, TSDeviceRequestCheckPendingWrite), 15);
    }
    // Two windows in flight, the peer holds its acknowledgements back: the
    // third window is kept.
    std::memcpy(window, payloads[2].data(), payloads[2].size());
    length = payloads[2].size();
    ASSERT_EQ(request(device, TSDeviceRequestWrite, &window, &length), 0);
    // A null window with length 0 tells the writer to stop filling. The third payload has been
    // accepted but is not on the wire yet.
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(length, 0u);

    // The peer's window a\b arrives as three segments.
    std::int64_t last = 0;
    std::vector<std::string> segments = readSegments(device, 3, &last);
    // The backslash was doubled on the wire and comes out as a segment of its own, so one window
    // of three bytes needs three reads.
    EXPECT_EQ(segments, (std::vector<std::string>{"a", "\\", "b"}));

    // Reading takes the two acknowledgements; then the third window goes.
    for (int round = 0; round < 2000 && window == nullptr; ++round) {
        // Data is asked for first, because a plain Read could block while the peer has nothing to
        // send.
        std::uint64_t ready = 0;
        ASSERT_EQ(request(device, TSDeviceRequestHasDataQ, nullptr, &ready), 0);
        if (ready) {
            (void)readSegments(device, 0, &last);
            const void* data = nullptr;
            std::uint64_t got = 0;
            // This Read is made for the acknowledgements, so its payload is not looked at;
            // ReadComplete must still follow before the next Read.
            ASSERT_EQ(request(device, TSDeviceRequestRead, &data, &got), 0);
            std::uint64_t consumed = got;
            (void)request(device, TSDeviceRequestReadComplete, const_cast<void*>(data), &consumed);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asking for a window again is what lets the kept one move. The pointer stays null until
        // an acknowledgement has made room, which ends the loop.
        ASSERT_EQ(request(device, TSDeviceRequestWriteWindow, &window, &length), 0);
    }
    ASSERT_NE(window, nullptr);
    // The third window is now sent but not acknowledged, so 15 is expected again until the loop
    // below has read its acknowledgement.
    EXPECT_EQ(request(device, TSDeviceRequestCheckPendingWrite), 15);
    for (int round = 0; round < 2000 && request(device, TSDeviceRequestCheckPendingWrite) == 15; ++round) {
        std::uint64_t ready = 0;
        ASSERT_EQ(request(device, TSDeviceRequestHasDataQ, nullptr, &ready), 0);
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const void* data = nullptr;
        std::uint64_t got = 0;
        ASSERT_EQ(request(device, TSDeviceRequestRead, &data, &got), 0);
        std::uint64_t consumed = got;
        (void)request(device, TSDeviceRequestReadComplete, const_cast<void*>(data), &consumed);
    }
    EXPECT_EQ(request(device, TSDeviceRequestCheckPendingWrite), 0);

    // The process id is read from the device and so must be fetched before the device is
    // destroyed.
    const pid_t peer = childOf(device);
    ASSERT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    // The log is complete once the peer has ended; reading it earlier could miss the close marker.
    ASSERT_TRUE(gone(peer));
    std::string seen = slurp(log);
    // Our acknowledgement of the peer's window may fall anywhere after the
    // negotiation; everything else is in a fixed order.
    const std::size_t ack = seen.find("\\p");
    ASSERT_NE(ack, std::string::npos) << seen;
    EXPECT_EQ(seen.find("\\p", ack + 1), std::string::npos) << seen;
    seen.erase(ack, 2);
    // In order: the handshake byte Y, "in " from the negotiation, then the three payloads, each
    // followed by \C, and at last a backslash with byte 4 as the close marker. The final payload
    // of two backslashes shows as four.
    EXPECT_EQ(seen, std::string("Yin a\\\\b\\Cxyz\\C\\\\\\\\\\C\\\x04")) << hex(seen);
}

TEST(PipesWire, PeerCloseDeliversLastSegmentsThenClosed) {
    Scratch scratch;
    World world;
    // The role word carries extra comma-separated parts, and the connection is still expected to
    // succeed.
    void* device = launchPeer(world, scratch.path + "/log", "ang,x,y ", "send:" + hex("last") + " close");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
    std::int64_t last = 0;
    std::vector<std::string> segments = readSegments(device, 4, &last);
    EXPECT_EQ(segments, (std::vector<std::string>{"last"}));
    segments = readSegments(device, 1, &last);
    EXPECT_TRUE(segments.empty());
    // The close is reported by the first read after the payload, not together with it, and a
    // request for a write window then gets the same 11.
    EXPECT_EQ(last, 11);
    void* window = nullptr;
    std::uint64_t length = 0;
    EXPECT_EQ(request(device, TSDeviceRequestWriteWindow, &window, &length), 11);
    EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
}

// The peer sends its last window and the close marker and is gone before
// anything is read: its pipe ends are closed, so the acknowledgement owed
// for that window cannot be written. The window is still delivered, then 11.
TEST(PipesWire, LastWindowOfAPeerThatExitedIsDeliveredThenClosed) {
    Scratch scratch;
    World world;
    const std::string last(100, 'x');
    void* device = launchPeer(world, scratch.path + "/log", "ang ", "send:" + hex(last) + " close exit");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
    const pid_t peer = childOf(device);
    // Until the peer has exited (a zombie or reaped), with a deadline.
    auto exited = [peer] {
        // The state letter stands two characters after the closing parenthesis of the program
        // name. The search runs from the end, since the name may hold parentheses itself. An empty
        // text means the process has already been reaped.
        std::string stat = slurp("/proc/" + std::to_string(peer) + "/stat");
        std::size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
    };
    for (int i = 0; i < 1000 && !exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this check a slow peer could still have its pipe ends open, and the test would pass
    // without reaching the case it is for.
    ASSERT_TRUE(exited());
    std::int64_t answer = 0;
    std::vector<std::string> segments = readSegments(device, last.size(), &answer);
    std::string got;
    // The 100 bytes may arrive in one or more segments, so the joined text is compared and not the
    // split.
    for (const std::string& segment : segments)
        got += segment;
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(got, last);
    segments = readSegments(device, 1, &answer);
    EXPECT_TRUE(segments.empty());
    EXPECT_EQ(answer, 11);
    EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
}

TEST(PipesWire, RoleWordsTheNegotiationRefuses) {
    // One word is well formed but unknown; the other has 300 letters and no ending blank. Connect
    // is called twice because a failed negotiation must keep giving the same answer.
    for (const std::string& role : {std::string("foo "), std::string(300, 'a')}) {
        Scratch scratch;
        World world;
        void* device = launchPeer(world, scratch.path + "/log", role, "");
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(request(device, TSDeviceRequestConnect), 1) << role.size();
        EXPECT_EQ(request(device, TSDeviceRequestConnect), 1) << role.size();
        EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    }
}

TEST(PipesLaunch, BulkBackslashesEchoIdentical) {
    Scratch scratch;
    World world;
    std::int64_t error = 0;
    void* device = launch(world, childCommand(scratch.path + "/err"), &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
    // Fifty million bytes, nearly all of which are doubled on the wire, so about twice that amount
    // passes in each direction.
    std::string out(50 * 1000 * 1000, '\\');
    for (std::size_t i = 0; i < out.size(); i += 4096)
        out[i] = char(i / 4096);  // a few other bytes, so a shift would show
    std::string in;
    in.reserve(out.size());
    EXPECT_EQ(exchange(device, out, out.size(), in), 0);
    // A plain truth check prints the received size on failure; comparing with EXPECT_EQ would
    // print both texts of 50 MB.
    EXPECT_TRUE(in == out) << in.size();
    const pid_t child = childOf(device);
    EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    EXPECT_TRUE(gone(child));
    // The child's own last line shows that it saw an orderly close, answer 11, and not a lost
    // connection.
    EXPECT_EQ(waitForLine(scratch.path + "/err", "END"), "END 11");
}

// The launcher writes one window and closes at once: the launched child,
// reading the window and the close marker after the launcher's ends are
// closed, still gets the window and then 11.
TEST(PipesLaunch, ChildGetsTheLastWindowOfALauncherThatClosedAtOnce) {
    // The outcome depends on which process runs first after the close, so one passing round would
    // prove little.
    for (int round = 0; round < 10; ++round) {
        Scratch scratch;
        World world;
        std::int64_t error = 0;
        void* device = launch(world, childCommand(scratch.path + "/err", "sink"), &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
        void* window = nullptr;
        std::uint64_t length = 0;
        ASSERT_EQ(request(device, TSDeviceRequestWriteWindow, &window, &length), 0);
        std::memset(window, 'x', 100);
        length = 100;
        ASSERT_EQ(request(device, TSDeviceRequestWrite, &window, &length), 0);
        const pid_t child = childOf(device);
        // Nothing is read between the write and this request, so the acknowledgement for the
        // window is still outstanding when the device goes.
        EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
        EXPECT_TRUE(gone(child));
        EXPECT_EQ(waitForLine(scratch.path + "/err", "END"), "END 11 100") << "round " << round;
    }
}

TEST(PipesLaunch, CommandRewritingLooksAtArgumentWords) {
    Scratch scratch;
    // A copy in a folder called Pipes puts that word into the program path, which must not count
    // as a link option given in the arguments.
    std::filesystem::create_directories(scratch.path + "/Pipes");
    const std::string inPipes = scratch.path + "/Pipes/pipes_child";
    std::filesystem::copy_file(kChild, inPipes);
    struct Case {
        std::string program;
        std::string arguments;
        std::uint64_t options;
        std::string tail;
    };
    // Traced for "-linkmode parentconnect": the mode is recognised in lower case and not added
    // again, while the protocol words are. Lower-case "pipes" is not recognised, so the fourth row
    // ends up with the protocol named twice.
    const Case cases[] = {
        {kChild, "x", 3, " x -LinkMode ParentConnect -LinkProtocol Pipes -tessaron"},
        {kChild, "x", 0, " x -LinkMode ParentConnect -LinkProtocol Pipes -tessaron"},
        {kChild, "-linkmode parentconnect", 3, " -linkmode parentconnect -LinkProtocol Pipes -tessaron"},
        {kChild, "-linkprotocol pipes -linkmode parentconnect", 3,
         " -linkprotocol pipes -linkmode parentconnect -LinkProtocol Pipes -tessaron"},
        {inPipes, "y", 3, " y -LinkMode ParentConnect -LinkProtocol Pipes -tessaron"},
    };
    for (const Case& c : cases) {
        World world;
        const std::string err = scratch.path + "/err";
        // The file is reused by each row, so an ARGV line left by the row before would otherwise
        // satisfy the wait.
        std::filesystem::remove(err);
        std::int64_t error = 0;
        // Standard error goes to the file through a descriptor list that
        // names no standard error: the child inherits ours, so redirect it.
        const int saved = ::dup(2);
        // Opened close-on-exec, but the copy that dup2 places on descriptor 2 does not carry that
        // flag and so reaches the child. Once launched, the child has its own copy and ours can be
        // put back.
        const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        void* device = launch(world, c.program + " " + c.arguments, &error, c.options);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(file);
        ASSERT_EQ(error, 0) << c.arguments;
        std::uint64_t eight = 0;
        // Starts at -1, a value no row expects, so an answer that wrote nothing would show.
        std::int64_t options = -1;
        EXPECT_EQ(request(device, TSDeviceRequestGetLinkOptions, &options, &eight), 0);
        EXPECT_EQ(options, c.options == 3 ? 3 : 0);
        ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
        EXPECT_EQ(waitForLine(err, "ARGV"), "ARGV " + c.program + c.tail);
        char name[256] = {};
        std::uint64_t size = sizeof name;
        EXPECT_EQ(request(device, TSDeviceRequestGetDeviceName, name, &size), 0);
        // The device keeps the command as it was given, without the link words that were added for
        // the start.
        EXPECT_EQ(std::string(name), c.program + " " + c.arguments);
        EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    }
}

TEST(PipesLaunch, ChildHoldsOnlyItsPipes) {
    Scratch scratch;
    // A high descriptor of the parent's must not reach the child.
    const int high = ::fcntl(0, F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    struct Case {
        std::string protocol;
        std::string fds;
    };
    // The plain protocol gives the child its standard descriptors and no message pipes; the list
    // adds the message pipes as 3 and 4.
    for (const Case& c : {Case{"Pipes", "FDS 0 1 2"}, Case{"Pipes:0,1,3,4", "FDS 0 1 2 3 4"}}) {
        World world;
        std::int64_t error = 0;
        const std::string err = scratch.path + "/err";
        std::filesystem::remove(err);
        // The same protocol text goes to the launcher and into the child's arguments, so both
        // sides agree on the numbers.
        void* device = launch(world, childCommand(err, "-linkprotocol " + c.protocol), &error, 0, c.protocol);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
        EXPECT_EQ(waitForLine(err, "FDS"), c.fds);
        std::string in;
        // Shows that closing the other descriptors left the link's own pipes working.
        EXPECT_EQ(exchange(device, "ping", 4, in), 0);
        EXPECT_EQ(in, "ping");
        EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
    }
    ::close(high);
}

TEST(PipesLaunch, KilledChildIsConnectionLost) {
    Scratch scratch;
    World world;
    std::int64_t error = 0;
    void* device = launch(world, childCommand(scratch.path + "/err"), &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(request(device, TSDeviceRequestConnect), 0);
    std::string in;
    // A full exchange first proves that the link worked, so the later failure comes from the kill.
    ASSERT_EQ(exchange(device, std::string(100000, 'k'), 100000, in), 0);
    const pid_t child = childOf(device);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t last = 0;
    (void)readSegments(device, 1, &last);
    // A killed child gives 1, while an orderly close gives 11. The time limit below checks that
    // finding this out does not hang.
    EXPECT_EQ(last, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(request(device, TSDeviceRequestDestroyDevice), 0);
}

// What is executed, seen by strace: direct exec runs the program itself with
// the link words, the shell path hands /bin/sh the command text.
TEST(PipesLaunch, ExecutedProgramsUnderStrace) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    Scratch scratch;
    struct Case {
        std::string options;
        std::string expected;
        bool shell;
    };
    const std::string tail = " x -LinkMode ParentConnect -LinkProtocol Pipes -tessaron";
    // The direct row expects the program with its words already split; the shell row expects one
    // text starting with exec, which the shell splits.
    const Case cases[] = {
        {"3", "execve(\"" + kChild + "\", [\"" + kChild + "\", \"x\", \"-LinkMode\", \"ParentConnect\", "
              "\"-LinkProtocol\", \"Pipes\", \"-tessaron\"]", false},
        {"0", "execve(\"/bin/sh\", [\"sh\", \"-c\", \"exec " + kChild + tail + "\"]", true},
    };
    for (const Case& c : cases) {
        const std::string log = scratch.path + "/trace" + c.options;
        // LeakSanitizer cannot run under ptrace.
        const std::string command = "ASAN_OPTIONS=detect_leaks=0 timeout 60 strace -f -s 4096 -e trace=execve -o " + log + " " + kChild + " launch " +
                                    c.options + " '" + kChild + " x' 2>" + scratch.path + "/err";
        EXPECT_EQ(std::system(command.c_str()), 0) << slurp(scratch.path + "/err");
        const std::string trace = slurp(log);
        // Strings are traced up to 4096 bytes, so long paths are not cut short before the
        // comparison.
        EXPECT_NE(trace.find(c.expected), std::string::npos) << trace;
        // The shell that std::system itself starts is outside the trace, so a match here comes
        // from the launcher.
        EXPECT_EQ(trace.find("execve(\"/bin/sh\"") != std::string::npos, c.shell) << trace;
    }
}
}  // namespace ts_pipes_device_test
