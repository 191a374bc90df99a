/* The main code runs at 0x80000400 and is stored at ROM offset 0x1000, where the boot code copies
   it from. The three overlays all run at 0x80400000, each stored at its own ROM offset; the game
   copies one of them there before it calls into it. One program header each, whose physical
   address is the section's ROM offset. */
ENTRY(Boot)
PHDRS
{
    main PT_LOAD;
    ovl_a PT_LOAD;
    ovl_b PT_LOAD;
    ovl_c PT_LOAD;
}
SECTIONS
{
    .main 0x80000400 : AT(0x1000) {
        *(.text.Boot)
        *main.o(.text*)
        *main.o(.rodata*)
        *main.o(.data*)
    } :main
    .main.bss (NOLOAD) : { *main.o(.bss* COMMON) } :main
    .ovl_a 0x80400000 : AT(0x8000) {
        *ovl_a.o(.text.OvlA_Entry)
        *ovl_a.o(.text*)
        *ovl_a.o(.rodata*)
        *ovl_a.o(.data*)
    } :ovl_a
    .ovl_b 0x80400000 : AT(0x9000) {
        *ovl_b.o(.text.OvlB_Entry)
        *ovl_b.o(.text*)
        *ovl_b.o(.rodata*)
        *ovl_b.o(.data*)
    } :ovl_b
    .ovl_c 0x80400000 : AT(0xA000) {
        *ovl_c.o(.text.OvlC_Entry)
        *ovl_c.o(.text*)
        *ovl_c.o(.rodata*)
        *ovl_c.o(.data*)
    } :ovl_c
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug*)
                  *(.bss*) }
}
