/*
 * Loads the solver settings and constants once per process, passes the band-gap-narrowing table
 * and charge to the kernel, then serves reads and changes of those settings. Loading fills a local
 * Module from a SettingsHost, turns the table into two plain columns, and publishes the Module in
 * one process-wide State as its last step. The other entry points, is_loaded apart, go through
 * loaded_module(), which throws until then, so a load function must succeed first. Parallel mode
 * and the dense point count are held twice, in the globals and in the settings set, and their
 * setters write both.
 */
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/kernel/kernel_storage.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ndarray.hpp"

namespace quarnel::tarvik {

namespace {

constexpr const char* kSettingsName = "solver_env_variables";

// Everything the module keeps between calls.
struct Module {
  Globals globals;
  SettingsHost* host = nullptr;
  // The circuit package's table, bound when loading starts.
  core::Value bandgap_narrowing_RT;
};

struct State {
  // Held for a whole load, so a second thread that calls a load function waits and then finds
  // loaded already true.
  std::mutex load_mutex;
  // Read without the mutex by loaded_module() and is_loaded(); it is atomic so that a thread
  // seeing true also sees the module stored before it.
  std::atomic<bool> loaded{false};
  Module module;
  // The two contiguous columns of the last table copy; kept for the whole process.
  std::vector<double> held_densities;
  // Index i here belongs to index i of held_densities; both vectors have one entry per table row.
  std::vector<double> held_energies;
};

// The function-local static is built on first use, which C++ makes thread-safe, and every caller
// gets the same object.
State& state() {
  static State s;
  return s;
}

// Gate for the public functions that need the module. Code running during a load must take its
// Module as an argument instead, because loaded is still false then and this would throw.
Module& loaded_module() {
  State& s = state();
  if (!s.loaded) throw core::RuntimeError("tarvik is not loaded");
  return s.module;
}

// ------------------------------------------------------------ conversions

// The ordinary integer conversion: an integer unchanged, a bool 0 or 1, a number
// truncated toward zero, a text holding a decimal integer (surrounding white
// space, a sign and single underscores between digits allowed) parsed.
bool is_space(char c) {
  // The list is spelled out because std::isspace depends on the locale and does not count the
  // control characters 0x1c to 0x1f in the default one.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= '\x1c' && c <= '\x1f');
}

// The result is a view into the caller's characters, so it must not outlive them. Text made only
// of white space gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::int64_t int_from_double(double d) {
  if (std::isnan(d)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw core::ValueError("cannot convert float infinity to integer");
  // Truncation comes before the range test, so the test sees the value that will be cast: 2.9
  // gives 2 and -2.9 gives -2. Casting a double outside the int64 range would be undefined
  // behaviour.
  const double t = std::trunc(d);
  // [-2^63, 2^63) is exactly the range of int64.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw core::ValueError("integer " + core::repr(core::Value(d)) + " does not fit 64 bits");
  return static_cast<std::int64_t>(t);
}

std::int64_t int_from_text(const std::string& original) {
  const auto invalid = [&original]() {
    return core::ValueError("invalid literal for int() with base 10: " +
                            core::repr(core::Value(original)));
  };
  std::string_view t = trimmed(original);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Catches empty text, white space alone and a lone sign. A second sign or a space after the sign
  // fails later, in the digit test.
  if (t.empty()) throw invalid();
  // Accumulate as a negative number so that the int64 minimum fits.
  std::int64_t value = 0;
  // True only directly after a digit. This one flag rejects a leading underscore, a doubled one
  // and a trailing one: "1_000" gives 1000, while "_1", "1__0" and "1_" are invalid.
  bool previous_digit = false;
  for (char c : t) {
    if (c == '_') {
      if (!previous_digit) throw invalid();
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') throw invalid();
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value
    // -922337203685477580, digit 8 gives the limit -922337203685477580 and passes, reaching
    // exactly the int64 minimum; digit 9 gives the limit -922337203685477579 and throws.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
      throw core::ValueError("integer " + std::string(trimmed(original)) + " does not fit 64 bits");
    value = value * 10 - digit;
    previous_digit = true;
  }
  if (!previous_digit) throw invalid();  // a trailing underscore
  if (!negative) {
    // The minimum has no positive counterpart in int64, so "9223372036854775808" is accepted by
    // the loop but must be refused here, while the same digits with a minus sign are returned.
    if (value == std::numeric_limits<std::int64_t>::min())
      throw core::ValueError("integer " + std::string(trimmed(original)) + " does not fit 64 bits");
    value = -value;
  }
  return value;
}

std::int64_t to_integer(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::Bool:
    case core::Value::Kind::Int:
      return v.as_int();
    case core::Value::Kind::Float:
      return int_from_double(v.as_double());
    case core::Value::Kind::Str:
      return int_from_text(v.as_str());
    case core::Value::Kind::Array: {
      const core::NDArray& a = *v.as_array();
      if (a.ndim() == 0 && a.dtype() != core::DType::Complex128) {
        // An Int64 element is read directly because a detour through double would round values
        // beyond 2^53.
        if (a.dtype() == core::DType::Int64) return a.i64().at(0);
        return int_from_double(a.get_double(0));
      }
      break;
    }
    default:
      break;
  }
  throw core::TypeError("int() argument must be a string or a real number, not '" + v.type_name() +
                        "'");
}

// The conversion of the band-gap-narrowing table into a two-dimensional float64
// table, row-major. An empty list counts as a table without rows.
struct Table {
  std::size_t rows = 0;
  std::size_t cols = 0;
  // Row r, column c is at cells[r * cols + c], so the size is rows * cols.
  std::vector<double> cells;
};

[[noreturn]] void too_many_indices(std::size_t ndim) {
  throw core::IndexError("bandgap_narrowing_RT: too many indices for array: array is " +
                         std::to_string(ndim) + "-dimensional, but 2 were indexed");
}

double table_number(const core::Value& v, std::size_t row, std::size_t col) {
  if (!v.is_number())
    throw core::ValueError("bandgap_narrowing_RT holds a non-number at row " + std::to_string(row) +
                           ", column " + std::to_string(col) + ": " + core::repr(v));
  return v.as_double();
}

// Accepts two-dimensional real arrays, plus an empty one-dimensional array, which counts as a
// table without rows just as an empty list does. Zero-dimensional and non-empty one-dimensional
// arrays get the index error instead, since two indices cannot address them.
Table table_from_array(const core::NDArray& a) {
  if (a.dtype() == core::DType::Complex128)
    throw core::ValueError("bandgap_narrowing_RT holds complex numbers");
  if (a.ndim() == 1 && a.size() == 0) return {};
  if (a.ndim() < 2) too_many_indices(a.ndim());
  if (a.ndim() > 2)
    throw core::ValueError("bandgap_narrowing_RT must be a two-dimensional table, not " +
                           std::to_string(a.ndim()) + "-dimensional");
  Table t;
  t.rows = a.shape()[0];
  t.cols = a.shape()[1];
  t.cells.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) t.cells[i] = a.get_double(i);
  return t;
}

// The items of a list, a tuple or a one-dimensional array as values; nullopt for
// anything that is not such a sequence.
std::optional<std::vector<core::Value>> sequence_items(const core::Value& v) {
  if (v.is_list()) return v.as_list()->items;
  if (v.is_tuple()) return v.as_tuple()->items;
  if (v.is_array()) {
    const core::NDArray& a = *v.as_array();
    // An array of any other dimension is reported as "not a sequence", leaving the caller to
    // choose the message; complex data throws at once.
    if (a.ndim() != 1) return std::nullopt;
    if (a.dtype() == core::DType::Complex128)
      throw core::ValueError("bandgap_narrowing_RT holds complex numbers");
    std::vector<core::Value> items;
    items.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) items.emplace_back(a.get_double(i));
    return items;
  }
  return std::nullopt;
}

Table to_float64_table(const core::Value& v) {
  if (v.is_array()) return table_from_array(*v.as_array());
  // None and single numbers become a zero-dimensional array.
  if (v.is_none() || v.is_number()) too_many_indices(0);
  const auto rows = sequence_items(v);
  if (!rows)
    throw core::ValueError("bandgap_narrowing_RT must be a table of numbers, not " + v.type_name());
  if (rows->empty()) return {};
  bool flat = true;
  // Only a sequence made up entirely of numbers counts as one-dimensional. A mixture such as [[1,
  // 2], 3] goes on to the row loop and is refused there with the number of the offending row.
  for (const core::Value& x : *rows) flat = flat && x.is_number();
  if (flat) too_many_indices(1);
  Table t;
  t.rows = rows->size();
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const core::Value& row = (*rows)[r];
    if (row.is_array() && row.as_array()->ndim() > 1)
      throw core::ValueError("bandgap_narrowing_RT must be a two-dimensional table");
    const auto cells = sequence_items(row);
    if (!cells)
      throw core::ValueError("bandgap_narrowing_RT is not a table of rows: row " +
                             std::to_string(r) + " is " + core::repr(row));
    // Row 0 fixes the column count and each later row must match it; otherwise the r * cols
    // indexing of the flat cells would read from the wrong row.
    if (r == 0) {
      t.cols = cells->size();
    } else if (cells->size() != t.cols) {
      throw core::ValueError("bandgap_narrowing_RT is not a rectangular table: row " +
                             std::to_string(r) + " has " + std::to_string(cells->size()) +
                             " entries, row 0 has " + std::to_string(t.cols));
    }
    for (std::size_t c = 0; c < cells->size(); ++c) {
      const core::Value& x = (*cells)[c];
      if (x.is_list() || x.is_tuple() || x.is_array())
        throw core::ValueError("bandgap_narrowing_RT must be a two-dimensional table");
      t.cells.push_back(table_number(x, r, c));
    }
  }
  return t;
}

// ------------------------------------------------------------ operations on a module

void do_set_parallel_mode(Module& m, const core::Value& enabled) {
  // Any value is reduced to a plain bool by its truthiness, so the global and the set receive the
  // same true or false whatever the caller passed.
  const bool mode = enabled.truthy();
  m.globals.PARALLEL_MODE = core::Value(mode);
  if (m.globals.solver_env_variables)
    m.globals.solver_env_variables->set("_PARALLEL_MODE", core::Value(mode));
}

// Reads the settings set and not the global, so the answer follows the set if its entry was
// changed there directly. Without a set the result is none.
core::Value do_get_parallel_mode(const Module& m) {
  if (!m.globals.solver_env_variables) return core::Value();
  return m.globals.solver_env_variables->item("_PARALLEL_MODE");
}

void do_init_tarvik_tables(Module& m) {
  // Makes repeated calls harmless: once the kernel reports its table ready, the held columns are
  // not replaced and the table is not converted again.
  if (kernel::tables_ready()) return;
  const Table t = to_float64_table(m.bandgap_narrowing_RT);
  // Rows without a second column cannot supply an energy. The index reported is the first missing
  // one: 0 for empty rows, 1 for rows with a single entry.
  if (t.rows > 0 && t.cols < 2)
    throw core::IndexError("bandgap_narrowing_RT: index " + std::to_string(t.cols) +
                           " is out of bounds for axis 1 with size " + std::to_string(t.cols));
  std::vector<double> densities(t.rows), energies(t.rows);
  for (std::size_t r = 0; r < t.rows; ++r) {
    // Column 0 is the density and column 1 the energy; further columns are ignored. In a table
    // three columns wide, row 1 is read from cells[3] and cells[4].
    densities[r] = t.cells[r * t.cols];
    energies[r] = t.cells[r * t.cols + 1];
  }
  State& s = state();
  // Moved into the process-wide State before the kernel is called, so the pointers passed below
  // refer to storage that outlives this function.
  s.held_densities = std::move(densities);
  s.held_energies = std::move(energies);
  if (t.rows == 0) throw core::ValueError("bandgap_narrowing_RT is empty");
  switch (kernel::init_bgn_tables(s.held_densities.data(), s.held_energies.data(), t.rows)) {
    case kernel::TableInitResult::ok:
      return;
    case kernel::TableInitResult::empty:
      throw core::ValueError("bandgap_narrowing_RT is empty");
    case kernel::TableInitResult::out_of_memory:
      throw core::RuntimeError("not enough memory for the band-gap-narrowing table of " +
                               std::to_string(t.rows) + " rows");
  }
  throw core::RuntimeError("unexpected result of the band-gap-narrowing table copy");
}

void do_init_q(const Module& m) {
  // The first charge given to the kernel stays; later calls return here without looking at the
  // global.
  if (kernel::q_ready()) return;
  const core::Value& q = m.globals.q;
  if (!q.is_number()) throw core::TypeError("must be real number, not " + q.type_name());
  kernel::init_kernel_q(q.as_double());
}

// An address inside this library, for finding the library's file.
void library_anchor() {}

// Runs with load_mutex held by the caller. All results are gathered in the local m, so an
// exception leaves State's module untouched and loaded false, and a later load call starts again
// from the top.
void run_load(SettingsHost& host, const std::optional<std::string>& param_dir) {
  Module m;
  Globals& g = m.globals;
  // 1. What is read back from the circuit package.
  m.host = &host;
  m.bandgap_narrowing_RT = host.bandgap_narrowing_RT();

  // 2. Folders.
  g.PACKAGE_ROOT = core::files::library_folder(reinterpret_cast<const void*>(&library_anchor));
  // A given folder is used exactly as passed, even when empty; only a missing argument selects the
  // folder beside the library.
  g.PARAM_DIR = param_dir ? *param_dir : g.PACKAGE_ROOT + "/parameters";

  // 3. Module defaults.
  g.REFINE_V_HALF_WIDTH = core::Value(kDefaultRefineVHalfWidth);
  g.SUPER_DENSE = core::Value(0);
  g.MAX_TOLERABLE_RADIANS_CHANGE = core::Value(kDefaultMaxTolerableRadiansChange);
  g.REMESH_POINTS_DENSITY = core::Value(kDefaultRemeshPointsDensity);
  g.REFINEMENT_POINTS_DENSITY = core::Value(kDefaultRefinementPointsDensity);
  g.REMESH_NUM_ELEMENTS_THRESHOLD = core::Value(kDefaultRemeshNumElementsThreshold);
  g.solver_env_variables = nullptr;

  // 4. The settings set and the globals read from it. 5. Should that fail, a set
  // holding the present globals instead.
  try {
    host.load_set(kSettingsName, g.PARAM_DIR + "/solver_env_variables.json");
    g.solver_env_variables = host.get_set(kSettingsName);
    if (!g.solver_env_variables)
      throw core::RuntimeError("the parameter set solver_env_variables was not registered");
    const SettingsSet& set = *g.solver_env_variables;
    // These assignments overwrite the defaults one by one. If one of them throws, the values
    // already read stay, and the fallback set is filled with that mixture of read values and
    // remaining defaults.
    g.PARALLEL_MODE = set.item("_PARALLEL_MODE");
    g.REFINE_V_HALF_WIDTH = set.item("REFINE_V_HALF_WIDTH");
    g.MAX_TOLERABLE_RADIANS_CHANGE = set.item("MAX_TOLERABLE_RADIANS_CHANGE");
    g.REMESH_POINTS_DENSITY = set.item("REMESH_POINTS_DENSITY");
    g.REFINEMENT_POINTS_DENSITY = set.item("REFINEMENT_POINTS_DENSITY");
    g.REMESH_NUM_ELEMENTS_THRESHOLD = set.item("REMESH_NUM_ELEMENTS_THRESHOLD");
  } catch (const std::exception&) {
    host.make_set(kSettingsName, core::Value(core::make_dict()));
    g.solver_env_variables = host.get_set(kSettingsName);
    if (!g.solver_env_variables)
      throw core::RuntimeError("the parameter set solver_env_variables was not registered");
    SettingsSet& set = *g.solver_env_variables;
    // PARALLEL_MODE has no module default: it stays none unless it was read.
    set.set("_PARALLEL_MODE", g.PARALLEL_MODE);
    set.set("REFINE_V_HALF_WIDTH", g.REFINE_V_HALF_WIDTH);
    set.set("MAX_TOLERABLE_RADIANS_CHANGE", g.MAX_TOLERABLE_RADIANS_CHANGE);
    set.set("REMESH_POINTS_DENSITY", g.REMESH_POINTS_DENSITY);
    set.set("REFINEMENT_POINTS_DENSITY", g.REFINEMENT_POINTS_DENSITY);
    set.set("REMESH_NUM_ELEMENTS_THRESHOLD", g.REMESH_NUM_ELEMENTS_THRESHOLD);
  }

  // 6. Keys this library stores itself (nothing when the set has no map).
  g.solver_env_variables->set("_SUPER_DENSE", g.SUPER_DENSE);
  g.solver_env_variables->set("_USE_COMPILED", core::Value(true));

  // 8. The environment can switch the parallel mode off.
  const char* no_openmp = std::getenv("QUARNEL_NO_OPENMP");
  // Must follow the reading of the set, otherwise the stored _PARALLEL_MODE would override it. A
  // missing variable is turned into "" because a string_view cannot be built from a null pointer.
  // " 1 " counts as 1; any other text changes nothing, so the variable never switches the mode on.
  if (trimmed(no_openmp ? no_openmp : "") == "1") do_set_parallel_mode(m, core::Value(false));

  // 10. The elementary charge.
  const std::shared_ptr<SettingsSet> constants = host.get_set("constants");
  // The host has to have registered the constants set before loading; unlike the solver settings,
  // it has no fallback.
  if (!constants) throw core::TypeError("the parameter set constants is not registered");
  g.q = constants->item("q");

  // 12. The kernel's read-only storage (its ready flags start cleared in a new process).
  do_init_tarvik_tables(m);
  // Uses g.q, so it has to come after the constants are read.
  do_init_q(m);

  State& s = state();
  s.module = std::move(m);
  // Set last: unlocked readers use the module as soon as they see this flag.
  s.loaded = true;
}

}  // namespace

void load(SettingsHost& host) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.load_mutex);
  if (!s.loaded) run_load(host, std::nullopt);
}

// The first successful load wins. When the module is already loaded, by either function, param_dir
// is ignored and no error is raised.
void load_with_param_dir(SettingsHost& host, const std::string& param_dir) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.load_mutex);
  if (!s.loaded) run_load(host, param_dir);
}

bool is_loaded() { return state().loaded; }

// Returns a reference to the live globals, not a snapshot, so later changes by the setters show
// through it.
const Globals& globals() { return loaded_module().globals; }

void set_parallel_mode(const core::Value& enabled) {
  do_set_parallel_mode(loaded_module(), enabled);
}

core::Value get_parallel_mode() { return do_get_parallel_mode(loaded_module()); }

void set_super_dense(const core::Value& num_points) {
  Module& m = loaded_module();
  // Converted before anything is stored, so a value that cannot become an integer throws and
  // leaves both the global and the set as they were. A text such as "1_000" is stored as the
  // integer 1000.
  const std::int64_t n = to_integer(num_points);
  m.globals.SUPER_DENSE = core::Value(static_cast<long long>(n));
  if (m.globals.solver_env_variables)
    m.globals.solver_env_variables->set("_SUPER_DENSE", m.globals.SUPER_DENSE);
}

// Works from the table value bound during loading; it does not ask the host again.
void init_tarvik_tables() { do_init_tarvik_tables(loaded_module()); }

void init_q() { do_init_q(loaded_module()); }

}  // namespace quarnel::tarvik
