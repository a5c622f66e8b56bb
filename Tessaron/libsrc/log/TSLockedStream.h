#pragma once
// TSLockedStream: an output file several writers share. Every insertion takes
// the stream's own thread mutex and a file lock named by the file's base name
// (so writers of a file of that name in any folder, in any process, take
// turns), writes, and lets both go: one insertion is never split by another.
// Build a whole entry first and insert it once; the TSString form flushes.
//
// The file is opened for appending only, owner-only when made, never through
// a symbolic link; a file that is not a regular file or belongs to another
// user is refused. A refused or failed open leaves the stream failed and every
// insertion writes nothing.
//
// Example: auto log = TSLockedStream::create("/tmp/x.log", std::ios::app | std::ios::out);
//          *log << TSString("entry\n");

#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <ostream>

#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSString.h"

class TSLockedStream : public TSObject {
public:
    // Throws the named lock's TSException when its lock file cannot be made.
    TSLockedStream(const TSString& path, std::ios_base::openmode mode);
    ~TSLockedStream() override;
    TSLockedStream(const TSLockedStream&) = delete;
    TSLockedStream& operator=(const TSLockedStream&) = delete;

    static TSSmartPointer<TSLockedStream> create(const TSString& path, std::ios_base::openmode mode);

    using Manipulator = std::ostream& (*)(std::ostream&);

    template <class Value>
    TSLockedStream& operator<<(const Value& value) {
        write(value);
        return *this;
    }
    TSLockedStream& operator<<(Manipulator manipulator) {
        write(manipulator);
        return *this;
    }

    void write(const char* text);
    void write(char c);
    void write(signed char c);
    void write(unsigned char c);
    void write(short value);
    void write(unsigned short value);
    void write(int value);
    void write(unsigned int value);
    void write(long value);
    void write(unsigned long value);
    void write(float value);
    void write(double value);
    void write(long double value);
    void write(Manipulator manipulator);
    void write(const TSString& text);
    // The text as one flushed insertion, like write(text), for a writer that
    // must be able to give up on a file lock another holder keeps (a process
    // stopped while writing): while the lock is taken it tries again every
    // few milliseconds until it gets it or `giveUp` returns true. A free lock
    // is always taken. Whether the text was written.
    bool writeUnlessStuck(const TSString& text, const std::function<bool()>& giveUp);

    // Whether the file opened (and no write has failed since).
    bool good() const;

    std::ostream& Dump(std::ostream& out) const;

private:
    template <class Body>
    void locked(Body&& body);

    TSSmartPointer<TSMutexHandle> theLock;
    bool ownTheStream = true;
    std::ostream* theStream = nullptr;
    // A file lock excludes other open files, not other threads on this one.
    std::mutex threadLock;
    std::unique_ptr<std::streambuf> buffer;
};

std::ostream& operator<<(std::ostream& out, const TSLockedStream& stream);
