#!/usr/bin/env bash
# Builds elf.elf from elf_boot.c and elf_overlay.c (the latter three times, as overlays A, B and C),
# compiled for a VR4300 without PIC and linked by elf.ld: three overlays at one RAM address, each at
# its own ROM offset. Writes elf.elf only. Needs gcc-mips-linux-gnu and binutils-mips-linux-gnu.
set -euo pipefail
cd "$(dirname "$0")"
cc=(mips-linux-gnu-gcc -march=vr4300 -mabi=32 -mno-abicalls -fno-pic -G 0 -O2 -ffreestanding
    -nostdlib -fno-inline -ffunction-sections -static -no-pie)
"${cc[@]}" -c elf_boot.c -o elf_boot.o
step=1
for name in A B C; do
    lower=$(echo "$name" | tr A-Z a-z)
    "${cc[@]}" -DOVERLAY_NAME="$name" -DOVERLAY_STEP="$step" -c elf_overlay.c -o "elf_ovl_$lower.o"
    step=$((step + 2))
done
# The overlays' RAM ranges overlap by design; -n leaves out the padding to page boundaries.
"${cc[@]}" -T elf.ld -n -Wl,--build-id=none -Wl,--no-check-sections -o elf.elf elf_boot.o \
    elf_ovl_a.o elf_ovl_b.o elf_ovl_c.o
rm -f elf_boot.o elf_ovl_a.o elf_ovl_b.o elf_ovl_c.o
