// Fit parameters and their collection: physical values, steps, windows,
// selection, get and set, displacement, copies and saved files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Quarnel/data_fitting.hpp"
#include "core/json.hpp"
#include "core/ndarray.hpp"
#include "fitting_fixture.hpp"

namespace {

using core::Value;
using quarnel::Fit_Parameter;
using quarnel::Fit_Parameters;
using quarnel::FitParameterPtr;
using quarnel::FitParametersPtr;

// Stands for an open side in the hard bounds: with -kInf and kInf the effective bounds are those
// of the window alone.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds nothing of its own: the inherited SetUp loads the modules before each test.
class FitParametersTest : public fitting_test::FittingTest {};

// a, b, c in that order; b disabled.
FitParametersPtr abc_with_b_disabled() {
  // The disabled parameter sits in the middle, so that counting enabled parameters and counting
  // all of them disagree: c is number 1 among the enabled ones but number 2 in the collection.
  auto c = Fit_Parameters::create_from_names({"a", "b", "c"});
  c->disable_parameter("b");
  return c;
}

// A log parameter stores an exponent and get_parameter returns ten to that power, while a linear
// one is returned as stored. The default step is log10(2) for a log parameter and a hundredth of
// the value for a linear one, so it takes the sign of the value and vanishes at zero.
TEST_F(FitParametersTest, PhysicalValueAndDefaultStep) {
  struct Case {
    const char* what;
    double value;
    bool is_log;
    double step;      // default step expected
    double physical;  // get_parameter undisplaced
    double displaced;
  };
  // A step in the exponent: 10^(-14 + 0.30103) = 2e-14, twice the undisplaced 1e-14.
  const double l2 = std::log10(2.0);
  const Case cases[] = {
      {"log -14 doubles when displaced", -14.0, true, l2, 1e-14, 2e-14},
      {"linear 0.5 steps by a hundredth", 0.5, false, 0.005, 0.5, 0.505},
      {"linear 0 gets no step", 0.0, false, 0.0, 0.0, 0.0},
      {"linear negative steps downward", -3.0, false, -0.03, -3.0, -3.03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nominal value and step are left out, so both are derived: the nominal value becomes the
    // value itself, the step the default one.
    auto p = Fit_Parameter::create("p", c.value, std::nullopt, std::nullopt, -kInf, kInf, c.is_log);
    EXPECT_DOUBLE_EQ(p->d_value(), c.step);
    EXPECT_DOUBLE_EQ(p->nominal_value(), c.value);
    EXPECT_DOUBLE_EQ(p->get_parameter(), c.physical);
    // The flag makes get_parameter add one step before any conversion: -3 + (-0.03) = -3.03.
    p->set_is_differential(true);
    // The tolerance is relative to the expected value. For the zero case it is 0 as well, so there
    // the result must be exact.
    EXPECT_NEAR(p->get_parameter(), c.displaced, std::abs(c.displaced) * 1e-12);
  }
  // A given step is kept as it is.
  EXPECT_EQ(Fit_Parameter::create("p", 0.5, std::nullopt, 0.25)->d_value(), 0.25);
}

// The window (this_min, this_max) and the hard bounds (abs_min, abs_max) are kept apart. get_min
// returns the higher of the two lower ends and get_max the lower of the two upper ends.
TEST_F(FitParametersTest, WindowsAndEffectiveBounds) {
  struct Case {
    const char* what;
    double value;
    bool is_log;
    double abs_min, abs_max;
    double order;
    double this_min, this_max, get_min, get_max;
  };
  const Case cases[] = {
      {"log window inside loose bounds", -9, true, -20, kInf, 2, -11, -7, -11, -7},
      {"hard lower bound wins", -9, true, -10, kInf, 2, -11, -7, -10, -7},
      {"hard upper bound wins", -9, true, -20, -8, 2, -11, -7, -11, -8},
      {"linear window is multiplicative", 2, false, -kInf, kInf, 1, 0.2, 20, 0.2, 20},
      // A negative linear value keeps its lower end below its upper end.
      {"negative linear value", -2, false, -kInf, kInf, 1, -20, -0.2, -20, -0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Fit_Parameter::create("p", c.value, std::nullopt, std::nullopt, c.abs_min, c.abs_max, c.is_log);
    // An order of 2 gives a log value of -9 the window -9 - 2 to -9 + 2. A linear value is divided
    // and multiplied by ten to the order: 2 / 10 = 0.2 and 2 * 10 = 20. For -2 the products are
    // -0.2 and -20, so the ends have to be swapped. The order is also noted in aux.
    p->limit_order_of_mag(c.order);
    // The window itself ignores the hard bounds: it stays at -11 even where abs_min is -10, and
    // the bound comes in with get_min below.
    EXPECT_DOUBLE_EQ(p->this_min(), c.this_min);
    EXPECT_DOUBLE_EQ(p->this_max(), c.this_max);
    EXPECT_DOUBLE_EQ(p->get_min(), c.get_min);
    EXPECT_DOUBLE_EQ(p->get_max(), c.get_max);
    EXPECT_EQ(p->aux()->at(Value("limit_order_of_mag")).as_double(), c.order);
  }
  auto p = Fit_Parameter::create("p", 3.0);
  // Unlike the order of magnitude, a delta is added and subtracted: 3 - 0.5 and 3 + 0.5.
  p->limit_delta(0.5);
  EXPECT_EQ(p->this_min(), 2.5);
  EXPECT_EQ(p->this_max(), 3.5);
}

TEST_F(FitParametersTest, CheckMaxMinClampsNominalAndValue) {
  // The value lies above the upper bound and the nominal value below the lower one, so a single
  // check has to clamp each of them at a different end.
  auto p = Fit_Parameter::create("p", 5.0, -5.0, std::nullopt, 0.0, 1.0);
  p->check_max_min();
  EXPECT_EQ(p->value(), 1.0);
  EXPECT_EQ(p->nominal_value(), 0.0);
  p->set_value(std::nan(""));
  p->check_max_min();  // a NaN compares false against both bounds and stays
  EXPECT_TRUE(std::isnan(p->value()));
}

TEST_F(FitParametersTest, SetFollowsCollectionOrderNotNameOrder) {
  auto c = Fit_Parameters::create_from_names({"a", "b"});
  // The names select parameters but do not pair up with the values. Values are handed out in
  // collection order, so a takes 1 and b takes 2 although b is named first.
  c->set("value", std::vector<double>{1, 2}, std::vector<std::string>{"b", "a"});
  EXPECT_EQ(c->get_vector("value", std::vector<std::string>{"a"}), std::vector<double>{1});
  EXPECT_EQ(c->get_vector("value", std::vector<std::string>{"b"}), std::vector<double>{2});
}

TEST_F(FitParametersTest, SelectionOfGet) {
  auto c = abc_with_b_disabled();
  // The final false lifts the restriction to enabled parameters. The disabled b needs a value of
  // its own here, or the reads below could not tell whether it was included.
  c->set("value", std::vector<double>{1, 2, 3}, std::nullopt, false);
  // Without names: enabled only, or all.
  EXPECT_EQ(c->get_vector("value"), (std::vector<double>{1, 3}));
  EXPECT_EQ(c->get_vector("value", std::nullopt, false), (std::vector<double>{1, 2, 3}));
  // With names: disabled ones too; one selected parameter gives the bare value.
  EXPECT_EQ(c->get("value", std::vector<std::string>{"b"}).as_double(), 2.0);
  // A name that matches nothing is no error: the selection is empty and so is the list.
  EXPECT_TRUE(c->get("value", std::vector<std::string>{"nobody"}).as_list()->items.empty());
  // No such aux entry and no such field: NaN for each.
  const Value errors = c->get("error", std::nullopt, false);
  ASSERT_EQ(errors.as_list()->items.size(), 3u);
  for (const Value& e : errors.as_list()->items) EXPECT_TRUE(std::isnan(e.as_double()));
  // This entry appears in aux once limit_order_of_mag has run, which has not happened here. With
  // one name selected the NaN comes back bare, not in a list.
  EXPECT_TRUE(std::isnan(c->get("limit_order_of_mag", std::vector<std::string>{"a"}).as_double()));
}

TEST_F(FitParametersTest, SetRoutesClampsAndRefuses) {
  // Only a has finite bounds, so wherever clamping takes place the two results differ.
  auto c = Fit_Parameters::create(
      {Fit_Parameter::create("a", 0.5, std::nullopt, std::nullopt, 0.0, 1.0), Fit_Parameter::create("b", 0.5)});
  // Fields are clamped into the hard bounds by the check that follows every set.
  c->set("value", std::vector<double>{7, 7});
  EXPECT_EQ(c->get_vector("value"), (std::vector<double>{1, 7}));
  // A window set this way is not clamped.
  c->set("this_min", Value(-3.0));
  // A single number is given to both parameters, whereas a list needs one entry for each.
  EXPECT_EQ(c->get_vector("this_min"), (std::vector<double>{-3, -3}));
  // Reading "min" gives the effective lower bound, not the window: max(0, -3) = 0 for a, and -3
  // for b, which has no hard bound.
  EXPECT_EQ(c->get_vector("min"), (std::vector<double>{0, -3}));
  // An attribute without a field goes into aux and is read back from there.
  c->set("error", std::vector<double>{0.1, 0.2});
  EXPECT_EQ(c->get_vector("error"), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(c->parameters()[1]->aux()->at(Value("error")).as_double(), 0.2);
  // A 1-D array gives one value each.
  c->set("value", Value(std::make_shared<core::NDArray>(std::vector<double>{0.25, 4.0})));
  EXPECT_EQ(c->get_vector("value"), (std::vector<double>{0.25, 4}));

  // Refused: too few values, a text for a number. Nothing changes.
  EXPECT_THROW(c->set("value", std::vector<double>{9}), core::IndexError);
  // The first entry is valid and the second is not. That a still reads 0.25 afterwards shows that
  // the whole list is checked before anything is written.
  EXPECT_THROW(c->set("value", core::make_list({Value(0.5), Value("x")})), core::TypeError);
  EXPECT_EQ(c->get_vector("value"), (std::vector<double>{0.25, 4}));
}

TEST_F(FitParametersTest, InitializeSetsValueAndNominal) {
  auto c = Fit_Parameters::create({Fit_Parameter::create("a", 0.0, std::nullopt, std::nullopt, -1.0, 1.0)});
  // The 5 is clamped to the upper bound 1 in both fields. The nominal value was 0 after creation,
  // so reading 1 below proves that it was written too.
  c->initialize(std::vector<double>{5});
  EXPECT_EQ(c->get_vector("value"), std::vector<double>{1});
  EXPECT_EQ(c->get_vector("nominal_value"), std::vector<double>{1});
}

TEST_F(FitParametersTest, SetDifferentialCountsEnabledParameters) {
  auto c = abc_with_b_disabled();
  // Joins the names of the displaced parameters. An empty string means that none is displaced, and
  // two letters would show that an earlier mark was not removed.
  auto marked = [&] {
    std::string s;
    for (const auto& p : c->parameters()) s += p->is_differential() ? p->name() : "";
    return s;
  };
  c->set_differential(1);
  EXPECT_EQ(marked(), "c");
  EXPECT_TRUE(c->is_differential());
  // With false the index counts all parameters, so 1 now means b even though it is disabled. The
  // mark moves there and leaves c.
  c->set_differential(1, false);
  EXPECT_EQ(marked(), "b");
  // Without an index the displacement is taken back from every parameter.
  c->set_differential();
  EXPECT_EQ(marked(), "");
  EXPECT_FALSE(c->is_differential());
  // There is no third enabled parameter: refused, nothing changes.
  c->set_differential(0);
  // Enabled are a and c, so the valid indices are 0 and 1. The mark set on a just before must
  // survive the refusal.
  EXPECT_THROW(c->set_differential(2), core::IndexError);
  EXPECT_EQ(marked(), "a");
}

TEST_F(FitParametersTest, CollectionOperations) {
  // The name a occurs twice on purpose, to show which operations act on every match and which on
  // the first one alone.
  auto c = Fit_Parameters::create_from_names({"a", "b", "a"});
  c->parameters()[0]->set_value(-2);
  c->parameters()[0]->set_attribute("is_log", true);
  // Steps are derived from the present value and is_log, so this has to follow the change to a log
  // parameter to give log10(2).
  c->set_d_value();
  EXPECT_DOUBLE_EQ(c->parameters()[0]->d_value(), std::log10(2.0));
  // Without a name the call applies to the whole collection.
  c->disable_parameter();
  EXPECT_EQ(c->num_of_enabled_parameters(), 0u);
  // Enabling by name reaches both parameters called a.
  c->enable_parameter("a");
  EXPECT_EQ(c->num_of_enabled_parameters(), 2u);
  // A text is no number: the order counts as 1.0.
  c->limit_order_of_mag(Value("wide"));
  // The parameter is a log one with value -2, so an order of 1 puts the lower end at -2 - 1 = -3.
  EXPECT_EQ(c->parameters()[0]->this_min(), -3.0);
  // Deleting removes the first match only. The a that remains prints as 0.0 below, while the
  // deleted one held -2 on the log scale and would have printed 0.01.
  c->delete_fit_parameter("a");
  ASSERT_EQ(c->num_of_parameters(), 2u);
  EXPECT_EQ(c->parameters()[0]->name(), "b");
  EXPECT_EQ(c->repr(), "{'b': 0.0, 'a': 0.0}");
  c->add_fit_parameter(Fit_Parameter::create("z", -1.0, std::nullopt, std::nullopt, -kInf, kInf, true));
  EXPECT_EQ(c->repr(), "{'b': 0.0, 'a': 0.0, 'z': 0.1}");
}

// ---------------------------------------------------------------- copies and files

FitParametersPtr sample_collection() {
  // Fields are set away from their defaults, in one log and one linear parameter, so that a field
  // lost in a copy or a file shows up in the comparison.
  auto c = Fit_Parameters::create(
      {Fit_Parameter::create("logJ01", -14.0, -13.5, std::nullopt, -20.0, kInf, true),
       Fit_Parameter::create("Rs", 0.5, 0.4, 0.01, 0.0, 10.0)});
  c->limit_order_of_mag(Value(2.5));
  c->parameters()[1]->set_enabled(false);
  c->parameters()[0]->aux()->set(Value("error"), 1e-15);
  // Index 0 is logJ01, which stays displaced. The reload test relies on this when it expects twice
  // 1e-14.
  c->set_differential(0);
  c->aux()->set(Value("note"), "kept");
  return c;
}

void expect_same_parameters(const Fit_Parameters& a, const Fit_Parameters& b) {
  // A failed ASSERT leaves this helper but not the calling test. It is needed here because the
  // loop indexes both collections with the size of the first.
  ASSERT_EQ(a.num_of_parameters(), b.num_of_parameters());
  EXPECT_EQ(a.is_differential(), b.is_differential());
  EXPECT_EQ(core::repr(Value(a.aux())), core::repr(Value(b.aux())));
  for (std::size_t i = 0; i < a.num_of_parameters(); ++i) {
    const Fit_Parameter& p = *a.parameters()[i];
    const Fit_Parameter& q = *b.parameters()[i];
    SCOPED_TRACE(p.name());
    EXPECT_EQ(p.name(), q.name());
    // Every field in the same order with the same kind and value.
    for (const std::string& f : Fit_Parameter::field_names())
      EXPECT_EQ(core::repr(*p.fields().find(f)), core::repr(*q.fields().find(f))) << f;
    // The lookups by name above would miss an extra field or a changed order, so the full list of
    // names is compared as well.
    std::vector<std::string> order;
    for (const auto& [name, v] : q.fields()) order.push_back(name);
    EXPECT_EQ(order, Fit_Parameter::field_names());
  }
}

TEST_F(FitParametersTest, CloneKeepsValuesButNotTheDevice) {
  auto c = sample_collection();
  auto cell = fitting_test::standard_cell();
  c->initialize_from_sample(cell);
  // Makes sure that a device is bound at all; otherwise the null device of the copy would prove
  // nothing.
  ASSERT_EQ(c->ref_sample(), cell);
  auto copy = std::dynamic_pointer_cast<Fit_Parameters>(c->clone());
  ASSERT_TRUE(copy);
  expect_same_parameters(*c, *copy);
  EXPECT_EQ(copy->ref_sample(), nullptr);
  // A deep copy: changing the copy leaves the original alone.
  copy->parameters()[0]->set_value(-1);
  copy->parameters()[0]->aux()->set(Value("error"), 5.0);
  EXPECT_EQ(c->parameters()[0]->value(), -14.0);
  EXPECT_EQ(c->parameters()[0]->aux()->at(Value("error")).as_double(), 1e-15);
}

TEST_F(FitParametersTest, DumpAndLoadRoundTrip) {
  auto c = sample_collection();
  // A device is bound first, so that its absence from the file is due to dump and not to an empty
  // reference.
  c->set_ref_sample(fitting_test::standard_cell());
  const std::string path = fitting_test::temp_path("collection.json");
  c->dump(path);
  // The device is never saved; infinite bounds use the JSON tokens.
  const Value doc = core::json::read_file(path);
  EXPECT_EQ(doc.as_dict()->at(Value("__module__")).as_str(), "Quarnel.data_fitting");
  EXPECT_EQ(doc.as_dict()->at(Value("__qualname__")).as_str(), "Fit_Parameters");
  EXPECT_FALSE(doc.as_dict()->contains(Value("ref_sample")));
  const std::string bson = fitting_test::temp_path("collection.bson");
  c->dump(bson);
  // The JSON and the BSON file must give back the same collection, so both go through identical
  // checks.
  for (const std::string& file : {path, bson}) {
    SCOPED_TRACE(file);
    auto loaded = quarnel::Artifact::load(file).object_as<Fit_Parameters>();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->equals(*c));
    expect_same_parameters(*c, *loaded);
    EXPECT_EQ(loaded->parameters()[0]->abs_max(), kInf);
    // Holds only if the displacement flag, the step and the log flag all survived: 10^(-14 +
    // 0.30103) is about 2e-14, against 1e-14 without displacement.
    EXPECT_DOUBLE_EQ(loaded->parameters()[0]->get_parameter(), std::pow(10.0, -14.0 + std::log10(2.0)));
  }
}

// Wrong kinds must be refused while loading, not at a later use of the object. The cases cover a
// field of a parameter, its aux map and an entry of a collection.
TEST_F(FitParametersTest, LoadRefusesMalformedFields) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"value that is a text",
       R"({"__module__": "Quarnel.data_fitting", "__qualname__": "Fit_Parameter", "name": "a", "value": "x"})"},
      {"aux that is a list",
       R"({"__module__": "Quarnel.data_fitting", "__qualname__": "Fit_Parameter", "name": "a", "aux": []})"},
      {"collection holding a number",
       R"({"__module__": "Quarnel.data_fitting", "__qualname__": "Fit_Parameters", "fit_parameters": [1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = fitting_test::temp_path("bad.json");
    core::files::write_text(path, c.text);
    EXPECT_THROW(quarnel::Artifact::load(path), core::TypeError);
  }
}

}  // namespace
