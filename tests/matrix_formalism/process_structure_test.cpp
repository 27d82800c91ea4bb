#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>

#include "core/errors.hpp"
#include "mf_fixture.hpp"

namespace {

using namespace mf_test;
using cd = std::complex<double>;

std::vector<double> run_wl(const RATResult& r, const char* var, std::size_t bulk_index) {
  const NDArray a = r.RAT[var].to_array();
  const std::size_t W = a.shape().back();
  return std::vector<double>(a.f64().begin() + static_cast<std::ptrdiff_t>(a.ndim() == 1 ? 0 : bulk_index * W),
                             a.f64().begin() + static_cast<std::ptrdiff_t>((a.ndim() == 1 ? 0 : bulk_index * W) + W));
}

TEST(ProcessedStructure, GlassSlabInAirIsTheIncoherentClosedForm) {
  const std::vector<double> wl = nm({450, 800});
  auto SC = structure({Value(planar("top")), Value(bulk(1e-3, material(1.5))), Value(planar("bottom"))}, material(1),
                      material(1));
  auto o = options(wl, 4, 1e-12);
  const std::string folder = temp_folder();
  process_structure(*SC, *o, folder, true);
  const auto res = calculate_RAT(*SC, *o, folder);
  ASSERT_EQ(res.size(), 1u);
  const double R1 = 0.04;
  for (std::size_t w = 0; w < wl.size(); ++w) {
    EXPECT_NEAR(rat(res[0], "Rfirst", 0, w), R1, 1e-12);
    EXPECT_NEAR(rat(res[0], "R", 0, w), 2 * R1 / (1 + R1), 1e-10);
    EXPECT_NEAR(rat(res[0], "T", 0, w), 1 - 2 * R1 / (1 + R1), 1e-10);
    EXPECT_EQ(rat(res[0], "A_bulk", 0, w), 0.0);
  }
  // Processing left its fields: a table per interface, matrices per element, the indices once.
  EXPECT_EQ(SC->get_attr("TMM_lookup_table").as_list()->items.size(), 3u);
  EXPECT_TRUE(SC->get_attr("TMM_lookup_table").as_list()->items[1].is_none());
  EXPECT_EQ(core::repr(SC->get_attr("bulkIndices")), "[1]");
  EXPECT_EQ(core::repr(SC->get_attr("interfaceIndices")), "[0, 2]");
  // The caller's options are not changed.
  EXPECT_FALSE(o->contains("saved_angle_vector"));
  EXPECT_FALSE(o->contains("light_trapping_wavelength"));
}

// Coherent film between two media at normal incidence (standard formulas),
// reflectance and transmittance (power flux ratio Re(n_out) / Re(n_in)).
std::pair<double, double> film(cd n0, cd n1, double d, cd n2, double lambda) {
  const cd r01 = (n0 - n1) / (n0 + n1), r12 = (n1 - n2) / (n1 + n2);
  const cd t01 = 2.0 * n0 / (n0 + n1), t12 = 2.0 * n1 / (n1 + n2);
  const cd phase = std::exp(cd(0, 2 * kPi / lambda) * n1 * d);
  const cd den = 1.0 + r01 * r12 * phase * phase;
  const cd r = (r01 + r12 * phase * phase) / den, t = t01 * t12 * phase / den;
  return {std::norm(r), std::norm(t) * n2.real() / n0.real()};
}

TEST(ProcessedStructure, SiliconWaferWithCoatingMatchesAnIncoherentCalculation) {
  const std::vector<double> wl = nm({500, 800, 1000, 1100});
  const auto si = silicon();
  const auto arc = material(2.0);
  const double width = 180e-6, d_arc = 75e-9;
  auto SC = structure({Value(planar("front", {layer(75, arc)})), Value(bulk(width, si)), Value(planar("rear"))},
                      material(1), material(1));
  auto o = options(wl, 4, 1e-12);
  const std::string folder = temp_folder();
  process_structure(*SC, *o, folder, true);
  const auto res = calculate_RAT(*SC, *o, folder);
  for (std::size_t w = 0; w < wl.size(); ++w) {
    SCOPED_TRACE(wl[w]);
    const cd n_si(si->n(wl[w]), si->k(wl[w]));
    const auto [R1, T1] = film(1.0, 2.0, d_arc, n_si, wl[w]);
    const auto [R1b, T1b] = film(n_si, 2.0, d_arc, 1.0, wl[w]);
    const auto [R2, T2] = film(n_si, n_si, 0.0, 1.0, wl[w]);
    const double tau = std::exp(-si->alpha(wl[w]) * width);
    const double den = 1 - R1b * R2 * tau * tau;
    // Within 2e-6 (1.1e-6 at 1000 nm): the interfaces lit from inside the
    // wafer take the medium the light comes from as lossless (its k is
    // dropped), while these formulas keep silicon's complex index there.
    EXPECT_NEAR(rat(res[0], "Rfirst", 0, w), R1, 1e-9);
    EXPECT_NEAR(rat(res[0], "R", 0, w), R1 + T1 * tau * R2 * tau * T1b / den, 2e-6);
    EXPECT_NEAR(rat(res[0], "T", 0, w), T1 * tau * T2 / den, 2e-6);
    EXPECT_NEAR(rat(res[0], "A_bulk", 0, w), T1 * (1 - tau) * (1 + R2 * tau) / den, 2e-6);

    // With the real index of silicon on the side the light comes from, the
    // same closed form holds to rounding and the light left after the last pass.
    const cd n_re(n_si.real(), 0.0);
    const auto [R1b_l, T1b_l] = film(n_re, 2.0, d_arc, 1.0, wl[w]);
    const auto [R2_l, T2_l] = film(n_re, n_re, 0.0, 1.0, wl[w]);
    const double den_l = 1 - R1b_l * R2_l * tau * tau;
    EXPECT_NEAR(rat(res[0], "R", 0, w), R1 + T1 * tau * R2_l * tau * T1b_l / den_l, 1e-11);
    EXPECT_NEAR(rat(res[0], "T", 0, w), T1 * tau * T2_l / den_l, 1e-11);
    EXPECT_NEAR(rat(res[0], "A_bulk", 0, w), T1 * (1 - tau) * (1 + R2_l * tau) / den_l, 1e-11);
  }
}

// A glass cover on a weakly absorbing wafer, planar and bare, lit from either
// side at normal incidence: the pass-by-pass sums against the net-radiation
// closed form of tests/data/matrix_formalism/make_net_radiation_fixture.py,
// per bulk (what leaves it up and down, what it absorbs).
TEST(ProcessedStructure, CoveredWaferMatchesTheNetRadiationClosedForm) {
  std::ifstream in(std::string(LUMIVAR_TEST_DATA) + "/matrix_formalism/net_radiation.csv");
  ASSERT_TRUE(in) << "missing fixture";
  const std::vector<double> wl = nm({900, 1000, 1100});
  auto SC = structure({Value(planar("front")), Value(bulk(3.2e-3, material(1.5, 1e-7))), Value(planar("mid")),
                       Value(bulk(180e-6, material(3.6, 2e-4))), Value(planar("back"))},
                      material(1), material(1));
  auto o = options(wl, 4, 1e-14);
  const std::string folder = temp_folder();
  process_structure(*SC, *o, folder, true);
  std::string line;
  std::getline(in, line);
  int rows = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    std::stringstream ss(line);
    std::vector<double> f;
    for (std::string x; std::getline(ss, x, ',');) f.push_back(std::stod(x));
    ASSERT_EQ(f.size(), 10u);
    o->set_item("incident_side", static_cast<std::int64_t>(f[0]));
    testing::internal::CaptureStdout();
    const auto res = calculate_RAT(*SC, *o, folder);
    testing::internal::GetCapturedStdout();
    const std::size_t w = static_cast<std::size_t>(std::find_if(wl.begin(), wl.end(), [&](double x) {
                            return std::fabs(x - f[1]) < 1e-15;
                          }) - wl.begin());
    ASSERT_LT(w, wl.size());
    EXPECT_NEAR(rat(res.at(0), "Rfirst", 0, w), f[2], 1e-12);
    EXPECT_NEAR(rat(res[0], "Tfirst", 0, w), f[3], 1e-12);
    for (std::size_t b = 0; b < 2; ++b) {
      EXPECT_NEAR(rat(res[0], "R", b, w), f[4 + b], 1e-9) << "bulk " << b;
      EXPECT_NEAR(rat(res[0], "T", b, w), f[6 + b], 1e-9) << "bulk " << b;
      EXPECT_NEAR(rat(res[0], "A_bulk", b, w), f[8 + b], 1e-9) << "bulk " << b;
    }
    ++rows;
  }
  EXPECT_EQ(rows, 6);
}

// The standard cell: 75 nm nitride on pyramids, planar rear, 180 um silicon,
// air on both sides. Near the band edge much of the light is trapped and
// meets the rear beyond the critical angle; nothing may be lost there, so
// reflectance, transmittance and every absorptance add up to 1 within the
// light still travelling after the last pass, at every wavelength and for
// every threshold.
TEST(ProcessedStructure, TexturedCellConservesPowerToItsThreshold) {
  const std::vector<double> wl = nm({400, 1000, 1095, 1110, 1155});
  Keywords kw;
  kw.set("name", "pyramids");
  auto front = std::make_shared<Interface>(Value("RT_analytical_TMM"),
                                           Value(core::make_list({layer(75, material(2.0, 0.0))})),
                                           regular_pyramids().to_value(), Value(), true, kw);
  auto SC = structure({Value(front), Value(bulk(180e-6, silicon())), Value(planar("rear"))}, material(1), material(1));
  // With 23 polar bins and 200 table angles the rear's bin 6 lies just
  // beyond the critical angle at 1095 nm and 1110 nm, less than a table step
  // above it, as bin 8 of the server's grid does at 1095 nm to 1155 nm.
  auto o = options(wl, 23);
  o->set_item("lookuptable_angles", std::int64_t{200});
  const std::string folder = temp_folder();
  process_structure(*SC, *o, folder, true);
  for (const double thresh : {1e-3, 1e-6, 1e-9}) {
    SCOPED_TRACE(thresh);
    o->set_item("I_thresh", thresh);
    for (const std::int64_t side : {1, -1}) {
      o->set_item("incident_side", side);
      testing::internal::CaptureStdout();
      const auto res = calculate_RAT(*SC, *o, folder);
      testing::internal::GetCapturedStdout();
      const RATResult& r = res.at(0);
      const auto layers = per_wl(r.results_per_pass.a[0]);
      for (std::size_t w = 0; w < wl.size(); ++w) {
        const double total = rat(r, "R", 0, w) + rat(r, "T", 0, w) + rat(r, "A_bulk", 0, w) + layers[w];
        EXPECT_LE(total, 1.0 + 1e-12) << "side " << side << " at " << wl[w];
        EXPECT_GE(total, 1.0 - thresh - 1e-12) << "side " << side << " at " << wl[w];
      }
    }
  }
}

// The server's largest layout, all planar: a covered cell with spacers and roughness.
std::shared_ptr<Structure> covered_cell() {
  const auto glass = material(1.5), arc = material(2.0, 0.01), si = silicon(), tco = material(1.9, 0.02);
  return structure({Value(planar("glass")), Value(bulk(1e-3, glass)), Value(planar("glass", {layer(80, tco)})),
                    Value(bulk(0.0, tco)), Value(planar("cell_front", {layer(70, arc)})),
                    Value(std::make_shared<Roughness>(Value(0.1))), Value(bulk(180e-6, si)),
                    Value(std::make_shared<Roughness>(Value(0.05))), Value(planar("cell_back", {layer(60, tco)})),
                    Value(bulk(0.0, tco)), Value(planar("glass", {layer(80, tco)})), Value(bulk(1e-3, glass)),
                    Value(planar("glass"))},
                   material(1), material(1));
}

TEST(ProcessedStructure, CoveredCellProgressLinesSpacersAndEnergy) {
  const std::vector<double> wl = nm({600, 1000});
  auto SC = covered_cell();
  auto o = options(wl, 3, 1e-7);
  Sink sink;
  o->set_item("output_file", sink.value());
  const std::string folder = temp_folder();
  process_structure(*SC, *o, folder, true);

  std::vector<int> tables, traced;
  const std::regex table_line("0:Lumivar Server: Making lookup table for struct #([0-9]+) of 13\n");
  const std::regex trace_line("0:Lumivar Server: Doing ray tracing for struct #([0-9]+) of 13\n");
  for (auto it = std::sregex_iterator(sink.text.begin(), sink.text.end(), table_line); it != std::sregex_iterator(); ++it)
    tables.push_back(std::stoi((*it)[1].str()));
  for (auto it = std::sregex_iterator(sink.text.begin(), sink.text.end(), trace_line); it != std::sregex_iterator(); ++it)
    traced.push_back(std::stoi((*it)[1].str()));
  EXPECT_EQ(tables, (std::vector<int>{1, 3, 5, 9, 11, 13}));
  EXPECT_EQ(traced, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(sink.count(" front\n"), 6u);  // the tables' own lines, one per side
  EXPECT_FALSE(o->contains("message"));

  // A spacer of width 0 lets everything through.
  const auto front = SC->get_attr("stored_redistribution_matrices").as_list()->items[0].as_list();
  for (double v : front->items[3].object_as<DiagStack>()->diag().f64()) EXPECT_EQ(v, 1.0);
  EXPECT_EQ(core::repr(SC->get_attr("roughnessIndices")), "[5, 7]");

  // Every bit of light is reflected, transmitted or absorbed somewhere.
  for (int side : {1, -1}) {
    SCOPED_TRACE(side);
    o->set_item("incident_side", side);
    o->set_item("message", side == 1 ? "0:Lumivar Server: Simulating front incidence"
                                     : "0:Lumivar Server: Simulating rear incidence");
    testing::internal::CaptureStdout();
    const auto res = calculate_RAT(*SC, *o, folder);
    testing::internal::GetCapturedStdout();
    const RATResult& r = res.at(0);
    ASSERT_EQ(r.results_per_pass.r.size(), 5u);
    const auto up = per_wl(r.results_per_pass.r[0]), down = per_wl(r.results_per_pass.t[4]);
    for (std::size_t w = 0; w < wl.size(); ++w) {
      double total = up[w] + down[w];
      for (std::size_t b = 0; b < 5; ++b) total += rat(r, "A_bulk", b, w);
      for (const NDArray& a : r.results_per_pass.a) total += per_wl(a)[w];
      // Up to the light still travelling after the last pass (at most I_thresh).
      EXPECT_NEAR(total, 1.0, 1e-7);
      EXPECT_LE(total, 1.0 + 1e-12);
    }
    EXPECT_GT(rat(r, "A_bulk", 2, 0), 0.5);  // the cell absorbs most of the visible light
  }

  // Processing again describes every element once, with the same results.
  o->set_item("incident_side", 1);
  testing::internal::CaptureStdout();
  const auto before = calculate_RAT(*SC, *o, folder);
  process_structure(*SC, *o, folder, true);
  const auto after = calculate_RAT(*SC, *o, folder);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(core::repr(SC->get_attr("bulkIndices")), "[1, 3, 6, 9, 11]");
  EXPECT_EQ(core::repr(SC->get_attr("interfaceIndices")), "[0, 2, 4, 8, 10, 12]");
  EXPECT_EQ(before[0].RAT["R"].to_array().f64(), after[0].RAT["R"].to_array().f64());
}

TEST(ProcessedStructure, UnsupportedElements) {
  struct Case {
    const char* what;
    std::function<Value()> element;
    const char* kind;  // "value", "assert", or "later" (processing succeeds, the multiplication refuses)
  };
  const Case cases[] = {
      {"Mirror", [] { return Value(planar("m", {}, "Mirror")); }, "value"},
      {"RT_TMM", [] { return Value(planar("r", {}, "RT_TMM")); }, "assert"},
      {"RT_Fresnel", [] { return Value(planar("f", {}, "RT_Fresnel")); }, "assert"},
      {"weighted mixture", [] { return Value(core::make_list({Value(core::make_tuple({Value(1.0), Value(planar("x"))}))})); },
       "value"},
      {"Lambertian", [] { return Value(planar("lamb", {}, "Lambertian")); }, "later"},
      {"RCWA", [] { return Value(planar("rcwa", {}, "RCWA")); }, "later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto SC = structure({Value(planar("top")), Value(bulk(1e-6, material(1.5))), c.element()}, material(1), material(1));
    auto o = options({600e-9}, 2);
    const std::string folder = temp_folder();
    const std::string kind = c.kind;
    if (kind == "value") {
      EXPECT_THROW(process_structure(*SC, *o, folder, true), core::ValueError);
    }
    if (kind == "assert") {
      EXPECT_THROW(process_structure(*SC, *o, folder, true), core::AssertionError);
    }
    if (kind == "later") {
      process_structure(*SC, *o, folder, true);
      testing::internal::CaptureStdout();
      EXPECT_THROW(calculate_RAT(*SC, *o, folder), core::ValueError);
      testing::internal::GetCapturedStdout();
    } else {
      // A failed processing leaves the stored matrices as they were.
      EXPECT_TRUE(SC->get_attr("stored_redistribution_matrices").as_list()->items.empty());
    }
    if (std::string(c.what) == "Lambertian") {
      EXPECT_TRUE(std::filesystem::exists(folder + "/mf_test/lambfrontRT.npz"));
      EXPECT_TRUE(std::filesystem::exists(folder + "/mf_test/lambfrontA.npz"));
    }
  }
  // Bulks and interfaces must alternate.
  auto bad = structure({Value(planar("a")), Value(bulk(1e-6, material(1.5))), Value(bulk(1e-6, material(1.5))),
                        Value(planar("b"))},
                       material(1), material(1));
  EXPECT_THROW(process_structure(*bad, *options({600e-9}, 2), temp_folder(), true), core::ValueError);
}

TEST(ProcessedStructure, LightTrappingOnsetUsesTheLongWavelengthsAfterTheFirstSurface) {
  const std::vector<double> wl = nm({500, 800, 1000});
  const auto make = [] {
    return structure({Value(planar("front", {layer(75, material(2.0, 0.02))})), Value(bulk(100e-6, silicon())),
                      Value(planar("rear"))},
                     material(1), material(1));
  };
  auto full = make();
  auto lt = make();
  lt->set_attr("light_trapping_onset_wavelength", Value(700e-9));
  auto o = options(wl, 3, 1e-9);
  const std::string folder = temp_folder();
  process_structure(*full, *o, folder, true);
  process_structure(*lt, *o, folder, true);
  testing::internal::CaptureStdout();
  const auto a = calculate_RAT(*full, *o, folder);
  const auto b = calculate_RAT(*lt, *o, folder);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(run_wl(b[0], "R", 0).size(), 2u);
  for (const char* var : {"R", "T", "A_bulk", "Rfirst"})
    for (std::size_t w = 0; w < 2; ++w) EXPECT_NEAR(run_wl(b[0], var, 0)[w], run_wl(a[0], var, 0)[w + 1], 1e-12) << var;
  // The first surface's first-pass results over every wavelength.
  const Value rat1st = lt->get_attr("RAT1st");
  ASSERT_TRUE(rat1st.is_dict());
  const NDArray R = *rat1st.as_dict()->at(Value("R")).as_list()->items.at(0).as_array();
  ASSERT_EQ(R.size(), 3u);
  for (std::size_t w = 0; w < 3; ++w) EXPECT_NEAR(R.f64()[w], run_wl(a[0], "Rfirst", 0)[w], 1e-12);
  EXPECT_EQ(rat1st.as_dict()->at(Value("A")).as_list()->items.at(0).as_array()->shape(), (Shape{3, 1}));
}

}  // namespace
