/* An overlay: linked at its own RAM address and loaded from its own ROM offset; its functions
   call each other and the main code at its ordinary addresses. */

typedef unsigned int u32;

u32 ReadCounter(void);
void Store(u32 index, u32 value);
u32 Load(u32 index);
u32 Hash(u32 a, u32 b);
u32 MainService(u32 x);

static u32 gOverlayState;

__attribute__((noinline)) static u32 OverlayStep(u32 x) {
    gOverlayState = Hash(gOverlayState, x);
    return gOverlayState ^ Load(x);
}

/* Ends in a tail call into the main code. */
__attribute__((noinline)) u32 OverlayTail(u32 x) { return MainService(x + 3); }

__attribute__((noinline)) u32 OverlayEntry(u32 x) {
    u32 v = OverlayStep(x);
    Store(x, v);
    return OverlayTail(v) + OverlayStep(v);
}

__attribute__((noinline)) u32 OverlayUpdate(u32 x, u32 y) {
    u32 v = OverlayEntry(x ^ y) + ReadCounter();
    return OverlayStep(v) + MainService(y);
}
