// The saved-artifact loader on BSON files, and the BSON codec under it: the
// input is the file. A document that decodes must encode, and the encoded
// bytes must decode to a value that encodes to the same bytes again. Whatever
// loads must also give its text form and copy, and save again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Quarnel/artifact.hpp"
#include "core/bson.hpp"
#include "core/errors.hpp"
#include "tests/fuzz/fuzz_support.hpp"

const fuzz::Needs fuzz::harness_needs = {true, false};  // program, fixtures

namespace {

void check_codec_round_trip(std::string_view bytes) {
  core::Value document;
  try {
    document = core::bson::parse(bytes, quarnel::Artifact::max_nesting_depth);
  } catch (const core::ValueError&) {
    return;  // refused with a clear error
  }
  const std::string once = core::bson::write(document);
  const std::string twice = core::bson::write(core::bson::parse(once, quarnel::Artifact::max_nesting_depth));
  if (once != twice) {
    std::fprintf(stderr, "BSON round trip changed the bytes (%zu, then %zu bytes)\n", once.size(), twice.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_codec_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::load_artifact("artifact.bson", data, size);
  return 0;
}
