// Analysis of I-V curves (module "Quarnel.device_analysis"): figures of merit
// (Voc, Isc, Jsc, Pmax, FF, efficiency), series and shunt resistance extraction,
// the J01/J02 estimate of a standard cell, the formatted parameter lines of a
// solved group, quick builders of cells, modules and tandem cells from target
// values, the solver summary and the I-V curve file.
//
// Curve convention: voltages ascending, current ascending with voltage and
// negative where the device delivers power; Isc is minus the current at 0 V and
// the power at a point is -V x I.
//
// The figures of merit take either a circuit group (whose curve is built through
// the solver when missing) or a bare 2 x N table (row 0 voltage, row 1 current).
// Loading the module attaches the group forms to every CircuitGroup as methods of
// the object model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/device.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace quarnel {

namespace brannoc {
class IV_Job_Heap;
}

// ------------------------------------------------------------------ module load

struct DeviceAnalysisModule {
  // An interactive notebook shell is running (never, in this program).
  bool IN_NOTEBOOK = false;
  // Headless run: the environment variable CI is set and not empty, or the
  // plotting back-end variable MPLBACKEND equals "agg" in any letter case.
  // This build has no plotting library, so no back-end is chosen; the flag is
  // only recorded.
  bool headless = false;
};

// Loads the module once (after the circuit model and the device module) and
// attaches get_Voc, get_Isc, get_Jsc, get_Pmax, get_Eff, get_FF, solver_summary,
// save_solver_summary and save_IV_curve to CircuitGroup.
const DeviceAnalysisModule& load_device_analysis();

// ------------------------------------------------------------------ I-V tables

// A bare I-V curve: V ascending, I in the curve convention; equally long.
struct IVTable {
  std::vector<double> V;
  std::vector<double> I;
  std::size_t size() const { return V.size(); }
  // From a 2 x N array (ValueError "IV_table must be shape (2, N)" otherwise).
  static IVTable from_ndarray(const core::NDArray& table);
  // From an array or a pair of number lists.
  static IVTable from_value(const core::Value& table);
  // The group's curve (`IV_V`, `IV_I`); ValueError when it has none.
  static IVTable from_component(const CircuitComponent& component);
  core::NDArray to_ndarray() const;
};

// Interpolation choice of the figures of merit (not the kernel's numbering).
inline constexpr int IV_INTERP_LINEAR = 0;
inline constexpr int IV_INTERP_UPPER = 1;
inline constexpr int IV_INTERP_LOWER = 2;

// The maximum-power point; Imp in the curve convention (negative when generating).
struct MaxPowerPoint {
  double Pmax = 0.0;
  double Vmp = 0.0;
  double Imp = 0.0;
};

// ------------------------------------------------------------------ figures of merit

// Open-circuit voltage in V. On a group the curve is built when missing and the
// diodes' current limits are widened (x10, rebuilt) until the curve reaches
// open circuit.
double get_Voc(CircuitGroup& group, int interpolation_method = 0);
double get_Voc(const IVTable& table, int interpolation_method = 0);
double get_Voc(const core::NDArray& table, int interpolation_method = 0);

// Short-circuit current in A (positive for a generating device). A group's
// curve is extended beyond its ends with the kernel's end slopes.
double get_Isc(CircuitGroup& group, int interpolation_method = 0);
double get_Isc(const IVTable& table, int interpolation_method = 0);
double get_Isc(const core::NDArray& table, int interpolation_method = 0);

// Isc / area when the group has an area, else Isc.
double get_Jsc(CircuitGroup& group);

// Maximum power in W. On a group with `refine_IV`, an unrefined curve is refined
// around the maximum-power point by the solver; the group's operating point
// becomes [Vmp, Imp].
MaxPowerPoint get_Pmax_point(CircuitGroup& group, bool refine_IV = true, int interpolation_method = 0);
MaxPowerPoint get_Pmax_point(const IVTable& table, int interpolation_method = 0);
MaxPowerPoint get_Pmax_point(const core::NDArray& table, int interpolation_method = 0);
double get_Pmax(CircuitGroup& group, bool refine_IV = true, int interpolation_method = 0);
double get_Pmax(const IVTable& table, int interpolation_method = 0);
double get_Pmax(const core::NDArray& table, int interpolation_method = 0);

// Pmax (refined) x 10 / area when the group has an area, else Pmax.
double get_Eff(CircuitGroup& group);

// Pmax / (Isc x Voc), all three with the given method.
double get_FF(CircuitGroup& group, int interpolation_method = 0);
double get_FF(const IVTable& table, int interpolation_method = 0);
double get_FF(const core::NDArray& table, int interpolation_method = 0);

// ------------------------------------------------------------------ parameter extraction

// Series resistance in ohm from a one-sun and a half-sun curve.
double Rs_extraction_two_light_IVs(const IVTable& one_sun, const IVTable& half_sun);
// Shunt resistance in ohm from the slope over [base, base + 0.1 V]; at most 100000.
double Rshunt_extraction(const IVTable& table, double base_point = 0.0);

// Further options of the standard cell builder that the estimate and the quick
// builders pass on.
struct CellBuilderKeywords {
  std::optional<double> thickness;  // cm
  std::optional<std::string> base_type;
  std::optional<double> base_doping;  // cm-3
};

struct J01J02 {
  double J01 = 0.0;  // A/cm2
  double J02 = 0.0;  // A/cm2
};

// J01 and J02 (A/cm2) with which a standard 1 cm2 cell of this Jsc (A/cm2), Rs and
// Rshunt (ohm cm2) reproduces the target Voc and Pmax (W/cm2; Jsc x Voc x FF when
// not given) at the temperature (degrees Celsius) and illumination.
J01J02 estimate_cell_J01_J02(double Jsc, double Voc, std::optional<double> Pmax = std::nullopt,
                             double FF = 1.0, double Rs = 0.0, double Rshunt = 1e6,
                             double temperature = 25, double Sun = 1.0,
                             bool Si_intrinsic_limit = true, const CellBuilderKeywords& keywords = {});

// ------------------------------------------------------------------ parameter words

struct IVParameterWords {
  core::OrderedMap<std::string> words;  // key -> text line
  core::OrderedMap<double> numbers;     // key -> number
};

// Units (index 0 display, 1 plain text) and decimals (index 0 cell, 1 module)
// of the parameter keys, in display order.
const core::OrderedMap<std::pair<std::string, std::string>>& BASE_UNITS();
const core::OrderedMap<std::pair<int, int>>& DISPLAY_DECIMALS();

IVParameterWords get_IV_parameter_words(const CircuitGroup& group, int display_or_latex = 0,
                                        int cell_or_module = 0, bool cap_decimals = true,
                                        bool include_bounds = false);

// ------------------------------------------------------------------ quick builders

// A standard cell of a wafer format reproducing Jsc (A/cm2), Voc and FF.
CellPtr quick_solar_cell(double Jsc = 0.042, double Voc = 0.735, double FF = 0.82, double Rs = 0.3333,
                         double Rshunt = 1e6, const std::string& wafer_format = "M10",
                         bool half_cut = true, const CellBuilderKeywords& keywords = {});
CellPtr Cell_(double Jsc = 0.042, double Voc = 0.735, double FF = 0.82, double Rs = 0.3333,
              double Rshunt = 1e6, const std::string& wafer_format = "M10", bool half_cut = true,
              const CellBuilderKeywords& keywords = {});

struct QuickModuleOptions {
  std::optional<double> Isc;   // A
  std::optional<double> Voc;   // V
  std::optional<double> FF;
  std::optional<double> Pmax;  // W
  std::string wafer_format = "M10";
  std::int64_t num_strings = 3;
  std::int64_t num_cells_per_halfstring = 24;
  // Entry "force_n1" (true: tune the half-string resistance of ideal-FF cells
  // instead of the cells' fill factor).
  core::OrderedMap<core::Value> special_conditions;
  bool half_cut = false;
  bool butterfly = false;
  CellBuilderKeywords keywords;
};

ModulePtr quick_module(const QuickModuleOptions& options = {});
ModulePtr Module_(const QuickModuleOptions& options = {});
// The options of quick_butterfly_module: half_cut true, butterfly true.
QuickModuleOptions butterfly_defaults();
// quick_module with `butterfly` true (whatever `options.butterfly` says).
ModulePtr quick_butterfly_module(QuickModuleOptions options = butterfly_defaults());

struct QuickTandemOptions {
  std::vector<double> Jscs{0.019, 0.02};
  std::vector<double> Vocs{0.71, 1.2};
  std::vector<double> FFs{0.8, 0.78};
  std::vector<double> Rss{0.3333, 0.5};
  std::vector<double> Rshunts{1e6, 5e4};
  std::vector<double> thicknesses{0.016, 1e-6};
  std::string wafer_format = "M10";
  bool half_cut = true;
};

// Sub-cells bottom first.
std::shared_ptr<MultiJunctionCell> quick_tandem_cell(const QuickTandemOptions& options = {});

// ------------------------------------------------------------------ summary and curve file

std::string solver_summary(const CircuitGroup& group, int display_or_latex = 0);
// The part read from the job heap (its root at position 0).
std::string solver_summary_heap(const brannoc::IV_Job_Heap& heap, int display_or_latex = 0);
// Writes solver_summary with plain-text units, UTF-8, replacing the file.
void save_solver_summary(const CircuitGroup& group, const std::string& filepath);
// Writes the curve as two tab-separated columns; a component without a curve
// writes nothing.
void save_IV_curve(const CircuitComponent& component, const std::string& filepath);
void save_IV_curve(const IVTable& table, const std::string& filepath);
void save_IV_curve(const core::NDArray& table, const std::string& filepath);

// Free operations of the module as callable values (for the statement language).
const core::OrderedMap<core::FunctionPtr>& device_analysis_functions();

}  // namespace quarnel
