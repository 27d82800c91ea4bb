// Figures of merit of I-V curves and the parameter extraction from them.
#include "Quarnel/device_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/utilities.hpp"
#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"

namespace quarnel {

namespace {

// Points of the bracketing grids around a point of interest.
constexpr std::int64_t kGridPoints = 1000;
// Rounds of diode widening before a curve that never reaches open circuit is given up.
constexpr int kMaxWideningRounds = 10;

using Span = std::span<const double>;

// Slope of the segment from point a to point b; NaN when it does not exist.
double segment_slope(const IVTable& t, std::ptrdiff_t a, std::ptrdiff_t b) {
  // The indices are signed so that a caller can pass k - 1 with k = 0 and get NaN back instead of
  // a wrapped index.
  const auto n = static_cast<std::ptrdiff_t>(t.size());
  if (a < 0 || b < 0 || a >= n || b >= n) return std::numeric_limits<double>::quiet_NaN();
  const double dv = t.V[static_cast<std::size_t>(b)] - t.V[static_cast<std::size_t>(a)];
  const double di = t.I[static_cast<std::size_t>(b)] - t.I[static_cast<std::size_t>(a)];
  // A vertical step gives plus infinity whatever the sign of the current change, even for a
  // repeated point. The envelope rejects it through the same isfinite test that catches the NaN of
  // a missing neighbour.
  if (dv == 0.0) return std::numeric_limits<double>::infinity();
  return di / dv;
}

// The envelope of the interval [V[k], V[k+1]] at the voltages `Vs`: the chord
// bounded by the straight extensions of the neighbouring segments (method 1
// from above, method 2 from below). When a slope is not finite, `fallback`.
std::vector<double> envelope(const IVTable& t, std::size_t k, Span Vs, int method, double fallback) {
  const double sL = segment_slope(t, static_cast<std::ptrdiff_t>(k) - 1, static_cast<std::ptrdiff_t>(k));
  const double sR = segment_slope(t, static_cast<std::ptrdiff_t>(k) + 1, static_cast<std::ptrdiff_t>(k) + 2);
  // The interval's own slope serves only as a test: when it is vertical the interval has no usable
  // chord, and the fallback is taken.
  const double s = segment_slope(t, static_cast<std::ptrdiff_t>(k), static_cast<std::ptrdiff_t>(k) + 1);
  if (!std::isfinite(sL) || !std::isfinite(sR) || !std::isfinite(s))
    return std::vector<double>(Vs.size(), fallback);
  const std::vector<double> mid = core::interp(Vs, t.V, t.I);
  std::vector<double> out(Vs.size());
  for (std::size_t i = 0; i < Vs.size(); ++i) {
    // The left line runs through point k and the right one through point k + 1, so each meets the
    // table at its own end of the interval.
    const double left = t.I[k] + (Vs[i] - t.V[k]) * sL;
    const double right = t.I[k + 1] + (Vs[i] - t.V[k + 1]) * sR;
    // With V = 0, 1, 2, 3, I = 0, 1, 3, 7 and k = 1, the values at 1.5 V are chord 2, left 1.5 and
    // right 1. The upper method gives min(2, 1.5) = 1.5 and the lower one max(2, 1) = 2. On such
    // an upward-bending curve the upper method therefore yields the smaller current, which means
    // more generated power, since power is counted as -V * I.
    out[i] = method == IV_INTERP_UPPER ? std::min(mid[i], std::max(left, right))
                                       : std::max(mid[i], std::min(left, right));
  }
  return out;
}

void check_method(int method) {
  if (method != IV_INTERP_LINEAR && method != IV_INTERP_UPPER && method != IV_INTERP_LOWER)
    throw core::ValueError("interpolation_method must be 0 (linear), 1 (upper bound) or 2 (lower bound), got " +
                           std::to_string(method));
}

// Order is not checked here, though the searches that follow rely on ascending values. A single
// point passes.
void check_table(const IVTable& t) {
  if (t.V.size() != t.I.size())
    throw core::ValueError("IV table rows differ in length (" + std::to_string(t.V.size()) + " voltages, " +
                           std::to_string(t.I.size()) + " currents)");
  if (t.V.empty()) throw core::ValueError("IV table is empty");
}

// Index of the last value at most x in an ascending sequence, or -1.
std::ptrdiff_t last_at_most(const std::vector<double>& xs, double x) {
  // With repeated values the last one counts: for -1, 0, 0, 2 and x = 0 the result is 2. The
  // interval starting there thus has a strictly larger upper end.
  return std::upper_bound(xs.begin(), xs.end(), x) - xs.begin() - 1;
}

// The first index of the largest value.
std::size_t first_argmax(const std::vector<double>& xs) {
  std::size_t k = 0;
  // The strict comparison keeps the earliest of equal maxima. An empty sequence would return 0, so
  // callers must pass at least one value.
  for (std::size_t i = 1; i < xs.size(); ++i)
    if (xs[i] > xs[k]) k = i;
  return k;
}

// Needs k >= 1, because the upper method reads the point before the interval. Both callers test k
// > 0 first.
double fallback_value(const IVTable& t, std::size_t k, int method) {
  return method == IV_INTERP_UPPER ? t.I[k - 1] : t.I[k];
}

double voc_of(const IVTable& t, int method) {
  check_method(method);
  check_table(t);
  // Voltage is interpolated as a function of current, so the currents must ascend for the lookup
  // at zero to work.
  double Voc = interp_(0.0, t.I, t.V);
  if (method == IV_INTERP_LINEAR) return Voc;
  const std::ptrdiff_t k = last_at_most(t.I, 0.0);
  // The envelope needs a segment on each side of the interval, hence the points k - 1 to k + 2. In
  // a table of four points only k = 1 qualifies; elsewhere the linear result stands.
  if (k > 0 && static_cast<std::size_t>(k) + 2 < t.size()) {
    const auto kk = static_cast<std::size_t>(k);
    const std::vector<double> Vs = core::linspace(t.V[kk], t.V[kk + 1], kGridPoints);
    const std::vector<double> Is = envelope(t, kk, Vs, method, fallback_value(t, kk, method));
    Voc = interp_(0.0, Is, Vs);
  }
  return Voc;
}

double isc_of(const IVTable& t, int method, std::optional<double> left_slope, std::optional<double> right_slope) {
  check_method(method);
  check_table(t);
  // Generated current is negative in the table, so the sign is turned to report Isc as positive.
  // The end slopes are handed to this linear lookup only; the envelope lookup further down stays
  // within one interval that contains 0 V.
  double Isc = -interp_(0.0, t.V, t.I, left_slope, right_slope);
  if (method == IV_INTERP_LINEAR) return Isc;
  const std::ptrdiff_t k = last_at_most(t.V, 0.0);
  if (k > 0 && static_cast<std::size_t>(k) + 2 < t.size()) {
    const auto kk = static_cast<std::size_t>(k);
    const std::vector<double> Vs = core::linspace(t.V[kk], t.V[kk + 1], kGridPoints);
    const std::vector<double> Is = envelope(t, kk, Vs, method, fallback_value(t, kk, method));
    Isc = -interp_(0.0, Vs, Is);
  }
  return Isc;
}

// Steps 1 and 2 of the maximum-power search: the best point of the table, then
// the best point of a 1000-point grid over its two neighbouring intervals.
MaxPowerPoint pmax_of(const IVTable& t, int method) {
  check_method(method);
  check_table(t);
  const std::size_t n = t.size();
  std::vector<double> P(n);
  for (std::size_t i = 0; i < n; ++i) P[i] = -t.V[i] * t.I[i];
  const std::size_t k = first_argmax(P);
  // A maximum at either end has no interval on one side, so the table point itself is returned.
  // This also covers a table with one point.
  if (k == 0 || k + 1 == n) return MaxPowerPoint{P[k], t.V[k], t.I[k]};

  const std::vector<double> Vs = core::linspace(t.V[k - 1], t.V[k + 1], kGridPoints);
  std::vector<double> Is = core::interp(Vs, t.V, t.I);
  // Two adjacent intervals are bounded here, so points k - 2 to k + 2 must exist. With five points
  // only k = 2 passes; otherwise the linear samples already in Is are used.
  if (method != IV_INTERP_LINEAR && k >= 2 && k + 2 < n) {
    // Split at V[k]: the lower half takes the envelope of [V[k-1], V[k]], the upper
    // half that of [V[k], V[k+1]].
    const std::size_t split = static_cast<std::size_t>(
        std::upper_bound(Vs.begin(), Vs.end(), t.V[k]) - Vs.begin());
    const Span lower(Vs.data(), split), upper(Vs.data() + split, Vs.size() - split);
    const bool up = method == IV_INTERP_UPPER;
    // The fallback is the current at the left end of the interval for the upper method and at the
    // right end for the lower one. With ascending currents these are the smallest and largest of
    // the interval, so at positive voltage they bracket the power.
    const std::vector<double> lo = envelope(t, k - 1, lower, method, up ? t.I[k - 1] : t.I[k]);
    const std::vector<double> hi = envelope(t, k, upper, method, up ? t.I[k] : t.I[k + 1]);
    std::copy(lo.begin(), lo.end(), Is.begin());
    std::copy(hi.begin(), hi.end(), Is.begin() + static_cast<std::ptrdiff_t>(split));
  }
  std::vector<double> Ps(Vs.size());
  for (std::size_t i = 0; i < Vs.size(); ++i) Ps[i] = -Vs[i] * Is[i];
  const std::size_t j = first_argmax(Ps);
  return MaxPowerPoint{Ps[j], Vs[j], Is[j]};
}

// The group's curve, built when missing and widened until it reaches open circuit.
IVTable open_circuit_curve(CircuitGroup& group) {
  if (!group.IV()) group.build_IV();
  // Only the last current is tested, which relies on the curve ending at its highest current. The
  // lambda asks the group again on each call because the curve is rebuilt inside the loop.
  auto reaches_open_circuit = [&] { return group.IV() && group.IV()->size() > 0 && group.IV()->I.back() >= 0.0; };
  if (!reaches_open_circuit()) {
    const std::vector<ComponentPtr> diodes = group.findElementType(Diode::static_class());
    for (int round = 0; !reaches_open_circuit(); ++round) {
      // The limit is tested before widening, so at most ten rounds run. A group without diodes
      // stops at once, as there is nothing to change.
      if (diodes.empty() || round == kMaxWideningRounds)
        throw core::RuntimeError("The I-V curve of the " + group.class_info().qualname +
                                 " does not reach open circuit" +
                                 (diodes.empty() ? std::string(" and it has no diodes to widen")
                                                 : " after widening its diodes " + std::to_string(kMaxWideningRounds) +
                                                       " times"));
      for (const ComponentPtr& d : diodes) {
        const std::optional<double> m = d->max_I();
        if (!m) throw core::TypeError("max_I of a " + d->class_info().qualname + " is None, so it cannot be widened");
        // The tenfold limit stays on the group's diodes after the call: a max_I of 0.2 is 20 after
        // two rounds. It is also kept when a later round or diode ends in an exception.
        d->set_max_I(core::Value(*m * 10));
      }
      // Curves computed with the former limits are dropped before the rebuild, so that the new
      // limits take effect.
      group.null_all_IV();
      group.build_IV();
    }
  }
  return IVTable::from_component(group);
}

std::optional<double> area_of(const CircuitComponent& c) { return c.solver_area(); }

}  // namespace

// ------------------------------------------------------------------ tables

IVTable IVTable::from_ndarray(const core::NDArray& table) {
  if (table.ndim() != 2 || table.shape()[0] != 2) throw core::ValueError("IV_table must be shape (2, N)");
  if (table.dtype() == core::DType::Complex128) throw core::TypeError("IV_table must hold real numbers");
  const core::NDArray d = table.astype(core::DType::Float64);
  const std::vector<double>& xs = d.f64();
  const std::size_t n = table.shape()[1];
  IVTable t;
  // The rows lie one after the other in the flat data: the first n values are voltages, the next n
  // currents. A 2 x 0 array passes here and is refused later by check_table.
  t.V.assign(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(n));
  t.I.assign(xs.begin() + static_cast<std::ptrdiff_t>(n), xs.end());
  return t;
}

IVTable IVTable::from_value(const core::Value& table) {
  if (table.is_array()) return from_ndarray(*table.as_array());
  if (table.is_list() || table.is_tuple()) {
    const auto& rows = table.is_list() ? table.as_list()->items : table.as_tuple()->items;
    if (rows.size() != 2) throw core::ValueError("IV_table must be shape (2, N)");
    IVTable t;
    t.V = circuit_detail::to_doubles(rows[0], "IV_table voltages");
    t.I = circuit_detail::to_doubles(rows[1], "IV_table currents");
    if (t.V.size() != t.I.size()) throw core::ValueError("IV_table must be shape (2, N)");
    return t;
  }
  throw core::TypeError("an I-V table must be a 2 x N array, got " + table.type_name());
}

IVTable IVTable::from_component(const CircuitComponent& component) {
  const auto& c = component.IV();
  if (!c) throw core::ValueError("The " + component.class_info().qualname + " has no I-V curve");
  // The points are copied out, so a table taken earlier does not follow a later rebuild or
  // refinement of the component's curve.
  return IVTable{c->V.to_vector(), c->I.to_vector()};
}

core::NDArray IVTable::to_ndarray() const {
  std::vector<double> xs = V;
  xs.insert(xs.end(), I.begin(), I.end());
  return core::NDArray(std::move(xs), core::NDArray::Shape{2, V.size()});
}

// ------------------------------------------------------------------ figures of merit

double get_Voc(CircuitGroup& group, int interpolation_method) {
  // Checked before the curve is requested, so a bad method number fails without building curves or
  // widening diodes.
  check_method(interpolation_method);
  return voc_of(open_circuit_curve(group), interpolation_method);
}
double get_Voc(const IVTable& table, int interpolation_method) { return voc_of(table, interpolation_method); }
double get_Voc(const core::NDArray& table, int interpolation_method) {
  return voc_of(IVTable::from_ndarray(table), interpolation_method);
}

double get_Isc(CircuitGroup& group, int interpolation_method) {
  check_method(interpolation_method);
  // Short circuit does not need the curve to reach open circuit, so the curve is built if missing
  // but diodes are not widened. The slopes at the curve's ends are passed on for the case where 0
  // V lies outside the table.
  if (!group.IV()) group.build_IV();
  const CurveEnds ends = group.curve_ends();
  return isc_of(IVTable::from_component(group), interpolation_method, ends.extrapolation_dI_dV[0],
                ends.extrapolation_dI_dV[1]);
}
double get_Isc(const IVTable& table, int interpolation_method) {
  return isc_of(table, interpolation_method, std::nullopt, std::nullopt);
}
double get_Isc(const core::NDArray& table, int interpolation_method) {
  return get_Isc(IVTable::from_ndarray(table), interpolation_method);
}

double get_Jsc(CircuitGroup& group) {
  const double Isc = get_Isc(group);
  const std::optional<double> area = area_of(group);
  // A group without an area yields its total current unchanged.
  return area ? Isc / *area : Isc;
}

MaxPowerPoint get_Pmax_point(CircuitGroup& group, bool refine_IV, int interpolation_method) {
  check_method(interpolation_method);
  // The first estimate comes from the unrefined curve and supplies the voltage around which the
  // refinement below is made.
  MaxPowerPoint mp = pmax_of(open_circuit_curve(group), interpolation_method);
  if (refine_IV && !group.refined_IV()) {
    // The refinement works on the group's job heap, which can be absent even when a curve exists;
    // building the curve again supplies it.
    if (!group.job_heap()) group.build_IV();
    group.set_operating_point(mp.Vmp, std::nullopt, true);
    // The first estimate was read from a copy, so the table must be taken again to see the refined
    // points.
    mp = pmax_of(IVTable::from_component(group), interpolation_method);
  }
  // The query leaves its mark: the point found is stored in the group as the solver's operating
  // point, whether or not a refinement took place.
  group.set_solver_operating_point(OperatingPoint{mp.Vmp, mp.Imp});
  return mp;
}
MaxPowerPoint get_Pmax_point(const IVTable& table, int interpolation_method) {
  return pmax_of(table, interpolation_method);
}
MaxPowerPoint get_Pmax_point(const core::NDArray& table, int interpolation_method) {
  return pmax_of(IVTable::from_ndarray(table), interpolation_method);
}
double get_Pmax(CircuitGroup& group, bool refine_IV, int interpolation_method) {
  return get_Pmax_point(group, refine_IV, interpolation_method).Pmax;
}
double get_Pmax(const IVTable& table, int interpolation_method) { return pmax_of(table, interpolation_method).Pmax; }
double get_Pmax(const core::NDArray& table, int interpolation_method) {
  return get_Pmax_point(table, interpolation_method).Pmax;
}

double get_Eff(CircuitGroup& group) {
  const double Pmax = get_Pmax(group);
  const std::optional<double> area = area_of(group);
  // A Pmax of 2.5 with an area of 100 gives 0.25. Without an area the plain Pmax is returned, and
  // the factor 10 is not applied either.
  return area ? Pmax * 10 / *area : Pmax;
}

double get_FF(CircuitGroup& group, int interpolation_method) {
  // Pmax is asked for first because it may refine and widen the group's curve; Isc and Voc are
  // then read from that same improved curve. For example, 0.021 / (0.04 * 0.7) gives 0.75.
  const double Pmax = get_Pmax(group, true, interpolation_method);
  const double Isc = get_Isc(group, interpolation_method);
  const double Voc = get_Voc(group, interpolation_method);
  return Pmax / (Isc * Voc);
}
double get_FF(const IVTable& table, int interpolation_method) {
  // A bare table cannot be refined, so the three values come from the points as given, with the
  // same interpolation method.
  const double Pmax = get_Pmax(table, interpolation_method);
  const double Isc = get_Isc(table, interpolation_method);
  const double Voc = get_Voc(table, interpolation_method);
  return Pmax / (Isc * Voc);
}
double get_FF(const core::NDArray& table, int interpolation_method) {
  return get_FF(IVTable::from_ndarray(table), interpolation_method);
}

// ------------------------------------------------------------------ parameter extraction

double Rs_extraction_two_light_IVs(const IVTable& one_sun, const IVTable& half_sun) {
  check_table(one_sun);
  check_table(half_sun);
  // The minus sign returns to the table's convention, in which the light current is negative.
  const double Ia0 = -get_Isc(one_sun);
  const double Ib0 = -get_Isc(half_sun);
  const MaxPowerPoint mp = get_Pmax_point(one_sun);
  // Both curves are compared at the same current distance above their own short-circuit current,
  // where the junction voltage is taken to be equal. What voltage difference remains comes from
  // the series resistance.
  const double dI = mp.Imp - Ia0;
  std::vector<double> offsets(half_sun.I.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = half_sun.I[i] - Ib0;
  const double Vb = core::interp(dI, offsets, half_sun.V);
  // With Ia0 = -0.040, Ib0 = -0.020, Vmp = 0.60 and Vb = 0.62 the result is -0.02 / -0.02 = 1. The
  // two curves must differ in short-circuit current, as that difference is the divisor.
  return (mp.Vmp - Vb) / (Ia0 - Ib0);
}

double Rshunt_extraction(const IVTable& table, double base_point) {
  // Must come first: the minimum below is dereferenced and needs at least one voltage.
  check_table(table);
  constexpr double kSpan = 0.1, kMinSpread = 0.01, kCap = 100000.0;
  // A base point below the table is raised to the lowest voltage, so the fit window starts where
  // there is data.
  const double base = std::max(base_point, *std::min_element(table.V.begin(), table.V.end()));
  std::vector<std::size_t> fit;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table.V[i] >= base && table.V[i] <= base + kSpan) fit.push_back(i);
  // Too few points, or points less than 0.01 V apart, would let small current errors dominate the
  // slope. The count is tested first, so front and back are not read from an empty list.
  if (fit.size() < 2 || table.V[fit.back()] - table.V[fit.front()] < kMinSpread) {
    std::optional<std::size_t> before, after;
    // No break here: the last point at or below the base is wanted, whereas the next loop stops at
    // the first one beyond the window.
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table.V[i] <= base) before = i;
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table.V[i] >= base + kSpan) {
        after = i;
        break;
      }
    if (!after)
      throw core::ValueError("Rshunt_extraction: the I-V table has no point at or above " +
                             core::format_shortest(base + kSpan) + " V to widen the fit range with");
    // `before` exists: the base is at least the lowest voltage of the table.
    if (before) fit.insert(fit.begin(), *before);
    fit.push_back(*after);
  }
  // Least-squares slope of I against V over the fit points.
  const double n = static_cast<double>(fit.size());
  double mv = 0, mi = 0;
  for (std::size_t i : fit) {
    mv += table.V[i];
    mi += table.I[i];
  }
  mv /= n;
  mi /= n;
  double sxy = 0, sxx = 0;
  for (std::size_t i : fit) {
    sxy += (table.V[i] - mv) * (table.I[i] - mi);
    sxx += (table.V[i] - mv) * (table.V[i] - mv);
  }
  // The spread is zero when the fit points share one voltage; the slope is then set to 0 and the
  // cap below applies.
  const double m = sxx > 0 ? sxy / sxx : 0.0;
  // A flat or falling line means no measurable shunt and gives the cap. A slope of 2e-4 gives
  // 5000, while 1e-6 would give 1000000 and is cut to 100000.
  const double Rshunt = m <= 0 ? kCap : 1.0 / m;
  return std::min(Rshunt, kCap);
}

}  // namespace quarnel
