/*
 * Checks the incident light vector, the mirroring of angle bins and the pass-by-pass matrix
 * multiplication against power balances, closed forms and exact counts. Apart from the mirroring
 * test, the tests build interface matrices by hand with ideal_set from chosen reflectances and
 * transmittances, put them into a structure with store, and pass it with an options state to
 * calculate_RAT, so the expected numbers follow from the inputs. The store call has to come first,
 * and its wavelengths have to fit those in the options: a structure without matrices, or with
 * matrices for another number of wavelengths, ends in a ValueError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "core/errors.hpp"
#include "mf_fixture.hpp"

namespace {

using namespace mf_test;

// ------------------------------------------------------------ incident vector and bin reversal

TEST(IncidentVector, BeamsAndDistributions) {
  const AngleGrid grid = make_angle_vector(4, kPi / 2, 0.25);
  const std::size_t n = grid.n_a_in();
  // A direction in a polar bin with several azimuths.
  std::size_t multi = 0;
  while (grid.N_azimuths[multi] < 2) ++multi;
  // The search above has no upper bound, so it relies on the grid holding a polar bin with at
  // least two azimuths.
  const double th = grid.angle_vector[grid.theta_first_index[multi]].theta;
  const std::size_t first = static_cast<std::size_t>(grid.theta_first_index[multi]);

  // The arguments 4, 0.25 and kPi / 2 repeat those the grid was made with; otherwise `first` would
  // index a different set of bins. The result is row-major with one row of n bins per wavelength,
  // so n + first is the same bin at the second wavelength.
  const NDArray at0 = make_v0(th, 0.0, 2, 4, 0.25, kPi / 2);
  ASSERT_EQ(at0.shape(), (Shape{2, n}));
  EXPECT_EQ(at0.f64()[first], 1.0);
  EXPECT_EQ(at0.f64()[n + first], 1.0);  // every wavelength alike
  // Without an azimuth the unit power is shared equally among the azimuth bins of that polar
  // angle, so with N bins each holds 1 / N.
  const NDArray all = make_v0(th, std::nullopt, 1, 4, 0.25, kPi / 2);
  for (std::int64_t k = 0; k < grid.N_azimuths[multi]; ++k)
    EXPECT_DOUBLE_EQ(all.f64()[first + static_cast<std::size_t>(k)], 1.0 / static_cast<double>(grid.N_azimuths[multi]));
  // A beam at 90 degrees runs parallel to the surface and is refused rather than put into the last
  // bin.
  EXPECT_THROW(make_v0(kPi / 2, 0.0, 1, 4, 0.25, kPi / 2), core::ValueError);

  // Through the options: phi_in equal to phi_symmetry is folded onto 0.
  auto o = options({500e-9, 600e-9});
  o->set_item("theta_in", th);
  o->set_item("phi_in", kPi / 2);
  auto SC = structure({Value(planar("a")), Value(bulk(1e-6, material(1.5))), Value(planar("b"))}, material(1), material(1));
  const std::vector<double> wl{500e-9, 600e-9};
  const std::vector<double> zero{0, 0}, one{1, 1};
  // Reflectance 0, transmittance 1 and no absorption on both sides of both interfaces, with a
  // lossless bulk between them: what arrives in t[0] is the incident vector itself, which lets the
  // folding be read off the result.
  const InterfaceMatrixSet pass = ideal_set(grid, zero, one, zero, 0);
  store(*SC, grid, 2, {{pass, pass}, {pass, pass}}, wl);
  const auto first_bin = [&](const std::shared_ptr<State>& opt) {
    const auto res = calculate_RAT(*SC, *opt, temp_folder());
    return res.at(0).results_per_pass.t[0];  // straight through: the incident bins in lower-half order
  };
  // Both runs share the same options object, so the result for kPi / 2 has to be taken before
  // phi_in is overwritten with 0.
  const NDArray folded = first_bin(o);
  o->set_item("phi_in", 0.0);
  const NDArray plain = first_bin(o);
  EXPECT_EQ(folded.f64(), plain.f64());

  // Angular distributions.
  struct Dist {
    const char* what;
    std::vector<double> rows;
    double total;
  };
  // The values form two rows of four, and the first column is the weight of a row. The expected
  // total is the sum of the weights: 0.3 + 0.5 = 0.8 for the isotropic mixture. A row of weight 0
  // adds nothing whatever else it holds, as with the 5 in the second case.
  const Dist dists[] = {{"single beam at normal incidence", {1, 0, 0, 0, 0, 0, 0, 0}, 1.0},
                        {"second row as the beam", {0, 0, 0, 5, 0.7, 0, 0, 0}, 0.7},
                        {"isotropic mixture", {0.3, 10, 0, 0, 0.5, 40, 20, 0}, 0.8},
                        {"gaussian mixture", {0.4, 20, 30, 0.2, 0.6, 0, 0, 0.1}, 1.0}};
  for (const Dist& d : dists) {
    SCOPED_TRACE(d.what);
    o->set_item("incidence_angular_distribution", Value(std::make_shared<NDArray>(d.rows, Shape{2, 4})));
    const auto res = calculate_RAT(*SC, *o, temp_folder());
    // Nothing is reflected or absorbed: the transmitted power is the incident power.
    EXPECT_NEAR(rat(res[0], "Tfirst", 0, 0), d.total, 1e-12);
    if (std::string(d.what) == "single beam at normal incidence") {
      EXPECT_NEAR(rat(res[0], "T", 0, 1), 1.0, 1e-12);
    }
    if (std::string(d.what) == "isotropic mixture") {
      // Cosine-weighted over all incoming bins: every bin receives power.
      const NDArray& t0 = res[0].results_per_pass.t[0];
      for (std::size_t k = 0; k < n; ++k) EXPECT_GT(t0.f64()[k], 0.0);
    }
  }
}

TEST(BinReversal, EveryBinHasOneMirrorImage) {
  for (double phi_sym : {kPi / 2, 2 * kPi}) {
    const AngleGrid grid = make_angle_vector(5, phi_sym, 0.5);
    const std::size_t n = grid.n_a_in();
    // Both matrices are n by n and read row-major below, so r * n + c is the share that incoming
    // bin c sends to bin r. A column sum of exactly 1 means that reversing the direction neither
    // loses nor creates power.
    const auto [u2d, d2u] = out_to_in_matrix(phi_sym, grid);
    const NDArray a = u2d.todense(), b = d2u.todense();
    for (std::size_t c = 0; c < n; ++c) {
      double ca = 0, cb = 0;
      for (std::size_t r = 0; r < n; ++r) ca += a.f64()[r * n + c], cb += b.f64()[r * n + c];
      EXPECT_EQ(ca, 1.0);
      EXPECT_EQ(cb, 1.0);
    }
    // Normal incidence and the last lower bin (polar angle near pi) swap.
    EXPECT_EQ(a.f64()[(n - 1) * n + 0], 1.0);
    // The same pair in the opposite direction: column n - 1 of the second matrix lands in row 0.
    EXPECT_EQ(b.f64()[0 * n + (n - 1)], 1.0);
  }
}

// ------------------------------------------------------------ the pass loop on hand-made matrices

struct HandMade {
  // These wavelengths, the 4 polar bins of the grid and the values given to opt describe the same
  // set-up three times; change them together.
  std::vector<double> wl = nm({400, 700, 1000});
  AngleGrid grid = make_angle_vector(4, kPi / 2, 0.25);
  std::shared_ptr<Structure> SC;
  std::shared_ptr<State> opt = options(nm({400, 700, 1000}), 4, 1e-9);

  // Two bulks with roughness in the first; per-wavelength r, t and layer absorption.
  HandMade() {
    SC = structure({Value(planar("i0")), Value(std::make_shared<Roughness>(Value(0.2))), Value(bulk(20e-6, material(3.5, 0.002))),
                    Value(planar("i1")), Value(bulk(5e-6, material(1.5, 0.0))), Value(std::make_shared<Roughness>(Value(0.1))),
                    Value(planar("i2"))},
                   material(1), material(1));
    const auto set = [&](double r, double a, std::size_t layers) {
      // The middle wavelength gets half the reflectance, and the transmittance takes up the
      // difference, so R + T + A stays 1 at each wavelength. For set(0.3, 0.05, 2) this gives R =
      // 0.3, 0.15, 0.3 and T = 0.65, 0.80, 0.65. Results that mix up wavelengths would therefore
      // show.
      std::vector<double> R(3, r), A(3, a), T(3, 1 - r - a);
      R[1] = r / 2, T[1] = 1 - R[1] - a;
      return ideal_set(grid, R, T, A, layers);
    };
    // One pair per interface, front side first and rear side second. The last argument of set is
    // the number of coating layers, which is 2, 1 and 0 for the three interfaces.
    store(*SC, grid, 3, {{set(0.3, 0.05, 2), set(0.4, 0.0, 2)}, {set(0.2, 0.1, 1), set(0.25, 0.02, 1)},
                         {set(0.5, 0.0, 0), set(0.6, 0.0, 0)}},
          wl);
  }
};

TEST(PassLoop, PowerIsConservedForEitherSide) {
  HandMade h;
  for (int side : {1, -1}) {
    SCOPED_TRACE(side);
    h.opt->set_item("incident_side", side);
    const auto res = calculate_RAT(*h.SC, *h.opt, temp_folder());
    ASSERT_EQ(res.size(), 1u);
    const RATResult& r = res[0];
    // Results r and t are held per bulk, the layer absorption a per interface, hence 2 and 3
    // entries.
    ASSERT_EQ(r.results_per_pass.r.size(), 2u);
    ASSERT_EQ(r.results_per_pass.a.size(), 3u);
    EXPECT_EQ(r.results_per_pass.a[0].shape()[2], 2u);
    // Light leaves the whole stack only upwards from the first bulk and downwards from the last
    // one. The other entries of r and t are exchanged between the bulks and would be counted twice
    // in a power balance.
    const auto up = per_wl(r.results_per_pass.r[0]), down = per_wl(r.results_per_pass.t[1]);
    std::vector<double> layers(3, 0.0);
    for (const NDArray& a : r.results_per_pass.a) {
      const auto s = per_wl(a);
      for (std::size_t w = 0; w < 3; ++w) layers[w] += s[w];
    }
    for (std::size_t w = 0; w < 3; ++w) {
      const double total = up[w] + down[w] + rat(r, "A_bulk", 0, w) + rat(r, "A_bulk", 1, w) + layers[w];
      // The sum stops short of 1 by the light still travelling after the last pass. The options
      // set that threshold to 1e-9, which the tolerance of 1e-8 covers.
      EXPECT_NEAR(total, 1.0, 1e-8);
      EXPECT_NEAR(rat(r, "R", 0, w), up[w], 1e-14);
      EXPECT_NEAR(rat(r, "T", 1, w), down[w], 1e-14);
      EXPECT_GT(rat(r, "A_bulk", 0, w), 0.0);
      EXPECT_EQ(rat(r, "A_bulk", 1, w), 0.0);  // lossless second bulk
    }
    // The first interaction is on the side the light comes from.
    const NDArray& first = side == 1 ? r.results_per_pass.r[0] : r.results_per_pass.t[1];
    const std::size_t n = h.grid.n_a_in();
    for (std::size_t w = 0; w < 3; ++w) {
      double s = 0;
      // Rows are ordered by pass and then wavelength, so the first three rows are the first pass.
      for (std::size_t k = 0; k < n; ++k) s += first.f64()[w * n + k];
      EXPECT_NEAR(rat(r, "Rfirst", 0, w), s, 1e-15);
      // Later passes can only add power to the same side, so the total is never below the first
      // reflection.
      EXPECT_GE((side == 1 ? rat(r, "R", 0, w) : rat(r, "T", 1, w)), rat(r, "Rfirst", 0, w));
    }
    // At wavelength 0 the reflectance is not halved: 0.3 is the front of interface 0 and 0.6 the
    // rear of interface 2.
    EXPECT_NEAR(rat(r, "Rfirst", 0, 0), side == 1 ? 0.3 : 0.6, 1e-15);
    // Local angles: front of interface 0 only with front incidence, rear of the last only with rear.
    EXPECT_EQ(r.front_local_angles[0].has_value(), side == 1);
    EXPECT_EQ(r.rear_local_angles[2].has_value(), side == -1);
    // Light inside the first bulk meets the rear of interface 0 and the front of interface 1
    // whichever side it came from, so both are present for either side.
    EXPECT_TRUE(r.front_local_angles[1] && r.rear_local_angles[0]);
    // Bulk absorption per bin of light going down and up adds up to A_bulk.
    for (std::size_t w = 0; w < 3; ++w) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k)
        s += r.bulk_absorbed_front[0].f64()[w * n + k] + r.bulk_absorbed_rear[0].f64()[w * n + k];
      EXPECT_NEAR(s, rat(r, "A_bulk", 0, w), 1e-8);
    }
    EXPECT_EQ(r.alphas[0].size(), 3u);
    // Bin 0 is normal incidence, where the absolute cosine is 1.
    EXPECT_EQ(r.abscos.f64()[0], 1.0);
  }
}

// The last argument is the thread count. Values are compared with no tolerance, so even a sum
// taken in a different order, which changes the rounding, would fail.
TEST(PassLoop, ResultsDoNotDependOnTheThreadCount) {
  HandMade h;
  const auto one = calculate_RAT(*h.SC, *h.opt, temp_folder(), 1);
  const auto three = calculate_RAT(*h.SC, *h.opt, temp_folder(), 3);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(one[0].results_per_pass.r[i].f64(), three[0].results_per_pass.r[i].f64());
    EXPECT_EQ(one[0].results_per_pass.A[i].f64(), three[0].results_per_pass.A[i].f64());
    EXPECT_EQ(one[0].bulk_absorbed_rear[i].f64(), three[0].bulk_absorbed_rear[i].f64());
  }
  EXPECT_EQ(one[0].RAT["T"].to_array().f64(), three[0].RAT["T"].to_array().f64());
}

// Residue lines: "<message>- residue = <percent>%".
std::vector<double> residues(const std::string& text, const std::string& message) {
  std::vector<double> out;
  // The dot does not match a line break, so a match stays within one line of output. The class for
  // the number admits an exponent, because small residues may be printed in scientific form.
  const std::regex line("(.*)- residue = ([0-9.e+-]+)%\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    // Only the non-fatal EXPECT forms work here: the ASSERT forms return without a value, which a
    // function returning a vector cannot do.
    EXPECT_EQ((*it)[1].str(), message);
    const std::string pct = (*it)[2].str();
    EXPECT_NE(pct.find('.'), std::string::npos);
    out.push_back(std::stod(pct));
  }
  return out;
}

TEST(PassLoop, StopsAtTheThreshold) {
  const AngleGrid grid = make_angle_vector(3, kPi / 2, 0.25);
  const std::vector<double> wl = nm({500, 1000});
  struct Case {
    const char* what;
    double k;  // bulk absorption
    double r;  // reflectance of both interfaces
    double I_thresh;
  };
  // With k = 0.5 at 1000 nm the exponent 4 * pi * k / wl * 100e-6 is about 628, so nothing reaches
  // the rear. With k = 1e-4 it is about 0.126, and some 88 percent survives each crossing, which
  // takes several passes between mirrors of 0.6.
  const Case cases[] = {{"strongly absorbing bulk: one pass", 0.5, 0.3, 0.01},
                        {"weakly absorbing bulk: several passes", 1e-4, 0.6, 0.01},
                        {"tight threshold", 1e-4, 0.6, 1e-6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto SC = structure({Value(planar("a")), Value(bulk(100e-6, material(3.5, c.k))), Value(planar("b"))}, material(1),
                        material(1));
    const std::vector<double> R(2, c.r), T(2, 1 - c.r), A(2, 0.0);
    const InterfaceMatrixSet s = ideal_set(grid, R, T, A, 0);
    store(*SC, grid, 2, {{s, s}, {s, s}}, wl);
    auto o = options(wl, 3, c.I_thresh);
    Sink sink;
    o->set_item("output_file", sink.value());
    o->set_item("message", "0:Lumivar Server: Simulating front incidence");
    const auto res = calculate_RAT(*SC, *o, temp_folder());
    const std::vector<double> lines = residues(sink.text, "0:Lumivar Server: Simulating front incidence");
    // Has to be fatal, because back() on an empty vector below is undefined.
    ASSERT_FALSE(lines.empty());
    // One line per pass; only the last is at or below the threshold.
    EXPECT_EQ(lines.size(), res[0].results_per_pass.A[0].shape()[0] / 2);
    // The lines hold percentages and the threshold is a fraction, hence the factor 100; the 0.005
    // allows for rounding in the printed text. For a threshold of 0.01 the last line may be at
    // most 1.005 and the earlier ones must exceed 0.995.
    EXPECT_LE(lines.back(), c.I_thresh * 100 + 0.005);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_GT(lines[i], c.I_thresh * 100 - 0.005);
    if (c.k == 0.5) {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_GT(lines.size(), 2u);
    }
    // The closed form of a bulk between two equal mirrors at normal incidence.
    for (std::size_t w = 0; w < 2; ++w) {
      // The single-crossing transmission. The closed form is the front reflection plus a geometric
      // series of round trips, each scaled by r * r * tau * tau. For r = 0.6, k = 1e-4 and 1000 nm
      // it gives about 0.704. The pass loop cuts the series off, so the threshold serves as
      // tolerance.
      const double tau = std::exp(-4 * kPi * c.k / wl[w] * 100e-6);
      const double expect = c.r + (1 - c.r) * (1 - c.r) * c.r * tau * tau / (1 - c.r * c.r * tau * tau);
      EXPECT_NEAR(rat(res[0], "R", 0, w), expect, c.I_thresh);
    }
  }
}

TEST(PassLoop, ALosslessTrapIsRefused) {
  const AngleGrid grid = make_angle_vector(2, kPi / 2, 0.25);
  auto SC = structure({Value(planar("a")), Value(bulk(1e-6, material(1.5))), Value(planar("b"))}, material(1), material(1));
  const std::vector<double> one{1.0}, zero{0.0};
  // Light enters through the front without loss, then meets perfect mirrors above and below in a
  // bulk that absorbs nothing. The remaining power never falls, so the loop could not end by its
  // threshold and has to give up with an error.
  const InterfaceMatrixSet entry = ideal_set(grid, zero, one, zero, 0), mirror = ideal_set(grid, one, zero, zero, 0);
  store(*SC, grid, 1, {{entry, mirror}, {mirror, mirror}}, {500e-9});
  EXPECT_THROW(calculate_RAT(*SC, *options({500e-9}, 2), temp_folder()), core::RuntimeError);
}

TEST(PassLoop, SmallRoughnessKeepsNormalLightNearNormal) {
  const AngleGrid grid = make_angle_vector(10, kPi / 2, 0.25);
  const std::size_t n = grid.n_a_in();
  auto SC = structure({Value(planar("a")), Value(std::make_shared<Roughness>(Value(0.03))),
                       Value(bulk(50e-6, material(3.5, 0.01))), Value(planar("b"))},
                      material(1), material(1));
  const std::vector<double> one{1.0}, zero{0.0};
  // Interfaces that transmit everything leave the roughness as the only thing that can change the
  // direction, and no light returns from the rear to blur the first crossing.
  const InterfaceMatrixSet open = ideal_set(grid, zero, one, zero, 0);
  store(*SC, grid, 1, {{open, open}, {open, open}}, {800e-9});
  const auto res = calculate_RAT(*SC, *options({800e-9}, 10), temp_folder());
  // Light entering the bulk: the absorbed share per bin divided by the bin's absorbed fraction.
  const double alpha = res[0].alphas[0].f64()[0];
  double total = 0, near = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Absorbed fraction over the slanted path, thickness divided by the cosine. Dividing the
    // absorbed power by it recovers the power that entered in bin k, so the total must be 1 if the
    // roughness only redistributes light.
    const double f = 1 - std::exp(-alpha * 50e-6 / res[0].abscos.f64()[k]);
    const double v = res[0].bulk_absorbed_front[0].f64()[k] / f;
    total += v;
    if (grid.angle_vector[k].theta < 0.2) near += v;
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_GT(near, 0.999);
}

TEST(Scenarios, OneWidthDifferentialGivesTwoScenarios) {
  const AngleGrid grid = make_angle_vector(2, kPi / 2, 0.25);
  const std::vector<double> wl = nm({500, 600});
  auto SC = structure({Value(planar("a")), Value(bulk(10e-6, material(3.5, 0.05))), Value(planar("b"))}, material(1),
                      material(1));
  const InterfaceMatrixSet plain = ideal_set(grid, {0.1, 0.1}, {0.9, 0.9}, {0, 0}, 0);
  // Interface 1 with two blocks: the baseline and one whose rear reflectance differs.
  const InterfaceMatrixSet stacked = ideal_set(grid, {0.2, 0.2, 0.7, 0.7}, {0.8, 0.8, 0.3, 0.3}, {0, 0, 0, 0}, 0);
  // With 2 wavelengths, a set of four entries reads as two blocks of two: entries 0 and 1 are the
  // baseline, entries 2 and 3 the second scenario.
  store(*SC, grid, 2, {{plain, plain}, {stacked, stacked}}, wl);
  testing::internal::CaptureStdout();
  const auto res = calculate_RAT(*SC, *options(wl, 2), temp_folder());
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole text is compared, including the double spaces, so any extra print in the calculation
  // fails here.
  EXPECT_EQ(out, "i1 =  0  has  1  scenarios\nAnother scenario\ni1 =  1  has  2  scenarios\nAnother scenario\n");
  ASSERT_EQ(res.size(), 2u);
  // The second scenario sees interface 1's second block: less transmitted.
  EXPECT_GT(rat(res[0], "T", 0, 0), rat(res[1], "T", 0, 0));
  // Interface 0 has a single block that both scenarios share, so the first reflection agrees
  // exactly.
  EXPECT_EQ(rat(res[0], "Rfirst", 0, 0), rat(res[1], "Rfirst", 0, 0));
}

TEST(Scenarios, RearIncidencePrintsTheLocalAngleShapes) {
  const AngleGrid grid = make_angle_vector(2, kPi / 2, 0.25);
  auto SC = structure({Value(planar("a")), Value(bulk(10e-6, material(3.5, 0.05))), Value(planar("b"))}, material(1),
                      material(1));
  // The final 7 is the number of local-angle columns, which the shapes below repeat.
  const InterfaceMatrixSet s = ideal_set(grid, {0.1}, {0.9}, {0}, 0, 7);
  store(*SC, grid, 1, {{s, s}, {s, s}}, {500e-9});
  auto o = options({500e-9}, 2);
  o->set_item("incident_side", -1);
  testing::internal::CaptureStdout();
  const auto res = calculate_RAT(*SC, *o, temp_folder());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string n = std::to_string(grid.n_a_in());
  // The two shapes are the operands of the product, the incident row vector and the local-angle
  // matrix. They are searched for as a substring because other lines are printed too.
  EXPECT_NE(out.find("(1, " + n + ")\n(" + n + ", 7)\n"), std::string::npos);
  ASSERT_TRUE(res[0].rear_local_angles[1].has_value());
  // v_in (normal incidence) times the rear local-angle matrix: row 0 of it.
  EXPECT_EQ(res[0].rear_local_angles[1]->shape(), (Shape{1, 7}));
  EXPECT_EQ(res[0].rear_local_angles[1]->f64()[0], 1.0);
  EXPECT_FALSE(res[0].front_local_angles[0].has_value());
}

TEST(Gathering, StructuresThatCannotBeMultiplied) {
  const AngleGrid grid = make_angle_vector(2, kPi / 2, 0.25);
  const InterfaceMatrixSet s = ideal_set(grid, {0.1}, {0.9}, {0}, 0);
  auto o = options({500e-9}, 2);
  // No bulk: nothing to multiply.
  auto single = structure({Value(planar("a"))}, material(1), material(1.5));
  store(*single, grid, 1, {{s, s}}, {500e-9});
  // A structure without a bulk is not an error; it gives an empty result list.
  EXPECT_TRUE(calculate_RAT(*single, *o, temp_folder()).empty());
  // An interface without stored matrices (as a Lambertian one leaves it).
  auto SC = structure({Value(planar("a")), Value(bulk(1e-6, material(1.5))), Value(planar("b", {}, "Lambertian"))},
                      material(1), material(1));
  store(*SC, grid, 1, {{s, s}, {s, s}}, {500e-9});
  auto lists = SC->get_attr("stored_redistribution_matrices").as_list();
  // List 0 is indexed by element, bulks included, so item 2 is the second interface. Replacing it
  // with an empty value imitates an element that left no matrices.
  lists->items[0].as_list()->items[2] = Value();
  EXPECT_THROW(calculate_RAT(*SC, *o, temp_folder()), core::ValueError);
  // Matrices made for other wavelengths, and an unprocessed structure.
  store(*SC, grid, 1, {{s, s}, {s, s}}, {500e-9});
  EXPECT_THROW(calculate_RAT(*SC, *options({500e-9, 600e-9}, 2), temp_folder()), core::ValueError);
  auto fresh = structure({Value(planar("a")), Value(bulk(1e-6, material(1.5))), Value(planar("b"))}, material(1), material(1));
  EXPECT_THROW(calculate_RAT(*fresh, *o, temp_folder()), core::ValueError);
}

TEST(Results, ValueFormHoldsEveryKey) {
  HandMade h;
  const auto res = calculate_RAT(*h.SC, *h.opt, temp_folder());
  const Value v = res[0].to_value();
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.as_dict()->entries) keys.push_back(core::str(k));
  // Compared as a sequence, so the order of the keys is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"RAT", "results_per_pass", "front_local_angles", "rear_local_angles",
                                            "bulk_absorbed_front", "bulk_absorbed_rear", "alphas", "abscos"}));
  const auto& rat_set = *v.as_dict()->at(Value("RAT")).object_as<Dataset>();
  std::vector<std::string> vars;
  for (const auto& [k, x] : rat_set.data_vars()) vars.push_back(k);
  EXPECT_EQ(vars, (std::vector<std::string>{"R", "A_bulk", "T", "Rfirst", "Tfirst"}));
  EXPECT_EQ(rat_set["R"].dims(), (std::vector<std::string>{"bulk_index", "wl"}));
  // First-pass values belong to the surface the light meets first, so they have a wavelength axis
  // but no bulk axis.
  EXPECT_EQ(rat_set["Rfirst"].dims(), (std::vector<std::string>{"dim_0"}));
}

}  // namespace
