/* sample.ld's code placed in ROM segments, as a game's linker script places it: each output
   section has a RAM address and a load address (its ROM offset). Used only for its map file. */
ENTRY(GameMain)
SECTIONS
{
    .boot 0x80000100 : AT(0x40) { *(.text.GameMain) }
    .main_segment_code 0x80000400 : AT(0x1000) { *(.text*) *(.rodata*) }
    .main_segment_data : AT(LOADADDR(.main_segment_code) + SIZEOF(.main_segment_code)) { *(.data*) *(.sdata*) }
    .main_segment_bss (NOLOAD) : { *(.sbss*) *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug*) }
}
