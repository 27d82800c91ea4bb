// Pass-by-pass matrix multiplication: what a processed Structure does with
// light arriving from the front or from the rear.
//
// A power vector (wavelengths x incoming bins) is carried down and up through
// the bulk layers, attenuated by each bulk's diagonal matrix, scattered by
// roughness matrices and split at each interface by its InterfaceMatrixSet
// into reflected, transmitted and absorbed parts, until the power still
// travelling inside the structure is at most `I_thresh` for every wavelength.
//
// The wavelengths are independent of each other: the work is split into
// contiguous wavelength chunks that run in parallel, and only the decision to
// run another pass joins them. Every value is computed by the same sequence
// of operations whatever the thread count, so results do not depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/labelled_arrays.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"

namespace lumivar {

// The outcome of one scenario (one differential block of one interface,
// block 0 of all others). W = the multiplication's wavelengths, n = incoming
// bins, NB bulks, L_j layers of interface j, E entries (one per event).
struct RATResult {
  // R, A_bulk, T over (bulk_index, wl); Rfirst, Tfirst over (dim_0).
  Dataset RAT;
  struct PerPass {
    std::vector<NDArray> r;  // per bulk: E x W x n, light leaving the bulk upward
    std::vector<NDArray> t;  // per bulk: E x W x n, light leaving the bulk downward
    std::vector<NDArray> a;  // per interface: E x W x L_j, layer absorption per interaction
    std::vector<NDArray> A;  // per bulk: E x W, bulk absorption per traversal
  } results_per_pass;
  // Per interface: W x lookuptable_angles, or nothing.
  std::vector<std::optional<NDArray>> front_local_angles, rear_local_angles;
  std::vector<NDArray> bulk_absorbed_front, bulk_absorbed_rear;  // per bulk: W x n
  std::vector<NDArray> alphas;                                   // per bulk: W (1/m)
  NDArray abscos;                                                // n

  // A map with the keys RAT, results_per_pass ('r', 't', 'a', 'A'),
  // front_local_angles, rear_local_angles, bulk_absorbed_front,
  // bulk_absorbed_rear, alphas and abscos (nothing shared with this result).
  core::Value to_value() const;
};

// Options read: `wavelength` (after get_wavelength), `project_name`,
// `n_theta_bins`, `phi_symmetry`, `c_azimuth`, `theta_spacing` (default
// "sin"), `theta_in`, `phi_in` (a number or "all"),
// `incidence_angular_distribution` (optional: two rows of weight, polar angle
// and azimuth in degrees, spread), `incident_side` (default 1; -1 for light
// from the transmission medium), `I_thresh`, `output_file` and `message`
// (progress). The options are copied; nothing is written into the caller's
// record. One result per scenario, none when the structure has no bulk.
//
// Standard output receives one line per interface with its count of
// differential scenarios, one "Another scenario" line per scenario, and with
// rear incidence the shapes of the incident vector and of the last
// interface's rear local-angle matrix.
//
// Failures: ValueError for an interface without stored matrices (a
// 'Lambertian' or 'RCWA' interface, or an unprocessed structure), a layout
// whose interfaces and bulks do not alternate, matrices that do not fit the
// angle grid or the wavelengths, an incident polar angle of pi/2 or more;
// RuntimeError when light is still travelling after a bounded number of passes.
//
// num_threads: 0 uses every free core (threads.hpp).
std::vector<RATResult> calculate_RAT(const Structure& SC, const State& options,
                                     const std::string& save_location = "default", int num_threads = 0);

// The largest number of passes before calculate_RAT gives up.
inline constexpr std::size_t kMaxPasses = 1000;

// The incident vector: num_wl x n_a_in, with the power of direction (th_in,
// phi_in) in its bin (left-closed intervals; th_in below pi/2), or with
// phi_in nothing ("all") spread evenly over the azimuths of its polar bin.
NDArray make_v0(double th_in, std::optional<double> phi_in, std::size_t num_wl, std::int64_t n_theta_bins,
                double c_azimuth, double phi_sym, const std::string& theta_spacing = "sin");

// The bin-reversal matrices: up_to_down (lower-half rows x upper-half
// columns) and down_to_up (upper-half rows x lower-half columns), each
// n_a_in x n_a_in with 0/1 entries. down_to_up turns a vector in lower-half
// row order (light going on in the same direction) into incoming-bin order.
std::pair<COO, COO> out_to_in_matrix(double phi_sym, const AngleGrid& grid);

// result[w, r] = sum_c M[w, r, c] v[w, c]
NDArray dot_wl(const COO& mat, const NDArray& vec);
NDArray dot_wl(const DiagStack& mat, const NDArray& vec);
// result[w, r] = sum_c P[r, c] v[w, c]
NDArray dot_wl_u2d(const COO& mat, const NDArray& vec);

}  // namespace lumivar
