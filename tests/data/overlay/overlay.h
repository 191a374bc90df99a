/* What the main code and the overlays share: the main code's services and the overlays' entry
   points. The three overlays are one source compiled three times, so their globals are named
   after the overlay (OVL(Entry) is OvlA_Entry in overlay A) and their statics alike in each. */

typedef unsigned int u32;

typedef struct Actor {
    u32 (*update)(struct Actor* self);
    void (*draw)(struct Actor* self);
    u32 state;
    u32 timer;
} Actor;

typedef void (*FrameCallback)(u32 frame);

/* The main code. */
u32 ReadCounter(void);
void Store(u32 index, u32 value);
u32 Load(u32 index);
u32 Hash(u32 a, u32 b);
u32 MainService(u32 x);
void RegisterCallback(FrameCallback callback);
void CreateThread(void (*entry)(void* arg), void* arg);

/* The overlays' globals, one set for each. */
#define OVERLAY_API(id)                                                                            \
    u32 Ovl##id##_Entry(u32 x);                                                                    \
    u32 Ovl##id##_Tail(u32 x);                                                                     \
    u32 Ovl##id##_Update(u32 x, u32 y);                                                            \
    void Ovl##id##_OnFrame(u32 frame);                                                             \
    void Ovl##id##_Spawn(Actor* actor, u32 kind);
OVERLAY_API(A)
OVERLAY_API(B)
OVERLAY_API(C)
u32 OvlC_Extra(u32 x); /* overlay C only: where A and B hold data */
