#include "search/Workers.h"

#include <algorithm>
#include <system_error>

namespace {

// How long a thread that has run out of work looks for the next job before it sleeps (about
// 40 microseconds here): jobs come in quick runs (a pass, its layout, its output), and waking a
// sleeping thread takes longer than most of them.
constexpr int SpinRounds = 1024;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until `value` is no longer `old`, looking for a while before sleeping.
template <typename T> T AwaitChange(const std::atomic<T>& value, T old) {
    for (int i = 0; i < SpinRounds; ++i) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old)
            return now;
        Pause();
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        const T now = value.load(std::memory_order_acquire);
        if (now != old)
            return now;
    }
}

} // namespace

TWorkers::TWorkers(unsigned threads) : count_(std::max(threads, 1u)) {}

TWorkers::~TWorkers() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void TWorkers::Serve(unsigned worker) {
    unsigned long seen = 0;
    for (;;) {
        const unsigned long generation = AwaitChange(generation_, seen);
        if (stopping_.load())
            return;
        seen = generation;
        // A thread that holds the job keeps the calling thread from ending it; one that finds
        // it closed once it holds it leaves it at once. (The holding and the closing are each
        // followed by the other's check, in one order for all threads.)
        holding_.fetch_add(1);
        if (open_.load() == generation)
            Work(worker);
        if (holding_.fetch_sub(1) == 1)
            holding_.notify_all();
    }
}

void TWorkers::Work(unsigned worker) {
    while (!failed_.load(std::memory_order_relaxed) &&
           next_.load(std::memory_order_relaxed) < items_) {
        const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
        if (item >= items_)
            break;
        try {
            (*work_)(item, worker);
        } catch (...) {
            std::lock_guard lock(failureMutex_);
            if (!failed_ || item < failedItem_) {
                failedItem_ = item;
                failure_ = std::current_exception();
            }
            failed_ = true;
        }
    }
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
    work_ = &work;
    items_ = items;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    // Threads are woken only when there is more than one item for them.
    if (items > 1 && !threads_.empty()) {
        const unsigned long generation = generation_.load() + 1;
        open_.store(generation);
        generation_.store(generation);
        generation_.notify_all();
    }
    Work(0);
    // Every item has been taken once the calling thread is through; the job is closed, and
    // those that others took have ended once no thread holds it.
    open_.store(0);
    for (unsigned holding; (holding = holding_.load()) != 0;)
        AwaitChange(holding_, holding);
    std::exception_ptr failure;
    {
        std::lock_guard lock(failureMutex_);
        failure = failure_;
        failure_ = nullptr;
    }
    work_ = nullptr;
    items_ = 0;
    if (failure)
        std::rethrow_exception(failure);
}

unsigned MachineThreads() {
    // Reading the file gains little past eight; unpacking blocks gains from every one.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}
