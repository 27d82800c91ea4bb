// The fitting core (module "Quarnel.data_fitting"): fit parameters and their
// collection, the comparison function of the solar-cell fit, the bounded,
// regularised Gauss-Newton step and the uncertainty analysis.
//
// Units. A parameter's `value` is its *stored* value: the decimal logarithm of
// the physical value when `is_log`, else the physical value itself. Bounds,
// windows, nominal values and the differential step `d_value` are all in
// stored units. The regression step works in units of each parameter's step:
// a step X moves a parameter from v to v + X x d.
//
// Both classes are artifacts. Their saved fields live in the object's field map
// (the artifact walk copies and saves them from there), in construction order:
//   Fit_Parameter   name, value, nominal_value, is_log, abs_min, abs_max,
//                   d_value, this_min, this_max, enabled, is_differential, aux
//   Fit_Parameters  fit_parameters (list of Fit_Parameter), is_differential, aux
// The device a collection writes into is its parent field `ref_sample`: held
// weakly, never saved or copied, so a clone has none until the caller sets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "Quarnel/artifact.hpp"
#include "Quarnel/device.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace quarnel {

class Fit_Parameter;
class Fit_Parameters;
using FitParameterPtr = std::shared_ptr<Fit_Parameter>;
using FitParametersPtr = std::shared_ptr<Fit_Parameters>;
using DevicePtr = std::shared_ptr<Device>;

// Loads the module once (after the device module): registers Fit_Parameter and
// Fit_Parameters in the artifact class table under "Quarnel.data_fitting" and
// gives them their methods in the object model. Every constructor runs it; a
// program that loads saved fit parameters before building any calls it first.
void load_data_fitting();

// ------------------------------------------------------------------ Fit_Parameter

class Fit_Parameter : public Artifact {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }

  // Without `nominal_value` the starting value is the nominal value; without
  // `d_value` the default step rule of set_d_value() applies. The window
  // starts unbounded, the parameter enabled and not displaced.
  static FitParameterPtr create(std::string name = "variable", double value = 0.0,
                                std::optional<double> nominal_value = std::nullopt,
                                std::optional<double> d_value = std::nullopt,
                                double abs_min = -std::numeric_limits<double>::infinity(),
                                double abs_max = std::numeric_limits<double>::infinity(),
                                bool is_log = false);

  // Names of the fields the class declares, in field order.
  static const std::vector<std::string>& field_names();
  static bool has_field(const std::string& name);

  // ---- fields (TypeError when a field is missing or of the wrong kind)
  std::string name() const;
  double value() const { return number("value"); }
  double nominal_value() const { return number("nominal_value"); }
  bool is_log() const { return flag("is_log"); }
  double abs_min() const { return number("abs_min"); }
  double abs_max() const { return number("abs_max"); }
  double d_value() const { return number("d_value"); }
  double this_min() const { return number("this_min"); }
  double this_max() const { return number("this_max"); }
  bool enabled() const { return flag("enabled"); }
  bool is_differential() const { return flag("is_differential"); }
  core::DictPtr aux() const;

  // Plain stores, no clamping.
  void set_value(double v) { fields_.set("value", v); }
  void set_nominal_value(double v) { fields_.set("nominal_value", v); }
  void set_enabled(bool on) { fields_.set("enabled", on); }
  void set_is_differential(bool on) { fields_.set("is_differential", on); }
  void set_window(double lo, double hi);

  // ---- operations
  // nominal_value := value.
  void set_nominal();
  // The physical value: v = value (+ d_value when displaced); 10^v for a log parameter.
  double get_parameter() const;
  // A given step is stored; else log10(2) for a log parameter, value / 100 otherwise.
  void set_d_value(std::optional<double> d_value = std::nullopt);
  // Window `order` decades around the value: [v - order, v + order] for a log
  // parameter, [v / 10^order, v x 10^order] otherwise (ends in ascending order).
  // Stores the order as aux "limit_order_of_mag".
  void limit_order_of_mag(double order = 1.0);
  // Window [v - delta, v + delta] (ends in ascending order).
  void limit_delta(double delta);
  // Effective bounds: max(this_min, abs_min) and min(this_max, abs_max).
  double get_min() const;
  double get_max() const;
  // Clamps nominal_value, then value, into [abs_min, abs_max] (raised first,
  // then lowered; a NaN compares false and stays).
  void check_max_min();

  // ---- attribute access of the collection's get and set
  // "min", "max": the effective bounds; "limit_order_of_mag": the aux entry or
  // NaN; otherwise the aux entry of that name, else the field, else NaN.
  core::Value get_attribute(const std::string& attribute) const;
  // Into the field of that name when the class declares one (checked and
  // converted: numbers to double, flags to bool), else into aux. No clamping.
  void set_attribute(const std::string& attribute, const core::Value& value);
  // The checked form a declared field stores (TypeError otherwise); other
  // attributes are returned unchanged.
  static core::Value checked_field_value(const std::string& attribute, const core::Value& value);

  // Declared fields through the object model are checked like set_attribute.
  void set_attr(const std::string& name, const core::Value& value) override;

 protected:
  Fit_Parameter() = default;
  double number(const char* field) const;
  bool flag(const char* field) const;
  friend struct FittingTables;
};

// ------------------------------------------------------------------ Fit_Parameters

// Names that select parameters: none selects by `enabled_only`; a list selects
// the parameters whose name is among them, enabled or not.
using NameSelection = std::optional<std::vector<std::string>>;

class Fit_Parameters : public Artifact {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }

  static FitParametersPtr create(std::vector<FitParameterPtr> parameters = {});
  // One default Fit_Parameter per name.
  static FitParametersPtr create_from_names(const std::vector<std::string>& names);

  // ---- fields
  // The parameters in collection order (TypeError for an item that is not a
  // Fit_Parameter).
  std::vector<FitParameterPtr> parameters() const;
  core::ListPtr parameter_list() const;
  bool is_differential() const;
  core::DictPtr aux() const;
  DevicePtr ref_sample() const;
  void set_ref_sample(const DevicePtr& sample);

  // ---- building
  // ref_sample := sample; subclasses also read starting values from it.
  virtual void initialize_from_sample(const DevicePtr& sample);
  void add_fit_parameter(const FitParameterPtr& parameter);
  // Every parameter of that name, or all when no name is given.
  void enable_parameter(const std::optional<std::string>& name = std::nullopt);
  void disable_parameter(const std::optional<std::string>& name = std::nullopt);
  // Removes the first parameter of that name (none: nothing happens).
  void delete_fit_parameter(const std::string& name);

  // ---- selection, get and set (always in collection order)
  std::vector<FitParameterPtr> select(const NameSelection& names = std::nullopt, bool enabled_only = true) const;
  // One value per selected parameter (see Fit_Parameter::get_attribute).
  std::vector<core::Value> get_values(const std::string& attribute, const NameSelection& names = std::nullopt,
                                      bool enabled_only = true) const;
  // The same as doubles (TypeError for a value that is not a number).
  std::vector<double> get_vector(const std::string& attribute, const NameSelection& names = std::nullopt,
                                 bool enabled_only = true) const;
  // The single value when exactly one parameter is selected, else a list.
  core::Value get(const std::string& attribute, const NameSelection& names = std::nullopt,
                  bool enabled_only = true) const;
  // A list or 1-D array gives the k-th selected parameter its k-th value (IndexError
  // when it holds fewer values than parameters are selected); any other value is
  // repeated. Then each receiver's check_max_min runs. Nothing is assigned when a
  // value is refused.
  void set(const std::string& attribute, const core::Value& values, const NameSelection& names = std::nullopt,
           bool enabled_only = true);
  void set(const std::string& attribute, const std::vector<double>& values,
           const NameSelection& names = std::nullopt, bool enabled_only = true);
  // set of "value", then of "nominal_value", with the same values and selection.
  void initialize(const core::Value& values, const NameSelection& names = std::nullopt, bool enabled_only = true);
  void initialize(const std::vector<double>& values, const NameSelection& names = std::nullopt,
                  bool enabled_only = true);

  // ---- per-parameter operations on every parameter
  void set_nominal();
  void set_d_value();
  // An order that is not a number (or NaN) counts as 1.0.
  void limit_order_of_mag(const core::Value& order = 1.0);

  // Marks the which-th parameter (counted from 0 over the enabled ones, or over
  // all with `enabled_only` false) as displaced; -1 (any negative) clears every
  // displacement. IndexError, with nothing changed, when there is no which-th.
  void set_differential(std::int64_t which = -1, bool enabled_only = true);

  // name -> physical value of every parameter, in collection order.
  core::DictPtr get_parameters() const;
  std::size_t num_of_parameters() const;
  std::size_t num_of_enabled_parameters() const;

  // ---- hooks for subclasses: empty here
  // Writes the physical values into ref_sample.
  virtual void apply_to_ref(const core::DictPtr& aux = nullptr);
  virtual void apply_to_device(const DevicePtr& device);

  // Text form: the text of the get_parameters map.
  std::string repr() const override;
  void validate_unpacked() const override;

 protected:
  Fit_Parameters() = default;
  // The fields of a new collection, in their order.
  void init_fields(std::vector<FitParameterPtr> parameters);
  friend struct FittingTables;
};

// ------------------------------------------------------------------ comparison function

// The result of one evaluation: after an evaluation without displacement
// `error_vector`, `baseline_vector` and `measurement_samples`; after one with a
// displaced parameter `differential_vector` alone. `fit_parameters` is an
// optional copy of the collection that a comparison function may hand back.
struct Comparison_Output {
  std::optional<std::vector<double>> error_vector;
  std::optional<std::vector<double>> baseline_vector;
  std::optional<std::vector<double>> differential_vector;
  std::optional<core::Value> measurement_samples;
  FitParametersPtr fit_parameters;

  // The map form: only the entries that are present, in the order above.
  core::DictPtr to_dict() const;
  // From the map form (TypeError for entries of the wrong kind).
  static Comparison_Output from_value(const core::Value& value);
};

// The devices of a samples value: a device, or a list or tuple of devices.
std::vector<DevicePtr> sample_devices(const core::Value& samples);

// Writes the parameter values into the device (apply_to_ref with `aux`),
// simulates every record of the samples on its own device and gathers the
// residual vectors (records tagged "do_not_fit" left out). Without fit
// parameters, or with none displaced, every record stores its baseline first.
Comparison_Output compare_experiments_to_simulations(const FitParametersPtr& fit_parameters,
                                                     const core::Value& measurement_samples,
                                                     const core::DictPtr& aux = nullptr);

// ------------------------------------------------------------------ regression step

// One bounded, regularised Gauss-Newton step for the enabled parameters.
// M: m x n sensitivity matrix (column j: the change of the residuals when
// enabled parameter j alone moves by its step); Y: the m residuals. Options
// from `aux`: "alpha" (1e-05), "regularization_method" (0: damping, 1: pull
// toward the nominal values) and "limit_order_of_mag" (re-centres every window
// first when present and true). Parameters that leave their window or hard
// bounds are pinned at their effective bound and the others solved again with
// the pinned part subtracted from Y. The new values are set (clamped into the
// hard bounds) and returned.
//
// Refuses with ValueError: M whose shape does not match Y and the enabled
// parameters, non-finite entries of M or Y, an enabled parameter whose step is
// zero or not finite, an unknown method, a singular normal matrix ("Singular
// matrix"), and a step that would leave no parameter free.
std::vector<double> linear_regression(const Eigen::MatrixXd& M, const Eigen::VectorXd& Y,
                                      Fit_Parameters& fit_parameters, const core::DictPtr& aux = nullptr);

struct UncertaintyResult {
  std::vector<double> resolution;  // per column of M, in units of the column's step
  std::vector<double> error;
};

// From the singular value decomposition M = U S V^T: error_j =
// sqrt(sum_k P_k / S_k^2 x V^T_kj^2) with P_k = sum_i Y_i^2 U_ik^2, and
// resolution_j = sqrt(sum_k V^T_kj^2 / S_k^2), the sums over the singular
// values above the rank tolerance max(m, n) x machine epsilon x the largest one
// (smaller ones count as zero). A parameter whose column of M is at or below
// that tolerance lies in the null space and gets infinite entries. ValueError when M has fewer rows than columns,
// when Y does not have one entry per row, or for non-finite entries.
UncertaintyResult uncertainty_analysis(const Eigen::MatrixXd& M, const Eigen::VectorXd& Y);

// ------------------------------------------------------------------ value boundary

// M from a 2-D array or nested lists of numbers; Y from a 1-D array, a list of
// numbers or an m x 1 table (ValueError or TypeError otherwise).
Eigen::MatrixXd matrix_from_value(const core::Value& M, const std::string& what = "M");
Eigen::VectorXd vector_from_value(const core::Value& Y, const std::string& what = "Y");

// Free operations of the module as callable values: Fit_Parameter,
// Fit_Parameters, compare_experiments_to_simulations, linear_regression and
// uncertainty_analysis.
const core::OrderedMap<core::FunctionPtr>& data_fitting_functions();

}  // namespace quarnel
