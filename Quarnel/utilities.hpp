// Parameter sets, physical constants and small numeric helpers of the circuit package.
//
// The module `utilities` is loaded once, on first use, by load_utilities(): it registers
// the parameter set "constants" from PARAM_DIR/constants.json and copies its three
// numbers into the module constants. Everything here runs on the main thread while
// modules load, before any circuit is built.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/tarvik_wrapper/settings_host.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace quarnel {

// ---------------------------------------------------------------- parameter sets

// A named set of parameters, usually the JSON map of one file of PARAM_DIR. Every set
// registers itself in the one process-wide registry under its name when it is created;
// a later set of the same name replaces the earlier one there. Sets live for the whole
// process (the registry and every user hold them by shared_ptr).
class ParameterSet : public SettingsSet {
 public:
  // Replaces the JSON reading: takes the filename, returns the data; may throw.
  using Loader = std::function<core::Value(const std::string& filename)>;

  // Creates, loads and registers a set. When `filename` is given and `data` is none the
  // file is read (by `loader` when given, else as UTF-8 JSON with NaN and Infinity).
  // A failure never throws: it prints one warning line on standard output,
  //   "[ParameterSet Warning] Failed to load <path> Error: <message>",
  // and leaves the set without data and with success_init() false.
  static std::shared_ptr<ParameterSet> create(std::string name,
                                              std::optional<std::string> filename = std::nullopt,
                                              Loader loader = nullptr,
                                              core::Value data = core::Value());

  const std::string& name() const override { return name_; }
  const std::optional<std::string>& filename() const { return filename_; }
  const Loader& loader() const { return loader_; }
  const core::Value& data() const override { return data_; }
  bool success_init() const { return success_init_; }

  // Calling a set gives its data.
  const core::Value& operator()() const { return data_; }
  // The value under `key` when the data is a map, else none. Never fails.
  core::Value item(const std::string& key) const override;
  core::Value operator[](const std::string& key) const { return item(key); }
  // Stores the value under `key` when the data is a map; otherwise does nothing.
  void set(const std::string& key, const core::Value& value) override;

  // A shallow copy of the registry (name -> set, in order of first registration).
  static core::OrderedMap<std::shared_ptr<ParameterSet>> get_registry();
  // The registered set of that name, or nullptr.
  static std::shared_ptr<ParameterSet> get_set(const std::string& name);

 private:
  ParameterSet() = default;
  void load();

  std::string name_;
  std::optional<std::string> filename_;
  Loader loader_;
  core::Value data_;
  bool success_init_ = true;
};

// The settings host the kernel libraries receive at their load step: every set it makes
// or returns is a ParameterSet of the one registry.
SettingsHost& registry_settings_host();

// ---------------------------------------------------------------- folders

// The folder of the running program (symbolic links resolved), so that a build tree and
// an installation behave alike; PARAM_DIR is its sub-folder "parameters".
const std::string& PACKAGE_ROOT();
std::string PARAM_DIR();

// ---------------------------------------------------------------- module constants

// The constants copied from the "constants" set when `utilities` loads; never changed
// afterwards, whatever later happens to the set.
struct UtilitiesModule {
  double VT_at_25C = 0.0;  // thermal voltage at 25 degrees Celsius, V
  double zero_C = 0.0;     // 0 degrees Celsius in kelvin
  double q = 0.0;          // elementary charge, C
  std::string param_dir;   // the folder the parameter files were read from
};

// Loads `utilities` once: registers "constants" from <param_dir>/constants.json and reads
// VT_at_25C, zero_C and q from its data map. `param_dir` defaults to PARAM_DIR() and only
// matters on the call that loads; later calls return the loaded module. When the set has
// no data, lacks a key or holds a non-number there, the load fails (TypeError or KeyError)
// and the next call tries again, as a failed import would.
const UtilitiesModule& load_utilities(const std::optional<std::string>& param_dir = std::nullopt);

// Shorthands that load the module on first use.
double VT_at_25C();
double zero_C();
double q();

// Horizontal gap between the children of a parallel group and vertical gap between the
// children of a series group in the schematic, in diagram units.
inline constexpr double x_spacing = 1.5;
inline constexpr double y_spacing = 0.2;

// Thermal voltage in volts at a temperature in degrees Celsius:
// VT_at_25C * (T + zero_C) / (25 + zero_C).
double get_VT(double temperature);
// Element-wise form; the result is an array of doubles of the same shape.
core::NDArray get_VT(const core::NDArray& temperature);

// ---------------------------------------------------------------- interpolation

// Piecewise-linear interpolation of the table (xp, fp) at x, extended beyond the table by
// straight lines. xp must not end below its first value (AttributeError "interp_ requires
// xp to be in increasing order1"); a table of one point, or whose first and last xp are
// equal, gives fp[0] everywhere. Left of xp[0] the line has `optional_left_slope`, else the
// slope to the first point beyond xp[0]; right of the last xp `optional_right_slope`, else
// the slope from the last point before it. With `extrap` false the ends are held flat.
// xp and fp of different lengths, an empty table or a NaN in xp fail with ValueError.
double interp_(double x, std::span<const double> xp, std::span<const double> fp,
               std::optional<double> optional_left_slope = std::nullopt,
               std::optional<double> optional_right_slope = std::nullopt, bool extrap = true);
// Array form: x is taken to be ascending, so only its first and last points decide
// whether a side is extended (every point beyond that end then is).
std::vector<double> interp_(std::span<const double> x, std::span<const double> xp,
                            std::span<const double> fp,
                            std::optional<double> optional_left_slope = std::nullopt,
                            std::optional<double> optional_right_slope = std::nullopt,
                            bool extrap = true);

// ---------------------------------------------------------------- helpers

// Maps become maps with the same keys and converted values, lists lists of converted items,
// arrays nested lists of their elements (a rank-0 array its single number); every other
// value, tuples included, is returned unchanged.
core::Value convert_ndarrays_to_lists(const core::Value& value);

// The options whose keys name parameters of the operation, in the options' order.
core::OrderedMap<core::Value> filter_kwargs(const core::Signature& operation,
                                            const core::OrderedMap<core::Value>& options);

// ---------------------------------------------------------------- package information

inline constexpr std::string_view package_version = "0.6.0";

// Commit hash, commit date (ISO date-time text) and uncommitted-changes flag of the
// package's folder; all three empty when any of the three queries failed.
struct GitInfo {
  std::optional<std::string> git_hash;
  std::optional<std::string> git_date;
  std::optional<bool> dirty;
};

// Runs "git -C <folder> ..." three times as a child process (no shell, error output
// discarded): rev-parse HEAD; show -s --format=%cI HEAD; status --porcelain.
GitInfo query_git_info(const std::string& folder);
// The information of PACKAGE_ROOT(), queried once on first use.
const GitInfo& git_info();

// Legacy module paths of saved artifacts and the current paths they stand for. (Spelled
// without the leading underscore: such names are reserved to the implementation in C++.)
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MODULE_ALIASES{{
    {"Quarnel.cell", "Quarnel.device"},
    {"Quarnel.module", "Quarnel.device"},
    {"Quarnel.multi_junction_cell", "Quarnel.device"},
    {"Quarnel.cell_analysis", "Quarnel.device_analysis"},
}};
// The current path for a legacy path, or nullopt when `module_path` is not one.
std::optional<std::string> resolve_module_alias(std::string_view module_path);

}  // namespace quarnel
