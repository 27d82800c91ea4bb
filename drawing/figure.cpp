/*
 * Holds figures, their panels and the shapes on them, and turns them into pixels or files through
 * cairo. Panels keep their artists in data coordinates; render and save go through draw_to, which
 * first lets layout fix each panel's pixel box, limits and ticks and then draws the panels in the
 * order they were added. The data-to-pixel mapping uses what the last layout stored, so a layout
 * has to come before drawing or looking up positions. Adding artists or changing limits and labels
 * calls touch on the owning figure. A registry shares ownership of named figures until they are
 * replaced or closed.
 */
#include "drawing/figure.hpp"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numbers>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "drawing/jpeg_writer.hpp"
#include "drawing/render.hpp"

namespace drawing {

namespace {

// NaN and infinities are skipped, so one bad value cannot spoil the automatic limits. auto_limits
// starts with lo = +inf and hi = -inf, so the first finite value sets both.
void widen(double& lo, double& hi, double v) {
  if (!std::isfinite(v)) return;
  lo = std::min(lo, v);
  hi = std::max(hi, v);
}

// A point counts only when both coordinates are finite: (1, NaN) does not widen x either. The
// surplus of a longer list is ignored.
void widen_xy(const std::vector<double>& xs, const std::vector<double>& ys, double& x0, double& x1, double& y0,
              double& y1) {
  const std::size_t n = std::min(xs.size(), ys.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
    widen(x0, x1, xs[i]);
    widen(y0, y1, ys[i]);
  }
}

// A point that is not finite lifts the pen and so leaves a gap: points 1, 2, NaN, 4, 5 give two
// separate runs, 1-2 and 4-5.
void trace_path(const Renderer& r, const Axes& ax, const std::vector<Point>& pts, bool closed) {
  cairo_t* cr = r.cr();
  bool pen = false;
  for (const Point& p : pts) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      pen = false;
      continue;
    }
    const Point q = ax.to_pixel(p);
    if (pen)
      cairo_line_to(cr, q.x, q.y);
    else
      cairo_move_to(cr, q.x, q.y);
    pen = true;
  }
  // cairo closes the current run only, so after a gap just the last run is joined to its own
  // start.
  if (closed) cairo_close_path(cr);
}

// Consumes cairo's current path. The fill keeps the path only when a stroke follows, because
// cairo_fill clears it.
void fill_and_stroke(const Renderer& r, const std::optional<Colour>& face, const std::optional<Colour>& edge,
                     double linewidth_pt) {
  cairo_t* cr = r.cr();
  if (face) {
    r.set_colour(*face);
    if (edge && linewidth_pt > 0)
      cairo_fill_preserve(cr);
    else
      cairo_fill(cr);
  }
  if (edge && linewidth_pt > 0) {
    r.set_colour(*edge);
    cairo_set_line_width(cr, r.px(linewidth_pt));
    cairo_stroke(cr);
  }
  // With neither face nor edge the path would still be there and become part of the next shape.
  cairo_new_path(cr);
}

// Without the new sub-path cairo would join the current point to the start of the arc with a line.
void dot(const Renderer& r, double x, double y, double diameter_px, const Colour& c) {
  cairo_new_sub_path(r.cr());
  cairo_arc(r.cr(), x, y, diameter_px / 2, 0, 2 * std::numbers::pi);
  r.set_colour(c);
  cairo_fill(r.cr());
}

}  // namespace

// ================================================================== artists

void Line::data_bounds(double& x0, double& x1, double& y0, double& y1) const { widen_xy(x, y, x0, x1, y0, y1); }

void Line::draw(Renderer& r, const Axes& ax) const {
  const std::size_t n = std::min(x.size(), y.size());
  // A width of 0 is how Axes::marker asks for dots without a line; a single point has no line to
  // draw.
  if (linewidth > 0 && n > 1) {
    std::vector<Point> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = {x[i], y[i]};
    trace_path(r, ax, pts, false);
    cairo_set_line_join(r.cr(), CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(r.cr(), CAIRO_LINE_CAP_BUTT);
    fill_and_stroke(r, std::nullopt, colour, linewidth);
  }
  // Markers come after the line and so lie on top of it. markersize is a diameter in points, and a
  // lone point still gets its dot.
  if (marker)
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(x[i]) && std::isfinite(y[i])) {
        const Point q = ax.to_pixel({x[i], y[i]});
        dot(r, q.x, q.y, r.px(markersize), colour);
      }
}

void Scatter::data_bounds(double& x0, double& x1, double& y0, double& y1) const { widen_xy(x, y, x0, x1, y0, y1); }

void Scatter::draw(Renderer& r, const Axes& ax) const {
  const std::size_t n = std::min(x.size(), y.size());
  // size is an area in square points, so the diameter is its root: 20 gives about 4.47 points. A
  // negative size counts as 0.
  const double d = r.px(std::sqrt(std::max(size, 0.0)));
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i])) {
      const Point q = ax.to_pixel({x[i], y[i]});
      dot(r, q.x, q.y, d, colour);
    }
}

void Polygon::data_bounds(double& x0, double& x1, double& y0, double& y1) const {
  for (const Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    widen(x0, x1, p.x);
    widen(y0, y1, p.y);
  }
}

// An open polygon with a face is still filled as if closed, since cairo closes runs when filling;
// closed decides only whether the edge gets its last side.
void Polygon::draw(Renderer& r, const Axes& ax) const {
  if (points.size() < 2) return;
  trace_path(r, ax, points, closed);
  cairo_set_line_join(r.cr(), CAIRO_LINE_JOIN_MITER);
  fill_and_stroke(r, face, edge, linewidth);
}

// The full extent counts, not just the centre: x = 2 with radius 0.5 widens x to 1.5 and 2.5.
void Circle::data_bounds(double& x0, double& x1, double& y0, double& y1) const {
  widen(x0, x1, centre.x - radius);
  widen(x0, x1, centre.x + radius);
  widen(y0, y1, centre.y - radius);
  widen(y0, y1, centre.y + radius);
}

void Circle::draw(Renderer& r, const Axes& ax) const {
  // Written this way round so that a NaN radius is turned away as well as zero and negative ones.
  if (!(radius > 0)) return;
  const Point c = ax.to_pixel(centre);
  // The two axes may have different scales, so each gets its own pixel radius, and the circle
  // shows as an ellipse unless the scales match.
  const double rx = std::abs(ax.x_to_pixel(centre.x + radius) - c.x);
  const double ry = std::abs(ax.y_to_pixel(centre.y + radius) - c.y);
  cairo_t* cr = r.cr();
  cairo_save(cr);
  cairo_translate(cr, c.x, c.y);
  // A scale of zero would put the cairo context into an error state and stop later drawing, hence
  // the tiny lower bound.
  cairo_scale(cr, std::max(rx, 1e-9), std::max(ry, 1e-9));
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  // The path survives the restore but the scaling does not, so the edge is stroked with an even
  // width instead of a stretched one.
  cairo_restore(cr);
  fill_and_stroke(r, face, edge, linewidth);
}

void Text::draw(Renderer& r, const Axes& ax) const {
  Point p;
  // Fractions run from the bottom left of the panel, while pixel rows count downwards: in a box
  // from y 100 to 300 a fraction of 0.9 lands at 300 - 0.9 * 200 = 120.
  if (in_axes_fraction) {
    const PixelBox b = ax.box();
    p = {b.x0 + position.x * b.width(), b.y1 - position.y * b.height()};
  } else {
    p = ax.to_pixel(position);
  }
  r.text(text, p.x, p.y, fontsize, colour, ha, va, markup);
}

// ================================================================== ticks

std::function<std::string(double)> tick_formatter(const std::string& format) {
  // "{x:.<precision><f|e|g>}"
  const auto bad = [&] {
    return core::ValueError("tick format must look like \"{x:.0e}\", \"{x:.2f}\" or \"{x:.3g}\", got " +
                            core::repr(format));
  };
  // Seven characters is the shortest valid form, as in "{x:.0e}".
  if (format.size() < 7 || format.rfind("{x:.", 0) != 0 || format.back() != '}') throw bad();
  // Drops the four leading characters and the closing brace: "{x:.2f}" leaves "2f".
  const std::string spec = format.substr(4, format.size() - 5);  // "<precision><kind>"
  if (spec.size() < 2) throw bad();
  const char kind = spec.back();
  const std::string digits = spec.substr(0, spec.size() - 1);
  // The kind and the digits are checked strictly because they become part of a printf format,
  // which must hold exactly one conversion for one double.
  if (kind != 'f' && kind != 'e' && kind != 'g') throw bad();
  if (digits.empty() || digits.size() > 2 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    throw bad();
  const std::string printf_format = "%." + digits + kind;
  // The lambda keeps its own copy of the format, so it outlives the argument. Results longer than
  // 63 characters are cut.
  return [printf_format](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, printf_format.c_str(), v);
    return std::string(buf);
  };
}

// Zero and magnitudes from 0.01 to 1000 are written plainly. Others become markup: 25000 has
// exponent 4 and mantissa 2.5 and gives "2.5×10<sup>4</sup>".
std::string scientific_tick(double value) {
  const double a = std::abs(value);
  char buf[64];
  if (a == 0.0 || (a >= 1e-2 && a <= 1e3)) {
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
  }
  int exponent = static_cast<int>(std::floor(std::log10(a)));
  double mantissa = value / std::pow(10.0, exponent);
  // Carries a mantissa just below 10 into the exponent: 99999 starts as 9.9999 with exponent 4,
  // turns into 0.99999 with exponent 5 and is shown as a bare power of ten.
  if (std::abs(mantissa) >= 9.9995) {
    mantissa /= 10;
    ++exponent;
  }
  std::string m;
  // A mantissa that is 1 within rounding is left out, so 100000 reads as 10<sup>5</sup>, with just
  // a sign in front for negatives.
  if (std::abs(std::abs(mantissa) - 1.0) < 5e-4) {
    m = mantissa < 0 ? "−" : "";
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", mantissa);
    m = std::string(buf) + "×";
  }
  return m + "10<sup>" + std::to_string(exponent) + "</sup>";
}

// Picks a round step and returns its multiples within the range, in ascending order even for
// reversed limits. For 0 to 10 with target 6 the raw step is 1.67, the first round one at or above
// it is 2, and the ticks are 0, 2, 4, 6, 8, 10. Limits that are not finite give no ticks, equal
// ones a single tick.
std::vector<double> nice_ticks(double low, double high, int target) {
  std::vector<double> out;
  if (!std::isfinite(low) || !std::isfinite(high)) return out;
  if (low > high) std::swap(low, high);
  if (!(high > low)) return {low};
  target = std::max(target, 1);
  const double raw = (high - low) / target;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * mag;
  // The small tolerance keeps a raw step that rounding has put a hair above 2 from jumping to 2.5.
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * mag >= raw * (1 - 1e-9)) {
      step = m * mag;
      break;
    }
  const double eps = step * 1e-9;
  // The first multiple not below low; eps lets a tick that falls on the limit itself survive
  // rounding.
  const double first = std::ceil((low - eps) / step);
  for (double k = first;; k += 1) {
    // Multiplying afresh for each tick keeps rounding errors from adding up as repeated addition
    // would.
    double t = k * step;
    if (t > high + eps) break;
    // Turns near-zero leftovers and negative zero into plain 0, which would otherwise be labelled
    // "-0".
    if (std::abs(t) < eps) t = 0.0;
    out.push_back(t);
    // Ends the loop even where k is so large that adding 1 no longer changes it.
    if (out.size() > 100) break;
  }
  return out;
}

std::vector<std::string> default_tick_labels(const std::vector<double>& ticks) {
  std::vector<std::string> out;
  if (ticks.empty()) return out;
  double largest = 0.0;
  for (double t : ticks) largest = std::max(largest, std::abs(t));
  // Takes the ticks as evenly spaced and uses the first gap. A lone tick uses its own size as the
  // step, or 1 when it is 0.
  const double step = ticks.size() > 1 ? std::abs(ticks[1] - ticks[0]) : (largest > 0 ? largest : 1.0);
  char buf[64];
  // The largest magnitude decides for the whole set, so the labels of one axis share one style.
  if (largest >= 1e5 || (largest > 0 && largest < 1e-3)) {
    for (double t : ticks) {
      std::snprintf(buf, sizeof buf, "%.3g", t);
      out.emplace_back(buf);
    }
    return out;
  }
  // Decimals needed to show the step: 0.2 needs 1, while 2 and 20 need none. The 1e-9 keeps a step
  // a hair below 0.1 from being given two.
  int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // Steps of 2.5 times a power of ten need one decimal more.
  const double scaled = step * std::pow(10.0, decimals);
  // For a step of 0.25 the first guess is 1 decimal, 2.5 is not whole, and so 2 decimals are used.
  if (std::abs(scaled - std::round(scaled)) > 1e-6) ++decimals;
  for (double t : ticks) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, t);
    out.emplace_back(buf);
  }
  return out;
}

// ================================================================== Axes

template <class T>
T& Axes::add(std::shared_ptr<T> a) {
  // Taken before the move, which leaves the pointer empty. The panel owns the artist, so the
  // reference stays valid until the artist is removed, even as more are added.
  T& ref = *a;
  artists_.push_back(std::move(a));
  figure_->touch();
  return ref;
}

// The returned line may be adjusted further by the caller, as marker does.
Line& Axes::plot(std::vector<double> x, std::vector<double> y, std::optional<Colour> colour, double linewidth) {
  if (x.size() != y.size())
    throw core::ValueError("x and y must be equally long, got " + std::to_string(x.size()) + " and " +
                           std::to_string(y.size()));
  auto l = std::make_shared<Line>();
  l->x = std::move(x);
  l->y = std::move(y);
  l->colour = colour.value_or(default_line_colour());
  l->linewidth = linewidth;
  return add(std::move(l));
}

Line& Axes::marker(std::vector<double> x, std::vector<double> y, std::optional<Colour> colour, double markersize) {
  // Going through plot brings its length check and default colour; width 0 makes Line::draw skip
  // the line, while the points still count for the limits.
  Line& l = plot(std::move(x), std::move(y), colour, 0.0);
  l.marker = true;
  l.markersize = markersize;
  return l;
}

Scatter& Axes::scatter(std::vector<double> x, std::vector<double> y, std::optional<Colour> colour, double size) {
  if (x.size() != y.size())
    throw core::ValueError("x and y must be equally long, got " + std::to_string(x.size()) + " and " +
                           std::to_string(y.size()));
  auto s = std::make_shared<Scatter>();
  s->x = std::move(x);
  s->y = std::move(y);
  s->colour = colour.value_or(default_line_colour());
  s->size = size;
  return add(std::move(s));
}

Polygon& Axes::polygon(std::vector<Point> points, std::optional<Colour> face, std::optional<Colour> edge,
                       double linewidth, bool closed) {
  auto p = std::make_shared<Polygon>();
  p->points = std::move(points);
  p->face = face;
  p->edge = edge;
  p->linewidth = linewidth;
  p->closed = closed;
  return add(std::move(p));
}

Polygon& Axes::segment(Point a, Point b, Colour colour, double linewidth) {
  // Open, because closing a two-point path would draw the same side back again.
  return polygon({a, b}, std::nullopt, colour, linewidth, false);
}

Circle& Axes::circle(Point centre, double radius, std::optional<Colour> face, std::optional<Colour> edge,
                     double linewidth) {
  auto c = std::make_shared<Circle>();
  c->centre = centre;
  c->radius = radius;
  c->face = face;
  c->edge = edge;
  c->linewidth = linewidth;
  return add(std::move(c));
}

Text& Axes::text(Point position, std::string s, double fontsize, Colour colour, HAlign ha, VAlign va) {
  auto t = std::make_shared<Text>();
  t->position = position;
  t->text = std::move(s);
  t->fontsize = fontsize;
  t->colour = colour;
  t->ha = ha;
  t->va = va;
  return add(std::move(t));
}

// Removes the artists, so references handed out earlier by plot, text and their like end here.
// Links to twins and insets, and a colour bar, stay.
void Axes::clear() {
  artists_.clear();
  xlim_.reset();
  ylim_.reset();
  xlabel_.clear();
  ylabel_.clear();
  title_.clear();
  y_format_ = nullptr;
  figure_->touch();
}

void Axes::set_xlim(double low, double high) {
  // A twin shares the x axis, so its x limits are kept in the parent alone; its y limits are its
  // own.
  if (twin_parent_) return twin_parent_->set_xlim(low, high);
  xlim_ = std::pair{low, high};
  figure_->touch();
}

void Axes::set_ylim(double low, double high) {
  ylim_ = std::pair{low, high};
  figure_->touch();
}

// Covers the data and adds 5 % on each side: data from 0 to 10 gives -0.5 to 10.5.
std::pair<double, double> Axes::auto_limits(bool x) const {
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  for (const auto& a : artists_) a->data_bounds(x0, x1, y0, y1);
  // Both panels show the same x axis, so it has to cover the twin's data as well; the y axes stay
  // independent.
  if (x && twin_child_)
    for (const auto& a : twin_child_->artists_) a->data_bounds(x0, x1, y0, y1);
  double lo = x ? x0 : y0, hi = x ? x1 : y1;
  // Without a finite value lo is still +inf and hi -inf, and a small range around 0 stands in.
  if (!(lo <= hi)) return {-0.055, 0.055};
  // A single value would give a range of zero width: 2 becomes 1.9 to 2.1, and 0 becomes -0.05 to
  // 0.05.
  if (lo == hi) {
    const double d = lo == 0 ? 0.05 : std::abs(lo) * 0.05;
    return {lo - d, hi + d};
  }
  const double m = (hi - lo) * 0.05;
  return {lo - m, hi + m};
}

std::pair<double, double> Axes::xlim() const {
  if (twin_parent_) return twin_parent_->xlim();
  return xlim_ ? *xlim_ : auto_limits(true);
}

std::pair<double, double> Axes::ylim() const { return ylim_ ? *ylim_ : auto_limits(false); }

void Axes::set_xlabel(std::string label, double fontsize) {
  xlabel_ = std::move(label);
  xlabel_size_ = fontsize;
  figure_->touch();
}
void Axes::set_ylabel(std::string label, double fontsize) {
  ylabel_ = std::move(label);
  ylabel_size_ = fontsize;
  figure_->touch();
}
void Axes::set_title(std::string title, double fontsize) {
  title_ = std::move(title);
  title_size_ = fontsize;
  figure_->touch();
}

void Axes::set_y_tick_format(const std::string& format) {
  // The format is checked here, not at drawing time; a bad one throws before the assignment, so
  // the earlier format stays.
  y_format_ = tick_formatter(format);
  figure_->touch();
}

Axes& Axes::twinx() {
  // A panel has at most one twin, and further calls return the same one.
  if (twin_child_) return *twin_child_;
  // The figure owns the new panel; the two panels hold plain pointers to each other. The twin's
  // final box is copied from the parent during layout.
  Axes& t = figure_->add_axes(cell_);
  t.fixed_position_ = fixed_position_;
  t.twin_parent_ = this;
  twin_child_ = &t;
  return t;
}

Axes& Axes::inset(Rect in_parent) {
  Axes& t = figure_->add_axes(in_parent);
  // From here on the rectangle is read as fractions of the parent's box, not of the figure.
  t.inset_parent_ = this;
  return t;
}

void Axes::make_colour_bar(ColourBar bar) {
  if (!bar.colormap) bar.colormap = &colormap("plasma");
  // An empty or reversed range would leave nothing to divide by when placing ticks, so high is put
  // just above low: 5 to 5 becomes 5 to 5 + 5e-12.
  if (!(bar.high > bar.low)) bar.high = bar.low + 1e-12 * std::max(1.0, std::abs(bar.low));
  // The bar's value range becomes the panel's y axis, so the usual tick code places the labels.
  ylim_ = std::pair{bar.low, bar.high};
  xlim_ = std::pair{0.0, 1.0};
  y_format_ = nullptr;
  colour_bar_ = std::move(bar);
  figure_->touch();
}

double Axes::x_to_pixel(double x) const { return box_.x0 + (x - lx0_) / (lx1_ - lx0_) * box_.width(); }
double Axes::y_to_pixel(double y) const { return box_.y1 - (y - ly0_) / (ly1_ - ly0_) * box_.height(); }
Point Axes::to_pixel(Point d) const { return {x_to_pixel(d.x), y_to_pixel(d.y)}; }

namespace {

std::vector<std::string> labels_for(const std::vector<double>& ticks, const std::function<std::string(double)>& f,
                                    bool colour_bar) {
  // A colour bar takes precedence over a tick format, and its labels contain markup that must be
  // drawn as such.
  if (colour_bar) {
    std::vector<std::string> out;
    for (double t : ticks) out.push_back(scientific_tick(t));
    return out;
  }
  if (!f) return default_tick_labels(ticks);
  std::vector<std::string> out;
  for (double t : ticks) out.push_back(f(t));
  return out;
}

int tick_target(double length_px, double fontsize_pt, double dpi) {
  // Allows three font heights per tick: at 10 points and 72 dpi that is 30 pixels, so 200 pixels
  // aim for 6 ticks.
  const double per_tick = 3.0 * fontsize_pt * dpi / 72.0;
  return std::clamp(static_cast<int>(length_px / per_tick), 2, 9);
}

}  // namespace

// Stores the box, limits and ticks that drawing relies on. The resolution has to be set in the
// figure beforehand, as Figure::layout does.
void Axes::lay_out(PixelBox box) {
  auto [x0, x1] = xlim();
  auto [y0, y1] = ylim();
  // Equal limits set by hand would make x_to_pixel divide by zero.
  if (!(x1 != x0)) x1 = x0 + 1;
  if (!(y1 != y0)) y1 = y0 + 1;
  if (equal_aspect_) {
    // Shrink the box so that one unit is as long on both axes, keeping it centred.
    const double sx = box.width() / std::abs(x1 - x0), sy = box.height() / std::abs(y1 - y0);
    // The tighter axis decides: a 200 x 100 box with 10 units each way has scales 20 and 10, takes
    // 10 and becomes 100 x 100.
    const double s = std::min(sx, sy);
    const double w = s * std::abs(x1 - x0), h = s * std::abs(y1 - y0);
    const double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
    box = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  }
  box_ = box;
  lx0_ = x0;
  lx1_ = x1;
  ly0_ = y0;
  ly1_ = y1;
  // Cleared before the axis_on_ test, so a panel whose axis was turned off keeps no ticks from an
  // earlier layout.
  x_ticks_.clear();
  y_ticks_.clear();
  x_tick_labels_.clear();
  y_tick_labels_.clear();
  if (!axis_on_) return;
  const double dpi = figure_->dpi_render_;
  if (!colour_bar_) {
    // Fewer ticks until their labels fit side by side with room to spare.
    for (int target = tick_target(box.width(), tick_fontsize_, dpi);; --target) {
      x_ticks_ = nice_ticks(x0, x1, target);
      x_tick_labels_ = default_tick_labels(x_ticks_);
      double widths = 0;
      for (const auto& l : x_tick_labels_) widths += measure_text(l, tick_fontsize_, dpi).width;
      // The labels together may take up to 62.5 % of the width. At a target of 2 the result is
      // accepted however wide it is, which ends the loop.
      if (target <= 2 || widths * 1.6 < box.width()) break;
    }
  }
  y_ticks_ = nice_ticks(y0, y1, tick_target(box.height(), tick_fontsize_, dpi));
  y_tick_labels_ = labels_for(y_ticks_, y_format_, colour_bar_.has_value());
}

void Axes::draw_frame_and_ticks(Renderer& r) const {
  cairo_t* cr = r.cr();
  const Colour black{0, 0, 0, 1};
  const double tick_len = r.px(3.5), pad = r.px(3.5);
  // Twins and colour bars carry their y ticks on the right edge, twins because the parent's are on
  // the left.
  const bool right = twin_parent_ != nullptr || colour_bar_.has_value();
  cairo_set_line_width(cr, r.px(0.8));
  r.set_colour(black);
  // A twin lies exactly on its parent, which has already drawn the frame and the x ticks.
  if (!twin_parent_) {
    cairo_rectangle(cr, box_.x0, box_.y0, box_.width(), box_.height());
    cairo_stroke(cr);
  }
  if (!twin_parent_ && !colour_bar_)
    for (std::size_t i = 0; i < x_ticks_.size(); ++i) {
      const double x = x_to_pixel(x_ticks_[i]);
      cairo_move_to(cr, x, box_.y1);
      cairo_line_to(cr, x, box_.y1 + tick_len);
      cairo_stroke(cr);
      r.text(x_tick_labels_[i], x, box_.y1 + tick_len + pad / 2, tick_fontsize_, black, HAlign::Center,
             VAlign::Top);
    }
  for (std::size_t i = 0; i < y_ticks_.size(); ++i) {
    const double y = y_to_pixel(y_ticks_[i]);
    const double edge = right ? box_.x1 : box_.x0;
    cairo_move_to(cr, edge, y);
    cairo_line_to(cr, right ? edge + tick_len : edge - tick_len, y);
    cairo_stroke(cr);
    r.text(y_tick_labels_[i], right ? edge + tick_len + pad / 2 : edge - tick_len - pad / 2, y, tick_fontsize_,
           black, right ? HAlign::Left : HAlign::Right, VAlign::Center, colour_bar_.has_value());
  }
}

// Paints from back to front: colour gradient, clipped shapes, texts, then frame, ticks and labels,
// so the frame stays visible over data at the edge.
void Axes::draw(Renderer& r) const {
  if (!visible_) return;
  cairo_t* cr = r.cr();
  if (colour_bar_) {
    // The gradient: one band per colour map entry.
    const int n = 256;
    for (int i = 0; i < n; ++i) {
      const double y_top = box_.y1 - (i + 1) * box_.height() / n, y_bottom = box_.y1 - i * box_.height() / n;
      // Samples the middle of each band, so band i falls on entry i and not on the border between
      // two.
      r.set_colour(colour_bar_->colormap->at((i + 0.5) / n));
      // Half a pixel more above and below makes neighbouring bands overlap, which hides the thin
      // seams smoothed edges would leave.
      cairo_rectangle(cr, box_.x0, y_top - 0.5, box_.width(), y_bottom - y_top + 1.0);
      cairo_fill(cr);
    }
  }
  r.clip(box_);
  for (const auto& a : artists_)
    if (a->visible && !dynamic_cast<const Text*>(a.get())) a->draw(r, *this);
  r.unclip();
  // Texts are not clipped to the panel.
  for (const auto& a : artists_)
    if (a->visible && dynamic_cast<const Text*>(a.get())) a->draw(r, *this);
  // Turning the axis off drops the axis labels and the title too, not just frame and ticks.
  if (!axis_on_) return;
  draw_frame_and_ticks(r);

  const Colour black{0, 0, 0, 1};
  const double gap = r.px(4);
  double label_offset = 0;  // the widest tick label
  for (const auto& l : y_tick_labels_)
    label_offset = std::max(label_offset, measure_text(l, tick_fontsize_, r.dpi(), colour_bar_.has_value()).width);
  // Repeats the tick length and padding of draw_frame_and_ticks, then adds the widest label and a
  // gap. A change to those lengths has to be made there, here and in needed_margins.
  const double tick_zone = r.px(3.5) + r.px(3.5) / 2 + label_offset + gap;
  const bool right = twin_parent_ != nullptr || colour_bar_.has_value();
  if (!ylabel_.empty()) {
    const double x = right ? box_.x1 + tick_zone : box_.x0 - tick_zone;
    r.text(ylabel_, x, (box_.y0 + box_.y1) / 2, ylabel_size_, black, HAlign::Center,
           right ? VAlign::Top : VAlign::Bottom, false, 90);
  }
  if (!colour_bar_ && !twin_parent_) {
    // The height of a digit stands for that of the x tick labels.
    const double tick_h = measure_text("0", tick_fontsize_, r.dpi()).height;
    if (!xlabel_.empty())
      r.text(xlabel_, (box_.x0 + box_.x1) / 2, box_.y1 + r.px(3.5) + r.px(1.75) + tick_h + gap / 2, xlabel_size_,
             black, HAlign::Center, VAlign::Top);
    if (!title_.empty())
      r.text(title_, (box_.x0 + box_.x1) / 2, box_.y0 - r.px(6) * title_size_ / 12, title_size_, black,
             HAlign::Center, VAlign::Bottom);
  }
}

// ================================================================== Image

Colour Image::pixel(int x, int y) const {
  // Outside the image the answer is transparent white, so callers that compare colours have to
  // check the range themselves.
  if (x < 0 || y < 0 || x >= width || y >= height) return {1, 1, 1, 0};
  // Rows run from the top with three bytes per pixel. The sum is done in size_t so that large
  // images do not overflow int.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i] / 255.0, rgb[i + 1] / 255.0, rgb[i + 2] / 255.0, 1.0};
}

namespace {
// Compares each channel separately and leaves alpha out.
bool close_colour(const Colour& a, const Colour& b, double tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
}  // namespace

double Image::ink_fraction(PixelBox box, Colour background, double tolerance) const {
  // Rounds the box outwards and cuts it to the image: x from 1.2 to 3.7 covers pixels 1, 2 and 3.
  const int x0 = std::max(0, static_cast<int>(std::floor(box.x0))), x1 = std::min(width, static_cast<int>(std::ceil(box.x1)));
  const int y0 = std::max(0, static_cast<int>(std::floor(box.y0))), y1 = std::min(height, static_cast<int>(std::ceil(box.y1)));
  std::size_t total = 0, ink = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      ++total;
      if (!close_colour(pixel(x, y), background, tolerance)) ++ink;
    }
  // A box entirely outside the image holds no pixels and counts as having no ink.
  return total ? static_cast<double>(ink) / static_cast<double>(total) : 0.0;
}

// Searches a square of 2 * radius + 1 pixels a side, so radius 2 looks at up to 25 pixels.
bool Image::colour_near(double x, double y, Colour colour, int radius, double tolerance) const {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const int px = cx + dx, py = cy + dy;
      // Without this, pixel would report white beyond the edge and a search for white would
      // succeed there.
      if (px < 0 || py < 0 || px >= width || py >= height) continue;
      if (close_colour(pixel(px, py), colour, tolerance)) return true;
    }
  return false;
}

// ================================================================== Figure

Figure::Figure(double width_in, double height_in, double dpi) : width_in_(width_in), height_in_(height_in), dpi_(dpi) {
  // The negated comparison also catches NaN, which infinity tests alone would not explain to a
  // reader.
  if (!(width_in > 0) || !(height_in > 0) || !std::isfinite(width_in) || !std::isfinite(height_in))
    throw core::ValueError("a figure's size must be positive, got " + core::repr(width_in) + " x " +
                           core::repr(height_in) + " inches");
  if (!(dpi > 0) || !std::isfinite(dpi)) throw core::ValueError("a figure's resolution must be positive");
  dpi_render_ = dpi;
}

void Figure::set_size(double width_in, double height_in) {
  // Both sizes are checked before either is stored, so a failed call leaves the figure as it was.
  if (!(width_in > 0) || !(height_in > 0) || !std::isfinite(width_in) || !std::isfinite(height_in))
    throw core::ValueError("a figure's size must be positive");
  width_in_ = width_in;
  height_in_ = height_in;
  touch();
}

Axes& Figure::add_subplot(int nrows, int ncols, int index) {
  if (nrows < 1 || ncols < 1 || index < 0 || index >= nrows * ncols)
    throw core::ValueError("no panel " + std::to_string(index) + " in a grid of " + std::to_string(nrows) + " x " +
                           std::to_string(ncols));
  // Held through a pointer, so the panel keeps its address as the vector grows; returned
  // references and the twin and inset links depend on that.
  axes_.push_back(std::make_unique<Axes>(*this, Rect{}));
  // Entry k of places_ belongs to panel k of axes_, so both must grow and shrink together. An
  // empty place marks a panel positioned by its rectangle.
  places_.push_back(GridPlace{nrows, ncols, index});
  touch();
  return *axes_.back();
}

Axes& Figure::add_axes(Rect where) {
  axes_.push_back(std::make_unique<Axes>(*this, where));
  axes_.back()->fixed_position_ = true;
  places_.push_back(std::nullopt);
  touch();
  return *axes_.back();
}

// Panels come row by row from the top left; in a 2 x 3 grid index 3 starts the second row.
std::vector<Axes*> Figure::subplots(int nrows, int ncols) {
  std::vector<Axes*> out;
  for (int i = 0; i < nrows * ncols; ++i) out.push_back(&add_subplot(nrows, ncols, i));
  return out;
}

std::vector<Axes*> Figure::axes() const {
  std::vector<Axes*> out;
  for (const auto& a : axes_) out.push_back(a.get());
  return out;
}

void Figure::clear() {
  // Destroys the panels and their artists, so pointers and references to them must not be used
  // afterwards.
  axes_.clear();
  places_.clear();
  touch();
}

// Zero or a negative dpi selects the figure's own: 8 inches at 100 dpi are 800 pixels.
int Figure::width_px(double dpi) const { return static_cast<int>(std::lround(width_in_ * (dpi > 0 ? dpi : dpi_))); }
int Figure::height_px(double dpi) const { return static_cast<int>(std::lround(height_in_ * (dpi > 0 ? dpi : dpi_))); }

namespace {

// Room a panel needs around its box for ticks, labels and title, in pixels.
struct Margins {
  double left = 0, right = 0, bottom = 0, top = 0;
};

// Estimates the room before the panel has a box. For a twin only the right side needs space for
// ticks, since the parent provides the rest.
Margins needed_margins(const Axes& a, double dpi, bool twin_right) {
  Margins m;
  const auto pt = [dpi](double p) { return p * dpi / 72.0; };
  // Tick length, half of it as padding, and a gap: 9.25 points, matching the distance at which
  // Axes::draw puts the y label.
  const double tick = pt(3.5) * 1.5 + pt(4);
  const double tick_h = measure_text("0", a.tick_fontsize(), dpi).height;
  // The y tick labels are not known before the layout: take a typical width.
  double label_w = 0;
  if (a.axis_on()) {
    const auto [y0, y1] = a.ylim();
    for (double t : nice_ticks(y0, y1, 6)) {
      // The second value passed to default_tick_labels only tells it the step, which sets the
      // decimals; the first label is the one measured.
      std::string s = a.colour_bar() ? scientific_tick(t)
                      : a.y_formatter() ? a.y_formatter()(t)
                                        : default_tick_labels({t, t + (y1 - y0) / 6}).front();
      label_w = std::max(label_w, measure_text(s, a.tick_fontsize(), dpi, a.colour_bar().has_value()).width);
    }
    label_w = std::max(label_w, measure_text("0.00", a.tick_fontsize(), dpi).width);
  }
  const double ylabel = a.ylabel().empty() ? 0 : measure_text(a.ylabel(), a.ylabel_fontsize(), dpi).height + pt(2);
  if (a.axis_on()) {
    if (twin_right) {
      m.right = tick + label_w + ylabel;
    } else {
      m.left = tick + label_w + ylabel;
      m.bottom = tick + tick_h + (a.xlabel().empty() ? 0 : measure_text(a.xlabel(), a.xlabel_fontsize(), dpi).height + pt(2));
    }
  }
  if (!a.title().empty()) m.top = measure_text(a.title(), a.title_fontsize(), dpi).height + pt(6);
  // Some room to spare: texts are measured, not their exact ink.
  m.left += pt(10);
  m.right += pt(6);
  m.bottom += pt(4);
  m.top += pt(4);
  return m;
}

}  // namespace

// Places panels in three passes: independent ones first, then twins, then insets, because the
// later ones need a parent's finished box.
void Figure::layout(double dpi) {
  dpi_render_ = dpi > 0 ? dpi : dpi_;
  const double W = width_in_ * dpi_render_, H = height_in_ * dpi_render_;
  // A twin's room on the right is kept by its parent's box.
  std::map<const Axes*, const Axes*> twin_of;
  for (const auto& a : axes_)
    if (a->twin_parent()) twin_of[a->twin_parent()] = a.get();

  for (std::size_t k = 0; k < axes_.size(); ++k) {
    Axes& a = *axes_[k];
    if (a.twin_parent() || a.inset_parent()) continue;
    PixelBox box;
    if (places_[k]) {
      const GridPlace& g = *places_[k];
      // Index 4 in a grid of 3 columns is row 1, column 1, both counted from 0.
      const int row = g.index / g.ncols, col = g.index % g.ncols;
      if (tight_) {
        const double cw = W / g.ncols, ch = H / g.nrows;
        Margins m = needed_margins(a, dpi_render_, false);
        // The parent's right margin gives way to what the twin needs for its own ticks and label.
        if (auto t = twin_of.find(&a); t != twin_of.end()) m.right = needed_margins(*t->second, dpi_render_, true).right;
        box = {col * cw + m.left, row * ch + m.top, (col + 1) * cw - m.right, (row + 1) * ch - m.bottom};
      } else {
        // Fixed margins: 12.5 % left, 10 % right, 11 % bottom, 12 % top, 20 % gaps.
        const double left = 0.125 * W, right = 0.9 * W, top = 0.12 * H, bottom = 0.89 * H;
        // A gap is a fifth of a panel: with 2 columns in 1000 pixels, 775 / 2.2 gives panels about
        // 352 wide, and the second ends at the right margin, 900.
        const double cw = (right - left) / (g.ncols + 0.2 * (g.ncols - 1));
        const double ch = (bottom - top) / (g.nrows + 0.2 * (g.nrows - 1));
        box = {left + col * cw * 1.2, top + row * ch * 1.2, left + col * cw * 1.2 + cw, top + row * ch * 1.2 + ch};
      }
    } else {
      const Rect r = a.cell();
      // Rectangles count from the bottom, pixels from the top: bottom 0.1 and height 0.8 in 500
      // pixels run from y 50 to 450.
      box = {r.left * W, (1 - r.bottom - r.height) * H, (r.left + r.width) * W, (1 - r.bottom) * H};
    }
    // Margins can be larger than a small cell; keeping at least one pixel stops the box from
    // turning inside out.
    if (box.x1 <= box.x0 + 1) box.x1 = box.x0 + 1;
    if (box.y1 <= box.y0 + 1) box.y1 = box.y0 + 1;
    a.lay_out(box);
  }
  // Uses the parent's box after layout, so a parent shrunk for equal aspect takes its twin along.
  for (const auto& a : axes_)
    if (a->twin_parent()) a->lay_out(a->twin_parent()->box());
  for (const auto& a : axes_)
    if (a->inset_parent()) {
      const PixelBox p = a->inset_parent()->box();
      const Rect r = a->cell();
      a->lay_out({p.x0 + r.left * p.width(), p.y1 - (r.bottom + r.height) * p.height(),
                  p.x0 + (r.left + r.width) * p.width(), p.y1 - r.bottom * p.height()});
    }
}

// context has to be a cairo_t. The layout is redone for this resolution and stays afterwards, so
// later pixel lookups refer to the last one drawn.
void Figure::draw_to(void* context, double dpi) {
  cairo_t* cr = static_cast<cairo_t*>(context);
  layout(dpi);
  Renderer r(cr, dpi_render_);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  for (const auto& a : axes_) a->draw(r);
}

Image Figure::render(double dpi) {
  const double d = dpi > 0 ? dpi : dpi_;
  const int w = width_px(d), h = height_px(d);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  draw_to(cr, d);
  cairo_destroy(cr);
  // Pending drawing has to reach the memory before the bytes are read.
  cairo_surface_flush(s);
  Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // A row may be padded beyond 4 * w bytes, so rows are found by the stride.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
      // RGB24 stores a pixel as one 32-bit number with red in bits 16 to 23; reading it whole
      // makes the shifts independent of byte order.
      img.rgb[i] = static_cast<std::uint8_t>((px >> 16) & 0xff);
      img.rgb[i + 1] = static_cast<std::uint8_t>((px >> 8) & 0xff);
      img.rgb[i + 2] = static_cast<std::uint8_t>(px & 0xff);
    }
  cairo_surface_destroy(s);
  return img;
}

namespace {

// "Plot.PNG" gives ".png", and a name without an extension gives an empty text, which save
// rejects.
std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// On failure this destroys the surface itself before throwing; otherwise it stays with the caller.
void check_surface(cairo_surface_t* s, const std::string& path) {
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    const std::string why = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    throw core::FileError("cannot write the figure to " + core::repr(path) + ": " + why);
  }
}

}  // namespace

void Figure::save(const std::string& path, double dpi) {
  const double d = dpi > 0 ? dpi : dpi_;
  const std::string ext = lower_extension(path);
  if (ext == ".png") {
    const Image img = render(d);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 3;
        const std::uint32_t px = (0xffu << 24) | (std::uint32_t{img.rgb[i]} << 16) | (std::uint32_t{img.rgb[i + 1]} << 8) |
                                 std::uint32_t{img.rgb[i + 2]};
        std::memcpy(data + y * stride + x * 4, &px, 4);
      }
    // Tells cairo that the pixels were written directly, past its own drawing calls.
    cairo_surface_mark_dirty(s);
    const cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
    // The status is kept and the surface released first, so the throw below leaks nothing.
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS)
      throw core::FileError("cannot write the figure to " + core::repr(path) + ": " + cairo_status_to_string(st));
  } else if (ext == ".svg" || ext == ".pdf") {
    // Vector files are laid out in points (72 per inch).
    const double w = width_in_ * 72.0, h = height_in_ * 72.0;
    cairo_surface_t* s = ext == ".svg" ? cairo_svg_surface_create(path.c_str(), w, h)
                                       : cairo_pdf_surface_create(path.c_str(), w, h);
    check_surface(s, path);
    cairo_t* cr = cairo_create(s);
    // At 72 dpi one pixel is one point; the dpi argument has no effect on vector files.
    draw_to(cr, 72.0);
    cairo_destroy(cr);
    // Finishing completes the output, so the second check catches errors that appear only while
    // writing.
    cairo_surface_finish(s);
    check_surface(s, path);
    cairo_surface_destroy(s);
  } else if (ext == ".jpg" || ext == ".jpeg") {
    write_jpeg(path, render(d), d);
  } else {
    throw core::ValueError("cannot save a figure as " + core::repr(path) +
                           ": the file name must end in .png, .svg, .pdf, .jpg or .jpeg");
  }
}

// ================================================================== registry

namespace {
// Created on first use, so it does not depend on the order in which other globals are set up.
std::map<std::string, FigurePtr>& registry() {
  static std::map<std::string, FigurePtr> r;
  return r;
}
}  // namespace

FigurePtr figure(const std::string& name, double width_in, double height_in) {
  auto& r = registry();
  // An existing figure comes back as it is, and the size arguments then count for nothing.
  if (auto it = r.find(name); it != r.end()) return it->second;
  return new_figure(name, width_in, height_in);
}

FigurePtr new_figure(const std::string& name, double width_in, double height_in) {
  auto f = std::make_shared<Figure>(width_in, height_in);
  // Replaces an earlier figure of that name, which lives on for whoever still holds it. A bad size
  // throws before this, leaving the old entry in place.
  registry()[name] = f;
  return f;
}

FigurePtr find_figure(const std::string& name) {
  auto& r = registry();
  // find is used because the map's index operator would add an empty entry for an unknown name.
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

// An unknown name is ignored, and a figure still held elsewhere outlives its entry.
void close_figure(const std::string& name) { registry().erase(name); }

}  // namespace drawing
