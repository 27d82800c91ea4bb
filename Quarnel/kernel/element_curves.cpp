/*
 * Turns the parameter row of one circuit element into a sampled current-voltage curve, plus the
 * data needed to continue it past its ends. build_element_curve picks the model by type number.
 * For diodes and intrinsic silicon it first lays out voltages with element_v_grid, then evaluates
 * the current at each of them, and takes the end slope from the finished points. Resistors and
 * current sources need only two points and one. A point count of 0 is the sign of failure
 * throughout, and the output arrays belong to the caller.
 */
#include "Quarnel/kernel/element_curves.hpp"

#include <cmath>
#include <vector>

#include "Quarnel/kernel/interpolation.hpp"
#include "Quarnel/kernel/kernel_storage.hpp"

namespace quarnel::kernel {

namespace {

// Values that do not depend on voltage, worked out once per call and shared by its points.
struct IntrinsicCoeffs {
  double C;    // Auger coefficient at equilibrium with Coulomb enhancement
  double ni2;  // ni squared
};

// n0 and p0 are the roots that satisfy n0 * p0 = ni2 with a difference of N, the larger one going
// to the doping type: (s + N)/2 * (s - N)/2 = (s * s - N * N)/4 = ni2.
IntrinsicCoeffs intrinsic_coeffs(double ni, double N, bool n_type) {
  const double ni2 = ni * ni;
  const double s = std::sqrt(N * N + 4.0 * ni2);
  const double n0 = n_type ? (s + N) / 2.0 : (s - N) / 2.0;
  const double p0 = n_type ? (s - N) / 2.0 : (s + N) / 2.0;
  // The enhancement falls from 14 at vanishing density to 1 at high density; the one for p0 below
  // falls from 8.5 to 1.
  const double g_eeh = 1.0 + 13.0 * (1.0 - std::tanh(std::pow(n0 / 3.3e17, 0.66)));
  const double g_ehh = 1.0 + 7.5 * (1.0 - std::tanh(std::pow(p0 / 7e17, 0.63)));
  return {2.5e-31 * g_eeh * n0 + 8.5e-32 * g_ehh * p0, ni2};
}

// Excess carrier density and n*p at voltage V.
inline void carriers(double V, double VT, double N, double ni2, double& dn, double& np) {
  // dn is the positive root of dn * (dn + N) = np, so it rises with V.
  const double e = std::exp(V / VT);
  np = ni2 * e;
  dn = (std::sqrt(4.0 * ni2 * e + N * N) - N) / 2.0;
  if (dn < 0.0) dn = 0.0;  // rounding guard: the excess density is never negative
}

// The sign follows np - ni_eff * ni_eff. As ni_eff squared is ni * ni * exp(dE / VT), the current
// crosses zero at V = dE, not at 0 V.
inline double recombination(double dn, double dE, double np, double ni, double VT, double W,
                            double factor, double C) {
  const double ni_eff = std::exp(dE / (2.0 * VT)) * ni;
  return kernel_q() * (3e-29 * std::pow(dn, 0.92) + C + 4.73e-15) * (np - ni_eff * ni_eff) * W *
         factor;
}

// Narrowing energies at ascending densities: linear inside the table, flat outside it.
inline void narrowing(const double* dn, int32_t count, double* dE) {
  // interp_curve returns without writing when the table is absent or empty, so these zeros then
  // stand as no narrowing. The zero end slopes hold the energy flat outside a table of three or
  // more rows; with two rows interp_curve ignores them and continues the line.
  for (int32_t i = 0; i < count; ++i) dE[i] = 0.0;
  interp_curve(bgn_densities(), bgn_energies(), bgn_rows(), dn, count, dE, false, INTERP_LINEAR,
               0.0, 0.0);
}

}  // namespace

// V must ascend: the densities then ascend too, which the single forward sweep through the
// narrowing table relies on. Rejected arguments or a count of 0 leave I_out untouched.
void intrinsic_si_current(const double* V, int32_t count, double ni, double VT, double N,
                          bool n_type, double W, double factor, double* I_out, bool add,
                          double* scratch_dn, double* scratch_dE, double* scratch_np) {
  if (V == nullptr || I_out == nullptr || count <= 0 || scratch_dn == nullptr ||
      scratch_dE == nullptr || scratch_np == nullptr)
    return;
  const IntrinsicCoeffs c = intrinsic_coeffs(ni, N, n_type);
  for (int32_t i = 0; i < count; ++i) carriers(V[i], VT, N, c.ni2, scratch_dn[i], scratch_np[i]);
  narrowing(scratch_dn, count, scratch_dE);
  for (int32_t i = 0; i < count; ++i) {
    const double cur =
        recombination(scratch_dn[i], scratch_dE[i], scratch_np[i], ni, VT, W, factor, c.C);
    I_out[i] = add ? I_out[i] + cur : cur;
  }
}

double intrinsic_si_current_at(double V, double ni, double VT, double N, bool n_type, double W,
                               double factor) {
  const IntrinsicCoeffs c = intrinsic_coeffs(ni, N, n_type);
  double dn = 0.0, np = 0.0, dE = 0.0;
  carriers(V, VT, N, c.ni2, dn, np);
  narrowing(&dn, 1, &dE);
  return recombination(dn, dE, np, ni, VT, W, factor, c.C);
}

namespace {

// ln(k) for the counts of the logarithmic grid points: the same values std::log gives, worked
// out once instead of once per point of every diode.
double log_of_count(int32_t k) {
  constexpr int32_t kTabled = 1024;
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards. Entry 0 is filler, since k starts at 1.
  static const std::vector<double> table = [] {
    std::vector<double> t(kTabled + 1, 0.0);
    for (int32_t j = 1; j <= kTabled; ++j) t[static_cast<std::size_t>(j)] = std::log(static_cast<double>(j));
    return t;
  }();
  return k >= 1 && k <= kTabled ? table[static_cast<std::size_t>(k)] : std::log(static_cast<double>(k));
}

}  // namespace

int32_t element_v_grid(const double* row, int32_t max_num_points, bool intrinsic, bool reverse,
                       double* V_out, int32_t capacity) {
  if (row == nullptr || V_out == nullptr) return 0;
  const double VT = row[row::VT];
  const double t = intrinsic ? 0.0 : row[row::V_SHIFT];
  const double max_I = row[row::MAX_I];
  if (!std::isfinite(t)) return 0;

  const double h = max_num_points > 0 ? static_cast<double>(max_num_points) : 100.0;
  // The number of logarithmic points grows with max_I: h = 100 and max_I = 0.05 give L = 25, hence
  // 25 points plus the 5 fixed ones.
  const double L = h / 0.2 * max_I;

  // Span above the shift at which the current reaches max_I.
  double m = 10.0;
  if (!intrinsic) {
    const double I0 = row[row::I0];
    // Inverts I0 * exp(x / (n * VT)) = max_I. Without a positive I0 the span stays at 10 V.
    if (I0 > 0.0) m = std::log(max_I / I0) * VT * row[row::N];
  } else {
    const double W = row[row::BASE_THICKNESS];
    if (W > 0.0) {
      const double N = row[row::BASE_DOPING], ni = row[row::NI];
      const bool n_type = n_type_flag(row[row::N_TYPE]);
      m = 0.7;
      // Each round assumes the current grows by a factor e per VT and shifts m accordingly; a
      // current ten times too small adds 2.3 * VT. It stops once J lies between max_I and 1.1 *
      // max_I, or keeps the last m after ten rounds. A J of zero or below makes m non-finite,
      // which the check further down turns into no logarithmic points.
      for (int round = 0; round < 10; ++round) {
        const double J = intrinsic_si_current_at(m, ni, VT, N, n_type, W, 1.0);
        if (max_I <= J && J <= 1.1 * max_I) break;
        m = m + VT * std::log(max_I / J);
      }
    }
  }

  // Number of logarithmic points. A span that is not a positive finite voltage (max_I below
  // I0, a current that never reaches max_I) gets none, so the grid never runs backwards.
  const double r_real = std::floor(L);
  int32_t r = 0;
  if (std::isfinite(m) && m > 0.0 && r_real >= 0.0) {
    // Compared as doubles before the cast, so a huge or infinite L cannot overflow int32_t.
    if (r_real + 5.0 > static_cast<double>(capacity)) return 0;
    r = static_cast<int32_t>(r_real);
  }
  // For L >= 3 the points follow ln(k) / ln(L - 1). Below that the ratio is ill-defined
  // (0/0 at L = 2, far beyond the span just above it), so the points follow ln(k) / ln(r),
  // which puts the last one exactly at the span's end; a single point sits at the end itself.
  double denom = 0.0;
  if (L >= 3.0)
    denom = std::log(L - 1.0);
  else if (r >= 2)
    denom = std::log(static_cast<double>(r));
  // k = 1 gives offset 0, so with r >= 2 the shift voltage appears twice in the grid. For L = 25
  // the last offset is m * ln(25) / ln(24), about 1.3 % past the span. r = 1 is handled apart
  // because it would divide 0 by 0.
  auto log_offset = [&](int32_t k) -> double {
    if (r == 1) return m;
    return m * log_of_count(k) / denom;
  };
  // The offsets grow with k, so testing the last one covers them all.
  if (r > 0 && !std::isfinite(log_offset(r))) r = 0;
  const int32_t count = r + 5;
  // Still needed when r is 0, where the check above may have been skipped and the five fixed
  // points may not fit.
  if (count > capacity) return 0;

  if (!reverse) {
    // The two lowest points lie beyond the 10 V cut-off of diode_current, so a diode's current is
    // exactly 0 there.
    V_out[0] = t - 11.0;
    V_out[1] = t - 10.1;
    V_out[2] = t - 1.1;
    V_out[3] = t - 1.0;
    V_out[4] = t;
    for (int32_t k = 1; k <= r; ++k) V_out[4 + k] = t + log_offset(k);
  } else {
    // Negating the voltages reverses their order, so forward index j is stored at r + 4 - j to
    // keep the grid ascending.
    V_out[r + 4] = 11.0 - t;
    V_out[r + 3] = 10.1 - t;
    V_out[r + 2] = 1.1 - t;
    V_out[r + 1] = 1.0 - t;
    V_out[r] = -t;
    for (int32_t k = 1; k <= r; ++k) V_out[r - k] = -t - log_offset(k);
  }
  return count;
}

int32_t diode_curve(const double* row, int32_t max_num_points, double* V_out, double* I_out,
                    int32_t capacity, bool reverse) {
  if (I_out == nullptr) return 0;
  const int32_t count = element_v_grid(row, max_num_points, false, reverse, V_out, capacity);
  const double I0 = row[row::I0], n = row[row::N], VT = row[row::VT], Vs = row[row::V_SHIFT];
  for (int32_t i = 0; i < count; ++i) I_out[i] = diode_current(V_out[i], I0, n, VT, Vs, reverse);
  return count;
}

int32_t resistor_curve(const double* row, double* V_out, double* I_out, int32_t capacity) {
  if (row == nullptr || V_out == nullptr || I_out == nullptr || capacity < 2) return 0;
  const double cond = row[row::COND];
  // Keeps both ends within 1 mV and 1 mA: a conductance of 4 gives 0.00025 V and 0.001 A, one of
  // 0.5 gives 0.001 V and 0.0005 A.
  const double b = cond > 1.0 ? 0.001 / cond : 0.001;
  V_out[0] = -b;
  V_out[1] = b;
  I_out[0] = -b * cond;
  I_out[1] = b * cond;
  return 2;
}

int32_t current_source_curve(const double* row, double* V_out, double* I_out, int32_t capacity) {
  if (row == nullptr || V_out == nullptr || I_out == nullptr || capacity < 1) return 0;
  V_out[0] = 0.0;
  I_out[0] = -row[row::IL];
  return 1;
}

// Steps over repeated voltages, which would divide by zero: V = 0, 0.5, 0.5 with I = 0, 1, 1 gives
// 2 from the first segment.
double last_segment_slope(const double* V, const double* I, int32_t count) {
  for (int32_t k = count - 1; k >= 1; --k) {
    const double dv = V[k] - V[k - 1];
    if (dv != 0.0) return (I[k] - I[k - 1]) / dv;
  }
  return 0.0;
}

double first_segment_slope(const double* V, const double* I, int32_t count) {
  for (int32_t k = 1; k < count; ++k) {
    const double dv = V[k] - V[k - 1];
    if (dv != 0.0) return (I[k] - I[k - 1]) / dv;
  }
  return 0.0;
}

void build_element_curve(const IVJob& job, const IntrinsicScratch& scratch) {
  uint8_t* ea = job.out_extrapolation_allowed;
  double* slope = job.out_extrapolation_dI_dV;
  uint8_t* lim = job.out_has_I_domain_limit;
  *job.out_len = 0;
  // Index 0 is the low-voltage end and index 1 the high-voltage end. These defaults are set before
  // the row is checked, so a job without parameters still has defined end data.
  ea[0] = ea[1] = 1;
  lim[0] = lim[1] = 0;
  slope[0] = slope[1] = 0.0;
  const double* row = job.params;
  if (row == nullptr) return;
  const int32_t cap = job.abs_max_num_points;

  switch (job.type_number) {
    case TYPE_CURRENT_SOURCE:
      *job.out_len = current_source_curve(row, job.out_V, job.out_I, cap);
      // The curve holds the single current -IL, so both ends limit the current range and the
      // slopes stay 0.
      lim[0] = lim[1] = 1;
      break;
    case TYPE_RESISTOR:
      *job.out_len = resistor_curve(row, job.out_V, job.out_I, cap);
      slope[0] = slope[1] = row[row::COND];
      break;
    case TYPE_FORWARD_DIODE: {
      const int32_t k = diode_curve(row, job.max_num_points, job.out_V, job.out_I, cap, false);
      *job.out_len = k;
      // The low end is flat at zero current and keeps slope 0; only the high end takes its slope
      // from the samples.
      lim[0] = 1;
      ea[1] = 0;
      if (k >= 2) slope[1] = last_segment_slope(job.out_V, job.out_I, k);
      break;
    }
    case TYPE_REVERSE_DIODE: {
      const int32_t k = diode_curve(row, job.max_num_points, job.out_V, job.out_I, cap, true);
      *job.out_len = k;
      // The mirrored grid swaps the roles of the two ends.
      lim[1] = 1;
      ea[0] = 0;
      if (k >= 2) slope[0] = first_segment_slope(job.out_V, job.out_I, k);
      break;
    }
    case TYPE_INTRINSIC_SI: {
      int32_t k = element_v_grid(row, job.max_num_points, true, false, job.out_V, cap);
      if (k > scratch.size || scratch.dn == nullptr) k = 0;  // scratch too small: no curve
      intrinsic_si_current(job.out_V, k, row[row::NI], row[row::SI_VT], row[row::BASE_DOPING],
                           n_type_flag(row[row::N_TYPE]), row[row::BASE_THICKNESS], 1.0,
                           job.out_I, false, scratch.dn, scratch.dE, scratch.np);
      *job.out_len = k;
      // Far below 0 V np vanishes and the current settles at a constant, so the low end keeps
      // slope 0.
      lim[0] = 1;
      ea[1] = 0;
      if (k >= 2) slope[1] = last_segment_slope(job.out_V, job.out_I, k);
      break;
    }
    default:
      break;  // no model for this kind: no point
  }
}

}  // namespace quarnel::kernel
