// A small plotting layer on cairo: figures of panels ("axes") holding lines,
// markers, scatters, polygons, circles and texts in data coordinates, with
// linear axes, automatic ticks, tick formatters, labels, titles, twin panels
// sharing x, equal aspect, hidden axes and colour bars.
//
// A figure keeps what was put on it, so it can be rendered again after a
// change (an animation moves its circles and renders the next frame). Rendering
// happens at a resolution in dots per inch: the figure's size is in inches, line
// widths, marker and font sizes in points (1/72 inch), so a figure looks the
// same at 100 dpi on screen and 300 dpi in a file.
//
// Figures are found again by name ("IV"): figure(name) gives the existing one or
// makes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drawing/colours.hpp"

namespace drawing {

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// A rectangle in figure fractions (left, bottom, width, height), y upwards.
struct Rect {
  double left = 0.0, bottom = 0.0, width = 1.0, height = 1.0;
};

// A rectangle in pixels of a rendering, y downwards from the top.
struct PixelBox {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;  // x0 < x1, y0 < y1
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

class Renderer;
class Axes;

// Anything drawn inside a panel.
class Artist {
 public:
  virtual ~Artist() = default;
  bool visible = true;
  // Extends [x0, x1] x [y0, y1] by the artist's data (for automatic limits).
  virtual void data_bounds(double& x0, double& x1, double& y0, double& y1) const = 0;
  virtual void draw(Renderer& r, const Axes& ax) const = 0;
};

struct Line : Artist {
  std::vector<double> x, y;
  Colour colour;
  double linewidth = 1.5;  // points; 0: no line
  bool marker = false;     // a filled circle at every point
  double markersize = 6;   // diameter in points
  void data_bounds(double& x0, double& x1, double& y0, double& y1) const override;
  void draw(Renderer& r, const Axes& ax) const override;
};

// Filled circle markers of an area in square points.
struct Scatter : Artist {
  std::vector<double> x, y;
  Colour colour;
  double size = 20;  // square points
  void data_bounds(double& x0, double& x1, double& y0, double& y1) const override;
  void draw(Renderer& r, const Axes& ax) const override;
};

struct Polygon : Artist {
  std::vector<Point> points;
  std::optional<Colour> face;  // none: not filled
  std::optional<Colour> edge;  // none: no edge
  double linewidth = 1.0;      // points
  bool closed = true;
  void data_bounds(double& x0, double& x1, double& y0, double& y1) const override;
  void draw(Renderer& r, const Axes& ax) const override;
};

// A circle of a radius in data units (round only in a panel of equal aspect).
struct Circle : Artist {
  Point centre;
  double radius = 0.0;
  std::optional<Colour> face;
  std::optional<Colour> edge;
  double linewidth = 1.0;
  void data_bounds(double& x0, double& x1, double& y0, double& y1) const override;
  void draw(Renderer& r, const Axes& ax) const override;
};

enum class HAlign { Left, Center, Right };
enum class VAlign { Bottom, Center, Top };

struct Text : Artist {
  Point position;          // data coordinates, or panel fractions with in_axes_fraction
  bool in_axes_fraction = false;
  std::string text;
  double fontsize = 10;    // points
  Colour colour;
  HAlign ha = HAlign::Left;
  VAlign va = VAlign::Bottom;
  bool markup = false;     // the text holds <sup> markup
  void data_bounds(double&, double&, double&, double&) const override {}
  void draw(Renderer& r, const Axes& ax) const override;
};

// A tick label formatter: a format of one number in the form "{x:.0e}",
// "{x:.2f}", "{x:.3g}" (fixed, exponent and general forms with a precision).
// ValueError for another form.
std::function<std::string(double)> tick_formatter(const std::string& format);
// Scientific notation with a mathematical exponent (2×10<sup>-3</sup>) for
// values outside [1e-2, 1e3] in magnitude, plain otherwise (colour bars).
std::string scientific_tick(double value);

// Tick positions for a range: "nice" steps of 1, 2, 2.5 or 5 times a power of
// ten, about `target` ticks, every one inside [low, high].
std::vector<double> nice_ticks(double low, double high, int target = 6);
// The default labels of a set of ticks: fixed decimals enough to tell the steps
// apart, or exponent form for very large or very small values.
std::vector<std::string> default_tick_labels(const std::vector<double>& ticks);

struct ColourBar {
  const Colormap* colormap = nullptr;
  double low = 0.0, high = 1.0;
  std::string label;
};

class Figure;

class Axes {
 public:
  Axes(Figure& figure, Rect cell) : figure_(&figure), cell_(cell) {}
  Axes(const Axes&) = delete;
  Axes& operator=(const Axes&) = delete;

  // ---- drawing
  Line& plot(std::vector<double> x, std::vector<double> y, std::optional<Colour> colour = std::nullopt,
             double linewidth = 1.5);
  // One circle marker (or a row of them), without a line.
  Line& marker(std::vector<double> x, std::vector<double> y, std::optional<Colour> colour = std::nullopt,
               double markersize = 6);
  Scatter& scatter(std::vector<double> x, std::vector<double> y, std::optional<Colour> colour = std::nullopt,
                   double size = 20);
  Polygon& polygon(std::vector<Point> points, std::optional<Colour> face, std::optional<Colour> edge,
                   double linewidth = 1.0, bool closed = true);
  Polygon& segment(Point a, Point b, Colour colour, double linewidth);
  Circle& circle(Point centre, double radius, std::optional<Colour> face, std::optional<Colour> edge,
                 double linewidth = 1.0);
  Text& text(Point position, std::string text, double fontsize, Colour colour = {}, HAlign ha = HAlign::Left,
             VAlign va = VAlign::Bottom);
  // Removes everything drawn and every setting (limits, labels, formats); a
  // hidden panel stays hidden.
  void clear();

  // ---- axes
  void set_xlim(double low, double high);
  void set_ylim(double low, double high);
  // Set or automatic (the data's range widened by 5 % on each side; [-0.055,
  // 0.055] without data). A twin panel shares its parent's x range.
  std::pair<double, double> xlim() const;
  std::pair<double, double> ylim() const;
  void set_xlabel(std::string label, double fontsize = 10);
  void set_ylabel(std::string label, double fontsize = 10);
  void set_title(std::string title, double fontsize = 12);
  void set_tick_fontsize(double fontsize) { tick_fontsize_ = fontsize; }
  void set_y_tick_format(const std::string& format);
  void set_equal_aspect(bool on = true) { equal_aspect_ = on; }
  // No ticks, tick labels or frame.
  void set_axis_off() { axis_on_ = false; }
  void set_visible(bool on) { visible_ = on; }
  bool visible() const { return visible_; }
  // A panel in the same place sharing the x axis, with its y axis on the right.
  Axes& twinx();
  Axes* twin_parent() const { return twin_parent_; }
  // A panel placed relative to this one's box (fractions of its width and
  // height from its bottom left), after equal aspect is applied.
  Axes& inset(Rect in_parent);
  Axes* inset_parent() const { return inset_parent_; }
  // Colour bar panels show a gradient of the colour map over their y range.
  void make_colour_bar(ColourBar bar);
  const std::optional<ColourBar>& colour_bar() const { return colour_bar_; }

  const std::string& xlabel() const { return xlabel_; }
  const std::string& ylabel() const { return ylabel_; }
  const std::string& title() const { return title_; }
  const std::vector<std::shared_ptr<Artist>>& artists() const { return artists_; }
  bool axis_on() const { return axis_on_; }

  // The place of the panel in the figure: its grid cell, or a fixed rectangle.
  Rect cell() const { return cell_; }
  void set_position(Rect r) { cell_ = r; fixed_position_ = true; }
  bool fixed_position() const { return fixed_position_; }

  // ---- after layout (Figure::layout at a resolution)
  // The panel's box in pixels, equal aspect applied.
  PixelBox box() const { return box_; }
  // Data coordinates to pixels of the last layout.
  Point to_pixel(Point data) const;
  double x_to_pixel(double x) const;
  double y_to_pixel(double y) const;
  // The tick positions and labels of the last layout.
  const std::vector<double>& x_ticks() const { return x_ticks_; }
  const std::vector<double>& y_ticks() const { return y_ticks_; }
  const std::vector<std::string>& x_tick_labels() const { return x_tick_labels_; }
  const std::vector<std::string>& y_tick_labels() const { return y_tick_labels_; }
  double tick_fontsize() const { return tick_fontsize_; }
  double xlabel_fontsize() const { return xlabel_size_; }
  double ylabel_fontsize() const { return ylabel_size_; }
  double title_fontsize() const { return title_size_; }
  const std::function<std::string(double)>& y_formatter() const { return y_format_; }

  // Used by the figure's layout and renderer.
  void lay_out(PixelBox box);
  void draw(Renderer& r) const;
  Figure& figure() const { return *figure_; }

 private:
  friend class Figure;
  template <class T>
  T& add(std::shared_ptr<T> a);
  std::pair<double, double> auto_limits(bool x) const;
  void draw_frame_and_ticks(Renderer& r) const;

  Figure* figure_;
  Rect cell_;
  bool fixed_position_ = false;
  std::vector<std::shared_ptr<Artist>> artists_;
  std::optional<std::pair<double, double>> xlim_, ylim_;
  std::string xlabel_, ylabel_, title_;
  double xlabel_size_ = 10, ylabel_size_ = 10, title_size_ = 12, tick_fontsize_ = 10;
  std::function<std::string(double)> y_format_;
  bool equal_aspect_ = false;
  bool axis_on_ = true;
  bool visible_ = true;
  Axes* twin_parent_ = nullptr;
  Axes* twin_child_ = nullptr;
  Axes* inset_parent_ = nullptr;
  std::optional<ColourBar> colour_bar_;

  PixelBox box_;
  double lx0_ = 0, lx1_ = 1, ly0_ = 0, ly1_ = 1;  // limits of the last layout
  std::vector<double> x_ticks_, y_ticks_;
  std::vector<std::string> x_tick_labels_, y_tick_labels_;
};

// An RGB image of a rendering (or a window), 8 bits per channel, row-major from
// the top left.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 x width x height
  Colour pixel(int x, int y) const;
  // The fraction of pixels in a box whose colour differs from `background` by
  // more than `tolerance` in some channel (0 for an empty box).
  double ink_fraction(PixelBox box, Colour background = {1, 1, 1, 1}, double tolerance = 0.1) const;
  // Whether a pixel of the given colour lies within `radius` pixels of (x, y).
  bool colour_near(double x, double y, Colour colour, int radius = 2, double tolerance = 0.08) const;
};

class Figure {
 public:
  // Size in inches and the resolution of the screen.
  explicit Figure(double width_in = 6.4, double height_in = 4.8, double dpi = 100);
  Figure(const Figure&) = delete;
  Figure& operator=(const Figure&) = delete;

  double width_in() const { return width_in_; }
  double height_in() const { return height_in_; }
  double dpi() const { return dpi_; }
  void set_size(double width_in, double height_in);

  // A panel filling a grid cell of nrows x ncols (index counted row by row).
  Axes& add_subplot(int nrows, int ncols, int index);
  // A panel at a fixed place.
  Axes& add_axes(Rect where);
  // nrows x ncols panels, row by row.
  std::vector<Axes*> subplots(int nrows, int ncols);
  std::vector<Axes*> axes() const;
  void clear();

  // Tight layout: the panels' boxes leave room for their labels and titles.
  // Without it a panel keeps fixed margins inside its grid cell.
  void set_tight_layout(bool on = true) { tight_ = on; }
  const std::string& window_title() const { return window_title_; }
  void set_window_title(std::string t) { window_title_ = std::move(t); }

  // Pixels of a rendering at `dpi` (0: the figure's own).
  int width_px(double dpi = 0) const;
  int height_px(double dpi = 0) const;
  // Places every panel for a rendering at `dpi`; render and save call it.
  void layout(double dpi = 0);
  Image render(double dpi = 0);
  // Writes the figure to a file by its extension: ".png", ".svg", ".pdf",
  // ".jpg"/".jpeg" (quality 95, the resolution recorded in the file). ValueError
  // for another extension, FileError when the file cannot be written.
  void save(const std::string& path, double dpi = 0);

  // Rendering into a cairo context of the figure's size in pixels at `dpi`.
  void draw_to(void* cairo_context, double dpi);

  // Counts renderings (a window redraws only when something changed).
  std::uint64_t generation() const { return generation_; }
  void touch() { ++generation_; }

 private:
  friend class Axes;
  double width_in_, height_in_, dpi_;
  double dpi_render_ = 100;  // resolution of the last layout
  std::vector<std::unique_ptr<Axes>> axes_;
  struct GridPlace {
    int nrows = 1, ncols = 1, index = 0;
  };
  std::vector<std::optional<GridPlace>> places_;
  bool tight_ = false;
  std::string window_title_ = "Figure";
  std::uint64_t generation_ = 0;
};

using FigurePtr = std::shared_ptr<Figure>;

// The figure of that name, made (at the given size) when there is none.
FigurePtr figure(const std::string& name, double width_in = 6.4, double height_in = 4.8);
// A new figure under the name, replacing an earlier one.
FigurePtr new_figure(const std::string& name, double width_in = 6.4, double height_in = 4.8);
FigurePtr find_figure(const std::string& name);
void close_figure(const std::string& name);

}  // namespace drawing
