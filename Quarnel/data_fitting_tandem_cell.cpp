/*
 * Fits the diode, shunt and series-resistance parameters of a single or two-junction solar cell to
 * measured Suns-Voc and I-V records. The analysis builds a starting device from the measurements,
 * or clones a given guess, attaches the records to it, wraps it in a parameter collection and
 * hands both to fit_routine. The collection links fit and device: it holds values as log10, reads
 * them out with initialize_from_sample and writes them back with apply_to_ref, both by one fixed
 * order of eight positions. A dashboard is optional and passes through a replaceable process-wide
 * factory. The closing table offers the same operations to callers with dynamically typed
 * arguments.
 */
#include "Quarnel/data_fitting_tandem_cell.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "Quarnel/device_analysis.hpp"
#include "Quarnel/device_internal.hpp"
#include "Quarnel/object_model_helpers.hpp"
#include "Quarnel/utilities.hpp"
#include "core/errors.hpp"

namespace quarnel {

using device_detail::is_defect;
using namespace object_model;

namespace {

constexpr const char* kModule = "Quarnel.data_fitting_tandem_cell";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The step each parameter is displaced by. On a log10 scale, adding log10(2), about 0.301, doubles
// the physical value: 1e-12 becomes 2e-12.
const double kLog2 = std::log10(2.0);

// Positions in the eight-element vectors of this code. They must match the order of
// parameter_names() and of the physical values listed in initialize_from_sample, because nothing
// but the position ties a value to its parameter.
enum Index : std::size_t {
  kBottomJ01 = 0,
  kBottomJ02 = 1,
  kBottomShunt = 2,
  kTopJ01 = 3,
  kTopJ02 = 4,
  kTopPCJ01 = 5,
  kTopShunt = 6,
  kRsCond = 7,
};

std::shared_ptr<MultiJunctionCell> as_tandem(const DevicePtr& d) {
  return std::dynamic_pointer_cast<MultiJunctionCell>(d);
}
CellPtr as_cell(const DevicePtr& d) { return std::dynamic_pointer_cast<Cell>(d); }

// A null sample fails here too, as neither cast succeeds, so callers that want a ValueError for
// null test for it first.
void require_supported(const DevicePtr& sample) {
  if (!as_tandem(sample) && !as_cell(sample))
    throw core::NotImplementedError("Sample must be either MultiJunctionCell or Cell");
}

// The two sub-cells of a tandem (ValueError when it holds fewer).
std::pair<CellPtr, CellPtr> subcells(const MultiJunctionCell& tandem) {
  const auto& cells = tandem.cells();
  // Cell 0 is taken as the bottom and cell 1 as the top, the order in which two_junction_start
  // creates the tandem. Cells beyond the second are ignored.
  if (cells.size() < 2)
    throw core::ValueError("a two-junction fit needs a MultiJunctionCell of two sub-cells, this one has " +
                           std::to_string(cells.size()));
  return {cells[0], cells[1]};
}

// Elements of a class inside a cell's diode branch (none without a branch).
std::vector<ComponentPtr> branch_elements(const Cell& cell, const core::ClassInfo& type) {
  // The branch may be absent, a group or one bare element. The bare element has no group to
  // search, so its own class is tested and it is returned as a list of one.
  const ComponentPtr branch = cell.diode_branch();
  if (!branch) return {};
  if (auto group = std::dynamic_pointer_cast<CircuitGroup>(branch)) return group->findElementType(type);
  if (branch->class_info().is_subclass_of(type)) return {branch};
  return {};
}

bool is_a(const CircuitComponent& c, const core::ClassInfo& type) { return c.class_info().is_subclass_of(type); }

void set_error(CircuitComponent& c, double error) { c.aux()->set(Value("error"), error); }

// Writes the errors of one cell's diode branch: resistors get `shunt`, plain
// forward diodes `n1` or `n2` by their ideality, photon-coupling diodes `pc`
// (or nothing when `pc` is absent).
void write_branch_errors(const Cell& cell, const std::vector<double>& errors, std::size_t shunt, std::size_t n1,
                         std::size_t n2, std::optional<std::size_t> pc) {
  for (const ComponentPtr& r : branch_elements(cell, Resistor::static_class()))
    if (!is_defect(*r)) set_error(*r, errors[shunt]);
  for (const ComponentPtr& d : branch_elements(cell, ForwardDiode::static_class())) {
    // Defect elements and the intrinsic-silicon diode have no position among the fitted
    // parameters. They are skipped before the ideality test, which could otherwise give them the
    // error of a plain diode.
    if (is_defect(*d) || is_a(*d, Intrinsic_Si_diode::static_class())) continue;
    // The photon-coupling test also comes before the ideality test, and the continue applies even
    // without a pc index. Such a diode therefore never receives the error of the n = 1 parameter.
    if (is_a(*d, PhotonCouplingDiode::static_class())) {
      if (pc) set_error(*d, errors[*pc]);
      continue;
    }
    // The comparison is exact: a diode whose ideality is neither 1 nor 2 keeps whatever error it
    // had.
    const double n = std::static_pointer_cast<Diode>(d)->n();
    if (n == 1.0) set_error(*d, errors[n1]);
    else if (n == 2.0) set_error(*d, errors[n2]);
  }
}

}  // namespace

// ================================================================== Tandem_Cell_Fit_Parameters

struct TandemTables {
  // Makes an object that has no parameters yet. create fills it through init_fields, and the class
  // description below uses the same function as its make_blank.
  static TandemFitParametersPtr blank() {
    return TandemFitParametersPtr(new Tandem_Cell_Fit_Parameters());
  }
};

// The order here is a contract with Index. Reordering the names without the enum would write, for
// example, a shunt conductance into a saturation current.
const std::vector<std::string>& Tandem_Cell_Fit_Parameters::parameter_names() {
  static const std::vector<std::string> names{"bottom_cell_logJ01",      "bottom_cell_logJ02",
                                              "bottom_cell_log_shunt_cond", "top_cell_logJ01",
                                              "top_cell_logJ02",          "top_cell_PC_logJ01",
                                              "top_cell_log_shunt_cond", "log_Rs_cond"};
  return names;
}

// Built once, on first use, by deriving from the description of Fit_Parameters. The one field
// added here, is_tandem, is declared as a Bool.
ArtifactClass& Tandem_Cell_Fit_Parameters::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Fit_Parameters::static_class(), kModule, "Tandem_Cell_Fit_Parameters");
    c.make_blank = [] { return TandemTables::blank(); };
    c.policy.field_kinds.set("is_tandem", {Kind::Bool});
    return c;
  }();
  return cls;
}

// Loads the modules this one builds on before registering its own class. The flag is set last, so
// if a step throws, the next call runs the whole sequence again.
void load_data_fitting_tandem_cell() {
  static bool loaded = false;
  if (loaded) return;
  load_data_fitting();
  load_measurement();
  load_device_analysis();
  register_artifact_class(Tandem_Cell_Fit_Parameters::static_class());
  loaded = true;
}

// Builds the collection in a fixed sequence: lower bounds from the expected voltages, the eight
// parameters, the disabled ones, the start values read from the sample and finally the step.
// Without a top-cell voltage the four top-cell parameters are disabled and keep a lower bound of
// minus infinity.
TandemFitParametersPtr Tandem_Cell_Fit_Parameters::create(const DevicePtr& sample, double bottom_cell_Voc,
                                                          std::optional<double> top_cell_Voc,
                                                          const std::vector<std::string>& disable_list) {
  load_data_fitting_tandem_cell();
  if (!sample) throw core::ValueError("Tandem_Cell_Fit_Parameters needs a sample");
  require_supported(sample);
  const double VT = quarnel::VT_at_25C();
  const double Vb = bottom_cell_Voc;
  // The lowest log10 saturation current worth fitting: the one at which a diode of ideality 1
  // carries 0.01 at voltage V, lowered by four decades. With V = 0.7 and VT about 0.0257, exp(V /
  // VT) is about 6.8e11, so the bound is -2 - 11.83 - 4 = -17.83. The n = 2 form halves the
  // exponent and gives about -11.92.
  auto floor_n1 = [VT](double V) { return std::log10(0.01 / std::exp(V / VT)) - 4; };
  auto floor_n2 = [VT](double V) { return std::log10(0.01 / std::exp(V / (2 * VT))) - 4; };

  // Entries not assigned below stay at minus infinity, which means no lower bound.
  std::vector<double> abs_min(8, -kInf);
  abs_min[kBottomJ01] = floor_n1(Vb);
  abs_min[kBottomJ02] = floor_n2(Vb);
  abs_min[kBottomShunt] = -6;
  abs_min[kRsCond] = -2;
  if (top_cell_Voc) {
    const double Vt = *top_cell_Voc;
    abs_min[kTopJ01] = floor_n1(Vt);
    abs_min[kTopPCJ01] = floor_n1(Vt);
    abs_min[kTopJ02] = floor_n2(Vt);
    abs_min[kTopShunt] = -6;
  }

  std::vector<FitParameterPtr> params;
  for (std::size_t i = 0; i < 8; ++i)
    params.push_back(Fit_Parameter::create(parameter_names()[i], 0.0, std::nullopt, std::nullopt, abs_min[i], kInf,
                                           true));
  TandemFitParametersPtr p = TandemTables::blank();
  p->init_fields(std::move(params));
  // Both conditions are needed: a single Cell gives false even with a top-cell voltage, and a
  // MultiJunctionCell gives false without one.
  p->fields_.set("is_tandem", static_cast<bool>(as_tandem(sample)) && top_cell_Voc.has_value());
  if (!top_cell_Voc)
    for (std::size_t i : {kTopJ01, kTopJ02, kTopPCJ01, kTopShunt}) p->disable_parameter(parameter_names()[i]);
  for (const std::string& name : disable_list) p->disable_parameter(name);
  // The bounds must be in place by now, since the start values are clamped to each parameter's
  // abs_min.
  p->initialize_from_sample(sample);
  for (const FitParameterPtr& q : p->parameters()) q->set_d_value(kLog2);
  return p;
}

// A collection without the field, such as a blank one, counts as not tandem.
bool Tandem_Cell_Fit_Parameters::is_tandem() const {
  const Value* v = fields_.find("is_tandem");
  return v && v->truthy();
}

// Reads the physical values out of the device, clamps them to the lower bounds, stores their log10
// and makes the device the reference that apply_to_ref writes to. It changes the device: its
// temperature is set to 25 degrees, the temperature of the VT that create uses for the bounds.
void Tandem_Cell_Fit_Parameters::initialize_from_sample(const DevicePtr& sample) {
  if (!sample) throw core::ValueError("initialize_from_sample needs a sample");
  require_supported(sample);
  std::vector<std::string> names;
  std::vector<double> physical;
  if (auto tandem = as_tandem(sample)) {
    tandem->set_temperature(25.0);
    const auto [bottom, top] = subcells(*tandem);
    // The list below must follow parameter_names() element by element, because names and values
    // are paired by index in the loop.
    names = parameter_names();
    physical = {bottom->J01(), bottom->J02(), bottom->specific_shunt_cond(), top->J01(), top->J02(),
                top->PC_J01(), top->specific_shunt_cond(), tandem->specific_Rs_cond()};
  } else {
    auto cell = as_cell(sample);
    cell->set_temperature(25.0);
    const auto& all = parameter_names();
    // A single cell uses the bottom-cell names for its own diodes and shunt, and supplies no
    // values for the top-cell parameters.
    names = {all[kBottomJ01], all[kBottomJ02], all[kBottomShunt], all[kRsCond]};
    physical = {cell->J01(), cell->J02(), cell->specific_shunt_cond(), cell->specific_Rs_cond()};
  }
  std::vector<double> values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto selected = select(std::vector<std::string>{names[i]}, false);
    const double floor = selected.empty() ? -kInf : selected.front()->abs_min();
    // The clamp keeps a zero out of the logarithm where a finite bound exists: a shunt conductance
    // of 0 with a bound of -6 becomes 1e-6 and is stored as -6. With a bound of minus infinity,
    // pow gives 0 and a zero value still yields minus infinity. The argument order matters as
    // well: std::max returns its first argument when the second is NaN, so a NaN reading becomes
    // the bound.
    values.push_back(std::log10(std::max(std::pow(10.0, floor), physical[i])));
  }
  initialize(values, names, false);
  set_ref_sample(sample);
}

// Writes the current values and their uncertainties into the reference device. All values and
// errors are collected and the count is checked before the first setter runs, so a collection of
// the wrong size leaves the device untouched.
void Tandem_Cell_Fit_Parameters::apply_to_ref(const core::DictPtr&) {
  const DevicePtr sample = ref_sample();
  if (!sample) throw core::ValueError("the fit parameters have no device to write into");
  require_supported(sample);
  const std::vector<FitParameterPtr> all = parameters();
  if (all.size() != parameter_names().size())
    throw core::ValueError("a solar-cell fit needs its eight parameters, this collection holds " +
                           std::to_string(all.size()));
  std::vector<double> value(all.size());
  // get_parameter supplies the number that goes straight into the device setters below, so no
  // power of ten is taken here.
  for (std::size_t i = 0; i < all.size(); ++i) value[i] = all[i]->get_parameter();
  // The uncertainties of the last analysis, NaN where there is none.
  std::vector<double> error;
  for (const FitParameterPtr& q : all) {
    // The error attribute may hold no number, for instance before any analysis has run. NaN then
    // marks it as unknown, where 0 would read as an exact value.
    const Value e = q->get_attribute("error");
    error.push_back(e.is_number() ? e.as_double() : kNaN);
  }

  if (auto tandem = as_tandem(sample)) {
    const auto [bottom, top] = subcells(*tandem);
    bottom->set_J01(value[kBottomJ01]);
    bottom->set_J02(value[kBottomJ02]);
    bottom->set_specific_shunt_cond(value[kBottomShunt]);
    top->set_J01(value[kTopJ01]);
    top->set_J02(value[kTopJ02]);
    top->set_PC_J01(value[kTopPCJ01]);
    top->set_specific_shunt_cond(value[kTopShunt]);
    tandem->set_specific_Rs_cond(value[kRsCond]);
    if (auto r = tandem->series_resistor()) set_error(*r, error[kRsCond]);
    // The bottom cell passes no photon-coupling index because none of the eight parameters
    // describes such a diode in that cell.
    write_branch_errors(*bottom, error, kBottomShunt, kBottomJ01, kBottomJ02, std::nullopt);
    write_branch_errors(*top, error, kTopShunt, kTopJ01, kTopJ02, kTopPCJ01);
  } else {
    auto cell = as_cell(sample);
    cell->set_J01(value[kBottomJ01]);
    cell->set_J02(value[kBottomJ02]);
    cell->set_specific_shunt_cond(value[kBottomShunt]);
    cell->set_specific_Rs_cond(value[kRsCond]);
    if (auto r = cell->series_resistor()) set_error(*r, error[kRsCond]);
    write_branch_errors(*cell, error, kBottomShunt, kBottomJ01, kBottomJ02, std::nullopt);
  }
}

// apply_to_ref addresses parameters by position, so a restored collection must again hold eight.
// One without the fit_parameters field passes, as there is nothing to count.
void Tandem_Cell_Fit_Parameters::validate_unpacked() const {
  Fit_Parameters::validate_unpacked();
  if (fields_.contains("fit_parameters") && parameters().size() != parameter_names().size())
    throw core::ValueError("a saved Tandem_Cell_Fit_Parameters must hold eight parameters");
}

// ================================================================== dashboard

PlainFitDashboard::PlainFitDashboard(std::int64_t rows, std::int64_t cols, std::optional<std::string> file_name)
    : nrows(rows), ncols(cols), save_file_name(std::move(file_name)) {
  // Every plan starts with this error panel; panels added later follow it in the list.
  Panel error;
  error.plot_type = "error";
  define_plot_what(std::move(error));
}

// ================================================================== analysis

SampleInfo SampleInfo::from_value(const Value& info) {
  // Turns a map into typed sample data. None as a whole gives the defaults, and a numeric key that
  // is missing or None counts as not given. Wrong types throw at once, with the key in the
  // message.
  SampleInfo s;
  if (info.is_none()) return s;
  if (!info.is_dict()) throw core::TypeError("sample_info must be a map, got " + info.type_name());
  const core::Dict& d = *info.as_dict();
  auto number = [&](const char* key) -> std::optional<double> {
    const Value* v = d.find(Value(key));
    if (!v || v->is_none()) return std::nullopt;
    if (!v->is_number()) throw core::TypeError(std::string("sample_info '") + key + "' must be a number, got " +
                                               v->type_name());
    return v->as_double();
  };
  if (auto a = number("area")) s.area = *a;
  s.bottom_cell_thickness = number("bottom_cell_thickness");
  s.base_doping = number("base_doping");
  if (const Value* v = d.find(Value("base_type")); v && !v->is_none()) {
    if (!v->is_str()) throw core::TypeError("sample_info 'base_type' must be a text, got " + v->type_name());
    s.base_type = v->as_str();
  }
  // Unlike the other keys, an explicit None is taken over here and replaces the default. Any type
  // is accepted, since start_context reduces it to a truth value.
  if (const Value* v = d.find(Value("enable_Auger"))) s.enable_Auger = *v;
  return s;
}

namespace {

struct StartContext {
  double A = 1.0;
  CellBuilderKeywords keywords;
  bool auger = true;
};

// Checks the sample data and reshapes it for the cell builders. The conditions are written as
// negated positives so that NaN is refused along with zero, negative and infinite numbers.
StartContext start_context(const SolarCellAnalysisOptions& options) {
  const SampleInfo info = options.sample_info.value_or(SampleInfo{});
  if (!(std::isfinite(info.area) && info.area > 0))
    throw core::ValueError("the cell area must be a positive number of cm2, got " + core::repr(Value(info.area)));
  // The starting model's bottom cell always holds an intrinsic-silicon diode of
  // this thickness; at zero thickness its curve would need hundreds of millions
  // of points, so the analysis stops here rather than in the solver.
  if (info.bottom_cell_thickness && !(std::isfinite(*info.bottom_cell_thickness) && *info.bottom_cell_thickness > 0))
    throw core::ValueError("the bottom-cell thickness must be a positive number of cm, got " +
                           core::repr(Value(*info.bottom_cell_thickness)) +
                           ": the starting model's intrinsic-silicon diode cannot have zero or negative thickness");
  StartContext c;
  c.A = info.area;
  c.keywords.thickness = info.bottom_cell_thickness;
  c.keywords.base_type = info.base_type;
  c.keywords.base_doping = info.base_doping;
  c.auger = info.enable_Auger.truthy();
  return c;
}

// Two junctions are the default: the keyword must be present and false to select the single-cell
// analysis.
bool two_junction_analysis(const SolarCellAnalysisOptions& options) {
  const Value* v = options.keywords.find("is_tandem");
  return !v || v->truthy();
}

// One Suns-Voc record's columns: the Voc row and the light currents of the
// first two sub-cells; nothing when its light currents are not given.
struct SunsVocColumns {
  // The three vectors have equal length, and index j is the same measured point in each.
  std::vector<double> Voc, IL0, IL1;
};

// The table is read row by row from a flat array, so element j of row r is at r * cols + j. Voc is
// row 0 and the light currents start at row n + 1. With n = 2 and 5 columns, the first sub-cell's
// currents begin at index 15 and the second's at 20.
std::optional<SunsVocColumns> suns_voc_columns(const Suns_Voc_measurement& record) {
  const core::NDArray data = record.measurement_data();
  if (data.ndim() != 2) throw core::ValueError("a Suns-Voc table must be two-dimensional");
  const std::size_t rows = data.shape()[0], cols = data.shape()[1];
  const std::size_t n = Suns_Voc_measurement::subcell_count(rows);
  if (n < 2)
    throw core::ValueError("a two-junction analysis needs Suns-Voc records of at least two sub-cells; a record with " +
                           std::to_string(n) + " sub-cell" + (n == 1 ? "" : "s") + " was found");
  // The test for zero columns must come first, as the read after it needs at least one. A NaN in
  // the first light current marks the whole record as having none.
  if (cols == 0 || std::isnan(data.get_double((n + 1) * cols))) return std::nullopt;
  SunsVocColumns c;
  for (std::size_t j = 0; j < cols; ++j) {
    c.Voc.push_back(data.get_double(j));
    c.IL0.push_back(data.get_double((n + 1) * cols + j));
    c.IL1.push_back(data.get_double((n + 2) * cols + j));
  }
  return c;
}

// The first column holding the largest value (NaN never wins).
std::size_t first_max(const std::vector<double>& v) {
  std::size_t best = 0;
  // The second condition lets a number replace a leading NaN, which no comparison could do: {NaN,
  // 2, 5, 5} gives 2. An all-NaN vector gives 0, so the callers' own current tests must reject
  // that column.
  for (std::size_t j = 1; j < v.size(); ++j)
    if (v[j] > v[best] || (std::isnan(v[best]) && !std::isnan(v[j]))) best = j;
  return best;
}

// Shunt and series resistance are not set, so the cell keeps the defaults of SolarCellOptions for
// them.
CellPtr build_cell(double Jsc, const J01J02& J, double A, const CellBuilderKeywords& kw) {
  SolarCellOptions o;
  o.Jsc = Jsc;
  o.J01 = J.J01;
  o.J02 = J.J02;
  o.area = A;
  o.thickness = kw.thickness;
  o.base_type = kw.base_type;
  o.base_doping = kw.base_doping;
  return make_solar_cell(o);
}

// Derives the tandem in two passes over the Suns-Voc records. The first finds light that drives
// practically the bottom cell alone, so the measured Voc is that cell's own. The second finds
// light that drives both, and subtracts the bottom cell's modelled Voc to get the top cell's. The
// second pass depends on the first; if either finds no record, the generic quick_tandem_cell is
// the start.
DevicePtr two_junction_start(const MeasurementList& measurements, const StartContext& c) {
  std::vector<std::shared_ptr<Suns_Voc_measurement>> records;
  for (const MeasurementPtr& m : measurements)
    if (auto s = std::dynamic_pointer_cast<Suns_Voc_measurement>(m)) records.push_back(s);

  CellPtr bottom;
  for (const auto& record : records) {
    const auto cols = suns_voc_columns(*record);
    if (!cols) continue;
    const std::size_t j = first_max(cols->IL0);
    // Accepts the record only if the top cell's current is below a thousandth of the bottom
    // cell's: 1e-5 against 0.04 passes, as the limit is 4e-5. The negated form also skips NaN and
    // a record with both currents zero.
    if (!(cols->IL1[j] < 0.001 * cols->IL0[j])) continue;
    const double Jsc = cols->IL0[j] / c.A;
    // No Pmax is available from Suns-Voc data, so the estimate uses none and assumes a series
    // resistance of 0 and a shunt resistance of 1e6.
    const J01J02 J = estimate_cell_J01_J02(Jsc, cols->Voc[j], std::nullopt, 1.0, 0.0, 1e6, 25, 1.0, c.auger,
                                           c.keywords);
    bottom = build_cell(Jsc, J, c.A, c.keywords);
    bottom->set_Suns(1.0);
    break;
  }
  CellPtr top;
  if (bottom) {
    for (const auto& record : records) {
      const auto cols = suns_voc_columns(*record);
      if (!cols) continue;
      const std::size_t j = first_max(cols->IL1);
      const double IL0 = cols->IL0[j], IL1 = cols->IL1[j];
      // Both currents must lie within a factor of 100 of each other, so that both junctions
      // contribute to the voltage: 0.03 and 0.02 pass, 0.03 and 0.0002 do not.
      if (!(IL0 > 0.01 * IL1 && IL1 > 0.01 * IL0)) continue;
      // The bottom cell is set to its light current in this very record and its curve rebuilt
      // before its Voc is read. Otherwise the subtraction would use the voltage at the earlier
      // illumination. With 1.8 measured and 0.70 modelled, the top cell gets 1.10.
      bottom->set_IL(IL0);
      bottom->build_IV();
      const double Voc = cols->Voc[j] - get_Voc(*bottom);
      const double Jsc = IL1 / c.A;
      // The top cell is estimated without Auger recombination and without the thickness and doping
      // keywords, which describe the bottom cell.
      const J01J02 J = estimate_cell_J01_J02(Jsc, Voc, std::nullopt, 1.0, 0.0, 1e6, 25, 1.0, false, {});
      SolarCellOptions o;
      o.Jsc = Jsc;
      // The estimated J01 is split between the plain diode (80 percent) and the photon-coupling
      // diode (20 percent), so their sum still equals the estimate.
      o.J01 = 0.8 * J.J01;
      o.J02 = J.J02;
      o.area = c.A;
      o.Si_intrinsic_limit = false;
      o.J01_photon_coupling = 0.2 * J.J01;
      top = make_solar_cell(o);
      top->set_Suns(1.0);
      break;
    }
  }
  if (bottom && top) return MultiJunctionCell::create({bottom, top});
  return quick_tandem_cell();
}

// A missing condition and one that is not a number look the same to the caller: both give nothing.
std::optional<double> number_condition(const Measurement& m, const char* name) {
  const std::optional<Value> v = m.condition(name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_double();
}

// The light I-V records at 25 +- 1 degrees Celsius, with their Suns.
std::vector<std::pair<MeasurementPtr, double>> light_candidates(const MeasurementList& measurements) {
  std::vector<std::pair<MeasurementPtr, double>> out;
  for (const MeasurementPtr& m : measurements) {
    if (!std::dynamic_pointer_cast<Light_IV_measurement>(m)) continue;
    const auto suns = number_condition(*m, "Suns");
    const auto T = number_condition(*m, "temperature");
    // The limit is strict, so 25.5 degrees is kept and 26 is not. Writing it as a negation also
    // drops a NaN temperature.
    if (!suns || std::isnan(*suns) || !T || !(std::abs(*T - 25) < 1)) continue;
    out.emplace_back(m, *suns);
  }
  return out;
}

// The candidate whose Suns is closest to `target` (the first on ties).
std::optional<std::pair<MeasurementPtr, double>> closest(const std::vector<std::pair<MeasurementPtr, double>>& c,
                                                         double target) {
  if (c.empty()) return std::nullopt;
  std::size_t best = 0;
  // The strict comparison keeps the earlier record on a tie: for target 0.5, a record at 0.25 suns
  // listed before one at 0.75 wins.
  for (std::size_t k = 1; k < c.size(); ++k)
    if (std::abs(c[k].second - target) < std::abs(c[best].second - target)) best = k;
  return c[best];
}

// Nearest alone is not enough: if the closest record is at 0.8 suns, the distance of 0.2 exceeds
// 0.1 and nothing is returned.
std::optional<std::pair<MeasurementPtr, double>> one_sun_record(const MeasurementList& measurements) {
  auto r = closest(light_candidates(measurements), 1.0);
  if (r && std::abs(r->second - 1.0) > 0.1) r.reset();
  return r;
}

double key_number(const Measurement& m, const char* key) {
  const Value* v = m.key_parameters()->find(Value(key));
  if (!v || !v->is_number())
    throw core::ValueError(std::string("the light I-V record has no number for its key parameter ") + key);
  return v->as_double();
}

// Estimates a single cell from I-V curves: the shunt from a dark record, the series resistance
// from two light records, and the saturation currents from the 1-sun Voc, Isc and Pmax with both
// resistances. As a side effect, the I_bias unit error of every dark record passed in is set to
// 1.0.
DevicePtr single_cell_start(const MeasurementList& measurements, const StartContext& c) {
  for (const MeasurementPtr& m : measurements)
    if (std::dynamic_pointer_cast<Dark_IV_measurement>(m)) m->set_unit_error("I_bias", 1.0);

  const auto candidates = light_candidates(measurements);
  const auto one = one_sun_record(measurements);
  auto half = closest(candidates, 0.5);
  // The range keeps one record from serving twice: with only a 1-sun record present, it is also
  // the closest to 0.5 but is dropped for lying above 0.7.
  if (half && (half->second < 0 || half->second > 0.7)) half.reset();

  MeasurementPtr dark;
  for (const MeasurementPtr& m : measurements) {
    if (!std::dynamic_pointer_cast<Dark_IV_measurement>(m)) continue;
    const auto T = number_condition(*m, "temperature");
    if (T && std::abs(*T - 25) < 1) {
      dark = m;
      break;
    }
  }
  // Multiplying by the area turns the device's resistance into an area-specific one: 1000 ohm on 4
  // cm2 gives 4000 ohm cm2. Without a dark record near 25 degrees, 1e6 stands for a negligible
  // shunt.
  const double Rshunt = dark ? Rshunt_extraction(IVTable::from_ndarray(dark->measurement_data()), 0.0) * c.A : 1e6;
  // Both light records are mandatory here, as the series resistance comes from comparing them.
  // When both are missing, the message names the 1-sun one.
  if (!one || !half)
    throw core::ValueError(std::string("a single-cell analysis needs a light I-V record at 1 sun (0.9 to 1.1) and one "
                                       "at 0.5 sun (0 to 0.7), both at 25 +- 1 degrees Celsius; the ") +
                           (!one ? "1-sun" : "0.5-sun") + " record is missing");
  const Measurement& one_rec = *one->first;
  const double Rs = Rs_extraction_two_light_IVs(IVTable::from_ndarray(one_rec.measurement_data()),
                                                IVTable::from_ndarray(half->first->measurement_data())) *
                    c.A;
  const double Voc = key_number(one_rec, "Voc");
  const double Jsc = key_number(one_rec, "Isc") / c.A;
  const double Pmax = key_number(one_rec, "Pmax") / c.A;
  const J01J02 J = estimate_cell_J01_J02(Jsc, Voc, Pmax, 1.0, Rs, Rshunt, 25, 1.0, c.auger, c.keywords);
  SolarCellOptions o;
  o.Jsc = Jsc;
  o.J01 = J.J01;
  o.J02 = J.J02;
  o.Rshunt = Rshunt;
  o.Rs = Rs;
  o.area = c.A;
  o.thickness = c.keywords.thickness;
  o.base_type = c.keywords.base_type;
  o.base_doping = c.keywords.base_doping;
  return make_solar_cell(o);
}

void add_panel(PlainFitDashboard& d, std::int64_t which, const core::ClassInfo& type, const std::string& key,
               const std::string& condition, const Value& condition_value, const std::string& plot_type,
               const std::string& title, const std::string& color, const std::string& x_axis = "") {
  PlainFitDashboard::Panel p;
  p.which_axs = which;
  p.measurement_type = type.qualname;
  p.key_parameter = key;
  // An empty condition name leaves the panel without a filter on measurement conditions.
  if (!condition.empty()) p.measurement_condition.set(condition, condition_value);
  p.plot_type = plot_type;
  p.x_axis = x_axis;
  p.title = title;
  p.plot_style_parameters.set("color", Value(color));
  d.define_plot_what(std::move(p));
}

// The one factory shared by the process, created empty on first use. As long as its functions are
// unset, an analysis uses the plain plan as its dashboard and makes no interactive one.
FitDashboardFactory& dashboard_factory() {
  static FitDashboardFactory factory;
  return factory;
}

std::shared_ptr<PlainFitDashboard> solar_cell_dashboard(const std::optional<std::string>& prefix, bool tandem) {
  auto d = std::make_shared<PlainFitDashboard>(3, 3, prefix);
  const auto& sv = Suns_Voc_measurement::static_class();
  const auto& dark = Dark_IV_measurement::static_class();
  const auto& light = Light_IV_measurement::static_class();
  // The three spectra share position 1, so their curves are laid over each other and told apart by
  // colour.
  for (const auto& [spectrum, color] : {std::pair{"white", "black"}, {"blue", "blue"}, {"red", "red"}})
    add_panel(*d, 1, sv, "", "spectrum", Value(spectrum), "overlap_curves", "Suns-Voc", color);
  if (tandem) {
    add_panel(*d, 2, dark, "", "spectrum", Value("red"), "overlap_curves", "Dark IV", "red");
    add_panel(*d, 2, dark, "", "spectrum", Value("blue"), "overlap_curves", "Dark IV", "blue");
  } else {
    add_panel(*d, 2, dark, "", "", Value(), "overlap_curves", "Dark IV", "black");
  }
  const char* keys[] = {"Voc", "Isc", "Pmax"};
  // Each key parameter gets one column: k = 0 to 2 fills positions 3 to 5 with the 1-sun panels
  // and 6 to 8 with the half-sun panels.
  for (int k = 0; k < 3; ++k) {
    add_panel(*d, 3 + k, light, keys[k], "Suns", Value(1.0), "overlap_key_parameter", "1.0 Suns IV", "blue",
              "I_imbalance");
    add_panel(*d, 6 + k, light, keys[k], "Suns", Value(0.5), "overlap_key_parameter", "0.5 Suns IV", "blue",
              "I_imbalance");
  }
  return d;
}

}  // namespace

// Replaces the factory for later analyses. Passing an empty one brings back the plain plan.
void set_fit_dashboard_factory(FitDashboardFactory factory) { dashboard_factory() = std::move(factory); }

DevicePtr solar_cell_starting_model(const MeasurementList& measurements, const SolarCellAnalysisOptions& options) {
  load_data_fitting_tandem_cell();
  // The sample data is checked even when a starting guess makes it unnecessary for building the
  // model.
  const StartContext c = start_context(options);
  if (options.starting_guess) {
    // The fit writes into its model, so it works on a clone and not on the device the caller
    // handed over.
    auto copy = std::dynamic_pointer_cast<Device>(options.starting_guess->clone());
    if (!copy) throw core::TypeError("the starting guess must be a device");
    return copy;
  }
  return two_junction_analysis(options) ? two_junction_start(measurements, c) : single_cell_start(measurements, c);
}

// Runs the analysis from records to result. The model made here is shared by the parameter
// collection, the fit routine and the result, so each later step sees what the earlier ones wrote
// into it.
Solar_Cell_Analysis analyze_solar_cell_measurements(const MeasurementList& measurements,
                                                    const SolarCellAnalysisOptions& options) {
  load_data_fitting_tandem_cell();
  auto aux = core::make_dict();
  aux->set(Value("regularization_method"), options.regularization_method);
  aux->set(Value("limit_order_of_mag"), 2.5);
  // Keywords are copied in after the two defaults, so a caller's limit_order_of_mag or
  // regularization_method replaces the value set above.
  for (const auto& [key, value] : options.keywords) aux->set(Value(key), value);
  const Value* parallel_option = options.keywords.find("parallel");
  const bool parallel = parallel_option && parallel_option->truthy();
  const bool tandem = two_junction_analysis(options);

  const DevicePtr model = solar_cell_starting_model(measurements, options);
  assign_measurements(*model, measurements);
  const TandemFitParametersPtr fit_parameters = Tandem_Cell_Fit_Parameters::create(model);

  std::shared_ptr<PlainFitDashboard> plan;
  std::shared_ptr<FitDashboardLink> dashboard;
  if (options.use_fit_dashboard) {
    plan = solar_cell_dashboard(options.prefix, tandem);
    dashboard = dashboard_factory().make_dashboard ? dashboard_factory().make_dashboard(*plan) : plan;
  }

  Fit_Routine_Result r = fit_routine(Value(model), fit_parameters, Routine_Functions::standard(), dashboard, aux,
                                     options.num_of_rounds, true, parallel);
  // Zero rounds ask for the sensitivity alone, so the function returns before anything more is
  // written to the model. A negative count does not stop here: the fit then returns nothing and
  // the model goes back with its starting values.
  if (options.num_of_rounds == 0) {
    Solar_Cell_Analysis out;
    out.sensitivity = std::move(r.sensitivity);
    return out;
  }
  // The best values and the uncertainties of the last analysed epoch.
  fit_parameters->apply_to_ref(aux);
  core::ObjectPtr interactive;
  if (dashboard && dashboard_factory().make_interactive)
    interactive = dashboard_factory().make_interactive(model, fit_parameters, dashboard);
  if (auto cell = as_cell(model)) {
    if (const auto one = one_sun_record(measurements)) {
      if (!(one->second != 0.0)) throw core::ValueError("the 1-sun light I-V record has 0 suns");
      // Scales the measured current to exactly one sun and leaves the cell at that illumination:
      // an Isc of 0.038 at 0.95 suns gives 0.04. Without a matching record the light current stays
      // as the fit left it.
      cell->set_IL(key_number(*one->first, "Isc") / one->second);
    }
  }
  Solar_Cell_Analysis out;
  // The plan is null when the dashboard is turned off, and the interactive object is null when the
  // factory does not make one.
  out.fit = Cell_Fit_Result{model, plan, interactive};
  return out;
}

// Gets M and Y at the cell's present parameters by running the analysis with zero rounds and the
// cell as starting guess. The analysis clones the guess, so the caller's cell is not the one being
// displaced.
Fit_Sensitivity generate_differentials(const MeasurementList& measurements, const DevicePtr& cell) {
  if (!cell) throw core::ValueError("generate_differentials needs a cell");
  SolarCellAnalysisOptions o;
  o.num_of_rounds = 0;
  o.starting_guess = cell;
  // With a starting guess this keyword no longer selects how the model is built; it still decides
  // the dashboard layout and is copied into the aux map.
  o.keywords.set("is_tandem", Value(static_cast<bool>(as_tandem(cell))));
  Solar_Cell_Analysis r = analyze_solar_cell_measurements(measurements, o);
  if (!r.sensitivity) throw core::RuntimeError("the fit gave no sensitivity");
  return std::move(*r.sensitivity);
}

// ================================================================== statement forms

namespace {

// None becomes a null pointer and is not an error here; whether a device is required is left to
// the function that receives it.
DevicePtr device_value(const Value& v, const char* what) {
  if (v.is_none()) return nullptr;
  auto d = v.object_as<Device>();
  if (!d) throw core::TypeError(std::string(what) + " must be a device, got " + v.type_name());
  return d;
}

Value sensitivity_value(const Fit_Sensitivity& s) {
  std::vector<double> m(static_cast<std::size_t>(s.M.size()));
  for (Eigen::Index i = 0; i < s.M.rows(); ++i)
    for (Eigen::Index j = 0; j < s.M.cols(); ++j) m[static_cast<std::size_t>(i * s.M.cols() + j)] = s.M(i, j);
  auto M = std::make_shared<core::NDArray>(std::move(m), core::NDArray::Shape{static_cast<std::size_t>(s.M.rows()),
                                                                              static_cast<std::size_t>(s.M.cols())});
  auto Y = std::make_shared<core::NDArray>(std::vector<double>(s.Y.data(), s.Y.data() + s.Y.size()));
  return Value(core::make_tuple({Value(M), Value(Y), Value(s.fit_parameters), Value(s.aux)}));
}

// Booleans pass as whole numbers, but a floating-point number is refused even when it has no
// fraction, such as 20.0.
std::int64_t whole_number(const Value& v, const char* what) {
  if (!v.is_int() && !v.is_bool())
    throw core::TypeError(std::string(what) + " must be a whole number, got " + v.type_name());
  return v.as_int();
}

}  // namespace

// The table is built once, on first use. Each function reads its arguments by position, so the
// indices in a body must follow the order of the names in its signature.
const core::OrderedMap<core::FunctionPtr>& data_fitting_tandem_cell_functions() {
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    auto add = function_adder(t);
    add("Tandem_Cell_Fit_Parameters",
        signature({req("sample"), opt("bottom_cell_Voc", 0.7), opt("top_cell_Voc", 1.2), opt("disable_list", Value())}),
        [](BoundArgs& a) {
          const DevicePtr sample = device_value(a[0], "sample");
          if (!a[1].is_number()) throw core::TypeError("bottom_cell_Voc must be a number");
          std::optional<double> top;
          // None is a meaningful choice and differs from leaving the argument out: it disables the
          // top-cell parameters, while omission gives 1.2.
          if (!a[2].is_none()) {
            if (!a[2].is_number()) throw core::TypeError("top_cell_Voc must be a number or None");
            top = a[2].as_double();
          }
          std::vector<std::string> disable;
          if (!a[3].is_none()) {
            if (!a[3].is_list() && !a[3].is_tuple()) throw core::TypeError("disable_list must be a list of names");
            for (const Value& x : a[3].is_list() ? a[3].as_list()->items : a[3].as_tuple()->items) {
              if (!x.is_str()) throw core::TypeError("disable_list must be a list of names");
              disable.push_back(x.as_str());
            }
          }
          return Value(Tandem_Cell_Fit_Parameters::create(sample, a[1].as_double(), top, disable));
        });
    add("analyze_solar_cell_measurements",
        signature({req("measurement_list"), opt("num_of_rounds", std::int64_t{20}),
                   opt("regularization_method", std::int64_t{1}), opt("prefix", Value()), opt("sample_info", Value()),
                   opt("starting_guess", Value()), opt("use_fit_dashboard", true)},
                  true),
        [](BoundArgs& a) {
          SolarCellAnalysisOptions o;
          o.num_of_rounds = whole_number(a[1], "num_of_rounds");
          o.regularization_method = a[2];
          if (!a[3].is_none()) {
            if (!a[3].is_str()) throw core::TypeError("prefix must be a text or None");
            o.prefix = a[3].as_str();
          }
          if (!a[4].is_none()) o.sample_info = SampleInfo::from_value(a[4]);
          o.starting_guess = device_value(a[5], "starting_guess");
          o.use_fit_dashboard = a[6].truthy();
          // Arguments not named in the signature are collected here. This is how is_tandem and
          // parallel reach the analysis, and the rest go on into the aux map.
          o.keywords = a.extra_keywords;
          const Solar_Cell_Analysis r = analyze_solar_cell_measurements(measurement_list(a[0]), o);
          // An analysis fills either the sensitivity or the fit, so the fit may be read only after
          // this test has failed. The result is then a pair of model and interactive dashboard,
          // with None in place of an absent dashboard.
          if (r.sensitivity) return sensitivity_value(*r.sensitivity);
          const core::ObjectPtr& interactive = r.fit->interactive_dashboard;
          return Value(core::make_tuple({Value(r.fit->model), interactive ? Value(interactive) : Value()}));
        });
    add("generate_differentials", signature({req("measurement_list"), req("cell")}), [](BoundArgs& a) {
      return sensitivity_value(generate_differentials(measurement_list(a[0]), device_value(a[1], "cell")));
    });
    return t;
  }();
  return table;
}

}  // namespace quarnel
