/*
 * Draws a device's cells as filled outlines coloured by a per-cell number. Both draw_cells forms
 * check the options, collect the outlines and settle colours and range; with display they also
 * make a figure, fill its panel and wait on it, and they return the collected data either way.
 * Colours are settled even without display, so bad limits or values fail there too. The stages are
 * tied by position: entry i of the colour values belongs to outline i.
 */
#include "drawing/cell_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Quarnel/device.hpp"
#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "drawing/windows.hpp"

namespace drawing {

using core::Value;
using quarnel::CellMapData;

namespace {

double colour_number(const Value& v, const std::string& what) {
  if (!v.is_number()) throw core::TypeError(what + " must be a number to colour a cell, got " + v.type_name());
  return v.as_double();
}

const std::vector<Value>* sequence_items(const Value& v) {
  if (v.is_list()) return &v.as_list()->items;
  if (v.is_tuple()) return &v.as_tuple()->items;
  return nullptr;
}

// Returns the first source that fits, or nullopt to leave the cells gray. The caller must have
// ruled out zero outlines, because an empty EL_Vints would then match and yield an empty list of
// values.
std::optional<std::vector<double>> choose_values(const CellMapData& d, const quarnel::CircuitGroup* device,
                                                 const std::string& what) {
  const std::size_t n = d.shapes.size();
  if (d.EL_Vints.size() == n) {
    std::vector<double> v;
    for (const Value& x : d.EL_Vints) v.push_back(colour_number(x, "aux['" + what + "'] of a cell"));
    return v;
  }
  if (what == "Vint" && d.Vints.size() == n) return d.Vints;
  if (what == "power" && d.Is.size() == n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = d.Vints[i] * d.Is[i];
    return v;
  }
  if (what.empty() || !device) return std::nullopt;
  const Value* aux = device->fields().find("aux");
  if (aux && aux->is_dict())
    if (const Value* entry = aux->as_dict()->find(Value(what))) {
      const auto* items = sequence_items(*entry);
      // An entry found here settles the matter: a wrong length throws instead of falling back to
      // the cells' own aux.
      if (!items || items->size() != n)
        throw core::ValueError("aux['" + what + "'] of the device must be a list of one value per cell (" +
                               std::to_string(n) + "), got " + core::repr(*entry));
      std::vector<double> v;
      for (const Value& x : *items) v.push_back(colour_number(x, "aux['" + what + "'] of the device"));
      return v;
    }
  const std::vector<quarnel::CellPtr>* cells = nullptr;
  if (const auto* m = dynamic_cast<const quarnel::Module*>(device)) cells = &m->cells();
  if (const auto* m = dynamic_cast<const quarnel::MultiJunctionCell*>(device)) cells = &m->cells();
  if (!cells || cells->empty()) return std::nullopt;
  auto holds = [&](const quarnel::Cell& c) -> const Value* {
    const Value* a = c.fields().find("aux");
    return a && a->is_dict() ? a->as_dict()->find(Value(what)) : nullptr;
  };
  // The first cell decides: without the entry there no source applies, but once it has it, a later
  // cell lacking it is a KeyError.
  if (!holds(*cells->front())) return std::nullopt;
  std::vector<double> v;
  for (const auto& c : *cells) {
    const Value* x = holds(*c);
    if (!x) throw core::KeyError(what);
    v.push_back(colour_number(*x, "aux['" + what + "'] of a cell"));
  }
  return v;
}

}  // namespace

CellColours cell_colours(const CellMapData& d, const quarnel::CircuitGroup* device, const std::string& what,
                         std::optional<double> min_value, std::optional<double> max_value) {
  // Must come before minmax_element below, whose iterators are dereferenced and so need at least
  // one value.
  if (d.shapes.empty()) throw core::ValueError("there are no cells to draw: the device holds no cell with an outline");
  CellColours out;
  out.values = choose_values(d, device, what);
  if (!out.values) {
    if (min_value || max_value)
      throw core::ValueError("min_value and max_value need colour values, but no cell value named " +
                             core::repr(what) + " applies to every cell");
    return out;
  }
  const auto [lo, hi] = std::minmax_element(out.values->begin(), out.values->end());
  std::array<double, 2> range{*lo, *hi};
  // The limits only narrow the range: for values from 0.5 to 0.7, a min_value of 0.6 gives 0.6 to
  // 0.7, while 0.4 leaves the lower end at 0.5.
  if (min_value && *min_value > range[0]) range[0] = *min_value;
  if (max_value && *max_value < range[1]) range[1] = *max_value;
  out.range = range;
  return out;
}

namespace {

void check_options(const CellMapOptions& o) {
  // The negated comparison refuses NaN as well as zero and negatives; isfinite then stops
  // infinity.
  if (!(o.fontsize > 0) || !std::isfinite(o.fontsize))
    throw core::ValueError("fontsize must be a positive number, got " + core::repr(o.fontsize));
  if (o.colormap) colormap(*o.colormap);  // ValueError for an unknown map
}

const Colour kGray{0.5, 0.5, 0.5, 1};

// Reads a two-number field from a list, a tuple or a two-element array; a missing field or another
// form gives nullopt rather than an error.
std::optional<std::array<double, 2>> pair_field(const quarnel::CircuitComponent& c, const char* name) {
  const Value* v = c.fields().find(name);
  if (!v) return std::nullopt;
  const std::vector<Value>* items = v->is_list() ? &v->as_list()->items : v->is_tuple() ? &v->as_tuple()->items : nullptr;
  if (v->is_array() && v->as_array()->size() == 2) return std::array<double, 2>{v->as_array()->get_double(0), v->as_array()->get_double(1)};
  if (!items || items->size() != 2 || !(*items)[0].is_number() || !(*items)[1].is_number()) return std::nullopt;
  return std::array<double, 2>{(*items)[0].as_double(), (*items)[1].as_double()};
}

// The figure goes out through fig because the returned panel belongs to it: the caller holds it
// while drawing and then hands it to show_and_wait.
Axes& map_panel(const CellMapOptions& o, FigurePtr& fig) {
  fig = new_figure(o.title);
  fig->set_window_title(o.title);
  // With a colour bar the panel leaves room on the right for it.
  return fig->add_axes(o.colour_bar ? Rect{0.03, 0.05, 0.78, 0.9} : Rect{0.02, 0.02, 0.96, 0.96});
}

}  // namespace

// When colours.values is set, colours.range must be set too and there must be a value for each
// outline, since both are read here without a check.
void draw_cell_map(Axes& ax, const CellMapData& d, const CellColours& colours, const CellMapOptions& o) {
  const Colormap& cmap = colormap(o.colormap.value_or("plasma"));
  // Starting from inverted infinities lets the first point set all four bounds, and an outline
  // without points leaves the overall box unchanged.
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  for (std::size_t i = 0; i < d.shapes.size(); ++i) {
    const quarnel::Outline& outline = d.shapes[i];
    std::vector<Point> pts;
    pts.reserve(outline.size());
    double bx0 = std::numeric_limits<double>::infinity(), bx1 = -bx0, by0 = bx0, by1 = -bx0;
    for (const auto& p : outline) {
      pts.push_back({p[0], p[1]});
      bx0 = std::min(bx0, p[0]);
      bx1 = std::max(bx1, p[0]);
      by0 = std::min(by0, p[1]);
      by1 = std::max(by1, p[1]);
    }
    const Colour c = colours.values ? cmap.map((*colours.values)[i], (*colours.range)[0], (*colours.range)[1]) : kGray;
    ax.polygon(std::move(pts), c, c, 1.0);
    // An empty outline keeps its infinite box, whose centre would be NaN, so it gets no name.
    if (o.show_names && !outline.empty())
      ax.text({(bx0 + bx1) / 2, (by0 + by1) / 2}, core::str(d.names[i]), o.fontsize, Colour{0, 0, 0, 1},
              HAlign::Center, VAlign::Center);
    x0 = std::min(x0, bx0);
    x1 = std::max(x1, bx1);
    y0 = std::min(y0, by0);
    y1 = std::max(y1, by1);
  }
  if (x0 <= x1 && y0 <= y1) {
    // The longer side sets the margin for both axes: a 10 x 4 box gets 0.5 all round. A single
    // point has no size, so 0.5 is used to keep the limits apart.
    const double margin = 0.05 * std::max(x1 - x0, y1 - y0);
    const double m = margin > 0 ? margin : 0.5;
    ax.set_xlim(x0 - m, x1 + m);
    ax.set_ylim(y0 - m, y1 + m);
  }
  ax.set_equal_aspect();
  ax.set_axis_off();
  if (o.colour_bar && colours.range) {
    // A strip right of the panel: 6 % of its width, 90 % of its height,
    // starting 1.02 panel widths from its left edge.
    Axes& bar = ax.inset({1.02, 0.05, 0.06, 0.9});
    // The address of cmap stays valid after this function returns, since colormap hands out a
    // static map.
    bar.make_colour_bar({&cmap, (*colours.range)[0], (*colours.range)[1], o.colour_what});
    bar.set_ylabel(o.colour_what, o.fontsize);
    bar.set_tick_fontsize(o.fontsize);
  } else {
    ax.figure().set_tight_layout();
  }
}

CellMapData draw_cells(const quarnel::CircuitGroup& device, const CellMapOptions& o) {
  check_options(o);
  CellMapData data = quarnel::collect_cell_outlines(device, o.colour_what);
  const CellColours colours = cell_colours(data, &device, o.colour_what, o.min_value, o.max_value);
  if (o.display) {
    FigurePtr fig;
    Axes& ax = map_panel(o, fig);
    draw_cell_map(ax, data, colours, o);
    show_and_wait({fig});
  }
  return data;
}

CellMapData draw_cells(const std::vector<quarnel::ComponentPtr>& devices, const CellMapOptions& o) {
  check_options(o);
  CellMapData data = quarnel::collect_cell_outlines(devices, o.colour_what);
  // With no device given, no aux is looked up, so only values gathered with the outlines can
  // colour the map.
  const CellColours colours = cell_colours(data, nullptr, o.colour_what, o.min_value, o.max_value);
  if (o.display) {
    FigurePtr fig;
    Axes& ax = map_panel(o, fig);
    draw_cell_map(ax, data, colours, o);
    if (o.show_module_names)
      for (const auto& item : devices) {
        if (!item) continue;
        const Value* name = item->fields().find("name");
        const auto loc = pair_field(*item, "location");
        const auto ext = pair_field(*item, "extent");
        if (!name || name->is_none() || !loc || !ext) continue;
        // For a location y of 0 and an extent height of 4, the name sits at 4 / 2 * 1.05 = 2.1,
        // just past the half height.
        ax.text({(*loc)[0], (*loc)[1] + (*ext)[1] / 2 * 1.05}, core::str(*name), o.fontsize, Colour{0, 0, 0, 1},
                HAlign::Center, VAlign::Center);
      }
    show_and_wait({fig});
  }
  return data;
}

Value cell_map_value(const CellMapData& d) {
  auto shapes = core::make_list();
  for (const quarnel::Outline& o : d.shapes) {
    // Points are laid out row by row, x then y, to match the N x 2 shape: a triangle gives 6
    // numbers and shape (3, 2).
    std::vector<double> flat;
    flat.reserve(o.size() * 2);
    for (const auto& p : o) {
      flat.push_back(p[0]);
      flat.push_back(p[1]);
    }
    shapes->items.emplace_back(std::make_shared<core::NDArray>(core::NDArray(std::move(flat), core::NDArray::Shape{o.size(), 2})));
  }
  auto doubles = [](const std::vector<double>& xs) {
    auto l = core::make_list();
    for (double x : xs) l->items.emplace_back(x);
    return l;
  };
  return Value(core::make_tuple({Value(shapes), Value(core::make_list(d.names)), Value(doubles(d.Vints)),
                                 Value(core::make_list(d.EL_Vints)), Value(doubles(d.Is))}));
}

}  // namespace drawing
