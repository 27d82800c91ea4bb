// Measurement files and the measurement folder reader. The input is a folder:
// its parts between lines "====" become the files 0.json, 1.json, ... of a
// fresh folder, which the folder reader reads in listing order. Every record
// read must also give its text form and be written and read again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "Quarnel/measurement.hpp"
#include "core/errors.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

constexpr std::string_view kFileBreak = "\n====\n";
constexpr std::size_t kMaxFiles = 8;

}  // namespace

const fuzz::Needs fuzz::harness_needs = {true, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string folder = fuzz::scratch() + "/measurements";
  const std::string again = fuzz::scratch() + "/written";
  fuzz::empty_folder(folder);
  fuzz::empty_folder(again);
  std::size_t start = 0;
  for (std::size_t n = 0; n < kMaxFiles && start <= input.size(); ++n) {
    std::size_t end = input.find(kFileBreak, start);
    if (end == std::string_view::npos || n + 1 == kMaxFiles) end = input.size();
    fuzz::write_file(folder + "/" + std::to_string(n) + ".json", input.substr(start, end - start));
    start = end + kFileBreak.size();
  }
  std::ostringstream out;  // "ERROR reading ..." lines of files that fail
  const quarnel::MeasurementList records = quarnel::get_measurements(folder, out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    (void)records[i]->repr();
    try {
      records[i]->write_file(again + "/" + std::to_string(i) + ".json", "both");
    } catch (const core::Error&) {
      // a record read from a file may hold values that cannot be written back
    }
  }
  (void)quarnel::get_measurements(again, out);
  return 0;
}
