#!/usr/bin/python3
"""Check a QEMU serial console log for expected lines.

Usage: match.py PATTERNS LOG
       match.py --clean LOG     print the log as matched (for people)

PATTERNS has one pattern a line, "KIND<TAB>TEXT", KIND being
  F  a fixed string that some console line must contain,
  R  a Python regular expression that some console line must match (re.search),
  X  a fixed string that must not appear (a crash marker),
  G  a fixed string after which waiting longer is pointless: once it has
     appeared, anything expected that is still missing won't come.
F and R patterns must be seen in the order given; one line may satisfy
several in a row. Escape sequences and carriage returns are stripped first,
and long runs of blanks (the firmware's menus paint whole screens) shortened.

Exit 0 when all were seen, 1 when one is missing, 2 on a crash marker,
3 when one is missing after a G line; the reason is printed on stdout.
"""
import re
import sys

ESCAPES = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Z0-9])|\r")
BLANKS = re.compile(r" {16,}")


def clean(raw):
    return BLANKS.sub("  ", ESCAPES.sub("", raw.decode("utf-8", "replace")))


def main():
    if sys.argv[1] == "--clean":
        with open(sys.argv[2], "rb") as f:
            sys.stdout.write(clean(f.read()))
        return 0
    pats = [l.rstrip("\n").split("\t", 1) for l in open(sys.argv[1], encoding="utf-8")]
    bad = [text for kind, text in pats if kind == "X"]
    stop = [text for kind, text in pats if kind == "G"]
    want = [(kind, text, re.compile(text) if kind == "R" else None)
            for kind, text in pats if kind in ("F", "R")]
    with open(sys.argv[2], "rb") as f:
        lines = clean(f.read()).split("\n")

    def seen(w, line):
        return w[1] in line if w[0] == "F" else w[2].search(line)

    k = 0
    gave_up = None
    for line in lines:
        for text in bad:
            if text in line:
                print("crash marker:", line.strip())
                return 2
        while k < len(want) and seen(want[k], line):
            k += 1
        if gave_up is None and k < len(want) and any(t in line for t in stop):
            gave_up = line.strip()
    if k < len(want) and gave_up is not None:
        print("not seen before '%s': %s" % (gave_up, want[k][1]))
        return 3
    if k < len(want):
        print("not seen:", want[k][1])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
