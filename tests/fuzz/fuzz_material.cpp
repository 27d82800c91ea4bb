// Material data files as create_new_material reads them. The input's first
// byte chooses the form: even, one combined n-and-k file (the rest of the
// input); odd, an n file and a k file (the rest, split at a line "====").
// A material that loads is then asked for n, k and the absorption coefficient
// inside, at and beyond the ends of its tables.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "server/optical_run.hpp"
#include "tests/fuzz/fuzz_support.hpp"

const fuzz::Needs fuzz::harness_needs = {true, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool two_files = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string n_path = fuzz::scratch() + "/n.csv";
  const std::string k_path = fuzz::scratch() + "/k.csv";
  std::optional<std::string> k_file;
  if (two_files) {
    const std::size_t split = rest.find("\n====\n");
    fuzz::write_file(n_path, rest.substr(0, split));
    fuzz::write_file(k_path, split == std::string_view::npos ? std::string_view() : rest.substr(split + 6));
    k_file = k_path;
  } else {
    fuzz::write_file(n_path, rest);
  }
  std::shared_ptr<lumivar::SimpleMaterial> material;
  try {
    material = server::create_new_material("fuzz", n_path, k_file);
  } catch (const core::Error&) {
    return 0;  // refused with a clear error
  }
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> wavelengths = {-inf, -1.0, 0.0, 1e-300, 3e-7, 5.5e-7, 1.2e-6, 1.0, inf,
                                           std::numeric_limits<double>::quiet_NaN()};
  (void)material->repr();
  (void)material->n(wavelengths);
  (void)material->k(wavelengths);
  (void)material->alpha(wavelengths);
  return 0;
}
