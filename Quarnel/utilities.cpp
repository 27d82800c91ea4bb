/*
 * Keeps named parameter sets in one mutex-guarded registry and builds the circuit package's
 * constants, interpolation and package information on top of it. A set is loaded first and
 * registered afterwards, even when its file could not be read, so a bad constants file shows up
 * later, when load_utilities reads the numbers out of the set. The constants are then published
 * through an atomic pointer, which get_VT and the shorthands read without locking. Interpolation
 * checks its table once and then evaluates points against it. The git queries run child processes
 * and are cached for the package folder.
 */
#include "Quarnel/utilities.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "Quarnel/object_model_helpers.hpp"
#include "Quarnel/utilities_silicon.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace quarnel {

// ---------------------------------------------------------------- registry

namespace {

struct Registry {
  std::mutex mutex;
  core::OrderedMap<std::shared_ptr<ParameterSet>> sets;
};

// A function-local static is built on first use, so a set created during another file's static
// initialisation still finds a ready registry.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<ParameterSet> ParameterSet::create(std::string name,
                                                   std::optional<std::string> filename,
                                                   Loader loader, core::Value data) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<ParameterSet> set(new ParameterSet());
  set->name_ = std::move(name);
  set->filename_ = std::move(filename);
  set->loader_ = std::move(loader);
  set->data_ = std::move(data);
  // Loading comes before the lock is taken: the mutex is not recursive, so a loader that itself
  // creates or looks up sets would deadlock under it.
  set->load();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sets.set(set->name_, set);
  return set;
}

// Does nothing for a set without a filename or with data handed in; success_init_ then stays true,
// since no reading was attempted.
void ParameterSet::load() {
  if (!filename_ || !data_.is_none()) return;
  try {
    data_ = loader_ ? loader_(*filename_) : core::json::read_file(*filename_);
  } catch (const std::exception& e) {
    data_ = core::Value();
    success_init_ = false;
    std::cout << "[ParameterSet Warning] Failed to load " << *filename_ << " Error: " << e.what()
              << std::endl;
  }
}

// Returns none both for a missing key and for a key that holds none, so callers cannot tell the
// two apart here.
core::Value ParameterSet::item(const std::string& key) const {
  if (!data_.is_dict()) return core::Value();
  const core::Value* v = data_.as_dict()->find(core::Value(key));
  return v ? *v : core::Value();
}

void ParameterSet::set(const std::string& key, const core::Value& value) {
  if (data_.is_dict()) data_.as_dict()->set(core::Value(key), value);
}

core::OrderedMap<std::shared_ptr<ParameterSet>> ParameterSet::get_registry() {
  Registry& r = registry();
  // The map is copied while the lock is held, so callers can walk the result without the mutex;
  // the sets themselves are shared, not cloned.
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.sets;
}

std::shared_ptr<ParameterSet> ParameterSet::get_set(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The found pointer refers into the map and is good only under the lock; the shared_ptr is
  // copied out before the lock is released.
  const auto* found = r.sets.find(name);
  return found ? *found : nullptr;
}

namespace {

// Holds no state of its own: each call is forwarded to the process-wide registry or to the silicon
// module, so one shared instance is enough.
class RegistrySettingsHost final : public SettingsHost {
 public:
  std::shared_ptr<SettingsSet> load_set(const std::string& name, const std::string& filename) override {
    return ParameterSet::create(name, filename);
  }
  std::shared_ptr<SettingsSet> make_set(const std::string& name, const core::Value& data) override {
    // Without a filename load() returns at once, so the data is registered as given.
    return ParameterSet::create(name, std::nullopt, nullptr, data);
  }
  std::shared_ptr<SettingsSet> get_set(const std::string& name) const override {
    return ParameterSet::get_set(name);
  }
  core::Value bandgap_narrowing_RT() const override {
    return load_utilities_silicon().bandgap_narrowing_RT;
  }
};

}  // namespace

SettingsHost& registry_settings_host() {
  static RegistrySettingsHost host;
  return host;
}

// ---------------------------------------------------------------- folders

const std::string& PACKAGE_ROOT() {
  // Evaluated once: if the executable's folder cannot be found, the working directory at the first
  // call is kept, and a later change of directory has no effect.
  static const std::string root = [] {
    try {
      return core::files::executable_folder();
    } catch (const std::exception&) {
      return std::filesystem::current_path().string();
    }
  }();
  return root;
}

std::string PARAM_DIR() { return (std::filesystem::path(PACKAGE_ROOT()) / "parameters").string(); }

// ---------------------------------------------------------------- module `utilities`

namespace {

double read_constant(const ParameterSet& set, const char* key) {
  const core::Value& data = set.data();
  // This is where a constants file that failed to load becomes an error, since create() only
  // prints a warning and leaves the set without data.
  if (!data.is_dict())
    throw core::TypeError(std::string("cannot read '") + key + "': the parameter set \"" + set.name() +
                          "\" holds no data");
  const core::Value* v = data.as_dict()->find(core::Value(key));
  if (!v) throw core::KeyError(key);
  // Booleans are refused explicitly, so a true in the file cannot pass as 1.0.
  if (!v->is_number() || v->is_bool())
    throw core::TypeError(std::string("parameter '") + key + "' of \"" + set.name() +
                          "\" must be a number, got " + v->type_name());
  return v->as_double();
}

std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

const UtilitiesModule& load_utilities(const std::optional<std::string>& param_dir) {
  // Once loaded, the module is read without the lock: the constants are read by
  // every diode's temperature setter, on every thread of a parallel fit.
  static std::atomic<const UtilitiesModule*> loaded{nullptr};
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the filled-in constants.
  if (const UtilitiesModule* ready = loaded.load(std::memory_order_acquire)) return *ready;
  static std::optional<UtilitiesModule> module;
  std::lock_guard<std::mutex> lock(load_mutex());
  // Second check, under the lock: another thread may have finished loading while this one waited.
  if (module) return *module;
  // Filled as a local and moved into place at the end, so an exception from read_constant leaves
  // `module` empty and the next call starts over. The set "constants" stays registered after such
  // a failure and is replaced by the retry.
  UtilitiesModule m;
  m.param_dir = param_dir ? *param_dir : PARAM_DIR();
  auto constants = ParameterSet::create(
      "constants", (std::filesystem::path(m.param_dir) / "constants.json").string());
  m.VT_at_25C = read_constant(*constants, "VT_at_25C");
  m.zero_C = read_constant(*constants, "zero_C");
  m.q = read_constant(*constants, "q");
  module = std::move(m);
  // Stored last, once the object is complete. The address stays valid because `module` is static
  // and is not assigned again after this.
  loaded.store(&*module, std::memory_order_release);
  return *module;
}

double VT_at_25C() { return load_utilities().VT_at_25C; }
double zero_C() { return load_utilities().zero_C; }
double q() { return load_utilities().q; }

double get_VT(double temperature) {
  const UtilitiesModule& m = load_utilities();
  // Scales the 25 degree value by the ratio of absolute temperatures: at 25 the factor is 1, at
  // -zero_C the result is 0.
  return m.VT_at_25C * (temperature + m.zero_C) / (25.0 + m.zero_C);
}

core::NDArray get_VT(const core::NDArray& temperature) {
  // The lambda passes a double, so it picks the scalar overload and does not recurse into this
  // one.
  return object_model::map_temperatures(temperature, "get_VT", [](double t) { return get_VT(t); });
}

// ---------------------------------------------------------------- interp_

namespace {

// A checked view of the caller's table. The spans own nothing, so the arrays must outlive it.
struct InterpTable {
  std::span<const double> xp, fp;
  bool constant = false;  // one point, or first and last xp equal
  std::size_t last = 0;
};

// The length and emptiness checks must come first, because size() - 1 would wrap around for an
// empty table. Only the two ends are compared for order: {0, 2, 1, 3} passes, {3, 1} does not.
InterpTable check_table(std::span<const double> xp, std::span<const double> fp) {
  if (xp.size() != fp.size()) throw core::ValueError("fp and xp are not of the same length.");
  if (xp.empty()) throw core::ValueError("array of sample points is empty");
  for (double v : xp)
    if (std::isnan(v)) throw core::ValueError("interp_ requires xp without NaN values");
  InterpTable t{xp, fp, false, xp.size() - 1};
  if (xp[t.last] < xp[0]) throw core::AttributeError("interp_ requires xp to be in increasing order1");
  t.constant = xp.size() == 1 || xp[0] == xp[t.last];
  return t;
}

// Linear interpolation held flat outside the table, with the end and NaN rules of the
// usual array-library routine. The search stays inside the table whatever its order.
double interp_inside(const InterpTable& t, double x) {
  const auto& xp = t.xp;
  const auto& fp = t.fp;
  if (std::isnan(x)) return x;
  if (x < xp[0]) return fp[0];
  if (x > xp[t.last]) return fp[t.last];
  // j: the last index with xp[j] <= x.
  std::size_t lo = 0, hi = xp.size();
  // Halves [lo, hi) until lo is the first index whose xp exceeds x. For xp = {0, 1, 3} and x = 2,
  // mid 1 moves lo to 2, mid 2 moves hi to 2, and j becomes 1.
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (xp[mid] <= x)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::size_t j = lo == 0 ? 0 : lo - 1;
  // The last point has no right neighbour to form a slope with. An exact hit returns the table
  // value without rounding; among repeated xp the last one wins, so xp = {0, 1, 1, 2} at x = 1
  // gives fp[2].
  if (j >= t.last || xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double y = slope * (x - xp[j]) + fp[j];
  // Infinite table values can make the left-hand form NaN. With fp[j] = -inf and fp[j + 1] = 5 it
  // computes inf - inf, while the form from the right end gives -inf. Two equal infinities have a
  // NaN slope, and their common value is returned.
  if (std::isnan(y)) {
    y = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(y) && fp[j] == fp[j + 1]) y = fp[j];
  }
  return y;
}

double left_slope(const InterpTable& t, std::optional<double> given) {
  if (given) return *given;
  // Skips points that repeat xp[0], which would divide by zero. With xp = {0, 0, 2} and fp = {1,
  // 3, 7} the slope is (7 - 1) / 2 = 3.
  for (std::size_t j = 1; j <= t.last; ++j)
    if (t.xp[j] > t.xp[0]) return (t.fp[j] - t.fp[0]) / (t.xp[j] - t.xp[0]);
  return 0.0;  // unreachable: the last xp lies above the first
}

double right_slope(const InterpTable& t, std::optional<double> given) {
  if (given) return *given;
  // Walks down from last - 1 to 0; the decrement inside the condition keeps the unsigned index
  // from wrapping. Points equal to the last xp are passed over.
  for (std::size_t j = t.last; j-- > 0;)
    if (t.xp[j] < t.xp[t.last]) return (t.fp[t.last] - t.fp[j]) / (t.xp[t.last] - t.xp[j]);
  return 0.0;  // unreachable: the first xp lies below the last
}

}  // namespace

double interp_(double x, std::span<const double> xp, std::span<const double> fp,
               std::optional<double> optional_left_slope, std::optional<double> optional_right_slope,
               bool extrap) {
  const InterpTable t = check_table(xp, fp);
  // Must precede the slope helpers, which rely on the first and last xp being different. Even a
  // NaN x yields fp[0] here.
  if (t.constant) return fp[0];
  double y = interp_inside(t, x);
  if (!extrap) return y;
  // For xp = {0, 1}, fp = {2, 4} and x = -1 the slope is 2 and the result 2 + (-1) * 2 = 0. A NaN
  // x fails both comparisons and comes back as NaN.
  if (x < xp[0]) return fp[0] + (x - xp[0]) * left_slope(t, optional_left_slope);
  if (x > xp[t.last]) return fp[t.last] + (x - xp[t.last]) * right_slope(t, optional_right_slope);
  return y;
}

std::vector<double> interp_(std::span<const double> x, std::span<const double> xp,
                            std::span<const double> fp, std::optional<double> optional_left_slope,
                            std::optional<double> optional_right_slope, bool extrap) {
  const InterpTable t = check_table(xp, fp);
  std::vector<double> y(x.size());
  if (t.constant) {
    std::fill(y.begin(), y.end(), fp[0]);
    return y;
  }
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = interp_inside(t, x[i]);
  // The emptiness test also protects front() and back() below, which need at least one element.
  if (!extrap || x.empty()) return y;
  // Each slope is computed once per call, and only if that end of x lies outside the table; the
  // loop then overwrites the flat values of the points beyond it.
  if (x.front() < xp[0]) {
    const double s = left_slope(t, optional_left_slope);
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] < xp[0]) y[i] = fp[0] + (x[i] - xp[0]) * s;
  }
  if (x.back() > xp[t.last]) {
    const double s = right_slope(t, optional_right_slope);
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] > xp[t.last]) y[i] = fp[t.last] + (x[i] - xp[t.last]) * s;
  }
  return y;
}

// ---------------------------------------------------------------- helpers

core::Value convert_ndarrays_to_lists(const core::Value& value) {
  if (value.is_dict()) {
    auto out = core::make_dict();
    // Only values are converted; keys are carried over as they are, in their original order.
    for (const auto& [k, v] : value.as_dict()->entries) out->entries.emplace_back(k, convert_ndarrays_to_lists(v));
    return out;
  }
  if (value.is_list()) {
    auto out = core::make_list();
    for (const auto& v : value.as_list()->items) out->items.push_back(convert_ndarrays_to_lists(v));
    return out;
  }
  if (value.is_array()) {
    std::size_t flat = 0;
    return object_model::nested_list(*value.as_array(), 0, flat);
  }
  return value;
}

core::OrderedMap<core::Value> filter_kwargs(const core::Signature& operation,
                                            const core::OrderedMap<core::Value>& options) {
  core::OrderedMap<core::Value> out;
  // Options that match no parameter are dropped silently rather than reported.
  for (const auto& [key, value] : options)
    for (const auto& p : operation.params)
      if (p.name == key) {
        out.set(key, value);
        break;
      }
  return out;
}

// ---------------------------------------------------------------- package information

namespace {

// The executable that `name` stands for on PATH, or empty.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory by POSIX
    // convention.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    std::error_code ec;
    // Directories are excluded because X_OK on a directory means it may be searched, not run.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Runs the program with the arguments (no shell), error output discarded; its standard
// output stripped of surrounding white space, or nullopt when it could not run or exited
// with a non-zero status.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from `program` and `args`, which outlive the call to execv.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the original descriptors out of the new program; the copies made by dup2
  // do not carry the flag, so 0, 1 and 2 survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    ::close(devnull);
    return std::nullopt;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(devnull, 2) < 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(devnull);
  std::string text;
  char buf[4096];
  // Reads until end of file, which arrives only when every write end is closed, hence the parent's
  // close of out[1] above. Draining before waitpid matters too: a child with more output than the
  // pipe holds would block and never exit.
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A failed dup2 or execv ends the child with 127 and so counts as a failure here, as does death
  // by a signal.
  if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  const char* ws = " \t\n\r\f\v";
  std::size_t b = text.find_first_not_of(ws);
  // Blank output is a success with an empty text, distinct from nullopt; query_git_info depends on
  // this for a work tree without changes.
  if (b == std::string::npos) return std::string();
  std::size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

}  // namespace

GitInfo query_git_info(const std::string& folder) {
  const std::string git = find_on_path("git");
  if (git.empty()) return {};
  auto hash = run_capture(git, {"-C", folder, "rev-parse", "HEAD"});
  auto date = run_capture(git, {"-C", folder, "show", "-s", "--format=%cI", "HEAD"});
  auto status = run_capture(git, {"-C", folder, "status", "--porcelain"});
  // All or nothing, so a folder outside any repository, or one without commits, gives an empty
  // GitInfo.
  if (!hash || !date || !status) return {};
  // Porcelain status prints one line per changed or untracked path, so any output at all means
  // dirty.
  return GitInfo{std::move(hash), std::move(date), !status->empty()};
}

const GitInfo& git_info() {
  // An empty result is cached as well: if git was unavailable at the first call, later calls do
  // not ask again.
  static const GitInfo info = query_git_info(PACKAGE_ROOT());
  return info;
}

std::optional<std::string> resolve_module_alias(std::string_view module_path) {
  // Compares whole paths, not prefixes: "Quarnel.cell" maps to "Quarnel.device", while
  // "Quarnel.cell.x" gives nullopt.
  for (const auto& [legacy, current] : MODULE_ALIASES)
    if (legacy == module_path) return std::string(current);
  return std::nullopt;
}

}  // namespace quarnel
