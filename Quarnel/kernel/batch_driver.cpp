/*
 * Computes a batch of I-V curves on several threads, and evaluates operating points on finished
 * curves. run_jobs scans the jobs to size the scratch memory, builds the curves, checks that none
 * came out empty and then, unless an existing grid is used, thins group curves that exceed their
 * point budget. Both building and thinning split ordinary jobs into contiguous ranges over the
 * workers, and run a few large ones as tasks that use several threads each. Scratch is allocated
 * before the workers start, so running out of memory there comes back as a status code.
 * eval_operating_points works independently of that scratch.
 */
#include "Quarnel/kernel/batch_driver.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "Quarnel/kernel/combination.hpp"
#include "Quarnel/kernel/element_curves.hpp"
#include "Quarnel/kernel/interpolation.hpp"
#include "Quarnel/kernel/remesh.hpp"

namespace quarnel::kernel {

// Scales the thread count with the number of jobs c. With M = 16, 40 jobs get 16 threads, 20 get
// 8, 10 get 4 and 3 get 3.
int32_t thread_rule(int64_t c, int32_t M) {
  if (M < 1) M = 1;
  int64_t T = M;
  // The tests run from the loosest to the tightest, and each later match overrides the earlier
  // one, so their order matters. The 64-bit product keeps 2 * M from overflowing.
  if (c < 2 * static_cast<int64_t>(M)) T = M / 2;
  if (c < M) T = M / 4;
  if (c < M / 4) T = c;
  // M / 4 is 0 for M below 4, so the result is raised to at least one thread: c = 1 with M = 2
  // would otherwise give 0.
  return static_cast<int32_t>(std::max<int64_t>(T, 1));
}

// Serial runs and batches of at most one job take one thread. A max_threads of 0 or less means the
// machine's usable count.
int32_t thread_count(int64_t c, bool parallel, int32_t max_threads) {
  if (!parallel || c <= 1) return 1;
  return thread_rule(c, max_threads > 0 ? max_threads : core::usable_threads());
}

namespace {

// An element counts by its own type; a group counts only if it is parallel and has such an element
// as a direct child. Deeper levels are not searched.
bool job_needs_intrinsic(const IVJob& j) {
  if (j.connection == CONNECTION_ELEMENT) return j.type_number == TYPE_INTRINSIC_SI;
  if (j.connection != CONNECTION_PARALLEL || j.children_views == nullptr) return false;
  for (int32_t c = 0; c < j.n_children; ++c)
    if (j.children_views[c].type_number == TYPE_INTRINSIC_SI) return true;
  return false;
}

// Scratch of one phase: thread t owns entries [t * per_thread, (t + 1) * per_thread).
template <typename T>
bool allocate(std::vector<T>& v, std::size_t threads, std::size_t per_thread) {
  // assign overwrites old contents but reuses capacity that is already large enough. Catching
  // std::exception covers both a failed allocation and a size beyond the vector's limit, so no
  // exception leaves this function.
  try {
    v.assign(threads * per_thread, T{});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The scratch of the batches run from one thread, kept from call to call: memory already
// mapped is refilled instead of fresh pages being faulted in (and handed back, which makes
// the system interrupt every thread of the process) at every batch.
struct BatchScratch {
  // intrinsic holds three arrays of doubles per slot and coupling four; turn and turn_window hold
  // one each, for the thinning phase.
  std::vector<double> intrinsic, coupling, turn, turn_window;
  std::vector<MergeRun> heaps, job_runs;
  std::vector<int32_t> segments, keep, large, listed;
  std::vector<uint8_t> spread;

  // Scratch above this many bytes is given back after the call rather than kept.
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

  // Counts capacity rather than size, since capacity is the memory actually held between calls.
  std::size_t bytes() const {
    return (intrinsic.capacity() + coupling.capacity() + turn.capacity() + turn_window.capacity()) *
               sizeof(double) +
           (heaps.capacity() + job_runs.capacity()) * sizeof(MergeRun) +
           (segments.capacity() + keep.capacity() + large.capacity() + listed.capacity()) * sizeof(int32_t) +
           spread.capacity();
  }
};

// Lends the calling thread's scratch for one batch.
class BorrowedScratch {
 public:
  BorrowedScratch() : s_(kept()) {}
  // Runs on each return path of run_jobs, including the out-of-memory ones. Assigning an empty
  // BatchScratch releases the vectors' memory.
  ~BorrowedScratch() {
    if (s_.bytes() > BatchScratch::kKeepBytes) s_ = BatchScratch{};
  }
  BorrowedScratch(const BorrowedScratch&) = delete;
  BorrowedScratch& operator=(const BorrowedScratch&) = delete;
  BatchScratch& operator*() { return s_; }

 private:
  static BatchScratch& kept() {
    // One instance per calling thread, so batches started from different threads do not share
    // memory. The workers of a batch use the caller's instance through captured references, not
    // their own.
    thread_local BatchScratch scratch;
    return scratch;
  }
  BatchScratch& s_;
};

}  // namespace

// An empty batch succeeds, while a null job array with n > 0 reports an empty curve. Results are
// written through the pointers inside each job, and the return value covers the batch as a whole.
RunJobsResult run_jobs(int32_t n, IVJob* jobs, const BatchSettings& st) {
  if (n <= 0) return RunJobsResult::ok;
  if (jobs == nullptr) return RunJobsResult::empty_curve;
  BorrowedScratch borrowed;
  BatchScratch& bs = *borrowed;

  // Scratch needs of the batch. The binding's flags are honoured, and the records themselves
  // are looked at too, so an inconsistent flag can never leave a job without its scratch.
  bool need_intrinsic = st.has_any_intrinsic_diode;
  bool need_coupling = st.has_any_photon_coupling;
  // C becomes the largest point capacity of any job and sizes each scratch array, so any slot can
  // serve any job.
  int32_t C = std::max(st.largest_abs_max_num_points, 0);
  int32_t max_children = 0;
  for (int32_t i = 0; i < n; ++i) {
    const IVJob& j = jobs[i];
    C = std::max(C, j.abs_max_num_points);
    max_children = std::max(max_children, j.n_children);
    need_intrinsic = need_intrinsic || job_needs_intrinsic(j);
    need_coupling = need_coupling || (j.has_pc_children != 0 && j.connection == CONNECTION_SERIES);
  }

  // The large group jobs of a batch too small to keep every thread busy run as tasks that
  // spread their own passes over the whole team; the other jobs are shared out by the thread
  // rule.
  const int32_t M = st.max_threads > 0 ? st.max_threads : core::usable_threads();
  std::vector<uint8_t>& spread = bs.spread;
  int32_t n_spread = 0;
  try {
    spread.assign(static_cast<std::size_t>(n), 0);
    if (st.parallel && M > 1) {
      for (int32_t i = 0; i < n; ++i)
        if (jobs[i].connection != CONNECTION_ELEMENT && jobs[i].abs_max_num_points >= kSpreadPoints) {
          spread[static_cast<std::size_t>(i)] = 1;
          ++n_spread;
        }
      // With at least M large jobs every thread can have one of its own, so none is spread. For M
      // = 8, seven large jobs are spread but eight are shared out.
      if (n_spread >= M) {
        std::fill(spread.begin(), spread.end(), uint8_t{0});
        n_spread = 0;
      }
    }
  } catch (const std::exception&) {
    return RunJobsResult::out_of_memory;
  }
  const int32_t n_shared = n - n_spread;
  const int32_t T = std::max(thread_count(n_shared, st.parallel, st.max_threads), 1);
  // Parts of a spreading job's pass: all threads for a lone job, a share of them for each of several.
  const int32_t J = n_spread == 1 ? M : n_spread > 1 ? std::max<int32_t>(2, (M + n_spread - 1) / n_spread) : 1;
  // The two groups of jobs run one after the other and reuse the same slots, so the larger count
  // is enough.
  const int32_t slots = std::max(T, n_spread);  // scratch of the workers and the large jobs
  const std::size_t per = static_cast<std::size_t>(C);
  const std::size_t kids = static_cast<std::size_t>(max_children);
  std::vector<double>& intrinsic = bs.intrinsic;
  std::vector<double>& coupling = bs.coupling;
  std::vector<MergeRun>& heaps = bs.heaps;
  std::vector<MergeRun>& job_runs = bs.job_runs;
  std::vector<int32_t>& segments = bs.segments;
  if (need_intrinsic && !allocate(intrinsic, static_cast<std::size_t>(slots) * 3, per))
    return RunJobsResult::out_of_memory;
  if (need_coupling && !allocate(coupling, static_cast<std::size_t>(slots) * 4, per))
    return RunJobsResult::out_of_memory;
  // segments has two areas: one block of `kids` entries per slot, followed by J blocks for each
  // spreading job.
  if (!allocate(heaps, static_cast<std::size_t>(slots), kids) ||
      !allocate(segments, static_cast<std::size_t>(slots) + static_cast<std::size_t>(n_spread) * J, kids))
    return RunJobsResult::out_of_memory;
  if (n_spread > 0 && !allocate(job_runs, static_cast<std::size_t>(n_spread) * J, kids))
    return RunJobsResult::out_of_memory;

  const NodeSettings shared_settings{st.refine_mode, st.interp_method, st.use_existing_grid,
                                     st.refine_v_half_width};
  // The scratch of worker t.
  auto scratch_of = [&](std::size_t t) {
    // Slices for different t do not overlap, so workers need no locking. Parts the batch does not
    // need keep their default values.
    NodeScratch sc;
    if (need_intrinsic) {
      double* base = intrinsic.data() + t * 3 * per;
      sc.intrinsic = {base, base + per, base + 2 * per, C};
    }
    if (need_coupling) {
      double* base = coupling.data() + t * 4 * per;
      sc.coupling = {base, base + per, base + 2 * per, base + 3 * per, C};
    }
    sc.heap = heaps.data() + t * kids;
    sc.heap_size = max_children;
    sc.segments = segments.data() + t * kids;
    sc.segments_size = max_children;
    return sc;
  };

  if (n_shared > 0) {
    // A static partition of the batch: each worker takes one contiguous range.
    const bool fan_out = st.parallel && T > 1;
    on_threads(fan_out ? T : 1, [&](int32_t t, int32_t used) {
      const NodeScratch sc = scratch_of(static_cast<std::size_t>(t));
      // Uses the actual team size `used`, so the ranges cover the batch even if fewer threads run
      // than requested. Ten jobs on four threads give 0-2, 2-5, 5-7 and 7-10, upper ends excluded.
      // The 64-bit product avoids overflow.
      const int32_t lo = static_cast<int32_t>(static_cast<int64_t>(n) * t / used);
      const int32_t hi = static_cast<int32_t>(static_cast<int64_t>(n) * (t + 1) / used);
      // Ranges are cut over all n jobs, and the spread ones are stepped over in place.
      for (int32_t i = lo; i < hi; ++i)
        if (!spread[static_cast<std::size_t>(i)]) build_node_curve(jobs[i], shared_settings, sc);
    });
  }
  if (n_spread > 0) {
    std::vector<int32_t>& large = bs.large;
    try {
      large.clear();
      for (int32_t i = 0; i < n; ++i)
        if (spread[static_cast<std::size_t>(i)]) large.push_back(i);
    } catch (const std::exception&) {
      return RunJobsResult::out_of_memory;
    }
    NodeSettings spread_settings = shared_settings;
    // J shares the threads out, rounded up: with M = 16 and three large jobs each gets (16 + 2) /
    // 3 = 6 parts, and a lone job gets all 16.
    spread_settings.job_threads = J;
    run_as_tasks(n_spread, M, [&](int32_t k) {
      NodeScratch sc = scratch_of(static_cast<std::size_t>(k));
      const std::size_t parts = static_cast<std::size_t>(k) * static_cast<std::size_t>(J) * kids;
      // Skips the per-slot area first. With 4 slots, J = 8 and kids = 10, job 0 starts at entry 40
      // and job 1 at 120.
      sc.job_segments = segments.data() + static_cast<std::size_t>(slots) * kids + parts;
      sc.job_runs = job_runs.data() + parts;
      sc.job_runs_size = max_children;
      build_node_curve(jobs[large[static_cast<std::size_t>(k)]], spread_settings, sc);
    });
  }

  // One missing or empty curve fails the whole batch. This comes before thinning, which
  // dereferences out_len.
  for (int32_t i = 0; i < n; ++i)
    if (jobs[i].out_len == nullptr || *jobs[i].out_len <= 0) return RunJobsResult::empty_curve;

  // Curves built on an existing grid keep that grid, so they are not thinned.
  if (st.use_existing_grid) return RunJobsResult::ok;

  // Thinning of the large group curves.
  std::vector<int32_t>& listed = bs.listed;
  try {
    listed.clear();
    for (int32_t i = 0; i < n; ++i)
      // A curve within its budget is left as it is, so only larger ones are listed.
      if (jobs[i].max_num_points > 2 && jobs[i].type_number >= TYPE_GROUP &&
          *jobs[i].out_len > jobs[i].max_num_points)
        listed.push_back(i);
  } catch (const std::exception&) {
    return RunJobsResult::out_of_memory;
  }
  if (listed.empty()) return RunJobsResult::ok;
  // As above: the large curves of a short list are thinned as tasks spreading over the team;
  // the others are shared out.
  std::vector<int32_t>& large = bs.large;
  // Reuses the list from the building phase, hence the clear. Size is now judged by the points a
  // curve really has, not by its capacity as before.
  try {
    large.clear();
    if (st.parallel && M > 1) {
      for (const int32_t i : listed)
        if (*jobs[i].out_len >= kSpreadPoints) large.push_back(i);
      // Must come before the erase below: when `large` is emptied, `listed` stays complete, so
      // each curve is thinned exactly once.
      if (static_cast<int32_t>(large.size()) >= M) large.clear();
      if (!large.empty())
        listed.erase(std::remove_if(listed.begin(), listed.end(),
                                    [&](int32_t i) { return *jobs[i].out_len >= kSpreadPoints; }),
                     listed.end());
    }
  } catch (const std::exception&) {
    return RunJobsResult::out_of_memory;
  }
  const int32_t n2 = static_cast<int32_t>(listed.size());
  const int32_t n_large = static_cast<int32_t>(large.size());
  const int32_t T2 = std::max(thread_count(n2, st.parallel, st.max_threads), 1);
  // Large tasks and range workers again share slots, so the greater of the two counts is
  // allocated.
  const std::size_t slots2 = static_cast<std::size_t>(std::max(T2, n_large));
  std::vector<double>& turn = bs.turn;
  std::vector<double>& turn_window = bs.turn_window;
  std::vector<int32_t>& keep = bs.keep;
  if (!allocate(turn, slots2, per) || (st.refine_mode && !allocate(turn_window, slots2, per)) ||
      !allocate(keep, slots2, per))
    return RunJobsResult::out_of_memory;
  auto remesh_scratch = [&](std::size_t t) {
    RemeshScratch rs;
    rs.turn = turn.data() + t * per;
    rs.turn_window = st.refine_mode ? turn_window.data() + t * per : nullptr;
    rs.keep = keep.data() + t * per;
    rs.size = C;
    return rs;
  };
  // The curve arrays and out_len belong to the job and are handed over directly, so thinning works
  // on the job's own curve.
  auto thin = [&](const IVJob& j, const RemeshScratch& rs) {
    remesh_by_turning(j.operating_point_V, j.bottom_up_operating_point_V,
                      j.normalized_operating_point_V, st.refine_mode, j.max_num_points,
                      j.refinement_points, j.out_V, j.out_I, j.out_len, st.refine_v_half_width,
                      st.max_tolerable_radians_change, rs);
  };

  const bool fan_out2 = st.parallel && n2 > 1;
  if (n2 > 0)
    on_threads(fan_out2 ? T2 : 1, [&](int32_t t, int32_t used) {
      const RemeshScratch rs = remesh_scratch(static_cast<std::size_t>(t));
      const int32_t lo = static_cast<int32_t>(static_cast<int64_t>(n2) * t / used);
      const int32_t hi = static_cast<int32_t>(static_cast<int64_t>(n2) * (t + 1) / used);
      for (int32_t l = lo; l < hi; ++l) thin(jobs[listed[static_cast<std::size_t>(l)]], rs);
    });
  run_as_tasks(n_large, M, [&](int32_t k) {
    RemeshScratch rs = remesh_scratch(static_cast<std::size_t>(k));
    // A lone curve gets all M threads; several divide them, rounded up, with at least 2 each. M =
    // 16 and three curves give 6.
    rs.threads = n_large == 1 ? M : std::max<int32_t>(2, (M + n_large - 1) / n_large);
    thin(jobs[large[static_cast<std::size_t>(k)]], rs);
  });
  return RunJobsResult::ok;
}

// Needs k >= 1 and X in non-decreasing order. A single point gives a constant; outside the range
// the end segment is extended as a straight line.
double interp_operating_point(const double* X, const double* Y, int32_t k, double x) {
  if (k == 1) return Y[0];
  // Line through points a and a + 1, or, when that segment has zero length, the nearest
  // segment of non-zero length in the direction step, anchored at point anchor.
  auto end_line = [&](int32_t a, int32_t step, int32_t anchor) {
    const double dx = X[a + 1] - X[a];
    if (dx != 0.0) return Y[a] + (Y[a + 1] - Y[a]) / dx * (x - X[a]);
    for (int32_t s = a + step; s >= 0 && s + 1 < k; s += step) {
      const double d = X[s + 1] - X[s];
      if (d != 0.0) return Y[anchor] + (Y[s + 1] - Y[s]) / d * (x - X[anchor]);
    }
    // All segments in that direction have zero length, so there is no slope to use and the
    // anchor's value is returned.
    return Y[anchor];
  };
  if (k == 2) return end_line(0, 1, 0);
  if (x <= X[0]) return end_line(0, 1, 0);
  // Anchored at the last point rather than at k - 2, so x equal to X[k - 1] gives exactly Y[k - 1]
  // when the last segment has length.
  if (x >= X[k - 1]) {
    const double dx = X[k - 1] - X[k - 2];
    if (dx != 0.0) return Y[k - 1] + (Y[k - 1] - Y[k - 2]) / dx * (x - X[k - 1]);
    return end_line(k - 2, -1, k - 1);
  }
  // Both ends are handled above, so X[lo] <= x < X[hi] holds throughout. The final segment
  // therefore has non-zero length, even with repeated points: for X = 0, 1, 1, 2 and x = 1 the
  // search ends at lo = 2.
  int32_t lo = 0, hi = k - 1;
  while (hi - lo > 1) {
    const int32_t mid = (lo + hi) / 2;
    if (x < X[mid])
      hi = mid;
    else
      lo = mid;
  }
  return Y[lo] + (Y[lo + 1] - Y[lo]) / (X[lo + 1] - X[lo]) * (x - X[lo]);
}

double operating_point_on_curve(const double* X, const double* Y, int32_t k, double x,
                                bool voltage_known, const CurveEndRule& ends) {
  if (X == nullptr || Y == nullptr || k <= 0) return std::numeric_limits<double>::quiet_NaN();
  const double first = X[0], last = X[k - 1];
  // Written with negations so that a NaN query, which fails both comparisons, also goes to
  // interpolation.
  if (!(x < first) && !(x > last)) return interp_operating_point(X, Y, k, x);
  const int end = x > last ? 1 : 0;
  const double x_end = end == 1 ? last : first;
  const double y_end = end == 1 ? Y[k - 1] : Y[0];
  // Rounding of the currents passed down (a cell's divided by its area) may step just past
  // an end that the parent's curve shares.
  const double margin = 1e-9 * std::max({std::fabs(first), std::fabs(last), last - first});
  // For a curve from -10 to 0.7 the margin is 1e-9 * 10.7, about 1.1e-8.
  const bool at_end = std::fabs(x - x_end) <= margin;
  if (ends.extrapolation_allowed[end]) {
    const double s = ends.dI_dV[end];
    // The slope is dI/dV, so a voltage step is multiplied by it and a current step divided. With s
    // = 2 and x 0.5 past the end, the result moves by 1.0 or 0.25.
    if (voltage_known) return y_end + s * (x - x_end);
    // A current can be turned back into a voltage only with a positive, finite slope; other slopes
    // fall through to the margin test.
    if (s > 0.0 && std::isfinite(s)) return y_end + (x - x_end) / s;
  }
  // Within the margin the end value stands; further out the curve gives no answer, which NaN makes
  // visible.
  return at_end ? y_end : std::numeric_limits<double>::quiet_NaN();
}

// param_rows, ends and voltage_known may be null; if any other array is missing, nothing is
// written.
void eval_operating_points(const double* const* x_curves, const double* const* y_curves,
                           const int32_t* counts, const double* queries, double* const* results,
                           int32_t n, bool parallel, const double* param_rows,
                           const int32_t* type_numbers, int32_t max_threads,
                           const CurveEndRule* ends, const int32_t* voltage_known) {
  if (n <= 0 || x_curves == nullptr || y_curves == nullptr || counts == nullptr ||
      queries == nullptr || results == nullptr || type_numbers == nullptr)
    return;
  const int32_t T = thread_count(n, parallel, max_threads);
  const bool fan_out = parallel && n > 1;

  on_threads(fan_out ? T : 1, [&](int32_t t, int32_t used) {
    const int32_t lo = static_cast<int32_t>(static_cast<int64_t>(n) * t / used);
    const int32_t hi = static_cast<int32_t>(static_cast<int64_t>(n) * (t + 1) / used);
    for (int32_t i = lo; i < hi; ++i) {
      const double* X = x_curves[i];
      const double* Y = y_curves[i];
      const int32_t k = counts[i];
      double* out = results[i];
      // A skipped entry leaves its result as the caller set it.
      if (X == nullptr || Y == nullptr || out == nullptr || k <= 0) continue;
      const double x = queries[i];
      const double* row = param_rows != nullptr ? param_rows + static_cast<std::size_t>(i) * PARAMS_LEN
                                                : nullptr;
      const int32_t type = type_numbers[i];
      // Diodes and the intrinsic element are computed from their parameters at x, so their results
      // do not depend on how finely the curve was sampled. Without a parameter row they are read
      // from the curve like the rest.
      if (row != nullptr && (type == TYPE_FORWARD_DIODE || type == TYPE_REVERSE_DIODE)) {
        *out = diode_current(x, row[row::I0], row[row::N], row[row::VT], row[row::V_SHIFT],
                             type == TYPE_REVERSE_DIODE);
      } else if (row != nullptr && type == TYPE_INTRINSIC_SI) {
        *out = intrinsic_si_current_at(x, row[row::NI], row[row::SI_VT], row[row::BASE_DOPING],
                                       n_type_flag(row[row::N_TYPE]), row[row::BASE_THICKNESS], 1.0);
      } else if (ends != nullptr) {
        // Without the voltage_known array the type decides: -1 means x is a current, any other
        // type a voltage.
        const bool by_voltage = voltage_known != nullptr ? voltage_known[i] != 0 : type != -1;
        *out = operating_point_on_curve(X, Y, k, x, by_voltage, ends[i]);
      } else {
        *out = interp_operating_point(X, Y, k, x);
      }
    }
  });
}

}  // namespace quarnel::kernel
