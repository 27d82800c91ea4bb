// Saved artifacts: the walk in its four modes, clone, dump and load, equality, the reset
// of cached fields and the rebuilding of parent pointers, over a small test-only class
// hierarchy: Part (a leaf that points back at its owner) and Holder (a Part that owns
// children).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "Quarnel/artifact.hpp"
#include "Quarnel/utilities.hpp"
#include "core/json.hpp"
#include "temp_folder.hpp"

using core::Value;
using quarnel::Artifact;
using quarnel::ArtifactClass;
using quarnel::CloneMode;
using quarnel::clone_or_package;
using quarnel_test::TempFolder;
using Kind = core::Value::Kind;

namespace {

// This text is the module half of a class's saved name. The expected JSON literals and
// hand-written documents below spell it out as "tests.artifact", so changing it here means
// changing them too.
const char* kModule = "tests.artifact";

// Declared ahead because the class_info() bodies in Part and Holder return these tables, while the
// functions themselves are defined after the classes.
ArtifactClass& part_class();
ArtifactClass& holder_class();

// Part keeps its saved state in the dynamic fields() map, not in C++ members. What is critical,
// cached or never saved is therefore decided by the policy filled in by define_classes, not by
// this class body.
class Part : public Artifact {
 public:
  const core::ClassInfo& class_info() const override { return part_class(); }
  // The derived field is rebuilt after every copy or load.
  void post_init() override {
    // The base step runs first and clears the parent pointer, which
    // ParentsAreOnlySetByTheirOwnerClass checks by calling post_init directly. A holder has to set
    // the pointer again afterwards.
    Artifact::post_init();
    ++post_inits;
    // A value may be None or absent, and then no derived field is added. Otherwise the result is a
    // double even for an integer: value 2 gives 4.0, and 1.5 gives 3.0.
    if (const Value* v = fields().find("value"); v && v->is_number())
      fields().set("derived", v->as_double() * 2);
  }
  // Counts runs of post_init on this C++ object. It lies outside fields(), so it is not part of
  // the saved state, and a fresh blank starts at 0. That lets the clone test demand exactly one
  // run.
  int post_inits = 0;
};

// Holder inherits post_init from Part, so a holder also gets its own derived field from its own
// value.
class Holder : public Part {
 public:
  const core::ClassInfo& class_info() const override { return holder_class(); }
  // Adds a check on the elements of children to whatever Part checks. An absent children field is
  // accepted here; the List kind of the field itself is declared in define_classes.
  void validate_unpacked() const override {
    Part::validate_unpacked();
    if (const Value* kids = fields().find("children"))
      for (const auto& k : kids->as_list()->items)
        if (!k.object_as<Part>()) throw core::TypeError("children of Holder must be parts, got " + k.type_name());
  }
};

// Unrelated to Part but with a critical field of the same name, so the equality test can show that
// equal values under different classes do not make equal objects.
class Other : public Artifact {
 public:
  const core::ClassInfo& class_info() const override;
};

// The function-local static gives one table per process at a fixed address. That address serves as
// the identity of the class: tests compare &class_info() with &holder_class(). The table stays
// default-made until define_classes assigns to it.
ArtifactClass& part_class() {
  static ArtifactClass c;
  return c;
}
ArtifactClass& holder_class() {
  static ArtifactClass c;
  return c;
}
ArtifactClass& other_class() {
  static ArtifactClass c;
  return c;
}
// Table for a class whose blank object is of the wrong class. define_classes fills it in but does
// not register it; the test that needs it found by name does that.
ArtifactClass& inner_class() {
  static ArtifactClass c;
  return c;
}
const core::ClassInfo& Other::class_info() const { return other_class(); }

// Defines and registers the test classes once per process (a Part's owner class is the
// Holder, which derives from Part, so the two tables are tied up after both exist).
void define_classes() {
  // SetUp calls this before each test, while the class registry lives as long as the process.
  // Without the guard, later tests would overwrite and register tables that are already in use.
  static bool done = false;
  if (done) return;
  done = true;
  ArtifactClass& p = part_class();
  // Assigns into the existing static object instead of making a new one, so the address returned
  // by part_class() stays the one that class_info() and the registry use.
  p = ArtifactClass::derived(Artifact::static_class(), kModule, "Part");
  // Critical fields are what equals() compares and what clone(true) keeps. A field left out, such
  // as tag, can differ between two equal objects.
  p.policy.critical_fields = {"value"};
  p.policy.parent_pointer_name = "parent";
  // The three names cover three cases of clear_ephemeral_fields: cache has no class default and is
  // removed, flags has one and is reset to it, and scratch is not held and must not be added.
  p.policy.ephemeral_fields = {"cache", "flags", "scratch"};
  // The derived field is left out of saved documents because post_init can work it out again from
  // value.
  p.policy.dont_serialize = {"derived"};
  // None has to be listed because part(Value()) is a legal object here. A text does not match, so
  // a saved Part with value "high" is refused on load.
  p.policy.field_kinds.set("value", {Kind::Int, Kind::Float, Kind::None});
  // This list is one object shared by the whole class. A reset must hand out a copy of it, or
  // changing one Part's flags would change the default of all others.
  p.class_attributes.set("flags", core::make_list({false, false}));
  p.make_blank = [] { return std::make_shared<Part>(); };

  ArtifactClass& h = holder_class();
  // Derives from p only after p's policy is filled in, since Holder starts from that policy:
  // adding children on the next line gives the critical fields value and children, in that order.
  h = ArtifactClass::derived(p, kModule, "Holder");
  h.policy.critical_fields.push_back("children");
  h.policy.field_kinds.set("children", {Kind::List});
  h.make_blank = [] { return std::make_shared<Holder>(); };
  // Set on both tables because h took its policy from p before this point. Holder needs it as
  // well, since holders can be children of holders, as inner is in sample_tree.
  p.policy.parent_pointer_class = &h;
  h.policy.parent_pointer_class = &h;

  ArtifactClass& o = other_class();
  o = ArtifactClass::derived(Artifact::static_class(), kModule, "Other");
  o.policy.critical_fields = {"value"};
  o.make_blank = [] { return std::make_shared<Other>(); };

  ArtifactClass& in = inner_class();
  in = ArtifactClass::derived(Artifact::static_class(), kModule, "Outer.Inner");
  in.make_blank = [] { return std::make_shared<Artifact>(); };  // wrong class on purpose

  quarnel::register_artifact_class(p);
  quarnel::register_artifact_class(h);
  quarnel::register_artifact_class(o);
}

class ArtifactTest : public testing::Test {
 protected:
  void SetUp() override { define_classes(); }
};

// Builds a Part without running post_init, so it has no derived field until it is cloned or
// loaded. The tag comes first as a non-critical field, which makes field order and critical-only
// copies visible.
std::shared_ptr<Part> part(Value value) {
  auto p = std::make_shared<Part>();
  p->fields().set("tag", Value());
  p->fields().set("value", std::move(value));
  return p;
}

// Each element of children must hold an Artifact, because the loop below uses the pointer from
// object_as without a check.
std::shared_ptr<Holder> holder(std::vector<Value> children, Value value = 1.5) {
  auto h = std::make_shared<Holder>();
  h->fields().set("tag", Value());
  h->fields().set("value", std::move(value));
  h->fields().set("children", core::make_list(children));
  h->fields().set("aux", core::make_dict());
  // Parent pointers are set by hand because nothing on this path runs the unpacking walk that
  // would set them.
  for (auto& c : children) c.object_as<Artifact>()->set_parent_pointer(h);
  return h;
}

// A three-level tree with cached and derived fields set.
std::shared_ptr<Holder> sample_tree() {
  // The root takes the default value 1.5, so its derived field of 3.0 is just what post_init will
  // compute after a copy. Both cache and flags are filled in to show that ephemeral fields are
  // dropped at the leaf and at the root.
  auto leaf = part(2);
  leaf->fields().set("cache", core::make_list({1, 2}));
  auto inner = holder({part(3.25)}, 0.5);
  auto root = holder({leaf, inner});
  root->fields().set("derived", 3.0);
  root->fields().set("flags", core::make_list({true, true}));
  return root;
}

// Throws on a missing field, so a test fails with the field's name instead of reading through a
// null pointer. The reference points into the artifact and must not outlive it or a change to its
// fields.
const Value& field(const Artifact& a, const char* name) {
  const Value* v = a.fields().find(name);
  if (!v) throw std::runtime_error(std::string("no field ") + name);
  return *v;
}

// An index past the end throws from at(), while an element that is not an artifact gives a null
// pointer.
std::shared_ptr<Artifact> child(const Artifact& a, std::size_t i) {
  return field(a, "children").as_list()->items.at(i).object_as<Artifact>();
}

// Packages and writes in memory, following the steps of a JSON dump without a file. It also serves
// as a way to compare two trees whose values include NaN.
std::string json_text(const Value& v) { return core::json::write(clone_or_package(v, CloneMode::Json)); }

Value unpack_text(const std::string& text) {
  return clone_or_package(core::json::parse(text), CloneMode::Unpack);
}

// Turns the outcome into one text, kind first, so that type and message are checked together. Only
// core::Error is caught; any other exception leaves this function and fails the test.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

// Every Part under `node` points back at its holder, and the root at nothing.
void expect_parents_rebuilt(const std::shared_ptr<Artifact>& root) {
  EXPECT_EQ(root->parent_pointer(), nullptr);
  // Walks the tree with an explicit stack. The stack holds shared pointers, so the current node
  // can be compared as the expected parent of each child before that child is pushed in turn.
  std::vector<std::shared_ptr<Artifact>> todo{root};
  while (!todo.empty()) {
    auto node = todo.back();
    todo.pop_back();
    if (!node->fields().contains("children")) continue;
    for (const auto& k : field(*node, "children").as_list()->items) {
      auto c = k.object_as<Artifact>();
      EXPECT_EQ(c->parent_pointer(), node);
      // The attribute must yield the very same object, not merely an equal one, because equality
      // looks only at critical fields and would accept a copy of the parent.
      EXPECT_TRUE(c->get_attr("parent").same_as(Value(std::static_pointer_cast<core::Object>(node))));
      todo.push_back(c);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- clone

TEST_F(ArtifactTest, CloneCopiesTheTreeDropsCachesAndRebuildsParents) {
  auto root = sample_tree();
  auto copy = root->clone();
  ASSERT_EQ(&copy->class_info(), &holder_class());
  EXPECT_NE(copy.get(), root.get());
  EXPECT_TRUE(root->equals(*copy));
  EXPECT_TRUE(Value(std::static_pointer_cast<core::Object>(root)) ==
              Value(std::static_pointer_cast<core::Object>(copy)));

  // New objects all the way down; fields in their original order.
  EXPECT_NE(child(*copy, 0).get(), child(*root, 0).get());
  // Both aux maps are empty and so equal in content; only an identity check can show that the map
  // was copied and not shared.
  EXPECT_FALSE(field(*copy, "aux").same_as(field(*root, "aux")));
  std::vector<std::string> names;
  for (const auto& [n, v] : copy->fields()) names.push_back(n);
  // Derived was set before flags in the original. Here flags is gone, and derived stands last
  // because post_init adds it once the copied fields are in place.
  EXPECT_EQ(names, (std::vector<std::string>{"tag", "value", "children", "aux", "derived"}));

  // Ephemeral fields gone, the never-saved one rebuilt by post_init, parents rebuilt.
  EXPECT_FALSE(child(*copy, 0)->fields().contains("cache"));
  EXPECT_FALSE(copy->fields().contains("flags"));
  EXPECT_EQ(field(*copy, "derived"), Value(3.0));
  EXPECT_EQ(static_cast<Part&>(*copy).post_inits, 1);
  expect_parents_rebuilt(copy);

  // The original is untouched.
  EXPECT_EQ(child(*root, 0)->parent_pointer(), root);
  EXPECT_TRUE(child(*root, 0)->fields().contains("cache"));
}

TEST_F(ArtifactTest, CriticalFieldsOnlyKeepsJustTheDeclaredValues) {
  auto root = sample_tree();
  auto copy = root->clone(true);
  std::vector<std::string> names;
  for (const auto& [n, v] : copy->fields()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"value", "children", "derived"}));
  // The leaf had tag, value and cache. Of these only value is critical, which leaves two fields
  // together with the rebuilt one.
  EXPECT_EQ(child(*copy, 0)->fields().size(), 2u);  // value, and derived from post_init
  EXPECT_TRUE(root->equals(*copy));
  expect_parents_rebuilt(copy);

  // Packaging builds a document, not an object, so no post_init runs and the text expected below
  // has no derived entry. The integer 2 is also written without a decimal point.
  const Value doc = clone_or_package(Value(root), CloneMode::Json, true);
  EXPECT_EQ(core::json::write(doc.as_dict()->at("children").as_list()->items[0]),
            "{\"__module__\": \"tests.artifact\", \"__qualname__\": \"Part\", \"value\": 2}");
}

TEST_F(ArtifactTest, ParentsAreOnlySetByTheirOwnerClass) {
  // A Part inside a plain Artifact is not adopted; a Part holding itself is left alone.
  auto p = part(1);
  // The policy of Part names Holder as its parent class, so being inside some other artifact's
  // saved list must leave the pointer empty.
  auto plain = std::make_shared<Artifact>(Value(core::make_list({Value(p)})));
  auto copy = plain->clone();
  EXPECT_EQ(copy->fields().find("artifacts_to_save")->as_list()->items[0].object_as<Artifact>()->parent_pointer(),
            nullptr);

  auto lone = part(1);
  lone->set_attr("parent", Value(std::make_shared<Holder>()));
  lone->post_init();
  EXPECT_EQ(lone->parent_pointer(), nullptr);  // cleared: the owner sets it again
  EXPECT_THROW(lone->set_attr("parent", Value(5)), core::TypeError);
}

// ---------------------------------------------------------------- dump and load

TEST_F(ArtifactTest, DumpWritesTheDocumentedJsonByteForByte) {
  TempFolder dir;
  auto leaf = part(2);
  leaf->fields().set("where", std::make_shared<core::NDArray>(std::vector<double>{0.0, 1.0}));
  leaf->fields().set("cache", 9);
  auto root = holder({leaf});
  root->fields().set("tag", "caf\xc3\xa9");
  const std::string path = dir.file("small_tree.json");
  EXPECT_EQ(root->dump(path), path);
  EXPECT_EQ(quarnel_test::read_file(path),
            quarnel_test::read_file(std::string(LUMIVAR_TEST_DATA) + "/quarnel_base/small_tree.json"));

  // Indent 0 puts every member on its own line without indentation.
  root->dump(path, 0, true);
  EXPECT_TRUE(quarnel_test::read_file(path).starts_with("{\n\"__module__\": \"tests.artifact\",\n"));
}

TEST_F(ArtifactTest, DumpAndLoadRoundTripWithParentsRebuilt) {
  TempFolder dir;
  auto root = sample_tree();
  const std::string path = root->dump(dir.file("tree.json"));
  const Value loaded = Artifact::load(path);
  auto back = loaded.object_as<Holder>();
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(root->equals(*back));
  expect_parents_rebuilt(back);
  EXPECT_EQ(field(*back, "derived"), Value(3.0));
  EXPECT_FALSE(child(*back, 0)->fields().contains("cache"));
  // The leaf's value was the integer 2. Checking the kind matters because equality has a tolerance
  // and would accept 2.0 in its place.
  EXPECT_TRUE(field(*child(*back, 0), "value").is_int());

  // A plain artifact around ordinary values; integer map keys come back as texts.
  auto map = core::make_dict();
  map->set(1, "one");
  map->set("xs", core::make_list({1, 2.5, Value(), true}));
  auto plain = std::make_shared<Artifact>(Value(map));
  const Value again = Artifact::load(plain->dump(dir.file("plain.json")));
  const Value& saved = *again.object_as<Artifact>()->fields().find("artifacts_to_save");
  EXPECT_EQ(core::repr(saved), "{'1': 'one', 'xs': [1, 2.5, None, True]}");
}

TEST_F(ArtifactTest, DumpPathRules) {
  TempFolder dir;  // its path holds no dot
  // The rule under test looks for a dot anywhere in the path, not just in the file name. A dot in
  // the temporary folder's own path would turn the "model" case from an added suffix into an
  // error.
  ASSERT_EQ(dir.path().string().find('.'), std::string::npos);
  auto a = part(1);
  // No dot anywhere: a BSON file.
  EXPECT_EQ(a->dump(dir.file("model")), dir.file("model.bson"));
  EXPECT_EQ(a->dump(dir.file("other.bson")), dir.file("other.bson"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("model.bson")));
  const std::string only = "NotImplementedError: Artifact.dump only supports .json or .bson output";
  TempFolder empty;
  // Each name has a dot somewhere but does not end in exactly .json or .bson. "sub.d/model" shows
  // that a dot in a folder counts, and "model.JSON" that the match is case-sensitive. Joining as
  // plain text keeps the "./" in the last one.
  for (const char* name : {"model.txt", "sub.d/model", "model.JSON", "./model"})
    EXPECT_EQ(error_of([&] { a->dump(empty.path().string() + "/" + name); }), only) << name;
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));

  dir.write("x.txt", "{}");
  // An empty file exists but holds no document, so it must give a ValueError; the FileError below
  // is for files that cannot be opened.
  dir.write("x.bson", "");
  EXPECT_EQ(error_of([&] { Artifact::load(dir.file("x.txt")); }),
            "NotImplementedError: Artifact.load only supports .json or .bson input");
  EXPECT_THROW(Artifact::load(dir.file("x.bson")), core::ValueError);
  EXPECT_THROW(Artifact::load(dir.file("missing.json")), core::FileError);
  EXPECT_THROW(Artifact::load(dir.file("missing.bson")), core::FileError);
}

// The tree of small_tree.json plus a leaf of values that BSON holds natively or packages.
std::shared_ptr<Holder> bson_sample_tree() {
  auto leaf = part(2);
  leaf->fields().set("where", std::make_shared<core::NDArray>(std::vector<double>{0.0, 1.0}));
  auto natives = part(-7);
  natives->fields().set("tag", "x");
  natives->fields().set("stamp", core::DateTime::from_iso("2024-03-05T07:08:09.123000"));
  // A time before 1970 is a negative count of milliseconds, here -999. Splitting that into seconds
  // and a remainder by rounding towards zero would go wrong, which this value brings out.
  natives->fields().set("early", core::DateTime::from_iso("1969-12-31T23:59:59.001000"));
  // The literal is split because "\xffab" would be read as one long hex escape. The length 4 is
  // needed because the first byte is NUL, where a plain C string would end.
  natives->fields().set("blob", core::Bytes{std::string("\0\xff" "ab", 4)});
  natives->fields().set("day", core::Date{2020, 2, 29});
  natives->fields().set("pair", core::make_tuple({1, "y"}));
  natives->fields().set("where", core::Path{"a/b.txt"});
  natives->fields().set("grid", std::make_shared<core::NDArray>(std::vector<std::int64_t>{1, 2, 3, 4},
                                                                core::NDArray::Shape{2, 2}));
  // BSON has 32-bit and 64-bit integers. 1 << 40 needs the wide form, while the next field,
  // -2147483648, is the lowest number that still fits the narrow one.
  natives->fields().set("big", std::int64_t{1} << 40);
  natives->fields().set("edge", std::int64_t{-2147483648LL});
  natives->fields().set("switches", core::make_list({true, false}));
  auto root = holder({leaf, natives});
  root->fields().set("tag", "caf\xc3\xa9");
  return root;
}

TEST_F(ArtifactTest, BsonDumpWritesTheFormatByteForByteAndLoadsBack) {
  TempFolder dir;
  auto root = bson_sample_tree();
  const std::string path = dir.file("small_tree.bson");
  EXPECT_EQ(root->dump(path), path);
  EXPECT_EQ(quarnel_test::read_file(path),
            quarnel_test::read_file(std::string(LUMIVAR_TEST_DATA) + "/quarnel_base/small_tree.bson"));

  auto back = Artifact::load(path).object_as<Holder>();
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(root->equals(*back));
  expect_parents_rebuilt(back);
  // The shared pointer returned by child is a temporary, but the reference stays valid because the
  // tree owned by back keeps the object alive.
  const Artifact& n = *child(*back, 1);
  EXPECT_EQ(field(n, "stamp"), Value(core::DateTime::from_iso("2024-03-05T07:08:09.123000")));
  EXPECT_EQ(field(n, "early"), Value(core::DateTime::from_iso("1969-12-31T23:59:59.001000")));
  EXPECT_EQ(field(n, "blob"), Value(core::Bytes{std::string("\0\xff" "ab", 4)}));
  EXPECT_EQ(field(n, "day"), Value(core::Date{2020, 2, 29}));
  EXPECT_EQ(core::repr(field(n, "pair")), "(1, 'y')");
  EXPECT_EQ(field(n, "where"), Value(core::Path{"a/b.txt"}));
  EXPECT_EQ(field(n, "grid").as_array()->i64(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(field(n, "big"), Value(std::int64_t{1} << 40));
}

TEST_F(ArtifactTest, BsonRoundTripsEqualTheJsonOnes) {
  TempFolder dir;
  auto root = sample_tree();
  auto extra = bson_sample_tree();
  // Pushed straight into the list, so extra has no parent pointer. That does not matter for this
  // test, which compares packaged texts.
  field(*root, "children").as_list()->items.push_back(extra);
  auto map = core::make_dict();
  map->set(1, core::make_set());
  map->set("nan", std::numeric_limits<double>::quiet_NaN());
  map->set("inf", -std::numeric_limits<double>::infinity());
  map->set("empty", std::make_shared<core::NDArray>());
  field(*root, "aux").as_dict()->set("map", map);
  const Value from_json = Artifact::load(root->dump(dir.file("t.json")));
  const Value from_bson = Artifact::load(root->dump(dir.file("t.bson")));
  // Texts are compared instead of values because the map holds a NaN, which is not equal to
  // itself. Packaging also turns the integer key 1 into "1" on both sides.
  EXPECT_EQ(json_text(from_bson), json_text(from_json));
  EXPECT_EQ(json_text(from_bson), json_text(Value(root)));

  // Date-times keep milliseconds; one with an offset is stored in UTC and loads without it.
  auto p = part(1);
  // 00:30 at +01:00 is 23:30 UTC on the day before, so even the year changes to 2023, and .123456
  // is cut to .123000.
  p->fields().set("t", core::DateTime::from_iso("2024-01-01T00:30:00.123456+01:00"));
  // The value is copied out within this statement, because the loaded object is a temporary that
  // goes away at its end.
  const Value t = *Artifact::load(p->dump(dir.file("t2.bson"))).object_as<Artifact>()->fields().find("t");
  EXPECT_EQ(core::repr(t), "datetime(2023-12-31T23:30:00.123000)");
}

TEST_F(ArtifactTest, UnserialisableValuesFailBeforeAnythingIsWritten) {
  TempFolder dir;
  auto a = part(1);
  // Neither format has a form for complex numbers. Since no file may be left behind, packaging has
  // to finish before the output file is created.
  a->fields().set("z", std::make_shared<core::NDArray>(std::vector<std::complex<double>>{{1.0, 2.0}}));
  EXPECT_THROW(a->dump(dir.file("c.json")), core::TypeError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.json")));
}

// ---------------------------------------------------------------- packaged values

TEST_F(ArtifactTest, PackagedValuesSaveAndLoadBack) {
  using core::NDArray;
  auto arr = [](NDArray a) { return Value(std::make_shared<NDArray>(std::move(a))); };
  auto set_of = [](std::vector<Value> items) {
    auto s = core::make_set();
    for (auto& i : items) s->insert(i);
    return Value(s);
  };
  core::DateTime when = core::DateTime::from_iso("2024-03-05T07:08:09.250000+01:00");
  struct Case {
    Value value;
    std::string json;
    std::string loaded_repr;  // repr after the round trip
  };
  // The checks after the loop pick cases by index, from 0 to 7, so new cases belong at the end.
  // Sets are written in the order of their elements' texts, not their numbers: {9, 10} becomes
  // [10, 9], because "10" sorts before "9".
  const std::vector<Case> cases = {
      {core::make_tuple({1, 2}), R"({"_Packaging_Flag": "tuple", "value": [1, 2]})", "(1, 2)"},
      {set_of({"b", "a"}), R"({"_Packaging_Flag": "set", "value": ["a", "b"]})", "{'a', 'b'}"},
      {set_of({9, 10}), R"({"_Packaging_Flag": "set", "value": [10, 9]})", "{10, 9}"},
      {arr(NDArray(std::vector<double>{1.0, 2.0})), R"({"_Packaging_Flag": "arr.array", "value": [1.0, 2.0]})",
       "array([1.0, 2.0])"},
      {arr(NDArray(std::vector<std::int64_t>{1, 2, 3, 4}, {2, 2})),
       R"({"_Packaging_Flag": "arr.array", "value": [[1, 2], [3, 4]]})", "array([[1, 2], [3, 4]])"},
      {arr(NDArray::from_bools({1, 0}, {2})), R"({"_Packaging_Flag": "arr.array", "value": [true, false]})",
       "array([True, False])"},
      {arr(NDArray(std::vector<double>{})), R"({"_Packaging_Flag": "arr.array", "value": []})", "array([])"},
      {arr(NDArray(core::DType::Float64, {2, 0})), R"({"_Packaging_Flag": "arr.array", "value": [[], []]})",
       "array([])"},
      {arr(NDArray::scalar(2.5)), R"({"_Packaging_Flag": "arr.scalar", "value": 2.5})", "2.5"},
      {arr(NDArray(std::vector<double>{std::nan(""), -INFINITY})),
       R"({"_Packaging_Flag": "arr.array", "value": [NaN, -Infinity]})", "array([nan, -inf])"},
      {core::Date{2024, 2, 29}, R"({"_Packaging_Flag": "date", "value": "2024-02-29"})", "date(2024-02-29)"},
      {when, R"({"_Packaging_Flag": "datetime", "value": "2024-03-05T07:08:09.250000+01:00"})",
       "datetime(2024-03-05T07:08:09.250000+01:00)"},
      {core::Path{"a/b c.txt"}, R"({"_Packaging_Flag": "Path", "value": "a/b c.txt"})", "Path('a/b c.txt')"},
      {core::Bytes{std::string("\x00\xff" "ab", 4)}, R"({"_Packaging_Flag": "__bytes_b64__", "value": "AP9hYg=="})",
       "b'\\x00\\xffab'"},
      {core::Bytes{"abc"}, R"({"_Packaging_Flag": "__bytes_b64__", "value": "YWJj"})", "b'abc'"},
      {core::Bytes{""}, R"({"_Packaging_Flag": "__bytes_b64__", "value": ""})", "b''"},
      // Values a file cannot hold are written as null.
      {std::make_shared<core::Function>("f", core::Signature{}, [](core::BoundArgs&) { return Value(); }), "null",
       "None"},
  };
  for (const Case& c : cases) {
    const std::string text = json_text(c.value);
    EXPECT_EQ(text, c.json);
    // Compares printed forms, which lets one table cover all kinds of values, NaN included.
    // Printing hides some element types and shapes, so those are checked separately after the
    // loop.
    EXPECT_EQ(core::repr(unpack_text(text)), c.loaded_repr) << c.json;
  }
  // Element types survive: whole-number doubles stay doubles, integers integers.
  EXPECT_EQ(unpack_text(cases[3].json).as_array()->dtype(), core::DType::Float64);
  EXPECT_EQ(unpack_text(cases[4].json).as_array()->dtype(), core::DType::Int64);
  EXPECT_EQ(unpack_text(cases[4].json).as_array()->shape(), (NDArray::Shape{2, 2}));
  EXPECT_EQ(unpack_text(cases[5].json).as_array()->dtype(), core::DType::Bool);
  // An empty list has no element to tell its type, so it loads as Float64.
  EXPECT_EQ(unpack_text(cases[6].json).as_array()->dtype(), core::DType::Float64);
  EXPECT_EQ(unpack_text(cases[6].json).as_array()->shape(), (NDArray::Shape{0}));
  // The arrays of shape {0} and {2, 0} both print as array([]), so only the shape shows that the
  // outer length of [[], []] was kept.
  EXPECT_EQ(unpack_text(cases[7].json).as_array()->shape(), (NDArray::Shape{2, 0}));
  // One double among integers and booleans makes the whole array double, since an array has a
  // single element type.
  EXPECT_EQ(unpack_text(R"({"_Packaging_Flag": "arr.array", "value": [1, 2.0, true]})").as_array()->dtype(),
            core::DType::Float64);
  EXPECT_TRUE(unpack_text(cases[0].json).is_tuple());
  EXPECT_TRUE(unpack_text(cases[1].json).is_set());
}

TEST_F(ArtifactTest, CloneAndBsonModesKeepNativeValues) {
  core::DateTime when = core::DateTime::from_iso("2024-03-05T07:08:09");
  auto arr = std::make_shared<core::NDArray>(std::vector<double>{1.0, 2.0});
  auto tuple = core::make_tuple({1, arr});

  const Value c = clone_or_package(Value(tuple), CloneMode::Clone);
  ASSERT_TRUE(c.is_tuple());
  EXPECT_FALSE(c.as_tuple()->items[1].same_as(Value(arr)));  // arrays are copied
  EXPECT_EQ(c.as_tuple()->items[1].as_array()->f64(), arr->f64());
  EXPECT_TRUE(clone_or_package(Value(when), CloneMode::Clone).is_datetime());

  EXPECT_TRUE(clone_or_package(Value(when), CloneMode::Bson).is_datetime());
  EXPECT_TRUE(clone_or_package(Value(core::Bytes{"x"}), CloneMode::Bson).is_bytes());
  // BSON has a date-time but no plain date, so a date is packaged as midnight of its day under a
  // flag. The flag is what lets unpacking return a date again.
  const Value date = clone_or_package(Value(core::Date{2020, 1, 2}), CloneMode::Bson);
  EXPECT_EQ(core::repr(date), "{'_Packaging_Flag': 'date', 'value': datetime(2020-01-02T00:00:00)}");
  // The decoder's native date-times and bytes pass through unpack.
  EXPECT_TRUE(clone_or_package(date, CloneMode::Unpack).is_date());
  EXPECT_TRUE(clone_or_package(Value(when), CloneMode::Unpack).is_datetime());

  // Maps and lists are new containers in every mode; json keys become texts.
  auto map = core::make_dict();
  map->set(2, core::make_list({Value(true)}));
  const Value cm = clone_or_package(Value(map), CloneMode::Clone);
  EXPECT_FALSE(cm.same_as(Value(map)));
  EXPECT_TRUE(cm.as_dict()->entries[0].first.is_int());
  EXPECT_EQ(core::repr(clone_or_package(Value(map), CloneMode::Json)), "{'2': [True]}");
}

// ---------------------------------------------------------------- class names

TEST_F(ArtifactTest, ClassNamesResolveThroughTheTableAndLegacyPaths) {
  // Legacy "__class__" texts: the longest module prefix in the table wins.
  const Value plain = unpack_text(R"({"__class__": "Quarnel.utilities.Artifact", "artifacts_to_save": [1]})");
  ASSERT_NE(plain.object_as<Artifact>(), nullptr);
  EXPECT_EQ(&plain.object_as<Artifact>()->class_info(), &Artifact::static_class());
  EXPECT_EQ(core::repr(*plain.object_as<Artifact>()->fields().find("artifacts_to_save")), "[1]");

  const Value p = unpack_text(R"({"__class__": "tests.artifact.Part", "value": 4})");
  ASSERT_NE(p.object_as<Part>(), nullptr);
  // Value 4 gives 8.0 only if post_init ran, so this shows that the legacy form goes through the
  // same finishing steps as the current one.
  EXPECT_EQ(field(*p.object_as<Part>(), "derived"), Value(8.0));

  // A legacy module path stands for the current one.
  static ArtifactClass legacy_cell = [] {
    ArtifactClass c = ArtifactClass::derived(Artifact::static_class(), "Quarnel.device", "TestOnlyCell");
    c.make_blank = [] { return std::make_shared<Artifact>(); };
    return c;
  }();
  // The registry hands back the address of the registered table, as the lookups below show, so the
  // table must be static and outlive this test.
  quarnel::register_artifact_class(legacy_cell);
  EXPECT_EQ(quarnel::find_artifact_class("Quarnel.cell", "TestOnlyCell"), &legacy_cell);
  EXPECT_EQ(quarnel::find_artifact_class("Quarnel.multi_junction_cell", "TestOnlyCell"), &legacy_cell);
  // An unknown class name gives a null pointer here; turning that into an error text is left to
  // the unpacking code.
  EXPECT_EQ(quarnel::find_artifact_class("Quarnel.device", "Nothing"), nullptr);

  // A module's load step runs the first time a lookup names it, and only then.
  int runs = 0;
  static ArtifactClass lazy = [] {
    ArtifactClass c = ArtifactClass::derived(Artifact::static_class(), "tests.lazy", "Lazy");
    c.make_blank = [] { return std::make_shared<Artifact>(); };
    return c;
  }();
  quarnel::register_artifact_module("tests.lazy", [&] {
    ++runs;
    quarnel::register_artifact_class(lazy);
  });
  EXPECT_EQ(runs, 0);
  // This lookup runs the load step, which registers the class, and then finds it. The second
  // lookup must find it without running the step again, so the counter stays at 1.
  EXPECT_EQ(quarnel::find_artifact_class("tests.lazy", "Lazy"), &lazy);
  EXPECT_EQ(quarnel::find_artifact_class("tests.lazy", "Lazy"), &lazy);
  EXPECT_EQ(runs, 1);
  // A different table under names already taken is refused. Accepting it would let one class
  // quietly replace another for every later load.
  EXPECT_THROW(quarnel::register_artifact_class(ArtifactClass::derived(lazy, "tests.lazy", "Lazy")), core::ValueError);
}

TEST_F(ArtifactTest, ErrorTextsOfBadSavedObjects) {
  // The texts tell two failures apart. With no known module prefix, as in "Nowhere.Thing", the
  // legacy path itself cannot be resolved; with a known one, as in "tests.artifact.Nope", the path
  // resolves but the class is not found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"__class__": "Nowhere.Thing"})", "ValueError: Could not resolve legacy __class__: 'Nowhere.Thing'"},
      {R"({"__class__": "Thing"})", "ValueError: Could not resolve legacy __class__: 'Thing'"},
      {R"({"_Packaging_Flag": "tuple"})",
       "ValueError: Malformed packaged object (missing 'value'): {'_Packaging_Flag': 'tuple'}"},
      {R"({"_Packaging_Flag": "zip", "value": 1})", "ValueError: Unknown _Packaging_Flag: 'zip'"},
      {R"({"_Packaging_Flag": 3, "value": 1})", "ValueError: Unknown _Packaging_Flag: 3"},
      {R"({"__module__": "os", "__qualname__": "system"})",
       "ValueError: Cannot load class 'os.system': it is not an artifact class"},
      {R"({"__module__": "tests.artifact", "__qualname__": "Missing"})",
       "ValueError: Cannot load class 'tests.artifact.Missing': it is not an artifact class"},
      {R"({"__class__": "tests.artifact.Nope"})",
       "ValueError: Cannot load class 'tests.artifact.Nope': it is not an artifact class"},
      {R"({"__module__": 1, "__qualname__": "Part"})",
       "TypeError: saved object entry '__module__' must be a text, got int"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of([&] { unpack_text(text); }), error) << text;
}

TEST_F(ArtifactTest, HostileSavedValuesFailCleanly) {
  const std::vector<std::string> cases = {
      // fields of the wrong type for their class
      R"({"__module__": "tests.artifact", "__qualname__": "Part", "value": "high"})",
      R"({"__module__": "tests.artifact", "__qualname__": "Holder", "children": {"a": 1}})",
      R"({"__module__": "tests.artifact", "__qualname__": "Holder", "children": [{"__module__": "Quarnel.utilities", "__qualname__": "Artifact"}]})",
      R"({"__module__": "tests.artifact", "__qualname__": "Holder", "children": [1]})",
      // a class whose blank object is of another class
      R"({"__module__": "tests.artifact", "__qualname__": "Outer.Inner"})",
      // packaged values of the wrong form
      R"({"_Packaging_Flag": "tuple", "value": 3})",
      R"({"_Packaging_Flag": "set", "value": [[1], [2]]})",
      R"({"_Packaging_Flag": "arr.array", "value": [[1, 2], [3]]})",
      R"({"_Packaging_Flag": "arr.array", "value": [[1, 2], 3]})",
      R"({"_Packaging_Flag": "arr.array", "value": ["a"]})",
      R"({"_Packaging_Flag": "arr.array", "value": "abc"})",
      R"({"_Packaging_Flag": "arr.scalar", "value": [1]})",
      R"({"_Packaging_Flag": "date", "value": "2024-02-30"})",
      R"({"_Packaging_Flag": "datetime", "value": 5})",
      R"({"_Packaging_Flag": "Path", "value": null})",
      R"({"_Packaging_Flag": "__bytes_b64__", "value": "abc"})",
      R"({"_Packaging_Flag": "__bytes_b64__", "value": "ab=c"})",
      R"({"_Packaging_Flag": "__bytes_b64__", "value": "a!c="})",
  };
  // Registered so that "Outer.Inner" is found and its blank object gets made. Otherwise the lookup
  // would already fail and the check for a blank of the wrong class would not be reached.
  quarnel::register_artifact_class(inner_class());
  for (const auto& text : cases) {
    const std::string error = error_of([&] { unpack_text(text); });
    // Either kind will do, because the point is a deliberate refusal. The text "no error" fails
    // this check, and an exception outside core::Error escapes error_of.
    EXPECT_TRUE(error.starts_with("TypeError: ") || error.starts_with("ValueError: ")) << text << " -> " << error;
  }
  // 33 levels of array nesting is more than arrays have dimensions.
  std::string deep_array = R"({"_Packaging_Flag": "arr.array", "value": )" + std::string(33, '[') + "1" +
                           std::string(33, ']') + "}";
  EXPECT_EQ(error_of([&] { unpack_text(deep_array); }), "ValueError: Malformed packaged array: more than 32 dimensions");
}

TEST_F(ArtifactTest, NestingDepthIsBounded) {
  Value deep = 1;
  // Each turn wraps the previous value in one more list. 600 levels lie above the limit of 512 and
  // the 500 used further down lie below it, so both sides are tested without pinning the exact
  // edge.
  for (int i = 0; i < 600; ++i) deep = core::make_list({deep});
  for (CloneMode mode : {CloneMode::Clone, CloneMode::Json, CloneMode::Unpack})
    EXPECT_EQ(error_of([&] { clone_or_package(deep, mode); }),
              "ValueError: Artifact tree nested deeper than 512 levels");
  Value fine = 1;
  for (int i = 0; i < 500; ++i) fine = core::make_list({fine});
  EXPECT_NO_THROW(clone_or_package(fine, CloneMode::Json));

  TempFolder dir;
  // Unlike the values above, this text has to pass the JSON parser first. At 100000 open brackets,
  // a recursive parser without a limit of its own could run out of stack.
  dir.write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(Artifact::load(dir.file("deep.json")), core::ValueError);
}

TEST_F(ArtifactTest, MalformedBsonFailsCleanly) {
  TempFolder dir;
  auto doc = [](const std::string& body) {  // a document around raw element bytes
    // The length prefix counts itself and the end byte: 4 + 1 on top of the body, so an empty
    // document has length 5. The number is copied in the machine's byte order, which matches BSON
    // on little-endian hosts.
    const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 5);
    return std::string(reinterpret_cast<const char*>(&n), 4) + body + std::string(1, '\0');
  };
  std::string deep = doc("");
  // Wraps the document so far as a member named k of a new one. The explicit length 3 keeps the
  // NUL that ends the key.
  for (int i = 0; i < 600; ++i) deep = doc(std::string("\x03k\0", 3) + deep);
  // The explicit lengths are part of the data: these texts contain NUL bytes, and a string made
  // from the bare pointer would end at the first one. Recount them when changing a case.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"short", std::string("\x05\0\0", 3)},
      {"length prefix too large", std::string("\x06\0\0\0\0\0", 6)},
      {"no end byte", std::string("\x05\0\0\0\x01", 5)},
      {"two documents", doc("") + doc("")},
      {"element past the end", doc(std::string("\x02s\0\xff\0\0\0x\0", 9))},
      {"object id", doc(std::string("\x07id\0", 4) + std::string(12, 'a'))},
      {"text not UTF-8", doc(std::string("\x02s\0\x02\0\0\0\xff\0", 10))},
      {"key not UTF-8", doc(std::string("\x0a\xff\0", 3))},
      {"date-time before the year 1", doc(std::string("\x09t\0", 3) + std::string("\0\0\0\0\0\0\0\x80", 8))},
      {"nested 600 deep", deep},
  };
  for (const auto& [what, bytes] : cases) {
    dir.write("bad.bson", bytes);
    EXPECT_THROW(Artifact::load(dir.file("bad.bson")), core::ValueError) << what;
  }
  // The literal is split after each hex escape because the letters a and b are hex digits and
  // would otherwise be read as part of it.
  dir.write("ok.bson", doc(std::string("\x0a" "a\0\x06" "b\0", 6)));  // null and the legacy undefined
  EXPECT_EQ(core::repr(Artifact::load(dir.file("ok.bson"))), "{'a': None, 'b': None}");

  // Truncations and mutations of a good file load or fail with an error, never worse.
  const std::string good = quarnel_test::read_file(bson_sample_tree()->dump(dir.file("good.bson")));
  int loaded = 0, refused = 0;
  // Both outcomes count as a pass for a single input. What fails the test is an exception that is
  // not a core::Error, or a crash.
  auto attempt = [&](const std::string& bytes) {
    dir.write("bad.bson", bytes);
    try {
      Artifact::load(dir.file("bad.bson"));
      ++loaded;
    } catch (const core::Error&) {
      ++refused;
    }
  };
  // Tries each proper prefix, from the empty file to the one that lacks only the last byte.
  for (std::size_t n = 0; n < good.size(); ++n) attempt(good.substr(0, n));
  // The fixed seed makes each run try the same sequence of changes, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    attempt(bytes);
  }
  // Both counters must move. If all inputs were refused, the changes would be stopping at the
  // outer checks and would exercise little of the decoder behind them.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(ArtifactTest, BsonRefusesWhatItCannotHold) {
  TempFolder dir;
  auto p = part(1);
  p->fields().set("aux", core::make_dict());
  // BSON ends a key with a NUL byte, so a key that contains one cannot be written. The length 3
  // keeps that byte in the test key.
  field(*p, "aux").as_dict()->set(std::string("a\0b", 3), 1);
  EXPECT_EQ(error_of([&] { p->dump(dir.file("k.bson")); }),
            "ValueError: BSON keys must not contain a NUL character: 'a\\x00b'");
  // Removes the bad key so that the next dump can fail only because of the text.
  field(*p, "aux").as_dict()->entries.clear();
  p->fields().set("text", "\xff");
  EXPECT_THROW(p->dump(dir.file("k.bson")), core::ValueError);
  // Half past midnight at +01:00 on the first day of year 1 is 23:30 UTC the day before, outside
  // the range of years. It replaces the bad text, so again only one value is wrong.
  p->fields().set("text", core::DateTime::from_iso("0001-01-01T00:30:00+01:00"));
  EXPECT_THROW(p->dump(dir.file("k.bson")), core::ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("k.bson")));
}

TEST_F(ArtifactTest, ValuesThatHoldThemselvesCannotBeCopiedOrSaved) {
  TempFolder dir;
  auto root = sample_tree();
  // This shares the map held by root and is not a copy, so putting the map into itself below also
  // changes the tree.
  const Value aux = field(*root, "aux");
  const Value self_list = core::make_list({Value(root)});
  for (auto [name, value] : {std::pair<const char*, Value>{"aux", aux}, {"me", self_list}}) {
    SCOPED_TRACE(name);
    if (aux.same_as(value)) aux.as_dict()->set("again", aux);  // a map inside itself
    root->fields().set(name, value);                          // or the object inside its own list
    EXPECT_EQ(error_of([&] { root->clone(); }),
              "ValueError: Circular reference detected: a value that holds itself cannot be copied");
    EXPECT_EQ(error_of([&] { root->dump(dir.file("c.json")); }),
              "ValueError: Circular reference detected: a value that holds itself cannot be saved");
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.json")));
    // Comparing is still fine because neither aux nor me is a critical field, so equality does not
    // enter the loop.
    EXPECT_TRUE(root->equals(*root));
    // Breaks the first cycle, so that in the second round the only cycle left is the one through
    // the list. It also lets the map be freed, which shared pointers in a ring would prevent.
    aux.as_dict()->entries.clear();
  }
  // The root holds the list and the list holds the root. Emptying it breaks that ring, so both can
  // be freed.
  self_list.as_list()->items.clear();
  // The same object met twice side by side is no cycle: it is copied twice.
  auto shared = part(4);
  auto twice = holder({shared, shared});
  auto copy = twice->clone();
  EXPECT_NE(child(*copy, 0), child(*copy, 1));
}

// ---------------------------------------------------------------- equality

TEST_F(ArtifactTest, EqualityUsesCriticalFieldsWithTolerances) {
  using core::NDArray;
  auto arr = [](std::vector<double> v, NDArray::Shape s) { return Value(std::make_shared<NDArray>(NDArray(v, s))); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    bool equal;
  };
  // The scalar cases bracket the tolerances: a relative difference of 5e-7 passes and 1e-5 does
  // not, while against zero 1e-24 passes and 1e-22 does not. Shapes line up from the last
  // dimension: {2, 1} stretches to {2, 3}, but {2} does not fit {2, 3}. Numbers inside a list get
  // no tolerance.
  const std::vector<Case> cases = {
      {1.0, 1.0000005, true},
      {1.0, 1.00001, false},
      {0.0, 1e-24, true},
      {0.0, 1e-22, false},
      {1, true, true},
      {INFINITY, INFINITY, true},
      {nan, nan, false},
      {Value(), Value(), true},
      {Value(), 0.0, false},
      {"a", "a", true},
      {"a", "b", false},
      {arr({1, 2}, {2}), arr({1, 2.000001}, {2}), true},
      {arr({1, 2}, {2}), arr({1, 2.1}, {2}), false},
      {arr({1, 1, 1, 1}, {2, 2}), arr({1}, {1}), true},  // broadcast
      {arr({1, 2}, {2}), arr({1, 2, 3}, {3}), false},   // shapes that do not broadcast
      {arr({1, 2, 3, 4, 5, 6}, {2, 3}), arr({1, 2}, {2}), false},
      {arr({1, 2}, {2, 1}), arr({1, 1, 1, 2, 2, 2}, {2, 3}), true},
      {arr({}, {0}), arr({}, {0}), true},
      {arr({nan}, {1}), arr({nan}, {1}), false},
      {arr({2, 2}, {2}), 2.0, true},
      {core::make_list({1.0, "x"}), core::make_list({1.0, "x"}), true},
      {core::make_list({1.0}), core::make_list({1.0000005}), false},  // ordinary comparison
      {core::make_list({arr({1, 2}, {2})}), core::make_list({arr({1, 2}, {2})}), true},
      {core::make_list({arr({1, 2}, {2})}), core::make_list({arr({1, 2, 3}, {3})}), false},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto a = part(c.a), b = part(c.b);
    b->fields().set("tag", "not critical");
    // Checked in both directions, because a tolerance measured against only one side, or a
    // broadcast allowed in only one direction, could make the result depend on the order.
    EXPECT_EQ(a->equals(*b), c.equal) << "case " << i;
    EXPECT_EQ(b->equals(*a), c.equal) << "case " << i;
    ++i;
  }
  // Different classes never compare equal; a side without the field counts as none.
  auto other = std::make_shared<Other>();
  other->fields().set("value", 1.0);
  EXPECT_FALSE(part(1.0)->equals(*other));
  auto bare = std::make_shared<Part>();
  EXPECT_FALSE(part(1.0)->equals(*bare));
  // A missing critical field counts as None, so it equals a field that holds None, while the line
  // before shows that it differs from 1.0.
  EXPECT_TRUE(part(Value())->equals(*bare));
  // Children compare by this same equality.
  EXPECT_TRUE(holder({part(1.0)})->equals(*holder({part(1.0000001)})));
  EXPECT_FALSE(holder({part(1.0)})->equals(*holder({part(2.0)})));
  // A different number of children is unequal even though the first child matches.
  EXPECT_FALSE(holder({part(1.0)})->equals(*holder({part(1.0), part(1.0)})));
}

// ---------------------------------------------------------------- cached fields

TEST_F(ArtifactTest, ClearEphemeralFieldsResetsToFreshDefaultsOrRemoves) {
  auto a = part(1);
  a->fields().set("cache", 5);
  a->fields().set("flags", core::make_list({true, true}));
  // The number is deliberately not twice the value. The field must survive the call because it is
  // barred from saving but is not listed as ephemeral.
  a->fields().set("derived", 2);
  a->clear_ephemeral_fields();
  EXPECT_FALSE(a->fields().contains("cache"));
  EXPECT_FALSE(a->fields().contains("scratch"));  // never held: not added
  ASSERT_TRUE(a->fields().contains("flags"));
  EXPECT_EQ(core::repr(field(*a, "flags")), "[False, False]");
  // Identity is checked because equal content is not enough: handing out the class default itself
  // would let one object's changes reach all later resets.
  EXPECT_FALSE(field(*a, "flags").same_as(*part_class().find_class_attribute("flags")));
  EXPECT_TRUE(a->fields().contains("derived"));
}

// ---------------------------------------------------------------- hostile files

TEST_F(ArtifactTest, TruncatedAndMutatedFilesNeverCrashLoad) {
  TempFolder dir;
  auto root = sample_tree();
  auto leaf = part(7);
  // Adds packaged values to the file, so that the edits below also hit flags, base64 text, dates
  // and nested arrays, not just plain JSON.
  leaf->fields().set("stuff", core::make_tuple({core::Bytes{"xyz"}, core::Date{2020, 1, 1}, core::Path{"p"}}));
  leaf->fields().set("grid", std::make_shared<core::NDArray>(std::vector<std::int64_t>{1, 2, 3, 4}, core::NDArray::Shape{2, 2}));
  field(*root, "children").as_list()->items.push_back(leaf);
  const std::string good = quarnel_test::read_file(root->dump(dir.file("good.json"), 1));
  const std::string path = dir.file("bad.json");

  int loaded = 0, refused = 0;
  auto attempt = [&](const std::string& text) {
    dir.write("bad.json", text);
    try {
      Artifact::load(path);
      ++loaded;
    } catch (const core::Error&) {
      ++refused;
    }
  };
  for (std::size_t n = 0; n < good.size(); n += 3) attempt(good.substr(0, n));

  std::mt19937 rng(12345);
  // Drawn from characters that matter to a JSON reader: brackets, quotes, number parts, letters of
  // its keywords and the escape sign, plus a control character and a byte that is not valid UTF-8.
  // Random bytes would mostly be refused at once.
  const std::string alphabet = "{}[]\":,0123456789.eE-+ntfalsNIy_\\u\x01\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // The count may reach past the end; erase then stops at the end of the text, as substr
        // does in the slice case.
        case 1: text.erase(at, 1 + rng() % 8); break;
        case 2: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 3: {  // copy a slice elsewhere: duplicated keys, odd nesting
          const std::size_t from = rng() % text.size();
          text.insert(at, text.substr(from, 1 + rng() % 40));
          break;
        }
      }
      // An erase can empty the text, and the next edit takes a remainder by its size, which must
      // not be zero.
      if (text.empty()) text = "{";
    }
    attempt(text);
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}
