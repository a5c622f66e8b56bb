#include "EntryPoint.h"
#include "StandardOutput.h"

int main(int argc, char** argv) {
    // Before anything is opened: no descriptor of ours may become 0, 1 or 2.
    holdStandardDescriptors();
    routeStandardOutputStream();
    return finishStandardOutput(korvaneMain(argc, argv));
}
