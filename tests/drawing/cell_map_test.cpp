// Cell map: placed outlines, the choice of colour values, and the map as
// drawn: each cell in its value's colour, the colour bar from low to high.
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

TEST_F(DrawingTest, DisplayFillsEachCellWithItsValuesColour) {
  // Three cells side by side holding aux values 0.1, 0.5 and 0.2.
  auto a = standard_cell(), b = standard_cell(), c = standard_cell();
  auto g = CircuitGroup::create({a, b, c}, "series");
  g->tile_subgroups(1, 3);
  const double values[] = {0.1, 0.5, 0.2};
  for (int i = 0; i < 3; ++i) g->children()[i]->aux()->set(Value("EL"), Value(values[i]));
  CellMapOptions o;
  o.colour_what = "EL";
  o.colour_bar = true;
  o.show_names = true;
  o.title = "EL map";
  const CellMapData d = draw_cells(*g, o);
  const FigurePtr fig = find_figure("EL map");
  ASSERT_TRUE(fig);
  EXPECT_EQ(fig->window_title(), "EL map");
  const Image img = drawing_test::as_png(*fig, "el_map");
  ASSERT_EQ(fig->axes().size(), 2u);
  const Axes& map = *fig->axes()[0];
  const Axes& bar = *fig->axes()[1];
  const Colormap& plasma = colormap("plasma");
  for (int i = 0; i < 3; ++i) {
    // A quarter in from a corner, clear of the name at the centre.
    const auto& s0 = d.shapes[static_cast<std::size_t>(i)];
    double x0 = 1e9, y0 = 1e9;
    for (const auto& p : s0) {
      x0 = std::min(x0, p[0]);
      y0 = std::min(y0, p[1]);
    }
    const Point q = map.to_pixel({x0 + 0.2, y0 + 0.2});
    const Colour want = plasma.at((values[i] - 0.1) / 0.4);
    EXPECT_TRUE(img.colour_near(q.x, q.y, want, 0, 0.02)) << "cell " << i;
    // The cell's name is written at its centre.
    const Point centre = map.to_pixel({x0 + 0.5, y0 + 0.5});
    EXPECT_TRUE(img.colour_near(centre.x, centre.y, {0, 0, 0, 1}, 8, 0.3)) << "name of cell " << i;
  }
  // The colour bar strip: 1.02 panel widths from the panel's left edge, 6 % wide,
  // running from the range's low colour at the bottom to its high colour on top.
  EXPECT_NEAR(bar.box().x0 - map.box().x0, 1.02 * map.box().width(), 1.0);
  EXPECT_NEAR(bar.box().width(), 0.06 * map.box().width(), 1.0);
  EXPECT_NEAR(bar.box().height(), 0.9 * map.box().height(), 1.0);
  const double mid = (bar.box().x0 + bar.box().x1) / 2;
  const double h = bar.box().height();
  EXPECT_TRUE(img.colour_near(mid, bar.box().y1 - 2, plasma.at(1.5 / h), 0, 0.03));
  EXPECT_TRUE(img.colour_near(mid, bar.box().y0 + 2, plasma.at(1 - 1.5 / h), 0, 0.03));
  EXPECT_TRUE(img.colour_near(mid, bar.box().y0 + h / 2, plasma.at(0.5), 0, 0.03));
  EXPECT_EQ(bar.ylabel(), "EL");
  // Its tick labels are there, right of the strip.
  EXPECT_GT(img.ink_fraction({bar.box().x1 + 4, bar.box().y0, bar.box().x1 + 40, bar.box().y1}), 0.02);
}

TEST_F(DrawingTest, CellsWithoutAColourSourceAreGray) {
  auto g = two_cells(standard_cell(), standard_cell());
  CellMapOptions o;
  o.title = "gray map";
  draw_cells(*g, o);
  const FigurePtr fig = find_figure("gray map");
  const Image img = drawing_test::as_png(*fig, "gray_map");
  const Axes& map = *fig->axes()[0];
  const Point q = map.to_pixel({0.5, 0.5});
  EXPECT_TRUE(img.colour_near(q.x, q.y, {0.5, 0.5, 0.5, 1}, 0, 0.02));
  EXPECT_EQ(fig->axes().size(), 1u) << "no range, no colour bar";
}

TEST_F(DrawingTest, WithoutDisplayTheListsComeBack) {
  auto g = two_cells(standard_cell(), standard_cell());
  // Without display the lists come back, through the object model too.
  core::CallArgs quiet;
  quiet.keywords.set("display", Value(false));
  quiet.keywords.set("title", Value("not drawn"));
  const Value r = g->call_method("draw_cells", quiet);
  EXPECT_FALSE(find_figure("not drawn"));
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
  CellMapOptions unknown = collect_only();
  unknown.colormap = "rainbow";
  EXPECT_THROW(draw_cells(*g, unknown), core::ValueError);
}

TEST(Colormap, PlasmaRunsFromDarkBlueToYellow) {
  const Colormap& plasma = colormap("plasma");
  // The map's end entries, and values outside [0, 1] clipped to them.
  const Colour low = plasma.at(0.0), high = plasma.at(1.0);
  EXPECT_NEAR(low.r, 0.050383, 1e-6);
  EXPECT_NEAR(low.g, 0.029803, 1e-6);
  EXPECT_NEAR(low.b, 0.527975, 1e-6);
  EXPECT_NEAR(high.r, 0.940015, 1e-6);
  EXPECT_NEAR(high.g, 0.975158, 1e-6);
  EXPECT_NEAR(high.b, 0.131326, 1e-6);
  EXPECT_EQ(plasma.at(-3), low);
  EXPECT_EQ(plasma.at(7), high);
  EXPECT_EQ(plasma.map(5, 0, 10), plasma.at(0.5));
  EXPECT_EQ(plasma.map(5, 5, 5), low) << "a range of zero width maps onto the low end";
  EXPECT_THROW(colormap("viridian"), core::ValueError);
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
