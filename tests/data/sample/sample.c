/* A small program of our own, compiled for the VR4300 to give the call search real code:
   direct calls (JAL), tail calls (J), a function called from many places and one never called. */

typedef unsigned int u32;

volatile u32 *const kCounter = (volatile u32 *)0xA4600000u;
static u32 gState[16];

__attribute__((noinline)) u32 ReadCounter(void) { return *kCounter; }

__attribute__((noinline)) void WriteState(u32 index, u32 value) { gState[index & 15] = value; }

__attribute__((noinline)) u32 Mix(u32 a, u32 b) { return (a * 2654435761u) ^ (b >> 3); }

__attribute__((noinline)) u32 Step(u32 x) {
    WriteState(x, Mix(x, ReadCounter()));
    return Mix(gState[x & 15], x);
}

__attribute__((noinline)) u32 TailStep(u32 x) { return Step(x + 1); }

__attribute__((noinline)) void Unused(void) { WriteState(0, 0); }

__attribute__((noinline)) u32 Loop(u32 n) {
    u32 acc = 0;
    for (u32 i = 0; i < n; ++i) {
        acc += Step(i);
        acc ^= TailStep(acc);
        WriteState(i, acc);
    }
    return acc;
}

void GameMain(void) {
    for (;;) {
        u32 v = Loop(ReadCounter() & 7);
        WriteState(1, Mix(v, ReadCounter()));
    }
}
