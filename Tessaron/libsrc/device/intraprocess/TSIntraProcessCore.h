#pragma once
// The shared half of an in-process connection. The listening device makes a
// core under a generated queue name ("xxxxxxx_ipq"); the connecting device
// names that queue and attaches to the same core. Each side writes one
// object stream of the core and reads the other, so the writer's chunk is
// the reader's chunk; the core's conditions wake a side waiting to connect
// or to read.
//
// A process-wide table maps queue names to cores; it and every core's side
// count are guarded by one table lock. Each stream has its own lock, so the
// two sides can work on one stream at once.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "TSCallbackHandlers.h"
#include "TSCondition.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSObjectStream.h"
#include "TSString.h"
#include "TSYieldRecord.h"

// An object stream of 5120-byte chunks with a lock held around each step.
class TSIntraStream : public TSObject {
public:
    static constexpr std::uint64_t kChunkSize = 5120;

    TSIntraStream();
    // A fresh stream and lock reading the other's queue from its position.
    TSIntraStream(TSIntraStream& other);
    TSIntraStream& operator=(const TSIntraStream&) = delete;
    ~TSIntraStream() override;

    // Both out-pointers required, else nothing.
    void writeWindow(char** start, char** end);
    char* writeWindowStart();
    char* writeWindowEnd();
    // Commits the bytes written up to `end` (null: nothing); an end outside
    // the last write window throws "Commit outside the write window." (code 3).
    void commitWrite(char* end);
    void readWindow(char** start, char** end);
    char* readWindowStart();
    char* readWindowEnd();
    // Consumes up to `next`; outside the read window throws "Consume outside
    // the read window." (code 3).
    void consumeTo(char* next);
    // Nothing left to read.
    bool emptyQ();
    // Committed bytes wait in the read window (moves the window on first).
    bool readableQ();


    std::ostream& Dump(std::ostream& out);

private:
    TSObjectStream<char> TheStream;
    TSMutexHandle* TheHandle;
};

// One side's yield function and message handler, with a lock held while
// they are read, written or run.
class TSIntraProcessCallbackHandler : public TSObject {
public:
    TSIntraProcessCallbackHandler();
    TSIntraProcessCallbackHandler(const TSIntraProcessCallbackHandler& other);
    TSIntraProcessCallbackHandler& operator=(const TSIntraProcessCallbackHandler&) = delete;
    ~TSIntraProcessCallbackHandler() override;

    void setYieldFunction(TSYieldFunction function, void* cookie);
    void getYieldFunction(TSYieldFunction* function, void** cookie);
    void setMessageHandler(TSMessageHandler handler, void* cookie);
    void getMessageHandler(TSMessageHandler* handler, void** cookie);
    bool hasYieldFunctionQ();
    bool messagePendingQ();
    void pendingMessage(std::uint64_t* code, std::uint64_t* argument);
    // Runs the handler, if any, on the calling thread.
    void callMessageHandler(std::uint64_t code, std::uint64_t argument);
    // The yield function's answer; 0 without one.
    int callYieldFunction(TSYieldRecord* record);
    // The same when the side's pace says an ask is due, else 0 at once: a
    // reader that always finds bytes, or a writer that always finds room,
    // calls it every time, and it takes the lock only when due.
    int callYieldFunctionIfDue();

    std::ostream& Dump(std::ostream& out);

private:
    TSCallbackHandlers Handler;
    TSMutexHandle* Lock;
    TSYieldPace Pace{};  // when this side last asked its yield function
};

class TSIntraProcessCore : public TSObject {
public:
    // Sides: 1 the listening device, 0 the connecting one.
    static constexpr int kListening = 1;
    static constexpr int kConnecting = 0;

    TSIntraProcessCore(const TSIntraProcessCore&) = delete;
    TSIntraProcessCore& operator=(const TSIntraProcessCore&) = delete;
    ~TSIntraProcessCore() override;

    // A new core under a fresh queue name, attached as the listening side.
    // The conditions become the listening side's (the core owns them).
    static TSIntraProcessCore* createUnique(TSCondition* connected, TSCondition* read);
    // Attaches as the connecting side to the core of that queue name: "Unable
    // to find queue associated with link name." (code 6) when there is none;
    // "Link name already in use." (code 59) when it has had a connecting side.
    static TSIntraProcessCore* attachByName(const TSString& name, TSCondition* connected, TSCondition* read);
    // Detaches one side: it counts as closed from now on and its peer is woken;
    // the last side destroys the core.
    static void release(TSIntraProcessCore* core, int side);

    const TSString& queueName() const { return name; }
    std::int32_t sides();

    TSIntraStream& writeStream(int side) { return side == kListening ? LeftStream : RightStream; }
    TSIntraStream& readStream(int side) { return side == kListening ? RightStream : LeftStream; }
    TSIntraProcessCallbackHandler& ownHandlers(int side) {
        return side == kListening ? ServerHandlers : ClientHandlers;
    }
    TSIntraProcessCallbackHandler& peerHandlers(int side) {
        return side == kListening ? ClientHandlers : ServerHandlers;
    }
    std::atomic<std::uint8_t>& connectedFlag(int side) {
        return side == kListening ? ServerConnected : ClientConnected;
    }
    std::atomic<std::uint8_t>& closedFlag(int side) { return side == kListening ? ServerClosed : ClientClosed; }
    std::atomic<TSCondition*>& connectedCondition(int side) {
        return side == kListening ? ServerConnectedCondition : ClientConnectedCondition;
    }
    std::atomic<TSCondition*>& readCondition(int side) {
        return side == kListening ? ServerReadCondition : ClientReadCondition;
    }
    std::atomic<bool>& readSignalled(int side) {
        return side == kListening ? ServerReadSignalled : ClientReadSignalled;
    }
    TSMutexHandle* signalLock(int side) { return side == kListening ? ServerSignalLock : ClientSignalLock; }

    // Condition calls on one side's condition; a missing condition does
    // nothing (waits answer false at once). A side's read condition is
    // written only when it is not already signalled and drained only when
    // it is, so a busy link makes no system call per window; the flag and
    // the condition change together under the side's signal lock.
    void signalConnected(int side);
    bool waitConnected(int side, std::int64_t microseconds);
    void signalRead(int side);
    bool waitRead(int side, std::int64_t microseconds);
    void resetRead(int side);

    std::ostream& Dump(std::ostream& out);

private:
    explicit TSIntraProcessCore(const TSString& queueName);

    TSString name;
    std::atomic<std::uint8_t> ServerConnected{0};
    std::atomic<std::uint8_t> ClientConnected{0};
    // A side that went away; its peer's reads end once the bytes it committed
    // are read.
    std::atomic<std::uint8_t> ServerClosed{0};
    std::atomic<std::uint8_t> ClientClosed{0};
    std::atomic<TSCondition*> ServerConnectedCondition{nullptr};
    std::atomic<TSCondition*> ClientConnectedCondition{nullptr};
    std::atomic<TSCondition*> ServerReadCondition{nullptr};
    std::atomic<TSCondition*> ClientReadCondition{nullptr};
    // Whether a side's read condition holds a signal not yet taken.
    std::atomic<bool> ServerReadSignalled{false};
    std::atomic<bool> ClientReadSignalled{false};
    // Guard each side's flag together with its read condition.
    TSMutexHandle* ServerSignalLock;
    TSMutexHandle* ClientSignalLock;
    TSIntraStream LeftStream;   // listening side -> connecting side
    TSIntraStream RightStream;  // connecting side -> listening side
    TSIntraProcessCallbackHandler ServerHandlers;
    TSIntraProcessCallbackHandler ClientHandlers;
    std::int32_t sideCount = 1;     // under the table lock
    bool connectorAttached = false; // under the table lock
};

// The process-wide table of cores, started and stopped with the first and
// last environment of the process.
class TSIntraProcessGlobals {
public:
    // Makes the lock and an empty table when missing; NumberOfWorlds to 0; 1.
    static int start();
    // Destroys every core, the table and the lock.
    static void stop();
    static bool startedQ();
    // Queue names in table order (empty when not started).
    static TSList<TSString> queueNames();

    static std::atomic<std::int64_t> NumberOfWorlds;
};
