// The cell map of a device: the outlines of all its cells on the plane, and
// the per-cell values a map would colour them by.
//
// Without display `draw_cells` only collects; with display it also draws the
// map of filled outlines coloured by the chosen value (a colour bar on
// request) into a new figure named by the title and shows it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/cell_layout.hpp"
#include "Quarnel/circuit_model.hpp"
#include "drawing/figure.hpp"

namespace drawing {

struct CellMapOptions {
  bool display = true;
  bool show_names = false;
  bool colour_bar = false;
  std::string colour_what = "Vint";  // "Vint", "power" or a key of the cells' or the device's `aux`
  bool show_module_names = false;
  double fontsize = 9;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::string title = "Cells Layout";
  std::optional<std::string> colormap;  // a colour map by name; none: "plasma"
};

// The values the cells are coloured by, and the range mapped onto the colour map;
// both none when no colour source applies (every cell drawn gray).
struct CellColours {
  std::optional<std::vector<double>> values;
  std::optional<std::array<double, 2>> range;
};

// Picks the colour source, the first that applies: as many aux values as
// outlines; "Vint" with an internal voltage for every cell; "power" with a
// current for every cell (Vint x I); a list of one value per cell in the
// device's `aux`; the entry of every one of the device's `cells` when the first
// holds it. The range runs over the values, raised to min_value and lowered to
// max_value when those are inside it. ValueError when there are no cells, when
// min_value or max_value is given but no colour source applies, or when a
// device-level list does not hold one value per cell; TypeError for a value
// that is not a number; KeyError for a cell of `cells` without the entry.
// `device` is none for a list of devices.
CellColours cell_colours(const quarnel::CellMapData& data, const quarnel::CircuitGroup* device,
                         const std::string& colour_what, std::optional<double> min_value = std::nullopt,
                         std::optional<double> max_value = std::nullopt);

// `draw_cells` of a group (a Cell included; `draw_modules` is the same
// operation): the placed outlines and values of its cells, in collection order.
// With display the map is drawn and shown (blocking until its window is closed;
// headless runs open none); the figure stays under the title's name.
quarnel::CellMapData draw_cells(const quarnel::CircuitGroup& device, const CellMapOptions& options = {});
// A list of devices: each item with a layout extent contributes its lists.
quarnel::CellMapData draw_cells(const std::vector<quarnel::ComponentPtr>& devices,
                                const CellMapOptions& options = {});

// The map of collected outlines on a panel: each filled and edged in the colour
// map's colour of its value (gray without a colour source), names at the centres
// of their boxes with show_names, the view fitted with a 5 % margin, equal
// aspect, no axes, and with colour_bar a colour bar beside the panel.
void draw_cell_map(Axes& ax, const quarnel::CellMapData& data, const CellColours& colours,
                   const CellMapOptions& options);

// The five lists as a tuple (shapes as N x 2 arrays, names, Vints, EL_Vints, Is).
core::Value cell_map_value(const quarnel::CellMapData& data);

}  // namespace drawing
