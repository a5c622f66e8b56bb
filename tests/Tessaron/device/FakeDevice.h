/*
 * Overrides answer with fixed values, and tests steer them through one shared Script that script()
 * returns. Operations that can be scripted call step first, so a chosen failure leaves
 * out-parameters unwritten and creates nothing. Devices come from FakeWorld's two create calls,
 * the packed-text one going through the other. The Script lives as long as the process and nothing
 * here resets it, so a test that relies on counts must first put it into a known state.
 */
#pragma once
// A scripted device and world for the dispatch and manager tests: every
// operation counts its calls and throws a chosen TSException code when the
// script names it.

#include <cstring>
#include <map>
#include <string>

#include "TSDevice.h"
#include "TSException.h"

namespace device_test {

struct Script {
    std::string throwIn;  // operation that throws
    int code = 0;
    std::map<std::string, int> calls;
    // Counted apart from `calls`, because MarkDead does not go through step and so cannot be
    // failed by naming it in throwIn.
    int markDead = 0;
    bool markDeadThrows = false;
    int devicesDestroyed = 0;
    int worldsDestroyed = 0;
    bool hasMessage = false;
    bool worldConstructorThrows = false;
    bool createsNothing = false;
    TSString name = "Fake";
    std::uint64_t nextWindowLength = 64;
};

inline Script& script() {
    // An inline function has one static shared by all source files that include this header, so a
    // test and the fakes see the same script.
    static Script s;
    return s;
}

inline void step(const char* operation) {
    Script& s = script();
    // The count goes up before the throw, so a call that fails is counted as well.
    ++s.calls[operation];
    if (s.throwIn == operation)
        TS_THROW("scripted failure", s.code, 0);
}

class FakeDevice : public TSDevice {
public:
    ~FakeDevice() override { ++script().devicesDestroyed; }
    // The comma operator runs step first and then yields the value, so a scripted throw leaves
    // before there is an answer.
    bool ConnectReadyQ() override { return step("ConnectReadyQ"), true; }
    void Connect() override { step("Connect"); }
    void Write(char*, std::uint64_t) override { step("Write"); }
    void WriteWindow(char** w, std::uint64_t* n) override {
        step("WriteWindow");
        *w = window;
        *n = script().nextWindowLength;
    }
    void Read(char** d, std::uint64_t* n) override {
        step("Read");
        *d = window;
        *n = 5;
    }
    void ReadComplete(char*, std::uint64_t) override { step("ReadComplete"); }
    bool HasDataQ() override { return step("HasDataQ"), true; }
    void WriteMessage(std::uint64_t, std::uint64_t) override { step("WriteMessage"); }
    void ReadMessage(std::uint64_t* c, std::uint64_t* a) override {
        step("ReadMessage");
        *c = 7;
        *a = 9;
    }
    bool HasMessageQ() override { return step("HasMessageQ"), script().hasMessage; }
    void SetMessageHandler(TSMessageHandler, void*) override { step("SetMessageHandler"); }
    void GetMessageHandler(TSMessageHandler* h, void** c) override {
        step("GetMessageHandler");
        *h = nullptr;
        *c = nullptr;
    }
    void SetYieldFunction(TSYieldFunction, void*) override { step("SetYieldFunction"); }
    void GetYieldFunction(TSYieldFunction* f, void** c) override {
        step("GetYieldFunction");
        *f = nullptr;
        *c = nullptr;
    }
    std::int64_t DeviceType() override { return step("DeviceType"), 6; }
    const TSString& DeviceName() override { return step("DeviceName"), script().name; }
    std::uint64_t DeviceNameLength() override { return step("DeviceNameLength"), script().name.size(); }
    std::int32_t Descriptor() override { return step("Descriptor"), 17; }
    bool AliveQ() override { return true; }
    bool ListeningQ() override { return step("ListeningQ"), true; }
    std::uint64_t LinkOptions() override { return step("LinkOptions"), 0x203; }
    // The name given to step has a Device prefix, which lets a script tell this call from the
    // world's WorldNumber. The same holds for the protocol name, buffer size and build date.
    std::int64_t WorldNumber() override { return step("DeviceWorldNumber"), 6; }
    TSString ProtocolName() override { return step("DeviceProtocolName"), script().name; }
    std::int64_t BufferSize() override { return step("DeviceBufferSize"), 4096; }
    TSString BuildDate() override { return step("DeviceBuildDate"), "built"; }
    TSString BuildTime() override { return "time"; }
    void MarkDead() override {
        ++script().markDead;
        if (script().markDeadThrows)
            TS_THROW("mark dead failed", 1, 0);
    }
    std::ostream& Dump(std::ostream& out) override { return out << "<FakeDevice/>"; }

    char window[64] = {};
};

class FakeWorld : public TSDeviceWorld {
public:
    // When the constructor throws, the destructor does not run, so worldsDestroyed does not change
    // for that world.
    FakeWorld() {
        if (script().worldConstructorThrows)
            TS_THROW("no world", 5, 0);
    }
    ~FakeWorld() override { ++script().worldsDestroyed; }
    TSDevice* CreateDevice(const char* packed) override {
        step("CreateDevice");
        // One call here counts under both operation names, and a script that fails
        // CreateDeviceWithParameters fails this path too.
        return CreateDeviceWithParameters(TSDeviceParameters(packed));
    }
    TSDevice* CreateDeviceWithParameters(const TSDeviceParameters&) override {
        step("CreateDeviceWithParameters");
        return script().createsNothing ? nullptr : new FakeDevice;
    }
    TSSignalHandlerList* SignalHandlers() override { return step("SignalHandlers"), new TSSignalHandlerList; }
    void FreeSignalHandlers(TSSignalHandlerList* list) override {
        step("FreeSignalHandlers");
        delete list;
    }
    std::int64_t WorldNumber() override { return step("WorldNumber"), 6; }
    TSString ProtocolName() override { return step("ProtocolName"), script().name; }
    // Differs from the 4096 that the device reports, so a test can tell which of the two answered.
    std::int64_t BufferSize() override { return step("BufferSize"), 100000; }
    TSString BuildDate() override { return step("BuildDate"), "world built"; }
    TSString BuildTime() override { return "time"; }
    std::ostream& Dump(std::ostream& out) override { return out << "<FakeWorld/>"; }
};

} // namespace device_test
