#pragma once
// How many failures the link library has said on standard error itself (a
// folder it cannot use, an object it cannot make), a repeat it left unsaid
// because it said the same line lately included. A program that says a
// failure of its own after a library call compares the count before and
// after, so that one failure is not told twice.
// Example: n = TSReportedLineCount(); env = TSCreateEnvironment(0);
//          if (!env && TSReportedLineCount() == n) say why;
unsigned long TSReportedLineCount() noexcept;
