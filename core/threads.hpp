// How many threads a parallel loop may use. On a machine that other processes keep busy,
// threads beyond the cores they leave free cost more than they give: every region waits at its
// barrier for the slowest of its threads, and a thread that shares its core with another
// process waits for its turn. So every parallel loop of the system (the kernel's batches, the
// optics' jobs) sizes its team by the one estimate here of the cores left free.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace core {

// The most worker threads a loop may use: OpenMP's maximum, read once while the library loads
// (OMP_NUM_THREADS sets it). The process-wide thread count is never changed; every parallel
// loop names its own count.
int32_t max_threads();

// The threads a parallel loop may use now: max_threads() less the cores that other processes
// keep busy, at least one. The busy cores are the machine's CPU time (/proc/stat) less this
// process's own over the last window of at least 0.1 s (0.02 s for the first one after the
// library loaded, the load average before that); without those figures, max_threads(). Cheap
// to call, from any number of threads at once: it reads the figures again only when the
// window is over, and only on one thread.
int32_t usable_threads();

// Fixes usable_threads at n (clamped to 1 .. max_threads()); 0 lets the load of the machine
// decide again. For checks that must spread work over threads whatever the load.
void pin_usable_threads(int32_t n);

// The estimate from one window's figures: the most threads, the cores online, the CPU seconds
// the whole machine and this process spent busy in the window, and its length in seconds.
// Always between 1 and max(max_threads, 1); max_threads when the figures say nothing.
int32_t threads_left_free(int32_t max_threads, double cores, double machine_busy_s, double own_busy_s,
                          double window_s);

// One running estimate over the CPU figures of a file in the layout of /proc/stat (usable_threads
// keeps the one of the process over /proc/stat itself). get() and pin() may be called from
// several threads at once.
class ThreadBudget {
 public:
  ThreadBudget(int32_t max_threads, std::string stat_path);
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  int32_t get();
  void pin(int32_t n);

  struct Sample {
    double wall = 0;          // seconds, monotonic
    double machine_busy = 0;  // CPU seconds of the whole machine
    double own_busy = 0;      // CPU seconds of this process
  };

 private:
  void refresh();

  const int32_t max_;
  const std::string stat_path_;
  std::mutex mutex_;  // held by the one thread that reads the figures; guards last_
  Sample last_;
  const bool have_sample_;  // the figures could be read at the start; set once, before any get()
  std::atomic<int32_t> usable_;
  std::atomic<int32_t> pinned_{0};
  std::atomic<double> next_;  // when the current window is over
};

}  // namespace core
