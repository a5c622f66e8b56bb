// Opening a link over two connections that are already made: a server that
// accepted a peer's data and message connections itself hands them over
// here, and the named world builds its device on them.
#include "TSApiFrame.h"
#include "TSEnvironment.h"
#include "TSLinkOptions.h"
#include "TSOpenLink.h"
#include "tessaron.h"

namespace {

void setWord(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

TSLINK openOnEndPoints(TSENV environment, int argc, char** argv, TSEndPoint* data, TSEndPoint* message,
                       int* error) {
    TSLinkOptionValues options;
    TSConsumedSet consumed;
    // No dialog here: the connections are there already, and only the
    // caller knows what they are for.
    if (argc <= 0 || argv == nullptr || ts_read_link_options(argc, argv, &options, &consumed) == 0) {
        setWord(error, kTSErrorNoArguments);
        return nullptr;
    }
    // Without a protocol the device manager would walk its worlds, and the
    // first to take the link might be one that ignores the end points.
    if (options.protocol[0] == '\0') {
        setWord(error, kTSErrorBadProtocol);
        return nullptr;
    }
    return ts_open_link_on_device(environment, options.protocol, options.mode, options.name, options.host,
                                  options.authentication, options.optionWord, error, data, message);
}

} // namespace

extern "C" {

TSLINK TSOpenLinkOnEndPoints(TSENV environment, int argc, char** argv, TSEndPoint* dataEndPoint,
                             TSEndPoint* messageEndPoint, int* error) {
    setWord(error, 0);
    if (environment == nullptr) {
        setWord(error, kTSErrorNoEnvironment);
        return nullptr;
    }
    if (dataEndPoint == nullptr || messageEndPoint == nullptr) {
        setWord(error, kTSErrorBadArgument);
        return nullptr;
    }
    return TSGuarded(error, static_cast<TSLINK>(nullptr), [&] {
        return openOnEndPoints(environment, argc, argv, dataEndPoint, messageEndPoint, error);
    });
}

} // extern "C"
