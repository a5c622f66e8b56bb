#include "PoolClient.h"

#include <cstdio>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Configuration.h"
#include "PoolDiscovery.h"
#include "PoolProfiles.h"
#include "Settings.h"
#include "tessaron.h"

// Objects keep their members in the order of the text: the first pool that
// matches, in the server's order, is the one taken.
using Json = nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultServerBase = "31415";
constexpr std::size_t kMaxKernelIdLength = 14;
constexpr std::string_view kStatusMarker = "{\"status\":\"";
constexpr std::string_view kResultMarker = "{\"result\":\"";

constexpr const char* kInternalError = "Error: Internal DRAV error occurred.";
constexpr const char* kNoInformation = "Failed to obtain information concerning DRAVServer and its pools.";
constexpr const char* kNoKernel = "Failed to obtain DRAVServer kernel.";
constexpr const char* kClosedByServer = "Connection closed by DRAVServer";

std::chrono::milliseconds stepLimit{30'000};
std::optional<Clock::time_point> runDeadline;
bool runDeadlineEnded = false;
// No server's answer comes near this (an information text lists its pools
// in a few hundred bytes each; a bridge reply is an id): past it the answer
// is refused before it is held whole.
std::size_t answerLimit = kDefaultPoolAnswerLimit;

PoolDiscoveryCalls& discovery() {
    static PoolDiscoveryCalls calls;
    return calls;
}

int resolveServer(std::string& linkName, const std::string& serviceName, int verbosity) {
    auto& calls = discovery();
    return calls.resolve ? calls.resolve(linkName, serviceName, verbosity)
                         : resolvePoolServer(linkName, serviceName, verbosity);
}

void browseServers(std::vector<std::string>& names, int verbosity) {
    auto& calls = discovery();
    if (calls.browse)
        calls.browse(names, verbosity);
    else
        browsePoolServers(names, verbosity);
}

void line(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

bool startProfileNamed() {
    const std::string& path = settingValue("startprofile");
    return !path.empty() && path != "-";
}

// A failure of the dialogue, unless the run's time-out ended it: the run
// then answers with its time-out text alone.
void failure(const std::string& text) {
    if (!runDeadlineEnded) line(text);
}

// Each step of the dialogue gets its own deadline, or the run's when that
// comes first. The link's device asks the yield function at least every
// 50 ms while it waits, whether bytes come or not, so a server that neither
// answers nor closes, or that drips its answer a byte at a time, is given up
// on once the step's time is over.
struct StepDeadline {
    Clock::time_point until;
    bool runs = false;  // `until` is the run's deadline
    bool expired = false;
};

int yieldUntilDeadline(void* cookie, TSYieldRecord*) {
    auto* deadline = static_cast<StepDeadline*>(TSGetUserData(static_cast<TSLINK>(cookie), nullptr));
    if (deadline == nullptr) return 0;
    if (!deadline->expired && Clock::now() >= deadline->until) {
        deadline->expired = true;
        if (deadline->runs) runDeadlineEnded = true;
    }
    return deadline->expired ? 1 : 0;
}

// Runs one step under a fresh deadline; a step that ran out of time says so
// before the step's own failure message.
class DialogueStep {
public:
    explicit DialogueStep(TSLINK link) : link_(link) {
        deadline_.until = Clock::now() + stepLimit;
        if (runDeadline && *runDeadline < deadline_.until) {
            deadline_.until = *runDeadline;
            deadline_.runs = true;
        }
        TSSetUserData(link_, &deadline_, nullptr);
        TSSetDeviceYieldFunction(link_, &yieldUntilDeadline);
    }
    ~DialogueStep() { release(); }
    DialogueStep(const DialogueStep&) = delete;
    DialogueStep& operator=(const DialogueStep&) = delete;

    // Before the link is closed, and before the link goes to its user.
    void release() {
        if (!link_) return;
        TSSetDeviceYieldFunction(link_, nullptr);
        TSSetUserData(link_, nullptr, nullptr);
        link_ = nullptr;
    }
    // The link was closed with the step still on it (its yield function
    // kept the close's own waits in bounds): nothing is left to undo.
    void closed() { link_ = nullptr; }
    void reportTimeout() const {
        if (deadline_.expired && !deadline_.runs)
            line("DRAVServer did not answer within " +
                 (stepLimit.count() % 1000 == 0 ? std::to_string(stepLimit.count() / 1000) + " seconds."
                                                : std::to_string(stepLimit.count()) + " ms."));
    }

private:
    TSLINK link_;
    StepDeadline deadline_;
};

void closeLink(TSLINK link, DialogueStep& step) {
    TSCloseLink(link);
    step.closed();
}

enum class ReplyRead { Read, Failed, TooLong };

// A reply: any two tokens (the packet's function and its head), then the
// one string the server answers with. The string's length on the wire comes
// before its text: an answer past the limit is refused on its length alone,
// before any of it is taken in.
ReplyRead replyStringFollows(TSLINK link) {
    if (TSNextTokenKind(link) == 0 || TSNextTokenKind(link) == 0 || TSNextTokenKind(link) != '"')
        return ReplyRead::Failed;
    int length = 0;
    if (!TSGetPayloadLength(link, &length) || length < 0) return ReplyRead::Failed;
    return static_cast<std::size_t>(length) > answerLimit ? ReplyRead::TooLong : ReplyRead::Read;
}

// A bridge reply, in its escaped 7-bit form.
ReplyRead readReplyString(TSLINK link, std::string& text) {
    if (ReplyRead ahead = replyStringFollows(link); ahead != ReplyRead::Read) return ahead;
    const char* s = nullptr;
    if (!TSGetStringEscaped(link, &s) || s == nullptr) return ReplyRead::Failed;
    text = s;
    TSDisposeStringEscaped(link, s);
    return ReplyRead::Read;
}

// The server information is JSON with escapes of its own and UTF-8 names
// and paths: it is read as the UTF-8 text it is, since the escaped form
// doubles every backslash and would garble both.
ReplyRead readReplyText(TSLINK link, std::string& text) {
    if (ReplyRead ahead = replyStringFollows(link); ahead != ReplyRead::Read) return ahead;
    const unsigned char* s = nullptr;
    int bytes = 0;
    if (!TSGetStringUTF8(link, &s, &bytes, nullptr) || s == nullptr || bytes < 0) return ReplyRead::Failed;
    text.assign(reinterpret_cast<const char*>(s), static_cast<std::size_t>(bytes));
    TSDisposeStringUTF8(link, s);
    return ReplyRead::Read;
}

// An answer that could not be read: a step that ran out of time, or an
// answer past the bound, says so before the step's own message.
void reportUnread(ReplyRead read, const DialogueStep& step) {
    if (read == ReplyRead::TooLong)
        line("DRAVServer's answer exceeds " +
             (answerLimit % (1u << 20) == 0 ? std::to_string(answerLimit >> 20) + " MiB."
                                            : std::to_string(answerLimit) + " bytes."));
    else
        step.reportTimeout();
}

// The criteria the server's pool properties answer, fixed for the run.
const std::map<std::string, std::string>& criterionProperties() {
    static const std::map<std::string, std::string> table = {
        {"kernelpath", "KernelPath"},
        {"keepalive", "KeepAlive"},
        {"reserve", "ReservePreviouslyBridgedKernels"},
    };
    return table;
}

enum class PoolTest { Passes, Fails, Malformed };

// A property the criterion is checked on: KernelPath a string, the others
// JSON Booleans (a string "true" is no Boolean).
PoolTest propertyTest(const std::string& criterion, const Json& property, const std::string& wanted) {
    if (criterion == "kernelpath") {
        if (!property.is_string()) return PoolTest::Malformed;
        return property.get_ref<const std::string&>() == wanted ? PoolTest::Passes : PoolTest::Fails;
    }
    if (!property.is_boolean()) return PoolTest::Malformed;
    return property.get<bool>() == (wanted == "true" || wanted == "on") ? PoolTest::Passes : PoolTest::Fails;
}

PoolTest poolMeets(const Json& pool, const std::map<std::string, std::string>& criteria) {
    if (!pool.is_object()) return PoolTest::Malformed;
    PoolTest result = PoolTest::Passes;
    for (const auto& [criterion, wanted] : criteria) {
        auto known = criterionProperties().find(criterion);
        if (known == criterionProperties().end()) continue;
        auto found = pool.find(known->second);
        if (found == pool.end()) return PoolTest::Malformed;
        PoolTest test = propertyTest(criterion, *found, wanted);
        // Every criterion is checked, so that a malformed pool fails the
        // search even when an earlier criterion already ruled it out.
        if (test == PoolTest::Malformed) return test;
        if (test == PoolTest::Fails) result = PoolTest::Fails;
    }
    return result;
}

// Each level of a JSON value costs the parser and the value it builds some
// memory: a server's answer nested deeper than any pool list needs is
// refused before it is parsed.
bool nestingWithin(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// A printable id without blanks, quotes or equals signs: it is written into
// an INI line and sent back as the bridge target. The reply is escaped text,
// in which every byte outside printable ASCII (a line end among them) shows
// as a backslash escape, so a backslash is refused as well.
bool storableId(const std::string& id) {
    if (id.empty() || id.size() > kMaxKernelIdLength) return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '=' || c == '\\') return false;
    return true;
}

}  // namespace

void setPoolDialogueStepLimit(std::chrono::milliseconds limit) { stepLimit = limit; }

void setPoolRunDeadline(std::optional<Clock::time_point> deadline) {
    runDeadline = deadline;
    runDeadlineEnded = false;
}

bool poolRunDeadlineEndedAWait() { return runDeadlineEnded; }

void setPoolAnswerLimit(std::size_t bytes) { answerLimit = bytes; }

void setPoolDiscoveryCalls(PoolDiscoveryCalls calls) { discovery() = std::move(calls); }

std::string poolServerAddress() {
    const std::string& server = settingValue("dravserver");
    if (server != "-") return server;
    std::string value = "KORVANESCRIPT_DRAVSERVERBASE";
    if (readConfigurationValue(value) != 0 || value.empty()) return kDefaultServerBase;
    return value;
}

BridgeReply kernelIdFromReply(const std::string& reply, std::string& id) {
    id.clear();
    if (reply.size() <= kMaxKernelIdLength) {
        id = reply;
    } else if (reply.find(kStatusMarker) != std::string::npos) {
        return BridgeReply::Refused;
    } else {
        std::string::size_type at = reply.find(kResultMarker);
        if (at == std::string::npos) return BridgeReply::Unusable;
        std::string rest = reply.substr(at + kResultMarker.size());
        id = rest.substr(0, std::min(rest.find('"'), kMaxKernelIdLength));
    }
    return storableId(id) ? BridgeReply::Kernel : BridgeReply::Unusable;
}

PoolChoice choosePool(const std::string& information, const std::map<std::string, std::string>& criteria,
                      std::string& pool) {
    pool.clear();
    if (!nestingWithin(information, 64)) return PoolChoice::Unreadable;
    const Json tree = Json::parse(information, nullptr, /*allow_exceptions=*/false);
    if (tree.is_discarded() || !tree.is_object()) return PoolChoice::Unreadable;
    auto result = tree.find("result");
    if (result == tree.end() || !result->is_object()) return PoolChoice::Unreadable;
    auto pools = result->find("Pools");
    if (pools == result->end() || !pools->is_object()) return PoolChoice::Unreadable;
    for (const auto& [name, properties] : pools->items()) {
        // An empty name would ask the server for no pool in particular.
        if (name.empty()) return PoolChoice::Unreadable;
        PoolTest test = poolMeets(properties, criteria);
        if (test == PoolTest::Malformed) return PoolChoice::Unreadable;
        if (test == PoolTest::Passes) {
            pool = name;
            return PoolChoice::Found;
        }
    }
    return PoolChoice::NoneMatched;
}

int sendBridgeRequest(TSLINK link, int, const std::string& target) {
    bool ok = TSPutFunctionHead(link, "DVCommandPacket", 1) != 0;
    if (ok && target.empty())
        ok = TSPutFunctionHead(link, "SilentBridge", 0) != 0;
    else if (ok)
        // Pool names and ids are UTF-8 text (from the server's JSON or the
        // profile); as escaped text a backslash or a non-ASCII byte would be
        // read as something else.
        ok = TSPutFunctionHead(link, "SilentBridge", 1) != 0 &&
             TSPutStringUTF8(link, reinterpret_cast<const unsigned char*>(target.data()),
                             static_cast<int>(target.size())) != 0;
    if (ok) return 0;
    TSCloseLink(link);
    line(kInternalError);
    return -1;
}

int readBridgeReply(TSLINK link, int, std::string& reply) {
    DialogueStep step(link);
    ReplyRead read = readReplyString(link, reply);
    if (read == ReplyRead::Read) return 0;
    reportUnread(read, step);
    closeLink(link, step);
    failure(kNoKernel);
    return -1;
}

std::string findMatchingPool(TSLINK link, int) {
    if (!TSPutFunctionHead(link, "DVCommandPacket", 1) || !TSPutFunctionHead(link, "GetServerInformation", 0)) {
        TSCloseLink(link);
        line(kInternalError);
        return "";
    }
    std::string text;
    {
        DialogueStep step(link);
        ReplyRead read = readReplyText(link, text);
        if (read != ReplyRead::Read) {
            reportUnread(read, step);
            closeLink(link, step);
            failure(kNoInformation);
            return "";
        }
    }
    std::string pool;
    switch (choosePool(text, KernelPropertyDescriptors, pool)) {
    case PoolChoice::Found:
        return pool;
    case PoolChoice::Unreadable:
        TSCloseLink(link);
        line(kNoInformation);
        return "";
    case PoolChoice::NoneMatched:
        break;
    }
    TSCloseLink(link);
    line("Failed to find a suitable DRAVServer pool that matched the criteria of the provided profile file.");
    return "";
}

int bridgePoolKernel(TSLINK link, int verbosity) {
    std::string target;
    if (!KernelPropertyDescriptors.empty()) {
        target = findMatchingPool(link, verbosity);
        if (target.empty()) return -1;
        if (verbosity >= 2) line("The pool \"" + target + "\" matched the profile criteria.");
    } else if (!KernelIdentityDescriptors.empty()) {
        target = KernelIdentityDescriptors.begin()->second;
    }
    std::string reply;
    if (sendBridgeRequest(link, verbosity, target) != 0 || readBridgeReply(link, verbosity, reply) != 0) return -1;

    const bool saving = startProfileNamed();
    std::string id;
    switch (kernelIdFromReply(reply, id)) {
    case BridgeReply::Kernel:
        break;
    case BridgeReply::Refused:
        TSCloseLink(link);
        line(std::string("Failed to ") + (saving ? "obtain" : "reconnect to") + " DRAVServer kernel.");
        return -1;
    case BridgeReply::Unusable:
        TSCloseLink(link);
        line(kNoKernel);
        return -1;
    }
    if (!saving) {
        if (verbosity >= 2) line("Continuing with DRAVServer kernel with ID: " + id);
        return 0;
    }
    if (verbosity >= 2) line("Using DRAVServer kernel with ID: " + id);
    if (saveContinueIdInProfile(settingValue("startprofile"), id) != 0) {
        // The message is the profile writer's; the link must not outlive it.
        TSCloseLink(link);
        return -1;
    }
    return 0;
}

TSLINK connectPoolLink(int verbosity, const std::string& address, int& connectFailed) {
    connectFailed = 0;
    if (verbosity >= 2) line("Connecting to DRAVServer at: " + address);
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        if (verbosity >= 1) line("Failed to initialize Tessaron environment.");
        return nullptr;
    }
    std::string name = address;
    char mode[] = "-linkmode", connect[] = "connect", nameOption[] = "-linkname", protocol[] = "-linkprotocol",
         tcpip[] = "TCPIP", options[] = "-linkoptions", uuidModel[] = "4";
    char* words[] = {mode, connect, nameOption, name.data(), protocol, tcpip, options, uuidModel};
    TSLINK link = nullptr;
    bool connected = false;
    try {
        int error = 0;
        link = TSOpenLinkFromArgs(environment, 8, words, &error);
        if (link != nullptr && error == 0) {
            DialogueStep step(link);
            connected = TSCompleteConnection(link) == 1;
            if (!connected) step.reportTimeout();
        }
    } catch (...) {
        connected = false;
    }
    if (!connected) {
        if (link != nullptr) TSCloseLink(link);
        TSDestroyEnvironment(environment);
        failure("Failed to connect to DRAVServer at: " + address);
        connectFailed = 1;
        return nullptr;
    }
    {
        DialogueStep step(link);
        if (!TSCopyExpression(nullptr, link)) {
            step.reportTimeout();
            closeLink(link, step);
            TSDestroyEnvironment(environment);
            failure(kClosedByServer);
            return nullptr;
        }
    }
    if (bridgePoolKernel(link, verbosity) != 0) {
        TSDestroyEnvironment(environment);
        return nullptr;
    }
    return link;
}

TSLINK connectToPoolServer(int verbosity) {
    const bool bare = settingValue("dravserver") == "-";
    std::string address = poolServerAddress();
    if (address.find("DRAVServer-Instance") != std::string::npos) {
        std::string linkName;
        if (resolveServer(linkName, address, verbosity) == 0) address = linkName;
    }
    int connectFailed = 0;
    TSLINK link = connectPoolLink(verbosity, address, connectFailed);
    if (link != nullptr || connectFailed == 0 || !bare || runDeadlineEnded) return link;

    // The default server is not there: the first one announced nearby.
    std::vector<std::string> names;
    browseServers(names, verbosity);
    if (names.empty()) return nullptr;
    std::string linkName;
    if (resolveServer(linkName, names.front(), verbosity) != 0) return nullptr;
    return connectPoolLink(verbosity, linkName, connectFailed);
}
