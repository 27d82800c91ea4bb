// Builders: wafer outlines, the standard cell, modules and their layout on the
// plane, the cell outlines and grid positions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Quarnel/cell_layout.hpp"
#include "Quarnel/device.hpp"
#include "device_fixture.hpp"

using namespace quarnel;
using core::Value;
using device_test::DeviceTest;
using device_test::standard_cell;

namespace {

// Bounds in the order x0, x1, y0, y1, which the braced values in the table of outlines depend on:
// {-1.5, 1.5, -1, 1} is 3 wide and 2 high.
struct Box {
  double x0, x1, y0, y1;
};

Box box_of(const core::NDArray& shape) {
  // Starts inside out, so the first vertex replaces all four bounds. A shape without vertices
  // would keep these values and match no expected box.
  Box b{1e300, -1e300, 1e300, -1e300};
  for (std::size_t i = 0; i < shape.shape()[0]; ++i) {
    // The array has one row per vertex, so in flat numbering vertex i has its x at 2i and its y at
    // 2i + 1.
    const double x = shape.get_double(2 * i), y = shape.get_double(2 * i + 1);
    b = {std::min(b.x0, x), std::max(b.x1, x), std::min(b.y0, y), std::max(b.y1, y)};
  }
  return b;
}

// Compares with a tolerance of 1e-9 because corners may come out of a clipping calculation and
// miss the exact value by rounding.
bool has_vertex(const core::NDArray& shape, double x, double y) {
  for (std::size_t i = 0; i < shape.shape()[0]; ++i)
    if (std::fabs(shape.get_double(2 * i) - x) < 1e-9 && std::fabs(shape.get_double(2 * i + 1) - y) < 1e-9) return true;
  return false;
}

// Takes the middle of the bounding box, not the mean of the vertices. The result therefore does
// not depend on how many vertices lie on a side or on where the outline starts.
std::array<double, 2> centre(const Outline& o) {
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (const auto& p : o) x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
  return {(x0 + x1) / 2, (y0 + y1) / 2};
}

// Each entry is a cell of its own from a separate call, which lets the module tests follow cells
// by their address.
std::vector<ComponentPtr> cells_of(int n) {
  std::vector<ComponentPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(standard_cell(2.0));
  return out;
}

// Uses the run-time class of each element, so elements held as plain components can be compared by
// kind and order in one step.
std::vector<std::string> class_names(const std::vector<ComponentPtr>& xs) {
  std::vector<std::string> out;
  for (const auto& x : xs) out.push_back(x->class_info().qualname);
  return out;
}

// Area of a regular polygon of n edges inscribed in a circle of radius r.
double polygon_area(double r, int n) { return 0.5 * n * r * r * std::sin(2 * std::numbers::pi / n); }

}  // namespace

// ------------------------------------------------------------------ wafer outlines

TEST_F(DeviceTest, WaferShapeOutlines) {
  // The square of 10 cm clipped by a circle of radius 6: four circular segments
  // of the true circle cut off, within the 720-edge polygon's error.
  const double r = 6, d = 5;
  // Each segment is r² acos(d/r) - d sqrt(r² - d²), about 4.50 here. Four of them taken from the
  // circle's 113.10 leave about 95.09, against 100 for the full square.
  const double clipped = std::numbers::pi * r * r - 4 * (r * r * std::acos(d / r) - d * std::sqrt(r * r - d * d));
  // The outline is made by a function and not stored, so wafer_shape runs inside the loop, where
  // the trace already names the case.
  struct Case {
    const char* what;
    std::function<WaferShape()> make;
    double area, tolerance;
    Box box;
    std::size_t vertices;  // 0: not checked
  };
  const std::vector<Case> cases{
      {"rectangle", [] { return wafer_shape(2, 3); }, 6, 0, {-1.5, 1.5, -1, 1}, 4},
      {"format, circle beyond the corners, half cut",
       [] { return wafer_shape(1, 1, std::nullopt, std::nullopt, "square10_wide", true); }, 50, 1e-12,
       {-5, 5, -2.5, 2.5}, 4},
      {"format, circle beyond the corners, full",
       [] { return wafer_shape(1, 1, std::nullopt, std::nullopt, "square10_wide", false); }, 100, 1e-12,
       {-5, 5, -5, 5}, 4},
      {"format, four corners cut", [] { return wafer_shape(1, 1, std::nullopt, std::nullopt, "square10_cut", false); },
       clipped, 0.01, {-5, 5, -5, 5}, 0},
      {"unknown format ignored", [] { return wafer_shape(2, 3, std::nullopt, std::nullopt, "M99"); }, 6, 0,
       {-1.5, 1.5, -1, 1}, 4},
      {"diameter without centre", [] { return wafer_shape(2, 3, std::nullopt, 1.0); }, 6, 0, {-1.5, 1.5, -1, 1}, 4},
      {"circle inside the rectangle", [] { return wafer_shape(10, 10, std::array<double, 2>{0, 0}, 4.0); },
       polygon_area(2, 720), 1e-9, {-2, 2, -2, 2}, 720},
      {"small circle apart", [] { return wafer_shape(10, 10, std::array<double, 2>{100, 0}, 2.0); },
       polygon_area(1, 720), 1e-9, {99, 101, -1, 1}, 720},
      {"large circle apart", [] { return wafer_shape(10, 10, std::array<double, 2>{100, 0}, 30.0); }, 100, 0,
       {-5, 5, -5, 5}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WaferShape ws = c.make();
    // A tolerance of 0 in the table demands the exact area, as for the plain rectangles. The
    // clipped wafer allows 0.01 because its arcs are made of straight edges.
    EXPECT_NEAR(ws.area, c.area, c.tolerance);
    const Box b = box_of(ws.shape);
    EXPECT_NEAR(b.x0, c.box.x0, 1e-6);
    EXPECT_NEAR(b.x1, c.box.x1, 1e-6);
    EXPECT_NEAR(b.y0, c.box.y0, 1e-6);
    EXPECT_NEAR(b.y1, c.box.y1, 1e-6);
    if (c.vertices) {
      EXPECT_EQ(ws.shape.shape()[0], c.vertices);
    }
  }
  const WaferShape rect = wafer_shape(2, 3);
  // Fixes the vertex order as well: counter-clockwise from the lower left. The first argument is
  // the height and the second the width, so (2, 3) reaches 1.5 in x and 1 in y.
  EXPECT_EQ(rect.shape.f64(), (std::vector<double>{-1.5, -1, 1.5, -1, 1.5, 1, -1.5, 1}));
  EXPECT_LT(wafer_shape(1, 1, std::nullopt, std::nullopt, "square10_cut", false).area, 100);

  // A half cell of M10: the upper half of the wafer, the ingot cutting only the top corners.
  const WaferShape half = wafer_shape(1, 1, std::nullopt, std::nullopt, "M10", true);
  const Box hb = box_of(half.shape);
  // The full format is 18.2 cm square, so the half is 9.1 high and, centred on the origin, reaches
  // 4.55 up and down. Its lower edge is the cut through the wafer's middle, which keeps both
  // corners there square.
  EXPECT_NEAR(hb.x1 - hb.x0, 18.2, 1e-9);
  EXPECT_NEAR(hb.y1 - hb.y0, 9.1, 1e-9);
  EXPECT_TRUE(has_vertex(half.shape, -9.1, -4.55));
  EXPECT_TRUE(has_vertex(half.shape, 9.1, -4.55));
  EXPECT_FALSE(has_vertex(half.shape, 9.1, 4.55));
  EXPECT_LT(half.area, 18.2 * 9.1);
  // The missing corners are small: the area must lie between 157.34, which is 95 % of the
  // rectangle, and 165.62.
  EXPECT_GT(half.area, 0.95 * 18.2 * 9.1);
  // The map form feeds a cell's options.
  const Value map = half.to_value();
  EXPECT_EQ(*map.as_dict()->find(Value("area")), Value(half.area));
}

// In the first case the side lies at x = 0.5, and a circle of radius 1 around (1.5, 0) has its
// leftmost point just there. Such a contact in one point is refused, unlike the circles well apart
// in the outline test.
TEST_F(DeviceTest, WaferShapeRefusesTouchingAndInvalidInput) {
  // The circle touches the rectangle's right side at one vertex of its polygon.
  EXPECT_THROW(wafer_shape(1, 1, std::array<double, 2>{1.5, 0}, 2.0), core::AssertionError);
  EXPECT_THROW(wafer_shape(0, 1), core::ValueError);
  EXPECT_THROW(wafer_shape(1, 1, std::array<double, 2>{0, 0}, 0.0), core::ValueError);
  // NaN needs a case of its own, since each ordered comparison with it is false and a plain test
  // for "not above zero" would let it through.
  EXPECT_THROW(wafer_shape(1, std::nan("")), core::ValueError);
}

// ------------------------------------------------------------------ standard cell

TEST_F(DeviceTest, StandardCellElementsInOrder) {
  struct Case {
    const char* what;
    SolarCellOptions options;
    bool series;
    std::vector<std::string> classes;
  };
  SolarCellOptions with_rs;
  with_rs.Rs = 1;
  SolarCellOptions coupling;
  // With the intrinsic limit off, the coupling diode takes the fourth place. The reverse diode and
  // the shunt thus keep the indices 4 and 5 used for every case below.
  coupling.J01_photon_coupling = 1e-15;
  coupling.Si_intrinsic_limit = false;
  const std::vector<std::string> standard{"CurrentSource", "ForwardDiode", "ForwardDiode",
                                          "Intrinsic_Si_diode", "ReverseDiode", "Resistor"};
  const std::vector<Case> cases{
      {"defaults", {}, false, standard},
      {"series resistance", with_rs, true, standard},
      {"coupling without intrinsic limit", coupling, false,
       {"CurrentSource", "ForwardDiode", "ForwardDiode", "PhotonCouplingDiode", "ReverseDiode", "Resistor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CellPtr cell = make_solar_cell(c.options);
    EXPECT_EQ(cell->name(), Value("cell"));
    EXPECT_EQ(cell->is_series(), c.series);
    EXPECT_EQ(cell->num_circuit_elements(), c.series ? 7 : 6);
    // Without series resistance the diode branch is the cell itself. With it, the branch is a
    // group of its own beside the resistor, so going through diode_branch() lets the same checks
    // serve both forms.
    auto branch = std::dynamic_pointer_cast<CircuitGroup>(cell->diode_branch());
    ASSERT_TRUE(branch);
    const auto elems = branch->children();
    EXPECT_EQ(class_names(elems), c.classes);
    // The static casts from here on rely on the class order compared just above.
    auto source = std::static_pointer_cast<CurrentSource>(elems[0]);
    EXPECT_DOUBLE_EQ(source->IL(), 0.042);
    // The coefficient scales with the current: 0.0004 per degree times 0.042 is 1.68e-5.
    EXPECT_DOUBLE_EQ(source->number("temp_coeff"), 0.0004 * 0.042);
    auto d1 = std::static_pointer_cast<Diode>(elems[1]), d2 = std::static_pointer_cast<Diode>(elems[2]);
    EXPECT_EQ(d1->I0(), 1e-14);
    EXPECT_EQ(d1->n(), 1);
    EXPECT_EQ(d2->I0(), 2e-9);
    EXPECT_EQ(d2->n(), 2);
    auto rev = std::static_pointer_cast<Diode>(elems[4]);
    EXPECT_EQ(rev->I0(), 1e-13);
    EXPECT_EQ(rev->V_shift(), 10);
    EXPECT_EQ(std::static_pointer_cast<Resistor>(elems[5])->cond(), 1e-6);
    if (c.series) {
      ASSERT_TRUE(cell->series_resistor());
      EXPECT_EQ(cell->series_resistor()->cond(), 1);
      EXPECT_EQ(cell->children()[1].get(), cell->series_resistor().get());
    } else {
      EXPECT_EQ(branch.get(), cell.get());
    }
  }

  SolarCellOptions based;
  based.thickness = 0.016;
  based.base_type = "p";
  based.base_doping = 2e16;
  based.breakdown_V = -5;
  auto cell = make_solar_cell(based);
  auto si = cell->children()[3];
  EXPECT_EQ(si->number("base_thickness"), 0.016);
  EXPECT_EQ(si->get_attr("base_type"), Value("p"));
  EXPECT_EQ(si->number("base_doping"), 2e16);
  // The breakdown voltage is given as a negative number and kept as a positive shift, so -5
  // becomes 5.
  EXPECT_EQ(std::static_pointer_cast<Diode>(cell->children()[4])->V_shift(), 5);
  SolarCellOptions no_shunt;
  // The shunt is stored as a conductance, the inverse of the resistance, so 0 cannot be converted.
  no_shunt.Rshunt = 0;
  EXPECT_THROW(make_solar_cell(no_shunt), core::ZeroDivisionError);
}

// ------------------------------------------------------------------ modules

TEST_F(DeviceTest, ModuleStringsHalfStringsAndBypassDiodes) {
  struct Case {
    const char* what;
    int cells;
    bool butterfly;
    double halfstring_resistor;
    std::size_t halfstrings;
    std::size_t used;
    double cond;  // 0: no resistor
  };
  // The cells used are 3 strings times 24 times the number of half-strings, so 100 cells leave 28
  // over. A butterfly half-string gets 1 / 0.02 = 50, and a string with a single half-string gets
  // 100, the same as two of 50 in parallel.
  const std::vector<Case> cases{
      {"72 cells", 72, false, 0.02, 1, 72, 100},
      {"butterfly of 144", 144, true, 0.02, 2, 144, 50},
      {"100 cells use 72", 100, false, 0.02, 1, 72, 100},
      {"no half-string resistance", 72, false, 0.0, 1, 72, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cells = cells_of(c.cells);
    ModulePtr m = make_module(cells, 3, 24, c.halfstring_resistor, 1e-12, c.butterfly);
    EXPECT_TRUE(m->is_series());
    ASSERT_EQ(m->children().size(), 3u);
    EXPECT_EQ(m->cells().size(), c.used);
    // Runs on across strings and half-strings, so the pointer checks prove that the cells are
    // taken in the order given, without gaps or repeats.
    std::size_t next = 0;
    for (const ComponentPtr& s : m->children()) {
      auto string = std::static_pointer_cast<CircuitGroup>(s);
      EXPECT_EQ(string->name(), Value("cell_string"));
      EXPECT_FALSE(string->is_series());
      const auto kids = string->children();
      // The half-strings come first and the bypass diode last, parallel to them, which is why
      // kids.back() is the diode.
      ASSERT_EQ(kids.size(), c.halfstrings + 1);
      auto bypass = std::dynamic_pointer_cast<ByPassDiode>(kids.back());
      ASSERT_TRUE(bypass);
      EXPECT_DOUBLE_EQ(*bypass->max_I(), 0.4);
      EXPECT_EQ(bypass->I0(), 1e-12);
      EXPECT_EQ(bypass->V_shift(), 0);
      for (std::size_t h = 0; h < c.halfstrings; ++h) {
        auto half = std::static_pointer_cast<CircuitGroup>(kids[h]);
        EXPECT_EQ(half->name(), Value("cell_halfstring"));
        const auto members = half->children();
        // The resistor, when there is one, follows the 24 cells as the last member. A resistance
        // of 0 adds no element at all.
        ASSERT_EQ(members.size(), c.cond > 0 ? 25u : 24u);
        for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(members[k].get(), cells[next++].get());  // no copies
        if (c.cond > 0) {
          EXPECT_DOUBLE_EQ(std::static_pointer_cast<Resistor>(members[24])->cond(), c.cond);
        }
      }
    }
    EXPECT_EQ(m->interconnect_resistors().size(), c.cond > 0 ? 3 * c.halfstrings : 0u);
    // Surplus cells must stay free of any parent, so they can still be put into another module.
    for (std::size_t i = c.used; i < cells.size(); ++i) EXPECT_FALSE(cells[i]->parent());
  }
  EXPECT_THROW(make_module({}), core::ValueError);
}

TEST_F(DeviceTest, ButterflyHalfStringsAreMirroredAndStringsSideBySide) {
  // Two strings of two half-strings with two cells each need all 8 cells.
  const auto cells = cells_of(8);
  ModulePtr m = make_butterfly_module(cells, 2, 2);
  const CellMapData data = collect_cell_outlines(*m);
  ASSERT_EQ(data.shapes.size(), 8u);
  // Cells of 1 x 2 cm: half-strings 2.1 cm wide, 1 cm apart in y; strings 1 cm apart in x.
  const std::vector<std::array<double, 2>> expected{{-2.1, -1.5}, {-1.0, -1.5}, {-2.1, 1.5}, {-1.0, 1.5},
                                                    {1.0, -1.5},  {2.1, -1.5},  {1.0, 1.5},  {2.1, 1.5}};
  // Cells run through half-strings and then strings. Two columns 1 cm wide with a gap of 0.1 have
  // centres 1.1 apart, so the first string spans x from -2.6 to -0.5 and the next starts at 0.5.
  // Heights of 2 cm with a gap of 1 put the centres at y = -1.5 and 1.5.
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const auto c = centre(data.shapes[i]);
    EXPECT_NEAR(c[0], expected[i][0], 1e-9);
    EXPECT_NEAR(c[1], expected[i][1], 1e-9);
  }
  auto string = std::static_pointer_cast<CircuitGroup>(m->children()[0]);
  EXPECT_EQ(string->children()[0]->get_attr("y_mirror"), Value(1));
  EXPECT_EQ(string->children()[1]->get_attr("y_mirror"), Value(-1));
  // The second column of a half-string runs back, turned by 180 degrees.
  EXPECT_EQ(cells[1]->get_attr("rotation"), Value(180));

  const CellGrid grid = get_cell_col_row(*m);
  // A cell's number is its column times 2 plus its row, with row 0 at the top. Cell 0 lies in the
  // first column, lower row, and gets 1; cell 2 above it gets 0. The inverse map leads back from
  // number to cell, so its first entry is 2.
  EXPECT_EQ(grid.map, (std::vector<std::int64_t>{1, 3, 0, 2, 5, 7, 4, 6}));
  EXPECT_EQ(grid.inverse_map, (std::vector<std::int64_t>{2, 0, 3, 1, 6, 4, 7, 5}));
  EXPECT_EQ(grid.col_row[0], (std::array<std::int64_t, 2>{0, 1}));
  EXPECT_EQ(grid.col_row[7], (std::array<std::int64_t, 2>{3, 0}));
}

// ------------------------------------------------------------------ cell outlines and grid

TEST_F(DeviceTest, GridNumberingRunsDownEachColumn) {
  ModulePtr m = make_module(cells_of(6), 1, 6);  // one half-string of 2 x 3 cells, a serpentine
  const CellGrid grid = get_cell_col_row(*m);
  // The first three cells climb column 0 from row 2 to row 0 and the others descend column 1. With
  // column times 3 plus row this gives 2, 1, 0, 3, 4, 5, an order that is its own inverse.
  EXPECT_EQ(grid.map, (std::vector<std::int64_t>{2, 1, 0, 3, 4, 5}));
  EXPECT_EQ(grid.inverse_map, (std::vector<std::int64_t>{2, 1, 0, 3, 4, 5}));
  const std::vector<std::array<std::int64_t, 2>> col_row{{0, 2}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {1, 2}};
  EXPECT_EQ(grid.col_row, col_row);
  const Value v = grid.to_value();
  EXPECT_EQ(v.as_tuple()->items[0].as_array()->shape(), (core::NDArray::Shape{6, 2}));

  struct Bad {
    const char* what;
    std::function<GroupPtr()> build;
  };
  // Numbering needs a full grid with one cell per position. Five cells leave a gap in the 2 by 3
  // grid, two cells without a placement of their own fall on the same spot, and a cell without a
  // shape has no position to sort by.
  const std::vector<Bad> bad{
      {"missing position", [] { return GroupPtr(make_module(cells_of(5), 1, 5)); }},
      {"shared position", [] { return CircuitGroup::create({standard_cell(), standard_cell()}, "series"); }},
      {"cell without outline", [] { return CircuitGroup::create({make_solar_cell()}, "series"); }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    GroupPtr g = b.build();
    EXPECT_THROW(get_cell_col_row(*g), core::ValueError);
  }
}

TEST_F(DeviceTest, OutlinesArePlacedByEveryEnclosingGroup) {
  Outline square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  Outline turned = square;
  // Positive angles turn clockwise: (x, y) goes to (y, -x), so the corner (1, 0) ends at (0, -1).
  place_outline(turned, 90, 1, 1, {0, 0});
  const Outline expected{{0, 0}, {0, -1}, {1, -1}, {1, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    // A tolerance is needed because the sine and cosine of 90 degrees carry rounding errors. The
    // mirrored outline below only changes signs and is compared exactly.
    EXPECT_NEAR(turned[i][0], expected[i][0], 1e-12);
    EXPECT_NEAR(turned[i][1], expected[i][1], 1e-12);
  }
  Outline mirrored = square;
  place_outline(mirrored, 0, -1, 1, {0, 0});
  EXPECT_EQ(mirrored, (Outline{{0, 0}, {-1, 0}, {-1, 1}, {0, 1}}));

  auto shape = std::make_shared<core::NDArray>(std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1}, core::NDArray::Shape{4, 2});
  auto cell = Cell::create({R(1)}, "parallel", 1, Value(), 0, shape, "c1");
  cell->aux()->set(Value("EL"), Value(0.7));
  // The group turns its content first and then moves it. The corner (1, 0) becomes (0, -1) and
  // then (10, -1); the other order would place it far away.
  auto group = CircuitGroup::create({cell}, "series", Value(), core::make_list({Value(10), Value(0)}), 90);
  CellMapData data = collect_cell_outlines(*group, "EL");
  ASSERT_EQ(data.shapes.size(), 1u);
  const Outline placed{{10, 0}, {10, -1}, {11, -1}, {11, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(data.shapes[0][i][0], placed[i][0], 1e-12);
    EXPECT_NEAR(data.shapes[0][i][1], placed[i][1], 1e-12);
  }
  EXPECT_EQ(data.names, std::vector<Value>{Value("c1")});
  // The value comes from the cell's aux entry with the name passed to the call. Vints stays empty
  // because the cell has no operating point yet.
  EXPECT_EQ(data.EL_Vints, std::vector<Value>{Value(0.7)});
  EXPECT_TRUE(data.Vints.empty());

  // Internal voltage and current of a cell with operating points; a branch point
  // without the cell's own current fails.
  cell->set_solver_operating_point(OperatingPoint{0.6, -0.03});
  // The overload for a list of components has to give the same kind of data as the one for a
  // single group.
  data = collect_cell_outlines(std::vector<ComponentPtr>{group});
  EXPECT_EQ(data.Vints, std::vector<double>{0.6});
  EXPECT_EQ(data.Is, std::vector<double>{-0.03});
  cell->set_solver_operating_point(std::nullopt);
  auto branch_cell = standard_cell(1.0, 0.5);
  // Only the branch gets an operating point here. This needs a cell whose branch is a separate
  // group, since otherwise the point would be the cell's own and nothing would be missing.
  branch_cell->diode_branch()->set_solver_operating_point(OperatingPoint{0.6, -0.04});
  EXPECT_THROW(collect_cell_outlines(*branch_cell), core::RuntimeError);
}
