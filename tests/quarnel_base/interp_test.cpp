// End-slope interpolation: the documented cases, bad tables, and random cases whose
// expected values come from an independent numpy implementation
// (tests/data/quarnel_base/make_interp_cases.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Quarnel/utilities.hpp"
#include "core/json.hpp"

using quarnel::interp_;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> doubles(const core::Value& v) {
  std::vector<double> out;
  for (const auto& item : v.as_list()->items) out.push_back(item.as_double());
  return out;
}

}  // namespace

TEST(Interp, DocumentedCases) {
  const std::vector<double> xp{0, 1, 2}, fp{0, 2, 4};
  EXPECT_EQ(interp_(-1.0, xp, fp), -2.0);
  EXPECT_EQ(interp_(-1.0, xp, fp, 5.0), -5.0);
  EXPECT_EQ(interp_(-1.0, xp, fp, std::nullopt, std::nullopt, false), 0.0);
  EXPECT_EQ(interp_(3.5, xp, fp), 7.0);
  EXPECT_EQ(interp_(3.5, xp, fp, std::nullopt, -1.0), 2.5);
  EXPECT_EQ(interp_(3.5, xp, fp, std::nullopt, std::nullopt, false), 4.0);
  EXPECT_EQ(interp_(0.5, xp, fp, 100.0, 100.0), 1.0);

  // Repeated first points: the right slope comes from the last distinct point.
  const std::vector<double> xr{0, 0, 1}, fr{1, 3, 4};
  EXPECT_EQ(interp_(2.0, xr, fr), 4.0 + (2.0 - 1.0) * (4.0 - 3.0) / (1.0 - 0.0));
  // ... and the left slope from the first point beyond xp[0].
  EXPECT_EQ(interp_(-1.0, xr, fr), 1.0 - (4.0 - 1.0));
}

TEST(Interp, ConstantTablesGiveTheFirstValueEverywhere) {
  for (const auto& [xp, fp] : {std::pair<std::vector<double>, std::vector<double>>{{2.0}, {7.0}},
                               {{1.0, 3.0, 1.0}, {7.0, 8.0, 9.0}}}) {
    for (double x : {-1e9, 1.0, 2.0, 1e9}) EXPECT_EQ(interp_(x, xp, fp, 3.0, 3.0), 7.0) << x;
    const std::vector<double> xs{-1e9, 0.0, 1e9};
    EXPECT_EQ(interp_(std::span<const double>(xs), xp, fp), (std::vector<double>{7.0, 7.0, 7.0}));
  }
}

TEST(Interp, ArrayExtendsOnlyTheSidesItsEndPointsReach) {
  const std::vector<double> xp{0, 1, 2}, fp{0, 2, 4};
  // First point inside the table: the later point below xp[0] is held at fp[0].
  const std::vector<double> x1{0.5, -1.0};
  EXPECT_EQ(interp_(std::span<const double>(x1), xp, fp), (std::vector<double>{1.0, 0.0}));
  // Ascending and past both ends: every outside point is extended.
  const std::vector<double> x2{-2.0, -1.0, 1.5, 3.0, 4.0};
  EXPECT_EQ(interp_(std::span<const double>(x2), xp, fp), (std::vector<double>{-4.0, -2.0, 3.0, 6.0, 8.0}));
  // Last point inside: an earlier point above the table is held at the last fp.
  const std::vector<double> x3{-1.0, 3.0, 1.0};
  EXPECT_EQ(interp_(std::span<const double>(x3), xp, fp), (std::vector<double>{-2.0, 4.0, 2.0}));
  EXPECT_TRUE(interp_(std::span<const double>(), xp, fp).empty());
}

TEST(Interp, BadTablesFailClearly) {
  const std::vector<double> down{2, 1, 0}, fp3{0, 1, 2}, fp2{0, 1};
  try {
    interp_(0.5, down, fp3);
    FAIL() << "no error";
  } catch (const core::AttributeError& e) {
    EXPECT_STREQ(e.what(), "interp_ requires xp to be in increasing order1");
  }
  const std::vector<double> xp3{0, 1, 2}, with_nan{0, kNaN, 2};
  EXPECT_THROW(interp_(0.5, xp3, fp2), core::ValueError);
  EXPECT_THROW(interp_(0.5, std::span<const double>(), std::span<const double>()), core::ValueError);
  EXPECT_THROW(interp_(0.5, with_nan, fp3), core::ValueError);
  // Unsorted middle points are garbage in, but stay inside the table.
  const std::vector<double> jumbled{0, 5, -3, 1, 2};
  const std::vector<double> fj{0, 1, 2, 3, 4};
  for (double x : {-1.0, 0.5, 1.5, 3.0}) EXPECT_TRUE(std::isfinite(interp_(x, jumbled, fj)));
  // A NaN query point gives NaN.
  EXPECT_TRUE(std::isnan(interp_(kNaN, xp3, fp3)));
}

TEST(Interp, AgreesWithTheIndependentImplementation) {
  const core::Value cases = core::json::read_file(std::string(LUMIVAR_TEST_DATA) + "/quarnel_base/interp_cases.json");
  ASSERT_GE(cases.as_list()->items.size(), 50u);
  int index = 0;
  for (const auto& c : cases.as_list()->items) {
    const auto& d = *c.as_dict();
    const std::vector<double> xp = doubles(d.at("xp")), fp = doubles(d.at("fp"));
    std::optional<double> left, right;
    if (!d.at("left").is_none()) left = d.at("left").as_double();
    if (!d.at("right").is_none()) right = d.at("right").as_double();
    const bool extrap = d.at("extrap").as_bool();
    auto near = [&](double got, double want) {
      EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << "case " << index;
    };
    if (d.at("x").is_list()) {
      const std::vector<double> x = doubles(d.at("x")), want = doubles(d.at("expected"));
      const std::vector<double> got = interp_(std::span<const double>(x), xp, fp, left, right, extrap);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) near(got[i], want[i]);
    } else {
      near(interp_(d.at("x").as_double(), xp, fp, left, right, extrap), d.at("expected").as_double());
    }
    ++index;
  }
}
