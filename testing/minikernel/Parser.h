// Parser of the kernel language subset. Text is read statement by
// statement: at the outer level a line end closes a complete expression,
// inside brackets and after an operator it is only white space.
#pragma once

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "Expr.h"

namespace mk {

struct ParseError : std::runtime_error {
    // `incomplete`: the text ended while an expression was still open, so an
    // interactive reader may ask for another line.
    ParseError(const std::string& m, bool inc) : std::runtime_error(m), incomplete(inc) {}
    bool incomplete;
};

// Maps a symbol name as written (maybe with contexts) to its full name.
using SymbolResolver = std::function<std::string(const std::string&)>;

class Parser {
public:
    Parser(std::string text, SymbolResolver resolve);

    // The next statement, or false at the end of the text. Throws ParseError.
    bool nextStatement(ExprPtr& out);

private:
    enum class Tok { End, Newline, Integer, Real, String, Symbol, Pattern, Slot, Op };
    struct Token {
        Tok kind = Tok::End;
        std::string text;  // digits, string value, symbol name, operator
        std::string head;  // pattern head name; for a slot, "named" when it is #name
        size_t pos = 0;
        bool spaceBefore = false;
    };

    std::string src_;
    size_t at_ = 0;
    std::deque<Token> ahead_;
    SymbolResolver resolve_;
    int depth_ = 0;    // open brackets: line ends are white space inside
    int nesting_ = 0;  // recursion guard

    Token lex();
    const Token& peekRaw(size_t k = 0);
    const Token& peek();
    Token next();
    void skipNewlines();
    void expectOp(const char* op);
    [[noreturn]] void fail(const std::string& what, const Token& t);

    ExprPtr parseExpr(int minPrec);
    ExprPtr parseUnary();
    ExprPtr parsePostfix(ExprPtr e);
    ExprPtr parsePrimary();
    ExprPtr parseCompound(ExprPtr first);
    std::vector<ExprPtr> parseSequence(const char* close);
    bool atStatementEnd();
};

}  // namespace mk
