"""Reads a symbol file as Callsite 64 does, for the peer scripts: word -> names, in file order."""


def call_words(path):
    names_of = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\x1a")[0].replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n"):
            if len(line) < 2 or not (line[1:2].upper() == b"X" or line[:1] == b"$"):
                continue
            offset, _, name = line.partition(b",")
            digits = offset[1:] if offset[:1] == b"$" else offset[2:]
            target = (int(digits[:8], 16) >> 2) & 0x03FFFFFF
            for opcode in (0x08000000, 0x0C000000):
                names_of.setdefault(opcode + target, []).append(name)
    return names_of
