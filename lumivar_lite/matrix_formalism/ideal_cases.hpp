// Ideal surfaces and the Lambertian approximation: the redistribution
// matrices of a perfect Lambertian reflector and of a perfect mirror, the
// Fresnel and lookup-table optics of one facet, the vectorised Beer-Lambert
// traversal of a bulk over many angles, and the closed-form escape and
// absorption probabilities of Lambertian light bouncing between the two
// surfaces of one bulk.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/labelled_arrays.hpp"
#include "lumivar_lite/ray_tracing/rt_surface.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "lumivar_lite/state.hpp"

namespace lumivar {

// ------------------------------------------------------------ ideal surfaces

// A redistribution matrix of (2 n_a_in) x n_a_in (reflected rows first, then
// transmitted rows; columns are the incoming bins) and an absorption matrix
// of 1 x n_a_in.
struct IdealSurfaceMatrices {
  COO redistribution;
  COO absorption;
};

// A perfect Lambertian reflector: every incoming bin is reflected into the
// upper half with the same cosine-weighted distribution (each column sums to
// 1 there), nothing is transmitted or absorbed. With `save`, both matrices are
// written as sparse matrix files named after surf_name and front_or_rear in
// structpath; AssertionError (no text) when both files exist and overwrite is
// false.
IdealSurfaceMatrices lambertian_matrix(const AngleGrid& grid, const std::string& surf_name,
                                       const std::string& structpath, const std::string& front_or_rear = "front",
                                       bool save = true, bool overwrite = false);

// A perfect mirror: each incoming bin (upper half for "front", lower half
// otherwise) goes with weight 1 to the bin of the same polar ring whose
// right-closed azimuth interval holds fold_phi(phi + pi, phi_symmetry).
// Options read: `phi_symmetry`. Files as for lambertian_matrix.
IdealSurfaceMatrices mirror_matrix(const AngleGrid& grid, const State& options, const std::string& surf_name,
                                   const std::string& structpath, const std::string& front_or_rear = "front",
                                   bool save = true, bool overwrite = false);

// ------------------------------------------------------------ facet optics

// Fresnel reflectance from index n_a into index n_b at angle theta: pol "s",
// "p", or anything else for their mean. A is a single zero; T = 1 - R.
struct FacetRAT {
  double R = 0;
  std::vector<double> A;
  double T = 0;
};
FacetRAT calc_RAT_Fresnel(double theta, const std::string& pol, std::complex<double> n_a, std::complex<double> n_b);

// The same for many angles against real indices given per wavelength: R and T
// are angles x wavelengths (row-major). The sine of the refraction angle is
// clipped to [-1, 1], so total internal reflection gives R = 1. ValueError
// when n_a and n_b differ in length.
struct FacetRATVec {
  std::size_t n_angles = 0, n_wl = 0;
  std::vector<double> R;
  std::vector<double> A;  // a single zero
  std::vector<double> T;
};
FacetRATVec calc_RAT_Fresnel_vec(const std::vector<double>& theta, const std::string& pol,
                                 const std::vector<double>& n_a, const std::vector<double>& n_b);

// From a lookup table: its row at `side` and `pol` at the table angle nearest
// to |theta|. R per wavelength, A wavelengths x layers (row-major), T = 1 - R
// - sum A per wavelength.
struct TableRAT {
  std::size_t n_wl = 0, n_layers = 0;
  std::vector<double> R;
  std::vector<double> A;
  std::vector<double> T;
};
TableRAT calc_RAT_TMM(double theta, const std::string& pol, const Dataset& lookuptable, std::int64_t side);

// ------------------------------------------------------------ Beer-Lambert traversal

// Per angle k: ratio_k = alpha / |cos theta_k|; the exit intensity is
// I_k exp(-ratio_k width); the depth profile over `positions` follows
// exp(-ratio_k z) (reversed in depth for direction -1) and is scaled so that
// its trapezoidal integral equals I_k minus the exit intensity (0 when the
// unscaled integral is 0). `below_threshold` lists the angles whose exit
// intensity is below I_thresh. ValueError when theta and I_i differ in length.
struct Traversal {
  std::size_t n_angles = 0, n_depths = 0;
  std::vector<double> profiles;  // angles x depths, row-major
  std::vector<std::size_t> below_threshold;
  std::vector<double> exit_intensity;
};
Traversal traverse_vectorised(double width, const std::vector<double>& theta, double alpha,
                              const std::vector<double>& I_i, const std::vector<double>& positions, double I_thresh,
                              int direction);

// ------------------------------------------------------------ Lambertian approximation

// The stack the Lambertian approximation works on: the surfaces top to
// bottom, [incidence, bulk material, transmission] and the bulk's width in
// metres. Only one bulk between two uncoated surfaces is supported.
struct LambertianStack {
  std::vector<TexturePair> textures;
  std::vector<core::Value> mats;
  std::vector<double> widths;
};

// The closed-form results of light with a Lambertian distribution inside the
// bulk:
//   events           ('direction' [1, -1], 'event' ['R', 'A_bulk', 'T'], 'wavelength')
//   upper_absorption ('direction', 'layer', 'wavelength'), lower_absorption likewise
//   R_1, R_2         per wavelength: the averaged reflectance of the upper
//                    surface (light going up) and of the lower one (light going down)
// Direction 1 is light that has just travelled down through the bulk, -1 up.
struct LambertianResult {
  DataArray events;
  DataArray upper_absorption;
  DataArray lower_absorption;
  std::vector<double> R_1, R_2;
};

// Options read: `wavelength` (after get_wavelength), `phi_symmetry`, `pol`,
// `project_name` (the project folder under save_location is created).
// AssertionError (no text) when either surface carries interface layers;
// ValueError for a stack other than two textures around one bulk.
LambertianResult lambertian_scattering(const LambertianStack& strt, const std::string& save_location,
                                       State& options);

// Absorption profile (wavelengths x depth points, row-major) of the light
// I_wl[w] handed to the Lambertian approximation after a traversal in
// initial_direction: it bounces between the two surfaces, losing a fraction
// to the bulk on every traversal, until its intensity is at most `I_thresh`.
// alphas per micrometre, one per wavelength; positions in micrometres.
// RuntimeError when the light has not died down after a bounded number of
// bounces (lossless bulk between perfect reflectors).
std::vector<double> calculate_lambertian_profile(const LambertianStack& strt, const std::vector<double>& I_wl,
                                                 const State& options, int initial_direction,
                                                 const LambertianResult& lambertian_results,
                                                 const std::vector<double>& alphas,
                                                 const std::vector<double>& positions);

// The analytical first surface of the stack tracer is not supported: always
// a NotImplementedError.
[[noreturn]] void analytical_front_surface();

}  // namespace lumivar
