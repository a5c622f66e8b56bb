/*
 * Builds exceptions and the text they print. The TSException constructors all end in one
 * TSExceptionMessage, which holds message, source path, line, code and errno, and streaming an
 * exception just streams that content. A TSRefusal composes its sentence from object() and why(),
 * and the constructor taking one uses that sentence as the message.
 */
#include "TSException.h"

#include <cerrno>
#include <cstdint>

#include "TSRefusalText.h"

TSExceptionMessage::TSExceptionMessage() = default;

TSExceptionMessage::TSExceptionMessage(const TSString& message, const TSString& sourcePath,
                                       int line, int code, int errnoValue)
    : message_(message), sourcePath_(sourcePath), line_(line), code_(code), errnoValue_(errnoValue) {}

TSException::TSException(const char* message, const char* sourcePath, int line, int code,
                         int errnoValue)
    : content_(TSString(message), TSString(sourcePath), line, code, errnoValue) {}

TSException::TSException(const TSString& message, const char* sourcePath, int line, int code,
                         int errnoValue)
    : content_(message, TSString(sourcePath), line, code, errnoValue) {}

TSException::TSException(const TSString& message, const TSString& sourcePath, int line, int code,
                         int errnoValue)
    : content_(message, sourcePath, line, code, errnoValue) {}

TSException::TSException(const TSExceptionMessage& content) : content_(content) {}

// Refusals carry code 4 and EPERM whatever their reason; the refusal itself is stored in the
// content beside its text.
TSException::TSException(const TSRefusal& refusal, const char* sourcePath, int line)
    : content_(refusal.line(), TSString(sourcePath), line, 4, EPERM) {
    content_.setRefusal(refusal);
}

TSString TSRefusal::object() const {
    // With kind "file" and path "/a" this gives "the file /a"; a key "lock" makes it "the file
    // lock keyed by /a".
    TSString text = "the " + kind;
    if (!key.empty())
        text += " " + key + " keyed by";
    return text + " " + path;
}

TSString TSRefusal::why() const {
    switch (reason) {
    case Reason::severalNames:
        return "it has " + TSDecimal(nameCount) + " names";
    case Reason::otherCreator:
        return "it was made by user " + TSDecimal(foundOwner) + ", not by user " + TSDecimal(expectedOwner);
    case Reason::otherOwner:
        // Leaves the switch for the shared return below, which words the ownership case from the
        // two user numbers.
        break;
    }
    return TSNotOwnersReason(foundOwner, expectedOwner);
}

// For a file /a with two names: "Tessaron: cannot use the file /a: it has 2 names."
TSString TSRefusal::line() const { return "Tessaron: cannot use " + object() + ": " + why() + "."; }

std::ostream& operator<<(std::ostream& out, const TSExceptionMessage& content) {
    // The errno comes before the code.
    out << "Tessaron Exception(" << content.sourcePath() << ':'
        << static_cast<std::uint32_t>(content.line()) << ',' << content.errnoValue() << ','
        << content.code() << "): " << content.message() << std::endl;
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSException& exception) {
    return out << exception.content();
}
