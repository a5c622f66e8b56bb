#pragma once
// The world of the legacy TCP device: a plain record made through the
// allocation functions the device manager hands over at world creation, and
// the local host's name and IPv4 address, looked up only when a device first
// needs them (so setting up an environment never waits on the resolver).

#include <cstddef>
#include <cstdint>

#include "TSMemoryHooks.h"

constexpr std::size_t kTSTCPHostNameSize = 101;

struct ts_tcp_world {
    char hostName[kTSTCPHostNameSize];
    std::uint64_t hostAddress;  // IPv4, host byte order; 0 when the lookup gave none
    TSMallocFunction allocate;
    TSFreeFunction release;
    int hostNameKnown;
};

// What the device manager holds for the world.
struct ts_tcp_world_record {
    ts_tcp_world* world;
    TSMallocFunction allocate;
    TSFreeFunction release;
};

// Null when an allocation fails.
ts_tcp_world_record* ts_tcp_world_create(TSMallocFunction allocate, TSFreeFunction release);
void ts_tcp_world_destroy(ts_tcp_world_record* record);

// Fills hostName and hostAddress once (later calls return at once): the
// system host name, replaced by its canonical name when the lookup gives one
// that fits, or by the eth0 address when it names localhost.localdomain.
// 1 when the name is known afterwards.
int ts_tcp_local_host_name(ts_tcp_world* world);

// The dotted IPv4 address of an up "eth0" interface (or "127.0.0.1" when the
// loopback is the only up interface) into `text`: 1, or 0 when there is none.
int ts_tcp_eth0_address(char* text, std::size_t capacity);

// Serialises the process's use of the non-reentrant resolver calls.
void ts_tcp_resolver_lock();
void ts_tcp_resolver_unlock();
