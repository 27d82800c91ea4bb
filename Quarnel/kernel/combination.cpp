#include "Quarnel/kernel/combination.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Quarnel/kernel/batch_driver.hpp"

namespace quarnel::kernel {

namespace {

bool has_curve(const CurveView& v) { return v.len > 0 && v.V != nullptr && v.I != nullptr; }

// Grid points per block of the blockwise voltage sum: the block's currents and sums stay in
// the first-level cache while every child adds its voltages.
constexpr int32_t kBlockPoints = 256;

// Values per thread of a pass a job spreads: enough work to outweigh waking a thread.
constexpr int64_t kSpreadChunk = 256;

// Threads over which a job may spread a pass over `points` values: 1 (its own thread) unless
// the job may spread at all and the pass is large, else one per kSpreadChunk values, at most
// the job's threads.
int32_t spread_threads(const NodeSettings& st, int64_t points) {
  if (st.job_threads <= 1 || points < kSpreadPoints) return 1;
  return static_cast<int32_t>(std::min<int64_t>(st.job_threads, points / kSpreadChunk));
}

int64_t total_child_points(const IVJob& job) {
  int64_t total = 0;
  for (int32_t c = 0; c < job.n_children; ++c)
    if (has_curve(job.children_views[c])) total += job.children_views[c].len;
  return total;
}

// The k-way merge of the children's selected arrays, spread over threads when large.
void merge_children(const IVJob& job, int32_t which, double* grid, int32_t* count, int32_t cap,
                    const NodeSettings& st, const NodeScratch& sc) {
  const int32_t T = sc.job_runs != nullptr && sc.job_runs_size >= job.n_children
                        ? spread_threads(st, total_child_points(job))
                        : 1;
  if (T > 1)
    merge_sorted_grids_spread(job.children_views, which, job.n_children, grid, count, cap, sc.heap,
                              T, sc.job_runs);
  else
    merge_sorted_grids(job.children_views, which, job.n_children, grid, count, cap, sc.heap);
}

// Copies the selected array of every child into grid, skipping non-finite values (they would
// break the sort and mean nothing as grid points). Returns the count.
int32_t concatenate(const IVJob& job, bool currents, double* grid) {
  int32_t count = 0;
  for (int32_t c = 0; c < job.n_children; ++c) {
    const CurveView& v = job.children_views[c];
    if (!has_curve(v)) continue;
    const double* a = currents ? v.I : v.V;
    for (int32_t i = 0; i < v.len; ++i)
      if (std::isfinite(a[i])) grid[count++] = a[i];
  }
  return count;
}

// True when the selected array of every child with a curve is ascending once its non-finite
// values are left out, and no child holds only one of its two arrays. The sorted
// concatenation of such arrays is then their merge.
bool children_ascending(const IVJob& job, bool currents) {
  for (int32_t c = 0; c < job.n_children; ++c) {
    const CurveView& v = job.children_views[c];
    if (v.len <= 0) continue;
    if (!has_curve(v)) return false;
    const double* a = currents ? v.I : v.V;
    double prev = -INFINITY;
    for (int32_t i = 0; i < v.len; ++i) {
      const double x = a[i];
      if (!std::isfinite(x)) continue;
      if (x < prev) return false;
      prev = x;
    }
  }
  return true;
}

// The children's selected arrays, concatenated and sorted ascending (non-finite values left
// out) into grid, which has room for all of them. Ascending arrays are merged instead of
// sorted, which gives the same values in the same order. Returns the count.
int32_t sorted_union(const IVJob& job, bool currents, double* grid, const NodeSettings& st,
                     const NodeScratch& sc) {
  const int32_t n = job.n_children;
  if (sc.heap != nullptr && sc.heap_size >= n && children_ascending(job, currents)) {
    int32_t count = 0;
    merge_children(job, currents ? 1 : 0, grid, &count, static_cast<int32_t>(total_child_points(job)),
                   st, sc);
    return count;
  }
  const int32_t count = concatenate(job, currents, grid);
  std::sort(grid, grid + count);
  return count;
}

// Copies the present grid of the job (use_existing_grid); -1 when it does not fit.
int32_t copy_existing(const IVJob& job, bool currents, double* grid) {
  const CurveView* tv = job.this_view;
  if (tv == nullptr || !has_curve(*tv) || tv->len > job.abs_max_num_points) return -1;
  const double* a = currents ? tv->I : tv->V;
  std::copy(a, a + tv->len, grid);
  return tv->len;
}

// ----- series -------------------------------------------------------------------------------

// Current window of a series group from its children's end data; keeps the grid values inside
// it, without repeats. Returns the new count, 0 when the window is empty.
int32_t series_window(const IVJob& job, double* grid, int32_t count, bool set_slopes) {
  uint8_t* ea = job.out_extrapolation_allowed;
  double* slope = job.out_extrapolation_dI_dV;
  uint8_t* lim = job.out_has_I_domain_limit;
  double lo = grid[0] - 1.0;
  double hi = grid[count - 1] + 1.0;
  // Series conductances combine reciprocally; a running 0 takes the next child's value.
  auto combine = [](double own, double child) {
    return own == 0.0 ? child : 1.0 / (1.0 / own + 1.0 / child);
  };
  if (set_slopes) slope[0] = slope[1] = 0.0;
  for (int32_t c = 0; c < job.n_children; ++c) {
    const CurveView& v = job.children_views[c];
    if (!has_curve(v)) continue;
    const double first = v.I[0], last = v.I[v.len - 1];
    if (!v.extrapolation_allowed[1]) {
      if (last < hi) hi = last;
      ea[1] = 0;
    }
    if (set_slopes) slope[1] = combine(slope[1], v.extrapolation_dI_dV[1]);
    if (!v.extrapolation_allowed[0]) {
      if (first > lo) lo = first;
      ea[0] = 0;
    }
    if (set_slopes) slope[0] = combine(slope[0], v.extrapolation_dI_dV[0]);
    if (v.has_I_domain_limit[1]) {
      if (last < hi) hi = last;
      lim[1] = 1;
    }
    if (v.has_I_domain_limit[0]) {
      if (first > lo) lo = first;
      lim[0] = 1;
    }
  }
  if (!(lo < hi)) return 0;
  int32_t w = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double g = grid[i];
    if (!(lo <= g && g <= hi)) continue;
    if (w > 0 && g == grid[w - 1]) continue;
    grid[w++] = g;
  }
  return w;
}

// End slopes of a child used to continue its V(I) curve: volts per ampere.
inline double inverse_slope(double dI_dV) { return dI_dV > 0.0 ? 1.0 / dI_dV : 1.0; }

// Child c's voltages at the count currents xq, written into out (or added).
void child_voltages(const CurveView& v, const double* xq, int32_t count, double* out, bool add,
                    int32_t method) {
  interp_curve(v.I, v.V, v.len, xq, count, out, add, method,
               inverse_slope(v.extrapolation_dI_dV[0]), inverse_slope(v.extrapolation_dI_dV[1]));
}


// Adds the children's voltages at blocks [b0, b1) of the grid, block by block, each child's
// sweep continuing where it left off in the block before.
void sum_blocks(const IVJob& job, const NodeSettings& st, const double* grid, int32_t count,
                int32_t b0, int32_t b1, int32_t* segments) {
  const CurveView* ch = job.children_views;
  const int32_t n = job.n_children;
  for (int32_t c = 0; c < n; ++c) segments[c] = 0;
  for (int32_t b = b0; b < b1; ++b) {
    const int32_t lo = b * kBlockPoints;
    const int32_t len = std::min(kBlockPoints, count - lo);
    bool first = true;
    for (int32_t c = 0; c < n; ++c) {
      const CurveView& v = ch[c];
      if (!has_curve(v)) continue;
      interp_curve_continued(v.I, v.V, v.len, grid + lo, len, job.out_V + lo, !first,
                             st.interp_method, inverse_slope(v.extrapolation_dI_dV[0]),
                             inverse_slope(v.extrapolation_dI_dV[1]), &segments[c]);
      first = false;
    }
  }
}

// The children's voltages summed into out_V block by block of grid points, the blocks spread
// over threads when the job may do so. Each point gets the same sum in the same child order
// as in one sweep per child: for ascending query points, and an interpolation method without
// a running condition, sweeping the queries part by part gives exactly the values of the
// whole sweep. Returns false (nothing written) when that does not apply.
bool sum_in_blocks(const IVJob& job, const NodeSettings& st, const NodeScratch& sc,
                   const double* grid, int32_t count) {
  const int32_t n = job.n_children;
  if (count <= kBlockPoints || st.interp_method == INTERP_SMOOTH || n < 2) return false;
  if (sc.segments == nullptr || sc.segments_size < n) return false;
  for (int32_t i = 1; i < count; ++i)
    if (!(grid[i - 1] <= grid[i])) return false;
  bool any = false;
  for (int32_t c = 0; c < n && !any; ++c) any = has_curve(job.children_views[c]);
  if (!any) return false;

  const int32_t blocks = (count + kBlockPoints - 1) / kBlockPoints;
  const int32_t T = sc.job_segments != nullptr ? spread_threads(st, count) : 1;
  if (T <= 1) {
    sum_blocks(job, st, grid, count, 0, blocks, sc.segments);
    return true;
  }
  spread_parts(T, [&](int32_t t, int32_t used) {
    const int32_t b0 = static_cast<int32_t>(static_cast<int64_t>(blocks) * t / used);
    const int32_t b1 = static_cast<int32_t>(static_cast<int64_t>(blocks) * (t + 1) / used);
    sum_blocks(job, st, grid, count, b0, b1,
               sc.job_segments + static_cast<std::size_t>(t) * static_cast<std::size_t>(sc.segments_size));
  });
  return true;
}

// Sums the children's voltages at the grid currents into out_V. With photon coupling, each
// sub-cell is evaluated at the grid current plus the current that the coupling diode of the
// sub-cell after it carries at that sub-cell's voltage; with collect, the grid currents minus
// that coupling current are gathered for a second pass. Returns false when the scratch is too
// small; *collected receives the number gathered.
bool series_voltages(const IVJob& job, const NodeSettings& st, const NodeScratch& sc,
                     const double* grid, int32_t count, bool collect, int32_t* collected) {
  double* out_V = job.out_V;
  const CurveView* ch = job.children_views;
  const int32_t n = job.n_children;
  const int32_t method = st.interp_method;
  *collected = 0;

  if (!job.has_pc_children) {
    if (sum_in_blocks(job, st, sc, grid, count)) return true;
    // The first child writes 0.0 + its voltage, just as adding it to a zeroed sum would.
    bool first = true;
    for (int32_t c = 0; c < n; ++c) {
      if (!has_curve(ch[c])) continue;
      child_voltages(ch[c], grid, count, out_V, !first, method);
      first = false;
    }
    if (first)
      for (int32_t i = 0; i < count; ++i) out_V[i] = 0.0;
    return true;
  }

  for (int32_t i = 0; i < count; ++i) out_V[i] = 0.0;

  const CouplingScratch& cs = sc.coupling;
  if (cs.child_V == nullptr || cs.size < count) return false;
  const CurveView* pc = job.pc_children_views;
  for (int32_t j = n - 1; j >= 0; --j) {
    if (!has_curve(ch[j])) continue;
    const bool coupled = pc != nullptr && j != n - 1 && has_curve(pc[j + 1]) && has_curve(ch[j + 1]);
    if (coupled) {
      const CurveView& d = pc[j + 1];
      // cs.child_V holds sub-cell j+1's voltages from the previous step.
      interp_curve(d.V, d.I, d.len, cs.child_V, count, cs.coupled_I, false, INTERP_LINEAR, -1.0,
                   -1.0);
      const double scale = -1.0 * d.area;  // current density of the diode -> current
      for (int32_t i = 0; i < count; ++i) {
        cs.coupled_I[i] = cs.coupled_I[i] * scale;
        cs.shifted_I[i] = grid[i] - cs.coupled_I[i];
      }
      child_voltages(ch[j], cs.shifted_I, count, cs.child_V, false, method);
      if (collect) {
        if (*collected > cs.size - count) return false;
        double* dst = cs.collected + *collected;
        for (int32_t i = 0; i < count; ++i) dst[i] = grid[i] + cs.coupled_I[i];
        *collected += count;
      }
    } else {
      child_voltages(ch[j], grid, count, cs.child_V, false, method);
    }
    for (int32_t i = 0; i < count; ++i) out_V[i] += cs.child_V[i];
  }
  return true;
}

void series_curve(const IVJob& job, const NodeSettings& st, const NodeScratch& sc) {
  double* grid = job.out_I;
  const int32_t cap = job.abs_max_num_points;
  int32_t count = 0;

  if (st.use_existing_grid) {
    count = copy_existing(job, true, grid);
    if (count <= 0) return;
    if (job.area != 1.0)
      for (int32_t i = 0; i < count; ++i) grid[i] /= job.area;
  } else {
    const int32_t n = job.n_children;
    if (n <= 0 || job.children_views == nullptr) return;  // nothing to combine
    const int64_t total = total_child_points(job);
    if (total <= 100 * static_cast<int64_t>(n)) {
      if (total > cap) return;
      count = sorted_union(job, true, grid, st, sc);
    } else {
      if (sc.heap == nullptr || sc.heap_size < n) return;
      merge_children(job, 1, grid, &count, cap, st, sc);
    }
    if (count <= 0) return;
    count = series_window(job, grid, count, true);
    if (count <= 0) return;
  }

  int32_t collected = 0;
  const bool collect = !st.use_existing_grid;
  if (!series_voltages(job, st, sc, grid, count, collect, &collected)) return;

  if (collected > 0) {
    // Second pass on the grid joined by the currents at which the sub-cells' own points fall.
    if (collected > cap - count) return;
    const double* src = sc.coupling.collected;
    int32_t w = count;
    for (int32_t i = 0; i < collected; ++i)
      if (std::isfinite(src[i])) grid[w++] = src[i];
    count = w;
    std::sort(grid, grid + count);
    count = series_window(job, grid, count, false);  // end slopes keep their first values
    if (count <= 0) return;
    int32_t unused = 0;
    if (!series_voltages(job, st, sc, grid, count, false, &unused)) return;
  }

  if (job.area != 1.0) {
    for (int32_t i = 0; i < count; ++i) job.out_I[i] *= job.area;
    job.out_extrapolation_dI_dV[0] *= job.area;
    job.out_extrapolation_dI_dV[1] *= job.area;
  }
  *job.out_len = count;
}

// ----- parallel -----------------------------------------------------------------------------

// Voltage window of a parallel group; keeps the grid values inside it and merges values closer
// than 1 nV. Returns the new count.
int32_t parallel_window(const IVJob& job, double* grid, int32_t count) {
  uint8_t* ea = job.out_extrapolation_allowed;
  double* slope = job.out_extrapolation_dI_dV;
  uint8_t* lim = job.out_has_I_domain_limit;
  // The current range ends at an end only when every child's does.
  lim[0] = lim[1] = 1;
  double lo = grid[0] - 1.0;
  double hi = grid[count - 1] + 1.0;
  for (int32_t c = 0; c < job.n_children; ++c) {
    const CurveView& v = job.children_views[c];
    if (!has_curve(v)) continue;
    if (!v.extrapolation_allowed[1]) {
      const double last = v.V[v.len - 1];
      if (last < hi) hi = last;
      ea[1] = 0;
    }
    slope[1] += v.extrapolation_dI_dV[1];  // parallel conductances add
    if (!v.extrapolation_allowed[0]) {
      const double first = v.V[0];
      if (first > lo) lo = first;
      ea[0] = 0;
    }
    slope[0] += v.extrapolation_dI_dV[0];
    if (!v.has_I_domain_limit[0]) lim[0] = 0;
    if (!v.has_I_domain_limit[1]) lim[1] = 0;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i)
    if (lo <= grid[i] && grid[i] <= hi) grid[kept++] = grid[i];
  if (kept <= 1) return kept;
  constexpr double kMinStep = 1e-9;  // volts
  int32_t w = 1;
  for (int32_t i = 1; i < kept - 1; ++i)
    if (std::fabs(grid[i] - grid[w - 1]) >= kMinStep) grid[w++] = grid[i];
  if (std::fabs(grid[kept - 1] - grid[w - 1]) >= kMinStep) grid[w++] = grid[kept - 1];
  return w;
}

// Adds the children's currents at grid points [lo, hi) into out_I, which it zeroes first;
// every point gets the same sum in the same child order whatever the range.
void add_child_currents(const IVJob& job, int32_t method, const NodeScratch& sc, const double* grid,
                        int32_t lo, int32_t hi) {
  double* out_I = job.out_I;
  for (int32_t i = lo; i < hi; ++i) out_I[i] = 0.0;
  const int32_t len = hi - lo;
  if (len <= 0) return;
  for (int32_t c = 0; c < job.n_children; ++c) {
    const CurveView& v = job.children_views[c];
    if (!has_curve(v)) continue;
    const double* p = v.params;
    if (v.type_number == TYPE_FORWARD_DIODE || v.type_number == TYPE_REVERSE_DIODE) {
      // Diodes are evaluated exactly, so their own curve's resolution does not limit the group.
      const bool reverse = v.type_number == TYPE_REVERSE_DIODE;
      for (int32_t i = lo; i < hi; ++i)
        out_I[i] += diode_current(grid[i], p[child::I0], p[child::N], p[child::VT],
                                  p[child::V_SHIFT], reverse);
    } else if (v.type_number == TYPE_INTRINSIC_SI) {
      const IntrinsicScratch& is = sc.intrinsic;
      intrinsic_si_current(grid + lo, len, p[child::NI], p[child::SI_VT], p[child::BASE_DOPING],
                           n_type_flag(p[child::N_TYPE]), p[child::BASE_THICKNESS], 1.0, out_I + lo,
                           true, is.dn + lo, is.dE + lo, is.np + lo);
    } else {
      interp_curve(v.V, v.I, v.len, grid + lo, len, out_I + lo, true, method,
                   v.extrapolation_dI_dV[0], v.extrapolation_dI_dV[1]);
    }
  }
}

bool parallel_currents(const IVJob& job, const NodeSettings& st, const NodeScratch& sc,
                       const double* grid, int32_t count) {
  // Bounds swap sides: an upper bound of the voltage at a current is a lower bound of the
  // current at a voltage.
  int32_t method = st.interp_method;
  if (method == INTERP_LOWER)
    method = INTERP_UPPER;
  else if (method == INTERP_UPPER)
    method = INTERP_LOWER;

  for (int32_t c = 0; c < job.n_children; ++c) {
    const CurveView& v = job.children_views[c];
    if (has_curve(v) && v.type_number == TYPE_INTRINSIC_SI &&
        (sc.intrinsic.dn == nullptr || sc.intrinsic.size < count))
      return false;
  }
  // Interpolation restarts at each range's first point, which every method but the smoothed
  // one (it looks back at the point before) allows.
  const int32_t T = method != INTERP_SMOOTH ? spread_threads(st, count) : 1;
  if (T <= 1) {
    add_child_currents(job, method, sc, grid, 0, count);
    return true;
  }
  spread_parts(T, [&](int32_t t, int32_t used) {
    add_child_currents(job, method, sc, grid, static_cast<int32_t>(int64_t{count} * t / used),
                       static_cast<int32_t>(int64_t{count} * (t + 1) / used));
  });
  return true;
}

void parallel_curve(const IVJob& job, const NodeSettings& st, const NodeScratch& sc) {
  double* grid = job.out_V;
  const int32_t cap = job.abs_max_num_points;
  int32_t count = 0;

  if (st.use_existing_grid) {
    count = copy_existing(job, false, grid);
    if (count <= 0) return;
  } else {
    const int32_t n = job.n_children;
    if (n <= 0 || job.children_views == nullptr) return;  // nothing to combine
    const int64_t total = total_child_points(job);
    const bool refine_here = st.refine_mode && job.all_children_are_elements;
    if (total > 100 * static_cast<int64_t>(n) && !refine_here) {
      if (sc.heap == nullptr || sc.heap_size < n) return;
      merge_children(job, 0, grid, &count, cap, st, sc);
    } else {
      const int32_t extra = refine_here ? std::max(job.refinement_points, 0) : 0;
      if (total + extra > cap) return;
      if (extra == 0) {
        count = sorted_union(job, false, grid, st, sc);
      } else {
        count = concatenate(job, false, grid);
        // Evenly spaced points across the window around the operating point.
        const double a = std::min(job.operating_point_V, job.bottom_up_operating_point_V);
        const double b = std::max(job.operating_point_V, job.bottom_up_operating_point_V);
        const double half = job.normalized_operating_point_V * st.refine_v_half_width;
        const double lo_w = a - half, hi_w = b + half;
        for (int32_t k = 0; k < extra; ++k) {
          const double v = extra == 1 ? lo_w : lo_w + k * (hi_w - lo_w) / (extra - 1);
          if (std::isfinite(v)) grid[count++] = v;
        }
        std::sort(grid, grid + count);
      }
    }
    if (count <= 0) return;
    count = parallel_window(job, grid, count);
    if (count <= 0) return;
  }

  if (!parallel_currents(job, st, sc, grid, count)) return;
  if (job.area != 1.0) {
    for (int32_t i = 0; i < count; ++i) job.out_I[i] *= job.area;
    job.out_extrapolation_dI_dV[0] *= job.area;
    job.out_extrapolation_dI_dV[1] *= job.area;
  }
  *job.out_len = count;
}

}  // namespace

void build_node_curve(const IVJob& job, const NodeSettings& settings, const NodeScratch& scratch) {
  if (job.out_len == nullptr) return;
  *job.out_len = 0;
  if (job.out_V == nullptr || job.out_I == nullptr || job.out_extrapolation_allowed == nullptr ||
      job.out_extrapolation_dI_dV == nullptr || job.out_has_I_domain_limit == nullptr ||
      job.abs_max_num_points <= 0)
    return;
  job.out_extrapolation_allowed[0] = job.out_extrapolation_allowed[1] = 1;
  job.out_has_I_domain_limit[0] = job.out_has_I_domain_limit[1] = 0;
  job.out_extrapolation_dI_dV[0] = job.out_extrapolation_dI_dV[1] = 0.0;

  if (job.connection == CONNECTION_ELEMENT) {
    if (job.type_number >= TYPE_CURRENT_SOURCE && job.type_number <= TYPE_INTRINSIC_SI)
      build_element_curve(job, scratch.intrinsic);
  } else if (job.connection == CONNECTION_SERIES) {
    series_curve(job, settings, scratch);
  } else if (job.connection == CONNECTION_PARALLEL) {
    parallel_curve(job, settings, scratch);
  }
}

}  // namespace quarnel::kernel
