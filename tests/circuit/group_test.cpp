// Circuit groups: the compile step, operating points, edits, searches, layout.
#include <gtest/gtest.h>

#include <cmath>

#include "circuit_fixture.hpp"
#include "Quarnel/circuit_model_internal.hpp"

using namespace quarnel;
using circuit_test::CircuitTest;
using core::Value;

namespace {

// A stand-in for the device cell: kind number 6, an area, per-area children and
// the derived list of its photon-coupling diodes.
class TestCell : public CircuitGroup {
 public:
  // The class record is built once, on first use, and shared by all cells. make_blank supplies an
  // empty object through the private constructor. The diode list is kept out of saved data because
  // it can be rebuilt from the children. Kind number 6 is the first above the built-in 0 to 5.
  static ArtifactClass& static_class() {
    static ArtifactClass cls = [] {
      ArtifactClass c = ArtifactClass::derived(CircuitGroup::static_class(), "tests.circuit", "TestCell");
      c.make_blank = [] { return std::shared_ptr<TestCell>(new TestCell()); };
      c.policy.dont_serialize.push_back("photon_coupling_diodes");
      declare_type_number(c, 6);
      return c;
    }();
    return cls;
  }
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<TestCell> create(std::vector<ComponentPtr> kids, const char* connection, double area) {
    auto c = std::shared_ptr<TestCell>(new TestCell());
    c->init_group(std::move(kids), connection, Value(), Value(), 0, 1, 1, Value());
    c->fields().set("area", area);
    // The list is rebuilt last, because it is found by searching the children that init_group has
    // just put in place.
    c->rebuild_derived_lists();
    return c;
  }
  void rebuild_derived_lists() override {
    // A new list is filled and then replaces the stored one, so diodes that have left the tree do
    // not linger in it.
    auto l = core::make_list();
    for (const auto& d : findElementType(PhotonCouplingDiode::static_class())) l->items.emplace_back(d);
    fields().set("photon_coupling_diodes", l);
  }

 private:
  TestCell() = default;
};

// A reverse diode without a current limit of its own (as a bypass diode has).
class NoLimitDiode : public ReverseDiode {
 public:
  static ArtifactClass& static_class() {
    static ArtifactClass cls = [] {
      ArtifactClass c = ArtifactClass::derived(ReverseDiode::static_class(), "tests.circuit", "NoLimitDiode");
      c.make_blank = [] { return std::shared_ptr<NoLimitDiode>(new NoLimitDiode()); };
      // The empty class attribute hides the default limit inherited from the other diodes, so
      // max_I() has no value until something gives this object one.
      c.class_attributes.set("max_I", Value());
      // With nullopt the class keeps the kind number of ReverseDiode and the solver kind stays
      // that of a reverse diode.
      declare_type_number(c, std::nullopt);
      return c;
    }();
    return cls;
  }
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<NoLimitDiode> create() {
    auto d = std::shared_ptr<NoLimitDiode>(new NoLimitDiode());
    d->init_diode(1e-15, 1, 0, Value(), Value(), 25);
    return d;
  }

 private:
  NoLimitDiode() = default;
};

std::vector<ComponentPtr> resistors(int n) {
  std::vector<ComponentPtr> out;
  // Every entry is a new object, since a component has a single parent link and cannot stand in a
  // group twice.
  for (int i = 0; i < n; ++i) out.push_back(R(1));
  return out;
}

void set_curve(const ComponentPtr& c, std::vector<double> V, std::vector<double> I) {
  c->set_IV(std::move(V), std::move(I));
}

}  // namespace

TEST_F(CircuitTest, CompileDerivedFields) {
  struct Case {
    const char* what;
    std::function<GroupPtr()> make;
    std::int64_t elements;
    std::int64_t depth;
    std::optional<double> max_I;
    std::optional<std::int64_t> max_num_points;
    std::array<double, 2> diagram;
  };
  auto diodes = [] { return ComponentPtr(parallel({ComponentPtr(D(1e-12, 1, 0, 0.2)), D(1e-12, 1, 0, 0.2)})); };
  // The limit of a group adds up those of its diodes, 0.2 + 0.2 = 0.4, and stays empty if there
  // are only resistors. An empty group has depth 1, and each level below adds one. A point limit
  // appears at 51 elements, 70 * 51 = 3570, but not at 50. Side by side, 50 elements span 49 * 1.5
  // = 73.5 in the diagram.
  const std::vector<Case> cases = {
      {"series of R and a diode pair", [&] { return series({ComponentPtr(R(1)), diodes()}); }, 3, 3, 0.4, {}, {1.5, 2.0}},
      {"parallel of R and a diode pair", [&] { return parallel({ComponentPtr(R(1)), diodes()}); }, 3, 3, 0.4, {}, {3.0, 1.2}},
      {"two elements in series", [] { return series({R(1), R(2)}); }, 2, 2, {}, {}, {0.0, 1.8}},
      {"two elements in parallel", [] { return parallel({R(1), R(2)}); }, 2, 2, {}, {}, {1.5, 1.0}},
      {"empty group", [] { return series(std::vector<ComponentPtr>{}); }, 0, 1, {}, {}, {0.0, 0.0}},
      {"50 elements", [] { return parallel(resistors(50)); }, 50, 2, {}, {}, {73.5, 1.0}},
      {"51 elements", [] { return parallel(resistors(51)); }, 51, 2, {}, 3570, {75.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupPtr g = c.make();
    EXPECT_EQ(g->num_circuit_elements(), c.elements);
    EXPECT_EQ(g->size(), static_cast<std::size_t>(c.elements));
    EXPECT_EQ(g->circuit_depth(), c.depth);
    // Whole optionals are compared, so a limit that is present where none is expected also fails.
    EXPECT_EQ(g->max_I(), c.max_I);
    EXPECT_EQ(g->max_num_points(), c.max_num_points);
    auto e = g->get_attr("circuit_diagram_extent").as_list()->items;
    EXPECT_NEAR(e[0].as_double(), c.diagram[0], 1e-12);
    EXPECT_NEAR(e[1].as_double(), c.diagram[1], 1e-12);
    for (const ComponentPtr& k : g->children()) EXPECT_EQ(k->parent().get(), g.get());
  }
  // A diode without a limit takes the largest of its siblings.
  auto bypass = NoLimitDiode::create();
  EXPECT_FALSE(bypass->max_I());
  auto g = parallel({ComponentPtr(bypass), D(1e-12, 1, 0, 0.3)});
  // Joining the group writes the sibling's limit into the bypass diode itself. The group's own
  // limit stays 0.3, so the borrowed value is not added a second time.
  EXPECT_DOUBLE_EQ(*bypass->max_I(), 0.3);
  EXPECT_DOUBLE_EQ(*g->max_I(), 0.3);
}

TEST_F(CircuitTest, TilingAndExtents) {
  std::vector<ComponentPtr> tiles;
  for (int i = 0; i < 5; ++i) {
    auto t = series({R(1)});
    t->fields().set("extent", Value(core::make_list({Value(2.0), Value(1.0)})));
    tiles.push_back(t);
  }
  // Five tiles in two columns need three rows. The last argument makes the path turn back: the
  // second column starts at the top, y = 2, runs down to y = 1, and its tiles are rotated by 180
  // degrees.
  tile_elements(tiles, std::nullopt, 2, 0.0, 0.0, true);
  const std::vector<std::array<double, 3>> expected = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {2, 2, 180}, {2, 1, 180}};
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto loc = circuit_detail::pair_field(*tiles[i], "location");
    EXPECT_DOUBLE_EQ((*loc)[0], expected[i][0]) << i;
    EXPECT_DOUBLE_EQ((*loc)[1], expected[i][1]) << i;
    EXPECT_DOUBLE_EQ(tiles[i]->number("rotation"), expected[i][2]) << i;
  }
  // The group built from them is centred: extent 4 x 3 around the origin.
  auto e = get_extent(tiles, true);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ((*e)[0], 4.0);
  EXPECT_DOUBLE_EQ((*e)[1], 3.0);
  EXPECT_DOUBLE_EQ((*circuit_detail::pair_field(*tiles[0], "location"))[0], -1.0);
  EXPECT_DOUBLE_EQ((*circuit_detail::pair_field(*tiles[0], "location"))[1], -1.0);
  // A resistor has no extent field, so there is no outline to measure and the result is empty.
  EXPECT_FALSE(get_extent({R(1)}));

  // connect tiles outlined items: a series join puts them in one row.
  auto row = series(tiles);
  // Five tiles, each 2 wide and 1 high, give a row of 10 by 1.
  EXPECT_DOUBLE_EQ((*circuit_detail::pair_field(*row, "extent"))[0], 10.0);
  EXPECT_DOUBLE_EQ((*circuit_detail::pair_field(*row, "extent"))[1], 1.0);
  // The vector holds the same objects as tiles, so the mirroring is visible through tiles[1].
  auto two = std::vector<ComponentPtr>{tiles[0], tiles[1]};
  tile_elements(two, std::nullopt, 2, 0, 0, false, true);
  EXPECT_DOUBLE_EQ(tiles[1]->number("x_mirror"), -1);
  auto group = parallel({tiles[2], tiles[3]});
  // Two rows of tiles of height 1 give the group a height of 2.
  group->tile_subgroups(2, std::nullopt);
  EXPECT_DOUBLE_EQ((*circuit_detail::pair_field(*group, "extent"))[1], 2.0);
}

TEST_F(CircuitTest, RecursiveOperatingPointsOnSeriesAndParallelGroups) {
  auto& log = circuit_test::install_fake_heap();
  auto r1 = R(1), r2 = R(0.5);  // conductances 1 and 2
  auto s = series({ComponentPtr(r1), r2});
  // The callback takes the place of the solver's results and writes matching curves for the
  // elements and the group. It refers to the components by name, so it has to be replaced before
  // the next circuit is solved.
  log.on_success = [&](SolverNode&) {
    set_curve(r1, {-1, 1}, {-1, 1});
    set_curve(r2, {-0.5, 0.5}, {-1, 1});
    set_curve(s, {-1.5, 1.5}, {-1, 1});
  };
  // The group's curve reaches 1 A at 1.5 V, so 0.75 V means 0.5 A. Children in series share that
  // current and read their voltages from their own curves: 0.5 V and 0.25 V, together 0.75 V
  // again.
  s->set_operating_point(0.75, std::nullopt);
  EXPECT_DOUBLE_EQ(*s->operating_point()->I, 0.5);
  EXPECT_DOUBLE_EQ(*r1->operating_point()->V, 0.5);
  EXPECT_DOUBLE_EQ(*r2->operating_point()->V, 0.25);

  auto p1 = R(1), p2 = R(0.5);
  auto p = parallel({ComponentPtr(p1), p2});
  log.on_success = [&](SolverNode&) {
    set_curve(p1, {-1, 1}, {-1, 1});
    set_curve(p2, {-1, 1}, {-2, 2});
    set_curve(p, {-1, 1}, {-3, 3});
  };
  // Here a current is given: 1.5 A on a curve with 3 A at 1 V means 0.5 V. Parallel children share
  // the voltage and carry 0.5 A and 1.0 A, which add up to 1.5 A.
  p->set_operating_point(std::nullopt, 1.5);
  EXPECT_DOUBLE_EQ(*p->operating_point()->V, 0.5);
  EXPECT_DOUBLE_EQ(*p1->operating_point()->I, 0.5);
  EXPECT_DOUBLE_EQ(*p2->operating_point()->I, 1.0);
  // The points were assigned by walking the tree, so the heap's own assignment was not called.
  EXPECT_EQ(log.set_operating_points, 0);

  // shallow: only the group itself, refinement or not.
  auto q1 = R(1);
  auto q = series({q1});
  log.on_success = [&](SolverNode&) {
    set_curve(q1, {-1, 1}, {-1, 1});
    set_curve(q, {-1, 1}, {-1, 1});
  };
  // The third argument asks for refinement and the fourth for a shallow call. A shallow call
  // leaves the children without points and skips the refinement, although it was asked for.
  q->set_operating_point(0.5, std::nullopt, true, true);
  EXPECT_TRUE(q->operating_point());
  EXPECT_FALSE(q1->operating_point());
  EXPECT_EQ(log.refines, 0);
  q->set_operating_point(0.5, std::nullopt, true);
  EXPECT_TRUE(q1->operating_point());
  EXPECT_EQ(log.refines, 1);
  EXPECT_TRUE(q->refined_IV());

  // Exactly one of voltage and current has to be given; both together and neither are refused.
  for (auto [V, I] : {std::pair<std::optional<double>, std::optional<double>>{0.1, 0.1}, {std::nullopt, std::nullopt}})
    EXPECT_THROW(q->set_operating_point(V, I), core::ValueError);
}

TEST_F(CircuitTest, CellAreaDivisionAndPhotonCoupling) {
  auto& log = circuit_test::install_fake_heap();
  // Cell area rule: the current handed into a cell of area 2 is halved for its children.
  auto rc = R(1);
  auto cell = TestCell::create({rc}, "series", 2.0);
  auto root = series({cell});
  log.on_success = [&](SolverNode&) {
    set_curve(rc, {-1, 1}, {-1, 1});
    set_curve(cell, {-1, 1}, {-2, 2});
    set_curve(root, {-1, 1}, {-2, 2});
  };
  // The cell gets the full 1.0 A and its curve, 2 A at 1 V, puts it at 0.5 V. Its child works per
  // unit area and so gets 1.0 / 2 = 0.5 A, which its own curve also places at 0.5 V.
  root->set_operating_point(std::nullopt, 1.0);
  EXPECT_DOUBLE_EQ(*cell->operating_point()->I, 1.0);
  EXPECT_DOUBLE_EQ(*cell->operating_point()->V, 0.5);
  EXPECT_DOUBLE_EQ(*rc->operating_point()->I, 0.5);
  EXPECT_DOUBLE_EQ(*rc->operating_point()->V, 0.5);

  // Coupling: the light of the top cell's coupling diode raises the current asked
  // of the cell before it by the diode's current times the top cell's area.
  auto r_bottom = R(1), r_top = R(1);
  auto pc = Dpc(1e-6);
  auto bottom = TestCell::create({r_bottom}, "series", 1.0);
  auto top = TestCell::create({ComponentPtr(r_top), pc}, "parallel", 2.0);
  auto tandem = series({ComponentPtr(bottom), top});
  log.on_success = [&](SolverNode&) {
    set_curve(r_bottom, {-1, 1}, {-1, 1});
    set_curve(r_top, {-1, 1}, {-1, 1});
    set_curve(pc, {-1, 1}, {-1, 1});
    set_curve(bottom, {-1, 1}, {-1, 1});
    set_curve(top, {-1, 1}, {-2, 2});
    set_curve(tandem, {-2, 2}, {-1, 1});
  };
  // The tandem curve gives 0.5 A at 1 V, and the top cell's curve gives 0.25 V for that current.
  // The top cell's voltage has to be known before the bottom cell's current can be, because the
  // coupled light depends on it.
  tandem->set_operating_point(1.0, std::nullopt);
  const double I = 0.5;
  EXPECT_DOUBLE_EQ(*top->operating_point()->I, I);
  EXPECT_DOUBLE_EQ(*top->operating_point()->V, 0.25);
  const double I_pc = pc->calc_I(0.25);
  // The diode's current comes from its own law at 0.25 V. The curve written above would give 0.25
  // A instead.
  EXPECT_DOUBLE_EQ(*pc->operating_point()->I, I_pc);
  // This makes sure that the coupled current is large enough to matter; with a tiny one the two
  // checks below would hold even without coupling.
  EXPECT_GT(I_pc, 0.01);
  EXPECT_DOUBLE_EQ(*bottom->operating_point()->I, I + 2 * I_pc);
  // The bottom cell has area 1, so its child carries the same current as the cell.
  EXPECT_DOUBLE_EQ(*r_bottom->operating_point()->I, I + 2 * I_pc);
}

TEST_F(CircuitTest, RangeGuard) {
  auto& log = circuit_test::install_fake_heap();
  auto d = D(1e-12, 1, 0, 0.2);
  auto r = R(1);
  auto g = parallel({ComponentPtr(d), r});
  // The callback captures this flag by reference, so changing it later alters the curve ends of
  // the next solve without a new callback.
  bool extendable = false;
  log.on_success = [&](SolverNode&) {
    set_curve(d, {-1, 1}, {-1, 1});
    set_curve(r, {-1, 1}, {-1, 1});
    set_curve(g, {-1, 1}, {-2, 2});
    CurveEnds e;
    e.extrapolation_allowed = {false, extendable};
    g->set_curve_ends(e);
  };
  // Unreachable: five widenings, then an error naming the point.
  try {
    // The curve ends at 1 V and may not be extended there, so the diode limits are widened and the
    // curve is built again.
    g->set_operating_point(2.0, std::nullopt);
    FAIL() << "an unreachable point was accepted";
  } catch (const core::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("V = 2.0"), std::string::npos) << e.what();
  }
  // One heap for the first solve and one after each of the five widenings make 6. Each widening is
  // a factor of 10, so the diode limit ends at 0.2 * 1e5.
  EXPECT_EQ(log.heaps_made, 6);
  EXPECT_NEAR(*d->max_I(), 0.2e5, 1e-6);

  // A current below the curve is checked against the current axis.
  EXPECT_THROW(g->set_operating_point(std::nullopt, -3.0), core::RuntimeError);

  // An extendable end accepts the point; the recursive path assigns the last current.
  extendable = true;
  auto heaps = log.heaps_made;
  // The old curve still carries the closed end. Clearing it forces a new solve, in which the
  // callback writes the extendable one, and this costs exactly one more heap.
  g->null_all_IV();
  g->set_operating_point(2.0, std::nullopt);
  EXPECT_EQ(log.heaps_made, heaps + 1);
  EXPECT_DOUBLE_EQ(*g->operating_point()->I, 2.0);
}

TEST_F(CircuitTest, LargeTreesUseTheHeapPath) {
  auto& log = circuit_test::install_fake_heap();
  auto g = parallel(resistors(10000));
  // Only the group gets a curve here, as the children are not visited on this path.
  log.on_success = [&](SolverNode&) { g->set_IV({-1, 1}, {-1, 1}); };
  g->set_operating_point(0.5, std::nullopt);
  EXPECT_EQ(log.set_operating_points, 1);
  // The heap would hand the points to the children, but the fake one only counts the call, so they
  // stay without a point.
  EXPECT_FALSE(g->children()[0]->operating_point());
  // Photon-coupling diodes force the recursion.
  auto kids = resistors(9999);
  auto pc = Dpc();
  kids.push_back(pc);
  // The tree again has 10000 elements, 9999 resistors and one diode, so size alone would choose
  // the heap. The callback gives every child a curve because the recursion visits them.
  auto h = parallel(kids);
  log.on_success = [&](SolverNode&) {
    h->set_IV({-1, 1}, {-1, 1});
    for (const auto& k : h->children()) k->set_IV({-1, 1}, {-1, 1});
  };
  h->set_operating_point(0.5, std::nullopt);
  // The count is still 1 from the first circuit, which shows that the second did not go through
  // the heap.
  EXPECT_EQ(log.set_operating_points, 1);
  EXPECT_TRUE(pc->operating_point());
}

TEST_F(CircuitTest, RemoveElementOfTag) {
  circuit_test::install_fake_heap();
  auto defect_pc = Dpc(1e-14, 1, 0, Value(), "defect");
  auto defect_r = R(10, "defect");
  auto keep = D();
  // One tagged element sits directly in the cell and the other one level deeper, so the removal
  // has to search nested groups as well.
  auto cell = TestCell::create({ComponentPtr(keep), defect_pc, R(100), ComponentPtr(series({defect_r, R(1)}))},
                               "parallel", 2.0);
  auto root = series({cell});
  root->set_IV({0, 1}, {0, 1});
  root->build_IV();
  // The list must hold the diode beforehand, otherwise finding it empty later would prove nothing.
  ASSERT_EQ(cell->solver_photon_coupling_diodes().size(), 1u);
  const auto len = cell->size();

  root->removeElementOfTag(Value("defect"));
  EXPECT_EQ(cell->children().size(), 3u);
  // The nested series group loses its tagged resistor but stays in place with the one that
  // remains.
  EXPECT_EQ(std::static_pointer_cast<CircuitGroup>(cell->children()[2])->children().size(), 1u);
  EXPECT_TRUE(root->findElementType(PhotonCouplingDiode::static_class()).empty());
  EXPECT_TRUE(cell->solver_photon_coupling_diodes().empty());  // the derived list follows
  EXPECT_FALSE(defect_pc->parent());
  EXPECT_FALSE(defect_r->parent());
  EXPECT_FALSE(root->job_heap());
  EXPECT_EQ(cell->size(), len);  // derived counts are left as they were
  EXPECT_EQ(keep->parent().get(), cell.get());
}

TEST_F(CircuitTest, SearchesAndTemperature) {
  auto pc = Dpc();
  auto si = Dintrinsic_Si();
  auto inner_r = R(1);
  auto cell = TestCell::create({ComponentPtr(D1()), D2(), pc, si, inner_r}, "parallel", 1.0);
  cell->fields().set("name", Value("cell"));
  auto outer_r = R(2, "wire");
  auto module = series({ComponentPtr(cell), outer_r, IL(0.04)});

  // Searching by class also finds derived classes, so the coupling and intrinsic diodes count with
  // D1 and D2. Searching by name, as in the next line, matches the exact class name only and finds
  // two.
  EXPECT_EQ(module->findElementType(ForwardDiode::static_class()).size(), 4u);
  EXPECT_EQ(module->findElementType(std::string("ForwardDiode")).size(), 2u);
  EXPECT_EQ(module->findElementType(Resistor::static_class()).size(), 2u);
  // The second argument names a class that the search does not enter, so the resistor inside the
  // cell is left out and only the outer one is found.
  EXPECT_EQ(module->findElementType(Resistor::static_class(), &TestCell::static_class()).size(), 1u);
  EXPECT_EQ(module->findElementType(CircuitGroup::static_class()).size(), 1u);  // a match is not searched further
  EXPECT_EQ(find_subgroups_by_name(*module, Value("cell")).size(), 1u);
  auto tagged = find_subgroups_by_tag(*module, Value("wire"));
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].get(), outer_r.get());

  module->set_temperature(50);
  // The loop covers all diodes below the module, including those inside the cell, so the
  // temperature must have gone down through the nested group.
  for (const auto& d : module->find_elements<Diode>()) EXPECT_DOUBLE_EQ(d->VT(), get_VT(50));
  EXPECT_DOUBLE_EQ(module->find_elements<CurrentSource>()[0]->number("T"), 50);
}

TEST_F(CircuitTest, TextFormAndConversion) {
  auto g = series({ComponentPtr(parallel({R(2), D(1e-14)})), IL(0.042)});
  // A nested group is introduced by its index and followed by a blank line, while elements stand
  // on lines of their own without an index.
  EXPECT_EQ(*g->text(),
            "series connection:\n"
            "Subgroup 0:\n"
            "parallel connection:\nResistor: R = 2.000 ohm\nForward Diode: I0 = 1e-14A, n = 1\n\n"
            "Current Source: IL = 0.0420 A\n");
  auto big = parallel(resistors(2001));
  // The capture has to start before text() is called, because the message is printed during the
  // call and the result itself is empty.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(big->text());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "There are too many elements to draw (2001).  I give up!\n");

  try {
    // CircuitGroup offers no from_circuitgroup, so there is nothing to call even though the object
    // already has that type.
    g->as_type(CircuitGroup::static_class());
    FAIL();
  } catch (const core::TypeError& e) {
    EXPECT_STREQ(e.what(), "CircuitGroup does not support conversion");
  }
  EXPECT_THROW(g->as_type(Artifact::static_class()), core::TypeError);
  // A class offering from_circuitgroup converts.
  TestCell::static_class().class_attributes.set(
      "from_circuitgroup",
      std::make_shared<core::Function>(
          "from_circuitgroup", core::Signature{{core::Param{"group", std::nullopt}}, true}, [](core::BoundArgs& a) {
            // The group arrives as the first argument. The area is not a declared parameter, so it
            // comes through the extra keywords that the signature allows, and 1.0 is used if it
            // was not given.
            auto grp = a[0].object_as<CircuitGroup>();
            const Value* area = a.extra_keywords.find("area");
            return Value(TestCell::create(grp->children(), "series", area ? area->as_double() : 1.0));
          }));
  core::OrderedMap<Value> opts;
  opts.set("area", 3.0);
  auto cell = g->as_type(TestCell::static_class(), opts).object_as<TestCell>();
  ASSERT_TRUE(cell);
  // The option reaches the new cell as its area field, which is where the solver reads it from.
  EXPECT_DOUBLE_EQ(*cell->solver_area(), 3.0);
  EXPECT_EQ(cell->children().size(), 2u);
}
