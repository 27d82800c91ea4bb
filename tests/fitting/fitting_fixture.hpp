// Shared set-up of the fitting tests: the circuit model with the real job-heap
// and kernel libraries and the shipped parameter files, then the device,
// measurement and fitting modules.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/data_fitting.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"
#include "Quarnel/utilities.hpp"
#include "core/files.hpp"
#include "../support/real_job_heap.hpp"

namespace fitting_test {

inline const std::string kDataDir = std::string(LUMIVAR_TEST_DATA) + "/fitting";
inline const std::string& kParamDir = test_support::kShippedParamDir;

inline void load_all() {
  test_support::load_circuit_model_with_real_heap(kParamDir);
  quarnel::load_device();
  quarnel::load_measurement();
  quarnel::load_data_fitting();
}

class FittingTest : public ::testing::Test {
 protected:
  void SetUp() override { load_all(); }
};

// A path in a fresh folder of this test case.
inline std::string temp_path(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto dir = std::filesystem::temp_directory_path() / "lumivar_fitting" /
                   (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// The standard single-junction cell of 1 cm2 with a small series resistance.
inline quarnel::CellPtr standard_cell(double Rs = 0.3) {
  quarnel::SolarCellOptions o;
  o.Rs = Rs;
  return quarnel::make_solar_cell(o);
}

}  // namespace fitting_test
