/* The main code of the overlay fixture: the entry point, services the overlays call, tables of
   function pointers in its data, callbacks given by address, and calls into the overlay area, which
   the image alone cannot resolve: any of the three overlays may be loaded there. */

#include "overlay.h"

#define COUNTER (*(volatile u32*)0xA4600000u)

static u32 gTable[32];
static FrameCallback gCallbacks[8];
static u32 gCallbackCount;
static void (*gThreadEntry)(void* arg);
static void* gThreadArg;
static Actor gActors[4];

void Boot(void);
void RunCallbacks(u32 frame);
void StartThread(void);
void RegisterMany(u32 n);
static u32 Step(u32 x);
static u32 MenuIdle(u32 x);
static u32 MenuMove(u32 x);
static u32 MenuSelect(u32 x);
u32 StateInit(u32 x);
u32 StateRun(u32 x);
static void OnVblank(u32 frame);
void OnPreNmi(u32 frame);
static u32 WalkUpdate(Actor* self);
static u32 FlyUpdate(Actor* self);
static void PlainDraw(Actor* self);
static void ThreadMain(void* arg);

/* A table of handlers in read-only data: statics, so the words are relocated against the section. */
static u32 (*const sMenuHandlers[3])(u32) = {MenuIdle, MenuMove, MenuSelect};

/* A table in writable data: globals and a static. */
u32 (*gStateHandlers[3])(u32) = {StateInit, StateRun, Step};

/* The overlays' entry points: all three at the same address. */
u32 (*const gOverlayEntries[3])(u32) = {OvlA_Entry, OvlB_Entry, OvlC_Entry};

/* The entry point, first in the main code: its address is the header's. OnPreNmi is given twice:
   gcc makes its high half once, in a register the callees keep, and adds the low half twice, the
   second time after several calls. */
__attribute__((noinline)) void Boot(void) {
    RegisterCallback(OnVblank);
    RegisterCallback(OnPreNmi);
    CreateThread(ThreadMain, 0);
    RegisterMany(ReadCounter() & 7);
    StartThread();
    for (u32 frame = 0;; ++frame) {
        RunCallbacks(frame);
        if (frame % 64 == 63)
            RegisterCallback(OnPreNmi);
        Store(frame, gOverlayEntries[frame % 3](frame) + sMenuHandlers[frame % 3](frame));
    }
}

__attribute__((noinline)) u32 ReadCounter(void) { return COUNTER; }

__attribute__((noinline)) void Store(u32 index, u32 value) { gTable[index & 31] = value; }

__attribute__((noinline)) u32 Load(u32 index) { return gTable[index & 31]; }

__attribute__((noinline)) u32 Hash(u32 a, u32 b) { return (a * 2654435761u) ^ (b >> 5); }

/* The overlays call this one. */
__attribute__((noinline)) u32 MainService(u32 x) { return Hash(x, ReadCounter()) + Load(x); }

__attribute__((noinline)) void RegisterCallback(FrameCallback callback) {
    gCallbacks[gCallbackCount++ & 7] = callback;
}

__attribute__((noinline)) void CreateThread(void (*entry)(void* arg), void* arg) {
    gThreadEntry = entry;
    gThreadArg = arg;
}

/* The callbacks, called each frame, and the thread: through the pointers stored above. */
__attribute__((noinline)) void RunCallbacks(u32 frame) {
    for (u32 i = 0; i < gCallbackCount && i < 8; ++i)
        gCallbacks[i](frame);
}

__attribute__((noinline)) void StartThread(void) { gThreadEntry(gThreadArg); }

/* Registers callbacks in a loop: their addresses are made once, in registers kept across calls. */
__attribute__((noinline)) void RegisterMany(u32 n) {
    for (u32 i = 0; i < n; ++i)
        RegisterCallback((i & 1) ? OnVblank : OnPreNmi);
}

/* The same name as the overlays' statics. */
__attribute__((noinline)) static u32 Step(u32 x) { return Hash(x, 7) + Load(x); }

__attribute__((noinline)) static u32 MenuIdle(u32 x) { return Load(x); }

__attribute__((noinline)) static u32 MenuMove(u32 x) { return Step(x + 1); }

/* Ends in a tail call to a static of the main code. */
__attribute__((noinline)) static u32 MenuSelect(u32 x) { return Step(x ^ 0x55); }

__attribute__((noinline)) u32 StateInit(u32 x) {
    RegisterCallback(OnVblank);
    return Load(x);
}

__attribute__((noinline)) u32 StateRun(u32 x) { return gStateHandlers[x % 3](x) + Step(x); }

__attribute__((noinline)) static void OnVblank(u32 frame) { Store(0, frame); }

__attribute__((noinline)) void OnPreNmi(u32 frame) { Store(1, Hash(frame, 0)); }

__attribute__((noinline)) static u32 WalkUpdate(Actor* self) { return ++self->timer; }

__attribute__((noinline)) static u32 FlyUpdate(Actor* self) { return self->timer += 2; }

__attribute__((noinline)) static void PlainDraw(Actor* self) { Store(self->state, self->timer); }

__attribute__((noinline)) static void ThreadMain(void* arg) {
    for (;;)
        Store(0, Step((u32)arg));
}

/* Structure fields set in branches. Each branch sets other fields: where both paths make an address
   with the same high half, gcc puts that lui in the branch's delay slot, and the path read first in
   file order writes the register before the other path's addiu, so no search in file order pairs
   them. */
__attribute__((noinline)) void ActorInit(Actor* actor, u32 kind) {
    actor->state = kind;
    if (kind == 0) {
        actor->update = WalkUpdate;
        actor->draw = PlainDraw;
    } else if (kind == 1) {
        actor->update = FlyUpdate;
        actor->timer = 0;
    } else {
        actor->update = 0;
        Store(kind, actor->timer);
    }
}

/* Calls into the overlay area: each names one overlay, but the words are the same for all three;
   so is the address of overlay A's callback made here. */
__attribute__((noinline)) u32 RunOverlay(u32 which, u32 x) {
    u32 r;
    if (which == 0) {
        RegisterCallback(OvlA_OnFrame);
        r = OvlA_Entry(x);
    } else if (which == 1)
        r = OvlB_Entry(x);
    else
        r = OvlC_Entry(x);
    OvlB_Spawn(&gActors[which & 3], x);
    return r + OvlA_Update(r, x);
}

/* Overlay C's extra function: only C has a function at its address. */
__attribute__((noinline)) u32 RunExtra(u32 x) { return OvlC_Extra(x) + Step(x); }

/* Ends in a tail call into the overlay area (J). */
__attribute__((noinline)) u32 RunOverlayTail(u32 x) { return OvlC_Update(x, ReadCounter()); }

/* A frame: actors, states, and the overlay. */
__attribute__((noinline)) u32 Frame(u32 n) {
    u32 acc = ReadCounter();
    for (u32 i = 0; i < n; ++i) {
        ActorInit(&gActors[i & 3], i % 3);
        acc += gActors[i & 3].update ? gActors[i & 3].update(&gActors[i & 3]) : 0;
        acc ^= RunOverlay(i % 3, acc);
        acc += StateRun(acc) + RunExtra(acc);
    }
    return RunOverlayTail(acc);
}
