/*
 * Keeps one world per protocol name in theDevices and turns link requests into devices by asking
 * those worlds. Registration fills the table, both public device calls end in the private create
 * template, which differs only in the question it puts to a world, and destroyWorlds empties the
 * table. Signal handlers are loaded from the worlds present at the time of the call, so
 * registration has to come first.
 */
#include "TSDeviceManager.h"

#include <new>

#include "TSBuiltinWorlds.h"
#include "TSException.h"

TSSmartPointer<TSDeviceManager> TSDeviceManager::create() {
    return TSSmartPointer<TSDeviceManager>(new TSDeviceManager, true);
}

void TSDeviceManager::registerBuiltinWorlds() {
    TSBuiltinWorldList list = TSBuiltinWorlds();
    // The result is dropped on purpose: a name that is already taken does not stop the remaining
    // worlds from being registered, while an exception does.
    for (std::size_t i = 0; i < list.count; ++i)
        (void)registerWorld(list.functions[i]);
}

bool TSDeviceManager::registerWorld(TSDeviceInterfaceFunction function) {
    TSSmartPointer<TSDeviceWorldInstance> world = TSDeviceWorldInstance::create(function);
    try {
        TSString name = world->protocolName();
        if (theDevices.find(name) != theDevices.end()) {
            // Two worlds under one name: the first stays, the second goes now
            // rather than living on unreachable until the process ends.
            world->destroyWorld();
            return false;
        }
        theDevices.emplace(name, world);
    } catch (...) {
        // A world that cannot be registered (no memory for its name or its
        // entry) is destroyed, with whatever threads it started.
        world->destroyWorld();
        throw;
    }
    return true;
}

void TSDeviceManager::loadSignalHandlers(TSSignalHandlerManager& manager) {
    for (const auto& [name, world] : theDevices) {
        // Set afresh for each world, so a world that leaves it untouched counts as a success. The
        // first failure throws, and worlds visited earlier keep whatever they have already loaded.
        std::int64_t error = kTSDeviceOK;
        world->loadSignalHandlers(manager, &error);
        if (error != kTSDeviceOK)
            TS_THROW("Unable to load signal handlers.", 1, 0);
    }
}

TSList<TSString> TSDeviceManager::protocolNames() const {
    TSList<TSString> names;
    for (const auto& entry : theDevices)
        names.push_back(entry.first);
    return names;
}

TSList<TSString> TSDeviceManager::builtinProtocols() {
    return TSList<TSString>{"SharedMemory", "Pipes", "TCPIP", "IntraProcess", "TCP"};
}

template <class Ask>
TSSmartPointer<TSDeviceInstance> TSDeviceManager::create(const TSString& protocol, Ask ask,
                                                         std::int64_t* error) const {
    // This value stands only if the walk below finds none of the default names in the table.
    TSDeviceResult outcome = TSDeviceResult::err(kTSDeviceProtocolUnavailable);
    // An empty name skips the lookup and takes the same path as an unknown one.
    auto named = protocol.empty() ? theDevices.end() : theDevices.find(protocol);
    if (named != theDevices.end()) {
        outcome = ask(*named->second);
    } else {
        for (const TSString& name : builtinProtocols()) {
            auto entry = theDevices.find(name);
            if (entry == theDevices.end())
                continue;
            // Each answer replaces the one before. If SharedMemory refuses with 35 and Pipes
            // answers 40, the walk stops and 40 is reported; if Pipes answers 34 and no later
            // world is registered, the result is 34.
            outcome = ask(*entry->second);
            if (outcome.isOk() ||
                (outcome.error() != kTSDeviceProtocolUnavailable && outcome.error() != kTSDeviceModeUnavailable))
                break;
        }
    }
    if (outcome.isErr()) {
        if (error != nullptr)
            *error = outcome.error();
        return TSDeviceInstance::create();
    }
    if (error != nullptr)
        *error = kTSDeviceOK;
    return outcome.unwrap();
}

TSSmartPointer<TSDeviceInstance> TSDeviceManager::createDeviceFromString(const char* packedParameters,
                                                                         std::int64_t* error) const {
    // Parsed here only to learn the protocol; the world receives the original packed text. Null
    // text gives an empty protocol and so the default walk.
    TSDeviceParameters parameters(packedParameters);
    return create(
        parameters.Protocol,
        [packedParameters](const TSDeviceWorldInstance& world) { return world.createDeviceFromString(packedParameters); },
        error);
}

TSSmartPointer<TSDeviceInstance> TSDeviceManager::createDevice(const TSDeviceParameters& parameters,
                                                               std::int64_t* error) const {
    // The lambda holds this copy by reference, which is sound because create finishes before the
    // copy goes out of scope. Every world asked sees the same object.
    TSDeviceParameters copy(parameters);
    return create(
        copy.Protocol, [&copy](const TSDeviceWorldInstance& world) { return world.createDevice(copy); }, error);
}

void TSDeviceManager::destroyWorlds() {
    // No list of names is made first: this also undoes an environment whose
    // construction ran out of memory, and must not need any.
    while (!theDevices.empty()) {
        // Fetched anew on each round, since erase invalidates the iterator. The world is destroyed
        // while its entry still holds it.
        auto entry = theDevices.begin();
        entry->second->destroyWorld();
        theDevices.erase(entry);
    }
}

std::ostream& TSDeviceManager::print(std::ostream& out) const {
    out << "<TSDeviceManager><theDevices>";
    for (const auto& entry : theDevices)
        out << "<entry>" << entry.first << "</entry>";
    out << "</theDevices></TSDeviceManager>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSDeviceManager& manager) { return manager.print(out); }
