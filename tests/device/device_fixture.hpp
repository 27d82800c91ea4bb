// Shared set-up of the device tests: the circuit model loaded from the test
// parameter files with a stand-in for the job-heap library, then the device module.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Quarnel/device.hpp"
#include "Quarnel/utilities.hpp"

namespace device_test {

inline const std::string kDataDir = std::string(LUMIVAR_TEST_DATA) + "/device";

inline void load_modules() {
  quarnel::set_brannoc_loader([](quarnel::SettingsHost& host) {
    auto data = core::make_dict();
    data->set("REMESH_POINTS_DENSITY", 500);
    data->set("REMESH_NUM_ELEMENTS_THRESHOLD", 50);
    data->set("DEFAULT_MAX_DIODE_CURRENT_DENSITY", 0.2);
    host.make_set("solver_env_variables", data);
  });
  quarnel::load_circuit_model(kDataDir + "/parameters");
  quarnel::load_device();
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { load_modules(); }
};

// The standard cell with a series resistor (Rs in ohm cm2) of the given area, with
// an outline of 1 cm x 2 cm (W x L) for the layout.
inline quarnel::CellPtr standard_cell(double area = 1.0, double Rs = 0.0, double J01_pc = 0.0) {
  quarnel::SolarCellOptions o;
  o.shape = std::make_shared<core::NDArray>(quarnel::wafer_shape(2, 1).shape);
  o.area = area;
  o.Rs = Rs;
  o.J01_photon_coupling = J01_pc;
  return quarnel::make_solar_cell(o);
}

}  // namespace device_test
