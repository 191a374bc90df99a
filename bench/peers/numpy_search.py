#!/usr/bin/env python3
"""The call search as a user would write it with numpy: isin over the image's words, then names.

Usage: numpy_search.py IMAGE SYMBOLS.cod
Prints one line a call site, "name<TAB>0xOFFSET", in file order, then in symbol file order.
"""
import sys

import numpy as np

from codfile import call_words


def main():
    image_path, cod_path = sys.argv[1], sys.argv[2]
    raw = np.fromfile(image_path, dtype=np.uint8)
    raw = raw[: len(raw) - len(raw) % 4].reshape(-1, 4)
    first = raw[0] if len(raw) else np.zeros(4, np.uint8)
    where = [i for i in range(4) if first[i] == 0x80]
    order = {0: [0, 1, 2, 3], 1: [1, 0, 3, 2], 2: [2, 3, 0, 1], 3: [3, 2, 1, 0]}[where[-1] if where else 0]
    words = np.ascontiguousarray(raw[:, order]).view(">u4").ravel()

    names_of = call_words(cod_path)

    keys = np.fromiter(names_of.keys(), dtype=np.uint32)
    hits = np.nonzero(np.isin(words, keys))[0]
    out = sys.stdout.buffer
    lines = []
    for index, word in zip(hits.tolist(), words[hits].tolist()):
        for name in names_of[word]:
            lines.append(b"%s\t0x%08X\n" % (name, index * 4))
    out.write(b"".join(lines))


if __name__ == "__main__":
    main()
