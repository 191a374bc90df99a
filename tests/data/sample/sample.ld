/* Code at the usual entry point; the image puts it after a 4 KiB header and boot area. */
ENTRY(GameMain)
SECTIONS
{
    . = 0x80000400;
    .text : { *(.text.GameMain) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) *(.sdata*) }
    .bss : { *(.sbss*) *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug*) }
}
