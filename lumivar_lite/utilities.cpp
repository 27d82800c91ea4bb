/*
 * Holds shared helpers for the rest of the program: logging, the places where results are stored,
 * an options fix-up and the conversion of dynamic values to arrays of doubles. The conversions
 * build on each other: a nested sequence is first measured along its first elements and then
 * flattened against that shape, which is where uneven nesting shows up. add_utilities_names wraps
 * the file and options helpers as callable functions with named parameters.
 */
#include "lumivar_lite/utilities.hpp"

#include <filesystem>
#include <mutex>

#include "core/files.hpp"

namespace lumivar {

// ------------------------------------------------------------ logging

void setup_logging() {
  // call_once lets the configuration run a single time even when several threads log at once. If
  // it throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] { core::logging::basic_config(core::logging::Level::Info, "%(levelname)s: %(message)s"); });
}

// Fetching the logger through this function makes sure the format is set before the first message.
core::logging::Logger& logger() {
  setup_logging();
  return core::logging::get_logger("lumivar_lite");
}

// ------------------------------------------------------------ project folder

std::string get_savepath(const std::string& save_location, const std::string& project_name) {
  namespace fs = std::filesystem;
  // Two words are reserved, current and default; any other text is taken as a folder path. The
  // base folder is made before the project folder inside it. An absolute project_name replaces the
  // base altogether, as the path operator / does.
  fs::path base;
  if (save_location == "current") {
    base = fs::current_path();
  } else if (save_location == "default") {
    base = fs::path(core::files::home_folder()) / kResultsFolderName;
    core::files::make_folder(base.string());
  } else {
    base = save_location;
    core::files::make_folder(base.string());
  }
  fs::path structpath = base / project_name;
  core::files::make_folder(structpath.string());
  return structpath.string();
}

MatricesOrPaths get_matrices_or_paths(const std::string& structpath, const std::string& surf_name,
                                      const std::string& front_or_rear, bool with_prof_layers,
                                      bool overwrite) {
  namespace fs = std::filesystem;
  // The parts are joined without a separator, so "cell_" and "front" give "cell_frontRT.npz".
  const std::string stem = surf_name + front_or_rear;
  const std::string rt = (fs::path(structpath) / (stem + "RT.npz")).string();
  const std::string a = (fs::path(structpath) / (stem + "A.npz")).string();
  // Stops only when both files exist and overwrite is off; one file alone does not count. The
  // profile file added below is not part of this test.
  if (core::files::exists(rt) && core::files::exists(a) && !overwrite) throw core::AssertionError("");
  MatricesOrPaths out;
  out.paths = {rt, a};
  if (with_prof_layers) out.paths.push_back((fs::path(structpath) / (stem + "profmat.nc")).string());
  return out;
}

// Changes the caller's options in place: the plural entry overwrites the singular one and stays in
// the record itself. Without the plural entry nothing is changed or logged.
void get_wavelength(State& options) {
  if (!options.contains("wavelengths")) return;
  options.set_item("wavelength", options.get_item("wavelengths"));
  logger().warning(
      "The option 'wavelengths' (plural) will be deprecated in the next major version. Please use "
      "'wavelength' (singular) instead. Currently, wavelengths (plural) will override wavelength "
      "(singular) if both are specified.");
}

void make_absorption_function(const core::Value&, const core::Value&, const core::Value&) {
  throw core::ImportError("cannot import name 'RTStructure' from 'lumivar_lite.ray_tracing'");
}

// ------------------------------------------------------------ value conversions

bool is_scalar(const core::Value& v) {
  // An array without dimensions counts as a scalar too, while a one-element list or
  // one-dimensional array does not.
  if (v.is_number()) return true;
  return v.is_array() && v.as_array()->ndim() == 0;
}

namespace {

// The text in what goes in front of each error message so that the caller's argument can be
// recognised. Complex arrays are refused instead of losing their imaginary part.
double number_of(const core::Value& v, const char* what) {
  if (v.is_number()) return v.as_double();
  if (v.is_array() && v.as_array()->ndim() == 0 && v.as_array()->size() == 1) {
    if (v.as_array()->dtype() == core::DType::Complex128)
      throw core::TypeError(std::string(what) + ": complex values are not supported");
    return v.as_array()->get_double(0);
  }
  throw core::TypeError(std::string(what) + ": expected a number, got " + v.type_name());
}

// The pointer refers to items owned by v and must not outlive it. Null means v is neither list nor
// tuple, which the two functions below treat as a leaf.
const std::vector<core::Value>* sequence_items(const core::Value& v) {
  if (v.is_list()) return &v.as_list()->items;
  if (v.is_tuple()) return &v.as_tuple()->items;
  return nullptr;
}

// Looks only at the first element of each level, so [[1, 2, 3], [4, 5, 6]] gives (2, 3) and an
// empty list ends the descent with a 0. The depth limit also stops a list that contains itself.
void shape_of(const core::Value& v, core::NDArray::Shape& shape, std::size_t depth, const char* what) {
  const auto* items = sequence_items(v);
  if (!items) return;
  if (depth > 32) throw core::ValueError(std::string(what) + ": nesting too deep");
  shape.push_back(items->size());
  if (!items->empty()) shape_of(items->front(), shape, depth + 1, what);
}

// Appends the numbers with the last index running fastest. Every level is compared with the
// measured shape: [[1, 2], [3]] measures as (2, 2) and fails at its second item, and [1, [2]]
// fails because a sequence sits where a number is due.
void flatten(const core::Value& v, const core::NDArray::Shape& shape, std::size_t depth,
             std::vector<double>& out, const char* what) {
  if (depth == shape.size()) {
    if (sequence_items(v))
      throw core::ValueError(std::string(what) + ": the nested sequences are not all of one length");
    out.push_back(number_of(v, what));
    return;
  }
  const auto* items = sequence_items(v);
  if (!items || items->size() != shape[depth])
    throw core::ValueError(std::string(what) + ": the nested sequences are not all of one length");
  for (const auto& x : *items) flatten(x, shape, depth + 1, out, what);
}

}  // namespace

// Accepts arrays, nested sequences and single numbers; a single number becomes an array with no
// dimensions and one value.
core::NDArray to_float_array(const core::Value& v, const char* what) {
  if (v.is_array()) {
    const core::NDArray& a = *v.as_array();
    if (a.dtype() == core::DType::Complex128)
      throw core::TypeError(std::string(what) + ": complex values are not supported");
    return a.dtype() == core::DType::Float64 ? a : a.astype(core::DType::Float64);
  }
  if (sequence_items(v)) {
    core::NDArray::Shape shape;
    shape_of(v, shape, 0, what);
    std::vector<double> flat;
    flatten(v, shape, 0, flat, what);
    return core::NDArray(std::move(flat), shape);
  }
  return core::NDArray(std::vector<double>{number_of(v, what)}, core::NDArray::Shape{});
}

// A single number, plain or as an array without dimensions, becomes a vector of length one, so
// callers can pass one value or many. Two or more dimensions are refused, not flattened.
std::vector<double> to_double_vector(const core::Value& v, const char* what) {
  if (v.is_number()) return {v.as_double()};
  core::NDArray a = to_float_array(v, what);
  if (a.ndim() > 1) throw core::ValueError(std::string(what) + ": expected a one-dimensional array");
  return a.f64();
}

core::Value array_value(std::vector<double> values) {
  return std::make_shared<core::NDArray>(std::move(values));
}

// ------------------------------------------------------------ namespace

void add_utilities_names(core::OrderedMap<core::Value>& names) {
  using core::Param;
  using core::Value;
  {
    core::Signature sig;
    sig.params = {Param{"save_location", std::nullopt, false}, Param{"project_name", std::nullopt, false}};
    // The bound arguments are read by position, so a[0] and a[1] must keep the order of
    // sig.params.
    names.set("get_savepath", std::make_shared<core::Function>("get_savepath", sig, [](core::BoundArgs& a) -> Value {
                return get_savepath(a[0].as_str(), a[1].as_str());
              }));
  }
  {
    core::Signature sig;
    // The first three parameters carry no default; the last two do, and both are read by
    // truthiness, so values other than booleans work as well.
    sig.params = {Param{"structpath", std::nullopt, false}, Param{"surf_name", std::nullopt, false},
                  Param{"front_or_rear", std::nullopt, false}, Param{"prof_layers", Value(), false},
                  Param{"overwrite", Value(false), false}};
    names.set("get_matrices_or_paths",
              std::make_shared<core::Function>("get_matrices_or_paths", sig, [](core::BoundArgs& a) -> Value {
                MatricesOrPaths r = get_matrices_or_paths(a[0].as_str(), a[1].as_str(), a[2].as_str(),
                                                          a[3].truthy(), a[4].truthy());
                // The caller receives a list of two items, the stored part and the list of paths,
                // in that order.
                auto paths = core::make_list();
                for (auto& p : r.paths) paths->items.emplace_back(p);
                return core::make_list({Value(r.stored), Value(paths)});
              }));
  }
  {
    core::Signature sig;
    sig.params = {Param{"options", std::nullopt, false}};
    names.set("get_wavelength", std::make_shared<core::Function>("get_wavelength", sig, [](core::BoundArgs& a) -> Value {
                // The record is modified through this pointer, so the caller sees the change and
                // the function returns an empty value. Any other kind of object ends in a
                // TypeError.
                auto s = a[0].object_as<State>();
                if (!s) throw core::TypeError("get_wavelength() needs an options record");
                get_wavelength(*s);
                return Value();
              }));
  }
  {
    core::Signature sig;
    sig.params = {Param{"result", std::nullopt, false}, Param{"structure", std::nullopt, false},
                  Param{"options", std::nullopt, false}};
    names.set("make_absorption_function",
              std::make_shared<core::Function>("make_absorption_function", sig, [](core::BoundArgs& a) -> Value {
                make_absorption_function(a[0], a[1], a[2]);
              }));
  }
}

}  // namespace lumivar
