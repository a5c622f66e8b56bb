/*
 * Makes and frees the pair of records behind a legacy TCP world, and finds the local host's name
 * and IPv4 address on demand. Both records come from the caller's allocation function and go back
 * through the release function stored with them. The name lookup runs once per world: it asks the
 * resolver under a process-wide lock, and turns to a scan of the network interfaces when the name
 * found is localhost.localdomain.
 */
#include "TSTCPWorld.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "TSDescriptorHelpers.h"
#include "TSTCPText.h"

namespace {

// gethostbyname and gethostbyaddr share one static answer per process.
std::mutex resolverMutex;
// Host name look-ups of all worlds (one world per environment).
std::mutex hostNameMutex;

// Asks the kernel for the interface's flags through any open socket; a failed request counts as
// not up. The name is cut to IFNAMSIZ - 1 bytes, so the zeroed request keeps its closing NUL.
bool nameOfUpInterface(int socket, const char* name) {
    ifreq request {};
    std::memcpy(request.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    if (::ioctl(socket, SIOCGIFFLAGS, &request) != 0)
        return false;
    return (request.ifr_flags & IFF_UP) != 0;
}

} // namespace

// The mutex is not recursive: a thread that holds it must not call ts_tcp_local_host_name, which
// may take it again, and must itself do the unlock.
void ts_tcp_resolver_lock() { resolverMutex.lock(); }
void ts_tcp_resolver_unlock() { resolverMutex.unlock(); }

ts_tcp_world_record* ts_tcp_world_create(TSMallocFunction allocate, TSFreeFunction release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    auto* world = static_cast<ts_tcp_world*>(allocate(sizeof(ts_tcp_world)));
    if (world == nullptr)
        return nullptr;
    // Zeroing also clears hostNameKnown, which makes the first name request do the lookup.
    std::memset(world, 0, sizeof *world);
    world->allocate = allocate;
    world->release = release;
    auto* record = static_cast<ts_tcp_world_record*>(allocate(sizeof(ts_tcp_world_record)));
    if (record == nullptr) {
        // Nothing else refers to the world yet, so it has to be given back here.
        release(world);
        return nullptr;
    }
    record->world = world;
    record->allocate = allocate;
    record->release = release;
    return record;
}

void ts_tcp_world_destroy(ts_tcp_world_record* record) {
    if (record == nullptr)
        return;
    // Taken out first, since the record that holds the pointer is itself freed last.
    TSFreeFunction release = record->release;
    if (record->world != nullptr)
        release(record->world);
    release(record);
}

int ts_tcp_local_host_name(ts_tcp_world* world) {
    if (world == nullptr)
        return 0;
    // Held through the whole lookup, so a second caller waits for the result instead of repeating
    // the work. The order is this mutex, then resolverMutex; taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> hold(hostNameMutex);
    if (world->hostNameKnown)
        return 1;
    char name[kTSTCPHostNameSize] = {};
    if (ts_gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    name[sizeof name - 1] = '\0';
    std::uint64_t address = 0;
    {
        // The lock must cover the copying below as well as the call: the next lookup may overwrite
        // the static answer that `entry` points to.
        std::lock_guard<std::mutex> resolving(resolverMutex);
        hostent* entry = name[0] != '\0' ? ts_gethostbyname(name) : nullptr;
        if (entry != nullptr) {
            if (entry->h_name != nullptr && std::strlen(entry->h_name) < sizeof name)
                std::strcpy(name, entry->h_name);
            // Any other kind of answer leaves the address 0, though the canonical name above may
            // already have been taken.
            if (entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list != nullptr &&
                entry->h_addr_list[0] != nullptr) {
                std::uint32_t network = 0;
                std::memcpy(&network, entry->h_addr_list[0], 4);
                address = ntohl(network);
            }
        }
    }
    // This is a substring match, so "my.localhost.localdomain" counts too. Only the name is
    // replaced; hostAddress stays what the resolver gave, and without an eth0 address the name
    // stays as well.
    if (ts_find_text(name, "localhost.localdomain") != nullptr) {
        char dotted[17];
        if (ts_tcp_eth0_address(dotted, sizeof dotted) == 1)
            (void)ts_copy_text(name, sizeof name, dotted);
    }
    std::memcpy(world->hostName, name, sizeof name);
    world->hostAddress = address;
    // Set even when the resolver gave nothing, so a failed lookup is not tried again for this
    // world.
    world->hostNameKnown = 1;
    return 1;
}

int ts_tcp_eth0_address(char* text, std::size_t capacity) {
    if (text == nullptr || capacity == 0)
        return 0;
    text[0] = '\0';
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 0;
    // The kernel fills as many records as fit without saying whether more
    // were left out: grow until two answers in a row have the same length.
    std::size_t size = 4000;
    char* records = nullptr;
    // -1 means no answer yet, so the loop needs at least two successful requests before it can
    // find equal lengths.
    int lastLength = -1;
    ifconf list {};
    for (int rounds = 0; rounds < 1000; ++rounds) {
        char* grown = static_cast<char*>(std::realloc(records, size));
        // A failed realloc leaves the old block valid, so the list from the last successful round
        // is still scanned and later freed.
        if (grown == nullptr)
            break;
        records = grown;
        list.ifc_len = int(size);
        list.ifc_buf = records;
        if (::ioctl(probe, SIOCGIFCONF, &list) != 0) {
            // EINVAL before any success is taken as a buffer too small, and the loop goes on
            // growing. Any other failure drops the list, and the scan below is skipped.
            if (errno != EINVAL || lastLength >= 0) {
                lastLength = -1;
                break;
            }
        } else {
            if (list.ifc_len == lastLength)
                break;
            lastLength = list.ifc_len;
        }
        size += 400;
    }
    bool found = false;
    if (lastLength > 0) {
        int upCount = 0;
        bool loopbackSeen = false;
        for (int offset = 0; offset + int(sizeof(ifreq)) <= lastLength; offset += int(sizeof(ifreq))) {
            ifreq record;
            std::memcpy(&record, records + offset, sizeof record);
            if (record.ifr_addr.sa_family != AF_INET)
                continue;
            char name[IFNAMSIZ + 1] = {};
            std::memcpy(name, record.ifr_name, IFNAMSIZ);
            // An alias such as "eth0:1" is looked up under its interface name, "eth0".
            if (char* colon = std::strchr(name, ':'))
                *colon = '\0';
            if (!nameOfUpInterface(probe, name))
                continue;
            ++upCount;
            if (!loopbackSeen && ts_find_text(name, "lo") != nullptr) {
                loopbackSeen = true;
                continue;
            }
            if (ts_find_text(name, "eth0") != nullptr) {
                sockaddr_in address;
                std::memcpy(&address, &record.ifr_addr, sizeof address);
                char dotted[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted) != nullptr)
                    found = ts_copy_text(text, capacity < 17 ? capacity : 17, dotted) == 1;
                // The first matching interface ends the search, even if its address could not be
                // written.
                break;
            }
        }
        if (!found && loopbackSeen && upCount == 1)
            found = ts_copy_text(text, capacity, "127.0.0.1") == 1;
    }
    // `records` is still null if the very first allocation failed, which free accepts.
    std::free(records);
    ::close(probe);
    return found && text[0] != '\0' ? 1 : 0;
}
