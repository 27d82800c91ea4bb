// Coherent transfer-matrix method: Fresnel coefficients, Snell's law with
// complex angles, the amplitude transfer matrices of a thin-film stack with
// differential blocks, fields and absorption at any depth, and the analytic
// depth profile of the absorbed power.
#include <algorithm>
#include <cmath>

#include "core/array_ops.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_grid.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_internal.hpp"

namespace lumivar::tmm {

using detail::field_at;
using detail::for_entries;
using detail::incident_norm;
using detail::PoynAbsor;
using detail::kGrazing;
using detail::kInf;
using detail::kPi;
using detail::kRealTol;
using detail::mul;
using detail::require_size;

// The thread count is read once, on the first call, and kept for the life of the process, so a
// later change of the OpenMP setting does not alter it. The lower bound of 1 keeps the value
// usable in a num_threads clause.
int default_threads() {
  static const int threads = std::max(1, omp_get_max_threads());
  return threads;
}

// The match is exact and case-sensitive: "S", "TE" or an empty string throws. The text-based
// functions below parse once through here and then work with the enum, so the inner loops compare
// no strings.
Pol parse_pol(std::string_view pol) {
  if (pol == "s") return Pol::s;
  if (pol == "p") return Pol::p;
  throw core::ValueError("Polarization must be 's' or 'p'");
}

std::string_view pol_name(Pol pol) { return pol == Pol::s ? "s" : "p"; }

// ------------------------------------------------------------ scalars

cd interface_r(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f) {
  return fresnel_r(pol, n_i, n_f, std::cos(th_i), std::cos(th_f));
}

cd interface_t(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f) {
  return fresnel_t(pol, n_i, n_f, std::cos(th_i), std::cos(th_f));
}

// The squared amplitude becomes a power ratio through the flux normal to the interface, Re(n cos)
// for s and Re(n conj(cos)) for p. With t = 0.8 from n = 1 into n = 1.5 at normal incidence, T =
// 0.64 * 1.5 / 1 = 0.96. A real exit index with a purely imaginary cosine gives T = 0.
double T_from_t(Pol pol, cd t, cd n_i, cd n_f, cd cos_th_i, cd cos_th_f) {
  if (pol == Pol::s) return std::norm(t) * (n_f * cos_th_f).real() / (n_i * cos_th_i).real();
  return std::norm(t) * (n_f * std::conj(cos_th_f)).real() / (n_i * std::conj(cos_th_i)).real();
}

// Net power crossing the first interface as a fraction of the incident power. For a real n_i
// cos_th_i this reduces to 1 - |r|^2: r = -0.2 gives 0.8 * 1.2 = 0.96. For a complex one the
// incident and reflected waves interfere, and the result is no longer 1 - R.
double power_entering_from_r(Pol pol, cd r, cd n_i, cd cos_th_i) {
  if (pol == Pol::s) {
    const cd nc = n_i * cos_th_i;
    return (nc * (1.0 + std::conj(r)) * (1.0 - r)).real() / nc.real();
  }
  const cd nc = n_i * std::conj(cos_th_i);
  return (nc * (1.0 + r) * (1.0 - std::conj(r))).real() / nc.real();
}

double interface_R(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f) {
  cd r = interface_r(pol, n_i, n_f, th_i, th_f);
  // Light grazing along the interface is reflected completely.
  if (th_f.real() > kGrazing || th_i.real() > kGrazing) r = 1.0;
  return R_from_r(r);
}

// Light arriving at grazing incidence transmits nothing, which matches the R of 1 that interface_R
// sets. A refracted angle near pi/2 needs no override for a real n_f, because Re(n_f cos th_f) is
// then already close to zero.
double interface_T(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f) {
  cd t = interface_t(pol, n_i, n_f, th_i, th_f);
  if (th_i.real() > kGrazing) t = 0.0;
  return T_from_t(pol, t, n_i, n_f, std::cos(th_i), std::cos(th_f));
}

// ------------------------------------------------------------ arrays

namespace {

// The element-wise functions do not broadcast: a single value is not stretched over an array, and
// a length mismatch throws before any element is read. Empty inputs of equal length pass and give
// empty results.
void require_same(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes)
    if (s != n) throw core::ValueError("Element-wise arguments must have one value per entry");
}

template <class F>
std::vector<double> map_real(std::size_t n, F&& f) {
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = f(j);
  return out;
}

// Dropping a rounding-sized imaginary part matters for arguments beyond 1, which lie on the branch
// cut of arcsin: the sign of that tiny part would otherwise pick the side of the cut. The result
// can still be complex, since a real argument above 1 has no real angle.
inline cd snell_angle(cd arg, bool make_real) {
  return core::complex_arcsin(make_real ? cd(arg.real(), 0.0) : arg);
}

}  // namespace

std::vector<Mat2> make_2x2_array(std::span<const cd> a, std::span<const cd> b, std::span<const cd> c,
                                 std::span<const cd> d) {
  require_same(a.size(), {b.size(), c.size(), d.size()});
  std::vector<Mat2> out(a.size());
  for (std::size_t j = 0; j < a.size(); ++j) out[j] = {a[j], b[j], c[j], d[j]};
  return out;
}

// From n = 1 at 30 degrees into n = 1.5 the argument is 0.5 / 1.5 = 0.333, so the angle is about
// 19.5 degrees. The decision to make arguments real is taken for the whole call: one entry with a
// significant imaginary part leaves the others complex too, so an entry's result can depend on its
// neighbours.
std::vector<cd> snell(std::span<const cd> n_1, std::span<const cd> n_2, std::span<const cd> th_1) {
  require_same(n_1.size(), {n_2.size(), th_1.size()});
  std::vector<cd> arg(n_1.size());
  bool make_real = true;
  for (std::size_t j = 0; j < arg.size(); ++j) {
    arg[j] = n_1[j] * std::sin(th_1[j]) / n_2[j];
    make_real = make_real && std::abs(arg[j].imag()) < kRealTol;
  }
  for (cd& a : arg) a = snell_angle(a, make_real);
  return arg;
}

// Refraction is referred straight to medium 0, since n sin(th) is the same in every layer, so no
// error builds up from interface to interface. Row m holds the angles in medium m. The exit medium
// gets the plain arcsin here, without the forward-branch choice that coh_tmm makes.
CTable list_snell(const CTable& n_list, std::span<const cd> th_0) {
  const std::size_t L = n_list.rows(), N = n_list.cols();
  if (L == 0) return {};
  require_size(th_0.size(), N, "th_0");
  CTable out(L, N);
  bool make_real = true;
  for (std::size_t j = 0; j < N; ++j) {
    const cd s0 = n_list(0, j) * std::sin(th_0[j]);
    for (std::size_t m = 0; m < L; ++m) {
      out(m, j) = s0 / n_list(m, j);
      make_real = make_real && std::abs(out(m, j).imag()) < kRealTol;
    }
  }
  for (cd& a : out.data()) a = snell_angle(a, make_real);
  return out;
}

// The polarization text is checked before the lengths, and then the scalar overload is applied
// entry by entry; the other element-wise functions below follow the same pattern.
std::vector<cd> interface_r(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                            std::span<const cd> th_i, std::span<const cd> th_f) {
  const Pol p = parse_pol(pol);
  require_same(n_i.size(), {n_f.size(), th_i.size(), th_f.size()});
  std::vector<cd> out(n_i.size());
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = interface_r(p, n_i[j], n_f[j], th_i[j], th_f[j]);
  return out;
}

std::vector<cd> interface_t(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                            std::span<const cd> th_i, std::span<const cd> th_f) {
  const Pol p = parse_pol(pol);
  require_same(n_i.size(), {n_f.size(), th_i.size(), th_f.size()});
  std::vector<cd> out(n_i.size());
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = interface_t(p, n_i[j], n_f[j], th_i[j], th_f[j]);
  return out;
}

std::vector<double> R_from_r(std::span<const cd> r) {
  return map_real(r.size(), [&](std::size_t j) { return R_from_r(r[j]); });
}

std::vector<double> T_from_t(std::string_view pol, std::span<const cd> t, std::span<const cd> n_i,
                             std::span<const cd> n_f, std::span<const cd> cos_th_i, std::span<const cd> cos_th_f) {
  const Pol p = parse_pol(pol);
  require_same(t.size(), {n_i.size(), n_f.size(), cos_th_i.size(), cos_th_f.size()});
  return map_real(t.size(), [&](std::size_t j) { return T_from_t(p, t[j], n_i[j], n_f[j], cos_th_i[j], cos_th_f[j]); });
}

std::vector<double> power_entering_from_r(std::string_view pol, std::span<const cd> r, std::span<const cd> n_i,
                                          std::span<const cd> cos_th_i) {
  const Pol p = parse_pol(pol);
  require_same(r.size(), {n_i.size(), cos_th_i.size()});
  return map_real(r.size(), [&](std::size_t j) { return power_entering_from_r(p, r[j], n_i[j], cos_th_i[j]); });
}

std::vector<double> interface_R(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                                std::span<const cd> th_i, std::span<const cd> th_f) {
  const Pol p = parse_pol(pol);
  require_same(n_i.size(), {n_f.size(), th_i.size(), th_f.size()});
  return map_real(n_i.size(), [&](std::size_t j) { return interface_R(p, n_i[j], n_f[j], th_i[j], th_f[j]); });
}

std::vector<double> interface_T(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                                std::span<const cd> th_i, std::span<const cd> th_f) {
  const Pol p = parse_pol(pol);
  require_same(n_i.size(), {n_f.size(), th_i.size(), th_f.size()});
  return map_real(n_i.size(), [&](std::size_t j) { return interface_T(p, n_i[j], n_f[j], th_i[j], th_f[j]); });
}

// ------------------------------------------------------------ coh_tmm

const std::vector<std::string_view>& CohTmmResult::keys() {
  // These names leave out cos_th_list and num_blocks, which coh_tmm fills as well. The list is
  // built on the first call and shared afterwards, which is why a reference can be returned.
  static const std::vector<std::string_view> k{"r",      "t",      "R",      "T",      "power_entering",
                                               "vw_list", "kz_list", "th_list", "pol",   "n_list",
                                               "d_list",  "th_0",    "lam_vac"};
  return k;
}

namespace {

// The order of the tests matters: emptiness is checked before front() and back() are read, and a
// list holding a single inf passes the second test and is caught by the third. After this the
// caller may rely on L >= 2, so L - 2 cannot wrap around.
void check_stack(const CTable& n_list, std::span<const double> d_list, std::size_t th_size,
                 std::size_t lam_size) {
  if (n_list.rows() != d_list.size()) throw core::ValueError("Problem with n_list or d_list!");
  if (d_list.empty() || d_list.front() != kInf || d_list.back() != kInf)
    throw core::ValueError("d_list must start and end with inf!");
  if (d_list.size() < 2) throw core::ValueError("A stack needs an incidence and an exit medium");
  require_size(th_size, n_list.cols(), "th_0");
  require_size(lam_size, n_list.cols(), "lam_vac");
}

// One variant of the stack: the baseline, one layer with a changed thickness, or one medium with
// other indices. The row pointer refers to the caller's n_list_diff, so a block must not outlive
// the call.
struct Block {
  enum Kind { base, width, nk } kind = base;
  std::size_t medium = 0;                 // the layer or medium changed
  double factor = 1.0;                    // width blocks: scale of the wavenumber
  const std::vector<cd>* row = nullptr;   // nk blocks: the alternative indices
};

// Scratch of one entry: cosines of the baseline angles, the block's indices
// and wavenumbers, L values each.
struct EntryScratch {
  cd* cos_base;  // baseline cosines
  cd* cos_th;    // the current block's cosines
  cd* n;
  cd* kz;
};
constexpr std::size_t kScratchRows = 4;

// The exit medium's wave on its forward branch (see forward_exit_branch):
// where the cosine changes sign the angle becomes pi - th.
void exit_branch(cd n, detail::AsinCos& ac) {
  // Replacing th by pi - th leaves the sine unchanged, so Snell's law still holds, while the
  // cosine takes the opposite sign. That keeps th in step with the cosine that forward_exit_branch
  // has just changed.
  if (detail::forward_exit_branch(n, ac.cos_th)) ac.th = cd(kPi, 0.0) - ac.th;
}

}  // namespace

CohTmmResult coh_tmm(std::string_view pol_text, const CTable& n_list, std::span<const double> d_list,
                     std::span<const cd> th_0, std::span<const double> lam_vac, bool detailed,
                     const WidthDifferentials& width_differentials, const NListDifferentials& n_list_diff,
                     int num_threads) {
  // Each thread treats one entry at a time, through all blocks. The results lie side by side by
  // block: entry j of block b is column b * N + j. With N = 5 and one width block there are 10
  // columns, and column 7 is entry 2 of that block.
  check_stack(n_list, d_list, th_0.size(), lam_vac.size());
  const Pol pol = parse_pol(pol_text);
  const std::size_t L = n_list.rows(), N = n_list.cols();

  // Differential blocks after the baseline.
  std::vector<Block> blocks{Block{}};
  // The width list starts at the first layer, so its item i belongs to medium i + 1. This limit
  // keeps i + 1 at or below L - 2, away from the exit medium whose thickness is infinite.
  if (width_differentials.size() > L - 2)
    throw core::ValueError("width_differentials has more entries than the stack has layers");
  if (n_list_diff.size() > L) throw core::ValueError("n_list_diff has more entries than the stack has media");
  for (std::size_t i = 0; i < width_differentials.size(); ++i) {
    // An unset item produces no block, so block numbers count the differentials that are present
    // and do not equal layer numbers. A layer of 100 nm with a change of 1e-9 m gets the factor 1
    // + 1 / 100 = 1.01.
    if (!width_differentials[i]) continue;
    // A change of thickness (metres) of layer i + 1 (nm) acts on the phase
    // through a proportionally scaled wavenumber.
    blocks.push_back({Block::width, i + 1, 1.0 + (*width_differentials[i] * 1e9) / d_list[i + 1], nullptr});
  }
  for (std::size_t m = 0; m < n_list_diff.size(); ++m) {
    if (!n_list_diff[m]) continue;
    require_size(n_list_diff[m]->size(), N, "an n_list_diff row");
    blocks.push_back({Block::nk, m, 1.0, &*n_list_diff[m]});
  }
  const std::size_t B = blocks.size(), M = B * N;

  CohTmmResult res;
  res.pol = pol;
  res.num_blocks = B;
  res.r.resize(M);
  res.t.resize(M);
  res.R.resize(M);
  res.T.resize(M);
  res.power_entering.resize(M);
  // Without `detailed` this table stays empty, and require_amplitudes later recognises that by its
  // shape. The tables start uninitialized, so the loops below must write each medium of each
  // column; a new early exit or skipped block would leave garbage behind.
  if (detailed) res.vw_list = Table<VW>(L, M, Uninitialized{});
  res.kz_list = CTable(L, M, Uninitialized{});
  res.th_list = CTable(L, M, Uninitialized{});
  res.cos_th_list = CTable(L, M, Uninitialized{});
  res.n_list = CTable(L, M, Uninitialized{});
  res.d_list.assign(d_list.begin(), d_list.end());
  res.th_0.resize(M);
  res.lam_vac.resize(M);

  // The number of threads is judged by N and not by M, because the parallel loops run over
  // baseline entries and one iteration covers its entry in all blocks.
  const int threads = detail::resolve_threads(num_threads, N);
  const auto n_entries = static_cast<std::ptrdiff_t>(N);

  // An n/k block is the stack with one medium's index replaced: its angles
  // follow Snell's law with that index, made real by the same whole-array
  // rule applied to the block's own arguments.
  std::vector<char> block_real(B, 1);
  // The rule has to be settled over all entries of a block before any of its angles is computed,
  // hence this separate pass. If medium 0 is the one replaced, n_of(0) changes s0 and with it the
  // argument in each medium. The formula must stay the same as the one in the stack loop below.
  for (std::size_t b = 0; b < B; ++b) {
    if (blocks[b].kind != Block::nk) continue;
    const std::size_t jm = blocks[b].medium;
    bool all_real = true;
    for (std::size_t j = 0; j < N && all_real; ++j) {
      auto n_of = [&](std::size_t m) { return m == jm ? (*blocks[b].row)[j] : n_list(m, j); };
      const cd s0 = n_of(0) * std::sin(th_0[j]);
      for (std::size_t m = 0; m < L; ++m) all_real = all_real && std::abs(detail::cdiv(s0, n_of(m)).imag()) < kRealTol;
    }
    block_real[b] = all_real;
  }

  const double two_pi = 2.0 * kPi;
  const double* d = res.d_list.data();

  // One parallel region: the Snell arguments of every entry first, then,
  // with the whole-array rule known, every entry's stack.
  bool make_real = true, n0_real = true;
#pragma omp parallel num_threads(threads)
  {
    // Snell's law. The arguments n_0 sin(th_0) / n_m are parked in th_list;
    // they are made real when all of them (every medium, every entry) are
    // real up to rounding. The incidence medium must be lossless: n_0
    // sin(th_0), the conserved tangential wavenumber, has to be real.
#pragma omp for schedule(static) reduction(&& : make_real, n0_real)
    for (std::ptrdiff_t jj = 0; jj < n_entries; ++jj) {
      const auto j = static_cast<std::size_t>(jj);
      const cd s0 = n_list(0, j) * std::sin(th_0[j]);
      // Written as a negated "greater than", so a NaN does not count as a complex incidence
      // medium; the NaN runs on into the results instead of raising the error.
      n0_real = n0_real && !(std::abs(s0.imag()) > kRealTol);
      for (std::size_t m = 0; m < L; ++m) {
        const cd arg = detail::cdiv(s0, n_list(m, j));
        res.th_list(m, j) = arg;
        make_real = make_real && std::abs(arg.imag()) < kRealTol;
      }
    }

    // Declared inside the parallel region, so each thread owns its scratch rows and no entry's
    // cosines or wavenumbers are visible to another thread.
    std::vector<cd> scratch(kScratchRows * L);
    const EntryScratch s{scratch.data(), scratch.data() + L, scratch.data() + 2 * L, scratch.data() + 3 * L};
#pragma omp for schedule(static)
    // The preceding loop ends in an implicit barrier, so both reduced flags are final here. An
    // exception may not leave a parallel region, so a complex incidence medium makes this loop run
    // zero times and the error is thrown after the region.
    for (std::ptrdiff_t jj = 0; jj < (n0_real ? n_entries : 0); ++jj) {
      const auto j = static_cast<std::size_t>(jj);
      const double lam = lam_vac[j];

      for (std::size_t m = 0; m < L; ++m) {
        // The parked argument has to be read before the block loop below, because the baseline
        // block writes its angle into the same cell.
        const cd z = res.th_list(m, j);
        // The angle and its cosine together, from sqrt(1 - z) and sqrt(1 + z)
        // (principal branches, signed zeros on the cuts included); the
        // factored form keeps full precision near grazing angles.
        detail::AsinCos ac = detail::asin_and_cos(make_real ? cd(z.real(), 0.0) : z);
        if (m + 1 == L) exit_branch(n_list(m, j), ac);
        const cd th = ac.th;
        s.cos_base[m] = ac.cos_th;
        for (std::size_t b = 0; b < B; ++b) {
          // Thickness does not enter Snell's law, so width blocks share the baseline angles. An nk
          // block has its own angles, which are computed once its indices are loaded further down.
          if (blocks[b].kind == Block::nk) continue;
          res.th_list(m, b * N + j) = th;
          res.cos_th_list(m, b * N + j) = s.cos_base[m];
        }
      }

      for (std::size_t b = 0; b < B; ++b) {
        const Block& blk = blocks[b];
        const std::size_t e = b * N + j;
        res.th_0[e] = th_0[j];
        res.lam_vac[e] = lam;
        for (std::size_t m = 0; m < L; ++m) {
          s.n[m] = n_list(m, j);
          if (blk.kind == Block::nk && m == blk.medium) s.n[m] = (*blk.row)[j];
        }
        if (blk.kind == Block::nk) {
          // Recomputed with the block's own index of medium 0, because an nk block may replace the
          // incidence medium itself; the baseline value would then be wrong for the whole stack.
          const cd s0 = s.n[0] * std::sin(th_0[j]);
          for (std::size_t m = 0; m < L; ++m) {
            const cd z = detail::cdiv(s0, s.n[m]);
            detail::AsinCos ac = detail::asin_and_cos(block_real[b] ? cd(z.real(), 0.0) : z);
            if (m + 1 == L) exit_branch(s.n[m], ac);
            s.cos_th[m] = ac.cos_th;
            res.th_list(m, e) = ac.th;
            res.cos_th_list(m, e) = s.cos_th[m];
          }
        } else {
          std::copy(s.cos_base, s.cos_base + L, s.cos_th);
        }
        for (std::size_t m = 0; m < L; ++m) {
          // Normal component of the wavenumber.
          s.kz[m] = mul(two_pi * s.n[m], s.cos_th[m]) / lam;
          // The thickness list stays at the baseline, so the phase kz * d[i] comes out as for the
          // changed thickness: factor 1.01 on 100 nm acts like 101 nm. kz_list keeps the scaled
          // value, which later field calculations then use too.
          if (blk.kind == Block::width && m == blk.medium) s.kz[m] *= blk.factor;
          res.n_list(m, e) = s.n[m];
          res.kz_list(m, e) = s.kz[m];
        }

        // First column of M_0 M_1 ... M_(L-2), built from the right: u_(L-1) =
        // (1, 0), u_i = M_i u_(i+1), with
        //   M_i = (1/t_i) [[e, e r_i], [r_i/e, 1/e]]
        //       = [[e den, e num], [num/e, den/e]] / (2 n_i cos_i),
        // r_i = num / den and t_i = 2 n_i cos_i / den the Fresnel amplitudes of
        // interface i and e = exp(-i delta_i) the phase across medium i (1 for
        // medium 0).
        cd u0 = 1.0, u1 = 0.0;
        if (detailed) res.vw_list(L - 1, e) = {1.0, 0.0};
        for (std::size_t i = L - 1; i-- > 0;) {
          const cd ni = s.n[i], nf = s.n[i + 1], ci = s.cos_th[i], cf = s.cos_th[i + 1];
          // The two polarizations differ only in which index goes with which cosine. Under this
          // convention r at normal incidence has opposite signs: from n = 1 into 1.5, s gives (1 -
          // 1.5) / 2.5 = -0.2 and p gives (1.5 - 1) / 2.5 = +0.2.
          const cd x = pol == Pol::s ? mul(ni, ci) : mul(nf, ci), y = pol == Pol::s ? mul(nf, cf) : mul(ni, cf);
          const cd num = x - y, den = x + y;
          const cd inv_tn = detail::cdiv(1.0, mul(2.0 * ni, ci));
          const cd a = mul(den, u0) + mul(num, u1);
          const cd c = mul(num, u0) + mul(den, u1);
          // Medium 0 has infinite thickness, so the loop must leave before a phase is formed from
          // d[0]. For two media this is the only step: from n = 1 into 1.5 in s, u0 = 2.5 / 2 =
          // 1.25 and u1 = -0.5 / 2 = -0.25.
          if (i == 0) {
            u0 = mul(a, inv_tn);
            u1 = mul(c, inv_tn);
            break;
          }
          cd delta = s.kz[i] * d[i];
          // An opaque layer: cap the attenuation at e^100 so that the product
          // stays finite; the transmission then comes out as ~0.
          if (delta.imag() > 100.0) delta = cd(delta.real(), 100.0);
          const double grow = std::exp(delta.imag());
          const double cs = std::cos(delta.real()), sn = std::sin(delta.real());
          const cd ph(grow * cs, -grow * sn);     // exp(-i delta)
          const cd inv_ph(cs / grow, sn / grow);  // exp(+i delta)
          u0 = mul(mul(ph, a), inv_tn);
          u1 = mul(mul(inv_ph, c), inv_tn);
          // Stored before the transmitted amplitude is known, so the pair is relative to a
          // transmitted wave of 1. The loop after the stack scales it by t.
          if (detailed) res.vw_list(i, e) = {u0, u1};
        }
        // The finished column is (1/t, r/t). Continuing the example, t = 1 / 1.25 = 0.8 and r =
        // -0.25 / 1.25 = -0.2, hence R = 0.04 and T = 0.96.
        const cd t = detail::cdiv(1.0, u0);
        const cd r = detail::cdiv(u1, u0);
        res.r[e] = r;
        res.t[e] = t;
        res.R[e] = R_from_r(r);
        // The indices and cosines come from the scratch rows, so a block that replaces the
        // incidence or exit medium is normalised with its own values and not with the baseline.
        res.T[e] = T_from_t(pol, t, s.n[0], s.n[L - 1], s.cos_th[0], s.cos_th[L - 1]);
        res.power_entering[e] = power_entering_from_r(pol, r, s.n[0], s.cos_th[0]);
        if (detailed) {
          // Amplitudes for a transmitted amplitude t: the column (t, 0) carried
          // back through the stack; nothing is assigned to the incidence medium.
          for (std::size_t m = 1; m < L; ++m) {
            VW& x = res.vw_list(m, e);
            x = {mul(t, x.v), mul(t, x.w)};
          }
          res.vw_list(0, e) = {0.0, 0.0};
        }
      }
    }
  }
  if (!n0_real) throw core::ValueError("Error in n0 or th0!");
  return res;
}

namespace detail {

// Builds the same block list as coh_tmm, in the same order of baseline, widths and indices, but
// for a grid where the index depends on wavelength alone and the angle is a separate axis. A
// change to the block rules must be made in both places. The blocks point into nk_rows, whose
// storage must outlive the returned vector.
std::vector<GridBlock> grid_blocks(const GridStack& g, const WidthDifferentials& width_differentials,
                                   std::span<const std::optional<std::vector<cd>>> nk_rows) {
  const std::size_t L = g.media(), W = g.lam.size(), A = g.angles.size();
  if (g.d.size() != L) throw core::ValueError("Problem with n_list or d_list!");
  if (L < 2) throw core::ValueError("A stack needs an incidence and an exit medium");
  if (g.d.front() != kInf || g.d.back() != kInf) throw core::ValueError("d_list must start and end with inf!");
  for (const std::vector<cd>& row : g.n) require_size(row.size(), W, "an n_list row");
  if (width_differentials.size() > L - 2)
    throw core::ValueError("width_differentials has more entries than the stack has layers");
  if (nk_rows.size() > L) throw core::ValueError("n_list_diff has more entries than the stack has media");

  std::vector<GridBlock> blocks{GridBlock{}};
  for (std::size_t i = 0; i < width_differentials.size(); ++i) {
    if (!width_differentials[i]) continue;
    // A change of thickness (metres) of layer i + 1 (nm) acts on the phase
    // through a proportionally scaled wavenumber.
    GridBlock b;
    b.kind = GridBlock::width;
    b.medium = i + 1;
    b.factor = 1.0 + (*width_differentials[i] * 1e9) / g.d[i + 1];
    blocks.push_back(b);
  }
  // The sines depend on the angle alone, so they are computed once and reused for all wavelengths
  // and all nk blocks in the test below.
  std::vector<cd> sin_a(A);
  for (std::size_t a = 0; a < A; ++a) sin_a[a] = std::sin(cd(g.angles[a], 0.0));
  for (std::size_t jm = 0; jm < nk_rows.size(); ++jm) {
    if (!nk_rows[jm]) continue;
    require_size(nk_rows[jm]->size(), W, "an n_list_diff row");
    GridBlock b;
    b.kind = GridBlock::nk;
    b.medium = jm;
    b.row = &*nk_rows[jm];
    // The block's own whole-array rule for making its Snell arguments real.
    bool all_real = true;
    // The test covers the whole wavelength-angle grid of the block and stops at the first complex
    // argument, since one is enough to keep the block's arguments complex.
    for (std::size_t a = 0; a < A && all_real; ++a)
      for (std::size_t w = 0; w < W && all_real; ++w) {
        auto n_of = [&](std::size_t m) { return m == jm ? (*b.row)[w] : g.n[m][w]; };
        const cd s0 = n_of(0) * sin_a[a];
        for (std::size_t m = 0; m < L; ++m) all_real = all_real && std::abs(cdiv(s0, n_of(m)).imag()) < kRealTol;
      }
    b.made_real = all_real;
    blocks.push_back(b);
  }
  return blocks;
}

}  // namespace detail

// Sends the light through the stack from the exit side, at the angle at which the forward beam
// leaves, so n sin(th) is the same in both directions. Media in the result are counted from that
// side: with L = 4, its medium 1 is the caller's medium 2. Field amplitudes are included,
// differential blocks are not.
CohTmmResult coh_tmm_reverse(std::string_view pol, const CTable& n_list, std::span<const double> d_list,
                             std::span<const cd> th_0, std::span<const double> lam_vac, int num_threads) {
  check_stack(n_list, d_list, th_0.size(), lam_vac.size());
  const std::size_t L = n_list.rows(), N = n_list.cols();
  const std::vector<cd> th_f = snell(n_list.row(0), n_list.row(L - 1), th_0);
  CTable reversed(L, N, Uninitialized{});
  for (std::size_t m = 0; m < L; ++m)
    std::copy(n_list.row(L - 1 - m).begin(), n_list.row(L - 1 - m).end(), reversed.row(m).begin());
  std::vector<double> d_rev(d_list.rbegin(), d_list.rend());
  return coh_tmm(pol, reversed, d_rev, th_f, lam_vac, true, {}, {}, num_threads);
}

const std::vector<std::string_view>& EllipsResult::keys() {
  static const std::vector<std::string_view> k{"psi", "Delta"};
  return k;
}

// Two independent runs give r for s and p; psi is the arctangent of |r_p / r_s| and Delta the
// phase of that ratio.
EllipsResult ellips(const CTable& n_list, std::span<const double> d_list, std::span<const cd> th_0,
                    std::span<const double> lam_vac, int num_threads) {
  const CohTmmResult s = coh_tmm("s", n_list, d_list, th_0, lam_vac, false, {}, {}, num_threads);
  const CohTmmResult p = coh_tmm("p", n_list, d_list, th_0, lam_vac, false, {}, {}, num_threads);
  EllipsResult out;
  out.psi.resize(s.r.size());
  out.Delta.resize(s.r.size());
  for (std::size_t e = 0; e < s.r.size(); ++e) {
    const cd ratio = p.r[e] / s.r[e];
    out.psi[e] = std::atan(std::abs(ratio));
    // The minus sign offsets the opposite signs that r_s and r_p have at normal incidence. With
    // r_s = -0.2 and r_p = 0.2 the ratio is -1, so Delta = 0 and psi = pi/4.
    out.Delta[e] = std::arg(-ratio);
  }
  return out;
}

const std::vector<std::string_view>& UnpolarizedRT::keys() {
  static const std::vector<std::string_view> k{"R", "T"};
  return k;
}

// Unpolarized light is an equal mixture of s and p without a fixed phase between them, so the
// powers are averaged and not the amplitudes: R_s = 0.1 and R_p = 0.02 give 0.06.
UnpolarizedRT unpolarized_RT(const CTable& n_list, std::span<const double> d_list, std::span<const cd> th_0,
                             std::span<const double> lam_vac, int num_threads) {
  const CohTmmResult s = coh_tmm("s", n_list, d_list, th_0, lam_vac, false, {}, {}, num_threads);
  const CohTmmResult p = coh_tmm("p", n_list, d_list, th_0, lam_vac, false, {}, {}, num_threads);
  UnpolarizedRT out;
  out.R.resize(s.R.size());
  out.T.resize(s.T.size());
  for (std::size_t e = 0; e < s.R.size(); ++e) {
    out.R[e] = (s.R[e] + p.R[e]) / 2.0;
    out.T[e] = (s.T[e] + p.T[e]) / 2.0;
  }
  return out;
}

// ------------------------------------------------------------ fields at depth

namespace {

void require_amplitudes(const CohTmmResult& res, const char* what) {
  if (res.vw_list.rows() != res.num_media() || res.vw_list.cols() != res.num_entries())
    throw core::ValueError(std::string(what) + " needs the field amplitudes of a detailed calculation");
}

void require_medium(std::size_t layer, const CohTmmResult& res) {
  if (layer >= res.num_media())
    throw core::IndexError("Medium " + std::to_string(layer) + " is outside the stack of " +
                           std::to_string(res.num_media()) + " media");
}

// Cosine of the angle in medium m at entry e.
inline cd cos_of(const CohTmmResult& res, std::size_t m, std::size_t e) {
  // The stored cosine is preferred because it was computed together with the angle and stays
  // accurate near grazing. A result without a cosine table of matching shape still works through
  // cos(th).
  return res.cos_th_list.rows() == res.num_media() && res.cos_th_list.cols() == res.num_entries()
             ? res.cos_th_list(m, e)
             : std::cos(res.th_list(m, e));
}

}  // namespace

const std::vector<std::string_view>& PositionResolved::keys() {
  static const std::vector<std::string_view> k{"poyn", "absor"};
  return k;
}

// layer and dist are read in pairs: point k lies at depth dist[k] in medium layer[k]. The output
// has one row per entry, differential blocks included, and one column per point. Arguments are
// checked before the loop over entries starts.
PositionResolved position_resolved(std::span<const std::size_t> layer, std::span<const double> dist,
                                   const CohTmmResult& res, int num_threads) {
  require_size(dist.size(), layer.size(), "dist");
  for (std::size_t l : layer) require_medium(l, res);
  require_amplitudes(res, "position_resolved");
  const std::size_t M = res.num_entries(), P = layer.size();
  PositionResolved out{RTable(M, P, Uninitialized{}), RTable(M, P, Uninitialized{})};
  for_entries(M, num_threads, [&](std::size_t e) {
    // Fields are expressed relative to the power of the incident wave, so the normalisation uses
    // the incidence medium of the same column, whichever layer the point lies in.
    const double norm0 = incident_norm(res.pol, res.n_list(0, e), std::cos(res.th_0[e]));
    for (std::size_t k = 0; k < P; ++k) {
      const std::size_t m = layer[k];
      const VW& x = res.vw_list(m, e);
      const PoynAbsor f = field_at(res.pol, x.v, x.w, res.kz_list(m, e), res.n_list(m, e),
                                   cos_of(res, m, e), norm0, dist[k]);
      out.poyn(e, k) = f.poyn;
      out.absor(e, k) = f.absor;
    }
  });
  return out;
}

PositionResolved position_resolved(std::size_t layer, double dist, const CohTmmResult& res, int num_threads) {
  return position_resolved(std::span<const std::size_t>(&layer, 1), std::span<const double>(&dist, 1), res,
                           num_threads);
}

StructurePosition find_in_structure(std::span<const double> thicknesses, std::span<const double> dist) {
  double total = 0.0;
  for (double t : thicknesses) total += t;
  // One infinite or NaN thickness makes the sum non-finite, so this single test covers the whole
  // list. Callers holding a full d_list use find_in_structure_with_inf, which strips the two ends
  // first.
  if (!std::isfinite(total)) throw core::ValueError("This function expects finite arguments");
  // Running sums 0, d1, d1 + d2, ...: the layer is the count of sums not
  // above the distance.
  std::vector<double> starts(thicknesses.size() + 1, 0.0);
  for (std::size_t i = 0; i < thicknesses.size(); ++i) starts[i + 1] = starts[i] + thicknesses[i];
  StructurePosition out;
  out.layer.resize(dist.size());
  out.dist.resize(dist.size());
  for (std::size_t k = 0; k < dist.size(); ++k) {
    // Thicknesses 100 and 50 give the starts 0, 100, 150. Distance 120 has two starts not above
    // it, so it is layer 2 at depth 20. A point exactly on an interface belongs to the layer
    // behind it: 100 is layer 2 at depth 0. Distance 200 falls in the exit medium, 3, at depth 50.
    const std::size_t layer = core::searchsorted(starts, dist[k], core::Side::Right);
    out.layer[k] = layer;
    // In the incidence medium the depth is the signed distance from layer 1.
    out.dist[k] = layer == 0 ? dist[k] : dist[k] - starts[layer - 1];
  }
  return out;
}

// The first and last items are dropped unread. A stack without layers leaves an empty list, for
// which negative distances fall in medium 0 and the others in medium 1.
StructurePosition find_in_structure_with_inf(std::span<const double> d_list, std::span<const double> dist) {
  if (d_list.size() < 2) throw core::ValueError("d_list must start and end with inf!");
  return find_in_structure(d_list.subspan(1, d_list.size() - 2), dist);
}

// For inf, 100, 50, inf the result is -inf, 0, 100, 150. The sum turns infinite when the exit
// medium is added, but by then no start is left to write.
std::vector<double> layer_starts(std::span<const double> d_list) {
  std::vector<double> out(d_list.size());
  if (d_list.empty()) return out;
  out[0] = -kInf;
  double sum = 0.0;
  for (std::size_t m = 1; m < d_list.size(); ++m) {
    out[m] = sum;
    sum += d_list[m];
  }
  return out;
}

RTable absorp_in_each_layer(const CohTmmResult& res, int num_threads) {
  const std::size_t L = res.num_media(), M = res.num_entries();
  if (L < 2) throw core::ValueError("A stack needs an incidence and an exit medium");
  // Up to three media the entering power and T are enough, so a calculation without field
  // amplitudes is accepted; further layers need the Poynting vector at their front.
  if (L > 3) require_amplitudes(res, "absorp_in_each_layer");
  RTable out(L, M, Uninitialized{});
  for_entries(M, num_threads, [&](std::size_t e) {
    const double norm0 = incident_norm(res.pol, res.n_list(0, e), std::cos(res.th_0[e]));
    // Power entering every medium: 1, then what crosses into layer 1, then the
    // Poynting vector at the front of each further layer, then T.
    double prev = 1.0;
    double next = L > 2 ? res.power_entering[e] : res.T[e];
    for (std::size_t m = 0; m + 1 < L; ++m) {
      // What is lost in a medium is the power entering it minus the power entering the next one.
      // With four media the flows are 1, power_entering, the Poynting vector at the front of layer
      // 2, and T. The differences telescope, so a column sums to 1 unless the clamp, which removes
      // small negative values from rounding, takes effect.
      out(m, e) = std::max(prev - next, 0.0);
      prev = next;
      // `next` already describes medium m + 1, so the flow fetched here is that of m + 2, ready
      // for the following turn. On the last turn m + 2 lies past the stack and neither branch
      // runs.
      const std::size_t following = m + 2;
      if (following == L - 1) {
        next = res.T[e];
      } else if (following < L - 1) {
        const VW& x = res.vw_list(following, e);
        next = field_at(res.pol, x.v, x.w, res.kz_list(following, e), res.n_list(following, e),
                        cos_of(res, following, e), norm0, 0.0)
                   .poyn;
      }
    }
    out(L - 1, e) = std::max(res.T[e], 0.0);
  });
  return out;
}

// ------------------------------------------------------------ analytic profile

const std::vector<std::string_view>& AbsorpAnalyticFn::keys() {
  static const std::vector<std::string_view> k{"A1", "A2", "A3", "a1", "a3", "d"};
  return k;
}

AbsorpAnalyticFn& AbsorpAnalyticFn::fill_in(const CohTmmResult& res, std::size_t layer) {
  return fill_in(res, std::span<const std::size_t>(&layer, 1));
}

// Row k of the coefficients belongs to layers[k], so the row passed to run is a position in that
// list and not a medium number. Earlier contents are replaced, and the arguments are checked
// before the first table is touched.
AbsorpAnalyticFn& AbsorpAnalyticFn::fill_in(const CohTmmResult& res, std::span<const std::size_t> layers) {
  for (std::size_t l : layers) require_medium(l, res);
  require_amplitudes(res, "fill_in");
  const std::size_t K = layers.size(), M = res.num_entries();
  A1 = RTable(K, M, Uninitialized{});
  A2 = RTable(K, M, Uninitialized{});
  A3 = CTable(K, M, Uninitialized{});
  a1 = RTable(K, M, Uninitialized{});
  a3 = RTable(K, M, Uninitialized{});
  d.resize(K);
  for (std::size_t k = 0; k < K; ++k) d[k] = res.d_list[layers[k]];
  const Pol pol = res.pol;
  for_entries(M, 0, [&](std::size_t e) {
    const double norm0 = incident_norm(pol, res.n_list(0, e), std::cos(res.th_0[e]));
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t m = layers[k];
      double c[6];
      // The six outputs are A1, A2, the real and imaginary parts of A3, then the exponents a1 and
      // a3. The normalisation is passed as a reciprocal, so the profile is relative to the
      // incident power.
      detail::profile_coefficients(pol, res.vw_list(m, e).v, res.vw_list(m, e).w, res.kz_list(m, e), res.n_list(m, e),
                                   cos_of(res, m, e), 1.0 / norm0, c);
      A1(k, e) = c[0];
      A2(k, e) = c[1];
      A3(k, e) = cd(c[2], c[3]);
      a1(k, e) = c[4];
      a3(k, e) = c[5];
    }
  });
  return *this;
}

namespace {
void require_row(std::size_t row, const AbsorpAnalyticFn& f) {
  if (row >= f.num_rows())
    throw core::IndexError("Row " + std::to_string(row) + " of an absorption profile with " +
                           std::to_string(f.num_rows()) + " rows");
}
}  // namespace

// Evaluates A1 exp(a1 z) + A2 exp(-a1 z) + 2 Re(A3 exp(i a3 z)), with z the depth from the front
// of the layer; at z = 0 this is A1 + A2 + 2 Re(A3). The result has one row per entry and one
// column per depth.
RTable AbsorpAnalyticFn::run(std::span<const double> z, std::size_t row) const {
  require_row(row, *this);
  const std::size_t M = num_entries(), P = z.size();
  RTable out(M, P, Uninitialized{});
  for_entries(M, 0, [&](std::size_t e) {
    const double A1e = A1(row, e), A2e = A2(row, e), a1e = a1(row, e), a3e = a3(row, e);
    const cd A3e = A3(row, e);
    for (std::size_t k = 0; k < P; ++k) {
      // The growing term is dropped where its coefficient vanishes, so that
      // 0 x inf does not turn a deep profile into NaN.
      const double grow = A1e < 1e-100 ? 0.0 : A1e * std::exp(a1e * z[k]);
      const cd osc = A3e * std::exp(cd(0.0, a3e * z[k]));
      out(e, k) = grow + A2e * std::exp(-a1e * z[k]) + 2.0 * osc.real();
    }
  });
  return out;
}

std::vector<double> AbsorpAnalyticFn::run(double z, std::size_t row) const {
  return run(std::span<const double>(&z, 1), row).to_vector();
}

// Rewrites the profile for a depth counted from the back of the layer by putting d - z in place of
// z. The two exponentials swap roles: A1 exp(a1 (d - z)) becomes the falling term with coefficient
// A1 exp(a1 d). It is needed to add profiles computed from opposite sides. The exponents keep
// their values.
AbsorpAnalyticFn& AbsorpAnalyticFn::flip() {
  for (std::size_t k = 0; k < num_rows(); ++k) {
    const double dk = d[k];
    for (std::size_t e = 0; e < num_entries(); ++e) {
      // Both old values are saved first, because each new coefficient is made from the other one.
      const double old1 = A1(k, e), old2 = A2(k, e);
      A1(k, e) = old2 == 0.0 ? 0.0 : old2 * std::exp(-a1(k, e) * dk);
      // A zero coefficient stays zero even when the exponential overflows to infinity, where the
      // plain product would be NaN.
      A2(k, e) = old1 == 0.0 ? 0.0 : old1 * std::exp(a1(k, e) * dk);
      // The substitution turns exp(i a3 z) into exp(-i a3 z); taking the conjugate restores the
      // positive exponent, and the real part that run uses is unchanged.
      A3(k, e) = std::conj(A3(k, e) * std::exp(cd(0.0, a3(k, e) * dk)));
    }
  }
  return *this;
}

// One factor per entry, applied to all rows of that entry; the exponents and thicknesses are left
// alone. A product that is NaN, such as 0 times an infinite factor, is stored as 0, so it adds
// nothing to a later sum.
AbsorpAnalyticFn& AbsorpAnalyticFn::scale(std::span<const double> factor) {
  require_size(factor.size(), num_entries(), "The scale factor");
  for (std::size_t k = 0; k < num_rows(); ++k) {
    for (std::size_t e = 0; e < num_entries(); ++e) {
      const double x1 = A1(k, e) * factor[e], x2 = A2(k, e) * factor[e];
      const cd x3 = A3(k, e) * factor[e];
      A1(k, e) = std::isnan(x1) ? 0.0 : x1;
      A2(k, e) = std::isnan(x2) ? 0.0 : x2;
      A3(k, e) = (std::isnan(x3.real()) || std::isnan(x3.imag())) ? cd(0.0) : x3;
    }
  }
  return *this;
}

// Adds coefficient by coefficient, which gives the sum of the profiles only when both share the
// same exponents. Both checks come before the first change, so a rejected call leaves this object
// as it was. The exponents and thicknesses kept are those of this object.
AbsorpAnalyticFn& AbsorpAnalyticFn::add(const AbsorpAnalyticFn& other) {
  const char* msg = "Incompatible absorption analytical functions!";
  if (other.num_rows() != num_rows() || other.num_entries() != num_entries()) throw core::ValueError(msg);
  const std::size_t count = a1.data().size();
  // The flags start as true, so without this guard two empty profiles would count as differing
  // everywhere and be rejected.
  if (count > 0) {
    // Only a pair whose exponents differ everywhere is rejected: exponents of
    // the same layer computed from the two sides agree up to rounding.
    bool all_a1_differ = true, all_a3_differ = true;
    for (std::size_t i = 0; i < count; ++i) {
      all_a1_differ = all_a1_differ && a1.data()[i] != other.a1.data()[i];
      all_a3_differ = all_a3_differ && a3.data()[i] != other.a3.data()[i];
    }
    if (all_a1_differ || all_a3_differ) throw core::ValueError(msg);
  }
  for (std::size_t i = 0; i < count; ++i) {
    A1.data()[i] += other.A1.data()[i];
    A2.data()[i] += other.A2.data()[i];
    A3.data()[i] += other.A3.data()[i];
  }
  return *this;
}

}  // namespace lumivar::tmm
