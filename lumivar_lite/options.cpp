/*
 * Builds a record of option defaults and makes it available by name to the object layer. The
 * constructor fills the fields inherited from State, and the class description ties the record to
 * that base and tells how to create an instance. Native callers and the registered function both
 * go through make_default_options, so each call yields its own record.
 */
#include "lumivar_lite/options.hpp"

#include <cmath>
#include <numbers>

#include "core/array_ops.hpp"
#include "core/ndarray.hpp"

namespace lumivar {

default_options::default_options() {
  std::vector<double> wl = core::linspace(300.0, 1800.0, 300);
  // Scales the grid from nanometres to metres; the first point, 300, becomes 3e-7.
  for (double& w : wl) w *= 1e-9;

  auto s4 = core::make_dict();
  s4->set("LatticeTruncation", "Circular");
  s4->set("DiscretizedEpsilon", false);
  s4->set("DiscretizationResolution", 8);
  s4->set("PolarizationDecomposition", false);
  s4->set("PolarizationBasis", "Default");
  s4->set("LanczosSmoothing", false);
  s4->set("SubpixelSmoothing", false);
  s4->set("ConserveMemory", false);
  s4->set("WeismannFormulation", false);
  s4->set("Verbosity", 0);

  auto& f = fields_;
  // The move empties wl, so nothing below may read it.
  f.set("wavelength", std::make_shared<core::NDArray>(std::move(wl)));
  f.set("phi_in", 0);
  f.set("theta_in", 0);
  f.set("phi_symmetry", std::numbers::pi / 2);
  f.set("n_theta_bins", 50);
  f.set("I_thresh", 0.01);
  f.set("depth_spacing", 1e-9);
  f.set("bulk_profile", true);
  f.set("depth_spacing_bulk", 1e-6);
  f.set("parallel", true);
  f.set("pol", "u");
  f.set("n_jobs", -1);
  f.set("c_azimuth", 0.25);
  f.set("only_incidence_angle", true);
  f.set("A_per_order", false);
  f.set("S4_options", s4);
  f.set("RCWA_method", "S4");
  f.set("orders", 10);
  f.set("nx", 10);
  f.set("ny", 10);
  f.set("random_ray_position", false);
  f.set("avoid_edges", false);
  f.set("randomize_surface", false);
  f.set("random_ray_angles", false);
  f.set("n_rays", 10000);
  f.set("lambertian_approximation", 0);
  f.set("analytical_ray_tracing", false);
  f.set("analytical_threshold", 0.99);
  f.set("lookuptable_angles", 300);
  f.set("coherent", true);
  // An empty Value keeps the name present in the record although no list is given.
  f.set("coherency_list", core::Value());
}

const core::ClassInfo& default_options::static_class_info() {
  // Built once, on the first call; the returned reference stays valid afterwards.
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.options";
    c.qualname = "default_options";
    c.base = &State::static_class_info();
    c.keyword_attributes = true;
    // A blank instance runs the full constructor, so it already carries the defaults.
    c.make_blank = [] { return std::make_shared<default_options>(); };
    return c;
  }();
  return info;
}

std::shared_ptr<default_options> make_default_options() { return std::make_shared<default_options>(); }

void add_options_names(core::OrderedMap<core::Value>& names) {
  // The bound arguments are ignored, so the result always starts from the plain defaults.
  names.set("default_options",
            std::make_shared<core::Function>("default_options", core::Signature{},
                                             [](core::BoundArgs&) -> core::Value { return make_default_options(); }));
}

}  // namespace lumivar
