/*
 * Pins down the behaviour of labelled arrays and datasets: which dims, coordinates and name
 * survive an operation, and which errors it raises. Most tests start from one small (pol, wl)
 * array and compare flat row-major values. Arithmetic goes by position, while selection and
 * assignment go by label. A dataset applies the same operations across its named variables. The
 * last tests repeat many of them through attribute and method lookup by name, the route dynamic
 * callers take.
 */
#include "lumivar_lite/labelled_arrays.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lumivar {
namespace {

using core::Value;

NDArray arr(std::vector<double> v, Shape s) { return NDArray(std::move(v), std::move(s)); }
// Reads the doubles directly, so it suits Float64 results; masks are read through b8 instead.
std::vector<double> vals(const DataArray& a) { return a.data()->f64(); }
// Converts to doubles, so integer labels can be compared too. Callers dereference the result of
// find, so the coordinate has to exist.
std::vector<double> nums(const Coord& c) { return c.data->as_doubles(); }
Value texts(std::vector<std::string> t) {
  std::vector<Value> items(t.begin(), t.end());
  return core::make_list(std::move(items));
}
Value ints(std::vector<long> v) {
  std::vector<Value> items(v.begin(), v.end());
  return core::make_list(std::move(items));
}

// Checks both the type and the exact message. An exception of another type is not caught here and
// fails the test by escaping. Taking text as a std::string makes the comparison one of characters
// and not of pointers.
template <class E, class F>
void expect_error(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// A (pol, wl) array like one side of a lookup table.
DataArray pol_wl() {
  // Row "s" holds 1 2 3 and row "p" holds 4 5 6 at wavelengths 600, 610 and 620; the expected
  // values below follow from this.
  return DataArray(arr({1, 2, 3, 4, 5, 6}, {2, 3}), {"pol", "wl"},
                   {{"pol", Value(texts({"s", "p"}))}, {"wl", Value(ints({600, 610, 620}))}}, "R");
}

TEST(DataArray, ConstructionDefaultsAndDimsCheck) {
  DataArray a(arr({1, 2, 3, 4, 5, 6}, {2, 3}));
  // Without names, axes are called dim_0, dim_1 and so on, and each gets the labels 0 to size - 1.
  EXPECT_EQ(a.dims(), (std::vector<std::string>{"dim_0", "dim_1"}));
  EXPECT_EQ(nums(*a.coords().find("dim_0")), (std::vector<double>{0, 1}));
  EXPECT_EQ(nums(*a.coords().find("dim_1")), (std::vector<double>{0, 1, 2}));
  EXPECT_TRUE(a.name().empty());
  // Two names for one axis.
  expect_error<core::ValueError>([] { DataArray(arr({1, 2}, {2}), {"a", "b"}); },
                                 "dims length does not match data ndim");

  // The coordinate rule: a pair goes on its dims, a name that is a dim goes
  // on that dim, anything else is a scalar coordinate.
  DataArray b(arr({1, 2}, {2}), {"x"},
              {{"x", Value(ints({5, 6}))},
               {"lab", CoordInput({"x"}, LabelArray::from_value(texts({"a", "b"})))},
               {"pol", Value("u")}});
  EXPECT_EQ(b.coords().find("x")->dims, std::vector<std::string>{"x"});
  EXPECT_EQ(b.coords().find("lab")->dims, std::vector<std::string>{"x"});
  EXPECT_TRUE(b.coords().find("pol")->dims.empty());
}

// The three-element row is broadcast over both pol rows. The name survives when the array is on
// the left, and also in row + a, but is dropped when a plain number stands on the left of - or /.
TEST(DataArray, ArithmeticIsPositionalAndKeepsTheLabelledOperand) {
  const DataArray a = pol_wl();
  const NDArray row = arr({10, 20, 30}, {3});
  struct Case {
    const char* what;
    DataArray r;
    std::vector<double> data;
    std::string name;
  } cases[] = {
      {"a + row", a + row, {11, 22, 33, 14, 25, 36}, "R"},
      {"row + a", row + a, {11, 22, 33, 14, 25, 36}, "R"},
      {"a * 2", a * 2.0, {2, 4, 6, 8, 10, 12}, "R"},
      {"a - 1", a - 1.0, {0, 1, 2, 3, 4, 5}, "R"},
      {"6 - a", 6.0 - a, {5, 4, 3, 2, 1, 0}, ""},
      {"12 / a", 12.0 / a, {12, 6, 4, 3, 2.4, 2}, ""},
      {"a / a", a / a, {1, 1, 1, 1, 1, 1}, "R"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vals(c.r), c.data) << c.what;
    EXPECT_EQ(c.r.name(), c.name) << c.what;
    EXPECT_EQ(c.r.dims(), a.dims()) << c.what;
    // Compares the pointers to the label data: the result shares the labels of the operand.
    EXPECT_EQ(c.r.coords().find("pol")->data, a.coords().find("pol")->data) << c.what;
  }
  // The labels of a labelled right operand are ignored, not aligned.
  DataArray other(arr({1, 1, 1, 1, 1, 1}, {2, 3}), {"x", "y"}, {}, "other");
  // The dims x and y do not match pol and wl, but the shapes do, and only the shapes count.
  const DataArray s = a + other;
  EXPECT_EQ(s.dims(), a.dims());
  EXPECT_EQ(s.name(), "R");

  const DataArray gt = a > 3.0;
  // A comparison gives a byte mask; only the "p" row exceeds 3.
  EXPECT_EQ(gt.data()->b8(), (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1}));
  // Broadcasting against a rank-3 array gives three axes, and the two dims of a cannot name them.
  expect_error<core::ValueError>([&] { (void)(a + arr({1, 2, 3, 4, 5, 6}, {1, 2, 3})); },
                                 "dims length does not match data ndim");
}

TEST(DataArray, LabelSelection) {
  const DataArray a = pol_wl();
  // A single label removes both the dim and its coordinate.
  const DataArray s = a.loc({{"pol", "s"}});
  EXPECT_EQ(s.dims(), std::vector<std::string>{"wl"});
  EXPECT_EQ(vals(s), (std::vector<double>{1, 2, 3}));
  EXPECT_FALSE(s.coords().contains("pol"));
  EXPECT_EQ(s.name(), "R");

  const DataArray n = a.sel({{"wl", 612}}, "nearest");
  // 612 is closest to 610, the middle column.
  EXPECT_EQ(vals(n), (std::vector<double>{2, 5}));
  EXPECT_EQ(a.sel({{"wl", 615.0}}, "nearest").data()->f64(), (std::vector<double>{2, 5}));  // first on ties

  DataArray layers(arr({10, 20, 30}, {3}), {"layer"}, {{"layer", Value(ints({1, 2, 3}))}});
  // A list keeps the dim and returns the labels in the order asked for, 3 before 1.
  const DataArray l = layers.loc({{"layer", ints({3, 1})}});
  EXPECT_EQ(vals(l), (std::vector<double>{30, 10}));
  EXPECT_EQ(nums(*l.coords().find("layer")), (std::vector<double>{3, 1}));

  // A coordinate lying on a dim selects along that dim; unknown names are ignored.
  const DataArray named = a.assign_coords({{"colour", CoordInput({"pol"}, LabelArray::from_value(texts({"r", "g"})))}});
  // The label is looked up among the labels of pol, not those of colour: "p" matches although
  // colour only holds "r" and "g".
  EXPECT_EQ(vals(named.loc({{"colour", "p"}, {"nothing", 1}})), (std::vector<double>{4, 5, 6}));

  // Without "nearest" a label has to match exactly, even if it lies between two existing ones.
  expect_error<core::KeyError>([&] { a.loc({{"wl", 605}}); }, "label 605 not found");
  expect_error<core::KeyError>([&] { a.loc({{"pol", "u"}}); }, "label u not found");
  // Only one list per selection is supported, by label here and by position below.
  EXPECT_THROW(a.loc({{"pol", texts({"s", "p"})}, {"wl", ints({600, 620})}}), core::NotImplementedError);
  EXPECT_THROW(a.index({std::vector<std::int64_t>{0, 1}, std::vector<std::int64_t>{0, 2}}),
               core::NotImplementedError);
}

TEST(DataArray, PositionalIndexing) {
  // A scalar coordinate lies on no axis, so indexing leaves it in place.
  const DataArray a = pol_wl().assign_coords({{"side", Value(1)}});
  // The integer picks row "p" and drops that axis. A step of -2 with open ends starts at the last
  // column, so columns 2 and 0 give 6 and 4, and the wl labels are reordered with them.
  const DataArray r = a.index({std::int64_t{1}, nd::Slice{std::nullopt, std::nullopt, -2}});
  EXPECT_EQ(r.dims(), std::vector<std::string>{"wl"});
  EXPECT_EQ(vals(r), (std::vector<double>{6, 4}));
  EXPECT_EQ(nums(*r.coords().find("wl")), (std::vector<double>{620, 600}));
  EXPECT_TRUE(r.coords().contains("side"));
  EXPECT_FALSE(r.coords().contains("pol"));
  // pol has two rows, so 2 is the first index past the end.
  EXPECT_THROW(a.index({std::int64_t{2}}), core::IndexError);
  // More indices than axes.
  EXPECT_THROW(a.index({std::int64_t{0}, std::int64_t{0}, std::int64_t{0}}), core::IndexError);
}

TEST(DataArray, LabelAssignmentIsInPlaceAndAllOrNothing) {
  DataArray t(NDArray(core::DType::Float64, {2, 2, 3}), {"side", "pol", "wl"},
              {{"side", Value(ints({1, -1}))}, {"pol", Value(texts({"s", "p"}))}});
  // Both holders below have to see the later writes, which would not happen if assignment replaced
  // the array.
  const core::ArrayPtr earlier = t.data();
  const DataArray view = t;  // another holder of the same array
  // Side -1 is a label, not a position counted from the end. It sits at position 1, as does "p",
  // so the write starts at flat index 1 x 6 + 1 x 3 = 9.
  t.loc_set({{"side", -1}, {"pol", "p"}}, arr({7, 8, 9}, {3}));
  EXPECT_EQ(earlier->f64(), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9}));
  EXPECT_EQ(view.loc({{"side", -1}, {"pol", "p"}}).data()->f64(), (std::vector<double>{7, 8, 9}));
  t.loc_set({{"side", 1}}, 1.5);  // broadcast into the remaining axes
  // Side 1 is position 0 and covers flat indices 0 to 5, so index 5 is the last one filled.
  EXPECT_EQ(earlier->f64()[5], 1.5);

  // A copy, not a reference; otherwise the comparison after the failed writes would compare the
  // array with itself.
  const std::vector<double> before = earlier->f64();
  // The side label is valid and only the pol label fails, so labels have to be resolved before
  // anything is written.
  expect_error<core::KeyError>([&] { t.loc_set({{"side", 1}, {"pol", "u"}}, 3.0); }, "label u not found");
  EXPECT_THROW(t.loc_set({{"side", 1}}, arr({1, 2}, {2})), core::ValueError);  // does not broadcast
  EXPECT_EQ(earlier->f64(), before);
}

TEST(Dataset, MeanOverPolThenUnpolarisedAxis) {
  // The unpolarised step of a lookup table: mean over pol, scalar pol = "u",
  // a new leading pol axis, merged over the s/p variables.
  auto var = [](double base, const char* name) {
    return DataArray(arr({base, base + 1, base + 2, base + 3}, {2, 2}), {"pol", "wl"},
                     {{"pol", Value(texts({"s", "p"}))}, {"wl", Value(ints({500, 600}))}}, name);
  };
  Dataset table = merge({var(0, "R"), var(10, "T")});
  // The order matters. The mean removes pol, which frees the name for the scalar "u", and
  // expand_dims then turns that scalar into the label of a new axis of length 1.
  Dataset u = table.reduce(mean_reducer(), {"pol"}).assign_coords({{"pol", Value("u")}}).expand_dims({"pol"});
  EXPECT_TRUE(u.coords().find("pol") != nullptr);
  for (const char* name : {"R", "T"}) {
    const DataArray& v = u[name];
    EXPECT_EQ(v.dims(), (std::vector<std::string>{"pol", "wl"}));
    EXPECT_EQ(v.shape(), (Shape{1, 2}));
    EXPECT_EQ(v.coords().find("pol")->data->texts(), std::vector<std::string>{"u"});
    EXPECT_EQ(v.coords().find("pol")->dims, std::vector<std::string>{"pol"});
  }
  // T holds 10 11 over 12 13, so the mean over pol is 11 and 12.
  EXPECT_EQ(u["T"].data()->f64(), (std::vector<double>{11, 12}));
  // A reduced dim takes its coordinate with it.
  EXPECT_FALSE(table.reduce(mean_reducer(), {"pol"}).coords().contains("pol"));

  Dataset merged = table.merge(u);
  // Merging replaces variables of the same name but keeps their place in the order.
  EXPECT_EQ(merged.data_vars().at_position(0).first, "R");
  // The first axis has size 1: the unpolarised values replace the s and p rows and are not
  // appended to them.
  EXPECT_EQ(merged["R"].shape(), (Shape{1, 2}));
  EXPECT_EQ(merged["T"].data()->f64(), (std::vector<double>{11, 12}));

  // The quotes are part of the message.
  expect_error<core::KeyError>([&] { (void)table["A"]; }, "'A'");
  expect_error<core::ValueError>([] { merge({DataArray(arr({1}, {1}))}); }, "DataArray must have a name to merge");
  EXPECT_THROW(table.to_netcdf("x.nc"), core::NotImplementedError);

  // Selection on a dataset skips the variables the label does not concern.
  Dataset mixed = merge({var(0, "R"), DataArray(arr({5, 6}, {2}), {"layer"}, {}, "A")});
  // A has only a layer axis and no pol, so it passes through unchanged, while R is cut down to its
  // "p" row.
  Dataset s = mixed.sel({{"pol", "p"}});
  EXPECT_EQ(s["R"].data()->f64(), (std::vector<double>{2, 3}));
  EXPECT_EQ(s["A"].data()->f64(), (std::vector<double>{5, 6}));
}

TEST(DataArray, GroupBy) {
  // The groups are interleaved: label 0 covers positions 0, 1 and 4, label 1 covers 2 and 3.
  DataArray a(arr({1, 2, 3, 4, 5}, {5}), {"x"}, {{"g", CoordInput({"x"}, LabelArray::from_value(ints({0, 0, 1, 1, 0})))}},
              "v");
  // Sums over all axes, so each group yields a rank-0 value and the groups themselves become the
  // new axis.
  const auto total = [](const DataArray& d) { return nd::sum(*d.data(), std::nullopt); };
  const DataArray s = a.groupby("g").map(total);
  EXPECT_EQ(s.dims(), std::vector<std::string>{"g"});
  // 1 + 2 + 5 = 8 and 3 + 4 = 7.
  EXPECT_EQ(s.data()->f64(), (std::vector<double>{8, 7}));
  EXPECT_EQ(nums(*s.coords().find("g")), (std::vector<double>{0, 1}));
  // x was used up by the grouping.
  EXPECT_FALSE(s.coords().contains("x"));

  // A function keeping the rank is written back at its group's positions.
  const DataArray centred = a.groupby("g").map([](const DataArray& d) {
    return nd::binary(*d.data(), nd::mean(*d.data(), std::nullopt), nd::BinOp::Sub);
  });
  // The group means are 8/3 and 3.5. The last element belongs to the first group and returns to
  // position 4, not next to its group members.
  EXPECT_EQ(centred.data()->f64(), (std::vector<double>{1 - 8.0 / 3, 2 - 8.0 / 3, -0.5, 0.5, 5 - 8.0 / 3}));
  EXPECT_EQ(centred.dims(), a.dims());

  // Flat group-by over a coordinate that spans both dims.
  DataArray b(arr({1, 2, 3, 4}, {2, 2}), {"r", "c"},
              {{"zone", CoordInput({"r", "c"}, LabelArray(NDArray(std::vector<std::int64_t>{7, 8, 8, 7}, {2, 2})))}});
  // Elements of a group are gathered across rows and columns, so the function sees a single axis
  // called stacked.
  const DataArray f = b.groupby("zone").map([](const DataArray& d) {
    EXPECT_EQ(d.dims(), std::vector<std::string>{"stacked"});
    return nd::binary(*d.data(), nd::sum(*d.data(), std::nullopt), nd::BinOp::Div);
  });
  // Zone 7 holds 1 and 4, zone 8 holds 2 and 3. Both sum to 5, and the fractions go back to their
  // original cells.
  EXPECT_EQ(f.data()->f64(), (std::vector<double>{0.2, 0.4, 0.6, 0.8}));

  expect_error<core::KeyError>([&] { a.groupby("nothing"); }, "group nothing not found");
}

TEST(DataArray, ShapeOperations) {
  const DataArray a = pol_wl();
  // Without arguments the axes are reversed.
  const DataArray t = a.transpose();
  EXPECT_EQ(t.dims(), (std::vector<std::string>{"wl", "pol"}));
  EXPECT_EQ(vals(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(vals(a.transpose({"wl", "pol"})), vals(t));
  EXPECT_THROW(a.transpose({"wl", "side"}), core::ValueError);

  // A map renames dims together with their coordinates, while a plain string, as below, renames
  // the array itself.
  const DataArray r = a.rename({{"wl", "lambda"}});
  EXPECT_EQ(r.dims(), (std::vector<std::string>{"pol", "lambda"}));
  EXPECT_EQ(r.coords().find("lambda")->dims, std::vector<std::string>{"lambda"});
  EXPECT_EQ(a.rename("T").name(), "T");

  const DataArray e = a.expand_dims({"side"});
  EXPECT_EQ(e.shape(), (Shape{1, 2, 3}));
  // With no scalar coordinate of that name to take a label from, the new axis is labelled 0.
  EXPECT_EQ(nums(*e.coords().find("side")), std::vector<double>{0});

  // Reduction by axis number, where -1 is the last axis, wl: 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
  const DataArray red = a.reduce(sum_reducer(), {}, std::vector<std::int64_t>{-1});
  EXPECT_EQ(red.dims(), std::vector<std::string>{"pol"});
  EXPECT_EQ(vals(red), (std::vector<double>{6, 15}));
  // Neither dims nor axes given means reducing over everything.
  EXPECT_EQ(a.reduce(sum_reducer()).ndim(), 0u);

  const DataArray i = a.interp({{"wl", LabelArray(NDArray(std::vector<double>{590, 605, 620, 700}))}, {"zz", LabelArray()}});
  // Points outside 600 to 620 take the nearest end value, so 590 gives 1 and 700 gives 3. 605 is
  // halfway and gives 1.5. The unknown name zz is ignored.
  EXPECT_EQ(vals(i), (std::vector<double>{1, 1.5, 3, 3, 4, 4.5, 6, 6}));
  EXPECT_EQ(nums(*i.coords().find("wl")), (std::vector<double>{590, 605, 620, 700}));

  const DataArray c = concat({a, a * 2.0}, "wl");
  EXPECT_EQ(c.shape(), (Shape{2, 6}));
  // Labels are joined as they are, so duplicates remain.
  EXPECT_EQ(nums(*c.coords().find("wl")), (std::vector<double>{600, 610, 620, 600, 610, 620}));
  // Without a dim name the arrays are stacked along a new leading axis.
  const DataArray n = concat({a, a});
  EXPECT_EQ(n.dims(), (std::vector<std::string>{"concat_dim", "pol", "wl"}));
  EXPECT_EQ(nums(*n.coords().find("concat_dim")), (std::vector<double>{0, 1}));
  expect_error<core::ValueError>([] { concat({}); }, "concat requires at least one object");

  // The member form keeps values where the mask is true and puts NaN elsewhere.
  const DataArray nan = a.where(a > 2.0);
  EXPECT_TRUE(std::isnan(vals(nan)[0]));
  EXPECT_EQ(vals(nan.fillna(-1)), (std::vector<double>{-1, -1, 3, 4, 5, 6}));
  // The free form takes the condition, the value where it holds and the value where it does not.
  // The name comes from the labelled operand.
  const DataArray w = where(a > 3.0, 0.0, a);
  EXPECT_EQ(vals(w), (std::vector<double>{1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(w.name(), "R");
}

TEST(Dataset, ItemAccessThroughTheObjectTable) {
  const Dataset rat = merge({pol_wl()});
  auto self = std::make_shared<Dataset>(rat);
  core::CallArgs args;
  args.positional.push_back(Value("R"));
  const Value v = self->call_method("__getitem__", args);
  auto r = v.object_as<DataArray>();
  // Stops here on a null pointer, since r is dereferenced from now on.
  ASSERT_TRUE(r);
  // Pointer comparison: access by name hands out the stored array and makes no copy.
  EXPECT_EQ(r->data(), rat["R"].data());  // the same stored array
  EXPECT_TRUE(r->get_attr("data").as_array() == rat["R"].data());
  EXPECT_EQ(core::repr(r->get_attr("dims")), "('pol', 'wl')");

  auto d = core::make_dict();
  // A dictionary as the key selects by label, as loc does.
  d->set("pol", "p");
  core::CallArgs sel;
  sel.positional.push_back(Value(d));
  EXPECT_EQ(r->call_method("__getitem__", sel).object_as<DataArray>()->data()->f64(), (std::vector<double>{4, 5, 6}));
}


// What a client statement reaches: the operations through the class tables.
TEST(DataArray, OperationsThroughTheObjectTable) {
  auto r = std::make_shared<DataArray>(pol_wl());
  // Fetches the method as an attribute and calls it as a function object, with positional and
  // keyword arguments kept apart.
  const auto call = [](const core::ObjectPtr& o, const std::string& name, std::vector<Value> pos,
                       std::vector<std::pair<std::string, Value>> kw = {}) {
    core::CallArgs a;
    a.positional = std::move(pos);
    for (auto& [k, v] : kw) a.keywords.set(k, v);
    return o->get_attr(name).as_function()->call(a);
  };
  const auto da = [](const Value& v) { return v.object_as<DataArray>(); };
  EXPECT_EQ(vals(*da(call(r, "sel", {}, {{"wl", Value(612)}, {"method", Value("nearest")}}))), (std::vector<double>{2, 5}));
  // An integer drops pol, and the list keeps wl in the order 2, 0.
  EXPECT_EQ(vals(*da(call(r, "isel", {}, {{"pol", Value(1)}, {"wl", ints({2, 0})}}))), (std::vector<double>{6, 4}));
  EXPECT_EQ(vals(*da(call(r, "mean", {Value("pol")}))), (std::vector<double>{2.5, 3.5, 4.5}));
  // Here the reduction is given by name, not as a reducer object.
  EXPECT_EQ(vals(*da(call(r, "reduce", {Value("sum"), Value("wl")}))), (std::vector<double>{6, 15}));
  EXPECT_EQ(core::repr(da(call(r, "transpose", {Value("wl"), Value("pol")}))->get_attr("dims")), "('wl', 'pol')");
  EXPECT_EQ(vals(*da(call(r, "interp", {}, {{"wl", Value(605.0)}}))), (std::vector<double>{1.5, 4.5}));
  // The three-element mask is broadcast along wl, so the middle column becomes NaN in both rows.
  const std::vector<double> kept = vals(*da(call(r, "where", {ints({1, 0, 1})})));
  EXPECT_EQ(kept.at(0), 1.0);
  EXPECT_TRUE(std::isnan(kept.at(1)));
  EXPECT_EQ(da(call(r, "expand_dims", {Value("side")}))->shape(), (Shape{1, 2, 3}));
  EXPECT_EQ(da(call(r, "rename", {Value("T")}))->name(), "T");

  // loc: selection and in-place assignment into the stored array.
  const Value loc = r->get_attr("loc");
  auto key = core::make_dict();
  key->set("pol", "s");
  key->set("wl", 610);
  core::CallArgs set;
  set.positional = {Value(key), Value(20.0)};
  loc.as_object()->call_method("__setitem__", set);
  // Only the "s" value at 610 changes. The other elements also show that the calls above left the
  // array untouched.
  EXPECT_EQ(vals(*r), (std::vector<double>{1, 20, 3, 4, 5, 6}));

  expect_error<core::ValueError>([&] { call(r, "reduce", {Value("max")}); }, "a reduction is named 'mean' or 'sum'");
  // 611 matches no label, and no method is passed, so there is no fallback to the nearest.
  expect_error<core::KeyError>([&] { call(r, "sel", {}, {{"wl", Value(611)}}); }, "label 611 not found");
  EXPECT_THROW(call(r->get_attr("plot").as_object(), "imshow", {}), core::AssertionError);

  auto ds = std::make_shared<Dataset>(merge({pol_wl()}));
  const auto d2 = call(ds, "sel", {}, {{"pol", Value("p")}}).object_as<Dataset>();
  EXPECT_EQ(vals((*d2)["R"]), (std::vector<double>{4, 5, 6}));
  // Averaging over wl leaves only the pol axis.
  EXPECT_EQ((*call(ds, "mean", {Value("wl")}).object_as<Dataset>())["R"].shape(), (Shape{2}));
  EXPECT_THROW(call(ds, "to_netcdf", {Value("x.nc")}), core::NotImplementedError);
  // The array is renamed first: under the name R it would replace the existing variable instead of
  // adding a second one.
  const auto merged = call(ds, "merge", {Value(std::make_shared<DataArray>(pol_wl().rename("T")))}).object_as<Dataset>();
  EXPECT_EQ(merged->data_vars().size(), 2u);
  expect_error<core::TypeError>([&] { call(ds, "merge", {Value(1)}); }, "merge expects DataArray or Dataset");
}

}  // namespace
}  // namespace lumivar
