/*
 * Copies the bytes a logged link reads from its device onto a feed link, so that a log can decode
 * them through a view link. Attaching gives the view the logged link's reader state and
 * dictionaries, then puts the tap in the stream's one inputTap slot. From then on arrivals go to
 * the feed, and an end is kept as a code and announced on the wake link. Closing only stops the
 * copying; detaching also empties the slot and frees the tap.
 */
#include "TSLinkLogTap.h"

#include <atomic>

#include "TSDeviceStream.h"
#include "TSLink.h"

struct TSLinkLogTap final : public TSInputTap {
    explicit TSLinkLogTap(TSLINK feedLink) : feed(feedLink) {}

    void arrived(const std::uint8_t* bytes, std::int64_t n) override {
        // Nothing sets open back to true: after a lost block, later bytes would no longer follow
        // on from what the view has read.
        if (n <= 0 || !open.load(std::memory_order_acquire))
            return;
        try {
            TSLinkLock hold(feed);
            int error = 0;
            device_kebab* stream = feed->stream;
            if (stream == nullptr || device_kebab::putBytes(stream, feed->cursor.base, bytes, n, &error) != n ||
                error != 0 || device_kebab::flush(stream, feed->cursor.base) != 0)
                open.store(false, std::memory_order_release);
        } catch (...) {
            // The log loses its read side; the application's read goes on.
            open.store(false, std::memory_order_release);
        }
    }

    void ended(int code) override {
        int none = 0;
        // The first nonzero code wins: after ended(11), a later ended(1) finds 11 and returns
        // without a second wake-up. The code is stored before the put, so whoever wakes can
        // already read it.
        if (!endCode.compare_exchange_strong(none, code, std::memory_order_acq_rel))
            return;
        try {
            TSPutSymbolEscaped(wake, "End");
            TSFlushOutput(wake);
        } catch (...) {
        }
    }

    TSLINK feed;
    TSLINK wake = nullptr;
    std::atomic<bool> open{true};
    std::atomic<int> endCode{0};
};

namespace {

void* pairAllocate(void* data, size_t size) { return static_cast<TSAllocatorPair*>(data)->allocate(size); }
void pairFree(void* data, void* block) { static_cast<TSAllocatorPair*>(data)->deallocate(block); }

}  // namespace

TSLinkLogTap* ts_log_tap_attach(TSLINK logged, TSLINK feed, TSLINK view, TSLINK wake) {
    if (logged == nullptr || feed == nullptr || view == nullptr || wake == nullptr || logged->stream == nullptr)
        return nullptr;
    TSLinkLogTap* tap = nullptr;
    try {
        tap = new TSLinkLogTap(feed);
    } catch (...) {
        return nullptr;
    }
    tap->wake = wake;
    // Held until the tap is installed, so on a thread-safe link no locked read slips in between
    // copying the reader state and the first tapped byte.
    TSLinkLock holdLogged(logged);
    {
        TSLinkLock holdView(view);
        // The wire bytes are the logged link's: its numeric formats and
        // dictionaries decode them. The view starts between tokens, as the
        // bytes it gets start with the next read from the device.
        if (logged->reader.validityTag == TSTokenReader::kValidityTag) {
            TSTokenReader::release(&view->reader);
            if (TSTokenReader::copyFrom(&view->reader, &logged->reader, pairAllocate, pairFree,
                                        &view->linkSet->pair) != 0) {
                delete tap;
                return nullptr;
            }
            TSTokenReader::reset(&view->reader);
            view->symbolDictionary = logged->symbolDictionary;
            view->hasSymbolDictionary = logged->hasSymbolDictionary;
            view->stringDictionary = logged->stringDictionary;
            view->hasStringDictionary = logged->hasStringDictionary;
        }
    }
    TSInputTap* none = nullptr;
    if (!logged->stream->inputTap.compare_exchange_strong(none, tap, std::memory_order_acq_rel)) {
        delete tap;  // another log taps this connection already
        return nullptr;
    }
    return tap;
}

int ts_log_tap_end_code(const TSLinkLogTap* tap) {
    return tap != nullptr ? tap->endCode.load(std::memory_order_acquire) : 0;
}

// An arrival already past its test of open still finishes, and the tap stays installed, so an end
// is still recorded.
void ts_log_tap_close(TSLinkLogTap* tap) {
    if (tap != nullptr)
        tap->open.store(false, std::memory_order_release);
}

void ts_log_tap_detach(TSLINK logged, TSLinkLogTap* tap) {
    if (tap == nullptr)
        return;
    tap->open.store(false, std::memory_order_release);
    if (logged != nullptr && logged->stream != nullptr) {
        // Under the lock every device read holds, so no read is inside the
        // tap when it goes.
        TSLinkLock hold(logged);
        // The exchange overwrites expected when it fails, hence the copy; another tap in the slot
        // is left alone.
        TSInputTap* expected = tap;
        logged->stream->inputTap.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    delete tap;
}
