#ifndef TSFILEHANDLE_H
#define TSFILEHANDLE_H

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "TSData.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSString.h"

// A C stream for the library's whole-file reads and writes of small record
// files.  Copies of a handle share one stream: the last copy to go closes it
// (when closeOnDestroy is set), so a stream is never closed twice.  Every
// opener returns the handle in a thread-safe TSSmartPointer; every failure
// is a TSException with the errno of the failed call.
//
// Example:
//   TSSmartPointer<TSFileHandle> out = TSFileHandle::openForWriting(path);
//   out->writeData(*TSData::createWithBytes("x", 1));
class TSFileHandle : public TSObject {
public:
    TSFileHandle();
    // A handle on a stream the caller keeps: it is never closed by the handle.
    explicit TSFileHandle(FILE* stream);
    TSFileHandle(const TSFileHandle& other);
    TSFileHandle& operator=(const TSFileHandle& other);
    ~TSFileHandle() override;

    // Equal when the same object or the same stream.
    bool operator==(const TSFileHandle& other) const;
    bool operator!=(const TSFileHandle& other) const { return !(*this == other); }

    FILE* theHandle() const;
    bool closeOnDestroy() const;
    // Shared by every copy of this handle.
    void setCloseOnDestroy(bool close);
    // 1 read, 2 write, 3 both, 0 a bare stream.
    int type() const { return theType; }

    // The stream's descriptor, -1 for a closed handle.
    int descriptor() const;
    // The stream's position, -1 for a closed handle.
    std::int64_t tell() const;
    // Errors: "Fseek error." (code 4).
    void seekToEnd();
    void seekTo(std::int64_t offset);
    // Writes out buffered output, then truncates.  Errors: "Ftruncate error"
    // (code 4).
    void truncate(std::int64_t length);
    // Closes the stream for every copy of this handle.
    void close();

    static TSSmartPointer<TSFileHandle> standardInput();
    static TSSmartPointer<TSFileHandle> standardOutput();
    static TSSmartPointer<TSFileHandle> standardError();
    // "/dev/null" for reading and writing.  Errors: code 23 (EACCES) or 4.
    static TSSmartPointer<TSFileHandle> openNullDevice();
    // A stream on the caller's descriptor ("r" for kind 1, "w" for kind 2,
    // "w+" otherwise), not closed by the handle.  Errors: code 23 or 4.
    static TSSmartPointer<TSFileHandle> openDescriptor(int descriptor, int kind);
    // The same, but the handle owns the descriptor: it is closed with the
    // handle, or at once when no stream can be made on it (the handle's
    // stream is then null).
    static TSSmartPointer<TSFileHandle> adoptDescriptor(int descriptor, int kind);
    // Errors: "Permission error opening file for reading." (code 23),
    // "Fopen error when opening for reading." (code 4, also for a folder).
    static TSSmartPointer<TSFileHandle> openForReading(const TSString& path);
    // Created with mode 0666 exactly (the umask is neither used nor changed)
    // or emptied; a symbolic link as last component is refused (ELOOP).
    // Errors: "Permission error opening file for writing." (code 23),
    // "Fopen error when opening for writing." (code 4).
    static TSSmartPointer<TSFileHandle> openForWriting(const TSString& path);
    // As openForWriting, for reading too.
    static TSSmartPointer<TSFileHandle> openForReadingAndWriting(const TSString& path);
    // An existing file opened for writing at its start and NOT emptied: the
    // caller writes the new content, then truncate()s at its length. Small
    // files rewritten often (name records) are replaced so: emptying a file
    // on ext4 makes its close start writing the file out, and the next
    // emptying waits for that write (milliseconds each on a busy disk). A
    // missing file is created as by openForWriting; a symbolic link as last
    // component is refused (ELOOP). Errors: as openForWriting.
    static TSSmartPointer<TSFileHandle> openForRewriting(const TSString& path);

    // The rest of the file, in chunks of at most 1024 bytes.  Errors:
    // "Fread error." (code 4).
    TSSmartPointer<TSData> readData();
    // What can be read without waiting (the first read may wait until some
    // input or the end of the file arrives).
    TSSmartPointer<TSData> readAvailableData();
    // One read of at most count bytes: what has arrived, possibly fewer than
    // count; it waits only while nothing has.
    TSSmartPointer<TSData> readDataUpTo(std::size_t count);
    // Writes every byte of the data and pushes them to the file, so another
    // process reading the file sees them.  Errors: "Fwrite error." (code 4).
    std::uint64_t writeData(TSData& data);

    friend std::ostream& operator<<(std::ostream& out, const TSFileHandle& handle);

private:
    struct SharedStream;

    TSFileHandle(FILE* stream, bool closeOnDestroy, int type);
    void releaseStream();

    SharedStream* shared = nullptr;
    int theType = 0;
};

#endif
