#!/usr/bin/env bash
# Builds sample.z64 from sample.c: the program compiled for a VR4300 without PIC, linked at
# 0x80000400, behind a 4 KiB area that starts with a 64-byte big-endian header; and sample.cod,
# its functions as a symbol file; and the same symbols as nm prints them, as Project64 (sample.sym)
# and splat (symbol_addrs.txt) files, and ld's map files. Needs gcc-mips-linux-gnu and
# binutils-mips-linux-gnu.
set -euo pipefail
cd "$(dirname "$0")"
cc=mips-linux-gnu-gcc
flags="-march=vr4300 -mabi=32 -mno-abicalls -fno-pic -G 0 -O2 -ffreestanding -nostdlib -fno-inline
    -ffunction-sections -static -no-pie"
# Compiled apart from linking, so that the map files name sample.o rather than a temporary file.
"$cc" $flags -c -o sample.o sample.c
"$cc" $flags -T sample.ld -Wl,--build-id=none -Wl,-Map=sample.map -o sample.elf sample.o
# The same code linked into ROM segments (load addresses), only for its map.
"$cc" $flags -T sample-segments.ld -Wl,--build-id=none -Wl,-Map=sample-segments.map \
    -o sample-segments.elf sample.o
rm -f sample.o sample-segments.elf
mips-linux-gnu-objcopy -O binary sample.elf sample.code
python3 - <<'PY'
import struct
header = bytearray(0x1000)
header[0:4] = bytes([0x80, 0x37, 0x12, 0x40])          # big-endian image
header[8:12] = struct.pack(">I", 0x80000400)            # entry point
header[0x20:0x34] = b"CALLSITE SAMPLE".ljust(20, b" ")  # internal name
header[0x3E] = ord("E")                                 # country
code = open("sample.code", "rb").read()
image = bytes(header) + code
image += bytes(-len(image) % 16)
open("sample.z64", "wb").write(image)
PY
rm -f sample.code
mips-linux-gnu-nm --defined-only sample.elf | awk '$2 ~ /^[Tt]$/ { printf "0x%s,%s\r\n", toupper(substr($1, length($1) - 7)), $3 }' > sample.cod
mips-linux-gnu-nm sample.elf > sample.nm
# Project64 and splat: the functions as code, the data as data, with splat's sizes from nm -S.
mips-linux-gnu-nm --defined-only sample.elf | awk '{ a = toupper(substr($1, length($1) - 7))
    printf "%s,%s,%s\n", a, ($2 ~ /^[Tt]$/ ? "code" : "data"), $3 }' > sample.sym
mips-linux-gnu-nm -S --defined-only sample.elf | awk '{ a = substr($1, length($1) - 7)
    s = substr($2, length($2) - 7); sub(/^0+/, "", s)
    printf "%s = 0x%s; // type:%s size:0x%s\n", $4, a, ($3 ~ /^[Tt]$/ ? "func" : "data"), toupper(s) }' \
    > symbol_addrs.txt
