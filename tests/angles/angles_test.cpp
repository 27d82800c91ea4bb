/*
 * Tests the direction grid and the code that bins, scatters and summarises on it.
 * make_angle_vector cuts the polar angle into rings and each ring into azimuth bins, giving a flat
 * list of rows with the upper hemisphere first. The binning tests send angles back to row numbers,
 * the roughness tests spread incoming directions over the lower rows with Gaussian weights, and
 * the summary tests collapse rows back to rings. Each test builds its own grids, so there is no
 * shared state or required order, but the later expectations rely on the row layout and closed bin
 * edges that the earlier tests pin down.
 */
#include "lumivar_lite/angles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace lumivar {
namespace {

constexpr double kPi = std::numbers::pi;

// ---------------------------------------------------------------------------
// Grid construction

struct GridCase {
  // Sets the polar resolution: each hemisphere gets n + 1 rings, so the whole grid has 2n + 2 bins
  // and 2n + 3 edges. For n = 30 that is 62 bins and 63 edges.
  std::int64_t n;
  // Azimuth bins gained per ring counted from the pole; the product is rounded up, so any positive
  // value leaves at least one bin in a ring.
  double c_azimuth;
  // Width of the azimuth range in radians; every ring spans 0 to this value.
  double phi_sym;
  std::string spacing;
  // Expected sizes. With n = 2 and c_azimuth = 1 the rings hold 1, 2, 3, 3, 2, 1 bins, which makes
  // 12 rows. Binning tests that need only the parameters leave both at 0.
  std::size_t edges, rows;
};

// Recomputes the layout from the parameters and compares every ring, so a change to the row order
// shows up here before it disturbs the matrices indexed by row.
TEST(AngleGrid, SizesAndLayout) {
  const std::vector<GridCase> cases = {
      {30, 0.25, kPi / 2, "sin", 63, 272},     // the server's grid
      {50, 0.25, kPi / 2, "sin", 103, 702},    // the defaults
      {2, 1.0, kPi / 2, "sin", 7, 12},
      {30, 0.25, kPi / 2, "linear", 63, 272},  // the spacing moves edges, not counts
      {7, 0.6, 2 * kPi / 3, "linear", 17, 50},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + c.spacing);
    // The call takes phi_sym before c_azimuth, the reverse of their order in GridCase. Both are
    // doubles, so a swap would still compile.
    const AngleGrid g = make_angle_vector(c.n, c.phi_sym, c.c_azimuth, c.spacing);
    const std::size_t nb = 2 * static_cast<std::size_t>(c.n) + 2;
    ASSERT_EQ(g.theta_intv.size(), c.edges);
    ASSERT_EQ(g.n_polar_bins(), nb);
    ASSERT_EQ(g.phi_intv.size(), nb);
    ASSERT_EQ(g.theta_first_index.size(), nb);
    EXPECT_EQ(g.n_rows(), c.rows);
    // Incoming directions are the upper half of the rows, and the mirrored ring counts make that
    // exactly half.
    EXPECT_EQ(g.n_a_in() * 2, g.n_rows());

    EXPECT_EQ(g.theta_intv.front(), 0.0);
    // Edge n + 1 is the horizon. It must be exactly pi/2, because it separates the incoming rows
    // from the lower ones.
    EXPECT_EQ(g.theta_intv[c.n + 1], kPi / 2);
    EXPECT_EQ(g.theta_intv.back(), kPi);
    for (std::size_t k = 1; k < g.theta_intv.size(); ++k) EXPECT_LT(g.theta_intv[k - 1], g.theta_intv[k]);

    // Running row number of the ring's first bin; it must match theta_first_index and end at the
    // total row count.
    std::int64_t first = 0;
    for (std::size_t b = 0; b < nb; ++b) {
      // Ring number counted from the nearer pole: b + 1 up to the horizon, nb - b below it. For n
      // = 2 the six bins give 1, 2, 3, 3, 2, 1.
      const auto ring = static_cast<double>(b <= static_cast<std::size_t>(c.n) ? b + 1 : nb - b);
      EXPECT_EQ(g.N_azimuths[b], static_cast<std::int64_t>(std::ceil(c.c_azimuth * ring))) << b;
      EXPECT_EQ(g.N_azimuths[b], g.N_azimuths[nb - 1 - b]);
      EXPECT_EQ(g.theta_first_index[b], first);
      // A ring with N bins has N + 1 edges. The outer ones are compared exactly, so rounding may
      // not leave a gap at 0 or at phi_sym.
      ASSERT_EQ(g.phi_intv[b].size(), static_cast<std::size_t>(g.N_azimuths[b]) + 1);
      EXPECT_EQ(g.phi_intv[b].front(), 0.0);
      EXPECT_EQ(g.phi_intv[b].back(), c.phi_sym);
      for (std::int64_t a = 0; a < g.N_azimuths[b]; ++a) {
        const AngleRow& r = g.angle_vector[static_cast<std::size_t>(first + a)];
        EXPECT_EQ(r.theta_bin, static_cast<std::int64_t>(b));
        EXPECT_DOUBLE_EQ(r.phi, (g.phi_intv[b][a] + g.phi_intv[b][a + 1]) / 2);
        // Bin 0 is left out because its centre is the pole itself, 0, and not the midpoint of its
        // edges.
        if (b > 0) {
          EXPECT_DOUBLE_EQ(r.theta, (g.theta_intv[b] + g.theta_intv[b + 1]) / 2);
        }
        // The sign of the direction can be read from either the angle or the bin number: bins 0 to
        // n lie above the horizon and the rest below.
        EXPECT_EQ(r.theta < kPi / 2, b <= static_cast<std::size_t>(c.n));
      }
      first += g.N_azimuths[b];
    }
    EXPECT_EQ(static_cast<std::size_t>(first), g.n_rows());
    EXPECT_EQ(g.angle_vector[0].theta, 0.0);
  }
}

// Counts are ceil(0.25 k) for ring k, so they rise by one every four rings; ring 31, next to the
// horizon, gets ceil(7.75) = 8. The upper half adds up to 4 (1 + ... + 7) + 3 * 8 = 136, which is
// also the first row of the lower half.
TEST(AngleGrid, ServerGridAzimuthCountsAndFirstRow) {
  const AngleGrid g = make_angle_vector(30, kPi / 2, 0.25);
  const std::vector<std::int64_t> head = {1, 1, 1, 1, 2, 2, 2, 2, 3};
  EXPECT_EQ(std::vector<std::int64_t>(g.N_azimuths.begin(), g.N_azimuths.begin() + 9), head);
  EXPECT_EQ(g.N_azimuths[30], 8);
  EXPECT_EQ(g.N_azimuths[31], 8);
  EXPECT_EQ(g.N_azimuths[61], 1);
  EXPECT_EQ(g.n_a_in(), 136u);
  EXPECT_EQ(g.theta_first_index[31], 136);
  EXPECT_EQ(g.angle_vector[0].theta_bin, 0);
  EXPECT_EQ(g.angle_vector[0].theta, 0.0);
  // The first ring has a single azimuth bin over [0, pi/2], so its centre is pi/4.
  EXPECT_EQ(g.angle_vector[0].phi, kPi / 4);
}

TEST(AngleGrid, SmallGridEdgesExactly) {
  const AngleGrid s = make_angle_vector(2, kPi / 2, 1.0, "sin");
  const std::vector<double> sin_edges = {0.0,
                                         std::asin(0.25),
                                         std::asin(0.5),
                                         kPi / 2,
                                         kPi - std::asin(0.5),
                                         kPi - std::asin(0.25),
                                         kPi};
  EXPECT_EQ(s.theta_intv, sin_edges);
  EXPECT_EQ(s.N_azimuths, (std::vector<std::int64_t>{1, 2, 3, 3, 2, 1}));
  // Running sums of the counts before each ring: 0, 0 + 1, 1 + 2, 3 + 3, 6 + 3, 9 + 2.
  EXPECT_EQ(s.theta_first_index, (std::vector<std::int64_t>{0, 1, 3, 6, 9, 11}));
  // The last bin mirrors bin 0 but keeps the midpoint of its edges as centre.
  EXPECT_DOUBLE_EQ(s.angle_vector.back().theta, (kPi + kPi - std::asin(0.25)) / 2);

  const AngleGrid l = make_angle_vector(2, kPi / 2, 1.0, "linear");
  const std::vector<double> lin_edges = {0, kPi / 8, kPi / 4, kPi / 2, 3 * kPi / 4, 7 * kPi / 8, kPi};
  ASSERT_EQ(l.theta_intv.size(), lin_edges.size());
  for (std::size_t k = 0; k < lin_edges.size(); ++k) EXPECT_DOUBLE_EQ(l.theta_intv[k], lin_edges[k]) << k;
}

TEST(AngleGrid, RejectsBadParameters) {
  const double nan = std::nan("");
  EXPECT_THROW(make_angle_vector(30, kPi / 2, 0.25, "log"), core::ValueError);
  EXPECT_THROW(make_angle_vector(0, kPi / 2, 0.25), core::ValueError);
  EXPECT_THROW(make_angle_vector(30, 0.0, 0.25), core::ValueError);
  // NaN needs its own case: it compares false with everything, so a check written as phi_sym <= 0
  // would let it through.
  EXPECT_THROW(make_angle_vector(30, nan, 0.25), core::ValueError);
  EXPECT_THROW(make_angle_vector(30, kPi / 2, 0.0), core::ValueError);
  EXPECT_THROW(make_angle_vector(30, kPi / 2, -1.0), core::ValueError);
}

TEST(AngleGrid, CachedFormRoundTripsAndRejectsDamage) {
  const AngleGrid g = make_angle_vector(5, kPi / 2, 0.5);
  const core::Value v = angle_grid_to_value(g);
  ASSERT_TRUE(v.is_list());
  ASSERT_EQ(v.as_list()->items.size(), 5u);
  // Member 2 holds the rows as one matrix with three numbers per row, so the integer bin index has
  // to survive the trip through the array as well.
  EXPECT_EQ(v.as_list()->items[2].as_array()->shape(), (Shape{g.n_rows(), 3}));
  const AngleGrid back = angle_grid_from_value(v);
  EXPECT_EQ(back.theta_intv, g.theta_intv);
  EXPECT_EQ(back.phi_intv, g.phi_intv);
  EXPECT_EQ(back.N_azimuths, g.N_azimuths);
  EXPECT_EQ(back.theta_first_index, g.theta_first_index);
  ASSERT_EQ(back.n_rows(), g.n_rows());
  // Angles are compared with exact equality: a reloaded grid has to bin just like the one it was
  // saved from, and a last-digit shift of an edge could move a direction to another row.
  for (std::size_t r = 0; r < g.n_rows(); ++r) {
    EXPECT_EQ(back.angle_vector[r].theta_bin, g.angle_vector[r].theta_bin);
    EXPECT_EQ(back.angle_vector[r].theta, g.angle_vector[r].theta);
    EXPECT_EQ(back.angle_vector[r].phi, g.angle_vector[r].phi);
  }

  // Builds a list with one member replaced. It works on a copy of the items, so v stays intact and
  // each case below has exactly one fault.
  const auto damaged = [&](std::size_t member, core::Value replacement) {
    std::vector<core::Value> items = v.as_list()->items;
    items[member] = std::move(replacement);
    return core::Value(core::make_list(items));
  };
  // The grid has 24 rows; one more azimuth in ring 1 makes the counts add up to 25, which
  // contradicts the row matrix.
  std::vector<std::int64_t> counts = g.N_azimuths;
  counts[1] += 1;  // rows no longer add up
  EXPECT_THROW(angle_grid_from_value(damaged(3, core::Value(std::make_shared<NDArray>(counts)))), core::ValueError);
  EXPECT_THROW(angle_grid_from_value(damaged(0, core::Value(std::make_shared<NDArray>(std::vector<double>{0, 1})))),
               core::ValueError);
  EXPECT_THROW(angle_grid_from_value(core::Value(core::make_list({}))), core::ValueError);
}

// ---------------------------------------------------------------------------
// Binning

TEST(AngleGridBinning, EveryCentreBinsToItsOwnRow) {
  // The last case uses a full turn and two azimuth bins per ring step, so the round trip is not
  // tied to a quarter-turn symmetry.
  for (const GridCase& c : std::vector<GridCase>{{30, 0.25, kPi / 2, "sin", 0, 0},
                                                 {50, 0.25, kPi / 2, "sin", 0, 0},
                                                 {7, 0.6, 2 * kPi / 3, "linear", 0, 0},
                                                 {3, 2.0, 2 * kPi, "sin", 0, 0}}) {
    const AngleGrid g = make_angle_vector(c.n, c.phi_sym, c.c_azimuth, c.spacing);
    // Centre to row must be the identity. This includes row 0, whose centre lies on the lower edge
    // of its bin.
    for (std::size_t r = 0; r < g.n_rows(); ++r)
      EXPECT_EQ(g.row_of(g.angle_vector[r].theta, g.angle_vector[r].phi, c.phi_sym), r) << c.n << " row " << r;
  }
}

// Bins are (lower, upper], so pi/2 falls in the last upper bin and the next double above it in the
// first lower one. An angle of 0 has no bin to its left and is put in bin 0. Small overshoots from
// rounding are clamped to the end bins, while NaN throws because no bin would be right for it.
TEST(AngleGridBinning, PolarBinsAreRightClosedAndClamped) {
  const AngleGrid g = make_angle_vector(2, kPi / 2, 1.0);
  const std::size_t last = g.n_polar_bins() - 1;
  EXPECT_EQ(g.polar_bin(0.0), 0u);
  for (std::size_t b = 0; b <= last; ++b) {
    EXPECT_EQ(g.polar_bin(g.theta_intv[b + 1]), b) << "upper edge belongs to the bin";
    EXPECT_EQ(g.polar_bin(std::nextafter(g.theta_intv[b], 10.0)), b) << "just above the lower edge";
  }
  EXPECT_EQ(g.polar_bin(std::nextafter(kPi, 10.0)), last);
  EXPECT_EQ(g.polar_bin(4.0), last);
  EXPECT_EQ(g.polar_bin(-1e-12), 0u);
  EXPECT_THROW(g.polar_bin(std::nan("")), core::ValueError);
  // Just above pi: still the last row of the grid.
  EXPECT_EQ(g.row_of(std::nextafter(kPi, 10.0), 0.1, kPi / 2), g.n_rows() - 1);
}

TEST(AngleGridBinning, AzimuthAtTheSymmetryEdgeStaysInItsRing) {
  const double phi_sym = kPi / 2;
  const AngleGrid g = make_angle_vector(50, phi_sym, 0.25);
  // Largest double below phi_sym, the hardest azimuth that is still inside the range.
  const double top = std::nextafter(phi_sym, 0.0);
  // The plain quotient reaches the bin count for some rings; the clamp must keep them in.
  bool quotient_overflows = false;
  for (std::size_t b = 0; b < g.n_polar_bins(); ++b) {
    const auto n = g.N_azimuths[b];
    // Repeats the unclamped division. When it rounds up to n, the index would name the first row
    // of the next ring, a different polar angle, or run past the grid in the last ring. The flag
    // proves that at least one ring of this grid meets that case.
    if (static_cast<std::int64_t>(top / (phi_sym / static_cast<double>(n))) == n) quotient_overflows = true;
    const double theta = g.angle_vector[static_cast<std::size_t>(g.theta_first_index[b])].theta;
    const auto last_row = static_cast<std::size_t>(g.theta_first_index[b] + n - 1);
    EXPECT_EQ(g.row_of(theta, top, phi_sym), last_row) << b;
    EXPECT_EQ(g.row_of(theta, phi_sym, phi_sym), last_row) << b;
    EXPECT_EQ(g.row_of(theta, 0.0, phi_sym), static_cast<std::size_t>(g.theta_first_index[b])) << b;
    // A negative azimuth is clamped to the first bin and not folded; callers wanting periodic
    // behaviour apply fold_phi first, which would turn -0.5 into pi/2 - 0.5.
    EXPECT_EQ(g.row_of(theta, -0.5, phi_sym), static_cast<std::size_t>(g.theta_first_index[b])) << b;
  }
  EXPECT_TRUE(quotient_overflows) << "fixture no longer exercises the rounding case";
  EXPECT_THROW(g.row_of(0.3, std::nan(""), phi_sym), core::ValueError);
  EXPECT_THROW(g.azimuth_bin(g.n_polar_bins(), 0.1, phi_sym), core::ValueError);
}

// Folding is a modulo with a result that is never negative, not a reflection: with a period of 2
// pi, -1 becomes 2 pi - 1, and an azimuth equal to the period becomes 0. std::fmod alone would not
// do, as it keeps the sign of the dividend.
TEST(FoldPhi, KnownValuesAndRange) {
  struct Case {
    double phi, sym, want;
  };
  for (const Case& c : std::vector<Case>{{-kPi / 4, kPi / 2, kPi / 4},
                                         {5 * kPi / 4, kPi / 2, kPi / 4},
                                         {0.3, kPi / 2, 0.3},
                                         {0.0, kPi / 2, 0.0},
                                         {kPi / 2, kPi / 2, 0.0},
                                         {1.0, 2 * kPi, 1.0},
                                         {-1.0, 2 * kPi, 2 * kPi - 1.0}})
    EXPECT_NEAR(fold_phi(c.phi, c.sym), c.want, 1e-12) << c.phi << " " << c.sym;

  // 801 angles from about -29.2 to 29.2 rad, more than four turns each way, so one added or
  // subtracted period is not enough.
  std::vector<double> phis;
  for (int k = -400; k <= 400; ++k) phis.push_back(k * 0.0731);
  for (double sym : {kPi / 2, kPi / 3, 2 * kPi, 0.7}) {
    const std::vector<double> folded = fold_phi(phis, sym);
    ASSERT_EQ(folded.size(), phis.size());
    for (double f : folded) {
      EXPECT_GE(f, 0.0);
      EXPECT_LT(f, sym);
    }
  }
  EXPECT_THROW(fold_phi(0.3, 0.0), core::ValueError);
  EXPECT_THROW(fold_phi(0.3, -kPi), core::ValueError);
}

// Looks up rows from the edges of one ring and the bin column of the row list, in place of a grid
// object. The azimuth bins are right-closed here: pi/6 stays in the first bin (row 3), and pi/2
// belongs to the last (row 5).
TEST(OverallBin, RowsOfAzimuthsInOnePolarBin) {
  const AngleGrid g = make_angle_vector(2, kPi / 2, 1.0);
  std::vector<double> column;
  for (const AngleRow& r : g.angle_vector) column.push_back(static_cast<double>(r.theta_bin));
  // Polar bin 2 starts at row 3 and has three azimuth bins of width pi/6.
  const std::vector<double> phis = {0.1, 0.6, 1.2, 0.0, kPi / 2, kPi / 6};
  EXPECT_EQ(overall_bin(phis, 2, g.phi_intv, column), (std::vector<std::int64_t>{3, 4, 5, 3, 5, 3}));
  EXPECT_EQ(overall_bin(std::vector<double>{0.2}, 5, g.phi_intv, column), (std::vector<std::int64_t>{11}));
  EXPECT_THROW(overall_bin(phis, 6, g.phi_intv, column), core::ValueError);
  // An empty column has no row for the requested polar bin, hence no starting row to add the
  // azimuth index to.
  EXPECT_THROW(overall_bin(phis, 2, g.phi_intv, std::vector<double>{}), core::ValueError);
}

// ---------------------------------------------------------------------------
// Scattering

TEST(ScatterGrid, RingsAndWeights) {
  // last_theta is the outermost scatter angle, min(3 stdev, pi/2): 0.05 gives 0.15, whereas 1.0
  // would give 3 rad and is capped at the horizontal.
  struct Case {
    double stdev;
    double last_theta;
  };
  for (const Case& c : std::vector<Case>{{1.0, kPi / 2}, {0.05, 0.15}, {0.2, 0.6}}) {
    const ScatterGrid s = make_scatter_angle_vector(c.stdev, 7, 1, "sin");
    ASSERT_EQ(s.rows.size(), 36u);
    ASSERT_EQ(s.weights.size(), 36u);
    // Runs on through both loops, since rows are stored ring after ring. Ring k holds k + 1
    // azimuths over [0, pi], and 1 + 2 + ... + 8 gives the 36 rows.
    std::size_t r = 0;
    for (std::int64_t k = 0; k <= 7; ++k)
      for (std::int64_t a = 0; a <= k; ++a, ++r) {
        EXPECT_EQ(s.rows[r].theta_bin, k);
        EXPECT_DOUBLE_EQ(s.rows[r].phi, (a + 0.5) * kPi / static_cast<double>(k + 1));
      }
    EXPECT_EQ(s.rows[0].theta, 0.0);
    EXPECT_NEAR(s.rows.back().theta, c.last_theta, 1e-14);
    EXPECT_NEAR(std::accumulate(s.weights.begin(), s.weights.end(), 0.0), 1.0, 1e-14);
    for (std::size_t k = 1; k < 36; ++k) {
      EXPECT_LE(s.weights[k], s.weights[0]);
      // Row 0 has scatter angle 0 and so a Gaussian factor of 1. Dividing by its weight cancels
      // the normalisation and leaves the bare Gaussian.
      EXPECT_NEAR(s.weights[k] / s.weights[0], std::exp(-0.5 * std::pow(s.rows[k].theta / c.stdev, 2)), 1e-14);
    }
  }
  const ScatterGrid lin = make_scatter_angle_vector(0.1, 4, 0.5, "linear");
  EXPECT_DOUBLE_EQ(lin.rows.back().theta, 0.3 * 1.0);
  // With 0.5 azimuths per ring step, rings 1 to 5 round up to 1, 1, 2, 2 and 3.
  EXPECT_EQ(lin.rows.size(), 1u + 1 + 2 + 2 + 3);
  EXPECT_THROW(make_scatter_angle_vector(0.0, 7, 1), core::ValueError);
  EXPECT_THROW(make_scatter_angle_vector(0.1, 7, 1, "cos"), core::ValueError);
}

TEST(PerpendicularDirections, UnitAndOrthogonal) {
  // Covers straight down, almost straight down, a general direction, a horizontal one and an
  // upward vector of length 2, whose perpendiculars must still have unit length.
  const std::vector<Vec3> dirs = {{0, 0, -1}, {std::sin(0.03), 0, -std::cos(0.03)},
                                  {0.3, -0.4, -std::sqrt(0.75)}, {0.6, 0.8, 0.0}, {0, 0, 2}};
  const PerpendicularDirections p = make_arbitrary_perpendicular_directions(dirs);
  auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  // About a vertical direction every horizontal pair is equally valid, so this choice is a
  // convention. The second vector is d x first: (0, 0, -1) x (1, 0, 0) = (0, -1, 0).
  EXPECT_EQ(p.first[0], (Vec3{1, 0, 0}));
  EXPECT_EQ(p.second[0], (Vec3{0, -1, 0}));
  for (std::size_t k = 0; k < dirs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(dot(p.first[k], p.first[k]), 1.0, 1e-14);
    EXPECT_NEAR(dot(p.second[k], p.second[k]), 1.0, 1e-14);
    EXPECT_NEAR(dot(p.first[k], dirs[k]), 0.0, 1e-14);
    EXPECT_NEAR(dot(p.second[k], dirs[k]), 0.0, 1e-14);
    EXPECT_NEAR(dot(p.first[k], p.second[k]), 0.0, 1e-14);
  }
  EXPECT_THROW(make_arbitrary_perpendicular_directions(std::vector<Vec3>{{0, 0, 0}}), core::ValueError);
}

// Dense [w][j][i] of a roughness matrix.
std::vector<double> dense(const COO& m) { return m.todense().astype(core::DType::Float64).f64(); }

// A column holds the shares of one incoming direction over the outgoing rows. A sum of 1 means
// that no scattered ray is dropped or counted twice, even where the cone reaches the horizon.
TEST(Roughness, EveryColumnSumsToOneForEveryWavelength) {
  const AngleGrid g = make_angle_vector(30, kPi / 2, 0.25);
  const std::size_t n = g.n_a_in();
  // 1.0 caps the cone at pi/2, so some scattered directions are exactly horizontal.
  for (double stdev : {0.05, 0.3, 1.0}) {
    SCOPED_TRACE(stdev);
    const COO m = make_roughness(stdev, kPi / 2, g, 3);
    ASSERT_EQ(m.shape(), (Shape{3, n, n}));
    const std::vector<double> d = dense(m);
    for (std::size_t w = 0; w < 3; ++w)
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
          // Index of [w][j][i] in the flat array, with j the outgoing and i the incoming bin; the
          // sum therefore runs over j with i held fixed.
          const double v = d[(w * n + j) * n + i];
          EXPECT_GE(v, 0.0);
          EXPECT_EQ(v, d[j * n + i]) << "same for every wavelength";
          sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << "w " << w << " in " << i;
      }
  }
  // Zero wavelengths are allowed and give an empty matrix with its other dimensions kept; a
  // negative count is refused.
  EXPECT_EQ(make_roughness(0.1, kPi / 2, g, 0).shape(), (Shape{0, n, n}));
  EXPECT_THROW(make_roughness(0.1, kPi / 2, g, -1), core::ValueError);
  EXPECT_THROW(make_roughness(0.0, kPi / 2, g, 1), core::ValueError);
}

TEST(Roughness, ScatteredDirectionLiesOnTheConeAroundTheIncomingOne) {
  // One scatter row at a time, so the outgoing bin shows where the scattered
  // direction went. d leans towards +x by 0.5 rad; its unit perpendiculars are
  // p1 = (0, -1, 0) and p2 = d x p1, which lies in the xz plane. Scattering by
  // 0.3 rad towards p2 tilts d back to 0.2 rad from the vertical; towards p1 it
  // leaves the xz plane. Perpendiculars that are not unit vectors give other
  // angles (0.44 rad instead of 0.2 in the first case).
  const AngleGrid g = make_angle_vector(30, kPi / 2, 0.25);
  const double td = 0.5, ts = 0.3;
  const Vec3 d{std::sin(td), 0, -std::cos(td)};
  struct Case {
    Vec3 dir;
    AngleRow row;
    Vec3 expected;  // the scattered unit direction
  };
  const std::vector<Case> cases = {
      {d, {1, ts, kPi / 2}, {std::sin(td - ts), 0, -std::cos(td - ts)}},
      {d, {1, ts, 0.0}, {std::cos(ts) * std::sin(td), -std::sin(ts), -std::cos(ts) * std::cos(td)}},
      {d, {1, 0.0, 0.0}, d},
      // Scattered by pi/2 sideways: a horizontal direction (its polar angle
      // rounds to exactly pi/2), which belongs to the first lower polar bin,
      // never to the last upper one.
      {{std::sin(0.7), 0, -std::cos(0.7)}, {1, kPi / 2, 0.0}, {0, -1, 0}},
      {{0, 0, -1}, {1, kPi / 2, 0.0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.theta);
    const PerpendicularDirections p = make_arbitrary_perpendicular_directions(std::vector<Vec3>{c.dir});
    // A single scatter row of weight 1 puts everything into one outgoing bin, so the fractions are
    // all 0 except for one exact 1.
    const std::vector<double> f =
        scatter_fractions(c.dir, p.first[0], p.second[0], ScatterGrid{{c.row}, {1.0}}, kPi / 2, g);
    const Vec3& e = c.expected;
    double theta = std::acos(e[2]);
    // Polar bins are right-closed, so exactly pi/2 would give an upper row. The unsigned
    // subtraction of n_a_in below would then wrap around to a huge column.
    if (theta <= kPi / 2) theta = kPi / 2 + 1e-9;  // horizontal: just inside the lower hemisphere
    // Azimuth is measured from the y axis through an arccosine, so x and -x give the same angle
    // before folding. None of the expected directions is vertical, which keeps the divisor above
    // zero.
    const double phi = fold_phi(std::acos(e[1] / std::hypot(e[0], e[1])), kPi / 2);
    // Fractions are indexed over the lower rows only: grid row 136 is column 0 here.
    const std::size_t column = g.row_of(theta, phi, kPi / 2) - g.n_a_in();
    ASSERT_EQ(f.size(), g.n_a_in());
    EXPECT_EQ(f[column], 1.0) << "expected column " << column;
  }
}

// The matrix form must repeat the plain fractions once per wavelength, the second copy starting
// n_a_in entries later. The straight-down column is only bounded from below, since wider rings
// that fall into the same bin add their weight to it.
TEST(Roughness, ScatterOfOneDirection) {
  const AngleGrid g = make_angle_vector(30, kPi / 2, 0.25);
  const ScatterGrid s = make_scatter_angle_vector(0.05, 7, 1);
  const COO c = scatter({0, 0, -1}, {1, 0, 0}, {0, -1, 0}, s, kPi / 2, g, 2);
  ASSERT_EQ(c.shape(), (Shape{2, g.n_a_in()}));
  const std::vector<double> v = dense(c);
  const std::vector<double> f = scatter_fractions({0, 0, -1}, {1, 0, 0}, {0, -1, 0}, s, kPi / 2, g);
  for (std::size_t j = 0; j < g.n_a_in(); ++j) {
    EXPECT_EQ(v[j], f[j]);
    EXPECT_EQ(v[g.n_a_in() + j], f[j]);
  }
  // The unscattered ring lands in the last lower bin (straight down).
  EXPECT_GE(f[g.n_a_in() - 1], s.weights[0]);
  EXPECT_NEAR(std::accumulate(f.begin(), f.end(), 0.0), 1.0, 1e-14);
}

// ---------------------------------------------------------------------------
// Summaries

TEST(ThetaSummary, AbsorptionSummedPerRing) {
  const AngleGrid g = make_angle_vector(2, kPi / 2, 1.0);  // rings of 1, 2, 3 incoming bins
  // Two wavelengths by six incoming bins. The first row is grouped as 1, 2 + 3 and 4 + 5 + 6; the
  // second is ten times the first, so mixing up wavelengths would show.
  const NDArray a(std::vector<double>{1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60}, Shape{2, 6});
  const NDArray s = theta_summary_A(a, g);
  EXPECT_EQ(s.shape(), (Shape{2, 3}));
  EXPECT_EQ(s.f64(), (std::vector<double>{1, 5, 15, 10, 50, 150}));
  EXPECT_THROW(theta_summary_A(NDArray(std::vector<double>(13), Shape{1, 13}), g), core::ValueError);
}

// Incoming azimuths are averaged because each column is a distribution of its own, while outgoing
// bins are summed because their shares add up. Swapping the two would still give a 3 by 3 result,
// so only the values can reveal it.
TEST(ThetaSummary, AzimuthMeanInThenRingSumOut) {
  const AngleGrid g = make_angle_vector(2, kPi / 2, 1.0);
  // m[o][i] = 100 o + i: mean over in ring {1, 2} is 100 o + 1.5, then summed over out ring rows.
  std::vector<double> m(36);
  for (int o = 0; o < 6; ++o)
    for (int i = 0; i < 6; ++i) m[o * 6 + i] = 100.0 * o + i;
  const DataArray front = theta_summary(NDArray(m, Shape{6, 6}), g, "front");
  EXPECT_EQ(front.dims(), (std::vector<std::string>{"$\\theta_{out}$", "$\\theta_{in}$"}));
  ASSERT_EQ(front.shape(), (Shape{3, 3}));
  const std::vector<double>& v = front.data()->f64();
  EXPECT_DOUBLE_EQ(v[0 * 3 + 0], 0.0);                  // out ring {0}, in ring {0}
  EXPECT_DOUBLE_EQ(v[1 * 3 + 1], 101.5 + 201.5);        // out ring {1, 2}, in ring {1, 2}
  EXPECT_DOUBLE_EQ(v[2 * 3 + 2], 304 + 404 + 504);      // out ring {3, 4, 5}, in ring {3, 4, 5}
  const std::vector<double> labels = front.coords().find("$\\theta_{in}$")->data->as_doubles();
  // A ring is labelled with the polar centre of its first row, here rows 0, 1 and 3.
  EXPECT_EQ(labels, (std::vector<double>{0.0, g.angle_vector[1].theta, g.angle_vector[3].theta}));

  // Any other side takes the in-bins' polar centres from the lower half.
  const DataArray rear = theta_summary(NDArray(m, Shape{6, 6}), g, "rear");
  // The lower rings come in the order 3, 2, 1, so the incoming columns are now grouped as {0, 1,
  // 2}, {3, 4} and {5}, and not as for the front.
  ASSERT_EQ(rear.shape(), (Shape{3, 3}));
  const std::vector<double> rear_in = rear.coords().find("$\\theta_{in}$")->data->as_doubles();
  ASSERT_EQ(rear_in.size(), 3u);
  EXPECT_GT(rear_in[0], kPi / 2);
  EXPECT_DOUBLE_EQ(rear.data()->f64()[0], 1.0);  // out row 0, in ring of rows 6..8: mean of 0, 1, 2
  EXPECT_THROW(theta_summary(NDArray(std::vector<double>(7 * 7), Shape{7, 7}), g, "rear"), core::ValueError);
}

// EXPECT_THROW would check only the type; catching by hand lets the message be compared too, and
// FAIL reports a call that returns normally.
TEST(ThetaSummary, PlotIsNotSupported) {
  try {
    plot_theta_summary();
    FAIL();
  } catch (const core::AssertionError& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

}  // namespace
}  // namespace lumivar
