/*
 * Gives the circuit and measurement classes their drawing operations in the object model, and has
 * the solar-cell fit build drawn dashboards. An operation pairs a parameter list with a body that
 * reads its bound arguments by position, so the order in a list and the indices in its reader must
 * agree. Small converters turn loosely typed values into C++ ones and raise errors that name the
 * argument. load_drawing does the registration once, after loading the modules whose classes it
 * extends; drawing_functions builds its own table on first use.
 */
#include "drawing/drawing_module.hpp"

#include <cmath>

#include "Quarnel/device.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/measurement.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "drawing/cell_map.hpp"
#include "drawing/fit_dashboard.hpp"
#include "drawing/iv_plot.hpp"
#include "drawing/schematic.hpp"
#include "drawing/summary_window.hpp"
#include "drawing/symbols.hpp"

namespace drawing {

using core::BoundArgs;
using core::Object;
using core::Param;
using core::Value;

namespace {

// The empty optional means there is no default at all, whereas opt with Value() does have one, the
// None value.
Param req(std::string name) { return Param{std::move(name), std::nullopt, false}; }
Param opt(std::string name, Value def) { return Param{std::move(name), std::move(def), false}; }

// The body finds its arguments in BoundArgs at the positions they have in params; the object comes
// separately and takes no position.
void add_method(core::ClassInfo& cls, const std::string& name, std::vector<Param> params,
                std::function<Value(Object&, BoundArgs&)> body) {
  core::Method m;
  m.signature.params = std::move(params);
  m.call = std::move(body);
  cls.methods.set(name, std::move(m));
}

// The type test comes before as_double, so a wrong type is reported under the argument's name.
double number(const Value& v, const std::string& what) {
  if (!v.is_number()) throw core::TypeError(what + " must be a number, got " + v.type_name());
  return v.as_double();
}

// None becomes an empty optional, which stays distinct from a given 0.
std::optional<double> opt_number(const Value& v, const std::string& what) {
  if (v.is_none()) return std::nullopt;
  return number(v, what);
}

// None is refused here too, so a caller that allows it, as for colormap, has to test for it first.
std::string text(const Value& v, const std::string& what) {
  if (!v.is_str()) throw core::TypeError(what + " must be a text, got " + v.type_name());
  return v.as_str();
}

// The result refers to the container's own storage, so the value must stay alive and unchanged
// while the items are read.
const std::vector<Value>& items(const Value& v, const std::string& what) {
  if (v.is_list()) return v.as_list()->items;
  if (v.is_tuple()) return v.as_tuple()->items;
  throw core::TypeError(what + " must be a list, got " + v.type_name());
}

// Arrays are read straight as doubles. Lists and tuples are checked item by item, so [1, "a"]
// fails with a message about an item of the argument.
std::vector<double> doubles(const Value& v, const std::string& what) {
  if (v.is_array()) {
    const core::NDArray& a = *v.as_array();
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.get_double(i));
    return out;
  }
  std::vector<double> out;
  for (const Value& x : items(v, what)) out.push_back(number(x, "an item of " + what));
  return out;
}

// Exactly two numbers are needed, and their order is kept as given: (5, 1) stays 5, 1.
std::optional<std::array<double, 2>> opt_pair(const Value& v, const std::string& what) {
  if (v.is_none()) return std::nullopt;
  const auto xs = doubles(v, what);
  if (xs.size() != 2) throw core::ValueError(what + " must hold two numbers, got " + core::repr(v));
  return std::array<double, 2>{xs[0], xs[1]};
}

// Casting to a reference throws std::bad_cast on an object of another type, so callers have no
// null to test for.
template <class T>
T& as(Object& o) {
  return dynamic_cast<T&>(o);
}

// One list serves both the group methods and the free draw_cells. cell_map_options reads it by
// position, so a new option has to be added in both places at the same position.
const std::vector<Param>& cell_map_params() {
  static const std::vector<Param> p{opt("display", true),        opt("show_names", false),
                                    opt("colour_bar", false),    opt("colour_what", "Vint"),
                                    opt("show_module_names", false), opt("fontsize", 9),
                                    opt("min_value", Value()),   opt("max_value", Value()),
                                    opt("title", "Cells Layout"), opt("colormap", Value())};
  return p;
}

// Options from the arguments bound to cell_map_params, starting at `first`.
CellMapOptions cell_map_options(const BoundArgs& a, std::size_t first) {
  // The methods pass first = 0 and find the title at a[8]; the free draw_cells has the device at
  // a[0], passes first = 1 and finds the title at a[9].
  CellMapOptions o;
  o.display = a[first + 0].truthy();
  o.show_names = a[first + 1].truthy();
  o.colour_bar = a[first + 2].truthy();
  o.colour_what = text(a[first + 3], "colour_what");
  o.show_module_names = a[first + 4].truthy();
  o.fontsize = number(a[first + 5], "fontsize");
  o.min_value = opt_number(a[first + 6], "min_value");
  o.max_value = opt_number(a[first + 7], "max_value");
  o.title = text(a[first + 8], "title");
  // With None the colour map that CellMapOptions starts with stays.
  if (!a[first + 9].is_none()) o.colormap = text(a[first + 9], "colormap");
  return o;
}

// Registered under both draw_cells and draw_modules, with the parameters of cell_map_params from
// index 0 on.
Value draw_cells_method(Object& o, BoundArgs& a) {
  return cell_map_value(draw_cells(as<quarnel::CircuitGroup>(o), cell_map_options(a, 0)));
}

// schematic_options reads these by index, so an entry put in the middle shifts every index after
// it.
std::vector<Param> schematic_params() {
  return {opt("x", 0),
          opt("y", 0),
          opt("display_value", false),
          opt("title", "Model"),
          opt("linewidth", 1.5),
          opt("animate", false),
          opt("V_sweep_frames", Value()),
          opt("split_screen_with_IV", false),
          opt("current_flow_log10_range", 4),
          opt("area_multiplier", 1),
          opt("fontsize", 6),
          opt("ax2_width", 0.5),
          opt("ax2_xlim", Value()),
          opt("ax2_ylim", Value()),
          opt("figsize", Value()),
          opt("operating_point_size", 20),
          opt("max_electron_size", 0.05)};
}

// Index n here is entry n of schematic_params: a[3] is the title, a[16] max_electron_size.
SchematicOptions schematic_options(const BoundArgs& a) {
  SchematicOptions o;
  o.x = number(a[0], "x");
  o.y = number(a[1], "y");
  o.display_value = a[2].truthy();
  o.title = text(a[3], "title");
  o.linewidth = number(a[4], "linewidth");
  o.animate = a[5].truthy();
  // None leaves the sweep frames as SchematicOptions initialises them, instead of passing a list.
  if (!a[6].is_none()) o.V_sweep_frames = doubles(a[6], "V_sweep_frames");
  o.split_screen_with_IV = a[7].truthy();
  o.current_flow_log10_range = number(a[8], "current_flow_log10_range");
  o.area_multiplier = number(a[9], "area_multiplier");
  o.fontsize = number(a[10], "fontsize");
  o.ax2_width = number(a[11], "ax2_width");
  o.ax2_xlim = opt_pair(a[12], "ax2_xlim");
  o.ax2_ylim = opt_pair(a[13], "ax2_ylim");
  o.figsize = opt_pair(a[14], "figsize");
  o.operating_point_size = number(a[15], "operating_point_size");
  o.max_electron_size = number(a[16], "max_electron_size");
  return o;
}

// The solar-cell fit's dashboards are drawn ones from now on.
void install_fit_dashboards() {
  quarnel::FitDashboardFactory f;
  // Rebuilds the plan as a drawn dashboard, panel by panel and in the plan's order.
  f.make_dashboard = [](const quarnel::PlainFitDashboard& plan) -> std::shared_ptr<quarnel::FitDashboardLink> {
    auto d = std::make_shared<Fit_Dashboard>(plan.nrows, plan.ncols, plan.save_file_name);
    for (const auto& p : plan.plot_what()) {
      if (p.plot_type == "error") continue;  // the dashboard starts with its own
      Dashboard_Panel panel;
      panel.which_axs = p.which_axs;
      panel.measurement_type = measurement_class_named(p.measurement_type);
      // An empty text in the plan means not given, so the panel keeps its initial value; the same
      // goes for x_axis and title below.
      if (!p.key_parameter.empty()) panel.key_parameter = p.key_parameter;
      panel.measurement_condition = p.measurement_condition;
      panel.plot_type = p.plot_type;
      if (!p.x_axis.empty()) panel.x_axis = p.x_axis;
      if (!p.title.empty()) panel.title = p.title;
      panel.plot_style_parameters = p.plot_style_parameters;
      d->define_plot_what(panel);
    }
    return d;
  };
  f.make_interactive = [](const quarnel::DevicePtr& model, const quarnel::FitParametersPtr& parameters,
                          const std::shared_ptr<quarnel::FitDashboardLink>& dashboard) -> core::ObjectPtr {
    // A null link, or one that is not a Fit_Dashboard, gives a null pointer here, and that is
    // passed on. The pointer owns nothing.
    const auto* ref = dynamic_cast<const Fit_Dashboard*>(dashboard.get());
    return std::make_shared<Interactive_Fit_Dashboard>(Value(model), parameters, std::nullopt, std::nullopt, ref);
  };
  quarnel::set_fit_dashboard_factory(std::move(f));
}

}  // namespace

void load_drawing() {
  // Set to true only at the very end, so a call that throws part way leaves it false and the next
  // call runs the whole registration again.
  static bool loaded = false;
  if (loaded) return;
  // These come first so that the classes are set up before their empty plot and show are replaced
  // below.
  quarnel::load_device();
  quarnel::load_device_analysis();
  quarnel::load_measurement();

  auto& component = quarnel::CircuitComponent::static_class();
  add_method(component, "plot",
             {opt("fourth_quadrant", true), opt("show_IV_parameters", true), opt("title", "I-V Curve"),
              opt("show_solver_summary", false)},
             [](Object& o, BoundArgs& a) {
               plot(as<quarnel::CircuitComponent>(o), a[0].truthy(), a[1].truthy(), text(a[2], "title"),
                    a[3].truthy());
               return Value();
             });
  add_method(component, "show", {}, [](Object& o, BoundArgs&) {
    show(as<quarnel::CircuitComponent>(o));
    return Value();
  });

  auto& element = quarnel::CircuitElement::static_class();
  // Only ax decides the outcome: None returns at once, anything else is a TypeError.
  add_method(element, "draw",
             {opt("ax", Value()), opt("x", 0), opt("y", 0), opt("colour", "black"), opt("fontsize", 6),
              opt("linewidth", 1.5), opt("display_value", false)},
             [](Object& o, BoundArgs& a) {
               (void)o;
               if (a[0].is_none()) return Value();  // no panel: nothing to draw
               // Panels live in the program only; a statement cannot hand one over.
               throw core::TypeError("ax must be None: a panel cannot be given from outside the program, got " +
                                     a[0].type_name());
             });

  auto& group = quarnel::CircuitGroup::static_class();
  add_method(group, "draw", schematic_params(), [](Object& o, BoundArgs& a) {
    // draw takes a shared pointer rather than a reference. shared_from_this needs an object
    // already held by a shared_ptr and throws std::bad_weak_ptr otherwise.
    auto g = std::dynamic_pointer_cast<quarnel::CircuitGroup>(o.shared_from_this());
    draw(g, schematic_options(a));
    return Value();
  });
  add_method(group, "draw_cells", cell_map_params(), &draw_cells_method);
  add_method(group, "draw_modules", cell_map_params(), &draw_cells_method);
  add_method(group, "show_solver_summary", {opt("fig", Value())}, [](Object& o, BoundArgs& a) {
    auto& g = as<quarnel::CircuitGroup>(o);
    if (a[0].is_none()) {
      show_solver_summary(g);
      return Value();
    }
    // A figure is named by its registry name ("IV").
    const std::string name = text(a[0], "fig");
    // find_figure does not create figures, so a misspelt name ends in the ValueError below instead
    // of a blank new figure.
    FigurePtr fig = find_figure(name);
    if (!fig) throw core::ValueError("there is no figure named " + core::repr(name));
    show_solver_summary(g, fig);
    return Value();
  });
  // Records draw themselves now that figures can be made.
  auto& record = quarnel::Measurement::static_class();
  add_method(record, "plot", {}, [](Object& o, BoundArgs&) {
    plot_record(as<quarnel::Measurement>(o));
    return Value();
  });
  core::Method plot_func;
  // Accepting whatever keywords are given lets such calls get as far as the body and its
  // explanation.
  plot_func.signature.any_keywords = true;
  plot_func.call = [](Object&, BoundArgs&) -> Value {
    throw core::TypeError("plot_func draws on a panel, which cannot be given from outside the program");
  };
  record.methods.set("plot_func", std::move(plot_func));

  install_fit_dashboards();
  loaded = true;
}

const core::OrderedMap<core::FunctionPtr>& drawing_functions() {
  // Built by the lambda on the first call and kept until the program ends, so callers may hold on
  // to the reference.
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    core::Signature s;
    // The device takes position 0 and moves the ten cell map options to positions 1 to 10.
    s.params = {req("device")};
    for (const Param& p : cell_map_params()) s.params.push_back(p);
    t.set("draw_cells", std::make_shared<core::Function>("draw_cells", std::move(s), [](BoundArgs& a) {
            // Options are converted before the device is looked at, so with both wrong the
            // option's error is the one raised.
            const CellMapOptions o = cell_map_options(a, 1);
            if (auto g = a[0].object_as<quarnel::CircuitGroup>()) return cell_map_value(draw_cells(*g, o));
            if (a[0].is_list() || a[0].is_tuple()) {
              std::vector<quarnel::ComponentPtr> devices;
              // One item that is not a circuit component fails the whole call before anything is
              // drawn; an empty list goes on as an empty vector.
              for (const Value& v : items(a[0], "device")) {
                auto c = v.object_as<quarnel::CircuitComponent>();
                if (!c) throw core::TypeError("draw_cells needs circuit groups, got " + v.type_name());
                devices.push_back(c);
              }
              return cell_map_value(draw_cells(devices, o));
            }
            throw core::TypeError("draw_cells needs a circuit group or a list of them, got " + a[0].type_name());
          }));
    return t;
  }();
  return table;
}

}  // namespace drawing
