/*
 * Keeps typed values in a singly linked list that allocates and frees through two caller-supplied
 * hooks. Pushes go in at the head, so iteration runs from newest to oldest and the tail holds the
 * oldest entry. A node's kind decides where its value lives: inside the node, in a block copied
 * from the caller, behind a borrowed pointer, or nowhere. Iteration uses one cursor stored in the
 * list; it starts null, so TSValueListRewind has to come before the first Next call, and two loops
 * over one list disturb each other.
 */
#include "TSValueList.h"

#include <cstring>

namespace {

enum : int { kListNull = 1, kListMemory = 2, kListEnd = 3, kNodeEnd = 100 };

// Bytes a kind keeps in place; 0 for kinds stored elsewhere or not at all.
int inPlaceSize(int kind) {
    switch (kind) {
    case 0: case 1: return 2;
    case 2: case 3: case 10: return 4;
    case 4: case 5: case 6: case 7: case 11: case 19: case 20: return 8;
    case 12: return 16;
    case 13: case 14: return 1;
    default: return 0;
    }
}

bool ownsBlock(int kind) { return kind >= 15 && kind <= 17; }

void setError(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

void freeNode(TSValueList* list, TSValueNode* node) {
    // Kind 18 keeps the caller's own pointer in block, so only kinds 15 to 17 may hand it to
    // release.
    if (ownsBlock(node->kind) && node->block != nullptr)
        list->release(node->block);
    list->release(node);
}

void* valueOf(TSValueNode* node) {
    if (inPlaceSize(node->kind) > 0)
        return node->inPlace;
    if ((ownsBlock(node->kind) || node->kind == 18))
        return node->block;
    return nullptr;
}

// Unlinks a node found after `before` (null: the head).
void unlink(TSValueList* list, TSValueNode* before, TSValueNode* node) {
    if (before == nullptr)
        list->head = node->next;
    else
        before->next = node->next;
    // A loop that removes the node it is about to visit goes on with the one after it; otherwise
    // the cursor would point at freed memory.
    if (list->cursor == node)
        list->cursor = node->next;
    --list->count;
    freeNode(list, node);
}

}  // namespace

extern "C" {

// The zero keepList makes TSDisposeValueList release the record as well; TSInitValueList sets 1
// because its record is the caller's storage.
TSValueList* TSNewValueList(TSAllocateHook allocate, TSReleaseHook release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    auto* list = static_cast<TSValueList*>(allocate(sizeof(TSValueList)));
    if (list == nullptr)
        return nullptr;
    *list = TSValueList{allocate, release, 0, 0, nullptr, nullptr};
    return list;
}

size_t TSValueListRecordSize(void) { return sizeof(TSValueList); }

void TSInitValueList(TSValueList* list, TSAllocateHook allocate, TSReleaseHook release) {
    if (list != nullptr)
        *list = TSValueList{allocate, release, 0, 1, nullptr, nullptr};
}

// Answers the new count. With an error pointer a failure code is also the return value, so 2 may
// mean two entries or kListMemory and only *error tells them apart; without one a failure gives 0.
long TSValueListPush(TSValueList* list, short kind, const void* data, long length, int* error) {
    if (list == nullptr) {
        setError(error, kListNull);
        return error != nullptr ? kListNull : 0;
    }
    auto fail = [&] {
        setError(error, kListMemory);
        return error != nullptr ? long(kListMemory) : 0L;
    };
    const int size = inPlaceSize(kind);
    const bool copied = ownsBlock(kind);
    if (list->allocate == nullptr || list->release == nullptr ||
        ((size > 0 || copied) && data == nullptr) || (copied && length < 0))
        return fail();
    auto* node = static_cast<TSValueNode*>(list->allocate(sizeof(TSValueNode)));
    if (node == nullptr)
        return fail();
    std::memset(node, 0, sizeof *node);
    node->kind = kind;
    if (size > 0) {
        std::memcpy(node->inPlace, data, static_cast<std::size_t>(size));
    } else if (copied) {
        // Kind 17 gets a terminating zero that length does not count: 3 bytes of data take a
        // 4-byte block and length stays 3. An empty block still asks for 1 byte, so a null answer
        // means failure.
        std::size_t bytes = static_cast<std::size_t>(length) + (kind == 17 ? 1 : 0);
        node->block = list->allocate(bytes > 0 ? bytes : 1);
        if (node->block == nullptr) {
            // The node is not linked yet, so clearing the list would not free it.
            list->release(node);
            return fail();
        }
        std::memcpy(node->block, data, static_cast<std::size_t>(length));
        if (kind == 17)
            static_cast<char*>(node->block)[length] = '\0';
        node->length = length;
    } else if (kind == 18) {
        node->block = const_cast<void*>(data);
        node->length = length;
    }
    node->next = list->head;
    list->head = node;
    setError(error, 0);
    return static_cast<long>(++list->count);
}

// The list takes over the node and later frees it, and an owned block, with its own release hook,
// so both must come from the matching allocator.
void TSValueListPushNode(TSValueList* list, TSValueNode* node, int* error) {
    if (list == nullptr) {
        setError(error, kListNull);
        return;
    }
    if (node != nullptr) {
        node->next = list->head;
        list->head = node;
        ++list->count;
    }
    setError(error, 0);
}

long TSValueListRemove(TSValueList* list, short kind, const void* value) {
    if (list == nullptr)
        return 0;
    TSValueNode* before = nullptr;
    for (TSValueNode* node = list->head; node != nullptr; before = node, node = node->next) {
        // Values match by address, not content: pass the pointer that TSValueListNext gave. For a
        // kind that stores nothing the address is null, so null removes the newest node of that
        // kind.
        if (node->kind == kind && valueOf(node) == value) {
            unlink(list, before, node);
            return static_cast<long>(list->count);
        }
    }
    return 0;
}

void TSValueListRemoveNode(TSValueList* list, TSValueNode* node) {
    if (list == nullptr || node == nullptr)
        return;
    TSValueNode* before = nullptr;
    for (TSValueNode* at = list->head; at != nullptr; before = at, at = at->next) {
        if (at == node) {
            unlink(list, before, at);
            return;
        }
    }
}

long TSValueListPopLast(TSValueList* list, int* error) {
    if (list == nullptr) {
        setError(error, kListNull);
        return 0;
    }
    setError(error, 0);
    TSValueNode* before = nullptr;
    TSValueNode* node = list->head;
    if (node == nullptr)
        return 0;
    // Pushing A, B, C links C, B, A, so this walk ends at A and 2 is returned.
    while (node->next != nullptr) {
        before = node;
        node = node->next;
    }
    // The count, not the value: the value's storage goes with the node.
    unlink(list, before, node);
    return static_cast<long>(list->count);
}

long TSValueListCount(TSValueList* list) { return list != nullptr ? static_cast<long>(list->count) : 0; }

void TSValueListRewind(TSValueList* list) {
    if (list != nullptr)
        list->cursor = list->head;
}

void* TSValueListNext(TSValueList* list, short* kind, long* length, int* error) {
    if (list == nullptr) {
        setError(error, kListNull);
        return nullptr;
    }
    TSValueNode* node = list->cursor;
    // A null value alone does not mean the end, since kinds without storage also give null; check
    // *error for kListEnd.
    if (node == nullptr) {
        setError(error, kListEnd);
        return nullptr;
    }
    list->cursor = node->next;
    setError(error, 0);
    return TSValueNodeGet(node, kind, length);
}

TSValueNode* TSValueListNextNode(TSValueList* list, int* error) {
    if (list == nullptr) {
        setError(error, kListNull);
        return nullptr;
    }
    TSValueNode* node = list->cursor;
    if (node == nullptr) {
        setError(error, kNodeEnd);
        return nullptr;
    }
    list->cursor = node->next;
    setError(error, 0);
    return node;
}

void TSClearValueList(TSValueList* list) {
    if (list == nullptr)
        return;
    for (TSValueNode* node = list->head; node != nullptr;) {
        // Read before freeNode, which releases the memory holding the link.
        TSValueNode* next = node->next;
        freeNode(list, node);
        node = next;
    }
    list->head = list->cursor = nullptr;
    list->count = 0;
}

void TSDisposeValueList(TSValueList* list) {
    if (list == nullptr)
        return;
    TSClearValueList(list);
    if (list->keepList == 0)
        list->release(list);
}

void* TSValueNodeGet(TSValueNode* node, short* kind, long* length) {
    if (node == nullptr) {
        if (kind != nullptr)
            *kind = -1;
        if (length != nullptr)
            *length = 0;
        return nullptr;
    }
    if (kind != nullptr)
        *kind = node->kind;
    if (length != nullptr)
        *length = static_cast<long>(node->length);
    return valueOf(node);
}

}  // extern "C"
