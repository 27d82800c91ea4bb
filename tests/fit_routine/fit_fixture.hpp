// Shared set-up of the fit tests: the circuit model with the real job-heap and
// kernel libraries, the modules of the solar-cell fit, and the known cells
// whose own curves make up the measurement folders in tests/data/fit_routine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"
#include "core/array_ops.hpp"
#include "core/ndarray.hpp"
#include "../support/real_job_heap.hpp"

namespace fit_test {

inline const std::string kDataDir = std::string(LUMIVAR_TEST_DATA) + "/fit_routine";
inline const std::string& kParamDir = test_support::kShippedParamDir;

inline void load_all() {
  test_support::load_circuit_model_with_real_heap(kParamDir);
  quarnel::load_device();
  quarnel::load_measurement();
  quarnel::load_data_fitting_tandem_cell();
}

// The known single-junction cell of the "single" folder: 2 cm2.
struct KnownCell {
  static constexpr double area = 2.0;
  static constexpr double Jsc = 0.04;
  static constexpr double J01 = 5e-14;
  static constexpr double J02 = 5e-9;
  static constexpr double Rshunt = 5e3;  // ohm cm2
  static constexpr double Rs = 0.5;      // ohm cm2
};

inline quarnel::CellPtr known_cell() {
  quarnel::SolarCellOptions o;
  o.Jsc = KnownCell::Jsc;
  o.J01 = KnownCell::J01;
  o.J02 = KnownCell::J02;
  o.Rshunt = KnownCell::Rshunt;
  o.Rs = KnownCell::Rs;
  o.area = KnownCell::area;
  return quarnel::make_solar_cell(o);
}

// The known tandem of the "tandem" folder: 1 cm2 sub-cells.
inline std::shared_ptr<quarnel::MultiJunctionCell> known_tandem() {
  quarnel::SolarCellOptions b;
  b.Jsc = 0.02;
  b.J01 = 4e-14;
  b.J02 = 4e-9;
  quarnel::SolarCellOptions t;
  t.Jsc = 0.02;
  t.J01 = 8e-22;
  t.J02 = 2e-12;
  t.Rshunt = 5e4;
  t.Si_intrinsic_limit = false;
  t.J01_photon_coupling = 2e-22;
  return quarnel::MultiJunctionCell::create({quarnel::make_solar_cell(b), quarnel::make_solar_cell(t)}, 0.3);
}

// The group's curve sampled at the voltages (linear interpolation), 2 x N.
inline std::shared_ptr<core::NDArray> sampled_curve(quarnel::CircuitGroup& group, const std::vector<double>& V) {
  group.build_IV();
  const auto table = *group.IV_table();
  const std::size_t n = table.shape()[1];
  std::vector<double> tv(n), ti(n);
  for (std::size_t i = 0; i < n; ++i) {
    tv[i] = table.get_double(i);
    ti[i] = table.get_double(n + i);
  }
  const std::vector<double> I = core::interp(V, tv, ti);
  std::vector<double> flat(V);
  flat.insert(flat.end(), I.begin(), I.end());
  return std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{2, V.size()});
}

inline std::vector<double> grid(double from, double to, double step) {
  std::vector<double> v;
  for (int i = 0; from + i * step <= to + 1e-12; ++i) v.push_back(from + i * step);
  return v;
}

// A light I-V record of the known cell at `suns`.
inline quarnel::MeasurementPtr light_record(quarnel::Cell& cell, double suns, double temperature = 25) {
  cell.set_Suns(suns);
  quarnel::IVMeasurementArgs a;
  a.Suns = suns;
  a.temperature = temperature;
  a.IV_curve = sampled_curve(cell, grid(-0.1, 0.76, 0.005));
  cell.set_Suns(1.0);
  return quarnel::Light_IV_measurement::create(a);
}

inline quarnel::MeasurementPtr dark_record(quarnel::Cell& cell) {
  cell.set_Suns(0.0);
  quarnel::IVMeasurementArgs a;
  a.Suns = 0.0;
  a.IV_curve = sampled_curve(cell, grid(0.0, 0.7, 0.01));
  cell.set_Suns(1.0);
  return quarnel::Dark_IV_measurement::create(a);
}

// A Suns-Voc record of the tandem from its light currents (2 x m, amperes).
inline quarnel::MeasurementPtr suns_voc_record(quarnel::MultiJunctionCell& tandem, const std::vector<double>& IL0,
                                               const std::vector<double>& IL1, const std::string& spectrum) {
  std::vector<double> flat(IL0);
  flat.insert(flat.end(), IL1.begin(), IL1.end());
  const core::Value Iscs(std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{2, IL0.size()}));
  const quarnel::SunsVocSimulation s = quarnel::simulate_Suns_Voc(tandem, std::nullopt, Iscs);
  quarnel::SunsVocMeasurementArgs a;
  a.Suns_Isc_Voc_curve = std::make_shared<core::NDArray>(s.table);
  a.measurement_cond_kwargs.set("spectrum", core::Value(spectrum));
  return quarnel::Suns_Voc_measurement::create(a);
}

}  // namespace fit_test
