// Devices: per-area and total accessors of cells, modules, tandem cells, the
// compile steps after copying and loading, and the object model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "Quarnel/device.hpp"
#include "device_fixture.hpp"

using namespace quarnel;
using core::Value;
using device_test::DeviceTest;
using device_test::standard_cell;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The process id in the directory name keeps test processes that run side by side from overwriting
// each other's files. Within one process the same name gives the same path, so tests must pick
// distinct names.
std::string temp_path(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("device_test_" + std::to_string(::getpid()));
  // An existing directory is no error here, so the helper can be called once per file.
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// Fetches child i as a T. An index past the end throws from at(). A child of another type records
// a failure but does not stop the test, and the caller then gets a null pointer it must not
// dereference.
template <class T>
std::shared_ptr<T> child(const GroupPtr& g, std::size_t i) {
  auto c = std::dynamic_pointer_cast<T>(g->children().at(i));
  EXPECT_TRUE(c) << "child " << i << " of a " << g->class_info().qualname;
  return c;
}

// Every node of the tree points back to the group that holds it.
void expect_parents(const GroupPtr& g) {
  // Checks the direct children, then descends into those that are groups themselves. Cells and
  // modules are groups too, so their elements are covered; a plain element ends the recursion.
  for (const ComponentPtr& c : g->children()) {
    EXPECT_EQ(c->parent().get(), g.get()) << c->class_info().qualname << " under " << g->class_info().qualname;
    if (auto sub = std::dynamic_pointer_cast<CircuitGroup>(c)) expect_parents(sub);
  }
}

// Copies x and y out of the array attribute, so that two locations can be compared by value with
// EXPECT_EQ.
std::vector<double> location(const CircuitComponent& c) {
  const auto& a = *c.get_attr("location").as_array();
  return {a.get_double(0), a.get_double(1)};
}

// True when `node` is `root` or lies in its tree.
bool in_tree(const CircuitComponent* node, const CircuitComponent& root) {
  // Climbs the parent links instead of searching downwards, so it also relies on those links being
  // right. A node without a parent ends the walk, and a null node gives false.
  for (const CircuitComponent* p = node; p; p = p->parent().get())
    if (p == &root) return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------------ cells

TEST_F(DeviceTest, SeriesResistanceAndShuntTotalsFollowTheArea) {
  // Area 2 cm2 and 0.5 ohm cm2: the total resistance is 0.5 / 2 = 0.25 ohm, the total conductance
  // 1 / 0.25 = 4, and the conductance per area 4 / 2 = 2.
  auto cell = standard_cell(2.0, 0.5);
  EXPECT_DOUBLE_EQ(cell->specific_Rs(), 0.5);
  EXPECT_DOUBLE_EQ(cell->Rs(), 0.25);
  EXPECT_DOUBLE_EQ(cell->Rs_cond(), 4);
  EXPECT_DOUBLE_EQ(cell->specific_Rs_cond(), 2);
  // set_Rs takes the total, while the resistor element stores conductance per area: 0.25 ohm * 2
  // cm2 = 0.5 ohm cm2, hence cond() 2.
  cell->set_Rs(0.25);
  EXPECT_DOUBLE_EQ(cell->series_resistor()->cond(), 2);
  EXPECT_DOUBLE_EQ(cell->Rs(), 0.25);
  // A total conductance of 8 spread over 2 cm2 is stored as 4 per cm2.
  cell->set_Rs_cond(8);
  EXPECT_DOUBLE_EQ(cell->specific_Rs_cond(), 4);
  cell->set_specific_Rs(1);
  EXPECT_DOUBLE_EQ(cell->Rs(), 0.5);

  // The shunt follows the same rule: resistances are multiplied by the area to become specific
  // (1000 * 2 = 2000), conductances divided by it (0.01 / 2 = 0.005).
  cell->set_shunt_res(1000);
  EXPECT_DOUBLE_EQ(cell->shunt_res(), 1000);
  EXPECT_DOUBLE_EQ(cell->specific_shunt_res(), 2000);
  EXPECT_DOUBLE_EQ(cell->shunt_cond(), 1e-3);
  cell->set_shunt_cond(0.01);
  EXPECT_DOUBLE_EQ(cell->specific_shunt_cond(), 0.005);
  // A shunt that conducts nothing is an infinite resistance, not a division by zero.
  cell->set_specific_shunt_cond(0);
  EXPECT_EQ(cell->specific_shunt_res(), kInf);
  EXPECT_EQ(cell->shunt_res(), kInf);
  // The reverse case is not mapped to infinity: a resistance of zero has no finite conductance to
  // store, so the setter throws.
  EXPECT_THROW(cell->set_shunt_res(0), core::ZeroDivisionError);

  // Without a series resistor: infinite conductance, no resistance, setters do nothing.
  auto plain = standard_cell(2.0);
  EXPECT_FALSE(plain->series_resistor());
  // The cell acts as its own diode branch here, so callers can use diode_branch() without first
  // asking whether a series resistor exists.
  EXPECT_EQ(plain->diode_branch().get(), plain.get());
  EXPECT_EQ(plain->specific_Rs_cond(), kInf);
  EXPECT_EQ(plain->specific_Rs(), 0);
  EXPECT_EQ(plain->Rs(), 0);
  plain->set_Rs(1);
  EXPECT_EQ(plain->specific_Rs_cond(), kInf);
  // Still the six elements of the standard cell, so set_Rs has not added a resistor on the fly.
  EXPECT_EQ(plain->num_circuit_elements(), 6);
}

TEST_F(DeviceTest, LightAndSaturationCurrentsPerAreaAndTotal) {
  auto cell = standard_cell(2.0, 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(cell->JL(), 0.042);
  EXPECT_DOUBLE_EQ(cell->IL(), 0.084);
  // Totals are divided by the area on the way in: 0.1 A / 2 cm2 = 0.05 A/cm2.
  cell->set_IL(0.1);
  EXPECT_DOUBLE_EQ(cell->JL(), 0.05);
  // A negative light current is clamped to zero in the stored reference value, not kept with its
  // sign.
  cell->set_JL(-0.01);
  // Index 0 works on the cell itself because it was built without a series resistor; otherwise the
  // elements sit one level down, in the diode branch.
  auto source = child<CurrentSource>(cell, 0);
  EXPECT_EQ(source->number("refIL"), 0);
  EXPECT_EQ(cell->JL(), 0);
  // The reference illumination is stored, the cell's own illumination applied.
  cell->set_Suns(2);
  cell->set_JL(0.04, 0.5);
  EXPECT_DOUBLE_EQ(source->number("refSuns"), 0.5);
  // 0.04 A/cm2 measured at 0.5 suns is 0.08 at one sun, and so 0.16 at the cell's 2 suns.
  EXPECT_DOUBLE_EQ(cell->JL(), 2 * 0.04 / 0.5);
  EXPECT_DOUBLE_EQ(cell->Suns(), 2);

  EXPECT_DOUBLE_EQ(cell->J01(), 1e-14);
  EXPECT_DOUBLE_EQ(cell->J02(), 2e-9);
  EXPECT_DOUBLE_EQ(cell->I02(), 4e-9);
  EXPECT_DOUBLE_EQ(cell->PC_J01(), 1e-15);
  EXPECT_DOUBLE_EQ(cell->PC_I01(), 2e-15);
  // 6e-14 A over 2 cm2 gives 3e-14 A/cm2.
  cell->set_I01(6e-14);
  EXPECT_DOUBLE_EQ(cell->J01(), 3e-14);
  EXPECT_DOUBLE_EQ(cell->PC_J01(), 1e-15);  // coupling diodes are apart
  cell->set_PC_J01(5e-15);
  EXPECT_DOUBLE_EQ(cell->PC_J01(), 5e-15);
  EXPECT_DOUBLE_EQ(cell->J01(), 3e-14);
  // No diode of ideality 3: nothing changes.
  cell->set_J0(1e-13, 3);
  EXPECT_DOUBLE_EQ(cell->J01(), 3e-14);
  EXPECT_DOUBLE_EQ(cell->J02(), 2e-9);
  // The getter sums over the matching diodes, so an ideality that no diode has yields 0 and no
  // error.
  EXPECT_EQ(cell->J0(3), 0);

  // A reference at another temperature is rescaled to the cell's temperature.
  cell->set_J01(1e-14, 35);
  // Saturation current grows with temperature, so a value given for 35 degrees must come out
  // smaller at the cell's 25.
  EXPECT_LT(cell->J01(), 1e-14);
  cell->set_rev_breakdown_V(5);
  EXPECT_DOUBLE_EQ(child<ReverseDiode>(cell, 5)->V_shift(), 5);
}

// Elements tagged "defect" model local flaws. Setters must leave them alone, or adjusting the cell
// would wipe out the flaw, yet they carry current and so count in the sums.
TEST_F(DeviceTest, SettersSkipDefectElementsButSumsIncludeThem) {
  auto defect_d = D1(1e-13, std::nullopt, 0, Value(), "defect");
  auto defect_r = Resistor::create(0.5, "defect");
  // R takes a resistance, so R(1e4) conducts 1e-4, whereas the Resistor::create call above was
  // given the conductance 0.5 directly.
  auto cell = Cell::create({IL(0.04, 1.0, 25, 0.0, "defect"), IL(0.0), defect_d, D1(1e-14), defect_r, R(1e4)},
                           "parallel", 2);
  EXPECT_DOUBLE_EQ(cell->J01(), 1.1e-13);
  EXPECT_DOUBLE_EQ(cell->specific_shunt_cond(), 0.5 + 1e-4);
  // The new value goes to the untagged diode alone: 2e-14 plus the defect's 1e-13 makes the sum
  // 1.2e-13.
  cell->set_J01(2e-14);
  EXPECT_DOUBLE_EQ(defect_d->I0(), 1e-13);
  EXPECT_DOUBLE_EQ(cell->J01(), 1.2e-13);
  cell->set_specific_shunt_cond(1e-3);
  EXPECT_DOUBLE_EQ(defect_r->cond(), 0.5);
  // The untagged source, so far at 0, takes 0.01 and the defect source adds its 0.04.
  cell->set_JL(0.01);
  EXPECT_DOUBLE_EQ(cell->JL(), 0.05);

  // With the defects gone the sums equal exactly what the setters wrote, which also shows that the
  // accessors no longer count removed elements.
  cell->removeElementOfTag("defect");
  EXPECT_DOUBLE_EQ(cell->J01(), 2e-14);
  EXPECT_DOUBLE_EQ(cell->specific_shunt_cond(), 1e-3);
  // Without a reverse diode there is no breakdown voltage to set.
  EXPECT_THROW(cell->set_rev_breakdown_V(-5), core::ValueError);
}

TEST_F(DeviceTest, LayoutExtentComesFromTheShape) {
  // Corners at +-5 and +-2.5 span 10 x 5, the extent expected below and the area of 50 passed to
  // the cell.
  auto shape = core::make_list({Value(core::make_list({Value(-5), Value(-2.5)})),
                                Value(core::make_list({Value(5), Value(-2.5)})),
                                Value(core::make_list({Value(5), Value(2.5)})),
                                Value(core::make_list({Value(-5), Value(2.5)}))});
  auto cell = Cell::create({R(1)}, "parallel", 50, Value(), 0, shape);
  EXPECT_EQ(cell->get_attr("extent"), Value(core::make_list({Value(10.0), Value(5.0)})));
  // A cell without an outline gets a zero extent, so layout code can read the attribute without a
  // special case.
  auto bare = Cell::create({R(1)});
  EXPECT_EQ(bare->get_attr("extent"), Value(core::make_list({Value(0.0), Value(0.0)})));
  EXPECT_TRUE(bare->shape().is_none());

  // An area of zero is refused, as the per-area accessors divide by it.
  EXPECT_THROW(Cell::create({R(1)}, "parallel", 0), core::ValueError);
  // A flat list of numbers is not an outline; each entry has to be a point of its own.
  EXPECT_THROW(Cell::create({R(1)}, "parallel", 1, Value(), 0, core::make_list({Value(1), Value(2)})),
               core::ValueError);
}

TEST_F(DeviceTest, SetShapeTakesTheWaferAreaAndDropsCachedCurves) {
  auto cell = standard_cell(1.0, 0.5);
  const Value extent = cell->get_attr("extent");
  const double max_I = *cell->max_I();
  // A made-up curve is planted so that its absence after set_shape proves the cache was dropped.
  cell->set_IV({0.0, 0.7}, {-1.0, 1.0});
  cell->set_shape("M10", true);
  EXPECT_NEAR(cell->area(), wafer_shape(1, 1, std::nullopt, std::nullopt, "M10", true).area, 1e-12);
  EXPECT_GT(cell->area(), 150);
  EXPECT_FALSE(cell->IV());
  // The area has changed, but the extent and the current limit keep the values read before the
  // call. Code that needs them for the new shape can't rely on set_shape alone.
  EXPECT_EQ(cell->get_attr("extent"), extent);
  EXPECT_EQ(*cell->max_I(), max_I);
}

TEST_F(DeviceTest, MaxICurrentLimitIsScaledByTheAreaOnce) {
  // Four diodes of 0.2 A/cm2 in parallel, on 2 cm2.
  auto cell = standard_cell(2.0);
  // 4 * 0.2 A/cm2 * 2 cm2 = 1.6 A. The 0.2 is the default current density set in the fixture.
  EXPECT_DOUBLE_EQ(*cell->max_I(), 1.6);
  // Copying rebuilds the cell. If the rebuild scaled the stored total again, the first copy would
  // show 3.2 and the second 6.4, hence two generations of copies.
  auto copy = std::static_pointer_cast<Cell>(cell->clone_component());
  EXPECT_DOUBLE_EQ(*copy->max_I(), 1.6);
  auto again = std::static_pointer_cast<Cell>(copy->clone_component());
  EXPECT_DOUBLE_EQ(*again->max_I(), 1.6);

  // A cell whose children set no limit keeps its own (already total) one.
  auto no_diodes = Cell::create({IL(0.04), R(1)}, "parallel", 2);
  EXPECT_FALSE(no_diodes->max_I());
  // The limit is given as a total: 3.0 must survive the copy and not turn into 3.0 * 2 cm2 = 6.0.
  no_diodes->set_max_I(3.0);
  EXPECT_DOUBLE_EQ(*std::static_pointer_cast<Cell>(no_diodes->clone_component())->max_I(), 3.0);
  auto loaded = Artifact::load(device_test::kDataDir + "/legacy_cell.json").object_as<Cell>();
  ASSERT_TRUE(loaded);
  EXPECT_DOUBLE_EQ(*loaded->max_I(), 3.0);
  EXPECT_DOUBLE_EQ(loaded->area(), 2.0);
  EXPECT_EQ(loaded->diode_branch().get(), loaded.get());
  // The source's 0.04 A/cm2 on 2 cm2 gives 0.08 A.
  EXPECT_DOUBLE_EQ(loaded->IL(), 0.08);
}

TEST_F(DeviceTest, CopyValuesTakesTemperatureSunsAndTheBranchValues) {
  auto target = standard_cell(1.0, 0.5);
  auto source = standard_cell(3.0, 2.0);
  source->set_J01(5e-14);
  source->set_specific_shunt_res(1e3);
  // Written straight into the fields, bypassing the setters, so the source's elements are not
  // touched by these two values.
  source->fields().set("temperature", Value(40));
  source->fields().set("Suns", Value(0.5));
  target->copy_values(*source);
  // Values are carried over per area: the target takes 2.0 ohm cm2 although the source has 3 cm2
  // and the target 1 cm2.
  EXPECT_DOUBLE_EQ(target->specific_Rs(), 2.0);
  EXPECT_DOUBLE_EQ(target->J01(), 5e-14);
  EXPECT_DOUBLE_EQ(target->specific_shunt_res(), 1e3);
  EXPECT_EQ(target->get_attr("temperature"), Value(40));
  EXPECT_DOUBLE_EQ(target->Suns(), 0.5);
  EXPECT_DOUBLE_EQ(target->area(), 1.0);  // not a value of the circuit
  EXPECT_THROW(target->copy_values(*R(1)), core::TypeError);
}

// ------------------------------------------------------------------ modules

TEST_F(DeviceTest, ModuleTemperatureSunsAndInterconnects) {
  std::vector<ComponentPtr> cells;
  // Without a series resistor the forward diode is child 1 of the cell itself, which the lookup
  // further down depends on.
  for (int i = 0; i < 8; ++i) cells.push_back(standard_cell(2.0));
  auto module = make_module(cells, 2, 4);
  ASSERT_EQ(module->cells().size(), 8u);
  ASSERT_EQ(module->interconnect_resistors().size(), 2u);

  const auto d1 = child<ForwardDiode>(module->cells()[3], 1);
  const double I0_at_25 = d1->I0();
  // The new temperature reaches the diodes, but the cells' own attribute stays at 25 and the
  // module's alone shows 50. Reading the temperature from a cell can therefore mislead.
  module->set_temperature(50);
  EXPECT_GT(d1->I0(), I0_at_25);
  EXPECT_EQ(module->cells()[3]->get_attr("temperature"), Value(25));
  EXPECT_EQ(module->get_attr("temperature"), Value(50));

  module->set_Suns(0.5);
  for (const auto& c : module->cells()) EXPECT_DOUBLE_EQ(c->Suns(), 0.5);
  // At 50 degrees the light current has drifted by its temperature coefficient.
  EXPECT_DOUBLE_EQ(module->cells()[0]->JL(), 0.5 * 0.042 * (1 + 0.0004 * 25));

  // Bound by reference to the module's list; the setters change the resistors in place, so the new
  // values show up here without fetching the list again.
  const auto& rs = module->interconnect_resistors();
  module->set_interconnect_resistors(7.0);
  EXPECT_EQ(rs[0]->cond(), 7.0);
  EXPECT_EQ(rs[1]->cond(), 7.0);
  module->set_interconnect_resistors(core::make_list({Value(1.0), Value(2.0)}));
  EXPECT_EQ(rs[1]->cond(), 2.0);
  // Called without an argument, it puts every interconnect back to its default conductance and
  // discards the 1 and 2 set before.
  module->set_interconnect_resistors();
  EXPECT_EQ(rs[0]->cond(), 100.0);
  EXPECT_EQ(rs[1]->cond(), 100.0);
  // A short list fails after setting the resistors it covers.
  EXPECT_THROW(module->set_interconnect_resistors(core::make_list({Value(3.0)})), core::IndexError);
  EXPECT_EQ(rs[0]->cond(), 3.0);
  EXPECT_EQ(rs[1]->cond(), 100.0);
}

TEST_F(DeviceTest, DevicesAreNotSplicedByJoins) {
  auto a = standard_cell(), b = standard_cell();
  // The operands are converted to the base pointer for the join operator. The cells must stay
  // whole as two children, the very same objects, instead of having their elements merged into the
  // joined group.
  auto joined = ComponentPtr(a) | ComponentPtr(b);
  ASSERT_EQ(joined->children().size(), 2u);
  EXPECT_EQ(joined->children()[0].get(), a.get());
  EXPECT_EQ(a->type_number(), 6);
  EXPECT_EQ(Module::static_class().class_attributes.find("_type_number")->as_int(), 5);
  EXPECT_EQ(MultiJunctionCell::static_class().class_attributes.find("_type_number")->as_int(), 5);
  EXPECT_EQ(Dbypass()->type_number(), 3);
  // A bypass diode on its own has no current limit; one is expected only on the diodes inside a
  // module.
  EXPECT_FALSE(Dbypass()->max_I());
}

// ------------------------------------------------------------------ tandem cells

TEST_F(DeviceTest, TandemSeriesResistorIsAbsolute) {
  auto bottom = standard_cell(2.0), top = standard_cell(2.0, 0.0, 1e-15);
  auto tandem = MultiJunctionCell::create({bottom, top}, 0.1);
  // The series resistor is the third child; cells() leaves it out and lists the sub-cells bottom
  // first.
  ASSERT_EQ(tandem->children().size(), 3u);
  EXPECT_EQ(tandem->cells().size(), 2u);
  EXPECT_EQ(tandem->cells()[0].get(), bottom.get());
  auto r = tandem->series_resistor();
  ASSERT_TRUE(r);
  // Unlike a cell's resistor, this one stores the total conductance: 0.1 ohm cm2 / 2 cm2 = 0.05
  // ohm, so 1 / 0.05 = 20.
  EXPECT_DOUBLE_EQ(r->cond(), 20);
  EXPECT_EQ(*r->aux()->find(Value("area")), Value(2.0));
  EXPECT_EQ(*r->get_value_text(), "0.100 ohm");
  EXPECT_DOUBLE_EQ(tandem->area(), 2.0);
  EXPECT_DOUBLE_EQ(tandem->specific_Rs(), 0.1);
  EXPECT_DOUBLE_EQ(tandem->Rs(), 0.05);
  tandem->set_Rs(0.05);
  EXPECT_DOUBLE_EQ(r->cond(), 20);
  // 0.2 ohm cm2 / 2 cm2 = 0.1 ohm, hence a conductance of 10.
  tandem->set_specific_Rs(0.2);
  EXPECT_DOUBLE_EQ(r->cond(), 10);
  EXPECT_EQ(tandem->get_attr("extent"), bottom->get_attr("extent"));
  EXPECT_TRUE(tandem->is_series());

  struct Bad {
    const char* what;
    std::function<void()> build;
  };
  // A resistance of 0 is refused here, while a single cell with Rs 0 is simply built without the
  // resistor.
  for (const Bad& b : std::vector<Bad>{
           {"no sub-cells", [] { MultiJunctionCell::create({}); }},
           {"Rs 0", [] { MultiJunctionCell::create({standard_cell()}, 0); }},
           {"not a cell", [] { MultiJunctionCell::create({R(1)}); }},
       }) {
    SCOPED_TRACE(b.what);
    EXPECT_ANY_THROW(b.build());
  }
}

// A single number applies to every sub-cell; a list is matched to the sub-cells by position,
// bottom first, and must have exactly one entry for each.
TEST_F(DeviceTest, TandemSunsAndLightCurrentsPerSubCell) {
  auto bottom = standard_cell(2.0), top = standard_cell(2.0);
  auto tandem = MultiJunctionCell::create({bottom, top});
  tandem->set_Suns(0.5);
  EXPECT_DOUBLE_EQ(bottom->Suns(), 0.5);
  EXPECT_DOUBLE_EQ(top->Suns(), 0.5);
  tandem->set_Suns(core::make_list({Value(1.0), Value(2.0)}));
  EXPECT_DOUBLE_EQ(bottom->Suns(), 1.0);
  EXPECT_DOUBLE_EQ(top->Suns(), 2.0);
  tandem->set_JL(core::make_list({Value(0.02), Value(0.03)}));
  EXPECT_DOUBLE_EQ(bottom->JL(), 0.02);
  EXPECT_DOUBLE_EQ(top->JL(), 0.06);  // at the top cell's 2 suns
  // The current is stored at one sun for both cells, and the top cell at 2 suns then delivers
  // 0.04.
  tandem->set_IL(0.02);
  EXPECT_DOUBLE_EQ(bottom->IL(), 0.02);
  EXPECT_DOUBLE_EQ(top->IL(), 0.04);
  EXPECT_THROW(tandem->set_Suns(core::make_list({Value(1.0)})), core::ValueError);
  tandem->set_temperature(35);
  EXPECT_EQ(tandem->get_attr("temperature"), Value(35));

  // Per-sub-cell Suns at construction are kept as given.
  auto listed = MultiJunctionCell::create({standard_cell(), standard_cell()}, 0.1, Value(), 0, Value(), 25,
                                          core::make_list({Value(1.0), Value(0.5)}));
  EXPECT_TRUE(listed->get_attr("Suns").is_list());
  EXPECT_THROW(MultiJunctionCell::create({standard_cell()}, 0.1, Value(), 0, Value(), 25,
                                         core::make_list({Value(1.0), Value(0.5)})),
               core::ValueError);
}

TEST_F(DeviceTest, TandemFromASeriesGroup) {
  auto bottom = standard_cell(2.0), top = standard_cell(2.0);
  auto group = CircuitGroup::create({bottom, top, R(0.1), R(0.2)}, "series");
  auto tandem = group->as_type(MultiJunctionCell::static_class()).object_as<MultiJunctionCell>();
  ASSERT_TRUE(tandem);
  // Both resistors are merged: 0.1 + 0.2 = 0.3 ohm, times 2 cm2 = 0.6 ohm cm2. The sum is subject
  // to rounding, so the checks allow a tolerance.
  EXPECT_NEAR(tandem->specific_Rs(), 0.6, 1e-12);
  EXPECT_NEAR(tandem->series_resistor()->cond(), 1 / 0.3, 1e-12);
  // The sub-cells are moved into the tandem, not copied: the original object now names it as
  // parent.
  EXPECT_EQ(bottom->parent().get(), tandem.get());
  Options rs;
  rs.set("Rs", 1.0);
  rs.set("name", "tandem");
  // An explicit Rs wins over the resistor in the group, which would have given 0.1 * 2 = 0.2.
  auto given = MultiJunctionCell::from_circuitgroup(*CircuitGroup::create({standard_cell(2.0), R(0.1)}), rs);
  EXPECT_DOUBLE_EQ(given->specific_Rs(), 1.0);
  EXPECT_EQ(given->name(), Value("tandem"));
  auto no_resistor = MultiJunctionCell::from_circuitgroup(*CircuitGroup::create({standard_cell(2.0)}));
  // With neither a resistor nor an option, the default of 0.1 ohm cm2 applies.
  EXPECT_DOUBLE_EQ(no_resistor->specific_Rs(), 0.1);

  // Conversion handles series groups of cells and resistors; a parallel group or a stray diode is
  // rejected instead of being dropped silently.
  EXPECT_THROW(MultiJunctionCell::from_circuitgroup(*CircuitGroup::create({standard_cell(), R(1)}, "parallel")),
               core::NotImplementedError);
  EXPECT_THROW(MultiJunctionCell::from_circuitgroup(*CircuitGroup::create({standard_cell(), D1(1e-14)})),
               core::NotImplementedError);

  // Cells and modules convert by their constructors' options.
  Options cell_opts;
  cell_opts.set("area", 4.0);
  auto cell = CircuitGroup::create({IL(0.04), D1(1e-14)}, "parallel")->as_type(Cell::static_class(), cell_opts);
  // The elements' values are read as per area once they belong to a cell: 0.04 * 4 = 0.16 A.
  EXPECT_DOUBLE_EQ(cell.object_as<Cell>()->IL(), 0.16);
  Options unknown;
  unknown.set("Rs", 1.0);
  EXPECT_THROW(CircuitGroup::create({IL(0.04)})->as_type(Cell::static_class(), unknown), core::TypeError);
}

// ------------------------------------------------------------------ copies and saved files

TEST_F(DeviceTest, ButterflyModuleCloneAndSavedFileRebuildTheTree) {
  std::vector<ComponentPtr> cells;
  for (int i = 0; i < 8; ++i) cells.push_back(standard_cell(2.0, 0.5));
  auto module = make_butterfly_module(cells, 2, 2);
  // 30 differs from the default, so a copy that fell back to defaults would be caught by the
  // conductance check below.
  module->set_interconnect_resistors(30.0);  // saved; the compile-time values are not

  const std::string path = temp_path("butterfly.json"), bson = temp_path("butterfly.bson");
  // The two calls differ only in the file extension, which selects the format.
  module->dump(path);
  module->dump(bson);
  const std::vector<std::pair<const char*, ModulePtr>> copies{
      {"clone", std::static_pointer_cast<Module>(module->clone_component())},
      {"dump/load", Artifact::load(path).object_as<Module>()},
      {"BSON dump/load", Artifact::load(bson).object_as<Module>()}};
  for (const auto& [what, copy] : copies) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), module.get());
    EXPECT_TRUE(copy->equals(*module));
    EXPECT_TRUE(copy->structure() == module->structure());
    expect_parents(copy);
    ASSERT_EQ(copy->cells().size(), 8u);
    ASSERT_EQ(copy->interconnect_resistors().size(), 4u);
    // The lists of cells and resistors are derived from the tree. A copy whose lists still pointed
    // into the original could pass equals(), so membership in the new tree is checked separately.
    for (const auto& r : copy->interconnect_resistors()) EXPECT_TRUE(in_tree(r.get(), *copy));
    EXPECT_EQ(copy->interconnect_conds(), std::vector<double>(4, 30.0));
    for (std::size_t i = 0; i < 8; ++i) {
      const CellPtr& c = copy->cells()[i];
      EXPECT_TRUE(in_tree(c.get(), *copy));
      EXPECT_DOUBLE_EQ(c->area(), 2.0);
      EXPECT_DOUBLE_EQ(*c->max_I(), *module->cells()[i]->max_I());
      ASSERT_TRUE(c->series_resistor());
      EXPECT_EQ(c->series_resistor()->parent().get(), c.get());
      // With a series resistor the diode branch is a separate child of the cell, unlike the plain
      // cell that is its own branch.
      EXPECT_EQ(c->diode_branch()->parent().get(), c.get());
      EXPECT_EQ(location(*c), location(*module->cells()[i]));
      EXPECT_EQ(c->get_attr("rotation"), module->cells()[i]->get_attr("rotation"));
    }
    auto string0 = child<CircuitGroup>(copy, 0);
    EXPECT_EQ(child<CircuitGroup>(string0, 1)->get_attr("y_mirror"), Value(-1));
    auto bypass = child<ByPassDiode>(string0, 2);
    // 0.2 A/cm2 on the 2 cm2 of a cell gives 0.4 A, and a second scaling on copying would show as
    // 0.8.
    EXPECT_DOUBLE_EQ(*bypass->max_I(), 0.4);
    EXPECT_EQ(get_cell_col_row(*copy).map, get_cell_col_row(*module).map);
  }
}

TEST_F(DeviceTest, TandemCloneAndSavedFileRebuildTheDerivedLists) {
  // The sub-cells differ on purpose: one has a series resistor, the other a coupling diode, so a
  // copy that swapped them or lost a derived list is noticed.
  auto tandem = MultiJunctionCell::create({standard_cell(2.0, 0.3), standard_cell(2.0, 0.0, 1e-15)}, 0.2,
                                          Value(), 0, "tandem");
  const std::string path = temp_path("tandem.json"), bson = temp_path("tandem.bson");
  tandem->dump(path);
  tandem->dump(bson);
  const std::vector<std::pair<const char*, std::shared_ptr<MultiJunctionCell>>> copies{
      {"clone", std::static_pointer_cast<MultiJunctionCell>(tandem->clone_component())},
      {"dump/load", Artifact::load(path).object_as<MultiJunctionCell>()},
      {"BSON dump/load", Artifact::load(bson).object_as<MultiJunctionCell>()}};
  for (const auto& [what, copy] : copies) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->equals(*tandem));
    expect_parents(copy);
    ASSERT_EQ(copy->cells().size(), 2u);
    EXPECT_EQ(copy->cells()[0]->parent().get(), copy.get());
    ASSERT_TRUE(copy->series_resistor());
    EXPECT_EQ(copy->series_resistor()->parent().get(), copy.get());
    EXPECT_DOUBLE_EQ(copy->specific_Rs(), 0.2);
    EXPECT_DOUBLE_EQ(copy->area(), 2.0);
    const CellPtr& bottom = copy->cells()[0];
    const CellPtr& top = copy->cells()[1];
    EXPECT_DOUBLE_EQ(bottom->specific_Rs(), 0.3);
    EXPECT_TRUE(bottom->photon_coupling_diodes().empty());
    ASSERT_EQ(top->photon_coupling_diodes().size(), 1u);
    EXPECT_EQ(top->photon_coupling_diodes()[0]->parent().get(), top.get());
    // The solver keeps its own list of coupling diodes, which has to be rebuilt along with the
    // public one.
    EXPECT_EQ(top->solver_photon_coupling_diodes().size(), 1u);
    EXPECT_EQ(top->diode_branch().get(), top.get());
    EXPECT_DOUBLE_EQ(*top->max_I(), *tandem->cells()[1]->max_I());
    EXPECT_EQ(copy->name(), Value("tandem"));
  }
}

// ------------------------------------------------------------------ object model

TEST_F(DeviceTest, OperationsReachableByNameWithKeywords) {
  const auto& fns = device_functions();
  core::CallArgs make;
  make.keywords.set("Rs", 1.0);
  make.keywords.set("area", 2.0);
  make.keywords.set("thickness", 0.015);
  // make_solar_cell ignores options it does not know, whereas as_type with Cell throws a TypeError
  // for them.
  make.keywords.set("unused_option", 7);
  auto cell = fns.find("make_solar_cell")->get()->call(make).object_as<Cell>();
  ASSERT_TRUE(cell);
  // Rs is non-zero, so the elements are found through the diode branch and not among the cell's
  // direct children.
  EXPECT_DOUBLE_EQ(cell->get_attr("diode_branch").object_as<CircuitGroup>()->children()[3]->number("base_thickness"),
                   0.015);

  core::CallArgs set_rs;
  set_rs.keywords.set("Rs", 0.25);
  cell->call_method("set_Rs", set_rs);
  // 0.25 ohm * 2 cm2 = 0.5 ohm cm2, stored as a conductance of 2 per cm2.
  EXPECT_DOUBLE_EQ(cell->get_attr("series_resistor").object_as<Resistor>()->cond(), 2.0);
  core::CallArgs none;
  EXPECT_EQ(cell->call_method("Rs", none), Value(0.25));
  core::CallArgs j0;
  j0.positional = {Value(3e-14)};
  // Ideality 1 picks the diode that J01 reports, so the value can be read back under that name.
  j0.keywords.set("n", 1);
  cell->call_method("set_J0", j0);
  EXPECT_EQ(cell->call_method("J01", none), Value(3e-14));

  // Every group gains set_Suns and get_cell_col_row.
  auto group = CircuitGroup::create({IL(0.04), IL(0.02)}, "parallel");
  core::CallArgs suns;
  suns.positional = {Value(2.0)};
  group->call_method("set_Suns", suns);
  // The second source gives 0.02 at one sun and so 0.04 at 2 suns; a plain group passes the
  // illumination on to its elements.
  EXPECT_DOUBLE_EQ(std::static_pointer_cast<CurrentSource>(group->children()[1])->IL(), 0.04);

  // Conversion by class name through the group's as_type.
  core::CallArgs as_cell;
  as_cell.positional = {Value("Cell")};
  as_cell.keywords.set("area", 3.0);
  auto converted = group->call_method("as_type", as_cell).object_as<Cell>();
  ASSERT_TRUE(converted);
  EXPECT_DOUBLE_EQ(converted->area(), 3.0);

  // Saved files may name the devices by their legacy module paths.
  for (const char* legacy : {"Quarnel.cell", "Quarnel.module", "Quarnel.multi_junction_cell"})
    EXPECT_EQ(find_artifact_class(legacy, "Cell"), &Cell::static_class()) << legacy;
  EXPECT_EQ(find_artifact_class("Quarnel.device", "ByPassDiode"), &ByPassDiode::static_class());
}
