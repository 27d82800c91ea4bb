// Private helpers of the transfer-matrix code: the parallel loop over entries
// and shape checks.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>

#include "core/errors.hpp"
#include "lumivar_lite/threads.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"

namespace lumivar::tmm::detail {

inline constexpr double kEps = std::numeric_limits<double>::epsilon();
// Imaginary parts below this are rounding noise of a real quantity.
inline constexpr double kRealTol = 100.0 * kEps;
inline constexpr double kPi = std::numbers::pi;
inline constexpr double kGrazing = kPi / 2.0 - 1e-6;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Below this many entries a loop runs on the calling thread only; the result
// is the same either way.
inline constexpr std::size_t kSerialBelow = 2048;

inline int resolve_threads(int requested, std::size_t entries) {
  if (entries < kSerialBelow) return 1;
  return job_threads(requested);
}

// f(entry) for every entry, statically partitioned over the threads; f must
// write only what belongs to its own entry.
template <class F>
void for_entries(std::size_t count, int threads, F&& f) {
  const auto n = static_cast<std::ptrdiff_t>(count);
  const int t = resolve_threads(threads, count);
#pragma omp parallel for schedule(static) num_threads(t)
  for (std::ptrdiff_t j = 0; j < n; ++j) f(static_cast<std::size_t>(j));
}

// Complex division by Smith's method, the array library's own: scaled by
// the larger component of the divisor, so it neither overflows nor loses
// precision for large or small divisors; division by zero gives inf or NaN.
inline cd cdiv(cd a, cd b) {
  const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  const double abs_br = std::fabs(br), abs_bi = std::fabs(bi);
  if (abs_br >= abs_bi) {
    if (abs_br == 0.0 && abs_bi == 0.0) return {ar / abs_br, ai / abs_br};
    const double rat = bi / br, scl = 1.0 / (br + bi * rat);
    return {(ar + ai * rat) * scl, (ai - ar * rat) * scl};
  }
  const double rat = br / bi, scl = 1.0 / (bi + br * rat);
  return {(ar * rat + ai) * scl, (ai * rat - ar) * scl};
}

inline void require_size(std::size_t got, std::size_t want, const char* what) {
  if (got != want)
    throw core::ValueError(std::string(what) + " must have " + std::to_string(want) + " entries, not " +
                           std::to_string(got));
}

}  // namespace lumivar::tmm::detail
