// The optical run through statements, run in-process by the server's
// evaluator with a progress sink the test reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/utilities.hpp"
#include "optical_fixture.hpp"
#include "server/optical_run.hpp"

namespace {

using core::Value;
using namespace optical_test;

// The evaluator of one connection and the progress lines of its statements.
class Session {
 public:
  // Binds the names that the statement texts of RunCall and the tests refer to, so a renamed
  // variable here must be renamed there too.
  Session() : home_(temp_home()) {
    run("air = create_new_material('Air', r'" + material_file("Air") + "')");
    run("si = create_new_material('Si', r'" + material_file("Si_Green2008") + "')");
    run("glass = create_new_material('glass', r'" + material_file("glass_BK7") + "')");
    // Layer thicknesses are given in nanometres, whereas the BulkLayer widths below are in metres:
    // 75 here is 75e-9, and the wafer's 150e-6 is 150 micrometres.
    run("sin = create_new_layer('SiN', 75, r'" + material_file("Si3N4_Luke") + "')");
    run("sio2 = create_new_layer('SiO2', 100, r'" + material_file("SiO2_Malitson") + "')");
    run("asi = create_new_layer('Si', 20, r'" + material_file("Si_Green2008") + "')");
    run("flat = planar_surface()");
    run("pyr = regular_pyramids(55, True, 1)");
    run("wafer = BulkLayer(150e-6, si, name='Si')");
    run("cover = BulkLayer(1e-3, glass, name='glass')");
    run("dist = [[1, 0, 0, 0], [0, 0, 0, 0]]");
    for (const char* s : kSmallSettings) run(s);
    // These wavelengths fix the row order of the tables: row 0 is 400 nm, which the wafer blocks,
    // row 1 is 800 nm and row 2 is 1100 nm.
    run("options.wavelength = [4e-7, 8e-7, 1.1e-6]");
  }

  // Runs a statement; its progress lines are returned.
  std::vector<std::string> run(const std::string& statement) { return run_statement(evaluator_, statement); }
  // The failure message of a statement that must fail.
  std::string failure(const std::string& statement) {
    // An unexpected success is recorded as a test failure, and the empty string returned then also
    // fails the caller's search for a message.
    if (auto message = failure_of(evaluator_, statement)) return *message;
    ADD_FAILURE() << "did not fail: " << statement;
    return "";
  }
  // Dereferences the lookup unchecked, so the name must have been bound by an earlier statement.
  Value var(const std::string& name) const { return *evaluator_.variables().find(name); }
  // Gives tests the evaluator's own state, where a run leaves its structure, index lists and
  // options for later statements.
  server::ServerState& state() { return evaluator_.state(); }
  std::string path(const std::string& name) const { return home_ + "/" + name; }

 private:
  // Declared before evaluator_, and members are initialised in that order, so HOME already points
  // to the fresh folder when the evaluator is constructed.
  std::string home_;
  server::StatementEvaluator evaluator_;
};

// The 32 inputs of run_simulation as statement texts, with a bare cell as default.
struct RunCall {
  // Values are statement source text, not values: "None" becomes the literal None, and "wafer"
  // refers to the variable bound by Session.
  std::map<std::string, std::string> in;
  RunCall() {
    in = {{"top", "air"},      {"bottom", "air"},      {"front", "[sin]"},   {"front_rough", "None"},
          {"back", "[sio2]"},  {"rear_rough", "None"}, {"surf", "flat"},     {"surf_back", "flat"},
          {"bulk", "wafer"},   {"p1", "None"},         {"p2", "None"},       {"p3", "None"},
          {"p4", "None"},      {"p5", "None"},         {"p6", "None"},       {"tc", "None"},
          {"tcf", "[]"},       {"tcr", "[]"},          {"bc", "None"},       {"bcf", "[]"},
          {"bcr", "[]"},       {"ff", "1"},            {"rf", "0"},          {"fpath", "None"},
          {"rpath", "None"},   {"reconstruct", "True"}};
  }
  RunCall& set(const std::string& k, const std::string& v) {
    // Uses at() so that a misspelt key throws instead of adding an entry that text() would
    // silently ignore.
    in.at(k) = v;
    return *this;
  }
  std::string text(const std::string& bind = "res") const {
    // Arguments are positional up to the result paths, so their order here must follow
    // run_simulation exactly; swapping two would still produce a valid statement. Only
    // reconstruct_SC is passed by name.
    const auto& m = in;
    std::string s = bind + " = run_simulation(" + m.at("top") + ", " + m.at("bottom") + ", " + m.at("front") + ", " +
                    m.at("front_rough") + ", " + m.at("back") + ", " + m.at("rear_rough") + ", " + m.at("surf") +
                    ", " + m.at("surf_back") + ", " + m.at("bulk");
    // These are the profile-layer lists, one for each of the six interface slots, with p3 and p4
    // for the cell's front and rear.
    for (const char* p : {"p1", "p2", "p3", "p4", "p5", "p6"}) s += ", " + m.at(p);
    for (const char* k : {"tc", "tcf", "tcr", "bc", "bcf", "bcr"}) s += ", " + m.at(k);
    // The four None values and both angular distributions are the same in each call and therefore
    // have no key.
    s += ", None, None, None, None, " + m.at("ff") + ", dist, " + m.at("rf") + ", dist, " + m.at("fpath") + ", " +
         m.at("rpath") + ", reconstruct_SC=" + m.at("reconstruct") + ")";
    return s;
  }
};

// The raw prefix keeps backslashes literal; a path containing a single quote would end the string
// early.
std::string quoted(const std::string& path) { return "r'" + path + "'"; }

// "I:TMM:glass B:glass ..." for the elements of the state's structure.
std::string layout(const server::ServerState& state) {
  // Before the first successful build SC is none, the cast gives null, and a readable text is
  // returned in place of a crash.
  const auto SC = state.SC.object_as<lumivar::Structure>();
  if (!SC) return "no structure";
  std::string out;
  // An element that is neither an interface nor a bulk is printed as R, which is how the roughness
  // entries show up in the expected layouts.
  for (const Value& e : SC->elements()->items) {
    if (!out.empty()) out += " ";
    if (auto i = e.object_as<lumivar::Interface>())
      out += "I:" + i->method() + ":" + core::str(i->get_attr("name"));
    else if (auto b = e.object_as<lumivar::BulkLayer>())
      out += "B:" + core::str(b->get_attr("name"));
    else
      out += "R";
  }
  return out;
}

// Every row of a result table sums to one.
void expect_energy_conserved(const Csv& table) {
  // Without this an empty table would pass, as the loop below would have nothing to check.
  ASSERT_FALSE(table.rows.empty());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    double total = 0;
    for (std::size_t c = 0; c < table.names.size(); ++c) {
      const std::string& n = table.names[c];
      // The prefix A takes in both coating columns such as A2-0 and bulk columns such as Abulk-1.
      // First Reflectance is left out because it is already contained in Reflectance and would be
      // counted twice.
      if (n == "Reflectance" || n == "Transmittance" || n.starts_with("A")) total += table.rows[r][c];
    }
    EXPECT_NEAR(total, 1.0, 2e-3) << "row " << r;
  }
}

TEST(OpticalRun, LayoutsIndicesAndTableColumns) {
  struct Case {
    const char* name;
    RunCall call;
    // Positions of the top cover, cell and bottom cover among the structure's bulks, with -1 for
    // an absent one. Spacers count as well: glass, spacer, Si, spacer, glass gives [0, 2, 4].
    const char* bulk_indices;
    // Positions among the interfaces for the six slots from top to bottom, -1 when absent. With a
    // top cover lacking a rear coating, slot 1 is -1 and the cell's front moves to position 1: [0,
    // -1, 1, 2, -1, -1].
    const char* active_interface;
    const char* elements;
    // Coating columns are named by slot and layer, so a two-layer rear coating of the top cover
    // gives A1-0 and A1-1. A slot whose coating is empty may have an interface but gets no column,
    // as slot 5 shows under the bottom cover. The three bulk columns are there in each case.
    const char* columns;
  };
  const std::string head = "Wavelength(nm),First Reflectance,Reflectance,Transmittance,";
  const Case cases[] = {
      {"no covers", RunCall(), "[-1, 0, -1]", "[-1, -1, 0, 1, -1, -1]", "I:TMM:Perovskite_aSi_widthcorr B:Si I:TMM:aSi_ITO_2",
       "A2-0,A3-0,Abulk-0,Abulk-1,Abulk-2"},
      {"top cover without rear coating", RunCall().set("tc", "cover").set("tcf", "[sio2]"), "[0, 1, -1]",
       "[0, -1, 1, 2, -1, -1]", "I:TMM:glass B:glass I:TMM:Perovskite_aSi_widthcorr B:Si I:TMM:aSi_ITO_2",
       "A0-0,A2-0,A3-0,Abulk-0,Abulk-1,Abulk-2"},
      {"both covers, every coating, both roughnesses",
       RunCall()
           .set("tc", "cover").set("tcf", "[sio2]").set("tcr", "[sin, sio2]").set("bc", "cover")
           .set("bcf", "[sin]").set("bcr", "[sio2]").set("front_rough", "Roughness(0.1)")
           .set("rear_rough", "Roughness(0.05)"),
       "[0, 2, 4]", "[0, 1, 2, 3, 4, 5]",
       "I:TMM:glass B:glass I:TMM:glass B:spacer I:TMM:Perovskite_aSi_widthcorr R B:Si R I:TMM:aSi_ITO_2 B:spacer "
       "I:TMM:glass B:glass I:TMM:glass",
       "A0-0,A1-0,A1-1,A2-0,A3-0,A4-0,A5-0,Abulk-0,Abulk-1,Abulk-2"},
      {"bottom cover with an empty rear coating", RunCall().set("bc", "cover"), "[-1, 0, 1]",
       "[-1, -1, 0, 1, -1, 2]", "I:TMM:Perovskite_aSi_widthcorr B:Si I:TMM:aSi_ITO_2 B:glass I:TMM:glass",
       "A2-0,A3-0,Abulk-0,Abulk-1,Abulk-2"},
      {"pyramids give a ray-traced cell interface", RunCall().set("surf", "pyr"), "[-1, 0, -1]",
       "[-1, -1, 0, 1, -1, -1]", "I:RT_analytical_TMM:Perovskite_aSi_widthcorr B:Si I:TMM:aSi_ITO_2",
       "A2-0,A3-0,Abulk-0,Abulk-1,Abulk-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case keeps the index lists and structure of one layout from leaking into
    // the next.
    Session s;
    const std::string table = s.path("front.csv");
    // The call is copied because the case table is const and set() changes the object it is called
    // on.
    s.run(RunCall(c.call).set("fpath", quoted(table)).text());
    EXPECT_EQ(core::repr(Value(s.state().bulk_indices)), c.bulk_indices);
    EXPECT_EQ(core::repr(Value(s.state().active_interface)), c.active_interface);
    EXPECT_EQ(layout(s.state()), c.elements);
    const Csv csv = read_csv(table, true);
    std::string names;
    for (const auto& n : csv.names) names += (names.empty() ? "" : ",") + n;
    EXPECT_EQ(names, head + c.columns);
    ASSERT_EQ(csv.rows.size(), 3u);
    expect_energy_conserved(csv);
    for (std::size_t k = 0; k < 3; ++k) {
      const bool present = s.state().bulk_indices->items[k].as_int() >= 0;
      if (present) continue;
      // An absent bulk keeps its column, filled with exact zeros, so the table's bulk columns do
      // not shift with the covers.
      for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(csv.at(r, "Abulk-" + std::to_string(k)), 0.0);
    }
    EXPECT_GT(csv.at(0, "Abulk-1"), 0.5);  // the wafer absorbs most blue light
  }
}

TEST(OpticalRun, SpacersTakeTheMaterialOfTheAdjacentCoatingLayer) {
  Session s;
  // Both sides are off, so the structure is built without simulating it. The two coatings list the
  // same layers in the same order, and the spacers must pick opposite ends of them.
  s.run(RunCall().set("tc", "cover").set("tcr", "[sin, sio2]").set("bc", "cover").set("bcf", "[sin, sio2]").set("ff", "0")
            .text());
  const auto SC = s.state().SC.object_as<lumivar::Structure>();
  ASSERT_TRUE(SC);
  // The order is cover interface, cover, its rear interface, spacer, cell front, wafer, cell rear,
  // spacer, so the spacers sit at 3 and 7.
  const auto top_spacer = SC->at(3).object_as<lumivar::BulkLayer>();
  const auto bottom_spacer = SC->at(7).object_as<lumivar::BulkLayer>();
  ASSERT_TRUE(top_spacer && bottom_spacer);
  EXPECT_EQ(top_spacer->width(), 0.0);
  // same_as asks for the same object, not an equal copy. The top spacer borders the last layer of
  // [sin, sio2], and the bottom spacer borders the first.
  EXPECT_TRUE(top_spacer->material().same_as(s.var("sio2").object_as<lumivar::Layer>()->material()));
  EXPECT_TRUE(bottom_spacer->material().same_as(s.var("sin").object_as<lumivar::Layer>()->material()));
}

TEST(OpticalRun, SidesFlagsProgressAndReuse) {
  Session s;
  const std::string front = s.path("front.csv"), rear = s.path("rear.csv");
  const RunCall cell = RunCall().set("surf_back", "pyr").set("fpath", quoted(front)).set("rpath", quoted(rear));

  // Both sides, in the order front then rear, each announced and post-processed.
  const std::vector<std::string> lines = s.run(RunCall(cell).set("rf", "1").text());
  // Keeps only the run's own steps: lines containing "struct #" or "- residue" also carry the
  // server prefix but report progress within a step.
  std::vector<std::string> mine;
  for (const auto& l : lines)
    if (l.starts_with("0:Lumivar Server: ") && l.find("struct #") == std::string::npos &&
        l.find("- residue") == std::string::npos)
      mine.push_back(l);
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "0:Lumivar Server: Setting up the layers", "0:Lumivar Server: Processing the structure",
                      "0:Lumivar Server: Simulating front incidence", "0:Lumivar Server: Post-processing",
                      "0:Lumivar Server: Simulating rear incidence", "0:Lumivar Server: Post-processing"}));
  // The options are shared by both sides and overwritten for each, so after the run they describe
  // the rear side, which comes last.
  EXPECT_EQ(core::str(s.state().options->get_item("message")), "0:Lumivar Server: Simulating rear incidence");
  EXPECT_EQ(s.state().options->get_item("incident_side"), Value(-1));
  EXPECT_TRUE(s.state().options->get_item("output_file").is_object());

  const Csv f = read_csv(front, true), r = read_csv(rear, true);
  expect_energy_conserved(f);
  expect_energy_conserved(r);
  // Blue light never crosses the wafer: from either side it is reflected back
  // to where it came from or absorbed, so "Transmittance" is the far side.
  EXPECT_LT(f.at(0, "Transmittance"), 1e-9);
  EXPECT_LT(r.at(0, "Transmittance"), 1e-9);
  // Together with the tiny transmittances this fixes the orientation: a rear run that reported its
  // sides as seen from the front would swap the two columns and fail here.
  EXPECT_GT(f.at(0, "Reflectance"), 0.01);
  EXPECT_GT(r.at(0, "Reflectance"), 0.01);
  // The first reflection is one part of the total; the small slack allows for rounding when the
  // two are nearly equal.
  EXPECT_LE(f.at(0, "First Reflectance"), f.at(0, "Reflectance") + 1e-12);
  // Wavelengths are set in metres but written in nanometres: 8e-7 becomes 800.
  EXPECT_NEAR(f.at(1, "Wavelength(nm)"), 800.0, 1e-9);
  EXPECT_EQ(core::repr(s.var("res")).substr(0, 2), "([");
  // Each simulated side contributes one result to its list, and a side that is switched off leaves
  // the list empty.
  EXPECT_EQ(s.var("res").as_tuple()->items[0].as_list()->items.size(), 1u);
  EXPECT_EQ(s.var("res").as_tuple()->items[1].as_list()->items.size(), 1u);

  // Flags: only a value equal to 1 simulates its side.
  struct Flags {
    const char* front;
    const char* rear;
    std::size_t front_results, rear_results;
  };
  // The comparison is by value, so True and 1.0 count as 1, while 2 does not, although it would be
  // true as a condition.
  for (const Flags& fl : {Flags{"0", "0", 0, 0}, Flags{"2", "True", 0, 1}, Flags{"1.0", "False", 1, 0}}) {
    SCOPED_TRACE(std::string(fl.front) + " " + fl.rear);
    // Tables left by the previous run must go first, or the existence checks below would see old
    // files.
    std::filesystem::remove(front);
    std::filesystem::remove(rear);
    const auto out = s.run(RunCall(cell).set("ff", fl.front).set("rf", fl.rear).text());
    // The structure is processed once even when both flags are off, and not once per side.
    EXPECT_EQ(std::count(out.begin(), out.end(), "0:Lumivar Server: Processing the structure"), 1);
    const auto& pair = s.var("res").as_tuple()->items;
    EXPECT_EQ(pair[0].as_list()->items.size(), fl.front_results);
    EXPECT_EQ(pair[1].as_list()->items.size(), fl.rear_results);
    EXPECT_EQ(std::filesystem::exists(front), fl.front_results == 1);
    EXPECT_EQ(std::filesystem::exists(rear), fl.rear_results == 1);
  }

  // Without reconstruction the structure of the last run is simulated again,
  // whatever the other inputs say.
  const Value before = s.state().SC;
  // These inputs describe no usable coating or texture; the run succeeds because they are not used
  // when the structure is kept.
  const auto again = s.run(RunCall(cell).set("front", "5").set("surf", "None").set("reconstruct", "False").text());
  EXPECT_TRUE(s.state().SC.same_as(before));
  for (const auto& l : again) {
    EXPECT_NE(l, "0:Lumivar Server: Setting up the layers");
    EXPECT_NE(l, "0:Lumivar Server: Processing the structure");
  }
  // The table f comes from the first run, and the flag runs have rebuilt the structure since.
  // Exact equality therefore also demands that a rebuild reproduces the same numbers.
  EXPECT_EQ(read_csv(front, true).rows, f.rows);
}

TEST(OpticalRun, FailuresOfTheRun) {
  struct Case {
    const char* name;
    RunCall call;
    const char* message;
  };
  // All but the last case are refused while the structure is being set up; the last fails because
  // a new session has nothing to reuse.
  const Case cases[] = {
      {"a rear cover coating that is not a list", RunCall().set("tcr", "5"), "top_cover_rear_materials must be a list"},
      {"a bottom cover coating that is not a list", RunCall().set("bcf", "'x'"),
       "bottom_cover_front_materials must be a list"},
      {"a texture that is not a texture pair", RunCall().set("surf", "3"), "surf must be a texture pair"},
      {"a coating holding something other than Layer", RunCall().set("back", "[[100, 1.5, 0]]"),
       "back_materials must hold only Layer objects"},
      {"a cell bulk that is not a BulkLayer", RunCall().set("bulk", "si"), "cell_bulk must be a BulkLayer"},
      {"no structure to reuse", RunCall().set("reconstruct", "False"), "no optical run has built a structure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The streamed text is evaluated only when the check fails, so the statement normally runs
    // once.
    EXPECT_NE(s.failure(c.call.text()).find(c.message), std::string::npos) << s.failure(c.call.text());
    // SC stays none after a refused run, so a later call without reconstruction cannot pick up a
    // partly built structure.
    EXPECT_TRUE(s.state().SC.is_none());
  }

  // A table that cannot be written fails after that side was simulated; what
  // was built stays.
  Session s;
  const std::string msg = s.failure(RunCall().set("fpath", "r'/nonexistent-folder/front.csv'").text());
  EXPECT_NE(msg.find("cannot write the result table /nonexistent-folder/front.csv"), std::string::npos) << msg;
  EXPECT_EQ(layout(s.state()), "I:TMM:Perovskite_aSi_widthcorr B:Si I:TMM:aSi_ITO_2");
  // The message option still names the front side, which shows that the simulation had begun
  // before the table was opened for writing.
  EXPECT_EQ(core::str(s.state().options->get_item("message")), "0:Lumivar Server: Simulating front incidence");
}

TEST(OpticalRun, StructureOperationsAsStatements) {
  Session s;
  // Builds a structure without run_simulation, so SC2 is an ordinary variable and the server's own
  // structure is not involved.
  s.run("SC2 = Structure([Interface('TMM', [sin], flat, name='f'), wafer, Interface('TMM', [], flat, name='b')], "
        "incidence=air, transmission=air)");
  // Processing has to come before calculate_RAT on the same structure and options, as in the run's
  // own sequence of steps.
  s.run("process_structure(SC2, options, overwrite=True)");
  s.run("rat = calculate_RAT(SC2, options)");
  // The lookup is itself a check: a missing label would throw out of run() and fail the test.
  s.run("r0 = rat[0]['RAT']['R']");
  EXPECT_EQ(s.var("rat").as_list()->items.size(), 1u);
  EXPECT_NE(s.failure("calculate_RAT(5, options)").find("expected a Structure"), std::string::npos);
}

// ------------------------------------------------------------ direct calls

TEST(OpticalRunTable, ServerGridWavelengthsAndNumberFormat) {
  const std::string home = temp_home();
  server::ServerState state;
  const auto& grid = state.wavelengths->f64();
  // Picks two points of the server's own wavelength grid, so the table must have a header and two
  // rows.
  state.options->set_item("wavelength", lumivar::array_value({grid[0], grid[60]}));
  // The same values as kSmallSettings, set directly because this test has no evaluator to run
  // statements.
  for (const auto& [k, v] : std::vector<std::pair<const char*, Value>>{
           {"n_rays", 60}, {"n_theta_bins", 3}, {"lookuptable_angles", 30}, {"I_thresh", 1e-8}})
    state.options->set_item(k, v);

  server::OpticalRunInputs in;
  in.top_medium = in.bottom_medium = server::create_new_material("Air", material_file("Air"));
  in.front_materials = core::make_list({server::create_new_layer("SiN", 75, material_file("Si3N4_Luke"))});
  in.back_materials = core::make_list();
  in.surf = in.surf_back = lumivar::planar_surface().to_value();
  in.cell_bulk = std::make_shared<lumivar::BulkLayer>(
      Value(150e-6), Value(server::create_new_material("Si", material_file("Si_Green2008"))));
  in.top_cover_front_materials = in.top_cover_rear_materials = core::make_list();
  in.bottom_cover_front_materials = in.bottom_cover_rear_materials = core::make_list();
  in.enable_front_incidence = 1;
  in.enable_rear_incidence = 0;
  in.front_angular_distribution = in.rear_angular_distribution = Value();
  // Only the front gets a path; the rear side is switched off and leaves its results empty.
  in.front_out_path = home + "/front.csv";
  const server::OpticalRunResults r = server::run_simulation(state, in);
  EXPECT_EQ(r.front.size(), 1u);
  EXPECT_TRUE(r.rear.empty());

  const std::vector<std::string> lines = lines_of(read_file(home + "/front.csv"));
  ASSERT_EQ(lines.size(), 3u);
  // The rear coating is empty, so there is no A3 column, while the columns of the two absent
  // covers remain.
  EXPECT_EQ(lines[0], "Wavelength(nm),First Reflectance,Reflectance,Transmittance,A2-0,Abulk-0,Abulk-1,Abulk-2");
  // The grid's first wavelength converts to the next double above 300, and the fixed format shows
  // that rounding tail instead of hiding it.
  EXPECT_TRUE(lines[1].starts_with("3.000000000000000568e+02,")) << lines[1];
  EXPECT_EQ(split(lines[1]).size(), 8u);
  for (const std::string& field : split(lines[2])) {
    const auto e = field.find('e');
    ASSERT_NE(e, std::string::npos) << field;
    // For 3.000000000000000568e+02 the point is at 1 and the e at 20, giving 20 - 1 - 1 = 18.
    // Zeros must follow the same form, as a missing e is caught above.
    EXPECT_EQ(e - field.find('.') - 1, 18u) << field;  // 18 digits after the point
  }
}

TEST(MaterialsFromFiles, PathsThicknessAndSeparateFiles) {
  const std::string home = temp_home();
  std::filesystem::create_directories(home + "/nk/sub");
  std::filesystem::copy_file(material_file("glass_BK7"), home + "/nk/sub/glass.csv");
  {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a material reads it.
    std::ofstream(home + "/nk/n.csv") << "wavelength,n\n400,1.5\n800,1.7\n";
    std::ofstream(home + "/nk/k.csv") << "wavelength,k\n400,0.2\n800,0.0\n";
  }
  // Mixes the native home path with backslash separators; the stored n_path must come out with
  // forward slashes throughout.
  const std::string windows = home + "\\nk\\sub\\glass.csv";
  const auto glass = server::create_new_material("glass", windows);
  EXPECT_EQ(core::str(glass->get_attr("n_path")), home + "/nk/sub/glass.csv");
  EXPECT_NEAR(glass->n(600e-9), 1.516, 1e-3);

  const auto split_files = server::create_new_material("x", home + "/nk/n.csv", home + "\\nk\\k.csv");
  EXPECT_EQ(core::str(split_files->get_attr("k_path")), home + "/nk/k.csv");
  // 600 nm lies halfway between the two rows, so linear interpolation gives (1.5 + 1.7) / 2 = 1.6
  // for n and (0.2 + 0.0) / 2 = 0.1 for k. The query is in metres, the files in nanometres.
  EXPECT_DOUBLE_EQ(split_files->n(600e-9), 1.6);
  EXPECT_DOUBLE_EQ(split_files->k(600e-9), 0.1);

  const auto layer = server::create_new_layer("glass", 100, windows);
  // Compared exactly, so the expected width is written as the same product; dividing by 1e9 could
  // differ in the last bit.
  EXPECT_EQ(layer->width(), 100 * 1e-9);
  // The layer builds its own material, which takes the name given to the layer.
  EXPECT_EQ(core::str(layer->material().object_as<lumivar::SimpleMaterial>()->get_attr("name")), "glass");

  // A missing file must fail when the material is created, not later when an optical constant is
  // first needed.
  EXPECT_THROW(server::create_new_material("none", home + "/missing.csv"), core::Error);
}

}  // namespace
