#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A few threads that share out numbered items of work, the calling thread among them.
class TWorkers {
public:
    // `threads` in all, the calling one included; at least one. The others start with the first
    // job that has work for them, as many as it has; those that cannot be started leave their
    // share to the others.
    explicit TWorkers(unsigned threads);
    ~TWorkers();
    TWorkers(const TWorkers&) = delete;
    TWorkers& operator=(const TWorkers&) = delete;

    unsigned Count() const { return count_; }
    // The threads started so far, the calling one included: a short job that takes no more
    // spares the cost of starting others (and of ending them).
    unsigned Started() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs work(item, worker) for every item of [0, items), each on one thread, the items taken
    // in ascending order; `worker` (below Count()) names the thread, for scratch memory of its own.
    // After a failure no further item is begun; when the running ones have ended, the failure of
    // the lowest item is thrown again, and FailedItem() tells that item (every lower item ended
    // without one).
    // At most one thread for every `itemsPerThread` items takes part (at least the calling one),
    // for work whose items are too small to pay for a thread each.
    // Run must not be called from a work item: one job at a time, and the threads of a job are
    // all busy with it until it ends.
    void Run(std::size_t items, const std::function<void(std::size_t item, unsigned worker)>& work,
             std::size_t itemsPerThread = 1);
    std::size_t FailedItem() const { return failedItem_; }

private:
    using tWork = std::function<void(std::size_t, unsigned)>;
    void Work(unsigned worker);
    void Serve(unsigned worker);

    unsigned count_;
    std::vector<std::thread> threads_;
    bool cannotStart_ = false; // a thread could not be started: no more are tried
    // The job in hand: written under `mutex_` before it is opened, and left as it is while any
    // thread holds it. A thread joins a job only while it is open.
    std::mutex mutex_;
    std::condition_variable opened_; // a job to join, or the end of the threads
    std::condition_variable left_;   // the last thread that held a closed job left it
    const tWork* work_ = nullptr;
    std::size_t items_ = 0;
    unsigned long job_ = 0; // counts the jobs opened, so that a thread joins each once
    bool open_ = false;
    bool stopping_ = false;
    unsigned holding_ = 0;
    unsigned seats_ = 0; // the threads that may still join the open job
    // The items are handed out by a counter, without the lock: there are many of them.
    std::atomic<std::size_t> next_ = 0;
    std::atomic<bool> failed_ = false;
    std::size_t failedItem_ = 0; // under `mutex_` while the job runs, as is `failure_`
    std::exception_ptr failure_;
};

// Makes `count` things on the threads of `workers` and hands them, in the order of their
// numbers, to `use` on one thread. make(index, slot, worker) makes thing `index` in the
// caller's memory `slot` (index % slots); `worker` names the thread, as TWorkers names it.
// use(index, slot) takes it; the slot is made again only after that, so at most `slots` things
// are made and not yet used. The thread that uses them makes a thing itself when no other
// thread has begun it; with one thread, or one slot, each thing is made in slot 0 and used in
// turn. At most `threads` threads take part (0: as many as `workers` has). A failure of `make`
// or `use` stops the work; the first is thrown here, after every thread has left it. Like Run,
// not to be called from a work item.
void RunInOrder(
    TWorkers& workers, std::size_t count, std::size_t slots,
    const std::function<void(std::size_t index, std::size_t slot, unsigned worker)>& make,
    const std::function<void(std::size_t index, std::size_t slot)>& use, unsigned threads = 0);

// As RunInOrder, but `use(first, count, slot)` takes things [first, first + count) at once: the
// thing awaited and those after it already made, at most `mostAtOnce` of them, the first in
// `slot` and each of the others in the slot after the one before (round to 0 after the last).
// With one thread, or one slot, each is used alone from slot 0.
void RunInOrderRuns(
    TWorkers& workers, std::size_t count, std::size_t slots, std::size_t mostAtOnce,
    const std::function<void(std::size_t index, std::size_t slot, unsigned worker)>& make,
    const std::function<void(std::size_t first, std::size_t count, std::size_t slot)>& use,
    unsigned threads = 0);

// The number of threads for work that scales with the machine: the processors this process may
// run on (its affinity, and a CPU quota of its control group), at most 16, and no more than the
// room that a limit on its address space leaves for their stacks and heaps.
unsigned MachineThreads();
// At most `threads`, and no more than a limit on the address space (ulimit -v) leaves room for.
unsigned ThreadsInAddressSpace(unsigned threads);

// The processors that a cgroup v2 `cpu.max` ("QUOTA PERIOD" or "max PERIOD") allows, rounded
// up; none without a quota.
std::optional<unsigned> CpuMaxThreads(std::string_view cpuMax);
// The least quota of the control group named in `procSelfCgroup` (the text of
// /proc/self/cgroup: its "0::PATH" line) and of its parents, their files under `root`
// (/sys/fs/cgroup); none when no quota is set or the files cannot be read.
std::optional<unsigned> CgroupCpuThreads(std::string_view procSelfCgroup, const std::string& root);
