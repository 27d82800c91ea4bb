/*
 * Compares numeric helpers for spaced points, table interpolation, floored remainder, sorted
 * search and complex arcsine with expected values written into the tests. Results that must agree
 * to the last bit go through expect_same, with scalars wrapped in one-element vectors to fit it.
 * The arcsine test instead allows a small tolerance and checks signs apart. The tests share two
 * constants and no changing state, so they can run in any order.
 */
#include "core/array_ops.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "core/errors.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Comparing doubles with == calls 0.0 and -0.0 equal, so the tests compare the raw 64 bits where
// the sign of zero matters.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Same bits, so that NaN matches NaN and -0.0 differs from 0.0.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
  // A fatal check, because the loop indexes want by the size of got. It leaves this helper but not
  // the calling test, which goes on with its next line.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(bits(got[i]) == bits(want[i]) || (std::isnan(got[i]) && std::isnan(want[i])))
        << "at " << i << ": " << got[i] << " vs " << want[i];
}

TEST(Linspace, ReproducesTheLibraryBitForBit) {
  // Expected values taken from the array library (as hexadecimal floats).
  expect_same(core::linspace(0.1, 0.7, 7), {0x1.999999999999ap-4, 0x1.999999999999ap-3, 0x1.3333333333333p-2,
                                            0x1.999999999999ap-2, 0x1.0000000000000p-1, 0x1.3333333333333p-1,
                                            0x1.6666666666666p-1});
  // Without the end point the step is 4.2 / 11 rather than 4.2 / 10, so the last value is about
  // 2.518, one step short of 2.9.
  expect_same(core::linspace(-1.3, 2.9, 11, false),
              {-0x1.4cccccccccccdp+0, -0x1.d61bed61bed62p-1, -0x1.129e4129e412ap-1, -0x1.3c8253c8253c8p-3,
               0x1.d1745d1745d18p-3, 0x1.37dac37dac37ep-1, 0x1.fb586fb586fb6p-1, 0x1.5f6b0df6b0df7p+0,
               0x1.c129e4129e413p+0, 0x1.11745d1745d18p+1, 0x1.4253c8253c826p+1});
}

TEST(Linspace, EndRules) {
  expect_same(core::linspace(0, 1, 5, false), {0, 0.2, 0.4, 0.6000000000000001, 0.8});
  expect_same(core::linspace(3, 7, 1), {3});
  expect_same(core::linspace(3, 7, 1, false), {3});
  expect_same(core::linspace(0, kInf, 1), {kNaN});  // 0 * inf
  expect_same(core::linspace(1, 2, 0), {});
  expect_same(core::linspace(1, 1, 3), {1, 1, 1});
  expect_same(core::linspace(0, 5e-324, 3), {0, 0, 5e-324});  // the step rounds to zero
  expect_same(core::linspace(2, -2, 3), {2, 0, -2});
  // The last point is stop itself, not start + (num - 1) * step.
  for (int num : {2, 3, 7, 10, 49, 101}) EXPECT_EQ(core::linspace(0.1, 0.3, num).back(), 0.3) << num;
  EXPECT_THROW(core::linspace(0, 1, -1), core::ValueError);
}

TEST(Interp, EndsExactHitsAndSlopes) {
  const std::vector<double> xp{0, 1, 2}, fp{0, 2, 4};
  struct Case {
    double x, want;
  };
  // Outside the table the end values hold: -1 gives 0 and 3 gives 4. Inside, 1.25 falls in the
  // second segment, whose slope is 2, so the result is 2 + 0.25 * 2 = 2.5.
  const Case cases[] = {{-1, 0}, {0, 0}, {0.5, 1}, {1, 2}, {1.25, 2.5}, {2, 4}, {3, 4}, {kNaN, kNaN}};
  for (const Case& c : cases) expect_same({core::interp(c.x, xp, fp)}, {c.want});
  EXPECT_EQ(core::interp(-1, xp, fp, -5.0, 9.0), -5);
  EXPECT_EQ(core::interp(3, xp, fp, -5.0, 9.0), 9);
  EXPECT_EQ(core::interp(2, xp, fp, -5.0, 9.0), 4);  // x == xp[-1] is inside

  // The slope form: fp[j] + (x - xp[j]) * slope, not a weighted mean.
  const std::vector<double> xq{0.1, 0.7}, fq{0.3, 1.9};
  // The expected value uses the same order of operations as the slope form, since another order
  // could round differently and the comparison is by bits.
  const double slope = (1.9 - 0.3) / (0.7 - 0.1);
  EXPECT_EQ(bits(core::interp(0.45, xq, fq)), bits(slope * (0.45 - 0.1) + 0.3));
}

TEST(Interp, RepeatedPointsInfiniteValuesAndOnePointTables) {
  // Values from the array library.
  const std::vector<double> xp{1, 1, 2, 2}, fp{10, 20, 30, 40};
  // At a repeated point the last of the equal entries counts: 1 gives 20 and 2 gives 40. The value
  // 1.5 lies between (1, 20) and (2, 30), hence 25, while 0 is below the table and takes the first
  // entry, 10.
  expect_same(core::interp(std::vector<double>{0, 1, 1.5, 2, 3, kNaN}, xp, fp), {10, 20, 25, 40, 40, kNaN});
  expect_same(core::interp(std::vector<double>{0.5, 1, 2.5}, std::vector<double>{0, 1, 2},
                           std::vector<double>{0, kInf, 5}),
              {kInf, kInf, 5});
  // The plain slope form gives NaN for both inputs: at 0.5 the slope is inf - inf, and at 1.5 the
  // sum is inf + 0.5 * -inf. Measured from the right end, 1.5 gives 5 + -0.5 * -inf = inf.
  expect_same(core::interp(std::vector<double>{0.5, 1.5}, std::vector<double>{0, 1, 2},
                           std::vector<double>{kInf, kInf, 5}),
              {kInf, kInf});
  const std::vector<double> one{1.0}, five{5.0};
  // With a single point there is no slope. NaN then gives the table value 5, unlike in longer
  // tables, where it stays NaN.
  expect_same(core::interp(std::vector<double>{0, 1, 2, kNaN}, one, five, -1.0, 9.0), {-1, 5, 9, 5});

  EXPECT_THROW(core::interp(1.0, std::vector<double>{}, std::vector<double>{}), core::ValueError);
  EXPECT_THROW(core::interp(1.0, std::vector<double>{0, 1}, std::vector<double>{0}), core::ValueError);
  // A descending table is the caller's mistake, but still gives a table value.
  const double v = core::interp(0.5, std::vector<double>{2, 1, 0}, std::vector<double>{7, 8, 9});
  EXPECT_TRUE(v >= 7 && v <= 9) << v;
}

TEST(FlooredRemainder, TakesTheSignOfTheDivisor) {
  // The quotient is rounded down, so -7 mod 3 is -7 + 3 * 3 = 2 and 7 mod -3 is 7 - 3 * 3 = -2. A
  // zero result takes the divisor's sign too. With an infinite divisor, a finite nonzero number
  // comes back unchanged if the signs agree, and otherwise the result is the divisor.
  struct Case {
    double a, b, want;
  };
  // Values from the array library.
  const Case cases[] = {
      {7, 3, 1},        {-7, 3, 2},      {7, -3, -2},     {-7, -3, -1},   {5.5, -2, -0.5},
      {-5.5, 2, 0.5},   {-0.0, 5, 0.0},  {0.0, -1, -0.0}, {6, 3, 0.0},    {-6, 3, 0.0},
      {6, -3, -0.0},    {3, kInf, 3},    {-3, kInf, kInf}, {3, -kInf, -kInf}, {-3, -kInf, -3},
      {1, 0, kNaN},     {kInf, 3, kNaN}, {kNaN, 1, kNaN}, {1, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " mod " + std::to_string(c.b));
    expect_same({core::mod(c.a, c.b)}, {c.want});
  }
  EXPECT_EQ(core::mod(2 * std::numbers::pi + 0.5, 2 * std::numbers::pi), 0.5);
}

TEST(SearchSorted, BothSidesWithNaNLast) {
  // NaN ranks above all numbers and equal to itself, so searching for it gives 4 on the left and 6
  // on the right, while 4 lands at index 4, just before the NaNs. The pair of 2s gives 1 on the
  // left and 3 on the right.
  const std::vector<double> sorted{1, 2, 2, 3, kNaN, kNaN};
  const std::vector<double> values{2, kNaN, 0, 4, 2.5, 1, 3};
  // Values from the array library.
  EXPECT_EQ(core::searchsorted(sorted, values, core::Side::Left), (std::vector<std::size_t>{1, 4, 0, 4, 3, 0, 3}));
  EXPECT_EQ(core::searchsorted(sorted, values, core::Side::Right), (std::vector<std::size_t>{3, 6, 0, 4, 3, 1, 4}));
  EXPECT_EQ(core::searchsorted(std::vector<double>{}, 1.0), 0u);
  EXPECT_EQ(core::searchsorted(std::vector<double>{-kInf, kInf}, kInf, core::Side::Left), 1u);
}

TEST(ComplexArcsin, BranchCutsFollowTheSignOfZero) {
  using C = std::complex<double>;
  // For real z beyond 1 in size the result is pi/2 with the sign of z, and an imaginary part of
  // size acosh(|z|) whose sign follows the zero in z.
  const double h = std::numbers::pi / 2, a = 1.3169578969248166;  // acosh(2)
  struct Case {
    C z, want;
  };
  // Values from the array library.
  const Case cases[] = {
      {C(2, 0.0), C(h, a)},        {C(2, -0.0), C(h, -a)},     {C(-2, 0.0), C(-h, a)},
      {C(-2, -0.0), C(-h, -a)},    {C(0.5, 0), C(0.5235987755982989, 0)},
      {C(0, -0.0), C(0, -0.0)},    {C(-0.0, 0), C(-0.0, 0)},   {C(1e-300, 1e-300), C(1e-300, 1e-300)},
      {C(1, 1), C(0.6662394324925153, 1.0612750619050357)},
      {C(1.0000001, 1e-20), C(h, 0.0004472135919037347)},
  };
  for (const Case& c : cases) {
    const C w = core::complex_arcsin(c.z);
    SCOPED_TRACE(std::to_string(c.z.real()) + (std::signbit(c.z.imag()) ? " -" : " +") + std::to_string(c.z.imag()));
    // The tolerance is absolute for values up to 1 and relative above. It cannot tell 0.0 from
    // -0.0, so the signs are checked separately below.
    EXPECT_NEAR(w.real(), c.want.real(), 1e-15 * std::max(1.0, std::abs(c.want.real())));
    EXPECT_NEAR(w.imag(), c.want.imag(), 1e-15 * std::max(1.0, std::abs(c.want.imag())));
    EXPECT_EQ(std::signbit(w.real()), std::signbit(c.want.real()));
    EXPECT_EQ(std::signbit(w.imag()), std::signbit(c.want.imag()));
  }
}

}  // namespace
