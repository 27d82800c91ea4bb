/*
 * Checks how wavelength tables of n and k are read from CSV fixtures and then used by
 * SimpleMaterial. The reader tests compare parsed files with two shared three-row tables and pin
 * the full text of most errors. The material tests first set path attributes, then call a load
 * method, and only then ask for n, k or alpha, because a query before loading throws. Wavelengths
 * are in metres, and the tables are small enough to check interpolation by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/utilities.hpp"
#include "error_message.hpp"

using core::Value;
using lumivar::MaterialTable;
using lumivar::SimpleMaterial;
using optics_base_test::message_of;

namespace {
std::string fixture(const std::string& name) { return std::string(LUMIVAR_TEST_DATA) + "/optics_base/" + name; }

// At 450 nm, halfway between the first two points, linear interpolation gives n = (4.0 + 3.5) / 2
// = 3.75 and k = (0.5 + 0.25) / 2 = 0.375. Later tests rely on these two numbers.
const MaterialTable kN{{400e-9, 500e-9, 600e-9}, {4.0, 3.5, 3.0}};
const MaterialTable kK{{400e-9, 500e-9, 600e-9}, {0.5, 0.25, 0.125}};

// The size check is fatal so that the loop cannot run past the end of the expected table. It
// leaves only this helper, and the calling test goes on. Both tables need as many values as
// wavelengths, since one index serves both vectors.
void expect_table(const MaterialTable& got, const MaterialTable& expected) {
  ASSERT_EQ(got.wavelength.size(), expected.wavelength.size());
  for (std::size_t i = 0; i < got.wavelength.size(); ++i) {
    EXPECT_DOUBLE_EQ(got.wavelength[i], expected.wavelength[i]);
    EXPECT_DOUBLE_EQ(got.values[i], expected.values[i]);
  }
}

}  // namespace

TEST(MaterialReader, CombinedFilesTable) {
  // Every one of these files holds the same n and k tables.
  for (const char* name : {"nk3.csv", "nk4.csv", "comments_blank.csv", "crlf.csv"}) {
    // A failure inside expect_table reports the same source line for each file, so the trace adds
    // the file name.
    SCOPED_TRACE(name);
    const auto [n, k] = lumivar::read_nk_tables(fixture(name));
    expect_table(n, kN);
    expect_table(k, kK);
  }
  const auto [n1, k1] = lumivar::read_nk_tables(fixture("one_row.csv"));
  expect_table(n1, {{1000e-9}, {3.6}});
  expect_table(k1, {{1000e-9}, {0.01}});
}

TEST(MaterialReader, SeparateFilesAndErrorsTable) {
  expect_table(lumivar::read_single_table(fixture("n_only.csv")), kN);
  expect_table(lumivar::read_single_table(fixture("k_only.csv")), kK);
  // A combined file read as an n-only file gives column 1.
  expect_table(lumivar::read_single_table(fixture("nk3.csv")), kN);

  // The call is stored rather than made here, so that it throws inside message_of and not while
  // the array is being built. The lambdas hold references to the path strings, which must
  // therefore outlive the loop below.
  struct Case { std::function<void()> f; std::string expected; };
  const std::string two = fixture("two_columns.csv"), one = fixture("one_column.csv"),
                    header = fixture("header_only.csv"), ragged = fixture("ragged.csv"),
                    bad = fixture("bad_number.csv");
  // A file with only a header fails the same column check as a file that is too narrow. The
  // minimum depends on the reader: 3 columns for a combined file, 2 for a single table.
  const Case cases[] = {
      {[&] { lumivar::read_nk_tables(two); }, "Expected at least 3 columns in nk file: " + two},
      {[&] { lumivar::read_single_table(one); }, "Expected at least 2 columns in file: " + one},
      {[&] { lumivar::read_nk_tables(header); }, "Expected at least 3 columns in nk file: " + header},
      {[&] { lumivar::read_single_table(header); }, "Expected at least 2 columns in file: " + header},
      {[&] { lumivar::read_nk_tables(ragged); }, "the number of columns changed from 3 to 2 at line 3 of file: " + ragged},
      {[&] { lumivar::read_nk_tables(bad); },
       "could not convert string 'abc' to float64 at line 3, column 2 of file: " + bad},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of<core::ValueError>(c.f), c.expected);
  // A missing file is a different error type from bad content, and only the type is checked.
  EXPECT_THROW(lumivar::read_nk_tables(fixture("does_not_exist.csv")), core::FileError);
}

TEST(SimpleMaterial, LoadInterpolateAndHoldEnds) {
  auto m = std::make_shared<SimpleMaterial>();
  m->set_attr("name", "Si");
  EXPECT_THROW(m->n(500e-9), core::AttributeError);  // no table yet
  m->set_attr("n_path", fixture("nk3.csv"));
  m->load_nk_data();
  // The three wavelengths of the file run along the second axis of the stored array.
  EXPECT_EQ(m->get_attr("n_data").as_array()->shape(), (core::NDArray::Shape{2, 3}));
  struct Case { double wl, n, k; };
  // 100 nm and 2 um lie outside the table and take the nearest end value, with no extrapolation.
  const Case cases[] = {{450e-9, 3.75, 0.375}, {400e-9, 4.0, 0.5}, {100e-9, 4.0, 0.5}, {2e-6, 3.0, 0.125},
                        {600e-9, 3.0, 0.125}};
  for (const auto& c : cases) {
    EXPECT_NEAR(m->n(c.wl), c.n, 1e-12) << c.wl;
    EXPECT_NEAR(m->k(c.wl), c.k, 1e-12) << c.wl;
  }
  EXPECT_EQ(m->n(std::vector<double>{100e-9, 450e-9}).size(), 2u);
  EXPECT_EQ(m->repr(), "<SimpleMaterial Si>");

  // A failing load leaves the earlier tables in place.
  m->set_attr("n_path", fixture("two_columns.csv"));
  // The combined loader needs three columns, so the two-column file is refused.
  EXPECT_THROW(m->load_nk_data(), core::ValueError);
  EXPECT_DOUBLE_EQ(m->n(450e-9), 3.75);

  // Separate files, and one data row held everywhere.
  auto s = std::make_shared<SimpleMaterial>();
  s->set_attr("n_path", fixture("one_row.csv"));
  // The single-table loader takes column 1 whichever path it reads, so k becomes 3.6 here and not
  // the 0.01 of column 2.
  s->set_attr("k_path", fixture("one_row.csv"));
  s->load_n_data();
  s->load_k_data();
  EXPECT_DOUBLE_EQ(s->n(1e-6), 3.6);
  EXPECT_DOUBLE_EQ(s->n(300e-9), 3.6);
  EXPECT_DOUBLE_EQ(s->k(5e-6), 3.6);  // column 1 of the same file
  // alpha = 4 pi k / wavelength, per metre.
  auto a = std::make_shared<SimpleMaterial>();
  a->set_attr("n_path", fixture("one_row.csv"));
  a->load_nk_data();
  // The combined load fills k from n_path alone, so alpha has its k = 0.01. At 1 um this gives
  // about 1.26e5 per metre.
  EXPECT_DOUBLE_EQ(a->alpha(1e-6), 4 * std::numbers::pi * 0.01 / 1e-6);
  EXPECT_DOUBLE_EQ(a->alpha(std::vector<double>{1e-6}).at(0), 4 * std::numbers::pi * 0.01 / 1e-6);
}

TEST(SimpleMaterial, ParametrisedListAndObjectModel) {
  auto m = std::make_shared<SimpleMaterial>();
  auto entry = [](double p, const std::string& path) {
    auto d = core::make_dict();
    d->set("parameter", p);
    d->set("path", path);
    return Value(d);
  };
  m->set_attr("n_path", core::make_list({entry(0.5, fixture("nk3.csv")), entry(0.7, fixture("one_row.csv"))}));
  m->load_nk_data();
  EXPECT_EQ(m->get_attr("n_data").as_list()->items.size(), 2u);
  // Parameters keep the order of the path list, and the selected one starts as the first, 0.5. The
  // second file would give n = 3.6 at 450 nm, so the 3.75 below shows which table is in use.
  EXPECT_EQ(m->get_attr("nk_parameters").as_array()->f64(), (std::vector<double>{0.5, 0.7}));
  EXPECT_DOUBLE_EQ(m->get_attr("nk_parameter").as_double(), 0.5);
  EXPECT_DOUBLE_EQ(m->n(450e-9), 3.75);  // the first table

  // By name, as a statement would: n of a number is a number, of a list an array.
  core::ObjectPtr obj = m;
  core::CallArgs one;
  one.positional = {Value(450e-9)};
  EXPECT_DOUBLE_EQ(obj->call_method("n", one).as_double(), 3.75);
  core::CallArgs many;
  many.positional = {Value(core::make_list({Value(400e-9), Value(600e-9)}))};
  EXPECT_EQ(obj->call_method("k", many).as_array()->f64(), (std::vector<double>{0.5, 0.125}));

  // The real data files of the system load.
  auto si = std::make_shared<SimpleMaterial>();
  si->set_attr("n_path", std::string(LUMIVAR_TEST_DATA) + "/materials/Si_Green2008.csv");
  si->load_nk_data();
  // A loose range is enough here, since this checks that the file loads and gives plausible
  // values, not exact data.
  EXPECT_GT(si->n(600e-9), 3.5);
  EXPECT_LT(si->n(600e-9), 4.5);
}
