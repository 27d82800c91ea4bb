// Analytical ray tracing of textured, coated interfaces.
//
// For one incident direction, `RT_analytical` builds the complete tree of
// facet interactions over one surface mesh: every branch is weighted by the
// chance that a ray at a random position of the unit cell meets that facet,
// so the result is deterministic. The facet optics come from a lookup table
// of the coating (reflectance, transmittance and layer absorptance over the
// local angle of incidence, for s and p light). The tree's geometry does not
// depend on wavelength; the per-wavelength part lives only in the field
// amplitudes, the absorption and the binned outgoing power.
//
// `RT` runs the tracer for every incoming bin of the angle grid and gathers
// the results into the interface's redistribution matrices for one side.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/ray_tracing/rt_surface.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"

namespace lumivar {

using cplx = std::complex<double>;

// ------------------------------------------------------------ ray data

// (d_y, -d_x, 0) for a direction with a horizontal part, else (1, 0, 0); not normalised.
Vec3 make_arbitrary_perpendicular_direction(const Vec3& d);

// The field of one ray per wavelength: s- and p-polarised field vectors,
// rows x 3 each (row-major). A single row stands for every wavelength.
struct Polarization {
  std::vector<double> s_vector, p_vector;

  // One row: s from s, p from p.
  Polarization(const Vec3& s, const Vec3& p);
  // rows x 3 each; ValueError when the lengths differ or are not a multiple of 3.
  Polarization(std::vector<double> s, std::vector<double> p);

  std::size_t rows() const { return s_vector.size() / 3; }
  // Per row: the sum of the squares of the components of both vectors.
  std::vector<double> getIntensity() const;
};

// How a ray came to be.
enum class RayKind : std::uint8_t {
  Root,         // the incident ray
  Reflected,    // reflected at a facet; goes on to the next level
  Transmitted,  // refracted through a facet; leaves downward
  Escaped,      // the share of a reflected ray that meets no further facet; leaves as it is
};

// One node of the ray tree. The per-wavelength facet factors of a ray
// (`R_or_T_s`, `R_or_T_p`, `A_entry`) are not stored: they follow from its
// kind and `angle_inc` through the facet tables (FacetTables::evaluate).
struct Ray {
  Vec3 direction{};                   // unit vector
  double normalized_probability = 1;  // share of the parent's power taken by this branch
  double probability = 1;             // absolute weight of the branch
  std::int32_t parent = -1;           // index in the tree; -1 for the root
  std::int32_t first_child = -1, last_child = -1, next_sibling = -1;  // children, in creation order
  double angle_inc = 0;               // local angle of incidence at the facet where the ray was made
  std::int32_t facet = -1;            // that facet (-1 for the root)
  Vec3 scatter_plane_normal{};        // its normal
  RayKind kind = RayKind::Root;
  // Set on a reflected ray (and its escaped share) when the facet gave no
  // transmitted ray: the facet's transmittance is then reflected too, so no
  // power is lost where the refracted direction does not exist.
  bool transmission_reflected = false;
  std::int32_t scatter_history = 0;   // depth in the tree

  bool has_A_entry() const { return kind == RayKind::Reflected || kind == RayKind::Escaped; }
  // The absolute local angle of incidence, for reflected rays only.
  std::optional<double> theta_local_incidence() const {
    if (kind == RayKind::Reflected) return angle_inc < 0 ? -angle_inc : angle_inc;
    return std::nullopt;
  }
};

// The tree of one incident direction: rays[0] is the root; every ray comes
// after its parent. `scattered_rays` lists the rays that leave the surface,
// in creation order.
struct RayTree {
  std::vector<Ray> rays;
  std::vector<std::int32_t> scattered_rays;

  void clear() {
    rays.clear();
    scattered_rays.clear();
  }
  std::vector<std::int32_t> children(std::int32_t ray) const;
};

// The directions of some rays of a tree as an R x 3 array (0 x 3 for none).
NDArray get_ray_directions(const RayTree& tree, std::span<const std::int32_t> rays);

// The first sweep: the tree of facet interactions for one incident
// direction (pointing down), following at most max_interactions interactions.
// n_ratio is Re n_i / Re n_t, which sets the refracted directions for every
// wavelength. A surface without facets opposite each other is traced with a
// single interaction. AssertionError (no text) when the incident ray does
// not meet the surface whole; ValueError for a surface without facets, a
// non-finite direction or max_interactions < 0.
RayTree build_ray_tree(const Vec3& direction, const RTSurface& surface, int max_interactions, double n_ratio);
// Same, into a tree whose storage is reused.
void build_ray_tree(const Vec3& direction, const RTSurface& surface, int max_interactions, double n_ratio,
                    RayTree& tree);

// ------------------------------------------------------------ facet optics

// The optics of the coating as plain arrays over the lookup table's local
// angles. With A table angles, W stacked wavelengths and L layers:
//   radian_table  A angles, ascending, radians
//   R_T_table     A x 4 x W: R_s, T_s, R_p, T_p
//   A_table       A x 2 x W x L: layer absorptance for s, then p
struct FacetTables {
  std::vector<double> radian_table;
  std::vector<double> R_T_table;
  std::vector<double> A_table;
  std::size_t W = 0;
  std::size_t n_abs_layers = 0;

  // ValueError when the arrays do not have these shapes, or the angles are
  // empty, not finite or not ascending.
  void check() const;
};

// ------------------------------------------------------------ one incident direction

struct RTAnalyticalResult {
  COO backscatter;         // W x n_a_in: power leaving into each upper-half row
  COO forwardscatter;      // W x n_a_in: power leaving into each lower-half row (from the first lower row)
  COO absorption;          // W x n_abs_layers
  NDArray local_angle_mat; // lookup_table_n_angles weights summing to 1
  std::size_t bin_in = 0;  // angle_vector row of the incident direction
};

// angle_in: [polar bin, theta_in, phi_in] (only the angles are used).
// wl_count: the length W of the stacked wavelength axis (the options'
// wavelengths repeated once per differential block).
// n_i, n_t: complex indices of the medium the light comes from and of the
// one beyond, one per wavelength of the options' grid (W a multiple of their
// count; every block uses the same media).
// Fr_or_TMM must be 1 (facet optics from the tables; AssertionError otherwise).
// tables.W must be W and tables.n_abs_layers n_abs_layers.
// All powers are fractions of the incident power.
RTAnalyticalResult RT_analytical(const AngleRow& angle_in, std::size_t wl_count, std::span<const cplx> n_i,
                                 std::span<const cplx> n_t, int max_interactions, const RTSurface& surface,
                                 double phi_sym, const AngleGrid& grid, int Fr_or_TMM, std::size_t n_abs_layers,
                                 const FacetTables& tables, std::size_t lookup_table_n_angles);

// ------------------------------------------------------------ interface matrices

struct RTSettings {
  int Fr_or_TMM = 0;                     // 1: facet optics from the lookup table (the only working mode)
  std::string front_or_rear = "front";   // anything else: the rear side
  std::size_t n_absorbing_layers = 0;
  std::vector<std::size_t> calc_profile; // the interface's profile layers; only for the file paths
  bool only_incidence_angle = false;     // trace only the options' incidence direction
  std::vector<double> widths;            // layer widths in nm; not used
  bool save = true;                      // write the absorption matrix file
  bool overwrite = false;
  bool analytical_approx = false;        // must be true
  const TMMLookupTable* lookuptable = nullptr;
  tmm::WidthDifferentials width_differentials;
  NkDifferentials nk_differentials;
  int num_threads = 0;                   // 0: every free core (threads.hpp)
  int max_interactions = 10;
};

// The interface matrices of one textured, coated interface for one side.
// group: an RTgroup (its first texture pair is traced: the front member for
// the front side, the rear member for the rear side; its `materials`, when
// any, stand between the two media). incidence, transmission: the materials
// above and below (none counts as index 1).
//
// Options read: `wavelength` (after get_wavelength), `saved_angle_vector`
// (when present), `n_theta_bins`, `phi_symmetry`, `c_azimuth`,
// `theta_spacing` (when present), `theta_in` and `phi_in` (with
// only_incidence_angle), `lookuptable_angles`, `n_rays`, `nx`, `ny`,
// `random_ray_angles` (for a warning only), `output_file` and `message`.
// Written: `saved_angle_vector` when it was absent.
//
// Progress: with `output_file`, before the call for incoming bin i, when
// i / n_a_in has reached a mark that starts at 0 and grows by 0.1, the line
// `message` + " " + front_or_rear + ": " + round(mark x 100) + "%\n" is written
// and flushed.
//
// Failures: AssertionError (no text) when both matrix files exist without
// overwrite, for Fr_or_TMM other than 1, without a lookup table and without
// analytical_approx (the grid is stored before this last check); ValueError
// when the table does not fit the interface or the options.
InterfaceMatrixSet RT(const core::Value& group, const core::Value& incidence, const core::Value& transmission,
                      const std::string& surf_name, State& options, const std::string& structpath,
                      const RTSettings& settings = {});

}  // namespace lumivar
