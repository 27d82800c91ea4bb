/*
 * Checks optical lookup tables of thin coatings and the angle-binned scattering matrices derived
 * from them. The first tests build a table with make_TMM_lookuptable and compare its R, T, Alayer
 * and Aprof entries, through flat row-major indices, with a reversed stack, the tmm core, a CSV of
 * reference values or Fresnel's formulas. The later ones hand a table to TMM by pointer and sum
 * matrix columns to check that power is conserved. TMM also leaves its angle grid in the options
 * as saved_angle_vector, so a run there affects the next one using the same options. Tables are
 * built with saving off, except where refusal to save is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/transfer_matrix_method/optical_stack.hpp"
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"
#include "lumivar_lite/utilities.hpp"
#include "stack_fixture.hpp"

namespace {

using namespace lumivar;
using namespace stack_test;

// The folder name joins the run's random seed and the current test's name, so repeated calls
// inside one test give the same folder and different tests get different ones. Call it only while
// a test is running, because current_test_info() is null otherwise. Nothing here deletes the
// folder.
std::string temp_folder() {
  const auto p = std::filesystem::temp_directory_path() /
                 ("stack_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(p);
  return p.string();
}

// Two wavelengths keep the tables small enough for indices to be worked out by hand. A test that
// needs other wavelengths overwrites the item afterwards.
std::shared_ptr<State> small_options(std::int64_t angles = 7) {
  auto o = std::make_shared<State>();
  o->set_item("wavelength", array_value(wavelengths_m({400, 700})));
  o->set_item("lookuptable_angles", angles);
  o->set_item("detailed", true);
  return o;
}

// With include_unpol off the pol axis holds "s" and "p", which at() needs for its selection; with
// it on the only label is "u".
LookupTableSettings no_save() {
  LookupTableSettings s;
  s.save = false;
  s.include_unpol = false;
  return s;
}

// Value of a table variable at (side, pol) and flat remaining position.
double at(const TMMLookupTable& t, const char* var, std::int64_t side, const char* pol, std::size_t flat) {
  // Once side and pol are fixed, the remaining axes are read in row-major order. R and T use w * A
  // + a for wavelength row w, angle a and A angles; Alayer uses (w * A + a) * n + l with n layers.
  return t[var].loc({{"side", core::Value(side)}, {"pol", core::Value(pol)}}).to_array().get_double(flat);
}

TEST(LookupTable, DimensionsCoordinatesAndOrder) {
  auto a = material(2.0, 0.05), b = material(1.6, 0.0), c = material(3.0, 0.1);
  auto opts = small_options();
  LookupTableSettings s = no_save();
  // Profile layers are counted from 1, so this asks for the first and the third layer and leaves
  // out the middle one.
  s.prof_layers = {1, 3};
  // The list may be shorter than the coating: the third layer has no entry. The nullopt adds no
  // block either, so the wl axis holds the unchanged stack and one changed stack, 2 x 2 = 4 rows.
  s.width_differentials = {std::nullopt, 2e-9};
  const auto t = make_TMM_lookuptable({layer(50, a), layer(80, b), layer(20, c)}, core::Value(material(1, 0)),
                                      core::Value(material(1.5, 0)), "coat", *opts, temp_folder(), s);
  std::vector<std::string> names;
  for (const auto& [k, v] : t.data_vars()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"R", "T", "Alayer", "Aprof"}));
  EXPECT_EQ(t["R"].dims(), (std::vector<std::string>{"side", "pol", "wl", "angle"}));
  EXPECT_EQ(t["R"].shape(), (Shape{2, 2, 4, 7}));  // two blocks of two wavelengths
  EXPECT_EQ(t["Alayer"].dims(), (std::vector<std::string>{"side", "pol", "wl", "angle", "layer"}));
  EXPECT_EQ(t["Alayer"].shape(), (Shape{2, 2, 4, 7, 3}));
  EXPECT_EQ(t["Aprof"].dims(), (std::vector<std::string>{"pol", "layer", "side", "wl", "angle", "coeff"}));
  // The sizes are 2 polarisations, 2 requested layers, 2 sides, 4 wavelength rows, 7 angles and 6
  // coefficients. Unlike the other variables, side comes third here, so at()'s index formulas do
  // not carry over to raw Aprof data.
  EXPECT_EQ(t["Aprof"].shape(), (Shape{2, 2, 2, 4, 7, 6}));

  // The result of find is dereferenced unchecked, so the coordinate name must exist on that
  // variable.
  const auto coord = [&](const char* var, const char* name) { return *t[var].coords().find(name)->data; };
  EXPECT_EQ(coord("R", "side").as_doubles(), (std::vector<double>{1, -1}));
  EXPECT_EQ(coord("R", "pol").texts(), (std::vector<std::string>{"s", "p"}));
  const auto wl = coord("R", "wl").as_doubles();
  ASSERT_EQ(wl.size(), 4u);
  EXPECT_NEAR(wl[0], 400, 1e-9);
  // Index 3 is the second block's last wavelength. Wavelength values repeat from block to block,
  // so a value alone does not identify a row.
  EXPECT_NEAR(wl[3], 700, 1e-9);
  const auto ang = coord("R", "angle").as_doubles();
  EXPECT_EQ(ang.front(), 0.0);
  // The axis stops 0.001 rad short of grazing incidence.
  EXPECT_DOUBLE_EQ(ang.back(), kPi / 2 - 0.001);
  EXPECT_EQ(coord("Aprof", "layer").as_doubles(), (std::vector<double>{1, 3}));
  EXPECT_EQ(coord("Aprof", "coeff").texts(), (std::vector<std::string>{"A1", "A2", "A3_r", "A3_i", "a1", "a3"}));
  // The dataset keeps the first occurrence of each coordinate.
  EXPECT_EQ(t.coords().find("layer")->data->as_doubles(), (std::vector<double>{1, 2, 3}));

  // Normal incidence: s and p agree; grazing incidence reflects nearly all.
  for (std::int64_t side : {1, -1})
    for (std::size_t row = 0; row < 4; ++row) {
      // With 7 angles a row, row * 7 is normal incidence and row * 7 + 6 the steepest angle: row 2
      // reads entries 14 and 20.
      EXPECT_NEAR(at(t, "R", side, "s", row * 7), at(t, "R", side, "p", row * 7), 1e-12);
      EXPECT_NEAR(at(t, "T", side, "s", row * 7), at(t, "T", side, "p", row * 7), 1e-12);
      EXPECT_GT(at(t, "R", side, "s", row * 7 + 6), 0.9);
    }
}

// The rear side is the reversed coating between swapped media, with its
// layer axes put back into the front's order (including differential blocks).
TEST(LookupTable, RearSideIsTheReversedCoatingBetweenSwappedMedia) {
  auto a = material(2.0, 0.05), b = material(1.6, 0.02), c = material(2.6, 0.1);
  auto air = core::Value(material(1, 0)), glass = core::Value(material(1.5, 0));
  auto opts = small_options();
  LookupTableSettings s = no_save();
  // In a stack of three, layer k becomes layer 4 - k when reversed. Layers 1 and 2 here therefore
  // turn into 3 and 2, which the second table requests in ascending order as {2, 3}.
  s.prof_layers = {1, 2};
  s.width_differentials = {3e-9, std::nullopt, 4e-9};
  const auto t = make_TMM_lookuptable({layer(50, a), layer(80, b), layer(40, c)}, air, glass, "f", *opts, temp_folder(), s);

  LookupTableSettings sr = no_save();
  sr.prof_layers = {2, 3};
  // The thickness changes must be reversed along with the layers, so that 3e-9 still belongs to
  // the 50-thick layer and 4e-9 to the 40-thick one.
  sr.width_differentials = {4e-9, std::nullopt, 3e-9};
  const auto r = make_TMM_lookuptable({layer(40, c), layer(80, b), layer(50, a)}, glass, air, "r", *opts, temp_folder(), sr);

  // Table block order follows the front's layers: block 1 = layer 1's change, block 2 = layer 3's.
  const std::size_t W = 2, A = 7, n = 3;
  for (const char* pol : {"s", "p"})
    for (std::size_t blk = 0; blk < 3; ++blk) {
      // Block 0 is the unchanged stack on both sides. The two changed blocks swap, 1 with 2,
      // because the reversed stack meets the changed layers in the opposite order.
      const std::size_t rblk = blk == 0 ? 0 : 3 - blk;
      for (std::size_t w = 0; w < W; ++w)
        for (std::size_t ang = 0; ang < A; ++ang) {
          // For blk 1, w 0 and ang 3, f is (1 * 2 + 0) * 7 + 3 = 17, while g uses block 2 and is
          // (2 * 2 + 0) * 7 + 3 = 31.
          const std::size_t f = ((blk * W + w) * A + ang), g = ((rblk * W + w) * A + ang);
          EXPECT_NEAR(at(t, "R", -1, pol, f), at(r, "R", 1, pol, g), 1e-12);
          EXPECT_NEAR(at(t, "T", -1, pol, f), at(r, "T", 1, pol, g), 1e-12);
          for (std::size_t l = 0; l < n; ++l)
            EXPECT_NEAR(at(t, "Alayer", -1, pol, f * n + l), at(r, "Alayer", 1, pol, g * n + (n - 1 - l)), 1e-12);
        }
    }
  // Profile coefficients: front layers [1, 2] are the reversed stack's [3, 2].
  const NDArray t_prof = t["Aprof"].to_array(), r_prof = r["Aprof"].to_array();
  const auto& tp = t_prof.f64();
  const auto& rp = r_prof.f64();
  const std::size_t P = 2, rows = 3 * W;
  // Flattens the axes pol, layer, side, wl, angle, coeff in that order. For pol 1, p 0, side 1 and
  // zeros elsewhere the steps are 5, then 5 * 6 = 30, 30 * 7 = 210 and 210 * 6 = 1260.
  auto idx = [&](std::size_t pol, std::size_t p, std::size_t side, std::size_t row, std::size_t ang, std::size_t k) {
    return ((((pol * P + p) * 2 + side) * rows + row) * A + ang) * 6 + k;
  };
  for (std::size_t pol = 0; pol < 2; ++pol)
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t ang = 0; ang < A; ++ang)
        for (std::size_t k = 0; k < 6; ++k) {
          // Side position 1 is the rear of t and position 0 the front of r; 1 - p undoes the
          // reversal of the two profile layers. Only row 0 is compared, that is the first
          // wavelength of the unchanged stack.
          const double x = tp[idx(pol, p, 1, 0, ang, k)], y = rp[idx(pol, 1 - p, 0, 0, ang, k)];
          EXPECT_NEAR(x, y, 1e-12 + 1e-9 * std::fabs(x));
        }
}

// Every entry of a coherent table against the step-by-step core on each
// side's stack: coh_tmm on the flat angle x wavelength layout, then
// absorp_in_each_layer and AbsorpAnalyticFn::fill_in.
TEST(LookupTable, CoherentTableMatchesTheCoreRunsEntryByEntry) {
  const std::vector<core::Value> layers{layer(50, material(2.0, 0.05, 1.8, 0.0)), layer(80, material(1.45, 0.0)),
                                        layer(35, material(3.2, 0.3, 2.9, 0.02))};
  const core::Value air(material(1, 0)), substrate(material(3.8, 0.02, 3.5, 0.001));
  auto opts = small_options(9);
  opts->set_item("wavelength", array_value(wavelengths_m({350, 520, 800, 1150})));
  LookupTableSettings s = no_save();
  s.prof_layers = {1, 3};
  // The changed blocks are layer 1 and layer 3, the latter with a negative change. Together with
  // the unchanged stack that makes the B = 3 blocks used below.
  s.width_differentials = {2e-9, std::nullopt, -1e-9};
  const auto t = make_TMM_lookuptable(layers, air, substrate, "coat", *opts, temp_folder(), s);

  const std::vector<double> wl{350, 520, 800, 1150};
  const std::vector<double> angles = lookuptable_angle_axis(9);
  const std::size_t W = wl.size(), A = angles.size(), n = 3, B = 3, P = 2;
  std::vector<tmm::cd> th;
  std::vector<double> lam;
  // The core receives one flat list with angle as the outer loop and wavelength as the inner one,
  // the opposite nesting to the table's wl, angle axes. Swapping these loops would break both the
  // e % W lookup and the e index below.
  for (double a : angles)
    for (double l : wl) {
      th.push_back(a);
      lam.push_back(l);
    }
  const NDArray prof = t["Aprof"].to_array();
  // The tolerance is relative to the expected value but never falls below 1e-12 * scale, so that
  // entries near zero are not held to an impossible relative precision.
  auto close = [](double got, double want, double scale) {
    return std::fabs(got - want) <= 1e-12 * std::max({std::fabs(want), scale});
  };
  for (std::size_t si = 0; si < 2; ++si) {
    const bool rear = si == 1;
    std::vector<core::Value> side_layers = layers;
    if (rear) std::reverse(side_layers.begin(), side_layers.end());
    // The exit medium is passed before the incidence medium: the front, lit from air, passes
    // substrate and then air. Layers and media must be swapped together to describe the rear.
    const OptiStack stack(side_layers, false, rear ? air : substrate, rear ? substrate : air);
    const auto idx = stack.get_indices(wl);
    tmm::CTable n_list(idx.size(), A * W);
    // n_list has one row per medium of the stack and one column per flat entry. Wavelength runs
    // fastest in that list, so e % W picks it: with W = 4, entry 7 uses wavelength 3.
    for (std::size_t m = 0; m < idx.size(); ++m)
      for (std::size_t e = 0; e < A * W; ++e) n_list(m, e) = idx[m][e % W];
    tmm::WidthDifferentials wd = s.width_differentials;
    if (rear) std::reverse(wd.begin(), wd.end());
    // Reversal turns layers 1 and 3 into 3 and 1, which is the same set in ascending order. The
    // request does not change, but the position of each layer does, and pt below corrects for
    // that.
    const std::vector<std::size_t> prof_side = rear ? std::vector<std::size_t>{1, 3} : s.prof_layers;
    for (std::size_t pi = 0; pi < 2; ++pi) {
      const char* pol = pi == 0 ? "s" : "p";
      const tmm::CohTmmResult ref = tmm::coh_tmm(pol, n_list, stack.get_widths(), th, lam, true, wd, {}, 1);
      const tmm::RTable absorbed = tmm::absorp_in_each_layer(ref, 1);
      tmm::AbsorpAnalyticFn fn;
      fn.fill_in(ref, prof_side);
      for (std::size_t b = 0; b < B; ++b) {
        const std::size_t tb = rear && b > 0 ? B - b : b;  // the rear's width blocks in the front's order
        for (std::size_t a = 0; a < A; ++a)
          for (std::size_t w = 0; w < W; ++w) {
            // For the rear with b 1, a 2 and w 3, e is (1 * 9 + 2) * 4 + 3 = 47. The matching
            // table block is tb = 2, so f is (2 * 4 + 3) * 9 + 2 = 101.
            const std::size_t e = (b * A + a) * W + w, f = (tb * W + w) * A + a;
            const std::int64_t side = rear ? -1 : 1;
            // The core's value is clamped at zero before comparing, so a slightly negative R or T
            // from rounding corresponds to 0 in the table.
            EXPECT_TRUE(close(at(t, "R", side, pol, f), std::max(ref.R[e], 0.0), 1.0)) << e;
            EXPECT_TRUE(close(at(t, "T", side, pol, f), std::max(ref.T[e], 0.0), 1.0)) << e;
            for (std::size_t l = 0; l < n; ++l) {
              const std::size_t lt = rear ? n - 1 - l : l;
              // Row 0 of the core's absorption belongs to the incidence medium, so layer l is
              // found at l + 1.
              EXPECT_TRUE(close(at(t, "Alayer", side, pol, f * n + lt), absorbed(l + 1, e), 1.0)) << e;
            }
            for (std::size_t p = 0; p < P; ++p) {
              const std::size_t pt = rear ? P - 1 - p : p;
              const double want[6] = {fn.A1(p, e), fn.A2(p, e), fn.A3(p, e).real(),
                                      fn.A3(p, e).imag(), fn.a1(p, e), fn.a3(p, e)};
              // The four A terms share the size of the largest as their scale, since one of them
              // can be tiny beside the others and carry their rounding error. The exponents a1 and
              // a3 are judged by their own size with a floor of 1e-6.
              const double scale = std::max({fn.A1(p, e), fn.A2(p, e), std::abs(fn.A3(p, e)), 1e-6});
              const std::size_t base = ((((pi * P + pt) * 2 + si) * B * W + tb * W + w) * A + a) * 6;
              for (std::size_t k = 0; k < 6; ++k)
                EXPECT_TRUE(close(prof.get_double(base + k), want[k], k < 4 ? scale : 1e-6)) << e << " " << k;
            }
          }
      }
    }
  }
}

// Coatings between air (front) and a lossless wafer of index 3.5, whose rear
// side (from the wafer into air) lies beyond the critical angle for most of
// the table's angles.
struct RearCase {
  const char* name;
  std::vector<core::Value> layers;
};
// The names are the keys by which the CSV's first column finds its table, so they must match the
// data file exactly.
std::vector<RearCase> rear_cases() {
  return {{"nitride", {layer(75, material(2.0, 0.01))}},
          {"tco_absorber", {layer(80, material(1.9, 0.05)), layer(12, material(4.5, 0.5))}}};
}

// Light from the rear goes from index 3.5 into 1.0, which puts the critical angle at asin(1 /
// 3.5), about 16.6 degrees. air_k sets the absorption of the front medium, which is the exit
// medium for that side.
TMMLookupTable rear_table(const std::vector<core::Value>& layers, double air_k) {
  auto opts = small_options(40);
  opts->set_item("wavelength", array_value(wavelengths_m({400, 700, 1100})));
  return make_TMM_lookuptable(layers, core::Value(material(1.0, air_k)), core::Value(material(3.5, 0.0)), "rear",
                              *opts, temp_folder(), no_save());
}

// The fixture is a textbook transfer-matrix evaluation of the reversed stacks
// (tests/data/tmm/make_exit_branch_fixture.py).
TEST(LookupTable, RearSideBeyondTheCriticalAngleMatchesATextbookEvaluation) {
  std::ifstream in(std::string(LUMIVAR_TEST_DATA) + "/tmm/exit_branch_rear.csv");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  // The first line is the header and is dropped.
  std::getline(in, line);
  std::map<std::string, TMMLookupTable> tables;
  for (const RearCase& c : rear_cases()) tables.emplace(c.name, rear_table(c.layers, 0.0));
  const std::vector<double> wls{400, 700, 1100};
  std::size_t rows = 0, beyond = 0;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::vector<std::string> f;
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    // The columns are case, wavelength, polarisation, angle index, angle, R, T and then one
    // absorption per layer. Eight fields is the minimum, for one layer; nine fields give n = 2.
    ASSERT_GE(f.size(), 8u);
    const TMMLookupTable& t = tables.at(f[0]);
    const std::size_t w = static_cast<std::size_t>(std::find(wls.begin(), wls.end(), std::stod(f[1])) - wls.begin());
    const std::size_t a = std::stoul(f[3]), n = f.size() - 7, flat = w * 40 + a;
    const char* pol = f[2] == "s" ? "s" : "p";
    SCOPED_TRACE(line);
    // Comparing the stored angle with the table's axis shows that the angle index means the same
    // in both before the optical values are compared.
    EXPECT_NEAR(std::stod(f[4]), t["R"].coords().find("angle")->data->as_doubles().at(a), 1e-15);
    EXPECT_NEAR(at(t, "R", -1, pol, flat), std::stod(f[5]), 1e-10);
    EXPECT_NEAR(at(t, "T", -1, pol, flat), std::stod(f[6]), 1e-10);
    for (std::size_t l = 0; l < n; ++l) EXPECT_NEAR(at(t, "Alayer", -1, pol, flat * n + l), std::stod(f[7 + l]), 1e-10);
    ++rows;
    beyond += 3.5 * std::sin(std::stod(f[4])) > 1.0;
  }
  // 2 coatings x 3 wavelengths x 2 polarisations x 40 angles make 480 rows, so a truncated file
  // fails here instead of passing with fewer checks.
  EXPECT_EQ(rows, 480u);
  // On the evenly spaced axis, angle indices 8 to 39 exceed the critical angle. That is 32 of 40,
  // or 384 of the 480 rows.
  EXPECT_GT(beyond, 300u);
}

// An exit medium of k = 0 and of k = 1e-12 give the same rear side: the wave
// in air decays in both.
TEST(LookupTable, LosslessAndBarelyAbsorbingExitGiveTheSameRearSide) {
  for (const RearCase& c : rear_cases()) {
    SCOPED_TRACE(c.name);
    // With k = 0 the squared cosine in the exit medium is a negative real number beyond the
    // critical angle, where both square roots are equally valid numerically and one describes a
    // growing wave. A tiny k removes the tie, so agreement shows that the decaying root was taken.
    const TMMLookupTable a = rear_table(c.layers, 0.0), b = rear_table(c.layers, 1e-12);
    const std::size_t n = c.layers.size();
    for (const char* pol : {"s", "p"})
      for (std::size_t flat = 0; flat < 3 * 40; ++flat) {
        EXPECT_NEAR(at(a, "R", -1, pol, flat), at(b, "R", -1, pol, flat), 1e-9);
        EXPECT_NEAR(at(a, "T", -1, pol, flat), at(b, "T", -1, pol, flat), 1e-9);
        for (std::size_t l = 0; l < n; ++l)
          EXPECT_NEAR(at(a, "Alayer", -1, pol, flat * n + l), at(b, "Alayer", -1, pol, flat * n + l), 1e-9);
      }
  }
}

TEST(LookupTable, WithoutLayersTheTableIsTheBareInterface) {
  auto opts = small_options();
  const auto t = make_TMM_lookuptable({}, core::Value(material(1, 0)), core::Value(material(1.5, 0)), "bare", *opts,
                                      temp_folder(), no_save());
  // Without layers the layer axis stays in place with length 0, so code that reads the dimensions
  // needs no special case.
  EXPECT_EQ(t["Alayer"].shape(), (Shape{2, 2, 2, 7, 0}));
  const auto ang = t["R"].coords().find("angle")->data->as_doubles();
  for (std::int64_t side : {1, -1})
    for (std::size_t a = 0; a < ang.size(); ++a) {
      const double n1 = side == 1 ? 1.0 : 1.5, n2 = side == 1 ? 1.5 : 1.0;
      const std::complex<double> c1 = std::cos(ang[a]);
      // The complex square root keeps the formula valid beyond the critical angle. From the 1.5
      // side that starts near 41.8 degrees: c2 turns imaginary, numerator and denominator have
      // equal size, and Rs and Rp become 1.
      const std::complex<double> c2 = std::sqrt(std::complex<double>(1.0 - std::pow(n1 / n2 * std::sin(ang[a]), 2)));
      const double Rs = std::norm((n1 * c1 - n2 * c2) / (n1 * c1 + n2 * c2));
      const double Rp = std::norm((n2 * c1 - n1 * c2) / (n2 * c1 + n1 * c2));
      for (std::size_t w = 0; w < 2; ++w) {
        EXPECT_NEAR(at(t, "R", side, "s", w * 7 + a), Rs, 1e-12);
        EXPECT_NEAR(at(t, "R", side, "p", w * 7 + a), Rp, 1e-12);
        // Both media are lossless and there is no film to absorb, so whatever is not reflected
        // must be transmitted.
        EXPECT_NEAR(at(t, "T", side, "s", w * 7 + a), 1 - Rs, 1e-12);
        EXPECT_NEAR(at(t, "T", side, "p", w * 7 + a), 1 - Rp, 1e-12);
      }
    }
}

TEST(LookupTable, UnpolarisedTableHoldsOnlyTheMean) {
  auto opts = small_options();
  LookupTableSettings s = no_save();
  s.include_unpol = true;
  s.prof_layers = {1};
  const std::vector<core::Value> layers{layer(60, material(2.0, 0.1))};
  const auto u = make_TMM_lookuptable(layers, core::Value(material(1, 0)), core::Value(material(1.5, 0)), "u", *opts,
                                      temp_folder(), s);
  s.include_unpol = false;
  const auto sp = make_TMM_lookuptable(layers, core::Value(material(1, 0)), core::Value(material(1.5, 0)), "u", *opts,
                                       temp_folder(), s);
  // The pol axis is kept with length 1 and comes first in each of the four variables.
  for (const char* var : {"R", "T", "Alayer", "Aprof"}) {
    EXPECT_EQ(u[var].dims().front(), "pol") << var;
    EXPECT_EQ(u[var].shape().front(), 1u) << var;
    EXPECT_EQ(u[var].coords().find("pol")->data->texts(), (std::vector<std::string>{"u"})) << var;
  }
  // Flat entry 3 of the unpolarised table is front side, first wavelength, fourth angle, the same
  // place that at() reads with side 1 and index 3.
  EXPECT_NEAR(u["R"].to_array().get_double(3),
              0.5 * (at(sp, "R", 1, "s", 3) + at(sp, "R", 1, "p", 3)), 1e-15);
  // TMM cannot work from a table that holds only the mean: the call ends in a KeyError rather than
  // falling back to "u".
  EXPECT_THROW(
      {
        PlanarSettings ps;
        ps.lookuptable = &u;
        auto o = make_default_options();
        o->set_item("wavelength", array_value(wavelengths_m({400, 700})));
        o->set_item("lookuptable_angles", 7);
        TMM(layers, core::Value(material(1, 0)), core::Value(material(1.5, 0)), "u", *o, temp_folder(), ps);
      },
      core::KeyError);
}

TEST(LookupTable, ProgressLinesSavingAndStoredFiles) {
  std::string written;
  int flushes = 0;
  auto opts = small_options(3);
  opts->set_item("message", "0:Lumivar Server: Making lookup table for struct #1 of 2");
  // The sink takes a write callback and a flush callback. Both capture locals by reference, and
  // those are declared before opts so that they outlive it.
  opts->set_item("output_file",
                 core::Value(std::make_shared<TextSink>([&](std::string_view s) { written += s; }, [&] { ++flushes; })));
  const std::string folder = temp_folder();
  const std::vector<core::Value> layers{layer(60, material(2.0, 0.1))};
  make_TMM_lookuptable(layers, {}, {}, "p", *opts, folder, no_save());
  EXPECT_EQ(written,
            "0:Lumivar Server: Making lookup table for struct #1 of 2 front\n"
            "0:Lumivar Server: Making lookup table for struct #1 of 2 rear\n");
  // Each of the two progress lines is flushed, so a reader of the output sees it before the work
  // on that side is finished.
  EXPECT_EQ(flushes, 2);

  // Saving fails before any work: no progress line is written.
  written.clear();
  LookupTableSettings save = no_save();
  save.save = true;
  EXPECT_THROW(make_TMM_lookuptable(layers, {}, {}, "p", *opts, folder, save), core::NotImplementedError);
  EXPECT_EQ(written, "");

  // An existing stored table of that name stops the call unless overwriting.
  std::ofstream(folder + "/p.nc") << "x";
  EXPECT_THROW(make_TMM_lookuptable(layers, {}, {}, "p", *opts, folder, no_save()), core::AssertionError);
  EXPECT_EQ(written, "");
  LookupTableSettings over = no_save();
  over.overwrite = true;
  EXPECT_NO_THROW(make_TMM_lookuptable(layers, {}, {}, "p", *opts, folder, over));
}

// ------------------------------------------------------------ planar matrices

struct PlanarCase : testing::Test {
  // Every test gets its own options and table. The first film absorbs and the media on both sides
  // do not, so the power balance needs reflection, transmission and film absorption. The table is
  // built in SetUp from the same layers, media and options that run() passes on.
  std::shared_ptr<default_options> opts = make_default_options();
  std::vector<core::Value> layers{layer(70, material(2.0, 0.03)), layer(30, material(1.5, 0.0))};
  core::Value air = core::Value(material(1.0, 0.0));
  core::Value glass = core::Value(material(1.5, 0.0));
  TMMLookupTable table;

  void SetUp() override {
    opts->set_item("wavelength", array_value(wavelengths_m({400, 600, 900})));
    opts->set_item("lookuptable_angles", 200);
    opts->set_item("n_theta_bins", 10);
    opts->set_item("detailed", true);
    table = make_TMM_lookuptable(layers, air, glass, "planar", *opts, temp_folder(), no_save());
  }
  // Passes the table by address, so it must stay alive during the call. The run also stores its
  // angle grid in opts, where the tests read it back or let a second run pick it up.
  InterfaceMatrixSet run(const std::string& side, bool only_incidence = false) {
    PlanarSettings s;
    s.save = false;
    s.front_or_rear = side;
    s.lookuptable = &table;
    s.only_incidence_angle = only_incidence;
    return TMM(layers, air, glass, "planar", *opts, temp_folder(), s);
  }
};

TEST_F(PlanarCase, EveryColumnConservesPowerForLosslessMedia) {
  for (const char* side : {"front", "rear"}) {
    const InterfaceMatrixSet m = run(side);
    const NDArray b = m.backscatter.todense(), f = m.forwardscatter.todense(), a = m.absorption.todense();
    const std::size_t rows = b.shape()[0], n_in = b.shape()[1], nl = a.shape()[1];
    ASSERT_EQ(rows, 3u);
    ASSERT_EQ(nl, 2u);
    for (std::size_t w = 0; w < rows; ++w)
      for (std::size_t i = 0; i < n_in; ++i) {
        double sum = 0;
        // The matrices are indexed wavelength, outgoing bin, incoming bin. Fixing i and summing
        // over j follows the power that arrives in bin i to wherever it leaves.
        for (std::size_t j = 0; j < n_in; ++j)
          sum += b.get_double((w * n_in + j) * n_in + i) + f.get_double((w * n_in + j) * n_in + i);
        // Absorption is indexed wavelength, layer, incoming bin, so its stride is nl and not n_in.
        for (std::size_t l = 0; l < nl; ++l) sum += a.get_double((w * nl + l) * n_in + i);
        EXPECT_NEAR(sum, 1.0, 1e-9) << side << " w=" << w << " bin=" << i;
      }
    const NDArray& loc = m.local_angle_mat;
    EXPECT_EQ(loc.shape(), (Shape{n_in, 200}));
    for (std::size_t i = 0; i < n_in; ++i) {
      double s = 0;
      for (std::size_t k = 0; k < 200; ++k) s += loc.get_double(i * 200 + k);
      // Each incoming bin spreads a total weight of 1 over the table's 200 angles; the comparison
      // is exact, with no tolerance for rounding.
      EXPECT_EQ(s, 1.0);
    }
  }
}

TEST_F(PlanarCase, NormalIncidenceReflectsIntoBinZeroAndTransmitsStraightDown) {
  const InterfaceMatrixSet m = run("front");
  const AngleGrid grid = angle_grid_from_value(opts->get_attr("saved_angle_vector"));
  const std::size_t n_in = grid.n_a_in();
  const NDArray b = m.backscatter.todense(), f = m.forwardscatter.todense();
  for (std::size_t w = 0; w < 3; ++w) {
    EXPECT_GT(b.get_double((w * n_in + 0) * n_in + 0), 0.0);
    // The grid's last row points straight down. Forward scattering counts its rows from the first
    // downward one, which is grid row n_in, hence the subtraction. Column 0 is normal incidence.
    EXPECT_GT(f.get_double((w * n_in + (grid.n_rows() - 1 - n_in)) * n_in + 0), 0.5);
  }
}

TEST_F(PlanarCase, NoTransmissionBeyondTheCriticalAngle) {
  const InterfaceMatrixSet m = run("rear");  // from glass into air
  const AngleGrid grid = angle_grid_from_value(opts->get_attr("saved_angle_vector"));
  const std::size_t n_in = grid.n_a_in();
  const NDArray f = m.forwardscatter.todense(), b = m.backscatter.todense(), a = m.absorption.todense();
  int beyond = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    // Going from index 1.5 into 1.0, bins up to about 41.8 degrees can still transmit and are
    // skipped.
    if (std::sin(grid.angle_vector[i].theta) * 1.5 <= 1.0) continue;
    ++beyond;
    for (std::size_t w = 0; w < 3; ++w) {
      double t = 0, r = 0;
      for (std::size_t j = 0; j < n_in; ++j) {
        t += f.get_double((w * n_in + j) * n_in + i);
        r += b.get_double((w * n_in + j) * n_in + i);
      }
      const double absorbed = a.get_double((w * 2 + 0) * n_in + i) + a.get_double((w * 2 + 1) * n_in + i);
      // Transmission must be exactly zero, not merely small, because no outgoing direction exists
      // for these bins.
      EXPECT_EQ(t, 0.0);
      EXPECT_NEAR(r + absorbed, 1.0, 1e-9);  // the coating's evanescent absorption is the only loss
      EXPECT_GT(r, 0.7);  // the absorbing film takes part of the decaying wave's power
    }
  }
  // Fails if no bin lay beyond the critical angle, since the loop would then have checked nothing.
  EXPECT_GT(beyond, 0);
}

// The incidence bin is found with the azimuth folded into the symmetry
// element; the row keeps the azimuth as given.
TEST_F(PlanarCase, IncidenceDirectionBeyondTheFirstAzimuthRangeIsFolded) {
  opts->set_item("theta_in", 0.6);
  opts->set_item("phi_in", 2.0);  // beyond phi_symmetry = pi/2
  // This run writes theta_in and phi_in into the matching row of the grid and saves it in opts,
  // which is why the grid is read only afterwards.
  run("front", true);
  const AngleGrid grid = angle_grid_from_value(opts->get_attr("saved_angle_vector"));
  // An untouched grid built with the same 10 polar bins serves as the reference for finding the
  // row and for showing that the other rows kept their theta.
  const AngleGrid fresh = make_angle_vector(10, kPi / 2, 0.25);
  const std::size_t row = fresh.row_of(0.6, fold_phi(2.0, kPi / 2), kPi / 2);
  EXPECT_EQ(grid.angle_vector[row].theta_bin, fresh.angle_vector[row].theta_bin);
  EXPECT_EQ(grid.angle_vector[row].theta, 0.6);
  EXPECT_EQ(grid.angle_vector[row].phi, 2.0);
  for (std::size_t r = 0; r < grid.n_rows(); ++r)
    if (r != row) {
      EXPECT_EQ(grid.angle_vector[r].theta, fresh.angle_vector[r].theta);
    }

  // The replaced bin is interpolated at theta_in, also from the saved grid.
  const InterfaceMatrixSet again = run("front");
  const NDArray b = again.backscatter.todense();
  const std::size_t n_in = grid.n_a_in();
  double r_bin = 0;
  // Sums the outgoing bins of one incoming column at the first wavelength, which gives the total
  // reflectance of the replaced bin.
  for (std::size_t j = 0; j < n_in; ++j) r_bin += b.get_double((0 * n_in + j) * n_in + row);
  const auto angles = table["R"].coords().find("angle")->data->as_doubles();
  // upper_bound finds the first table angle above 0.6 and the step back gives the last one not
  // above it. With 200 angles the spacing is about 0.00789, so k is 76 and f about 0.06.
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(angles.begin(), angles.end(), 0.6) - angles.begin()) - 1;
  const double f = (0.6 - angles[k]) / (angles[k + 1] - angles[k]);
  auto R_at = [&](const char* pol, std::size_t kk) { return at(table, "R", 1, pol, kk); };
  // Interpolates linearly in angle for each polarisation and then takes the mean of s and p. The
  // index kk alone is enough because the first wavelength starts at flat position 0.
  const double expected = 0.5 * ((1 - f) * R_at("s", k) + f * R_at("s", k + 1) + (1 - f) * R_at("p", k) + f * R_at("p", k + 1));
  EXPECT_NEAR(r_bin, expected, 1e-12);
}

}  // namespace

namespace {

// Beyond the critical angle a bin has no transmitted direction, and whatever
// transmittance the interpolated table still gives it is reflected. The
// critical angle is put between a bin's lower table angle and its centre,
// where interpolation from below leaves some transmittance; an absorbing exit
// medium takes power beyond the critical angle too. Every column conserves.
TEST(PlanarMatrices, ColumnsConserveWhereTheCriticalAngleFallsInsideATableStep) {
  auto opts = make_default_options();
  opts->set_item("wavelength", array_value(wavelengths_m({500, 1000})));
  opts->set_item("lookuptable_angles", 40);
  opts->set_item("n_theta_bins", 8);
  opts->set_item("detailed", true);
  const AngleGrid grid = make_angle_vector(8, kPi / 2, 0.25);
  // Must equal the angle axis of the table built below with 40 angles, since the exit indices are
  // placed between its points.
  const auto angles = core::linspace(0.0, kPi / 2 - 0.001, 40);
  // For each upper polar bin p > 0, the table angle just below its centre.
  std::vector<double> exits;
  for (std::size_t p = 1; p < grid.n_a_in() && exits.size() < 4; p += 3) {
    const double centre = grid.angle_vector[static_cast<std::size_t>(grid.theta_first_index[p])].theta;
    // A centre at or past 90 degrees belongs to the downward half of the grid, so the search ends
    // there.
    if (centre >= kPi / 2) break;
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(angles.begin(), angles.end(), centre) - angles.begin()) - 1;
    // An exit index of 3.5 * sin(x) puts the critical angle at x, here midway between table angle
    // and centre. For a table angle of 0.322 and a centre of 0.350, x is 0.336 and the index about
    // 1.154. Gaps of 1e-3 or less leave too little room and are passed over.
    if (centre - angles[k] > 1e-3) exits.push_back(3.5 * std::sin(0.5 * (angles[k] + centre)));
  }
  // At least three such bins must turn up, otherwise the test would hardly touch the situation it
  // is about.
  ASSERT_GE(exits.size(), 3u);
  // Real and imaginary index of the exit medium, then the film's absorption. The incidence medium
  // is 3.5 without loss in each case.
  struct Case {
    double n_exit, k_exit, k_film;
  };
  std::vector<Case> cases;
  for (double n : exits) cases.push_back({n, 0.0, 0.0});
  cases.push_back({1.9, 0.02, 0.0});   // absorbing exit
  cases.push_back({1.2, 0.0, 0.05});   // absorbing film
  for (const Case c : cases) {
    SCOPED_TRACE(std::to_string(c.n_exit) + " " + std::to_string(c.k_exit) + " " + std::to_string(c.k_film));
    const std::vector<core::Value> layers{layer(60, material(1.9, c.k_film))};
    const core::Value from(material(3.5, 0.0)), into(material(c.n_exit, c.k_exit));
    const std::string folder = temp_folder();
    // The options are shared by the cases, and a saved grid would be picked up by the next TMM
    // call. Erasing it makes each case start without the previous one's grid.
    opts->erase("saved_angle_vector");
    // The table name and folder repeat from case to case. That works only because nothing is
    // saved: a stored table of that name would stop the next call.
    const TMMLookupTable table = make_TMM_lookuptable(layers, from, into, "tir", *opts, folder, no_save());
    PlanarSettings s;
    s.save = false;
    s.lookuptable = &table;
    const InterfaceMatrixSet m = TMM(layers, from, into, "tir", *opts, folder, s);
    const std::size_t n_in = grid.n_a_in();
    const NDArray b = m.backscatter.todense(), f = m.forwardscatter.todense(), a = m.absorption.todense();
    int beyond = 0;
    for (std::size_t w = 0; w < 2; ++w)
      for (std::size_t i = 0; i < n_in; ++i) {
        // With a single film the layer stride is 1, so the absorption index shrinks to w * n_in +
        // i.
        double sum = a.get_double(w * n_in + i), t = 0;
        for (std::size_t j = 0; j < n_in; ++j) {
          sum += b.get_double((w * n_in + j) * n_in + i);
          t += f.get_double((w * n_in + j) * n_in + i);
        }
        EXPECT_NEAR(sum + t, 1.0, 1e-12) << "w=" << w << " bin=" << i;
        // Only the real part of the exit index decides what lies beyond the critical angle. For
        // the absorbing exit of 1.9 that is about 32.9 degrees, and transmission must be zero
        // above it there too.
        if (3.5 / c.n_exit * std::sin(grid.angle_vector[i].theta) > 1.0) {
          ++beyond;
          EXPECT_EQ(t, 0.0);
        }
      }
    EXPECT_GT(beyond, 0);
  }
}

}  // namespace
