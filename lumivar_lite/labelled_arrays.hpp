// Labelled arrays: the small layer that carries the optical code's tables.
//
// A `DataArray` is an n-dimensional array whose axes have names (dims) and
// whose positions along each axis have labels (coordinates); a `Dataset` is an
// ordered collection of named DataArrays. Arithmetic is positional (operands
// broadcast by position, never aligned by label) and nothing is written to
// files.
//
// A DataArray holds its data by shared pointer: `data()` is the stored array,
// copies of a DataArray share it, and a label assignment (`loc_set`) changes
// it in place for every holder. Coordinates are immutable label arrays shared
// between the results of operations.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "lumivar_lite/nd_ops.hpp"

namespace lumivar {

using core::NDArray;
using Shape = NDArray::Shape;

// Labels of a coordinate: numbers (an array) or texts, of any shape.
class LabelArray {
 public:
  LabelArray() : LabelArray(NDArray(core::DType::Int64, Shape{0})) {}
  explicit LabelArray(NDArray numbers);
  explicit LabelArray(std::vector<std::string> texts);  // one-dimensional
  LabelArray(std::vector<std::string> texts, Shape shape);
  // A number or text (rank 0), a list or tuple of numbers or of texts (rank 1), or an array.
  static LabelArray from_value(const core::Value& v);
  static LabelArray range(std::size_t n);  // 0 .. n-1

  bool is_text() const { return std::holds_alternative<std::vector<std::string>>(v_); }
  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const;
  const NDArray& numbers() const;                // TypeError for texts
  const std::vector<std::string>& texts() const;  // TypeError for numbers
  std::vector<double> as_doubles() const;         // TypeError for texts

  core::Value at(std::size_t flat) const;
  // Exact equality of element `flat` with a label (numbers by value, texts by text).
  bool equals(std::size_t flat, const core::Value& label) const;
  bool same(std::size_t i, std::size_t j) const;
  // The labels selected by one indexer along the first axis.
  LabelArray index(const nd::Indexer& ix) const;
  // Elements at flat positions, as a one-dimensional array.
  LabelArray take(const std::vector<std::size_t>& flat) const;
  // An array of numbers, or a list of texts (a single value for rank 0).
  core::Value to_value() const;

 private:
  std::variant<NDArray, std::vector<std::string>> v_;
  Shape shape_;
};

// A coordinate: labels lying on some dims (no dims: a scalar coordinate,
// belonging to the array as a whole).
struct Coord {
  std::shared_ptr<const LabelArray> data;
  std::vector<std::string> dims;

  Coord() : data(std::make_shared<const LabelArray>()) {}
  Coord(LabelArray labels, std::vector<std::string> on_dims)
      : data(std::make_shared<const LabelArray>(std::move(labels))), dims(std::move(on_dims)) {}
  bool lies_on(const std::string& dim) const;
};

using CoordMap = core::OrderedMap<Coord>;

// A coordinate as a caller gives it: a Coord (taken unchanged), a pair of
// dims and labels, or plain labels (on the dim of the same name when there is
// one, else scalar). A core::Value tuple (dims, labels) counts as a pair.
struct CoordInput {
  std::variant<Coord, std::pair<std::vector<std::string>, LabelArray>, LabelArray> v;
  CoordInput(Coord c) : v(std::move(c)) {}
  CoordInput(std::vector<std::string> dims, LabelArray labels) : v(std::pair(std::move(dims), std::move(labels))) {}
  CoordInput(LabelArray labels) : v(std::move(labels)) {}
  CoordInput(const core::Value& value);
};
using CoordInputs = std::vector<std::pair<std::string, CoordInput>>;

// Label selection: (name, label or list of labels) in order.
using LabelSel = std::vector<std::pair<std::string, core::Value>>;

// A reduction: func(data, axes (none: all), extra arguments).
using Reducer = std::function<NDArray(const NDArray&, const std::optional<std::vector<std::size_t>>&,
                                      const core::OrderedMap<core::Value>&)>;
Reducer mean_reducer();
Reducer sum_reducer();

class DataArray;

// An operand of arithmetic: a DataArray (its data only), an array or a number.
class Operand {
 public:
  Operand(const DataArray& a);
  Operand(const NDArray& a) : p_(&a) {}
  Operand(double v) : own_(NDArray::scalar(v)) { p_ = &*own_; }
  Operand(int v) : Operand(static_cast<double>(v)) {}
  Operand(std::complex<double> v) : own_(NDArray(std::vector<std::complex<double>>{v}, Shape{})) { p_ = &*own_; }
  const NDArray& array() const { return *p_; }

 private:
  std::optional<NDArray> own_;
  const NDArray* p_ = nullptr;
};

class GroupBy;

class DataArray : public core::Object {
 public:
  DataArray() : DataArray(NDArray::scalar(0.0)) {}
  // dims empty: "dim_0", "dim_1", ...; every dim without a coordinate gets 0 .. n-1.
  explicit DataArray(NDArray data, std::vector<std::string> dims = {}, const CoordInputs& coords = {},
                     std::string name = {});
  // Shares the given array.
  DataArray(core::ArrayPtr data, std::vector<std::string> dims, const CoordInputs& coords = {},
            std::string name = {});
  // Coordinates taken as they are (dims without one still get 0 .. n-1).
  DataArray(core::ArrayPtr data, std::vector<std::string> dims, CoordMap coords, std::string name,
            core::DictPtr attrs = nullptr);

  const core::ArrayPtr& data() const { return data_; }
  const core::ArrayPtr& values() const { return data_; }
  const std::vector<std::string>& dims() const { return dims_; }
  const CoordMap& coords() const { return coords_; }
  const std::string& name() const { return name_; }  // empty: no name
  const core::DictPtr& attrs() const { return attrs_; }
  const Shape& shape() const { return data_->shape(); }
  std::size_t ndim() const { return data_->ndim(); }
  // Position of a dim; ValueError when it is not one.
  std::size_t axis_of(const std::string& dim) const;

  // Positional indexing (an integer drops its axis, a slice or list keeps it).
  DataArray index(const nd::Key& key) const;
  DataArray loc(const LabelSel& labels) const { return sel(labels); }
  // method "" (exact) or "nearest".
  DataArray sel(const LabelSel& labels, const std::string& method = "") const;
  // Writes value into the stored array at the (single, exact) labels.
  void loc_set(const LabelSel& labels, const Operand& value);

  DataArray where(const Operand& cond, const Operand& other = Operand(std::nan(""))) const;
  DataArray fillna(double value) const;
  DataArray rename(const std::string& new_name) const;
  DataArray rename(const std::vector<std::pair<std::string, std::string>>& names) const;
  DataArray assign_coords(const CoordInputs& coords) const;
  DataArray expand_dims(const std::vector<std::string>& names) const;
  // No names: reversed order.
  DataArray transpose(const std::vector<std::string>& names = {}) const;
  // axis given: used as it is; else the axes of dims; neither: all axes.
  DataArray reduce(const Reducer& func, const std::vector<std::string>& dims = {},
                   std::optional<std::vector<std::int64_t>> axis = std::nullopt,
                   const core::OrderedMap<core::Value>& extras = {}) const;
  // For each (dim, new labels): linear interpolation along that dim; names that are not dims are skipped.
  DataArray interp(const std::vector<std::pair<std::string, LabelArray>>& new_labels) const;
  GroupBy groupby(const std::string& name) const;
  NDArray to_array(std::optional<core::DType> type = std::nullopt) const;

  // A copy of this array's labels around other data of the same rank.
  DataArray with_data(NDArray data, bool keep_name = true) const;

  const core::ClassInfo& class_info() const override;
  std::string repr() const override;

 private:
  core::ArrayPtr data_;
  std::vector<std::string> dims_;
  CoordMap coords_;
  std::string name_;
  core::DictPtr attrs_;
};

class GroupBy {
 public:
  GroupBy(DataArray obj, std::string name, std::string dim, bool flat)
      : obj_(std::move(obj)), name_(std::move(name)), dim_(std::move(dim)), flat_(flat) {}
  DataArray map(const std::function<NDArray(const DataArray&)>& func) const;

 private:
  DataArray obj_;
  std::string name_, dim_;
  bool flat_;
};

// Arithmetic and comparison keep the labels of the DataArray operand (the
// left one when both are labelled); `number - a` and `number / a` have no name.
DataArray operator+(const DataArray& a, const Operand& b);
DataArray operator-(const DataArray& a, const Operand& b);
DataArray operator*(const DataArray& a, const Operand& b);
DataArray operator/(const DataArray& a, const Operand& b);
DataArray operator+(const Operand& b, const DataArray& a);
DataArray operator-(const Operand& b, const DataArray& a);
DataArray operator*(const Operand& b, const DataArray& a);
DataArray operator/(const Operand& b, const DataArray& a);
DataArray operator+(const DataArray& a, const DataArray& b);
DataArray operator-(const DataArray& a, const DataArray& b);
DataArray operator*(const DataArray& a, const DataArray& b);
DataArray operator/(const DataArray& a, const DataArray& b);
DataArray operator>(const DataArray& a, const Operand& b);
DataArray operator>=(const DataArray& a, const Operand& b);
DataArray operator<(const DataArray& a, const Operand& b);
DataArray operator<=(const DataArray& a, const Operand& b);
DataArray operator==(const DataArray& a, const Operand& b);

class Dataset : public core::Object {
 public:
  Dataset() = default;
  // coords given: used as they are; else gathered from the variables (first occurrence wins).
  explicit Dataset(core::OrderedMap<DataArray> data_vars, std::optional<CoordMap> coords = std::nullopt);

  const core::OrderedMap<DataArray>& data_vars() const { return vars_; }
  const CoordMap& coords() const { return coords_; }
  // The variable; a KeyError when absent.
  const DataArray& operator[](const std::string& name) const;

  Dataset merge(const Dataset& other) const;
  Dataset reduce(const Reducer& func, const std::vector<std::string>& dims = {},
                 std::optional<std::vector<std::int64_t>> axis = std::nullopt,
                 const core::OrderedMap<core::Value>& extras = {}) const;
  Dataset assign_coords(const CoordInputs& coords) const;
  Dataset expand_dims(const std::vector<std::string>& names) const;
  Dataset loc(const LabelSel& labels) const { return sel(labels); }
  Dataset sel(const LabelSel& labels, const std::string& method = "") const;
  // Saving to a file is not supported by this layer: always a NotImplementedError.
  [[noreturn]] void to_netcdf(const std::string& path) const;

  const core::ClassInfo& class_info() const override;
  std::string repr() const override;

 private:
  core::OrderedMap<DataArray> vars_;
  CoordMap coords_;
};

// Joins along an existing dim (and its coordinate) or stacks on a new leading dim labelled 0 .. n-1.
DataArray concat(const std::vector<DataArray>& objects, const std::string& dim = "concat_dim");
// A Dataset of the variables of all objects in order (a later variable of the
// same name replaces an earlier one in its place).
Dataset merge(const std::vector<std::variant<DataArray, Dataset>>& objects);
// Element-wise choice; the labels come from x when it is labelled, else from y.
DataArray where(const Operand& cond, const DataArray& x, const Operand& y);
DataArray where(const Operand& cond, const Operand& x, const DataArray& y);
DataArray where(const Operand& cond, const DataArray& x, const DataArray& y);

}  // namespace lumivar
