#!/usr/bin/env python3
"""Keeps the J and JAL lines of a MIPS objdump listing whose word calls a symbol.

Usage: mips-linux-gnu-objdump -D -b binary -m mips:4300 -EB IMAGE | objdump_filter.py SYMBOLS.cod
Prints one line a call site, "name<TAB>0xOFFSET", in file order, then in symbol file order.
"""
import sys

from codfile import call_words


def main():
    names_of = call_words(sys.argv[1])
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
