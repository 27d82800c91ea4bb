/*
 * Computes what surfaces do to light: sparse angle-bin matrices for an ideal diffuser and an ideal
 * mirror, reflection and transmission of single facets, and absorption along a pass through a
 * bulk. These pieces feed an approximation for one thick bulk between two textures. There, Fresnel
 * reflectances averaged over directions and facets give one value per surface and wavelength, and
 * a closed-form sum over bounces turns them into escape and absorption fractions. The same two
 * reflectances then go, inside the returned result, to the profile calculation, which follows the
 * bounces one by one and adds up absorption against depth. The scattering step must therefore run
 * before the profile step.
 */
#include "lumivar_lite/matrix_formalism/ideal_cases.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/errors.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

constexpr double kPi = std::numbers::pi;

// Column i of a (2 n_a_in) x n_a_in matrix is given by rows[i] with weight 1,
// or by the dense column `col` (upper half) for every incoming bin.
COO absorption_zeros(std::size_t n_a_in) {
  // Holds no stored entries, so it reads as a single row of zeros: an ideal surface absorbs
  // nothing from any incoming bin.
  return COO({{}, {}}, NDArray(std::vector<double>{}), Shape{1, n_a_in});
}

// Path 0 takes the redistribution matrix and path 1 the absorption matrix; lambertian_matrix
// writes its files in this same order, and the two must stay in step.
void save_pair(const IdealSurfaceMatrices& m, const std::string& structpath, const std::string& surf_name,
               const std::string& front_or_rear, bool overwrite) {
  const MatricesOrPaths paths = get_matrices_or_paths(structpath, surf_name, front_or_rear, false, overwrite);
  save_npz(paths.paths.at(0), m.redistribution);
  save_npz(paths.paths.at(1), m.absorption);
}

// `what` begins the error message, so callers pass a noun phrase such as "the bulk material". The
// returned pointer is never null.
std::shared_ptr<SimpleMaterial> material_of(const core::Value& v, const char* what) {
  auto m = v.object_as<SimpleMaterial>();
  if (!m) throw core::TypeError(std::string(what) + " must be a SimpleMaterial");
  return m;
}

// Fresnel reflectance of one polarisation choice from cos_i, cos_t.
template <class T>
double fresnel_R(const std::string& pol, T n_a, T n_b, T cos_i, T cos_t) {
  // Amplitude ratios for the two polarisations; their squared magnitudes are the reflectances. At
  // normal incidence from index 1 to 1.5, rs = (1 - 1.5) / 2.5 = -0.2, so Rs = 0.04. A `pol` other
  // than "s" or "p" yields the mean of both.
  const auto rs = (n_a * cos_i - n_b * cos_t) / (n_a * cos_i + n_b * cos_t);
  const auto rp = (n_b * cos_i - n_a * cos_t) / (n_b * cos_i + n_a * cos_t);
  const double Rs = std::norm(std::complex<double>(rs)), Rp = std::norm(std::complex<double>(rp));
  if (pol == "s") return Rs;
  if (pol == "p") return Rp;
  return 0.5 * (Rs + Rp);
}

// `y` must hold at least x.size() values. Fewer than two points give 0, which traverse_vectorised
// has to handle before dividing.
double trapezoid(const double* y, const std::vector<double>& x) {
  double s = 0;
  for (std::size_t i = 1; i < x.size(); ++i) s += 0.5 * (y[i] + y[i - 1]) * (x[i] - x[i - 1]);
  return s;
}

}  // namespace

// ------------------------------------------------------------ ideal surfaces

IdealSurfaceMatrices lambertian_matrix(const AngleGrid& grid, const std::string& surf_name,
                                       const std::string& structpath, const std::string& front_or_rear, bool save,
                                       bool overwrite) {
  // The file check comes first, so existing files stop the call before any work.
  MatricesOrPaths paths;
  // The paths are kept for the save at the end, so the check is made once and `overwrite` is
  // applied here.
  if (save) paths = get_matrices_or_paths(structpath, surf_name, front_or_rear, false, overwrite);
  const std::size_t n_a_in = grid.n_a_in();
  if (n_a_in == 0) throw core::ValueError("the angle grid has no incoming bins");

  // Cosine-weighted solid-angle share of every upper-half bin.
  std::vector<double> column(n_a_in, 0.0);
  // Only the first n_a_in rows of the angle vector are visited, and they serve as both the
  // outgoing rows and the number of incoming columns.
  for (std::size_t r = 0; r < n_a_in; ++r) {
    const auto b = static_cast<std::size_t>(grid.angle_vector[r].theta_bin);
    // Both edges b and b + 1 are read below, so a polar bin without an upper edge is refused here.
    if (b + 1 >= grid.theta_intv.size()) throw core::ValueError("the angle grid's polar bins do not fit its edges");
    // A bin that straddles the horizon counts only up to pi/2. One lying wholly beyond it gets a
    // negative width, which the max below turns into 0.
    const double lo = grid.theta_intv[b], hi = std::min(grid.theta_intv[b + 1], kPi / 2);
    const double dP = std::cos(grid.angle_vector[r].theta) * std::max(hi - lo, 0.0);
    // The ring's weight is split evenly over its azimuth bins: a ring 0.2 wide at theta 0 with 4
    // azimuths gives each bin 0.05.
    column[r] = dP / static_cast<double>(grid.N_azimuths.at(b));
  }
  double total = 0;
  for (double v : column) total += v;
  // Written as a negation so that a NaN total is refused too, not just zero.
  if (!(total > 0)) throw core::ValueError("the angle grid has no upper-hemisphere solid angle");

  std::vector<std::int64_t> rows, cols;
  std::vector<double> data;
  // Each incoming bin gets the same outgoing column, because a diffuser forgets where the light
  // came from. Dividing by the total makes each column sum to 1, and rows from n_a_in up stay
  // empty, so nothing is transmitted.
  for (std::size_t i = 0; i < n_a_in; ++i)
    for (std::size_t r = 0; r < n_a_in; ++r) {
      // Zero weights are left out to keep the matrix sparse; the column sum does not change.
      if (column[r] == 0) continue;
      rows.push_back(static_cast<std::int64_t>(r));
      cols.push_back(static_cast<std::int64_t>(i));
      data.push_back(column[r] / total);
    }
  IdealSurfaceMatrices out{COO({rows, cols}, NDArray(std::move(data)), Shape{2 * n_a_in, n_a_in}),
                           absorption_zeros(n_a_in)};
  if (save) {
    save_npz(paths.paths.at(0), out.redistribution);
    save_npz(paths.paths.at(1), out.absorption);
  }
  return out;
}

IdealSurfaceMatrices mirror_matrix(const AngleGrid& grid, const State& options, const std::string& surf_name,
                                   const std::string& structpath, const std::string& front_or_rear, bool save,
                                   bool overwrite) {
  // Called only for its check, before any work is done; the paths are looked up again in
  // save_pair.
  if (save) get_matrices_or_paths(structpath, surf_name, front_or_rear, false, overwrite);
  const double phi_sym = options.get_double("phi_symmetry");
  const std::size_t n_a_in = grid.n_a_in();
  // Front incidence reads the first half of the angle vector, anything else the second half.
  // Columns still run from 0, so only the lookup and the resulting row numbers shift.
  const std::size_t offset = front_or_rear == "front" ? 0 : n_a_in;
  std::vector<std::int64_t> rows, cols;
  for (std::size_t i = 0; i < n_a_in; ++i) {
    const AngleRow& row = grid.angle_vector.at(offset + i);
    const auto b = static_cast<std::size_t>(row.theta_bin);
    const std::vector<double>& edges = grid.phi_intv.at(b);
    // A mirror keeps the polar bin and turns the azimuth by half a circle; folding brings the
    // result back to the range set by the symmetry angle before it is compared with the edges.
    const double phi = fold_phi(row.phi + kPi, phi_sym);
    // Right-closed intervals: the count of edges strictly below phi, minus one.
    const auto below = std::lower_bound(edges.begin(), edges.end(), phi) - edges.begin();
    const std::int64_t n_az = grid.N_azimuths.at(b);
    // With edges 0, 0.5, 1, a phi of 0.5 has one edge below it and lands in bin 0, while 0.7 has
    // two and lands in bin 1. A phi equal to the first edge would give -1, and one past the last
    // edge would give n_az; the clamp pulls both into range.
    const std::int64_t az = std::clamp<std::int64_t>(below - 1, 0, n_az - 1);
    // The ring's first index plus the azimuth bin is the bin's row in the full matrix.
    rows.push_back(grid.theta_first_index.at(b) + az);
    cols.push_back(static_cast<std::int64_t>(i));
  }
  IdealSurfaceMatrices out{COO({rows, cols}, NDArray(std::vector<double>(n_a_in, 1.0)), Shape{2 * n_a_in, n_a_in}),
                           absorption_zeros(n_a_in)};
  out.redistribution.check_coords();
  // Overwriting is forced because the caller's own `overwrite` was already applied by the check at
  // the top.
  if (save) save_pair(out, structpath, surf_name, front_or_rear, true);
  return out;
}

// ------------------------------------------------------------ facet optics

FacetRAT calc_RAT_Fresnel(double theta, const std::string& pol, std::complex<double> n_a, std::complex<double> n_b) {
  using C = std::complex<double>;
  // Snell's law in complex form. Beyond the critical angle between lossless media sin_t exceeds 1,
  // cos_t becomes imaginary and both amplitudes have magnitude 1, so R is 1 without a special
  // case.
  const C sin_t = n_a / n_b * std::sin(theta);
  const C cos_t = std::sqrt(C(1.0) - sin_t * sin_t);  // cos(arcsin(sin_t)), principal branch
  const double R = fresnel_R<C>(pol, n_a, n_b, C(std::cos(theta)), cos_t);
  return FacetRAT{R, {0.0}, 1.0 - R};
}

// Real-index counterpart of calc_RAT_Fresnel for many angles and wavelengths at once. R and T are
// flat, with one run of n_wl values per angle, so entry (a, w) sits at a * n_wl + w;
// averaged_reflectance relies on this layout.
FacetRATVec calc_RAT_Fresnel_vec(const std::vector<double>& theta, const std::string& pol,
                                 const std::vector<double>& n_a, const std::vector<double>& n_b) {
  if (n_a.size() != n_b.size()) throw core::ValueError("the two media need one index per wavelength each");
  FacetRATVec out;
  out.n_angles = theta.size();
  out.n_wl = n_a.size();
  out.R.resize(out.n_angles * out.n_wl);
  out.T.resize(out.R.size());
  out.A = {0.0};
  for (std::size_t a = 0; a < out.n_angles; ++a) {
    const double cos_i = std::cos(theta[a]), sin_i = std::sin(theta[a]);
    for (std::size_t w = 0; w < out.n_wl; ++w) {
      // The clamp stands in for complex arithmetic under total internal reflection. From index 3.5
      // to 1 at 0.5 rad the ratio is about 1.68; clamped to 1 it makes cos_t 0, so both amplitudes
      // are 1 and R = 1. Without it the square root would be NaN.
      const double s = std::clamp(n_a[w] / n_b[w] * sin_i, -1.0, 1.0);
      const double R = fresnel_R<double>(pol, n_a[w], n_b[w], cos_i, std::sqrt(1.0 - s * s));
      out.R[a * out.n_wl + w] = R;
      out.T[a * out.n_wl + w] = 1.0 - R;
    }
  }
  return out;
}

TableRAT calc_RAT_TMM(double theta, const std::string& pol, const Dataset& lookuptable, std::int64_t side) {
  const LabelSel at_side{{"side", core::Value(side)}, {"pol", core::Value(pol)}};
  // Kept apart from the side and polarisation labels because those must match exactly, whereas the
  // angle takes the nearest tabulated one. The absolute value lets theta have either sign.
  const LabelSel at_angle{{"angle", core::Value(std::fabs(theta))}};
  const NDArray R = lookuptable["R"].sel(at_side).sel(at_angle, "nearest").to_array(core::DType::Float64);
  const NDArray A = lookuptable["Alayer"].sel(at_side).sel(at_angle, "nearest").to_array(core::DType::Float64);
  TableRAT out;
  out.n_wl = R.size();
  out.R = R.f64();
  // The layer count is inferred from the sizes, and the check below rejects a table where the
  // division leaves a remainder. With no wavelengths the count is 0 and A must be empty as well.
  out.n_layers = out.n_wl ? A.size() / out.n_wl : 0;
  if (out.n_layers * out.n_wl != A.size()) throw core::ValueError("the lookup table's layer absorption does not fit its R");
  out.A = A.f64();
  out.T.resize(out.n_wl);
  for (std::size_t w = 0; w < out.n_wl; ++w) {
    double sum = 0;
    for (std::size_t l = 0; l < out.n_layers; ++l) sum += out.A[w * out.n_layers + l];
    // Transmission is what remains after reflection and the absorption summed over layers. The
    // indexing expects the layer to vary fastest within each wavelength.
    out.T[w] = 1.0 - out.R[w] - sum;
  }
  return out;
}

// ------------------------------------------------------------ Beer-Lambert traversal

Traversal traverse_vectorised(double width, const std::vector<double>& theta, double alpha,
                              const std::vector<double>& I_i, const std::vector<double>& positions, double I_thresh,
                              int direction) {
  if (theta.size() != I_i.size()) throw core::ValueError("one intensity per angle is needed");
  Traversal out;
  out.n_angles = theta.size();
  out.n_depths = positions.size();
  out.profiles.assign(out.n_angles * out.n_depths, 0.0);
  out.exit_intensity.resize(out.n_angles);
  for (std::size_t k = 0; k < out.n_angles; ++k) {
    // A slanted ray covers 1/|cos| times more path per unit of depth. `alpha` must be in the
    // inverse of the length unit that `width` and `positions` use.
    const double ratio = alpha / std::fabs(std::cos(theta[k]));
    const double exit = I_i[k] * std::exp(-ratio * width);
    out.exit_intensity[k] = exit;
    // Only the index is recorded; the exit intensity keeps its small value and the profile is
    // still filled in.
    if (exit < I_thresh) out.below_threshold.push_back(k);
    double* p = out.profiles.data() + k * out.n_depths;
    for (std::size_t z = 0; z < out.n_depths; ++z) p[z] = I_i[k] * ratio * std::exp(-ratio * positions[z]);
    // Light travelling in direction -1 enters from the far side, so its decay is turned round. The
    // samples are swapped by index, which equals a mirror image in depth only when the positions
    // are spaced symmetrically across the width.
    if (direction == -1) std::reverse(p, p + out.n_depths);
    // Taken after the reversal, so that on uneven positions the scale fits the order in which the
    // samples are kept.
    const double integral = trapezoid(p, positions);
    // Rescales the samples so that their trapezoid integral equals the light lost in the pass:
    // with 1 entering and 0.5 leaving, the profile integrates to 0.5 even on coarse positions.
    // With zero alpha or a single position the integral is 0, and the scale of 0 avoids a division
    // by zero.
    const double scale = integral != 0 && std::isfinite(integral) ? (I_i[k] - exit) / integral : 0.0;
    for (std::size_t z = 0; z < out.n_depths; ++z) p[z] *= scale;
  }
  return out;
}

// ------------------------------------------------------------ Lambertian approximation

namespace {

// Together with the azimuths this makes 4000 directions, and averaged_reflectance visits every
// facet for each, so its cost grows with the product of these two numbers.
constexpr std::size_t kLambertianPolar = 100;
constexpr std::size_t kLambertianAzimuths = 40;

// I_theta[i] is the share of the light at theta[i]; the shares sum to 1.
struct LambertianGrid {
  std::vector<double> theta, I_theta, phi;
};

LambertianGrid lambertian_grid(double phi_sym) {
  LambertianGrid g;
  // Stops just short of grazing, since users of the grid divide by cos(theta), which would all but
  // vanish at pi/2.
  const double top = 0.999 * kPi / 2;
  double sum = 0;
  for (std::size_t i = 0; i < kLambertianPolar; ++i) {
    g.theta.push_back(top * static_cast<double>(i) / static_cast<double>(kLambertianPolar - 1));
    g.I_theta.push_back(std::cos(g.theta.back()));
    sum += g.I_theta.back();
  }
  for (double& v : g.I_theta) v /= sum;
  for (std::size_t j = 0; j < kLambertianAzimuths; ++j)
    g.phi.push_back(phi_sym * static_cast<double>(j) / static_cast<double>(kLambertianAzimuths - 1));
  return g;
}

// Lambertian-averaged reflectance of one surface, per wavelength. sign +1:
// light inside going up meets the surface's normals directly (c = N . u);
// -1: light going down (c = -(N . d)).
std::vector<double> averaged_reflectance(const RTSurface& surf, int sign, const LambertianGrid& g,
                                         const std::string& pol, const std::vector<double>& n_bulk,
                                         const std::vector<double>& n_out) {
  const auto& N = surf.N();
  const auto& cross = surf.crossP();
  const auto n_f = static_cast<std::size_t>(N.rows());
  if (n_f == 0) throw core::ValueError("a surface without facets has no reflectance");
  std::vector<double> area(n_f);
  double max_area = 0;
  for (std::size_t f = 0; f < n_f; ++f) {
    // Half the length of the cross product of two edges is the triangle's area.
    area[f] = 0.5 * cross.row(static_cast<Eigen::Index>(f)).norm();
    max_area = std::max(max_area, area[f]);
  }
  if (!(max_area > 0)) throw core::ValueError("a surface whose facets have no area has no reflectance");
  const std::size_t W = n_bulk.size();
  std::vector<double> R_avg(W, 0.0);
  std::vector<double> c(n_f), local(n_f);
  for (std::size_t t = 0; t < g.theta.size(); ++t) {
    std::vector<double> R_polar(W, 0.0);
    for (double phi : g.phi) {
      const double ux = std::sin(g.theta[t]) * std::cos(phi), uy = std::sin(g.theta[t]) * std::sin(phi),
                   uz = std::cos(g.theta[t]);
      double csum = 0;
      for (std::size_t f = 0; f < n_f; ++f) {
        const auto i = static_cast<Eigen::Index>(f);
        // Going down the direction is (ux, uy, -uz); c = -(N . d).
        c[f] = sign > 0 ? N(i, 0) * ux + N(i, 1) * uy + N(i, 2) * uz : -(N(i, 0) * ux + N(i, 1) * uy - N(i, 2) * uz);
        // Rounding can push the cosine slightly past 1, where acos would give NaN.
        const double ang = std::acos(std::clamp(c[f], -1.0, 1.0));
        // Facets turned away from the light get a placeholder angle; their weight below is 0, so
        // its reflectance is never used.
        local[f] = ang > kPi / 2 ? 0.0 : ang;
        csum += std::max(c[f], 0.0);
      }
      // A direction that meets no facet adds nothing, yet it still counts in the division by the
      // number of azimuths.
      if (!(csum > 0)) continue;
      const FacetRATVec rat = calc_RAT_Fresnel_vec(local, pol, n_bulk, n_out);
      for (std::size_t f = 0; f < n_f; ++f) {
        // A facet's share follows its area and how squarely it faces the light. Two facets of
        // equal area with c of 0.6 and 0.2 weigh 0.75 and 0.25.
        const double weight = area[f] / max_area * std::max(c[f], 0.0) / csum;
        if (weight == 0) continue;
        for (std::size_t w = 0; w < W; ++w) R_polar[w] += weight * rat.R[f * W + w];
      }
    }
    for (std::size_t w = 0; w < W; ++w)
      R_avg[w] += g.I_theta[t] * R_polar[w] / static_cast<double>(g.phi.size());
  }
  return R_avg;
}

}  // namespace

LambertianResult lambertian_scattering(const LambertianStack& strt, const std::string& save_location,
                                       State& options) {
  get_savepath(save_location, core::str(options.get_attr("project_name")));
  if (strt.textures.size() != 2 || strt.mats.size() != 3 || strt.widths.size() != 1)
    throw core::ValueError("the Lambertian approximation needs one bulk between two textures");
  for (const TexturePair& t : strt.textures) {
    if (!t.front || !t.rear) throw core::ValueError("a texture needs both of its surfaces");
    // Coated surfaces are refused because the reflectances below are bare Fresnel values and the
    // surface absorptions A_1 and A_2 are fixed at 0.
    if (t.front->interface_layers()) throw core::AssertionError("");
  }
  get_wavelength(options);
  const std::vector<double> wl = to_double_vector(options.get_attr("wavelength"), "wavelength");
  const double phi_sym = options.get_double("phi_symmetry");
  const std::string pol = core::str(options.get_attr("pol"));
  const LambertianGrid g = lambertian_grid(phi_sym);

  const auto above = material_of(strt.mats[0], "the incidence medium");
  const auto bulk = material_of(strt.mats[1], "the bulk material");
  const auto below = material_of(strt.mats[2], "the transmission medium");
  const std::vector<double> n_bulk = bulk->n(wl), n_above = above->n(wl), n_below = below->n(wl);
  const std::vector<double> alpha = bulk->alpha(wl);

  const std::size_t W = wl.size();
  // Both reflectances are seen from inside the bulk, hence the rear of the upper texture and the
  // front of the lower one, with the bulk index passed first each time.
  const std::vector<double> R_1 = averaged_reflectance(*strt.textures[0].rear, +1, g, pol, n_bulk, n_above);
  const std::vector<double> R_2 = averaged_reflectance(*strt.textures[1].front, -1, g, pol, n_bulk, n_below);
  const double width = strt.widths[0];

  // events[d][e][w], absorption[d][0][w]
  std::vector<double> events(2 * 3 * W), upper(2 * W), lower(2 * W);
  for (std::size_t w = 0; w < W; ++w) {
    double trans = 0;
    // Fraction that survives one pass through the bulk, averaged over the Lambertian polar
    // weights.
    for (std::size_t t = 0; t < g.theta.size(); ++t)
      trans += g.I_theta[t] * std::exp(-width * alpha[w] / std::cos(g.theta[t]));
    const double A = 1.0 - trans;
    const double A_1 = 0.0, A_2 = 0.0;  // uncoated surfaces absorb nothing
    const double T_1 = 1.0 - R_1[w] - A_1, T_2 = 1.0 - R_2[w] - A_2;
    // Each round trip multiplies the light by R_1 R_2 (1 - A)^2, so dividing by r sums the
    // geometric series of bounces. For A = R_1 = R_2 = 0.5, r is 0.9375 and direction 1 gives R =
    // 0.133, A_bulk = 0.333 and T = 0.533, which add up to 1.
    const double r = 1.0 - R_1[w] * R_2[w] * (1.0 - A) * (1.0 - A);
    // Direction 1: the light arrives at the lower surface.
    events[0 * W + w] = (1.0 - A) * T_1 * R_2[w] / r;
    // The bracket equals 1 + (1 - A) R_1: absorption on the way up, plus that on the way back down
    // after the upper surface reflects what is left.
    events[1 * W + w] = R_2[w] * A * (1.0 - A * R_1[w] + R_1[w]) / r;
    events[2 * W + w] = T_2 / r;
    upper[w] = (1.0 - A) * R_2[w] * A_1 / r;
    lower[w] = A_2 / r;
    // Direction -1: the light arrives at the upper surface.
    events[3 * W + w] = T_1 / r;
    // Mirrors direction 1 with the surfaces exchanged. The event names do not swap: "R" is still
    // escape through the upper surface and "T" through the lower one.
    events[4 * W + w] = R_1[w] * A * (1.0 - A * R_2[w] + R_2[w]) / r;
    events[5 * W + w] = (1.0 - A) * T_2 * R_1[w] / r;
    upper[W + w] = A_1 / r;
    lower[W + w] = (1.0 - A) * R_1[w] * A_2 / r;
  }
  // The label order must match the storage above, where direction 1 fills the first half of each
  // array and -1 the second.
  const LabelArray directions(NDArray(std::vector<std::int64_t>{1, -1}));
  const LabelArray wavelengths{NDArray(wl)};
  LambertianResult out{
      DataArray(NDArray(std::move(events), Shape{2, 3, W}), {"direction", "event", "wavelength"},
                CoordInputs{{"direction", directions},
                            {"event", LabelArray(std::vector<std::string>{"R", "A_bulk", "T"})},
                            {"wavelength", wavelengths}}),
      DataArray(NDArray(std::move(upper), Shape{2, 1, W}), {"direction", "layer", "wavelength"},
                CoordInputs{{"direction", directions}, {"wavelength", wavelengths}}),
      DataArray(NDArray(std::move(lower), Shape{2, 1, W}), {"direction", "layer", "wavelength"},
                CoordInputs{{"direction", directions}, {"wavelength", wavelengths}}),
      R_1, R_2};
  return out;
}

std::vector<double> calculate_lambertian_profile(const LambertianStack& strt, const std::vector<double>& I_wl,
                                                 const State& options, int initial_direction,
                                                 const LambertianResult& lambertian_results,
                                                 const std::vector<double>& alphas,
                                                 const std::vector<double>& positions) {
  // A lossless bulk between perfect reflectors never lets the light die down.
  constexpr std::size_t kMaxBounces = 100000;
  if (strt.widths.empty()) throw core::ValueError("the Lambertian approximation needs a bulk");
  const std::size_t W = I_wl.size();
  if (alphas.size() != W || lambertian_results.R_1.size() != W || lambertian_results.R_2.size() != W)
    throw core::ValueError("the intensities, absorption coefficients and reflectances need one value per wavelength");
  if (initial_direction != 1 && initial_direction != -1) throw core::ValueError("the direction must be 1 or -1");
  const double I_thresh = options.get_double("I_thresh");
  // `positions` must be on this scaled length and `alphas` in its inverse, as all three meet in
  // traverse_vectorised.
  const double width_um = strt.widths[0] * 1e6;
  // Only the polar angles and their weights are used here, so the azimuth range passed in has no
  // effect.
  const LambertianGrid g = lambertian_grid(1.0);
  const std::size_t D = positions.size();
  std::vector<double> profile(W * D, 0.0);
  for (std::size_t w = 0; w < W; ++w) {
    // Local R1 belongs to the surface the light meets first: the lower one (R_2 of the results)
    // for direction 1, the upper one for -1.
    const double R1 = initial_direction == 1 ? lambertian_results.R_2[w] : lambertian_results.R_1[w];
    const double R2 = initial_direction == 1 ? lambertian_results.R_1[w] : lambertian_results.R_2[w];
    double I = I_wl[w];
    std::vector<double> I_k(g.I_theta.size());
    for (std::size_t k = 0; k < I_k.size(); ++k) I_k[k] = I * g.I_theta[k];
    // The first pass comes after a reflection, so it runs against the initial direction.
    int direction = -initial_direction;
    std::size_t bounces = 0;
    double* out = profile.data() + w * D;
    auto traverse = [&] {
      const Traversal t = traverse_vectorised(width_um, g.theta, alphas[w], I_k, positions, I_thresh, direction);
      for (std::size_t k = 0; k < t.n_angles; ++k)
        for (std::size_t z = 0; z < D; ++z) out[z] += t.profiles[k * D + z];
      // What leaves one pass enters the next. Each angle keeps its own intensity between bounces,
      // so the steep rays come to dominate as the slanted ones are absorbed faster.
      I_k = t.exit_intensity;
    };
    // The total over angles is tested once per round trip. With a lossless bulk, R1 = R2 = 0.5, an
    // intensity of 1 and a threshold of 0.01, the total falls by a factor of 4 each time and the
    // loop ends after four rounds. An intensity already at or below the threshold leaves the
    // profile at zero.
    while (I > I_thresh) {
      if (++bounces > kMaxBounces)
        throw core::RuntimeError("the Lambertian light had not died down after " + std::to_string(kMaxBounces) +
                                 " bounces");
      for (double& v : I_k) v *= R1;
      traverse();
      for (double& v : I_k) v *= R2;
      direction = -direction;
      traverse();
      // Two flips per round restore the starting direction, so each round begins with a reflection
      // at the first surface again.
      direction = -direction;
      I = 0;
      for (double v : I_k) I += v;
    }
  }
  return profile;
}

// Always throws, so a caller asking for this option gets a clear error instead of a result.
void analytical_front_surface() {
  throw core::NotImplementedError("the analytical first surface of the stack tracer is not supported");
}

}  // namespace lumivar
