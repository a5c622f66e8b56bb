/* The public interface as a C program sees it: the header compiles as C11
 * with warnings as errors, and the calls behave through the C boundary. */
#define _POSIX_C_SOURCE 200809L /* struct sigaction */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "tessaron.h"

/* CHECK only counts failures here and lets the run go on, so one run reports every failed check;
   main turns the total into the exit status. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro a single statement, so it can be the unbraced body of
   the for loops in words and arrays. A failed check does not return: the lines after it still run,
   even those using a pointer the check just found to be null. */
#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

static void environmentCalls(void) {
    TSEnvironmentParameters* parameters = TSNewEnvironmentParameters(49, 25);
    CHECK(parameters != NULL);
    CHECK(TSParametersError(parameters) == 0);
    /* The setters answer with an error number: 29 for the encoding value 65 and for signal 61, 30
       for the worlds name "x", and 0 for the accepted SIGTERM. */
    CHECK(TSSetEncodingParameter(parameters, 65) == 29);
    CHECK(TSStopHandlingSignalParameter(parameters, 61) == 29);
    CHECK(TSStopHandlingSignalParameter(parameters, SIGTERM) == 0);
    CHECK(TSSetBuiltinWorldsParameter(parameters, "x") == 30);

    /* The refused settings above must not spoil the parameters object, so creating an environment
       from it still has to succeed. */
    TSENV environment = TSCreateEnvironment(parameters);
    CHECK(environment != NULL);
    int interfaceNumber = 0, revision = 0, build = 0;
    TSGetVersionNumbers(environment, &interfaceNumber, &revision, &build);
    CHECK(interfaceNumber == 4 && revision == 49);
    CHECK(TSSetEnvironmentData(environment, 7) == 0 && TSEnvironmentData(environment) == 7);
    TSDestroyEnvironment(environment);
    TSDeleteEnvironmentParameters(parameters);

    /* A rejected version pair still yields an object: it carries error 28, makes
       TSCreateEnvironment answer NULL, and has to be deleted like a good one. */
    TSEnvironmentParameters* old = TSNewEnvironmentParameters(26, 40);
    CHECK(TSParametersError(old) == 28);
    CHECK(TSCreateEnvironment(old) == NULL);
    TSDeleteEnvironmentParameters(old);
}

/* Counts runs of onRelease. loopbackLink expects exactly 1, which proves that the release function
   ran and did not run twice. */
static int released = 0;
static void onRelease(TSLINK link) {
    (void)link;
    ++released;
}

static void loopbackLink(void) {
    TSENV environment = TSCreateEnvironment(NULL);
    /* Starting at -1 means the 0 checked below must have been written by the call. */
    int error = -1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    CHECK(link != NULL && error == 0);
    CHECK(TSGetErrorCode(link) == 0);
    CHECK(strcmp(TSErrorMessage(link), "No Tessaron problem encountered.") == 0);
    CHECK(TSLinkIsLoopback(link) == 1);
    /* The message is sent without an argument, so the receiver must see argument 0; the -1 stored
       beforehand shows that it was really written. One receive empties the queue, and the second
       answers 0. */
    CHECK(TSSendMessage(link, 2) == 1 && TSMessageReady(link) == 1);
    int kind = 0, argument = -1;
    CHECK(TSReceiveMessage(link, &kind, &argument) == 1 && kind == 2 && argument == 0);
    CHECK(TSReceiveMessage(link, &kind, &argument) == 0);
    /* Attaches a release function to this link only. It has to run when the environment closes the
       link, while closing `named` earlier must leave the counter alone. */
    TSSetUserData(link, &error, onRelease);

    char* argv[] = {"-linkmode", "loopback", NULL};
    TSLINK named = TSOpenArgcArgv(environment, 2, argv, &error);
    CHECK(named != NULL && strncmp(TSGetLinkName(named), "Loopback", 8) == 0);
    TSCloseLink(named);
    TSDestroyEnvironment(environment);  /* closes `link` */
    CHECK(released == 1);
}

static void errorCalls(void) {
    /* A null link is a valid question here: its error code is 1 and its message is NULL.
       TSErrorText has two fallbacks, a numbered text for the unknown 999 and a general one for -1. */
    CHECK(TSGetErrorCode(NULL) == 1);
    CHECK(TSErrorMessage(NULL) == NULL);
    CHECK(strcmp(TSErrorText(0), "No Tessaron problem encountered.") == 0);
    CHECK(strcmp(TSErrorText(999), "Error 999") == 0);
    CHECK(strcmp(TSErrorText(-1), "Unknown Tessaron problem encountered.") == 0);
}

static void words(void) {
    /* Each word tests one quoting problem: none, a space, a quote, an empty word, a backslash.
       Joining and then splitting must give back the same five words, including the empty one. */
    const char* in[] = {"plain", "two words", "it's", "", "back\\slash"};
    char line[256];
    CHECK(TSJoinCommandLine(line, sizeof line, 5, in) == 0);
    char buffer[256];
    char* out[8];
    CHECK(TSSplitCommandLine(line, buffer, out, 8) == 5);
    for (int i = 0; i < 5; ++i)
        CHECK(strcmp(out[i], in[i]) == 0);

    const char* text = "one 'two three' four";
    const char* starts[2];
    long lengths[2];
    /* The answer is the number of words in the text, 3, even though the arrays have room for 2.
       The second word starts at offset 4, on its quote, and its length 11 is the 9 characters of
       "two three" plus both quotes. */
    CHECK(TSFindWords(text, NULL, starts, lengths, 2) == 3);
    CHECK(starts[1] == text + 4 && lengths[1] == 11);
    /* With no arrays and room for 0 entries the call only counts, here with a comma as separator. */
    CHECK(TSFindWords("a,b", ",", NULL, NULL, 0) == 2);
}

static void marksAndLaunching(void) {
    TSENV environment = TSCreateEnvironment(NULL);
    int error = -1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    CHECK(TSPutInteger(link, 1) == 1 && TSPutInteger(link, 2) == 1 && TSFlushOutput(link) == 1);
    /* The mark is placed before anything is read, so both integers lie after it. Going back with 1
       skips the first and reads 2; going back with 0 reads 1. The mark is reusable until it is
       disposed of, which happens before the link closes. */
    TSLinkMark* mark = TSPlaceMark(link);
    int value = 0;
    CHECK(TSRewindToMark(link, mark, 1) == mark && TSGetInt(link, &value) == 1 && value == 2);
    CHECK(TSReturnToMark(link, mark, 0) == mark && TSGetInt(link, &value) == 1 && value == 1);
    TSDisposeMark(link, mark);
    TSCloseLink(link);

    /* Launch failures come back as error numbers, with no link left. */
    error = 0;
    /* The two paths fail differently: the first does not exist and gives 46, while "/" exists but
       is a directory and gives 50. */
    CHECK(TSLaunchOverLink(environment, "SharedMemory", "/nonexistent/kernel -x", &error) == NULL && error == 46);
    error = 0;
    CHECK(TSLaunchOverLink(environment, "SharedMemory", "/ -x", &error) == NULL && error == 50);
    TSLINK* links = NULL;
    long count = -1;
    /* Starting count at -1 shows that the 0 was written. Zero links means that neither failed
       launch left one behind and that the loopback link is gone. */
    CHECK(TSGetLinksInEnvironment(environment, &links, &count) == 1 && count == 0);
    TSReleaseLinksInEnvironment(environment, links);
    TSDestroyEnvironment(environment);
}

static void valueLists(void) {
    int error = -1;
    TSValueList* list = TSNewValueList(TSAllocate, TSFree);
    CHECK(TSValueListPush(list, 17, "hello", 5, &error) == 1 && error == 0);
    short kind = 0;
    long length = 0;
    TSValueListRewind(list);
    /* The pushed length 5 leaves out the terminating zero, yet strcmp needs one, so the list must
       hand the text back zero-terminated. */
    const char* text = (const char*)TSValueListNext(list, &kind, &length, &error);
    CHECK(kind == 17 && length == 5 && strcmp(text, "hello") == 0);
    /* The 0 returned here is no failure, as error stays 0. */
    CHECK(TSValueListPopLast(list, &error) == 0 && error == 0);
    TSDisposeValueList(list);
}

/* A caller's array cursor, and an array read by a C program. */
_Static_assert(sizeof(TSArrayCursor) == TS_ARRAY_CURSOR_SIZE, "cursor layout");

static void arrays(void) {
    TSENV environment = TSCreateEnvironment(NULL);
    int error = -1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    CHECK(link != NULL);
    /* {{1, 2}, {3, 4}} as nested functions. */
    CHECK(TSPutFunction(link, "List", 2) == 1);
    for (int row = 0; row < 2; ++row) {
        CHECK(TSPutFunction(link, "List", 2) == 1);
        CHECK(TSPutInteger32(link, 2 * row + 1) == 1 && TSPutInteger32(link, 2 * row + 2) == 1);
    }
    CHECK(TSFlushOutput(link) == 1);
    int* data = NULL;
    int* dims = NULL;
    char** heads = NULL;
    int depth = 0;
    CHECK(TSGetArrayOfInt32(link, &data, &dims, &heads, &depth) == 1);
    /* The values come back flat, row after row, so data[3] is the last element of the second row.
       dims and heads have one entry per level. */
    CHECK(depth == 2 && dims[0] == 2 && dims[1] == 2 && data[3] == 4 && strcmp(heads[1], "List") == 0);
    TSDisposeArrayOfInt32(link, data, dims, heads, depth);

    CHECK(TSPutFunction(link, "List", 3) == 1);
    for (int i = 0; i < 3; ++i)
        CHECK(TSPutReal64(link, i + 0.5) == 1);
    CHECK(TSFlushOutput(link) == 1);
    TSArrayCursor cursor;
    /* TSGetArrayShape fills the caller's cursor and must come before the numbers are read through
       it. The values sent are 0.5, 1.5 and 2.5, so values[2] is 2.5. */
    CHECK(TSGetArrayShape(link, &cursor) == '*');
    CHECK(cursor.rank == 1 && cursor.dimensions[0] == 3);
    double values[3] = {0, 0, 0};
    CHECK(TSGetArrayNumbersReal64(link, &cursor, values, 3) == 1 && values[2] == 2.5);
    TSDestroyEnvironment(environment);
}

/* volatile sig_atomic_t is the type C lets a signal handler store to while the interrupted code
   reads it later. */
static volatile sig_atomic_t usr1Seen = 0;
static void onUsr1(int signalNumber, siginfo_t* info, void* context) {
    (void)context;
    /* Becomes 1 only if the handler received a siginfo_t for the same signal, so the check covers
       the SA_SIGINFO form of the call and not just delivery. */
    usr1Seen = info != NULL && info->si_signo == signalNumber;
}

static int yieldCalls = 0;
static int countingYield(void* cookie, struct TSYieldRecord* record) {
    (void)cookie;
    (void)record;
    ++yieldCalls;
    return 0;
}

static void moreLinkAndEnvironmentCalls(void) {
    TSENV environment = TSCreateEnvironment(NULL);
    int error = -1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    CHECK(TSSetLinkName(link, "name") != NULL);
    long length = 0;
    CHECK(strcmp(TSGetLinkNameWithLength(link, &length), "name") == 0 && length == 4);
    int units = 0;
    const unsigned short* utf16 = TSGetLinkNameUTF16(link, &units);
    /* The 5 units are a byte order mark and the four letters of "name", so 'n' is at index 1, and
       in the UTF-32 form 'e' is at index 4. */
    CHECK(utf16 != NULL && units == 5 && utf16[0] == 0xFEFF && utf16[1] == 'n');
    TSReleaseLinkNameUTF16(link, utf16);
    const unsigned int* utf32 = TSGetLinkNameUTF32(link, &units);
    CHECK(utf32 != NULL && units == 5 && utf32[4] == 'e');
    TSReleaseLinkNameUTF32(link, utf32);
    CHECK(TSGetLinkSerialNumber(link) == TSLinkSerialNumber(link));

    const unsigned short* id = NULL;
    CHECK(TSCompilerIDUCS2(environment, &id, &units) == 1 && units == (int)strlen(TSCompilerID(environment)));
    TSReleaseCompilerIDUCS2(environment, id);
    int64_t interfaceNumber = 0, revision = 0;
    TSGetVersionNumbers64(environment, &interfaceNumber, &revision);
    CHECK(interfaceNumber == 4 && revision == 49);
    CHECK(TSProcessManagerOf() != NULL);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onUsr1;
    /* SA_SIGINFO makes the system call sa_sigaction with three arguments instead of sa_handler
       with one. */
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    CHECK(TSAddSignalAction(environment, SIGUSR1, &action) == 0);
    /* raise returns only after the handler has run, so usr1Seen can be checked at once. */
    raise(SIGUSR1);
    CHECK(usr1Seen == 1);
    /* Removal names the handler by address in the one-argument form. The step through void
       (*)(void) keeps GCC's function cast warning quiet, which matters when warnings are errors. */
    CHECK(TSRemoveSignalFunction(environment, SIGUSR1, (void (*)(int))(void (*)(void))onUsr1) == 0);

    char* words[] = {"file", "-linkname", "x", "-v"};
    /* The end pointer is one past the last word. The link option and its value move to the front,
       and the result points at the first word left over, "file" at index 2. */
    char** rest = TSGroupLinkArguments(environment, words, words + 4);
    CHECK(rest == words + 2 && strcmp(words[0], "-linkname") == 0 && strcmp(words[2], "file") == 0);
    TSCloseLink(link);
    TSDestroyEnvironment(environment);

    char* loopback[] = {"-linkmode", "loopback", NULL};
    TSLINK own = TSOpenLinkInNewEnvironment(2, loopback);
    CHECK(own != NULL && TSLinkEnvironment(own) != NULL);
    /* The caller has no other handle to the new environment, so it is reached through the link and
       destroyed, which closes the link too. */
    TSDestroyEnvironment(TSLinkEnvironment(own));
}

static void yieldRecords(void) {
    struct TSYieldRecord record;
    TSYieldRecordPrepare(&record);
    TSYieldRecordInit(&record, 3);
    uint64_t value = 1000;
    long size = 8;
    /* Parameter 1 accepts 1000, but the timeout reads back as 600. */
    CHECK(TSSetYieldParameter(&record, 1, &value, &size) == 1 && TSYieldRecordGetTimeout(&record) == 600);
    size = 4;
    /* A size of 4 is refused, and size is overwritten with the 8 bytes the parameter needs. */
    CHECK(TSSetYieldParameter(&record, 1, &value, &size) == 0 && size == 8);
    size = 8;
    /* Parameter 3 gives back the 3 passed to TSYieldRecordInit; value still held 1000, so the
       answer was really written. */
    CHECK(TSGetYieldParameter(&record, 3, &value, &size) == 1 && value == 3);
    TSYieldFunction function = TSCreateYieldFunction(countingYield);
    CHECK(TSCallYieldFunction(function, NULL, &record) == 0 && yieldCalls == 1);
    CHECK(TSYieldRecordGetCount(&record) == 1);
    TSDestroyYieldFunction(function);
    TSYieldRecordDone(&record);
}

int main(void) {
    arrays();
    environmentCalls();
    errorCalls();
    loopbackLink();
    words();
    marksAndLaunching();
    valueLists();
    moreLinkAndEnvironmentCalls();
    yieldRecords();
    if (failures != 0)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
