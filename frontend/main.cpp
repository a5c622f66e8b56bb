#include "EntryPoint.h"

int main(int argc, char** argv) { return finishStandardOutput(korvaneMain(argc, argv)); }
