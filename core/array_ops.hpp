// Helpers of the n-d array library with its exact end rules, so that grids,
// table look-ups and angles come out bit for bit as the array library gives them.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace core {

// `num` evenly spaced values from start to stop (stop included when `endpoint`).
// With div = num - 1 (endpoint) or num, step = (stop - start) / div and the
// values are start + i * step; when the step rounds to zero they are
// start + i / div * (stop - start) instead. With endpoint and num > 1 the last
// value is exactly stop. num 0 gives an empty grid, num 1 gives [start]
// (computed as start + 0 * (stop - start), so an infinite span gives NaN as
// the library does). ValueError for a negative num.
std::vector<double> linspace(double start, double stop, std::int64_t num, bool endpoint = true);

// Piecewise-linear interpolation of the table (xp, fp) at x; xp ascending.
//  - x below xp[0] gives `left` (default fp[0]); x above xp.back() gives
//    `right` (default fp.back()); x equal to xp.back() gives fp.back().
//  - Otherwise j is the last index with xp[j] <= x, so among equal xp values
//    the last one wins at that x; x == xp[j] gives fp[j] exactly; else
//    fp[j] + (x - xp[j]) * slope with slope = (fp[j+1] - fp[j]) / (xp[j+1] - xp[j]).
//    When that is NaN (infinite table values), the same line from the right
//    end is tried, and a flat segment gives fp[j].
//  - NaN x gives NaN, except for a table of one point, where every x that is
//    neither below nor above xp[0] (NaN included) gives fp[0], as the library does.
// ValueError for an empty table or xp and fp of different lengths. An xp
// that is not ascending gives some value of the table's range, never a fault.
double interp(double x, std::span<const double> xp, std::span<const double> fp,
              std::optional<double> left = std::nullopt, std::optional<double> right = std::nullopt);
std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
                           std::optional<double> left = std::nullopt, std::optional<double> right = std::nullopt);

// Floored remainder: the result has the sign of b (a zero result is +0.0 or
// -0.0 after b), |result| < |b|; mod(a, 0) and mod(inf, b) are NaN;
// mod(-3, inf) is inf and mod(3, -inf) is -inf, as the library computes them.
double mod(double a, double b);

enum class Side { Left, Right };

// Insertion indices into an ascending array: Left gives the first i with
// sorted[i] >= v, Right the first i with sorted[i] > v. NaN sorts after every
// number (NaN values in `sorted` stand at its end; a NaN v goes before them
// with Left and after them with Right).
std::size_t searchsorted(std::span<const double> sorted, double value, Side side = Side::Left);
std::vector<std::size_t> searchsorted(std::span<const double> sorted, std::span<const double> values,
                                      Side side = Side::Left);

// Principal complex arcsine with the branch cuts of C99 casin: the cuts run
// along the real axis beyond -1 and 1, and the sign of a zero imaginary part
// picks the side (asin(2 + 0i) = pi/2 + 1.3169...i, asin(2 - 0i) = pi/2 - 1.3169...i).
std::complex<double> complex_arcsin(std::complex<double> z);

}  // namespace core
