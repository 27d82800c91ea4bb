// Shared set-up of the circuit tests: the module loaded from the test parameter
// files with a stand-in for the job-heap library, and a fake job heap.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/utilities.hpp"

namespace circuit_test {

inline const std::string kParamDir = std::string(LUMIVAR_TEST_DATA) + "/circuit/parameters";

// Loads the module with the solver settings the kernel library would register.
inline void load_module(double threshold = 50, double density = 500, double max_diode_I = 0.2) {
  quarnel::set_brannoc_loader([=](quarnel::SettingsHost& host) {
    auto data = core::make_dict();
    data->set("REMESH_POINTS_DENSITY", density);
    data->set("REMESH_NUM_ELEMENTS_THRESHOLD", threshold);
    data->set("DEFAULT_MAX_DIODE_CURRENT_DENSITY", max_diode_I);
    host.make_set("solver_env_variables", data);
  });
  quarnel::load_circuit_model(kParamDir);
}

// A job heap that solves nothing: run_IV fails `failures` times (counted over
// every heap), then succeeds; every call is counted.
struct FakeHeapLog {
  int heaps_made = 0;
  int runs = 0;
  int failures = 0;
  int set_operating_points = 0;
  int refines = 0;
  int uncertainties = 0;
  // Called on each successful run, e.g. to hand a curve to the root.
  std::function<void(quarnel::SolverNode&)> on_success;
};

class FakeHeap : public quarnel::IVJobHeapApi {
 public:
  FakeHeap(quarnel::SolverNode& root, FakeHeapLog& log) : root_(root), log_(log) {}
  bool run_IV(bool, int, bool) override {
    ++log_.runs;
    if (log_.failures > 0) {
      --log_.failures;
      return false;
    }
    if (log_.on_success) log_.on_success(root_);
    return true;
  }
  void set_operating_point(std::optional<double>, std::optional<double>) override { ++log_.set_operating_points; }
  void refine_IV() override { ++log_.refines; }
  void calc_uncertainty() override { ++log_.uncertainties; }

 private:
  quarnel::SolverNode& root_;
  FakeHeapLog& log_;
};

inline FakeHeapLog& install_fake_heap() {
  static FakeHeapLog log;
  log = FakeHeapLog{};
  quarnel::set_job_heap_factory([](quarnel::SolverNode& root) {
    ++log.heaps_made;
    return std::make_shared<FakeHeap>(root, log);
  });
  return log;
}

class CircuitTest : public ::testing::Test {
 protected:
  void SetUp() override { load_module(); }
};

}  // namespace circuit_test
