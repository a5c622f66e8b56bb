#include "EntryPoint.h"
#include "RunSignals.h"
#include "StandardOutput.h"

int main(int argc, char** argv) {
    // Before anything is opened: no descriptor of ours may become 0, 1 or 2.
    holdStandardDescriptors();
    routeStandardOutputStream();
    const int status = finishStandardOutput(korvaneMain(argc, argv));
    // A SIGTERM or SIGHUP that stopped the kernel ends the run, not the
    // status the kernel's end left.
    endByAPendingSignal();
    return status;
}
