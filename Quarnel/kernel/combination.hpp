// Curve of one job from the curves of its children: series groups add voltages at common
// currents, parallel groups add currents at common voltages; element jobs are dispatched to
// the element curves.
#pragma once

#include <cstdint>

#include "Quarnel/kernel/element_curves.hpp"
#include "Quarnel/kernel/interpolation.hpp"
#include "Quarnel/kernel/iv_job.hpp"

namespace quarnel::kernel {

// Per-thread scratch of the photon-coupling evaluation of a series group.
struct CouplingScratch {
  double* collected = nullptr;  // coupling-shifted currents gathered for the second pass
  double* child_V = nullptr;    // voltages of the child evaluated last
  double* coupled_I = nullptr;  // coupling currents with the sign reversed
  double* shifted_I = nullptr;  // currents at which a coupled child is evaluated
  int32_t size = 0;             // entries in each array
};

// Everything a worker thread lends to one job.
struct NodeScratch {
  IntrinsicScratch intrinsic;
  CouplingScratch coupling;
  MergeRun* heap = nullptr;  // merge runs, one per child
  int32_t heap_size = 0;
  // Segment indices of the children's interpolation sweeps, one per child, for a voltage sum
  // taken block by block; job_segments holds one such set per thread a job may spread over.
  int32_t* segments = nullptr;
  int32_t* job_segments = nullptr;
  int32_t segments_size = 0;  // entries of one set
  // Merge runs of a large merge shared by a job's threads: job_runs_size runs for each thread
  // a job may spread over.
  MergeRun* job_runs = nullptr;
  int32_t job_runs_size = 0;
};

// Smallest pass over grid points that a job spreads over threads.
inline constexpr int32_t kSpreadPoints = 1024;

// Batch-wide settings a job's combination needs.
struct NodeSettings {
  bool refine_mode = false;
  int32_t interp_method = INTERP_LINEAR;
  bool use_existing_grid = false;
  double refine_v_half_width = 0.005;  // volts per unit of normalised operating voltage
  // Largest thread count one job may spread its own work over (the merge of its children's
  // grids value range by value range, and the sums of their voltages or currents point range
  // by point range); 1 keeps every job on its thread. A job spreads only outside any
  // parallel region.
  int32_t job_threads = 1;
};

// Fills the job's output slice, point count and end data. A job that cannot produce a curve
// (no children, a current range that closes, an output that would not fit its slice or the
// scratch) ends with a point count of 0.
void build_node_curve(const IVJob& job, const NodeSettings& settings, const NodeScratch& scratch);

}  // namespace quarnel::kernel
