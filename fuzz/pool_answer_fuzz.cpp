// A pool server's answers (its information JSON and its bridge reply) come
// from the network: whatever they hold, choosing a pool and reading a kernel
// id end with a result or a refusal, never a crash, and an id taken is one
// the profile and the next bridge request can carry.
#include "PoolClient.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace {
#define CHECK(x)                    \
    do {                            \
        if (!(x)) __builtin_trap(); \
    } while (0)
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the criteria, so that every branch of the
    // matching is reached from one corpus.
    const unsigned pick = size > 0 ? data[0] : 0;
    std::map<std::string, std::string> criteria;
    if (pick & 1) criteria["kernelpath"] = "/k";
    if (pick & 2) criteria["keepalive"] = (pick & 8) ? "on" : "off";
    if (pick & 4) criteria["reserve"] = (pick & 16) ? "true" : "false";
    std::string pool;
    PoolChoice choice = choosePool(size > 0 ? text.substr(1) : text, criteria, pool);
    CHECK((choice == PoolChoice::Found) == !pool.empty());

    std::string id;
    if (kernelIdFromReply(text, id) == BridgeReply::Kernel) {
        CHECK(!id.empty() && id.size() <= 14);
        for (unsigned char c : id) CHECK(c > 0x20 && c < 0x7f && c != '"' && c != '=' && c != '\\');
    }
    return 0;
}
