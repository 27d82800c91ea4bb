#include "core/threads.hpp"

#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace core {

int32_t max_threads() {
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

using Sample = ThreadBudget::Sample;

constexpr double kFirstWindow = 0.02, kWindow = 0.1;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The machine's busy CPU seconds since boot from the first line of the file (user, nice,
// system, idle, iowait, irq, softirq, steal; time stolen by the host counts as busy).
bool machine_busy_seconds(const std::string& stat_path, double& out) {
  static const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  std::FILE* f = std::fopen(stat_path.c_str(), "re");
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

bool take_sample(const std::string& stat_path, Sample& s) {
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return false;
  if (!machine_busy_seconds(stat_path, s.machine_busy)) return false;
  s.own_busy = static_cast<double>(own.tv_sec) + 1e-9 * static_cast<double>(own.tv_nsec);
  s.wall = monotonic_seconds();
  return true;
}

double cores_online() {
  static const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<double>(n) : 1.0;
}

}  // namespace

ThreadBudget::ThreadBudget(int32_t max_threads, std::string stat_path)
    : max_(std::max(max_threads, 1)),
      stat_path_(std::move(stat_path)),
      have_sample_(take_sample(stat_path_, last_)),
      usable_(max_),
      next_(last_.wall + kFirstWindow) {
  if (!have_sample_) return;
  // Until the first window is over: the load average of the last minute (this process has
  // done nothing yet).
  double load[1];
  if (getloadavg(load, 1) == 1) usable_.store(threads_left_free(max_, cores_online(), load[0], 0.0, 1.0));
}

void ThreadBudget::pin(int32_t n) { pinned_.store(n <= 0 ? 0 : std::min(n, max_), std::memory_order_relaxed); }

int32_t ThreadBudget::get() {
  if (const int32_t p = pinned_.load(std::memory_order_relaxed); p > 0) return p;
  if (have_sample_ && monotonic_seconds() >= next_.load(std::memory_order_relaxed)) refresh();
  return usable_.load(std::memory_order_relaxed);
}

// Every figure the threads share is an atomic of its own or is read and written only under
// the mutex; the one thread that holds it reads the files, the others keep the last estimate
// meanwhile rather than wait.
void ThreadBudget::refresh() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Another thread may have closed the window since this one looked.
  if (monotonic_seconds() < next_.load(std::memory_order_relaxed)) return;
  Sample now;
  if (!take_sample(stat_path_, now)) {
    // The figures are gone: the maximum, as without them from the start; the next window
    // measures from the last figures read.
    usable_.store(max_, std::memory_order_relaxed);
    next_.store(monotonic_seconds() + kWindow, std::memory_order_relaxed);
    return;
  }
  usable_.store(threads_left_free(max_, cores_online(), now.machine_busy - last_.machine_busy,
                                  now.own_busy - last_.own_busy, now.wall - last_.wall),
                std::memory_order_relaxed);
  last_ = now;
  next_.store(now.wall + kWindow, std::memory_order_relaxed);
}

namespace {

ThreadBudget& process_budget() {
  static ThreadBudget b(max_threads(), "/proc/stat");
  return b;
}

// Read the maximum and take the first sample while the library loads, before any caller
// could change the process-wide count.
[[maybe_unused]] const int32_t g_usable_at_load = process_budget().get();

}  // namespace

int32_t usable_threads() { return process_budget().get(); }

void pin_usable_threads(int32_t n) { process_budget().pin(n); }

}  // namespace core
