// Lists of records: selection, residual vectors, grouping, the folder reader,
// the Suns-Voc simulation and records simulated on the cell that made them.
#include <cmath>
#include <limits>
#include <sstream>

#include "Quarnel/device_analysis.hpp"
#include "core/errors.hpp"
#include "measurement_fixture.hpp"

namespace {

using namespace measurement_test;
using core::Value;
using quarnel::MeasurementList;
using quarnel::MeasurementSelection;

// NaN fills the row of a Suns-Voc table that does not apply: a table given by Suns has NaN light
// currents, and one given by light current has NaN Suns. NaN never compares equal to itself, so
// tests on such rows need std::isnan rather than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tag is set after creation, and a default Value() leaves the record untagged.
quarnel::MeasurementPtr tagged_light(Value tag, double Suns = 1.0) {
  auto m = quarnel::Light_IV_measurement::create(light_args(light_curve(), Suns));
  m->set_tag(tag);
  return m;
}

// Returns positions in the list instead of records, so that a case can state its expected result
// as plain indices and a failure prints readable numbers.
std::vector<std::size_t> selected(const MeasurementList& list, const MeasurementSelection& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (s.selects(*list[i])) out.push_back(i);
  return out;
}

// The positions matter below: 0 is untagged light, 1 is light tagged "a", 2 is light tagged
// do_not_fit, 3 is Suns-Voc and 4 is dark.
TEST_F(MeasurementTest, SelectionByClassAndTags) {
  quarnel::SunsVocMeasurementArgs sv;
  // One column per point: voltage first, then Suns, then light current, which is NaN here because
  // the point is given by its Suns.
  sv.Suns_Isc_Voc_curve = table({{0.6}, {1.0}, {kNaN}});
  const MeasurementList list{tagged_light(Value()), tagged_light("a"), tagged_light("do_not_fit"),
                             quarnel::Suns_Voc_measurement::create(sv),
                             quarnel::Dark_IV_measurement::create(light_args(
                                 table({{0.0, 0.05, 0.1, 0.2}, {0.0, 0.00005, 0.0001, 0.0002}}), 0.0))};
  using Tags = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    MeasurementSelection selection;
    std::vector<std::size_t> expected;
  };
  // A selection holds a class, the tags to include and the tags to exclude; nullptr or nullopt
  // switches that filter off. An empty include list is not the same as nullopt: it selects
  // nothing. Untagged records pass an exclude list but fail an include list, and exclusion wins
  // when a tag is in both. A class also matches its derived classes, so the I-V class takes light
  // and dark records, with do_not_fit among them as no tag filter is set.
  const std::vector<Case> cases{
      {"all", MeasurementSelection::all(), {0, 1, 2, 3, 4}},
      {"fit default", MeasurementSelection::fit_default(), {0, 1, 3, 4}},
      {"include a", {nullptr, Tags{{"a"}}, std::nullopt}, {1}},
      {"include a, exclude a", {nullptr, Tags{{"a"}}, Tags{{"a"}}}, {}},
      {"exclude a and do_not_fit", {nullptr, std::nullopt, Tags{{"a", "do_not_fit"}}}, {0, 3, 4}},
      {"empty include", {nullptr, Tags{std::vector<std::string>{}}, std::nullopt}, {}},
      {"I-V class", {&quarnel::IV_measurement::static_class(), std::nullopt, std::nullopt}, {0, 1, 2, 4}},
      {"light class, fit tags", {&quarnel::Light_IV_measurement::static_class(), std::nullopt, Tags{{"do_not_fit"}}},
       {0, 1}},
      {"Suns-Voc class", {&quarnel::Suns_Voc_measurement::static_class(), std::nullopt, std::nullopt}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(list, c.selection), c.expected) << c.what;
}

// The vectors used for fitting drop do_not_fit records by default, while collation and grouping
// default to all records. A change to either default shows up here as a wrong size.
TEST_F(MeasurementTest, VectorsSkipDoNotFitButCollationAndGroupingKeepIt) {
  auto keep = tagged_light(Value());
  auto skip = tagged_light("do_not_fit", 0.5);
  // Simulated values are set by hand on both records, so residuals exist without running a cell.
  for (const auto& m : {keep, skip})
    for (const char* key : {"Voc", "Isc", "Pmax"}) m->simulated_key_parameters()->set(Value(key), 0.01);
  const MeasurementList list{keep, skip};
  EXPECT_EQ(quarnel::get_measurements_error_vector(list), keep->get_error_vector());
  // Two light records with three key parameters each give 6 entries once the do_not_fit record is
  // let in.
  EXPECT_EQ(quarnel::get_measurements_error_vector(list, MeasurementSelection::all()).size(), 6u);
  // The baseline is taken from the current simulated values, so it must be set before the baseline
  // and differential vectors are read. Nothing is simulated in between, hence the three zero
  // differences.
  quarnel::set_simulation_baseline(list);
  EXPECT_EQ(quarnel::get_measurements_baseline_vector(list), keep->get_baseline_vector());
  EXPECT_EQ(quarnel::get_measurements_differential_vector(list), (std::vector<double>{0, 0, 0}));

  auto cell = quarnel::make_solar_cell();
  auto shared = quarnel::to_list(list);
  quarnel::assign_measurements(*cell, shared);
  EXPECT_EQ(cell->get_attr("measurements").as_list(), shared);  // the caller's list itself
  EXPECT_EQ(skip->parent_device(), cell);
  EXPECT_EQ(quarnel::collate_device_measurements({cell}).size(), 2u);
  // Cells are not de-duplicated: passing the same one twice returns its fitted record twice.
  EXPECT_EQ(quarnel::collate_device_measurements({cell, cell}, MeasurementSelection::fit_default()),
            (MeasurementList{keep, keep}));
  const auto groups = quarnel::get_measurements_groups(list);
  EXPECT_EQ(groups.measured->at(Value("Voc")).as_list()->items.size(), 2u);
  EXPECT_EQ(groups.simulated->at(Value("Voc")).as_list()->items.size(), 2u);
  // The x-axis table stays null unless a condition is named for it.
  EXPECT_FALSE(groups.x_axis);
}

// Mixes a one-sun light record with a Suns-Voc record that has no single Suns value, to show how
// group keys, offsets and x values behave when records differ.
TEST_F(MeasurementTest, GroupingByCategoriesOffsetsAndXAxis) {
  auto args = light_args();
  args.measurement_cond_kwargs.set("I_imbalance", 0.25);
  auto light = quarnel::Light_IV_measurement::create(args);
  // The offset is applied to measured values only when the last argument of the grouping call is
  // true; the call without it further down expects the bare Voc.
  light->aux()->set(Value("plot_offset"), 1.0);
  quarnel::SunsVocMeasurementArgs sv;
  // Two columns make this record's Voc an array, and grouping spreads an array into one list item
  // per column.
  sv.Suns_Isc_Voc_curve = table({{0.6, 0.62}, {1.0, 2.0}, {kNaN, kNaN}});
  sv.measurement_cond_kwargs.set("I_imbalance", 0.5);
  auto suns_voc = quarnel::Suns_Voc_measurement::create(sv);
  suns_voc->simulated_key_parameters()->set(
      Value("Voc"), std::make_shared<core::NDArray>(core::NDArray(std::vector<double>{0.59, 0.61})));
  const MeasurementList list{light, suns_voc};

  const auto g = quarnel::get_measurements_groups(list, MeasurementSelection::all(), {"Suns"}, "I_imbalance", true);
  // With categories, the key is a tuple of the parameter name and the category values, here
  // ("Voc", 1.0). A record lacking the category falls back to the bare parameter name.
  const Value light_key(core::make_tuple({Value("Voc"), Value(1.0)}));
  ASSERT_TRUE(g.measured->contains(light_key));
  EXPECT_EQ(g.measured->at(light_key).as_list()->items[0].as_double(),
            number(*light->key_parameters(), "Voc") + 1.0);
  ASSERT_TRUE(g.measured->contains(Value("Voc")));  // the Suns-Voc record has no "Suns"
  const auto& sv_measured = g.measured->at(Value("Voc")).as_list()->items;
  ASSERT_EQ(sv_measured.size(), 2u);
  EXPECT_EQ(sv_measured[1].as_double(), 0.62);
  EXPECT_EQ(g.simulated->at(Value("Voc")).as_list()->items[0].as_double(), 0.59);
  const auto& x = g.x_axis->at(Value("Voc")).as_list()->items;
  // The record's single I_imbalance of 0.5 is repeated for each of its two voltages, so x and
  // measured lists stay the same length and can be plotted against each other.
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].as_double(), 0.5);
  EXPECT_EQ(g.x_axis->at(light_key).as_list()->items.size(), 1u);
  EXPECT_EQ(g.simulated->at(light_key).as_list()->items.size(), 0u);  // never simulated
  EXPECT_EQ(g.measured->size(), 4u);  // Voc, Isc, Pmax at 1 sun and the Suns-Voc Voc

  // Without offsets requested the aux entry is ignored; a missing x-axis condition fails.
  const auto plain = quarnel::get_measurements_groups(list, MeasurementSelection::all(), {"Suns"});
  EXPECT_EQ(plain.measured->at(light_key).as_list()->items[0].as_double(), number(*light->key_parameters(), "Voc"));
  // A missing x-axis condition throws, unlike a missing category, which only shortens the key.
  EXPECT_THROW(quarnel::get_measurements_groups(list, MeasurementSelection::all(), {}, "missing"), core::KeyError);
}

// ------------------------------------------------------------------ folder reader

TEST_F(MeasurementTest, FolderReaderReportsTheBadFileAndReadsTheRest) {
  const std::string folder = kDataDir + "/folder";
  std::ostringstream out;
  const MeasurementList records = quarnel::get_measurements(folder, out);
  const std::string printed = out.str();
  // Searching with rfind from position 0 can only match at the start, so this is a prefix test.
  // The rest of the message is left open.
  EXPECT_EQ(printed.rfind("ERROR reading broken.json: ", 0), 0u) << printed;
  // A single newline means one reported file: names with other endings and the plain I-V type are
  // passed over without a message.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;

  // Sorted by name whatever the listing order, only names ending in exactly
  // ".json"; the plain I-V type is skipped.
  std::vector<std::string> expected;
  for (const char* name : {"a_light.json", "b_dark.json", "c_suns_voc.json"}) expected.push_back(folder + "/" + name);
  std::vector<std::string> got;
  for (const auto& m : records) got.push_back(m->aux()->at(Value("filepath")).as_str());
  EXPECT_EQ(got, expected);
  for (const auto& m : records) {
    const std::string& path = m->aux()->at(Value("filepath")).as_str();
    const core::ClassInfo& cls = m->class_info();
    const core::ClassInfo* want = path.ends_with("a_light.json")  ? &quarnel::Light_IV_measurement::static_class()
                                  : path.ends_with("b_dark.json") ? &quarnel::Dark_IV_measurement::static_class()
                                                                  : &quarnel::Suns_Voc_measurement::static_class();
    // Class descriptions are compared by address, so the record must be of exactly this class; a
    // base class would not pass.
    EXPECT_EQ(&cls, want) << path;
  }
}

TEST_F(MeasurementTest, FolderReaderFailuresPerFileAndPerFolder) {
  TempFolder tmp;
  tmp.write("no_type.json", R"({"measurement_condition": {}})");
  // A type that is not a string is skipped silently: this file yields no record and has no line
  // among the expected messages.
  tmp.write("type_number.json", R"({"measurement_type": 3})");
  tmp.write("list.json", "[]");
  // Both data sets are present but the base point is not, so the failure comes from building the
  // dark record, after its type has been recognised.
  tmp.write("dark_no_base.json", R"({"measurement_type": "Dark_IV_measurement", "measurement_condition": {},
      "experimental_data": [{"data": [0.0, 0.1]}, {"data": [0.0, 0.1]}]})");
  // A directory whose name ends in ".json" is still tried as a file, and its error is reported
  // like any other.
  std::filesystem::create_directory(tmp.file("folder.json"));
  std::ostringstream out;
  // The trailing slash must not be doubled in reported paths; the expected message for folder.json
  // has one slash.
  EXPECT_TRUE(quarnel::get_measurements(tmp.path().string() + "/", out).empty());
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Sorting makes the comparison independent of the order in which the messages were printed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ERROR reading dark_no_base.json: 'base_point'",
                       "ERROR reading folder.json: [Errno 21] Is a directory: '" + tmp.path().string() + "/folder.json'",
                       "ERROR reading list.json: a measurement file must hold a JSON object, got list",
                       "ERROR reading no_type.json: 'measurement_type'",
                   }));

  // A folder that cannot be listed throws instead of printing a line. The try block is used
  // because the message is checked too, and ADD_FAILURE catches the case where nothing is thrown.
  try {
    quarnel::get_measurements(tmp.file("nowhere"), out);
    ADD_FAILURE() << "no failure";
  } catch (const core::FileError& e) {
    EXPECT_EQ(e.what(), "[Errno 2] No such file or directory: '" + tmp.file("nowhere") + "'");
  }
  // A path to an existing file is no folder either, and fails in the same way.
  EXPECT_THROW(quarnel::get_measurements(kDataDir + "/light_iv.json", out), core::FileError);
}

// ------------------------------------------------------------------ Suns-Voc simulation

TEST_F(MeasurementTest, SunsVocSimulationShapes) {
  auto cell = quarnel::make_solar_cell();
  const quarnel::SunsVocSimulation series = quarnel::simulate_Suns_Voc(*cell);
  // The rows are the voltage, then one Suns row and one light-current row per sub-cell: 1 + 2 x 1
  // = 3 for a single cell, and 5 for the tandem below.
  ASSERT_EQ(series.table.shape(), (core::NDArray::Shape{3, 40}));
  ASSERT_EQ(series.Voc.size(), 40u);
  // A series gives a list, while a single point gives a plain float, as checked for one sun below.
  EXPECT_TRUE(series.Voc_value().is_list());
  EXPECT_EQ(row(series.table, 0), series.Voc);
  EXPECT_DOUBLE_EQ(row(series.table, 1)[0], 0.001);
  // From 0.001 to 10^0.9, about 7.94 suns, is 3.9 decades, which 40 points cover in 39 steps of a
  // tenth of a decade.
  EXPECT_NEAR(row(series.table, 1)[39], std::pow(10.0, 0.9), 1e-12);
  for (double x : row(series.table, 2)) EXPECT_TRUE(std::isnan(x));
  for (std::size_t i = 1; i < 40; ++i) EXPECT_GT(series.Voc[i], series.Voc[i - 1]);

  const quarnel::SunsVocSimulation one = quarnel::simulate_Suns_Voc(*cell, Value(1.0));
  EXPECT_EQ(one.table.shape(), (core::NDArray::Shape{3, 1}));
  EXPECT_TRUE(one.Voc_value().is_float());
  EXPECT_NEAR(one.Voc[0], quarnel::get_Voc(*cell), 1e-12);

  // Both given: the light currents are used and the Suns rows are NaN.
  const quarnel::SunsVocSimulation currents =
      quarnel::simulate_Suns_Voc(*cell, Value(1.0), table({{0.0042, 0.042}}));
  EXPECT_TRUE(std::isnan(row(currents.table, 1)[0]));
  EXPECT_EQ(row(currents.table, 2), (std::vector<double>{0.0042, 0.042}));
  EXPECT_NEAR(currents.Voc[1], one.Voc[0], 2e-3);  // 0.042 A on 1 cm2 is about one sun

  // The table's rows must match the sub-cells: a tandem needs its own table.
  auto tandem = quarnel::MultiJunctionCell::create({quarnel::make_solar_cell(), quarnel::make_solar_cell()});
  try {
    quarnel::simulate_Suns_Voc(*tandem);
    ADD_FAILURE() << "no failure";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  // One row per sub-cell, each with a single light current.
  const quarnel::SunsVocSimulation t = quarnel::simulate_Suns_Voc(*tandem, std::nullopt, table({{0.04}, {0.04}}));
  EXPECT_EQ(t.table.shape(), (core::NDArray::Shape{5, 1}));
  // Voltages of cells in series add up, so the tandem must clearly exceed one cell. The factor 1.2
  // is a loose bound, not an expected value.
  EXPECT_GT(t.Voc[0], 1.2 * one.Voc[0]);
}

// ------------------------------------------------------------------ records of a cell's own curves

TEST_F(MeasurementTest, RecordsMadeFromACellsOwnCurvesHaveZeroResiduals) {
  // Builds records from curves the cell itself produced, then simulates them on that cell:
  // measured and simulated values must agree, which checks the whole path from record to residual.
  quarnel::SolarCellOptions options;
  options.Rs = 0.5;
  auto cell = quarnel::make_solar_cell(options);
  cell->build_IV();
  // The record names its light current: the Suns-Voc simulations below change it.
  auto light_record_args = light_args(Value(std::make_shared<core::NDArray>(*cell->IV_table())));
  light_record_args.JL = cell->JL();
  auto light = quarnel::Light_IV_measurement::create(light_record_args);

  // The light curve was copied into its own array above, so rebuilding the cell's curve in the
  // dark does not alter the light record.
  quarnel::set_Suns(*cell, 0.0);
  cell->build_IV();
  auto dark = quarnel::Dark_IV_measurement::create(light_args(Value(std::make_shared<core::NDArray>(*cell->IV_table())), 0.0));

  auto from_series = [&](const quarnel::SunsVocSimulation& s) {
    quarnel::SunsVocMeasurementArgs a;
    a.Suns_Isc_Voc_curve = Value(std::make_shared<core::NDArray>(s.table));
    return quarnel::Suns_Voc_measurement::create(a);
  };
  auto by_suns = from_series(quarnel::simulate_Suns_Voc(*cell, table({{0.1, 0.5, 1.0}})));
  auto by_current = from_series(quarnel::simulate_Suns_Voc(*cell, std::nullopt, table({{0.004, 0.04}})));

  // The series by Suns was made at the cell's own light current, which the
  // series by current left changed: give it back. No record's simulation
  // changes it (each leaves the cell's light as it found it).
  cell->set_JL(0.042);
  quarnel::assign_measurements(*cell, MeasurementList{light, dark, by_suns, by_current});
  quarnel::simulate_device_measurements({cell});
  for (const auto& m : quarnel::device_measurements(*cell)) {
    ASSERT_TRUE(m->has_simulated_data()) << m->class_info().qualname;
    // Every key parameter of a record must have a simulated counterpart, or the residuals would be
    // incomplete.
    EXPECT_EQ(m->simulated_key_parameters()->size(), m->keys().size());
  }
  const std::vector<double> residuals = quarnel::get_measurements_error_vector(quarnel::device_measurements(*cell));
  // Three values for the light record, two for the dark one, then one per column of the Suns-Voc
  // tables: 3 and 2, so 10 in all.
  ASSERT_EQ(residuals.size(), 3u + 2u + 3u + 2u);
  for (double r : residuals) EXPECT_NEAR(r, 0.0, 1e-6);

  // A different cell model gives residuals far from zero.
  options.J01 = 1e-13;
  // The options still hold the same Rs, so J01 is the only setting that differs from the first
  // cell.
  auto other = quarnel::make_solar_cell(options);
  light->simulate(other);
  EXPECT_GT(std::fabs(light->get_error_vector()[0]), 10.0);
}

}  // namespace

// ------------------------------------------------------------------ a record leaves the device as it found it

namespace {

// Everything a record's simulation may change on a cell besides its curve.
struct CellConditions {
  // A flat list in a fixed order, so two snapshots of the same cell can be compared element by
  // element. The curve is left out because simulating a record rebuilds it.
  std::vector<Value> values;
  explicit CellConditions(const quarnel::Cell& cell) {
    values.push_back(cell.get_attr("Suns"));
    values.push_back(cell.get_attr("temperature"));
    for (const auto& s : cell.find_elements<quarnel::CurrentSource>())
      for (const char* f : {"refIL", "refSuns", "refT", "Suns", "T", "IL"}) values.push_back(s->get_attr(f));
  }
  bool operator==(const CellConditions&) const = default;
};

}  // namespace

TEST_F(MeasurementTest, SimulatingARecordLeavesTheCellsLightAndTemperatureAsTheyWere) {
  quarnel::SolarCellOptions options;
  options.Rs = 0.5;
  auto cell = quarnel::make_solar_cell(options);
  cell->build_IV();
  const Value curve(std::make_shared<core::NDArray>(*cell->IV_table()));
  // Suns is passed as an empty Value, so the light is given by the current alone. The conditional
  // yields the field itself, which is then assigned; any name other than "JL" picks IL.
  auto with_light = [&](const char* which, double value) {
    auto a = light_args(curve, Value());
    (std::string(which) == "JL" ? a.JL : a.IL) = value;
    return quarnel::Light_IV_measurement::create(a);
  };
  auto hot = light_args(curve, 0.5);
  hot.temperature = 40;
  auto suns_voc = [](Value rows) {
    quarnel::SunsVocMeasurementArgs a;
    a.Suns_Isc_Voc_curve = rows;
    return quarnel::Suns_Voc_measurement::create(a);
  };
  const struct {
    const char* name;
    quarnel::MeasurementPtr record;
  } cases[] = {
      {"light current density", with_light("JL", 0.03)},
      {"light current", with_light("IL", 0.12)},
      {"dark", quarnel::Dark_IV_measurement::create(light_args(curve, 0.0))},
      {"half a sun at 40 degrees", quarnel::Light_IV_measurement::create(hot)},
      // Three suns' worth of current in the last column.
      {"Suns-Voc by light current", suns_voc(table({{0.6, 0.7}, {kNaN, kNaN}, {0.042, 0.126}}))},
      {"Suns-Voc by Suns", suns_voc(table({{0.6, 0.7}, {0.5, 3.0}, {kNaN, kNaN}}))},
  };
  // A one-sun record simulated on the fresh cell and again after each of the others.
  auto one_sun = quarnel::Light_IV_measurement::create(light_args(curve, 1.0));
  // This has to run before the loop: its Isc on the untouched cell is the reference for every
  // later comparison.
  one_sun->simulate(cell);
  const double Isc = number(*one_sun->simulated_key_parameters(), "Isc");
  for (const auto& c : cases) {
    // The snapshot is taken anew for each case, so a failure names the record that changed the
    // cell and not an earlier one.
    const CellConditions before(*cell);
    c.record->simulate(cell);
    EXPECT_TRUE(CellConditions(*cell) == before) << c.name;
    one_sun->simulate(cell);
    // The comparison is exact, with no tolerance: the conditions must be put back as they were,
    // not recomputed to nearly the same value. A leftover half sun, for example, would show up as
    // a much smaller Isc.
    EXPECT_EQ(number(*one_sun->simulated_key_parameters(), "Isc"), Isc) << "after " << c.name;
  }
}

TEST_F(MeasurementTest, FolderIsReadInNameOrderWhateverTheListing) {
  // Names created in reverse so that a listing in creation order would differ.
  TempFolder tmp;
  auto light = quarnel::Light_IV_measurement::create(light_args());
  // The expected order compares characters by code: "B" comes before "a" because capitals precede
  // small letters, and "a.json" before "a0.json" because the dot precedes the digit zero.
  const std::vector<std::string> names{"z.json", "m.json", "B.json", "a.json", "a0.json"};
  for (const auto& name : names) light->write_file(tmp.file(name));
  std::ostringstream out;
  std::vector<std::string> got;
  for (const auto& m : quarnel::get_measurements(tmp.path().string(), out))
    got.push_back(std::filesystem::path(m->aux()->at(Value("filepath")).as_str()).filename().string());
  EXPECT_EQ(got, (std::vector<std::string>{"B.json", "a.json", "a0.json", "m.json", "z.json"}));
  EXPECT_EQ(out.str(), "");
}
