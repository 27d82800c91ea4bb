// The analytical interface ray tracer and the interface matrices built with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/ray_tracing/ray_tracing.hpp"
#include "lumivar_lite/ray_tracing/rt_internal.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"
#include "lumivar_lite/utilities.hpp"
#include "../support/case_folder.hpp"
#include "../support/materials.hpp"

namespace {

using namespace lumivar;
constexpr double kPi = std::numbers::pi;

// A material with constant n and k over 200 nm .. 2000 nm.
SimpleMaterialPtr material(double n, double k) { return test_support::constant_material(n, k); }

core::Value layer(double width_nm, const SimpleMaterialPtr& m) {
  return std::make_shared<Layer>(core::Value(width_nm * 1e-9), core::Value(m));
}

core::Value wavelengths_nm(std::vector<double> nm) {
  for (double& x : nm) x *= 1e-9;
  return array_value(nm);
}

std::string temp_folder() { return test_support::fresh_case_folder("rt_test"); }

LookupTableSettings no_save() {
  LookupTableSettings s;
  s.save = false;
  s.include_unpol = false;
  return s;
}

// A coated interface between air and a silicon-like substrate, with its
// lookup table and the options it was made with.
struct Interface {
  std::shared_ptr<default_options> opts = make_default_options();
  std::vector<core::Value> layers;
  core::Value above = core::Value(material(1.0, 0.0));
  core::Value below = core::Value(material(3.5, 0.0));
  TMMLookupTable table;
  std::string folder;

  Interface(std::vector<core::Value> coating, std::vector<double> wl_nm = {400, 700, 1000}, std::int64_t n_theta = 6,
            std::int64_t table_angles = 100, const LookupTableSettings& ts = no_save())
      : layers(std::move(coating)), folder(temp_folder()) {
    opts->set_item("wavelength", wavelengths_nm(wl_nm));
    opts->set_item("lookuptable_angles", table_angles);
    opts->set_item("n_theta_bins", n_theta);
    opts->set_item("detailed", true);
    table = make_TMM_lookuptable(layers, above, below, "coat", *opts, folder, ts);
  }

  RTSettings settings(const std::string& side) const {
    RTSettings s;
    s.Fr_or_TMM = 1;
    s.front_or_rear = side;
    s.n_absorbing_layers = layers.size();
    s.save = false;
    s.analytical_approx = true;
    s.lookuptable = &table;
    return s;
  }
  InterfaceMatrixSet rt(const TexturePair& texture, const RTSettings& s) {
    auto group = std::make_shared<RTgroup>(core::Value(core::make_list({texture.to_value()})));
    return RT(core::Value(group), above, below, "surf", *opts, folder, s);
  }
  InterfaceMatrixSet rt(const TexturePair& texture, const std::string& side) { return rt(texture, settings(side)); }
  AngleGrid grid() const { return angle_grid_from_value(opts->get_attr("saved_angle_vector")); }
};

std::vector<core::Value> lossless_coating() { return {layer(75, material(2.0, 0.0)), layer(40, material(1.5, 0.0))}; }
std::vector<core::Value> absorbing_coating() { return {layer(75, material(2.0, 0.05)), layer(40, material(1.5, 0.01))}; }

// Dense (rows, a, b) matrix element.
struct Dense3 {
  NDArray a;
  std::size_t n1, n2;
  explicit Dense3(const COO& m) : a(m.todense()), n1(m.shape()[1]), n2(m.shape()[2]) {}
  double operator()(std::size_t w, std::size_t j, std::size_t i) const { return a.get_double((w * n1 + j) * n2 + i); }
};

double column_total(const InterfaceMatrixSet& m, std::size_t w, std::size_t i) {
  const Dense3 b(m.backscatter), f(m.forwardscatter), a(m.absorption);
  double s = 0;
  for (std::size_t j = 0; j < b.n1; ++j) s += b(w, j, i) + f(w, j, i);
  for (std::size_t l = 0; l < a.n1; ++l) s += a(w, l, i);
  return s;
}

void expect_same_coo(const COO& x, const COO& y, const char* what) {
  EXPECT_EQ(x.shape(), y.shape()) << what;
  EXPECT_EQ(x.coords(), y.coords()) << what;
  EXPECT_EQ(x.data().f64(), y.data().f64()) << what;
}

// Linear interpolation of a table variable (side 1) at a local angle.
double table_at(const TMMLookupTable& t, const char* var, const char* pol, std::size_t row, double a) {
  const auto ang = t[var].coords().find("angle")->data->as_doubles();
  const NDArray v = t[var].loc({{"side", core::Value(std::int64_t{1})}, {"pol", core::Value(pol)}}).to_array();
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(ang.begin(), ang.end(), a) - ang.begin()) - 1;
  const double f = (a - ang[k]) / (ang[k + 1] - ang[k]);
  return (1 - f) * v.get_double(row * ang.size() + k) + f * v.get_double(row * ang.size() + k + 1);
}

// ------------------------------------------------------------ the ray tree

TEST(RayTree, NormalIncidenceOnPyramidsMeetsEveryFacetEqually) {
  const TexturePair pyr = regular_pyramids();
  const RayTree tree = build_ray_tree({0, 0, -1}, *pyr.front, 10, 1 / 3.5);
  std::vector<double> reflected;
  int transmitted = 0;
  for (std::int32_t c : tree.children(0)) {
    const Ray& r = tree.rays[static_cast<std::size_t>(c)];
    if (r.kind == RayKind::Reflected) reflected.push_back(r.normalized_probability);
    if (r.kind == RayKind::Transmitted) ++transmitted;
    EXPECT_NEAR(r.angle_inc, 54.74 * kPi / 180, 1e-12);
  }
  ASSERT_EQ(reflected.size(), 4u);
  for (double w : reflected) EXPECT_NEAR(w, 0.25, 1e-12);
  EXPECT_EQ(transmitted, 4);
  // Every branch ends among the outgoing rays or carries no weight.
  double out = 0;
  for (std::int32_t s : tree.scattered_rays) out += tree.rays[static_cast<std::size_t>(s)].probability;
  EXPECT_GT(out, 1.0);  // each interaction's reflected and transmitted share both carry its weight
  for (const Ray& r : tree.rays)
    if (r.kind == RayKind::Reflected && r.first_child < 0) {
      EXPECT_EQ(r.probability, 0.0);
    }
}

TEST(RayTree, PlanarSurfaceAndUpwardIncidence) {
  const TexturePair flat = planar_surface();
  const RayTree tree = build_ray_tree({std::sin(0.4), 0, -std::cos(0.4)}, *flat.front, 10, 1 / 1.5);
  // One interaction: both facets reflect and transmit, the reflections then escape whole.
  EXPECT_EQ(tree.rays.size(), 1u + 4u + 2u);
  EXPECT_EQ(tree.scattered_rays.size(), 4u);
  for (const Ray& r : tree.rays) EXPECT_LE(r.scatter_history, 1);
  // Light arriving from below does not meet an upward-facing surface.
  EXPECT_THROW(build_ray_tree({0, 0, 1}, *flat.front, 10, 1.0), core::AssertionError);
  EXPECT_THROW(build_ray_tree({0, 0, -1}, *flat.front, -1, 1.0), core::ValueError);
}

TEST(Polarization, IntensityPerRowAndShapes) {
  const Polarization one(Vec3{1, 2, 0}, Vec3{0, 0, 3});
  EXPECT_EQ(one.getIntensity(), std::vector<double>{14});
  const Polarization two(std::vector<double>{1, 0, 0, 0, 1, 0}, std::vector<double>{0, 0, 2, 0, 0, 0});
  EXPECT_EQ(two.getIntensity(), (std::vector<double>{5, 1}));
  EXPECT_THROW(Polarization(std::vector<double>{1, 0}, std::vector<double>{0, 1}), core::ValueError);
  EXPECT_EQ(make_arbitrary_perpendicular_direction({0, 0, -1}), (Vec3{1, 0, 0}));
  EXPECT_EQ(make_arbitrary_perpendicular_direction({0.6, 0.8, 0}), (Vec3{0.8, -0.6, 0}));
}

// ------------------------------------------------------------ facet optics

// A synthetic table with two wavelengths; angle k has R_s = 0.1 k, T_s = 0.5,
// R_p = 0.05 k, T_p = 0.6 and layer absorptance 0.
FacetTables synthetic_tables() {
  FacetTables t;
  t.radian_table = {0.0, 0.5, 1.0, 1.5};
  t.W = 2;
  t.n_abs_layers = 0;
  for (std::size_t k = 0; k < 4; ++k)
    for (double v : {0.1 * static_cast<double>(k), 0.5, 0.05 * static_cast<double>(k), 0.6})
      for (std::size_t w = 0; w < 2; ++w) t.R_T_table.push_back(v);
  return t;
}

// Total internal reflection on a planar surface, decided per wavelength from
// sin(a) Re n_i / Re n_t; the refracted direction exists only when it does at
// the last wavelength.
TEST(FacetOptics, TotalInternalReflectionPerWavelength) {
  const TexturePair flat = planar_surface();
  const AngleGrid grid = make_angle_vector(6, kPi / 2, 0.25);
  const FacetTables tab = synthetic_tables();
  const double a = 0.8;  // between table angles 0.5 and 1.0
  const double f = (a - 0.5) / 0.5;
  const auto lerp = [&](double v1, double v2) { return (1 - f) * v1 + f * v2; };
  const double mean_R = 0.5 * (lerp(0.1, 0.2) + lerp(0.05, 0.1));
  const double mean_RT = 0.5 * (lerp(0.1, 0.2) + 0.5 + lerp(0.05, 0.1) + 0.6);
  struct Case {
    const char* what;
    std::vector<cplx> n_i, n_t;
    std::vector<double> reflected, transmitted;
  };
  const double tir = 0.5 * (0.2 + 0.5 + 0.1 + 0.6);
  const std::vector<Case> cases{
      {"no TIR", {1.0, 1.0}, {1.0, 1.0}, {mean_R, mean_R}, {0.55, 0.55}},
      // wavelength 0 is beyond its critical angle: R + T of the next table angle, nothing transmitted
      {"TIR at the first wavelength", {1.5, 1.0}, {1.0, 1.0}, {tir, mean_R}, {0.0, 0.55}},
      // no refracted direction at the last wavelength: its transmittance is reflected too
      {"TIR at the last wavelength", {1.0, 1.5}, {1.0, 1.0}, {mean_RT, tir}, {0.0, 0.0}},
      // one wavelength in two differential blocks: both blocks are beyond the critical angle
      {"TIR in every block", {1.5}, {1.0}, {tir, tir}, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const RTAnalyticalResult r = RT_analytical({0, a, 0.2}, 2, c.n_i, c.n_t, 10, *flat.front, kPi / 2, grid, 1, 0, tab, 20);
    const NDArray back = r.backscatter.todense(), fwd = r.forwardscatter.todense();
    const std::size_t n = grid.n_a_in();
    for (std::size_t w = 0; w < 2; ++w) {
      double R = 0, T = 0;
      for (std::size_t j = 0; j < n; ++j) {
        R += back.get_double(w * n + j);
        T += fwd.get_double(w * n + j);
      }
      EXPECT_NEAR(R, c.reflected[w], 1e-12) << c.what << " w=" << w;
      EXPECT_NEAR(T, c.transmitted[w], 1e-12) << c.what << " w=" << w;
    }
    // The reflection keeps the polar bin of the incident direction.
    const std::size_t b = grid.polar_bin(a);
    for (std::size_t j = 0; j < n; ++j)
      if (back.get_double(j) != 0) {
        EXPECT_EQ(static_cast<std::size_t>(grid.angle_vector[j].theta_bin), b) << c.what;
      }
  }
}

TEST(FacetOptics, BadInputsAreRefused) {
  const TexturePair flat = planar_surface();
  const AngleGrid grid = make_angle_vector(6, kPi / 2, 0.25);
  const FacetTables tab = synthetic_tables();
  const std::vector<cplx> one{1.0, 1.0};
  EXPECT_THROW(RT_analytical({0, 0.3, 0}, 2, one, one, 10, *flat.front, kPi / 2, grid, 0, 0, tab, 20),
               core::AssertionError);  // Fresnel facets
  EXPECT_THROW(RT_analytical({0, 0.3, 0}, 3, one, one, 10, *flat.front, kPi / 2, grid, 1, 0, tab, 20),
               core::ValueError);  // tables of another wavelength count
  EXPECT_THROW(RT_analytical({0, 0.3, 0}, 2, std::vector<cplx>{1.0}, one, 10, *flat.front, kPi / 2, grid, 1, 0, tab, 20),
               core::ValueError);
  EXPECT_THROW(RT_analytical({0, 0.3, 0}, 2, one, one, 10, *flat.front, kPi / 2, grid, 1, 0, tab, 0), core::ValueError);
  FacetTables bad = tab;
  bad.radian_table = {0.0, 1.0, 0.5, 1.5};
  EXPECT_THROW(RT_analytical({0, 0.3, 0}, 2, one, one, 10, *flat.front, kPi / 2, grid, 1, 0, bad, 20), core::ValueError);
  bad = tab;
  bad.R_T_table.pop_back();
  EXPECT_THROW(RT_analytical({0, 0.3, 0}, 2, one, one, 10, *flat.front, kPi / 2, grid, 1, 0, bad, 20), core::ValueError);
  // Light from below the surface.
  EXPECT_THROW(RT_analytical({0, 2.0, 0}, 2, one, one, 10, *flat.front, kPi / 2, grid, 1, 0, tab, 20),
               core::AssertionError);
}

// ------------------------------------------------------------ interface matrices

struct ConservationCase {
  const char* what;
  bool pyramids;
  bool absorbing;
  const char* side;
  bool random_positions = true;
};

class Conservation : public testing::TestWithParam<ConservationCase> {};

// For lossless media every incoming bin's reflected, transmitted and absorbed
// power sums to 1 at every wavelength; each bin's local angles sum to 1.
TEST_P(Conservation, EveryColumnSumsToOne) {
  const ConservationCase& c = GetParam();
  Interface itf(c.absorbing ? absorbing_coating() : lossless_coating());
  Keywords kw;
  kw.set("random_positions", c.random_positions);
  const InterfaceMatrixSet m = itf.rt(c.pyramids ? regular_pyramids(54.74, true, 1, kw) : planar_surface(), c.side);
  const std::size_t n_in = itf.grid().n_a_in();
  ASSERT_EQ(m.backscatter.shape(), (Shape{3, n_in, n_in}));
  ASSERT_EQ(m.forwardscatter.shape(), (Shape{3, n_in, n_in}));
  ASSERT_EQ(m.absorption.shape(), (Shape{3, 2, n_in}));
  ASSERT_EQ(m.local_angle_mat.shape(), (Shape{n_in, 100}));
  const Dense3 a(m.absorption);
  double absorbed = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    for (std::size_t w = 0; w < 3; ++w) {
      EXPECT_NEAR(column_total(m, w, i), 1.0, 1e-9) << "w=" << w << " bin=" << i;
      absorbed += a(w, 0, i) + a(w, 1, i);
    }
    double s = 0;
    for (std::size_t k = 0; k < 100; ++k) s += m.local_angle_mat.get_double(i * 100 + k);
    EXPECT_NEAR(s, 1.0, 1e-12) << "bin=" << i;
  }
  if (c.absorbing)
    EXPECT_GT(absorbed, 0.0);
  else
    EXPECT_NEAR(absorbed, 0.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, Conservation,
    testing::Values(ConservationCase{"planar_front", false, false, "front"},
                    ConservationCase{"planar_rear", false, true, "rear"},
                    ConservationCase{"pyramids_front_lossless", true, false, "front"},
                    ConservationCase{"pyramids_front_absorbing", true, true, "front"},
                    ConservationCase{"pyramids_rear_absorbing", true, true, "rear"},
                    // from the second interaction on, only the facet opposite the last one is met
                    ConservationCase{"pyramids_fixed_positions", true, true, "front", false}),
    [](const testing::TestParamInfo<ConservationCase>& i) { return std::string(i.param.what); });

// A ray-traced planar surface gives the planar transfer-matrix matrices: the
// same power per outgoing polar ring, and the same absorption.
TEST(InterfaceMatrices, PlanarSurfaceMatchesThePlanarPath) {
  struct Case {
    bool absorbing;
    const char* side;
  };
  for (const Case c : {Case{true, "front"}, Case{false, "front"}, Case{false, "rear"}}) {
    Interface itf(c.absorbing ? absorbing_coating() : lossless_coating());
    const InterfaceMatrixSet rt = itf.rt(planar_surface(), c.side);
    PlanarSettings ps;
    ps.save = false;
    ps.front_or_rear = c.side;
    ps.lookuptable = &itf.table;
    const InterfaceMatrixSet tmm = TMM(itf.layers, itf.above, itf.below, "planar", *itf.opts, itf.folder, ps);
    const AngleGrid g = itf.grid();
    const std::size_t n_in = g.n_a_in(), rings = g.n_polar_bins();
    const Dense3 rb(rt.backscatter), rf(rt.forwardscatter), ra(rt.absorption);
    const Dense3 tb(tmm.backscatter), tf(tmm.forwardscatter), ta(tmm.absorption);
    for (std::size_t w = 0; w < 3; ++w)
      for (std::size_t i = 0; i < n_in; ++i) {
        std::vector<double> r_ring(rings, 0.0), t_ring(rings, 0.0);
        for (std::size_t j = 0; j < n_in; ++j) {
          const auto up = static_cast<std::size_t>(g.angle_vector[j].theta_bin);
          const auto down = static_cast<std::size_t>(g.angle_vector[n_in + j].theta_bin);
          r_ring[up] += rb(w, j, i) - tb(w, j, i);
          t_ring[down] += rf(w, j, i) - tf(w, j, i);
        }
        for (std::size_t p = 0; p < rings; ++p) {
          EXPECT_NEAR(r_ring[p], 0.0, 1e-9) << c.side << " w=" << w << " bin=" << i << " ring=" << p;
          EXPECT_NEAR(t_ring[p], 0.0, 1e-9) << c.side << " w=" << w << " bin=" << i << " ring=" << p;
        }
        for (std::size_t l = 0; l < 2; ++l) EXPECT_NEAR(ra(w, l, i), ta(w, l, i), 1e-9);
      }
    // At normal incidence the reflection lands in row 0 and the transmission in the last row.
    EXPECT_GT(rb(0, 0, 0), 0.0);
    EXPECT_GT(rf(0, n_in - 1, 0), 0.5);
    EXPECT_EQ(rt.local_angle_mat.get_double(0), 1.0);
  }
}

// With a single interaction, the first reflection at 54.74-degree facets
// leaves downward at twice the elevation, in azimuth bin 0 after folding,
// with the facet's unpolarised reflectance at the local angle of 54.74 degrees.
TEST(InterfaceMatrices, PyramidsSendTheFirstReflectionToTheExpectedBin) {
  Interface itf(absorbing_coating());
  RTSettings s = itf.settings("front");
  s.max_interactions = 1;
  const InterfaceMatrixSet m = itf.rt(regular_pyramids(), s);
  const AngleGrid g = itf.grid();
  const std::size_t n_in = g.n_a_in();
  const double e = 54.74 * kPi / 180;
  const std::size_t row = g.row_of(2 * e, 0.0, kPi / 2);
  ASSERT_GE(row, n_in);
  const Dense3 b(m.backscatter), f(m.forwardscatter);
  for (std::size_t w = 0; w < 3; ++w) {
    const double R = 0.5 * (table_at(itf.table, "R", "s", w, e) + table_at(itf.table, "R", "p", w, e));
    EXPECT_NEAR(f(w, row - n_in, 0), R, 1e-9) << "w=" << w;
    for (std::size_t j = 0; j < n_in; ++j) EXPECT_EQ(b(w, j, 0), 0.0);
  }
  // The local angle of every interaction is the facet angle.
  const std::size_t k = static_cast<std::size_t>(e / ((kPi / 2 - 0.001) / 99));
  EXPECT_NEAR(m.local_angle_mat.get_double(k), 1.0, 1e-12);

  // With the full tree the light meets the opposite facet and part of it
  // finally leaves upward.
  const InterfaceMatrixSet full = itf.rt(regular_pyramids(), "front");
  const Dense3 fb(full.backscatter);
  double up = 0;
  for (std::size_t j = 0; j < n_in; ++j) up += fb(0, j, 0);
  EXPECT_GT(up, 0.0);
}

TEST(InterfaceMatrices, ResultsDoNotDependOnTheThreadCount) {
  Interface itf(absorbing_coating());
  RTSettings one = itf.settings("front"), all = itf.settings("front");
  one.num_threads = 1;
  all.num_threads = 0;
  for (const char* side : {"front", "rear"}) {
    one.front_or_rear = all.front_or_rear = side;
    const InterfaceMatrixSet a = itf.rt(regular_pyramids(), one), b = itf.rt(regular_pyramids(), all);
    expect_same_coo(a.backscatter, b.backscatter, side);
    expect_same_coo(a.forwardscatter, b.forwardscatter, side);
    expect_same_coo(a.absorption, b.absorption, side);
    EXPECT_EQ(a.local_angle_mat.f64(), b.local_angle_mat.f64());
  }
}

// Stored values are grouped by wavelength row, as a dense array's non-zeros are.
TEST(InterfaceMatrices, StoredValuesAreInDenseOrder) {
  Interface itf(absorbing_coating());
  const InterfaceMatrixSet m = itf.rt(regular_pyramids(), "front");
  for (const COO* c : {&m.backscatter, &m.forwardscatter, &m.absorption}) {
    const COO ref = COO::from_dense(c->todense());
    expect_same_coo(*c, ref, "order");
  }
}

TEST(InterfaceMatrices, ProgressLinesEveryTenPercent) {
  Interface itf(lossless_coating(), {600}, 30, 20);
  std::string written;
  int flushes = 0;
  itf.opts->set_item("message", "0:Lumivar Server: Doing ray tracing for struct #3 of 5");
  itf.opts->set_item("output_file", core::Value(std::make_shared<TextSink>([&](std::string_view s) { written += s; },
                                                                           [&] { ++flushes; })));
  itf.rt(planar_surface(), "rear");
  ASSERT_EQ(itf.grid().n_a_in(), 136u);
  std::string expected;
  for (int p = 0; p < 100; p += 10)
    expected += "0:Lumivar Server: Doing ray tracing for struct #3 of 5 rear: " + std::to_string(p) + "%\n";
  EXPECT_EQ(written, expected);
  EXPECT_EQ(flushes, 10);

  itf.opts->erase("message");
  EXPECT_THROW(itf.rt(planar_surface(), "front"), core::KeyError);
}

TEST(InterfaceMatrices, OnlyTheIncidenceDirection) {
  Interface itf(absorbing_coating());
  itf.opts->set_item("theta_in", 0.5);
  itf.opts->set_item("phi_in", 2.0);  // beyond the symmetry element
  RTSettings s = itf.settings("front");
  s.only_incidence_angle = true;
  const InterfaceMatrixSet m = itf.rt(regular_pyramids(), s);
  const AngleGrid g = itf.grid();
  const std::size_t n_in = g.n_a_in();
  const std::size_t row = g.row_of(0.5, fold_phi(2.0, kPi / 2), kPi / 2);
  EXPECT_EQ(g.angle_vector[row].theta, 0.5);
  EXPECT_EQ(g.angle_vector[row].phi, 2.0);
  const Dense3 b(m.backscatter), f(m.forwardscatter), a(m.absorption);
  for (std::size_t w = 0; w < 3; ++w)
    for (std::size_t i = 1; i < n_in; ++i) {
      for (std::size_t j = 0; j < n_in; ++j) {
        EXPECT_EQ(b(w, j, i), b(w, j, 0));
        EXPECT_EQ(f(w, j, i), f(w, j, 0));
      }
      for (std::size_t l = 0; l < 2; ++l) EXPECT_EQ(a(w, l, i), a(w, l, 0));
    }
  for (std::size_t i = 1; i < n_in; ++i)
    for (std::size_t k = 0; k < 100; ++k)
      EXPECT_EQ(m.local_angle_mat.get_double(i * 100 + k), m.local_angle_mat.get_double(k));

  // The traced direction is the incidence direction itself.
  RTSettings all = itf.settings("front");
  const InterfaceMatrixSet every = itf.rt(regular_pyramids(), all);  // reuses the saved grid with the replaced row
  const Dense3 eb(every.backscatter);
  for (std::size_t j = 0; j < n_in; ++j) EXPECT_NEAR(eb(0, j, row), b(0, j, 0), 1e-12);
}

// Negative table entries count as 0.
TEST(InterfaceMatrices, NegativeTableEntriesAreZero) {
  Interface neg(absorbing_coating()), zero(absorbing_coating());
  const std::size_t A = 100, rows = 3, n = 2;
  auto& r_neg = *neg.table["R"].data();
  auto& r_zero = *zero.table["R"].data();
  auto& a_neg = *neg.table["Alayer"].data();
  auto& a_zero = *zero.table["Alayer"].data();
  for (std::size_t w = 0; w < rows; ++w)
    for (std::size_t k = 40; k < 60; ++k) {  // side 1, pol s
      r_neg.f64()[w * A + k] = -0.3;
      r_zero.f64()[w * A + k] = 0.0;
      for (std::size_t l = 0; l < n; ++l) {
        a_neg.f64()[(w * A + k) * n + l] = -0.1;
        a_zero.f64()[(w * A + k) * n + l] = 0.0;
      }
    }
  const InterfaceMatrixSet x = neg.rt(regular_pyramids(), "front"), y = zero.rt(regular_pyramids(), "front");
  expect_same_coo(x.backscatter, y.backscatter, "back");
  expect_same_coo(x.absorption, y.absorption, "abs");
}

// One width differential doubles the stacked axis; a table made on a longer
// wavelength list gives each block the tail of its block.
TEST(InterfaceMatrices, DifferentialBlocksAndTheLightTrappingTail) {
  LookupTableSettings ts = no_save();
  ts.width_differentials = {std::nullopt, 2e-9};
  Interface full(absorbing_coating(), {400, 500, 600, 700}, 6, 100, ts);
  Interface tail(absorbing_coating(), {600, 700}, 6, 100, ts);
  full.opts->set_item("wavelength", wavelengths_nm({600, 700}));
  RTSettings sf = full.settings("front"), st = tail.settings("front");
  sf.width_differentials = st.width_differentials = ts.width_differentials;
  const InterfaceMatrixSet a = full.rt(regular_pyramids(), sf), b = tail.rt(regular_pyramids(), st);
  EXPECT_EQ(a.backscatter.shape()[0], 4u);
  EXPECT_EQ(a.absorption.shape()[0], 4u);
  const Dense3 ab(a.backscatter), bb(b.backscatter), aa(a.absorption), ba(b.absorption);
  const std::size_t n_in = full.grid().n_a_in();
  for (std::size_t w = 0; w < 4; ++w)
    for (std::size_t i = 0; i < n_in; ++i) {
      for (std::size_t j = 0; j < n_in; ++j) EXPECT_NEAR(ab(w, j, i), bb(w, j, i), 1e-12);
      for (std::size_t l = 0; l < 2; ++l) EXPECT_NEAR(aa(w, l, i), ba(w, l, i), 1e-12);
    }
  // The blocks differ: the second one is the changed coating.
  EXPECT_NE(aa(0, 1, 0), aa(2, 1, 0));

  // A table whose blocks are shorter than the wavelength list is refused.
  tail.opts->set_item("wavelength", wavelengths_nm({500, 600, 700}));
  EXPECT_THROW(tail.rt(regular_pyramids(), st), core::ValueError);
}

TEST(InterfaceMatrices, FailuresAndTheAbsorptionFile) {
  Interface itf(absorbing_coating());
  const TexturePair pyr = regular_pyramids();
  struct Case {
    const char* what;
    std::function<void(RTSettings&)> change;
  };
  const std::vector<Case> assertion_cases{
      {"no lookup table", [](RTSettings& s) { s.lookuptable = nullptr; }},
      {"Fresnel facets", [](RTSettings& s) { s.Fr_or_TMM = 0; }},
      {"no analytical approximation", [](RTSettings& s) { s.analytical_approx = false; }},
  };
  for (const Case& c : assertion_cases) {
    RTSettings s = itf.settings("front");
    c.change(s);
    EXPECT_THROW(itf.rt(pyr, s), core::AssertionError) << c.what;
  }
  // The grid is stored before the analytical check fails.
  EXPECT_TRUE(itf.opts->contains("saved_angle_vector"));

  RTSettings layers = itf.settings("front");
  layers.n_absorbing_layers = 3;
  EXPECT_THROW(itf.rt(pyr, layers), core::ValueError);
  itf.opts->set_item("lookuptable_angles", 50);
  EXPECT_THROW(itf.rt(pyr, "front"), core::ValueError);
  itf.opts->set_item("lookuptable_angles", 100);

  // Saving writes the absorption matrix; with both files present only overwrite goes on.
  RTSettings save = itf.settings("rear");
  save.save = true;
  const InterfaceMatrixSet m = itf.rt(pyr, save);
  const COO stored = load_npz(itf.folder + "/surfrearA.npz");
  expect_same_coo(stored, m.absorption, "file");
  std::ofstream(itf.folder + "/surfrearRT.npz") << "x";
  EXPECT_THROW(itf.rt(pyr, save), core::AssertionError);
  save.overwrite = true;
  EXPECT_NO_THROW(itf.rt(pyr, save));
}


// ------------------------------------------------------------ local angles

// The local-angle distribution says at which angles the light meets the
// facets. Weighted by the power that arrives at each facet interaction (the
// branch's whole share of its parent, also when part of the reflected ray
// escapes afterwards), it reproduces the tracer's own layer absorption:
// sum over interactions of weight x A(angle) equals the accumulated
// absorptance, before any renormalisation. Weighting by the share that goes
// on to the next facets (probability / parent probability) misses the
// absorption carried by the escaping shares. The coating's table is taken
// unpolarised (s and p replaced by their mean) and one wavelength at a time,
// so that the polarisation and the wavelength mean of the weights drop out.
TEST(LocalAngles, WeightsReproduceTheAccumulatedLayerAbsorption) {
  const std::vector<double> wl{450, 800};
  Interface itf(absorbing_coating(), wl, 6, 100);
  const TexturePair pyr = regular_pyramids();
  const AngleGrid grid = make_angle_vector(6, kPi / 2, 0.25);
  const std::vector<double> angles = itf.table["R"].coords().find("angle")->data->as_doubles();
  const std::size_t A = angles.size(), L = 2;
  const auto mean_sp = [&](const char* var, std::size_t flat) {
    const auto sp = [&](const char* pol) {
      return itf.table[var].loc({{"side", core::Value(std::int64_t{1})}, {"pol", core::Value(pol)}}).to_array().get_double(flat);
    };
    return 0.5 * (sp("s") + sp("p"));
  };
  double worst_other = 0;
  for (std::size_t w = 0; w < wl.size(); ++w) {
    FacetTables tab;
    tab.radian_table = angles;
    tab.W = 1;
    tab.n_abs_layers = L;
    std::vector<std::vector<double>> A_of(L, std::vector<double>(A));
    for (std::size_t k = 0; k < A; ++k) {
      const double R = mean_sp("R", w * A + k), T = mean_sp("T", w * A + k);
      for (double v : {R, T, R, T}) tab.R_T_table.push_back(v);
      for (std::size_t l = 0; l < L; ++l) A_of[l][k] = mean_sp("Alayer", (w * A + k) * L + l);
      for (std::size_t pol = 0; pol < 2; ++pol)
        for (std::size_t l = 0; l < L; ++l) tab.A_table.push_back(A_of[l][k]);
    }
    rt_detail::TraceInput in;
    in.surface = pyr.front.get();
    in.grid = &grid;
    in.phi_sym = kPi / 2;
    in.tables = &tab;
    in.n_ratio = {1.0 / 3.5};
    in.local_axis = lookuptable_angle_axis(static_cast<std::int64_t>(A));
    rt_detail::check_input(in);
    const auto A_at = [&](std::size_t l, double a) {
      const std::size_t k = static_cast<std::size_t>(std::upper_bound(angles.begin(), angles.end(), a) - angles.begin()) - 1;
      if (k + 1 >= A) return A_of[l][A - 1];
      const double f = (a - angles[k]) / (angles[k + 1] - angles[k]);
      return (1 - f) * A_of[l][k] + f * A_of[l][k + 1];
    };
    for (const double theta : {0.0, 0.45, 0.9, 1.3}) {
      SCOPED_TRACE("w=" + std::to_string(w) + " theta=" + std::to_string(theta));
      rt_detail::Workspace ws;
      rt_detail::trace_direction(in, theta, 0.3, ws);
      // The second sweep's order of the reflected rays: level by level,
      // parents in order, children in creation order.
      std::vector<double> onward;  // probability / (normalized_probability x parent probability)
      const RayTree& tree = ws.tree;
      std::vector<std::int32_t> level{0}, next;
      while (!level.empty()) {
        next.clear();
        for (std::int32_t p : level)
          for (std::int32_t c : tree.children(p)) {
            const Ray& ray = tree.rays[static_cast<std::size_t>(c)];
            if (ray.kind == RayKind::Reflected)
              onward.push_back(ray.probability /
                               (ray.normalized_probability * tree.rays[static_cast<std::size_t>(p)].probability));
            if (ray.first_child >= 0) next.push_back(c);
          }
        level.swap(next);
      }
      ASSERT_EQ(onward.size(), ws.local_weight.size());
      for (double x : onward) ASSERT_TRUE(x >= 0 && x <= 1 + 1e-12) << x;
      for (std::size_t l = 0; l < L; ++l) {
        double from_angles = 0, other = 0;
        for (std::size_t i = 0; i < ws.local_weight.size(); ++i) {
          from_angles += ws.local_weight[i] * A_at(l, ws.local_angle[i]);
          other += ws.local_weight[i] * onward[i] * A_at(l, ws.local_angle[i]);
        }
        EXPECT_NEAR(from_angles, ws.absorption[l], 1e-13) << "layer " << l;
        worst_other = std::max(worst_other, std::fabs(other - ws.absorption[l]));
      }
    }
  }
  // The rays do escape part-way here, so the check tells the two weightings apart.
  EXPECT_GT(worst_other, 1e-4);
}

}  // namespace
