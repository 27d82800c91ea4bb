// Silicon constants and wafer formats of the circuit package.
//
// The module `utilities_silicon` is loaded once, on first use, by
// load_utilities_silicon(): after `utilities` it registers "wafer_formats" and then
// "silicon_constants" from their files in PARAM_DIR, and copies what it needs from them.
#pragma once

#include <optional>
#include <string>

#include "Quarnel/utilities.hpp"
#include "core/ndarray.hpp"
#include "core/value.hpp"

namespace quarnel {

struct UtilitiesSiliconModule {
  // The data map of "wafer_formats" (format name -> {size, diagonal} in cm), or none when
  // the file failed to load.
  core::Value wafer_formats;
  // Item "bandgap_narrowing_RT" of "silicon_constants": rows [excess carrier density in
  // cm-3, band-gap narrowing in eV], first column ascending; none when absent.
  core::Value bandgap_narrowing_RT;
  // Item "Jsc_fractional_temp_coeff" of "silicon_constants" (per degree), or none.
  core::Value Jsc_fractional_temp_coeff;
};

// Loads `utilities` (with the same folder) and then this module, once. Missing or invalid
// files give the registry's warning line and none values; only a failure of `utilities`
// makes this load fail.
const UtilitiesSiliconModule& load_utilities_silicon(
    const std::optional<std::string>& param_dir = std::nullopt);

// Shorthands that load the module on first use.
core::Value wafer_formats();
core::Value bandgap_narrowing_RT();
core::Value Jsc_fractional_temp_coeff();

// Intrinsic carrier density of silicon in cm-3 at a temperature in degrees Celsius:
// 9.15e19 * ((T + zero_C) / 300)^2 * exp(-6880 / (T + zero_C)).
double get_ni(double temperature);
// Element-wise form; the result is an array of doubles of the same shape.
core::NDArray get_ni(const core::NDArray& temperature);

}  // namespace quarnel
