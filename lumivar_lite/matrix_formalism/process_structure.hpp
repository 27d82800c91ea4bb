// Structure processing: everything the matrix multiplication needs, built
// element by element and stored on the Structure.
//
//   TMM_lookup_table                one entry per element: the lookup table of a
//                                   coated interface ('TMM', 'RT_TMM',
//                                   'RT_analytical_TMM'), else none
//   stored_redistribution_matrices  [front list, rear list], one entry per
//                                   element: a bulk's attenuation DiagStack, a
//                                   roughness's scattering COO, an interface's
//                                   matrix set per side (interface_set_to_value),
//                                   else none
//   bulkIndices, interfaceIndices,  the positions of the elements of each kind
//   roughnessIndices
//   RAT1st                          first-pass results of the first interface
//                                   when a light-trapping onset is set
#pragma once

#include <string>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"

namespace lumivar {

// Options read: `wavelength` (or the old `wavelengths`), `project_name`,
// `n_theta_bins`, `phi_symmetry`, `c_azimuth`, `theta_spacing` (default
// "sin"), `only_incidence_angle`, `output_file` and what the table, planar
// and ray-tracing builders read. The options are copied: `message`,
// `wavelength` and `saved_angle_vector` are written into the copy only.
//
// The elements must alternate Interface, [Roughness], BulkLayer, [Roughness],
// Interface, ... (ValueError otherwise, before any work). A weighted mixture
// of interfaces, 'Mirror', 'RT_TMM' and 'RT_Fresnel' are not supported;
// 'Lambertian' writes its ideal matrices into the project folder and stores
// nothing; 'RCWA' does nothing. Each processing replaces the index lists.
void process_structure(Structure& SC, const State& options, const std::string& save_location = "default",
                       bool overwrite = false);

// A bulk's attenuation over wavelengths and incoming bins:
// exp(-alpha_w thick / |cos theta_b|). alphas in 1/m, thick in m, thetas the
// polar centres of the incoming bins.
DiagStack make_D(const std::vector<double>& alphas, double thick, const std::vector<double>& thetas);

// The stored form of an InterfaceMatrixSet: a list of backscatter,
// forwardscatter, absorption (COO objects) and local_angle_mat (array).
core::Value interface_set_to_value(const InterfaceMatrixSet& set);
// ValueError when the value is not of that form.
InterfaceMatrixSet interface_set_from_value(const core::Value& value);

}  // namespace lumivar
