#include "Quarnel/kernel/interpolation.hpp"

#include <algorithm>
#include <cmath>

namespace quarnel::kernel {

namespace {

inline double segment_slope(const double* xs, const double* ys, int32_t k) {
  return (ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]);
}

// Clamp into [y0, y1]: raise to y0 first, then lower to y1 (so a falling segment yields y1).
inline double clamp_to_segment(double r, double y0, double y1) {
  if (r < y0) r = y0;
  if (r > y1) r = y1;
  return r;
}

}  // namespace

void interp_curve(const double* xs, const double* ys, int32_t n, const double* xq, int32_t nq,
                  double* out, bool add, int32_t method, double left_slope, double right_slope) {
  if (xs == nullptr || ys == nullptr || xq == nullptr || out == nullptr || n < 1 || nq < 1) return;

  if (n == 1) {
    const double y = ys[0];
    for (int32_t l = 0; l < nq; ++l) out[l] = (add ? out[l] : 0.0) + y;
    return;
  }
  if (n == 2) {
    const double x0 = xs[0], y0 = ys[0];
    const double dy = ys[1] - ys[0], dx = xs[1] - xs[0];
    for (int32_t l = 0; l < nq; ++l) out[l] = (add ? out[l] : 0.0) + (y0 + (xq[l] - x0) * dy / dx);
    return;
  }

  // Straight continuation below the first point.
  int32_t i = 0;
  if (xq[0] <= xs[0]) {
    const double sL = left_slope < 0.0 ? segment_slope(xs, ys, 0) : left_slope;
    while (i < nq && xq[i] <= xs[0]) {
      out[i] = (add ? out[i] : 0.0) + ((xq[i] - xs[0]) * sL + ys[0]);
      ++i;
    }
  }
  // Straight continuation above the last point.
  int32_t j = nq - 1;
  if (xq[nq - 1] >= xs[n - 1]) {
    const double sR = right_slope < 0.0 ? segment_slope(xs, ys, n - 2) : right_slope;
    while (j >= i && xq[j] >= xs[n - 1]) {
      out[j] = (add ? out[j] : 0.0) + ((xq[j] - xs[n - 1]) * sR + ys[n - 1]);
      --j;
    }
  }

  // Interior: one forward sweep; the segment index only grows, so for ascending queries the
  // chosen segment (xs[k], xs[k+1]] never has zero length.
  int32_t k = 0;
  int32_t cached_k = -1;
  double m = 0.0, sl = 0.0, sr = 0.0;
  for (int32_t l = i; l <= j; ++l) {
    const double x = xq[l];
    while (k + 1 < n - 1 && x > xs[k + 1]) ++k;
    if (k != cached_k) {
      if (k == cached_k + 1 && cached_k >= 0) {
        // Moving on by one segment: the old segment becomes the left neighbour.
        sl = m;
        m = sr;
      } else {
        m = segment_slope(xs, ys, k);
        sl = k == 0 ? left_slope : segment_slope(xs, ys, k - 1);
      }
      sr = k == n - 2 ? right_slope : segment_slope(xs, ys, k + 1);
      cached_k = k;
    }
    // The raw neighbour slopes are kept for reuse; non-finite ones are replaced by m per point.
    const double slk = std::isfinite(sl) ? sl : m;
    const double srk = std::isfinite(sr) ? sr : m;
    const double x0 = xs[k], x1 = xs[k + 1], y0 = ys[k], y1 = ys[k + 1];
    const double d0 = x - x0, d1 = x - x1;
    const double base = add ? out[l] : 0.0;

    if (!std::isfinite(m)) {
      out[l] = base + (method == INTERP_UPPER ? y1 : y0);
      if (method == INTERP_SMOOTH && l > 0 && (!std::isfinite(out[l]) || out[l] < out[l - 1]))
        out[l] = out[l - 1];
      continue;
    }

    if (method == INTERP_SMOOTH) {
      const double h = (x1 - x0) / 2.0;
      const double c0 = (slk + m) / 2.0;
      const double c1 = (m + srk) / 2.0;
      const double q0 = y0 + c0 * d0 + ((m - c0) / (2.0 * h)) * (d0 * d0);
      const double q1 = y1 + c1 * d1 + ((srk - c1) / (2.0 * h)) * (d1 * d1);
      double r = (q1 * d0 - q0 * d1) / (2.0 * h);
      r = clamp_to_segment(r, y0, y1);
      out[l] = base + r;
      if (l > 0 && (!std::isfinite(out[l]) || out[l] < out[l - 1])) out[l] = out[l - 1];
    } else if (method == INTERP_UPPER || method == INTERP_LOWER) {
      const double L0 = y0 + slk * d0;  // left neighbour segment continued
      const double M0 = y0 + m * d0;    // the chord
      const double R1 = y1 + srk * d1;  // right neighbour segment continued back
      const bool peak = m > slk && m > srk;
      double r;
      if (method == INTERP_UPPER)
        r = peak ? std::max(R1, M0) : std::max(std::min(R1, L0), M0);
      else
        r = peak ? std::min(L0, M0) : std::min(std::max(R1, L0), M0);
      out[l] = base + clamp_to_segment(r, y0, y1);
    } else {
      out[l] = base + ((x - x0) * m + y0);
    }
  }
}

void merge_sorted_grids(const CurveView* views, int32_t which, int32_t count, double* out,
                        int32_t* out_count, int32_t cap, MergeRun* heap) {
  if (out_count == nullptr) return;
  *out_count = 0;
  if (views == nullptr || out == nullptr || heap == nullptr || count <= 0 || cap <= 0) return;

  // Min-heap on the current value of each run. Only finite values ever sit at the head of a
  // run in the heap, so the ordering is a strict weak one.
  auto greater = [](const MergeRun& a, const MergeRun& b) { return *a.cur > *b.cur; };
  auto skip_non_finite = [](MergeRun& r) {
    while (r.cur != r.end && !std::isfinite(*r.cur)) ++r.cur;
  };
  int32_t size = 0;
  for (int32_t v = 0; v < count; ++v) {
    const double* a = which != 0 ? views[v].I : views[v].V;
    if (a == nullptr || views[v].len <= 0) continue;
    MergeRun r{a, a + views[v].len};
    skip_non_finite(r);
    if (r.cur == r.end) continue;
    heap[size++] = r;
    std::push_heap(heap, heap + size, greater);
  }
  int32_t written = 0;
  while (size > 0 && written < cap) {
    std::pop_heap(heap, heap + size, greater);
    MergeRun& r = heap[size - 1];
    out[written++] = *r.cur;
    ++r.cur;
    skip_non_finite(r);
    if (r.cur == r.end) {
      --size;
    } else {
      std::push_heap(heap, heap + size, greater);
    }
  }
  *out_count = written;
}

}  // namespace quarnel::kernel
