// Entry points of the numeric kernel: the curve batch, with its thinning pass, and the
// operating-point batch. Both spread their items over OpenMP worker threads when asked; the
// results never depend on the thread count.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "Quarnel/kernel/iv_job.hpp"
#include "core/threads.hpp"

namespace quarnel::kernel {

// Worker threads for a loop over c items on a machine of M threads: M from 2M items, M / 2
// from M items, M / 4 from M / 4 items and one per item below that; never less than one.
int32_t thread_rule(int64_t c, int32_t M);

// Threads for a loop over c items: 1 unless parallel is set and c > 1, otherwise
// thread_rule(c, M) with M = max_threads when positive, else the usable threads.
int32_t thread_count(int64_t c, bool parallel, int32_t max_threads = 0);

// Runs f(t, used) on threads t = 0 .. used - 1 of one parallel region, used being T unless the
// runtime grants fewer threads; f must not throw. Every region asks for the same team size
// (the usable threads, or T when larger), which changes only when the load of the machine
// does: a team of another size makes the OpenMP runtime end its idle threads and start new
// ones at the next region. Call it outside any region.
template <typename F>
void on_threads(int32_t T, F&& f) {
  if (T <= 1) {
    f(0, 1);
    return;
  }
  const int32_t team = std::max(T, core::usable_threads());
#pragma omp parallel num_threads(team)
  {
    const int32_t used = std::min(static_cast<int32_t>(omp_get_num_threads()), T);
    const int32_t t = omp_get_thread_num();
    if (t < used) f(t, used);
  }
}

// Runs f(c, T) for each part c of the T parts of one job's pass: as tasks of the enclosing
// parallel region, taken by whichever threads of the team are free (so several large jobs
// can share the team), or, outside any region, shared out over a region of its own. The
// parts write disjoint results, so the outcome never depends on who runs them; f must not
// throw.
template <typename F>
void spread_parts(int32_t T, F&& f) {
  if (T <= 1) {
    f(0, 1);
    return;
  }
  if (!omp_in_parallel()) {
    on_threads(T, [&](int32_t t, int32_t used) {
      for (int32_t c = t; c < T; c += used) f(c, T);
    });
    return;
  }
  auto* fp = &f;
#pragma omp taskloop grainsize(1) firstprivate(fp, T)
  for (int32_t c = 0; c < T; ++c) (*fp)(c, T);
}

// Runs job(k) for k = 0 .. n - 1 as tasks of one parallel region of M threads (the usual team
// size when M is the usable threads); the jobs spread their own passes with spread_parts. A
// lone job runs on the calling thread, its passes spread region by region, which costs less
// than tasks. job must not throw.
template <typename F>
void run_as_tasks(int32_t n, int32_t M, F&& job) {
  if (n <= 0) return;
  if (n == 1 || M <= 1) {
    for (int32_t k = 0; k < n; ++k) job(k);
    return;
  }
  const int32_t team = M;
  auto* jp = &job;
#pragma omp parallel num_threads(team)
#pragma omp single
  for (int32_t k = 0; k < n; ++k) {
#pragma omp task firstprivate(jp, k)
    (*jp)(k);
  }
}

// Settings of one curve batch; the caller reads them from wherever it keeps them.
struct BatchSettings {
  bool parallel = false;
  bool refine_mode = false;
  int32_t interp_method = 0;  // 0 linear, 1 smoothed, 2 upper bound, 3 lower bound
  bool use_existing_grid = false;
  double refine_v_half_width = 0.005;              // volts
  double max_tolerable_radians_change = 0.008726638;  // radians
  bool has_any_intrinsic_diode = false;
  bool has_any_photon_coupling = false;
  int32_t largest_abs_max_num_points = 0;
  int32_t max_threads = 0;  // M of the thread rule; 0: the usable threads
};

enum class RunJobsResult : int32_t {
  ok = 0,             // every job produced at least one point
  empty_curve = 1,    // some job produced no point (the batch's status 2)
  out_of_memory = 2,  // the per-thread scratch could not be allocated
};

// Builds the curve of every job (statically partitioned over the workers), fails when a job
// produced no point, then, unless the existing grids are kept, thins every group job whose
// max_num_points is above 2. The scratch is sized by the largest capacity of the batch.
RunJobsResult run_jobs(int32_t n, IVJob* jobs, const BatchSettings& settings);

// The ends of one curve as an operating point sees them: index 0 the low end, 1 the high end.
struct CurveEndRule {
  bool extrapolation_allowed[2] = {false, false};
  double dI_dV[2] = {0.0, 0.0};  // the end slopes
};

// For each of the n entries: the missing coordinate of an operating point. Entry i has the x
// curve x_curves[i] and y curve y_curves[i] of counts[i] points and the query queries[i]; its
// result goes to *results[i]. Diodes (types 2, 3) and intrinsic silicon (4) with known voltage
// are evaluated from their parameter row (param_rows + i * PARAMS_LEN); every other entry
// (type -1: only the current is known) by linear interpolation on its curve, continued beyond
// the ends along the end segments, or, when ends is given (one rule per entry), as
// operating_point_on_curve continues them. Entries without a curve are left unwritten.
void eval_operating_points(const double* const* x_curves, const double* const* y_curves,
                           const int32_t* counts, const double* queries, double* const* results,
                           int32_t n, bool parallel, const double* param_rows,
                           const int32_t* type_numbers, int32_t max_threads = 0,
                           const CurveEndRule* ends = nullptr, const int32_t* voltage_known = nullptr);

// The missing coordinate at x on one sampled curve (X ascending): the current at a voltage
// (voltage_known) or the voltage at a current. Inside the curve: linear interpolation. Beyond
// an end that may be extended: along the end slope (a current beyond it needs a rising end).
// Beyond any other end: NaN, there is no such operating point; a point within a rounding
// margin of the end reads the end value.
double operating_point_on_curve(const double* X, const double* Y, int32_t k, double x,
                                bool voltage_known, const CurveEndRule& ends);

// Linear interpolation of one sampled curve (X ascending) at x with the end-segment
// continuation of eval_operating_points; a zero-length end segment gives way to the nearest
// segment of non-zero length.
double interp_operating_point(const double* X, const double* Y, int32_t k, double x);

}  // namespace quarnel::kernel
