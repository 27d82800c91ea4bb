#include "drawing/fit_dashboard.hpp"

#include <cmath>
#include <utility>

#include "core/errors.hpp"

namespace drawing {

using core::BoundArgs;
using core::Object;
using core::Param;
using core::Value;

namespace {

Param req(std::string name) { return Param{std::move(name), std::nullopt, false}; }
Param opt(std::string name, Value def) { return Param{std::move(name), std::move(def), false}; }

void add_method(core::ClassInfo& cls, const std::string& name, std::vector<Param> params,
                std::function<Value(Object&, BoundArgs&)> body) {
  core::Method m;
  m.signature.params = std::move(params);
  m.call = std::move(body);
  cls.methods.set(name, std::move(m));
}

void add_field(core::ClassInfo& cls, const std::string& name, std::function<Value(const Object&)> get) {
  cls.fields.set(name, core::Field{std::move(get), {}});
}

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

void check_grid_size(std::int64_t n, const char* what) {
  if (n < 1)
    throw core::ValueError(std::string("a fit dashboard needs at least one panel ") + what + ", got " +
                           std::to_string(n));
}

}  // namespace

// ================================================================== Fit_Dashboard

Fit_Dashboard::Fit_Dashboard(std::int64_t nrows, std::int64_t ncols, std::optional<std::string> save_file_name,
                             std::optional<quarnel::MeasurementList> measurements,
                             std::shared_ptr<std::vector<double>> RMS_errors)
    : nrows_(nrows),
      ncols_(ncols),
      save_file_name_(std::move(save_file_name)),
      measurements_(std::move(measurements)),
      RMS_errors_(std::move(RMS_errors)) {
  check_grid_size(nrows, "row");
  check_grid_size(ncols, "column");
  // The panel of the RMS history opens the panel list (kept only where the
  // panels can be drawn).
  Dashboard_Panel error;
  error.which_axs = 0;
  error.plot_type = "error";
  define_plot_what(error);
}

Fit_Dashboard::Fit_Dashboard(Unchecked, std::optional<std::int64_t> nrows, std::optional<std::int64_t> ncols)
    : nrows_(nrows), ncols_(ncols) {}

void Fit_Dashboard::define_plot_what(const Dashboard_Panel&) {}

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
                 if (!a[0].is_none()) whole_number(a[0], "which_axs");
                 check_text_or_none(a[2], "key_parameter");
                 check_map_or_none(a[3], "measurement_condition");
                 if (!a[4].is_str()) throw core::TypeError("plot_type must be a text, got " + a[4].type_name());
                 check_text_or_none(a[5], "x_axis");
                 check_text_or_none(a[6], "title");
                 check_map_or_none(a[7], "plot_style_parameters");
                 as<Fit_Dashboard>(o).define_plot_what();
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

core::OrderedMap<Value> convert_scatter_valid_kwargs(const core::OrderedMap<Value>&) {
  plotting_unavailable("sort out the scatter drawing options of a fit dashboard panel");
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
  if (!fit_parameters_) throw core::ValueError("an interactive fit dashboard needs fit parameters");
  if (const auto* ref = dynamic_cast<const Interactive_Fit_Dashboard*>(ref_fit_dashboard)) aux_ = ref->aux();

  set_measurements(quarnel::collate_device_measurements(quarnel::sample_devices(measurement_samples_)));
  for (const Value& name : fit_parameters_->get_values("name", std::nullopt, false)) {
    if (!name.is_str()) throw core::TypeError("a fit parameter's name must be a text, got " + name.type_name());
    parameter_names_.push_back(name.as_str());
  }
  default_values_ = fit_parameters_->get_vector("value", std::nullopt, false);

  fit_parameters_->limit_order_of_mag(Value(2));
  fit_parameters_->set_differential(-1);

  min_ = fit_parameters_->get_vector("min", std::nullopt, false);
  max_ = fit_parameters_->get_vector("max", std::nullopt, false);
  const std::vector<quarnel::FitParameterPtr> parameters = fit_parameters_->parameters();
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    if (parameters[k]->is_log()) continue;
    const double spread = 2.0 * std::fabs(default_values_[k]);
    min_[k] = std::isinf(parameters[k]->abs_min()) ? -spread : parameters[k]->abs_min();
    max_[k] = std::isinf(parameters[k]->abs_max()) ? spread : parameters[k]->abs_max();
  }
}

void Interactive_Fit_Dashboard::run() { plotting_unavailable("run the interactive fit dashboard"); }

std::size_t Interactive_Fit_Dashboard::slider_index(std::int64_t i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= parameter_names_.size())
    throw core::IndexError("slider " + std::to_string(i) + " does not exist: the dashboard has " +
                           std::to_string(parameter_names_.size()) + " sliders");
  return static_cast<std::size_t>(i);
}

void Interactive_Fit_Dashboard::sync_slider_to_entry(std::int64_t i) {
  slider_index(i);
  throw core::RuntimeError("slider " + std::to_string(i) +
                           " of the interactive fit dashboard is not shown: the sliders exist only while it runs");
}

void Interactive_Fit_Dashboard::reset_slider(std::int64_t i) {
  slider_index(i);
  throw core::RuntimeError("slider " + std::to_string(i) +
                           " of the interactive fit dashboard is not shown: the sliders exist only while it runs");
}

const core::ClassInfo& Interactive_Fit_Dashboard::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "drawing.fit_dashboard";
    c.qualname = "Interactive_Fit_Dashboard";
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
