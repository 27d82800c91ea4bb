// Load step of the job-heap library.
//
// Loading brannoc loads the kernel library first (which registers the settings
// set "solver_env_variables"), then binds that very set object for the heap, so
// that later changes of its entries ("_PARALLEL_MODE", "_SUPER_DENSE") are seen
// at the heap's next pass, and sets the library's folders.
#pragma once

#include <memory>
#include <string>

#include "Quarnel/tarvik_wrapper/settings_host.hpp"

namespace quarnel::brannoc {

struct Module {
  // The registered settings set, the same object the kernel library holds.
  std::shared_ptr<SettingsSet> solver_env_variables;
  // Folder holding the brannoc library file, symbolic links resolved.
  std::string PACKAGE_ROOT;
  // PACKAGE_ROOT + "/parameters", or the folder given to load_with_param_dir.
  // The heap reads no file from it.
  std::string PARAM_DIR;
};

// Loads the library once: the kernel library (tarvik::load), the settings set
// bound from it, then PACKAGE_ROOT and PARAM_DIR. A failure of any step
// propagates unchanged and leaves the library unloaded, so a later call tries
// again; after a successful load further calls do nothing.
void load(SettingsHost& host);
// The same, with the kernel library reading its settings file from `param_dir`.
void load_with_param_dir(SettingsHost& host, const std::string& param_dir);

bool is_loaded();

// The loaded module; RuntimeError "brannoc is not loaded" before a successful load.
const Module& module();

}  // namespace quarnel::brannoc
