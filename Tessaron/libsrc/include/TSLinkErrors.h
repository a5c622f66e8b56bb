#pragma once
// The link library's error numbers and their messages: one table, used by the
// message functions, the interface frame and the tests. Code names a number
// by its constant (kTSErrorPeerClosed), never by its digits.
//
// Numbers without a row (the closed link's 999, the parameter errors 28 to
// 31) have a constant but no message; their text is composed as "Error N".

#include <cstdint>

// X(constant, number, message)
#define TS_LINK_ERROR_TABLE(X)                                                                      \
    X(kTSErrorNone, 0, "No Tessaron problem encountered.")                                          \
    X(kTSErrorConnectionLost, 1, "Tessaron connection was lost.")                                   \
    X(kTSErrorInconsistentData, 2, "Tessaron received inconsistent data.")                          \
    X(kTSErrorGetSequence, 3, "TSGet out of sequence.")                                             \
    X(kTSErrorBadToken, 4, "TSPutNext received a bad token.")                                       \
    X(kTSErrorPutSequence, 5, "TSPut out of sequence.")                                             \
    X(kTSErrorPutDataOverflow, 6, "TSPutData buffer overflow.")                                     \
    X(kTSErrorMachineNumberOverflow, 7, "Tessaron machine number overflow.")                        \
    X(kTSErrorMemory, 8, "Tessaron process out of memory.")                                         \
    X(kTSErrorAcceptFailed, 9, "Tessaron could not accept socket connection.")                      \
    X(kTSErrorDeferred, 10, "Deferred Tessaron connection is still unconnected.")                   \
    X(kTSErrorEndPacketCall, 21, "Unexpected or missing call of TSEndPacket.")                      \
    X(kTSErrorUnreadPacketData, 22, "TSNextPacket called while the current packet has unread data.") \
    X(kTSErrorUnknownPacketHead, 23, "TSNextPacket read in an unknown packet head.")                \
    X(kTSErrorPacketEnd, 24, "Encountered unexpected end of Tessaron packet.")                      \
    X(kTSErrorAborted, 25, "Tessaron put or get was aborted before affecting the link.")           \
    X(kTSErrorPeerClosed, 11,                                                                       \
      "Connected Tessaron program has closed the link, but there might still be data underway.")   \
    X(kTSErrorNoEnvironment, 32, "Uninitialized Tessaron environment.")                             \
    X(kTSErrorNoArguments, 33, "Insufficient arguments to open a Tessaron link.")                   \
    X(kTSErrorBadProtocol, 34, "Unavailable Tessaron protocol specified.")                          \
    X(kTSErrorBadMode, 35, "Tessaron connection mode unavailable.")                                 \
    X(kTSErrorLaunchUnsupported, 36, "Tessaron executable launch unsupported.")                     \
    X(kTSErrorLaunchAgain, 37, "Cannot launch Tessaron program again from the same file")           \
    X(kTSErrorLaunchMemory, 38, "Insufficient memory to launch Tessaron program.")                  \
    X(kTSErrorNoParent, 39, "Tessaron found no parent link to connect to.")                         \
    X(kTSErrorNameTaken, 40, "Tessaron linkname already in use.")                                   \
    X(kTSErrorNotListening, 41, "Specified Tessaron linkname was not found to be listening.")       \
    X(kTSErrorBadName, 42, "Tessaron linkname missing or malformed.")                               \
    X(kTSErrorBadLocation, 43, "Tessaron location unreachable or not in the proper form.")          \
    X(kTSErrorResource, 44, "Tessaron resource missing or unavailable.")                            \
    X(kTSErrorLaunchLibrary, 45,                                                                    \
      "Tessaron program failed to launch because a resource or library was missing.")              \
    X(kTSErrorNoExecutable, 46, "Could not find Tessaron executable")                               \
    X(kTSErrorConvertTo, 48, "Unable to convert from given character encoding to Tessaron encoding") \
    X(kTSErrorConvertFrom, 49,                                                                      \
      "Unable to convert from Tessaron encoding to requested character encoding")                  \
    X(kTSErrorBadCharacters, 47,                                                                    \
      "Tessaron encountered invalid character data in given character encoding.")                  \
    X(kTSErrorNotExecutable, 50, "Specified file is not a Tessaron executable.")                    \
    X(kTSErrorSyncObject, 51, "Unable to create Tessaron synchronization object.")                  \
    X(kTSErrorYieldAbort, 52, "Yield function terminated Tessaron operation.")                      \
    X(kTSErrorBadSymbol, 53, "Unable to recognize symbol value on link.")                           \
    X(kTSErrorBadString, 54, "Unable to recognize string value on link.")                           \
    X(kTSErrorBufferTooSmall, 55, "Function call needs bigger argument buffer.")                    \
    X(kTSErrorNumerics, 56,                                                                         \
      "Tessaron connection attempt failed because of unrecognized numerics properties")            \
    X(kTSErrorNoSystemService, 57, "Required operating system service not available")               \
    X(kTSErrorBadArgument, 58, "Function received NULL or incorrect argument")                      \
    X(kTSErrorServiceHostname, 59, "Service discovery given an invalid hostname")                   \
    X(kTSErrorServiceDomain, 60, "Service discovery given an invalid domain name")                  \
    X(kTSErrorServiceName, 61, "Service discovery given an invalid service name")                   \
    X(kTSErrorServiceState, 62, "Service discovery operations encountered a bad state")             \
    X(kTSErrorServiceFlags, 63, "Service discovery API given invalid flags")                        \
    X(kTSErrorServiceCollision, 64, "Service discovery name collision")                             \
    X(kTSErrorServiceNotConnected, 65, "DNS Service discovery mechanism not connected")             \
    X(kTSErrorUnknown, -1, "Unknown Tessaron problem encountered.")

enum TSLinkError : int {
#define TS_LINK_ERROR_ENUM(name, number, message) name = number,
    TS_LINK_ERROR_TABLE(TS_LINK_ERROR_ENUM)
#undef TS_LINK_ERROR_ENUM
    // Numbers the library stores that have no message of their own.
    kTSErrorNothingToRead = 16,      // no input waiting between expressions
    kTSErrorNoMessage = 18,          // a device has no out-of-band message waiting
    kTSErrorEnvironmentObject = 19,  // the environment object could not be built
    kTSErrorBadRevision = 28,        // unsupported revision in environment parameters
    kTSErrorBadParameters = 29,      // null or invalid environment parameters record
    kTSErrorParameterValue = 30,     // a parameter value the library cannot take
    kTSErrorOutputMissing = 999,     // parameter query without an output pointer
    kTSErrorClosed = 999,            // the link was closed
    kTSErrorNullArgument = 255,      // protocol-name query given a null argument
};

struct TSLinkErrorRow {
    const char* message;
    std::int64_t number;
};

// The table in order, ending with a row whose message is null.
extern const TSLinkErrorRow TSLinkErrorRows[];

// The row text of a number; null when the number has no row.
const char* TSLinkErrorRowText(std::int64_t number);

// The message of any number: the row text, or "Error N" composed in a buffer
// of the calling thread (valid until the thread composes the next one).
const char* TSLinkErrorText(std::int64_t number);
