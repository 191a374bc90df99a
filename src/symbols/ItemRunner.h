#pragma once

#include <cstddef>
#include <functional>

// Runs numbered items of work, perhaps several at once on threads of its own: what a reader that
// cuts a large file into parts is given by whoever keeps the threads.
class TItemRunner {
public:
    virtual ~TItemRunner() = default;
    // The threads that may run items at once, the calling one included; at least one.
    virtual unsigned Threads() const = 0;
    // Runs work(item, worker) for every item of [0, items), each once, and returns when every
    // one has ended. `worker` (below Threads()) names the thread that runs the item: no two items
    // run at once with the same one, so that each may keep scratch memory of its own; worker 0
    // is the calling thread. After a failure of an item no further one is begun; the failure is
    // thrown here once the running ones have ended.
    virtual void Run(std::size_t items,
                     const std::function<void(std::size_t item, unsigned worker)>& work) = 0;
};
