/*
 * Traces light rays one at a time through a stack of textured surfaces separated by bulk layers,
 * and adds up what is reflected, transmitted and absorbed at each wavelength. The constructor
 * places a lowered copy of each front surface at its depth; calculate then builds the depth grid
 * and start points and runs single_ray_stack for each ray. That function alternates between a
 * surface check, which uses random Fresnel decisions at the facets, and Beer-Lambert loss in the
 * bulk. Tracing refreshes the surface copies in place, so their state carries over from ray to
 * ray. Lengths inside the tracer are in micrometres, and z decreases downwards.
 */
#include "lumivar_lite/ray_tracing/stack_tracer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "core/ndarray.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bounds that turn a ray that never ends into a clear error.
constexpr std::int64_t kMaxPasses = 100000;
// Counts facet searches within one meeting with a surface, including those that find nothing,
// whereas kMaxPasses counts bulk traversals over the whole stack.
constexpr std::int64_t kMaxSearchSteps = 1000000;
// Running out of restarts raises no error: single_interface_check then sends the ray back the way
// it came.
constexpr int kMaxRestarts = 100;

}  // namespace

// ------------------------------------------------------------ random draws

namespace {
// Facet decisions have their own engine, separate from the shared one that supplies positions. The
// flag records whether a seed has been set, so that the first use does not overwrite an explicit
// one.
struct ReflectionGenerator {
  std::mt19937_64 engine;
  bool seeded = false;
};
ReflectionGenerator& reflection_state() {
  static ReflectionGenerator g;
  return g;
}
}  // namespace

// The first unseeded call takes one number from the shared generator as its seed, which also
// advances that generator. Seeding the shared generator before any ray is traced therefore fixes
// both sequences; seeding it later leaves this engine's sequence as it is.
std::mt19937_64& reflection_random_generator() {
  ReflectionGenerator& g = reflection_state();
  if (!g.seeded) {
    g.engine.seed(shared_random_generator()());
    g.seeded = true;
  }
  return g.engine;
}

void seed_reflection_random_generator(std::uint64_t seed) {
  ReflectionGenerator& g = reflection_state();
  g.engine.seed(seed);
  g.seeded = true;
}

namespace {

double uniform01(std::mt19937_64& g) { return std::uniform_real_distribution<double>(0.0, 1.0)(g); }
// Makes one draw from the shared generator even when lo equals hi, so the number of draws does not
// depend on the limits.
double uniform(double lo, double hi) {
  return lo + (hi - lo) * uniform01(shared_random_generator());
}

// Floored remainder into [0, L).
double wrap(double a, double L) {
  // For a tiny negative a, the remainder can round up to L itself, for example -1e-20 with L = 10.
  // That value is folded to 0 so the result stays below L.
  double r = core::mod(a, L);
  if (!(r < L)) r = 0;
  return r;
}

// Measured from +z: 0 is straight up, pi/2 horizontal and pi straight down. The clamp keeps
// rounding from pushing the ratio past 1, where acos would return NaN. calculate tells reflection
// from transmission by this angle.
double polar_angle(const Vector3& d) { return std::acos(std::clamp(d.z() / d.norm(), -1.0, 1.0)); }
double azimuth(const Vector3& d) { return std::atan2(d.y(), d.x()); }

// Needs y to be at least as long as x. Fewer than two points give 0, which traverse tests for
// before dividing.
double trapezoid(const std::vector<double>& y, const std::vector<double>& x) {
  double s = 0;
  for (std::size_t i = 1; i < x.size(); ++i) s += 0.5 * (y[i] + y[i - 1]) * (x[i] - x[i - 1]);
  return s;
}

}  // namespace

// ------------------------------------------------------------ geometry and facet optics

std::optional<FacetHit> check_intersect(const Vector3& r_a, const Vector3& d, const RTSurface& surface) {
  // The facet arrays are read afresh on each call, because shift and refresh change the surface
  // between searches.
  const auto& P0 = surface.P_0s();
  const auto& P1 = surface.P_1s();
  const auto& P2 = surface.P_2s();
  const auto& cross = surface.crossP();
  const auto& N = surface.N();
  std::optional<FacetHit> best;
  double best_t = kInf;
  for (Eigen::Index f = 0; f < P0.rows(); ++f) {
    const Vector3 p0 = P0.row(f).transpose();
    const Vector3 e1 = P1.row(f).transpose() - p0;
    const Vector3 e2 = P2.row(f).transpose() - p0;
    const Vector3 n = cross.row(f).transpose();
    const double denom = d.dot(n);
    const double nn = n.squaredNorm();
    // Skips facets parallel to the ray, and degenerate ones with no area, since both would cause a
    // division by zero below.
    if (denom == 0 || !(nn > 0)) continue;
    const double t = (p0 - r_a).dot(n) / denom;
    // Keeps only hits strictly ahead of the ray and nearer than the best so far. The strict test
    // relies on interact having moved the ray slightly off the facet it just left.
    if (!(t > 0) || !(t < best_t)) continue;
    const Vector3 w = r_a + t * d - p0;
    // u and v are the weights of the edges e1 and e2 in the hit point's offset from p0. The point
    // lies in the triangle when both are non-negative and their sum is at most 1; u = 0.25, v =
    // 0.5 is inside, u = 0.7, v = 0.5 is not. The small negative tolerance keeps rays from
    // slipping through shared edges by rounding.
    const double u = w.cross(e2).dot(n) / nn;
    const double v = e1.cross(w).dot(n) / nn;
    if (u >= -1e-10 && v >= -1e-10 && u + v <= 1) {
      best_t = t;
      const Vector3 normal = N.row(f).transpose();
      const Vector3 back = -d;
      // The angle comes out negative when the ray meets the facet from behind its normal, which is
      // why decide_RT_Fresnel takes its absolute value.
      best = FacetHit{r_a + t * d, std::atan(normal.cross(back).norm() / normal.dot(back)), normal};
    }
  }
  return best;
}

// Finds the cell wall the ray reaches first and the path length to it. Sides are numbered 0 for y
// = Ly, 1 for x = Lx, 2 for y = 0 and 3 for x = 0, and side_translation relies on that numbering.
// In a tie, as when a ray runs into a corner, the lowest number wins.
std::pair<int, double> exit_side(const Vector3& r_a, const Vector3& d, double Lx, double Ly) {
  const auto dist = [](double plane, double coord, double dir) {
    // A zero component is replaced by a tiny one, so that wall is either very far away or behind
    // the ray. Walls at distance 0 or behind count as unreachable, so a ray that has just entered
    // through a wall does not leave by it again.
    const double t = (plane - coord) / (dir == 0 ? 1e-12 : dir);
    return t > 0 ? t : kInf;
  };
  const double t[4] = {dist(Ly, r_a.y(), d.y()), dist(Lx, r_a.x(), d.x()), dist(0, r_a.y(), d.y()),
                       dist(0, r_a.x(), d.x())};
  int side = 0;
  for (int i = 1; i < 4; ++i)
    if (t[i] < t[side]) side = i;
  return {side, t[side]};
}

// Gives the shift by one period that carries a ray from the wall it leaves to the opposite wall.
// With Lx = 10, a ray leaving at x = 10 (side 1) continues from x = 0.
Vector3 side_translation(int side, double Lx, double Ly) {
  switch (side) {
    case 0: return Vector3(0, -Ly, 0);
    case 1: return Vector3(-Lx, 0, 0);
    case 2: return Vector3(0, Ly, 0);
    case 3: return Vector3(Lx, 0, 0);
    default: throw core::ValueError("a cell side is numbered 0 to 3, got " + std::to_string(side));
  }
}

// Chooses reflection or refraction for one ray by comparing rnd with the reflectance R. N must be
// a unit normal pointing towards the medium the ray comes from, because the refracted direction is
// built along -N. The result is normalised, and its side is negated when the ray crosses.
FresnelDecision decide_RT_Fresnel(std::complex<double> n_i, std::complex<double> n_t, double theta, const Vector3& d,
                                  const Vector3& N, int side, const std::string& pol, double rnd) {
  // The clamped index ratio gives the critical angle. From n_i = 3.5 into n_t = 1 it is
  // asin(0.2857), about 16.6 degrees, and steeper incidence has R = 1. Going into a denser medium
  // the ratio clamps to 1, so the limit is 90 degrees and the Fresnel formula applies.
  const double c = std::min(1.0, std::max(-1.0, n_t.real() / n_i.real()));
  const double R = std::fabs(theta) > std::asin(c) ? 1.0 : calc_RAT_Fresnel(std::fabs(theta), pol, n_i, n_t).R;
  FresnelDecision out;
  if (rnd <= R) {
    out.d = d - 2 * d.dot(N) * N;
    out.side = side;
    out.reflected = true;
  } else {
    // Snell's law scales the part of d along the facet by n_i / n_t, and the normal part then
    // completes a unit vector. From 1 into 1.5 at 45 degrees, the tangential part goes from 0.7071
    // to 0.4714 and the normal part becomes 0.8819.
    const Vector3 tangential = (n_i.real() / n_t.real()) * (d - d.dot(N) * N);
    // The real part of the complex root: 0 where the radicand is negative.
    const double radicand = 1 - tangential.squaredNorm();
    out.d = tangential - std::sqrt(std::max(radicand, 0.0)) * N;
    out.side = -side;
  }
  const double len = out.d.norm();
  // Catches zero-length and NaN directions here, before they spread into later intersections where
  // comparisons with NaN would just look like misses.
  if (!(len > 0) || !std::isfinite(len)) throw core::ValueError("a facet decision gave a ray without a direction");
  out.d /= len;
  return out;
}

// ------------------------------------------------------------ one ray

namespace {

struct Interaction {
  int result = 0;  // 0 back on its side, 1 crossed
  double theta = 0, phi = 0;
};

// The ray's state while it meets one surface.
struct RayState {
  Vector3 r_a, d;
  std::int64_t n_interactions = 0;
};

// The sign of the vertical motion. finish compares it before and after a surface to tell crossing
// from return.
int vertical(const Vector3& d) { return d.z() < 0 ? -1 : (d.z() > 0 ? 1 : 0); }

// Closes a meeting with a surface. Only the direction matters for the result: a ray bounced
// several times between facets has crossed if it still moves the way it arrived. into_cell wraps x
// and y back into the unit cell, as the periodic search may leave the ray in a neighbour.
Interaction finish(RayState& ray, int arrival, const RTSurface& surf, bool into_cell) {
  Interaction out;
  out.result = vertical(ray.d) == arrival ? 1 : 0;
  out.theta = polar_angle(ray.d);
  out.phi = azimuth(ray.d);
  if (into_cell) {
    ray.r_a.x() = wrap(ray.r_a.x(), surf.Lx());
    ray.r_a.y() = wrap(ray.r_a.y(), surf.Ly());
  }
  return out;
}

// One facet decision at a hit; moves the ray just past the hit point.
void interact(RayState& ray, const FacetHit& hit, int& side, std::complex<double> n_upper,
              std::complex<double> n_lower, const std::string& pol) {
  ++ray.n_interactions;
  // side is 1 while the ray is in the upper medium and -1 in the lower one. Multiplying by it
  // turns the upward facet normal towards the ray, and the same sign picks which index is the
  // incident one.
  const Vector3 N = static_cast<double>(side) * hit.normal;
  const std::complex<double> n_i = side == 1 ? n_upper : n_lower;
  const std::complex<double> n_t = side == 1 ? n_lower : n_upper;
  const FresnelDecision dec =
      decide_RT_Fresnel(n_i, n_t, hit.theta, ray.d, N, side, pol, uniform01(reflection_random_generator()));
  ray.d = dec.d;
  side = dec.side;
  // The small step along the new direction puts the ray off the facet. Without it the next search
  // could find the same facet again at a distance of about zero.
  ray.r_a = hit.point + 1e-9 * ray.d;
}

// Follows a ray through one periodic surface until no facet can be met any more. After a hit
// followed by a miss it looks into the next cell, and after another miss it walks from cell to
// cell while the ray is still within reach of the texture. The surface is refreshed at each change
// of cell, so a texture with random heights presents a new cell each time.
Interaction single_interface_check(RayState& ray, RTSurface& surf, std::complex<double> n_upper,
                                   std::complex<double> n_lower, int direction, const std::string& pol) {
  const double Lx = surf.Lx(), Ly = surf.Ly();
  const int arrival = vertical(ray.d);
  // The side follows from the travel direction given by the caller, not from the position, so
  // direction must agree with the medium the ray is in.
  int side = direction == 1 ? 1 : -1;
  bool translated = false, any_hit = false;
  int restarts = 0;
  for (std::int64_t step = 0; step < kMaxSearchSteps; ++step) {
    const std::optional<FacetHit> hit = check_intersect(ray.r_a, ray.d, surf);
    if (hit) {
      any_hit = true;
      // A hit in the new cell clears the flag, so the next miss gets a look into the neighbour
      // again before the ray is judged to have left.
      translated = false;
      interact(ray, *hit, side, n_upper, n_lower, pol);
      continue;
    }
    if (!translated) {
      if (any_hit) {
        // Look into the neighbouring cell the ray is heading for.
        ray.r_a += side_translation(exit_side(ray.r_a, ray.d, Lx, Ly).first, Lx, Ly);
        surf.refresh();
        translated = true;
        continue;
      }
      // No facet has been met at all, for instance because the ray passed between a start point
      // and the cell's edge. It is dropped at a random place just above or below the texture,
      // keeping its direction, and tried again.
      if (restarts < kMaxRestarts) {
        ++restarts;
        const double x = uniform(0, Lx), y = uniform(0, Ly);
        ray.r_a = Vector3(x, y, ray.d.z() < 0 ? surf.z_max() + 0.01 : surf.z_min() - 0.01);
        continue;
      }
      // After all restarts have missed, the ray is turned round vertically and reported as not
      // crossed. Its position stays at the last restart.
      ray.d.z() = -ray.d.z();
      Interaction out;
      out.result = 0;
      out.theta = polar_angle(ray.d);
      out.phi = azimuth(ray.d);
      return out;
    }
    // The ray can still meet a facet only if it heads towards the surface and has not passed the
    // far end of the height range: z_min for a ray above moving down, z_max for a ray below moving
    // up.
    const bool inside = (side == 1 && ray.d.z() < 0 && ray.r_a.z() > surf.z_min()) ||
                        (side == -1 && ray.d.z() > 0 && ray.r_a.z() < surf.z_max());
    if (!inside) return finish(ray, arrival, surf, true);
    // The jump to the neighbour left the position outside the cell: with Lx = 10, x = 7 became -3
    // and is now 7 again. exit_side needs a point inside the cell to find the right wall.
    ray.r_a.x() = wrap(ray.r_a.x(), Lx);
    ray.r_a.y() = wrap(ray.r_a.y(), Ly);
    const auto [exit, t] = exit_side(ray.r_a, ray.d, Lx, Ly);
    if (!std::isfinite(t)) return finish(ray, arrival, surf, true);
    // Moves the ray along its path to the wall, then re-enters it at the opposite one. translated
    // stays true, so further misses keep walking cell by cell without another jump.
    ray.r_a += t * ray.d + side_translation(exit, Lx, Ly);
    surf.refresh();
  }
  throw core::RuntimeError("a ray kept meeting the same surface after " + std::to_string(kMaxSearchSteps) +
                           " steps");
}

// Treats the surface as a single isolated cell: the first miss ends the meeting, with no wrapping,
// restart or refresh. A ray that meets no facet keeps its direction and therefore counts as
// crossed.
Interaction single_cell_check(RayState& ray, RTSurface& surf, std::complex<double> n_upper,
                              std::complex<double> n_lower, int direction, const std::string& pol) {
  const int arrival = vertical(ray.d);
  int side = direction == 1 ? 1 : -1;
  for (std::int64_t step = 0; step < kMaxSearchSteps; ++step) {
    const std::optional<FacetHit> hit = check_intersect(ray.r_a, ray.d, surf);
    if (!hit) return finish(ray, arrival, surf, false);
    interact(ray, *hit, side, n_upper, n_lower, pol);
  }
  throw core::RuntimeError("a ray kept meeting the same surface after " + std::to_string(kMaxSearchSteps) +
                           " steps");
}

// Beer-Lambert attenuation through one medium, with the absorbed power spread
// over its depth points. Returns the exit intensity.
double traverse(double I, double theta, double alpha, double width, const std::vector<double>& depths,
                int direction, double& absorbed, std::vector<double>& profile) {
  // Besides saving work, this leaves the intensity, absorbed power and profile exactly unchanged
  // in a lossless medium.
  if (alpha == 0) return I;
  // The oblique path is width / |cos(theta)|, so the loss per unit depth grows by that factor.
  // With alpha = 0.01 per micrometre and a width of 100, a vertical ray keeps exp(-1) = 0.368 and
  // one at 60 degrees exp(-2) = 0.135.
  const double ratio = alpha / std::fabs(std::cos(theta));
  const double exit = I * std::exp(-ratio * width);
  const double lost = I - exit;
  absorbed += lost;
  std::vector<double> p(depths.size());
  // Depth 0 is set to 1 directly, as an infinite ratio times 0 would give NaN.
  for (std::size_t z = 0; z < depths.size(); ++z) p[z] = depths[z] == 0 ? 1.0 : std::exp(-ratio * depths[z]);
  // An upward ray is strongest at the bottom, so the decay is mirrored over the depth points.
  if (direction == -1) std::reverse(p.begin(), p.end());
  // Scaling by the integral makes the added profile integrate to exactly the lost power, however
  // coarse the grid is. A medium with fewer than two depth points has integral 0: its loss still
  // counts in absorbed but leaves no profile.
  const double integral = trapezoid(p, depths);
  if (integral != 0 && std::isfinite(integral))
    for (std::size_t z = 0; z < p.size(); ++z) profile[z] += p[z] * lost / integral;
  return exit;
}

}  // namespace

// Follows one ray of unit intensity until it leaves the stack, falls below I_thresh or is handed
// to the Lambertian approximation. m is the medium the ray is in and s the next surface; surface s
// lies between media s and s + 1, so a downward ray meets surface m and an upward one m - 1. The
// surfaces are refreshed in place as the ray meets them.
RayRecord single_ray_stack(std::vector<RTSurfacePtr>& surfaces, const StackOptics& optics,
                           const TraceSettings& settings, const RayStart& start) {
  const std::size_t n_media = optics.n.size();
  if (n_media < 2 || surfaces.size() != n_media - 1 || optics.alpha.size() != n_media ||
      optics.widths.size() != n_media || optics.depths.size() != n_media)
    throw core::ValueError("the stack optics need one entry per medium and one surface between each two media");
  if (start.direction != 1 && start.direction != -1) throw core::ValueError("a ray goes down (1) or up (-1)");
  // The start must obey the same relation of medium, surface and direction that the loop keeps
  // later, otherwise the wrong pair of indices would be used.
  const bool down_ok = start.direction == 1 && start.medium + 1 < n_media && start.surface == start.medium;
  const bool up_ok = start.direction == -1 && start.medium >= 1 && start.medium < n_media &&
                     start.surface + 1 == start.medium;
  if (!down_ok && !up_ok) throw core::ValueError("a ray must start in a medium next to the surface it meets first");

  RayRecord rec;
  rec.A_per_layer.assign(n_media, 0.0);
  rec.profiles.resize(n_media);
  for (std::size_t m = 0; m < n_media; ++m) rec.profiles[m].assign(optics.depths[m].size(), 0.0);

  RayState ray{start.r_a, start.d, 0};
  std::size_t s = start.surface, m = start.medium;
  int direction = start.direction;
  double I = 1;
  double theta = polar_angle(ray.d), phi = azimuth(ray.d);
  while (true) {
    RTSurface& surf = *surfaces[s];
    const double Lx = surf.Lx(), Ly = surf.Ly();
    if (settings.randomize_surface && rec.n_passes > 0) {
      // A horizontal ray would need infinitely many steps back, so it gets a slight slope in its
      // travel direction.
      if (ray.d.z() == 0) ray.d.z() = -direction * 0.001;
      const double h = surf.z_max() - surf.z_min() + 0.1;
      // Whole steps back along the ray that put the start at least h away in z from the coverage
      // plane. With h = 5.1 and d.z = -0.5 that is 11 steps, or 5.5 above it.
      const double steps = std::ceil(std::fabs(h / ray.d.z()));
      ray.r_a = Vector3(uniform(0, Lx), uniform(0, Ly), surf.zcov()) - steps * ray.d;
    }
    if (settings.periodic && ray.d.z() != 0) {
      // Shifts the start by whole cells so that the ray's straight line crosses the coverage plane
      // inside the unit cell. If it would cross at x = 27 with Lx = 10, the start moves by -20 and
      // the crossing falls at 7. This is what lets an oblique ray cover any lateral distance in a
      // thick bulk.
      const double t = (surf.zcov() - ray.r_a.z()) / ray.d.z();
      if (std::isfinite(t)) {
        ray.r_a.x() -= std::floor((ray.r_a.x() + t * ray.d.x()) / Lx) * Lx;
        ray.r_a.y() -= std::floor((ray.r_a.y() + t * ray.d.y()) / Ly) * Ly;
      }
    }
    // Upper and lower medium of surface s.
    const std::complex<double> n_upper = optics.n[s], n_lower = optics.n[s + 1];
    const Interaction it = settings.periodic
                               ? single_interface_check(ray, surf, n_upper, n_lower, direction, settings.pol)
                               : single_cell_check(ray, surf, n_upper, n_lower, direction, settings.pol);
    theta = it.theta;
    phi = it.phi;
    // A returned ray stays in medium m and only turns round; a crossing keeps the direction and
    // changes the medium. The exit test and the choice of s below depend on both being updated
    // first.
    if (it.result == 0) {
      direction = -direction;
    } else {
      m = direction == 1 ? m + 1 : m - 1;
    }
    // Heading out of either outermost medium ends the trace before any absorption, so the outer
    // media never attenuate the ray.
    if ((direction == 1 && m + 1 == n_media) || (direction == -1 && m == 0)) break;
    s = direction == 1 ? m : m - 1;

    // Uses the planar width of the medium and the angle just found. Texture heights do not alter
    // the path length.
    I = traverse(I, theta, optics.alpha[m], optics.widths[m], optics.depths[m], direction, rec.A_per_layer[m],
                 rec.profiles[m]);
    ++rec.n_passes;
    bool stop = false;
    if (I < settings.I_thresh) {
      // NaN marks a ray that has faded out; calculate then counts it as neither reflected nor
      // transmitted.
      theta = std::nan("");
      stop = true;
    }
    // Comes after the intensity test, so a ray that meets both conditions is handed over. The
    // value 10 lies outside the 0 to pi range of real polar angles, and its sign carries the
    // direction: +10 down, -10 up.
    if (settings.lambertian_approximation != 0 &&
        static_cast<double>(rec.n_passes) >= settings.lambertian_approximation) {
      theta = 10.0 * direction;
      stop = true;
    }
    if (stop) break;
    if (rec.n_passes >= kMaxPasses)
      throw core::RuntimeError("a ray was still in the stack after " + std::to_string(kMaxPasses) +
                               " bulk traversals (light trapped in a lossless bulk?)");
  }
  rec.I = I;
  rec.theta = theta;
  rec.phi = phi;
  rec.n_interactions = ray.n_interactions;
  return rec;
}

// ------------------------------------------------------------ results

core::DictPtr RTStructureResult::to_value() const {
  // The member vectors are copied into the arrays, so the result stays usable. Per-ray arrays are
  // laid out wavelength by wavelength, matching the index w * N + ray used in calculate.
  auto d = core::make_dict();
  const auto arr = [](std::vector<double> v, NDArray::Shape shape) {
    return std::make_shared<core::NDArray>(std::move(v), std::move(shape));
  };
  const auto iarr = [](std::vector<std::int64_t> v, NDArray::Shape shape) {
    return std::make_shared<core::NDArray>(std::move(v), std::move(shape));
  };
  const NDArray::Shape per_wl{n_wavelengths}, per_ray{n_wavelengths, n_rays};
  d->set("R", core::Value(arr(R, per_wl)));
  d->set("T", core::Value(arr(T, per_wl)));
  d->set("A_per_layer", core::Value(arr(A_per_layer, {n_wavelengths, n_bulks})));
  d->set("profile", core::Value(arr(profile, {n_wavelengths, n_depths})));
  d->set("thetas", core::Value(arr(thetas, per_ray)));
  d->set("phis", core::Value(arr(phis, per_ray)));
  d->set("R0", core::Value(arr(R0, per_wl)));
  d->set("n_passes", core::Value(iarr(n_passes, per_ray)));
  d->set("n_interactions", core::Value(iarr(n_interactions, per_ray)));
  d->set("A_per_interface", core::Value(0));
  d->set("interface_profiles", core::Value(0));
  d->set("Is", core::Value(arr(Is, per_ray)));
  return d;
}

// ------------------------------------------------------------ the stack

namespace {

std::shared_ptr<SimpleMaterial> material_of(const core::Value& v, const std::string& what) {
  auto m = v.object_as<SimpleMaterial>();
  if (!m) throw core::TypeError(what + " must be a SimpleMaterial");
  return m;
}

// The returned pointer refers to the items inside the list or tuple, so it is valid only while
// that container lives. Null means the value is neither.
const std::vector<core::Value>* items_of(const core::Value& v) {
  if (v.is_list()) return &v.as_list()->items;
  if (v.is_tuple()) return &v.as_tuple()->items;
  return nullptr;
}

// The vectors hold one entry per texture, with zeros and empty lists for uncoated ones, so they
// can be indexed by surface number.
struct LookupTablePlan {
  std::vector<int> flags;
  std::string structpath;
  std::vector<std::size_t> n_layers;
  std::vector<std::vector<std::size_t>> prof_layers;
  std::vector<std::vector<double>> widths_nm;
};

// Notes, for every texture with coated front surface, what its lookup table
// needs, then builds the tables with saving on (which this system refuses).
LookupTablePlan make_lookuptable_rt_structure(const std::vector<TexturePair>& textures,
                                              const std::vector<core::Value>& materials,
                                              const core::Value& incidence, const core::Value& transmission,
                                              State& options, const std::string& save_location, bool overwrite) {
  struct Planned {
    std::vector<core::Value> layers;
    core::Value above, below;
    std::string name;
    LookupTableSettings settings;
  };
  LookupTablePlan plan;
  std::vector<Planned> planned;
  for (std::size_t i = 0; i < textures.size(); ++i) {
    const RTSurface& front = *textures[i].front;
    const std::optional<core::Value> layers = front.interface_layers();
    if (!layers) {
      plan.flags.push_back(0);
      plan.n_layers.push_back(0);
      plan.prof_layers.emplace_back();
      plan.widths_nm.emplace_back();
      continue;
    }
    const std::vector<core::Value>* items = items_of(*layers);
    if (!items) throw core::TypeError("interface_layers must be a list of Layer objects");
    Planned p;
    p.layers = *items;
    // The coating of texture i lies between medium i and medium i + 1 of the stack. The first
    // texture has the incidence medium above it and the last the transmission medium below.
    p.above = i == 0 ? incidence : materials.at(i - 1);
    p.below = i + 1 == textures.size() ? transmission : materials.at(i);
    // The index keeps the table names apart when several textures have the same name.
    p.name = front.name() + "int_" + std::to_string(i);
    p.settings.save = true;
    p.settings.overwrite = overwrite;
    if (const std::optional<core::Value> coh = front.coherency_list()) {
      const std::vector<core::Value>* c = items_of(*coh);
      if (!c) throw core::TypeError("coherency_list must be a list of 'c' and 'i'");
      p.settings.coherent = false;
      tmm::CoherencyList list;
      for (const core::Value& e : *c) list.push_back(core::str(e));
      p.settings.coherency_list = list;
    }
    std::vector<std::size_t> prof;
    if (const std::optional<core::Value> pl = front.prof_layers(); pl && !pl->is_none()) {
      const std::vector<core::Value>* c = items_of(*pl);
      if (!c) throw core::TypeError("prof_layers must be a list of layer numbers");
      for (const core::Value& e : *c) {
        const std::int64_t k = e.as_int();
        if (k < 1) throw core::ValueError("prof_layers counts layers from 1, got " + std::to_string(k));
        prof.push_back(static_cast<std::size_t>(k));
      }
    }
    p.settings.prof_layers = prof;
    std::vector<double> widths;
    for (const core::Value& l : p.layers) {
      const auto layer = l.object_as<Layer>();
      if (!layer) throw core::TypeError("interface_layers must be a list of Layer objects");
      // Layer widths go from metres to nanometres, unlike the bulk widths, which are traced in
      // micrometres.
      widths.push_back(layer->width() * 1e9);
    }
    plan.flags.push_back(1);
    plan.n_layers.push_back(p.layers.size());
    plan.prof_layers.push_back(prof);
    plan.widths_nm.push_back(widths);
    planned.push_back(std::move(p));
  }
  plan.structpath = get_savepath(save_location, core::str(options.get_attr("project_name")));
  // Tables are built only after every texture has been checked, so a malformed later one raises
  // its error before any table work starts.
  for (const Planned& p : planned)
    make_TMM_lookuptable(p.layers, p.above, p.below, p.name, options, plan.structpath, p.settings);
  return plan;
}

core::Value option_or(const State& o, const char* key, core::Value fallback) {
  return o.contains(key) ? o.get_attr(key) : std::move(fallback);
}

}  // namespace

// Checks the stack, then places the surfaces and, if asked, prepares lookup tables and Lambertian
// results. Bulk widths are given in metres. The media end up in mats_ from top to bottom with
// incidence first, so surface i lies between mats_[i] and mats_[i + 1].
rt_structure::rt_structure(std::vector<TexturePair> textures, std::vector<core::Value> materials,
                           std::vector<double> widths, core::Value incidence, core::Value transmission,
                           const core::Value& options, bool use_TMM, std::string save_location, bool overwrite)
    : textures_(std::move(textures)), widths_(std::move(widths)), save_location_(std::move(save_location)) {
  if (textures_.empty()) throw core::ValueError("a stack needs at least one surface");
  if (materials.size() != widths_.size() || textures_.size() != widths_.size() + 1)
    throw core::ValueError("a stack needs one width per bulk material and one texture more than bulks (" +
                           std::to_string(textures_.size()) + " textures, " + std::to_string(materials.size()) +
                           " materials, " + std::to_string(widths_.size()) + " widths)");
  for (const TexturePair& t : textures_) {
    if (!t.front) throw core::ValueError("every texture needs its front surface");
    // The extents must be positive because the tracer divides by them and takes remainders with
    // them when it folds rays into the cell.
    if (!(t.front->Lx() > 0) || !(t.front->Ly() > 0) || !std::isfinite(t.front->Lx()) ||
        !std::isfinite(t.front->Ly()))
      throw core::ValueError("every surface needs a unit cell of positive, finite extent in x and y");
  }
  for (double w : widths_)
    if (!(w >= 0) || !std::isfinite(w)) throw core::ValueError("bulk widths must be finite and not negative");

  mats_.push_back(incidence);
  for (const core::Value& m : materials) mats_.push_back(m);
  mats_.push_back(transmission);
  for (std::size_t i = 0; i < mats_.size(); ++i) material_of(mats_[i], "every medium of the stack");

  // A map is copied into a new options record; a record is used as it is.
  StatePtr opts = options.is_none() ? nullptr : state_from_value(options);

  // Depth of each surface below the first, in micrometres: bulks of 100e-6 and 50e-6 m give 0, 100
  // and 150.
  cum_width_.push_back(0);
  for (double w : widths_) cum_width_.push_back(cum_width_.back() + w * 1e6);
  width_ = 0;
  for (double w : widths_) width_ += w;
  for (std::size_t i = 0; i < textures_.size(); ++i) {
    // Shifting a copy leaves the caller's texture where it was; the points array is shared, so
    // shifting the original would move it for its other holders too. The copy has no
    // interface_layers, so the lookup plan reads textures_ instead.
    RTSurfacePtr copy = textures_[i].front->deep_copy();
    copy->shift(cum_width_[i]);
    surfaces_.push_back(std::move(copy));
  }

  tmm_or_fresnel_.assign(textures_.size(), 0);
  if (use_TMM) {
    logger().info("Pre-computing TMM lookup table(s)");
    if (!opts) throw core::ValueError("Must provide options to pre-compute lookup tables");
    LookupTablePlan plan = make_lookuptable_rt_structure(textures_, materials, incidence, transmission, *opts,
                                                         save_location_, overwrite);
    tmm_or_fresnel_ = std::move(plan.flags);
    structpath_ = std::move(plan.structpath);
    n_interface_layers_ = std::move(plan.n_layers);
    prof_layers_ = std::move(plan.prof_layers);
    interface_layer_widths_ = std::move(plan.widths_nm);
  }

  if (opts && opts->get_attr("lambertian_approximation").truthy())
    lambertian_results_ = lambertian_scattering(LambertianStack{textures_, mats_, widths_}, save_location_, *opts);
}

// Reads and checks all options before tracing, then runs every start point at every wavelength and
// turns the ray records into fractions of the incident power. calculate refreshes this object's
// own surfaces, so they differ afterwards if their heights are random.
RTStructureResult rt_structure::calculate(State& options) {
  get_wavelength(options);
  const std::vector<double> wl = to_double_vector(options.get_attr("wavelength"), "wavelength");
  const double theta_in = options.get_double("theta_in");
  const double phi_in = options.get_double("phi_in");
  TraceSettings settings;
  settings.I_thresh = options.get_double("I_thresh");
  settings.periodic = option_or(options, "periodic", 1).truthy();
  settings.lambertian_approximation = options.get_double("lambertian_approximation");
  const bool analytical = options.get_attr("analytical_ray_tracing").truthy();
  const double depth_spacing = options.get_double("depth_spacing_bulk") * 1e6;
  settings.pol = core::str(options.get_attr("pol"));
  settings.randomize_surface = options.get_attr("randomize_surface").truthy();
  const std::int64_t nx = options.get_int("nx"), ny = options.get_int("ny");
  const bool random_position = options.get_attr("random_ray_position").truthy();
  const std::int64_t n_rays = options.get_int("n_rays");
  const std::int64_t initial_material = option_or(options, "initial_material", 0).as_int();
  const std::int64_t initial_direction = option_or(options, "initial_direction", 1).as_int();

  if (settings.lambertian_approximation != 0) {
    if (!lambertian_results_)
      throw core::ValueError(
          "Lambertian approximation results not found - must provideoptions argument when initialising "
          "rt_structure.");
    // The handover mixes light within one bulk, so it needs at most three media.
    if (mats_.size() > 3)
      throw core::ValueError(
          "Lambertian approximation currently only implemented for structureswith a single bulk material and two "
          "interface textures.");
  }
  // Only textures without a planned lookup table are accepted here; their facets use the plain
  // Fresnel decision.
  for (int flag : tmm_or_fresnel_)
    if (flag == 1) throw core::AssertionError("");
  if (analytical) analytical_front_surface();

  if (wl.empty()) throw core::ValueError("no wavelengths to trace");
  for (double w : wl)
    if (!(w > 0) || !std::isfinite(w)) throw core::ValueError("wavelengths must be positive");
  if (!(std::fabs(theta_in) < kPi / 2)) throw core::ValueError("theta_in must lie strictly between -pi/2 and pi/2");
  if (!std::isfinite(phi_in)) throw core::ValueError("phi_in must be finite");
  if (!std::isfinite(settings.I_thresh)) throw core::ValueError("I_thresh must be finite");
  if (!(depth_spacing > 0) || !std::isfinite(depth_spacing))
    throw core::ValueError("depth_spacing_bulk must be positive");
  if (nx < 1 || ny < 1 || n_rays < 1) throw core::ValueError("nx, ny and n_rays must be at least 1");
  // Tested by division, since nx * ny itself could overflow before it could be compared.
  if (nx > std::numeric_limits<std::int64_t>::max() / ny) throw core::ValueError("nx x ny is too large");
  if (initial_direction != 1 && initial_direction != -1)
    throw core::ValueError("initial_direction must be 1 (down) or -1 (up)");
  const auto n_media = mats_.size();
  if (initial_material < 0 || static_cast<std::size_t>(initial_material) >= n_media ||
      (initial_direction == 1 && static_cast<std::size_t>(initial_material) + 1 == n_media) ||
      (initial_direction == -1 && initial_material == 0))
    throw core::ValueError("initial_material " + std::to_string(initial_material) +
                           " has no surface to meet in direction " + std::to_string(initial_direction));

  // Depth grid over the whole stack, and each medium's points from its top.
  std::vector<double> layer_widths{0.0};
  // The outer media get width 0, which also leaves them without depth points.
  for (double w : widths_) layer_widths.push_back(w * 1e6);
  layer_widths.push_back(0.0);
  const double total = cum_width_.back();
  std::vector<double> z_space;
  const double n_depth_d = std::ceil(total / depth_spacing);
  // Written as a negated comparison so that NaN is refused too, before the value is converted to
  // an integer.
  if (!(n_depth_d <= 1e8)) throw core::ValueError("depth_spacing_bulk gives too many depth points");
  const auto n_depth = static_cast<std::size_t>(n_depth_d);
  for (std::size_t i = 0; i < n_depth; ++i) {
    const double z = static_cast<double>(i) * depth_spacing;
    // Keeps every point strictly above the bottom even if rounding makes the last multiple reach
    // it. A total of 1 with spacing 0.3 gives 0, 0.3, 0.6 and 0.9.
    if (z < total) z_space.push_back(z);
  }
  std::vector<std::vector<double>> depths(n_media);
  std::vector<std::size_t> depth_offset(n_media, 0);
  {
    double top = 0;
    std::size_t k = 0;
    for (std::size_t m = 0; m < n_media; ++m) {
      const double bottom = top + layer_widths[m];
      // k runs on from medium to medium, so each grid point belongs to exactly one of them. The
      // offset maps a medium's local index back to the whole grid, while the stored depths are
      // relative to that medium's top. A point exactly on a boundary goes to the lower medium.
      depth_offset[m] = k;
      while (k < z_space.size() && z_space[k] < bottom) depths[m].push_back(z_space[k++] - top);
      top = bottom;
    }
  }

  // Start points.
  const RTSurface& first = *surfaces_[0];
  const auto limits = [&](const char* key, double lo, double hi, double L) {
    // By default the start points stay 1% of the cell away from its edges: a cell from 0 to 10
    // gives 0.1 to 9.9.
    if (!options.contains(key) || options.get_attr(key).is_none()) return std::pair{lo + 0.01 * L, hi - 0.01 * L};
    const std::vector<double> v = to_double_vector(options.get_attr(key), key);
    if (v.size() != 2 || !std::isfinite(v[0]) || !std::isfinite(v[1]))
      throw core::ValueError(std::string(key) + " must be two finite numbers");
    return std::pair{v[0], v[1]};
  };
  const auto [x0, x1] = limits("x_limits", first.x_min(), first.x_max(), first.Lx());
  const auto [y0, y1] = limits("y_limits", first.y_min(), first.y_max(), first.Ly());
  std::vector<double> xs, ys;
  if (random_position) {
    // Random positions are drawn once and reused for every repeat and wavelength, so repeats
    // differ only through the random decisions made during tracing.
    for (std::int64_t i = 0; i < nx; ++i) xs.push_back(uniform(x0, x1));
    for (std::int64_t i = 0; i < ny; ++i) ys.push_back(uniform(y0, y1));
  } else {
    xs = core::linspace(x0, x1, nx);
    ys = core::linspace(y0, y1, ny);
  }
  const auto per_set = static_cast<std::size_t>(nx * ny);
  // Rounds up to whole sets of start points, so at least n_rays are traced. With nx = ny = 10 and
  // n_rays = 250, there are 3 repeats and N = 300.
  const std::size_t repeats = (static_cast<std::size_t>(n_rays) + per_set - 1) / per_set;
  const std::size_t N = repeats * per_set;

  const double h = first.z_max();
  // Places the start back along the incidence direction at a height just over the first surface's
  // highest point. Together with d0 pointing at the origin, a ray from above with offset (x, y)
  // passes through (x, y) at z = 0.
  const double r = std::fabs((h + 1e-8) / std::cos(theta_in));
  const Vector3 r_a_0 = r * Vector3(std::sin(theta_in) * std::cos(phi_in), std::sin(theta_in) * std::sin(phi_in),
                              std::cos(theta_in));
  Vector3 d0 = -r_a_0 / r_a_0.norm();
  const auto m0 = static_cast<std::size_t>(initial_material);
  double z0 = r_a_0.z();
  std::size_t s0 = 0;
  if (initial_direction == -1) {
    // Starting inside a bulk, an upward ray begins just above that bulk's bottom plane and a
    // downward ray just below its top plane. For one bulk of width 100 these are z = -100 + 1e-8,
    // meeting surface 0 first, and z = -1e-8, meeting surface 1.
    z0 = -cum_width_.at(std::min(m0, cum_width_.size() - 1)) + 1e-8;
    s0 = m0 - 1;
    d0.z() = -d0.z();
  } else if (m0 > 0) {
    z0 = -cum_width_.at(m0 - 1) - 1e-8;
    s0 = m0;
  }

  const std::size_t W = wl.size(), n_bulks = widths_.size();
  RTStructureResult res;
  res.n_wavelengths = W;
  res.n_rays = N;
  res.n_bulks = n_bulks;
  res.n_depths = z_space.size();
  res.R.assign(W, 0.0);
  res.T.assign(W, 0.0);
  res.R0.assign(W, 0.0);
  res.A_per_layer.assign(W * n_bulks, 0.0);
  res.profile.assign(W * z_space.size(), 0.0);
  res.thetas.assign(W * N, 0.0);
  res.phis.assign(W * N, 0.0);
  res.Is.assign(W * N, 0.0);
  res.n_passes.assign(W * N, 0);
  res.n_interactions.assign(W * N, 0);
  // Each ray carries this share of the incident power, so the sums below come out as fractions of
  // 1.
  const double inv_N = 1.0 / static_cast<double>(N);

  std::vector<std::vector<double>> alphas(n_media);  // per medium, per wavelength, per micrometre
  for (std::size_t mi = 0; mi < n_media; ++mi) {
    const auto mat = material_of(mats_[mi], "every medium of the stack");
    const std::vector<double> k = mat->k(wl);
    // alpha = 4 pi k / wavelength, with the wavelength turned into micrometres to match the widths
    // and depths. For k = 0.01 at 1e-6 m this is about 0.126 per micrometre.
    for (std::size_t w = 0; w < W; ++w) alphas[mi].push_back(k[w] * 4 * kPi / (wl[w] * 1e6));
  }

  for (std::size_t w = 0; w < W; ++w) {
    logger().info("Calculating next wavelength...");
    StackOptics optics;
    for (std::size_t mi = 0; mi < n_media; ++mi) {
      const auto mat = material_of(mats_[mi], "every medium of the stack");
      optics.n.emplace_back(mat->n(wl[w]), mat->k(wl[w]));
      optics.alpha.push_back(alphas[mi][w]);
    }
    optics.widths = layer_widths;
    optics.depths = depths;
    std::size_t ray = 0;
    for (std::size_t rep = 0; rep < repeats; ++rep)
      for (double x : xs)
        for (double y : ys) {
          RayStart start{Vector3(r_a_0.x() + x, r_a_0.y() + y, z0), d0, s0, m0, static_cast<int>(initial_direction)};
          const RayRecord rec = single_ray_stack(surfaces_, optics, settings, start);
          const std::size_t i = w * N + ray++;
          res.Is[i] = rec.I;
          res.thetas[i] = rec.theta;
          res.phis[i] = rec.phi;
          res.n_passes[i] = rec.n_passes;
          res.n_interactions[i] = rec.n_interactions;
          // Index b + 1 skips the incidence medium, so the result holds the bulks only.
          for (std::size_t b = 0; b < n_bulks; ++b) res.A_per_layer[w * n_bulks + b] += rec.A_per_layer[b + 1] * inv_N;
          for (std::size_t mi = 0; mi < n_media; ++mi)
            for (std::size_t z = 0; z < rec.profiles[mi].size(); ++z)
              res.profile[w * z_space.size() + depth_offset[mi] + z] += rec.profiles[mi][z] * inv_N;
          const double th = rec.theta;
          // Faded and handed-over rays have no exit angle to sort by. Their absorption is already
          // added above, and their remaining intensity stays in Is, from which the Lambertian part
          // picks up the handed-over share.
          if (std::isnan(th) || std::fabs(th) == 10) continue;
          // An angle up to pi/2 points upwards, so the ray left through the top. A ray with no
          // bulk traversal behind it also counts in R0.
          if (th <= kPi / 2) {
            res.R[w] += rec.I * inv_N;
            if (rec.n_passes == 0) res.R0[w] += rec.I * inv_N;
          } else {
            res.T[w] += rec.I * inv_N;
          }
        }
  }

  // Rays handed over to the Lambertian approximation.
  std::optional<int> lamb_direction;
  // One direction serves all rays: in a single bulk successive passes alternate between down and
  // up, and the handover comes at the same pass number for each. With a limit of 3 and light from
  // above, the passes run down, up, down, giving +10.
  for (double th : res.thetas)
    if (std::fabs(th) == 10) {
      lamb_direction = th > 0 ? 1 : -1;
      break;
    }
  if (lamb_direction && lambertian_results_ && n_media == 3) {
    std::vector<double> I_L(W, 0.0);
    for (std::size_t w = 0; w < W; ++w)
      for (std::size_t i = 0; i < N; ++i)
        if (std::fabs(res.thetas[w * N + i]) == 10) I_L[w] += res.Is[w * N + i] * inv_N;
    const NDArray events = lambertian_results_->events.to_array(core::DType::Float64);
    const std::size_t dir_row = *lamb_direction == 1 ? 0 : 1;
    const std::size_t n_ev_wl = events.shape().at(2);
    // The wavelength count is also the stride used to index the events, so a mismatch would read
    // the wrong entries.
    if (n_ev_wl != W)
      throw core::ValueError("the Lambertian results were computed for " + std::to_string(n_ev_wl) +
                             " wavelengths, the run has " + std::to_string(W));
    // Rows are ordered by direction, then by outcome: reflected, absorbed, transmitted. Absorption
    // of upward light is at (1 * 3 + 1) * W + w.
    const auto event = [&](std::size_t e, std::size_t w) { return events.f64()[(dir_row * 3 + e) * W + w]; };
    for (std::size_t w = 0; w < W; ++w) {
      // Splits the intensity left in the handed-over rays among the three outcomes, on top of what
      // ray tracing already counted.
      res.R[w] += I_L[w] * event(0, w);
      res.A_per_layer[w * n_bulks + 0] += I_L[w] * event(1, w);
      res.T[w] += I_L[w] * event(2, w);
    }
    std::vector<double> bulk_alpha = alphas[1];
    const std::vector<double> lamb_profile =
        calculate_lambertian_profile(LambertianStack{textures_, mats_, widths_}, I_L, options, *lamb_direction,
                                     *lambertian_results_, bulk_alpha, depths[1]);
    const std::size_t D = depths[1].size();
    for (std::size_t w = 0; w < W; ++w)
      for (std::size_t z = 0; z < D; ++z)
        res.profile[w * z_space.size() + depth_offset[1] + z] += lamb_profile[w * D + z];
  }

  // Ray profiles were normalised over depths in micrometres, so dividing by 1000 makes them
  // densities per nanometre. Negative values are raised to 0 first.
  for (double& p : res.profile) p = std::max(p, 0.0) / 1000;
  return res;
}

}  // namespace lumivar
