/*
 * Holds the adjustable parameters of a fit, compares measurements with simulations, and turns the
 * resulting numbers into new parameter values and error estimates. A parameter keeps its state in
 * named, dynamically typed fields, so accessors check presence and kind on reading; a collection
 * selects parameters and reads or writes them as a group. A comparison applies the collection,
 * simulates the measurement records and returns either error and baseline vectors or a
 * differential vector. The regression step takes a matrix with one column per enabled parameter,
 * in collection order, and writes bounded new values back into the same collection. Wrappers at
 * the end convert loosely typed arguments and expose all of this to the object model.
 */
#include "Quarnel/data_fitting.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Quarnel/measurement.hpp"
#include "Quarnel/object_model_helpers.hpp"
#include "core/ndarray.hpp"

namespace quarnel {

using namespace object_model;

namespace {

constexpr const char* kModule = "Quarnel.data_fitting";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Numbers and flags accept the same three kinds, so 1 or 0.0 can stand for a truth value;
// checked_field_value converts it before it is stored.
const std::vector<Kind> kNumberKinds{Kind::Int, Kind::Float, Kind::Bool};

// The kind of a declared field decides two things that must agree: the kinds listed in the class
// policy (kinds_of) and the conversion made on assignment (checked_field_value). A new kind needs
// a case in both.
enum class FieldKind { Text, Number, Flag, Map };

struct DeclaredField {
  const char* name;
  FieldKind kind;
};

// The fields of a Fit_Parameter in their order.
constexpr DeclaredField kParameterFields[] = {
    {"name", FieldKind::Text},          {"value", FieldKind::Number},    {"nominal_value", FieldKind::Number},
    {"is_log", FieldKind::Flag},        {"abs_min", FieldKind::Number},  {"abs_max", FieldKind::Number},
    {"d_value", FieldKind::Number},     {"this_min", FieldKind::Number}, {"this_max", FieldKind::Number},
    {"enabled", FieldKind::Flag},       {"is_differential", FieldKind::Flag}, {"aux", FieldKind::Map},
};

// Returns a pointer into the static table, or null for a name that is not declared. Callers use
// null to tell dynamic attributes from the fixed fields.
const DeclaredField* declared_field(const std::string& name) {
  for (const DeclaredField& f : kParameterFields)
    if (name == f.name) return &f;
  return nullptr;
}

std::vector<Kind> kinds_of(FieldKind k) {
  switch (k) {
    case FieldKind::Text: return {Kind::Str};
    case FieldKind::Number:
    case FieldKind::Flag: return kNumberKinds;
    case FieldKind::Map: return {Kind::Dict};
  }
  return {};
}

// Ends of a window in ascending order (a NaN end leaves the pair as it is).
std::pair<double, double> ascending(double a, double b) {
  if (a > b) std::swap(a, b);
  return {a, b};
}

}  // namespace

// ================================================================== Fit_Parameter

FitParameterPtr Fit_Parameter::create(std::string name, double value, std::optional<double> nominal_value,
                                      std::optional<double> d_value, double abs_min, double abs_max, bool is_log) {
  // The classes are registered before the first object exists; later calls return at once.
  load_data_fitting();
  auto p = std::shared_ptr<Fit_Parameter>(new Fit_Parameter());
  p->fields_.set("name", std::move(name));
  p->fields_.set("value", value);
  p->fields_.set("nominal_value", nominal_value.value_or(value));
  p->fields_.set("is_log", is_log);
  p->fields_.set("abs_min", abs_min);
  p->fields_.set("abs_max", abs_max);
  // A placeholder that keeps the declared field order. The real step is set at the end, because
  // its default depends on value and is_log.
  p->fields_.set("d_value", 0.0);
  p->fields_.set("this_min", -kInf);
  p->fields_.set("this_max", kInf);
  p->fields_.set("enabled", true);
  p->fields_.set("is_differential", false);
  p->fields_.set("aux", core::make_dict());
  // Without a given step, a linear value of 5 gets 0.05 and a logarithmic one gets log10(2), about
  // 0.301.
  p->set_d_value(d_value);
  return p;
}

const std::vector<std::string>& Fit_Parameter::field_names() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const DeclaredField& f : kParameterFields) n.emplace_back(f.name);
    return n;
  }();
  return names;
}

bool Fit_Parameter::has_field(const std::string& name) { return declared_field(name) != nullptr; }

namespace {
// A field the parameter holds; AttributeError when it is missing.
const Value& own_field(const core::OrderedMap<Value>& fields, const char* field) {
  // The result refers to the parameter's own stored value, so it is meant to be read before the
  // field is set again.
  const Value* v = fields.find(field);
  if (!v) throw core::AttributeError(std::string("'Fit_Parameter' object has no attribute '") + field + "'");
  return *v;
}
}  // namespace

// The field is checked on each read because the map can hold a value of another kind; a missing
// field gives AttributeError and a wrong kind gives TypeError.
double Fit_Parameter::number(const char* field) const {
  const Value& v = own_field(fields_, field);
  if (!v.is_number())
    throw core::TypeError(std::string("field '") + field + "' of Fit_Parameter must be a number, got " +
                          v.type_name());
  return v.as_double();
}

bool Fit_Parameter::flag(const char* field) const {
  const Value& v = own_field(fields_, field);
  if (!v.is_number())
    throw core::TypeError(std::string("field '") + field + "' of Fit_Parameter must be a truth value, got " +
                          v.type_name());
  return v.truthy();
}

std::string Fit_Parameter::name() const {
  const Value* v = fields_.find("name");
  if (!v) throw core::AttributeError("'Fit_Parameter' object has no attribute 'name'");
  if (!v->is_str()) throw core::TypeError("field 'name' of Fit_Parameter must be a text, got " + v->type_name());
  return v->as_str();
}

// The map is shared with the parameter, not copied: limit_order_of_mag and set_attribute write
// through the returned pointer.
core::DictPtr Fit_Parameter::aux() const {
  const Value* v = fields_.find("aux");
  if (!v) throw core::AttributeError("'Fit_Parameter' object has no attribute 'aux'");
  if (!v->is_dict()) throw core::TypeError("field 'aux' of Fit_Parameter must be a map, got " + v->type_name());
  return v->as_dict();
}

// Stores the ends as given, without ordering them or comparing them with the absolute bounds.
// Callers pass them in ascending order, and get_min and get_max combine them with the absolute
// bounds.
void Fit_Parameter::set_window(double lo, double hi) {
  fields_.set("this_min", lo);
  fields_.set("this_max", hi);
}

void Fit_Parameter::set_nominal() { set_nominal_value(value()); }

// The step is added before the power is taken, so for a logarithmic parameter it acts as a factor.
// With value 2 and d_value 0.301 the result is 100 normally and about 200 while the parameter is
// differential.
double Fit_Parameter::get_parameter() const {
  double v = value();
  if (is_differential()) v += d_value();
  return is_log() ? std::pow(10.0, v) : v;
}

// The step is in the units of the stored value, thus in decades for a logarithmic parameter. A
// linear value of 0 gives a default step of 0, which linear_regression refuses for an enabled
// parameter, so such a parameter needs an explicit step.
void Fit_Parameter::set_d_value(std::optional<double> d_value) {
  double d;
  if (d_value)
    d = *d_value;
  else if (is_log())
    d = std::log10(2.0);  // a doubling of the physical value
  else
    d = value() / 100.0;
  fields_.set("d_value", d);
}

void Fit_Parameter::limit_order_of_mag(double order) {
  // The order is kept in aux so that get_attribute can report it later; the window itself holds
  // only the two ends.
  aux()->set(Value("limit_order_of_mag"), order);
  // Linear 2 with order 1 gives the window 0.2 to 20, and linear -2 gives -20 to -0.2. A
  // logarithmic -6 gives -7 to -5. A linear value of 0 gives a window of zero width at 0.
  const double v = value();
  // The ends are put in ascending order: a negative linear value (or a negative
  // order) would otherwise give a window whose lower end lies above its upper end.
  auto [lo, hi] = is_log() ? ascending(v - order, v + order)
                           : ascending(v / std::pow(10.0, order), v * std::pow(10.0, order));
  set_window(lo, hi);
}

// The distance is in stored units, so for a logarithmic parameter delta 1 means one decade each
// way. A negative delta gives the same window as its positive counterpart. The order recorded in
// aux is left alone.
void Fit_Parameter::limit_delta(double delta) {
  const double v = value();
  auto [lo, hi] = ascending(v - delta, v + delta);
  set_window(lo, hi);
}

// The tighter of window and absolute bound wins: a window of 5 to 50 with abs_max 10 has the
// effective maximum 10.
double Fit_Parameter::get_min() const { return std::max(this_min(), abs_min()); }
double Fit_Parameter::get_max() const { return std::min(this_max(), abs_max()); }

// Clamps to the absolute bounds only; the window does not matter here. With bounds 0 and 10, a
// value of 12 becomes 10. A NaN passes unchanged because both comparisons are false.
void Fit_Parameter::check_max_min() {
  const double lo = abs_min(), hi = abs_max();
  for (const char* f : {"nominal_value", "value"}) {
    double x = number(f);
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    fields_.set(f, x);
  }
}

// The order of lookup matters: the computed ends come first, then aux, then the fields, so an aux
// entry hides a field of the same name. An unknown name gives NaN instead of an error, which lets
// a collection read an attribute that only some parameters have.
core::Value Fit_Parameter::get_attribute(const std::string& attribute) const {
  if (attribute == "min") return get_min();
  if (attribute == "max") return get_max();
  const core::DictPtr a = aux();
  if (const Value* v = a->find(Value(attribute))) return *v;
  // NaN means that no order was recorded; the collection's limit_order_of_mag takes NaN as its
  // default of one decade.
  if (attribute == "limit_order_of_mag") return kNaN;
  if (const Value* v = fields_.find(attribute)) return *v;
  return kNaN;
}

// Returns the value in the form to be stored: a number as a double, a flag as a bool, a text or
// map as it is. It changes no parameter, so Fit_Parameters::set can check a whole batch first.
core::Value Fit_Parameter::checked_field_value(const std::string& attribute, const core::Value& value) {
  const DeclaredField* f = declared_field(attribute);
  // Undeclared attributes have no fixed kind and pass through unchecked.
  if (!f) return value;
  switch (f->kind) {
    case FieldKind::Text:
      if (!value.is_str())
        throw core::TypeError("'" + attribute + "' of a fit parameter must be a text, got " + value.type_name());
      return value;
    case FieldKind::Number: return to_number(value, "'" + attribute + "' of a fit parameter");
    case FieldKind::Flag:
      if (!value.is_number())
        throw core::TypeError("'" + attribute + "' of a fit parameter must be a truth value, got " +
                              value.type_name());
      return value.truthy();
    case FieldKind::Map:
      if (!value.is_dict())
        throw core::TypeError("'" + attribute + "' of a fit parameter must be a map, got " + value.type_name());
      return value;
  }
  return value;
}

// Declared fields and fields already present are overwritten in place; any other name goes into
// aux, where get_attribute finds it again.
void Fit_Parameter::set_attribute(const std::string& attribute, const core::Value& value) {
  if (has_field(attribute) || fields_.contains(attribute))
    fields_.set(attribute, checked_field_value(attribute, value));
  else
    aux()->set(Value(attribute), value);
}

// Plain attribute assignment gets the same checks for declared fields, but an unknown name goes to
// the base class here and not into aux as in set_attribute.
void Fit_Parameter::set_attr(const std::string& name, const core::Value& value) {
  if (has_field(name)) {
    fields_.set(name, checked_field_value(name, value));
    return;
  }
  Artifact::set_attr(name, value);
}

// ================================================================== Fit_Parameters

FitParametersPtr Fit_Parameters::create(std::vector<FitParameterPtr> parameters) {
  load_data_fitting();
  auto c = std::shared_ptr<Fit_Parameters>(new Fit_Parameters());
  c->init_fields(std::move(parameters));
  return c;
}

// Each parameter gets the defaults of Fit_Parameter::create apart from its name. Repeated names
// are accepted and give separate parameters.
FitParametersPtr Fit_Parameters::create_from_names(const std::vector<std::string>& names) {
  std::vector<FitParameterPtr> params;
  params.reserve(names.size());
  for (const std::string& n : names) params.push_back(Fit_Parameter::create(n));
  return create(std::move(params));
}

void Fit_Parameters::init_fields(std::vector<FitParameterPtr> parameters) {
  auto list = core::make_list();
  for (auto& p : parameters) {
    // An empty pointer is refused before any field is set, since parameters() could not read such
    // a list later.
    if (!p) throw core::TypeError("a fit parameter collection cannot hold an empty parameter");
    list->items.emplace_back(std::move(p));
  }
  fields_.set("fit_parameters", list);
  fields_.set("is_differential", false);
  fields_.set("aux", core::make_dict());
}

// The returned pointer shares the stored list. add_fit_parameter and delete_fit_parameter rely on
// this to change the collection.
core::ListPtr Fit_Parameters::parameter_list() const {
  const Value* v = fields_.find("fit_parameters");
  if (!v) throw core::AttributeError("'" + class_info().qualname + "' object has no attribute 'fit_parameters'");
  if (!v->is_list())
    throw core::TypeError("field 'fit_parameters' must be a list of Fit_Parameter, got " + v->type_name());
  return v->as_list();
}

// Gives a new vector that points to the same parameter objects: changing a parameter changes the
// collection, while adding to or erasing from the vector does not. Each item is checked because
// the list itself can hold values of other types.
std::vector<FitParameterPtr> Fit_Parameters::parameters() const {
  const core::ListPtr list = parameter_list();
  std::vector<FitParameterPtr> out;
  out.reserve(list->items.size());
  for (const Value& item : list->items) {
    auto p = item.object_as<Fit_Parameter>();
    if (!p) throw core::TypeError("field 'fit_parameters' must hold Fit_Parameter objects, got " + item.type_name());
    out.push_back(std::move(p));
  }
  return out;
}

// A missing field counts as false here, unlike aux and fit_parameters, whose absence is an error.
bool Fit_Parameters::is_differential() const {
  const Value* v = fields_.find("is_differential");
  return v && v->truthy();
}

core::DictPtr Fit_Parameters::aux() const {
  const Value* v = fields_.find("aux");
  if (!v) throw core::AttributeError("'" + class_info().qualname + "' object has no attribute 'aux'");
  if (!v->is_dict()) throw core::TypeError("field 'aux' must be a map, got " + v->type_name());
  return v->as_dict();
}

// Null when there is no parent or when the parent is not a Device.
DevicePtr Fit_Parameters::ref_sample() const { return std::dynamic_pointer_cast<Device>(parent_pointer()); }
void Fit_Parameters::set_ref_sample(const DevicePtr& sample) { set_parent_pointer(sample); }

void Fit_Parameters::initialize_from_sample(const DevicePtr& sample) { set_ref_sample(sample); }

void Fit_Parameters::add_fit_parameter(const FitParameterPtr& parameter) {
  if (!parameter) throw core::TypeError("add_fit_parameter needs a Fit_Parameter");
  parameter_list()->items.emplace_back(parameter);
}

// Without a name every parameter is enabled. With a name, all parameters that carry it are, and an
// unknown name changes nothing and raises no error.
void Fit_Parameters::enable_parameter(const std::optional<std::string>& name) {
  for (const auto& p : parameters())
    if (!name || p->name() == *name) p->set_enabled(true);
}

void Fit_Parameters::disable_parameter(const std::optional<std::string>& name) {
  for (const auto& p : parameters())
    if (!name || p->name() == *name) p->set_enabled(false);
}

// Removes the first parameter with the name; an unknown name leaves the list unchanged.
void Fit_Parameters::delete_fit_parameter(const std::string& name) {
  // This checked vector and the stored list have the same order, so an index found in one is valid
  // in the other. The return right after the erase matters, as later indexes no longer match.
  const std::vector<FitParameterPtr> params = parameters();
  auto& items = parameter_list()->items;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i]->name() == name) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

// Given names replace the enabled filter, so a disabled parameter can still be reached by name.
// The result follows the collection's order and not that of the names: asking for b, a in a
// collection a, b, c gives a, b. Values passed to set must be in that same order.
std::vector<FitParameterPtr> Fit_Parameters::select(const NameSelection& names, bool enabled_only) const {
  std::vector<FitParameterPtr> out;
  for (const auto& p : parameters()) {
    if (names) {
      if (contains_name(*names, p->name())) out.push_back(p);
    } else if (!enabled_only || p->enabled()) {
      out.push_back(p);
    }
  }
  return out;
}

std::vector<core::Value> Fit_Parameters::get_values(const std::string& attribute, const NameSelection& names,
                                                    bool enabled_only) const {
  std::vector<Value> out;
  for (const auto& p : select(names, enabled_only)) out.push_back(p->get_attribute(attribute));
  return out;
}

// Every value must be a number, else TypeError. An attribute that a parameter lacks arrives as
// NaN, so callers that need real data must check for it.
std::vector<double> Fit_Parameters::get_vector(const std::string& attribute, const NameSelection& names,
                                               bool enabled_only) const {
  std::vector<double> out;
  for (const Value& v : get_values(attribute, names, enabled_only))
    out.push_back(to_number(v, "attribute '" + attribute + "'"));
  return out;
}

core::Value Fit_Parameters::get(const std::string& attribute, const NameSelection& names, bool enabled_only) const {
  std::vector<Value> values = get_values(attribute, names, enabled_only);
  // A single selected parameter gives its bare value, while none or several give a list. Callers
  // that need a uniform shape use get_values or get_vector.
  if (values.size() == 1) return values.front();
  return core::make_list(std::move(values));
}

// Works in three steps: spread the input into one value per selected parameter, check them all,
// then assign. Lists and 1-D arrays are dealt out by position; a scalar is repeated for every
// parameter.
void Fit_Parameters::set(const std::string& attribute, const core::Value& values, const NameSelection& names,
                         bool enabled_only) {
  const std::vector<FitParameterPtr> selected = select(names, enabled_only);
  std::vector<Value> per;
  per.reserve(selected.size());
  // Too few values raise IndexError before anything is assigned. Surplus values are ignored: five
  // values for three parameters use the first three.
  auto take_sequence = [&](std::size_t count, auto&& item) {
    if (count < selected.size())
      throw core::IndexError("set of '" + attribute + "' got " + std::to_string(count) + " values for " +
                             std::to_string(selected.size()) + " selected parameters");
    for (std::size_t k = 0; k < selected.size(); ++k) per.push_back(item(k));
  };
  if (values.is_list()) {
    const auto& items = values.as_list()->items;
    take_sequence(items.size(), [&](std::size_t k) { return items[k]; });
  } else if (values.is_array() && values.as_array()->ndim() == 1) {
    const core::NDArray& a = *values.as_array();
    take_sequence(a.size(), [&](std::size_t k) { return array_element(a, k); });
  } else if (values.is_array() && values.as_array()->ndim() == 0) {
    // A zero-dimensional array acts as a scalar, and its one element goes to every selected
    // parameter.
    per.assign(selected.size(), array_element(*values.as_array(), 0));
  } else if (values.is_array()) {
    // Tables are refused because they give no clear assignment of elements to parameters.
    throw core::ValueError("set of '" + attribute + "' needs a 1-D array of values, got " +
                           std::to_string(values.as_array()->ndim()) + " dimensions");
  } else {
    per.assign(selected.size(), values);
  }
  // Every value is checked before any parameter changes.
  for (Value& v : per) v = Fit_Parameter::checked_field_value(attribute, v);
  for (std::size_t k = 0; k < selected.size(); ++k) {
    selected[k]->set_attribute(attribute, per[k]);
    // Clamping follows every assignment, whatever the attribute. Setting abs_max to 10 on a
    // parameter with value 12 therefore also pulls the value down to 10.
    selected[k]->check_max_min();
  }
}

void Fit_Parameters::set(const std::string& attribute, const std::vector<double>& values, const NameSelection& names,
                         bool enabled_only) {
  set(attribute, Value(doubles_list(values)), names, enabled_only);
}

// Both passes use the same selection, so the starting value and the nominal value end up equal,
// each clamped to the absolute bounds.
void Fit_Parameters::initialize(const core::Value& values, const NameSelection& names, bool enabled_only) {
  set("value", values, names, enabled_only);
  set("nominal_value", values, names, enabled_only);
}

void Fit_Parameters::initialize(const std::vector<double>& values, const NameSelection& names, bool enabled_only) {
  initialize(Value(doubles_list(values)), names, enabled_only);
}

void Fit_Parameters::set_nominal() {
  for (const auto& p : parameters()) p->set_nominal();
}

// Disabled parameters are included, so their steps are ready if they are enabled later.
void Fit_Parameters::set_d_value() {
  for (const auto& p : parameters()) p->set_d_value();
}

void Fit_Parameters::limit_order_of_mag(const core::Value& order) {
  // Anything that is not a number, and NaN, falls back to one decade. The windows of disabled
  // parameters are set too.
  double o = 1.0;
  if (order.is_number() && !std::isnan(order.as_double())) o = order.as_double();
  for (const auto& p : parameters()) p->limit_order_of_mag(o);
}

// Marks at most one parameter as differential; a negative index ends differential mode. With
// enabled_only the index counts enabled parameters alone: in a, b, c with a disabled, index 0
// means b. That matches the column order used by linear_regression.
void Fit_Parameters::set_differential(std::int64_t which, bool enabled_only) {
  const std::vector<FitParameterPtr> all = parameters();
  std::vector<FitParameterPtr> candidates;
  for (const auto& p : all)
    if (!enabled_only || p->enabled()) candidates.push_back(p);
  // Checked before any flag changes, so a bad index leaves the previous state intact.
  if (which >= 0 && static_cast<std::size_t>(which) >= candidates.size())
    throw core::IndexError("set_differential: no parameter " + std::to_string(which) + " among " +
                           std::to_string(candidates.size()) + (enabled_only ? " enabled" : "") + " parameters");
  // The collection's own flag is what the comparison function reads to choose its output; the
  // parameter's flag is what makes get_parameter add the step.
  fields_.set("is_differential", which >= 0);
  // All flags are cleared, those of disabled parameters included, so that no step from an earlier
  // call remains active.
  for (const auto& p : all) p->set_is_differential(false);
  if (which >= 0) candidates[static_cast<std::size_t>(which)]->set_is_differential(true);
}

// Gives physical values, with any active step and power of ten applied. The map is keyed by name,
// so of two parameters with the same name the later one remains.
core::DictPtr Fit_Parameters::get_parameters() const {
  auto d = core::make_dict();
  for (const auto& p : parameters()) d->set(Value(p->name()), p->get_parameter());
  return d;
}

std::size_t Fit_Parameters::num_of_parameters() const { return parameters().size(); }

std::size_t Fit_Parameters::num_of_enabled_parameters() const {
  std::size_t n = 0;
  for (const auto& p : parameters()) n += p->enabled() ? 1 : 0;
  return n;
}

// The plain collection changes nothing in either call. The comparison still calls apply_to_ref
// before it simulates.
void Fit_Parameters::apply_to_ref(const core::DictPtr&) {}
void Fit_Parameters::apply_to_device(const DevicePtr&) {}

std::string Fit_Parameters::repr() const { return core::repr(Value(get_parameters())); }

void Fit_Parameters::validate_unpacked() const {
  Artifact::validate_unpacked();
  // Called only for its TypeError. An object without the field passes here and fails when the list
  // is first read.
  if (fields_.contains("fit_parameters")) (void)parameters();  // every item a Fit_Parameter
}

// ================================================================== comparison function

core::DictPtr Comparison_Output::to_dict() const {
  // Results that were not produced are left out instead of stored as none. from_value reads the
  // same keys, so a new key belongs in both.
  auto d = core::make_dict();
  if (error_vector) d->set(Value("error_vector"), doubles_list(*error_vector));
  if (baseline_vector) d->set(Value("baseline_vector"), doubles_list(*baseline_vector));
  if (measurement_samples) d->set(Value("measurement_samples"), *measurement_samples);
  if (differential_vector) d->set(Value("differential_vector"), doubles_list(*differential_vector));
  if (fit_parameters) d->set(Value("fit_parameters"), Value(fit_parameters));
  return d;
}

namespace {

// Accepts a 1-D array, a list or a tuple; a bare number is refused. It does not test for NaN or
// infinity, which the regression and the uncertainty analysis do themselves.
std::vector<double> doubles_of(const Value& v, const std::string& what) {
  std::vector<double> out;
  if (v.is_array()) {
    const core::NDArray& a = *v.as_array();
    if (a.ndim() != 1) throw core::ValueError(what + " must be one-dimensional");
    if (a.dtype() == core::DType::Complex128) throw core::TypeError(what + " must hold real numbers");
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.get_double(i));
    return out;
  }
  if (!v.is_list() && !v.is_tuple()) throw core::TypeError(what + " must be a list of numbers, got " + v.type_name());
  for (const Value& x : v.is_list() ? v.as_list()->items : v.as_tuple()->items) out.push_back(to_number(x, what));
  return out;
}

}  // namespace

// A missing key leaves its member unset. A vector key that holds none is a TypeError, while
// fit_parameters may be none and then counts as missing.
Comparison_Output Comparison_Output::from_value(const core::Value& value) {
  if (!value.is_dict()) throw core::TypeError("a comparison output must be a map, got " + value.type_name());
  const core::Dict& d = *value.as_dict();
  Comparison_Output out;
  if (const Value* v = d.find(Value("error_vector"))) out.error_vector = doubles_of(*v, "error_vector");
  if (const Value* v = d.find(Value("baseline_vector"))) out.baseline_vector = doubles_of(*v, "baseline_vector");
  if (const Value* v = d.find(Value("differential_vector")))
    out.differential_vector = doubles_of(*v, "differential_vector");
  if (const Value* v = d.find(Value("measurement_samples"))) out.measurement_samples = *v;
  if (const Value* v = d.find(Value("fit_parameters")); v && !v->is_none()) {
    out.fit_parameters = v->object_as<Fit_Parameters>();
    if (!out.fit_parameters)
      throw core::TypeError("'fit_parameters' of a comparison output must be a Fit_Parameters, got " +
                            v->type_name());
  }
  return out;
}

// A single device gives a vector of one, so callers can always loop. Input order is kept.
std::vector<DevicePtr> sample_devices(const core::Value& samples) {
  auto device = [](const Value& v) {
    auto d = v.object_as<Device>();
    if (!d) throw core::TypeError("measurement samples must be devices, got " + v.type_name());
    return d;
  };
  std::vector<DevicePtr> out;
  if (samples.is_list() || samples.is_tuple()) {
    for (const Value& v : samples.is_list() ? samples.as_list()->items : samples.as_tuple()->items)
      out.push_back(device(v));
  } else {
    out.push_back(device(samples));
  }
  return out;
}

Comparison_Output compare_experiments_to_simulations(const FitParametersPtr& fit_parameters,
                                                     const core::Value& measurement_samples,
                                                     const core::DictPtr& aux) {
  const std::vector<DevicePtr> devices = sample_devices(measurement_samples);
  // The parameter values are applied before the records are collected and simulated, so that the
  // simulations can depend on them. Without a collection the devices are simulated as they stand.
  if (fit_parameters) fit_parameters->apply_to_ref(aux);
  const MeasurementList records = collate_device_measurements(devices);
  // Every record is simulated before any vector is read from the list.
  for (const MeasurementPtr& record : records) record->simulate();
  Comparison_Output out;
  // An ordinary run sets the baseline on the records first and then reads the error and baseline
  // vectors. A differential run sets no new baseline and fills only differential_vector.
  if (!fit_parameters || !fit_parameters->is_differential()) {
    set_simulation_baseline(records);
    out.error_vector = get_measurements_error_vector(records);
    out.baseline_vector = get_measurements_baseline_vector(records);
    out.measurement_samples = measurement_samples;
  } else {
    out.differential_vector = get_measurements_differential_vector(records);
  }
  return out;
}

// ================================================================== regression step

namespace {

// A NaN would make the later bound tests false without notice and spread through the whole
// solution, so it is stopped at the entrance.
void require_finite(const Eigen::Ref<const Eigen::MatrixXd>& a, const std::string& what) {
  if (!a.allFinite()) throw core::ValueError(what + " holds entries that are not finite");
}

// The free steps of the stacked system [M'; b I] XF = [Y'; extra] by its normal
// equations. Fails with "Singular matrix" when elimination meets a zero pivot.
Eigen::VectorXd solve_stacked(const Eigen::MatrixXd& Mf, const Eigen::VectorXd& Yf, double b,
                              const Eigen::VectorXd& extra) {
  const Eigen::Index k = Mf.cols();
  // With nothing to solve for, the empty step is returned without factorising an empty matrix.
  if (k == 0) return Eigen::VectorXd(0);
  Eigen::MatrixXd normal = Mf.transpose() * Mf;
  normal.diagonal().array() += b * b;
  const Eigen::VectorXd rhs = Mf.transpose() * Yf + b * extra;
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(normal);
  // PartialPivLU reports no singularity itself, so the pivots are inspected. Two equal columns [1]
  // and [1] with b = 0 give pivots 1 and 0 and end here. Only an exact zero is caught; a tiny
  // pivot still gives a solution, possibly a huge one.
  if ((lu.matrixLU().diagonal().array() == 0.0).any()) throw core::ValueError("Singular matrix");
  return lu.solve(rhs);
}

}  // namespace

// Solves M X = Y for X counted in differential steps, so the new value is v + X * d. With M = [2],
// Y = [4], value 10 and d_value 0.1, X is about 2 and the value becomes about 10.2. Parameters
// that would leave their bounds are pinned there and the others solved again. Values are written
// only at the end, so a failure leaves them as they were.
std::vector<double> linear_regression(const Eigen::MatrixXd& M, const Eigen::VectorXd& Y,
                                      Fit_Parameters& fit_parameters, const core::DictPtr& aux) {
  // ---- options and checks, before anything changes
  double alpha = 1e-5;
  int method = 0;
  const Value* limit = nullptr;
  if (aux) {
    if (const Value* a = aux->find(Value("alpha"))) alpha = to_number(*a, "alpha");
    if (const Value* r = aux->find(Value("regularization_method"))) {
      const double m = to_number(*r, "regularization_method");
      // NaN also fails this test, as it differs from both numbers, so the cast below gets exactly
      // 0 or 1.
      if (m != 0.0 && m != 1.0)
        throw core::ValueError("regularization_method must be 0 (damping) or 1 (toward the nominal values), got " +
                               core::repr(*r));
      method = static_cast<int>(m);
    }
    // A missing, none or zero entry leaves the present windows in force. Only the pointer is kept
    // for now, since applying it changes the parameters and has to wait for the checks.
    if (const Value* l = aux->find(Value("limit_order_of_mag")); l && l->truthy()) limit = l;
  }
  if (!std::isfinite(alpha)) throw core::ValueError("alpha must be finite, got " + core::repr(Value(alpha)));

  // This order links everything that follows: column j of M, entry j of each vector and parameter
  // j of the final assignment.
  const std::vector<FitParameterPtr> params = fit_parameters.select();
  const Eigen::Index n = static_cast<Eigen::Index>(params.size());
  const Eigen::Index m = M.rows();
  if (M.cols() != n)
    throw core::ValueError("M has " + std::to_string(M.cols()) + " columns but there are " + std::to_string(n) +
                           " enabled fit parameters");
  if (Y.size() != m)
    throw core::ValueError("Y has " + std::to_string(Y.size()) + " entries but M has " + std::to_string(m) + " rows");
  require_finite(M, "M");
  require_finite(Y, "Y");
  for (const auto& p : params) {
    const double d = p->d_value();
    // The step is a divisor below, both for the nominal targets and for the distance to a bound.
    // Writing the test as a negation also catches NaN.
    if (!(std::isfinite(d) && d != 0.0))
      throw core::ValueError("fit parameter '" + p->name() + "' has the differential step " +
                             core::repr(Value(d)) + "; a step must be finite and not zero");
  }

  // Centres the windows on the current values, so it must run before they are copied into tmin and
  // tmax. With order 1, a linear parameter can change by at most a factor of ten in this call.
  if (limit) fit_parameters.limit_order_of_mag(*limit);

  // ---- per-parameter vectors, in collection order
  Eigen::VectorXd v(n), nom(n), d(n), tmin(n), tmax(n), amin(n), amax(n), lo(n), hi(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const Fit_Parameter& p = *params[static_cast<std::size_t>(j)];
    v[j] = p.value();
    nom[j] = p.nominal_value();
    d[j] = p.d_value();
    tmin[j] = p.this_min();
    tmax[j] = p.this_max();
    amin[j] = p.abs_min();
    amax[j] = p.abs_max();
    // The effective bounds, where a pinned parameter is placed. The window and absolute bounds are
    // also kept apart because crossing them is handled differently below.
    lo[j] = std::max(tmin[j], amin[j]);
    hi[j] = std::min(tmax[j], amax[j]);
  }

  // ---- active-set iteration
  std::vector<char> inL(static_cast<std::size_t>(n), 0), inH(static_cast<std::size_t>(n), 0);
  // Counts the pins at both ends. Pins are only added from one outer pass to the next, so an
  // unchanged count means that the pass found no new violation.
  auto pinned_count = [&] {
    return std::count(inL.begin(), inL.end(), 1) + std::count(inH.begin(), inH.end(), 1);
  };
  // Xb holds the fixed steps of pinned parameters and zero for free ones; Yb is what those fixed
  // steps contribute to M X.
  Eigen::VectorXd Xb = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd Yb = Eigen::VectorXd::Zero(m);
  std::vector<Eigen::Index> free_idx(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) free_idx[static_cast<std::size_t>(j)] = j;

  Eigen::VectorXd accepted;
  // Each pass solves for the free parameters and pins those that cross a bound. It ends when no
  // pin is added or no parameter is free; since pins are never released, the number of passes is
  // limited.
  while (true) {
    const auto c = pinned_count();
    const Eigen::Index k = static_cast<Eigen::Index>(free_idx.size());
    // The pinned parameters' share is taken out of the target, so the free ones are fitted to what
    // remains.
    const Eigen::VectorXd Yp = Y - Yb;
    Eigen::MatrixXd Mf(m, k);
    Eigen::VectorXd toward_nominal(k);
    for (Eigen::Index q = 0; q < k; ++q) {
      const Eigen::Index j = free_idx[static_cast<std::size_t>(q)];
      Mf.col(q) = M.col(j);
      // The step that would bring the parameter to its nominal value, weighted by alpha. With
      // nominal 5, value 4 and d_value 0.5 that is 2 * alpha. As solve_stacked multiplies by alpha
      // again, the pull has weight alpha squared.
      toward_nominal[q] = alpha * (nom[j] - v[j]) / d[j];
    }

    // Each retry with more damping must start from the pins of this pass, not from those of a
    // rejected attempt.
    const std::vector<char> startL = inL, startH = inH;
    Eigen::VectorXd nv(n);
    // Damping starts small again in each outer pass. It is squared inside solve_stacked, so
    // tripling it multiplies the added diagonal by nine.
    double a2 = 1e-7;
    while (true) {
      const Eigen::VectorXd XF = method == 1 ? solve_stacked(Mf, Yp, alpha, toward_nominal)
                                             : solve_stacked(Mf, Yp, a2, Eigen::VectorXd::Zero(k));
      // Joins the fixed steps of the pinned parameters with the newly solved ones, so that all
      // values can be computed and checked together.
      Eigen::VectorXd X = Xb;
      for (Eigen::Index q = 0; q < k; ++q) X[free_idx[static_cast<std::size_t>(q)]] = XF[q];
      nv = v + X.cwiseProduct(d);
      // A pinned parameter sits exactly on its effective bound.
      for (Eigen::Index j = 0; j < n; ++j) {
        const auto u = static_cast<std::size_t>(j);
        // Assigned directly, because v + Xb * d could miss the bound by a rounding error and then
        // count as a new violation.
        if (startL[u]) nv[j] = lo[j];
        if (startH[u]) nv[j] = hi[j];
      }

      inL = startL;
      inH = startH;
      bool created = false;
      for (Eigen::Index j = 0; j < n; ++j) {
        const auto u = static_cast<std::size_t>(j);
        const bool was_pinned = startL[u] || startH[u];
        // Damping cannot bring back a parameter that starts outside its window: only
        // violations that the step itself causes call for more damping.
        const bool starts_inside = !(v[j] < tmin[j]) && !(v[j] > tmax[j]);
        // The comparison is strict, so landing exactly on the edge is allowed.
        if (nv[j] < tmin[j] && !inL[u]) {
          inL[u] = 1;
          created = created || (!was_pinned && starts_inside);
        }
        if (nv[j] > tmax[j] && !inH[u]) {
          inH[u] = 1;
          created = created || (!was_pinned && starts_inside);
        }
      }
      // Method 1 accepts its single solution and leaves violations to pinning. Method 0 first
      // tries to keep free parameters inside by shortening the step, and goes on only when the
      // step itself causes no window violation.
      if (method == 1 || !created) break;
      inL = startL;
      inH = startH;
      a2 *= 3.0;
      // The square goes onto the diagonal; once it overflows, more damping cannot give a usable
      // matrix, and this also bounds the loop.
      if (!std::isfinite(a2 * a2))
        throw core::ValueError("the damped regression step found no step inside the parameter windows");
    }

    for (Eigen::Index j = 0; j < n; ++j) {
      const auto u = static_cast<std::size_t>(j);
      // Crossing an absolute bound pins the parameter in either method, without a damping retry.
      // The next outer pass then places it on the effective bound.
      if (nv[j] < amin[j]) inL[u] = 1;
      if (nv[j] > amax[j]) inH[u] = 1;
    }
    if (pinned_count() == c) {
      accepted = nv;
      break;
    }

    for (Eigen::Index j = 0; j < n; ++j) {
      const auto u = static_cast<std::size_t>(j);
      // The number of steps from the current value to the bound: value 4, bound 3 and d_value 0.5
      // give -2.
      if (inL[u]) Xb[j] = (lo[j] - v[j]) / d[j];
      if (inH[u]) Xb[j] = (hi[j] - v[j]) / d[j];
    }
    // Recomputed from all pins, not added to, so a parameter pinned in an earlier pass is counted
    // once.
    Yb = M * Xb;
    free_idx.clear();
    for (Eigen::Index j = 0; j < n; ++j)
      if (!inL[static_cast<std::size_t>(j)] && !inH[static_cast<std::size_t>(j)]) free_idx.push_back(j);
    // Nothing has been assigned to the values here, but windows set from the limit option remain.
    if (free_idx.empty())
      throw core::ValueError("every fit parameter is pinned at a bound; the regression step has no free parameter");
  }

  // Goes through set, which clamps to the absolute bounds once more. The result is then read back,
  // so the caller gets the values actually stored.
  fit_parameters.set("value", std::vector<double>(accepted.data(), accepted.data() + accepted.size()));
  return fit_parameters.get_vector("value");
}

// ================================================================== uncertainty analysis

UncertaintyResult uncertainty_analysis(const Eigen::MatrixXd& M, const Eigen::VectorXd& Y) {
  // Works through the singular value decomposition of M. For M = [2; 0] and Y = [0.4; 9], the
  // singular value is 2, the resolution is 1 / 2 = 0.5 and the error is 0.4 / 2 = 0.2; the
  // residual 9 has no effect because M does not respond in that row. Both results are in units of
  // the parameter's differential step.
  const Eigen::Index m = M.rows(), n = M.cols();
  // At least as many rows as columns ensures one singular value for each parameter in the thin
  // decomposition.
  if (m < n)
    throw core::ValueError("uncertainty_analysis needs at least as many residuals as parameters; M is " +
                           std::to_string(m) + " x " + std::to_string(n));
  if (Y.size() != m)
    throw core::ValueError("Y has " + std::to_string(Y.size()) + " entries but M has " + std::to_string(m) + " rows");
  require_finite(M, "M");
  require_finite(Y, "Y");
  UncertaintyResult out;
  if (n == 0) return out;

  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(M, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& S = svd.singularValues();  // r = n values, descending
  const Eigen::MatrixXd& U = svd.matrixU();         // m x n
  const Eigen::MatrixXd& V = svd.matrixV();         // n x n; V(j, k) is Vt(k, j)
  // P[k] is the sum over rows i of U(i, k)^2 * Y(i)^2: squared residuals are weighted and added
  // without cross terms, so residuals of opposite sign do not cancel.
  const Eigen::VectorXd P = (U.array().square().colwise() * Y.array().square()).colwise().sum().transpose();

  // The decomposition gives rounding noise (1e-33 and less) where a singular
  // value is zero; dividing by it would give errors of 1e19 step units. Values
  // at or below the rank tolerance count as zero, and only the directions above
  // it carry a parameter's error. A parameter whose column of M is itself at or
  // below the tolerance lies in the null space: the data cannot resolve it.
  const double tolerance = static_cast<double>(std::max(m, n)) * std::numeric_limits<double>::epsilon() *
                           (S.size() ? S[0] : 0.0);
  // Singular values are in descending order, so counting stops at the first one that is too small.
  // An all-zero M has rank 0.
  Eigen::Index rank = 0;
  while (rank < S.size() && S[rank] > tolerance) ++rank;

  out.resolution.resize(static_cast<std::size_t>(n));
  out.error.resize(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    const auto u = static_cast<std::size_t>(j);
    if (!(M.col(j).norm() > tolerance)) {
      // Without this case the skipped directions would leave a sum near zero, and a parameter the
      // data say nothing about would look perfectly determined.
      out.resolution[u] = out.error[u] = kInf;
      continue;
    }
    double res2 = 0.0, err2 = 0.0;
    for (Eigen::Index k = 0; k < rank; ++k) {
      const double w = V(j, k) * V(j, k);
      const double s2 = S[k] * S[k];
      // The resolution depends on M alone, while the error below also weights each direction by
      // the residuals found in it.
      res2 += w / s2;
      err2 += P[k] / s2 * w;
    }
    out.resolution[u] = std::sqrt(res2);
    out.error[u] = std::sqrt(err2);
  }
  return out;
}

// ================================================================== value boundary

Eigen::MatrixXd matrix_from_value(const core::Value& value, const std::string& what) {
  // Accepts a 2-D real array, or a list or tuple of rows. Finiteness is left to the functions that
  // use the matrix.
  if (value.is_array()) {
    const core::NDArray& a = *value.as_array();
    if (a.ndim() != 2)
      throw core::ValueError(what + " must be a 2-D table, got " + std::to_string(a.ndim()) + " dimensions");
    if (a.dtype() == core::DType::Complex128) throw core::TypeError(what + " must hold real numbers");
    const auto rows = static_cast<Eigen::Index>(a.shape()[0]), cols = static_cast<Eigen::Index>(a.shape()[1]);
    Eigen::MatrixXd out(rows, cols);
    // The flat index runs along rows: in a 2 x 3 table, element (1, 2) is number 1 * 3 + 2 = 5.
    for (Eigen::Index i = 0; i < rows; ++i)
      for (Eigen::Index j = 0; j < cols; ++j)
        out(i, j) = a.get_double(static_cast<std::size_t>(i * cols + j));
    return out;
  }
  if (!value.is_list() && !value.is_tuple())
    throw core::TypeError(what + " must be a 2-D table of numbers, got " + value.type_name());
  const auto& rows = value.is_list() ? value.as_list()->items : value.as_tuple()->items;
  std::vector<std::vector<double>> table;
  for (const Value& row : rows) table.push_back(doubles_of(row, what + " row"));
  // An empty outer list gives a 0 x 0 matrix. Otherwise the first row sets the width, and a row of
  // another length is refused before the matrix is filled.
  const std::size_t cols = table.empty() ? 0 : table.front().size();
  for (const auto& row : table)
    if (row.size() != cols) throw core::ValueError(what + " rows must all have the same length");
  Eigen::MatrixXd out(static_cast<Eigen::Index>(table.size()), static_cast<Eigen::Index>(cols));
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = 0; j < cols; ++j) out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = table[i][j];
  return out;
}

Eigen::VectorXd vector_from_value(const core::Value& value, const std::string& what) {
  std::vector<double> xs;
  if (value.is_array() && value.as_array()->ndim() == 2) {
    const core::NDArray& a = *value.as_array();
    // A table of n x 1 counts as a vector; 1 x n is refused, unless n is 1.
    if (a.shape()[1] != 1) throw core::ValueError(what + " must be a vector or a one-column table");
    if (a.dtype() == core::DType::Complex128) throw core::TypeError(what + " must hold real numbers");
    for (std::size_t i = 0; i < a.size(); ++i) xs.push_back(a.get_double(i));
  } else {
    xs = doubles_of(value, what);
  }
  // The map only views xs, but the conversion to the return type copies the numbers before xs is
  // destroyed.
  return Eigen::Map<const Eigen::VectorXd>(xs.data(), static_cast<Eigen::Index>(xs.size()));
}

// ================================================================== object model

namespace {

// None means no selection by name, so the enabled filter applies; a single text is treated as a
// list of one.
NameSelection names_of(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (v.is_str()) return std::vector<std::string>{v.as_str()};
  if (!v.is_list() && !v.is_tuple()) throw core::TypeError("names must be a text or a list of texts, got " + v.type_name());
  std::vector<std::string> out;
  for (const Value& x : v.is_list() ? v.as_list()->items : v.as_tuple()->items) {
    if (!x.is_str()) throw core::TypeError("names must be texts, got " + x.type_name());
    out.push_back(x.as_str());
  }
  return out;
}

std::optional<std::string> optional_name(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (!v.is_str()) throw core::TypeError("name must be a text, got " + v.type_name());
  return v.as_str();
}

FitParameterPtr parameter_arg(const Value& v) {
  auto p = v.object_as<Fit_Parameter>();
  if (!p) throw core::TypeError("a Fit_Parameter is needed, got " + v.type_name());
  return p;
}

// The comparison can run without a collection and allows none. The regression dereferences the
// result, so it asks for a real collection.
FitParametersPtr parameters_arg(const Value& v, bool allow_none) {
  if (allow_none && v.is_none()) return nullptr;
  auto p = v.object_as<Fit_Parameters>();
  if (!p) throw core::TypeError("a Fit_Parameters collection is needed, got " + v.type_name());
  return p;
}

DevicePtr device_arg(const Value& v) {
  if (v.is_none()) return nullptr;
  auto d = v.object_as<Device>();
  if (!d) throw core::TypeError("a Device is needed, got " + v.type_name());
  return d;
}

core::DictPtr aux_arg(const Value& v) {
  if (v.is_none()) return nullptr;
  if (!v.is_dict()) throw core::TypeError("aux must be a map, got " + v.type_name());
  return v.as_dict();
}

Value array_of(const std::vector<double>& xs) { return std::make_shared<core::NDArray>(xs); }

// The positions must match the signature of "Fit_Parameter" in data_fitting_functions; a
// reordering there has to be repeated here.
Value construct_parameter(BoundArgs& a) {
  return Value(Fit_Parameter::create(text_arg(a[0], "name"), to_number(a[1], "value"),
                                     optional_number(a[2], "nominal_value"), optional_number(a[3], "d_value"),
                                     to_number(a[4], "abs_min"), to_number(a[5], "abs_max"),
                                     a[6].is_none() ? false : a[6].truthy()));
}

Value construct_collection(BoundArgs& a) {
  const Value& arg = a[0];
  if (arg.is_none()) return Value(Fit_Parameters::create());
  if (!arg.is_list() && !arg.is_tuple())
    throw core::TypeError("Fit_Parameters needs a list of Fit_Parameter or of names, got " + arg.type_name());
  const auto& items = arg.is_list() ? arg.as_list()->items : arg.as_tuple()->items;
  // all_of is true for an empty list, hence the separate test; an empty list ends up as an empty
  // collection below. A mix of names and parameters also goes below, where the first text raises
  // TypeError.
  if (!items.empty() && std::all_of(items.begin(), items.end(), [](const Value& x) { return x.is_str(); })) {
    std::vector<std::string> names;
    for (const Value& x : items) names.push_back(x.as_str());
    return Value(Fit_Parameters::create_from_names(names));
  }
  std::vector<FitParameterPtr> params;
  for (const Value& x : items) params.push_back(parameter_arg(x));
  return Value(Fit_Parameters::create(std::move(params)));
}

}  // namespace

struct FittingTables {
  template <class T>
  static void blank(ArtifactClass& c) {
    // A blank object comes from the constructor alone and skips create with its default fields,
    // which is one reason the accessors test for missing fields.
    c.make_blank = [] { return std::shared_ptr<T>(new T()); };
  }
  static void parameter_methods(ArtifactClass& c);
  static void collection_methods(ArtifactClass& c);
};

// Each handler reads its arguments by position in the list declared beside it. Operations without
// a result return none.
void FittingTables::parameter_methods(ArtifactClass& c) {
  using P = Fit_Parameter;
  add_method(c, "set_nominal", {}, [](Object& o, BoundArgs&) { as<P>(o).set_nominal(); return Value(); });
  add_method(c, "get_parameter", {}, [](Object& o, BoundArgs&) { return Value(as<P>(o).get_parameter()); });
  add_method(c, "set_d_value", {opt("d_value", Value())}, [](Object& o, BoundArgs& a) {
    // None, also the default, asks for the default step computed from the present value.
    as<P>(o).set_d_value(optional_number(a[0], "d_value"));
    return Value();
  });
  add_method(c, "limit_order_of_mag", {opt("order", 1.0)}, [](Object& o, BoundArgs& a) {
    as<P>(o).limit_order_of_mag(to_number(a[0], "order"));
    return Value();
  });
  add_method(c, "limit_delta", {req("delta")}, [](Object& o, BoundArgs& a) {
    as<P>(o).limit_delta(to_number(a[0], "delta"));
    return Value();
  });
  add_method(c, "get_min", {}, [](Object& o, BoundArgs&) { return Value(as<P>(o).get_min()); });
  add_method(c, "get_max", {}, [](Object& o, BoundArgs&) { return Value(as<P>(o).get_max()); });
  add_method(c, "check_max_min", {}, [](Object& o, BoundArgs&) { as<P>(o).check_max_min(); return Value(); });
}

void FittingTables::collection_methods(ArtifactClass& c) {
  using C = Fit_Parameters;
  add_method(c, "initialize_from_sample", {req("sample")}, [](Object& o, BoundArgs& a) {
    as<C>(o).initialize_from_sample(device_arg(a[0]));
    return Value();
  });
  add_method(c, "add_fit_parameter", {req("fit_parameter")}, [](Object& o, BoundArgs& a) {
    as<C>(o).add_fit_parameter(parameter_arg(a[0]));
    return Value();
  });
  add_method(c, "enable_parameter", {opt("name", Value())}, [](Object& o, BoundArgs& a) {
    as<C>(o).enable_parameter(optional_name(a[0]));
    return Value();
  });
  add_method(c, "disable_parameter", {opt("name", Value())}, [](Object& o, BoundArgs& a) {
    as<C>(o).disable_parameter(optional_name(a[0]));
    return Value();
  });
  add_method(c, "delete_fit_parameter", {req("name")}, [](Object& o, BoundArgs& a) {
    as<C>(o).delete_fit_parameter(text_arg(a[0], "name"));
    return Value();
  });
  add_method(c, "get", {req("attribute"), opt("names", Value()), opt("enabled_only", true)},
             [](Object& o, BoundArgs& a) {
               return as<C>(o).get(text_arg(a[0], "attribute"), names_of(a[1]), a[2].truthy());
             });
  add_method(c, "set", {req("attribute"), req("values"), opt("names", Value()), opt("enabled_only", true)},
             [](Object& o, BoundArgs& a) {
               as<C>(o).set(text_arg(a[0], "attribute"), a[1], names_of(a[2]), a[3].truthy());
               return Value();
             });
  add_method(c, "initialize", {req("values"), opt("names", Value()), opt("enabled_only", true)},
             [](Object& o, BoundArgs& a) {
               as<C>(o).initialize(a[0], names_of(a[1]), a[2].truthy());
               return Value();
             });
  add_method(c, "set_nominal", {}, [](Object& o, BoundArgs&) { as<C>(o).set_nominal(); return Value(); });
  add_method(c, "set_d_value", {}, [](Object& o, BoundArgs&) { as<C>(o).set_d_value(); return Value(); });
  add_method(c, "set_differential", {opt("which", -1), opt("enabled_only", true)}, [](Object& o, BoundArgs& a) {
    as<C>(o).set_differential(integer_arg(a[0], "which"), a[1].truthy());
    return Value();
  });
  add_method(c, "get_parameters", {}, [](Object& o, BoundArgs&) { return Value(as<C>(o).get_parameters()); });
  add_method(c, "limit_order_of_mag", {opt("order", 1.0)}, [](Object& o, BoundArgs& a) {
    // The value is passed on unconverted, as the collection itself turns a non-number into one
    // decade. The single parameter's method above converts it and raises TypeError instead.
    as<C>(o).limit_order_of_mag(a[0]);
    return Value();
  });
  add_method(c, "num_of_parameters", {}, [](Object& o, BoundArgs&) {
    return Value(static_cast<std::int64_t>(as<C>(o).num_of_parameters()));
  });
  add_method(c, "num_of_enabled_parameters", {}, [](Object& o, BoundArgs&) {
    return Value(static_cast<std::int64_t>(as<C>(o).num_of_enabled_parameters()));
  });
  add_method(c, "apply_to_ref", {opt("aux", Value())}, [](Object& o, BoundArgs& a) {
    as<C>(o).apply_to_ref(aux_arg(a[0]));
    return Value();
  });
  add_method(c, "apply_to_device", {req("device")}, [](Object& o, BoundArgs& a) {
    as<C>(o).apply_to_device(device_arg(a[0]));
    return Value();
  });
}

ArtifactClass& Fit_Parameter::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Artifact::static_class(), kModule, "Fit_Parameter");
    FittingTables::blank<Fit_Parameter>(c);
    // The policy is filled from the same table that checks assignments, so a field added there is
    // covered in both places.
    for (const DeclaredField& f : kParameterFields) c.policy.field_kinds.set(f.name, kinds_of(f.kind));
    FittingTables::parameter_methods(c);
    return c;
  }();
  return cls;
}

ArtifactClass& Fit_Parameters::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Artifact::static_class(), kModule, "Fit_Parameters");
    FittingTables::blank<Fit_Parameters>(c);
    c.policy.critical_fields.push_back("fit_parameters");
    c.policy.parent_pointer_name = "ref_sample";
    c.policy.parent_pointer_class = &Device::static_class();
    // The policy fixes only that this is a list; that its items are Fit_Parameter objects is
    // checked in validate_unpacked.
    c.policy.field_kinds.set("fit_parameters", {Kind::List});
    c.policy.field_kinds.set("is_differential", kNumberKinds);
    c.policy.field_kinds.set("aux", {Kind::Dict});
    FittingTables::collection_methods(c);
    return c;
  }();
  return cls;
}

void load_data_fitting() {
  static bool loaded = false;
  if (loaded) return;
  // The Device class is loaded first because the Fit_Parameters class refers to it as its parent
  // class.
  load_device();
  register_artifact_class(Fit_Parameter::static_class());
  register_artifact_class(Fit_Parameters::static_class());
  // Set last, so that a failure during registration leaves the flag false and the next call tries
  // again.
  loaded = true;
}

// Built on the first call and shared afterwards. Each entry pairs a signature, which fixes
// argument order and defaults, with a handler that reads by that order.
const core::OrderedMap<core::FunctionPtr>& data_fitting_functions() {
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    auto add = function_adder(t);
    add("Fit_Parameter",
        signature({opt("name", "variable"), opt("value", 0.0), opt("nominal_value", Value()), opt("d_value", Value()),
                   opt("abs_min", -kInf), opt("abs_max", kInf), opt("is_log", false)}),
        &construct_parameter);
    add("Fit_Parameters", signature({opt("fit_parameters", Value())}), &construct_collection);
    add("compare_experiments_to_simulations",
        signature({req("fit_parameters"), req("measurement_samples"), opt("aux", Value())}), [](BoundArgs& a) {
          return Value(
              compare_experiments_to_simulations(parameters_arg(a[0], true), a[1], aux_arg(a[2])).to_dict());
        });
    add("linear_regression", signature({req("M"), req("Y"), req("fit_parameters"), opt("aux", Value())}),
        [](BoundArgs& a) {
          // Both inputs are converted before the regression starts, so badly shaped data cannot
          // leave the parameters half changed.
          const Eigen::MatrixXd M = matrix_from_value(a[0], "M");
          const Eigen::VectorXd Y = vector_from_value(a[1], "Y");
          // The temporary pointer from parameters_arg lasts until the end of this statement, which
          // keeps the collection alive during the call. The collection is updated in place, and
          // the returned array repeats its new values.
          return array_of(linear_regression(M, Y, *parameters_arg(a[2], false), aux_arg(a[3])));
        });
    add("uncertainty_analysis", signature({req("M"), req("Y")}), [](BoundArgs& a) {
      const UncertaintyResult r = uncertainty_analysis(matrix_from_value(a[0], "M"), vector_from_value(a[1], "Y"));
      // The order is resolution first, then error, with one entry in each for every column of M.
      return Value(core::make_tuple({array_of(r.resolution), array_of(r.error)}));
    });
    return t;
  }();
  return table;
}

}  // namespace quarnel
