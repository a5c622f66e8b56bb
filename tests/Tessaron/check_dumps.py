"""Parses debug dumps with Python's XML parser.

Each input line is: <expected root tag> <expected child tags, comma separated
or '-'> <expected attributes, comma separated or '-'> <dump>. Every dump must
parse on its own, have that root, exactly those child elements in that order,
and exactly those attributes. Prints OK or the first disagreement.
"""
import sys
import xml.etree.ElementTree as ET


def main(path):
    with open(path, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    for line in lines:
        root_tag, children, attributes, dump = line.split(" ", 3)
        try:
            root = ET.fromstring(dump)
        except ET.ParseError as e:
            print(f"does not parse ({e}): {dump}")
            return
        want_children = [] if children == "-" else children.split(",")
        want_attributes = [] if attributes == "-" else attributes.split(",")
        got_children = [c.tag for c in root]
        if root.tag != root_tag:
            print(f"root {root.tag} != {root_tag}: {dump}")
            return
        if got_children != want_children:
            print(f"children {got_children} != {want_children}: {dump}")
            return
        if sorted(root.attrib) != sorted(want_attributes):
            print(f"attributes {sorted(root.attrib)} != {sorted(want_attributes)}: {dump}")
            return
        for child in root:
            if len(child) == 0 and not child.text and child.tag != "memoryPool":
                print(f"empty value in {child.tag}: {dump}")
                return
    print("OK")


main(sys.argv[1])
