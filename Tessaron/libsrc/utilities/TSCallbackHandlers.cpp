/*
 * Writes a handlers record as tagged text on one line, with functions shown as 1 or 0 and the
 * pending-message fields left out.
 */
#include "TSCallbackHandlers.h"

std::ostream& operator<<(std::ostream& out, const TSCallbackHandlers& h)
{
    out << "<TSCallbackHandlers>"
        << "<YieldCookie>" << h.YieldCookie << "</YieldCookie>"
        << "<YieldFunction>" << (h.YieldFunction ? 1 : 0) << "</YieldFunction>"
        << "<MessageCookie>" << h.MessageCookie << "</MessageCookie>"
        << "<MessageHandler>" << (h.MessageHandler ? 1 : 0) << "</MessageHandler>"
        << "</TSCallbackHandlers>";
    return out;
}
