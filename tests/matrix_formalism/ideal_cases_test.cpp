/*
 * Checks the ideal surfaces, the facet optics, the Beer-Lambert traversal and the Lambertian bulk
 * approximation against closed-form answers or conservation laws. Grids, materials, options and
 * temporary folders come from the shared fixture, and each test builds its own inputs, so no state
 * passes from one test to the next. The two local helpers serve several checks: one sums a
 * redistribution matrix per incoming bin, the other builds the single-bulk stack of the Lambertian
 * tests. Results are mostly read as flat row-major arrays, so the index arithmetic depends on the
 * dimension order and on the sizes chosen in the same test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/errors.hpp"
#include "lumivar_lite/matrix_formalism/ideal_cases.hpp"
#include "mf_fixture.hpp"

namespace {

using namespace mf_test;

// Column sums of a (2n) x n matrix over its upper and lower halves.
std::pair<std::vector<double>, std::vector<double>> half_sums(const COO& m) {
  // The row count is taken to be twice the column count and is not checked here. Entry (r, c) sits
  // at r * n + c of the dense copy; rows below n go to the upper sum and the rest to the lower
  // one.
  const NDArray d = m.todense();
  const std::size_t n = m.shape()[1];
  std::vector<double> up(n, 0.0), down(n, 0.0);
  for (std::size_t r = 0; r < 2 * n; ++r)
    for (std::size_t c = 0; c < n; ++c) (r < n ? up : down)[c] += d.f64()[r * n + c];
  return {up, down};
}

TEST(IdealSurfaces, LambertianReflectorIsCosineWeightedAndSavedOnce) {
  const AngleGrid grid = make_angle_vector(5, kPi / 2, 0.25);
  const std::string folder = temp_folder();
  // The last two arguments are save and overwrite. The repeated calls at the end of the test use
  // the same name, folder and side, because those form the file names that decide whether a call
  // is refused.
  const IdealSurfaceMatrices m = lambertian_matrix(grid, "lamb", folder, "front", true, false);
  const std::size_t n = grid.n_a_in();
  ASSERT_EQ(m.redistribution.shape(), (Shape{2 * n, n}));
  ASSERT_EQ(m.absorption.shape(), (Shape{1, n}));
  EXPECT_EQ(m.absorption.nnz(), 0u);
  const auto [up, down] = half_sums(m.redistribution);
  for (std::size_t c = 0; c < n; ++c) {
    EXPECT_NEAR(up[c], 1.0, 1e-12);
    EXPECT_EQ(down[c], 0.0);
  }
  // Same distribution for every incoming bin; near-normal bins get more per
  // unit solid angle than grazing ones.
  const NDArray d = m.redistribution.todense();
  // Each upper row is compared between the first and the last incoming column. Equal values there
  // mean that the outgoing distribution does not depend on the incoming angle.
  for (std::size_t r = 0; r < n; ++r) EXPECT_DOUBLE_EQ(d.f64()[r * n + 0], d.f64()[r * n + n - 1]);

  // Both files were written and read back equal; a second call without overwrite refuses.
  const COO back = load_npz(folder + "/lambfrontRT.npz");
  EXPECT_EQ(back.shape(), m.redistribution.shape());
  EXPECT_TRUE(std::filesystem::exists(folder + "/lambfrontA.npz"));
  EXPECT_THROW(lambertian_matrix(grid, "lamb", folder, "front", true, false), core::AssertionError);
  EXPECT_NO_THROW(lambertian_matrix(grid, "lamb", folder, "front", true, true));
}

TEST(IdealSurfaces, MirrorKeepsThePolarRingAndTurnsTheAzimuth) {
  const AngleGrid grid = make_angle_vector(4, kPi / 2, 1.0);
  auto o = options({500e-9});
  for (const char* side : {"front", "rear"}) {
    const IdealSurfaceMatrices m = mirror_matrix(grid, *o, "mirror", temp_folder(), side, false);
    // Columns count incoming bins from 0 on both sides, but the angle vector lists the upper half
    // first. Front light therefore uses entries 0 to n - 1, and rear light is shifted by n into
    // the lower half.
    const std::size_t n = grid.n_a_in(), offset = std::string(side) == "front" ? 0 : n;
    const NDArray d = m.redistribution.todense();
    for (std::size_t c = 0; c < n; ++c) {
      double total = 0;
      for (std::size_t r = 0; r < 2 * n; ++r) {
        const double v = d.f64()[r * n + c];
        total += v;
        if (v != 0) {
          EXPECT_EQ(grid.angle_vector[r].theta_bin, grid.angle_vector[offset + c].theta_bin);
          // Reversed azimuth: phi + pi folded into the symmetry element.
          const double expect = fold_phi(grid.angle_vector[offset + c].phi + kPi, kPi / 2);
          const auto b = static_cast<std::size_t>(grid.angle_vector[r].theta_bin);
          const double width = kPi / 2 / static_cast<double>(grid.N_azimuths[b]);
          // Rows stand for whole azimuth bins, so the reflected azimuth can differ from the row's
          // phi by up to half a bin. The bin width is the symmetry element pi/2 divided by the
          // number of azimuths in that polar ring.
          EXPECT_LE(std::fabs(grid.angle_vector[r].phi - expect), width / 2 + 1e-12);
        }
      }
      // The checks above run for nonzero entries only, so an empty column would pass them all. The
      // total of 1 rules that out and shows that no power is lost.
      EXPECT_EQ(total, 1.0);
    }
  }
}

TEST(FacetOptics, FresnelCases) {
  struct Case {
    double theta;
    const char* pol;
    double n_a, n_b, R;
  };
  // At atan(1.5), about 0.983 rad, the refracted angle is pi/2 minus the incident one, which is
  // why the s formula below needs no separate Snell step. It gives ((0.555 - 1.248) / (0.555 +
  // 1.248))^2, about 0.148, and half of that for unpolarised light.
  const double brewster = std::atan(1.5);
  const double rs_b = std::pow((std::cos(brewster) - 1.5 * std::cos(kPi / 2 - brewster)) /
                                   (std::cos(brewster) + 1.5 * std::cos(kPi / 2 - brewster)),
                               2);
  // Normal incidence gives ((1 - 1.5) / (1 + 1.5))^2 = 0.04 from either side. The critical angle
  // from 1.5 to 1.0 is asin(1 / 1.5), about 0.730 rad, so 0.8 rad is totally reflected.
  const Case cases[] = {
      {0.0, "u", 1.0, 1.5, 0.04},           // normal incidence
      {0.0, "s", 1.5, 1.0, 0.04},           // the same from the other side
      {brewster, "p", 1.0, 1.5, 0.0},       // Brewster: p is not reflected
      {brewster, "s", 1.0, 1.5, rs_b},
      {brewster, "u", 1.0, 1.5, rs_b / 2},  // mean of s and p
      {0.8, "s", 1.5, 1.0, 1.0},            // beyond the critical angle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pol) + " at " + std::to_string(c.theta));
    const FacetRAT r = calc_RAT_Fresnel(c.theta, c.pol, c.n_a, c.n_b);
    EXPECT_NEAR(r.R, c.R, 1e-12);
    EXPECT_NEAR(r.R + r.T, 1.0, 1e-15);
    EXPECT_EQ(r.A, std::vector<double>{0.0});
    // One angle with two equal index pairs must give two results. The second is checked, so a
    // version that fills only the first entry fails.
    const FacetRATVec v = calc_RAT_Fresnel_vec({c.theta}, c.pol, {c.n_a, c.n_a}, {c.n_b, c.n_b});
    ASSERT_EQ(v.R.size(), 2u);
    EXPECT_NEAR(v.R[1], c.R, 1e-12);
  }
  // The index lists of the two media are paired entry by entry, so lengths 1 and 2 are refused.
  EXPECT_THROW(calc_RAT_Fresnel_vec({0.1}, "u", {1.0}, {1.5, 1.5}), core::ValueError);
}

TEST(FacetOptics, LookupTableRowAtTheNearestAngle) {
  auto o = options(nm({500, 700}));
  LookupTableSettings s;
  s.save = false;
  // Without the unpolarised entries the lookup has to work from the "s" rows alone, which is the
  // polarisation requested below.
  s.include_unpol = false;
  const auto table = make_TMM_lookuptable({layer(70, material(2.0, 0.05))}, Value(material(1.0)),
                                          Value(material(1.5)), "t", *o, temp_folder(), s);
  const TableRAT r = calc_RAT_TMM(-0.02, "s", table, 1);  // |theta| nearest to the table's angle 0
  ASSERT_EQ(r.n_wl, 2u);
  ASSERT_EQ(r.n_layers, 1u);
  const NDArray R = table["R"].sel({{"side", Value(1)}, {"pol", Value("s")}}).to_array();
  const NDArray T = table["T"].sel({{"side", Value(1)}, {"pol", Value("s")}}).to_array();
  for (std::size_t w = 0; w < 2; ++w) {
    // The selected arrays are [wavelength, angle] with 40 angles, the lookuptable_angles value set
    // by options(). Offset w * 40 is therefore angle 0 of wavelength w, and must change together
    // with that option.
    EXPECT_DOUBLE_EQ(r.R[w], R.f64()[w * 40]);
    EXPECT_GT(r.A[w], 0.0);
    EXPECT_NEAR(r.T[w], T.f64()[w * 40], 1e-12);  // lossless media: 1 - R - A is the table's T
  }
}

TEST(BeerLambert, TraversalConservesAndReversesUpward) {
  const std::vector<double> z{0, 0.5, 1, 1.5, 2, 2.5, 3};
  const std::vector<double> theta{0, 1.0, 1.4};
  const std::vector<double> I{1.0, 0.5, 0.2};
  const double alpha = 0.4, width = 3, I_thresh = 0.05;
  for (int dir : {1, -1}) {
    const Traversal t = traverse_vectorised(width, theta, alpha, I, z, I_thresh, dir);
    std::vector<std::size_t> below;
    for (std::size_t k = 0; k < theta.size(); ++k) {
      // The path through the layer is width / cos(theta). The three rays leave with about 0.301,
      // 0.054 and 0.0002, so only index 2 falls below the threshold of 0.05.
      const double exit = I[k] * std::exp(-alpha / std::cos(theta[k]) * width);
      EXPECT_NEAR(t.exit_intensity[k], exit, 1e-15);
      if (exit < I_thresh) below.push_back(k);
      const double* p = t.profiles.data() + k * z.size();
      double integral = 0;
      for (std::size_t i = 1; i < z.size(); ++i) integral += 0.5 * (p[i] + p[i - 1]) * (z[i] - z[i - 1]);
      // The trapezoid sum on this coarse 0.5 grid must equal the lost intensity to 1e-12. Plain
      // samples of the exponential would miss that by far, so the profile has to be scaled to its
      // own trapezoid integral.
      EXPECT_NEAR(integral, I[k] - exit, 1e-12);
      // Light going down is absorbed most at the top; going up, at the bottom.
      EXPECT_EQ(p[0] > p[z.size() - 1], dir == 1);
    }
    EXPECT_EQ(t.below_threshold, below);
  }
  // No absorption: no profile and nothing lost.
  const Traversal none = traverse_vectorised(width, theta, 0.0, I, z, I_thresh, 1);
  // A NaN from scaling an all-zero profile would fail this comparison too.
  for (double v : none.profiles) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(none.exit_intensity, I);
}

LambertianStack flat_stack(const SimpleMaterialPtr& above, const SimpleMaterialPtr& bulk_mat,
                           const SimpleMaterialPtr& below, double width) {
  // Despite the name, only the upper surface is planar; the lower one has regular pyramids. The
  // materials run from top to bottom, and the single width in metres belongs to the middle one.
  return LambertianStack{{planar_surface(), regular_pyramids()}, {Value(above), Value(bulk_mat), Value(below)}, {width}};
}

TEST(LambertianApproximation, EventsConservePowerAndLimits) {
  const std::vector<double> wl = nm({500, 900, 1100});
  auto o = options(wl);
  const std::string folder = temp_folder();
  struct Case {
    const char* what;
    double n_bulk, k_bulk, n_out;
  };
  const Case cases[] = {{"silicon-like in air", 3.5, 1e-3, 1.0}, {"glass in air", 1.5, 0.0, 1.0},
                        {"strongly absorbing", 3.5, 0.5, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LambertianResult r =
        lambertian_scattering(flat_stack(material(c.n_out), material(c.n_bulk, c.k_bulk), material(c.n_out), 1e-4),
                              folder, *o);
    EXPECT_EQ(r.events.dims(), (std::vector<std::string>{"direction", "event", "wavelength"}));
    const NDArray e = r.events.to_array();
    for (std::size_t d = 0; d < 2; ++d)
      for (std::size_t w = 0; w < wl.size(); ++w) {
        // The array is [direction, event, wavelength], and the last factor 3 is the number of
        // wavelengths. Direction 1, event 0, wavelength 2 is at (1 * 3 + 0) * 3 + 2 = 11. A
        // different wavelength list needs a different factor.
        const double sum = e.f64()[(d * 3 + 0) * 3 + w] + e.f64()[(d * 3 + 1) * 3 + w] + e.f64()[(d * 3 + 2) * 3 + w];
        EXPECT_NEAR(sum, 1.0, 1e-12);
      }
    for (std::size_t w = 0; w < wl.size(); ++w) {
      EXPECT_GT(r.R_1[w], 0.0);
      EXPECT_LE(r.R_1[w], 1.0);
    }
  }
  // Index-matched, lossless: light going down leaves downward, going up leaves upward.
  const LambertianResult m =
      lambertian_scattering(flat_stack(material(1.5), material(1.5), material(1.5), 1e-4), folder, *o);
  const NDArray e = m.events.to_array();
  for (std::size_t w = 0; w < wl.size(); ++w) {
    EXPECT_NEAR(e.f64()[(0 * 3 + 2) * 3 + w], 1.0, 1e-12);  // direction 1, 'T'
    EXPECT_NEAR(e.f64()[(1 * 3 + 0) * 3 + w], 1.0, 1e-12);  // direction -1, 'R'
  }
}

TEST(LambertianApproximation, RefusedForCoatedSurfacesAndOtherStacks) {
  auto o = options(nm({600}));
  LambertianStack coated = flat_stack(material(1), material(3.5), material(1), 1e-4);
  const TexturePair flat = planar_surface();
  auto coated_front = std::make_shared<RTSurface>(flat.front->points_array(),
                                                  Value(core::make_list({layer(50, material(2.0))})));
  // Only the front face of the lower texture is coated, so the refusal has to look beyond the
  // first surface.
  coated.textures[1] = TexturePair{coated_front, flat.rear};
  EXPECT_THROW(lambertian_scattering(coated, temp_folder(), *o), core::AssertionError);
  LambertianStack two = flat_stack(material(1), material(3.5), material(1), 1e-4);
  // Two widths no longer fit three materials, which leave room for one bulk layer.
  two.widths.push_back(1e-4);
  EXPECT_THROW(lambertian_scattering(two, temp_folder(), *o), core::ValueError);
}

TEST(LambertianApproximation, ProfileBouncesAndStops) {
  // The third argument raises the intensity threshold to 1e-3, which puts the 1e-4 of the first
  // call below it.
  auto o = options({600e-9, 700e-9}, 4, 1e-3);
  const LambertianStack strt = flat_stack(material(1), material(3.5), material(1), 100e-6);
  LambertianResult res;
  res.R_1 = {0.5, 0.5};
  res.R_2 = {0.8, 0.8};
  std::vector<double> z;
  for (int i = 0; i <= 100; ++i) z.push_back(i);  // micrometres
  // Below the threshold: nothing.
  for (double v : calculate_lambertian_profile(strt, {1e-4, 0.0}, *o, 1, res, {0.1, 0.1}, z)) EXPECT_EQ(v, 0.0);
  // A strongly absorbing bulk: the light reflected once by the lower surface
  // (0.8 of it) is absorbed on its way up, mostly near the bottom.
  const std::vector<double> p = calculate_lambertian_profile(strt, {1.0, 0.5}, *o, 1, res, {1.0, 1.0}, z);
  // With an absorption of 1 per micrometre over 100 micrometres, about exp(-100) survives one
  // pass. The upper surface and its R_1 thus have no visible effect, and the integrals are 0.8 *
  // 1.0 and 0.8 * 0.5. The z step is 1, so the trapezoid sum needs no width factor.
  for (std::size_t w = 0; w < 2; ++w) {
    const double* row = p.data() + w * z.size();
    double integral = 0;
    for (std::size_t i = 1; i < z.size(); ++i) integral += 0.5 * (row[i] + row[i - 1]);
    EXPECT_NEAR(integral, 0.8 * (w == 0 ? 1.0 : 0.5), 1e-6);
    EXPECT_GT(row[z.size() - 1], row[0]);
  }
  // A lossless bulk between perfect reflectors never stops by itself.
  LambertianResult mirror;
  // With full reflection and zero absorption the intensity stays at 1 and never reaches the
  // threshold, so the bouncing has to end in an exception instead of looping forever.
  mirror.R_1 = {1.0};
  mirror.R_2 = {1.0};
  EXPECT_THROW(calculate_lambertian_profile(strt, {1.0}, *o, 1, mirror, {0.0}, {0.0, 1.0}), core::RuntimeError);
}

TEST(LambertianApproximation, AnalyticalFirstSurfaceIsNotSupported) {
  EXPECT_THROW(analytical_front_surface(), core::NotImplementedError);
}

}  // namespace
