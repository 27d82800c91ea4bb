/*
 * Turns measured curves and their conditions, given as arguments or read from JSON files, into
 * records that can be compared with a simulated device. Building a record sets its fields, then
 * derives the key parameters from the data, then the unit errors from the key parameters, so that
 * order has to stay. Simulating a record writes a second table and a second set of key parameters
 * next to the measured ones; the residual vectors are differences of two such sets, divided by the
 * unit errors and multiplied by the fit weights. Free functions do the same over lists of records
 * picked by class and tag. The tables at the end offer the classes and functions to callers that
 * pass dynamic values; the classes must be registered by load_measurement before a record is made.
 */
#include "Quarnel/measurement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "Quarnel/device_analysis.hpp"
#include "Quarnel/object_model_helpers.hpp"
#include "Quarnel/utilities.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"

namespace quarnel {

using core::Dict;
using core::DictPtr;
using core::NDArray;
using namespace object_model;

namespace {

// The class tables are created under this name and class_arg looks classes up under it, so both
// sides must keep using the one constant.
constexpr const char* kModule = "Quarnel.measurement";
// Marks the half of a Suns-Voc table that was not given. simulate_Suns_Voc fills that half with it
// and then tests for NaN to decide whether a point is driven by Suns or by light current.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- tables

// A 2-D table of doubles from an array or from nested lists of numbers.
NDArray to_table(const Value& v, const std::string& what) {
  // An array must already have two dimensions; a flat one is refused here, not taken as a single
  // row. Callers that accept flat input, such as series_table, build the row themselves.
  if (v.is_array()) {
    const NDArray& a = *v.as_array();
    if (a.ndim() != 2)
      throw core::ValueError(what + " must be a 2-D table, got " + std::to_string(a.ndim()) + " dimensions");
    // Tested ahead of the conversion below, so that a complex table is refused and never reaches
    // astype.
    if (a.dtype() == core::DType::Complex128) throw core::TypeError(what + " must hold real numbers");
    return a.dtype() == core::DType::Float64 ? a : a.astype(core::DType::Float64);
  }
  // Nested input may mix row kinds: one row can be a 1-D array and the next a list, since each row
  // is first flattened to doubles on its own.
  if (!(v.is_list() || v.is_tuple())) throw core::TypeError(what + " must be a 2-D table, got " + v.type_name());
  const auto& rows = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
  std::vector<double> values;
  std::size_t cols = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Value& row = rows[r];
    std::vector<double> items;
    if (row.is_array()) {
      const NDArray& a = *row.as_array();
      if (a.ndim() != 1) throw core::ValueError(what + " must be a 2-D table");
      for (std::size_t i = 0; i < a.size(); ++i) items.push_back(a.get_double(i));
    } else if (row.is_list() || row.is_tuple()) {
      for (const Value& x : row.is_list() ? row.as_list()->items : row.as_tuple()->items) {
        if (!(x.is_int() || x.is_float())) throw core::TypeError(what + " must hold numbers only, got " + x.type_name());
        items.push_back(x.as_double());
      }
    } else {
      throw core::ValueError(what + " must be a 2-D table");
    }
    // The first row fixes the width. For [[1, 2], [3]] cols becomes 2, and the second row throws
    // because it holds one number.
    if (r == 0) cols = items.size();
    if (items.size() != cols) throw core::ValueError("the rows of " + what + " must be of equal length");
    values.insert(values.end(), items.begin(), items.end());
  }
  // The values lie row after row, which row_of and the index sums elsewhere rely on. An empty
  // outer list ends here as a table of shape 0 x 0, without an error, so callers that need points
  // check for them.
  return NDArray(std::move(values), {rows.size(), cols});
}

// Gives 0 for anything but a 2-D array, so a default-constructed or flat array counts as having no
// rows and shape() is not indexed out of range.
std::size_t rows_of(const NDArray& t) { return t.ndim() == 2 ? t.shape()[0] : 0; }
std::size_t cols_of(const NDArray& t) { return t.ndim() == 2 ? t.shape()[1] : 0; }

// The table must hold Float64 values, as to_table returns them, and r must be below rows_of(t),
// which is not checked here. With 3 columns, row 2 is the elements 6 to 8.
std::vector<double> row_of(const NDArray& t, std::size_t r) {
  const std::size_t cols = cols_of(t);
  const auto& v = t.f64();
  return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(r * cols),
                             v.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
}

// Rows first..last-1 of a table as a new table.
NDArray row_block(const NDArray& t, std::size_t first, std::size_t last) {
  // The range is half open and first must not exceed last: the row count last - first is unsigned
  // and would wrap around.
  const std::size_t cols = cols_of(t);
  std::vector<double> values;
  for (std::size_t r = first; r < last; ++r) {
    auto row = row_of(t, r);
    values.insert(values.end(), row.begin(), row.end());
  }
  return NDArray(std::move(values), {last - first, cols});
}

// Wraps the array in a shared pointer, the form in which a Value carries one. Taking the argument
// by value lets callers move a finished table in without copying its numbers.
Value array_value(NDArray a) { return std::make_shared<NDArray>(std::move(a)); }

// ---------------------------------------------------------------- key parameters

// A key parameter as a flat vector of doubles (a number is one element).
std::vector<double> key_values(const Value& v, const std::string& name) {
  // A number becomes a vector of length one, so get_diff_vector can treat scalar parameters such
  // as Voc of an I-V record and array ones such as Voc of a Suns-Voc record alike.
  if (v.is_int() || v.is_float() || v.is_bool()) return {v.as_double()};
  if (v.is_array()) {
    const NDArray& a = *v.as_array();
    std::vector<double> out(a.size());
    // Elements are read by flat index, so an array with more than one dimension is accepted and
    // loses its shape.
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a.get_double(i);
    return out;
  }
  if (v.is_list() || v.is_tuple()) {
    std::vector<double> out;
    for (const Value& x : v.is_list() ? v.as_list()->items : v.as_tuple()->items) {
      if (!x.is_number()) throw core::TypeError("key parameter '" + name + "' must hold numbers, got " + x.type_name());
      out.push_back(x.as_double());
    }
    return out;
  }
  throw core::TypeError("key parameter '" + name + "' must be a number or an array, got " + v.type_name());
}

// Decides in set_unit_error between the formula for one number and the one for a vector. An array
// of one element is not a scalar here, though both formulas give the same result for it.
bool is_scalar_number(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }

IVTable iv_table_of(const NDArray& data) {
  // A 2 x 0 table has the right number of rows but no point to read a voltage or current from, so
  // it is stopped with a clear message ahead of the conversion.
  if (data.ndim() == 2 && data.shape()[0] == 2 && data.shape()[1] == 0)
    throw core::ValueError("an I-V table needs at least one point");
  return IVTable::from_ndarray(data);
}

// ---------------------------------------------------------------- devices

Value call_on(CircuitComponent& device, const std::string& method, std::vector<Value> args) {
  // Looks the method up by its name on the object instead of calling a C++ member, with positional
  // arguments only.
  core::CallArgs call;
  call.positional = std::move(args);
  return device.call_method(method, call);
}

// What simulating a record changes on its device besides the curve: the
// light of every current source (its reference light current, reference Suns
// and temperature, its Suns, temperature and light current), the Suns of the
// device and of its cells, and the device's temperature. A record leaves all
// of it as it found it, so that no record runs at the light or temperature of
// the one simulated before it (the folder's order would decide the result).
class DeviceConditions {
 public:
  // Takes the snapshot, so it must be built before the first change to the device. The device has
  // to outlive this object, which keeps a reference to it and plain pointers to its cells.
  explicit DeviceConditions(CircuitGroup& device) : device_(device) {
    temperature_ = field_value(device, "temperature");
    for (const auto& s : device.find_elements<CurrentSource>()) {
      SourceState st{s, {}};
      for (std::size_t k = 0; k < kSourceFields.size(); ++k) st.values[k] = field_value(*s, kSourceFields[k]);
      sources_.push_back(std::move(st));
    }
    // The device's own Suns and those of its cells are saved as separate entries, because restore
    // writes the fields one by one and does not rely on a setter that passes the value down.
    suns_.emplace_back(&device, field_value(device, "Suns"));
    for (const auto& c : device.find_elements<Cell>()) suns_.emplace_back(c.get(), field_value(*c, "Suns"));
  }
  DeviceConditions(const DeviceConditions&) = delete;
  DeviceConditions& operator=(const DeviceConditions&) = delete;

  // Puts back what changed; a curve is cleared only where something did.
  void restore() {
    // The temperature goes back through the device's method, and ahead of the sources: whatever
    // that call alters in the saved source fields is then found by the comparison below and put
    // back too.
    if (temperature_ && field_value(device_, "temperature") != temperature_)
      call_on(device_, "set_temperature", {*temperature_});
    for (SourceState& st : sources_) {
      bool changed = false;
      for (std::size_t k = 0; k < kSourceFields.size(); ++k) {
        const std::optional<Value> now = field_value(*st.source, kSourceFields[k]);
        // A field that did not exist when the snapshot was taken has nothing to go back to and is
        // left alone. Equal values are skipped so that changed stays false for an untouched
        // source.
        if (now == st.values[k] || !st.values[k]) continue;
        st.source->fields().set(kSourceFields[k], *st.values[k]);
        changed = true;
      }
      if (changed) st.source->null_IV();
    }
    for (auto& [group, suns] : suns_)
      if (suns && field_value(*group, "Suns") != suns) group->fields().set("Suns", *suns);
  }

 private:
  // The position in this list is also the index into SourceState::values, in the constructor and
  // in restore. A field added here is saved and restored with no other change.
  static constexpr std::array<const char*, 6> kSourceFields{"refIL", "refSuns", "refT", "Suns", "T", "IL"};
  struct SourceState {
    std::shared_ptr<CurrentSource> source;
    std::array<std::optional<Value>, kSourceFields.size()> values;
  };
  // No value means that the component has no such field, which differs from a field that holds
  // None: restore puts a saved None back but skips a missing field. The result is a copy, so it
  // does not depend on the pointer from find staying valid after a later set.
  static std::optional<Value> field_value(const CircuitComponent& c, const char* name) {
    const Value* v = c.fields().find(name);
    return v ? std::optional<Value>(*v) : std::nullopt;
  }

  CircuitGroup& device_;
  std::optional<Value> temperature_;
  std::vector<SourceState> sources_;
  // Plain pointers that own nothing; the groups are the device itself and cells found in it, so
  // the device's structure must not be changed while the snapshot is in use.
  std::vector<std::pair<CircuitGroup*, std::optional<Value>>> suns_;
};

// Restores the device's conditions when the simulation ends, failure included.
class ConditionsGuard {
 public:
  // Place it ahead of the first change to the device. The successful path then calls restore
  // itself, and the destructor only acts when an exception cut that path short.
  explicit ConditionsGuard(CircuitGroup& device) : saved_(device) {}
  ConditionsGuard(const ConditionsGuard&) = delete;
  ConditionsGuard& operator=(const ConditionsGuard&) = delete;
  // A failure here reaches the caller, unlike one in the destructor. done_ is set only after the
  // work succeeded, so if this throws, the destructor tries once more and swallows what that
  // attempt throws.
  void restore() {
    saved_.restore();
    done_ = true;
  }
  ~ConditionsGuard() {
    if (done_) return;
    // The destructor may run while another exception is on its way; letting a second one out would
    // end the program.
    try {
      saved_.restore();
    } catch (...) {
      // The simulation's own failure is the one that travels.
    }
  }

 private:
  DeviceConditions saved_;
  bool done_ = false;
};

// ---------------------------------------------------------------- files

Value data_rows_document(const NDArray& table, const std::vector<std::string>& labels, const char* what) {
  // The number of labels decides how many rows are written, and the label at position i names
  // table row i. Too few table rows is an error; it is found while the document is still in
  // memory.
  auto rows = core::make_list();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i >= rows_of(table))
      throw core::ValueError(std::string("the ") + what + " table has fewer rows than its " +
                             std::to_string(labels.size()) + " row labels");
    auto entry = core::make_dict();
    entry->set("row_name", labels[i]);
    entry->set("data", doubles_list(row_of(table, i)));
    rows->items.emplace_back(entry);
  }
  return rows;
}

// The rows of a measurement file's data block, stacked.
NDArray data_rows_table(const Value& block, const std::string& member) {
  if (!block.is_list()) throw core::TypeError("\"" + member + "\" must be a list of rows, got " + block.type_name());
  auto rows = core::make_list();
  for (const Value& entry : block.as_list()->items) {
    if (!entry.is_dict()) throw core::TypeError("the rows of \"" + member + "\" must be objects, got " + entry.type_name());
    // Only "data" is read. The row_name that data_rows_document writes is ignored, so the position
    // of an entry in the list, not its label, decides which table row it becomes.
    const Value& data = entry.as_dict()->at("data");
    if (!data.is_list()) throw core::TypeError("\"data\" of \"" + member + "\" must be a list, got " + data.type_name());
    // The rows are passed on unconverted, since to_table already checks that they are numbers and
    // of equal length, and its messages then carry the member's name.
    rows->items.push_back(data);
  }
  return to_table(Value(rows), "\"" + member + "\"");
}

std::string join_path(const std::string& folder, const std::string& name) {
  // Avoids a doubled slash: "a/" and "a" both give "a/x.json" for x.json, and an empty folder
  // gives the bare name.
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

// ------------------------------------------------------------------ Measurement

MeasurementPtr Measurement::create(const Args& args) {
  // Construction has two steps because init_measurement calls virtual methods (read_file,
  // derive_key_parameters, keys). From within a base constructor these would run the base versions
  // and not those of the record's class.
  load_measurement();
  auto m = std::shared_ptr<Measurement>(new Measurement());
  m->init_measurement(args);
  return m;
}

const std::vector<std::string>& Measurement::keys() const {
  // The base class has no key parameters, so its unit errors and its residual vectors stay empty.
  // The list is static because a reference to it is returned.
  static const std::vector<std::string> none;
  return none;
}

// No labels means that write_file refuses to write a table for this class.
std::vector<std::string> Measurement::data_rows() const { return {}; }

void Measurement::derive_key_parameters(const NDArray&, Dict&, const Dict&) const {}

void Measurement::init_measurement(const Args& args) {
  // aux comes first because the file branch stores the path in it.
  fields_.set("aux", core::make_dict());
  const bool has_condition = !args.measurement_condition.is_none();
  if (args.json_filepath) {
    aux()->set("filepath", *args.json_filepath);
    // These defaults must be set before the file is read: apply_file_document sets simulated_data,
    // fit_weight and tag only when the file has them, and a default set afterwards would wipe out
    // what was read. A given path also wins over a condition and data passed with it.
    fields_.set("simulated_data", Value());
    fields_.set("tag", Value());
    fields_.set("fit_weight", core::make_dict());
    read_file(*args.json_filepath);
  } else if (has_condition && (!args.measurement_data.is_none() || !args.key_parameters.is_none())) {
    if (!args.measurement_condition.is_dict())
      throw core::TypeError("measurement_condition must be a map, got " + args.measurement_condition.type_name());
    fields_.set("measurement_condition", args.measurement_condition);
    // Data may be missing only when key parameters were given, as the branch condition demands.
    // The derivation further down, which needs the data, is then not reached.
    fields_.set("measurement_data", args.measurement_data.is_none()
                                        ? Value()
                                        : array_value(to_table(args.measurement_data, "measurement_data")));
    fields_.set("simulated_data", Value());
    fields_.set("tag", Value());
    fields_.set("fit_weight", core::make_dict());
  } else {
    throw core::NotImplementedError(
        "Measurement must be initialized with either measurement_condition + measurement_data, or a json "
        "file to read from");
  }
  // All four maps start empty and exist from here on, so the accessors built on dict_field find
  // them; the simulated pair stays empty until simulate and set_simulation_baseline fill it.
  fields_.set("key_parameters", core::make_dict());
  fields_.set("simulated_key_parameters", core::make_dict());
  fields_.set("simulated_key_parameters_baseline", core::make_dict());
  fields_.set("unit_errors", core::make_dict());
  set_parent_device(args.device);
  fields_.set("measurement_time", args.measurement_time);
  if (!args.key_parameters.is_none()) {
    // A given map replaces the derivation completely. It must hold an entry for each name in
    // keys(), since set_unit_errors below looks them all up.
    if (!args.key_parameters.is_dict())
      throw core::TypeError("key_parameters must be a map, got " + args.key_parameters.type_name());
    fields_.set("key_parameters", args.key_parameters);
  } else {
    // The accessor hands out the map stored in the field, so the derivation fills the record's own
    // key parameters in place.
    derive_key_parameters(measurement_data(), *key_parameters(), *measurement_condition());
  }
  // Has to come last, since the errors are computed from the key parameters set just above.
  set_unit_errors();
}

DictPtr Measurement::dict_field(const std::string& name) const {
  // Backs the map accessors below. They return the record's own map and not a copy, so writing
  // through the pointer changes the record. A missing field and a field of the wrong kind give
  // different errors.
  const Value* v = fields_.find(name);
  if (!v) throw core::AttributeError("'" + class_info().qualname + "' object has no attribute '" + name + "'");
  if (!v->is_dict()) throw core::TypeError("'" + name + "' must be a map, got " + v->type_name());
  return v->as_dict();
}

DictPtr Measurement::measurement_condition() const { return dict_field("measurement_condition"); }
DictPtr Measurement::fit_weight() const { return dict_field("fit_weight"); }
DictPtr Measurement::key_parameters() const { return dict_field("key_parameters"); }
DictPtr Measurement::simulated_key_parameters() const { return dict_field("simulated_key_parameters"); }
DictPtr Measurement::simulated_key_parameters_baseline() const {
  return dict_field("simulated_key_parameters_baseline");
}
DictPtr Measurement::unit_errors() const { return dict_field("unit_errors"); }
DictPtr Measurement::aux() const { return dict_field("aux"); }

std::optional<Value> Measurement::condition(const std::string& name) const {
  // No value means that the name is absent; a name stored with None comes back as a Value holding
  // None. Callers that treat the two alike must test for both.
  const Value* v = measurement_condition()->find(Value(name));
  if (!v) return std::nullopt;
  return *v;
}

NDArray Measurement::measurement_data() const {
  // A record built from key parameters alone holds None here, and asking for its data throws. The
  // table is checked and converted again on each call, so keep the result in a variable when it is
  // used repeatedly.
  const Value* v = fields_.find("measurement_data");
  if (!v || v->is_none()) throw core::ValueError("the measurement holds no measured data");
  return to_table(*v, "measurement_data");
}

bool Measurement::has_simulated_data() const {
  // A missing field and one holding None both count as not simulated.
  const Value* v = fields_.find("simulated_data");
  return v && !v->is_none();
}

NDArray Measurement::simulated_data() const {
  if (!has_simulated_data()) throw core::ValueError("the measurement holds no simulated data");
  return to_table(*fields_.find("simulated_data"), "simulated_data");
}

Value Measurement::tag() const {
  const Value* v = fields_.find("tag");
  return v ? *v : Value();
}

void Measurement::set_tag(const Value& tag) { fields_.set("tag", tag); }

// Gives null when there is no parent and also when the parent is not a Device, so callers have one
// case to test.
DevicePtr Measurement::parent_device() const { return std::dynamic_pointer_cast<Device>(parent_pointer()); }

void Measurement::set_parent_device(const DevicePtr& device) { set_parent_pointer(device); }

// ---- unit errors

void Measurement::set_unit_error(const std::string& key, std::optional<double> value) {
  // A given error is stored as it is. Without one, the error is worked out from the measured key
  // parameter, which must exist.
  if (value) {
    unit_errors()->set(Value(key), *value);
    return;
  }
  const Value& kp = key_parameters()->at(Value(key));
  double error;
  if (is_scalar_number(kp)) {
    // One thousandth of the value: a Voc of 0.7 gets 0.0007, so a deviation of 0.1 % gives a
    // residual of 1.
    error = std::fabs(kp.as_double()) / 1000;
  } else {
    const std::vector<double> v = key_values(kp, key);
    double sum = 0;
    for (double x : v) sum += std::fabs(x);
    const double n = static_cast<double>(v.size());
    // The mean size times sqrt(n) / 1000. Four values of 0.6 give 0.6 * 2 / 1000 = 0.0012; if all
    // four are off by 0.1 % (0.0006), the residuals are 0.5 each and their squares add up to 1, as
    // for a single number. A long curve thus weighs no more in a sum of squares than a scalar.
    error = sum / n * std::sqrt(n) / 1000;
  }
  unit_errors()->set(Value(key), error);
}

void Measurement::set_unit_errors() {
  // Works the errors out afresh for all keys, which overwrites values set by hand through
  // set_unit_error.
  for (const std::string& key : keys()) set_unit_error(key);
}

// ---- simulation

DevicePtr Measurement::simulation_device(DevicePtr device) const {
  // A device passed by the caller wins over the record's parent, so a record can be simulated on a
  // device it does not belong to. The result is never null: with neither, this throws.
  if (!device) device = parent_device();
  if (!device) throw core::ValueError(class_info().qualname + ".simulate needs a device: none was given and the "
                                                              "measurement has no parent_device");
  return device;
}

// The base class has nothing to simulate and leaves the record unchanged, so lists that contain
// plain records can still be simulated as a whole.
void Measurement::simulate(DevicePtr) {}

void Measurement::set_simulation_baseline() {
  // Copies the map. simulate writes its results into simulated_key_parameters in place, so a
  // shared map would make the baseline follow each new simulation and the differential vector
  // would be zero.
  fields_.set("simulated_key_parameters_baseline", std::make_shared<Dict>(*simulated_key_parameters()));
}

// ---- residuals

std::vector<double> Measurement::get_diff_vector(const Dict& first, const Dict* second) const {
  // The result is laid out in the order of keys(), each key giving as many entries as the longer
  // of its two sides. A null second map means that all its values are missing.
  std::vector<double> out;
  const DictPtr weights = fit_weight();
  const DictPtr errors = unit_errors();
  for (const std::string& name : keys()) {
    const Value key(name);
    const Value* w_value = weights->find(key);
    // A key without a fit weight counts with weight 1, so the weight map only needs the
    // exceptions.
    const double w = w_value ? to_number(*w_value, "fit_weight of " + name) : 1.0;
    const Value* fa = first.find(key);
    const Value* sb = second ? second->find(key) : nullptr;
    // One missing side can be replaced by zeros of the right length, but with both missing there
    // is no length to go by.
    if (!fa && !sb) throw core::KeyError(core::repr(key));
    // A missing side is the other side times zero (so an infinity there gives NaN).
    auto times_zero = [](std::vector<double> v) {
      for (double& x : v) x *= 0.0;
      return v;
    };
    const std::vector<double> a = fa ? key_values(*fa, name) : times_zero(key_values(*sb, name));
    const std::vector<double> b = sb ? key_values(*sb, name) : times_zero(key_values(*fa, name));
    const auto has_nan = [](const std::vector<double>& v) {
      return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    };
    // One NaN would spoil any sum taken over the residuals, so the vector is given up as a whole.
    // The class, the measured key parameters and the simulated table are printed first, to show
    // which record it was.
    if (has_nan(a) || has_nan(b)) {
      std::cout << class_info().qualname << '\n'
                << core::repr(Value(key_parameters())) << '\n'
                << (has_simulated_data() ? core::repr(convert_ndarrays_to_lists(*fields_.find("simulated_data")))
                                         : std::string("None"))
                << std::endl;
      throw core::ValueError("");
    }
    // Lengths must agree, or one of them must be 1 and is then repeated: 5 against 1 gives five
    // residuals, 5 against 3 throws.
    if (a.size() != b.size() && a.size() != 1 && b.size() != 1)
      throw core::ValueError("operands could not be broadcast together with shapes (" + std::to_string(a.size()) +
                             ",) (" + std::to_string(b.size()) + ",)");
    const double unit_error = to_number(errors->at(key), "unit error of " + name);
    const std::size_t n = std::max(a.size(), b.size());
    // Needed even after the length check: sizes 1 and 0 pass it with n = 1, and the loop would
    // then read the first element of an empty vector.
    if (a.empty() || b.empty()) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = a[a.size() == 1 ? 0 : i];
      const double y = b[b.size() == 1 ? 0 : i];
      // With 0.70 measured, 0.69 simulated and a unit error of 0.0007 this gives about 14.3; a fit
      // weight of 2 doubles it to about 28.6.
      out.push_back((x - y) / unit_error * w);
    }
  }
  return out;
}

std::vector<double> Measurement::get_error_vector() const {
  // Measured minus simulated. Before the first simulation the simulated map is empty and counts as
  // zero, so a positive scalar with its default unit error and weight gives 1000.
  const DictPtr sim = simulated_key_parameters();
  return get_diff_vector(*key_parameters(), sim.get());
}

std::vector<double> Measurement::get_baseline_vector() const {
  // The baseline alone in units of the unit errors, as there is no second side. It needs
  // set_simulation_baseline after a simulation; with an empty baseline, the first key throws.
  return get_diff_vector(*simulated_key_parameters_baseline(), nullptr);
}

std::vector<double> Measurement::get_differential_vector() const {
  // Simulated minus baseline: how far the simulation has moved since the baseline was taken. The
  // measured values enter only through the unit errors.
  const DictPtr baseline = simulated_key_parameters_baseline();
  return get_diff_vector(*simulated_key_parameters(), baseline.get());
}

// ---- files

void Measurement::write_file(const std::string& filename, const std::string& exp_or_sim) const {
  auto doc = core::make_dict();
  // Key parameters and unit errors are left out of the file; reading it back derives them again
  // from the measured data. The type written here is what get_measurements uses to choose the
  // record class.
  doc->set("measurement_type", class_info().qualname);
  doc->set("measurement_condition", convert_ndarrays_to_lists(Value(measurement_condition())));
  doc->set("fit_weight", convert_ndarrays_to_lists(Value(fit_weight())));
  doc->set("tag", tag());
  // Any text other than exp, sim or both switches both tables off, and the file then holds only
  // the type, condition, weights and tag.
  const bool exp = exp_or_sim == "exp" || exp_or_sim == "both";
  const bool sim = exp_or_sim == "sim" || exp_or_sim == "both";
  if ((exp || sim) && data_rows().empty())
    throw core::TypeError(class_info().qualname + " declares no data rows to write");
  if (exp) doc->set("experimental_data", data_rows_document(measurement_data(), data_rows(), "measured"));
  if (sim) {
    if (!has_simulated_data())
      throw core::ValueError("cannot write the simulated data of " + class_info().qualname + ": it has not been simulated");
    doc->set("simulated_data", data_rows_document(simulated_data(), data_rows(), "simulated"));
  }
  core::json::WriteOptions opts;
  opts.indent = 4;
  opts.ensure_ascii = true;
  const std::string text = core::json::write(Value(doc), opts);  // fails before the file is touched
  core::files::write_text(filename, text);
}

// Replaces the condition and data but does not derive the key parameters or unit errors again;
// init_measurement does that after its own call. Whoever reads a file into a finished record has
// to update them as well.
void Measurement::read_file(const std::string& filename) { apply_file_document(core::json::read_file(filename)); }

void Measurement::apply_file_document(const Value& document) {
  // The whole document is checked before the first field is set at the end, so a malformed file
  // throws and leaves the record as it was.
  if (!document.is_dict())
    throw core::TypeError("a measurement file must hold a JSON object, got " + document.type_name());
  const Dict& d = *document.as_dict();
  const Value& condition = d.at(Value("measurement_condition"));
  if (!condition.is_dict())
    throw core::TypeError("\"measurement_condition\" must be an object, got " + condition.type_name());
  NDArray data = data_rows_table(d.at(Value("experimental_data")), "experimental_data");
  // Three cases must stay apart: no entry in the file leaves the record's field alone, null sets
  // it to None, and a list of rows becomes a table.
  std::optional<Value> simulated;
  if (const Value* s = d.find(Value("simulated_data")))
    simulated = s->is_none() ? Value() : array_value(data_rows_table(*s, "simulated_data"));
  const Value* weights = d.find(Value("fit_weight"));
  if (weights) {
    if (!weights->is_dict()) throw core::TypeError("\"fit_weight\" must be an object, got " + weights->type_name());
    // Checked here so that a bad weight is reported while the file is being read and not much
    // later, when get_diff_vector turns it into a number.
    for (const auto& [k, w] : weights->as_dict()->entries)
      if (!(w.is_int() || w.is_float()))
        throw core::TypeError("\"fit_weight\" entries must be numbers, got " + w.type_name() + " for " + core::repr(k));
  }
  const Value* tag = d.find(Value("tag"));
  if (tag && !(tag->is_str() || tag->is_none()))
    throw core::TypeError("\"tag\" must be a text or null, got " + tag->type_name());

  // From here on all parts have passed their checks. The optional ones are written only if the
  // file had them, which keeps the defaults of init_measurement in place.
  fields_.set("measurement_condition", condition);
  fields_.set("measurement_data", array_value(std::move(data)));
  if (simulated) fields_.set("simulated_data", *simulated);
  if (weights) fields_.set("fit_weight", *weights);
  if (tag) fields_.set("tag", *tag);
}

std::string Measurement::repr() const {
  // Shows the measured key parameters only, and an empty map while the field has not been set, so
  // that printing a half-built record does not throw.
  const Value* kp = fields_.find("key_parameters");
  return kp ? core::repr(*kp) : std::string("{}");
}

namespace {
RecordPlotter& record_plotter() {
  // A static inside a function is built on first use, so a plotter can be registered during
  // start-up from another source file, whatever order their globals are initialised in.
  static RecordPlotter plotter;
  return plotter;
}
}  // namespace

// Replaces the earlier plotter. Passing an empty function takes it away again, and plot then
// throws.
void set_record_plotter(RecordPlotter plotter) { record_plotter() = std::move(plotter); }

void Measurement::plot() const {
  const RecordPlotter& plotter = record_plotter();
  if (!plotter)
    throw core::ImportError("cannot plot the measurement: the plotting facility is missing (the drawing package "
                            "is not loaded)");
  plotter(*this);
}

void Measurement::validate_unpacked() const {
  Artifact::validate_unpacked();
  for (const char* name : {"measurement_data", "simulated_data"}) {
    const Value* v = fields_.find(name);
    // Called for its checks alone and the table is thrown away: a table of the wrong shape is then
    // reported on loading and not at its first use.
    if (v && !v->is_none()) to_table(*v, name);
  }
}

// ------------------------------------------------------------------ I-V records

NDArray normalize_IV_table(const Value& IV_curve) {
  NDArray t = to_table(IV_curve, "IV_curve");
  // Two columns are read as one point per row and turned into a voltage row and a current row. A 2
  // x 2 table falls under this too: [[0, 1], [2, 3]] becomes voltages 0, 2 and currents 1, 3.
  // Running the function again on a two-point result would therefore swap it back, so call it once
  // per curve.
  if (t.shape()[1] == 2 && t.shape()[0] >= 1) {
    const std::size_t n = t.shape()[0];
    std::vector<double> v(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      // Source row i holds its voltage at 2i and its current at 2i + 1; the target holds n
      // voltages followed by n currents.
      v[i] = t.f64()[2 * i];
      v[n + i] = t.f64()[2 * i + 1];
    }
    t = NDArray(std::move(v), {2, n});
  }
  const std::size_t cols = t.shape()[1];
  if (t.shape()[0] >= 2 && cols > 0) {
    auto& v = t.f64();
    // Compares the two ends of the curve so that current and voltage rise together. Voltages from
    // 0 to 0.7 with currents from 0.03 to 0 give dV = -0.7 and dI = 0.03; the product is negative
    // and the currents become -0.03 to 0. Currents from -0.03 to 0 are kept. Equal ends give a
    // product of 0 and no change.
    const double dV = v[0] - v[cols - 1];
    const double dI = v[cols] - v[2 * cols - 1];
    if (dV * dI < 0)
      for (std::size_t i = 0; i < cols; ++i) v[cols + i] = -v[cols + i];
  }
  return t;
}

const std::vector<std::string>& IV_measurement::keys() const {
  // The order sets the layout of the residual vectors. The class table in static_class repeats
  // these names for dynamic callers, so change both together.
  static const std::vector<std::string> k{"Voc", "Isc", "Pmax"};
  return k;
}

// Row 0 is voltage and row 1 current, the layout normalize_IV_table produces; write_file labels
// the rows by position.
std::vector<std::string> IV_measurement::data_rows() const { return {"Voltage(V)", "Current(A)"}; }

void IV_measurement::derive_key_parameters(const NDArray& data, Dict& key_parameters, const Dict&) const {
  // Runs on the measured table and again on the simulated one, so both sets of key parameters come
  // from the same calculation and their difference reflects the curves alone.
  const IVTable table = iv_table_of(data);
  key_parameters.set(Value("Voc"), get_Voc(table, 0));
  key_parameters.set(Value("Isc"), get_Isc(table, 0));
  key_parameters.set(Value("Pmax"), get_Pmax(table, 0));
}

DictPtr IV_measurement::iv_conditions(const IVMeasurementArgs& args, DictPtr into) {
  // A map passed in keeps its earlier entries, which is how a dark record adds its base_point. The
  // extra conditions are set last and so replace any entry of the same name, base_point included.
  if (!into) into = core::make_dict();
  into->set(Value("Suns"), args.Suns);
  into->set(Value("IL"), args.IL);
  into->set(Value("JL"), args.JL);
  into->set(Value("temperature"), args.temperature);
  for (const auto& [name, value] : args.measurement_cond_kwargs) into->set(Value(name), value);
  return into;
}

void IV_measurement::init_iv(const IVMeasurementArgs& args, DictPtr conditions, Value table) {
  Measurement::Args base;
  // Without conditions, as when a file is read, the field stays None and the condition is taken
  // from the file.
  if (conditions) base.measurement_condition = Value(conditions);
  base.measurement_data = std::move(table);
  base.json_filepath = args.json_filepath;
  base.device = args.device;
  base.key_parameters = args.key_parameters;
  base.measurement_time = args.measurement_time;
  init_measurement(base);
  // Can only be checked once the file has been read, because the condition comes from it. Records
  // built from arguments do not go through this check.
  if (args.json_filepath) require_illumination(*args.json_filepath);
}

void IV_measurement::require_illumination(const std::string& filename) const {
  const DictPtr conditions = measurement_condition();
  auto given = [&](const char* name) {
    // A null entry counts as missing, since iv_conditions stores Suns, IL and JL even when they
    // are None and such a map may have been written to a file.
    const Value* v = conditions->find(Value(name));
    return v && !v->is_none();
  };
  // Without any of the three a simulation would run at whatever light the
  // device was left at.
  if (!given("Suns") && !given("IL") && !given("JL"))
    throw core::ValueError("the I-V record of " + filename +
                           " gives no illumination: its condition \"Suns\" is null or missing and it has no "
                           "light current (\"IL\" or \"JL\")");
}

// Builds the class tables and the record objects; a friend of the record classes.
struct MeasurementTables {
  // Shared by the I-V classes whose conditions need nothing beyond the arguments; a dark record
  // builds its own because base_point depends on the curve.
  template <class T>
  static std::shared_ptr<T> make_iv_record(std::shared_ptr<T> m, const IVMeasurementArgs& args) {
    // With a path, the file supplies condition and curve, and the Suns, IL, JL, temperature and
    // curve in args are ignored.
    if (args.json_filepath) {
      m->init_iv(args, nullptr, Value());
    } else {
      // A missing curve stays None and is not normalised; init_measurement then accepts the record
      // only if key parameters were given.
      Value table = args.IV_curve.is_none() ? Value() : array_value(normalize_IV_table(args.IV_curve));
      m->init_iv(args, T::iv_conditions(args), std::move(table));
    }
    return m;
  }
  // Registers how to make an object of the class with none of the create steps run: it has no
  // condition, data or key parameters until its fields are filled from elsewhere.
  template <class T>
  static void blank(ArtifactClass& c) {
    c.make_blank = [] { return std::shared_ptr<T>(new T()); };
  }
  static ArtifactClass base_class();
  static void methods(ArtifactClass& c);
};

std::shared_ptr<IV_measurement> IV_measurement::create(const IVMeasurementArgs& args) {
  load_measurement();
  return MeasurementTables::make_iv_record(std::shared_ptr<IV_measurement>(new IV_measurement()), args);
}

std::shared_ptr<Light_IV_measurement> Light_IV_measurement::create(const IVMeasurementArgs& args) {
  load_measurement();
  return MeasurementTables::make_iv_record(std::shared_ptr<Light_IV_measurement>(new Light_IV_measurement()), args);
}

void IV_measurement::simulate(DevicePtr device) {
  device = simulation_device(std::move(device));
  const DictPtr conditions = measurement_condition();
  auto condition_or_none = [&](const char* name) {
    const Value* v = conditions->find(Value(name));
    return v ? *v : Value();
  };
  // The temperature must be in the condition, whereas the three ways to give the light may be
  // missing and then count as None.
  const Value T = conditions->at(Value("temperature"));
  const Value Suns = condition_or_none("Suns");
  const Value IL = condition_or_none("IL");
  const Value JL = condition_or_none("JL");
  // Built before the first change below, so that it saves the conditions the device was handed
  // over with.
  ConditionsGuard conditions_guard(*device);
  call_on(*device, "set_temperature", {T});
  // The first one given wins, in the order JL, IL, Suns. With a light current, the device is put
  // at 1.0 Suns whatever level it had before, and the record's own Suns value is not used.
  if (!JL.is_none()) {
    call_on(*device, "set_JL", {JL});
    set_Suns(*device, 1.0);
  } else if (!IL.is_none()) {
    call_on(*device, "set_IL", {IL});
    set_Suns(*device, 1.0);
  } else {
    set_Suns(*device, Suns);
  }
  device->build_IV();
  std::optional<NDArray> curve = device->IV_table();
  if (!curve) throw core::ValueError("the device has no I-V curve after solving");
  fields_.set("simulated_data", array_value(*curve));
  // Fills the simulated map in place. The record's own conditions are passed on because a dark
  // record reads base_point from them, which puts its measured and simulated values at the same
  // voltage.
  derive_key_parameters(*curve, *simulated_key_parameters(), *conditions);
  // Called here and not left to the destructor, so that a failure to put the device back is
  // reported.
  conditions_guard.restore();
}

// ---- dark records

const std::vector<std::string>& Dark_IV_measurement::keys() const {
  // Replaces the I-V keys for dark curves. The same two names are listed in this class's
  // static_class and must be kept in step.
  static const std::vector<std::string> k{"log_shunt_cond", "I_bias"};
  return k;
}

void Dark_IV_measurement::derive_key_parameters(const NDArray& data, Dict& key_parameters,
                                                const Dict& conditions) const {
  // The voltage at which both parameters are taken. It must be in the condition, so a dark
  // record's file has to carry it.
  const double base_point = to_number(conditions.at(Value("base_point")), "base_point");
  const IVTable table = iv_table_of(data);
  const double Rshunt = Rshunt_extraction(table, base_point);
  key_parameters.set(Value("I_bias"), interp_(base_point, table.V, table.I));
  // Stored as a logarithm, so a residual compares orders of magnitude: an Rshunt of 1000 gives -3
  // and one of 10000 gives -4.
  key_parameters.set(Value("log_shunt_cond"), std::log10(1 / Rshunt));
}

std::shared_ptr<Dark_IV_measurement> Dark_IV_measurement::create(const IVMeasurementArgs& given) {
  load_measurement();
  auto m = std::shared_ptr<Dark_IV_measurement>(new Dark_IV_measurement());
  IVMeasurementArgs args = given;
  // Given key parameters are dropped so that they are always derived from the curve, which the
  // floor on the I_bias error below builds on.
  args.key_parameters = Value();
  if (args.json_filepath) {
    m->init_iv(args, nullptr, Value());
  } else {
    DictPtr conditions = core::make_dict();
    Value table;
    if (!args.IV_curve.is_none()) {
      NDArray t = normalize_IV_table(args.IV_curve);
      if (rows_of(t) < 1 || cols_of(t) == 0) throw core::ValueError("IV_curve has no points");
      const auto& v = t.f64();
      // The lowest voltage of the curve, from row 0 of the normalised table: for -0.5 to 0.6 it is
      // -0.5. It must be set before init_iv, whose derivation of the key parameters reads it.
      conditions->set(Value("base_point"), *std::min_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cols_of(t))));
      table = array_value(std::move(t));
    }
    m->init_iv(args, iv_conditions(args, conditions), std::move(table));
  }
  // A hundredth of the shunt conductance: a log_shunt_cond of -3 gives 0.001 / 100 = 0.00001. A
  // bias current of 0.000001 would get a unit error of only 0.000000001 and is raised to that
  // floor, so a tiny current cannot dominate the residuals.
  const double floor =
      std::pow(10.0, to_number(m->key_parameters()->at(Value("log_shunt_cond")), "log_shunt_cond")) / 100;
  // Only ever raises the error. A later set_unit_errors goes back to the plain formula and loses
  // the floor.
  if (to_number(m->unit_errors()->at(Value("I_bias")), "unit error of I_bias") < floor)
    m->set_unit_error("I_bias", floor);
  return m;
}

// ------------------------------------------------------------------ Suns-Voc records

std::size_t Suns_Voc_measurement::subcell_count(std::size_t rows) { return rows == 0 ? 0 : (rows - 1) / 2; }

std::vector<std::string> suns_voc_row_labels(std::size_t rows) {
  const std::size_t n = Suns_Voc_measurement::subcell_count(rows);
  std::vector<std::string> labels{"Voc(V)"};
  // The order must match the table built by simulate_Suns_Voc. Five rows give Voc, Suns of
  // subcells 0 and 1, then IL of subcells 0 and 1. The Voc label is there even for zero rows.
  for (std::size_t i = 0; i < n; ++i) labels.push_back("subcell " + std::to_string(i) + " Suns");
  for (std::size_t i = 0; i < n; ++i) labels.push_back("subcell " + std::to_string(i) + " IL(A)");
  return labels;
}

const std::vector<std::string>& Suns_Voc_measurement::keys() const {
  static const std::vector<std::string> k{"Voc"};
  return k;
}

std::vector<std::string> Suns_Voc_measurement::data_rows() const {
  std::vector<std::string> out;
  // The labels are a field of the record and not a fixed list, because their number depends on how
  // many subcells the table covers. Without the field the list is empty, and write_file refuses to
  // write a table.
  const Value* v = fields_.find("data_rows");
  if (!v || v->is_none()) return out;
  if (!v->is_list()) throw core::TypeError("data_rows must be a list of texts, got " + v->type_name());
  for (const Value& label : v->as_list()->items) {
    if (!label.is_str()) throw core::TypeError("data_rows must be a list of texts, got " + label.type_name());
    out.push_back(label.as_str());
  }
  return out;
}

void Suns_Voc_measurement::derive_key_parameters(const NDArray& data, Dict& key_parameters, const Dict&) const {
  if (rows_of(data) == 0) throw core::ValueError("a Suns-Voc table needs its Voc row");
  // The whole first row is the key parameter, one voltage for each light level. As an array it
  // gets the vector formula for its unit error.
  key_parameters.set(Value("Voc"), array_value(NDArray(row_of(data, 0))));
}

void Suns_Voc_measurement::rebuild_data_rows() {
  auto labels = core::make_list();
  const Value* data = fields_.find("measurement_data");
  // The field is tested directly because measurement_data throws when there is no data, while here
  // that case just means zero rows.
  const std::size_t rows = data && !data->is_none() ? rows_of(measurement_data()) : 0;
  for (const std::string& label : suns_voc_row_labels(rows)) labels->items.emplace_back(label);
  fields_.set("data_rows", labels);
}

void Suns_Voc_measurement::read_file(const std::string& filename) {
  Measurement::read_file(filename);
  // The file may hold another number of subcells than the table before it, so the labels have to
  // be rebuilt with it.
  rebuild_data_rows();
}

std::shared_ptr<Suns_Voc_measurement> Suns_Voc_measurement::create(const SunsVocMeasurementArgs& args) {
  load_measurement();
  auto m = std::shared_ptr<Suns_Voc_measurement>(new Suns_Voc_measurement());
  Measurement::Args base;
  base.json_filepath = args.json_filepath;
  base.device = args.device;
  base.measurement_time = args.measurement_time;
  if (!args.json_filepath) {
    auto conditions = core::make_dict();
    conditions->set(Value("temperature"), args.temperature);
    // Set after the temperature, so an extra condition of that name replaces the argument.
    for (const auto& [name, value] : args.measurement_cond_kwargs) conditions->set(Value(name), value);
    base.measurement_condition = Value(conditions);
    base.measurement_data = args.Suns_Isc_Voc_curve;
  }
  m->init_measurement(base);
  // Needed for a table given as an argument, which does not pass through read_file; for a file it
  // only repeats the same labels.
  m->rebuild_data_rows();
  return m;
}

void Suns_Voc_measurement::simulate(DevicePtr device) {
  device = simulation_device(std::move(device));
  const NDArray data = measurement_data();
  const std::size_t rows = rows_of(data);
  const std::size_t n = subcell_count(rows);
  auto block = [&](std::size_t first, std::size_t last) -> std::optional<Value> {
    // No value tells simulate_Suns_Voc that this half was not given. That is so for an empty range
    // and also for a range whose first number is NaN, the mark that a simulated table carries in
    // its unused half. Only that first number is looked at.
    if (last <= first || cols_of(data) == 0) return std::nullopt;
    NDArray b = row_block(data, first, last);
    if (std::isnan(b.f64()[0])) return std::nullopt;
    return array_value(std::move(b));
  };
  // With 5 rows n is 2: rows 1 and 2 are the Suns, rows 3 and 4 the light currents. If both halves
  // hold numbers, the currents are used.
  const std::optional<Value> suns = block(1, 1 + n);
  const std::optional<Value> currents = block(1 + n, rows);
  ConditionsGuard conditions_guard(*device);
  SunsVocSimulation result = simulate_Suns_Voc(*device, suns, currents);
  // Must come before the next line, which moves the table out of the result.
  derive_key_parameters(result.table, *simulated_key_parameters(), *measurement_condition());
  fields_.set("simulated_data", array_value(std::move(result.table)));
  conditions_guard.restore();
}

// ------------------------------------------------------------------ lists of records

MeasurementSelection MeasurementSelection::fit_default() {
  MeasurementSelection s;
  // The same tag that the exported vector functions exclude by default, so C++ callers using this
  // selection and dynamic callers leave out the same records.
  s.exclude_tags = std::vector<std::string>{"do_not_fit"};
  return s;
}

bool MeasurementSelection::selects(const Measurement& m) const {
  // Subclasses count as well: asking for IV_measurement also picks light and dark I-V records.
  if (measurement_class && !m.class_info().is_subclass_of(*measurement_class)) return false;
  const Value tag = m.tag();
  auto listed = [&](const std::vector<std::string>& tags) {
    return tag.is_str() && std::find(tags.begin(), tags.end(), tag.as_str()) != tags.end();
  };
  // The filters treat a record without a tag differently: an include list drops it, an exclude
  // list keeps it. An empty include list is not the same as none at all, as it drops everything.
  if (include_tags && (tag.is_none() || !listed(*include_tags))) return false;
  if (exclude_tags && !tag.is_none() && listed(*exclude_tags)) return false;
  return true;
}

MeasurementList measurement_list(const Value& list) {
  if (!(list.is_list() || list.is_tuple()))
    throw core::TypeError("measurements must be a list of measurement records, got " + list.type_name());
  // Fails at the first item that is no record, so callers get the complete list in its original
  // order or nothing.
  MeasurementList out;
  for (const Value& item : list.is_list() ? list.as_list()->items : list.as_tuple()->items) {
    auto m = item.object_as<Measurement>();
    if (!m) throw core::TypeError("measurements must hold measurement records, got " + item.type_name());
    out.push_back(std::move(m));
  }
  return out;
}

core::ListPtr to_list(const MeasurementList& measurements) {
  auto list = core::make_list();
  for (const auto& m : measurements) list->items.emplace_back(m);
  return list;
}

void assign_measurements(Device& device, const core::ListPtr& measurements) {
  // The list is checked as a whole before the first parent is set, so a wrong item leaves the
  // records with the parents they had.
  const MeasurementList records = measurement_list(Value(measurements));
  const DevicePtr self = std::static_pointer_cast<Device>(device.self());
  // Lets each record be simulated without naming a device, through simulation_device. A record put
  // on a second device belongs to that one from then on.
  for (const auto& m : records) m->set_parent_device(self);
  device.set_attr("measurements", Value(measurements));
}

void assign_measurements(Device& device, const MeasurementList& measurements) {
  assign_measurements(device, to_list(measurements));
}

MeasurementList device_measurements(const CircuitComponent& device) {
  return measurement_list(device.get_attr("measurements"));
}

void set_simulation_baseline(const MeasurementList& measurements) {
  for (const auto& m : measurements) m->set_simulation_baseline();
}

namespace {
template <class F>
std::vector<double> gather(const MeasurementList& measurements, const MeasurementSelection& selection, F vector_of) {
  // Records follow the order of the list, and within a record the values follow its keys(). The
  // same list and selection therefore give the same layout again on the next call.
  std::vector<double> out;
  for (const auto& m : measurements) {
    if (!selection.selects(*m)) continue;
    const std::vector<double> v = vector_of(*m);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
}  // namespace

std::vector<double> get_measurements_error_vector(const MeasurementList& measurements,
                                                  const MeasurementSelection& selection) {
  return gather(measurements, selection, [](const Measurement& m) { return m.get_error_vector(); });
}

std::vector<double> get_measurements_baseline_vector(const MeasurementList& measurements,
                                                     const MeasurementSelection& selection) {
  return gather(measurements, selection, [](const Measurement& m) { return m.get_baseline_vector(); });
}

std::vector<double> get_measurements_differential_vector(const MeasurementList& measurements,
                                                         const MeasurementSelection& selection) {
  return gather(measurements, selection, [](const Measurement& m) { return m.get_differential_vector(); });
}

// Collects measured and simulated values for plotting, one list per key parameter and combination
// of category values. Records whose group key is equal are appended to the same lists in the order
// they come.
MeasurementGroups get_measurements_groups(const MeasurementList& measurements, const MeasurementSelection& selection,
                                          const std::vector<std::string>& categories,
                                          const std::optional<std::string>& optional_x_axis, bool plot_offset) {
  MeasurementGroups g;
  g.measured = core::make_dict();
  g.simulated = core::make_dict();
  if (optional_x_axis) g.x_axis = core::make_dict();
  auto list_at = [](Dict& d, const Value& key) { return d.find(key)->as_list(); };
  for (const auto& m : measurements) {
    if (!selection.selects(*m)) continue;
    const DictPtr conditions = m->measurement_condition();
    std::vector<Value> collected;
    // A condition the record lacks is skipped, which makes its group key shorter. With the
    // category temperature, a record at 25 goes to the group (Voc, 25) and one without a
    // temperature to plain Voc.
    for (const std::string& category : categories)
      if (const Value* v = conditions->find(Value(category))) collected.push_back(*v);
    double offset = 0;
    // The offset comes from the record's aux map and is added to measured and simulated values
    // alike, which shifts both curves by the same amount and keeps their distance.
    if (plot_offset)
      if (const Value* o = m->aux()->find(Value("plot_offset"))) offset = to_number(*o, "plot_offset");
    const DictPtr kp = m->key_parameters();
    const DictPtr sim = m->simulated_key_parameters();
    for (const std::string& name : m->keys()) {
      Value group_key(name);
      if (!collected.empty()) {
        std::vector<Value> items{Value(name)};
        items.insert(items.end(), collected.begin(), collected.end());
        group_key = Value(core::make_tuple(std::move(items)));
      }
      // The lists of a group are made together in all the maps. list_at depends on this, as it
      // uses the found entry without testing whether it exists.
      if (!g.measured->contains(group_key)) {
        g.measured->set(group_key, core::make_list());
        g.simulated->set(group_key, core::make_list());
        if (g.x_axis) g.x_axis->set(group_key, core::make_list());
      }
      const std::vector<double> measured = key_values(kp->at(Value(name)), name);
      auto measured_list = list_at(*g.measured, group_key);
      for (double x : measured) measured_list->items.emplace_back(x + offset);
      // A record that has not been simulated adds no simulated values, so that list can be shorter
      // than the measured one.
      if (const Value* s = sim->find(Value(name))) {
        auto simulated_list = list_at(*g.simulated, group_key);
        for (double x : key_values(*s, name)) simulated_list->items.emplace_back(x + offset);
      }
      if (g.x_axis) {
        // With an x axis requested, each selected record that has key parameters must carry this
        // condition.
        const Value x = conditions->at(Value(*optional_x_axis));
        auto x_list = list_at(*g.x_axis, group_key);
        // The record's one x value is repeated for each measured value, so the x list stays as
        // long as the measured list: a Voc of three numbers adds x three times.
        for (std::size_t i = 0; i < measured.size(); ++i) x_list->items.push_back(x);
      }
    }
  }
  return g;
}

MeasurementList collate_device_measurements(const std::vector<DevicePtr>& devices,
                                            const MeasurementSelection& selection) {
  // Device by device, each in the order of its own list. A record held by two of the devices
  // appears twice.
  MeasurementList out;
  for (const auto& device : devices)
    for (const auto& m : device_measurements(*device))
      if (selection.selects(*m)) out.push_back(m);
  return out;
}

void simulate_device_measurements(const std::vector<DevicePtr>& devices, const MeasurementSelection& selection,
                                  bool show_progress) {
  // Pairs are gathered first so that the progress bar knows its total, and so that a device with
  // an invalid list fails before any time is spent on simulation.
  std::vector<std::pair<MeasurementPtr, DevicePtr>> pairs;
  for (const auto& device : devices)
    for (const auto& m : device_measurements(*device))
      if (selection.selects(*m)) pairs.emplace_back(m, device);
  std::optional<core::ProgressBar> bar;
  if (show_progress) bar.emplace(static_cast<std::int64_t>(pairs.size()), "Simulating 1 Sun I-V");
  for (const auto& [m, device] : pairs) {
    // The device is passed explicitly, so the record runs on the device whose list it came from
    // even if its parent is another one.
    m->simulate(device);
    if (bar) bar->update();
  }
}

// ------------------------------------------------------------------ folder reader

MeasurementList get_measurements(const std::string& folder, std::ostream& out) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  core::files::check_path(folder);
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) core::files::throw_file_error(ec.value(), folder);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) core::files::throw_file_error(ec.value(), folder);
      names.push_back(it->path().filename().string());
    }
    // When an increment fails, the iterator turns into the end iterator and the loop stops as if
    // the folder were finished. The error shows up here, and without this check a partial listing
    // would pass for the full one.
    if (ec) core::files::throw_file_error(ec.value(), folder);
  }
  // Sorted by name (byte order): the order of the records, and with it the
  // residuals and every choice that takes the first match, must not depend on
  // how the file system happens to list the folder.
  std::sort(names.begin(), names.end());
  // Done outside the try block below, so a failure to load the classes ends the call and is not
  // reported once for each file.
  load_measurement();
  MeasurementList records;
  for (const std::string& name : names) {
    if (!ends_with(name, ".json")) continue;
    const std::string path = join_path(folder, name);
    // A file that cannot be read is reported and left out, and the rest of the folder still loads.
    try {
      // Parsed here only to learn the type; create then reads the file again through its path.
      const Value doc = core::json::read_file(path);
      if (!doc.is_dict()) throw core::TypeError("a measurement file must hold a JSON object, got " + doc.type_name());
      const Value& type = doc.as_dict()->at(Value("measurement_type"));
      // A type that is no text, or a text that matches none of the names below, is passed over
      // without a message, while a missing type is handled like a bad file.
      if (!type.is_str()) continue;
      const std::string& t = type.as_str();
      if (t == "Suns_Voc_measurement") {
        SunsVocMeasurementArgs a;
        a.json_filepath = path;
        records.push_back(Suns_Voc_measurement::create(a));
      } else if (t == "Light_IV_measurement" || t == "Dark_IV_measurement") {
        IVMeasurementArgs a;
        a.json_filepath = path;
        if (t == "Light_IV_measurement")
          records.push_back(Light_IV_measurement::create(a));
        else
          records.push_back(Dark_IV_measurement::create(a));
      }
    } catch (const core::ConnectionError&) {
      // Not treated as a fault of this one file: it ends the whole read. The handler has to stand
      // before the general one, which would otherwise take the exception if it derives from
      // std::exception.
      throw;
    } catch (const std::exception& e) {
      out << "ERROR reading " << name << ": " << e.what() << std::endl;
    }
  }
  return records;
}

MeasurementList get_measurements(const std::string& folder) { return get_measurements(folder, std::cout); }

// ------------------------------------------------------------------ Suns-Voc simulation

Value SunsVocSimulation::Voc_value() const {
  // One point gives a plain number, any other count a list, so a caller asking for a single light
  // level need not unpack it.
  if (Voc.size() == 1) return Voc[0];
  return Value(doubles_list(Voc));
}

namespace {

// A Suns or light-current argument as an n-row table.
NDArray series_table(const Value& v, std::size_t n, const char* what) {
  // One number becomes a single column with the same value in all n rows, so each subcell gets the
  // same light.
  if (v.is_number() || (v.is_array() && v.as_array()->ndim() == 0)) {
    const double x = v.is_array() ? v.as_array()->get_double(0) : v.as_double();
    return NDArray(std::vector<double>(n, x), {n, 1});
  }
  // Flat input is one row, that is, a series of light levels for a single cell: [0.1, 1, 10]
  // becomes 1 x 3. It passes the row check at the end only if n is 1; several subcells need one
  // row each.
  const bool one_d = (v.is_array() && v.as_array()->ndim() == 1) ||
                     ((v.is_list() || v.is_tuple()) &&
                      std::none_of((v.is_list() ? v.as_list()->items : v.as_tuple()->items).begin(),
                                   (v.is_list() ? v.as_list()->items : v.as_tuple()->items).end(),
                                   [](const Value& x) { return x.is_list() || x.is_tuple() || x.is_array(); }));
  NDArray t;
  if (one_d) {
    std::vector<double> row;
    if (v.is_array()) {
      for (std::size_t i = 0; i < v.as_array()->size(); ++i) row.push_back(v.as_array()->get_double(i));
    } else {
      for (const Value& x : v.is_list() ? v.as_list()->items : v.as_tuple()->items) row.push_back(to_number(x, what));
    }
    const std::size_t m = row.size();
    t = NDArray(std::move(row), {1, m});
  } else {
    t = to_table(v, what);
  }
  if (rows_of(t) != n) throw core::ValueError("");
  return t;
}

}  // namespace

SunsVocSimulation simulate_Suns_Voc(CircuitGroup& cell, const std::optional<Value>& Suns,
                                    const std::optional<Value>& Iscs) {
  // Exactly one kind of device is handled per call: the tandem pointer is tested first throughout,
  // and single is used only where it is null.
  auto* tandem = dynamic_cast<MultiJunctionCell*>(&cell);
  auto* single = dynamic_cast<Cell*>(&cell);
  if (!tandem && !single)
    throw core::TypeError("simulate_Suns_Voc needs a Cell or a MultiJunctionCell, got " + cell.class_info().qualname);
  const std::size_t n = tandem ? tandem->cells().size() : 1;
  const bool suns_given = Suns && !Suns->is_none();
  const bool currents_given = Iscs && !Iscs->is_none();
  NDArray suns, currents;
  // Light currents win over Suns when both are given. The unused table gets the same shape filled
  // with NaN, which picks the branch in the loop below and marks that half in the result.
  if (currents_given) {
    currents = series_table(*Iscs, n, "Iscs");
    suns = NDArray(std::vector<double>(currents.size(), kNaN), currents.shape());
  } else {
    Value s;
    if (suns_given) {
      s = *Suns;
    } else {
      std::vector<double> row(40);
      // The default sweep of 40 levels, ten per decade: k = 0 gives 0.001, k = 30 gives 1 and k =
      // 39 gives about 7.9.
      for (int k = 0; k < 40; ++k) row[static_cast<std::size_t>(k)] = std::pow(10.0, -3 + 0.1 * k);
      s = array_value(NDArray(std::move(row)));
    }
    suns = series_table(s, n, "Suns");
    currents = NDArray(std::vector<double>(suns.size(), kNaN), suns.shape());
  }
  const std::size_t cols = cols_of(suns);
  // Starts from the same light whatever the device was left at. The changes are not undone in this
  // function, which ends at the light of the last point; Suns_Voc_measurement::simulate holds a
  // ConditionsGuard around the call for that reason.
  set_Suns(cell, 1.0);
  cell.build_IV();
  SunsVocSimulation result;
  const double temperature = tandem ? tandem->number("temperature") : single->temperature();
  for (std::size_t i = 0; i < cols; ++i) {
    const double s0 = suns.f64()[i];
    // The first row decides for the whole column. That suffices because the tables are filled so
    // that one of the two holds nothing but the NaN mark.
    if (!std::isnan(s0)) {
      if (tandem) {
        // Row j, column i lies at j * cols + i: with 3 columns, subcell 1 at point 2 is element 5.
        // All subcells are set before the tandem's curve is built once for the point.
        for (std::size_t j = 0; j < n; ++j) tandem->cells()[j]->set_Suns(Value(suns.f64()[j * cols + i]));
        tandem->build_IV();
      } else {
        single->set_Suns(Value(s0));
      }
    } else {
      if (tandem) {
        for (std::size_t j = 0; j < n; ++j) tandem->cells()[j]->set_IL(currents.f64()[j * cols + i], 1.0, temperature);
        tandem->build_IV();
      } else {
        single->set_IL(currents.f64()[i], 1.0, temperature);
      }
    }
    result.Voc.push_back(get_Voc(cell));
  }
  // A copy, because result.Voc is returned next to the table. The Suns and current rows follow it,
  // which gives the 1 + 2n rows that subcell_count takes apart again: a single cell with 40 levels
  // gives 3 x 40.
  std::vector<double> table = result.Voc;
  table.insert(table.end(), suns.f64().begin(), suns.f64().end());
  table.insert(table.end(), currents.f64().begin(), currents.f64().end());
  result.table = NDArray(std::move(table), {1 + 2 * n, cols});
  return result;
}

// ------------------------------------------------------------------ class tables

namespace {

// The cast to a reference throws if the object is no measurement. As the result is the base class,
// the methods registered below reach the overrides of the record's own class.
Measurement& record(Object& o) { return dynamic_cast<Measurement&>(o); }

Value texts_list(const std::vector<std::string>& texts) {
  auto l = core::make_list();
  for (const auto& t : texts) l->items.emplace_back(t);
  return l;
}

DevicePtr device_arg(const Value& v, const char* what) {
  // None becomes a null pointer here, and it is up to the caller whether a device is required.
  if (v.is_none()) return nullptr;
  auto d = v.object_as<Device>();
  if (!d) throw core::TypeError(std::string(what) + " must be a Device, got " + v.type_name());
  return d;
}

std::optional<std::string> path_arg(const Value& v, const char* what) {
  if (v.is_none()) return std::nullopt;
  if (v.is_str()) return v.as_str();
  if (v.is_path()) return v.as_path().text;
  throw core::TypeError(std::string(what) + " must be a path text, got " + v.type_name());
}

// A text, or the text of a path.
std::string text_or_path_arg(const Value& v, const char* what) {
  if (v.is_str()) return v.as_str();
  if (v.is_path()) return v.as_path().text;
  throw core::TypeError(std::string(what) + " must be a text, got " + v.type_name());
}

core::OrderedMap<Value> kwargs_arg(const Value& v) {
  core::OrderedMap<Value> out;
  if (v.is_none()) return out;
  if (!v.is_dict()) throw core::TypeError("measurement_cond_kwargs must be a map, got " + v.type_name());
  for (const auto& [k, x] : v.as_dict()->entries) {
    // Refused here because iv_conditions and the Suns-Voc record use the names as text keys. The
    // ordered map keeps the order in which the caller gave them.
    if (!k.is_str()) throw core::TypeError("condition names must be texts, got " + k.type_name());
    out.set(k.as_str(), x);
  }
  return out;
}

const Dict& dict_arg(const Value& v, const char* what) {
  if (!v.is_dict()) throw core::TypeError(std::string(what) + " must be a map, got " + v.type_name());
  return *v.as_dict();
}

std::optional<std::vector<std::string>> tags_arg(const Value& v, const char* what) {
  // None means no filter, while an empty list yields an empty filter;
  // MeasurementSelection::selects treats the two differently for the included tags.
  if (v.is_none()) return std::nullopt;
  if (!(v.is_list() || v.is_tuple() || v.is_set()))
    throw core::TypeError(std::string(what) + " must be a list of texts, got " + v.type_name());
  const auto& items = v.is_list() ? v.as_list()->items : v.is_tuple() ? v.as_tuple()->items : v.as_set()->items;
  std::vector<std::string> out;
  for (const Value& t : items) {
    if (!t.is_str()) throw core::TypeError(std::string(what) + " must be a list of texts, got " + t.type_name());
    out.push_back(t.as_str());
  }
  return out;
}

// A record class named by a text or by its constructor.
const core::ClassInfo* class_arg(const Value& v) {
  if (v.is_none()) return nullptr;
  std::string name;
  if (v.is_str())
    name = v.as_str();
  else if (v.is_function())
    name = v.as_function()->name();
  else
    throw core::TypeError("measurement_class must be a measurement class, got " + v.type_name());
  const ArtifactClass* cls = find_artifact_class(kModule, name);
  if (!cls) throw core::TypeError("measurement_class must be a measurement class, got " + core::repr(v));
  return cls;
}

MeasurementSelection selection_arg(const BoundArgs& a, std::size_t first) {
  // Reads three arguments in a row starting at first: class, included tags, excluded tags.
  // Signatures that use this must keep the three together and in that order.
  MeasurementSelection s;
  s.measurement_class = class_arg(a[first]);
  s.include_tags = tags_arg(a[first + 1], "include_tags");
  s.exclude_tags = tags_arg(a[first + 2], "exclude_tags");
  return s;
}

std::vector<DevicePtr> devices_arg(const Value& v) {
  std::vector<DevicePtr> out;
  if (v.is_list() || v.is_tuple()) {
    for (const Value& d : v.is_list() ? v.as_list()->items : v.as_tuple()->items) out.push_back(device_arg(d, "device"));
  } else {
    out.push_back(device_arg(v, "device"));
  }
  // device_arg lets None through as null, but these devices are dereferenced straight away by the
  // functions that take the list.
  for (const auto& d : out)
    if (!d) throw core::TypeError("device must be a Device, got NoneType");
  return out;
}

Value vector_value(const std::vector<double>& v) { return Value(doubles_list(v)); }

std::optional<Value> optional_arg(const Value& v) {
  // Turns None into no value, so that simulate_Suns_Voc sees an argument that was left out.
  if (v.is_none()) return std::nullopt;
  return v;
}

Value not_drawable(Object&, BoundArgs&) {
  throw core::ImportError("cannot plot the measurement: the plotting facility is missing (this build has no 2-D "
                          "plotting library)");
}

const std::vector<Kind> kDict{Kind::Dict};
// None is allowed because a record may hold key parameters without data, and has no simulated
// table before its first simulation.
const std::vector<Kind> kTable{Kind::Array, Kind::List, Kind::None};

}  // namespace

ArtifactClass MeasurementTables::base_class() {
  ArtifactClass c = ArtifactClass::derived(Artifact::static_class(), kModule, "Measurement");
  c.keyword_attributes = true;
  // Ties the generic parent pointer, which parent_device and set_parent_device use, to its name
  // for dynamic callers and to the class it must have.
  c.policy.parent_pointer_name = "parent_device";
  c.policy.parent_pointer_class = &Device::static_class();
  for (const char* f : {"measurement_condition", "fit_weight", "key_parameters", "simulated_key_parameters",
                        "simulated_key_parameters_baseline", "unit_errors", "aux"})
    c.policy.field_kinds.set(f, kDict);
  c.policy.field_kinds.set("measurement_data", kTable);
  c.policy.field_kinds.set("simulated_data", kTable);
  c.policy.field_kinds.set("tag", {Kind::Str, Kind::None});
  c.policy.field_kinds.set("measurement_time", {Kind::DateTime, Kind::Date, Kind::None});
  c.policy.field_kinds.set("data_rows", {Kind::List, Kind::None});
  // What dynamic callers see as keys and data_rows on the class; the C++ code asks the virtual
  // methods instead, so the subclasses must keep both in agreement.
  c.class_attributes.set("keys", texts_list({}));
  c.class_attributes.set("data_rows", Value());
  blank<Measurement>(c);
  methods(c);
  return c;
}

void MeasurementTables::methods(ArtifactClass& c) {
  // Arguments arrive in the order of the declared parameters, a[0] the key and a[1] the value.
  // None as value asks for the default error, as leaving it out does.
  add_method(c, "set_unit_error", {req("key"), opt("value", Value())}, [](Object& o, BoundArgs& a) {
    std::optional<double> v;
    if (!a[1].is_none()) v = to_number(a[1], "value");
    record(o).set_unit_error(text_or_path_arg(a[0], "key"), v);
    return Value();
  });
  add_method(c, "set_unit_errors", {}, [](Object& o, BoundArgs&) {
    record(o).set_unit_errors();
    return Value();
  });
  add_method(c, "simulate", {opt("device", Value())}, [](Object& o, BoundArgs& a) {
    record(o).simulate(device_arg(a[0], "device"));
    return Value();
  });
  add_method(c, "set_simulation_baseline", {}, [](Object& o, BoundArgs&) {
    record(o).set_simulation_baseline();
    return Value();
  });
  add_method(c, "get_diff_vector", {req("key_parameters1"), opt("key_parameters2", Value())},
             [](Object& o, BoundArgs& a) {
               const Dict& first = dict_arg(a[0], "key_parameters1");
               // None becomes a null pointer, which get_diff_vector reads as a second side of
               // zeros.
               const Dict* second = a[1].is_none() ? nullptr : &dict_arg(a[1], "key_parameters2");
               return vector_value(record(o).get_diff_vector(first, second));
             });
  add_method(c, "get_error_vector", {}, [](Object& o, BoundArgs&) { return vector_value(record(o).get_error_vector()); });
  add_method(c, "get_baseline_vector", {},
             [](Object& o, BoundArgs&) { return vector_value(record(o).get_baseline_vector()); });
  add_method(c, "get_differential_vector", {},
             [](Object& o, BoundArgs&) { return vector_value(record(o).get_differential_vector()); });
  add_method(c, "write_file", {req("filename"), opt("exp_or_sim", "exp")}, [](Object& o, BoundArgs& a) {
    record(o).write_file(text_or_path_arg(a[0], "filename"), text_or_path_arg(a[1], "exp_or_sim"));
    return Value();
  });
  add_method(c, "read_file", {req("filename")}, [](Object& o, BoundArgs& a) {
    record(o).read_file(text_or_path_arg(a[0], "filename"));
    return Value();
  });
  add_method(c, "derive_key_parameters", {req("data"), req("key_parameters"), req("conditions")},
             [](Object& o, BoundArgs& a) {
               // Checked here and not through dict_arg, which returns a constant map: the
               // derivation writes its results into the caller's map.
               if (!a[1].is_dict()) throw core::TypeError("key_parameters must be a map, got " + a[1].type_name());
               record(o).derive_key_parameters(to_table(a[0], "data"), *a[1].as_dict(), dict_arg(a[2], "conditions"));
               return Value();
             });
  add_method(c, "plot", {}, [](Object& o, BoundArgs&) {
    record(o).plot();
    return Value();
  });
  add_method(c, "plot_func", {}, &not_drawable, true);
}

ArtifactClass& Measurement::static_class() {
  // Built at the first call and then shared. Each subclass's table below starts from a call to its
  // base's static_class, so the base is complete first whichever class is asked for first.
  static ArtifactClass cls = MeasurementTables::base_class();
  return cls;
}

ArtifactClass& IV_measurement::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Measurement::static_class(), kModule, "IV_measurement");
    MeasurementTables::blank<IV_measurement>(c);
    c.class_attributes.set("keys", texts_list({"Voc", "Isc", "Pmax"}));
    c.class_attributes.set("data_rows", texts_list({"Voltage(V)", "Current(A)"}));
    return c;
  }();
  return cls;
}

ArtifactClass& Light_IV_measurement::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(IV_measurement::static_class(), kModule, "Light_IV_measurement");
    MeasurementTables::blank<Light_IV_measurement>(c);
    return c;
  }();
  return cls;
}

ArtifactClass& Dark_IV_measurement::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(IV_measurement::static_class(), kModule, "Dark_IV_measurement");
    MeasurementTables::blank<Dark_IV_measurement>(c);
    c.class_attributes.set("keys", texts_list({"log_shunt_cond", "I_bias"}));
    return c;
  }();
  return cls;
}

ArtifactClass& Suns_Voc_measurement::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Measurement::static_class(), kModule, "Suns_Voc_measurement");
    MeasurementTables::blank<Suns_Voc_measurement>(c);
    // Only the keys are fixed for this class; the row labels differ from record to record and are
    // set by rebuild_data_rows.
    c.class_attributes.set("keys", texts_list({"Voc"}));
    return c;
  }();
  return cls;
}

// ------------------------------------------------------------------ module load

void load_measurement() {
  static bool loaded = false;
  if (loaded) return;
  // Devices are loaded first, then the record classes with each base ahead of the classes derived
  // from it.
  load_device();
  register_artifact_class(Measurement::static_class());
  register_artifact_class(IV_measurement::static_class());
  register_artifact_class(Light_IV_measurement::static_class());
  register_artifact_class(Dark_IV_measurement::static_class());
  register_artifact_class(Suns_Voc_measurement::static_class());
  // Set last, so that a load that threw is tried again by the next call. Later calls return at
  // once, which lets each create call this freely.
  loaded = true;
}

// ------------------------------------------------------------------ free operations

namespace {

IVMeasurementArgs iv_args(const BoundArgs& a, bool with_base) {
  IVMeasurementArgs args;
  // The indices follow the parameter list iv_params in measurement_functions; a parameter inserted
  // there shifts all the ones after it here.
  args.Suns = a[0];
  args.IV_curve = a[1];
  args.temperature = a[2];
  args.measurement_cond_kwargs = kwargs_arg(a[3]);
  args.IL = a[4];
  args.JL = a[5];
  args.json_filepath = path_arg(a[6], "json_filepath");
  // Only the signatures extended by three more parameters have the arguments 7 to 9. The dark
  // record's signature ends at 6, so it must pass false.
  if (with_base) {
    args.key_parameters = a[7];
    args.device = device_arg(a[8], "device");
    args.measurement_time = a[9];
  }
  return args;
}

}  // namespace

const core::OrderedMap<core::FunctionPtr>& measurement_functions() {
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    auto add = function_adder(t);
    add("Measurement",
        signature({opt("measurement_condition", Value()), opt("measurement_data", Value()),
                   opt("json_filepath", Value()), opt("device", Value()), opt("key_parameters", Value()),
                   opt("measurement_time", Value())}),
        [](BoundArgs& a) {
          Measurement::Args args;
          args.measurement_condition = a[0];
          args.measurement_data = a[1];
          args.json_filepath = path_arg(a[2], "json_filepath");
          args.device = device_arg(a[3], "device");
          args.key_parameters = a[4];
          args.measurement_time = a[5];
          return Value(Measurement::create(args));
        });
    const std::vector<Param> iv_params{opt("Suns", Value()), opt("IV_curve", Value()), opt("temperature", 25),
                                       opt("measurement_cond_kwargs", Value()), opt("IL", Value()),
                                       opt("JL", Value()), opt("json_filepath", Value())};
    std::vector<Param> iv_full = iv_params;
    // Appended behind the seven shared parameters, in the order in which iv_args reads the
    // arguments 7, 8 and 9.
    for (const char* p : {"key_parameters", "device", "measurement_time"}) iv_full.push_back(opt(p, Value()));
    add("IV_measurement", signature(iv_full), [](BoundArgs& a) { return Value(IV_measurement::create(iv_args(a, true))); });
    add("Light_IV_measurement", signature(iv_full),
        [](BoundArgs& a) { return Value(Light_IV_measurement::create(iv_args(a, true))); });
    add("Dark_IV_measurement", signature(iv_params),
        [](BoundArgs& a) { return Value(Dark_IV_measurement::create(iv_args(a, false))); });
    add("Suns_Voc_measurement",
        signature({opt("Suns_Isc_Voc_curve", Value()), opt("temperature", 25), opt("measurement_cond_kwargs", Value()),
                   opt("json_filepath", Value()), opt("device", Value()), opt("measurement_time", Value())}),
        [](BoundArgs& a) {
          SunsVocMeasurementArgs args;
          args.Suns_Isc_Voc_curve = a[0];
          args.temperature = a[1];
          args.measurement_cond_kwargs = kwargs_arg(a[2]);
          args.json_filepath = path_arg(a[3], "json_filepath");
          args.device = device_arg(a[4], "device");
          args.measurement_time = a[5];
          return Value(Suns_Voc_measurement::create(args));
        });
    add("assign_measurements", signature({req("device"), req("measurements")}), [](BoundArgs& a) {
      DevicePtr device = device_arg(a[0], "device");
      // device_arg accepts None, but the assignment below needs a device to dereference.
      if (!device) throw core::TypeError("device must be a Device, got NoneType");
      if (!a[1].is_list()) throw core::TypeError("measurements must be a list, got " + a[1].type_name());
      assign_measurements(*device, a[1].as_list());
      return Value();
    });
    add("set_simulation_baseline", signature({req("measurements")}), [](BoundArgs& a) {
      set_simulation_baseline(measurement_list(a[0]));
      return Value();
    });
    // The residual functions leave out records with this tag unless told otherwise. The grouping,
    // collating and simulating functions further down exclude nothing by default, so such records
    // are still simulated and plotted.
    auto exclude_default = texts_list({"do_not_fit"});
    const std::vector<Param> vector_params{req("measurements"), opt("measurement_class", Value()),
                                           opt("include_tags", Value()), opt("exclude_tags", exclude_default)};
    add("get_measurements_error_vector", signature(vector_params), [](BoundArgs& a) {
      return vector_value(get_measurements_error_vector(measurement_list(a[0]), selection_arg(a, 1)));
    });
    add("get_measurements_baseline_vector", signature(vector_params), [](BoundArgs& a) {
      return vector_value(get_measurements_baseline_vector(measurement_list(a[0]), selection_arg(a, 1)));
    });
    add("get_measurements_differential_vector", signature(vector_params), [](BoundArgs& a) {
      return vector_value(get_measurements_differential_vector(measurement_list(a[0]), selection_arg(a, 1)));
    });
    add("get_measurements_groups",
        signature({req("measurements"), opt("measurement_class", Value()), opt("include_tags", Value()),
                   opt("exclude_tags", Value()), opt("categories", Value()), opt("optional_x_axis", Value()),
                   opt("plot_offset", false)}),
        [](BoundArgs& a) {
          std::vector<std::string> categories;
          if (auto c = tags_arg(a[4], "categories")) categories = *c;
          std::optional<std::string> x_axis;
          if (!a[5].is_none()) x_axis = text_or_path_arg(a[5], "optional_x_axis");
          MeasurementGroups g =
              get_measurements_groups(measurement_list(a[0]), selection_arg(a, 1), categories, x_axis, a[6].truthy());
          std::vector<Value> items{Value(g.measured), Value(g.simulated)};
          // The tuple has a third member only when an x axis was asked for, so callers must unpack
          // two or three according to their own request.
          if (g.x_axis) items.emplace_back(g.x_axis);
          return Value(core::make_tuple(std::move(items)));
        });
    const std::vector<Param> device_params{req("devices"), opt("measurement_class", Value()),
                                           opt("include_tags", Value()), opt("exclude_tags", Value())};
    add("collate_device_measurements", signature(device_params), [](BoundArgs& a) {
      return Value(to_list(collate_device_measurements(devices_arg(a[0]), selection_arg(a, 1))));
    });
    std::vector<Param> simulate_params = device_params;
    // Comes after the device, class and two tag parameters and is therefore argument 4 in the
    // function below.
    simulate_params.push_back(opt("show_progress", false));
    add("simulate_device_measurements", signature(simulate_params), [](BoundArgs& a) {
      simulate_device_measurements(devices_arg(a[0]), selection_arg(a, 1), a[4].truthy());
      return Value();
    });
    add("get_measurements", signature({req("folder")}),
        [](BoundArgs& a) { return Value(to_list(get_measurements(text_or_path_arg(a[0], "folder")))); });
    add("simulate_Suns_Voc", signature({req("cell"), opt("Suns", Value()), opt("Iscs", Value())}), [](BoundArgs& a) {
      // Any group is let through here; simulate_Suns_Voc itself refuses those that are neither a
      // Cell nor a MultiJunctionCell.
      auto cell = a[0].object_as<CircuitGroup>();
      if (!cell) throw core::TypeError("simulate_Suns_Voc needs a Cell or a MultiJunctionCell, got " + a[0].type_name());
      SunsVocSimulation r = simulate_Suns_Voc(*cell, optional_arg(a[1]), optional_arg(a[2]));
      const Value voc = r.Voc_value();
      return Value(core::make_tuple({array_value(std::move(r.table)), voc}));
    });
    return t;
  }();
  return table;
}

}  // namespace quarnel
