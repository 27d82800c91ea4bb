// Equivalent-circuit trees: the component base, the circuit elements and the
// circuit groups (module "Quarnel.circuit_model").
//
// A tree is built from current sources, resistors and diodes joined in series or
// in parallel by groups. A group owns its children (held in its `subgroups` list);
// every child points back to its group weakly. Saved fields live in the object's
// ordered field map, in the order the constructors set them; curves, flags,
// operating points, the job heap and the derived counts are typed members that
// never reach a file.
//
// Inside a cell (kind number 6) every element holds per-area values (A/cm2,
// S/cm2); the cell and everything above it work in total current, and every
// crossing of a cell boundary multiplies or divides by the cell's `area`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/artifact.hpp"
#include "Quarnel/heap_api.hpp"
#include "Quarnel/tarvik_wrapper/settings_host.hpp"
#include "Quarnel/tarvik_wrapper/solver_node.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace quarnel {

class CircuitComponent;
class CircuitElement;
class CircuitGroup;
using ComponentPtr = std::shared_ptr<CircuitComponent>;
using GroupPtr = std::shared_ptr<CircuitGroup>;
using Options = core::OrderedMap<core::Value>;

// ------------------------------------------------------------------ module load

// What the module reads when it loads.
struct CircuitModelModule {
  // Solver settings of "solver_env_variables" (none when absent).
  core::Value REMESH_POINTS_DENSITY;
  core::Value REMESH_NUM_ELEMENTS_THRESHOLD;
  core::Value DEFAULT_MAX_DIODE_CURRENT_DENSITY;
  // No interactive notebook shell exists for this program.
  bool IN_NOTEBOOK = false;
};

// The load step of the job-heap library, given the settings host of the one
// parameter-set registry; throws on failure.
using BrannocLoader = std::function<void(SettingsHost&)>;
// Replaces the job-heap load step (tests install a stand-in); returns the previous one.
BrannocLoader set_brannoc_loader(BrannocLoader loader);

// Loads the module once, in order: the parameter sets of `utilities` and
// `utilities_silicon` (from `param_dir`, default PARAM_DIR), the job-heap library
// (any failure becomes an ImportError beginning "Failed to import the compiled
// extension 'Quarnel.brannoc'.", the cause nested), the three solver settings
// (TypeError "Cannot load solver_env_variables" when that set is not registered),
// then the component classes. A failed load is tried again by the next call.
const CircuitModelModule& load_circuit_model(const std::optional<std::string>& param_dir = std::nullopt);
// The loaded module (loading it on first use).
const CircuitModelModule& circuit_model_module();

// ------------------------------------------------------------------ kind numbers

// Gives a class its kind number `_type_number`. A number n >= 0 that another
// class declared before fails with ValueError "_type_number <n> already used";
// without a number the class takes the nearest number >= 0 along its base
// classes, else -1.
void declare_type_number(ArtifactClass& cls, std::optional<int> number);
// The numbers declared so far.
std::vector<int> registered_type_numbers();

// ------------------------------------------------------------------ base

// Topology signature: class, connection (groups) and the children's signatures.
struct Structure {
  const core::ClassInfo* cls = nullptr;
  std::optional<std::string> connection;
  std::vector<Structure> children;
  bool operator==(const Structure& o) const {
    return cls == o.cls && connection == o.connection && children == o.children;
  }
  // (class name, connection or none, tuple of children)
  core::Value to_value() const;
};

class CircuitComponent : public Artifact, public SolverNode {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }

  // A bare component (the constructor of the class with `tag`).
  static ComponentPtr create(core::Value tag = core::Value());

  // ---- fields
  core::Value tag() const { return get_attr("tag"); }
  ComponentPtr parent() const;
  // The `aux` map (created when missing).
  core::DictPtr aux();
  // Largest current (density inside a cell) the curve must reach; class default when not held.
  std::optional<double> max_I() const;
  void set_max_I(const core::Value& v);
  std::optional<std::int64_t> max_num_points() const;
  std::int64_t num_circuit_elements() const { return num_circuit_elements_; }
  std::int64_t circuit_depth() const { return circuit_depth_; }
  std::size_t size() const { return static_cast<std::size_t>(num_circuit_elements_); }
  // Instance flag `_is_atomic`, else the class constant.
  bool is_atomic() const;
  bool is_group() const { return type_number() >= 5; }
  // A numeric field; ValueError naming it when missing or not a number.
  double number(const std::string& name) const;
  bool holds(const std::string& name) const { return fields_.contains(name); }

  // ---- curve
  const std::optional<IVCurve>& IV() const { return curves_[0]; }
  void set_IV(std::vector<double> V, std::vector<double> I);
  // 2 x N (row 0 voltages, row 1 currents) or none.
  std::optional<core::NDArray> IV_table() const;
  // None clears the curve; anything else must convert to a 2 x N table of doubles
  // (ValueError "IV_table must be shape (2, N)"; the curve is then unchanged).
  void set_IV_table(const core::Value& table);
  std::optional<OperatingPoint> operating_point() const { return operating_point_; }
  const IVJobHeapApi* job_heap() const { return job_heap_.get(); }
  JobHeapPtr job_heap_ptr() const { return job_heap_; }

  // ---- cached results
  // Clears the cached fields of this component and of every ancestor.
  void null_IV();
  // Clears the cached fields of this component and of its whole subtree.
  void null_all_IV();
  void clear_ephemeral_fields() override;
  void post_init() override;

  // ---- solving
  // Solves the curve with a new job heap, widening the diodes' current limits
  // (x10, at most 5 retries) when the kernel produced an empty curve.
  void build_IV();
  void refine_IV();
  void calc_uncertainty();
  // Sets the operating point from V or I (exactly one given).
  virtual void set_operating_point(std::optional<double> V, std::optional<double> I);

  // ---- copies and joins
  // The call operation: a clone whose instance flag `_is_atomic` is `atomic`.
  ComponentPtr operator()(bool atomic = true) const;
  ComponentPtr clone_component(bool critical_fields_only = false) const;
  Structure structure() const;
  // Every critical field both hold takes the other's value (shared, not copied).
  virtual void copy_values(const CircuitComponent& other);

  // Text form (one line for an element); none for a group too large to print.
  virtual std::optional<std::string> text() const;

  // Members whose bodies belong to the plotting code; here they do nothing.
  void plot(bool fourth_quadrant = true, bool show_IV_parameters = true,
            const std::string& title = "I-V Curve", bool show_solver_summary = false) const;
  void show() const;

  // Hook for devices: derived lists of a group (a cell's coupling diodes, series
  // resistor and diode branch; a module's cells) are rebuilt after its children change.
  virtual void rebuild_derived_lists() {}

  // ---- SolverNode
  int type_number() const override;
  std::vector<std::shared_ptr<SolverNode>> solver_children() const override;
  std::string solver_connection() const override;
  std::shared_ptr<SolverNode> solver_parent() const override { return parent(); }
  std::optional<double> solver_area() const override;
  std::vector<std::shared_ptr<SolverNode>> solver_photon_coupling_diodes() const override;
  std::optional<double> solver_max_I() const override { return max_I(); }
  std::optional<std::int64_t> solver_max_num_points() const override { return max_num_points(); }
  std::int64_t solver_num_circuit_elements() const override { return num_circuit_elements_; }
  core::Value element_parameter(const std::string& name) const override;
  const std::optional<IVCurve>& curve(CurveKind kind = CurveKind::IV) const override;
  void set_curve(CurveKind kind, std::optional<IVCurve> curve) override;
  CurveEnds curve_ends() const override { return ends_; }
  void set_curve_ends(const CurveEnds& ends) override { ends_ = ends; }
  std::optional<OperatingPoint> solver_operating_point() const override { return operating_point_; }
  void set_solver_operating_point(std::optional<OperatingPoint> op) override { operating_point_ = op; }
  std::optional<std::pair<double, double>> bottom_up_operating_point() const override {
    return bottom_up_operating_point_;
  }
  void set_bottom_up_operating_point(std::optional<std::pair<double, double>> op) override {
    bottom_up_operating_point_ = op;
  }
  std::optional<std::pair<double, double>> normalized_operating_point() const override;
  void set_normalized_operating_point(std::optional<std::pair<double, double>> op) override;
  bool refined_IV() const override { return refined_IV_; }
  void set_refined_IV(bool refined) override { refined_IV_ = refined; }
  std::vector<double> element_get_V_range() const override;
  std::vector<double> element_calc_I(const std::vector<double>& V) const override;
  void element_set_operating_point(std::optional<double> V, std::optional<double> I) override;
  // Answers from a row kept since the last successful read while neither the component's
  // field map nor the field and class-attribute tables of its class chain have changed
  // (every change to those maps, by any path, moves their versions); reads and keeps the
  // row again otherwise.
  bool solver_param_row(SolverParams& out) const override;
  const SolverParams* solver_cached_params() const override;
  // Drops the kept row (the next read takes every value from the fields again).
  void forget_solver_params() const { param_cache_valid_ = false; }

  // Typed shared pointer to this component.
  ComponentPtr self() { return std::static_pointer_cast<CircuitComponent>(shared_from_this()); }
  std::shared_ptr<const CircuitComponent> self() const {
    return std::static_pointer_cast<const CircuitComponent>(shared_from_this());
  }

 protected:
  CircuitComponent() = default;
  // Stores `tag` and runs the base compile step.
  void init_component(const core::Value& tag);
  // Sets `circuit_diagram_extent`, `aux` and `tag` when not held yet.
  void compile_base();

  std::array<std::optional<IVCurve>, 4> curves_;  // IV, lower, upper, temp
  CurveEnds ends_;
  bool refined_IV_ = false;
  std::optional<OperatingPoint> operating_point_;
  std::optional<std::pair<double, double>> bottom_up_operating_point_;
  JobHeapPtr job_heap_;
  std::int64_t num_circuit_elements_ = 1;
  std::int64_t circuit_depth_ = 1;

 private:
  // The sum of the versions of the field map and of every table of the class chain the
  // row was read under; each of them only grows, so any change makes the sum grow.
  std::uint64_t solver_params_stamp() const;
  mutable SolverParams param_cache_;
  mutable const core::ClassInfo* param_cache_class_ = nullptr;
  mutable std::uint64_t param_cache_stamp_ = 0;
  mutable bool param_cache_valid_ = false;

  friend class CircuitGroup;
  friend struct ClassTables;
};

// ------------------------------------------------------------------ elements

class CircuitElement : public CircuitComponent {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<CircuitElement> create(core::Value tag = core::Value());

  // Current at each voltage (load convention: negative where power is delivered).
  virtual std::vector<double> calc_I(const std::vector<double>& V) const;
  double calc_I(double V) const;
  // V a number or an array; the result has V's form.
  core::Value calc_I_value(const core::Value& V) const;
  // The element's own voltage grid.
  virtual std::vector<double> get_V_range() const;
  void set_operating_point(std::optional<double> V, std::optional<double> I) override;
  // Value label of the schematic, or none.
  virtual std::optional<std::string> get_value_text() const { return std::nullopt; }
  // Name of the symbol drawing operation, or none.
  virtual std::optional<std::string> get_draw_func() const { return std::nullopt; }

  std::vector<double> element_get_V_range() const override { return get_V_range(); }
  std::vector<double> element_calc_I(const std::vector<double>& V) const override { return calc_I(V); }
  void element_set_operating_point(std::optional<double> V, std::optional<double> I) override {
    set_operating_point(V, I);
  }

 protected:
  CircuitElement() = default;
  friend struct ClassTables;
};

class CurrentSource : public CircuitElement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<CurrentSource> create(core::Value IL, core::Value Suns = 1.0,
                                               core::Value temperature = 25,
                                               core::Value temp_coeff = 0.0,
                                               core::Value tag = core::Value());
  double IL() const { return number("IL"); }
  void set_IL(const core::Value& IL);
  void changeTemperatureAndSuns(std::optional<core::Value> temperature = std::nullopt,
                                std::optional<core::Value> Suns = std::nullopt);
  using CircuitElement::calc_I;
  std::vector<double> calc_I(const std::vector<double>& V) const override;
  std::vector<double> get_V_range() const override { return {0.0}; }
  void set_operating_point(std::optional<double> V, std::optional<double> I) override;
  std::optional<std::string> get_value_text() const override;
  std::optional<std::string> get_draw_func() const override { return "draw_CC_symbol"; }
  std::optional<std::string> text() const override;
  void post_init() override;

 protected:
  CurrentSource() = default;
  friend struct ClassTables;
};

class Resistor : public CircuitElement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<Resistor> create(core::Value cond = 1.0, core::Value tag = core::Value());
  double cond() const { return number("cond"); }
  void set_cond(const core::Value& cond);
  using CircuitElement::calc_I;
  std::vector<double> calc_I(const std::vector<double>& V) const override;
  std::vector<double> get_V_range() const override;
  std::optional<std::string> get_value_text() const override;
  std::optional<std::string> get_draw_func() const override { return "draw_resistor_symbol"; }
  std::optional<std::string> text() const override;

 protected:
  Resistor() = default;
  friend struct ClassTables;
};

// Base of the diodes. A plain Diode has no current formula of its own: the
// kernel evaluates it by its kind number.
class Diode : public CircuitElement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<Diode> create(core::Value I0 = 1e-15, core::Value n = 1,
                                       core::Value V_shift = 0, core::Value max_I = core::Value(),
                                       core::Value tag = core::Value(), core::Value temperature = 25);
  double I0() const { return number("I0"); }
  double n() const { return number("n"); }
  double VT() const { return number("VT"); }
  double V_shift() const { return number("V_shift"); }
  virtual void set_I0(const core::Value& I0);
  // n x VT x ln(max_I / I0) when I0 > 0, else 10.
  virtual double estimate_Voc(double max_I) const;
  virtual void changeTemperature(double temperature);
  // The diode grid: -1.1, -1.0, 0, then Voc x ln(k) / ln(M - 1) for k = 1, 2, ...
  // while k < M, with M = P x max_I / 0.2; shifted by V_shift.
  std::vector<double> get_V_range() const override;
  void post_init() override;

 protected:
  Diode() = default;
  void init_diode(const core::Value& I0, const core::Value& n, const core::Value& V_shift,
                  const core::Value& max_I, const core::Value& tag, const core::Value& temperature);
  std::vector<double> forward_grid() const;
  friend struct ClassTables;
};

class ForwardDiode : public Diode {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<ForwardDiode> create(core::Value I0 = 1e-15, core::Value n = 1,
                                              core::Value V_shift = 0,
                                              core::Value max_I = core::Value(),
                                              core::Value tag = core::Value(),
                                              core::Value temperature = 25);
  using CircuitElement::calc_I;
  std::vector<double> calc_I(const std::vector<double>& V) const override;
  std::optional<std::string> get_value_text() const override;
  std::optional<std::string> get_draw_func() const override { return "draw_forward_diode_symbol"; }
  std::optional<std::string> text() const override;

 protected:
  ForwardDiode() = default;
  friend struct ClassTables;
};

// Emits light that a neighbouring cell absorbs (photon coupling).
class PhotonCouplingDiode : public ForwardDiode {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<PhotonCouplingDiode> create(core::Value I0 = 1e-15, core::Value n = 1,
                                                     core::Value V_shift = 0,
                                                     core::Value max_I = core::Value(),
                                                     core::Value tag = core::Value(),
                                                     core::Value temperature = 25);
  std::optional<std::string> get_draw_func() const override { return "draw_LED_diode_symbol"; }
  std::optional<std::string> text() const override;

 protected:
  PhotonCouplingDiode() = default;
  friend struct ClassTables;
};

// Reverse breakdown: V_shift is the breakdown voltage.
class ReverseDiode : public Diode {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<ReverseDiode> create(core::Value I0 = 1e-15, core::Value n = 1,
                                              core::Value V_shift = 0,
                                              core::Value max_I = core::Value(),
                                              core::Value tag = core::Value(),
                                              core::Value temperature = 25);
  using CircuitElement::calc_I;
  std::vector<double> calc_I(const std::vector<double>& V) const override;
  std::vector<double> get_V_range() const override;
  std::optional<std::string> get_value_text() const override;
  std::optional<std::string> get_draw_func() const override { return "draw_reverse_diode_symbol"; }
  std::optional<std::string> text() const override;

 protected:
  ReverseDiode() = default;
  friend struct ClassTables;
};

// Intrinsic recombination (radiative and Auger) of a silicon base.
class Intrinsic_Si_diode : public ForwardDiode {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<Intrinsic_Si_diode> create(core::Value base_thickness = 0.018,
                                                    core::Value base_type = "n",
                                                    core::Value base_doping = 1e15,
                                                    core::Value area = 1.0,
                                                    core::Value temperature = 25,
                                                    core::Value max_I = core::Value(),
                                                    core::Value tag = core::Value());
  // The band-gap narrowing rows [excess carrier density cm-3, eV] copied at load.
  static const std::vector<std::array<double, 2>>& bandgap_narrowing_RT();
  static void set_bandgap_narrowing_RT(const core::Value& table);

  using CircuitElement::calc_I;
  std::vector<double> calc_I(const std::vector<double>& V) const override;
  void set_I0(const core::Value& I0) override;  // does nothing
  double estimate_Voc(double max_I) const override;
  void changeTemperature(double temperature) override;
  std::optional<std::string> get_value_text() const override;
  std::optional<std::string> text() const override { return std::string("Si Intrinsic Diode"); }
  void post_init() override;
  // base_thickness must be a positive finite number of cm: at construction and
  // through the object model (ValueError, nothing changed). A loaded file may
  // hold any number; such an element then fails its first solve (ValueError)
  // instead of reaching the kernel.
  void set_attr(const std::string& name, const core::Value& value) override;
  bool solver_param_row(SolverParams& out) const override;

 protected:
  Intrinsic_Si_diode() = default;
  friend struct ClassTables;
};

// Shorthand constructors.
std::shared_ptr<CurrentSource> IL(core::Value IL, core::Value Suns = 1.0, core::Value temperature = 25,
                                  core::Value temp_coeff = 0.0, core::Value tag = core::Value());
// A resistor of resistance R (conductance 1 / R); ZeroDivisionError for R = 0.
std::shared_ptr<Resistor> R(core::Value R, core::Value tag = core::Value());
std::shared_ptr<ForwardDiode> D(core::Value I0 = 1e-15, core::Value n = 1, core::Value V_shift = 0,
                                core::Value max_I = core::Value(), core::Value tag = core::Value(),
                                core::Value temperature = 25);
// Ideality 1 or 2 unless the caller gives n.
std::shared_ptr<ForwardDiode> D1(core::Value I0 = 1e-15, std::optional<core::Value> n = std::nullopt,
                                 core::Value V_shift = 0, core::Value max_I = core::Value(),
                                 core::Value tag = core::Value(), core::Value temperature = 25);
std::shared_ptr<ForwardDiode> D2(core::Value I0 = 1e-15, std::optional<core::Value> n = std::nullopt,
                                 core::Value V_shift = 0, core::Value max_I = core::Value(),
                                 core::Value tag = core::Value(), core::Value temperature = 25);
std::shared_ptr<PhotonCouplingDiode> Dpc(core::Value I0 = 1e-15, core::Value n = 1,
                                         core::Value V_shift = 0, core::Value max_I = core::Value(),
                                         core::Value tag = core::Value(), core::Value temperature = 25);
std::shared_ptr<ReverseDiode> Drev(core::Value I0 = 1e-15, core::Value n = 1, core::Value V_shift = 0,
                                   core::Value max_I = core::Value(), core::Value tag = core::Value(),
                                   core::Value temperature = 25);
std::shared_ptr<Intrinsic_Si_diode> Dintrinsic_Si(core::Value base_thickness = 0.018,
                                                  core::Value base_type = "n",
                                                  core::Value base_doping = 1e15,
                                                  core::Value area = 1.0, core::Value temperature = 25,
                                                  core::Value max_I = core::Value(),
                                                  core::Value tag = core::Value());

// ------------------------------------------------------------------ groups

class CircuitGroup : public CircuitComponent {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static GroupPtr create(std::vector<ComponentPtr> subgroups, core::Value connection = "series",
                         core::Value name = core::Value(), core::Value location = core::Value(),
                         core::Value rotation = 0, core::Value x_mirror = 1, core::Value y_mirror = 1,
                         core::Value extent = core::Value());

  std::string connection() const;
  bool is_series() const { return connection() == "series"; }
  // The children in order (TypeError when the list holds something else).
  std::vector<ComponentPtr> children() const;
  core::ListPtr subgroups_list() const;
  core::Value name() const { return get_attr("name"); }

  // The compile step: diagram extent, parents, element count, depth, current
  // bound and point budget.
  void compile();
  void post_init() override;

  using CircuitComponent::set_operating_point;
  void set_operating_point(std::optional<double> V, std::optional<double> I) override;
  // Exactly one of V and I (ValueError otherwise). The range guard widens the
  // diodes at most 5 times, then fails naming the point.
  void set_operating_point(std::optional<double> V, std::optional<double> I, bool refine_IV,
                           bool shallow = false, bool use_recursion = false);

  // Removes every element with that tag from the subtree; the removed elements
  // lose their parent and every derived list is rebuilt.
  void removeElementOfTag(const core::Value& tag);
  void set_temperature(double temperature);
  // Matches are instances of the class (subclasses too); a match is not searched further.
  std::vector<ComponentPtr> findElementType(const core::ClassInfo& type,
                                            const core::ClassInfo* stop_type = nullptr) const;
  // By name: a child whose own class has exactly that name.
  std::vector<ComponentPtr> findElementType(const std::string& type_name,
                                            const std::string* stop_type_name = nullptr) const;
  template <class T>
  std::vector<std::shared_ptr<T>> find_elements() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& c : findElementType(T::static_class())) out.push_back(std::static_pointer_cast<T>(c));
    return out;
  }

  std::optional<std::string> text() const override;
  // A class offering `from_circuitgroup` (a class attribute holding an operation
  // taking the group and keyword options) converts; others are refused.
  core::Value as_type(const core::ClassInfo& cls, const Options& options = {});
  GroupPtr tile_subgroups(std::optional<std::int64_t> rows = std::nullopt,
                          std::optional<std::int64_t> cols = std::nullopt, double x_gap = 0.0,
                          double y_gap = 0.0, bool turn = false, bool xflip = false,
                          bool yflip = false, bool col_wise_ordering = true);

  GroupPtr self_group() { return std::static_pointer_cast<CircuitGroup>(shared_from_this()); }

 protected:
  CircuitGroup() = default;
  // Stores the group fields and runs the compile step.
  void init_group(std::vector<ComponentPtr> subgroups, const core::Value& connection,
                  const core::Value& name, const core::Value& location, const core::Value& rotation,
                  const core::Value& x_mirror, const core::Value& y_mirror, const core::Value& extent);
  bool remove_tagged(const core::Value& tag, std::vector<ComponentPtr>& removed);
  friend struct ClassTables;
};

// ------------------------------------------------------------------ free operations

// Items that are non-atomic groups with this connection are replaced by their
// children (one level).
std::vector<ComponentPtr> flatten_connection(const std::vector<ComponentPtr>& items,
                                             const std::string& connection);
// Joins the items (lists and tuples contribute their items) in a new group.
GroupPtr connect(const std::vector<core::Value>& items, const std::string& connection = "series",
                 bool flatten_connection_ = false, const Options& options = {});
// The dynamic forms: items as values (lists and tuples contribute their items).
GroupPtr series_of_values(const std::vector<core::Value>& items, bool flatten_connection_ = false,
                          Options options = {});
GroupPtr parallel_of_values(const std::vector<core::Value>& items, bool flatten_connection_ = false,
                            Options options = {});
GroupPtr series(const std::vector<ComponentPtr>& items, bool flatten_connection_ = false,
                Options options = {});
GroupPtr parallel(const std::vector<ComponentPtr>& items, bool flatten_connection_ = false,
                  Options options = {});

// Join operators: a + b joins in series, a | b in parallel (flattening), a * k
// (or k * a) is a series of int(k) atomic copies, parallel_repeat(a, k) the
// parallel form (written a ** k where the language allows).
GroupPtr operator+(const ComponentPtr& a, const ComponentPtr& b);
GroupPtr operator|(const ComponentPtr& a, const ComponentPtr& b);
GroupPtr operator*(const ComponentPtr& a, double k);
GroupPtr operator*(double k, const ComponentPtr& a);
ComponentPtr& operator*=(ComponentPtr& a, double k);
GroupPtr parallel_repeat(const ComponentPtr& a, double k);
ComponentPtr& parallel_repeat_assign(ComponentPtr& a, double k);
// Dynamic forms: the operand types are checked (TypeError "unsupported operand ...").
core::Value join_values(const core::Value& a, const core::Value& b, const std::string& op);

// Layout helpers.
std::optional<std::array<double, 2>> get_extent(const std::vector<ComponentPtr>& items, bool center = true);
std::array<double, 2> get_circuit_diagram_extent(const std::vector<ComponentPtr>& items,
                                                 const std::string& connection);
void tile_elements(const std::vector<ComponentPtr>& items, std::optional<std::int64_t> rows = std::nullopt,
                   std::optional<std::int64_t> cols = std::nullopt, double x_gap = 0.0,
                   double y_gap = 0.0, bool turn = false, bool xflip = false, bool yflip = false,
                   bool col_wise_ordering = true);
ComponentPtr circuit_deepcopy(const CircuitComponent& component);
std::vector<ComponentPtr> find_subgroups_by_name(const CircuitGroup& group, const core::Value& name);
std::vector<ComponentPtr> find_subgroups_by_tag(const CircuitGroup& group, const core::Value& tag);

// Free operations of the module as callable values (for the statement language):
// connect, series, parallel, flatten_connection, the shorthand constructors,
// get_extent, get_circuit_diagram_extent, tile_elements, circuit_deepcopy,
// find_subgroups_by_name, find_subgroups_by_tag.
const core::OrderedMap<core::FunctionPtr>& circuit_model_functions();

}  // namespace quarnel
