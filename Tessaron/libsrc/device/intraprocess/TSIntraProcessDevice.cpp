#include "TSIntraProcessDevice.h"

#include <memory>

#include "TSException.h"
#include "TSThreadsFactory.h"
#include "TSTime.h"
#include "intraprocess/TSIntraProcessCore.h"
#include "intraprocess/TSIntraProcessWorld.h"

namespace {

std::unique_ptr<TSCondition> makeCondition(int kind) {
    std::unique_ptr<TSCondition> c(TSThreadsFactory().createConditionWithName(TSString(), kind));
    if (!c)
        throw std::bad_alloc();
    return c;
}

} // namespace

TSIntraProcessDevice::TSIntraProcessDevice(const TSDeviceParameters& parameters, TSIntraProcessWorld* world)
    : theWorld(world), theParameters(parameters) {
    if (theParameters.Protocol.empty() && theWorld != nullptr)
        theParameters.Protocol = theWorld->ProtocolName();
    if (theParameters.Protocol != "IntraProcess")
        TS_THROW("Device does not supported named protocol.", kTSDeviceCodeWrongProtocol, 0);
    if (theParameters.Mode == 0)
        theParameters.Mode = theParameters.Name.empty() ? kTSLinkModeConnect : kTSLinkModeListen;
    else if ((theParameters.Mode & (kTSLinkModeListen | kTSLinkModeConnect)) == 0)
        TS_THROW("This device supports only Listen and Connect modes.", kTSDeviceCodeWrongMode, 0);

    // The conditions are made before the core is touched, so a failure
    // leaves no core and no side behind.
    std::unique_ptr<TSCondition> connected = makeCondition(TSThreadConditionKind);
    std::unique_ptr<TSCondition> read = makeCondition(TSPipeConditionKind);
    if (theParameters.Mode & kTSLinkModeListen) {
        Side = TSIntraProcessCore::kListening;
        theCore = TSIntraProcessCore::createUnique(connected.get(), read.get());
    } else {
        Side = TSIntraProcessCore::kConnecting;
        theCore = TSIntraProcessCore::attachByName(theParameters.Name, connected.get(), read.get());
    }
    connected.release();
    read.release();
    writeStream = &theCore->writeStream(Side);
    readStream = &theCore->readStream(Side);
    peerRecord = &theCore->peerHandlers(Side);
}

TSIntraProcessDevice::~TSIntraProcessDevice() { TSIntraProcessCore::release(theCore, Side); }

TSIntraProcessCore& TSIntraProcessDevice::core() {
    if (theCore == nullptr)
        TS_THROW("Core does not exist.", kTSDeviceCodeMissingState, 0);
    return *theCore;
}

TSIntraProcessWorld& TSIntraProcessDevice::world() {
    if (theWorld == nullptr)
        TS_THROW("World object does not exist.", kTSDeviceCodeNoWorld, 0);
    return *theWorld;
}

bool TSIntraProcessDevice::peerClosedQ() {
    return core().closedFlag(peerSide()).load(std::memory_order_acquire) != 0;
}

bool TSIntraProcessDevice::ConnectReadyQ() { return core().sides() > 1; }

void TSIntraProcessDevice::Connect() {
    TSIntraProcessCore& c = core();
    c.connectedFlag(Side).store(1, std::memory_order_release);
    c.signalConnected(peerSide());
    TSIntraProcessCallbackHandler& own = c.ownHandlers(Side);
    for (;;) {
        if (c.connectedFlag(peerSide()).load(std::memory_order_acquire) != 0)
            return;
        // A peer that came and went will never connect again.
        if (peerClosedQ())
            TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
        if (own.hasYieldFunctionQ()) {
            if (own.callYieldFunction(nullptr) != 0)
                TS_THROW("Backing out of Connect.", kTSDeviceCodeBackOut, 0);
            c.waitConnected(Side, kConnectSliceMicroseconds);
        } else {
            c.waitConnected(Side, -1);
        }
    }
}

void TSIntraProcessDevice::Write(char* windowStart, std::uint64_t count) {
    if (count == 0)
        return;
    TSIntraProcessCore& c = core();
    if (writeStream == nullptr)
        TS_THROW("writeStream does not exist.", kTSDeviceCodeMissingState, 0);
    // Bytes for a peer that is gone would never be read: say so instead.
    if (peerClosedQ())
        TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
    writeStream->commitWrite(windowStart + count);
    c.signalRead(peerSide());
    BytesWrote += count;
}

void TSIntraProcessDevice::WriteWindow(char** window, std::uint64_t* length) {
    if (window == nullptr || length == nullptr)
        TS_THROW("WriteWindow arguments cannot be NULL.", kTSDeviceCodeBadArgument, 0);
    if (writeStream == nullptr)
        TS_THROW("writeStream does not exist.", kTSDeviceCodeMissingState, 0);
    // The window is always there at once: the yield function, when due,
    // still has its say.
    if (core().ownHandlers(Side).callYieldFunctionIfDue() != 0)
        TS_THROW("Backing out of WriteWindow", kTSDeviceCodeBackOut, 0);
    char *start = nullptr, *end = nullptr;
    writeStream->writeWindow(&start, &end);
    *window = start;
    *length = std::uint64_t(end - start);
}

void TSIntraProcessDevice::Read(char** data, std::uint64_t* length) {
    if (data == nullptr || length == nullptr)
        TS_THROW("Arguments cannot be NULL.", kTSDeviceCodeBadArgument, 0);
    if (readStream == nullptr)
        TS_THROW("readStream pointer does not exist", kTSDeviceCodeMissingState, 0);
    TSIntraProcessCore& c = core();
    TSIntraProcessCallbackHandler& own = c.ownHandlers(Side);
    for (;;) {
        // The close flag is read before the stream: a peer commits before it
        // closes, so seeing the close first means every byte is visible.
        bool closed = peerClosedQ();
        char *start = nullptr, *end = nullptr;
        readStream->readWindow(&start, &end);
        if (start != end) {
            // Bytes are handed over once the yield function, when due, has
            // let them: a writer that is always ahead would otherwise never
            // let it see its deadline. Refused, they stay in the stream.
            if (own.callYieldFunctionIfDue() != 0)
                TS_THROW("Backing out of Read", kTSDeviceCodeBackOut, 0);
            *data = start;
            *length = std::uint64_t(end - start);
            return;
        }
        if (closed)
            TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
        bool haveCondition = c.readCondition(Side).load(std::memory_order_acquire) != nullptr;
        if (own.hasYieldFunctionQ()) {
            if (own.callYieldFunction(nullptr) != 0)
                TS_THROW("Backing out of Read", kTSDeviceCodeBackOut, 0);
            if (haveCondition)
                c.waitRead(Side, kReadSliceMicroseconds);
            else
                TSTime::sleepMicroseconds(1000);
        } else if (haveCondition) {
            // Every commit and the peer's close signal this condition after
            // the fact, and nothing resets it between the test above and
            // this wait, so the wait cannot miss them.
            c.waitRead(Side, -1);
        } else {
            TSTime::sleepMicroseconds(1000);
        }
    }
}

void TSIntraProcessDevice::ReadComplete(char* data, std::uint64_t count) {
    if (count == 0)
        return;
    if (readStream == nullptr)
        TS_THROW("readStream pointer does not exist.", kTSDeviceCodeMissingState, 0);
    readStream->consumeTo(data + count);
    // The condition says "input may be waiting": it is cleared once nothing
    // is left to read, not while bytes remain for a poller to see. A commit
    // or a close that came between the test and the reset had its signal
    // skipped (the flag was still set) and then drained: it is given again,
    // so a poller of the descriptor still sees it.
    if (!readStream->readableQ()) {
        TSIntraProcessCore& c = core();
        c.resetRead(Side);
        if (readStream->readableQ() || peerClosedQ())
            c.signalRead(Side);
    }
    BytesRead += count;
}

bool TSIntraProcessDevice::HasDataQ() {
    if (readStream == nullptr)
        TS_THROW("readStream does not exist.", kTSDeviceCodeMissingState, 0);
    bool closed = peerClosedQ();
    if (readStream->readableQ())
        return true;
    if (closed)
        TS_THROW("Peer closed the link.", kTSDeviceCodePeerClosed, 0);
    return false;
}

void TSIntraProcessDevice::WriteMessage(std::uint64_t code, std::uint64_t argument) {
    if (peerRecord == nullptr)
        TS_THROW("Core does not exist.", kTSDeviceCodeMissingState, 0);
    peerRecord->callMessageHandler(code, argument);
}

void TSIntraProcessDevice::ReadMessage(std::uint64_t* code, std::uint64_t* argument) {
    if (code == nullptr || argument == nullptr)
        TS_THROW("ReadMessage arguments cannot be NULL.", kTSDeviceCodeBadArgument, 0);
    *code = 0;
    *argument = 0;
    if (peerRecord != nullptr)
        peerRecord->pendingMessage(code, argument);
}

bool TSIntraProcessDevice::HasMessageQ() { return peerRecord != nullptr && peerRecord->messagePendingQ(); }

void TSIntraProcessDevice::SetMessageHandler(TSMessageHandler handler, void* cookie) {
    core().ownHandlers(Side).setMessageHandler(handler, cookie);
}

void TSIntraProcessDevice::GetMessageHandler(TSMessageHandler* handler, void** cookie) {
    if (handler == nullptr || cookie == nullptr)
        TS_THROW("GetMessageHandler arguments cannot be NULL.", kTSDeviceCodeBadArgument, 0);
    core().ownHandlers(Side).getMessageHandler(handler, cookie);
}

void TSIntraProcessDevice::SetYieldFunction(TSYieldFunction function, void* cookie) {
    core().ownHandlers(Side).setYieldFunction(function, cookie);
}

void TSIntraProcessDevice::GetYieldFunction(TSYieldFunction* function, void** cookie) {
    if (function == nullptr || cookie == nullptr)
        TS_THROW("GetYieldFunction arguments cannot be NULL.", kTSDeviceCodeBadArgument, 0);
    core().ownHandlers(Side).getYieldFunction(function, cookie);
}

const TSString& TSIntraProcessDevice::DeviceName() { return core().queueName(); }

std::uint64_t TSIntraProcessDevice::DeviceNameLength() { return core().queueName().size(); }

std::int32_t TSIntraProcessDevice::Descriptor() {
    TSIntraProcessCore& c = core();
    std::atomic<TSCondition*>& slot = c.readCondition(Side);
    TSCondition* condition = slot.load(std::memory_order_acquire);
    if (condition == nullptr) {
        std::unique_ptr<TSCondition> made = makeCondition(TSPipeConditionKind);
        TSCondition* expected = nullptr;
        if (slot.compare_exchange_strong(expected, made.get()))
            condition = made.release();
        else
            condition = expected;
    }
    return condition->Descriptor();
}

bool TSIntraProcessDevice::AliveQ() { return core().connectedFlag(peerSide()).load() != 0; }

std::int64_t TSIntraProcessDevice::WorldNumber() { return world().WorldNumber(); }
TSString TSIntraProcessDevice::ProtocolName() { return world().ProtocolName(); }
std::int64_t TSIntraProcessDevice::BufferSize() { return world().BufferSize(); }
TSString TSIntraProcessDevice::BuildDate() { return world().BuildDate(); }
TSString TSIntraProcessDevice::BuildTime() { return world().BuildTime(); }

std::ostream& TSIntraProcessDevice::Dump(std::ostream& out) {
    out << "<TSIntraProcessDevice>";
    if (theWorld != nullptr) {
        out << "<TheWorld>";
        theWorld->Dump(out);
        out << "</TheWorld>";
    }
    out << "<TheParameters>" << theParameters << "</TheParameters><Side>" << Side << "</Side><BytesRead>"
        << BytesRead << "</BytesRead><BytesWrote>" << BytesWrote << "</BytesWrote>";
    if (theCore != nullptr) {
        out << "<TheCore>";
        theCore->Dump(out);
        out << "</TheCore>";
    }
    out << "</TSIntraProcessDevice>";
    return out;
}
