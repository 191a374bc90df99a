#!/usr/bin/env bash
# Builds the cross-reference fixture from xref_main.c and xref_overlay.c, compiled for a VR4300
# without PIC and linked by xref.ld: the main code at RAM 0x80000400 from ROM offset 0x1000, the
# overlay at RAM 0x80400000 from ROM offset 0x8000. Writes xref.elf, xref.map (the linker's map),
# xref.nm, xref.cod (the T and t functions as a symbol file), xref.z64 and xref-checksums.txt.
# Needs gcc-mips-linux-gnu, binutils-mips-linux-gnu and python3.
#
# xref.z64 is a big-endian image of 0x101000 bytes: a 64-byte header, a block of our own bytes in
# place of the boot code at 0x40..0xFFF whose last four bytes make its CRC-32 that of CIC 6102's
# boot code, the code at its ROM offsets, and after the overlay, up to the end of the checksummed
# MiB, a repeating block of filler words (none a J or JAL) so that the checksum sums more than
# zeros. The header's checksum words are those of CIC 6102's boot code.
# xref-checksums.txt gives, for each CIC, the last boot block word that gives that CIC's CRC-32
# and the checksum words of the image with that word.
set -euo pipefail
cd "$(dirname "$0")"
cc=(mips-linux-gnu-gcc -march=vr4300 -mabi=32 -mno-abicalls -fno-pic -G 0 -O2 -ffreestanding
    -nostdlib -fno-inline -ffunction-sections -static -no-pie)
"${cc[@]}" -c xref_main.c -o xref_main.o
"${cc[@]}" -c xref_overlay.c -o xref_overlay.o
"${cc[@]}" -T xref.ld -Wl,--build-id=none -Wl,-Map=xref.map -o xref.elf xref_main.o xref_overlay.o
rm -f xref_main.o xref_overlay.o
mips-linux-gnu-objcopy -O binary -j .text xref.elf xref.main.bin
mips-linux-gnu-objcopy -O binary -j .overlay xref.elf xref.overlay.bin
mips-linux-gnu-nm --defined-only xref.elf > xref.nm
awk '$2 ~ /^[Tt]$/ { printf "0x%s,%s\r\n", toupper(substr($1, length($1) - 7)), $3 }' xref.nm > xref.cod
python3 - <<'PY'
import struct
import zlib

MASK = 0xFFFFFFFF
CICS = [  # name, CRC-32 of 0x40..0xFFF, seed
    ("6101", 0x6170A4A1, 0xF8CA4DDC),
    ("6102", 0x90BB6CB5, 0xF8CA4DDC),
    ("6103", 0x0B050EE0, 0xA3886759),
    ("6105", 0x98BC2C86, 0xDF26F436),
    ("6106", 0xACC8580A, 0x1FEA617A),
]

def filler_words(count, seed):
    """Words from a 32-bit LCG, with the J and JAL opcodes turned into others."""
    out, x = [], seed
    for _ in range(count):
        x = (x * 1664525 + 1013904223) & MASK
        if (x >> 26) in (2, 3):
            x ^= 0x40000000
        out.append(x)
    return b"".join(struct.pack(">I", w) for w in out)

def force_crc(block, wanted):
    """Sets the last four bytes of `block` so that zlib.crc32(block) == wanted. For a fixed
    length, crc32 is affine over GF(2): crc(p + x) = crc(p + 0000) ^ L(x), L linear, so solve
    L(x) = wanted ^ crc(p + 0000) by elimination over the 32 columns L(e_k)."""
    base = bytearray(block)
    base[-4:] = bytes(4)
    c0 = zlib.crc32(bytes(base))
    rows = []  # (L(e_k), e_k) pairs
    for k in range(32):
        probe = bytearray(base)
        e = 1 << k
        probe[-4:] = struct.pack(">I", e)
        rows.append((zlib.crc32(bytes(probe)) ^ c0, e))
    target = wanted ^ c0
    x = 0
    basis = []  # reduced (image, preimage) with distinct leading bits
    for img, pre in rows:
        for bimg, bpre in basis:
            if img ^ bimg < img:
                img, pre = img ^ bimg, pre ^ bpre
        if img:
            basis.append((img, pre))
            basis.sort(reverse=True)
    for bimg, bpre in basis:
        if target ^ bimg < target:
            target, x = target ^ bimg, x ^ bpre
    assert target == 0, "not reachable"
    base[-4:] = struct.pack(">I", x)
    assert zlib.crc32(bytes(base)) == wanted
    return bytes(base)

def checksum(image, cic, seed):
    """The two checksum words, as the boot code computes them over 0x1000..0x100FFF."""
    acc = [seed] * 6  # t1..t6 as acc[0]..acc[5]
    t1, t2, t3, t4, t5, t6 = acc
    for i in range(0x1000, 0x101000, 4):
        d = int.from_bytes(image[i:i + 4], "big")
        if (t6 + d) & MASK < t6:
            t4 = (t4 + 1) & MASK
        t6 = (t6 + d) & MASK
        t3 ^= d
        n = d & 31
        r = ((d << n) | (d >> (32 - n))) & MASK
        t5 = (t5 + r) & MASK
        t2 = t2 ^ r if t2 > d else t2 ^ t6 ^ d
        if cic == "6105":
            w = int.from_bytes(image[0x750 + (i & 0xFF):0x750 + (i & 0xFF) + 4], "big")
            t1 = (t1 + (w ^ d)) & MASK
        else:
            t1 = (t1 + (t5 ^ d)) & MASK
    if cic == "6103":
        return ((t6 ^ t4) + t3) & MASK, ((t5 ^ t2) + t1) & MASK
    if cic == "6106":
        return (t6 * t4 + t3) & MASK, (t5 * t2 + t1) & MASK
    return t6 ^ t4 ^ t3, t5 ^ t2 ^ t1

def is_jump(word):
    return (word >> 26) in (2, 3)

image = bytearray(0x101000)
image[0:4] = bytes([0x80, 0x37, 0x12, 0x40])          # big-endian image
image[8:12] = struct.pack(">I", 0x80000400)            # entry point
image[0x20:0x34] = b"CALLSITE XREF".ljust(20, b" ")    # internal name
image[0x3B:0x3F] = b"NXRE"                             # game code: media, id, country
image[0x3F] = 1                                        # revision

main = open("xref.main.bin", "rb").read()
overlay = open("xref.overlay.bin", "rb").read()
assert 0x1000 + len(main) <= 0x8000
image[0x1000:0x1000 + len(main)] = main
image[0x8000:0x8000 + len(overlay)] = overlay
fill_start = (0x8000 + len(overlay) + 0xFFF) & ~0xFFF
block = filler_words(0x400, 0x43533634)
for offset in range(fill_start, 0x101000, len(block)):
    image[offset:offset + len(block)] = block

boot = filler_words(0xFC0 // 4, 0x426F6F74)
lines = []
for name, crc, seed in CICS:
    forced = force_crc(boot, crc)
    assert not is_jump(int.from_bytes(forced[-4:], "big")), name
    variant = bytearray(image)
    variant[0x40:0x1000] = forced
    w1, w2 = checksum(variant, name, seed)
    lines.append("%s 0x%08X 0x%08X 0x%08X\n" % (name, int.from_bytes(forced[-4:], "big"), w1, w2))
    if name == "6102":
        variant[0x10:0x18] = struct.pack(">II", w1, w2)
        open("xref.z64", "wb").write(bytes(variant))
open("xref-checksums.txt", "w").write("".join(lines))
PY
rm -f xref.main.bin xref.overlay.bin
