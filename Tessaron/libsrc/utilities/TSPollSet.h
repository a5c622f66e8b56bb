#pragma once
// TSPollSet: the library's one way of waiting on descriptors. A list of
// descriptors, each with what to watch for, waited on with one poll() and then
// asked descriptor by descriptor.
//
// Modes: bit 1 also watches writability (result bit 1); bit 2 reports error
// and hang-up (result bit 2). Readability is always watched and shows only in
// the ready flag. Time-outs are signed microseconds: -1 waits without limit,
// 0 does not wait, 1 to 999 wait one millisecond, larger ones t / 1000 ms.
// A set belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "TSObject.h"
#include "TSStdAllocator.h"

class TSPollSet : public TSObject {
public:
    class _handle_status : public TSObject {
    public:
        _handle_status(int descriptor, short mode, bool followsSetMode)
            : descriptor(descriptor), mode(mode), followsSetMode(followsSetMode) {}
        _handle_status(const _handle_status&) = default;
        _handle_status& operator=(const _handle_status&) = default;
        ~_handle_status() override {}

        std::int32_t descriptor;
        std::int16_t mode;
        std::int16_t result = 0;
        bool followsSetMode;
        bool ready = false;
    };

    TSPollSet() = default;
    TSPollSet(const int* descriptors, std::size_t count, short mode);
    TSPollSet(int descriptor, short mode);
    TSPollSet(const TSPollSet& other);
    TSPollSet& operator=(const TSPollSet& other);
    ~TSPollSet() override;

    // Appends an entry that follows the set's watch mode.
    void addDescriptor(int descriptor);
    // Appends an entry with its own mode.
    void addDescriptorWithMode(int descriptor, short mode);
    // Sets the watch mode of the set and of every entry that follows it.
    void setWatchMode(short mode);
    short getWatchMode() const { return watchMode; }

    // One poll over every entry. True when some entry is ready (ready flags
    // stay set until the set is cleared). An empty set returns false at once.
    // A poll cut short by a signal is resumed with the time that is left.
    bool wait(std::int64_t microseconds);
    // Polls only the entries whose mode shares a bit with the mask; the set's
    // own entries are left unchanged.
    bool waitForModes(std::int64_t microseconds, short mask);

    bool isReady(int descriptor) const;
    // Ready, and the result holds every bit of the mask (0: ready at all).
    bool isReadyFor(int descriptor, short mask) const;
    TSList<int> readyDescriptors() const;

    // Removes every entry and sets the watch mode back to 0.
    void clear();
    void clearHandleList() { clear(); }
    std::size_t size() const { return entries.size(); }

    // Milliseconds for poll() from a time-out in microseconds.
    static int pollTimeout(std::int64_t microseconds);

private:
    static bool pollEntries(TSList<_handle_status>& list, std::int64_t microseconds);

    std::int16_t watchMode = 0;
    TSList<_handle_status> entries;
};
