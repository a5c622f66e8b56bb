/*
 * Turns program text into expression trees, one statement for each call of nextStatement. lex()
 * cuts tokens from src_ at position at_, and the queue ahead_ holds those looked at but not yet
 * consumed. peek() and next() read the queue and drop line ends while depth_ is above zero. On top
 * of them parseExpr climbs operator precedences, taking operands from parseUnary, which goes
 * through parsePrimary and parsePostfix and comes back to parseExpr for nested parts. Errors leave
 * as ParseError, with its flag telling whether the text simply ran out.
 */
#include "Parser.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace mk {

namespace {

// Highest number of parseExpr calls open at once; the 801st throws a ParseError instead of letting
// deep input use up the stack.
constexpr int kMaxNesting = 800;

// Order matters: lex() takes the first entry that matches, so a longer operator must stand before
// its own prefixes. With "=" ahead of "===", the text a===b would be cut into three "=" tokens.
const char* const kOperators[] = {
    "===", "=!=", "/@", "@@", ":=", "==", "!=", "&&", "||", "->", ":>", "<|", "|>", "<>", "<=", ">=", "//", "::",
    "[",   "]",   "(",  ")",  "{",  "}",  ",",  ";",  "=",  "!",  "<",  ">",  "+",  "-",
    "*",   "/",   "^",  "@",  "&",
};

// The cast is needed because std::isalpha is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '$'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '$'; }

// A higher prec binds tighter; `right` makes a chain of the same operator group from the right.
struct BinaryOp {
    const char* op;
    int prec;
    bool right;
};

// ";" and "&" are absent because parseExpr handles them itself, at levels 10 and 90. An operator
// added here must also be in kOperators, or lex() never yields it.
const BinaryOp kBinary[] = {
    {"=", 40, true},    {":=", 40, true},   {"//", 70, false},  {"->", 120, true},  {":>", 120, true},
    {"||", 215, false}, {"&&", 216, false}, {"==", 290, false}, {"!=", 290, false}, {"<", 290, false},
    {">", 290, false},  {"<=", 290, false}, {">=", 290, false}, {"===", 290, false}, {"=!=", 290, false},
    {"+", 310, false},  {"-", 310, false},  {"*", 400, false},  {"/", 400, false},  {"^", 590, true},
    {"<>", 600, false}, {"/@", 620, true},  {"@@", 620, true},  {"@", 640, true},
};

// Null for tokens such as ")" or "," that are operators to lex() but join no operands; parseExpr
// takes that as the end of its expression.
const BinaryOp* findBinary(const std::string& op) {
    for (const auto& b : kBinary)
        if (op == b.op) return &b;
    return nullptr;
}

// Folds the sign into a literal, so 3 becomes -3, while x becomes Times[-1, x]. INT64_MIN takes
// the Times route as well, because its negation does not fit in 64 bits.
ExprPtr negate(const ExprPtr& e) {
    if (e->kind == Kind::Integer && e->num != INT64_MIN) return mkInt(-e->num);
    if (e->kind == Kind::Real) return mkReal(-e->real);
    return mkCall("System`Times", {mkInt(-1), e});
}

}  // namespace

Parser::Parser(std::string text, SymbolResolver resolve) : src_(std::move(text)), resolve_(std::move(resolve)) {}

// Quotes up to 20 characters before the token and 10 from its start: for pos 25 that is 30
// characters from offset 5. The error counts as incomplete only when the offending token is the
// end of the text.
void Parser::fail(const std::string& what, const Token& t) {
    // Without this test the unsigned subtraction would wrap around for tokens near the start.
    size_t from = t.pos > 20 ? t.pos - 20 : 0;
    std::string near = src_.substr(from, t.pos - from + 10);
    for (char& c : near)
        if (c == '\n') c = ' ';
    throw ParseError(what + " near \"" + near + "\".", t.kind == Tok::End);
}

// Produces the token at at_ and moves past it. A fresh Token has kind End, so calls at the end of
// the text keep returning End.
Parser::Token Parser::lex() {
    Token t;
    bool space = false;
    for (;;) {
        // The line feed is left out on purpose: it becomes a token, and the parser decides whether
        // it ends a statement.
        while (at_ < src_.size() && (src_[at_] == ' ' || src_[at_] == '\t' || src_[at_] == '\r')) {
            ++at_;
            space = true;
        }
        if (src_.compare(at_, 2, "(*") == 0) {
            // Comments nest: in "(* a (* b *) c *)" the level runs 1, 2, 1, 0. Line ends inside a
            // comment are swallowed and so do not close a statement.
            int level = 0;
            size_t start = at_;
            do {
                if (at_ >= src_.size()) {
                    t.pos = start;
                    // Marked incomplete, so an interactive reader can ask for the line that closes
                    // the comment.
                    throw ParseError("Unterminated comment.", true);
                }
                if (src_.compare(at_, 2, "(*") == 0) {
                    ++level;
                    at_ += 2;
                } else if (src_.compare(at_, 2, "*)") == 0) {
                    --level;
                    at_ += 2;
                } else {
                    ++at_;
                }
            } while (level > 0);
            space = true;
            continue;
        }
        break;
    }
    t.pos = at_;
    t.spaceBefore = space;
    if (at_ >= src_.size()) return t;
    char c = src_[at_];
    if (c == '\n') {
        ++at_;
        t.kind = Tok::Newline;
        return t;
    }
    // Lets ".5" start a number, while a dot without a digit after it does not.
    bool digitAhead = at_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[at_ + 1]));
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && digitAhead)) {
        size_t start = at_;
        while (at_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[at_]))) ++at_;
        t.kind = Tok::Integer;
        // A dot alone is enough to make a real number, so "1." is Real.
        if (at_ < src_.size() && src_[at_] == '.') {
            t.kind = Tok::Real;
            ++at_;
            while (at_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[at_]))) ++at_;
        }
        t.text = src_.substr(start, at_ - start);
        // The exponent form is rewritten for strtod: 1.5*^-3 gives the text "1.5e-3". Even 2*^3
        // becomes Real.
        if (src_.compare(at_, 2, "*^") == 0) {
            size_t e = at_ + 2;
            if (e < src_.size() && src_[e] == '-') ++e;
            // Without a digit at this point at_ stays put, and "*" and "^" are read as ordinary
            // operators.
            if (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) {
                while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
                t.text += "e" + src_.substr(at_ + 2, e - at_ - 2);
                t.kind = Tok::Real;
                at_ = e;
            }
        }
        return t;
    }
    if (c == '"') {
        ++at_;
        t.kind = Tok::String;
        for (;;) {
            if (at_ >= src_.size()) throw ParseError("Unterminated string.", true);
            char d = src_[at_++];
            if (d == '"') break;
            // Known escapes are decoded; an unknown one keeps its backslash, so "\d" stays two
            // characters.
            if (d == '\\' && at_ < src_.size()) {
                char e = src_[at_++];
                switch (e) {
                    case 'n': t.text += '\n'; break;
                    case 't': t.text += '\t'; break;
                    case 'r': t.text += '\r'; break;
                    case '"': t.text += '"'; break;
                    case '\\': t.text += '\\'; break;
                    case '\n': break;  // a line continuation
                    default:
                        t.text += '\\';
                        t.text += e;
                }
                continue;
            }
            t.text += d;
        }
        return t;
    }
    if (isNameStart(c) || c == '`' || c == '_') {
        size_t start = at_;
        // A backquote belongs to the name only when a letter or "$" follows, so a`b is a single
        // symbol.
        while (at_ < src_.size() && (isNameChar(src_[at_]) || (src_[at_] == '`' && at_ + 1 < src_.size() &&
                                                               (isNameStart(src_[at_ + 1]))))) {
            ++at_;
        }
        t.text = src_.substr(start, at_ - start);
        // An underscore right after the name, or with no name at all, makes a pattern: x_Integer
        // gives text "x" and head "Integer", and a bare "_" leaves both empty.
        if (at_ < src_.size() && src_[at_] == '_') {
            ++at_;
            t.kind = Tok::Pattern;
            size_t hs = at_;
            while (at_ < src_.size() && (isNameChar(src_[at_]) || src_[at_] == '`')) ++at_;
            t.head = src_.substr(hs, at_ - hs);
            return t;
        }
        // Reached by a backquote that starts no name: the loop above consumed nothing.
        if (t.text.empty()) fail("Invalid symbol name", t);
        t.kind = Tok::Symbol;
        return t;
    }
    if (c == '#') {
        ++at_;
        t.kind = Tok::Slot;
        // #name: the value of "name" in the association the function gets.
        if (at_ < src_.size() && isNameStart(src_[at_])) {
            size_t start = at_;
            while (at_ < src_.size() && isNameChar(src_[at_])) ++at_;
            t.text = src_.substr(start, at_ - start);
            t.head = "named";
            return t;
        }
        size_t start = at_;
        while (at_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[at_]))) ++at_;
        // A bare "#" means the first argument, the same as "#1".
        t.text = at_ > start ? src_.substr(start, at_ - start) : "1";
        return t;
    }
    for (const char* op : kOperators) {
        size_t n = std::char_traits<char>::length(op);
        if (src_.compare(at_, n, op) == 0) {
            at_ += n;
            t.kind = Tok::Op;
            t.text = op;
            return t;
        }
    }
    t.text = std::string(1, c);
    fail("Unexpected character", t);
}

// Lexes only as far as asked. Adding to the back of a deque keeps references to its elements
// valid, so a caller may hold token 0 while looking at token 1; popping the token ends that.
const Parser::Token& Parser::peekRaw(size_t k) {
    while (ahead_.size() <= k) ahead_.push_back(lex());
    return ahead_[k];
}

// The view of the input that respects brackets: a Newline can come back only while depth_ is zero.
const Parser::Token& Parser::peek() {
    if (depth_ > 0) skipNewlines();
    return peekRaw();
}

// Goes through peek() first, so that inside brackets it does not hand out a line end. The token is
// copied because the pop destroys the queued one.
Parser::Token Parser::next() {
    peek();
    Token t = ahead_.front();
    ahead_.pop_front();
    return t;
}

void Parser::skipNewlines() {
    while (peekRaw().kind == Tok::Newline) ahead_.pop_front();
}

void Parser::expectOp(const char* op) {
    const Token& t = peek();
    if (t.kind != Tok::Op || t.text != op) fail(std::string("Expected \"") + op + "\"", t);
    next();
}

// Leaves `out` alone when it returns false. The line end after the statement stays queued and is
// skipped by the following call.
bool Parser::nextStatement(ExprPtr& out) {
    // A ParseError thrown midway leaves both counters raised, so they start afresh here.
    depth_ = 0;
    nesting_ = 0;
    skipNewlines();
    if (peekRaw().kind == Tok::End) return false;
    out = parseExpr(0);
    const Token& t = peekRaw();
    // Two operands side by side, as in "a b", end up here, since no rule joins them.
    if (t.kind != Tok::Newline && t.kind != Tok::End) fail("Invalid syntax", t);
    return true;
}

// Tells parseCompound whether a ";" is the last thing in its statement or bracket.
bool Parser::atStatementEnd() {
    const Token& t = peek();
    if (t.kind == Tok::End || t.kind == Tok::Newline) return true;
    return t.kind == Tok::Op && (t.text == ")" || t.text == "]" || t.text == "}" || t.text == ",");
}

// Gathers a whole chain into one flat node: "a; b; c" gives CompoundExpression[a, b, c], and "a;"
// gives CompoundExpression[a, Null].
ExprPtr Parser::parseCompound(ExprPtr first) {
    std::vector<ExprPtr> parts{std::move(first)};
    while (peek().kind == Tok::Op && peek().text == ";") {
        next();
        if (atStatementEnd()) {
            parts.push_back(symNull());
            break;
        }
        // Level 11 is just above the 10 of ";", so each part stops at the next semicolon and this
        // loop takes it.
        parts.push_back(parseExpr(11));
    }
    return mkCall("System`CompoundExpression", std::move(parts));
}

// Reads an operand, then keeps absorbing operators of level minPrec or higher. In a+b*c the right
// side of "+" (310) is parsed with 311; "*" (400) passes, giving a+(b*c).
ExprPtr Parser::parseExpr(int minPrec) {
    if (++nesting_ > kMaxNesting) {
        nesting_ = 0;
        throw ParseError("Expression nested too deeply.", false);
    }
    ExprPtr left = parseUnary();
    for (;;) {
        const Token& t = peek();
        if (t.kind != Tok::Op) break;
        // Copied because next() removes the token that t refers to.
        std::string op = t.text;
        if (op == ";") {
            if (minPrec > 10) break;
            left = parseCompound(left);
            continue;
        }
        if (op == "&") {
            // "&" wraps all that was read at this level. In f = # & the right side of "=" runs at
            // 40, so only # is wrapped; in a -> # & the right side runs at 120, so the whole rule
            // is.
            if (minPrec > 90) break;
            next();
            left = mkCall("System`Function", {left});
            continue;
        }
        const BinaryOp* b = findBinary(op);
        if (!b || b->prec < minPrec) break;
        next();
        // The extra 1 makes a-b-c group as (a-b)-c: the second "-" (310) is below 311. For "^" the
        // level is unchanged, so a^b^c is a^(b^c).
        ExprPtr right = parseExpr(b->right ? b->prec : b->prec + 1);
        // Operators without a branch of their own below get their head here. One found in neither
        // place would drop its right operand, since `left` would stay unchanged.
        static const std::pair<const char*, const char*> kHeads[] = {
            {"=", "System`Set"},        {":=", "System`SetDelayed"}, {"->", "System`Rule"},
            {":>", "System`RuleDelayed"}, {"||", "System`Or"},       {"&&", "System`And"},
            {"==", "System`Equal"},     {"!=", "System`Unequal"},    {"<", "System`Less"},
            {">", "System`Greater"},    {"<=", "System`LessEqual"},  {">=", "System`GreaterEqual"},
            {"===", "System`SameQ"},    {"=!=", "System`UnsameQ"},   {"+", "System`Plus"},
            {"*", "System`Times"},      {"^", "System`Power"},       {"<>", "System`StringJoin"},
        };
        if (op == "//") {
            // The function stands on the right: x // f becomes f[x].
            left = mkNormal(right, {left});
        } else if (op == "/@") {
            left = mkCall("System`Map", {left, right});
        } else if (op == "@@") {
            left = mkCall("System`Apply", {left, right});
        } else if (op == "@") {
            left = mkNormal(left, {right});
        } else if (op == "-") {
            // No separate head for subtraction: a - 3 becomes Plus[a, -3].
            left = mkCall("System`Plus", {left, negate(right)});
        } else if (op == "/") {
            // Division is a power as well: a/b becomes Times[a, Power[b, -1]].
            left = mkCall("System`Times", {left, mkCall("System`Power", {right, mkInt(-1)})});
        } else {
            for (const auto& [o, h] : kHeads)
                if (op == o) left = mkCall(h, {left, right});
        }
    }
    --nesting_;
    return left;
}

ExprPtr Parser::parseUnary() {
    // Done at any depth, which is what lets an operand start on the line after its operator.
    skipNewlines();
    const Token& t = peek();
    if (t.kind == Tok::Op && t.text == "-") {
        next();
        // 480 lies between "*" (400) and "^" (590): -a^b is -(a^b), while -a*b is (-a)*b.
        return negate(parseExpr(480));
    }
    if (t.kind == Tok::Op && t.text == "+") {
        next();
        return parseExpr(480);
    }
    if (t.kind == Tok::Op && t.text == "!") {
        next();
        // 230 lies between "&&" (216) and "==" (290): !a==b negates the comparison, !a&&b only a.
        return mkCall("System`Not", {parseExpr(230)});
    }
    return parsePostfix(parsePrimary());
}

// Expects the opening bracket to be consumed already, and consumes the closing one. Empty places
// become Null: "{}" has no items, "{a,}" has a and Null, and "{,}" has two Nulls.
std::vector<ExprPtr> Parser::parseSequence(const char* close) {
    std::vector<ExprPtr> items;
    ++depth_;
    if (peek().kind == Tok::Op && peek().text == close) {
        --depth_;
        next();
        return items;
    }
    for (;;) {
        if (peek().kind == Tok::Op && (peek().text == "," || peek().text == close))
            items.push_back(symNull());
        else
            items.push_back(parseExpr(0));
        const Token& t = peek();
        if (t.kind == Tok::Op && t.text == ",") {
            next();
            continue;
        }
        if (t.kind == Tok::Op && t.text == close) break;
        fail(std::string("Expected \",\" or \"") + close + "\"", t);
    }
    --depth_;
    next();
    return items;
}

ExprPtr Parser::parsePostfix(ExprPtr e) {
    for (;;) {
        // Uses the raw token, so a "[" on the next line is not taken as a call on this expression.
        const Token& t = peekRaw();
        if (t.kind != Tok::Op) return e;
        if (t.text == "[") {
            const Token& t2 = peekRaw(1);
            // The table has no "[[" token; two adjacent "[" mean a part. Keeping "]" single as
            // well lets a[[b[1]]] close correctly.
            if (t2.kind == Tok::Op && t2.text == "[" && !t2.spaceBefore) {
                next();
                next();
                ++depth_;
                std::vector<ExprPtr> idx = parseSequence("]");
                --depth_;
                // parseSequence took the first "]"; this is the second, and a line end between
                // them is an error.
                if (!(peekRaw().kind == Tok::Op && peekRaw().text == "]")) fail("Expected \"]]\"", peekRaw());
                next();
                // The indexed expression comes first: m[[1, 2]] becomes Part[m, 1, 2].
                idx.insert(idx.begin(), e);
                e = mkCall("System`Part", std::move(idx));
                continue;
            }
            next();
            // The result is the head for the next round, so f[x][y] calls f[x] with y.
            e = mkNormal(e, parseSequence("]"));
            continue;
        }
        if (t.text == "::" && e->kind == Kind::Symbol) {
            next();
            Token tag = next();
            if (tag.kind != Tok::Symbol) fail("Expected a message tag", tag);
            // The tag is kept as plain text and not passed to resolve_.
            e = mkCall("System`MessageName", {e, mkString(tag.text)});
            continue;
        }
        return e;
    }
}

ExprPtr Parser::parsePrimary() {
    Token t = next();
    switch (t.kind) {
        // fail() does not return, so there is no fall-through; the End token marks the error as
        // incomplete, as for "1 +".
        case Tok::End: fail("Incomplete expression", t);
        case Tok::Integer: {
            // strtoll reports overflow through errno but does not clear it on success.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(t.text.c_str(), &end, 10);
            // Digits beyond 9223372036854775807 are kept exactly, as a string.
            if (errno == ERANGE) return mkCall("Internal`BigIntegerLiteral", {mkString(t.text)});
            return mkInt(v);
        }
        case Tok::Real: return mkReal(std::strtod(t.text.c_str(), nullptr));
        case Tok::String: return mkString(t.text);
        case Tok::Symbol: return mkSymbol(resolve_(t.text));
        case Tok::Slot:
            if (!t.head.empty()) return mkCall("System`Slot", {mkString(t.text)});
            return mkCall("System`Slot", {mkInt(std::atoll(t.text.c_str()))});
        case Tok::Pattern: {
            std::vector<ExprPtr> blankArgs;
            if (!t.head.empty()) blankArgs.push_back(mkSymbol(resolve_(t.head)));
            ExprPtr blank = mkCall("System`Blank", std::move(blankArgs));
            // "_" alone is just Blank[]; x_Integer becomes Pattern[x, Blank[Integer]].
            if (t.text.empty()) return blank;
            return mkCall("System`Pattern", {mkSymbol(resolve_(t.text)), blank});
        }
        case Tok::Op:
            if (t.text == "(") {
                ++depth_;
                ExprPtr e = parseExpr(0);
                --depth_;
                // Line ends before ")" are gone already: parseExpr finished with a peek() made
                // while depth_ was raised. The parentheses leave no node in the tree.
                expectOp(")");
                return e;
            }
            if (t.text == "{") return mkCall("System`List", parseSequence("}"));
            if (t.text == "<|") return mkCall("System`Association", parseSequence("|>"));
            break;
        case Tok::Newline: break;
    }
    fail("Invalid syntax", t);
}

}  // namespace mk
