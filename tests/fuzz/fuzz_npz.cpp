// The sparse matrix file reader. The input's first byte chooses the form:
// even, the rest of the input is the file itself; odd, the rest is split at
// the first three "====" lines into the members data, shape, fill_value and
// coords, stored uncompressed in an archive made here (so the array headers
// and contents are fuzzed past the archive's checksums). A matrix that loads
// is saved and read back, and must come back the same.
#include <zip.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

void write_members(const std::string& path, std::string_view rest) {
  static const std::array<const char*, 4> kNames = {"data.npy", "shape.npy", "fill_value.npy", "coords.npy"};
  std::array<std::string, 4> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t end = i + 1 < parts.size() ? rest.find("\n====\n", start) : std::string_view::npos;
    if (end == std::string_view::npos) end = rest.size();
    if (start <= rest.size()) parts[i] = std::string(rest.substr(start, end - start));
    start = end + 6;
  }
  std::remove(path.c_str());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::abort();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    zip_source_t* src = zip_source_buffer(z, parts[i].data(), parts[i].size(), 0);
    const zip_int64_t index = zip_file_add(z, kNames[i], src, ZIP_FL_OVERWRITE);
    if (index < 0) std::abort();
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) std::abort();
}

// Shape, dtype, coordinates, values and fill value as one text.
std::string text(const lumivar::COO& m) {
  std::string coords;
  for (std::int64_t c : m.coords()) coords += std::to_string(c) + " ";
  return m.repr() + " coords " + coords + "data " + core::repr(core::Value(std::make_shared<core::NDArray>(m.data()))) +
         " fill " + core::repr(m.fill_value());
}

}  // namespace

const fuzz::Needs fuzz::harness_needs = {true, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string path = fuzz::scratch() + "/matrix.npz";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    write_members(path, rest);
  else
    fuzz::write_file(path, rest);
  lumivar::COO matrix;
  try {
    matrix = lumivar::load_npz(path);
  } catch (const core::Error&) {
    return 0;  // refused with a clear error
  }
  (void)matrix.repr();
  const std::string copy = fuzz::scratch() + "/copy.npz";
  lumivar::save_npz(copy, matrix);
  const std::string before = text(matrix), after = text(lumivar::load_npz(copy));
  if (before != after) {
    std::fprintf(stderr, "a sparse matrix file did not read back as it was written:\n%s\n%s\n", before.c_str(),
                 after.c_str());
    std::abort();
  }
  return 0;
}
