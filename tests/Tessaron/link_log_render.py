#!/usr/bin/env python3
"""Checks a link log file against an independent rendering of its entries.

The input file is JSON:
  {"mode": "render", "pid": N, "entries": [{"dir": "write"|" read", "expr": E}, ...], "log": TEXT}
  {"mode": "example", "pid": N, "before": T0, "after": T1, "log": TEXT,
   "bodies": [["write", "f[x, 2, 1.50000]"], [" read", "5"]]}

E is ["sym", text] | ["str", text] | ["int", n] | ["real", x] | ["fn", head, [E...]]
| ["cfn", E, [E...]] (a function whose head is an expression).

"render" rebuilds the whole file from the log format: a line break before
the first write to the file, each entry at the start of a line with its
header "yyyy-MM-dd hh:mm:ss.SSSS<pid,write>: " (or "<pid, read>: "), the body
wrapped at 80 columns (a line feed inside a string counts as a character).
Time stamps are compared by shape only. "example" checks that the log holds
exactly the given entries, with the process id and 12-hour time stamps
inside the [before, after] window (seconds since the epoch).
Prints OK or the first disagreement.
"""
import datetime
import json
import re
import sys

MAX_COLUMNS = 80
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}"


def escape(text):
    out = []
    for ch in text:
        cp = ord(ch)
        if 32 <= cp <= 127 or cp == 10:
            out.append(ch)
        elif cp < 256:
            out.append("\\%03o" % cp)
        elif cp < 65536:
            out.append("\\:%04X" % cp)
        else:
            out.append("\\|%06X" % cp)
    return "".join(out)


def render(e):
    kind = e[0]
    if kind == "sym":
        return escape(e[1])
    if kind == "str":
        return '"' + escape(e[1]) + '"'
    if kind == "int":
        return str(e[1])
    if kind == "real":
        return "%#g" % e[1]
    if kind == "fn":
        head, args = e[1], e[2]
        is_list = head == "List"
        if not args:
            return "{}" if is_list else head + "[]"
        inner = ", ".join(render(a) for a in args)
        return "{" + inner + "}" if is_list else head + "[" + inner + "]"
    if kind == "cfn":
        return render(e[1]) + "[" + ", ".join(render(a) for a in e[2]) + "]"
    raise ValueError("unknown kind %r" % kind)


def expected_file(pid, entries):
    out = ["\n"]  # the first write to a file starts with a line break
    column = 0
    placeholder = "T" * 24
    for entry in entries:
        if column != 0:
            out.append("\n")
        header = "%s<%d,%s>: " % (placeholder, pid, entry["dir"])
        out.append(header)
        column = len(header)
        for ch in render(entry["expr"]):
            out.append(ch)
            column += 1
            if column == MAX_COLUMNS:
                out.append("\n")
                column = 0
    return "".join(out)


def check_render(data):
    pid = data["pid"]
    actual = re.sub(STAMP + r"(?=<%d,)" % pid, "T" * 24, data["log"])
    expected = expected_file(pid, data["entries"])
    if actual == expected:
        return "OK"
    at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
    return "differs at %d (lengths %d, %d):\nactual   %r\nexpected %r" % (
        at, len(actual), len(expected), actual[max(0, at - 120):at + 60], expected[max(0, at - 120):at + 60])


def check_example(data):
    pid = data["pid"]
    log = data["log"]
    pattern = r"\n" + "".join(
        r"(%s)<%d,%s>: %s" % (STAMP, pid, re.escape(d), re.escape(b)) + (r"\n" if i + 1 < len(data["bodies"]) else "")
        for i, (d, b) in enumerate(data["bodies"]))
    m = re.fullmatch(pattern, log)
    if not m:
        return "log does not match %r: %r" % (pattern, log)
    before = datetime.datetime.fromtimestamp(data["before"]) - datetime.timedelta(milliseconds=1)
    after = datetime.datetime.fromtimestamp(data["after"]) + datetime.timedelta(milliseconds=1)
    for stamp in m.groups():
        day, clock = stamp.split(" ")
        hh, mm, rest = clock.split(":")
        hour12 = int(hh)
        if not 1 <= hour12 <= 12:
            return "hour %s is not on a 12-hour clock" % hh
        ok = False
        for hour in {hour12 % 12, hour12 % 12 + 12}:
            when = datetime.datetime.strptime("%s %02d:%s:%s" % (day, hour, mm, rest), "%Y-%m-%d %H:%M:%S.%f")
            if before <= when <= after:
                ok = True
        if not ok:
            return "stamp %s outside %s .. %s" % (stamp, before, after)
    return "OK"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    print(check_render(data) if data["mode"] == "render" else check_example(data))


if __name__ == "__main__":
    main()
