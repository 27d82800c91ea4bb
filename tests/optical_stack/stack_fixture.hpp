// Materials and layers for the optical-stack tests.
#pragma once

#include <memory>
#include <numbers>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/structure.hpp"
#include "../support/materials.hpp"

namespace stack_test {

inline constexpr double kPi = std::numbers::pi;

// A material with n and k tabulated over 200 nm .. 2000 nm, linear in wavelength.
inline lumivar::SimpleMaterialPtr material(double n_short, double k_short, double n_long = -1, double k_long = -1) {
  if (n_long < 0) n_long = n_short;
  if (k_long < 0) k_long = k_short;
  return test_support::tabulated_material(n_short, k_short, n_long, k_long);
}

// A thin layer of a material, width in nm.
inline core::Value layer(double width_nm, const lumivar::SimpleMaterialPtr& m) {
  return std::make_shared<lumivar::Layer>(core::Value(width_nm * 1e-9), core::Value(m));
}

inline std::vector<double> wavelengths_m(std::initializer_list<double> nm) {
  std::vector<double> out;
  for (double x : nm) out.push_back(x * 1e-9);
  return out;
}

}  // namespace stack_test
