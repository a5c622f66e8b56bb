/*
 * Waits on a list of descriptors with poll() and keeps the outcome in the entries. wait() hands
 * the set's own list to pollEntries, while waitForModes() hands it a filtered copy; pollEntries
 * builds the pollfd array, polls, and writes ready flags and result bits back. The query methods
 * only read those entries, so they answer for the waits made since the entries were added.
 */
#include "TSPollSet.h"

#include <poll.h>

#include <cerrno>

#include "TSMonotonicClock.h"

TSPollSet::TSPollSet(const int* descriptors, std::size_t count, short mode) {
    for (std::size_t i = 0; i < count; ++i)
        addDescriptorWithMode(descriptors[i], mode);
}

TSPollSet::TSPollSet(int descriptor, short mode) { addDescriptorWithMode(descriptor, mode); }

// Entries are copied with their ready flags and results, so the copy answers queries as its source
// does.
TSPollSet::TSPollSet(const TSPollSet& other)
    : TSObject(), watchMode(other.watchMode), entries(other.entries) {}

TSPollSet& TSPollSet::operator=(const TSPollSet& other) {
    if (this != &other) {
        watchMode = other.watchMode;
        entries = other.entries;  // reuses existing nodes, adds or drops the difference
    }
    return *this;
}

TSPollSet::~TSPollSet() { clear(); }

void TSPollSet::addDescriptor(int descriptor) { entries.emplace_back(descriptor, watchMode, true); }

void TSPollSet::addDescriptorWithMode(int descriptor, short mode) {
    entries.emplace_back(descriptor, mode, false);
}

void TSPollSet::setWatchMode(short mode) {
    watchMode = mode;
    for (auto& entry : entries)
        if (entry.followsSetMode)
            entry.mode = mode;
}

int TSPollSet::pollTimeout(std::int64_t microseconds) {
    // Only -1 means no limit: a time left that has gone below zero polls.
    if (microseconds == -1)
        return -1;
    // Rounds down to whole milliseconds, so 2500 gives 2; the cap keeps the cast within int.
    if (microseconds >= 1000) {
        std::int64_t milliseconds = microseconds / 1000;
        return milliseconds > 0x7fffffff ? 0x7fffffff : static_cast<int>(milliseconds);
    }
    // 1 to 999 give 1 rather than 0, which would not wait at all. Values below -1 also end here
    // and give 1.
    return microseconds == 0 ? 0 : 1;
}

bool TSPollSet::pollEntries(TSList<_handle_status>& list, std::int64_t microseconds) {
    TSVector<pollfd> descriptors;
    descriptors.reserve(list.size());
    for (const auto& entry : list) {
        pollfd one{};
        one.fd = entry.descriptor;
        // Error and hang-up need no request, as poll() reports them regardless.
        one.events = POLLIN;
        if (entry.mode & 1)
            one.events |= POLLOUT;
        descriptors.push_back(one);
    }

    int timeout = pollTimeout(microseconds);
    // Measured from the rounded time-out, not the microseconds passed in. Time-outs of 0 and -1
    // need no deadline and are simply repeated after a signal.
    std::int64_t deadline = timeout > 0 ? TSMonotonicMicroseconds() + std::int64_t(timeout) * 1000 : 0;
    int count;
    for (;;) {
        count = ::poll(descriptors.data(), descriptors.size(), timeout);
        if (count >= 0 || errno != EINTR)
            break;
        // A signal is not a time-out: go on with what is left of the wait.
        if (timeout > 0) {
            std::int64_t left = deadline - TSMonotonicMicroseconds();
            if (left <= 0) {
                count = 0;
                break;
            }
            // Rounds up, so 1500 microseconds left become 2 ms and the resumed wait does not end
            // before the deadline.
            timeout = static_cast<int>((left + 999) / 1000);
        }
    }
    // Returns false on time-out or error even if an entry is still marked ready from an earlier
    // wait.
    if (count <= 0)
        return false;

    // The array was filled in list order, so walking both together pairs each entry with its
    // events.
    std::size_t index = 0;
    for (auto& entry : list) {
        short events = descriptors[index++].revents;
        bool failed = (events & (POLLERR | POLLHUP)) != 0;
        // Readability takes precedence: it clears the result bits, and the branches for
        // writability and errors are not reached.
        if (events & POLLIN) {
            entry.result = 0;
            entry.ready = true;
        } else if ((entry.mode & 1) && (events & POLLOUT)) {
            entry.ready = true;
            entry.result |= 1;
            // An entry of mode 3 that is writable and has an error ends with result 3.
            if ((entry.mode & 2) && failed)
                entry.result |= 2;
        } else if ((entry.mode & 2) && failed) {
            entry.ready = true;
            entry.result |= 2;
        }
    }
    // A positive count is not enough: a bare hang-up on an entry of mode 0 marks nothing.
    for (const auto& entry : list)
        if (entry.ready)
            return true;
    return false;
}

bool TSPollSet::wait(std::int64_t microseconds) {
    if (entries.empty())
        return false;
    return pollEntries(entries, microseconds);
}

// The outcome shows only in the return value, because the flags are set on copies. A mask of 0
// selects nothing.
bool TSPollSet::waitForModes(std::int64_t microseconds, short mask) {
    TSList<_handle_status> selected;
    for (const auto& entry : entries)
        if (entry.mode & mask)
            selected.push_back(entry);
    // Nothing selected: there is nothing to wait for.
    if (selected.empty())
        return false;
    return pollEntries(selected, microseconds);
}

bool TSPollSet::isReady(int descriptor) const {
    for (const auto& entry : entries)
        if (entry.descriptor == descriptor && entry.ready)
            return true;
    return false;
}

bool TSPollSet::isReadyFor(int descriptor, short mask) const {
    // A mask of 3 needs both bits in the same entry; bits of two entries for one descriptor are
    // not combined.
    for (const auto& entry : entries)
        if (entry.descriptor == descriptor && entry.ready && (entry.result & mask) == mask)
            return true;
    return false;
}

// Keeps the order of adding, and lists a descriptor once for each of its ready entries.
TSList<int> TSPollSet::readyDescriptors() const {
    TSList<int> ready;
    for (const auto& entry : entries)
        if (entry.ready)
            ready.push_back(entry.descriptor);
    return ready;
}

void TSPollSet::clear() {
    entries.clear();
    watchMode = 0;
}
