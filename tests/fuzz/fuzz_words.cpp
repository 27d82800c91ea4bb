// The fitting commands' word splitter and number words. Every word of a line
// that splits is read as a number word; each word, quoted again, must split
// back into itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "server/fitting_commands.hpp"
#include "server/shell_words.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// A word in single quotes, each single quote written as '\''.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

const fuzz::Needs fuzz::harness_needs = {false, false};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  (void)server::parse_number_word(line);
  std::vector<std::string> words;
  try {
    words = server::split_command_line(line);
  } catch (const core::ValueError&) {
    return 0;  // an unterminated quote or a trailing backslash
  }
  std::string again;
  for (const std::string& word : words) {
    (void)server::parse_number_word(word);
    again += quoted(word) + " ";
  }
  if (server::split_command_line(again) != words) {
    std::fprintf(stderr, "quoted words did not split back into themselves\n");
    std::abort();
  }
  return 0;
}
