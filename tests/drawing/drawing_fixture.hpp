// Shared set-up of the drawing tests: the circuit model with the real job-heap
// and kernel libraries (from the solver test parameters), the device and analysis
// modules and the drawing operations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/device.hpp"
#include "drawing/drawing_module.hpp"
#include "drawing/symbols.hpp"
#include "../support/real_job_heap.hpp"
#include "image_support.hpp"

namespace drawing_test {

inline const std::string kParamDir = std::string(LUMIVAR_TEST_DATA) + "/solver/parameters";

inline void load_modules() {
  go_headless();
  test_support::load_circuit_model_with_real_heap(kParamDir);
  drawing::load_drawing();
}

class DrawingTest : public ::testing::Test {
 protected:
  void SetUp() override { load_modules(); }
};

// Tolerance for the coordinates and positions the drawing code computes.
inline constexpr double kTol = 1e-12;

inline void expect_point(drawing::Point got, drawing::Point want, const std::string& what = "") {
  EXPECT_NEAR(got.x, want.x, kTol) << what;
  EXPECT_NEAR(got.y, want.y, kTol) << what;
}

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
