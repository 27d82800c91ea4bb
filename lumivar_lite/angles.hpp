// The angular bin grid of the matrix formalism and the scattering of a rough
// interface.
//
// Light is described by its power in angular bins. The polar angle theta is
// measured from +z (theta < pi/2 points up, theta > pi/2 points down); the
// azimuth of every direction is folded into the symmetry element
// [0, phi_sym). All angles are in radians.
//
// Grid layout (n = n_theta_bins): 2n + 3 polar edges from 0 to pi give 2n + 2
// polar bins; bins 0 .. n lie in the upper hemisphere and bins n + 1 .. 2n + 1
// mirror them below. Every polar bin is cut into N_azimuths[b] azimuth bins.
// The rows of `angle_vector` are the angular bins, polar bin first; the first
// half (n_a_in rows) are the upper-hemisphere bins, which index every
// incoming axis of the redistribution matrices. A lower-hemisphere row r is
// column r - n_a_in of an outgoing (forward-scatter) axis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/labelled_arrays.hpp"
#include "lumivar_lite/sparse_arrays.hpp"

namespace lumivar {

using Vec3 = std::array<double, 3>;

// One row of `angle_vector`: polar bin number, polar centre, azimuth centre.
struct AngleRow {
  std::int64_t theta_bin = 0;
  double theta = 0.0;
  double phi = 0.0;
};

struct AngleGrid {
  std::vector<double> theta_intv;               // 2n + 3 polar edges, 0 .. pi
  std::vector<std::vector<double>> phi_intv;    // per polar bin: N + 1 edges over [0, phi_sym]
  std::vector<AngleRow> angle_vector;           // one row per angular bin
  std::vector<std::int64_t> N_azimuths;         // azimuth count per polar bin
  std::vector<std::int64_t> theta_first_index;  // first row of each polar bin

  std::size_t n_polar_bins() const { return N_azimuths.size(); }
  std::size_t n_rows() const { return angle_vector.size(); }
  // Number of incoming (upper-hemisphere) bins: half the rows.
  std::size_t n_a_in() const { return angle_vector.size() / 2; }

  // Polar bin of a polar angle: the b with edge[b] < theta <= edge[b + 1];
  // 0 for theta = 0. Angles outside [0, pi] are clamped to the first or the
  // last bin. ValueError for NaN.
  std::size_t polar_bin(double theta) const;
  // Azimuth bin of an azimuth (already folded) in polar bin b:
  // trunc(phi / (phi_sym / N_azimuths[b])), clamped to 0 .. N_azimuths[b] - 1,
  // so an azimuth that rounds up to phi_sym stays in the last bin.
  // ValueError for NaN or a polar bin outside the grid.
  std::size_t azimuth_bin(std::size_t b, double phi, double phi_sym) const;
  // Row of `angle_vector` of a direction: theta_first_index[b] + azimuth bin.
  std::size_t row_of(double theta, double phi, double phi_sym) const;
};

// The grid as the options record caches it (`saved_angle_vector`): a list of
// the five members in order: theta_intv (array), phi_intv (list of arrays),
// angle_vector (rows x 3 array of doubles), N_azimuths and theta_first_index
// (int64 arrays).
core::Value angle_grid_to_value(const AngleGrid& grid);
// Reads such a list back. ValueError (or the value model's TypeError) when it
// is not a consistent grid, so a damaged cache never reaches the binning.
AngleGrid angle_grid_from_value(const core::Value& value);

// Builds the grid. theta_spacing is "sin" or "linear" (ValueError otherwise);
// n_angle_bins >= 1, phi_sym and c_azimuth finite and positive (ValueError
// otherwise). `N_azimuths` and `theta_first_index` are always filled; the
// caller that wants only the first three members ignores them.
AngleGrid make_angle_vector(std::int64_t n_angle_bins, double phi_sym, double c_azimuth,
                            const std::string& theta_spacing = "sin");

// Azimuths folded into [0, phi_sym): phi + 2 pi |floor(phi / pi)|, then the
// non-negative remainder modulo phi_sym.
double fold_phi(double phi, double phi_sym);
std::vector<double> fold_phi(std::span<const double> phis, double phi_sym);

// Scatter directions of a rough interface, relative to the incoming
// direction: ring k (polar angle theta_k, 0 for the unscattered ring) with
// ceil(c_azimuth (k + 1)) azimuths over [0, pi], and a normalised Gaussian
// weight per direction.
struct ScatterGrid {
  std::vector<AngleRow> rows;   // [ring k, theta_k, azimuth centre]
  std::vector<double> weights;  // one per row, summing to 1
};

// theta_std_dev finite and positive, n_angle_bins >= 1, c_azimuth finite and
// positive, theta_spacing "sin" or "linear" (ValueError otherwise).
ScatterGrid make_scatter_angle_vector(double theta_std_dev, std::int64_t n_angle_bins, double c_azimuth,
                                      const std::string& theta_spacing = "sin");

// Two unit vectors perpendicular to each direction and to each other:
// first = (d_y, -d_x, 0) normalised, or (1, 0, 0) for a vertical d;
// second = d x first, normalised. ValueError for a zero or non-finite d.
struct PerpendicularDirections {
  std::vector<Vec3> first;
  std::vector<Vec3> second;
};
PerpendicularDirections make_arbitrary_perpendicular_directions(std::span<const Vec3> directions);

// Fractions of the power of one downward direction d (with its unit
// perpendiculars p1, p2) that the scatter grid sends into each
// lower-hemisphere bin: n_a_in values summing to 1. Scattered directions that
// point up are mirrored into the lower hemisphere; a horizontal one belongs
// to the first lower polar bin.
std::vector<double> scatter_fractions(const Vec3& d, const Vec3& p1, const Vec3& p2, const ScatterGrid& sgrid,
                                      double phi_sym, const AngleGrid& grid);

// The same fractions for every one of num_wl wavelengths, as a
// (num_wl, n_a_in) COO. ValueError for a negative num_wl.
COO scatter(const Vec3& d, const Vec3& p1, const Vec3& p2, const ScatterGrid& sgrid, double phi_sym,
            const AngleGrid& grid, std::int64_t num_wl);

// The scattering matrix of a roughness of standard deviation stdev: a COO of
// shape (num_wl, n_a_in, n_a_in) whose element [w, j, i] is the fraction of
// the power of incoming bin i that leaves into lower-hemisphere bin
// n_a_in + j; every column sums to 1. The scatter grid is
// make_scatter_angle_vector(stdev, 7, 1, "sin").
COO make_roughness(double stdev, double phi_sym, const AngleGrid& grid, std::int64_t num_wl);

// Group-by callback: the rows of `angle_vector` of azimuths that share polar
// bin theta_bin. The base row is the position in bin_column (the first
// column of `angle_vector`) of the value nearest to theta_bin; each azimuth
// adds (count of edges of phi_intv[theta_bin] strictly below it) - 1,
// clamped to the bin's azimuth range. ValueError for a polar bin outside
// phi_intv, an empty bin column or a NaN azimuth.
std::vector<std::int64_t> overall_bin(std::span<const double> azimuths, std::int64_t theta_bin,
                                      const std::vector<std::vector<double>>& phi_intv,
                                      std::span<const double> bin_column);

// Summaries over azimuth.
//
// theta_summary_A: an absorption matrix (layers x n incoming bins, n at most
// the rows of angle_vector) summed over the incoming bins of each polar ring;
// the result is layers x rings (rings in order of their first row).
NDArray theta_summary_A(const NDArray& absorption, const AngleGrid& grid);

// theta_summary: a matrix (out bins x in bins) averaged over the incoming
// azimuths of each polar ring, then summed over the outgoing bins of each
// ring. The in bins are the first in-count rows of angle_vector for "front"
// and the in-count rows after them for any other side; the out bins are the
// first out-count rows. Rings are told apart by polar bin number, so a row
// whose centre was replaced by an incidence direction stays in its ring. Dims "$\theta_{out}$" and "$\theta_{in}$", labelled by
// the rings' polar centres. ValueError when the matrix does not fit the grid.
DataArray theta_summary(const NDArray& matrix, const AngleGrid& grid, const std::string& front_or_rear = "front");

// Drawing is not supported: always an AssertionError without text.
[[noreturn]] void plot_theta_summary();

}  // namespace lumivar
