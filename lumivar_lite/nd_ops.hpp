// Dense n-dimensional array operations shared by the labelled and the sparse
// array layers: indexing and assignment by position, broadcasting element-wise
// arithmetic, reductions, transposition, joining, linear interpolation along an
// axis and Einstein summation.
//
// Indexing is orthogonal: every indexer acts on its own axis and the axes keep
// their order. Lists on two or more axes in one key are refused, since pairing
// them element by element is never what a caller of these layers means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ndarray.hpp"

namespace lumivar::nd {

using core::DType;
using core::NDArray;
using Shape = NDArray::Shape;

// start:stop:step with the usual end rules (negative values count from the end).
struct Slice {
  std::optional<std::int64_t> start, stop;
  std::int64_t step = 1;
};

// One indexer: a single position (drops its axis), a slice or a list of
// positions (both keep the axis).
using Indexer = std::variant<std::int64_t, Slice, std::vector<std::int64_t>>;
using Key = std::vector<Indexer>;

std::size_t element_count(const Shape& s);  // ValueError on overflow
std::string shape_text(const Shape& s);     // "(2, 3)", "(3,)", "()"

// Positions an indexer selects on an axis of extent n; IndexError when out of range.
std::vector<std::size_t> positions(const Indexer& ix, std::size_t n, std::size_t axis);

// Flat offsets (row-major) of the elements picked by one position list per axis.
std::vector<std::size_t> select_offsets(const Shape& shape,
                                        const std::vector<std::vector<std::size_t>>& pos);

// a[key]; the key is padded with full slices; more indexers than axes is an IndexError.
NDArray index(const NDArray& a, const Key& key);
// a[key] = value (value broadcast into the selection, converted to a's element type).
// Either everything is written or, on failure, nothing.
void assign(NDArray& a, const Key& key, const NDArray& value);

// Element type of arithmetic between two types (bool < int64 < float64 < complex128).
DType promote(DType a, DType b);
Shape broadcast_shapes(const Shape& a, const Shape& b);  // ValueError when incompatible
NDArray broadcast_to(const NDArray& a, const Shape& shape);

enum class BinOp { Add, Sub, Mul, Div, Gt, Ge, Lt, Le, Eq };
NDArray binary(const NDArray& a, const NDArray& b, BinOp op);
// Element-wise choice: x where cond is true, else y (all three broadcast).
NDArray where(const NDArray& cond, const NDArray& x, const NDArray& y);
// NaN elements replaced by value.
NDArray fillna(const NDArray& a, double value);

// Reductions over the given axes (none: all axes), dropping them.
NDArray sum(const NDArray& a, const std::optional<std::vector<std::size_t>>& axes);
NDArray mean(const NDArray& a, const std::optional<std::vector<std::size_t>>& axes);

// Axes permuted: result axis i is axis perm[i] of a (empty perm: reversed).
NDArray transpose(const NDArray& a, std::vector<std::size_t> perm = {});
NDArray concatenate(const std::vector<const NDArray*>& parts, std::size_t axis);
NDArray stack(const std::vector<const NDArray*>& parts, std::size_t axis);

// Linear interpolation of every line along `axis` at x_new from the ascending
// x_old; outside the range the end values hold.
NDArray interp_axis(const NDArray& a, std::size_t axis, const std::vector<double>& x_old,
                    const std::vector<double>& x_new);

// Einstein summation over dense operands ("ij,jk->ik", or implicit output in
// alphabetical order of the labels that occur once). No ellipsis.
NDArray einsum(const std::string& subscripts, const std::vector<const NDArray*>& ops);
// The dot product: inner product of vectors, matrix product, or the sum over
// the last axis of a and the second-to-last of b; a rank-0 operand multiplies.
NDArray dot(const NDArray& a, const NDArray& b);

}  // namespace lumivar::nd
