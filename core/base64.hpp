// Standard Base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /") with "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace core::base64 {

// Text of 4 * ceil(n / 3) characters, padded with "=".
std::string encode(std::string_view bytes);

// The bytes of a padded Base64 text. ValueError for a character outside the
// alphabet (whitespace included), a length that is not a multiple of 4, or
// "=" anywhere but in the last one or two places. Unused low bits of the last
// character are ignored, as conventional decoders do.
std::string decode(std::string_view text);

}  // namespace core::base64
