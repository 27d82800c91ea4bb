/*
 * Divides the sphere of directions into polar rings cut into azimuth sectors, and uses this grid
 * to bin directions, model scattering by a rough surface and sum matrices per ring.
 * make_angle_vector numbers the sectors ring by ring, upper hemisphere first, and the scattering
 * and summary code relies on this row order and on the mirrored lower half; check_grid tests the
 * tables of grids passed in. make_roughness ties the scattering part together: it turns each upper
 * row into a direction, spreads it with a Gaussian scatter grid and has scatter_fractions collect
 * the weights in lower rows.
 */
#include "lumivar_lite/angles.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/array_ops.hpp"
#include "core/errors.hpp"

namespace lumivar {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = std::numbers::pi / 2;

void require_positive(double v, const char* what) {
  if (!std::isfinite(v) || !(v > 0))
    throw core::ValueError(std::string(what) + " must be a positive finite number, got " + std::to_string(v));
}

void require_bins(std::int64_t n, const char* what) {
  if (n < 1) throw core::ValueError(std::string(what) + " must be at least 1, got " + std::to_string(n));
}

void require_spacing(const std::string& spacing) {
  if (spacing != "sin" && spacing != "linear")
    throw core::ValueError("theta_spacing must be 'sin' or 'linear', got '" + spacing + "'");
}

// Structural consistency of a grid handed in by a caller (it may come from a
// cached copy), so that no lookup below reads outside its arrays.
void check_grid(const AngleGrid& g) {
  const std::size_t nb = g.N_azimuths.size();
  if (nb == 0 || nb % 2 != 0 || g.theta_intv.size() != nb + 1 || g.theta_first_index.size() != nb ||
      g.phi_intv.size() != nb)
    throw core::ValueError("inconsistent angle grid: polar bins, edges and azimuth tables do not match");
  std::int64_t rows = 0;
  for (std::size_t b = 0; b < nb; ++b) {
    // theta_first_index must be the running total of the azimuth counts: counts 1, 2, 2, 1 need
    // first rows 0, 1, 3, 5.
    if (g.N_azimuths[b] < 1 || g.theta_first_index[b] != rows ||
        g.phi_intv[b].size() != static_cast<std::size_t>(g.N_azimuths[b]) + 1)
      throw core::ValueError("inconsistent angle grid: azimuth counts and first rows do not match");
    // Mirrored counts give both hemispheres the same number of rows, which scatter_fractions needs
    // when it turns a lower row into an output index.
    if (g.N_azimuths[b] != g.N_azimuths[nb - 1 - b])
      throw core::ValueError("inconsistent angle grid: the lower hemisphere does not mirror the upper one");
    rows += g.N_azimuths[b];
  }
  if (static_cast<std::size_t>(rows) != g.angle_vector.size() || rows % 2 != 0)
    throw core::ValueError("inconsistent angle grid: the row count does not match the azimuth counts");
}

// Upper polar edges: n + 2 angles from 0 to pi/2 with a half step after 0.
std::vector<double> upper_edges(std::int64_t n, double top, const std::string& spacing) {
  // For n = 2 and linear spacing the edges are 0, pi/8, pi/4 and pi/2. With 'sin' the even steps
  // and the halving apply to the sine, so the same n gives asin of 0, 0.25, 0.5 and 1.
  std::vector<double> s = core::linspace(0.0, spacing == "sin" ? 1.0 : top, n + 1);
  s.insert(s.begin() + 1, s[1] / 2);
  if (spacing == "sin")
    for (double& v : s) v = std::asin(v);
  return s;
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 normalised(const Vec3& v) {
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!std::isfinite(len) || len == 0) throw core::ValueError("cannot normalise a zero or non-finite vector");
  return {v[0] / len, v[1] / len, v[2] / len};
}

double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

// Ring of each row: rows share a ring when they share a polar bin. Returns the
// ring index of each row (rings numbered in order of appearance) and the
// polar bin of each ring.
std::pair<std::vector<std::size_t>, std::vector<std::int64_t>> rings_of(const AngleGrid& g, std::size_t first,
                                                                        std::size_t count) {
  // Each row is compared with the latest ring alone, so rows of one polar bin must be adjacent.
  // Polar bins 3, 3, 4 give ring indices 0, 0, 1 and bins {3, 4}. The caller must make sure that
  // first + count stays within angle_vector.
  std::vector<std::size_t> ring(count);
  std::vector<std::int64_t> bins;
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t b = g.angle_vector[first + k].theta_bin;
    if (bins.empty() || bins.back() != b) bins.push_back(b);
    ring[k] = bins.size() - 1;
  }
  return {std::move(ring), std::move(bins)};
}

// Polar centre of a bin as the grid defines it (bin 0: exactly 0).
double ring_centre(const AngleGrid& g, std::int64_t b) {
  if (b == 0) return 0.0;
  return (g.theta_intv[b] + g.theta_intv[b + 1]) / 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binning

std::size_t AngleGrid::polar_bin(double theta) const {
  if (std::isnan(theta)) throw core::ValueError("cannot bin a NaN polar angle");
  if (theta_intv.size() < 2) throw core::ValueError("angle grid without polar bins");
  // Counts the edges strictly below theta, so a bin excludes its lower edge and includes its upper
  // one: an angle equal to edge 2 has two edges below it and lands in bin 1. Angles past the last
  // edge are held in the last bin.
  const std::size_t below = core::searchsorted(theta_intv, theta, core::Side::Left);
  const std::size_t last = theta_intv.size() - 2;
  if (below == 0) return 0;  // theta = 0 (or below the grid)
  return std::min(below - 1, last);
}

std::size_t AngleGrid::azimuth_bin(std::size_t b, double phi, double phi_sym) const {
  if (b >= N_azimuths.size()) throw core::ValueError("polar bin " + std::to_string(b) + " outside the angle grid");
  if (std::isnan(phi)) throw core::ValueError("cannot bin a NaN azimuth");
  const std::int64_t n = N_azimuths[b];
  if (n < 1) throw core::ValueError("polar bin " + std::to_string(b) + " has no azimuth bins");
  // Divides by the sector width: with phi_sym = pi/2 and 3 sectors, phi = 1.2 gives 2.29 and so
  // sector 2. phi equal to phi_sym gives 3 and is pulled back to 2. The limits are tested on the
  // double because converting one that does not fit an integer is undefined.
  const double q = std::trunc(phi / (phi_sym / static_cast<double>(n)));
  if (!(q >= 0)) return 0;  // negative (or NaN from a degenerate phi_sym)
  if (q >= static_cast<double>(n)) return static_cast<std::size_t>(n - 1);
  return static_cast<std::size_t>(q);
}

std::size_t AngleGrid::row_of(double theta, double phi, double phi_sym) const {
  const std::size_t b = polar_bin(theta);
  const std::size_t a = azimuth_bin(b, phi, phi_sym);
  if (b >= theta_first_index.size()) throw core::ValueError("inconsistent angle grid: missing first rows");
  const std::size_t row = static_cast<std::size_t>(theta_first_index[b]) + a;
  if (theta_first_index[b] < 0 || row >= angle_vector.size())
    throw core::ValueError("inconsistent angle grid: row " + std::to_string(row) + " outside angle_vector");
  return row;
}

// ---------------------------------------------------------------------------
// Grid

AngleGrid make_angle_vector(std::int64_t n_angle_bins, double phi_sym, double c_azimuth,
                            const std::string& theta_spacing) {
  require_bins(n_angle_bins, "n_angle_bins");
  require_positive(phi_sym, "phi_sym");
  require_positive(c_azimuth, "c_azimuth");
  require_spacing(theta_spacing);
  const std::int64_t n = n_angle_bins;

  AngleGrid g;
  const std::vector<double> upper = upper_edges(n, kHalfPi, theta_spacing);
  g.theta_intv = upper;
  // The upper edges are mirrored about pi/2, starting one before the end so that pi/2 itself is
  // not doubled. For n = 2, four edges grow to seven, which bound six bins.
  for (std::size_t k = upper.size() - 1; k-- > 0;) g.theta_intv.push_back(kPi - upper[k]);

  const std::size_t nb = g.theta_intv.size() - 1;  // 2n + 2
  std::vector<double> centres(nb);
  for (std::size_t i = 0; i < nb; ++i) centres[i] = (g.theta_intv[i] + g.theta_intv[i + 1]) / 2;
  // Bin 0 stands for exactly normal incidence rather than the middle of its range. ring_centre
  // repeats this rule, so the two must change together. The last bin keeps its plain midpoint.
  centres[0] = 0.0;

  g.N_azimuths.resize(nb);
  g.theta_first_index.resize(nb);
  g.phi_intv.resize(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    // Rings are numbered from the nearer pole: for n = 2 the bins get 1, 2, 3, 3, 2, 1. This makes
    // the azimuth counts mirror each other, as check_grid demands.
    const std::int64_t ring =
        centres[i] <= kHalfPi ? static_cast<std::int64_t>(i) + 1 : 2 * n + 2 - static_cast<std::int64_t>(i);
    const double count = std::ceil(c_azimuth * static_cast<double>(ring));
    if (!(count <= 1e7)) throw core::ValueError("c_azimuth gives too many azimuth bins");
    const auto na = static_cast<std::int64_t>(count);
    g.N_azimuths[i] = na;
    g.theta_first_index[i] = static_cast<std::int64_t>(g.angle_vector.size());
    g.phi_intv[i] = core::linspace(0.0, phi_sym, na + 1);
    const std::vector<double>& edges = g.phi_intv[i];
    for (std::int64_t a = 0; a < na; ++a)
      g.angle_vector.push_back({static_cast<std::int64_t>(i), centres[i], (edges[a] + edges[a + 1]) / 2});
  }
  return g;
}

// ---------------------------------------------------------------------------
// Cached form

core::Value angle_grid_to_value(const AngleGrid& g) {
  // The order of the five members is the storage format that angle_grid_from_value reads by
  // position. phi_intv is a list of arrays because rings can differ in their number of edges, and
  // the bin number is stored as a double to share one array with the angles.
  std::vector<core::Value> phis;
  for (const std::vector<double>& e : g.phi_intv) phis.emplace_back(std::make_shared<NDArray>(e));
  std::vector<double> rows;
  rows.reserve(g.angle_vector.size() * 3);
  for (const AngleRow& r : g.angle_vector) {
    rows.push_back(static_cast<double>(r.theta_bin));
    rows.push_back(r.theta);
    rows.push_back(r.phi);
  }
  return core::make_list({core::Value(std::make_shared<NDArray>(g.theta_intv)), core::Value(core::make_list(phis)),
                          core::Value(std::make_shared<NDArray>(std::move(rows), Shape{g.angle_vector.size(), 3})),
                          core::Value(std::make_shared<NDArray>(g.N_azimuths)),
                          core::Value(std::make_shared<NDArray>(g.theta_first_index))});
}

namespace {

std::vector<double> doubles_of(const core::Value& v) {
  const NDArray& a = *v.as_array();
  if (a.ndim() != 1) throw core::ValueError("saved angle grid: expected a one-dimensional array");
  std::vector<double> out(a.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = a.get_double(k);
  return out;
}

// The bound lies just below 2^53, up to which a double holds every whole number exactly. NaN and
// infinities fail the first test, so the cast is defined.
std::int64_t whole(double x) {
  if (!(std::fabs(x) < 9e15) || std::trunc(x) != x)
    throw core::ValueError("saved angle grid: expected whole numbers");
  return static_cast<std::int64_t>(x);
}

std::vector<std::int64_t> ints_of(const core::Value& v) {
  std::vector<std::int64_t> out;
  for (double x : doubles_of(v)) out.push_back(whole(x));
  return out;
}

}  // namespace

AngleGrid angle_grid_from_value(const core::Value& value) {
  const std::vector<core::Value>& m =
      value.is_tuple() ? value.as_tuple()->items : value.as_list()->items;
  if (m.size() != 5) throw core::ValueError("saved angle grid: expected five members");
  AngleGrid g;
  g.theta_intv = doubles_of(m[0]);
  const std::vector<core::Value>& phis = m[1].is_tuple() ? m[1].as_tuple()->items : m[1].as_list()->items;
  for (const core::Value& p : phis) g.phi_intv.push_back(doubles_of(p));
  const NDArray& av = *m[2].as_array();
  if (av.ndim() != 2 || av.shape()[1] != 3) throw core::ValueError("saved angle grid: angle_vector must be rows x 3");
  for (std::size_t r = 0; r < av.shape()[0]; ++r)
    g.angle_vector.push_back({whole(av.get_double(3 * r)), av.get_double(3 * r + 1), av.get_double(3 * r + 2)});
  g.N_azimuths = ints_of(m[3]);
  g.theta_first_index = ints_of(m[4]);
  // check_grid has to come before the loop below, which uses the counts and first rows as indices.
  // It does not look at theta_bin, so the loop does: rings_of groups rows by that number.
  check_grid(g);
  for (std::size_t b = 0; b < g.n_polar_bins(); ++b)
    for (std::int64_t a = 0; a < g.N_azimuths[b]; ++a)
      if (g.angle_vector[static_cast<std::size_t>(g.theta_first_index[b] + a)].theta_bin != static_cast<std::int64_t>(b))
        throw core::ValueError("saved angle grid: polar bin numbers do not match the first rows");
  return g;
}

// ---------------------------------------------------------------------------
// Folding

double fold_phi(double phi, double phi_sym) {
  require_positive(phi_sym, "phi_sym");
  // Adds enough whole turns to make the angle non-negative; the modulo removes them again when
  // phi_sym divides 2 pi. For phi = -pi/4 and phi_sym = pi/2, floor gives -1, one turn is added to
  // reach 7 pi/4, and the result is pi/4.
  const double shifted = phi + 2 * kPi * std::fabs(std::floor(phi / kPi));
  return core::mod(shifted, phi_sym);
}

std::vector<double> fold_phi(std::span<const double> phis, double phi_sym) {
  std::vector<double> out;
  out.reserve(phis.size());
  for (double p : phis) out.push_back(fold_phi(p, phi_sym));
  return out;
}

// ---------------------------------------------------------------------------
// Scattering

ScatterGrid make_scatter_angle_vector(double theta_std_dev, std::int64_t n_angle_bins, double c_azimuth,
                                      const std::string& theta_spacing) {
  require_positive(theta_std_dev, "theta_std_dev");
  require_bins(n_angle_bins, "n_angle_bins");
  require_positive(c_azimuth, "c_azimuth");
  require_spacing(theta_spacing);

  // Rings run from no deflection to three standard deviations, capped at pi/2. Beyond that the
  // sine falls again, and asin would give back a smaller angle.
  const double three_sigma = std::min(3 * theta_std_dev, kHalfPi);
  std::vector<double> thetas;
  if (theta_spacing == "sin") {
    thetas = core::linspace(0.0, std::sin(three_sigma), n_angle_bins + 1);
    for (double& t : thetas) t = std::asin(t);
  } else {
    thetas = core::linspace(0.0, three_sigma, n_angle_bins + 1);
  }

  ScatterGrid s;
  for (std::int64_t k = 0; k <= n_angle_bins; ++k) {
    const double count = std::ceil(c_azimuth * static_cast<double>(k + 1));
    if (!(count <= 1e7)) throw core::ValueError("c_azimuth gives too many azimuth bins");
    const auto na = static_cast<std::int64_t>(count);
    const std::vector<double> edges = core::linspace(0.0, kPi, na + 1);
    for (std::int64_t a = 0; a < na; ++a) s.rows.push_back({k, thetas[k], (edges[a] + edges[a + 1]) / 2});
  }
  double total = 0;
  for (const AngleRow& r : s.rows) {
    const double x = r.theta / theta_std_dev;
    // Gaussian weight relative to the centre: 1 at no deflection, about 0.61 at one standard
    // deviation and 0.011 at three. Each row carries this weight by itself, so a ring counts once
    // for each of its sectors.
    s.weights.push_back(std::exp(-0.5 * x * x));
    total += s.weights.back();
  }
  for (double& w : s.weights) w /= total;  // total >= 1: the unscattered ring has weight 1
  return s;
}

PerpendicularDirections make_arbitrary_perpendicular_directions(std::span<const Vec3> directions) {
  PerpendicularDirections p;
  p.first.reserve(directions.size());
  p.second.reserve(directions.size());
  for (const Vec3& d : directions) {
    if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]) ||
        (d[0] == 0 && d[1] == 0 && d[2] == 0))
      throw core::ValueError("perpendicular directions need a non-zero finite direction");
    const double h = std::hypot(d[0], d[1]);
    // (d[1], -d[0], 0) / h is horizontal, has unit length and is at right angles to d. A vertical
    // d has h = 0, so the x axis is taken instead: d = (0, 0, -1) gives the pair (1, 0, 0) and (0,
    // -1, 0).
    const Vec3 first = h > 0 ? Vec3{d[1] / h, -d[0] / h, 0.0} : Vec3{1.0, 0.0, 0.0};
    p.first.push_back(first);
    // d need not have unit length, so the cross product has to be scaled.
    p.second.push_back(normalised(cross(d, first)));
  }
  return p;
}

// Sums the scatter weights by the lower row each scattered direction falls in; out[j] belongs to
// grid row n_a_in + j. d, p1 and p2 are expected to be unit vectors at right angles to each other,
// which is not checked here.
std::vector<double> scatter_fractions(const Vec3& d, const Vec3& p1, const Vec3& p2, const ScatterGrid& sgrid,
                                      double phi_sym, const AngleGrid& grid) {
  check_grid(grid);
  require_positive(phi_sym, "phi_sym");
  if (sgrid.rows.size() != sgrid.weights.size())
    throw core::ValueError("scatter grid: rows and weights differ in length");
  const std::size_t n_a_in = grid.n_a_in();
  // A horizontal scattered direction lies on the edge between the hemispheres;
  // it travels on downward, so it belongs to the first lower polar bin.
  const std::size_t first_lower = grid.n_polar_bins() / 2;

  std::vector<double> out(n_a_in, 0.0);
  for (std::size_t k = 0; k < sgrid.rows.size(); ++k) {
    const double ts = sgrid.rows[k].theta, ps = sgrid.rows[k].phi;
    const double c = std::cos(ts), s1 = std::sin(ts) * std::cos(ps), s2 = std::sin(ts) * std::sin(ps);
    const Vec3 v{c * d[0] + s1 * p1[0] + s2 * p2[0], c * d[1] + s1 * p1[1] + s2 * p2[1],
                 c * d[2] + s1 * p1[2] + s2 * p2[2]};
    double h = std::hypot(v[0], v[1]);
    // A vertical direction has no azimuth. Dividing by 1 instead of 0 makes the acos below give
    // pi/2 rather than NaN, which azimuth_bin would refuse.
    if (h == 0) h = 1;
    double theta_out = std::acos(clamp_unit(v[2]));
    // Directions that come out pointing upward are reflected in the horizontal plane: 0.3 pi
    // becomes 0.7 pi, while angles of pi/2 and more stay as they are.
    theta_out = std::fabs(theta_out - kHalfPi) + kHalfPi;
    const double phi_out = fold_phi(std::acos(clamp_unit(v[1] / h)), phi_sym);

    // polar_bin puts exactly pi/2 in the last upper bin, because bins include their upper edge;
    // the max moves it on by one. With six polar bins, bin 2 becomes 3.
    const std::size_t b = std::max(grid.polar_bin(theta_out), first_lower);
    const std::size_t row = static_cast<std::size_t>(grid.theta_first_index[b]) + grid.azimuth_bin(b, phi_out, phi_sym);
    if (row < n_a_in || row - n_a_in >= n_a_in)
      throw core::ValueError("scattered direction outside the lower hemisphere of the angle grid");
    out[row - n_a_in] += sgrid.weights[k];
  }
  return out;
}

COO scatter(const Vec3& d, const Vec3& p1, const Vec3& p2, const ScatterGrid& sgrid, double phi_sym,
            const AngleGrid& grid, std::int64_t num_wl) {
  if (num_wl < 0) throw core::ValueError("num_wl must not be negative");
  // The fractions are worked out once and repeated for each wavelength, with zeros left out.
  // num_wl = 0 gives an array without entries.
  const std::vector<double> f = scatter_fractions(d, p1, p2, sgrid, phi_sym, grid);
  std::vector<std::vector<std::int64_t>> coords(2);
  std::vector<double> data;
  for (std::int64_t w = 0; w < num_wl; ++w)
    for (std::size_t j = 0; j < f.size(); ++j)
      if (f[j] != 0) {
        coords[0].push_back(w);
        coords[1].push_back(static_cast<std::int64_t>(j));
        data.push_back(f[j]);
      }
  return COO(std::move(coords), NDArray(std::move(data)), Shape{static_cast<std::size_t>(num_wl), f.size()});
}

COO make_roughness(double stdev, double phi_sym, const AngleGrid& grid, std::int64_t num_wl) {
  if (num_wl < 0) throw core::ValueError("num_wl must not be negative");
  check_grid(grid);
  require_positive(phi_sym, "phi_sym");
  const std::size_t n = grid.n_a_in();

  std::vector<Vec3> dirs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const AngleRow& r = grid.angle_vector[i];
    // Incoming light travels down, hence the negative z: theta = 0 is (0, 0, -1).
    dirs[i] = {std::sin(r.theta) * std::cos(r.phi), std::sin(r.theta) * std::sin(r.phi), -std::cos(r.theta)};
  }
  const PerpendicularDirections perp = make_arbitrary_perpendicular_directions(dirs);
  // Eight rings with 1 to 8 sectors, so 36 scattered directions for each incoming one.
  const ScatterGrid sgrid = make_scatter_angle_vector(stdev, 7, 1, "sin");

  // m[j * n + i]: fraction of incoming bin i leaving into lower bin j; the
  // same for every wavelength.
  std::vector<double> m(n * n, 0.0);
  // Column i adds up to 1, apart from rounding, because the weights do and scatter_fractions
  // either places each of them or throws.
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> f = scatter_fractions(dirs[i], perp.first[i], perp.second[i], sgrid, phi_sym, grid);
    for (std::size_t j = 0; j < n; ++j) m[j * n + i] = f[j];
  }
  std::size_t nnz = 0;
  for (double v : m) nnz += v != 0;

  std::vector<std::vector<std::int64_t>> coords(3);
  for (auto& c : coords) c.reserve(nnz * static_cast<std::size_t>(num_wl));
  std::vector<double> data;
  data.reserve(nnz * static_cast<std::size_t>(num_wl));
  for (std::int64_t w = 0; w < num_wl; ++w)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i)
        if (const double v = m[j * n + i]; v != 0) {
          coords[0].push_back(w);
          coords[1].push_back(static_cast<std::int64_t>(j));
          coords[2].push_back(static_cast<std::int64_t>(i));
          data.push_back(v);
        }
  return COO(std::move(coords), NDArray(std::move(data)), Shape{static_cast<std::size_t>(num_wl), n, n});
}

// ---------------------------------------------------------------------------
// Group-by callback

std::vector<std::int64_t> overall_bin(std::span<const double> azimuths, std::int64_t theta_bin,
                                      const std::vector<std::vector<double>>& phi_intv,
                                      std::span<const double> bin_column) {
  if (theta_bin < 0 || static_cast<std::size_t>(theta_bin) >= phi_intv.size())
    throw core::ValueError("polar bin " + std::to_string(theta_bin) + " outside the azimuth tables");
  if (bin_column.empty()) throw core::ValueError("overall_bin needs a non-empty bin column");
  const std::vector<double>& edges = phi_intv[static_cast<std::size_t>(theta_bin)];
  if (edges.size() < 2) throw core::ValueError("polar bin without azimuth bins");

  // First position of the value nearest to the polar bin: the bin's first row.
  std::size_t base = 0;
  double best = std::fabs(bin_column[0] - static_cast<double>(theta_bin));
  // The strict comparison keeps the first of equal distances. With bin_column {0, 1, 1, 2, 2, 2}
  // and theta_bin 2 the base is 3, and a sector index of 1 then gives 4.
  for (std::size_t k = 1; k < bin_column.size(); ++k) {
    const double dist = std::fabs(bin_column[k] - static_cast<double>(theta_bin));
    if (dist < best) best = dist, base = k;
  }

  const std::size_t last = edges.size() - 2;
  std::vector<std::int64_t> out;
  out.reserve(azimuths.size());
  for (double phi : azimuths) {
    if (std::isnan(phi)) throw core::ValueError("cannot bin a NaN azimuth");
    // An azimuth on an inner edge goes to the sector below it, unlike in AngleGrid::azimuth_bin:
    // with edges 0, 0.5 and 1, phi = 0.5 gives sector 0 here and sector 1 there.
    const std::size_t below = core::searchsorted(edges, phi, core::Side::Left);
    // An azimuth on the first edge (or outside the edges) stays in the bin's range.
    const std::size_t a = below == 0 ? 0 : std::min(below - 1, last);
    out.push_back(static_cast<std::int64_t>(base + a));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Summaries

NDArray theta_summary_A(const NDArray& absorption, const AngleGrid& grid) {
  check_grid(grid);
  if (absorption.ndim() != 2 || absorption.shape()[1] > grid.n_rows())
    throw core::ValueError("theta_summary_A needs a layers x incoming-bins matrix that fits the angle grid");
  const NDArray a = absorption.astype(core::DType::Float64);
  const std::size_t layers = a.shape()[0], n_in = a.shape()[1];
  // Column i is taken as grid row i, counted from the start of the grid. Absorption is added up
  // over the azimuths of a ring without averaging: 0.1, 0.2, 0.4 in rings 0, 1, 1 give 0.1 and
  // 0.6.
  const auto [ring, bins] = rings_of(grid, 0, n_in);
  std::vector<double> out(layers * bins.size(), 0.0);
  const std::vector<double>& v = a.f64();
  for (std::size_t l = 0; l < layers; ++l)
    for (std::size_t i = 0; i < n_in; ++i) out[l * bins.size() + ring[i]] += v[l * n_in + i];
  return NDArray(std::move(out), Shape{layers, bins.size()});
}

DataArray theta_summary(const NDArray& matrix, const AngleGrid& grid, const std::string& front_or_rear) {
  check_grid(grid);
  if (matrix.ndim() != 2) throw core::ValueError("theta_summary needs an out-bins x in-bins matrix");
  const NDArray a = matrix.astype(core::DType::Float64);
  const std::size_t n_out = a.shape()[0], n_in = a.shape()[1];
  // Any text but 'front' selects the lower half. Its first row is n_in when the matrix has one
  // column for each row of a hemisphere.
  const std::size_t in_first = front_or_rear == "front" ? 0 : n_in;
  if (n_out > grid.n_rows() || in_first + n_in > grid.n_rows())
    throw core::ValueError("theta_summary: the matrix does not fit the angle grid");

  const auto [in_ring, in_bins] = rings_of(grid, in_first, n_in);
  const auto [out_ring, out_bins] = rings_of(grid, 0, n_out);
  // Incoming azimuths are averaged and outgoing ones summed, so columns that each add up to 1
  // still do so in the summary. Two columns of one incoming ring with 0.2 and 0.4 in the same
  // outgoing row contribute 0.1 + 0.2 = 0.3.
  std::vector<double> in_count(in_bins.size(), 0.0);
  for (std::size_t r : in_ring) in_count[r] += 1;

  const std::size_t ni = in_bins.size(), no = out_bins.size();
  std::vector<double> out(no * ni, 0.0);
  const std::vector<double>& v = a.f64();
  for (std::size_t o = 0; o < n_out; ++o)
    for (std::size_t i = 0; i < n_in; ++i) out[out_ring[o] * ni + in_ring[i]] += v[o * n_in + i] / in_count[in_ring[i]];

  std::vector<double> out_labels, in_labels;
  for (std::int64_t b : out_bins) out_labels.push_back(ring_centre(grid, b));
  for (std::int64_t b : in_bins) in_labels.push_back(ring_centre(grid, b));
  // These texts name the dimensions and are also the keys of the coordinates, so both uses must
  // agree.
  const std::string d_out = "$\\theta_{out}$", d_in = "$\\theta_{in}$";
  return DataArray(NDArray(std::move(out), Shape{no, ni}), {d_out, d_in},
                   CoordInputs{{d_out, CoordInput(LabelArray(NDArray(std::move(out_labels))))},
                               {d_in, CoordInput(LabelArray(NDArray(std::move(in_labels))))}});
}

void plot_theta_summary() { throw core::AssertionError(""); }

}  // namespace lumivar
