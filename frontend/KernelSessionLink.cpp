// The kernel session over the link library: a listening link that the
// kernel connects back to (or a pool kernel's link), read and written
// packet by packet.
#include "KernelSession.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include "RunSignals.h"
#include "TSReportedLines.h"
#include "tessaron.h"

namespace {

class LinkChannel final : public KernelChannel {
public:
    explicit LinkChannel(TSLINK l = nullptr) : link(l) {}
    TSLINK link = nullptr;
    // Set once the run has stopped waiting for the answer: a peer that
    // keeps sending packets as fast as they are read would otherwise keep
    // the evaluation going, as every read finds bytes at once.
    const std::atomic<bool>* stopped = nullptr;

    bool putFunctionHead(const char* head, int argumentCount) override {
        return TSPutFunctionHead(link, head, argumentCount) != 0;
    }
    bool putStringBytes(const char* bytes, int count) override {
        return TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(bytes), count) != 0;
    }
    bool endPacketAndFlush() override { return TSEndPacket(link) != 0 && TSFlushOutput(link) != 0; }
    int nextPacket() override {
        if (stopped && stopped->load()) return 0;
        int packet = TSNextPacket(link);
        if (packet == 0) {
            // The error is read once the packet is dropped; a reading of 0
            // means the drop itself has not settled yet. Bounded: a link
            // that never reports its error must not hang the run.
            for (int tries = 0; tries < 1000; ++tries) {
                TSDiscardPacket(link);
                if (TSGetErrorCode(link) != 0) break;
            }
        }
        return packet;
    }
    bool getString(std::string& text) override {
        // The string getters also give the text of a number or a symbol:
        // only a string is an answer.
        if (TSNextTokenKind(link) != '"') return false;
        const unsigned char* bytes = nullptr;
        int count = 0;
        if (!TSGetStringBytes(link, &bytes, &count, 0)) return false;
        // A text of gigabytes, read whole just before the time-out, takes
        // seconds more to copy (fresh pages all the way): it is copied in
        // pieces, and a run stopped meanwhile drops it as it would a read
        // still under way.
        constexpr size_t kPiece = size_t(16) << 20;
        const size_t total = static_cast<size_t>(count < 0 ? 0 : count);
        text.clear();
        text.reserve(total);
        for (size_t at = 0; at < total; at += kPiece) {
            if (stopped && stopped->load()) {
                TSDisposeStringBytes(link, bytes);
                text.clear();
                text.shrink_to_fit();
                return false;
            }
            text.append(reinterpret_cast<const char*>(bytes) + at, std::min(kPiece, total - at));
        }
        TSDisposeStringBytes(link, bytes);
        return true;
    }
    void discardPacket() override { TSDiscardPacket(link); }
    int errorCode() override { return TSGetErrorCode(link); }
    void recoverFromError() override { TSRecoverFromError(link); }
    // Abort: the interrupt is kind 2; 3 asks for the evaluation to be
    // abandoned.
    void sendAbort() override { TSSendMessage(link, 3); }
};

class LinkLibraryProvider final : public KernelLinkProvider {
public:
    ~LinkLibraryProvider() override { close(); }

    bool openListener(std::string& linkName) override {
        errno = 0;
        const unsigned long saidBefore = TSReportedLineCount();
        environment_ = TSCreateEnvironment(nullptr);
        if (!environment_) {
            // What it needs (threads, descriptors, memory) could not be had:
            // a limit the run met, said whatever the reporting level, once
            // (the library may have said it already, naming the folder or
            // object it could not use).
            const int err = errno;
            if (TSReportedLineCount() == saidBefore) {
                std::fprintf(stderr, "Unable to create the link environment%s%s.\n", err != 0 ? ": " : "",
                             err != 0 ? std::strerror(err) : "");
                std::fflush(stderr);
            }
            return false;
        }
        char word0[] = "-linkcreate", word1[] = "-linkoptions", word2[] = "TSDontInteract";
        char* words[] = {word0, word1, word2};
        int error = 0;
        {
            // A signal that ended the run while the listener was half made
            // would leave its segment or record for a later run to sweep:
            // the run's end releases it once the link is whole.
            RunEndHeld held;
            channel_.link = TSOpenLinkFromArgs(environment_, 3, words, &error);
        }
        if (!channel_.link || error != 0) return false;
        installYield();
        const char* name = TSGetLinkName(channel_.link);
        linkName = name ? name : "";
        return true;
    }

    bool adoptLink(TSLINK link) override {
        channel_.link = link;
        // A pool link comes in an environment of its own, which ends with it.
        environment_ = TSLinkEnvironment(link);
        installYield();
        return link != nullptr;
    }

    bool completeConnection(const std::function<bool()>& giveUp) override {
        connecting_ = &giveUp;
        bool ok = TSCompleteConnection(channel_.link) != 0;
        connecting_ = nullptr;
        return ok;
    }

    bool skipFirstExpression() override { return TSCopyExpression(nullptr, channel_.link) != 0; }
    KernelChannel& channel() override { return channel_; }
    void stopWaiting() override { stop_.store(true); }
    void giveUpWhen(std::function<bool()> giveUp) override { giveUp_ = std::move(giveUp); }

    void close() override {
        if (channel_.link) TSCloseLink(channel_.link);
        channel_.link = nullptr;
        if (environment_) TSDestroyEnvironment(environment_);
        environment_ = nullptr;
    }

private:
    // The link is the yield function's cookie; the provider rides on it as
    // user data, which the link keeps through its close (whose wait for
    // unsent bytes asks here too).
    static int yield(void* cookie, TSYieldRecord*) {
        auto* self = static_cast<LinkLibraryProvider*>(TSGetUserData(static_cast<TSLINK>(cookie), nullptr));
        if (!self) return 0;
        if (self->stop_.load()) return 1;
        if (self->giveUp_ && self->giveUp_()) return 1;
        const std::function<bool()>* giveUp = self->connecting_;
        return giveUp && (*giveUp)() ? 1 : 0;
    }
    void installYield() {
        channel_.stopped = &stop_;
        TSSetUserData(channel_.link, this, nullptr);
        TSSetDeviceYieldFunction(channel_.link, &LinkLibraryProvider::yield);
    }

    TSENV environment_ = nullptr;
    LinkChannel channel_;
    std::atomic<bool> stop_{false};
    std::function<bool()> giveUp_;
    const std::function<bool()>* connecting_ = nullptr;
};

}  // namespace

std::unique_ptr<KernelLinkProvider> makeLinkLibraryProvider() { return std::make_unique<LinkLibraryProvider>(); }

std::unique_ptr<KernelChannel> makeLinkChannel(TSLINK link) { return std::make_unique<LinkChannel>(link); }
