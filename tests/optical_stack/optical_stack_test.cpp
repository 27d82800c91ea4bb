/*
 * Exercises the thin-film optics layer from its cache up to full runs. The first tests fix how a
 * stack lines up its media: incidence medium first, then the layers, then an optional absorbing
 * back layer, then the substrate, so layer i sits at index i + 1. Later tests run reflection,
 * ellipsometry and depth profiles on such stacks. The fixture tests then drive tmm_structure,
 * whose results are flat lists of angle and wavelength entries, and compare them with single-angle
 * runs, rebuilt stacks and the lower-level tmm functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "lumivar_lite/transfer_matrix_method/optical_stack.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_structure.hpp"
#include "stack_fixture.hpp"

namespace {

using namespace lumivar;
using namespace stack_test;

// Width reported for the two outer media, which have no far side.
const double kInf = std::numeric_limits<double>::infinity();

// The cache holds two entries here. {1, 2} misses and then hits, {3} and {4} miss and push it out,
// and the last {1, 2} misses again: four misses, one hit. At the moment of eviction {1, 2} is
// oldest both by insertion and by last use, so this sequence does not tell the two policies apart.
TEST(ArrayCache, RepeatsAreServedFromTheCacheAndTheOldestEntryLeaves) {
  int calls = 0;
  ArrayCache cache(
      [&](const std::vector<double>& x) {
        ++calls;
        return std::vector<double>(x.size(), 2.0);
      },
      2);
  const auto a = cache({1.0, 2.0});
  const auto b = cache({1.0, 2.0});
  EXPECT_EQ(a.get(), b.get());  // the very same result is shared
  cache(std::vector<double>{3.0});
  cache(std::vector<double>{4.0});        // evicts {1, 2}
  cache({1.0, 2.0});   // a miss again
  // Counted before the single-number call below, which is not served from the cache and would blur
  // the count.
  EXPECT_EQ(calls, 4);
  const auto info = cache.cache_info();
  EXPECT_EQ(info.hits, 1u);
  EXPECT_EQ(info.misses, 4u);
  EXPECT_EQ(info.currsize, 2u);
  EXPECT_DOUBLE_EQ(cache(5.0), 2.0);  // single numbers bypass the cache
  EXPECT_EQ(cache.cache_info().currsize, 2u);
  cache.cache_clear();
  EXPECT_EQ(cache.cache_info().currsize, 0u);
}

TEST(OptiStack, WidthsAndIndicesWithTheAbsorbingBackLayer) {
  auto air = material(1.0, 0.0);
  auto glass = material(1.5, 0.0);
  // Incidence medium with a non-zero k: medium 0 must still be lossless.
  auto lossy_top = material(1.3, 0.2);
  // The flag after the layers asks for the absorbing back layer. The substrate comes next and the
  // incidence medium last.
  OptiStack stack(std::vector<core::Value>{layer(100, material(2.0, 0.01)), layer(50, material(1.8, 0.0))}, true,
                  core::Value(glass), core::Value(lossy_top));
  // Two layers give five widths: incidence, 100 nm, 50 nm, the 1e6 nm back layer and the
  // substrate.
  const auto widths = stack.get_widths();
  ASSERT_EQ(widths.size(), 5u);
  EXPECT_EQ(widths[0], kInf);
  EXPECT_DOUBLE_EQ(widths[1], 100);
  EXPECT_DOUBLE_EQ(widths[2], 50);
  EXPECT_DOUBLE_EQ(widths[3], 1e6);
  EXPECT_EQ(widths[4], kInf);

  const std::vector<double> wl{400, 800};
  const auto idx = stack.get_indices(wl);
  ASSERT_EQ(idx.size(), 5u);
  for (std::size_t w = 0; w < 2; ++w) {
    // The k of 0.2 given for the incidence medium is dropped, while its n of 1.3 is kept.
    EXPECT_EQ(idx[0][w], cd(1.3, 0.0));
    EXPECT_EQ(idx[1][w], cd(2.0, 0.01));
    // The back layer takes its real index from the last layer, 1.8, so no new reflecting interface
    // appears in front of it.
    EXPECT_DOUBLE_EQ(idx[3][w].real(), 1.8);
    // The back layer's k has a floor that grows with wavelength: 400 nm gives 400e-9 / 0.001 =
    // 4e-4 and 800 nm gives 8e-4. The factor just under 1 only allows for rounding.
    EXPECT_GE(idx[3][w].imag(), wl[w] * 1e-9 / 0.001 * (1 - 1e-12));
    EXPECT_EQ(idx[4][w], cd(1.5, 0.0));
  }
  (void)air;
}

// Each layer has its own n cache and k cache, keyed by the whole wavelength array. {400, 500}
// misses once and hits once, and {600} adds the second miss.
TEST(OptiStack, MaterialsAreAskedOncePerWavelengthArray) {
  OptiStack stack(std::vector<core::Value>{layer(100, material(2.0, 0.0)), layer(50, material(1.5, 0.0))}, false);
  stack.get_indices({400, 500});
  stack.get_indices({400, 500});
  stack.get_indices({600});
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stack.n_data[i]->cache_info().misses, 2u);
    EXPECT_EQ(stack.n_data[i]->cache_info().hits, 1u);
    EXPECT_EQ(stack.k_data[i]->cache_info().misses, 2u);
  }
}

// The layer objects move together with their n and k data, so a layer is
// never paired with another layer's optical data.
TEST(OptiStack, RemoveAndSwapKeepLayersInStepWithTheirData) {
  auto a = material(1.5, 0.0), b = material(2.0, 0.0), c = material(2.5, 0.0);
  OptiStack stack(std::vector<core::Value>{layer(10, a), layer(20, b), layer(30, c)}, false);
  // Compares three views of every layer: the material object, the index data and the stored width.
  // A failed ASSERT leaves only this lambda, not the test that calls it.
  auto check = [&](std::vector<double> expected_n) {
    ASSERT_EQ(stack.num_layers, expected_n.size());
    ASSERT_EQ(stack.layers.size(), expected_n.size());
    const auto idx = stack.get_indices({500});
    for (std::size_t i = 0; i < expected_n.size(); ++i) {
      const auto m = stack.layers[i].as_object()->get_attr("material").object_as<SimpleMaterial>();
      // The material takes metres, while get_indices above takes nanometres, so 500e-9 and 500 are
      // the same wavelength.
      EXPECT_DOUBLE_EQ(m->n(500e-9), expected_n[i]);
      // Medium 0 is the incidence medium, hence the shift by one.
      EXPECT_DOUBLE_EQ(idx[i + 1][0].real(), expected_n[i]);
      EXPECT_DOUBLE_EQ(stack.widths[i], stack.layers[i].as_object()->get_attr("width").as_double() * 1e9);
    }
  };
  stack.swap_layers(0, 2);
  check({2.5, 2.0, 1.5});
  stack.remove_layer(1);
  check({2.5, 1.5});

  // Indices out of range print and change nothing.
  testing::internal::CaptureStdout();
  // Two layers are left at this point, so 5 is well outside and the 2 in the swap is the first
  // index past the end.
  stack.remove_layer(5);
  stack.swap_layers(0, 2);
  // Fetching the text also ends the capture, so it has to happen before the test goes on.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Error when removing layers. idx must be: 0 <= idx <= 1.\n"
            "Error when removing layers. idx must be: 0 <= idx1, idx2 <= 1.\n");
  check({2.5, 1.5});
}

TEST(OptiStack, SetWidthsNeedsOneWidthPerLayer) {
  OptiStack stack(std::vector<core::Value>{layer(10, material(1.5, 0)), layer(20, material(2, 0))}, false);
  try {
    stack.set_widths({1, 2, 3});
    // Reached only if set_widths accepted the wrong count.
    FAIL();
  } catch (const core::AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "Error: The list of widths must have as many elements (now 3) as the number of layers (now 2).");
  }
  stack.set_widths({5, 6});
  // Index 2 is the second layer, because the infinite incidence width holds index 0.
  EXPECT_EQ(stack.get_widths()[2], 6);
}

TEST(OptiStack, RawDataLayersAreRefusedWithoutChangingTheStack) {
  OptiStack stack(std::vector<core::Value>{layer(10, material(1.5, 0))}, false);
  auto raw = core::make_list({core::Value(10.0), core::Value(1.0)});
  // The valid layer stands before the raw list on purpose: a stack that appended while still
  // checking would end up with two layers instead of one.
  EXPECT_THROW(stack.add_layers(std::vector<core::Value>{layer(5, material(2, 0)), raw}), core::NotImplementedError);
  EXPECT_EQ(stack.num_layers, 1u);
  EXPECT_EQ(stack.layers.size(), 1u);
}

TEST(CalculateRat, LosslessUnpolarisedStackAbsorbsNothing) {
  RatSettings s;
  s.angle = 30;
  s.no_back_reflection = false;
  const std::vector<core::Value> layers{layer(80, material(2.0, 0.0)), layer(120, material(1.45, 0.0))};
  const std::vector<double> wl{400, 550, 900};
  const RatResult r = calculate_rat(layers, wl, s);
  // Rows are media, not just layers: incidence, two layers and substrate.
  ASSERT_EQ(r.A_per_layer.rows(), 4u);
  for (std::size_t w = 0; w < wl.size(); ++w) {
    EXPECT_NEAR(r.A[w], 0.0, 1e-12);
    double sum = 0;
    for (std::size_t m = 0; m < 4; ++m) sum += r.A_per_layer(m, w);
    // The layers absorb nothing, yet each column adds up to 1, so the outer rows have to account
    // for the light that leaves the stack.
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // With the absorbing back layer the transmitted light is absorbed there.
  s.no_back_reflection = true;
  const RatResult back = calculate_rat(layers, wl, s);
  // A small bound and not zero, since an absorbing layer of finite width lets a trace through.
  for (std::size_t w = 0; w < wl.size(); ++w) EXPECT_LT(back.T[w], 1e-5);
}

TEST(CalculateEllipsometry, DeltaLiesBetween180And360) {
  OptiStack stack(std::vector<core::Value>{layer(60, material(2.0, 0.05))}, false, core::Value(material(3.8, 0.02)));
  const auto e = calculate_ellipsometry(stack, {400, 600, 800}, {10, 45, 70});
  for (std::size_t w = 0; w < 3; ++w)
    for (std::size_t a = 0; a < 3; ++a) {
      // Results are indexed by wavelength first and angle second.
      EXPECT_GE(e.Delta(w, a), 180.0);
      EXPECT_LE(e.Delta(w, a), 360.0);
    }
}

TEST(CalculateAbsorptionProfile, ZeroesAmplitudesOfMediaBelowTheThreshold) {
  OptiStack stack(std::vector<core::Value>{layer(50, material(1.5, 0.0)), layer(50, material(3.5, 0.3))}, false);
  ProfileSettings s;
  s.pol = "s";
  s.no_back_reflection = false;
  // Not const, because the profile calculation below receives a pointer to it and writes to its
  // amplitudes.
  RatResult rat = calculate_rat(stack, {500}, s);
  // Makes the later zero meaningful: the amplitude has to be non-zero before the profile step
  // clears it.
  ASSERT_NE(rat.out->coh->vw_list(1, 0).v, cd(0.0, 0.0));
  const AbsorptionProfile p = calculate_absorption_profile(stack, {500}, s, &rat);
  EXPECT_EQ(rat.out->coh->vw_list(1, 0).v, cd(0.0, 0.0));  // the lossless layer
  ASSERT_GE(p.position.size(), 50u);
  // The grid step is 2 nm, so 100 nm of layers gives at least 50 points, and the last one stays
  // below the bottom.
  EXPECT_EQ(p.position[1], 2.0);
  EXPECT_LT(p.position.back(), 100.0 + 1e-9);
  EXPECT_EQ(p.absorption(0, 0), 0.0);
  // Point 30 lies at 60 nm, 10 nm into the second layer.
  EXPECT_GT(p.absorption(0, 30), 0.0);  // inside the absorbing layer
}

// ------------------------------------------------------------ tmm_structure

struct StructureCase : testing::Test {
  // Indices change with wavelength in both layers, so a result filed under the wrong wavelength
  // shows up as a difference.
  std::vector<core::Value> layers{layer(70, material(2.0, 0.02, 1.9, 0.0)), layer(30, material(3.0, 0.2, 2.8, 0.01))};
  core::Value top = core::Value(material(1.0, 0.0));
  core::Value bottom = core::Value(material(1.5, 0.0));
  // Wavelengths are in metres and angles in radians. Detailed output is on by default here, and a
  // test that needs it off clears it afterwards.
  TmmRunOptions options(std::vector<double> thetas, const std::string& pol) {
    TmmRunOptions o;
    o.wavelength = wavelengths_m({400, 600, 1000});
    o.thetas_in = std::move(thetas);
    o.pol = pol;
    o.detailed = true;
    return o;
  }
};

// Entry e belongs to angle e / 3 and wavelength e % 3. The 0.5 run therefore has to match entries
// 3 to 5 of the three-angle run.
TEST_F(StructureCase, EntriesAreAngleMajorWithTheWavelengthFastest) {
  for (const char* pol : {"s", "p", "u"}) {
    tmm_structure st(layers, top, bottom);
    const auto many = st.calculate(options({0.1, 0.5, 1.0}, pol));
    const auto one = st.calculate(options({0.5}, pol));
    ASSERT_EQ(many.num_entries(), 9u);
    ASSERT_EQ(one.num_entries(), 3u);
    ASSERT_EQ(many.A_per_layer.rows(), 9u);
    // One column per real layer. The outer media are left out, unlike in the table from
    // calculate_rat.
    ASSERT_EQ(many.A_per_layer.cols(), 2u);
    for (std::size_t w = 0; w < 3; ++w) {
      EXPECT_DOUBLE_EQ(many.R[3 + w], one.R[w]) << pol;
      EXPECT_DOUBLE_EQ(many.T[3 + w], one.T[w]) << pol;
      EXPECT_DOUBLE_EQ(many.A_per_layer(3 + w, 1), one.A_per_layer(w, 1)) << pol;
      EXPECT_NEAR(many.A[3 + w], many.A_per_layer(3 + w, 0) + many.A_per_layer(3 + w, 1), 1e-12) << pol;
    }
  }
}

TEST_F(StructureCase, PolarisedCoherentRunWithoutDetailHasNoLayerAbsorptance) {
  tmm_structure st(layers, top, bottom);
  auto o = options({0.2}, "p");
  o.detailed = false;
  const auto r = st.calculate(o);
  EXPECT_EQ(r.R.size(), 3u);
  EXPECT_TRUE(r.A_per_layer.empty());
}

TEST_F(StructureCase, WidthDifferentialBlockEqualsTheChangedStack) {
  tmm_structure st(layers, top, bottom);
  // One differential per layer, in metres: the first layer stays as it is and the second grows by
  // 5 nm.
  const auto r = st.calculate(options({0.0, 0.6}, "s"), false, {}, std::nullopt, {std::nullopt, 5e-9});
  ASSERT_EQ(r.num_entries(), 12u);  // two blocks of 2 angles x 3 wavelengths
  // The second layer is rebuilt at 30 + 5 = 35 nm around the same material object, so only its
  // width differs.
  std::vector<core::Value> thicker{layers[0], layer(35, layers[1].as_object()->get_attr("material").object_as<SimpleMaterial>())};
  tmm_structure changed(thicker, top, bottom);
  const auto c = changed.calculate(options({0.0, 0.6}, "s"));
  for (std::size_t e = 0; e < 6; ++e) {
    // The changed stack fills the second block, which starts at entry 2 x 3 = 6.
    EXPECT_NEAR(r.R[6 + e], c.R[e], 1e-12);
    EXPECT_NEAR(r.T[6 + e], c.T[e], 1e-12);
    EXPECT_NEAR(r.A_per_layer(6 + e, 1), c.A_per_layer(e, 1), 1e-12);
  }
}

// A coherent polarised run against the step-by-step core on the flat layout:
// coh_tmm, then absorp_in_each_layer, fill_in and position_resolved.
TEST_F(StructureCase, CoherentPolarisedRunMatchesTheCoreChain) {
  tmm_structure st(layers, top, bottom);
  // Runs from normal incidence to almost grazing, where rounding errors are easiest to provoke.
  const std::vector<double> thetas{0.0, 0.4, 0.9, 1.3, kPi / 2 - 0.001};
  // With 70 nm and 30 nm layers, the first three depths fall in layer 1, the next two in layer 2
  // and 140 in the substrate.
  const std::vector<double> dist{0.0, 12.5, 69.0, 75.0, 99.0, 140.0};
  const tmm::WidthDifferentials wd{3e-9, std::nullopt};
  const std::vector<double> wl{400, 600, 1000};
  const std::size_t W = wl.size(), N = thetas.size() * W;
  // OptiStack takes the substrate before the incidence medium, while tmm_structure takes the top
  // first. Swapping them here would compare two different stacks.
  const OptiStack stack(layers, false, bottom, top);
  const auto idx = stack.get_indices(wl);
  tmm::CTable n_list(idx.size(), N);
  std::vector<cd> th;
  std::vector<double> lam;
  for (std::size_t e = 0; e < N; ++e) {
    // The flat layout by hand: with W = 3, entry 7 is angle index 2 (0.9) and wavelength index 1
    // (600).
    th.push_back(thetas[e / W]);
    lam.push_back(wl[e % W]);
    for (std::size_t m = 0; m < idx.size(); ++m) n_list(m, e) = idx[m][e % W];
  }
  const std::vector<double> d_list = stack.get_widths();
  // Depths are placed by the unchanged widths, so both blocks are sampled at the same layer and
  // in-layer depth.
  const tmm::StructurePosition where = tmm::find_in_structure_with_inf(d_list, dist);
  // Deliberately not ascending: coefficient row 0 has to be layer 2, following the request and not
  // the stack.
  const std::vector<std::size_t> prof{2, 1};
  // Relative tolerance with a floor: for a wanted value of 1e-9 and a scale of 1 the allowed gap
  // is 1e-12, not 1e-21.
  auto close = [](double got, double want, double scale) {
    return std::fabs(got - want) <= 1e-12 * std::max({std::fabs(want), scale});
  };
  for (const char* pol : {"s", "p"}) {
    SCOPED_TRACE(pol);
    const auto r = st.calculate(options(thetas, pol), true, prof, dist, wd);
    const tmm::CohTmmResult ref = tmm::coh_tmm(pol, n_list, d_list, th, lam, true, wd, {}, 1);
    const tmm::RTable absorbed = tmm::absorp_in_each_layer(ref, 1);
    tmm::AbsorpAnalyticFn fn;
    fn.fill_in(ref, prof);
    const tmm::RTable absor = tmm::position_resolved(where.layer, where.dist, ref, 1).absor;
    // Two blocks of 15 entries, the plain stack and the one with the first layer 3 nm thicker.
    ASSERT_EQ(r.num_entries(), 2 * N);
    ASSERT_EQ(r.profile.rows(), 2 * N);
    ASSERT_EQ(r.profile.cols(), dist.size());
    for (std::size_t e = 0; e < 2 * N; ++e) {
      EXPECT_TRUE(close(r.R[e], ref.R[e], 1.0)) << e;
      EXPECT_TRUE(close(r.T[e], ref.T[e], 1.0)) << e;
      EXPECT_NEAR(r.A[e], 1.0 - ref.R[e] - ref.T[e], 1e-12) << e;
      // The core table is indexed by medium and then entry and includes the incidence medium,
      // hence l + 1 and the swapped order.
      for (std::size_t l = 0; l < 2; ++l) EXPECT_TRUE(close(r.A_per_layer(e, l), absorbed(l + 1, e), 1.0)) << e;
      for (std::size_t p = 0; p < prof.size(); ++p) {
        // The amplitudes share one scale, so a part of A3 that happens to be near zero is judged
        // against the largest of them.
        const double scale = std::max({fn.A1(p, e), fn.A2(p, e), std::abs(fn.A3(p, e)), 1e-6});
        EXPECT_TRUE(close(r.profile_coeff[0](p, e), fn.A1(p, e), scale)) << e;
        EXPECT_TRUE(close(r.profile_coeff[1](p, e), fn.A2(p, e), scale)) << e;
        EXPECT_TRUE(close(r.profile_coeff[2](p, e), fn.A3(p, e).real(), scale)) << e;
        EXPECT_TRUE(close(r.profile_coeff[3](p, e), fn.A3(p, e).imag(), scale)) << e;
        EXPECT_TRUE(close(r.profile_coeff[4](p, e), fn.a1(p, e), 1e-6)) << e;
        EXPECT_TRUE(close(r.profile_coeff[5](p, e), fn.a3(p, e), 1e-6)) << e;
      }
      // The reported profile is cut off at zero, so the core values get the same clamp before the
      // comparison.
      for (std::size_t k = 0; k < dist.size(); ++k)
        EXPECT_TRUE(close(r.profile(e, k), std::max(absor(e, k), 0.0), 1e-6)) << e << " " << k;
    }
  }
}

TEST_F(StructureCase, CoarseProfileGridHasOneDepthButCoefficientsForEveryLayer) {
  tmm_structure st(layers, top, bottom);
  auto o = options({0.3}, "s");
  // Far coarser than the whole 100 nm stack, which leaves depth 0 as the only sample.
  o.depth_spacing = 1e5;
  const auto with1 = st.calculate(o, true, {1, 2});
  ASSERT_TRUE(with1.has_profile);
  EXPECT_EQ(with1.profile.cols(), 1u);  // depth 0, in layer 1
  EXPECT_EQ(with1.profile_coeff[0].rows(), 2u);
  EXPECT_EQ(with1.profile_coeff[0].cols(), 3u);
  const auto only2 = st.calculate(o, true, {2});
  // No sample falls in layer 2, so the profile has no columns, yet the coefficients are still
  // computed.
  EXPECT_EQ(only2.profile.cols(), 0u);
  EXPECT_EQ(only2.profile_coeff[4].rows(), 1u);
  // The coefficients reproduce the profile at the top of layer 1: A1 + A2 + 2 A3_r.
  for (std::size_t e = 0; e < 3; ++e) {
    // At depth zero the exponentials are all 1, and A3 adds to its conjugate, which gives twice
    // the real part.
    const double a0 = with1.profile_coeff[0](0, e) + with1.profile_coeff[1](0, e) + 2 * with1.profile_coeff[2](0, e);
    EXPECT_NEAR(a0, with1.profile(e, 0), 1e-12 + 1e-9 * std::fabs(a0));
  }
}

TEST_F(StructureCase, IncoherentRunRescalesLayersToTheAbsorptance) {
  tmm_structure st(layers, top, bottom);
  auto o = options({0.2, 0.9}, "u");
  o.coherent = false;
  // One letter per layer; the outer media are not listed.
  o.coherency_list = tmm::CoherencyList{"c", "i"};
  const auto r = st.calculate(o);
  ASSERT_EQ(r.A_per_layer.rows(), 6u);
  EXPECT_EQ(r.all_p.rows(), 6u);
  for (std::size_t e = 0; e < 6; ++e)
    EXPECT_NEAR(r.A_per_layer(e, 0) + r.A_per_layer(e, 1), std::max(r.A[e], 0.0), 1e-12);
}

TEST_F(StructureCase, CoherencyListMustMatchTheLayers) {
  tmm_structure st(layers, top, bottom);
  auto o = options({0.0}, "s");
  o.coherent = false;
  o.coherency_list = tmm::CoherencyList{"c", "i", "c"};
  try {
    st.calculate(o);
    FAIL();
  } catch (const core::AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "Error: The coherency list (passed in the options) must have as many elements (now 3) as the "
                 "number of layers (now 2).");
  }
  // An incoherent run without any list is refused as well.
  o.coherency_list.reset();
  EXPECT_THROW(st.calculate(o), core::Error);
  o.coherency_list = tmm::CoherencyList{"c", "i"};
  // The incoherent outer media are added at both ends: {"c", "i"} becomes {"i", "c", "i", "i"}.
  EXPECT_EQ(st.build_coh_list(o), (tmm::CoherencyList{"i", "c", "i", "i"}));
}

}  // namespace
