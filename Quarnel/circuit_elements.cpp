// The leaves of a circuit tree: current sources, resistors and diodes.
#include <cmath>
#include <limits>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_bindings.hpp"
#include "Quarnel/utilities.hpp"
#include "Quarnel/utilities_silicon.hpp"
#include "core/format.hpp"

namespace quarnel {

using core::Value;
using namespace circuit_detail;

namespace {

std::string fixed(const char* fmt, double v) { return core::format_printf(fmt, v); }

// The shortest text that reads back to the same number ("1e-14", "0.042", "1").
std::string number_text(const Value& v) { return core::repr(v); }

// The "error" entry of `aux` when it holds a number that is not NaN.
std::optional<double> aux_error(const CircuitComponent& c) {
  // A missing "aux", an "aux" that is not a dictionary, an absent entry and a NaN all come back as
  // no value, so the text methods below simply leave out their uncertainty line. The type test has
  // to come before as_double().
  const Value* aux = c.fields().find("aux");
  if (!aux || !aux->is_dict()) return std::nullopt;
  const Value* e = aux->as_dict()->find(Value("error"));
  if (!e || !e->is_number() || std::isnan(e->as_double())) return std::nullopt;
  return e->as_double();
}

// Largest point count a diode grid may have; beyond it the kernel could not hold the curve.
constexpr double kMaxGridPoints = 2147483647.0;

}  // namespace

// ------------------------------------------------------------------ CircuitElement

std::shared_ptr<CircuitElement> CircuitElement::create(Value tag) {
  auto c = std::shared_ptr<CircuitElement>(new CircuitElement());
  c->init_component(tag);
  return c;
}

// The scalar calc_I() and calc_I_value() both end in this vector form, so an element class has to
// override this one to give all three their result.
std::vector<double> CircuitElement::calc_I(const std::vector<double>&) const {
  throw core::NotImplementedError("Every child class of CircuitElement must have its own calc_I function");
}

// Wraps the voltage in a one-element vector for the vector form. at(0) throws if an override hands
// back an empty vector.
double CircuitElement::calc_I(double V) const { return calc_I(std::vector<double>{V}).at(0); }

// The answer keeps the shape of the question: a number gives a number, an array gives an array of
// the same shape, and other sequences give a flat array. Reusing the input's shape relies on
// calc_I() returning one current per voltage.
Value CircuitElement::calc_I_value(const Value& V) const {
  if (V.is_number()) return Value(calc_I(V.as_double()));
  std::vector<double> I = calc_I(to_doubles(V, "V"));
  if (V.is_array()) return std::make_shared<core::NDArray>(std::move(I), V.as_array()->shape());
  return std::make_shared<core::NDArray>(std::move(I));
}

std::vector<double> CircuitElement::get_V_range() const {
  throw core::NotImplementedError(
      "Every child class of CircuitElement must have its own get_V_range function");
}

void CircuitElement::set_operating_point(std::optional<double> V, std::optional<double> I) {
  if (V) {
    operating_point_ = OperatingPoint{*V, calc_I(*V)};
    return;
  }
  if (!I) throw core::ValueError("set_operating_point needs V or I");
  if (!curves_[0] || curves_[0]->size() == 0)
    throw core::RuntimeError(class_info().qualname +
                             " has no I-V curve to read its voltage at a current from");
  const IVCurve& c = *curves_[0];
  // The voltage read off the element's own curve; beyond its ends along the end slopes where
  // an end may be extended (a resistor's line), and nowhere else.
  const std::size_t k = c.size();
  // The currents must run upward, since the first and last entries are taken as the lowest and
  // highest. The negated comparisons count both end points as inside, and a NaN too, which
  // therefore goes to the interpolation and not to the extension beyond the ends.
  const bool inside = !(*I < c.I[0]) && !(*I > c.I[k - 1]);
  const double v = inside ? interp_(*I, std::span<const double>(c.I.data(), k), std::span<const double>(c.V.data(), k))
                          : tarvik::operating_point_on_curve(c, ends_, *I, false, "the " + class_info().qualname);
  operating_point_ = OperatingPoint{v, *I};
}

// ------------------------------------------------------------------ CurrentSource

std::shared_ptr<CurrentSource> CurrentSource::create(Value IL, Value Suns, Value temperature,
                                                     Value temp_coeff, Value tag) {
  // The four numbers are checked before the object exists, so a bad argument throws without
  // leaving a half-filled element. What is stored afterwards is the Value as it was passed, not
  // the converted double.
  to_number(IL, "IL");
  to_number(Suns, "Suns");
  to_number(temperature, "temperature");
  to_number(temp_coeff, "temp_coeff");
  auto c = std::shared_ptr<CurrentSource>(new CurrentSource());
  c->init_component(tag);
  c->fields_.set("IL", IL);
  // Current, illumination and temperature are each stored twice: as the present state and as a
  // reference. changeTemperatureAndSuns() computes from the references, so repeated changes do not
  // pile up on one another.
  c->fields_.set("refSuns", Suns);
  c->fields_.set("Suns", Suns);
  c->fields_.set("refIL", IL);
  c->fields_.set("refT", temperature);
  c->fields_.set("T", temperature);
  c->fields_.set("temp_coeff", temp_coeff);
  return c;
}

// Fills in what a restored source lacks and leaves existing fields alone. The reference current is
// copied from IL, which treats the restored state as the reference state when none was saved.
void CurrentSource::post_init() {
  CircuitElement::post_init();
  if (!fields_.contains("Suns")) fields_.set("Suns", Value(1.0));
  if (!fields_.contains("refSuns")) fields_.set("refSuns", Value(1.0));
  if (!fields_.contains("refIL") && fields_.contains("IL")) fields_.set("refIL", *fields_.find("IL"));
  if (!fields_.contains("temp_coeff")) fields_.set("temp_coeff", Value(0));
}

// A curve built with the previous current no longer fits the element, so it is dropped as soon as
// the field has changed. The reference current stays as it was, and a later change of temperature
// or illumination therefore replaces the value set here.
void CurrentSource::set_IL(const Value& IL) {
  to_number(IL, "IL");
  fields_.set("IL", IL);
  null_IV();
}

// An absent or none argument keeps the present value. Both fields must be written before the
// current is recomputed, because the formula reads them back. Example: refIL 0.04 at refSuns 1 and
// refT 25, temp_coeff 0.00002, now T 35 and Suns 0.5, gives 0.5 * (0.04 + 0.00002 * 10) = 0.0201.
void CurrentSource::changeTemperatureAndSuns(std::optional<Value> temperature, std::optional<Value> Suns) {
  if (temperature && !temperature->is_none()) {
    to_number(*temperature, "temperature");
    fields_.set("T", *temperature);
  }
  if (Suns && !Suns->is_none()) {
    to_number(*Suns, "Suns");
    fields_.set("Suns", *Suns);
  }
  // The photocurrent scales with illumination and drifts linearly with temperature.
  set_IL(Value(number("Suns") *
               (number("refIL") / number("refSuns") + number("temp_coeff") * (number("T") - number("refT")))));
}

// The current does not depend on the voltage; each point gets the same value. The minus sign marks
// current that the element delivers, against the positive current of a resistor at positive
// voltage.
std::vector<double> CurrentSource::calc_I(const std::vector<double>& V) const {
  return std::vector<double>(V.size(), -IL());
}

// The curve is flat, so a current alone does not fix a voltage and is refused. When both are given
// the current is dropped and calc_I() supplies it; when neither is given the base class throws.
void CurrentSource::set_operating_point(std::optional<double> V, std::optional<double> I) {
  if (I && !V) throw core::NotImplementedError("");
  CircuitElement::set_operating_point(V, std::nullopt);
}

std::optional<std::string> CurrentSource::get_value_text() const { return fixed("%.4f", IL()) + " A"; }

std::optional<std::string> CurrentSource::text() const { return "Current Source: IL = " + *get_value_text(); }

// ------------------------------------------------------------------ Resistor

std::shared_ptr<Resistor> Resistor::create(Value cond, Value tag) {
  to_number(cond, "cond");
  auto c = std::shared_ptr<Resistor>(new Resistor());
  c->init_component(tag);
  c->fields_.set("cond", cond);
  return c;
}

void Resistor::set_cond(const Value& cond) {
  to_number(cond, "cond");
  fields_.set("cond", cond);
  null_IV();
}

std::vector<double> Resistor::calc_I(const std::vector<double>& V) const {
  const double g = cond();
  std::vector<double> I(V.size());
  for (std::size_t i = 0; i < V.size(); ++i) I[i] = V[i] * g;
  return I;
}

std::vector<double> Resistor::get_V_range() const {
  double s = 0.001;
  const double g = cond();
  if (g > 1) s /= g;
  return {-s, s};
}

// The element stores a conductance but shows a resistance. An area in "aux" multiplies it before
// printing: conductance 4 with area 100 gives 1 / 4 * 100 = "25.000 ohm".
std::optional<std::string> Resistor::get_value_text() const {
  double R = 1.0 / cond();
  const Value* aux = fields_.find("aux");
  if (aux && aux->is_dict())
    if (const Value* a = aux->as_dict()->find(Value("area"))) R *= to_number(*a, "aux area");
  std::string text = fixed("%.3f", R);
  // The fit's uncertainty is that of the conductance: dR = R^2 dG.
  if (auto err = aux_error(*this)) text += "\n\u00b1" + fixed("%.3f", R * R * *err);
  return text + " ohm";
}

std::optional<std::string> Resistor::text() const { return "Resistor: R = " + *get_value_text(); }

// ------------------------------------------------------------------ Diode

void Diode::init_diode(const Value& I0, const Value& n, const Value& V_shift, const Value& max_I,
                       const Value& tag, const Value& temperature) {
  // The numbers are checked before the first field is written. The temperature itself is kept as
  // refT, while the working state holds the thermal voltage derived from it. refI0 is a second
  // copy of I0 that changeTemperature() scales from. A max_I of none is left unset, which makes
  // forward_grid() fall back to 0.2 and lets a group's compile() assign a limit.
  to_number(I0, "I0");
  to_number(n, "n");
  to_number(V_shift, "V_shift");
  const double T = to_number(temperature, "temperature");
  init_component(tag);
  fields_.set("I0", I0);
  fields_.set("n", n);
  fields_.set("V_shift", V_shift);
  fields_.set("VT", Value(get_VT(T)));
  fields_.set("refI0", I0);
  fields_.set("refT", temperature);
  if (!max_I.is_none()) set_max_I(max_I);
}

std::shared_ptr<Diode> Diode::create(Value I0, Value n, Value V_shift, Value max_I, Value tag, Value temperature) {
  auto d = std::shared_ptr<Diode>(new Diode());
  d->init_diode(I0, n, V_shift, max_I, tag, temperature);
  return d;
}

// The order matters: refT must have its value before VT is looked at, because a missing VT is
// derived from refT. Fields that were saved are not overwritten.
void Diode::post_init() {
  CircuitElement::post_init();
  if (!fields_.contains("refI0") && fields_.contains("I0")) fields_.set("refI0", *fields_.find("I0"));
  if (!fields_.contains("refT")) fields_.set("refT", Value(25));
  // A saved VT belongs to the diode's present temperature (changeTemperature
  // sets it); only a diode saved without one gets the value of refT.
  const Value* vt = fields_.find("VT");
  if (!vt || vt->is_none()) fields_.set("VT", Value(get_VT(number("refT"))));
}

// Changes the working value and leaves refI0 alone, so a later changeTemperature() on a plain
// diode starts again from refI0 and replaces what was set here.
void Diode::set_I0(const Value& I0) {
  to_number(I0, "I0");
  fields_.set("I0", I0);
  null_IV();
}

// Inverts the diode law without its "- 1", which hardly matters at forward currents far above I0.
// Example: I0 1e-14, n 1, VT 0.0257 and max_I 0.04 give 0.0257 * ln(4e12) = about 0.746 V. V_shift
// is not included; forward_grid() adds it. With I0 at zero or below the logarithm has no use, and
// a fixed 10 V is returned.
double Diode::estimate_Voc(double max_I) const {
  const double I0v = I0();
  if (I0v > 0) return n() * VT() * std::log(max_I / I0v);
  return 10;
}

// The ratio is taken against refT and applied to refI0, so going to 60 degrees and back returns
// the starting value. A ratio of 2 multiplies I0 by 4 for n = 1 and by 2 for n = 2. set_I0() comes
// last because it also drops the curve, which covers the new VT written above.
void Diode::changeTemperature(double temperature) {
  fields_.set("VT", Value(get_VT(temperature)));
  // The saturation current follows ni^2 (scaled by the ideality factor).
  const double ratio = get_ni(temperature) / get_ni(number("refT"));
  set_I0(Value(number("refI0") * std::pow(ratio, 2.0 / n())));
}

// Chooses the voltages at which the curve is sampled. The point count grows with the current
// limit: the defaults of 100 points and 0.2 give M = 100, thus 99 logarithmic points after the
// three fixed ones, and a limit of 0.4 gives M = 200.
std::vector<double> Diode::forward_grid() const {
  const double P = max_num_points() ? static_cast<double>(*max_num_points()) : 100.0;
  const std::optional<double> own = max_I();
  const double m = own ? *own : 0.2;
  const double M = P * m / 0.2;
  const double Voc = estimate_Voc(m);
  std::vector<double> grid{-1.1, -1.0, 0.0};
  // Logarithmic points up to Voc: dense near 0, reaching Voc at k = M - 1. With
  // M <= 2 the spacing ln(M - 1) is 0 or negative, and a Voc that is not a positive
  // number would run the points backwards, so neither adds any.
  if (M > 2 && std::isfinite(M) && std::isfinite(Voc) && Voc > 0) {
    // The check stands before the loop, so a huge limit throws instead of filling memory. With 100
    // points per 0.2 the bound is crossed at a max_I of about 4.29 million.
    if (M > kMaxGridPoints)
      throw core::ValueError("diode voltage grid of " + core::format_shortest(M) +
                             " points is too large (max_I " + core::format_shortest(m) + ")");
    const double denom = std::log(M - 1);
    // ln(1) is 0, so 0 V occurs twice in the grid. The steps shrink as k grows, which puts the
    // points closest together near Voc, where the exponential is steepest: for M = 100 the first
    // step is about 0.151 Voc and the last about 0.002 Voc.
    for (double k = 1; k < M; k += 1) grid.push_back(Voc * std::log(k) / denom);
  }
  // Shifting comes last so that the three fixed points move too: with V_shift 10 they become 8.9,
  // 9 and 10.
  const double shift = V_shift();
  for (double& v : grid) v += shift;
  return grid;
}

std::vector<double> Diode::get_V_range() const { return forward_grid(); }

// ------------------------------------------------------------------ ForwardDiode

std::shared_ptr<ForwardDiode> ForwardDiode::create(Value I0, Value n, Value V_shift, Value max_I, Value tag,
                                                   Value temperature) {
  auto d = std::shared_ptr<ForwardDiode>(new ForwardDiode());
  d->init_diode(I0, n, V_shift, max_I, tag, temperature);
  return d;
}

// The current is zero where V equals V_shift and levels off at -I0 far below it. The parameters
// are read once before the loop, since they come from the element's fields and do not change
// between points.
std::vector<double> ForwardDiode::calc_I(const std::vector<double>& V) const {
  const double I0v = I0(), nVT = n() * VT(), shift = V_shift();
  std::vector<double> I(V.size());
  for (std::size_t i = 0; i < V.size(); ++i) I[i] = I0v * (std::exp((V[i] - shift) / nVT) - 1);
  return I;
}

// Rounded for display, whereas text() writes the full stored numbers. The uncertainty belongs to
// I0 and therefore stands before the unit and the n line.
std::optional<std::string> ForwardDiode::get_value_text() const {
  std::string text = "I0 = " + fixed("%.3e", I0());
  if (auto err = aux_error(*this)) text += "\n\u00b1" + fixed("%.3e", *err);
  return text + " A\nn = " + fixed("%.2f", n());
}

std::optional<std::string> ForwardDiode::text() const {
  return "Forward Diode: I0 = " + number_text(get_attr("I0")) + "A, n = " + number_text(get_attr("n"));
}

// ------------------------------------------------------------------ PhotonCouplingDiode

std::shared_ptr<PhotonCouplingDiode> PhotonCouplingDiode::create(Value I0, Value n, Value V_shift, Value max_I,
                                                                 Value tag, Value temperature) {
  // The separate class matters to CircuitGroup::set_operating_point(): it searches the tree for
  // this type, and finding one makes it hand the operating point down child by child.
  auto d = std::shared_ptr<PhotonCouplingDiode>(new PhotonCouplingDiode());
  d->init_diode(I0, n, V_shift, max_I, tag, temperature);
  return d;
}

std::optional<std::string> PhotonCouplingDiode::text() const {
  return "Photon Coupling Diode: I0 = " + number_text(get_attr("I0")) + "A, n = " + number_text(get_attr("n"));
}

// ------------------------------------------------------------------ ReverseDiode

std::shared_ptr<ReverseDiode> ReverseDiode::create(Value I0, Value n, Value V_shift, Value max_I, Value tag,
                                                   Value temperature) {
  auto d = std::shared_ptr<ReverseDiode>(new ReverseDiode());
  d->init_diode(I0, n, V_shift, max_I, tag, temperature);
  return d;
}

// A mirrored exponential without the "- 1" term. V_shift is the breakdown voltage as a positive
// number: with V_shift 10 the current is -I0 at -10 V, grows steeply below that, and at 0 V is -I0
// * exp(-10 / nVT), practically nothing.
std::vector<double> ReverseDiode::calc_I(const std::vector<double>& V) const {
  const double I0v = I0(), nVT = n() * VT(), shift = V_shift();
  std::vector<double> I(V.size());
  for (std::size_t i = 0; i < V.size(); ++i) I[i] = -I0v * std::exp((-V[i] - shift) / nVT);
  return I;
}

// Negating the grid turns its order round, so it is read from the back to keep the voltages
// rising. With V_shift 10 and Voc 0.7 the forward grid 8.9, 9, 10 ... 10.7 becomes -10.7 ... -10,
// -9, -8.9.
std::vector<double> ReverseDiode::get_V_range() const {
  std::vector<double> g = forward_grid();
  std::vector<double> out(g.rbegin(), g.rend());
  for (double& v : out) v = -v;
  return out;
}

std::optional<std::string> ReverseDiode::get_value_text() const {
  return "I0 = " + fixed("%.3e", I0()) + "A\nn = " + fixed("%.2f", n()) + "\nbreakdown V = " +
         fixed("%.2f", V_shift());
}

std::optional<std::string> ReverseDiode::text() const {
  return "Reverse Diode: I0 = " + number_text(get_attr("I0")) + "A, n = " + number_text(get_attr("n")) +
         ", breakdown V = " + number_text(get_attr("V_shift"));
}

// ------------------------------------------------------------------ Intrinsic_Si_diode

namespace {
// One table shared by all the elements of this class. As a local static it is created at first
// use, so it does not depend on the start-up order of other globals.
std::vector<std::array<double, 2>>& bgn_table() {
  static std::vector<std::array<double, 2>> t;
  return t;
}

// The recombining base must have a thickness: at zero or below the current is never reached
// and the solver's grid widening would ask for hundreds of millions of points.
void check_base_thickness(const Value& thickness, const char* what) {
  // The type test comes first because as_double() is meant for numbers. isfinite() turns away NaN
  // as well as infinity.
  const bool ok = thickness.is_number() && std::isfinite(thickness.as_double()) && thickness.as_double() > 0;
  if (!ok)
    throw core::ValueError(std::string(what) + " Intrinsic_Si_diode: base_thickness must be a positive finite "
                           "number of cm, got " + core::repr(thickness));
}
}  // namespace

const std::vector<std::array<double, 2>>& Intrinsic_Si_diode::bandgap_narrowing_RT() { return bgn_table(); }

// Rows are gathered in a local list and moved into place at the end, so a malformed row throws
// while the old table stays whole. None is accepted and empties the table, after which calc_I()
// throws until another one is set.
void Intrinsic_Si_diode::set_bandgap_narrowing_RT(const Value& table) {
  std::vector<std::array<double, 2>> rows;
  if (table.is_list() || table.is_tuple()) {
    const auto& items = table.is_list() ? table.as_list()->items : table.as_tuple()->items;
    for (const Value& r : items) {
      std::vector<double> xs = to_doubles(r, "bandgap_narrowing_RT row");
      if (xs.size() != 2) throw core::ValueError("bandgap_narrowing_RT rows must hold two numbers");
      rows.push_back({xs[0], xs[1]});
    }
  } else if (table.is_array()) {
    const core::NDArray& a = *table.as_array();
    if (a.ndim() != 2 || a.shape()[1] != 2) throw core::ValueError("bandgap_narrowing_RT must be an N x 2 table");
    // Flat indexing by rows: row i occupies entries 2i and 2i + 1, so row 3 is read from 6 and 7.
    for (std::size_t i = 0; i < a.shape()[0]; ++i) rows.push_back({a.get_double(2 * i), a.get_double(2 * i + 1)});
  } else if (!table.is_none()) {
    throw core::TypeError("bandgap_narrowing_RT must be a table of rows, got " + table.type_name());
  }
  bgn_table() = std::move(rows);
}

std::shared_ptr<Intrinsic_Si_diode> Intrinsic_Si_diode::create(Value base_thickness, Value base_type,
                                                               Value base_doping, Value area,
                                                               Value temperature, Value max_I, Value tag) {
  // to_number() refuses what is not a number, then the thickness check refuses zero, negative and
  // non-finite ones. VT and ni are derived from the temperature and stored beside it, because
  // calc_I() reads those two and not the temperature.
  to_number(base_thickness, "base_thickness");
  check_base_thickness(base_thickness, "cannot make an");
  to_number(base_doping, "base_doping");
  to_number(area, "area");
  const double T = to_number(temperature, "temperature");
  if (!base_type.is_str()) throw core::TypeError("base_type must be a text, got " + base_type.type_name());
  auto d = std::shared_ptr<Intrinsic_Si_diode>(new Intrinsic_Si_diode());
  d->init_component(tag);
  d->fields_.set("base_thickness", base_thickness);
  d->fields_.set("base_type", base_type);
  d->fields_.set("base_doping", base_doping);
  d->fields_.set("temperature", temperature);
  d->fields_.set("area", area);
  // The current formula of this element has no shift, but the inherited forward_grid() adds
  // V_shift to its points, so a neutral value is stored.
  d->fields_.set("V_shift", Value(0));
  d->fields_.set("VT", Value(get_VT(T)));
  d->fields_.set("ni", Value(get_ni(T)));
  if (!max_I.is_none()) d->set_max_I(max_I);
  return d;
}

void Intrinsic_Si_diode::post_init() {
  // The element's own defaults; it carries no I0, n, refI0 or refT.
  CircuitElement::post_init();
  if (!fields_.contains("base_thickness")) fields_.set("base_thickness", Value(0.018));
  if (!fields_.contains("base_type")) fields_.set("base_type", Value("n"));
  if (!fields_.contains("base_doping")) fields_.set("base_doping", Value(1e15));
  if (!fields_.contains("area")) fields_.set("area", Value(1));
  if (!fields_.contains("temperature")) fields_.set("temperature", Value(25));
  const double T = number("temperature");
  // Unlike Diode::post_init(), which keeps a saved VT, both derived values are recomputed here:
  // this element stores its present temperature, so they can be brought into step with it.
  fields_.set("VT", Value(get_VT(T)));
  fields_.set("ni", Value(get_ni(T)));
}

// The thickness is checked before it is stored, so a refused value leaves the old one in place.
// Other names go straight to the inherited setter.
void Intrinsic_Si_diode::set_attr(const std::string& name, const Value& value) {
  if (name == "base_thickness") {
    to_number(value, "base_thickness");
    check_base_thickness(value, "cannot set the thickness of an");
  }
  ForwardDiode::set_attr(name, value);
}

// Catches a thickness that reached the fields by a way other than create() or set_attr(), before
// the solver receives the row.
bool Intrinsic_Si_diode::solver_param_row(SolverParams& out) const {
  // A kept row was checked when it was read.
  if (!solver_cached_params()) check_base_thickness(element_parameter("base_thickness"), "cannot solve an");
  return ForwardDiode::solver_param_row(out);
}

// Computes the current as recombination in the base: a rate per volume from the carrier densities,
// times charge, thickness and area. Just the exact text "p" selects a p-type base; other values
// are treated as n-type.
std::vector<double> Intrinsic_Si_diode::calc_I(const std::vector<double>& V) const {
  const double ni = number("ni"), VT = number("VT"), N = number("base_doping");
  const double thickness = number("base_thickness"), area = number("area");
  Value type = get_attr("base_type");
  const bool p_type = type.is_str() && type.as_str() == "p";
  const std::size_t n = V.size();

  // Equilibrium densities of the doped base.
  const double r = std::sqrt(N * N + 4 * ni * ni);
  // The two densities are the roots that satisfy n0 * p0 = ni^2 and differ by the doping. With N =
  // 1e15 and ni = 1e10 in an n-type base, n0 is about 1e15 and p0 about 1e5.
  const double n0 = p_type ? 0.5 * (-N + r) : 0.5 * (N + r);
  const double p0 = p_type ? 0.5 * (N + r) : 0.5 * (-N + r);
  // Coulomb-enhanced Auger factors.
  const double geeh = 1 + 13 * (1 - std::tanh(std::pow(n0 / 3.3e17, 0.66)));
  // tanh runs from 0 to 1 as the density rises, so this factor falls from 8.5 in lightly doped
  // material to 1 in heavily doped material, and geeh likewise from 14 to 1.
  const double gehh = 1 + 7.5 * (1 - std::tanh(std::pow(p0 / 7e17, 0.63)));
  const double Brel = 1, Blow = 4.73e-15;

  std::vector<double> pn(n), dn(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = std::exp(V[i] / VT);
    pn[i] = ni * ni * e;
    // The positive root of dn * (dn + N) = pn, the excess density at this voltage. For N = 1e15
    // and pn = 1e30 it is 0.5 * (-1e15 + sqrt(5e30)), about 6.2e14. Well below the doping dn
    // follows pn / N; well above it, the square root of pn.
    dn[i] = 0.5 * (-N + std::sqrt(N * N + 4 * ni * ni * e));
  }
  // Band-gap narrowing at the injection level, extended beyond the table by straight lines.
  const auto& table = bgn_table();
  // A table that was not loaded stops the calculation here, so it cannot pass for zero narrowing.
  if (table.empty())
    throw core::ValueError("bandgap_narrowing_RT is not loaded (silicon_constants)");
  std::vector<double> xp, fp;
  for (const auto& row : table) {
    xp.push_back(row[0]);
    fp.push_back(row[1]);
  }
  std::vector<double> bgn = interp_(dn, xp, fp);

  const double q_charge = q();
  std::vector<double> I(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Half the narrowing enters the exponent because ni_eff is squared below, which gives ni^2 *
    // exp(bgn / VT). The table must therefore be in the same unit as VT.
    const double ni_eff = ni * std::exp(bgn[i] / (2 * VT));
    const double R = (pn[i] - ni_eff * ni_eff) *
                     (2.5e-31 * geeh * n0 + 8.5e-32 * gehh * p0 + 3e-29 * std::pow(dn[i], 0.92) + Brel * Blow);
    // The rate is per cm3, so the thickness in cm turns it into a current per cm2 and the area
    // into a total.
    I[i] = q_charge * R * thickness * area;
  }
  return I;
}

// Deliberately empty: the current follows from ni and the doping, so there is no I0 to store, and
// a call made through the Diode interface changes nothing.
void Intrinsic_Si_diode::set_I0(const Value&) {}

// There is no closed inverse of calc_I(), so the voltage is corrected step by step from 0.7 V. A
// current too low by a factor e^2 moves it up by 2 * VT, about 0.05 V. It stops early once the
// current lies between max_I and 1.1 * max_I, and otherwise returns the voltage after ten
// corrections. A negative current makes the logarithm NaN, which forward_grid() answers by adding
// no points.
double Intrinsic_Si_diode::estimate_Voc(double max_I) const {
  if (number("base_thickness") <= 0) return 10;
  const double VT = number("VT");
  double V = 0.7;
  for (int i = 0; i < 10; ++i) {
    const double I = calc_I(V);
    if (max_I <= I && I <= 1.1 * max_I) break;
    V = V + VT * std::log(max_I / I);
  }
  return V;
}

// Replaces the I0 scaling of Diode::changeTemperature(). The three fields must change together,
// and the curve is dropped last, when they agree again.
void Intrinsic_Si_diode::changeTemperature(double temperature) {
  fields_.set("temperature", Value(temperature));
  fields_.set("VT", Value(get_VT(temperature)));
  fields_.set("ni", Value(get_ni(temperature)));
  null_IV();
}

std::optional<std::string> Intrinsic_Si_diode::get_value_text() const {
  Value type = get_attr("base_type");
  return "intrinsic:\nt=" + fixed("%.2e", number("base_thickness")) + "\n" + core::str(type) + " type\n" +
         fixed("%.2e", number("base_doping")) + " cm-3";
}

// ------------------------------------------------------------------ shorthands

std::shared_ptr<CurrentSource> IL(Value il, Value Suns, Value temperature, Value temp_coeff, Value tag) {
  return CurrentSource::create(il, Suns, temperature, temp_coeff, tag);
}

// Takes a resistance and stores its reciprocal: R(20) creates a resistor with cond 0.05. Zero is
// refused before the division, as it has no finite conductance.
std::shared_ptr<Resistor> R(Value r, Value tag) {
  const double x = to_number(r, "R");
  if (x == 0) throw core::ZeroDivisionError("float division by zero");
  return Resistor::create(Value(1.0 / x), tag);
}

std::shared_ptr<ForwardDiode> D(Value I0, Value n, Value V_shift, Value max_I, Value tag, Value temperature) {
  return ForwardDiode::create(I0, n, V_shift, max_I, tag, temperature);
}

// An omitted n means an ideality factor of 1; a given one is passed on unchanged.
std::shared_ptr<ForwardDiode> D1(Value I0, std::optional<Value> n, Value V_shift, Value max_I, Value tag,
                                 Value temperature) {
  return ForwardDiode::create(I0, n ? *n : Value(1), V_shift, max_I, tag, temperature);
}

// Differs from D1() in the default alone: an omitted n means 2.
std::shared_ptr<ForwardDiode> D2(Value I0, std::optional<Value> n, Value V_shift, Value max_I, Value tag,
                                 Value temperature) {
  return ForwardDiode::create(I0, n ? *n : Value(2), V_shift, max_I, tag, temperature);
}

std::shared_ptr<PhotonCouplingDiode> Dpc(Value I0, Value n, Value V_shift, Value max_I, Value tag,
                                         Value temperature) {
  return PhotonCouplingDiode::create(I0, n, V_shift, max_I, tag, temperature);
}

std::shared_ptr<ReverseDiode> Drev(Value I0, Value n, Value V_shift, Value max_I, Value tag, Value temperature) {
  return ReverseDiode::create(I0, n, V_shift, max_I, tag, temperature);
}

std::shared_ptr<Intrinsic_Si_diode> Dintrinsic_Si(Value base_thickness, Value base_type, Value base_doping,
                                                  Value area, Value temperature, Value max_I, Value tag) {
  return Intrinsic_Si_diode::create(base_thickness, base_type, base_doping, area, temperature, max_I, tag);
}

}  // namespace quarnel
