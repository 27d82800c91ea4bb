/*
 * Evaluates tabulated data between its sample points, in one dimension along a chosen axis of an
 * n-d array or in two dimensions on a rectangular grid, and makes both callable by name with
 * dynamically typed values. The interp1d constructor does the preparation once: it sorts the
 * samples, moves the interpolation axis last and, for "nearest", precomputes midpoints. Both call
 * operators then go through evaluate, which only reads that state. BilinearInterpolation keeps its
 * table as given and searches for the enclosing cell on each evaluation. The call methods turn
 * dynamic values into plain numbers or arrays and wrap the results again, and the class info and
 * registered functions lead to them.
 */
#include "lumivar_lite/interpolate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/array_ops.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

// ------------------------------------------------------------ interp1d

namespace {

// Multiplies the extents in the half-open range from..to. An empty range gives 1, so an
// interpolation axis in first or last place needs no special case in the index arithmetic.
std::size_t product(const core::NDArray::Shape& s, std::size_t from, std::size_t to) {
  std::size_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= s[i];
  return p;
}

// Index of the first element >= v; NaN sorts after every number.
std::size_t search_left_nan_last(const std::vector<double>& a, double v) {
  return core::searchsorted(std::span<const double>(a), v, core::Side::Left);
}

}  // namespace

interp1d::interp1d(const core::NDArray& x, const core::NDArray& y, const core::Value& kind,
                   std::int64_t axis, bool copy, bool bounds_error, double fill_value)
    : copy_(copy), bounds_error_(bounds_error), fill_value_(fill_value) {
  // 1. kind
  static const char* spline_kinds[] = {"zero", "slinear", "quadratic", "cubic"};
  // An integer or boolean kind gets the same refusal as the named spline kinds. This must be
  // settled before the general check below, which would otherwise report it as an unknown kind.
  bool spline = kind.is_int() || kind.is_bool();
  if (kind.is_str())
    for (const char* s : spline_kinds) spline = spline || kind.as_str() == s;
  if (spline)
    throw core::NotImplementedError("Spline interpolation (kind " + core::repr(kind) +
                                    ") is not available; use kind 'linear' or 'nearest'.");
  if (!kind.is_str() || (kind.as_str() != "linear" && kind.as_str() != "nearest"))
    throw core::NotImplementedError(core::str(kind) + " is unsupported: Use fitpack routines for other types.");
  kind_ = kind.as_str();

  // 2. arrays
  if (x.ndim() != 1) throw core::ValueError("the x array must have exactly one dimension.");
  // This check also protects the axis reduction below, which would divide by zero for rank 0.
  if (y.ndim() == 0) throw core::ValueError("the y array must have at least one dimension.");
  if (x.dtype() == core::DType::Complex128 || y.dtype() == core::DType::Complex128)
    throw core::TypeError("interp1d: complex values are not supported");
  const core::NDArray xf = x.astype(core::DType::Float64);
  const core::NDArray yf = y.astype(core::DType::Float64);

  // 3. axis, taken modulo the rank
  const auto nd = static_cast<std::int64_t>(yf.ndim());
  // The inner remainder can be negative in C++, hence the added nd and the second remainder. For
  // rank 3, axis -1 gives -1, then 2, then 2. An axis beyond the rank wraps too: 5 becomes 2.
  axis_ = ((axis % nd) + nd) % nd;
  y_shape_ = yf.shape();
  const std::size_t a = static_cast<std::size_t>(axis_);

  // 4. lengths
  const std::size_t n = y_shape_[a];
  if (xf.size() != n) throw core::ValueError("x and y arrays must be equal in length along interpolation axis.");
  // Two samples are the minimum for one interval. evaluate relies on this, because its clamp to 1
  // .. n - 1 needs a non-empty range and it reads the sample at i - 1.
  if (n < 2) throw core::ValueError("x and y arrays must have at least 2 entries");

  // Sort the sample points (stably) and reorient y with the axis last.
  std::vector<std::size_t> order(n);
  // A permutation is sorted instead of x itself, so the same order can be applied to y afterwards.
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::vector<double>& xv = xf.f64();
  // NaN is placed last explicitly. A plain less-than with NaN among the values is not a strict
  // weak ordering, which std::stable_sort requires.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    if (std::isnan(xv[j])) return !std::isnan(xv[i]);
    return xv[i] < xv[j];
  });
  x_.resize(n);
  for (std::size_t i = 0; i < n; ++i) x_[i] = xv[order[i]];

  // y is viewed as pre x n x post, with the axes before and after the interpolation axis each
  // flattened into one.
  const std::size_t pre = product(y_shape_, 0, a), post = product(y_shape_, a + 1, y_shape_.size());
  const std::vector<double>& src = yf.f64();
  std::vector<double> moved(pre * post * n);
  // Each (p, q) pair becomes one contiguous run of n samples, already in sorted x order. For y of
  // shape (2, 3) and axis 0, pre is 1, post is 3 and n is 2, so the element at sorted position i
  // and column q moves to q * 2 + i.
  for (std::size_t p = 0; p < pre; ++p)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t q = 0; q < post; ++q)
        moved[(p * post + q) * n + i] = src[(p * n + order[i]) * post + q];
  core::NDArray::Shape moved_shape;
  for (std::size_t d = 0; d < y_shape_.size(); ++d)
    if (d != a) moved_shape.push_back(y_shape_[d]);
  moved_shape.push_back(n);
  y_ = core::NDArray(std::move(moved), moved_shape);

  if (kind_ == "nearest") {
    // There is one midpoint fewer than samples, so the number of midpoints below a point is
    // directly the index of its nearest sample. This needs x_ to be sorted already.
    x_bds_.resize(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) x_bds_[i] = (x_[i + 1] + x_[i]) / 2.0;
  }
}

// Fills out with pre x count x post values in row-major order, so the new points take the place of
// the interpolation axis. The extents come from the original shape of y, while the values are read
// from the reoriented copy.
void interp1d::evaluate(const double* xs, std::size_t count, std::vector<double>& out) const {
  const std::size_t n = x_.size();
  const double lo = x_.front(), hi = x_.back();
  // All points are tested against the lower limit before any is tested against the upper one, so a
  // set that violates both reports the lower. NaN fails both comparisons and does not throw.
  if (bounds_error_) {
    for (std::size_t s = 0; s < count; ++s)
      if (xs[s] < lo) throw core::ValueError("A value in x_new is below the interpolation range.");
    for (std::size_t s = 0; s < count; ++s)
      if (xs[s] > hi) throw core::ValueError("A value in x_new is above the interpolation range.");
  }
  const std::size_t a = static_cast<std::size_t>(axis_);
  const std::size_t pre = product(y_shape_, 0, a), post = product(y_shape_, a + 1, y_shape_.size());
  const std::vector<double>& yv = y_.f64();
  out.assign(pre * count * post, 0.0);
  for (std::size_t s = 0; s < count; ++s) {
    const double xn = xs[s];
    // Both ends of the range count as inside. Without bounds_error, points beyond them get
    // fill_value_ and are not extrapolated.
    const bool outside = xn < lo || xn > hi;
    if (kind_ == "linear") {
      // The left search gives x_[i - 1] < xn <= x_[i], and the clamp keeps both neighbours valid
      // at or beyond the ends. For x = 0, 1, 3 and xn = 2 it returns 2, the interval from 1 to 3;
      // with y = 0, 10, 30 the slope is 10 and the result 10 * (2 - 1) + 10 = 20.
      std::size_t i = std::clamp<std::size_t>(search_left_nan_last(x_, xn), 1, n - 1);
      const double x0 = x_[i - 1], x1 = x_[i];
      for (std::size_t p = 0; p < pre; ++p)
        for (std::size_t q = 0; q < post; ++q) {
          const double* row = &yv[(p * post + q) * n];
          const double y0 = row[i - 1], y1 = row[i];
          const double slope = (y1 - y0) / (x1 - x0);
          out[(p * count + s) * post + q] = outside ? fill_value_ : slope * (xn - x0) + y0;
        }
    } else {
      // A point exactly on a midpoint goes to the lower sample. For x = 0, 1, 2 the midpoints are
      // 0.5 and 1.5, so 0.5 selects sample 0 and 1.6 selects sample 2.
      std::size_t i = std::clamp<std::size_t>(search_left_nan_last(x_bds_, xn), 0, n - 1);
      for (std::size_t p = 0; p < pre; ++p)
        for (std::size_t q = 0; q < post; ++q)
          out[(p * count + s) * post + q] = outside ? fill_value_ : yv[(p * post + q) * n + i];
    }
  }
}

// With one-dimensional y both pre and post are 1, so evaluate yields exactly one value.
double interp1d::operator()(double x_new) const {
  if (y_shape_.size() != 1)
    throw core::ValueError("interp1d: a single value needs one-dimensional y; call with an array");
  std::vector<double> out;
  evaluate(&x_new, 1, out);
  return out[0];
}

// The points are evaluated as one flat list and their axes restored in the result shape. With y of
// shape (4, 5, 6), axis 1 and points of shape (2, 3), the result has shape (4, 2, 3, 6). This must
// agree with the order in which evaluate writes its output.
core::NDArray interp1d::operator()(const core::NDArray& x_new) const {
  if (x_new.dtype() == core::DType::Complex128) throw core::TypeError("interp1d: complex values are not supported");
  const core::NDArray xf = x_new.astype(core::DType::Float64);
  std::vector<double> out;
  evaluate(xf.f64().data(), xf.size(), out);
  core::NDArray::Shape shape;
  const std::size_t a = static_cast<std::size_t>(axis_);
  for (std::size_t d = 0; d < a; ++d) shape.push_back(y_shape_[d]);
  for (std::size_t d : xf.shape()) shape.push_back(d);
  for (std::size_t d = a + 1; d < y_shape_.size(); ++d) shape.push_back(y_shape_[d]);
  return core::NDArray(std::move(out), shape);
}

core::Value interp1d::call(const core::Value& x_new) const {
  if (x_new.is_number() && y_shape_.size() == 1) return (*this)(x_new.as_double());
  core::NDArray r = (*this)(to_float_array(x_new, "interp1d"));
  // One-dimensional y with a rank-0 array of points leaves no axes, so the single element is
  // returned as a number.
  if (r.ndim() == 0) return r.get_double(0);
  return std::make_shared<core::NDArray>(std::move(r));
}

// The description is built on the first call and shared by all instances. Its accessors use an
// unchecked static_cast, so they must only be given interp1d objects.
const core::ClassInfo& interp1d::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.interpolate";
    c.qualname = "interp1d";
    auto self = [](const core::Object& o) -> const interp1d& { return static_cast<const interp1d&>(o); };
    c.fields.set("x", {[self](const core::Object& o) -> core::Value { return array_value(self(o).x()); }, {}});
    // This exposes the sorted, reoriented y, whose shape differs from the constructor argument
    // unless the interpolation axis was already last.
    c.fields.set("y", {[self](const core::Object& o) -> core::Value {
                         return std::make_shared<core::NDArray>(self(o).y());
                       },
                       {}});
    c.fields.set("axis", {[self](const core::Object& o) -> core::Value { return self(o).axis(); }, {}});
    c.fields.set("copy", {[self](const core::Object& o) -> core::Value { return self(o).copy(); }, {}});
    c.fields.set("bounds_error",
                 {[self](const core::Object& o) -> core::Value { return self(o).bounds_error(); }, {}});
    c.fields.set("fill_value", {[self](const core::Object& o) -> core::Value { return self(o).fill_value(); }, {}});
    c.fields.set("kind", {[self](const core::Object& o) -> core::Value { return self(o).kind(); }, {}});
    core::Method call;
    call.signature.params = {core::Param{"x_new", std::nullopt, false}};
    call.call = [](core::Object& o, core::BoundArgs& a) { return static_cast<interp1d&>(o).call(a[0]); };
    c.methods.set("__call__", call);
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ BilinearInterpolation

BilinearInterpolation::BilinearInterpolation(std::vector<double> x, std::vector<double> y, const core::NDArray& z,
                                             double fill_value)
    : x_(std::move(x)), y_(std::move(y)), fill_value_(fill_value) {
  // The values are kept in the order given. The cell search matches only neighbours that ascend,
  // so callers must supply x and y in ascending order.
  if (x_.size() < 3) throw core::AssertionError("Need at least 3 points in x.");
  if (y_.size() < 3) throw core::AssertionError("Need at least 3 points in y.");
  if (z.ndim() != 2) throw core::ValueError("z must be a two-dimensional table of values");
  if (z.shape()[0] != x_.size())
    throw core::AssertionError("The number of rows in z (which is " + std::to_string(z.shape()[0]) +
                               "), must be the same as number of elements in x (which is " +
                               std::to_string(x_.size()) + ")");
  if (z.shape()[1] != y_.size())
    throw core::AssertionError("The number of columns in z (which is " + std::to_string(z.shape()[1]) +
                               "), must be the same as number of elements in y (which is " +
                               std::to_string(y_.size()) + ")");
  if (z.dtype() == core::DType::Complex128) throw core::TypeError("BilinearInterpolation: complex values are not supported");
  // Only the flat values are kept. The z accessor rebuilds the position as i * y_.size() + j,
  // which is why the column count has to match y exactly.
  z_ = z.astype(core::DType::Float64).f64();
}

// Finds the cell around the point by a linear scan along each axis, then weights its four corners
// by the area of the opposite sub-rectangle.
double BilinearInterpolation::operator()(double xv, double yv) const {
  std::size_t i = 0, j = 0;
  bool found_i = false, found_j = false;
  // Intervals are closed below and open above, so a point on an inner grid line belongs to the
  // cell that starts there. A match also implies x_[i] < x_[i + 1], which keeps the divisor below
  // from being zero.
  for (; i + 1 < x_.size(); ++i)
    if (x_[i] <= xv && xv < x_[i + 1]) {
      found_i = true;
      break;
    }
  for (; j + 1 < y_.size(); ++j)
    if (y_[j] <= yv && yv < y_[j + 1]) {
      found_j = true;
      break;
    }
  // A NaN coordinate matches no interval and also ends here.
  if (!found_i || !found_j) return 0.0;
  const double x1 = x_[i], x2 = x_[i + 1], y1 = y_[j], y2 = y_[j + 1];
  // For a cell from 0 to 1 in x and 0 to 2 in y, the point (0.25, 1) gives d = 2 and weights
  // 0.375, 0.125, 0.375 and 0.125 in the order of the terms below; they sum to 1.
  const double d = (x2 - x1) * (y2 - y1);
  return z(i, j) * (x2 - xv) * (y2 - yv) / d + z(i + 1, j) * (xv - x1) * (y2 - yv) / d +
         z(i, j + 1) * (x2 - xv) * (yv - y1) / d + z(i + 1, j + 1) * (xv - x1) * (yv - y1) / d;
}

std::vector<double> BilinearInterpolation::operator()(const std::vector<double>& xv, double yv) const {
  std::vector<double> out(xv.size());
  for (std::size_t k = 0; k < xv.size(); ++k) out[k] = (*this)(xv[k], yv);
  return out;
}

core::Value BilinearInterpolation::call(const core::Value& xv, const core::Value& yv) const {
  // A rank-0 array counts as a single number here, not as a sequence.
  const bool x_seq = xv.is_list() || xv.is_tuple() || (xv.is_array() && xv.as_array()->ndim() > 0);
  const bool y_seq = yv.is_list() || yv.is_tuple() || (yv.is_array() && yv.as_array()->ndim() > 0);
  if (x_seq) {
    if (y_seq) throw core::TypeError("BilinearInterpolation: y must be a single number when x is a sequence");
    return array_value((*this)(to_double_vector(xv, "x"), to_double_vector(yv, "y").at(0)));
  }
  if (y_seq) return core::Value();
  // Both arguments are single numbers at this point, so the first element of each converted vector
  // is the value itself.
  return (*this)(to_double_vector(xv, "x").at(0), to_double_vector(yv, "y").at(0));
}

const core::ClassInfo& BilinearInterpolation::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.interpolate";
    c.qualname = "BilinearInterpolation";
    auto self = [](const core::Object& o) -> const BilinearInterpolation& {
      return static_cast<const BilinearInterpolation&>(o);
    };
    c.fields.set("x", {[self](const core::Object& o) -> core::Value { return array_value(self(o).x()); }, {}});
    c.fields.set("y", {[self](const core::Object& o) -> core::Value { return array_value(self(o).y()); }, {}});
    c.fields.set("z", {[self](const core::Object& o) -> core::Value {
                         const auto& b = self(o);
                         std::vector<double> zz;
                         // The two-dimensional table is reassembled row by row, x index outermost,
                         // because the object stores only flat values.
                         for (std::size_t i = 0; i < b.x().size(); ++i)
                           for (std::size_t j = 0; j < b.y().size(); ++j) zz.push_back(b.z(i, j));
                         return std::make_shared<core::NDArray>(std::move(zz),
                                                                core::NDArray::Shape{b.x().size(), b.y().size()});
                       },
                       {}});
    c.fields.set("fill_value", {[self](const core::Object& o) -> core::Value { return self(o).fill_value(); }, {}});
    core::Method call;
    call.signature.params = {core::Param{"x", std::nullopt, false}, core::Param{"y", std::nullopt, false}};
    // The positions in a follow the parameter order in the signature above: a[0] is x and a[1] is
    // y.
    call.call = [](core::Object& o, core::BoundArgs& a) {
      return static_cast<BilinearInterpolation&>(o).call(a[0], a[1]);
    };
    c.methods.set("__call__", call);
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ namespace

void add_interpolate_names(core::OrderedMap<core::Value>& names) {
  using core::Param;
  using core::Value;
  {
    core::Signature sig;
    // The factory below reads its arguments by position, so the order here and the indices there
    // must change together. The defaults repeat those of the constructor declaration and have to
    // be kept equal to them, since the factory passes all seven arguments explicitly.
    sig.params = {Param{"x", std::nullopt, false},         Param{"y", std::nullopt, false},
                  Param{"kind", Value("linear"), false},   Param{"axis", Value(-1), false},
                  Param{"copy", Value(true), false},       Param{"bounds_error", Value(false), false},
                  Param{"fill_value", Value(std::numeric_limits<double>::quiet_NaN()), false}};
    names.set("interp1d", std::make_shared<core::Function>("interp1d", sig, [](core::BoundArgs& a) -> Value {
                return std::make_shared<interp1d>(to_float_array(a[0], "x"), to_float_array(a[1], "y"), a[2],
                                                  a[3].as_int(), a[4].truthy(), a[5].truthy(), a[6].as_double());
              }));
  }
  {
    core::Signature sig;
    sig.params = {Param{"x", std::nullopt, false}, Param{"y", std::nullopt, false}, Param{"z", std::nullopt, false},
                  Param{"fill_value", Value(0.0), false}};
    names.set("BilinearInterpolation",
              std::make_shared<core::Function>("BilinearInterpolation", sig, [](core::BoundArgs& a) -> Value {
                // The arguments are converted before construction, so the constructor's size
                // checks see plain vectors and a numeric array.
                return std::make_shared<BilinearInterpolation>(to_double_vector(a[0], "x"),
                                                               to_double_vector(a[1], "y"),
                                                               to_float_array(a[2], "z"), a[3].as_double());
              }));
  }
}

}  // namespace lumivar
