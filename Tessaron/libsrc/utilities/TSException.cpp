#include "TSException.h"

#include <cstdint>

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
