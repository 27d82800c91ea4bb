// The analytical ray tracer of one incident direction: the tree of facet
// interactions (first sweep), then amplitudes, absorption and binning
// (second sweep).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "lumivar_lite/ray_tracing/ray_tracing.hpp"
#include "lumivar_lite/ray_tracing/rt_internal.hpp"

namespace lumivar {

namespace {

// Follows one incident beam over a surface of triangular facets and works out where its power
// goes: outgoing angle rows, absorbing layers and local incidence angles. first_sweep grows a tree
// of rays level by level using geometric probabilities only; trace_direction then walks that tree
// from the root and applies polarisation and the facet tables per wavelength. The wavelengths
// share one tree, whose directions come from the last refractive index ratio, so the second sweep
// handles total reflection wavelength by wavelength. check_input must run before trace_direction,
// which relies on the shapes it verifies. RT_analytical does both for a single direction and packs
// the results, while build_ray_tree stops after the first sweep.
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 scaled(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// A zero vector comes back unchanged instead of being divided by zero, so callers that need a real
// direction must rule that case out first.
inline Vec3 unit(const Vec3& a) {
  const double n = norm(a);
  return n > 0 ? scaled(a, 1.0 / n) : a;
}
// Rounding can push the dot product of two unit vectors slightly past 1, and acos would then
// return NaN.
inline double clamp1(double x) { return std::clamp(x, -1.0, 1.0); }

// Lower limit of the share of a ray's power that must meet the next facets
// for the ray to be followed whole.
constexpr double kWholeRay = 0.99999;

// Geometry of a surface that the first sweep needs: normals, facet areas and
// the facet opposite each facet.
struct SurfaceGeometry {
  std::vector<Vec3> normal;
  std::vector<double> area;
  // The rows are joined without offsets. Two facets that face each other give {1, 0}, so facet 0
  // finds facet 1 at index 0 and facet 1 finds facet 0 at index 1.
  std::vector<std::int32_t> opposite;  // all j with N_i . N_j < 0, row by row
};

SurfaceGeometry surface_geometry(const RTSurface& surface) {
  const std::size_t F = static_cast<std::size_t>(surface.size());
  if (F == 0) throw core::ValueError("a surface without facets cannot be ray-traced");
  SurfaceGeometry g;
  g.normal.resize(F);
  g.area.resize(F);
  const auto& N = surface.N();
  const auto& P0 = surface.P_0s();
  const auto& P1 = surface.P_1s();
  const auto& P2 = surface.P_2s();
  for (std::size_t f = 0; f < F; ++f) {
    const auto r = static_cast<Eigen::Index>(f);
    g.normal[f] = {N(r, 0), N(r, 1), N(r, 2)};
    const Vec3 a{P0(r, 0) - P1(r, 0), P0(r, 1) - P1(r, 1), P0(r, 2) - P1(r, 2)};
    const Vec3 b{P2(r, 0) - P1(r, 0), P2(r, 1) - P1(r, 1), P2(r, 2) - P1(r, 2)};
    // Half the cross product of the two edges that leave P1: perpendicular edges of length 1 and 1
    // give an area of 0.5.
    g.area[f] = norm(cross(a, b)) / 2;
    // Taking the norm catches a NaN or infinity in any component at once. Such a value would
    // otherwise spread into the weights of every facet through their common total.
    if (!std::isfinite(norm(g.normal[f])) || !std::isfinite(g.area[f]))
      throw core::ValueError("facet " + std::to_string(f) + " of the surface has no defined normal");
  }
  for (std::size_t i = 0; i < F; ++i)
    for (std::size_t j = 0; j < F; ++j)
      if (dot(g.normal[i], g.normal[j]) < 0) g.opposite.push_back(static_cast<std::int32_t>(j));
  return g;
}

// Children form a linked list of indices. Keeping last_child makes appending constant-time and
// preserves the order of creation; a negative index means none.
void append_child(RayTree& tree, std::int32_t parent, std::int32_t child) {
  Ray& p = tree.rays[static_cast<std::size_t>(parent)];
  if (p.last_child < 0)
    p.first_child = child;
  else
    tree.rays[static_cast<std::size_t>(p.last_child)].next_sibling = child;
  p.last_child = child;
}

// Stores a copy of the ray, links it under its parent and returns its index. The push may
// reallocate tree.rays, so a reference to a ray held by the caller must not be used after this
// call.
std::int32_t add_ray(RayTree& tree, const Ray& r) {
  if (tree.rays.size() >= static_cast<std::size_t>(INT32_MAX))
    throw core::ValueError("the ray tree has grown beyond its index range");
  const auto id = static_cast<std::int32_t>(tree.rays.size());
  tree.rays.push_back(r);
  if (r.parent >= 0) append_child(tree, r.parent, id);
  return id;
}

// Working buffers of the first sweep. cos_inc and weights are rays x facets matrices for the
// current level, stored row by row; origin runs parallel to queue and holds the facet each ray
// last left.
struct TreeScratch {
  std::vector<std::int32_t> queue, next_queue, origin, next_origin;
  std::vector<double> cos_inc, weights;
};

// Breadth-first growth of the tree. Each pass first computes, for every queued ray, the share of
// it that meets each facet and splits off the part that escapes, then creates the reflected and
// transmitted children. Only reflected rays are queued again; transmitted and escaped rays end in
// scattered_rays.
void first_sweep(const Vec3& direction, const RTSurface& surface, const SurfaceGeometry& geo, int max_interactions,
                 double n_ratio, RayTree& tree, TreeScratch& sc) {
  if (max_interactions < 0) throw core::ValueError("max_interactions must not be negative");
  if (!std::isfinite(direction[0]) || !std::isfinite(direction[1]) || !std::isfinite(direction[2]))
    throw core::ValueError("the incident direction is not finite");
  const std::size_t F = geo.normal.size();
  // Without facets that face each other a reflected ray has nothing left to hit, so one
  // interaction is enough. This also raises a limit of 0 to 1.
  if (geo.opposite.empty()) max_interactions = 1;
  const bool random_positions = surface.random_positions();

  tree.clear();
  Ray root;
  root.direction = direction;
  add_ray(tree, root);
  sc.queue.assign(1, 0);
  // The root has left no facet, hence -1. The first pass never reads it, because the restriction
  // to an opposite facet starts at the second.
  sc.origin.assign(1, -1);

  for (int it = 0; it <= max_interactions && !sc.queue.empty(); ++it) {
    const std::size_t R = sc.queue.size();
    sc.cos_inc.assign(R * F, 0.0);
    sc.weights.assign(R * F, 0.0);
    for (std::size_t r = 0; r < R; ++r) {
      const std::int32_t id = sc.queue[r];
      // Copied by value because add_ray further down in this loop can move the storage of the
      // rays.
      const Vec3 d = tree.rays[static_cast<std::size_t>(id)].direction;
      double* c = &sc.cos_inc[r * F];
      double* w = &sc.weights[r * F];
      // The cosine of the incidence angle, positive only where the ray runs against the normal and
      // so meets the front of the facet.
      for (std::size_t f = 0; f < F; ++f) c[f] = clamp1(-dot(d, geo.normal[f]));
      std::int64_t only = -1;
      if (it > 0 && !random_positions) {
        const std::int32_t from = sc.origin[r];
        if (from < 0 || static_cast<std::size_t>(from) >= geo.opposite.size())
          throw core::ValueError("the surface has no facet opposite facet " + std::to_string(from));
        // With fixed positions a ray leaving a facet can only go on to the facet opposite it; with
        // random positions every facet stays a candidate.
        only = geo.opposite[static_cast<std::size_t>(from)];
      }
      for (std::size_t f = 0; f < F; ++f) {
        const bool allowed = only < 0 || static_cast<std::int64_t>(f) == only;
        // The area the facet shows to the ray. Facets turned away or not allowed get 0 and produce
        // no children.
        w[f] = allowed && c[f] > 0 ? c[f] * geo.area[f] : 0.0;
      }
      double total = 0;
      if (d[2] > 0) {
        // An upward ray meets a facet only if it does not escape first.
        const double hl = std::hypot(d[0], d[1]);
        // A ray going straight up has no horizontal part and meets no facet. Leaving here with
        // zero weights also avoids dividing by hl.
        if (hl == 0) {
          std::fill(w, w + F, 0.0);
        } else {
          const Vec3 h{d[0] / hl, d[1] / hl, 0.0};
          for (std::size_t f = 0; f < F; ++f) {
            const double hw = std::max(-dot(h, geo.normal[f]) * geo.area[f], 0.0);
            total += hw;
            // Facets the ray cannot reach before escaping get nothing; the
            // others are weighted by their share of the escape cross-section.
            w[f] = hw > 0 ? w[f] * w[f] / hw : 0.0;  // divided by the total below
          }
          // With total = 0 every hw was 0, so every weight is 0 already.
        }
      } else {
        // A ray that is not going up is shared out in full by projected area: 0.3 and 0.1 become
        // weights of 0.75 and 0.25.
        for (std::size_t f = 0; f < F; ++f) total += w[f];
      }
      double s = 0;
      for (std::size_t f = 0; f < F; ++f) {
        w[f] = total > 0 ? w[f] / total : 0.0;
        // On the last pass all weights are dropped, so s is 0 and the whole ray turns into an
        // escaped one. Its power still reaches an outgoing row instead of being lost at the
        // interaction limit.
        if (it == max_interactions) w[f] = 0.0;
        s += w[f];
      }
      // The limit lies just under 1 so that rounding in the sum does not split off escaped rays
      // with next to no power.
      if (s < kWholeRay) {
        // The incident ray has to land on the surface in full. It has no parent, so an escaped
        // copy of it would have no facet interaction to belong to.
        if (it == 0) throw core::AssertionError("");
        Ray& ray = tree.rays[static_cast<std::size_t>(id)];
        // The escaped part becomes a sibling of the ray, not a child: it went through the same
        // facet interaction and shares its parent, angle and direction. With probability 0.5 and s
        // = 0.8 the copy takes 0.1 and the ray keeps 0.4.
        Ray copy = ray;
        copy.kind = RayKind::Escaped;
        // The links are cleared because the copy is a leaf, and add_ray sets its own place in the
        // sibling list.
        copy.first_child = copy.last_child = copy.next_sibling = -1;
        copy.probability = ray.probability * (1 - s);
        copy.normalized_probability = ray.normalized_probability * (1 - s);
        // Has to come after the copy has taken its share of the old value. normalized_probability
        // of the ray stays unscaled, because the local-angle weights need all the power that
        // arrived at the facet.
        ray.probability *= s;
        if (s > 0)
          for (std::size_t f = 0; f < F; ++f) w[f] /= s;
        tree.scattered_rays.push_back(add_ray(tree, copy));
      }
    }

    sc.next_queue.clear();
    sc.next_origin.clear();
    for (std::size_t f = 0; f < F; ++f) {
      const Vec3& n = geo.normal[f];
      for (std::size_t r = 0; r < R; ++r) {
        const double wt = sc.weights[r * F + f];
        // Written as a negation so that a NaN weight is skipped as well.
        if (!(wt > 0)) continue;
        const std::int32_t id = sc.queue[r];
        const Ray& parent = tree.rays[static_cast<std::size_t>(id)];
        // Direction, probability and depth are read out before the first add_ray below, after
        // which the parent reference may dangle.
        const Vec3 d = parent.direction;
        const double parent_probability = parent.probability;
        const std::int32_t depth = parent.scatter_history + 1;
        const double dn = dot(d, n);
        const Vec3 reflected = unit({d[0] - 2 * dn * n[0], d[1] - 2 * dn * n[1], d[2] - 2 * dn * n[2]});
        // The part of the direction along the facet, scaled by Snell's law, so tt is the squared
        // sine of the refraction angle. For n_ratio 1.5, incidence at 30 degrees gives 0.5625 and
        // a transmitted ray; 45 degrees gives 1.125 and total reflection.
        const Vec3 t = scaled({d[0] - dn * n[0], d[1] - dn * n[1], d[2] - dn * n[2]}, n_ratio);
        const double tt = dot(t, t);
        const double a = std::acos(sc.cos_inc[r * F + f]);

        Ray child;
        child.normalized_probability = wt;
        // Both the reflected and the transmitted child carry this full probability. How the power
        // divides between them is left to the R and T tables in the second sweep.
        child.probability = wt * parent_probability;
        child.parent = id;
        child.angle_inc = a;
        child.facet = static_cast<std::int32_t>(f);
        child.scatter_plane_normal = n;
        child.scatter_history = depth;

        Ray refl = child;
        refl.direction = reflected;
        refl.kind = RayKind::Reflected;
        // Marks that no transmitted sibling exists, so the second sweep has to add the tabulated
        // transmission to the reflection.
        refl.transmission_reflected = !(tt < 1);
        sc.next_queue.push_back(add_ray(tree, refl));
        sc.next_origin.push_back(static_cast<std::int32_t>(f));

        if (tt < 1) {
          Vec3 v = unit({t[0] - std::sqrt(1 - tt) * n[0], t[1] - std::sqrt(1 - tt) * n[1],
                         t[2] - std::sqrt(1 - tt) * n[2]});
          // A transmitted ray that would point up is mirrored at the horizontal plane, so every
          // transmitted ray ends in a downward direction; its length does not change.
          if (v[2] > 0) v[2] = -v[2];
          Ray trans = child;
          trans.direction = v;
          trans.kind = RayKind::Transmitted;
          tree.scattered_rays.push_back(add_ray(tree, trans));
        }
      }
    }
    sc.queue.swap(sc.next_queue);
    sc.origin.swap(sc.next_origin);
  }
}

// Interpolation of the facet tables at one local angle.
struct TableLerp {
  // The result is f0 times row k0 plus f1 times row k1. The defaults read row 0 alone.
  std::size_t k0 = 0, k1 = 0;
  double f0 = 1, f1 = 0;
  bool interpolated = false;  // false at (or beyond) the table's ends
};

// Finds the last table angle not above a and weights it and its successor linearly. For angles 0,
// 0.5 and 1 and a = 0.6, k is 1 and the weights are 0.8 and 0.2. From the last angle on, the last
// row is used unchanged.
TableLerp table_lerp(const std::vector<double>& t, double a) {
  TableLerp L;
  const std::size_t right = core::searchsorted(t, a, core::Side::Right);
  if (right == 0) return L;  // below the first angle: the first row as it is
  const std::size_t k = right - 1;
  L.k0 = L.k1 = k;
  if (k + 1 >= t.size()) return L;
  const double span = t[k + 1] - t[k];
  L.k1 = k + 1;
  L.f0 = (t[k + 1] - a) / span;
  L.f1 = (a - t[k]) / span;
  L.interpolated = true;
  return L;
}

}  // namespace

// ------------------------------------------------------------ data types

Vec3 make_arbitrary_perpendicular_direction(const Vec3& d) {
  // The result is perpendicular to d but not of unit length, so callers normalise it. A vertical d
  // would give a zero vector here and gets the x axis instead.
  if (d[0] != 0 || d[1] != 0) return {d[1], -d[0], 0.0};
  return {1.0, 0.0, 0.0};
}

Polarization::Polarization(const Vec3& s, const Vec3& p) : s_vector(s.begin(), s.end()), p_vector(p.begin(), p.end()) {}

Polarization::Polarization(std::vector<double> s, std::vector<double> p) : s_vector(std::move(s)), p_vector(std::move(p)) {
  // The check reads the members because the parameters have already been moved from.
  if (s_vector.size() != p_vector.size() || s_vector.size() % 3 != 0)
    throw core::ValueError("polarisation vectors must be two arrays of rows x 3 of one shape");
}

// Sums the squares of all s and p components of each row of three, giving one intensity per row.
std::vector<double> Polarization::getIntensity() const {
  std::vector<double> out(rows());
  for (std::size_t r = 0; r < out.size(); ++r) {
    double v = 0;
    for (std::size_t c = 0; c < 3; ++c) v += s_vector[r * 3 + c] * s_vector[r * 3 + c] + p_vector[r * 3 + c] * p_vector[r * 3 + c];
    out[r] = v;
  }
  return out;
}

std::vector<std::int32_t> RayTree::children(std::int32_t ray) const {
  if (ray < 0 || static_cast<std::size_t>(ray) >= rays.size())
    throw core::IndexError("ray " + std::to_string(ray) + " is not in the tree");
  std::vector<std::int32_t> out;
  for (std::int32_t c = rays[static_cast<std::size_t>(ray)].first_child; c >= 0;
       c = rays[static_cast<std::size_t>(c)].next_sibling)
    out.push_back(c);
  return out;
}

// Gives one row of x, y and z per requested index, in the order of the request; an index outside
// the tree throws.
NDArray get_ray_directions(const RayTree& tree, std::span<const std::int32_t> rays) {
  NDArray out(core::DType::Float64, Shape{rays.size(), 3});
  for (std::size_t i = 0; i < rays.size(); ++i) {
    if (rays[i] < 0 || static_cast<std::size_t>(rays[i]) >= tree.rays.size())
      throw core::IndexError("ray " + std::to_string(rays[i]) + " is not in the tree");
    const Vec3& d = tree.rays[static_cast<std::size_t>(rays[i])].direction;
    for (std::size_t c = 0; c < 3; ++c) out.f64()[i * 3 + c] = d[c];
  }
  return out;
}

// The tree is cleared before it is filled, so a caller can pass the same one again and keep its
// storage.
void build_ray_tree(const Vec3& direction, const RTSurface& surface, int max_interactions, double n_ratio,
                    RayTree& tree) {
  const SurfaceGeometry geo = surface_geometry(surface);
  TreeScratch sc;
  first_sweep(direction, surface, geo, max_interactions, n_ratio, tree, sc);
}

RayTree build_ray_tree(const Vec3& direction, const RTSurface& surface, int max_interactions, double n_ratio) {
  RayTree tree;
  build_ray_tree(direction, surface, max_interactions, n_ratio, tree);
  return tree;
}

void FacetTables::check() const {
  const std::size_t A = radian_table.size();
  if (A == 0) throw core::ValueError("the facet tables have no angles");
  for (std::size_t k = 0; k < A; ++k) {
    if (!std::isfinite(radian_table[k])) throw core::ValueError("the facet tables' angles must be finite");
    // table_lerp searches this axis and divides by the gap between neighbours, so equal or
    // descending angles would break it. The negated comparison is also how each pair is tested
    // only from k = 1 on.
    if (k > 0 && !(radian_table[k] > radian_table[k - 1]))
      throw core::ValueError("the facet tables' angles must be strictly ascending");
  }
  if (R_T_table.size() != A * 4 * W)
    throw core::ValueError("R_T_table must hold angles x 4 x wavelengths = " + std::to_string(A * 4 * W) +
                           " values, got " + std::to_string(R_T_table.size()));
  if (A_table.size() != A * 2 * W * n_abs_layers)
    throw core::ValueError("A_table must hold angles x 2 x wavelengths x layers = " +
                           std::to_string(A * 2 * W * n_abs_layers) + " values, got " + std::to_string(A_table.size()));
}

// ------------------------------------------------------------ one direction

namespace rt_detail {

void check_input(const TraceInput& in) {
  if (!in.surface || !in.grid || !in.tables) throw core::ValueError("ray tracing needs a surface, a grid and tables");
  in.tables->check();
  if (in.tables->W == 0) throw core::ValueError("ray tracing needs at least one wavelength");
  // The tables may stack several blocks of wavelengths over one set of indices: W = 4 with 2
  // ratios is accepted, W = 3 is not. The test for an empty list must come first to keep the
  // remainder defined.
  if (in.n_ratio.empty() || in.tables->W % in.n_ratio.size() != 0)
    throw core::ValueError("the " + std::to_string(in.tables->W) + " stacked wavelengths are not whole blocks of the " +
                           std::to_string(in.n_ratio.size()) + " wavelengths of the refractive indices");
  if (in.local_axis.empty()) throw core::ValueError("the local-angle axis needs at least one angle");
  if (in.grid->n_rows() == 0 || in.grid->n_rows() % 2 != 0)
    throw core::ValueError("the angle grid must have an even, non-zero number of rows");
  if (!(in.phi_sym > 0) || !std::isfinite(in.phi_sym)) throw core::ValueError("phi_sym must be finite and positive");
  if (in.max_interactions < 0) throw core::ValueError("max_interactions must not be negative");
}

// Maps a direction to its grid row by polar angle and folded azimuth. The azimuth is measured from
// the y axis through acos, so the sign of x drops out.
std::size_t direction_row(const Vec3& d, const AngleGrid& grid, double phi_sym) {
  const double theta = std::acos(clamp1(d[2]));
  double h = std::hypot(d[0], d[1]);
  // A vertical direction has no azimuth. Dividing by 1 instead of 0 gives acos(0), a quarter turn,
  // rather than NaN.
  if (h == 0) h = 1;
  const double phi = fold_phi(std::acos(clamp1(d[1] / h)), phi_sym);
  return grid.row_of(theta, phi, phi_sym);
}

std::size_t trace_direction(const TraceInput& in, double theta_in, double phi_in, Workspace& ws) {
  if (!std::isfinite(theta_in) || !std::isfinite(phi_in))
    throw core::ValueError("the incident direction must be finite");
  const RTSurface& surface = *in.surface;
  const AngleGrid& grid = *in.grid;
  const FacetTables& tab = *in.tables;
  const std::size_t W = tab.W, L = tab.n_abs_layers, W0 = in.n_ratio.size();
  const std::size_t n_rows = grid.n_rows();

  // ---------------------------------------------------------- first sweep
  const SurfaceGeometry geo = surface_geometry(surface);
  const Vec3 d_in{std::sin(theta_in) * std::cos(phi_in), std::sin(theta_in) * std::sin(phi_in), -std::cos(theta_in)};
  TreeScratch sc;
  // The buffers are lent to the first sweep and swapped back afterwards, so their capacity is
  // reused for the next direction.
  sc.queue.swap(ws.queue);
  sc.next_queue.swap(ws.next_queue);
  sc.origin.swap(ws.origin);
  sc.next_origin.swap(ws.next_origin);
  sc.cos_inc.swap(ws.cos_inc);
  sc.weights.swap(ws.weights);
  // One ratio, the last, fixes the ray directions for all wavelengths.
  first_sweep(d_in, surface, geo, in.max_interactions, in.n_ratio.back(), ws.tree, sc);
  sc.queue.swap(ws.queue);
  sc.next_queue.swap(ws.next_queue);
  sc.origin.swap(ws.origin);
  sc.next_origin.swap(ws.next_origin);
  sc.cos_inc.swap(ws.cos_inc);
  sc.weights.swap(ws.weights);
  const RayTree& tree = ws.tree;

  // ---------------------------------------------------------- second sweep
  if (ws.row_slot.size() != n_rows) ws.row_slot.assign(n_rows, -1);
  for (std::int32_t r : ws.used_rows) ws.row_slot[static_cast<std::size_t>(r)] = -1;
  ws.used_rows.clear();
  ws.out.clear();
  ws.absorption.assign(W * L, 0.0);
  ws.local_weight.clear();
  ws.local_angle.clear();
  ws.factors.resize(4 * W);

  // The root: unpolarised light of intensity 1, half in s and half in p.
  const Ray& root = tree.rays[0];
  const Vec3 root_s = unit(make_arbitrary_perpendicular_direction(root.direction));
  const Vec3 root_p = unit(cross(root.direction, root_s));
  ws.level.assign(1, 0);
  // The squared amplitudes are kept per ray without its probability, which is already cumulative
  // from the root. It is multiplied in only where power is deposited.
  ws.amp.assign(2 * W, 0.5);
  ws.basis.assign({root_s, root_p});
  ws.mean_intensity.assign(1, 1.0);

  const double* RT = tab.R_T_table.data();
  const double* AT = tab.A_table.data();
  const auto rt_at = [&](std::size_t k, std::size_t q, std::size_t w) { return RT[(k * 4 + q) * W + w]; };
  const auto a_at = [&](std::size_t k, std::size_t pol, std::size_t w, std::size_t l) {
    return AT[((k * 2 + pol) * W + w) * L + l];
  };

  // Walks the tree one level at a time. A level holds only rays that have children, and slot i
  // refers to the same ray in level, amp, basis and mean_intensity, so these four must grow
  // together.
  while (!ws.level.empty()) {
    ws.next_level.clear();
    ws.next_amp.clear();
    ws.next_basis.clear();
    ws.next_mean_intensity.clear();
    for (std::size_t slot = 0; slot < ws.level.size(); ++slot) {
      const Ray& parent = tree.rays[static_cast<std::size_t>(ws.level[slot])];
      const Vec3 us = ws.basis[2 * slot], up = ws.basis[2 * slot + 1];
      const double parent_mean = ws.mean_intensity[slot];
      for (std::int32_t cid = parent.first_child; cid >= 0; cid = tree.rays[static_cast<std::size_t>(cid)].next_sibling) {
        const Ray& ray = tree.rays[static_cast<std::size_t>(cid)];
        // Local s and p directions of the facet interaction.
        Vec3 new_s = cross(parent.direction, ray.scatter_plane_normal);
        // At normal incidence the cross product vanishes and any perpendicular direction serves as
        // s. Left at zero, it would wipe out the power of the ray.
        new_s = norm(new_s) == 0 ? unit(make_arbitrary_perpendicular_direction(parent.direction)) : unit(new_s);
        const Vec3 new_p = unit(cross(ray.direction, new_s));
        const Vec3 old_p = unit(cross(parent.direction, new_s));
        const double css = dot(us, new_s), cps = dot(up, new_s), csp = dot(us, old_p), cpp = dot(up, old_p);
        // Squared cosines between the old and new polarisation axes. They move power without
        // interference terms and keep the sum: a turn of 45 degrees sends half of s into each new
        // component.
        const double a_ss = css * css, a_ps = cps * cps, a_sp = csp * csp, a_pp = cpp * cpp;

        const TableLerp lerp = table_lerp(tab.radian_table, ray.angle_inc);
        const double sin_a = std::sin(ray.angle_inc);
        const bool transmitted = ray.kind == RayKind::Transmitted;
        const bool absorbs = ray.has_A_entry();
        const bool leaf = transmitted || ray.kind == RayKind::Escaped;
        const bool parent_of_next = ray.first_child >= 0;
        const double prob = ray.probability;
        const double* amp_s = &ws.amp[slot * 2 * W];
        const double* amp_p = amp_s + W;
        double* out = nullptr;
        if (leaf) {
          const std::size_t row = direction_row(ray.direction, grid, in.phi_sym);
          // The first light in a row claims the next block of W zeros in out. With W = 3 the
          // second row reached uses out[3] to out[5]. The pointer is taken after the resize, which
          // may move the storage.
          if (ws.row_slot[row] < 0) {
            ws.row_slot[row] = static_cast<std::int32_t>(ws.used_rows.size());
            ws.used_rows.push_back(static_cast<std::int32_t>(row));
            ws.out.resize(ws.out.size() + W, 0.0);
          }
          out = ws.out.data() + static_cast<std::size_t>(ws.row_slot[row]) * W;
        }

        double* next_s = nullptr;
        double* next_p = nullptr;
        if (parent_of_next) {
          ws.next_amp.resize(ws.next_amp.size() + 2 * W);
          next_s = ws.next_amp.data() + ws.next_amp.size() - 2 * W;
          next_p = next_s + W;
        }
        double mean = 0;
        for (std::size_t w = 0; w < W; ++w) {
          const double s2 = amp_s[w] * a_ss + amp_p[w] * a_ps;
          const double p2 = amp_s[w] * a_sp + amp_p[w] * a_pp;
          // The tree follows the last ratio only, so a transmitted ray may exist although this
          // wavelength is totally reflected. For a ratio of 1.5 and an angle of 0.75, sin gives
          // 0.682 and the product 1.02 exceeds 1.
          const bool tir = lerp.interpolated && sin_a * in.n_ratio[w % W0] > 1;
          std::size_t ka = lerp.k0, kb = lerp.k1;
          double fa = lerp.f0, fb = lerp.f1;
          if (tir) {
            // Only the upper table row is used, since the lower one may lie below the critical
            // angle and would mix in transmission. Between 0.7 and 0.8 in the example above, row
            // 0.7 still transmits.
            ka = kb = lerp.k1;
            fa = 1;
            fb = 0;
          }
          double Rs = fa * rt_at(ka, 0, w) + fb * rt_at(kb, 0, w);
          double Ts = fa * rt_at(ka, 1, w) + fb * rt_at(kb, 1, w);
          double Rp = fa * rt_at(ka, 2, w) + fb * rt_at(kb, 2, w);
          double Tp = fa * rt_at(ka, 3, w) + fb * rt_at(kb, 3, w);
          // Moving T into R keeps the power when nothing can be transmitted; a transmitted ray
          // then contributes 0 at this wavelength.
          if (tir || ray.transmission_reflected) {
            Rs += Ts;
            Ts = 0;
            Rp += Tp;
            Tp = 0;
          }
          // An escaped ray takes the reflection factors, because it is the part of a reflected ray
          // that left the surface.
          const double fs = transmitted ? Ts : Rs, fp = transmitted ? Tp : Rp;
          const double out_s = s2 * fs, out_p = p2 * fp;
          if (absorbs)
            for (std::size_t l = 0; l < L; ++l) {
              const double As = fa * a_at(ka, 0, w, l) + fb * a_at(kb, 0, w, l);
              const double Ap = fa * a_at(ka, 1, w, l) + fb * a_at(kb, 1, w, l);
              ws.absorption[w * L + l] += prob * (s2 * As + p2 * Ap);
            }
          if (leaf) out[w] += prob * (out_s + out_p);
          if (parent_of_next) {
            next_s[w] = out_s;
            next_p[w] = out_p;
            mean += prob * (out_s + out_p);
          }
        }
        // Each facet interaction has exactly one reflected ray, so counting only this kind enters
        // the interaction once and leaves out its transmitted and escaped siblings.
        if (ray.kind == RayKind::Reflected) {
          // The power that arrived at the facet: the branch's whole share of
          // its parent, also when part of it escapes afterwards.
          ws.local_weight.push_back(ray.normalized_probability * parent_mean);
          ws.local_angle.push_back(*ray.theta_local_incidence());
        }
        if (parent_of_next) {
          ws.next_level.push_back(cid);
          ws.next_basis.push_back(new_s);
          ws.next_basis.push_back(new_p);
          ws.next_mean_intensity.push_back(mean / static_cast<double>(W));
        }
      }
    }
    ws.level.swap(ws.next_level);
    ws.amp.swap(ws.next_amp);
    ws.basis.swap(ws.next_basis);
    ws.mean_intensity.swap(ws.next_mean_intensity);
  }

  // ---------------------------------------------------------- local angles
  const std::size_t n_loc = in.local_axis.size();
  ws.local.assign(n_loc, 0.0);
  double total = 0;
  for (double v : ws.local_weight) total += v;
  for (std::size_t i = 0; i < ws.local_weight.size(); ++i) {
    // An angle belongs to the last axis point strictly below it, and 0 to the first. On an axis of
    // 0, 0.5 and 1, an angle of 0.5 goes to bin 0, 0.7 to bin 1 and 1.2 to bin 2.
    const std::size_t below = core::searchsorted(in.local_axis, ws.local_angle[i], core::Side::Left);
    const std::size_t k = std::min(below == 0 ? 0 : below - 1, n_loc - 1);
    // The histogram sums to 1 when any power reached a facet and stays all zero otherwise.
    ws.local[k] += total > 0 ? ws.local_weight[i] / total : 0.0;
  }

  return grid.row_of(theta_in, phi_in, in.phi_sym);
}

}  // namespace rt_detail

// Checks that the arguments agree with the tables, traces the one direction and turns the compact
// per-row results into sparse wavelength x row matrices.
RTAnalyticalResult RT_analytical(const AngleRow& angle_in, std::size_t wl_count, std::span<const cplx> n_i,
                                 std::span<const cplx> n_t, int max_interactions, const RTSurface& surface,
                                 double phi_sym, const AngleGrid& grid, int Fr_or_TMM, std::size_t n_abs_layers,
                                 const FacetTables& tables, std::size_t lookup_table_n_angles) {
  if (Fr_or_TMM != 1) throw core::AssertionError("");
  if (n_i.size() != n_t.size())
    throw core::ValueError("n_i and n_t must have one value per wavelength each (" + std::to_string(n_i.size()) +
                           " and " + std::to_string(n_t.size()) + ")");
  if (tables.W != wl_count || tables.n_abs_layers != n_abs_layers)
    throw core::ValueError("the facet tables hold " + std::to_string(tables.W) + " wavelengths and " +
                           std::to_string(tables.n_abs_layers) + " layers, the call asks for " +
                           std::to_string(wl_count) + " and " + std::to_string(n_abs_layers));
  if (lookup_table_n_angles == 0) throw core::ValueError("lookup_table_n_angles must be at least 1");
  rt_detail::TraceInput in;
  in.surface = &surface;
  in.grid = &grid;
  in.phi_sym = phi_sym;
  in.tables = &tables;
  in.max_interactions = max_interactions;
  in.n_ratio.resize(n_i.size());
  for (std::size_t w = 0; w < n_i.size(); ++w) in.n_ratio[w] = n_i[w].real() / n_t[w].real();
  // The axis stops just short of grazing incidence; steeper local angles fall into the last bin.
  in.local_axis = core::linspace(0.0, std::numbers::pi / 2 - 0.001, static_cast<std::int64_t>(lookup_table_n_angles));
  rt_detail::check_input(in);

  rt_detail::Workspace ws;
  RTAnalyticalResult res;
  res.bin_in = rt_detail::trace_direction(in, angle_in.theta, angle_in.phi, ws);
  const std::size_t W = tables.W, n_rows = grid.n_rows(), n_a_in = grid.n_a_in();
  NDArray back(core::DType::Float64, Shape{W, n_a_in}), fwd(core::DType::Float64, Shape{W, n_rows - n_a_in});
  for (std::size_t w = 0; w < W; ++w)
    for (std::size_t slot = 0; slot < ws.used_rows.size(); ++slot) {
      const auto r = static_cast<std::size_t>(ws.used_rows[slot]);
      const double v = ws.out[slot * W + w];
      // The first n_a_in rows of the grid are the incidence side and go to backscatter. The rest
      // go to forwardscatter, with columns counted from 0 again.
      if (r < n_a_in)
        back.f64()[w * n_a_in + r] = v;
      else
        fwd.f64()[w * (n_rows - n_a_in) + (r - n_a_in)] = v;
    }
  res.backscatter = COO::from_dense(back);
  res.forwardscatter = COO::from_dense(fwd);
  res.absorption = COO::from_dense(NDArray(ws.absorption, Shape{W, n_abs_layers}));
  res.local_angle_mat = NDArray(ws.local);
  return res;
}

}  // namespace lumivar
