// Opening links from link options: loopback links, and links on a device
// made by the environment's device manager.
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <string>

#include "TSApiFrame.h"
#include "TSCommandLineWords.h"
#include "TSEnvironment.h"
#include "TSLaunchOverLink.h"
#include "TSLinkOptions.h"
#include "TSOpenLink.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

// The limit counts the six terminators too, so the fields together may hold at most 250 bytes of
// text.
constexpr std::size_t kPackedLimit = 256;
// The word array is one element longer than this, to leave room for the closing null pointer.
constexpr long kMaxStringWords = 32;

void setWord(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

TSLINK openLoopback(TSENV environment, int* error) {
    int made = 0;
    // A loopback link has no device, hence the empty device pointer.
    TSLINK link = TSCreateLinkOnDeviceInstance(environment->linkSet, TSSmartPointer<TSDeviceInstance>(), &made);
    if (link == nullptr) {
        setWord(error, made);
        return nullptr;
    }
    // The mark is set before activation, so ts_activate_link already sees a loopback link.
    TSMarkLoopbackLink(link);
    if (int failed = ts_activate_link(link, &environment->localFeatures)) {
        // The open failed as a whole: its serial number is taken back, and
        // the caller learns why (8 for memory), not just "connection lost".
        TSLink_globals* set = environment->linkSet;
        // The serial is saved first because the link must not be read after TSCloseLink.
        const std::int64_t serial = link->attributes->serial;
        TSCloseLink(link);
        // Given back only while no other link (a link server's) took a later one.
        std::lock_guard<std::mutex> hold(set->setLock);
        // If the failed link had serial 7 and lastSerial is still 7, it goes back to 6. If another
        // link has taken 8 meanwhile, it stays at 8 and 7 remains a gap.
        if (set->lastSerial == serial)
            --set->lastSerial;
        setWord(error, failed);
        return nullptr;
    }
    setWord(error, 0);
    return link;
}

std::string withoutSingleQuotes(const std::string& name) {
    std::string inside(name.size() + 1, '\0');
    // A result of 0 means there is nothing to use from the buffer, and the name is returned as it
    // came.
    if (ts_strip_single_quotes(name.c_str(), inside.data()) == 0)
        return name;
    // The buffer was made for the full name, so it is cut to the text actually written; otherwise
    // the trailing NUL bytes would count as part of the string.
    inside.resize(std::strlen(inside.c_str()));
    return inside;
}

}  // namespace

// The protocol, name, host and authentication must not be null: they are read and turned into
// strings without a check. An absent value is passed as empty text.
TSLINK ts_open_link_on_device(TSENV environment, const char* protocol, std::uint64_t mode, const char* name,
                              const char* host, const char* authentication, std::uint64_t optionWord,
                              int* error, TSEndPoint* dataEndPoint, TSEndPoint* messageEndPoint) {
    setWord(error, kTSErrorUnknown);
    if (environment == nullptr || environment->linkSet == nullptr) {
        setWord(error, kTSErrorNoEnvironment);
        return nullptr;
    }
    // Both end points are needed; one alone is treated as none. A link over accepted end points
    // also skips the launch branch, whatever the mode says.
    bool onEndPoints = dataEndPoint != nullptr && messageEndPoint != nullptr;
    // Only the first five letters are compared, in any case, so "pipes" matches and so does any
    // longer name that begins that way.
    if (!onEndPoints && (mode & kTSModeLaunch) != 0 && strncasecmp(protocol, "Pipes", 5) != 0) {
        // Pipes launches its program itself; any other protocol listens and
        // has the program connect back.
        return ts_launch_over_link(environment, *protocol != '\0' ? protocol : "SharedMemory", name, optionWord,
                                   error);
    }
    std::string packed;
    // Each field is followed by a NUL, even an empty one, so positions stay fixed: "TCPIP", mode
    // 1, name "5000", no host, no authentication and option word 0 take 11 characters and 6
    // terminators, 17 bytes.
    for (const std::string& field : {std::string(protocol), std::to_string(mode), std::string(name),
                                     std::string(host), std::string(authentication), std::to_string(optionWord)}) {
        packed += field;
        packed.push_back('\0');
    }
    // Never cut a name short: a truncated name would open some other link.
    if (packed.size() > kPackedLimit) {
        setWord(error, kTSErrorBadName);
        return nullptr;
    }
    std::int64_t deviceError = 0;
    TSSmartPointer<TSDeviceInstance> device;
    if (onEndPoints) {
        TSDeviceParameters parameters(packed.c_str());
        // The order carries the roles: the data end point goes first, the message end point
        // second.
        parameters.EndPoints.push_back(dataEndPoint);
        parameters.EndPoints.push_back(messageEndPoint);
        device = environment->deviceManager->createDevice(parameters, &deviceError);
    } else {
        device = environment->deviceManager->createDeviceFromString(packed.c_str(), &deviceError);
    }
    // An error code counts as failure even when a device came back with it.
    if (device.isEmpty() || deviceError != 0) {
        setWord(error, deviceError != 0 ? static_cast<int>(deviceError) : kTSErrorUnknown);
        return nullptr;
    }
    std::int64_t nameError = 0;
    // The link takes its name from the device, not from the name argument. openAndPublish depends
    // on this to learn the port, and openFromArguments to tell the user where the link listens.
    TSString deviceName = device->DeviceName(&nameError);
    if (nameError != 0) {
        setWord(error, static_cast<int>(nameError));
        return nullptr;
    }
    int made = 0;
    TSLINK link = TSCreateLinkOnDeviceInstance(environment->linkSet, device, &made);
    if (link == nullptr) {
        setWord(error, made);
        return nullptr;
    }
    std::string linkName = withoutSingleQuotes(std::string(deviceName.c_str()));
    if (TSSetLinkName(link, linkName.c_str()) == nullptr) {
        // The link exists by now, so a failure to name it has to close it as well.
        TSCloseLink(link);
        setWord(error, kTSErrorMemory);
        return nullptr;
    }
    // The environment's default is applied once, when the link is made; changing it later does not
    // reach this link.
    if (environment->defaultYieldFunction != nullptr)
        TSSetDeviceYieldFunction(link, reinterpret_cast<TSYieldFunction>(environment->defaultYieldFunction));
    // The mode is tested as a set of bits, and either of the connecting ones is enough.
    if ((mode & (kTSModeConnect | kTSModeParentConnect)) != 0)
        link->logRole = 1;
    setWord(error, 0);
    return link;
}

namespace {

TSLINK openFromArguments(TSENV environment, long count, char** argv, int* error) {
    setWord(error, 0);
    if (environment == nullptr) {
        setWord(error, kTSErrorNoEnvironment);
        return nullptr;
    }
    TSLinkOptionValues options;
    TSConsumedSet consumed;
    int taken = ts_read_link_options(count, argv, &options, &consumed);
    // These live at function level because the option values can point into the answered words,
    // and they are still read when the link is opened below.
    char answerBuffer[256];
    char* answerWords[20];
    if (taken == 0) {
        if (TSMayInteract(environment, 4) != 0) {
            if ((options.optionWord & kTSDontInteract) != 0) {
                setWord(error, kTSErrorNoArguments);
                return nullptr;
            }
            // At most 19 words are asked for, so the array of 20 keeps an element for the closing
            // null pointer.
            long words = TSRequestArgv(environment, answerWords, 19, answerBuffer, sizeof answerBuffer);
            if (words <= 0) {
                setWord(error, kTSErrorNoArguments);
                return nullptr;
            }
            answerWords[words < 19 ? words : 19] = nullptr;
            if (ts_read_link_options(words, answerWords, &options, &consumed) == 0) {
                setWord(error, kTSErrorNoArguments);
                return nullptr;
            }
        } else {
            if ((options.optionWord & kTSDontInteract) != 0) {
                setWord(error, kTSErrorNoArguments);
                return nullptr;
            }
            // With no options and nobody to ask, the program is taken to have been launched by a
            // parent and connects back to it.
            options.mode = kTSModeParentConnect;
            options.protocol = options.name = options.host = "";
        }
    }
    // A named protocol skips this whole block, including the defaults for the mode.
    if (options.protocol[0] == '\0') {
        if (options.device[0] == '\0' && (options.mode & kTSModeLoopback) != 0) {
            TSLINK link = openLoopback(environment, error);
            if (link != nullptr) {
                char name[32];
                // Serial 7 gives "Loopback7". Eight letters, at most 20 characters of number and
                // the terminator make 29, so the buffer of 32 cannot cut the name.
                std::snprintf(name, sizeof name, "Loopback%lld",
                              static_cast<long long>(link->attributes->serial));
                TSSetLinkName(link, name);
            }
            return link;
        }
        // A name alone means a program to launch, which ts_open_link_on_device does over
        // SharedMemory when no protocol is given; without a name the link connects to the parent.
        if (options.mode == 0)
            options.mode = options.name[0] != '\0' ? kTSModeLaunch : kTSModeParentConnect;
    }
    TSLINK link = ts_open_link_on_device(environment, options.protocol, options.mode, options.name, options.host,
                                         options.authentication, options.optionWord, error);
    // The message is for a listener the user did not name, whose address could not be known
    // otherwise. The mode must be exactly listen, with no other bit set.
    if (link != nullptr && options.mode == kTSModeListen && options.name[0] == '\0' &&
        (options.optionWord & kTSDontInteract) == 0) {
        std::string message = std::string("Link created on: ") + TSGetLinkName(link) + "\n";
        TSAlert(environment, message.c_str());
    }
    return link;
}

}  // namespace

extern "C" {

TSLINK TSOpenLoopbackLink(TSENV environment, int* error) {
    // openLoopback reads both pointers without testing them, so they are checked here.
    if (environment == nullptr || environment->linkSet == nullptr) {
        setWord(error, kTSErrorNoEnvironment);
        return nullptr;
    }
    return TSGuarded(error, static_cast<TSLINK>(nullptr), [&] { return openLoopback(environment, error); });
}

TSLINK TSOpenLinkFromArgs(TSENV environment, int argc, char** argv, int* error) {
    return TSGuarded(error, static_cast<TSLINK>(nullptr),
                     [&] { return openFromArguments(environment, argc, argv, error); });
}

TSLINK TSOpenArgcArgv(TSENV environment, int argc, char** argv, int* error) {
    return TSOpenLinkFromArgs(environment, argc, argv, error);
}

TSLINK TSOpenArgv(TSENV environment, char** first, char** last, int* error) {
    // The last pointer is one past the final word, so last equal to first + 3 means 3 words. Null
    // or reversed pointers count as 0, which is handled like a command line without link options.
    long count = first != nullptr && last != nullptr && last >= first ? static_cast<long>(last - first) : 0;
    return TSGuarded(error, static_cast<TSLINK>(nullptr),
                     [&] { return openFromArguments(environment, count, first, error); });
}

TSLINK TSOpenLinkFromString(TSENV environment, const char* text, int* error) {
    if (text == nullptr) {
        setWord(error, kTSErrorBadArgument);
        return nullptr;
    }
    return TSGuarded(error, static_cast<TSLINK>(nullptr), [&]() -> TSLINK {
        // The words point into this buffer, so it has to outlive the open call and is kept in the
        // same lambda.
        std::string buffer(std::strlen(text) + 1, '\0');
        char* words[kMaxStringWords + 1];
        long count = TSSplitCommandLine(text, buffer.data(), words, kMaxStringWords);
        // Every word counts: dropping the ones past the vector would open a
        // link other than the one asked for.
        if (count > kMaxStringWords) {
            setWord(error, kTSErrorBadArgument);
            return nullptr;
        }
        // The count is at most 32 here, the last index of the 33-element array.
        words[count] = nullptr;
        return openFromArguments(environment, count, words, error);
    });
}

int TSSetEnvironmentYieldFunction(TSENV environment, TSYieldFunction function) {
    if (environment == nullptr)
        return 0;
    // This affects only links opened through ts_open_link_on_device from now on; a null function
    // switches the default off.
    environment->defaultYieldFunction = reinterpret_cast<void*>(function);
    return 1;
}

TSYieldFunction TSEnvironmentYieldFunction(TSENV environment) {
    return environment != nullptr ? reinterpret_cast<TSYieldFunction>(environment->defaultYieldFunction)
                                  : nullptr;
}

int TSGetProtocolNames(TSENV environment, char*** names, int* count) {
    if (environment == nullptr || names == nullptr || count == nullptr)
        return kTSErrorNullArgument;
    return TSGuardedError([&] {
        TSList<TSString> protocols = environment->deviceManager->protocolNames();
        // The array has one pointer more than there are protocols, for the null that ends it.
        // Array and strings are separate blocks, and TSReleaseStringList frees them all.
        char** list = static_cast<char**>(TSHookMalloc(sizeof(char*) * (protocols.size() + 1)));
        if (list == nullptr)
            return int(kTSErrorMemory);
        int made = 0;
        for (const TSString& protocol : protocols) {
            list[made] = static_cast<char*>(TSHookMalloc(protocol.size() + 1));
            if (list[made] == nullptr) {
                // If the third string cannot be allocated, made is 2, so strings 1 and 0 are freed
                // and then the array.
                while (made > 0)
                    TSHookFree(list[--made]);
                TSHookFree(list);
                return int(kTSErrorMemory);
            }
            std::memcpy(list[made], protocol.c_str(), protocol.size() + 1);
            ++made;
        }
        // The caller's names and count are set only after every allocation has succeeded, so a
        // failure leaves them unchanged.
        list[made] = nullptr;
        *names = list;
        *count = made;
        return 0;
    });
}

void TSReleaseStringList(char** list, int count) {
    if (list == nullptr)
        return;
    // The count must be the one TSGetProtocolNames gave, since the loop does not look for the
    // closing null pointer.
    for (int i = 0; i < count; ++i)
        TSHookFree(list[i]);
    TSHookFree(list);
}

}  // extern "C"
