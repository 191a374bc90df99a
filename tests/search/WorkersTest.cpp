#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "search/Workers.h"
#include "support/TestSupport.h"

namespace {

TEST(Workers, CpuMaxGivesTheProcessorsOfItsQuota) {
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1u},
        {"150000 100000\n", 2u},
        {"50000 100000\n", 1u},
        {"800000 100000", 8u},
        {"1 1000000\n", 1u},
        {"", std::nullopt},
        {"max\n", std::nullopt},
        {"-5 100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"12x 100000\n", std::nullopt},
    };
    for (const auto& [text, threads] : cases)
        EXPECT_EQ(CpuMaxThreads(text), threads) << '"' << text << '"';
}

TEST(Workers, CgroupQuotaIsTheLeastOfTheGroupAndItsParents) {
    TTempDir root;
    const auto put = [&](const std::string& dir, const std::string& cpuMax) {
        std::filesystem::create_directories(root.Path() / dir);
        std::ofstream(root.Path() / dir / "cpu.max") << cpuMax;
    };
    put("user.slice", "max 100000\n");
    put("user.slice/job", "400000 100000\n");
    put("user.slice/job/step", "max 100000\n");
    put("tight", "200000 100000\n");
    put("tight/loose", "800000 100000\n");
    const std::string r = root.Path().string();
    EXPECT_EQ(CgroupCpuThreads("0::/user.slice/job/step\n", r), 4u);
    EXPECT_EQ(CgroupCpuThreads("0::/tight/loose\n", r), 2u);
    EXPECT_EQ(CgroupCpuThreads("0::/user.slice\n", r), std::nullopt);
    // Only the unified hierarchy's line counts; no such group, or none at all: no quota.
    EXPECT_EQ(CgroupCpuThreads("4:cpu,cpuacct:/tight\n0::/\n", r), std::nullopt);
    EXPECT_EQ(CgroupCpuThreads("4:cpu,cpuacct:/tight\n", r), std::nullopt);
    EXPECT_EQ(CgroupCpuThreads("0::/gone/away\n", r), std::nullopt);
    EXPECT_EQ(CgroupCpuThreads("", r), std::nullopt);
}

TEST(Workers, MachineThreadsAreThoseTheProcessMayRunOn) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_LE(MachineThreads(), std::min(16u, static_cast<unsigned>(CPU_COUNT(&allowed))));
    EXPECT_GE(MachineThreads(), 1u);
}

// The threads that took part in a job of `items`, a thread for every `perThread` of them.
std::set<unsigned> WorkersOfJob(TWorkers& workers, std::size_t items, std::size_t perThread) {
    std::mutex mutex;
    std::set<unsigned> seen;
    std::atomic<std::size_t> done = 0;
    workers.Run(
        items,
        [&](std::size_t, unsigned worker) {
            {
                std::lock_guard lock(mutex);
                seen.insert(worker);
            }
            ++done;
        },
        perThread);
    EXPECT_EQ(done, items);
    return seen;
}

TEST(Workers, AJobTakesAThreadForEachShareOfItsItems) {
    TWorkers workers(8);
    for (const auto& [items, perThread, most] :
         {std::tuple<std::size_t, std::size_t, unsigned>{7, 8, 1},
          {15, 8, 1},
          {16, 8, 2},
          {40, 8, 5},
          {1000, 8, 8},
          {3, 1, 3},
          {0, 8, 1}}) {
        // Which of the waiting threads take part is the system's choice; how many, the job's.
        const std::set<unsigned> seen = WorkersOfJob(workers, items, perThread);
        EXPECT_LE(seen.size(), most) << items << " items, " << perThread;
    }
}

// Things made in order on at most the threads asked for: a bound below the threads started keeps
// the others out, one above those started starts no more than it allows.
TEST(Workers, ThingsInOrderOnAtMostTheThreadsAsked) {
    TWorkers workers(8);
    EXPECT_EQ(workers.Started(), 1u);
    for (const auto& [most, started] :
         {std::pair<unsigned, unsigned>{3, 3}, {2, 3}, {0, 8}, {5, 8}}) {
        std::vector<unsigned> madeBy(200, 99);
        std::vector<std::size_t> used;
        RunInOrder(
            workers, madeBy.size(), 6,
            [&](std::size_t index, std::size_t, unsigned worker) { madeBy[index] = worker; },
            [&](std::size_t index, std::size_t) { used.push_back(index); }, most);
        std::vector<std::size_t> inOrder(madeBy.size());
        std::iota(inOrder.begin(), inOrder.end(), std::size_t{0});
        EXPECT_EQ(used, inOrder) << most;
        // Which of the waiting threads take part is the system's choice; how many, the bound's.
        const std::set<unsigned> threads(madeBy.begin(), madeBy.end());
        EXPECT_LE(threads.size(), most == 0 ? 8u : most) << most;
        EXPECT_LT(*threads.rbegin(), started) << most;
        EXPECT_EQ(workers.Started(), started) << most;
    }
}

} // namespace
