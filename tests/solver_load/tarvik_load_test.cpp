// The kernel library's load step and module operations. Every case needs a
// fresh process (the module and the kernel storage load once per process); ctest
// runs each case in its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Quarnel/kernel/kernel_storage.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "core/ndarray.hpp"
#include "fake_settings_host.hpp"

namespace tarvik = quarnel::tarvik;
namespace kernel = quarnel::kernel;
using core::Value;
using solver_load_test::Fixture;
using solver_load_test::json;
using solver_load_test::keys_of;

namespace {

const std::string& build_dir() {
  // Resolved once, on first use, and then shared. canonical throws if the folder does not exist.
  static const std::string dir = std::filesystem::canonical(LUMIVAR_BUILD_DIR).string();
  return dir;
}

class TarvikLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading twice is a silent no-op, so without this check a second case in the same process
    // would run against the first one's settings.
    ASSERT_FALSE(tarvik::is_loaded())
        << "each case needs a process of its own (run it under ctest)";
    ::unsetenv("QUARNEL_NO_OPENMP");
  }
};

// Runs `f` and returns the kind and message of the error it throws ("" when none).
std::pair<std::string, std::string> error_of(const std::function<void()>& f) {
  // Only core::Error is caught. Any other exception passes through and GoogleTest reports it as a
  // failure of the test.
  try {
    f();
  } catch (const core::Error& e) {
    return {e.kind(), e.what()};
  }
  // An empty kind never equals an expected one such as "ValueError", so a call that should throw
  // and does not still fails its check.
  return {"", ""};
}

TEST_F(TarvikLoad, ReadsSettingsResetsSuperDenseInPlaceAndFillsKernelStorage) {
  // _SUPER_DENSE is 5 in the file so that the reset to 0 shows, and it sits in the middle so that
  // its position can be checked too.
  Fixture s(
      R"({"REFINE_V_HALF_WIDTH": 0.01, "_SUPER_DENSE": 5, "MAX_TOLERABLE_RADIANS_CHANGE": 0.02,
              "REMESH_POINTS_DENSITY": 400, "REFINEMENT_POINTS_DENSITY": 100, "_PARALLEL_MODE": true,
              "DEFAULT_MAX_DIODE_CURRENT_DENSITY": 100.0})");
  tarvik::load_with_param_dir(s.host, s.param_dir);
  ASSERT_TRUE(tarvik::is_loaded());

  const auto& set = *s.host.get_set("solver_env_variables");
  // The reset keeps _SUPER_DENSE in its second place, while _USE_COMPILED, which the file lacks,
  // is appended at the end. Removing and adding the key again would change this order.
  EXPECT_EQ(keys_of(set),
            (std::vector<std::string>{"REFINE_V_HALF_WIDTH", "_SUPER_DENSE",
                                      "MAX_TOLERABLE_RADIANS_CHANGE", "REMESH_POINTS_DENSITY",
                                      "REFINEMENT_POINTS_DENSITY", "_PARALLEL_MODE",
                                      "DEFAULT_MAX_DIODE_CURRENT_DENSITY", "_USE_COMPILED"}));
  // The stored type is checked as well as the number, so that a boolean or a float in its place
  // would be noticed.
  EXPECT_TRUE(set.item("_SUPER_DENSE").is_int());
  EXPECT_EQ(set.item("_SUPER_DENSE").as_int(), 0);
  EXPECT_TRUE(set.item("_USE_COMPILED").is_bool());
  EXPECT_TRUE(set.item("_USE_COMPILED").as_bool());

  const tarvik::Globals& g = tarvik::globals();
  // The globals keep the host's own set object; the separate fields below are values read out of
  // it during the load.
  EXPECT_EQ(g.solver_env_variables.get(), s.host.get_set("solver_env_variables").get());
  EXPECT_EQ(g.PARAM_DIR, s.param_dir);
  EXPECT_EQ(g.PACKAGE_ROOT, build_dir());
  EXPECT_EQ(g.REFINE_V_HALF_WIDTH.as_double(), 0.01);
  EXPECT_EQ(g.MAX_TOLERABLE_RADIANS_CHANGE.as_double(), 0.02);
  EXPECT_EQ(g.REMESH_POINTS_DENSITY.as_int(), 400);
  EXPECT_EQ(g.REFINEMENT_POINTS_DENSITY.as_int(), 100);
  // A key the file lacks loses its module default.
  EXPECT_TRUE(g.REMESH_NUM_ELEMENTS_THRESHOLD.is_none());
  EXPECT_EQ(g.SUPER_DENSE.as_int(), 0);
  EXPECT_TRUE(g.PARALLEL_MODE.as_bool());
  EXPECT_EQ(tarvik::get_parallel_mode(), Value(true));
  EXPECT_EQ(g.q.as_double(), 1.602176634e-19);

  ASSERT_TRUE(kernel::tables_ready());
  ASSERT_TRUE(kernel::q_ready());
  // The three rows are those of the Fixture's table: the first column goes to the densities and
  // the second to the energies, with the row order kept.
  ASSERT_EQ(kernel::bgn_rows(), 3);
  EXPECT_EQ(std::vector<double>(kernel::bgn_densities(), kernel::bgn_densities() + 3),
            (std::vector<double>{1e10, 1e15, 1e18}));
  EXPECT_EQ(std::vector<double>(kernel::bgn_energies(), kernel::bgn_energies() + 3),
            (std::vector<double>{0.0, 0.001, 0.02}));
  // The charge comes from the "constants" set that the Fixture registers, and reaches the kernel
  // without rounding.
  EXPECT_EQ(kernel::kernel_q(), 1.602176634e-19);
}

TEST_F(TarvikLoad, DefaultParameterFolderIsBesideTheLibrary) {
  Fixture s;
  // Called without a folder, so the path is derived from where the library lies and not from the
  // fixture.
  tarvik::load(s.host);
  const tarvik::Globals& g = tarvik::globals();
  EXPECT_EQ(g.PACKAGE_ROOT, build_dir());
  EXPECT_EQ(g.PARAM_DIR, build_dir() + "/parameters");
}

TEST_F(TarvikLoad, SecondLoadDoesNothing) {
  Fixture s;
  tarvik::load_with_param_dir(s.host, s.param_dir);
  // Changed at run time so that a second load which read any settings again would be seen to undo
  // it.
  tarvik::set_parallel_mode(Value(false));
  // Its values differ from those of the first fixture, so anything taken from this host would show
  // in the checks below.
  Fixture other(R"({"_PARALLEL_MODE": true, "REFINE_V_HALF_WIDTH": 0.5})");
  tarvik::load_with_param_dir(other.host, other.param_dir);
  tarvik::load(other.host);
  // Zero calls means that the second load returns before it asks the host for anything, through
  // either entry point.
  EXPECT_EQ(other.host.load_calls, 0);
  EXPECT_EQ(tarvik::globals().PARAM_DIR, s.param_dir);
  EXPECT_EQ(tarvik::globals().REFINE_V_HALF_WIDTH.as_double(), 0.01);
  EXPECT_EQ(tarvik::get_parallel_mode(), Value(false));
}

TEST_F(TarvikLoad, MissingSettingsFileWarnsOnceAndLeavesEverySettingEmpty) {
  // A null text makes the Fixture write no file, although the folder itself exists.
  Fixture s(nullptr);
  const std::string path = s.param_dir + "/solver_env_variables.json";
  ::testing::internal::CaptureStdout();
  tarvik::load_with_param_dir(s.host, s.param_dir);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // reason after "Error: " is left open because it comes from the file reader.
  EXPECT_EQ(out.rfind("[ParameterSet Warning] Failed to load " + path + " Error: ", 0), 0u) << out;
  // One newline in the whole output means that the warning was printed once and nothing else was.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  ASSERT_TRUE(tarvik::is_loaded());
  const tarvik::Globals& g = tarvik::globals();
  // The module defaults are not used as a fallback here: the set was loaded, only without data, so
  // each lookup gives an empty value and that is what gets stored.
  for (const Value* v :
       {&g.PARALLEL_MODE, &g.REFINE_V_HALF_WIDTH, &g.MAX_TOLERABLE_RADIANS_CHANGE,
        &g.REMESH_POINTS_DENSITY, &g.REFINEMENT_POINTS_DENSITY, &g.REMESH_NUM_ELEMENTS_THRESHOLD})
    EXPECT_TRUE(v->is_none()) << core::repr(*v);
  EXPECT_TRUE(g.solver_env_variables->data().is_none());  // nothing stored into a set without data
  EXPECT_TRUE(tarvik::get_parallel_mode().is_none());
  tarvik::set_parallel_mode(Value(true));
  // The setter updates the module's own value even though the set has nowhere to store it.
  EXPECT_EQ(g.PARALLEL_MODE, Value(true));
  // Still empty, because the getter reads the settings set and not the module's value; with a set
  // that has no data the two can differ.
  EXPECT_TRUE(tarvik::get_parallel_mode().is_none());
  EXPECT_TRUE(kernel::tables_ready());
}

TEST_F(TarvikLoad, SettingsSetThatCannotBeLoadedIsReplacedByTheModuleDefaults) {
  Fixture s;
  // The host throws before it registers a set, unlike a missing file, where it registers a set
  // without data. That difference decides whether the defaults are used.
  s.host.load_set_throws = true;
  tarvik::load_with_param_dir(s.host, s.param_dir);
  const auto& set = *s.host.get_set("solver_env_variables");
  // The defaults come first in their own order, followed by the two entries the load step writes
  // itself.
  EXPECT_EQ(keys_of(set),
            (std::vector<std::string>{"_PARALLEL_MODE", "REFINE_V_HALF_WIDTH",
                                      "MAX_TOLERABLE_RADIANS_CHANGE", "REMESH_POINTS_DENSITY",
                                      "REFINEMENT_POINTS_DENSITY", "REMESH_NUM_ELEMENTS_THRESHOLD",
                                      "_SUPER_DENSE", "_USE_COMPILED"}));
  // Parallel mode is the one default without a value, so the key exists but is empty.
  EXPECT_TRUE(set.item("_PARALLEL_MODE").is_none());
  EXPECT_EQ(set.item("REFINE_V_HALF_WIDTH").as_double(), 0.005);
  EXPECT_EQ(set.item("MAX_TOLERABLE_RADIANS_CHANGE").as_double(), 0.008726638);
  EXPECT_EQ(set.item("REMESH_POINTS_DENSITY").as_int(), 500);
  EXPECT_EQ(set.item("REFINEMENT_POINTS_DENSITY").as_int(), 125);
  EXPECT_EQ(set.item("REMESH_NUM_ELEMENTS_THRESHOLD").as_int(), 50);
  EXPECT_EQ(tarvik::globals().REFINE_V_HALF_WIDTH.as_double(), 0.005);
  // The replacement set is registered with the host as well, so both sides go on sharing one
  // object.
  EXPECT_EQ(tarvik::globals().solver_env_variables.get(), &set);
}

// ---------------------------------------------------------------- QUARNEL_NO_OPENMP

class NoOpenmpSwitchesOff : public TarvikLoad, public ::testing::WithParamInterface<const char*> {};

// The file gives no parallel mode, so the false found afterwards can only come from the
// environment variable, which is set before the load.
TEST_P(NoOpenmpSwitchesOff, AppendingTheEntryWhenTheFileHasNone) {
  Fixture s(R"({"REFINE_V_HALF_WIDTH": 0.01})");
  ::setenv("QUARNEL_NO_OPENMP", GetParam(), 1);
  tarvik::load_with_param_dir(s.host, s.param_dir);
  const auto& set = *s.host.get_set("solver_env_variables");
  // _PARALLEL_MODE comes last, which shows that the environment is applied after _SUPER_DENSE and
  // _USE_COMPILED have been written.
  EXPECT_EQ(keys_of(set), (std::vector<std::string>{"REFINE_V_HALF_WIDTH", "_SUPER_DENSE",
                                                    "_USE_COMPILED", "_PARALLEL_MODE"}));
  EXPECT_EQ(set.item("_PARALLEL_MODE"), Value(false));
  EXPECT_TRUE(set.item("_PARALLEL_MODE").is_bool());
  EXPECT_EQ(tarvik::globals().PARALLEL_MODE, Value(false));
}

// Each text is "1" once the white space around it is removed.
INSTANTIATE_TEST_SUITE_P(Values, NoOpenmpSwitchesOff, ::testing::Values("1", " 1 ", "\t1\n"));

TEST_F(TarvikLoad, NoOpenmpReplacesTheFileEntryInPlace) {
  Fixture s(R"({"_PARALLEL_MODE": true, "REFINE_V_HALF_WIDTH": 0.01})");
  ::setenv("QUARNEL_NO_OPENMP", " 1 ", 1);
  tarvik::load_with_param_dir(s.host, s.param_dir);
  const auto& set = *s.host.get_set("solver_env_variables");
  // Replacing the value must not move the key: it was first in the file and stays first.
  EXPECT_EQ(keys_of(set).front(), "_PARALLEL_MODE");
  EXPECT_EQ(tarvik::get_parallel_mode(), Value(false));
  EXPECT_EQ(tarvik::globals().PARALLEL_MODE, Value(false));
}

// Counterpart of the suite above: here the file says true, and that has to survive the load.
class NoOpenmpLeavesModeAlone : public TarvikLoad,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(NoOpenmpLeavesModeAlone, ForAnyOtherText) {
  Fixture s(R"({"_PARALLEL_MODE": true})");
  ::setenv("QUARNEL_NO_OPENMP", GetParam(), 1);
  tarvik::load_with_param_dir(s.host, s.param_dir);
  EXPECT_EQ(tarvik::get_parallel_mode(), Value(true));
  EXPECT_EQ(tarvik::globals().PARALLEL_MODE, Value(true));
}

// "11", "1 1" and "1.0" show that the whole trimmed text is compared, neither by its first
// character nor as a number, and "true" and "yes" show that words do not count either.
INSTANTIATE_TEST_SUITE_P(Values, NoOpenmpLeavesModeAlone,
                         ::testing::Values("true", "yes", "0", "", "11", "1 1", "1.0"));

// SetUp removes the environment variable, so neither source gives a value and the mode stays
// empty; it does not become false.
TEST_F(TarvikLoad, ParallelModeIsUnsetWhenNeitherFileNorEnvironmentGivesIt) {
  Fixture s(R"({"REFINE_V_HALF_WIDTH": 0.01})");
  tarvik::load_with_param_dir(s.host, s.param_dir);
  EXPECT_TRUE(tarvik::get_parallel_mode().is_none());
  EXPECT_TRUE(tarvik::globals().PARALLEL_MODE.is_none());
}

// ---------------------------------------------------------------- module operations

TEST_F(TarvikLoad, SetParallelModeStoresTheTruthValueAsABoolean) {
  Fixture s;
  tarvik::load_with_param_dir(s.host, s.param_dir);
  const auto set = s.host.get_set("solver_env_variables");
  // Input and expected truth value: zero and empty containers are false, other numbers and text
  // are true, and a missing value is false.
  const std::vector<std::pair<Value, bool>> cases = {{Value(), false},
                                                     {Value(2), true},
                                                     {Value(0), false},
                                                     {Value(0.5), true},
                                                     {Value(""), false},
                                                     {Value("x"), true},
                                                     {Value(core::make_list()), false}};
  for (const auto& [input, expected] : cases) {
    tarvik::set_parallel_mode(input);
    // The set must hold a real boolean and not the input itself; Value(2), for example, is stored
    // as true.
    EXPECT_TRUE(set->item("_PARALLEL_MODE").is_bool()) << core::repr(input);
    EXPECT_EQ(set->item("_PARALLEL_MODE"), Value(expected)) << core::repr(input);
    EXPECT_EQ(tarvik::get_parallel_mode(), Value(expected)) << core::repr(input);
    EXPECT_EQ(tarvik::globals().PARALLEL_MODE, Value(expected)) << core::repr(input);
  }
  // A value without a truth value changes nothing.
  const Value ambiguous(std::make_shared<core::NDArray>(std::vector<double>{1.0, 0.0}));
  // An array of two elements has no single truth value, so the conversion throws before either
  // place is written.
  EXPECT_EQ(error_of([&] { tarvik::set_parallel_mode(ambiguous); }).first, "ValueError");
  // False is what the last case of the loop, the empty list, left behind. Changing the order of
  // the cases can change the value expected here.
  EXPECT_EQ(tarvik::get_parallel_mode(), Value(false));
  EXPECT_EQ(tarvik::globals().PARALLEL_MODE, Value(false));
}

TEST_F(TarvikLoad, SetSuperDenseConvertsToAnInteger) {
  Fixture s;
  tarvik::load_with_param_dir(s.host, s.param_dir);
  const auto set = s.host.get_set("solver_env_variables");
  // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Text may have white space
  // around it, a sign and single underscores between digits, and the last case is the lowest
  // 64-bit integer.
  const std::vector<std::pair<Value, long long>> cases = {
      {Value(5), 5},
      {Value(2.9), 2},
      {Value(-2.9), -2},
      {Value("7"), 7},
      {Value(" -7\n"), -7},
      {Value("+1_000"), 1000},
      {Value(true), 1},
      {Value(std::make_shared<core::NDArray>(core::NDArray::scalar(3.7))), 3},
      {Value("-9223372036854775808"), std::numeric_limits<long long>::min()}};
  for (const auto& [input, expected] : cases) {
    tarvik::set_super_dense(input);
    EXPECT_TRUE(set->item("_SUPER_DENSE").is_int()) << core::repr(input);
    // The set and the module's own copy are both checked, since the setter has to keep them in
    // step.
    EXPECT_EQ(set->item("_SUPER_DENSE").as_int(), expected) << core::repr(input);
    EXPECT_EQ(tarvik::globals().SUPER_DENSE.as_int(), expected) << core::repr(input);
  }

  // A known value that none of the failing inputs could produce, so a partial write would show
  // below.
  tarvik::set_super_dense(Value(3));
  const double inf = std::numeric_limits<double>::infinity();
  // The rejected texts include a fraction, misplaced underscores and a sign without digits.
  // 9223372036854775808 is one more than the largest 64-bit integer. Values of a fitting type but
  // with no integer result give a ValueError, unsuitable types a TypeError.
  const std::vector<std::pair<Value, std::string>> failures = {
      {Value("x"), "ValueError"},
      {Value("7.5"), "ValueError"},
      {Value(""), "ValueError"},
      {Value("1__0"), "ValueError"},
      {Value("1_"), "ValueError"},
      {Value("-"), "ValueError"},
      {Value("9223372036854775808"), "ValueError"},
      {Value(std::nan("")), "ValueError"},
      {Value(inf), "ValueError"},
      {Value(1e300), "ValueError"},
      {Value(), "TypeError"},
      {Value(core::make_list({Value(1)})), "TypeError"}};
  for (const auto& [input, kind] : failures) {
    EXPECT_EQ(error_of([&] { tarvik::set_super_dense(input); }).first, kind) << core::repr(input);
    // Conversion has to finish before anything is stored, so a failure leaves the 3 in both
    // places.
    EXPECT_EQ(set->item("_SUPER_DENSE"), Value(3)) << core::repr(input);
    EXPECT_EQ(tarvik::globals().SUPER_DENSE, Value(3)) << core::repr(input);
  }
  EXPECT_EQ(error_of([] { tarvik::set_super_dense(Value("x")); }).second,
            "invalid literal for int() with base 10: 'x'");
}

TEST_F(TarvikLoad, OperationsBeforeLoadingFail) {
  // Setters, getters and the two kernel copy steps are all covered; the casts to void only discard
  // results that are not needed.
  const std::vector<std::function<void()>> ops = {
      [] { (void)tarvik::globals(); },           [] { tarvik::set_parallel_mode(Value(true)); },
      [] { (void)tarvik::get_parallel_mode(); }, [] { tarvik::set_super_dense(Value(1)); },
      [] { tarvik::init_tarvik_tables(); },      [] { tarvik::init_q(); }};
  // The expected pair holds both kind and message, so an operation that succeeds, and so gives two
  // empty strings, fails too.
  for (const auto& op : ops)
    EXPECT_EQ(error_of(op),
              std::make_pair(std::string("RuntimeError"), std::string("tarvik is not loaded")));
}

// ---------------------------------------------------------------- band-gap table and charge

TEST_F(TarvikLoad, OneRowTableLoads) {
  Fixture s;
  // One row is the smallest table that loads; with no rows the load stops, as the empty cases
  // further down show.
  s.host.table = json("[[1e15, 0.003]]");
  tarvik::load_with_param_dir(s.host, s.param_dir);
  ASSERT_EQ(kernel::bgn_rows(), 1);
  EXPECT_EQ(kernel::bgn_densities()[0], 1e15);
  EXPECT_EQ(kernel::bgn_energies()[0], 0.003);
}

TEST_F(TarvikLoad, TableAsArrayWithExtraColumnsLoadsItsFirstTwoColumns) {
  Fixture s;
  // The six values are laid out row by row in a 2 by 3 shape, so the second row is 1e16, 0.01,
  // 9.0. The 9.0 in the third column must not end up in the kernel's data.
  s.host.table = Value(std::make_shared<core::NDArray>(
      core::NDArray(std::vector<double>{1e10, 0.0, 9.0, 1e16, 0.01, 9.0}, {2, 3})));
  tarvik::load_with_param_dir(s.host, s.param_dir);
  ASSERT_EQ(kernel::bgn_rows(), 2);
  EXPECT_EQ(kernel::bgn_densities()[1], 1e16);
  EXPECT_EQ(kernel::bgn_energies()[1], 0.01);
}

TEST_F(TarvikLoad, CopiesAreNotRepeatedAfterLoading) {
  Fixture s;
  tarvik::load_with_param_dir(s.host, s.param_dir);
  // The bound table is the circuit package's own list: change it in place, and the charge.
  s.host.table.as_list()->items.clear();
  // Changes the set the load read the charge from, so a second copy would put 2.0 into the kernel.
  s.host.get_set("constants")->set("q", Value(2.0));
  // Both calls must return without copying. Reading the table again would meet the emptied list,
  // which a load refuses with a ValueError.
  tarvik::init_tarvik_tables();
  tarvik::init_q();
  // The kernel keeps its own copy, so clearing the source list does not touch these rows.
  ASSERT_EQ(kernel::bgn_rows(), 3);
  EXPECT_EQ(kernel::bgn_densities()[2], 1e18);
  EXPECT_EQ(kernel::kernel_q(), 1.602176634e-19);
}

struct BadTable {
  const char* name;
  // A function and not a ready Value, so that the table is built inside the running test and not
  // while the suite is being registered.
  std::function<Value()> make;
  const char* kind;
  const char* message;  // nullptr: not checked
};

// GoogleTest finds this overload by argument type and prints the case's name; otherwise it would
// dump the bytes of the struct.
void PrintTo(const BadTable& c, std::ostream* os) { *os << c.name; }

class BadBandgapTable : public TarvikLoad, public ::testing::WithParamInterface<BadTable> {};

TEST_P(BadBandgapTable, StopsTheLoad) {
  Fixture s;
  s.host.table = GetParam().make();
  const auto [kind, message] = error_of([&] { tarvik::load_with_param_dir(s.host, s.param_dir); });
  // The message is added to the output because a wrong kind alone says little about which check
  // stopped the load.
  EXPECT_EQ(kind, GetParam().kind) << message;
  // Cases with a null message check the kind only, which leaves the wording of those errors free
  // to change.
  if (GetParam().message) {
    EXPECT_EQ(message, GetParam().message);
  }
  // A refused table must leave both the module and the kernel's table storage unset, which is what
  // allows a later retry.
  EXPECT_FALSE(tarvik::is_loaded());
  EXPECT_FALSE(kernel::tables_ready());
}

// Inputs without a second column to read, such as a number or a flat list, give an IndexError.
// Uneven rows, cells that are not numbers, a third dimension and a map give a ValueError.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBandgapTable,
    ::testing::Values(
        BadTable{"EmptyList", [] { return json("[]"); }, "ValueError",
                 "bandgap_narrowing_RT is empty"},
        BadTable{"EmptyArray",
                 [] {
                   // Two columns but no rows: the column check alone would accept this shape, so
                   // the empty check has to catch it.
                   return Value(std::make_shared<core::NDArray>(core::DType::Float64,
                                                                core::NDArray::Shape{0, 2}));
                 },
                 "ValueError", "bandgap_narrowing_RT is empty"},
        BadTable{"Missing", [] { return Value(); }, "IndexError", nullptr},
        BadTable{"Number", [] { return Value(1.0); }, "IndexError", nullptr},
        BadTable{"FlatList", [] { return json("[1e10, 1e15]"); }, "IndexError", nullptr},
        BadTable{"OneColumn", [] { return json("[[1e10], [1e15]]"); }, "IndexError", nullptr},
        BadTable{"Ragged", [] { return json("[[1e10, 0.0], [1e15]]"); }, "ValueError", nullptr},
        BadTable{"Text", [] { return json(R"([[1e10, "a"]])"); }, "ValueError", nullptr},
        BadTable{"NullCell", [] { return json("[[1e10, null]]"); }, "ValueError", nullptr},
        BadTable{"ThreeDimensional", [] { return json("[[[1, 2], [3, 4]]]"); }, "ValueError",
                 nullptr},
        BadTable{"Map", [] { return json(R"({"a": 1})"); }, "ValueError", nullptr}),
    [](const ::testing::TestParamInfo<BadTable>& info) { return std::string(info.param.name); });

TEST_F(TarvikLoad, FailedLoadCanBeRetried) {
  Fixture s;
  const Value good = s.host.table;
  s.host.table = json("[]");
  EXPECT_THROW(tarvik::load_with_param_dir(s.host, s.param_dir), core::ValueError);
  EXPECT_FALSE(tarvik::is_loaded());
  s.host.table = good;
  tarvik::load_with_param_dir(s.host, s.param_dir);
  EXPECT_TRUE(tarvik::is_loaded());
  // The settings are loaded before the table is checked, so the failed attempt already made one
  // call and the retry makes the second.
  EXPECT_EQ(s.host.load_calls, 2);
  // The rows come from the restored table; nothing of the failed attempt is left in the kernel.
  EXPECT_EQ(kernel::bgn_rows(), 3);
}

struct BadChargeCase {
  const char* name;
  // Changes the host just before the load. The Fixture has registered a good "constants" set by
  // then, so each case breaks only that one thing.
  std::function<void(solver_load_test::FakeHost&)> spoil;
};

void PrintTo(const BadChargeCase& c, std::ostream* os) { *os << c.name; }

class BadCharge : public TarvikLoad, public ::testing::WithParamInterface<BadChargeCase> {};

// The band-gap table is good in these cases, so the charge is the only reason for the load to
// stop.
TEST_P(BadCharge, StopsTheLoadWithATypeError) {
  Fixture s;
  GetParam().spoil(s.host);
  EXPECT_THROW(tarvik::load_with_param_dir(s.host, s.param_dir), core::TypeError);
  EXPECT_FALSE(tarvik::is_loaded());
  EXPECT_FALSE(kernel::q_ready());
}

// The ways in which no numeric charge can be found: no such key, a set without data, a number
// given as text, which is not converted, and no set at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCharge,
    ::testing::Values(
        BadChargeCase{"NoKey",
                      [](auto& h) { h.make_set("constants", json(R"({"zero_C": 273.15})")); }},
        BadChargeCase{"NoData", [](auto& h) { h.make_set("constants", Value()); }},
        BadChargeCase{"Text",
                      [](auto& h) { h.make_set("constants", json(R"({"q": "1.6e-19"})")); }},
        BadChargeCase{"NotRegistered", [](auto& h) { h.sets.erase("constants"); }}),
    [](const ::testing::TestParamInfo<BadChargeCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them to
      // be unique, so a new case has to keep to that.
      return std::string(info.param.name);
    });

}  // namespace
