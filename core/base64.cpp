/*
 * Converts between raw bytes and padded Base64 text by packing 24 bits at a time into a word and
 * cutting it into four 6-bit or three 8-bit pieces. Both directions use one alphabet string:
 * encode indexes it directly, decode goes through a reverse table built from it at compile time.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include "core/errors.hpp"

namespace core::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet, '=' included, map to -1, which is how decode recognises them.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += kAlphabet[w & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing low bytes count as zero: "M" (0x4D) splits into 19 and 16, giving "TQ==".
  if (rest == 1) {
    const std::uint32_t w = b(i) << 16;
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t w = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string decode(std::string_view text) {
  if (text.size() % 4 != 0)
    throw ValueError("Invalid base64 text: its length " + std::to_string(text.size()) + " is not a multiple of 4");
  std::size_t padding = 0;
  // The length is a nonzero multiple of 4 here, so size() - 2 is in range. At most two '=' are
  // taken off; in "A===" the one at position 1 stays in the data and is refused by the loop.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] == '=') throw ValueError("Invalid base64 text: padding '=' at position " + std::to_string(i));
      throw ValueError("Invalid base64 text: character " + std::to_string(static_cast<unsigned char>(text[i])) +
                       " at position " + std::to_string(i) + " is not in the alphabet");
    }
    // Resetting w after every fourth character keeps it within 24 bits; what remains after the
    // loop is the partial group that the padding describes.
    w = w << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(w >> 16);
      out += static_cast<char>((w >> 8) & 0xFF);
      out += static_cast<char>(w & 0xFF);
      w = 0;
    }
  }
  if (padding == 2) {
    out += static_cast<char>((w >> 4) & 0xFF);  // 12 bits held, 8 used
  } else if (padding == 1) {
    out += static_cast<char>((w >> 10) & 0xFF);  // 18 bits held, 16 used
    out += static_cast<char>((w >> 2) & 0xFF);
  }
  return out;
}

}  // namespace core::base64
