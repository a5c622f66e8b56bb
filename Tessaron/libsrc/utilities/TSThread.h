#pragma once
// TSThread: a library thread over a standard thread, joined exactly once.
//
// The thread starts in the constructor. Deleting one that was started and
// never joined ends the process (the rule of standard threads): every owner
// joins first.

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "TSException.h"
#include "TSObject.h"

using TSThreadFunction = void* (*)(void*);

class TSThread : public TSObject {
public:
    // Runs function(argument). A null function throws "Thread function argument
    // cannot be a NULL pointer." (code 1); a refused start throws "Error
    // spawning TSThread" (code 4, errno = the system error).
    TSThread(TSThreadFunction function, void* argument);

    // Runs any callable without arguments.
    // Example: TSThread worker([&] { TSSetCurrentThreadName("Tailer"); run(); }); worker.join();
    template <class Body, class = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, TSThread> &&
                                                   std::is_invocable_v<std::decay_t<Body>&>>>
    explicit TSThread(Body&& body) {
        if constexpr (std::is_constructible_v<bool, const std::decay_t<Body>&>) {
            if (!static_cast<bool>(body))
                TS_THROW("Thread function argument cannot be a NULL pointer.", 1, 0);
        }
        spawn([callable = std::decay_t<Body>(std::forward<Body>(body))]() mutable { callable(); });
    }

    TSThread(const TSThread&) = delete;
    TSThread& operator=(const TSThread&) = delete;
    ~TSThread() override = default;

    // Joins the first time; later calls return true at once. A failing join
    // throws "Error joining TSThread" (code 4).
    bool join();
    // True until a join has completed.
    bool isJoinable() const { return !joined.load(std::memory_order_acquire); }
    std::thread::id getId() const { return thread.get_id(); }

private:
    template <class Runner>
    void spawn(Runner&& runner) {
        try {
            thread = std::thread(std::forward<Runner>(runner));
        } catch (const std::system_error& failure) {
            TS_THROW("Error spawning TSThread", 4, failure.code().value());
        }
    }

    std::atomic<bool> joined{false};
    std::thread thread;
};

// Base of objects that run thread bodies of their own. The owner selects the
// body (runThread or runSecondThread) before each start; a thread started for
// the object runs the selected one.
class TSThreadableObject : public TSObject {
public:
    using ThreadBody = int (TSThreadableObject::*)();

    TSThreadableObject() = default;
    ~TSThreadableObject() override = default;

    virtual int runThread() { return 0; }
    virtual int runSecondThread() { return 0; }

    void selectThreadBody(ThreadBody body) { selector = body; }
    ThreadBody selectedThreadBody() const { return selector; }
    int runSelectedThreadBody() { return (this->*selector)(); }

private:
    ThreadBody selector = &TSThreadableObject::runThread;
};

// Names the calling thread "TS-" + name through pthread_setname_np, looked up
// at run time. Never fails visibly: a name longer than 15 characters in all,
// or a system without the call, leaves the thread's name as it was.
// Example: TSSetCurrentThreadName("LogWriter");  // shows as "TS-LogWriter"
void TSSetCurrentThreadName(const TSString& name);
// The same for a name in static storage: no allocation in the new thread.
void TSSetCurrentThreadName(const char* name);
