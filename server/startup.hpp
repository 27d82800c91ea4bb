// What the program loads before it serves, in order.
#pragma once

#include <ostream>

namespace server {

// Loads the optics package (its logger), the circuit package's version
// information, the circuit model with the two solver libraries and the
// parameter files, then the device, analysis, measurement, fitting and drawing
// modules. Returns false after writing the failure (and its causes) to `err`:
// without these the program cannot serve.
bool load_program_modules(std::ostream& err);

}  // namespace server
