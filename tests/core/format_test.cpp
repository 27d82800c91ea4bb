/*
 * Checks two ways of turning a double into text: the shortest form that reads back to the same
 * value, and a printf-style form limited to one floating conversion. The shortest form is tested
 * by a table of boundary cases, by reading random values back, and against a file of reference
 * texts. The printf form is tested by sample outputs and by formats it must refuse.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace {

using core::format_printf;
using core::format_shortest;

TEST(FormatShortest, FollowsTheReprRules) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold. It is stored as the
  // even neighbour ending in 992, and that is the text expected.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.5, "123.5"},
      {0.0001, "0.0001"},  // lowest fixed exponent
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},  // first exponent form below
      {1.5e-05, "1.5e-05"},
      {1e15, "1000000000000000.0"},  // highest fixed exponent
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},  // first exponent form above
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"},
      {100.0, "100.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_shortest(c.value), c.text) << c.text;
}

TEST(FormatShortest, RandomDoublesReadBackToTheSameBits) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // Random bits reach the whole range of exponents, including subnormals. About 1 in 2048
    // patterns is an infinity or NaN and is skipped.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = format_shortest(d);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

TEST(FormatShortest, MatchesTheReferenceTextsOfRandomDoubles) {
  // One line of texts written by the reference formatter: "[t0, t1, ...]".
  std::string line =
      core::files::read_bytes(std::string(LUMIVAR_TEST_DATA) + "/core/json/random_doubles.compact.json");
  ASSERT_GE(line.size(), 2u);
  // Drops the brackets. The size check above must come first, since size() - 2 would wrap around
  // on a shorter line.
  line = line.substr(1, line.size() - 2);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos <= line.size();) {
    std::size_t end = line.find(", ", pos);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(pos, end - pos);
    ASSERT_EQ(format_shortest(std::strtod(token.c_str(), nullptr)), token);
    ++count;
    // Skips the comma and blank. After the last token pos becomes size + 2, which ends the loop.
    pos = end + 2;
  }
  // Without the count, a shortened data file would still pass.
  EXPECT_EQ(count, 3000u);
}

TEST(FormatPrintf, FormatsOneFloatingConversion) {
  EXPECT_EQ(format_printf("%.18e", 0.1), "1.000000000000000056e-01");
  EXPECT_EQ(format_printf("%e", 1234.5), "1.234500e+03");
  EXPECT_EQ(format_printf("%.3e", -0.00012345), "-1.234e-04");
  EXPECT_EQ(format_printf("%.2f", 2.675), "2.67");  // the stored value is below 2.675
  // The width 8 pads 1.500 with three blanks, and %% prints a percent sign without counting as a
  // conversion.
  EXPECT_EQ(format_printf("V = %8.3f V (100%%)", 1.5), "V =    1.500 V (100%)");
  EXPECT_EQ(format_printf("%.3e", std::nan("")), "nan");
  EXPECT_EQ(format_printf("%e", -std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FormatPrintf, RefusesFormatsThatAreNotOneDoubleConversion) {
  // The format is chosen at run time, and a conversion that expects something other than one
  // double would make printf read a wrong or absent argument. The star forms want an extra int,
  // and %Le wants a long double. The last width is one more than the largest 32-bit int. %le is
  // refused too, although C treats it as %e.
  for (const char* bad : {"%d", "%s", "%x", "%n", "%p", "no conversion", "%e %e", "%", "%.3", "%*e", "%.*e", "%le",
                          "%Le", "%5%", "%2147483648e"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(format_printf(bad, 1.0), core::ValueError);
  }
}

}  // namespace
