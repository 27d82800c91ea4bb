// Triangulated surface meshes: one unit cell of a periodic height field,
// given by 4 points (a planar quadrilateral, 2 facets) or 5 points (a
// pyramid, 4 facets), with facet corners, normals and the cell's extents.
//
// The points array handed to a surface is held, not copied: shifts and
// refreshes change it in place, and every other holder of that array sees
// the change (the two surfaces of a planar pair share theirs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <Eigen/Dense>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"

namespace lumivar {

using PointMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using SimplexMatrix = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;

// The process-wide generator of the ray-tracing code (random texture heights,
// ray start points). Seeded from the system's entropy on first use unless
// seed_shared_random_generator was called before.
std::mt19937_64& shared_random_generator();
void seed_shared_random_generator(std::uint64_t seed);

// One height drawn from {'h': heights, 'p': probabilities} with the shared
// generator. ValueError for a malformed map, unequal lengths, negative
// probabilities or probabilities that do not sum to 1.
double draw_height(const core::Value& distribution);

namespace detail {
// Indices of the 4 points ordered by the angle of their (x, y) offset from
// their mean, from -pi to pi.
std::vector<std::int64_t> order_polygon_indices(const PointMatrix& points, const std::vector<std::int64_t>& indices);
// Swaps the 2nd and 3rd vertex of every triangle whose normal has a negative
// (or undefined) z component.
void orient_simplices(const PointMatrix& points, SimplexMatrix& simplices);
// 4 points: two triangles; 5 points: four triangles around the apex (the
// point of largest |z|). ValueError for any other count.
SimplexMatrix triangulate_points_xy(const PointMatrix& points);
}  // namespace detail

class RTSurface : public core::Object {
 public:
  // points: an n x 3 float array, held (an array of another element type is
  // converted into a new one). Keywords read: coverage_height,
  // random_positions, height_distribution, name, and with interface_layers
  // also coherency_list and prof_layers; others are ignored.
  explicit RTSurface(core::ArrayPtr points, std::optional<core::Value> interface_layers = std::nullopt,
                     const core::OrderedMap<core::Value>& keywords = {});
  // A surface on a new array holding these points.
  static std::shared_ptr<RTSurface> from_points(const PointMatrix& points,
                                                const core::OrderedMap<core::Value>& keywords = {});

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // The held points (ValueError when the array no longer has its n x 3 shape).
  Eigen::Map<PointMatrix> points();
  Eigen::Map<const PointMatrix> points() const;
  const core::ArrayPtr& points_array() const { return points_; }
  const PointMatrix& original_points() const { return original_points_; }
  const SimplexMatrix& simplices() const { return simplices_; }
  const PointMatrix& P_0s() const { return p0_; }
  const PointMatrix& P_1s() const { return p1_; }
  const PointMatrix& P_2s() const { return p2_; }
  const PointMatrix& crossP() const { return cross_; }
  const PointMatrix& N() const { return normals_; }
  std::int64_t size() const { return static_cast<std::int64_t>(simplices_.rows()); }
  double Lx() const { return Lx_; }
  double Ly() const { return Ly_; }
  double x_min() const { return x_min_; }
  double x_max() const { return x_max_; }
  double y_min() const { return y_min_; }
  double y_max() const { return y_max_; }
  double z_min() const { return z_min_; }
  double z_max() const { return z_max_; }
  std::int64_t height_ind() const { return height_ind_; }
  double zcov() const { return zcov_; }
  bool random_positions() const { return random_positions_; }
  const core::Value& distribution() const { return distribution_; }
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  // Present only when given (interface_layers, coherency_list, prof_layers) or computed (area).
  std::optional<core::Value> interface_layers() const { return optional_field("interface_layers"); }
  std::optional<core::Value> coherency_list() const { return optional_field("coherency_list"); }
  std::optional<core::Value> prof_layers() const { return optional_field("prof_layers"); }
  std::optional<double> area() const;

  // area := sum of facet areas / (Lx Ly).
  void find_area();
  // Lowers every point by z_shift; corners, crossP, z bounds and zcov follow (N does not).
  void shift(double z_shift);
  // With a height distribution: draws a height and rescales the heights
  // about the coverage plane (a shifted surface keeps its shape and shift).
  void refresh();
  // A copy that owns its own arrays; it has no interface_layers.
  std::shared_ptr<RTSurface> deep_copy() const;

 private:
  RTSurface() = default;
  void update_corners();
  void update_normals();
  void update_z_bounds();
  std::optional<core::Value> optional_field(const char* name) const;

  core::ArrayPtr points_;
  std::size_t n_points_ = 0;
  PointMatrix original_points_;
  SimplexMatrix simplices_;
  PointMatrix p0_, p1_, p2_, cross_, normals_;
  double Lx_ = 0, Ly_ = 0, x_min_ = 0, x_max_ = 0, y_min_ = 0, y_max_ = 0, z_min_ = 0, z_max_ = 0;
  std::int64_t height_ind_ = 0;
  double zcov_ = 0;
  double total_shift_ = 0;  // sum of all shifts, so refresh rescales about the shifted coverage plane
  bool random_positions_ = true;
  core::Value distribution_;
  std::string name_;
};

using RTSurfacePtr = std::shared_ptr<RTSurface>;

// A texture: [front-incidence surface, rear-incidence surface].
struct TexturePair {
  RTSurfacePtr front, rear;
  core::Value to_value() const;  // a list of the two surfaces
  // From a list or tuple of exactly two RTSurface objects (ValueError/TypeError otherwise).
  static TexturePair from_value(const core::Value& v);
};

// A float array Value of an m x 3 matrix.
core::Value matrix_value(const PointMatrix& m);

// Adds "RTSurface" to a namespace.
void add_rt_surface_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
