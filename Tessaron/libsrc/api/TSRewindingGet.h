#pragma once
// A get that completes or leaves the link as it found it. It reads under a
// mark of the link's reading position and keeps the caller's bytes before it
// overwrites them; when it fails (a back-out of the yield function
// included), the link reads from where the call began again and the
// caller's bytes are put back, so that the same call again is the retry.
// The array gets, the token's raw bytes and a copy read so. (A skip keeps
// no bytes: it goes on from where it stopped, TSTokenReader::skip.)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "TSLinkIO.h"
#include "TSLinkMark.h"

// Elements a piecewise array get reads between two looks at what it keeps:
// what is kept grows with what was read, never beyond the call's own count.
constexpr std::int64_t kTSRewindingPieceBytes = std::int64_t(256) << 10;

class TSRewindingGet {
public:
    // Captures the link's reading position; the link's lock is held.
    explicit TSRewindingGet(TSLINK link) : link_(link) {
        begun_ = TSLinkMark::capture(&mark_, &link->reader, &link->cursor) == 0 ? 0 : int(kTSErrorMemory);
    }
    ~TSRewindingGet() {
        for (Piece& p : kept_)
            link_->linkSet->pair.deallocate(p.bytes);
        TSLinkMark::release(&link_->cursor, &mark_);
    }
    TSRewindingGet(const TSRewindingGet&) = delete;
    TSRewindingGet& operator=(const TSRewindingGet&) = delete;

    // 0, or 8 when the position could not be captured.
    int begun() const { return begun_; }
    // Keeps the n caller's bytes at `at` that the read is about to
    // overwrite (from the link's allocator); false when memory runs out.
    bool keep(unsigned char* at, std::size_t n) {
        auto* copy = static_cast<unsigned char*>(link_->linkSet->pair.allocate(n));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, at, n);
        try {
            kept_.push_back(Piece{at, copy, n});
        } catch (const std::bad_alloc&) {
            link_->linkSet->pair.deallocate(copy);
            return false;
        }
        return true;
    }
    // Back to where the get began: 0 or the reader's error.
    int rewind() { return TSTokenReader::seekMark(TS_READER(link_), &mark_, 0); }
    // The get's outcome: on failure the link is rewound and the caller's
    // bytes put back. Gives e.
    int finish(int e) {
        if (e == 0)
            return 0;
        (void)rewind();
        for (const Piece& p : kept_)
            std::memcpy(p.at, p.bytes, p.size);
        return e;
    }

private:
    struct Piece {
        unsigned char* at;
        unsigned char* bytes;
        std::size_t size;
    };
    TSLINK link_;
    TSLinkMark mark_;
    std::vector<Piece> kept_;
    int begun_;
};

// read(get) under a TSRewindingGet: its error, with the link as it was when
// it is not 0.
template <class Read>
int ts_rewinding_get(TSLINK link, Read&& read) {
    TSRewindingGet get(link);
    if (int e = get.begun())
        return e;
    return get.finish(read(get));
}
