// Interpolation of sampled curves and the k-way merge of ascending grids.
#pragma once

#include <cstdint>

#include "Quarnel/kernel/iv_job.hpp"

namespace quarnel::kernel {

// Interpolation methods of interp_curve.
inline constexpr int32_t INTERP_LINEAR = 0;
inline constexpr int32_t INTERP_SMOOTH = 1;  // smoothed, never decreasing
inline constexpr int32_t INTERP_UPPER = 2;   // upper bound
inline constexpr int32_t INTERP_LOWER = 3;   // lower bound

// Evaluates the curve (xs, ys), n points with xs ascending, at the nq ascending query points xq
// and writes (add == false) or adds (add == true) the values into out. Inside the curve the
// method decides (any value other than 1, 2, 3 is linear); beyond either end the curve is
// continued by a straight line with the given slope, where a negative slope stands for the
// slope of the end segment. A curve of one point is constant and one of two points is its
// chord everywhere, whatever the method and slopes. Missing arrays or empty counts: no effect.
void interp_curve(const double* xs, const double* ys, int32_t n, const double* xq, int32_t nq,
                  double* out, bool add, int32_t method, double left_slope, double right_slope);

// interp_curve on a later part of an ascending query sequence: the sweep starts at segment
// *segment (0 for the first part) and leaves its segment there, so that the parts, taken in
// order, give exactly the values of one interp_curve call over the whole sequence, for every
// method but the smoothed one (its never-decreasing rule looks back across a part's start).
// An index outside the curve's segments counts as 0.
void interp_curve_continued(const double* xs, const double* ys, int32_t n, const double* xq,
                            int32_t nq, double* out, bool add, int32_t method, double left_slope,
                            double right_slope, int32_t* segment);

// One run of the merge: the part of an ascending array still to be merged.
struct MergeRun {
  const double* cur;
  const double* end;
};

// Merges the selected arrays (I when which != 0, V otherwise) of the count views into one
// ascending sequence in out, writing at most cap values (the largest ones are dropped) and
// reporting their number in out_count. Equal values of different runs are all kept. Views of
// length 0 (or without the selected array) are skipped; non-finite values are never written.
// heap is caller-owned scratch of at least count runs; no memory is allocated.
void merge_sorted_grids(const CurveView* views, int32_t which, int32_t count, double* out,
                        int32_t* out_count, int32_t cap, MergeRun* heap);

// merge_sorted_grids with the work shared by up to `threads` OpenMP threads, each merging one
// range of values; it writes exactly what merge_sorted_grids writes. thread_runs holds
// threads * count runs. Runs holding a non-finite value
// past their start, or more than 64 runs, are merged by one thread. Call it outside any
// parallel region.
void merge_sorted_grids_spread(const CurveView* views, int32_t which, int32_t count, double* out,
                               int32_t* out_count, int32_t cap, MergeRun* heap, int32_t threads,
                               MergeRun* thread_runs);

}  // namespace quarnel::kernel
