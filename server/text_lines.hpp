// Text helpers of the client protocol: UTF-8 decoding with replacement, the
// line breaks a client may use, and white space as the protocol trims it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// One decoded line of client input, and the byte offset in the raw input just
// past its line break (so unread bytes can be kept for the next block).
struct SourceLine {
  std::string text;  // UTF-8; invalid byte sequences became U+FFFD
  std::size_t end = 0;
};

// Decodes raw client bytes as UTF-8, replacing every maximal invalid
// subsequence by U+FFFD, and splits them at LF, CR, CR LF, VT, FF, U+001C to
// U+001E, NEL, LS and PS. A final line break adds no empty line.
std::vector<SourceLine> decode_lines(std::string_view bytes);

// True for the characters the protocol treats as white space (the Unicode
// white-space set, including U+001C to U+001F).
bool is_space_char(char32_t c);

// Removes white space from both ends of a UTF-8 text.
std::string_view trim_space(std::string_view text);

// Empty or white space only.
bool is_blank(std::string_view text);

// The number of characters (code points) of a UTF-8 text; an invalid byte
// sequence counts as one character, as it would after decoding.
std::size_t count_chars(std::string_view text);

// A line that ends a block: "END" in any mix of capitals and small letters,
// with surrounding white space. No character outside ASCII turns into E, N or
// D when capitalised, so an ASCII comparison is exact.
bool is_end_line(std::string_view text);

}  // namespace server
