// The Monte-Carlo stack tracer: individual rays through a whole stack of
// textured surfaces and bulk layers, with reflection or transmission decided
// at every facet by a random draw against its Fresnel reflectance, the ray
// moving through the periodic unit cell of each texture. It counts what is
// reflected, transmitted and absorbed in each bulk, with depth profiles of the
// bulk absorption, optionally handing rays over to the Lambertian
// approximation after a number of bulk traversals.
//
// Only uncoated surfaces are traced (Fresnel optics); lookup-table optics of
// coated surfaces, the analytical first surface and interface absorption
// profiles are refused.
//
// Lengths inside the tracer are micrometres; widths given by callers are in
// metres.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/value.hpp"
#include "lumivar_lite/matrix_formalism/ideal_cases.hpp"
#include "lumivar_lite/ray_tracing/rt_surface.hpp"
#include "lumivar_lite/state.hpp"

namespace lumivar {

// ------------------------------------------------------------ random draws

// The generator of the reflection decisions. Unless it was seeded with
// seed_reflection_random_generator, its first use seeds it with one draw of
// shared_random_generator(), so seeding the shared generator before a run
// makes the whole run reproducible (start points, restarts, surface heights
// and reflection decisions alike).
std::mt19937_64& reflection_random_generator();
void seed_reflection_random_generator(std::uint64_t seed);

// ------------------------------------------------------------ geometry and facet optics

using Vector3 = Eigen::Vector3d;

struct FacetHit {
  Vector3 point;
  double theta = 0;  // local angle; negative when the facet is hit from behind
  Vector3 normal;       // the facet's normal N as stored on the surface
};

// Nearest facet hit of the ray r_a + t d (t > 0): barycentric u, v >= -1e-10,
// u + v <= 1. Facets parallel to the ray are never hit.
std::optional<FacetHit> check_intersect(const Vector3& r_a, const Vector3& d, const RTSurface& surface);

// The cell side (0: y = Ly, 1: x = Lx, 2: y = 0, 3: x = 0) that the ray
// reaches first and the distance t along d to it (a zero component of d counts
// as 1e-12; sides behind the ray count as infinitely far).
std::pair<int, double> exit_side(const Vector3& r_a, const Vector3& d, double Lx, double Ly);
// The shift of a point that leaves the cell through a side.
Vector3 side_translation(int side, double Lx, double Ly);

struct FresnelDecision {
  Vector3 d;            // the new, normalised direction
  int side = 1;      // the side of the surface the ray is on afterwards
  bool reflected = false;
};

// Reflection (rnd <= R) or refraction at one facet. n_i is the index of the
// medium on the ray's side, n_t the one beyond; N the facet normal facing the
// ray's side; total internal reflection when |theta| > arcsin(Re n_t / Re n_i).
FresnelDecision decide_RT_Fresnel(std::complex<double> n_i, std::complex<double> n_t, double theta, const Vector3& d,
                                  const Vector3& N, int side, const std::string& pol, double rnd);

// ------------------------------------------------------------ one ray

// The optics of the stack at one wavelength, per medium (incidence, bulks...,
// transmission): complex index, absorption coefficient per micrometre, width
// in micrometres (0 for the outer media) and depth points in micrometres from
// the medium's top.
struct StackOptics {
  std::vector<std::complex<double>> n;
  std::vector<double> alpha;
  std::vector<double> widths;
  std::vector<std::vector<double>> depths;
};

struct TraceSettings {
  double I_thresh = 0.01;
  bool periodic = true;
  bool randomize_surface = false;
  double lambertian_approximation = 0;  // 0: off; else the pass count at which rays are handed over
  std::string pol = "u";
};

struct RayStart {
  Vector3 r_a, d;
  std::size_t surface = 0, medium = 0;
  int direction = 1;  // 1 down, -1 up
};

// What became of one ray. theta is not a number for an absorbed ray and
// 10 x direction for a ray handed to the Lambertian approximation.
struct RayRecord {
  double I = 1;
  double theta = 0, phi = 0;
  std::int64_t n_passes = 0, n_interactions = 0;
  std::vector<double> A_per_layer;              // per medium
  std::vector<std::vector<double>> profiles;    // per medium, over its depth points
};

// Traces one ray through the stack (surfaces are refreshed as it goes).
// RuntimeError when a ray neither leaves nor dies down within a bounded number
// of bulk traversals or facet searches (e.g. light trapped for ever in a
// lossless bulk).
RayRecord single_ray_stack(std::vector<RTSurfacePtr>& surfaces, const StackOptics& optics,
                           const TraceSettings& settings, const RayStart& start);

// ------------------------------------------------------------ the stack

// The result of a run. Per-wavelength rows; "per ray" arrays are
// wavelengths x rays, row-major.
struct RTStructureResult {
  std::size_t n_wavelengths = 0, n_rays = 0, n_bulks = 0, n_depths = 0;
  std::vector<double> R, T, R0;                    // per wavelength
  std::vector<double> A_per_layer;                 // wavelengths x bulks
  std::vector<double> profile;                     // wavelengths x depth points, per nm
  std::vector<double> thetas, phis, Is;            // wavelengths x rays
  std::vector<std::int64_t> n_passes, n_interactions;  // wavelengths x rays

  // A map with the keys 'R', 'T', 'A_per_layer', 'profile', 'thetas', 'phis',
  // 'R0', 'n_passes', 'n_interactions', 'A_per_interface' (0),
  // 'interface_profiles' (0) and 'Is', arrays shaped as above.
  core::DictPtr to_value() const;
};

class rt_structure {
 public:
  // textures: one per surface, top to bottom; materials: the bulk materials
  // (SimpleMaterial objects), one per bulk; widths: bulk thicknesses in
  // metres; options: a State or a map, or none. With options whose
  // `lambertian_approximation` is true, the Lambertian approximation is
  // computed now (it needs `project_name`, `wavelength`, `phi_symmetry`,
  // `pol`). use_TMM builds lookup tables for coated surfaces, which must be
  // saved to files and therefore fails. ValueError for inconsistent counts.
  rt_structure(std::vector<TexturePair> textures, std::vector<core::Value> materials, std::vector<double> widths,
               core::Value incidence, core::Value transmission, const core::Value& options = {}, bool use_TMM = false,
               std::string save_location = "default", bool overwrite = false);

  // Options read: `wavelength` (or the old `wavelengths`), `theta_in`,
  // `phi_in`, `I_thresh`, `periodic` (1), `lambertian_approximation`,
  // `analytical_ray_tracing`, `depth_spacing_bulk`, `x_limits`, `y_limits`
  // (the first surface's extent less 1 % at each end), `nx`, `ny`,
  // `random_ray_position`, `n_rays`, `pol`, `randomize_surface`,
  // `initial_material` (0), `initial_direction` (1).
  RTStructureResult calculate(State& options);
  RTStructureResult calculate_profile(State& options) { return calculate(options); }

  const std::vector<TexturePair>& textures() const { return textures_; }
  const std::vector<double>& widths() const { return widths_; }
  const std::vector<core::Value>& mats() const { return mats_; }
  const std::vector<RTSurfacePtr>& surfaces() const { return surfaces_; }
  const std::vector<RTSurfacePtr>& surfs_no_offset() const { return surfaces_; }
  const std::vector<double>& cum_width() const { return cum_width_; }
  double width() const { return width_; }
  const std::vector<int>& tmm_or_fresnel() const { return tmm_or_fresnel_; }
  const std::optional<LambertianResult>& lambertian_results() const { return lambertian_results_; }
  // Only with use_TMM: the project folder and, per surface, its layer count,
  // profile layers and layer widths in nm.
  const std::string& save_location() const { return structpath_; }
  const std::vector<std::size_t>& n_interface_layers() const { return n_interface_layers_; }
  const std::vector<std::vector<std::size_t>>& prof_layers() const { return prof_layers_; }
  const std::vector<std::vector<double>>& interface_layer_widths() const { return interface_layer_widths_; }

 private:
  std::vector<TexturePair> textures_;
  std::vector<double> widths_;       // metres
  std::vector<core::Value> mats_;    // incidence, bulks..., transmission
  std::vector<RTSurfacePtr> surfaces_;
  std::vector<double> cum_width_;    // micrometres
  double width_ = 0;                 // metres
  std::vector<int> tmm_or_fresnel_;
  std::string save_location_;
  std::string structpath_;  // the project folder of the lookup tables (use_TMM only)
  std::vector<std::size_t> n_interface_layers_;
  std::vector<std::vector<std::size_t>> prof_layers_;
  std::vector<std::vector<double>> interface_layer_widths_;
  std::optional<LambertianResult> lambertian_results_;
};

}  // namespace lumivar
