// Devices: cells with their per-area accessors, modules, bypass diodes and
// multi-junction cells.
#include "Quarnel/device.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/device_internal.hpp"
#include "Quarnel/object_model_helpers.hpp"

namespace quarnel {

using core::Value;
using namespace circuit_detail;
using namespace device_detail;

namespace device_detail {

bool is_defect(const CircuitComponent& c) { return c.tag() == Value("defect"); }

// Raises for a zero divisor, where plain floating-point division would give infinity or NaN and
// let it travel on. The setters that turn totals into per-area values, or resistances into
// conductances, rely on this.
double divide(double a, double b) {
  if (b == 0) throw core::ZeroDivisionError("float division by zero");
  return a / b;
}

// An infinite conductance gives a resistance of 0, which is how a cell without a series resistor
// reports its Rs.
double resistance_of(double cond) {
  // A branch that conducts nothing has an infinite resistance.
  if (cond == 0) return std::numeric_limits<double>::infinity();
  return 1.0 / cond;
}

// The negated comparison also rejects NaN, which a test for a <= 0 would let through. Infinity
// needs the separate test.
double checked_area(const Value& area) {
  const double a = to_number(area, "area");
  if (!(a > 0) || !std::isfinite(a))
    throw core::ValueError("area must be a positive finite number, got " + core::repr(area));
  return a;
}

// Turns an accepted outline into a new N x 2 array and passes None through. The coordinates are
// collected row by row, so the points (0, 0) and (2, 1) become 0, 0, 2, 1 with two rows. An empty
// list gives an array with no rows, which later counts as having no points.
Value outline_value(const Value& shape) {
  if (shape.is_none()) return shape;
  std::vector<double> flat;
  std::size_t rows = 0;
  if (shape.is_array()) {
    const core::NDArray& a = *shape.as_array();
    if (a.ndim() != 2 || a.shape()[1] != 2) throw core::ValueError("shape must be an N x 2 array of vertices");
    if (a.dtype() == core::DType::Complex128) throw core::TypeError("shape must hold real numbers");
    rows = a.shape()[0];
    for (std::size_t i = 0; i < a.size(); ++i) flat.push_back(a.get_double(i));
  } else if (shape.is_list() || shape.is_tuple()) {
    const auto& items = shape.is_list() ? shape.as_list()->items : shape.as_tuple()->items;
    for (const Value& p : items) {
      std::vector<double> xy = to_doubles(p, "shape");
      // The second test makes sure the point is itself a sequence, whatever other forms to_doubles
      // may accept.
      if (xy.size() != 2 || !(p.is_list() || p.is_tuple() || p.is_array()))
        throw core::ValueError("shape must be an N x 2 array of vertices");
      flat.insert(flat.end(), xy.begin(), xy.end());
    }
    rows = items.size();
  } else {
    throw core::TypeError("shape must be an N x 2 array of vertices or None, got " + shape.type_name());
  }
  for (double x : flat)
    if (!std::isfinite(x)) throw core::ValueError("shape vertices must be finite");
  return std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{rows, 2});
}

// Reads the row-major array that outline_value builds: vertex i has its x at 2 * i and its y at 2
// * i + 1. None and an outline without vertices both give an empty list, so callers must check
// before they take the first point.
std::vector<std::array<double, 2>> outline_points(const Value& shape) {
  std::vector<std::array<double, 2>> out;
  if (shape.is_none()) return out;
  const Value v = outline_value(shape);
  const core::NDArray& a = *v.as_array();
  for (std::size_t i = 0; i < a.shape()[0]; ++i) out.push_back({a.get_double(2 * i), a.get_double(2 * i + 1)});
  return out;
}

std::vector<Value> per_subcell(const Value& v, std::size_t n, const char* what) {
  if (v.is_number()) return std::vector<Value>(n, v);
  std::vector<Value> items;
  if (v.is_list() || v.is_tuple()) {
    items = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
  } else if (v.is_array()) {
    for (double x : to_doubles(v, what)) items.emplace_back(x);
  } else {
    throw core::TypeError(std::string(what) + " must be a number or one number per sub-cell, got " + v.type_name());
  }
  if (items.size() != n)
    throw core::ValueError(std::string(what) + " holds " + std::to_string(items.size()) + " values for " +
                           std::to_string(n) + " sub-cells");
  // The result is dropped: the call only checks the entry, so that callers can go through the
  // returned values without a check of their own.
  for (const Value& x : items) to_number(x, what);
  return items;
}

}  // namespace device_detail

namespace {

// Returns a reference, not a copy. When the fallback is a temporary, that reference ends with the
// full expression, so use it inside the same call or copy it into a Value, as
// MultiJunctionCell::create does with the extent.
const Value& field_or(const CircuitComponent& c, const std::string& name, const Value& fallback) {
  const Value* v = c.fields().find(name);
  return v ? *v : fallback;
}

// The max_I that a group's compile step derives from these children is above 0
// (then the compile step sets it; otherwise the group keeps its previous value).
bool children_give_max_I(const std::vector<ComponentPtr>& kids, bool series_group) {
  // Children without a limit are skipped. Limits of 2 and 3 give 3 in a series group and 5
  // otherwise; callers only learn whether the result is above 0.
  double bound = 0;
  for (const ComponentPtr& c : kids)
    if (auto m = c->max_I()) bound = series_group ? std::max(bound, *m) : bound + *m;
  return bound > 0;
}

}  // namespace

// ------------------------------------------------------------------ Device

std::shared_ptr<Device> Device::create(std::vector<ComponentPtr> subgroups, Value connection, Value name,
                                       Value location, Value rotation, Value x_mirror, Value y_mirror,
                                       Value extent) {
  load_device();
  auto d = std::shared_ptr<Device>(new Device());
  d->init_group(std::move(subgroups), connection, name, location, rotation, x_mirror, y_mirror, extent);
  return d;
}

// The check comes first so that a bad value is reported even when the device holds no current
// source. The sources get no temperature, only the new Suns.
void Device::set_Suns(const Value& Suns) {
  to_number(Suns, "Suns");
  for (const auto& s : find_elements<CurrentSource>()) s->changeTemperatureAndSuns(std::nullopt, Suns);
}

// A Device goes through its own set_Suns; for another group the current sources are set directly
// and no "Suns" field is written on the group.
void set_Suns(CircuitGroup& group, const Value& suns) {
  if (auto* d = dynamic_cast<Device*>(&group)) {
    d->set_Suns(suns);
    return;
  }
  to_number(suns, "Suns");
  for (const auto& s : group.find_elements<CurrentSource>()) s->changeTemperatureAndSuns(std::nullopt, suns);
}

// ------------------------------------------------------------------ Cell

CellPtr Cell::create(std::vector<ComponentPtr> subgroups, Value connection, Value area, Value location,
                     Value rotation, Value shape, Value name, Value temperature, Value Suns) {
  load_device();
  // The arguments are checked before the cell is built, so a bad one leaves no half-made cell. The
  // returned numbers are dropped because the fields keep the Values as given.
  checked_area(area);
  to_number(temperature, "temperature");
  to_number(Suns, "Suns");
  const Value outline = outline_value(shape);
  // Every cell has an outline for tiling: its shape's bounding box, or nothing.
  double w = 0.0, h = 0.0;
  const auto pts = outline_points(outline);
  if (!pts.empty()) {
    // The box starts at the first vertex and grows over the rest. Vertices (-1, 0), (3, 0) and (3,
    // 2) give w = 4 and h = 2.
    double x0 = pts[0][0], x1 = x0, y0 = pts[0][1], y1 = y0;
    for (const auto& p : pts) {
      x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]);
      y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    }
    w = x1 - x0, h = y1 - y0;
  }
  auto c = CellPtr(new Cell());
  c->init_group(std::move(subgroups), connection, name, location, rotation, 1, 1, doubles_list({w, h}));
  // Has to be read after init_group and before compile_cell, because it tells compile_cell whether
  // max_I is a fresh per-area limit. The area must also be in the fields by then, since that limit
  // is multiplied by it.
  const bool recomputed = c->fields_.contains("max_I");  // a new group holds none before its compile step
  c->fields_.set("area", area);
  c->fields_.set("shape", outline);
  c->fields_.set("temperature", temperature);
  c->set_temperature(temperature);
  c->fields_.set("Suns", Suns);
  c->compile_cell(recomputed);
  return c;
}

// Refreshes the references that the accessors use: photon-coupling diodes, series resistor and
// diode branch. It has to run again whenever the children change. The flag says whether max_I was
// just derived from the children and still has to be scaled to a total.
void Cell::compile_cell(bool max_I_recomputed) {
  photon_coupling_diodes_ = find_elements<PhotonCouplingDiode>();
  series_resistor_.reset();
  diode_branch_.reset();
  // In a series cell a direct Resistor child is the series resistance and the other child is the
  // diode branch. If there are several of a kind, the last one is kept.
  if (is_series()) {
    for (const ComponentPtr& c : children()) {
      if (c->class_info().is_subclass_of(Resistor::static_class()))
        series_resistor_ = std::static_pointer_cast<Resistor>(c);
      else
        diode_branch_ = c;
    }
  } else {
    // A cell that is not in series is its own diode branch and has no series resistor. The
    // reference is weak, so pointing at itself does not keep the cell alive.
    diode_branch_ = self();
  }
  // The group compile step derived a per-area limit from the children: the cell's
  // own limit is a total. A limit kept from before is a total already.
  if (max_I_recomputed) {
    // A per-area limit of 0.04 on an area of 200 becomes a total of 8. This may happen only once
    // for each derived limit.
    const Value* m = fields_.find("max_I");
    const Value* a = fields_.find("area");
    if (m && !m->is_none() && a) fields_.set("max_I", Value(to_number(*m, "max_I") * checked_area(*a)));
  }
  if (!fields_.contains("shape")) fields_.set("shape", Value());
}

// The fields may already hold a max_I here, so its presence does not show whether it is new, as it
// does in create. The children are asked instead whether the compile step will derive a limit.
void Cell::post_init() {
  CircuitComponent::post_init();
  const bool recomputed = children_give_max_I(children(), is_series());
  compile();
  compile_cell(recomputed);
}

// Passes false because max_I is a total by now. Scaling again would turn a total of 8 at area 200
// into 1600.
void Cell::rebuild_derived_lists() { compile_cell(false); }

std::vector<std::shared_ptr<SolverNode>> Cell::solver_photon_coupling_diodes() const {
  return {photon_coupling_diodes_.begin(), photon_coupling_diodes_.end()};
}

// Null when no branch was found or when it no longer exists.
ComponentPtr Cell::diode_branch() const { return diode_branch_.lock(); }

// Searches only the diode branch, so the series resistor of a series cell is never taken for a
// shunt. A branch that is a single element is tested itself. A missing branch raises here, while
// branch_children returns an empty list.
std::vector<ComponentPtr> Cell::branch_elements(const core::ClassInfo& type) const {
  ComponentPtr b = diode_branch();
  if (!b) throw core::ValueError("the cell has no diode branch");
  if (auto g = std::dynamic_pointer_cast<CircuitGroup>(b)) return g->findElementType(type);
  if (b->class_info().is_subclass_of(type)) return {b};
  return {};
}

std::vector<ComponentPtr> Cell::branch_children() const {
  ComponentPtr b = diode_branch();
  if (!b) return {};
  if (auto g = std::dynamic_pointer_cast<CircuitGroup>(b)) return g->children();
  return {b};
}

// The value is also stored because set_JL reads the "Suns" field to bring a new reference current
// to the cell's present conditions.
void Cell::set_Suns(const Value& Suns) {
  to_number(Suns, "Suns");
  fields_.set("Suns", Suns);
  for (const auto& s : find_elements<CurrentSource>()) s->changeTemperatureAndSuns(std::nullopt, Suns);
}

// The group gets the plain number, while the field keeps the Value as it was passed in.
void Cell::set_temperature(const Value& temperature) {
  CircuitGroup::set_temperature(to_number(temperature, "temperature"));
  fields_.set("temperature", temperature);
}

// Adds up all current sources, including those tagged "defect". set_JL changes only one untagged
// source, so reading JL back can give a different number when the cell has several.
double Cell::JL() const {
  double sum = 0;
  for (const auto& s : find_elements<CurrentSource>()) sum += s->IL();
  return sum;
}

// Stores JL as the reference current of the first source not tagged "defect", valid at the given
// Suns and temperature, then has that source recompute its current for the cell's own conditions.
// All three reference fields must be written before the recomputation. A Suns of 0 is refused as a
// reference.
void Cell::set_JL(double JL, const Value& Suns, const Value& temperature) {
  if (to_number(Suns, "Suns") == 0) throw core::ValueError("the reference Suns of a light current must not be 0");
  to_number(temperature, "temperature");
  for (const auto& s : find_elements<CurrentSource>()) {
    if (is_defect(*s)) continue;
    s->fields().set("refSuns", Suns);
    // A negative current becomes 0, and with this argument order so does NaN.
    s->fields().set("refIL", Value(std::max(0.0, JL)));
    s->fields().set("refT", temperature);
    s->changeTemperatureAndSuns(field_or(*this, "temperature", Value(25)), field_or(*this, "Suns", Value(1.0)));
    return;
  }
  throw core::ValueError("the cell has no current source that is not tagged 'defect'");
}

// The elements work per area, so a total of 8 at area 200 is set as 0.04.
void Cell::set_IL(double IL, const Value& Suns, const Value& temperature) {
  set_JL(divide(IL, area()), Suns, temperature);
}

namespace {
// A forward diode of the recombination kind: neither intrinsic nor photon-coupling.
bool plain_forward(const CircuitComponent& c) {
  return !c.class_info().is_subclass_of(Intrinsic_Si_diode::static_class()) &&
         !c.class_info().is_subclass_of(PhotonCouplingDiode::static_class());
}
}  // namespace

// The ideality factor is matched exactly: a diode with n = 1.01 is not counted for n = 1. Diodes
// tagged "defect" are included, although set_J0 passes them over.
double Cell::J0(double n) const {
  double sum = 0;
  for (const auto& d : find_elements<ForwardDiode>())
    if (plain_forward(*d) && d->n() == n) sum += d->I0();
  return sum;
}

// Reads the list kept by compile_cell, so it depends on that list being current.
double Cell::PC_J0(double n) const {
  double sum = 0;
  for (const auto& d : photon_coupling_diodes_)
    if (d->n() == n) sum += d->I0();
  return sum;
}

namespace {
// The reference current and its temperature go in first; changeTemperature then brings the diode
// from that reference to the cell's temperature. In the other order the diode would still be on
// its old reference.
void set_reference_I0(Diode& d, double J0, const Value& temperature, const Value& cell_temperature) {
  d.fields().set("refI0", Value(J0));
  d.fields().set("refT", temperature);
  d.changeTemperature(to_number(cell_temperature, "temperature"));
}
}  // namespace

// Changes the first matching diode only; others with the same n keep their value and still count
// in J0(n). Without a match nothing happens, unlike set_JL, which raises.
void Cell::set_J0(double J0, double n, const Value& temperature) {
  to_number(temperature, "temperature");
  for (const auto& d : find_elements<ForwardDiode>()) {
    if (is_defect(*d) || !plain_forward(*d) || d->n() != n) continue;
    set_reference_I0(*d, J0, temperature, field_or(*this, "temperature", Value(25)));
    return;
  }
}

void Cell::set_I0(double I0, double n, const Value& temperature) { set_J0(divide(I0, area()), n, temperature); }

// Follows the rules of set_J0 for photon-coupling diodes: exact n, first untagged match, and no
// error when there is none.
void Cell::set_PC_J0(double J0, double n, const Value& temperature) {
  to_number(temperature, "temperature");
  for (const auto& d : find_elements<PhotonCouplingDiode>()) {
    if (is_defect(*d) || d->n() != n) continue;
    set_reference_I0(*d, J0, temperature, field_or(*this, "temperature", Value(25)));
    return;
  }
}

void Cell::set_PC_I0(double I0, double n, const Value& temperature) {
  set_PC_J0(divide(I0, area()), n, temperature);
}

// Without a series resistor nothing limits the current, so the conductance is infinite and
// specific_Rs gives 0.
double Cell::specific_Rs_cond() const {
  if (!series_resistor_) return std::numeric_limits<double>::infinity();
  return series_resistor_->cond();
}

double Cell::specific_Rs() const { return resistance_of(specific_Rs_cond()); }
double Cell::Rs() const { return resistance_of(Rs_cond()); }

// Does nothing for a cell without a series resistor, so the value set cannot be read back there.
void Cell::set_specific_Rs_cond(double cond) {
  if (series_resistor_) series_resistor_->set_cond(Value(cond));
}
// Conductances are divided by the area and resistances multiplied by it. At area 200 a total
// conductance of 400 becomes 2 per area; the same resistor given as Rs = 0.0025 becomes 0.5 in
// set_Rs and then 1 / 0.5 = 2.
void Cell::set_Rs_cond(double cond) { set_specific_Rs_cond(divide(cond, area())); }
// An Rs of 0 raises ZeroDivisionError through divide.
void Cell::set_specific_Rs(double Rs) { set_specific_Rs_cond(divide(1.0, Rs)); }
void Cell::set_Rs(double Rs) { set_specific_Rs(Rs * area()); }

// Adds the conductances of all resistors in the diode branch, tagged "defect" or not.
double Cell::specific_shunt_cond() const {
  double sum = 0;
  for (const auto& r : branch_elements(Resistor::static_class())) sum += std::static_pointer_cast<Resistor>(r)->cond();
  return sum;
}

double Cell::specific_shunt_res() const { return resistance_of(specific_shunt_cond()); }
double Cell::shunt_res() const { return resistance_of(shunt_cond()); }

// Sets the first untagged resistor and leaves the others alone, so specific_shunt_cond can read
// higher than the value set. A cell without such a resistor is an error, not a silent no-op as for
// the series resistance.
void Cell::set_specific_shunt_cond(double cond) {
  for (const auto& r : branch_elements(Resistor::static_class())) {
    if (is_defect(*r)) continue;
    std::static_pointer_cast<Resistor>(r)->set_cond(Value(cond));
    return;
  }
  throw core::ValueError("the cell's diode branch has no shunt resistor that is not tagged 'defect'");
}
void Cell::set_shunt_cond(double cond) { set_specific_shunt_cond(divide(cond, area())); }
void Cell::set_specific_shunt_res(double R) { set_specific_shunt_cond(divide(1.0, R)); }
// A total of 5 at area 200 is 1000 per area, which ends up as a conductance of 0.001.
void Cell::set_shunt_res(double R) { set_specific_shunt_res(R * area()); }

void Cell::set_rev_breakdown_V(double V) {
  // Only the first reverse diode of the branch gets the new shift, with V stored as given. Its
  // cached curve was computed with the old shift and has to be dropped.
  const auto diodes = branch_elements(ReverseDiode::static_class());
  if (diodes.empty()) throw core::ValueError("the cell's diode branch has no reverse diode");
  diodes.front()->fields().set("V_shift", Value(V));
  diodes.front()->null_IV();
}

// Shape and area are taken from the same wafer_shape result, so they always belong together. The
// elements hold per-area values and are left as they are.
void Cell::set_shape(const Value& wafer_format, bool half_cut) {
  std::optional<std::string> format;
  if (!wafer_format.is_none()) format = object_model::text_arg(wafer_format, "wafer_format");
  const WaferShape ws = wafer_shape(1, 1, std::nullopt, std::nullopt, format, half_cut);
  fields_.set("shape", std::make_shared<core::NDArray>(ws.shape));
  fields_.set("area", Value(ws.area));
  // The figures of merit of a cached curve belong to the old area.
  null_IV();
}

// Takes over operating conditions and element values; area, shape and max_I are not touched. The
// conditions are written straight to the fields, without the setters that would recompute the
// elements.
void Cell::copy_values(const CircuitComponent& other) {
  const auto* o = dynamic_cast<const Cell*>(&other);
  if (!o) throw core::TypeError("a Cell copies the values of another Cell, not of a " + other.class_info().qualname);
  for (const char* f : {"temperature", "Suns"})
    if (const Value* v = o->fields().find(f)) fields_.set(f, *v);
  if (series_resistor_) {
    if (!o->series_resistor_) throw core::ValueError("the other cell has no series resistor to copy from");
    series_resistor_->copy_values(*o->series_resistor_);
  }
  // Branch children are paired by position and copied only when both have exactly the same class.
  // With source, diode, resistor here and source, resistor there, only the source is copied: the
  // second pair differs and the third child has no partner.
  const auto mine = branch_children();
  const auto theirs = o->branch_children();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i)
    if (&mine[i]->class_info() == &theirs[i]->class_info()) mine[i]->copy_values(*theirs[i]);
}

// ------------------------------------------------------------------ Module

ModulePtr Module::create(std::vector<ComponentPtr> subgroups, Value connection, Value location, Value rotation,
                         Value name, Value temperature, Value Suns) {
  load_device();
  to_number(temperature, "temperature");
  to_number(Suns, "Suns");
  auto m = ModulePtr(new Module());
  m->init_group(std::move(subgroups), connection, name, location, rotation, 1, 1, Value());
  m->fields_.set("temperature", temperature);
  m->set_temperature(temperature);
  m->fields_.set("Suns", Suns);
  m->compile_module();
  return m;
}

// Entry i of interconnect_conds_ is the conductance that entry i of interconnect_resistors_ had at
// this moment. It is the value that set_interconnect_resistors goes back to for None, so both
// lists must be refilled together.
void Module::compile_module() {
  cells_ = find_elements<Cell>();
  interconnect_resistors_.clear();
  for (const ComponentPtr& r : findElementType(Resistor::static_class(), &Cell::static_class()))
    interconnect_resistors_.push_back(std::static_pointer_cast<Resistor>(r));
  interconnect_conds_.clear();
  for (const auto& r : interconnect_resistors_) interconnect_conds_.push_back(r->cond());
}

void Module::post_init() {
  CircuitGroup::post_init();
  compile_module();
}

void Module::rebuild_derived_lists() {
  // Resistors that stay keep the conductance of the compile step.
  const auto old_resistors = interconnect_resistors_;
  // Copies are needed because compile_module clears both lists.
  const auto old_conds = interconnect_conds_;
  compile_module();
  // compile_module has just recorded the present conductances, which set_interconnect_resistors
  // may have changed. A resistor compiled at 10 and later set to 2 is recorded as 2, and this loop
  // puts 10 back. Resistors are matched by identity, so a newly added one keeps its present value.
  for (std::size_t i = 0; i < interconnect_resistors_.size(); ++i)
    for (std::size_t j = 0; j < old_resistors.size() && j < old_conds.size(); ++j)
      if (old_resistors[j] == interconnect_resistors_[i]) interconnect_conds_[i] = old_conds[j];
}

void Module::set_Suns(const Value& Suns) {
  to_number(Suns, "Suns");
  for (const auto& c : cells_) c->set_Suns(Suns);
}

void Module::set_temperature(const Value& temperature) {
  CircuitGroup::set_temperature(to_number(temperature, "temperature"));
  fields_.set("temperature", temperature);
}

// None restores the compiled conductances, a number goes to every interconnect resistor, and a
// list is assigned in the order of interconnect_resistors_. Surplus values are ignored. A list
// that is too short raises at the first resistor without a value, after the earlier ones have been
// set.
void Module::set_interconnect_resistors(const Value& conds) {
  if (conds.is_none()) {
    for (std::size_t i = 0; i < interconnect_resistors_.size(); ++i)
      interconnect_resistors_[i]->set_cond(Value(interconnect_conds_.at(i)));
    return;
  }
  if (conds.is_number()) {
    for (const auto& r : interconnect_resistors_) r->set_cond(conds);
    return;
  }
  const std::vector<double> values = to_doubles(conds, "conds");
  for (std::size_t i = 0; i < interconnect_resistors_.size(); ++i) {
    if (i >= values.size())
      throw core::IndexError("conds holds " + std::to_string(values.size()) + " values for " +
                             std::to_string(interconnect_resistors_.size()) + " interconnect resistors");
    interconnect_resistors_[i]->set_cond(Value(values[i]));
  }
}

// ------------------------------------------------------------------ ByPassDiode

std::shared_ptr<ByPassDiode> ByPassDiode::create(Value I0, Value n, Value V_shift, Value max_I, Value tag,
                                                 Value temperature) {
  load_device();
  auto d = std::shared_ptr<ByPassDiode>(new ByPassDiode());
  d->init_diode(I0, n, V_shift, max_I, tag, temperature);
  return d;
}

std::shared_ptr<ByPassDiode> Dbypass(Value I0, Value n, Value V_shift, Value max_I, Value tag, Value temperature) {
  return ByPassDiode::create(I0, n, V_shift, max_I, tag, temperature);
}

// ------------------------------------------------------------------ MultiJunctionCell

std::shared_ptr<MultiJunctionCell> MultiJunctionCell::create(std::vector<ComponentPtr> subcells, Value Rs,
                                                             Value location, Value rotation, Value name,
                                                             Value temperature, Value Suns) {
  load_device();
  if (subcells.empty()) throw core::ValueError("a MultiJunctionCell needs at least one sub-cell");
  for (const ComponentPtr& c : subcells)
    if (!std::dynamic_pointer_cast<Cell>(c))
      throw core::TypeError("the sub-cells of a MultiJunctionCell must be cells, got " +
                            (c ? c->class_info().qualname : std::string("None")));
  // Rs is a specific resistance here, and zero is refused because the resistor is stored as a
  // conductance, area / Rs. With a first sub-cell of area 200, an Rs of 0.5 gives 400, which
  // specific_Rs_cond turns back into 400 / 200 = 2.
  const double rs = to_number(Rs, "Rs");
  if (!(rs > 0) || !std::isfinite(rs))
    throw core::ValueError("the series resistance Rs of a MultiJunctionCell must be a positive number, got " +
                           core::repr(Rs));
  to_number(temperature, "temperature");
  // Only checks that a list has one number for each sub-cell; the expanded values are not used
  // here.
  if (!Suns.is_number()) per_subcell(Suns, subcells.size(), "Suns");
  auto first = std::static_pointer_cast<Cell>(subcells.front());
  const Value extent = field_or(*first, "extent", Value());
  // The sub-cells keep their order and the resistor goes last, so index i in cells_ is sub-cell i
  // of the argument.
  auto children = subcells;
  // An absolute conductance: the resistor works in totals like the tandem itself.
  children.push_back(Resistor::create(Value(first->area() / rs)));
  auto m = std::shared_ptr<MultiJunctionCell>(new MultiJunctionCell());
  m->init_group(std::move(children), "series", name, location, rotation, 1, 1,
                extent.is_none() ? Value() : clone_or_package(extent));
  m->fields_.set("temperature", temperature);
  m->set_temperature(temperature);
  m->fields_.set("Suns", Suns);
  m->compile_mjc();
  return m;
}

// Looks at the direct children only: cells are kept in order and the resistors between them are
// merged into one series resistance. Any other kind of child is refused.
std::shared_ptr<MultiJunctionCell> MultiJunctionCell::from_circuitgroup(CircuitGroup& group,
                                                                        const Options& options) {
  if (!group.is_series())
    throw core::NotImplementedError("a MultiJunctionCell can only be made from a series group");
  std::vector<ComponentPtr> cells;
  double resistance = 0;
  for (const ComponentPtr& c : group.children()) {
    if (std::dynamic_pointer_cast<Cell>(c))
      cells.push_back(c);
    else if (auto r = std::dynamic_pointer_cast<Resistor>(c))
      resistance += divide(1.0, r->cond());
    else
      throw core::NotImplementedError("a MultiJunctionCell can only be made from cells and resistors, not a " +
                                      c->class_info().qualname);
  }
  // An "Rs" given by the caller wins over the merged resistance. Otherwise the total is converted
  // to a specific value with the first cell's area: two resistors of conductance 400 add up to
  // 0.005, which at area 200 gives an Rs of 1. The test for empty cells protects the call to
  // front().
  Options opts = options;
  if (!opts.contains("Rs") && resistance > 0 && !cells.empty())
    opts.set("Rs", Value(resistance * std::static_pointer_cast<Cell>(cells.front())->area()));
  return make_multi_junction_cell(std::move(cells), opts);
}

// Sorts the children into sub-cells, in order, and the series resistor, the last one if there are
// several. The area of the first sub-cell stands for the whole stack, so the per-area conversions
// of this class depend on it.
void MultiJunctionCell::compile_mjc() {
  cells_.clear();
  series_resistor_.reset();
  for (const ComponentPtr& c : children()) {
    if (auto cell = std::dynamic_pointer_cast<Cell>(c))
      cells_.push_back(cell);
    else if (auto r = std::dynamic_pointer_cast<Resistor>(c))
      series_resistor_ = r;
  }
  if (cells_.empty()) return;
  const Value area = field_or(*cells_.front(), "area", Value());
  fields_.set("area", area);
  // The resistor's value text shows ohm cm2.
  if (series_resistor_) series_resistor_->aux()->set(Value("area"), area);
}

void MultiJunctionCell::post_init() {
  CircuitGroup::post_init();
  compile_mjc();
}

void MultiJunctionCell::rebuild_derived_lists() { compile_mjc(); }

// The list is expanded before the loop, so one of the wrong length raises without changing a
// sub-cell.
void MultiJunctionCell::set_Suns(const Value& Suns) {
  const auto values = per_subcell(Suns, cells_.size(), "Suns");
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i]->set_Suns(values[i]);
}

void MultiJunctionCell::set_JL(const Value& JL, const Value& Suns, const Value& temperature) {
  const auto values = per_subcell(JL, cells_.size(), "JL");
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i]->set_JL(values[i].as_double(), Suns, temperature);
}

// Each sub-cell divides its total by its own area, so one number for all gives different densities
// when the areas differ.
void MultiJunctionCell::set_IL(const Value& IL, const Value& Suns, const Value& temperature) {
  const auto values = per_subcell(IL, cells_.size(), "IL");
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i]->set_IL(values[i].as_double(), Suns, temperature);
}

void MultiJunctionCell::set_temperature(const Value& temperature) {
  CircuitGroup::set_temperature(to_number(temperature, "temperature"));
  fields_.set("temperature", temperature);
}

// This resistor holds a total conductance, unlike the one in a Cell, so the area is divided out
// here and multiplied back in set_specific_Rs_cond.
double MultiJunctionCell::specific_Rs_cond() const {
  if (!series_resistor_) return std::numeric_limits<double>::infinity();
  return divide(series_resistor_->cond(), area());
}

double MultiJunctionCell::specific_Rs() const { return resistance_of(specific_Rs_cond()); }
double MultiJunctionCell::Rs() const { return resistance_of(Rs_cond()); }

void MultiJunctionCell::set_specific_Rs_cond(double cond) {
  if (series_resistor_) series_resistor_->set_cond(Value(cond * area()));
}
// The area cancels on the way: at area 200, 400 becomes 2 per area and is stored as 400 again.
void MultiJunctionCell::set_Rs_cond(double cond) { set_specific_Rs_cond(divide(cond, area())); }
void MultiJunctionCell::set_specific_Rs(double Rs) { set_specific_Rs_cond(divide(1.0, Rs)); }
void MultiJunctionCell::set_Rs(double Rs) { set_Rs_cond(divide(1.0, Rs)); }

}  // namespace quarnel
