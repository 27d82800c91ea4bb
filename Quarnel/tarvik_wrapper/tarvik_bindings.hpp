// The two module operations through which the job heap drives the kernel.
//
// Both follow the copy-in pattern: everything the kernel needs is copied out of
// the batch's components (through the SolverNode interface) into plain job
// records and flat arrays, the kernel runs on those alone, and the results are
// written back. Curves go back as views into one pair of buffers allocated for the
// batch and shared by all of its components; nothing is copied per point.
//
// In parallel mode a large batch is read into its records and written back by several
// threads, each taking its own components (a component is read or written by one thread
// only; its children are only read); the kernel itself touches no component.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Quarnel/kernel/iv_job.hpp"
#include "core/errors.hpp"
#include "Quarnel/tarvik_wrapper/solver_node.hpp"

namespace quarnel::tarvik {

struct RunJobsOptions {
  // Rebuild the curves around the components' present operating points and
  // assemble, for every component, the operating point seen from its children.
  bool refine_mode = false;
  // Allow the kernel to spread the batch over threads.
  bool parallel = false;
  // 0 linear, 1 smoothed, 2 upper bound, 3 lower bound (4 and above as 0).
  std::int64_t interp_method = 0;
  // Above 0: every element gets that many grid points and no group is thinned.
  std::int64_t super_dense = 10000;
  // Every component keeps the grid of its present curve.
  bool use_existing_grid = false;
};

// Builds the curves of one batch of components whose children all hold curves,
// writes them (and, unless the existing grids are kept, the end flags and slopes)
// into the components, and reports:
//   done                  every component received its curve;
//   non_finite_parameter  an element parameter was NaN or infinite; the kernel did
//                         not run and no curve was written;
//   empty_curve           the kernel produced no point for some component; no
//                         curve was written.
// In refine mode without the existing grids every component's
// bottom_up_operating_point and normalized_operating_point are written while the
// jobs are built (so they survive the two failure statuses for the components
// read before the failure).
//
// Errors: TypeError when a kernel setting of the library is none or not a number
// (the settings file did not load) or a needed operating point is missing;
// ZeroDivisionError "float division" for a component without children in refine
// mode; ValueError when a component's capacity or point budget does not fit the
// kernel's 32-bit counts, or "Negative out_len for job <i>"; RuntimeError when the
// batch's buffers would need more memory than the machine has, or the kernel's
// scratch cannot be allocated; the components' own errors unchanged.
// The children of a batch's components as a flattened tree lists them: the component at list
// position p has the child_count[p] children nodes[first_child[p]], nodes[first_child[p] + 1],
// ...; kinds[p] is its kind number; positions[i] is the list position of the batch's
// component i. Given to run_multiple_jobs, it saves asking every group for its children and
// every component for its kind again.
struct BatchTree {
  SolverNode* const* nodes = nullptr;
  const std::int32_t* first_child = nullptr;
  const std::int32_t* child_count = nullptr;
  const std::int32_t* kinds = nullptr;
  std::span<const std::int64_t> positions;
};

kernel::IVJobStatus run_multiple_jobs(std::span<SolverNode* const> components,
                                      const RunJobsOptions& options = {},
                                      const BatchTree* tree = nullptr);

// Marks one bottom-up pass over a tree on the calling thread. While a scope is open,
// run_multiple_jobs keeps the parameter rows of the element jobs it fills (those an element
// does not keep itself, see SolverNode::solver_cached_params) and, when such an
// element appears as the child of a later job, takes its child parameters from that row
// instead of reading the element again (the values are the same: nothing changes a component
// during a pass). Scopes nest; the rows are dropped when the outermost one closes.
class CurvePassScope {
 public:
  CurvePassScope();
  ~CurvePassScope();
  CurvePassScope(const CurvePassScope&) = delete;
  CurvePassScope& operator=(const CurvePassScope&) = delete;
};

// The missing half of an operating point at x (a voltage when voltage_known, else a current)
// on a node's curve with its end data: interpolated inside, continued along the end slope
// beyond an end that may be extended. Beyond any other end there is no operating point: a
// ValueError names the point, the node (who) and the curve's range.
double operating_point_on_curve(const IVCurve& curve, const CurveEnds& ends, double x,
                                bool voltage_known, const std::string& who);

// The error of an operating point x beyond an end of a curve whose first and last voltages
// (voltage_known) or currents are first and last.
core::ValueError operating_point_beyond_curve(double x, bool voltage_known, double first, double last,
                                              const std::string& who);

// Completes the operating point of every component of a batch from its curve (a
// diode or intrinsic-silicon element with known voltage from its formula) and hands
// each group's share to its children: the current to the children of a series
// group (divided by the area inside a cell), the voltage to those of a parallel one.
// Every component must hold a curve and one known side of its operating point:
// TypeError otherwise, before anything is written.
// In parallel mode a large batch is read and written by several threads (a group writes only
// its own children). The tree, when given, lists the children and kinds.
void run_multiple_operating_points(std::span<SolverNode* const> components, bool parallel = false,
                                   const BatchTree* tree = nullptr);

}  // namespace quarnel::tarvik
