// Loading the circuit model with the real job-heap and kernel libraries: the
// job-heap load step reads the kernel settings from the same parameter folder
// as the model and installs the real heap.
#pragma once

#include <string>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/brannoc/iv_job_heap.hpp"
#include "Quarnel/circuit_model.hpp"

namespace test_support {

// The parameter files shipped with the program.
inline const std::string kShippedParamDir = std::string(LUMIVAR_TEST_DATA) + "/../../parameters";

inline void load_circuit_model_with_real_heap(const std::string& param_dir) {
  quarnel::set_brannoc_loader([param_dir](quarnel::SettingsHost& host) {
    quarnel::brannoc::load_with_param_dir(host, param_dir);
    quarnel::brannoc::install_job_heap();
  });
  quarnel::load_circuit_model(param_dir);
}

}  // namespace test_support
