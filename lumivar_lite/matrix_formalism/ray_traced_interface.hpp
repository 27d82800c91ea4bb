// The matrices of a textured, coated interface for structure processing:
// the interface's texture traced by the analytical ray tracer with its facet
// optics from the interface's lookup table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/ray_tracing/rt_surface.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"

namespace lumivar {

struct RayTracedInterfaceInputs {
  std::optional<TexturePair> texture;
  core::Value incidence, transmission;
  std::string surf_name;
  std::string front_or_rear = "front";
  std::size_t n_absorbing_layers = 0;
  std::vector<std::size_t> calc_profile;
  bool only_incidence_angle = false;
  std::vector<double> widths_nm;
  bool overwrite = false;
  const TMMLookupTable* lookuptable = nullptr;
  tmm::WidthDifferentials width_differentials;
  NkDifferentials nk_differentials;
};

// One side's InterfaceMatrixSet, over the options' current `wavelength`.
// ValueError for an interface without a texture or a lookup table.
InterfaceMatrixSet ray_traced_interface(const RayTracedInterfaceInputs& in, State& options,
                                        const std::string& structpath);

}  // namespace lumivar
