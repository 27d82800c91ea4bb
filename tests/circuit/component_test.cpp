// The component base: joins, kind numbers, cached curves, solving with retries,
// the module's load step and saved circuits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "circuit_fixture.hpp"
#include "core/json.hpp"
#include "../support/temp_folder.hpp"

using namespace quarnel;
using circuit_test::CircuitTest;
using core::Value;

namespace {

// Compact topology text: R, D, S(...) for series groups, P(...) for parallel ones.
std::string shape(const ComponentPtr& c) {
  // The recursion goes through groups only. Anything that is not a CircuitGroup is a leaf and
  // becomes the first letter of its class name, so a Resistor prints as R. The separator is
  // written before every child but the first, and an empty group comes out as "S()" or "P()".
  if (auto g = std::dynamic_pointer_cast<CircuitGroup>(c)) {
    std::string s = g->is_series() ? "S(" : "P(";
    auto kids = g->children();
    for (std::size_t i = 0; i < kids.size(); ++i) s += (i ? "," : "") + shape(kids[i]);
    return s + ")";
  }
  return c->class_info().qualname.substr(0, 1);
}

using test_support::read_file;

}  // namespace

// Each case builds one group and compares its compact text, so a row fixes both the connection
// kind and the nesting. The part after the table checks object identity, which the text cannot
// show.
TEST_F(CircuitTest, JoinOperatorsFlattenAndAtomicCopies) {
  struct Case {
    const char* what;
    std::function<ComponentPtr()> build;
    const char* shape;
  };
  // Repeat counts are cut toward zero: 2.9 gives two copies, and 0 or -2.5 gives an empty group.
  // The operators merge an operand group of the same connection kind, so (R|R)|R is one group of
  // three, while a group of the other kind or an atomic one stays nested. A direct call of
  // series() on a vector does not merge.
  const std::vector<Case> cases = {
      {"R*3", [] { return ComponentPtr(R(1)) * 3; }, "S(R,R,R)"},
      {"2.9*R", [] { return 2.9 * ComponentPtr(R(1)); }, "S(R,R)"},
      {"R*0", [] { return ComponentPtr(R(1)) * 0; }, "S()"},
      {"R*-2.5", [] { return ComponentPtr(R(1)) * -2.5; }, "S()"},
      {"R**2", [] { return parallel_repeat(R(1), 2); }, "P(R,R)"},
      {"(R+R)|R", [] { return (ComponentPtr(R(1)) + R(2)) | R(3); }, "P(S(R,R),R)"},
      {"(R|R)|R", [] { return (ComponentPtr(R(1)) | R(2)) | R(3); }, "P(R,R,R)"},
      {"(R+R)+R", [] { return (ComponentPtr(R(1)) + R(2)) + R(3); }, "S(R,R,R)"},
      {"atomic group kept", [] { return (*(ComponentPtr(R(1)) | R(2)))(true) | R(3); }, "P(P(R,R),R)"},
      {"series flattening off", [] { return series(std::vector<ComponentPtr>{series({R(1), R(2)}), R(3)}); },
       "S(S(R,R),R)"},
      {"two plain groups in parallel", [] { return parallel({ComponentPtr(series({R(1)})), series({R(2)})}); },
       "P(S(R),S(R))"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace puts the case name into a failure message.
    SCOPED_TRACE(c.what);
    ComponentPtr g = c.build();
    EXPECT_EQ(shape(g), c.shape);
    // No child stays atomic after a join.
    for (const ComponentPtr& k : std::static_pointer_cast<CircuitGroup>(g)->children()) EXPECT_FALSE(k->is_atomic());
  }

  // Copies are distinct objects equal to the original; + keeps the operands themselves.
  auto r = R(1);
  auto three = ComponentPtr(r) * 3;
  auto kids = three->children();
  EXPECT_NE(kids[0].get(), kids[1].get());
  // Even the first child is a copy, so the repeat does not put the original r into the new group
  // as that child.
  EXPECT_NE(kids[0].get(), r.get());
  EXPECT_TRUE(kids[0]->equals(*r));
  auto a = R(1), b = R(2);
  auto ab = ComponentPtr(a) + b;
  EXPECT_EQ(ab->children()[0].get(), a.get());
  // Because + puts a itself into the group, a now has that group as its parent.
  EXPECT_EQ(a->parent().get(), ab.get());

  // The variable has to be a ComponentPtr: after *= it points to a group, which a pointer to
  // Resistor could not hold.
  ComponentPtr in_place = R(5);
  in_place *= 2;
  EXPECT_EQ(shape(in_place), "S(R,R)");

  // The call operation marks a copy atomic; flatten leaves atomic groups alone.
  auto grp = series({R(1), R(2)});
  auto atomic = (*grp)(true);
  EXPECT_TRUE(atomic->is_atomic());
  // The atomic group counts as one item and grp is opened into its two resistors, giving 1 + 2 =
  // 3. In the parallel call below, the series group is of the other kind and stays one item.
  EXPECT_EQ(flatten_connection({atomic, grp}, "series").size(), 3u);
  EXPECT_EQ(flatten_connection({grp}, "parallel").size(), 1u);
}

TEST_F(CircuitTest, JoinsRefuseWrongOperands) {
  Value r(ComponentPtr(R(1)));
  // The number 3 is spelled as a string here and is not converted. The next two calls show that +
  // refuses a number and that * refuses a second component. NaN has the right type but gives no
  // count, so it raises ValueError rather than TypeError.
  EXPECT_THROW(join_values(r, Value("3"), "*"), core::TypeError);
  EXPECT_THROW(join_values(r, Value(3), "+"), core::TypeError);
  EXPECT_THROW(join_values(r, r, "*"), core::TypeError);
  EXPECT_THROW(join_values(r, Value(std::nan("")), "*"), core::ValueError);
  // The number may also stand on the left; the two copies end up in one group.
  EXPECT_EQ(join_values(Value(2), r, "**").object_as<CircuitGroup>()->children().size(), 2u);
  // Through the object model.
  core::CallArgs args;
  args.positional.push_back(Value("3"));
  EXPECT_THROW(r.as_object()->call_method("__mul__", args), core::TypeError);
}

// The value -1 marks the two base classes that have no kind of their own. ForwardDiode and
// PhotonCouplingDiode share number 2 with Diode, whereas ReverseDiode and Intrinsic_Si_diode have
// their own.
TEST_F(CircuitTest, KindNumbers) {
  const std::vector<std::pair<const core::ClassInfo*, int>> cases = {
      {&CircuitComponent::static_class(), -1}, {&CircuitElement::static_class(), -1},
      {&CurrentSource::static_class(), 0},     {&Resistor::static_class(), 1},
      {&Diode::static_class(), 2},             {&ForwardDiode::static_class(), 2},
      {&PhotonCouplingDiode::static_class(), 2}, {&ReverseDiode::static_class(), 3},
      {&Intrinsic_Si_diode::static_class(), 4}, {&CircuitGroup::static_class(), 5},
  };
  for (auto [cls, n] : cases) EXPECT_EQ(cls->find_class_attribute("_type_number")->as_int(), n) << cls->qualname;
  EXPECT_EQ(R(1)->type_number(), 1);

  // Number 2 belongs to the diodes, so a new class that asks for it explicitly must be refused.
  // FAIL() is reached only if the call returns, and the exact message is part of the check.
  ArtifactClass dup = ArtifactClass::derived(CircuitElement::static_class(), "Dup", "Dup");
  try {
    declare_type_number(dup, 2);
    FAIL() << "a used kind number was accepted";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "_type_number 2 already used");
  }
  ArtifactClass sub_group = ArtifactClass::derived(CircuitGroup::static_class(), "m", "SubGroup");
  // Passing nullopt asks for no new number, and the class then shows that of its base: 5 below
  // CircuitGroup and -1 below CircuitElement.
  declare_type_number(sub_group, std::nullopt);
  EXPECT_EQ(sub_group.find_class_attribute("_type_number")->as_int(), 5);
  ArtifactClass sub_element = ArtifactClass::derived(CircuitElement::static_class(), "m", "SubElement");
  declare_type_number(sub_element, std::nullopt);
  EXPECT_EQ(sub_element.find_class_attribute("_type_number")->as_int(), -1);
}

TEST_F(CircuitTest, StructureSignatures) {
  // A structure holds class names, connections and nesting but no values, so resistors of 1 and 2
  // ohm match those of 3 and 4 ohm. Changing the connection or the class of one child makes it
  // differ.
  EXPECT_TRUE(series({R(1), R(2)})->structure() == series({R(3), R(4)})->structure());
  EXPECT_FALSE(series({R(1), R(2)})->structure() == parallel({R(1), R(2)})->structure());
  EXPECT_FALSE(series({R(1), R(2)})->structure() == series({R(1), D()})->structure());
  Value v = series({R(1)})->structure().to_value();
  // The form is a nested tuple of class name, connection and children. An element has None for its
  // connection and an empty tuple for its children.
  EXPECT_EQ(core::repr(v), "('CircuitGroup', 'series', (('Resistor', None, ()),))");
}

TEST_F(CircuitTest, IVTable) {
  auto r = R(1);
  EXPECT_FALSE(r->IV_table());
  r->set_IV_table(Value());
  EXPECT_FALSE(r->IV_table());
  // The table has two rows, voltages first and currents second. The flat data 0, 1, 2, 3 with
  // shape (2, 2) therefore reads as V = {0, 1} and I = {2, 3}.
  r->set_IV_table(Value(std::make_shared<core::NDArray>(std::vector<double>{0, 1, 2, 3}, core::NDArray::Shape{2, 2})));
  ASSERT_TRUE(r->IV_table());
  EXPECT_EQ(r->IV()->V.to_vector(), (std::vector<double>{0, 1}));
  EXPECT_EQ(r->IV()->I.to_vector(), (std::vector<double>{2, 3}));
  // The rejected forms are a 3 by 2 array, a one-dimensional array, a plain number and a list. All
  // of them give the same ValueError text.
  for (Value bad : {Value(std::make_shared<core::NDArray>(std::vector<double>(6, 0.0), core::NDArray::Shape{3, 2})),
                    Value(std::make_shared<core::NDArray>(std::vector<double>{1, 2})), Value(1.0),
                    Value(core::make_list({Value(1), Value(2)}))}) {
    try {
      r->set_IV_table(bad);
      FAIL() << "accepted " << core::repr(bad);
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "IV_table must be shape (2, N)");
    }
    // A refused table must leave the earlier curve in place, so the shape has to be checked before
    // anything is stored.
    EXPECT_EQ(r->IV()->V.to_vector(), (std::vector<double>{0, 1}));
  }
}

TEST_F(CircuitTest, NullIVClearsAncestorsAndDropsTheRootsHeap) {
  circuit_test::install_fake_heap();
  auto r1 = R(1), r2 = R(2);
  auto d = D();
  auto inner = parallel({ComponentPtr(r1), d});
  auto root = series({ComponentPtr(inner), r2});
  // Each node gets a curve by hand, so that a later missing curve can only mean that it was
  // cleared. build_IV then gives the root the heap that the change has to drop.
  for (ComponentPtr c : {ComponentPtr(r1), ComponentPtr(r2), ComponentPtr(d), ComponentPtr(inner), ComponentPtr(root)})
    c->set_IV({0, 1}, {0, 1});
  root->build_IV();
  ASSERT_TRUE(root->job_heap());

  // The change travels upward only: r1, inner and root lose their curves, while the siblings d and
  // r2 keep theirs, as these do not depend on r1.
  r1->set_cond(3);
  EXPECT_FALSE(r1->IV());
  EXPECT_FALSE(inner->IV());
  EXPECT_FALSE(root->IV());
  EXPECT_FALSE(root->job_heap());
  EXPECT_TRUE(d->IV());
  EXPECT_TRUE(r2->IV());

  // null_all_IV clears a subtree and leaves ancestors alone.
  for (ComponentPtr c : {ComponentPtr(r1), ComponentPtr(inner), ComponentPtr(root)}) c->set_IV({0, 1}, {0, 1});
  inner->null_all_IV();
  EXPECT_FALSE(d->IV());
  EXPECT_FALSE(r1->IV());
  EXPECT_TRUE(root->IV());
}

TEST_F(CircuitTest, BuildIVRetriesWidenTheDiodes) {
  struct Case {
    int failures;
    bool succeeds;
    double factor;
    int runs;
  };
  // Each widening multiplies the diode limits by 10, and one comes between two runs. Two failures
  // therefore take three runs and give a factor of 10 * 10 = 100. With six failures there are six
  // runs with five widenings between them, 1e5 in all, and then the error goes to the caller.
  for (Case c : {Case{0, true, 1, 1}, Case{2, true, 100, 3}, Case{6, false, 1e5, 6}}) {
    SCOPED_TRACE(c.failures);
    auto& log = circuit_test::install_fake_heap();
    log.failures = c.failures;
    // This diode sits one level down in a parallel group and the other directly under the root, so
    // the widening must reach the whole tree and not just the first level.
    auto d1 = D(1e-12, 1, 0, 0.3);
    auto d2 = Drev();  // reads the default limit 0.2
    auto root = series({ComponentPtr(parallel({ComponentPtr(d1), R(1)})), d2});
    if (c.succeeds)
      EXPECT_NO_THROW(root->build_IV());
    else
      EXPECT_THROW(root->build_IV(), core::RuntimeError);
    EXPECT_EQ(log.runs, c.runs);
    // Every try makes a new heap rather than running the failed one again.
    EXPECT_EQ(log.heaps_made, c.runs);
    EXPECT_NEAR(*d1->max_I(), 0.3 * c.factor, 1e-12 * c.factor);
    EXPECT_NEAR(*d2->max_I(), 0.2 * c.factor, 1e-12 * c.factor);
    // The heap stays on the root after the last failure as well as after a success.
    EXPECT_TRUE(root->job_heap());
  }
  // A lone element has no diodes to widen: one run, then the failure.
  auto& log = circuit_test::install_fake_heap();
  log.failures = 1;
  auto lone = D();
  EXPECT_THROW(lone->build_IV(), core::RuntimeError);
  EXPECT_EQ(log.runs, 1);
}

TEST_F(CircuitTest, RefineAndUncertaintyNeedAHeap) {
  auto& log = circuit_test::install_fake_heap();
  auto g = series({R(1)});
  // Without a heap both calls return quietly and reach no solver function. Refining needs an
  // operating point too, so the call right after build_IV still does nothing.
  g->refine_IV();
  g->calc_uncertainty();
  EXPECT_EQ(log.refines + log.uncertainties, 0);
  g->build_IV();
  g->refine_IV();  // no operating point yet
  EXPECT_EQ(log.refines, 0);
  g->set_solver_operating_point(OperatingPoint{0.1, 0.1});
  g->refine_IV();
  g->calc_uncertainty();
  EXPECT_EQ(log.refines, 1);
  EXPECT_EQ(log.uncertainties, 1);
  EXPECT_TRUE(g->refined_IV());
}

TEST_F(CircuitTest, CopyValuesTakesCriticalFieldsShared) {
  auto a = R(1), b = R(4);
  a->copy_values(*b);
  // The copied field is the conductance, 1 / 4 = 0.25, not the resistance.
  EXPECT_DOUBLE_EQ(a->cond(), 0.25);
  auto g1 = series({R(1)}), g2 = parallel({R(2), R(3)});
  g1->copy_values(*g2);
  EXPECT_EQ(g1->connection(), "parallel");
  // The comparison is of list pointers: after copy_values both groups refer to one list of
  // children, not to two equal lists.
  EXPECT_EQ(g1->subgroups_list().get(), g2->subgroups_list().get());
}

TEST_F(CircuitTest, ObjectModelReachesFieldsAndMethods) {
  auto g = series({R(2), D()});
  EXPECT_EQ(g->get_attr("connection"), Value("series"));
  // Reading "children" by name hands out the group's own list object, not a copy of it.
  EXPECT_EQ(g->get_attr("children").as_list().get(), g->subgroups_list().get());
  EXPECT_EQ(g->get_attr("num_circuit_elements"), Value(2));
  EXPECT_TRUE(g->get_attr("IV_table").is_none());
  core::CallArgs args;
  args.keywords.set("type", Value("Resistor"));
  Value found = g->call_method("findElementType", args);
  EXPECT_EQ(found.as_list()->items.size(), 1u);
  const auto& fns = circuit_model_functions();
  core::CallArgs rargs;
  rargs.positional.push_back(Value(4));
  // The function called by name takes a resistance just as the C++ helper does, so an argument of
  // 4 gives a conductance of 0.25.
  Value r = (*fns.find("R"))->call(rargs);
  EXPECT_DOUBLE_EQ(r.object_as<Resistor>()->cond(), 0.25);
  core::CallArgs sargs;
  sargs.positional.push_back(Value(core::make_list({r, Value(ComponentPtr(R(1)))})));
  Value s = (*fns.find("series"))->call(sargs);
  EXPECT_EQ(s.object_as<CircuitGroup>()->children().size(), 2u);
}

// ------------------------------------------------------------------ saved circuits

TEST_F(CircuitTest, SeriesOfOneResistorDumpsToTheSavedForm) {
  auto g = series({R(2)});
  const std::string path = std::string(LUMIVAR_BUILD_DIR) + "/circuit_series_R2.json";
  EXPECT_EQ(g->dump(path), path);
  const std::string expected = read_file(std::string(LUMIVAR_TEST_DATA) + "/circuit/series_R2.json");
  // The files are compared as text, so field order, number format and white space count as well as
  // the values.
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(CircuitTest, DumpedCircuitsLoadBackEqualWithParents) {
  auto d = D(2e-13, 1.2, 0, 0.5, "defect");
  // Changing the temperature moves VT and I0 away from their starting values. A load that
  // recomputed defaults instead of reading the stored fields would then be noticed.
  d->changeTemperature(40);  // VT and I0 of 40 degrees
  auto cs = IL(0.04, 1.0, 25, 0.001);
  auto si = Dintrinsic_Si(0.016, "p", 2e15);
  auto root = series({ComponentPtr(parallel({ComponentPtr(cs), d, D2(1e-9), si, Dpc(1e-16)})), Drev(1e-12, 1, 10), R(0.5)});
  root->aux()->set("error", 0.1);
  const std::string path = std::string(LUMIVAR_BUILD_DIR) + "/circuit_roundtrip.json";
  root->dump(path);
  auto loaded = Artifact::load(path).object_as<CircuitGroup>();
  ASSERT_TRUE(loaded);
  // Equality is asked from both sides, so a field known to only one of the two trees cannot slip
  // through a one-sided comparison.
  EXPECT_TRUE(loaded->equals(*root));
  EXPECT_TRUE(root->equals(*loaded));
  // Five elements in the parallel group plus the reverse diode and the resistor make 7. The depth
  // of 3 counts the root, the parallel group and its elements.
  EXPECT_EQ(loaded->num_circuit_elements(), 7);
  EXPECT_EQ(loaded->circuit_depth(), 3);
  // The parent links are walked at every level, since a group that restored only its direct
  // children would leave deeper links wrong. The lambda calls itself, so it is held in a
  // std::function captured by reference.
  std::function<void(const GroupPtr&)> check = [&](const GroupPtr& g) {
    for (const ComponentPtr& c : g->children()) {
      EXPECT_EQ(c->parent().get(), g.get());
      if (auto sub = std::dynamic_pointer_cast<CircuitGroup>(c)) check(sub);
    }
  };
  check(loaded);
  EXPECT_FALSE(loaded->parent());

  // A diode that changed temperature keeps its VT through a copy, so both give one curve.
  auto copy = std::static_pointer_cast<ForwardDiode>(d->clone_component());
  EXPECT_DOUBLE_EQ(copy->VT(), d->VT());
  EXPECT_DOUBLE_EQ(copy->calc_I(0.6), d->calc_I(0.6));
  EXPECT_TRUE(copy->equals(*d));
  auto loaded_d = std::static_pointer_cast<ForwardDiode>(
      std::static_pointer_cast<CircuitGroup>(loaded->children()[0])->children()[1]);
  EXPECT_DOUBLE_EQ(loaded_d->VT(), d->VT());

  // A saved diode without VT gets the thermal voltage of refT.
  auto bare = D(1e-12);
  bare->fields().erase("VT");
  // A temperature other than 25 is used so that a VT simply filled in for 25 degrees would not
  // pass.
  bare->fields().set("refT", Value(35));
  auto restored = std::static_pointer_cast<Diode>(bare->clone_component());
  EXPECT_DOUBLE_EQ(restored->VT(), get_VT(35));
}

TEST_F(CircuitTest, CopiesHoldNoCachedResults) {
  circuit_test::install_fake_heap();
  auto g = series({R(1), R(2)});
  g->set_IV({0, 1}, {0, 1});
  g->build_IV();
  g->set_solver_operating_point(OperatingPoint{0.5, 0.5});
  auto c = g->clone_component();
  EXPECT_FALSE(c->IV());
  EXPECT_FALSE(c->job_heap());
  EXPECT_FALSE(c->operating_point());
  // The call operator makes its copy under the same rule, so an atomic copy does not share the
  // heap of its original.
  auto atomic = (*g)(true);
  EXPECT_FALSE(atomic->job_heap());
}

// ------------------------------------------------------------------ module load (fresh processes)

TEST(CircuitModelLoad, BrannocFailureBecomesTheImportError) {
  // The loader is replaced by one that throws, which makes the load fail in a controlled way. The
  // load must turn this RuntimeError into an ImportError and keep the first error nested inside
  // it.
  set_brannoc_loader([](SettingsHost&) { throw core::RuntimeError("libtarvik.so: cannot open shared object file"); });
  try {
    load_circuit_model(circuit_test::kParamDir);
    FAIL() << "the load succeeded";
  } catch (const core::ImportError& e) {
    const std::string msg = e.what();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with this line.
    EXPECT_EQ(msg.rfind("Failed to import the compiled extension 'Quarnel.brannoc'.\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("install"), std::string::npos);
    try {
      // If nothing is nested this call simply returns, and the FAIL() after it reports the lost
      // cause.
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const core::RuntimeError& cause) {
      EXPECT_STREQ(cause.what(), "libtarvik.so: cannot open shared object file");
    }
  }
  // A later load tries again.
  circuit_test::load_module();
  EXPECT_NO_THROW(R(1));
}

TEST(CircuitModelLoad, MissingSolverSettings) {
  // This loader succeeds but hands over no settings, so the failure comes from the load step
  // itself and is a TypeError, not an ImportError.
  set_brannoc_loader([](SettingsHost&) {});
  try {
    load_circuit_model(circuit_test::kParamDir);
    FAIL() << "the load succeeded";
  } catch (const core::TypeError& e) {
    EXPECT_STREQ(e.what(), "Cannot load solver_env_variables");
  }
}

TEST(CircuitModelLoad, SettingsReachTheClasses) {
  circuit_test::load_module(50, 500, 0.35);
  // The last argument of load_module turns up as the limit of a diode made without one. A resistor
  // has no limit, so its optional stays empty.
  EXPECT_DOUBLE_EQ(*D()->max_I(), 0.35);
  EXPECT_FALSE(R(1)->max_I());
  EXPECT_TRUE(find_artifact_class("Quarnel.circuit_model", "Intrinsic_Si_diode"));
  EXPECT_EQ(Intrinsic_Si_diode::bandgap_narrowing_RT().size(), 8u);
}
