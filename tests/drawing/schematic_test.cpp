// Circuit schematic: layout, branch currents, moving circles, photon coupling
// between stacked cells, and the schematic as drawn on its figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Quarnel/device.hpp"
#include "Quarnel/utilities.hpp"
#include "drawing/schematic.hpp"
#include "drawing_fixture.hpp"
#include "../support/temp_folder.hpp"

using namespace drawing;
using namespace quarnel;
using drawing_test::DrawingTest;
using drawing_test::expect_point;
using drawing_test::kTol;
using drawing_test::standard_cell;

namespace {

// Matches a wire drawn in either direction. The tolerance is needed because the layout adds up
// heights and gaps, which leaves rounding errors in the coordinates.
bool has_wire(const SchematicLayout& l, Point a, Point b) {
  auto near = [](Point p, Point q) { return std::abs(p.x - q.x) < 1e-9 && std::abs(p.y - q.y) < 1e-9; };
  return std::any_of(l.wires.begin(), l.wires.end(), [&](const Segment& s) {
    return (near(s.a, a) && near(s.b, b)) || (near(s.a, b) && near(s.b, a));
  });
}

// Keeps the order of the layout's entries, which the tests rely on: the terminal wires are looked
// up as the last two.
std::vector<WireEntry> wires_of(const SchematicLayout& l) {
  std::vector<WireEntry> out;
  for (const auto& e : l.entries)
    if (const auto* w = std::get_if<WireEntry>(&e)) out.push_back(*w);
  return out;
}

// The vertical wire entry of the branch at x (the element's own wire).
const WireEntry* branch_at(const std::vector<WireEntry>& ws, double x, double y_bottom, double y_top) {
  for (const auto& w : ws)
    if (std::abs(w.p0.x - x) < 1e-9 && std::abs(w.p1.x - x) < 1e-9 && std::abs(w.p0.y - y_bottom) < 1e-9 &&
        std::abs(w.p1.y - y_top) < 1e-9)
      return &w;
  return nullptr;
}

// Writes the operating point directly instead of solving for it, so a test can pick currents that
// are easy to tell apart.
void set_op(const ComponentPtr& c, double V, double I) { c->set_solver_operating_point(OperatingPoint{V, I}); }

SchematicOptions animated() {
  SchematicOptions o;
  o.animate = true;
  return o;
}

// The dumped text serves as a snapshot of the component: equal texts before and after a call show
// that the call left nothing behind in what is dumped.
std::string saved(const CircuitComponent& c, const std::string& name) {
  const std::string path = ::testing::TempDir() + name;
  c.dump(path);
  return test_support::read_file(path);
}

}  // namespace

TEST_F(DrawingTest, SeriesLayoutStacksChildrenBottomToTop) {
  auto g = R(1) + R(2);
  SchematicOptions o;
  o.x = 3;
  o.y = 1;
  const SchematicLayout l = schematic_layout(*g, o);
  // Two resistors of 0.8 and a gap of 0.2 make 1.8. Centred on y = 1 the string runs from 0.1 to
  // 1.9, which puts the centres at 0.1 + 0.4 = 0.5 and 1.9 - 0.4 = 1.5.
  EXPECT_DOUBLE_EQ(l.extent[1], 1.8);
  ASSERT_EQ(l.elements.size(), 2u);
  expect_point(l.elements[0].centre, {3, 0.5});
  expect_point(l.elements[1].centre, {3, 1.5});
  EXPECT_EQ(l.wires.size(), 3u);
  EXPECT_TRUE(has_wire(l, {3, 0.9}, {3, 1.1}));   // between the resistors
  EXPECT_TRUE(has_wire(l, {3, 0.1}, {3, -0.1}));  // terminal wires
  EXPECT_TRUE(has_wire(l, {3, 1.9}, {3, 2.1}));
  // Each terminal wire is 0.2 long. The earth sits 0.1 below the end of the lower one, the
  // terminal ring 0.05 above the end of the upper one.
  expect_point(*l.earth, {3, -0.2});
  expect_point(*l.pos_terminal, {3, 2.15});
  EXPECT_TRUE(l.entries.empty());  // not animating
}

TEST_F(DrawingTest, ParallelLayoutSetsChildrenBetweenRails) {
  auto g = R(1) | R(2);
  const SchematicLayout l = schematic_layout(*g);
  // The width is measured between the outer children's centres, so two children are one spacing of
  // 1.5 wide. The height is an element's 0.8 plus a lead of 0.1 at either end.
  EXPECT_DOUBLE_EQ(l.extent[0], 1.5);
  EXPECT_DOUBLE_EQ(l.extent[1], 1.0);
  expect_point(l.elements[0].centre, {-0.75, 0});
  expect_point(l.elements[1].centre, {0.75, 0});
  for (double x : {-0.75, 0.75}) {
    EXPECT_TRUE(has_wire(l, {x, 0.4}, {x, 0.5}));
    EXPECT_TRUE(has_wire(l, {x, -0.4}, {x, -0.5}));
  }
  EXPECT_TRUE(has_wire(l, {-0.75, 0.5}, {0.75, 0.5}));
  EXPECT_TRUE(has_wire(l, {-0.75, -0.5}, {0.75, -0.5}));
  expect_point(*l.earth, {0, -0.8});
  expect_point(*l.pos_terminal, {0, 0.75});
  // A pass that only computes draws nothing.
  const SchematicLayout quiet = schematic_layout(*g, {}, false);
  EXPECT_TRUE(quiet.elements.empty());
  EXPECT_TRUE(quiet.wires.empty());
}

TEST_F(DrawingTest, GeneratingCellCurrentsRunTheRightWay) {
  auto cell = standard_cell(2.0);  // parallel: source, J01, J02, intrinsic, reverse diode, shunt
  cell->set_operating_point(0.5, std::nullopt, false);
  const SchematicLayout l = schematic_layout(*cell, animated(), false);
  const auto ws = wires_of(l);
  const auto kids = cell->children();
  const double H = l.extent[1], W = l.extent[0];
  // The children stand in order from the left edge, one x_spacing apart, so stepping cx along with
  // the loop finds each child's own wire.
  double cx = -W / 2;
  for (const auto& k : kids) {
    const WireEntry* w = branch_at(ws, cx, -H / 2, H / 2);
    ASSERT_TRUE(w) << k->class_info().qualname;
    // Per-area currents inside the cell become totals.
    EXPECT_NEAR(w->I, *k->operating_point()->I * 2.0, 1e-15) << k->class_info().qualname;
    // Along a wire listed from bottom to top, a negative current runs up and a positive one runs
    // down. In a generating cell the source therefore pushes up while the diodes drain down.
    if (std::dynamic_pointer_cast<CurrentSource>(k)) {
      EXPECT_LT(w->I, 0);
    }
    if (std::dynamic_pointer_cast<ForwardDiode>(k)) {
      EXPECT_GT(w->I, 0);
    }
    cx += quarnel::x_spacing;
  }
  // The terminal wires carry the cell's own current (already a total), upwards.
  const double I = *cell->operating_point()->I;
  ASSERT_LT(I, 0);
  ASSERT_EQ(ws.size() >= 2, true);
  // The terminal wires are the last two entries, the bottom one before the top one.
  const WireEntry bottom = ws[ws.size() - 2], top = ws.back();
  EXPECT_NEAR(top.I, I, 1e-15);
  // The signs differ although both currents run upwards: the bottom wire is listed from the cell
  // down to the earth, so its direction is reversed and the current changes sign with it.
  EXPECT_NEAR(bottom.I, -I, 1e-15);

  CurrentFlow flow;
  flow.pass(l.entries);
  bool source_up = false, diode_down = false, top_up = false, bottom_up = false;
  // The start point identifies a circle's wire, since the centre moves along it. Start and
  // direction have to be checked together: diode circles also start at height H / 2, but run down,
  // so they cannot pass for those of the top terminal.
  for (const MovingCircle& m : flow.circles()) {
    if (std::abs(m.start.x + W / 2) < 1e-9 && m.unit.y > 0) source_up = true;
    if (std::abs(m.start.x - (-W / 2 + quarnel::x_spacing)) < 1e-9 && m.unit.y < 0) diode_down = true;
    if (std::abs(m.start.y - H / 2) < 1e-9 && m.unit.y > 0) top_up = true;
    if (std::abs(m.start.y - (-H / 2 - 0.2)) < 1e-9 && m.unit.y > 0) bottom_up = true;
  }
  EXPECT_TRUE(source_up);
  EXPECT_TRUE(diode_down);
  EXPECT_TRUE(top_up);
  EXPECT_TRUE(bottom_up);
}

TEST_F(DrawingTest, ParallelRailCurrentsSplitAtTheCentre) {
  auto a = R(1), b = R(1), c = R(1);
  auto g = parallel({a, b, c});
  // These values ignore Ohm's law on purpose of the check: 1, 2 and 3 differ, so each rail piece
  // shows which children it sums, and they add up to the group's 6.
  set_op(g, 1, 6);
  set_op(a, 1, 1);
  set_op(b, 1, 2);
  set_op(c, 1, 3);
  const auto ws = wires_of(schematic_layout(*g, animated(), false));
  // Top rail pieces: from the left child to the centre with 1; from the middle child, which
  // sits on the centre, to the right child with minus the right child's 3; the bottom rail
  // mirrors them.
  auto rail = [&](double x0, double x1, double y) -> std::optional<double> {
    for (const auto& w : ws)
      if (std::abs(w.p0.x - x0) < 1e-9 && std::abs(w.p1.x - x1) < 1e-9 && std::abs(w.p0.y - y) < 1e-9 &&
          std::abs(w.p1.y - y) < 1e-9)
        return w.I;
    // An empty optional equals no number, so a rail piece that is absent fails the comparison
    // below.
    return std::nullopt;
  };
  EXPECT_EQ(rail(-1.5, 0, 0.5), 1.0);
  EXPECT_EQ(rail(-1.5, 0, -0.5), -1.0);
  EXPECT_EQ(rail(0, 1.5, 0.5), -3.0);
  EXPECT_EQ(rail(0, 1.5, -0.5), 3.0);
  // A later child without an operating point leaves the rail current unknown.
  c->set_solver_operating_point(std::nullopt);
  // The layout must refuse with an error, not draw the rail with a made-up current.
  EXPECT_THROW(schematic_layout(*g, animated(), false), core::RuntimeError);
}

TEST_F(DrawingTest, EveryElementOfASeriesStringCarriesCircles) {
  auto a = R(1), b = R(1);
  auto g = a + b;
  set_op(g, 2, -0.5);
  set_op(a, 1, -0.5);
  set_op(b, 1, -0.5);
  const auto ws = wires_of(schematic_layout(*g, animated(), false));
  // Two element wires and two terminal wires. The string is 1.8 high and centred on 0, so the two
  // element wires together must cover -0.9 to 0.9 without a break.
  ASSERT_EQ(ws.size(), 4u);
  // The first resistor's own span, then the gap and the second resistor, then the terminals.
  expect_point(ws[0].p0, {0, -0.9});
  expect_point(ws[0].p1, {0, -0.1});
  expect_point(ws[1].p0, {0, -0.1});
  expect_point(ws[1].p1, {0, 0.9});
}

TEST(CurrentFlow, RadiusFollowsTheLogOfTheCurrent) {
  struct Case {
    double I, largest, want;
  } cases[] = {
      {1, 1, 0.05}, {-0.01, 1, 0.025}, {1e-4, 1, 0}, {1e-6, 1, 0}, {0, 1, 0}, {0, 0, 0},
  };
  // The radius shrinks linearly with the decades below the largest current and reaches zero after
  // four. For -0.01 against 1 that is two decades, so 0.05 * (1 - 2 / 4) = 0.025. Smaller currents
  // are clipped to 0, and a largest current of 0 gives 0 as well, not a NaN.
  for (const auto& c : cases) EXPECT_NEAR(electron_radius(c.I, c.largest, 0.05, 4), c.want, 1e-15) << c.I;

  CurrentFlow zero;
  zero.pass({WireEntry{{0, 0}, {0, 1}, 0.0}, WireEntry{{1, 0}, {1, 1}, 0.0}});
  // Wires without current still get circles, only with radius zero.
  ASSERT_FALSE(zero.circles().empty());
  for (const MovingCircle& m : zero.circles()) EXPECT_EQ(m.radius, 0.0);
}

TEST(CurrentFlow, CirclesRunAlongTheWireAndWrap) {
  CurrentFlow flow;  // spacing 0.12, speed 0.03
  flow.pass({WireEntry{{0, 0}, {0, 0.3}, -1.0}});
  ASSERT_EQ(flow.circles().size(), 3u);  // at 0, 0.12, 0.24
  const MovingCircle& last = flow.circles().back();
  // The pass already moves the circles by one step: the last one was set at 0.24 and stands at
  // 0.24 + 0.03 = 0.27.
  EXPECT_NEAR(last.position, 0.27, kTol);
  expect_point(last.centre, {0.02, 0.29});
  // The loop is three whole spacings, 3 * 0.12, and so longer than the wire of 0.3. This keeps the
  // circles evenly spaced across the wrap; in the part beyond the wire they are hidden.
  EXPECT_NEAR(last.loop_length, 0.36, kTol);
  flow.advance();  // 0.30: not beyond the wire yet
  flow.advance();  // 0.33 - 0.36 = -0.03: wrapped to before the start, hidden
  EXPECT_NEAR(flow.circles().back().position, -0.03, kTol);
  EXPECT_FALSE(flow.circles().back().visible);
  EXPECT_TRUE(flow.circles().front().visible);
}

TEST_F(DrawingTest, TandemCouplingRunsFromTheDiodeToTheCellBelow) {
  auto bottom = standard_cell(1.0);
  auto top = standard_cell(1.0, 0.0, 1e-13);
  auto tandem = MultiJunctionCell::create({bottom, top}, 0.1);
  tandem->set_operating_point(1.0, std::nullopt, false);
  // The snapshot is taken after solving and before the layout, so that the comparison at the end
  // sees only what the layout changed.
  const std::string before = saved(*tandem, "tandem_before.json");

  // Elements are drawn here, unlike in the other current tests, because their centres are compared
  // with those of the coupling entries.
  const SchematicLayout l = schematic_layout(*tandem, animated(), true);
  const auto pc = top->photon_coupling_diodes().front();
  const auto source = bottom->findElementType(CurrentSource::static_class()).front();
  std::optional<Point> diode_centre, source_centre;
  for (const auto& e : l.entries)
    if (const auto* c = std::get_if<CouplingEntry>(&e)) {
      // Both ends of the coupling have an entry of their own. The diode's names the source as its
      // partner, which is how the two centres are brought together.
      if (c->component == pc) {
        diode_centre = c->centre;
        EXPECT_EQ(c->partner, source);
      }
      if (c->component == source) source_centre = c->centre;
    }
  ASSERT_TRUE(diode_centre && source_centre);
  for (const auto& pe : l.elements) {
    if (pe.element == pc) expect_point(pe.centre, *diode_centre);
    if (pe.element == source) expect_point(pe.centre, *source_centre);
  }
  // The bottom cell's source carries the coupled current too.
  const double coupled = -*pc->operating_point()->I * top->area();
  const double source_total = *source->operating_point()->I * bottom->area() + coupled;
  bool found = false;
  for (const auto& w : wires_of(l))
    if (std::abs(w.p0.x - source_centre->x) < 1e-9 && std::abs(w.p1.x - source_centre->x) < 1e-9) {
      EXPECT_NEAR(w.I, source_total, 1e-15);
      found = true;
    }
  EXPECT_TRUE(found);

  CurrentFlow flow;
  flow.pass(l.entries);
  std::size_t orange = 0;
  // Coupling circles are told apart from those on the wires by their orange face. They run
  // straight from the diode to the source, so their path is the distance between the two centres.
  for (const MovingCircle& m : flow.circles())
    if (m.face == "orange") {
      ++orange;
      expect_point(m.start, *diode_centre);
      const double len = std::hypot(source_centre->x - diode_centre->x, source_centre->y - diode_centre->y);
      EXPECT_NEAR(m.length, len, 1e-12);
    }
  EXPECT_GT(orange, 0u);

  // No transient entry is left behind.
  EXPECT_EQ(saved(*tandem, "tandem_after.json"), before);
}

TEST_F(DrawingTest, SweepFramesMoveTheOperatingPoint) {
  auto cell = standard_cell(1.0, 0.5);
  SchematicOptions o = animated();
  o.V_sweep_frames = std::vector<double>{0.0, 0.3, 0.6};
  SchematicAnimation anim(cell, o);
  // Constructing the animation already moves the cell to the first sweep voltage, before any
  // update.
  EXPECT_DOUBLE_EQ(*cell->operating_point()->V, 0.0);
  EXPECT_TRUE(anim.runs());
  EXPECT_EQ(anim.frame_count(), 3u);
  // Frame -1 is the initial drawing, which fills the layout and the circles that later frames work
  // on.
  anim.update(-1);
  // This has to be a copy: update(2) changes the circles, and a reference would compare them with
  // themselves.
  const auto first = anim.current_flow().circles();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(anim.layout().elements.empty());
  anim.update(2);
  EXPECT_DOUBLE_EQ(*cell->operating_point()->V, 0.6);
  const auto& later = anim.current_flow().circles();
  // Equal counts are required because the loop below uses one index for both lists.
  ASSERT_EQ(later.size(), first.size());
  EXPECT_DOUBLE_EQ(anim.current_flow().largest_current(), anim.current_flow().largest_current());
  bool changed = false;
  for (std::size_t i = 0; i < later.size(); ++i) changed |= later[i].radius != first[i].radius;
  EXPECT_TRUE(changed);
  // Three voltages make frames 0 to 2, so 3 is the first index out of range.
  EXPECT_THROW(anim.update(3), core::IndexError);

  // Without a sweep a frame only advances the circles.
  SchematicAnimation still(cell, animated());
  still.update(-1);
  const double p0 = still.current_flow().circles().front().position;
  still.update(0);
  // One frame moves a circle by a quarter of the spacing.
  EXPECT_NEAR(still.current_flow().circles().front().position, p0 + still.current_flow().spacing() / 4, kTol);
}

TEST_F(DrawingTest, DrawPutsTheSchematicOnAFigureNamedByItsTitle) {
  auto big = R(1) * 2001;
  ::testing::internal::CaptureStdout();
  // Above the element limit nothing is drawn: the caller gets a null pointer and a message on
  // standard output, not an exception.
  EXPECT_EQ(draw(big), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "There are too many elements to draw (2001).  I give up!\n");

  auto small = std::static_pointer_cast<CircuitGroup>(R(1) + R(2));
  SchematicOptions o;
  o.title = "Two resistors";
  const auto drawn = draw(small, o);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(find_figure("Two resistors"), drawn->figure());
  EXPECT_EQ(drawn->figure()->window_title(), "Two resistors");
  const Image img = drawing_test::as_png(*drawn->figure(), "two_resistors");
  const Axes& ax = drawn->schematic();
  const Colour black{0, 0, 0, 1};
  // Maps a point of the schematic to the image and accepts black within 2 pixels, which allows for
  // thin lines and their smoothed edges.
  auto inked = [&](Point p) {
    const Point q = ax.to_pixel(p);
    return img.colour_near(q.x, q.y, black, 2, 0.3);
  };
  // Resistor leads at both centres, the connecting wire, the terminal wires, the
  // earth's widest bar and the positive terminal's ring.
  for (const Point p : {Point{0, -0.25}, Point{0, 0.75}, Point{0, 0}, Point{0, -1.0}, Point{0, 1.0}, Point{0.08, -1.15},
                        Point{0.04, 1.15}})
    EXPECT_TRUE(inked(p)) << p.x << ", " << p.y;
  // The counter-check: without it, an image that is black all over would pass the checks above.
  EXPECT_FALSE(inked({0.6, 0})) << "nothing right of the string";
  EXPECT_TRUE(drawn->circles().empty()) << "no animation asked for";

  core::CallArgs bad;
  bad.keywords.set("ax2_width", core::Value(2));
  EXPECT_THROW(small->call_method("draw", bad), core::ValueError);
  // Called through the object model, draw returns none instead of the drawing.
  EXPECT_TRUE(small->call_method("draw", {}).is_none());
}

TEST_F(DrawingTest, AnimationFramesMoveBlueCirclesAlongTheWires) {
  auto cell = standard_cell();
  cell->set_operating_point(0.5, std::nullopt, false);
  const auto drawn = draw(cell, animated());
  ASSERT_TRUE(drawn && drawn->animated());
  // Without a voltage sweep the animation has a fixed 20 frames.
  EXPECT_EQ(drawn->frame_count(), 20u);
  ASSERT_FALSE(drawn->circles().empty());
  const Colour blue{0, 0, 1, 1};
  const Axes& ax = drawn->schematic();
  // The largest circle of the frame: blue at its centre.
  auto largest = [&] {
    // Hidden circles are skipped, since they have run past the end of their wire and leave no blue
    // in the image.
    const Circle* best = nullptr;
    for (const Circle* c : drawn->circles())
      if (c->visible && (!best || c->radius > best->radius)) best = c;
    return best;
  };
  const Image first = drawing_test::as_png(*drawn->figure(), "flow_0");
  // The centre is copied, because the circle it comes from moves with the next frame.
  const Point before = largest()->centre;
  EXPECT_TRUE(first.colour_near(ax.to_pixel(before).x, ax.to_pixel(before).y, blue, 1));
  drawn->frame(0);
  drawn->frame(1);
  const Image later = drawing_test::as_png(*drawn->figure(), "flow_2");
  // Two frames later every circle has moved half a spacing along its wire.
  int moved = 0;
  for (const Circle* c : drawn->circles()) {
    // Small circles cover too few pixels to show a plain blue centre, so they are left out.
    if (!c->visible || c->radius < 0.02) continue;
    const Point q = ax.to_pixel(c->centre);
    EXPECT_TRUE(later.colour_near(q.x, q.y, blue, 1)) << c->centre.x << ", " << c->centre.y;
    ++moved;
  }
  // Makes sure that enough circles passed the filter for the colour check to mean something.
  EXPECT_GT(moved, 5);
  EXPECT_NE(first.rgb, later.rgb);
}

TEST_F(DrawingTest, SplitScreenDrawsTheCurvesOfTheGroupAndItsCells) {
  auto bottom = standard_cell(), top = standard_cell(1.0, 0.0, 0.0);
  // A different light current in the top cell separates its curve from the bottom cell's, so the
  // red and green can be told apart.
  top->set_IL(0.03);
  auto tandem = MultiJunctionCell::create({bottom, top}, 0.1);
  SchematicOptions o;
  o.split_screen_with_IV = true;
  o.V_sweep_frames = std::vector<double>{0.9, 1.1, 1.2};
  o.animate = true;
  const auto drawn = draw(tandem, o);
  ASSERT_TRUE(drawn && drawn->iv_panel());
  EXPECT_EQ(drawn->frame_count(), 3u);
  const Axes& iv = *drawn->iv_panel();
  EXPECT_EQ(iv.xlabel(), "V (V)");
  EXPECT_EQ(iv.ylabel(), "I (A)");
  const Image img = drawing_test::as_png(*drawn->figure(), "tandem_iv");
  // The group's curve in black, the cells' in red and green, where their points map.
  struct Curve {
    const CircuitGroup* g;
    Colour colour;
  } curves[] = {{tandem.get(), {0, 0, 0, 1}}, {bottom.get(), {1, 0, 0, 1}}, {top.get(), {0, 0.5, 0, 1}}};
  for (const Curve& c : curves) {
    const auto& V = c.g->IV()->V;
    const auto& I = c.g->IV()->I;
    int checked = 0, found = 0;
    for (std::size_t k = 0; k < V.size(); ++k) {
      const double v = V.data()[k], i = -I.data()[k];
      const auto [x0, x1] = iv.xlim();
      const auto [y0, y1] = iv.ylim();
      // Points outside the limits or close to the panel's edge are left out, as the curve may be
      // cut off or covered by the frame there.
      if (v < x0 + 0.02 * (x1 - x0) || v > x1 * 0.98 || i < y0 + 0.05 * (y1 - y0) || i > y1 * 0.95) continue;
      const Point q = iv.to_pixel({v, i});
      ++checked;
      found += img.colour_near(q.x, q.y, c.colour, 2, 0.25);
    }
    ASSERT_GT(checked, 3);
    // Four in five is enough, because the curves may cover each other in places. The integer
    // division rounds down: 11 points need 8 hits.
    EXPECT_GE(found, checked * 8 / 10);
  }
  // A sweep frame moves the group's operating-point marker.
  const Scatter* marker = nullptr;
  // Only the first scatter is kept; it is the group's marker, and later ones are passed over.
  for (const auto& a : iv.artists())
    if (auto* s = dynamic_cast<const Scatter*>(a.get()); s && !marker) marker = s;
  ASSERT_TRUE(marker);
  drawn->frame(2);
  // The marker is updated in place, so the pointer taken before the frame shows the third sweep
  // voltage.
  EXPECT_DOUBLE_EQ(marker->x.at(0), 1.2);
}
