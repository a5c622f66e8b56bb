#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LinkHandle.h"

// Evaluates `program` on a local kernel started for the purpose (or a pool
// kernel when "dravserver" is set). mode: 0 quiet, 1 normal, 2 verbose;
// timeoutSeconds 0 for none. Returns the evaluation's exit code, -1 on a
// failure of its own. `program` is emptied once sent.
int runKernelSession(std::string& program, int mode, unsigned timeoutSeconds);

// Packet numbers the evaluation reads.
enum : int { kTextPacket = 2, kReturnPacket = 3, kMessagePacket = 5 };

// One connected kernel link, as far as the evaluation uses it.
class KernelChannel {
public:
    virtual ~KernelChannel() = default;
    virtual bool putFunctionHead(const char* head, int argumentCount) = 0;
    virtual bool putStringBytes(const char* bytes, int count) = 0;
    // Ends the packet and hands it to the transport.
    virtual bool endPacketAndFlush() = 0;
    // 0 when no packet could be read (the link's error is then set).
    virtual int nextPacket() = 0;
    // The current string argument; false when it is not a string.
    virtual bool getString(std::string& text) = 0;
    virtual void discardPacket() = 0;
    virtual int errorCode() = 0;
    virtual void recoverFromError() = 0;
    // Out-of-band: asks the kernel to abort what it evaluates.
    virtual void sendAbort() = 0;
};

// What a session needs of the link library: the listening link a local
// kernel connects back to, or a link to a pool kernel, wrapped as a channel.
class KernelLinkProvider {
public:
    virtual ~KernelLinkProvider() = default;
    // Environment and listening link; the link's name in `linkName`.
    virtual bool openListener(std::string& linkName) = 0;
    // A pool kernel's link, already connected.
    virtual bool adoptLink(TSLINK link) = 0;
    // Waits for the kernel; gives up (false) once `giveUp` answers true.
    virtual bool completeConnection(const std::function<bool()>& giveUp) = 0;
    // Reads and drops the first expression the kernel sends.
    virtual bool skipFirstExpression() = 0;
    virtual KernelChannel& channel() = 0;
    // Stops every blocked read: it fails with the link's error.
    virtual void stopWaiting() = 0;
    // From now on every wait of the link (connecting, reading, writing, the
    // close) also ends once `giveUp` answers true; an empty function takes
    // that back. Changed only while no other thread uses the link.
    virtual void giveUpWhen(std::function<bool()> giveUp) = 0;
    // Closes the link and the environment (after any task using it ended).
    virtual void close() = 0;
};

// The provider over the link library. Tests replace it.
using KernelLinkProviderFactory = std::function<std::unique_ptr<KernelLinkProvider>()>;
void setKernelLinkProviderFactory(KernelLinkProviderFactory factory);
std::unique_ptr<KernelLinkProvider> makeLinkLibraryProvider();

// A channel over a connected link of the link library (the link stays the
// caller's).
std::unique_ptr<KernelChannel> makeLinkChannel(TSLINK link);

// Sends `program` as EvaluatePacket[ToString[ToExpression[program]]] (split
// into a StringJoin of pieces above kMaxProgramPiece bytes), empties it and
// reads packets until the return packet: its string becomes `output`.
// Text packets carrying the exit-code marker set the exit code; the text
// after a message packet goes to standard error. On a failure of the link
// "Unable to evaluate expression." is printed, `output` is emptied and
// `failed` (when given) is set; the result is then the exit code the kernel
// sent before the failure, or -1 when it sent none.
inline constexpr size_t kMaxProgramPiece = 50'000'000;
int evaluateOverChannel(KernelChannel& channel, std::string& program, std::string& output, int mode,
                        bool* failed = nullptr);

// Copies what the kernel appends to the standard-output buffer file to a
// descriptor while the evaluation runs, woken by the file's changes
// (inotify). finish() makes the last copy and joins; it must run before the
// result is printed. A write to a slow reader holds only the copier's own
// thread: nothing else waits for it before finish(). A write that fails
// ends the copying; to descriptor 1 it goes through writeStandardOutput,
// which reports the failure.
class StandardOutputTailer {
public:
    StandardOutputTailer(std::string path, int outputFd = 1);
    ~StandardOutputTailer();
    StandardOutputTailer(const StandardOutputTailer&) = delete;
    StandardOutputTailer& operator=(const StandardOutputTailer&) = delete;
    void start();
    // False when copying failed (the reason in `error`).
    bool finish(std::string* error = nullptr);
    // From now on no byte past the file's present size is copied, however
    // the file goes on growing, so that the last copy has an end. A later
    // call never moves that end further.
    void stopAtCurrentSize();
    // One copying step: what the file holds past the copied offset.
    void copyNewOutput();
    std::int64_t copiedOffset() const { return offset_; }

private:
    void run();
    std::string path_;
    int outputFd_;
    std::int64_t offset_ = 0;  // a buffer file can outgrow 2 GB
    // Held while a piece is read (not while it is written) and while the
    // end is set: a piece read after stopAtCurrentSize() stops at the end,
    // and one read before it held only bytes the file had by then.
    std::mutex readLock_;
    std::int64_t end_ = INT64_MAX;
    std::atomic<bool> done_{false};
    bool lost_ = false;  // a write failed: nothing more is copied
    int wake_ = -1;  // finish() writes here so that the copier does not wait for the file
    std::thread thread_;
    std::string error_;
};
