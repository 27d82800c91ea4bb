// Absorption-depth profiles: hand-made results for the bulk arithmetic, and
// profiles of a real run that must integrate to the run's absorptances.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "lumivar_lite/utilities.hpp"
#include "optical_fixture.hpp"
#include "server/absorption_profiles.hpp"
#include "server/optical_run.hpp"

namespace {

using core::NDArray;
using core::Value;
using Shape = NDArray::Shape;
using namespace optical_test;

// Checks that a depth profile, multiplied by its depth weights and summed, gives back the
// absorptance it was made from. The BulkProfile tests feed bulk_profile small hand-built results
// whose sums are known in advance. The RunProfiles fixture instead performs a whole run through
// the statement evaluator; its tests then call the profile statements on res_f and compare the CSV
// they write with the absorptance columns of the run's own table. Both routes depend on the server
// state's index lists, which say where a bulk or interface sits in the results, so some tests
// change those lists to provoke failures.
Value array(std::vector<double> v, Shape shape) { return std::make_shared<NDArray>(std::move(v), std::move(shape)); }

// A result with one bulk: W = 2 wavelengths, n = 2 incoming bins.
Value bulk_result(const std::vector<double>& absorbed_front, const std::vector<double>& absorbed_rear,
                  const std::vector<double>& alphas) {
  // Both absorbed arrays are row-major with one row per wavelength, so {0, 0, 0.3, 0.1} means
  // nothing at wavelength 0 and 0.3 + 0.1 = 0.4 over the two bins at wavelength 1.
  auto d = core::make_dict();
  d->set("results_per_pass", core::make_dict());
  d->set("bulk_absorbed_front", core::make_list({array(absorbed_front, {2, 2})}));
  d->set("bulk_absorbed_rear", core::make_list({array(absorbed_rear, {2, 2})}));
  d->set("alphas", core::make_list({array(alphas, {2})}));
  d->set("abscos", array({1.0, 0.5}, {2}));
  return core::make_list({Value(d)});
}

// The row length is taken from w, so w must have one weight per depth of p. With density per
// centimetre in p and centimetres in w, the sum is a plain absorbed fraction.
double weighted_row(const NDArray& p, std::size_t row, const std::vector<double>& w) {
  double s = 0;
  for (std::size_t k = 0; k < w.size(); ++k) s += p.f64()[row * w.size() + k] * w[k];
  return s;
}

TEST(BulkProfile, WeightsNormalisationAndZeroRows) {
  server::ServerState state;  // bulk_indices [0, 0, 0]: the cell bulk is bulk 0
  struct Case {
    const char* name;
    std::vector<double> z;  // micrometres
    std::vector<double> alphas;
  };
  // The last case guards the normalisation: even with alpha counted per metre, 1e9 * 50e-6 is
  // 50000, and exp(-50000) is zero in a double. A plain exponential divided by its own sum would
  // be 0/0 there, yet the row must still integrate to 0.4.
  const Case cases[] = {
      {"two depths", {0, 100}, {1e4, 1e5}},
      {"uneven grid", {0, 1, 3, 10, 150}, {1e4, 1e6}},
      {"a grid away from the surface of a strong absorber", {50, 60, 150}, {1e8, 1e9}},
  };
  const std::vector<double> front_absorbed{0, 0, 0.3, 0.1}, rear_absorbed{0, 0, 0.05, 0.02};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = server::bulk_profile(state, bulk_result(front_absorbed, rear_absorbed, c.alphas), c.z);
    ASSERT_EQ(p.front.shape(), (Shape{2, c.z.size()}));
    for (double v : p.front.f64()) EXPECT_TRUE(std::isfinite(v));
    for (double v : p.rear.f64()) EXPECT_TRUE(std::isfinite(v));
    // A wavelength the bulk does not absorb at gives a zero row.
    for (std::size_t k = 0; k < c.z.size(); ++k) {
      // Row 0 fills the first c.z.size() elements, so k alone indexes it. The comparison is exact
      // because nothing absorbed must give true zeros, not small remainders or NaN.
      EXPECT_EQ(p.front.f64()[k], 0.0);
      EXPECT_EQ(p.rear.f64()[k], 0.0);
    }
    EXPECT_NEAR(weighted_row(p.front, 1, p.w), 0.4, 1e-12);
    EXPECT_NEAR(weighted_row(p.rear, 1, p.w), 0.07, 1e-12);
    // Light from above decays downwards, light from below upwards.
    const std::size_t N = c.z.size();
    // Elements N and 2 * N - 1 are the first and last depth of row 1, the wavelength that does
    // absorb; row 0 is flat and could not show a direction.
    EXPECT_GT(p.front.f64()[N], p.front.f64()[2 * N - 1]);
    EXPECT_LT(p.rear.f64()[N], p.rear.f64()[2 * N - 1]);
  }
  const auto two = server::bulk_profile(state, bulk_result(front_absorbed, rear_absorbed, {1e4, 1e5}), {0, 100});
  // Each of two depths gets half of the 100 micrometre interval, converted to centimetres: 50 *
  // 1e-4 = 0.005.
  EXPECT_EQ(two.w, (std::vector<double>{50 * 1e-4, 50 * 1e-4}));
}

TEST(BulkProfile, BadInputsFailClearly) {
  server::ServerState state;
  // Valid results for the cases that spoil the depth grid, so the grid alone can cause their
  // failure.
  const Value good = bulk_result({0, 0, 1, 1}, {0, 0, 1, 1}, {1, 1});
  struct Case {
    const char* name;
    Value results;
    std::vector<double> z;
    const char* message;
  };
  // An empty list is what a run returns for a side whose flag was off, so it needs its own
  // message, distinct from a list with wrong contents.
  const Case cases[] = {
      {"one depth", good, {0}, "at least 2 points"},
      {"descending depths", good, {0, 2, 1}, "strictly ascending"},
      {"results that are no list", Value(5), {0, 1}, "results must be the list"},
      {"a list of something else", core::make_list({Value(1)}), {0, 1}, "results must hold the results"},
      {"an empty side", core::make_list(), {0, 1}, "that side was not simulated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      server::bulk_profile(state, c.results, c.z);
      // Reached when nothing was thrown; it records the failure and lets the remaining cases run.
      // An exception of another type is not caught here and ends the test.
      ADD_FAILURE() << "did not fail";
    } catch (const core::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Entry 1 belongs to the cell bulk. The hand-made results hold a single bulk at index 0, so 3
  // points past the end and must be refused, not read.
  state.bulk_indices->items[1] = 3;  // a statement changed the server's list
  EXPECT_THROW(server::bulk_profile(state, good, {0, 1}), core::IndexError);
}

// A run of a bare cell whose front coating is SiO2 / thin absorbing Si / SiN,
// with profiles asked for layers 2 and 3 of that coating.
class RunProfiles : public ::testing::Test {
 protected:
  // Runs before each test, so each one repeats the whole optical run in a fresh home folder. The
  // statements build on each other: the layers and textures must be bound before run_simulation
  // names them.
  void SetUp() override {
    home_ = temp_home();
    for (const char* s :
         {"air = create_new_material('Air', r'AIR')", "si = create_new_material('Si', r'SI')",
          "sio2 = create_new_layer('SiO2', 100, r'SIO2')", "asi = create_new_layer('aSi', 20, r'SI')",
          "sin = create_new_layer('SiN', 75, r'SIN')", "flat = planar_surface()", "wafer = BulkLayer(150e-6, si)",
          "dist = [[1, 0, 0, 0], [0, 0, 0, 0]]", "options.wavelength = [4e-7, 6e-7, 1.1e-6]"})
      run(with_paths(s));
    for (const char* s : kSmallSettings) run(s);
    front_ = home_ + "/front.csv";
    // The list [2, 3] counts coating layers from 1, so it selects asi and sin, which layer_profile
    // addresses as layers 1 and 2 of slot 2. The other five profile arguments are None, which
    // leaves the rear coating without profile coefficients.
    run("res_f, res_r = run_simulation(air, air, [sio2, asi, sin], None, [sin], None, flat, flat, wafer, None, None, "
        "[2, 3], None, None, None, None, [], [], None, [], [], None, None, None, None, 1, dist, 1, dist, r'" +
        front_ + "', None)");
  }
  static std::string with_paths(std::string s) {
    const std::pair<const char*, const char*> files[] = {
        {"AIR", "Air"}, {"SIO2", "SiO2_Malitson"}, {"SIN", "Si3N4_Luke"}, {"SI", "Si_Green2008"}};
    for (const auto& [key, file] : files) {
      // The key is matched together with its r'...' quotes, so SI cannot match inside r'SIN' or
      // r'SIO2'.
      const std::string k = std::string("r'") + key + "'";
      if (auto at = s.find(k); at != std::string::npos) s.replace(at, k.size(), "r'" + material_file(file) + "'");
    }
    return s;
  }
  std::vector<std::string> run(const std::string& statement) { return run_statement(evaluator_, statement); }
  std::string failure(const std::string& statement) {
    return failure_of(evaluator_, statement).value_or("did not fail");
  }
  // The name must already be bound by an earlier statement, since the lookup result is
  // dereferenced unchecked.
  Value var(const std::string& name) const { return *evaluator_.variables().find(name); }

  std::string home_, front_;
  // One evaluator serves SetUp and the test body, which is why res_f from the run is still bound
  // when a test asks for a profile.
  server::StatementEvaluator evaluator_;
};

TEST_F(RunProfiles, BulkProfileIntegratesToTheCellsAbsorptance) {
  const std::string out = home_ + "/bulk.csv";
  const auto lines = run("b = bulk_profile(res_f, [0, 1, 5, 20, 60, 150], r'" + out + "')");
  EXPECT_EQ(lines, std::vector<std::string>{"0:Lumivar Server: Calculating profile for substrate"});
  const Csv table = read_csv(front_, true);
  const Csv profile = read_csv(out, false);
  ASSERT_EQ(profile.rows.size(), 3u);
  // Depths are in micrometres, and the factor 1e-4 turns the weights into centimetres to match the
  // profile's density.
  const std::vector<double> w = server::depth_weights({0, 1, 5, 20, 60, 150}, 1e-4);
  for (std::size_t l = 0; l < 3; ++l) {
    ASSERT_EQ(profile.rows[l].size(), 6u);
    double integral = 0;
    for (std::size_t k = 0; k < 6; ++k) integral += profile.rows[l][k] * w[k];
    // The relative part covers ordinary absorptances; the small absolute part keeps the check
    // meaningful when the absorptance is close to zero.
    EXPECT_NEAR(integral, table.at(l, "Abulk-1"), 1e-5 * table.at(l, "Abulk-1") + 1e-12) << l;
  }
  const auto& parts = var("b").as_tuple()->items;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].as_array()->shape(), (Shape{3, 6}));
}

TEST_F(RunProfiles, LayerProfilesFollowTheProfileLayers) {
  const Csv table = read_csv(front_, true);
  const std::vector<double> z{0, 5, 10, 15, 20};
  // Layer depths are in nanometres, hence 1e-7 to reach centimetres where the bulk profile used
  // 1e-4.
  const std::vector<double> w = server::depth_weights(z, 1e-7);
  struct Case {
    const char* name;
    int slot, layer;
    bool computed;
    const char* column;  // the layer's absorptance in the table
  };
  // The two cases without a profile differ in cause: layer 0 is missing from [2, 3], while slot 0
  // has no interface because the cell has no top cover. Both give None and write no file, and
  // neither is an error.
  const Case cases[] = {
      {"layer 0 has no listed profile", 2, 0, false, nullptr},
      {"layer 1 is the first profile row", 2, 1, true, "A2-1"},
      {"layer 2 absorbs nothing", 2, 2, true, "A2-2"},
      {"an absent slot", 0, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = home_ + "/layer_" + std::to_string(c.slot) + "_" + std::to_string(c.layer) + ".csv";
    const auto lines = run("p = layer_profile(res_f, [0, 5, 10, 15, 20], " + std::to_string(c.slot) + ", " +
                           std::to_string(c.layer) + ", r'" + out + "')");
    // The argument counts layers from 0 but the progress line counts from 1, so layer 1 is
    // announced as layer 2. The line appears even when no profile is computed.
    EXPECT_EQ(lines, std::vector<std::string>{"0:Lumivar Server: Calculating profile for layer " +
                                              std::to_string(c.layer + 1)});
    EXPECT_EQ(var("p").is_none(), !c.computed);
    EXPECT_EQ(std::filesystem::exists(out), c.computed);
    if (!c.computed) continue;
    const Csv profile = read_csv(out, false);
    ASSERT_EQ(profile.rows.size(), 3u);
    for (std::size_t l = 0; l < 3; ++l) {
      double integral = 0;
      for (std::size_t k = 0; k < z.size(); ++k) integral += profile.rows[l][k] * w[k];
      EXPECT_NEAR(integral, table.at(l, c.column), 1e-5 * table.at(l, c.column) + 1e-12) << l;
    }
  }
  EXPECT_GT(table.at(0, "A2-1"), 1e-3);  // the thin silicon absorbs blue light
}

TEST_F(RunProfiles, FailuresAfterTheProgressLine) {
  struct Case {
    const char* statement;
    const char* message;
  };
  // Slot 3 fails although slot 2 with an unlisted layer quietly gives None: the rear coating had
  // no profile layers requested at all.
  const Case cases[] = {
      {"layer_profile(res_f, [0], 2, 1)", "at least 2 points"},
      {"layer_profile(res_f, [0, 1], 2, 7)", "has 3 layers, no layer 7"},
      {"layer_profile(res_f, [0, 1], 6, 1)", "which_interface must be a slot from 0 to 5"},
      {"layer_profile(res_f, [0, 1], 3, 0)", "has no profile coefficients"},
      {"layer_profile(7, [0, 1], 2, 1)", "results must be the list"},
      {"bulk_profile(res_f, [1])", "at least 2 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string msg = failure(c.statement);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  // An interface position beyond the structure's interfaces.
  run("active_interface[2] = 9");
  // A bare cell has a front and a rear interface, so position 9 is out of range. This comes after
  // the loop because the changed list would also affect the slot 2 cases above.
  EXPECT_NE(failure("layer_profile(res_f, [0, 1], 2, 1)").find("the structure has 2"), std::string::npos);
}

TEST(LayerProfile, NoRunYet) {
  server::ServerState state;
  state.active_interface->items[2] = 0;
  // Position 0 claims that the slot has an interface, but no structure has been built, so the call
  // must throw.
  EXPECT_THROW(server::layer_profile(state, core::make_list(), {0, 1}, 2, 0), core::ValueError);
  state.active_interface->items[2] = -1;
  // With -1 the slot counts as absent, and the answer is no value, even though the results are
  // empty and there is no structure.
  EXPECT_FALSE(server::layer_profile(state, core::make_list(), {0, 1}, 2, 0).has_value());
}

}  // namespace
