/*
 * Tests the JSON writer, the parser and their file versions together. The trees built by
 * fixture_trees are written in several layouts and compared byte for byte with stored files, and
 * the same files are then parsed and written again to show that nothing was lost. Further tests
 * cover refused values, number kinds and ranges, key order, escapes, nesting depth and error
 * positions. Malformed input must end in ValueError, while a file that cannot be opened gives
 * FileError.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>

#include "core/files.hpp"
#include "value_builders.hpp"

namespace {

using core::Value;
namespace json = core::json;

using core_test::D;
using core_test::L;
using core_test::T;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Twins of the trees in tests/data/core/make_json_fixtures.py.
std::vector<std::pair<std::string, Value>> fixture_trees() {
  // Each name is the first part of a fixture file name, so a changed tree needs changed files. The
  // order matters as well: one writer test picks the texts tree by its index, 2.
  std::vector<std::pair<std::string, Value>> trees;
  trees.emplace_back("nested", D({{"name", "cell"},
                                  {"values", L({1, 2.5, L({3, L({4, D({})})}), L({})})},
                                  {"empty_dict", D({})},
                                  {"empty_list", L({})},
                                  {"flag", true},
                                  {"off", false},
                                  {"none", nullptr},
                                  {"deep", D({{"a", D({{"b", D({{"c", L({L({})})}})}})}})},
                                  {"rows", L({L({1, 2}), L({3.0, 4.0})})}}));
  // Whole numbers above 2^53, such as 9007199254740993, are given as integers because a double
  // would lose the last digit. The floats lie on both sides of the switch to exponent form: 0.0001
  // and 1e-05, 1e15 and 1e16.
  trees.emplace_back(
      "numbers",
      L({1.0, 1e-05, 1e16, -0.0, 5e-324, 0.1, 1e22, 123456789012345678LL, -123456789012345678LL, 0, -1,
         0.0001, 0.00012, 123456789.123, 1e15, 1.7976931348623157e308, 2.2250738585072014e-308,
         9007199254740993LL, 1.5, -2.5e-10, 100.0, 1234567890123456.0, 12345678901234567.0,
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), kNaN, kInf,
         -kInf}));
  trees.emplace_back("texts", D({{"plain", "plain"},
                                 {"quotes", "quote \" and backslash \\ and slash /"},
                                 {"controls", "\n\r\t\b\f"},
                                 {"low", std::string("\x00\x01\x1f\x7f", 4)},
                                 {"latin", "\u00e9 \u00fc \u00df"},
                                 {"euro", "\u20ac"},
                                 {"cjk", "\u65e5\u672c"},
                                 {"astral", "\U0001F600 U+1F600"},
                                 {"last", "\U0010FFFF"},
                                 {"mixed", "ascii \u00e9 \U0001F600 end"},
                                 {"empty", ""},
                                 {"cl\u00e9", "non-ASCII key"},
                                 {"\U0001F600", 1}}));
  // JSON keys are texts, so the number, bool and null keys here must be converted when written.
  // Tuples are written as lists.
  trees.emplace_back("keys", D({{2, "int"},
                                {0.5, "float"},
                                {true, "bool"},
                                {nullptr, "none"},
                                {1e16, "big float"},
                                {-7, L({"neg", T({"a", 1})})},
                                {"s", T({"tuple", T({}), T({1})})}}));
  trees.emplace_back("scalar_text", "just a text");
  trees.emplace_back("scalar_int", 42);
  trees.emplace_back("scalar_float", 1.0);
  trees.emplace_back("scalar_none", nullptr);
  return trees;
}

struct Layout {
  const char* name;
  // No value and 0 are different layouts, each with its own fixture file.
  std::optional<int> indent;
};
const Layout kLayouts[] = {{"compact", std::nullopt}, {"indent0", 0}, {"indent2", 2}, {"indent4", 4}};

std::string fixture(const std::string& file) {
  return core::files::read_bytes(std::string(LUMIVAR_TEST_DATA) + "/core/json/" + file);
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// ---------------------------------------------------------------- writer

TEST(JsonWrite, MatchesTheConventionalLayoutByteForByte) {
  for (const auto& [name, tree] : fixture_trees())
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(name + "." + layout.name);
      // The options are, in order, the indent, ASCII-only escaping and permission for NaN and
      // infinities. The last must be true here because the numbers tree contains all three
      // non-finite values.
      EXPECT_EQ(json::write(tree, {layout.indent, true, true}), fixture(name + "." + layout.name + ".json"));
    }
}

TEST(JsonWrite, WithoutEnsureAsciiWritesUtf8AndEscapesOnlyControls) {
  // Copied out, because the vector that fixture_trees returns is gone at the end of this
  // statement.
  const Value texts = fixture_trees()[2].second;
  EXPECT_EQ(json::write(texts, {std::nullopt, false, true}), fixture("texts.compact.utf8.json"));
  EXPECT_EQ(json::write(texts, {2, false, true}), fixture("texts.indent2.utf8.json"));
}

TEST(JsonWrite, RefusesWhatJsonCannotHold) {
  // Returns the message so that its wording can be compared. If nothing is thrown, the fallback
  // text makes the comparison fail.
  auto type_error = [](const Value& v) {
    try {
      json::write(v);
    } catch (const core::TypeError& e) {
      return std::string(e.what());
    }
    return std::string("no TypeError");
  };
  // Placed inside a list to show that elements are checked and not just the outermost value.
  auto set = core::make_set();
  EXPECT_EQ(type_error(L({set})), "Object of type set is not JSON serializable");
  EXPECT_EQ(type_error(core::Complex(1, 2)), "Object of type complex is not JSON serializable");
  EXPECT_EQ(type_error(core::Bytes{"x"}), "Object of type bytes is not JSON serializable");
  EXPECT_EQ(type_error(D({{T({1}), 1}})), "keys must be str, int, float, bool or None, not tuple");

  EXPECT_THROW(json::write(L({kNaN}), {std::nullopt, true, false}), core::ValueError);
  // The permission covers keys as well as values. When it is granted, an infinite key becomes the
  // quoted text "Infinity".
  EXPECT_THROW(json::write(D({{kInf, 1}}), {std::nullopt, true, false}), core::ValueError);
  EXPECT_EQ(json::write(D({{kInf, 1}})), R"({"Infinity": 1})");

  // A text that is not UTF-8 is an error, not a malformed file.
  EXPECT_THROW(json::write(Value(std::string("a\xff"))), core::ValueError);
  EXPECT_THROW(json::write(Value(std::string("\xed\xa0\x80"))), core::ValueError);  // encoded surrogate
  EXPECT_THROW(json::write(Value(std::string("\xe2\x82"))), core::ValueError);      // cut short
}

TEST(JsonWrite, RefusesAContainerThatHoldsItself) {
  auto list = core::make_list({1});
  // The list now holds a handle to itself, so a writer that did not check for cycles would recurse
  // without end.
  list->items.push_back(list);
  EXPECT_THROW(json::write(list), core::ValueError);
  list->items.clear();  // break the cycle so the list can be freed

  // The same list twice side by side is not a cycle.
  auto inner = core::make_list({1});
  // The first use of inner is closed before the second begins. A check that remembered each
  // container already seen, rather than those still open, would wrongly refuse this.
  EXPECT_EQ(json::write(L({inner, inner})), "[[1], [1]]");
}

// ---------------------------------------------------------------- reader

TEST(JsonParse, ReadsBackEveryFixtureToTheSameText) {
  // Reading keeps kinds, order and digits well enough that writing again
  // gives the same bytes (keys and tuples already are text and lists there).
  for (const auto& [name, tree] : fixture_trees())
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(name + "." + layout.name);
      const std::string text = fixture(name + "." + layout.name + ".json");
      EXPECT_EQ(json::write(json::parse(text), {layout.indent, true, true}), text);
    }
  const std::string utf8 = fixture("texts.compact.utf8.json");
  EXPECT_EQ(json::write(json::parse(utf8), {std::nullopt, false, true}), utf8);
}

TEST(JsonParse, KeepsIntegersApartFromDoubles) {
  struct Case {
    const char* text;
    Value::Kind kind;
    double value;
  };
  // The spelling decides the kind, not the value: a point or an exponent makes a Float, so 1e2 is
  // the Float 100 although it is whole. -0 is an Int and loses its sign, while -0.0 keeps it.
  const Case cases[] = {
      {"1", Value::Kind::Int, 1},          {"-0", Value::Kind::Int, 0},
      {"1.0", Value::Kind::Float, 1},      {"1e2", Value::Kind::Float, 100},
      {"1E2", Value::Kind::Float, 100},    {"-2.5e-3", Value::Kind::Float, -2.5e-3},
      {"0.1", Value::Kind::Float, 0.1},    {"123456789012345678", Value::Kind::Int, 123456789012345678.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = json::parse(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.as_double(), c.value);
  }
  EXPECT_EQ(json::parse("123456789012345678").as_int(), 123456789012345678LL);
  EXPECT_EQ(json::parse("9223372036854775807").as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::parse("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(json::parse("-0.0").as_double()));
  // 5e-324 is the smallest positive double, whose bit pattern is 1. Smaller numbers such as 1e-400
  // quietly become zero, whereas 1e400, which is too large, is refused in the malformed list
  // further down.
  EXPECT_EQ(bits(json::parse("5e-324").as_double()), 1u);
  EXPECT_EQ(json::parse("1e-400").as_double(), 0.0);

  // The first two are one step outside the 64-bit signed range. Such integers are refused instead
  // of becoming doubles, which would silently change their digits.
  for (const char* too_big : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
                              "[1, 18446744073709551616]"}) {
    SCOPED_TRACE(too_big);
    EXPECT_THROW(json::parse(too_big), core::ValueError);
  }
}

TEST(JsonParse, AcceptsOnlyTheThreeNonFiniteTokens) {
  Value v = json::parse("[NaN, Infinity, -Infinity]");
  const auto& items = v.as_list()->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(std::isnan(items[0].as_double()));
  EXPECT_EQ(items[1].as_double(), kInf);
  EXPECT_EQ(items[2].as_double(), -kInf);
  for (const char* other : {"Inf", "-Inf", "-NaN", "nan", "infinity", "+Infinity"}) {
    SCOPED_TRACE(other);
    EXPECT_THROW(json::parse(other), core::ValueError);
  }
}

TEST(JsonParse, RoundTripsRandomDoublesBitForBit) {
  std::mt19937_64 rng(20240611);
  auto list = core::make_list();
  std::vector<double> expected;
  while (expected.size() < 20000) {
    double d = std::bit_cast<double>(rng());
    // The comparison below is by bits, which suits finite values. The loop counts kept values, so
    // skipped draws do not shrink the sample.
    if (!std::isfinite(d)) continue;
    expected.push_back(d);
    list->items.emplace_back(d);
  }
  // Hard cases for decimal conversion: near halfway points, the subnormal edge.
  for (double d : {2.2250738585072011e-308, 2.2250738585072014e-308, 4.9406564584124654e-324,
                   1.7976931348623157e308, 9007199254740993.0, 0.30000000000000004, 1e23, 8.41e21}) {
    expected.push_back(d);
    list->items.emplace_back(d);
  }
  // The values pass through the writer and the parser in one text, so a mismatch below may come
  // from either side.
  Value back = json::parse(json::write(list));
  const auto& items = back.as_list()->items;
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A whole value such as 9007199254740992.0 stays a Float only if the writer keeps its ".0" or
    // exponent. Without it the parser would return an Int.
    ASSERT_TRUE(items[i].is_float()) << i;
    ASSERT_EQ(bits(items[i].as_double()), bits(expected[i])) << json::write(expected[i]);
  }
}

TEST(JsonParse, KeepsKeyOrderAndARepeatedKeyKeepsItsFirstPlaceAndLastValue) {
  Value v = json::parse(R"({"b": 1, "a": {"y": 1, "x": 2}, "c": 3, "b": [4]})");
  const auto& d = *v.as_dict();
  // Four pairs give three entries: the second "b" replaces the value 1 with [4] in entry 0 and
  // does not move to the end.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.entries[0].first, Value("b"));
  EXPECT_EQ(d.entries[1].first, Value("a"));
  EXPECT_EQ(d.entries[2].first, Value("c"));
  EXPECT_EQ(json::write(d.entries[0].second), "[4]");
  EXPECT_EQ(json::write(d.entries[1].second), R"({"y": 1, "x": 2})");
}

TEST(JsonParse, DecodesEscapesToUtf8) {
  EXPECT_EQ(json::parse(R"("\u00e9\ud83d\ude00\n\"\\\/\t")").as_str(), "\u00e9\U0001F600\n\"\\/\t");
  EXPECT_EQ(json::parse("\"\xe6\x97\xa5\"").as_str(), "\u65e5");
}

TEST(JsonParse, BoundsTheNestingDepth) {
  // Depth counts open containers, so a depth of 2 gives "[[]]". The bound is inclusive: with a
  // bound of 10, ten levels pass and eleven fail.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(json::parse(nested(json::kDefaultMaxDepth)));
  EXPECT_THROW(json::parse(nested(json::kDefaultMaxDepth + 1)), core::ValueError);
  EXPECT_NO_THROW(json::parse(nested(10), 10));
  EXPECT_THROW(json::parse(nested(11), 10), core::ValueError);
  // Objects count like arrays, and the empty innermost one is the third level.
  EXPECT_THROW(json::parse("{\"a\": {\"b\": {}}}", 2), core::ValueError);

  // Far beyond the bound the reader stops early: no deep recursion anywhere.
  try {
    // The brackets are never closed, so this text is malformed in two ways. The message check
    // shows that the depth error is raised before the end of the text is reached.
    json::parse(std::string(100000, '['));
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 512"), std::string::npos) << e.what();
  }
  EXPECT_THROW(json::parse(nested(100000)), core::ValueError);
  EXPECT_THROW(json::parse(std::string(100000, '{')), core::ValueError);
}

TEST(JsonParse, RefusesMalformedTextWithItsPosition) {
  const char* bad[] = {
      "",           "   ",          "[1, 2",         "{\"a\": }",   "{\"a\" 1}",     "tru",
      "[1,]",       "{'a': 1}",     "1 2",           "\"abc",       "[1] x",         "\"\\x\"",
      "01",         "1.",           ".5",            "1e",          "+1",            "1e400",
      "\"a\x01b\"", "\"\\ud800\"",  "\"\\ud800x\"",  "{\"a\":1,}",  "[1 2]",         "nul",
      // lone low surrogates, which the escapes would turn into bytes that are not UTF-8
      "\"\\ude00\"", "[\"\\u00e9\\ud38d\\ude00\"]", "{\"\\udfff\": 1}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text), core::ValueError);
  }
  // Invalid UTF-8 anywhere in the text.
  for (std::string text : {std::string("\"\xff\""), std::string("\"\xc3\""), std::string("\"\xed\xa0\x80\""),
                           std::string("\"\xc0\xaf\""), std::string("[1]\0", 4), std::string("[\0]", 3)}) {
    // The bytes ed a0 80 spell the surrogate U+D800, and c0 af is an overlong form of "/"; UTF-8
    // forbids both. The last two texts contain a zero byte, hence their explicit lengths. It is
    // refused after a complete value as well as inside one.
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text), core::ValueError);
  }
  try {
    json::parse("{\"a\": 1,\n \"b\": ]}");
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid JSON: Invalid value: line 2 column 7 (offset 15)");
  }
}

// ---------------------------------------------------------------- files

TEST(JsonFile, WritesAndReadsBackAndNamesAMissingFile) {
  char dir_template[] = "/tmp/core_json_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/m.json";
  Value tree = D({{"V", L({0.1, kNaN})}, {"n", 3}, {"name", "\u00e9"}});
  json::write_file(path, tree, {4, true, true});
  // The file must hold exactly the text that write returns, with nothing added, such as a final
  // newline.
  EXPECT_EQ(core::files::read_bytes(path), json::write(tree, {4, true, true}));
  Value back = json::read_file(path);
  EXPECT_EQ(back.as_dict()->at("n"), Value(3));
  EXPECT_EQ(back.as_dict()->at("name").as_str(), "\u00e9");
  ::unlink(path.c_str());
  ::rmdir(dir_template);

  try {
    json::read_file("/nonexistent/x.json");
    ADD_FAILURE() << "no error";
  } catch (const core::FileError& e) {
    // A failed open keeps its FileError and message, so callers can tell a missing file from
    // malformed JSON.
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/x.json'");
  }
  EXPECT_THROW(json::write_file("/nonexistent/x.json", tree), core::FileError);
}

}  // namespace
