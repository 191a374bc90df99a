#!/usr/bin/env bash
# Builds the overlay fixture: main.c and three overlays compiled from the one ovl.c (A, B, and C
# with an extra function), for a VR4300 without PIC, linked by overlay.ld with the linker's
# relocations kept (--emit-relocs): the main code at RAM 0x80000400 from ROM offset 0x1000, the
# overlays all at RAM 0x80400000, from ROM offsets 0x8000, 0x9000 and 0xA000.
# Needs gcc-mips-linux-gnu, binutils-mips-linux-gnu and python3.
#
# Writes overlay.elf, overlay.map (the linker's map), overlay.nm (nm --defined-only; nm calls every
# symbol of a section with code T or t, the data objects in these sections as well), overlay.cod
# (the functions as a symbol file), symbol_addrs.txt (the functions as splat rows with rom: and
# size:), overlay.z64, and the oracle read from the relocations by binutils' readelf:
#
# expected-calls.tsv, one line per R_MIPS_26 relocation (every J and JAL):
#   file_offset  kind(J|JAL)  target_address  function  function_section  caller  caller_section
# expected-refs.tsv, one line per R_MIPS_32 relocation against a function (PTR) and per
#   R_MIPS_HI16/R_MIPS_LO16 pair against a function (HILO), and the header's entry point (PTR):
#   kind(PTR|HILO)  file_offset  hi_offset  address  function  function_section
# with the file offset of the word (of the LO16 instruction for HILO, hi_offset that of its HI16;
# empty for PTR). A LO16's HI16 is the nearest HI16 of its symbol before it in its function whose
# lui writes the register the low instruction adds to (one lui may serve several). A relocation against a section symbol names the function of that section at the
# address. Numbers are 0x%08X; the lines are in file order, after a header line.
#
# overlay.z64 is a big-endian image of 0x101000 bytes as xref.z64 is: a 64-byte header whose entry
# point is Boot's address, a block of our own bytes at 0x40..0xFFF whose CRC-32 is that of CIC
# 6102's boot code, each section's bytes at its ROM offset, filler words (none a J or JAL) after the
# last overlay, and the checksum words of CIC 6102.
#
# The script checks the oracle against the image before it writes it: every call site's word is
# the J or JAL it names; every aligned word equal to a function's address is a PTR row; and the
# pairs that the HILO search finds in file order (from a lui, at most 64 instructions on, up to a
# write of its register, a jump's or return's delay slot, or a call's unless the register is one
# the callee keeps) are exactly the relocations' pairs.
set -euo pipefail
cd "$(dirname "$0")"
cc=(mips-linux-gnu-gcc -march=vr4300 -mabi=32 -mno-abicalls -fno-pic -G 0 -O2 -ffreestanding
    -nostdlib -fno-inline -ffunction-sections -static -no-pie)
"${cc[@]}" -c main.c -o main.o
"${cc[@]}" -DOVL_ID=A -c ovl.c -o ovl_a.o
"${cc[@]}" -DOVL_ID=B -c ovl.c -o ovl_b.o
"${cc[@]}" -DOVL_ID=C -DOVL_EXTRA -c ovl.c -o ovl_c.o
"${cc[@]}" -T overlay.ld -Wl,--build-id=none -Wl,--emit-relocs -Wl,-z,max-page-size=0x10 \
    -Wl,-Map=overlay.map -o overlay.elf main.o ovl_a.o ovl_b.o ovl_c.o
rm -f main.o ovl_a.o ovl_b.o ovl_c.o
mips-linux-gnu-nm --defined-only overlay.elf > overlay.nm
mips-linux-gnu-objdump -h overlay.elf > overlay.sections.txt
mips-linux-gnu-readelf -W -S -s -r overlay.elf > overlay.readelf.txt
python3 - <<'PY'
import re
import struct
import zlib

MASK = 0xFFFFFFFF
CIC6102_CRC, CIC6102_SEED = 0x90BB6CB5, 0xF8CA4DDC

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
    """Sets the last four bytes of `block` so that zlib.crc32(block) == wanted: for a fixed
    length crc32 is affine over GF(2), so solve for the four bytes by elimination."""
    base = bytearray(block)
    base[-4:] = bytes(4)
    c0 = zlib.crc32(bytes(base))
    rows = []
    for k in range(32):
        probe = bytearray(base)
        probe[-4:] = struct.pack(">I", 1 << k)
        rows.append((zlib.crc32(bytes(probe)) ^ c0, 1 << k))
    target, x, basis = wanted ^ c0, 0, []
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

def checksum_6102(image):
    """The two checksum words, as CIC 6102's boot code computes them over 0x1000..0x100FFF."""
    t1 = t2 = t3 = t4 = t5 = t6 = CIC6102_SEED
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
        t1 = (t1 + (t5 ^ d)) & MASK
    return t6 ^ t4 ^ t3, t5 ^ t2 ^ t1

# --- The ELF as binutils reads it.
elf = open("overlay.elf", "rb").read()
text = open("overlay.readelf.txt").read()
sections = {}  # index -> dict(name, addr, offset, size, type)
for m in re.finditer(r"^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{6,})\s+"
                     r"([0-9a-f]{6,})", text, re.M):
    sections[int(m[1])] = dict(name=m[2], type=m[3], addr=int(m[4], 16), offset=int(m[5], 16),
                               size=int(m[6], 16))
lma = {}
for m in re.finditer(r"^\s*\d+\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+"
                     r"[0-9a-f]{8}\s+2\*\*\d+\s*$", open("overlay.sections.txt").read(), re.M):
    lma[m[1]] = int(m[4], 16)
# The segments of the image: the sections with contents, at their load addresses (ROM offsets).
segments = []
for index, s in sorted(sections.items()):
    if s["type"] == "PROGBITS" and s["name"] in lma and s["size"]:
        s["rom"] = lma[s["name"]]
        segments.append(index)

symbols = {}  # index -> dict(value, size, type, ndx, name)
symtab = text[text.index("Symbol table '.symtab'"):]
for m in re.finditer(r"^\s*(\d+): ([0-9a-f]{8})\s+(0x[0-9a-f]+|\d+) (\S+)\s+(\S+)\s+\S+\s+(\S+)"
                     r" ?(.*)$", symtab, re.M):
    symbols[int(m[1])] = dict(value=int(m[2], 16), size=int(m[3], 0), type=m[4], bind=m[5],
                              ndx=int(m[6]) if m[6].isdigit() else None, name=m[7])
functions = [s for s in symbols.values() if s["type"] == "FUNC"]
for f in functions:
    assert f["ndx"] in segments, f
    f["section"] = sections[f["ndx"]]["name"]
    f["rom"] = sections[f["ndx"]]["rom"] + f["value"] - sections[f["ndx"]]["addr"]

relocs = []  # (section index the relocations apply to, offset, type, symbol index), table order
for block in re.split(r"\nRelocation section ", text)[1:]:
    name = re.match(r"'([^']+)'", block)[1]
    target = next(i for i, s in sections.items() if ".rel" + s["name"] == name)
    for m in re.finditer(r"^([0-9a-f]{8})\s+([0-9a-f]{8}) (R_MIPS_\w+)", block, re.M):
        relocs.append((target, int(m[1], 16), m[3], int(m[2], 16) >> 8))

def file_offset(index, address):
    s = sections[index]
    assert s["addr"] <= address < s["addr"] + s["size"], (s["name"], hex(address))
    return s["rom"] + address - s["addr"]

def word_at(index, address):
    s = sections[index]
    at = s["offset"] + address - s["addr"]
    return int.from_bytes(elf[at:at + 4], "big")

def function_at(symbol, address):
    """The function a relocation names: the symbol itself, or for a section symbol the function of
    that section at the address (None when there is none: a data object, a label)."""
    s = symbols[symbol]
    if s["type"] == "FUNC":
        assert s["value"] == address, (s, hex(address))
        return s
    if s["type"] == "SECTION":
        at = [f for f in functions if f["ndx"] == s["ndx"] and f["value"] == address]
        assert len(at) <= 1, at
        return at[0] if at else None
    return None

def container(index, address):
    """The function of section `index` that holds `address`."""
    holders = [f for f in functions
               if f["ndx"] == index and f["value"] <= address < f["value"] + f["size"]]
    assert len(holders) == 1, (sections[index]["name"], hex(address), holders)
    return holders[0]

def jump_target(address, word):
    return ((address + 4) & 0xF0000000) | ((word & 0x03FFFFFF) << 2)

# --- The oracle from the relocations.
calls, refs = [], []
# A LO16's own HI16: gas puts a HI16 before one LO16 of its symbol, but where one lui serves several
# low instructions the others stand alone in the table, so the pair is found in the code: the
# nearest HI16 before the LO16 in its function, of the same symbol, whose lui writes the register
# that the low instruction adds to.
his = [(index, address, symbol) for index, address, kind, symbol in relocs if kind == "R_MIPS_HI16"]
def hi_of(index, address, symbol, register):
    function = container(index, address)
    before = [a for i, a, s in his if i == index and s == symbol and a < address and
              function["value"] <= a and (word_at(i, a) >> 16) & 31 == register]
    assert before, "no HI16 for the LO16 at 0x%08X" % address
    return max(before)

for index, address, kind, symbol in relocs:
    word = word_at(index, address)
    if kind == "R_MIPS_26":
        target = jump_target(address, word)
        function = function_at(symbol, target)
        assert function, (hex(address), symbols[symbol])
        caller = container(index, address)
        calls.append((file_offset(index, address), "JAL" if word >> 26 == 3 else "J", target,
                      function["name"], function["section"], caller["name"],
                      sections[index]["name"]))
    elif kind == "R_MIPS_32":
        function = function_at(symbol, word)
        if function:
            refs.append(("PTR", file_offset(index, address), None, word, function["name"],
                         function["section"]))
    elif kind == "R_MIPS_HI16":
        assert word >> 26 == 0x0F, hex(address)  # lui
    elif kind == "R_MIPS_LO16":
        op = word >> 26
        if op not in (0x09, 0x0D):  # a load or a store: no address made
            continue
        hi_address = hi_of(index, address, symbol, (word >> 21) & 31)
        hi = word_at(index, hi_address)
        lo = word & 0xFFFF
        if op == 0x09:
            made = ((hi & 0xFFFF) << 16) + (lo - 0x10000 if lo & 0x8000 else lo) & MASK
        else:
            made = ((hi & 0xFFFF) << 16) | lo
        function = function_at(symbol, made)
        if function:
            refs.append(("HILO", file_offset(index, address), file_offset(index, hi_address), made,
                         function["name"], function["section"]))
    else:
        raise SystemExit("unexpected relocation %s at 0x%08X" % (kind, address))

entry = next(f for f in functions if f["name"] == "Boot")
refs.append(("PTR", 0x8, None, entry["value"], entry["name"], entry["section"]))
calls.sort()
refs.sort(key=lambda r: r[1])

# --- The image.
image = bytearray(0x101000)
image[0:4] = bytes([0x80, 0x37, 0x12, 0x40])          # big-endian image
image[8:12] = struct.pack(">I", entry["value"])        # entry point
image[0x20:0x34] = b"CALLSITE OVERLAY".ljust(20, b" ")  # internal name
image[0x3B:0x3F] = b"NOVE"                             # game code: media, id, country
end = 0
for index in segments:
    s = sections[index]
    image[s["rom"]:s["rom"] + s["size"]] = elf[s["offset"]:s["offset"] + s["size"]]
    assert s["rom"] >= end, "the sections overlap in the image"
    end = s["rom"] + s["size"]
fill_start = (end + 0xFFF) & ~0xFFF
block = filler_words(0x400, 0x4F564C59)
for offset in range(fill_start, 0x101000, len(block)):
    image[offset:offset + len(block)] = block
image[0x40:0x1000] = force_crc(filler_words(0xFC0 // 4, 0x426F6F74), CIC6102_CRC)
image[0x10:0x18] = struct.pack(">II", *checksum_6102(image))

# --- Checks against the image.
words = [int.from_bytes(image[i:i + 4], "big") for i in range(0, len(image), 4)]
def segment_of(offset):
    for index in segments:
        s = sections[index]
        if s["rom"] <= offset < s["rom"] + s["size"]:
            return index
    return None

for offset, kind, target, *_ in calls:
    word = words[offset // 4]
    assert word >> 26 == (3 if kind == "JAL" else 2), hex(offset)
    index = segment_of(offset)
    address = sections[index]["addr"] + offset - sections[index]["rom"]
    assert jump_target(address, word) == target, hex(offset)
# No J or JAL outside the relocations reaches a function (none is only in a section's range).
starts = {f["value"] for f in functions}
call_offsets = {c[0] for c in calls}
for i, word in enumerate(words):
    if word >> 26 in (2, 3) and i * 4 not in call_offsets:
        index = segment_of(i * 4)
        base = sections[index]["addr"] - sections[index]["rom"] if index is not None else 0
        assert jump_target(base + i * 4, word) not in starts, "stray call word at 0x%X" % (i * 4)
for kind, offset, hi_offset, address, *_ in refs:
    if kind == "PTR":
        assert words[offset // 4] == address, hex(offset)
ptr_offsets = {r[1] for r in refs if r[0] == "PTR"}
stray = [i * 4 for i, w in enumerate(words) if w in starts and i * 4 not in ptr_offsets]
assert not stray, "words equal to a function's address that are no PTR: %s" % stray

SAVED = set(range(16, 24)) | {28, 29, 30}
def written(word):
    """The general register an instruction writes, or None."""
    op, rs, rt, rd, funct = word >> 26, (word >> 21) & 31, (word >> 16) & 31, (word >> 11) & 31, \
        word & 63
    if op == 0:
        if funct in (0x08, 0x0C, 0x0D, 0x0F) or 0x18 <= funct <= 0x1F or funct in (0x11, 0x13) \
                or 0x30 <= funct <= 0x36:
            return None  # jr, syscall, break, sync, mult/div, mthi/mtlo, traps
        return rd
    if op == 1:
        return 31 if rt in (0x10, 0x11, 0x12, 0x13) else None  # the linking branches
    if op == 3:
        return 31
    if op in (0x10, 0x11, 0x12) and rs in (0, 1, 2):
        return rt  # mfc, dmfc, cfc
    if 0x08 <= op <= 0x0F or 0x18 <= op <= 0x19 or 0x1A <= op <= 0x1B or 0x20 <= op <= 0x27 \
            or op in (0x30, 0x34, 0x37, 0x38, 0x3C):
        return rt  # immediates, daddi(u), ldl/ldr, loads, ll, lld, ld, sc, scd
    return None

def found_pairs():
    """The pairs that the search in file order finds: (lo offset, hi offset, address)."""
    out = []
    for i, word in enumerate(words):
        rt = (word >> 16) & 31
        if word >> 26 != 0x0F or rt == 0:
            continue
        end_after = None
        for j in range(i + 1, min(i + 65, len(words))):
            w = words[j]
            op = w >> 26
            if op in (0x09, 0x0D) and (w >> 21) & 31 == rt:
                lo = w & 0xFFFF
                if op == 0x09:
                    made = ((word & 0xFFFF) << 16) + (lo - 0x10000 if lo & 0x8000 else lo) & MASK
                else:
                    made = ((word & 0xFFFF) << 16) | lo
                out.append((j * 4, i * 4, made))
            if written(w) == rt or end_after == j:
                break
            funct = w & 63
            if op == 2 or (op == 0 and funct == 0x08):  # j, jr
                end_after = j + 1
            elif (op == 3 or (op == 0 and funct == 0x09) or
                  (op == 1 and (w >> 16) & 31 in (0x10, 0x11, 0x12, 0x13))) and rt not in SAVED:
                end_after = j + 1
    return out

def functions_for(offset, address):
    """The functions that the overlay rule gives for a reference at `offset` to `address`."""
    index = segment_of(offset)
    if index is not None:
        s = sections[index]
        if s["addr"] <= address < s["addr"] + s["size"]:
            return [f for f in functions if f["ndx"] == index and f["value"] == address]
    return [f for f in functions if f["value"] == address and any(
        sections[k]["addr"] <= address < sections[k]["addr"] + sections[k]["size"]
        for k in segments)]

found = sorted((lo, hi, a) for lo, hi, a in found_pairs() if functions_for(lo, a))
wanted = sorted((r[1], r[2], r[3]) for r in refs if r[0] == "HILO")
missed = sorted(set(wanted) - set(found))
false = sorted(set(found) - set(wanted))
assert not missed and not false, "HILO pairs missed %s, false %s" % (
    [tuple(map(hex, p)) for p in missed], [tuple(map(hex, p)) for p in false])

# --- The files.
open("overlay.z64", "wb").write(bytes(image))
def hex8(n):
    return "" if n is None else "0x%08X" % n
with open("expected-calls.tsv", "w") as out:
    out.write("file_offset\tkind\ttarget_address\tfunction\tfunction_section\tcaller\t"
              "caller_section\n")
    for offset, kind, target, name, section, caller, caller_section in calls:
        out.write("\t".join([hex8(offset), kind, hex8(target), name, section, caller,
                             caller_section]) + "\n")
with open("expected-refs.tsv", "w") as out:
    out.write("kind\tfile_offset\thi_offset\taddress\tfunction\tfunction_section\n")
    for kind, offset, hi_offset, address, name, section in refs:
        out.write("\t".join([kind, hex8(offset), hex8(hi_offset), hex8(address), name, section])
                  + "\n")
by_rom = sorted(functions, key=lambda f: (f["rom"], f["name"]))
with open("symbol_addrs.txt", "w") as out:
    for f in by_rom:
        out.write("%s = 0x%08X; // type:func rom:0x%X size:0x%X\n" % (f["name"], f["value"],
                                                                     f["rom"], f["size"]))
# The .cod file: nm's functions in nm's order, as xref.cod has them.
function_keys = {(f["value"], f["name"]) for f in functions}
with open("overlay.cod", "w", newline="") as out:
    for line in open("overlay.nm"):
        address, letter, name = line.split()
        value = int(address[-8:], 16)
        if letter in "Tt" and (value, name) in function_keys:
            out.write("0x%08X,%s\r\n" % (value, name))
names = {}
for f in functions:
    names.setdefault(f["name"], set()).add(f["section"])
print("sections:", ", ".join("%s RAM 0x%08X ROM 0x%X size 0x%X" % (
    sections[i]["name"], sections[i]["addr"], sections[i]["rom"], sections[i]["size"])
    for i in segments))
print("functions: %d; call sites: %d (J %d), into the overlays from the main code: %d" % (
    len(functions), len(calls), sum(c[1] == "J" for c in calls),
    sum(c[6] == ".main" and c[4] != ".main" for c in calls)))
ambiguous_calls = [c for c in calls if len(functions_for(c[0], c[2])) > 1]
ambiguous_refs = [r for r in refs if len(functions_for(r[1], r[3])) > 1]
print("call sites with several functions by the overlay rule: %d; references: %d" % (
    len(ambiguous_calls), len(ambiguous_refs)))
print("refs: PTR %d, HILO %d; names in several sections: %s" % (
    sum(r[0] == "PTR" for r in refs), sum(r[0] == "HILO" for r in refs),
    sorted(n for n, s in names.items() if len(s) > 1)))
PY
rm -f overlay.sections.txt overlay.readelf.txt
