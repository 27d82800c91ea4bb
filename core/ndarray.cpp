/*
 * Keeps each array as a shape plus one flat row-major vector inside a variant, and converts,
 * reshapes and prints it. The variant's active alternative is the element type, since dtype()
 * casts its index, so DType and Storage must list their types in the same order. Construction
 * makes the vector's length equal the product of the shape; size(), the bounds checks and printing
 * rely on that. Conversions read elements through get_double() and get_complex().
 */
#include "core/ndarray.hpp"

#include <functional>
#include <limits>
#include <numeric>

#include "core/format.hpp"
#include "core/value.hpp"

namespace core {

const char* dtype_name(DType t) {
  switch (t) {
    case DType::Float64: return "float64";
    case DType::Complex128: return "complex128";
    case DType::Int64: return "int64";
    case DType::Bool: return "bool";
  }
  return "?";
}

namespace {
// An empty shape gives 1, which is why a rank-0 array holds one element.
std::size_t product(const NDArray::Shape& s) {
  std::size_t n = 1;
  for (std::size_t d : s) {
    // Dividing the limit by d detects overflow before the multiplication can wrap; the zero test
    // keeps that division valid.
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d)
      throw ValueError("array is too big; the product of its dimensions overflows");
    n *= d;
  }
  return n;
}

// Float to int64 as the array library does it on x86-64: NaN, infinities and
// values outside the range all give the smallest int64 (never undefined behaviour).
std::int64_t to_int64(double d) {
  // The negated test also catches NaN, for which both comparisons are false. The upper bound is
  // exclusive because 2^63 itself does not fit, while -2^63 does. Inside the range the cast
  // truncates, so -1.9 gives -1.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

template <class T>
void check_count(const std::vector<T>& v, const NDArray::Shape& s) {
  if (v.size() != product(s))
    throw ValueError("cannot reshape array of size " + std::to_string(v.size()) + " into the given shape");
}
}  // namespace

NDArray::NDArray(DType type, Shape shape) : shape_(std::move(shape)) {
  std::size_t n = product(shape_);
  switch (type) {
    case DType::Float64: data_ = std::vector<double>(n, 0.0); break;
    case DType::Complex128: data_ = std::vector<std::complex<double>>(n); break;
    case DType::Int64: data_ = std::vector<std::int64_t>(n, 0); break;
    case DType::Bool: data_ = std::vector<std::uint8_t>(n, 0); break;
  }
}

// The braces make a shape with one dimension of that length, and the count is read before the
// values are moved away.
NDArray::NDArray(std::vector<double> values) : shape_{values.size()} { data_ = std::move(values); }
NDArray::NDArray(std::vector<std::complex<double>> values) : shape_{values.size()} { data_ = std::move(values); }
NDArray::NDArray(std::vector<std::int64_t> values) : shape_{values.size()} { data_ = std::move(values); }

NDArray::NDArray(std::vector<double> values, Shape shape) : shape_(std::move(shape)) {
  check_count(values, shape_);
  data_ = std::move(values);
}
NDArray::NDArray(std::vector<std::complex<double>> values, Shape shape) : shape_(std::move(shape)) {
  check_count(values, shape_);
  data_ = std::move(values);
}
NDArray::NDArray(std::vector<std::int64_t> values, Shape shape) : shape_(std::move(shape)) {
  check_count(values, shape_);
  data_ = std::move(values);
}

// Stores every non-zero byte as 1, so 7 becomes 1. Shape and data are both replaced, which keeps
// their counts in step.
NDArray NDArray::from_bools(std::vector<std::uint8_t> values, Shape shape) {
  check_count(values, shape);
  NDArray a(DType::Bool, {});
  a.shape_ = std::move(shape);
  for (auto& b : values) b = b ? 1 : 0;
  a.data_ = std::move(values);
  return a;
}

NDArray NDArray::scalar(double v) { return NDArray(std::vector<double>{v}, Shape{}); }

std::size_t NDArray::size() const { return product(shape_); }

// Each use defines a mutable and a const accessor. The mutable one hands out the vector itself:
// callers may change elements but must keep its length, which size() does not look at.
#define CORE_NDARRAY_ACCESS(Name, T)                                                   \
  std::vector<T>& NDArray::Name() {                                                    \
    if (auto* p = std::get_if<std::vector<T>>(&data_)) return *p;                      \
    throw TypeError(std::string("array of ") + dtype_name(dtype()) + " where " #T " was needed"); \
  }                                                                                    \
  const std::vector<T>& NDArray::Name() const {                                        \
    if (auto* p = std::get_if<std::vector<T>>(&data_)) return *p;                      \
    throw TypeError(std::string("array of ") + dtype_name(dtype()) + " where " #T " was needed"); \
  }
CORE_NDARRAY_ACCESS(f64, double)
CORE_NDARRAY_ACCESS(c128, std::complex<double>)
CORE_NDARRAY_ACCESS(i64, std::int64_t)
CORE_NDARRAY_ACCESS(b8, std::uint8_t)
#undef CORE_NDARRAY_ACCESS

std::complex<double> NDArray::get_complex(std::size_t i) const {
  if (i >= size()) throw IndexError("index " + std::to_string(i) + " is out of bounds for size " + std::to_string(size()));
  return std::visit([i](const auto& v) { return std::complex<double>(v[i]); }, data_);
}

double NDArray::get_double(std::size_t i) const {
  if (i >= size()) throw IndexError("index " + std::to_string(i) + " is out of bounds for size " + std::to_string(size()));
  if (dtype() == DType::Complex128) return std::get<1>(data_)[i].real();
  return std::visit(
      [i](const auto& v) -> double {
        using T = typename std::decay_t<decltype(v)>::value_type;
        // The lambda is compiled for each storage type, and a complex number has no cast to
        // double, so this branch must be chosen at compile time.
        if constexpr (std::is_same_v<T, std::complex<double>>)
          return v[i].real();
        else
          return static_cast<double>(v[i]);
      },
      data_);
}

NDArray NDArray::astype(DType t) const {
  NDArray out(t, shape_);
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (t) {
      case DType::Float64: out.f64()[i] = get_double(i); break;
      case DType::Complex128: out.c128()[i] = get_complex(i); break;
      case DType::Int64: out.i64()[i] = to_int64(get_double(i)); break;
      // Goes through the complex value so that 0+1j counts as true although its real part is zero.
      // NaN is true as well, as it compares unequal to zero.
      case DType::Bool: out.b8()[i] = get_complex(i) != std::complex<double>(0.0, 0.0); break;
    }
  }
  return out;
}

NDArray NDArray::reshaped(Shape shape) const {
  if (product(shape) != size()) throw ValueError("cannot reshape array of size " + std::to_string(size()) + " into the given shape");
  // The flat order stays as it is: going from {2, 3} to {3, 2}, element 3 moves from (1, 0) to (1,
  // 1).
  NDArray out = *this;
  out.shape_ = std::move(shape);
  return out;
}

namespace {
std::string element_text(const NDArray& a, std::size_t i) {
  switch (a.dtype()) {
    case DType::Float64: return format_shortest(a.f64()[i]);
    case DType::Int64: return std::to_string(a.i64()[i]);
    case DType::Bool: return a.b8()[i] ? "True" : "False";
    case DType::Complex128: {
      auto c = a.c128()[i];
      std::string im = format_shortest(c.imag());
      if (im[0] != '-') im = "+" + im;
      return "(" + format_shortest(c.real()) + im + "j)";
    }
  }
  return "?";
}

// Row-major text of the block at `flat` along dimension `dim`; beyond
// kSummaryThreshold elements every dimension longer than twice the edge shows
// only its first and last edge items around "...", as the array library prints.
void nested_text(const NDArray& a, std::size_t dim, std::size_t flat, bool summarise, std::string& out) {
  if (dim == a.ndim()) {
    out += element_text(a, flat);
    return;
  }
  // The stride is the number of elements under one step of this dimension: for shape {2, 3, 4} it
  // is 12, 4 and 1.
  std::size_t stride = 1;
  for (std::size_t d = dim + 1; d < a.ndim(); ++d) stride *= a.shape()[d];
  const std::size_t n = a.shape()[dim];
  const bool cut = summarise && n > 2 * kSummaryEdgeItems;
  out += "[";
  for (std::size_t k = 0; k < n; ++k) {
    if (cut && k == kSummaryEdgeItems) {
      out += ", ...";
      // With an edge of 3 and n = 10, items 0 to 2 are printed, then k jumps to 7 and this same
      // pass goes on to print item 7.
      k = n - kSummaryEdgeItems;
    }
    if (k) out += ", ";
    nested_text(a, dim + 1, flat + k * stride, summarise, out);
  }
  out += "]";
}
}  // namespace

std::string array_repr(const NDArray& a) {
  std::string out = "array(";
  if (a.size() == 0 && a.ndim() > 0) {
    out += "[]";
  } else {
    nested_text(a, 0, 0, a.size() > kSummaryThreshold, out);
  }
  return out + ")";
}

}  // namespace core
