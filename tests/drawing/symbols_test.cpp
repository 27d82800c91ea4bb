// Element symbols: point rotation, symbol geometry, label placement, the
// symbols as drawn on a panel and the drawing of single elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "drawing/symbols.hpp"
#include "drawing_fixture.hpp"

using namespace drawing;
using drawing_test::DrawingTest;
using drawing_test::expect_point;
using drawing_test::as_png;
using drawing_test::go_headless;
using drawing_test::kTol;

namespace {

// The tip of the one arrow of a plain diode symbol, and the y of its heavy bar.
std::pair<Point, double> diode_tip_and_bar(Symbol s) {
  // The style is left at its defaults and the symbol sits at (0, 0), so the returned tip and bar
  // height are offsets from the symbol's centre.
  const SymbolGeometry g = symbol_geometry(s);
  EXPECT_FALSE(g.arrows.empty());
  // The tip is the second point of the head's outline, so this index depends on the order in which
  // arrow_head lists its points.
  const Point tip = arrow_head(g.arrows.front())[1];
  for (const auto& l : g.lines)
    if (l.linewidth == heavy_linewidth(1.5)) return {tip, l.points.front().y};
  // This records a failure without stopping, so a value must still be returned; 0.0 matches
  // neither -0.08 nor 0.08, so the caller's check fails too.
  ADD_FAILURE() << "no heavy bar";
  return {tip, 0.0};
}

}  // namespace

TEST(RotatePoints, TurnsCounterClockwiseAboutTheOrigin) {
  // In the third case the offset from the origin is (1, 0); half a turn makes it (-1, 0), and
  // adding (1, 1) back gives (0, 1). In the fourth the point is its own origin, so even an odd
  // angle must leave it in place.
  struct Case {
    Point p, origin;
    double angle;
    Point want;
  } cases[] = {
      {{1, 0}, {0, 0}, 90, {0, 1}},
      {{1, 0}, {0, 0}, -90, {0, -1}},
      {{2, 1}, {1, 1}, 180, {0, 1}},
      {{3, 5}, {3, 5}, 37, {3, 5}},
  };
  for (const auto& c : cases) expect_point(rotate_points({c.p}, c.origin, c.angle).at(0), c.want);
}

TEST(SymbolGeometry, RotatedResistorLiesHorizontally) {
  const SymbolGeometry g = symbol_geometry(Symbol::Resistor, SymbolStyle{.rotation = 90});
  // Both start on the wrong side of the expected ends, so geometry without points fails the checks
  // below instead of passing by accident.
  double lo = 1, hi = -1;
  for (const auto& l : g.lines)
    for (const Point& p : l.points) {
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
      // 0.075 is the sideways reach of the zig-zag; after a quarter turn it becomes the limit in
      // y, while the leads' reach of 0.4 moves into x.
      EXPECT_LE(std::abs(p.y), 0.075 + kTol);
    }
  EXPECT_NEAR(lo, -0.4, kTol);
  EXPECT_NEAR(hi, 0.4, kTol);
}

TEST(SymbolGeometry, ResistorZigZagEndsAtTheLowerLead) {
  // A centre away from the origin shows that the offset is added: a peak 0.075 to the side and
  // 0.13 up lands at (1.075, 2.13).
  const SymbolGeometry g = symbol_geometry(Symbol::Resistor, SymbolStyle{.x = 1, .y = 2});
  // The sizes are asserted, not just expected, because the indexing that follows would read out of
  // bounds on a shorter list.
  ASSERT_EQ(g.lines.size(), 3u);
  const auto& zig = g.lines[2].points;
  ASSERT_EQ(zig.size(), 10u);
  expect_point(zig.front(), {1, 2.15});
  expect_point(zig[1], {1.075, 2.13});
  expect_point(zig[2], {0.925, 2.09});
  expect_point(zig.back(), {1, 2 - 0.09});
}

TEST(SymbolGeometry, DiodeTrianglePointsAlongItsDirection) {
  const auto [fwd_tip, fwd_bar] = diode_tip_and_bar(Symbol::ForwardDiode);
  // The tip stops 0.003 short of the bar at -0.08; reversing the diode mirrors both values in y.
  expect_point(fwd_tip, {0, -0.077}, "forward");
  EXPECT_NEAR(fwd_bar, -0.08, kTol);
  const auto [rev_tip, rev_bar] = diode_tip_and_bar(Symbol::ReverseDiode);
  expect_point(rev_tip, {0, 0.077}, "reverse");
  EXPECT_NEAR(rev_bar, 0.08, kTol);
  // The leads do not follow the direction.
  const SymbolGeometry rev = symbol_geometry(Symbol::ReverseDiode);
  expect_point(rev.lines[1].points.back(), {0, 0.4});
  expect_point(rev.lines[2].points.back(), {0, -0.4});
}

TEST(SymbolGeometry, LedRaysAreOrangeWhateverTheColour) {
  const SymbolGeometry g = symbol_geometry(Symbol::LEDDiode, SymbolStyle{.colour = "red"});
  ASSERT_EQ(g.circles.size(), 1u);
  // A face without a value means the ring is not filled, unlike the white face of the current
  // source.
  EXPECT_FALSE(g.circles[0].face.has_value());
  EXPECT_DOUBLE_EQ(g.circles[0].radius, 0.17);
  ASSERT_EQ(g.arrows.size(), 3u);
  // Arrow 0 is the diode's triangle and takes the symbol's colour; arrows 1 and 2 are the rays.
  EXPECT_EQ(g.arrows[0].colour, "red");
  EXPECT_EQ(g.arrows[1].colour, "orange");
  EXPECT_EQ(g.arrows[2].colour, "orange");
  EXPECT_DOUBLE_EQ(g.arrows[1].head_width, 0.05);
  // A plain forward diode has no circle and no rays.
  EXPECT_TRUE(symbol_geometry(Symbol::ForwardDiode).circles.empty());
  EXPECT_EQ(symbol_geometry(Symbol::ForwardDiode).arrows.size(), 1u);
}

TEST(SymbolGeometry, HeavyPartsAndCircles) {
  const SymbolGeometry cc = symbol_geometry(Symbol::CurrentSource, SymbolStyle{.x = 1, .rotation = 90});
  ASSERT_EQ(cc.circles.size(), 1u);
  EXPECT_EQ(cc.circles[0].face, "white");
  EXPECT_DOUBLE_EQ(cc.circles[0].linewidth, 2.0);
  expect_point(cc.circles[0].centre, {1, 0});
  // Turned by 90 degrees the arrow points to -x; its tip lies 0.12 from the centre.
  expect_point(arrow_head(cc.arrows[0])[1], {1 - 0.12, 0});
  EXPECT_DOUBLE_EQ(cc.arrows[0].shaft_width, 0.01);
  EXPECT_DOUBLE_EQ(cc.lines[0].linewidth, 1.5);

  // Heavy parts scale with the requested width: here 3 becomes 4, just as 1.5 becomes 2 for the
  // ring above. The stem is heavy as well as the three bars.
  const SymbolGeometry earth = symbol_geometry(Symbol::Earth, SymbolStyle{.linewidth = 3});
  ASSERT_EQ(earth.lines.size(), 4u);
  for (const auto& l : earth.lines) EXPECT_DOUBLE_EQ(l.linewidth, 4.0);
  EXPECT_NEAR(earth.lines[3].points[1].x, 0.09, kTol);  // widest bar at the top, touching the stem
  EXPECT_NEAR(earth.lines[3].points[1].y, 0.05, kTol);

  // Rotation is about the symbol's own centre, so the circle stays put; turning about (0, 0) would
  // move it to about (-0.71, 3.54).
  const SymbolGeometry pos = symbol_geometry(Symbol::PosTerminal, SymbolStyle{.x = 2, .y = 3, .rotation = 45});
  ASSERT_EQ(pos.circles.size(), 1u);
  expect_point(pos.circles[0].centre, {2, 3});
  EXPECT_DOUBLE_EQ(pos.circles[0].radius, 0.04);
}

TEST(SymbolGeometry, LabelPositions) {
  struct Case {
    Symbol s;
    Point want;
  } cases[] = {
      {Symbol::CurrentSource, {1.21, 2}}, {Symbol::Resistor, {1.14, 1.85}}, {Symbol::ForwardDiode, {1.14, 2}},
      {Symbol::LEDDiode, {1.14, 2}},      {Symbol::Earth, {1.14, 2}},
  };
  // With the centre at (1, 2), the current source's label sits 0.21 to the right and the others
  // 0.14; only the resistor's is also lowered, by 0.15.
  for (const auto& c : cases) expect_point(symbol_label_position(c.s, 1, 2), c.want, symbol_name(c.s));
}

TEST(SymbolGeometry, BadInputIsRefused) {
  EXPECT_THROW(symbol_geometry(Symbol::Diode, SymbolStyle{.direction = "left"}), core::ValueError);
  EXPECT_THROW(symbol_geometry(Symbol::Resistor, SymbolStyle{.linewidth = 0}), core::ValueError);
  // NaN makes ordered comparisons false, so a plain range check could let it through; it has to be
  // refused explicitly.
  EXPECT_THROW(symbol_geometry(Symbol::Resistor, SymbolStyle{.x = std::nan("")}), core::ValueError);
  EXPECT_THROW(symbol_from_name("draw_capacitor_symbol"), core::ValueError);
  EXPECT_EQ(symbol_from_name("draw_CC_symbol"), Symbol::CurrentSource);
}

// A square panel of [-1, 1] in both directions without axes, 400 x 400 pixels.
struct SymbolPanel {
  // Two data units span 400 pixels, so 0.1 in symbol coordinates is 20 pixels. The figure must
  // stay declared before the axes reference, because members are initialised in declaration order.
  Figure fig{4, 4, 100};
  Axes& ax = fig.add_axes({0, 0, 1, 1});
  SymbolPanel() {
    ax.set_xlim(-1, 1);
    ax.set_ylim(-1, 1);
    ax.set_axis_off();
  }
  Point px(Point p) const { return ax.to_pixel(p); }
};

const Colour kBlack{0, 0, 0, 1};

TEST(SymbolOperations, SymbolsAreDrawnWhereTheirGeometryLies) {
  {
    // A resistor turned by 90 degrees lies across: its leads reach x = -0.4 and 0.4.
    SymbolPanel p;
    draw_resistor_symbol(&p.ax, 0, 0, "black", 90);
    const Image img = as_png(p.fig, "resistor_90");
    EXPECT_TRUE(img.colour_near(p.px({-0.35, 0}).x, p.px({-0.35, 0}).y, kBlack));
    EXPECT_TRUE(img.colour_near(p.px({0.35, 0}).x, p.px({0.35, 0}).y, kBlack));
    // An unturned resistor would have its lead at this point, so a rotation that was ignored shows
    // up here.
    EXPECT_FALSE(img.colour_near(p.px({0, 0.35}).x, p.px({0, 0.35}).y, kBlack, 3)) << "nothing stands upright";
    EXPECT_FALSE(img.colour_near(p.px({-0.5, 0}).x, p.px({-0.5, 0}).y, kBlack, 3)) << "the leads end at 0.4";
  }
  {
    // The LED's light rays are orange whatever the symbol's colour; its ring is blue here.
    SymbolPanel p;
    draw_LED_diode_symbol(&p.ax, 0, 0, "blue");
    const Image img = as_png(p.fig, "led");
    // This point lies about 0.177 from the centre, just outside the ring of radius 0.17, so the
    // ring's blue does not cover it.
    const Point ray = p.px({-0.125, -0.125});
    EXPECT_TRUE(img.colour_near(ray.x, ray.y, parse_colour("orange"), 3, 0.25));
    const Point ring = p.px({0.17, 0});
    EXPECT_TRUE(img.colour_near(ring.x, ring.y, parse_colour("blue"), 2));
    // The triangle of a forward diode points down: wide at its base above the
    // centre, narrow towards its tip below.
    const Point wide = p.px({0.055, 0.06}), narrow = p.px({0.055, -0.06});
    EXPECT_TRUE(img.colour_near(wide.x, wide.y, parse_colour("blue"), 0, 0.1));
    EXPECT_FALSE(img.colour_near(narrow.x, narrow.y, parse_colour("blue"), 1, 0.3));
  }
  {
    // A current source's face is white and its label starts 0.21 to the right.
    SymbolPanel p;
    draw_symbol(Symbol::CurrentSource, &p.ax, SymbolStyle{}, std::string("0.04 A"), 14);
    const Image img = as_png(p.fig, "source");
    const Point label = p.px({0.21, 0});
    EXPECT_GT(img.ink_fraction({label.x, label.y - 8, label.x + 60, label.y + 8}), 0.05);
    // A strip well off the label's row must be completely blank, which pins the text to the height
    // of the symbol's centre.
    EXPECT_EQ(img.ink_fraction({label.x + 5, label.y + 25, label.x + 60, label.y + 50}), 0.0);
    const Point face = p.px({0.1, 0.1});
    EXPECT_TRUE(img.colour_near(face.x, face.y, {1, 1, 1, 1}, 0));
  }
}

TEST(SymbolOperations, NeedAPanelAndRefuseBadInput) {
  // The single-symbol functions insist on a panel, whereas draw_symbol accepts null and makes a
  // figure, as the end of this test shows.
  const std::vector<std::function<void()>> ops{
      [] { draw_CC_symbol(nullptr); },
      [] { draw_diode_symbol(nullptr, 0, 0, "black", 0, 1.5, "up", true); },
      [] { draw_pos_terminal_symbol(nullptr, 1, 1); },
  };
  for (const auto& op : ops) EXPECT_THROW(op(), core::ValueError);
  SymbolPanel p;
  EXPECT_THROW(draw_diode_symbol(&p.ax, 0, 0, "black", 0, 1.5, "sideways"), core::ValueError);
  EXPECT_THROW(draw_earth_symbol(&p.ax, 0, 0, "ultraviolet"), core::ValueError);
  // Direction and colour must therefore be checked before the first artist is added, or a refused
  // call would leave half a symbol on the panel.
  EXPECT_TRUE(p.ax.artists().empty()) << "refused symbols leave nothing behind";
  // Without a panel draw_symbol makes its own figure (shown only where windows may open).
  go_headless();
  const FigurePtr made = draw_symbol(Symbol::Earth, nullptr, {}, std::string("earth"));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->axes().size(), 1u);
  EXPECT_FALSE(made->axes()[0]->artists().empty());
}

TEST_F(DrawingTest, ElementsDrawTheirOwnSymbol) {
  using namespace quarnel;
  struct Case {
    ComponentPtr element;
    Symbol want;
  } cases[] = {
      {IL(0.04), Symbol::CurrentSource},      {R(2), Symbol::Resistor},
      {D(), Symbol::ForwardDiode},            {Dintrinsic_Si(), Symbol::ForwardDiode},
      {Dpc(), Symbol::LEDDiode},              {Drev(), Symbol::ReverseDiode},
      {Dbypass(), Symbol::ReverseDiode},
  };
  for (const auto& c : cases) {
    // The cast is unchecked, so a row added to the table must hold a CircuitElement.
    const auto& e = static_cast<const CircuitElement&>(*c.element);
    const ElementDrawing d = element_drawing(e, 1, 2, true);
    EXPECT_EQ(d.symbol, c.want) << e.class_info().qualname;
    EXPECT_EQ(d.label, e.get_value_text()) << e.class_info().qualname;
    expect_point(d.label_position, symbol_label_position(c.want, 1, 2));
    EXPECT_FALSE(element_drawing(e, 1, 2, false).label.has_value());
  }
  // A plain Diode has no symbol of its own.
  EXPECT_THROW(element_drawing(*Diode::create(), 0, 0), core::TypeError);
}

TEST_F(DrawingTest, NodeLabelsComeFromAux) {
  auto r = quarnel::R(1);
  r->aux()->set(core::Value("pos_node"), core::Value("n1"));
  // A node name on one side only is an error: once pos_node is set, neg_node is required too.
  EXPECT_THROW(element_drawing(*r, 0, 0), core::KeyError);
  r->aux()->set(core::Value("neg_node"), core::Value(0));
  const ElementDrawing d = element_drawing(*r, 1, 1);
  ASSERT_EQ(d.node_labels.size(), 2u);
  // The negative node comes first and sits 0.5 below the centre, the positive one 0.5 above; the
  // integer 0 is turned into text.
  EXPECT_EQ(d.node_labels[0].text, "0");
  expect_point(d.node_labels[0].position, {1, 0.5});
  EXPECT_EQ(d.node_labels[1].text, "n1");
  expect_point(d.node_labels[1].position, {1, 1.5});
}

TEST_F(DrawingTest, ElementDrawWithoutAxesDoesNothing) {
  auto diode = quarnel::Diode::create();  // no symbol, yet nothing is drawn, so nothing fails
  // The null check has to come before the symbol is looked up, since element_drawing throws a
  // TypeError for a plain Diode.
  EXPECT_NO_THROW(draw(*diode, nullptr, 0, 0, "black", 6, 1.5, true));
  EXPECT_TRUE(diode->call_method("draw", {}).is_none());
  // A statement cannot hand over a panel.
  core::CallArgs with_ax;
  with_ax.keywords.set("ax", core::Value("panel"));
  EXPECT_THROW(quarnel::R(1)->call_method("draw", with_ax), core::TypeError);
  // The same diode accepted draw without arguments above, so it is the ax keyword that is refused
  // here, not the missing symbol.
  EXPECT_THROW(diode->call_method("draw", with_ax), core::TypeError);
}
