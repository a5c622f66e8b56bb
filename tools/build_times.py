#!/usr/bin/env python3
"""Sums the log of tools/timed-launcher.sh by target (CPU seconds, user +
system) and lists the costliest compiler and linker runs.

Usage: build_times.py LOG [COUNT]"""
import collections
import re
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    targets = collections.Counter()
    runs = []
    for line in open(sys.argv[1]):
        parts = line.split(None, 3)
        if len(parts) < 4:
            continue  # a run that failed leaves /usr/bin/time's own message
        user, system, _, output = parts
        output = output.strip()
        cpu = float(user) + float(system)
        target = re.search(r"CMakeFiles/([^/]+)\.dir", output)
        name = target.group(1) if target else output.rsplit("/", 1)[-1]
        if name.endswith("_benchmark"):
            name = "(benchmarks)"
        elif name.endswith("_fuzz") or name == "ks_fuzz_replay":
            name = "(fuzz replays)"
        elif not target:
            name = "(links of other programs)"
        targets[name] += cpu
        runs.append((cpu, output))
    for name, cpu in targets.most_common(20):
        print(f"{cpu:8.1f} s  {name}")
    print(f"{sum(targets.values()):8.1f} s  in all, {len(runs)} runs")
    print("costliest runs:")
    for cpu, output in sorted(runs, reverse=True)[:count]:
        print(f"{cpu:8.1f} s  {output}")


if __name__ == "__main__":
    main()
