#pragma once
// The descriptors of connected TCP/IP links in a fixed table that a signal
// handler may walk: no lock, no allocation, only atomics. A fatal signal or
// a hang-up shuts the connections down so that peers see them end; the
// owners still close the descriptors themselves.

namespace TSTCPIPSignalSlots {

// A slot for the two descriptors, or -1 when the table is full (the link
// then works, only a fatal signal does not end its connections early).
int claim(int data, int mesg);
void release(int slot);
// Whether a signal shut this slot down.
bool shutDownQ(int slot);
// Async-signal-safe.
void shutDownAll();

} // namespace TSTCPIPSignalSlots
