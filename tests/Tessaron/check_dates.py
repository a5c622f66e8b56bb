"""Checks calendar fields against Python's datetime.

Each input line: whole seconds, microseconds (since 2001-01-01 00:00:00),
then Year Month DayOfMonth DayOfYear Hour Minute Second SubSecond dayOfWeek
weekOfYear weekOfMonth as the library computed them. Prints OK or the first
disagreement.
"""
import datetime
import sys

REFERENCE = datetime.datetime(2001, 1, 1)


def expected(whole, micro):
    moment = REFERENCE + datetime.timedelta(seconds=whole, microseconds=micro)
    weekday = (moment.weekday() + 1) % 7  # Sunday 0
    first = moment.replace(day=1)
    mondays = sum(1 for d in range(moment.day)
                  if (first + datetime.timedelta(days=d)).weekday() == 0)
    return {
        "Year": moment.year, "Month": moment.month, "DayOfMonth": moment.day,
        "DayOfYear": moment.timetuple().tm_yday, "Hour": moment.hour,
        "Minute": moment.minute, "Second": moment.second,
        "SubSecond": micro / 1e6, "dayOfWeek": weekday,
        "weekOfYear": int(moment.strftime("%W")), "weekOfMonth": mondays,
    }


def main(path):
    names = ["Year", "Month", "DayOfMonth", "DayOfYear", "Hour", "Minute", "Second",
             "SubSecond", "dayOfWeek", "weekOfYear", "weekOfMonth"]
    count = 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            whole, micro = int(parts[0]), int(parts[1])
            got = dict(zip(names, parts[2:]))
            want = expected(whole, micro)
            for name in names:
                if name == "SubSecond":
                    ok = abs(float(got[name]) - want[name]) < 1e-4
                else:
                    ok = int(got[name]) == want[name]
                if not ok:
                    print(f"{whole}s {micro}us: {name} is {got[name]}, datetime says {want[name]}")
                    return
            count += 1
    print("OK" if count else "no cases")


main(sys.argv[1])
