"""Checks the two entries of the link-log example.

Input: the time before and after (seconds since 1970), the process id, then
the log file's text. The file must hold exactly the write entry of
f[x, 2, 1.50000] and the read entry of 5, each stamped on the 12-hour clock
within the window. Prints OK or what differs.
"""
import datetime
import re
import sys


def main(path):
    with open(path, encoding="utf-8") as f:
        before = float(f.readline())
        after = float(f.readline())
        pid = f.readline().strip()
        text = f.read()
    entry = re.compile(r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{4})<(\d+),(write| read)>: (.*)$")
    lines = [line for line in text.split("\n") if line]
    if len(lines) != 2 or not text.startswith("\n"):
        print("expected a leading break and two entries, got %r" % text)
        return
    wanted = [("write", "f[x, 2, 1.50000]"), (" read", "5")]
    for line, (direction, body) in zip(lines, wanted):
        m = entry.match(line)
        if not m:
            print("not an entry: %r" % line)
            return
        if m.group(8) != pid or m.group(9) != direction or m.group(10) != body:
            print("wrong entry %r" % line)
            return
        hour12 = int(m.group(4))
        if not 1 <= hour12 <= 12:
            print("hour not on the 12-hour clock: %r" % line)
            return
        ok = False
        # The stamp, taken as either half of the day, must fall in the window.
        for offset in (0, 12):
            hour = hour12 % 12 + offset
            try:
                stamp = datetime.datetime(int(m.group(1)), int(m.group(2)), int(m.group(3)), hour,
                                          int(m.group(5)), int(m.group(6)), int(m.group(7)) * 100)
            except ValueError:
                continue
            seconds = stamp.timestamp()
            if before - 0.001 <= seconds <= after + 0.001:
                ok = True
        if not ok:
            print("stamp outside the window: %r" % line)
            return
    print("OK")


if __name__ == "__main__":
    main(sys.argv[1])
