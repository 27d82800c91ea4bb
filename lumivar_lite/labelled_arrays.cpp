/*
 * Implements arrays whose dimensions have names and whose positions have labels, together with
 * named collections of them. Label requests are first turned into positions in a dimension's
 * coordinate; the nd functions then do the numeric work on the bare array, and a new DataArray is
 * built with the coordinates that still apply. Most operations return new objects, but several of
 * these share the stored array with their source, so an in-place label assignment is visible
 * through all sharers. A Dataset applies the same operations variable by variable and gathers its
 * coordinates again from the results. Class tables at the end expose both types to the object
 * model.
 */
#include "lumivar_lite/labelled_arrays.hpp"

#include <algorithm>
#include <cmath>

namespace lumivar {

using core::DType;
using core::KeyError;
using core::NotImplementedError;
using core::TypeError;
using core::Value;
using core::ValueError;

namespace {
const char kDimsMismatch[] = "dims length does not match data ndim";

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

// ---------------------------------------------------------------- LabelArray

LabelArray::LabelArray(NDArray numbers) : shape_(numbers.shape()) {
  // Complex labels are refused because matching, nearest search and interpolation read labels as
  // doubles. The shape was copied in the initialiser list, before the array is moved away.
  if (numbers.dtype() == DType::Complex128) throw TypeError("labels must be real numbers or texts");
  v_ = std::move(numbers);
}

LabelArray::LabelArray(std::vector<std::string> texts) : shape_{texts.size()} { v_ = std::move(texts); }

LabelArray::LabelArray(std::vector<std::string> texts, Shape shape) : shape_(std::move(shape)) {
  // An empty shape stands for one element, which is how from_value stores a single text as a
  // scalar label.
  if (nd::element_count(shape_) != texts.size()) throw ValueError("label count does not match the shape");
  v_ = std::move(texts);
}

// These are the default labels of a dimension without a coordinate: range(3) gives 0, 1, 2.
LabelArray LabelArray::range(std::size_t n) {
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int64_t>(i);
  return LabelArray(NDArray(std::move(v)));
}

LabelArray LabelArray::from_value(const Value& v) {
  if (v.is_array()) return LabelArray(*v.as_array());
  if (v.is_str()) return LabelArray({v.as_str()}, Shape{});
  // Truth values become integer labels, so true is stored as 1. The empty shape marks a scalar.
  if (v.is_bool() || v.is_int()) return LabelArray(NDArray(std::vector<std::int64_t>{v.as_int()}, Shape{}));
  if (v.is_float()) return LabelArray(NDArray::scalar(v.as_double()));
  if (v.is_list() || v.is_tuple()) {
    const auto& items = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
    // all_text starts false for an empty list, so that such a list falls through to the end and
    // gives empty integer labels. One float is enough to turn the list into doubles: [1, 2.5]
    // becomes 1.0 and 2.5.
    bool all_text = !items.empty(), all_num = true, any_float = false;
    for (const Value& x : items) {
      all_text = all_text && x.is_str();
      all_num = all_num && x.is_number();
      any_float = any_float || x.is_float();
    }
    if (all_text) {
      std::vector<std::string> t;
      for (const Value& x : items) t.push_back(x.as_str());
      return LabelArray(std::move(t));
    }
    if (!all_num) throw TypeError("labels must be all numbers or all texts");
    if (any_float) {
      std::vector<double> d;
      for (const Value& x : items) d.push_back(x.as_double());
      return LabelArray(NDArray(std::move(d)));
    }
    std::vector<std::int64_t> n;
    for (const Value& x : items) n.push_back(x.as_int());
    return LabelArray(NDArray(std::move(n)));
  }
  throw TypeError("labels must be numbers or texts, not " + v.type_name());
}

std::size_t LabelArray::size() const {
  if (is_text()) return texts().size();
  return numbers().size();
}

// Callers may use this as a type check: text labels throw here. The reference is valid for as long
// as this object keeps its labels.
const NDArray& LabelArray::numbers() const {
  if (const auto* n = std::get_if<NDArray>(&v_)) return *n;
  throw TypeError("the labels are texts, not numbers");
}

const std::vector<std::string>& LabelArray::texts() const {
  if (const auto* t = std::get_if<std::vector<std::string>>(&v_)) return *t;
  throw TypeError("the labels are numbers, not texts");
}

// The values come out flat, whatever the shape. Integers beyond 2^53 may lose their exact value
// here, which is why equals and same compare integers directly.
std::vector<double> LabelArray::as_doubles() const {
  const NDArray& n = numbers();
  std::vector<double> out(n.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = n.get_double(i);
  return out;
}

// The value keeps the kind of the label, so an integer label comes back as an integer and can be
// matched exactly by equals.
Value LabelArray::at(std::size_t i) const {
  if (is_text()) return texts().at(i);
  const NDArray& n = numbers();
  if (i >= n.size()) throw core::IndexError("label position out of range");
  switch (n.dtype()) {
    case DType::Int64: return n.i64()[i];
    case DType::Bool: return n.b8()[i] != 0;
    default: return n.get_double(i);
  }
}

// A text never equals a number. Integer labels are compared as integers unless the label sought is
// a float; then both sides are doubles, so 3.0 finds 3. NaN equals nothing. The caller must keep i
// below size().
bool LabelArray::equals(std::size_t i, const Value& label) const {
  if (is_text()) return label.is_str() && texts()[i] == label.as_str();
  if (!label.is_number()) return false;
  const NDArray& n = numbers();
  if (n.dtype() == DType::Int64 && !label.is_float()) return n.i64()[i] == label.as_int();
  return n.get_double(i) == label.as_double();
}

// Because NaN differs from itself, GroupBy::map puts each NaN label in a group of its own.
bool LabelArray::same(std::size_t i, std::size_t j) const {
  if (is_text()) return texts()[i] == texts()[j];
  const NDArray& n = numbers();
  if (n.dtype() == DType::Int64) return n.i64()[i] == n.i64()[j];
  return n.get_double(i) == n.get_double(j);
}

// Indexing acts on the first axis and keeps the others whole. Numbers are left to nd::index, while
// texts need the same selection done by hand.
LabelArray LabelArray::index(const nd::Indexer& ix) const {
  if (ndim() == 0) throw core::IndexError("a scalar coordinate cannot be indexed");
  if (!is_text()) return LabelArray(nd::index(numbers(), {ix}));
  std::vector<std::vector<std::size_t>> pos(ndim());
  pos[0] = nd::positions(ix, shape_[0], 0);
  Shape out_shape;
  // A single position drops the first axis. For shape {3, 2}, position 1 gives shape {2}, while
  // the list {0, 2} gives shape {2, 2}.
  if (!std::holds_alternative<std::int64_t>(ix)) out_shape.push_back(pos[0].size());
  for (std::size_t d = 1; d < ndim(); ++d) {
    for (std::size_t k = 0; k < shape_[d]; ++k) pos[d].push_back(k);
    out_shape.push_back(shape_[d]);
  }
  std::vector<std::string> out;
  for (std::size_t o : nd::select_offsets(shape_, pos)) out.push_back(texts()[o]);
  return LabelArray(std::move(out), out_shape);
}

// Positions count over the flattened labels and may repeat. The result has one dimension whatever
// the source shape, which expand_dims uses to turn a scalar label into a list of one.
LabelArray LabelArray::take(const std::vector<std::size_t>& flat) const {
  if (is_text()) {
    std::vector<std::string> out;
    for (std::size_t i : flat) out.push_back(texts().at(i));
    return LabelArray(std::move(out));
  }
  const NDArray& n = numbers();
  const NDArray f = n.reshaped({n.size()});
  std::vector<std::int64_t> ix(flat.begin(), flat.end());
  return LabelArray(nd::index(f, {ix}));
}

// A scalar text becomes a plain text. Text labels with several dimensions come out as one flat
// list, without their shape.
Value LabelArray::to_value() const {
  if (!is_text()) return std::make_shared<NDArray>(numbers());
  if (ndim() == 0) return texts()[0];
  std::vector<Value> items(texts().begin(), texts().end());
  return core::make_list(std::move(items));
}

bool Coord::lies_on(const std::string& dim) const { return contains(dims, dim); }

// A tuple of two is read as (dims, labels) when its first item is a text or a list. So (1, 2) is
// two labels, but ("x", "y") is the scalar label y on dimension x; two text labels have to be
// given as a list.
CoordInput::CoordInput(const Value& value) : v(LabelArray()) {
  if (value.is_tuple() && value.as_tuple()->items.size() == 2) {
    const Value& d = value.as_tuple()->items[0];
    std::vector<std::string> dims;
    if (d.is_str()) {
      dims.push_back(d.as_str());
    } else if (d.is_list() || d.is_tuple()) {
      for (const Value& x : d.is_list() ? d.as_list()->items : d.as_tuple()->items) dims.push_back(x.as_str());
    } else {
      // The first item cannot name dimensions, so the tuple as a whole is taken as two labels.
      v = LabelArray::from_value(value);
      return;
    }
    v = std::pair(std::move(dims), LabelArray::from_value(value.as_tuple()->items[1]));
    return;
  }
  v = LabelArray::from_value(value);
}

namespace {

// The coordinate rule: a Coord unchanged, a pair on its dims, labels on the dim
// of the same name when there is one, else a scalar coordinate.
Coord make_coord(const std::string& key, const CoordInput& in, const std::vector<std::string>& dims) {
  if (const auto* c = std::get_if<Coord>(&in.v)) return *c;
  if (const auto* p = std::get_if<std::pair<std::vector<std::string>, LabelArray>>(&in.v))
    return Coord(p->second, p->first);
  const LabelArray& l = std::get<LabelArray>(in.v);
  if (contains(dims, key)) return Coord(l, {key});
  return Coord(l, {});
}

// The first variable that carries a coordinate decides its labels; later variables with the same
// coordinate name are not compared with it.
CoordMap gather_coords(const core::OrderedMap<DataArray>& vars) {
  CoordMap out;
  for (const auto& [name, var] : vars)
    for (const auto& [cname, c] : var.coords())
      if (!out.contains(cname)) out.set(cname, c);
  return out;
}

// Position of a label in a one-dimensional coordinate.
std::size_t label_position(const LabelArray& labels, const Value& label, bool nearest) {
  const std::size_t n = labels.size();
  if (nearest) {
    if (labels.is_text() || !label.is_number())
      throw TypeError("nearest selection needs numeric labels");
    const double x = label.as_double();
    // best == n means that nothing has been found yet, so the first label is taken whatever its
    // distance. Empty labels leave it at n and end in the KeyError.
    std::size_t best = n;
    double bd = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = std::fabs(labels.numbers().get_double(i) - x);
      // The strict comparison gives a tie to the earlier label: with labels 0 and 10, a search for
      // 5 returns position 0. There is no limit on distance, so 1000 returns position 1.
      if (best == n || d < bd) {
        best = i;
        bd = d;
      }
    }
    if (best < n) return best;
  } else {
    // With repeated labels the first match wins.
    for (std::size_t i = 0; i < n; ++i)
      if (labels.equals(i, label)) return i;
  }
  throw KeyError("label " + core::str(label) + " not found");
}

bool is_label_list(const Value& v) { return v.is_list() || v.is_tuple() || v.is_array(); }

std::vector<Value> label_items(const Value& v) {
  if (v.is_list()) return v.as_list()->items;
  if (v.is_tuple()) return v.as_tuple()->items;
  const NDArray& a = *v.as_array();
  // An array of any shape is flattened, and at() keeps integer labels as integers for exact
  // matching.
  LabelArray l(a.reshaped({a.size()}));
  std::vector<Value> out;
  for (std::size_t i = 0; i < l.size(); ++i) out.push_back(l.at(i));
  return out;
}

}  // namespace

// The reducer passes the axes through unchanged, where nullopt stands for no choice of axes. It
// has no use for the extra keywords.
Reducer mean_reducer() {
  return [](const NDArray& a, const std::optional<std::vector<std::size_t>>& axes,
            const core::OrderedMap<Value>&) { return nd::mean(a, axes); };
}

Reducer sum_reducer() {
  return [](const NDArray& a, const std::optional<std::vector<std::size_t>>& axes,
            const core::OrderedMap<Value>&) { return nd::sum(a, axes); };
}

// The Operand keeps a bare pointer to the stored array without sharing ownership, so the DataArray
// must outlive it.
Operand::Operand(const DataArray& a) : p_(a.data().get()) {}

// ---------------------------------------------------------------- DataArray

DataArray::DataArray(NDArray data, std::vector<std::string> dims, const CoordInputs& coords, std::string name)
    : DataArray(std::make_shared<NDArray>(std::move(data)), std::move(dims), coords, std::move(name)) {}

DataArray::DataArray(core::ArrayPtr data, std::vector<std::string> dims, const CoordInputs& coords, std::string name)
    : DataArray(std::move(data), std::move(dims), CoordMap{}, std::move(name)) {
  // The delegated constructor has already settled dims_, including default names. A coordinate
  // given as "dim_0" therefore finds its dimension even when the caller passed no dimension names.
  for (const auto& [key, in] : coords) coords_.set(key, make_coord(key, in, dims_));
  for (std::size_t d = 0; d < dims_.size(); ++d)
    if (!coords_.contains(dims_[d])) coords_.set(dims_[d], Coord(LabelArray::range(shape()[d]), {dims_[d]}));
}

// The other constructors end here, so this is where the invariants are set: data is never null,
// there is one name per axis, and each dimension name has a coordinate. Given attributes are
// shared with the source, not copied, and null gives a new empty map.
DataArray::DataArray(core::ArrayPtr data, std::vector<std::string> dims, CoordMap coords, std::string name,
                     core::DictPtr attrs)
    : data_(std::move(data)), dims_(std::move(dims)), coords_(std::move(coords)), name_(std::move(name)),
      attrs_(attrs ? std::move(attrs) : core::make_dict()) {
  if (!data_) throw ValueError("a DataArray needs data");
  // Names are made up only when none are given: shape {2, 3} gives dim_0 and dim_1. A list that is
  // too short is refused below.
  if (dims_.empty() && data_->ndim() > 0)
    for (std::size_t d = 0; d < data_->ndim(); ++d) dims_.push_back("dim_" + std::to_string(d));
  if (dims_.size() != data_->ndim()) throw ValueError(kDimsMismatch);
  // interp dereferences a dimension's coordinate without a test and so depends on this default.
  // Shape {2, 3} without coordinates gets the labels 0, 1 and 0, 1, 2.
  for (std::size_t d = 0; d < dims_.size(); ++d)
    if (!coords_.contains(dims_[d])) coords_.set(dims_[d], Coord(LabelArray::range(shape()[d]), {dims_[d]}));
}

std::size_t DataArray::axis_of(const std::string& dim) const {
  for (std::size_t d = 0; d < dims_.size(); ++d)
    if (dims_[d] == dim) return d;
  throw ValueError("'" + dim + "' is not a dimension of the array");
}

// The constructor checks the number of dimensions but not their lengths, so the caller must pass
// data of the same shape for the labels to stay true.
DataArray DataArray::with_data(NDArray data, bool keep_name) const {
  return DataArray(std::make_shared<NDArray>(std::move(data)), dims_, coords_, keep_name ? name_ : std::string(),
                   attrs_);
}

// The key holds one entry per dimension from the front and may be shorter than the array; the
// remaining dimensions stay whole.
DataArray DataArray::index(const nd::Key& key) const {
  NDArray r = nd::index(*data_, key);
  std::vector<std::string> dims;
  std::vector<std::string> dropped;
  for (std::size_t d = 0; d < dims_.size(); ++d) {
    // A single position removes the dimension. With dims x, y and key {1, slice}, the result has
    // the dimension y alone.
    if (d < key.size() && std::holds_alternative<std::int64_t>(key[d])) dropped.push_back(dims_[d]);
    else dims.push_back(dims_[d]);
  }
  CoordMap coords;
  for (const auto& [name, c] : coords_) {
    // A coordinate lying on any removed dimension goes with it, since its dims would name
    // something the result no longer has.
    bool gone = false;
    for (const auto& d : dropped) gone = gone || c.lies_on(d);
    if (gone) continue;
    const auto it = std::find(dims_.begin(), dims_.end(), name);
    const std::size_t d = static_cast<std::size_t>(it - dims_.begin());
    // The coordinate named after a dimension is cut by the same key as the data, so labels and
    // elements stay aligned. The ndim test is needed because LabelArray::index throws on a scalar.
    if (it != dims_.end() && d < key.size() && c.data->ndim() > 0)
      coords.set(name, Coord(c.data->index(key[d]), c.dims));
    else
      coords.set(name, c);
  }
  return DataArray(std::make_shared<NDArray>(std::move(r)), std::move(dims), std::move(coords), name_, attrs_);
}

// Each label becomes a position, and index() then does the cutting. With time labels 10, 20, 30,
// the label 20 gives position 1 and drops time, while the list [30, 10] gives positions 2, 0 and
// keeps time in that order.
DataArray DataArray::sel(const LabelSel& labels, const std::string& method) const {
  const bool nearest = method == "nearest";
  if (!method.empty() && !nearest) throw ValueError("unknown selection method '" + method + "'");
  nd::Key key(ndim(), nd::Slice{});
  std::size_t lists = 0;
  for (const auto& [name, label] : labels) {
    std::size_t d = ndim();
    if (contains(dims_, name)) {
      d = axis_of(name);
    } else if (const Coord* c = coords_.find(name); c && !c->dims.empty()) {
      // A coordinate that is not itself a dimension stands for the first dimension it lies on.
      // Names that match neither are skipped, which lets a Dataset select on a dimension that some
      // of its variables lack.
      d = axis_of(c->dims[0]);
    } else {
      continue;
    }
    const Coord* own = coords_.find(dims_[d]);
    if (!own) throw KeyError("label " + core::str(label) + " not found");
    if (own->data->ndim() != 1) throw ValueError("the coordinate of '" + dims_[d] + "' is not one-dimensional");
    if (is_label_list(label)) {
      std::vector<std::int64_t> pos;
      for (const Value& l : label_items(label))
        pos.push_back(static_cast<std::int64_t>(label_position(*own->data, l, nearest)));
      // `lists` counts dimensions, not entries. When two entries reach the same dimension the
      // later one replaces the key, and these two tests keep the count right.
      if (!std::holds_alternative<std::vector<std::int64_t>>(key[d])) ++lists;
      key[d] = std::move(pos);
    } else {
      if (std::holds_alternative<std::vector<std::int64_t>>(key[d])) --lists;
      key[d] = static_cast<std::int64_t>(label_position(*own->data, label, nearest));
    }
  }
  // The check waits until the loop is over because a later entry may still replace a list with a
  // single label.
  if (lists > 1)
    throw NotImplementedError("selecting lists of labels on more than one dimension at once is not supported");
  return index(key);
}

// Writes in place, so arrays that share this storage, such as those returned by rename or
// assign_coords, change too. Names are resolved as in sel, but matching is exact and takes single
// labels: a list equals no label and ends in a KeyError.
void DataArray::loc_set(const LabelSel& labels, const Operand& value) {
  nd::Key key(ndim(), nd::Slice{});
  for (const auto& [name, label] : labels) {
    std::size_t d = ndim();
    if (contains(dims_, name)) {
      d = axis_of(name);
    } else if (const Coord* c = coords_.find(name); c && !c->dims.empty()) {
      d = axis_of(c->dims[0]);
    } else {
      continue;
    }
    const Coord* own = coords_.find(dims_[d]);
    if (!own || own->data->ndim() != 1) throw KeyError("label " + core::str(label) + " not found");
    key[d] = static_cast<std::int64_t>(label_position(*own->data, label, false));
  }
  // Every position is known before anything is written.
  nd::assign(*data_, key, value.array());
}

DataArray DataArray::where(const Operand& cond, const Operand& other) const {
  return with_data(nd::where(cond.array(), *data_, other.array()));
}

DataArray DataArray::fillna(double value) const { return with_data(nd::fillna(*data_, value)); }

// The result shares the stored array with this one, so no elements are copied.
DataArray DataArray::rename(const std::string& new_name) const {
  return DataArray(data_, dims_, coords_, new_name, attrs_);
}

DataArray DataArray::rename(const std::vector<std::pair<std::string, std::string>>& names) const {
  // Each name is looked up once and the first matching pair wins, so x to y and y to x together
  // swap the names. Names without a pair stay as they are, and pairs that match nothing have no
  // effect.
  auto map = [&](const std::string& s) {
    for (const auto& [from, to] : names)
      if (from == s) return to;
    return s;
  };
  std::vector<std::string> dims;
  for (const auto& d : dims_) dims.push_back(map(d));
  CoordMap coords;
  for (const auto& [name, c] : coords_) {
    Coord nc = c;
    // The dims inside each coordinate are renamed too; otherwise lies_on would still look for the
    // old names.
    for (auto& d : nc.dims) d = map(d);
    coords.set(map(name), nc);
  }
  return DataArray(data_, std::move(dims), std::move(coords), name_, attrs_);
}

// Bare labels attach to a dimension when the key is one of dims_, and otherwise form a scalar
// coordinate. The data is shared with this array.
DataArray DataArray::assign_coords(const CoordInputs& coords) const {
  CoordMap out = coords_;
  for (const auto& [key, in] : coords) out.set(key, make_coord(key, in, dims_));
  return DataArray(data_, dims_, std::move(out), name_, attrs_);
}

// New dimensions of length 1 go in front in the given order: shape {3} with names a, b becomes {1,
// 1, 3}.
DataArray DataArray::expand_dims(const std::vector<std::string>& names) const {
  Shape shape(names.size(), 1);
  shape.insert(shape.end(), data_->shape().begin(), data_->shape().end());
  std::vector<std::string> dims = names;
  dims.insert(dims.end(), dims_.begin(), dims_.end());
  CoordMap coords = coords_;
  for (const auto& n : names) {
    if (contains(dims_, n)) throw ValueError("dimension '" + n + "' already exists");
    // An existing coordinate of that name becomes the label of the new dimension, so a scalar such
    // as a date survives as a list of one. Without one, the label is 0.
    if (const Coord* c = coords_.find(n)) {
      LabelArray l = *c->data;
      if (l.ndim() == 0) l = l.take({0});
      coords.set(n, Coord(std::move(l), {n}));
    } else {
      coords.set(n, Coord(LabelArray::range(1), {n}));
    }
  }
  return DataArray(std::make_shared<NDArray>(data_->reshaped(shape)), std::move(dims), std::move(coords), name_,
                   attrs_);
}

DataArray DataArray::transpose(const std::vector<std::string>& names) const {
  // perm[k] is the old axis that becomes axis k: for dims a, b, c and names c, a, b it is {2, 0,
  // 1}. Coordinates refer to dimensions by name, so they carry over unchanged.
  std::vector<std::size_t> perm;
  std::vector<std::string> dims;
  if (names.empty()) {
    for (std::size_t d = ndim(); d-- > 0;) perm.push_back(d);
  } else {
    for (const auto& n : names) perm.push_back(axis_of(n));
    if (perm.size() != ndim()) throw ValueError("transpose needs every dimension of the array exactly once");
  }
  for (std::size_t p : perm) dims.push_back(dims_[p]);
  return DataArray(std::make_shared<NDArray>(nd::transpose(*data_, perm)), std::move(dims), coords_, name_, attrs_);
}

DataArray DataArray::reduce(const Reducer& func, const std::vector<std::string>& dims,
                            std::optional<std::vector<std::int64_t>> axis,
                            const core::OrderedMap<Value>& extras) const {
  std::optional<std::vector<std::size_t>> axes;
  // axis takes precedence over dims. If neither is given, axes stays nullopt and the array is
  // reduced over all its dimensions.
  if (axis) {
    axes.emplace();
    for (std::int64_t a : *axis) {
      const std::int64_t n = static_cast<std::int64_t>(ndim());
      // Negative axes count from the end: with three dimensions -1 becomes 2, while -4 becomes -1
      // and is refused.
      const std::int64_t b = a < 0 ? a + n : a;
      if (b < 0 || b >= n) throw ValueError("axis " + std::to_string(a) + " is out of bounds for the array");
      axes->push_back(static_cast<std::size_t>(b));
    }
  } else if (!dims.empty()) {
    axes.emplace();
    for (const auto& d : dims) axes->push_back(axis_of(d));
  }
  NDArray r = func(*data_, axes, extras);
  std::vector<std::string> kept, gone;
  for (std::size_t d = 0; d < ndim(); ++d) {
    // The reducer must remove exactly the axes marked here, because the constructor compares the
    // number of kept names with the dimensions of the result.
    const bool red = !axes || std::find(axes->begin(), axes->end(), d) != axes->end();
    (red ? gone : kept).push_back(dims_[d]);
  }
  CoordMap coords;
  for (const auto& [name, c] : coords_) {
    // A coordinate is dropped if it lies on any reduced dimension, even when it also lies on a
    // kept one. Scalar coordinates stay.
    bool drop = false;
    for (const auto& g : gone) drop = drop || c.lies_on(g);
    if (!drop) coords.set(name, c);
  }
  return DataArray(std::make_shared<NDArray>(std::move(r)), std::move(kept), std::move(coords), name_, attrs_);
}

DataArray DataArray::interp(const std::vector<std::pair<std::string, LabelArray>>& new_labels) const {
  NDArray r = *data_;
  CoordMap coords = coords_;
  // Dimensions are handled one after another, each step using the result and the coordinates of
  // the step before. Both old and new labels must be numbers, since as_doubles throws on texts.
  for (const auto& [dim, labels] : new_labels) {
    if (!contains(dims_, dim)) continue;
    const std::size_t ax = axis_of(dim);
    const Coord* own = coords.find(dim);
    r = nd::interp_axis(r, ax, own->data->as_doubles(), labels.as_doubles());
    // The new labels are stored after the interpolation, because `own` points into this map and
    // must still give the old ones.
    coords.set(dim, Coord(labels, {dim}));
  }
  return DataArray(std::make_shared<NDArray>(std::move(r)), dims_, std::move(coords), name_, attrs_);
}

GroupBy DataArray::groupby(const std::string& name) const {
  // The group name is either a dimension or a coordinate, and a coordinate is split along its
  // first dimension.
  std::string dim;
  const Coord* c = coords_.find(name);
  if (contains(dims_, name)) dim = name;
  else if (c && !c->dims.empty()) dim = c->dims[0];
  if (dim.empty() || !c) throw KeyError("group " + name + " not found");
  // flat is false for a coordinate on that one dimension, where whole slices are grouped. It is
  // true for one on, say, lat and lon, where single elements are grouped.
  const bool flat = c->dims != std::vector<std::string>{dim};
  return GroupBy(*this, name, dim, flat);
}

NDArray DataArray::to_array(std::optional<DType> type) const {
  return type && *type != data_->dtype() ? data_->astype(*type) : *data_;
}

// An array named a with two dimensions reads <DataArray 'a' (x: 2, y: 3)>; an empty name is left
// out.
std::string DataArray::repr() const {
  std::string t = "<DataArray";
  if (!name_.empty()) t += " '" + name_ + "'";
  t += " (";
  for (std::size_t d = 0; d < dims_.size(); ++d) {
    if (d) t += ", ";
    t += dims_[d] + ": " + std::to_string(shape()[d]);
  }
  return t + ")>";
}

// ---------------------------------------------------------------- GroupBy

DataArray GroupBy::map(const std::function<NDArray(const DataArray&)>& func) const {
  // The labels are first numbered into groups. Then a flat grouping handles elements one group at
  // a time, and an ordinary grouping handles slices along the grouped dimension and either puts
  // them back or stacks them, depending on what the function returns.
  const Coord& c = *obj_.coords().find(name_);
  const LabelArray& labels = *c.data;
  // Distinct labels in order of first appearance, and each element's group.
  std::vector<std::size_t> first, group(labels.size());
  // For the labels b, a, b this gives first = {0, 1} and group = {0, 1, 0}. The search is linear
  // in the number of groups.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::size_t g = 0;
    while (g < first.size() && !labels.same(first[g], i)) ++g;
    if (g == first.size()) first.push_back(i);
    group[i] = g;
  }
  const LabelArray distinct = labels.take(first);
  const NDArray& data = *obj_.data();

  if (flat_) {
    // Group numbers are used as positions in the flattened data, so the two shapes must agree
    // exactly.
    if (labels.shape() != data.shape())
      throw ValueError("group '" + name_ + "' has another shape than the array");
    NDArray out(data.dtype(), data.shape());
    const NDArray flat_data = data.reshaped({data.size()});
    for (std::size_t g = 0; g < first.size(); ++g) {
      std::vector<std::int64_t> pos;
      for (std::size_t i = 0; i < group.size(); ++i)
        if (group[i] == g) pos.push_back(static_cast<std::int64_t>(i));
      // The subset's coordinate repeats the group's label once per element, so the function can
      // read which group it was given.
      std::vector<std::size_t> same(pos.size(), first[g]);
      DataArray subset(nd::index(flat_data, {pos}), {"stacked"},
                       CoordInputs{{name_, Coord(labels.take(same), {"stacked"})}}, obj_.name());
      const NDArray r = func(subset);
      // The function may change the values but not their number, since each result goes back to
      // the position its input came from.
      if (r.size() != pos.size()) throw ValueError("the group function changed the size of a flat group");
      // The written array is reshaped and assigned back to out, so the result does not depend on
      // reshaped sharing storage with its source.
      NDArray flat_out = out.reshaped({out.size()});
      nd::assign(flat_out, {pos}, r.reshaped({r.size()}));
      out = flat_out.reshaped(data.shape());
    }
    return obj_.with_data(std::move(out));
  }

  const std::size_t axis = obj_.axis_of(dim_);
  // Holds the positions along the grouped axis for each group: labels b, a, b give {0, 2} and {1}.
  std::vector<std::vector<std::int64_t>> members(first.size());
  for (std::size_t i = 0; i < group.size(); ++i) members[group[i]].push_back(static_cast<std::int64_t>(i));
  std::vector<NDArray> results;
  for (const auto& pos : members) {
    nd::Key key(obj_.ndim(), nd::Slice{});
    key[axis] = pos;
    results.push_back(func(obj_.index(key)));
  }
  // The first result decides for all groups. The same number of dimensions means the blocks go
  // back to their original positions; otherwise the function has reduced the grouped dimension.
  if (results.front().ndim() == obj_.ndim()) {
    NDArray out(results.front().dtype(), data.shape());
    for (std::size_t g = 0; g < results.size(); ++g) {
      // A block must keep its group's length on the grouped axis and the full length elsewhere:
      // for data of shape {12, 3} and a group of four along axis 0, that is {4, 3}.
      Shape expect = data.shape();
      expect[axis] = members[g].size();
      if (results[g].shape() != expect)
        throw ValueError("the group function returned a block of shape " + nd::shape_text(results[g].shape()) +
                         " for a group of shape " + nd::shape_text(expect));
      nd::Key key(obj_.ndim(), nd::Slice{});
      key[axis] = members[g];
      nd::assign(out, key, results[g]);
    }
    return obj_.with_data(std::move(out));
  }
  std::vector<const NDArray*> ptrs;
  for (const auto& r : results) ptrs.push_back(&r);
  // The group axis takes the place of the old dimension. Two groups of data {12, 3} along axis 0,
  // each reduced to {3}, stack to {2, 3} in the order of `distinct`.
  NDArray stacked = nd::stack(ptrs, axis);
  std::vector<std::string> dims = obj_.dims();
  dims[axis] = name_;
  CoordMap coords;
  // Coordinates on the grouped dimension no longer match its length and are left out. The group
  // labels then become the coordinate of the new dimension.
  for (const auto& [cname, cc] : obj_.coords())
    if (!cc.lies_on(dim_)) coords.set(cname, cc);
  coords.set(name_, Coord(distinct, {name_}));
  return DataArray(std::make_shared<NDArray>(std::move(stacked)), std::move(dims), std::move(coords), obj_.name(),
                   obj_.attrs());
}

// ---------------------------------------------------------------- arithmetic

namespace {
// Works by position: labels are not aligned or compared, and the result takes its dimensions and
// coordinates from a.
DataArray arith(const DataArray& a, const NDArray& b, nd::BinOp op) {
  return a.with_data(nd::binary(*a.data(), b, op));
}
// The plain operand stays on the left, which matters for subtraction and division: 1 - a is not a
// - 1. The array's name is kept for addition and multiplication and cleared for the other two.
DataArray reflected(const NDArray& b, const DataArray& a, nd::BinOp op) {
  const bool commutes = op == nd::BinOp::Add || op == nd::BinOp::Mul;
  return a.with_data(nd::binary(b, *a.data(), op), commutes);
}
}  // namespace

// Each use defines three overloads: array with operand, operand with array, and two arrays. In the
// last, the result carries the labels of the left one.
#define LUMIVAR_DA_OP(sym, op)                                                                   \
  DataArray operator sym(const DataArray& a, const Operand& b) { return arith(a, b.array(), op); } \
  DataArray operator sym(const Operand& b, const DataArray& a) { return reflected(b.array(), a, op); } \
  DataArray operator sym(const DataArray& a, const DataArray& b) { return arith(a, *b.data(), op); }
LUMIVAR_DA_OP(+, nd::BinOp::Add)
LUMIVAR_DA_OP(-, nd::BinOp::Sub)
LUMIVAR_DA_OP(*, nd::BinOp::Mul)
LUMIVAR_DA_OP(/, nd::BinOp::Div)
#undef LUMIVAR_DA_OP

DataArray operator>(const DataArray& a, const Operand& b) { return arith(a, b.array(), nd::BinOp::Gt); }
DataArray operator>=(const DataArray& a, const Operand& b) { return arith(a, b.array(), nd::BinOp::Ge); }
DataArray operator<(const DataArray& a, const Operand& b) { return arith(a, b.array(), nd::BinOp::Lt); }
DataArray operator<=(const DataArray& a, const Operand& b) { return arith(a, b.array(), nd::BinOp::Le); }
DataArray operator==(const DataArray& a, const Operand& b) { return arith(a, b.array(), nd::BinOp::Eq); }

// ---------------------------------------------------------------- Dataset

Dataset::Dataset(core::OrderedMap<DataArray> data_vars, std::optional<CoordMap> coords)
    : vars_(std::move(data_vars)) {
  // Coordinates that are passed in are used as they are; otherwise they are collected from the
  // variables, which have already been moved into vars_.
  coords_ = coords ? std::move(*coords) : gather_coords(vars_);
}

const DataArray& Dataset::operator[](const std::string& name) const {
  if (const DataArray* v = vars_.find(name)) return *v;
  throw KeyError(core::repr(Value(name)));
}

// `other` comes second, so its variables replace those of the same name here.
Dataset Dataset::merge(const Dataset& other) const { return lumivar::merge({*this, other}); }

// The same request goes to each variable, so a dimension name that one variable lacks throws. The
// new Dataset collects its coordinates from the reduced variables.
Dataset Dataset::reduce(const Reducer& func, const std::vector<std::string>& dims,
                        std::optional<std::vector<std::int64_t>> axis, const core::OrderedMap<Value>& extras) const {
  core::OrderedMap<DataArray> out;
  for (const auto& [name, v] : vars_) out.set(name, v.reduce(func, dims, axis, extras));
  return Dataset(std::move(out));
}

Dataset Dataset::assign_coords(const CoordInputs& coords) const {
  core::OrderedMap<DataArray> out;
  for (const auto& [name, v] : vars_) out.set(name, v.assign_coords(coords));
  // The Dataset's own map is extended and passed on explicitly, so coordinates that no variable
  // carries are kept.
  CoordMap own = coords_;
  for (const auto& [key, in] : coords) own.set(key, make_coord(key, in, {}));
  return Dataset(std::move(out), std::move(own));
}

Dataset Dataset::expand_dims(const std::vector<std::string>& names) const {
  core::OrderedMap<DataArray> out;
  for (const auto& [name, v] : vars_) out.set(name, v.expand_dims(names));
  return Dataset(std::move(out));
}

// A variable without the named dimension or coordinate passes through uncut, because
// DataArray::sel skips names it does not know.
Dataset Dataset::sel(const LabelSel& labels, const std::string& method) const {
  core::OrderedMap<DataArray> out;
  for (const auto& [name, v] : vars_) out.set(name, v.sel(labels, method));
  return Dataset(std::move(out));
}

void Dataset::to_netcdf(const std::string&) const {
  throw NotImplementedError("saving a Dataset to a file is not supported by the labelled-array layer");
}

std::string Dataset::repr() const {
  std::string t = "<Dataset (";
  std::size_t i = 0;
  for (const auto& [name, v] : vars_) t += (i++ ? ", " : "") + name;
  return t + ")>";
}

// ---------------------------------------------------------------- functions

DataArray concat(const std::vector<DataArray>& objects, const std::string& dim) {
  if (objects.empty()) throw ValueError("concat requires at least one object");
  // The first object supplies the dimension order, the name, the attributes and the other
  // coordinates of the result; those of later objects are not compared.
  const DataArray& f = objects.front();
  std::vector<const NDArray*> parts;
  for (const auto& o : objects) parts.push_back(o.data().get());
  // An existing dimension is extended: labels 0, 1 and 2, 3 join to 0, 1, 2, 3. A new name adds an
  // axis in front instead, so two arrays of shape {3} give {2, 3}.
  if (contains(f.dims(), dim)) {
    const std::size_t ax = f.axis_of(dim);
    NDArray joined = nd::concatenate(parts, ax);
    std::vector<const LabelArray*> labels;
    for (const auto& o : objects) {
      const Coord* c = o.coords().find(dim);
      if (!c) throw ValueError("every object of concat must carry the coordinate '" + dim + "'");
      labels.push_back(c->data.get());
    }
    LabelArray joined_labels;
    // The first object decides the kind of label. A later one of the other kind throws in texts()
    // or numbers().
    if (labels.front()->is_text()) {
      std::vector<std::string> t;
      for (const LabelArray* l : labels) t.insert(t.end(), l->texts().begin(), l->texts().end());
      joined_labels = LabelArray(std::move(t));
    } else {
      std::vector<NDArray> flat;
      for (const LabelArray* l : labels) flat.push_back(l->numbers().reshaped({l->size()}));
      std::vector<const NDArray*> fp;
      // Pointers are taken only after `flat` is complete, because growing the vector could move
      // its elements.
      for (const auto& x : flat) fp.push_back(&x);
      joined_labels = LabelArray(nd::concatenate(fp, 0));
    }
    CoordMap coords = f.coords();
    coords.set(dim, Coord(std::move(joined_labels), f.coords().find(dim)->dims));
    return DataArray(std::make_shared<NDArray>(std::move(joined)), f.dims(), std::move(coords), f.name(), f.attrs());
  }
  NDArray stacked = nd::stack(parts, 0);
  std::vector<std::string> dims{dim};
  dims.insert(dims.end(), f.dims().begin(), f.dims().end());
  CoordMap coords;
  coords.set(dim, Coord(LabelArray::range(objects.size()), {dim}));
  // A coordinate of the first object with the name of the new dimension is skipped, so that it
  // does not replace the labels 0 to n-1 set above.
  for (const auto& [name, c] : f.coords())
    if (name != dim) coords.set(name, c);
  return DataArray(std::make_shared<NDArray>(std::move(stacked)), std::move(dims), std::move(coords), f.name(),
                   f.attrs());
}

// Variables are stored in the order of the objects, and a later one replaces an earlier one of the
// same name. An array needs a name because that is its key in the Dataset.
Dataset merge(const std::vector<std::variant<DataArray, Dataset>>& objects) {
  core::OrderedMap<DataArray> vars;
  for (const auto& o : objects) {
    if (const auto* a = std::get_if<DataArray>(&o)) {
      if (a->name().empty()) throw ValueError("DataArray must have a name to merge");
      vars.set(a->name(), *a);
    } else {
      for (const auto& [name, v] : std::get<Dataset>(o).data_vars()) vars.set(name, v);
    }
  }
  return Dataset(std::move(vars));
}

DataArray where(const Operand& cond, const DataArray& x, const Operand& y) {
  return x.with_data(nd::where(cond.array(), *x.data(), y.array()));
}
// The labels come from y here, since x is a plain operand without any.
DataArray where(const Operand& cond, const Operand& x, const DataArray& y) {
  return y.with_data(nd::where(cond.array(), x.array(), *y.data()));
}
DataArray where(const Operand& cond, const DataArray& x, const DataArray& y) {
  return x.with_data(nd::where(cond.array(), *x.data(), *y.data()));
}

// ---------------------------------------------------------------- class tables

namespace detail {
// The operations offered through the class tables (labelled_array_methods.cpp).
void add_data_array_methods(core::ClassInfo& ci);
void add_dataset_methods(core::ClassInfo& ci);
}  // namespace detail

namespace {

Value strings_tuple(const std::vector<std::string>& v) {
  std::vector<Value> items(v.begin(), v.end());
  return core::make_tuple(std::move(items));
}

// The map is new on each call and holds labels alone; the dimensions a coordinate lies on are not
// passed on.
Value coords_value(const CoordMap& coords) {
  auto d = core::make_dict();
  for (const auto& [name, c] : coords) d->set(name, c.data->to_value());
  return d;
}

// An item key of the statement language: a map selects by label, anything
// else by position (numbers and lists of numbers, or a tuple of them).
nd::Key key_of(const Value& v) {
  // None selects a whole dimension, so (None, 2) keeps the first and picks position 2 of the
  // second. Anything that is neither None nor a list must be readable as an integer.
  auto one = [](const Value& x) -> nd::Indexer {
    if (x.is_none()) return nd::Slice{};
    if (x.is_list()) {
      std::vector<std::int64_t> p;
      for (const Value& e : x.as_list()->items) p.push_back(e.as_int());
      return p;
    }
    return x.as_int();
  };
  nd::Key key;
  // A tuple gives one entry per dimension, while a bare list such as [0, 2] is a single entry for
  // the first dimension.
  if (v.is_tuple())
    for (const Value& x : v.as_tuple()->items) key.push_back(one(x));
  else
    key.push_back(one(v));
  return key;
}

}  // namespace

const core::ClassInfo& DataArray::class_info() const {
  // The table is built on the first call and then shared by all DataArrays, so the getters take
  // the object as an argument and keep no state.
  static const core::ClassInfo info = [] {
    core::ClassInfo ci;
    ci.module_path = "lumivar_lite.labelled_arrays";
    ci.qualname = "DataArray";
    auto self = [](const core::Object& o) -> const DataArray& { return static_cast<const DataArray&>(o); };
    // Both `data` and `values` give the stored array itself, so a change made through either is a
    // change to this DataArray.
    ci.fields.set("data", {[self](const core::Object& o) -> Value { return self(o).data(); }, {}});
    ci.fields.set("values", {[self](const core::Object& o) -> Value { return self(o).data(); }, {}});
    ci.fields.set("dims", {[self](const core::Object& o) { return strings_tuple(self(o).dims()); }, {}});
    ci.fields.set("coords", {[self](const core::Object& o) { return coords_value(self(o).coords()); }, {}});
    ci.fields.set("name", {[self](const core::Object& o) -> Value {
                             // An array without a name holds an empty text internally and shows
                             // None to the outside.
                             if (self(o).name().empty()) return core::None{};
                             return self(o).name();
                           },
                           {}});
    ci.fields.set("attrs", {[self](const core::Object& o) -> Value { return self(o).attrs(); }, {}});
    ci.fields.set("shape", {[self](const core::Object& o) {
                              std::vector<Value> s;
                              for (std::size_t d : self(o).shape()) s.emplace_back(d);
                              return Value(core::make_tuple(std::move(s)));
                            },
                            {}});
    ci.fields.set("ndim", {[self](const core::Object& o) { return Value(self(o).ndim()); }, {}});
    ci.methods.set("__getitem__",
                   {{{{"key", std::nullopt, false}}, false}, [](core::Object& o, core::BoundArgs& a) -> Value {
                      const auto& da = static_cast<const DataArray&>(o);
                      const Value& k = a[0];
                      // A map is resolved by label and any other key by position, so {"x": 1} and
                      // 1 may pick different elements.
                      if (k.is_dict()) {
                        LabelSel sel;
                        for (const auto& [kk, vv] : k.as_dict()->entries) sel.emplace_back(kk.as_str(), vv);
                        return std::make_shared<DataArray>(da.loc(sel));
                      }
                      return std::make_shared<DataArray>(da.index(key_of(k)));
                    }});
    // The operations must be added before the table is returned, because it is const from then on.
    detail::add_data_array_methods(ci);
    return ci;
  }();
  return info;
}

const core::ClassInfo& Dataset::class_info() const {
  static const core::ClassInfo info = [] {
    core::ClassInfo ci;
    ci.module_path = "lumivar_lite.labelled_arrays";
    ci.qualname = "Dataset";
    auto self = [](const core::Object& o) -> const Dataset& { return static_cast<const Dataset&>(o); };
    ci.fields.set("data_vars", {[self](const core::Object& o) -> Value {
                                  auto d = core::make_dict();
                                  // Each variable is wrapped in a new DataArray object, but the
                                  // copy shares the stored array with the one in the Dataset.
                                  for (const auto& [name, v] : self(o).data_vars())
                                    d->set(name, std::make_shared<DataArray>(v));
                                  return d;
                                },
                                {}});
    ci.fields.set("coords", {[self](const core::Object& o) { return coords_value(self(o).coords()); }, {}});
    ci.methods.set("__getitem__",
                   {{{{"key", std::nullopt, false}}, false}, [](core::Object& o, core::BoundArgs& a) -> Value {
                      // The key must be a text. An unknown name throws a KeyError in operator[],
                      // and the result is a copy of the DataArray object.
                      return std::make_shared<DataArray>(static_cast<const Dataset&>(o)[a[0].as_str()]);
                    }});
    detail::add_dataset_methods(ci);
    return ci;
  }();
  return info;
}

}  // namespace lumivar
