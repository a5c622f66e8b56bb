/* The public interface as a C program sees it: the header compiles as C11
 * with warnings as errors, and the calls behave through the C boundary. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "tessaron.h"

static int failures = 0;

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
    CHECK(TSSetEncodingParameter(parameters, 65) == 29);
    CHECK(TSStopHandlingSignalParameter(parameters, 61) == 29);
    CHECK(TSStopHandlingSignalParameter(parameters, SIGTERM) == 0);
    CHECK(TSSetBuiltinWorldsParameter(parameters, "x") == 30);

    TSENV environment = TSCreateEnvironment(parameters);
    CHECK(environment != NULL);
    int interfaceNumber = 0, revision = 0, build = 0;
    TSGetVersionNumbers(environment, &interfaceNumber, &revision, &build);
    CHECK(interfaceNumber == 4 && revision == 49);
    CHECK(TSSetEnvironmentData(environment, 7) == 0 && TSEnvironmentData(environment) == 7);
    TSDestroyEnvironment(environment);
    TSDeleteEnvironmentParameters(parameters);

    TSEnvironmentParameters* old = TSNewEnvironmentParameters(26, 40);
    CHECK(TSParametersError(old) == 28);
    CHECK(TSCreateEnvironment(old) == NULL);
    TSDeleteEnvironmentParameters(old);
}

static int released = 0;
static void onRelease(TSLINK link) {
    (void)link;
    ++released;
}

static void loopbackLink(void) {
    TSENV environment = TSCreateEnvironment(NULL);
    int error = -1;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    CHECK(link != NULL && error == 0);
    CHECK(TSGetErrorCode(link) == 0);
    CHECK(strcmp(TSErrorMessage(link), "No Tessaron problem encountered.") == 0);
    CHECK(TSLinkIsLoopback(link) == 1);
    CHECK(TSSendMessage(link, 2) == 1 && TSMessageReady(link) == 1);
    int kind = 0, argument = -1;
    CHECK(TSReceiveMessage(link, &kind, &argument) == 1 && kind == 2 && argument == 0);
    CHECK(TSReceiveMessage(link, &kind, &argument) == 0);
    TSSetUserData(link, &error, onRelease);

    char* argv[] = {"-linkmode", "loopback", NULL};
    TSLINK named = TSOpenArgcArgv(environment, 2, argv, &error);
    CHECK(named != NULL && strncmp(TSGetLinkName(named), "Loopback", 8) == 0);
    TSCloseLink(named);
    TSDestroyEnvironment(environment);  /* closes `link` */
    CHECK(released == 1);
}

static void errorCalls(void) {
    CHECK(TSGetErrorCode(NULL) == 1);
    CHECK(TSErrorMessage(NULL) == NULL);
    CHECK(strcmp(TSErrorText(0), "No Tessaron problem encountered.") == 0);
    CHECK(strcmp(TSErrorText(999), "Error 999") == 0);
    CHECK(strcmp(TSErrorText(-1), "Unknown Tessaron problem encountered.") == 0);
}

static void words(void) {
    const char* in[] = {"plain", "two words", "it's", "", "back\\slash"};
    char line[256];
    CHECK(TSJoinCommandLine(line, sizeof line, 5, in) == 0);
    char buffer[256];
    char* out[8];
    CHECK(TSSplitCommandLine(line, buffer, out, 8) == 5);
    for (int i = 0; i < 5; ++i)
        CHECK(strcmp(out[i], in[i]) == 0);
}

static void valueLists(void) {
    int error = -1;
    TSValueList* list = TSNewValueList(TSAllocate, TSFree);
    CHECK(TSValueListPush(list, 17, "hello", 5, &error) == 1 && error == 0);
    short kind = 0;
    long length = 0;
    TSValueListRewind(list);
    const char* text = (const char*)TSValueListNext(list, &kind, &length, &error);
    CHECK(kind == 17 && length == 5 && strcmp(text, "hello") == 0);
    CHECK(TSValueListPopLast(list, &error) == 0 && error == 0);
    TSDisposeValueList(list);
}

int main(void) {
    environmentCalls();
    errorCalls();
    loopbackLink();
    words();
    valueLists();
    if (failures != 0)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
