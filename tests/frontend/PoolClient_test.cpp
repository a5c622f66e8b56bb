// The pool client against a scripted pool server that runs in a thread of
// the test: a link server on 127.0.0.1 (UUID connection model) that greets,
// reads every request token by token, records it in the server's text form
// and answers with the scripted ReturnPacket strings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Configuration.h"
#include "KernelSession.h"
#include "PoolClient.h"
#include "PoolProfiles.h"
#include "Settings.h"
#include "TestWorld.h"
#include "tessaron.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where the scripted server stops answering: it closes the link (or, with
// `hang`, keeps it open and silent, or with `trickle` sends a string there a
// byte every 5 ms, each flushed) once it has reached that point.
enum class Stop { Never, BeforeGreeting, AfterGreeting, AtInformation, AtBridge };

struct Script {
    std::string information;  // answer to GetServerInformation
    std::string bridge;       // answer to SilentBridge
    Stop stop = Stop::Never;
    bool hang = false;
    bool trickle = false;
    std::string evaluation = "2";  // answer to an EvaluatePacket on the bridged link
};

class FakePoolServer {
public:
    explicit FakePoolServer(Script script) : script_(std::move(script)) {
        environment_ = TSCreateEnvironment(nullptr);
        if (environment_ == nullptr) throw std::runtime_error("no environment for the fake server");
        TSSetEnvironmentYieldFunction(environment_, &FakePoolServer::backOut);
        int error = 0;
        server_ = TSCreateLinkServerWithPortAndInterface(environment_, 0, "127.0.0.1", this, &error);
        if (server_ == nullptr) throw std::runtime_error("no link server: " + std::to_string(error));
        port_ = TSGetLinkServerPort(server_, &error);
        stopping = false;
        TSSetLinkServerCallback(server_, &FakePoolServer::onLink);
        thread_ = std::thread([this] { serveLinks(); });
    }
    ~FakePoolServer() {
        TSDestroyLinkServer(server_);
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping = true;
        }
        changed_.notify_all();
        thread_.join();
        for (TSLINK link : queued_) TSCloseLink(link);
        TSDestroyEnvironment(environment_);
    }

    std::string address() const { return std::to_string(port_) + "@127.0.0.1"; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    int links() {
        std::lock_guard<std::mutex> hold(lock_);
        return links_;
    }

    static std::atomic<bool> stopping;

private:
    static int backOut(void*, TSYieldRecord*) { return stopping.load() ? 1 : 0; }

    static void onLink(TSLinkServer* server, TSLINK link) {
        int error = 0;
        auto* self = static_cast<FakePoolServer*>(TSGetLinkServerUserData(server, &error));
        std::lock_guard<std::mutex> hold(self->lock_);
        self->queued_.push_back(link);
        self->changed_.notify_all();
    }

    void serveLinks() {
        for (;;) {
            TSLINK link = nullptr;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stopping.load() || !queued_.empty(); });
                if (queued_.empty()) return;
                link = queued_.front();
                queued_.pop_front();
                ++links_;
            }
            serve(link);
            TSCloseLink(link);
        }
    }

    // Keeps a link open without a word until the test ends.
    void holdSilent() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stopping.load(); });
    }
    bool stopsAt(Stop point, TSLINK link) {
        if (script_.stop != point) return false;
        if (script_.trickle) trickle(link);
        if (script_.hang) holdSilent();
        // A server that closes after its greeting does so once the
        // client's next request has come, unread: closed sooner, the
        // client's put of it could meet the close (a failed put has a line
        // of its own) or not, as the two processes happen to run.
        if (point == Stop::AfterGreeting && !script_.hang && !script_.trickle) (void)TSWaitForInput(link);
        return true;
    }
    // A string a byte at a time, more often than the client's reads wait,
    // until the client goes or the test ends.
    static void trickle(TSLINK link) {
        constexpr int kLength = 24000;
        const unsigned char x = 'x';
        if (!TSPutFunctionHead(link, "ReturnPacket", 1) || !TSPutTokenKind(link, '"') ||
            !TSPutTokenLength(link, kLength))
            return;
        for (int i = 0; i < kLength && !stopping.load(); ++i) {
            if (!TSPutTokenBytes(link, &x, 1) || !TSFlushOutput(link)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static bool reply(TSLINK link, const char* head, const std::string& text) {
        return TSPutFunctionHead(link, head, 1) &&
               TSPutStringUTF8(link, reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size())) &&
               TSEndPacket(link) && TSFlushOutput(link);
    }

    // The next expression in the form the server's log would show it.
    static bool read(TSLINK link, std::string& out, int depth = 0) {
        if (depth > 8) return false;
        switch (TSNextTokenKind(link)) {
        case '"': {
            const char* s = nullptr;
            if (!TSGetStringEscaped(link, &s)) return false;
            out += "\"" + std::string(s) + "\"";
            TSDisposeStringEscaped(link, s);
            return true;
        }
        case '#': {
            const char* s = nullptr;
            if (!TSGetSymbolEscaped(link, &s)) return false;
            out += s;
            TSDisposeSymbolEscaped(link, s);
            return true;
        }
        case 'F': {
            int count = 0;
            if (!TSGetArgumentCount(link, &count) || !read(link, out, depth + 1)) return false;
            out += "[";
            for (int i = 0; i < count; ++i) {
                if (i > 0) out += ", ";
                if (!read(link, out, depth + 1)) return false;
            }
            out += "]";
            return true;
        }
        default:
            return false;
        }
    }

    void serve(TSLINK link) {
        if (!TSCompleteConnection(link) || stopsAt(Stop::BeforeGreeting, link)) return;
        if (!reply(link, "InputNamePacket", "In[1]:= ") || stopsAt(Stop::AfterGreeting, link)) return;
        for (std::string request; read(link, request); request.clear()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(request);
            }
            if (request.find("GetServerInformation") != std::string::npos) {
                if (stopsAt(Stop::AtInformation, link) || !reply(link, "ReturnPacket", script_.information)) return;
            } else if (request.find("SilentBridge") != std::string::npos) {
                if (stopsAt(Stop::AtBridge, link) || !reply(link, "ReturnPacket", script_.bridge)) return;
                // The bridged kernel's own first expression.
                if (!reply(link, "InputNamePacket", "In[1]:= ")) return;
            } else if (request.rfind("EvaluatePacket[", 0) == 0) {
                if (!reply(link, "ReturnPacket", script_.evaluation)) return;
            }
        }
    }

    Script script_;
    TSENV environment_ = nullptr;
    TSLinkServer* server_ = nullptr;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<TSLINK> queued_;
    std::vector<std::string> requests_;
    int links_ = 0;
};

std::atomic<bool> FakePoolServer::stopping{false};

// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

const std::string kCommentBlock =
    "\n\n#This property-value pair is used by KorvaneScript to save the ID of\n"
    "#\tthe exact kernel used by -startprofile for future use by -continueprofile\n"
    "KORVANESCRIPT_CONTINUEID=";

class PoolClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakePoolServer::stopping = false;
        saved_ = SettingsMap;
        KernelIdentityDescriptors.clear();
        KernelPropertyDescriptors.clear();
        world_.confineUserFolders();
        world_.setEnv("KORVANESCRIPT_CONFIGURATIONPATH", world_.path("KorvaneScript.conf"));
        forgetConfigurationFilePath();
        setPoolDialogueStepLimit(std::chrono::seconds(30));
        setPoolAnswerLimit(kDefaultPoolAnswerLimit);
    }
    void TearDown() override {
        SettingsMap = saved_;
        KernelIdentityDescriptors.clear();
        KernelPropertyDescriptors.clear();
        setPoolDiscoveryCalls({});
        setPoolDialogueStepLimit(std::chrono::seconds(30));
        setPoolAnswerLimit(kDefaultPoolAnswerLimit);
    }

    struct Outcome {
        bool linked = false;
        std::string errors;
        double seconds = 0;
    };

    // One connectToPoolServer run; a link it gives is checked to carry the
    // kernel's first expression, then closed with its environment.
    Outcome run(int verbosity = 0) {
        Outcome o;
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        TSLINK link = connectToPoolServer(verbosity);
        o.seconds = secondsSince(start);
        o.errors = testing::internal::GetCapturedStderr();
        if (link != nullptr) {
            o.linked = TSCopyExpression(nullptr, link) == 1;
            TSENV environment = TSLinkEnvironment(link);
            TSCloseLink(link);
            TSDestroyEnvironment(environment);
        }
        return o;
    }

    TestWorld world_{"poolclient"};
    SettingsMapType saved_;
};

// The requests as the server reads them, for each way of naming the kernel;
// none carries an end of packet or is flushed, yet each reaches the server.
TEST_F(PoolClientTest, RequestsOnTheWire) {
    const std::string pools = R"({"result":{"Pools":{"a":{"KeepAlive":false},"b":{"KeepAlive":true}}}})";
    struct Case {
        const char* name;
        SettingsMapType identity, properties;
        std::vector<std::string> requests;
    } cases[] = {
        {"nothing", {}, {}, {"DVCommandPacket[SilentBridge[]]"}},
        {"kernel id", {{"kernelid", "K1"}}, {}, {"DVCommandPacket[SilentBridge[\"K1\"]]"}},
        {"pool", {{"kernelpool", "fast pool"}}, {}, {"DVCommandPacket[SilentBridge[\"fast pool\"]]"}},
        {"criteria", {}, {{"keepalive", "on"}},
         {"DVCommandPacket[GetServerInformation[]]", "DVCommandPacket[SilentBridge[\"b\"]]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePoolServer server({pools, "id1", Stop::Never, false});
        settingValue("dravserver") = server.address();
        KernelIdentityDescriptors = c.identity;
        KernelPropertyDescriptors = c.properties;
        Outcome o = run(2);
        EXPECT_TRUE(o.linked) << o.errors;
        EXPECT_EQ(server.requests(), c.requests);
        EXPECT_NE(o.errors.find("Connecting to DRAVServer at: " + server.address() + "\n"), std::string::npos);
        EXPECT_NE(o.errors.find("Continuing with DRAVServer kernel with ID: id1\n"), std::string::npos) << o.errors;
    }
}

TEST(PoolKernelId, RepliesAndTheIdTheyGive) {
    struct Case {
        std::string reply;
        BridgeReply kind;
        std::string id;
    } cases[] = {
        {"{0123456789ABC", BridgeReply::Kernel, "{0123456789ABC"},  // 14: taken whole
        {"abc", BridgeReply::Kernel, "abc"},
        {R"({"result":"0123456789ABCDEFGH"})", BridgeReply::Kernel, "0123456789ABCD"},
        {R"({"result":"abc"})", BridgeReply::Kernel, "abc"},
        {R"(  {"result":"k-7"} )", BridgeReply::Kernel, "k-7"},
        {R"({"status":"busy"})", BridgeReply::Refused, ""},
        {R"({"status":"x"})", BridgeReply::Unusable, ""},  // 14 characters, so an id, but with quotes
        {"", BridgeReply::Unusable, ""},
        {"a b", BridgeReply::Unusable, ""},
        {"a=b", BridgeReply::Unusable, ""},
        {"ab\\015\\012", BridgeReply::Unusable, ""},  // CR LF as the escaped reply shows them
        {R"({"result":""})", BridgeReply::Unusable, ""},
        {R"({"result":"a b"})", BridgeReply::Unusable, ""},
        {"0123456789ABCDE", BridgeReply::Unusable, ""},  // 15 without either marker
    };
    for (const Case& c : cases) {
        std::string id = "stale";
        EXPECT_EQ(kernelIdFromReply(c.reply, id), c.kind) << c.reply;
        if (c.kind == BridgeReply::Kernel) {
            EXPECT_EQ(id, c.id) << c.reply;
        }
    }
}

// What a bridge reply does to the run and to the start profile.
TEST_F(PoolClientTest, BridgeRepliesAndTheStartProfile) {
    const std::string before = "DRAVSERVER=x\n";
    struct Case {
        std::string reply;
        bool startProfile;
        bool linked;
        std::string message;  // a line of standard error
        std::string profile;  // afterwards
    } cases[] = {
        {R"({"result":"0123456789ABCDEFGH"})", true, true, "Using DRAVServer kernel with ID: 0123456789ABCD\n",
         before + kCommentBlock + "0123456789ABCD"},
        {"{0123456789ABC", true, true, "", before + kCommentBlock + "{0123456789ABC"},
        {R"({"status":"no kernels left"})", true, false, "Failed to obtain DRAVServer kernel.\n", before},
        {R"({"status":"no kernels left"})", false, false, "Failed to reconnect to DRAVServer kernel.\n", before},
        {"ab\r\ncd", true, false, "Failed to obtain DRAVServer kernel.\n", before},
        {"a\"b", true, false, "Failed to obtain DRAVServer kernel.\n", before},
        {"a=b", true, false, "Failed to obtain DRAVServer kernel.\n", before},
        {"", true, false, "Failed to obtain DRAVServer kernel.\n", before},
        {"not an answer at all", true, false, "Failed to obtain DRAVServer kernel.\n", before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string profile = world_.write("start.ini", before);
        FakePoolServer server({"", c.reply, Stop::Never, false});
        settingValue("dravserver") = server.address();
        settingValue("startprofile") = c.startProfile ? profile : "";
        Outcome o = run(2);
        EXPECT_EQ(o.linked, c.linked) << o.errors;
        EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
        EXPECT_EQ(readFile(profile), c.profile);
    }
}

// Pools files against the criteria: the first pool that meets every one is
// the target; a pool the criteria cannot be checked on ends the search.
TEST_F(PoolClientTest, PoolMatching) {
    const std::string noMatch =
        "Failed to find a suitable DRAVServer pool that matched the criteria of the provided profile file.\n";
    const std::string noInformation = "Failed to obtain information concerning DRAVServer and its pools.\n";
    // A long answer with two-byte characters throughout: the pool that
    // matches is the last one.
    std::string many = R"({"result":{"Pools":{)";
    for (int i = 0; i < 3000; ++i) many += "\"p\xc3\xa9" + std::to_string(i) + R"(":{"KeepAlive":false},)";
    many += "\"p\xc3\xa9last\":{\"KeepAlive\":true}}}}";
    const std::string three = R"({"result":{"Pools":{
        "zeta":{"KernelPath":"/k/one","KeepAlive":true,"ReservePreviouslyBridgedKernels":false},
        "alpha":{"KernelPath":"/k/two","KeepAlive":false,"ReservePreviouslyBridgedKernels":true},
        "mid":{"KernelPath":"/k/two","KeepAlive":true,"ReservePreviouslyBridgedKernels":true}}}})";
    struct Case {
        const char* name;
        std::string pools;
        SettingsMapType criteria;
        std::string target;   // "" when the search fails
        std::string message;  // its line
        std::string onWire = "";  // the target as the server reads it, when not the same text
    } cases[] = {
        {"first in text order", three, {{"keepalive", "true"}}, "zeta", ""},
        {"keepalive off", three, {{"keepalive", "off"}}, "alpha", ""},
        {"keepalive on", three, {{"keepalive", "on"}, {"kernelpath", "/k/two"}}, "mid", ""},
        {"path and reserve", three, {{"kernelpath", "/k/two"}, {"reserve", "false"}}, "", noMatch},
        {"path exact", three, {{"kernelpath", "/k/tw"}}, "", noMatch},
        {"non-ASCII path", R"({"result":{"Pools":{"p":{"KernelPath":"/k/\u00e9t\u00e9"}}}})",
         {{"kernelpath", "/k/\xc3\xa9t\xc3\xa9"}}, "p", ""},
        {"UTF-8 path and name", "{\"result\":{\"Pools\":{\"gr\xc3\xbcn\":{\"KernelPath\":\"/k/\xc3\xa9t\xc3\xa9\"}}}}",
         {{"kernelpath", "/k/\xc3\xa9t\xc3\xa9"}}, "gr\xc3\xbcn", "", "gr\\374n"},
        {"long UTF-8 answer", many, {{"keepalive", "on"}}, "p\xc3\xa9last", "", "p\\351last"},
        {"first lacks reserve",
         R"({"result":{"Pools":{"a":{"KeepAlive":true},"b":{"ReservePreviouslyBridgedKernels":true}}}})",
         {{"reserve", "on"}}, "", noInformation},
        {"non-Boolean", R"({"result":{"Pools":{"a":{"KeepAlive":"yes"}}}})", {{"keepalive", "on"}}, "",
         noInformation},
        // JSON types are kept: the text "true" is no Boolean, 1 no text.
        {"string for a Boolean", R"({"result":{"Pools":{"a":{"KeepAlive":"true"}}}})", {{"keepalive", "on"}}, "",
         noInformation},
        {"string for a Boolean off", R"({"result":{"Pools":{"a":{"ReservePreviouslyBridgedKernels":"false"}}}})",
         {{"reserve", "off"}}, "", noInformation},
        {"number for a Boolean", R"({"result":{"Pools":{"a":{"KeepAlive":1}}}})", {{"keepalive", "on"}}, "",
         noInformation},
        {"number for a path", R"({"result":{"Pools":{"a":{"KernelPath":7}}}})", {{"kernelpath", "7"}}, "",
         noInformation},
        {"null for a path", R"({"result":{"Pools":{"a":{"KernelPath":null}}}})", {{"kernelpath", "null"}}, "",
         noInformation},
        {"pool not an object", R"({"result":{"Pools":{"a":true}}})", {{"keepalive", "on"}}, "", noInformation},
        {"pools as a string", R"({"result":{"Pools":"a"}})", {{"keepalive", "on"}}, "", noInformation},
        {"object for a path", R"({"result":{"Pools":{"a":{"KernelPath":{"x":1}}}}})", {{"kernelpath", "/k"}}, "",
         noInformation},
        {"bad JSON", R"({"result":{"Pools":)", {{"keepalive", "on"}}, "", noInformation},
        {"no result.Pools", R"({"result":{"Pool":{}}})", {{"keepalive", "on"}}, "", noInformation},
        {"no pools", R"({"result":{"Pools":{}}})", {{"keepalive", "on"}}, "", noMatch},
        {"pools as a list", R"({"result":{"Pools":[{"KeepAlive":true}]}})", {{"keepalive", "on"}}, "",
         noInformation},
        {"nested beyond reason", std::string(100000, '['), {{"keepalive", "on"}}, "", noInformation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePoolServer server({c.pools, "id1", Stop::Never, false});
        settingValue("dravserver") = server.address();
        KernelPropertyDescriptors = c.criteria;
        Outcome o = run(2);
        EXPECT_EQ(o.linked, !c.target.empty()) << o.errors;
        std::vector<std::string> requests = server.requests();
        if (c.target.empty()) {
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
        } else {
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1],
                      "DVCommandPacket[SilentBridge[\"" + (c.onWire.empty() ? c.target : c.onWire) + "\"]]");
            EXPECT_NE(o.errors.find("The pool \"" + c.target + "\" matched the profile criteria.\n"),
                      std::string::npos)
                << o.errors;
        }
    }
}

// The bound is on what the server sends (the text and the few bytes the
// link frames it with): an answer a little under it is read whole; one byte
// of text past it is refused on its length, with a line that says so before
// the step's own message, and the link is closed without the text being
// read.
TEST_F(PoolClientTest, AnswersPastTheBound) {
    const std::size_t bound = 4096, under = bound - 64;
    setPoolAnswerLimit(bound);
    const std::string pools = R"({"result":{"Pools":{"a":{"KeepAlive":true}}}})";
    const std::string bridge = R"({"result":"id1"})";
    auto padded = [](const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
    // A pool name of two-byte characters: the bound counts bytes.
    auto wide = [](std::size_t size) {
        std::string text = R"({"result":{"Pools":{")";
        const std::string tail = R"(":{"KeepAlive":true}}}})";
        while (text.size() + tail.size() + 2 <= size) text += "\xc3\xa9";
        return text + tail + std::string(size - text.size() - tail.size(), ' ');
    };
    const std::string tooLong = "DRAVServer's answer exceeds 4096 bytes.\n";
    const std::string noInformation = "Failed to obtain information concerning DRAVServer and its pools.\n";
    struct Case {
        const char* name;
        std::string information, bridge;
        std::string errors;  // "" for a bridged link
    } cases[] = {
        {"information under the bound", padded(pools, under), bridge, ""},
        {"information past it", padded(pools, bound + 1), bridge, tooLong + noInformation},
        {"UTF-8 information under the bound", wide(under), bridge, ""},
        {"UTF-8 information past it", wide(bound + 1), bridge, tooLong + noInformation},
        {"bridge reply under the bound", pools, padded(bridge, under), ""},
        {"bridge reply past it", pools, padded(bridge, bound + 1), tooLong + "Failed to obtain DRAVServer kernel.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePoolServer server({c.information, c.bridge, Stop::Never, false});
        settingValue("dravserver") = server.address();
        KernelPropertyDescriptors = {{"keepalive", "on"}};
        Outcome o = run();
        EXPECT_EQ(o.linked, c.errors.empty());
        EXPECT_EQ(o.errors, c.errors);
    }
}

// A server that dies, falls silent or trickles at each step of the dialogue:
// that step's message, promptly (silence and trickling: once the step's time
// is up; a byte within every wait does not keep a step alive).
TEST_F(PoolClientTest, ServerGoneAtEachStep) {
    const std::string pools = R"({"result":{"Pools":{"a":{"KeepAlive":true}}}})";
    struct Case {
        Stop stop;
        std::string message;
    } cases[] = {
        {Stop::BeforeGreeting, "Connection closed by DRAVServer\n"},
        {Stop::AfterGreeting, "Failed to obtain information concerning DRAVServer and its pools.\n"},
        {Stop::AtInformation, "Failed to obtain information concerning DRAVServer and its pools.\n"},
        {Stop::AtBridge, "Failed to obtain DRAVServer kernel.\n"},
    };
    enum class Way { Closed, Silent, Trickling };
    for (Way way : {Way::Closed, Way::Silent, Way::Trickling}) {
        const bool hang = way != Way::Closed;
        // A close is the event that ends its step: the step's time must not
        // run out first on a busy machine, where the server's thread may
        // wait longer than 400 ms for its turn.
        const auto limit = hang ? std::chrono::milliseconds(400) : std::chrono::milliseconds(30000);
        setPoolDialogueStepLimit(limit);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.stop)) +
                         (way == Way::Closed ? " closed" : way == Way::Silent ? " silent" : " trickling"));
            FakePoolServer server({pools, "id1", c.stop, hang, way == Way::Trickling});
            settingValue("dravserver") = server.address();
            KernelPropertyDescriptors = {{"keepalive", "on"}};
            Outcome o = run();
            EXPECT_FALSE(o.linked);
            // Silence and trickling: once the step's time is up; a close:
            // at once, never at the end of its step's time.
            EXPECT_LT(o.seconds, hang ? 1.5 : 15.0);
            const std::string silence = "DRAVServer did not answer within 400 ms.\n";
            EXPECT_EQ(o.errors, (hang ? silence : "") + c.message);
        }
    }
}

// A pool run of the kernel session: the program goes to the bridged kernel
// and its answer is the run's output, run after run.
TEST_F(PoolClientTest, KernelSessionEvaluatesOnThePoolKernel) {
    FakePoolServer server({"", "id1", Stop::Never, false});
    settingValue("dravserver") = server.address();
    for (int round = 0; round < 3; ++round) {
        std::string program = "1+1";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int exitCode = runKernelSession(program, 0, 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, 0) << err;
        EXPECT_EQ(out, "2");
    }
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], "DVCommandPacket[SilentBridge[]]");
    EXPECT_EQ(requests[1], "EvaluatePacket[ToString[ToExpression[\"1+1\"]]]");
}

TEST_F(PoolClientTest, ServerAddressChoice) {
    settingValue("dravserver") = "4711@host";
    EXPECT_EQ(poolServerAddress(), "4711@host");
    settingValue("dravserver") = "-";
    EXPECT_EQ(poolServerAddress(), "31415");  // no configuration file
    world_.write("KorvaneScript.conf", "KORVANESCRIPT_DRAVSERVERBASE=5000@127.0.0.1\n");
    EXPECT_EQ(poolServerAddress(), "5000@127.0.0.1");
    world_.write("KorvaneScript.conf", "OTHER=1\n");
    EXPECT_EQ(poolServerAddress(), "31415");
}

// Discovery is asked only when the default server refuses: an explicit
// address that refuses ends the run; a bare -dravserver takes the first
// server announced.
TEST_F(PoolClientTest, DiscoveryOnlyForTheDefaultServer) {
    FakePoolServer server({"", "id1", Stop::Never, false});
    std::vector<std::string> asked;
    setPoolDiscoveryCalls({[&](std::string& linkName, const std::string& name, int) {
                               asked.push_back("resolve " + name);
                               linkName = server.address();
                               return 0;
                           },
                           [&](std::vector<std::string>& names, int) {
                               asked.push_back("browse");
                               names = {"DRAVServer-Instance-2", "DRAVServer-Instance-1"};
                           }});
    const std::string refused = std::to_string(closedPort()) + "@127.0.0.1";

    settingValue("dravserver") = refused;
    Outcome o = run();
    EXPECT_FALSE(o.linked);
    EXPECT_EQ(o.errors, "Failed to connect to DRAVServer at: " + refused + "\n");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(server.links(), 0);

    settingValue("dravserver") = "-";
    world_.write("KorvaneScript.conf", "KORVANESCRIPT_DRAVSERVERBASE=" + refused + "\n");
    o = run();
    EXPECT_TRUE(o.linked) << o.errors;
    EXPECT_EQ(asked, (std::vector<std::string>{"browse", "resolve DRAVServer-Instance-2"}));
    EXPECT_EQ(server.links(), 1);

    // A service name is resolved first and never browsed for.
    asked.clear();
    settingValue("dravserver") = "DRAVServer-Instance-1";
    o = run();
    EXPECT_TRUE(o.linked) << o.errors;
    EXPECT_EQ(asked, (std::vector<std::string>{"resolve DRAVServer-Instance-1"}));
}

// The continue id replaces the old one wherever its line stands, whatever
// the lengths; the file keeps its mode and no temporary file stays behind.
TEST_F(PoolClientTest, ContinueIdRewritesTheProfileWhole) {
    struct Case {
        std::string before, id, after;
    } cases[] = {
        {"KORVANESCRIPT_CONTINUEID=old-long-id\nKERNELPOOL=p\n", "n1", "KORVANESCRIPT_CONTINUEID=n1\nKERNELPOOL=p\n"},
        {"A=1\nKORVANESCRIPT_CONTINUEID=x\nB=2\n", "0123456789ABCD", "A=1\nKORVANESCRIPT_CONTINUEID=0123456789ABCD\nB=2\n"},
        {"A=1\nKORVANESCRIPT_CONTINUEID=abcdef", "q", "A=1\nKORVANESCRIPT_CONTINUEID=q"},
        {"A=1\n#KORVANESCRIPT_CONTINUEID=c\n", "q", "A=1\n#KORVANESCRIPT_CONTINUEID=c\n" + kCommentBlock + "q"},
        {"", "q", kCommentBlock + "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        std::string path = world_.write("p/start.ini", c.before, 0640);
        ASSERT_EQ(saveContinueIdInProfile(path, c.id), 0);
        EXPECT_EQ(readFile(path), c.after);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        std::set<std::string> entries;
        if (DIR* dir = opendir(world_.path("p").c_str())) {
            while (dirent* e = readdir(dir))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") entries.insert(e->d_name);
            closedir(dir);
        }
        EXPECT_EQ(entries, std::set<std::string>{"start.ini"});
    }
}

// A profile reached through a symbolic link is saved in the file the link
// names; the link stays.
TEST_F(PoolClientTest, LinkedProfileStaysALink) {
    std::string real = world_.write("real.ini", "A=1\n", 0600);
    std::string linked = world_.path("linked.ini");
    ASSERT_EQ(symlink("real.ini", linked.c_str()), 0);
    ASSERT_EQ(saveContinueIdInProfile(linked, "k9"), 0);
    struct stat st {};
    ASSERT_EQ(lstat(linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real), "A=1\n" + kCommentBlock + "k9");
}

// Two runs saving into one profile while a third reads it: every reading
// is one run's whole file, never a mix or a cut.
TEST_F(PoolClientTest, RacingSavesNeverTearTheProfile) {
    const std::string head = "DRAVSERVER=1\nKORVANESCRIPT_CONTINUEID=";
    std::string path = world_.write("race.ini", head + "start\n");
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& id) {
        for (int i = 0; i < 150; ++i)
            if (saveContinueIdInProfile(path, id) != 0) ++failures;
    };
    std::set<std::string> seen;
    std::thread reader([&] {
        while (!done.load()) seen.insert(readFile(path));
    });
    std::thread a(writer, "AAAAAAAAAAAAAA"), b(writer, "b");
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    for (const std::string& content : seen)
        EXPECT_TRUE(content == head + "start\n" || content == head + "AAAAAAAAAAAAAA\n" || content == head + "b\n")
            << content;
}

}  // namespace
