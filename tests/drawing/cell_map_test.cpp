// Cell map: placed outlines, the choice of colour values and the display's
// failure without a plotting library.
#include <gtest/gtest.h>

#include "Quarnel/device.hpp"
#include "drawing/cell_map.hpp"
#include "drawing_fixture.hpp"

using namespace drawing;
using namespace quarnel;
using core::Value;
using drawing_test::DrawingTest;
using drawing_test::standard_cell;

namespace {

CellMapOptions collect_only(std::string colour_what = "Vint") {
  CellMapOptions o;
  o.display = false;
  o.colour_what = std::move(colour_what);
  return o;
}

void expect_outline(const Outline& got, const Outline& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i][0], want[i][0], 1e-12) << "vertex " << i;
    EXPECT_NEAR(got[i][1], want[i][1], 1e-12) << "vertex " << i;
  }
}

// Two cells in one group, the second beside the first.
GroupPtr two_cells(CellPtr a, CellPtr b) {
  auto g = CircuitGroup::create({a, b}, "series");
  g->tile_subgroups(1, 2);
  return g;
}

// Sets a cell's own and its diode branch's operating points.
void set_cell_op(const CellPtr& c, double Vint, double I) {
  c->set_solver_operating_point(OperatingPoint{Vint, I});
  c->diode_branch()->set_solver_operating_point(OperatingPoint{Vint, I});
}

CellMapData fixture(std::size_t cells) {
  CellMapData d;
  for (std::size_t i = 0; i < cells; ++i) {
    d.shapes.push_back({{0, 0}, {1, 0}, {1, 1}});
    d.names.push_back(Value("cell"));
  }
  return d;
}

}  // namespace

TEST_F(DrawingTest, EnclosingGroupsPlaceTheOutlines) {
  struct Case {
    double rotation, x_mirror;
    Outline want;
  } cases[] = {
      {90, 1, {{0, 0}, {0, -1}, {1, -1}, {1, 0}}},
      {0, -1, {{0, 0}, {-1, 0}, {-1, 1}, {0, 1}}},
  };
  for (const auto& c : cases) {
    auto cell = standard_cell();
    auto g = CircuitGroup::create({cell}, "series", Value(), Value(), c.rotation, c.x_mirror, 1,
                                  Value(core::make_list({Value(1.0), Value(1.0)})));
    cell->set_attr("location", Value(core::make_list({Value(0.0), Value(0.0)})));
    const CellMapData d = draw_cells(*g, collect_only());
    ASSERT_EQ(d.shapes.size(), 1u);
    expect_outline(d.shapes[0], c.want);
    EXPECT_EQ(d.names[0], Value("cell"));
  }
}

TEST_F(DrawingTest, DisplayNeedsThePlottingLibrary) {
  auto g = two_cells(standard_cell(), standard_cell());
  EXPECT_THROW(draw_cells(*g), PlottingUnavailable);
  EXPECT_THROW(g->call_method("draw_modules", {}), PlottingUnavailable);
  // Without display the lists come back, through the object model too.
  core::CallArgs quiet;
  quiet.keywords.set("display", Value(false));
  const Value r = g->call_method("draw_cells", quiet);
  ASSERT_TRUE(r.is_tuple());
  ASSERT_EQ(r.as_tuple()->items.size(), 5u);
  EXPECT_EQ(r.as_tuple()->items[0].as_list()->items.size(), 2u);
  EXPECT_EQ(r.as_tuple()->items[0].as_list()->items[0].as_array()->shape(), (core::NDArray::Shape{4, 2}));
  // A list of devices works as well; a group without cells does not.
  EXPECT_EQ(draw_cells(std::vector<ComponentPtr>{g, g}, collect_only()).shapes.size(), 4u);
  core::CallArgs list_args;
  list_args.positional.push_back(Value(core::make_list({Value(g), Value(g)})));
  list_args.keywords.set("display", Value(false));
  const Value lr = (*drawing::drawing_functions().find("draw_cells"))->call(list_args);
  EXPECT_EQ(lr.as_tuple()->items[1].as_list()->items.size(), 4u);
  EXPECT_THROW(draw_cells(*(R(1) + R(2)), collect_only()), core::ValueError);
}

TEST_F(DrawingTest, PowerColoursByInternalVoltageTimesCurrent) {
  auto a = standard_cell(), b = standard_cell();
  auto g = two_cells(a, b);
  set_cell_op(a, 0.6, -0.03);
  set_cell_op(b, 0.5, -0.04);
  const CellMapData d = draw_cells(*g, collect_only("power"));
  EXPECT_EQ(d.Vints, (std::vector<double>{0.6, 0.5}));
  EXPECT_EQ(d.Is, (std::vector<double>{-0.03, -0.04}));
  const CellColours c = cell_colours(d, g.get(), "power");
  ASSERT_TRUE(c.values);
  EXPECT_NEAR((*c.values)[0], -0.018, 1e-15);
  EXPECT_NEAR((*c.values)[1], -0.02, 1e-15);
  EXPECT_NEAR((*c.range)[0], -0.02, 1e-15);

  // Only one cell with an operating point: every cell gray, and no range to limit.
  auto lone = two_cells(standard_cell(), standard_cell());
  set_cell_op(std::static_pointer_cast<Cell>(lone->children()[0]), 0.6, -0.03);
  const CellMapData partial = draw_cells(*lone, collect_only());
  EXPECT_EQ(partial.Vints.size(), 1u);
  EXPECT_FALSE(cell_colours(partial, lone.get(), "Vint").values);
  CellMapOptions limited = collect_only();
  limited.min_value = 0.1;
  EXPECT_THROW(draw_cells(*lone, limited), core::ValueError);
}

TEST(CellColours, SourcesInOrderOfPreference) {
  CellMapData d = fixture(2);
  d.Vints = {0.6, 0.7};
  d.Is = {-1, -2};
  // Vint alone
  EXPECT_EQ(*cell_colours(d, nullptr, "Vint").values, (std::vector<double>{0.6, 0.7}));
  EXPECT_FALSE(cell_colours(d, nullptr, "EL").values);
  // aux values of every cell win over the operating-point voltages
  d.EL_Vints = {Value(1), Value(3.5)};
  const CellColours c = cell_colours(d, nullptr, "Vint", 2.0, 10.0);
  EXPECT_EQ(*c.values, (std::vector<double>{1, 3.5}));
  EXPECT_EQ(*c.range, (std::array<double, 2>{2.0, 3.5}));  // only a limit inside the range moves an end
  d.EL_Vints = {Value(1), Value("bright")};
  EXPECT_THROW(cell_colours(d, nullptr, "Vint"), core::TypeError);
  EXPECT_THROW(cell_colours(fixture(0), nullptr, "Vint"), core::ValueError);
}

TEST_F(DrawingTest, DeviceLevelColourValues) {
  auto a = standard_cell(), b = standard_cell();
  auto g = two_cells(a, b);
  const CellMapData d = draw_cells(*g, collect_only("EL"));
  g->aux()->set(Value("EL"), Value(core::make_list({Value(0.2), Value(0.4)})));
  EXPECT_EQ(*cell_colours(d, g.get(), "EL").values, (std::vector<double>{0.2, 0.4}));
  g->aux()->set(Value("EL"), Value(core::make_list({Value(0.2)})));
  EXPECT_THROW(cell_colours(d, g.get(), "EL"), core::ValueError);

  // A module reads the entry of each of its cells, when the first one holds it.
  auto m = make_module({standard_cell(), standard_cell()}, 1, 2);
  m->cells()[0]->aux()->set(Value("EL"), Value(1.5));
  const CellMapData md = fixture(2);
  EXPECT_THROW(cell_colours(md, m.get(), "EL"), core::KeyError);
  m->cells()[1]->aux()->set(Value("EL"), Value(2.5));
  EXPECT_EQ(*cell_colours(md, m.get(), "EL").values, (std::vector<double>{1.5, 2.5}));
}
