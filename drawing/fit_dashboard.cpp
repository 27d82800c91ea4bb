/*
 * Draws measured and simulated records on a grid of panels, to follow a fit round by round, and
 * lets a user tune the fit parameters by hand with sliders. A dashboard keeps a list of panel
 * descriptions; each redraw clears the panels and replays that list through draw_panel, which
 * picks the matching records and turns them into curves or scatters. The plain dashboard then
 * shows the figure in a window and can write it to a numbered image. The interactive one reads its
 * sliders, writes the values into the fit parameters, simulates again and then redraws. The figure
 * has to exist before panels can be drawn, and the sliders can be read just while the interactive
 * dashboard is open. The class descriptions at the end of each part expose both dashboards to
 * statements by name.
 */
#include "drawing/fit_dashboard.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "drawing/windows.hpp"

namespace drawing {

using core::BoundArgs;
using core::Object;
using core::Param;
using core::Value;

namespace {

// No default at all, which differs from opt with an empty Value: there the argument may be left
// out and arrives as None.
Param req(std::string name) { return Param{std::move(name), std::nullopt, false}; }
Param opt(std::string name, Value def) { return Param{std::move(name), std::move(def), false}; }

// The body finds its arguments by position, in the order of params, so reordering the parameters
// of a method means renumbering the a[...] in its body.
void add_method(core::ClassInfo& cls, const std::string& name, std::vector<Param> params,
                std::function<Value(Object&, BoundArgs&)> body) {
  core::Method m;
  m.signature.params = std::move(params);
  m.call = std::move(body);
  cls.methods.set(name, std::move(m));
}

// Gives the field a getter and leaves the other slot of core::Field empty.
void add_field(core::ClassInfo& cls, const std::string& name, std::function<Value(const Object&)> get) {
  cls.fields.set(name, core::Field{std::move(get), {}});
}

// The cast is to a reference, so an object of another class raises std::bad_cast instead of giving
// a null.
template <class T>
const T& as(const Object& o) {
  return dynamic_cast<const T&>(o);
}
template <class T>
T& as(Object& o) {
  return dynamic_cast<T&>(o);
}

Value optional_int(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }

Value doubles_value(const std::vector<double>& xs) {
  std::vector<Value> items(xs.begin(), xs.end());
  return Value(core::make_list(std::move(items)));
}

// Does no conversion: a floating value is refused even when it is whole, such as 2.0.
std::int64_t whole_number(const Value& v, const std::string& what) {
  if (!v.is_int()) throw core::TypeError(what + " must be a whole number, got " + v.type_name());
  return v.as_int();
}

void check_text_or_none(const Value& v, const std::string& what) {
  if (!v.is_none() && !v.is_str()) throw core::TypeError(what + " must be a text or None, got " + v.type_name());
}

void check_map_or_none(const Value& v, const std::string& what) {
  if (!v.is_none() && !v.is_dict()) throw core::TypeError(what + " must be a map or None, got " + v.type_name());
}

// A measurement class named by a statement (none: every class).
const core::ClassInfo* measurement_class(const Value& v) {
  if (v.is_none()) return nullptr;
  if (!v.is_str()) throw core::TypeError("measurement_type must name a measurement class, got " + v.type_name());
  return measurement_class_named(v.as_str());
}

}  // namespace

// Compares the exact class name. An empty name gives null, which stands for every class just as
// None does in measurement_class; an unknown name is an error, not a null.
const core::ClassInfo* measurement_class_named(const std::string& name) {
  if (name.empty()) return nullptr;
  for (const core::ClassInfo* c :
       {static_cast<const core::ClassInfo*>(&quarnel::Measurement::static_class()),
        static_cast<const core::ClassInfo*>(&quarnel::IV_measurement::static_class()),
        static_cast<const core::ClassInfo*>(&quarnel::Light_IV_measurement::static_class()),
        static_cast<const core::ClassInfo*>(&quarnel::Dark_IV_measurement::static_class()),
        static_cast<const core::ClassInfo*>(&quarnel::Suns_Voc_measurement::static_class())})
    if (c->qualname == name) return c;
  throw core::ValueError("no measurement class named " + core::repr(name));
}

namespace {

// Takes the wide integer so that a zero or negative count is reported as given, before make_figure
// narrows it to int.
void check_grid_size(std::int64_t n, const char* what) {
  if (n < 1)
    throw core::ValueError(std::string("a fit dashboard needs at least one panel ") + what + ", got " +
                           std::to_string(n));
}

}  // namespace

// ================================================================== Fit_Dashboard

namespace {

constexpr double kFont = 6;  // every text of a dashboard panel
const Colour kGray{0.5, 0.5, 0.5, 1};

// The colour of a style map ("color" or "c"), else the given one.
Colour style_colour(const core::OrderedMap<Value>& style, const Colour& fallback) {
  // The order matters: with both keys present "color" wins and "c" is not looked at.
  for (const char* key : {"color", "c"})
    if (const Value* v = style.find(key)) {
      if (!v->is_str()) throw core::TypeError(std::string("the style entry '") + key + "' must be a colour name");
      return parse_colour(v->as_str());
    }
  return fallback;
}

double style_size(const core::OrderedMap<Value>& style, double fallback) {
  if (const Value* v = style.find("s")) {
    if (!v->is_number()) throw core::TypeError("the style entry 's' must be a number");
    return v->as_double();
  }
  return fallback;
}

// Flattens a value to numbers: null gives an empty vector, a single number a vector of one, and a
// list or tuple its numeric items. Items that are not numbers are dropped, so the result can be
// shorter than the list; draw_panel therefore compares lengths before it pairs two of these
// vectors.
std::vector<double> numbers_of(const Value* v) {
  std::vector<double> out;
  if (!v) return out;
  const std::vector<Value>* items = v->is_list() ? &v->as_list()->items : v->is_tuple() ? &v->as_tuple()->items : nullptr;
  if (!items) {
    if (v->is_number()) out.push_back(v->as_double());
    return out;
  }
  for (const Value& x : *items)
    if (x.is_number()) out.push_back(x.as_double());
  return out;
}

// Needs a two-dimensional table. get_double takes a flat index, row after row: in a table of 5
// columns, row 2 column 1 is element 11.
std::vector<double> row_of(const core::NDArray& t, std::size_t r) {
  const std::size_t cols = t.shape()[1];
  std::vector<double> out(cols);
  for (std::size_t c = 0; c < cols; ++c) out[c] = t.get_double(r * cols + c);
  return out;
}

// A record matches a panel's conditions when it holds each of them with an
// equal value.
bool conditions_hold(const quarnel::Measurement& m, const core::OrderedMap<Value>& wanted) {
  // An empty map of conditions is met by every record. A condition the record lacks counts as a
  // mismatch, not as an error.
  for (const auto& [key, value] : wanted) {
    const auto have = m.condition(key);
    if (!have || !(*have == value)) return false;
  }
  return true;
}

}  // namespace

// Row 0 of the table is the voltage; what the other rows mean depends on the class of the record.
// Labels and limits of the panel are overwritten at each call, so several records drawn on one
// panel should be of the same kind. The colour argument must be a valid colour name even when the
// style brings its own, since it is parsed first.
void plot_measurement(const quarnel::Measurement& m, const core::NDArray& t, Axes& ax, const std::string& colour,
                      const std::optional<std::string>& title, const core::OrderedMap<Value>& style,
                      double linewidth, double fontsize) {
  if (t.ndim() != 2 || t.shape()[0] < 2 || t.shape()[1] < 1)
    throw core::ValueError("a measurement table to plot must have at least two rows");
  std::vector<double> x, y;
  std::string xlabel = "Voltage (V)", ylabel = "Current (A)";
  // Such a table holds the voltages and then two blocks of n rows each. With 7 rows n is 3: rows 1
  // to 3 are the first block, labelled Suns, and rows 4 to 6 the second, labelled current.
  if (dynamic_cast<const quarnel::Suns_Voc_measurement*>(&m)) {
    const std::size_t rows = t.shape()[0], cols = t.shape()[1];
    const std::size_t n = (rows - 1) / 2;
    // The largest value of each column over the n rows from `first`. std::max keeps its first
    // argument when the comparison with a NaN fails, so NaN cells are passed over.
    auto column_max = [&](std::size_t first) {
      std::vector<double> out(cols, -std::numeric_limits<double>::infinity());
      for (std::size_t r = first; r < first + n && r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[c] = std::max(out[c], t.get_double(r * cols + c));
      return out;
    };
    std::vector<double> top = column_max(1 + n);
    ylabel = "log10(Current(A))";
    // A NaN in the first cell of the second block marks the currents as absent, and the curve
    // falls back to the first block. Testing n first keeps the index (1 + n) * cols inside the
    // table.
    if (n == 0 || top.empty() || std::isnan(t.get_double((1 + n) * cols))) {
      top = column_max(1);
      ylabel = "log10(Suns)";
    }
    x = row_of(t, 0);
    for (double v : top) y.push_back(std::log10(v));
    xlabel = "Voc (V)";
  } else {
    x = row_of(t, 0);
    y = row_of(t, 1);
    if (dynamic_cast<const quarnel::Dark_IV_measurement*>(&m)) {
      // Only the window from the base point to 0.2 V above it.
      const auto bp = m.condition("base_point");
      // The window hangs on this condition, so a record without a numeric one stops the drawing
      // instead of being shown whole.
      if (!bp || !bp->is_number()) throw core::ValueError("a dark I-V record needs its condition base_point");
      const double lo = bp->as_double(), hi = lo + 0.2;
      std::vector<double> wx, wy;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] >= lo && x[i] <= hi) {
          wx.push_back(x[i]);
          wy.push_back(y[i]);
        }
      // The measured points serve when at least two lie in the window and the last is more than
      // 0.05 V above the first. With a base point of 0.5 the window is 0.5 to 0.7 V: points at
      // 0.5, 0.6 and 0.7 are drawn as they are.
      if (wx.size() >= 2 && wx.back() - wx.front() > 0.05) {
        x = std::move(wx);
        y = std::move(wy);
      } else {
        // Too few points, or points too close together, would leave a stub of a curve. A straight
        // line between the values interpolated at the two ends of the window takes their place.
        const std::vector<double> ends{lo, hi};
        std::vector<double> at;
        for (double v : ends) at.push_back(core::interp(v, x, y));
        x = ends;
        y = at;
      }
    }
  }
  // Of the style map just the colour is used here; the line width comes from the argument.
  ax.plot(x, y, style_colour(style, parse_colour(colour)), linewidth);
  ax.set_xlabel(xlabel, fontsize);
  ax.set_ylabel(ylabel, fontsize);
  if (title) ax.set_title(*title, fontsize);
}

// new_figure replaces an earlier figure of the same name, so curves of successive calls do not
// pile up. Measured data are blue and simulated data red, on one panel.
FigurePtr plot_record(const quarnel::Measurement& record) {
  FigurePtr fig = new_figure("Measurement");
  fig->set_window_title("Measurement");
  fig->set_tight_layout();
  Axes& ax = fig->add_subplot(1, 1, 0);
  plot_measurement(record, record.measurement_data(), ax, "blue", std::nullopt, {}, 1.5, 10);
  if (record.has_simulated_data())
    plot_measurement(record, record.simulated_data(), ax, "red", std::nullopt, {}, 1.5, 10);
  show_and_wait({fig});
  return fig;
}

// RMS_errors is held by shared pointer and read again at every redraw, so values added by its
// other owners appear without telling the dashboard.
Fit_Dashboard::Fit_Dashboard(std::int64_t nrows, std::int64_t ncols, std::optional<std::string> save_file_name,
                             std::optional<quarnel::MeasurementList> measurements,
                             std::shared_ptr<std::vector<double>> RMS_errors)
    : nrows_(nrows),
      ncols_(ncols),
      save_file_name_(std::move(save_file_name)),
      measurements_(std::move(measurements)),
      RMS_errors_(std::move(RMS_errors)) {
  // Both checks come before make_figure, which creates the grid from these numbers.
  check_grid_size(nrows, "row");
  check_grid_size(ncols, "column");
  make_figure();
  // The panel of the RMS history opens the panel list.
  Dashboard_Panel error;
  // This entry takes panel 0, so the first panel defined later without a number lands on panel 1.
  error.which_axs = 0;
  error.plot_type = "error";
  define_plot_what(error);
}

// For the interactive dashboard, which may be built without a grid. It makes no figure and adds no
// error panel; open() checks the grid and makes the figure later.
Fit_Dashboard::Fit_Dashboard(Unchecked, std::optional<std::int64_t> nrows, std::optional<std::int64_t> ncols)
    : nrows_(nrows), ncols_(ncols) {}

// Both grid sizes must be set. The window of the old figure is closed first, and panels_ has to be
// refilled with the new figure, because the figure owns its panels and the old pointers end with
// it.
void Fit_Dashboard::make_figure() {
  if (figure_) {
    close_figure_window(figure_);
  }
  figure_ = std::make_shared<Figure>(6.0, 5.0, 100.0);
  figure_->set_window_title("Fit Dashboard");
  figure_->set_tight_layout();
  panels_ = figure_->subplots(static_cast<int>(*nrows_), static_cast<int>(*ncols_));
  // Panels start hidden and draw_panel shows those that get data, so unused cells of the grid stay
  // blank.
  for (Axes* a : panels_) a->set_visible(false);
}

// Works on a copy, which gets its panel number before it is stored; every stored entry thus has
// one, and the default can build on the last. After an entry for panel 3 the next default is 4. On
// a 2 x 3 grid the numbers 0 to 5 pass and 6 is refused, with the list left as it was. Without a
// grid there is no upper or lower check.
void Fit_Dashboard::define_plot_what(const Dashboard_Panel& panel) {
  Dashboard_Panel p = panel;
  if (!p.which_axs) p.which_axs = plot_what_->empty() ? 0 : *plot_what_->back().which_axs + 1;
  if (nrows_ && ncols_ && (*p.which_axs < 0 || *p.which_axs >= *nrows_ * *ncols_))
    throw core::ValueError("no panel " + std::to_string(*p.which_axs) + " on a dashboard of " +
                           std::to_string(*nrows_) + " x " + std::to_string(*ncols_) + " panels");
  plot_what_->push_back(std::move(p));
}

void Fit_Dashboard::prep_plot() {
  if (!figure_) throw core::RuntimeError("the dashboard has no panels to draw on");
  // All panels are cleared before the first is drawn, since two entries may name the same panel;
  // clearing inside draw_panel would wipe the first of them.
  for (Axes* a : panels_) a->clear();
  for (const Dashboard_Panel& p : *plot_what_) draw_panel(p);
}

// Draws one entry of the list. A return before set_visible leaves the panel as hidden as it was,
// which is how entries without data stay off the figure. The panel number goes through at(), so
// one beyond the grid throws instead of reading past the end.
void Fit_Dashboard::draw_panel(const Dashboard_Panel& p) {
  Axes& ax = *panels_.at(static_cast<std::size_t>(*p.which_axs));
  ax.set_tick_fontsize(kFont);
  const core::OrderedMap<Value> style = convert_scatter_valid_kwargs(p.plot_style_parameters);
  if (p.plot_type == "error") {
    if (!RMS_errors_) return;
    ax.set_visible(true);
    std::vector<double> i, e;
    // The index in the history is the iteration: errors 1, 0.1 and 0.01 become the points (0, 0),
    // (1, -1) and (2, -2).
    for (std::size_t k = 0; k < RMS_errors_->size(); ++k) {
      i.push_back(static_cast<double>(k));
      e.push_back(std::log10((*RMS_errors_)[k]));
    }
    ax.scatter(i, e, style_colour(style, default_line_colour()), 3);
    ax.set_title("RMS_error", kFont);
    ax.set_xlabel("Iteration", kFont);
    ax.set_ylabel("log10(Error)", kFont);
    return;
  }
  if (!measurements_) return;
  quarnel::MeasurementSelection selection;
  selection.measurement_class = p.measurement_type;
  if (p.plot_type == "overlap_curves") {
    // Reads just "color" and settles for black. A style that has only "c" still takes effect,
    // because plot_measurement receives the style as well and looks there first.
    const std::string colour = [&] {
      const Value* c = p.plot_style_parameters.find("color");
      return c && c->is_str() ? c->as_str() : std::string("black");
    }();
    for (const quarnel::MeasurementPtr& m : *measurements_) {
      if (!selection.selects(*m) || !conditions_hold(*m, p.measurement_condition)) continue;
      ax.set_visible(true);
      // The empty style keeps the measured curve gray whatever the panel's style says; the style
      // applies to the simulated curve alone.
      plot_measurement(*m, m->measurement_data(), ax, "gray", p.title, {});
      if (m->has_simulated_data()) plot_measurement(*m, m->simulated_data(), ax, colour, p.title, p.plot_style_parameters);
    }
    // Needed besides the title passed above, which is set only if a record matched.
    if (p.title) ax.set_title(*p.title, kFont);
    return;
  }
  // The remaining plot types compare values of one key parameter and have nothing to show without
  // it.
  if (!p.key_parameter) return;
  // Names and values of the conditions are collected in the same order, as the values must line up
  // with the categories handed to the grouping.
  std::vector<std::string> categories;
  std::vector<Value> key{Value(*p.key_parameter)};
  for (const auto& [name, value] : p.measurement_condition) {
    categories.push_back(name);
    key.push_back(value);
  }
  // Records without the x-axis condition have no place on the panel: they are
  // left out of it rather than stopping the redraw (and with it the fit).
  quarnel::MeasurementList records;
  for (const quarnel::MeasurementPtr& m : *measurements_)
    if (!p.x_axis || m->condition(*p.x_axis)) records.push_back(m);
  const quarnel::MeasurementGroups groups =
      quarnel::get_measurements_groups(records, selection, categories, p.x_axis, true);
  // The form of the key depends on the conditions: without them it is the parameter name itself,
  // such as "Voc"; with one condition of value 25 it is the tuple ("Voc", 25).
  const Value group_key = categories.empty() ? Value(*p.key_parameter) : Value(core::make_tuple(key));
  const Value* measured_v = groups.measured->find(group_key);
  if (!measured_v) return;
  ax.set_visible(true);
  const std::vector<double> measured = numbers_of(measured_v);
  const std::vector<double> simulated = numbers_of(groups.simulated->find(group_key));
  const Colour colour = style_colour(style, default_line_colour());
  const double size = style_size(style, 3);
  if (p.plot_type == "exp_vs_sim") {
    // Plotting the measured values against themselves gives the line y = x, so a point's height
    // above or below it is the error of the simulation.
    ax.plot(measured, measured, kGray, 0.5);
    // Points are paired by position, so with differing lengths, as when there are no simulated
    // values, just the line is drawn.
    if (simulated.size() == measured.size()) ax.scatter(measured, simulated, colour, size);
    ax.set_xlabel(*p.key_parameter + "(exp)", kFont);
    ax.set_ylabel(*p.key_parameter + "(sim)", kFont);
  } else if (p.plot_type == "overlap_key_parameter") {
    if (!groups.x_axis) throw core::ValueError("an \"overlap_key_parameter\" panel needs an x_axis");
    const std::vector<double> x = numbers_of(groups.x_axis->find(group_key));
    if (x.size() != measured.size())
      throw core::ValueError("the records of an \"overlap_key_parameter\" panel need their condition " +
                             core::repr(p.x_axis.value_or("")));
    ax.scatter(x, measured, kGray, 3);
    // Simulated values join the plot and the y range only if there is one for each x.
    const bool with_sim = x.size() == simulated.size();
    if (with_sim) ax.scatter(x, simulated, colour, size);
    // The y range: the spread of the values with a 5 % margin, at least 0.1 %
    // of their mean on either side.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // Widens lo and hi by one series. Values 10 and 12 have spread 2 and mean 11, so the
    // candidates 9.9, 12.1, 10.989 and 11.011 give 9.9 to 12.1. A constant 5 has no spread and
    // gets 4.995 to 5.005 from the mean. Taking the minimum and maximum of all four also covers a
    // negative mean, where 1.001 times the mean is the lower one.
    auto take = [&](const std::vector<double>& v) {
      if (v.empty()) return;
      const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
      double mean = 0;
      for (double d : v) mean += d;
      mean /= static_cast<double>(v.size());
      const double spread = *mx - *mn;
      for (double q : {*mn - 0.05 * spread, *mx + 0.05 * spread, 0.999 * mean, 1.001 * mean}) {
        lo = std::min(lo, q);
        hi = std::max(hi, q);
      }
    };
    take(measured);
    if (with_sim) take(simulated);
    // False when nothing was taken (lo is still infinite) or when all values are zero; the limits
    // then stay automatic.
    if (lo < hi) ax.set_ylim(lo, hi);
    ax.set_xlabel(*p.x_axis, kFont);
    ax.set_ylabel(*p.key_parameter, kFont);
  }
  if (p.title) ax.set_title(*p.title, kFont);
}

// Rounds count from 0, so the number is one less than the length of the history: three errors and
// the name "out/fit" give "out/fit_fit_round_2.jpg". The count is signed so that an empty or
// absent history gives -1 instead of wrapping round.
std::optional<std::string> Fit_Dashboard::image_path() const {
  if (!save_file_name_) return std::nullopt;
  const long long n = RMS_errors_ ? static_cast<long long>(RMS_errors_->size()) : 0;
  return *save_file_name_ + "_fit_round_" + std::to_string(n - 1) + ".jpg";
}

// Shows and saves what prep_plot has drawn. A headless run skips the window but still writes the
// image.
void Fit_Dashboard::plt_plot() {
  if (!figure_) return;
  if (!headless()) {
    // The window opens at the first redraw and is refreshed at every later one.
    FigureWindow& w = figure_window(figure_);
    w.refresh();
    TkSession::get().pump(1);
  }
  if (const auto path = image_path()) {
    const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    // A bare file name has an empty parent path, and then there is no directory to make.
    if (!parent.empty()) std::filesystem::create_directories(parent);
    // At 300 dpi the figure of 6 x 5 inches becomes 1800 x 1500 pixels.
    figure_->save(*path, 300);
  }
  if (!headless()) TkSession::get().pump(100);
}

void Fit_Dashboard::plot() {
  prep_plot();
  plt_plot();
}

// Must swallow whatever closing the window throws: an exception leaving a noexcept function ends
// the program.
void Fit_Dashboard::close() noexcept {
  try {
    if (figure_) close_figure_window(figure_);
  } catch (...) {
  }
}

// Built once, at the first call, and kept until the program ends, so the reference and pointers to
// it stay valid. The getters and bodies receive the object at each call and hold none themselves.
const core::ClassInfo& Fit_Dashboard::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "drawing.fit_dashboard";
    c.qualname = "Fit_Dashboard";
    add_field(c, "nrows", [](const Object& o) { return optional_int(as<Fit_Dashboard>(o).nrows()); });
    add_field(c, "ncols", [](const Object& o) { return optional_int(as<Fit_Dashboard>(o).ncols()); });
    add_field(c, "measurements", [](const Object& o) {
      const auto& m = as<Fit_Dashboard>(o).measurements();
      return m ? Value(quarnel::to_list(*m)) : Value();
    });
    add_field(c, "RMS_errors", [](const Object& o) {
      const auto h = as<Fit_Dashboard>(o).RMS_errors();
      return h ? doubles_value(*h) : Value();  // a copy of the history
    });
    add_field(c, "save_file_name", [](const Object& o) {
      const auto& f = as<Fit_Dashboard>(o).save_file_name();
      return f ? Value(*f) : Value();
    });

    add_method(c, "define_plot_what",
               {opt("which_axs", Value()), opt("measurement_type", Value()), opt("key_parameter", Value()),
                opt("measurement_condition", Value()), opt("plot_type", "exp_vs_sim"), opt("x_axis", Value()),
                opt("title", Value()), opt("plot_style_parameters", Value())},
               [](Object& o, BoundArgs& a) {
                 // These checks precede the building of the panel, and the panel joins the list
                 // last, so a wrong argument leaves the dashboard unchanged. The measurement type
                 // is checked by measurement_class below.
                 if (!a[0].is_none()) whole_number(a[0], "which_axs");
                 check_text_or_none(a[2], "key_parameter");
                 check_map_or_none(a[3], "measurement_condition");
                 if (!a[4].is_str()) throw core::TypeError("plot_type must be a text, got " + a[4].type_name());
                 check_text_or_none(a[5], "x_axis");
                 check_text_or_none(a[6], "title");
                 check_map_or_none(a[7], "plot_style_parameters");
                 Dashboard_Panel p;
                 if (!a[0].is_none()) p.which_axs = whole_number(a[0], "which_axs");
                 p.measurement_type = measurement_class(a[1]);
                 if (a[2].is_str()) p.key_parameter = a[2].as_str();
                 if (a[3].is_dict())
                   for (const auto& [k, v] : a[3].as_dict()->entries) p.measurement_condition.set(core::str(k), v);
                 p.plot_type = a[4].as_str();
                 if (a[5].is_str()) p.x_axis = a[5].as_str();
                 if (a[6].is_str()) p.title = a[6].as_str();
                 if (a[7].is_dict())
                   for (const auto& [k, v] : a[7].as_dict()->entries) p.plot_style_parameters.set(core::str(k), v);
                 as<Fit_Dashboard>(o).define_plot_what(p);
                 return Value();
               });
    add_method(c, "plot", {}, [](Object& o, BoundArgs&) {
      as<Fit_Dashboard>(o).plot();
      return Value();
    });
    add_method(c, "prep_plot", {}, [](Object& o, BoundArgs&) {
      as<Fit_Dashboard>(o).prep_plot();
      return Value();
    });
    add_method(c, "plt_plot", {}, [](Object& o, BoundArgs&) {
      as<Fit_Dashboard>(o).plt_plot();
      return Value();
    });
    add_method(c, "close", {}, [](Object& o, BoundArgs&) {
      as<Fit_Dashboard>(o).close();
      return Value();
    });
    return c;
  }();
  return info;
}

// Drops unknown keys silently and keeps the rest in their order. Accepting a key does not mean it
// is drawn: draw_panel takes just the colour and "s" from the result.
core::OrderedMap<Value> convert_scatter_valid_kwargs(const core::OrderedMap<Value>& style) {
  static const char* const accepted[] = {"color", "c", "s", "alpha", "marker", "label",
                                         "edgecolor", "edgecolors", "linewidths", "zorder"};
  core::OrderedMap<Value> out;
  for (const auto& [key, value] : style)
    for (const char* a : accepted)
      if (key == a) out.set(key, value);
  return out;
}

// ================================================================== Interactive_Fit_Dashboard

Interactive_Fit_Dashboard::Interactive_Fit_Dashboard(Value measurement_samples,
                                                     quarnel::FitParametersPtr fit_parameters,
                                                     std::optional<std::int64_t> nrows,
                                                     std::optional<std::int64_t> ncols,
                                                     const Fit_Dashboard* ref_fit_dashboard,
                                                     Dashboard_Apply_Function apply_function)
    : Fit_Dashboard(Unchecked{}, ref_fit_dashboard ? ref_fit_dashboard->nrows() : nrows,
                    ref_fit_dashboard ? ref_fit_dashboard->ncols() : ncols),
      apply_function_(std::move(apply_function)),
      measurement_samples_(std::move(measurement_samples)),
      fit_parameters_(std::move(fit_parameters)) {
  // Checked first, as everything below reads the parameters. The nrows and ncols arguments count
  // only without a reference dashboard; with one, its grid is used.
  if (!fit_parameters_) throw core::ValueError("an interactive fit dashboard needs fit parameters");
  if (ref_fit_dashboard) share_plot_what(*ref_fit_dashboard);
  if (const auto* ref = dynamic_cast<const Interactive_Fit_Dashboard*>(ref_fit_dashboard)) aux_ = ref->aux();

  set_measurements(quarnel::collate_device_measurements(quarnel::sample_devices(measurement_samples_)));
  // Names, default values, limits and parameters() are all indexed by slider number from here on,
  // so they must agree in order and length.
  for (const Value& name : fit_parameters_->get_values("name", std::nullopt, false)) {
    if (!name.is_str()) throw core::TypeError("a fit parameter's name must be a text, got " + name.type_name());
    parameter_names_.push_back(name.as_str());
  }
  // Read before the two calls below, while the limits are read after them, so the limits take in
  // what those calls change.
  default_values_ = fit_parameters_->get_vector("value", std::nullopt, false);

  fit_parameters_->limit_order_of_mag(Value(2));
  fit_parameters_->set_differential(-1);

  min_ = fit_parameters_->get_vector("min", std::nullopt, false);
  max_ = fit_parameters_->get_vector("max", std::nullopt, false);
  const std::vector<quarnel::FitParameterPtr> parameters = fit_parameters_->parameters();
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    if (parameters[k]->is_log()) continue;
    // A scale needs finite ends. For a default of 3 the spread is 6: an infinite lower bound
    // becomes -6, while a finite upper bound of 10 is kept. Logarithmic parameters skip this and
    // keep the limits read above.
    const double spread = 2.0 * std::fabs(default_values_[k]);
    min_[k] = std::isinf(parameters[k]->abs_min()) ? -spread : parameters[k]->abs_min();
    max_[k] = std::isinf(parameters[k]->abs_max()) ? spread : parameters[k]->abs_max();
  }
}

// Blocks until on_close, called from an event handled in pump, resets open_. If open() throws, the
// loop is not reached.
void Interactive_Fit_Dashboard::run() {
  open();
  while (open_) TkSession::get().pump(10);
}

// Chosen from the limits rather than the current value, so all three numbers of a row share one
// form. Limits -6 and 10 give two decimals; 1e-9 and 1e-7 give the exponent form, as fixed
// decimals would show both as 0.00.
std::string Interactive_Fit_Dashboard::number_format(std::size_t i) const {
  return std::max(std::abs(min_[i]), std::abs(max_[i])) >= 0.1 ? ".2f" : ".2e";
}

std::string Interactive_Fit_Dashboard::format_number(std::size_t i, double v) const {
  return core::format_printf(number_format(i) == ".2f" ? "%.2f" : "%.2e", v);
}

// The Tk path of the frame of one slider; the names of its widgets, such as ".scale", are appended
// to it, here and in the functions that read them.
std::string Interactive_Fit_Dashboard::row(std::size_t i) const { return sliders_path_ + ".row" + std::to_string(i); }

void Interactive_Fit_Dashboard::open() {
  // A second call while open does nothing, so there is one slider window at a time. The checks
  // that follow run before a figure or window is made.
  if (open_) return;
  if (!nrows() || !ncols())
    throw core::RuntimeError("the interactive fit dashboard has no panels: build it with a reference dashboard");
  if (headless()) throw core::RuntimeError("cannot run the interactive fit dashboard: this run is headless (no windows)");
  // The figure is rebuilt; the panels stay those shared with the reference.
  make_figure();
  TkSession& tk = TkSession::get();
  sliders_path_ = tk.new_window_name();
  // The callbacks capture this object and a slider number, so the dashboard has to stay in place
  // as long as Tk can call them.
  const std::string close_cb = tk.callback([this] { on_close(); });
  callbacks_.push_back(close_cb);
  tk.eval("toplevel " + sliders_path_ + "\nwm title " + sliders_path_ + " Sliders\nwm protocol " + sliders_path_ +
          " WM_DELETE_WINDOW {" + close_cb + "}");
  for (std::size_t i = 0; i < parameter_names_.size(); ++i) {
    const std::string r = row(i);
    // The scale moves in a thousandth of the range: from -6 to 10 a step is 0.016. For an empty
    // range the resolution is 0, which Tk takes as no rounding.
    const double span = max_[i] - min_[i];
    const std::string sync = tk.callback([this, i] { sync_slider_to_entry(static_cast<std::int64_t>(i)); });
    const std::string reset = tk.callback([this, i] { reset_slider(static_cast<std::int64_t>(i)); });
    callbacks_.push_back(sync);
    callbacks_.push_back(reset);
    // Numbers go to Tcl with 17 significant digits, enough to restore a double exactly. The scale
    // has no -command; the simulation runs when the mouse button is released, not at each step of
    // a drag, and setting the scale from code does not start it.
    tk.eval("frame " + r + "\npack " + r + " -fill x -padx 10 -pady 5\n"
            "label " + r + ".name -text " + tcl_quote(parameter_names_[i]) + "\n"
            "label " + r + ".min -text " + tcl_quote(format_number(i, min_[i])) + "\n"
            "scale " + r + ".scale -orient horizontal -showvalue 0 -from " + core::format_printf("%.17g", min_[i]) +
            " -to " + core::format_printf("%.17g", max_[i]) + " -resolution " +
            core::format_printf("%.17g", span > 0 ? span / 1000 : 0) + "\n" +
            r + ".scale set " + core::format_printf("%.17g", default_values_[i]) + "\n"
            "label " + r + ".max -text " + tcl_quote(format_number(i, max_[i])) + "\n"
            "button " + r + ".reset -text Reset -command {" + reset + "}\n"
            "label " + r + ".value -text " + tcl_quote(format_number(i, default_values_[i])) + "\n"
            "pack " + r + ".name " + r + ".min -side left\n"
            "pack " + r + ".value " + r + ".reset " + r + ".max -side right\n"
            "pack " + r + ".scale -side left -fill x -expand 1\n"
            "bind " + r + ".scale <ButtonRelease-1> {" + sync + "}");
  }
  // The window is made before plot() below, which looks for an existing one to refresh.
  FigureWindow& w = figure_window(figure());
  w.set_on_close([this] { on_close(); });
  // Has to precede plot(), which returns at once while the dashboard is not open.
  open_ = true;
  plot();
}

// Checks the number before the open state, so a wrong number gives IndexError even when the
// sliders are gone. All slider access passes through here, as the widgets exist just between
// open() and on_close().
std::size_t Interactive_Fit_Dashboard::slider_index(std::int64_t i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= parameter_names_.size())
    throw core::IndexError("slider " + std::to_string(i) + " does not exist: the dashboard has " +
                           std::to_string(parameter_names_.size()) + " sliders");
  if (!open_)
    throw core::RuntimeError("slider " + std::to_string(i) +
                             " of the interactive fit dashboard is not shown: the sliders exist only while it runs");
  return static_cast<std::size_t>(i);
}

// Asks the widget, which holds the value as text. Tk rounds it to the resolution, so it can differ
// slightly from the number that was set.
double Interactive_Fit_Dashboard::slider_value(std::int64_t i) const {
  const std::size_t k = slider_index(i);
  return std::stod(TkSession::get().eval(row(k) + ".scale get"));
}

// Moves the slider and nothing more: the value label and the panels follow with
// sync_slider_to_entry.
void Interactive_Fit_Dashboard::set_slider_value(std::int64_t i, double value) {
  const std::size_t k = slider_index(i);
  TkSession::get().eval(row(k) + ".scale set " + core::format_printf("%.17g", value));
}

// In the order minimum, maximum, current value, as the labels show them.
std::array<std::string, 3> Interactive_Fit_Dashboard::slider_texts(std::int64_t i) const {
  const std::size_t k = slider_index(i);
  TkSession& tk = TkSession::get();
  return {tk.eval(row(k) + ".min cget -text"), tk.eval(row(k) + ".max cget -text"),
          tk.eval(row(k) + ".value cget -text")};
}

// One full round: all sliders are read and set together, even if one has moved, then the
// parameters are applied, the records simulated and the panels redrawn. This order matters, as the
// simulation needs the new values and the drawing the new simulation. No image is written, since
// plt_plot is not called.
void Interactive_Fit_Dashboard::plot() {
  if (!open_) return;
  std::vector<double> values;
  for (std::size_t i = 0; i < parameter_names_.size(); ++i) values.push_back(slider_value(static_cast<std::int64_t>(i)));
  fit_parameters_->set("value", values, std::nullopt, false);
  fit_parameters_->apply_to_ref(aux_);
  // A function given by the caller takes the place of the loop that simulates each record.
  if (apply_function_) {
    apply_function_(fit_parameters_, measurement_samples_, aux_);
  } else if (measurements()) {
    for (const quarnel::MeasurementPtr& m : *measurements()) m->simulate();
  }
  prep_plot();
  if (FigureWindow* w = find_figure_window(figure())) w->refresh();
}

// Updates the label first, then simulates and redraws with the values of all sliders.
void Interactive_Fit_Dashboard::sync_slider_to_entry(std::int64_t i) {
  const std::size_t k = slider_index(i);
  TkSession::get().eval(row(k) + ".value configure -text " + tcl_quote(format_number(k, slider_value(i))));
  plot();
}

// The default is the value read in the constructor, not the last one set. The explicit sync is
// needed because setting the scale does not fire the binding on the mouse button.
void Interactive_Fit_Dashboard::reset_slider(std::int64_t i) {
  const std::size_t k = slider_index(i);
  set_slider_value(i, default_values_[k]);
  sync_slider_to_entry(i);
}

// Reached from the slider window as well as the figure window, and closes both. Resetting open_
// first ends the loop in run() and makes a nested call return at once.
void Interactive_Fit_Dashboard::on_close() {
  if (!open_) return;
  open_ = false;
  TkSession& tk = TkSession::get();
  if (FigureWindow* w = find_figure_window(figure())) {
    // The handler is removed before closing, so that this close does not call back into on_close.
    w->set_on_close(nullptr);
    w->close();
  }
  tk.try_eval("destroy " + sliders_path_);
  // The callbacks stay registered: one of them may be running now.
}

const core::ClassInfo& Interactive_Fit_Dashboard::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "drawing.fit_dashboard";
    c.qualname = "Interactive_Fit_Dashboard";
    // Points to the static description of the base, which lives as long as the program, so the
    // pointer stays valid.
    c.base = &Fit_Dashboard::static_class_info();
    add_field(c, "aux", [](const Object& o) {
      const auto& aux = as<Interactive_Fit_Dashboard>(o).aux();
      return aux ? Value(aux) : Value();
    });
    add_field(c, "measurement_samples",
              [](const Object& o) { return as<Interactive_Fit_Dashboard>(o).measurement_samples(); });
    add_field(c, "fit_parameters",
              [](const Object& o) { return Value(as<Interactive_Fit_Dashboard>(o).fit_parameters()); });
    add_field(c, "parameter_names", [](const Object& o) {
      std::vector<Value> names;
      for (const std::string& n : as<Interactive_Fit_Dashboard>(o).parameter_names()) names.emplace_back(n);
      return Value(core::make_list(std::move(names)));
    });
    add_field(c, "default_values",
              [](const Object& o) { return doubles_value(as<Interactive_Fit_Dashboard>(o).default_values()); });
    add_field(c, "min", [](const Object& o) { return doubles_value(as<Interactive_Fit_Dashboard>(o).min()); });
    add_field(c, "max", [](const Object& o) { return doubles_value(as<Interactive_Fit_Dashboard>(o).max()); });

    add_method(c, "run", {}, [](Object& o, BoundArgs&) {
      as<Interactive_Fit_Dashboard>(o).run();
      return Value();
    });
    // The number has no default and must be an integer; its range is checked by slider_index,
    // which also refuses the call while the sliders are not shown.
    add_method(c, "sync_slider_to_entry", {req("i")}, [](Object& o, BoundArgs& a) {
      as<Interactive_Fit_Dashboard>(o).sync_slider_to_entry(whole_number(a[0], "i"));
      return Value();
    });
    add_method(c, "reset_slider", {req("i")}, [](Object& o, BoundArgs& a) {
      as<Interactive_Fit_Dashboard>(o).reset_slider(whole_number(a[0], "i"));
      return Value();
    });
    add_method(c, "on_close", {}, [](Object& o, BoundArgs&) {
      as<Interactive_Fit_Dashboard>(o).on_close();
      return Value();
    });
    return c;
  }();
  return info;
}

}  // namespace drawing
