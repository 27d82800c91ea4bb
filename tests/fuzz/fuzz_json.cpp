// The JSON reader, and the writer on what it read: a document that parses
// must write, and the written text must read back to a value that writes the
// same text again (numbers keep their kind and every digit).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

const fuzz::Needs fuzz::harness_needs = {false, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Value value;
  try {
    value = core::json::parse(text);
  } catch (const core::ValueError&) {
    return 0;  // malformed documents are refused with a ValueError, nothing else
  }
  for (const bool ascii : {true, false}) {
    core::json::WriteOptions opts;
    opts.ensure_ascii = ascii;
    opts.indent = ascii ? std::optional<int>() : std::optional<int>(2);
    const std::string once = core::json::write(value, opts);
    const std::string twice = core::json::write(core::json::parse(once), opts);
    if (once != twice) {
      std::fprintf(stderr, "JSON round trip changed the text:\n%s\n---\n%s\n", once.c_str(), twice.c_str());
      std::abort();
    }
  }
  return 0;
}
