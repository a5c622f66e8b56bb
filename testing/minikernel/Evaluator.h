// The evaluator: symbol table, definitions, pattern matching and the
// built-in functions (registered by Builtins.cpp and ScriptSupport.cpp).
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Expr.h"
#include "Parser.h"

namespace mk {

// Thrown through the evaluation when it is cut short.
struct AbortEvaluation {                   // interrupt or recursion limit: $Aborted
    bool interrupted = true;
};
struct TimeConstraintReached {};           // the time constraint of an evaluation passed
struct ExitRequest { int code; };          // Exit[n] or Quit[n]

enum Attribute : unsigned {
    HoldFirst = 1,
    HoldAll = 2,
    HoldRest = 4,
    Protected = 8,
};

struct SymbolData {
    ExprPtr ownValue;
    std::vector<std::pair<ExprPtr, ExprPtr>> downValues;  // (left side, right side)
    std::map<std::string, std::string> messages;          // tag -> text
    ExprPtr options;                                      // Options[sym]
    unsigned attributes = 0;
};

class Evaluator {
public:
    // A built-in gets the expression with its arguments evaluated as the
    // head's attributes ask and returns the final value, or nullptr to leave
    // the expression unevaluated.
    using Builtin = std::function<ExprPtr(Evaluator&, const ExprPtr&)>;

    Evaluator();

    std::string resolve(const std::string& name) const;
    SymbolResolver resolver() const;

    ExprPtr eval(const ExprPtr& e);

    // Parses the text statement by statement and evaluates each one; the
    // value is the last statement's. A syntax error gives a message and $Failed.
    ExprPtr evaluateText(const std::string& text);

    // Emits sym::tag with `1`, `2`, ... replaced by the arguments.
    void message(const std::string& symbolFullName, const std::string& tag, const std::vector<ExprPtr>& args = {});

    SymbolData& symbol(const std::string& fullName) { return symbols_[fullName]; }
    void defineBuiltin(const std::string& fullName, Builtin fn, unsigned attributes = 0);
    void setOwnValue(const std::string& fullName, ExprPtr value) { symbols_[fullName].ownValue = std::move(value); }

    // Where Print and messages go; the modes set these.
    std::function<void(const std::string&)> printSink;
    std::function<void(const std::string&)> messageSink;

    // Interrupt flag set by the SIGINT handler, and an optional deadline.
    volatile std::sig_atomic_t* interruptFlag = nullptr;
    bool hasDeadline = false;
    std::chrono::steady_clock::time_point deadline;
    void checkLimits();

    // Sleeps, waking early for an interrupt or the deadline.
    void pause(double seconds);

private:
    std::unordered_map<std::string, SymbolData> symbols_;
    std::unordered_map<std::string, Builtin> builtins_;
    std::set<std::string> systemNames_;
    int depth_ = 0;
    unsigned steps_ = 0;

    ExprPtr evalNormal(const ExprPtr& e);
    ExprPtr applyFunction(const ExprPtr& fn, const std::vector<ExprPtr>& args);
    friend void registerBuiltins(Evaluator&);
    friend void registerScriptSupport(Evaluator&);

public:
    // Pattern matching for definitions: `_`, `x_`, `x_Head`, literal parts.
    static bool match(const ExprPtr& pattern, const ExprPtr& e, std::map<std::string, ExprPtr>& binds);
    static ExprPtr substitute(const ExprPtr& e, const std::map<std::string, ExprPtr>& binds);
    // Stores a definition made by Set or SetDelayed; false when refused.
    bool assign(const ExprPtr& lhs, const ExprPtr& rhs, const char* setName);
};

void registerBuiltins(Evaluator& ev);
void registerScriptSupport(Evaluator& ev);
// Local objects (Get and Put of LocalObject), CloudGet, APIFunction.
void registerApiSupport(Evaluator& ev);

// The value an association (Association[rules...]) holds for `key`, or
// nullptr when it has none or `assoc` is no association.
ExprPtr associationValue(const Expr& assoc, const Expr& key);

// Integer-valued argument helpers for built-ins.
bool asInt(const ExprPtr& e, int64_t& out);
double asDouble(const Expr& e);

}  // namespace mk
