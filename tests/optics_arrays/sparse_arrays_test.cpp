/*
 * Checks COO and DiagStack by comparing their conversions, products and reshaping with small
 * hand-worked results or with plain loops over dense arrays. Random inputs come from fixed seeds,
 * so a failure repeats from run to run. A recurring concern is a position stored more than once:
 * in a dense conversion the last value wins, while the specialised products add the repeats, so
 * reference values must be built to match the route under test. Coordinates are accepted by the
 * constructor and checked when an operation uses them, which is why the range tests build bad
 * matrices first and expect the throw later.
 */
#include "lumivar_lite/sparse_arrays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace lumivar {
namespace {

NDArray arr(std::vector<double> v, Shape s) { return NDArray(std::move(v), std::move(s)); }

// A random sparse array with repeated positions, in shuffled order.
COO random_coo(const Shape& shape, std::size_t nnz, std::uint32_t seed, bool sorted = false) {
  // Extents must be at least 1, because each coordinate is drawn from 0 to extent - 1. Changing
  // the order of the draws changes the matrix that a given seed produces.
  std::mt19937 gen(seed);
  std::vector<std::vector<std::int64_t>> rows(shape.size(), std::vector<std::int64_t>(nnz));
  std::vector<double> data(nnz);
  for (std::size_t c = 0; c < nnz; ++c) {
    for (std::size_t r = 0; r < shape.size(); ++r)
      rows[r][c] = std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(shape[r]) - 1)(gen);
    data[c] = std::uniform_real_distribution<double>(-1, 1)(gen);
  }
  // Column c is copied onto column c + 1, so with nnz = 10 the pairs are (0, 1) and (7, 8). Their
  // values stay different, which is what lets a test tell adding from overwriting.
  for (std::size_t c = 0; c + 1 < nnz; c += 7)  // every seventh position repeats
    for (std::size_t r = 0; r < shape.size(); ++r) rows[r][c + 1] = rows[r][c];
  if (sorted) {
    std::vector<std::size_t> order(nnz);
    for (std::size_t i = 0; i < nnz; ++i) order[i] = i;
    // Only the first coordinate is compared, and the sort must be stable: repeats keep their
    // relative order, so the value that wins in todense() is the same as in the shuffled matrix.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return rows[0][a] < rows[0][b]; });
    // Rows and values are permuted into copies, since writing in place would overwrite entries
    // that a later order[i] still has to read.
    auto rows2 = rows;
    auto data2 = data;
    for (std::size_t i = 0; i < nnz; ++i) {
      for (std::size_t r = 0; r < shape.size(); ++r) rows2[r][i] = rows[r][order[i]];
      data2[i] = data[order[i]];
    }
    rows = rows2;
    data = data2;
  }
  return COO(rows, NDArray(data), shape);
}

NDArray random_dense(const Shape& shape, std::uint32_t seed) {
  std::mt19937 gen(seed);
  NDArray a(core::DType::Float64, shape);
  for (double& v : a.f64()) v = std::uniform_real_distribution<double>(0, 1)(gen);
  return a;
}

void expect_close(const NDArray& a, const NDArray& b) {
  // A shape mismatch leaves the helper here, before the loop could read b past its end. The
  // calling test itself carries on.
  ASSERT_EQ(a.shape(), b.shape());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a.get_double(i), b.get_double(i), 1e-12) << i;
}

TEST(COO, FromDenseAndBack) {
  const NDArray d = arr({0, 1.5, 0, 0}, {2, 2});
  const COO m = COO::from_dense(d);
  // Coordinates are one flat array, first the row of each stored value and then the column of
  // each: {0, 1} is row 0, column 1.
  EXPECT_EQ(m.coords(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(m.data().f64(), std::vector<double>{1.5});
  EXPECT_EQ(m.shape(), (Shape{2, 2}));
  EXPECT_EQ(m.todense().f64(), d.f64());
  EXPECT_EQ(m.repr(), "<COO shape=(2, 2) dtype=float64 nnz=1>");

  const COO e = COO::from_dense(NDArray(core::DType::Float64, {0, 3}));
  EXPECT_EQ(e.shape(), (Shape{0, 3}));
  EXPECT_EQ(e.nnz(), 0u);
  EXPECT_EQ(COO::from_dense(arr({0, std::nan("")}, {2})).nnz(), 1u);  // NaN is stored

  // rows = cols = 0..n-1 with ones is the identity, with or without a shape.
  std::vector<std::int64_t> idx{0, 1, 2};
  for (const COO& id : {COO({idx, idx}, arr({1, 1, 1}, {3}), Shape{3, 3}), COO({idx, idx}, arr({1, 1, 1}, {3}))}) {
    EXPECT_EQ(id.shape(), (Shape{3, 3}));
    EXPECT_EQ(id.todense().f64(), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  // The second coordinate row has two entries for three values, and the next case gives one
  // coordinate row for a shape with two axes. Both are refused on construction.
  EXPECT_THROW(COO({idx, {0, 1}}, arr({1, 1, 1}, {3})), core::ValueError);
  EXPECT_THROW(COO({idx}, arr({1, 1, 1}, {3}), Shape{3, 3}), core::ValueError);
  // A fill value fills every position that is not stored.
  EXPECT_EQ(COO({{1}}, arr({5}, {1}), Shape{3}, 2.0).todense().f64(), (std::vector<double>{2, 5, 2}));
}

TEST(COO, RepeatedPositionsOverwriteInDenseButAddInProducts) {
  // Values 1 and 2 both sit at (0, 0). The dense form keeps the 2, while the product with v[0] = 5
  // gives 1 * 5 + 2 * 5 = 15; going through the dense form would give 10.
  const COO m2({{0, 0}, {0, 0}}, arr({1, 2}, {2}), Shape{2, 2});
  EXPECT_EQ(m2.todense().f64(), (std::vector<double>{2, 0, 0, 0}));
  const NDArray v = arr({5, 7}, {1, 2});
  EXPECT_EQ(einsum_shared_dense(m2, v).f64(), (std::vector<double>{15, 0}));
  const COO m3({{0, 0}, {0, 0}, {0, 0}}, arr({1, 2}, {2}), Shape{1, 2, 2});
  EXPECT_EQ(einsum_stack_dense(m3, v).f64(), (std::vector<double>{15, 0}));
  const SparseResult r = einsum("ijk,ik->ij", {m3, v});
  EXPECT_EQ(std::get<COO>(r).todense().f64(), (std::vector<double>{15, 0}));
}

TEST(COO, ProductsAgreeWithDenseReference) {
  // Three different extents make a mix-up of axes change the shape or the values.
  const std::size_t W = 9, J = 13, K = 11;
  const NDArray v = random_dense({W, K}, 1);
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "grouped by wavelength" : "shuffled");
    const COO m = random_coo({W, J, K}, 300, 2, sorted);
    // Having the values grouped by first index is what fills first_axis_starts(), so the two
    // passes cover products with and without those offsets.
    EXPECT_EQ(m.first_axis_starts().empty(), !sorted);
    // Reference: accumulate every stored value, repeats included.
    NDArray ref(core::DType::Float64, {W, J});
    for (std::size_t c = 0; c < m.nnz(); ++c) {
      // Entry c of axis r lies at r * nnz + c in the flat coordinates.
      const auto i = m.coords()[c], j = m.coords()[m.nnz() + c], k = m.coords()[2 * m.nnz() + c];
      ref.f64()[static_cast<std::size_t>(i) * J + static_cast<std::size_t>(j)] +=
          m.data().f64()[c] * v.f64()[static_cast<std::size_t>(i) * K + static_cast<std::size_t>(k)];
    }
    expect_close(einsum_stack_dense(m, v), ref);
    expect_close(std::get<COO>(einsum("ijk,ik->ij", {m, v})).todense(), ref);
    // The vector operand may be sparse too, and must give the same result as the dense one.
    expect_close(std::get<COO>(einsum("ijk,ik->ij", {m, COO::from_dense(v)})).todense(), ref);
  }

  // Here one J x K matrix is applied to each of the W rows of v, so the reference loops over i
  // outside the stored entries.
  const COO p = random_coo({J, K}, 60, 3);
  NDArray ref(core::DType::Float64, {W, J});
  for (std::size_t i = 0; i < W; ++i)
    for (std::size_t c = 0; c < p.nnz(); ++c) {
      const auto j = static_cast<std::size_t>(p.coords()[c]), k = static_cast<std::size_t>(p.coords()[p.nnz() + c]);
      ref.f64()[i * J + j] += p.data().f64()[c] * v.f64()[i * K + k];
    }
  expect_close(einsum_shared_dense(p, v), ref);
  expect_close(std::get<COO>(einsum("jk,ik->ij", {p, v})).todense(), ref);

  // Other subscripts and dot go through dense arrays (where repeats overwrite).
  const NDArray pd = p.todense();
  // Built from pd rather than from the stored values of p, so repeats count once here, unlike in
  // ref above.
  NDArray mm(core::DType::Float64, {W, J});
  for (std::size_t i = 0; i < W; ++i)
    for (std::size_t j = 0; j < J; ++j)
      for (std::size_t k = 0; k < K; ++k) mm.f64()[i * J + j] += v.f64()[i * K + k] * pd.f64()[j * K + k];
  expect_close(std::get<COO>(einsum("ik,jk->ij", {v, p})).todense(), mm);
  expect_close(std::get<COO>(dot(v, p.transpose())).todense(), mm);
  // With no output axes left the result comes back as an NDArray instead of a COO: 1 + 4 = 5.
  const NDArray trace = std::get<NDArray>(einsum("ii", {COO::from_dense(arr({1, 2, 3, 4}, {2, 2}))}));
  EXPECT_EQ(trace.f64(), std::vector<double>{5});
}

TEST(DiagStack, FormOneAndShape) {
  const DiagStack d(arr({0.5, 1}, {1, 2}));
  EXPECT_EQ(d.shape(), (Shape{1, 2, 2}));
  EXPECT_EQ(d.todense().f64(), (std::vector<double>{0.5, 0, 0, 1}));
  // Each diagonal scales its row of the vector stack: 0.5 * 2 = 1 and 1 * 2 = 2.
  const SparseResult r = einsum("ijk,ik->ij", {d, arr({2, 2}, {1, 2})});
  EXPECT_EQ(std::get<COO>(r).todense().f64(), (std::vector<double>{1, 2}));
  EXPECT_EQ(std::get<COO>(r).shape(), (Shape{1, 2}));
  try {
    DiagStack bad(arr({1, 2}, {2}));
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "DiagStack expects a 2D array (n_stack, n_diag)");
  }
  // A DiagStack has three axes, so the two-index subscript "jk" is a type error. A vector of
  // length 3 against a diagonal of length 2 is a value error.
  EXPECT_THROW(einsum("jk,ik->ij", {d, arr({2, 2}, {1, 2})}), core::TypeError);
  EXPECT_THROW(einsum("ijk,ik->ij", {d, arr({2, 2, 2}, {1, 3})}), core::ValueError);
}

TEST(COO, UntrustedCoordinatesAreIndexErrors) {
  // Stored positions outside the shape (too large, negative) are refused by
  // every operation that goes through them.
  const std::vector<std::vector<std::vector<std::int64_t>>> bad = {
      {{0, 1}, {0, 3}, {0, 0}}, {{0, -1}, {0, 0}, {0, 0}}, {{0, 2}, {0, 0}, {0, 0}}};
  const NDArray v = arr({1, 1, 1, 1}, {2, 2});
  for (const auto& rows : bad) {
    // In each case the first entry, (0, 0, 0), is valid and the second is not. Construction must
    // succeed for the checks below to be reached.
    const COO m(rows, arr({1, 1}, {2}), Shape{2, 2, 2});
    EXPECT_THROW(m.todense(), core::IndexError);
    EXPECT_THROW(einsum_stack_dense(m, v), core::IndexError);
    EXPECT_THROW(einsum("ijk,ik->ij", {m, v}), core::IndexError);
    // Selecting index 0 still throws, although the bad entry has first coordinate 1, -1 or 2: the
    // check covers entries outside the selection as well.
    EXPECT_THROW(m.index({std::int64_t{0}}), core::IndexError);
    EXPECT_THROW(m.transpose(), core::IndexError);
    const COO m2({rows[0], rows[1]}, arr({1, 1}, {2}), Shape{2, 2});
    EXPECT_THROW(einsum_shared_dense(m2, v), core::IndexError);
  }
  // A vector that does not fit the matrix is a value error, not a stray read.
  const COO ok({{0}, {1}, {1}}, arr({1}, {1}), Shape{2, 2, 2});
  EXPECT_THROW(einsum_stack_dense(ok, arr({1, 1, 1}, {1, 3})), core::ValueError);
  EXPECT_THROW(einsum_shared_dense(COO({{0}, {1}}, arr({1}, {1}), Shape{2, 2}), arr({1, 1, 1}, {1, 3})),
               core::ValueError);
}

TEST(COO, DenseRoundTripOperations) {
  // The ten entries include repeats, so the comparisons below also require that transposing,
  // reshaping and indexing keep the same repeat winning in the dense form.
  const COO m = random_coo({3, 4, 2}, 10, 5);
  const NDArray d = m.todense();
  // The matrix builders' permutation (stacked incoming row first -> last).
  const COO t = m.transpose({1, 2, 0});
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(t.todense().f64(), nd::transpose(d, {1, 2, 0}).f64());
  EXPECT_EQ(m.T().shape(), (Shape{2, 4, 3}));
  EXPECT_EQ(m.reshape({12, 2}).todense().f64(), d.f64());
  const COO row = m.index({std::int64_t{1}, nd::Slice{1, 3, 1}});
  EXPECT_EQ(row.shape(), (Shape{2, 2}));
  EXPECT_EQ(row.todense().f64(), nd::index(d, {std::int64_t{1}, nd::Slice{1, 3, 1}}).f64());
  // Sparse and dense inputs may be mixed. The new axis of length 2 goes in at position 1, so index
  // 1 along it must give back d.
  const COO s = stack({m, d}, 1);
  EXPECT_EQ(s.shape(), (Shape{3, 2, 4, 2}));
  EXPECT_EQ(s.index({nd::Slice{}, std::int64_t{1}}).todense().f64(), d.f64());
}

}  // namespace
}  // namespace lumivar
