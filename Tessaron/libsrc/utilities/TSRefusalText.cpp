/*
 * Builds the wording of refusal messages and prints finished lines on standard error, with a
 * mutex-guarded memory of recent lines holding back repeats from all threads.
 */
#include "TSRefusalText.h"

#include "TSReportedLines.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>

TSString TSDecimal(std::uint64_t value) { return std::to_string(value).c_str(); }

TSString TSModeText(mode_t mode) {
    char text[8];
    // The mask drops the file-type bits but keeps set-id and sticky: 0100644 gives "0644".
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

TSString TSNotOwnersReason(uid_t found, uid_t expected, bool rootToo) {
    return "it belongs to user " + TSDecimal(found) + ", not to " + (rootToo && expected != 0 ? "root or " : "") +
           "user " + TSDecimal(expected);
}

namespace {
// Lines a process remembers having written; the oldest is forgotten first.
constexpr std::size_t rememberedLines = 256;
std::atomic<unsigned long> reportedLines{0};
}  // namespace

unsigned long TSReportedLineCount() noexcept { return reportedLines.load(std::memory_order_relaxed); }

void TSReportLineOnce(const TSString& line) {
    // Counted before the duplicate check, so a repeat that prints nothing still raises the count.
    reportedLines.fetch_add(1, std::memory_order_relaxed);
    static std::mutex reportMutex;
    static std::set<std::string> written;
    static std::deque<std::string> order;
    std::lock_guard<std::mutex> guard(reportMutex);
    if (!written.insert(line.c_str()).second)
        return;
    order.emplace_back(line.c_str());
    // The 257th distinct line pushes out the first, which would print again; a repeat doesn't
    // renew a line's place.
    if (order.size() > rememberedLines) {
        written.erase(order.front());
        order.pop_front();
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}
