// A folder under the system's temporary folder, removed with everything in it,
// that can be given copies of the shipped parameter files.
#pragma once

#include <filesystem>
#include <string>

#include "../support/temp_folder.hpp"

namespace quarnel_test {

class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("quarnel_base") {}

  // Copies the shipped parameter files, except `skip`.
  void copy_parameters(const std::string& skip = "") const {
    for (const char* name : {"constants.json", "wafer_formats.json", "silicon_constants.json",
                             "solver_env_variables.json"})
      if (skip != name)
        std::filesystem::copy_file(std::filesystem::path(LUMIVAR_SOURCE_DIR) / "parameters" / name,
                                   path() / name);
  }
};

using test_support::read_file;

}  // namespace quarnel_test
