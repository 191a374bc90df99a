/* The program's code, read-only data and data one after another from 0x80000400, so that a byte's
   offset in refs.bin is its address less 0x80000400. */
ENTRY(GameMain)
SECTIONS
{
    .text 0x80000400 : { *(.text.GameMain) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) *(.sdata*) }
    .bss (NOLOAD) : { *(.bss* .sbss* COMMON) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug*) }
}
