// Circuit groups: children joined in series or parallel, the compile step,
// operating points, searches and the layout on a plane.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/object_model_helpers.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_bindings.hpp"
#include "Quarnel/utilities.hpp"
#include "core/format.hpp"

namespace quarnel {

using core::Value;
using namespace circuit_detail;

namespace {

// Repetitions of the range guard: as many as build_IV's retries.
constexpr int kMaxRangeGuardRepetitions = 5;

// The layout location [x, y] of an item, or none.
std::optional<std::array<double, 2>> location_of(const CircuitComponent& c) { return pair_field(c, "location"); }

// Builds a new array on each call, so two items do not end up sharing one location object.
Value location_value(double x, double y) {
  return std::make_shared<core::NDArray>(std::vector<double>{x, y});
}

std::string point_text(double x) { return core::format_shortest(x); }

}  // namespace

// ------------------------------------------------------------------ construction

GroupPtr CircuitGroup::create(std::vector<ComponentPtr> subgroups, Value connection, Value name, Value location,
                              Value rotation, Value x_mirror, Value y_mirror, Value extent) {
  auto g = std::shared_ptr<CircuitGroup>(new CircuitGroup());
  g->init_group(std::move(subgroups), connection, name, location, rotation, x_mirror, y_mirror, extent);
  return g;
}

void CircuitGroup::init_group(std::vector<ComponentPtr> subgroups, const Value& connection, const Value& name,
                              const Value& location, const Value& rotation, const Value& x_mirror,
                              const Value& y_mirror, const Value& extent) {
  // Only the type of the connection is checked. Later code compares it with "series" and treats
  // other text as parallel. Null children are refused before the first field is set.
  if (!connection.is_str()) throw core::TypeError("connection must be a text, got " + connection.type_name());
  for (const ComponentPtr& c : subgroups)
    if (!c) throw core::TypeError("subgroups must hold circuit components");
  init_component(Value());
  fields_.set("connection", connection);
  fields_.set("subgroups", object_model::list_of(subgroups));
  fields_.set("name", name);
  if (location.is_none()) {
    fields_.set("location", std::make_shared<core::NDArray>(std::vector<std::int64_t>{0, 0}));
  } else {
    std::vector<double> xy = to_doubles(location, "location");
    if (xy.size() != 2) throw core::ValueError("location must hold two numbers");
    // An array is stored as the caller passed it, keeping its number type; another sequence is
    // turned into an array of doubles.
    fields_.set("location", location.is_array() ? location : location_value(xy[0], xy[1]));
  }
  to_number(rotation, "rotation");
  to_number(x_mirror, "x_mirror");
  to_number(y_mirror, "y_mirror");
  fields_.set("rotation", rotation);
  fields_.set("x_mirror", x_mirror);
  fields_.set("y_mirror", y_mirror);
  if (!extent.is_none()) {
    std::vector<double> wh = to_doubles(extent, "extent");
    if (wh.size() != 2) throw core::ValueError("extent must hold two numbers");
    fields_.set("extent", extent);
  } else {
    // Measuring has a side effect: the children are moved so that their common box is centred on
    // the origin. With an extent given by the caller this is skipped and they stay where they are.
    // If no child has an extent, the group has none either.
    auto e = get_extent(subgroups, true);
    fields_.set("extent", e ? Value(doubles_list({(*e)[0], (*e)[1]})) : Value());
  }
  // Runs last because it reads the connection and the children back from the fields set above.
  compile();
}

std::string CircuitGroup::connection() const {
  const Value* v = fields_.find("connection");
  if (!v || !v->is_str()) throw core::TypeError(class_info().qualname + ".connection must be a text");
  return v->as_str();
}

core::ListPtr CircuitGroup::subgroups_list() const {
  const Value* v = fields_.find("subgroups");
  if (!v || !v->is_list()) throw core::TypeError(class_info().qualname + ".subgroups must be a list");
  return v->as_list();
}

// Builds a new vector from the "subgroups" field on each call, so edits to that list are seen at
// once. The pointers lead to the same children, and an entry that is not a component throws.
std::vector<ComponentPtr> CircuitGroup::children() const {
  std::vector<ComponentPtr> out;
  for (const Value& v : subgroups_list()->items) out.push_back(to_component(v, "a child of a group"));
  return out;
}

// Derives from the direct children what the group needs later: diagram size, element count, depth,
// current limit and point budget. The counts are read from the children and not recomputed, so
// subgroups must have been compiled before their parent.
void CircuitGroup::compile() {
  const std::vector<ComponentPtr> kids = children();
  const std::string conn = connection();
  const auto extent = get_circuit_diagram_extent(kids, conn);
  fields_.set("circuit_diagram_extent", doubles_list({extent[0], extent[1]}));

  std::int64_t num = 0;
  double bound = 0, largest = 0;
  // shared_from_this() needs an owner, so this cannot run inside a constructor; create() puts the
  // group into a shared_ptr first and initialises it afterwards.
  auto self_ptr = std::static_pointer_cast<Artifact>(shared_from_this());
  for (const ComponentPtr& c : kids) {
    c->set_parent_pointer(self_ptr);
    num += c->num_circuit_elements();
    circuit_depth_ = std::max(circuit_depth_, c->circuit_depth() + 1);
    if (auto m = c->max_I()) {
      largest = std::max(largest, *m);
      // Children in series carry the same current, so the largest limit counts; in parallel their
      // currents add. Limits of 0.04 and 0.2 give 0.2 in series and 0.24 in parallel.
      bound = conn == "series" ? std::max(bound, *m) : bound + *m;
    }
  }
  num_circuit_elements_ = num;
  if (bound > 0) fields_.set("max_I", Value(bound));
  // A diode without a limit of its own (a bypass diode) takes the largest of its siblings.
  if (largest > 0)
    for (const ComponentPtr& c : kids)
      if (c->class_info().is_subclass_of(Diode::static_class()) && !c->max_I()) c->set_max_I(Value(largest));

  const CircuitModelModule& m = circuit_model_module();
  if (!m.REMESH_NUM_ELEMENTS_THRESHOLD.is_number())
    throw core::TypeError("REMESH_NUM_ELEMENTS_THRESHOLD of solver_env_variables is not a number");
  // At or below the threshold the field is not touched. Above it, a density of 500 and 40000
  // elements would give 500 * 200 = 100000 points. The result is cut to a whole number.
  if (static_cast<double>(num) > m.REMESH_NUM_ELEMENTS_THRESHOLD.as_double()) {
    if (!m.REMESH_POINTS_DENSITY.is_number())
      throw core::TypeError("REMESH_POINTS_DENSITY of solver_env_variables is not a number");
    // The point budget grows with the square root of the element count.
    fields_.set("max_num_points",
                Value(static_cast<std::int64_t>(m.REMESH_POINTS_DENSITY.as_double() *
                                                std::sqrt(static_cast<double>(num)))));
  }
}

// Parent pointers, counts and limits are derived again from the restored children, which needs the
// base class to have finished first.
void CircuitGroup::post_init() {
  CircuitComponent::post_init();
  compile();
}

// ------------------------------------------------------------------ operating point

void CircuitGroup::set_operating_point(std::optional<double> V, std::optional<double> I) {
  set_operating_point(V, I, false, false, false);
}

// Finds the group's own voltage and current, then passes them down: current to the children of a
// series group, voltage to those of a parallel one. Calls on subgroups set use_recursion and leave
// refine off, so refinement happens at the entry call, after the tree below has its operating
// points.
void CircuitGroup::set_operating_point(std::optional<double> V, std::optional<double> I, bool refine,
                                       bool shallow, bool use_recursion) {
  // Comparing the two flags refuses both cases at once: neither given and both given.
  if (V.has_value() == I.has_value())
    throw core::ValueError("set_operating_point needs exactly one of V and I");

  // 1. A curve to read the operating point from.
  if (!job_heap_) {
    // A group without a job heap builds its curve from scratch. One that still has its heap but
    // lost its curve just runs the heap again.
    build_IV();
  } else if (!curves_[0]) {
    job_heap_->run_IV();
  }
  // Looks the curve up anew on each call, because the range guard rebuilds it; a reference taken
  // before a rebuild must not be used after it.
  auto require_curve = [&]() -> const IVCurve& {
    if (!curves_[0] || curves_[0]->size() == 0)
      throw core::RuntimeError(class_info().qualname + " has no I-V curve to set an operating point on");
    return *curves_[0];
  };

  // 2. Range guard: a point outside a curve that may not be extended widens the diodes.
  auto out_of_range = [&]() {
    const IVCurve& c = require_curve();
    const double x = V ? *V : *I;
    const CurveArray& axis = V ? c.V : c.I;
    // The first flag governs the low end and the second the high end, and the axis must be rising.
    // A point exactly on an end counts as inside.
    return (x > axis.back() && !ends_.extrapolation_allowed[1]) ||
           (x < axis.front() && !ends_.extrapolation_allowed[0]);
  };
  if (out_of_range()) {
    const std::vector<ComponentPtr> diodes = findElementType(Diode::static_class());
    int repetitions = 0;
    while (out_of_range()) {
      // The limit is tested before widening, so the curve of the fifth widening still gets its
      // chance. Five passes multiply each diode's limit by 100000: 0.2 grows to 20000. In a tree
      // without diodes nothing widens and the loop ends in this error.
      if (repetitions == kMaxRangeGuardRepetitions) {
        const IVCurve& c = require_curve();
        const CurveArray& axis = V ? c.V : c.I;
        throw core::RuntimeError("The operating point " + std::string(V ? "V = " : "I = ") +
                                 point_text(V ? *V : *I) + " lies outside the I-V curve of the " +
                                 class_info().qualname + " (" + (V ? "voltages " : "currents ") +
                                 point_text(axis.front()) + " to " + point_text(axis.back()) +
                                 ") after widening its diodes " + std::to_string(kMaxRangeGuardRepetitions) +
                                 " times");
      }
      ++repetitions;
      for (const ComponentPtr& d : diodes) {
        std::optional<double> m = d->max_I();
        if (!m) throw core::TypeError("max_I of a " + d->class_info().qualname + " is None in the range guard");
        d->set_max_I(Value(*m * 10));
      }
      // The curves further down were computed with the narrower diodes, so they must be dropped
      // before the rebuild.
      null_all_IV();
      build_IV();
    }
  }

  // 3. Path.
  std::vector<ComponentPtr> pc_diodes;
  // Recursive calls skip this search, which spares a walk through the subtree at each level.
  if (!use_recursion) pc_diodes = findElementType(PhotonCouplingDiode::static_class());
  // Photon coupling needs the walk from child to child, and so does a shallow call or one that
  // comes from a parent. Otherwise trees of 10000 elements or more take the batched pass.
  const bool recursive = !pc_diodes.empty() || use_recursion || shallow || num_circuit_elements_ < 10000;

  if (recursive) {
    // 4. Read the missing half off the curve, beyond its ends along the end slopes, then
    //    hand it down.
    const IVCurve& c = require_curve();
    auto read_off = [&](double x, bool voltage_known) {
      const CurveArray& X = voltage_known ? c.V : c.I;
      if (!(x < X.front()) && !(x > X.back())) return interp_hold(x, X, voltage_known ? c.I : c.V);
      return tarvik::operating_point_on_curve(c, ends_, x, voltage_known, "the " + class_info().qualname);
    };
    double Vp = V ? *V : read_off(*I, false);
    double Ip = I ? *I : read_off(*V, true);
    // Stored before the division by the area below, so a cell records its total current while its
    // children receive a density: -10 A over 200 cm2 is passed down as -0.05.
    operating_point_ = OperatingPoint{Vp, Ip};
    // Below a cell's boundary every current is a density.
    if (type_number() == 6) {
      auto area = solver_area();
      if (!area) throw core::ValueError("a cell without an area cannot pass its current down");
      Ip /= *area;
    }
    // A shallow call ends here: the group has its own point, and its children keep what they had.
    if (shallow) return;
    const bool series_group = is_series();
    const std::vector<ComponentPtr> kids = children();
    double offset = 0;
    // Runs from the last child to the first, because the light of a cell affects the one before
    // it: the offset found at one child is used by the next group visited.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      CircuitComponent& child = **it;
      auto* group = dynamic_cast<CircuitGroup*>(&child);
      if (!group) {
        // A leaf takes the shared quantity directly: the current in series, the voltage in
        // parallel. It leaves a pending offset untouched for the next group.
        if (series_group)
          child.set_operating_point(std::nullopt, Ip);
        else
          child.set_operating_point(Vp, std::nullopt);
        continue;
      }
      if (series_group) {
        group->set_operating_point(std::nullopt, Ip - offset, false, false, true);
        // Cleared right after use, so that the extra current reaches a single neighbour.
        offset = 0;
        // The light a cell's coupling diode emits is absorbed by the cell before it:
        // that neighbour must deliver its extra (total) current.
        if (!pc_diodes.empty() && child.type_number() == 6) {
          // The diode's current is available here because the call above has just set the
          // operating points inside this child.
          auto pcs = child.solver_photon_coupling_diodes();
          if (!pcs.empty()) {
            auto op = pcs.front()->solver_operating_point();
            if (!op || !op->I) throw core::RuntimeError("a photon-coupling diode has no operating current");
            auto area = child.solver_area();
            if (!area) throw core::ValueError("a cell without an area cannot couple its light");
            // The diode's current is a density, so the cell's area makes it a total. A density of
            // 0.001 over 200 cm2 gives an offset of -0.2; with Ip = -5 the next group is then set
            // to -5 + 0.2 = -4.8.
            offset = -*op->I * *area;
          }
        }
      } else {
        group->set_operating_point(Vp, std::nullopt, false, false, true);
      }
    }
  } else {
    // 5. Large trees: the heap's batched top-down pass.
    job_heap_->set_operating_point(V, I);
  }

  // 6. Refinement around the new operating point.
  if (refine) {
    // Refinement starts from the operating point set above, so it comes last. The flag is raised
    // once refine_IV() has returned, and a throw leaves it as it was.
    if (!job_heap_) throw core::RuntimeError("no job heap to refine the curve with");
    job_heap_->refine_IV();
    refined_IV_ = true;
  }
}

// ------------------------------------------------------------------ tree edits and searches

bool CircuitGroup::remove_tagged(const Value& tag, std::vector<ComponentPtr>& removed) {
  auto list = subgroups_list();
  auto& items = list->items;
  bool removed_here = false, changed = false;
  // Counts down so that an erase does not shift the entries still to be visited; the test happens
  // before the decrement, which ends the loop after index 0. The erase works on the list held by
  // the field. Groups are searched but not removed, even if their own tag matches.
  for (std::size_t i = items.size(); i-- > 0;) {
    ComponentPtr c = to_component(items[i], "a child of a group");
    if (auto* g = dynamic_cast<CircuitGroup*>(c.get())) {
      // The |= makes the call happen in each case. A short-circuiting || would skip the remaining
      // subtrees after the first hit.
      changed |= g->remove_tagged(tag, removed);
    } else if (c->tag() == tag) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      removed.push_back(c);
      removed_here = true;
    }
  }
  if (removed_here) null_IV();  // also drops heaps of the groups below a solved root
  if (removed_here || changed) rebuild_derived_lists();
  return removed_here || changed;
}

// The removed elements are collected first and cut loose from their parents afterwards. The curve
// is dropped even when nothing matched.
void CircuitGroup::removeElementOfTag(const Value& tag) {
  std::vector<ComponentPtr> removed;
  remove_tagged(tag, removed);
  for (const ComponentPtr& c : removed) c->set_parent_pointer(nullptr);
  null_IV();
}

// The casts hold because the search returns just the requested class and its subclasses. The
// sources receive no illumination, so theirs stays unchanged.
void CircuitGroup::set_temperature(double temperature) {
  for (const ComponentPtr& d : findElementType(Diode::static_class()))
    std::static_pointer_cast<Diode>(d)->changeTemperature(temperature);
  for (const ComponentPtr& s : findElementType(CurrentSource::static_class()))
    std::static_pointer_cast<CurrentSource>(s)->changeTemperatureAndSuns(Value(temperature), std::nullopt);
}

namespace {
template <class Match, class Stop>
void find_type(const CircuitGroup& g, const Match& match, const Stop& stop, std::vector<ComponentPtr>& out) {
  // Depth first, in child order, and the starting group itself is not tested. A match is not
  // searched further, so a matching group hides matches inside it. The stop test applies to groups
  // that did not match and closes off their whole subtree.
  for (const ComponentPtr& c : g.children()) {
    if (match(*c)) {
      out.push_back(c);
    } else if (auto* sub = dynamic_cast<const CircuitGroup*>(c.get())) {
      if (!stop(*c)) find_type(*sub, match, stop, out);
    }
  }
}
}  // namespace

// Accepts subclasses: asking for Diode also finds forward and reverse diodes.
std::vector<ComponentPtr> CircuitGroup::findElementType(const core::ClassInfo& type,
                                                        const core::ClassInfo* stop_type) const {
  std::vector<ComponentPtr> out;
  find_type(
      *this, [&](const CircuitComponent& c) { return c.class_info().is_subclass_of(type); },
      [&](const CircuitComponent& c) { return stop_type && c.class_info().is_subclass_of(*stop_type); }, out);
  return out;
}

// Compares the class name exactly, so the name of a base class does not find its subclasses,
// unlike the overload that takes a class.
std::vector<ComponentPtr> CircuitGroup::findElementType(const std::string& type_name,
                                                        const std::string* stop_type_name) const {
  std::vector<ComponentPtr> out;
  find_type(
      *this, [&](const CircuitComponent& c) { return c.class_info().qualname == type_name; },
      [&](const CircuitComponent& c) { return stop_type_name && c.class_info().qualname == *stop_type_name; },
      out);
  return out;
}

std::optional<std::string> CircuitGroup::text() const {
  // Above 2000 elements a message is printed and no text is returned. Inside a larger text, a
  // child without text leaves an empty line.
  if (num_circuit_elements_ > 2000) {
    std::cout << "There are too many elements to draw (" << num_circuit_elements_ << ").  I give up!"
              << std::endl;
    return std::nullopt;
  }
  std::string s = connection() + " connection:\n";
  const std::vector<ComponentPtr> kids = children();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kids[i]->is_group()) s += "Subgroup " + std::to_string(i) + ":\n";
    s += kids[i]->text().value_or(std::string()) + "\n";
  }
  return s;
}

// The conversion belongs to the target class: its "from_circuitgroup" function gets this group as
// the first argument and the options as keywords. Both checks come before the call, so an
// unsuitable class gives a readable error.
Value CircuitGroup::as_type(const core::ClassInfo& cls, const Options& options) {
  if (!cls.is_subclass_of(CircuitComponent::static_class()))
    throw core::TypeError(cls.qualname + " is not a CircuitComponent class");
  const Value* conv = cls.find_class_attribute("from_circuitgroup");
  if (!conv || !conv->is_function()) throw core::TypeError(cls.qualname + " does not support conversion");
  core::CallArgs args;
  args.positional.emplace_back(self_group());
  for (const auto& [k, v] : options) args.keywords.set(k, v);
  return conv->as_function()->call(args);
}

// Tiling places the first item at the origin; measuring afterwards with centring moves the whole
// block around it and supplies the new extent.
GroupPtr CircuitGroup::tile_subgroups(std::optional<std::int64_t> rows, std::optional<std::int64_t> cols,
                                      double x_gap, double y_gap, bool turn, bool xflip, bool yflip,
                                      bool col_wise_ordering) {
  const std::vector<ComponentPtr> kids = children();
  tile_elements(kids, rows, cols, x_gap, y_gap, turn, xflip, yflip, col_wise_ordering);
  auto e = get_extent(kids, true);
  fields_.set("extent", e ? Value(doubles_list({(*e)[0], (*e)[1]})) : Value());
  return self_group();
}

// ------------------------------------------------------------------ layout

std::optional<std::array<double, 2>> get_extent(const std::vector<ComponentPtr>& items, bool center) {
  // Joins the outlines of the items, each taken around its location. Two items 10 wide at x = 0
  // and x = 12 span -5 to 17, hence 22 wide; centring subtracts 6 and puts them at -6 and 6. Items
  // without an extent neither count nor move, and a missing location is read as the origin.
  bool any = false;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::vector<ComponentPtr> outlined;
  for (const ComponentPtr& c : items) {
    auto e = pair_field(*c, "extent");
    if (!e) continue;
    auto loc = location_of(*c).value_or(std::array<double, 2>{0, 0});
    const double a = loc[0] - (*e)[0] / 2, b = loc[0] + (*e)[0] / 2;
    const double cy = loc[1] - (*e)[1] / 2, d = loc[1] + (*e)[1] / 2;
    // The first outline sets the bounds. Starting from zeros would draw the origin into the box
    // even when no item covers it.
    if (!any) {
      x0 = a, x1 = b, y0 = cy, y1 = d;
      any = true;
    } else {
      x0 = std::min(x0, a), x1 = std::max(x1, b), y0 = std::min(y0, cy), y1 = std::max(y1, d);
    }
    outlined.push_back(c);
  }
  if (!any) return std::nullopt;
  if (center) {
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    for (const ComponentPtr& c : outlined) {
      auto loc = location_of(*c).value_or(std::array<double, 2>{0, 0});
      c->fields().set("location", location_value(loc[0] - cx, loc[1] - cy));
    }
  }
  return std::array<double, 2>{x1 - x0, y1 - y0};
}

std::array<double, 2> get_circuit_diagram_extent(const std::vector<ComponentPtr>& items,
                                                 const std::string& connection) {
  double w = 0, h = 0;
  const bool series_conn = connection == "series";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Series children are stacked, so heights add up and the widest sets the width; parallel
    // children stand side by side and swap the roles. The gap is added from the second child on,
    // and a child without a diagram size counts as 0 by 0.
    auto e = pair_field(*items[i], "circuit_diagram_extent").value_or(std::array<double, 2>{0, 0});
    if (series_conn) {
      w = std::max(w, e[0]);
      h += e[1] + (i > 0 ? y_spacing : 0.0);
    } else {
      h = std::max(h, e[1]);
      w += e[0] + (i > 0 ? x_spacing : 0.0);
    }
  }
  if (!series_conn) h += 0.2;
  return {w, h};
}

void tile_elements(const std::vector<ComponentPtr>& all_items, std::optional<std::int64_t> rows,
                   std::optional<std::int64_t> cols, double x_gap, double y_gap, bool turn, bool xflip,
                   bool yflip, bool col_wise_ordering) {
  // Items without an extent get no slot, so N may be smaller than the number of items passed.
  std::vector<ComponentPtr> items;
  for (const ComponentPtr& c : all_items)
    if (pair_field(*c, "extent")) items.push_back(c);
  const auto N = static_cast<std::int64_t>(items.size());
  if ((rows && *rows <= 0) || (cols && *cols <= 0))
    throw core::ValueError("tile_elements needs positive rows and cols");
  // Division rounded up: 7 items in 3 columns need (7 + 2) / 3 = 3 rows.
  auto ceil_div = [](std::int64_t a, std::int64_t b) { return (a + b - 1) / b; };
  if (!rows && !cols) rows = 1;
  if (!rows) rows = ceil_div(N, *cols);
  // Without items the quotient is 0, so both counts are held at 1 or more.
  if (!cols) cols = std::max<std::int64_t>(1, ceil_div(N, *rows));
  if (*rows <= 0) rows = 1;

  std::int64_t row = 0, col = 0;
  double rotation = 0, x = 0, y = 0, col_width = 0, row_height = 0;
  for (const ComponentPtr& item : items) {
    const auto e = *pair_field(*item, "extent");
    col_width = std::max(col_width, e[0]);
    row_height = std::max(row_height, e[1]);
    item->fields().set("location", location_value(x, y));
    item->fields().set("rotation", rotation == 0 ? Value(0) : Value(static_cast<std::int64_t>(rotation)));
    if (col_wise_ordering) {
      if (++row < *rows) {
        // After a turn the items are rotated by 180 and the column runs backwards. With 2 rows,
        // height 10 and gap 1, the first column is at y = 0 and 11 and the second, with turn, at
        // 11 and 0. The last item of a column does not advance y, so the next one starts beside
        // it.
        y += rotation == 0 ? e[1] + y_gap : -(e[1] + y_gap);
      } else {
        row = 0;
        ++col;
        // The widest item of the finished column sets the step, then the width starts again for
        // the next column.
        x += col_width + x_gap;
        col_width = 0;
        if (turn)
          rotation = 180 - rotation;  // the next column runs back from where this one ended
        else
          y = 0;
      }
    } else {
      if (++col < *cols) {
        x += rotation == 0 ? e[0] + x_gap : -(e[0] + x_gap);
      } else {
        col = 0;
        ++row;
        // The same scheme with the axes exchanged: the tallest item of the finished row sets the
        // distance to the next.
        y += row_height + y_gap;
        row_height = 0;
        if (turn)
          rotation = 180 - rotation;
        else
          x = 0;
      }
    }
  }
  // Mirroring applies to a plain pair, side by side for xflip and one above the other for yflip. N
  // == 2 also guarantees that the second item exists.
  if (xflip && *cols == 2 && N == 2) items[1]->fields().set("x_mirror", Value(-1));
  if (yflip && *rows == 2 && N == 2) items[1]->fields().set("y_mirror", Value(-1));
}

namespace {
void find_by_field(const CircuitGroup& g, const std::string& field, const Value& wanted,
                   std::vector<ComponentPtr>& out) {
  for (const ComponentPtr& c : g.children()) {
    const Value* v = c->fields().find(field);
    if (v && *v == wanted) out.push_back(c);
    // The search goes on inside a group that matched, unlike find_type(), so nested matches are
    // returned too, the outer one first. An item without the field does not match, even when none
    // is wanted.
    if (auto* sub = dynamic_cast<const CircuitGroup*>(c.get())) find_by_field(*sub, field, wanted, out);
  }
}
}  // namespace

std::vector<ComponentPtr> find_subgroups_by_name(const CircuitGroup& group, const Value& name) {
  std::vector<ComponentPtr> out;
  find_by_field(group, "name", name, out);
  return out;
}

// Groups with this tag are returned as well, whereas removeElementOfTag() takes out single
// elements.
std::vector<ComponentPtr> find_subgroups_by_tag(const CircuitGroup& group, const Value& tag) {
  std::vector<ComponentPtr> out;
  find_by_field(group, "tag", tag, out);
  return out;
}

}  // namespace quarnel
