/* One logged loopback link, as a program sees it through the public header:
 * a packet is put, flushed and read back, then the log is stopped at once
 * ("stop") or the link closed at once ("close"), and the environment is
 * destroyed. What the log file holds afterwards is checked by the driver
 * (test_last_packet.py), which runs many of these at the same time.
 *
 *   ts_link_log_last_packet stop|close LOGFILE
 *
 * Exit 0 when every call succeeded, 1 when one failed, 2 on bad arguments. */
#include <stdio.h>
#include <string.h>

#include "tessaron.h"

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                           \
        }                                                                       \
    } while (0)

static int exchange(TSLINK link) {
    const char* text = NULL;
    int count = 0, value = 0;
    CHECK(TSPutFunction(link, "EvaluatePacket", 1) == 1);
    CHECK(TSPutFunction(link, "f", 2) == 1);
    CHECK(TSPutInteger(link, 1) == 1);
    CHECK(TSPutStringEscaped(link, "x") == 1);
    CHECK(TSEndPacket(link) == 1);
    CHECK(TSFlushOutput(link) == 1);
    CHECK(TSGetFunctionHead(link, &text, &count) == 1);
    CHECK(strcmp(text, "EvaluatePacket") == 0 && count == 1);
    TSDisposeSymbolEscaped(link, text);
    CHECK(TSGetFunctionHead(link, &text, &count) == 1);
    CHECK(strcmp(text, "f") == 0 && count == 2);
    TSDisposeSymbolEscaped(link, text);
    CHECK(TSGetInt32(link, &value) == 1 && value == 1);
    CHECK(TSGetStringEscaped(link, &text) == 1);
    CHECK(strcmp(text, "x") == 0);
    TSDisposeStringEscaped(link, text);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "stop") != 0 && strcmp(argv[1], "close") != 0)) {
        fprintf(stderr, "usage: ts_link_log_last_packet stop|close LOGFILE\n");
        return 2;
    }
    TSENV environment = TSCreateEnvironment(NULL);
    CHECK(environment != NULL);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    CHECK(link != NULL);
    CHECK(TSAddLinkLogFile(link, argv[2]) == 1);
    int failed = exchange(link);
    if (strcmp(argv[1], "stop") == 0 && TSStopLinkLog(link) != 1)
        failed = 1;
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return failed;
}
