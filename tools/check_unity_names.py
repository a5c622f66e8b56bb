#!/usr/bin/env python3
"""Checks that no two files compiled together in one unity group define the
same file-local name.

A unity group is one translation unit that includes several .cpp files. Two
file-local variables or types of one name there are a compile error, but two
file-local functions of one name and different parameters are not: they
become overloads, and a call in one file may silently bind to the other
file's helper. The library the sanitizer build tests would then differ from
the one users build. So every name a file keeps to itself (in an anonymous
namespace, or `static` at namespace scope) must be unique within its group.

A file must also keep to itself what changes how the files after it read:
a using-directive at namespace scope (`using namespace x;` outside a body)
and a macro it defines and does not #undef before its end. In a unity group
the next file would see them, and could compile into a different program or
only there. A directive in a namespace no other file of the group opens is
kept to the file.

The groups are read from the unity sources CMake generated (unity_*_cxx.cxx,
one `#include "<file>"` per member), so they are exactly the batches CMake
compiles, in its order and batch size, with the files kept alone left out.

Usage: check_unity_names.py UNITY_DIR...
  Prints one line per clash (the name and both files) and per leak (the
  file, line and what leaks); exit 1 on either, 2 when a folder holds no
  unity sources (a check of nothing is no pass).
"""
import glob
import os
import re
import sys

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^()\\\s]{0,16})\()   # raw string: its end is found by hand
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])+')
  | (?P<num>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.']|)*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|->|\.\.\.|[^\sA-Za-z_0-9])
""", re.VERBOSE)
# Words that take a parenthesised operand before a declarator's own '('.
OPERAND_WORDS = {"decltype", "alignas", "__attribute__", "__declspec", "noexcept",
                 "sizeof", "alignof", "requires"}
TYPE_KEYS = {"struct", "class", "union", "enum"}
# GoogleTest's macros that define a test look like functions, but each
# expands to a class named from its arguments: two files' TEST(...) in one
# group name no shared helper (the same test twice would not compile).
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P",
               "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
               "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P", "REGISTER_TYPED_TEST_SUITE_P"}
FUNCTION_BODY, BODY_READ = "function body", "body read"


def strip_preprocessor(text, directives=True):
    """The text with comments and (with `directives`) preprocessor lines
    blanked, line numbers kept."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        if c in "\"'":
            # A literal is copied whole, so that '//' inside it is no comment.
            m = TOKEN.match(text, i)
            if m and (m.group("str") or m.group("chr")):
                out.append(m.group(0))
                i = m.end()
                at_line_start = False
                continue
        if c == "R" and text.startswith('R"', i):
            m = TOKEN.match(text, i)
            if m and m.group("raw") is not None:
                end = text.find(")" + m.group("delim") + '"', m.end())
                end = n if end < 0 else end + len(m.group("delim")) + 2
                out.append('""' + "\n" * text.count("\n", i, end))
                i = end
                at_line_start = False
                continue
        if at_line_start and c == "#" and directives:
            # A directive runs to the end of its line and its continuations.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            out.append("\n" * text.count("\n", i, k))
            i = k
            continue
        if c == "\n":
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        out.append(c)
        i += 1
    return "".join(out)


def tokens(text):
    """(kind, text, line) of each token of C++ source without comments."""
    line = 1
    pos = 0
    result = []
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind in ("raw", "chr"):
            kind = "str"
        result.append((kind, m.group(0), line))
    return result


class Scanner:
    """Walks one file's namespace scopes and collects the names it keeps to itself."""

    def __init__(self, toks):
        self.toks = toks
        self.i = 0
        self.names = {}  # name -> first line
        # Named namespaces the file opens, as paths (anonymous and inline
        # ones left out: their names are seen from the enclosing scope).
        self.opened = set()
        self.directives = []  # (path, "using namespace x", line)
        self.path = ()

    def note(self, name, line, alias=None):
        """`alias`: a type alias's whole declaration; the same alias declared
        again names the same type, which C++ allows and which changes nothing."""
        if name and name not in self.names:
            self.names[name] = (line, alias)

    def scan(self):
        self.scope(anonymous=False)
        return self.names

    def skip_balanced(self, open_, close):
        """From an opening token, past its matching close."""
        depth = 0
        while self.i < len(self.toks):
            t = self.toks[self.i][1]
            if t == open_:
                depth += 1
            elif t == close:
                depth -= 1
                if depth == 0:
                    self.i += 1
                    return
            self.i += 1

    def scope(self, anonymous):
        """Statements of a namespace-level scope, up to its closing brace."""
        while self.i < len(self.toks):
            if self.toks[self.i][1] == "}":
                self.i += 1
                return
            self.statement(anonymous)

    def statement(self, anonymous):
        toks = self.toks
        start = self.i
        words = []  # the statement's tokens at its own level: (kind, text, line)
        parens = 0
        while self.i < len(toks):
            kind, text, line = toks[self.i]
            if text == ";" and parens == 0:
                self.i += 1
                self.declaration(words, anonymous, body=None)
                return
            if text == "}" and parens == 0:
                # The scope's end (left for the caller), or a stray brace.
                if self.i == start:
                    self.i += 1
                self.declaration(words, anonymous, body=None)
                return
            if text in "([" and len(text) == 1:
                parens += 1
            elif text in ")]" and len(text) == 1:
                parens -= 1
            if text == "{" and parens == 0:
                if self.opens_scope(words, anonymous):
                    return
                taken = self.declaration(words, anonymous, body="{")
                if taken == FUNCTION_BODY:
                    return  # a function's body ends its definition
                # An initialiser or a type's body: the statement goes on.
                if taken != BODY_READ:
                    self.skip_balanced("{", "}")
                words.append(("body", "{}", line))
                continue
            if text == "{":
                self.skip_balanced("{", "}")
                continue
            words.append((kind, text, line))
            self.i += 1

    def opens_scope(self, words, anonymous):
        """Enters a namespace or linkage block at the brace; True when it did."""
        texts = [w[1] for w in words]
        inline = bool(texts) and texts[0] == "inline"
        if inline:
            texts = texts[1:]
        if texts and texts[0] == "namespace":
            self.i += 1
            outer = self.path
            named = [t for t in texts[1:] if t not in ("::", "inline")]
            if not inline:
                self.path = outer + tuple(named)
                self.opened.add(self.path)
            self.scope(anonymous or len(texts) == 1)
            self.path = outer
            return True
        if texts[:1] == ["extern"] and len(texts) == 2 and words[-1][0] == "str":
            self.i += 1
            self.scope(anonymous)
            return True
        return False

    def declaration(self, words, anonymous, body):
        """Notes the name a namespace-level declaration makes file-local.
        With `body` (the statement is at a '{'): FUNCTION_BODY when that
        opened a function's body, BODY_READ when it was read here (and the
        statement goes on), else None."""
        texts = [w[1] for w in words]
        k = 0
        # template <...>, attributes: not part of what is declared
        while k < len(texts):
            if texts[k] == "template" and k + 1 < len(texts) and texts[k + 1] == "<":
                depth, k = 0, k + 1
                while k < len(texts):
                    if texts[k] == "<":
                        depth += 1
                    elif texts[k] == ">":
                        depth -= 1
                    elif texts[k] == ">>":
                        depth -= 2
                    k += 1
                    if depth <= 0:
                        break
                continue
            if texts[k] == "[" and k + 1 < len(texts) and texts[k + 1] == "[":
                while k < len(texts) and not (texts[k] == "]" and k + 1 < len(texts) and texts[k + 1] == "]"):
                    k += 1
                k += 2
                continue
            break
        rest = words[k:]
        rtexts = texts[k:]
        if not rest or rtexts[0] in ("static_assert", "namespace", "friend", "extern"):
            return None
        local = anonymous or "static" in rtexts[: self.declarator_end(rtexts)]
        if rtexts[0] == "using" and rtexts[1:2] == ["namespace"]:
            self.directives.append((self.path, " ".join(rtexts[:1]) + " namespace " + "".join(rtexts[2:]),
                                    rest[0][2]))
            return None
        if rtexts[0] == "using":
            # using Alias = type;  (a using-declaration names nothing new)
            if anonymous and len(rtexts) > 2 and rest[1][0] == "id" and rtexts[2] == "=":
                self.note(rtexts[1], rest[1][2], " ".join(rtexts))
            return None
        if rtexts[0] == "typedef":
            ids = [w for w in rest if w[0] == "id"]
            if anonymous and ids:
                self.note(ids[-1][1], ids[-1][2])
            return None
        key = self.type_key(rest)
        paren = self.first_call_paren(rtexts)
        if key is not None:
            # A type: struct Name ... {  or  enum class Name : T {
            j = key + 1
            if j < len(rtexts) and rtexts[j] in ("class", "struct"):
                j += 1
            if anonymous and j < len(rest) and rest[j][0] == "id":
                self.note(rtexts[j], rest[j][2])
            if body == "{" and rtexts[key] == "enum" and anonymous and rtexts[key + 1] not in ("class", "struct"):
                self.enumerators()
                return BODY_READ
            return None
        if paren is not None and ("=" not in rtexts[:paren]):
            # A function (or a variable constructed with parentheses), or a
            # pointer to one: void (*hook)(int).
            if rtexts[paren + 1 : paren + 2] in (["*"], ["&"]) and paren + 3 < len(rest) and rtexts[paren + 3] == ")":
                name = self.name_before(rest, paren + 3)
            else:
                name = self.name_before(rest, paren)
            if name and local and name[0] not in TEST_MACROS:
                self.note(*name)
            if body == "{":
                self.skip_balanced("{", "}")
                return FUNCTION_BODY
            return None
        # A variable: the name before '=', '{', '[' or the end.
        end = self.declarator_end(rtexts)
        name = self.name_before(rest, end)
        if name and local:
            self.note(*name)
        return None

    def enumerators(self):
        """An unscoped enum's body, at its '{': its enumerators are names too."""
        depth, expect = 0, True
        start = self.i
        while self.i < len(self.toks):
            kind, text, line = self.toks[self.i]
            if text in "({[" and len(text) == 1:
                depth += 1
            elif text in ")}]" and len(text) == 1:
                depth -= 1
                if depth == 0:
                    self.i += 1
                    return
            elif depth == 1 and text == ",":
                expect = True
            elif depth == 1 and expect and kind == "id" and self.i > start:
                self.note(text, line)
                expect = False
            self.i += 1

    @staticmethod
    def type_key(rest):
        """Index of struct/class/union/enum when the statement declares that
        type (`struct Name [final] [: bases] {...}` or `struct Name;`), not
        when it only names one (`struct sigaction actionFor(...)`)."""
        if not rest or rest[0][1] not in TYPE_KEYS:
            return None
        j = 1
        if rest[0][1] == "enum" and j < len(rest) and rest[j][1] in ("class", "struct"):
            j += 1
        if j < len(rest) and rest[j][0] == "id":
            j += 1
        else:
            return 0  # an unnamed type
        while j < len(rest) and rest[j][1] in ("final", "::") or j < len(rest) and rest[j - 1][1] == "::":
            j += 1
        if j == len(rest) or rest[j][1] in ("{}", ":"):
            return 0
        return None

    @staticmethod
    def first_call_paren(rtexts):
        """Index of the first '(' that is not an operand of decltype and the like."""
        angle = 0
        for j, t in enumerate(rtexts):
            if t == "<":
                angle += 1
            elif t == ">" and angle > 0:
                angle -= 1
            elif t == ">>" and angle > 0:
                angle = max(0, angle - 2)
            elif t == "(" and angle == 0:
                if j > 0 and rtexts[j - 1] in OPERAND_WORDS:
                    continue
                if j > 0 and rtexts[j - 1] == "operator":
                    continue
                return j
            elif t in ("=", "{}"):
                return None
        return None

    @staticmethod
    def declarator_end(rtexts):
        angle = 0  # template arguments hold commas of their own
        for j, t in enumerate(rtexts):
            if t == "<":
                angle += 1
            elif t in (">", ">>") and angle > 0:
                angle = max(0, angle - len(t))
            elif t in ("=", "{}", "[", "(") or t == "," and angle == 0:
                return j
        return len(rtexts)

    @staticmethod
    def name_before(rest, j):
        """(name, line) of the declarator just before index j; None for
        qualified names (a member or another namespace's name) and operators."""
        if j <= 0:
            return None
        kind, text, line = rest[j - 1]
        if kind != "id" or text in ("operator", "const", "noexcept", "override", "final"):
            return None
        if j >= 2 and rest[j - 2][1] in ("::", "operator", "~"):
            return None
        return text, line


def scanned(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    scanner = Scanner(tokens(strip_preprocessor(text)))
    scanner.scan()
    return scanner, text


def file_local_names(path):
    """{name: (line, alias declaration or None)} of the names the file keeps to itself."""
    return scanned(path)[0].names


DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(define|undef)[ \t]+([A-Za-z_][A-Za-z_0-9]*)", re.MULTILINE)


def macros_left_defined(text):
    """[(name, line)] of the macros the file defines and has not undefined
    by its end (comments aside; #if branches are all counted)."""
    code = strip_preprocessor(text, directives=False)
    defined = {}
    for m in DIRECTIVE.finditer(code):
        line = code.count("\n", 0, m.start()) + 1
        if m.group(1) == "define":
            defined[m.group(2)] = line
        else:
            defined.pop(m.group(2), None)
    return sorted(defined.items(), key=lambda item: item[1])


def leaks(group):
    """(file, line, what) for each using-directive or macro a file of the
    group leaves for the files compiled with it."""
    if len(group) < 2:
        return []
    scans = {path: scanned(path) for path in group}
    found = []
    for path in group:
        scanner, text = scans[path]
        for where, directive, line in scanner.directives:
            others = [p for p in group if p != path]
            # Seen from every scope when at file scope; else where another
            # file opens the same namespace (or one inside it).
            if not where or any(opened[:len(where)] == where for p in others for opened in scans[p][0].opened):
                found.append((path, line, f"'{directive}' at namespace scope"))
        for name, line in macros_left_defined(text):
            found.append((path, line, f"macro '{name}' still defined at the file's end"))
    return found


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unity_groups(folder):
    """[[member path, ...], ...] of the unity sources in a folder."""
    groups = []
    for unity in sorted(glob.glob(os.path.join(folder, "unity_*_cxx.cxx"))):
        with open(unity, encoding="utf-8") as f:
            groups.append(INCLUDE.findall(f.read()))
    return groups


def clashes(group):
    """(name, first file, line, second file, line) for each shared file-local name."""
    seen = {}
    found = []
    for path in group:
        for name, (line, alias) in sorted(file_local_names(path).items()):
            if name not in seen:
                seen[name] = (path, line, alias)
                continue
            other, other_line, other_alias = seen[name]
            if alias is None or alias != other_alias:
                found.append((name, other, other_line, path, line))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-3])
        return 2
    status = 0
    for folder in argv[1:]:
        groups = unity_groups(folder)
        if not groups:
            print(f"{folder}: no unity sources (unity_*_cxx.cxx) to check")
            return 2
        for group in groups:
            for name, a, la, b, lb in clashes(group):
                print(f"'{name}' is file-local in both {a}:{la} and {b}:{lb}, compiled together")
                status = 1
            for path, line, what in leaks(group):
                print(f"{path}:{line}: {what} is seen by the other files compiled with it")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
