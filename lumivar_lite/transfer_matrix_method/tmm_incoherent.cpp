// Incoherent transfer-matrix method: media marked "i" are traced by power
// (no interference), runs of consecutive "c" media form coherent stacks solved
// by the amplitude method; absorbed fractions per medium and depth profiles
// (analytic inside coherent stacks, Beer-Lambert inside incoherent layers).
#include <algorithm>
#include <cmath>

#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_grid.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_internal.hpp"

namespace lumivar::tmm {

using detail::for_entries;
using detail::kInf;
using detail::kNaN;
using detail::kPi;
using detail::kRealTol;
using detail::require_size;

const std::vector<std::string_view>& IncGroups::keys() {
  static const std::vector<std::string_view> k{
      "stack_d_list", "stack_n_list",   "all_from_inc",   "inc_from_all", "all_from_stack", "stack_from_all",
      "inc_from_stack", "stack_from_inc", "num_stacks", "num_inc_layers", "num_layers"};
  return k;
}

const std::vector<std::string_view>& IncTmmResult::keys() {
  static const std::vector<std::string_view> k = [] {
    std::vector<std::string_view> out{"T",
                                      "R",
                                      "VW_list",
                                      "coh_tmm_data_list",
                                      "coh_tmm_bdata_list",
                                      "stackFB_list",
                                      "power_entering_list"};
    for (std::string_view g : IncGroups::keys()) out.push_back(g);
    return out;
  }();
  return k;
}

IncGroups inc_group_layers(const CTable& n_list, std::span<const double> d_list,
                           std::span<const std::string> c_list) {
  if (d_list.empty() || d_list.front() != kInf || d_list.back() != kInf)
    throw core::ValueError("d_list must start and end with inf!");
  if (c_list.empty() || c_list.front() != "i" || c_list.back() != "i")
    throw core::ValueError("c_list should start and end with \"i\"");
  if (n_list.rows() != d_list.size() || c_list.size() != d_list.size())
    throw core::ValueError("List sizes do not match!");

  const std::size_t L = d_list.size();
  IncGroups g;
  g.inc_from_all.assign(L, std::nullopt);
  g.stack_from_all.assign(L, std::nullopt);
  std::size_t inc_index = 0, stack_index = 0, within = 0;
  bool open = false;
  for (std::size_t m = 0; m < L; ++m) {
    if (c_list[m] == "c") {
      if (!open) {
        // A coherent layer after an incoherent medium opens a stack that
        // starts with that medium (m >= 1: the list starts with "i").
        g.stack_d_list.push_back({kInf, d_list[m]});
        g.all_from_stack.push_back({m - 1, m});
        g.inc_from_stack.push_back(inc_index - 1);
        within = 1;
        open = true;
      } else {
        ++within;
        g.stack_d_list.back().push_back(d_list[m]);
        g.all_from_stack.back().push_back(m);
      }
      g.stack_from_all[m] = std::array<std::size_t, 2>{stack_index, within};
    } else if (c_list[m] == "i") {
      g.inc_from_all[m] = inc_index;
      g.all_from_inc.push_back(m);
      if (!open) {
        g.stack_from_inc.push_back(std::nullopt);
      } else {
        g.stack_d_list.back().push_back(kInf);
        g.all_from_stack.back().push_back(m);
        g.stack_from_inc.push_back(stack_index);
        ++stack_index;
        open = false;
      }
      ++inc_index;
    } else {
      throw core::ValueError("Error: c_list entries must be 'i' or 'c'!");
    }
  }
  for (const auto& media : g.all_from_stack) {
    CTable rows(media.size(), n_list.cols());
    for (std::size_t i = 0; i < media.size(); ++i)
      std::copy(n_list.row(media[i]).begin(), n_list.row(media[i]).end(), rows.row(i).begin());
    g.stack_n_list.push_back(std::move(rows));
  }
  g.num_stacks = stack_index;
  g.num_inc_layers = inc_index;
  g.num_layers = L;
  return g;
}

namespace {

// w x what a coherent stack gives for light arriving with weight w: nothing
// where no light arrives, even where the stack's own value for that side is
// not finite (a side facing a dark medium).
inline double weighted(double w, double value) { return w == 0.0 ? 0.0 : w * value; }

}  // namespace

IncTmmResult inc_tmm(std::string_view pol_text, const CTable& n_list, std::span<const double> d_list,
                     std::span<const std::string> c_list, std::span<const cd> th_0, std::span<const double> lam_vac,
                     int num_threads) {
  const Pol pol = parse_pol(pol_text);
  const std::size_t N = n_list.cols();
  if (n_list.rows() > 0) {
    require_size(th_0.size(), N, "th_0");
    require_size(lam_vac.size(), N, "lam_vac");
    // The tangential wavenumber in the incidence medium must be real.
    bool made_real = true, any_imag = false;
    for (std::size_t j = 0; j < N; ++j) {
      const double im = (n_list(0, j) * std::sin(th_0[j])).imag();
      made_real = made_real && std::abs(im) < kRealTol;
      any_imag = any_imag || im != 0.0;
    }
    if (!made_real && any_imag) throw core::ValueError("Error in n0 or th0!");
  }

  IncTmmResult res;
  static_cast<IncGroups&>(res) = inc_group_layers(n_list, d_list, c_list);
  res.pol = pol;
  const std::size_t L = res.num_layers, S = res.num_stacks, I = res.num_inc_layers;
  if (L < 2) throw core::ValueError("A stack needs an incidence and an exit medium");
  CTable th_list = list_snell(n_list, th_0);

  // Every incoherent medium after the first carries a forward wave: beyond
  // total internal reflection the principal angle gives the wave that grows
  // away from the boundary, so there the other branch (pi - th) is taken and
  // the single pass attenuates. A lossless medium beyond its critical angle
  // carries no power at all ("dark"): no light crosses into or out of it, the
  // boundary before it reflects everything that reaches it, and a coherent
  // stack next to it is lit from that side by nothing (its own results for
  // that side, normalised by the zero power flow, are not used).
  Table<unsigned char> dark(I, N, 0);
  for_entries(N, num_threads, [&](std::size_t j) {
    const double s0 = std::fabs((n_list(0, j) * std::sin(th_0[j])).real());
    for (std::size_t k = 1; k < I; ++k) {
      const std::size_t m = res.all_from_inc[k];
      const cd n = n_list(m, j);
      cd c = std::cos(th_list(m, j));
      if (detail::forward_exit_branch(n, c)) th_list(m, j) = cd(kPi, 0.0) - th_list(m, j);
      dark(k, j) = n.imag() == 0.0 && s0 >= n.real();
    }
  });

  for (std::size_t s = 0; s < S; ++s) {
    const std::span<const cd> th_s = th_list.row(res.all_from_stack[s].front());
    res.coh_tmm_data_list.push_back(
        coh_tmm(pol_text, res.stack_n_list[s], res.stack_d_list[s], th_s, lam_vac, true, {}, {}, num_threads));
    res.coh_tmm_bdata_list.push_back(
        coh_tmm_reverse(pol_text, res.stack_n_list[s], res.stack_d_list[s], th_s, lam_vac, num_threads));
  }

  // Per pair of neighbouring incoherent media k, k + 1: reflectance and
  // transmittance forwards (f: from k into k + 1) and backwards (b).
  const std::size_t K = I - 1;
  RTable Rf(K, N), Tf(K, N), Rb(K, N), Tb(K, N), P(I, N, 1.0);
  for_entries(N, num_threads, [&](std::size_t j) {
    // Single-pass transmission through each inner incoherent medium; the
    // floor keeps the intensity matrices invertible for opaque layers.
    for (std::size_t k = 1; k + 1 < I; ++k) {
      const std::size_t m = res.all_from_inc[k];
      const double p = std::exp(-4.0 * kPi * d_list[m] * (n_list(m, j) * std::cos(th_list(m, j))).imag() / lam_vac[j]);
      P(k, j) = p < 1e-30 ? 1e-30 : p;
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (const auto s = res.stack_from_inc[k + 1]) {
        Rf(k, j) = res.coh_tmm_data_list[*s].R[j];
        Tf(k, j) = res.coh_tmm_data_list[*s].T[j];
        Rb(k, j) = res.coh_tmm_bdata_list[*s].R[j];
        Tb(k, j) = res.coh_tmm_bdata_list[*s].T[j];
      } else {
        const std::size_t a = res.all_from_inc[k], b = res.all_from_inc[k + 1];
        const cd na = n_list(a, j), nb = n_list(b, j), tha = th_list(a, j), thb = th_list(b, j);
        Rf(k, j) = interface_R(pol, na, nb, tha, thb);
        Tf(k, j) = interface_T(pol, na, nb, tha, thb);
        Rb(k, j) = interface_R(pol, nb, na, thb, tha);
        Tb(k, j) = interface_T(pol, nb, na, thb, tha);
      }
      // Nothing crosses a boundary into or out of a dark medium, and a dark
      // medium sends nothing towards it.
      if (dark(k, j) || dark(k + 1, j)) Tf(k, j) = Tb(k, j) = 0.0;
      if (dark(k, j)) Rf(k, j) = 1.0;
      if (dark(k + 1, j)) Rb(k, j) = 1.0;
      if (Tf(k, j) < 1e-30) Tf(k, j) = 1e-30;
      if (Tb(k, j) < 1e-30) Tb(k, j) = 1e-30;
    }
  });

  res.T.resize(N);
  res.R.resize(N);
  res.VW_list = Table<std::array<double, 2>>(N, I, {kNaN, kNaN});
  res.stackFB_list = Table<std::array<double, 2>>(N, S);
  res.power_entering_list = RTable(N, I);

  for_entries(N, num_threads, [&](std::size_t j) {
    // Intensity transfer matrix of pair k (with the attenuation across
    // medium k for k >= 1): [[1/P, 0], [0, P]] [[1, -Rb], [Rf, Tb Tf - Rb Rf]] / Tf.
    struct M2 {
      double a, b, c, d;
    };
    auto pair_matrix = [&](std::size_t k) {
      const double rf = Rf(k, j), tf = Tf(k, j), rb = Rb(k, j), tb = Tb(k, j);
      M2 m{1.0 / tf, -rb / tf, rf / tf, (tb * tf - rb * rf) / tf};
      if (k > 0) {
        const double p = P(k, j);
        m = {m.a / p, m.b / p, m.c * p, m.d * p};
      }
      return m;
    };
    // Each opaque or dark medium multiplies the product by up to 1e60; it is
    // kept in range by exact powers of two, counted in `scaled` (R is a ratio
    // of its entries, T the inverse of the first).
    constexpr int kScaleExp = 512;
    int scaled = 0;
    M2 lt = pair_matrix(0);
    for (std::size_t k = 1; k < K; ++k) {
      const M2 m = pair_matrix(k);
      lt = {lt.a * m.a + lt.b * m.c, lt.a * m.b + lt.b * m.d, lt.c * m.a + lt.d * m.c, lt.c * m.b + lt.d * m.d};
      if (std::fabs(lt.a) > std::ldexp(1.0, kScaleExp)) {
        lt = {std::ldexp(lt.a, -kScaleExp), std::ldexp(lt.b, -kScaleExp), std::ldexp(lt.c, -kScaleExp),
              std::ldexp(lt.d, -kScaleExp)};
        ++scaled;
      }
    }
    const double T = scaled == 0 ? 1.0 / lt.a : std::ldexp(1.0 / lt.a, -kScaleExp * scaled);
    const double R = lt.c / lt.a;

    // Forward and backward intensities at the start of each incoherent medium.
    res.VW_list(j, I - 1) = {T, 0.0};
    for (std::size_t k = I - 1; k-- > 1;) {
      const M2 m = pair_matrix(k);
      const auto& next = res.VW_list(j, k + 1);
      res.VW_list(j, k) = {m.a * next[0] + m.b * next[1], m.c * next[0] + m.d * next[1]};
    }

    // Light entering each stack from the front (F) and from the back (B);
    // none from a dark medium.
    for (std::size_t s = 0; s < S; ++s) {
      const std::size_t p = res.inc_from_stack[s];
      const double F = p == 0 ? 1.0 : dark(p, j) ? 0.0 : res.VW_list(j, p)[0] * P(p, j);
      const double Bk = dark(p + 1, j) ? 0.0 : res.VW_list(j, p + 1)[1];
      res.stackFB_list(j, s) = {F, Bk};
    }

    res.power_entering_list(j, 0) = 1.0;
    for (std::size_t k = 1; k < I; ++k) {
      double pe;
      if (const auto s = res.stack_from_inc[k]) {
        const auto& fb = res.stackFB_list(j, *s);
        pe = weighted(fb[0], res.coh_tmm_data_list[*s].T[j]) -
             weighted(fb[1], res.coh_tmm_bdata_list[*s].power_entering[j]);
      } else if (k == 1) {
        pe = Tf(0, j) - res.VW_list(j, 1)[1] * Tb(0, j);
      } else {
        pe = res.VW_list(j, k - 1)[0] * P(k - 1, j) * Tf(k - 1, j) - res.VW_list(j, k)[1] * Tb(k - 1, j);
      }
      res.power_entering_list(j, k) = pe;
    }

    res.R[j] = R > 1.0 ? 1.0 : R;
    res.T[j] = T < 0.0 ? 0.0 : T;
  });
  return res;
}

RTable inc_absorp_in_each_layer(const IncTmmResult& data, int num_threads) {
  const std::size_t L = data.num_layers, N = data.num_entries(), I = data.num_inc_layers;
  std::vector<RTable> fwd, back;
  for (std::size_t s = 0; s < data.num_stacks; ++s) {
    fwd.push_back(absorp_in_each_layer(data.coh_tmm_data_list[s], num_threads));
    back.push_back(absorp_in_each_layer(data.coh_tmm_bdata_list[s], num_threads));
  }
  RTable out(L, N);
  for_entries(N, num_threads, [&](std::size_t j) {
    for (std::size_t k = 0; k + 1 < I; ++k) {
      const std::size_t m = data.all_from_inc[k];
      const double E = data.power_entering_list(j, k);
      if (const auto s = data.stack_from_inc[k + 1]) {
        const auto& fb = data.stackFB_list(j, *s);
        const double F = fb[0], B = fb[1];
        // What medium k sends into the stack, net of what comes back out.
        const double leaving =
            weighted(F, data.coh_tmm_data_list[*s].power_entering[j]) - weighted(B, data.coh_tmm_bdata_list[*s].T[j]);
        out(m, j) = E - leaving;
        const auto& media = data.all_from_stack[*s];
        const std::size_t n_layers = media.size() - 2;
        for (std::size_t w = 1; w <= n_layers; ++w)
          out(media[w], j) = weighted(F, fwd[*s](w, j)) + weighted(B, back[*s](n_layers + 1 - w, j));
      } else {
        out(m, j) = E - data.power_entering_list(j, k + 1);
      }
    }
    out(L - 1, j) = data.T[j];
    for (std::size_t m = 0; m < L; ++m)
      if (out(m, j) < 0.0) out(m, j) = 0.0;
  });
  return out;
}

RTable inc_fraction_reaching(const RTable& absorbed) {
  RTable out(absorbed.rows(), absorbed.cols());
  for (std::size_t j = 0; j < absorbed.cols(); ++j) {
    double taken = 0.0;
    for (std::size_t m = 0; m < absorbed.rows(); ++m) {
      out(m, j) = 1.0 - taken;
      taken += absorbed(m, j);
    }
  }
  return out;
}

AbsorpAnalyticFn inc_find_absorp_analytic_fn(std::size_t layer, const IncTmmResult& data) {
  if (layer >= data.num_layers)
    throw core::IndexError("Medium " + std::to_string(layer) + " is outside the stack of " +
                           std::to_string(data.num_layers) + " media");
  const auto where = data.stack_from_all[layer];
  if (!where) throw core::ValueError("layer must be coherent for this function!");
  const std::size_t s = (*where)[0], within = (*where)[1];
  const std::size_t N = data.num_entries();
  std::vector<double> F(N), B(N);
  for (std::size_t j = 0; j < N; ++j) {
    F[j] = data.stackFB_list(j, s)[0];
    B[j] = data.stackFB_list(j, s)[1];
  }
  // Light entering the stack from the front, plus light entering it from the
  // back, whose profile is measured from the layer's back face and flipped.
  AbsorpAnalyticFn forward;
  forward.fill_in(data.coh_tmm_data_list[s], within).scale(F);
  const std::size_t stack_media = data.all_from_stack[s].size();
  AbsorpAnalyticFn backward;
  backward.fill_in(data.coh_tmm_bdata_list[s], stack_media - 1 - within).scale(B).flip();
  forward.add(backward);
  return forward;
}

AbsorpAnalyticFn inc_beer_lambert_fn(std::size_t layer, const RTable& absorbed, std::span<const double> alpha,
                                     double d) {
  if (layer >= absorbed.rows())
    throw core::IndexError("Medium " + std::to_string(layer) + " is outside the stack of " +
                           std::to_string(absorbed.rows()) + " media");
  const std::size_t N = absorbed.cols();
  require_size(alpha.size(), N, "alpha");
  const RTable reaching = inc_fraction_reaching(absorbed);
  AbsorpAnalyticFn f;
  f.A1 = RTable(1, N);
  f.A2 = RTable(1, N);
  f.A3 = CTable(1, N);
  f.a1 = RTable(1, N);
  f.a3 = RTable(1, N);
  f.d = {d};
  for (std::size_t j = 0; j < N; ++j) {
    f.a1(0, j) = alpha[j];
    f.A2(0, j) = alpha[j] * reaching(layer, j);
  }
  return f;
}

RTable inc_position_resolved(std::span<const std::size_t> layer, std::span<const double> dist,
                             const IncTmmResult& data, std::span<const std::string> c_list, const RTable& alphas,
                             double zero_threshold) {
  const std::size_t L = data.num_layers, N = data.num_entries(), P = layer.size();
  require_size(dist.size(), P, "dist");
  require_size(c_list.size(), L, "The coherency list");
  if (alphas.rows() != L || alphas.cols() != N)
    throw core::ValueError("alphas must have one row per medium and one column per entry");
  for (std::size_t l : layer)
    if (l >= L)
      throw core::IndexError("Medium " + std::to_string(l) + " is outside the stack of " + std::to_string(L) +
                             " media");

  const RTable absorbed = inc_absorp_in_each_layer(data);
  const RTable reaching = inc_fraction_reaching(absorbed);
  std::vector<std::size_t> media(layer.begin(), layer.end());
  std::sort(media.begin(), media.end());
  media.erase(std::unique(media.begin(), media.end()), media.end());

  RTable out(N, P);
  for (std::size_t l : media) {
    std::vector<std::size_t> at;
    std::vector<double> z;
    for (std::size_t k = 0; k < P; ++k)
      if (layer[k] == l) {
        at.push_back(k);
        z.push_back(dist[k]);
      }
    RTable values;
    if (c_list[l] == "c") {
      values = inc_find_absorp_analytic_fn(l, data).run(z);
    } else {
      std::vector<double> alpha_m(N), z_m(z.size());
      for (std::size_t j = 0; j < N; ++j) alpha_m[j] = alphas(l, j) * 1e9;
      for (std::size_t k = 0; k < z.size(); ++k) z_m[k] = z[k] * 1e-9;
      values = beer_lambert(alpha_m, reaching.row(l), z_m, absorbed.row(l));
    }
    for (std::size_t j = 0; j < N; ++j) {
      // Media that (almost) no light reaches get no profile.
      const bool dark = reaching(l, j) < zero_threshold;
      for (std::size_t k = 0; k < at.size(); ++k) out(j, at[k]) = dark ? 0.0 : values(j, k);
    }
  }
  return out;
}

RTable beer_lambert(std::span<const double> alphas, std::span<const double> fraction, std::span<const double> dist,
                    std::span<const double> A_total) {
  const std::size_t N = alphas.size(), P = dist.size();
  require_size(fraction.size(), N, "fraction");
  require_size(A_total.size(), N, "A_total");
  RTable out(N, P);
  if (P == 0) return out;
  double deepest = dist[0];
  for (double z : dist) deepest = (std::isnan(z) || z > deepest) ? z : deepest;
  for (std::size_t j = 0; j < N; ++j) {
    // Normalise so that the density integrates to the layer's absorbed
    // fraction over the sampled depth range.
    const double integrated = fraction[j] * (1.0 - std::exp(-alphas[j] * deepest));
    const double scale = integrated != 0.0 ? A_total[j] / integrated : 0.0;
    for (std::size_t k = 0; k < P; ++k)
      out(j, k) = scale * fraction[j] * alphas[j] * std::exp(-alphas[j] * dist[k]) / 1e9;
  }
  return out;
}

}  // namespace lumivar::tmm
