// The optics package's own interpolators: one-dimensional (linear or nearest)
// along one axis of an n-d array, and bilinear on a rectangular grid.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"

namespace lumivar {

class interp1d : public core::Object {
 public:
  // kind: "linear" or "nearest" (spline kinds and integers: NotImplementedError).
  // Sample points are sorted ascending (stably), y following them.
  interp1d(const core::NDArray& x, const core::NDArray& y, const core::Value& kind = core::Value("linear"),
           std::int64_t axis = -1, bool copy = true, bool bounds_error = false,
           double fill_value = std::numeric_limits<double>::quiet_NaN());

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // A single point; y must be one-dimensional (ValueError otherwise).
  double operator()(double x_new) const;
  // Any points: the result has x_new's axes where the interpolation axis was
  // (a rank-0 x_new removes that axis).
  core::NDArray operator()(const core::NDArray& x_new) const;
  // Numbers give numbers when y is 1-D, otherwise arrays.
  core::Value call(const core::Value& x_new) const;

  const std::vector<double>& x() const { return x_; }
  // y reoriented with the interpolation axis last.
  const core::NDArray& y() const { return y_; }
  std::int64_t axis() const { return axis_; }
  const std::string& kind() const { return kind_; }
  bool copy() const { return copy_; }
  bool bounds_error() const { return bounds_error_; }
  double fill_value() const { return fill_value_; }
  // Midpoints between consecutive x (nearest kind only).
  const std::vector<double>& x_bds() const { return x_bds_; }

 private:
  void evaluate(const double* xs, std::size_t count, std::vector<double>& out) const;

  std::vector<double> x_;
  core::NDArray y_;
  core::NDArray::Shape y_shape_;  // original shape of y
  std::int64_t axis_ = 0;
  std::string kind_;
  bool copy_ = true;
  bool bounds_error_ = false;
  double fill_value_;
  std::vector<double> x_bds_;
};

class BilinearInterpolation : public core::Object {
 public:
  // x and y need at least 3 values each and z len(x) x len(y) values
  // (AssertionError otherwise). fill_value is kept and not used.
  BilinearInterpolation(std::vector<double> x, std::vector<double> y, const core::NDArray& z,
                        double fill_value = 0.0);

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // 0.0 outside the grid (the last x and the last y count as outside).
  double operator()(double xv, double yv) const;
  std::vector<double> operator()(const std::vector<double>& xv, double yv) const;
  // Number or sequence xv with a number yv; a sequence yv with a number xv gives none.
  core::Value call(const core::Value& xv, const core::Value& yv) const;

  const std::vector<double>& x() const { return x_; }
  const std::vector<double>& y() const { return y_; }
  double z(std::size_t i, std::size_t j) const { return z_[i * y_.size() + j]; }
  double fill_value() const { return fill_value_; }

 private:
  std::vector<double> x_, y_, z_;
  double fill_value_;
};

// Adds "interp1d" and "BilinearInterpolation" to a namespace.
void add_interpolate_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
