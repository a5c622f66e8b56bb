#include "TSThread.h"

#include <pthread.h>

#include <cstring>

#include "TSDLL.h"

TSThread::TSThread(TSThreadFunction function, void* argument) {
    if (function == nullptr)
        TS_THROW("Thread function argument cannot be a NULL pointer.", 1, 0);
    spawn([function, argument] { function(argument); });
}

bool TSThread::join() {
    if (joined.load(std::memory_order_acquire))
        return true;
    try {
        thread.join();
    } catch (const std::system_error& failure) {
        TS_THROW("Error joining TSThread", 4, failure.code().value());
    }
    joined.store(true, std::memory_order_release);
    return true;
}

namespace {

using SetName = int (*)(pthread_t, const char*);

// pthread_setname_np, found once: the look-up walks the symbols of every
// loaded object, which each starting thread would otherwise pay again. A
// look-up that failed (for want of memory) is tried again next time.
SetName setNameFunction() {
    static std::atomic<SetName> found{nullptr};
    SetName function = found.load(std::memory_order_acquire);
    if (function != nullptr)
        return function;
    try {
        TSDLLLoader loader;
        TSDLL self = loader.loadReferenceToThisProcess();
        function = reinterpret_cast<SetName>(self.loadFunctionReference("pthread_setname_np"));
    } catch (...) {
        return nullptr;
    }
    found.store(function, std::memory_order_release);
    return function;
}

}  // namespace

void TSSetCurrentThreadName(const char* name) {
    // A name is only for people reading /proc: failing to give one must
    // never end the thread. It is built on the stack: a thread's first
    // allocation gives it a malloc arena of its own (a fresh mapping), a
    // cost a starting thread should not pay for its name. A name the kernel
    // would refuse (over 15 characters in all) is not offered at all.
    static constexpr char kPrefix[] = "TS-";
    static constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
    static constexpr std::size_t kLongest = 15;
    if (name == nullptr)
        return;
    const std::size_t length = std::strlen(name);
    if (length > kLongest - kPrefixLength)
        return;
    char full[kLongest + 1];
    std::memcpy(full, kPrefix, kPrefixLength);
    std::memcpy(full + kPrefixLength, name, length + 1);
    if (SetName setName = setNameFunction())
        (void)setName(pthread_self(), full);
}

void TSSetCurrentThreadName(const TSString& name) {
    // The length counts as a whole, a NUL inside included.
    if (name.size() <= 15 - 3)
        TSSetCurrentThreadName(name.c_str());
}
