/*
 * Produces bulk output whose size or rate comes from environment variables: one long string or
 * array of reals sent over a link, or a file that grows at a steady pace. The FromEnvironment
 * functions give 0 for a variable that is unset or unusable. The link senders announce the full
 * length first, then send the data, end the packet and flush; false means the packet may have been
 * left incomplete.
 */
#include "Flood.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ScriptSupport.h"

namespace mk {

namespace {
// Bytes per line as floodBufferFile writes it: 15 for the stamp, a space, 15 for the offset and
// the newline.
constexpr int kLine = 32;
constexpr int kLinesPerPiece = 2048;  // 64 KiB written at once
}  // namespace

int floodRateFromEnvironment() {
    const char* v = std::getenv("MINIKERNEL_FLOOD");
    if (!v || !*v) return 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // Trailing text such as in 10MB is refused, not cut off. Numbers too large for strtol are
    // clamped by it and then fail the range test.
    return (*end == '\0' && n >= 1 && n <= 1024) ? static_cast<int>(n) : 0;
}

namespace {
// The count the variable `name` holds, 1 to 2^31 - 1; 0 for none.
std::int64_t countFromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // The upper bound lets the senders below cast the count to int without loss.
    return (*end == '\0' && n >= 1 && n <= 0x7FFFFFFF) ? static_cast<std::int64_t>(n) : 0;
}
}  // namespace

std::int64_t floodStringFromEnvironment() { return countFromEnvironment("MINIKERNEL_FLOOD_STRING"); }
std::int64_t floodStringSecondsFromEnvironment() { return countFromEnvironment("MINIKERNEL_FLOOD_STRING_SECONDS"); }

bool floodString(TSLINK link, const char* head, std::int64_t bytes, const std::function<bool()>& stop) {
    if (!TSPutFunctionHead(link, head, 1) || !TSPutTokenKind(link, '"') ||
        !TSPutTokenLength(link, static_cast<int>(bytes)))
        return false;
    const std::string piece(std::size_t{64} << 10, 'x');
    for (std::int64_t left = bytes; left > 0;) {
        // Asked before each piece. Stopping leaves the announced string short and the packet open.
        if (stop && stop()) return false;
        // The last piece is cut to fit the announced length: 100000 bytes go out as 65536 and then
        // 34464.
        const int n = static_cast<int>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
        if (!TSPutTokenBytes(link, reinterpret_cast<const unsigned char*>(piece.data()), n)) return false;
        left -= n;
    }
    return TSEndPacket(link) && TSFlushOutput(link);
}

std::int64_t packedRealsFromEnvironment() { return countFromEnvironment("MINIKERNEL_PACKED_REALS"); }

bool sendPackedReals(TSLINK link, const char* head, std::int64_t count) {
    // The shape: one level of `count` elements whose head is the symbol
    // List, in the byte text form every reader takes.
    std::string shape = "F";
    // Counts below 64 fit in one character, 0x40 with the count in the low bits: 5 gives 0x45, the
    // letter E. Larger ones are written in decimal and ended by a space, as in "100 ".
    shape += count < 64 ? std::string(1, static_cast<char>(0x40 | count)) : std::to_string(count) + " ";
    shape += "#GB~DList\n.";
    if (!TSPutFunctionHead(link, head, 1) || !TSPutTokenKind(link, 'A') ||
        !TSPutArgCount(link, static_cast<int>(count)) || !TSPutTokenKind(link, 'D') ||
        !TSPutTokenLength(link, static_cast<int>(shape.size())) ||
        !TSPutTokenBytes(link, reinterpret_cast<const unsigned char*>(shape.data()), static_cast<int>(shape.size())))
        return false;
    // Each element equals its index, so a receiver can check order and completeness.
    for (std::int64_t i = 0; i < count; ++i)
        if (!TSPutReal64(link, static_cast<double>(i))) return false;
    return TSEndPacket(link) && TSFlushOutput(link);
}

void floodBufferFile(const std::string& path, int mibPerSecond, const std::function<bool()>& stop) {
    // Appends to a file that exists, creates a missing one for the owner only, and refuses a
    // symbolic link as the last path component. On failure the function returns silently.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    const double bytesPerSecond = static_cast<double>(mibPerSecond) * (1 << 20);
    // Starts from the existing size, so the offsets written in the lines continue from the earlier
    // content.
    std::int64_t offset = ::lseek(fd, 0, SEEK_END);
    std::int64_t written = 0;
    std::string piece;
    while (!(stop && stop())) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - began).count();
        // Ends the run after two minutes even if stop is absent or stays false.
        if (elapsed >= 120) break;
        // Ahead of the rate: wait until it catches up.
        const double due = static_cast<double>(written) / bytesPerSecond;
        // At 10 MiB per second, 20 MiB written are due at 2 s; at 1.5 s the loop waits. Sleeps are
        // capped at 20 ms so that stop is asked again soon.
        if (due > elapsed) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(due - elapsed, 0.02)));
            continue;
        }
        // Seconds on the steady clock, not the time of day. All lines of a piece share this stamp.
        const double stamp = std::chrono::duration<double>(now.time_since_epoch()).count();
        piece.clear();
        char line[kLine + 1];
        for (int i = 0; i < kLinesPerPiece; ++i) {
            // The second field is the line's own starting position in the file, provided nothing
            // else appends to it.
            std::snprintf(line, sizeof line, "%015.6f %015" PRId64 "\n", stamp, offset + written + std::int64_t{i} * kLine);
            piece.append(line, kLine);
        }
        writeAll(fd, piece);
        written += static_cast<std::int64_t>(piece.size());
    }
    ::close(fd);
}

}  // namespace mk
