#!/usr/bin/python3
"""Checks the stack protector in the image's objects: functions with local arrays call
__stack_chk_fail on a mismatch, while the entry point and stack_guard_init (which changes the
guard while it runs) carry no check. Usage: check_stack_protector.py OBJDUMP OBJECT..."""
import re
import subprocess
import sys


def functions(objdump, path):
    out = subprocess.run([objdump, "-dr", "--no-show-raw-insn", path], check=True,
                         capture_output=True, text=True).stdout
    current, body = None, []
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            if current:
                yield current, "\n".join(body)
            current, body = m.group(1), []
        elif current:
            body.append(line)
    if current:
        yield current, "\n".join(body)


def main():
    objdump, objects = sys.argv[1], sys.argv[2:]
    guarded, unguarded_required = set(), {"stub_entry": None, "stack_guard_init": None}
    for obj in objects:
        for name, body in functions(objdump, obj):
            checks = "__stack_chk_fail" in body
            if checks:
                guarded.add(name)
            for want in unguarded_required:
                if re.search(rf"(^|[^a-z_]){want}([^a-z_]|$)|\d{want}E", name):
                    unguarded_required[want] = checks
    for want, checks in unguarded_required.items():
        if checks is None:
            sys.exit(f"FAIL {want} not found in the objects")
        if checks:
            sys.exit(f"FAIL {want} carries a stack check")
    if not any("printf_internal" in n or "push_num" in n for n in guarded):
        sys.exit("FAIL the formatting engine (local buffers) carries no stack check")
    print(f"PASS stack protector: {len(guarded)} guarded functions; entry and guard seeding unguarded")


main()
