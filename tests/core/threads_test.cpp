// The threads a parallel loop may use: the estimate from one window's figures, the running
// estimate over a file of CPU figures (its fallback when they cannot be read, its pinned
// count) and the process's estimate called from several threads at once.
#include "core/threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;

// The threads left free: the cores online less those other processes kept busy over the window
// (this process's own time is not held against it), at least one, at most the maximum.
TEST(ThreadBudget, CoresLeftFreeByOtherProcesses) {
  struct Case {
    int32_t max_threads;
    double cores, machine_busy_s, own_busy_s, window_s;
    int32_t want;
  };
  const Case cases[] = {
      {15, 15, 0.0, 0.0, 0.1, 15},    // idle
      {15, 15, 1.5, 0.0, 0.1, 1},     // one busy loop per core
      {15, 15, 1.6, 0.0, 0.1, 1},     // more work than cores
      {15, 15, 0.6, 0.0, 0.1, 9},     // six cores busy
      {15, 15, 1.5, 1.4, 0.1, 14},    // busy with this process's own threads
      {4, 15, 0.6, 0.0, 0.1, 4},      // never more than the maximum
      {32, 15, 0.0, 0.0, 0.1, 15},    // nor more than the cores
      {15, 15, 0.64, 0.0, 0.1, 9},    // 6.4 busy cores leave 9 (rounded)
      {15, 15, 0.66, 0.0, 0.1, 8},
      {15, 15, 0.0, 0.3, 0.1, 15},    // own time above the machine's (rounding of ticks)
      {15, 15, 1.0, 0.0, 0.0, 15},    // no window: the maximum
      {15, 0, 1.0, 0.0, 0.1, 15},     // no cores known: the maximum
      {0, 15, 0.0, 0.0, 0.1, 1},      // never less than one
      {0, 15, 1.0, 0.0, 0.0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::threads_left_free(c.max_threads, c.cores, c.machine_busy_s, c.own_busy_s, c.window_s), c.want)
        << c.max_threads << " " << c.cores << " " << c.machine_busy_s << " " << c.own_busy_s << " " << c.window_s;
}

// A first line of CPU figures in ticks: user, nice, system, idle and the rest zero.
std::string stat_text(unsigned long long busy_ticks) {
  return "cpu " + std::to_string(busy_ticks) + " 0 0 1000 0 0 0 0\ncpu0 1 0 0 0 0 0 0 0\n";
}

// Follows the figures window by window; without them (no file, a file it cannot read, a file
// that goes away) it reports the maximum.
TEST(ThreadBudget, FollowsTheFiguresAndFallsBackToTheMaximum) {
  test_support::TempFolder dir("core_threads");
  const std::string stat = dir.file("stat");
  constexpr int32_t M = 3;

  EXPECT_EQ(core::ThreadBudget(M, dir.file("missing")).get(), M);
  dir.write("stat", "intr 12 0 0\n");
  EXPECT_EQ(core::ThreadBudget(M, stat).get(), M);
  dir.write("stat", "");
  EXPECT_EQ(core::ThreadBudget(M, stat).get(), M);

  dir.write("stat", stat_text(1000));
  core::ThreadBudget budget(M, stat);
  const int32_t before = budget.get();  // from the load average
  EXPECT_GE(before, 1);
  EXPECT_LE(before, M);
  // Far more busy time than the machine's cores could spend in any window: every core busy.
  std::this_thread::sleep_for(30ms);
  dir.write("stat", stat_text(1000 + 1000000000ull));
  EXPECT_EQ(budget.get(), 1);
  // Nothing busy since: every core free, so the maximum, or the cores online if fewer.
  std::this_thread::sleep_for(110ms);
  EXPECT_EQ(budget.get(), std::min<long>(M, sysconf(_SC_NPROCESSORS_ONLN)));
  // Busy again, then the file goes away: the maximum, not the last estimate.
  dir.write("stat", stat_text(1000 + 2000000000ull));
  std::this_thread::sleep_for(110ms);
  EXPECT_EQ(budget.get(), 1);
  ASSERT_EQ(::unlink(stat.c_str()), 0);
  std::this_thread::sleep_for(110ms);
  EXPECT_EQ(budget.get(), M);
}

// A pinned count holds whatever the figures say, clamped to 1 .. the maximum; 0 lets the
// figures decide again.
TEST(ThreadBudget, PinnedCountIsClampedToTheMaximum) {
  test_support::TempFolder dir("core_threads");
  dir.write("stat", stat_text(1000));
  core::ThreadBudget budget(4, dir.file("stat"));
  std::this_thread::sleep_for(30ms);
  dir.write("stat", stat_text(1000 + 1000000000ull));
  EXPECT_EQ(budget.get(), 1);
  budget.pin(3);
  EXPECT_EQ(budget.get(), 3);
  budget.pin(100);
  EXPECT_EQ(budget.get(), 4);
  budget.pin(0);
  EXPECT_EQ(budget.get(), 1);
  budget.pin(-2);
  EXPECT_EQ(budget.get(), 1);
}

// Parallel loops on several threads (a fit's evaluations) ask at once, across several
// windows, while another thread pins and releases the count: every answer lies in
// 1 .. max_threads().
TEST(ThreadBudget, SeveralThreadsAskAtOnce) {
  const int32_t M = core::max_threads();
  std::vector<int32_t> lowest(8, M), highest(8, 1);
  std::vector<std::thread> askers;
  const auto until = std::chrono::steady_clock::now() + 350ms;
  for (std::size_t k = 0; k < lowest.size(); ++k)
    askers.emplace_back([&, k] {
      while (std::chrono::steady_clock::now() < until) {
        const int32_t n = core::usable_threads();
        lowest[k] = std::min(lowest[k], n);
        highest[k] = std::max(highest[k], n);
      }
    });
  std::thread pinner([&] {
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      core::pin_usable_threads(i % 2 == 0 ? M + 5 : 0);
      std::this_thread::sleep_for(5ms);
    }
    core::pin_usable_threads(0);
  });
  for (std::thread& t : askers) t.join();
  pinner.join();
  for (std::size_t k = 0; k < lowest.size(); ++k) {
    EXPECT_GE(lowest[k], 1) << k;
    EXPECT_LE(highest[k], M) << k;
  }
  const int32_t after = core::usable_threads();
  EXPECT_GE(after, 1);
  EXPECT_LE(after, M);
}

}  // namespace
