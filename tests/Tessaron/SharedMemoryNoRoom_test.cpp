// A SharedMemory listener where the system has no room or will not write:
// the library's folder full (its segment record cannot be written), /dev/shm
// full, /dev/shm read-only. Each runs in a private mount namespace
// (helpers/shm_no_room.sh) around tsconformpeer, so nothing of this machine's
// own folders fills up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const std::string kScript = std::string(KS_SOURCE_DIR) + "/tests/Tessaron/helpers/shm_no_room.sh";
const std::string kPeer = std::string(KS_BINARY_DIR) + "/testing/linkpeer/tsconformpeer";

// The script's output; it has a deadline of its own (timeout), and the
// whole run one more.
std::string run(const std::string& situation) {
    const std::string command = "timeout 90 " + kScript + " " + kPeer + " " + situation + " 2>&1";
    std::string said;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr)
            said += buffer;
        (void)::pclose(out);
    }
    return said;
}

std::string field(const std::string& said, const std::string& head) {
    const std::size_t at = said.find(head);
    if (at == std::string::npos)
        return "(missing)";
    const std::size_t end = said.find('\n', at);
    return said.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

TEST(SharedMemoryNoRoom, AFullFolderLeavesNoRecordAndNoSpaceIsNamedAsSuch) {
    struct Case {
        const char* situation;
        const char* start;   // of the one line
        const char* reason;  // the system's reason the line must give
    };
    // A segment whose record cannot be written is not made: nothing would
    // remove it once both ends were killed.
    const Case cases[] = {
        {"tmpfull", "Tessaron: Unable to make a shared memory segment for a link. Its record ", "No space left on device."},
        {"shmfull", "Tessaron: Unable to make a shared memory segment for a link. The segment /dev/shm/",
         "No space left on device."},
        {"shmro", "Tessaron: Unable to make a shared memory segment for a link. The segment /dev/shm/",
         "Read-only file system."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const std::string said = run(c.situation);
        if (said.rfind("SKIP: ", 0) == 0)
            GTEST_SKIP() << said;
        // A record is written whole or not at all: one the write could not
        // fill goes at once, not with a sweep a minute later.
        EXPECT_EQ(field(said, "RECORDS AFTER:"), " ") << said;
        EXPECT_EQ(said.find(" 0 tsshm-"), std::string::npos) << "an empty record stood: " << said;
        const std::string line = field(said, "ERR: ");
        EXPECT_EQ(line.rfind(c.start, 0), 0u) << said;
        EXPECT_NE(line.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(line.find("draw"), std::string::npos) << "the names are not to blame: " << said;
    }
}

}  // namespace
