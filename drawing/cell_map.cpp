#include "drawing/cell_map.hpp"

#include <algorithm>
#include <cmath>

#include "Quarnel/device.hpp"
#include "core/ndarray.hpp"
#include "core/value.hpp"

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
  if (min_value && *min_value > range[0]) range[0] = *min_value;
  if (max_value && *max_value < range[1]) range[1] = *max_value;
  out.range = range;
  return out;
}

namespace {

void check_options(const CellMapOptions& o) {
  if (!(o.fontsize > 0) || !std::isfinite(o.fontsize))
    throw core::ValueError("fontsize must be a positive number, got " + core::repr(o.fontsize));
}

}  // namespace

CellMapData draw_cells(const quarnel::CircuitGroup& device, const CellMapOptions& o) {
  check_options(o);
  if (o.display) plotting_unavailable("display the cell map");
  CellMapData data = quarnel::collect_cell_outlines(device, o.colour_what);
  cell_colours(data, &device, o.colour_what, o.min_value, o.max_value);
  return data;
}

CellMapData draw_cells(const std::vector<quarnel::ComponentPtr>& devices, const CellMapOptions& o) {
  check_options(o);
  if (o.display) plotting_unavailable("display the cell map");
  CellMapData data = quarnel::collect_cell_outlines(devices, o.colour_what);
  cell_colours(data, nullptr, o.colour_what, o.min_value, o.max_value);
  return data;
}

Value cell_map_value(const CellMapData& d) {
  auto shapes = core::make_list();
  for (const quarnel::Outline& o : d.shapes) {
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
