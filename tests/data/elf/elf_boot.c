/* The boot code: always loaded. It calls into whichever overlay is loaded at the shared address. */

typedef unsigned int u32;

u32 EntryA(u32 x);

u32 gBootTable[4] = {3, 1, 4, 1};
static u32 gBootCount;

__attribute__((noinline)) static u32 Mix(u32 a, u32 b) { return (a << 5) ^ (b >> 3) ^ gBootTable[a & 3]; }

/* Weak, so that a build may replace it. */
__attribute__((noinline, weak)) u32 BootHook(u32 x) { return Mix(x, x + 7); }

__attribute__((noinline)) u32 BootService(u32 x) {
    gBootCount++;
    return Mix(x, gBootCount);
}

void BootMain(void) {
    u32 v = BootService(5);
    v = BootHook(v);
    EntryA(v);
}

/* A function written in assembly without a .size directive: its size is not known. */
__asm__(".section .text.raw, \"ax\", @progbits\n"
        ".globl RawReturn\n"
        ".type RawReturn, @function\n"
        "RawReturn:\n"
        "    jr $ra\n"
        "    nop\n"
        ".previous\n");
