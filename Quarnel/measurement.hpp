// Measurement records (module "Quarnel.measurement"): one measured
// characteristic of a device with its conditions, data rows, key parameters,
// simulated counterpart and unit errors; the measurement files; the operations
// on lists of records (selection, residual vectors, grouping, simulation); the
// folder reader and the Suns-Voc simulation of a cell.
//
// Records are artifacts. Every saved field lives in the object's field map
// (the artifact walk copies and saves it from there):
//   measurement_condition  Dict name -> number, text or none (ordered)
//   measurement_data       2-D float64 array, one row per data row
//   simulated_data         the same layout, or none before the first simulation
//   tag                    text or none ("do_not_fit" keeps it out of the fit)
//   fit_weight             Dict key -> number (a missing key weighs 1.0)
//   key_parameters, simulated_key_parameters, simulated_key_parameters_baseline
//                          Dict key -> double or 1-D float64 array
//   unit_errors            Dict key -> double
//   aux                    Dict ("filepath", "plot_offset")
//   measurement_time       date-time or none
//   data_rows              (Suns-Voc records only) list of row labels
// The owning device is the parent field `parent_device`, held weakly and never
// saved; a device that is cloned or loaded points its records back at itself.
//
// Curve convention of I-V records: row 0 voltage (V), row 1 current (A),
// current negative where the device delivers power.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Quarnel/artifact.hpp"
#include "Quarnel/device.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace quarnel {

class Measurement;
class IV_measurement;
class Light_IV_measurement;
class Dark_IV_measurement;
class Suns_Voc_measurement;
using MeasurementPtr = std::shared_ptr<Measurement>;
using MeasurementList = std::vector<MeasurementPtr>;
using DevicePtr = std::shared_ptr<Device>;

// Loads the module once (after the device module): registers the five record
// classes in the artifact class table under "Quarnel.measurement" and gives
// them their methods in the object model. Every record constructor runs it; a
// program that loads saved devices holding records before building any record
// calls it at start-up.
void load_measurement();

// ------------------------------------------------------------------ Measurement

class Measurement : public Artifact {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }

  // Arguments of the base construction; every one optional.
  struct Args {
    core::Value measurement_condition;  // a Dict, or none
    core::Value measurement_data;       // a 2-D table (array or nested lists), or none
    std::optional<std::string> json_filepath;
    DevicePtr device;
    core::Value key_parameters;  // a Dict, or none (then derived from the data)
    core::Value measurement_time;
  };
  // NotImplementedError "Measurement must be initialized with either
  // measurement_condition + measurement_data, or a json file to read from"
  // without a file path and without a condition map with data or key parameters.
  static MeasurementPtr create(const Args& args);

  // ---- class-level declarations
  // Key parameter names in residual order.
  virtual const std::vector<std::string>& keys() const;
  // Row labels written to files (empty when the class declares none).
  virtual std::vector<std::string> data_rows() const;
  // Fills `key_parameters` (entries replaced) from a data table and a condition
  // map; uses nothing of the record but its class.
  virtual void derive_key_parameters(const core::NDArray& data, core::Dict& key_parameters,
                                     const core::Dict& conditions) const;

  // ---- fields
  core::DictPtr measurement_condition() const;
  // The condition of that name, or nullopt.
  std::optional<core::Value> condition(const std::string& name) const;
  // The measured table as 2-D doubles (ValueError when the record holds none).
  core::NDArray measurement_data() const;
  bool has_simulated_data() const;
  core::NDArray simulated_data() const;  // ValueError when none
  core::Value tag() const;
  void set_tag(const core::Value& tag);
  core::DictPtr fit_weight() const;
  core::DictPtr key_parameters() const;
  core::DictPtr simulated_key_parameters() const;
  core::DictPtr simulated_key_parameters_baseline() const;
  core::DictPtr unit_errors() const;
  core::DictPtr aux() const;
  DevicePtr parent_device() const;
  void set_parent_device(const DevicePtr& device);

  // ---- unit errors
  // A given value is stored unchanged; otherwise |x| / 1000 for a number and
  // mean(|x|) x sqrt(size) / 1000 for an array (KeyError for a key without
  // key parameter).
  void set_unit_error(const std::string& key, std::optional<double> value = std::nullopt);
  // set_unit_error for every name of keys().
  virtual void set_unit_errors();

  // ---- simulation
  // Simulates the record on the device (default: parent_device). The base
  // class does nothing.
  virtual void simulate(DevicePtr device = nullptr);
  // simulated_key_parameters_baseline becomes a copy of simulated_key_parameters.
  void set_simulation_baseline();

  // ---- residuals
  // For each key in order: (a - b) / unit error x fit weight, element by
  // element; a side that lacks the key counts as zeros of the other side's
  // shape. A NaN on either side prints three diagnostic lines to standard
  // output and fails with a ValueError without message.
  std::vector<double> get_diff_vector(const core::Dict& first, const core::Dict* second = nullptr) const;
  std::vector<double> get_error_vector() const;         // measured - simulated
  std::vector<double> get_baseline_vector() const;      // baseline against zero
  std::vector<double> get_differential_vector() const;  // simulated - baseline

  // ---- files
  // exp_or_sim: "exp" (measured rows), "sim" (simulated rows), "both"; any
  // other text writes neither block. ASCII JSON with an indent of 4.
  void write_file(const std::string& filename, const std::string& exp_or_sim = "exp") const;
  // Conditions, measured and simulated rows, fit weights and tag as stored.
  virtual void read_file(const std::string& filename);

  // Text form: the text of the key_parameters map.
  std::string repr() const override;

  // Draws the record through the plotter the drawing package installs when it
  // loads (set_record_plotter); ImportError while none is installed. The
  // object model's `plot` is this operation.
  void plot() const;

  void validate_unpacked() const override;

 protected:
  Measurement() = default;
  // The base construction steps on an object that is already owned.
  void init_measurement(const Args& args);
  // Takes the members of a parsed measurement file.
  void apply_file_document(const core::Value& document);
  // The device a simulation runs on (ValueError when there is none).
  DevicePtr simulation_device(DevicePtr device) const;
  core::DictPtr dict_field(const std::string& name) const;
  friend struct MeasurementTables;
};

// ------------------------------------------------------------------ I-V records

// Arguments of the I-V record constructors.
struct IVMeasurementArgs {
  core::Value Suns;      // suns, or none
  core::Value IV_curve;  // 2 x N or N x 2 table, or none
  core::Value temperature = 25;
  core::OrderedMap<core::Value> measurement_cond_kwargs;  // extra conditions, in order
  core::Value IL;  // A, or none
  core::Value JL;  // A/cm2, or none
  std::optional<std::string> json_filepath;
  core::Value key_parameters;  // a Dict, or none
  DevicePtr device;
  core::Value measurement_time;
};

// The orientation rule of I-V tables: an N x 2 table (N >= 1; 2 x 2 included)
// is transposed to 2 x N, then the current row is negated when the current
// falls with the voltage. ValueError for a table that is not 2-D.
core::NDArray normalize_IV_table(const core::Value& IV_curve);

class IV_measurement : public Measurement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<IV_measurement> create(const IVMeasurementArgs& args);

  const std::vector<std::string>& keys() const override;  // Voc, Isc, Pmax
  std::vector<std::string> data_rows() const override;    // "Voltage(V)", "Current(A)"
  // Voc, Isc and Pmax of the bare table (linear interpolation, no refinement).
  void derive_key_parameters(const core::NDArray& data, core::Dict& key_parameters,
                             const core::Dict& conditions) const override;
  // set_temperature, then set_JL or set_IL with 1 sun, or set_Suns; build_IV;
  // the device's curve becomes simulated_data.
  void simulate(DevicePtr device = nullptr) override;

 protected:
  IV_measurement() = default;
  // Conditions "Suns", "IL", "JL", "temperature", then the extras.
  static core::DictPtr iv_conditions(const IVMeasurementArgs& args, core::DictPtr into = nullptr);
  // The base construction with an already oriented table. A record read from
  // a file must give its illumination (require_illumination).
  void init_iv(const IVMeasurementArgs& args, core::DictPtr conditions, core::Value table);
  // ValueError naming the file when "Suns", "IL" and "JL" are all null or missing.
  void require_illumination(const std::string& filename) const;
  friend struct MeasurementTables;
};

class Light_IV_measurement : public IV_measurement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<Light_IV_measurement> create(const IVMeasurementArgs& args);

 protected:
  Light_IV_measurement() = default;
  friend struct MeasurementTables;
};

class Dark_IV_measurement : public IV_measurement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  // `key_parameters` of the arguments is not used: a dark record always derives
  // its own. From arrays the condition "base_point" (lowest voltage of the
  // oriented table) comes first; a file must hold it.
  static std::shared_ptr<Dark_IV_measurement> create(const IVMeasurementArgs& args);

  const std::vector<std::string>& keys() const override;  // log_shunt_cond, I_bias
  // log_shunt_cond = log10(1 / Rshunt) with the shunt resistance from the slope
  // above "base_point"; I_bias = the current at base_point (lines extended).
  // Construction then raises the unit error of I_bias to 10^log_shunt_cond / 100
  // when it is smaller.
  void derive_key_parameters(const core::NDArray& data, core::Dict& key_parameters,
                             const core::Dict& conditions) const override;

 protected:
  Dark_IV_measurement() = default;
  friend struct MeasurementTables;
};

// ------------------------------------------------------------------ Suns-Voc records

struct SunsVocMeasurementArgs {
  // 1 + 2n rows: "Voc(V)", n rows "subcell {i} Suns", n rows "subcell {i} IL(A)".
  core::Value Suns_Isc_Voc_curve;
  core::Value temperature = 25;
  core::OrderedMap<core::Value> measurement_cond_kwargs;
  std::optional<std::string> json_filepath;
  DevicePtr device;
  core::Value measurement_time;
};

// Row labels of a Suns-Voc table of that many rows.
std::vector<std::string> suns_voc_row_labels(std::size_t rows);

class Suns_Voc_measurement : public Measurement {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<Suns_Voc_measurement> create(const SunsVocMeasurementArgs& args);

  const std::vector<std::string>& keys() const override;  // Voc
  std::vector<std::string> data_rows() const override;    // this record's labels
  // Voc: row 0 (one value per column).
  void derive_key_parameters(const core::NDArray& data, core::Dict& key_parameters,
                             const core::Dict& conditions) const override;
  // simulate_Suns_Voc with the measured Suns or light-current block.
  void simulate(DevicePtr device = nullptr) override;
  void read_file(const std::string& filename) override;

  // Number of sub-cells of a table of that many rows.
  static std::size_t subcell_count(std::size_t rows);

 protected:
  Suns_Voc_measurement() = default;
  void rebuild_data_rows();
  friend struct MeasurementTables;
};

// ------------------------------------------------------------------ lists of records

// Selection rule: (a) no class or an instance of it (subclasses included);
// (b) no include list, or a text tag that is in it; (c) no exclude list, or tag
// none, or a tag that is not in it.
struct MeasurementSelection {
  const core::ClassInfo* measurement_class = nullptr;
  std::optional<std::vector<std::string>> include_tags;
  std::optional<std::vector<std::string>> exclude_tags;

  bool selects(const Measurement& m) const;
  // Everything (the default of grouping, collation and simulation).
  static MeasurementSelection all() { return {}; }
  // The fit's default: every class, "do_not_fit" excluded.
  static MeasurementSelection fit_default();
};

// Each record's parent_device becomes the device, then the device's
// `measurements` field holds the list itself (shared with the caller).
void assign_measurements(Device& device, const core::ListPtr& measurements);
// The same with a new list of the records.
void assign_measurements(Device& device, const MeasurementList& measurements);
// The records of a device's `measurements` (AttributeError when it has none;
// TypeError for an item that is not a record).
MeasurementList device_measurements(const CircuitComponent& device);
// The records of a list value (TypeError for other items).
MeasurementList measurement_list(const core::Value& list);
core::ListPtr to_list(const MeasurementList& measurements);

void set_simulation_baseline(const MeasurementList& measurements);

// The residual vectors of the selected records, concatenated in list order.
std::vector<double> get_measurements_error_vector(
    const MeasurementList& measurements,
    const MeasurementSelection& selection = MeasurementSelection::fit_default());
std::vector<double> get_measurements_baseline_vector(
    const MeasurementList& measurements,
    const MeasurementSelection& selection = MeasurementSelection::fit_default());
std::vector<double> get_measurements_differential_vector(
    const MeasurementList& measurements,
    const MeasurementSelection& selection = MeasurementSelection::fit_default());

// Key parameters grouped for the dashboards: group key -> list of doubles. A
// group key is the key name, or the tuple (key name, condition values of the
// categories in order) when the record has any of the categories.
struct MeasurementGroups {
  core::DictPtr measured;
  core::DictPtr simulated;
  core::DictPtr x_axis;  // only with an x-axis condition, else nullptr
};
MeasurementGroups get_measurements_groups(const MeasurementList& measurements,
                                          const MeasurementSelection& selection = MeasurementSelection::all(),
                                          const std::vector<std::string>& categories = {},
                                          const std::optional<std::string>& optional_x_axis = std::nullopt,
                                          bool plot_offset = false);

// The selected records of each device, in device order.
MeasurementList collate_device_measurements(const std::vector<DevicePtr>& devices,
                                            const MeasurementSelection& selection = MeasurementSelection::all());
// Simulates every selected record on the device that holds it; with
// `show_progress` a progress bar "Simulating 1 Sun I-V" on standard error.
void simulate_device_measurements(const std::vector<DevicePtr>& devices,
                                  const MeasurementSelection& selection = MeasurementSelection::all(),
                                  bool show_progress = false);

// Reads every entry of the folder whose name ends in ".json", in the byte
// order of the names (not the file system's listing order). A file that fails prints "ERROR reading {filename}: {e}" on `out` and
// is skipped; records of other types are skipped silently. FileError when the
// folder cannot be listed.
MeasurementList get_measurements(const std::string& folder, std::ostream& out);
MeasurementList get_measurements(const std::string& folder);

// ------------------------------------------------------------------ Suns-Voc simulation

struct SunsVocSimulation {
  core::NDArray table;      // 1 + 2n rows: Voc, the Suns rows, the light-current rows
  std::vector<double> Voc;  // one per column
  // The single number for one column, else the list.
  core::Value Voc_value() const;
};

// The Suns-Voc series of a Cell or a MultiJunctionCell. `Suns` and `Iscs` are a
// number (n x 1), a 1-D array (one row) or an n x m table; the light currents
// take precedence; without either, 40 illuminations from 0.001 suns. A table
// whose row count is not the sub-cell count fails with a ValueError without
// message.
SunsVocSimulation simulate_Suns_Voc(CircuitGroup& cell, const std::optional<core::Value>& Suns = std::nullopt,
                                    const std::optional<core::Value>& Iscs = std::nullopt);

// Free operations of the module as callable values (for the statement language).
const core::OrderedMap<core::FunctionPtr>& measurement_functions();

// How Measurement::plot draws a record. The circuit package cannot depend on
// the drawing package, so the drawing package installs it when it loads; an
// empty function removes it.
using RecordPlotter = std::function<void(const Measurement& record)>;
void set_record_plotter(RecordPlotter plotter);

}  // namespace quarnel
