// The kernel's side of an evaluation link, apart from how the link was
// made: the minikernel's link mode connects back to a front end, and the
// pool-server stand-in hands over links it accepted itself.
#pragma once

#include <functional>
#include <string>

#include "Evaluator.h"
#include "LinkMode.h"
#include "tessaron.h"

namespace mk {

// The text packet that carries the evaluation's exit code to the front end.
inline constexpr const char* kExitCodeMarker = "KorvaneScript`Private`Output::ExitCode: ";

// What ended the serving.
struct ServeOutcome {
    bool exitRequested = false;  // Exit[n] evaluated outside the script entry point
    int exitCode = 0;            // its n (or the entry point's, when the link was dropped)
    bool linkDropped = false;    // the hooks asked to close the link instead of answering
    int linkError = 0;           // the link's error when it ended
};

// Serves a connected link: sends InputNamePacket["In[1]:= "], then answers
// each EvaluatePacket[expr] until the link ends. Printed output that the
// program does not send to its buffer file becomes TextPackets; messages
// become MessagePacket[sym, "tag"] and TextPacket["sym::tag: text"]; an
// Exit[n] inside the script entry point becomes the exit-code marker; then
// ReturnPacket[value]. An out-of-band interrupt (2) or abort (3) ends the
// running evaluation with $Aborted. The hooks' log gets the shape of every
// request (and the program on request) and every out-of-band message.
ServeOutcome serveKernelLink(Evaluator& ev, TSLINK link, const LinkHooks& hooks);

// Sends head[text] (the bare string when head is null) with the string's
// bytes one at a time, each flushed, `rate` a second; false when the link
// fails or `stop` answers true. A packet gets its end.
bool trickleString(TSLINK link, const char* head, const std::string& text, long rate,
                   const std::function<bool()>& stop = nullptr);

// `text` padded with blanks to last `seconds` at `rate` bytes a second.
std::string paddedToLast(std::string text, long rate, long seconds);

// Reads the next expression of the current packet; null when the link
// fails or the expression nests too deeply.
ExprPtr readExpression(TSLINK link);

// Puts `e` on the link (integers, reals, strings, symbols, normal
// expressions); false when the link fails.
bool putExpression(TSLINK link, const ExprPtr& e);

}  // namespace mk
