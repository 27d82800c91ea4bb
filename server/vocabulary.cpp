/*
 * Holds the optical state shared by the whole process and builds the table through which
 * statements reach it. ServerState makes the wavelength grid first and then the options record
 * around that same array. make_server_names copies a chosen set of optics constructors in as fixed
 * values, adds getters that read the shared state, and lets the two operation groups add their
 * functions. The table stores a getter for fixed and live names alike, so a lookup is a call and
 * its result can differ from one statement to the next.
 */
#include "server/vocabulary.hpp"

#include <numbers>
#include <utility>

#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "server/absorption_profiles.hpp"
#include "server/optical_run.hpp"

namespace server {

// Counting in whole nanometres keeps rounding errors from adding up and makes 1200 a certain end
// point. The loop sets the real length, (1200 - 300) / 5 + 1 = 181, while kWavelengthCount only
// reserves room, so the two must change together.
std::shared_ptr<core::NDArray> make_wavelengths() {
  std::vector<double> wl;
  wl.reserve(kWavelengthCount);
  for (int n = 300; n <= 1200; n += 5) wl.push_back(static_cast<double>(n) * 1e-9);
  return std::make_shared<core::NDArray>(std::move(wl));
}

std::shared_ptr<lumivar::State> make_server_options(const std::shared_ptr<core::NDArray>& wavelengths) {
  std::shared_ptr<lumivar::State> options = lumivar::make_default_options();
  // The server's settings, in this order; every other key keeps its default.
  options->set_item("wavelength", wavelengths);
  options->set_item("only_incidence_angle", false);
  options->set_item("lookuptable_angles", 1000);
  options->set_item("project_name", "perovskite_Si_example");
  options->set_item("n_rays", 2000);
  options->set_item("n_theta_bins", 30);
  options->set_item("c_azimuth", 0.25);
  options->set_item("nx", 2);
  options->set_item("ny", 2);
  options->set_item("depth_spacing", 1e-9);
  options->set_item("phi_symmetry", std::numbers::pi / 2);
  options->set_item("bulk_profile", false);
  options->set_item("detailed", true);
  return options;
}

// ------------------------------------------------------------ progress sink

const core::ClassInfo& ProgressSink::static_class_info() {
  // Built once, on the first call, and kept until the process ends, so the returned reference
  // stays valid.
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "server";
    c.qualname = "FilteredWriter";
    c.methods.set("write", {{{{"text", std::nullopt, false}}, false}, [](core::Object& o, core::BoundArgs& a) {
                              // The cast is unchecked. It relies on this class info being the one
                              // that ProgressSink reports for its own objects.
                              const std::size_t n = static_cast<ProgressSink&>(o).writer().write(a[0].as_str());
                              return core::Value(static_cast<std::int64_t>(n));
                            }});
    c.methods.set("flush", {{}, [](core::Object& o, core::BoundArgs&) {
                              static_cast<ProgressSink&>(o).writer().flush();
                              return core::Value();
                            }});
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ server state

ServerState::ServerState()
    : wavelengths(make_wavelengths()),
      options(make_server_options(wavelengths)),
      bulk_indices(core::make_list({0, 0, 0})),
      active_interface(core::make_list({-1, -1, -1, -1, -1, -1})) {}

// Each call wraps the same writer in a new ProgressSink, which then shares ownership of it: a sink
// obtained earlier keeps its writer even after `output_file` is replaced. The null test upholds
// the sink's rule that its writer is never null.
core::Value ServerState::output_file_value() const {
  if (!output_file) return core::Value();
  return std::make_shared<ProgressSink>(output_file);
}

// ------------------------------------------------------------ name table

void ServerNames::set(const std::string& name, core::Value value) {
  // The closure owns the value and hands out a copy of it at each lookup.
  names_.set(name, [value = std::move(value)] { return value; });
}

void ServerNames::set_live(const std::string& name, Getter get) { names_.set(name, std::move(get)); }

// An empty optional means that the name is unknown. A known name may still yield a none value, as
// `output_file` does before the first block.
std::optional<core::Value> ServerNames::find(const std::string& name) const {
  const Getter* get = names_.find(name);
  if (!get) return std::nullopt;
  return (*get)();
}

std::vector<std::string> ServerNames::names() const {
  std::vector<std::string> out;
  out.reserve(names_.size());
  for (const auto& entry : names_) out.push_back(entry.first);
  return out;
}

ServerNames make_server_names(const std::shared_ptr<ServerState>& state) {
  ServerNames names;

  // The constructors and builders of the optical model that the server offers.
  // The packages register more than that; only these are reachable.
  core::OrderedMap<core::Value> optics;
  // `optics` is a scratch table: the packages register everything in it, and just the names listed
  // below are carried over.
  lumivar::add_material_names(optics);
  lumivar::add_structure_names(optics);
  lumivar::add_texture_names(optics);
  lumivar::add_options_names(optics);
  for (const char* name : {"SimpleMaterial", "Layer", "BulkLayer", "Roughness", "Interface", "Structure",
                           "planar_surface", "regular_pyramids", "default_options"}) {
    const core::Value* value = optics.find(name);
    // A constructor missing from the packages stops the building of the table here, instead of
    // showing up later as an unknown name in some statement.
    if (!value) throw core::RuntimeError(std::string("the optics package does not provide ") + name);
    names.set(name, *value);
  }

  // The server's globals, read at every lookup so that a statement sees what
  // the server's operations see (they may replace the lists).
  names.set_live("options", [state] { return core::Value(state->options); });
  // The getters capture the shared pointer to the state, not the member's present value, so the
  // state lives as long as the table and a replaced list is seen at once.
  names.set_live("wavelengths", [state] { return core::Value(state->wavelengths); });
  names.set_live("SC", [state] { return state->SC; });
  names.set_live("bulk_indices", [state] { return core::Value(state->bulk_indices); });
  names.set_live("active_interface", [state] { return core::Value(state->active_interface); });
  names.set_live("output_file", [state] { return state->output_file_value(); });

  // The server's own operations, each a core::Function capturing `state`:
  //   run_simulation, create_new_material, create_new_layer,
  //   process_structure, calculate_RAT                        (optical run)
  //   bulk_profile, layer_profile                             (absorption profiles)
  add_optical_run_names(names, state);
  add_absorption_profile_names(names, state);
  // The fitting commands add get_measurements, analyze_solar_cell_measurements
  // and generate_differentials through ServerNames::set.

  return names;
}

}  // namespace server
