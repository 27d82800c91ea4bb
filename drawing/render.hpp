// The cairo and pango side of the plotting layer: one renderer per rendering,
// in pixels at a resolution, sizes given in points.
#pragma once

#include <cairo.h>

#include <string>

#include "drawing/figure.hpp"

namespace drawing {

struct TextExtent {
  double width = 0.0;   // pixels
  double height = 0.0;  // pixels (one line)
};

// The size of a text in pixels at `dpi`.
TextExtent measure_text(const std::string& text, double fontsize_pt, double dpi, bool markup = false);

class Renderer {
 public:
  Renderer(cairo_t* cr, double dpi) : cr_(cr), dpi_(dpi) {}
  cairo_t* cr() const { return cr_; }
  double dpi() const { return dpi_; }
  // Points to pixels.
  double px(double points) const { return points * dpi_ / 72.0; }

  void set_colour(const Colour& c) const;
  void clip(const PixelBox& box) const;
  void unclip() const;
  // A text anchored at (x, y) pixels; `angle_deg` turns it counter-clockwise
  // about the anchor.
  void text(const std::string& s, double x, double y, double fontsize_pt, const Colour& c, HAlign ha, VAlign va,
            bool markup = false, double angle_deg = 0) const;

 private:
  cairo_t* cr_;
  double dpi_;
};

}  // namespace drawing
