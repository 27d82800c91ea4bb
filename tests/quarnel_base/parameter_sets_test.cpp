// Parameter sets, the start-up of `utilities` and `utilities_silicon`, the constants and
// the small helpers. Every case runs in a process of its own, so each one sees a fresh
// registry and unloaded modules.
#include <gtest/gtest.h>

#include <cmath>

#include "Quarnel/utilities.hpp"
#include "Quarnel/utilities_silicon.hpp"
#include "core/json.hpp"
#include "temp_folder.hpp"

using quarnel::ParameterSet;
using quarnel_test::TempFolder;

namespace {

// The macro points at the source tree, so the tests read the parameter files kept there and not a
// copy beside the built program.
const std::string kShipped = std::string(LUMIVAR_SOURCE_DIR) + "/parameters";

// Gives the whole line a failed load prints, newline included. Comparing it for equality with the
// captured output also shows that nothing else was printed.
std::string warning_for(const std::string& path, const std::string& message) {
  return "[ParameterSet Warning] Failed to load " + path + " Error: " + message + "\n";
}

}  // namespace

TEST(ShippedParameters, LoadWithTheirDocumentedContent) {
  // The output is captured around the load because a failed read does not throw here; it only
  // prints a warning. An empty capture therefore means that every file was read.
  testing::internal::CaptureStdout();
  const auto& si = quarnel::load_utilities_silicon(kShipped);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Expected value is kT/q at 298.15 K, about 0.02569 V. It is computed here, so a few units of
  // rounding are allowed, while the next two constants must match their literals exactly.
  EXPECT_DOUBLE_EQ(quarnel::VT_at_25C(), 1.380649e-23 * 298.15 / 1.602176634e-19);
  EXPECT_EQ(quarnel::zero_C(), 273.15);
  EXPECT_EQ(quarnel::q(), 1.602176634e-19);

  ASSERT_TRUE(si.wafer_formats.is_dict());
  const auto& m10 = si.wafer_formats.as_dict()->at("M10").as_dict();
  EXPECT_EQ(m10->at("size").as_double(), 18.2);
  EXPECT_EQ(m10->at("diagonal").as_double(), 24.7);
  EXPECT_TRUE(si.wafer_formats.as_dict()->contains("M6"));
  EXPECT_TRUE(si.wafer_formats.as_dict()->contains("G12"));

  EXPECT_NEAR(si.Jsc_fractional_temp_coeff.as_double(), 4e-4, 1e-4);
  const auto& rows = si.bandgap_narrowing_RT.as_list()->items;
  // Must stop the test when it fails, since front() and back() below need a non-empty table.
  ASSERT_GE(rows.size(), 10u);
  EXPECT_EQ(rows.front().as_list()->items[0].as_double(), 1e10);
  EXPECT_EQ(rows.back().as_list()->items[0].as_double(), 1e19);
  // The first column must rise strictly, so no value appears twice. The second may stay level but
  // never fall.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i].as_list()->items;
    ASSERT_EQ(row.size(), 2u);
    EXPECT_GT(row[1].as_double(), 0.0);
    EXPECT_LT(row[1].as_double(), 0.2);  // eV
    // Row 0 has no predecessor, so the order is checked from row 1 on.
    if (i) {
      const auto& prev = rows[i - 1].as_list()->items;
      EXPECT_GT(row[0].as_double(), prev[0].as_double());
      EXPECT_GE(row[1].as_double(), prev[1].as_double());
    }
  }

  // Registration order of the start-up.
  const auto registry = ParameterSet::get_registry();
  // Loading the silicon module alone also registers "constants", and does so first. The exact
  // count shows that the start-up leaves the solver settings out; they are loaded on request, as
  // in the next test.
  ASSERT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.at_position(0).first, "constants");
  EXPECT_EQ(registry.at_position(1).first, "wafer_formats");
  EXPECT_EQ(registry.at_position(2).first, "silicon_constants");
}

TEST(ShippedParameters, SolverSettingsKeepKeyOrderAndIntegerKinds) {
  auto set = quarnel::registry_settings_host().load_set("solver_env_variables",
                                                        kShipped + "/solver_env_variables.json");
  const auto& entries = set->data().as_dict()->entries;
  // The order of this list is part of the expectation, because entries are compared by position.
  // Literals without a decimal point, such as 500, make integer values, and 0.005 makes a floating
  // one.
  const std::vector<std::pair<std::string, core::Value>> expected = {
      {"_PARALLEL_MODE", true},
      {"REFINE_V_HALF_WIDTH", 0.005},
      {"MAX_TOLERABLE_RADIANS_CHANGE", 0.008726638},
      {"REMESH_POINTS_DENSITY", 500},
      {"REFINEMENT_POINTS_DENSITY", 125},
      {"REMESH_NUM_ELEMENTS_THRESHOLD", 50},
      {"DEFAULT_MAX_DIODE_CURRENT_DENSITY", 0.2},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].first.as_str(), expected[i].first);
    // The kind is checked apart from the value, so an integer setting read as a floating number
    // fails here even if the two would compare equal.
    EXPECT_EQ(entries[i].second.kind(), expected[i].second.kind()) << expected[i].first;
    EXPECT_EQ(entries[i].second, expected[i].second) << expected[i].first;
  }
}

TEST(ParameterSetLoading, MissingFileGivesOneWarningAndAnEmptyRegisteredSet) {
  TempFolder dir;
  const std::string path = dir.file("absent.json");
  testing::internal::CaptureStdout();
  auto set = ParameterSet::create("wafer_formats", path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            warning_for(path, "[Errno 2] No such file or directory: '" + path + "'"));
  // A failed load still returns a usable object: data(), the call operator and item() all give
  // None instead of throwing, so callers have to look at success_init() or test for None.
  EXPECT_FALSE(set->success_init());
  EXPECT_TRUE(set->data().is_none());
  EXPECT_TRUE((*set)().is_none());
  EXPECT_TRUE(set->item("M10").is_none());
  set->set("M10", 1);  // no map: nothing happens
  EXPECT_TRUE(set->data().is_none());
  // Registration does not depend on success; the empty set is found under its name.
  EXPECT_EQ(ParameterSet::get_set("wafer_formats"), set);
}

TEST(ParameterSetLoading, InvalidJsonAndFailingLoaderAreCaught) {
  TempFolder dir;
  dir.write("bad.json", "{\"a\": [1, 2");
  testing::internal::CaptureStdout();
  auto bad = ParameterSet::create("bad", dir.file("bad.json"));
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the prefix and the number of lines are checked, which leaves the wording of the JSON
  // parser's message free to change.
  EXPECT_TRUE(out.starts_with("[ParameterSet Warning] Failed to load " + dir.file("bad.json") + " Error: "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_FALSE(bad->success_init());
  EXPECT_TRUE(bad->data().is_none());

  testing::internal::CaptureStdout();
  // The loader stands in for the file reading, so "x.dat" need not exist. Its exception is caught
  // inside create(), and the exception's text becomes the message of the warning.
  auto failing = ParameterSet::create("failing", std::string("x.dat"),
                                      [](const std::string&) -> core::Value { throw core::ValueError("no way"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), warning_for("x.dat", "no way"));
  EXPECT_FALSE(failing->success_init());
}

TEST(ParameterSetLoading, LoaderAndDirectDataReplaceTheJsonReading) {
  std::string seen;
  // Storing the argument in `seen` shows that the loader ran during create() and received the
  // filename unchanged.
  auto loaded = ParameterSet::create("loaded", std::string("some.file"), [&](const std::string& f) -> core::Value {
    seen = f;
    auto d = core::make_dict();
    d->set("k", 7);
    return d;
  });
  EXPECT_EQ(seen, "some.file");
  EXPECT_EQ((*loaded)["k"], core::Value(7));
  EXPECT_TRUE(loaded->success_init());

  // Data given with a filename: the file is not read, no warning, registered.
  auto data = core::make_dict();
  data->set("a", 1);
  testing::internal::CaptureStdout();
  // The path does not exist, so any attempt to read it would print a warning and break the empty
  // capture below.
  auto direct = ParameterSet::create("direct", std::string("/no/such/file.json"), nullptr, data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(direct->success_init());
  EXPECT_EQ(direct->item("a"), core::Value(1));
  EXPECT_TRUE(direct->item("b").is_none());
  EXPECT_EQ(ParameterSet::get_set("direct"), direct);
}

TEST(ParameterSetRegistry, LaterSetReplacesAndRegistryCopiesAreShallow) {
  // Both sets start with an empty map rather than None, because set() has no effect on a set
  // without a map.
  auto first = ParameterSet::create("s", std::nullopt, nullptr, core::make_dict());
  auto second = ParameterSet::create("s", std::nullopt, nullptr, core::make_dict());
  EXPECT_EQ(ParameterSet::get_set("s"), second);
  EXPECT_EQ(ParameterSet::get_set("nothing"), nullptr);

  auto copy = ParameterSet::get_registry();
  // Erasing "s" from the copy and adding "t" to it must leave the real registry as it was, which
  // the two lookups below confirm.
  copy.erase("s");
  copy.set("t", first);
  EXPECT_EQ(ParameterSet::get_set("s"), second);
  EXPECT_EQ(ParameterSet::get_set("t"), nullptr);

  // set() changes the one registered object, seen through the settings host too.
  second->set("x", 1.5);
  second->set("x", 2.5);
  auto via_host = quarnel::registry_settings_host().get_set("s");
  // Compares addresses: the host hands out the registered object itself, so the write of "y"
  // through it below shows up in `second`.
  EXPECT_EQ(via_host.get(), second.get());
  EXPECT_EQ(via_host->item("x"), core::Value(2.5));
  // Setting "x" twice replaced its value (1.5, then 2.5) and added no second entry.
  EXPECT_EQ(second->data().as_dict()->size(), 1u);
  via_host->set("y", true);
  EXPECT_EQ(second->item("y"), core::Value(true));
  EXPECT_EQ(quarnel::registry_settings_host().get_set("none"), nullptr);
}

TEST(SettingsHost, MakesRegistrySetsAndHandsOverTheBandgapTable) {
  auto& host = quarnel::registry_settings_host();
  auto made = host.make_set("solver_env_variables", core::make_dict());
  EXPECT_EQ(ParameterSet::get_set("solver_env_variables").get(), made.get());

  quarnel::load_utilities_silicon(kShipped);
  const core::Value table = host.bandgap_narrowing_RT();
  // Identity, not equality: the host passes on the module's own table and makes no copy of it.
  EXPECT_TRUE(table.same_as(quarnel::bandgap_narrowing_RT()));
  EXPECT_GE(table.as_list()->items.size(), 10u);
}

TEST(ModuleStartup, MissingConstantsFileFailsTheLoadStep) {
  TempFolder dir;
  dir.copy_parameters("constants.json");
  testing::internal::CaptureStdout();
  // Reading the file fails with just a warning, but the constants are then needed from a set whose
  // data is None, and that raises the TypeError.
  EXPECT_THROW(quarnel::load_utilities(dir.path().string()), core::TypeError);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, warning_for(dir.file("constants.json"), "[Errno 2] No such file or directory: '" +
                                                             dir.file("constants.json") + "'"));
  // The set is registered all the same; the silicon module fails with it.
  ASSERT_NE(ParameterSet::get_set("constants"), nullptr);
  EXPECT_FALSE(ParameterSet::get_set("constants")->success_init());
  testing::internal::CaptureStdout();
  // The earlier failure does not count as a finished load: the silicon module needs the same
  // constants and throws again. Its output is captured only to keep it out of the test log.
  EXPECT_THROW(quarnel::load_utilities_silicon(dir.path().string()), core::TypeError);
  testing::internal::GetCapturedStdout();
}

TEST(ModuleStartup, ConstantsFileWithoutDataFailsTheLoadStep) {
  struct Case {
    const char* text;
    bool key_error;
  };
  // In order: a map without VT_at_25C gives KeyError, a list in place of a map gives TypeError,
  // and text where a number is needed gives TypeError. All three run in one process, so each
  // failed load must leave the next call free to read its own folder.
  for (const Case& c : {Case{"{\"zero_C\": 273.15, \"q\": 1.6e-19}", true},
                        Case{"[1, 2, 3]", false},
                        Case{"{\"VT_at_25C\": \"warm\", \"zero_C\": 273.15, \"q\": 1.6e-19}", false}}) {
    TempFolder dir;
    dir.write("constants.json", c.text);
    if (c.key_error)
      EXPECT_THROW(quarnel::load_utilities(dir.path().string()), core::KeyError) << c.text;
    else
      EXPECT_THROW(quarnel::load_utilities(dir.path().string()), core::TypeError) << c.text;
  }
}

TEST(ModuleStartup, MissingSiliconConstantsLeavesNoneAndTheModuleLoads) {
  TempFolder dir;
  dir.copy_parameters("silicon_constants.json");
  testing::internal::CaptureStdout();
  const auto& si = quarnel::load_utilities_silicon(dir.path().string());
  const std::string out = testing::internal::GetCapturedStdout();
  // One newline means one warning: the other files loaded silently and the missing one was
  // reported once.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find(dir.file("silicon_constants.json")), std::string::npos);
  // Unlike the constants of `utilities`, these values are optional at start-up. They stay None,
  // and code that uses them has to expect that.
  EXPECT_TRUE(si.bandgap_narrowing_RT.is_none());
  EXPECT_TRUE(si.Jsc_fractional_temp_coeff.is_none());
  EXPECT_TRUE(si.wafer_formats.is_dict());
  EXPECT_TRUE(quarnel::registry_settings_host().bandgap_narrowing_RT().is_none());
  EXPECT_FALSE(ParameterSet::get_set("silicon_constants")->success_init());
}

TEST(ModuleStartup, MissingWaferFormatsLeavesNone) {
  TempFolder dir;
  dir.copy_parameters("wafer_formats.json");
  testing::internal::CaptureStdout();
  const auto& si = quarnel::load_utilities_silicon(dir.path().string());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(si.wafer_formats.is_none());
  EXPECT_TRUE(si.bandgap_narrowing_RT.is_list());
}

TEST(ModuleStartup, ConstantsAreCopiedOnceAndLaterChangesDoNotReachThem) {
  TempFolder dir;
  dir.copy_parameters();
  const double vt = quarnel::load_utilities(dir.path().string()).VT_at_25C;
  // Tries both ways of changing the source after the load: editing the registered set, then
  // replacing it with an empty one. Neither may alter the value already copied.
  ParameterSet::get_set("constants")->set("VT_at_25C", 1.0);
  ParameterSet::create("constants", std::nullopt, nullptr, core::make_dict());
  EXPECT_EQ(quarnel::VT_at_25C(), vt);
  // After one successful load the folder argument is ignored. "/elsewhere" is never read, and both
  // calls return the same object.
  EXPECT_EQ(&quarnel::load_utilities(), &quarnel::load_utilities("/elsewhere"));
}

TEST(Constants, ThermalVoltageAndIntrinsicDensity) {
  quarnel::load_utilities(kShipped);
  EXPECT_EQ(quarnel::get_VT(25.0), quarnel::VT_at_25C());
  // Temperatures are given in degrees Celsius, so -273.15 is absolute zero and the voltage
  // vanishes.
  EXPECT_DOUBLE_EQ(quarnel::get_VT(-273.15), 0.0);
  // 26.85 degrees Celsius is 300 K, which gives 9.15e19 * exp(-22.93), about 1.0e10.
  EXPECT_DOUBLE_EQ(quarnel::get_ni(26.85), 9.15e19 * std::exp(-6880.0 / (26.85 + 273.15)));

  core::NDArray t(std::vector<double>{25.0, 50.0, 75.0, 100.0}, {2, 2});
  const core::NDArray vt = quarnel::get_VT(t);
  const core::NDArray ni = quarnel::get_ni(t);
  ASSERT_EQ(vt.shape(), t.shape());
  // The array versions must give exactly the scalar results element by element and keep the 2 x 2
  // shape.
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(vt.f64()[i], quarnel::get_VT(t.f64()[i]));
    EXPECT_EQ(ni.f64()[i], quarnel::get_ni(t.f64()[i]));
  }
  // An integer array is accepted and gives floating results; 25 must not be cut or computed in
  // integers.
  core::NDArray ints(std::vector<std::int64_t>{25});
  EXPECT_EQ(quarnel::get_VT(ints).f64()[0], quarnel::VT_at_25C());
}

TEST(Helpers, ConvertNdarraysToLists) {
  // The same array is placed in a list and in a tuple, to show that conversion goes down into maps
  // and lists but leaves a tuple and its contents alone.
  auto arr = std::make_shared<core::NDArray>(std::vector<std::int64_t>{1, 2, 3, 4}, core::NDArray::Shape{2, 2});
  auto map = core::make_dict();
  map->set("inner", core::make_list({arr, 5}));
  map->set("kept", core::make_tuple({arr}));
  map->set("flags", std::make_shared<core::NDArray>(core::NDArray::from_bools({1, 0}, {2})));
  // An array without dimensions becomes a plain number, not a list of one.
  map->set("scalar", std::make_shared<core::NDArray>(core::NDArray::scalar(2.5)));

  const core::Value out = quarnel::convert_ndarrays_to_lists(map);
  EXPECT_EQ(core::repr(out),
            "{'inner': [[[1, 2], [3, 4]], 5], 'kept': (array([[1, 2], [3, 4]]),), 'flags': [True, False], "
            "'scalar': 2.5}");
  // The tuple is the same object, the map a new one.
  EXPECT_TRUE(out.as_dict()->at("kept").same_as(map->at("kept")));
  EXPECT_FALSE(out.same_as(core::Value(map)));
}

TEST(Helpers, FilterKwargsKeepsTheOperationsParametersInOptionOrder) {
  core::Signature sig;
  // "a" is a parameter without a matching option and must not be added; "c" below is an option
  // without a parameter and must be dropped. What remains follows the options' order, d before b,
  // not the signature's b before d.
  sig.params = {{"a", std::nullopt, false}, {"b", core::Value(0), false}, {"d", core::Value(0), true}};
  core::OrderedMap<core::Value> options;
  options.set("d", 4);
  options.set("c", 2);
  options.set("b", 1);
  const auto out = quarnel::filter_kwargs(sig, options);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at_position(0).first, "d");
  EXPECT_EQ(out.at_position(1).first, "b");
  EXPECT_EQ(*out.find("b"), core::Value(1));
}

TEST(PackageInformation, VersionAliasesAndGit) {
  EXPECT_EQ(quarnel::package_version, "0.6.0");
  EXPECT_EQ(quarnel::resolve_module_alias("Quarnel.cell"), "Quarnel.device");
  EXPECT_EQ(quarnel::resolve_module_alias("Quarnel.module"), "Quarnel.device");
  EXPECT_EQ(quarnel::resolve_module_alias("Quarnel.multi_junction_cell"), "Quarnel.device");
  EXPECT_EQ(quarnel::resolve_module_alias("Quarnel.cell_analysis"), "Quarnel.device_analysis");
  // The new name is not an alias itself, so it gives no result rather than its own name.
  EXPECT_EQ(quarnel::resolve_module_alias("Quarnel.device"), std::nullopt);

  // Not a repository (or no git at all): all three empty, nothing raised.
  TempFolder dir;
  const quarnel::GitInfo none = quarnel::query_git_info(dir.path().string());
  EXPECT_FALSE(none.git_hash || none.git_date || none.dirty);

  // Skipping leaves the test at this point, so the alias checks and the case without a repository
  // have already run on machines without git.
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  // The parent of the parameter folder is the root of the source tree. The checks below need that
  // tree to be a git checkout.
  const auto repo = std::filesystem::canonical(kShipped).parent_path();
  const quarnel::GitInfo info = quarnel::query_git_info(repo.string());
  ASSERT_TRUE(info.git_hash && info.git_date && info.dirty);
  // A full SHA-1 commit hash has 40 hexadecimal digits; an abbreviated one would fail.
  EXPECT_EQ(info.git_hash->size(), 40u);
  EXPECT_EQ(info.git_hash->find_first_not_of("0123456789abcdef"), std::string::npos) << *info.git_hash;
  EXPECT_NO_THROW(core::DateTime::from_iso(*info.git_date)) << *info.git_date;
  // Equal addresses show that the information is held in one lasting object and not built anew for
  // each call.
  EXPECT_EQ(&quarnel::git_info(), &quarnel::git_info());
}

TEST(PackageInformation, PackageRootIsTheProgramsFolder) {
  // Both sides are made canonical, so symbolic links or a different spelling of the same folder do
  // not matter. This also requires the folder to exist.
  EXPECT_EQ(std::filesystem::canonical(quarnel::PACKAGE_ROOT()),
            std::filesystem::canonical(LUMIVAR_BUILD_DIR));
  EXPECT_EQ(quarnel::PARAM_DIR(), quarnel::PACKAGE_ROOT() + "/parameters");
}
