// Ready-made devices: wafer outlines, the standard cell, modules of strings with
// bypass diodes, and grid positions of laid-out cells.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>

#include "Quarnel/cell_layout.hpp"
#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_internal.hpp"
#include "Quarnel/utilities.hpp"
#include "Quarnel/utilities_silicon.hpp"
#include "core/errors.hpp"

namespace quarnel {

using core::Value;
using namespace circuit_detail;
using namespace device_detail;

// ------------------------------------------------------------------ wafer outlines

namespace {

using Point = std::array<double, 2>;
using Polygon = std::vector<Point>;

// The ingot circle as a regular polygon: 180 edges per quarter circle, the first
// vertex on the positive x axis, counter-clockwise.
constexpr int kCircleEdges = 720;

// Vertices lie half a degree apart, so number 180 is the top of the circle. They sit on the
// circle, which makes the polygon's area about 0.0013 percent smaller than the true circle's. The
// first vertex is not repeated at the end; users of a Polygon close it by wrapping the index.
Polygon circle_polygon(const Point& c, double r) {
  Polygon p;
  p.reserve(kCircleEdges);
  for (int k = 0; k < kCircleEdges; ++k) {
    const double a = 2.0 * std::numbers::pi * k / kCircleEdges;
    p.push_back({c[0] + r * std::cos(a), c[1] + r * std::sin(a)});
  }
  return p;
}

// Twice the signed area of the triangle o, a, b: positive when b lies to the left of the direction
// from o to a, zero when the three are in line. For (0,0), (1,0), (0,1) it is 1.
double cross(const Point& o, const Point& a, const Point& b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

int sign(double x) { return (x > 0) - (x < 0); }

// This is a bounding-box test, so it answers correctly only for a point already known to be in
// line with a and b. segments_meet ensures that by checking for a zero cross product first.
bool on_segment(const Point& a, const Point& b, const Point& p) {
  return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
         p[1] <= std::max(a[1], b[1]);
}

// Closed segments ab and cd share at least one point.
bool segments_meet(const Point& a, const Point& b, const Point& c, const Point& d) {
  // Each sign tells on which side of one segment's line an end of the other lies. Opposite signs
  // for both pairs mean a true crossing.
  const int d1 = sign(cross(c, d, a)), d2 = sign(cross(c, d, b));
  const int d3 = sign(cross(a, b, c)), d4 = sign(cross(a, b, d));
  if (d1 * d2 < 0 && d3 * d4 < 0) return true;
  // Touching and overlapping cases, where some end lies on the other's line. With a=(0,0),
  // b=(2,0), c=(1,0), d=(1,5), d3 is 0 and c lies within ab, so the segments meet.
  return (d1 == 0 && on_segment(c, d, a)) || (d2 == 0 && on_segment(c, d, b)) ||
         (d3 == 0 && on_segment(a, b, c)) || (d4 == 0 && on_segment(a, b, d));
}

// Compares each edge of one outline with the edges of the other until a pair meets, at most 4 x
// 720 = 2880 tests for a wafer. It looks at boundaries alone: a polygon wholly inside the other
// gives false, which wafer_shape depends on.
bool boundaries_meet(const Polygon& p, const Polygon& q) {
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = 0; j < q.size(); ++j)
      if (segments_meet(p[i], p[(i + 1) % p.size()], q[j], q[(j + 1) % q.size()])) return true;
  return false;
}

// Keeps the part of a polygon where sign x (coordinate `axis` - bound) >= 0.
Polygon clip_half_plane(const Polygon& in, int axis, double bound, double side) {
  Polygon out;
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& cur = in[i];
    const Point& nxt = in[(i + 1) % n];
    // Multiplying by side makes "inside" non-negative for both directions: side 1 keeps
    // coordinates from the bound upward, -1 those up to the bound.
    const double dc = side * (cur[axis] - bound), dn = side * (nxt[axis] - bound);
    if (dc >= 0) out.push_back(cur);
    if ((dc >= 0) != (dn >= 0)) {
      // Exactly one of dc and dn is negative here, so the divisor cannot be zero. Going from x=0
      // to x=4 with bound 1 and side 1, dc is -1 and dn is 3, so t is 0.25 and the new point has
      // x=1. A vertex on the line followed by one outside gives t=0 and is emitted twice;
      // clip_to_rectangle removes such repeats.
      const double t = dc / (dc - dn);
      Point p{cur[0] + t * (nxt[0] - cur[0]), cur[1] + t * (nxt[1] - cur[1])};
      p[axis] = bound;  // exactly on the clip line
      out.push_back(p);
    }
  }
  return out;
}

// The absolute value makes the result independent of the direction of travel. The unit square sums
// to 2 and gives 1, and fewer than three points give 0.
double shoelace(const Polygon& p) {
  double s = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Point& a = p[i];
    const Point& b = p[(i + 1) % p.size()];
    s += a[0] * b[1] - a[1] * b[0];
  }
  return 0.5 * std::fabs(s);
}

// The intersection of a convex polygon with the axis-aligned rectangle.
Polygon clip_to_rectangle(Polygon p, double x0, double x1, double y0, double y1) {
  // Each pass works on the result of the one before. If nothing lies within the bounds, the
  // outline comes out empty, and the caller has to handle that.
  p = clip_half_plane(p, 0, x0, 1);
  p = clip_half_plane(p, 0, x1, -1);
  p = clip_half_plane(p, 1, y0, 1);
  p = clip_half_plane(p, 1, y1, -1);
  // Vertices that fell on a clip line twice.
  Polygon out;
  for (const Point& q : p)
    if (out.empty() || q != out.back()) out.push_back(q);
  while (out.size() > 1 && out.front() == out.back()) out.pop_back();
  return out;
}

// Returns its argument so the check can stand inside an expression; NaN and infinity are refused
// under the given name.
double finite_number(double v, const char* what) {
  if (!std::isfinite(v)) throw core::ValueError(std::string(what) + " must be a finite number");
  return v;
}

}  // namespace

Value WaferShape::to_value() const {
  auto d = core::make_dict();
  d->set(Value("shape"), std::make_shared<core::NDArray>(shape));
  d->set(Value("area"), Value(area));
  return d;
}

WaferShape wafer_shape(double L, double W, std::optional<std::array<double, 2>> ingot_center,
                       std::optional<double> ingot_diameter, std::optional<std::string> format, bool half_cut) {
  if (format) {
    const Value formats = wafer_formats();
    if (formats.is_none()) {
      // Without the table a format name cannot be told from an unknown one:
      // a silent 1 x 1 cm wafer would be a wrong cell.
      const auto set = ParameterSet::get_set("wafer_formats");
      const std::string file = set && set->filename() ? *set->filename() : std::string("wafer_formats.json");
      throw core::FileError("the wafer format " + *format + " needs the wafer formats of " + file +
                            ", which could not be loaded");
    }
    // A format found in the table replaces the L, W, ingot centre and diameter that were passed
    // in. A name the table does not hold leaves those arguments in force.
    const Value* entry = formats.is_dict() ? formats.as_dict()->find(Value(*format)) : nullptr;
    if (entry) {
      if (!entry->is_dict()) throw core::TypeError("wafer format " + *format + " must be a map of size and diagonal");
      const Value* size = entry->as_dict()->find(Value("size"));
      const Value* diagonal = entry->as_dict()->find(Value("diagonal"));
      if (!size || !diagonal) throw core::KeyError("wafer format " + *format + " needs a size and a diagonal");
      L = W = to_number(*size, "size");
      ingot_diameter = to_number(*diagonal, "diagonal");
      ingot_center = std::array<double, 2>{0.0, 0.0};
      // half_cut has an effect here alone; with explicit dimensions or an unlisted format it is
      // not consulted.
      if (half_cut) {
        // The upper half of the wafer, re-centred on the origin.
        L = L / 2;
        // L is already halved at this point. A size of 20 gives L=10 and a circle centred at (0,
        // -5), which is the middle of the lower edge, where the full wafer was cut.
        ingot_center = std::array<double, 2>{0.0, -L / 2};
      }
    }
  }
  // Checked after the lookup, so that sizes from the format table pass through the same tests as
  // arguments.
  finite_number(L, "L");
  finite_number(W, "W");
  if (!(L > 0) || !(W > 0)) throw core::ValueError("the wafer's L and W must be positive");

  const double x0 = -W / 2, x1 = W / 2, y0 = -L / 2, y1 = L / 2;
  const Polygon rectangle{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  Polygon outline = rectangle;
  // Both the centre and the diameter are needed; with one missing the wafer stays a plain
  // rectangle.
  if (ingot_center && ingot_diameter) {
    const Point c{finite_number((*ingot_center)[0], "ingot_center"), finite_number((*ingot_center)[1], "ingot_center")};
    const double r = finite_number(*ingot_diameter, "ingot_diameter") / 2;
    if (!(r > 0)) throw core::ValueError("ingot_diameter must be positive");
    const Polygon circle = circle_polygon(c, r);
    // With no shared boundary point, the circle is the outline if its radius is below both half
    // sides, otherwise the rectangle. For a 10 x 10 wafer centred on the ingot, r=4 gives the
    // circle and r=20 the rectangle.
    if (!boundaries_meet(rectangle, circle)) {
      // One lies inside the other (or they are apart).
      outline = r < W / 2 && r < L / 2 ? circle : rectangle;
    } else {
      outline = clip_to_rectangle(circle, x0, x1, y0, y1);
      // The limit scales with the smaller of the two areas, so it works for any unit of length. It
      // separates a real overlap from a mere touch, where rounding can leave a sliver.
      const double tiny = 1e-12 * std::min(W * L, shoelace(circle));
      if (outline.size() < 3 || shoelace(outline) <= tiny)
        throw core::AssertionError("the wafer rectangle and the ingot circle only touch: their intersection is not a polygon");
    }
  }
  std::vector<double> flat;
  flat.reserve(2 * outline.size());
  for (const Point& p : outline) flat.insert(flat.end(), {p[0], p[1]});
  WaferShape ws;
  ws.shape = core::NDArray(std::move(flat), core::NDArray::Shape{outline.size(), 2});
  // The area is taken from the final outline, so corners cut off by the ingot circle are not
  // counted.
  ws.area = shoelace(outline);
  return ws;
}

// ------------------------------------------------------------------ standard cell

CellPtr make_solar_cell(const SolarCellOptions& o) {
  // This comes before the coefficient is read, and the check below then stops the build if the
  // coefficient is still not a number.
  load_device();
  const Value coeff = Jsc_fractional_temp_coeff();
  if (!coeff.is_number())
    throw core::TypeError("Jsc_fractional_temp_coeff is not available (silicon_constants did not load)");
  std::vector<ComponentPtr> elements;
  // The coefficient is fractional, while the source is given it multiplied by Jsc: 0.0005 with a
  // Jsc of 0.04 becomes 0.00002.
  elements.push_back(CurrentSource::create(o.Jsc, 1.0, 25, Value(coeff.as_double() * o.Jsc)));
  elements.push_back(ForwardDiode::create(o.J01, 1));
  elements.push_back(ForwardDiode::create(o.J02, 2));
  // A coupling of zero or less adds no element at all.
  if (o.J01_photon_coupling > 0) elements.push_back(PhotonCouplingDiode::create(o.J01_photon_coupling, 1));
  if (o.Si_intrinsic_limit)
    elements.push_back(Intrinsic_Si_diode::create(o.thickness ? Value(*o.thickness) : Value(0.018),
                                                  o.base_type ? Value(*o.base_type) : Value("n"),
                                                  o.base_doping ? Value(*o.base_doping) : Value(1e15)));
  // breakdown_V is given as a positive number in the options and handed on with its sign reversed.
  elements.push_back(ReverseDiode::create(o.J0_rev, 1, Value(-o.breakdown_V)));
  // Resistor takes a conductance, hence the reciprocal; the same holds for Rs below, where 0.5
  // becomes 2.
  elements.push_back(Resistor::create(divide(1.0, o.Rshunt)));
  const Value location = core::make_tuple({Value(0.0), Value(0.0)});
  // Without series resistance the elements sit directly in one parallel cell. Otherwise they form
  // an inner parallel group in series with the resistor, which adds a level to the circuit. The
  // early return also keeps a zero Rs away from the division.
  if (o.Rs == 0.0)
    return Cell::create(std::move(elements), "parallel", o.area, location, 0, o.shape, "cell");
  auto branch = CircuitGroup::create(std::move(elements), "parallel");
  std::vector<ComponentPtr> children{branch, Resistor::create(divide(1.0, o.Rs))};
  return Cell::create(std::move(children), "series", o.area, location, 0, o.shape, "cell");
}

// ------------------------------------------------------------------ modules

ModulePtr make_module(const std::vector<ComponentPtr>& cells, std::int64_t num_strings,
                      std::int64_t num_cells_per_halfstring, double halfstring_resistor, double I0_rev,
                      bool butterfly) {
  load_device();
  if (cells.empty()) throw core::ValueError("make_module needs at least one cell (the bypass diodes scale with its area)");
  for (const ComponentPtr& c : cells)
    if (!c) throw core::TypeError("make_module needs circuit components as cells");
  if (num_strings < 0 || num_cells_per_halfstring < 0)
    throw core::ValueError("make_module needs non-negative counts of strings and cells per half-string");
  // The first cell's area sizes the bypass diodes of all strings, so cells of other areas further
  // on do not change them.
  const std::optional<double> first_area = cells.front()->solver_area();
  if (!first_area) throw core::TypeError("the first cell of make_module has no area");

  const int halfstrings_per_string = butterfly ? 2 : 1;
  // Without butterfly wiring one half-string stands for two in series, each of half the resistance.
  const double resistance = butterfly ? halfstring_resistor : halfstring_resistor / 2;
  // The counter runs on across half-strings and strings, so cells are used in list order. With 24
  // per half-string, a plain module's second string starts at cell 24, a butterfly module's at 48.
  // If the list runs out, later half-strings get fewer cells or none; surplus cells stay unused.
  std::size_t next = 0;
  std::vector<ComponentPtr> strings;
  for (std::int64_t s = 0; s < num_strings; ++s) {
    std::vector<ComponentPtr> halfstrings;
    for (int h = 0; h < halfstrings_per_string; ++h) {
      std::vector<ComponentPtr> members;
      for (std::int64_t k = 0; k < num_cells_per_halfstring && next < cells.size(); ++k) members.push_back(cells[next++]);
      // Two columns in a serpentine, the second running back turned by 180 degrees.
      tile_elements(members, std::nullopt, 2, 0.1, 0.1, true);
      // Added after the tiling so that the resistor takes no place in the layout. The test also
      // keeps zero out of the division.
      if (resistance > 0) members.push_back(Resistor::create(Value(1.0 / resistance)));
      halfstrings.push_back(CircuitGroup::create(std::move(members), "series", "cell_halfstring"));
    }
    // The two halves are placed before the bypass diode joins the list, so the diode is not tiled
    // with them.
    if (butterfly) tile_elements(halfstrings, std::nullopt, 1, 0.0, 1, false, false, true);
    // One diode spans the whole string, in parallel with its one or two half-strings. Its last
    // argument is a fifth of the first cell's area, 60 for an area of 300.
    halfstrings.push_back(ByPassDiode::create(Value(I0_rev), 1, 0,
                                              Value(0.2 * *first_area)));
    strings.push_back(CircuitGroup::create(std::move(halfstrings), "parallel", "cell_string"));
  }
  tile_elements(strings, 1, std::nullopt, 1, 0.0);
  return Module::create(std::move(strings), "series");
}

ModulePtr make_butterfly_module(const std::vector<ComponentPtr>& cells, std::int64_t num_strings,
                                std::int64_t num_cells_per_halfstring, double halfstring_resistor, double I0_rev) {
  return make_module(cells, num_strings, num_cells_per_halfstring, halfstring_resistor, I0_rev, true);
}

// ------------------------------------------------------------------ grid positions

Value CellGrid::to_value() const {
  // The pairs are flattened into an N x 2 array. The tuple's order is col_row, map, inverse_map.
  std::vector<std::int64_t> cr;
  for (const auto& p : col_row) cr.insert(cr.end(), {p[0], p[1]});
  return core::make_tuple({Value(std::make_shared<core::NDArray>(std::move(cr), core::NDArray::Shape{col_row.size(), 2})),
                           Value(std::make_shared<core::NDArray>(map)),
                           Value(std::make_shared<core::NDArray>(inverse_map))});
}

namespace {
// The nearest integer, halves to the even neighbour.
std::int64_t snap(double v) {
  const double r = std::nearbyint(v);
  // The limit lies just below 2^63, about 9.22e18, because converting a larger double to a 64-bit
  // integer is undefined. NaN and infinity are caught here as well.
  if (!std::isfinite(r) || std::fabs(r) >= 9.0e18) throw core::ValueError("a cell centre lies too far out to be placed on the grid");
  return static_cast<std::int64_t>(r);
}
}  // namespace

CellGrid get_cell_col_row(const CircuitGroup& group, double fuzz_distance) {
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(fuzz_distance > 0) || !std::isfinite(fuzz_distance))
    throw core::ValueError("fuzz_distance must be a positive number");
  const CellMapData data = collect_cell_outlines(group);
  const std::size_t n = data.shapes.size();
  std::vector<std::int64_t> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Outline& o = data.shapes[i];
    double x0 = o.at(0)[0], x1 = x0, y0 = o.at(0)[1], y1 = y0;
    for (const auto& p : o) {
      x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]);
      y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    }
    // The centre is that of the bounding box, counted in steps of fuzz_distance. With a step of
    // 0.2, centres at 0, 0.05 and 10 become 0, 0 and 50, so the first two share a column.
    xs[i] = snap((x1 + x0) / 2 / fuzz_distance);
    ys[i] = snap((y1 + y0) / 2 / fuzz_distance);
  }
  const std::set<std::int64_t> col_values(xs.begin(), xs.end());
  const std::set<std::int64_t, std::greater<>> row_values(ys.begin(), ys.end());  // row 0 at the top
  std::map<std::int64_t, std::int64_t> col_of, row_of;
  // The sets are sorted and free of repeats, so the map's size before each insertion is the next
  // rank. The gap between 0 and 50 closes to columns 0 and 1.
  for (std::int64_t v : col_values) col_of.emplace(v, static_cast<std::int64_t>(col_of.size()));
  for (std::int64_t v : row_values) row_of.emplace(v, static_cast<std::int64_t>(row_of.size()));

  const std::size_t cols = col_of.size(), rows = row_of.size();
  constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  // Stored column by column: with two rows, column 2 and row 1 fall on slot 5. The largest size_t
  // marks a free slot, as no cell index reaches it.
  std::vector<std::size_t> at(cols * rows, kEmpty);
  CellGrid grid;
  grid.col_row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t c = col_of.at(xs[i]), r = row_of.at(ys[i]);
    grid.col_row[i] = {c, r};
    std::size_t& slot = at[static_cast<std::size_t>(c) * rows + static_cast<std::size_t>(r)];
    // Two cells on one position cannot be told apart in the numbering, so this throws and names
    // both.
    if (slot != kEmpty)
      throw core::ValueError("cells " + std::to_string(slot) + " and " + std::to_string(i) + " share the grid position (" +
                             std::to_string(c) + ", " + std::to_string(r) + ")");
    slot = i;
  }
  grid.map.assign(n, 0);
  grid.inverse_map.assign(n, 0);
  std::int64_t count = 0;
  // Positions are numbered down each column from the top, then on to the next column. A gap
  // throws, so an L-shaped layout is refused, while a group without cells gives an empty grid.
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t i = at[c * rows + r];
      if (i == kEmpty)
        throw core::ValueError("no cell at the grid position (" + std::to_string(c) + ", " + std::to_string(r) +
                               "): the cells do not form a full grid");
      // The two arrays undo each other: map goes from cell to position, inverse_map from position
      // to cell. With two rows, cell 0 at column 1, row 0 has position 2, so map[0] is 2 and
      // inverse_map[2] is 0.
      grid.map[i] = count;
      grid.inverse_map[static_cast<std::size_t>(count)] = static_cast<std::int64_t>(i);
      ++count;
    }
  return grid;
}

}  // namespace quarnel
