#pragma once
// TSTCPIPWorld: the "TCPIP" device world. Besides making devices it keeps
// the process-wide list of TCP/IP devices, an interface thread per world that
// keeps the host's interface table current (for links whose name gives no
// host), and one signal thread per process that reads out-of-band messages
// after SIGIO/SIGURG and hands them to the links' message handlers.
//
// The signal handler itself only stores atomics, shuts down raw
// descriptors and writes a wake pipe: everything else happens on the
// signal thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>

#include "TSDevice.h"
#include "TSInterfaceContainer.h"
#include "TSThread.h"
#include "TSOnce.h"

class TSTCPIPDevice;

class TSTCPIPWorld : public TSDeviceWorld {
public:
    TSTCPIPWorld();
    ~TSTCPIPWorld() override;

    TSDevice* CreateDevice(const char* packedParameters) override;
    TSDevice* CreateDeviceWithParameters(const TSDeviceParameters& parameters) override;
    // SIGIO, SIGURG, SIGSEGV, SIGBUS, SIGHUP, all to handleSignal.
    TSSignalHandlerList* SignalHandlers() override;
    void FreeSignalHandlers(TSSignalHandlerList* list) override;
    std::int64_t WorldNumber() override { return 6; }
    TSString ProtocolName() override { return "TCPIP"; }
    std::int64_t BufferSize() override { return 0; }
    // "TCPIP Device: version(3.0.0) built(<BuildTime>)"
    TSString BuildDate() override;
    // "Dec 14 2026:18:20:00"
    TSString BuildTime() override;
    std::ostream& Dump(std::ostream& out) override;

    // Once per world; later calls do nothing.
    void StartInterfaceThread();
    // The host text and protocol a link without a host uses: the address is
    // chosen under the interface lock, its name looked up outside it.
    void preferredHost(bool ipv6, TSString* host, int* protocol);
    bool interfaceThreadStartedQ() const { return InitializedInterfaceThread.load(); }

    static void handleSignal(int signal);
    // A pass of the signal thread as if SIGIO had come: a message that
    // arrived before its link was marked connected is not left behind.
    static void kick();

    // The process-wide device list, for the devices themselves.
    static void addDevice(TSTCPIPDevice* device);
    // Removes the device and waits until the signal thread lets go of it.
    static void removeDevice(TSTCPIPDevice* device);
    // Number of live worlds, for tests.
    static long worldCountQ();
    // Whether the signal thread runs, for tests.
    static bool signalThreadRunningQ();

private:
    void runInterfaceThread();
    static void StartSignalThread();
    static void runSignalThread();
    static void serviceMessages();

    std::atomic<bool> ShuttingDown{false};
    std::atomic<bool> InitializedInterfaceThread{false};
    TSOnce InterfaceOnce;
    std::unique_ptr<TSInterfaceContainer> InterfaceContainer;
    std::mutex InterfaceMutex;
    std::condition_variable InterfaceCondition;
    std::unique_ptr<TSThread> InterfaceThread;
};
