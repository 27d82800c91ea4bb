/*
 * Sets text with pango and paints it through cairo, along with the colour and clip helpers of the
 * renderer. Measuring and painting build their layouts with the same make_layout, so a size
 * measured at the same dpi and markup setting fits the painted text. clip saves the cairo state
 * and unclip restores it, so the calls must pair up and nest.
 */
#include "drawing/render.hpp"

#include <pango/pangocairo.h>

#include <cmath>
#include <memory>
#include <numbers>

namespace drawing {

namespace {

// Texts are set in one sans-serif family.
constexpr const char* kFontFamily = "DejaVu Sans";

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

LayoutPtr make_layout(cairo_t* cr, const std::string& text, double fontsize_pt, double dpi, bool markup) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, kFontFamily);
  // Absolute sizes are in device units times PANGO_SCALE: 9 pt at 144 dpi is 9 x 144 / 72 = 18
  // pixels.
  pango_font_description_set_absolute_size(desc, fontsize_pt * dpi / 72.0 * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  if (markup)
    pango_layout_set_markup(layout.get(), text.c_str(), -1);
  else
    pango_layout_set_text(layout.get(), text.c_str(), -1);
  return layout;
}

TextExtent extent_of(PangoLayout* layout) {
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  return {static_cast<double>(logical.width), static_cast<double>(logical.height)};
}

}  // namespace

TextExtent measure_text(const std::string& text, double fontsize_pt, double dpi, bool markup) {
  if (text.empty()) return {0.0, 0.0};
  // One tiny surface serves all calls; it gives pango a context to measure with, and nothing is
  // painted on it.
  static cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  const TextExtent e = extent_of(make_layout(cr, text, fontsize_pt, dpi, markup).get());
  cairo_destroy(cr);
  return e;
}

void Renderer::set_colour(const Colour& c) const { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }

void Renderer::clip(const PixelBox& b) const {
  cairo_save(cr_);
  cairo_rectangle(cr_, b.x0, b.y0, b.width(), b.height());
  cairo_clip(cr_);
}

void Renderer::unclip() const { cairo_restore(cr_); }

void Renderer::text(const std::string& s, double x, double y, double fontsize_pt, const Colour& c, HAlign ha,
                    VAlign va, bool markup, double angle_deg) const {
  if (s.empty()) return;
  LayoutPtr layout = make_layout(cr_, s, fontsize_pt, dpi_, markup);
  const TextExtent e = extent_of(layout.get());
  const double dx = ha == HAlign::Left ? 0.0 : ha == HAlign::Center ? -e.width / 2 : -e.width;
  const double dy = va == VAlign::Top ? 0.0 : va == VAlign::Center ? -e.height / 2 : -e.height;
  cairo_save(cr_);
  cairo_translate(cr_, x, y);
  // Cairo's y axis points down, so a positive angle would turn clockwise; the minus sign makes it
  // counter-clockwise. The alignment offset is applied after the rotation and so turns with the
  // text.
  if (angle_deg != 0) cairo_rotate(cr_, -angle_deg * std::numbers::pi / 180.0);
  cairo_move_to(cr_, dx, dy);
  set_colour(c);
  pango_cairo_show_layout(cr_, layout.get());
  cairo_restore(cr_);
}

}  // namespace drawing
