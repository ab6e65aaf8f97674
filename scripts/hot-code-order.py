#!/usr/bin/env python3
"""Turns a profile of the idle daemon into the daemon's hot-code order file.

Usage: hot-code-order.py <profile executable> <hot-<pid>.txt> <order file to write>

The profile (cmake/hot_code_recorder.cpp) lists each address the daemon ran with a bit per
minute of its life. Code run after the first three minutes (start-up, enrollment and the
start-up patch scan) and before the last one (which may hold the stop) is what the idle daemon
keeps running, every minute or every few minutes. The list names, by their sections, first
the functions only the first minutes ran (start-up: the daemon releases its read-only pages once
it is ready, and what the first cycles run after that then comes back from one stretch of code),
then the idle daemon's (`.text.<symbol>`), then the idle functions' exception tables
(`.gcc_except_table.<symbol>`); the linker places each list after the code it does not name.
Names are sorted within each list, so that a new profile changes few lines.
"""
import subprocess
import sys
from bisect import bisect_right

SKIP_MINUTES = 3


def functions(exe):
    out = subprocess.run(["nm", "--defined-only", "-S", exe], capture_output=True, text=True,
                         check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in "tTwWi":
            continue
        addr, size = int(parts[0], 16), int(parts[1], 16)
        if size > 0:
            table.append((addr, size, parts[3]))
    table.sort()
    return table


def main():
    exe, profile, order = sys.argv[1:4]
    table = functions(exe)
    starts = [t[0] for t in table]
    minutes = {}
    last_minute = 64
    for line in open(profile):
        if line.startswith("# minute "):
            last_minute = int(line.split()[2])
        if line.startswith("#"):
            continue
        offset, bits = (int(x, 16) for x in line.split())
        i = bisect_right(starts, offset) - 1
        if i < 0 or offset >= table[i][0] + table[i][1]:
            continue
        minutes[table[i][0]] = minutes.get(table[i][0], 0) | bits
    # Every name of a hot function: the compiler may have merged identical functions into one
    # body with several names, and the body's section is named after one of them.
    names = {}
    for addr, size, name in table:
        names.setdefault(addr, []).append((name, size))
    idle = ((1 << last_minute) - 1) & ~((1 << SKIP_MINUTES) - 1)
    hot, start = [], []
    total = 0
    for addr, bits in minutes.items():
        listed = [n for n, _ in names[addr] if not n.endswith(".cold")]
        if bits & idle == 0:
            start += listed
            continue
        total += names[addr][0][1]
        hot += listed
    # A name that several bodies share (local functions of different files) goes where its
    # idle body goes.
    hot = sorted(set(hot))
    start = sorted(set(start) - set(hot))
    with open(order, "w") as f:
        for name in start:
            f.write(f".text.{name}\n")
        for name in hot:
            f.write(f".text.{name}\n")
        for name in hot:
            f.write(f".gcc_except_table.{name}\n")
    print(f"{len(hot)} names of hot functions, {total / 1024:.0f} KiB of code "
          f"(profile build), of {len(minutes)} functions run")


if __name__ == "__main__":
    main()
