#include "TSSignalHandlerManager.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TSException.h"
#include "TSThreadsFactory.h"
#include "TSOnce.h"

namespace {

// The table the manager operations change (under the manager mutex): per
// signal, the handlers keyed by function address.
using HandlerMap = TSMap<std::uintptr_t, TSSignalHandler>;
using HandlerTable = TSMap<int, HandlerMap>;

// What the dispatcher reads inside a signal handler. It never reads the
// table itself: every change builds a new, immutable copy and publishes it
// with one atomic store. A replaced copy is freed only while no dispatcher
// is running, so a handler that is halfway through a list never sees it go.
struct DispatchEntry {
    std::uintptr_t function;
    bool siginfoForm;
    bool previouslyExists;
    bool external;
    bool valid;
    int number;
};
struct DispatchTable {
    std::vector<DispatchEntry> perSignal[TSSignalHandlerDispositionSet::highestSignal];
};

constexpr int lastSignal = 64;
constexpr std::uint64_t allDispositions =
    (std::uint64_t(1) << TSSignalHandlerDispositionSet::highestSignal) - 1;

TSOnce managerMutexOnce;
TSMutexHandle* managerMutex = nullptr;  // kept until the process ends
HandlerTable* handlerTable = nullptr;
std::atomic<std::uint64_t> dispositionBits{allDispositions};
int managerCount = 0;
std::atomic<bool> handlingSignals{false};
// The disposition each signal had before the dispatcher took it over.
struct sigaction earlierActions[lastSignal + 1];
bool takenOver[lastSignal + 1];

std::atomic<DispatchTable*> publishedTable{nullptr};
std::atomic<int> dispatchersRunning{0};
std::vector<DispatchTable*>* retiredTables = nullptr;

class Hold {
public:
    Hold() { (void)managerMutex->Lock(); }
    ~Hold() { (void)managerMutex->Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

bool inDispositionSet(int signal) {
    return signal >= 1 && signal <= TSSignalHandlerDispositionSet::highestSignal &&
           (dispositionBits.load(std::memory_order_acquire) >> (signal - 1) & 1) != 0;
}

std::uintptr_t dispatcherAddress() {
    return reinterpret_cast<std::uintptr_t>(&TSSignalHandlerManager::dispatchSignal);
}

bool isDefaultOrIgnore(std::uintptr_t function) {
    return function == reinterpret_cast<std::uintptr_t>(SIG_DFL) ||
           function == reinterpret_cast<std::uintptr_t>(SIG_IGN);
}

// Under the manager mutex.
void republish() {
    DispatchTable* fresh = nullptr;
    if (handlerTable != nullptr) {
        fresh = new DispatchTable;
        for (const auto& [index, handlers] : *handlerTable) {
            if (index < 0 || index >= TSSignalHandlerDispositionSet::highestSignal)
                continue;
            for (const auto& [function, handler] : handlers)
                fresh->perSignal[index].push_back({function, handler.isSiginfoForm(),
                                                   handler.previouslyExists(), handler.external(),
                                                   handler.valid(), handler.number()});
        }
    }
    DispatchTable* old = publishedTable.exchange(fresh, std::memory_order_seq_cst);
    if (retiredTables == nullptr)
        retiredTables = new std::vector<DispatchTable*>;
    if (old != nullptr)
        retiredTables->push_back(old);
    if (dispatchersRunning.load(std::memory_order_seq_cst) == 0) {
        for (DispatchTable* table : *retiredTables)
            delete table;
        retiredTables->clear();
    }
}

HandlerMap& mapFor(int signal) {
    if (handlerTable == nullptr)
        handlerTable = new HandlerTable;
    return (*handlerTable)[signal - 1];
}

HandlerMap* existingMapFor(int signal) {
    if (handlerTable == nullptr)
        return nullptr;
    auto found = handlerTable->find(signal - 1);
    return found == handlerTable->end() ? nullptr : &found->second;
}

void installExactly(int signal, const struct sigaction& action) {
    if (sigaction(signal, &action, nullptr) != 0)
        TS_THROW("installHandlerInSystem caught an error from sigaction.", 4, errno);
}

// Under the manager mutex: makes the dispatcher the signal's system handler.
// The disposition it replaces is remembered exactly (once, until it is put
// back), and a real handler among them joins the table so it is still run.
void takeOver(int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0)
        TS_THROW("installHandlerInSystem caught an error from sigaction.", 4, errno);
    TSSignalHandler previous(signal, current, true, true, true);
    std::uintptr_t function = previous.handlerFunction();
    if (function != dispatcherAddress()) {
        if (!takenOver[signal]) {
            earlierActions[signal] = current;
            takenOver[signal] = true;
        }
        if (!isDefaultOrIgnore(function)) {
            // Listed before the dispatcher goes in, so no signal finds neither.
            mapFor(signal).emplace(function, previous);
            republish();
        }
    }
    (void)TSSignalHandlerManager::installHandlerInSystem(
        TSSignalHandlerManager::dispatcherHandler(signal));
}

// Under the manager mutex.
void giveBack(int signal) {
    if (signal < 1 || signal > lastSignal || !takenOver[signal])
        return;
    installExactly(signal, earlierActions[signal]);
    takenOver[signal] = false;
}

void runEntry(const DispatchEntry& entry, siginfo_t* info, void* context) {
    if (isDefaultOrIgnore(entry.function))
        return;
    if (entry.siginfoForm)
        reinterpret_cast<TSSignalHandler::SiginfoFunction>(entry.function)(entry.number, info,
                                                                           context);
    else
        reinterpret_cast<TSSignalHandler::Function>(entry.function)(entry.number);
}

// A signal that would end the process, which the program ignored before the
// library took it over (a hang-up under nohup), and which the kernel would
// indeed have dropped: a hang-up always, a SIGBUS or SIGSEGV only when a
// process sent it (a fault cannot be ignored: the instruction would fault
// again for ever).
bool ignoredBefore(int signal, const siginfo_t* info) {
    if (signal < 1 || signal > lastSignal || !takenOver[signal])
        return false;
    const struct sigaction& earlier = earlierActions[signal];
    if ((earlier.sa_flags & SA_SIGINFO) != 0 || earlier.sa_handler != SIG_IGN)
        return false;
    return signal == SIGHUP || (info != nullptr && info->si_code <= 0);
}

// After the program's own handler ran: it made the signal end the process
// the standard way (its default action back in place and the signal raised
// again, pending until this handler returns), as a program that cleans up
// its own files and then ends by the signal does.
bool endingByDefaultAction(int signal) {
    struct sigaction now {};
    sigset_t pending;
    return sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
           now.sa_handler == SIG_DFL && sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

}  // namespace

void TSSignalHandlerManager::SafeManager::dispatch(int signal, siginfo_t* info, void* context) const {
    const bool endsProcess = signal == SIGHUP || signal == SIGBUS || signal == SIGSEGV;
    bool chained = false;
    dispatchersRunning.fetch_add(1, std::memory_order_seq_cst);
    const DispatchTable* table = publishedTable.load(std::memory_order_seq_cst);
    const std::vector<DispatchEntry>* entries = nullptr;
    if (table != nullptr && signal >= 1 && signal <= TSSignalHandlerDispositionSet::highestSignal)
        entries = &table->perSignal[signal - 1];
    if (entries != nullptr && endsProcess)
        for (const DispatchEntry& entry : *entries)
            if (entry.valid && (entry.previouslyExists || entry.external))
                chained = true;
    // A signal the program ignores is no reason for the library's clean-up
    // either: the worlds' fatal-signal handlers unmap and remove every link's
    // segments, and the process would then carry on without them.
    const bool ignored = endsProcess && !chained && ignoredBefore(signal, info);
    if (entries != nullptr && !ignored)
        for (const DispatchEntry& entry : *entries) {
            if (!entry.valid || (chained && !entry.previouslyExists && !entry.external))
                continue;
            runEntry(entry, info, context);
        }
    // The program's handler decides whether the process goes on; when it
    // chose to end it, the library's own clean-up (the worlds' removal of
    // their segments and named objects) runs before the end lands, as it
    // does when the program has no handler.
    if (entries != nullptr && chained && endingByDefaultAction(signal))
        for (const DispatchEntry& entry : *entries)
            if (entry.valid && !entry.previouslyExists && !entry.external)
                runEntry(entry, info, context);
    dispatchersRunning.fetch_sub(1, std::memory_order_seq_cst);
    if (endsProcess && !chained && !ignored) {
        // No handler of the program's own: the signal does what it would
        // have done without the library (blocked while we run, so it lands
        // as soon as this handler returns).
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
    }
}

void TSSignalHandlerManager::dispatchSignal(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    SafeManager view;
    view.dispatch(signal, info, context);
    errno = savedErrno;
}

bool TSSignalHandlerManager::earlierDisposition(int signal, struct sigaction* action) {
    if (signal < 1 || signal > lastSignal || !takenOver[signal])
        return false;
    if (action != nullptr)
        *action = earlierActions[signal];
    return true;
}

bool TSSignalHandlerManager::replaceEarlierDefault(int signal, const struct sigaction& action) {
    if (signal < 1 || signal > lastSignal)
        return false;
    TSSignalHandlerManager view;  // makes the manager mutex
    Hold hold;
    struct sigaction current {};
    if (!takenOver[signal] || sigaction(signal, nullptr, &current) != 0 ||
        !(current.sa_flags & SA_SIGINFO) ||
        reinterpret_cast<std::uintptr_t>(current.sa_sigaction) != dispatcherAddress())
        return false;
    const struct sigaction& earlier = earlierActions[signal];
    if ((earlier.sa_flags & SA_SIGINFO) || earlier.sa_handler != SIG_DFL)
        return false;
    earlierActions[signal] = action;
    return true;
}

TSSignalHandlerManager::TSSignalHandlerManager() {
    managerMutexOnce.call([] {
        TSThreadsFactory factory;
        managerMutex = factory.createMutexHandle(1, true);
        if (managerMutex == nullptr)
            TS_THROW("Cannot allocate memory for the signal-handler manager mutex", 5, 0);
    });
    Hold hold;
    if (handlerTable == nullptr) {
        handlerTable = new HandlerTable;
        dispositionBits.store(allDispositions, std::memory_order_release);
        republish();
    }
    ++managerCount;
}

TSSignalHandlerManager::~TSSignalHandlerManager() {
    Hold hold;
    if (--managerCount > 0)
        return;
    try {
        restoreEarlierHandlers();
    } catch (const TSException&) {
        // A recorded disposition is one sigaction gave us: it goes back.
    }
    handlingSignals.store(false, std::memory_order_release);
    delete handlerTable;
    handlerTable = nullptr;
    republish();
    dispositionBits.store(allDispositions, std::memory_order_release);
}

TSSignalHandler TSSignalHandlerManager::installHandlerInSystem(const TSSignalHandler& handler) {
    struct sigaction previous {};
    if (sigaction(handler.number(), &handler.osHandlerInfo(), &previous) != 0)
        TS_THROW("installHandlerInSystem caught an error from sigaction.", 4, errno);
    return TSSignalHandler(handler.number(), previous, true, true, true);
}

TSSignalHandler TSSignalHandlerManager::ignoreSignal(int signal) {
    return installHandlerInSystem(ignoreHandler(signal));
}

void TSSignalHandlerManager::setDispositionSet(const TSSignalHandlerDispositionSet& set) {
    dispositionBits.store(set.bits(), std::memory_order_release);
}

TSSignalHandlerDispositionSet TSSignalHandlerManager::dispositionSet() {
    TSSignalHandlerDispositionSet set;
    for (int signal = 1; signal <= TSSignalHandlerDispositionSet::highestSignal; ++signal)
        if (!inDispositionSet(signal))
            set.removeSignal(signal);
    return set;
}

void TSSignalHandlerManager::setSignalDisposition(int signal, bool handle) {
    if (signal < 1 || signal > TSSignalHandlerDispositionSet::highestSignal)
        return;
    std::uint64_t bit = std::uint64_t(1) << (signal - 1);
    if (handle)
        dispositionBits.fetch_or(bit, std::memory_order_acq_rel);
    else
        dispositionBits.fetch_and(~bit, std::memory_order_acq_rel);
}

bool TSSignalHandlerManager::isSignalInDispositionSet(int signal) { return inDispositionSet(signal); }

TSSignalHandler TSSignalHandlerManager::dispatcherHandler(int signal) {
    return TSSignalHandler(signal, &TSSignalHandlerManager::dispatchSignal, false, false, true);
}

TSSignalHandler TSSignalHandlerManager::ignoreHandler(int signal) {
    return TSSignalHandler(signal, SIG_IGN, false, false, true);
}

TSSignalHandler TSSignalHandlerManager::defaultHandler(int signal) {
    return TSSignalHandler(signal, SIG_DFL, false, false, true);
}

void TSSignalHandlerManager::addHandler(const TSSignalHandler& handler) {
    if (!inDispositionSet(handler.number()))
        return;
    Hold hold;
    mapFor(handler.number()).emplace(handler.handlerFunction(), handler);
    republish();
    if (handlingSignals.load(std::memory_order_acquire))
        takeOver(handler.number());
}

void TSSignalHandlerManager::addHandlers(const TSList<TSSignalHandler>& handlers) {
    for (const TSSignalHandler& handler : handlers)
        addHandler(handler);
}

void TSSignalHandlerManager::addSigactionHandler(int signal, const struct sigaction& action,
                                                 bool previouslyExists) {
    addHandler(TSSignalHandler(signal, action, previouslyExists, false, true));
}

void TSSignalHandlerManager::addFunctionHandler(int signal, TSSignalHandler::Function function,
                                                bool previouslyExists) {
    addHandler(TSSignalHandler(signal, function, previouslyExists, false, true));
}

void TSSignalHandlerManager::addSiginfoHandler(int signal, TSSignalHandler::SiginfoFunction function,
                                               bool previouslyExists) {
    addHandler(TSSignalHandler(signal, function, previouslyExists, false, true));
}

void TSSignalHandlerManager::removeHandler(const TSSignalHandler& handler) {
    const int signal = handler.number();
    if (!inDispositionSet(signal))
        return;
    Hold hold;
    HandlerMap* handlers = existingMapFor(signal);
    if (handlers == nullptr)
        return;
    auto entry = handlers->find(handler.handlerFunction());
    if (entry == handlers->end())
        return;
    if (handler.previouslyExists() && handlers->size() == 1) {
        // The last handler goes back into the system. When it is the one the
        // process had before, it goes back exactly as it was then.
        std::uintptr_t function = handler.handlerFunction();
        if (takenOver[signal] &&
            TSSignalHandler(signal, earlierActions[signal], true, true, true).handlerFunction() ==
                function)
            giveBack(signal);
        else
            (void)installHandlerInSystem(handler);
    }
    handlers->erase(entry);
    republish();
}

void TSSignalHandlerManager::removeHandlers(const TSList<TSSignalHandler>& handlers) {
    for (const TSSignalHandler& handler : handlers)
        removeHandler(handler);
}

void TSSignalHandlerManager::removeFunctionHandler(int signal, TSSignalHandler::Function function) {
    removeHandler(TSSignalHandler(signal, function, false, false, true));
}

void TSSignalHandlerManager::removeSiginfoHandler(int signal,
                                                  TSSignalHandler::SiginfoFunction function) {
    removeHandler(TSSignalHandler(signal, function, false, false, true));
}

void TSSignalHandlerManager::startHandlingSignal(int signal) {
    if (signal < 1 || signal > TSSignalHandlerDispositionSet::highestSignal)
        return;
    Hold hold;
    (void)mapFor(signal);
    if (inDispositionSet(signal))
        takeOver(signal);
}

void TSSignalHandlerManager::stopHandlingSignal(int signal) {
    if (!inDispositionSet(signal))
        return;
    Hold hold;
    if (existingMapFor(signal) == nullptr)
        return;
    giveBack(signal);
}

void TSSignalHandlerManager::startHandlingSignals() {
    if (handlingSignals.load(std::memory_order_acquire))
        return;
    Hold hold;
    for (int index = 0; index < TSSignalHandlerDispositionSet::highestSignal; ++index) {
        HandlerMap* handlers = existingMapFor(index + 1);
        if (handlers != nullptr && !handlers->empty())
            startHandlingSignal(index + 1);
    }
    handlingSignals.store(true, std::memory_order_release);
}

void TSSignalHandlerManager::stopHandlingSignals() {
    if (!handlingSignals.load(std::memory_order_acquire))
        return;
    for (int signal = 1; signal <= TSSignalHandlerDispositionSet::highestSignal; ++signal)
        stopHandlingSignal(signal);
    Hold hold;
    handlingSignals.store(false, std::memory_order_release);
}

void TSSignalHandlerManager::restoreEarlierHandlers() {
    Hold hold;
    for (int signal = 1; signal <= lastSignal; ++signal)
        giveBack(signal);
}

bool TSSignalHandlerManager::currentlyHandlingSignals() {
    return handlingSignals.load(std::memory_order_acquire);
}

int TSSignalHandlerManager::numberOfManagers() {
    if (managerMutex == nullptr)
        return 0;
    Hold hold;
    return managerCount;
}

TSList<TSSignalHandler> TSSignalHandlerManager::handlersForSignal(int signal) const {
    Hold hold;
    TSList<TSSignalHandler> result;
    if (HandlerMap* handlers = existingMapFor(signal))
        for (const auto& entry : *handlers)
            result.push_back(entry.second);
    return result;
}

std::ostream& TSSignalHandlerManager::Dump(std::ostream& out) const {
    Hold hold;
    out << "<TSSignalHandlerManager><numberOfManagers>" << managerCount
        << "</numberOfManagers><currentlyHandlingSignals>"
        << (handlingSignals.load(std::memory_order_acquire) ? 1 : 0)
        << "</currentlyHandlingSignals>";
    if (handlerTable != nullptr) {
        for (const auto& [index, handlers] : *handlerTable) {
            if (handlers.empty())
                continue;
            out << "<table>";
            for (const auto& [function, handler] : handlers)
                out << "<entry><first>" << reinterpret_cast<const void*>(function)
                    << "</first><second>" << handler << "</second></entry>";
            out << "</table>";
        }
    }
    return out << "</TSSignalHandlerManager>";
}

std::ostream& operator<<(std::ostream& out, const TSSignalHandlerManager& manager) {
    return manager.Dump(out);
}
