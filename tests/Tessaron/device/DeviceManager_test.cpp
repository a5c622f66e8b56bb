// The device manager with scripted plain worlds: registration, the default
// protocol walk, a named protocol, teardown; and the world instance's edges.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "FailureSupport.h"
#include "TSDeviceManager.h"
#include "TSDeviceWorldInstance.h"

namespace {

// Scripted plain world N: its name, what it answers to requests 0, 2 and 3,
// and how often each request reached it.
struct PlainWorld {
    std::string name;
    // A non-zero answer is returned before any handle is stored, so it takes precedence over
    // storesDevice.
    std::int64_t createAnswer = 0;
    std::int64_t initAnswer = 0;
    // When false, creation answers 0 without storing a handle, the contradiction that
    // WorldInstanceEdges tests.
    bool storesDevice = true;
    std::map<TSDeviceRequest, int> calls;
    // The count doubles as the device object: its address is the handle given out, so destroying a
    // device lowers the count of the right world.
    int devicesAlive = 0;
};
// The interface functions are plain pointers that carry no state, so their scripts live here at
// fixed addresses and each function finds its own by its template number.
std::array<PlainWorld, 5> worlds;

template <int N>
std::int64_t plain(void* object, TSDeviceRequest request, void* first, void* second) {
    PlainWorld& w = worlds[N];
    // Counted before anything is decided, so refused requests show up as well.
    ++w.calls[request];
    switch (request) {
    case TSDeviceRequestCreateWorld:
        *static_cast<void**>(object) = &w;
        return w.initAnswer;
    case TSDeviceRequestGetProtocolName: {
        auto* capacity = static_cast<std::uint64_t*>(second);
        // A name exactly as long as the capacity is accepted and fills the buffer, leaving no
        // terminating zero; one byte more answers 8 and writes nothing.
        if (w.name.size() > *capacity)
            return 8;
        std::memset(first, 0, *capacity);
        std::memcpy(first, w.name.data(), w.name.size());
        *capacity = w.name.size();
        return 0;
    }
    case TSDeviceRequestCreateDeviceFromString:
    case TSDeviceRequestCreateDevice:
        if (w.createAnswer != 0)
            return w.createAnswer;
        if (w.storesDevice) {
            *static_cast<void**>(first) = &w.devicesAlive;
            ++w.devicesAlive;
        }
        return 0;
    case TSDeviceRequestDestroyDevice:
        // The handle is the address of devicesAlive, so it is read back as an int and lowered.
        --*static_cast<int*>(object);
        return 0;
    case TSDeviceRequestGetDeviceType:
        *static_cast<std::int64_t*>(first) = 2;
        return 0;
    // Every other request, DestroyWorld among them, succeeds and leaves only its count as a trace.
    default:
        return 0;
    }
}

const TSDeviceInterfaceFunction functions[] = {plain<0>, plain<1>, plain<2>, plain<3>, plain<4>};

struct Manager : ::testing::Test {
    void SetUp() override {
        // The worlds are global, so scripts and counts would carry over into the next test without
        // this reset.
        for (PlainWorld& w : worlds)
            w = PlainWorld();
    }
    // Registers worlds 0.. under the given names.
    TSSmartPointer<TSDeviceManager> make(std::vector<std::string> names) {
        TSSmartPointer<TSDeviceManager> m = TSDeviceManager::create();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The name has to be set before registration, because registerWorld files the world
            // under the name it answers and refuses a name already taken.
            worlds[i].name = names[i];
            EXPECT_TRUE(m->registerWorld(functions[i]));
        }
        return m;
    }
    static TSString packed(const char* protocol, std::uint64_t mode) {
        TSDeviceParameters p;
        p.Protocol = protocol;
        p.Mode = mode;
        return p.packedText();
    }
};

TEST_F(Manager, DefaultWalkGoesPastRefusals) {
    auto m = make({"SharedMemory", "Pipes", "TCPIP"});
    // 34 and 35 both count as refusals that let the walk go on, so the third world gets its turn
    // and its success replaces them with error 0.
    worlds[0].createAnswer = 34;
    worlds[1].createAnswer = 35;
    std::int64_t error = -7;
    auto device = m->createDeviceFromString(packed("", 2).c_str(), &error);
    EXPECT_EQ(error, 0);
    ASSERT_FALSE(device->emptyQ());
    // The instance holds the world's own handle together with the interface function it came from,
    // which is what later requests are sent to.
    EXPECT_EQ(device->handles().first, &worlds[2].devicesAlive);
    EXPECT_EQ(device->handles().second, functions[2]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(worlds[i].calls[TSDeviceRequestCreateDeviceFromString], 1) << i;
    // Letting go of the last holder sends the destroy request, exactly once.
    device.release();
    EXPECT_EQ(worlds[2].devicesAlive, 0);  // the last holder destroyed it
    EXPECT_EQ(worlds[2].calls[TSDeviceRequestDestroyDevice], 1);
}

TEST_F(Manager, OtherErrorsStopTheWalk) {
    auto m = make({"SharedMemory", "Pipes", "TCPIP"});
    // 8 is not a refusal, so the walk ends here. The other two worlds would have accepted, yet
    // they are never asked.
    worlds[0].createAnswer = 8;
    std::int64_t error = 0;
    auto device = m->createDeviceFromString(packed("", 4).c_str(), &error);
    EXPECT_EQ(error, 8);
    EXPECT_TRUE(device->emptyQ());
    EXPECT_EQ(worlds[1].calls[TSDeviceRequestCreateDeviceFromString], 0);
    EXPECT_EQ(worlds[2].calls[TSDeviceRequestCreateDeviceFromString], 0);
}

TEST_F(Manager, NoWorldTakesTheLink) {
    // An unregistered name walks every world; names without a world are
    // skipped; all refuse.
    auto m = make({"Pipes", "IntraProcess"});
    worlds[0].createAnswer = 34;
    worlds[1].createAnswer = 34;
    std::int64_t error = 0;
    EXPECT_TRUE(m->createDeviceFromString(packed("NoSuch", 2).c_str(), &error)->emptyQ());
    EXPECT_EQ(error, 34);
    EXPECT_EQ(worlds[0].calls[TSDeviceRequestCreateDeviceFromString], 1);
    EXPECT_EQ(worlds[1].calls[TSDeviceRequestCreateDeviceFromString], 1);
    // The last refusal is the answer; with no world at all it is 34.
    worlds[1].createAnswer = 35;
    // Pipes still refuses with 34 and IntraProcess now with 35; the reported 35 shows that a later
    // refusal replaces an earlier one.
    EXPECT_TRUE(m->createDevice(TSDeviceParameters(packed("", 8).c_str()), &error)->emptyQ());
    EXPECT_EQ(error, 35);
    auto none = TSDeviceManager::create();
    EXPECT_TRUE(none->createDeviceFromString(packed("", 2).c_str(), &error)->emptyQ());
    EXPECT_EQ(error, 34);
}

TEST_F(Manager, NamedProtocolAsksThatWorldAlone) {
    auto m = make({"SharedMemory", "Pipes", "TCPIP"});
    // TCPIP would accept the link, but a refusal by the named world is final and its 35 comes back
    // unchanged.
    worlds[1].createAnswer = 35;
    std::int64_t error = 0;
    EXPECT_TRUE(m->createDeviceFromString(packed("Pipes", 2).c_str(), &error)->emptyQ());
    EXPECT_EQ(error, 35);
    EXPECT_EQ(worlds[0].calls[TSDeviceRequestCreateDeviceFromString], 0);
    EXPECT_EQ(worlds[2].calls[TSDeviceRequestCreateDeviceFromString], 0);
    TSDeviceParameters p;
    p.Protocol = "TCPIP";
    // The parameters object goes out as CreateDevice and not as the string request, so the two
    // kinds are counted separately.
    auto device = m->createDevice(p, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(worlds[2].calls[TSDeviceRequestCreateDevice], 1);
    EXPECT_EQ(worlds[0].calls[TSDeviceRequestCreateDevice], 0);
}

TEST_F(Manager, NamesOrderDumpAndTeardown) {
    auto m = make({"TCPIP", "SharedMemory", "IntraProcess", "TCP"});
    std::vector<std::string> names;
    for (const TSString& n : m->protocolNames())
        names.emplace_back(n.c_str());
    // The names come back sorted, not in the order of registration, and a name that begins
    // another, such as TCP, comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"IntraProcess", "SharedMemory", "TCP", "TCPIP"}));
    EXPECT_EQ(found_test::dumpOf(*m), "<TSDeviceManager><theDevices><entry>IntraProcess</entry>"
                                      "<entry>SharedMemory</entry><entry>TCP</entry><entry>TCPIP</entry>"
                                      "</theDevices></TSDeviceManager>");
    // A second world under a taken name is refused and destroyed at once.
    worlds[4].name = "TCP";
    EXPECT_FALSE(m->registerWorld(plain<4>));
    EXPECT_EQ(worlds[4].calls[TSDeviceRequestDestroyWorld], 1);
    // Clearing the count separates the destroy sent on refusal from teardown: destroyWorlds must
    // reach the four registered worlds once each and the refused one not at all.
    worlds[4].calls.clear();
    m->destroyWorlds();
    EXPECT_TRUE(m->protocolNames().empty());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(worlds[i].calls[TSDeviceRequestDestroyWorld], i == 4 ? 0 : 1) << i;
}

TEST_F(Manager, WorldInstanceEdges) {
    // The fake stores its world pointer even when initialization fails, so the constructor has to
    // go by the answer and not by the pointer.
    worlds[0].initAnswer = 8;
    EXPECT_EQ(found_test::failureMessage([] { TSDeviceWorldInstance w(plain<0>); }), "Unable to initialize world");
    EXPECT_EQ(found_test::failureMessage([] { TSDeviceWorldInstance w(nullptr); }),
              "worldInit method has a NULL interface function");
    worlds[0].initAnswer = 0;
    TSDeviceWorldInstance w(plain<0>);
    std::int64_t error = 0;
    // The fake refuses 513 bytes with 8 but accepts 512, so the instance offers 512 bytes. A name
    // that fills them leaves no room for a zero and is reported as 7.
    worlds[0].name = std::string(512, 'n');
    EXPECT_EQ(w.protocolName(&error), "");
    EXPECT_EQ(error, 7);
    worlds[0].name = std::string(513, 'n');
    EXPECT_EQ(w.protocolName(&error), "");
    EXPECT_EQ(error, 8);
    worlds[0].name = "Pipes";
    EXPECT_EQ(w.protocolName(&error), "Pipes");
    EXPECT_EQ(error, 0);
    worlds[0].storesDevice = false;
    int code = 0;
    // Success without a device is treated as an exception with code 1, whereas an ordinary
    // refusal, as with 35 below, comes back as an Err result that throws only when unwrapped.
    EXPECT_EQ(found_test::failureMessage([&] { w.createDeviceFromString(packed("", 2).c_str()); }, &code),
              "Unexpected NULL device object with TSEOK error code");
    EXPECT_EQ(code, 1);
    worlds[0].createAnswer = 35;
    TSDeviceResult refused = w.createDevice(TSDeviceParameters());
    EXPECT_TRUE(refused.isErr());
    EXPECT_EQ(refused.error(), 35);
    EXPECT_EQ(found_test::failureMessage([&] { refused.unwrap(); }), "TSResult: unwrap() on an Err value");
}

TEST_F(Manager, DeviceInstanceQueries) {
    // Empty instances send nothing and say -1.
    auto empty = TSDeviceInstance::create();
    std::int64_t error = 0;
    EXPECT_EQ(empty->DeviceName(&error), "");
    EXPECT_EQ(error, -1);
    EXPECT_FALSE(empty->ConnectReadyQ(&error));
    EXPECT_EQ(error, -1);
    std::int64_t buffer = 0;
    EXPECT_EQ(empty->Information(kTSSelectorDeviceType, &buffer, 8), -1);

    worlds[0].name = "SharedMemory";
    TSDeviceWorldInstance w(plain<0>);
    auto device = w.createDevice(TSDeviceParameters()).unwrap();
    // Forgets the requests sent while the device was being created, so the final count covers the
    // queries alone.
    worlds[0].calls.clear();
    // The public type replaces the internal one (2 -> 14).
    EXPECT_EQ(device->Information(kTSSelectorDeviceType, &buffer, 8), 0);
    EXPECT_EQ(buffer, 14);
    // Operation numbers, unknown selectors and short buffers send nothing.
    for (std::uint32_t selector : {0u, 1u, 3u, 16u, 21u, 34u, 0x80000003u, 0x80000004u, 0xC0000006u})
        EXPECT_EQ(device->Information(selector, &buffer, 8), -1) << selector;
    // One byte too few is already refused: the type needs 8 bytes and the descriptor 4.
    EXPECT_EQ(device->Information(kTSSelectorDeviceType, &buffer, 7), -1);
    EXPECT_EQ(device->Information(kTSSelectorIntraProcessDescriptor, &buffer, 3), -1);
    // calls is a map, so its size is the number of different requests that arrived; a refused
    // selector that got through as another request would raise it.
    EXPECT_EQ(worlds[0].calls.size(), 1u);  // only the one type query above
    TSDeviceRequest request = 0;
    // The lookup is static and needs no device. The request starts at 0, so the value compared
    // below must come from the lookup.
    ASSERT_TRUE(TSDeviceInstance::requestForSelector(kTSSelectorBuildDate, &request));
    EXPECT_EQ(request, TSDeviceRequestGetDeviceBuildDate);
}

} // namespace
