// Shared internals of the analytical ray tracer: the per-direction trace into
// reusable flat buffers, used by RT_analytical and by the per-bin loop of RT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumivar_lite/ray_tracing/ray_tracing.hpp"

namespace lumivar::rt_detail {

// Everything one direction's trace reads; shared read-only between threads.
struct TraceInput {
  const RTSurface* surface = nullptr;
  const AngleGrid* grid = nullptr;
  double phi_sym = 0;
  const FacetTables* tables = nullptr;
  std::vector<double> n_ratio;  // Re n_i / Re n_t per wavelength of the options' grid
  int max_interactions = 10;
  std::vector<double> local_axis;  // the local-angle histogram's angles
};

// The storage of one direction's trace, reused from direction to direction
// (one per thread).
struct Workspace {
  RayTree tree;
  // First sweep, per ray of the level and facet.
  std::vector<std::int32_t> queue, next_queue, origin, next_origin;
  std::vector<double> cos_inc, weights;
  // Second sweep: per parent slot, the squared s and p amplitudes per
  // wavelength (2 W) and the unit s and p directions.
  std::vector<std::int32_t> level, next_level;
  std::vector<double> amp, next_amp;
  std::vector<Vec3> basis, next_basis;
  std::vector<double> mean_intensity, next_mean_intensity;
  std::vector<double> factors;  // 4 W: s, p factor and (for absorbing rays) s, p amplitude^2
  std::vector<double> local_weight, local_angle;
  // Results.
  // Outgoing power per row of the grid that the light reaches: row used_rows[k]
  // holds out[k W .. (k + 1) W); row_slot maps a row to k (-1: not reached).
  std::vector<std::int32_t> used_rows, row_slot;
  std::vector<double> out;
  std::vector<double> absorption;  // W x layers
  std::vector<double> local;       // local-angle histogram
};

// Checks the input once (ValueError for inconsistent shapes).
void check_input(const TraceInput& in);

// Traces one incident direction; fills ws.used_rows, ws.out, ws.absorption
// and ws.local and returns the angle_vector row of the incident direction.
std::size_t trace_direction(const TraceInput& in, double theta_in, double phi_in, Workspace& ws);

// The angle_vector row of an outgoing direction.
std::size_t direction_row(const Vec3& d, const AngleGrid& grid, double phi_sym);

}  // namespace lumivar::rt_detail
