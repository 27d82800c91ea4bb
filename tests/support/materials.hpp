// Materials of made-up optical constants for the optics tests and benchmarks.
#pragma once

#include <memory>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"

namespace test_support {

// A material with n and k tabulated at 200 nm and 2000 nm only, so they run
// linearly in wavelength between the two ends.
inline lumivar::SimpleMaterialPtr tabulated_material(double n_short, double k_short, double n_long,
                                                     double k_long) {
  auto m = std::make_shared<lumivar::SimpleMaterial>();
  auto table = [](double a, double b) {
    return std::make_shared<core::NDArray>(std::vector<double>{200e-9, 2000e-9, a, b}, core::NDArray::Shape{2, 2});
  };
  m->fields().set("n_data", core::Value(table(n_short, n_long)));
  m->fields().set("k_data", core::Value(table(k_short, k_long)));
  return m;
}

// A material of constant n and k over 200 nm .. 2000 nm.
inline lumivar::SimpleMaterialPtr constant_material(double n, double k = 0) {
  return tabulated_material(n, k, n, k);
}

}  // namespace test_support
