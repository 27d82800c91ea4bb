/*
 * Decodes UTF-8 strictly, one code point at a time, and builds validation of a whole text on that
 * step. check() asks first_invalid() for the first bad sequence, which walks the text with
 * decode() and steps over ASCII itself; a null reason means the text is valid. A failure is placed
 * at the first byte of its sequence, even when a later byte broke it.
 */
#include "core/utf8.hpp"

#include <cstdio>

#include "core/errors.hpp"

namespace core::utf8 {

// The caller keeps pos below text.size(), since the first byte is read without a bounds check. cp
// is written on success only.
bool decode(std::string_view text, std::size_t& pos, char32_t& cp, DecodeFailure* failure) {
  auto fail = [&](std::size_t at, const char* why) {
    if (failure) *failure = DecodeFailure{at, why};
    return false;
  };
  const std::size_t n = text.size();
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  std::size_t len;
  char32_t value;
  // Allowed range of the second byte, which rules out overlong forms, surrogates and > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail(pos, "invalid start byte");
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (pos + k >= n) return fail(pos, "unexpected end of data");
    const unsigned char b = byte(pos + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return fail(pos, "invalid continuation byte");
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  pos += len;
  return true;
}

DecodeFailure first_invalid(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp;
  DecodeFailure failure;
  while (pos < text.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode(text, pos, cp, &failure)) return failure;
  }
  return DecodeFailure{};
}

void check(std::string_view text) {
  DecodeFailure f = first_invalid(text);
  if (!f.reason) return;
  char b[160];
  std::snprintf(b, sizeof b, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                static_cast<unsigned>(static_cast<unsigned char>(text[f.position])), f.position, f.reason);
  throw ValueError(b);
}

}  // namespace core::utf8
