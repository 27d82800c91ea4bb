// Materials, structures and hand-made interface matrices for the matrix
// formalism tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/matrix_formalism/multiply_matrices.hpp"
#include "lumivar_lite/matrix_formalism/process_structure.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/sparse_arrays.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/utilities.hpp"
#include "../support/case_folder.hpp"
#include "../support/materials.hpp"

namespace mf_test {

using namespace lumivar;
using core::Value;
inline constexpr double kPi = std::numbers::pi;

// A fresh folder per test.
inline std::string temp_folder() { return test_support::fresh_case_folder("mf_test"); }

// A material of constant n and k over 200 nm .. 2000 nm.
inline SimpleMaterialPtr material(double n, double k = 0) { return test_support::constant_material(n, k); }

inline SimpleMaterialPtr silicon() {
  auto m = std::make_shared<SimpleMaterial>();
  m->fields().set("name", "Si");
  // The path has to be set before load_nk_data(), which takes no arguments and finds its file
  // through the material's fields.
  m->fields().set("n_path", std::string(LUMIVAR_TEST_DATA) + "/matrix_formalism/Si_Green2008.csv");
  m->load_nk_data();
  return m;
}

// The width is given in nanometres and stored in metres, so 70 becomes 7e-8. bulk() below takes
// metres directly.
inline Value layer(double width_nm, const SimpleMaterialPtr& m) {
  return std::make_shared<Layer>(Value(width_nm * 1e-9), Value(m));
}

inline std::vector<double> nm(std::initializer_list<double> v) {
  std::vector<double> out;
  for (double x : v) out.push_back(x * 1e-9);
  return out;
}

// Options for small, fast runs.
inline std::shared_ptr<State> options(const std::vector<double>& wl, std::int64_t n_theta_bins = 4,
                                      double I_thresh = 1e-10) {
  // The defaults are copied into a new State, so the settings below belong to this test's object.
  auto o = std::make_shared<State>(*make_default_options());
  o->set_item("wavelength", array_value(wl));
  o->set_item("n_theta_bins", n_theta_bins);
  // Tests that index lookup tables by flat offset count on 40 angles per wavelength.
  o->set_item("lookuptable_angles", std::int64_t{40});
  o->set_item("only_incidence_angle", false);
  o->set_item("project_name", "mf_test");
  o->set_item("detailed", true);
  o->set_item("I_thresh", I_thresh);
  return o;
}

// An empty layer list gives a bare planar interface between the neighbouring media.
inline std::shared_ptr<Interface> planar(const std::string& name, std::vector<Value> layers = {},
                                         const std::string& method = "TMM") {
  Keywords kw;
  kw.set("name", name);
  return std::make_shared<Interface>(Value(method), Value(core::make_list(std::move(layers))),
                                     planar_surface().to_value(), Value(), true, kw);
}

inline std::shared_ptr<BulkLayer> bulk(double width_m, const SimpleMaterialPtr& m) {
  return std::make_shared<BulkLayer>(Value(width_m), Value(m));
}

// The elements are listed from the incidence side to the transmission side. The two outer media
// are passed as keywords and are not elements, so they do not shift the element indices used by
// store().
inline std::shared_ptr<Structure> structure(std::vector<Value> elements, const SimpleMaterialPtr& incidence,
                                            const SimpleMaterialPtr& transmission) {
  Keywords kw;
  kw.set("incidence", Value(incidence));
  kw.set("transmission", Value(transmission));
  return std::make_shared<Structure>(Value(core::make_list(std::move(elements))), kw);
}

// Sum over entries and bins of an E x W x n array, per wavelength.
inline std::vector<double> per_wl(const NDArray& a) {
  // n is whatever remains per entry and wavelength, so a plain E x W array works with n = 1. The
  // max() avoids dividing by zero when E or W is 0. For shape 2 x 3 x 4, n is 4 and the last
  // element is (1 * 3 + 2) * 4 + 3 = 23.
  const std::size_t E = a.shape()[0], W = a.shape()[1], n = a.size() / std::max<std::size_t>(E * W, 1);
  std::vector<double> out(W, 0.0);
  for (std::size_t e = 0; e < E; ++e)
    for (std::size_t w = 0; w < W; ++w)
      for (std::size_t k = 0; k < n; ++k) out[w] += a.f64()[(e * W + w) * n + k];
  return out;
}

inline double rat(const RATResult& r, const char* var, std::size_t bulk_index, std::size_t w) {
  const NDArray a = r.RAT[var].to_array(core::DType::Float64);
  // A one-dimensional variable has no bulk axis, so bulk_index is ignored for it. Otherwise the
  // layout is [bulk, wavelength].
  return a.ndim() == 1 ? a.f64().at(w) : a.f64().at(bulk_index * a.shape()[1] + w);
}

// ------------------------------------------------------------ hand-made interface matrices

// An ideal interface for W wavelengths: reflection r[w] back into the same
// bin, transmission t[w] straight on (the lower-half row that the bin
// reversal maps back to the same bin), absorption a[w] split evenly over
// `layers` layers. Every column of one wavelength sums to r + t + a.
inline InterfaceMatrixSet ideal_set(const AngleGrid& grid, const std::vector<double>& r, const std::vector<double>& t,
                                    const std::vector<double>& a, std::size_t layers, std::size_t N_loc = 3) {
  // W comes from r alone, so t and a must be at least as long.
  const std::size_t n = grid.n_a_in(), W = r.size();
  const COO u2d = out_to_in_matrix(kPi / 2, grid).first;  // [lower row, incoming bin]
  std::vector<std::int64_t> straight(n);
  // The coordinates hold all row indices first and then all column indices, nnz of each. This
  // inverts them into one lower-half row per incoming bin, which relies on the map having a single
  // entry in each column.
  for (std::size_t c = 0; c < u2d.nnz(); ++c) straight[u2d.coords()[u2d.nnz() + c]] = u2d.coords()[c];
  std::vector<std::vector<std::int64_t>> rc(3), tc(3), ac(3);
  std::vector<double> rv, tv, av;
  for (std::size_t w = 0; w < W; ++w)
    for (std::size_t i = 0; i < n; ++i) {
      const auto wi = static_cast<std::int64_t>(w), ii = static_cast<std::int64_t>(i);
      rc[0].push_back(wi), rc[1].push_back(ii), rc[2].push_back(ii), rv.push_back(r[w]);
      tc[0].push_back(wi), tc[1].push_back(straight[i]), tc[2].push_back(ii), tv.push_back(t[w]);
      // With no layers nothing is added and a is left out of the column sums. Otherwise 0.3 over
      // three layers gives 0.1 each.
      for (std::size_t l = 0; l < layers; ++l)
        ac[0].push_back(wi), ac[1].push_back(static_cast<std::int64_t>(l)), ac[2].push_back(ii),
            av.push_back(a[w] / static_cast<double>(layers));
    }
  InterfaceMatrixSet s;
  s.backscatter = COO(rc, NDArray(rv), Shape{W, n, n});
  s.forwardscatter = COO(tc, NDArray(tv), Shape{W, n, n});
  s.absorption = COO(ac, NDArray(av), Shape{W, layers, n});
  s.local_angle_mat = NDArray(core::DType::Float64, Shape{n, N_loc});
  // Each incoming bin gets its 1 in one local-angle column, cycling through them: with N_loc = 3,
  // bins 0 to 4 use columns 0, 1, 2, 0, 1.
  for (std::size_t i = 0; i < n; ++i) s.local_angle_mat.f64()[i * N_loc + i % N_loc] = 1.0;
  return s;
}

// Stores hand-made matrices on a structure as processing would: interfaces
// get sets[j] = {front, rear}; bulks attenuation from their material; roughness
// its scattering matrix.
inline void store(Structure& SC, const AngleGrid& grid, std::size_t W,
                  const std::vector<std::pair<InterfaceMatrixSet, InterfaceMatrixSet>>& sets,
                  const std::vector<double>& wl) {
  // Both matrix lists get one item per structure element, so position e means the same element in
  // each. Interface, bulk, interface gives interfaceIndices {0, 2}, bulkIndices {1} and an empty
  // rear item at 1.
  auto front = core::make_list(), rear = core::make_list();
  auto bi = core::make_list(), ii = core::make_list(), ri = core::make_list();
  std::vector<double> thetas;
  // Only the upper half of the angle vector is used, one polar angle per incoming bin, to set the
  // slant path through each bulk.
  for (std::size_t r = 0; r < grid.n_a_in(); ++r) thetas.push_back(grid.angle_vector[r].theta);
  std::size_t j = 0;
  for (std::size_t e = 0; e < SC.size(); ++e) {
    const Value& el = SC.at(static_cast<std::int64_t>(e));
    if (auto b = el.object_as<BulkLayer>()) {
      bi->items.emplace_back(static_cast<std::int64_t>(e));
      front->items.emplace_back(std::make_shared<DiagStack>(
          make_D(b->material().object_as<SimpleMaterial>()->alpha(wl), b->width(), thetas)));
      // The empty rear item keeps the list aligned with the element positions. Without it, the
      // rear matrices of later interfaces would move up by one.
      rear->items.emplace_back();
    } else if (auto r = el.object_as<Roughness>()) {
      ri->items.emplace_back(static_cast<std::int64_t>(e));
      front->items.emplace_back(std::make_shared<COO>(make_roughness(r->stdev(), kPi / 2, grid, static_cast<std::int64_t>(W))));
      rear->items.emplace_back();
    } else {
      ii->items.emplace_back(static_cast<std::int64_t>(e));
      // j counts interfaces only, so sets must follow their order in the structure. Too few sets
      // make at() throw, while surplus ones are ignored.
      front->items.push_back(interface_set_to_value(sets.at(j).first));
      rear->items.push_back(interface_set_to_value(sets.at(j).second));
      ++j;
    }
  }
  // The outer list is {front, rear}, each indexed by element position. The index lists below tell
  // readers which kind of matrix to expect at a position.
  SC.set_attr("stored_redistribution_matrices", Value(core::make_list({Value(front), Value(rear)})));
  SC.set_attr("bulkIndices", Value(bi));
  SC.set_attr("interfaceIndices", Value(ii));
  SC.set_attr("roughnessIndices", Value(ri));
}

// Collects progress text.
struct Sink {
  std::string text;
  Value value() {
    // The callback captures this, so the Sink must stay in place and outlive every Value made
    // here.
    return Value(std::make_shared<TextSink>([this](std::string_view s) { text += s; }));
  }
  std::size_t count(const std::string& needle) const {
    std::size_t c = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++c;
    return c;
  }
};

}  // namespace mf_test
