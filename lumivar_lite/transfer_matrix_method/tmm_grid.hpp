// Coherent stacks on an angle x wavelength grid, in one pass per entry.
//
// The angle-resolved runs (tmm_structure, the lookup tables) evaluate one
// stack whose indices depend on the wavelength only, at every combination of
// a set of real incidence angles and a set of wavelengths. coh_grid computes,
// for every such entry, block and polarisation, what coh_tmm followed by
// absorp_in_each_layer, AbsorpAnalyticFn::fill_in and position_resolved give
// for that entry (the same quantities by the same rules, the Snell rule of
// making arguments real and the branches included; a few products are
// regrouped, so values agree to rounding), but keeps every intermediate
// (cosines, wavenumbers, amplitudes) in per-thread scratch: no medium x entry
// table is built, the propagation angles themselves are never formed (only
// their cosines are needed), and the cosines and phase factors of an entry
// are shared between s and p. Each finished entry is handed to a sink, which
// stores what its caller keeps in the caller's own layout.
//
// Entries are visited in chunks handed out to the threads as they become
// free; each entry is computed by one thread from its own inputs only, so the
// values do not depend on the thread count or on the visiting order.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_internal.hpp"

namespace lumivar::tmm::detail {

// One block of the flat axis (see coh_tmm): the baseline, a layer with a
// scaled wavenumber, or one medium with alternative indices.
struct GridBlock {
  enum Kind { base, width, nk } kind = base;
  std::size_t medium = 0;                // the layer or medium changed
  double factor = 1.0;                   // width blocks: scale of the wavenumber
  const std::vector<cd>* row = nullptr;  // nk blocks: one index per wavelength
  bool made_real = false;                // nk blocks: the block's own Snell rule
};

// The stack: per medium one index per wavelength; thicknesses per medium
// (both ends infinite); real incidence angles; vacuum wavelengths (same length
// unit as the thicknesses). Entry (a, w) of block b is flat entry
// b A W + a W + w of the corresponding coh_tmm run.
struct GridStack {
  std::span<const std::vector<cd>> n;
  std::span<const double> d;
  std::span<const double> angles;
  std::span<const double> lam;

  std::size_t media() const { return n.size(); }
  std::size_t entries() const { return angles.size() * lam.size(); }
};

// The blocks of a run: the baseline, then one per width differential (per
// inner layer, metres), then one per nk differential row (per medium, one
// index per wavelength). Checks the lists as coh_tmm does and applies the
// whole-array Snell rule of every nk block.
std::vector<GridBlock> grid_blocks(const GridStack& g, const WidthDifferentials& width_differentials,
                                   std::span<const std::optional<std::vector<cd>>> nk_rows);

// What a run computes besides R and T.
struct GridRequest {
  bool s = false, p = false;
  bool amplitudes = false;  // field amplitudes; needed by everything below
  bool layers = false;      // absorbed fraction of every inner medium
  std::span<const std::size_t> prof_media;  // analytic profile coefficients of these media
  std::span<const std::size_t> depth_media;  // absorbed density at these (medium, depth) pairs
  std::span<const double> depth_dist;
  bool angle_fastest = false;  // visiting order; entries of one wavelength together when set
  int num_threads = 0;
};

// One finished entry of one block and polarisation.
struct GridEntry {
  std::size_t block, angle, wl;
  Pol pol;
  double R, T;
  const double* A_layer;  // media 1 .. L-2 (when requested)
  const double* coeff;    // per profile medium: A1, A2, Re A3, Im A3, a1, a3
  const double* absor;    // per depth
};

// Complex product as the plain formula (ac - bd, ad + bc): for finite
// operands the value of operator*, without its check for a NaN result.
inline cd mul(cd a, cd b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// exp(x); a zero argument of either sign gives 1 + i Im(x) exactly, the
// value of the full function, without evaluating it.
inline cd exp_or_one(cd x) {
  if (x.real() == 0.0 && x.imag() == 0.0) return {1.0, x.imag()};
  return std::exp(x);
}

// Normalisation of the power flow: the incident power per unit area.
inline double incident_norm(Pol pol, cd n0, cd cos0) {
  return pol == Pol::s ? (n0 * cos0).real() : (n0 * std::conj(cos0)).real();
}

struct PoynAbsor {
  double poyn, absor;
};

// Normal Poynting vector and absorbed density at depth z of a medium with
// amplitudes (v, w), wavenumber kz, index n and angle cosine cos_th.
inline PoynAbsor field_at(Pol pol, cd v, cd w, cd kz, cd n, cd cos_th, double norm0, double z) {
  const cd ikz = cd(0.0, 1.0) * kz * z;
  const cd Ef = v * exp_or_one(ikz);
  const cd Eb = w * exp_or_one(-ikz);
  if (pol == Pol::s) {
    const cd nc = n * cos_th;
    return {(nc * std::conj(Ef + Eb) * (Ef - Eb)).real() / norm0, (nc * kz * std::norm(Ef + Eb)).imag() / norm0};
  }
  const cd nc = n * std::conj(cos_th);
  return {(nc * (Ef + Eb) * std::conj(Ef - Eb)).real() / norm0,
          (nc * (kz * std::norm(Ef - Eb) - std::conj(kz) * std::norm(Ef + Eb))).imag() / norm0};
}

// Analytic profile coefficients (A1, A2, Re A3, Im A3, a1, a3) of a medium
// with amplitudes (v, w), wavenumber kz, index n and angle cosine cos_th;
// inv_norm0 is 1 / incident_norm of the incidence medium.
inline void profile_coefficients(Pol pol, cd v, cd w, cd kz, cd n, cd cos_th, double inv_norm0, double* out) {
  const double x1 = 2.0 * kz.imag(), x3 = 2.0 * kz.real();
  double A1, A2;
  cd A3;
  if (pol == Pol::s) {
    const double q = mul(mul(n, cos_th), kz).imag() * inv_norm0;
    A1 = q * std::norm(w);
    A2 = q * std::norm(v);
    A3 = mul(q * v, std::conj(w));
  } else {
    const cd nc = mul(n, std::conj(cos_th));  // n cos(conj(th))
    const double q = 2.0 * kz.imag() * nc.real() * inv_norm0;
    A1 = q * std::norm(w);
    A2 = q * std::norm(v);
    A3 = mul(v, std::conj(w)) * (-2.0 * kz.real() * nc.imag() * inv_norm0);
  }
  out[0] = A1;
  out[1] = A2;
  out[2] = A3.real();
  out[3] = A3.imag();
  out[4] = x1 < 1e-30 ? 0.0 : x1;
  out[5] = x3 < 1e-30 ? 0.0 : x3;
}

// Principal square root. |z| is formed as sqrt(x^2 + y^2) away from
// overflow and underflow (elsewhere, and for zeros, infinities and NaN, the
// library function is used), which agrees with std::sqrt to an ulp or two.
// A zero imaginary part keeps its sign: sqrt(x +- 0i) is sqrt(x) +- 0i for
// x > 0 and 0 +- i sqrt(-x) for x < 0, the principal values on the cut.
inline cd sqrt_principal(cd z) {
  const double x = z.real(), y = z.imag();
  if (y == 0.0) {
    if (x > 0.0) return {std::sqrt(x), y};
    if (x < 0.0) return {0.0, std::copysign(std::sqrt(-x), y)};
  }
  const double big = std::max(std::fabs(x), std::fabs(y));
  if (!(big > 1e-150 && big < 1e150)) return std::sqrt(z);
  const double r = std::sqrt(x * x + y * y);
  if (x >= 0.0) {
    const double re = std::sqrt(0.5 * (r + x));
    return {re, y / (2.0 * re)};
  }
  const double im = std::sqrt(0.5 * (r - x));
  return {std::fabs(y) / (2.0 * im), std::copysign(im, y)};
}

// cos(asin(z)) = sqrt((1 - z)(1 + z)) on the principal branches, the signed
// zeros on the cut included; the factored form keeps full precision near
// grazing angles.
inline cd cos_of_asin(cd z) { return sqrt_principal(mul(1.0 - z, 1.0 + z)); }

// Principal arcsine and the cosine of it, by Kahan's formulas: with
// s1 = sqrt(1 - z) and s2 = sqrt(1 + z),
//   asin(z) = atan(Re z / Re(s1 s2)) + i asinh(Im(conj(s1) s2)),  cos(asin z) = s1 s2,
// where no sum cancels, so both agree with the library functions to a few
// ulps; the signs of zeros on the cuts follow from those of 1 - z and 1 + z
// (a real argument beyond +-1 with a +0 imaginary part gives
// +-pi/2 + i acosh|z|). Infinite and NaN parts go to the library functions.
struct AsinCos {
  cd th, cos_th;
};
inline AsinCos asin_and_cos(cd z) {
  if (!(std::isfinite(z.real()) && std::isfinite(z.imag()))) return {std::asin(z), std::sqrt((1.0 - z) * (1.0 + z))};
  const cd s1 = sqrt_principal(1.0 - z), s2 = sqrt_principal(1.0 + z);
  const double re = s1.real() * s2.real() - s1.imag() * s2.imag();
  const double im = s1.real() * s2.imag() - s1.imag() * s2.real();
  return {{std::atan(z.real() / re), std::asinh(im)}, {re, s1.real() * s2.imag() + s1.imag() * s2.real()}};
}

// The exit medium carries only a forward wave, and beyond total internal
// reflection that wave must decay away from the stack. The principal arcsine
// of a real argument above 1 gives the growing one (n cos(th) = -i |..|), so
// there the other branch, th -> pi - th, is taken: Im(n cos th) > 0, or, for a
// propagating wave (Im ~ 0), Re(n cos th) > 0. True when the branch was changed.
inline bool forward_exit_branch(cd n, cd& cos_th) {
  const cd nc = mul(n, cos_th);
  // |Im| > 100 eps |n cos th|, compared in squares.
  const double re2 = nc.real() * nc.real(), im2 = nc.imag() * nc.imag();
  const bool backward = im2 > kRealTol * kRealTol * (re2 + im2) ? nc.imag() < 0.0 : nc.real() < 0.0;
  if (backward) cos_th = -cos_th;
  return backward;
}

// Normal Poynting vector at the front face (depth 0) of a medium with
// amplitudes (v, w), where the fields are v and w themselves; nc is
// n cos(th) of the medium, inv_norm0 1 / incident_norm.
inline double poynting_at_front(Pol pol, cd v, cd w, cd n, cd cos_th, cd nc, double inv_norm0) {
  if (pol == Pol::s) return mul(mul(nc, std::conj(v + w)), v - w).real() * inv_norm0;
  return mul(mul(mul(n, std::conj(cos_th)), v + w), std::conj(v - w)).real() * inv_norm0;
}

template <class Sink>
void coh_grid(const GridStack& g, std::span<const GridBlock> blocks, const GridRequest& q, Sink&& sink) {
  const std::size_t L = g.media(), W = g.lam.size(), A = g.angles.size(), N = A * W, B = blocks.size();
  if (N == 0 || L < 2) return;
  const std::size_t P = q.amplitudes ? q.prof_media.size() : 0;
  const std::size_t D = q.amplitudes ? q.depth_media.size() : 0;
  const bool layers = q.amplitudes && q.layers;

  // The incidence angle enters through its sine (Snell's law) and its cosine
  // (the incident power), both the same for every wavelength.
  std::vector<cd> sin_a(A), cos_a(A);
  for (std::size_t a = 0; a < A; ++a) {
    const cd th(g.angles[a], 0.0);
    sin_a[a] = std::sin(th);
    cos_a[a] = std::cos(th);
  }
  const std::vector<cd>* n = g.n.data();
  const double* d = g.d.data();
  const double two_pi = 2.0 * kPi;

  // Work items: runs of up to kChunk entries along the fast axis.
  constexpr std::size_t kChunk = 64;
  const std::size_t outer = q.angle_fastest ? W : A, inner = q.angle_fastest ? A : W;
  const std::size_t runs = (inner + kChunk - 1) / kChunk;
  const auto items = static_cast<std::ptrdiff_t>(outer * runs);
  const auto n_entries = static_cast<std::ptrdiff_t>(N);
  const int threads = resolve_threads(q.num_threads, N);

  bool make_real = true, n0_real = true;
#pragma omp parallel num_threads(threads)
  {
    // Snell's law: the arguments n_0 sin(th_0) / n_m are made real when all
    // of them (every medium, every entry) are real up to rounding; n_0
    // sin(th_0) itself has to be real.
#pragma omp for schedule(static) reduction(&& : make_real, n0_real)
    for (std::ptrdiff_t jj = 0; jj < n_entries; ++jj) {
      const std::size_t a = static_cast<std::size_t>(jj) / W, w = static_cast<std::size_t>(jj) % W;
      const cd s0 = n[0][w] * sin_a[a];
      n0_real = n0_real && !(std::abs(s0.imag()) > kRealTol);
      for (std::size_t m = 0; m < L && make_real; ++m)
        make_real = std::abs(cdiv(s0, n[m][w]).imag()) < kRealTol;
    }

    if (n0_real) {
      std::vector<cd> cos_base(L), cos_blk(L), nb(L), kz(L), nc(L), ph(L), inv_ph(L), inv_tn(L), vw_v(L), vw_w(L);
      std::vector<double> A_layer(L), coeff(6 * P), absor(D);
      auto snell_cosines = [&](cd s0, const cd* idx, bool real, cd* out) {
        for (std::size_t m = 0; m < L; ++m) {
          const cd z = cdiv(s0, idx[m]);
          out[m] = cos_of_asin(real ? cd(z.real(), 0.0) : z);
        }
        forward_exit_branch(idx[L - 1], out[L - 1]);
      };

      // One polarisation of one block, from the shared cosines, wavenumbers
      // and phase factors.
      auto run_pol = [&](Pol pol, std::size_t b, std::size_t a, std::size_t w, const cd* cs) {
        // First column of M_0 M_1 ... M_(L-2), built from the right (see
        // coh_tmm): u_(L-1) = (1, 0), u_i = M_i u_(i+1).
        cd u0 = 1.0, u1 = 0.0;
        for (std::size_t i = L - 1; i-- > 0;) {
          cd num, den;
          if (pol == Pol::s) {
            num = nc[i] - nc[i + 1];
            den = nc[i] + nc[i + 1];
          } else {
            const cd x = mul(nb[i + 1], cs[i]), y = mul(nb[i], cs[i + 1]);
            num = x - y;
            den = x + y;
          }
          const cd av = mul(den, u0) + mul(num, u1);
          const cd cv = mul(num, u0) + mul(den, u1);
          if (i == 0) {
            u0 = mul(av, inv_tn[0]);
            u1 = mul(cv, inv_tn[0]);
            break;
          }
          u0 = mul(ph[i], av);
          u1 = mul(inv_ph[i], cv);
          vw_v[i] = u0;
          vw_w[i] = u1;
        }
        const cd t = cdiv(1.0, u0);
        const cd r = mul(u1, t);
        const cd n0 = nb[0], c0 = cs[0], nf = nb[L - 1], cf = cs[L - 1];
        // T_from_t and power_entering_from_r.
        double T, pe;
        if (pol == Pol::s) {
          T = std::norm(t) * nc[L - 1].real() / nc[0].real();
          pe = mul(mul(nc[0], 1.0 + std::conj(r)), 1.0 - r).real() / nc[0].real();
        } else {
          const cd n0c = mul(n0, std::conj(c0));
          T = std::norm(t) * mul(nf, std::conj(cf)).real() / n0c.real();
          pe = mul(mul(n0c, 1.0 + r), 1.0 - std::conj(r)).real() / n0c.real();
        }
        GridEntry out{b, a, w, pol, std::norm(r), T, A_layer.data(), coeff.data(), absor.data()};
        if (q.amplitudes) {
          // Amplitudes for a transmitted amplitude t; the exit medium's are (t, 0).
          vw_v[L - 1] = t;
          vw_w[L - 1] = mul(t, cd(0.0, 0.0));
          for (std::size_t m = 1; m + 1 < L; ++m) {
            vw_v[m] = mul(t, vw_v[m]);
            vw_w[m] = mul(t, vw_w[m]);
          }
          vw_v[0] = vw_w[0] = 0.0;
          const double norm0 = incident_norm(pol, n0, cos_a[a]), inv_norm0 = 1.0 / norm0;
          if (layers) {
            // Power entering each medium: what crosses into layer 1, the
            // Poynting vector at the front of each further layer, then T;
            // each inner medium keeps the difference.
            double prev = pe;
            for (std::size_t m = 1; m + 1 < L; ++m) {
              const double next =
                  m + 2 == L ? T : poynting_at_front(pol, vw_v[m + 1], vw_w[m + 1], nb[m + 1], cs[m + 1], nc[m + 1], inv_norm0);
              A_layer[m - 1] = std::max(prev - next, 0.0);
              prev = next;
            }
          }
          for (std::size_t p = 0; p < P; ++p) {
            const std::size_t m = q.prof_media[p];
            profile_coefficients(pol, vw_v[m], vw_w[m], kz[m], nb[m], cs[m], inv_norm0, &coeff[6 * p]);
          }
          for (std::size_t k = 0; k < D; ++k) {
            const std::size_t m = q.depth_media[k];
            absor[k] = field_at(pol, vw_v[m], vw_w[m], kz[m], nb[m], cs[m], norm0, q.depth_dist[k]).absor;
          }
        }
        sink(out);
      };

      // Items are handed out as threads become free: on a shared machine a
      // thread that gets less of its core does not hold up the others.
#pragma omp for schedule(dynamic, 4)
      for (std::ptrdiff_t it = 0; it < items; ++it) {
        const std::size_t o = static_cast<std::size_t>(it) / runs;
        const std::size_t lo = (static_cast<std::size_t>(it) % runs) * kChunk, hi = std::min(lo + kChunk, inner);
        for (std::size_t k = lo; k < hi; ++k) {
          const std::size_t a = q.angle_fastest ? k : o, w = q.angle_fastest ? o : k;
          const double k0 = two_pi / g.lam[w];  // vacuum wavenumber
          for (std::size_t m = 0; m < L; ++m) nb[m] = n[m][w];
          snell_cosines(mul(nb[0], sin_a[a]), nb.data(), make_real, cos_base.data());

          for (std::size_t b = 0; b < B; ++b) {
            const GridBlock& blk = blocks[b];
            const cd* cs = cos_base.data();
            if (blk.kind == GridBlock::nk) {
              for (std::size_t m = 0; m < L; ++m) nb[m] = n[m][w];
              nb[blk.medium] = (*blk.row)[w];
              snell_cosines(mul(nb[0], sin_a[a]), nb.data(), blk.made_real, cos_blk.data());
              cs = cos_blk.data();
            } else if (b > 0 && blocks[b - 1].kind == GridBlock::nk) {
              for (std::size_t m = 0; m < L; ++m) nb[m] = n[m][w];
            }
            for (std::size_t m = 0; m < L; ++m) {
              // Normal component of the wavenumber.
              kz[m] = mul(k0 * nb[m], cs[m]);
              if (blk.kind == GridBlock::width && m == blk.medium) kz[m] *= blk.factor;
              nc[m] = mul(nb[m], cs[m]);
            }
            // Phase factors across the inner media and the inverse
            // transmission denominators, shared by both polarisations.
            for (std::size_t i = 0; i + 1 < L; ++i) {
              inv_tn[i] = cdiv(1.0, mul(2.0 * nb[i], cs[i]));
              if (i == 0) continue;
              cd delta = kz[i] * d[i];
              // An opaque layer: cap the attenuation at e^100 so that the
              // product stays finite; the transmission then comes out as ~0.
              if (delta.imag() > 100.0) delta = cd(delta.real(), 100.0);
              const double grow = std::exp(delta.imag());
              const double c = std::cos(delta.real()), sn = std::sin(delta.real());
              // exp(-i delta) and exp(+i delta), each with the interface's
              // 1 / (2 n_i cos_i).
              ph[i] = mul(cd(grow * c, -grow * sn), inv_tn[i]);
              inv_ph[i] = mul(cd(c / grow, sn / grow), inv_tn[i]);
            }
            if (q.s) run_pol(Pol::s, b, a, w, cs);
            if (q.p) run_pol(Pol::p, b, a, w, cs);
          }
        }
      }
    }
  }
  if (!n0_real) throw core::ValueError("Error in n0 or th0!");
}

}  // namespace lumivar::tmm::detail
