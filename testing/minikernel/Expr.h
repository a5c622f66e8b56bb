// Expressions of the stand-in kernel: atoms (integers, rationals, reals,
// strings, symbols) and normal expressions head[args...].
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mk {

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

enum class Kind { Integer, Rational, Real, String, Symbol, Normal };

struct Expr {
    Kind kind = Kind::Symbol;
    int64_t num = 0;   // Integer value, or Rational numerator
    int64_t den = 1;   // Rational denominator (> 1, reduced)
    double real = 0;
    std::string text;  // String bytes, or the symbol's full name with context
    ExprPtr head;
    std::vector<ExprPtr> args;

    bool isNumber() const { return kind == Kind::Integer || kind == Kind::Rational || kind == Kind::Real; }
    bool isSymbol(const char* fullName) const { return kind == Kind::Symbol && text == fullName; }
    bool isString() const { return kind == Kind::String; }
    bool isNormal() const { return kind == Kind::Normal; }
    // Normal expression whose head is the symbol of that full name.
    bool hasHead(const char* fullName) const {
        return kind == Kind::Normal && head->kind == Kind::Symbol && head->text == fullName;
    }
    // The full name of the head symbol, or "" when the head is not a symbol.
    const std::string& headName() const;
};

ExprPtr mkInt(int64_t v);
ExprPtr mkRational(int64_t n, int64_t d);  // reduced; d must not be 0
ExprPtr mkReal(double v);
ExprPtr mkString(std::string s);
ExprPtr mkSymbol(const std::string& fullName);
ExprPtr mkNormal(ExprPtr head, std::vector<ExprPtr> args);
ExprPtr mkCall(const std::string& headFullName, std::vector<ExprPtr> args);

// Frequently used symbols.
ExprPtr symNull();
ExprPtr symTrue();
ExprPtr symFalse();
ExprPtr symFailed();
ExprPtr mkBool(bool b);

bool sameExpr(const Expr& a, const Expr& b);

// Text forms: OutputForm shows strings bare, InputForm quotes them.
std::string toOutputForm(const ExprPtr& e);
std::string toInputForm(const ExprPtr& e);
std::string formatReal(double v);

// The short name a user sees for a symbol (System` and Global` are dropped).
std::string shortSymbolName(const std::string& fullName);

}  // namespace mk
