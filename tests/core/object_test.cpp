/*
 * Pins down how call arguments are matched to a signature and how an object's attributes are found
 * and set. The binding cases build signatures and calls with small helpers, run bind_args and
 * compare the bound values, or the error, as text. The attribute cases put Sample objects on the
 * class tables built by Classes, where some names appear in more than one table so that the lookup
 * order shows. Each object only points at its class table, so the Classes value has to be declared
 * first and outlive it.
 */
#include "core/object.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::BoundArgs;
using core::CallArgs;
using core::Param;
using core::Signature;
using core::Value;

// f(a, b=2, *, c=3, d)
Signature sample_signature(bool any_keywords = false) {
  Signature s;
  // The last flag marks a keyword-only parameter and nullopt one without a default. A required d
  // may follow the defaulted c because neither is filled by position.
  s.params = {Param{"a", std::nullopt, false}, Param{"b", Value(2), false}, Param{"c", Value(3), true},
              Param{"d", std::nullopt, true}};
  s.any_keywords = any_keywords;
  return s;
}

CallArgs call(std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keywords = {}) {
  CallArgs a;
  a.positional = std::move(positional);
  for (auto& [k, v] : keywords) a.keywords.set(k, v);
  return a;
}

// Writes the declared values in signature order, whatever order the call used, then the extra
// keywords as name=value, each followed by a blank.
std::string bound_text(const BoundArgs& b) {
  std::string out;
  for (const Value& v : b.values) out += core::repr(v) + " ";
  for (const auto& [k, v] : b.extra_keywords) out += k + "=" + core::repr(v) + " ";
  return out;
}

TEST(BindArgs, FillsByPositionThenKeywordThenDefault) {
  struct Case {
    CallArgs args;
    const char* bound;
  };
  // In the first row 1 goes to a by position, d takes 4 by keyword, and b and c fall back to 2 and
  // 3.
  const Case cases[] = {
      {call({1}, {{"d", 4}}), "1 2 3 4 "},
      {call({1, 5}, {{"d", 4}}), "1 5 3 4 "},
      {call({}, {{"d", 4}, {"a", 1}, {"c", 9}}), "1 2 9 4 "},
      {call({}, {{"b", 7}, {"a", 1}, {"d", 0}}), "1 7 3 0 "},
  };
  for (const Case& c : cases) EXPECT_EQ(bound_text(core::bind_args("f", sample_signature(), c.args)), c.bound);

  // d is declared, so it is taken out of the keywords; z and y are left over and keep the order of
  // the call, not the alphabet's.
  BoundArgs extra = core::bind_args("f", sample_signature(true), call({1}, {{"z", 8}, {"d", 4}, {"y", 9}}));
  EXPECT_EQ(bound_text(extra), "1 2 3 4 z=8 y=9 ");
}

TEST(BindArgs, RefusesWhatTheSignatureDoesNotTake) {
  struct Case {
    CallArgs args;
    const char* message;
  };
  // Only a and b count as positional, so a third positional value is refused rather than passed on
  // to the keyword-only c.
  const Case cases[] = {
      {call({1, 2, 3}, {{"d", 4}}), "f() takes 2 positional arguments but 3 were given"},
      {call({1}, {{"d", 4}, {"e", 5}}), "f() got an unexpected keyword argument 'e'"},
      {call({1}, {{"a", 1}, {"d", 4}}), "f() got multiple values for argument 'a'"},
      {call({}, {{"d", 4}}), "f() missing required argument: 'a'"},
      {call({1}), "f() missing required argument: 'd'"},
  };
  for (const Case& c : cases) {
    try {
      core::bind_args("f", sample_signature(), c.args);
      ADD_FAILURE() << c.message;
    } catch (const core::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    core::bind_args("g", Signature{}, call({1}));
    ADD_FAILURE();
  } catch (const core::TypeError& e) {
    // The wording follows both numbers: "arguments" for 0 taken, "was" for 1 given.
    EXPECT_STREQ(e.what(), "g() takes 0 positional arguments but 1 was given");
  }
}

// A small class hierarchy: Base declares `x` (read-write) and `ro` (read-only),
// a class attribute `limit` and a method `twice`; Derived adds `y` and takes
// keyword attributes.
struct Sample : core::Object {
  double x = 1.0;
  // Not owned. One C++ type serves both Base and Derived; this pointer alone decides which class
  // the object reports.
  const core::ClassInfo* info;
  explicit Sample(const core::ClassInfo* i) : info(i) {}
  const core::ClassInfo& class_info() const override { return *info; }
};

struct Classes {
  core::ClassInfo base, derived;
  Classes() {
    base.module_path = "tests";
    base.qualname = "Base";
    // The casts are unchecked, so these tables fit Sample objects only. The setter goes through
    // as_double, which also takes an int: setting 4 stores 4.0.
    base.fields.set("x", core::Field{[](const core::Object& o) { return Value(static_cast<const Sample&>(o).x); },
                                     [](core::Object& o, const Value& v) { static_cast<Sample&>(o).x = v.as_double(); }});
    // A null setter is what makes a field read-only.
    base.fields.set("ro", core::Field{[](const core::Object&) { return Value("fixed"); }, nullptr});
    base.class_attributes.set("limit", Value(10));
    base.class_attributes.set("x", Value("class x"));  // hidden by the declared field
    Signature s;
    s.params = {Param{"k", Value(2), false}};
    // a[0] is k, the first parameter of the signature, already bound or defaulted when the body
    // runs.
    base.methods.set("twice", core::Method{s, [](core::Object& o, BoundArgs& a) {
                                               return Value(static_cast<Sample&>(o).x * a[0].as_double());
                                             }});
    base.methods.set("limit", core::Method{Signature{}, [](core::Object&, BoundArgs&) { return Value("method"); }});
    derived.module_path = "tests";
    derived.qualname = "Derived";
    // Points into this same Classes value; a copy would have a derived still tied to the base of
    // the original.
    derived.base = &base;
    derived.keyword_attributes = true;
    derived.fields.set("y", core::Field{[](const core::Object&) { return Value(5); }, nullptr});
  }
};

TEST(ObjectAttributes, LookupOrderIsFieldInstanceClassAttributeMethod) {
  Classes c;
  auto obj = std::make_shared<Sample>(&c.derived);

  EXPECT_EQ(obj->get_attr("x"), Value(1.0));    // declared field of the base, before the class attribute
  EXPECT_EQ(obj->get_attr("y"), Value(5));      // declared field of the class itself
  EXPECT_EQ(obj->get_attr("limit"), Value(10));  // class attribute, before the method of that name

  // Writes straight into the instance map, past the checks of set_attr.
  obj->fields().set("limit", Value(3));  // the instance's own value hides the class attribute
  EXPECT_EQ(obj->get_attr("limit"), Value(3));
  obj->fields().set("x", Value("instance x"));  // but not a declared field
  EXPECT_EQ(obj->get_attr("x"), Value(1.0));

  Value twice = obj->get_attr("twice");
  ASSERT_TRUE(twice.is_function());
  obj->set_attr("x", Value(4));
  // The function was fetched while x was 1.0 but reads x when called: 4 * 2 gives 8, where a copy
  // of the old state would give 2.
  EXPECT_EQ(twice.as_function()->call(call({})), Value(8.0));  // bound to the object, sees its state
  EXPECT_EQ(obj->call_method("twice", call({}, {{"k", 0.5}})), Value(2.0));

  try {
    obj->get_attr("nothing");
    ADD_FAILURE();
  } catch (const core::AttributeError& e) {
    EXPECT_STREQ(e.what(), "'Derived' object has no attribute 'nothing'");
  }
  EXPECT_TRUE(obj->has_attr("twice"));
  EXPECT_FALSE(obj->has_attr("nothing"));
  // The repr carries the module path, while the error text and type_name use the bare class name.
  EXPECT_EQ(core::repr(Value(obj)), "<tests.Derived object>");
  EXPECT_EQ(Value(obj).type_name(), "Derived");
}

TEST(ObjectAttributes, SettingGoesToTheFieldOrTheInstanceMapWhenAllowed) {
  Classes c;
  auto derived = std::make_shared<Sample>(&c.derived);
  derived->set_attr("x", Value(2.5));
  EXPECT_EQ(derived->x, 2.5);
  // A declared field is written through its setter alone; a second copy in the instance map would
  // be hidden by the field and go stale.
  EXPECT_FALSE(derived->fields().contains("x"));
  derived->set_attr("colour", Value("red"));  // keyword attributes taken
  EXPECT_EQ(derived->get_attr("colour"), Value("red"));
  // Taking keyword attributes does not open a way round a read-only field: the name is declared by
  // the base, so it is refused and not stored on the instance.
  EXPECT_THROW(derived->set_attr("ro", Value(1)), core::AttributeError);

  auto base = std::make_shared<Sample>(&c.base);
  EXPECT_THROW(base->set_attr("colour", Value("red")), core::AttributeError);
  // Seeded directly because Base takes no new names through set_attr; once the name exists,
  // set_attr may change its value.
  base->fields().set("saved", Value(1));  // an instance field already there may change
  base->set_attr("saved", Value(2));
  EXPECT_EQ(base->get_attr("saved"), Value(2));
  EXPECT_TRUE(c.derived.is_subclass_of(c.base));
  EXPECT_FALSE(c.base.is_subclass_of(c.derived));
}

}  // namespace
