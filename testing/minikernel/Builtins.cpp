// The language core: arithmetic with checked machine integers, comparisons,
// logic, strings, lists, assignments, printing and messages.
#include <cmath>
#include <cstdlib>

#include "Evaluator.h"

namespace mk {

namespace {

// Gives an Evaluator its built-in functions: registerBuiltins fills in message texts, binds names
// to handlers, and sets the starting values and Protected flags of system symbols. A handler
// receives the whole call and returns the result, or null to leave the call as it stands.
// Attributes such as HoldAll decide whether arguments arrive evaluated, and handlers that hold
// them call ev.eval themselves where a value is needed. The exact-number helpers throw
// NumOverflow; plusFn, timesFn and powerFn catch it and turn it into a message and an Overflow
// result, so it does not reach the evaluator.
struct NumOverflow {};

int64_t addChecked(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw NumOverflow{};
    return r;
}

int64_t mulChecked(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw NumOverflow{};
    return r;
}

// Builds n/d for the exact arithmetic below. The d == 1 test comes first so that INT64_MIN itself
// is still allowed as a plain integer.
ExprPtr rationalChecked(int64_t n, int64_t d) {
    if (d == 1) return mkInt(n);
    // Reducing needs |n| and |d|, which INT64_MIN does not have.
    if (n == INT64_MIN || d == INT64_MIN) throw NumOverflow{};
    return mkRational(n, d);
}

bool isExact(const Expr& e) { return e.kind == Kind::Integer || e.kind == Kind::Rational; }
// Matches exact zeros only; a real 0.0 is not zero here, so plusFn and timesFn keep it as a term.
bool isZero(const Expr& e) { return isExact(e) && e.num == 0; }
bool isOne(const Expr& e) { return e.kind == Kind::Integer && e.num == 1; }

// One real operand makes the whole sum real. Two integers take a short path; otherwise the
// fractions are cross-multiplied, which relies on integers carrying den 1. Example: 1/2 + 1/3
// gives (1*3 + 1*2) / (2*3) = 5/6. Each product and the sum is checked, so overflow can be raised
// even when the reduced fraction would fit.
ExprPtr numAdd(const Expr& a, const Expr& b) {
    if (!isExact(a) || !isExact(b)) return mkReal(asDouble(a) + asDouble(b));
    if (a.kind == Kind::Integer && b.kind == Kind::Integer) return mkInt(addChecked(a.num, b.num));
    return rationalChecked(addChecked(mulChecked(a.num, b.den), mulChecked(b.num, a.den)), mulChecked(a.den, b.den));
}

ExprPtr numMul(const Expr& a, const Expr& b) {
    if (!isExact(a) || !isExact(b)) return mkReal(asDouble(a) * asDouble(b));
    if (a.kind == Kind::Integer && b.kind == Kind::Integer) return mkInt(mulChecked(a.num, b.num));
    return rationalChecked(mulChecked(a.num, b.num), mulChecked(a.den, b.den));
}

// Raises by repeated squaring; exp must not be negative. For 3^5, r becomes 3, base goes 9 then
// 81, and r ends as 3*81 = 243.
int64_t powChecked(int64_t base, int64_t exp) {
    int64_t r = 1;
    while (exp > 0) {
        if (exp & 1) r = mulChecked(r, base);
        exp >>= 1;
        // Squares only while bits remain. For 2^62 the last useful base is 2^32; squaring it once
        // more would throw although the result fits.
        if (exp) base = mulChecked(base, base);
    }
    return r;
}

// Compares two numbers: -1, 0 or 1.
int numCompare(const Expr& a, const Expr& b) {
    if (isExact(a) && isExact(b)) {
        // Compares by cross products, which needs positive denominators. Products of two 64-bit
        // values fit in 128 bits, so this path cannot overflow. Example: 1/3 against 2/5 compares
        // 5 with 6 and gives -1.
        __int128 l = static_cast<__int128>(a.num) * b.den, r = static_cast<__int128>(b.num) * a.den;
        return l < r ? -1 : (l > r ? 1 : 0);
    }
    double x = asDouble(a), y = asDouble(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Shared ending for exact arithmetic that does not fit: reports General::ovfl and replaces the
// whole result with Overflow[].
ExprPtr overflowed(Evaluator& ev) {
    ev.message("System`General", "ovfl");
    return mkCall("System`Overflow", {});
}

// Appends the leaves of nested calls with the given head, at any depth and in order. Plus[a,
// Plus[b, Plus[c]]] yields a, b, c; an empty nested call adds nothing, and an expression with
// another head is added whole.
void flattenInto(const ExprPtr& e, const char* head, std::vector<ExprPtr>& out) {
    if (e->hasHead(head)) {
        for (const auto& a : e->args) flattenInto(a, head, out);
    } else {
        out.push_back(e);
    }
}

// Folds the numbers into one sum and keeps the other terms in their order, with the sum in front:
// Plus[x, 1, y, 2] becomes Plus[3, x, y]. Like terms are not collected, so Plus[x, x] stays as it
// is.
ExprPtr plusFn(Evaluator& ev, const ExprPtr& e) {
    std::vector<ExprPtr> flat, rest;
    for (const auto& a : e->args) flattenInto(a, "System`Plus", flat);
    // Stays null until the first number is seen, which tells "no numbers" apart from a sum of
    // zero.
    ExprPtr sum;
    try {
        for (const auto& a : flat) {
            if (a->isNumber())
                sum = sum ? numAdd(*sum, *a) : a;
            else
                rest.push_back(a);
        }
    } catch (const NumOverflow&) {
        return overflowed(ev);
    }
    if (rest.empty()) return sum ? sum : mkInt(0);
    // An exact zero is dropped beside symbolic terms, so x + 0 ends as plain x through the
    // single-term return below.
    if (sum && !isZero(*sum)) rest.insert(rest.begin(), sum);
    if (rest.size() == 1) return rest[0];
    return mkCall("System`Plus", std::move(rest));
}

// Works like plusFn, with the product of the numbers placed in front of the symbolic factors. An
// empty product is 1.
ExprPtr timesFn(Evaluator& ev, const ExprPtr& e) {
    std::vector<ExprPtr> flat, rest;
    for (const auto& a : e->args) flattenInto(a, "System`Times", flat);
    ExprPtr prod;
    try {
        for (const auto& a : flat) {
            if (a->isNumber())
                prod = prod ? numMul(*prod, *a) : a;
            else
                rest.push_back(a);
        }
    } catch (const NumOverflow&) {
        return overflowed(ev);
    }
    if (rest.empty()) return prod ? prod : mkInt(1);
    // An exact zero swallows the symbolic factors, so Times[0, x] is 0. This has to precede the
    // step that puts the product back among the factors.
    if (prod && isZero(*prod)) return prod;
    // Only the integer 1 is dropped; 1.0 stays as a factor.
    if (prod && !isOne(*prod)) rest.insert(rest.begin(), prod);
    if (rest.size() == 1) return rest[0];
    return mkCall("System`Times", std::move(rest));
}

ExprPtr powerFn(Evaluator& ev, const ExprPtr& e) {
    if (e->args.size() != 2) return nullptr;
    const Expr& b = *e->args[0];
    const Expr& x = *e->args[1];
    // Tested before the number check so that a symbolic base also loses an exponent of 1.
    if (x.kind == Kind::Integer && x.num == 1) return e->args[0];
    if (!b.isNumber() || !x.isNumber()) return nullptr;
    if (x.kind == Kind::Integer && isExact(b)) {
        try {
            // Numerator and denominator are raised separately: (2/3)^2 gives 4 and 9.
            if (x.num >= 0) return rationalChecked(powChecked(b.num, x.num), powChecked(b.den, x.num));
            // A negative power of zero would put zero in the denominator, so it is answered with a
            // message and ComplexInfinity before the reciprocal is built.
            if (b.num == 0) {
                ev.message("System`Power", "infy", {e});
                return mkSymbol("System`ComplexInfinity");
            }
            // -x.num below has no int64_t value for INT64_MIN, so this exponent counts as
            // overflow.
            if (x.num == INT64_MIN) throw NumOverflow{};
            // A negative exponent swaps the two parts: (2/3)^-2 gives 9 and 4. A negative base can
            // make the second argument negative, as (-2)^-3 passes 1 and -8.
            return rationalChecked(powChecked(b.den, -x.num), powChecked(b.num, -x.num));
        } catch (const NumOverflow&) {
            return overflowed(ev);
        }
    }
    if (isExact(x) && isExact(b)) return nullptr;  // roots of exact numbers stay symbolic
    double r = std::pow(asDouble(b), asDouble(x));
    // NaN means there is no real result, as for (-1.0)^0.5, and the call stays unevaluated.
    if (std::isnan(r)) return nullptr;
    return mkReal(r);
}

// Equality of two evaluated expressions: 1 true, 0 false, -1 undecided.
int equality(const Expr& a, const Expr& b) {
    // Numbers are compared by value before the structural test, so an integer and a real of the
    // same value count as equal.
    if (a.isNumber() && b.isNumber()) return numCompare(a, b) == 0;
    if (sameExpr(a, b)) return 1;
    bool aLit = a.isNumber() || a.isString() || a.isSymbol("System`True") || a.isSymbol("System`False");
    bool bLit = b.isNumber() || b.isString() || b.isSymbol("System`True") || b.isSymbol("System`False");
    // Two differing literals are known to be unequal, such as "a" and 1. Once something else is
    // involved, such as a free symbol, the answer stays open because it could still get a value.
    return aLit && bLit ? 0 : -1;
}

// Shared body of Less, Greater and their inclusive forms. ok receives the -1, 0 or 1 of numCompare
// for each neighbouring pair, so Less[1, 2, 3] tests 1 with 2 and 2 with 3.
ExprPtr orderFn(const ExprPtr& e, bool (*ok)(int)) {
    if (e->args.size() < 2) return nullptr;
    // Checks all arguments before comparing, so Less[2, 1, x] stays unevaluated instead of giving
    // False. NaN is turned away because numCompare returns 0 for it, which LessEqual would take as
    // equality.
    for (const auto& a : e->args)
        if (!a->isNumber() || (a->kind == Kind::Real && std::isnan(a->real))) return nullptr;
    for (size_t i = 1; i < e->args.size(); ++i)
        if (!ok(numCompare(*e->args[i - 1], *e->args[i]))) return symFalse();
    return symTrue();
}

ExprPtr mkList(std::vector<ExprPtr> items) { return mkCall("System`List", std::move(items)); }

// Decodes standard-alphabet base64 into raw bytes. Whitespace and other characters outside the
// alphabet make it fail, and out may then hold part of the data, so callers must use it only on
// success.
bool decodeBase64(const std::string& in, std::string& out) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    out.reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t i = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        int v = value(static_cast<unsigned char>(in[i]));
        if (v < 0) return false;
        // acc collects six bits per character and bits counts those not yet written. For "TQ", T
        // is 19 and Q is 16, so acc is 1232 with 12 bits; shifting right by 4 gives 77, the byte
        // "M". Older bits leave the top of the unsigned value harmlessly.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    size_t pad = 0;
    // After the first '=' only further '=' may follow.
    for (; i < in.size(); ++i, ++pad)
        if (in[i] != '=') return false;
    // Padding may be left out, but if present it is at most two characters and must bring the
    // length to a multiple of four: "TQ" and "TQ==" pass, "TQ=" fails.
    return pad <= 2 && (in.size() % 4 == 0 || pad == 0) && bits < 6 + 2;
}

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. The two
// bytes C3 A9 count as one.
size_t utf8Length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The argument count matters: collectRules and associationValue index args[0] and args[1] without
// another check.
bool isRule(const Expr& e) {
    return (e.hasHead("System`Rule") || e.hasHead("System`RuleDelayed")) && e.args.size() == 2;
}

// The rules of an association's arguments (rules, lists of rules, other
// associations); a later rule for a key replaces the earlier one in place.
bool collectRules(const ExprPtr& e, std::vector<ExprPtr>& rules) {
    if (isRule(*e)) {
        for (auto& r : rules)
            if (sameExpr(*r->args[0], *e->args[0])) {
                // Overwriting in place keeps the key's first position: a->1, b->2, a->3 ends as
                // a->3, b->2.
                r = e;
                return true;
            }
        rules.push_back(e);
        return true;
    }
    // Other expressions make the collection fail. Rules gathered so far remain in the vector, so
    // the caller has to discard it.
    if (!e->hasHead("System`List") && !e->hasHead("System`Association")) return false;
    for (const auto& a : e->args)
        if (!collectRules(a, rules)) return false;
    return true;
}

// Puts the message sink back when Quiet ends, also through an abort.
struct SilenceScope {
    Evaluator& ev;
    std::function<void(const std::string&)> saved;
    // A moved-from std::function has an unspecified state, so the sink is set to null explicitly.
    // Scopes may nest: an inner one saves and restores the empty sink.
    explicit SilenceScope(Evaluator& e) : ev(e), saved(std::move(e.messageSink)) { ev.messageSink = nullptr; }
    ~SilenceScope() { ev.messageSink = std::move(saved); }
};

}  // namespace

// Looks a key up by structural equality. Null means either that assoc is not an association or
// that the key is absent; the returned value is not evaluated here.
ExprPtr associationValue(const Expr& assoc, const Expr& key) {
    if (!assoc.hasHead("System`Association")) return nullptr;
    for (const auto& r : assoc.args)
        if (isRule(*r) && sameExpr(*r->args[0], key)) return r->args[1];
    return nullptr;
}

// Sets up one evaluator. The backquoted numbers in the message texts are slots for the arguments
// given to ev.message, so argument order at the call sites must match them.
void registerBuiltins(Evaluator& ev) {
    auto& general = ev.symbol("System`General").messages;
    general["ovfl"] = "Overflow occurred in computation.";
    general["wrsym"] = "Symbol `1` is Protected.";
    general["write"] = "Tag `1` in `2` is Protected.";
    general["setraw"] = "Cannot assign to raw object `1`.";
    general["string"] = "String expected at position `1` in `2`.";
    general["partw"] = "Part `1` of `2` does not exist.";
    general["intnm"] = "Non-negative machine-sized integer expected at position `1` in `2`.";
    general["argx"] = "`1` called with `2` arguments; 1 argument is expected.";
    ev.symbol("System`Power").messages["infy"] = "Infinite expression `1` encountered.";
    ev.symbol("System`$RecursionLimit").messages["reclim"] = "Recursion depth of `1` exceeded.";

    ev.defineBuiltin("System`Plus", plusFn);
    ev.defineBuiltin("System`Times", timesFn);
    ev.defineBuiltin("System`Power", powerFn);
    ev.defineBuiltin("Internal`BigIntegerLiteral", [](Evaluator& ev, const ExprPtr&) { return overflowed(ev); });

    ev.defineBuiltin("System`Equal", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 2) return nullptr;
        int r = equality(*e->args[0], *e->args[1]);
        // An undecided comparison leaves the call unevaluated, as for x == 1 with x unset. Unequal
        // must test this before negating, since !(-1) would read as false.
        return r < 0 ? nullptr : mkBool(r);
    });
    ev.defineBuiltin("System`Unequal", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 2) return nullptr;
        int r = equality(*e->args[0], *e->args[1]);
        return r < 0 ? nullptr : mkBool(!r);
    });
    ev.defineBuiltin("System`Less", [](Evaluator&, const ExprPtr& e) { return orderFn(e, [](int c) { return c < 0; }); });
    ev.defineBuiltin("System`Greater", [](Evaluator&, const ExprPtr& e) { return orderFn(e, [](int c) { return c > 0; }); });
    ev.defineBuiltin("System`LessEqual", [](Evaluator&, const ExprPtr& e) { return orderFn(e, [](int c) { return c <= 0; }); });
    ev.defineBuiltin("System`GreaterEqual", [](Evaluator&, const ExprPtr& e) { return orderFn(e, [](int c) { return c >= 0; }); });
    // Comparing each argument with the first is enough for sameness, while UnsameQ has to test
    // every pair. With no arguments or one, both give True.
    ev.defineBuiltin("System`SameQ", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        for (size_t i = 1; i < e->args.size(); ++i)
            if (!sameExpr(*e->args[0], *e->args[i])) return symFalse();
        return symTrue();
    });
    ev.defineBuiltin("System`UnsameQ", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        for (size_t i = 0; i < e->args.size(); ++i)
            for (size_t j = i + 1; j < e->args.size(); ++j)
                if (sameExpr(*e->args[i], *e->args[j])) return symFalse();
        return symTrue();
    });

    ev.defineBuiltin(
        "System`And",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            std::vector<ExprPtr> rest;
            for (const auto& a : e->args) {
                // Arguments are held, so they are evaluated here from left to right and those
                // after the first False are not evaluated at all.
                ExprPtr v = ev.eval(a);
                if (v->isSymbol("System`False")) return symFalse();
                // Undecided operands are kept in evaluated form and do not stop the scan: And[x,
                // False] is still False, while And[True, x] reduces to x.
                if (!v->isSymbol("System`True")) rest.push_back(v);
            }
            if (rest.empty()) return symTrue();
            if (rest.size() == 1) return rest[0];
            return mkCall("System`And", std::move(rest));
        },
        HoldAll);
    ev.defineBuiltin(
        "System`Or",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            std::vector<ExprPtr> rest;
            // Mirror image of And: the first True ends the scan, False operands vanish, and an
            // empty Or is False.
            for (const auto& a : e->args) {
                ExprPtr v = ev.eval(a);
                if (v->isSymbol("System`True")) return symTrue();
                if (!v->isSymbol("System`False")) rest.push_back(v);
            }
            if (rest.empty()) return symFalse();
            if (rest.size() == 1) return rest[0];
            return mkCall("System`Or", std::move(rest));
        },
        HoldAll);
    ev.defineBuiltin("System`Not", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1) return nullptr;
        if (e->args[0]->isSymbol("System`True")) return symFalse();
        if (e->args[0]->isSymbol("System`False")) return symTrue();
        return nullptr;
    });
    ev.defineBuiltin(
        "System`If",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            size_t n = e->args.size();
            if (n < 2 || n > 4) return nullptr;
            const ExprPtr& c = e->args[0];
            // HoldRest delivers the condition evaluated and the branches not, so only the chosen
            // branch runs and has side effects.
            if (c->isSymbol("System`True")) return ev.eval(e->args[1]);
            if (c->isSymbol("System`False")) return n >= 3 ? ev.eval(e->args[2]) : symNull();
            // A condition that is neither True nor False selects the fourth argument; without one
            // the If stays unevaluated.
            return n == 4 ? ev.eval(e->args[3]) : nullptr;
        },
        HoldRest);
    ev.defineBuiltin(
        "System`CompoundExpression",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            ExprPtr last = symNull();
            // Holding the arguments makes the order explicit: each is evaluated for its effects,
            // and only the last value is kept. An empty sequence gives Null.
            for (const auto& a : e->args) last = ev.eval(a);
            return last;
        },
        HoldAll);

    ev.defineBuiltin(
        "System`Set",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            if (e->args.size() != 2) return nullptr;
            // The left side is held so that the target itself, not its current value, reaches
            // assign. The right side is returned whatever assign reports, unlike SetDelayed, which
            // turns a false result into $Failed.
            ev.assign(e->args[0], e->args[1], "System`Set");
            return e->args[1];
        },
        HoldFirst);
    ev.defineBuiltin(
        "System`SetDelayed",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            if (e->args.size() != 2) return nullptr;
            return ev.assign(e->args[0], e->args[1], "System`SetDelayed") ? symNull() : symFailed();
        },
        HoldAll);
    // Builds the handlers of both Protect and Unprotect. The inner lambda captures on by value
    // because it outlives this call.
    auto protection = [](bool on) {
        return [on](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            std::vector<ExprPtr> names;
            for (const auto& a : e->args) {
                std::string name;
                if (a->kind == Kind::Symbol)
                    name = a->text;
                else if (a->isString())
                    name = ev.resolve(a->text);
                else
                    continue;
                SymbolData& s = ev.symbol(name);
                bool was = s.attributes & Protected;
                if (on)
                    s.attributes |= Protected;
                else
                    s.attributes &= ~static_cast<unsigned>(Protected);
                // Only symbols whose flag really changed are listed, so protecting a symbol twice
                // returns an empty list the second time.
                if (was != on) names.push_back(mkString(shortSymbolName(name)));
            }
            return mkList(std::move(names));
        };
    };
    ev.defineBuiltin("System`Protect", protection(true), HoldAll);
    ev.defineBuiltin("System`Unprotect", protection(false), HoldAll);

    ev.defineBuiltin("System`Print", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        std::string line;
        for (const auto& a : e->args) line += toOutputForm(a);
        // Arguments are joined without separators into one line. With no sink installed the text
        // is dropped and Print still returns Null.
        if (ev.printSink) ev.printSink(line + "\n");
        return symNull();
    });
    auto exitFn = [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        int64_t code = 0;
        // asInt runs only when there is exactly one argument, so Exit[] keeps code 0.
        if (e->args.size() > 1 || (e->args.size() == 1 && !asInt(e->args[0], code))) {
            ev.message("System`General", "intnm", {mkInt(1), e});
            return nullptr;
        }
        // Leaves by exception, unwinding whatever evaluation is in progress. Only the low eight
        // bits are kept: Exit[256] gives 0 and Exit[-1] gives 255.
        throw ExitRequest{static_cast<int>(code & 0xFF)};
    };
    ev.defineBuiltin("System`Exit", exitFn);
    ev.defineBuiltin("System`Quit", exitFn);
    ev.defineBuiltin("System`Pause", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1 || !e->args[0]->isNumber() || asDouble(*e->args[0]) < 0) return nullptr;
        ev.pause(asDouble(*e->args[0]));
        return symNull();
    });
    ev.defineBuiltin(
        "System`Message",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            if (e->args.empty()) return nullptr;
            const ExprPtr& m = e->args[0];
            // The first argument is held because evaluating a MessageName whose text is set would
            // replace it with that text, losing the symbol and tag needed here.
            if (!m->hasHead("System`MessageName") || m->args.size() != 2 || m->args[0]->kind != Kind::Symbol ||
                !m->args[1]->isString())
                return nullptr;
            // The remaining arguments fill the slots of the message text.
            std::vector<ExprPtr> rest(e->args.begin() + 1, e->args.end());
            ev.message(m->args[0]->text, m->args[1]->text, rest);
            return symNull();
        },
        HoldFirst);
    ev.defineBuiltin(
        "System`MessageName",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            if (e->args.size() != 2 || e->args[0]->kind != Kind::Symbol || !e->args[1]->isString()) return nullptr;
            auto& msgs = ev.symbol(e->args[0]->text).messages;
            auto it = msgs.find(e->args[1]->text);
            // Without a stored text the MessageName stays as written.
            return it == msgs.end() ? nullptr : mkString(it->second);
        },
        HoldFirst);

    ev.defineBuiltin("System`StringJoin", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        std::vector<ExprPtr> flat;
        for (const auto& a : e->args) {
            if (a->hasHead("System`List"))
                for (const auto& x : a->args) flattenInto(x, "System`List", flat);
            else
                flat.push_back(a);
        }
        std::string out;
        for (size_t i = 0; i < flat.size(); ++i) {
            if (!flat[i]->isString()) {
                // The position refers to the flattened list, not to the original arguments:
                // StringJoin["a", {"b", 3}] reports position 3.
                ev.message("System`StringJoin", "string", {mkInt(static_cast<int64_t>(i + 1)), e});
                return nullptr;
            }
            out += flat[i]->text;
        }
        return mkString(std::move(out));
    });
    ev.defineBuiltin("System`StringLength", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1 || !e->args[0]->isString()) return nullptr;
        return mkInt(static_cast<int64_t>(utf8Length(e->args[0]->text)));
    });
    ev.defineBuiltin("System`ToString", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.empty() || e->args.size() > 2) return nullptr;
        // Only InputForm as second argument changes the format; other values fall through to
        // output form.
        if (e->args.size() == 2 && e->args[1]->isSymbol("System`InputForm")) return mkString(toInputForm(e->args[0]));
        return mkString(toOutputForm(e->args[0]));
    });
    ev.defineBuiltin("System`ToExpression", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.empty() || e->args.size() > 2 || !e->args[0]->isString()) return nullptr;
        return ev.evaluateText(e->args[0]->text);
    });
    ev.defineBuiltin("Developer`DecodeBase64", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1 || !e->args[0]->isString()) return nullptr;
        std::string out;
        if (!decodeBase64(e->args[0]->text, out)) {
            ev.message("Developer`DecodeBase64", "invalid", {e->args[0]});
            return symFailed();
        }
        // The decoded bytes are stored as they are; nothing here checks that they form valid
        // UTF-8.
        return mkString(std::move(out));
    });
    ev.symbol("Developer`DecodeBase64").messages["invalid"] = "`1` is not valid base64 text.";

    ev.defineBuiltin("System`Length", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1) return nullptr;
        // Atoms such as numbers, strings and symbols have length 0.
        return mkInt(e->args[0]->isNormal() ? static_cast<int64_t>(e->args[0]->args.size()) : 0);
    });
    ev.defineBuiltin("System`Head", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1) return nullptr;
        switch (e->args[0]->kind) {
            case Kind::Integer: return mkSymbol("System`Integer");
            case Kind::Rational: return mkSymbol("System`Rational");
            case Kind::Real: return mkSymbol("System`Real");
            case Kind::String: return mkSymbol("System`String");
            case Kind::Symbol: return mkSymbol("System`Symbol");
            case Kind::Normal: return e->args[0]->head;
        }
        return nullptr;
    });
    ev.defineBuiltin("System`Range", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        int64_t from = 1, to = 0, step = 1;
        size_t n = e->args.size();
        // The condition is true when the arguments do not fit one of the forms Range[to],
        // Range[from, to] or Range[from, to, step], or when one is not an integer.
        if (n == 1 ? !asInt(e->args[0], to)
            : n == 2 ? !asInt(e->args[0], from) || !asInt(e->args[1], to)
            : n == 3 ? !asInt(e->args[0], from) || !asInt(e->args[1], to) || !asInt(e->args[2], step)
                     : true)
            return nullptr;
        // Has to come before the division by step.
        if (step == 0) return nullptr;
        __int128 count = (static_cast<__int128>(to) - from) / step + 1;
        // Refuses more than ten million items before any are allocated.
        if (count > 10'000'000) {
            ev.message("System`General", "ovfl");
            return nullptr;
        }
        std::vector<ExprPtr> items;
        // The 128-bit index keeps from + i * step from overflowing before it is narrowed.
        for (__int128 i = 0; i < count; ++i) items.push_back(mkInt(static_cast<int64_t>(from + i * step)));
        return mkList(std::move(items));
    });
    ev.defineBuiltin("System`Map", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 2) return nullptr;
        const ExprPtr& x = e->args[1];
        if (!x->isNormal()) return x;
        std::vector<ExprPtr> mapped;
        // The calls are only built here; evaluating the rebuilt expression below runs them, and
        // also lets the original head act on the results.
        for (const auto& a : x->args) mapped.push_back(mkNormal(e->args[0], {a}));
        return ev.eval(mkNormal(x->head, std::move(mapped)));
    });
    ev.defineBuiltin("System`Apply", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 2 || !e->args[1]->isNormal()) return nullptr;
        // Swaps the head and evaluates: Apply[Plus, {1, 2, 3}] becomes Plus[1, 2, 3], which is 6.
        return ev.eval(mkNormal(e->args[0], e->args[1]->args));
    });
    ev.defineBuiltin("System`Part", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() < 2) return nullptr;
        ExprPtr cur = e->args[0];
        // Each index goes one level deeper: Part[{{1, 2}, {3, 4}}, 2, 1] first reaches {3, 4},
        // then 3.
        for (size_t k = 1; k < e->args.size(); ++k) {
            int64_t i;
            if (!asInt(e->args[k], i)) return nullptr;
            int64_t len = cur->isNormal() ? static_cast<int64_t>(cur->args.size()) : 0;
            if (i == 0 && cur->isNormal()) {
                cur = cur->head;
                continue;
            }
            // Negative indices count from the end. With three elements, -1 becomes 3 and -3
            // becomes 1, while -4 becomes 0 and is caught by the range test. Index 0 was handled
            // above, as the head, so it must be tested before this shift.
            if (i < 0) i += len + 1;
            if (i < 1 || i > len) {
                // Reports the index as the caller wrote it, together with the subexpression
                // reached so far.
                ev.message("System`General", "partw", {e->args[k], cur});
                return nullptr;
            }
            cur = cur->args[static_cast<size_t>(i - 1)];
        }
        return cur;
    });
    // Loads nothing; it accepts a string name and returns Null so that scripts calling it can go
    // on.
    ev.defineBuiltin("System`Needs", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.empty() || !e->args[0]->isString()) return nullptr;
        return symNull();
    });
    ev.defineBuiltin("System`Options", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1 || e->args[0]->kind != Kind::Symbol) return nullptr;
        const ExprPtr& o = ev.symbol(e->args[0]->text).options;
        return o ? o : mkList({});
    });
    ev.defineBuiltin("System`FilterRules", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 2 || !e->args[0]->hasHead("System`List")) return nullptr;
        std::vector<ExprPtr> keys;
        const ExprPtr& o = e->args[1];
        // The second argument may be one key or a list, and each entry may be a bare key or a
        // rule, of which only the left side counts. The conditional makes a temporary vector,
        // which the range-for keeps alive.
        for (const auto& k : o->hasHead("System`List") ? o->args : std::vector<ExprPtr>{o})
            keys.push_back((k->hasHead("System`Rule") || k->hasHead("System`RuleDelayed")) && k->args.size() == 2
                               ? k->args[0]
                               : k);
        std::vector<ExprPtr> kept;
        for (const auto& r : e->args[0]->args) {
            if (!(r->hasHead("System`Rule") || r->hasHead("System`RuleDelayed")) || r->args.size() != 2) continue;
            for (const auto& k : keys)
                if (sameExpr(*k, *r->args[0])) {
                    kept.push_back(r);
                    // Stops at the first match so that a key listed twice does not add the rule
                    // twice.
                    break;
                }
        }
        return mkList(std::move(kept));
    });
    ev.defineBuiltin("System`Interpreter#sub", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        // Handles calls such as Interpreter["Integer"]["42"]: the type name sits in the head's
        // argument and the text in the call's own.
        const Expr& h = *e->head;
        if (h.args.size() != 1 || !h.args[0]->isString() || e->args.size() != 1 || !e->args[0]->isString())
            return nullptr;
        const std::string& type = h.args[0]->text;
        const std::string& s = e->args[0]->text;
        if (type == "String") return e->args[0];
        if (type == "Integer" || type == "Number" || type == "Real") {
            // strtoll sets errno on a range error but does not clear it on success, so an older
            // value would look like a failure.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(s.c_str(), &end, 10);
            // end must reach the terminator, which rejects "12abc"; the empty string needs its own
            // test because end is then at the terminator already. "Number" gives an integer when
            // it can, and "4.5" or an integer too large for 64 bits goes on to strtod.
            if (!s.empty() && *end == '\0' && errno == 0 && type != "Real") return mkInt(v);
            if (type == "Integer") return symFailed();
            double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && *end == '\0') return mkReal(d);
            return symFailed();
        }
        if (type == "Boolean") {
            if (s == "True" || s == "true") return symTrue();
            if (s == "False" || s == "false") return symFalse();
            return symFailed();
        }
        return nullptr;
    });
    // Stays unevaluated so that Interpreter["Integer"] survives as the head that the handler above
    // reads.
    ev.defineBuiltin("System`Interpreter", [](Evaluator&, const ExprPtr&) -> ExprPtr { return nullptr; });

    ev.defineBuiltin("System`Association", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        std::vector<ExprPtr> rules;
        for (const auto& a : e->args)
            if (!collectRules(a, rules)) return nullptr;
        return mkCall("System`Association", std::move(rules));
    });
    // assoc[key]
    ev.defineBuiltin("System`Association#sub", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1) return nullptr;
        ExprPtr v = associationValue(*e->head, *e->args[0]);
        // An absent key yields Missing["KeyAbsent", key], so it can be told apart from a stored
        // value such as Null.
        return v ? v : mkCall("System`Missing", {mkString("KeyAbsent"), e->args[0]});
    });
    ev.defineBuiltin("System`Missing", [](Evaluator&, const ExprPtr&) -> ExprPtr { return nullptr; });
    ev.defineBuiltin(
        "System`Quiet",
        [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
            if (e->args.size() != 1) return nullptr;
            // The argument is held so that it is evaluated inside this scope; otherwise its
            // messages would already have been sent.
            SilenceScope quiet(ev);
            return ev.eval(e->args[0]);
        },
        HoldAll);
    ev.defineBuiltin("System`FailureQ", [](Evaluator&, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1) return nullptr;
        const Expr& x = *e->args[0];
        return mkBool(x.isSymbol("System`$Failed") || x.isSymbol("System`$Aborted") || x.hasHead("System`Failure"));
    });
    // These do nothing but keep their arguments unevaluated: the HoldAll attribute is the whole
    // effect.
    for (const char* held : {"System`Hold", "System`Function"})
        ev.defineBuiltin(held, [](Evaluator&, const ExprPtr&) -> ExprPtr { return nullptr; }, HoldAll);

    ev.setOwnValue("System`$VersionNumber", mkReal(13.0));
    ev.setOwnValue("System`$Version", mkString("13.0 for Linux (minikernel)"));
    ev.setOwnValue("System`$ScriptCommandLine", mkList({}));
    ev.setOwnValue("System`$ScriptInputString", mkString(""));
    ev.setOwnValue("System`$EvaluationEnvironment", mkString("Session"));
    ev.setOwnValue("System`$RecursionLimit", mkInt(1024));
    for (const char* s : {"System`$VersionNumber", "System`$Version", "System`$ScriptCommandLine",
                          "System`$ScriptInputString", "System`$EvaluationEnvironment", "System`$RecursionLimit",
                          "System`True", "System`False", "System`Null", "System`List", "System`Rule"})
        ev.symbol(s).attributes |= Protected;
}

}  // namespace mk
