#include "search/Workers.h"

#include <algorithm>

TWorkers::TWorkers(unsigned threads) : count_(std::max(threads, 1u)) {
    threads_.reserve(count_ - 1);
    for (unsigned w = 1; w < count_; ++w)
        threads_.emplace_back([this, w] { Serve(w); });
}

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
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            ++busy_;
        }
        Work(worker);
    }
}

void TWorkers::Work(unsigned worker) {
    std::unique_lock lock(mutex_);
    while (!failed_ && next_ < items_) {
        const std::size_t item = next_++;
        lock.unlock();
        try {
            (*work_)(item, worker);
            lock.lock();
        } catch (...) {
            lock.lock();
            if (!failed_ || item < failedItem_) {
                failedItem_ = item;
                failure_ = std::current_exception();
            }
            failed_ = true;
        }
    }
    if (--busy_ == 0)
        done_.notify_all();
}

void TWorkers::Run(std::size_t items,
                   const std::function<void(std::size_t item, unsigned worker)>& work) {
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        items_ = items;
        next_ = 0;
        failed_ = false;
        failure_ = nullptr;
        ++busy_; // the calling thread (others may still be on their way out of the last job)
        // Threads are woken only when there is more than one item for them.
        if (items > 1)
            ++generation_;
    }
    if (items > 1)
        start_.notify_all();
    Work(0);
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        // Every item has been taken once the calling thread is through; those that others took
        // have ended when none is busy. A thread that wakes later finds no item left.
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
    // Past eight, reading the file and faulting in memory gain little more.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}
