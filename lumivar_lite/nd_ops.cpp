/*
 * Provides NumPy-like operations on dense row-major arrays of bool, integer, real and complex
 * values. Selection, broadcasting and transposing share one scheme: build a list of flat offsets
 * with walk, then copy the elements with gather. Arithmetic and comparison first bring both
 * operands to a common type and shape, so their inner loops are plain element-by-element loops.
 * Reductions and interpolation move the axis concerned to the end to work on contiguous runs, and
 * dot is expressed through einsum. Results are new arrays; assign is the operation that writes
 * into its argument.
 */
#include "lumivar_lite/nd_ops.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>

namespace lumivar::nd {

using core::IndexError;
using core::NotImplementedError;
using core::TypeError;
using core::ValueError;
using cplx = std::complex<double>;

namespace {

// Bools are stored as bytes and need their own factory; the other element types go through the
// ordinary constructor.
template <class T>
NDArray make_array(std::vector<T> values, Shape shape) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return NDArray::from_bools(std::move(values), std::move(shape));
  else
    return NDArray(std::move(values), std::move(shape));
}

// Calls f with the vector that really holds the data, so one generic lambda serves the four types.
// f is compiled for each of them and must return the same type every time. Bool is handled after
// the switch, which gives the function a return on every path.
template <class F>
decltype(auto) with_storage(const NDArray& a, F&& f) {
  switch (a.dtype()) {
    case DType::Float64: return f(a.f64());
    case DType::Complex128: return f(a.c128());
    case DType::Int64: return f(a.i64());
    case DType::Bool: break;
  }
  return f(a.b8());
}

// The same dispatch for a writable array: f gets a mutable reference and changes the array in
// place.
template <class F>
decltype(auto) with_storage(NDArray& a, F&& f) {
  switch (a.dtype()) {
    case DType::Float64: return f(a.f64());
    case DType::Complex128: return f(a.c128());
    case DType::Int64: return f(a.i64());
    case DType::Bool: break;
  }
  return f(a.b8());
}

// Row-major steps, last axis fastest: shape (2, 3, 4) gives 12, 4, 1. A rank-0 shape gives an
// empty list.
std::vector<std::size_t> strides_of(const Shape& s) {
  std::vector<std::size_t> st(s.size(), 1);
  for (std::size_t d = s.size(); d-- > 1;) st[d - 1] = st[d] * s[d];
  return st;
}

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

// Offsets of an odometer walk: axis d takes the positions pos[d], each worth step[d].
std::vector<std::size_t> walk(const std::vector<std::vector<std::size_t>>& pos,
                              const std::vector<std::size_t>& step) {
  // Starting from a single 0 means that no axes give one offset, which is what a scalar needs. For
  // positions {0, 1} and {0, 2} with steps 3 and 1 the result is 0, 2, 3, 5, so the last axis
  // varies fastest. An axis with no positions empties the whole list.
  std::vector<std::size_t> offsets{0};
  for (std::size_t d = 0; d < pos.size(); ++d) {
    std::vector<std::size_t> next;
    next.reserve(offsets.size() * pos[d].size());
    for (std::size_t o : offsets)
      for (std::size_t p : pos[d]) next.push_back(o + p * step[d]);
    offsets.swap(next);
  }
  return offsets;
}

// Copies the elements at the given offsets, in that order, and keeps the element type. The number
// of offsets must equal the element count of shape, and each must lie inside the array.
NDArray gather(const NDArray& a, const std::vector<std::size_t>& off, Shape shape) {
  return with_storage(a, [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    std::vector<T> out(off.size());
    for (std::size_t i = 0; i < off.size(); ++i) out[i] = v[off[i]];
    return make_array(std::move(out), std::move(shape));
  });
}

NDArray as_type(const NDArray& a, DType t) { return a.dtype() == t ? a : a.astype(t); }

// Offsets into `src` of every element of the broadcast shape `out`.
std::vector<std::size_t> broadcast_offsets(const Shape& src, const Shape& out) {
  // The subtraction is unsigned, so the target must have at least as many axes as the source.
  // broadcast_to makes sure of this.
  const std::size_t lead = out.size() - src.size();
  // Missing leading axes become 1, and an axis of extent 1 repeats position 0. Shape (3,) into (2,
  // 3) is padded to (1, 3), and the offsets are 0, 1, 2, 0, 1, 2.
  Shape padded(lead, 1);
  padded.insert(padded.end(), src.begin(), src.end());
  auto st = strides_of(padded);
  std::vector<std::vector<std::size_t>> pos(out.size());
  for (std::size_t d = 0; d < out.size(); ++d)
    pos[d] = padded[d] == 1 ? std::vector<std::size_t>(out[d], 0) : iota(out[d]);
  return walk(pos, st);
}

std::size_t count_lists(const Key& key) {
  std::size_t n = 0;
  for (const auto& ix : key) n += std::holds_alternative<std::vector<std::int64_t>>(ix);
  return n;
}

// pos has an entry for every axis of the source, including those that an integer index removes,
// because the offset walk needs them all.
struct Selection {
  std::vector<std::vector<std::size_t>> pos;
  Shape shape;  // kept axes only
};

// Turns a key into positions per axis plus the result's shape. On shape (4, 5) the key {2} gives
// positions {2} and {0..4} and the result shape (5,).
Selection select(const Shape& shape, const Key& key) {
  if (key.size() > shape.size())
    throw IndexError("too many indices for array: array is " + std::to_string(shape.size()) +
                     "-dimensional, but " + std::to_string(key.size()) + " were indexed");
  // Two lists would select a grid here, whereas NumPy pairs them element by element, so the case
  // is refused instead of giving a different answer.
  if (count_lists(key) > 1)
    throw NotImplementedError("indexing with lists on more than one dimension at once is not supported");
  Selection s;
  s.pos.resize(shape.size());
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d < key.size()) {
      s.pos[d] = positions(key[d], shape[d], d);
      // An integer contributes one position, so dropping its axis from the shape leaves the
      // element count unchanged. A list or slice of length 1 keeps its axis.
      if (!std::holds_alternative<std::int64_t>(key[d])) s.shape.push_back(s.pos[d].size());
    } else {
      // Axes beyond the end of the key are taken whole.
      s.pos[d] = iota(shape[d]);
      s.shape.push_back(shape[d]);
    }
  }
  return s;
}

}  // namespace

// The product of no extents is 1, the size of a scalar. The division tests for overflow before the
// multiplication, since an unsigned product would wrap silently.
std::size_t element_count(const Shape& s) {
  std::size_t n = 1;
  for (std::size_t d : s) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d)
      throw ValueError("array is too big: its element count overflows");
    n *= d;
  }
  return n;
}

std::string shape_text(const Shape& s) {
  std::string t = "(";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) t += ", ";
    t += std::to_string(s[i]);
  }
  // A single extent gets a trailing comma, as in a Python tuple: (3,).
  if (s.size() == 1) t += ",";
  return t + ")";
}

// Resolves one index to plain positions from 0. Integers and list entries count from the end when
// negative, so -1 on an axis of 5 means 4, and they throw when out of range. Slice bounds are
// clamped instead.
std::vector<std::size_t> positions(const Indexer& ix, std::size_t n, std::size_t axis) {
  const auto sn = static_cast<std::int64_t>(n);
  auto one = [&](std::int64_t i) -> std::size_t {
    const std::int64_t j = i < 0 ? i + sn : i;
    if (j < 0 || j >= sn)
      throw IndexError("index " + std::to_string(i) + " is out of bounds for axis " +
                       std::to_string(axis) + " with size " + std::to_string(n));
    return static_cast<std::size_t>(j);
  };
  if (const auto* i = std::get_if<std::int64_t>(&ix)) return {one(*i)};
  if (const auto* l = std::get_if<std::vector<std::int64_t>>(&ix)) {
    std::vector<std::size_t> out;
    out.reserve(l->size());
    for (std::int64_t i : *l) out.push_back(one(i));
    return out;
  }
  const Slice& s = std::get<Slice>(ix);
  // A zero step would never reach its end in the loops below.
  if (s.step == 0) throw ValueError("slice step cannot be zero");
  std::vector<std::size_t> out;
  // Negative bounds count from the end before clamping. For n = 5, a start of -2 becomes 3 and a
  // stop of 10 becomes 5.
  auto clamp = [&](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < 0) v += sn;
    return std::clamp(v, lo, hi);
  };
  if (s.step > 0) {
    const std::int64_t b = s.start ? clamp(*s.start, 0, sn) : 0;
    const std::int64_t e = s.stop ? clamp(*s.stop, 0, sn) : sn;
    for (std::int64_t i = b; i < e; i += s.step) out.push_back(static_cast<std::size_t>(i));
  } else {
    // Walking backwards, the valid bounds run from -1 to n - 1, where -1 means just before the
    // first element. The default stop of -1 bypasses clamp, which would read it as the last
    // element. For n = 5 and step -2 the positions are 4, 2, 0; for n = 0 both bounds are -1 and
    // nothing is selected.
    const std::int64_t b = s.start ? clamp(*s.start, -1, sn - 1) : sn - 1;
    const std::int64_t e = s.stop ? clamp(*s.stop, -1, sn - 1) : -1;
    for (std::int64_t i = b; i > e; i += s.step) out.push_back(static_cast<std::size_t>(i));
  }
  return out;
}

std::vector<std::size_t> select_offsets(const Shape& shape,
                                        const std::vector<std::vector<std::size_t>>& pos) {
  return walk(pos, strides_of(shape));
}

// The result is a copy, so writing to it does not change a; use assign for that.
NDArray index(const NDArray& a, const Key& key) {
  Selection s = select(a.shape(), key);
  return gather(a, select_offsets(a.shape(), s.pos), s.shape);
}

void assign(NDArray& a, const Key& key, const NDArray& value) {
  Selection s = select(a.shape(), key);
  const auto off = select_offsets(a.shape(), s.pos);
  // The value takes a's type, so a itself never changes type. All checks and conversions are done
  // before the first write, so a value that does not fit leaves a untouched.
  const NDArray v = as_type(broadcast_to(value, s.shape), a.dtype());
  with_storage(a, [&](auto& dst) {
    using T = typename std::decay_t<decltype(dst)>::value_type;
    const auto& src = std::get<std::vector<T>>(v.storage());
    // A position listed twice is written twice, and the later value stays.
    for (std::size_t i = 0; i < off.size(); ++i) dst[off[i]] = src[i];
  });
}

// Types are ranked bool, integer, real, complex, and the higher one wins. The return after the
// switch only covers values outside the enumeration.
DType promote(DType a, DType b) {
  auto rank = [](DType t) {
    switch (t) {
      case DType::Bool: return 0;
      case DType::Int64: return 1;
      case DType::Float64: return 2;
      case DType::Complex128: return 3;
    }
    return 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

// Shapes are aligned at their last axis, and missing leading axes count as 1. (3, 1) with (4,)
// gives (3, 4). An extent of 1 gives way to any other, including 0.
Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const std::size_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw ValueError("operands could not be broadcast together with shapes " + shape_text(a) +
                       " " + shape_text(b));
    out[i] = da == 1 ? db : da;
  }
  return out;
}

NDArray broadcast_to(const NDArray& a, const Shape& shape) {
  if (a.shape() == shape) return a;
  // The common shape must be exactly the target: (3,) and (1,) are compatible with each other, but
  // (3,) cannot be put into (1,), because that would need a larger result.
  if (broadcast_shapes(a.shape(), shape) != shape || a.ndim() > shape.size())
    throw ValueError("could not broadcast an array of shape " + shape_text(a.shape()) +
                     " into shape " + shape_text(shape));
  return gather(a, broadcast_offsets(a.shape(), shape), shape);
}

namespace {

// x, y and out must have equal length. binary promotes bools and integer division beforehand, so
// integers are not divided here and bool storage is not summed.
template <class T>
void arith(const std::vector<T>& x, const std::vector<T>& y, std::vector<T>& out, BinOp op) {
  const std::size_t n = out.size();
  switch (op) {
    case BinOp::Add: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] + y[i]; break;
    case BinOp::Sub: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - y[i]; break;
    case BinOp::Mul: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * y[i]; break;
    case BinOp::Div: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] / y[i]; break;
    default: break;
  }
}

template <class T>
void compare(const std::vector<T>& x, const std::vector<T>& y, std::vector<std::uint8_t>& out,
             BinOp op) {
  const std::size_t n = out.size();
  if constexpr (std::is_same_v<T, cplx>) {
    // Complex values can be tested for equality only. This is known at compile time, so the
    // ordering operators are not compiled for them at all.
    if (op != BinOp::Eq) throw TypeError("complex numbers have no ordering");
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] == y[i];
  } else {
    switch (op) {
      case BinOp::Gt: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] > y[i]; break;
      case BinOp::Ge: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] >= y[i]; break;
      case BinOp::Lt: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] < y[i]; break;
      case BinOp::Le: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] <= y[i]; break;
      case BinOp::Eq: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] == y[i]; break;
      default: break;
    }
  }
}

}  // namespace

NDArray binary(const NDArray& a, const NDArray& b, BinOp op) {
  const bool cmp = op == BinOp::Gt || op == BinOp::Ge || op == BinOp::Lt || op == BinOp::Le ||
                   op == BinOp::Eq;
  DType t = promote(a.dtype(), b.dtype());
  // Arithmetic on two bool arrays is done in integers, so true + true is 2. Comparisons keep the
  // bool type, since nothing is accumulated.
  if (!cmp && t == DType::Bool) t = DType::Int64;
  // Integer division yields reals: 1 / 2 gives 0.5, and division by zero follows floating-point
  // rules instead of being undefined.
  if (op == BinOp::Div && t == DType::Int64) t = DType::Float64;
  const Shape out_shape = broadcast_shapes(a.shape(), b.shape());
  NDArray x = broadcast_to(as_type(a, t), out_shape);
  NDArray y = broadcast_to(as_type(b, t), out_shape);
  if (cmp) {
    std::vector<std::uint8_t> out(element_count(out_shape));
    with_storage(x, [&](const auto& xv) {
      using T = typename std::decay_t<decltype(xv)>::value_type;
      // Both operands were converted to type t, so y's storage surely holds the same vector type
      // as x's.
      compare(xv, std::get<std::vector<T>>(y.storage()), out, op);
    });
    return NDArray::from_bools(std::move(out), out_shape);
  }
  NDArray r(t, out_shape);
  with_storage(r, [&](auto& rv) {
    using T = typename std::decay_t<decltype(rv)>::value_type;
    arith(std::get<std::vector<T>>(x.storage()), std::get<std::vector<T>>(y.storage()), rv, op);
  });
  return r;
}

// Starts from the values of x and overwrites those where the condition is false. The three arrays
// are broadcast together, and the result type depends on both x and y, even if one of them is
// never chosen.
NDArray where(const NDArray& cond, const NDArray& x, const NDArray& y) {
  const Shape shape = broadcast_shapes(broadcast_shapes(cond.shape(), x.shape()), y.shape());
  const NDArray c = broadcast_to(as_type(cond, DType::Bool), shape);
  const DType t = promote(x.dtype(), y.dtype());
  NDArray xs = broadcast_to(as_type(x, t), shape);
  const NDArray ys = broadcast_to(as_type(y, t), shape);
  const auto& cv = c.b8();
  with_storage(xs, [&](auto& xv) {
    using T = typename std::decay_t<decltype(xv)>::value_type;
    const auto& yv = std::get<std::vector<T>>(ys.storage());
    for (std::size_t i = 0; i < xv.size(); ++i)
      if (!cv[i]) xv[i] = yv[i];
  });
  return xs;
}

NDArray fillna(const NDArray& a, double value) {
  NDArray r = a;
  if (r.dtype() == DType::Float64) {
    for (double& v : r.f64())
      if (std::isnan(v)) v = value;
  } else if (r.dtype() == DType::Complex128) {
    // If either part is NaN the whole complex number is replaced, which also discards the valid
    // part. Integer and bool arrays cannot hold NaN and come back unchanged.
    for (cplx& v : r.c128())
      if (std::isnan(v.real()) || std::isnan(v.imag())) v = value;
  }
  return r;
}

namespace {

// Moves the reduced axes to the end; returns (array, kept shape, reduced count).
std::pair<NDArray, Shape> reduced_last(const NDArray& a,
                                       const std::optional<std::vector<std::size_t>>& axes,
                                       std::size_t& inner) {
  // No axes argument means reduce everything, while an empty list means reduce nothing. Since axes
  // are only flagged, a repeated axis counts once.
  std::vector<bool> red(a.ndim(), !axes.has_value());
  if (axes)
    for (std::size_t ax : *axes) {
      if (ax >= a.ndim())
        throw ValueError("axis " + std::to_string(ax) + " is out of bounds for array of dimension " +
                         std::to_string(a.ndim()));
      red[ax] = true;
    }
  std::vector<std::size_t> perm;
  Shape kept;
  // inner is the length of the run that makes up one result. Reducing axis 1 of (2, 3, 4) gives an
  // array of shape (2, 4, 3) with inner = 3. With nothing to reduce it stays 1.
  inner = 1;
  for (std::size_t d = 0; d < a.ndim(); ++d)
    if (!red[d]) {
      perm.push_back(d);
      kept.push_back(a.shape()[d]);
    }
  for (std::size_t d = 0; d < a.ndim(); ++d)
    if (red[d]) {
      perm.push_back(d);
      inner *= a.shape()[d];
    }
  // The test for an empty perm is needed because transpose reads an empty list as a request to
  // reverse the axes.
  return {perm.empty() ? a : transpose(a, perm), kept};
}

}  // namespace

NDArray sum(const NDArray& a, const std::optional<std::vector<std::size_t>>& axes) {
  std::size_t inner = 1;
  auto [t, kept] = reduced_last(a, axes, inner);
  // Summing bools counts the true entries, so they are widened to integers first.
  const DType rt = t.dtype() == DType::Bool ? DType::Int64 : t.dtype();
  const NDArray src = as_type(t, rt);
  NDArray r(rt, kept);
  with_storage(r, [&](auto& rv) {
    using T = typename std::decay_t<decltype(rv)>::value_type;
    const auto& sv = std::get<std::vector<T>>(src.storage());
    for (std::size_t o = 0; o < rv.size(); ++o) {
      T acc{};
      // The values of result o lie next to each other, from o * inner on. A reduced axis of extent
      // 0 leaves the accumulator at zero.
      for (std::size_t k = 0; k < inner; ++k) acc += sv[o * inner + k];
      rv[o] = acc;
    }
  });
  return r;
}

NDArray mean(const NDArray& a, const std::optional<std::vector<std::size_t>>& axes) {
  std::size_t inner = 1;
  // Named members rather than a structured binding: the lambda below captures them.
  std::pair<NDArray, Shape> reduced = reduced_last(a, axes, inner);
  const NDArray& t = reduced.first;
  const Shape& kept = reduced.second;
  // Integers and bools are averaged as reals, so the mean of 1 and 2 is 1.5.
  const DType rt = t.dtype() == DType::Complex128 ? DType::Complex128 : DType::Float64;
  // The array is already rearranged, so the axes to sum are simply those after the kept ones. When
  // there are none the list is empty but present, which sum takes as nothing to reduce.
  NDArray s = sum(as_type(t, rt), std::vector<std::size_t>(
                                      [&] {
                                        std::vector<std::size_t> v;
                                        for (std::size_t d = kept.size(); d < t.ndim(); ++d) v.push_back(d);
                                        return v;
                                      }()));
  // With an empty reduced axis this is 0 / 0, so the mean is NaN.
  const double n = static_cast<double>(inner);
  with_storage(s, [&](auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    // The lambda is compiled for integer and bool storage as well; the condition leaves the
    // division out there, and s never has those types.
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, cplx>)
      for (auto& x : v) x /= n;
  });
  return s;
}

// perm[i] names the source axis that becomes axis i, and an empty perm reverses the axes.
NDArray transpose(const NDArray& a, std::vector<std::size_t> perm) {
  const std::size_t n = a.ndim();
  if (perm.empty()) {
    perm.resize(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = n - 1 - i;
  }
  std::vector<bool> seen(n, false);
  if (perm.size() != n) throw ValueError("axes don't match array");
  // Each axis must occur exactly once; a repeated one would duplicate data and lose another axis.
  for (std::size_t p : perm) {
    if (p >= n || seen[p]) throw ValueError("axes don't match array");
    seen[p] = true;
  }
  const auto st = strides_of(a.shape());
  std::vector<std::vector<std::size_t>> pos(n);
  std::vector<std::size_t> step(n);
  Shape shape(n);
  // Walks the new shape with the old strides. For shape (2, 3) and perm {1, 0} the steps are 1 and
  // 3, and the offsets 0, 3, 1, 4, 2, 5 read the rows as columns.
  for (std::size_t i = 0; i < n; ++i) {
    shape[i] = a.shape()[perm[i]];
    pos[i] = iota(shape[i]);
    step[i] = st[perm[i]];
  }
  return gather(a, walk(pos, step), shape);
}

NDArray concatenate(const std::vector<const NDArray*>& parts, std::size_t axis) {
  if (parts.empty()) throw ValueError("need at least one array to concatenate");
  const Shape& s0 = parts[0]->shape();
  if (axis >= s0.size()) throw ValueError("axis " + std::to_string(axis) + " is out of bounds for the arrays");
  DType t = parts[0]->dtype();
  std::size_t total = 0;
  for (const NDArray* p : parts) {
    if (p->ndim() != s0.size()) throw ValueError("all the input arrays must have the same number of dimensions");
    for (std::size_t d = 0; d < s0.size(); ++d)
      if (d != axis && p->shape()[d] != s0[d])
        throw ValueError("all the input array dimensions except for the concatenation axis must match exactly");
    // The result type must hold the values of every part, so one real array among integer ones
    // makes the result real.
    t = promote(t, p->dtype());
    total += p->shape()[axis];
  }
  Shape shape = s0;
  shape[axis] = total;
  // The result is outer repetitions of one block from each part. Joining (2, 1) and (2, 3) along
  // axis 1 gives outer = 2 and blocks of 1 and 3, copied in turn: one element, three elements,
  // then the same for the second row.
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= s0[d];
  for (std::size_t d = axis + 1; d < s0.size(); ++d) inner *= s0[d];
  NDArray r(t, shape);
  std::vector<NDArray> conv;
  conv.reserve(parts.size());
  for (const NDArray* p : parts) conv.push_back(as_type(*p, t));
  with_storage(r, [&](auto& rv) {
    using T = typename std::decay_t<decltype(rv)>::value_type;
    std::size_t at = 0;
    for (std::size_t o = 0; o < outer; ++o)
      for (const NDArray& p : conv) {
        const auto& pv = std::get<std::vector<T>>(p.storage());
        const std::size_t block = p.shape()[axis] * inner;
        std::copy_n(pv.begin() + static_cast<std::ptrdiff_t>(o * block), block,
                    rv.begin() + static_cast<std::ptrdiff_t>(at));
        at += block;
      }
  });
  return r;
}

NDArray stack(const std::vector<const NDArray*>& parts, std::size_t axis) {
  if (parts.empty()) throw ValueError("need at least one array to stack");
  const Shape& s0 = parts[0]->shape();
  // An axis equal to the rank is allowed here, unlike in concatenate, because the new axis may
  // come after the last one.
  if (axis > s0.size()) throw ValueError("axis " + std::to_string(axis) + " is out of bounds for the stacked array");
  std::vector<NDArray> expanded;
  expanded.reserve(parts.size());
  for (const NDArray* p : parts) {
    if (p->shape() != s0) throw ValueError("all input arrays must have the same shape");
    Shape s = s0;
    // Each part gets an axis of extent 1 at the new place, and joining along that axis then does
    // the stacking.
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(axis), 1);
    expanded.push_back(p->reshaped(s));
  }
  std::vector<const NDArray*> ptrs;
  // Pointers are taken only after expanded has its final size, so no reallocation can invalidate
  // them.
  for (const NDArray& e : expanded) ptrs.push_back(&e);
  return concatenate(ptrs, axis);
}

namespace {
// Linear interpolation in ascending sample points. Outside their range the end value is held, not
// extrapolated, and a NaN position gives NaN.
template <class T>
T interp_one(double x, const std::vector<double>& xo, const T* y) {
  const std::size_t n = xo.size();
  if (std::isnan(x)) return T(std::numeric_limits<double>::quiet_NaN());
  if (x <= xo[0]) return y[0];
  if (x >= xo[n - 1]) return y[n - 1];
  // The last sample at or below x. For samples 1, 2, 4 and x = 3, upper_bound finds index 2, so j
  // = 1 and f = (3 - 2) / (4 - 2) = 0.5. The end tests above guarantee that j + 1 exists and lies
  // strictly above x, so the divisor is not zero.
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xo.begin(), xo.end(), x) - xo.begin()) - 1;
  // A hit returns the sample itself, so a NaN or infinity in the next sample does not spread into
  // it.
  if (x == xo[j]) return y[j];
  const double f = (x - xo[j]) / (xo[j + 1] - xo[j]);
  return y[j] + (y[j + 1] - y[j]) * f;
}
}  // namespace

NDArray interp_axis(const NDArray& a, std::size_t axis, const std::vector<double>& x_old,
                    const std::vector<double>& x_new) {
  if (axis >= a.ndim()) throw ValueError("interpolation axis is out of range");
  if (x_old.empty()) throw ValueError("interpolation needs at least one sample point");
  if (x_old.size() != a.shape()[axis])
    throw ValueError("interpolation labels and data have different lengths");
  const std::size_t n = a.ndim();
  // The interpolated axis goes last, so each line of samples is contiguous and can be passed on as
  // a plain pointer.
  std::vector<std::size_t> to_last;
  for (std::size_t d = 0; d < n; ++d)
    if (d != axis) to_last.push_back(d);
  to_last.push_back(axis);
  const DType t = a.dtype() == DType::Complex128 ? DType::Complex128 : DType::Float64;
  const NDArray moved = transpose(as_type(a, t), to_last);
  Shape out_shape = moved.shape();
  out_shape.back() = x_new.size();
  NDArray out(t, out_shape);
  // The maximum avoids dividing by zero when no new positions are asked for; the element count is
  // then 0, so lines is 0 too.
  const std::size_t lines = element_count(out_shape) / std::max<std::size_t>(x_new.size(), 1);
  const std::size_t lin = x_old.size(), lout = x_new.size();
  with_storage(out, [&](auto& ov) {
    using T = typename std::decay_t<decltype(ov)>::value_type;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, cplx>) {
      const auto& mv = std::get<std::vector<T>>(moved.storage());
      for (std::size_t l = 0; l < lines; ++l)
        for (std::size_t k = 0; k < lout; ++k)
          ov[l * lout + k] = interp_one<T>(x_new[k], x_old, mv.data() + l * lin);
    }
  });
  // Inverts the permutation. For rank 3 and axis 0, to_last is {1, 2, 0} and back is {2, 0, 1},
  // which returns the axis to its first place.
  std::vector<std::size_t> back(n);
  for (std::size_t i = 0; i < n; ++i) back[to_last[i]] = i;
  return transpose(out, back);
}

// Evaluates an einsum by direct summation: every combination of label values is visited once, and
// the product of the operands at that point is added to its output element. The work is the
// product of all label extents, with no reordering to reduce it.
NDArray einsum(const std::string& subscripts, const std::vector<const NDArray*>& ops) {
  std::string lhs = subscripts, rhs;
  bool explicit_out = false;
  if (auto p = subscripts.find("->"); p != std::string::npos) {
    lhs = subscripts.substr(0, p);
    rhs = subscripts.substr(p + 2);
    explicit_out = true;
  }
  auto strip = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  lhs = strip(lhs);
  rhs = strip(rhs);
  std::vector<std::string> terms(1);
  for (char c : lhs) {
    if (c == ',') terms.emplace_back();
    else if (std::isalpha(static_cast<unsigned char>(c))) terms.back() += c;
    else throw ValueError(std::string("invalid subscript '") + c + "' in einstein sum subscripts string");
  }
  if (terms.size() != ops.size())
    throw ValueError("more operands or subscripts than the other in einstein sum");
  // These tables are indexed by the character code of a label. A label must have the same extent
  // wherever it appears, and extents of 1 are not stretched.
  std::size_t extent[128] = {};
  bool known[128] = {};
  int count[128] = {};
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (terms[t].size() != ops[t]->ndim())
      throw ValueError("einstein sum subscripts string contains too many or too few subscripts for operand " +
                       std::to_string(t));
    for (std::size_t d = 0; d < terms[t].size(); ++d) {
      const auto c = static_cast<unsigned char>(terms[t][d]);
      const std::size_t e = ops[t]->shape()[d];
      if (known[c] && extent[c] != e)
        throw ValueError(std::string("size of label '") + terms[t][d] +
                         "' does not match between operands in einstein sum");
      extent[c] = e;
      known[c] = true;
      ++count[c];
    }
  }
  // Without an arrow, labels that occur exactly once form the output, in character-code order, so
  // capitals come first: "ij,jk" gives "ik".
  if (!explicit_out) {
    for (int c = 0; c < 128; ++c)
      if (count[c] == 1) rhs += static_cast<char>(c);
  }
  // Output labels come first and summed labels after them. The loop below relies on this, because
  // all terms of one output element then follow each other.
  std::string labels = rhs;
  for (char c : rhs) {
    if (!std::isalpha(static_cast<unsigned char>(c)) || !known[static_cast<unsigned char>(c)])
      throw ValueError(std::string("output subscript '") + c + "' does not appear in the operands");
    if (std::count(rhs.begin(), rhs.end(), c) > 1)
      throw ValueError(std::string("output subscript '") + c + "' appears more than once");
  }
  for (int c = 0; c < 128; ++c)
    if (known[c] && rhs.find(static_cast<char>(c)) == std::string::npos) labels += static_cast<char>(c);

  DType t = DType::Bool;
  for (const NDArray* o : ops) t = promote(t, o->dtype());
  const bool complex = t == DType::Complex128;
  Shape out_shape;
  for (char c : rhs) out_shape.push_back(extent[static_cast<unsigned char>(c)]);
  const std::size_t nout = element_count(out_shape);
  // The number of terms per output element. It stays 1 when every label is in the output.
  std::size_t nsum = 1;
  for (std::size_t l = rhs.size(); l < labels.size(); ++l) nsum *= extent[static_cast<unsigned char>(labels[l])];

  // Per operand, the flat step of each label (repeated labels add their strides).
  const std::size_t L = labels.size(), K = ops.size();
  // For "ii" on a (3, 3) array the strides 3 and 1 add up to 4, so the walk visits offsets 0, 4,
  // 8, the diagonal. A label that an operand lacks has step 0 and leaves its offset alone.
  std::vector<std::size_t> step(K * L, 0);
  std::vector<NDArray> conv;
  for (std::size_t k = 0; k < K; ++k) {
    conv.push_back(as_type(*ops[k], complex ? DType::Complex128 : DType::Float64));
    const auto st = strides_of(ops[k]->shape());
    for (std::size_t d = 0; d < terms[k].size(); ++d)
      step[k * L + labels.find(terms[k][d])] += st[d];
  }
  std::vector<cplx> accc(complex ? nout : 0);
  std::vector<double> accd(complex ? 0 : nout);
  std::vector<std::size_t> idx(L, 0), off(K, 0);
  const std::size_t total = nout * nsum;
  for (std::size_t it = 0; it < total; ++it) {
    // The summed labels vary fastest, so each run of nsum iterations belongs to one output
    // element. For "ij,j->i" with extents 2 and 3, iterations 0 to 2 go to element 0 and 3 to 5 to
    // element 1.
    const std::size_t o = it / std::max<std::size_t>(nsum, 1);
    if (complex) {
      cplx p = 1.0;
      for (std::size_t k = 0; k < K; ++k) p *= conv[k].c128()[off[k]];
      accc[o] += p;
    } else {
      double p = 1.0;
      for (std::size_t k = 0; k < K; ++k) p *= conv[k].f64()[off[k]];
      accd[o] += p;
    }
    // Advances the label counters like an odometer, from the last label backwards. A label that
    // wraps takes back the e - 1 steps it had made, and the next one to the left moves on, so
    // offsets are updated without being recomputed. A zero extent makes total 0, so e - 1 is never
    // taken from 0.
    for (std::size_t l = L; l-- > 0;) {
      const std::size_t e = extent[static_cast<unsigned char>(labels[l])];
      if (++idx[l] < e) {
        for (std::size_t k = 0; k < K; ++k) off[k] += step[k * L + l];
        break;
      }
      idx[l] = 0;
      for (std::size_t k = 0; k < K; ++k) off[k] -= step[k * L + l] * (e - 1);
    }
  }
  if (complex) return NDArray(std::move(accc), out_shape);
  NDArray r(std::move(accd), out_shape);
  // Integer and bool operands are accumulated as doubles and returned as integers; whole numbers
  // are exact in a double up to 2^53.
  return t == DType::Float64 ? r : r.astype(DType::Int64);
}

// Sums over the last axis of a and the second-to-last of b, or b's only axis. The labels are
// generated: ranks 2 and 2 give "ab,bc->ac", and ranks 2 and 3 give "ab,cbd->acd".
NDArray dot(const NDArray& a, const NDArray& b) {
  if (a.ndim() == 0 || b.ndim() == 0) return binary(a, b, BinOp::Mul);
  // The ranks together need one label fewer than their sum, so this limit keeps next within the
  // lowercase letters.
  if (a.ndim() + b.ndim() > 25) throw ValueError("dot of arrays of too high a rank");
  std::string ta, tb, out;
  char next = 'a';
  for (std::size_t d = 0; d + 1 < a.ndim(); ++d) ta += next++;
  const char k = next++;
  ta += k;
  out = ta.substr(0, ta.size() - 1);
  if (b.ndim() == 1) {
    tb = std::string(1, k);
  } else {
    for (std::size_t d = 0; d + 2 < b.ndim(); ++d) tb += next++;
    const char last = next++;
    out += tb;
    tb += k;
    tb += last;
    out += last;
  }
  // einsum would reject the mismatch as well, but this message names both shapes, not a label the
  // caller never wrote.
  if (a.shape().back() != b.shape()[b.ndim() == 1 ? 0 : b.ndim() - 2])
    throw ValueError("shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()) +
                     " not aligned");
  return einsum(ta + "," + tb + "->" + out, {&a, &b});
}

}  // namespace lumivar::nd
