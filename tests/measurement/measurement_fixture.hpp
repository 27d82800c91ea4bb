// Shared set-up of the measurement tests: the circuit model with the real
// job-heap and kernel libraries, the device module and the measurement module;
// small helpers for tables, temporary folders and captured output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"
#include "Quarnel/utilities.hpp"
#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "../support/real_job_heap.hpp"
#include "../support/temp_folder.hpp"

namespace measurement_test {

inline const std::string kDataDir = std::string(LUMIVAR_TEST_DATA) + "/measurement";
inline const std::string kParamDir = std::string(LUMIVAR_TEST_DATA) + "/solver/parameters";

inline void load_modules() {
  test_support::load_circuit_model_with_real_heap(kParamDir);
  quarnel::load_measurement();
}

class MeasurementTest : public ::testing::Test {
 protected:
  void SetUp() override { load_modules(); }
};

// A 2-D table value from rows.
inline core::Value table(const std::vector<std::vector<double>>& rows) {
  std::vector<double> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const std::size_t cols = rows.empty() ? 0 : rows[0].size();
  return std::make_shared<core::NDArray>(core::NDArray(std::move(flat), {rows.size(), cols}));
}

inline std::vector<double> row(const core::NDArray& t, std::size_t r) {
  const std::size_t cols = t.shape()[1];
  return {t.f64().begin() + static_cast<std::ptrdiff_t>(r * cols),
          t.f64().begin() + static_cast<std::ptrdiff_t>((r + 1) * cols)};
}

inline double number(const core::Dict& d, const std::string& key) { return d.at(core::Value(key)).as_double(); }

inline std::vector<std::string> condition_names(const quarnel::Measurement& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.measurement_condition()->entries) out.push_back(k.as_str());
  return out;
}

using test_support::read_file;

// A folder under the system's temporary folder, removed with everything in it.
struct TempFolder : test_support::TempFolder {
  TempFolder() : test_support::TempFolder("measurement") {}
};

// A light I-V table of a simple generating curve (2 x 6).
inline core::Value light_curve() {
  return table({{-0.1, 0.0, 0.3, 0.6, 0.65, 0.7}, {-0.04, -0.04, -0.039, -0.03, -0.015, 0.005}});
}

inline quarnel::IVMeasurementArgs light_args(core::Value curve = light_curve(), core::Value Suns = 1.0) {
  quarnel::IVMeasurementArgs a;
  a.Suns = Suns;
  a.IV_curve = curve;
  return a;
}

}  // namespace measurement_test
