// Module state of the kernel library: its load step, the solver settings it
// mirrors in module globals, and the small operations that read or change them.
//
// The settings live in the parameter set "solver_env_variables" of the one
// registry of the process, which the circuit package owns; this library reaches
// it only through the SettingsHost handed to `load`. The band-gap-narrowing table
// and the elementary charge are copied from the circuit package into the
// kernel's read-only storage (Quarnel/kernel/kernel_storage.hpp) while loading.
//
// Everything here runs on the calling thread; kernel worker threads never touch
// the globals or the set.
#pragma once

#include <memory>
#include <string>

#include "Quarnel/tarvik_wrapper/settings_host.hpp"
#include "core/value.hpp"

namespace quarnel::tarvik {

// Module defaults, replaced by the values read from the settings set.
inline constexpr double kDefaultRefineVHalfWidth = 0.005;
// Half a degree, written to seven significant digits.
inline constexpr double kDefaultMaxTolerableRadiansChange = 0.008726638;
inline constexpr long long kDefaultRemeshPointsDensity = 500;
inline constexpr long long kDefaultRefinementPointsDensity = 125;
inline constexpr long long kDefaultRemeshNumElementsThreshold = 50;

// The module globals after loading. Each setting read from the set is none
// when the settings file failed to load or lacks the key; the module default is
// then gone. Leading-underscore globals drop the underscore here (C++ reserves
// such names); their keys in the set keep it ("_SUPER_DENSE", "_PARALLEL_MODE").
struct Globals {
  // Folder holding the tarvik library file, symbolic links resolved.
  std::string PACKAGE_ROOT;
  // PACKAGE_ROOT + "/parameters", or the folder given to load_with_param_dir.
  std::string PARAM_DIR;
  core::Value REFINE_V_HALF_WIDTH;
  // `_SUPER_DENSE`: an integer, 0 after loading; changed only by set_super_dense.
  core::Value SUPER_DENSE;
  core::Value MAX_TOLERABLE_RADIANS_CHANGE;
  core::Value REMESH_POINTS_DENSITY;
  core::Value REFINEMENT_POINTS_DENSITY;
  core::Value REMESH_NUM_ELEMENTS_THRESHOLD;
  // The registered set "solver_env_variables" (the registry's own object).
  std::shared_ptr<SettingsSet> solver_env_variables;
  // `_PARALLEL_MODE`: the value read (no module default), later the boolean
  // stored by set_parallel_mode.
  core::Value PARALLEL_MODE;
  // `_q`: item "q" of the set "constants", the elementary charge in coulombs.
  core::Value q;
};

// Loads the library once, in order: PACKAGE_ROOT and PARAM_DIR, the module
// defaults, the set "solver_env_variables" from PARAM_DIR/solver_env_variables.json
// and the six globals read from it, "_SUPER_DENSE" reset to 0 and "_USE_COMPILED"
// set to true, the parallel mode switched off when QUARNEL_NO_OPENMP is "1"
// (surrounding white space removed), the charge from "constants", then the copy
// of the band-gap-narrowing table and of the charge into the kernel storage.
// Any failure propagates and leaves the library unloaded, so a later call tries
// again; after a successful load further calls do nothing.
void load(SettingsHost& host);
// The same, reading the settings file from `param_dir` instead of PARAM_DIR.
void load_with_param_dir(SettingsHost& host, const std::string& param_dir);

bool is_loaded();

// The module globals; RuntimeError "tarvik is not loaded" before a successful load.
// The kernel binding reads REFINE_V_HALF_WIDTH, MAX_TOLERABLE_RADIANS_CHANGE and
// REFINEMENT_POINTS_DENSITY from here, on the calling thread, at every batch.
const Globals& globals();

// Takes the truth value of `enabled` (none counts as false), stores it as a
// boolean in PARALLEL_MODE and under "_PARALLEL_MODE" in the set.
void set_parallel_mode(const core::Value& enabled);
// The set's entry "_PARALLEL_MODE" (none when the set has no data or no such key).
core::Value get_parallel_mode();
// Converts `num_points` to an integer (an integer stays, a bool gives 0 or 1, a
// fractional number is truncated toward zero, a text holding a decimal integer is
// parsed) and stores it in SUPER_DENSE and under "_SUPER_DENSE". Anything else
// fails (TypeError for a kind that has no integer form, ValueError for a text that
// is no integer or a number that is not finite or does not fit 64 bits) and
// changes nothing.
void set_super_dense(const core::Value& num_points);
// Copies the band-gap-narrowing table into the kernel storage unless it is already
// there: ValueError "bandgap_narrowing_RT is empty" for a table without rows, the
// conversion's IndexError or ValueError for anything that is not a table of
// numbers with at least two columns.
void init_tarvik_tables();
// Copies the charge into the kernel storage unless it is already there; TypeError
// when `q` is not a number.
void init_q();

}  // namespace quarnel::tarvik
