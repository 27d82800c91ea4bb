// Shared set-up of the drawing tests: the circuit model with the real job-heap
// and kernel libraries (from the solver test parameters), the device and analysis
// modules and the drawing operations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/brannoc/iv_job_heap.hpp"
#include "Quarnel/circuit_model.hpp"
#include "Quarnel/device.hpp"
#include "drawing/drawing_module.hpp"

namespace drawing_test {

inline const std::string kParamDir = std::string(LUMIVAR_TEST_DATA) + "/solver/parameters";

inline void load_modules() {
  quarnel::set_brannoc_loader([](quarnel::SettingsHost& host) {
    quarnel::brannoc::load_with_param_dir(host, kParamDir);
    quarnel::brannoc::install_job_heap();
  });
  quarnel::load_circuit_model(kParamDir);
  drawing::load_drawing();
}

class DrawingTest : public ::testing::Test {
 protected:
  void SetUp() override { load_modules(); }
};

// A square cell outline (0, 0), (1, 0), (1, 1), (0, 1) in cm.
inline core::Value unit_square() {
  return core::Value(std::make_shared<core::NDArray>(std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1},
                                                     core::NDArray::Shape{4, 2}));
}

// The standard cell of the builders (parallel without Rs, series [branch, Rs] with).
inline quarnel::CellPtr standard_cell(double area = 1.0, double Rs = 0.0, double J01_pc = 0.0) {
  quarnel::SolarCellOptions o;
  o.area = area;
  o.Rs = Rs;
  o.J01_photon_coupling = J01_pc;
  o.shape = unit_square();
  return quarnel::make_solar_cell(o);
}

}  // namespace drawing_test
