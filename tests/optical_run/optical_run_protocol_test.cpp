// A client's optical run over the socket: the statements of a typical run in
// one block, the progress lines between receipt and confirmation, the tables
// and profiles on disk, and a failing call answered with the error reply.
// The server is forked from the test, so this case needs a process of its own
// that has not run optics yet (ctest runs every case on its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "optical_fixture.hpp"
#include "server/statements.hpp"
#include "server_harness.hpp"

namespace {

using namespace optical_test;
using Lines = std::vector<std::string>;

// True when `want` occurs in `lines` in this order (other lines in between).
bool in_order(const Lines& lines, const Lines& want) {
  auto it = lines.begin();
  for (const std::string& w : want) {
    it = std::find(it, lines.end(), w);
    if (it == lines.end()) return false;
    ++it;
  }
  return true;
}

// A statement block: "1::s1", "2::s2", ..., then END.
std::string block_of(const std::vector<std::string>& statements) {
  std::string block;
  for (std::size_t i = 0; i < statements.size(); ++i) block += std::to_string(i + 1) + "::" + statements[i] + "\n";
  return block + "END\n";
}

// The materials, textures and small settings of a quick run, as statements.
std::vector<std::string> quick_run_inputs(const std::string& wavelengths) {
  std::vector<std::string> s = {
      "air = create_new_material('Air', r'" + material_file("Air") + "')",
      "si = create_new_material('Si', r'" + material_file("Si_Green2008") + "')",
      "sin = create_new_layer('SiN', 75, r'" + material_file("Si3N4_Luke") + "')",
      "absorber = create_new_layer('Si', 10, r'" + material_file("Si_Green2008") + "')",
      "pyramids = regular_pyramids(55, True, 1)",
      "flat = planar_surface()",
      "wafer = BulkLayer(180e-6, si, name='Si')",
      "dist = [[1, 0, 0, 0], [0, 0, 0, 0]]",
      "options.wavelength = " + wavelengths,
  };
  for (const char* setting : kSmallSettings) s.emplace_back(setting);
  return s;
}

// run_simulation with a 10 nm absorber over 75 nm nitride on pyramids in front,
// a planar rear and a 180 um wafer; the two flags and the rear table's path.
std::string textured_run(int front, int rear, const std::string& rear_path = "None") {
  return "res_front, res_rear = run_simulation(air, air, [absorber, sin], None, [], None, pyramids, flat, wafer, "
         "None, None, [1, 2], None, None, None, None, [], [], None, [], [], None, None, None, None, " +
         std::to_string(front) + ", dist, " + std::to_string(rear) + ", dist, None, " + rear_path + ")";
}

TEST(OpticalRunProtocol, AClientsRunTablesProfilesAndAFailure) {
  const std::string home = temp_home();
  auto server = test::statement_server();
  ASSERT_GT(server->port(), 0);
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());

  const std::string front = home + "/front.csv", rear = home + "/rear.csv", bulk = home + "/bulk.csv",
                    layer = home + "/layer.csv";
  std::vector<std::string> statements = quick_run_inputs("[5e-7, 9e-7]");
  statements.push_back(
      "res_front, res_rear = run_simulation(air, air, [sin], None, [], None, flat, pyramids, wafer, None, None, "
      "[1], None, None, None, None, [], [], None, [], [], None, None, None, None, 1, dist, 1, dist, r'" +
      front + "', r'" + rear + "')");
  const std::size_t run_line = statements.size();
  statements.push_back("bulk_profile(res_front, [0, 50, 150], r'" + bulk + "')");
  statements.push_back("layer_profile(res_front, [0, 25, 75], 2, 0, r'" + layer + "')");

  client.send(block_of(statements));
  const Lines lines = client.read_answer();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FINISHED");

  const std::string n = std::to_string(run_line);
  EXPECT_TRUE(in_order(lines, {n + ":: received", "0:Lumivar Server: Setting up the layers",
                               "0:Lumivar Server: Processing the structure",
                               "0:Lumivar Server: Simulating front incidence", "0:Lumivar Server: Post-processing",
                               "0:Lumivar Server: Simulating rear incidence", "0:Lumivar Server: Post-processing",
                               n + ":: executed", "0:Lumivar Server: Calculating profile for substrate",
                               "0:Lumivar Server: Calculating profile for layer 1", "FINISHED"}));
  for (const std::string& l : lines) {
    EXPECT_FALSE(l.empty());  // the filter drops blank lines
    EXPECT_EQ(l.find('\r'), std::string::npos);
  }
  // The ray tracing of the pyramids reports its progress too.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Doing ray tracing") != std::string::npos;
  }));

  for (const std::string& path : {front, rear}) {
    SCOPED_TRACE(path);
    const Csv t = read_csv(path, true);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.names.size(), 8u);  // wavelength, R1, R, T, the front coating's one layer, three bulks
    for (std::size_t r = 0; r < 2; ++r)
      EXPECT_NEAR(t.at(r, "Reflectance") + t.at(r, "Transmittance") + t.at(r, "A2-0") + t.at(r, "Abulk-1"), 1.0, 2e-3);
  }
  EXPECT_EQ(read_csv(bulk, false).rows.size(), 2u);
  EXPECT_EQ(read_csv(layer, false).rows.size(), 2u);

  // The result's labelled table through its own operations: one wavelength
  // of R selected by label, its value read back (a statement's value is never
  // sent, so a failing map lookup shows it) and equal to the written table.
  client.send("40::R = res_front[0]['RAT']['R']\n"
              "41::one = R.sel(wl=8.9e-7, method='nearest').isel(bulk_index=0)\n"
              "42::mean = R.loc[{'bulk_index': 0}].mean('wl').values\n"
              "43::wl = R.coords['wl']\n"
              "44::{}[one.values]\nEND\n");
  const Lines sel = client.read_answer();
  ASSERT_EQ(sel.size(), 11u) << sel[sel.size() - 2];
  EXPECT_EQ(sel[5], "42:: executed");
  ASSERT_TRUE(sel[9].starts_with("-1:: Error: array(")) << sel[9];
  const double selected = std::stod(sel[9].substr(std::string("-1:: Error: array(").size()));
  EXPECT_NEAR(selected, read_csv(front, true).at(1, "Reflectance"), 1e-12);
  EXPECT_EQ(sel.back(), "FAILED");

  // A failing call: the error reply, then FAILED.
  client.send("50::bulk_profile(res_front, [0])\nEND\n");
  EXPECT_EQ(client.read_answer(), (Lines{"50:: received", "0:Lumivar Server: Calculating profile for substrate",
                                       "-1:: Error: a depth grid needs at least 2 points, got 1", "FAILED"}));
  client.send("51::run_simulation(air, air, [sin], None, [], None, 3, pyramids, wafer, None, None, None, None, "
              "None, None, None, [], [], None, [], [], None, None, None, None, 1, dist, 0, dist)\nEND\n");
  const Lines failed = client.read_answer();
  ASSERT_GE(failed.size(), 3u);
  EXPECT_TRUE(failed[failed.size() - 2].starts_with("-1:: Error: surf must be a texture pair")) << failed[failed.size() - 2];
  EXPECT_EQ(failed.back(), "FAILED");

  client.send("52::exit\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
}

TEST(OpticalRunProtocol, RearLightThatBarelyReachesALayerGivesZeroRows) {
  // At 430 nm the wafer lets about 1e-317 of the rear light through to the front
  // absorber: the layer's absorptance and its profile integral underflow.
  // At 900 nm enough arrives for a profile that integrates to the absorptance.
  const std::string home = temp_home();
  auto server = test::statement_server();
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  const std::string table = home + "/rear.csv", layer = home + "/layer.csv";
  std::vector<std::string> statements = quick_run_inputs("[4.3e-7, 9e-7]");
  statements.push_back(textured_run(0, 1, "r'" + table + "'"));
  statements.push_back("p = layer_profile(res_rear, [0, 2, 4, 6, 8, 10], 2, 0, r'" + layer + "')");
  client.send(block_of(statements));
  const Lines lines = client.read_answer();
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "FINISHED") << lines[lines.size() - 2];

  const Csv rows = read_csv(layer, false);
  ASSERT_EQ(rows.rows.size(), 2u);
  for (double x : rows.rows[0]) EXPECT_EQ(x, 0.0);
  const std::vector<double> w = {1e-7, 2e-7, 2e-7, 2e-7, 2e-7, 1e-7};  // cm
  double absorbed = 0.0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    EXPECT_TRUE(std::isfinite(rows.rows[1][k]));
    absorbed += rows.rows[1][k] * w[k];
  }
  const double expected = read_csv(table, true).at(1, "A2-0");
  EXPECT_GT(expected, 1e-6);
  EXPECT_NEAR(absorbed, expected, 1e-6 * expected);  // the table's six digits
  client.send("99::exit\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
}

TEST(OpticalRunProtocol, PathsWithAnEmbeddedNulAreRefused) {
  const std::string home = temp_home();
  auto server = test::statement_server();
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  const std::string nul("\0", 1);
  const std::string air = material_file("Air");
  auto escaped = [](const std::string& path) { return "'" + path + "\\x00junk'"; };

  client.send("1::m = create_new_material('m', r'" + air + nul + "junk')\nEND\n");
  EXPECT_EQ(client.read_answer(),
            (Lines{"1:: received", "-1:: Error: embedded NUL character in path " + escaped(air), "FAILED"}));

  std::vector<std::string> statements = quick_run_inputs("[9e-7]");
  statements.push_back(textured_run(1, 0));
  client.send(block_of(statements));
  ASSERT_EQ(client.read_answer().back(), "FINISHED");

  const std::string out = home + "/b.csv";
  client.send("1::bulk_profile(res_front, [0, 90, 180], r'" + out + nul + "junk')\nEND\n");
  EXPECT_EQ(client.read_answer(),
            (Lines{"1:: received", "-1:: Error: embedded NUL character in path " + escaped(out), "FAILED"}));
  EXPECT_FALSE(std::filesystem::exists(out));

  // The project folder is made under the home folder from the options' name.
  client.send("1::options.project_name = 'x" + nul + "y'\n2::" + textured_run(1, 0) + "\nEND\n");
  const Lines refused = client.read_answer();
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[refused.size() - 2], "-1:: Error: embedded NUL character in path '" + home +
                                             "/LumiVar_results/x\\x00y'");
  EXPECT_FALSE(std::filesystem::exists(home + "/LumiVar_results/x"));
  client.send("99::exit\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
}

TEST(OpticalRunProtocol, ErrorRepliesSummariseLargeValues) {
  temp_home();
  auto server = test::statement_server();
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  std::vector<std::string> statements = quick_run_inputs("[9e-7, 1e-6]");
  statements.push_back(textured_run(1, 0));
  std::string depths = "[0";
  for (int k = 1; k < 2000; ++k) depths += ", " + std::to_string(k * 0.09);
  statements.push_back("p = bulk_profile(res_front, " + depths + "])");
  client.send(block_of(statements));
  ASSERT_EQ(client.read_answer().back(), "FINISHED");

  // Three arrays of 4000, 4000 and 2000 numbers: each shows its first and last three.
  client.send("1::{0: 0}[p]\nEND\n");
  const Lines lines = client.read_answer();
  ASSERT_EQ(lines.size(), 3u);
  const std::string& reply = lines[1];
  EXPECT_TRUE(reply.starts_with("-1:: Error: (array([[")) << reply.substr(0, 100);
  EXPECT_LT(reply.size(), 1000u);
  std::size_t cuts = 0;
  for (std::size_t at = reply.find(", ..., "); at != std::string::npos; at = reply.find(", ..., ", at + 1)) ++cuts;
  EXPECT_EQ(cuts, 5u) << reply;  // each row of the two profiles, and the weights
  client.send("99::exit\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
