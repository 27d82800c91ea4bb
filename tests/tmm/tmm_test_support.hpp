// Small builders for transfer-matrix tests: stacks on the flat entry axis.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"

namespace tmm_test {

using namespace lumivar::tmm;
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kPi = std::numbers::pi;

struct Stack {
  CTable n;                 // medium x entry
  std::vector<double> d;    // per medium
  std::vector<cd> th;       // per entry
  std::vector<double> lam;  // per entry
};

// Media of constant index; entries are angle-major, wavelength fastest.
inline Stack make_stack(const std::vector<cd>& indices, const std::vector<double>& d,
                        const std::vector<double>& angles, const std::vector<double>& lams) {
  Stack s;
  const std::size_t N = angles.size() * lams.size();
  s.n = CTable(indices.size(), N);
  s.d = d;
  for (std::size_t a = 0; a < angles.size(); ++a)
    for (std::size_t w = 0; w < lams.size(); ++w) {
      s.th.push_back(angles[a]);
      s.lam.push_back(lams[w]);
      for (std::size_t m = 0; m < indices.size(); ++m) s.n(m, a * lams.size() + w) = indices[m];
    }
  return s;
}

// A random absorbing stack of `layers` films whose indices vary per entry
// (lossless incidence medium, absorbing substrate).
inline Stack random_stack(std::size_t layers, std::size_t entries, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> re(1.2, 4.0), im(0.0, 0.8), thick(5.0, 200.0), ang(0.0, 1.4),
      lam(300.0, 1200.0);
  Stack s;
  const std::size_t L = layers + 2;
  s.n = CTable(L, entries);
  s.d.assign(L, kInf);
  for (std::size_t m = 1; m + 1 < L; ++m) s.d[m] = thick(gen);
  const double n0 = 1.0 + 0.5 * std::uniform_real_distribution<double>(0, 1)(gen);
  for (std::size_t e = 0; e < entries; ++e) {
    s.th.push_back(ang(gen));
    s.lam.push_back(lam(gen));
    s.n(0, e) = n0;
    for (std::size_t m = 1; m < L; ++m) s.n(m, e) = cd(re(gen), im(gen));
  }
  return s;
}

inline CohTmmResult run(const std::string& pol, const Stack& s, bool detailed = true) {
  return coh_tmm(pol, s.n, s.d, s.th, s.lam, detailed);
}

// Composite Simpson rule of f over [0, d] with an even number of intervals.
inline double simpson(const std::function<double(double)>& f, double d, int intervals = 2000) {
  const double h = d / intervals;
  double sum = f(0.0) + f(d);
  for (int i = 1; i < intervals; ++i) sum += (i % 2 ? 4.0 : 2.0) * f(i * h);
  return sum * h / 3.0;
}

template <class F>
void expect_value_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const core::ValueError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace tmm_test
