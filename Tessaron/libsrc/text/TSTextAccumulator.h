// TSTextAccumulator: scratch in which the stream-codec converters collect
// converted text, with the bytes and characters gathered so far and the units
// of a character that is only partly converted.
#ifndef TS_TEXT_ACCUMULATOR_H
#define TS_TEXT_ACCUMULATOR_H

#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSUnicode.h"

struct TSTextAccumulator {
    TSAllocateFunction allocate;
    TSReleaseFunction free;
    int64_t byteCount;
    int64_t characterCount;
    TSCodeUnits pending;
    TSChunkBuffer *buffer;

    // A new accumulator allocated with `allocate`, its chunk buffer made from
    // the same two functions; null when a function is missing or memory runs
    // out. Example: auto *acc = TSTextAccumulator::create(malloc, free);
    static TSTextAccumulator *create(TSAllocateFunction allocate, TSReleaseFunction free);
    // Releases the chunk buffer, then the record; null does nothing.
    static void destroy(TSTextAccumulator *accumulator);
};

#endif
