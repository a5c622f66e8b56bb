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
class TSEndPoint;
class TSLinkServer;
extern "C" {
#else
typedef struct TSLink TSLink;
typedef struct ts_environment ts_environment;
typedef struct TSEnvironmentParameters TSEnvironmentParameters;
typedef struct TSValueList TSValueList;
typedef struct TSValueNode TSValueNode;
typedef struct TSEndPoint TSEndPoint;
typedef struct TSLinkServer TSLinkServer;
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
 * The close of the link's device may wait (unsent bytes, on TCP/IP): the
 * link's yield function is asked during that wait, as during any other,
 * and a non-zero answer ends it; the link's user data (TSGetUserData on
 * the yield function's cookie) is still there while it is asked, and the
 * release function runs only after the device is closed.
 *
 * A "TCPIP" link's close never waits without end for bytes its peer has not
 * taken yet. It sends them for as long as the peer keeps taking them,
 * however slowly, and gives up once the peer has taken none for 75 s
 * (counted from the start of the close at the earliest), or at once when
 * the peer is gone; what is still unsent is then dropped. A peer that never
 * reads, or is stopped, thus holds a close 75 s; the link's yield function,
 * called every 50 ms meanwhile, ends it sooner with a non-zero answer. (A
 * slow reader shows progress only when it announces room for a whole
 * segment again: a few KiB over a network, up to 128 KiB of reading over
 * loopback, so a loopback reader slower than about 2 KiB/s can be given
 * up on.) A peer that has only ended its own sending still gets all it is
 * owed.
 *
 * A child forked after the link was opened shares the parent's connection.
 * Its TSCloseLink (and its TSDestroyEnvironment of an environment it
 * inherited) only ends its own handle: nothing is flushed or sent to the
 * peer, no name is removed, no lock taken and no thread waited for, so it
 * returns at once and the parent's link goes on as before, in every world.
 * The child's copies of the link's descriptors and mappings go when it
 * exits or executes a program (they are close-on-exec), and what the child
 * put on the link and did not flush itself is never sent.
 */
void TSCloseLink(TSLINK link);
/*
 * TSOpenLinkFromArgs / TSOpenArgcArgv: opens a link from link options
 * ("-linkname", "-linkprotocol", "-linkmode", "-linkhost", "-linkoptions",
 * "-linkcreate", "-linkconnect", "-linklaunch", "-linkdevice", ...; names in
 * any case). Mode "launch" (or "-linklaunch") starts the program named by
 * "-linkname" and has it connect back (TSLaunchOverLink; "Pipes" launches by
 * itself). Null on failure with the error in *error (which may be null):
 * 32 null environment, 33 no link options, 42 name or parameters too long,
 * 46 the program to launch was not found, 50 it is not an executable, or
 * the device's refusal. The link is deferred (error 10) until its connection
 * completes. "-linkauthentication" is handed to the device, but no device
 * checks it yet: do not rely on it to keep peers out.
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
/*
 * TSLaunchOverLink: opens a listening link of the protocol, starts the
 * command line (through /bin/sh, so shell syntax works there) followed by
 * " -tessaron -linkprotocol <protocol> -linkconnect -linkname <name>"
 * (without " -tessaron" when the arguments already hold "-tessaron" or
 * "-drav"), and gives the link, named after the command line and deferred
 * until the program connects back and the first get or put completes it.
 * Null on failure with the error in *error (which may be null): 46 the
 * program was found neither at its path nor on PATH, 50 it is not an
 * executable, -1 the program could not be started (no link is left then),
 * or the error of opening the listening link.
 * Example: TSLINK k = TSLaunchOverLink(env, "SharedMemory", "/opt/k/kernel -noprompt", &err);
 */
TSLINK TSLaunchOverLink(TSENV environment, const char* protocol, const char* commandLine, int* error);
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
 * Link logs: what a link puts and what it reads, one entry per expression,
 * appended to log files by a thread of the log's own. TSAddLinkLogFile
 * starts the log when the link has none and adds a file; 0 when the file
 * cannot be opened or the log cannot start (the link is then as it was).
 * TSPauseLinkLog stops the entries and TSResumeLinkLog starts them again
 * (starting the log first when there is none); TSRemoveLinkLogFile closes
 * one file; TSStopLinkLog ends the log and closes its files (closing the
 * link does so too). All give 1, or 0 for a null link and for a deferred
 * one (error 10): logging starts on connected links only.
 * Example: char* f; if (TSLogFileNameForLink(l, &f)) { TSAddLinkLogFile(l, f); TSReleaseLogFileName(l, f); }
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
 * loopback input, ...); *size is the buffer's size (a loopback link also
 * writes the answer's size back). 1, or 0 when not answered. A loopback
 * link reports type 5.
 */
int TSDeviceInformation(TSLINK link, unsigned int selector, void* buffer, long* size);
/*
 * TSGetLowLevelLinkName: a new copy of the device's name ("loopback-N" for
 * a loopback link); free with TSDisposeLowLevelLinkName. 1 or 0.
 */
int TSGetLowLevelLinkName(TSLINK link, char** name);
void TSDisposeLowLevelLinkName(TSLINK link, char* name);
/*
 * Yield function and message handler of the device (the link is the
 * cookie). A loopback link has no device: setting either gives 0, and
 * reading gives null.
 */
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

/*
 * TSGetErrorCode: the link's error number (0 none); 1 for a null link.
 *
 * The end of a network link's peer ("TCPIP" and "TCP") has one number,
 * whatever the link was doing when it came (a read, a put or flush, a put
 * waiting at the 64 MiB mark) and whichever way it came:
 *   11  the peer ended the connection: it closed the link, shut its sending
 *       side, reset the connection, or its process ended (killed or not).
 *       What it sent before is read first; then reads give 11. After only
 *       its sending side ended, a "TCPIP" link still sends to it.
 *   1   the connection was lost without the peer ending it: it answered
 *       nothing for 30 s while the system probed it ("TCPIP", see the
 *       64 MiB mark below), or the system gave the connection up (no route,
 *       retransmissions or keep-alive probes unanswered).
 * A close reports nothing (see TSCloseLink).
 */
int TSGetErrorCode(TSLINK link);
/* TSSetErrorCode: stores a number only into a link that holds none; 1 when stored. */
int TSSetErrorCode(TSLINK link, int number);
/*
 * TSRecoverFromError: clears the link's error; 1 when the link is usable
 * afterwards. Errors 1 (connection lost) and 9 stay: 0. A deferred link
 * (10) is not cleared but completed (TSCompleteConnectionForIO). A link on
 * which a put failed after placing some of its bytes (the peer closed or
 * the link was lost part-way, memory ran out) keeps its error too: 0.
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
 * TSFindWords: the words as TSSplitCommandLineOn finds them (null
 * separators: the default ones), without copying: the start of each word in
 * the text and its length in bytes, quotes and backslashes still in place.
 * Words beyond `capacity` are only counted; either output may be null.
 * Gives the number of words (0 for a null text).
 * Example: const char* s[4]; long n[4]; long k = TSFindWords("a 'b c'", NULL, s, n, 4);  -- 2; n[1] is 5
 */
long TSFindWords(const char* text, const char* separators, const char** starts, long* lengths, long capacity);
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
/*
 * TSGetRawData / TSGetRawBytes: up to n payload bytes; *got the count taken
 * (bytes taken before the input paused are given). A call that fails, the
 * yield function's back-out (52) included, has taken nothing: the buffer
 * and the reading position are as before; clear the error and make the same
 * call again.
 */
int TSGetRawData(TSLINK link, unsigned char* buffer, int n, int* got);
int TSGetRawBytes(TSLINK link, unsigned char* buffer, int n, int* got);
/* TSDiscardPacket: skips the rest of the current top-level expression. */
int TSDiscardPacket(TSLINK link);
/* TSSkipExpression: skips the next expression. One paused (25) or backed out (52) within its first MiB has skipped
 * nothing; past it the skip keeps nothing of what it passed and stays under way: the same call again (or
 * TSCopyExpression(NULL, l)) goes on where it stopped, any other read is refused with 3 meanwhile (a TSDiscardPacket
 * within the packet takes it over; a rewind to an earlier mark reads as if nothing was skipped). TSDiscardPacket and
 * TSSkipToRemainingCount (same count) skip so too. */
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
 * form ("1.5E10" as "1.5*^10"). A text that is not valid in its own form
 * or cannot be held in the one asked for (49), or whose header does not
 * match its payload (-1), fails every get of it alike, the partial readers
 * included: after TSRecoverFromError the same call gives the same error, and
 * TSSkipExpression passes the token whole. A get that paused before the
 * text had all come may be made again in any form: the text comes whole in
 * the form then asked. Once part of a text went out through the partial
 * readers, a get in another form is refused (3) and the parts go on.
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
/*
 * Partial readers: as many characters of the current text as fit the buffer
 * (length in units of the form), the count still pending in *remaining and
 * the characters written in *written (bytes for the escaped and byte forms,
 * units for UCS-2 and UTF-32, code points for UTF-8 and UTF-16). The next
 * call goes on where this one stopped; once the text is done a call reports
 * 0 and 0. A dictionary-coded string or symbol goes whole: without a buffer
 * its length is reported and nothing is consumed; a buffer too small gives
 * error 55 and leaves it unread. Both out-arguments are required (58).
 *   int left = 1, got; unsigned char piece[64];
 *   while (TSGetCharactersUTF8(link, &left, piece, 64, &got) && (left || got)) use(piece, got);
 */
int TSGetCharactersEscaped(TSLINK link, int64_t* remaining, char* buffer, int64_t length, int64_t* written);
int TSGetCharactersBytes(TSLINK link, int64_t* remaining, unsigned char* buffer, int64_t length, int64_t* written);
int TSGetCharactersUCS2(TSLINK link, int* remaining, unsigned short* buffer, int length, int* written);
int TSGetCharactersUTF8(TSLINK link, int* remaining, unsigned char* buffer, int length, int* written);
int TSGetCharactersUTF16(TSLINK link, int* remaining, unsigned short* buffer, int length, int* written);
int TSGetCharactersUTF32(TSLINK link, int* remaining, unsigned int* buffer, int length, int* written);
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
 * TSPlaceMark: saves the reading position (null for a link holding an
 * error); TSSetMark saves it into a mark already held. TSRewindToMark goes
 * back to the mark and then skips n whole expressions (n of 0 or less skips
 * none); it works on a link holding an error and leaves that error alone,
 * and gives the mark, or null when the mark cannot be restored or an
 * expression cannot be skipped. TSReturnToMark is the same function.
 * TSClearMark releases what the mark holds and keeps the mark for TSSetMark;
 * TSDisposeMark frees it.
 * Example: TSLinkMark* m = TSPlaceMark(l); ...; TSRewindToMark(l, m, 1); TSDisposeMark(l, m);
 */
typedef struct TSLinkMark TSLinkMark;
TSLinkMark* TSPlaceMark(TSLINK link);
TSLinkMark* TSSetMark(TSLINK link, TSLinkMark* mark);
TSLinkMark* TSRewindToMark(TSLINK link, TSLinkMark* mark, int n);
TSLinkMark* TSReturnToMark(TSLINK link, TSLinkMark* mark, int n);
void TSClearMark(TSLINK link, TSLinkMark* mark);
void TSDisposeMark(TSLINK link, TSLinkMark* mark);
/*
 * Unread output of a "TCPIP" link. A flush hands the bytes to the link's
 * own write thread and returns; the bytes wait in memory until the peer's
 * socket takes them, so two programs that both write before they read do
 * not deadlock. Two marks bound that memory:
 * - 1 MiB unread: a writer without a yield function waits until the peer
 *   has taken all but 512 KiB, as long as the peer keeps taking bytes; a
 *   peer that takes nothing for 20 ms lets it go on.
 * - 64 MiB unread, the most a link holds for its peer: any writer waits
 *   until the peer has taken enough to bring it back under 64 MiB, however
 *   slowly it reads, calling the link's yield function every 50 ms (a
 *   non-zero answer ends the put or flush with error 52). This wait is a
 *   blocking write's: it has no time limit of its own, so a live peer that
 *   never reads (or is stopped) holds it until the yield function ends it.
 *   Only the peer's end ends it otherwise: error 11 when the peer ended the
 *   connection (closed it, reset it, or its process ended), error 1
 *   ("connection was lost"; the link is lost) when it has answered nothing
 *   for 30 s while the system sent it two probes or retransmissions in a row,
 *   and still answers nothing 5 s later.
 * Closing a link sends the bytes its peer has not taken within a bound: see
 * TSCloseLink. A peer that never reads thus keeps its link and costs a
 * writer at most about 64 MiB; two programs that each write more than
 * 64 MiB before reading wait on each other, as blocking writes to full
 * sockets would, until a yield function ends the wait.
 * Example: if (!TSFlushOutput(l) && (TSGetErrorCode(l) == 11 || TSGetErrorCode(l) == 1))
 * ... the peer is gone; close l.
 */

/*
 * Puts never flush: TSFlushOutput hands the buffered output to the device.
 * TSEndPacket writes the end marker (21 while a token is unfinished).
 * Every put gives 1, or 0 with the error in the link (5 out of sequence,
 * 6 more bytes than declared, 47 invalid text, 48 text that cannot be
 * sent). A put is whole or nothing: when the yield function backs a wait
 * out part-way, the rest of the put is kept (a copy in the link's memory,
 * as large as the put less what the device took: a 1 GiB put backed out at
 * its first wait holds about 1 GiB more until it is sent or the link
 * closes) and goes with the next flush;
 * a put that finds such a rest sends it first, and when that backs out it
 * fails (25 or 52) having put nothing: clear the error and make the same
 * call again. A flush that backs out keeps what it could not send: the same
 * flush again goes on from there. Example:
 * TSPutFunctionHead(l, "EvaluatePacket", 1); ...; TSEndPacket(l); TSFlushOutput(l);
 */
int TSFlushOutput(TSLINK link);
int TSEndPacket(TSLINK link);
/*
 * One token by hand: TSPutTokenKind opens it (4 for a byte that opens no
 * token), TSPutTokenLength declares its payload bytes (5 for 'F', 'A', 'O',
 * 'Q', 'P', and for a binary number any length but its width; 0 writes the
 * token at once), TSPutTokenBytes puts them in as many pieces as wanted (6
 * beyond the length) and TSGetOwedBytes tells how many are still owed. The
 * bytes of a string, symbol, '+' or '*' token are its characters, one a
 * byte, sent in the text form the peer takes; those of a binary kind are
 * its value; those of the other kinds are the payload as it stands.
 * A text sent as bytes declares n + 3 on the wire (its letter, separator
 * and count come first) and a reader refuses a token that declares 2^31 or
 * more, so TSPutTokenLength refuses n of 2^31 - 3 or more with 48, placing
 * nothing and leaving the token open for another length. A text the peer
 * takes in another form is converted when its last byte is put and refused
 * then with 48 on the same rule.
 * Example: TSPutTokenKind(l, '"'); TSPutTokenLength(l, 3);
 *          TSPutTokenBytes(l, (const unsigned char*)"abc", 3);
 */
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
 * The sized forms send all that the rewrite makes of their n units (seven
 * for those six of "1.5`20"). Raw reads give the token's text as sent, a
 * copy places it whole, and the TSGetAtomText getters give back the
 * kernel's form.
 */
int TSPutRealText(TSLINK link, const char* text);
int TSPutRealTextBytes(TSLINK link, const unsigned char* text);
int TSPutRealTextUCS2(TSLINK link, const unsigned short* text);
int TSPutRealTextUTF8(TSLINK link, const unsigned char* text, int n);
int TSPutRealTextUTF16(TSLINK link, const unsigned short* text, int n);
int TSPutRealTextUTF32(TSLINK link, const unsigned int* text, int n);
/*
 * Text in pieces after TSPutTokenKind; the first piece fixes the total (its
 * characters plus those to come). UTF-16 and UTF-32 text here and in the
 * real-number puts is read in the byte order described at the string puts
 * below (swapped unless it begins with the native byte-order mark).
 */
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
 * the link's replacement pairs. A null head puts List. Lengths are in units
 * of the form (bytes, 16-bit or 32-bit units).
 * Byte order of UTF-16 and UTF-32 text: text that begins with the native
 * byte-order mark (U+FEFF in machine order) is read in machine order and the
 * mark is not sent; any other text is read byte-swapped (after a swapped
 * mark, which is dropped). Text in machine order therefore begins with the
 * mark: {0xFEFF, 'A', 'B'}, not {'A', 'B'}.
 * Errors, with nothing written: TSPutStringUTF32 with n <= 0 gives 47;
 * UTF-8 and UTF-16 text that is not valid gives 47 (48 for heads); UTF-32
 * units that are no code points in the order they are read (a surrogate or
 * a value above 0x10FFFF) give 48 for strings, symbols and heads alike; so
 * does a text whose token would declare a length of 2^31 bytes or more: the
 * length a token declares counts the text in the peer's form together with
 * the letter, separator and character count in front of it (not the kind
 * byte and the length itself), and no reader of this library takes 2^31 or
 * more (it refuses the token with 2).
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


/* ===================================================================== */
/* Numeric arrays and lists                                              */
/* ===================================================================== */

/*
 * Numeric kinds of array elements: 161 8-bit, 226 16-bit, 228 32-bit and
 * 230 64-bit integers, 244 32-bit, 246 64-bit and 248 128-bit reals. Kind 0
 * asks for the kind in which the array was sent.
 *
 * Array getters read a whole array, sent packed or as nested functions of
 * numbers: the elements as one block (row-major), one dimension and one
 * head name per level, and the depth. Heads may be null when not wanted;
 * every head is an escaped name. Give it all back with the dispose function
 * of the same family. 1, or 0 with the link's error: 2 a shape that lies
 * (its 'A' count unlike its dimensions' product, a shape payload that ends
 * early, sizes past 2^31 bytes), 3 not an array, a sub-list of another
 * length, or kind 0 on elements that are not binary numbers, 7 an element
 * (or, in the int family, a dimension) that does not fit, 8 out of memory,
 * 58 a null data, dims or depth pointer (nothing is read). A failed getter
 * leaves the link reading at the array's start and its outputs null / 0.
 * An array with a zero dimension gives null data and success.
 * Example: int* d; int* dims; char** heads; int depth;
 *          if (TSGetArrayOfInt32(l, &d, &dims, &heads, &depth)) { ...;
 *              TSDisposeArrayOfInt32(l, d, dims, heads, depth); }
 */
int TSGetArray(TSLINK link, void** data, int** dims, char*** heads, int* depth, int kind);
int TSGetArrayOfInt8(TSLINK link, signed char** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfChar(TSLINK link, unsigned char** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfInt16(TSLINK link, short** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfInt32(TSLINK link, int** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfInt64(TSLINK link, int64_t** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfReal32(TSLINK link, float** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfReal64(TSLINK link, double** data, int** dims, char*** heads, int* depth);
int TSGetArrayOfReal128(TSLINK link, TSReal128** data, int** dims, char*** heads, int* depth);
int TSGetArrayLong(TSLINK link, void** data, int64_t** dims, char*** heads, int64_t* depth, int kind);
/* TSGetArrayOfInt16Long: gives 0 at once, reading nothing, when depth is null. */
int TSGetArrayOfInt16Long(TSLINK link, short** data, int64_t** dims, char*** heads, int64_t* depth);
int TSGetArrayOfInt32Long(TSLINK link, int** data, int64_t** dims, char*** heads, int64_t* depth);
int TSGetArrayOfInt64Long(TSLINK link, int64_t** data, int64_t** dims, char*** heads, int64_t* depth);
int TSGetArrayOfReal32Long(TSLINK link, float** data, int64_t** dims, char*** heads, int64_t* depth);
int TSGetArrayOfReal64Long(TSLINK link, double** data, int64_t** dims, char*** heads, int64_t* depth);
int TSGetArrayOfDoubleLong(TSLINK link, double** data, int64_t** dims, char*** heads, int64_t* depth);
int TSGetArrayOfReal128Long(TSLINK link, TSReal128** data, int64_t** dims, char*** heads, int64_t* depth);
/* Array disposes: free the data, every head (last first), the heads list and dims; null parts are skipped. */
void TSDisposeArray(TSLINK link, void* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfInt8(TSLINK link, signed char* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfChar(TSLINK link, unsigned char* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfInt16(TSLINK link, short* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfInt32(TSLINK link, int* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfInt64(TSLINK link, int64_t* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfReal32(TSLINK link, float* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfReal64(TSLINK link, double* data, int* dims, char** heads, int depth);
void TSDisposeArrayOfReal128(TSLINK link, TSReal128* data, int* dims, char** heads, int depth);
void TSDisposeArrayLong(TSLINK link, void* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfInt8Long(TSLINK link, signed char* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfInt16Long(TSLINK link, short* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfInt32Long(TSLINK link, int* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfInt64Long(TSLINK link, int64_t* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfReal32Long(TSLINK link, float* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfReal64Long(TSLINK link, double* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfDoubleLong(TSLINK link, double* data, int64_t* dims, char** heads, int64_t depth);
void TSDisposeArrayOfReal128Long(TSLINK link, TSReal128* data, int64_t* dims, char** heads, int64_t depth);

/*
 * List getters: a function of depth 1 whose arguments are numbers, as one
 * block of the kind; count may be null. An empty list gives null data and
 * count 0. Errors as the array getters (3 for a deeper array). Free with
 * the list dispose functions.
 * Example: int* v; int n; if (TSGetInt32List(l, &v, &n)) { ...; TSDisposeInt32List(l, v); }
 */
int TSGetNumberList(TSLINK link, void** data, int* count, int kind);
int TSGetInt8List(TSLINK link, signed char** data, int* count);
int TSGetInt16List(TSLINK link, short** data, int* count);
int TSGetInt32List(TSLINK link, int** data, int* count);
int TSGetInt64List(TSLINK link, int64_t** data, int* count);
int TSGetReal32List(TSLINK link, float** data, int* count);
int TSGetReal64List(TSLINK link, double** data, int* count);
int TSGetReal128List(TSLINK link, TSReal128** data, int* count);
int TSGetNumberListLong(TSLINK link, void** data, int64_t* count, int kind);
int TSGetInt32ListLong(TSLINK link, int** data, int64_t* count);
int TSGetReal64ListLong(TSLINK link, double** data, int64_t* count);
void TSDisposeNumberList(TSLINK link, void* data);
void TSDisposeNumberListLong(TSLINK link, void* data);
void TSDisposeInt32ListLong(TSLINK link, int* data);
void TSDisposeInt8List(TSLINK link, signed char* data);
void TSDisposeInt16List(TSLINK link, short* data);
void TSDisposeInt32List(TSLINK link, int* data);
void TSDisposeInt64List(TSLINK link, int64_t* data);
void TSDisposeReal64ListLong(TSLINK link, double* data);
void TSDisposeReal32List(TSLINK link, float* data);
void TSDisposeReal64List(TSLINK link, double* data);
void TSDisposeReal128List(TSLINK link, TSReal128* data);

/*
 * TSArrayCursor: the walker over one array's elements, which callers own
 * (on their stack, or from TSMeasureArray). Fill nothing in: TSGetArrayShape
 * sets it up; read the fields rank, dimensions and elementsLeft. An element
 * function, when set, receives each element from TSDeliverArrayElements.
 */
#define TS_ARRAY_MAX_RANK 64
#ifdef __cplusplus
class device_kebab;
struct TSTokenReader;
struct TSTokenWriter;
struct TSStreamCursor;
struct TSChunkBuffer;
#define TS_ARRAY_STREAM device_kebab*
#else
struct TSTokenReader;
struct TSTokenWriter;
struct TSStreamCursor;
struct TSChunkBuffer;
#define TS_ARRAY_STREAM void*
#endif
typedef struct TSArrayCursor TSArrayCursor;
typedef int (*TSArrayBoundaryFunction)(TSArrayCursor* cursor, int64_t dimension);
typedef void* (*TSArrayElementFunction)(TSArrayCursor* cursor, void* data);
struct TSArrayCursor {
    int64_t rank;
    int64_t dimensions[TS_ARRAY_MAX_RANK];
    int64_t counters[TS_ARRAY_MAX_RANK];
    int64_t elementsLeft;
    TSArrayBoundaryFunction boundaryFunction;
    void* owner;
    uint64_t validityTag;
    uint64_t reserved;
    /* Transfer context: the heads of the levels as tokens, where each
     * begins, the element kind met after the shape, an error word, and the
     * reader and writer the elements move between. */
    struct TSChunkBuffer* shape;
    int64_t headStart[TS_ARRAY_MAX_RANK + 1];
    int elementKind;
    int error;
    struct TSTokenReader* reader;
    TS_ARRAY_STREAM stream;
    struct TSStreamCursor* input;
    struct TSTokenWriter* writer;
    TS_ARRAY_STREAM writerStream;
    struct TSChunkBuffer* writerBuffer;
    TSArrayElementFunction elementFunction;
    void* elementData;
    int32_t nested;
    int32_t spare;
#ifdef __cplusplus
    static constexpr uint64_t kValidityTag = 0xFABEA;
    using ElementFunction = TSArrayElementFunction;
    using BoundaryFunction = TSArrayBoundaryFunction;

    // counters from the dimensions, elementsLeft = their product; 0, or -1
    // with the cursor unchanged for a rank outside 0..64, a negative
    // dimension or a product past 64 bits.
    static int init(TSArrayCursor* cursor, BoundaryFunction boundary);
    // Visits up to n elements, never more than elementsLeft (none for a
    // shape with a zero dimension); gives how many of the n were not visited.
    static int64_t forEach(TSArrayCursor* cursor, void* data, int64_t n, ElementFunction element);
    static void advance(TSArrayCursor* cursor, int64_t n);
    static int carry(TSArrayCursor* cursor, int64_t dimension);

    // Reads a packed array's shape at the reader: an 'A' token with its 'D'
    // payload. On success the reader stands at the first element and *kind
    // is its raw kind (0 for an empty array). Counts and products stay
    // below 2^31 and match the 'A' count, else 2.
    static int readShape(TSArrayCursor* cursor, TSTokenReader* reader, device_kebab* stream, TSStreamCursor* input,
                         int* kind);
    // The shape as nested 'F' tokens with their heads, one level each.
    static int writeNestedShape(TSArrayCursor* cursor, TSTokenWriter* writer, device_kebab* stream,
                                TSChunkBuffer* buffer);
    // The tokens that open level `level` (its 'F' and head), for the next
    // sub-list of a nested walk.
    static int writeLevel(TSArrayCursor* cursor, int64_t level, TSTokenWriter* writer, device_kebab* stream,
                          TSChunkBuffer* buffer);
    // Frees the shape buffer.
    static void freeBuffers(TSArrayCursor* cursor);
#endif
};
#undef TS_ARRAY_STREAM
/* Bytes of a TSArrayCursor, checked by the library and its C test. */
#define TS_ARRAY_CURSOR_SIZE 1680

/*
 * TSGetArrayShape: reads the shape of the array at the reading position
 * into the caller's cursor and gives the element kind as callers see kinds
 * ('+', '*', or '.' for an array without elements); 0 on failure with the
 * error in the link. The elements are then read with TSGetArrayNumbers.
 * Example: TSArrayCursor c; if (TSGetArrayShape(l, &c)) TSGetArrayNumbersReal64(l, &c, buf, c.elementsLeft);
 */
int TSGetArrayShape(TSLINK link, TSArrayCursor* cursor);
/*
 * TSDeliverArrayElements: makes every level's count final and, when the
 * cursor has an element function, reads every element left (in the
 * cursor's element kind) and hands it to the function, which gives the
 * next data pointer or null to stop. 1 or 0. Elements are read one at a
 * time, each whole: after a back-out the elements already handed over stay
 * counted in the cursor, and the same call again goes on with the next one.
 */
int TSDeliverArrayElements(TSLINK link, TSArrayCursor* cursor);
/*
 * TSGetArrayNumbers and its typed members: the next count numbers of the
 * array (or, with a null cursor, of the input) converted to the kind into
 * the buffer; never more than the cursor's elements left. 1 or 0 (3 a
 * sub-list of another length or a non-number, 7 a value that does not fit).
 * A call that fails, the yield function's back-out (52) included, has read
 * nothing: the cursor, the buffer and the reading position are as they were
 * before it, so after TSRecoverFromError the same call again is the retry.
 */
int TSGetArrayNumbers(TSLINK link, TSArrayCursor* cursor, void* buffer, long count, int kind);
int TSGetArrayNumbersInt8(TSLINK link, TSArrayCursor* cursor, signed char* buffer, long count);
int TSGetArrayNumbersInt8Int(TSLINK link, TSArrayCursor* cursor, signed char* buffer, int count);
int TSGetArrayNumbersInt16(TSLINK link, TSArrayCursor* cursor, short* buffer, long count);
int TSGetArrayNumbersInt16Int(TSLINK link, TSArrayCursor* cursor, short* buffer, int count);
int TSGetArrayNumbersInt32(TSLINK link, TSArrayCursor* cursor, int* buffer, long count);
int TSGetArrayNumbersInt32Int(TSLINK link, TSArrayCursor* cursor, int* buffer, int count);
int TSGetArrayNumbersInt64(TSLINK link, TSArrayCursor* cursor, int64_t* buffer, long count);
int TSGetArrayNumbersInt64Int(TSLINK link, TSArrayCursor* cursor, int64_t* buffer, int count);
int TSGetArrayNumbersReal32(TSLINK link, TSArrayCursor* cursor, float* buffer, long count);
int TSGetArrayNumbersReal32Int(TSLINK link, TSArrayCursor* cursor, float* buffer, int count);
int TSGetArrayNumbersReal64(TSLINK link, TSArrayCursor* cursor, double* buffer, long count);
int TSGetArrayNumbersReal64Int(TSLINK link, TSArrayCursor* cursor, double* buffer, int count);
int TSGetArrayNumbersReal128(TSLINK link, TSArrayCursor* cursor, TSReal128* buffer, long count);
int TSGetArrayNumbersReal128Int(TSLINK link, TSArrayCursor* cursor, TSReal128* buffer, int count);
/*
 * TSGetArrayNumbersCounted: the same with the count read from *count; the
 * number of elements stored is written back (0 when the call fails). A
 * null count: 0 and 58, nothing read. The second argument is not used.
 */
int TSGetArrayNumbersCounted(TSLINK link, void* unused, TSArrayCursor* cursor, void* buffer, long* count,
                             int kind);
/*
 * TSMeasureArray: reads the shape of the array at the link's reading
 * position into a new cursor (*cursor, freed with TSReleaseArrayCursor),
 * writes that shape to `destination` when one is given, and leaves the
 * link at the first element (TSPeekRawTokenKind gives its kind). *depth
 * (may be null) gets the depth and *kind the element kind as callers see
 * kinds. 1, or 0 with the error in the link; a mark placed before rewinds
 * to the array's start.
 */
int TSMeasureArray(TSLINK link, TSLINK destination, TSArrayCursor** cursor, long* depth, int* kind);
/* TSReleaseArrayCursor: frees a cursor from TSMeasureArray (the second argument is not used). */
void TSReleaseArrayCursor(TSLINK link, void* unused, TSArrayCursor* cursor);

/* ===================================================================== */
/* Expression transfer                                                   */
/* ===================================================================== */

/*
 * TSCopyExpression: copies the next whole expression of `source` to
 * `destination` (arrays in the form the destination takes); a null
 * destination skips it, as TSSkipExpression. 1, or 0 with each error in the
 * link that met it (a link that is both ends, the reader's; a destination
 * holding an error gives 0 with the source unread). A copy or skip that
 * fails, the yield function's back-out (52) included, has taken nothing
 * from the source, which reads at the same expression again, and a
 * back-out has placed nothing on the destination: clear the error and make
 * the same call again. The whole expression is in the source's input
 * before any of it goes out, so only a failure of the destination itself,
 * or an expression found bad part-way, can leave the destination cut
 * short; such a destination keeps its error (the source's when it met none
 * itself) and refuses its next put. Two thread-safe links are locked in one
 * fixed order, so copies both ways at once cannot deadlock.
 * Example: TSCopyExpression(NULL, l);   -- skip one expression
 */
int TSCopyExpression(TSLINK destination, TSLINK source);
/*
 * TSCopyPendingInput: copies every byte buffered on `source` (after
 * flushing its own output), unchanged, to the destination's output, and
 * leaves the source after them. 1 or 0.
 */
int TSCopyPendingInput(TSLINK destination, TSLINK source);

/* ===================================================================== */
/* Readiness and waiting on several links                                */
/* ===================================================================== */

/*
 * TSHasPendingInput: 1 when a read would proceed now (a token waits, or the
 * link holds an error the read will meet), 0 when nothing has arrived, -1
 * when the connection is lost (error 1). On a deferred link: whether the
 * peer is ready to connect. Null: 0.
 */
int TSHasPendingInput(TSLINK link);
/*
 * TSPollLinks: waits until one of n links can be read (or has failed) and
 * gives its index; -2 when the time (seconds, microseconds; both -1 for no
 * limit) ran out, -3 for n = 0, -1 on failure. Output put on the links is
 * flushed first. Several threads may wait through one environment at once.
 * Example: TSLINK ls[2] = {a, b}; int i = TSPollLinks(env, ls, 2, 5, 0);
 */
int TSPollLinks(TSENV environment, TSLINK* links, int n, long seconds, long microseconds);
/* TSWaitForInput: waits for the link without limit; 1 readable, 2 the wait failed. */
int TSWaitForInput(TSLINK link);
/*
 * TSWaitForInputWithCallback: waits in 50 ms slices; after each empty slice
 * function(link) is called, and 1 from it ends the wait with 4. 1
 * readable, 2 the wait failed.
 */
int TSWaitForInputWithCallback(TSLINK link, int (*function)(TSLINK));
/* ===================================================================== */
/* Link names in other forms, library identity, signal actions, link     */
/* arguments, yield records and callback objects                         */
/* ===================================================================== */

/*
 * TSGetLinkNameWithLength: the link's name (owned by the link) and its
 * length in bytes into *length when given; null (length 0) without a name.
 * TSReleaseLinkName does nothing: the name belongs to the link.
 */
const char* TSGetLinkNameWithLength(TSLINK link, long* length);
void TSReleaseLinkName(TSLINK link, const char* name);
/*
 * TSGetLinkNameUCS2 / UTF16 / UTF32: a new copy of the name (read as
 * UTF-8) in 16- or 32-bit units, not terminated; the UTF-16 and UTF-32
 * forms begin with U+FEFF, counted in *count. Null and *count 0 when the
 * link has no name, the name is not valid UTF-8 (or, for UCS-2, has a
 * character above U+FFFF) or memory runs out. Free with the matching
 * release function (null is ignored).
 * Example: int n; const unsigned short* s = TSGetLinkNameUTF16(l, &n); ...; TSReleaseLinkNameUTF16(l, s);
 */
const unsigned short* TSGetLinkNameUCS2(TSLINK link, int* count);
const unsigned short* TSGetLinkNameUTF16(TSLINK link, int* count);
const unsigned int* TSGetLinkNameUTF32(TSLINK link, int* count);
void TSReleaseLinkNameUCS2(TSLINK link, const unsigned short* name);
void TSReleaseLinkNameUTF16(TSLINK link, const unsigned short* name);
void TSReleaseLinkNameUTF32(TSLINK link, const unsigned int* name);
/* TSGetLinkSerialNumber: the same as TSLinkSerialNumber. */
int64_t TSGetLinkSerialNumber(TSLINK link);

/*
 * TSCompilerIDUTF8 / UCS2 / UTF16 / UTF32: a new copy of TSCompilerID's
 * text and its length in units (the UTF-16 and UTF-32 forms begin with
 * U+FEFF, counted; the UTF-8 copy is also NUL-terminated). 1, or 0 when an
 * output pointer is null or memory runs out. Free with the matching
 * release function (null is ignored).
 */
int TSCompilerIDUTF8(TSENV environment, const unsigned char** text, int* length);
int TSCompilerIDUCS2(TSENV environment, const unsigned short** text, int* length);
int TSCompilerIDUTF16(TSENV environment, const unsigned short** text, int* length);
int TSCompilerIDUTF32(TSENV environment, const unsigned int** text, int* length);
void TSReleaseCompilerIDUTF8(TSENV environment, const unsigned char* text);
void TSReleaseCompilerIDUCS2(TSENV environment, const unsigned short* text);
void TSReleaseCompilerIDUTF16(TSENV environment, const unsigned short* text);
void TSReleaseCompilerIDUTF32(TSENV environment, const unsigned int* text);
/* TSGetVersionNumbers64: interface and revision as 64-bit numbers (-1 for a null environment). */
void TSGetVersionNumbers64(TSENV environment, int64_t* interfaceNumber, int64_t* revision);

/*
 * TSEncodingFlagsFunction: the routine that turns a byte of encoding flags
 * into the set of text encodings a link offers (1 on success).
 */
struct TSTextEncodingSet;
typedef int (*TSEncodingFlagsConverter)(const uint8_t* flags, struct TSTextEncodingSet* set);
TSEncodingFlagsConverter TSEncodingFlagsFunction(void);

/*
 * TSProcessManagerOf: the library's table of launched children, shared by
 * every environment; null while no environment exists.
 */
#ifdef __cplusplus
class TSProcessManager;
#else
typedef struct TSProcessManager TSProcessManager;
#endif
TSProcessManager* TSProcessManagerOf(void);

/*
 * TSAddSignalAction: runs a copy of `action` (sa_handler or, with
 * SA_SIGINFO, sa_sigaction) in the library's handler chain for the signal,
 * beside the library's own handlers; SIG_DFL and SIG_IGN are never called.
 * Remove it with TSRemoveSignalFunction and the same function. 0, 32 for a
 * null environment, 29 for a signal outside 1..60, 58 for a null action.
 * Example: struct sigaction a = {0}; a.sa_handler = onUsr1; TSAddSignalAction(env, SIGUSR1, &a);
 */
struct sigaction;
int TSAddSignalAction(TSENV environment, int signalNumber, const struct sigaction* action);

/*
 * TSGroupLinkArguments: reorders the words first .. last - 1 so that the
 * link options and their values come first, each group keeping its order;
 * gives the position of the first other word (last when all are link
 * options). Null for a null environment or vector.
 * Example: char** rest = TSGroupLinkArguments(env, argv + 1, argv + argc);
 */
char** TSGroupLinkArguments(TSENV environment, char** first, char** last);
/*
 * TSOpenLinkInNewEnvironment: a new environment with default parameters and
 * a link opened in it from the link options of argv. Null when either
 * fails (no environment is left behind then). The link's environment
 * belongs to the caller: TSDestroyEnvironment(TSLinkEnvironment(link))
 * closes the link and frees both.
 */
TSLINK TSOpenLinkInNewEnvironment(int argc, char** argv);

/*
 * The record a device hands to a link's yield function while it waits:
 * header 1 once prepared, a time-out in seconds (at most 600), the kind of
 * wait, and the number of yield calls so far.
 */
struct TSYieldRecord {
    uint16_t header;
    uint64_t timeout;
    int64_t kind;
    uint64_t callCount;
};
/* TSYieldRecordPrepare: header 1. TSYieldRecordInit: time-out 0, the kind, count 0. */
void TSYieldRecordPrepare(struct TSYieldRecord* record);
void TSYieldRecordInit(struct TSYieldRecord* record, int64_t kind);
/* Time-outs above 600 become 600. The getters give 0 for a null record. */
void TSYieldRecordSetTimeout(struct TSYieldRecord* record, uint64_t seconds);
void TSYieldRecordSetCount(struct TSYieldRecord* record, uint64_t count);
uint64_t TSYieldRecordGetTimeout(const struct TSYieldRecord* record);
uint64_t TSYieldRecordGetCount(const struct TSYieldRecord* record);
void TSYieldRecordDone(struct TSYieldRecord* record);
/*
 * TSSetYieldParameter: selector 1 the time-out (capped at 600), 2 the call
 * count, from the 8-byte value at `value`; TSGetYieldParameter: selector 1
 * the time-out, 2 the call count, 3 the kind, into `value`. *size must be
 * 8 (at least 8 for the getter); it is set to 8. 1, or 0 for a null
 * record, value or size, another selector, or a wrong size.
 * Example: uint64_t t = 30; long n = 8; TSSetYieldParameter(r, 1, &t, &n);
 */
int TSSetYieldParameter(struct TSYieldRecord* record, int selector, const void* value, long* size);
int TSGetYieldParameter(const struct TSYieldRecord* record, int selector, void* value, long* size);
/*
 * TSCallYieldFunction: counts the call in the record (when given) and calls
 * the function with (cookie, record); its answer cut to 16 bits, non-zero
 * meaning "back out" (0 for a null function). TSCallMessageHandler: calls
 * the handler with (cookie, code, argument) as 32-bit values.
 */
int TSCallYieldFunction(TSYieldFunction function, void* cookie, struct TSYieldRecord* record);
void TSCallMessageHandler(TSMessageHandler handler, void* cookie, int64_t code, int64_t argument);

/*
 * Callback objects: a plain function is already the object these entries
 * make, so each gives back its argument, and destroying one does nothing.
 */
TSYieldFunction TSCreateYieldFunction(TSYieldFunction function);
void TSDestroyYieldFunction(TSYieldFunction function);
TSMessageHandler TSCreateMessageHandler(TSMessageHandler handler);
void TSDestroyMessageHandler(TSMessageHandler handler);
TSAlertFunction TSCreateAlertFunction(TSAlertFunction function);
TSRequestFunction TSCreateRequestFunction(TSRequestFunction function);
TSConfirmFunction TSCreateConfirmFunction(TSConfirmFunction function);
TSRequestArgvFunction TSCreateRequestArgvFunction(TSRequestArgvFunction function);
TSInteractFunction TSCreateInteractFunction(TSInteractFunction function);
/* Links over connections made elsewhere                                 */
/* ===================================================================== */

/*
 * TSOpenLinkOnEndPoints: opens a link from link options over two connected
 * end points, the data and the message connection of one peer (what a link
 * server accepts). The options must name the protocol; the device takes
 * copies of the end points and the caller still closes its own on failure.
 * Null on failure with the error in *error (which may be null): 32 null
 * environment, 58 a null end point, 33 no link options, 34 no protocol
 * named, or the device's refusal (35 for a mode other than listen on
 * "TCPIP"). The link is deferred until its connection completes.
 * Example: char* a[] = {"-linkprotocol", "TCPIP", "-linkmode", "listen", "-linkoptions", "256"};
 *          TSLINK l = TSOpenLinkOnEndPoints(env, 6, a, data, mesg, &err);
 */
TSLINK TSOpenLinkOnEndPoints(TSENV environment, int argc, char** argv, TSEndPoint* dataEndPoint,
                             TSEndPoint* messageEndPoint, int* error);

/* ===================================================================== */
/* Link servers                                                          */
/* ===================================================================== */

/*
 * A link server listens on one TCP port for peers that open TCPIP links in
 * the UUID connection model ("-linkoptions 4"): each peer makes a data and
 * a message connection and names the link in a 55-byte connection message
 * on each. Once both have arrived the server opens a listening TCPIP link
 * over them and queues it; the application takes it with
 * TSWaitForLinkServerLink or receives it through its callback, completes
 * it (TSCompleteConnection) and closes it with TSCloseLink.
 *
 * The server checks no identity: anyone who can reach the port gets a link.
 * Without an interface text it listens at the host's preferred address,
 * which is often reachable from other hosts; pass "127.0.0.1" to
 * TSCreateLinkServerWithPortAndInterface to keep it to this host.
 * Destroy every server before its environment.
 */

/* Called on the server's own thread with each new link, which the callback now owns. */
typedef void (*TSLinkServerCallback)(TSLinkServer* server, TSLINK link);

/*
 * TSCreateLinkServer / TSCreateLinkServerWithPort: a server on a port the
 * system chooses, or on `port`, at the host's preferred IPv4 address.
 * TSCreateLinkServerWithPortAndInterface: at the address of the interface
 * text (a host name or address; "" for every address). Null on failure with
 * *error: 40 port in use, 8 no memory, 58 a null environment or interface
 * text, -1 any other problem; 0 on success.
 * Example: TSLinkServer* s = TSCreateLinkServerWithPortAndInterface(env, 0, "127.0.0.1", NULL, &err);
 */
TSLinkServer* TSCreateLinkServer(TSENV environment, void* userData, int* error);
TSLinkServer* TSCreateLinkServerWithPort(TSENV environment, unsigned short port, void* userData, int* error);
TSLinkServer* TSCreateLinkServerWithPortAndInterface(TSENV environment, unsigned short port,
                                                     const char* interfaceText, void* userData, int* error);
/*
 * TSDestroyLinkServer: stops the server (within about half a second) and
 * closes the links it still holds and the connections still waiting for
 * their partner. Null is ignored. No other thread may use the server then.
 */
void TSDestroyLinkServer(TSLinkServer* server);
/*
 * TSSetLinkServerCallback: every queued link, and every later one, goes to
 * the callback. The callback must not call TSWaitForLinkServerLink or
 * TSSetLinkServerCallback on its server. Null arguments do nothing.
 */
void TSSetLinkServerCallback(TSLinkServer* server, TSLinkServerCallback callback);
/*
 * TSWaitForLinkServerLink: blocks until a link is queued and gives the
 * first one (error 0); -1 when waiting failed. A null server gives null and
 * leaves *error alone.
 */
TSLINK TSWaitForLinkServerLink(TSLinkServer* server, int* error);
/* TSGetLinkServerPort: the listening port; 0 and 58 for a null server. */
unsigned short TSGetLinkServerPort(TSLinkServer* server, int* error);
/* TSGetLinkServerUserData: the value given at creation; null and -1 for a null server. */
void* TSGetLinkServerUserData(TSLinkServer* server, int* error);
/*
 * TSGetLinkServerInterface: a new copy of the listening address's DNS name,
 * or its numeric text when it has none; null and 58 for a null server, 8
 * without memory. Free it with TSReleaseLinkServerInterface.
 */
const char* TSGetLinkServerInterface(TSLinkServer* server, int* error);
void TSReleaseLinkServerInterface(TSLinkServer* server, const char* text);

/* ---- Link services: DNS-SD discovery and publishing ---- */
/* One pending browse, resolve or registration; given back to stop it. */
typedef struct ts_service_reference* TSSERVICEREF;
/* Browse events: 1 service appeared, 2 service went away, 3 browsing failed (name null). */
typedef void (*TSServiceBrowseCallback)(TSENV, TSSERVICEREF, int event, const char* name, void* context);
typedef void (*TSServiceResolveCallback)(TSENV, TSSERVICEREF, const char* name, const char* linkName,
                                         const char* protocol, int options, void* context);
/* Registration events: 1 established, 2 about to be withdrawn, 5 failure. */
typedef void (*TSServiceRegisterCallback)(TSENV, TSSERVICEREF, int event, const char* name, void* context);
/*
 * TSStartServiceBrowse: reports the services of a type ("DRAVServer" for
 * "_DRAVServer._tcp") in a domain (null: the default) to the callback, on
 * the library's discovery thread, until TSStopServiceBrowse. 0; 58 for a
 * missing argument; 57 when discovery is not available; 62 or 65 when the
 * discovery daemon is in a bad state or not connected; -1 otherwise.
 * Example: TSSERVICEREF r; TSStartServiceBrowse(env, found, "DRAVServer", NULL, ctx, &r);
 */
int TSStartServiceBrowse(TSENV environment, TSServiceBrowseCallback callback, const char* serviceType,
                         const char* domain, void* context, TSSERVICEREF* reference);
/* TSStopServiceBrowse: no callback of the browse runs after it returns. */
void TSStopServiceBrowse(TSENV environment, TSSERVICEREF reference);
/*
 * TSStartServiceResolve: resolves a service name of a type to the link name,
 * protocol and link options it announces; the callback runs once found.
 * Errors as TSStartServiceBrowse, and 61 for an invalid service name.
 */
int TSStartServiceResolve(TSENV environment, TSServiceResolveCallback callback, const char* serviceType,
                          const char* serviceName, void* context, TSSERVICEREF* reference);
void TSStopServiceResolve(TSENV environment, TSSERVICEREF reference);
/*
 * TSStopServiceRegistration: calls the callback with event 2, then withdraws
 * the service. A reference already withdrawn (by an earlier stop, its link's
 * close or its server's destruction) or not a registration is ignored.
 */
void TSStopServiceRegistration(TSENV environment, TSSERVICEREF reference);
/* TSServiceReferenceData: the full service type of the operation ("_T._tcp"), or null. */
const char* TSServiceReferenceData(TSENV environment, TSSERVICEREF reference);
/*
 * TSCreateTCPIPServiceLinkOnPort: opens a listening TCP/IP link on the port
 * (and interface, when not null) and publishes it as a service of the type
 * and name; a taken name is published under the daemon's alternative, which
 * the callback reports. The link, or null with the error in *error (58
 * missing argument, 57 no discovery, 64 name collision, the open's error).
 */
TSLINK TSCreateTCPIPServiceLinkOnPort(TSENV environment, const char* serviceType, const char* serviceName,
                                      unsigned short port, const char* interfaceName,
                                      TSServiceRegisterCallback callback, const char* domain, void* context,
                                      TSSERVICEREF* reference, int* error);
/*
 * TSCreateTCPIPServiceLinkOnHost / TSCreateTCPIPServiceLink: the same on a
 * port the system picks (on the host given, or the machine's own), published
 * with the port, host and name of the link actually made.
 * TSCreateServiceLinkWithProtocol: a listening link of any protocol,
 * published with its name; link options 0 unless the protocol is "TCPIP".
 */
TSLINK TSCreateTCPIPServiceLinkOnHost(TSENV environment, const char* serviceType, const char* serviceName,
                                      const char* host, TSServiceRegisterCallback callback, const char* domain,
                                      void* context, TSSERVICEREF* reference, int* error);
TSLINK TSCreateTCPIPServiceLink(TSENV environment, const char* serviceType, const char* serviceName,
                                TSServiceRegisterCallback callback, const char* domain, void* context,
                                TSSERVICEREF* reference, int* error);
TSLINK TSCreateServiceLinkWithProtocol(TSENV environment, const char* serviceType, const char* serviceName,
                                       const char* protocol, TSServiceRegisterCallback callback, const char* domain,
                                       void* context, TSSERVICEREF* reference, int* error);

/* ---- Publishing link servers, withdrawing published services ---- */
/*
 * TSRegisterLinkServerService: publishes a running link server as a service
 * of the type and name: its port, and the link name port@interface in the
 * TXT record with protocol "TCPIP" and link options 260. A taken name is
 * published under the daemon's alternative, which the callback reports.
 * The result, also written to *error when not null: 0; 58 for a missing
 * environment, type, name, server, callback or reference; 57 when discovery
 * is not available; 59 invalid name, 62 bad daemon state, 64 name
 * collision, 65 daemon not connected; -1 otherwise. The service is withdrawn
 * by TSStopServiceRegistration or when the server is destroyed.
 * Example: TSRegisterLinkServerService(env, "DRAVServer", "Pool", server, cb, NULL, ctx, &ref, &err);
 */
int TSRegisterLinkServerService(TSENV environment, const char* serviceType, const char* serviceName,
                                TSLinkServer* server, TSServiceRegisterCallback callback, const char* domain,
                                void* context, TSSERVICEREF* reference, int* error);
/*
 * TSWithdrawLinkService: withdraws the service that publishes the link
 * (the callback sees event 2 first) and forgets it in the link. A reference
 * already withdrawn, unknown, or publishing something else is left alone.
 * Closing a published link, or its connection completing, withdraws it too.
 */
void TSWithdrawLinkService(TSENV environment, TSLINK link, TSSERVICEREF reference);

#ifdef __cplusplus
}
#endif

#endif /* TESSARON_H */
