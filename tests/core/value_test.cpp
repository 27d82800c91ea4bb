/*
 * Exercises the dynamic value type with the containers, arrays, objects and dates it carries:
 * sharing, truth, equality, hashing, text form, checked access and ISO texts. Many checks are
 * tables of values run through one loop. The rules lean on each other: dict and set keys work only
 * if equal values hash alike, and a missing key is reported by its repr. Since repr, equality and
 * hashing walk nested values, cycles and very deep chains get cases of their own, where a nesting
 * bound must raise RuntimeError before the stack runs out.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "value_builders.hpp"

namespace {

using core::Value;
using core_test::D;
using core_test::L;
using core_test::T;

TEST(ValueModel, ContainersAreSharedByReference) {
  Value a = L({1, 2});
  Value b = a;  // the same list
  b.as_list()->items[0] = 10;
  EXPECT_EQ(core::repr(a), "[10, 2]");
  EXPECT_TRUE(a.same_as(b));
  // same_as asks for identity: a new list with equal items is not the same one.
  EXPECT_FALSE(a.same_as(L({10, 2})));

  Value d = D({{"k", a}});
  a.as_list()->items.push_back(3);
  EXPECT_EQ(core::repr(d), "{'k': [10, 2, 3]}");

  // A tuple cannot be changed in place, but a list inside it is still shared.
  Value t = T({a});
  // as_tuple gives access to a const tuple, so code that tries to change its items does not
  // compile.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*t.as_tuple())>>);
  a.as_list()->items.clear();
  EXPECT_EQ(core::repr(t), "([],)");
}

TEST(ValueModel, TruthValues) {
  struct Case {
    Value v;
    bool truth;
  };
  // Numbers are false only when equal to zero, so NaN is true and so is a complex with a tiny
  // imaginary part. Containers and texts go by size alone: a list holding None and the text "0"
  // are both true.
  const Case cases[] = {
      {Value(), false},        {false, false},          {true, true},       {0, false},
      {-1, true},              {0.0, false},            {-0.0, false},      {std::nan(""), true},
      {core::Complex(0, 0), false}, {core::Complex(0, 1e-300), true}, {"", false}, {"0", true},
      {L({}), false},          {L({Value()}), true},    {T({}), false},     {D({}), false},
      {D({{"a", 0}}), true},   {core::make_set(), false}, {core::Bytes{""}, false}, {core::Date{}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.truthy(), c.truth) << core::repr(c.v);

  // An array of one element takes that element's truth; with two there is no single answer, so
  // asking throws.
  auto single = std::make_shared<core::NDArray>(std::vector<double>{0.0});
  EXPECT_FALSE(Value(single).truthy());
  auto pair = std::make_shared<core::NDArray>(std::vector<double>{1.0, 2.0});
  EXPECT_THROW(Value(pair).truthy(), core::ValueError);
}

TEST(ValueModel, NumbersCompareByValueAcrossKindsAndHashAlike) {
  // From 2^53 on a double can no longer hold every integer: 2^53 + 1 would round to 2^53. The
  // pairs below sit on both sides of that edge, so a comparison that simply turned the int into a
  // double would fail here.
  const std::int64_t two53 = std::int64_t{1} << 53;
  const std::pair<Value, Value> equal[] = {
      {1, 1.0},
      {true, 1},
      {false, 0.0},
      {0.0, -0.0},
      {two53, static_cast<double>(two53)},
      {core::Complex(1, 0), 1},
      {core::Complex(2.5, 0), 2.5},
      {T({1, "a"}), T({1.0, "a"})},
      {L({1, L({2})}), L({true, L({2.0})})},
      {D({{"a", 1}, {"b", 2}}), D({{"b", 2.0}, {"a", 1}})},  // order does not matter
      {"x", "x"},
      {core::Date{2024, 2, 29}, core::Date{2024, 2, 29}},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(core::repr(a) + " == " + core::repr(b));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b == a);
    // Lists and dicts are left out because they have no hash; asking for one throws.
    if (!a.is_list() && !a.is_dict()) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
  // The largest int64 is 2^63 - 1 and would round up to the double 2^63 beside it, so this pair
  // too needs an exact comparison.
  const std::pair<Value, Value> unequal[] = {
      {two53 + 1, static_cast<double>(two53)},  // the int is exact, the float is not it
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0},
      {1, "1"},
      {std::nan(""), std::nan("")},
      {L({1}), T({1})},
      {Value(), false},
      {0, Value()},
      {D({{"a", 1}}), D({{"a", 1}, {"b", 2}})},
      {core::Complex(1, 1), 1},
      {1.5, 1},
  };
  for (const auto& [a, b] : unequal) {
    SCOPED_TRACE(core::repr(a) + " != " + core::repr(b));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
  }
}

TEST(ValueModel, DictAndSetKeysFollowEquality) {
  auto d = core::make_dict();
  d->set(1, "int");
  d->set(1.0, "float");  // the same key
  d->set(true, "bool");
  // 1, 1.0 and true are equal and hash alike, so the three calls share one entry: the last value
  // wins, the first key stays.
  ASSERT_EQ(d->size(), 1u);
  EXPECT_TRUE(d->entries[0].first.is_int());  // keeps the first key
  EXPECT_EQ(d->at(1.0), Value("bool"));
  try {
    d->at("missing");
    ADD_FAILURE();
  } catch (const core::KeyError& e) {
    EXPECT_STREQ(e.what(), "'missing'");
  }

  auto s = core::make_set();
  EXPECT_TRUE(s->insert(T({1, 2})));
  // Equal to the tuple already held, as 1.0 equals 1, so nothing is added and insert returns
  // false.
  EXPECT_FALSE(s->insert(T({1.0, 2})));
  try {
    s->insert(L({1}));
    ADD_FAILURE();
  } catch (const core::TypeError& e) {
    EXPECT_STREQ(e.what(), "unhashable type: 'list'");
  }
  EXPECT_THROW(d->set(D({}), 1), core::TypeError);
  // A tuple hashes through its items, so one list inside makes the whole tuple unhashable.
  EXPECT_THROW(T({L({})}).hash(), core::TypeError);
}

TEST(ValueModel, ReprMatchesTheProgrammerForm) {
  auto s = core::make_set();
  s->insert(1);
  s->insert("b");
  // Single quotes are the rule; double quotes are used only when the text holds a single quote and
  // no double one. With both present, the single quote is escaped. Bytes follow the same choice.
  const std::pair<Value, const char*> cases[] = {
      {"a", "'a'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnew\nline\\", "'tab\\tnew\\nline\\\\'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"\u00e9", "'\u00e9'"},
      {L({1, 2.0}), "[1, 2.0]"},
      {T({1}), "(1,)"},
      {T({}), "()"},
      {T({1, 2}), "(1, 2)"},
      {D({{"a", Value()}}), "{'a': None}"},
      {D({}), "{}"},
      {true, "True"},
      {false, "False"},
      {Value(), "None"},
      {L({L({}), D({{1, T({"x"})}})}), "[[], {1: ('x',)}]"},
      {1e-05, "1e-05"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {core::make_set(), "set()"},
      {s, "{1, 'b'}"},
      {core::Complex(1, 2), "(1+2j)"},
      {core::Complex(0, 1.5), "1.5j"},
      {core::Complex(-0.0, -1), "(-0-1j)"},
      {core::Bytes{"a\xff'"}, "b\"a\\xff'\""},
      {core::Bytes{"ab"}, "b'ab'"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(core::repr(v), text);
  // str leaves a bare text unquoted, but texts inside a container still appear in repr form.
  EXPECT_EQ(core::str("it's"), "it's");
  EXPECT_EQ(core::str(L({"a"})), "['a']");
}

// A bare object class whose instances take any attribute, for chains of objects.
class Holder : public core::Object {
 public:
  const core::ClassInfo& class_info() const override {
    // Built once on first use and shared by all holders, so the reference returned stays valid for
    // as long as they need it.
    static const core::ClassInfo info = [] {
      core::ClassInfo c;
      c.module_path = "test";
      c.qualname = "Holder";
      c.keyword_attributes = true;
      return c;
    }();
    return info;
  }
  // The inner core::repr call has to continue the walk of the outer one; if it started afresh, a
  // holder reached through its own list would recurse without end.
  std::string repr() const override { return "Holder(" + core::repr(fields_.find("x") ? *fields_.find("x") : Value()) + ")"; }
};

TEST(ValueModel, ContainersThatHoldThemselves) {
  Value l = L({1});
  l.as_list()->items[0] = l;
  Value d = D({{"a", 1}});
  d.as_dict()->set("a", d);
  Value both = L({d, l});
  auto h = std::make_shared<Holder>();
  // The holder is met again inside its own list and is written as a bare "...", so the brackets
  // around it in the expected text are the list's.
  h->set_attr("x", L({Value(h)}));
  const std::pair<Value, const char*> cases[] = {
      {l, "[[...]]"},
      {d, "{'a': {...}}"},
      {both, "[{'a': {...}}, [[...]]]"},
      {T({l, l}), "([[...]], [[...]])"},  // met twice side by side, not inside itself
      {Value(h), "Holder([...])"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(core::repr(v), text);

  // A value equals itself; two alike but distinct cycles reach the nesting bound.
  EXPECT_TRUE(l == l);
  Value m = L({1});
  m.as_list()->items[0] = m;
  // Item 0 of each list is the list itself, so every step compares the same two lists again and
  // only the bound ends it.
  EXPECT_THROW((void)(l == m), core::RuntimeError);
  EXPECT_THROW(core::make_dict()->at(l), core::KeyError);  // the key's text is [[...]]
  // Each cycle keeps its own reference count above zero, so it has to be cut by hand before the
  // locals go.
  l.as_list()->items.clear();  // no leak of the cycles in this test
  m.as_list()->items.clear();
  d.as_dict()->entries.clear();
  h->fields().clear();
}

TEST(ValueModel, DeepChainsFailClearlyAndAreFreedWithoutRecursion) {
  constexpr int kDepth = 200000;
  // Wraps None kDepth times, each round putting the value so far inside a new one.
  auto chain = [](auto wrap) {
    Value v = Value();
    for (int i = 0; i < kDepth; ++i) v = wrap(std::move(v));
    return v;
  };
  const Value lists = chain([](Value v) { return L({std::move(v)}); });
  // A second chain of the same shape but separate containers: comparing a chain with itself could
  // end at once by identity and would not test the walk.
  const Value twin = chain([](Value v) { return L({std::move(v)}); });
  EXPECT_THROW(core::repr(lists), core::RuntimeError);
  EXPECT_THROW((void)(lists == twin), core::RuntimeError);
  // Tuples, because hashing a list fails at the first step with another error.
  const Value tuples = chain([](Value v) { return T({std::move(v)}); });
  EXPECT_THROW((void)tuples.hash(), core::RuntimeError);
  try {
    (void)core::repr(D({{"k", lists}}));
    ADD_FAILURE() << "no error";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while getting the repr of an object");
  }
  // The bound is per walk: a shallow value still has its text afterwards.
  EXPECT_EQ(core::repr(L({L({})})), "[[]]");

  // Freeing such chains (lists, dicts, objects) takes no deep stack; a crash here fails the test run.
  { Value dicts = chain([](Value v) { return D({{"k", std::move(v)}}); }); }
  {
    // Each holder owns the next through its attribute x, so the chain runs through objects instead
    // of containers.
    Value objects = chain([](Value v) {
      auto o = std::make_shared<Holder>();
      o->set_attr("x", std::move(v));
      return Value(o);
    });
  }
}

TEST(ValueModel, LongContainersAndLargeArraysAreSummarised) {
  auto range = [](int n) {
    auto l = core::make_list();
    for (int i = 0; i < n; ++i) l->items.emplace_back(i);
    return l;
  };
  // Above 1000 items only the first three and last three are written; the next check shows that
  // exactly 1000 are still written in full.
  EXPECT_EQ(core::repr(range(1001)), "[0, 1, 2, ..., 998, 999, 1000]");
  EXPECT_EQ(core::repr(range(1000)).find("..."), std::string::npos);
  auto d = core::make_dict();
  for (int i = 0; i < 1001; ++i) d->set(i, -i);
  EXPECT_EQ(core::repr(d), "{0: 0, 1: -1, 2: -2, ..., 998: -998, 999: -999, 1000: -1000}");

  // Two rows of 501 make 1002 elements. The total decides, not the row length, and each row is
  // then shortened by itself while both rows stay.
  std::vector<double> values(2 * 501);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  auto big = std::make_shared<core::NDArray>(values, core::NDArray::Shape{2, 501});
  EXPECT_EQ(core::repr(big), "array([[0.0, 1.0, 2.0, ..., 498.0, 499.0, 500.0], "
                             "[501.0, 502.0, 503.0, ..., 999.0, 1000.0, 1001.0]])");
  auto small = std::make_shared<core::NDArray>(std::vector<double>(1000, 0.5));
  EXPECT_EQ(core::repr(small).find("..."), std::string::npos);
}

TEST(ValueModel, CheckedAccessorsNameBothKinds) {
  try {
    Value("x").as_int();
    ADD_FAILURE();
  } catch (const core::TypeError& e) {
    EXPECT_STREQ(e.what(), "expected int, got str");
  }
  // The conversions go one way: a bool reads as an int and an int as a double, but a float is not
  // cut to an int, nor is an int taken as a bool.
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_EQ(Value(3).as_double(), 3.0);
  EXPECT_THROW(Value(1.5).as_int(), core::TypeError);
  EXPECT_THROW(Value(1).as_bool(), core::TypeError);
  // 2^63 is one more than a signed 64-bit int can hold; it is refused instead of wrapping to a
  // negative number.
  EXPECT_THROW(Value(static_cast<unsigned long long>(1) << 63), core::ValueError);
}

TEST(Dates, IsoTextsRoundTrip) {
  for (const char* text : {"2024-02-29", "0001-01-01", "9999-12-31"})
    EXPECT_EQ(core::Date::from_iso(text).iso(), text);
  // The fraction is written only when it is not zero, and then with six digits. A zero offset is
  // still written, since it differs from having none.
  for (const char* text : {"2024-02-29T23:59:59", "2024-01-02T03:04:05.000001", "2024-01-02T03:04:05.123456+01:00",
                           "2024-06-30T12:00:00-09:30", "2024-06-30T12:00:00+00:00"})
    EXPECT_EQ(core::DateTime::from_iso(text).iso(), text);

  // Shorter forms read in and are written in full.
  struct Case {
    const char* in;
    const char* out;
  };
  const Case shorter[] = {
      {"2024-01-02", "2024-01-02T00:00:00"},
      {"2024-01-02 03:04", "2024-01-02T03:04:00"},
      {"2024-01-02T03:04:05.123", "2024-01-02T03:04:05.123000"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05+00:00"},
      {"2024-01-02T03:04:05-0130", "2024-01-02T03:04:05-01:30"},
  };
  for (const Case& c : shorter) EXPECT_EQ(core::DateTime::from_iso(c.in).iso(), c.out) << c.in;

  core::DateTime t = core::DateTime::from_iso("2024-01-02T03:04:05.500-02:00");
  // The digits are a fraction of a second, so .500 is 500000 microseconds and not 500.
  EXPECT_EQ(t.microsecond, 500000);
  // The sign covers the whole offset, counted in minutes: -02:00 is -120.
  EXPECT_EQ(t.utc_offset_minutes, -120);

  core::DateTime now = core::DateTime::now_local();
  EXPECT_EQ(core::DateTime::from_iso(now.iso()), now);
}

TEST(Dates, RefuseMalformedTexts) {
  // Ranges are checked against the calendar, not only digit by digit: 2023-02-29 fails because
  // 2023 is no leap year, while the same day in 2024 reads in above. Leftover characters, a T
  // without a time and a one-digit offset are refused too.
  for (const char* bad : {"", "2024", "2024-13-01", "2023-02-29", "2024-00-10", "2024-01-32", "24-01-01",
                          "2024/01/01", "2024-01-01x", "2024-01-01T", "2024-01-01T24:00", "2024-01-01T10:60",
                          "2024-01-01T10:00:61", "2024-01-01T10:00:00+25:00",
                          "2024-01-01T10:00:00+01:75", "2024-01-01T10:00:00+1", "0000-01-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(core::DateTime::from_iso(bad), core::ValueError);
  }
  // A DateTime accepts a bare date as midnight, but a Date does not drop a time, even when that
  // time is midnight.
  EXPECT_THROW(core::Date::from_iso("2024-01-01T00:00"), core::ValueError);
}

}  // namespace
