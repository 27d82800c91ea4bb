/*
 * Holds stacks of diagonal matrices and coordinate-format arrays, and multiplies them with dense
 * vectors. The coordinates of a COO lie in one flat list, axis after axis, so entry c on axis r is
 * at r * nnz + c. The constructor that takes coordinates and from_dense both end in finish, which
 * settles the fill value, looks for positions outside the shape and, where it pays, groups the
 * entries by first axis. Indexing, transposing, reshaping, stacking and dot go through a dense
 * copy and back. The two matrix-vector forms of einsum work on the stored entries directly, and
 * other subscripts fall back to dense arrays.
 */
#include "lumivar_lite/sparse_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "core/threads.hpp"

namespace lumivar {

using core::DType;
using core::IndexError;
using core::TypeError;
using core::Value;
using core::ValueError;
using cplx = std::complex<double>;

namespace {

// Row-major strides, built from the last axis backwards: shape (2, 3, 4) gives (12, 4, 1). The
// countdown tests before it decrements, so shapes with no axis or one axis skip the loop.
std::vector<std::size_t> strides_of(const Shape& s) {
  std::vector<std::size_t> st(s.size(), 1);
  for (std::size_t d = s.size(); d-- > 1;) st[d - 1] = st[d] * s[d];
  return st;
}

// Threads for `rows` independent rows of `work` multiply-adds in total.
int threads_for(std::size_t rows, std::size_t work) {
  // Below 65536 multiply-adds, or with a single row, the work stays on one thread. Above that
  // there are never more threads than rows, since a row is the unit handed out.
  if (work < (1u << 16) || rows < 2) return 1;
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(core::max_threads()), rows));
}

Value shape_value(const Shape& s) {
  std::vector<Value> items;
  for (std::size_t d : s) items.emplace_back(static_cast<std::int64_t>(d));
  return core::make_tuple(std::move(items));
}


// A result without axes stays a plain array; anything else is stored again as coordinates, with
// its zeros dropped.
SparseResult back_to_sparse(NDArray r) {
  if (r.ndim() == 0) return r;
  return COO::from_dense(r);
}

// Integer coordinates from an array; fractional or non-finite values are refused.
std::vector<std::int64_t> integer_coords(const NDArray& a) {
  switch (a.dtype()) {
    case DType::Int64: return a.i64();
    case DType::Bool: return std::vector<std::int64_t>(a.b8().begin(), a.b8().end());
    case DType::Float64: {
      std::vector<std::int64_t> out;
      out.reserve(a.size());
      for (double v : a.f64()) {
        // The bounds lie just inside the 64-bit integer range, because casting a double outside
        // that range is undefined. NaN and infinities are caught by the first test.
        if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18)
          throw ValueError("coordinates must be finite integers");
        out.push_back(static_cast<std::int64_t>(v));
      }
      return out;
    }
    case DType::Complex128: break;
  }
  throw TypeError("coordinates must be integers, not complex numbers");
}

}  // namespace

// ---------------------------------------------------------------- DiagStack

DiagStack::DiagStack(NDArray diag) : diag_(std::move(diag)) {
  // Rows are the matrices of the stack and columns their diagonal entries. The other methods index
  // both axes without checking again.
  if (diag_.ndim() != 2) throw ValueError("DiagStack expects a 2D array (n_stack, n_diag)");
}

// The diagonal length serves for both matrix axes: a 5 x 4 array of diagonals stands for a stack
// of shape (5, 4, 4).
Shape DiagStack::shape() const { return {diag_.shape()[0], diag_.shape()[1], diag_.shape()[1]}; }

// Writes only the diagonal positions, so it relies on the new array starting out as zeros.
NDArray DiagStack::todense() const {
  const Shape s = shape();
  NDArray out(diag_.dtype(), s);
  const std::size_t ns = s[0], n = s[1];
  nd::element_count(s);
  for (std::size_t k = 0; k < ns; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      // Element (k, i, i) of the dense stack. With n = 3, k = 1 and i = 2 the source is 5 and the
      // target (3 + 2) * 3 + 2 = 17, which equals 1 * 9 + 2 * 3 + 2.
      const std::size_t src = k * n + i, dst = (k * n + i) * n + i;
      switch (out.dtype()) {
        case DType::Float64: out.f64()[dst] = diag_.f64()[src]; break;
        case DType::Complex128: out.c128()[dst] = diag_.c128()[src]; break;
        case DType::Int64: out.i64()[dst] = diag_.i64()[src]; break;
        case DType::Bool: out.b8()[dst] = diag_.b8()[src]; break;
      }
    }
  return out;
}

std::string DiagStack::repr() const {
  return "<DiagStack shape=" + nd::shape_text(shape()) + " dtype=" + core::dtype_name(diag_.dtype()) + ">";
}

const core::ClassInfo& DiagStack::class_info() const {
  // Built once, on the first call, and shared by all instances. The getters cast without a check,
  // so this table must only be used with DiagStack objects.
  static const core::ClassInfo info = [] {
    core::ClassInfo ci;
    ci.module_path = "lumivar_lite.sparse_arrays";
    ci.qualname = "DiagStack";
    ci.fields.set("diag", {[](const core::Object& o) -> Value {
                             return std::make_shared<NDArray>(static_cast<const DiagStack&>(o).diag());
                           },
                           {}});
    ci.fields.set("shape", {[](const core::Object& o) { return shape_value(static_cast<const DiagStack&>(o).shape()); }, {}});
    ci.fields.set("ndim", {[](const core::Object&) { return Value(3); }, {}});
    return ci;
  }();
  return info;
}

// ---------------------------------------------------------------- COO

COO::COO() : data_(DType::Float64, Shape{0}), shape_{0}, fill_value_(0.0) {}

// Takes one coordinate row per axis, each with one position per stored value. Values of any other
// shape are flattened first, so their count is the total number of elements. Positions outside the
// shape do not fail here; finish records them and check_coords reports them on use.
COO::COO(std::vector<std::vector<std::int64_t>> coords, NDArray data, std::optional<Shape> shape,
         Value fill_value)
    : data_(std::move(data)), fill_value_(std::move(fill_value)) {
  if (data_.ndim() != 1) data_ = data_.reshaped({data_.size()});
  const std::size_t nnz = data_.size();
  for (const auto& row : coords)
    if (row.size() != nnz)
      throw ValueError("every coordinate row must hold one position per stored value (" +
                       std::to_string(nnz) + ")");
  // The rows are joined end to end, which gives the axis-after-axis layout that the rest of the
  // class indexes with r * nnz + c.
  coords_.reserve(coords.size() * nnz);
  for (const auto& row : coords) coords_.insert(coords_.end(), row.begin(), row.end());
  // Without a given shape, each axis is just long enough for its largest coordinate: a row 0, 4, 2
  // gives length 5. The start value of -1 makes an empty row give length 0.
  if (!shape) {
    if (coords.empty()) {
      shape = Shape{0};
    } else {
      shape.emplace();
      for (const auto& row : coords) {
        std::int64_t m = -1;
        for (std::int64_t v : row) m = std::max(m, v);
        shape->push_back(static_cast<std::size_t>(m + 1));
      }
    }
  }
  // The row count is compared only when values are stored, so an empty matrix may be declared with
  // a shape of any number of axes.
  if (nnz > 0 && coords.size() != shape->size())
    throw ValueError("coordinates have " + std::to_string(coords.size()) +
                     " rows but the shape has " + std::to_string(shape->size()) + " dimensions");
  if (nnz == 0) coords_.clear();
  finish(std::move(shape));
}

namespace {
// Splits a coordinate array into one list per axis. A two-dimensional array has one row per axis;
// an array with fewer dimensions counts as the single row of a one-dimensional matrix.
std::vector<std::vector<std::int64_t>> rows_of(const NDArray& coords) {
  if (coords.ndim() > 2) throw ValueError("coordinates must be a one- or two-dimensional array");
  const auto flat = integer_coords(coords);
  if (coords.ndim() <= 1) return {flat};
  const std::size_t rows = coords.shape()[0], cols = coords.shape()[1];
  std::vector<std::vector<std::int64_t>> out(rows);
  for (std::size_t r = 0; r < rows; ++r)
    out[r].assign(flat.begin() + static_cast<std::ptrdiff_t>(r * cols),
                  flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
  return out;
}
}  // namespace

COO COO::from_coords_array(const NDArray& coords, NDArray data, std::optional<Shape> shape, Value fill_value) {
  return COO(rows_of(coords), std::move(data), std::move(shape), std::move(fill_value));
}

namespace {

// The fill value as a value of the stored values' type, as the array library
// casts it (a whole number from a real one by truncation). A value that type
// cannot hold is refused, so dense copies and saved files never convert it
// unchecked or lose part of it.
Value fill_of_type(const Value& fill, DType type) {
  if (!fill.is_number() && !fill.is_complex()) throw TypeError("the fill value must be a number");
  const std::complex<double> c = fill.as_complex();
  auto refuse = [&]() -> Value {
    throw ValueError("the fill value " + core::repr(fill) + " cannot be held by " + core::dtype_name(type) + " values");
  };
  switch (type) {
    case DType::Complex128: return c;
    // Any non-zero fill counts as true, including one that has only an imaginary part.
    case DType::Bool: return c != 0.0;
    case DType::Float64:
      if (c.imag() != 0.0) return refuse();
      return c.real();
    case DType::Int64:
      // Whole numbers are taken over directly, because a detour through double would lose digits
      // beyond 2^53.
      if (fill.is_int() || fill.is_bool()) return fill.as_int();
      // The bound is 2^63. The comparison is negated so that NaN, for which every comparison is
      // false, is refused as well.
      if (c.imag() != 0.0 || !(std::fabs(c.real()) < 9223372036854775808.0)) return refuse();
      return static_cast<std::int64_t>(c.real());
  }
  return refuse();
}

}  // namespace

// Last step of construction: data_, coords_ and the raw fill value must already be in place, and
// shape must hold a value. Anything that changes the coordinates or the shape later has to run it
// again, or first_bad_ and first_starts_ go stale.
void COO::finish(std::optional<Shape> shape) {
  shape_ = std::move(*shape);
  nd::element_count(shape_);
  fill_value_ = fill_of_type(fill_value_, data_.dtype());
  const std::size_t nnz = data_.size(), nd = shape_.size();
  // The value nnz means that no bad entry was found. The search stops at the first entry with a
  // coordinate outside its axis, which is the one named in the error message.
  first_bad_ = nnz;
  for (std::size_t c = 0; c < nnz && first_bad_ == nnz; ++c)
    for (std::size_t r = 0; r < nd; ++r) {
      const std::int64_t v = coords_[r * nnz + c];
      // The sign is tested first, since a negative value cast to unsigned would turn into a huge
      // one.
      if (v < 0 || static_cast<std::uint64_t>(v) >= shape_[r]) {
        first_bad_ = c;
        break;
      }
    }
  first_starts_.clear();
  // The offsets take one entry per first-axis index, so they are kept only
  // while that axis is not much longer than the stored values: a matrix read
  // from a file may declare any shape, and a long, nearly empty axis gains
  // nothing from grouping.
  if (first_bad_ == nnz && nd >= 1 && shape_[0] <= 2 * nnz + 64 &&
      std::is_sorted(coords_.begin(), coords_.begin() + static_cast<std::ptrdiff_t>(nnz))) {
    // Counts the entries per first-axis index, shifted by one, then sums them up, so that the
    // entries of index i run from first_starts_[i] up to but not including first_starts_[i + 1].
    // First coordinates 0, 0, 2 on an axis of length 4 give counts 0, 2, 0, 1, 0 and offsets 0, 2,
    // 2, 3, 3. Only the first axis has to be sorted; the order within a group is free.
    first_starts_.assign(shape_[0] + 1, 0);
    for (std::size_t c = 0; c < nnz; ++c) ++first_starts_[static_cast<std::size_t>(coords_[c]) + 1];
    for (std::size_t i = 0; i < shape_[0]; ++i) first_starts_[i + 1] += first_starts_[i];
  }
}

// Must run before coordinates are used as array offsets, as todense and the einsum functions do,
// because their loops do not check bounds themselves.
void COO::check_coords() const {
  const std::size_t nnz = data_.size();
  if (first_bad_ == nnz) return;
  std::string pos = "(";
  for (std::size_t r = 0; r < shape_.size(); ++r) {
    if (r) pos += ", ";
    pos += std::to_string(coords_[r * nnz + first_bad_]);
  }
  // A one-dimensional position is written like a tuple of one element, for example (7,).
  if (shape_.size() == 1) pos += ",";
  throw IndexError("stored position " + pos + ")" + " is out of bounds for shape " + nd::shape_text(shape_));
}

NDArray COO::coords_array() const {
  // The result has one row per axis and one column per stored value. The lower limit of 1 avoids a
  // division by zero for a shape without axes.
  return NDArray(coords_, Shape{shape_.size(), nnz() == 0 ? 0 : coords_.size() / std::max<std::size_t>(shape_.size(), 1)});
}

// First collects the flat positions of all non-zero elements, then turns them into coordinates and
// copies the values. The scan runs in row-major order, so the first-axis coordinates come out
// sorted, as the grouping in finish requires.
COO COO::from_dense(const NDArray& dense) {
  const Shape& s = dense.shape();
  const std::size_t n = dense.size(), nd = s.size();
  // NaN compares unequal to zero, so it is stored.
  std::vector<std::size_t> flat;
  auto scan = [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    for (std::size_t i = 0; i < n; ++i)
      if (v[i] != T{}) flat.push_back(i);
  };
  switch (dense.dtype()) {
    case DType::Float64: scan(dense.f64()); break;
    case DType::Complex128: scan(dense.c128()); break;
    case DType::Int64: scan(dense.i64()); break;
    case DType::Bool: scan(dense.b8()); break;
  }
  const std::size_t nnz = flat.size();
  const auto st = strides_of(s);
  COO out;
  out.coords_.resize(nd * nnz);
  for (std::size_t c = 0; c < nnz; ++c) {
    // Peels off one axis at a time: in shape (2, 3, 4), flat position 17 gives 17 / 12 = 1 with
    // rest 5, then 5 / 4 = 1 with rest 1, so (1, 1, 1). An axis of length zero can make a stride
    // zero, but then there are no elements and the division is never reached.
    std::size_t rest = flat[c];
    for (std::size_t r = 0; r < nd; ++r) {
      out.coords_[r * nnz + c] = static_cast<std::int64_t>(rest / st[r]);
      rest %= st[r];
    }
  }
  out.data_ = NDArray(dense.dtype(), Shape{nnz});
  auto take = [&](auto& dst, const auto& src) {
    for (std::size_t c = 0; c < nnz; ++c) dst[c] = src[flat[c]];
  };
  switch (dense.dtype()) {
    case DType::Float64: take(out.data_.f64(), dense.f64()); break;
    case DType::Complex128: take(out.data_.c128(), dense.c128()); break;
    case DType::Int64: take(out.data_.i64(), dense.i64()); break;
    case DType::Bool: take(out.data_.b8(), dense.b8()); break;
  }
  // The default-constructed object carries a real fill of 0.0; finish turns it into a zero of the
  // dense array's type.
  out.finish(s);
  return out;
}

NDArray COO::todense() const {
  check_coords();
  NDArray out(data_.dtype(), shape_);
  const std::size_t nnz = data_.size(), nd = shape_.size();
  const auto st = strides_of(shape_);
  // Flat target offsets, summed up axis by axis. For a shape without axes they stay 0, the
  // position of the only element.
  std::vector<std::size_t> off(nnz, 0);
  for (std::size_t r = 0; r < nd; ++r)
    for (std::size_t c = 0; c < nnz; ++c) off[c] += static_cast<std::size_t>(coords_[r * nnz + c]) * st[r];
  // The fill value goes in first and the stored values overwrite it. If a position is stored more
  // than once, the last entry is the one that remains.
  auto fill = [&](auto& dst, auto fv, const auto& src) {
    std::fill(dst.begin(), dst.end(), fv);
    for (std::size_t c = 0; c < nnz; ++c) dst[off[c]] = src[c];
  };
  switch (out.dtype()) {
    case DType::Float64: fill(out.f64(), fill_value_.as_double(), data_.f64()); break;
    case DType::Complex128: fill(out.c128(), fill_value_.as_complex(), data_.c128()); break;
    case DType::Int64: fill(out.i64(), fill_value_.as_int(), data_.i64()); break;
    case DType::Bool: fill(out.b8(), static_cast<std::uint8_t>(fill_value_.as_double() != 0.0), data_.b8()); break;
  }
  return out;
}

NDArray COO::to_array(std::optional<DType> type) const {
  NDArray d = todense();
  return type && *type != d.dtype() ? d.astype(*type) : d;
}

// Needs memory for the whole dense shape, not just the stored values. The result has a fill of
// zero, so a non-zero fill value of this array reappears as stored entries; transpose and reshape
// behave the same way.
COO COO::index(const nd::Key& key) const { return from_dense(nd::index(todense(), key)); }

COO COO::transpose(std::vector<std::size_t> axes) const {
  return from_dense(nd::transpose(todense(), std::move(axes)));
}

COO COO::reshape(const Shape& shape) const { return from_dense(todense().reshaped(shape)); }

std::string COO::repr() const {
  return "<COO shape=" + nd::shape_text(shape_) + " dtype=" + core::dtype_name(data_.dtype()) +
         " nnz=" + std::to_string(nnz()) + ">";
}

const core::ClassInfo& COO::class_info() const {
  static const core::ClassInfo info = [] {
    core::ClassInfo ci;
    ci.module_path = "lumivar_lite.sparse_arrays";
    ci.qualname = "COO";
    // The cast is unchecked, so these getters may only be given COO objects.
    auto self = [](const core::Object& o) -> const COO& { return static_cast<const COO&>(o); };
    ci.fields.set("coords", {[self](const core::Object& o) -> Value {
                               return std::make_shared<NDArray>(self(o).coords_array());
                             },
                             {}});
    ci.fields.set("data", {[self](const core::Object& o) -> Value { return std::make_shared<NDArray>(self(o).data()); }, {}});
    ci.fields.set("shape", {[self](const core::Object& o) { return shape_value(self(o).shape()); }, {}});
    ci.fields.set("fill_value", {[self](const core::Object& o) { return self(o).fill_value(); }, {}});
    ci.fields.set("ndim", {[self](const core::Object& o) { return Value(self(o).ndim()); }, {}});
    ci.fields.set("nnz", {[self](const core::Object& o) { return Value(self(o).nnz()); }, {}});
    ci.fields.set("dtype", {[self](const core::Object& o) { return Value(core::dtype_name(self(o).dtype())); }, {}});
    ci.methods.set("todense", {{}, [](core::Object& o, core::BoundArgs&) -> Value {
                                 return std::make_shared<NDArray>(static_cast<const COO&>(o).todense());
                               }});
    return ci;
  }();
  return info;
}

// ---------------------------------------------------------------- functions

NDArray SparseOperand::dense() const {
  if (const COO* c = coo()) return c->todense();
  if (const DiagStack* d = diag()) return d->todense();
  // Reached when the operand is neither of the two sparse kinds, so it must hold an array. The
  // array is returned by value.
  return *array();
}

COO stack(const std::vector<SparseOperand>& arrays, std::size_t axis) {
  std::vector<NDArray> dense;
  dense.reserve(arrays.size());
  for (const auto& a : arrays) dense.push_back(a.dense());
  // The pointers refer to elements of dense, so they are taken only once that vector is complete;
  // growing it afterwards could leave them dangling.
  std::vector<const NDArray*> ptrs;
  for (const auto& d : dense) ptrs.push_back(&d);
  return COO::from_dense(nd::stack(ptrs, axis));
}

SparseResult dot(const SparseOperand& a, const SparseOperand& b) {
  return back_to_sparse(nd::dot(a.dense(), b.dense()));
}

namespace {

// Products are computed in double or complex double only, so two instances of each kernel are
// enough. Integer and boolean operands, such as Int64 with Bool, are multiplied as Float64.
DType product_type(DType m, DType v) {
  const DType t = nd::promote(m, v);
  return t == DType::Complex128 ? DType::Complex128 : DType::Float64;
}

// The array itself when it has the type, else a converted copy kept in `store`.
const NDArray& as_type(const NDArray& a, DType t, std::optional<NDArray>& store) {
  // The returned reference points either to the argument or into store, so the caller must keep
  // both alive while using it.
  if (a.dtype() == t) return a;
  store = a.astype(t);
  return *store;
}

// Adds m[i, j, k] * v[i, k] to out[i, j], visiting only the stored entries. The output has to
// start at zero, and the coordinates must have passed check_coords.
template <class T>
void stack_product(const COO& m, const std::vector<T>& mv, const std::vector<T>& vv, std::vector<T>& out) {
  const std::size_t nnz = m.nnz(), J = m.shape()[1], K = m.shape()[2];
  const std::int64_t* ci = m.coords().data();
  const std::int64_t* cj = ci + nnz;
  const std::int64_t* ck = cj + nnz;
  const auto& starts = m.first_axis_starts();
  if (!starts.empty()) {
    // Values grouped by wavelength: every thread owns whole result rows.
    const std::size_t W = m.shape()[0];
    const int nt = threads_for(W, nnz);
#pragma omp parallel for num_threads(nt) schedule(static)
    for (std::size_t i = 0; i < W; ++i) {
      // Result row i begins at i * J and vector row i at i * K. No two threads write to the same
      // result row, so the additions need no locking.
      T* row = out.data() + i * J;
      const T* vrow = vv.data() + i * K;
      for (std::size_t c = starts[i]; c < starts[i + 1]; ++c)
        row[static_cast<std::size_t>(cj[c])] += mv[c] * vrow[static_cast<std::size_t>(ck[c])];
    }
    return;
  }
  // Without the grouping, entries of one result row may be scattered over the whole list, and
  // threads splitting that list could add to the same element at once. This path therefore runs on
  // a single thread.
  for (std::size_t c = 0; c < nnz; ++c) {
    const auto i = static_cast<std::size_t>(ci[c]), j = static_cast<std::size_t>(cj[c]),
               k = static_cast<std::size_t>(ck[c]);
    out[i * J + j] += mv[c] * vv[i * K + k];
  }
}

// Applies one matrix to every row of the vector array. Each result row goes through all stored
// entries, so the work is nnz * rows, and the order of the entries does not matter because a
// thread owns whole result rows.
template <class T>
void shared_product(const COO& m, const std::vector<T>& mv, const std::vector<T>& vv, std::vector<T>& out,
                    std::size_t rows) {
  const std::size_t nnz = m.nnz(), J = m.shape()[0], K = m.shape()[1];
  const std::int64_t* cj = m.coords().data();
  const std::int64_t* ck = cj + nnz;
  const int nt = threads_for(rows, nnz * rows);
#pragma omp parallel for num_threads(nt) schedule(static)
  for (std::size_t i = 0; i < rows; ++i) {
    T* row = out.data() + i * J;
    const T* vrow = vv.data() + i * K;
    for (std::size_t c = 0; c < nnz; ++c)
      row[static_cast<std::size_t>(cj[c])] += mv[c] * vrow[static_cast<std::size_t>(ck[c])];
  }
}

// Passing SIZE_MAX for rows accepts any number of rows. The dimension test comes first, so the
// shape is only indexed when it has two entries.
void require_vector(const NDArray& v, std::size_t rows, std::size_t cols, const char* form) {
  if (v.ndim() != 2 || (rows != SIZE_MAX && v.shape()[0] != rows) || v.shape()[1] != cols)
    throw ValueError(std::string("einsum '") + form + "': the vector of shape " + nd::shape_text(v.shape()) +
                     " does not fit the matrix");
}

}  // namespace

// Product of each matrix of the stack with its own vector row. The number of axes is checked
// before the shape is indexed, and the coordinates before the kernel uses them as offsets.
NDArray einsum_stack_dense(const COO& m, const NDArray& v) {
  if (m.ndim() != 3) throw ValueError("einsum 'ijk,ik->ij' needs a three-dimensional matrix stack");
  m.check_coords();
  const std::size_t W = m.shape()[0], J = m.shape()[1], K = m.shape()[2];
  require_vector(v, W, K, "ijk,ik->ij");
  const DType t = product_type(m.dtype(), v.dtype());
  // Converted copies live here when an operand has another type than the result, so both must
  // outlive the references mv and vv.
  std::optional<NDArray> ms, vs;
  const NDArray& mv = as_type(m.data(), t, ms);
  const NDArray& vv = as_type(v, t, vs);
  NDArray out(t, Shape{W, J});
  if (t == DType::Complex128)
    stack_product(m, mv.c128(), vv.c128(), out.c128());
  else
    stack_product(m, mv.f64(), vv.f64(), out.f64());
  return out;
}

// A diagonal matrix scales each component, so the contraction is an elementwise product: diagonal
// 2, 3 with vector row 4, 5 gives 8, 15. No dense matrices are formed.
NDArray einsum_stack_dense(const DiagStack& m, const NDArray& v) {
  const NDArray& d = m.diag();
  require_vector(v, d.shape()[0], d.shape()[1], "ijk,ik->ij");
  const DType t = product_type(d.dtype(), v.dtype());
  // Anything other than a real result is left to the general elementwise multiplication; the loop
  // below handles doubles only.
  if (t != DType::Float64) return nd::binary(d, v, nd::BinOp::Mul);
  std::optional<NDArray> ds, vs;
  const auto& dv = as_type(d, t, ds).f64();
  const auto& vv = as_type(v, t, vs).f64();
  std::vector<double> out(dv.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = dv[i] * vv[i];
  return NDArray(std::move(out), v.shape());
}

// Here the matrix has no stack axis, so the vector array may have any number of rows, and the
// result has one row for each of them.
NDArray einsum_shared_dense(const COO& m, const NDArray& v) {
  if (m.ndim() != 2) throw ValueError("einsum 'jk,ik->ij' needs a two-dimensional matrix");
  m.check_coords();
  const std::size_t J = m.shape()[0], K = m.shape()[1];
  require_vector(v, SIZE_MAX, K, "jk,ik->ij");
  const std::size_t I = v.shape()[0];
  const DType t = product_type(m.dtype(), v.dtype());
  std::optional<NDArray> ms, vs;
  const NDArray& mv = as_type(m.data(), t, ms);
  const NDArray& vv = as_type(v, t, vs);
  NDArray out(t, Shape{I, J});
  if (t == DType::Complex128)
    shared_product(m, mv.c128(), vv.c128(), out.c128(), I);
  else
    shared_product(m, mv.f64(), vv.f64(), out.f64(), I);
  return out;
}

SparseResult einsum(const std::string& subscripts, const std::vector<SparseOperand>& operands) {
  std::string s = subscripts;
  // Spaces are dropped for the comparison, so 'ijk, ik -> ij' also takes the direct route. The
  // letters must match exactly; the same contraction spelled with other letters goes through dense
  // arrays.
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  // Returns a reference to the operand's own array, or to a dense copy placed in store, which must
  // therefore outlive the reference. A DiagStack is refused instead of being expanded.
  auto vector_of = [](const SparseOperand& x, std::optional<NDArray>& store) -> const NDArray& {
    if (const NDArray* a = x.array()) return *a;
    if (const COO* c = x.coo()) return store.emplace(c->todense());
    throw TypeError("a DiagStack can only be the matrix of einsum 'ijk,ik->ij'");
  };
  // A DiagStack as the second operand skips the direct routes and ends in the TypeError of
  // vector_of below.
  if (operands.size() == 2 && !operands[1].diag()) {
    std::optional<NDArray> store;
    if (s == "ijk,ik->ij") {
      if (const DiagStack* d = operands[0].diag())
        return COO::from_dense(einsum_stack_dense(*d, vector_of(operands[1], store)));
      // A matrix with another number of axes is not rejected here but passed on to the general
      // route.
      if (const COO* c = operands[0].coo(); c && c->ndim() == 3)
        return COO::from_dense(einsum_stack_dense(*c, vector_of(operands[1], store)));
    }
    if (s == "jk,ik->ij")
      if (const COO* c = operands[0].coo(); c && c->ndim() == 2)
        return COO::from_dense(einsum_shared_dense(*c, vector_of(operands[1], store)));
  }
  // One slot per operand, created before any pointer is taken, so that the dense copies do not
  // move while ptrs refers to them.
  std::vector<std::optional<NDArray>> stores(operands.size());
  std::vector<const NDArray*> ptrs;
  for (std::size_t i = 0; i < operands.size(); ++i) ptrs.push_back(&vector_of(operands[i], stores[i]));
  return back_to_sparse(nd::einsum(subscripts, ptrs));
}

}  // namespace lumivar
