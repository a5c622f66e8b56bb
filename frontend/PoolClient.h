#pragma once
// The kernel-pool server client: a TCPIP link (UUID connection model) to a
// DRAVServer, its two command packets (server information, bridge), the
// choice of a pool from the profile criteria, and the kernel id the server
// hands out, saved in the start profile for later -continueprofile runs.
//
// verbosity everywhere: 0 quiet, 1 normal, 2 verbose. Every message goes to
// standard error as one line.
#include "LinkHandle.h"
// Discovery of announced pool servers (browsePoolServers, resolvePoolServer).
#include "PoolDiscovery.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A link bridged to a kernel of the pool server in "dravserver", or null.
// The link's environment (TSLinkEnvironment) belongs to the caller too: it
// is destroyed after the link is closed.
TSLINK connectToPoolServer(int verbosity);

// Opens, completes and bridges a link to the server at `address` (a TCPIP
// link name such as "31415@127.0.0.1"). `connectFailed` becomes 1 when the
// connection itself failed, 0 otherwise.
TSLINK connectPoolLink(int verbosity, const std::string& address, int& connectFailed);

// 0 once the link is bridged to a kernel; -1 otherwise, the link closed.
int bridgePoolKernel(TSLINK link, int verbosity);

// The first pool of the server's information that meets every criterion of
// KernelPropertyDescriptors; "" after a message, the link closed.
std::string findMatchingPool(TSLINK link, int verbosity);

// DVCommandPacket[SilentBridge[target]] (no argument for an empty target);
// 0, or -1 with the link closed.
int sendBridgeRequest(TSLINK link, int verbosity, const std::string& target);

// The string of the server's reply; 0, or -1 with the link closed.
int readBridgeReply(TSLINK link, int verbosity, std::string& reply);

// The address asked for: the "dravserver" setting, or for a bare
// -dravserver the configured KORVANESCRIPT_DRAVSERVERBASE, else "31415".
std::string poolServerAddress();

// What a bridge reply says.
enum class BridgeReply {
    Kernel,    // `id` holds the kernel's id
    Refused,   // the server's status answer: no kernel
    Unusable,  // no id this program can store and send back
};
BridgeReply kernelIdFromReply(const std::string& reply, std::string& id);

// The pool a server information text offers for the criteria (criterion
// name to wanted text, as in KernelPropertyDescriptors): the first pool, in
// the order of the text, that meets every one.
enum class PoolChoice {
    Found,        // `pool` holds its name
    NoneMatched,  // every pool could be checked, none met the criteria
    Unreadable,   // not JSON, no result.Pools, or a pool lacking a property
                  // or holding one of the wrong kind
};
PoolChoice choosePool(const std::string& information, const std::map<std::string, std::string>& criteria,
                      std::string& pool);

// The time the server gets to answer each step of the dialogue (greeting,
// information, bridge); 30 s unless a test shortens it.
void setPoolDialogueStepLimit(std::chrono::milliseconds limit);

// The end of the whole run (-timeout), when it has one: no step of the
// dialogue, the connection included, waits past it. A step that it ends
// prints no message of its own (the run answers with its time-out text),
// and no other server is looked for.
void setPoolRunDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
// Whether the run's deadline ended a wait of the dialogue since it was set.
bool poolRunDeadlineEndedAWait();

// The longest answer (server information, bridge reply) the client reads
// from a server, in bytes as the link carries it (the text and the few bytes
// that frame it); kDefaultPoolAnswerLimit unless a test changes it.
constexpr std::size_t kDefaultPoolAnswerLimit = std::size_t{8} << 20;
void setPoolAnswerLimit(std::size_t bytes);

// Discovery as the client uses it; tests put fakes in (empty functions put
// the real ones back).
struct PoolDiscoveryCalls {
    std::function<int(std::string& linkName, const std::string& serviceName, int verbosity)> resolve;
    std::function<void(std::vector<std::string>& names, int verbosity)> browse;
};
void setPoolDiscoveryCalls(PoolDiscoveryCalls calls);
