/*
 * Checks base64 coding with fixed pairs in both directions, round trips of 0 to 299 bytes, and
 * malformed texts that decoding must refuse.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/errors.hpp"

namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(core::base64::encode(plain), coded);
    EXPECT_EQ(core::base64::decode(coded), plain);
  }
  // Bytes that map to the last two letters of the alphabet.
  EXPECT_EQ(core::base64::encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The explicit length keeps the zero bytes. Two bytes are 16 bits, which need three letters and
  // one padding sign.
  EXPECT_EQ(core::base64::encode(std::string("\0\0", 2)), "AAA=");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(5);
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(core::base64::decode(core::base64::encode(bytes)), bytes) << n;
    // The first 256 steps append each byte value once, and later ones add random bytes from a
    // fixed seed. Appending after the check lets the empty string be tested too.
    bytes += static_cast<char>(n < 256 ? n : static_cast<int>(rng() & 0xFF));
  }
}

TEST(Base64, RefusesBadCharactersAndPadding) {
  for (const char* bad : {"Zg=", "Zg", "Z", "Zm9v=", "Zg==Zg==", "=Zg=", "Z===", "====", "Zm9v\n", "Zm 9", "Zm9-",
                          "Zm9_", "Zm=v", "Zm9v\xc3\xa9" "AA"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(core::base64::decode(bad), core::ValueError);
  }
}

}  // namespace
