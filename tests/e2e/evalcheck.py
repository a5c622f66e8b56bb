"""An independent reading of the evaluation program.

Builds the program text that a request must produce from the table of
assignments (packing every outside text with Python's own base64), and
parses a program the other way round: it splits the assignments, decodes
every packed value and gives back the inputs. Nothing here calls the
program under test.
"""
import base64
import re

PIECE = 20_000_000
PRIVATE = "KorvaneScript`Private`"
GUARD_HEAD = ('If[$VersionNumber < 11.0, KorvaneScript::Version = "Requires version 11.0 or above"; '
              'Message[KorvaneScript::Version];"", ')
CLOUD_HEAD = "evaluations="
NB_PREFIX = ('If[$VersionNumber<12.0, Print["Minimum version 12.0 required to support -ui and -nb '
             'functionality."];Quit[]];')
EXECUTE = (
    "KorvaneScript`Private`KorvaneScriptExecute[KorvaneScript`Private`code,KorvaneScript`Private`scriptargs,"
    "KorvaneScript`Private`evaltype,KorvaneScript`Private`setuptype,KorvaneScript`Private`version,"
    "FilterRules[{TimeConstraint->KorvaneScript`Private`timeout,\"source\"->KorvaneScript`Private`source,"
    "\"cloudevaluation\"->KorvaneScript`Private`cloudevaluation,\"verbose\"->KorvaneScript`Private`verbose,"
    "\"timedout\"->KorvaneScript`Private`timedout,\"charset\"->KorvaneScript`Private`charset,"
    "\"format\"->KorvaneScript`Private`format,\"formatoptions\"->KorvaneScript`Private`formatoptions,"
    "\"print\"->KorvaneScript`Private`printnumeric,\"stdoutbuffer\"->KorvaneScript`Private`stdoutbuffer,"
    "\"line\"->KorvaneScript`Private`line,\"inputfilename\"->KorvaneScript`Private`inputfilename},"
    "Options[KorvaneScript`Private`KorvaneScriptExecute]]]")


def as_bytes(text):
    return text.encode() if isinstance(text, str) else bytes(text)


def pack(data):
    """The packed form of `data` (bytes or str)."""
    b64 = base64.b64encode(as_bytes(data)).decode("ascii")
    pieces = [b64[i:i + PIECE] for i in range(0, len(b64), PIECE)]
    if not pieces:
        return '""'
    if len(pieces) == 1:
        return 'Developer`DecodeBase64["' + pieces[0] + '"]'
    return "StringJoin[Map[Developer`DecodeBase64,{" + ",".join('"' + p + '"' for p in pieces) + "}]]"


class Malformed(AssertionError):
    pass


_ONE = re.compile(r'Developer`DecodeBase64\["([A-Za-z0-9+/=]*)"\]')
_MANY = re.compile(r'StringJoin\[Map\[Developer`DecodeBase64,\{("[A-Za-z0-9+/=]*"(?:,"[A-Za-z0-9+/=]*")+)\}\]\]')


def unpack_pieces(expr):
    """(decoded bytes, list of piece lengths) of a packed expression."""
    if expr == '""':
        return b"", []
    m = _ONE.fullmatch(expr)
    if m:
        pieces = [m.group(1)]
    else:
        m = _MANY.fullmatch(expr)
        if not m:
            raise Malformed("not a packed value: %r" % expr[:120])
        pieces = [p[1:-1] for p in m.group(1).split(",")]
    for i, p in enumerate(pieces):
        if not p or len(p) > PIECE or (i < len(pieces) - 1 and len(p) != PIECE):
            raise Malformed("bad piece lengths %r" % [len(q) for q in pieces])
    data = b"".join(base64.b64decode(p, validate=True) for p in pieces)
    if base64.b64encode(data).decode() != "".join(pieces):
        raise Malformed("base64 is not in canonical form")
    return data, [len(p) for p in pieces]


def unpack(expr):
    return unpack_pieces(expr)[0]


def split_top(text, sep):
    """Splits at `sep` characters outside strings and brackets."""
    parts, depth, in_str, escaped, start = [], 0, False, False, 0
    for i, c in enumerate(text):
        if in_str:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
        elif c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if in_str or depth:
        raise Malformed("unbalanced text")
    parts.append(text[start:])
    return parts


def split_list(expr):
    """The items of a list literal {a,b,...}."""
    if not (expr.startswith("{") and expr.endswith("}")):
        raise Malformed("not a list: %r" % expr[:80])
    inner = expr[1:-1]
    return [] if inner == "" else split_top(inner, ",")


def parse_program(program):
    """Reads a program back. Returns a dict with 'cloud', the raw assignment
    texts under 'raw', every packed value decoded (bytes) and the list of
    script arguments under 'scriptargs'."""
    if program.startswith(CLOUD_HEAD):
        cloud, body = True, program[len(CLOUD_HEAD):]
    elif program.startswith(GUARD_HEAD) and program.endswith("]"):
        cloud, body = False, program[len(GUARD_HEAD):-1]
    else:
        raise Malformed("neither a guarded program nor a cloud body")
    if not body.endswith(EXECUTE):
        raise Malformed("the entry-point call is not at the end")
    statements = split_top(body[:-len(EXECUTE)], ";")
    if statements[-1] != "" or statements[-2] != 'Needs["KorvaneScript`"]':
        raise Malformed("the package is not loaded before the call")
    raw, order = {}, []
    fixed = ["System`$ScriptInputString", "Unprotect[System`$ScriptInputString]",
             "Protect[System`$ScriptInputString]"]
    for st in statements[:-2]:
        if st in fixed:
            order.append(st)
            continue
        m = re.fullmatch(r"(KorvaneScript`Private`|System`)(\$?\w+)=(.*)", st, re.S)
        if not m:
            raise Malformed("not an assignment: %r" % st[:80])
        name = m.group(2)
        if name in raw:
            raise Malformed("assigned twice: " + name)
        raw[name] = m.group(3)
        order.append(name)
    out = {"cloud": cloud, "raw": raw, "order": order}
    for name in ("code", "$ScriptInputString", "charset", "format", "formatoptions", "inputfilename",
                 "stdoutbuffer"):
        if name in raw:
            out[name] = unpack(raw[name])
    out["scriptargs"] = [unpack(a) for a in split_list(raw["scriptargs"])]
    out["code_pieces"] = unpack_pieces(raw["code"])[1]
    return out


def wrap_code(code, s):
    """The wrappings of the code text for settings dict `s` (absent = "")."""
    g = lambda k: s.get(k, "")
    if g("nbargs") == "" and g("source") != "template":
        window, theme = g("window"), g("menutheme")
        if g("ui") and g("notebook"):
            code = PRIVATE + "openNotebook[" + pack(code) + window + theme + "]"
        elif g("ui") and g("function"):
            code = PRIVATE + "makeFunctionUI[" + code + window + theme + "]"
        elif g("ui"):
            code = PRIVATE + "buildNotebook[" + code + window + theme + "]"
        elif g("notebook"):
            code = PRIVATE + "evalNotebook[" + code + window + theme + "]"
    if g("ui") or g("notebook"):
        code = NB_PREFIX + code
    return code


def build_program(code, scriptargs, stdin, s, inputfilename="", stdoutbuffer=""):
    """The program for the already-wrapped `code`, the script arguments, the
    standard-input value and settings dict `s`, written from the table."""
    g = lambda k: s.get(k, "")
    cloud, verbose = bool(g("cloud")), bool(g("verbose"))
    setup = (4 if verbose else 3) if cloud else (2 if verbose else 1)
    evaltype = {"file": 2, "function": 3}.get(g("source"), 1)
    printnumeric = {"All": 2, "True": 1}.get(g("print"), 0)
    t = []
    t.append(PRIVATE + "code=" + pack(code))
    t.append(";" + PRIVATE + "scriptargs={" + ",".join(pack(a) for a in scriptargs) + "}")
    t.append(";System`$ScriptInputString;Unprotect[System`$ScriptInputString];System`$ScriptInputString="
             + pack(stdin))
    t.append(";Protect[System`$ScriptInputString];" + PRIVATE + 'source="' + g("source"))
    t.append('";' + PRIVATE + "cloudevaluation=" + ("True" if cloud else "False"))
    t.append(";" + PRIVATE + "verbose=" + ("True" if verbose else "False"))
    t.append(";" + PRIVATE + 'version="1.10.0";' + PRIVATE + "timeout=" + str(s.get("timeout_value", 0)))
    t.append(";" + PRIVATE + "timedout=" + g("timedout"))
    t.append(";" + PRIVATE + "charset=" + pack(g("charset")))
    t.append(";" + PRIVATE + "format=" + pack(g("format")))
    t.append(";" + PRIVATE + "formatoptions=" + pack(g("formatoptions")))
    t.append(";" + PRIVATE + "print=" + g("print"))
    t.append(";" + PRIVATE + "line=" + g("linewise"))
    t.append(";" + PRIVATE + "inputfilename=" + pack(inputfilename))
    t.append(";")
    t.append(PRIVATE + "setuptype=" + str(setup))
    t.append(";" + PRIVATE + "evaltype=" + str(evaltype))
    t.append(";" + PRIVATE + "printnumeric=" + str(printnumeric))
    t.append(";")
    if not cloud:
        t.append(PRIVATE + "stdoutbuffer=" + pack(stdoutbuffer) + ";")
    t.append('Needs["KorvaneScript`"];')
    t.append(EXECUTE)
    p = "".join(t)
    return CLOUD_HEAD + p if cloud else GUARD_HEAD + p + "]"


def function_code(fn, types, args):
    items = ["Interpreter[" + pack(types[i] if i < len(types) else "String") + "][" + pack(a) + "]"
             for i, a in enumerate(args)]
    return fn + "[" + ",".join(items) + "]"


def notebook_generation_code(template, pairs):
    return (PRIVATE + "generateNotebook[" + pack(template) + ",<|"
            + ",".join(pack(k) + "->" + pack(v) for k, v in pairs) + "|>];")


def local_api_program(location, pairs):
    a = pack(location)
    return (PRIVATE + "api = Quiet[Get[LocalObject[" + a + "]]];If[" + PRIVATE + "api === $Failed, "
            + PRIVATE + "api = CloudGet[" + a + "]];If[FailureQ[" + PRIVATE + "api], $Failed,If[Head["
            + PRIVATE + "api] =!= APIFunction, \"File is not an APIFunction.\", " + PRIVATE + "api[<|"
            + ",".join(pack(k) + "->" + pack(v) for k, v in pairs) + "|>]]]")


def parse_local_api_program(program):
    """(location, [(key, value)]) of a local API program, decoded."""
    m = re.fullmatch(
        re.escape(PRIVATE + "api = Quiet[Get[LocalObject[") + r"(.*?)" + re.escape("]]];If[" + PRIVATE
        + "api === $Failed, " + PRIVATE + "api = CloudGet[") + r"(.*?)" + re.escape("]];If[FailureQ["
        + PRIVATE + "api], $Failed,If[Head[" + PRIVATE + "api] =!= APIFunction, \"File is not an "
        "APIFunction.\", " + PRIVATE + "api[<|") + r"(.*)" + re.escape("|>]]]"), program, re.S)
    if not m or m.group(1) != m.group(2):
        raise Malformed("not a local API program")
    pairs = []
    if m.group(3):
        for item in split_top(m.group(3), ","):
            k, v = item.split("->", 1)
            pairs.append((unpack(k), unpack(v)))
    return unpack(m.group(1)), pairs
