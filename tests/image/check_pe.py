#!/usr/bin/python3
"""Reads the stub's image with pefile (an independent PE reader) and checks what the firmware,
the signing tools and revocation policies rely on."""
import re
import sys

import pefile

EXPECTED_SECTIONS = [".text", ".rodata", ".data", ".sbat", ".zlmagic", ".reloc"]

# Assertion texts of checks that no host case can reach (the condition cannot fail while the
# allocator halts on exhaustion), yet would be logged if it did: they must be in the image as
# the stub's own texts.
UNREACHABLE_ASSERTION_TEXTS = [
    b"*cmdline",  # parse_profile_from_cmdline: the copy of non-NULL load options
]


def fail(msg):
    print(f"FAIL {msg}")
    sys.exit(1)


def section_bytes(pe, s):
    return s.get_data()[: s.Misc_VirtualSize]


def main():
    path = sys.argv[1]
    version = sys.argv[2] if len(sys.argv) > 2 else "262.2-1-karvo"
    pe = pefile.PE(path)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER

    if fh.Machine != 0xAA64:
        fail(f"machine 0x{fh.Machine:x}, expected 0xaa64")
    if oh.Magic != 0x20B:
        fail("not PE32+")
    if oh.Subsystem != 10:
        fail(f"subsystem {oh.Subsystem}, expected 10 (EFI application)")
    if not oh.DllCharacteristics & 0x100:
        fail("NX_COMPAT is not set")
    if oh.SectionAlignment != 4096:
        fail(f"section alignment {oh.SectionAlignment}")
    major, minor = (int(x) for x in re.match(r"(\d+)\.(\d+)", version).groups())
    if (oh.MajorImageVersion, oh.MinorImageVersion) != (major, minor):
        fail(f"image version {oh.MajorImageVersion}.{oh.MinorImageVersion}, expected {major}.{minor}")

    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    if names != EXPECTED_SECTIONS:
        fail(f"sections {names}, expected {EXPECTED_SECTIONS}")

    reloc = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    reloc_section = next(s for s in pe.sections if s.Name.startswith(b".reloc"))
    if reloc.Size == 0 or reloc.VirtualAddress != reloc_section.VirtualAddress:
        fail("base relocations are not in .reloc")
    imports = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imports.Size != 0:
        fail("the image has imports")

    by_name = dict(zip(names, pe.sections))
    sbat = section_bytes(pe, by_name[".sbat"]).rstrip(b"\0").decode()
    records = [line.split(",") for line in sbat.splitlines()]
    if len(records) != 4 or any(len(r) != 6 for r in records):
        fail(f"SBAT is not four records of six fields: {sbat!r}")
    if records[0][:2] != ["sbat", "1"]:
        fail(f"SBAT header record {records[0]}")
    if records[1][:2] != ["zelmora-stub", "1"] or records[1][4] != version:
        fail(f"stub SBAT record {records[1]}")
    if not records[2][0].startswith("zelmora-stub."):
        fail(f"distribution SBAT record {records[2]}")
    if records[3][:2] != ["uki", "1"]:
        fail(f"UKI SBAT record {records[3]}")

    magic = section_bytes(pe, by_name[".zlmagic"]).rstrip(b"\0").decode()
    if magic != f"#### LoaderInfo: zelmora-stub {version} ####":
        fail(f".zlmagic holds {magic!r}")

    rodata = section_bytes(pe, by_name[".rodata"])
    for text in UNREACHABLE_ASSERTION_TEXTS:
        if b"\0" + text + b"\0" not in rodata:
            fail(f"assertion text {text.decode()!r} is not in .rodata")

    for s in pe.sections:
        if s.VirtualAddress % 4096:
            fail(f"section {s.Name} is not page aligned")

    print(f"PASS PE headers and sections of {path}")


main()
