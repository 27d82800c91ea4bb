/*
 * Checks the ordered key store State and the default options built on it, then the helpers for
 * result folders, stored matrix paths and the wavelength option. Item and attribute access work on
 * the same entries, so the options tests write through one and read through the other. The folder
 * tests run in a fixture that points HOME at an empty temporary directory, because the default
 * save path is built from that variable. The logging tests start capturing standard error before
 * the calls whose output they compare.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/ndarray.hpp"
#include "lumivar_lite/options.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/utilities.hpp"

namespace fs = std::filesystem;
using core::Value;
using lumivar::State;

namespace {

// The order is part of the check, since keys() is compared as a whole vector. A new default has to
// be added here at its exact position, and the total of 32 keys expected further down has to
// follow.
const std::vector<std::string> kDefaultKeys = {
    "wavelength", "phi_in", "theta_in", "phi_symmetry", "n_theta_bins", "I_thresh", "depth_spacing",
    "bulk_profile", "depth_spacing_bulk", "parallel", "pol", "n_jobs", "c_azimuth", "only_incidence_angle",
    "A_per_order", "S4_options", "RCWA_method", "orders", "nx", "ny", "random_ray_position", "avoid_edges",
    "randomize_surface", "random_ray_angles", "n_rays", "lambertian_approximation", "analytical_ray_tracing",
    "analytical_threshold", "lookuptable_angles", "coherent", "coherency_list"};

// Turns the outcome of a call into text, so one comparison covers both error type and message. A
// call that does not throw gives "no error" and so fails the comparison. C++ takes the first
// matching handler, so the specific KeyError stands before the general Error.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::KeyError& e) {
    return std::string("KeyError: ") + e.what();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

}  // namespace

TEST(Options, DefaultsOrderKeyErrorsAndSharedCopies) {
  auto opts = lumivar::make_default_options();
  // Fatal, because the test later reads keys by position.
  ASSERT_EQ(opts->keys(), kDefaultKeys);

  // Defaults, with integers kept apart from doubles (files and texts show the difference).
  struct Case { const char* key; std::string repr; };
  // The wavelength is the one default left out of this table. It is an array and is checked by
  // size, ends and step below.
  const Case cases[] = {
      {"phi_in", "0"},           {"theta_in", "0"},
      {"phi_symmetry", "1.5707963267948966"},
      {"n_theta_bins", "50"},    {"I_thresh", "0.01"},
      {"depth_spacing", "1e-09"}, {"bulk_profile", "True"},
      {"depth_spacing_bulk", "1e-06"}, {"parallel", "True"},
      {"pol", "'u'"},            {"n_jobs", "-1"},
      {"c_azimuth", "0.25"},     {"only_incidence_angle", "True"},
      {"A_per_order", "False"},  {"RCWA_method", "'S4'"},
      {"orders", "10"},          {"nx", "10"},
      {"ny", "10"},              {"random_ray_position", "False"},
      {"avoid_edges", "False"},  {"randomize_surface", "False"},
      {"random_ray_angles", "False"}, {"n_rays", "10000"},
      {"lambertian_approximation", "0"}, {"analytical_ray_tracing", "False"},
      {"analytical_threshold", "0.99"}, {"lookuptable_angles", "300"},
      {"coherent", "True"},      {"coherency_list", "None"},
      {"S4_options",
       "{'LatticeTruncation': 'Circular', 'DiscretizedEpsilon': False, 'DiscretizationResolution': 8, "
       "'PolarizationDecomposition': False, 'PolarizationBasis': 'Default', 'LanczosSmoothing': False, "
       "'SubpixelSmoothing': False, 'ConserveMemory': False, 'WeismannFormulation': False, 'Verbosity': 0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(core::repr(opts->get_item(c.key)), c.repr);
    EXPECT_EQ(core::repr(opts->get_attr(c.key)), c.repr);  // field and item views agree
  }

  const auto& wl = opts->get_item("wavelength").as_array()->f64();
  ASSERT_EQ(wl.size(), 300u);
  EXPECT_DOUBLE_EQ(wl.front(), 300e-9);
  EXPECT_DOUBLE_EQ(wl.back(), 1800e-9);
  // 300 points with both ends included leave 299 steps, each about 5.02 nm.
  EXPECT_NEAR(wl[1] - wl[0], 1500e-9 / 299, 1e-20);

  // Writing an existing key keeps its place; a new key goes last, field or item alike.
  opts->set_attr("n_theta_bins", 30);
  EXPECT_EQ(opts->keys()[4], "n_theta_bins");
  EXPECT_EQ(opts->get_item("n_theta_bins").as_int(), 30);
  opts->set_item("I_thresh", 0.001);
  EXPECT_DOUBLE_EQ(opts->get_attr("I_thresh").as_double(), 0.001);

  // The two key errors.
  EXPECT_FALSE(opts->contains("project_name"));
  // The two ways of access fail with different texts: a full sentence for a field, only the quoted
  // key for an item.
  EXPECT_EQ(error_text([&] { opts->get_attr("project_name"); }),
            "KeyError: The state object does not have an entry for the key 'project_name'.");
  EXPECT_EQ(error_text([&] { opts->get_item("project_name"); }), "KeyError: 'project_name'");
  opts->set_attr("project_name", "p");
  // 31 defaults and the one new key.
  EXPECT_EQ(opts->keys().size(), 32u);
  EXPECT_EQ(opts->keys().back(), "project_name");

  // Shallow copy: same keys in order, own bindings, shared values.
  State copy(*opts);
  EXPECT_EQ(copy.keys(), opts->keys());
  copy.set_item("message", "working");
  EXPECT_FALSE(opts->contains("message"));
  EXPECT_TRUE(copy.get_item("wavelength").same_as(opts->get_item("wavelength")));
  // This changes a dictionary that both states refer to, so the original sees it. Setting "pol"
  // below binds a new value in the copy only, and the original keeps 'u'.
  copy.get_item("S4_options").as_dict()->set("Verbosity", 2);
  EXPECT_EQ(opts->get_item("S4_options").as_dict()->at(Value("Verbosity")).as_int(), 2);
  copy.set_item("pol", "s");
  EXPECT_EQ(opts->get_item("pol").as_str(), "u");

  // Every construction builds new values.
  auto other = lumivar::make_default_options();
  // Without fresh values, the Verbosity change made above through a copy would leak into later
  // default options.
  EXPECT_FALSE(other->get_item("wavelength").same_as(opts->get_item("wavelength")));
  EXPECT_FALSE(other->get_item("S4_options").same_as(opts->get_item("S4_options")));

  // Through the object model, as a statement reaches it.
  core::ObjectPtr obj = opts;
  obj->set_attr("nx", 4);
  EXPECT_EQ(opts->get_item("nx").as_int(), 4);
  // The default options have a class of their own that derives from State, so code that accepts a
  // State accepts them too.
  EXPECT_EQ(obj->class_info().qualname, "default_options");
  EXPECT_TRUE(obj->class_info().is_subclass_of(State::static_class_info()));
}

TEST(Options, StateFromDictKeepsOrderAndRefusesOtherKeys) {
  auto d = core::make_dict();
  d->set("b", 1);
  d->set("a", core::make_list({Value(1)}));
  State s(*d);
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"b", "a"}));
  // The state refers to the same list as the dictionary, as no deep copy is made.
  EXPECT_TRUE(s.get_item("a").same_as(d->at(Value("a"))));
  // An integer key is enough to refuse the whole dictionary, even though its other keys are
  // strings.
  d->set(Value(3), 1);
  EXPECT_THROW(State{*d}, core::TypeError);
}

// Gives each test its own empty home folder. The test framework calls SetUp before and TearDown
// after each test, so files made by one test are not there for the next.
class HomeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Removing the folder
    // first clears what an interrupted run with the same id may have left.
    home_ = fs::temp_directory_path() / ("optics_home_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directory(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(HomeFolder, SavepathCreatesOneLevelAtATime) {
  // "default" stands for the LumiVar_results folder under HOME. Neither that folder nor "p" exists
  // yet, so the call has to make both, one after the other.
  const std::string expected = (home_ / "LumiVar_results" / "p").string();
  EXPECT_EQ(lumivar::get_savepath("default", "p"), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(lumivar::get_savepath("default", "p"), expected);  // second call: nothing new

  // The base folder does not exist yet but its parent does, so "base" and then "base/q" can be
  // created.
  const fs::path base = home_ / "base";
  EXPECT_EQ(lumivar::get_savepath(base.string(), "q"), (base / "q").string());
  EXPECT_TRUE(fs::is_directory(base / "q"));

  // Only one level is created: a missing parent fails, and nothing is left behind.
  const fs::path deep = home_ / "missing" / "base";
  EXPECT_THROW(lumivar::get_savepath(deep.string(), "r"), core::FileError);
  EXPECT_FALSE(fs::exists(home_ / "missing"));

  // "current" resolves against the working directory, which belongs to the whole process. It is
  // put back at the end so that TearDown does not delete the directory the process is in and later
  // tests find their relative paths.
  const fs::path cwd = fs::current_path();
  fs::current_path(home_);
  EXPECT_EQ(fs::path(lumivar::get_savepath("current", "c")), home_ / "c");
  fs::current_path(cwd);
}

TEST_F(HomeFolder, MatrixPathsStopOnlyWhenBothFilesExist) {
  const std::string dir = home_.string();
  // File names join the structure name and the surface name with no separator, as in
  // int_1frontRT.npz. The fourth argument adds the profile file as a third path.
  auto r = lumivar::get_matrices_or_paths(dir, "int_1", "front", true);
  EXPECT_FALSE(r.stored);
  EXPECT_EQ(r.paths, (std::vector<std::string>{dir + "/int_1frontRT.npz", dir + "/int_1frontA.npz",
                                                dir + "/int_1frontprofmat.nc"}));
  // The unnamed stream closes at the end of the statement, so the file exists before the next
  // call. With only one of the two files present, the paths are still returned.
  std::ofstream(home_ / "int_1frontRT.npz") << "x";
  EXPECT_EQ(lumivar::get_matrices_or_paths(dir, "int_1", "front").paths.size(), 2u);
  std::ofstream(home_ / "int_1frontA.npz") << "x";
  // A try block is used instead of EXPECT_THROW because the message has to be read too, and it is
  // empty.
  try {
    lumivar::get_matrices_or_paths(dir, "int_1", "front");
    ADD_FAILURE() << "expected an assertion failure";
  } catch (const core::AssertionError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  // The fifth argument lets the call pass although both files exist. The "rear" call passes
  // because its file names differ.
  EXPECT_NO_THROW(lumivar::get_matrices_or_paths(dir, "int_1", "front", false, true));
  EXPECT_NO_THROW(lumivar::get_matrices_or_paths(dir, "int_1", "rear"));
}

TEST(Logging, PluralWavelengthsOverrideWithOneWarningPerCall) {
  auto opts = lumivar::make_default_options();
  auto plural = lumivar::array_value({1e-6, 2e-6});
  opts->set_item("wavelengths", plural);
  testing::internal::CaptureStderr();
  lumivar::get_wavelength(*opts);
  lumivar::get_wavelength(*opts);
  const std::string err = testing::internal::GetCapturedStderr();
  // The plural value replaces the singular entry itself, as the same object and not as a converted
  // copy.
  EXPECT_TRUE(opts->get_item("wavelength").same_as(plural));
  const std::string line =
      "WARNING: The option 'wavelengths' (plural) will be deprecated in the next major version. Please use "
      "'wavelength' (singular) instead. Currently, wavelengths (plural) will override wavelength (singular) if "
      "both are specified.\n";
  // Two calls give two identical lines, so the warning is not held back after its first use.
  EXPECT_EQ(err, line + line);

  // Without the plural key nothing is written; INFO passes the level, DEBUG does not.
  auto fresh = lumivar::make_default_options();
  testing::internal::CaptureStderr();
  lumivar::get_wavelength(*fresh);
  lumivar::logger().info("Pre-computing");
  lumivar::logger().debug("hidden");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO: Pre-computing\n");
}

TEST(Utilities, MakeAbsorptionFunctionFailsToImport) {
  // Three None values are enough to get the ImportError, so no complaint about the arguments comes
  // before it.
  EXPECT_THROW(lumivar::make_absorption_function(Value(), Value(), Value()), core::ImportError);
}
