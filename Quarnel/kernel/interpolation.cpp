#include "Quarnel/kernel/interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Quarnel/kernel/batch_driver.hpp"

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

namespace {

// The sweep of interp_curve, its segment index starting at *segment and left there at the end.
void sweep(const double* xs, const double* ys, int32_t n, const double* xq, int32_t nq, double* out,
           bool add, int32_t method, double left_slope, double right_slope, int32_t* segment) {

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
  // chosen segment (xs[k], xs[k+1]] never has zero length. The queries are taken in runs that
  // share a segment: a run starts where the segment index has to move on and ends before the
  // first query beyond the segment's right end (the last segment takes every remaining query).
  // Per query this is exactly the point-by-point rule, with the slopes worked out once per run.
  int32_t k = *segment;
  int32_t cached_k = -1;
  double m = 0.0, sl = 0.0, sr = 0.0;
  const bool linear = method != INTERP_SMOOTH && method != INTERP_UPPER && method != INTERP_LOWER;
  int32_t l = i;
  if (linear) {
    // One pass per segment: a query beyond the segment's right end closes the run (the last
    // segment has no such end). The first query of a run always belongs to it.
    while (l <= j) {
      while (k + 1 < n - 1 && xq[l] > xs[k + 1]) ++k;
      const bool last = k + 1 >= n - 1;
      const double x_end = xs[k + 1];
      const double x0 = xs[k], y0 = ys[k];
      const double ms = segment_slope(xs, ys, k);
      if (!std::isfinite(ms)) {
        do {
          out[l] = (add ? out[l] : 0.0) + y0;
          ++l;
        } while (l <= j && (last || !(xq[l] > x_end)));
      } else if (add) {
        do {
          out[l] = out[l] + ((xq[l] - x0) * ms + y0);
          ++l;
        } while (l <= j && (last || !(xq[l] > x_end)));
      } else {
        do {
          out[l] = 0.0 + ((xq[l] - x0) * ms + y0);
          ++l;
        } while (l <= j && (last || !(xq[l] > x_end)));
      }
    }
    *segment = k;
    return;
  }
  while (l <= j) {
    while (k + 1 < n - 1 && xq[l] > xs[k + 1]) ++k;
    int32_t e = j + 1;
    if (k + 1 < n - 1) {
      const double x_end = xs[k + 1];
      e = l + 1;
      while (e <= j && !(xq[e] > x_end)) ++e;
    }
    const double x0 = xs[k], x1 = xs[k + 1], y0 = ys[k], y1 = ys[k + 1];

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
    // The raw neighbour slopes are kept for reuse; non-finite ones are replaced by m.
    const double slk = std::isfinite(sl) ? sl : m;
    const double srk = std::isfinite(sr) ? sr : m;

    if (!std::isfinite(m)) {
      const double v = method == INTERP_UPPER ? y1 : y0;
      for (; l < e; ++l) {
        out[l] = (add ? out[l] : 0.0) + v;
        if (method == INTERP_SMOOTH && l > 0 && (!std::isfinite(out[l]) || out[l] < out[l - 1]))
          out[l] = out[l - 1];
      }
      continue;
    }

    if (method == INTERP_SMOOTH) {
      const double h = (x1 - x0) / 2.0;
      const double c0 = (slk + m) / 2.0;
      const double c1 = (m + srk) / 2.0;
      const double a0 = (m - c0) / (2.0 * h);
      const double a1 = (srk - c1) / (2.0 * h);
      for (; l < e; ++l) {
        const double x = xq[l];
        const double d0 = x - x0, d1 = x - x1;
        const double q0 = y0 + c0 * d0 + a0 * (d0 * d0);
        const double q1 = y1 + c1 * d1 + a1 * (d1 * d1);
        double r = (q1 * d0 - q0 * d1) / (2.0 * h);
        r = clamp_to_segment(r, y0, y1);
        out[l] = (add ? out[l] : 0.0) + r;
        if (l > 0 && (!std::isfinite(out[l]) || out[l] < out[l - 1])) out[l] = out[l - 1];
      }
    } else {
      const bool peak = m > slk && m > srk;
      const bool upper = method == INTERP_UPPER;
      for (; l < e; ++l) {
        const double x = xq[l];
        const double d0 = x - x0, d1 = x - x1;
        const double L0 = y0 + slk * d0;  // left neighbour segment continued
        const double M0 = y0 + m * d0;    // the chord
        const double R1 = y1 + srk * d1;  // right neighbour segment continued back
        double r;
        if (upper)
          r = peak ? std::max(R1, M0) : std::max(std::min(R1, L0), M0);
        else
          r = peak ? std::min(L0, M0) : std::min(std::max(R1, L0), M0);
        out[l] = (add ? out[l] : 0.0) + clamp_to_segment(r, y0, y1);
      }
    }
  }
  *segment = k;
}

}  // namespace

void interp_curve(const double* xs, const double* ys, int32_t n, const double* xq, int32_t nq,
                  double* out, bool add, int32_t method, double left_slope, double right_slope) {
  if (xs == nullptr || ys == nullptr || xq == nullptr || out == nullptr || n < 1 || nq < 1) return;
  int32_t segment = 0;
  sweep(xs, ys, n, xq, nq, out, add, method, left_slope, right_slope, &segment);
}

void interp_curve_continued(const double* xs, const double* ys, int32_t n, const double* xq,
                            int32_t nq, double* out, bool add, int32_t method, double left_slope,
                            double right_slope, int32_t* segment) {
  if (xs == nullptr || ys == nullptr || xq == nullptr || out == nullptr || n < 1 || nq < 1 ||
      segment == nullptr)
    return;
  if (*segment < 0 || *segment > n - 2) *segment = 0;
  sweep(xs, ys, n, xq, nq, out, add, method, left_slope, right_slope, segment);
}

namespace {

inline void skip_non_finite(MergeRun& r) {
  while (r.cur != r.end && !std::isfinite(*r.cur)) ++r.cur;
}

// Runs with a tournament of losers, for up to kMaxTreeRuns runs: each value costs one
// comparison per level of the tree, without data-dependent branches. Equal values leave in
// the order of their runs (the lower run first), so a merge taken value range by value range
// writes exactly what one merge of the whole writes.
constexpr int32_t kMaxTreeRuns = 64;

int32_t merge_by_tree(MergeRun* runs, int32_t size, double* out, int32_t cap) {
  int32_t K = 1;
  while (K < size) K *= 2;
  double keys[kMaxTreeRuns];
  int32_t tree[kMaxTreeRuns];            // tree[0] the winner, tree[1 .. K-1] the losers
  int32_t winners[2 * kMaxTreeRuns];
  for (int32_t r = 0; r < K; ++r) {
    keys[r] = r < size ? *runs[r].cur : INFINITY;  // heads are finite; INFINITY marks an empty run
    winners[K + r] = r;
  }
  for (int32_t node = K - 1; node >= 1; --node) {
    const int32_t a = winners[2 * node], b = winners[2 * node + 1];
    const bool b_wins = keys[b] < keys[a];
    winners[node] = b_wins ? b : a;
    tree[node] = b_wins ? a : b;
  }
  tree[0] = winners[1];

  int32_t written = 0;
  while (written < cap) {
    int32_t w = tree[0];
    if (keys[w] == INFINITY) break;  // every run is exhausted
    out[written++] = keys[w];
    MergeRun& r = runs[w];
    ++r.cur;
    skip_non_finite(r);
    double kw = r.cur != r.end ? *r.cur : INFINITY;
    keys[w] = kw;
    for (int32_t node = (K + w) >> 1; node >= 1; node >>= 1) {
      const int32_t o = tree[node];
      const double ko = keys[o];
      const bool o_wins = ko < kw || (ko == kw && o < w);
      tree[node] = o_wins ? w : o;
      w = o_wins ? o : w;
      kw = o_wins ? ko : kw;
    }
    tree[0] = w;
  }
  return written;
}

int32_t merge_two(MergeRun a, MergeRun b, double* out, int32_t cap) {
  int32_t written = 0;
  while (written < cap && a.cur != a.end && b.cur != b.end) {
    if (*b.cur < *a.cur) {
      out[written++] = *b.cur;
      ++b.cur;
      skip_non_finite(b);
    } else {
      out[written++] = *a.cur;
      ++a.cur;
      skip_non_finite(a);
    }
  }
  MergeRun& rest = a.cur != a.end ? a : b;
  while (written < cap && rest.cur != rest.end) {
    out[written++] = *rest.cur;
    ++rest.cur;
    skip_non_finite(rest);
  }
  return written;
}

int32_t merge_by_heap(MergeRun* heap, int32_t size, double* out, int32_t cap) {
  // Min-heap on the current value of each run. Only finite values ever sit at the head of a
  // run in the heap, so the ordering is a strict weak one.
  auto greater = [](const MergeRun& a, const MergeRun& b) { return *a.cur > *b.cur; };
  for (int32_t s = 2; s <= size; ++s) std::push_heap(heap, heap + s, greater);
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
  return written;
}

// Merges `size` non-empty runs whose heads are finite: the strategies all repeatedly write
// the smallest head value and advance its run, so they write the same values.
int32_t merge_runs(MergeRun* runs, int32_t size, double* out, int32_t cap) {
  int32_t written = 0;
  if (size == 1) {
    MergeRun r = runs[0];
    while (written < cap && r.cur != r.end) {
      out[written++] = *r.cur;
      ++r.cur;
      skip_non_finite(r);
    }
  } else if (size == 2) {
    written = merge_two(runs[0], runs[1], out, cap);
  } else if (size > 2 && size <= kMaxTreeRuns) {
    written = merge_by_tree(runs, size, out, cap);
  } else if (size > 0) {
    written = merge_by_heap(runs, size, out, cap);
  }
  return written;
}

// The runs of the selected arrays, leading non-finite values skipped, empty ones left out.
int32_t collect_runs(const CurveView* views, int32_t which, int32_t count, MergeRun* runs) {
  int32_t size = 0;
  for (int32_t v = 0; v < count; ++v) {
    const double* a = which != 0 ? views[v].I : views[v].V;
    if (a == nullptr || views[v].len <= 0) continue;
    MergeRun r{a, a + views[v].len};
    skip_non_finite(r);
    if (r.cur == r.end) continue;
    runs[size++] = r;
  }
  return size;
}

// True when every run is finite and never decreasing, so that it can be cut by value.
bool runs_sorted_and_finite(const MergeRun* runs, int32_t size) {
  for (int32_t r = 0; r < size; ++r) {
    const double* a = runs[r].cur;
    const int64_t n = runs[r].end - a;
    bool ok = std::isfinite(a[0]);
    for (int64_t i = 1; i < n; ++i) ok &= std::isfinite(a[i]) & (a[i - 1] <= a[i]);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void merge_sorted_grids(const CurveView* views, int32_t which, int32_t count, double* out,
                        int32_t* out_count, int32_t cap, MergeRun* heap) {
  if (out_count == nullptr) return;
  *out_count = 0;
  if (views == nullptr || out == nullptr || heap == nullptr || count <= 0 || cap <= 0) return;
  const int32_t size = collect_runs(views, which, count, heap);
  *out_count = merge_runs(heap, size, out, cap);
}

void merge_sorted_grids_spread(const CurveView* views, int32_t which, int32_t count, double* out,
                               int32_t* out_count, int32_t cap, MergeRun* heap, int32_t threads,
                               MergeRun* thread_runs) {
  if (out_count == nullptr) return;
  *out_count = 0;
  if (views == nullptr || out == nullptr || heap == nullptr || count <= 0 || cap <= 0) return;
  const int32_t size = collect_runs(views, which, count, heap);
  if (threads <= 1 || thread_runs == nullptr || size < 2 ||
      size > kMaxTreeRuns || !runs_sorted_and_finite(heap, size)) {
    *out_count = merge_runs(heap, size, out, cap);
    return;
  }
  // Value ranges cut at evenly spaced values of the longest run: thread t merges the values
  // in [cut(t), cut(t + 1)) of every run and writes them after those of the threads before it.
  int32_t longest = 0;
  for (int32_t r = 1; r < size; ++r)
    if (heap[r].end - heap[r].cur > heap[longest].end - heap[longest].cur) longest = r;
  const MergeRun L = heap[longest];
  const int64_t L_len = L.end - L.cur;
  auto cut = [&](int32_t t) {
    return t <= 0 ? -INFINITY : t >= threads ? INFINITY : L.cur[L_len * t / threads];
  };
  // Range c starts in the output after every value below its cut, so each thread finds its
  // place by itself; range c goes to thread c modulo the threads granted.
  int64_t total = 0;
  for (int32_t r = 0; r < size; ++r) total += heap[r].end - heap[r].cur;
  spread_parts(threads, [&](int32_t t, int32_t used) {
    MergeRun* mine = thread_runs + static_cast<std::size_t>(t) * static_cast<std::size_t>(size);
    for (int32_t c = t; c < threads; c += used) {
      const double lo = cut(c), hi = cut(c + 1);
      int64_t offset = 0, points = 0;
      int32_t n_mine = 0;
      for (int32_t r = 0; r < size; ++r) {
        const double* a = std::lower_bound(heap[r].cur, heap[r].end, lo);
        const double* b = std::lower_bound(a, heap[r].end, hi);
        offset += a - heap[r].cur;
        points += b - a;
        if (a != b) mine[n_mine++] = MergeRun{a, b};
      }
      if (offset >= cap || points == 0) continue;
      merge_runs(mine, n_mine, out + offset, static_cast<int32_t>(std::min<int64_t>(points, cap - offset)));
    }
  });
  *out_count = static_cast<int32_t>(std::min<int64_t>(total, cap));
}

}  // namespace quarnel::kernel
