// The operations of DataArray and Dataset as class-table methods, so that
// whoever holds a labelled array through the object model (a client
// statement holding a result's `RAT` table, a profile) can call them.
//
// Statements have no functions of their own, so a reduction is named by text
// ("mean" or "sum"), with `mean` and `sum` as its short forms.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/object.hpp"
#include "lumivar_lite/labelled_arrays.hpp"

namespace lumivar::detail {

namespace {

using core::BoundArgs;
using core::ClassInfo;
using core::Method;
using core::Object;
using core::Param;
using core::Value;

// nullopt means there is no default at all. This differs from opt, whose default None is itself a
// value that the method bodies test for.
Param req(std::string name) { return {std::move(name), std::nullopt, false}; }
Param opt(std::string name, Value def = core::None{}) { return {std::move(name), std::move(def), false}; }

// With any_keywords set, a body also reads a.extra_keywords, in which callers pass dimension names
// that no fixed parameter list could foresee. Declared parameters arrive by position in a[0], a[1]
// and so on, in the order of params.
void add(ClassInfo& ci, const std::string& name, std::vector<Param> params, bool any_keywords,
         std::function<Value(Object&, BoundArgs&)> body) {
  ci.methods.set(name, Method{{std::move(params), any_keywords}, std::move(body)});
}

// The value must be a list or a tuple: whatever is not a list is read as a tuple without a further
// check.
const std::vector<Value>& items_of(const Value& v) {
  if (v.is_list()) return v.as_list()->items;
  return v.as_tuple()->items;
}

// None gives an empty list, which reduce takes as every dimension and transpose as reversed order.
// A map gives its keys and its values are ignored. `what` serves the error text alone.
std::vector<std::string> names_of(const Value& v, const char* what) {
  std::vector<std::string> out;
  if (v.is_none()) return out;
  if (v.is_str()) return {v.as_str()};
  if (v.is_dict()) {
    for (const auto& [k, x] : v.as_dict()->entries) out.push_back(k.as_str());
    return out;
  }
  if (v.is_list() || v.is_tuple()) {
    for (const Value& x : items_of(v)) out.push_back(x.as_str());
    return out;
  }
  throw core::TypeError(std::string(what) + " must be a name or a list of names, not " + v.type_name());
}

// The data of an operand: a DataArray's data, an array, a number or a list of numbers.
NDArray operand_array(const Value& v) {
  if (v.is_object()) {
    if (const auto da = v.object_as<DataArray>()) return *da->data();
    throw core::TypeError("an operand must be a DataArray, an array or numbers, not " + v.type_name());
  }
  if (v.is_array()) return *v.as_array();
  // A truth value becomes a bool array of empty shape, while other numbers go through as_double,
  // so the integer 3 is used as 3.0.
  if (v.is_bool()) return NDArray::from_bools({static_cast<std::uint8_t>(v.as_bool())}, Shape{});
  if (v.is_number()) return NDArray::scalar(v.as_double());
  // Going through LabelArray applies its list rules: [1, 2.5] becomes doubles, a mix of texts and
  // numbers is refused there, and a list of texts is refused by numbers().
  if (v.is_list() || v.is_tuple()) return LabelArray::from_value(v).numbers();
  throw core::TypeError("an operand must be a DataArray, an array or numbers, not " + v.type_name());
}

// Map entries come before keywords. The callers use one source at a time: sel passes None for the
// map, and loc passes no keywords.
LabelSel label_selection(const Value& map, const core::OrderedMap<Value>& keywords) {
  LabelSel sel;
  if (!map.is_none()) {
    if (!map.is_dict()) throw core::TypeError("labels must be given as a map, not " + map.type_name());
    for (const auto& [k, v] : map.as_dict()->entries) sel.emplace_back(k.as_str(), v);
  }
  for (const auto& [k, v] : keywords) sel.emplace_back(k, v);
  return sel;
}

// Empty text is how DataArray::sel is told to match labels exactly, so a missing method must not
// become any other text.
std::string method_text(const Value& v) { return v.is_none() ? std::string() : v.as_str(); }

// Each value goes through CoordInput, so a pair such as ("x", [1, 2]) carries its own dimension.
// Keywords follow the map entries and are therefore applied after them.
CoordInputs coord_inputs(const Value& map, const core::OrderedMap<Value>& keywords) {
  CoordInputs out;
  if (!map.is_none()) {
    if (!map.is_dict()) throw core::TypeError("coordinates must be given as a map, not " + map.type_name());
    for (const auto& [k, v] : map.as_dict()->entries) out.emplace_back(k.as_str(), CoordInput(v));
  }
  for (const auto& [k, v] : keywords) out.emplace_back(k, CoordInput(v));
  return out;
}

// Anything but these two texts ends in a ValueError, None and numbers included.
Reducer reducer_named(const Value& func) {
  if (func.is_str() && func.as_str() == "mean") return mean_reducer();
  if (func.is_str() && func.as_str() == "sum") return sum_reducer();
  throw core::ValueError("a reduction is named 'mean' or 'sum'");
}

// None and an empty list differ. None gives nullopt, so reduce goes on to look at the dimension
// names; an empty list gives an empty set of axes, and reduce then marks no dimension as removed.
std::optional<std::vector<std::int64_t>> axes_of(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (v.is_int()) return std::vector<std::int64_t>{v.as_int()};
  std::vector<std::int64_t> out;
  for (const Value& x : items_of(v)) out.push_back(x.as_int());
  return out;
}

// The result moves into a new shared object, so a method never hands the caller a reference into
// its receiver.
Value wrap(DataArray a) { return std::make_shared<DataArray>(std::move(a)); }
Value wrap(Dataset d) { return std::make_shared<Dataset>(std::move(d)); }

// The cast is unchecked, so these may be used only in methods registered in the table of the
// matching class.
const DataArray& array_of(const Object& o) { return static_cast<const DataArray&>(o); }
const Dataset& dataset_of(const Object& o) { return static_cast<const Dataset&>(o); }

// `loc` of a DataArray or Dataset: item access selects by label, item
// assignment (DataArray only) writes into the stored array.
class LabelIndexer : public Object {
 public:
  // Each constructor fills one pointer and leaves the other null. The methods test array_ to tell
  // which kind of object they serve.
  explicit LabelIndexer(std::shared_ptr<const DataArray> a) : array_(std::move(a)) {}
  explicit LabelIndexer(std::shared_ptr<const Dataset> d) : dataset_(std::move(d)) {}

  const ClassInfo& class_info() const override {
    static const ClassInfo info = [] {
      ClassInfo ci;
      ci.module_path = "lumivar_lite.labelled_arrays";
      ci.qualname = "LabelIndexer";
      add(ci, "__getitem__", {req("key")}, false, [](Object& o, BoundArgs& a) -> Value {
        auto& self = static_cast<LabelIndexer&>(o);
        const LabelSel sel = label_selection(a[0], {});
        if (self.array_) return wrap(self.array_->loc(sel));
        return wrap(self.dataset_->loc(sel));
      });
      add(ci, "__setitem__", {req("key"), req("value")}, false, [](Object& o, BoundArgs& a) -> Value {
        auto& self = static_cast<LabelIndexer&>(o);
        if (!self.array_) throw core::TypeError("'Dataset' object does not support item assignment");
        // The converted value sits in a named local because it must stay alive while loc_set reads
        // it through the Operand.
        const NDArray value = operand_array(a[1]);
        const_cast<DataArray&>(*self.array_).loc_set(label_selection(a[0], {}), Operand(value));
        return core::None{};
      });
      return ci;
    }();
    return info;
  }

 private:
  std::shared_ptr<const DataArray> array_;
  std::shared_ptr<const Dataset> dataset_;
};

// `plot` of a DataArray: labelled arrays are not drawn.
class PlotAccessor : public Object {
 public:
  const ClassInfo& class_info() const override {
    static const ClassInfo info = [] {
      ClassInfo ci;
      ci.module_path = "lumivar_lite.labelled_arrays";
      ci.qualname = "PlotAccessor";
      // Keywords are accepted so that a call with drawing options still reaches this body, which
      // throws whatever it is given.
      add(ci, "imshow", {}, true, [](Object&, BoundArgs&) -> Value { throw core::AssertionError(""); });
      return ci;
    }();
    return info;
  }
};


}  // namespace

// DataArray::class_info calls this once, while it builds its static table. The bodies turn
// statement values into C++ arguments and leave the work to the DataArray methods, so most
// argument checks on dimensions and labels happen there.
void add_data_array_methods(ClassInfo& ci) {
  // A copy shares the stored array, so assignments through it change this one.
  ci.fields.set("loc", {[](const Object& o) -> Value {
                          return std::make_shared<LabelIndexer>(std::make_shared<const DataArray>(array_of(o)));
                        },
                        {}});
  ci.fields.set("plot", {[](const Object&) -> Value { return std::make_shared<PlotAccessor>(); }, {}});
  // `method` is the one declared parameter, and the remaining keywords are labels by dimension.
  // DataArray::sel passes over a keyword that names neither a dimension nor a coordinate with
  // dimensions.
  add(ci, "sel", {opt("method")}, true, [](Object& o, BoundArgs& a) {
    return wrap(array_of(o).sel(label_selection(core::None{}, a.extra_keywords), method_text(a[0])));
  });
  add(ci, "isel", {}, true, [](Object& o, BoundArgs& a) {
    const DataArray& da = array_of(o);
    // The key starts with a full slice for each dimension, so dimensions that are not named stay
    // whole.
    nd::Key key(da.ndim(), nd::Slice{});
    for (const auto& [dim, pos] : a.extra_keywords) {
      // Unlike sel, an unknown name is an error here, because axis_of throws.
      const std::size_t d = da.axis_of(dim);
      if (pos.is_list() || pos.is_tuple() || pos.is_array()) {
        std::vector<std::int64_t> p;
        // Reading the positions as doubles lets integer and float lists share one path. The cast
        // drops a fraction, so 2.0 and 2.7 both give position 2, and texts throw in as_doubles.
        for (double x : LabelArray::from_value(pos).as_doubles()) p.push_back(static_cast<std::int64_t>(x));
        key[d] = std::move(p);
      } else {
        // A single position removes the dimension in DataArray::index, whereas a list of one
        // position keeps it with length 1.
        key[d] = pos.as_int();
      }
    }
    return wrap(da.index(key));
  });
  // With `other` left out, elements whose condition is false become NaN.
  add(ci, "where", {req("cond"), opt("other", std::numeric_limits<double>::quiet_NaN())}, false,
      [](Object& o, BoundArgs& a) {
        // Both arrays are locals so that they outlive the Operands that refer to them.
        const NDArray cond = operand_array(a[0]), other = operand_array(a[1]);
        return wrap(array_of(o).where(Operand(cond), Operand(other)));
      });
  add(ci, "fillna", {req("value")}, false,
      [](Object& o, BoundArgs& a) { return wrap(array_of(o).fillna(a[0].as_double())); });
  // A text renames the array itself; a map or keywords rename dimensions and coordinates. Map
  // entries come first in the list and DataArray::rename takes the first match, so {"x": "a"}
  // together with x="b" gives "a".
  add(ci, "rename", {opt("new_name_or_name_dict")}, true, [](Object& o, BoundArgs& a) {
    const DataArray& da = array_of(o);
    if (a[0].is_str()) return wrap(da.rename(a[0].as_str()));
    std::vector<std::pair<std::string, std::string>> names;
    if (a[0].is_dict())
      for (const auto& [k, v] : a[0].as_dict()->entries) names.emplace_back(k.as_str(), v.as_str());
    else if (!a[0].is_none())
      throw core::TypeError("rename takes a name or a map of names, not " + a[0].type_name());
    for (const auto& [k, v] : a.extra_keywords) names.emplace_back(k, v.as_str());
    return wrap(da.rename(names));
  });
  add(ci, "assign_coords", {opt("coords")}, true, [](Object& o, BoundArgs& a) {
    return wrap(array_of(o).assign_coords(coord_inputs(a[0], a.extra_keywords)));
  });
  add(ci, "expand_dims", {req("dim")}, false,
      [](Object& o, BoundArgs& a) { return wrap(array_of(o).expand_dims(names_of(a[0], "dim"))); });
  // transpose(name, name, ...) or transpose(list of names); none: reversed.
  {
    // Eight optional parameters stand in for a variable argument list. Those not given stay None
    // and add no names, so transpose("y", "x") collects just y and x. A single list can name more
    // than eight.
    std::vector<Param> dims;
    for (int i = 0; i < 8; ++i) dims.push_back(opt("dim" + std::to_string(i)));
    add(ci, "transpose", std::move(dims), false, [](Object& o, BoundArgs& a) {
      std::vector<std::string> names;
      for (const Value& v : a.values)
        for (const std::string& n : names_of(v, "transpose")) names.push_back(n);
      return wrap(array_of(o).transpose(names));
    });
  }
  // Extra keywords are handed to the reducer, though the mean and sum reducers ignore them. When
  // both dim and axis are given, DataArray::reduce follows axis.
  add(ci, "reduce", {req("func"), opt("dim"), opt("axis")}, true, [](Object& o, BoundArgs& a) {
    return wrap(array_of(o).reduce(reducer_named(a[0]), names_of(a[1], "dim"), axes_of(a[2]), a.extra_keywords));
  });
  // The lambda copies the pointer, which stays valid after the loop because it points to a string
  // literal.
  for (const char* name : {"mean", "sum"})
    add(ci, name, {opt("dim"), opt("axis")}, false, [name](Object& o, BoundArgs& a) {
      return wrap(array_of(o).reduce(reducer_named(Value(name)), names_of(a[0], "dim"), axes_of(a[1])));
    });
  // The map's entries are interpolated first and the keywords after them, each step working on the
  // result of the one before. Names that are not dimensions are skipped in DataArray::interp.
  add(ci, "interp", {opt("coords")}, true, [](Object& o, BoundArgs& a) {
    std::vector<std::pair<std::string, LabelArray>> labels;
    if (a[0].is_dict())
      for (const auto& [k, v] : a[0].as_dict()->entries) labels.emplace_back(k.as_str(), LabelArray::from_value(v));
    else if (!a[0].is_none())
      throw core::TypeError("interp takes a map of new labels, not " + a[0].type_name());
    for (const auto& [k, v] : a.extra_keywords) labels.emplace_back(k, LabelArray::from_value(v));
    return wrap(array_of(o).interp(labels));
  });
}

// Dataset::class_info calls this once for its static table. Apart from merge and to_netcdf, the
// methods work by applying the DataArray operation to each variable in turn.
void add_dataset_methods(ClassInfo& ci) {
  ci.fields.set("loc", {[](const Object& o) -> Value {
                          return std::make_shared<LabelIndexer>(std::make_shared<const Dataset>(dataset_of(o)));
                        },
                        {}});
  add(ci, "sel", {opt("method")}, true, [](Object& o, BoundArgs& a) {
    return wrap(dataset_of(o).sel(label_selection(core::None{}, a.extra_keywords), method_text(a[0])));
  });
  add(ci, "merge", {req("other")}, false, [](Object& o, BoundArgs& a) {
    if (a[0].is_object()) {
      if (const auto d = a[0].object_as<Dataset>()) return wrap(dataset_of(o).merge(*d));
      // A single array goes to the free merge function as the second of two objects, so it
      // replaces a variable of the same name. It must carry a name, or merge throws a ValueError.
      if (const auto da = a[0].object_as<DataArray>()) return wrap(merge({dataset_of(o), *da}));
    }
    throw core::TypeError("merge expects DataArray or Dataset");
  });
  add(ci, "reduce", {req("func"), opt("dim"), opt("axis")}, true, [](Object& o, BoundArgs& a) {
    return wrap(dataset_of(o).reduce(reducer_named(a[0]), names_of(a[1], "dim"), axes_of(a[2]), a.extra_keywords));
  });
  for (const char* name : {"mean", "sum"})
    add(ci, name, {opt("dim"), opt("axis")}, false, [name](Object& o, BoundArgs& a) {
      return wrap(dataset_of(o).reduce(reducer_named(Value(name)), names_of(a[0], "dim"), axes_of(a[1])));
    });
  add(ci, "assign_coords", {opt("coords")}, true, [](Object& o, BoundArgs& a) {
    return wrap(dataset_of(o).assign_coords(coord_inputs(a[0], a.extra_keywords)));
  });
  add(ci, "expand_dims", {req("dim")}, false,
      [](Object& o, BoundArgs& a) { return wrap(dataset_of(o).expand_dims(names_of(a[0], "dim"))); });
  // Dataset::to_netcdf throws on each call, so this body never reaches a point where it would have
  // to return a value.
  add(ci, "to_netcdf", {opt("path")}, true, [](Object& o, BoundArgs& a) -> Value {
    dataset_of(o).to_netcdf(a[0].is_none() ? std::string() : core::str(a[0]));
  });
}

}  // namespace lumivar::detail
