/*
 * Solves a circuit tree by listing it breadth first and feeding the list to the kernel in batches.
 * Since a child sits at a higher index than its parent, the first-child index alone tells which
 * entries are ready. The batch methods share one cursor: run_IV moves it from the end of the list
 * down to 0 to build curves, set_operating_point moves it from 0 upwards to push operating points,
 * and each resets it first. refine_IV and calc_uncertainty are further run_IV passes over the same
 * list, so they need a root that already holds a curve, and refine_IV an operating point too.
 */
#include "Quarnel/brannoc/iv_job_heap.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <string>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/kernel/batch_driver.hpp"
#include "Quarnel/kernel/iv_job.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_bindings.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"

namespace quarnel::brannoc {

namespace {

namespace qk = quarnel::kernel;

using Clock = std::chrono::steady_clock;

// Levels of the tree from this many entries on are listed by several threads in parallel mode.
constexpr std::size_t kParallelLevel = 64;

constexpr const char* kProgressText = "Processing the circuit hierarchy: ";
constexpr const char* kNonFiniteText = "Non-finite (NaN/Inf) detected in circuit element parameters";

// The steady clock never runs backwards, so a change of the system time cannot give a negative
// duration.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The settings the heap reads at every pass, from the set the kernel library registered.
struct PassSettings {
  bool parallel_mode = false;
  std::int64_t super_dense = 0;
};

// Without with_super_dense the _SUPER_DENSE entry is not looked at, so a value of the wrong type
// there stops run_IV but neither the build nor a top-down pass.
PassSettings read_pass_settings(bool with_super_dense) {
  const SettingsSet& set = *module().solver_env_variables;
  PassSettings s;
  s.parallel_mode = set.item("_PARALLEL_MODE").truthy();
  if (with_super_dense) {
    const core::Value v = set.item("_SUPER_DENSE");
    if (v.is_int() || v.is_bool()) {
      s.super_dense = v.as_int();
    } else if (v.is_float() && std::isfinite(v.as_double()) && std::fabs(v.as_double()) < 2.0e9) {
      // Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2. The finite and magnitude
      // tests come first because casting NaN or an out-of-range double to an integer is undefined;
      // such values end in the TypeError below.
      s.super_dense = static_cast<std::int64_t>(std::trunc(v.as_double()));
    } else {
      throw core::TypeError("the solver setting _SUPER_DENSE is " +
                            (v.is_none() ? std::string("None") : "a " + v.type_name()) +
                            ", not an integer");
    }
  }
  return s;
}

// A view of the root that does not own it: the root owns the heap.
std::shared_ptr<SolverNode> unowned(SolverNode& node) {
  // The aliasing constructor with an empty owner gives a pointer that reads like the others in the
  // list but has no reference count. A counting pointer would make a cycle with the root's own
  // hold on the heap.
  return std::shared_ptr<SolverNode>(std::shared_ptr<void>(), &node);
}

// Everything of a node that a refine-mode pass rewrites.
struct SavedNodeState {
  // Borrowed; the heap's component list keeps the node reachable while the snapshot lives. The
  // empty optionals below are states too and are put back as empty.
  SolverNode* node;
  std::optional<IVCurve> curve;
  CurveEnds ends;
  std::optional<std::pair<double, double>> bottom_up;
  std::optional<std::pair<double, double>> normalized;
};

}  // namespace

// The root and its child index of -1 go in before build(), which insists that both lists have
// equal length and starts walking at index 0.
IV_Job_Heap::IV_Job_Heap(SolverNode& circuit_component) : progress_stream(&std::cerr) {
  components.push_back(unowned(circuit_component));
  first_child_index_.push_back(-1);
  timers["build"] = 0.0;
  timers["IV"] = 0.0;
  timers["refine"] = 0.0;
  timers["bounds"] = 0.0;
  // Virtual dispatch does not reach a derived class from a constructor; the qualified name makes
  // that plain.
  IV_Job_Heap::build();
}

// The component list is public, so it can be emptied from outside; that ends in a TypeError here
// instead of a read past the list.
SolverNode& IV_Job_Heap::root() const {
  if (components.empty()) throw core::TypeError("the job heap holds no components");
  return *components.front();
}

// The children of one entry are appended back to back, so they occupy first_child_index_[i] up to
// first_child_index_[i] + child_count_[i] - 1. The four parallel lists must keep the same order.
// For a root with two children, the root gets first child 1 and count 2, and the next level starts
// at 1. The pointers in kids are moved out.
void IV_Job_Heap::append_level(std::size_t level_begin, std::size_t m,
                               std::vector<std::vector<std::shared_ptr<SolverNode>>>& kids) {
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = level_begin + k;
    for (auto& child : kids[k]) {
      const std::size_t n = components.size();
      // Checked before anything is appended, because the index is stored as a signed 32-bit number
      // below.
      if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw core::ValueError("a first-child index of " + std::to_string(n) +
                               " overflows a signed 32-bit integer");
      ++child_count_[i];
      components.push_back(std::move(child));
      first_child_index_.push_back(-1);
      child_count_.push_back(0);
      const auto ni = static_cast<std::int32_t>(n);
      if (first_child_index_[i] == -1 || first_child_index_[i] > ni) first_child_index_[i] = ni;
    }
  }
}

void IV_Job_Heap::build() {
  const Clock::time_point start = Clock::now();
  if (first_child_index_.size() != components.size())
    throw core::ValueError("the job heap's child index does not match its components");
  child_count_.assign(components.size(), 0);
  kinds_.clear();
  // The order of the tests matters: module() throws before a successful load, so a heap built
  // without one falls back to serial work.
  const bool parallel = is_loaded() && module().solver_env_variables && read_pass_settings(false).parallel_mode;
  parallel_ = parallel;
  // Level by level: the children of every entry of a level are asked for (by several threads
  // in parallel mode), then appended in entry order, which lists exactly what a walk entry by
  // entry lists. The first error in list order is the one raised.
  std::vector<std::vector<std::shared_ptr<SolverNode>>> kids;
  std::size_t level_begin = 0;
  while (level_begin < components.size()) {
    // The level's end is fixed before its children are appended; whatever lands behind it forms
    // the next level, and the loop ends when a level adds nothing.
    const std::size_t level_end = components.size();
    const std::size_t m = level_end - level_begin;
    kids.assign(m, {});
    kinds_.resize(level_end, -1);
    const bool spread = parallel && m >= kParallelLevel;
    const std::int32_t T = spread ? qk::thread_count(static_cast<std::int64_t>(m), true) : 1;
    // Entry k of the level: its kind and, for a group, its children.
    const auto read_entry = [&](std::size_t k) {
      // Threads share the component list only for reading here, and each writes to its own k in
      // kinds_ and kids. Appending has to wait until all of them are done, as it may move the
      // list.
      SolverNode& node = *components[level_begin + k];
      const int kind = node.type_number();
      kinds_[level_begin + k] = kind;
      if (kind >= qk::TYPE_GROUP) kids[k] = node.solver_children();
    };
    if (T <= 1) {
      // On the calling thread the first error in list order is simply the first one thrown;
      // the entries before it are listed, as on several threads.
      for (std::size_t k = 0; k < m; ++k) {
        try {
          read_entry(k);
        } catch (...) {
          // Only the k entries read without error are listed; the failing one adds no children.
          append_level(level_begin, k, kids);
          throw;
        }
      }
      append_level(level_begin, m, kids);
      level_begin = level_end;
      continue;
    }
    // The value m stands for no failure, as valid positions run from 0 to m - 1.
    std::vector<std::size_t> failed_at(static_cast<std::size_t>(T), m);
    std::vector<std::exception_ptr> error(static_cast<std::size_t>(T));
    qk::on_threads(T, [&](std::int32_t t, std::int32_t used) {
      // Contiguous blocks without gap or overlap: 100 entries on 3 threads give 0 to 32, 33 to 65
      // and 66 to 99.
      const std::size_t lo = m * static_cast<std::size_t>(t) / static_cast<std::size_t>(used);
      const std::size_t hi = m * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(used);
      for (std::size_t k = lo; k < hi; ++k) {
        try {
          read_entry(k);
        } catch (...) {
          error[static_cast<std::size_t>(t)] = std::current_exception();
          failed_at[static_cast<std::size_t>(t)] = k;
          // A thread stops at its first error, which is the lowest one of its block. The minimum
          // over all threads is therefore the first error of the level, and every entry before it
          // has been read.
          break;
        }
      }
    });
    std::size_t first_failure = m;
    std::exception_ptr first_error;
    for (std::size_t t = 0; t < failed_at.size(); ++t)
      if (failed_at[t] < first_failure) {
        first_failure = failed_at[t];
        first_error = error[t];
      }
    if (first_failure < m) {
      append_level(level_begin, first_failure, kids);
      std::rethrow_exception(first_error);
    }
    append_level(level_begin, m, kids);
    level_begin = level_end;
  }
  num_components_ = static_cast<std::int64_t>(components.size());
  nodes_.resize(components.size());
  // Raw pointers are taken once the list is complete; they stay valid as long as the components do
  // and spare the passes the shared pointers.
  for (std::size_t i = 0; i < components.size(); ++i) nodes_[i] = components[i].get();
  job_cursor_ = num_components_;
  bottom_up_operating_points.assign(components.size(), std::array<double, 6>{});
  timers["build"] = seconds_since(start);
}

// The cursor is an exclusive upper bound going down and the next index to take going up.
void IV_Job_Heap::reset(bool forward) { job_cursor_ = forward ? num_components_ : 0; }

// Take a root 0 with children 1 and 2, where 1 has children 3 and 4. From cursor 5 the range runs
// down to 2 and stops at 1, whose first child 3 is below 5: entries 4, 3, 2. The next calls give
// 1, then 0.
void IV_Job_Heap::next_forward_batch(bool refine_mode, std::vector<SolverNode*>& batch,
                                     std::vector<std::int64_t>& positions) {
  batch.clear();
  positions.clear();
  // The batch's range [stop, a) follows from the child index alone: it ends below the first
  // entry (going down) with a child in the range or still pending.
  const std::int64_t a = job_cursor_;
  std::int64_t stop = a;
  while (stop > 0) {
    const std::int32_t f = first_child_index_[static_cast<std::size_t>(stop - 1)];
    // Testing the first child is enough, since its siblings have higher indices. The entry at a -
    // 1 can only have children at a or above, so each call with a cursor above 0 takes at least
    // one entry.
    if (f != -1 && f < a) break;
    --stop;
  }
  // What each entry of the range needs (read by several threads for a large range): nothing
  // (it holds its curve), a kernel job, or its curve from the heap (kind -1).
  enum : std::uint8_t { kSkip = 0, kJob = 1, kOwn = 2 };
  const auto m = static_cast<std::size_t>(a - stop);
  // One byte per entry lets threads write neighbouring flags without a race, which packed bits
  // would not.
  need_.assign(m, kSkip);
  const std::int32_t T = parallel_ && m >= kParallelLevel ? qk::thread_count(static_cast<std::int64_t>(m), true) : 1;
  qk::on_threads(T, [&](std::int32_t t, std::int32_t used) {
    const std::size_t lo = m * static_cast<std::size_t>(t) / static_cast<std::size_t>(used);
    const std::size_t hi = m * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(used);
    for (std::size_t k = lo; k < hi; ++k) {
      const auto i = static_cast<std::size_t>(stop) + k;
      const bool group = first_child_index_[i] >= 0;
      // An existing curve is reused, except for groups with listed children in refine mode, whose
      // curves must be rebuilt from their children.
      if (!(refine_mode && group) && nodes_[i]->curve(CurveKind::IV)) continue;
      need_[k] = kinds_[i] == -1 ? kOwn : kJob;
    }
  });
  // A second, sequential loop keeps the batch in descending order whatever the thread count, and
  // runs the element calls on the calling thread.
  for (std::int64_t i = a - 1; i >= stop; --i) {
    const std::uint8_t need = need_[static_cast<std::size_t>(i - stop)];
    if (need == kSkip) continue;
    SolverNode& node = *nodes_[static_cast<std::size_t>(i)];
    if (need == kOwn) {
      std::vector<double> V = node.element_get_V_range();
      std::vector<double> I = node.element_calc_I(V);
      node.set_curve(CurveKind::IV, IVCurve(CurveArray(std::move(V)), CurveArray(std::move(I))));
      continue;
    }
    batch.push_back(&node);
    positions.push_back(i);
  }
  // The cursor moves even when the batch is empty, so a caller must test the cursor, not the
  // batch, for the end of the pass.
  job_cursor_ = stop;
}

// The direction must match the last reset, because both directions use the same cursor. The
// pointers returned are borrowed.
std::vector<SolverNode*> IV_Job_Heap::get_runnable_brannoc(bool forward, bool refine_mode) {
  std::vector<SolverNode*> batch;
  if (forward) {
    std::vector<std::int64_t> positions;
    next_forward_batch(refine_mode, batch, positions);
    return batch;
  }

  std::vector<std::int64_t> positions;
  next_backward_batch(batch, positions);
  return batch;
}

// The limit s is the lowest child index among the entries taken so far; a child at or beyond it
// must wait until its parent's batch has run. With root 0, children 1 and 2, and 3 and 4 under 1,
// the batches are 0, then 1 and 2, then 3 and 4.
void IV_Job_Heap::next_backward_batch(std::vector<SolverNode*>& batch, std::vector<std::int64_t>& positions) {
  batch.clear();
  positions.clear();
  std::int64_t a = job_cursor_;
  std::int64_t s = num_components_;
  while (a < num_components_ && a < s) {
    const std::int32_t f = first_child_index_[static_cast<std::size_t>(a)];
    if (f != -1 && f < s) s = f;
    job_cursor_ = a + 1;
    SolverNode& node = *nodes_[static_cast<std::size_t>(a)];
    if (kinds_[static_cast<std::size_t>(a)] == -1) {
      // An element that is itself the root has no parent to take a value from and keeps the point
      // set on it directly.
      if (const std::shared_ptr<SolverNode> parent = node.solver_parent()) {
        const std::optional<OperatingPoint> op = parent->solver_operating_point();
        // Parts in series carry the same current, all others share the parent's voltage, so just
        // that one quantity is handed down.
        if (parent->solver_connection() == "series") {
          if (!op || !op->I)
            throw core::TypeError("the parent of an element has no operating-point current");
          double current = *op->I;
          if (parent->type_number() == qk::TYPE_CELL) {
            const std::optional<double> area = parent->solver_area();
            if (!area) throw core::TypeError("a cell without an area cannot pass its current down");
            // Elements below a cell work per unit of area: a cell current of 8 with an area of 4
            // passes 2 to the element. Other parents pass their current unscaled.
            current /= *area;
          }
          node.element_set_operating_point(std::nullopt, current);
        } else {
          if (!op || !op->V)
            throw core::TypeError("the parent of an element has no operating-point voltage");
          node.element_set_operating_point(*op->V, std::nullopt);
        }
      }
    } else {
      batch.push_back(&node);
      positions.push_back(a);
    }
    ++a;
  }
}

// An empty curve ends the pass at once with false: curves built by earlier batches stay, the
// cursor stays part way and the timer is not updated. A later pass resets the cursor itself.
bool IV_Job_Heap::run_IV(bool refine_mode, int interp_method, bool use_existing_grid) {
  const Clock::time_point start = Clock::now();
  const PassSettings settings = read_pass_settings(true);
  tarvik::RunJobsOptions options;
  options.refine_mode = refine_mode;
  // Parallel kernel work also needs a point limit on the root, so the setting alone does not
  // switch it on.
  options.parallel = settings.parallel_mode && root().solver_max_num_points().has_value();
  options.interp_method = interp_method;
  options.super_dense = settings.super_dense;
  options.use_existing_grid = use_existing_grid;

  reset(true);
  // Element rows read by one batch serve the batches of their parents within this pass.
  const tarvik::CurvePassScope pass_scope;
  std::optional<core::ProgressBar> progress;
  if (job_cursor_ > kProgressThreshold) progress.emplace(job_cursor_, kProgressText, progress_stream);
  std::vector<SolverNode*> batch;
  std::vector<std::int64_t> positions;
  while (job_cursor_ >= 1) {
    const std::int64_t before = job_cursor_;
    next_forward_batch(refine_mode, batch, positions);
    if (!batch.empty()) {
      // The tree view points into the heap's own arrays, so the lists must not grow during a pass.
      // It is made anew for each batch because the positions change.
      const tarvik::BatchTree tree{nodes_.data(), first_child_index_.data(), child_count_.data(),
                                   kinds_.data(), positions};
      const qk::IVJobStatus status = tarvik::run_multiple_jobs(batch, options, &tree);
      if (status == qk::IVJobStatus::non_finite_parameter) throw core::FloatingPointError(kNonFiniteText);
      if (status == qk::IVJobStatus::empty_curve) return false;
    }
    if (progress) progress->update(before - job_cursor_);
  }
  if (progress) progress->close();
  // Refine-mode passes are timed by their callers under other keys.
  if (!refine_mode) timers["IV"] = seconds_since(start);
  return true;
}

// V wins when both are given; with neither, the root gets an empty point.
void IV_Job_Heap::set_operating_point(std::optional<double> V, std::optional<double> I) {
  const Clock::time_point start = Clock::now();
  const PassSettings settings = read_pass_settings(false);
  const bool parallel = settings.parallel_mode && root().solver_max_num_points().has_value();
  reset(false);
  if (V)
    root().set_solver_operating_point(OperatingPoint{V, std::nullopt});
  else
    root().set_solver_operating_point(OperatingPoint{std::nullopt, I});
  std::optional<core::ProgressBar> progress;
  if (num_components_ > kProgressThreshold)
    progress.emplace(num_components_, kProgressText, progress_stream);
  std::vector<SolverNode*> batch;
  std::vector<std::int64_t> positions;
  while (job_cursor_ < num_components_) {
    const std::int64_t before = job_cursor_;
    next_backward_batch(batch, positions);
    if (!batch.empty()) {
      const tarvik::BatchTree tree{nodes_.data(), first_child_index_.data(), child_count_.data(),
                                   kinds_.data(), positions};
      tarvik::run_multiple_operating_points(batch, parallel, &tree);
    }
    if (progress) progress->update(job_cursor_ - before);
  }
  if (progress) progress->close();
  // Assigned, not added, which starts a new total that refine_IV then adds to: 0.2 s here and 0.3
  // s there read 0.5 s.
  timers["refine"] = seconds_since(start);
}

void IV_Job_Heap::refine_IV() {
  SolverNode& r = root();
  if (!r.curve(CurveKind::IV) || !r.solver_operating_point()) return;
  const Clock::time_point start = Clock::now();
  run_IV(true);
  timers["refine"] += seconds_since(start);
}

void IV_Job_Heap::calc_uncertainty() {
  SolverNode& r = root();
  if (!r.curve(CurveKind::IV)) return;
  const Clock::time_point start = Clock::now();

  // The bound passes rebuild every group with listed children; keep what they
  // overwrite and put it back whatever happens.
  std::vector<SavedNodeState> saved;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Entries without listed children are not rebuilt in refine mode once they hold a curve, so
    // they need no copy; the root is saved in any case.
    if (first_child_index_[i] < 0 && i != 0) continue;
    SolverNode* node = components[i].get();
    saved.push_back(SavedNodeState{node, node->curve(CurveKind::IV), node->curve_ends(),
                                   node->bottom_up_operating_point(),
                                   node->normalized_operating_point()});
  }
  const auto restore = [&saved, &r]() {
    for (const SavedNodeState& s : saved) {
      s.node->set_curve(CurveKind::IV, s.curve);
      s.node->set_curve_ends(s.ends);
      s.node->set_bottom_up_operating_point(s.bottom_up);
      s.node->set_normalized_operating_point(s.normalized);
    }
    r.set_curve(CurveKind::temp, std::nullopt);
  };

  // The root's nominal curve stays available under temp while both passes overwrite the IV slot;
  // restore() clears it again.
  r.set_curve(CurveKind::temp, r.curve(CurveKind::IV));
  try {
    run_IV(true, 2, true);
    // Each pass leaves its result in the IV slot, so it must be copied out before the next pass
    // replaces it. restore() leaves the upper and lower slots alone.
    r.set_curve(CurveKind::upper, r.curve(CurveKind::IV));
    run_IV(true, 3, true);
    r.set_curve(CurveKind::lower, r.curve(CurveKind::IV));
  } catch (...) {
    restore();
    throw;
  }
  restore();
  timers["bounds"] = seconds_since(start);
}

// In a parallel group whose child groups sit at 0.60, 0.61 and 0.605 V the voltage error is 0.01.
// The result is the largest such spread in the tree, not a sum.
std::optional<std::pair<double, double>> IV_Job_Heap::calc_Kirchoff_law_errors() const {
  if (!root().refined_IV()) return std::nullopt;
  double worst_V_error = 0.0;
  double worst_I_error = 0.0;
  for (const auto& component : components) {
    if (component->type_number() < qk::TYPE_GROUP) continue;
    double max_V = 0.0, min_V = 0.0, max_I = 0.0, min_I = 0.0;
    // The first child group seeds the extremes; starting from zero would count the distance to
    // zero as a spread. A group with no child groups adds nothing.
    bool first = true;
    for (const auto& child : component->solver_children()) {
      if (child->type_number() < qk::TYPE_GROUP) continue;
      const auto bu = child->bottom_up_operating_point();
      if (!bu)
        throw core::AttributeError(
            "a child group has no bottom_up_operating_point (the tree was not refined)");
      const auto [v, i] = *bu;
      if (first) {
        max_V = min_V = v;
        max_I = min_I = i;
        first = false;
      } else {
        if (v > max_V) max_V = v;
        if (v < min_V) min_V = v;
        if (i > max_I) max_I = i;
        if (i < min_I) min_I = i;
      }
    }
    if (component->solver_connection() == "series") {
      if (max_I - min_I > worst_I_error) worst_I_error = max_I - min_I;
    } else {
      if (max_V - min_V > worst_V_error) worst_V_error = max_V - min_V;
    }
  }
  return std::pair{worst_V_error, worst_I_error};
}

// Each call of the factory makes a new heap, and its constructor has flattened the tree by the
// time the pointer is returned.
void install_job_heap() {
  set_job_heap_factory([](SolverNode& root) -> JobHeapPtr { return std::make_shared<IV_Job_Heap>(root); });
}

}  // namespace quarnel::brannoc
