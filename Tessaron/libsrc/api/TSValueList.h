#pragma once
// TSValueList: a small list of typed values with its own allocate and free
// functions (records the library hands out as C data).

#include <cstdint>

#include "tessaron.h"

struct TSValueNode {
    TSValueNode* next;
    std::int64_t length;
    std::int16_t kind;
    alignas(16) unsigned char inPlace[16];  // values up to 128 bits
    void* block;                            // copied blocks and borrowed pointers
};

struct TSValueList {
    TSAllocateHook allocate;
    TSReleaseHook release;
    std::int64_t count;
    std::int32_t keepList;
    TSValueNode* head;
    TSValueNode* cursor;
};
