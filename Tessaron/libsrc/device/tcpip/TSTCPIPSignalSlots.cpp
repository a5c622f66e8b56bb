/*
 * Owners claim an entry for a link's two descriptors and release it by index, while shutDownAll
 * walks the same static array, ending connections without closing them.
 */
#include "TSTCPIPSignalSlots.h"

#include <sys/socket.h>

#include <atomic>

namespace {

constexpr int kSlots = 4096;

struct Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> shutDown{false};
    std::atomic<int> data{-1};
    std::atomic<int> mesg{-1};
};

Slot slots[kSlots];

} // namespace

namespace TSTCPIPSignalSlots {

int claim(int data, int mesg) {
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (slots[i].used.compare_exchange_strong(expected, true)) {
            slots[i].shutDown.store(false);
            slots[i].data.store(data);
            slots[i].mesg.store(mesg);
            return i;
        }
    }
    return -1;
}

void release(int slot) {
    if (slot < 0 || slot >= kSlots)
        return;
    // Cleared before the slot is offered again; afterwards, these stores could overwrite a new
    // claimer's descriptors.
    slots[slot].data.store(-1);
    slots[slot].mesg.store(-1);
    slots[slot].used.store(false);
}

bool shutDownQ(int slot) { return slot >= 0 && slot < kSlots && slots[slot].shutDown.load(); }

void shutDownAll() {
    for (Slot& slot : slots) {
        if (!slot.used.load())
            continue;
        int data = slot.data.load(), mesg = slot.mesg.load();
        // Set before the shutdown calls, so an owner woken by the ending connection already finds
        // shutDownQ true.
        slot.shutDown.store(true);
        if (data >= 0)
            (void)::shutdown(data, SHUT_RDWR);
        if (mesg >= 0)
            (void)::shutdown(mesg, SHUT_RDWR);
    }
}

} // namespace TSTCPIPSignalSlots
