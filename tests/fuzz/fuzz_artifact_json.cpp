// The saved-artifact loader on JSON files: the input is the file. Whatever
// loads must also give its text form and copy, and save again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "Quarnel/artifact.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

const fuzz::Needs fuzz::harness_needs = {true, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::scratch() + "/artifact.json";
  fuzz::write_file(path, data, size);
  core::Value loaded;
  try {
    loaded = quarnel::Artifact::load(path);
  } catch (const core::Error&) {
    return 0;  // refused with a clear error
  }
  try {
    (void)core::repr(loaded);
    const core::Value copy = quarnel::clone_or_package(loaded, quarnel::CloneMode::Clone);
    (void)(copy == loaded);
    const core::Value saved = quarnel::clone_or_package(loaded, quarnel::CloneMode::Json);
    const std::string text = core::json::write(saved);
    (void)quarnel::clone_or_package(core::json::parse(text, quarnel::Artifact::max_nesting_depth),
                                    quarnel::CloneMode::Unpack);
  } catch (const core::Error&) {
    // a loaded tree may still hold values that cannot be saved again
  }
  return 0;
}
