// Calls that reach past the token layer to a link's device: information,
// names, yield functions, message handlers and out-of-band messages. A
// loopback link has no device; its stream answers for it.
#include <cstring>
#include <string>

#include "TSApiFrame.h"
#include "TSDeviceStream.h"
#include "TSLink.h"
#include "tessaron.h"

namespace {

constexpr std::int64_t kLoopbackDeviceType = 5;

// Runs call(stream) under the link's lock; failValue for a null link or one
// without a stream.
template <class R, class F>
R onStream(TSLINK link, R failValue, F&& call) {
    if (link == nullptr)
        return failValue;
    return TSGuarded(nullptr, failValue, [&]() -> R {
        TSLinkLock hold(link);
        if (link->stream == nullptr)
            return failValue;
        return call(*link->stream);
    });
}

// A stream without a device is treated as loopback too, so code past this test can use the device
// pointer.
bool isLoopback(const device_kebab& stream) { return stream.loopback != 0 || stream.device.isEmpty(); }

// Fails without writing when the caller's space is under 8 bytes; on success size becomes the 8
// bytes written. memcpy keeps this correct for a buffer that is not aligned for a 64-bit value.
int answerInt64(void* buffer, long* size, std::int64_t value) {
    if (buffer == nullptr || size == nullptr || *size < 8)
        return 0;
    std::memcpy(buffer, &value, 8);
    *size = 8;
    return 1;
}

// For kinds 5 and 8 the caller's argument is replaced by the stream's output position at the time
// of sending. This reads link->stream, so it belongs inside onStream, which has checked the
// pointer and holds the lock.
std::int64_t messageArgument(TSLINK link, int kind, int given) {
    if (kind == 5 || kind == 8)
        return device_kebab::outputPosition(link->stream);
    return given;
}

int send(TSLINK link, int kind, std::int64_t argument) {
    return onStream(link, 0, [&](device_kebab& stream) {
        std::int64_t value = messageArgument(link, kind, static_cast<int>(argument));
        if (isLoopback(stream)) {
            // A loopback stream has room for one message: sending 3 and then 4 before a read
            // leaves only 4.
            stream.loopbackMessage = kind;
            stream.loopbackArgument = value;
            return 1;
        }
        std::int64_t error = 0;
        stream.device->WriteMessage(kind, value, &error);
        return error == 0 ? 1 : 0;
    });
}

}  // namespace

extern "C" {

int TSDeviceInformation(TSLINK link, unsigned int selector, void* buffer, long* size) {
    return onStream(link, 0, [&](device_kebab& stream) -> int {
        if (!isLoopback(stream)) {
            if (size == nullptr || *size < 0)
                return 0;
            // For a real device the selector, buffer and size go through unchanged and the device
            // decides; the switch below answers only for loopback.
            std::int64_t error = stream.device->Information(selector, buffer, static_cast<std::uint64_t>(*size));
            return error == 0 ? 1 : 0;
        }
        switch (selector) {
        case kTSSelectorDeviceType:
            return answerInt64(buffer, size, kLoopbackDeviceType);
        case kTSSelectorLinkMode:
            return answerInt64(buffer, size, 1);
        case kTSSelectorLinkOptions:
            return answerInt64(buffer, size, 0);
        case kTSSelectorLoopbackDescriptor: {
            TSCondition* condition = device_kebab::inputConditionOf(&stream);
            if (condition == nullptr || buffer == nullptr || size == nullptr || *size < 4)
                return 0;
            // This answer is a 32-bit descriptor, so 4 bytes are enough here, while the answers
            // through answerInt64 need 8.
            std::int32_t descriptor = condition->Descriptor();
            std::memcpy(buffer, &descriptor, 4);
            *size = 4;
            return 1;
        }
        case kTSSelectorProtocolName:
            // A loopback link has no protocol name to give: the call succeeds with size 0, and the
            // buffer is left as it was.
            if (size != nullptr)
                *size = 0;
            return 1;
        default:
            return 0;
        }
    });
}

int TSGetLowLevelLinkName(TSLINK link, char** name) {
    if (name == nullptr)
        return 0;
    return onStream(link, 0, [&](device_kebab& stream) -> int {
        std::string text;
        if (isLoopback(stream)) {
            text = "loopback-" + std::to_string(stream.loopbackNumber);
        } else {
            std::int64_t error = 0;
            TSString deviceName = stream.device->DeviceName(&error);
            if (error != 0)
                return 0;
            text.assign(deviceName.c_str(), deviceName.size());
        }
        // The name is allocated through the hooks, so it must be given back through
        // TSDisposeLowLevelLinkName and not with free. The caller's pointer is set only on
        // success.
        char* copy = static_cast<char*>(TSHookMalloc(text.size() + 1));
        if (copy == nullptr) {
            link->setError(kTSErrorMemory);
            return 0;
        }
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *name = copy;
        return 1;
    });
}

// The link only decides whether to free at all; with a null link the block stays allocated.
void TSDisposeLowLevelLinkName(TSLINK link, char* name) {
    if (link != nullptr)
        TSHookFree(name);
}

int TSSetDeviceYieldFunction(TSLINK link, TSYieldFunction function) {
    return onStream(link, 0, [&](device_kebab& stream) -> int {
        if (stream.loopback != 0)
            return 0;
        // A stream that is not loopback but has no device reports success though nothing is
        // stored; TSSetDeviceMessageHandler refuses both cases.
        if (stream.device.isEmpty())
            return 1;
        std::int64_t error = 0;
        stream.device->SetYieldFunction(function, link, &error);
        return error == 0 ? 1 : 0;
    });
}

// A null result can mean that no function is set, that the link is loopback or that the device
// failed; the caller cannot tell these apart.
TSYieldFunction TSDeviceYieldFunction(TSLINK link) {
    return onStream(link, static_cast<TSYieldFunction>(nullptr), [&](device_kebab& stream) -> TSYieldFunction {
        if (isLoopback(stream))
            return nullptr;
        std::int64_t error = 0;
        TSYieldFunction function = stream.device->GetYieldFunction(&error);
        return error == 0 ? function : nullptr;
    });
}

TSYieldFunction TSGetDeviceYieldFunction(TSLINK link) { return TSDeviceYieldFunction(link); }

int TSSetDeviceMessageHandler(TSLINK link, TSMessageHandler handler) {
    return onStream(link, 0, [&](device_kebab& stream) -> int {
        if (isLoopback(stream))
            return 0;
        std::int64_t error = 0;
        stream.device->SetMessageHandler(handler, link, &error);
        return error == 0 ? 1 : 0;
    });
}

TSMessageHandler TSDeviceMessageHandler(TSLINK link) {
    return onStream(link, static_cast<TSMessageHandler>(nullptr), [&](device_kebab& stream) -> TSMessageHandler {
        if (isLoopback(stream))
            return nullptr;
        std::int64_t error = 0;
        TSMessageHandler handler = stream.device->GetMessageHandler(&error);
        return error == 0 ? handler : nullptr;
    });
}

TSMessageHandler TSGetDeviceMessageHandler(TSLINK link) { return TSDeviceMessageHandler(link); }

int TSSendMessage(TSLINK link, int kind) {
    if (kind < 0)
        return 0;
    return send(link, kind, 0);
}

int TSSendMessageWithArgument(TSLINK link, int kind, int argument) {
    if (kind < 0 || argument < 0)
        return 0;
    return send(link, kind, argument);
}

int TSReceiveMessage(TSLINK link, int* kind, int* argument) {
    return onStream(link, 0, [&](device_kebab& stream) -> int {
        std::int64_t code = 0, value = 0;
        if (isLoopback(stream)) {
            // 0 in loopbackMessage is the mark for an empty slot.
            if (stream.loopbackMessage == 0)
                return 0;
            code = stream.loopbackMessage;
            value = stream.loopbackArgument;
            // Emptying the slot makes each message readable once.
            stream.loopbackMessage = stream.loopbackArgument = 0;
        } else {
            std::int64_t error = 0;
            TSDeviceMessage message = stream.device->ReadMessage(&error);
            // No message gives 0 and leaves kind and argument untouched. Another device error
            // gives -1, but the two values are filled in before that.
            if (error == kTSErrorNoMessage)
                return 0;
            code = message.code;
            value = message.argument;
            if (kind != nullptr)
                *kind = static_cast<int>(code);
            if (argument != nullptr)
                *argument = static_cast<int>(value);
            return error == 0 ? 1 : -1;
        }
        if (kind != nullptr)
            *kind = static_cast<int>(code);
        if (argument != nullptr)
            *argument = static_cast<int>(value);
        return 1;
    });
}

int TSMessageReady(TSLINK link) {
    return onStream(link, 0, [&](device_kebab& stream) -> int {
        // On loopback this only looks at the slot; TSReceiveMessage is what empties it.
        if (isLoopback(stream))
            return stream.loopbackMessage != 0 ? 1 : 0;
        std::int64_t error = 0;
        bool waiting = stream.device->HasMessageQ(&error);
        return waiting && error == 0 ? 1 : 0;
    });
}

}  // extern "C"
