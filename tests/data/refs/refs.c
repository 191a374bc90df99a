/* References to functions beyond calls, compiled for a VR4300 without PIC: tables of function
   pointers in data, callbacks passed as arguments, structure fields set in branches and in
   loops, a switch whose jump table points inside a function, and data words that point to
   data. Every function is global, so that each relocation names its symbol. */

typedef void (*Handler)(int);
typedef int (*Compare)(const void*, const void*);

struct Actor {
    int kind;
    void (*update)(struct Actor*);
    void (*draw)(struct Actor*);
    struct Actor* next;
};

volatile int gSink;
int gCounter;
int gValues[4] = {1, 2, 3, 4};
int* gValuePointer = &gValues[2]; /* a pointer to data, not to a function */

void OnVblank(int n) { gSink = n; }
void OnPreNmi(int n) { gSink = n + 1; }
void OnAudio(int n) { gSink = n * 3; }
void OnTimer(int n) { gSink = n - 7; }
void OnUnused(int n) { gSink = -n; }

/* A table of handlers in data, and one in read-only data. */
Handler gHandlers[4] = {OnVblank, OnPreNmi, OnAudio, OnVblank};
const Handler gConstHandlers[2] = {OnTimer, OnAudio};

struct Entry {
    const char* name;
    Handler handler;
    int priority;
};
const struct Entry gEntries[] = {
    {"vblank", OnVblank, 1},
    {"timer", OnTimer, 5},
};

void ActorIdle(struct Actor* a) { a->kind = 0; }
void ActorWalk(struct Actor* a) { a->kind = 1; }
void ActorRun(struct Actor* a) { a->kind = 2; }
void ActorDraw(struct Actor* a) { gSink = a->kind; }
void ActorDrawShadow(struct Actor* a) { gSink = a->kind + 100; }

int CompareInts(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }

Handler gCallbacks[8];
int gCallbackCount;

void RegisterCallback(Handler h) { gCallbacks[gCallbackCount++] = h; }
void SortWith(void* base, int n, Compare compare) { gSink = compare(base, (char*)base + n); }
void StartThread(int id, void (*entry)(void*), void* arg) { gSink = id + (int)(long)arg + (entry != 0); }
void ThreadMain(void* arg) { gSink = (int)(long)arg; }
void ThreadIdle(void* arg) { gSink = 1 + (int)(long)arg; }

/* Callbacks passed in calls, one after another: the addresses live across the calls. */
void Boot(void) {
    RegisterCallback(OnVblank);
    RegisterCallback(OnPreNmi);
    RegisterCallback(OnAudio);
    SortWith(gValues, 4, CompareInts);
    StartThread(1, ThreadIdle, 0);
    StartThread(2, ThreadMain, (void*)5);
}

/* Structure fields set in branches. */
void ActorInit(struct Actor* a, int fast, int shadow) {
    if (fast > 1)
        a->update = ActorRun;
    else if (fast)
        a->update = ActorWalk;
    else
        a->update = ActorIdle;
    a->draw = shadow ? ActorDrawShadow : ActorDraw;
}

/* A loop that sets a field to one address, which the compiler may keep in a saved register. */
void ActorsInit(struct Actor* list, int n) {
    for (struct Actor* a = list; a != 0 && n-- > 0; a = a->next) {
        a->update = ActorIdle;
        RegisterCallback(OnTimer);
    }
}

/* A switch dense enough for a jump table: its words point inside this function. */
int Classify(int x) {
    switch (x) {
    case 0: return gValues[0] + 11;
    case 1: return gValues[1] * 13;
    case 2: return gValues[2] - 17;
    case 3: return gValues[3] ^ 19;
    case 4: return gCounter + 23;
    case 5: return gCounter * 29;
    case 6: return gCounter - 31;
    default: return -1;
    }
}

/* Calls through the tables. */
void Dispatch(int which, int n) {
    gHandlers[which & 3](n);
    gConstHandlers[which & 1](n);
    gEntries[which & 1].handler(n);
}

/* An address compared, not only stored. */
int IsVblank(Handler h) { return h == OnVblank; }

void GameMain(void) {
    struct Actor actors[2];
    actors[0].next = &actors[1];
    actors[1].next = 0;
    Boot();
    ActorInit(&actors[0], gCounter, 1);
    ActorsInit(actors, 2);
    Dispatch(gCounter, Classify(gCounter));
    gSink = IsVblank(gCallbacks[0]);
    gSink = *gValuePointer;
}
