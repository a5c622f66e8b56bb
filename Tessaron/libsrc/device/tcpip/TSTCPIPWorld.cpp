#include "TSTCPIPWorld.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "TSException.h"
#include "TSLinuxInterfaceContainer.h"
#include "TSNetworkInspector.h"
#include "TSStdAllocator.h"
#include "TSTCPIPDevice.h"
#include "TSTCPIPSignalSlots.h"
#include "TSYieldRecord.h"
#include "TSOnce.h"

namespace {

// Process-wide state of every world. The mutex and the list outlive every
// world: a device destroyed after its world (the link core may order it so)
// still finds them.
std::mutex worldsMutex;
std::vector<TSTCPIPDevice*>* devices = nullptr;
long worldCount = 0;
TSThread* signalThread = nullptr;
std::atomic<int> pendingSignal{0};
std::atomic<bool> signalThreadStop{false};
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};

void wake() {
    int descriptor = wakeWrite.load();
    if (descriptor >= 0) {
        char byte = 1;
        int saved = errno;
        (void)!::write(descriptor, &byte, 1);
        errno = saved;
    }
}

void makeWakePipe() {
    if (wakeRead.load() >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        TS_THROW("Unable to allocate signal thread condition.", 5, errno);
    wakeRead.store(ends[0]);
    wakeWrite.store(ends[1]);
}

void closeWakePipe() {
    int r = wakeRead.exchange(-1), w = wakeWrite.exchange(-1);
    if (r >= 0)
        ::close(r);
    if (w >= 0)
        ::close(w);
}

} // namespace

TSTCPIPWorld::TSTCPIPWorld() {
    std::lock_guard<std::mutex> hold(worldsMutex);
    if (devices == nullptr)
        devices = new std::vector<TSTCPIPDevice*>();
    ++worldCount;
    if (signalThread == nullptr) {
        try {
            StartSignalThread();
        } catch (...) {
            // A world that could not start leaves nothing open behind it.
            if (--worldCount == 0)
                closeWakePipe();
            throw;
        }
    }
}

TSTCPIPWorld::~TSTCPIPWorld() {
    ShuttingDown.store(true);
    if (InterfaceThread) {
        {
            std::lock_guard<std::mutex> hold(InterfaceMutex);
            InterfaceCondition.notify_all();
        }
        try {
            InterfaceThread->join();
        } catch (const TSException&) {
        }
        InterfaceThread.reset();
    }
    InterfaceContainer.reset();

    TSThread* ending = nullptr;
    {
        std::lock_guard<std::mutex> hold(worldsMutex);
        if (--worldCount == 0) {
            ending = signalThread;
            signalThread = nullptr;
            signalThreadStop.store(true);
            wake();
        }
    }
    if (ending != nullptr) {
        try {
            ending->join();
        } catch (const TSException&) {
        }
        delete ending;
        std::lock_guard<std::mutex> hold(worldsMutex);
        pendingSignal.store(0);
        if (worldCount == 0) {
            closeWakePipe();
            // Devices that outlive the last world keep the list.
            if (devices != nullptr && devices->empty()) {
                delete devices;
                devices = nullptr;
            }
        }
    }
}

TSDevice* TSTCPIPWorld::CreateDevice(const char* packedParameters) {
    TSTCPIPDevice* device = new TSTCPIPDevice(packedParameters, this);
    addDevice(device);
    return device;
}

TSDevice* TSTCPIPWorld::CreateDeviceWithParameters(const TSDeviceParameters& parameters) {
    TSTCPIPDevice* device = new TSTCPIPDevice(parameters, this);
    addDevice(device);
    return device;
}

void TSTCPIPWorld::addDevice(TSTCPIPDevice* device) {
    std::lock_guard<std::mutex> hold(worldsMutex);
    if (devices == nullptr)
        devices = new std::vector<TSTCPIPDevice*>();
    devices->push_back(device);
}

void TSTCPIPWorld::removeDevice(TSTCPIPDevice* device) {
    {
        std::lock_guard<std::mutex> hold(worldsMutex);
        if (devices != nullptr) {
            auto at = std::find(devices->begin(), devices->end(), device);
            if (at != devices->end())
                devices->erase(at);
            if (devices->empty() && worldCount == 0) {
                delete devices;
                devices = nullptr;
            }
        }
    }
    // The signal thread pins the devices it calls handlers on outside the
    // list's lock; it can no longer find this one, so the pins only go down.
    while (device->Pins.load() > 0)
        ::usleep(1000);
}

long TSTCPIPWorld::worldCountQ() {
    std::lock_guard<std::mutex> hold(worldsMutex);
    return worldCount;
}

bool TSTCPIPWorld::signalThreadRunningQ() {
    std::lock_guard<std::mutex> hold(worldsMutex);
    return signalThread != nullptr;
}

TSSignalHandlerList* TSTCPIPWorld::SignalHandlers() {
    void* block = TSObject::allocateBlock(sizeof(TSSignalHandlerList));
    TSSignalHandlerList* list = ::new (block) TSSignalHandlerList();
    try {
        for (int number : {SIGIO, SIGURG, SIGSEGV, SIGBUS, SIGHUP})
            list->push_back(TSSignalHandler(number, &TSTCPIPWorld::handleSignal, false, false, true));
    } catch (...) {
        FreeSignalHandlers(list);
        throw;
    }
    return list;
}

void TSTCPIPWorld::FreeSignalHandlers(TSSignalHandlerList* list) {
    if (list == nullptr)
        return;
    list->~TSSignalHandlerList();
    TSObject::releaseBlock(list);
}

TSString TSTCPIPWorld::BuildTime() { return TSString(__DATE__) + ":" + __TIME__; }

TSString TSTCPIPWorld::BuildDate() {
    TSOStringStream text;
    text << "TCPIP Device: version(" << kTSTCPIPVersionMajor << "." << kTSTCPIPVersionMinor << "."
         << kTSTCPIPVersionRevision << ") built(" << BuildTime() << ")";
    return text.str();
}

std::ostream& TSTCPIPWorld::Dump(std::ostream& out) {
    out << "<TSTCPIPWorld><Id>" << BuildDate() << "</Id><InitializedInterfaceThread>"
        << int(InitializedInterfaceThread.load()) << "</InitializedInterfaceThread></TSTCPIPWorld>";
    return out;
}

void TSTCPIPWorld::StartInterfaceThread() {
    InterfaceOnce.call([this] {
        InterfaceContainer.reset(TSLinuxInterfaceContainer::create());
        std::lock_guard<std::mutex> hold(InterfaceMutex);
        InterfaceThread = std::make_unique<TSThread>([this] { runInterfaceThread(); });
        InitializedInterfaceThread.store(true);
    });
}

void TSTCPIPWorld::runInterfaceThread() {
    TSSetCurrentThreadName("TCPIP-IPInterfaceThread");
    std::unique_lock<std::mutex> hold(InterfaceMutex);
    while (!ShuttingDown.load()) {
        try {
            if (InterfaceContainer->interfacesChanged())
                InterfaceContainer->reload();
        } catch (const TSException&) {
            // the old table serves until the next look
        }
        if (InterfaceCondition.wait_for(hold, std::chrono::seconds(20), [this] { return ShuttingDown.load(); }))
            break;
    }
}

void TSTCPIPWorld::preferredHost(bool ipv6, TSString* host, int* protocol) {
    StartInterfaceThread();
    TSNetworkInspector inspector;
    TSNetworkInspector::Choice choice;
    {
        std::lock_guard<std::mutex> hold(InterfaceMutex);
        choice = inspector.chooseAddress(*InterfaceContainer, ipv6);
    }
    // A reverse look-up may take seconds; the interface thread must not wait for it.
    TSNetworkInspector::Result result = inspector.hostText(choice);
    *host = result.host;
    *protocol = result.protocol;
}

void TSTCPIPWorld::StartSignalThread() {
    makeWakePipe();
    signalThreadStop.store(false);
    pendingSignal.store(0);
    signalThread = new TSThread([] { runSignalThread(); });
}

void TSTCPIPWorld::handleSignal(int signal) {
    switch (signal) {
    case SIGHUP:
    case SIGBUS:
    case SIGSEGV:
        // Only on the way to the default action: the signal-handler manager
        // runs none of the worlds' handlers for a signal the program ignores
        // or handles itself, so those programs keep their links. Peers see
        // their connections end; the descriptors stay ours until their
        // owners close them, so no number is closed twice.
        TSTCPIPSignalSlots::shutDownAll();
        return;
    case SIGURG:
    case SIGIO:
        pendingSignal.store(signal);
        wake();
        return;
    default:
        return;
    }
}

void TSTCPIPWorld::kick() {
    pendingSignal.store(SIGIO);
    wake();
}

void TSTCPIPWorld::runSignalThread() {
    TSSetCurrentThreadName("TCPIP-SignalHandler");
    int descriptor = wakeRead.load();
    while (!signalThreadStop.load()) {
        pollfd waitFor{descriptor, POLLIN, 0};
        int ready = ::poll(&waitFor, 1, -1);
        if (ready < 0 && errno != EINTR)
            break;
        char bytes[64];
        while (::read(descriptor, bytes, sizeof bytes) > 0) {
        }
        if (signalThreadStop.load())
            break;
        int taken = pendingSignal.exchange(0);
        if (taken == SIGIO || taken == SIGURG)
            serviceMessages();
    }
}

void TSTCPIPWorld::serviceMessages() {
    // The set is rebuilt on every pass from the devices that are connected
    // now, so nothing of a destroyed device is kept.
    std::vector<TSTCPIPDevice*> ready;
    {
        std::lock_guard<std::mutex> hold(worldsMutex);
        if (devices == nullptr || devices->empty())
            return;
        std::vector<pollfd> set;
        std::vector<TSTCPIPDevice*> owners;
        for (TSTCPIPDevice* device : *devices) {
            int descriptor = device->messageDescriptor();
            if (device->connectedQ() && descriptor >= 0) {
                set.push_back(pollfd{descriptor, POLLIN, 0});
                owners.push_back(device);
            }
        }
        if (set.empty() || ::poll(set.data(), set.size(), 0) <= 0)
            return;
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (set[i].revents != 0) {
                owners[i]->Pins.fetch_add(1);
                ready.push_back(owners[i]);
            }
        }
    }
    // Handlers run outside the list's lock: a handler may open or close links.
    for (TSTCPIPDevice* device : ready) {
        try {
            for (;;) {
                if (!device->connectedQ() || device->closedQ())
                    break;
                // Without a handler the message stays on its connection for
                // the link's own read or a handler installed later; only the
                // peer's close and code 1 are taken, since they end the link.
                TSMessageHandler handler = device->messageHandler();
                void* cookie = device->messageCookie();
                std::uint32_t code = 0, argument = 0;
                if (!device->readMessageNoWait(&code, &argument, handler == nullptr))
                    break;
                if (code == kTSTCPIPCloseCode) {
                    device->peerClosed();
                    break;
                }
                if (code == 1) {
                    device->markLost();
                    break;
                }
                if (handler != nullptr)
                    TSCallMessageHandler(handler, cookie, code, argument);
            }
        } catch (const TSException&) {
            // Only this link is lost; the others are served on.
            device->markLost();
        }
        device->Pins.fetch_sub(1);
    }
}
