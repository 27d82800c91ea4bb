// A client's optical run over the socket: the statements of a typical run in
// one block, the progress lines between receipt and confirmation, the tables
// and profiles on disk, and a failing call answered with the error reply.
// The server is forked from the test, so this case needs a process of its own
// that has not run optics yet (ctest runs every case on its own).
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(OpticalRunProtocol, AClientsRunTablesProfilesAndAFailure) {
  const std::string home = temp_home();
  auto server = test::statement_server();
  ASSERT_GT(server->port(), 0);
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());

  const std::string front = home + "/front.csv", rear = home + "/rear.csv", bulk = home + "/bulk.csv",
                    layer = home + "/layer.csv";
  std::vector<std::string> statements = {
      "air = create_new_material('Air', r'" + material_file("Air") + "')",
      "si = create_new_material('Si', r'" + material_file("Si_Green2008") + "')",
      "sin = create_new_layer('SiN', 75, r'" + material_file("Si3N4_Luke") + "')",
      "front_tex = planar_surface()",
      "back_tex = regular_pyramids(55, True, 1)",
      "wafer = BulkLayer(150e-6, si, name='Si')",
      "dist = [[1, 0, 0, 0], [0, 0, 0, 0]]",
      "options.wavelength = [5e-7, 9e-7]",
  };
  for (const char* s : kSmallSettings) statements.emplace_back(s);
  statements.push_back(
      "res_front, res_rear = run_simulation(air, air, [sin], None, [], None, front_tex, back_tex, wafer, None, None, "
      "[1], None, None, None, None, [], [], None, [], [], None, None, None, None, 1, dist, 1, dist, r'" +
      front + "', r'" + rear + "')");
  const std::size_t run_line = statements.size();
  statements.push_back("bulk_profile(res_front, [0, 50, 150], r'" + bulk + "')");
  statements.push_back("layer_profile(res_front, [0, 25, 75], 2, 0, r'" + layer + "')");

  std::string block;
  for (std::size_t i = 0; i < statements.size(); ++i) block += std::to_string(i + 1) + "::" + statements[i] + "\n";
  block += "END\n";
  client.send(block);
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
  client.send("51::run_simulation(air, air, [sin], None, [], None, 3, back_tex, wafer, None, None, None, None, "
              "None, None, None, [], [], None, [], [], None, None, None, None, 1, dist, 0, dist)\nEND\n");
  const Lines failed = client.read_answer();
  ASSERT_GE(failed.size(), 3u);
  EXPECT_TRUE(failed[failed.size() - 2].starts_with("-1:: Error: surf must be a texture pair")) << failed[failed.size() - 2];
  EXPECT_EQ(failed.back(), "FAILED");

  client.send("52::exit\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
