#!/usr/bin/python3
"""Send commands to a QEMU human monitor on a unix socket, one after the other.

Usage: monitor.py SOCKET COMMAND...

Each command waits for the monitor's prompt before the next is sent, so a
"screendump F" has written F by the time the next command goes. The monitor's
replies are printed without the echo of the commands. Exit 1 when the socket
cannot be reached or a prompt does not come within 30 s.
"""
import socket
import sys
import time

PROMPT = b"(qemu) "


def read_until_prompt(sock, deadline):
    data = b""
    while not data.endswith(PROMPT):
        if time.monotonic() > deadline:
            sys.exit(f"monitor.py: no prompt from the monitor; got {data[-200:]!r}")
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            sys.exit("monitor.py: the monitor closed the connection")
        data += chunk
    return data


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(0.5)
    deadline = time.monotonic() + 30
    while True:
        try:
            sock.connect(sys.argv[1])
            break
        except OSError as e:
            if time.monotonic() > deadline:
                sys.exit(f"monitor.py: cannot reach {sys.argv[1]}: {e}")
            time.sleep(0.1)
    read_until_prompt(sock, deadline)
    for command in sys.argv[2:]:
        sock.sendall(command.encode() + b"\n")
        reply = read_until_prompt(sock, time.monotonic() + 30)
        # The monitor echoes the line as typed (with cursor movements); keep what follows it.
        lines = reply[: -len(PROMPT)].decode("utf-8", "replace").splitlines()[1:]
        for line in lines:
            if line.strip():
                print(line)
    sock.close()


if __name__ == "__main__":
    main()
