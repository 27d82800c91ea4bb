// The one-pass coherent calculation on an angle x wavelength grid against the
// step-by-step core: coh_tmm on the flat layout, then absorp_in_each_layer,
// AbsorpAnalyticFn::fill_in and position_resolved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "lumivar_lite/transfer_matrix_method/tmm_grid.hpp"
#include "tmm_test_support.hpp"

namespace {

using namespace tmm_test;
namespace td = lumivar::tmm::detail;

// Indices per medium and wavelength, thicknesses, angles, wavelengths.
struct Grid {
  // Indexed as n[medium][wavelength]; the angle does not appear because an index does not depend
  // on it.
  std::vector<std::vector<cd>> n;
  std::vector<double> d, angles, lam;
  std::size_t N() const { return angles.size() * lam.size(); }
};

std::vector<double> angle_axis(std::size_t count) {
  std::vector<double> a(count);
  // The axis stops 0.001 short of grazing incidence, where the incoming wave carries no power into
  // the stack and the normalisation of R and T would divide by zero. It needs a count of at least
  // 2; with 11 points the step is 0.157.
  for (std::size_t i = 0; i < count; ++i) a[i] = (kPi / 2 - 0.001) * static_cast<double>(i) / static_cast<double>(count - 1);
  return a;
}

// Air | three dispersive films, one of them absorbing | absorbing substrate.
Grid lossy_grid() {
  Grid g;
  g.d = {kInf, 65.0, 90.0, 40.0, kInf};
  g.angles = angle_axis(11);
  for (std::size_t w = 0; w < 9; ++w) g.lam.push_back(300.0 + 110.0 * static_cast<double>(w));
  g.n.assign(5, {});
  for (double lam : g.lam) {
    // A scaled wavelength that is 1 at 500 nm and grows towards the blue. It makes the substrate's
    // k run from about 3.9 at 300 nm down to 0.016 at 1180 nm, so one grid covers strong and weak
    // absorption.
    const double x = 500.0 / lam;
    g.n[0].push_back(1.0);
    g.n[1].push_back(cd(1.38 + 0.01 * x, 0.0));
    g.n[2].push_back(cd(2.0 + 0.1 * x * x, 1e-4 * x));
    g.n[3].push_back(cd(2.5 + 0.4 * x, 0.3 * x * x * x));
    g.n[4].push_back(cd(3.5 + 0.6 * x * x, 0.5 * std::pow(x, 4)));
  }
  return g;
}

// Lossless media lit from a dense incidence medium: beyond the critical angle
// every Snell argument is real and those of the exit medium exceed 1.
Grid lossless_grid() {
  Grid g;
  g.d = {kInf, 80.0, 120.0, kInf};
  g.angles = angle_axis(13);
  g.lam = {400.0, 550.0, 700.0, 1000.0};
  g.n.assign(4, {});
  for (double lam : g.lam) {
    // From index 1.8 the critical angle towards the exit medium is asin(1 / 1.8) = 0.589. Film 1
    // is also thinner optically than the incidence medium, so its wave becomes evanescent too at
    // larger angles.
    g.n[0].push_back(1.8);
    g.n[1].push_back(1.4 + 20.0 / lam);
    g.n[2].push_back(2.1);
    g.n[3].push_back(1.0);
  }
  return g;
}

// Spreads the per-wavelength indices over all angles with the wavelength running fastest. On the
// lossy grid, angle 2 and wavelength 3 go to column 2 x 9 + 3 = 21. The angle and wavelength lists
// given to coh_tmm must follow the same order.
CTable flat(const std::vector<std::vector<cd>>& n, const Grid& g) {
  CTable out(n.size(), g.N());
  for (std::size_t m = 0; m < n.size(); ++m)
    for (std::size_t a = 0; a < g.angles.size(); ++a)
      for (std::size_t w = 0; w < g.lam.size(); ++w) out(m, a * g.lam.size() + w) = n[m][w];
  return out;
}

std::vector<cd> flat_row(const std::vector<cd>& row, const Grid& g) {
  std::vector<cd> out;
  for (std::size_t a = 0; a < g.angles.size(); ++a) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Everything a grid run hands to its sink, on the flat layout of coh_tmm.
struct Collected {
  std::vector<double> R, T;
  RTable A_layer, coeff, absor;  // entry x (layer | 6 per profile medium | depth)
};

// Runs the grid for one polarisation and files each result by its block, angle and wavelength, so
// the order in which the sink is called does not matter. The request is taken by value, which
// keeps the caller's polarisation flags unchanged.
Collected collect(const Grid& g, const std::vector<td::GridBlock>& blocks, td::GridRequest q, Pol pol) {
  const std::size_t N = g.N(), M = blocks.size() * N, L = g.n.size();
  Collected c{std::vector<double>(M), std::vector<double>(M), RTable(M, L - 2), RTable(M, 6 * q.prof_media.size()),
              RTable(M, q.depth_media.size())};
  q.s = pol == Pol::s;
  q.p = pol == Pol::p;
  const td::GridStack gs{g.n, g.d, g.angles, g.lam};
  td::coh_grid(gs, blocks, q, [&](const td::GridEntry& x) {
    EXPECT_EQ(x.pol, pol);
    const std::size_t e = x.block * N + x.angle * g.lam.size() + x.wl;
    c.R[e] = x.R;
    c.T[e] = x.T;
    for (std::size_t l = 0; l + 2 < L; ++l) c.A_layer(e, l) = x.A_layer[l];
    for (std::size_t k = 0; k < c.coeff.cols(); ++k) c.coeff(e, k) = x.coeff[k];
    for (std::size_t k = 0; k < c.absor.cols(); ++k) c.absor(e, k) = x.absor[k];
  });
  return c;
}

// Agreement to ~1e-12 of the larger of the two values and a floor.
void expect_close(double got, double want, double floor, const char* what, std::size_t e) {
  // A NaN never passes the comparison below, so an expected NaN is handled first and must be
  // matched by a NaN.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " at entry " << e;
    return;
  }
  // The floor sets the scale below which values count as zero. With a floor of 1, reflectances of
  // 1e-20 and 3e-20 agree, although their relative difference is large.
  EXPECT_LE(std::fabs(got - want), 1e-12 * std::max({std::fabs(got), std::fabs(want), floor}))
      << what << " at entry " << e << ": " << got << " vs " << want;
}

// The grid run against coh_tmm and the per-entry functions of its result.
void compare_with_core(const Grid& g, const WidthDifferentials& wd, const NListDifferentials& nk_rows) {
  const std::vector<std::size_t> prof{1, g.n.size() - 2};
  // Pairs with the distances below and includes both outer media: the third point lies 30 nm into
  // the exit medium and the last one 5 nm in front of the stack, hence its negative distance.
  const std::vector<std::size_t> depth_media{1, 2, g.n.size() - 1, 0};
  const std::vector<double> depth_dist{0.0, 17.5, 30.0, -5.0};
  NListDifferentials nk_flat;
  // Empty rows are passed on as empty, not skipped, because the position in the list says which
  // medium is changed.
  for (const auto& row : nk_rows) nk_flat.push_back(row ? std::optional(flat_row(*row, g)) : std::nullopt);
  const std::vector<td::GridBlock> blocks =
      td::grid_blocks(td::GridStack{g.n, g.d, g.angles, g.lam}, wd, std::span(nk_rows));

  std::vector<cd> th;
  std::vector<double> lam;
  for (double a : g.angles)
    for (double l : g.lam) {
      th.push_back(a);
      lam.push_back(l);
    }
  for (Pol pol : {Pol::s, Pol::p}) {
    SCOPED_TRACE(pol == Pol::s ? "s" : "p");
    const CohTmmResult ref = coh_tmm(pol_name(pol), flat(g.n, g), g.d, th, lam, true, wd, nk_flat, 1);
    const std::size_t M = ref.num_entries();
    ASSERT_EQ(M, blocks.size() * g.N());
    const RTable absorbed = absorp_in_each_layer(ref, 1);
    AbsorpAnalyticFn fn;
    fn.fill_in(ref, prof);
    const PositionResolved at = position_resolved(depth_media, depth_dist, ref, 1);

    td::GridRequest q;
    q.amplitudes = q.layers = true;
    q.prof_media = prof;
    q.depth_media = depth_media;
    q.depth_dist = depth_dist;
    q.num_threads = 1;
    const Collected got = collect(g, blocks, q, pol);
    for (std::size_t e = 0; e < M; ++e) {
      expect_close(got.R[e], ref.R[e], 1.0, "R", e);
      expect_close(got.T[e], ref.T[e], 1.0, "T", e);
      // The core's table starts with the reflected share, so film l of the grid result is row l +
      // 1 there.
      for (std::size_t l = 0; l + 2 < g.n.size(); ++l) expect_close(got.A_layer(e, l), absorbed(l + 1, e), 1.0, "A", e);
      for (std::size_t p = 0; p < prof.size(); ++p) {
        // The three amplitudes are judged on one common scale. A real or imaginary part of A3 can
        // be close to zero by cancellation, and a purely relative test would then compare nothing
        // but rounding.
        const double scale = std::max({fn.A1(p, e), fn.A2(p, e), std::abs(fn.A3(p, e))});
        expect_close(got.coeff(e, 6 * p + 0), fn.A1(p, e), scale, "A1", e);
        expect_close(got.coeff(e, 6 * p + 1), fn.A2(p, e), scale, "A2", e);
        expect_close(got.coeff(e, 6 * p + 2), fn.A3(p, e).real(), scale, "Re A3", e);
        expect_close(got.coeff(e, 6 * p + 3), fn.A3(p, e).imag(), scale, "Im A3", e);
        expect_close(got.coeff(e, 6 * p + 4), fn.a1(p, e), 1e-6, "a1", e);
        expect_close(got.coeff(e, 6 * p + 5), fn.a3(p, e), 1e-6, "a3", e);
      }
      for (std::size_t k = 0; k < depth_media.size(); ++k) expect_close(got.absor(e, k), at.absor(e, k), 1e-6, "absor", e);
    }
  }
}

TEST(CohGrid, AbsorbingStackMatchesTheCoreEntryByEntry) {
  compare_with_core(lossy_grid(), {}, {});
}

TEST(CohGrid, TotalInternalReflectionMatchesTheCoreOnTheBranchCut) {
  const Grid g = lossless_grid();
  compare_with_core(g, {}, {});
  // Beyond the critical angle nothing reaches the exit medium.
  td::GridRequest q;
  const Collected c = collect(g, td::grid_blocks(td::GridStack{g.n, g.d, g.angles, g.lam}, {}, {}), q, Pol::p);
  const std::size_t W = g.lam.size();
  for (std::size_t a = 0; a < g.angles.size(); ++a) {
    // On this axis the first five angles lie below the critical angle: 1.8 sin(0.523) = 0.90,
    // while the sixth gives 1.8 sin(0.654) = 1.10. The remaining eight are tested.
    if (1.8 * std::sin(g.angles[a]) <= 1.0) continue;
    for (std::size_t w = 0; w < W; ++w) {
      // Zero is expected exactly: with real Snell arguments the exit wave number is purely
      // imaginary and carries no power. R still goes through the matrix product and is allowed
      // some rounding.
      EXPECT_EQ(c.T[a * W + w], 0.0);
      EXPECT_NEAR(c.R[a * W + w], 1.0, 1e-12);
    }
  }
}

TEST(CohGrid, DifferentialBlocksMatchTheCore) {
  const Grid g = lossy_grid();
  std::vector<cd> thicker_index, other_exit;
  for (std::size_t w = 0; w < g.lam.size(); ++w) {
    thicker_index.push_back(g.n[2][w] * cd(1.05, 0.0) + cd(0.0, 0.01));
    other_exit.push_back(cd(3.0, 0.05));
  }
  // The widths change films 1 and 3, from 65 to 67 nm and from 40 to 37 nm, and the indices change
  // medium 2 and the exit medium. With the baseline that makes five blocks of 99 entries.
  compare_with_core(g, {2e-9, std::nullopt, -3e-9}, {std::nullopt, std::nullopt, thicker_index, std::nullopt, other_exit});
  // A lossless stack keeps its nk blocks real only where all their arguments are.
  const Grid h = lossless_grid();
  compare_with_core(h, {std::nullopt, 4e-9}, {std::nullopt, std::vector<cd>(h.lam.size(), cd(1.5, 0.0))});
  compare_with_core(h, {}, {std::nullopt, std::nullopt, std::vector<cd>(h.lam.size(), cd(2.1, 0.02))});
}

TEST(CohGrid, ValuesDoNotDependOnThreadsOrVisitingOrder) {
  const Grid g = lossy_grid();
  const std::vector<td::GridBlock> blocks =
      td::grid_blocks(td::GridStack{g.n, g.d, g.angles, g.lam}, {std::nullopt, 1e-9}, {});
  const std::vector<std::size_t> prof{2};
  td::GridRequest q;
  q.amplitudes = q.layers = true;
  q.prof_media = prof;
  q.num_threads = 1;
  const Collected one = collect(g, blocks, q, Pol::s);
  // Seven threads divide neither the 11 angles nor the 9 wavelengths evenly, so uneven shares of
  // work are covered as well. The visiting order may change when an entry is computed, but not its
  // value.
  for (int threads : {3, 7})
    for (bool angle_fastest : {false, true}) {
      q.num_threads = threads;
      q.angle_fastest = angle_fastest;
      const Collected many = collect(g, blocks, q, Pol::s);
      EXPECT_TRUE(same_bits<double>(one.R, many.R));
      EXPECT_TRUE(same_bits<double>(one.T, many.T));
      EXPECT_TRUE(same_bits<double>(one.A_layer.data(), many.A_layer.data()));
      EXPECT_TRUE(same_bits<double>(one.coeff.data(), many.coeff.data()));
    }
}

TEST(CohGrid, BothPolarisationsInOneRunEqualSeparateRuns) {
  const Grid g = lossy_grid();
  const std::vector<td::GridBlock> blocks = td::grid_blocks(td::GridStack{g.n, g.d, g.angles, g.lam}, {}, {});
  td::GridRequest q;
  q.amplitudes = q.layers = true;
  const Collected s = collect(g, blocks, q, Pol::s), p = collect(g, blocks, q, Pol::p);
  q.s = q.p = true;
  // The sink only sees the entries it is given, so an omitted one would pass unnoticed without
  // this count: 99 entries in two polarisations make 198 calls.
  std::size_t seen = 0;
  td::coh_grid(td::GridStack{g.n, g.d, g.angles, g.lam}, blocks, q, [&](const td::GridEntry& x) {
    const Collected& c = x.pol == Pol::s ? s : p;
    const std::size_t e = x.angle * g.lam.size() + x.wl;
    EXPECT_EQ(x.R, c.R[e]);
    EXPECT_EQ(x.T, c.T[e]);
    for (std::size_t l = 0; l < 3; ++l) EXPECT_EQ(x.A_layer[l], c.A_layer(e, l));
    ++seen;
  });
  EXPECT_EQ(seen, 2 * g.N());
}

TEST(CohGrid, PrincipalSquareRootKeepsTheSignsOfZeros) {
  // The comparison a == b treats +0 and -0 as equal, so the sign bits have to be compared
  // separately.
  auto same = [](cd a, cd b) {
    return std::signbit(a.real()) == std::signbit(b.real()) && std::signbit(a.imag()) == std::signbit(b.imag()) &&
           a == b;
  };
  // On the negative real axis the sign of the zero imaginary part chooses the side of the branch
  // cut: the root of -4 + 0i is +2i and that of -4 - 0i is -2i. Losing it would turn a decaying
  // wave into a growing one.
  for (cd z : {cd(4.0, 0.0), cd(4.0, -0.0), cd(-4.0, 0.0), cd(-4.0, -0.0), cd(0.0, 0.0), cd(-0.0, -0.0),
               cd(0.0, 2.0), cd(-0.0, -2.0)})
    EXPECT_TRUE(same(td::sqrt_principal(z), std::sqrt(z))) << z;
  // The last two values overflow or underflow when squared, so a modulus formed directly from
  // squares would give infinity or zero.
  for (cd z : {cd(0.3, 1e-9), cd(-2.0, 1e-17), cd(-2.0, -1e-17), cd(1e-3, -5.0), cd(-7.5, 3.25), cd(1e200, 1.0),
               cd(1e-200, -1e-200)}) {
    const cd a = td::sqrt_principal(z), b = std::sqrt(z);
    EXPECT_LE(std::abs(a - b), 4e-16 * std::abs(b)) << z;
    EXPECT_EQ(std::signbit(a.imag()), std::signbit(b.imag())) << z;
  }
}

}  // namespace

namespace {

TEST(CohGrid, ArcsineAndCosineAgreeWithTheLibraryOnEveryBranch) {
  // Gives the relative difference, not a count of units in the last place; the floor avoids a
  // division by zero.
  auto ulps = [](double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); };
  std::vector<cd> args;
  for (double x : {-3.0, -1.5, -1.0, -0.999999, -0.5, -0.0, 0.0, 1e-9, 0.3, 0.9999995, 1.0, 1.0000001, 2.0, 40.0})
    for (double y : {-2.0, -1e-3, -1e-15, -0.0, 0.0, 1e-15, 1e-3, 0.7, 5.0}) args.emplace_back(x, y);
  for (cd z : args) {
    const td::AsinCos ac = td::asin_and_cos(z);
    // The factored form keeps its digits near z = 1 and z = -1, where 1 - z * z would lose them to
    // the rounding of the square.
    const cd th = std::asin(z), c = std::sqrt((1.0 - z) * (1.0 + z));
    EXPECT_EQ(std::signbit(ac.th.real()), std::signbit(th.real())) << z;
    EXPECT_EQ(std::signbit(ac.th.imag()), std::signbit(th.imag())) << z;
    EXPECT_EQ(std::signbit(ac.cos_th.real()), std::signbit(c.real())) << z;
    EXPECT_EQ(std::signbit(ac.cos_th.imag()), std::signbit(c.imag())) << z;
    EXPECT_LE(std::abs(ac.th - th), 1e-15 * std::abs(th) + 1e-300) << z;
    EXPECT_LE(std::abs(ac.cos_th - c), 1e-15 * std::abs(c) + 1e-300) << z;
    // The imaginary part is also judged on its own scale, because next to a much larger real part
    // its error would vanish in the modulus. It sets the damping of the wave. Zero has no relative
    // error and is covered by the tests above.
    if (th.imag() != 0.0) {
      EXPECT_LE(ulps(ac.th.imag(), th.imag()), 1e-14) << z;
    }
  }
}

}  // namespace
