// Sparse containers of the angular redistribution matrices.
//
// `DiagStack` is a stack of diagonal matrices (the attenuation of a bulk
// layer); `COO` is a sparse array of any rank in coordinate form (every other
// matrix). Positions in a COO may repeat and need not be sorted. They are not
// tested when a COO is made, but every operation that writes or reads through
// them (`todense`, `einsum`, indexing, ...) refuses a position outside the
// shape with an IndexError.
//
// The two fast products used in the pass-by-pass multiplication,
//   "ijk,ik->ij"  a per-wavelength matrix stack applied to a vector per wavelength,
//   "jk,ik->ij"   one matrix applied to every row of such a vector,
// run in time proportional to the stored values times the vector rows and never
// densify the matrix; everything else goes through dense arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "lumivar_lite/nd_ops.hpp"

namespace lumivar {

using core::NDArray;
using Shape = NDArray::Shape;

class DiagStack : public core::Object {
 public:
  // diag: n_stack x n_diag; anything else is a ValueError.
  explicit DiagStack(NDArray diag);

  const NDArray& diag() const { return diag_; }
  Shape shape() const;  // (n_stack, n_diag, n_diag)
  std::size_t ndim() const { return 3; }
  NDArray todense() const;

  const core::ClassInfo& class_info() const override;
  std::string repr() const override;

 private:
  NDArray diag_;
};

class COO : public core::Object {
 public:
  // A COO of shape (0,) with nothing stored.
  COO();
  // coords: one row of positions per dimension, all rows as long as data.
  // Without a shape, the shape is the largest position of each row plus one
  // ((0,) when there are no rows).
  COO(std::vector<std::vector<std::int64_t>> coords, NDArray data,
      std::optional<Shape> shape = std::nullopt, core::Value fill_value = 0.0);
  // coords as an integer array: ndim x nnz, or one-dimensional for a single row.
  static COO from_coords_array(const NDArray& coords, NDArray data,
                               std::optional<Shape> shape = std::nullopt, core::Value fill_value = 0.0);

  // Non-zero elements of a dense array in row-major order (NaN is stored).
  static COO from_dense(const NDArray& dense);

  // Row r of the coordinates is coords()[r * nnz() .. (r + 1) * nnz()).
  const std::vector<std::int64_t>& coords() const { return coords_; }
  // The coordinates as an ndim x nnz int64 array.
  NDArray coords_array() const;
  const NDArray& data() const { return data_; }
  const Shape& shape() const { return shape_; }
  const core::Value& fill_value() const { return fill_value_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t nnz() const { return data_.size(); }
  core::DType dtype() const { return data_.dtype(); }

  // IndexError naming the first stored position outside the shape, if any.
  void check_coords() const;

  // Fill value everywhere, each stored value at its position (a repeated
  // position keeps the last value).
  NDArray todense() const;
  NDArray to_array(std::optional<core::DType> type = std::nullopt) const;

  COO index(const nd::Key& key) const;
  COO transpose(std::vector<std::size_t> axes = {}) const;
  COO T() const { return transpose(); }
  COO reshape(const Shape& shape) const;

  const core::ClassInfo& class_info() const override;
  // "<COO shape=(2, 2) dtype=float64 nnz=1>"
  std::string repr() const override;

  // Offsets of each first-axis index into the stored values when they are
  // grouped by it (first_axis_starts()[i] .. [i + 1]), empty otherwise.
  const std::vector<std::size_t>& first_axis_starts() const { return first_starts_; }

 private:
  void finish(std::optional<Shape> shape);

  std::vector<std::int64_t> coords_;  // ndim x nnz, row-major
  NDArray data_;
  Shape shape_;
  core::Value fill_value_;
  // Filled at construction: index of the first stored value lying outside
  // the shape (nnz() when none).
  std::size_t first_bad_ = 0;
  std::vector<std::size_t> first_starts_;
};

// A dense array, a COO or a DiagStack, as an operand of the sparse functions.
// It refers to the caller's object (nothing is copied), which must outlive the call.
class SparseOperand {
 public:
  SparseOperand(const NDArray& a) : p_(&a) {}
  SparseOperand(const COO& a) : p_(&a) {}
  SparseOperand(const DiagStack& a) : p_(&a) {}
  const NDArray* array() const { return get<NDArray>(); }
  const COO* coo() const { return get<COO>(); }
  const DiagStack* diag() const { return get<DiagStack>(); }
  // The operand as a dense array.
  NDArray dense() const;

 private:
  template <class T>
  const T* get() const {
    const T* const* p = std::get_if<const T*>(&p_);
    return p ? *p : nullptr;
  }
  std::variant<const NDArray*, const COO*, const DiagStack*> p_;
};
// Result of a sparse function: a COO, or a single number when the dense result has rank 0.
using SparseResult = std::variant<COO, NDArray>;

// Stacks along a new axis (every COO densified); the result through from_dense.
COO stack(const std::vector<SparseOperand>& arrays, std::size_t axis = 0);
// Dot product of the (densified) operands.
SparseResult dot(const SparseOperand& a, const SparseOperand& b);

// Einstein summation. The forms "ijk,ik->ij" (M a DiagStack or a 3-D COO) and
// "jk,ik->ij" (M a 2-D COO) with a dense (or COO) v are computed sparsely and
// accumulate repeated positions; other forms densify their operands. A
// DiagStack is accepted only by the first form.
SparseResult einsum(const std::string& subscripts, const std::vector<SparseOperand>& operands);

// The two fast forms with a dense result, for callers that go on with dense
// vectors: result[i, j] = sum_k M[i, j, k] v[i, k] and sum_k M[j, k] v[i, k].
NDArray einsum_stack_dense(const COO& m, const NDArray& v);
NDArray einsum_stack_dense(const DiagStack& m, const NDArray& v);
NDArray einsum_shared_dense(const COO& m, const NDArray& v);

// The sparse matrix file: a zip archive of the members "data.npy",
// "shape.npy", "fill_value.npy" and "coords.npy" in the standard single-array
// format, deflate-compressed unless `compressed` is false.
void save_npz(const std::string& filename, const COO& matrix, bool compressed = true);
// Reads a sparse matrix file (member names with or without ".npy"). A missing
// file is a FileError; a malformed member or an inconsistent matrix a ValueError.
COO load_npz(const std::string& filename);

}  // namespace lumivar
