#pragma once
// TSException: the one exception type of the link library.
//
// It is thrown by value and caught by type; it does not derive from
// std::exception on purpose, so a catch of standard exceptions never swallows
// a library failure by accident. The code says how a caller should react
// (4: a system call failed and errnoValue holds its errno; 1: internal state or
// unsupported; 3: bad argument; and so on), the public interface turns it into
// an error number.

#include <ostream>

#include "TSObject.h"
#include "TSStdAllocator.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>

// What a refusal refused, as facts: another user's object (or one with a
// second name) found at one of our names. Its line is made from these
// facts; nothing decides by reading a line back.
struct TSRefusal {
    enum class Reason {
        otherOwner,    // `foundOwner` owns it, not `expectedOwner`
        severalNames,  // it has `nameCount` names
        otherCreator,  // `foundOwner` made it, not `expectedOwner`
    };
    // "file", "segment" or "System V segment".
    TSString kind;
    // The path or name it stands at ("/tmp/Tessaron/k7x2q_shmwrlck",
    // "k7x2q_shm", "/tmp/k7x2q_shm" for a System V segment's key file).
    TSString path;
    // A System V segment's key ("0x0801ab12"), else empty.
    TSString key;
    Reason reason = Reason::otherOwner;
    // User ids: who owns (or made) it, and who should (the link's user).
    uid_t foundOwner = 0;
    uid_t expectedOwner = 0;
    std::uint64_t nameCount = 0;
    // Set by whoever made the name: the object is one of a drawn link
    // name's own (its segment, key file, record, lock files and FIFOs), so
    // drawing another name gets round it.
    bool drawnNamesOwn = false;

    // "the file /tmp/Tessaron/k7x2q_shmwrlck", "the System V segment
    // 0x0801ab12 keyed by /tmp/k7x2q_shm".
    TSString object() const;
    // "it belongs to user 65534, not to user 0", "it has 2 names", "it was
    // made by user 65534, not by user 0".
    TSString why() const;
    // "Tessaron: cannot use " + object() + ": " + why() + "."
    TSString line() const;
};

class TSExceptionMessage : public TSObject {
public:
    // Empty texts, line 0, code 1, errno 0.
    TSExceptionMessage();
    TSExceptionMessage(const TSString& message, const TSString& sourcePath, int line, int code,
                       int errnoValue);
    TSExceptionMessage(const TSExceptionMessage&) = default;
    TSExceptionMessage& operator=(const TSExceptionMessage&) = default;
    ~TSExceptionMessage() override = default;

    const TSString& message() const { return message_; }
    const TSString& sourcePath() const { return sourcePath_; }
    int line() const { return line_; }
    int code() const { return code_; }
    int errnoValue() const { return errnoValue_; }
    const TSRefusal* refusal() const { return refusal_ ? &*refusal_ : nullptr; }
    TSRefusal* refusal() { return refusal_ ? &*refusal_ : nullptr; }
    void setRefusal(const TSRefusal& refusal) { refusal_ = refusal; }

private:
    std::optional<TSRefusal> refusal_;
    TSString message_;
    TSString sourcePath_;
    int line_ = 0;
    int code_ = 1;
    int errnoValue_ = 0;
};

class TSException : public TSObject {
public:
    // message and sourcePath must not be null.
    // Example: throw TSException("Pipe error.", __FILE__, __LINE__, 4, errno);
    TSException(const char* message, const char* sourcePath, int line, int code, int errnoValue);
    TSException(const TSString& message, const char* sourcePath, int line, int code, int errnoValue);
    TSException(const TSString& message, const TSString& sourcePath, int line, int code,
                int errnoValue);
    // Rethrowing a caught exception as a new one (same or changed contents).
    explicit TSException(const TSExceptionMessage& content);
    // A refusal: code 4 and errno EPERM (like a failed system call, so a
    // drawn name is simply tried again), its line as the message.
    TSException(const TSRefusal& refusal, const char* sourcePath, int line);
    TSException(const TSException&) = default;
    TSException& operator=(const TSException&) = default;
    ~TSException() override = default;

    int code() const { return content_.code(); }
    const TSString& message() const { return content_.message(); }
    const TSString& sourcePath() const { return content_.sourcePath(); }
    int line() const { return content_.line(); }
    int errnoValue() const { return content_.errnoValue(); }
    const TSExceptionMessage& content() const { return content_; }
    // The refused object's facts; null when this is no refusal.
    const TSRefusal* refusal() const { return content_.refusal(); }
    TSRefusal* refusal() { return content_.refusal(); }

private:
    TSExceptionMessage content_;
};

// "Tessaron Exception(<path>:<line>,<errno>,<code>): <message>\n", then flush.
std::ostream& operator<<(std::ostream& out, const TSExceptionMessage& content);
std::ostream& operator<<(std::ostream& out, const TSException& exception);

// The part of a source path from the library's source tree on
// ("utilities/TSPipeCondition.cpp"); other paths are kept whole.
constexpr const char* TSSourcePath(const char* path) {
    const char* start = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (p[0] == 'l' && p[1] == 'i' && p[2] == 'b' && p[3] == 's' && p[4] == 'r' && p[5] == 'c' &&
            p[6] == '/')
            start = p + 7;
    return start;
}

// Throws a TSException that records this source file and line.
#define TS_THROW(message, code, errnoValue) \
    throw TSException((message), TSSourcePath(__FILE__), __LINE__, (code), (errnoValue))

// Throws the refusal of the object `refusal` describes.
#define TS_REFUSE(refusal) throw TSException((refusal), TSSourcePath(__FILE__), __LINE__)
