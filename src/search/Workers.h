#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that share out numbered items of work, the calling thread among them.
class TWorkers {
public:
    // `threads` in all, the calling one included; at least one. The others start with the first
    // job of more than one item.
    explicit TWorkers(unsigned threads);
    ~TWorkers();
    TWorkers(const TWorkers&) = delete;
    TWorkers& operator=(const TWorkers&) = delete;

    unsigned Count() const { return count_; }

    // Runs work(item, worker) for every item of [0, items), each on one thread, the items taken
    // in ascending order; `worker` (below Count()) names the thread, for scratch memory of its own.
    // After a failure no further item is begun; when the running ones have ended, the failure of
    // the lowest item is thrown again, and FailedItem() tells that item (every lower item ended
    // without one).
    void Run(std::size_t items, const std::function<void(std::size_t item, unsigned worker)>& work);
    std::size_t FailedItem() const { return failedItem_; }

private:
    using tWork = std::function<void(std::size_t, unsigned)>;
    void Work(unsigned worker);
    void Serve(unsigned worker);

    unsigned count_;
    std::vector<std::thread> threads_;
    // The job in hand. Its fields are written before `generation_` tells it, and stay as they
    // are while any thread holds it (`holding_`); a thread holds a job only while it is open.
    const tWork* work_ = nullptr;
    std::size_t items_ = 0;
    std::atomic<std::size_t> next_ = 0; // the next item to hand out
    std::atomic<unsigned long> generation_ = 0;
    std::atomic<unsigned long> open_ = 0; // the generation that threads may join; 0 for none
    std::atomic<unsigned> holding_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> failed_ = false;
    std::mutex failureMutex_;
    std::size_t failedItem_ = 0;
    std::exception_ptr failure_;
};

// The number of threads for work that scales with the machine: its hardware threads, at most 16.
unsigned MachineThreads();
