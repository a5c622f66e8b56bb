// The part of a kernel that a text front end talks to: page sizes,
// completeness checks, input lines, and commands that make the kernel send
// the packets a console must handle (menus, input requests, raw text, long
// evaluations, silence). Plugged into the minikernel's link serving as its
// handler of packets other than EvaluatePacket.
//
// Input lines that are commands (anything else is evaluated):
//   output TEXT         Out[n]= and a ReturnTextPacket of TEXT ("\n" = line feed)
//   input PROMPT        InputPacket[PROMPT]; the answer is shown and logged
//   inputstring PROMPT  InputStringPacket[PROMPT]; likewise
//   menu CODE PROMPT    MenuPacket[CODE, PROMPT] (CODE other than 1: then a
//                       TextPacket with the menu's text); likewise
//   sleep N             waits N milliseconds; an interrupt ends it with $Aborted
//   raw HEX             a TextPacket of exactly those bytes
//   mute                from now on reads and logs, answers nothing
//   quit                ends the kernel (the link is closed)
#pragma once

#include <mutex>
#include <string>

#include "Evaluator.h"
#include "LinkMode.h"
#include "tessaron.h"

namespace pool {

// One kernel of the pool: its evaluator lives as long as the server, so a
// later link to the same id sees the earlier definitions.
struct Kernel {
    std::string id;
    mk::Evaluator ev;
    int line = 1;             // the number of the next input
    std::mutex serving;       // one link at a time
};

class ConsoleKernel {
public:
    // `log` gets JSON objects (already rendered) for every packet.
    ConsoleKernel(Kernel& kernel, const mk::LinkHooks& log, bool mute) : kernel_(kernel), log_(log), mute_(mute) {}

    // The handler for mk::LinkHooks::otherPacket.
    int onPacket(TSLINK link, int packet);

private:
    Kernel& kernel_;
    const mk::LinkHooks& log_;
    bool mute_;

    int enterExpression(TSLINK link);
    int enterText(TSLINK link);
    int command(TSLINK link, const std::string& line);
    bool prompt(TSLINK link);
    bool result(TSLINK link, const std::string& text);
    bool sleepUnlessInterrupted(TSLINK link, long milliseconds);
    bool askAndShow(TSLINK link, const char* head, const std::string& what);
    void note(const std::string& object);
};

// True when every bracket, brace and parenthesis in `text` is closed
// (strings and comments skipped); what decides "sntxi".
bool bracketsBalanced(const std::string& text);

}  // namespace pool
