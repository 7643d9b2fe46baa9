#!/usr/bin/env python3
"""Control the simulated bike (telhub-bike) through its socket.

    bikectl.py [--root DIR] COMMAND WORDS...   one command, its answer line
    bikectl.py [--root DIR]                    commands from standard input

The root defaults to $TELHUB_ROOT; the socket is <root>/sim/bike.sock. Each
command is sent as one line and answered with one line, printed as it came.
Exit status: 0, or 1 when an answer starts with "error" or "timeout", 2 when
the bike cannot be reached. Commands (see sim/bike/bike.hpp):

    send <port> <hex>             answer <node> <key> <hex>|silent|table
    fault <port> <kind> [args]    baud <port> <rate>|0|port
    wait <port> <hex-prefix> <ms> log <port>
    state                         node <n> <knob> [args]
    app <key> [<hex>|-] [<dst>]   a frame from the phone app (node 4) on
                                  ttyHSL2; prints the box's answer package
                                  decoded (dst, src, key, n, data)

Node knobs: silent on|off, late <ms>, to <node>|asker, stray <hex>|off, and
for the motor controller (node 1) ride on|off. `state` shows the bike too:
bike.locked, bike.light, bike.speed (km/h), bike.cadence, bike.odo, bike.soc.

The MCU (node 7, ttyHSL2) knobs: short <key>|off, late <key> <ms>,
voltage <v> [<charging>], mac <hex12>|silent, badcrc on|off, link on|off,
phone <hex> (a phone message to the box now), status on|off,
wdt-scale <factor>. `state` adds mcu.acc, mcu.acc_cmds, mcu.wdt, mcu.pings,
mcu.expiries, mcu.link, mcu.mac, mcu.reboots, mcu.disconnects, mcu.forwarded.
"""
import os
import socket
import sys


def request(path, line, timeout):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        sock.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer.decode(errors="replace").rstrip("\r\n")


def main(argv):
    root = os.environ.get("TELHUB_ROOT", "")
    if len(argv) >= 2 and argv[0] == "--root":
        root, argv = argv[1], argv[2:]
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if not root:
        print("bikectl: set TELHUB_ROOT or pass --root DIR", file=sys.stderr)
        return 2
    path = os.path.join(root, "sim", "bike.sock")
    lines = [" ".join(argv)] if argv else (line.strip() for line in sys.stdin)
    status = 0
    for line in lines:
        if not line:
            continue
        # A wait may take its whole time-out; a garbage burst its wire time.
        try:
            answer = request(path, line, timeout=600)
        except OSError as error:
            print(f"bikectl: {path}: {error}", file=sys.stderr)
            return 2
        print(answer, flush=True)
        if answer.startswith(("error", "timeout")):
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
