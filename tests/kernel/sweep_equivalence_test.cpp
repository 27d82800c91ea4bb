// The run-wise interior sweep of interp_curve and the merge strategies of merge_sorted_grids
// against straightforward point-by-point forms of the same rules: the results must agree bit
// for bit (signed zeros and NaNs included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Quarnel/kernel/batch_driver.hpp"
#include "Quarnel/kernel/interpolation.hpp"
#include "Quarnel/kernel/kernel_storage.hpp"
#include "kernel_harness.hpp"
#include "test_support.hpp"

namespace qk = quarnel::kernel;

namespace {

// A zero-length segment gives an infinity or NaN here; reference_interp tests for that with
// isfinite before relying on interior slopes.
double slope_of(const double* xs, const double* ys, int32_t k) {
  return (ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]);
}

// The order matters on a falling segment: with y0 = 2 and y1 = 1, a value of 1.5 is raised to 2
// and then lowered to 1. NaN fails both comparisons and passes through.
double clamp_to(double r, double y0, double y1) {
  if (r < y0) r = y0;
  if (r > y1) r = y1;
  return r;
}

// One query point at a time: advance the segment, work out its slopes, apply the method.
void reference_interp(const double* xs, const double* ys, int32_t n, const double* xq, int32_t nq,
                      double* out, bool add, int32_t method, double left_slope, double right_slope) {
  if (n < 1 || nq < 1) return;
  if (n == 1) {
    // Adding 0.0 when not accumulating is not idle: it turns a result of -0.0 into 0.0, which a
    // bitwise comparison can see.
    for (int32_t l = 0; l < nq; ++l) out[l] = (add ? out[l] : 0.0) + ys[0];
    return;
  }
  if (n == 2) {
    const double dy = ys[1] - ys[0], dx = xs[1] - xs[0];
    // The product is formed before the division. Dividing first could round differently and break
    // the bitwise match.
    for (int32_t l = 0; l < nq; ++l) out[l] = (add ? out[l] : 0.0) + (ys[0] + (xq[l] - xs[0]) * dy / dx);
    return;
  }
  int32_t i = 0;
  if (xq[0] <= xs[0]) {
    // A negative end slope stands for the end segment's own slope. NaN is not below zero, so it is
    // used as given.
    const double sL = left_slope < 0.0 ? slope_of(xs, ys, 0) : left_slope;
    while (i < nq && xq[i] <= xs[0]) {
      out[i] = (add ? out[i] : 0.0) + ((xq[i] - xs[0]) * sL + ys[0]);
      ++i;
    }
  }
  int32_t j = nq - 1;
  if (xq[nq - 1] >= xs[n - 1]) {
    const double sR = right_slope < 0.0 ? slope_of(xs, ys, n - 2) : right_slope;
    // Stopping at i keeps a query already handled on the left from being added to twice.
    while (j >= i && xq[j] >= xs[n - 1]) {
      out[j] = (add ? out[j] : 0.0) + ((xq[j] - xs[n - 1]) * sR + ys[n - 1]);
      --j;
    }
  }
  // The segment index only moves forward, which suits ascending queries. A NaN query fails the
  // comparison and stays in the current segment. The comparison is strict, so a query exactly on
  // an inner point belongs to the segment on its left: with points 0, 1, 2, x = 1 uses segment 0.
  int32_t k = 0;
  for (int32_t l = i; l <= j; ++l) {
    const double x = xq[l];
    while (k + 1 < n - 1 && x > xs[k + 1]) ++k;
    const double m = slope_of(xs, ys, k);
    // The first and last segments take the caller's end slopes as their missing neighbours. Here a
    // negative value is used as it is, unlike in the extrapolation above.
    const double sl = k == 0 ? left_slope : slope_of(xs, ys, k - 1);
    const double sr = k == n - 2 ? right_slope : slope_of(xs, ys, k + 1);
    // A neighbour without a finite slope is replaced by this segment's own, so it adds no bend.
    const double slk = std::isfinite(sl) ? sl : m;
    const double srk = std::isfinite(sr) ? sr : m;
    const double x0 = xs[k], x1 = xs[k + 1], y0 = ys[k], y1 = ys[k + 1];
    const double d0 = x - x0, d1 = x - x1;
    const double base = add ? out[l] : 0.0;
    // With no usable slope the result is an end value of the segment, and the smoothed method
    // still holds its running result from falling.
    if (!std::isfinite(m)) {
      out[l] = base + (method == qk::INTERP_UPPER ? y1 : y0);
      if (method == qk::INTERP_SMOOTH && l > 0 && (!std::isfinite(out[l]) || out[l] < out[l - 1]))
        out[l] = out[l - 1];
      continue;
    }
    if (method == qk::INTERP_SMOOTH) {
      // Two parabolas are blended. q0 starts at y0 with the mean of the left and own slopes and
      // reaches slope m at mid-segment; q1 does the like from y1 on the right. The weights d0 and
      // -d1 add up to 2h. With points (0,0), (1,1), (2,4), left slope 0.5 and x = 0.5, q0 = 0.4375
      // and q1 = 0.25 blend to 0.34375.
      const double h = (x1 - x0) / 2.0;
      const double c0 = (slk + m) / 2.0;
      const double c1 = (m + srk) / 2.0;
      const double q0 = y0 + c0 * d0 + ((m - c0) / (2.0 * h)) * (d0 * d0);
      const double q1 = y1 + c1 * d1 + ((srk - c1) / (2.0 * h)) * (d1 * d1);
      out[l] = base + clamp_to((q1 * d0 - q0 * d1) / (2.0 * h), y0, y1);
      // The test is on the sum with the base, so a falling or non-finite total repeats the
      // previous output, even one from the left extrapolation.
      if (l > 0 && (!std::isfinite(out[l]) || out[l] < out[l - 1])) out[l] = out[l - 1];
    } else if (method == qk::INTERP_UPPER || method == qk::INTERP_LOWER) {
      // L0 continues the left neighbour's line from the segment's start, R1 continues the right
      // one back from its end, and M0 is the chord. For ys 0, 3, 4, 4.5 at x = 1.5 they are 4.5,
      // 3.75 and 3.5, so upper gives 3.75 and lower 3.5.
      const double L0 = y0 + slk * d0, M0 = y0 + m * d0, R1 = y1 + srk * d1;
      // Steeper than both neighbours, the segment needs its own form. For ys 0, 0, 1, 1 at x =
      // 1.5, L0 = 0, M0 = 0.5 and R1 = 1, giving upper 1 and lower 0.
      const bool peak = m > slk && m > srk;
      double r;
      if (method == qk::INTERP_UPPER)
        r = peak ? std::max(R1, M0) : std::max(std::min(R1, L0), M0);
      else
        r = peak ? std::min(L0, M0) : std::min(std::max(R1, L0), M0);
      out[l] = base + clamp_to(r, y0, y1);
    } else {
      // Unknown method numbers end up here too. There is no clamping.
      out[l] = base + ((x - x0) * m + y0);
    }
  }
}

// Comparing bytes tells -0.0 from 0.0 and accepts NaNs with equal bits, both of which == would
// judge the other way.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A curve with repeated abscissae, a falling stretch, zero and non-finite values now and then.
void random_curve(std::mt19937_64& rng, int32_t n, std::vector<double>& xs, std::vector<double>& ys) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  xs.assign(n, 0.0);
  ys.assign(n, 0.0);
  double x = -1.0 + u(rng), y = -0.5 + u(rng);
  for (int32_t k = 0; k < n; ++k) {
    // One draw decides everything about the point: below 0.1 x does not move, from 0.8 on y falls,
    // above 0.97 the stored value is 0 and above 0.99 NaN. The running y is kept apart, so the
    // curve resumes after a special point.
    const double r = u(rng);
    if (k > 0) x += r < 0.1 ? 0.0 : 0.3 * u(rng);  // some zero-length segments
    y += (r < 0.8 ? 1.0 : -1.0) * 0.5 * u(rng);   // mostly rising
    xs[k] = x;
    ys[k] = r > 0.97 ? (r > 0.99 ? NAN : 0.0) : y;
  }
}

}  // namespace

TEST(SweepEquivalence, InterpolationMatchesThePointByPointRule) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double slopes[] = {-1.0, 0.0, 0.7, 3.0, INFINITY, NAN};
  int checked = 0;
  for (int trial = 0; trial < 600; ++trial) {
    // Gives 1 to 40 points, so the special forms for one and two points are reached as well.
    const int32_t n = 1 + static_cast<int32_t>(u(rng) * 40);
    std::vector<double> xs, ys;
    random_curve(rng, n, xs, ys);
    const int32_t nq = 1 + static_cast<int32_t>(u(rng) * 120);
    std::vector<double> xq(nq);
    // The range reaches 0.5 past both ends, so extrapolation is exercised on either side.
    const double lo = xs.front() - 0.5, hi = xs.back() + 0.5;
    for (double& q : xq) q = lo + (hi - lo) * u(rng);
    if (trial % 5 == 0)  // queries on the curve's own abscissae
      for (int32_t l = 0; l < nq; ++l) xq[l] = xs[static_cast<std::size_t>(u(rng) * n)];
    std::sort(xq.begin(), xq.end());
    // The NaN goes in after the sort, because std::sort needs a consistent ordering and NaN has
    // none.
    if (trial % 7 == 0) xq[static_cast<std::size_t>(u(rng) * nq)] = NAN;  // not ascending at all
    // The two indices run through all 36 slope pairs every 36 trials; trial 13, for example, takes
    // 0.0 on the left and 0.7 on the right.
    const double sl = slopes[trial % 6], sr = slopes[(trial / 6) % 6];
    for (const int32_t method : {0, 1, 2, 3, 9}) {
      for (const bool add : {false, true}) {
        std::vector<double> base(nq);
        // Every third base is -0.0, so add mode also checks the sign of zero sums.
        for (int32_t l = 0; l < nq; ++l) base[l] = (l % 3 == 0) ? -0.0 : u(rng) - 0.5;
        // Both start from the same base, so an entry that only one side writes shows up as a
        // difference.
        std::vector<double> want = base, got = base;
        reference_interp(xs.data(), ys.data(), n, xq.data(), nq, want.data(), add, method, sl, sr);
        qk::interp_curve(xs.data(), ys.data(), n, xq.data(), nq, got.data(), add, method, sl, sr);
        ASSERT_TRUE(same_bits(want, got)) << "trial " << trial << " method " << method << " add " << add;
        ++checked;
      }
    }
  }
  // Five methods times two add modes make 10 comparisons per trial.
  EXPECT_EQ(checked, 600 * 10);
}

TEST(SweepEquivalence, MergeMatchesTheSortedFiniteValues) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // 1 and 2 runs, the tournament of losers up to 64 runs, the heap beyond.
  for (const int32_t count : {1, 2, 3, 5, 24, 64, 65, 130}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::vector<double>> runs(count);
      std::vector<double> all;
      for (auto& r : runs) {
        const int32_t len = static_cast<int32_t>(u(rng) * 30);
        double v = -5.0 + 10.0 * u(rng);
        for (int32_t k = 0; k < len; ++k) {
          v += u(rng) < 0.2 ? 0.0 : u(rng);  // repeats inside and across runs
          const double w = u(rng);
          if (w < 0.03)
            r.push_back(NAN);
          else if (w < 0.05)
            r.push_back(INFINITY);
          else
            r.push_back(std::round(v * 4.0) / 4.0 + 0.125);  // coarse values: many ties, no zeros
        }
        // The expected result leaves out NaN and infinity, which the merge has to skip.
        for (double x : r)
          if (std::isfinite(x)) all.push_back(x);
      }
      std::sort(all.begin(), all.end());
      std::vector<qk::CurveView> views(count);
      for (int32_t c = 0; c < count; ++c) {
        views[c].V = runs[c].empty() ? nullptr : runs[c].data();
        views[c].len = static_cast<int32_t>(runs[c].size());
      }
      std::vector<qk::MergeRun> heap(count);
      const int32_t total = static_cast<int32_t>(all.size());
      for (const int32_t cap : {total, total / 2, 1}) {
        if (cap <= 0) continue;
        // The extra slot keeps -1.0, a value the runs cannot contain, so a write past the cap is
        // noticed.
        std::vector<double> out(static_cast<std::size_t>(cap) + 1, -1.0);
        int32_t written = -1;
        qk::merge_sorted_grids(views.data(), 0, count, out.data(), &written, cap, heap.data());
        ASSERT_EQ(written, std::min(cap, total)) << count << " runs, trial " << trial;
        for (int32_t i = 0; i < written; ++i) ASSERT_EQ(out[i], all[i]) << count << " runs, at " << i;
        EXPECT_EQ(out[cap], -1.0);  // nothing beyond the cap
      }
    }
  }
}

// The merge shared by threads, value range by value range, writes exactly what one merge
// writes: the same values, equal ones (signed zeros too) in the same order, the same cut at
// the cap; runs it cannot cut by value are merged whole.
TEST(SweepEquivalence, SpreadMergeWritesWhatOneMergeWrites) {
  std::mt19937_64 rng(91);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const int32_t count : {2, 3, 24, 64, 70}) {
    for (const bool with_nan : {false, true}) {
      std::vector<std::vector<double>> runs(count);
      for (auto& r : runs) {
        const int32_t len = 1 + static_cast<int32_t>(u(rng) * 300);
        double v = -2.0;
        for (int32_t k = 0; k < len; ++k) {
          v += u(rng) < 0.3 ? 0.0 : u(rng) * 0.03;
          double x = std::round(v * 64.0) / 64.0;  // many ties across runs
          // Zeros of either sign compare equal but differ in bits, so a changed order among ties
          // becomes visible to memcmp.
          if (x == 0.0) x = u(rng) < 0.5 ? -0.0 : 0.0;
          r.push_back(x);
        }
      }
      if (with_nan) runs[1][runs[1].size() / 2] = NAN;
      std::vector<qk::CurveView> views(count);
      int32_t total = 0;
      for (int32_t c = 0; c < count; ++c) {
        views[c].I = runs[c].data();
        views[c].len = static_cast<int32_t>(runs[c].size());
        total += views[c].len;
      }
      for (const int32_t cap : {total, total / 2, 7, 1}) {
        // thread_runs offers one set of count entries for each of up to 16 threads, the largest
        // number tried below.
        std::vector<qk::MergeRun> heap(count), thread_runs(static_cast<std::size_t>(count) * 16);
        std::vector<double> one(cap + 1, -1.0);
        int32_t n_one = -1;
        qk::merge_sorted_grids(views.data(), 1, count, one.data(), &n_one, cap, heap.data());
        for (const int32_t threads : {2, 3, 16}) {
          std::vector<double> spread(cap + 1, -1.0);
          int32_t n_spread = -1;
          qk::merge_sorted_grids_spread(views.data(), 1, count, spread.data(), &n_spread, cap,
                                        heap.data(), threads, thread_runs.data());
          ASSERT_EQ(n_spread, n_one) << count << " runs, cap " << cap << ", " << threads << " threads";
          // The comparison covers cap + 1 slots, so the unwritten tail must match too, for
          // instance when a skipped NaN leaves the output short of the cap.
          EXPECT_EQ(std::memcmp(spread.data(), one.data(), (cap + 1) * sizeof(double)), 0)
              << count << " runs, cap " << cap << ", " << threads << " threads";
        }
      }
    }
  }
}

// A lone large parallel group spreads its merge and its current sum (curves, exact diodes,
// intrinsic silicon) over threads; the curve is the one a single thread gives.
TEST(SweepEquivalence, LoneParallelJobSplitIntoRangesMatchesOneThread) {
  kernel_test::ensure_storage();
  constexpr double kVT = 0.025693;
  for (const int32_t method : {0, 2, 3}) {
    std::vector<std::vector<double>> curves;
    for (const int32_t M : {1, 3, 16}) {
      // A new tree for each thread count, so no earlier result is reused. The first pass, with one
      // thread, supplies the reference in curves[0].
      kernel_test::Tree t;
      std::vector<kernel_test::Node*> branches;
      for (int k = 0; k < 16; ++k) {
        kernel_test::Node* p = t.group(
            true, {t.current_source(0.04 + 1e-4 * k), t.diode(1e-12 * (1 + 0.01 * k), 1, kVT), t.resistor(1e-3)});
        branches.push_back(t.group(false, {p, t.resistor(2.0 + 0.01 * k)}));
      }
      // These two elements hang directly from the root, beside the sampled curves of the 16
      // groups, so one current sum has to deal with all three kinds.
      branches.push_back(t.diode(1e-9, 1, kVT, 0.0, 0.2, true));
      branches.push_back(t.intrinsic(1e16, kVT, 0.018, 9.65e9, false));
      kernel_test::Node* root = t.group(true, branches);
      qk::BatchSettings st;
      st.parallel = M > 1;
      st.max_threads = M;
      st.interp_method = method;
      ASSERT_TRUE(t.solve(root, st));
      ASSERT_GE(root->V.size(), 1024u);
      std::vector<double> both = root->V;
      both.insert(both.end(), root->I.begin(), root->I.end());
      curves.push_back(both);
    }
    for (std::size_t k = 1; k < curves.size(); ++k) {
      // Sizes are checked first because memcmp reads curves[0].size() values from both sides.
      ASSERT_EQ(curves[k].size(), curves[0].size());
      EXPECT_EQ(std::memcmp(curves[k].data(), curves[0].data(), curves[0].size() * sizeof(double)), 0)
          << "method " << method << ", thread set " << k;
    }
  }
}

// Several large series groups of one batch run as tasks of one team, each spreading its merge,
// sum and thinning; every curve is the one a single thread gives.
TEST(SweepEquivalence, SeveralLargeJobsShareTheTeam) {
  kernel_test::ensure_storage();
  constexpr double kVT = 0.025693;
  std::vector<std::vector<double>> curves;
  for (const int32_t M : {1, 4, 16}) {
    kernel_test::Tree t;
    std::vector<kernel_test::Node*> strings;
    for (int s = 0; s < 3; ++s) {
      std::vector<kernel_test::Node*> cells;
      for (int k = 0; k < 30; ++k) {
        // The shift by 7 * s gives each string different currents, so results swapped between jobs
        // would not compare equal.
        kernel_test::Node* p = t.group(
            true, {t.current_source(0.04 + 1e-4 * (k + 7 * s)), t.diode(1e-12 * (1 + 0.01 * k), 1, kVT),
                   t.diode(1e-8, 2, kVT), t.resistor(1e-3)});
        cells.push_back(t.group(false, {p, t.resistor(2.0 + 0.01 * k)}));
      }
      strings.push_back(t.group(false, cells));
      strings.back()->max_num_points = 300;  // thinned as well
    }
    // Elements have height 0, the inner groups 1, cells 2 and strings 3, so the three strings form
    // one batch and the root runs alone after them.
    kernel_test::Node* root = t.group(true, strings);
    qk::BatchSettings st;
    st.parallel = M > 1;
    st.max_threads = M;
    ASSERT_TRUE(t.solve(root, st));
    std::vector<double> all;
    // The strings' own curves are compared as well as the root's, so a difference is caught even
    // if the root's sum were to hide it.
    for (kernel_test::Node* n : strings) {
      all.insert(all.end(), n->V.begin(), n->V.end());
      all.insert(all.end(), n->I.begin(), n->I.end());
    }
    all.insert(all.end(), root->V.begin(), root->V.end());
    all.insert(all.end(), root->I.begin(), root->I.end());
    curves.push_back(all);
  }
  for (std::size_t k = 1; k < curves.size(); ++k) {
    ASSERT_EQ(curves[k].size(), curves[0].size()) << "thread set " << k;
    EXPECT_EQ(std::memcmp(curves[k].data(), curves[0].data(), curves[0].size() * sizeof(double)), 0)
        << "thread set " << k;
  }
}

// A lone large series group spreads its voltage sum over point ranges when the batch may use
// several threads; the curve is the one the single sweep gives, for every method.
TEST(SweepEquivalence, LoneSeriesJobSplitIntoRangesMatchesOneSweep) {
  kernel_test::ensure_storage();
  constexpr double kVT = 0.025693;
  for (const int32_t method : {0, 1, 2, 3}) {
    std::vector<std::vector<double>> curves;
    for (const bool parallel : {false, true}) {
      kernel_test::Tree t;
      std::vector<kernel_test::Node*> cells;
      for (int k = 0; k < 36; ++k) {
        kernel_test::Node* p =
            t.group(true, {t.current_source(0.04 + 1e-4 * k), t.diode(1e-12 * (1 + 0.01 * k), 1, kVT),
                           t.diode(1e-8, 2, kVT), t.resistor(1e-3)});
        cells.push_back(t.group(false, {p, t.resistor(2.0 + 0.01 * k)}));
      }
      kernel_test::Node* string = t.group(false, cells);
      // Solves the whole tree with default settings first. This fills the cells' curves that the
      // second run reads and gives the string the grid that methods 1 to 3 reuse.
      ASSERT_TRUE(t.solve(string, {}));
      qk::BatchSettings st;
      st.parallel = parallel;
      st.max_threads = 4;
      st.interp_method = method;
      st.use_existing_grid = method != 0;  // the bound passes keep the grid
      // Only the string is run again, as a batch of one, so the two passes differ in nothing but
      // the parallel flag.
      ASSERT_TRUE(t.run_batch({string}, st));
      ASSERT_GE(string->V.size(), 4096u);
      std::vector<double> both = string->V;
      both.insert(both.end(), string->I.begin(), string->I.end());
      curves.push_back(both);
    }
    ASSERT_EQ(curves[0].size(), curves[1].size());
    EXPECT_EQ(std::memcmp(curves[0].data(), curves[1].data(), curves[0].size() * sizeof(double)), 0)
        << "method " << method;
  }
}
