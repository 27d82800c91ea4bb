// Incoherent transfer-matrix method: power tracing through thick layers,
// absorbed fractions and depth profiles.
#include <fstream>
#include <map>
#include <sstream>

#include "tmm_test_support.hpp"

namespace {

using namespace tmm_test;

// Builds one single-character entry per letter, so "ici" becomes three entries. Letters are not
// checked here, which lets the error test pass "ixi" through to the library's own validation.
CoherencyList letters(const std::string& s) {
  CoherencyList out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// Bulk absorption coefficient 4 pi Im(n) / lambda for each medium and entry, in inverse units of
// lam, so per nm here. The angle plays no part. For layer 3 of mixed_stack at 450 nm, k = 2e-5
// gives about 5.6e-7 per nm, or 0.011 over its 2e4 nm.
RTable alphas_of(const Stack& s) {
  RTable a(s.n.rows(), s.n.cols());
  for (std::size_t m = 0; m < a.rows(); ++m)
    for (std::size_t e = 0; e < a.cols(); ++e) a(m, e) = 4.0 * kPi * s.n(m, e).imag() / s.lam[e];
  return a;
}

TEST(IncGroupLayers, NumbersMediaStacksAndIncoherentLayers) {
  // The letters "iccici" put incoherent layers at 0, 3 and 5, with films 1 and 2 in the first
  // coherent stack and film 4 in the second. Layer 3 closes one stack and opens the next, so it
  // appears in both.
  const Stack s = make_stack({1.0, 2.0, 2.5, 1.5, 3.0, 1.0}, {kInf, 10.0, 20.0, 1e5, 30.0, kInf}, {0.0}, {500.0});
  const IncGroups g = inc_group_layers(s.n, s.d, letters("iccici"));
  using A2 = std::array<std::size_t, 2>;
  const std::optional<std::size_t> none;
  EXPECT_EQ(g.num_stacks, 2u);
  EXPECT_EQ(g.num_inc_layers, 3u);
  EXPECT_EQ(g.num_layers, 6u);
  EXPECT_EQ(g.all_from_inc, (std::vector<std::size_t>{0, 3, 5}));
  EXPECT_EQ(g.inc_from_all, (std::vector<std::optional<std::size_t>>{0, none, none, 1, none, 2}));
  EXPECT_EQ(g.all_from_stack, (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3}, {3, 4, 5}}));
  // Each film maps to its stack and its position in it. Positions start at 1 because position 0 is
  // the incoherent layer in front, so film 4 is {1, 1}. Bounding layers belong to no single stack
  // and stay empty.
  EXPECT_EQ(g.stack_from_all,
            (std::vector<std::optional<A2>>{std::nullopt, A2{0, 1}, A2{0, 2}, std::nullopt, A2{1, 1}, std::nullopt}));
  EXPECT_EQ(g.inc_from_stack, (std::vector<std::size_t>{0, 1}));
  // This maps an incoherent layer to the stack that ends at it, not the one that starts there:
  // incoherent layer 1 lies between both stacks and yields 0. The front medium has nothing before
  // it.
  EXPECT_EQ(g.stack_from_inc, (std::vector<std::optional<std::size_t>>{none, 0, 1}));
  // The bounding layers enter a stack as semi-infinite, so the 1e5 thickness of layer 3 is
  // replaced by infinity in both lists.
  EXPECT_EQ(g.stack_d_list, (std::vector<std::vector<double>>{{kInf, 10.0, 20.0, kInf}, {kInf, 30.0, kInf}}));
  ASSERT_EQ(g.stack_n_list.size(), 2u);
  EXPECT_EQ(g.stack_n_list[1](1, 0), cd(3.0));
}

TEST(IncTmm, GlassSlabInAirSumsIncoherentReflections) {
  // R = R1 + T1^2 R1 / (1 - R1^2) = 2 R1 / (1 + R1), whatever the thickness.
  for (double d : {1e3, 1e6}) {
    const Stack s = make_stack({1.0, 1.5, 1.0}, {kInf, d, kInf}, {0.0, 0.7}, {500.0});
    for (const char* pol : {"s", "p"}) {
      const IncTmmResult res = inc_tmm(pol, s.n, s.d, letters("iii"), s.th, s.lam);
      const CTable th = list_snell(s.n, s.th);
      for (std::size_t e = 0; e < 2; ++e) {
        const double R1 = interface_R(parse_pol(pol), 1.0, 1.5, th(0, e), th(1, e));
        // At normal incidence R1 = (0.5 / 2.5)^2 = 0.04, so R = 0.08 / 1.04 = 0.0769 and T =
        // 0.9231. Interference fringes would make the result vary with d.
        EXPECT_NEAR(res.R[e], 2 * R1 / (1 + R1), 1e-15) << pol << e;
        EXPECT_NEAR(res.T[e], 1 - 2 * R1 / (1 + R1), 1e-15) << pol << e;
      }
    }
  }
}

TEST(IncTmm, AllCoherentInnerLayersMatchTheCoherentMethod) {
  // Two films plus the outer media give four layers, matching "icci". With no thick layer inside
  // there is a single coherent stack, so the power tracing must add nothing to the coherent
  // result.
  const Stack s = random_stack(2, 50, 17);
  for (const char* pol : {"s", "p"}) {
    const IncTmmResult inc = inc_tmm(pol, s.n, s.d, letters("icci"), s.th, s.lam);
    const CohTmmResult coh = run(pol, s);
    const RTable A_inc = inc_absorp_in_each_layer(inc), A_coh = absorp_in_each_layer(coh);
    for (std::size_t e = 0; e < s.th.size(); ++e) {
      EXPECT_NEAR(inc.R[e], coh.R[e], 1e-13);
      EXPECT_NEAR(inc.T[e], coh.T[e], 1e-13);
      for (std::size_t m = 0; m < 4; ++m) EXPECT_NEAR(A_inc(m, e), A_coh(m, e), 1e-12);
    }
  }
}

// air | two films | thick weakly absorbing glass | film | thick absorber | air
Stack mixed_stack() {
  // Three angles times two wavelengths give six entries, ordered angle first: entry 1 is 0.0 rad
  // at 800 nm, entry 2 is 0.4 rad at 450 nm.
  return make_stack({1.0, cd(2.0, 0.5), cd(1.4, 0.05), cd(1.5, 2e-5), cd(3.0, 0.2), cd(2.5, 1e-4), 1.0},
                    {kInf, 50.0, 80.0, 2e4, 40.0, 5e3, kInf}, {0.0, 0.4, 1.1}, {450.0, 800.0});
}
// One letter per medium of mixed_stack; the two must be changed together. Layers 1, 2 and 4 are
// coherent films, 3 and 5 are thick layers.
const CoherencyList kMixed = letters("iccicii");

TEST(IncTmm, AbsorbedFractionsSumToOne) {
  const Stack s = mixed_stack();
  for (const char* pol : {"s", "p"}) {
    const IncTmmResult res = inc_tmm(pol, s.n, s.d, kMixed, s.th, s.lam);
    const RTable A = inc_absorp_in_each_layer(res);
    for (std::size_t e = 0; e < s.th.size(); ++e) {
      double sum = 0.0;
      for (std::size_t m = 0; m < A.rows(); ++m) {
        // Strictly positive is a fair demand because each inner medium has a non-zero k and the
        // stack is thin enough to transmit; a lossless layer would break it.
        EXPECT_GT(A(m, e), 0.0);
        sum += A(m, e);
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << pol << e;
      // The outer rows are not absorption: row 0 holds the reflected fraction and the last row the
      // transmitted one, which is why the column sums to one.
      EXPECT_NEAR(A(0, e), res.R[e], 1e-12);
      EXPECT_EQ(A(6, e), res.T[e]);
    }
  }
}

TEST(IncTmm, OpaqueIncoherentLayerTakesAllThatEnters) {
  // The optical depth is 4 pi / 600 * 1e6, about 2.1e4, so exp(-depth) underflows to zero in a
  // double. The check on T is an upper bound and so also admits a tiny non-zero value.
  const Stack s = make_stack({1.0, cd(3.0, 1.0), 1.5}, {kInf, 1e6, kInf}, {0.3}, {600.0});
  const IncTmmResult res = inc_tmm("s", s.n, s.d, letters("iii"), s.th, s.lam);
  EXPECT_LT(res.T[0], 1e-28);
  const RTable A = inc_absorp_in_each_layer(res);
  EXPECT_NEAR(A(1, 0), 1.0 - res.R[0], 1e-14);
}

// Light from silicon into a thick incoherent layer of index 1.5 cannot enter
// it beyond 0.443 rad: everything is reflected at that boundary and nothing
// is absorbed behind it, with the layer lossless or barely absorbing.
Stack beyond_critical_stack(double k) {
  // The critical angle is asin(1.5 / 3.5) = 0.443, so the three angles all lie beyond it. The
  // parameter k is the extinction of the thick layer only.
  return make_stack({3.5, cd(1.5, k), cd(2.0, 0.01), 1.0}, {kInf, 1e5, 70.0, kInf}, {0.5, 0.8, 1.2}, {600.0});
}

TEST(IncTmm, NoLightEntersAnIncoherentLayerBeyondItsCriticalAngle) {
  // The 70 nm film behind the thick layer is treated once as a coherent stack and once as an
  // incoherent layer, as the two take different paths through the grouping.
  for (const char* coherency : {"iici", "iiii"})
    for (const char* pol : {"s", "p"}) {
      SCOPED_TRACE(std::string(coherency) + " " + pol);
      const Stack lossless = beyond_critical_stack(0.0), barely = beyond_critical_stack(1e-12);
      const IncTmmResult a = inc_tmm(pol, lossless.n, lossless.d, letters(coherency), lossless.th, lossless.lam);
      const IncTmmResult b = inc_tmm(pol, barely.n, barely.d, letters(coherency), barely.th, barely.lam);
      const RTable Aa = inc_absorp_in_each_layer(a), Ab = inc_absorp_in_each_layer(b);
      for (std::size_t e = 0; e < 3; ++e) {
        EXPECT_EQ(a.R[e], 1.0);
        EXPECT_NEAR(b.R[e], 1.0, 1e-9);
        EXPECT_LT(a.T[e], 1e-30);
        EXPECT_LT(b.T[e], 1e-30);
        for (std::size_t m = 0; m < 4; ++m) {
          ASSERT_TRUE(std::isfinite(Aa(m, e)));
          // Lossless and barely absorbing layers must agree, so there is no jump in the result as
          // k goes to zero.
          EXPECT_NEAR(Aa(m, e), Ab(m, e), 1e-9) << "medium " << m;
          // Medium 0 is skipped because its row is the reflected fraction, here 1.
          if (m > 0) {
            EXPECT_LT(Aa(m, e), 1e-29) << "medium " << m;
          }
        }
      }
      // The film's profile behind the layer is zero, not NaN.
      const std::vector<double> z{0.0, 35.0, 70.0};
      if (std::string(coherency) == "iici") {
        // Samples the front face, middle and back face of film 2. The threshold of 0.0 replaces
        // the default cut-off, so the expected zeros do not depend on that default.
        const RTable prof = inc_position_resolved(std::vector<std::size_t>(3, 2), z, a, letters(coherency),
                                                  alphas_of(lossless), 0.0);
        for (double v : prof.data()) EXPECT_EQ(v, 0.0);
      }
    }
}

// Six such layers in a row would bring a plain product to about 1e360, past the double limit of
// 1.8e308. An infinity or NaN from that would fail the exact comparisons on R and T.
TEST(IncTmm, ManyLayersBeyondTheirCriticalAnglesStayFinite) {
  // Each layer light cannot enter scales the intensity product by ~1e60.
  const Stack s = make_stack({3.5, 1.5, 1.45, 1.4, 1.35, 1.3, 1.25, 1.0}, {kInf, 1e5, 1e5, 1e5, 1e5, 1e5, 1e5, kInf},
                             {0.8}, {600.0});
  for (const char* pol : {"s", "p"}) {
    const IncTmmResult res = inc_tmm(pol, s.n, s.d, letters("iiiiiiii"), s.th, s.lam);
    EXPECT_EQ(res.R[0], 1.0) << pol;
    EXPECT_EQ(res.T[0], 0.0) << pol;
    const RTable A = inc_absorp_in_each_layer(res);
    for (std::size_t m = 1; m < A.rows(); ++m) EXPECT_LT(A(m, 0), 1e-29) << pol << " medium " << m;
  }
}

// The fixture is a textbook net-radiation evaluation of the same stacks
// (tests/data/tmm/make_incoherent_tir_fixture.py), at angles on both sides of
// the critical angles of the inner layers and of the exit medium.
TEST(IncTmm, PastCriticalAnglesMatchesATextbookEvaluation) {
  struct Case {
    std::vector<cd> n;
    std::vector<double> d;
    std::string coherency;
    double lam;
  };
  // Keys must equal the names in the first column of the fixture; an unknown name makes cases.at
  // throw and fails the test.
  const std::map<std::string, Case> cases{
      {"film_behind_thick_layer", {{3.5, 1.5, cd(2.0, 0.01), 1.0}, {kInf, 1e5, 70.0, kInf}, "iici", 600.0}},
      {"all_incoherent", {{3.5, 1.5, cd(2.0, 0.01), 1.0}, {kInf, 1e5, 70.0, kInf}, "iiii", 600.0}},
      {"films_on_both_sides",
       {{3.5, cd(2.0, 0.05), 1.5, cd(1.9, 0.02), 1.0}, {kInf, 60.0, 2e4, 80.0, kInf}, "icici", 800.0}},
      {"two_thick_layers",
       {{3.5, 1.5, cd(2.2, 1e-4), 1.3, 1.0}, {kInf, 1e4, 3e3, 5e4, kInf}, "iiiii", 500.0}},
  };
  std::ifstream in(std::string(LUMIVAR_TEST_DATA) + "/tmm/incoherent_tir.csv");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  // Drops the header line so that it is not parsed as numbers.
  std::getline(in, line);
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::vector<std::string> f;
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    const Case& c = cases.at(f[0]);
    // Columns are case, polarization, angle in radians, R, T, then one absorbed fraction per
    // medium. A four-medium case therefore has nine fields, a five-medium case ten.
    ASSERT_EQ(f.size(), 5 + c.n.size());
    SCOPED_TRACE(line);
    const Stack s = make_stack(c.n, c.d, {std::stod(f[2])}, {c.lam});
    const IncTmmResult res = inc_tmm(f[1], s.n, s.d, letters(c.coherency), s.th, s.lam);
    const RTable A = inc_absorp_in_each_layer(res);
    EXPECT_NEAR(res.R[0], std::stod(f[3]), 1e-10);
    EXPECT_NEAR(res.T[0], std::stod(f[4]), 1e-10);
    for (std::size_t m = 0; m < c.n.size(); ++m) EXPECT_NEAR(A(m, 0), std::stod(f[5 + m]), 1e-10) << "medium " << m;
    ++rows;
  }
  // Without the count, an empty or truncated fixture would pass with few or no comparisons. It has
  // to follow any change in the number of fixture rows.
  EXPECT_EQ(rows, 128u);
}

TEST(IncProfiles, ProfilesIntegrateToTheAbsorbedFractions) {
  const Stack s = mixed_stack();
  const RTable alphas = alphas_of(s);
  for (const char* pol : {"s", "p"}) {
    SCOPED_TRACE(pol);
    const IncTmmResult res = inc_tmm(pol, s.n, s.d, kMixed, s.th, s.lam);
    const RTable A = inc_absorp_in_each_layer(res);
    for (std::size_t m = 1; m <= 5; ++m) {
      // Coherent films: forward profile plus the flipped profile of the light
      // coming back from behind. Incoherent layers: Beer-Lambert.
      const int intervals = 2000;
      // The grid holds exactly the points Simpson's rule will visit, so the profile is computed
      // once for all entries and then only looked up. The interval count must stay even and be the
      // same in both places.
      std::vector<double> z(intervals + 1);
      for (int i = 0; i <= intervals; ++i) z[i] = s.d[m] * i / intervals;
      const RTable a = inc_position_resolved(std::vector<std::size_t>(z.size(), m), z, res, kMixed, alphas, 0.0);
      for (std::size_t e = 0; e < s.th.size(); ++e) {
        // Turns a depth back into its grid index; rounding absorbs the floating-point error of i *
        // h. In the 50 nm film the step is 0.025 nm, so x = 0.075 gives index 3.
        const double integral = simpson(
            [&](double x) { return a(e, static_cast<std::size_t>(std::lround(x / s.d[m] * intervals))); }, s.d[m],
            intervals);
        // The relative part covers quadrature error in strongly absorbing layers, the absolute
        // part keeps the bound usable when A is tiny.
        EXPECT_NEAR(integral, A(m, e), 1e-8 + 1e-6 * A(m, e)) << "medium " << m << " entry " << e;
      }
    }
  }
}

TEST(IncProfiles, DarkLayersGetNoProfile) {
  // Layer 1 lets ~1e-7 through: the threshold test of layer 2 uses the
  // fraction 1 - R - A_1 even though layer 1 is not asked for.
  const Stack s = make_stack({1.0, cd(2.0, 0.0127), cd(1.5, 1e-3), 1.0}, {kInf, 1e5, 1e3, kInf}, {0.0}, {1000.0});
  const IncTmmResult res = inc_tmm("s", s.n, s.d, letters("iiii"), s.th, s.lam);
  const RTable A = inc_absorp_in_each_layer(res);
  const double reaching = 1.0 - A(0, 0) - A(1, 0);
  // These bounds are preconditions: the fraction must lie above the explicit 1e-9 threshold used
  // below and under the default one, or the last two checks would not tell the thresholds apart.
  ASSERT_GT(reaching, 1e-9);
  ASSERT_LT(reaching, 1e-6);
  const std::vector<std::size_t> layer{2, 2};
  const std::vector<double> z{0.0, 500.0};
  EXPECT_EQ(inc_position_resolved(layer, z, res, letters("iiii"), alphas_of(s)).data()[0], 0.0);
  EXPECT_GT(inc_position_resolved(layer, z, res, letters("iiii"), alphas_of(s), 1e-9).data()[0], 0.0);
}

TEST(IncProfiles, BeerLambertNormalisation) {
  // Three entries: a normal one, one that no light reaches, and one with zero total absorption.
  // The depth is two absorption lengths, 1e5 per metre times 2e-5 m.
  const std::vector<double> alpha{1e5, 1e5, 1e5}, fraction{0.8, 0.0, 0.8}, total{0.3, 0.3, 0.0};
  std::vector<double> z(1001);
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = 2e-5 * static_cast<double>(i) / 1000;  // metres
  const RTable a = beer_lambert(alpha, fraction, z, total);
  // Per nm over a depth of 2e4 nm.
  const double integral = simpson([&](double x) { return a(0, std::lround(x / 2e4 * 1000)); }, 2e4, 1000);
  // The integral follows the given total, not the incoming fraction: a plain decay from 0.8 would
  // absorb 0.8 * (1 - exp(-2)) = 0.69, so the profile must be rescaled to 0.3.
  EXPECT_NEAR(integral, 0.3, 1e-6);
  for (std::size_t k = 0; k < z.size(); ++k) {
    EXPECT_EQ(a(1, k), 0.0);  // nothing reaches the layer
    EXPECT_EQ(a(2, k), 0.0);  // nothing absorbed in it
  }
}

TEST(IncProfiles, IncoherentLayerFunctionStartsFromTheLightReachingIt) {
  // The single-pass coefficient of an incoherent layer starts from what
  // reaches it: 1 - R - A_1 - A_2 for layer 3, so neither the reflected power
  // nor the layer's own absorption is left out or counted twice.
  const Stack s = mixed_stack();
  const IncTmmResult res = inc_tmm("p", s.n, s.d, kMixed, s.th, s.lam);
  const RTable A = inc_absorp_in_each_layer(res);
  const RTable alphas = alphas_of(s);
  // Takes the whole table A, since the light reaching layer 3 is found from the rows in front of
  // it, while alpha and thickness are those of layer 3 alone.
  const AbsorpAnalyticFn f = inc_beer_lambert_fn(3, A, alphas.row(3), s.d[3]);
  for (std::size_t e = 0; e < s.th.size(); ++e) {
    const double alpha = alphas(3, e);
    EXPECT_DOUBLE_EQ(f.a1(0, e), alpha);
    // The coefficient is the absorption density at the front face, alpha times the fraction
    // arriving there. The tolerance scales with alpha, which is below 1e-6 per nm, so a fixed one
    // would hide errors.
    EXPECT_NEAR(f.A2(0, e), alpha * (1.0 - A(0, e) - A(1, e) - A(2, e)), 1e-15 * alpha);
    EXPECT_EQ(f.A1(0, e), 0.0);
    EXPECT_EQ(f.A3(0, e), cd(0.0));
  }
}

TEST(IncTmm, ResultsDoNotDependOnTheThreadCount) {
  Stack s = random_stack(4, 5000, 77);
  // Thickens layers 3 and 4 to match their "i" letters in "icciii"; random_stack itself makes
  // films of at most 200 nm.
  s.d[3] = 1e4;
  s.d[4] = 3e4;
  const CoherencyList c = letters("icciii");
  const IncTmmResult one = inc_tmm("s", s.n, s.d, c, s.th, s.lam, 1);
  const IncTmmResult many = inc_tmm("s", s.n, s.d, c, s.th, s.lam, default_threads());
  // Bytes are compared, so even 0.0 against -0.0 counts as a difference. Work split between
  // threads must not change the order of any rounding.
  EXPECT_TRUE(same_bits<double>(one.R, many.R));
  EXPECT_TRUE(same_bits<double>(one.T, many.T));
  EXPECT_TRUE(same_bits<double>(one.power_entering_list.data(), many.power_entering_list.data()));
  EXPECT_TRUE(same_bits<double>(inc_absorp_in_each_layer(one, 1).data(),
                                inc_absorp_in_each_layer(one, default_threads()).data()));
}

TEST(IncTmm, InvalidInputsFailWithTheirTexts) {
  const Stack s = make_stack({1.0, 1.5, 2.0}, {kInf, 50.0, kInf}, {0.2}, {500.0});
  const Stack lossy_front = make_stack({cd(1.0, 0.1), 1.5, 1.0}, {kInf, 10.0, kInf}, {0.2}, {500.0});
  // Layer 1 is coherent in this result and layer 0 is not; in all_inc no layer is. The last two
  // cases use them to ask for a film profile where no film exists.
  const IncTmmResult res = inc_tmm("s", s.n, s.d, letters("ici"), s.th, s.lam);
  const IncTmmResult all_inc = inc_tmm("s", s.n, s.d, letters("iii"), s.th, s.lam);
  // The lambdas capture the stacks and results by reference, so these locals must outlive the loop
  // that calls them. Messages are compared in full, so rewording one in the library requires a
  // change here.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { inc_group_layers(s.n, std::vector<double>{kInf, 50.0, 1.0}, letters("ici")); },
       "d_list must start and end with inf!"},
      {[&] { inc_group_layers(s.n, s.d, letters("cci")); }, "c_list should start and end with \"i\""},
      {[&] { inc_group_layers(s.n, s.d, letters("icci")); }, "List sizes do not match!"},
      {[&] { inc_group_layers(s.n, s.d, letters("ixi")); }, "Error: c_list entries must be 'i' or 'c'!"},
      {[&] { inc_tmm("s", lossy_front.n, lossy_front.d, letters("ici"), lossy_front.th, lossy_front.lam); },
       "Error in n0 or th0!"},
      {[&] { inc_tmm("q", s.n, s.d, letters("ici"), s.th, s.lam); }, "Polarization must be 's' or 'p'"},
      {[&] { inc_find_absorp_analytic_fn(0, res); }, "layer must be coherent for this function!"},
      {[&] { inc_find_absorp_analytic_fn(1, all_inc); }, "layer must be coherent for this function!"},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    expect_value_error(call, message);
  }
}

}  // namespace
