/*
 * Two JSON parameter files are read once into a function-local static module, and every reader
 * gets a reference to that one object. The three shorthands call the loader without a folder, so
 * the folder given by whichever call loads first holds for the rest of the process. get_ni needs
 * only zero_C and its formula, and its array form runs the scalar one on each temperature.
 */
#include "Quarnel/utilities_silicon.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "Quarnel/object_model_helpers.hpp"

namespace quarnel {

const UtilitiesSiliconModule& load_utilities_silicon(const std::optional<std::string>& param_dir) {
  // Once loaded, the module is read without the lock (see load_utilities).
  static std::atomic<const UtilitiesSiliconModule*> loaded{nullptr};
  if (const UtilitiesSiliconModule* ready = loaded.load(std::memory_order_acquire)) return *ready;
  static std::mutex mutex;
  static std::optional<UtilitiesSiliconModule> module;
  std::lock_guard<std::mutex> lock(mutex);
  // A thread that waited for the mutex finds the module filled by the thread before it.
  if (module) return *module;
  const std::string dir = load_utilities(param_dir).param_dir;
  auto formats = ParameterSet::create("wafer_formats",
                                      (std::filesystem::path(dir) / "wafer_formats.json").string());
  auto silicon = ParameterSet::create("silicon_constants",
                                      (std::filesystem::path(dir) / "silicon_constants.json").string());
  UtilitiesSiliconModule m;
  m.wafer_formats = formats->data();
  m.bandgap_narrowing_RT = silicon->item("bandgap_narrowing_RT");
  m.Jsc_fractional_temp_coeff = silicon->item("Jsc_fractional_temp_coeff");
  // The module is filled as a local and moved in last, so an exception on the way leaves it empty
  // and the next call tries again.
  module = std::move(m);
  loaded.store(&*module, std::memory_order_release);
  return *module;
}

core::Value wafer_formats() { return load_utilities_silicon().wafer_formats; }
core::Value bandgap_narrowing_RT() { return load_utilities_silicon().bandgap_narrowing_RT; }
core::Value Jsc_fractional_temp_coeff() { return load_utilities_silicon().Jsc_fractional_temp_coeff; }

double get_ni(double temperature) {
  const double T = temperature + zero_C();
  // At T = 300 K the square is 1 and exp(-22.93) leaves about 1.0e10 cm-3.
  return 9.15e19 * std::pow(T / 300.0, 2) * std::exp(-6880.0 / T);
}

core::NDArray get_ni(const core::NDArray& temperature) {
  return object_model::map_temperatures(temperature, "get_ni", [](double t) { return get_ni(t); });
}

}  // namespace quarnel
