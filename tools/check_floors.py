#!/usr/bin/env python3
"""Checks that every file of the link library includes only from its own floor
or below, so the library still reads from the bottom up.

Floors, bottom up: include/ and utilities/ (the foundation), network/,
device/ (the framework; then one folder per world, which may use the
framework but not another world), text/, and api/, user/ and log/ (one
floor). Only the table of built-in worlds in device/ may name the world
folders. Includes are written with bare file names, so a header is found by
its name in the tree (and by the folders named before it, if any).

Usage: check_floors.py [LIBSRC]   (prints one line per step back down; exit 1)
"""
import os
import re
import sys

FLOOR = {"include": 0, "utilities": 0, "network": 1, "device": 2, "text": 3,
         "api": 4, "user": 4, "log": 4}
# The one file of the device framework allowed to name the world folders.
WORLD_TABLE = "TSBuiltinWorlds"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room(relpath):
    """(top folder, world folder or None) of a path below libsrc."""
    parts = relpath.split(os.sep)
    top = parts[0]
    world = parts[1] if top == "device" and len(parts) > 2 else None
    return top, world


def main():
    libsrc = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "Tessaron", "libsrc")
    libsrc = os.path.normpath(libsrc)
    headers = {}
    sources = []
    for dirpath, _, files in os.walk(libsrc):
        for name in files:
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), libsrc)
            top, _ = room(rel)
            if top not in FLOOR:
                print(f"{rel}: folder '{top}' has no floor")
                return 1
            if name.endswith(".h"):
                headers.setdefault(name, []).append(rel)
            sources.append(rel)

    faults = []
    for name, places in sorted(headers.items()):
        if len(places) > 1:
            faults.append(f"{name}: more than one header of this name: {', '.join(places)}")

    for rel in sorted(sources):
        # Tests beside the code may reach anywhere: they are not the library.
        if re.search(r"_(test|benchmark|fuzz)\.(cpp|c)$", rel):
            continue
        top, world = room(rel)
        stem = os.path.splitext(os.path.basename(rel))[0]
        with open(os.path.join(libsrc, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                # "intraprocess/TSIntraProcessCore.h" names its folder too.
                name = m.group(1)
                places = [p for p in headers.get(os.path.basename(name), [])
                          if ("/" + p).endswith("/" + name)]
                if not places:
                    continue
                target = places[0]
                ttop, tworld = room(target)
                where = f"{rel}:{number}: includes {target}"
                if FLOOR[ttop] > FLOOR[top]:
                    faults.append(f"{where} (floor '{ttop}' is above '{top}')")
                elif ttop == "device" and top == "device" and tworld is not None \
                        and tworld != world and not (world is None and stem == WORLD_TABLE):
                    faults.append(f"{where} (another world's folder)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) step back down the library's floors")
        return 1
    print("floors: every include is from its own floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
