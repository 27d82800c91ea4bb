#include "Quarnel/brannoc/brannoc_module.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "Quarnel/brannoc/iv_job_heap.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace quarnel::brannoc {

namespace {

struct State {
  std::mutex load_mutex;
  std::atomic<bool> loaded{false};
  Module module;
};

State& state() {
  static State s;
  return s;
}

// An address inside this library, for finding the library's file.
void library_anchor() {}

void run_load(SettingsHost& host, const std::optional<std::string>& param_dir) {
  Module m;
  // The kernel library registers the settings set while it loads; the heap binds
  // the same object.
  if (param_dir)
    tarvik::load_with_param_dir(host, *param_dir);
  else
    tarvik::load(host);
  m.solver_env_variables = tarvik::globals().solver_env_variables;
  if (!m.solver_env_variables)
    throw core::RuntimeError("the parameter set solver_env_variables was not registered");

  m.PACKAGE_ROOT = core::files::library_folder(reinterpret_cast<const void*>(&library_anchor));
  m.PARAM_DIR = param_dir ? *param_dir : m.PACKAGE_ROOT + "/parameters";

  // From now on every build_IV of the circuit model runs on this library's heap.
  install_job_heap();

  State& s = state();
  s.module = std::move(m);
  s.loaded = true;
}

}  // namespace

void load(SettingsHost& host) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.load_mutex);
  if (!s.loaded) run_load(host, std::nullopt);
}

void load_with_param_dir(SettingsHost& host, const std::string& param_dir) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.load_mutex);
  if (!s.loaded) run_load(host, param_dir);
}

bool is_loaded() { return state().loaded; }

const Module& module() {
  State& s = state();
  if (!s.loaded) throw core::RuntimeError("brannoc is not loaded");
  return s.module;
}

}  // namespace quarnel::brannoc
