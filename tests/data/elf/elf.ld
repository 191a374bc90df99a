/* The boot code runs at 0x80000400 from ROM offset 0x1000, its data right after it; three overlays
   share RAM 0x80100000, each stored at its own ROM offset. */
ENTRY(BootMain)
SECTIONS
{
    .boot 0x80000400 : AT(0x1000) { *elf_boot.o(.text*) }
    .boot.data : { *elf_boot.o(.rodata* .data*) }
    .boot.bss (NOLOAD) : { *elf_boot.o(.bss* COMMON) }
    .ovl_a 0x80100000 : AT(0x4000) { *elf_ovl_a.o(.text.entry) *elf_ovl_a.o(.text* .rodata* .data*) }
    .ovl_a.bss (NOLOAD) : { *elf_ovl_a.o(.bss*) }
    .ovl_b 0x80100000 : AT(0x5000) { *elf_ovl_b.o(.text.entry) *elf_ovl_b.o(.text* .rodata* .data*) }
    .ovl_b.bss (NOLOAD) : { *elf_ovl_b.o(.bss*) }
    .ovl_c 0x80100000 : AT(0x6800) { *elf_ovl_c.o(.text.entry) *elf_ovl_c.o(.text* .rodata* .data*) }
    .ovl_c.bss (NOLOAD) : { *elf_ovl_c.o(.bss*) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug*) }
}
