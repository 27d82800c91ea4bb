#include "Quarnel/kernel/remesh.hpp"

#include <algorithm>
#include <cmath>

#include "Quarnel/kernel/batch_driver.hpp"

namespace quarnel::kernel {

namespace {

// Curves from this many points on are thinned by several threads when allowed.
constexpr int32_t kSpreadRemesh = 2048;

// Index in [lo, hi) whose voltage is nearest to target, the earlier index winning a tie;
// -1 when no distance is below infinity.
int32_t nearest_in(const double* V, int32_t lo, int32_t hi, double target, bool absolute, double& best_d) {
  int32_t best = -1;
  best_d = INFINITY;
  for (int32_t i = lo; i < hi; ++i) {
    const double d = absolute ? std::fabs(V[i]) : std::fabs(V[i] - target);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Index in [0, last) whose voltage is nearest to target; the earlier index wins a tie (0 when
// none is nearer than infinity).
int32_t nearest_index(const double* V, int32_t last, double target, bool absolute) {
  double d = 0.0;
  const int32_t best = nearest_in(V, 0, last, target, absolute, d);
  return best < 0 ? 0 : best;
}

// Unit direction of segment i in scaled coordinates; false when it is too short or not finite.
inline bool unit_direction(const double* V, const double* I, int32_t i, double Vs, double Is, double& uV,
                           double& uI) {
  const double dV = (V[i + 1] - V[i]) / Vs;
  const double dI = (I[i + 1] - I[i]) / Is;
  const double r = std::sqrt(dV * dV + dI * dI);
  uV = dV / r;
  uI = dI / r;
  return !(!std::isfinite(uV) || !std::isfinite(uI) || r < 1e-8);
}

// The turning at vertices [lo, hi) of the segments: at vertex i, the chord between the
// direction of segment i and that of the last good segment before it (0 when segment i is
// bad or none is good), written to step[i].
void turning_steps(const double* V, const double* I, int32_t lo, int32_t hi, double Vs, double Is,
                   double* step) {
  bool have_prev = false;
  double pV = 0.0, pI = 0.0;
  for (int32_t j = lo - 1; j >= 0 && !have_prev; --j) have_prev = unit_direction(V, I, j, Vs, Is, pV, pI);
  for (int32_t i = lo; i < hi; ++i) {
    double uV, uI;
    const bool good = unit_direction(V, I, i, Vs, Is, uV, uI);
    if (i >= 1) step[i] = good && have_prev ? std::sqrt((uV - pV) * (uV - pV) + (uI - pI) * (uI - pI)) : 0.0;
    if (good) {
      pV = uV;
      pI = uI;
      have_prev = true;
    }
  }
}

}  // namespace

void remesh_by_turning(double operating_point_V, double bottom_up_operating_point_V,
                       double normalized_operating_point_V, bool refine_mode,
                       int32_t max_num_points, int32_t refinement_points, double* V, double* I,
                       int32_t* count, double refine_v_half_width,
                       double max_tolerable_radians_change, const RemeshScratch& scratch) {
  if (count == nullptr || V == nullptr || I == nullptr) return;
  const int32_t n = *count;
  if (n <= max_num_points || n < 3) return;
  if (scratch.turn == nullptr || scratch.keep == nullptr || scratch.size < n) return;
  if (refine_mode && scratch.turn_window == nullptr) return;
  double* turn = scratch.turn;
  double* turn_window = scratch.turn_window;
  int32_t* keep = scratch.keep;

  double lo_w = 0.0, hi_w = 0.0;
  if (refine_mode) {
    const double half = normalized_operating_point_V * refine_v_half_width;
    lo_w = std::min(operating_point_V, bottom_up_operating_point_V) - half;
    hi_w = std::max(operating_point_V, bottom_up_operating_point_V) + half;
  }

  // Scales: the curve's own size.
  const double Vs = V[n - 1];
  const double Is = std::min(std::fabs(I[0]), std::fabs(I[n - 1]));

  const int32_t T = scratch.threads > 1 && n >= kSpreadRemesh ? scratch.threads : 1;

  // Markers (never the last point) and the turning at each vertex: the chord between
  // successive unit directions, segments too short or not finite in scaled coordinates
  // skipped. Both may be worked out part by part by several threads: the nearest of each part,
  // the earliest of the nearest winning, is the nearest of one search.
  int32_t idx_low = 0, idx_zero = 0, idx_high = 0;
  const double target_low = 0.05 * V[0], target_high = 0.05 * V[n - 1];
  if (T <= 1) {
    idx_low = nearest_index(V, n - 1, target_low, false);
    idx_zero = nearest_index(V, n - 1, 0.0, true);
    idx_high = nearest_index(V, n - 1, target_high, false);
    turning_steps(V, I, 0, n - 1, Vs, Is, turn);
  } else {
    constexpr int32_t kMaxParts = 64;
    int32_t local[3][kMaxParts];
    double local_d[3][kMaxParts];
    const int32_t parts = std::min(T, kMaxParts);
    spread_parts(parts, [&](int32_t c, int32_t used) {
      const int32_t lo = static_cast<int32_t>(int64_t{n - 1} * c / used);
      const int32_t hi = static_cast<int32_t>(int64_t{n - 1} * (c + 1) / used);
      local[0][c] = nearest_in(V, lo, hi, target_low, false, local_d[0][c]);
      local[1][c] = nearest_in(V, lo, hi, 0.0, true, local_d[1][c]);
      local[2][c] = nearest_in(V, lo, hi, target_high, false, local_d[2][c]);
      turning_steps(V, I, lo, hi, Vs, Is, turn);
    });
    int32_t* marker[3] = {&idx_low, &idx_zero, &idx_high};
    for (int32_t m = 0; m < 3; ++m) {
      double best_d = INFINITY;
      for (int32_t c = 0; c < parts; ++c)
        if (local[m][c] >= 0 && local_d[m][c] < best_d) {
          best_d = local_d[m][c];
          *marker[m] = local[m][c];
        }
    }
  }
  // The sums are always taken in order.
  turn[0] = 0.0;
  double sum = 0.0;
  if (refine_mode) {
    turn_window[0] = 0.0;
    double sum_w = 0.0;
    for (int32_t i = 1; i <= n - 2; ++i) {
      const double step = turn[i];
      sum = sum + step;
      sum_w = sum_w + ((lo_w <= V[i] && V[i] <= hi_w) ? step : 0.0);
      turn[i] = sum;
      turn_window[i] = sum_w;
    }
  } else {
    for (int32_t i = 1; i <= n - 2; ++i) {
      sum = sum + turn[i];
      turn[i] = sum;
    }
  }
  const double total = turn[n - 2];

  // Point budget: at least max_num_points, more when the curve turns a lot.
  int32_t target = max_num_points;
  if (max_tolerable_radians_change > 0.0) {
    const double K = total / max_tolerable_radians_change + 2.0;
    if (K >= static_cast<double>(n)) return;
    if (K > static_cast<double>(max_num_points)) target = static_cast<int32_t>(K);
  }
  const double s = total / static_cast<double>(target - 2);
  if (!std::isfinite(s) || s <= 0.0) return;
  double s_w = 0.0;
  if (refine_mode) {
    s_w = turn_window[n - 2] / static_cast<double>(refinement_points);
    if (!std::isfinite(s_w) || s_w <= 0.0) return;
  }

  // Selection at equal increments of the turning (and of the turning inside the window).
  int32_t kept = 0;
  keep[kept++] = 0;
  double M = 1.0, M_w = 1.0;
  const int32_t markers[3] = {idx_low, idx_zero, idx_high};
  for (int32_t k = 1; k <= n - 2; ++k) {
    if (turn[k] >= M * s) {
      for (int32_t mk : markers)
        if (mk < k && mk > keep[kept - 1]) keep[kept++] = mk;
      keep[kept++] = k;
      while (turn[k] >= M * s) M += 1.0;
    } else if (refine_mode && turn_window[k] >= M_w * s_w) {
      keep[kept++] = k;
      while (turn_window[k] >= M_w * s_w) M_w += 1.0;
    }
  }
  keep[kept++] = n - 1;

  for (int32_t m = 0; m < kept; ++m) {
    V[m] = V[keep[m]];
    I[m] = I[keep[m]];
  }
  *count = kept;
}

}  // namespace quarnel::kernel
