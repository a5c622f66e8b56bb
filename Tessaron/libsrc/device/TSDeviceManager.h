#pragma once
// TSDeviceManager: an environment's table of device worlds by protocol name.
// It registers the built-in worlds, installs their signal handlers, makes
// devices for links, and destroys the worlds when the environment ends.
//
// A link that names a registered protocol goes to that world alone. One that
// names none, or a name no world is registered under, walks the default list
// ("SharedMemory", "Pipes", "TCPIP", "IntraProcess", "TCP"), skipping names
// without a world and going on past refusals 34 (protocol) and 35 (mode);
// any other answer ends the walk. When no world takes the link, the answer
// is the last refusal, or 34 when no world was asked.
//
// The table is written only under the process-wide environment lock
// (registration and teardown) and read without a lock while links open.

#include <cstdint>
#include <ostream>

#include "TSDeviceInstance.h"
#include "TSDeviceParameters.h"
#include "TSDeviceRequest.h"
#include "TSDeviceWorldInstance.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSString.h"

class TSSignalHandlerManager;

class TSDeviceManager : public TSObject {
public:
    TSDeviceManager() = default;
    TSDeviceManager(const TSDeviceManager&) = delete;
    TSDeviceManager& operator=(const TSDeviceManager&) = delete;
    // Releases the entries; the worlds stay (destroyWorlds destroys them).
    ~TSDeviceManager() override = default;

    // An empty manager in a thread-safe holder that owns it.
    static TSSmartPointer<TSDeviceManager> create();

    // Makes every built-in world (TSBuiltinWorlds.h) and files it under the
    // name it answers; an exception from making a world passes on.
    void registerBuiltinWorlds();
    // Makes one world and files it; a name already present keeps its entry
    // and the new world is destroyed at once. Answers whether it was filed.
    bool registerWorld(TSDeviceInterfaceFunction function);
    // Throws "Unable to load signal handlers." (code 1) when a world fails.
    void loadSignalHandlers(TSSignalHandlerManager& manager);
    // The registered names in table order.
    TSList<TSString> protocolNames() const;
    // The device for a link, or an empty instance with the refusal in *error
    // (0 on success).
    // Example: int64_t err; auto dev = manager->createDeviceFromString(packed.c_str(), &err);
    TSSmartPointer<TSDeviceInstance> createDeviceFromString(const char* packedParameters, std::int64_t* error) const;
    TSSmartPointer<TSDeviceInstance> createDevice(const TSDeviceParameters& parameters, std::int64_t* error) const;
    // Request 1 to every world, then the table is empty.
    void destroyWorlds();

    // The default search order, made afresh on each call.
    static TSList<TSString> builtinProtocols();

    std::ostream& print(std::ostream& out) const;

private:
    template <class Ask>
    TSSmartPointer<TSDeviceInstance> create(const TSString& protocol, Ask ask, std::int64_t* error) const;

    TSMap<TSString, TSSmartPointer<TSDeviceWorldInstance>> theDevices;
};

std::ostream& operator<<(std::ostream& out, const TSDeviceManager& manager);
