"""Random command lines and how Python's shlex (POSIX mode) splits them.

Only the forms both splitters read alike: balanced quotes, backslashes
outside quotes, and inside double quotes only before '"' or '\\'.
One case a line: hex(text), the word count, then hex(word) per word ('-'
for an empty word)."""
import random
import shlex
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 17)
plain = "abcXYZ019-_.,:=+/@%"


def piece():
    kind = rng.randrange(6)
    if kind == 0:
        return "".join(rng.choice(plain) for _ in range(rng.randrange(1, 5)))
    if kind == 1:
        return "'" + "".join(rng.choice(plain + ' "\\\t') for _ in range(rng.randrange(0, 5))) + "'"
    if kind == 2:
        inner = ""
        for _ in range(rng.randrange(0, 5)):
            inner += rng.choice([rng.choice(plain + " '\t"), '\\"', "\\\\"])
        return '"' + inner + '"'
    if kind == 3:
        return "\\" + rng.choice(plain + " '\"\\")
    if kind == 4:
        return rng.choice([" ", "  ", "\t", " \t "])
    return rng.choice(plain)


for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 500):
    text = "".join(piece() for _ in range(rng.randrange(1, 9)))
    words = shlex.split(text, posix=True)
    print(text.encode().hex(), len(words), *[(w.encode().hex() or "-") for w in words])
