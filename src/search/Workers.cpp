#include "search/Workers.h"

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream> // IWYU pragma: keep
#include <system_error>
#include <utility>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

TWorkers::TWorkers(unsigned threads) : count_(std::max(threads, 1u)) {}

TWorkers::~TWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    opened_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void TWorkers::Serve(unsigned worker) {
    std::unique_lock lock(mutex_);
    unsigned long joined = 0;
    for (;;) {
        // A thread that wakes once the job it was woken for has closed, or has all the threads
        // it has work for, waits for the next.
        opened_.wait(lock, [&] { return stopping_ || (open_ && job_ != joined && seats_ != 0); });
        if (stopping_)
            return;
        joined = job_;
        --seats_;
        ++holding_;
        lock.unlock();
        Work(worker);
        lock.lock();
        if (--holding_ == 0 && !open_)
            left_.notify_one();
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
            std::lock_guard lock(mutex_);
            if (!failed_ || item < failedItem_) {
                failedItem_ = item;
                failure_ = std::current_exception();
            }
            failed_ = true;
        }
    }
}

void TWorkers::Run(std::size_t items,
                   const std::function<void(std::size_t item, unsigned worker)>& work,
                   std::size_t itemsPerThread) {
    // The threads that the job has work for, the calling one included.
    const std::size_t wanted = std::min<std::size_t>(
        count_, std::max<std::size_t>(1, items / std::max<std::size_t>(itemsPerThread, 1)));
    // Threads are started when a job first has work for them. Those that cannot be started (no
    // room for their stacks, or no more processes allowed) leave their share to the others.
    if (wanted > threads_.size() + 1 && !cannotStart_) {
        try {
            threads_.reserve(count_ - 1);
            while (threads_.size() + 1 < wanted) {
                const auto w = static_cast<unsigned>(threads_.size() + 1);
                threads_.emplace_back([this, w] { Serve(w); });
            }
        } catch (const std::system_error&) {
            cannotStart_ = true;
        } catch (const std::bad_alloc&) {
            cannotStart_ = true;
        }
    }
    // Only as many threads are woken as the job has work for beyond the calling thread's.
    const std::size_t helpers = std::min(wanted - 1, threads_.size());
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        items_ = items;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        failure_ = nullptr;
        if (helpers != 0) {
            ++job_;
            open_ = true;
            seats_ = static_cast<unsigned>(helpers);
        }
    }
    if (helpers != 0 && helpers == threads_.size())
        opened_.notify_all();
    else
        for (std::size_t i = 0; i < helpers; ++i)
            opened_.notify_one();
    Work(0);
    // Every item has been taken once the calling thread is through; the job is closed, and
    // those that others took have ended once no thread holds it.
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        open_ = false;
        left_.wait(lock, [&] { return holding_ == 0; });
        failure = std::exchange(failure_, nullptr);
        work_ = nullptr;
        items_ = 0;
    }
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

// The things between the threads that make them and the one that uses them, under one lock.
// Thing i is made in slot i % slots once thing i - slots has been used. A thing is begun by the
// thread that takes its number first: a making thread, or the using one when it comes to a
// thing no other has taken. Each wait has a condition variable of its own, woken only for what
// it waits for, and after the lock is let go: the threads wake one at a time as pieces pass.
// While half the slots or more hold things made, a slot that the using thread frees is told to
// its waiting maker by a thread that is making a thing, as that one ends, or by one that has just
// been told its own: the using thread, which then sets the pace, spends little on waking others
// (on a virtual machine about 12 us a wake, a tenth of writing a piece).
class TInOrder {
public:
    using tMake = std::function<void(std::size_t, std::size_t, unsigned)>;
    using tUse = std::function<void(std::size_t, std::size_t, std::size_t)>;
    // `use(first, count, slot)` takes things [first, first + count), at most `mostAtOnce` of
    // them, from `slot` (first's) on.
    TInOrder(std::size_t count, std::size_t slots, std::size_t mostAtOnce, const tMake& make,
             const tUse& use)
        : count_(count), mostAtOnce_(std::max<std::size_t>(mostAtOnce, 1)), make_(make), use_(use),
          slots_(slots) {}

    // Makes the things no thread has taken, one after another, until none is left.
    void Make(unsigned worker) {
        try {
            std::unique_lock lock(mutex_);
            while (!stopped_ && next_ < count_) {
                const std::size_t index = next_++;
                slots_[index % slots_.size()].Free.wait(
                    lock, [&] { return stopped_ || index < used_ + slots_.size(); });
                if (stopped_)
                    return;
                // Those freed since this one was told are told by it, not by the using thread.
                TellFreed(lock);
                MakeUnlocked(lock, index, worker);
            }
        } catch (...) {
            Stop(std::current_exception());
        }
    }

    // Uses every thing in order, making those that no thread has taken.
    void Use(unsigned worker) {
        try {
            std::unique_lock lock(mutex_);
            for (std::size_t index = 0; index < count_ && !stopped_; ++index) {
                // Its slot is free: every thing before it has been used.
                if (next_ == index) {
                    ++next_;
                    MakeUnlocked(lock, index, worker);
                }
                tSlot& slot = slots_[index % slots_.size()];
                awaited_ = index;
                ready_.wait(lock, [&] { return stopped_ || slot.Made == index + 1; });
                if (stopped_)
                    return;
                // With those made after it, as many as may be used at once.
                const std::size_t run = std::min(MadeAhead(index), mostAtOnce_);
                lock.unlock();
                use_(index, run, index % slots_.size());
                lock.lock();
                index += run - 1;
                used_ = index + 1;
                // The things after them in their slots may be made now: told here, unless a
                // maker is at work to tell them and half the slots hold things made, enough to
                // wait for that.
                if (making_ == 0 || MadeAhead(index + 1) < slots_.size() / 2)
                    TellFreed(lock);
            }
        } catch (...) {
            Stop(std::current_exception());
        }
    }

    // The first failure of a thread.
    std::exception_ptr Error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    void MakeUnlocked(std::unique_lock<std::mutex>& lock, std::size_t index, unsigned worker) {
        ++making_;
        lock.unlock();
        try {
            make_(index, index % slots_.size(), worker);
        } catch (...) {
            lock.lock();
            --making_;
            throw;
        }
        lock.lock();
        --making_;
        slots_[index % slots_.size()].Made = index + 1;
        const bool awaited = awaited_ == index;
        lock.unlock();
        if (awaited)
            ready_.notify_one(); // only the using thread waits for things made
        lock.lock();
        TellFreed(lock);
    }

    // How many things from `index` on are made, one after another, and not yet used.
    std::size_t MadeAhead(std::size_t index) const {
        std::size_t made = 0;
        while (made < slots_.size() && index + made < count_ &&
               slots_[(index + made) % slots_.size()].Made == index + made + 1)
            ++made;
        return made;
    }

    // Wakes the makers that wait for the slots freed since the last were told (with the lock
    // held; let go while they are woken).
    void TellFreed(std::unique_lock<std::mutex>& lock) {
        const std::size_t from = told_, to = used_;
        if (from == to)
            return;
        told_ = to;
        lock.unlock();
        for (std::size_t i = from; i < to && i < from + slots_.size(); ++i)
            slots_[i % slots_.size()].Free.notify_all();
        lock.lock();
    }

    void Stop(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_)
                error_ = error;
            stopped_ = true;
        }
        for (tSlot& slot : slots_)
            slot.Free.notify_all();
        ready_.notify_all();
    }

    struct tSlot {
        std::condition_variable Free; // the thing before in this slot has been used
        std::size_t Made = 0;         // one past the thing made in it; 0 for none
    };
    const std::size_t count_;
    const std::size_t mostAtOnce_;
    const tMake& make_;
    const tUse& use_;
    std::mutex mutex_;
    std::vector<tSlot> slots_;
    std::condition_variable ready_; // the thing the using thread waits for has been made
    std::size_t awaited_ = 0;       // the thing it waits for
    std::size_t next_ = 0;          // the first thing no thread has taken
    std::size_t used_ = 0;          // the things used
    std::size_t told_ = 0;          // the things whose slots' makers have been told they are free
    unsigned making_ = 0;           // the threads making a thing now
    bool stopped_ = false;
    std::exception_ptr error_;
};

} // namespace

void RunInOrder(
    TWorkers& workers, std::size_t count, std::size_t slots,
    const std::function<void(std::size_t index, std::size_t slot, unsigned worker)>& make,
    const std::function<void(std::size_t index, std::size_t slot)>& use, unsigned most) {
    RunInOrderRuns(
        workers, count, slots, 1, make,
        [&](std::size_t first, std::size_t, std::size_t slot) { use(first, slot); }, most);
}

void RunInOrderRuns(
    TWorkers& workers, std::size_t count, std::size_t slots, std::size_t mostAtOnce,
    const std::function<void(std::size_t index, std::size_t slot, unsigned worker)>& make,
    const std::function<void(std::size_t first, std::size_t count, std::size_t slot)>& use,
    unsigned most) {
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(
        most == 0 ? workers.Count() : std::min(most, workers.Count()), count));
    if (threads <= 1 || slots <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            make(i, 0, 0);
            use(i, 1, 0);
        }
        return;
    }
    TInOrder things(count, slots, mostAtOnce, make, use);
    // The first job uses, the others make; every failure is kept by `things`. The jobs are
    // taken in ascending order, so the one that uses is always among those running.
    workers.Run(threads, [&](std::size_t job, unsigned worker) {
        if (job == 0)
            things.Use(worker);
        else
            things.Make(worker);
    });
    if (const std::exception_ptr error = things.Error())
        std::rethrow_exception(error);
}

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::optional<unsigned> CpuMaxThreads(std::string_view cpuMax) {
    std::istringstream in{std::string(cpuMax)};
    std::string quota;
    std::uint64_t period = 0;
    if (!(in >> quota >> period) || quota == "max" || period == 0)
        return std::nullopt;
    std::uint64_t microseconds = 0;
    for (const char c : quota) {
        if (c < '0' || c > '9' || microseconds > UINT32_MAX)
            return std::nullopt;
        microseconds = microseconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>((microseconds + period - 1) / period, 1, UINT32_MAX));
}

std::optional<unsigned> CgroupCpuThreads(std::string_view procSelfCgroup, const std::string& root) {
    // The unified hierarchy's line, "0::/PATH".
    std::string path;
    std::istringstream lines{std::string(procSelfCgroup)};
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::"))
            path = line.substr(3);
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    std::optional<unsigned> least;
    // The group's own quota and those of its parents, up to the root (which has none).
    for (;;) {
        if (const auto threads = CpuMaxThreads(FileText(root + path + "/cpu.max")))
            least = least ? std::min(*least, *threads) : *threads;
        if (path == "/")
            break;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return least;
}

unsigned ThreadsInAddressSpace(unsigned threads) {
    // Each thread beyond the first takes its stack and, once it allocates, a heap of glibc's
    // (64 MiB of address space reserved). Half of the room left is kept for the work itself.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return threads;
    rlimit stack{};
    std::uint64_t stackBytes = std::uint64_t{8} << 20;
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        stackBytes = stack.rlim_cur;
    // The address space in use now: the first number of /proc/self/statm, in pages.
    std::uint64_t pages = 0;
    std::istringstream(FileText("/proc/self/statm")) >> pages;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t room = space.rlim_cur > used ? (space.rlim_cur - used) / 2 : 0;
    const std::uint64_t perThread = stackBytes + (std::uint64_t{64} << 20);
    return static_cast<unsigned>(std::min<std::uint64_t>(threads, 1 + room / perThread));
}

unsigned MachineThreads() {
    // Reading the file gains little past eight; unpacking blocks gains from every one.
    unsigned threads = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        threads = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (const auto quota = CgroupCpuThreads(FileText("/proc/self/cgroup"), "/sys/fs/cgroup"))
        threads = std::min(threads, *quota);
    return ThreadsInAddressSpace(std::clamp(threads, 1u, 16u));
}
