/*
 * Evaluates expression trees against a symbol table. evaluateText parses one statement at a time
 * and hands it to eval, which returns atoms as they are, replaces symbols by their own values and
 * passes normal expressions to evalNormal. There the head and arguments are evaluated first, then
 * a pure function body, the stored definitions and a registered built-in are tried in that order;
 * what none of them takes comes back unevaluated. assign writes the definitions that match and
 * substitute later use. Nesting depth and a step counter are shared by these calls, and limits end
 * an evaluation by exception, not by return value.
 */
#include "Evaluator.h"

#include <thread>

namespace mk {

namespace {

constexpr int kRecursionLimit = 1024;

// Undoes the increment during exception unwinding too, so depth_ is right again after an abort and
// the evaluator can go on being used.
struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
};

// Searches heads as well as arguments, at any depth. assign uses the answer to order definitions:
// f[x_] and f[{1, _}] count as patterns, f[0] does not.
bool hasPattern(const Expr& e) {
    if (e.kind != Kind::Normal) return false;
    if (e.hasHead("System`Pattern") || e.hasHead("System`Blank")) return true;
    if (hasPattern(*e.head)) return true;
    for (const auto& a : e.args)
        if (hasPattern(*a)) return true;
    return false;
}

// Replaces #n in a pure function body; nested Function bodies keep theirs.
ExprPtr fillSlots(const ExprPtr& body, const std::vector<ExprPtr>& args) {
    if (body->kind != Kind::Normal) return body;
    if (body->hasHead("System`Slot") && body->args.size() == 1 && body->args[0]->kind == Kind::Integer) {
        int64_t n = body->args[0]->num;
        // Slots count from 1, so #2 takes args[1]. #0 and numbers beyond the arguments stay in the
        // body unchanged.
        if (n >= 1 && static_cast<size_t>(n) <= args.size()) return args[n - 1];
        return body;
    }
    // #name: the value the first argument, an association, has for "name".
    if (body->hasHead("System`Slot") && body->args.size() == 1 && body->args[0]->isString()) {
        if (args.empty()) return body;
        ExprPtr v = associationValue(*args[0], *body->args[0]);
        return v ? v : mkCall("System`Missing", {mkString("KeyAbsent"), body->args[0]});
    }
    if (body->hasHead("System`Function")) return body;
    std::vector<ExprPtr> out;
    out.reserve(body->args.size());
    for (const auto& a : body->args) out.push_back(fillSlots(a, args));
    // The head is filled as well, so a body #[3] applied to f becomes f[3].
    return mkNormal(fillSlots(body->head, args), std::move(out));
}

}  // namespace

// Leaves out untouched when it returns false.
bool asInt(const ExprPtr& e, int64_t& out) {
    if (e->kind != Kind::Integer) return false;
    out = e->num;
    return true;
}

// Anything but a number gives 0, so a caller that must tell the two apart has to check the kind
// first.
double asDouble(const Expr& e) {
    switch (e.kind) {
        case Kind::Integer: return static_cast<double>(e.num);
        case Kind::Rational: return static_cast<double>(e.num) / static_cast<double>(e.den);
        case Kind::Real: return e.real;
        default: return 0;
    }
}

Evaluator::Evaluator() {
    // A bare name resolves to System` only if it is in this set. These names are listed by hand;
    // defineBuiltin adds those of the System` functions it registers.
    for (const char* s : {"True", "False", "Null", "$Failed", "$Aborted", "$TimedOut", "List", "Rule", "RuleDelayed",
                          "Blank", "Pattern", "Slot", "Function", "Integer", "Real", "String", "Symbol", "Rational",
                          "InputForm", "OutputForm", "All", "Automatic", "None", "TimeConstraint", "Overflow",
                          "Infinity", "ComplexInfinity", "Indeterminate", "General", "Hold", "Syntax",
                          "$ScriptCommandLine", "$ScriptInputString", "$VersionNumber", "$Version",
                          "$RecursionLimit", "$EvaluationEnvironment"}) {
        systemNames_.insert(s);
    }
    registerBuiltins(*this);
    registerScriptSupport(*this);
    registerApiSupport(*this);
}

void Evaluator::defineBuiltin(const std::string& fullName, Builtin fn, unsigned attributes) {
    builtins_[fullName] = std::move(fn);
    // Attributes are added to those already set, and Protected makes assign refuse user
    // definitions for the name.
    symbols_[fullName].attributes |= attributes | Protected;
    if (fullName.compare(0, 7, "System`") == 0) systemNames_.insert(fullName.substr(7));
}

// For example, `x becomes Global`x, a`x stays as it is, List becomes System`List and an unknown
// foo becomes Global`foo.
std::string Evaluator::resolve(const std::string& name) const {
    if (name.find('`') != std::string::npos) return name[0] == '`' ? "Global" + name : name;
    if (systemNames_.count(name)) return "System`" + name;
    return "Global`" + name;
}

SymbolResolver Evaluator::resolver() const {
    // The lambda holds this, so the evaluator must outlive it. Names are looked up at each call,
    // which lets later registrations count.
    return [this](const std::string& n) { return resolve(n); };
}

void Evaluator::checkLimits() {
    // The flag is cleared before the throw; otherwise the next evaluation would be aborted by the
    // same interrupt.
    if (interruptFlag && *interruptFlag) {
        *interruptFlag = 0;
        throw AbortEvaluation{};
    }
    // Reads the clock on one step in 256 to keep eval cheap, so a deadline may be noticed a little
    // late. Steps are counted only while a deadline is set.
    if (hasDeadline && (++steps_ & 255) == 0 && std::chrono::steady_clock::now() >= deadline)
        throw TimeConstraintReached{};
}

void Evaluator::pause(double seconds) {
    // Written as a negated comparison so that NaN is turned away along with negative values.
    if (!(seconds >= 0)) return;  // NaN
    // Keeps the conversion to clock ticks in range: with nanosecond ticks, 1e7 seconds is 1e16,
    // well within 64 bits.
    if (seconds > 1e7) seconds = 1e7;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        if (interruptFlag && *interruptFlag) {
            *interruptFlag = 0;
            throw AbortEvaluation{};
        }
        auto now = std::chrono::steady_clock::now();
        if (hasDeadline && now >= deadline) throw TimeConstraintReached{};
        if (now >= end) return;
        // Short slices bound the delay before the loop looks at the interrupt flag and the
        // deadline again to about 10 ms.
        std::chrono::steady_clock::duration slice = std::chrono::milliseconds(10);
        if (end - now < slice) slice = end - now;
        std::this_thread::sleep_for(slice);
    }
}

void Evaluator::message(const std::string& symbolFullName, const std::string& tag, const std::vector<ExprPtr>& args) {
    std::string text;
    // Both lookups create missing entries. The first reference survives the second insertion
    // because unordered_map does not move its elements when it rehashes.
    auto& own = symbols_[symbolFullName].messages;
    auto& general = symbols_["System`General"].messages;
    if (auto it = own.find(tag); it != own.end())
        text = it->second;
    else if (auto g = general.find(tag); g != general.end())
        text = g->second;
    else
        text = "-- Message text not found --";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '`') {
            size_t close = text.find('`', i + 1);
            // Only digits between backticks form a placeholder. An empty pair or other text is
            // copied as it stands, starting with this backtick.
            if (close != std::string::npos && close > i + 1) {
                std::string digits = text.substr(i + 1, close - i - 1);
                if (digits.find_first_not_of("0123456789") == std::string::npos) {
                    size_t n = std::stoul(digits);
                    // A number with no matching argument is replaced by nothing.
                    if (n >= 1 && n <= args.size()) out += toInputForm(args[n - 1]);
                    // Moves to the closing backtick; the loop's increment then steps past it.
                    i = close;
                    continue;
                }
            }
        }
        out += text[i];
    }
    if (messageSink) messageSink(shortSymbolName(symbolFullName) + "::" + tag + ": " + out);
}

ExprPtr Evaluator::eval(const ExprPtr& e) {
    checkLimits();
    switch (e->kind) {
        case Kind::Integer:
        case Kind::Rational:
        case Kind::Real:
        case Kind::String: return e;
        case Kind::Symbol: {
            auto it = symbols_.find(e->text);
            // A symbol without a value stands for itself and does not add to the depth.
            if (it == symbols_.end() || !it->second.ownValue) return e;
            DepthGuard g(depth_);
            if (depth_ > kRecursionLimit) {
                message("System`$RecursionLimit", "reclim", {mkInt(kRecursionLimit)});
                // The false tells a catcher that the recursion limit, not an interrupt, ended the
                // evaluation.
                throw AbortEvaluation{false};
            }
            // The copy keeps the value alive even if its own evaluation assigns something new to
            // this symbol.
            ExprPtr v = it->second.ownValue;
            // Without this, a symbol whose value is itself would recurse to the limit. Longer
            // cycles, such as x to y to x, still end there.
            if (sameExpr(*v, *e)) return e;
            return eval(v);
        }
        case Kind::Normal: break;
    }
    DepthGuard g(depth_);
    if (depth_ > kRecursionLimit) {
        message("System`$RecursionLimit", "reclim", {mkInt(kRecursionLimit)});
        throw AbortEvaluation{false};
    }
    return evalNormal(e);
}

ExprPtr Evaluator::applyFunction(const ExprPtr& fn, const std::vector<ExprPtr>& args) {
    // Passes the body and not the Function expression, since fillSlots returns a Function
    // untouched.
    return eval(fillSlots(fn->args[0], args));
}

ExprPtr Evaluator::evalNormal(const ExprPtr& e) {
    ExprPtr head = eval(e->head);
    unsigned attrs = 0;
    if (head->kind == Kind::Symbol) {
        auto it = symbols_.find(head->text);
        // The attributes are copied because evaluating the arguments can insert symbols, and that
        // may invalidate the iterator.
        if (it != symbols_.end()) attrs = it->second.attributes;
    }
    std::vector<ExprPtr> args;
    args.reserve(e->args.size());
    for (size_t i = 0; i < e->args.size(); ++i) {
        // Positions are those of the original call, so elements spliced in from a Sequence do not
        // shift which later arguments are held.
        bool hold = (attrs & HoldAll) || (i == 0 && (attrs & HoldFirst)) || (i > 0 && (attrs & HoldRest));
        ExprPtr a = hold ? e->args[i] : eval(e->args[i]);
        // Sequence[...] splices into the enclosing call.
        if (!hold && a->hasHead("System`Sequence")) {
            for (const auto& s : a->args) args.push_back(s);
            continue;
        }
        args.push_back(std::move(a));
    }
    // The arguments were evaluated above, and applyFunction evaluates the filled body, so the
    // result is final.
    if (head->hasHead("System`Function") && head->args.size() == 1) return applyFunction(head, args);
    ExprPtr n = mkNormal(head, std::move(args));
    // A definition made for the head of the head (Interpreter["Integer"][s]).
    const Expr* key = head.get();
    // For Interpreter["Integer"][s] the built-in is looked up under the inner head's full name
    // plus "#sub". Stored definitions are not consulted for such heads.
    if (key->kind == Kind::Normal && key->head->kind == Kind::Symbol) {
        auto b = builtins_.find(key->head->text + "#sub");
        if (b != builtins_.end())
            if (ExprPtr r = b->second(*this, n)) return r;
        return n;
    }
    if (head->kind != Kind::Symbol) return n;
    // Looked up afresh, because argument evaluation may have added or changed definitions for this
    // head.
    auto it = symbols_.find(head->text);
    if (it != symbols_.end()) {
        for (const auto& [lhs, rhs] : it->second.downValues) {
            // A failed match can leave some names bound, so each definition starts with an empty
            // map.
            std::map<std::string, ExprPtr> binds;
            // The first match wins. The loop is not resumed after eval, so the right side may
            // itself change these definitions.
            if (match(lhs, n, binds)) return eval(substitute(rhs, binds));
        }
    }
    auto b = builtins_.find(head->text);
    if (b != builtins_.end())
        if (ExprPtr r = b->second(*this, n)) return r;
    return n;
}

// A true result leaves the matched parts in binds under full symbol names; after false, its
// contents must be discarded.
bool Evaluator::match(const ExprPtr& p, const ExprPtr& e, std::map<std::string, ExprPtr>& binds) {
    if (p->hasHead("System`Blank")) {
        if (p->args.empty()) return true;
        const Expr& h = *p->args[0];
        if (h.kind != Kind::Symbol) return false;
        static const std::pair<Kind, const char*> kAtomHeads[] = {
            {Kind::Integer, "System`Integer"}, {Kind::Rational, "System`Rational"}, {Kind::Real, "System`Real"},
            {Kind::String, "System`String"},  {Kind::Symbol, "System`Symbol"},
        };
        for (const auto& [k, name] : kAtomHeads)
            if (e->kind == k) return h.text == name;
        return e->head->kind == Kind::Symbol && e->head->text == h.text;
    }
    if (p->hasHead("System`Pattern") && p->args.size() == 2 && p->args[0]->kind == Kind::Symbol) {
        if (!match(p->args[1], e, binds)) return false;
        auto [it, fresh] = binds.emplace(p->args[0]->text, e);
        // A repeated name must match the same expression each time: f[x_, x_] takes f[2, 2] but
        // not f[2, 3].
        return fresh || sameExpr(*it->second, *e);
    }
    if (p->kind != Kind::Normal || e->kind != Kind::Normal) return sameExpr(*p, *e);
    // Argument counts must agree, as no pattern here stands for a run of arguments.
    if (p->args.size() != e->args.size() || !match(p->head, e->head, binds)) return false;
    for (size_t i = 0; i < p->args.size(); ++i)
        if (!match(p->args[i], e->args[i], binds)) return false;
    return true;
}

// Replaces all names in one pass and does not look inside the values put in, so a bound value that
// mentions another pattern name stays as it is.
ExprPtr Evaluator::substitute(const ExprPtr& e, const std::map<std::string, ExprPtr>& binds) {
    if (binds.empty()) return e;
    if (e->kind == Kind::Symbol) {
        auto it = binds.find(e->text);
        return it == binds.end() ? e : it->second;
    }
    if (e->kind != Kind::Normal) return e;
    std::vector<ExprPtr> args;
    args.reserve(e->args.size());
    for (const auto& a : e->args) args.push_back(substitute(a, binds));
    return mkNormal(substitute(e->head, binds), std::move(args));
}

bool Evaluator::assign(const ExprPtr& lhs, const ExprPtr& rhs, const char* setName) {
    if (lhs->kind == Kind::Symbol) {
        SymbolData& s = symbols_[lhs->text];
        if (s.attributes & Protected) {
            message(setName, "wrsym", {lhs});
            return false;
        }
        s.ownValue = rhs;
        return true;
    }
    if (lhs->hasHead("System`MessageName") && lhs->args.size() == 2 && lhs->args[0]->kind == Kind::Symbol &&
        lhs->args[1]->isString()) {
        if (!rhs->isString()) return false;
        symbols_[lhs->args[0]->text].messages[lhs->args[1]->text] = rhs->text;
        return true;
    }
    if (lhs->kind == Kind::Normal && lhs->head->kind == Kind::Symbol) {
        // This reference stays valid while the arguments are evaluated below, even if that adds
        // symbols to the table.
        SymbolData& s = symbols_[lhs->head->text];
        if (s.attributes & Protected) {
            message(setName, "write", {lhs->head, lhs});
            return false;
        }
        // The left side's arguments are evaluated; patterns stay patterns.
        std::vector<ExprPtr> args;
        // f[1 + 1] = 3 is therefore stored under f[2], the form a later call has once its
        // arguments are evaluated.
        for (const auto& a : lhs->args) args.push_back(eval(a));
        ExprPtr key = mkNormal(lhs->head, std::move(args));
        for (auto& dv : s.downValues) {
            // The comparison is structural: setting f[x_] again replaces its right side in place,
            // while f[y_] becomes a second entry.
            if (sameExpr(*dv.first, *key)) {
                dv.second = rhs;
                return true;
            }
        }
        // Specific definitions are tried before general ones.
        if (hasPattern(*key)) {
            s.downValues.emplace_back(key, rhs);
        } else {
            // Literal entries form the front of the list. With f[n_] stored first, adding f[0]
            // gives f[0], f[n_], so the base case of a recursion is found.
            auto pos = s.downValues.begin();
            while (pos != s.downValues.end() && !hasPattern(*pos->first)) ++pos;
            s.downValues.insert(pos, {key, rhs});
        }
        return true;
    }
    // Reached for left sides such as a number, or a call whose head is not a symbol.
    message(setName, "setraw", {lhs});
    return false;
}

ExprPtr Evaluator::evaluateText(const std::string& text) {
    Parser p(text, resolver());
    // Text without any statement gives Null.
    ExprPtr last = symNull();
    for (;;) {
        ExprPtr stmt;
        try {
            if (!p.nextStatement(stmt)) break;
        } catch (const ParseError& err) {
            // Statements returned earlier have already run and keep their effects. Only parse
            // errors are caught here; aborts and time limits pass on to the caller.
            if (messageSink) messageSink(std::string("Syntax::sntx: ") + err.what());
            return symFailed();
        }
        last = eval(stmt);
    }
    return last;
}

}  // namespace mk
