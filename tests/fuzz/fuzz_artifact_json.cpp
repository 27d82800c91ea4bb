// The saved-artifact loader on JSON files: the input is the file. Whatever
// loads must also give its text form and copy, and save again.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"

const fuzz::Needs fuzz::harness_needs = {true, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::load_artifact("artifact.json", data, size);
  return 0;
}
