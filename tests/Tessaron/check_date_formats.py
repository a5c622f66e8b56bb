"""Checks date-pattern output against Python's datetime and strftime.

Each input line: whole seconds and k (the instant is whole + k/1024 seconds
after 2001-01-01 00:00:00), then the text of every pattern of PATTERNS, all
separated by tabs. Prints OK or the first disagreement.
"""
import datetime
import sys

REFERENCE = datetime.datetime(2001, 1, 1)
LETTERS = "GyQqMLWwdDEeahHKkmsS"
SHORT_MONTHS = ["Jan", "Feb", "Mar", "April", "May", "Jun", "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"]
SHORT_DAYS = ["Sun", "Mon", "Tues", "Wed", "Thurs", "Fri", "Sat"]


def patterns():
    out = []
    for letter in LETTERS:
        for n in range(1, (13 if letter == "S" else 7)):
            out.append(letter * n)
    return out


def number(value, n, two_only=True):
    return "%02d" % value if n == 2 else str(value)


def render(letter, n, t, k):
    year = t.year
    if letter == "G":
        return {1: "AD", 2: "AD", 3: "AD", 4: "Anno Domini", 5: "A"}.get(n, "")
    if letter == "y":
        if n == 1:
            return t.strftime("%Y").lstrip("0") or "0"
        if n == 2:
            return t.strftime("%y")
        return str(year).zfill(n)
    if letter in "Qq":
        q = (t.month - 1) // 3 + 1
        if n <= 2:
            return "%02d" % q
        if n == 3:
            return "Q%d" % q
        if n == 4:
            return "%d%s quarter" % (q, {1: "st", 2: "nd", 3: "rd", 4: "th"}[q])
        return ""
    if letter in "ML":
        if n <= 2:
            return t.strftime("%m")
        full = t.strftime("%B")
        return {3: SHORT_MONTHS[t.month - 1], 4: full, 5: full[0]}.get(n, "")
    if letter == "W":
        first = t.replace(day=1)
        mondays = sum(1 for d in range(t.day) if (first + datetime.timedelta(days=d)).weekday() == 0)
        return str(mondays) if n == 1 else ""
    if letter == "w":
        return number(int(t.strftime("%W")), n)
    if letter == "d":
        return t.strftime("%d") if n == 2 else str(t.day)
    if letter == "D":
        doy = int(t.strftime("%j"))
        return t.strftime("%j") if n == 3 else number(doy, n)
    if letter in "Ee":
        full = t.strftime("%A")
        if n <= 3:
            return SHORT_DAYS[(t.weekday() + 1) % 7]
        return {4: full, 5: full[0]}.get(n, "")
    if letter == "a":
        return t.strftime("%p")
    if letter == "h":
        return t.strftime("%I") if n == 2 else str(int(t.strftime("%I")))
    if letter == "H":
        return t.strftime("%H") if n == 2 else str(t.hour)
    if letter == "K":
        return number(t.hour % 12, n)
    if letter == "k":
        return number(t.hour + 1, n)
    if letter == "m":
        return t.strftime("%M") if n == 2 else str(t.minute)
    if letter == "s":
        return t.strftime("%S") if n == 2 else str(t.second)
    if letter == "S":
        digits = min(n, 9)
        return str(k * 10 ** digits // 1024).zfill(digits) + "0" * (n - digits)
    raise ValueError(letter)


def main(path):
    names = patterns()
    lines = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            whole, k = int(fields[0]), int(fields[1])
            t = REFERENCE + datetime.timedelta(seconds=whole)
            got = fields[2:]
            if len(got) != len(names):
                print("line %d: %d texts, expected %d" % (lines + 1, len(got), len(names)))
                return
            for name, text in zip(names, got):
                want = render(name[0], len(name), t, k)
                if text != want:
                    print("%s at %s +%d/1024: got %r, expected %r" % (name, t.isoformat(), k, text, want))
                    return
            lines += 1
    print("OK" if lines > 0 else "no lines")


if __name__ == "__main__":
    main(sys.argv[1])
