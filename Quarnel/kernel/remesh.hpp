// Thinning of a large group curve to points placed where the curve bends.
#pragma once

#include <cstdint>

namespace quarnel::kernel {

// Per-thread scratch of the thinning, each array of at least the curve's point count.
struct RemeshScratch {
  double* turn = nullptr;         // turning accumulated up to each vertex
  double* turn_window = nullptr;  // the part of it inside the refinement window (refine mode)
  int32_t* keep = nullptr;        // indices of the kept points
  int32_t size = 0;
  // Threads the thinning of a large curve may spread over (outside any parallel region); the
  // result is the same for every count.
  int32_t threads = 1;
};

// Thins the curve (V, I) of *count points in place to about max_num_points points (more when
// the curve turns more than max_tolerable_radians_change per kept point) at equal steps of the
// accumulated turning, measured in coordinates scaled by the last voltage and the smaller end
// current. The end points are always kept, as are the points nearest 0 V and 5 % of each end
// voltage when a kept point follows them; in refine mode about refinement_points more are kept
// at equal steps of the turning inside the window around the operating point. Leaves the
// curve unchanged when it has no more points than the budget, when it does not turn, or (in
// refine mode) when it does not turn inside the window.
void remesh_by_turning(double operating_point_V, double bottom_up_operating_point_V,
                       double normalized_operating_point_V, bool refine_mode,
                       int32_t max_num_points, int32_t refinement_points, double* V, double* I,
                       int32_t* count, double refine_v_half_width,
                       double max_tolerable_radians_change, const RemeshScratch& scratch);

}  // namespace quarnel::kernel
