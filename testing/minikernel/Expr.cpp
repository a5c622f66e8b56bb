/*
 * Builds expression nodes, compares them by structure and turns them into text. Nodes are handed
 * out as shared pointers to const, so trees can share subtrees without copying. Both text forms
 * come from one recursive Printer, whose flag chooses between input and output style. A parent
 * passes down the precedence it needs, and a child that binds more loosely is wrapped in
 * parentheses, so precedence and Printer::body must agree on which shapes are written as
 * operators.
 */
#include "Expr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace mk {

const std::string& Expr::headName() const {
    // A static empty string lets the function return a reference in both cases.
    static const std::string none;
    if (kind == Kind::Normal && head->kind == Kind::Symbol) return head->text;
    return none;
}

ExprPtr mkInt(int64_t v) {
    auto e = std::make_shared<Expr>();
    e->kind = Kind::Integer;
    e->num = v;
    return e;
}

ExprPtr mkRational(int64_t n, int64_t d) {
    // The sign moves to the numerator: 3/-6 becomes -3/6 and then, divided by 3, -1/2.
    // isNegativeNumber relies on this when it tests num alone.
    if (d < 0) {  // callers keep |n|, |d| away from INT64_MIN
        n = -n;
        d = -d;
    }
    // For a zero numerator the gcd is the denominator itself, so 0/5 becomes 0/1 and ends up as
    // the integer 0.
    int64_t g = std::gcd(n, d);
    if (g > 1) {
        n /= g;
        d /= g;
    }
    // Whole values become integers, so 4/2 and 2 have the same kind and sameExpr finds them equal.
    if (d == 1) return mkInt(n);
    auto e = std::make_shared<Expr>();
    e->kind = Kind::Rational;
    e->num = n;
    e->den = d;
    return e;
}

ExprPtr mkReal(double v) {
    auto e = std::make_shared<Expr>();
    e->kind = Kind::Real;
    e->real = v;
    return e;
}

ExprPtr mkString(std::string s) {
    auto e = std::make_shared<Expr>();
    e->kind = Kind::String;
    e->text = std::move(s);
    return e;
}

ExprPtr mkSymbol(const std::string& fullName) {
    auto e = std::make_shared<Expr>();
    e->kind = Kind::Symbol;
    e->text = fullName;
    return e;
}

ExprPtr mkNormal(ExprPtr head, std::vector<ExprPtr> args) {
    auto e = std::make_shared<Expr>();
    e->kind = Kind::Normal;
    e->head = std::move(head);
    e->args = std::move(args);
    return e;
}

ExprPtr mkCall(const std::string& headFullName, std::vector<ExprPtr> args) {
    return mkNormal(mkSymbol(headFullName), std::move(args));
}

ExprPtr symNull() {
    // One node, made on the first call and shared afterwards; the other sym functions do the same.
    static const ExprPtr s = mkSymbol("System`Null");
    return s;
}
ExprPtr symTrue() {
    static const ExprPtr s = mkSymbol("System`True");
    return s;
}
ExprPtr symFalse() {
    static const ExprPtr s = mkSymbol("System`False");
    return s;
}
ExprPtr symFailed() {
    static const ExprPtr s = mkSymbol("System`$Failed");
    return s;
}
ExprPtr mkBool(bool b) { return b ? symTrue() : symFalse(); }

bool sameExpr(const Expr& a, const Expr& b) {
    // Shared subtrees are settled by address without a walk. It also makes a NaN node equal to
    // itself, though two separate NaN nodes differ.
    if (&a == &b) return true;
    // There is no numeric conversion: the integer 1 and the real 1.0 are different expressions.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::Integer: return a.num == b.num;
        case Kind::Rational: return a.num == b.num && a.den == b.den;
        case Kind::Real: return a.real == b.real;
        case Kind::String:
        case Kind::Symbol: return a.text == b.text;
        case Kind::Normal:
            if (a.args.size() != b.args.size() || !sameExpr(*a.head, *b.head)) return false;
            for (size_t i = 0; i < a.args.size(); ++i)
                if (!sameExpr(*a.args[i], *b.args[i])) return false;
            return true;
    }
    return false;
}

std::string shortSymbolName(const std::string& fullName) {
    for (const char* ctx : {"System`", "Global`"}) {
        std::string c(ctx);
        // The rest must hold no further context mark: System`List becomes List, but Global`a`b
        // keeps its full name.
        if (fullName.compare(0, c.size(), c) == 0 && fullName.find('`', c.size()) == std::string::npos)
            return fullName.substr(c.size());
    }
    return fullName;
}

namespace {

std::string realText(double v, int digits) {
    if (std::isnan(v)) return "Indeterminate";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // A positive count asks for that many significant digits; 0 asks for the shortest text that
    // keeps the value.
    if (digits > 0) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    } else {
        // Shortest text that reads back as the same double.
        for (int p = 1; p <= 17; ++p) {
            std::snprintf(buf, sizeof buf, "%.*g", p, v);
            if (std::strtod(buf, nullptr) == v) break;
        }
    }
    std::string s(buf);
    std::string mantissa = s, exponent;
    auto epos = s.find('e');
    // Turns C's exponent into the language's own: 1e+20 splits into 1 and 20 and comes out as
    // 1.*^20.
    if (epos != std::string::npos) {
        mantissa = s.substr(0, epos);
        int ex = std::atoi(s.c_str() + epos + 1);
        exponent = "*^" + std::to_string(ex);
    }
    // The trailing point keeps a whole real apart from an integer: 2.0 prints as 2. and not as 2.
    if (mantissa.find('.') == std::string::npos) mantissa += ".";
    return mantissa + exponent;
}

// Escapes only the characters listed; other bytes, including those of UTF-8 sequences, pass
// through unchanged.
std::string quoteString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Infix {
    const char* name;
    const char* op;
    int prec;
};

// A higher number binds tighter, on the same scale as the numbers in precedence. Plus, Times and
// Power are left out because their signs, spacing or grouping need code of their own.
const Infix kInfix[] = {
    {"System`CompoundExpression", "; ", 10},
    {"System`Set", " = ", 40},
    {"System`SetDelayed", " := ", 40},
    {"System`Rule", " -> ", 120},
    {"System`RuleDelayed", " :> ", 120},
    {"System`Or", " || ", 215},
    {"System`And", " && ", 216},
    {"System`Equal", " == ", 290},
    {"System`Unequal", " != ", 290},
    {"System`Less", " < ", 290},
    {"System`Greater", " > ", 290},
    {"System`LessEqual", " <= ", 290},
    {"System`GreaterEqual", " >= ", 290},
    {"System`SameQ", " === ", 290},
    {"System`UnsameQ", " =!= ", 290},
    {"System`StringJoin", " <> ", 600},
};

const Infix* findInfix(const Expr& e) {
    // With fewer than two operands there is nothing to put the operator between, so Set[x] is
    // printed in the bracket form.
    if (e.kind != Kind::Normal || e.args.size() < 2) return nullptr;
    const std::string& h = e.headName();
    for (const auto& i : kInfix)
        if (h == i.name) return &i;
    return nullptr;
}

bool isNegativeNumber(const Expr& e) {
    return (e.kind == Kind::Integer || e.kind == Kind::Rational) ? e.num < 0 : (e.kind == Kind::Real && e.real < 0);
}

int precedence(const Expr& e) {
    if (const Infix* i = findInfix(e)) return i->prec;
    // Lies between Times and Power, so a negative factor stays bare, as in 2*-3, but a negative
    // base is wrapped, as in (-2)^3. It must come before the Rational test so that -1/2 is
    // included.
    if (isNegativeNumber(e)) return 480;
    if (e.kind == Kind::Rational) return 400;
    // Other atoms and bracket forms get 1000, the highest value a parent asks for, so they are not
    // wrapped.
    if (e.kind != Kind::Normal) return 1000;
    const std::string& h = e.headName();
    if (h == "System`Plus" && e.args.size() >= 2) return 310;
    if (h == "System`Times" && e.args.size() >= 2) return 400;
    if (h == "System`Power" && e.args.size() == 2) return 590;
    if (h == "System`Not" && e.args.size() == 1) return 230;
    if (h == "System`Function" && e.args.size() == 1) return 90;
    return 1000;
}

class Printer {
public:
    explicit Printer(bool input) : input_(input) {}

    std::string print(const ExprPtr& e, int parentPrec = 0) {
        std::string s = body(*e);
        // Equal precedence gets no parentheses; a parent that wants them there asks for one more
        // than its own number.
        if (precedence(*e) < parentPrec) return "(" + s + ")";
        return s;
    }

private:
    bool input_;

    std::string joinArgs(const Expr& e, size_t from = 0) {
        std::string s;
        for (size_t i = from; i < e.args.size(); ++i) {
            if (i > from) s += ", ";
            s += print(e.args[i]);
        }
        return s;
    }

    std::string body(const Expr& e) {
        switch (e.kind) {
            case Kind::Integer: return std::to_string(e.num);
            case Kind::Rational: return std::to_string(e.num) + "/" + std::to_string(e.den);
            // Input style keeps the exact value, output style shows six significant digits.
            case Kind::Real: return realText(e.real, input_ ? 0 : 6);
            case Kind::String: return input_ ? quoteString(e.text) : e.text;
            case Kind::Symbol: return shortSymbolName(e.text);
            case Kind::Normal: break;
        }
        const std::string& h = e.headName();
        if (h == "System`List") return "{" + joinArgs(e) + "}";
        if (h == "System`Association") return "<|" + joinArgs(e) + "|>";
        if (const Infix* inf = findInfix(e)) {
            // Right-associative operators print their right operand without
            // parentheses at equal precedence; the rest get them on the right.
            bool rightAssoc = inf->prec == 40 || inf->prec == 120;
            std::string s;
            for (size_t i = 0; i < e.args.size(); ++i) {
                if (i > 0) s += inf->op;
                bool last = i + 1 == e.args.size();
                // With two operands, the side that would regroup on reading asks for one more.
                // Rule at 120 gives a -> b -> c for a nested right side, but (a -> b) -> c for a
                // nested left one, which is asked for 121.
                int p = inf->prec + ((rightAssoc ? !last : last) && e.args.size() == 2 ? 1 : 0);
                s += print(e.args[i], p);
            }
            return s;
        }
        if (h == "System`Plus" && e.args.size() >= 2) {
            std::string s = print(e.args[0], 310);
            for (size_t i = 1; i < e.args.size(); ++i) {
                const Expr& a = *e.args[i];
                if (isNegativeNumber(a)) {
                    // The sign is moved into the operator, so Plus[a, -3] prints as a - 3.
                    ExprPtr pos = a.kind == Kind::Integer    ? mkInt(-a.num)
                                  : a.kind == Kind::Rational ? mkRational(-a.num, a.den)
                                                             : mkReal(-a.real);
                    s += " - " + print(pos, 311);
                } else if (a.hasHead("System`Times") && a.args.size() == 2 && a.args[0]->kind == Kind::Integer &&
                           a.args[0]->num == -1) {
                    // Asking for 311 wraps a sum being subtracted: a - (b + c). Only a factor of
                    // exactly -1 comes here; Plus[a, Times[-2, b]] prints as a + -2*b.
                    s += " - " + print(a.args[1], 311);
                } else {
                    s += " + " + print(e.args[i], 311);
                }
            }
            return s;
        }
        if (h == "System`Times" && e.args.size() >= 2) {
            if (e.args.size() == 2 && e.args[0]->kind == Kind::Integer && e.args[0]->num == -1)
                return "-" + print(e.args[1], 480);
            std::string s;
            for (size_t i = 0; i < e.args.size(); ++i) {
                if (i > 0) s += input_ ? "*" : " ";
                // One above Times' own 400, so nested products and positive fractions are wrapped,
                // as in (1/2)*x.
                s += print(e.args[i], 401);
            }
            return s;
        }
        // Power groups to the right: a^b^c needs no parentheses, while a power as the base is
        // asked for 591 and gives (a^b)^c.
        if (h == "System`Power" && e.args.size() == 2) return print(e.args[0], 591) + "^" + print(e.args[1], 590);
        if (h == "System`Not" && e.args.size() == 1) return "!" + print(e.args[0], 231);
        // The body is asked for 91, so a function directly inside another, at 90, is wrapped.
        if (h == "System`Function" && e.args.size() == 1) return print(e.args[0], 91) + " & ";
        if (h == "System`Slot" && e.args.size() == 1 && e.args[0]->kind == Kind::Integer)
            return "#" + (e.args[0]->num == 1 ? std::string() : std::to_string(e.args[0]->num));
        if (h == "System`Slot" && e.args.size() == 1 && e.args[0]->isString()) return "#" + e.args[0]->text;
        if (h == "System`MessageName" && e.args.size() == 2 && e.args[1]->kind == Kind::String)
            return print(e.args[0], 1000) + "::" + e.args[1]->text;
        if (h == "System`Blank" && e.args.size() <= 1)
            return "_" + (e.args.empty() ? std::string() : print(e.args[0], 1000));
        // The name and the blank are simply joined, giving x_ or x_Integer. A Pattern around
        // anything else falls through to the bracket form.
        if (h == "System`Pattern" && e.args.size() == 2 && e.args[1]->hasHead("System`Blank"))
            return print(e.args[0], 1000) + print(e.args[1], 1000);
        if (h == "System`Part" && e.args.size() >= 2) return print(e.args[0], 1000) + "[[" + joinArgs(e, 1) + "]]";
        // The head is printed at 1000, so a function used as head is wrapped: (# & )[3].
        return print(e.head, 1000) + "[" + joinArgs(e) + "]";
    }
};

}  // namespace

std::string formatReal(double v) { return realText(v, 6); }

std::string toOutputForm(const ExprPtr& e) { return Printer(false).print(e); }

std::string toInputForm(const ExprPtr& e) { return Printer(true).print(e); }

}  // namespace mk
