/*
 * Models one cell of a textured surface as triangles over 4 or 5 points and keeps the derived
 * geometry in step when heights change. Construction checks the points, triangulates them once,
 * then caches corners, cross products, unit normals and bounds. Shifting moves the surface in z,
 * while refreshing rescales the original points to a randomly drawn height; both rerun the caches
 * they affect, corners before normals. The draws share one generator, which can be seeded for
 * repeatable results. The last part converts surface pairs to and from values and describes the
 * class for use at run time.
 */
#include "lumivar_lite/ray_tracing/rt_surface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lumivar_lite/utilities.hpp"

namespace lumivar {

// ------------------------------------------------------------ random draws

namespace {
// seeded records that the engine has a seed, so that one set by hand is not replaced by the
// automatic one at the first draw.
struct SharedGenerator {
  bool seeded = false;
  std::mt19937_64 engine;
};
SharedGenerator& generator_state() {
  // Built on first use and shared by all callers, so a draw in one place advances the sequence
  // seen in another.
  static SharedGenerator g;
  return g;
}
}  // namespace

std::mt19937_64& shared_random_generator() {
  SharedGenerator& g = generator_state();
  if (!g.seeded) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    g.engine.seed(seq);
    g.seeded = true;
  }
  return g.engine;
}

// Restarts the sequence, even in the middle of a run: the same seed followed by the same draws
// gives the same heights.
void seed_shared_random_generator(std::uint64_t seed) {
  SharedGenerator& g = generator_state();
  g.engine.seed(seed);
  g.seeded = true;
}

// Picks a height by inverting the cumulative distribution with a single uniform number. The checks
// come before the draw, so a rejected map leaves the generator where it was.
double draw_height(const core::Value& distribution) {
  if (!distribution.is_dict())
    throw core::ValueError("a height distribution must be a map {'h': heights, 'p': probabilities}");
  const core::Dict& d = *distribution.as_dict();
  const core::Value* h = d.find(core::Value("h"));
  const core::Value* p = d.find(core::Value("p"));
  if (!h || !p) throw core::ValueError("a height distribution needs the entries 'h' and 'p'");
  const std::vector<double> heights = to_double_vector(*h, "heights");
  const std::vector<double> probs = to_double_vector(*p, "probabilities");
  if (heights.empty()) throw core::ValueError("a height distribution needs at least one height");
  if (heights.size() != probs.size()) throw core::ValueError("'a' and 'p' must have same size");
  double sum = 0.0;
  for (double q : probs) {
    // Written as a negated >= so that a NaN probability is rejected too.
    if (!(q >= 0.0)) throw core::ValueError("probabilities are not non-negative");
    sum += q;
  }
  // The tolerance is about 1.5e-8, which allows for rounding in the sum and little else.
  if (std::abs(sum - 1.0) > std::sqrt(std::numeric_limits<double>::epsilon()))
    throw core::ValueError("probabilities do not sum to 1");
  std::vector<double> cdf(probs.size());
  std::partial_sum(probs.begin(), probs.end(), cdf.begin());
  // Makes the last entry exactly 1. That entry is also the divisor and is changed last, so the
  // earlier ones still see the undivided total.
  for (double& c : cdf) c /= cdf.back();
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(shared_random_generator());
  // Takes the first entry above u. For probabilities 0.25 and 0.75, u = 0.1 gives index 0 and u =
  // 0.25 gives index 1. A height of probability 0 adds no width and is passed over.
  std::size_t idx = static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  // Covers a uniform draw that rounds up to 1.0, for which upper_bound finds no entry.
  if (idx >= heights.size()) idx = heights.size() - 1;
  return heights[idx];
}

// ------------------------------------------------------------ triangulation

namespace detail {

namespace {
// Ascending order with NaN last; a strict weak order even for NaN.
bool less_nan_last(double a, double b) {
  // A plain a < b would make NaN equivalent to every number, which breaks the ordering
  // std::stable_sort requires. Two NaN values count as equal here.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// First index of the largest |z|; a NaN counts as the largest.
std::int64_t argmax_abs_z(const PointMatrix& points) {
  std::int64_t best = 0;
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const double v = std::abs(points(i, 2));
    if (std::isnan(v)) return static_cast<std::int64_t>(i);
    if (v > std::abs(points(best, 2))) best = static_cast<std::int64_t>(i);
  }
  return best;
}
}  // namespace

// Sorts points counter-clockwise around their mean in the xy plane. The corners (0,0), (1,0),
// (1,1), (0,1) have the mean (0.5, 0.5) and angles of -135, -45, 45 and 135 degrees, so they keep
// this order. indices must not be empty, as its size is a divisor.
std::vector<std::int64_t> order_polygon_indices(const PointMatrix& points, const std::vector<std::int64_t>& indices) {
  double mx = 0.0, my = 0.0;
  for (auto i : indices) {
    mx += points(i, 0);
    my += points(i, 1);
  }
  mx /= static_cast<double>(indices.size());
  my /= static_cast<double>(indices.size());
  std::vector<double> angle(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k)
    angle[k] = std::atan2(points(indices[k], 1) - my, points(indices[k], 0) - mx);
  std::vector<std::size_t> order(indices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less_nan_last(angle[a], angle[b]); });
  std::vector<std::int64_t> out;
  for (std::size_t k : order) out.push_back(indices[k]);
  return out;
}

// Makes the triangles counter-clockwise seen from above, so their normals do not point down. A
// vertical triangle, which has no area in xy, keeps its order.
void orient_simplices(const PointMatrix& points, SimplexMatrix& simplices) {
  for (Eigen::Index t = 0; t < simplices.rows(); ++t) {
    const Eigen::RowVector3d p0 = points.row(simplices(t, 0));
    const Eigen::RowVector3d a = points.row(simplices(t, 1)) - p0;
    const Eigen::RowVector3d b = points.row(simplices(t, 2)) - p0;
    // The z part of the edge cross product. Corners (0,0), (0,1), (1,0) give 0 x 0 - 1 x 1 = -1,
    // which is clockwise, so the last two are swapped.
    const double cz = a(0) * b(1) - a(1) * b(0);
    // Unlike cz < 0, this form also swaps when cz is NaN.
    if (!(cz > 0.0 || cz == 0.0)) std::swap(simplices(t, 1), simplices(t, 2));
  }
}

SimplexMatrix triangulate_points_xy(const PointMatrix& points) {
  const auto n = points.rows();
  SimplexMatrix s;
  if (n == 4) {
    const auto o = order_polygon_indices(points, {0, 1, 2, 3});
    s.resize(2, 3);
    // Two triangles that share the diagonal from o[0] to o[2]; this needs the corners in polygon
    // order.
    s << o[0], o[1], o[2], o[0], o[2], o[3];
  } else if (n == 5) {
    // The apex is told apart by |z| alone, so peaks and pits both work, provided the base lies
    // nearer to z = 0 than the apex does.
    const std::int64_t apex = argmax_abs_z(points);
    std::vector<std::int64_t> base;
    for (std::int64_t i = 0; i < 5; ++i)
      if (i != apex) base.push_back(i);
    const auto b = order_polygon_indices(points, base);
    s.resize(4, 3);
    // Fans the base around the apex. The modulo closes the ring: i = 3 joins b[3] with b[0].
    for (int i = 0; i < 4; ++i) s.row(i) << apex, b[i], b[(i + 1) % 4];
  } else {
    throw core::ValueError("Unsupported number of points (" + std::to_string(n) +
                           "): only planar (4 points) and pyramid (5 points) surfaces are supported.");
  }
  orient_simplices(points, s);
  return s;
}

}  // namespace detail

// ------------------------------------------------------------ RTSurface

namespace {

// A Float64 array is kept as it is, so the surface shares storage with the caller, and shift and
// refresh write into it. Other real types are converted into a new array.
core::ArrayPtr checked_points(core::ArrayPtr points) {
  if (!points) throw core::TypeError("RTSurface needs an array of points");
  if (points->ndim() != 2 || points->shape()[1] != 3)
    throw core::ValueError("the points of a surface must form an n x 3 array (x, y, z per row)");
  if (points->dtype() == core::DType::Complex128) throw core::TypeError("the points of a surface must be real");
  if (points->dtype() != core::DType::Float64)
    points = std::make_shared<core::NDArray>(points->astype(core::DType::Float64));
  return points;
}

// Containers are rebuilt recursively, arrays and surfaces duplicated. Dictionary keys and the
// remaining kinds of value are passed on without a deep copy.
core::Value deep_copy_value(const core::Value& v) {
  if (v.is_list()) {
    auto out = core::make_list();
    for (const auto& x : v.as_list()->items) out->items.push_back(deep_copy_value(x));
    return out;
  }
  if (v.is_tuple()) {
    std::vector<core::Value> items;
    for (const auto& x : v.as_tuple()->items) items.push_back(deep_copy_value(x));
    return core::make_tuple(std::move(items));
  }
  if (v.is_dict()) {
    auto out = core::make_dict();
    for (const auto& [k, x] : v.as_dict()->entries) out->set(k, deep_copy_value(x));
    return out;
  }
  if (v.is_set()) {
    auto out = core::make_set();
    for (const auto& x : v.as_set()->items) out->insert(deep_copy_value(x));
    return out;
  }
  if (v.is_array()) return std::make_shared<core::NDArray>(*v.as_array());
  if (auto s = v.object_as<RTSurface>()) return s->deep_copy();
  return v;
}

}  // namespace

RTSurface::RTSurface(core::ArrayPtr points, std::optional<core::Value> interface_layers,
                     const core::OrderedMap<core::Value>& keywords)
    : points_(checked_points(std::move(points))) {
  // Has to be set before points() is called, which compares the array with it. The later steps
  // build on each other too: triangles, then corners and cross products, then normals.
  n_points_ = points_->shape()[0];
  const PointMatrix pts = this->points();
  // A separate copy that shift and refresh leave alone. Because refresh scales from it, repeated
  // draws do not build up.
  original_points_ = pts;
  simplices_ = detail::triangulate_points_xy(pts);
  update_corners();
  update_normals();

  x_min_ = pts.col(0).minCoeff();
  x_max_ = pts.col(0).maxCoeff();
  y_min_ = pts.col(1).minCoeff();
  y_max_ = pts.col(1).maxCoeff();
  Lx_ = x_max_ - x_min_;
  Ly_ = y_max_ - y_min_;
  update_z_bounds();
  // Row of the largest |z|, by the rule of argmax_abs_z: the first on a tie, and a NaN ends the
  // search. refresh uses this point as its reference height.
  height_ind_ = 0;
  for (Eigen::Index i = 0; i < pts.rows(); ++i) {
    const double v = std::abs(pts(i, 2));
    if (std::isnan(v)) {
      height_ind_ = static_cast<std::int64_t>(i);
      break;
    }
    if (v > std::abs(pts(height_ind_, 2))) height_ind_ = static_cast<std::int64_t>(i);
  }

  // Without the keyword, the coverage height is the z of the point at the lower left corner. Exact
  // comparison works because the minima come from these same coordinates. A diamond (0,1), (1,0),
  // (2,1), (1,2) has no point at (0,0) and needs the keyword.
  if (const core::Value* c = keywords.find("coverage_height")) {
    zcov_ = c->as_double();
  } else {
    bool found = false;
    for (Eigen::Index i = 0; i < pts.rows() && !found; ++i)
      if (pts(i, 0) == x_min_ && pts(i, 1) == y_min_) {
        zcov_ = pts(i, 2);
        found = true;
      }
    if (!found)
      throw core::ValueError(
          "no point lies at both the smallest x and the smallest y, so the coverage height is not defined; "
          "give coverage_height");
  }
  if (const core::Value* r = keywords.find("random_positions")) random_positions_ = r->truthy();
  if (const core::Value* d = keywords.find("height_distribution")) distribution_ = *d;
  if (const core::Value* nm = keywords.find("name")) {
    if (!nm->is_str()) throw core::TypeError("the name of a surface must be a text, got " + nm->type_name());
    name_ = nm->as_str();
  }
  // coherency_list and prof_layers are stored only together with interface_layers; without layers
  // they are dropped silently.
  if (interface_layers) {
    fields_.set("interface_layers", *interface_layers);
    if (const core::Value* c = keywords.find("coherency_list")) fields_.set("coherency_list", *c);
    if (const core::Value* p = keywords.find("prof_layers")) fields_.set("prof_layers", *p);
  }
}

// Copies the matrix, so the new surface does not share its storage. The flat copy relies on
// PointMatrix being stored row by row.
std::shared_ptr<RTSurface> RTSurface::from_points(const PointMatrix& points,
                                                  const core::OrderedMap<core::Value>& keywords) {
  std::vector<double> flat(points.data(), points.data() + points.size());
  auto arr = std::make_shared<core::NDArray>(std::move(flat),
                                             core::NDArray::Shape{static_cast<std::size_t>(points.rows()), 3});
  return std::make_shared<RTSurface>(arr, std::nullopt, keywords);
}

// A writable view straight onto the array. The shape is tested on each call because the array can
// have other holders, and a changed size would put the view out of bounds. Code that writes
// through it must rerun the update methods afterwards.
Eigen::Map<PointMatrix> RTSurface::points() {
  std::vector<double>& v = points_->f64();
  if (points_->ndim() != 2 || points_->shape()[0] != n_points_ || points_->shape()[1] != 3 ||
      v.size() != n_points_ * 3)
    throw core::ValueError("the points array of the surface no longer has its n x 3 shape");
  return Eigen::Map<PointMatrix>(v.data(), static_cast<Eigen::Index>(n_points_), 3);
}

Eigen::Map<const PointMatrix> RTSurface::points() const {
  // points_ is a pointer, so a const surface alone would not make the array const; std::as_const
  // selects the read-only access.
  const std::vector<double>& v = std::as_const(*points_).f64();
  if (points_->ndim() != 2 || points_->shape()[0] != n_points_ || points_->shape()[1] != 3 ||
      v.size() != n_points_ * 3)
    throw core::ValueError("the points array of the surface no longer has its n x 3 shape");
  return Eigen::Map<const PointMatrix>(v.data(), static_cast<Eigen::Index>(n_points_), 3);
}

// Caches the corners and the unnormalised cross product per triangle, whose length is twice the
// triangle's area. Has to run after a change to the points and before update_normals.
void RTSurface::update_corners() {
  const auto pts = std::as_const(*this).points();
  const Eigen::Index m = simplices_.rows();
  p0_.resize(m, 3);
  p1_.resize(m, 3);
  p2_.resize(m, 3);
  cross_.resize(m, 3);
  for (Eigen::Index t = 0; t < m; ++t) {
    p0_.row(t) = pts.row(simplices_(t, 0));
    p1_.row(t) = pts.row(simplices_(t, 1));
    p2_.row(t) = pts.row(simplices_(t, 2));
    const Eigen::Vector3d a = (p1_.row(t) - p0_.row(t)).transpose();
    const Eigen::Vector3d b = (p2_.row(t) - p0_.row(t)).transpose();
    cross_.row(t) = a.cross(b).transpose();
  }
}

void RTSurface::update_normals() {
  normals_.resize(cross_.rows(), 3);
  // A triangle of zero area has a zero length here and yields NaN components.
  for (Eigen::Index t = 0; t < cross_.rows(); ++t) normals_.row(t) = cross_.row(t) / cross_.row(t).norm();
}

void RTSurface::update_z_bounds() {
  const auto pts = std::as_const(*this).points();
  z_min_ = pts.col(2).minCoeff();
  z_max_ = pts.col(2).maxCoeff();
}

std::optional<core::Value> RTSurface::optional_field(const char* name) const {
  if (const core::Value* v = fields_.find(name)) return *v;
  return std::nullopt;
}

// Empty until an area has been stored by find_area; refresh does not recompute it.
std::optional<double> RTSurface::area() const {
  if (const core::Value* v = fields_.find("area")) return v->as_double();
  return std::nullopt;
}

// Facet area per unit of footprint: 1 for a flat surface, about 1.414 where the facets tilt by 45
// degrees. The footprint must have an extent in both x and y.
void RTSurface::find_area() {
  double total = 0.0;
  for (Eigen::Index t = 0; t < cross_.rows(); ++t) total += cross_.row(t).norm() / 2.0;
  fields_.set("area", total / (Lx_ * Ly_));
}

// A positive z_shift lowers the surface. Normals are not updated, since a translation leaves them
// unchanged. zcov_ and total_shift_ move in opposite directions, so their sum stays the height at
// construction: 2.0 shifted by 0.5 gives 1.5 + 0.5.
void RTSurface::shift(double z_shift) {
  points().col(2).array() -= z_shift;
  update_corners();
  update_z_bounds();
  zcov_ -= z_shift;
  total_shift_ += z_shift;
}

void RTSurface::refresh() {
  // Without a distribution the geometry stays as it is and no random number is used up.
  if (distribution_.is_none()) return;
  const double h = draw_height(distribution_);
  // The coverage plane as it was at construction; heights are rescaled about
  // it and then moved with the shifts made since.
  const double cov0 = zcov_ + total_shift_;
  // With the reference point at 5, cov0 = 0 and h = 2.5, scaling is 0.5. After a shift of 1, zcov_
  // is -1 and the point lands at 0.5 x 5 - 1 = 1.5. The absolute value keeps a pit a pit. The
  // reference point must lie off the coverage plane, as their distance is the divisor.
  const double scaling = std::abs(h / (original_points_(height_ind_, 2) - cov0));
  auto pts = points();
  for (Eigen::Index i = 0; i < pts.rows(); ++i) pts(i, 2) = scaling * (original_points_(i, 2) - cov0) + zcov_;
  // x and y are untouched, so the triangles remain valid; the slopes change, so the normals must
  // follow the corners.
  update_corners();
  update_normals();
  update_z_bounds();
}

// Copies member by member, so a new member has to be added here as well. The points go into an
// array of their own, and moving the copy leaves the source in place.
std::shared_ptr<RTSurface> RTSurface::deep_copy() const {
  std::shared_ptr<RTSurface> c(new RTSurface());
  c->points_ = std::make_shared<core::NDArray>(*points_);
  c->n_points_ = n_points_;
  c->original_points_ = original_points_;
  c->simplices_ = simplices_;
  c->p0_ = p0_;
  c->p1_ = p1_;
  c->p2_ = p2_;
  c->cross_ = cross_;
  c->normals_ = normals_;
  c->Lx_ = Lx_;
  c->Ly_ = Ly_;
  c->x_min_ = x_min_;
  c->x_max_ = x_max_;
  c->y_min_ = y_min_;
  c->y_max_ = y_max_;
  c->z_min_ = z_min_;
  c->z_max_ = z_max_;
  c->height_ind_ = height_ind_;
  c->zcov_ = zcov_;
  c->total_shift_ = total_shift_;
  c->random_positions_ = random_positions_;
  c->distribution_ = deep_copy_value(distribution_);
  c->name_ = name_;
  // interface_layers is left out, so the copy carries no layers, while the other fields are
  // duplicated.
  for (const auto& [k, v] : fields_)
    if (k != "interface_layers") c->fields_.set(k, deep_copy_value(v));
  return c;
}

// ------------------------------------------------------------ values

core::Value matrix_value(const PointMatrix& m) {
  std::vector<double> flat(m.data(), m.data() + m.size());
  return std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{static_cast<std::size_t>(m.rows()), 3});
}

namespace {
core::Value simplex_value(const SimplexMatrix& m) {
  std::vector<std::int64_t> flat(m.data(), m.data() + m.size());
  return std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{static_cast<std::size_t>(m.rows()), 3});
}
}  // namespace

core::Value TexturePair::to_value() const { return core::make_list({core::Value(front), core::Value(rear)}); }

// Expects the front surface first and the rear second, the order to_value writes.
TexturePair TexturePair::from_value(const core::Value& v) {
  const std::vector<core::Value>* items = nullptr;
  if (v.is_list()) items = &v.as_list()->items;
  else if (v.is_tuple()) items = &v.as_tuple()->items;
  if (!items) throw core::TypeError("a texture must be a list of two RTSurface objects, got " + v.type_name());
  if (items->size() != 2)
    throw core::ValueError("a texture must hold exactly two surfaces, got " + std::to_string(items->size()));
  TexturePair t{(*items)[0].object_as<RTSurface>(), (*items)[1].object_as<RTSurface>()};
  if (!t.front || !t.rear) throw core::TypeError("a texture must be a list of two RTSurface objects");
  return t;
}

const core::ClassInfo& RTSurface::static_class_info() {
  // Built once, on the first call, and reused afterwards.
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.ray_tracing";
    c.qualname = "RTSurface";
    using V = core::Value;
    using O = core::Object;
    auto s = [](const O& o) -> const RTSurface& { return static_cast<const RTSurface&>(o); };
    // Leaves the setter empty, which makes the field read-only; name below is the one field given
    // a setter. c is captured by reference, so ro must not outlive this builder.
    auto ro = [&c](const char* name, std::function<V(const O&)> get) { c.fields.set(name, core::Field{std::move(get), {}}); };
    ro("Points", [s](const O& o) -> V { return s(o).points_array(); });
    ro("original_Points", [s](const O& o) -> V { return matrix_value(s(o).original_points()); });
    ro("simplices", [s](const O& o) -> V { return simplex_value(s(o).simplices()); });
    ro("P_0s", [s](const O& o) -> V { return matrix_value(s(o).P_0s()); });
    ro("P_1s", [s](const O& o) -> V { return matrix_value(s(o).P_1s()); });
    ro("P_2s", [s](const O& o) -> V { return matrix_value(s(o).P_2s()); });
    ro("crossP", [s](const O& o) -> V { return matrix_value(s(o).crossP()); });
    ro("N", [s](const O& o) -> V { return matrix_value(s(o).N()); });
    ro("size", [s](const O& o) -> V { return s(o).size(); });
    ro("Lx", [s](const O& o) -> V { return s(o).Lx(); });
    ro("Ly", [s](const O& o) -> V { return s(o).Ly(); });
    ro("x_min", [s](const O& o) -> V { return s(o).x_min(); });
    ro("x_max", [s](const O& o) -> V { return s(o).x_max(); });
    ro("y_min", [s](const O& o) -> V { return s(o).y_min(); });
    ro("y_max", [s](const O& o) -> V { return s(o).y_max(); });
    ro("z_min", [s](const O& o) -> V { return s(o).z_min(); });
    ro("z_max", [s](const O& o) -> V { return s(o).z_max(); });
    ro("height_ind", [s](const O& o) -> V { return s(o).height_ind(); });
    ro("zcov", [s](const O& o) -> V { return s(o).zcov(); });
    ro("random_positions", [s](const O& o) -> V { return s(o).random_positions(); });
    ro("distribution", [s](const O& o) -> V { return s(o).distribution(); });
    c.fields.set("name", core::Field{[s](const O& o) -> V { return s(o).name(); },
                                     [](O& o, const V& v) {
                                       if (!v.is_str()) throw core::TypeError("the name of a surface must be a text");
                                       static_cast<RTSurface&>(o).set_name(v.as_str());
                                     }});
    // Wraps a function on RTSurface as a general method by casting the object. The methods
    // registered below return an empty value.
    auto method = [](std::vector<core::Param> params, std::function<V(RTSurface&, core::BoundArgs&)> f) {
      core::Method m;
      m.signature.params = std::move(params);
      m.call = [f](O& o, core::BoundArgs& a) { return f(static_cast<RTSurface&>(o), a); };
      return m;
    };
    c.methods.set("find_area", method({}, [](RTSurface& r, core::BoundArgs&) -> V {
                    r.find_area();
                    return V();
                  }));
    c.methods.set("shift", method({core::Param{"z_shift", std::nullopt, false}}, [](RTSurface& r, core::BoundArgs& a) -> V {
                    r.shift(a[0].as_double());
                    return V();
                  }));
    c.methods.set("refresh", method({}, [](RTSurface& r, core::BoundArgs&) -> V {
                    r.refresh();
                    return V();
                  }));
    return c;
  }();
  return info;
}

// Keywords beyond the two named parameters are collected and handed to the constructor, which
// picks out those it knows and ignores the rest.
void add_rt_surface_names(core::OrderedMap<core::Value>& names) {
  core::Signature sig;
  sig.params = {core::Param{"Points", std::nullopt, false}, core::Param{"interface_layers", core::Value(), false}};
  sig.any_keywords = true;
  names.set("RTSurface", std::make_shared<core::Function>("RTSurface", sig, [](core::BoundArgs& a) -> core::Value {
              core::ArrayPtr pts = a[0].is_array() ? a[0].as_array()
                                                   : std::make_shared<core::NDArray>(to_float_array(a[0], "Points"));
              std::optional<core::Value> layers;
              // None becomes an absent optional, which makes the constructor skip the layer
              // fields.
              if (!a[1].is_none()) layers = a[1];
              return std::make_shared<RTSurface>(pts, layers, a.extra_keywords);
            }));
}

}  // namespace lumivar
