// A small stand-in for the circuit package's parameter-set registry: a map of
// sets, loaded from JSON files the way the registry loads them (a file that
// cannot be read gives the one warning line and a set without data).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/tarvik_wrapper/settings_host.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace solver_load_test {

class FakeSet final : public quarnel::SettingsSet {
 public:
  FakeSet(std::string name, core::Value data) : name_(std::move(name)), data_(std::move(data)) {}
  const std::string& name() const override { return name_; }
  const core::Value& data() const override { return data_; }
  core::Value item(const std::string& key) const override {
    if (!data_.is_dict()) return core::Value();
    const core::Value* v = data_.as_dict()->find(core::Value(key));
    return v ? *v : core::Value();
  }
  void set(const std::string& key, const core::Value& value) override {
    if (data_.is_dict()) data_.as_dict()->set(core::Value(key), value);
  }

 private:
  std::string name_;
  core::Value data_;
};

class FakeHost final : public quarnel::SettingsHost {
 public:
  std::map<std::string, std::shared_ptr<FakeSet>> sets;
  core::Value table;
  int load_calls = 0;
  bool load_set_throws = false;

  std::shared_ptr<quarnel::SettingsSet> load_set(const std::string& name,
                                                 const std::string& filename) override {
    ++load_calls;
    if (load_set_throws) throw core::RuntimeError("registry unavailable");
    core::Value data;
    try {
      data = core::json::read_file(filename);
    } catch (const std::exception& e) {
      std::cout << "[ParameterSet Warning] Failed to load " << filename << " Error: " << e.what()
                << "\n";
    }
    return sets[name] = std::make_shared<FakeSet>(name, data);
  }
  std::shared_ptr<quarnel::SettingsSet> make_set(const std::string& name,
                                                 const core::Value& data) override {
    return sets[name] = std::make_shared<FakeSet>(name, data);
  }
  std::shared_ptr<quarnel::SettingsSet> get_set(const std::string& name) const override {
    auto it = sets.find(name);
    return it == sets.end() ? nullptr : it->second;
  }
  core::Value bandgap_narrowing_RT() const override { return table; }
};

inline core::Value json(const std::string& text) { return core::json::parse(text); }

// The keys of a set's data map, in order.
inline std::vector<std::string> keys_of(const quarnel::SettingsSet& set) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : set.data().as_dict()->entries) keys.push_back(k.as_str());
  return keys;
}

// A fresh folder for one case's parameter files.
inline std::string make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "solver_load_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw core::RuntimeError("mkdtemp failed");
  return pattern;
}

// A host with "constants" registered and a small band-gap table, and a folder
// holding the given solver_env_variables.json (none: no file).
struct Fixture {
  FakeHost host;
  std::string param_dir = make_temp_folder();

  explicit Fixture(
      const char* settings_json = R"({"_PARALLEL_MODE": true, "REFINE_V_HALF_WIDTH": 0.01})") {
    host.make_set("constants",
                  json(R"({"VT_at_25C": 0.025693, "zero_C": 273.15, "q": 1.602176634e-19})"));
    host.table = json("[[1e10, 0.0], [1e15, 0.001], [1e18, 0.02]]");
    if (settings_json)
      core::files::write_text(param_dir + "/solver_env_variables.json", settings_json);
  }
  ~Fixture() { std::filesystem::remove_all(param_dir); }
};

}  // namespace solver_load_test
