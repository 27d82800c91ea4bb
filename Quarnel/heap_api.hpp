// The job heap as the circuit model uses it.
//
// `build_IV` creates a heap for the component it is called on (the heap's root)
// and keeps it in that component's `job_heap`; the heap is never saved, and a
// copy of a component holds no heap. The root owns its heap, so a heap refers to
// its root by reference (or weakly) and must not outlive it; clearing the root's
// cached fields drops the heap.
//
// The factory is settable: the job-heap library installs the real heap, tests
// install a fake one. Header-only, so the heap library can implement it without
// linking the circuit package.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "Quarnel/tarvik_wrapper/solver_node.hpp"
#include "core/errors.hpp"

namespace quarnel {

class IVJobHeapApi {
 public:
  virtual ~IVJobHeapApi() = default;
  // Builds the curves of the whole tree bottom-up. True when the pass ran to its
  // end, false when the kernel produced an empty curve; a non-finite element
  // parameter raises a FloatingPointError.
  virtual bool run_IV(bool refine_mode = false, int interp_method = 0,
                      bool use_existing_grid = false) = 0;
  // Sets the root's operating point from V (or, without V, from I) and pushes
  // operating points down the whole tree.
  virtual void set_operating_point(std::optional<double> V, std::optional<double> I) = 0;
  // Refines the curves around the root's operating point (when it has one).
  virtual void refine_IV() = 0;
  // Gives the root its upper and lower bound curves.
  virtual void calc_uncertainty() = 0;
};

using JobHeapPtr = std::shared_ptr<IVJobHeapApi>;
using JobHeapFactory = std::function<JobHeapPtr(SolverNode& root)>;

namespace heap_api_detail {
inline JobHeapFactory& factory_slot() {
  static JobHeapFactory factory;
  return factory;
}
}  // namespace heap_api_detail

// Installs the heap factory (an empty function removes it); returns the previous one.
inline JobHeapFactory set_job_heap_factory(JobHeapFactory factory) {
  JobHeapFactory previous = std::move(heap_api_detail::factory_slot());
  heap_api_detail::factory_slot() = std::move(factory);
  return previous;
}

inline bool has_job_heap_factory() { return static_cast<bool>(heap_api_detail::factory_slot()); }

// A new heap over the tree of `root`; RuntimeError when no factory is installed.
inline JobHeapPtr make_job_heap(SolverNode& root) {
  const JobHeapFactory& f = heap_api_detail::factory_slot();
  if (!f) throw core::RuntimeError("No I-V job heap is available (the job-heap library is not loaded)");
  JobHeapPtr heap = f(root);
  if (!heap) throw core::RuntimeError("The I-V job heap factory returned no heap");
  return heap;
}

}  // namespace quarnel
