/* The main code runs at 0x80000400 and is stored at ROM offset 0x1000, where the boot code copies
   it from; the overlay runs at 0x80400000 and is stored at ROM offset 0x8000. */
ENTRY(GameMain)
SECTIONS
{
    .text 0x80000400 : AT(0x1000) {
        *(.text.GameMain)
        EXCLUDE_FILE(*xref_overlay.o) *(.text*)
        EXCLUDE_FILE(*xref_overlay.o) *(.rodata*)
        EXCLUDE_FILE(*xref_overlay.o) *(.data*)
    }
    .bss (NOLOAD) : { EXCLUDE_FILE(*xref_overlay.o) *(.bss* COMMON) }
    .overlay 0x80400000 : AT(0x8000) {
        *xref_overlay.o(.text* .rodata* .data*)
    }
    .overlay.bss (NOLOAD) : { *xref_overlay.o(.bss*) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug*) }
}
