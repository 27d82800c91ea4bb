// The component base: cached curves, solving through the job heap, copies,
// joins and the module's load step.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>

#if __has_include("Quarnel/brannoc/brannoc_module.hpp")
#include "Quarnel/brannoc/brannoc_module.hpp"
// Defined when the compiler finds the job-heap module's header; it decides which default loader
// brannoc_loader_slot starts with.
#define QUARNEL_HAVE_BRANNOC_LOAD 1
#endif

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/utilities.hpp"
#include "Quarnel/utilities_silicon.hpp"

namespace quarnel {

using core::Value;

// ------------------------------------------------------------------ helpers

namespace circuit_detail {

// A bare number becomes a one-element vector, so callers that need a pair or a table must check
// the shape themselves. Arrays are read through their flat index whatever their dimensions, which
// means a (2, 3) array gives six numbers, row after row. Complex arrays are refused, and list
// items go through to_number one by one.
std::vector<double> to_doubles(const Value& v, const std::string& what) {
  if (v.is_number()) return {v.as_double()};
  if (v.is_array()) {
    const core::NDArray& a = *v.as_array();
    if (a.dtype() == core::DType::Complex128)
      throw core::TypeError(what + " must hold real numbers");
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a.get_double(i);
    return out;
  }
  if (v.is_list() || v.is_tuple()) {
    const auto& items = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
    std::vector<double> out;
    out.reserve(items.size());
    for (const Value& x : items) out.push_back(to_number(x, what));
    return out;
  }
  throw core::TypeError(what + " must be a number or an array of numbers, got " + v.type_name());
}

// Looks only at the component's own fields, not at class attributes. A missing field and one
// holding None both give nullopt; any other value must hold exactly two numbers or ValueError is
// thrown.
std::optional<std::array<double, 2>> pair_field(const CircuitComponent& c, const std::string& name) {
  const Value* v = c.fields().find(name);
  if (!v || v->is_none()) return std::nullopt;
  std::vector<double> xs = to_doubles(*v, name);
  if (xs.size() != 2) throw core::ValueError(name + " must hold two numbers");
  return std::array<double, 2>{xs[0], xs[1]};
}

ComponentPtr to_component(const Value& v, const std::string& what) {
  auto c = v.object_as<CircuitComponent>();
  if (!c) throw core::TypeError(what + " must be a CircuitComponent, got " + v.type_name());
  return c;
}

// A string literal picks this overload, so the message string is built only when the cast fails.
// That matters in loops such as solver_children, which convert every child.
ComponentPtr to_component(const Value& v, const char* what) {
  auto c = v.object_as<CircuitComponent>();
  if (!c) throw core::TypeError(std::string(what) + " must be a CircuitComponent, got " + v.type_name());
  return c;
}

namespace {

// Where a name resolves along a class chain, remembered per thread for the names the solver
// reads for every component. A memo is used only while every class of the chain still has
// as many fields and class attributes as when it was made, so adding or removing either makes
// the next lookup walk the chain again; values are always read from the tables themselves.
struct ChainMemo {
  // Null marks an empty slot or one being rebuilt, and so never matches a lookup.
  const core::ClassInfo* cls = nullptr;
  const char* name = nullptr;  // one of the names below, compared by address
  // chain_stamp of the class at the time the memo was made; a different value makes the memo
  // stale.
  std::uint64_t stamp = 0;
  bool has_field = false;      // a class of the chain declares a field of that name
  // 0 is the class itself, 1 its base and so on; -1 means no class of the chain holds it.
  int owner_depth = -1;        // steps from the class to the first one holding the attribute
  int type_number = -1;        // for `_type_number`: the kind number it held (set once per class)
};

// Folds the table sizes of the chain into one number: the field count goes into the upper 32 bits,
// and the attribute count plus one is added. The extra one makes an empty class count too: a
// single empty class gives 1, two of them give 1 * 1000003 + 1 = 1000004. Only sizes enter, so
// replacing a value leaves the stamp as it was; that is why a memo stores where an attribute lives
// and not what it holds.
std::uint64_t chain_stamp(const core::ClassInfo& ci) {
  std::uint64_t s = 0;
  for (const core::ClassInfo* c = &ci; c; c = c->base)
    s = s * 1000003u + (static_cast<std::uint64_t>(c->fields.size()) << 32) + c->class_attributes.size() + 1;
  return s;
}

// A direct-mapped table of 64 slots per thread, so no lock is needed; two keys that share a slot
// simply evict each other. The returned reference is good only until the next call on this thread,
// which may rewrite the same slot. Names match by address, so callers should pass the shared name
// constants: equal text at another address costs a rebuild.
const ChainMemo& chain_memo(const core::ClassInfo& ci, const char* name) {
  constexpr std::size_t kSlots = 64;
  thread_local ChainMemo memo[kSlots];
  const std::uint64_t stamp = chain_stamp(ci);
  // The low bits of a class address hardly vary because of alignment, so they are shifted out
  // before the two addresses are mixed.
  const std::size_t h = (reinterpret_cast<std::uintptr_t>(&ci) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 2);
  ChainMemo& m = memo[h % kSlots];
  if (m.cls == &ci && m.name == name && m.stamp == stamp) return m;
  // If a lookup below throws, the slot keeps a null class and cannot be taken for a finished memo.
  m.cls = nullptr;  // not valid while it is rebuilt
  m.has_field = ci.find_field(name) != nullptr;
  m.owner_depth = -1;
  int depth = 0;
  for (const core::ClassInfo* c = &ci; c; c = c->base, ++depth)
    if (c->class_attributes.find(name)) {
      // The nearest class wins, so a subclass attribute hides the one of its base.
      m.owner_depth = depth;
      break;
    }
  m.type_number = -1;
  // Compared by address like the memo key; for the other names type_number stays -1.
  if (name == kTypeNumberName) {
    const Value* v = ci.find_class_attribute(name);
    if (v && v->is_int()) m.type_number = static_cast<int>(v->as_int());
  }
  m.name = name;
  m.stamp = stamp;
  // Set last, once the other members are complete, because a non-null class is what makes the slot
  // match.
  m.cls = &ci;
  return m;
}

// The class attribute `name` as find_class_attribute finds it, or nullptr.
const Value* memo_class_attribute(const core::ClassInfo& ci, const ChainMemo& m, const char* name) {
  if (m.owner_depth < 0) return nullptr;
  const core::ClassInfo* c = &ci;
  // The stamp was checked just before, so the chain is walked without looking for its end. The
  // value is then read from the live table, and a changed attribute is seen without rebuilding the
  // memo.
  for (int d = 0; d < m.owner_depth; ++d) c = c->base;
  return c->class_attributes.find(name);
}

}  // namespace

// get_attr(name) without walking the class chain at every call: the instance's own value,
// else the class attribute, in get_attr's order; names with a declared field, and names that
// resolve to neither, go through get_attr itself.
Value solver_attr(const CircuitComponent& c, const char* name) {
  const core::ClassInfo& ci = c.class_info();
  const ChainMemo& m = chain_memo(ci, name);
  // The parent pointer's name is also left to get_attr instead of being read from the field map.
  if (!m.has_field && c.artifact_class().policy.parent_pointer_name != name) {
    // The component's own value comes first, so a diode with its own max_I no longer sees the
    // default that register_classes puts on the class.
    if (const Value* v = c.fields().find(name)) return *v;
    if (const Value* v = memo_class_attribute(ci, m, name)) return *v;
  }
  return c.get_attr(name);
}

// The kind number of a class. A class gets it once, when it is declared, so the memo keeps
// the number itself.
int class_type_number(const core::ClassInfo& ci) { return chain_memo(ci, kTypeNumberName).type_number; }

// Linear interpolation that holds the end values outside the curve. xp must ascend, since the
// segment is found by binary search. With xp = {0, 1, 3} and fp = {0, 10, 30}, x = 2 lands between
// 1 and 3 and gives 10 + 1 * 20 / 2 = 20, while x = 5 gives 30. An empty curve or unequal lengths
// throw ValueError.
double interp_hold(double x, const CurveArray& xp, const CurveArray& fp) {
  const std::size_t n = xp.size();
  if (n == 0 || fp.size() != n) throw core::ValueError("cannot interpolate on an empty curve");
  // NaN fails both end tests below, and the search would then return the end of the array and read
  // past it.
  if (std::isnan(x)) return x;
  // These two tests also settle a one-point curve and guarantee that j lies between 1 and n - 1
  // afterwards.
  if (x <= xp[0]) return fp[0];
  if (x >= xp[n - 1]) return fp[n - 1];
  const double* b = xp.begin();
  std::size_t j = static_cast<std::size_t>(std::upper_bound(b, b + n, x) - b);  // xp[j-1] <= x < xp[j]
  const double x0 = xp[j - 1], x1 = xp[j];
  if (x1 == x0) return fp[j];
  return fp[j - 1] + (x - x0) * (fp[j] - fp[j - 1]) / (x1 - x0);
}

}  // namespace circuit_detail

using namespace circuit_detail;

// ------------------------------------------------------------------ module load

namespace {

// A function-local static, built on first use, so the loader can be replaced even before the
// module is loaded. The reference returned is the slot itself, which set_brannoc_loader
// overwrites.
BrannocLoader& brannoc_loader_slot() {
  static BrannocLoader loader =
#ifdef QUARNEL_HAVE_BRANNOC_LOAD
      [](SettingsHost& host) { quarnel::brannoc::load(host); };
#else
      // Keeps the program linkable without the library; the error appears when load_circuit_model
      // runs the step, and is wrapped there.
      [](SettingsHost&) {
        throw core::ImportError("the job-heap library's load step is not part of this build");
      };
#endif
  return loader;
}

// Stays empty until a load has finished, so a load that threw is tried again by the next call.
std::optional<CircuitModelModule>& module_slot() {
  static std::optional<CircuitModelModule> m;
  return m;
}

// Classes of the module, registered in the artifact class table when it loads.
void register_classes(const CircuitModelModule& m) {
  register_artifact_class(CircuitComponent::static_class());
  register_artifact_class(CircuitElement::static_class());
  register_artifact_class(CurrentSource::static_class());
  register_artifact_class(Resistor::static_class());
  register_artifact_class(Diode::static_class());
  register_artifact_class(ForwardDiode::static_class());
  register_artifact_class(PhotonCouplingDiode::static_class());
  register_artifact_class(ReverseDiode::static_class());
  register_artifact_class(Intrinsic_Si_diode::static_class());
  register_artifact_class(CircuitGroup::static_class());
  // Every diode reads the solver's default current limit until it holds its own.
  Diode::static_class().class_attributes.set("max_I", m.DEFAULT_MAX_DIODE_CURRENT_DENSITY);
  // load_circuit_model has already called load_utilities_silicon with its directory, so none is
  // passed here.
  Intrinsic_Si_diode::set_bandgap_narrowing_RT(load_utilities_silicon().bandgap_narrowing_RT);
}

}  // namespace

// Returns the loader it replaces so that a caller can put it back. Once the module is loaded a new
// loader has no effect, because load_circuit_model returns early; an empty one makes the next load
// fail with ImportError.
BrannocLoader set_brannoc_loader(BrannocLoader loader) {
  BrannocLoader previous = std::move(brannoc_loader_slot());
  brannoc_loader_slot() = std::move(loader);
  return previous;
}

// Loads once; later calls return the same module and ignore param_dir. The silicon utilities come
// first, then the job-heap library's load step with the settings host, then the solver settings,
// and the module is stored only after the classes are registered. An exception on the way leaves
// module_slot empty.
const CircuitModelModule& load_circuit_model(const std::optional<std::string>& param_dir) {
  if (module_slot()) return *module_slot();
  load_utilities_silicon(param_dir);
  try {
    const BrannocLoader& loader = brannoc_loader_slot();
    // Thrown inside the try block so that an empty loader is reported with the same outer message
    // as a failing one.
    if (!loader) throw core::ImportError("no load step for the job-heap library");
    loader(registry_settings_host());
  } catch (...) {
    // The original exception stays nested inside the ImportError, so the real cause can still be
    // reached with std::rethrow_if_nested.
    std::throw_with_nested(core::ImportError(
        "Failed to import the compiled extension 'Quarnel.brannoc'.\n"
        "The compiled extension was not built correctly. Build the package from source:\n"
        "    scripts/setup    (installs the Debian packages it needs with apt-get, then builds)\n"
        "On Windows, install the platform's C++ compiler tools first."));
  }
  auto env = ParameterSet::get_set("solver_env_variables");
  if (!env) throw core::TypeError("Cannot load solver_env_variables");
  CircuitModelModule m;
  m.REMESH_POINTS_DENSITY = env->item("REMESH_POINTS_DENSITY");
  m.REMESH_NUM_ELEMENTS_THRESHOLD = env->item("REMESH_NUM_ELEMENTS_THRESHOLD");
  m.DEFAULT_MAX_DIODE_CURRENT_DENSITY = env->item("DEFAULT_MAX_DIODE_CURRENT_DENSITY");
  m.IN_NOTEBOOK = false;
  // Must come before the module is published, since this sets the class defaults, such as the
  // diodes' max_I, that components read.
  register_classes(m);
  module_slot() = m;
  return *module_slot();
}

// Loads on demand with the default directory; init_component calls this, so creating a component
// is enough to bring the module up.
const CircuitModelModule& circuit_model_module() { return load_circuit_model(); }

// ------------------------------------------------------------------ kind numbers

namespace {
// An ordered set, which is why registered_type_numbers returns ascending numbers.
std::set<int>& type_number_set() {
  static std::set<int> s;
  return s;
}
}  // namespace

// A non-negative number must be unused and becomes the class's own. With no number, or a negative
// one, the class copies that of its nearest numbered base, or gets -1 when there is none: a
// subclass of a class numbered 5 also holds 5. Bases must therefore be declared before their
// subclasses, as a later change to a base is not passed down. Inherited numbers are not entered in
// the set.
void declare_type_number(ArtifactClass& cls, std::optional<int> number) {
  if (number && *number >= 0) {
    if (type_number_set().count(*number))
      throw core::ValueError("_type_number " + std::to_string(*number) + " already used");
    type_number_set().insert(*number);
    cls.class_attributes.set("_type_number", Value(*number));
    return;
  }
  int inherited = -1;
  // Starts at the base, so a number the class already holds is not considered, and passes over
  // bases that hold -1.
  for (const core::ClassInfo* b = cls.base; b; b = b->base) {
    const Value* v = b->class_attributes.find("_type_number");
    if (v && v->is_int() && v->as_int() >= 0) {
      inherited = static_cast<int>(v->as_int());
      break;
    }
  }
  cls.class_attributes.set("_type_number", Value(inherited));
}

std::vector<int> registered_type_numbers() {
  return std::vector<int>(type_number_set().begin(), type_number_set().end());
}

// ------------------------------------------------------------------ Structure

Value Structure::to_value() const {
  // Builds nested tuples of class name, connection and children. A component that is not a group
  // has None as its connection and an empty tuple of children, so two trees can be compared by
  // value.
  std::vector<Value> kids;
  for (const Structure& c : children) kids.push_back(c.to_value());
  return core::make_tuple({Value(cls ? cls->qualname : std::string()),
                           connection ? Value(*connection) : Value(), core::make_tuple(std::move(kids))});
}

// ------------------------------------------------------------------ CircuitComponent

ComponentPtr CircuitComponent::create(Value tag) {
  auto c = std::shared_ptr<CircuitComponent>(new CircuitComponent());
  c->init_component(tag);
  return c;
}

// The module is loaded before anything is stored, so the class defaults exist by the time the
// component is used.
void CircuitComponent::init_component(const Value& tag) {
  circuit_model_module();
  fields_.set("tag", tag);
  compile_base();
}

// Fills in only what is absent, so it can run again after post_init without overwriting restored
// values. An entry that holds None counts as present.
void CircuitComponent::compile_base() {
  if (!fields_.contains("circuit_diagram_extent"))
    fields_.set("circuit_diagram_extent", core::make_list({Value(0), Value(0.8)}));
  if (!fields_.contains("aux")) fields_.set("aux", core::make_dict());
  if (!fields_.contains("tag")) fields_.set("tag", Value());
}

void CircuitComponent::post_init() {
  Artifact::post_init();
  compile_base();
}

// Null at the root, and also when the parent is not a circuit component; null_IV's walk upward
// ends there.
ComponentPtr CircuitComponent::parent() const {
  return std::dynamic_pointer_cast<CircuitComponent>(parent_pointer());
}

// Always yields a dict: a missing or non-dict entry is replaced by a new empty one.
core::DictPtr CircuitComponent::aux() {
  Value* v = fields_.find("aux");
  if (!v || !v->is_dict()) {
    fields_.set("aux", core::make_dict());
    // Looked up again because the earlier pointer is null or may no longer be valid after the set.
    v = fields_.find("aux");
  }
  return v->as_dict();
}

// The component's own limit if it has one, else the class default; None means no limit is given.
std::optional<double> CircuitComponent::max_I() const {
  Value v = circuit_detail::solver_attr(*this, circuit_detail::kMaxIName);
  if (v.is_none()) return std::nullopt;
  return to_number(v, "max_I");
}

void CircuitComponent::set_max_I(const Value& v) {
  // Called only for its check; the value is stored in the form it came, so an int stays an int.
  if (!v.is_none()) to_number(v, "max_I");
  fields_.set("max_I", v);
}

std::optional<std::int64_t> CircuitComponent::max_num_points() const {
  Value v = circuit_detail::solver_attr(*this, circuit_detail::kMaxNumPointsName);
  if (v.is_none()) return std::nullopt;
  // The cast drops the fraction: 99.7 becomes 99.
  return static_cast<std::int64_t>(to_number(v, "max_num_points"));
}

// The component's own flag overrides the class attribute, and without either the answer is false.
// flatten_connection relies on this to decide whether a group may be opened.
bool CircuitComponent::is_atomic() const {
  if (const Value* v = fields_.find("_is_atomic")) return v->truthy();
  if (const Value* v = class_info().find_class_attribute("_is_atomic")) return v->truthy();
  return false;
}

// For callers that cannot go on without the value: a missing attribute and one holding None both
// raise "not set", other non-numbers "not a number".
double CircuitComponent::number(const std::string& name) const {
  Value v = has_attr(name) ? get_attr(name) : Value();
  if (!v.is_number())
    throw core::ValueError(class_info().qualname + "." + name + " is " +
                           (v.is_none() ? std::string("not set") : "not a number"));
  return v.as_double();
}

// ---- curve

void CircuitComponent::set_IV(std::vector<double> V, std::vector<double> I) {
  curves_[0] = IVCurve(CurveArray(std::move(V)), CurveArray(std::move(I)));
}

std::optional<core::NDArray> CircuitComponent::IV_table() const {
  if (!curves_[0]) return std::nullopt;
  const IVCurve& c = *curves_[0];
  // All voltages come first, then all currents, which is the row order of a (2, N) array: three
  // points give six numbers with the currents from index 3.
  std::vector<double> data = c.V.to_vector();
  data.insert(data.end(), c.I.begin(), c.I.end());
  return core::NDArray(std::move(data), {2, c.size()});
}

// None drops the curve; otherwise a (2, N) real array or a sequence of two equally long rows is
// accepted. Both rows are read into local vectors first, so a rejected table leaves the present
// curve in place.
void CircuitComponent::set_IV_table(const Value& table) {
  if (table.is_none()) {
    curves_[0].reset();
    return;
  }
  const char* bad = "IV_table must be shape (2, N)";
  std::vector<double> V, I;
  if (table.is_array()) {
    const core::NDArray& a = *table.as_array();
    if (a.ndim() != 2 || a.shape()[0] != 2) throw core::ValueError(bad);
    if (a.dtype() == core::DType::Complex128) throw core::TypeError("IV_table must hold real numbers");
    const std::size_t n = a.shape()[1];
    for (std::size_t j = 0; j < n; ++j) V.push_back(a.get_double(j));
    // The flat index of row 1 starts at n.
    for (std::size_t j = 0; j < n; ++j) I.push_back(a.get_double(n + j));
  } else if (table.is_list() || table.is_tuple()) {
    const auto& rows = table.is_list() ? table.as_list()->items : table.as_tuple()->items;
    if (rows.size() != 2) throw core::ValueError(bad);
    // to_doubles would turn a bare number into a one-element row, so without this test [1, 2]
    // would pass as a curve of a single point.
    for (const Value& r : rows)
      if (!(r.is_list() || r.is_tuple() || r.is_array())) throw core::ValueError(bad);
    V = to_doubles(rows[0], "IV_table");
    I = to_doubles(rows[1], "IV_table");
    if (V.size() != I.size()) throw core::ValueError(bad);
  } else {
    throw core::ValueError(bad);
  }
  set_IV(std::move(V), std::move(I));
}

// The kind is used directly as the slot index, so the enumerators must stay in step with the three
// slots that clear_ephemeral_fields resets.
const std::optional<IVCurve>& CircuitComponent::curve(CurveKind kind) const {
  return curves_[static_cast<std::size_t>(kind)];
}

void CircuitComponent::set_curve(CurveKind kind, std::optional<IVCurve> c) {
  curves_[static_cast<std::size_t>(kind)] = std::move(c);
}

// ---- cached results

void CircuitComponent::clear_ephemeral_fields() {
  // Drops what solving left behind: curves, ends, operating points and the heap. The heap was made
  // for the earlier state, so after this refine_IV and calc_uncertainty do nothing until build_IV
  // makes a new one.
  Artifact::clear_ephemeral_fields();
  curves_[0].reset();
  curves_[1].reset();
  curves_[2].reset();
  ends_ = CurveEnds{};
  refined_IV_ = false;
  operating_point_.reset();
  bottom_up_operating_point_.reset();
  job_heap_.reset();
}

// Clears this component and its ancestors, whose curves are built from its own. Siblings and
// descendants keep their results, which do not depend on it.
void CircuitComponent::null_IV() {
  clear_ephemeral_fields();
  for (ComponentPtr p = parent(); p; p = p->parent()) p->clear_ephemeral_fields();
}

// Clears downward: this component and its whole subtree, but no ancestor.
void CircuitComponent::null_all_IV() {
  // An explicit stack: trees may be very deep.
  std::vector<CircuitComponent*> stack{this};
  while (!stack.empty()) {
    CircuitComponent* c = stack.back();
    stack.pop_back();
    c->clear_ephemeral_fields();
    if (auto* g = dynamic_cast<CircuitGroup*>(c))
      for (const ComponentPtr& child : g->children()) stack.push_back(child.get());
  }
}

// ---- solving

namespace {
// A component that is not a group gives an empty list, and build_IV then makes no retry for it.
std::vector<ComponentPtr> diodes_of(CircuitComponent& c) {
  if (auto* g = dynamic_cast<CircuitGroup*>(&c)) return g->findElementType(Diode::static_class());
  return {};
}

// Raises each limit tenfold, for example from 10 to 100. A limit of None stops the loop with
// TypeError, and diodes handled before it keep their new value.
void widen_diodes(const std::vector<ComponentPtr>& diodes) {
  for (const ComponentPtr& d : diodes) {
    std::optional<double> m = d->max_I();
    if (!m)
      throw core::TypeError("max_I of a " + d->class_info().qualname +
                            " is None, so its voltage grid cannot be widened");
    // Stored on the diode itself, so the class default and the diodes of other devices are
    // untouched.
    d->set_max_I(Value(*m * 10));
  }
}
}  // namespace

// Solves once and, if the heap reports failure, up to five more times with the diode limits raised
// tenfold before each try, so the last try runs at 100000 times the first limit. Limits raised
// here stay raised after a success. If no try succeeds, or there are no diodes to widen,
// RuntimeError is thrown.
void CircuitComponent::build_IV() {
  job_heap_ = make_job_heap(*this);
  if (job_heap_->run_IV()) return;
  std::vector<ComponentPtr> diodes = diodes_of(*this);
  if (!diodes.empty()) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Ten times the current limit stretches each diode grid by about n VT ln 10.
      widen_diodes(diodes);
      // Has to follow the widening and precede the new heap: curves computed with the old limits
      // are still cached throughout the subtree.
      null_all_IV();
      job_heap_ = make_job_heap(*this);
      if (job_heap_->run_IV()) return;
    }
  }
  throw core::RuntimeError("");
}

// Needs the heap from build_IV and an operating point; without either it returns quietly and
// leaves refined_IV_ as it was.
void CircuitComponent::refine_IV() {
  if (job_heap_ && operating_point_) {
    job_heap_->refine_IV();
    refined_IV_ = true;
  }
}

void CircuitComponent::calc_uncertainty() {
  if (job_heap_) job_heap_->calc_uncertainty();
}

void CircuitComponent::set_operating_point(std::optional<double>, std::optional<double>) {
  throw core::NotImplementedError(class_info().qualname + " has no operating-point rule");
}

// ---- copies and joins

ComponentPtr CircuitComponent::clone_component(bool critical_fields_only) const {
  auto c = std::dynamic_pointer_cast<CircuitComponent>(clone(critical_fields_only));
  if (!c) throw core::TypeError("clone of a " + class_info().qualname + " is not a component");
  return c;
}

// Marks a copy and leaves the original alone. The mark lasts until the copy is passed to connect,
// which reads it while flattening and then erases it.
ComponentPtr CircuitComponent::operator()(bool atomic) const {
  ComponentPtr c = clone_component();
  c->fields_.set("_is_atomic", Value(atomic));
  return c;
}

Structure CircuitComponent::structure() const {
  Structure s;
  s.cls = &class_info();
  // Only groups have a connection and children; for other components both stay empty. The
  // recursion goes as deep as the tree.
  if (const auto* g = dynamic_cast<const CircuitGroup*>(this)) {
    s.connection = g->connection();
    for (const ComponentPtr& c : g->children()) s.children.push_back(c->structure());
  }
  return s;
}

// Overwrites critical fields that both components hold themselves; it neither adds nor removes
// fields. Cached curves are not cleared here, while the cached parameter row notices the change
// through the field version.
void CircuitComponent::copy_values(const CircuitComponent& other) {
  for (const std::string& name : artifact_class().policy.critical_fields) {
    const Value* mine = fields_.find(name);
    const Value* theirs = other.fields().find(name);
    if (mine && theirs) fields_.set(name, *theirs);
  }
}

std::optional<std::string> CircuitComponent::text() const { return Object::repr(); }

void CircuitComponent::plot(bool, bool, const std::string&, bool) const {}
void CircuitComponent::show() const {}

// ---- SolverNode

int CircuitComponent::type_number() const { return circuit_detail::class_type_number(class_info()); }

// Keeps the group's child order, and the returned pointers share ownership of the children. An
// item that is not a component raises TypeError.
std::vector<std::shared_ptr<SolverNode>> CircuitComponent::solver_children() const {
  std::vector<std::shared_ptr<SolverNode>> out;
  if (const auto* g = dynamic_cast<const CircuitGroup*>(this)) {
    const core::ListPtr list = g->subgroups_list();
    out.reserve(list->items.size());
    for (const Value& v : list->items) out.push_back(to_component(v, "a child of a group"));
  }
  return out;
}

std::string CircuitComponent::solver_connection() const {
  if (const auto* g = dynamic_cast<const CircuitGroup*>(this)) return g->connection();
  return {};
}

// Reads the component's own field only, so an area set as a class attribute is not seen here.
std::optional<double> CircuitComponent::solver_area() const {
  const Value* v = fields_.find("area");
  if (!v || v->is_none()) return std::nullopt;
  return to_number(*v, "area");
}

// An absent attribute or one that is not a list gives an empty result, but a list item that is not
// a component raises TypeError.
std::vector<std::shared_ptr<SolverNode>> CircuitComponent::solver_photon_coupling_diodes() const {
  std::vector<std::shared_ptr<SolverNode>> out;
  if (!has_attr("photon_coupling_diodes")) return out;
  Value v = get_attr("photon_coupling_diodes");
  if (!v.is_list()) return out;
  for (const Value& item : v.as_list()->items) out.push_back(to_component(item, "photon_coupling_diodes"));
  return out;
}

// Own field, then class attribute, then None: a missing name is no error here, unlike in number.
Value CircuitComponent::element_parameter(const std::string& name) const {
  if (const Value* v = fields_.find(name)) return *v;
  if (const Value* v = class_info().find_class_attribute(name)) return *v;
  return Value();
}

// Adds the version counters of the component's fields and of both tables of each class up the
// chain. Unlike chain_stamp, which counts entries, this is meant to notice replaced values as
// well, so a change to a class default also outdates the rows of its instances.
std::uint64_t CircuitComponent::solver_params_stamp() const {
  std::uint64_t s = fields_.version();
  for (const core::ClassInfo* c = &class_info(); c; c = c->base)
    s += c->fields.version() + c->class_attributes.version();
  return s;
}

// The row counts only if it was stored, for this same class, under the present stamp. The pointer
// refers to a member that solver_param_row overwrites at the next miss.
const SolverParams* CircuitComponent::solver_cached_params() const {
  if (!param_cache_valid_ || param_cache_class_ != &class_info() ||
      param_cache_stamp_ != solver_params_stamp())
    return nullptr;
  return &param_cache_;
}

// Copies the kept row when it is current; otherwise reads the parameters afresh and keeps the
// result for the next call.
bool CircuitComponent::solver_param_row(SolverParams& out) const {
  if (const SolverParams* kept = solver_cached_params()) {
    out = *kept;
    return true;
  }
  // Cleared before the read, so a read that fails or throws leaves no row marked as valid.
  param_cache_valid_ = false;
  // The stamp is taken before the read: a read that changed a map (it should not) leaves
  // the row stale-marked rather than wrongly current.
  const std::uint64_t stamp = solver_params_stamp();
  if (!read_solver_params(out)) return false;
  param_cache_ = out;
  param_cache_class_ = &class_info();
  param_cache_stamp_ = stamp;
  param_cache_valid_ = true;
  return true;
}

std::optional<std::pair<double, double>> CircuitComponent::normalized_operating_point() const {
  const Value* v = fields_.find("normalized_operating_point");
  if (!v || v->is_none()) return std::nullopt;
  std::vector<double> xs = to_doubles(*v, "normalized_operating_point");
  if (xs.size() != 2) throw core::ValueError("normalized_operating_point must hold two numbers");
  return std::pair{xs[0], xs[1]};
}

// nullopt removes the field instead of storing None; the getter treats both as no operating point.
void CircuitComponent::set_normalized_operating_point(std::optional<std::pair<double, double>> op) {
  if (!op) {
    fields_.erase("normalized_operating_point");
    return;
  }
  fields_.set("normalized_operating_point", core::make_list({Value(op->first), Value(op->second)}));
}

std::vector<double> CircuitComponent::element_get_V_range() const {
  throw core::NotImplementedError(class_info().qualname + " is not a circuit element");
}
std::vector<double> CircuitComponent::element_calc_I(const std::vector<double>&) const {
  throw core::NotImplementedError(class_info().qualname + " is not a circuit element");
}
void CircuitComponent::element_set_operating_point(std::optional<double>, std::optional<double>) {
  throw core::NotImplementedError(class_info().qualname + " is not a circuit element");
}

// ------------------------------------------------------------------ joins

std::vector<ComponentPtr> flatten_connection(const std::vector<ComponentPtr>& items,
                                             const std::string& connection) {
  // Opens one level only: the children of a group with the same connection take its place in
  // order, while atomic groups and groups of another kind stay whole. Joining series(a, b) and c
  // in series gives a, b, c, but a parallel pair among the items stays one item.
  std::vector<ComponentPtr> out;
  for (const ComponentPtr& item : items) {
    auto* g = dynamic_cast<CircuitGroup*>(item.get());
    if (g && g->connection() == connection && !g->is_atomic()) {
      for (const ComponentPtr& c : g->children()) out.push_back(c);
    } else {
      out.push_back(item);
    }
  }
  return out;
}

GroupPtr connect(const std::vector<Value>& args, const std::string& connection, bool flatten,
                 const Options& options) {
  // Arguments may be components or lists and tuples of them, opened one level deep, so connect(a,
  // [b, c]) gathers three items.
  std::vector<ComponentPtr> items;
  for (const Value& a : args) {
    if (a.is_list() || a.is_tuple()) {
      const auto& xs = a.is_list() ? a.as_list()->items : a.as_tuple()->items;
      for (const Value& x : xs) items.push_back(to_component(x, "an item of connect"));
    } else {
      items.push_back(to_component(a, "an item of connect"));
    }
  }
  // Must come before the flags are erased below, since flattening reads them to keep atomic groups
  // whole.
  if (flatten) items = flatten_connection(items, connection);
  // Acts on the items passed in, not on copies. Only the own flag goes; one held by the class
  // still counts.
  for (const ComponentPtr& item : items) item->fields().erase("_is_atomic");

  // One item without an extent turns tiling off for all of them, and the items then keep the
  // places they have.
  const bool all_have_outline = std::all_of(items.begin(), items.end(), [](const ComponentPtr& c) {
    const Value* e = c->fields().find("extent");
    return e && !e->is_none();
  });
  // For the numeric options None means the same as absent, so the default applies.
  auto opt = [&](const char* key) -> const Value* {
    const Value* v = options.find(key);
    return v && !v->is_none() ? v : nullptr;
  };
  auto opt_int = [&](const char* key) -> std::optional<std::int64_t> {
    const Value* v = opt(key);
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(to_number(*v, key));
  };
  auto opt_double = [&](const char* key, double def) {
    const Value* v = opt(key);
    return v ? to_number(*v, key) : def;
  };
  // Here an option that is present counts even when it is None, which reads as false:
  // col_wise_ordering set to None gives false although its default is true.
  auto opt_bool = [&](const char* key, bool def) {
    const Value* v = options.find(key);
    return v ? v->truthy() : def;
  };
  if (all_have_outline)
    tile_elements(items, opt_int("rows"), opt_int("cols"), opt_double("x_gap", 0.0),
                  opt_double("y_gap", 0.0), opt_bool("turn", false), opt_bool("xflip", false),
                  opt_bool("yflip", false), opt_bool("col_wise_ordering", true));
  // Passes a present value on unchanged, so an explicit None reaches the group instead of the
  // default.
  auto get = [&](const char* key, Value def) {
    const Value* v = options.find(key);
    return v ? *v : def;
  };
  return CircuitGroup::create(items, Value(connection), get("name", Value()), get("location", Value()),
                              get("rotation", Value(0)), get("x_mirror", Value(1)),
                              get("y_mirror", Value(1)), get("extent", Value()));
}

namespace {
std::vector<Value> as_values(const std::vector<ComponentPtr>& items) {
  std::vector<Value> out;
  for (const ComponentPtr& c : items) out.emplace_back(c);
  return out;
}
}  // namespace

GroupPtr series_of_values(const std::vector<Value>& items, bool flatten, Options options) {
  options.erase("connection");
  // Lays series items out in a single row unless the caller says otherwise. An explicit None
  // counts as present here and reaches tile_elements as no row count. The options are a by-value
  // copy, so the caller's own set is not altered.
  if (!options.contains("rows")) options.set("rows", Value(1));
  return connect(items, "series", flatten, options);
}

GroupPtr parallel_of_values(const std::vector<Value>& items, bool flatten, Options options) {
  options.erase("connection");
  // The counterpart for parallel items: a single column by default.
  if (!options.contains("cols")) options.set("cols", Value(1));
  return connect(items, "parallel", flatten, options);
}

GroupPtr series(const std::vector<ComponentPtr>& items, bool flatten, Options options) {
  return series_of_values(as_values(items), flatten, std::move(options));
}

GroupPtr parallel(const std::vector<ComponentPtr>& items, bool flatten, Options options) {
  return parallel_of_values(as_values(items), flatten, std::move(options));
}

namespace {
void require(const ComponentPtr& c) {
  if (!c) throw core::TypeError("unsupported operand: no circuit component");
}

// int(k), truncated toward zero; refuses counts that do not fit an integer.
std::int64_t repeat_count(double k) {
  if (std::isnan(k)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(k)) throw core::ValueError("cannot convert float infinity to integer");
  // The largest 64-bit integer is about 9.22e18, and converting a double beyond it is undefined
  // behaviour, so the limit sits just below.
  if (std::fabs(k) >= 9.2e18) throw core::ValueError("repeat count out of range");
  return static_cast<std::int64_t>(k);
}

// Joins n marked copies and leaves the given component out of the result. The fraction of k is
// dropped, so 2.9 gives two copies, and zero or a negative k gives an empty list. The atomic mark
// keeps each copy of a group whole if the join flattens: (a + b) repeated three times has three
// children, not six.
GroupPtr repeat(const ComponentPtr& a, double k, bool in_series) {
  require(a);
  const std::int64_t n = repeat_count(k);
  std::vector<ComponentPtr> items;
  for (std::int64_t i = 0; i < n; ++i) items.push_back((*a->clone_component())(true));
  return in_series ? series(items) : parallel(items);
}
}  // namespace

GroupPtr operator+(const ComponentPtr& a, const ComponentPtr& b) {
  require(a);
  require(b);
  // Flattening makes a + b + c one group of three instead of a nested pair. The operands
  // themselves are passed on, not copies.
  return series(std::vector<ComponentPtr>{a, b}, true);
}

GroupPtr operator|(const ComponentPtr& a, const ComponentPtr& b) {
  require(a);
  require(b);
  return parallel(std::vector<ComponentPtr>{a, b}, true);
}

GroupPtr operator*(const ComponentPtr& a, double k) { return repeat(a, k, true); }
GroupPtr operator*(double k, const ComponentPtr& a) { return repeat(a, k, true); }
// Points a at the new group; other holders of the old pointer still have the original component.
ComponentPtr& operator*=(ComponentPtr& a, double k) {
  a = repeat(a, k, true);
  return a;
}
GroupPtr parallel_repeat(const ComponentPtr& a, double k) { return repeat(a, k, false); }
ComponentPtr& parallel_repeat_assign(ComponentPtr& a, double k) {
  a = repeat(a, k, false);
  return a;
}

// Applies an operator given as text: "+" and "|" need two components, "*" and "**" one component
// and one count, in either order. So 3 * a gives three copies in series and a ** 2 two in
// parallel. Other operators or operand types raise TypeError.
Value join_values(const Value& a, const Value& b, const std::string& op) {
  auto unsupported = [&]() -> Value {
    throw core::TypeError("unsupported operand type(s) for " + op + ": '" + a.type_name() + "' and '" +
                          b.type_name() + "'");
  };
  auto ca = a.object_as<CircuitComponent>();
  auto cb = b.object_as<CircuitComponent>();
  // A bool counts as a number here: true repeats once, false not at all.
  auto is_count = [](const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); };
  if (op == "+" || op == "|") {
    if (!ca || !cb) return unsupported();
    return op == "+" ? Value(ca + cb) : Value(ca | cb);
  }
  if (op == "*" || op == "**") {
    ComponentPtr c = ca ? ca : cb;
    const Value& k = ca ? b : a;
    // Two components cannot be multiplied, and without this test the second would be taken for the
    // count.
    if (!c || !is_count(k) || (ca && cb)) return unsupported();
    return op == "*" ? Value(repeat(c, k.as_double(), true)) : Value(repeat(c, k.as_double(), false));
  }
  return unsupported();
}

ComponentPtr circuit_deepcopy(const CircuitComponent& component) { return component.clone_component(); }

}  // namespace quarnel
