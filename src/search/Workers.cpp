#include "search/Workers.h"

#include <algorithm>
#include <system_error>

TWorkers::TWorkers(unsigned threads) : count_(std::max(threads, 1u)) {}

TWorkers::~TWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void TWorkers::Serve(unsigned worker) {
    unsigned long seen = 0;
    for (;;) {
        const tWork* work = nullptr;
        std::size_t items = 0;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            // Counted as busy, this thread holds the job open until it is through with it.
            ++busy_;
            work = work_;
            items = items_;
        }
        Work(worker, work, items);
    }
}

void TWorkers::Work(unsigned worker, const tWork* work, std::size_t items) {
    while (!failed_.load(std::memory_order_relaxed) &&
           next_.load(std::memory_order_relaxed) < items) {
        const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
        if (item >= items)
            break;
        try {
            (*work)(item, worker);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failed_ || item < failedItem_) {
                failedItem_ = item;
                failure_ = std::current_exception();
            }
            failed_ = true;
        }
    }
    std::lock_guard lock(mutex_);
    if (--busy_ == 0)
        done_.notify_all();
}

void TWorkers::Run(std::size_t items,
                   const std::function<void(std::size_t item, unsigned worker)>& work) {
    // The threads start with the first job that has work for more than one.
    // Those that cannot be started leave their share to the others.
    if (items > 1 && threads_.empty()) {
        threads_.reserve(count_ - 1);
        try {
            for (unsigned w = 1; w < count_; ++w)
                threads_.emplace_back([this, w] { Serve(w); });
        } catch (const std::system_error&) {
        }
    }
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        items_ = items;
        next_ = 0;
        failed_ = false;
        failure_ = nullptr;
        ++busy_; // the calling thread
        // Threads are woken only when there is more than one item for them.
        if (items > 1)
            ++generation_;
    }
    if (items > 1)
        start_.notify_all();
    Work(0, &work, items);
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        // Every item has been taken once the calling thread is through; those that others took
        // have ended when none is busy. A thread that wakes later finds the job empty.
        done_.wait(lock, [&] { return busy_ == 0; });
        work_ = nullptr;
        items_ = 0;
        failure = failure_;
        failure_ = nullptr;
    }
    if (failure)
        std::rethrow_exception(failure);
}

unsigned MachineThreads() {
    // Reading the file gains little past eight; unpacking blocks gains from every one.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}
