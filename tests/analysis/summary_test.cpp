// The solver summary and the I-V curve file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "analysis_fixture.hpp"
#include "core/files.hpp"

using namespace quarnel;
using analysis_test::AnalysisTest;
using analysis_test::single_diode;

namespace {

const std::string kSep = std::string(76, '-');

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The process id keeps test processes that run at the same time from writing to each other's
// files.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("analysis_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Reads the number between `head` and the closing 's': with the head "Build: ", the line "Build:
// 0.25s" gives 0.25. The two checks do not stop the test, but std::stod throws if no number
// follows.
double seconds(const std::string& line, const std::string& head) {
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  EXPECT_EQ(line.back(), 's');
  return std::stod(line.substr(head.size(), line.size() - head.size() - 1));
}

TEST_F(AnalysisTest, SummaryOfAGroupNeverBuilt) {
  GroupPtr g = single_diode(5.0, 1e-12);
  const std::string text = solver_summary(*g);
  ASSERT_EQ(text.back(), '\n');
  const auto L = lines_of(text);
  // Guards the fixed indices used below, the highest of which is 14.
  ASSERT_GE(L.size(), 15u);
  EXPECT_EQ(L[0], kSep);
  // The two spaces belong to the format: a component without a name leaves its place empty, while
  // a named one reads "for cell A of  type Cell:".
  EXPECT_EQ(L[1], "I-V Solver Summary for  type CircuitGroup:");
  EXPECT_TRUE(std::regex_match(L[2], std::regex(R"(Reported on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << L[2];
  EXPECT_EQ(L[3], kSep);
  EXPECT_EQ(L[4], "I-V Curve has not been calculated");
  EXPECT_EQ(L[5], kSep);
  EXPECT_EQ(L[6], "CircuitGroup Information:");
  // The group counts as one level and its two elements as the next.
  EXPECT_EQ(L[7], "Circuit Depth: 2");
  EXPECT_EQ(L[8], "Number of Circuit Elements: 2");
  EXPECT_EQ(L[9], kSep);
  EXPECT_EQ(L[10], "Solver Environment Variables:");
  // Every setting in the set's order, flags as True/False, numbers in shortest form.
  std::size_t i = 11;
  for (const auto& [key, value] : ParameterSet::get_set("solver_env_variables")->data().as_dict()->entries)
    EXPECT_EQ(L[i++], core::str(key) + ": " + core::str(value));
  EXPECT_EQ(L[11], "_PARALLEL_MODE: True");
  EXPECT_EQ(L[12], "REFINE_V_HALF_WIDTH: 0.005");
  EXPECT_EQ(L[14], "REMESH_POINTS_DENSITY: 500");
  EXPECT_EQ(L[i++], kSep);
  EXPECT_EQ(L[i++], "Quarnel Version: 0.6.0");
  EXPECT_EQ(L[i++].rfind("git commit: ", 0), 0u);
  EXPECT_EQ(L[i++].rfind("git commit date: ", 0), 0u);
  EXPECT_TRUE(std::regex_match(L[i++], std::regex("git commit dirty: (True|False|unknown)")));
  EXPECT_EQ(L[i++], kSep);
  // Every line has been accounted for, so an extra line at the end would fail here.
  EXPECT_EQ(i, L.size());
}

TEST_F(AnalysisTest, SummaryOfACoarseAndOfARefinedCell) {
  SolarCellOptions o;
  o.area = 2.0;
  o.Rs = 0.5;
  CellPtr cell = make_solar_cell(o);
  cell->set_attr("name", core::Value("cell A"));
  // build_IV alone leaves the curve coarse, and the summary must say so. get_Pmax_point then
  // refines it and sets the operating point that the second summary reports.
  cell->build_IV();
  auto coarse = lines_of(solver_summary(*cell));
  EXPECT_EQ(coarse[1], "I-V Solver Summary for cell A of  type Cell:");
  EXPECT_EQ(coarse[4], "I-V Parameters (coarse - run get_Pmax() to get refinement!):");

  const MaxPowerPoint mp = get_Pmax_point(*cell);
  const auto L = lines_of(solver_summary(*cell));
  EXPECT_EQ(L[4], "I-V Parameters:");
  // Cell keys in summary order, uncapped decimals, display units, no bounds.
  const IVParameterWords w = get_IV_parameter_words(*cell, 0, 0, false, true);
  const std::vector<std::string> keys{"Isc", "Jsc", "Imp", "Jmp", "Voc", "Vmp", "FF", "Pmax", "Eff", "Area"};
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(L[5 + k], *w.words.find(keys[k]));
    EXPECT_EQ(L[5 + k].find("\u00b1"), std::string::npos);
  }
  EXPECT_TRUE(std::regex_match(L[5], std::regex(R"(Isc = \d+\.\d{12} A)"))) << L[5];
  std::size_t i = 5 + keys.size();
  EXPECT_EQ(L[i++], kSep);
  EXPECT_EQ(L[i++], "Operating Point:");
  char op[128];
  // The summary reverses the sign of the current, so a generating cell shows a positive one.
  std::snprintf(op, sizeof op, "V = %.6f V, I = %.6f A", mp.Vmp, -mp.Imp);
  EXPECT_EQ(L[i++], op);
  EXPECT_EQ(L[i++], kSep);
  EXPECT_EQ(L[i++], "Calculation Error of Operating Point:");
  // The message uses i - 1 because the index has already moved on when the message is built.
  EXPECT_TRUE(std::regex_match(L[i++], std::regex(R"(Kirchhoff's Voltage Law deviation: V error <= \d\.\d{3}e[+-]\d\d V)"))) << L[i - 1];
  EXPECT_TRUE(std::regex_match(L[i++], std::regex(R"(Kirchhoff's Current Law deviation: I error <= \d\.\d{3}e[+-]\d\d A)"))) << L[i - 1];
  EXPECT_EQ(L[i++], kSep);
  EXPECT_EQ(L[i++], "Calculation Times:");
  const double build = seconds(L[i++], "Build: ");
  const double iv = seconds(L[i++], "I-V curve stacks: ");
  const double refine = seconds(L[i++], "Refinement around operating point: ");
  const double total = seconds(L[i++], "Total: ");
  // The printed times are rounded, so their sum need not match the total exactly. Four values,
  // each off by up to 0.5e-6 s, would differ by at most 2e-6 s.
  EXPECT_NEAR(total, build + iv + refine, 2e-6);
  EXPECT_EQ(L[i++], kSep);
  EXPECT_EQ(L[i++], "CircuitGroup Information:");

  // The file form has plain-text units.
  const std::string path = temp_path("summary.txt");
  save_solver_summary(*cell, path);
  const std::string saved = core::files::read_text(path);
  // The leading line break makes sure that Area starts its own line.
  EXPECT_NE(saved.find("\nArea = "), std::string::npos);
  EXPECT_NE(saved.find(" cm^2\n"), std::string::npos);
  EXPECT_EQ(saved.find("cm\u00b2"), std::string::npos);
  std::filesystem::remove(path);
}

TEST_F(AnalysisTest, SummaryWithBoundCurvesListsTheUncertaintyTime) {
  GroupPtr g = single_diode(5.0, 1e-12);
  get_Pmax(*g);
  // The bounds are worked out after the refinement, and their time appears as a fourth entry
  // before the total.
  g->calc_uncertainty();
  const auto L = lines_of(solver_summary(*g));
  // A plain group lists the module keys.
  EXPECT_EQ(L[5].rfind("Isc = ", 0), 0u);
  EXPECT_EQ(L[6].rfind("Imp = ", 0), 0u);
  EXPECT_NE(L[5].find(" \u00b1 "), std::string::npos);
  EXPECT_NE(L[5].find("(from lower bound curve: "), std::string::npos);
  EXPECT_EQ(L[11], kSep);
  auto at = std::find(L.begin(), L.end(), "Calculation Times:");
  // An ASSERT, because the iterator is indexed below and must not be the end.
  ASSERT_NE(at, L.end());
  const double build = seconds(at[1], "Build: "), iv = seconds(at[2], "I-V curve stacks: ");
  const double refine = seconds(at[3], "Refinement around operating point: ");
  const double bounds = seconds(at[4], "Uncertainty Calculations: ");
  EXPECT_NEAR(seconds(at[5], "Total: "), build + iv + refine + bounds, 3e-6);
}

TEST_F(AnalysisTest, CurveFileFormat) {
  const std::string path = temp_path("curve.txt");
  // Two rows of three: voltages first, then currents. Each line of the file is one column of this
  // table.
  const core::NDArray t(std::vector<double>{0.0, 0.5, 1.0, -2.0, -1.25e-10, 3.0}, {2, 3});
  save_IV_curve(t, path);
  // Seventeen digits after the point are enough to read back the same double. They also show that
  // -1.25e-10 has no exact binary form, hence the 08 at its end.
  EXPECT_EQ(core::files::read_text(path),
            "V(V)\tI(A)\n"
            "0.00000000000000000e+00\t-2.00000000000000000e+00\n"
            "5.00000000000000000e-01\t-1.25000000000000008e-10\n"
            "1.00000000000000000e+00\t3.00000000000000000e+00\n");
  // The same path is used again below, where the check that no file exists means something only
  // after this removal.
  std::filesystem::remove(path);

  // A component without a curve writes nothing; a solved one writes its curve.
  GroupPtr g = single_diode(5.0, 1e-12);
  save_IV_curve(*g, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  g->build_IV();
  save_IV_curve(*g, path);
  const auto L = lines_of(core::files::read_text(path));
  // One line for each point, plus the heading.
  EXPECT_EQ(L.size(), g->IV()->size() + 1);
  char first[64];
  std::snprintf(first, sizeof first, "%.17e\t%.17e", g->IV()->V[0], g->IV()->I[0]);
  EXPECT_EQ(L[1], first);
  std::filesystem::remove(path);
}

}  // namespace
