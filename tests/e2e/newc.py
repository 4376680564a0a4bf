#!/usr/bin/python3
"""An independent newc cpio packer, written from the published "070701" format and the stub's
rules for its generated archives, to predict the archives' bytes (and so their SHA-256):

  every header field eight lower-case hex digits; inode numbers from 1 in record order; one
  link; uid, gid, mtime and device numbers 0; each record (header and name, then data) padded
  with zeros to a multiple of 4 bytes; first a directory record for each parent of TARGET
  (mode 040555), then TARGET itself (040000 | DIR_MODE), then one record per file
  (0100000 | FILE_MODE) named TARGET/NAME, then the trailer TRAILER!!! (its name size written
  0000000B).

Usage:
  newc.py dir OUT TARGET DIR_MODE FILE_MODE SRC [--match SUFFIX] [--exclude SUFFIX]
      the regular files of the directory SRC whose names do not start with ".", are ASCII,
      at most 255 characters, end with SUFFIX and not with the excluded one (ASCII case
      ignored), in code-unit order; writes nothing and prints "empty" when none is left
  newc.py literal OUT TARGET DIR_MODE FILE_MODE NAME SRC
      the one file SRC as TARGET/NAME
Modes are octal.
"""
import os
import sys


def header(ino, mode, size, namesize, upper=False):
    fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, namesize, 0]
    fmt = "%08X" if upper else "%08x"
    return b"070701" + b"".join((fmt % f).encode() for f in fields)


def pad(b):
    return b + bytes(-len(b) % 4)


def archive(target, dir_mode, file_mode, files):
    out, ino = b"", 1
    parts = target.split("/")
    dirs = [("/".join(parts[:i + 1]), 0o555) for i in range(len(parts) - 1) if parts[i]]
    dirs.append((target, dir_mode))
    for name, mode in dirs:
        out += pad(header(ino, 0o40000 | mode, 0, len(name) + 1) + name.encode() + b"\0")
        ino += 1
    for name, data in files:
        full = f"{target}/{name}".encode()
        out += pad(header(ino, 0o100000 | file_mode, len(data), len(full) + 1) + full + b"\0")
        out += pad(data)
        ino += 1
    return out + pad(header(0, 0, 0, 11, upper=True) + b"TRAILER!!!\0")


def wanted(name, match, exclude):
    low = name.lower()
    return (not name.startswith(".") and name.isascii() and len(name) <= 255 and
            (match is None or low.endswith(match.lower())) and
            (exclude is None or not low.endswith(exclude.lower())))


def main(argv):
    if len(argv) < 7:
        print(__doc__)
        return 2
    cmd, out, target = argv[1], argv[2], argv[3]
    dir_mode, file_mode = int(argv[4], 8), int(argv[5], 8)
    if cmd == "literal":
        files = [(argv[6], open(argv[7], "rb").read())]
    elif cmd == "dir":
        src, rest = argv[6], argv[7:]
        opts = dict(zip(rest[::2], rest[1::2]))
        names = [n for n in os.listdir(src) if os.path.isfile(os.path.join(src, n)) and
                 wanted(n, opts.get("--match"), opts.get("--exclude"))]
        # Code-unit order: Python orders str by code point, the same for ASCII.
        files = [(n, open(os.path.join(src, n), "rb").read()) for n in sorted(names)]
        if not files:
            print("empty")
            return 0
    else:
        print(__doc__)
        return 2
    with open(out, "wb") as f:
        f.write(archive(target, dir_mode, file_mode, files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
