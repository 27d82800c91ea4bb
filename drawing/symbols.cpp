/*
 * Turns circuit symbols into plain geometry (lines, circles and arrows) and puts that geometry on
 * a panel. symbol_geometry checks the style and picks a shape function, which lays the symbol out
 * around (0, 0) with a Builder; finish() then moves and turns it, and draw_geometry sends it to
 * the axes. Callers come in through the named draw_..._symbol functions, through draw_symbol,
 * which can make its own figure, or through draw for a circuit element, whose symbol is looked up
 * by name in kSymbols. Nothing is drawn until the geometry is complete, so a rejected style leaves
 * the panel as it was.
 */
#include "drawing/symbols.hpp"

#include <cmath>
#include <numbers>

#include "core/value.hpp"
#include "drawing/windows.hpp"

namespace drawing {

// Positive angles turn anticlockwise with y pointing up: (1, 0) turned by 90 degrees about (0, 0)
// becomes (0, 1).
std::vector<Point> rotate_points(const std::vector<Point>& points, Point origin, double angle_deg) {
  const double a = angle_deg * std::numbers::pi / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  std::vector<Point> out;
  out.reserve(points.size());
  for (const Point& p : points) {
    const double dx = p.x - origin.x, dy = p.y - origin.y;
    out.push_back({origin.x + dx * c - dy * s, origin.y + dx * s + dy * c});
  }
  return out;
}

// Returns the left corner, the tip and the right corner, as seen along the arrow. arrow.end is the
// middle of the head's base, so the tip lies head_length beyond it: a shaft from (0, 0) to (0, 2)
// with a head 1 wide and 0.5 long gives (-0.5, 2), (0, 2.5), (0.5, 2).
std::vector<Point> arrow_head(const ArrowPrimitive& arrow) {
  const double dx = arrow.end.x - arrow.start.x, dy = arrow.end.y - arrow.start.y;
  const double len = std::hypot(dx, dy);
  // A zero-length shaft has no direction; the head then points along +x.
  const double ux = len > 0 ? dx / len : 1.0, uy = len > 0 ? dy / len : 0.0;
  const double hw = arrow.head_width / 2;
  const Point e = arrow.end;
  return {{e.x - uy * hw, e.y + ux * hw},
          {e.x + ux * arrow.head_length, e.y + uy * arrow.head_length},
          {e.x + uy * hw, e.y - ux * hw}};
}

namespace {

struct NamedSymbol {
  Symbol symbol;
  const char* name;
};
// Read in both directions, by symbol_name and symbol_from_name. The strings have to match what an
// element's get_draw_func returns, since element_drawing finds the symbol through them.
constexpr NamedSymbol kSymbols[] = {
    {Symbol::Diode, "draw_diode_symbol"},
    {Symbol::ForwardDiode, "draw_forward_diode_symbol"},
    {Symbol::ReverseDiode, "draw_reverse_diode_symbol"},
    {Symbol::LEDDiode, "draw_LED_diode_symbol"},
    {Symbol::CurrentSource, "draw_CC_symbol"},
    {Symbol::Resistor, "draw_resistor_symbol"},
    {Symbol::Earth, "draw_earth_symbol"},
    {Symbol::PosTerminal, "draw_pos_terminal_symbol"},
};

// Builds a symbol in coordinates relative to its centre; finish() places and
// turns everything.
class Builder {
 public:
  explicit Builder(const SymbolStyle& st) : st_(st), heavy_(heavy_linewidth(st.linewidth)) {}

  void line(std::vector<Point> pts, bool heavy = false) {
    g_.lines.push_back({std::move(pts), st_.colour, heavy ? heavy_ : st_.linewidth});
  }
  void circle(Point c, double r, std::optional<std::string> face, bool heavy) {
    g_.circles.push_back({c, r, std::move(face), st_.colour, heavy ? heavy_ : st_.linewidth});
  }
  void arrow(Point a, Point b, double shaft, double head_w, double head_l,
             const std::optional<std::string>& colour = std::nullopt) {
    g_.arrows.push_back({a, b, shaft, head_w, head_l, colour.value_or(st_.colour)});
  }

  // Moves the points to the centre first and then turns them about that centre; the other order
  // would swing the symbol around the diagram's origin. With `turn` false the style's rotation is
  // ignored. The geometry is moved out, so a Builder can be finished once.
  SymbolGeometry finish(bool turn) {
    const Point c{st_.x, st_.y};
    auto place = [&](Point& p) {
      p = {p.x + c.x, p.y + c.y};
    };
    auto place_turn = [&](std::vector<Point>& pts) {
      for (Point& p : pts) place(p);
      if (turn && st_.rotation != 0) pts = rotate_points(pts, c, st_.rotation);
    };
    for (auto& l : g_.lines) place_turn(l.points);
    for (auto& a : g_.arrows) {
      // Turning the two ends is enough: the head has no points of its own yet and is worked out
      // from their direction when drawn.
      std::vector<Point> ends{a.start, a.end};
      place_turn(ends);
      a.start = ends[0];
      a.end = ends[1];
    }
    // Circles only move with the centre: turning leaves them unchanged.
    for (auto& ci : g_.circles) {
      // The shape functions put their circles at (0, 0), which lands on the centre of rotation and
      // so stays there.
      std::vector<Point> one{ci.centre};
      place_turn(one);
      ci.centre = one[0];
    }
    return std::move(g_);
  }

 private:
  // Held by reference, so the style has to outlive the Builder.
  const SymbolStyle& st_;
  double heavy_;
  SymbolGeometry g_;
};

void check_style(const SymbolStyle& st) {
  if (!std::isfinite(st.x) || !std::isfinite(st.y))
    throw core::ValueError("symbol position must be finite, got (" + core::repr(st.x) + ", " +
                           core::repr(st.y) + ")");
  if (!std::isfinite(st.rotation))
    throw core::ValueError("symbol rotation must be finite, got " + core::repr(st.rotation));
  // Written as !(x > 0) so that NaN, for which comparisons are false, is rejected too; infinity
  // passes that test and needs the second one.
  if (!(st.linewidth > 0) || !std::isfinite(st.linewidth))
    throw core::ValueError("linewidth must be a positive number, got " + core::repr(st.linewidth));
  parse_colour(st.colour);  // ValueError for a colour that does not exist
}

// `d` mirrors the triangle, the bar and the light arrows in y; the leads are symmetric and need no
// sign.
SymbolGeometry diode(const SymbolStyle& st, const std::string& direction, bool led) {
  if (direction != "down" && direction != "up")
    throw core::ValueError("diode direction must be \"down\" or \"up\", got " + core::repr(direction));
  const double d = direction == "down" ? 1.0 : -1.0;
  Builder b(st);
  if (led) b.circle({0, 0}, 0.17, std::nullopt, false);
  // The shaft is a mere 0.002 long and serves to give the head a direction. For "down" the head's
  // base is at y = 0.073 and its tip at 0.073 - 0.15 = -0.077, just short of the bar at -0.08.
  b.arrow({0, 0.075 * d}, {0, 0.073 * d}, 0.001, 0.15, 0.15);
  b.line({{-0.075, -0.08 * d}, {0.075, -0.08 * d}}, true);
  if (led) {
    b.arrow({-0.05, -0.05 * d}, {-0.2, -0.2 * d}, 0.001, 0.05, 0.05, "orange");
    b.arrow({-0.075, 0.025 * d}, {-0.225, -0.125 * d}, 0.001, 0.05, 0.05, "orange");
  }
  b.line({{0, 0.08}, {0, 0.4}});
  b.line({{0, -0.08}, {0, -0.4}});
  return b.finish(true);
}

SymbolGeometry current_source(const SymbolStyle& st) {
  Builder b(st);
  b.circle({0, 0}, 0.17, "white", true);
  // The head adds 0.1 to the shaft's end at 0.02, so the arrow spans -0.12 to 0.12, centred inside
  // the circle of radius 0.17.
  b.arrow({0, -0.12}, {0, 0.02}, 0.01, 0.1, 0.1);
  b.line({{0, 0.18}, {0, 0.4}});
  b.line({{0, -0.18}, {0, -0.4}});
  return b.finish(true);
}

// Each period of the zigzag goes right, left and back to the axis while falling 4 * dy = 0.08, so
// the axis is met at 0.15, 0.07, -0.01 and -0.09. The leads join at the first and last of these;
// changing dy or the number of periods means moving the lower lead as well.
SymbolGeometry resistor(const SymbolStyle& st) {
  Builder b(st);
  b.line({{0, 0.15}, {0, 0.4}});
  b.line({{0, -0.09}, {0, -0.4}});
  const double dx = 0.075, dy = 0.02;
  double s = 0.15;
  std::vector<Point> zig{{0, s}};
  for (int period = 0; period < 3; ++period) {
    zig.push_back({dx, s - dy});
    zig.push_back({-dx, s - 3 * dy});
    zig.push_back({0, s - 4 * dy});
    s -= 4 * dy;
  }
  b.line(std::move(zig));
  return b.finish(true);
}

SymbolGeometry earth(const SymbolStyle& st) {
  Builder b(st);
  b.line({{0, 0.05}, {0, 0.1}}, true);
  // Bottom to top: the bars widen towards the upper one, where the short connector starts.
  const double ys[] = {-0.05, 0.0, 0.05};
  const double half[] = {0.03, 0.06, 0.09};
  for (int i = 0; i < 3; ++i) b.line({{-half[i], ys[i]}, {half[i], ys[i]}}, true);
  return b.finish(true);
}

SymbolGeometry pos_terminal(const SymbolStyle& st) {
  Builder b(st);
  b.circle({0, 0}, 0.04, "white", true);
  return b.finish(false);
}

}  // namespace

std::string symbol_name(Symbol s) {
  for (const auto& n : kSymbols)
    if (n.symbol == s) return n.name;
  throw core::ValueError("unknown symbol");
}

Symbol symbol_from_name(const std::string& name) {
  for (const auto& n : kSymbols)
    if (name == n.name) return n.symbol;
  throw core::ValueError("no symbol operation named " + core::repr(name));
}

// Keeps a fixed 4:3 ratio to the normal lines: 1.5 gives 2.
double heavy_linewidth(double linewidth) { return linewidth * 2 / 1.5; }

// Symbol::Diode takes direction and is_LED from the style; the other diode symbols fix both and
// ignore those fields.
SymbolGeometry symbol_geometry(Symbol s, const SymbolStyle& style) {
  check_style(style);
  switch (s) {
    case Symbol::Diode: return diode(style, style.direction, style.is_LED);
    case Symbol::ForwardDiode: return diode(style, "down", false);
    case Symbol::ReverseDiode: return diode(style, "up", false);
    case Symbol::LEDDiode: return diode(style, "down", true);
    case Symbol::CurrentSource: return current_source(style);
    case Symbol::Resistor: return resistor(style);
    case Symbol::Earth: return earth(style);
    case Symbol::PosTerminal: return pos_terminal(style);
  }
  throw core::ValueError("unknown symbol");
}

// The current source's circle reaches 0.17 from the centre, so its label starts further out, at
// 0.21. The offsets ignore the style's rotation. A resistor at (1, 2) gets its label at (1.14,
// 1.85).
Point symbol_label_position(Symbol s, double x, double y) {
  if (s == Symbol::CurrentSource) return {x + 0.21, y};
  if (s == Symbol::Resistor) return {x + 0.14, y - 0.15};
  return {x + 0.14, y};
}

void draw_geometry(Axes& ax, const SymbolGeometry& g) {
  for (const LinePrimitive& l : g.lines)
    ax.polygon(l.points, std::nullopt, parse_colour(l.colour), l.linewidth, false);
  for (const CirclePrimitive& c : g.circles)
    ax.circle(c.centre, c.radius, c.face ? std::optional<Colour>(parse_colour(*c.face)) : std::nullopt,
              parse_colour(c.edge), c.linewidth);
  // The shaft is a filled rectangle, so its width is in diagram units, unlike a line width. A zero
  // length falls back to +x as in arrow_head, which keeps shaft and head aligned. The current
  // source's upward shaft, 0.01 wide, has its corners at x = -0.005 and 0.005.
  for (const ArrowPrimitive& a : g.arrows) {
    const Colour colour = parse_colour(a.colour);
    const double dx = a.end.x - a.start.x, dy = a.end.y - a.start.y;
    const double len = std::hypot(dx, dy);
    const double ux = len > 0 ? dx / len : 1.0, uy = len > 0 ? dy / len : 0.0;
    const double h = a.shaft_width / 2;
    ax.polygon({{a.start.x - uy * h, a.start.y + ux * h},
                {a.end.x - uy * h, a.end.y + ux * h},
                {a.end.x + uy * h, a.end.y - ux * h},
                {a.start.x + uy * h, a.start.y - ux * h}},
               colour, colour, 1.0);
    const auto head = arrow_head(a);
    ax.polygon({head.begin(), head.end()}, colour, colour, 1.0);
  }
}

namespace {

Axes& needs_panel(Axes* ax, Symbol s) {
  if (!ax) throw core::ValueError(symbol_name(s) + " needs a panel to draw on");
  return *ax;
}

void draw_on(Axes* ax, Symbol s, const SymbolStyle& st) { draw_geometry(needs_panel(ax, s), symbol_geometry(s, st)); }

// direction and is_LED keep the defaults of SymbolStyle; draw_diode_symbol sets them afterwards.
SymbolStyle style_of(double x, double y, const std::string& colour, double rotation, double linewidth) {
  SymbolStyle st;
  st.x = x;
  st.y = y;
  st.colour = colour;
  st.rotation = rotation;
  st.linewidth = linewidth;
  return st;
}

}  // namespace

void draw_diode_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation,
                       double linewidth, const std::string& direction, bool is_LED) {
  SymbolStyle st = style_of(x, y, colour, rotation, linewidth);
  st.direction = direction;
  st.is_LED = is_LED;
  draw_on(ax, Symbol::Diode, st);
}
void draw_forward_diode_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation,
                               double linewidth) {
  draw_on(ax, Symbol::ForwardDiode, style_of(x, y, colour, rotation, linewidth));
}
void draw_reverse_diode_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation,
                               double linewidth) {
  draw_on(ax, Symbol::ReverseDiode, style_of(x, y, colour, rotation, linewidth));
}
void draw_LED_diode_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation,
                           double linewidth) {
  draw_on(ax, Symbol::LEDDiode, style_of(x, y, colour, rotation, linewidth));
}
void draw_CC_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation, double linewidth) {
  draw_on(ax, Symbol::CurrentSource, style_of(x, y, colour, rotation, linewidth));
}
void draw_resistor_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation,
                          double linewidth) {
  draw_on(ax, Symbol::Resistor, style_of(x, y, colour, rotation, linewidth));
}
void draw_earth_symbol(Axes* ax, double x, double y, const std::string& colour, double rotation, double linewidth) {
  draw_on(ax, Symbol::Earth, style_of(x, y, colour, rotation, linewidth));
}
void draw_pos_terminal_symbol(Axes* ax, double x, double y, const std::string& colour, double linewidth) {
  draw_on(ax, Symbol::PosTerminal, style_of(x, y, colour, 0, linewidth));
}

// With a panel the symbol is added to it and nullptr is returned. Without one a new figure is
// made, shown and returned.
FigurePtr draw_symbol(Symbol s, Axes* ax, const SymbolStyle& style, const std::optional<std::string>& text,
                      double fontsize) {
  if (!(fontsize > 0) || !std::isfinite(fontsize))
    throw core::ValueError("fontsize must be a positive number, got " + core::repr(fontsize));
  // Built before any figure exists, so a bad style throws without leaving an empty figure behind.
  const SymbolGeometry g = symbol_geometry(s, style);
  FigurePtr made;
  if (!ax) {
    made = std::make_shared<Figure>();
    ax = &made->add_subplot(1, 1, 0);
  }
  draw_geometry(*ax, g);
  if (text)
    ax->text(symbol_label_position(s, style.x, style.y), *text, fontsize, parse_colour(style.colour), HAlign::Left,
             VAlign::Center);
  if (made) show_and_wait({made});
  return made;
}

// Gathers what `draw` needs without touching a panel. The node labels do not depend on
// display_value, which governs the value text alone.
ElementDrawing element_drawing(const quarnel::CircuitElement& element, double x, double y, bool display_value) {
  const auto func = element.get_draw_func();
  if (!func)
    throw core::TypeError("a " + element.class_info().qualname + " has no schematic symbol to draw");
  ElementDrawing d{symbol_from_name(*func), {x, y}, std::nullopt, symbol_label_position(symbol_from_name(*func), x, y), {}};
  if (display_value) d.label = element.get_value_text();
  const core::Value* aux = element.fields().find("aux");
  if (aux && aux->is_dict()) {
    const core::Dict& m = *aux->as_dict();
    // A pos_node entry requires a neg_node entry; without pos_node neither is labelled. The leads
    // end 0.4 from the centre and the labels sit at 0.5, negative below and positive above: for y
    // = 2 at 1.5 and 2.5.
    if (const core::Value* pos = m.find(core::Value("pos_node"))) {
      const core::Value* neg = m.find(core::Value("neg_node"));
      if (!neg) throw core::KeyError("neg_node");
      d.node_labels.push_back({core::str(*neg), {x, y - 0.5}});
      d.node_labels.push_back({core::str(*pos), {x, y + 0.5}});
    }
  }
  return d;
}

void draw(const quarnel::CircuitElement& element, Axes* ax, double x, double y, const std::string& colour,
          double fontsize, double linewidth, bool display_value) {
  // A missing panel is passed over silently here, before the element is looked at, whereas the
  // draw_..._symbol functions throw. It also keeps draw_symbol from opening a figure of its own.
  if (!ax) return;
  const ElementDrawing d = element_drawing(element, x, y, display_value);
  SymbolStyle st = style_of(x, y, colour, 0, linewidth);
  draw_symbol(d.symbol, ax, st, d.label, fontsize);
  // Node labels are black whatever `colour` is; that applies to the symbol and its value text.
  for (const auto& node : d.node_labels)
    ax->text(node.position, node.text, fontsize, Colour{0, 0, 0, 1}, HAlign::Left, VAlign::Center);
}

}  // namespace drawing
