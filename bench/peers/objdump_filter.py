#!/usr/bin/env python3
"""Keeps the J and JAL lines of a MIPS objdump listing whose word calls a symbol.

Usage: mips-linux-gnu-objdump -D -b binary -m mips:4300 -EB IMAGE | objdump_filter.py SYMBOLS.cod
Prints one line a call site, "name<TAB>0xOFFSET", in file order, then in symbol file order.
"""
import sys


def main():
    names_of = {}
    with open(sys.argv[1], "rb") as f:
        for line in f.read().replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n"):
            if len(line) < 2 or not (line[1:2].upper() == b"X" or line[:1] == b"$"):
                continue
            offset, _, name = line.partition(b",")
            digits = offset[1:] if offset[:1] == b"$" else offset[2:]
            target = (int(digits[:8], 16) >> 2) & 0x03FFFFFF
            for op in (0x08000000, 0x0C000000):
                names_of.setdefault(op + target, []).append(name)
    out = []
    for line in sys.stdin.buffer:
        # "    1008:\t0c000110 \tjal\t0x440"
        parts = line.split(b"\t")
        if len(parts) < 3 or parts[2] not in (b"j", b"jal"):
            continue
        word = int(parts[1], 16)
        names = names_of.get(word)
        if names:
            offset = int(parts[0].rstrip(b":"), 16)
            for name in names:
                out.append(b"%s\t0x%08X\n" % (name, offset))
    sys.stdout.buffer.write(b"".join(out))


if __name__ == "__main__":
    main()
