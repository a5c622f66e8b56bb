#pragma once
// The program's entry: prepares the process, parses the options and runs
// exactly one action, chosen by a fixed list of tests of which the first
// that matches wins. Returns the process exit code (0 to 255).
int korvaneMain(int argc, char** argv);

// Flushes and closes standard output at the end of the run. When any of
// the run's output could not be written (a full disk, a reader that went
// away, a closed descriptor) the run failed: one line on standard error
// (printed at the first failed write), and `result`, or 255 when that was 0.
int finishStandardOutput(int result);

// The banner printed by -version.
inline constexpr const char* kVersionBanner = "KorvaneScript 1.10.0 for Linux ARM (64-bit)";
// The build's creation identifier, printed by -version -debug.
inline constexpr unsigned long long kCreationId = 2026121401ULL;
