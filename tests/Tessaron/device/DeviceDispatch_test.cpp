// The class-based interface function: argument checks, the operations each
// request reaches, how thrown codes become results, and text copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeDevice.h"
#include "TSDeviceInterface.h"

namespace device_dispatch_test {
using namespace device_test;

namespace {

// Binds the dispatcher template to the fake classes and gives it the plain four-argument shape, so
// the tests drive it through untyped pointers as a caller of the interface would.
std::int64_t fake(void* object, TSDeviceRequest request, void* first, void* second) {
    return TSClassBasedDeviceInterface<FakeWorld, FakeDevice>(object, request, first, second);
}

struct Fixture : ::testing::Test {
    void SetUp() override {
        // The script is shared by all fakes and outlives a test, so it is reset before the world
        // and device are made.
        script() = Script();
        // World creation takes the address of the slot as its object and stores the new world
        // there; device creation takes the world as its object and stores the handle through its
        // first argument.
        ASSERT_EQ(fake(&world, TSDeviceRequestCreateWorld, nullptr, nullptr), 0);
        ASSERT_EQ(fake(world, TSDeviceRequestCreateDevice, &device, &parameters), 0);
        ASSERT_NE(device, nullptr);
        // Creating the fixture's own world and device may already have recorded calls; clearing
        // them lets the tests count from zero.
        script().calls.clear();
    }
    void TearDown() override {
        // A test that destroys the device itself sets the pointer to null, which keeps it from
        // being destroyed twice. The world goes last, after its device.
        if (device != nullptr) {
            EXPECT_EQ(fake(device, TSDeviceRequestDestroyDevice, nullptr, nullptr), 0);
        }
        EXPECT_EQ(fake(world, TSDeviceRequestDestroyWorld, nullptr, nullptr), 0);
    }
    void* world = nullptr;
    void* device = nullptr;
    TSDeviceParameters parameters;
};

using DeviceDispatch = Fixture;

// Thrown code -> result per request, whether MarkDead ran, and that the
// out-arguments were left as the caller filled them (or, for a window that
// failed after Write took the bytes, answered as no window).
TEST_F(DeviceDispatch, ThrownCodesBecomeResults) {
    struct Case {
        TSDeviceRequest request;
        const char* throwIn;
        int code;
        std::int64_t result;
        bool dead;
        // Write took the bytes and only the window after it failed: the
        // answer is "no window" (null, 0), which the stream asks again for.
        bool noWindow = false;
    };
    // Where a request treats codes 9 and 51 as a back-out, the result is 52 and the device stays
    // alive. On the data requests 35 gives 1 and 44 gives 11, both with MarkDead. Other codes
    // mostly become -1, and the plain queries such as GetDeviceType answer -1 even for 35 or 44.
    // The ReadMessage row that throws in HasMessageQ works because that request asks HasMessageQ
    // first.
    const Case cases[] = {
        {TSDeviceRequestConnect, "Connect", 9, 52, false},
        {TSDeviceRequestConnect, "Connect", 51, 52, false},
        {TSDeviceRequestConnect, "Connect", 35, 1, true},
        {TSDeviceRequestConnect, "Connect", 44, 11, true},
        {TSDeviceRequestConnect, "Connect", 6, -1, false},
        {TSDeviceRequestWrite, "Write", 9, 52, false},
        {TSDeviceRequestWrite, "Write", 51, 52, false},
        {TSDeviceRequestWrite, "Write", 44, 11, true},
        {TSDeviceRequestWrite, "Write", 35, 1, true},
        {TSDeviceRequestWrite, "Write", 3, -1, false},
        {TSDeviceRequestWrite, "WriteWindow", 9, 0, false, true},
        {TSDeviceRequestWrite, "WriteWindow", 44, 0, false, true},
        {TSDeviceRequestWriteWindow, "WriteWindow", 51, 52, false},
        {TSDeviceRequestWriteWindow, "WriteWindow", 44, 11, true},
        {TSDeviceRequestWriteWindow, "WriteWindow", 35, 1, true},
        {TSDeviceRequestHasDataQ, "HasDataQ", 35, 1, true},
        {TSDeviceRequestHasDataQ, "HasDataQ", 44, 11, true},
        {TSDeviceRequestHasDataQ, "HasDataQ", 9, -1, false},
        {TSDeviceRequestRead, "Read", 9, 52, false},
        {TSDeviceRequestRead, "Read", 51, 52, false},
        {TSDeviceRequestRead, "Read", 35, 1, true},
        {TSDeviceRequestRead, "Read", 44, 11, true},
        {TSDeviceRequestRead, "Read", 14, -1, false},
        {TSDeviceRequestReadComplete, "ReadComplete", 35, 1, true},
        {TSDeviceRequestReadComplete, "ReadComplete", 44, 11, true},
        {TSDeviceRequestReadComplete, "ReadComplete", 9, -1, false},
        {TSDeviceRequestWriteMessage, "WriteMessage", 9, 52, false},
        {TSDeviceRequestWriteMessage, "WriteMessage", 44, 11, true},
        {TSDeviceRequestHasMessageQ, "HasMessageQ", 5, 8, false},
        {TSDeviceRequestHasMessageQ, "HasMessageQ", 44, 11, true},
        {TSDeviceRequestReadMessage, "ReadMessage", 51, 52, false},
        {TSDeviceRequestReadMessage, "HasMessageQ", 44, 11, true},
        {TSDeviceRequestGetDeviceType, "DeviceType", 44, -1, false},
        {TSDeviceRequestGetDeviceName, "DeviceName", 5, -1, false},
        {TSDeviceRequestConnectReadyQ, "ConnectReadyQ", 35, -1, false},
        {TSDeviceRequestGetLinkMode, "ListeningQ", 44, -1, false},
    };
    // All rows share one device, so row order matters: a back-out kept by a Write row can answer
    // the next WriteWindow row. The first such row expects 52 in either case.
    for (const Case& c : cases) {
        script().throwIn = c.throwIn;
        script().code = c.code;
        // Without a waiting message, ReadMessage would answer 18 before reaching the operation
        // that is to throw.
        script().hasMessage = true;
        // The count is reset for each row, so the check below sees only what this row caused.
        script().markDead = 0;
        // Both arguments point at filled 16-byte cells; a failure must leave them.
        std::uint64_t first[2], second[2];
        std::memset(first, 0xAA, sizeof first);
        std::memset(second, 0xAA, sizeof second);
        char* start = reinterpret_cast<char*>(first);
        void* firstArgument = c.request == TSDeviceRequestReadComplete ? static_cast<void*>(start) : first;
        if (c.request == TSDeviceRequestWrite || c.request == TSDeviceRequestReadComplete)
            second[0] = 3;  // a count the operation reads
        // Taken after the count is stored, so for Write and ReadComplete the untouched value is 3
        // and for the other requests it is the 0xAA pattern.
        std::uint64_t secondBefore = second[0];
        std::int64_t result = fake(device, c.request, firstArgument, second);
        SCOPED_TRACE(::testing::Message() << "request " << c.request << " " << c.throwIn << " code " << c.code);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(script().markDead, c.dead ? 1 : 0);
        // In these rows Write itself succeeded, so the out-arguments are answered with null and 0
        // and the checks for untouched cells do not apply.
        if (c.noWindow) {
            EXPECT_EQ(first[0], 0u);
            EXPECT_EQ(second[0], 0u);
            continue;
        }
        EXPECT_EQ(first[0], 0xAAAAAAAAAAAAAAAAull);
        EXPECT_EQ(second[0], secondBefore);
    }
}

// A back-out met in the window step of a Write that took its bytes is not
// lost: the next WriteWindow answers it, once, without asking the device.
TEST_F(DeviceDispatch, ABackOutInAWritesWindowStepIsTheNextWindowsAnswer) {
    char* window = nullptr;
    std::uint64_t length = 0;
    ASSERT_EQ(fake(device, TSDeviceRequestWriteWindow, &window, &length), 0);
    // Both back-out codes are tried on the same device, which also shows that the first round
    // leaves nothing behind for the second.
    for (int code : {9, 51}) {
        SCOPED_TRACE(code);
        script().throwIn = "WriteWindow";
        script().code = code;
        std::uint64_t placed = 3;
        // Write takes the 3 bytes and only the window step throws, so the result is 0 with a null
        // window. Reporting the back-out here would suggest that the bytes had not been taken.
        EXPECT_EQ(fake(device, TSDeviceRequestWrite, &window, &placed), 0);
        EXPECT_EQ(window, nullptr);
        // With the throw switched off the device would now hand out a window, so the 52 below can
        // only come from the kept back-out. The unchanged call count confirms that the device was
        // not asked.
        script().throwIn.clear();
        const int asked = script().calls["WriteWindow"];
        EXPECT_EQ(fake(device, TSDeviceRequestWriteWindow, &window, &length), 52);
        EXPECT_EQ(script().calls["WriteWindow"], asked);
        // The kept back-out is used up by one answer, so this request reaches the device again and
        // gets a real window.
        EXPECT_EQ(fake(device, TSDeviceRequestWriteWindow, &window, &length), 0);
        EXPECT_NE(window, nullptr);
    }
    EXPECT_EQ(script().calls["Write"], 2);
}

TEST_F(DeviceDispatch, CreationFailuresMapAndLeaveTheHandle) {
    struct Case {
        int code;
        std::int64_t result;
    };
    // Creation has its own mapping: 54 and 69 both become 34, for example, while 9 and 44, which
    // have special results on a live device, are plain -1 here.
    const Case cases[] = {{5, 8},   {6, 41},  {54, 34}, {55, 35}, {59, 40},
                          {61, 42}, {62, 43}, {69, 34}, {9, -1},  {44, -1}};
    // Both ways of creating a device, from a parameters object and from packed text, must give the
    // same result for each code.
    TSString packed = TSDeviceParameters().packedText();
    for (const Case& c : cases) {
        script().throwIn = "CreateDeviceWithParameters";
        script().code = c.code;
        // A recognisable non-null value that is never dereferenced; finding it again after the
        // call shows that a failure does not write the handle.
        void* handle = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(fake(world, TSDeviceRequestCreateDevice, &handle, &parameters), c.result) << c.code;
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
        EXPECT_EQ(fake(world, TSDeviceRequestCreateDeviceFromString, &handle, packed.data()), c.result) << c.code;
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
    }
    script().throwIn.clear();
    // When the world creates nothing but does not throw, the result is 0 and the handle is
    // overwritten with null. A result of 0 alone therefore does not promise a device.
    script().createsNothing = true;
    void* handle = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(fake(world, TSDeviceRequestCreateDevice, &handle, &parameters), 0);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceDispatch, WorldCreationAndSignalHandlerFailures) {
    // A throwing world constructor gives 8 and leaves the slot as it was, so the caller never
    // holds a half-made world.
    script().worldConstructorThrows = true;
    void* other = reinterpret_cast<void*>(0x99);
    EXPECT_EQ(fake(&other, TSDeviceRequestCreateWorld, nullptr, nullptr), 8);
    EXPECT_EQ(other, reinterpret_cast<void*>(0x99));
    script().worldConstructorThrows = false;
    script().throwIn = "SignalHandlers";
    script().code = 5;
    TSSignalHandlerList* list = nullptr;
    // For signal handlers code 5 becomes 8 and code 4 becomes -1; in both cases the list pointer
    // stays null.
    EXPECT_EQ(fake(world, TSDeviceRequestGetSignalHandlers, &list, nullptr), 8);
    script().code = 4;
    EXPECT_EQ(fake(world, TSDeviceRequestGetSignalHandlers, &list, nullptr), -1);
    EXPECT_EQ(list, nullptr);
}

TEST_F(DeviceDispatch, MissingArgumentsAndUnknownCodesSendNothing) {
    int cell = 0;
    EXPECT_EQ(fake(device, 43, &cell, &cell), -1);
    EXPECT_EQ(fake(device, 0xFFFFFFFFu, &cell, &cell), -1);
    EXPECT_EQ(fake(device, TSDeviceRequestWrite, nullptr, &cell), -1);
    EXPECT_EQ(fake(device, TSDeviceRequestRead, &cell, nullptr), -1);
    EXPECT_EQ(fake(nullptr, TSDeviceRequestConnect, nullptr, nullptr), -1);
    // The class-based function does not serve these request numbers and refuses them even with a
    // live device and both arguments present.
    for (TSDeviceRequest plainOnly : {30u, 31u, 32u, 33u, 34u, 35u, 40u})
        EXPECT_EQ(fake(device, plainOnly, &cell, &cell), -1) << plainOnly;
    // SetUp cleared the record, so an empty one proves that the refusals above happened before any
    // operation of the fake ran.
    EXPECT_TRUE(script().calls.empty());
    // The exception to the null object rule: this request answers 0 even without an object.
    EXPECT_EQ(fake(nullptr, TSDeviceRequestCheckPendingWrite, nullptr, nullptr), 0);
}

TEST_F(DeviceDispatch, AnswersGoToTheRightSlots) {
    std::uint64_t a = 0, b = 0;
    EXPECT_EQ(fake(world, TSDeviceRequestGetWorldNumber, &a, nullptr), 0);
    EXPECT_EQ(a, 6u);
    // The counts show that the request reached WorldNumber and did not also run ProtocolName.
    EXPECT_EQ(script().calls["WorldNumber"], 1);
    EXPECT_EQ(script().calls["ProtocolName"], 0);
    EXPECT_EQ(fake(world, TSDeviceRequestGetBufferSize, &a, &b), 0);
    EXPECT_EQ(a, 100000u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(fake(device, TSDeviceRequestGetDeviceNameSize, &a, nullptr), 0);
    EXPECT_EQ(a, 5u);  // "Fake" and its zero
    EXPECT_EQ(fake(device, TSDeviceRequestGetDeviceWorldNumber, &a, nullptr), 0);
    EXPECT_EQ(a, 6u);
    // Both cells get the same filler, so 2 and 8 must have been written, each to its own slot.
    a = b = 77;
    EXPECT_EQ(fake(device, TSDeviceRequestGetLinkMode, &a, &b), 0);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(fake(device, TSDeviceRequestGetLinkOptions, &a, &b), 0);
    EXPECT_EQ(a, 0x203u);
    EXPECT_EQ(fake(device, TSDeviceRequestHasMessageQ, &a, &b), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    // The descriptor is answered into a 32-bit cell, unlike the 64-bit cells used by the other
    // queries in this test.
    std::int32_t descriptor = 0;
    EXPECT_EQ(fake(device, TSDeviceRequestGetDescriptor, &descriptor, nullptr), 0);
    EXPECT_EQ(descriptor, 17);
    // Write commits and hands out the next window at once.
    char* window = nullptr;
    std::uint64_t length = 0;
    EXPECT_EQ(fake(device, TSDeviceRequestWriteWindow, &window, &length), 0);
    // This cell works both ways: it carries the number of bytes placed in, 3, and the length of
    // the next window out, 64.
    std::uint64_t placed = 3;
    EXPECT_EQ(fake(device, TSDeviceRequestWrite, &window, &placed), 0);
    EXPECT_EQ(placed, 64u);
    EXPECT_EQ(script().calls["Write"], 1);
    // One call comes from the explicit window request and one from inside Write.
    EXPECT_EQ(script().calls["WriteWindow"], 2);
}

TEST_F(DeviceDispatch, ReadMessageWithNothingWaitingAnswersNone) {
    std::uint64_t code = 1, argument = 2;
    // HasMessageQ decides first: with nothing waiting the result is 18, the caller's code stays 1
    // and the device's ReadMessage is not run.
    EXPECT_EQ(fake(device, TSDeviceRequestReadMessage, &code, &argument), 18);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(script().calls["ReadMessage"], 0);
    script().hasMessage = true;
    EXPECT_EQ(fake(device, TSDeviceRequestReadMessage, &code, &argument), 0);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(argument, 9u);
}

// capacity == length: copied without a zero, length written back (request 6
// only); capacity == length - 1: 8 and the buffer untouched.
TEST_F(DeviceDispatch, TextCopies) {
    script().name = "IntraProcess";
    const std::size_t n = script().name.size();
    struct Case {
        void* object;
        TSDeviceRequest request;
        bool storesLength;
    };
    const Case cases[] = {{world, TSDeviceRequestGetProtocolName, true},
                          {device, TSDeviceRequestGetDeviceName, false},
                          {device, TSDeviceRequestGetDeviceProtocolName, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The name has 12 bytes and the buffer 16, so there is room to see a write past the stated
        // capacity.
        std::vector<unsigned char> buffer(n + 4, 0xAA);
        std::uint64_t capacity = n;
        EXPECT_EQ(fake(c.object, c.request, buffer.data(), &capacity), 0);
        EXPECT_EQ(std::memcmp(buffer.data(), "IntraProcess", n), 0);
        EXPECT_EQ(buffer[n], 0xAA);  // no terminating zero past the capacity
        EXPECT_EQ(capacity, n);
        // With capacity 15 the bytes after the name, 12 to 14, are filled with zeros, and byte 15,
        // just past the capacity, keeps its 0xAA.
        capacity = n + 3;
        EXPECT_EQ(fake(c.object, c.request, buffer.data(), &capacity), 0);
        EXPECT_EQ(buffer[n], 0);
        EXPECT_EQ(buffer[n + 2], 0);
        EXPECT_EQ(buffer[n + 3], 0xAA);
        // The world's request writes the length 12 back over the capacity, while the two device
        // requests leave it at 15.
        EXPECT_EQ(capacity, c.storesLength ? n : n + 3);

        std::fill(buffer.begin(), buffer.end(), 0xAA);
        capacity = n - 1;
        EXPECT_EQ(fake(c.object, c.request, buffer.data(), &capacity), 8);
        EXPECT_EQ(capacity, n - 1);
        for (unsigned char byte : buffer)
            ASSERT_EQ(byte, 0xAA);
        // Only the low 32 bits of the capacity count.
        capacity = (std::uint64_t(1) << 32) + (n - 1);
        // The capacity is 2^32 + 11, whose low half is 11, one byte too small for the name. Read
        // as a full 64-bit number it would be ample and the call would succeed.
        EXPECT_EQ(fake(c.object, c.request, buffer.data(), &capacity), 8);
    }
}

TEST_F(DeviceDispatch, DestroyDeletesEvenWhenMarkDeadThrows) {
    // An exception from MarkDead must not stop the deletion, or the device would leak; the request
    // still answers 0 and the destructor count reaches 1.
    script().markDeadThrows = true;
    EXPECT_EQ(fake(device, TSDeviceRequestDestroyDevice, nullptr, nullptr), 0);
    EXPECT_EQ(script().markDead, 1);
    EXPECT_EQ(script().devicesDestroyed, 1);
    // The device is gone, so TearDown must not send a second destroy request.
    device = nullptr;
}

} // namespace
}  // namespace device_dispatch_test
