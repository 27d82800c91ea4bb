/*
 * Runs the ray tracer for one side of one textured interface, after checking that a texture and a
 * lookup table are there. The single texture is wrapped in a group, and the inputs are copied into
 * the tracer's settings.
 */
#include "lumivar_lite/matrix_formalism/ray_traced_interface.hpp"

#include <memory>

#include "core/errors.hpp"
#include "lumivar_lite/ray_tracing/ray_tracing.hpp"
#include "lumivar_lite/structure.hpp"

namespace lumivar {

InterfaceMatrixSet ray_traced_interface(const RayTracedInterfaceInputs& in, State& options,
                                        const std::string& structpath) {
  if (!in.texture) throw core::ValueError("the textured interface '" + in.surf_name + "' has no texture");
  if (!in.lookuptable) throw core::ValueError("the textured interface '" + in.surf_name + "' has no lookup table");
  const core::Value group =
      std::make_shared<RTgroup>(core::Value(core::make_list({in.texture->to_value()})));
  RTSettings s;
  s.Fr_or_TMM = 1;
  s.front_or_rear = in.front_or_rear;
  s.n_absorbing_layers = in.n_absorbing_layers;
  s.calc_profile = in.calc_profile;
  s.only_incidence_angle = in.only_incidence_angle;
  s.widths = in.widths_nm;
  s.save = false;
  s.overwrite = in.overwrite;
  s.analytical_approx = true;
  // The pointer is passed on without ownership, so the caller must keep the table alive until RT
  // returns.
  s.lookuptable = in.lookuptable;
  s.width_differentials = in.width_differentials;
  s.nk_differentials = in.nk_differentials;
  // The wavelengths are not part of the settings: they travel in options, which the caller must
  // set for this side beforehand.
  return RT(group, in.incidence, in.transmission, in.surf_name, options, structpath, s);
}

}  // namespace lumivar
