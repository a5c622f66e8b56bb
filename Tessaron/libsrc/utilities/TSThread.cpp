#include "TSThread.h"

#include <pthread.h>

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

void TSSetCurrentThreadName(const TSString& name) {
    // A name is only for people reading /proc: failing to give one (even for
    // want of memory, first thing in a new thread) must never end the thread.
    try {
        TSString full = "TS-" + name;
        using SetName = int (*)(pthread_t, const char*);
        TSDLLLoader loader;
        TSDLL self = loader.loadReferenceToThisProcess();
        auto setName = reinterpret_cast<SetName>(self.loadFunctionReference("pthread_setname_np"));
        if (setName != nullptr)
            (void)setName(pthread_self(), full.c_str());
    } catch (...) {
    }
}
