#pragma once
// The network-interface list behind an environment's address and domain-name
// queries: the machine's interfaces as read when it was made, whether they
// have changed since, and the two lists as value lists of texts.

#include "TSMemoryHooks.h"
#include "tessaron.h"

struct ts_interface_list;

// Null when the interfaces cannot be read.
ts_interface_list* ts_interface_list_create(TSMallocFunction allocate, TSFreeFunction release);
void ts_interface_list_dispose(ts_interface_list* list);
bool ts_interface_list_changed(ts_interface_list* list);
// The printable form of every address, as kind 17 values; null on failure.
TSValueList* ts_interface_list_addresses(ts_interface_list* list);
// The domain names found for the addresses and the host's own domain, each
// once, sorted by bytes, as kind 17 values; null on failure.
TSValueList* ts_interface_list_domains(ts_interface_list* list);
