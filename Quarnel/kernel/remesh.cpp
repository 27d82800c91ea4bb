#include "Quarnel/kernel/remesh.hpp"

#include <algorithm>
#include <cmath>

namespace quarnel::kernel {

namespace {

// Index in [0, last) whose voltage is nearest to target; the earlier index wins a tie.
int32_t nearest_index(const double* V, int32_t last, double target, bool absolute) {
  int32_t best = 0;
  double best_d = INFINITY;
  for (int32_t i = 0; i < last; ++i) {
    const double d = absolute ? std::fabs(V[i]) : std::fabs(V[i] - target);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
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

  // Markers (never the last point).
  const int32_t idx_low = nearest_index(V, n - 1, 0.05 * V[0], false);
  const int32_t idx_zero = nearest_index(V, n - 1, 0.0, true);
  const int32_t idx_high = nearest_index(V, n - 1, 0.05 * V[n - 1], false);

  // Turning: the chord between successive unit directions, summed at the vertices. Segments
  // too short or not finite in scaled coordinates are skipped.
  turn[0] = 0.0;
  if (refine_mode) turn_window[0] = 0.0;
  bool have_prev = false;
  double pV = 0.0, pI = 0.0;
  for (int32_t i = 0; i <= n - 2; ++i) {
    const double dV = (V[i + 1] - V[i]) / Vs;
    const double dI = (I[i + 1] - I[i]) / Is;
    const double r = std::sqrt(dV * dV + dI * dI);
    const double uV = dV / r, uI = dI / r;
    const bool bad = !std::isfinite(uV) || !std::isfinite(uI) || r < 1e-8;
    if (i >= 1) {
      double step = 0.0;
      if (!bad && have_prev) step = std::sqrt((uV - pV) * (uV - pV) + (uI - pI) * (uI - pI));
      turn[i] = turn[i - 1] + step;
      if (refine_mode)
        turn_window[i] = turn_window[i - 1] + ((lo_w <= V[i] && V[i] <= hi_w) ? step : 0.0);
    }
    if (!bad) {
      pV = uV;
      pI = uI;
      have_prev = true;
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
