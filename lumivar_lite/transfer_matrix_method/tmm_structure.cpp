/*
 * Runs a layer stack through the transfer-matrix solvers for a grid of angles and wavelengths and
 * gathers reflectance, transmittance, absorptance and, on request, a depth profile into one
 * result. Profile requests are checked first, then the grid is laid out as flat entries. Polarised
 * coherent runs take a one-pass route that fills the result directly; the rest go through
 * per-medium tables, and unpolarised light is the mean of an s and a p run. Those solver results
 * stay in local optionals because the profile step reads them again. Wavelengths and depth spacing
 * arrive in metres and are converted to nanometres, the unit of the widths.
 */
#include "lumivar_lite/transfer_matrix_method/tmm_structure.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/errors.hpp"
#include "lumivar_lite/threads.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_grid.hpp"

namespace lumivar {

namespace {

int thread_count(int requested) { return job_threads(requested); }

// Inner rows (media 1 .. L-2) of a medium x entry table, as entries x layers.
tmm::RTable inner_rows_transposed(const tmm::RTable& per_medium, int T) {
  const std::size_t L = per_medium.rows(), N = per_medium.cols();
  // With fewer than two media there are no inner rows; without this check the unsigned L - 2 would
  // wrap round to a huge count.
  const std::size_t n = L >= 2 ? L - 2 : 0;
  tmm::RTable out(N, n, tmm::Uninitialized{});
  const double* src = per_medium.data().data();
  double* dst = out.data().data();
  const auto NN = static_cast<std::ptrdiff_t>(N);
#pragma omp parallel for num_threads(T) schedule(static)
  // Each thread writes whole output rows of its own entries, so no two threads share a cell. With
  // L = 4 and N = 3, layer index 1 of entry 1 goes from src[2 * 3 + 1] = src[7] to dst[1 * 2 + 1]
  // = dst[3].
  for (std::ptrdiff_t e = 0; e < NN; ++e)
    for (std::size_t l = 0; l < n; ++l) dst[static_cast<std::size_t>(e) * n + l] = src[(l + 1) * N + static_cast<std::size_t>(e)];
  return out;
}

// Mean of two medium x entry tables.
tmm::RTable mean_of(const tmm::RTable& a, const tmm::RTable& b, int T) {
  // Both tables must have the same shape: the loop takes its length from a alone and reads b
  // through a raw pointer.
  tmm::RTable out(a.rows(), a.cols(), tmm::Uninitialized{});
  const double* x = a.data().data();
  const double* y = b.data().data();
  double* o = out.data().data();
  const auto n = static_cast<std::ptrdiff_t>(out.size());
#pragma omp parallel for num_threads(T) schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = 0.5 * (x[i] + y[i]);
  return out;
}

// Incoherent runs: A = max(1 - R - T, 0); the inner rows of the per-medium
// fractions are rescaled to sum to A wherever their sum is not 0.
void rescale_inner(tmm::RTable& per_medium, std::vector<double>& A, const std::vector<double>& R,
                   const std::vector<double>& Tr, int T) {
  const std::size_t L = per_medium.rows(), N = per_medium.cols();
  A.resize(N);
  double* p = per_medium.data().data();
  const auto NN = static_cast<std::ptrdiff_t>(N);
#pragma omp parallel for num_threads(T) schedule(static)
  // Each entry is one column of the table, so the threads work on separate columns and can rescale
  // in place.
  for (std::ptrdiff_t ee = 0; ee < NN; ++ee) {
    const auto e = static_cast<std::size_t>(ee);
    A[e] = std::max(1.0 - R[e] - Tr[e], 0.0);
    double sum = 0.0;
    for (std::size_t m = 1; m + 1 < L; ++m) sum += p[m * N + e];
    // Skipping a zero sum avoids 0 / 0. With R = 0.3 and T = 0.2, A is 0.5; inner fractions 0.3
    // and 0.1 sum to 0.4 and become 0.375 and 0.125. The first and last medium keep their values.
    if (sum != 0.0)
      for (std::size_t m = 1; m + 1 < L; ++m) p[m * N + e] = p[m * N + e] * A[e] / sum;
  }
}

// A NaN stays NaN: std::max returns its first argument when the comparison is false, so failed
// entries are not hidden as zeros.
void clamp_negative(tmm::RTable& t) {
  for (double& v : t.data()) v = std::max(v, 0.0);
}

}  // namespace

// The flag given here replaces the one stored in the stack, so both copies agree from the start.
// The layer widths are summed in nanometres and the total is then turned into metres.
tmm_structure::tmm_structure(OptiStack stack, bool no_back_reflection_)
    : layer_stack(std::move(stack)), no_back_reflection(no_back_reflection_) {
  layer_stack.no_back_reflection = no_back_reflection;
  for (double w : layer_stack.widths) width += w;
  width /= 1e9;
}

// OptiStack takes the transmission medium before the incidence medium, the reverse of this
// parameter list; swapping the two would turn the stack's surroundings round.
tmm_structure::tmm_structure(const std::vector<core::Value>& layers, core::Value incidence, core::Value transmission,
                             bool no_back_reflection_)
    : tmm_structure(OptiStack(layers, no_back_reflection_, std::move(transmission), std::move(incidence)),
                    no_back_reflection_) {}

void tmm_structure::set_widths(const std::vector<double>& widths_nm) { layer_stack.set_widths(widths_nm); }

tmm::CoherencyList tmm_structure::build_coh_list(const TmmRunOptions& options) const {
  return extend_coherency_list(options.coherency_list, layer_stack.num_layers, no_back_reflection,
                               "Error: The coherency list (passed in the options) must have as many elements (now ");
}

TmmStructureResult tmm_structure::calculate_profile(const TmmRunOptions& options,
                                                    const std::vector<std::size_t>& profile_layers) {
  return calculate(options, true, profile_layers);
}

namespace {

// A coherent polarised run in one pass over the angle x wavelength grid:
// the same R, T, absorptance per layer, profile coefficients and depth
// profile as coh_tmm followed by absorp_in_each_layer, fill_in and
// position_resolved on the flat layout, without the per-medium tables.
TmmStructureResult calculate_coherent(const TmmRunOptions& options, const StackIndices& indices,
                                      const std::vector<double>& d_list, bool profile,
                                      const std::vector<std::size_t>& prof_layers, const std::vector<double>& depths,
                                      const tmm::WidthDifferentials& width_differentials) {
  const tmm::Pol pol = tmm::parse_pol(options.pol);
  const std::size_t W = options.wavelength.size(), NA = options.thetas_in.size(), N = NA * W;
  const std::size_t L = indices.baseline.size();
  std::vector<double> wl_nm(W);
  for (std::size_t w = 0; w < W; ++w) wl_nm[w] = options.wavelength[w] * 1e9;

  // The wavelengths are given in nanometres to match d_list, since only the ratio of thickness to
  // wavelength enters the phase.
  const tmm::detail::GridStack g{indices.baseline, d_list, options.thetas_in, wl_nm};
  std::span<const std::optional<std::vector<cd>>> nk_rows;
  // The span only borrows from indices.diff, so indices must outlive the grid run. It stays empty
  // without nk differentials and is cut to at most one row per medium.
  if (indices.diff) nk_rows = std::span(*indices.diff).first(std::min(indices.diff->size(), L));
  const std::vector<tmm::detail::GridBlock> blocks = tmm::detail::grid_blocks(g, width_differentials, nk_rows);
  // Every block repeats the whole angle and wavelength grid, so the result holds one group of N
  // entries per block.
  const std::size_t M = blocks.size() * N;

  // Without a profile this stays empty, which makes D zero; P is zero too, so the profile loops in
  // the callback below do nothing.
  tmm::StructurePosition where;
  if (profile) where = tmm::find_in_structure_with_inf(d_list, depths);
  const bool amplitudes = options.detailed || profile;
  const std::size_t n = L - 2, P = profile ? prof_layers.size() : 0, D = where.layer.size();

  TmmStructureResult res;
  // Everything is sized before the solver starts because the callback stores by index and never
  // grows a container. The tables tagged Uninitialized rely on the callback reaching every entry.
  res.R.resize(M);
  res.T.resize(M);
  res.A.resize(M);
  if (amplitudes) res.A_per_layer = tmm::RTable(M, n, tmm::Uninitialized{});
  if (profile) {
    res.has_profile = true;
    for (auto& t : res.profile_coeff) t = tmm::RTable(P, M, tmm::Uninitialized{});
    res.profile = tmm::RTable(M, D, tmm::Uninitialized{});
  }

  // Only one of the two polarisations is switched on. A profile also turns on the amplitudes, even
  // when the options do not ask for detail.
  tmm::detail::GridRequest q;
  q.s = pol == tmm::Pol::s;
  q.p = pol == tmm::Pol::p;
  q.amplitudes = amplitudes;
  q.layers = amplitudes;
  if (profile) {
    q.prof_media = prof_layers;
    q.depth_media = where.layer;
    q.depth_dist = where.dist;
  }
  q.num_threads = options.num_threads;
  tmm::detail::coh_grid(g, blocks, q, [&](const tmm::detail::GridEntry& x) {
    // With W = 3 and two angles, N is 6, and block 1, angle 1, wavelength 2 lands at 6 + 3 + 2 =
    // 11. Each call writes only the cells of its own e, so calls for different entries do not
    // collide.
    const std::size_t e = x.block * N + x.angle * W + x.wl;
    res.R[e] = x.R;
    res.T[e] = x.T;
    // Absorptance is what energy balance leaves over and is not clamped here, whereas the profile
    // values below are cut off at zero.
    res.A[e] = 1.0 - x.R - x.T;
    if (amplitudes)
      for (std::size_t l = 0; l < n; ++l) res.A_per_layer(e, l) = x.A_layer[l];
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t k = 0; k < 6; ++k) res.profile_coeff[k](p, e) = x.coeff[6 * p + k];
    for (std::size_t k = 0; k < D; ++k) res.profile(e, k) = std::max(x.absor[k], 0.0);
  });
  return res;
}

}  // namespace

// Width and nk differentials are handed to the coherent solvers only; incoherent runs use the
// baseline stack. The profile layers and dist are looked at only when profile is set.
TmmStructureResult tmm_structure::calculate(const TmmRunOptions& options, bool profile,
                                            const std::vector<std::size_t>& profile_layers,
                                            const std::optional<std::vector<double>>& dist,
                                            const tmm::WidthDifferentials& width_differentials,
                                            const NkDifferentials& nk_differentials) {
  const int T = thread_count(options.num_threads);
  const bool polarised = options.pol == "s" || options.pol == "p";

  tmm::CoherencyList c_list;
  if (!options.coherent) c_list = build_coh_list(options);

  // Profile layers and depths are checked before any calculation.
  std::vector<std::size_t> prof_layers = profile_layers;
  std::vector<double> depths;
  if (profile) {
    if (prof_layers.empty())
      for (std::size_t l = 1; l <= layer_stack.num_layers; ++l) prof_layers.push_back(l);
    // Layer numbers start at 1 and later serve both as medium indices and, less one, as indices
    // into the widths. A 0 would wrap round in l - 1, and a number past the end would read outside
    // the stack.
    for (std::size_t l : prof_layers)
      if (l < 1 || l > layer_stack.num_layers)
        throw core::ValueError("profile layer " + std::to_string(l) + " is not a layer of the stack (1 .. " +
                               std::to_string(layer_stack.num_layers) + ")");
    if (dist) {
      depths = *dist;
    } else {
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // spacings; the last test refuses infinity.
      if (!options.depth_spacing || !(*options.depth_spacing > 0) || !std::isfinite(*options.depth_spacing))
        throw core::ValueError("a profile without depths needs a positive depth_spacing");
      const double s = *options.depth_spacing * 1e9;
      double total = 0.0;
      std::vector<double> starts;
      for (double w : layer_stack.widths) {
        starts.push_back(total);
        total += w;
      }
      // The grid starts at the top of layer 1 and is shared by all layers. Widths of 100 and 50 nm
      // with a spacing of 40 nm give ceil(3.75) = 4 points: 0, 40, 80 and 120.
      std::vector<double> grid;
      const double count = std::ceil(total / s);
      for (double i = 0; i < count; ++i) grid.push_back(i * s);
      // Layers are half-open intervals, so a depth on an interface belongs to the layer below it
      // and is not taken twice. In the example above, layer 1 gets 0, 40 and 80, and layer 2, from
      // 100 to 150, gets 120. Depths follow the order of prof_layers.
      for (std::size_t l : prof_layers) {
        const double lo = starts[l - 1], hi = lo + layer_stack.widths[l - 1];
        for (double z : grid)
          if (z >= lo && z < hi) depths.push_back(z);
      }
    }
  }

  // Flat layout: angle-major, wavelength fastest.
  const std::size_t W = options.wavelength.size();
  const std::size_t NA = options.thetas_in.size();
  const std::size_t N = NA * W;
  std::vector<double> wl_nm(W);
  for (std::size_t w = 0; w < W; ++w) wl_nm[w] = options.wavelength[w] * 1e9;

  const StackIndices indices = layer_stack.get_indices(wl_nm, nk_differentials);
  const std::vector<double> d_list = layer_stack.get_widths();
  const std::size_t L = indices.baseline.size();

  // This has to come after the checks and the index lookup, whose results it uses, and before the
  // flat tables, which it does not need.
  if (polarised && options.coherent) return calculate_coherent(options, indices, d_list, profile, prof_layers, depths,
                                                                width_differentials);

  tmm::CTable n_list(L, N, tmm::Uninitialized{});
  std::vector<cd> th_0(N);
  std::vector<double> lam(N);
  for (std::size_t a = 0; a < NA; ++a)
    for (std::size_t w = 0; w < W; ++w) {
      // With W = 3, angle 1 at wavelength 2 is entry 5. The tables filled here all use this
      // numbering, so column e means the same angle and wavelength in each.
      th_0[a * W + w] = cd(options.thetas_in[a], 0.0);
      lam[a * W + w] = wl_nm[w];
    }
  for (std::size_t m = 0; m < L; ++m) {
    auto row = n_list.row(m);
    // The indices depend on wavelength but not on angle, so each medium's row is the same run of W
    // values repeated once per angle.
    for (std::size_t a = 0; a < NA; ++a) std::copy(indices.baseline[m].begin(), indices.baseline[m].end(), row.begin() + static_cast<std::ptrdiff_t>(a * W));
  }
  tmm::NListDifferentials n_diff;
  if (indices.diff) {
    for (const auto& d : *indices.diff) {
      // A medium without a differential still takes an empty slot, so that the position in n_diff
      // goes on matching the medium index.
      if (!d) {
        n_diff.emplace_back();
        continue;
      }
      std::vector<cd> rep(N);
      for (std::size_t a = 0; a < NA; ++a) std::copy(d->begin(), d->end(), rep.begin() + static_cast<std::ptrdiff_t>(a * W));
      n_diff.emplace_back(std::move(rep));
    }
    while (n_diff.size() > L) n_diff.pop_back();
  }

  TmmStructureResult res;
  // Kept for the profile step.
  std::optional<tmm::CohTmmResult> coh_s, coh_p;
  std::optional<tmm::IncTmmResult> inc_s, inc_p;
  tmm::RTable absorbed_s, absorbed_p;  // incoherent per-medium fractions

  if (polarised) {
    const std::string& pol = options.pol;
    if (options.coherent) {
      const bool amplitudes = options.detailed || profile;
      tmm::CohTmmResult& r = pol == "s" ? coh_s.emplace() : coh_p.emplace();
      r = tmm::coh_tmm(pol, n_list, d_list, th_0, lam, amplitudes, width_differentials, n_diff, T);
      if (r.detailed()) res.A_per_layer = inner_rows_transposed(tmm::absorp_in_each_layer(r, T), T);
      res.R = r.R;
      res.T = r.T;
      res.A.resize(res.R.size());
      for (std::size_t e = 0; e < res.R.size(); ++e) res.A[e] = 1.0 - res.R[e] - res.T[e];
    } else {
      // emplace fills the optional that belongs to this polarisation; the profile step later tells
      // which runs exist by which optionals hold a value.
      tmm::IncTmmResult& r = pol == "s" ? inc_s.emplace() : inc_p.emplace();
      r = tmm::inc_tmm(pol, n_list, d_list, c_list, th_0, lam, T);
      tmm::RTable& absorbed = pol == "s" ? absorbed_s : absorbed_p;
      absorbed = tmm::inc_absorp_in_each_layer(r, T);
      clamp_negative(absorbed);
      // The rescaling works on a copy, because the profile step derives the power reaching each
      // layer from the fractions as they were before it.
      tmm::RTable rescaled = absorbed;
      // R and T must be stored before rescale_inner, which computes the absorptance from them.
      res.R = r.R;
      res.T = r.T;
      rescale_inner(rescaled, res.A, res.R, res.T, T);
      res.A_per_layer = inner_rows_transposed(rescaled, T);
    }
  } else {
    std::vector<double> Rs, Ts, Rp, Tp;
    tmm::RTable per_medium;
    if (options.coherent) {
      // Both runs keep their amplitudes: the per-layer absorptance (and any
      // profile) is formed from them.
      coh_p = tmm::coh_tmm("p", n_list, d_list, th_0, lam, true, width_differentials, n_diff, T);
      coh_s = tmm::coh_tmm("s", n_list, d_list, th_0, lam, true, width_differentials, n_diff, T);
      per_medium = mean_of(tmm::absorp_in_each_layer(*coh_p, T), tmm::absorp_in_each_layer(*coh_s, T), T);
      Rp = coh_p->R, Tp = coh_p->T, Rs = coh_s->R, Ts = coh_s->T;
    } else {
      inc_p = tmm::inc_tmm("p", n_list, d_list, c_list, th_0, lam, T);
      inc_s = tmm::inc_tmm("s", n_list, d_list, c_list, th_0, lam, T);
      absorbed_p = tmm::inc_absorp_in_each_layer(*inc_p, T);
      absorbed_s = tmm::inc_absorp_in_each_layer(*inc_s, T);
      clamp_negative(absorbed_p);
      clamp_negative(absorbed_s);
      per_medium = mean_of(absorbed_p, absorbed_s, T);
      Rp = inc_p->R, Tp = inc_p->T, Rs = inc_s->R, Ts = inc_s->T;
      res.all_p = inc_p->power_entering_list;
      res.all_s = inc_s->power_entering_list;
    }
    // Sizes follow the solver's own result instead of N, and the profile step takes its entry
    // count from res.R in the same way.
    const std::size_t M = Rp.size();
    res.R.resize(M);
    res.T.resize(M);
    res.A.resize(M);
    for (std::size_t e = 0; e < M; ++e) {
      res.R[e] = 0.5 * (Rp[e] + Rs[e]);
      res.T[e] = 0.5 * (Tp[e] + Ts[e]);
      res.A[e] = 1.0 - res.R[e] - res.T[e];
    }
    if (!options.coherent) {
      // The clamped absorptance is only the target sum for the rescaling; res.A keeps the plain 1
      // - R - T of the averaged values.
      std::vector<double> A_clamped;
      rescale_inner(per_medium, A_clamped, res.R, res.T, T);
    }
    res.A_per_layer = inner_rows_transposed(per_medium, T);
  }

  if (!profile) return res;

  // ---------------------------------------------------------------- profile
  res.has_profile = true;
  const tmm::StructurePosition where = tmm::find_in_structure_with_inf(d_list, depths);
  const std::size_t P = prof_layers.size();
  const std::size_t M = res.R.size();
  // Built without the Uninitialized tag on purpose of the Beer-Lambert branch below, which writes
  // just two of the six coefficients and leaves the others as constructed.
  for (auto& t : res.profile_coeff) t = tmm::RTable(P, M);

  // p is the row in the result and row the one in fn. A coherent fn holds a row per profile layer,
  // so the two are equal; an incoherent fn describes a single layer and is read at row 0. The
  // complex A3 is split into two real tables.
  auto store_row = [&](std::size_t p, const tmm::AbsorpAnalyticFn& fn, std::size_t row) {
    for (std::size_t e = 0; e < M; ++e) {
      res.profile_coeff[0](p, e) = fn.A1(row, e);
      res.profile_coeff[1](p, e) = fn.A2(row, e);
      res.profile_coeff[2](p, e) = fn.A3(row, e).real();
      res.profile_coeff[3](p, e) = fn.A3(row, e).imag();
      res.profile_coeff[4](p, e) = fn.a1(row, e);
      res.profile_coeff[5](p, e) = fn.a3(row, e);
    }
  };

  if (options.coherent) {
    if (polarised) {
      const tmm::CohTmmResult& r = coh_s ? *coh_s : *coh_p;
      tmm::AbsorpAnalyticFn fn;
      fn.fill_in(r, prof_layers);
      for (std::size_t p = 0; p < P; ++p) store_row(p, fn, p);
      res.profile = tmm::position_resolved(where.layer, where.dist, r, T).absor;
    } else {
      tmm::AbsorpAnalyticFn fs, fp;
      fs.fill_in(*coh_s, prof_layers);
      fp.fill_in(*coh_p, prof_layers);
      // Adding before scaling makes the factor 0.5 apply to both polarisations, which gives their
      // mean.
      fs.add(fp);
      fs.scale(std::vector<double>(M, 0.5));
      for (std::size_t p = 0; p < P; ++p) store_row(p, fs, p);
      res.profile = mean_of(tmm::position_resolved(where.layer, where.dist, *coh_s, T).absor,
                            tmm::position_resolved(where.layer, where.dist, *coh_p, T).absor, T);
    }
  } else {
    // Absorption coefficients per nm, medium x entry.
    tmm::RTable alphas(L, N, tmm::Uninitialized{});
    // This is 4 pi k / wavelength with the wavelength in nanometres: k = 0.1 at 500 nm gives about
    // 0.0025 per nm.
    for (std::size_t m = 0; m < L; ++m)
      for (std::size_t e = 0; e < N; ++e) alphas(m, e) = 4 * std::numbers::pi * n_list(m, e).imag() / lam[e];
    std::vector<const tmm::IncTmmResult*> runs;
    std::vector<const tmm::RTable*> absorbed;
    // Both lists are filled together, so absorbed[i] always belongs to runs[i]. One run gets
    // weight 1, two runs get 0.5 each.
    if (inc_s) runs.push_back(&*inc_s), absorbed.push_back(&absorbed_s);
    if (inc_p) runs.push_back(&*inc_p), absorbed.push_back(&absorbed_p);
    const double weight = 1.0 / static_cast<double>(runs.size());
    for (std::size_t p = 0; p < P; ++p) {
      const std::size_t l = prof_layers[p];
      // c_list covers the outer media as well, so the 1-based layer number indexes it directly.
      if (c_list[l] == "c") {
        tmm::AbsorpAnalyticFn fn = tmm::inc_find_absorp_analytic_fn(l, *runs[0]);
        for (std::size_t i = 1; i < runs.size(); ++i) fn.add(tmm::inc_find_absorp_analytic_fn(l, *runs[i]));
        if (runs.size() > 1) fn.scale(std::vector<double>(M, weight));
        store_row(p, fn, 0);
      } else {
        // Beer-Lambert: a1 = alpha, A2 = alpha x the power reaching the layer.
        std::vector<double> reaching(M, 0.0);
        for (std::size_t i = 0; i < runs.size(); ++i) {
          // If 0.8 of the s power and 0.6 of the p power reach the layer, the mean is 0.7; with a1
          // = 0.002 per nm, A2 becomes 0.0014.
          const tmm::RTable frac = tmm::inc_fraction_reaching(*absorbed[i]);
          for (std::size_t e = 0; e < M; ++e) reaching[e] += weight * frac(l, e);
        }
        for (std::size_t e = 0; e < M; ++e) {
          const double a1 = alphas(l, e);
          res.profile_coeff[4](p, e) = a1;
          res.profile_coeff[1](p, e) = a1 * reaching[e];
        }
      }
    }
    tmm::RTable prof = tmm::inc_position_resolved(where.layer, where.dist, *runs[0], c_list, alphas);
    if (runs.size() > 1)
      prof = mean_of(prof, tmm::inc_position_resolved(where.layer, where.dist, *runs[1], c_list, alphas), T);
    res.profile = std::move(prof);
  }
  clamp_negative(res.profile);
  return res;
}

}  // namespace lumivar
