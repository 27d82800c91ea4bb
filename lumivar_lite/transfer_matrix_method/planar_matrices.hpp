// Redistribution matrices of a planar, coated interface, from its lookup
// table: reflected light keeps its polar angle (azimuth turned by pi),
// transmitted light is refracted by Snell's law, and the coating layers
// absorb as the table says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"

namespace lumivar {

// The matrices of one interface for one side of incidence. With rows = the
// wavelengths times the differential blocks (block-major), n_a_in incoming
// bins and n coating layers:
//   backscatter     (rows, n_a_in, n_a_in)  [w, j, i]: from incoming bin i back into bin j
//   forwardscatter  (rows, n_a_in, n_a_in)  [w, j, i]: from incoming bin i into lower bin n_a_in + j
//   absorption      (rows, n, n_a_in)       [w, l, i]: absorbed in coating layer l + 1 (front order)
//   local_angle_mat (n_a_in, lookuptable_angles): each incoming bin's local angle over the table's axis
struct InterfaceMatrixSet {
  COO backscatter, forwardscatter, absorption;
  NDArray local_angle_mat;
};

// The grid is kept in the option `saved_angle_vector` in the form of
// angle_grid_to_value (angles.hpp).

struct PlanarSettings {
  bool coherent = true;
  std::optional<tmm::CoherencyList> coherency_list;
  std::vector<std::size_t> prof_layers;
  std::string front_or_rear = "front";  // anything else: the rear side
  bool save = true;                     // nothing is written whatever it says
  bool overwrite = false;
  const TMMLookupTable* lookuptable = nullptr;  // required, with pol "s" and "p"
  tmm::WidthDifferentials width_differentials;
  NkDifferentials nk_differentials;
  bool only_incidence_angle = false;
};

// Options read: `wavelength` (after get_wavelength), `saved_angle_vector`
// (when present), `n_theta_bins`, `phi_symmetry`, `c_azimuth`,
// `theta_spacing` (when present), `theta_in` and `phi_in` (with
// only_incidence_angle), `pol`, `lookuptable_angles`. Written:
// `saved_angle_vector` when it was absent.
InterfaceMatrixSet TMM(const std::vector<core::Value>& layers, const core::Value& incidence,
                       const core::Value& transmission, const std::string& surf_name, State& options,
                       const std::string& structpath, const PlanarSettings& settings = {});

}  // namespace lumivar
