/*
 * Drives a shared-memory link end to end through the device manager: a listener and a connector
 * are made from packed parameters, connect, pass five bytes, and close. Both ends live in this one
 * process, and the connector finds the listener by the name the latter reports. A last step asks
 * for an unknown protocol and expects an error.
 */
#include "TSSharedMemoryDeviceInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "SyncTestSupport.h"
#include "TSDeviceInstance.h"
#include "TSDeviceManager.h"
#include "TSDeviceParameters.h"

namespace {

// In the calls below, mode 2 makes the listening end and mode 4 the connecting one.
TSString packed(const char* protocol, int mode, const std::string& name) {
    TSDeviceParameters parameters;
    parameters.Protocol = protocol;
    parameters.Mode = std::uint64_t(mode);
    parameters.Name = name.c_str();
    return parameters.packedText();
}

// Through the device manager and the request codes, as a link uses it.
TEST(SharedMemoryWorldRequests, ListenWithoutProtocolLandsOnSharedMemory) {
    synctest::TemporaryRoot root;
    ASSERT_TRUE(TSInitializeThreadModule());
    TSSmartPointer<TSDeviceManager> manager = TSDeviceManager::create();
    manager->registerBuiltinWorlds();
    {
        // Starts nonzero, so the check for 0 passes only if the call really stored its result.
        std::int64_t error = -7;
        TSSmartPointer<TSDeviceInstance> listener = manager->createDeviceFromString(packed("", 2, "").c_str(), &error);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(listener->DeviceType(), 2);
        EXPECT_EQ(TSDeviceInstance::publicDeviceType(2), 14);
        const TSString name = listener->DeviceName();
        EXPECT_EQ(name.size(), 9u);

        TSSmartPointer<TSDeviceInstance> connector =
            manager->createDeviceFromString(packed("SharedMemory", 4, name.c_str()).c_str(), &error);
        ASSERT_EQ(error, 0);
        // The two Connect calls wait for each other, so the listener's runs on a second thread
        // while this one connects the other end.
        auto accepted = std::async(std::launch::async, [&] {
            std::int64_t e = -7;
            listener->Connect(&e);
            return e;
        });
        connector->Connect(&error);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(accepted.get(), 0);

        TSDeviceRegion window = connector->WriteWindow(&error);
        ASSERT_EQ(error, 0);
        // The first window is the whole empty ring.
        EXPECT_EQ(window.length, 100000u);
        std::memcpy(window.start, "hello", 5);
        window = connector->Write(window.start, 5, &error);
        EXPECT_EQ(error, 0);
        // 100000 - 5 = 99995: the listener has read nothing yet, so the five bytes still occupy
        // the ring.
        EXPECT_EQ(window.length, 99995u) << "request 12 hands out the next window";
        TSDeviceRegion got = listener->Read(&error);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(std::string(got.start, got.length), "hello");
        listener->ReadComplete(got.start, got.length, &error);
        EXPECT_EQ(error, 0);

        connector = TSSmartPointer<TSDeviceInstance>();  // request 18: closed, message 9 sent
        (void)listener->Read(&error);
        EXPECT_EQ(error, 11) << "the peer closed the link";
    }
    // A world of another protocol refuses with 34; the walk goes on elsewhere.
    std::int64_t error = 0;
    (void)manager->createDeviceFromString(packed("NoSuchProtocol", 2, "x").c_str(), &error);
    EXPECT_NE(error, 0);
    // The listener went out of scope with the block above, so no device outlives its world.
    manager->destroyWorlds();
}

}  // namespace
