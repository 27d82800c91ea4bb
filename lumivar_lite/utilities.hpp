// Small shared services of the optics package: the package logger, the
// project folder, the names of stored matrix files, the deprecated plural
// wavelength option, and conversions between core values and typed numbers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"
#include "lumivar_lite/state.hpp"

namespace lumivar {

// ------------------------------------------------------------ logging

// The package logger "lumivar_lite". The first call sets up the process-wide
// logging (level INFO, "%(levelname)s: %(message)s", standard error); calling
// setup_logging again, or after another package set it up, has no further effect.
core::logging::Logger& logger();
void setup_logging();

// ------------------------------------------------------------ project folder

inline constexpr const char* kResultsFolderName = "LumiVar_results";

// The project folder for a save location ("default": home/LumiVar_results,
// "current": the working folder, else the given folder) and a project name;
// creates missing folders one level at a time. FileError when a folder
// cannot be created (e.g. its parent is missing).
std::string get_savepath(const std::string& save_location, const std::string& project_name);

struct MatricesOrPaths {
  bool stored = false;             // always false: stored matrices are never read back
  std::vector<std::string> paths;  // RT.npz, A.npz and, with profile layers, profmat.nc
};

// Paths of an interface's matrix files for one side ("front" or "rear").
// AssertionError (no text) when both the redistribution and the absorption
// matrix files exist and overwrite is false.
MatricesOrPaths get_matrices_or_paths(const std::string& structpath, const std::string& surf_name,
                                      const std::string& front_or_rear, bool with_prof_layers = false,
                                      bool overwrite = false);

// Copies the deprecated option `wavelengths` over `wavelength` (with a warning).
void get_wavelength(State& options);

// Always fails with ImportError: the ray-tracing package offers no structure
// type under the name this operation asks for.
[[noreturn]] void make_absorption_function(const core::Value& result, const core::Value& structure,
                                           const core::Value& options);

// ------------------------------------------------------------ value conversions

// A number, or a 1-D array / list / tuple of numbers, as doubles.
std::vector<double> to_double_vector(const core::Value& v, const char* what);
// A 2-D array or a list of equally long lists of numbers, row-major, with its shape.
core::NDArray to_float_array(const core::Value& v, const char* what);
// A Value holding a 1-D float array.
core::Value array_value(std::vector<double> values);
// True for a number (bool, int, float) or a rank-0 array.
bool is_scalar(const core::Value& v);

// Adds get_savepath, get_matrices_or_paths, get_wavelength and make_absorption_function.
void add_utilities_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
