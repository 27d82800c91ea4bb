// N-dimensional arrays at the boundary of the value model.
//
// Dynamic rank, row-major, one of four element types. Numerics inside the
// packages use typed C++ containers and convert at the edge once per call.
// A rank-0 array stands for a single number of the array library's own types.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace core {

enum class DType { Float64, Complex128, Int64, Bool };

const char* dtype_name(DType t);  // "float64", "complex128", "int64", "bool"

class NDArray {
 public:
  using Shape = std::vector<std::size_t>;
  using Storage = std::variant<std::vector<double>, std::vector<std::complex<double>>,
                               std::vector<std::int64_t>, std::vector<std::uint8_t>>;

  NDArray() : NDArray(DType::Float64, Shape{0}) {}
  // Zero-filled array of the given type and shape.
  NDArray(DType type, Shape shape);
  // One-dimensional array owning the values.
  explicit NDArray(std::vector<double> values);
  explicit NDArray(std::vector<std::complex<double>> values);
  explicit NDArray(std::vector<std::int64_t> values);
  // From values and a shape whose product matches their count (ValueError otherwise).
  NDArray(std::vector<double> values, Shape shape);
  NDArray(std::vector<std::complex<double>> values, Shape shape);
  NDArray(std::vector<std::int64_t> values, Shape shape);
  static NDArray from_bools(std::vector<std::uint8_t> values, Shape shape);
  static NDArray scalar(double v);

  DType dtype() const { return static_cast<DType>(data_.index()); }
  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const;  // element count

  // Typed storage; a TypeError when the element type differs.
  std::vector<double>& f64();
  const std::vector<double>& f64() const;
  std::vector<std::complex<double>>& c128();
  const std::vector<std::complex<double>>& c128() const;
  std::vector<std::int64_t>& i64();
  const std::vector<std::int64_t>& i64() const;
  std::vector<std::uint8_t>& b8();
  const std::vector<std::uint8_t>& b8() const;

  // Element i (flat, row-major) converted to double / complex; IndexError when out of range.
  double get_double(std::size_t i) const;
  std::complex<double> get_complex(std::size_t i) const;

  // A copy converted to another element type (complex to real drops the imaginary part).
  NDArray astype(DType t) const;
  // The same elements with another shape of equal size (ValueError otherwise).
  NDArray reshaped(Shape shape) const;

  const Storage& storage() const { return data_; }

 private:
  Storage data_;
  Shape shape_;
};

// Text form as the array library prints it: array([1., 2.]) style is not needed;
// the form is "array(" + nested list text + ")".
std::string array_repr(const NDArray& a);

}  // namespace core
