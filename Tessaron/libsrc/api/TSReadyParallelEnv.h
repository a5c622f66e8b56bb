#pragma once
// readyParallelEnv: an environment's record of the descriptors its waits
// over several links poll. The array grows to the largest wait seen and is
// kept between calls. Each wait works on its own copy of the poll records
// (on the stack up to 20 links), and the shared array changes only under
// the record's mutex, so several threads may wait through one environment.

#include <cstdint>
#include <mutex>

#include "TSObject.h"

class readyParallelEnv : public TSObject {
public:
    static constexpr std::int64_t kInitialCapacity = 20;

    readyParallelEnv() = default;
    ~readyParallelEnv() override;
    readyParallelEnv(const readyParallelEnv&) = delete;
    readyParallelEnv& operator=(const readyParallelEnv&) = delete;

    // A record with room for 20 links; null when memory runs out.
    static readyParallelEnv* create();
    static void dispose(readyParallelEnv* record);
    // The same for a record in caller storage: 0, or 8.
    static int init(readyParallelEnv* record);
    static void clear(readyParallelEnv* record);

    // Records the descriptors of one wait, growing the array to n first;
    // false (and no array kept) when it cannot grow.
    bool record(const std::int32_t* descriptors, std::int64_t n);
    std::int64_t capacity() const;

private:
    mutable std::mutex mutex;
    std::int64_t slots = 0;
    std::int32_t* descriptors = nullptr;
};
