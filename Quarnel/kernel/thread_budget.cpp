#include "Quarnel/kernel/thread_budget.hpp"

#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quarnel::kernel {

int32_t processor_max_threads() {
  static const int32_t M = std::max(1, omp_get_max_threads());
  return M;
}

int32_t threads_left_free(int32_t max_threads, double cores, double machine_busy_s, double own_busy_s,
                          double window_s) {
  max_threads = std::max(max_threads, 1);
  if (!(window_s > 0.0) || !(cores >= 1.0)) return max_threads;
  // Cores busy with other processes; this process's own time (its spinning threads too) is
  // not held against it.
  const double others = std::max(0.0, (machine_busy_s - own_busy_s) / window_s);
  const double free_cores = std::floor(cores - others + 0.5);
  if (!(free_cores >= 1.0)) return 1;
  return static_cast<int32_t>(std::min<double>(free_cores, max_threads));
}

namespace {

struct Sample {
  double wall = 0;          // seconds, monotonic
  double machine_busy = 0;  // CPU seconds of the whole machine
  double own_busy = 0;      // CPU seconds of this process
};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The machine's busy CPU seconds since boot from the first line of /proc/stat (user, nice,
// system, idle, iowait, irq, softirq, steal; time stolen by the host counts as busy).
bool machine_busy_seconds(double& out) {
  static const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return false;
  unsigned long long v[8] = {};
  const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                              &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (got < 4) return false;
  const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  out = static_cast<double>(busy) / static_cast<double>(ticks);
  return true;
}

bool take_sample(Sample& s) {
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return false;
  if (!machine_busy_seconds(s.machine_busy)) return false;
  s.own_busy = static_cast<double>(own.tv_sec) + 1e-9 * static_cast<double>(own.tv_nsec);
  s.wall = monotonic_seconds();
  return true;
}

double cores_online() {
  static const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<double>(n) : 1.0;
}

class ThreadBudget {
 public:
  ThreadBudget() {
    usable_.store(processor_max_threads(), std::memory_order_relaxed);
    have_sample_ = take_sample(last_);
    if (!have_sample_) return;
    // Until the first window is over: the load average of the last minute (this process has
    // done nothing yet).
    double load[1];
    if (getloadavg(load, 1) == 1)
      usable_.store(threads_left_free(processor_max_threads(), cores_online(), load[0], 0.0, 1.0),
                    std::memory_order_relaxed);
    next_ = last_.wall + kFirstWindow;
  }

  void pin(int32_t n) { pinned_.store(n, std::memory_order_relaxed); }

  int32_t get() {
    if (const int32_t p = pinned_.load(std::memory_order_relaxed); p > 0) return p;
    if (!have_sample_) return usable_.load(std::memory_order_relaxed);
    if (monotonic_seconds() >= next_.load(std::memory_order_relaxed)) refresh();
    return usable_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr double kFirstWindow = 0.02, kWindow = 0.1;

  void refresh() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is at it: its figure serves
    Sample now;
    if (!take_sample(now)) return;
    const double window = now.wall - last_.wall;
    if (window < kFirstWindow) return;
    usable_.store(threads_left_free(processor_max_threads(), cores_online(), now.machine_busy - last_.machine_busy,
                                    now.own_busy - last_.own_busy, window),
                  std::memory_order_relaxed);
    last_ = now;
    next_.store(now.wall + kWindow, std::memory_order_relaxed);
  }

  std::atomic<int32_t> usable_{1};
  std::atomic<int32_t> pinned_{0};
  std::atomic<double> next_{0.0};
  std::mutex mutex_;
  Sample last_;
  bool have_sample_ = false;
};

ThreadBudget& budget() {
  static ThreadBudget b;
  return b;
}

// Read the maximum and take the first sample while the library loads, before any caller
// could change the process-wide count.
[[maybe_unused]] const int32_t g_usable_at_load = budget().get();

}  // namespace

int32_t usable_threads() { return budget().get(); }

void pin_usable_threads(int32_t n) {
  budget().pin(n <= 0 ? 0 : std::min(n, processor_max_threads()));
}

}  // namespace quarnel::kernel
