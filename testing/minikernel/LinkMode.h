// The kernel's link mode: started by a front end with
//   -runfirst CODE -linkmode Connect -linkname NAME -tessaron [-run CODE]
// it connects back to the front end's link and answers its evaluation
// packets. Kept apart from main.cpp so that the pool-server stand-in can
// run kernels the same way.
//
// Test-only hooks, read from the environment:
//   MINIKERNEL_LINK_LOG=FILE          JSON lines: argv and pid, what arrived, messages
//   MINIKERNEL_LOG_PROGRAM=1          the log also holds the program text
//   MINIKERNEL_EXIT_BEFORE_CONNECT=N  exit N before connecting
//   MINIKERNEL_EXIT_AFTER_LINK=N      exit N once the link has ended
//   MINIKERNEL_NEVER_ANSWER=1         read requests, answer none
//   MINIKERNEL_DROP_LINK=N            evaluate the first request, send its
//                                     exit-code text if any, then close the
//                                     link instead of answering and stay
//                                     alive N seconds before exiting (with
//                                     n after Exit[n], else 0)
//   MINIKERNEL_SILENT=1               connect, then say nothing and read nothing
//   MINIKERNEL_DEAF=1                 send the first expression, then read nothing
//                                     (either way the kernel stays until it is
//                                     stopped, 120 s at most)
//   MINIKERNEL_TRICKLE_FIRST=R        send the first expression a byte at a
//                                     time, R bytes a second, its string
//                                     padded to last two minutes
//   MINIKERNEL_TRICKLE_ANSWER=R       send a string answer a byte at a time,
//                                     R bytes a second
//   MINIKERNEL_TEXT_LIST=1            answer the first request with a text
//                                     packet that holds a list, then leave
//                                     the link alone (also once it is closed)
//                                     until stopped, 120 s at most
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Evaluator.h"
#include "tessaron.h"

namespace mk {

struct LinkHooks {
    std::string logPath;
    bool logProgram = false;
    int exitBeforeConnect = -1;
    int exitAfterLink = -1;
    bool neverAnswer = false;
    int dropLinkSeconds = -1;
    // A kernel that stops taking part: Silent once connected (no first
    // expression), Deaf after its first expression (it reads nothing more,
    // so what is sent to it stays unread). It then waits, without touching
    // the link, until `endSilence` answers true or 120 s have passed.
    enum class Silence { None, Silent, Deaf };
    Silence silence = Silence::None;
    std::function<bool()> endSilence;
    // For a server that plays more of a kernel than the evaluation round
    // trip (the pool-server stand-in's console dialogue): called with the
    // number of any packet other than EvaluatePacket once its head has been
    // read. 1: answered (the rest of the packet is skipped); 0: not known,
    // dropped as before; -1: end the serving.
    std::function<int(TSLINK, int packet)> otherPacket;
    // A kernel that drips: bytes a second (0: none) of its first
    // expression, padded to last two minutes, and of a string answer. The
    // front end gets a byte within every wait of its reads.
    long trickleFirst = 0;
    long trickleAnswer = 0;
    // A text packet holding a list instead of a string, then silence.
    bool textList = false;
    // A kernel that hangs at its exit: once its link has been closed by the
    // peer it neither closes its own end nor ends, and SIGTERM does not
    // stop it, so only a SIGKILL does (which lets it remove nothing).
    bool stayAfterClose = false;
    // Message entries also carry the steady-clock time in seconds, so that
    // a test can measure how soon an interrupt arrived.
    bool stampMessages = false;
    static LinkHooks fromEnvironment();
};

// Appends one JSON object (already rendered) and a line end to the log.
void appendLinkLog(const LinkHooks& hooks, const std::string& object);

// ',"monotonic":' and the seconds of the monotonic clock (the clock of
// Python's time.monotonic()), for a log entry a test times against its own.
std::string monotonicField();

// A JSON string literal for s: valid UTF-8 passes, other bytes become U+FFFD.
std::string jsonString(const std::string& s);

// Runs the link mode; the process's exit status.
int runLinkMode(Evaluator& ev, int argc, char** argv, const std::vector<std::string>& runFirst);

}  // namespace mk
