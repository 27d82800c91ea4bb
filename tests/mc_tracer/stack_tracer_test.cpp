/*
 * Checks the ray tracer from single geometric and optical decisions up to complete stacks,
 * comparing sampled results with closed-form optics. Small helpers build options, seed the random
 * generators and give reference reflectances; the tests then either call the facet functions
 * directly or build an rt_structure and read its RTStructureResult. Sampled fractions are compared
 * within five standard deviations, while energy balances, which hold ray by ray, get tight
 * tolerances. The random generators are shared state, so sampling tests seed them before tracing.
 * The last tests cover refused inputs and light that can never leave.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/ray_tracing/stack_tracer.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/utilities.hpp"
#include "../support/case_folder.hpp"
#include "../support/materials.hpp"

namespace {

using namespace lumivar;
using core::Value;
constexpr double kPi = std::numbers::pi;

// ------------------------------------------------------------ fixture

// A material of constant n and k over 200 nm .. 2000 nm.
SimpleMaterialPtr material(double n, double k = 0) { return test_support::constant_material(n, k); }

std::string temp_folder() { return test_support::fresh_case_folder("mc_tracer"); }

// Options for one wavelength, rays on a grid of nx x ny start points.
std::shared_ptr<State> options(double wl_nm, std::int64_t n_rays, std::int64_t nx = 1, std::int64_t ny = 1) {
  // Works on its own copy of the default State, so the settings made here stay with this object.
  // Wavelengths are handed over in metres: 600 becomes 6e-7.
  auto o = std::make_shared<State>(*make_default_options());
  o->set_item("wavelength", array_value({wl_nm * 1e-9}));
  o->set_item("n_rays", n_rays);
  o->set_item("nx", nx);
  o->set_item("ny", ny);
  o->set_item("I_thresh", 1e-4);
  o->set_item("project_name", "mc_tracer");
  return o;
}

// Two generators feed a run, one shared and one for reflection draws, and both must be set for a
// repeatable result. Offsetting the second seed by one avoids giving the two the same seed.
void seed(std::uint64_t s) {
  seed_shared_random_generator(s);
  seed_reflection_random_generator(s + 1);
}

// Independent Fresnel reflectances for real indices.
double fresnel(double n1, double n2, double theta, const std::string& pol) {
  // Snell's law gives the sine of the transmitted angle. A value of 1 or more means total
  // reflection: from 1.5 to 1.0 at 0.8 rad it is 1.5 x 0.717 = 1.08, so the result is 1 and the
  // square root below never sees a negative number.
  const double ci = std::cos(theta), st = n1 / n2 * std::sin(theta);
  if (st >= 1) return 1;
  const double ct = std::sqrt(1 - st * st);
  const double rs = (n1 * ci - n2 * ct) / (n1 * ci + n2 * ct), rp = (n2 * ci - n1 * ct) / (n2 * ci + n1 * ct);
  if (pol == "s") return rs * rs;
  if (pol == "p") return rp * rp;
  return 0.5 * (rs * rs + rp * rp);
}

// Five standard deviations of a mean of n draws that are 1 with probability p.
double five_sigma(double p, std::size_t n) { return 5 * std::sqrt(p * (1 - p) / static_cast<double>(n)); }

// One bulk layer with a medium of index 1 on both sides. The width is in metres, unlike the
// micrometres used when the surfaces are traced directly. Without opts the structure is built
// without any options, which some refusal tests rely on.
rt_structure slab(const SimpleMaterialPtr& bulk, double width_m, TexturePair front = planar_surface(),
                  TexturePair rear = planar_surface(), const Value& opts = {}) {
  return rt_structure({front, rear}, {Value(bulk)}, {width_m}, Value(material(1.0)), Value(material(1.0)), opts);
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// ------------------------------------------------------------ geometry and facet optics

TEST(FacetGeometry, NearestHitLocalAngleAndCellSides) {
  const TexturePair pyr = regular_pyramids(54.74, true, 1.0);
  const TexturePair flat = planar_surface(2.0);
  // Apex height of a pyramid with base 1: half the base times the tangent of the facet angle,
  // about 0.707.
  const double h = std::tan(54.74 * kPi / 180) / 2;
  struct Case {
    const char* what;
    const RTSurface* surf;
    Vector3 r_a, d;
    bool hit;
    double z, theta;  // hit height and local angle when hit
  };
  const Vector3 down(0, 0, -1), up(0, 0, 1);
  // The pyramid heights follow from the distance to the nearest base edge. At (0.5, 0.45) that is
  // 0.45, or 0.9 of the half base, hence 0.9 h; at (0.05, 0.5) it is 0.05, hence 0.1 h. The flat
  // cell is 2 wide, so x = 2.5 misses it.
  const Case cases[] = {
      {"flat from above", flat.front.get(), {0.7, 1.3, 1}, down, true, 0.0, 0.0},
      {"flat from below: hit from behind", flat.front.get(), {0.7, 1.3, -1}, up, true, 0.0, -0.0},
      {"flat, going away", flat.front.get(), {0.7, 1.3, 1}, up, false, 0, 0},
      {"flat, outside the cell", flat.front.get(), {2.5, 1.0, 1}, down, false, 0, 0},
      {"pyramid apex region", pyr.front.get(), {0.5, 0.45, 2}, down, true, h * 0.9, 54.74 * kPi / 180},
      {"pyramid near a base corner", pyr.front.get(), {0.05, 0.5, 2}, down, true, h * 0.1, 54.74 * kPi / 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto hit = check_intersect(c.r_a, c.d, *c.surf);
    ASSERT_EQ(hit.has_value(), c.hit);
    if (!hit) continue;
    EXPECT_NEAR(hit->point.z(), c.z, 1e-9);
    EXPECT_NEAR(hit->point.x(), c.r_a.x(), 1e-12);
    // Magnitudes are compared because a hit from behind carries a negative angle, and at normal
    // incidence that sign is only a signed zero. The oblique ray after the loop checks the sign
    // itself.
    EXPECT_NEAR(std::fabs(hit->theta), std::fabs(c.theta), 1e-3);
    // Holds for the hit from below too: the normal keeps pointing up and does not turn towards the
    // ray.
    EXPECT_GT(hit->normal.z(), 0);
  }
  // Hit from behind: a negative local angle for an oblique ray.
  const auto behind = check_intersect({0.5, 0.5, -1}, Vector3(0.3, 0, 1).normalized(), *flat.front);
  ASSERT_TRUE(behind);
  EXPECT_NEAR(behind->theta, -std::atan(0.3), 1e-12);

  struct Side {
    Vector3 r_a, d;
    int side;
    double t;
  };
  // Sides are numbered 0 for +y, 1 for +x, 2 for -y and 3 for -x, and t counts multiples of the
  // direction vector, which need not have unit length. The nearest wall wins: from (0.9, 0.5)
  // along (1, 1, -1) the +x wall is 0.1 away and the +y wall 0.5, so side 1. The vertical ray ties
  // in x and y at 0.5 / 1e-12 and gives side 0.
  const Side sides[] = {
      {{0.5, 0.5, 0}, {0, 1, 0}, 0, 0.5},    {{0.5, 0.2, 0}, {1, 0, 0}, 1, 0.5},
      {{0.5, 0.2, 0}, {0, -1, 0}, 2, 0.2},   {{0.3, 0.6, 0}, {-1, 0, 0}, 3, 0.3},
      {{0.9, 0.5, 0}, {1, 1, -1}, 1, 0.1},   {{0.5, 0.5, 0}, {0, 0, -1}, 0, 0.5e12},  // vertical: 1e-12 stands in
  };
  for (const Side& s : sides) {
    const auto [side, t] = exit_side(s.r_a, s.d, 1.0, 1.0);
    EXPECT_EQ(side, s.side);
    // The tolerance is relative because the expected values run from 0.1 to 5e11.
    EXPECT_NEAR(t, s.t, 1e-9 * s.t);
  }
  // A ray that leaves through one side is moved a full cell length the other way, so it re-enters
  // opposite: out at +y in a cell 3 long means -3 in y, out at -x in a cell 2 wide means +2 in x.
  EXPECT_EQ(side_translation(0, 2, 3), Vector3(0, -3, 0));
  EXPECT_EQ(side_translation(3, 2, 3), Vector3(2, 0, 0));
  EXPECT_THROW(side_translation(4, 1, 1), core::ValueError);
}

TEST(FacetOptics, ReflectionRefractionAndTotalInternalReflection) {
  const Vector3 N(0, 0, 1);
  struct Case {
    const char* what;
    double n_i, n_t, theta;  // local angle
    double rnd;
    bool reflected;
  };
  const double R_normal = fresnel(1, 1.5, 0, "u");  // 0.04
  // A draw equal to R counts as reflection, so that case also needs the reference formula and the
  // tracer to agree to the last bit. For glass to air the critical angle is asin(1 / 1.5) = 0.730
  // rad, which lies between the 0.6 and 0.8 used here; beyond it even a draw of 0.999999 must
  // reflect.
  const Case cases[] = {
      {"air to glass, draw below R", 1.0, 1.5, 0.0, R_normal * 0.99, true},
      {"air to glass, draw at R", 1.0, 1.5, 0.0, R_normal, true},
      {"air to glass, draw above R", 1.0, 1.5, 0.0, R_normal * 1.01, false},
      {"air to glass, oblique", 1.0, 1.5, 0.7, 0.5, false},
      {"glass to air, below the critical angle", 1.5, 1.0, 0.6, 0.5, false},
      {"glass to air, beyond the critical angle", 1.5, 1.0, 0.8, 0.999999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ray travels down in the x-z plane, so its angle to N is the local angle passed along
    // with it and y has to stay zero.
    const Vector3 d(std::sin(c.theta), 0, -std::cos(c.theta));
    const FresnelDecision r = decide_RT_Fresnel(c.n_i, c.n_t, c.theta, d, N, 1, "u", c.rnd);
    EXPECT_EQ(r.reflected, c.reflected);
    EXPECT_NEAR(r.d.norm(), 1.0, 1e-12);
    // The ray arrives on side 1, above the facet. Reflection keeps it there and transmission moves
    // it to -1.
    EXPECT_EQ(r.side, c.reflected ? 1 : -1);
    if (c.reflected) {
      EXPECT_NEAR(r.d.z(), -d.z(), 1e-12);
      EXPECT_NEAR(r.d.x(), d.x(), 1e-12);
    } else {
      // Snell's law, still going down, in the plane of incidence.
      EXPECT_NEAR(c.n_i * std::sin(c.theta), c.n_t * std::hypot(r.d.x(), r.d.y()), 1e-12);
      EXPECT_LT(r.d.z(), 0);
      EXPECT_NEAR(r.d.y(), 0, 1e-15);
    }
  }
}

// ------------------------------------------------------------ whole stacks

TEST(StackTracer, SinglePlanarSurfaceGivesFresnelReflectance) {
  struct Case {
    double n, theta_deg;
    const char* pol;
  };
  const Case cases[] = {{1.5, 0, "u"}, {3.5, 0, "u"}, {1.5, 50, "s"}, {1.5, 50, "p"}, {2.0, 30, "u"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.theta_deg) + " " + c.pol);
    seed(7);
    auto o = options(600, 4000);
    o->set_item("theta_in", c.theta_deg * kPi / 180);
    o->set_item("pol", c.pol);
    // A single interface has no bulk, so the material and width lists are empty and only the
    // incidence and transmission media remain.
    rt_structure rt({planar_surface()}, {}, {}, Value(material(1.0)), Value(material(c.n)));
    const RTStructureResult r = rt.calculate(*o);
    const double R1 = fresnel(1, c.n, c.theta_deg * kPi / 180, c.pol);
    ASSERT_EQ(r.n_rays, 4000u);
    EXPECT_NEAR(r.R[0], R1, five_sigma(R1, r.n_rays));
    EXPECT_NEAR(r.R[0] + r.T[0], 1.0, 1e-12);
    // R0 is the part reflected without a pass through a bulk. With no bulk to cross, it has to
    // equal the total reflectance.
    EXPECT_DOUBLE_EQ(r.R0[0], r.R[0]);
    EXPECT_EQ(r.n_bulks, 0u);
    EXPECT_EQ(r.n_depths, 0u);
    for (std::size_t i = 0; i < r.n_rays; ++i) {
      EXPECT_EQ(r.Is[i], 1.0);
      EXPECT_EQ(r.n_passes[i], 0);
      EXPECT_EQ(r.n_interactions[i], 1);
      // The reflected ray leaves at the mirror angle, the refracted one by Snell's law.
      const double out = r.thetas[i] <= kPi / 2 ? r.thetas[i] : std::asin(c.n * std::sin(kPi - r.thetas[i]));
      EXPECT_NEAR(out, c.theta_deg * kPi / 180, 1e-9);
    }
  }
}

TEST(StackTracer, PlanarSlabConvergesToIncoherentClosedForm) {
  struct Case {
    double theta_deg;
    const char* pol;
    bool periodic;
  };
  // The one-cell case uses normal incidence, where a planar slab gives a ray no sideways movement
  // and the cell walls play no part.
  const Case cases[] = {{0, "u", true}, {0, "u", false}, {40, "s", true}, {60, "p", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.theta_deg) + " " + c.pol + (c.periodic ? " periodic" : " one cell"));
    seed(11);
    auto o = options(700, 20000, 10, 10);
    o->set_item("theta_in", c.theta_deg * kPi / 180);
    o->set_item("pol", c.pol);
    o->set_item("periodic", c.periodic ? 1 : 0);
    rt_structure rt = slab(material(1.5), 5e-6);
    const RTStructureResult r = rt.calculate(*o);
    const double R1 = fresnel(1, 1.5, c.theta_deg * kPi / 180, c.pol);
    // Sum of the incoherent bounces: R1 + (1 - R1)^2 R1 (1 + R1^2 + ...) = 2 R1 / (1 + R1). For R1
    // = 0.04 this is 0.0769, nearly twice the single surface.
    const double R = 2 * R1 / (1 + R1);
    EXPECT_NEAR(r.R[0], R, five_sigma(R, r.n_rays));
    EXPECT_NEAR(r.R0[0], R1, five_sigma(R1, r.n_rays));
    EXPECT_NEAR(r.R[0] + r.T[0], 1.0, 1e-12);
    EXPECT_EQ(r.A_per_layer[0], 0.0);
  }
}

TEST(StackTracer, RaysStartingInsideTheSlab) {
  // Light starting in the bulk towards one surface leaves through it with
  // 1 / (1 + R1), whatever the bounces in between.
  const double R1 = fresnel(1, 1.5, 0, "u");
  for (int direction : {1, -1}) {
    SCOPED_TRACE(direction);
    seed(3);
    auto o = options(700, 10000);
    o->set_item("initial_material", 1);
    o->set_item("initial_direction", direction);
    rt_structure rt = slab(material(1.5), 5e-6);
    const RTStructureResult r = rt.calculate(*o);
    // The surface ahead transmits on the first, third, fifth arrival and so on: (1 - R1)(1 + R1^2
    // + ...) = 1 / (1 + R1), or 0.9615 for R1 = 0.04. Direction 1 heads for the rear and feeds T,
    // -1 heads for the front and feeds R.
    const double ahead = 1 / (1 + R1);
    EXPECT_NEAR(direction == 1 ? r.T[0] : r.R[0], ahead, five_sigma(ahead, r.n_rays));
    EXPECT_NEAR(r.R[0] + r.T[0], 1.0, 1e-12);
    // The first crossing of the bulk is not a pass: rays leaving straight ahead have none.
    std::size_t straight = 0;
    for (std::size_t i = 0; i < r.n_rays; ++i) straight += r.n_passes[i] == 0;
    EXPECT_NEAR(static_cast<double>(straight) / r.n_rays, 1 - R1, five_sigma(1 - R1, r.n_rays));
    // Light that leaves upward without a pass counts as first-surface reflection.
    if (direction == 1) {
      // A ray that started downward can leave at the top only after bouncing off the rear and
      // crossing the bulk, which counts as a pass, so none of it is first-surface reflection.
      EXPECT_EQ(r.R0[0], 0.0);
    } else {
      EXPECT_NEAR(r.R0[0], 1 - R1, five_sigma(1 - R1, r.n_rays));
    }
  }
}

TEST(StackTracer, TexturedSurfaceReflectsByDoubleBounce) {
  seed(5);
  auto o = options(600, 4000, 20, 20);
  rt_structure rt({regular_pyramids()}, {}, {}, Value(material(1.0)), Value(material(3.5)));
  const RTStructureResult r = rt.calculate(*o);
  // Planar silicon-like index reflects 31 %; upright pyramids send every
  // reflected ray onto a second facet, leaving about 10 %.
  EXPECT_GT(r.R[0], 0.07);
  // The range brackets two successive reflections at normal-incidence strength: 0.309 squared is
  // about 0.095. The interaction count below then confirms that no ray got back up after a single
  // facet hit.
  EXPECT_LT(r.R[0], 0.14);
  EXPECT_NEAR(r.R[0] + r.T[0], 1.0, 1e-12);
  for (std::size_t i = 0; i < r.n_rays; ++i)
    if (r.thetas[i] <= kPi / 2) {
      EXPECT_GE(r.n_interactions[i], 2);
    }
}

TEST(StackTracer, EveryRayConservesEnergy) {
  // Pyramids on an absorbing bulk with a planar rear, random start points.
  const auto bulk = material(3.5, 2e-3);
  const double wl = 1000e-9, width_um = 60;
  seed(21);
  {
    // The surfaces are copied because shift changes the object it is called on. Both textures use
    // a cell size of 2, so one lateral cell serves the whole stack.
    std::vector<RTSurfacePtr> surfaces{regular_pyramids(54.74, true, 2.0).front->deep_copy(),
                                       planar_surface(2.0).front->deep_copy()};
    surfaces[1]->shift(width_um);
    StackOptics optics;
    // These lists hold one entry per medium from top to bottom, so index 1 is the bulk here and in
    // the ray's profiles.
    optics.n = {1.0, {3.5, 2e-3}, 1.0};
    // alpha = 4 pi k / wavelength, here per micrometre to match the widths: 4 pi x 0.002 / 1 =
    // 0.0251. A straight crossing of 60 um has optical depth 1.5 and leaves about 22 % of the
    // light.
    optics.alpha = {0, 2e-3 * 4 * kPi / (wl * 1e6), 0};
    optics.widths = {0, width_um, 0};
    std::vector<double> z;
    for (int i = 0; i < 60; ++i) z.push_back(i);
    optics.depths = {{}, z, {}};
    TraceSettings settings;
    settings.I_thresh = 1e-3;
    for (int i = 0; i < 300; ++i) {
      // Start points walk diagonally from (0.1, 0.3) to (1.894, 1.795), staying inside the cell.
      // Height 2 clears the pyramid tips, which reach tan(54.74 degrees) x 1 = 1.41.
      RayStart start{{0.1 + 0.006 * i, 0.3 + 0.005 * i, 2.0}, {0, 0, -1}, 0, 0, 1};
      const RayRecord rec = single_ray_stack(surfaces, optics, settings, start);
      const double absorbed = sum(rec.A_per_layer);
      EXPECT_NEAR(rec.I + absorbed, 1.0, 1e-12);
      EXPECT_EQ(std::isnan(rec.theta), rec.I < settings.I_thresh);
      double integral = 0;
      for (std::size_t k = 1; k < z.size(); ++k)
        integral += 0.5 * (rec.profiles[1][k] + rec.profiles[1][k - 1]) * (z[k] - z[k - 1]);
      // The depth grid ends at 59 um in a 60 um bulk, yet the trapezoid sum must match the
      // absorption to 1e-12. The profile therefore has to be scaled for this rule on this very
      // grid; changing either the grid or the quadrature on one side breaks the match.
      EXPECT_NEAR(integral, rec.A_per_layer[1], 1e-12);
    }
  }
  // The same stack through calculate: what is counted plus the remainders of
  // absorbed rays is all the light.
  auto o = options(1000, 500, 5, 5);
  o->set_item("random_ray_position", true);
  o->set_item("I_thresh", 1e-3);
  rt_structure rt = slab(bulk, width_um * 1e-6, regular_pyramids(54.74, true, 2.0), planar_surface(2.0));
  const RTStructureResult r = rt.calculate(*o);
  double remainder = 0;
  std::size_t absorbed = 0;
  for (std::size_t i = 0; i < r.n_rays; ++i)
    if (std::isnan(r.thetas[i])) {
      // Each ray carries 1 / n_rays of the light. What an absorbed ray still held at the threshold
      // appears in neither R, T nor A, so the balance closes only with this term.
      remainder += r.Is[i] / r.n_rays;
      ++absorbed;
    }
  EXPECT_GT(absorbed, 0u);
  EXPECT_NEAR(r.R[0] + r.T[0] + r.A_per_layer[0] + remainder, 1.0, 1e-12);
  // The profile (per nm) integrates to the bulk absorption.
  ASSERT_EQ(r.n_depths, 60u);
  double integral = 0;
  // Depth points are 1 um apart, which is 1000 in the nanometre units of the profile.
  for (std::size_t k = 1; k < r.n_depths; ++k) integral += 0.5 * (r.profile[k] + r.profile[k - 1]) * 1000;
  EXPECT_NEAR(integral, r.A_per_layer[0], 1e-9);
  EXPECT_GT(r.profile[0], r.profile[r.n_depths - 1]);

  // The result as a map.
  const core::DictPtr map = r.to_value();
  for (const char* key : {"R", "T", "A_per_layer", "profile", "thetas", "phis", "R0", "n_passes", "n_interactions",
                          "A_per_interface", "interface_profiles", "Is"})
    EXPECT_NE(map->find(Value(key)), nullptr) << key;
  // The map keeps a leading wavelength axis, of length 1 here.
  EXPECT_EQ(map->find(Value("thetas"))->as_array()->shape(), (core::NDArray::Shape{1, r.n_rays}));
}

TEST(StackTracer, AbsorbedRaysCountNeitherForRNorT) {
  seed(9);
  auto o = options(800, 3000);
  o->set_item("I_thresh", 0.01);
  // alpha x width = 4 pi 0.05 / 0.8 um x 20 um: nothing crosses above the threshold.
  rt_structure rt = slab(material(3.5, 0.05), 20e-6);
  // With an optical depth of 15.7 a crossing leaves about 1.5e-7, far below the 0.01 threshold.
  // Each ray that enters therefore ends during its first pass, which fixes n_passes at 1, T at
  // zero and R at its first-surface value.
  const RTStructureResult r = rt.calculate(*o);
  const double R1 = fresnel(1, 3.5, 0, "u");
  std::size_t nan = 0;
  for (std::size_t i = 0; i < r.n_rays; ++i) {
    if (!std::isnan(r.thetas[i])) continue;
    ++nan;
    EXPECT_EQ(r.n_passes[i], 1);
    EXPECT_LT(r.Is[i], 0.01);
  }
  EXPECT_NEAR(static_cast<double>(nan) / r.n_rays, 1 - R1, five_sigma(1 - R1, r.n_rays));
  EXPECT_EQ(r.T[0], 0.0);
  EXPECT_DOUBLE_EQ(r.R[0], r.R0[0]);
  // The remainders of the absorbed rays are left out of this sum, which is why the tolerance is
  // looser than in the lossless tests.
  EXPECT_NEAR(r.R[0] + r.A_per_layer[0], 1.0, 1e-3);
}

TEST(StackTracer, LambertianHandOverAfterOneTraversal) {
  seed(13);
  auto o = options(1000, 2000, 10, 10);
  o->set_item("lambertian_approximation", 1);
  const std::string folder = temp_folder();
  // The options are passed at construction as well as to calculate, because the Lambertian results
  // are prepared by the constructor. Lookup tables stay off, and the project folder is created
  // below the given folder.
  rt_structure rt({regular_pyramids(), planar_surface()}, {Value(material(3.5, 1e-3))}, {100e-6},
                  Value(material(1.0)), Value(material(1.0)), Value(o), false, folder);
  ASSERT_TRUE(rt.lambertian_results().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/mc_tracer"));
  const RTStructureResult r = rt.calculate(*o);
  std::size_t handed = 0;
  for (std::size_t i = 0; i < r.n_rays; ++i) {
    if (r.n_passes[i] == 0) {
      EXPECT_LE(r.thetas[i], kPi / 2);  // reflected at the front
    } else {
      EXPECT_EQ(r.n_passes[i], 1);
      // 10.0 is a marker, not an angle: it lies above pi, the largest angle a ray can have, so it
      // tells handed-over rays from reflected ones and from NaN for absorbed ones.
      EXPECT_EQ(r.thetas[i], 10.0);
      ++handed;
    }
  }
  EXPECT_GT(handed, r.n_rays / 2);
  // The Lambertian events close the balance.
  EXPECT_GT(r.R[0], r.R0[0]);
  EXPECT_GT(r.T[0], 0.0);
  EXPECT_NEAR(r.R[0] + r.T[0] + r.A_per_layer[0], 1.0, 1e-9);
  double profile_sum = 0;
  for (double p : r.profile) profile_sum += p;
  EXPECT_GT(profile_sum, 0.0);
}

TEST(StackTracer, SeededRunsRepeat) {
  // Each run builds its options and structure anew, so the generators are the state that carries
  // over. They are reset before the second run because the first has advanced them; the run with
  // seed 43 shows that the seed really has an effect.
  const auto run = [] {
    auto o = options(900, 200, 2, 2);
    o->set_item("random_ray_position", true);
    o->set_item("randomize_surface", true);
    rt_structure rt = slab(material(3.5, 1e-4), 50e-6, regular_pyramids());
    return rt.calculate(*o);
  };
  seed(42);
  const RTStructureResult a = run();
  seed(42);
  const RTStructureResult b = run();
  seed(43);
  const RTStructureResult c = run();
  EXPECT_EQ(a.n_interactions, b.n_interactions);
  EXPECT_EQ(a.R, b.R);
  EXPECT_NE(a.n_interactions, c.n_interactions);
}

TEST(StackTracer, RefusedInputs) {
  const std::string folder = temp_folder();
  const auto air = Value(material(1.0)), glass = Value(material(1.5));
  const auto plain = [&] { return slab(material(1.5), 1e-6); };
  // Compares the whole message, not just a part. It catches the common error base class, so the
  // exact error type is left unchecked here.
  const auto expect_message = [](auto&& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected: " << text;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };

  // The analytical first surface is not available.
  {
    auto o = options(600, 10);
    o->set_item("analytical_ray_tracing", true);
    rt_structure rt = plain();
    EXPECT_THROW(rt.calculate(*o), core::NotImplementedError);
  }
  // The Lambertian approximation needs its results from construction.
  {
    auto o = options(600, 10);
    o->set_item("lambertian_approximation", 1);
    rt_structure rt = plain();
    expect_message([&] { rt.calculate(*o); },
                   "Lambertian approximation results not found - must provideoptions argument when initialising "
                   "rt_structure.");
  }
  // Options at construction must carry lambertian_approximation.
  {
    auto o = options(600, 10);
    o->erase("lambertian_approximation");
    // The constructor itself reads the key, so the error comes before any call to calculate.
    EXPECT_THROW(slab(material(1.5), 1e-6, planar_surface(), planar_surface(), Value(o)), core::KeyError);
  }
  // Lookup tables need options, and would have to be saved.
  expect_message([&] { rt_structure({planar_surface()}, {}, {}, air, glass, {}, true); },
                 "Must provide options to pre-compute lookup tables");
  {
    // A front surface with one 70 nm layer of index 2. The same stack is refused when lookup
    // tables are requested and traced when they are not.
    auto coated = std::make_shared<RTSurface>(
        planar_surface().front->points_array(),
        Value(core::make_list({std::make_shared<Layer>(Value(70e-9), Value(material(2.0)))})));
    TexturePair t{coated, planar_surface().rear};
    auto o = options(600, 10);
    EXPECT_THROW(rt_structure({t}, {}, {}, air, glass, Value(o), true, folder), core::NotImplementedError);
    // Without lookup tables the layers are not used at all.
    EXPECT_NO_THROW(rt_structure({t}, {}, {}, air, glass, Value(o), false, folder).calculate(*o));
    // Uncoated surfaces need no table: Fresnel optics everywhere, the project folder made.
    const rt_structure plain_tmm({planar_surface(), planar_surface()}, {glass}, {1e-6}, air, air, Value(o), true, folder);
    // One entry per surface, with 0 standing for Fresnel optics.
    EXPECT_EQ(plain_tmm.tmm_or_fresnel(), (std::vector<int>{0, 0}));
    EXPECT_TRUE(std::filesystem::is_directory(plain_tmm.save_location()));
  }
  // Inconsistent stacks and options.
  EXPECT_THROW(rt_structure({planar_surface()}, {glass}, {1e-6}, air, air), core::ValueError);
  // Checks run in the constructor: a bulk needs a surface on both sides, a width must not be
  // negative, and a bare number is not accepted as a material.
  EXPECT_THROW(rt_structure({planar_surface(), planar_surface()}, {glass}, {-1e-6}, air, air), core::ValueError);
  EXPECT_THROW(rt_structure({planar_surface(), planar_surface()}, {Value(1.5)}, {1e-6}, air, air), core::TypeError);
  struct Bad {
    const char* key;
    Value value;
  };
  // Each value sits just outside what is allowed: grazing incidence at exactly pi/2, zero counts
  // and spacing, medium 3 when the slab has media 0 to 2, and a direction that is neither 1 nor
  // -1.
  const Bad bad[] = {{"theta_in", kPi / 2}, {"n_rays", 0},          {"nx", 0},
                     {"initial_material", 3}, {"initial_direction", 0}, {"depth_spacing_bulk", 0.0}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.key);
    auto o = options(600, 10);
    o->set_item(b.key, b.value);
    rt_structure rt = plain();
    EXPECT_THROW(rt.calculate(*o), core::ValueError);
  }
  {
    auto o = options(600, 10);
    // Both values are valid alone, but together they start a ray above the stack heading away from
    // it.
    o->set_item("initial_material", 0);
    o->set_item("initial_direction", -1);
    rt_structure rt = plain();
    EXPECT_THROW(rt.calculate(*o), core::ValueError);
  }
}

TEST(StackTracer, TrappedLightStopsWithAnError) {
  // A ray inside a lossless planar slab beyond the critical angle never leaves.
  seed(1);
  auto o = options(600, 1);
  o->set_item("initial_material", 1);
  o->set_item("theta_in", 1.2);
  rt_structure rt = slab(material(1.5), 1e-6);
  // At 1.2 rad, past the critical angle of 0.730, both faces reflect totally, and without
  // absorption the intensity never drops to the threshold. Neither normal way of ending a ray can
  // occur, so the tracer has to give up by itself.
  EXPECT_THROW(rt.calculate(*o), core::RuntimeError);
}

}  // namespace
