/* One overlay, compiled once for each of A, B and C (-DOVL_ID=A ...): all three are linked at the
   same RAM address from their own ROM offsets, so A's and B's words are the same, and C's the same
   up to its extra function, after which its data lie further on. Each has statics of the same
   names (Step, Spin, ActorUpdate, ActorDraw, ActorIdle, ThreadMain), called and referenced from
   within the overlay. */

#include "overlay.h"

#define PASTE2(a, b) a##b
#define PASTE(a, b) PASTE2(a, b)
#define OVL(name) PASTE(PASTE(Ovl, OVL_ID), PASTE(_, name))

static u32 sState = 1;

static u32 Step(u32 x);
static u32 Spin(u32 x);
static u32 ActorUpdate(Actor* self);
static void ActorDraw(Actor* self);
static u32 ActorIdle(Actor* self);
static void ThreadMain(void* arg);

/* A table of handlers in the overlay's read-only data: two of its statics and a global. */
static u32 (*const sHandlers[3])(u32) = {Step, Spin, OVL(Tail)};

/* The entry point, first in the overlay: calls to its statics (JAL within the overlay), to the main
   code, and a callback of its own given to the main code. */
__attribute__((noinline)) u32 OVL(Entry)(u32 x) {
    RegisterCallback(OVL(OnFrame));
    u32 v = Step(x);
    Store(x, v);
    return OVL(Tail)(v) + Step(v);
}

/* Ends in a tail call into the main code (J). */
__attribute__((noinline)) u32 OVL(Tail)(u32 x) { return MainService(x + 3); }

__attribute__((noinline)) static u32 Step(u32 x) {
    sState = Hash(sState, x);
    return sState ^ Load(x);
}

/* Ends in a tail call to one of the overlay's statics (J within the overlay). */
__attribute__((noinline)) u32 OVL(Update)(u32 x, u32 y) {
    u32 v = OVL(Entry)(x ^ y) + ReadCounter();
    v += sHandlers[v % 3](y);
    return Spin(v);
}

__attribute__((noinline)) static u32 Spin(u32 x) {
    for (u32 i = 0; i < 4; ++i)
        x = Hash(x, i);
    return x;
}

__attribute__((noinline)) void OVL(OnFrame)(u32 frame) { Store(frame, Step(frame)); }

__attribute__((noinline)) static u32 ActorUpdate(Actor* self) {
    self->timer = Step(self->timer);
    return self->timer;
}

__attribute__((noinline)) static void ActorDraw(Actor* self) { Store(self->state, self->timer); }

__attribute__((noinline)) static u32 ActorIdle(Actor* self) { return self->state; }

__attribute__((noinline)) static void ThreadMain(void* arg) { Store(0, Spin((u32)arg)); }

/* Structure fields set in branches to the overlay's statics (the branches differ for the reason
   given at ActorInit in main.c), and a thread entry point. */
__attribute__((noinline)) void OVL(Spawn)(Actor* actor, u32 kind) {
    if (kind == 0) {
        actor->update = ActorUpdate;
        actor->draw = ActorDraw;
    } else {
        actor->timer = Step(kind);
        actor->update = ActorIdle;
    }
    CreateThread(ThreadMain, actor);
}

#ifdef OVL_EXTRA
/* Only overlay C has this: it lies where A and B keep their data. */
__attribute__((noinline)) u32 OvlC_Extra(u32 x) { return Step(x) + OVL(Update)(x, 1); }
#endif
