#pragma once
// TSSharedMemoryWorld: the "SharedMemory" device world. Besides making
// devices, the worlds of a process share a table of every living device, one
// record manager for the segment record files, and two threads started with
// the first world and stopped with the last:
//   "SHM-SegmentWatch" removes, at start and every 30 minutes, segments
//   whose records name no live process;
//   "SHM-OtherProcessWatch" marks, every 500 ms, each device of every world
//   whose peer process has gone while the device counts on it (connected,
//   or connecting to a peer that claimed its side) as dead, so the survivor
//   hears of it within about a second.
// Its fatal-signal handler (SIGHUP, SIGBUS, SIGSEGV) removes the names of
// every segment of this process, their record files, the links' FIFOs and
// lock files and the process's name record before the default action ends
// it, and leaves the mappings to the threads still running on them; the
// signal-handler manager never runs it for a signal the program ignores
// (nohup), since the process then carries on with its links.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <ostream>

#include "TSDevice.h"
#include "TSDeviceParameters.h"
#include "TSYieldRecord.h"
#include "TSSHMRecordManager.h"
#include "TSSharedMemorySegment.h"

class TSSharedMemoryDevice;

class TSSharedMemoryWorld : public TSDeviceWorld {
public:
    // Starts the watch threads when it is the first world. Errors: "Error
    // spawning TSThread" (code 4).
    TSSharedMemoryWorld();
    ~TSSharedMemoryWorld() override;

    TSDevice* CreateDevice(const char* packedParameters) override;
    TSDevice* CreateDeviceWithParameters(const TSDeviceParameters& parameters) override;
    TSSignalHandlerList* SignalHandlers() override;
    void FreeSignalHandlers(TSSignalHandlerList* list) override;
    std::int64_t WorldNumber() override { return 6; }
    TSString ProtocolName() override { return "SharedMemory"; }
    std::int64_t BufferSize() override { return 100000; }
    // "Jul 19 2023, 05:03:57"
    TSString BuildDate() override;
    // "Jul 19 2023:05:03:57"
    TSString BuildTime() override;
    std::ostream& Dump(std::ostream& out) override;

    // Does nothing but for SIGHUP, SIGBUS and SIGSEGV: then removes the
    // name and record file of every segment this process holds (never its
    // mapping: other threads may still be working on it) and the FIFOs, lock
    // files and name record of TSRemoveSyncObjectNamesAtFatalSignal.
    // Async-signal-safe.
    static void fatalSignalHandler(int signal);
    // What that handler does, for any signal that is about to end the
    // process. Async-signal-safe.
    static void releaseNamesAtProcessEnd() noexcept;

    // The process-wide record manager (valid while a world lives).
    static TSSHMRecordManager& recordManager();
    // Files a device under its world, or removes it, under the table lock.
    static void fileDevice(std::int64_t world, TSSharedMemoryDevice* device);
    static void removeDevice(std::int64_t world, std::int64_t device);
    static std::int64_t takeDeviceNumber();
    // The fixed table the fatal-signal handler works from: a slot per mapped
    // segment, or -1 when the table is full (that segment is then left to
    // the segment watch of a later process).
    static int rememberMapping(const TSSharedMemorySegment& segment, int kind);
    static void forgetMapping(int slot);

    std::int64_t worldNumber = 0;
};

// The descriptor-limit step of the constructor: the failing getrlimit's
// result, the soft limit when it already equals the hard one, or setrlimit's
// result.
int TSRaiseDescriptorLimit();
