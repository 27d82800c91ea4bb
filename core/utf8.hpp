// UTF-8 checking and decoding, shared by the JSON writer and the text readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::utf8 {

// Why a byte sequence is not UTF-8, at which byte.
struct DecodeFailure {
  std::size_t position = 0;
  const char* reason = nullptr;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

// Decodes the code point starting at text[pos] and advances pos past it.
// Returns false (pos unchanged, `failure` filled) when the bytes there are not
// well-formed UTF-8: overlong forms, surrogates and values above U+10FFFF are
// refused, as a strict decoder does.
bool decode(std::string_view text, std::size_t& pos, char32_t& cp, DecodeFailure* failure = nullptr);

// Position and reason of the first ill-formed sequence; reason nullptr when the text is valid.
DecodeFailure first_invalid(std::string_view text);

// ValueError "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"
// when the text is not UTF-8.
void check(std::string_view text);

}  // namespace core::utf8
