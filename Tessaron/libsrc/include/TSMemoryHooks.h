#pragma once
// Process-wide allocation hooks of the link library.
//
// Every byte the library takes comes from the current allocation hook and goes
// back through a release hook. An embedding program may swap both (through the
// environment parameters); blocks made by TSObject::operator new remember the
// release hook that was current when they were made, so a block always goes
// back to the allocator it came from.

#include <cstddef>

using TSMallocFunction = void* (*)(std::size_t);
using TSFreeFunction = void (*)(void*);

// Replaces both hooks. A null function leaves that hook as it was.
// Example: TSSetMemoryHooks(myMalloc, myFree); ... TSResetMemoryHooks();
void TSSetMemoryHooks(TSMallocFunction allocate, TSFreeFunction release);
void TSSetMallocHook(TSMallocFunction allocate);
void TSSetFreeHook(TSFreeFunction release);

// Both hooks back to plain malloc and free.
void TSResetMemoryHooks();

TSMallocFunction TSGetMallocHook();
TSFreeFunction TSGetFreeHook();

// Whether the two are the C library's malloc and free (the hooks' default):
// a block they made may then be grown with realloc, which for a large block
// moves its pages instead of copying its bytes.
bool TSIsPlainAllocator(TSMallocFunction allocate, TSFreeFunction release);

// Raw blocks straight from the hooks, without a header: TSHookMalloc returns
// null when the hook fails (never throws); TSHookFree ignores null.
// Such a block must be freed before the hooks change again.
[[nodiscard]] void* TSHookMalloc(std::size_t bytes);
void TSHookFree(void* block);
