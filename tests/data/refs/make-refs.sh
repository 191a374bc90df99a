#!/usr/bin/env bash
# Builds the references fixture from refs.c, compiled for a VR4300 without PIC and linked by
# refs.ld at 0x80000400 with the linker's relocations kept (--emit-relocs). Writes refs.elf;
# refs.bin, its code, read-only data and data as one block of bytes from 0x80000400 (a byte's
# offset is its address less 0x80000400); refs.relocs, the relocations as readelf prints them; and
# refs.nm, the functions as nm prints them. Needs gcc-mips-linux-gnu and binutils-mips-linux-gnu.
set -euo pipefail
cd "$(dirname "$0")"
cc=(mips-linux-gnu-gcc -march=vr4300 -mabi=32 -mno-abicalls -fno-pic -G 0 -O2 -ffreestanding
    -nostdlib -fno-inline -ffunction-sections -fdata-sections -static -no-pie)
"${cc[@]}" -c refs.c -o refs.o
"${cc[@]}" -T refs.ld -Wl,--build-id=none -Wl,--emit-relocs -o refs.elf refs.o
rm -f refs.o
mips-linux-gnu-objcopy -O binary -j .text -j .rodata -j .data refs.elf refs.bin
mips-linux-gnu-readelf -r refs.elf > refs.relocs
mips-linux-gnu-nm --defined-only refs.elf | awk '$2 ~ /^[Tt]$/' > refs.nm
