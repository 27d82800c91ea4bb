/*
 * Grids, table interpolation, floored remainder and sorted insertion on plain doubles, with the
 * rounding, NaN and end cases settled explicitly. Both interp overloads check the table, fix the
 * two end values and pass each point to interp_one, which finds its segment by bisection. The
 * array form of searchsorted runs the scalar one per value. No state is shared between calls, and
 * the ascending order that tables need is assumed rather than checked.
 */
#include "core/array_ops.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace core {

std::vector<double> linspace(double start, double stop, std::int64_t num, bool endpoint) {
  if (num < 0) throw ValueError("Number of samples, " + std::to_string(num) + ", must be non-negative.");
  const std::size_t n = static_cast<std::size_t>(num);
  std::vector<double> y(n);
  const double div = static_cast<double>(endpoint ? num - 1 : num);
  const double delta = stop - start;
  if (div > 0) {
    const double step = delta / div;
    // A tiny span can underflow when divided: linspace(0, 5e-324, 5) has div 4 and a step of 0.
    // Scaling i / div by the span first still gives 5e-324 at i = 3. Equal ends also come here and
    // yield start throughout.
    if (step == 0) {
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) / div * delta + start;
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) * step + start;
    }
  } else {
    // No step is defined for zero or one point with the end included.
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) * delta + start;
  }
  // Rounding in (n - 1) * step + start can miss stop by a last digit, so the end is stored
  // outright.
  if (endpoint && num > 1) y[n - 1] = stop;
  return y;
}

namespace {

void check_table(std::span<const double> xp, std::span<const double> fp) {
  if (xp.empty()) throw ValueError("array of sample points is empty");
  if (xp.size() != fp.size()) throw ValueError("fp and xp are not of the same length.");
}

// Last index j with xp[j] <= x, for x with xp[0] <= x <= xp.back(). Plain
// bisection: stays inside the table whatever the order of xp.
std::size_t last_not_above(std::span<const double> xp, double x) {
  std::size_t lo = 0, hi = xp.size();  // answer in [lo, hi)
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (x >= xp[mid])
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

double interp_one(double x, std::span<const double> xp, std::span<const double> fp, double left, double right) {
  const std::size_t n = xp.size();
  // Has to precede the NaN test: NaN fails both comparisons and so reaches fp[0].
  if (n == 1) return x < xp[0] ? left : (x > xp[0] ? right : fp[0]);
  if (std::isnan(x)) return x;
  if (x < xp[0]) return left;
  if (x > xp[n - 1]) return right;
  const std::size_t j = last_not_above(xp, x);
  // Only x equal to the last sample gets here in an ascending table; going on would read j + 1
  // past the end.
  if (j == n - 1) return fp[j];
  if (xp[j] == x) return fp[j];  // exact hit, no arithmetic with a possibly infinite slope
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double y = slope * (x - xp[j]) + fp[j];
  // With fp = {inf, 5} over xp = {0, 1}, x = 0.5 gives -inf + inf = NaN from the left, but inf
  // from the right end.
  if (std::isnan(y)) {
    y = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(y) && fp[j] == fp[j + 1]) y = fp[j];
  }
  return y;
}

}  // namespace

double interp(double x, std::span<const double> xp, std::span<const double> fp, std::optional<double> left,
              std::optional<double> right) {
  check_table(xp, fp);
  return interp_one(x, xp, fp, left.value_or(fp.front()), right.value_or(fp.back()));
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
                           std::optional<double> left, std::optional<double> right) {
  check_table(xp, fp);
  const double l = left.value_or(fp.front()), r = right.value_or(fp.back());
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = interp_one(x[i], xp, fp, l, r);
  return out;
}

double mod(double a, double b) {
  double m = std::fmod(a, b);
  if (b == 0) return m;  // NaN
  if (m != 0) {
    // fmod takes the sign of a, so one shift by b moves the result over: mod(-7, 3) goes from -1
    // to 2.
    if ((b < 0) != (m < 0)) m += b;
  } else {
    m = std::copysign(0.0, b);
  }
  return m;
}

namespace {
// Ascending order with NaN after every number.
bool nan_last_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
}  // namespace

std::size_t searchsorted(std::span<const double> sorted, double value, Side side) {
  std::size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // In {1, 2, 2, 3} the value 2 gives index 1 with Left and 3 with Right, because Right also
    // steps over equal elements.
    const bool go_right = side == Side::Left ? nan_last_less(sorted[mid], value) : !nan_last_less(value, sorted[mid]);
    if (go_right)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::vector<std::size_t> searchsorted(std::span<const double> sorted, std::span<const double> values, Side side) {
  std::vector<std::size_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = searchsorted(sorted, values[i], side);
  return out;
}

std::complex<double> complex_arcsin(std::complex<double> z) { return std::asin(z); }

}  // namespace core
