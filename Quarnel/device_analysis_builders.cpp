// The J01/J02 estimate of a standard cell, the parameter words of a solved group
// and the quick builders of cells, modules and tandem cells.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "Quarnel/device_analysis.hpp"
#include "Quarnel/utilities.hpp"
#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/progress.hpp"

namespace quarnel {

namespace {

// Caps three loops of the estimate: the search for each upper bound, the outer loop over J01 and
// the inner loop over J02. Reaching the cap raises nothing; the values of the last round are used.
constexpr int kMaxEstimateIterations = 100;
// Absolute, in volts, while the Pmax tolerance below is relative to the target.
constexpr double kVocTolerance = 1e-10;
constexpr double kPmaxRelTolerance = 1e-10;
constexpr int kMaxModuleIterations = 20;
// Absolute, in watts of the whole module, not relative to its power.
constexpr double kModulePmaxTolerance = 1e-6;

// Rshunt comes before Rs here, whereas estimate_cell_J01_J02 takes Rs first. All are plain
// doubles, so swapped arguments would still compile. Area and shape are left for the caller to
// set.
SolarCellOptions cell_options(double Jsc, double J01, double J02, double Rshunt, double Rs,
                              const CellBuilderKeywords& kw) {
  SolarCellOptions o;
  o.Jsc = Jsc;
  o.J01 = J01;
  o.J02 = J02;
  o.Rshunt = Rshunt;
  o.Rs = Rs;
  o.thickness = kw.thickness;
  o.base_type = kw.base_type;
  o.base_doping = kw.base_doping;
  return o;
}

// Pairs (x, y) sorted by one of their members, split into two columns.
struct Columns {
  std::vector<double> x, y;
};
// Whatever the sort key, x holds the first members and y the second. Sorting by the second makes y
// ascending, so a caller can pass y as abscissa and x as ordinate and read off the input that
// gives a wanted output. The pairs come in by value, so the caller's list keeps its order of
// trials.
Columns sorted_columns(std::vector<std::pair<double, double>> pairs, bool by_first) {
  std::stable_sort(pairs.begin(), pairs.end(), [by_first](const auto& a, const auto& b) {
    return by_first ? a.first < b.first : a.second < b.second;
  });
  Columns c;
  for (const auto& [a, b] : pairs) {
    c.x.push_back(a);
    c.y.push_back(b);
  }
  return c;
}

std::string fixed(double v, int decimals) {
  const std::string fmt = "%." + std::to_string(decimals) + "f";
  return core::format_printf(fmt.c_str(), v);
}

WaferShape format_shape(const std::string& wafer_format, bool half_cut) {
  return wafer_shape(1, 1, std::nullopt, std::nullopt, wafer_format, half_cut);
}

}  // namespace

// ------------------------------------------------------------------ J01 and J02

J01J02 estimate_cell_J01_J02(double Jsc, double Voc, std::optional<double> Pmax, double FF, double Rs,
                             double Rshunt, double temperature, double Sun, bool Si_intrinsic_limit,
                             const CellBuilderKeywords& keywords) {
  // A given Pmax wins and FF is then ignored.
  const double target_Pmax = Pmax ? *Pmax : Jsc * Voc * FF;
  const double VT = get_VT(temperature);

  CellPtr cell;
  // Builds a new 1 cm2 cell for each trial, so currents in A equal densities in A/cm2. Temperature
  // and illumination must be set before the voltage is taken. The cell stays in the captured
  // variable, because the outer loop reads the Pmax of the last trial from it.
  auto trial = [&](double J01, double J02) {
    SolarCellOptions o = cell_options(Jsc, J01, J02, Rshunt, Rs, keywords);
    o.area = 1.0;
    o.Si_intrinsic_limit = Si_intrinsic_limit;
    cell = make_solar_cell(o);
    cell->set_temperature(temperature);
    cell->set_Suns(Sun);
    return get_Voc(*cell);
  };

  // The saturation current that alone gives the target Voc, for ideality 1 and 2.
  auto upper_bound = [&](double n, bool first_diode) {
    // Starting guess from Jsc = J0 x exp(Voc / (n VT)), which leaves out the resistances. With Jsc
    // 0.042, Voc 0.735, n 1 and VT near 0.0257 V this is about 1.6e-14 A/cm2.
    double J0 = Jsc / std::exp(Voc / (n * VT));
    for (int i = 0; i < kMaxEstimateIterations; ++i) {
      const double Voc_trial = first_diode ? trial(J0, 0.0) : trial(0.0, J0);
      if (std::abs(Voc_trial - Voc) < kVocTolerance) break;
      // A trial voltage that is too high means too little recombination, so J0 grows by the
      // exponential of the error. At n = 1 and VT near 0.0257 V, 1 mV too much raises J0 by about
      // 4 %.
      J0 *= std::exp((Voc_trial - Voc) / (n * VT));
    }
    return J0;
  };
  // Each bound is found with the other diode at zero, so it is the most that diode may carry at
  // the target Voc. The two bounds serve as starting points and as clamp limits below.
  const double max_J01 = upper_bound(1.0, true);
  const double max_J02 = upper_bound(2.0, false);

  std::vector<std::pair<double, double>> J01_Pmax;
  double J01 = 0.0, J02 = 0.0;
  // Two nested searches: the outer one picks J01 to meet Pmax, the inner one refits J02 for that
  // J01 to meet Voc. Rounds 0 and 1 try the two ends of the J01 range, and later rounds
  // interpolate between the recorded pairs.
  for (int outer = 0; outer < kMaxEstimateIterations; ++outer) {
    if (outer == 0) {
      J01 = 0.0;
    } else if (outer == 1) {
      J01 = max_J01;
    } else {
      // Pmax falls as J01 grows, so the pairs in the order of their Pmax are the
      // ascending abscissa the straight-line interpolation needs.
      const Columns c = sorted_columns(J01_Pmax, false);
      // Inverse interpolation: Pmax is the abscissa and J01 the result. On a straight line through
      // (0, 0.020) and (1.6e-14, 0.026), a target of 0.025 gives about 1.33e-14. The clamp keeps
      // J01 within its range whatever the interpolation returns.
      const double next = std::clamp(interp_(target_Pmax, c.y, c.x), 0.0, max_J01);
      // The J01 of the round before repeats that round exactly, and so would every
      // later round: its trial is the result.
      if (next == J01_Pmax.back().first) break;
      J01 = next;
    }

    // Started afresh for each J01, since the voltage that a given J02 yields depends on the J01
    // beside it.
    std::vector<std::pair<double, double>> J02_Voc;
    double Voc_trial = 0.0;
    for (int inner = 0; inner < kMaxEstimateIterations; ++inner) {
      if (inner == 0) {
        // With J01 at zero and no intrinsic limit, a zero J02 would leave no recombination at all,
        // so the very first trial takes half the bound instead.
        J02 = (outer == 0 && !Si_intrinsic_limit) ? max_J02 / 2 : 0.0;
      } else if (inner == 1) {
        J02 = max_J02;
      } else {
        const Columns c = sorted_columns(J02_Voc, false);
        J02 = std::clamp(interp_(Voc, c.y, c.x), 0.0, max_J02);
      }
      // Without any recombination diode the cell's curve never reaches open circuit
      // (only the shunt limits it); such a trial says nothing, the upper J02 follows.
      if (J01 == 0.0 && J02 == 0.0 && !Si_intrinsic_limit) continue;
      Voc_trial = trial(J01, J02);
      if (std::abs(Voc_trial - Voc) < kVocTolerance) break;
      // When either end of the J02 range stops the search, Voc_trial stays off target. The
      // combined test further down then fails and the outer loop can go on with another J01.
      if (J02 == 0.0 && Voc_trial < Voc) break;      // even no J02 cannot reach the target
      if (J02 == max_J02 && Voc_trial > Voc) break;  // nor can the largest J02
      J02_Voc.emplace_back(J02, Voc_trial);
    }

    // Relies on the cell left by the last trial, which was built with the current J01 and J02. The
    // pair is recorded before the exit tests, so the last entry is the round just done.
    const double Pmax_trial = get_Pmax(*cell);
    J01_Pmax.emplace_back(J01, Pmax_trial);
    if (std::abs(Voc_trial - Voc) < kVocTolerance && std::abs(Pmax_trial - target_Pmax) / target_Pmax < kPmaxRelTolerance)
      break;
    if (outer == 1 && Pmax_trial < target_Pmax) break;  // even the largest J01 alone falls short
  }
  // The pair of the last round, whether the tolerances were met or another exit ended the search.
  return J01J02{J01, J02};
}

// ------------------------------------------------------------------ parameter words

const core::OrderedMap<std::pair<std::string, std::string>>& BASE_UNITS() {
  // Every key that curve_numbers sets must be present here and in DISPLAY_DECIMALS, because
  // get_IV_parameter_words dereferences both lookups without a check.
  static const core::OrderedMap<std::pair<std::string, std::string>> units = [] {
    core::OrderedMap<std::pair<std::string, std::string>> u;
    u.set("Pmax", {"W", "W"});
    u.set("Vmp", {"V", "V"});
    u.set("Imp", {"A", "A"});
    u.set("Voc", {"V", "V"});
    u.set("Isc", {"A", "A"});
    u.set("FF", {"%", "%"});
    u.set("Eff", {"%", "%"});
    u.set("Area", {"cm\u00b2", "cm^2"});
    u.set("Jsc", {"mA/cm\u00b2", "mA/cm^2"});
    u.set("Jmp", {"mA/cm\u00b2", "mA/cm^2"});
    return u;
  }();
  return units;
}

const core::OrderedMap<std::pair<int, int>>& DISPLAY_DECIMALS() {
  static const core::OrderedMap<std::pair<int, int>> decimals = [] {
    core::OrderedMap<std::pair<int, int>> d;
    // Cell decimals first, module decimals second. A voltage of 0.735 prints as 0.7350 for a cell,
    // and 52.92 prints as 52.92 for a module.
    d.set("Pmax", {3, 2});
    d.set("Vmp", {4, 2});
    d.set("Imp", {3, 3});
    d.set("Voc", {4, 2});
    d.set("Isc", {3, 3});
    d.set("FF", {3, 3});
    d.set("Eff", {3, 3});
    d.set("Area", {3, 3});
    d.set("Jsc", {3, 3});
    d.set("Jmp", {3, 3});
    return d;
  }();
  return decimals;
}

namespace {

// Computes all figures of one curve with one interpolation method. The order of the set calls is
// the order of the text lines later. Without an area, Jsc, Jmp, Area and Eff are absent rather
// than zero.
core::OrderedMap<double> curve_numbers(const IVTable& t, int method, std::optional<double> area) {
  core::OrderedMap<double> n;
  const MaxPowerPoint mp = get_Pmax_point(t, method);
  // The curve counts generated current as negative, so the sign is turned to make Imp positive
  // like Isc.
  const double Imp = -mp.Imp;
  const double Isc = get_Isc(t, method);
  n.set("Pmax", mp.Pmax);
  n.set("Vmp", mp.Vmp);
  n.set("Imp", Imp);
  n.set("Voc", get_Voc(t, method));
  n.set("Isc", Isc);
  n.set("FF", get_FF(t, method) * 100);
  if (area) {
    n.set("Jsc", Isc / *area * 1000);
    n.set("Jmp", Imp / *area * 1000);
    n.set("Area", *area);
    // W/cm2 times 1000 gives mW/cm2, which reads directly as percent under 100 mW/cm2 of light:
    // 0.025 W from 1 cm2 gives 25.
    n.set("Eff", mp.Pmax / *area * 1000);
  }
  return n;
}

// Dereferences the optional directly, so the caller must have checked that the curve exists.
IVTable table_of(const std::optional<IVCurve>& c) { return IVTable{c->V.to_vector(), c->I.to_vector()}; }

}  // namespace

IVParameterWords get_IV_parameter_words(const CircuitGroup& group, int display_or_latex, int cell_or_module,
                                        bool cap_decimals, bool include_bounds) {
  if (display_or_latex != 0 && display_or_latex != 1)
    throw core::ValueError("display_or_latex must be 0 (display) or 1 (plain text), got " +
                           std::to_string(display_or_latex));
  if (cell_or_module != 0 && cell_or_module != 1)
    throw core::ValueError("cell_or_module must be 0 (cell) or 1 (module), got " + std::to_string(cell_or_module));
  const std::optional<double> area = group.solver_area();
  // The group is const and no curve is built here: it must be solved beforehand, or from_component
  // throws a ValueError.
  const core::OrderedMap<double> normal = curve_numbers(IVTable::from_component(group), IV_INTERP_LINEAR, area);
  // Both bound curves are needed; with only one of them the lines carry no uncertainty.
  const bool bounds = group.curve(CurveKind::lower).has_value() && group.curve(CurveKind::upper).has_value();
  core::OrderedMap<double> lower, upper;
  if (bounds) {
    lower = curve_numbers(table_of(group.curve(CurveKind::lower)), IV_INTERP_LOWER, area);
    upper = curve_numbers(table_of(group.curve(CurveKind::upper)), IV_INTERP_UPPER, area);
  }

  IVParameterWords out;
  for (const auto& [key, value] : normal) {
    const int d = cap_decimals ? (cell_or_module == 0 ? DISPLAY_DECIMALS().find(key)->first
                                                      : DISPLAY_DECIMALS().find(key)->second)
                               : 12;
    const auto& units = *BASE_UNITS().find(key);
    const std::string& u = display_or_latex == 0 ? units.first : units.second;
    std::string line = key + " = " + fixed(value, d);
    // Half the distance between the two bounds. Values of 5.002 and 5.000 print as 1.0e-03. The
    // absolute value covers figures for which the lower curve gives the larger number.
    if (bounds) line += " \u00b1 " + core::format_printf("%.1e", 0.5 * std::abs(*upper.find(key) - *lower.find(key)));
    line += " " + u;
    if (bounds && include_bounds)
      line += " (from lower bound curve: " + fixed(*lower.find(key), d) + " " + u +
              ", from upper bound curve: " + fixed(*upper.find(key), d) + " " + u + ")";
    out.words.set(key, line);
  }
  // With bounds the numbers come from the upper curve, while the text lines show the values of the
  // normal curve.
  out.numbers = bounds ? upper : normal;
  return out;
}

// ------------------------------------------------------------------ quick builders

CellPtr quick_solar_cell(double Jsc, double Voc, double FF, double Rs, double Rshunt, const std::string& wafer_format,
                         bool half_cut, const CellBuilderKeywords& keywords) {
  // The estimate runs at 25 degrees, one sun and 1 cm2. J01 and J02 are densities, so they carry
  // over unchanged to the wafer area set below.
  const J01J02 j = estimate_cell_J01_J02(Jsc, Voc, std::nullopt, FF, Rs, Rshunt, 25, 1.0, true, keywords);
  const WaferShape shape = format_shape(wafer_format, half_cut);
  SolarCellOptions o = cell_options(Jsc, j.J01, j.J02, Rshunt, Rs, keywords);
  o.area = shape.area;
  o.shape = std::make_shared<core::NDArray>(shape.shape);
  return make_solar_cell(o);
}

CellPtr Cell_(double Jsc, double Voc, double FF, double Rs, double Rshunt, const std::string& wafer_format,
              bool half_cut, const CellBuilderKeywords& keywords) {
  return quick_solar_cell(Jsc, Voc, FF, Rs, Rshunt, wafer_format, half_cut, keywords);
}

ModulePtr quick_module(const QuickModuleOptions& opt) {
  if (opt.num_strings < 1 || opt.num_cells_per_halfstring < 1)
    throw core::ValueError("quick_module needs at least one string of at least one cell");
  bool force_n1 = false;
  if (const core::Value* v = opt.special_conditions.find("force_n1")) force_n1 = v->truthy();
  const double area = format_shape(opt.wafer_format, opt.half_cut).area;
  // A butterfly module has twice the cells and twice the current at the same voltage. With 3
  // strings of 24, 72 cells count for the voltage and 144 are built.
  const std::int64_t factor = opt.butterfly ? 2 : 1;
  const std::int64_t cells_in_series = opt.num_strings * opt.num_cells_per_halfstring;
  const double series_count = static_cast<double>(cells_in_series);

  // Isc and Jsc are derived from each other through cell area and factor, and cell_Voc and Voc
  // through the series count. The default 0.735 V over 72 cells gives 52.92 V.
  const double Jsc = opt.Isc ? *opt.Isc / area / static_cast<double>(factor) : 0.042;
  const double Isc = opt.Isc ? *opt.Isc : Jsc * area * static_cast<double>(factor);
  const double cell_Voc = opt.Voc ? *opt.Voc / series_count : 0.735;
  const double Voc = opt.Voc ? *opt.Voc : cell_Voc * series_count;
  // A given Pmax takes precedence over FF; with neither, a fill factor of 0.8 is assumed.
  const double target = opt.Pmax ? *opt.Pmax : opt.FF ? Voc * Isc * *opt.FF : 0.8 * Voc * Isc;

  // Each position gets its own deep copy, so no two positions in the module share one cell object.
  auto copies_of = [&](const CellPtr& cell) {
    std::vector<ComponentPtr> cells;
    for (std::int64_t i = 0; i < factor * cells_in_series; ++i) cells.push_back(circuit_deepcopy(*cell));
    return cells;
  };
  // Returns the module along with its power, so the last one tried can be handed out without
  // building it again.
  auto module_Pmax = [&](const std::vector<ComponentPtr>& cells, double halfstring_resistor) {
    ModulePtr m = make_module(cells, opt.num_strings, opt.num_cells_per_halfstring, halfstring_resistor, 1e-12,
                              opt.butterfly);
    m->set_Suns(1.0);
    m->build_IV();
    const double P = get_Pmax(*m);
    return std::make_pair(m, P);
  };

  ModulePtr module;
  core::ProgressBar bar(kMaxModuleIterations, "Tweaking module cell parameters...");
  std::vector<std::pair<double, double>> tried;  // (tuned value, Pmax)
  if (force_n1) {
    // A fill factor of 1 is out of reach, so the estimate normally stops in its second round with
    // J01 at its bound and J02 at zero. That leaves the half-string resistance as the only thing
    // to tune.
    const CellPtr cell = quick_solar_cell(Jsc, cell_Voc, 1.0, 0.3333, 1e6, opt.wafer_format, opt.half_cut, opt.keywords);
    const std::vector<ComponentPtr> cells = copies_of(cell);
    double R = 0.02;
    for (int it = 0; it < kMaxModuleIterations; ++it) {
      bar.update();
      auto [m, P] = module_Pmax(cells, R);
      module = m;
      tried.emplace_back(R, P);
      if (std::abs(P - target) < kModulePmaxTolerance) break;
      const Columns c = sorted_columns(tried, false);
      // The pairs are sorted by Pmax, so the ends are the smallest and largest power. Until the
      // target lies between them, R moves by factors of ten: down when all powers are too low, up
      // when all are too high. From 0.02 the first step goes to 0.002 or 0.2.
      const bool all_below = c.y.back() < target, all_above = c.y.front() > target;
      if (!all_below && !all_above)
        R = interp_(target, c.y, c.x);
      else if (all_below)
        R /= 10;
      else
        R *= 10;
    }
  } else {
    double FF = target / Isc / Voc;
    for (int it = 0; it < kMaxModuleIterations; ++it) {
      bar.update();
      // The cell is estimated anew for each fill factor, so one round costs a full J01/J02 search
      // as well as a module solve.
      const CellPtr cell = quick_solar_cell(Jsc, cell_Voc, FF, 0.3333, 1e6, opt.wafer_format, opt.half_cut, opt.keywords);
      auto [m, P] = module_Pmax(copies_of(cell), 0.02);
      module = m;
      tried.emplace_back(FF, P);
      if (std::abs(P - target) < kModulePmaxTolerance) break;
      // Sorted by fill factor, not by power, so that a drop in power can be seen. If none is
      // found, the powers are already ascending, as the interpolation below requires.
      const Columns c = sorted_columns(tried, true);
      bool falls = false;
      for (std::size_t i = 0; i + 1 < c.y.size(); ++i)
        if (c.y[i + 1] < c.y[i]) falls = true;
      if (c.x.size() >= 2 && falls) break;  // no longer monotonic: nothing better to find
      const double lo = *std::min_element(c.y.begin(), c.y.end());
      const double hi = *std::max_element(c.y.begin(), c.y.end());
      if (lo <= target && target <= hi)
        FF = core::interp(target, c.y, c.x);
      else
        FF += 2 * (target - P) / cell_Voc / Isc;
    }
  }
  bar.close();
  // The module of the last round, also when the loop ended without meeting the tolerance.
  return module;
}

ModulePtr Module_(const QuickModuleOptions& options) { return quick_module(options); }

QuickModuleOptions butterfly_defaults() {
  QuickModuleOptions o;
  o.half_cut = true;
  o.butterfly = true;
  return o;
}

// The options are a copy, so the caller's object is untouched. Its half_cut choice is kept.
ModulePtr quick_butterfly_module(QuickModuleOptions options) {
  options.butterfly = true;
  return quick_module(options);
}

std::shared_ptr<MultiJunctionCell> quick_tandem_cell(const QuickTandemOptions& opt) {
  // Jscs alone sets the number of sub-cells. Shorter companion lists are rejected, and surplus
  // entries in longer ones are ignored.
  const std::size_t n = opt.Jscs.size();
  if (n == 0) throw core::ValueError("quick_tandem_cell needs at least one sub-cell");
  for (const auto* v : {&opt.Vocs, &opt.FFs, &opt.Rss, &opt.Rshunts, &opt.thicknesses})
    if (v->size() < n)
      throw core::ValueError("quick_tandem_cell needs one Voc, FF, Rs, Rshunt and thickness per sub-cell (" +
                             std::to_string(n) + " sub-cells)");
  // One shape serves all sub-cells, so they share the same area.
  const WaferShape shape = format_shape(opt.wafer_format, opt.half_cut);
  std::vector<ComponentPtr> cells;
  for (std::size_t i = 0; i < n; ++i) {
    CellBuilderKeywords kw;
    kw.thickness = opt.thicknesses[i];
    // The silicon intrinsic limit enters the estimate for the first, bottom sub-cell only.
    const J01J02 j = estimate_cell_J01_J02(opt.Jscs[i], opt.Vocs[i], std::nullopt, opt.FFs[i], opt.Rss[i],
                                           opt.Rshunts[i], 25, 1.0, i == 0, kw);
    SolarCellOptions o = cell_options(opt.Jscs[i], j.J01, j.J02, opt.Rshunts[i], opt.Rss[i], kw);
    o.area = shape.area;
    o.shape = std::make_shared<core::NDArray>(shape.shape);
    cells.push_back(make_solar_cell(o));
  }
  return MultiJunctionCell::create(cells);
}

}  // namespace quarnel
