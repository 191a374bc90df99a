/* The main code of the cross-reference fixture: calls within it (JAL), a tail call (J), and calls
   into the overlay, which in turn calls back into this code. */

typedef unsigned int u32;

#define COUNTER (*(volatile u32 *)0xA4600000u)
static u32 gTable[32];

u32 OverlayEntry(u32 x);
u32 OverlayUpdate(u32 x, u32 y);

__attribute__((noinline)) u32 ReadCounter(void) { return COUNTER; }

__attribute__((noinline)) void Store(u32 index, u32 value) { gTable[index & 31] = value; }

__attribute__((noinline)) u32 Load(u32 index) { return gTable[index & 31]; }

__attribute__((noinline)) u32 Hash(u32 a, u32 b) { return (a * 2654435761u) ^ (b >> 5); }

__attribute__((noinline)) u32 Combine(u32 a, u32 b) {
    Store(a, Hash(a, b));
    return Hash(Load(b), a);
}

/* Ends in a tail call: a J to Combine. */
__attribute__((noinline)) u32 CombineNext(u32 a) { return Combine(a, a + 1); }

/* Only the overlay calls this one. */
__attribute__((noinline)) u32 MainService(u32 x) { return Hash(x, ReadCounter()) + Load(x); }

__attribute__((noinline)) u32 Frame(u32 n) {
    u32 acc = ReadCounter();
    for (u32 i = 0; i < n; ++i) {
        acc ^= CombineNext(acc + i);
        acc += OverlayEntry(acc);
        Store(i, acc);
    }
    return OverlayUpdate(acc, n) + acc;
}

void GameMain(void) {
    for (;;)
        Store(0, Frame(ReadCounter() & 15));
}
