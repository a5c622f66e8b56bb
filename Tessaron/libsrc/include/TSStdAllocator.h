#pragma once
// TSStdAllocator: the allocator of the library's strings and containers.
//
// Stateless, so every instance is interchangeable. Each block comes from the
// class allocation of TSObject (allocation hook plus a header that keeps the
// release hook), so replacing the hooks reaches every string and container
// node of the library.

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TSObject.h"

template <class T>
class TSStdAllocator : public TSObject {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    template <class U>
    struct rebind {
        using other = TSStdAllocator<U>;
    };

    TSStdAllocator() noexcept = default;
    TSStdAllocator(const TSStdAllocator&) noexcept = default;
    template <class U>
    TSStdAllocator(const TSStdAllocator<U>&) noexcept {}
    TSStdAllocator& operator=(const TSStdAllocator&) noexcept = default;
    ~TSStdAllocator() override = default;

    [[nodiscard]] T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T))
            throwBadAlloc();
        if constexpr (alignof(T) > 16)
            return static_cast<T*>(TSObject::allocateAlignedBlock(count * sizeof(T), alignof(T)));
        else
            return static_cast<T*>(TSObject::allocateBlock(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t) noexcept {
        if constexpr (alignof(T) > 16)
            TSObject::releaseAlignedBlock(block, alignof(T));
        else
            TSObject::releaseBlock(block);
    }

    [[noreturn]] static void throwBadAlloc() { throw std::bad_alloc(); }

    template <class U>
    bool operator==(const TSStdAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const TSStdAllocator<U>&) const noexcept { return false; }
};

// The library's string and containers. Containers that must not follow the
// hooks (a Part says "standard allocator") use the plain std forms instead.
using TSString = std::basic_string<char, std::char_traits<char>, TSStdAllocator<char>>;
using TSStringStream = std::basic_stringstream<char, std::char_traits<char>, TSStdAllocator<char>>;
using TSOStringStream = std::basic_ostringstream<char, std::char_traits<char>, TSStdAllocator<char>>;
template <class T>
using TSVector = std::vector<T, TSStdAllocator<T>>;
template <class T>
using TSList = std::list<T, TSStdAllocator<T>>;
template <class T>
using TSDeque = std::deque<T, TSStdAllocator<T>>;
template <class K, class V, class Less = std::less<K>>
using TSMap = std::map<K, V, Less, TSStdAllocator<std::pair<const K, V>>>;
template <class K, class Less = std::less<K>>
using TSSet = std::set<K, Less, TSStdAllocator<K>>;
