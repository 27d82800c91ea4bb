/*
 * Ties five module names to callbacks that each wrap one load function, so the registering code
 * itself calls none of them.
 */
#include "Quarnel/package.hpp"

#include <mutex>

#include "Quarnel/artifact.hpp"
#include "Quarnel/circuit_model.hpp"
#include "Quarnel/data_fitting.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"

namespace quarnel {

void register_package_modules() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished; if a registration throws, the flag
  // stays unset and the next call repeats them all.
  std::call_once(once, [] {
    register_artifact_module("Quarnel.circuit_model", [] { load_circuit_model(); });
    register_artifact_module("Quarnel.device", [] { load_device(); });
    register_artifact_module("Quarnel.measurement", [] { load_measurement(); });
    register_artifact_module("Quarnel.data_fitting", [] { load_data_fitting(); });
    register_artifact_module("Quarnel.data_fitting_tandem_cell", [] { load_data_fitting_tandem_cell(); });
  });
}

}  // namespace quarnel
