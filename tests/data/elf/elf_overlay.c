/* One overlay, built once per overlay with OVERLAY_NAME (A, B or C) and OVERLAY_STEP set: an entry
   point first, so that it has the same address in each overlay, a static helper of the same name in
   each, and calls into the boot code. */

typedef unsigned int u32;

u32 BootService(u32 x);

#define JOIN2(a, b) a##b
#define JOIN(a, b) JOIN2(a, b)
#define NAMED(base) JOIN(base, OVERLAY_NAME)

u32 NAMED(Update)(u32 x);

static const u32 kSteps[4] = {OVERLAY_STEP, 2, 7, 5};
static u32 gState;

__attribute__((noinline)) static u32 Step(u32 x) {
    gState += kSteps[x & 3];
    return BootService(x ^ gState);
}

__attribute__((noinline, section(".text.entry"))) u32 NAMED(Entry)(u32 x) {
    return Step(x) + NAMED(Update)(x);
}

__attribute__((noinline)) u32 NAMED(Update)(u32 x) { return Step(x + OVERLAY_STEP); }
