/*
 * tessaron.h: the public interface of the Tessaron link library.
 *
 * Plain C functions on opaque handles. Functions that act report success with
 * 1 and failure with 0 (or a null pointer) and leave an error number in the
 * link (TSGetErrorCode) or, for environment-level calls, in an error word or
 * the parameters record. Numbers and messages: see TSErrorMessage.
 *
 * No function lets an exception or a signal escape to the caller.
 */
#ifndef TESSARON_H
#define TESSARON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
class TSLink;
class ts_environment;
class TSEnvironmentParameters;
struct TSValueList;
struct TSValueNode;
extern "C" {
#else
typedef struct TSLink TSLink;
typedef struct ts_environment ts_environment;
typedef struct TSEnvironmentParameters TSEnvironmentParameters;
typedef struct TSValueList TSValueList;
typedef struct TSValueNode TSValueNode;
#endif

/* A link handle. It is invalid after TSCloseLink: keep no copy of it. */
typedef TSLink* TSLINK;
/* An environment handle. */
typedef ts_environment* TSENV;

struct TSYieldRecord;
/* Called while a link waits, with the link as cookie; non-zero backs out. */
typedef int (*TSYieldFunction)(void* cookie, struct TSYieldRecord* record);
/* Called with the link as cookie for an out-of-band message. */
typedef void (*TSMessageHandler)(void* cookie, int code, int argument);
/* Called with the link when it is closed. */
typedef void (*TSUserDataRelease)(TSLINK link);

typedef void* (*TSAllocateHook)(size_t);
typedef void (*TSReleaseHook)(void*);

/* ===================================================================== */
/* Environment parameters                                                */
/* ===================================================================== */

/*
 * TSNewEnvironmentParameters: a parameters record for revisions `revision`
 * and `apiRevision` (either order; 0 for "the other one"). An unsupported
 * pair leaves 28 in the record's error (TSParametersError). Null only when
 * memory runs out. Delete it with TSDeleteEnvironmentParameters.
 * Example: TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
 */
TSEnvironmentParameters* TSNewEnvironmentParameters(uint64_t revision, uint64_t apiRevision);
/* TSDeleteEnvironmentParameters: frees a record (null is ignored). */
void TSDeleteEnvironmentParameters(TSEnvironmentParameters* parameters);

/*
 * Parameter calls give 0 after the change; 29 for a null or invalid record;
 * the record's own error when it holds one; 30 for a non-empty text to
 * TSSetBuiltinWorldsParameter; 29 for an encoding outside 1..64 or a signal
 * outside 1..60 (nothing is changed).
 *   TSSetBuiltinWorldsParameter(p, NULL): start the built-in device worlds
 *   (the default); with "": start none.
 *   TSSetEncodingParameter(p, n): offer text encoding n on links.
 *   TSSetThreadSafeLinksParameter(p): make every link thread-safe.
 *   TSStopHandlingSignalParameter(p, s): leave signal s to the program.
 * Example: if (TSStopHandlingSignalParameter(p, SIGTERM) != 0) ...
 */
int TSSetBuiltinWorldsParameter(TSEnvironmentParameters* parameters, const char* text);
int TSSetEncodingParameter(TSEnvironmentParameters* parameters, int encoding);
int TSSetThreadSafeLinksParameter(TSEnvironmentParameters* parameters);
int TSStopHandlingSignalParameter(TSEnvironmentParameters* parameters, int signalNumber);
/*
 * TSGetAllocParameter: the library's current allocation and release hooks.
 * Errors as above, and 999 when an output pointer is null.
 */
int TSGetAllocParameter(TSEnvironmentParameters* parameters, TSAllocateHook* allocate,
                        TSReleaseHook* release);
/*
 * TSSetAllocParameter: the allocator the environment will use; when both are
 * set they become the library-wide hooks while environments live. Nothing for
 * a null record.
 */
void TSSetAllocParameter(TSEnvironmentParameters* parameters, TSAllocateHook allocate,
                         TSReleaseHook release);
/* TSParametersError: the record's error (0 none), or 29 for a null/invalid record. */
int TSParametersError(TSEnvironmentParameters* parameters);
/* TSParametersAnyError: the record's error, 30 when it has none, 29 when invalid. */
int TSParametersAnyError(TSEnvironmentParameters* parameters);

/* ===================================================================== */
/* Environment                                                           */
/* ===================================================================== */

/*
 * TSCreateEnvironment: a new environment made from the parameters (null for
 * the defaults); null on failure with the reason in the parameters' error:
 * 29 invalid record, 28 unsupported revision, 19 the environment's objects
 * could not be built, 8 out of memory, 51 no synchronisation objects, 44 the
 * requested text encodings are not available. A failed creation leaves
 * nothing behind (threads, descriptors, signal handlers, hooks).
 * Example: TSENV env = TSCreateEnvironment(NULL); ... TSDestroyEnvironment(env);
 */
TSENV TSCreateEnvironment(TSEnvironmentParameters* parameters);
/* TSConstructEnvironment: the same as TSCreateEnvironment. */
TSENV TSConstructEnvironment(TSEnvironmentParameters* parameters);
/*
 * TSDestroyEnvironment: closes every link still open in the environment
 * (running their user-data release functions) and frees it; the last
 * environment of the process also stops the library's threads and gives
 * back every signal disposition and the allocation hooks it took over.
 */
void TSDestroyEnvironment(TSENV environment);

/* TSSetEnvironmentData: stores a value for the program; 0, or 1 for a null environment. */
int TSSetEnvironmentData(TSENV environment, uint64_t value);
/* TSEnvironmentData: the stored value, 0 for a null environment. */
uint64_t TSEnvironmentData(TSENV environment);
/*
 * TSGetVersionNumbers: interface 4, revision 49 and the build number; -1 for
 * each when the environment is null. Null outputs are skipped.
 */
void TSGetVersionNumbers(TSENV environment, int* interfaceNumber, int* revision, int* build);
/* TSCompilerID: the compiler the library was built with, as a static text. */
const char* TSCompilerID(TSENV environment);
/* TSReleaseCompilerID: nothing to free. */
void TSReleaseCompilerID(TSENV environment, const char* text);
/*
 * TSSetEnvironmentID: the identifier sent to peers in the handshake, a text
 * of fewer than 256 bytes; 1, or 0 when it is null or too long.
 * TSSetEnvironmentIDQuiet does the same and always gives 0.
 */
int TSSetEnvironmentID(TSENV environment, const char* identifier);
int TSSetEnvironmentIDQuiet(TSENV environment, const char* identifier);
/*
 * TSGetNetworkAddresses: the printable addresses of this machine's network
 * interfaces; TSGetDomainNames: the domain names found for them and the
 * host's own domain, sorted, each once. A new array of *count texts from
 * the environment's allocator, or null (count untouched). Free with
 * TSReleaseNetworkAddresses / TSReleaseDomainNames.
 */
char** TSGetNetworkAddresses(TSENV environment, long* count);
char** TSGetDomainNames(TSENV environment, long* count);
void TSReleaseNetworkAddresses(TSENV environment, char** addresses, long count);
void TSReleaseDomainNames(TSENV environment, char** names, long count);
/* TSAllocate, TSFree: plain malloc and free. */
void* TSAllocate(size_t bytes);
void TSFree(void* block);

/*
 * Signal calls: the library's handlers for a signal run in a chain with the
 * program's own. TSAddSignalFunction adds a handler, TSRemoveSignalFunction
 * removes it, TSStopHandlingSignal / TSStartHandlingSignal give a signal back
 * to the program or take it over again. 0 on success, 32 for a null
 * environment, 29 for a signal outside 1..60.
 */
int TSAddSignalFunction(TSENV environment, int signalNumber, void (*handler)(int));
int TSRemoveSignalFunction(TSENV environment, int signalNumber, void (*handler)(int));
int TSStopHandlingSignal(TSENV environment, int signalNumber);
int TSStartHandlingSignal(TSENV environment, int signalNumber);

/* ===================================================================== */
/* Dialogs                                                               */
/* ===================================================================== */

typedef int (*TSAlertFunction)(TSENV, const char* message);
typedef int (*TSRequestFunction)(TSENV, const char* prompt, char* answer, long size);
typedef int (*TSConfirmFunction)(TSENV, const char* question, int defaultAnswer);
typedef long (*TSRequestArgvFunction)(TSENV, char** vector, long capacity, char* buffer, long size);
typedef int (*TSInteractFunction)(TSENV, int kind);

/*
 * TSSetDialogFunction: installs the function of a dialog kind (1 alert,
 * 2 request, 3 confirm, 4 request-argv, 5 interact); the value
 * TS_BUILTIN_DIALOG restores the built-in one, a null function disables the
 * kind. 1, or 0 for a null environment or another kind.
 * Example: TSSetDialogFunction(env, 1, (void*) myAlert);
 */
#define TS_BUILTIN_DIALOG ((void*)1)
int TSSetDialogFunction(TSENV environment, int kind, void* function);
/* TSMayInteract: whether the library may talk to a user (interact dialog). */
int TSMayInteract(TSENV environment, int kind);
/* TSAlert: shows a message when interaction is allowed; 0 otherwise. */
int TSAlert(TSENV environment, const char* message);
/* TSRequest: asks for a line; 1 without asking when it may not. */
int TSRequest(TSENV environment, const char* prompt, char* answer, long size);
/* TSConfirm: a yes/no question; the default when it may not ask. */
int TSConfirm(TSENV environment, const char* question, int defaultAnswer);
/* TSRequestArgv: asks for link arguments; 0 and vector[0] = NULL when it may not. */
long TSRequestArgv(TSENV environment, char** vector, long capacity, char* buffer, long size);

/* ===================================================================== */
/* Links                                                                 */
/* ===================================================================== */

/*
 * TSCloseLink: flushes, runs the link's user-data release function once,
 * and frees the link. The handle is invalid afterwards: any later call with
 * it (even TSGetErrorCode) reads freed memory. Null is ignored.
 */
void TSCloseLink(TSLINK link);
/*
 * TSOpenLinkFromArgs / TSOpenArgcArgv: opens a link from link options
 * ("-linkname", "-linkprotocol", "-linkmode", "-linkhost", "-linkoptions",
 * "-linkcreate", "-linkconnect", "-linklaunch", "-linkdevice", ...; names in
 * any case). Null on failure with the error in *error (which may be null):
 * 32 null environment, 33 no link options, 36 launching is not available,
 * 42 name or parameters too long, or the device's refusal. The link is
 * deferred (error 10) until its connection completes. "-linkauthentication"
 * is handed to the device, but no device checks it yet: do not rely on it
 * to keep peers out.
 * Example: char* a[] = {"-linkmode", "loopback"}; TSLINK l = TSOpenArgcArgv(env, 2, a, &err);
 */
TSLINK TSOpenLinkFromArgs(TSENV environment, int argc, char** argv, int* error);
TSLINK TSOpenArgcArgv(TSENV environment, int argc, char** argv, int* error);
/* TSOpenArgv: the same over the words first .. last - 1. */
TSLINK TSOpenArgv(TSENV environment, char** first, char** last, int* error);
/*
 * TSOpenLinkFromString: the same from one command line split into words
 * (TSSplitCommandLine); more than 32 words give 58 and no link.
 */
TSLINK TSOpenLinkFromString(TSENV environment, const char* text, int* error);
/*
 * TSOpenLoopbackLink: a link whose output becomes its own input, connected
 * at once. Example: TSLINK l = TSOpenLoopbackLink(env, &err);
 */
TSLINK TSOpenLoopbackLink(TSENV environment, int* error);
/* TSSetEnvironmentYieldFunction: yield function of links opened later; 1 (0 for null). */
int TSSetEnvironmentYieldFunction(TSENV environment, TSYieldFunction function);
TSYieldFunction TSEnvironmentYieldFunction(TSENV environment);
/*
 * TSGetProtocolNames: copies of the registered protocol names; 0, 8 without
 * memory, 255 for a null argument. Free with TSReleaseStringList.
 */
int TSGetProtocolNames(TSENV environment, char*** names, int* count);
void TSReleaseStringList(char** list, int count);

/*
 * TSCloneLink: a second handle on the same connection, named `name` (may
 * be null). It stays usable when the source is closed; the connection ends
 * with its last handle. Null with the error in *error: 999 for a null link,
 * the source's error when it holds one, 8 without memory.
 */
TSLINK TSCloneLink(TSLINK link, const char* name, int* error);
/*
 * TSMakeLinkThreadSafe / TSMakeLinkNotThreadSafe: add or remove the lock
 * that serialises calls; both act on every open handle of the connection.
 */
void TSMakeLinkThreadSafe(TSLINK link);
void TSMakeLinkNotThreadSafe(TSLINK link);
/* TSLinkIsOpen: 1 while open; TSLinkIsLoopback: 1 for a loopback link (0 for null). */
int TSLinkIsOpen(TSLINK link);
int TSLinkIsLoopback(TSLINK link);
/* TSGetLinkName / TSNameOfLink: the link's name, owned by the link (null for none). */
const char* TSGetLinkName(TSLINK link);
const char* TSNameOfLink(TSLINK link);
/* TSSetLinkName: replaces the name by a copy; null name: no name. The copy, or null. */
const char* TSSetLinkName(TSLINK link, const char* name);
/* TSLinkSerialNumber: unique within the environment; 0 for null. */
int64_t TSLinkSerialNumber(TSLINK link);
/* TSSetUserData: data and a release function called once when the link closes. */
void TSSetUserData(TSLINK link, void* data, TSUserDataRelease release);
/* TSGetUserData: the data (and the release function when asked); null for none. */
void* TSGetUserData(TSLINK link, TSUserDataRelease* release);

/*
 * TSGetLinksInEnvironment: the open links as a new array (free it with
 * TSReleaseLinksInEnvironment); 1, or 0 when an output pointer is null. An
 * environment without links gives a null array and count 0.
 */
int TSGetLinksInEnvironment(TSENV environment, TSLINK** links, long* count);
void TSReleaseLinksInEnvironment(TSENV environment, TSLINK* links);

/*
 * Link logs. Logging is not available in this build: TSAddLinkLogFile and
 * TSResumeLinkLog give 0; TSPauseLinkLog, TSRemoveLinkLogFile and
 * TSStopLinkLog give 1 (nothing to change). All give 0 for a null link and
 * for a deferred one (error 10): logging starts on connected links only.
 */
int TSAddLinkLogFile(TSLINK link, const char* fileName);
int TSResumeLinkLog(TSLINK link);
int TSPauseLinkLog(TSLINK link);
int TSRemoveLinkLogFile(TSLINK link, const char* fileName);
int TSStopLinkLog(TSLINK link);
/* TSSetLinkLogRole: 0 listening side, 1 connecting side (the log-file suffix). */
void TSSetLinkLogRole(TSLINK link, unsigned int role);
/*
 * TSLogFileNameForLink: $TMPDIR (or /tmp) + "/ts" + the low-level name +
 * "-listener" or "-connector" + ".log", in a new buffer freed with
 * TSReleaseLogFileName. 1, or 0 for a null argument or no low-level name.
 * Example: a listening loopback-0 link with TMPDIR unset: /tmp/tsloopback-0-listener.log
 */
int TSLogFileNameForLink(TSLINK link, char** name);
void TSReleaseLogFileName(TSLINK link, char* name);

/* ===================================================================== */
/* Devices and out-of-band messages                                      */
/* ===================================================================== */

/*
 * TSDeviceInformation: asks the link's device (selector 0x80000000 type,
 * 0x80000006 mode, 0x80000500 the descriptor that becomes readable on
 * loopback input, ...); *size is the buffer's size in, the answer's out.
 * 1, or 0 when not answered. A loopback link reports type 5.
 */
int TSDeviceInformation(TSLINK link, unsigned int selector, void* buffer, long* size);
/*
 * TSGetLowLevelLinkName: a new copy of the device's name ("loopback-N" for
 * a loopback link); free with TSDisposeLowLevelLinkName. 1 or 0.
 */
int TSGetLowLevelLinkName(TSLINK link, char** name);
void TSDisposeLowLevelLinkName(TSLINK link, char* name);
/* Yield function and message handler of the device (the link is the cookie). */
int TSSetDeviceYieldFunction(TSLINK link, TSYieldFunction function);
TSYieldFunction TSDeviceYieldFunction(TSLINK link);
TSYieldFunction TSGetDeviceYieldFunction(TSLINK link);
int TSSetDeviceMessageHandler(TSLINK link, TSMessageHandler handler);
TSMessageHandler TSDeviceMessageHandler(TSLINK link);
TSMessageHandler TSGetDeviceMessageHandler(TSLINK link);
/*
 * TSSendMessage: sends an out-of-band message of a kind (0 or more; kinds
 * 5 and 8 carry the bytes put so far). 1, or 0 on failure.
 * Example: TSSendMessage(link, 2);  -- interrupt the peer
 */
int TSSendMessage(TSLINK link, int kind);
int TSSendMessageWithArgument(TSLINK link, int kind, int argument);
/* TSReceiveMessage: 1 with a message taken, 0 when none waits, -1 on a device error. */
int TSReceiveMessage(TSLINK link, int* kind, int* argument);
/* TSMessageReady: 1 when a message waits. */
int TSMessageReady(TSLINK link);

/* TSLinkEnvironment: the environment a link was opened in (null for null). */
TSENV TSLinkEnvironment(TSLINK link);
/*
 * TSCompleteConnectionForIO: completes a deferred link (error 10); 1 when
 * the link is connected and holds no error afterwards.
 */
int TSCompleteConnectionForIO(TSLINK link);

/* ===================================================================== */
/* Errors                                                                */
/* ===================================================================== */

/* TSGetErrorCode: the link's error number (0 none); 1 for a null link. */
int TSGetErrorCode(TSLINK link);
/* TSSetErrorCode: stores a number only into a link that holds none; 1 when stored. */
int TSSetErrorCode(TSLINK link, int number);
/*
 * TSRecoverFromError: clears the link's error; 1 when the link is usable
 * afterwards. Errors 1 (connection lost) and 9 stay: 0.
 */
int TSRecoverFromError(TSLINK link);
/*
 * TSErrorMessage: the message of the link's error number, owned by the
 * library (numbers without a message read "Error N"; that text stays valid
 * until the same thread asks for the next one). Null for a null link.
 * Example: fprintf(stderr, "%s\n", TSErrorMessage(link));
 */
const char* TSErrorMessage(TSLINK link);
/* TSErrorMessageUTF8: the same text; its length in bytes into *length when given. */
const char* TSErrorMessageUTF8(TSLINK link, int* length);
/*
 * TSErrorMessageUCS2 / UTF16 / UTF32: a new copy in 16- or 32-bit units, not
 * terminated; the UTF-16 and UTF-32 forms begin with U+FEFF. *count gets the
 * units including the mark. Null for a null link or without memory. Free
 * with the matching release function.
 */
const unsigned short* TSErrorMessageUCS2(TSLINK link, int* count);
const unsigned short* TSErrorMessageUTF16(TSLINK link, int* count);
const unsigned int* TSErrorMessageUTF32(TSLINK link, int* count);
void TSReleaseErrorMessage(TSLINK link, const char* text);
void TSReleaseErrorMessageUTF8(TSLINK link, const char* text);
void TSReleaseErrorMessageUCS2(TSLINK link, const unsigned short* text);
void TSReleaseErrorMessageUTF16(TSLINK link, const unsigned short* text);
void TSReleaseErrorMessageUTF32(TSLINK link, const unsigned int* text);
/*
 * TSErrorText: the message of any error number (the environment-level calls
 * report numbers without a link). Never null.
 * Example: TSErrorText(TSParametersError(p))
 */
const char* TSErrorText(int number);

/* ===================================================================== */
/* Command-line words                                                    */
/* ===================================================================== */

/*
 * TSSplitCommandLine: splits a command line into words: blanks and the
 * characters 9 to 13 separate; single and double quotes group and are
 * removed; outside single quotes a backslash (or the byte 0xB6) takes the
 * next character literally. The words are copied NUL-terminated into
 * `buffer` (at least strlen(text) + 1 bytes) and their starts into `vector`;
 * words beyond `capacity` are only counted. Gives the number of words.
 * Example: char b[64]; char* v[8]; long n = TSSplitCommandLine("a 'b c'", b, v, 8);
 */
long TSSplitCommandLine(const char* text, char* buffer, char** vector, long capacity);
/* TSSplitCommandLineOn: the same with the given set of separator characters. */
long TSSplitCommandLineOn(const char* text, const char* separators, char* buffer, char** vector,
                          long capacity);
/*
 * TSJoinCommandLine: joins words into one command line that TSSplitCommandLine
 * gives back word for word, quoting where needed. 0 when it fits `size`
 * (NUL included), else the number of words that did not fit.
 */
long TSJoinCommandLine(char* buffer, long size, long count, const char* const* words);
/* TSSplitWords, TSSplitString: the same as TSSplitCommandLine; TSJoinWords as TSJoinCommandLine. */
long TSSplitWords(const char* text, char* buffer, char** vector, long capacity);
long TSSplitString(const char* text, char* buffer, char** vector, long capacity);
long TSJoinWords(char* buffer, long size, long count, const char* const* words);

/* ===================================================================== */
/* Value lists                                                           */
/* ===================================================================== */

/*
 * A list of typed values with its own allocator. Kinds: 0-1 16-bit, 2-3 and
 * 10 32-bit, 4-7, 11, 19, 20 64-bit, 12 128-bit, 13-14 a byte (all copied
 * in place); 15-16 a copied block, 17 a copied text (NUL added); 18 the
 * caller's pointer (borrowed); 8, 9 and kinds above 20 no value.
 * Error words: 1 null list, 2 out of memory, 3 end of iteration, 100 end of
 * node iteration. New values go in front.
 * Example: TSValueList* l = TSNewValueList(malloc, free);
 *          TSValueListPush(l, 17, "hello", 5, &err); ... TSDisposeValueList(l);
 */
TSValueList* TSNewValueList(TSAllocateHook allocate, TSReleaseHook release);
/* TSValueListRecordSize: bytes a caller reserves for TSInitValueList. */
size_t TSValueListRecordSize(void);
void TSInitValueList(TSValueList* list, TSAllocateHook allocate, TSReleaseHook release);
long TSValueListPush(TSValueList* list, short kind, const void* data, long length, int* error);
void TSValueListPushNode(TSValueList* list, TSValueNode* node, int* error);
long TSValueListRemove(TSValueList* list, short kind, const void* value);
void TSValueListRemoveNode(TSValueList* list, TSValueNode* node);
/* TSValueListPopLast: removes the last node and gives the new count (0 for a null list). */
long TSValueListPopLast(TSValueList* list, int* error);
long TSValueListCount(TSValueList* list);
void TSValueListRewind(TSValueList* list);
void* TSValueListNext(TSValueList* list, short* kind, long* length, int* error);
TSValueNode* TSValueListNextNode(TSValueList* list, int* error);
void TSClearValueList(TSValueList* list);
void TSDisposeValueList(TSValueList* list);
/* The value of a node: kind -1 and length 0 for a null node. */
void* TSValueNodeGet(TSValueNode* node, short* kind, long* length);

/* ===================================================================== */
/* Connection handshake                                                  */
/* ===================================================================== */

/*
 * TSCompleteConnection: connects a deferred link (error 10) and runs the
 * handshake with its peer; 1 when the link is usable afterwards. It stays
 * deferred (0) while the peer is not there yet (25, 41); any other failure
 * leaves it lost (error 1).
 * Example: if (!TSCompleteConnection(link)) fprintf(stderr, "%s\n", TSErrorMessage(link));
 */
int TSCompleteConnection(TSLINK link);
/*
 * TSCompleteConnectionWithFeatureString: completes without a handshake,
 * taking the agreement from a line of TSLinkFeatureString of the other end.
 */
int TSCompleteConnectionWithFeatureString(TSLINK link, const char* text);
/*
 * TSLinkFeatureString: the agreed features as one options line ("Tessaron
 * 6 -tokens ... -formats ... -decoders ..."); 0 when it fits `size`, else the
 * number of missing bytes; -1 for a null or unconnected link.
 */
long TSLinkFeatureString(TSLINK link, char* buffer, long size);
/* TSSetPeerEnvironmentID: keeps the second word of the line (at most 255 bytes) as the peer's id. */
int TSSetPeerEnvironmentID(TSLINK link, const char* line);
/* TSGetPeerEnvironmentID: a copy (null and 1 when none); free with TSDisposePeerEnvironmentID. */
int TSGetPeerEnvironmentID(TSLINK link, const char** identifier);
void TSDisposePeerEnvironmentID(TSLINK link, const char* identifier);
/* TSCopyPeerEnvironmentID: copies the id into a buffer of 256 bytes; 0, or -1 when empty or null. */
int TSCopyPeerEnvironmentID(TSLINK link, char* buffer);

/* ===================================================================== */
/* Packets                                                               */
/* ===================================================================== */

/*
 * TSNextPacket: reads the head of the next packet and gives its number
 * (2 TextPacket, 3 ReturnPacket, 5 MessagePacket, 8 InputNamePacket,
 * 10 ErrorPacket or SyntaxPacket, 13 EvaluatePacket, ...); 0 on failure:
 * 22 when the current packet still has unread arguments, 23 for an
 * unknown head. Read the arguments with the getters or TSDiscardPacket.
 * Example: while ((p = TSNextPacket(link)) != 3) TSDiscardPacket(link);
 */
int TSNextPacket(TSLINK link);
/*
 * TSCopyExpression: copies the next expression of `source` to
 * `destination`; a null destination skips it. 1 or 0.
 */
int TSCopyExpression(TSLINK destination, TSLINK source);

/* ===================================================================== */
/* Getting tokens and numbers                                            */
/* ===================================================================== */

/*
 * Every getter gives 1 (or a kind) on success and 0 on failure, with the
 * reason in the link's error (3 wrong kind, 7 a number that does not fit,
 * 24 end of packet, 58 a required out-argument that is null). A link whose
 * peer has closed (11) still gives what arrived before. Kinds: '"' string,
 * '#' symbol, '+' integer, '*' real, 'F' function; raw forms also show the
 * binary number kinds.
 */
typedef __float128 TSReal128;
int TSNextTokenKind(TSLINK link);
int TSNextRawTokenKind(TSLINK link);
int TSPeekTokenKind(TSLINK link);
int TSPeekRawTokenKind(TSLINK link);
/* TSGetPayloadLength: payload bytes left in the current token. */
int TSGetPayloadLength(TSLINK link, int* length);
/* TSGetRawSize: the current token's raw byte length (size may be null); 0 closes an empty token. */
int TSGetRawSize(TSLINK link, int* size);
int TSGetRawArgCount(TSLINK link, int* count);
/* TSGetArgumentCount / TSGetArgCount: arguments of the current function (an array as nested functions). */
int TSGetArgumentCount(TSLINK link, int* count);
int TSGetArgCount(TSLINK link, int* count);
/* TSGetRawData / TSGetRawBytes: up to n payload bytes; *got the count taken. */
int TSGetRawData(TSLINK link, unsigned char* buffer, int n, int* got);
int TSGetRawBytes(TSLINK link, unsigned char* buffer, int n, int* got);
/* TSDiscardPacket: skips the rest of the current top-level expression. */
int TSDiscardPacket(TSLINK link);
int TSSkipExpression(TSLINK link);
int TSSkipToRemainingCount(TSLINK link, int n);
/* TSFillInput: takes in the input available now (not after error 11). */
int TSFillInput(TSLINK link);
/* TSGetRemainingExprCount: expressions still to read in the current packet; stores no error. */
int TSGetRemainingExprCount(TSLINK link, int* count);
/* TSGetNumberAsKind: the next number as kind 161, 226, 228, 230, 244, 246 or 248. */
int TSGetNumberAsKind(TSLINK link, void* value, int kind);
int TSGetInt8(TSLINK link, signed char* value);
int TSGetInt16(TSLINK link, short* value);
int TSGetShort(TSLINK link, short* value);
int TSGetInt(TSLINK link, int* value);
int TSGetInt32(TSLINK link, int* value);
int TSGetLong(TSLINK link, int64_t* value);
int TSGetInt64(TSLINK link, int64_t* value);
int TSGetFloat(TSLINK link, float* value);
int TSGetReal32(TSLINK link, float* value);
int TSGetDouble(TSLINK link, double* value);
int TSGetReal64(TSLINK link, double* value);
int TSGetReal(TSLINK link, double* value);
int TSGetLongDouble(TSLINK link, TSReal128* value);
int TSGetReal128(TSLINK link, TSReal128* value);

/* ===================================================================== */
/* Getting strings, symbols and heads                                    */
/* ===================================================================== */

/*
 * The text of the current atom (string, symbol name, number text) as a new
 * block followed by two zero units; give it back with the dispose function
 * of its form. UTF-16 and UTF-32 texts begin with U+FEFF (counted in the
 * units, not in the characters). Bytes: characters above 255 become the
 * substitution code. Escaped: 7-bit text with backslash escapes. Count
 * arguments may be null. The AtomText forms give a real in the kernel's
 * form ("1.5E10" as "1.5*^10").
 * Example: const unsigned char* s; int n; if (TSGetStringBytes(l, &s, &n, '?')) { ...; TSDisposeStringBytes(l, s); }
 */
int TSGetStringUCS2(TSLINK link, const unsigned short** text, int* units);
int TSGetStringUTF8(TSLINK link, const unsigned char** text, int* bytes, int* characters);
int TSGetStringUTF16(TSLINK link, const unsigned short** text, int* units, int* characters);
int TSGetStringUTF32(TSLINK link, const unsigned int** text, int* units);
int TSGetStringBytes(TSLINK link, const unsigned char** text, int* count, int substitution);
int TSGetStringEscaped(TSLINK link, const char** text);
int TSGetAtomTextUCS2(TSLINK link, const unsigned short** text, int* units);
int TSGetAtomTextUTF8(TSLINK link, const unsigned char** text, int* bytes, int* characters);
int TSGetAtomTextUTF16(TSLINK link, const unsigned short** text, int* units, int* characters);
int TSGetAtomTextUTF32(TSLINK link, const unsigned int** text, int* units);
int TSGetAtomTextBytes(TSLINK link, const unsigned char** text, int* count, int substitution);
/* TSGetAtomString: a real's kernel text, a symbol's name or a string, escaped; free with TSDisposeStringEscaped. */
int TSGetAtomString(TSLINK link, const char** text);
void TSDisposeStringUCS2(TSLINK link, const unsigned short* text);
void TSDisposeStringUTF8(TSLINK link, const unsigned char* text);
void TSDisposeStringUTF16(TSLINK link, const unsigned short* text);
void TSDisposeStringUTF32(TSLINK link, const unsigned int* text);
void TSDisposeStringBytes(TSLINK link, const unsigned char* text);
void TSDisposeStringEscaped(TSLINK link, const char* text);
/* Test functions: 1 and the atom consumed when it equals the text; else 0, error 3, nothing consumed. */
int TSTestString(TSLINK link, const char* text);
int TSTestStringUCS2(TSLINK link, const unsigned short* text, int n);
int TSTestStringUTF8(TSLINK link, const unsigned char* text, int n);
int TSTestStringUTF16(TSLINK link, const unsigned short* text, int n);
int TSTestStringUTF32(TSLINK link, const unsigned int* text, int n);
/* Symbol names, after the link's replacement pairs are applied. */
int TSGetSymbolUCS2(TSLINK link, const unsigned short** name, int* units);
int TSGetSymbolUTF8(TSLINK link, const unsigned char** name, int* bytes, int* characters);
int TSGetSymbolUTF16(TSLINK link, const unsigned short** name, int* units, int* characters);
int TSGetSymbolUTF32(TSLINK link, const unsigned int** name, int* units);
int TSGetSymbolBytes(TSLINK link, const unsigned char** name, int* count, int substitution);
int TSGetSymbolEscaped(TSLINK link, const char** name);
void TSDisposeSymbolUCS2(TSLINK link, const unsigned short* name);
void TSDisposeSymbolUTF8(TSLINK link, const unsigned char* name);
void TSDisposeSymbolUTF16(TSLINK link, const unsigned short* name);
void TSDisposeSymbolUTF32(TSLINK link, const unsigned int* name);
void TSDisposeSymbolBytes(TSLINK link, const unsigned char* name);
void TSDisposeSymbolEscaped(TSLINK link, const char* name);
int TSTestSymbol(TSLINK link, const char* name);
int TSTestSymbolUCS2(TSLINK link, const unsigned short* name, int n);
int TSTestSymbolUTF8(TSLINK link, const unsigned char* name, int n);
int TSTestSymbolUTF16(TSLINK link, const unsigned short* name, int n);
int TSTestSymbolUTF32(TSLINK link, const unsigned int* name, int n);
/*
 * TSGetFunctionHead: the head name of the next function and its argument
 * count; free the head with TSDisposeSymbolEscaped. The other forms give
 * the head's length in units of the form.
 */
int TSGetFunctionHead(TSLINK link, const char** head, int* count);
int TSGetFunctionHeadUCS2(TSLINK link, const unsigned short** head, int* length, int* count);
int TSGetFunctionHeadUTF8(TSLINK link, const unsigned char** head, int* length, int* count);
int TSGetFunctionHeadUTF16(TSLINK link, const unsigned short** head, int* length, int* count);
int TSGetFunctionHeadUTF32(TSLINK link, const unsigned int** head, int* length, int* count);
/*
 * Head tests: the next expression is a function with that head (null name:
 * any). TSCheckHead consumes what it reads even on failure; the Match forms
 * leave the expression unread on failure (error 3). The AndCount forms
 * also require *count arguments (Match: when above 0, else none; Check:
 * when 0 or more). *count receives the actual count; it may be null.
 */
int TSCheckHead(TSLINK link, const char* name, long* count);
int TSCheckHeadAndCount(TSLINK link, const char* name, long* count);
int TSMatchHead(TSLINK link, const char* name, int* count);
int TSMatchHeadAndCount(TSLINK link, const char* name, int* count);
int TSMatchHeadUCS2(TSLINK link, const unsigned short* name, int n, int* count);
int TSMatchHeadUTF8(TSLINK link, const unsigned char* name, int n, int* count);
int TSMatchHeadUTF16(TSLINK link, const unsigned short* name, int n, int* count);
int TSMatchHeadUTF32(TSLINK link, const unsigned int* name, int n, int* count);
int TSMatchHeadAndCountUCS2(TSLINK link, const unsigned short* name, int n, int* count);
int TSMatchHeadAndCountUTF8(TSLINK link, const unsigned char* name, int n, int* count);
int TSMatchHeadAndCountUTF16(TSLINK link, const unsigned short* name, int n, int* count);
int TSMatchHeadAndCountUTF32(TSLINK link, const unsigned int* name, int n, int* count);

/* ===================================================================== */
/* Marks, flushing and token puts                                        */
/* ===================================================================== */

/*
 * TSPlaceMark: saves the reading position; TSRewindToMark goes back to it;
 * TSDisposeMark frees it. Null from TSPlaceMark for a link holding an error.
 */
typedef struct TSLinkMark TSLinkMark;
TSLinkMark* TSPlaceMark(TSLINK link);
TSLinkMark* TSSetMark(TSLINK link, TSLinkMark* mark);
TSLinkMark* TSRewindToMark(TSLINK link, TSLinkMark* mark);
void TSClearMark(TSLINK link, TSLinkMark* mark);
void TSDisposeMark(TSLINK link, TSLinkMark* mark);
/*
 * Puts never flush: TSFlushOutput hands the buffered output to the device.
 * TSEndPacket writes the end marker (21 while a token is unfinished).
 * Every put gives 1, or 0 with the error in the link (5 out of sequence,
 * 6 more bytes than declared, 47 invalid text, 48 text that cannot be
 * sent). Example: TSPutFunctionHead(l, "EvaluatePacket", 1); ...;
 * TSEndPacket(l); TSFlushOutput(l);
 */
int TSFlushOutput(TSLINK link);
int TSEndPacket(TSLINK link);
int TSPutTokenKind(TSLINK link, int kind);
int TSPutKind(TSLINK link, int kind);
int TSPutTokenLength(TSLINK link, int n);
int TSPutArgCount(TSLINK link, int n);
int TSPutFunctionToken(TSLINK link, int n);
int TSGetOwedBytes(TSLINK link, int* n);
int TSPutTokenBytes(TSLINK link, const unsigned char* bytes, int n);
int TSPutNumberOfKind(TSLINK link, const void* value, int kind);
int TSPutInteger8(TSLINK link, unsigned char value);
int TSPutInteger(TSLINK link, int value);
int TSPutInteger32(TSLINK link, int value);
int TSPutInt(TSLINK link, int value);
int TSPutInt32(TSLINK link, int value);
int TSPutInt64(TSLINK link, int64_t value);
int TSPutInteger64(TSLINK link, int64_t value);
int TSPutReal(TSLINK link, double value);
int TSPutReal32(TSLINK link, double value);
int TSPutReal64(TSLINK link, double value);
int TSPutDouble(TSLINK link, double value);
int TSPutFloat(TSLINK link, double value);
int TSPutReal128(TSLINK link, TSReal128 value);
int TSPutLongDouble(TSLINK link, TSReal128 value);
/*
 * Real numbers as text in the kernel's form: "6.02*^23" goes as "6.02e23",
 * "1.5`20" as "1.5", a zero and "`20". The caller's text is left as it is.
 */
int TSPutRealText(TSLINK link, const char* text);
int TSPutRealTextBytes(TSLINK link, const unsigned char* text);
int TSPutRealTextUCS2(TSLINK link, const unsigned short* text);
int TSPutRealTextUTF8(TSLINK link, const unsigned char* text, int n);
int TSPutRealTextUTF16(TSLINK link, const unsigned short* text, int n);
int TSPutRealTextUTF32(TSLINK link, const unsigned int* text, int n);
/* Text in pieces after TSPutTokenKind; the first piece fixes the total (its characters plus those to come). */
int TSPutUCS2Characters(TSLINK link, int toCome, const unsigned short* text, int n);
int TSPutUTF8Characters(TSLINK link, int toCome, const unsigned char* text, int n);
int TSPutUTF16Characters(TSLINK link, int toCome, const unsigned short* text, int n);
int TSPutUTF32Characters(TSLINK link, int toCome, const unsigned int* text, int n);
int TSPutByteCharacters(TSLINK link, int64_t toCome, const unsigned char* text, int64_t n);
int TSPutEscapedCharacters(TSLINK link, int64_t toCome, const unsigned char* text, int64_t n, int64_t characters);
int TSPutEscapedBytes(TSLINK link, const unsigned char* text, int n);
int TSPutEscapedSize(TSLINK link, int64_t count, int64_t size);
int TSPutEscapedByteCount(TSLINK link, int n);

/* ===================================================================== */
/* Putting strings, symbols and heads                                    */
/* ===================================================================== */

/*
 * Whole strings, symbols and function heads. Symbols and heads go through
 * the link's replacement pairs. A null head puts List. TSPutStringUTF32
 * with n <= 0 gives 47; UTF-8 and UTF-16 text that is not valid gives 47
 * (48 for heads) and nothing is written.
 * Example: TSPutFunctionHead(l, "ToExpression", 1); TSPutStringBytes(l, (const unsigned char*)"1+1", 3);
 */
int TSPutStringEscaped(TSLINK link, const char* text);
int TSPutStringBytes(TSLINK link, const unsigned char* text, int n);
int TSPutStringUCS2(TSLINK link, const unsigned short* text, int n);
int TSPutStringUTF8(TSLINK link, const unsigned char* text, int n);
int TSPutStringUTF16(TSLINK link, const unsigned short* text, int n);
int TSPutStringUTF32(TSLINK link, const unsigned int* text, int n);
int TSPutSymbolEscaped(TSLINK link, const char* name);
int TSPutSymbolBytes(TSLINK link, const unsigned char* name, int n);
int TSPutSymbolUCS2(TSLINK link, const unsigned short* name, int64_t n);
int TSPutSymbolUCS2Int(TSLINK link, const unsigned short* name, int n);
int TSPutSymbolUTF8(TSLINK link, const unsigned char* name, int n);
int TSPutSymbolUTF16(TSLINK link, const unsigned short* name, int n);
int TSPutSymbolUTF32(TSLINK link, const unsigned int* name, int n);
int TSPutFunctionHead(TSLINK link, const char* head, int argc);
int TSPutFunction(TSLINK link, const char* head, int argc);
int TSPutFunctionHeadUCS2(TSLINK link, const unsigned short* head, int n, int argc);
int TSPutFunctionHeadUTF8(TSLINK link, const unsigned char* head, int n, int argc);
int TSPutFunctionHeadUTF16(TSLINK link, const unsigned short* head, int n, int argc);
int TSPutFunctionHeadUTF32(TSLINK link, const unsigned int* head, int n, int argc);

/* ===================================================================== */
/* Symbol replacement                                                    */
/* ===================================================================== */

/*
 * TSAddSymbolReplacement: symbols of context `privateName` are sent with
 * context `publicName`, and received ones the other way round. Names are
 * plain ASCII. The pair's id, or -1. Example: TSAddSymbolReplacement(l, "Local", 5, "Wire", 4);
 */
int64_t TSAddSymbolReplacement(TSLINK link, const char* privateName, int privateLength, const char* publicName,
                               int publicLength);
/* TSRemoveSymbolReplacement: 1 (also for an unknown id); 0 for a null link. */
int TSRemoveSymbolReplacement(TSLINK link, int64_t id);
void TSClearSymbolReplacements(TSLINK link);

#ifdef __cplusplus
}
#endif

#endif /* TESSARON_H */
