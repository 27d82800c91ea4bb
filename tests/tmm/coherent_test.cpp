// Coherent transfer-matrix method against closed forms and conservation laws.
#include "tmm_test_support.hpp"

namespace {

using namespace tmm_test;

// ------------------------------------------------------------ single interfaces

struct InterfaceCase {
  const char* name;
  const char* pol;
  // The angle is in radians inside the first medium, and R and T are the expected power fractions.
  // A T of exactly 0.0 also marks the rows beyond the critical angle, which the loop uses to pick
  // the branch of the refracted angle.
  double n_i, n_f, angle, R, T;
};

// Each two-medium stack goes through the full solver and, separately, through the single-interface
// formulas. Both must give the tabulated powers, and their complex amplitudes must agree as well,
// which catches a wrong sign or phase that R alone would hide.
TEST(CohTmm, BareInterfaceGivesFresnelValues) {
  const double brewster = std::atan(1.5);
  // When tan(th) = n, cos(th) is 1 / sqrt(1 + n^2) and the refracted cosine is n / sqrt(1 + n^2),
  // so the s amplitude reduces to (1 - n^2) / (1 + n^2). For n = 1.5 that is -0.3846, giving R =
  // 0.1479 and T = 0.8521.
  const double rs_brewster = std::pow((1.0 - 2.25) / (1.0 + 2.25), 2);  // ((1 - n^2) / (1 + n^2))^2
  // At normal incidence R = ((1 - 1.5) / (1 + 1.5))^2 = 0.04. In the last two rows 1.5 sin(1.0) =
  // 1.262 exceeds 1, so there is no propagating refracted wave and all the power is reflected.
  const std::vector<InterfaceCase> cases{
      {"normal s", "s", 1.0, 1.5, 0.0, 0.04, 0.96},
      {"normal p", "p", 1.0, 1.5, 0.0, 0.04, 0.96},
      {"Brewster p", "p", 1.0, 1.5, brewster, 0.0, 1.0},
      {"Brewster s", "s", 1.0, 1.5, brewster, rs_brewster, 1.0 - rs_brewster},
      {"total internal reflection s", "s", 1.5, 1.0, 1.0, 1.0, 0.0},
      {"total internal reflection p", "p", 1.5, 1.0, 1.0, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stack s = make_stack({c.n_i, c.n_f}, {kInf, kInf}, {c.angle}, {550.0});
    const CohTmmResult res = run(c.pol, s);
    EXPECT_NEAR(res.R[0], c.R, 1e-14);
    EXPECT_NEAR(res.T[0], c.T, 1e-14);
    const Pol pol = parse_pol(c.pol);
    cd th_f = list_snell(s.n, s.th)(1, 0);
    // Replacing th by pi - th keeps the sine, so Snell's law still holds, but flips the sign of
    // the cosine. The arcsine pi/2 + ib has cosine -i sinh(b), a growing wave, and the flip turns
    // it into +i sinh(b).
    if (c.T == 0.0) th_f = kPi - th_f;  // beyond the critical angle: the decaying branch
    EXPECT_NEAR(std::abs(res.r[0] - interface_r(pol, c.n_i, c.n_f, c.angle, th_f)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(res.t[0] - interface_t(pol, c.n_i, c.n_f, c.angle, th_f)), 0.0, 1e-15);
    EXPECT_NEAR(interface_R(pol, c.n_i, c.n_f, c.angle, th_f), c.R, 1e-14);
    EXPECT_NEAR(interface_T(pol, c.n_i, c.n_f, c.angle, th_f), c.T, 1e-14);
  }
}

TEST(CohTmm, NormalIncidenceSignConventionAndEllipsometry) {
  // With a single wavelength, entry 0 is normal incidence and entry 1 is Brewster's angle. The
  // indices 0 and 1 below rely on this order.
  const Stack s = make_stack({1.0, 1.5}, {kInf, kInf}, {0.0, std::atan(1.5)}, {550.0});
  const CohTmmResult rs = run("s", s), rp = run("p", s);
  EXPECT_DOUBLE_EQ(rs.r[0].real(), -0.2);
  EXPECT_DOUBLE_EQ(rp.r[0].real(), 0.2);  // r_p = -r_s at normal incidence
  const EllipsResult el = ellips(s.n, s.d, s.th, s.lam);
  // The two reflection amplitudes have equal size here, so psi = atan(1) = pi/4. Their ratio is
  // -1, whose phase is pi, so an expected Delta of 0 means that the opposite sign conventions of s
  // and p are taken out of the result.
  EXPECT_NEAR(el.psi[0], kPi / 4, 1e-15);
  EXPECT_NEAR(el.Delta[0], 0.0, 1e-15);
  EXPECT_NEAR(el.psi[1], 0.0, 1e-15);  // no p reflection at Brewster's angle
  const UnpolarizedRT u = unpolarized_RT(s.n, s.d, s.th, s.lam);
  // Entry 1 is used because s and p differ there: R is 0.1479 for s and 0 for p, with mean 0.074.
  // At normal incidence both are 0.04, so an average that used one polarisation twice would go
  // unnoticed.
  EXPECT_DOUBLE_EQ(u.R[1], (rs.R[1] + rp.R[1]) / 2);
  EXPECT_DOUBLE_EQ(u.T[1], (rs.T[1] + rp.T[1]) / 2);
}

TEST(CohTmm, QuarterWaveLayerCancelsReflection) {
  // n1 = sqrt(1 x 2.25), d = 600 / (4 x 1.5): no reflection at 600 nm; at
  // 300 nm the layer is a half wave and the bare interface reappears.
  const Stack s = make_stack({1.0, 1.5, 2.25}, {kInf, 100.0, kInf}, {0.0}, {600.0, 300.0});
  for (const char* pol : {"s", "p"}) {
    const CohTmmResult res = run(pol, s);
    // Both interfaces have r_s = -0.2 and the round trip through the film adds a phase of pi, so
    // the two reflections cancel. What is left is rounding of about 1e-16 in the amplitude, or
    // about 1e-32 once squared, hence the tiny bound.
    EXPECT_LT(res.R[0], 1e-30) << pol;
    EXPECT_NEAR(res.T[0], 1.0, 1e-15) << pol;
    EXPECT_NEAR(res.R[1], std::pow(1.25 / 3.25, 2), 1e-15) << pol;
  }
}

// Single film by the Airy sum of multiple reflections.
struct Airy {
  cd r, t;
  // The transmitted power is kept next to the amplitude because it is not |t|^2: it also depends
  // on the indices and angles of the two outer media.
  double T;
};

// Serves as an independent reference for one film: it computes its own cosines, interface
// coefficients and phase, and calls none of the solver's functions. Both d and lam must be in the
// same length unit, since only their ratio enters.
Airy airy_film(const char* pol, cd n0, cd n1, cd n2, double d, double th0, double lam) {
  auto cos_in = [&](cd n) {
    const cd z = n0 * std::sin(th0) / n;
    cd c = std::sqrt(1.0 - z * z);
    // The product n * c is the normal wave number in units of the vacuum one. Its imaginary part
    // decides the branch for a damped wave; when that is exactly zero it says nothing, and the
    // real part has to choose the direction.
    if ((n * c).imag() < 0 || ((n * c).imag() == 0 && (n * c).real() < 0)) c = -c;  // the decaying, forward wave
    return c;
  };
  const cd c0 = cos_in(n0), c1 = cos_in(n1), c2 = cos_in(n2);
  const bool s = pol[0] == 's';
  auto r_if = [&](cd na, cd ca, cd nb, cd cb) {
    // At normal incidence the s form gives (na - nb) / (na + nb) and the p form its negative. The
    // order of the p terms must stay as it is to match the solver's convention of r_p = -r_s
    // there.
    return s ? (na * ca - nb * cb) / (na * ca + nb * cb) : (nb * ca - na * cb) / (nb * ca + na * cb);
  };
  auto t_if = [&](cd na, cd ca, cd nb, cd cb) {
    return s ? 2.0 * na * ca / (na * ca + nb * cb) : 2.0 * na * ca / (nb * ca + na * cb);
  };
  const cd r01 = r_if(n0, c0, n1, c1), r12 = r_if(n1, c1, n2, c2);
  const cd t01 = t_if(n0, c0, n1, c1), t12 = t_if(n1, c1, n2, c2);
  // The complex phase of one pass through the film. Its imaginary part is the damping, so x below,
  // the factor for a full round trip, is smaller than 1 in size for an absorbing film.
  const cd beta = 2.0 * kPi * d * n1 * c1 / lam;
  const cd x = std::exp(cd(0, 2) * beta);
  Airy out;
  // The quotient is the closed sum of the geometric series over all round trips. The denominator
  // has a plus sign because reflection at the first interface from inside the film is -r01.
  out.r = (r01 + r12 * x) / (1.0 + r01 * r12 * x);
  out.t = t01 * t12 * std::exp(cd(0, 1) * beta) / (1.0 + r01 * r12 * x);
  // Power flow through an interface scales with Re(n cos) for s but with Re(n conj(cos)) for p.
  // The two agree for real indices and angles and differ once a cosine or an index is complex.
  out.T = s ? std::norm(out.t) * (n2 * c2).real() / (n0 * c0).real()
            : std::norm(out.t) * (n2 * std::conj(c2)).real() / (n0 * std::conj(c0)).real();
  return out;
}

TEST(CohTmm, AbsorbingFilmMatchesAiryFormula) {
  const cd n0 = 1.0, n1(2.2, 0.4), n2(1.5, 0.0);
  const double d = 73.0;
  const std::vector<double> angles{0.0, 0.5, 1.0, 1.4}, lams{450.0, 633.0};
  const Stack s = make_stack({n0, n1, n2}, {kInf, d, kInf}, angles, lams);
  for (const char* pol : {"s", "p"}) {
    const CohTmmResult res = run(pol, s);
    const RTable A = absorp_in_each_layer(res);
    for (std::size_t e = 0; e < s.th.size(); ++e) {
      SCOPED_TRACE(std::string(pol) + " entry " + std::to_string(e));
      const Airy ref = airy_film(pol, n0, n1, n2, d, s.th[e].real(), s.lam[e]);
      EXPECT_NEAR(std::abs(res.r[e] - ref.r), 0.0, 1e-13);
      EXPECT_NEAR(std::abs(res.t[e] - ref.t), 0.0, 1e-13);
      EXPECT_NEAR(res.R[e], std::norm(ref.r), 1e-13);
      EXPECT_NEAR(res.T[e], ref.T, 1e-13);
      // Both outer media are lossless, so the film is the only absorber and its share must be what
      // reflection and transmission leave over.
      EXPECT_NEAR(A(1, e), 1.0 - std::norm(ref.r) - ref.T, 1e-13);
    }
  }
}

// ------------------------------------------------------------ conservation

TEST(CohTmm, PowerBalanceOnRandomAbsorbingStacks) {
  for (std::size_t layers : {1u, 2u, 5u}) {
    // The seed depends on the number of layers (8, 9 and 12), so the three sizes do not share a
    // random sequence.
    const Stack s = random_stack(layers, 300, static_cast<unsigned>(7 + layers));
    for (const char* pol : {"s", "p"}) {
      SCOPED_TRACE(std::string(pol) + " layers " + std::to_string(layers));
      const CohTmmResult res = run(pol, s);
      const RTable A = absorp_in_each_layer(res);
      ASSERT_EQ(A.rows(), layers + 2);
      for (std::size_t e = 0; e < s.th.size(); ++e) {
        // The rows of A cover the reflected share, one share per layer and the transmitted share,
        // so each column must add up to 1. Row 0 may differ from R by rounding, while the last row
        // has to be T itself.
        double sum = 0.0;
        for (std::size_t m = 0; m < A.rows(); ++m) sum += A(m, e);
        EXPECT_NEAR(sum, 1.0, 1e-11) << "entry " << e;
        EXPECT_NEAR(A(0, e), res.R[e], 1e-12);
        EXPECT_EQ(A(layers + 1, e), res.T[e]);
      }
    }
  }
}

TEST(CohTmm, LosslessStackAbsorbsNothing) {
  Stack s = random_stack(4, 200, 3);
  // Dropping the imaginary parts after the stack is drawn also makes both outer media lossless,
  // which R + T = 1 requires.
  for (cd& c : s.n.data()) c = c.real();
  for (const char* pol : {"s", "p"}) {
    const CohTmmResult res = run(pol, s);
    const RTable A = absorp_in_each_layer(res);
    for (std::size_t e = 0; e < s.th.size(); ++e) {
      // The range leaves out the first and last rows, which hold reflection and transmission.
      // Writing m + 1 < rows avoids an unsigned subtraction.
      for (std::size_t m = 1; m + 1 < A.rows(); ++m) EXPECT_NEAR(A(m, e), 0.0, 1e-12);
      EXPECT_NEAR(res.R[e] + res.T[e], 1.0, 1e-12);
    }
  }
}

TEST(CohTmm, TransmissionIsTheSameFromBothSides) {
  Stack s = random_stack(3, 200, 11);
  // Row 4 is the exit medium behind three layers. Equal transmission from both sides holds for
  // lossless outer media even when the layers absorb. Reflection is not compared, because an
  // absorbing stack can reflect differently from its two sides.
  for (std::size_t e = 0; e < s.th.size(); ++e) s.n(4, e) = 1.8;  // lossless exit medium denser than n0
  for (const char* pol : {"s", "p"}) {
    const CohTmmResult fwd = run(pol, s);
    const CohTmmResult rev = coh_tmm_reverse(pol, s.n, s.d, s.th, s.lam);
    for (std::size_t e = 0; e < s.th.size(); ++e) EXPECT_NEAR(fwd.T[e], rev.T[e], 1e-12) << pol << " " << e;
    // The reversed run is detailed and lists the media back to front.
    EXPECT_TRUE(rev.detailed());
    EXPECT_EQ(rev.n_list(0, 0), s.n(4, 0));
  }
}

TEST(CohTmm, OpaqueLayerPhaseIsCapped) {
  // Im(kz d) ~ 2500: the attenuation is capped at e^100, the product stays
  // finite, nothing comes through and the front interface alone reflects.
  const Stack s = make_stack({1.0, cd(3.0, 2.0), 1.5}, {kInf, 1e5, kInf}, {0.3}, {500.0});
  for (const char* pol : {"s", "p"}) {
    const CohTmmResult res = run(pol, s);
    // Without the cap, a factor near e^2500 would overflow a double, whose range ends near e^709,
    // and the matrix product would turn into infinities or NaN.
    ASSERT_TRUE(std::isfinite(res.r[0].real()) && std::isfinite(res.r[0].imag()));
    // Even at the cap the transmitted amplitude is only about e^-100, or 4e-44, and its square
    // about 1e-87, so the bound leaves ample room.
    EXPECT_LT(res.T[0], 1e-40);
    const CTable th = list_snell(s.n, s.th);
    const double R_front = interface_R(parse_pol(pol), 1.0, cd(3.0, 2.0), th(0, 0), th(1, 0));
    EXPECT_NEAR(res.R[0], R_front, 1e-14);
    EXPECT_NEAR(absorp_in_each_layer(res)(1, 0), 1.0 - R_front, 1e-14);
  }
}

// Beyond total internal reflection the exit medium's wave decays away from
// the stack whether the medium is exactly lossless or not: an exit k of 0 and
// of 1e-12 give the same R and layer absorptances. An absorbing film before
// the exit is what makes the branch matter (a growing wave feeds it).
TEST(CohTmm, ExitWaveDecaysBeyondTheCriticalAngle) {
  struct Row {
    const char* name;
    std::vector<cd> films;
    // Runs parallel to films: widths[i] is the thickness of films[i] in nanometres. The two outer
    // media are added by the stack lambda.
    std::vector<double> widths;
  };
  const std::vector<Row> rows{
      {"nitride", {cd(2.0, 0.01)}, {75.0}},
      {"conductor and absorber", {cd(4.5, 0.5), cd(1.9, 0.05)}, {12.0, 80.0}},
  };
  // The critical angle from index 3.5 into 1.0 is asin(1 / 3.5) = 0.290, so the first angle lies
  // below it and the other three above it.
  const std::vector<double> angles{0.2, 0.3665, 0.6, 1.2}, lams{400.0, 1100.0};
  for (const Row& row : rows)
    for (const char* pol : {"s", "p"}) {
      SCOPED_TRACE(std::string(row.name) + " " + pol);
      auto stack = [&](double k_exit) {
        std::vector<cd> n{3.5};
        std::vector<double> d{kInf};
        for (std::size_t i = 0; i < row.films.size(); ++i) {
          n.push_back(row.films[i]);
          d.push_back(row.widths[i]);
        }
        n.push_back(cd(1.0, k_exit));
        d.push_back(kInf);
        return make_stack(n, d, angles, lams);
      };
      const CohTmmResult lossless = run(pol, stack(0.0)), lossy = run(pol, stack(1e-12));
      const RTable a0 = absorp_in_each_layer(lossless), a1 = absorp_in_each_layer(lossy);
      for (std::size_t e = 0; e < lossless.R.size(); ++e) {
        EXPECT_NEAR(lossless.R[e], lossy.R[e], 1e-9) << "entry " << e;
        EXPECT_NEAR(lossless.T[e], lossy.T[e], 1e-9) << "entry " << e;
        for (std::size_t m = 1; m + 1 < a0.rows(); ++m) EXPECT_NEAR(a0(m, e), a1(m, e), 1e-9) << "entry " << e;
      }
    }
  // The figure of the fault: 21 degrees, 400 nm, s.
  const Stack s = make_stack({3.5, cd(2.0, 0.01), 1.0}, {kInf, 75.0, kInf}, {21.0 * kPi / 180}, {400.0});
  // Here 3.5 sin(21 degrees) = 1.254, so nothing is transmitted and the missing 0.1386 is absorbed
  // in the film. The tolerance is half a unit of the last digit given.
  EXPECT_NEAR(run("s", s).R[0], 0.8614, 5e-5);
}

// ------------------------------------------------------------ Snell's law

TEST(Snell, MadeRealOnlyWhenTheWholeArrayIsReal) {
  // At this angle the sine is 1, so the argument of the arcsine is just the ratio of the two
  // indices.
  const double half_pi = kPi / 2;
  // n_1 sin(pi/2) / 1 = 2: on the cut, with a +0 imaginary part once made real.
  const std::vector<cd> real_case = snell(std::vector<cd>{2.0}, std::vector<cd>{1.0}, std::vector<cd>{half_pi});
  EXPECT_DOUBLE_EQ(real_case[0].real(), half_pi);
  EXPECT_NEAR(real_case[0].imag(), std::acosh(2.0), 1e-15);
  // A tiny negative imaginary part is dropped when every entry is real...
  const std::vector<cd> th{half_pi, half_pi}, one{1.0, 1.0};
  // The choice is made for the array as a whole, so an entry's result depends on its neighbours.
  // Next to 0.5 the entry 2 - 1e-20i counts as real and gives +1.317i; next to 0.5 + 0.001i it
  // keeps its sign and gives -1.317i.
  EXPECT_GT(snell(std::vector<cd>{cd(2.0, -1e-20), 0.5}, one, th)[0].imag(), 0.0);
  // ...and kept (the other side of the cut) when another entry is complex.
  EXPECT_LT(snell(std::vector<cd>{cd(2.0, -1e-20), cd(0.5, 1e-3)}, one, th)[0].imag(), 0.0);
}

// ------------------------------------------------------------ depth profiles

TEST(AbsorpAnalyticFn, ProfileIntegratesToLayerAbsorptanceAndMatchesFields) {
  const Stack s = random_stack(3, 12, 5);
  for (const char* pol : {"s", "p"}) {
    const CohTmmResult res = run(pol, s);
    const RTable A = absorp_in_each_layer(res);
    AbsorpAnalyticFn all;
    // Filled with several layers, the object keeps them in the order of the list, so layer m sits
    // in slot m - 1 when it is evaluated below.
    all.fill_in(res, std::vector<std::size_t>{1, 2, 3});
    for (std::size_t m = 1; m <= 3; ++m) {
      SCOPED_TRACE(std::string(pol) + " layer " + std::to_string(m));
      AbsorpAnalyticFn f;
      f.fill_in(res, m);
      const double d = s.d[m];
      // Simpson's rule needs an even number of intervals.
      const int intervals = 2000;
      std::vector<double> grid(intervals + 1);
      for (int i = 0; i <= intervals; ++i) grid[i] = d * i / intervals;
      const RTable a = f.run(grid);
      EXPECT_EQ(a, all.run(grid, m - 1));
      const std::vector<double> probes{0.0, 0.37 * d, d};
      const PositionResolved pr = position_resolved(std::vector<std::size_t>(3, m), probes, res);
      // The flip is applied to a copy, so f stays usable as the reference. A flipped profile at
      // depth z must equal the original at d - z: the probe at 0.37 d is compared with f at 0.63
      // d.
      const RTable flipped = f.copy().flip().run(probes);
      for (std::size_t e = 0; e < s.th.size(); ++e) {
        // The profile is already tabulated, so the integrand only maps z back to its column: z =
        // 0.37 d gives column 740. Rounding is needed because z / d * 2000 may land just below the
        // whole number.
        const double integral =
            simpson([&](double z) { return a(e, static_cast<std::size_t>(std::lround(z / d * intervals))); }, d,
                    intervals);
        EXPECT_NEAR(integral, A(m, e), 1e-9 + 1e-7 * A(m, e)) << "entry " << e;
        for (std::size_t k = 0; k < probes.size(); ++k) {
          const double at = f.run(probes[k])[e];
          EXPECT_NEAR(at, pr.absor(e, k), 1e-12 * (1.0 + std::abs(at)));
          EXPECT_NEAR(flipped(e, k), f.run(d - probes[k])[e], 1e-9 * (1.0 + std::abs(at)));
        }
      }
    }
  }
}

TEST(AbsorpAnalyticFn, ScaleAndAdd) {
  const Stack s = random_stack(2, 4, 9);
  const CohTmmResult res = run("p", s);
  AbsorpAnalyticFn f;
  f.fill_in(res, 1);
  // One factor per entry, matching the four entries of the stack.
  const std::vector<double> factor{2.0, 0.5, std::numeric_limits<double>::quiet_NaN(), 1.0};
  AbsorpAnalyticFn g = f.copy();
  // Adding the unscaled profile after scaling gives factor + 1 times the base: 3, 1.5, 1 and 2 for
  // the four entries, the third being the NaN one. The addition works because both objects come
  // from the same layer and share their exponents.
  g.scale(factor).add(f);
  const std::vector<double> z{0.0, 3.0};
  const RTable base = f.run(z), sum = g.run(z);
  for (std::size_t e = 0; e < 4; ++e)
    for (std::size_t k = 0; k < 2; ++k) {
      // A NaN factor zeroes the coefficients instead of spreading NaN.
      const double want = (std::isnan(factor[e]) ? 1.0 : factor[e] + 1.0) * base(e, k);
      EXPECT_NEAR(sum(e, k), want, 1e-12 * std::abs(want));
    }
}

// ------------------------------------------------------------ differential blocks

TEST(CohTmm, DifferentialBlocksFollowTheBaseline) {
  // Two layers; a width change of layer 2 (the first entry is empty) and an
  // alternative index of medium 1 (medium 0's entry empty).
  const Stack s = random_stack(2, 30, 21);
  const std::size_t N = s.th.size();
  const double change = 4e-9;  // metres
  std::vector<cd> alt(N);
  for (std::size_t e = 0; e < N; ++e) alt[e] = s.n(1, e) + cd(0.1, 0.05);
  // The two lists are offset differently: entry i of the widths belongs to layer i + 1, while
  // entry i of the indices belongs to medium i. So the second entries here change layer 2 and
  // medium 1.
  const WidthDifferentials wd{std::nullopt, change};
  const NListDifferentials nd{std::nullopt, alt};

  Stack thicker = s;
  // Width changes are given in metres and stack thicknesses in nanometres, so 4e-9 adds 4.
  thicker.d[2] += change * 1e9;
  Stack other_index = s;
  for (std::size_t e = 0; e < N; ++e) other_index.n(1, e) = alt[e];

  for (const char* pol : {"s", "p"}) {
    SCOPED_TRACE(pol);
    const CohTmmResult res = coh_tmm(pol, s.n, s.d, s.th, s.lam, true, wd, nd);
    ASSERT_EQ(res.num_blocks, 3u);
    ASSERT_EQ(res.num_entries(), 3 * N);
    ASSERT_EQ(res.kz_list.cols(), 3 * N);
    const RTable A = absorp_in_each_layer(res);
    // The order must follow the blocks of the result: baseline first, then the width change, then
    // the index change. Empty differential entries produce no block, which is why there are three.
    const std::vector<CohTmmResult> refs{run(pol, s), run(pol, thicker), run(pol, other_index)};
    for (std::size_t b = 0; b < 3; ++b) {
      const RTable A_ref = absorp_in_each_layer(refs[b]);
      for (std::size_t e = 0; e < N; ++e) {
        // Blocks lie one after another along the entry axis. With N = 30, entry 5 of the index
        // block is at 2 x 30 + 5 = 65.
        const std::size_t at = b * N + e;
        EXPECT_NEAR(std::abs(res.r[at] - refs[b].r[e]), 0.0, 1e-12) << "block " << b;
        EXPECT_NEAR(std::abs(res.t[at] - refs[b].t[e]), 0.0, 1e-12) << "block " << b;
        EXPECT_NEAR(res.T[at], refs[b].T[e], 1e-12) << "block " << b;
        EXPECT_EQ(res.th_0[at], s.th[e]);
        EXPECT_EQ(res.lam_vac[at], s.lam[e]);
        for (std::size_t m = 0; m < 4; ++m) EXPECT_NEAR(A(m, at), A_ref(m, e), 1e-11) << "block " << b;
      }
    }
    EXPECT_EQ(res.n_list(1, 2 * N), alt[0]);
  }
}

// ------------------------------------------------------------ positions in the stack

TEST(FindInStructure, LayerAndDepthOfDistances) {
  const std::vector<double> d{10.0, 20.0, 30.0};
  const std::vector<double> dist{0.0, 5.0, 10.0, 29.5, 59.0, 60.0, 75.0, -2.0};
  const StructurePosition p = find_in_structure(d, dist);
  // The layers start at 0, 10 and 30 and end at 60, and a boundary belongs to the layer behind it:
  // 10 is layer 2 at depth 0. From 60 on the answer is medium 4 with the depth past the stack, and
  // -2 stays negative in medium 0.
  EXPECT_EQ(p.layer, (std::vector<std::size_t>{1, 1, 2, 2, 3, 4, 4, 0}));
  EXPECT_EQ(p.dist, (std::vector<double>{0.0, 5.0, 0.0, 19.5, 29.0, 0.0, 15.0, -2.0}));
  const StructurePosition q = find_in_structure_with_inf(std::vector<double>{kInf, 10.0, 20.0, 30.0, kInf}, dist);
  EXPECT_EQ(q.layer, p.layer);
  EXPECT_EQ(layer_starts(std::vector<double>{kInf, 10.0, 20.0, 30.0, kInf}),
            (std::vector<double>{-kInf, 0.0, 10.0, 30.0, 60.0}));
}

// ------------------------------------------------------------ thread count

TEST(CohTmm, ResultsDoNotDependOnTheThreadCount) {
  const Stack s = random_stack(3, 5000, 42);
  // The alternative index is medium 2's own, so that block has the same input as the baseline; it
  // is here to take the differential path through the threaded run.
  const std::vector<std::complex<double>> alt(s.n.row(2).begin(), s.n.row(2).end());
  const WidthDifferentials wd{2e-9};
  const NListDifferentials nd{std::nullopt, std::nullopt, alt};
  const int all = default_threads();
  const CohTmmResult one = coh_tmm("p", s.n, s.d, s.th, s.lam, true, wd, nd, 1);
  const CohTmmResult many = coh_tmm("p", s.n, s.d, s.th, s.lam, true, wd, nd, all);
  // No tolerance is allowed here: how the entries are split among threads must not change a single
  // rounding.
  EXPECT_TRUE(same_bits<cd>(one.r, many.r));
  EXPECT_TRUE(same_bits<cd>(one.t, many.t));
  EXPECT_TRUE(same_bits<double>(one.power_entering, many.power_entering));
  EXPECT_TRUE(same_bits<VW>(one.vw_list.data(), many.vw_list.data()));
  EXPECT_TRUE(same_bits<cd>(one.kz_list.data(), many.kz_list.data()));
  EXPECT_TRUE(same_bits<cd>(one.th_list.data(), many.th_list.data()));
  EXPECT_TRUE(same_bits<double>(absorp_in_each_layer(one, 1).data(), absorp_in_each_layer(one, all).data()));
  const std::vector<std::size_t> layers{1, 2, 3};
  const std::vector<double> z{3.0, 1.0, 0.0};
  EXPECT_TRUE(same_bits<double>(position_resolved(layers, z, one, 1).absor.data(),
                                position_resolved(layers, z, one, all).absor.data()));
}

// ------------------------------------------------------------ failures

TEST(CohTmm, InvalidInputsFailWithTheirTexts) {
  const Stack s = make_stack({1.0, 1.5, 2.0}, {kInf, 50.0, kInf}, {0.2}, {500.0});
  const Stack lossy_front = make_stack({cd(1.0, 0.1), 1.5}, {kInf, kInf}, {0.2}, {500.0});
  const std::vector<cd> one{1.0};
  AbsorpAnalyticFn f;
  f.fill_in(run("s", s), 1);
  AbsorpAnalyticFn g = f.copy();
  // Profiles can only be added when their exponents agree, since otherwise the sum no longer fits
  // one set of coefficients. Shifting a1 and a3 makes g incompatible with the f it was copied
  // from.
  g.a1(0, 0) += 1.0;
  g.a3(0, 0) += 1.0;
  // Each call starts from valid input and spoils one thing, so the message can be tied to its
  // cause. The lambdas capture by reference and run only in the loop below, so the locals they use
  // must stay in scope until then.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { coh_tmm("s", s.n, std::vector<double>{kInf, kInf}, s.th, s.lam); }, "Problem with n_list or d_list!"},
      {[&] { coh_tmm("s", s.n, std::vector<double>{1.0, 50.0, kInf}, s.th, s.lam); },
       "d_list must start and end with inf!"},
      {[&] { coh_tmm("s", lossy_front.n, lossy_front.d, lossy_front.th, lossy_front.lam); }, "Error in n0 or th0!"},
      {[&] { coh_tmm("x", s.n, s.d, s.th, s.lam); }, "Polarization must be 's' or 'p'"},
      {[&] { T_from_t("u", one, one, one, one, one); }, "Polarization must be 's' or 'p'"},
      {[&] { power_entering_from_r("S", one, one, one); }, "Polarization must be 's' or 'p'"},
      {[&] { find_in_structure(std::vector<double>{1.0, kInf}, std::vector<double>{0.5}); },
       "This function expects finite arguments"},
      {[&] { f.copy().add(g); }, "Incompatible absorption analytical functions!"},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    expect_value_error(call, message);
  }
}

}  // namespace
