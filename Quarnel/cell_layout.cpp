// Collection and placement of the cell outlines of a device.
#include "Quarnel/cell_layout.hpp"

#include <cmath>
#include <numbers>

#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_internal.hpp"

namespace quarnel {

using core::Value;
using namespace circuit_detail;

// The lists are joined one by one and may differ in length: a cell without an internal voltage
// adds a shape and a name but no Vints or Is entry. The elements of o are moved from, so o should
// not be read afterwards.
void CellMapData::append(CellMapData&& o) {
  auto move_into = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_into(shapes, o.shapes);
  move_into(names, o.names);
  move_into(Vints, o.Vints);
  move_into(EL_Vints, o.EL_Vints);
  move_into(Is, o.Is);
}

// The order is rotation, mirroring, then shift, and a positive angle turns clockwise. With 90
// degrees, y_mirror -1 and location (2, 3), the point (1, 0) becomes (0, -1), then (0, 1), then
// (2, 4). Mirror values other than -1 change nothing.
void place_outline(Outline& outline, double rotation_deg, double x_mirror, double y_mirror,
                   const std::array<double, 2>& location) {
  const double r = rotation_deg * std::numbers::pi / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  for (auto& p : outline) {
    double x = p[0] * c + p[1] * s;
    double y = p[1] * c - p[0] * s;
    if (x_mirror == -1) x = -x;
    if (y_mirror == -1) y = -y;
    p = {x + location[0], y + location[1]};
  }
}

namespace {

bool has_extent(const CircuitComponent& c) {
  const Value* e = c.fields().find("extent");
  return e && !e->is_none();
}

// A field that is absent or None gives the fallback; any other value must convert to a number.
double number_field(const CircuitComponent& c, const char* name, double fallback) {
  const Value* v = c.fields().find(name);
  if (!v || v->is_none()) return fallback;
  return to_number(*v, name);
}

CellMapData collect_cell(const Cell& cell, const std::string& colour_what) {
  CellMapData out;
  const Outline outline = device_detail::outline_points(cell.shape());
  if (outline.empty())
    throw core::ValueError("cell " + core::repr(cell.name()) + " has no outline (its shape is None)");
  out.shapes.push_back(outline);
  out.names.push_back(cell.name());
  if (ComponentPtr branch = cell.diode_branch()) {
    const auto op = branch->operating_point();
    if (op && op->V) {
      out.Vints.push_back(*op->V);
      const auto own = cell.operating_point();
      if (!own || !own->I)
        throw core::RuntimeError("cell " + core::repr(cell.name()) +
                                 " has an internal voltage but no operating current of its own");
      // Pushed together with the voltage, so Vints and Is keep matching positions.
      out.Is.push_back(*own->I);
    }
  }
  const Value* aux = cell.fields().find("aux");
  if (aux && aux->is_dict())
    if (const Value* v = aux->as_dict()->find(Value(colour_what))) out.EL_Vints.push_back(*v);
  return out;
}

}  // namespace

// Each level places all outlines gathered below it, so the innermost placement acts first. A cell
// at (1, 0) in a group at (10, 0), both unrotated, has its origin at (11, 0).
CellMapData collect_cell_outlines(const CircuitGroup& device, const std::string& colour_what) {
  CellMapData out;
  if (const auto* cell = dynamic_cast<const Cell*>(&device)) {
    out = collect_cell(*cell, colour_what);
  } else {
    for (const ComponentPtr& child : device.children()) {
      // A child without an extent drops out with its whole subtree.
      if (!has_extent(*child)) continue;
      const auto* g = dynamic_cast<const CircuitGroup*>(child.get());
      if (!g) continue;  // elements never hold an outline
      out.append(collect_cell_outlines(*g, colour_what));
    }
  }
  // The defaults leave the outline where it is.
  const auto loc = pair_field(device, "location").value_or(std::array<double, 2>{0, 0});
  const double rotation = number_field(device, "rotation", 0);
  const double xm = number_field(device, "x_mirror", 1), ym = number_field(device, "y_mirror", 1);
  for (Outline& o : out.shapes) place_outline(o, rotation, xm, ym, loc);
  return out;
}

// Null entries are skipped, and the devices keep their list order.
CellMapData collect_cell_outlines(const std::vector<ComponentPtr>& devices, const std::string& colour_what) {
  CellMapData out;
  for (const ComponentPtr& d : devices) {
    if (!d || !has_extent(*d)) continue;
    const auto* g = dynamic_cast<const CircuitGroup*>(d.get());
    if (!g) continue;
    out.append(collect_cell_outlines(*g, colour_what));
  }
  return out;
}

}  // namespace quarnel
