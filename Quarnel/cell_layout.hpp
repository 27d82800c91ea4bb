// The outlines of the cells of a device on the plane, as the cell map collects
// them: each cell's outline placed by every enclosing group's rotation, mirroring
// and location, with the per-cell values the map colours by. Collecting needs no
// plotting facility; the drawing code colours and shows what this returns.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "core/value.hpp"

namespace quarnel {

using Outline = std::vector<std::array<double, 2>>;  // (x, y) vertices in cm

struct CellMapData {
  std::vector<Outline> shapes;          // one per cell, in collection order
  std::vector<core::Value> names;       // the cells' `name`
  std::vector<double> Vints;            // diode-branch voltage of each cell that has an operating point
  std::vector<core::Value> EL_Vints;    // aux[colour_what] of each cell that holds it
  std::vector<double> Is;               // operating current of each cell with a diode-branch operating point
  void append(CellMapData&& other);
};

// Collects the cells of a group (a Cell included): a cell contributes its own
// outline (ValueError when it has none); any other group the lists of its children
// that have a layout extent, in child order; then the group's placement applies:
// x' = x cos r + y sin r, y' = y cos r - x sin r (r = `rotation` in degrees, turned
// clockwise), x' negated for `x_mirror` -1, y' for `y_mirror` -1, shifted by `location`.
CellMapData collect_cell_outlines(const CircuitGroup& device, const std::string& colour_what = "Vint");
// A list of devices: each item with a layout extent contributes its lists, in order,
// without a placement of the list itself.
CellMapData collect_cell_outlines(const std::vector<ComponentPtr>& devices,
                                  const std::string& colour_what = "Vint");

// One outline turned, mirrored and shifted as a group with these fields places it.
void place_outline(Outline& outline, double rotation_deg, double x_mirror, double y_mirror,
                   const std::array<double, 2>& location);

}  // namespace quarnel
