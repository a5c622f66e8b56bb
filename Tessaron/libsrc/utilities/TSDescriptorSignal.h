#pragma once
// The byte protocol that the pipe and FIFO conditions share: a pending
// signal is a byte in the pipe, signalling writes one, waiting takes up to
// 256 of them. Both ends are non-blocking, so a signaller never sleeps on a
// full pipe (it is signalled already) and a waiter never sleeps in read().

#include <cstdint>

// Whether the descriptor becomes readable within the time-out (poll-set
// rules: -1 no limit, 0 no wait, 1 to 999 microseconds one millisecond).
bool TSDescriptorReadable(int descriptor, std::int64_t microseconds);

// Writes one signal byte; a full pipe is left as it is. A failed write
// throws "Write error." (code 4, errno).
void TSWriteSignalByte(int writeEnd);

// Waits up to the time-out for signal bytes and takes up to 256 of them:
// true when some were taken. A wake-up whose bytes another waiter took first
// waits on for the time that is left. End of file throws "File descriptor
// condition detected read of 0 during auto reset." and a failed read "File
// descriptor condition detected unrecoverable error during auto reset."
// (both code 17).
// Example: if (TSTakeSignalBytes(readEnd, 500000)) handleWakeUp();
bool TSTakeSignalBytes(int readEnd, std::int64_t microseconds);
