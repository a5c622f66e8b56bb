/*
 * Creates and destroys the scratch record for converted text, using the caller's two functions for
 * both record and buffer.
 */
#include "TSTextAccumulator.h"

#include <cstring>

TSTextAccumulator *TSTextAccumulator::create(TSAllocateFunction allocate, TSReleaseFunction free) {
    if (!allocate || !free) return nullptr;
    auto *acc = static_cast<TSTextAccumulator *>(allocate(sizeof(TSTextAccumulator)));
    if (!acc) return nullptr;
    // Zeroing gives empty counts and no pending units.
    std::memset(static_cast<void *>(acc), 0, sizeof *acc);
    acc->allocate = allocate;
    acc->free = free;
    TSAllocatorPair *pair = TSAllocatorPair::create(allocate, free);
    int error = 0;
    acc->buffer = pair ? TSChunkBuffer::create(pair, nullptr, 0, nullptr, &error) : nullptr;
    TSAllocatorPair::destroy(pair);
    if (!acc->buffer) {
        free(acc);
        return nullptr;
    }
    return acc;
}

void TSTextAccumulator::destroy(TSTextAccumulator *acc) {
    if (!acc) return;
    // The buffer goes first, since its pointer is in the record.
    TSChunkBuffer::release(acc->buffer);
    acc->free(acc);
}
