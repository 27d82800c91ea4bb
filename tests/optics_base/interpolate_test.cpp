/*
 * Checks one-dimensional and bilinear interpolation against values worked out by hand, including
 * points outside the grid, and pins the exact text of construction and range errors. The two
 * classes treat outside points differently: interp1d gives NaN, a chosen fill value or an error,
 * while BilinearInterpolation gives 0. Error cases are stored as lambdas so that nothing throws
 * until message_of runs them; it returns a marked text for an exception of another kind, so a
 * wrong type shows up as a text mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "lumivar_lite/interpolate.hpp"
#include "lumivar_lite/utilities.hpp"
#include "error_message.hpp"

using core::NDArray;
using core::Value;
using lumivar::BilinearInterpolation;
using lumivar::interp1d;
using optics_base_test::message_of;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

NDArray arr(std::vector<double> v) { return NDArray(std::move(v)); }
}  // namespace

TEST(Interp1d, LinearAndNearestTable) {
  const interp1d lin(arr({0, 1, 2}), arr({0, 10, 20}));
  const interp1d near(arr({0, 1, 2}), arr({0, 10, 20}), Value("nearest"));
  // The -1 is the axis, the false turns off the error for points outside the range, and -7 is
  // returned for them instead.
  const interp1d filled(arr({0, 1, 2}), arr({0, 10, 20}), Value("linear"), -1, true, false, -7.0);
  // Sample points given out of order are sorted, their values following.
  const interp1d unsorted(arr({2, 0, 1}), arr({20, 0, 10}));
  // An expected NaN stands for a NaN result. For "nearest", a point halfway between two samples
  // takes the lower one: 0.5 gives 0 and 1.5 gives 10, while 1.51 gives 20.
  struct Case { const interp1d* f; double x; double expected; };
  const Case cases[] = {
      {&lin, 0.5, 5},   {&lin, 2, 20},    {&lin, 0, 0},      {&lin, 2.5, kNaN}, {&lin, -0.1, kNaN},
      {&lin, 1.25, 12.5}, {&near, 0.5, 0}, {&near, 0.6, 10}, {&near, 1.5, 10},  {&near, 1.51, 20},
      {&near, 2, 20},   {&near, 3, kNaN}, {&filled, 3, -7},  {&filled, -1, -7}, {&unsorted, 1.5, 15},
      {&lin, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f->kind() << " at " << c.x);
    const double got = (*c.f)(c.x);
    // NaN compares unequal to itself, so it needs its own test.
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << got;
    else EXPECT_DOUBLE_EQ(got, c.expected);
  }
}

TEST(Interp1d, AxisPlacesNewPointsWhereTheAxisWas) {
  // y of shape 2 x 3, interpolated along axis 0 (x has 2 points).
  const NDArray y(std::vector<double>{0, 1, 2, 10, 11, 12}, NDArray::Shape{2, 3});
  const interp1d f(arr({0, 1}), y, Value("linear"), 0);
  // The interpolated axis is kept last internally, so the 2 x 3 input is held as 3 x 2.
  EXPECT_EQ(f.y().shape(), (NDArray::Shape{3, 2}));
  const NDArray xs(std::vector<double>{0.5, 0.25, 1, 0}, NDArray::Shape{2, 2});
  const NDArray r = f(xs);
  // The shape of the new points, 2 x 2, replaces axis 0 and the 3 columns follow. A flat index is
  // therefore point * 3 + column: 7 is point 2, column 1.
  ASSERT_EQ(r.shape(), (NDArray::Shape{2, 2, 3}));
  EXPECT_DOUBLE_EQ(r.f64()[0], 5);    // x 0.5, column 0
  EXPECT_DOUBLE_EQ(r.f64()[5], 4.5);  // x 0.25, column 2: 2 + 10 * 0.25
  EXPECT_DOUBLE_EQ(r.f64()[7], 11);   // x 1, column 1
  // A single point along axis -1 of a 2-D y gives a row.
  const interp1d g(arr({0, 1, 2}), y.reshaped({3, 2}).astype(core::DType::Float64), Value("linear"), 0);
  // The single point uses up axis 0, leaving one value for each of the two columns. With a
  // one-dimensional y, call() returns a plain number, as the last check shows.
  const Value row = g.call(Value(0.5));
  ASSERT_TRUE(row.is_array());
  EXPECT_EQ(row.as_array()->shape(), (NDArray::Shape{2}));
  EXPECT_DOUBLE_EQ(row.as_array()->f64()[1], 5.5);  // column [1, 10, 12] at 0.5
  EXPECT_DOUBLE_EQ(interp1d(arr({0, 1, 2}), arr({0, 10, 20})).call(Value(0.5)).as_double(), 5);
}

TEST(Interp1d, ErrorTexts) {
  const NDArray x3 = arr({0, 1, 2}), y3 = arr({0, 10, 20});
  const NDArray x2d(std::vector<double>{0, 1, 2, 3}, NDArray::Shape{2, 2});
  struct Case { std::function<void()> f; std::string expected; };
  // In the case with points {3, -1} both ends are violated, and the lower one is reported although
  // the point above comes first in the array.
  const Case value_errors[] = {
      {[&] { interp1d(x2d, y3); }, "the x array must have exactly one dimension."},
      {[&] { interp1d(x3, NDArray::scalar(1)); }, "the y array must have at least one dimension."},
      {[&] { interp1d(x3, arr({1, 2})); }, "x and y arrays must be equal in length along interpolation axis."},
      {[&] { interp1d(arr({1}), arr({1})); }, "x and y arrays must have at least 2 entries"},
      {[&] { interp1d(x3, y3, Value("linear"), -1, true, true)(-1); },
       "A value in x_new is below the interpolation range."},
      {[&] { interp1d(x3, y3, Value("linear"), -1, true, true)(arr({3, -1})); },
       "A value in x_new is below the interpolation range."},
      {[&] { interp1d(x3, y3, Value("linear"), -1, true, true)(2.5); },
       "A value in x_new is above the interpolation range."},
  };
  for (const auto& c : value_errors) EXPECT_EQ(message_of<core::ValueError>(c.f), c.expected);

  EXPECT_EQ(message_of<core::NotImplementedError>([&] { interp1d(x3, y3, Value("previous")); }),
            "previous is unsupported: Use fitpack routines for other types.");
  // Named spline kinds and a number as the kind, here 3, are refused alike, and the message must
  // point to the two supported kinds.
  for (const Value& spline : {Value("cubic"), Value("zero"), Value("slinear"), Value("quadratic"), Value(3)}) {
    const std::string m = message_of<core::NotImplementedError>([&] { interp1d(x3, y3, spline); });
    EXPECT_NE(m.find("Spline interpolation"), std::string::npos) << m;
    EXPECT_NE(m.find("'linear' or 'nearest'"), std::string::npos) << m;
  }
  // The kind is checked before the arrays.
  EXPECT_THROW(interp1d(x2d, y3, Value("cubic")), core::NotImplementedError);
}

TEST(Bilinear, ValuesAndOutsideTable) {
  // x is the outer loop, so rows of z follow x and columns follow y. As z = x + y is linear in
  // both, interpolation reproduces it: (1.5, 0.25) gives 1.75.
  std::vector<double> z;
  for (double x : {0, 1, 2})
    for (double y : {0, 1, 2}) z.push_back(x + y);
  const BilinearInterpolation f({0, 1, 2}, {0, 1, 2}, NDArray(z, NDArray::Shape{3, 3}));
  struct Case { double x, y, expected; };
  // The upper edge counts as outside: (2, 0.5) gives 0 rather than 2.5, whereas 1.99 is still
  // interpolated. A NaN coordinate also gives 0.
  const Case cases[] = {{0.5, 0.5, 1.0}, {1.5, 0.25, 1.75}, {0, 0, 0},  {1.99, 1.99, 3.98},
                        {2, 0.5, 0.0},   {0.5, 2, 0.0},     {-1, 0.5, 0}, {kNaN, 0.5, 0}};
  for (const auto& c : cases) EXPECT_NEAR(f(c.x, c.y), c.expected, 1e-12) << c.x << ", " << c.y;

  // A list for x with a single y gives an array, one value per x: 0.5 + 0.5 = 1, then 0 for x = 2
  // on the upper edge. A single x with a list for y gives none instead.
  const Value xs = f.call(Value(core::make_list({Value(0.5), Value(2.0)})), Value(0.5));
  ASSERT_TRUE(xs.is_array());
  EXPECT_EQ(xs.as_array()->f64(), (std::vector<double>{1.0, 0.0}));
  EXPECT_TRUE(f.call(Value(0.5), Value(core::make_list({Value(0.5)}))).is_none());
}

TEST(Bilinear, ConstructionAssertions) {
  const NDArray z33(std::vector<double>(9, 0.0), NDArray::Shape{3, 3});
  const NDArray z43(std::vector<double>(12, 0.0), NDArray::Shape{4, 3});
  const NDArray z34(std::vector<double>(12, 0.0), NDArray::Shape{3, 4});
  struct Case { std::function<void()> f; std::string expected; };
  // With only two points in x or y, z33 does not fit either, yet the message is about the number
  // of points: that check comes before the comparison with the size of z.
  const Case cases[] = {
      {[&] { BilinearInterpolation({0, 1}, {0, 1, 2}, z33); }, "Need at least 3 points in x."},
      {[&] { BilinearInterpolation({0, 1, 2}, {0, 1}, z33); }, "Need at least 3 points in y."},
      {[&] { BilinearInterpolation({0, 1, 2}, {0, 1, 2}, z43); },
       "The number of rows in z (which is 4), must be the same as number of elements in x (which is 3)"},
      {[&] { BilinearInterpolation({0, 1, 2}, {0, 1, 2}, z34); },
       "The number of columns in z (which is 4), must be the same as number of elements in y (which is 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of<core::AssertionError>(c.f), c.expected);
}
