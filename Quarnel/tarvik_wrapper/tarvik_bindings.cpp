/*
 * Runs batches of circuit components through the numerical kernel in two directions.
 * run_multiple_jobs works upwards: it flattens the children, fills one job per component from
 * parameters and child curves, sizes a shared pair of output buffers, calls the kernel and gives
 * each component its slice, so children belong in an earlier batch than their parents.
 * run_multiple_operating_points works downwards: it completes each point on the component's curve
 * and passes voltage or current to the children, so parents go first. Per-thread arrays and a
 * buffer pool carry memory between calls, and a CurvePassScope lets later batches reuse element
 * rows.
 */
#include "Quarnel/tarvik_wrapper/tarvik_bindings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Quarnel/kernel/batch_driver.hpp"
#include "Quarnel/kernel/kernel_storage.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"

namespace quarnel::tarvik {

namespace {

namespace qk = quarnel::kernel;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// A diode's grid without its own current limit is sized for this current.
constexpr double kDefaultMaxI = kSolverDefaultMaxI;

// ------------------------------------------------------------ settings

double setting_as_double(const core::Value& v, const char* name) {
  if (v.is_number()) return v.as_double();
  throw core::TypeError(std::string("the kernel setting ") + name + " is " +
                        (v.is_none() ? std::string("None") : "a " + v.type_name()) +
                        ", not a number (solver_env_variables did not load or lacks it)");
}

// Integers are returned through as_int rather than through the double, which would round values
// above 2^53: 9007199254740993 would come back as 9007199254740992. The conversion to double still
// runs first, because it is what rejects a non-number with a TypeError.
std::int64_t setting_as_int(const core::Value& v, const char* name) {
  const double d = setting_as_double(v, name);
  if (v.is_int() || v.is_bool()) return v.as_int();
  // The bound lies below 2^63 (about 9.22e18), so the cast below stays defined; infinities and NaN
  // are caught by the same test. Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
    throw core::ValueError(std::string("the kernel setting ") + name + " has no integer value");
  return static_cast<std::int64_t>(std::trunc(d));
}

// One snapshot is taken per curve batch, on the calling thread before the jobs are spread, so each
// job of a batch works with the same settings.
struct KernelSettings {
  double refine_v_half_width = 0.0;
  double max_tolerable_radians_change = 0.0;
  std::int64_t refinement_points_density = 0;
};

KernelSettings read_kernel_settings() {
  const Globals& g = globals();
  KernelSettings s;
  s.refine_v_half_width = setting_as_double(g.REFINE_V_HALF_WIDTH, "REFINE_V_HALF_WIDTH");
  s.max_tolerable_radians_change =
      setting_as_double(g.MAX_TOLERABLE_RADIANS_CHANGE, "MAX_TOLERABLE_RADIANS_CHANGE");
  s.refinement_points_density =
      setting_as_int(g.REFINEMENT_POINTS_DENSITY, "REFINEMENT_POINTS_DENSITY");
  return s;
}

// ------------------------------------------------------------ helpers

std::int32_t checked_int32(std::int64_t v, const char* what) {
  // The text in what is followed directly by the number, so callers pass a phrase that reads on
  // from it: "a curve of" with 3000000000 gives "a curve of 3000000000 does not fit ...".
  if (v < std::numeric_limits<std::int32_t>::min() || v > kInt32Max)
    throw core::ValueError(std::string(what) + " " + std::to_string(v) +
                           " does not fit the kernel's 32-bit point counts");
  return static_cast<std::int32_t>(v);
}

// A component without a curve counts as length 0, the same as an empty curve, so callers need no
// separate test for a missing one.
std::int32_t curve_length(const std::optional<IVCurve>& c) {
  if (!c) return 0;
  return checked_int32(static_cast<std::int64_t>(c->size()), "a curve of");
}

// The view borrows the curve's arrays and owns nothing: the curve must not be replaced until the
// kernel has finished with the view. For a missing or empty curve the pointers are left as they
// were, so len has to be looked at before V or I.
void fill_view_curve(qk::CurveView& view, const std::optional<IVCurve>& c) {
  view.len = curve_length(c);
  if (view.len > 0) {
    view.V = c->V.data();
    view.I = c->I.data();
  }
}

bool is_n_type(const SolverNode& node) { return node.solver_n_type_base(); }

// The machine's physical memory in bytes (0 when unknown), asked once.
double physical_memory_bytes() {
  // Initialised once under the language's own guard for local statics, so threads may call this at
  // the same time. The 0.0 for an unknown size switches off the memory check in run_multiple_jobs
  // instead of making it refuse everything.
  static const double bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(page_size);
  }();
  return bytes;
}

// The child parameter layout of a view (not tested for finiteness).
void fill_child_params(const SolverNode& ch, int type, qk::CurveView& view, bool& has_intrinsic) {
  // Kinds outside these two branches leave the view's parameters untouched. has_intrinsic is set
  // to true here but not cleared, so one flag can gather the answer over all the children of a
  // job.
  if (type == qk::TYPE_FORWARD_DIODE || type == qk::TYPE_REVERSE_DIODE) {
    view.params[qk::child::I0] = ch.number_parameter("I0");
    view.params[qk::child::N] = ch.number_parameter("n");
    view.params[qk::child::VT] = ch.number_parameter("VT");
    view.params[qk::child::V_SHIFT] = ch.number_parameter("V_shift");
  } else if (type == qk::TYPE_INTRINSIC_SI) {
    view.params[qk::child::BASE_DOPING] = ch.number_parameter("base_doping");
    view.params[qk::child::SI_VT] = ch.number_parameter("VT");
    view.params[qk::child::BASE_THICKNESS] = ch.number_parameter("base_thickness");
    view.params[qk::child::NI] = ch.number_parameter("ni");
    view.params[qk::child::N_TYPE] = is_n_type(ch) ? 1.0 : 0.0;
    has_intrinsic = true;
  }
}

OperatingPoint full_operating_point(const SolverNode& node, const char* who) {
  const std::optional<OperatingPoint> op = node.solver_operating_point();
  if (!op || !op->V || !op->I)
    throw core::TypeError(std::string("refine mode needs the full operating point of ") + who +
                          "; a kind " + std::to_string(node.type_number()) +
                          " component has none");
  return *op;
}

// ------------------------------------------------------------ buffers

// The shared output buffers of the curve batches. A buffer goes back to this pool when the
// last curve viewing it lets go, and a later batch takes it again: rebuilding a tree then
// reuses memory that is already mapped instead of having fresh pages zeroed and faulted in.
// The pool keeps a bounded number of buffers; anything beyond goes back to the allocator.
class CurveBufferPool {
 public:
  static CurveBufferPool& instance() {
    // Never destroyed: buffers may be released while the program shuts down.
    static CurveBufferPool* const pool = new CurveBufferPool();
    return *pool;
  }

  // A buffer of exactly n values whose contents are unspecified.
  std::shared_ptr<std::vector<double>> take(std::size_t n) {
    // The thread's own list is tried first because it needs no lock; the shared list is searched
    // only when nothing there is large enough.
    std::vector<double>* v = from_own(n);
    if (v == nullptr) {
      const std::lock_guard<std::mutex> lock(mutex_);
      v = smallest_fitting(free_, n);
      // held_ must drop by the capacity that give_back added. A buffer found here already holds n
      // values, so its capacity does not change in the lines below.
      if (v != nullptr) held_ -= v->capacity();
    }
    if (v == nullptr) v = new std::vector<double>();
    try {
      // Capacities come in steps of 1/8 of a power of two, so that batches of similar sizes
      // can use each other's buffers; within the capacity only a growth is zero-filled.
      if (v->capacity() < n) v->reserve(rounded_capacity(n));
      // Shrinking or growing within the capacity does not reallocate, and values left from an
      // earlier batch stay in place. Readers must therefore keep to the lengths the kernel
      // reports.
      v->resize(n);
    } catch (...) {
      delete v;
      throw;
    }
    // On a failed control-block allocation the deleter runs, so v never leaks.
    return std::shared_ptr<std::vector<double>>(v, [](std::vector<double>* b) { instance().give_back(b); });
  }

 private:
  // Rounds n up to a multiple of step, which is 1/8 of the power of two at or below n. For n =
  // 1000 the loop stops at step 64 (64 * 16 = 1024 > 1000) and the result is 1024; for n = 600 the
  // step is also 64 and the result 640. Below 16 the step is 1 and n is returned unchanged.
  static std::size_t rounded_capacity(std::size_t n) {
    std::size_t step = 1;
    while (step * 16 <= n) step *= 2;
    return (n + step - 1) / step * step;
  }

  static constexpr std::size_t kMaxBuffers = 32;
  static constexpr std::size_t kMaxHeldValues = std::size_t{16} << 20;  // 128 MiB of doubles

  // Each thread first keeps a few buffers of its own, so that threads running
  // batches side by side (the workers of a parallel fit) do not queue for the
  // shared list's lock: a thread that had to sleep on it was woken late.
  struct Own {
    // These are owning raw pointers: a buffer in this list belongs to the thread alone and is
    // deleted when the thread ends. A buffer may have been taken by another thread, since it joins
    // the list of whichever thread releases it last.
    std::vector<std::vector<double>*> free;
    ~Own() {
      // Set before the buffers are deleted, so that a curve released later in the same thread's
      // shutdown finds own() returning null and goes to the shared list instead of touching a
      // destroyed object.
      gone() = true;
      for (std::vector<double>* v : free) delete v;
    }
  };
  static constexpr std::size_t kOwnBuffers = 4;
  static bool& gone() {
    static thread_local bool g = false;  // trivially destructible: readable while the thread ends
    return g;
  }
  static Own* own() {
    // This test must come before the thread_local below is named, because after its destructor has
    // run the object may no longer be used.
    if (gone()) return nullptr;
    static thread_local Own o;
    return &o;
  }
  // Takes out of the list the smallest buffer of at least n values, if any.
  static std::vector<double>* smallest_fitting(std::vector<std::vector<double>*>& free, std::size_t n) {
    // free.size() stands for "none found yet", which also covers an empty list. Taking the
    // smallest fit leaves the large buffers for the batches that need them: from capacities 640,
    // 1024 and 4096 a request for 700 gets 1024.
    std::size_t best = free.size();
    for (std::size_t k = 0; k < free.size(); ++k)
      if (free[k]->capacity() >= n && (best == free.size() || free[k]->capacity() < free[best]->capacity()))
        best = k;
    if (best == free.size()) return nullptr;
    std::vector<double>* v = free[best];
    // The last entry fills the gap, so removal needs no shifting; the list has no meaningful
    // order.
    free[best] = free.back();
    free.pop_back();
    return v;
  }
  static std::vector<double>* from_own(std::size_t n) {
    Own* o = own();
    return o == nullptr ? nullptr : smallest_fitting(o->free, n);
  }
  static bool to_own(std::vector<double>* v) noexcept {
    Own* o = own();
    // The size limit is 16777216 / 32 = 524288 values, or 4 MiB, per buffer. Larger ones go to the
    // shared list, where other threads can reach them and where held_ counts them.
    if (o == nullptr || o->free.size() >= kOwnBuffers || v->capacity() > kMaxHeldValues / kMaxBuffers) return false;
    try {
      o->free.push_back(v);
      return true;
    } catch (...) {
      // A failed push leaves the list unchanged and v still owned by the caller, which then offers
      // it to the shared list.
      return false;
    }
  }

  // Runs as the deleter of the shared pointers, so it must not throw. The buffer ends in exactly
  // one place: the thread's own list, the shared list, or deleted when both refuse it.
  void give_back(std::vector<double>* v) noexcept {
    if (to_own(v)) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kMaxBuffers && held_ + v->capacity() <= kMaxHeldValues) {
        try {
          // The push comes before the count: if it throws, held_ is still right and control falls
          // through to the delete.
          free_.push_back(v);
          held_ += v->capacity();
          return;
        } catch (...) {
        }
      }
    }
    // Reached with the lock already released, so returning a large block to the allocator does not
    // hold up other threads.
    delete v;
  }

  std::mutex mutex_;
  std::vector<std::vector<double>*> free_;
  std::size_t held_ = 0;  // capacity of the free buffers, in values
};

// The per-call arrays of a curve batch. Each calling thread keeps one set and refills it at
// every call, so the arrays are not allocated and faulted in again batch after batch.
struct BatchArrays {
  std::vector<SolverNode*> children;
  // Holds n + 1 entries: the children of component i are those from child_begin[i] up to but not
  // including child_begin[i + 1]. Components with 2, 0 and 3 children give 0, 2, 2, 5, and an
  // element has an empty range.
  std::vector<std::size_t> child_begin;
  std::vector<int> types;
  std::vector<double> params_all;
  std::vector<qk::IVJob> jobs;
  std::vector<std::int32_t> out_len;
  // Indexed like children, as is pc_children_views; this_view, by contrast, has one entry per job.
  std::vector<qk::CurveView> children_views;
  std::vector<qk::CurveView> this_view;
  std::vector<qk::CurveView> pc_children_views;
  std::vector<std::int64_t> capacity;
  // Two entries per job, one for each end of the curve, at 2 * i and 2 * i + 1; the two flag
  // arrays below are laid out the same way.
  std::vector<double> out_dI_dV;
  std::vector<std::uint8_t> out_extrapolation_allowed;
  std::vector<std::uint8_t> out_has_I_domain_limit;
  std::vector<std::uint8_t> job_flags;
  std::vector<std::int64_t> offsets;
  bool in_use = false;

  // Arrays above this many bytes are given back after the call rather than kept.
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

  // Counts capacities rather than sizes, because assign and clear keep the memory of the largest
  // batch seen so far.
  std::size_t bytes() const {
    return children.capacity() * sizeof(SolverNode*) + child_begin.capacity() * sizeof(std::size_t) +
           types.capacity() * sizeof(int) + params_all.capacity() * sizeof(double) +
           jobs.capacity() * sizeof(qk::IVJob) + out_len.capacity() * sizeof(std::int32_t) +
           (children_views.capacity() + this_view.capacity() + pc_children_views.capacity()) *
               sizeof(qk::CurveView) +
           capacity.capacity() * sizeof(std::int64_t) + out_dI_dV.capacity() * sizeof(double) +
           out_extrapolation_allowed.capacity() + out_has_I_domain_limit.capacity() +
           job_flags.capacity() + offsets.capacity() * sizeof(std::int64_t);
  }
};

// The element rows of the open pass (see CurvePassScope), by component: open addressing on
// the component's address.
class PassRows {
 public:
  // Maintained by CurvePassScope; run_multiple_jobs records and looks up rows only while it is
  // above zero.
  int depth = 0;  // open scopes on this thread

  // Forgets every row; a small table is kept for the next pass, a large one released.
  void clear() {
    // Keys are bare addresses, so a row surviving its pass could be served to a different node
    // that was later placed at the same address. Clearing only the keys is enough, since a row is
    // read only behind a matching key.
    if (slots_.size() <= kKeptSlots) {
      for (Slot& s : slots_) s.key = nullptr;
    } else {
      std::vector<Slot>().swap(slots_);
    }
    used_ = 0;
  }

  void put(const SolverNode* node, const double* row) {
    // Keeps the table at most half full, so a probe finds a free slot and ends. With 64 slots the
    // 33rd key triggers the growth to 128. The row passed in must not point into this table,
    // because growing frees the old slots.
    if (2 * (used_ + 1) > slots_.size()) rehash(std::max<std::size_t>(64, 2 * slots_.size()));
    Slot& s = slots_[probe(node)];
    if (s.key == nullptr) {
      s.key = node;
      ++used_;
    }
    std::copy(row, row + qk::PARAMS_LEN, s.row);
  }

  // The pointer returned is good only until the next put or clear, either of which may move or
  // release the slots.
  const double* find(const SolverNode* node) const {
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[probe(node)];
    return s.key == node ? s.row : nullptr;
  }

 private:
  struct Slot {
    const SolverNode* key = nullptr;
    double row[qk::PARAMS_LEN] = {};
  };

  std::size_t probe(const SolverNode* node) const {
    // The mask works only for a power-of-two table size, which starting at 64 and doubling
    // guarantees. The search goes on from the hashed slot and wraps round until it meets the node
    // or an empty slot.
    const std::size_t mask = slots_.size() - 1;
    std::size_t h = (reinterpret_cast<std::uintptr_t>(node) >> 4) * 0x9E3779B97F4A7C15ull;
    for (std::size_t k = h & mask;; k = (k + 1) & mask)
      if (slots_[k].key == node || slots_[k].key == nullptr) return k;
  }

  static constexpr std::size_t kKeptSlots = 4096;

  void rehash(std::size_t size) {
    // The old slots stay alive in this local while they are put back. The new table is large
    // enough that those calls to put do not grow it again.
    std::vector<Slot> old(size);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old)
      if (s.key != nullptr) put(s.key, s.row);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

PassRows& pass_rows() {
  thread_local PassRows rows;
  return rows;
}

// The child parameter layout of an element from its own element row.
void child_params_from_row(int type, const double* row, qk::CurveView& view, bool& has_intrinsic) {
  // The child layout and the element row have separate index sets, so values are copied entry by
  // entry. The outcome matches fill_child_params, without looking up parameters by name.
  if (type == qk::TYPE_FORWARD_DIODE || type == qk::TYPE_REVERSE_DIODE) {
    view.params[qk::child::I0] = row[qk::row::I0];
    view.params[qk::child::N] = row[qk::row::N];
    view.params[qk::child::VT] = row[qk::row::VT];
    view.params[qk::child::V_SHIFT] = row[qk::row::V_SHIFT];
  } else if (type == qk::TYPE_INTRINSIC_SI) {
    view.params[qk::child::BASE_DOPING] = row[qk::row::BASE_DOPING];
    view.params[qk::child::SI_VT] = row[qk::row::SI_VT];
    view.params[qk::child::BASE_THICKNESS] = row[qk::row::BASE_THICKNESS];
    view.params[qk::child::NI] = row[qk::row::NI];
    view.params[qk::child::N_TYPE] = row[qk::row::N_TYPE];
    has_intrinsic = true;
  }
}

// Lends the calling thread's arrays for one call (a fresh set should a call ever be nested).
class BorrowedArrays {
 public:
  BorrowedArrays() {
    thread_local BatchArrays kept;
    // A nested call on the same thread must not refill the arrays whose addresses the outer call
    // has already given to its jobs, hence the separate set.
    if (!kept.in_use) {
      arrays_ = &kept;
      kept.in_use = true;
    } else {
      own_ = std::make_unique<BatchArrays>();
      arrays_ = own_.get();
    }
  }
  ~BorrowedArrays() {
    // A private set goes away with its unique_ptr. Only the thread's kept set needs its flag
    // cleared and, when it has grown past the limit, its memory given back; the destructor does
    // this on exceptions too.
    if (own_) return;
    arrays_->in_use = false;
    if (arrays_->bytes() > BatchArrays::kKeepBytes) *arrays_ = BatchArrays{};
  }
  BorrowedArrays(const BorrowedArrays&) = delete;
  BorrowedArrays& operator=(const BorrowedArrays&) = delete;
  BatchArrays& operator*() { return *arrays_; }

 private:
  BatchArrays* arrays_ = nullptr;
  std::unique_ptr<BatchArrays> own_;
};

}  // namespace

// ------------------------------------------------------------ curve batch

namespace {

// Batches from this many components on have their jobs read and their curves written back
// by several threads.
constexpr std::size_t kSpreadBatch = 64;

// What reading the components of a batch into job records shares.
struct CopyIn {
  std::span<SolverNode* const> components;
  BatchArrays& a;
  // The table of the thread that called run_multiple_jobs, not that of the worker: pass_rows()
  // called inside a worker would give a different table. It is only read while jobs are filled, so
  // the workers need no lock.
  const PassRows& rows;
  bool remember_rows;
  const KernelSettings& ks;
  // True only in refine mode with a newly built grid; on an existing grid no sums are formed.
  bool refine_sums;
  bool use_existing_grid;
  bool dense;
  std::int32_t super_dense;
};

// Per-job results of the copy-in that the batch sums up afterwards.
enum : std::uint8_t { kJobIntrinsic = 1, kJobCoupling = 2, kJobRowUnkept = 4 };

// Fills job i from component i and its children: its record, parameter row, child views,
// refine-mode sums and output capacity. False at a non-finite element parameter.
bool fill_job(const CopyIn& in, std::size_t i, std::uint8_t& flags) {
  // Writes only to slot i of the per-job arrays, to the child range of component i and to the
  // component itself, so several threads may fill different jobs of one batch. The arrays must
  // already have their final size, as the job keeps pointers into them.
  BatchArrays& a = in.a;
  SolverNode& c = *in.components[i];
  qk::IVJob& job = a.jobs[i];
  const int type = a.types[i];
  const bool group = type >= qk::TYPE_GROUP;
  double* row = a.params_all.data() + i * qk::PARAMS_LEN;
  job.params = row;
  bool has_intrinsic = false;
  bool unkept_row = false;

  double max_I = kDefaultMaxI;
  std::int64_t max_num_points = -1;
  job.area = 1.0;
  if (group) {
    // A group's row stays 0.0.
    max_I = c.solver_max_I().value_or(kDefaultMaxI);
    if (type == qk::TYPE_CELL) job.area = c.solver_area().value_or(1.0);
    const std::optional<std::int64_t> own_mnp = c.solver_max_num_points();
    if (own_mnp) max_num_points = *own_mnp;
  } else {
    // The element's kind, hints and row at once (possibly from the element's cache).
    SolverParams p;
    if (!c.solver_param_row(p)) return false;
    // The kind was noted earlier, while the children were flattened, and the child range and the
    // row layout depend on it; a different kind now would mix two layouts.
    if (p.type != type) throw core::RuntimeError("a component changed its kind while a batch was built");
    std::copy(p.row, p.row + qk::PARAMS_LEN, row);
    if (type == qk::TYPE_INTRINSIC_SI) has_intrinsic = true;
    max_I = p.max_I.value_or(kDefaultMaxI);
    if (p.max_num_points) max_num_points = *p.max_num_points;
    // Marks a diode or intrinsic element that does not cache its own row. The row is entered in
    // the pass table later, by the calling thread, because the table must not change while workers
    // read it.
    unkept_row = in.remember_rows && type >= qk::TYPE_FORWARD_DIODE && type <= qk::TYPE_INTRINSIC_SI &&
                 c.solver_cached_params() == nullptr;
  }
  job.connection = qk::CONNECTION_ELEMENT;
  if (group)
    job.connection = c.solver_connection() == "parallel" ? qk::CONNECTION_PARALLEL : qk::CONNECTION_SERIES;
  job.type_number = type;
  const std::size_t k0 = a.child_begin[i];
  const std::size_t n_children = a.child_begin[i + 1] - k0;
  job.n_children = static_cast<std::int32_t>(n_children);
  if (n_children > 0) job.children_views = a.children_views.data() + k0;

  if (in.use_existing_grid) {
    fill_view_curve(a.this_view[i], c.curve(CurveKind::IV));
    job.this_view = &a.this_view[i];
  }

  double sum_V = 0.0, sum_I = 0.0, norm_V = 0.0, norm_I = 0.0;
  bool all_children_are_elements = true;
  std::int64_t child_len_sum = 0;
  for (std::size_t j = 0; j < n_children; ++j) {
    SolverNode& ch = *a.children[k0 + j];
    const int ch_type = ch.type_number();
    // Sums the children's points. Element children must have a full operating point, each counting
    // 1 in both normalized sums; group children pass on the sums that an earlier batch stored on
    // them.
    if (in.refine_sums) {
      if (ch_type < qk::TYPE_GROUP) {
        const OperatingPoint op = full_operating_point(ch, "every element child");
        sum_V += *op.V;
        sum_I += *op.I;
        norm_V += 1.0;
        norm_I += 1.0;
      } else {
        all_children_are_elements = false;
        if (const auto bu = ch.bottom_up_operating_point()) {
          const auto no = ch.normalized_operating_point();
          if (!no)
            throw core::TypeError("a group child holds a bottom-up operating point but no normalized one");
          sum_V += bu->first;
          sum_I += bu->second;
          norm_V += no->first;
          norm_I += no->second;
        }
      }
    }
    qk::CurveView& v = a.children_views[k0 + j];
    v.type_number = ch_type;
    fill_view_curve(v, ch.curve(CurveKind::IV));
    const CurveEnds ends = ch.curve_ends();
    for (int e = 0; e < 2; ++e) {
      v.extrapolation_allowed[e] = ends.extrapolation_allowed[e] ? 1 : 0;
      v.extrapolation_dI_dV[e] = ends.extrapolation_dI_dV[e];
      v.has_I_domain_limit[e] = ends.has_I_domain_limit[e] ? 1 : 0;
    }
    const bool has_child_params = ch_type >= qk::TYPE_FORWARD_DIODE && ch_type <= qk::TYPE_INTRINSIC_SI;
    const double* known = nullptr;
    if (has_child_params) {
      // Three sources in order of cost: the row the child caches, the row noted earlier in this
      // pass, and finally a lookup by name. The cached row is taken only if its kind still
      // matches.
      if (const SolverParams* cached = ch.solver_cached_params(); cached && cached->type == ch_type)
        known = cached->row;
      else if (in.remember_rows)
        known = in.rows.find(&ch);
    }
    if (known != nullptr)
      child_params_from_row(ch_type, known, v, has_intrinsic);
    else
      fill_child_params(ch, ch_type, v, has_intrinsic);
    child_len_sum += v.len;
  }

  if (in.refine_sums) {
    // A component without children cannot be averaged, so a refine batch that builds new grids
    // must consist of groups that have children.
    if (n_children == 0) throw core::ZeroDivisionError("float division");
    const double k = static_cast<double>(n_children);
    // In series the voltages add and the current is averaged; in parallel it is the reverse.
    // Children at (0.6, 8) and (0.7, 10) give V 1.3 and I 9 in series, but V 0.65 and I 18 in
    // parallel.
    if (job.connection == qk::CONNECTION_SERIES) {
      sum_I /= k;
      norm_I /= k;
    } else {
      sum_V /= k;
      norm_V /= k;
    }
    // The children of a cell carry current before scaling by area, so the sum is brought to the
    // cell's own current; run_multiple_operating_points divides by the area on the way down.
    if (type == qk::TYPE_CELL) sum_I *= job.area;
    const std::optional<OperatingPoint> op = c.solver_operating_point();
    if (!op || !op->V) throw core::TypeError("refine mode needs the operating-point voltage of every component");
    job.operating_point_V = *op->V;
    job.bottom_up_operating_point_V = sum_V;
    job.normalized_operating_point_V = norm_V;
    // The number of extra points grows with the square root of the element count: a density of 500
    // and 4 elements give 1000. The test below is written so that NaN fails it as well.
    const double rp = std::trunc(static_cast<double>(in.ks.refinement_points_density) *
                                 std::sqrt(static_cast<double>(c.solver_num_circuit_elements())));
    if (!(rp >= 0.0 && rp <= static_cast<double>(kInt32Max)))
      throw core::ValueError("the refinement points of a component do not fit the kernel's counts");
    job.refinement_points = static_cast<std::int32_t>(rp);
    // Stored before the kernel runs, because the parents read these values when they come up in a
    // later batch. A batch that fails afterwards leaves them set.
    c.set_bottom_up_operating_point(std::pair{sum_V, sum_I});
    c.set_normalized_operating_point(std::pair{norm_V, norm_I});
    job.all_children_are_elements = all_children_are_elements ? 1 : 0;
  }

  // Photon coupling: a cell child's first coupling diode couples into its neighbour.
  std::int64_t multiplier = 1;
  if (n_children > 0) {
    job.pc_children_views = a.pc_children_views.data() + k0;
    for (std::size_t j = 0; j < n_children; ++j) {
      // Children that are not cells, or cells without coupling diodes, keep the blank view of
      // length 0 at their index, so both view arrays stay aligned.
      if (a.children_views[k0 + j].type_number != qk::TYPE_CELL) continue;
      SolverNode& ch = *a.children[k0 + j];
      const auto pcs = ch.solver_photon_coupling_diodes();
      if (pcs.empty()) continue;
      qk::CurveView& pv = a.pc_children_views[k0 + j];
      fill_view_curve(pv, pcs.front()->curve(CurveKind::IV));
      pv.area = ch.solver_area().value_or(1.0);
      // Each coupling child adds one more multiple of the summed child lengths to the output room.
      // Child curves of 100 and 120 points with one coupling cell give 2 * 220 = 440.
      ++multiplier;
    }
  }
  job.has_pc_children = multiplier > 1 ? 1 : 0;

  // Dense mode overrides the components' own limits: elements get the super_dense count, while
  // groups get -1, the same value as having no limit of their own.
  if (in.dense) max_num_points = type > qk::TYPE_INTRINSIC_SI ? -1 : in.super_dense;
  job.max_num_points = checked_int32(max_num_points, "max_num_points");

  // Capacity of the job's output slice, in 64 bits; refused when it does not fit.
  std::int64_t cap = 0;
  if (type == qk::TYPE_CURRENT_SOURCE) {
    cap = 1;
  } else if (type == qk::TYPE_RESISTOR) {
    cap = 2;
  } else if (type <= qk::TYPE_INTRINSIC_SI) {
    // At least 100 points are assumed, so the value -1 for no limit counts as 100. With max_I = 1
    // the sum is 100 / 0.2 * 1 + 6.999999 = 506.999999, cut to 506; the fraction makes the cut act
    // nearly as rounding up.
    const double mnp = static_cast<double>(std::max<std::int64_t>(max_num_points, 100));
    const double raw = mnp / 0.2 * max_I + 6.0 + 0.999999;
    if (!(raw >= 0.0 && raw <= static_cast<double>(kInt32Max)))
      throw core::ValueError("the voltage grid of a kind " + std::to_string(type) + " element (max_I " +
                             std::to_string(max_I) + ") " +
                             (raw < 0.0 ? "gives a negative point capacity"
                                        : "needs more points than the kernel can count"));
    cap = static_cast<std::int64_t>(raw);
  } else {
    cap = multiplier * child_len_sum;
  }
  if (in.refine_sums && all_children_are_elements) cap += job.refinement_points;
  // An existing grid fixes the number of points, so its length replaces whatever was worked out
  // above.
  if (in.use_existing_grid) cap = a.this_view[i].len;
  job.abs_max_num_points = checked_int32(cap, "the point capacity of a job,");
  a.capacity[i] = cap;
  flags = static_cast<std::uint8_t>((has_intrinsic ? kJobIntrinsic : 0) | (job.has_pc_children ? kJobCoupling : 0) |
                                    (unkept_row ? kJobRowUnkept : 0));
  return true;
}

// Runs body(i) for i in [0, n): in order on the calling thread, or spread over threads in
// contiguous ranges. body returns false to stop (a non-finite parameter) or throws. The
// outcome is that of the lowest index that stopped or threw, as in the plain loop.
template <typename Body>
bool for_each_job(std::size_t n, bool spread, Body&& body) {
  // The plain loop stops at the first failure and lets exceptions pass straight through. The
  // threaded path below may already have run jobs after the failing one, so a body must tolerate
  // that.
  if (!spread) {
    for (std::size_t i = 0; i < n; ++i)
      if (!body(i)) return false;
    return true;
  }
  const std::int32_t T = qk::thread_count(static_cast<std::int64_t>(n), true);
  std::vector<std::size_t> stop_at(static_cast<std::size_t>(T), n);
  std::vector<std::exception_ptr> error(static_cast<std::size_t>(T));
  qk::on_threads(T, [&](std::int32_t t, std::int32_t used) {
    // Neighbouring ranges share their boundary, so together they cover each index once: 100 jobs
    // on 3 threads give 0-33, 33-66 and 66-100, with the upper bound left out.
    const std::size_t lo = n * static_cast<std::size_t>(t) / static_cast<std::size_t>(used);
    const std::size_t hi = n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(used);
    const auto k = static_cast<std::size_t>(t);
    for (std::size_t i = lo; i < hi; ++i) {
      try {
        if (body(i)) continue;
      } catch (...) {
        // The exception is kept here and thrown again on the calling thread, since one leaving a
        // thread's function would end the program.
        error[k] = std::current_exception();
      }
      stop_at[k] = i;
      break;
    }
  });
  // Each thread stops at the first failure in its own ascending range, so the smallest stop is the
  // lowest failing index of the whole batch. If threads stop at 20 and 70, the outcome of 20 is
  // reported.
  std::size_t first = n, which = 0;
  for (std::size_t k = 0; k < stop_at.size(); ++k)
    if (stop_at[k] < first) {
      first = stop_at[k];
      which = k;
    }
  if (first == n) return true;
  if (error[which]) std::rethrow_exception(error[which]);
  return false;
}

}  // namespace

qk::IVJobStatus run_multiple_jobs(std::span<SolverNode* const> components, const RunJobsOptions& options,
                                  const BatchTree* tree) {
  const bool parallel = options.parallel;
  const std::size_t n = components.size();
  if (n > static_cast<std::size_t>(kInt32Max))
    throw core::ValueError("a batch of " + std::to_string(n) + " components is too large");
  if (tree != nullptr && (tree->nodes == nullptr || tree->first_child == nullptr ||
                          tree->child_count == nullptr || tree->kinds == nullptr ||
                          tree->positions.size() != n))
    throw core::ValueError("the tree of a batch does not match its components");

  BorrowedArrays borrowed;
  BatchArrays& a = *borrowed;
  PassRows& rows = pass_rows();
  const bool remember_rows = rows.depth > 0;

  // Children of every group, flattened in batch order (the tree keeps them alive).
  std::vector<SolverNode*>& children = a.children;
  std::vector<std::size_t>& child_begin = a.child_begin;
  std::vector<int>& types = a.types;
  // Small batches are read and written back on the calling thread even when parallel is set; the
  // kernel call itself still gets the parallel option.
  const bool spread = parallel && n >= kSpreadBatch;
  children.clear();
  child_begin.assign(n + 1, 0);
  types.assign(n, 0);
  if (tree != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      // With a tree, kinds and children come from its flat arrays, where a group's children lie
      // next to each other from first_child on. Without one they are asked of each component.
      types[i] = tree->kinds[tree->positions[i]];
      child_begin[i] = children.size();
      if (types[i] < qk::TYPE_GROUP) continue;
      const std::int64_t pos = tree->positions[i];
      const std::int32_t f = tree->first_child[pos], k = tree->child_count[pos];
      if (f >= 0 && k > 0) children.insert(children.end(), tree->nodes + f, tree->nodes + f + k);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      SolverNode* c = components[i];
      child_begin[i] = children.size();
      types[i] = c->type_number();
      if (types[i] < qk::TYPE_GROUP) continue;
      for (const auto& ch : c->solver_children()) children.push_back(ch.get());
    }
  }
  child_begin[n] = children.size();
  const std::size_t total_children = children.size();

  // The arrays take their final sizes here, before jobs are filled, because each job then holds
  // addresses inside them that a later growth would invalidate. Refilling also wipes what the
  // previous batch left.
  a.params_all.assign(n * qk::PARAMS_LEN, 0.0);
  a.jobs.assign(n, qk::IVJob{});
  a.out_len.assign(n, 0);
  a.children_views.assign(total_children, qk::CurveView{});
  a.this_view.assign(n, qk::CurveView{});
  a.pc_children_views.assign(total_children, qk::CurveView{});
  a.capacity.assign(n, 0);
  a.job_flags.assign(n, 0);
  std::vector<qk::IVJob>& jobs = a.jobs;
  std::vector<std::int64_t>& capacity = a.capacity;

  const KernelSettings ks = read_kernel_settings();
  const bool refine_mode = options.refine_mode;
  const bool use_existing_grid = options.use_existing_grid;
  const std::int32_t interp_method = checked_int32(options.interp_method, "interp_method");
  const bool dense = options.super_dense > 0;
  const CopyIn in{components, a, rows, remember_rows, ks, refine_mode && !use_existing_grid,
                  use_existing_grid, dense, dense ? checked_int32(options.super_dense, "super_dense") : 0};
  if (!for_each_job(n, spread, [&](std::size_t i) { return fill_job(in, i, a.job_flags[i]); }))
    return qk::IVJobStatus::non_finite_parameter;

  bool has_any_intrinsic_diode = false;
  bool has_any_photon_coupling = false;
  // Batch size and each capacity are at most 2^31 - 1, so this sum stays below 2^62 and cannot
  // overflow 64 bits.
  std::int64_t sum_capacity = 0;
  std::int64_t largest_capacity = 0;
  for (std::size_t i = 0; i < n; ++i) {
    has_any_intrinsic_diode = has_any_intrinsic_diode || (a.job_flags[i] & kJobIntrinsic) != 0;
    has_any_photon_coupling = has_any_photon_coupling || (a.job_flags[i] & kJobCoupling) != 0;
    sum_capacity += capacity[i];
    largest_capacity = std::max(largest_capacity, capacity[i]);
    // A row the element keeps itself is found there; only the others are kept here.
    if ((a.job_flags[i] & kJobRowUnkept) != 0)
      rows.put(components[i], a.params_all.data() + i * qk::PARAMS_LEN);
  }

  // The shared output buffers, sized once. Refuse a batch the machine cannot hold
  // (voltages and currents, plus the kernel's per-thread scratch of up to ten
  // arrays of the largest capacity) rather than failing half-way.
  const std::int32_t threads = qk::thread_count(static_cast<std::int64_t>(n), parallel);
  // Two doubles per curve point make 16 bytes, and ten scratch arrays of doubles make 80 per
  // thread and point. One million points, 8 threads and a largest job of 50000 points need 16 MB +
  // 32 MB = 48 MB.
  const double need_bytes = 16.0 * static_cast<double>(sum_capacity) +
                            80.0 * static_cast<double>(threads) * static_cast<double>(largest_capacity);
  const double have_bytes = physical_memory_bytes();
  if (have_bytes > 0.0 && need_bytes > have_bytes)
    throw core::RuntimeError("a kernel batch of " + std::to_string(n) + " components needs " +
                             std::to_string(sum_capacity) + " curve points (" +
                             std::to_string(need_bytes / 1073741824.0) +
                             " GiB), more than the machine's memory");
  std::shared_ptr<std::vector<double>> big_out_V, big_out_I;
  std::vector<double>& big_out_dI_dV = a.out_dI_dV;
  std::vector<std::uint8_t>& big_out_extrapolation_allowed = a.out_extrapolation_allowed;
  std::vector<std::uint8_t>& big_out_has_I_domain_limit = a.out_has_I_domain_limit;
  try {
    big_out_V = CurveBufferPool::instance().take(static_cast<std::size_t>(sum_capacity));
    big_out_I = CurveBufferPool::instance().take(static_cast<std::size_t>(sum_capacity));
    big_out_dI_dV.assign(2 * n, 0.0);
    big_out_extrapolation_allowed.assign(2 * n, 0);
    big_out_has_I_domain_limit.assign(2 * n, 0);
  } catch (const std::bad_alloc&) {
    throw core::RuntimeError("out of memory for the curves of a kernel batch of " +
                             std::to_string(sum_capacity) + " points");
  }

  std::vector<std::int64_t>& offsets = a.offsets;
  offsets.assign(n, 0);
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    qk::IVJob& job = jobs[i];
    // Slices follow one another without gaps, each as long as its job's capacity. Capacities of 2,
    // 506 and 440 start at 0, 2 and 508; the unused tail of a slice stays in the buffer.
    offsets[i] = offset;
    job.out_V = big_out_V->data() + offset;
    job.out_I = big_out_I->data() + offset;
    job.out_len = &a.out_len[i];
    job.out_extrapolation_allowed = &big_out_extrapolation_allowed[2 * i];
    job.out_extrapolation_dI_dV = &big_out_dI_dV[2 * i];
    job.out_has_I_domain_limit = &big_out_has_I_domain_limit[2 * i];
    offset += capacity[i];
  }

  qk::BatchSettings bs;
  bs.parallel = parallel;
  bs.refine_mode = refine_mode;
  bs.interp_method = interp_method;
  bs.use_existing_grid = use_existing_grid;
  bs.refine_v_half_width = ks.refine_v_half_width;
  bs.max_tolerable_radians_change = ks.max_tolerable_radians_change;
  bs.has_any_intrinsic_diode = has_any_intrinsic_diode;
  bs.has_any_photon_coupling = has_any_photon_coupling;
  bs.largest_abs_max_num_points = static_cast<std::int32_t>(largest_capacity);
  const qk::RunJobsResult r = qk::run_jobs(static_cast<std::int32_t>(n), jobs.data(), bs);
  if (r == qk::RunJobsResult::out_of_memory)
    throw core::RuntimeError("out of memory for the scratch of a kernel batch");
  // Results other than ok and out_of_memory are reported as an empty curve, and the components
  // keep the curves they had.
  if (r != qk::RunJobsResult::ok) return qk::IVJobStatus::empty_curve;
  if (n == 0) return qk::IVJobStatus::done;

  // All lengths are checked before the first curve is set, so a bad length cannot leave some
  // components with new curves and others with old ones.
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t olen = a.out_len[i];
    if (olen < 0) throw core::ValueError("Negative out_len for job " + std::to_string(i));
    if (olen > capacity[i])
      throw core::RuntimeError("the kernel wrote " + std::to_string(olen) + " points for job " +
                               std::to_string(i) + " with room for " + std::to_string(capacity[i]));
  }
  // The curves made below share these two buffers, so one surviving curve keeps the memory of its
  // whole batch in use. Replacing an old curve may release an earlier buffer, on whichever thread
  // does the replacing.
  const CurveArray::Buffer buffer_V = big_out_V;
  const CurveArray::Buffer buffer_I = big_out_I;
  for_each_job(n, spread, [&](std::size_t i) {
    SolverNode& c = *components[i];
    const auto off = static_cast<std::size_t>(offsets[i]);
    const auto len = static_cast<std::size_t>(a.out_len[i]);
    c.set_curve(CurveKind::IV, IVCurve(CurveArray(buffer_V, off, len), CurveArray(buffer_I, off, len)));
    // With an existing grid only the curve is replaced, and the component keeps the curve ends set
    // when that grid was built.
    if (!use_existing_grid) {
      CurveEnds ends;
      for (int e = 0; e < 2; ++e) {
        ends.extrapolation_allowed[e] = big_out_extrapolation_allowed[2 * i + e] != 0;
        ends.extrapolation_dI_dV[e] = big_out_dI_dV[2 * i + e];
        ends.has_I_domain_limit[e] = big_out_has_I_domain_limit[2 * i + e] != 0;
      }
      c.set_curve_ends(ends);
    }
    return true;
  });
  return qk::IVJobStatus::done;
}

CurvePassScope::CurvePassScope() {
  PassRows& rows = pass_rows();
  // Only the outermost scope clears the table; nested ones share its rows. As the table belongs to
  // the thread, a scope must end on the thread that opened it. Element parameters should not
  // change during a pass, since a noted row is used without comparing it with the element.
  if (rows.depth++ == 0) rows.clear();
}

CurvePassScope::~CurvePassScope() {
  PassRows& rows = pass_rows();
  if (--rows.depth == 0) rows.clear();
}

// ------------------------------------------------------------ operating points

namespace {

qk::CurveEndRule end_rule(const CurveEnds& e) {
  qk::CurveEndRule r;
  for (int k = 0; k < 2; ++k) {
    r.extrapolation_allowed[k] = e.extrapolation_allowed[static_cast<std::size_t>(k)];
    r.dI_dV[k] = e.extrapolation_dI_dV[static_cast<std::size_t>(k)];
  }
  return r;
}

}  // namespace

// Builds the error and leaves throwing to the caller. first and last are the outer values of the
// known axis in ascending order: 0.9 on a curve from -0.5 to 0.8 names the high end, and an x not
// above last names the low one.
core::ValueError operating_point_beyond_curve(double x, bool voltage_known, double first, double last,
                                              const std::string& who) {
  const char* what = voltage_known ? "voltages" : "currents";
  const char* end = x > last ? "high" : "low";
  return core::ValueError(std::string("The operating point ") + (voltage_known ? "V = " : "I = ") +
                          core::format_shortest(x) + " lies beyond the I-V curve of " + who + " (" + what +
                          " " + core::format_shortest(first) + " to " + core::format_shortest(last) +
                          "), whose " + end + " end cannot be extended");
}

double operating_point_on_curve(const IVCurve& curve, const CurveEnds& ends, double x, bool voltage_known,
                                const std::string& who) {
  const std::size_t k = curve.size();
  if (k == 0) throw core::ValueError(who + " has no I-V curve to set an operating point on");
  // The known quantity becomes the query axis and the other the result, so one routine serves both
  // directions.
  const CurveArray& X = voltage_known ? curve.V : curve.I;
  const CurveArray& Y = voltage_known ? curve.I : curve.V;
  const double y = qk::operating_point_on_curve(X.data(), Y.data(), checked_int32(static_cast<std::int64_t>(k), "a curve of"),
                                                x, voltage_known, end_rule(ends));
  // The kernel signals a point it cannot reach by NaN. A query that is itself NaN is not an error
  // here, and its NaN result is returned.
  if (std::isnan(y) && !std::isnan(x)) throw operating_point_beyond_curve(x, voltage_known, X[0], X[k - 1], who);
  return y;
}

void run_multiple_operating_points(std::span<SolverNode* const> components, bool parallel,
                                   const BatchTree* tree) {
  const std::size_t n = components.size();
  if (n == 0) return;
  if (n > static_cast<std::size_t>(kInt32Max))
    throw core::ValueError("a batch of " + std::to_string(n) + " components is too large");
  if (tree != nullptr && (tree->nodes == nullptr || tree->first_child == nullptr ||
                          tree->child_count == nullptr || tree->kinds == nullptr ||
                          tree->positions.size() != n))
    throw core::ValueError("the tree of a batch does not match its components");
  const bool spread = parallel && n >= kSpreadBatch;

  std::vector<double> results(n, 0.0);
  std::vector<double> queries(n, 0.0);
  // These point straight into the components' curves, so no curve of the batch may be replaced
  // until the kernel call has returned.
  std::vector<const double*> x_curves(n, nullptr), y_curves(n, nullptr);
  std::vector<double> rows(n * qk::PARAMS_LEN, 0.0);
  std::vector<std::int32_t> kinds(n, 0), types(n, 0), counts(n, 0), voltage_known(n, 0);
  std::vector<double*> result_ptrs(n, nullptr);
  std::vector<qk::CurveEndRule> ends(n);

  // Everything is read and checked before anything is written.
  for_each_job(n, spread, [&](std::size_t i) {
    const SolverNode& c = *components[i];
    int type = tree != nullptr ? tree->kinds[tree->positions[i]] : c.type_number();
    kinds[i] = type;
    const std::optional<OperatingPoint> op = c.solver_operating_point();
    if (!op)
      throw core::TypeError("a kind " + std::to_string(type) + " component has no operating point to complete");
    const std::optional<IVCurve>& curve = c.curve(CurveKind::IV);
    if (!curve || curve->size() == 0)
      throw core::ValueError("a kind " + std::to_string(type) +
                             " component without a curve cannot take an operating point");
    double* row = rows.data() + i * qk::PARAMS_LEN;
    // A known voltage takes precedence: when both values are present the current is worked out
    // anew and overwritten. With only a current, the axes are swapped and the kind passed to the
    // kernel becomes -1, while kinds[i] keeps the real one for messages and for the step down to
    // the children.
    if (!op->V) {
      if (!op->I)
        throw core::TypeError("the operating point of a kind " + std::to_string(type) +
                              " component has neither a voltage nor a current");
      voltage_known[i] = 0;
      type = -1;
      x_curves[i] = curve->I.data();
      y_curves[i] = curve->V.data();
      queries[i] = *op->I;
    } else {
      voltage_known[i] = 1;
      x_curves[i] = curve->V.data();
      y_curves[i] = curve->I.data();
      queries[i] = *op->V;
      const bool diode = type == qk::TYPE_FORWARD_DIODE || type == qk::TYPE_REVERSE_DIODE;
      // Only these kinds hand their parameters to the kernel; for the others the row stays at zero
      // and they are read from the curve.
      if (diode || type == qk::TYPE_INTRINSIC_SI) {
        // The element's own row holds these very values while it is current.
        if (const SolverParams* kept = c.solver_cached_params(); kept && kept->type == type) {
          std::copy(kept->row, kept->row + qk::PARAMS_LEN, row);
        } else if (diode) {
          row[qk::row::I0] = c.number_parameter("I0");
          row[qk::row::N] = c.number_parameter("n");
          row[qk::row::VT] = c.number_parameter("VT");
          row[qk::row::V_SHIFT] = c.number_parameter("V_shift");
        } else {
          row[qk::row::BASE_DOPING] = c.number_parameter("base_doping");
          row[qk::row::SI_VT] = c.number_parameter("VT");
          row[qk::row::BASE_THICKNESS] = c.number_parameter("base_thickness");
          row[qk::row::NI] = c.number_parameter("ni");
          row[qk::row::N_TYPE] = is_n_type(c) ? 1.0 : 0.0;
        }
      }
    }
    types[i] = type;
    ends[i] = end_rule(c.curve_ends());
    counts[i] = checked_int32(static_cast<std::int64_t>(curve->size()), "a curve of");
    result_ptrs[i] = &results[i];
    return true;
  });

  qk::eval_operating_points(x_curves.data(), y_curves.data(), counts.data(), queries.data(),
                            result_ptrs.data(), static_cast<std::int32_t>(n), parallel, rows.data(),
                            types.data(), 0, ends.data(), voltage_known.data());
  // A point beyond an end that cannot be extended has no operating point; the lowest index
  // is the one reported, and nothing has been written yet.
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(results[i]) && !std::isnan(queries[i]))
      throw operating_point_beyond_curve(queries[i], voltage_known[i] != 0, x_curves[i][0],
                                         x_curves[i][counts[i] - 1],
                                         "a kind " + std::to_string(kinds[i]) + " component");

  // Each component writes its own operating point and its children's; no child has two parents.
  for_each_job(n, spread, [&](std::size_t i) {
    SolverNode& c = *components[i];
    OperatingPoint op = *c.solver_operating_point();
    if (voltage_known[i])
      op.I = results[i];
    else
      op.V = results[i];
    c.set_solver_operating_point(op);
    const int type = kinds[i];
    if (type < qk::TYPE_GROUP) return true;
    const bool series = c.solver_connection() == "series";
    double current = *op.I;
    if (type == qk::TYPE_CELL) {
      // Undoes the scaling by area before the current goes to the children: a cell current of 5
      // with area 100 passes down 0.05.
      const std::optional<double> area = c.solver_area();
      if (!area) throw core::TypeError("a cell without an area cannot pass its current down");
      current /= *area;
    }
    // Children in series share the current and children in parallel the voltage. The other half is
    // cleared on purpose, so that the batch holding the children computes it from their own curves
    // rather than keeping an old value.
    const auto pass_down = [&](SolverNode& ch) {
      if (series)
        ch.set_solver_operating_point(OperatingPoint{std::nullopt, current});
      else
        ch.set_solver_operating_point(OperatingPoint{op.V, std::nullopt});
    };
    if (tree != nullptr) {
      const std::int64_t pos = tree->positions[i];
      const std::int32_t f = tree->first_child[pos], k = tree->child_count[pos];
      // A negative first_child means there are no children to visit, and the test keeps it from
      // being used as an index.
      for (std::int32_t j = 0; f >= 0 && j < k; ++j) pass_down(*tree->nodes[f + j]);
    } else {
      for (const auto& ch : c.solver_children()) pass_down(*ch);
    }
    return true;
  });
}

}  // namespace quarnel::tarvik
