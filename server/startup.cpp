/*
 * Loads the program's modules one after another and turns a standard exception into a printed
 * chain of causes and a false result; the first failure skips the remaining loads.
 */
#include "server/startup.hpp"

#include <exception>
#include <string>

#include "Quarnel/data_fitting.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/measurement.hpp"
#include "Quarnel/utilities.hpp"
#include "drawing/drawing_module.hpp"
#include "lumivar_lite/utilities.hpp"

namespace server {
namespace {

// The message of a failure and of every failure nested in it, one per line.
void write_failure(std::ostream& err, const std::exception& e, int depth = 0) {
  err << (depth == 0 ? "Error: " : "Caused by: ") << e.what() << '\n';
  try {
    // Does nothing when e carries no nested exception, which ends the recursion; a nested object
    // not derived from std::exception also ends it, without a line.
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    write_failure(err, cause, depth + 1);
  } catch (...) {
  }
}

}  // namespace

bool load_program_modules(std::ostream& err) {
  try {
    lumivar::setup_logging();
    (void)quarnel::git_info();
    quarnel::load_circuit_model();
    quarnel::load_device();
    quarnel::load_device_analysis();
    quarnel::load_measurement();
    quarnel::load_data_fitting();
    quarnel::load_data_fitting_tandem_cell();
    drawing::load_drawing();
    return true;
  } catch (const std::exception& e) {
    write_failure(err, e);
    // Pushes the report out before the caller acts on the false result.
    err.flush();
    return false;
  }
}

}  // namespace server
