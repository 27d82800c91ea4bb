// Shared set-up of the analysis tests: the circuit model with the real job-heap
// and kernel libraries, the device module and the analysis module, all loaded
// from the parameter files of tests/data/analysis.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/utilities.hpp"
#include "../support/real_job_heap.hpp"

namespace analysis_test {

inline const std::string kDataDir = std::string(LUMIVAR_TEST_DATA) + "/analysis";
inline const std::string kParamDir = kDataDir + "/parameters";

inline void load_all() {
  test_support::load_circuit_model_with_real_heap(kParamDir);
  quarnel::load_device();
  quarnel::load_device_analysis();
}

class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override { load_all(); }
};

// Thermal voltage at 25 degrees as the parameter files give it.
inline double VT25() { return quarnel::get_VT(25); }

// A light current in parallel with one ideal diode (totals, no cell).
inline quarnel::GroupPtr single_diode(double IL, double I0, double n = 1) {
  return quarnel::CircuitGroup::create({quarnel::IL(IL), quarnel::D(I0, n)}, "parallel");
}

// The exact curve of that circuit: I = I0 (exp(V / (n VT)) - 1) - IL at the voltages.
inline quarnel::IVTable single_diode_table(double IL, double I0, const std::vector<double>& V, double n = 1) {
  quarnel::IVTable t;
  for (double v : V) {
    t.V.push_back(v);
    t.I.push_back(I0 * std::expm1(v / (n * VT25())) - IL);
  }
  return t;
}

// The maximum of -V I of that curve, by golden-section search on [0, Voc].
struct ExactMpp {
  double Pmax, Vmp;
};
inline ExactMpp single_diode_mpp(double IL, double I0, double n = 1) {
  auto P = [&](double v) { return -v * (I0 * std::expm1(v / (n * VT25())) - IL); };
  double a = 0, b = n * VT25() * std::log1p(IL / I0);
  const double g = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 200; ++i) {
    const double c = b - g * (b - a), d = a + g * (b - a);
    (P(c) > P(d) ? b : a) = P(c) > P(d) ? d : c;
  }
  const double v = (a + b) / 2;
  return {P(v), v};
}

}  // namespace analysis_test
