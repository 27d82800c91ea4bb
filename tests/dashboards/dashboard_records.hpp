// Measurement records for the dashboard tests.
#pragma once

#include "Quarnel/measurement.hpp"
#include "core/value.hpp"

namespace dashboard_test {

// A light I-V record given by its key parameters alone.
inline quarnel::MeasurementPtr light_record(double suns, double Voc) {
  quarnel::IVMeasurementArgs a;
  a.Suns = suns;
  auto keys = core::make_dict();
  keys->set(core::Value("Voc"), Voc);
  keys->set(core::Value("Isc"), 0.04 * suns);
  keys->set(core::Value("Pmax"), 0.02 * suns);
  a.key_parameters = core::Value(keys);
  return quarnel::Light_IV_measurement::create(a);
}

}  // namespace dashboard_test
