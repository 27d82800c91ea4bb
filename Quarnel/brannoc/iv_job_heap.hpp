// The job heap of one solved circuit root.
//
// The heap flattens a circuit tree into a breadth-first list of its components
// (the root at index 0) and hands the components out in batches: bottom-up, a
// batch holds only components whose children are done, so the kernel builds all
// of their curves in one call; top-down, only components whose parents are done,
// so operating points are pushed down one batch at a time. Everything is a loop
// over the list; nothing recurses over the tree, so trees of hundreds of thousands
// of components need no deep stack.
//
// The heap reaches the tree only through SolverNode. The root owns its heap (its
// `job_heap`); the heap refers to the root without owning it and must not outlive
// the tree. A heap is never copied and never saved.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Quarnel/heap_api.hpp"
#include "Quarnel/tarvik_wrapper/solver_node.hpp"
#include "core/ordered_map.hpp"

namespace quarnel::brannoc {

class IV_Job_Heap : public IVJobHeapApi {
 public:
  // Entries above which a pass shows a progress display.
  static constexpr std::int64_t kProgressThreshold = 100000;

  // Sets up the heap over the tree of `circuit_component` and flattens it.
  explicit IV_Job_Heap(SolverNode& circuit_component);
  IV_Job_Heap(const IV_Job_Heap&) = delete;
  IV_Job_Heap& operator=(const IV_Job_Heap&) = delete;
  ~IV_Job_Heap() override = default;

  // Walks `components` from index 0 while the list grows, appending the children
  // of every group; each group's first_child_index is the index of its first
  // child. Leaves the heap ready for a bottom-up pass. Only the constructor calls
  // it; a second call appends the children of every listed group once more.
  virtual void build();
  // The next bottom-up batch (forward) in descending index order, or the next
  // top-down batch in ascending order; possibly empty while the pass goes on.
  // Elements of kind -1 never enter a batch: the heap gives them their curve
  // (bottom-up) or their operating point (top-down) itself.
  virtual std::vector<SolverNode*> get_runnable_brannoc(bool forward = true, bool refine_mode = false);
  // Start of a bottom-up pass (cursor at the end) or of a top-down pass (cursor 0).
  virtual void reset(bool forward = true);
  // Sets the root's operating point ([V, none], or [none, I] without V) and pushes
  // operating points down the whole tree.
  void set_operating_point(std::optional<double> V, std::optional<double> I) override;
  // Builds the curves of the tree bottom-up: plainly, refined around the operating
  // points (refine_mode), or as bound curves on the present grids (refine_mode,
  // interp_method 2 or 3, use_existing_grid). True when the pass ran to its end,
  // false when the kernel produced an empty curve. FloatingPointError "Non-finite
  // (NaN/Inf) detected in circuit element parameters" for a non-finite parameter.
  bool run_IV(bool refine_mode = false, int interp_method = 0, bool use_existing_grid = false) override;

  // Refines every group's curve around its operating point, when the root holds a
  // curve and an operating point; adds the time to timers["refine"].
  void refine_IV() override;
  // Gives the root its upper and lower bound curves. Every curve, end data and
  // bottom-up operating point of the tree is the same afterwards as before, also
  // when a bound pass fails.
  void calc_uncertainty() override;
  // (worst voltage spread over the child groups of a parallel group, worst current
  // spread over those of a series group) of a refined solution; none when the root
  // is not refined. AttributeError when a child group lacks its bottom-up point.
  std::optional<std::pair<double, double>> calc_Kirchoff_law_errors() const;

  // Every component of the tree in breadth-first order, the root at index 0.
  std::vector<std::shared_ptr<SolverNode>> components;
  // num_components rows of 6 doubles; nothing fills or reads them.
  std::vector<std::array<double, 6>> bottom_up_operating_points;
  // Durations of the last phases in seconds: "build", "IV", "refine", "bounds".
  core::OrderedMap<double> timers;
  // Where the progress display of large trees goes (none: silent).
  std::ostream* progress_stream;

  const std::vector<std::int32_t>& first_child_index() const { return first_child_index_; }
  std::int64_t job_cursor() const { return job_cursor_; }
  std::int64_t num_components() const { return num_components_; }
  SolverNode& root() const;

 private:
  // Lists the children of the first m entries of the level that starts at level_begin.
  void append_level(std::size_t level_begin, std::size_t m,
                    std::vector<std::vector<std::shared_ptr<SolverNode>>>& kids);

  // The next bottom-up batch and the list positions of its components.
  void next_forward_batch(bool refine_mode, std::vector<SolverNode*>& batch,
                          std::vector<std::int64_t>& positions);
  // The next top-down batch and the list positions of its components.
  void next_backward_batch(std::vector<SolverNode*>& batch, std::vector<std::int64_t>& positions);

  std::vector<std::int32_t> first_child_index_;
  std::vector<std::int32_t> child_count_;  // children of each listed component
  std::vector<SolverNode*> nodes_;         // the components without their owners
  std::vector<std::int32_t> kinds_;        // kind number of each listed component
  std::vector<std::uint8_t> need_;         // scratch of next_forward_batch
  bool parallel_ = false;                  // parallel mode when the heap was built
  std::int64_t job_cursor_ = 1;
  std::int64_t num_components_ = 0;
};

// Installs IV_Job_Heap as the circuit model's job-heap factory (build_IV then
// solves with it). Part of loading the job-heap library.
void install_job_heap();

}  // namespace quarnel::brannoc
