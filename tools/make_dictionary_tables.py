#!/usr/bin/env python3
"""Writes the link library's built-in dictionary tables.

The names are composed from the word lists below into plausible kernel-
language names; they are ours, not any kernel's. The script refuses to write
a table that misses the required sizes, groups, anchors, order, uniqueness or
the 53-byte ASCII limit.

Usage: tools/make_dictionary_tables.py [output.cpp]
"""
import sys

OUT = "Tessaron/libsrc/text/TSBuiltinDictionaryTables.cpp"

NOUNS = """Abelian Accumulate Action Adjacency Algebra Alignment Amplitude Anchor Angle Animation Annotation
Answer Append Apply Arc Area Argument Array Arrow Aspect Assumption Atom Attribute Audio Axis Background Band
Bar Base Basis Bell Bernoulli Bezier Binary Binding Binomial Bit Block Border Boundary Box Branch Bubble Buffer
Button Byte Cache Calendar Cell Center Chain Channel Character Chart Check Circle Class Clause Clock Cluster Code
Coefficient Color Column Combinator Comment Complement Component Compose Condition Cone Conjugate Connection
Constant Constraint Context Contour Control Coordinate Copy Count Cover Cube Curve Cycle Cylinder Data Date Decimal
Degree Delimiter Delta Density Depth Derivative Design Determinant Diagonal Dialog Difference Digit Dimension
Direction Disk Distance Distribution Document Domain Dot Drop Dynamic Edge Eigen Element Ellipse Encoding Entity
Entry Equation Error Event Expression Extent Face Factor Field File Filling Filter Flat Fold Font Form Format
Fourier Frame Function Gamma Gate Gauge Graph Grid Group Handler Hash Head Height Highlight Histogram Hold Hyper
Icon Identity Image Index Inset Integer Integral Interval Inverse Item Joint Kernel Key Label Lattice Layer Layout
Length Level Lexical Light Limit Line Link List Local Log Loop Manifold Map Margin Mark Mask Matrix Mean Measure
Menu Mesh Message Method Mode Model Module Moment Monitor Name Network Node Noise Norm Notebook Number Object
Offset Operator Option Orbit Order Orientation Outline Output Packet Padding Page Palette Panel Parameter Part
Partition Path Pattern Permutation Piece Pixel Plane Plot Point Polygon Polynomial Position Power Precision
Prime Probability Process Product Profile Projection Property Quantity Quantile Query Queue Radius Random Range
Rank Rate Ratio Real Record Rectangle Reduce Region Relation Remove Render Replace Resource Result Ring Root
Rotation Row Rule Sample Scale Scheme Score Script Section Segment Selection Sequence Series Set Shape Signal
Simplex Size Slider Slot Solve Sort Sound Source Space Span Sphere Spline Split Square Stack State Step Stream
String Structure Style Subset Sum Surface Symbol System Table Tag Tensor Term Test Text Texture Thread Tick Time
Token Tooltip Total Trace Transform Tree Triangle Tuple Type Unit Value Variable Vector Vertex View Volume Wave
Weight Width Window Word Zone""".split()

VERBS = """Abort Accept Add Align Apply Assert Begin Break Build Call Cancel Catch Check Clear Close Collect Combine
Compile Compute Connect Convert Create Decode Define Delete Delta Detect Divide Draw Drop Encode End Evaluate Expand
Export Extract Find Fit Flatten Fold Format Gather Generate Get Import Insert Integrate Join Keep Load Locate Make
Map Match Merge Minimize Move Nest Normalize Open Order Parse Partition Permute Pick Plot Print Put Read Reduce
Release Remove Rename Replace Reset Resolve Reverse Rotate Run Save Scan Select Send Set Show Simplify Solve Sort
Split Start Stop Submit Take Test Throw Toggle Trace Transpose Trim Union Unset Update Use Write""".split()


def fail(message):
    sys.stderr.write("make_dictionary_tables: " + message + "\n")
    sys.exit(1)


def ci(name):
    return name.lower()


def between(names, first, last):
    return [n for n in names if ci(first) < ci(n) < ci(last)]


def pick(candidates, count, first, last):
    """count names in case-insensitive order, the anchors at both ends."""
    seen = {ci(first), ci(last)}
    pool = []
    for n in sorted(between(candidates, first, last), key=ci):
        if ci(n) not in seen:
            seen.add(ci(n))
            pool.append(n)
    need = count - 2
    if len(pool) < need:
        fail("only %d names between %s and %s, %d needed" % (len(pool), first, last, need))
    # Spread the choice over the whole range so every letter is present.
    step = len(pool) / need
    chosen = [pool[int(i * step)] for i in range(need)]
    return [first] + chosen + [last]


def plain_names():
    names = set()
    for a in NOUNS:
        for b in NOUNS:
            if a != b:
                names.add(a + b)
        for v in VERBS:
            names.add(v + a)
    for v in VERBS:
        names.add(v)
    for a in NOUNS:
        names.add(a)
    return sorted(names)


def build_symbols():
    plain = pick(plain_names(), 4097, "AbelianGroup", "ZTransform")
    dollar_pool = ["$" + n for n in plain_names()]
    dollar = pick(dollar_pool, 168, "$Aborted", "$VersionNumber")

    def context_group(context, count, dollars):
        locals_ = sorted({a + b for a in VERBS[:40] for b in NOUNS[::7]}, key=ci)
        plain_part = locals_[: count - dollars]
        dollar_part = sorted({"$" + n for n in NOUNS[3::11]}, key=ci)[:dollars]
        if len(plain_part) + len(dollar_part) != count:
            fail("context %s: not enough names" % context)
        return [context + "`" + n for n in sorted(plain_part, key=ci) + sorted(dollar_part, key=ci)]

    own = context_group("Tessaron", 44, 6)
    front = context_group("FrontEnd", 176, 12)
    rows = plain + dollar + own + front + ["System`$InterfaceEnvironment"]
    return rows, (plain, dollar, own, front)


def build_strings(symbols):
    texts = set()
    texts.add("$$Failure")
    texts.add("zvar")
    texts.add("FrontEnd`Private`GetUpdatedSymbolContexts[]")
    for c in ["BoxForm", "Developer", "System", "Global", "FrontEnd", "Tessaron", "Internal", "Private",
              "Experimental", "Parallel", "Compile", "Graphics", "Notebook", "Format", "Image", "Sound",
              "Language", "Utilities", "PacletManager", "Documentation"]:
        texts.add(c + "`")
    for s in symbols:
        if "`" not in s:
            texts.add(s)
    for s in plain_names():
        if len(texts) >= 6300:
            break
        texts.add(s)
    ordered = sorted(texts, key=lambda t: t.encode("ascii"))
    # Keep the anchors at both ends and trim from the middle.
    body = [t for t in ordered if t.encode() > b"$Aborted" and t.encode() < b"zvar"]
    need = 6212 - 3
    if len(body) < need:
        fail("only %d strings" % (len(body) + 3))
    rows = ["$$Failure", "$Aborted"] + body[:need] + ["zvar"]
    return sorted(rows, key=lambda t: t.encode("ascii"))


def check_text(rows, what):
    if len(set(rows)) != len(rows):
        fail(what + ": duplicate texts")
    for r in rows:
        if len(r.encode("ascii", "replace")) > 53 or not all(0x20 < ord(ch) < 0x7F for ch in r):
            fail(what + ": text not short printable ASCII: " + r)


def check(symbols, groups, strings):
    plain, dollar, own, front = groups
    if len(symbols) != 4486:
        fail("symbol table has %d rows" % len(symbols))
    check_text(symbols, "symbols")
    if [len(plain), len(dollar), len(own), len(front)] != [4097, 168, 44, 176]:
        fail("symbol groups have the wrong sizes")
    anchors = {1: "AbelianGroup", 4097: "ZTransform", 4098: "$Aborted", 4265: "$VersionNumber",
               4486: "System`$InterfaceEnvironment"}
    for code, text in anchors.items():
        if symbols[code - 1] != text:
            fail("symbol %d is %s, not %s" % (code, symbols[code - 1], text))
    for group in (plain, dollar):
        if [ci(n) for n in group] != sorted(ci(n) for n in group):
            fail("symbol group out of order")
    for group in (own, front):
        local = [n.split("`", 1)[1] for n in group]
        key = [(l.startswith("$"), ci(l)) for l in local]
        if key != sorted(key):
            fail("context group out of order")
    if len(strings) != 6212:
        fail("string table has %d rows" % len(strings))
    check_text(strings, "strings")
    if strings[0] != "$$Failure" or strings[1] != "$Aborted" or strings[6211] != "zvar":
        fail("string anchors misplaced")
    if [s.encode() for s in strings] != sorted(s.encode() for s in strings):
        fail("strings out of byte order")
    for needed in ("BoxForm`", "Developer`", "FrontEnd`Private`GetUpdatedSymbolContexts[]"):
        if needed not in strings:
            fail("string table lacks " + needed)


def cpp_text(t):
    return '"' + t.replace("\\", "\\\\").replace('"', '\\"') + '"'


def table_lines(name, rows, first_code):
    """One table: the texts back to back, each ended by a NUL and commented
    with its code, then where each text begins."""
    texts = "k%sTexts" % name
    offsets = "k%sOffsets" % name
    lines = ["constexpr char %s[] =" % texts]
    lines += ['    %s\\0"  // %d' % (cpp_text(t)[:-1], first_code + i) for i, t in enumerate(rows)]
    lines[-1] = lines[-1].replace('\\0"  //', '\\0";  //', 1)
    starts, at = [], 0
    for t in rows:
        starts.append(at)
        at += len(t.encode("ascii")) + 1
    lines.append("constexpr uint32_t %s[] = {" % offsets)
    for i in range(0, len(starts), 12):
        lines.append("    " + ", ".join(str(n) for n in starts[i:i + 12]) + ",")
    lines.append("};")
    return lines


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else OUT
    symbols, groups = build_symbols()
    strings = build_strings(symbols)
    check(symbols, groups, strings)
    lines = ["// Generated by tools/make_dictionary_tables.py; do not edit.",
             "// Built-in dictionary tables of this library (our own names).",
             "// Each table is its texts back to back with where each begins, not a",
             "// table of addresses: the program is position-independent, and every page",
             "// of addresses would be rewritten by the loader at every start.",
             '#include "TSStringDictionary.h"', "", "namespace {", ""]
    lines += table_lines("Symbol", symbols, 1)
    lines += [""]
    lines += table_lines("String", strings, 0)
    lines += ["", "}  // namespace", "",
              "const TSBuiltinDictionaryTable TSBuiltinSymbolDictionaryTable{kSymbolTexts, kSymbolOffsets, %d, 1};"
              % len(symbols),
              "const TSBuiltinDictionaryTable TSBuiltinStringDictionaryTable{kStringTexts, kStringOffsets, %d, 0};"
              % len(strings), ""]
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
