/*
 * One left-to-right pass carries the word being built, whether one has begun and the open quote,
 * which is tested first so that a blank inside quotes is ordinary text.
 */
#include "server/shell_words.hpp"

#include "core/errors.hpp"

namespace server {

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (it may still be empty: '')
  char quote = 0;        // the open quote character, or 0
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\') {
        if (i + 1 >= n) throw core::ValueError("No escaped character");
        const char next = line[i + 1];
        if (next == '"' || next == '\\') { word += next; ++i; } else { word += c; }
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it must be cleared before reuse.
      word.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= n) throw core::ValueError("No escaped character");
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) throw core::ValueError("No closing quotation");
  // A line that ends without a separator still holds its last word here.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace server
