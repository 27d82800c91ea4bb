// Shared set-up of the solver tests: the circuit model loaded with the real
// job-heap and kernel libraries, and a small SolverNode of our own for driving the
// heap and the bindings with trees the circuit classes cannot build (kind -1
// elements, hand-set curves, non-finite parameters, spy operating points).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/brannoc/brannoc_module.hpp"
#include "Quarnel/circuit_model.hpp"
#include "Quarnel/tarvik_wrapper/solver_node.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "../support/real_job_heap.hpp"

namespace solver_test {

// LUMIVAR_TEST_DATA is a string literal given by the build; wrapping it in std::string first makes
// the + a string concatenation.
inline const std::string kDataDir = std::string(LUMIVAR_TEST_DATA) + "/solver";
inline const std::string kParamDir = kDataDir + "/parameters";

// Loads the circuit model; its job-heap load step loads the kernel library from
// the test parameters and installs the real heap.
inline void load_solver() {
  test_support::load_circuit_model_with_real_heap(kParamDir);
}

// A reference to the heap library's live settings object, not a copy, so a value set through it
// stays set for later cases in the same process until something sets it again.
inline quarnel::SettingsSet& settings() { return *quarnel::brannoc::module().solver_env_variables; }

class SolverTest : public ::testing::Test {
 protected:
  void SetUp() override { load_solver(); }
};

// ------------------------------------------------------------ a test node

class Node : public quarnel::SolverNode, public std::enable_shared_from_this<Node> {
 public:
  using Ptr = std::shared_ptr<Node>;

  // The number the solver dispatches on. The factories below use 0 for a source, 1 for a resistor,
  // 2 and 3 for a forward and a reverse diode, and 5 as the default for a group.
  int type = 0;
  std::string name;
  std::string connection;  // groups only
  std::vector<Ptr> kids;
  // Weak, because the parent already owns its kids through shared pointers and a strong link back
  // would keep the whole tree alive for ever. A test must therefore hold the root itself.
  std::weak_ptr<Node> up;
  std::optional<double> area;
  std::vector<Ptr> pc_diodes;
  std::optional<double> max_I;
  std::optional<std::int64_t> max_num_points;
  // A leaf counts as one element; group() replaces this with the sum over its kids.
  std::int64_t num_elements = 1;
  std::map<std::string, core::Value> params;
  // Indexed by the numeric value of CurveKind. Slot 0 is the one set_points fills.
  std::array<std::optional<quarnel::IVCurve>, 4> curves;
  quarnel::CurveEnds ends;
  std::optional<quarnel::OperatingPoint> op;
  std::optional<std::pair<double, double>> bu, no;
  bool refined = false;
  // Kind -1 elements: a resistor of this conductance; the operating points it was given.
  double cond = 1.0;
  std::vector<std::pair<std::optional<double>, std::optional<double>>> ops_given;

  static Ptr element(int type, std::string name = "") {
    auto n = std::make_shared<Node>();
    n->type = type;
    n->name = std::move(name);
    return n;
  }
  // Links both directions of the tree: the group owns its kids and each kid points back at it. A
  // kid put into a second group keeps only the last parent, although both groups still list it.
  static Ptr group(const std::string& connection, std::vector<Ptr> kids, std::string name = "",
                   int type = 5) {
    auto g = std::make_shared<Node>();
    g->type = type;
    g->name = std::move(name);
    g->connection = connection;
    g->kids = std::move(kids);
    // Cleared first, or the default of 1 would count the group itself. A group of two leaves and a
    // subgroup of three elements ends with 5.
    g->num_elements = 0;
    // Walks g->kids and not the parameter, which has been moved from by now.
    for (auto& k : g->kids) {
      k->up = g;
      g->num_elements += k->num_elements;
    }
    return g;
  }
  static Ptr resistor(double cond, std::string name = "") {
    auto n = element(1, std::move(name));
    n->params["cond"] = cond;
    return n;
  }
  static Ptr source(double IL, std::string name = "") {
    auto n = element(0, std::move(name));
    n->params["IL"] = IL;
    return n;
  }
  // max_I goes into the field and not into params, because the solver asks for it through
  // solver_max_I. An empty max_I stands for a diode without a limit of its own.
  static Ptr diode(double I0, double n_id, double VT = 0.02569257912108585, double V_shift = 0.0,
                   std::optional<double> max_I = 0.2, bool reverse = false, std::string name = "") {
    auto n = element(reverse ? 3 : 2, std::move(name));
    n->params["I0"] = I0;
    n->params["n"] = n_id;
    n->params["VT"] = VT;
    n->params["V_shift"] = V_shift;
    n->max_I = max_I;
    return n;
  }
  // Gives the node a curve of its own (values copied).
  void set_points(std::vector<double> V, std::vector<double> I) {
    // Replaces slot 0 only; the curve ends, the other slots and any operating point stay as they
    // were.
    curves[0] = quarnel::IVCurve(quarnel::CurveArray(std::move(V)), quarnel::CurveArray(std::move(I)));
  }

  // ---- SolverNode
  int type_number() const override { return type; }
  std::vector<std::shared_ptr<quarnel::SolverNode>> solver_children() const override {
    // Building from the iterator range converts each shared_ptr<Node> to the base pointer type,
    // sharing ownership with kids.
    return {kids.begin(), kids.end()};
  }
  std::string solver_connection() const override { return connection; }
  // Null for a root, and also once the parent group has been destroyed.
  std::shared_ptr<quarnel::SolverNode> solver_parent() const override { return up.lock(); }
  std::optional<double> solver_area() const override { return area; }
  std::vector<std::shared_ptr<quarnel::SolverNode>> solver_photon_coupling_diodes() const override {
    return {pc_diodes.begin(), pc_diodes.end()};
  }
  std::optional<double> solver_max_I() const override { return max_I; }
  std::optional<std::int64_t> solver_max_num_points() const override { return max_num_points; }
  std::int64_t solver_num_circuit_elements() const override { return num_elements; }
  core::Value element_parameter(const std::string& key) const override {
    auto it = params.find(key);
    // A key that was not set gives an empty Value and not an error, so a test can leave a
    // parameter out on purpose.
    return it == params.end() ? core::Value() : it->second;
  }
  const std::optional<quarnel::IVCurve>& curve(quarnel::CurveKind kind) const override {
    return curves[static_cast<std::size_t>(kind)];
  }
  void set_curve(quarnel::CurveKind kind, std::optional<quarnel::IVCurve> c) override {
    curves[static_cast<std::size_t>(kind)] = std::move(c);
  }
  quarnel::CurveEnds curve_ends() const override { return ends; }
  void set_curve_ends(const quarnel::CurveEnds& e) override { ends = e; }
  std::optional<quarnel::OperatingPoint> solver_operating_point() const override { return op; }
  void set_solver_operating_point(std::optional<quarnel::OperatingPoint> p) override { op = p; }
  std::optional<std::pair<double, double>> bottom_up_operating_point() const override { return bu; }
  void set_bottom_up_operating_point(std::optional<std::pair<double, double>> p) override { bu = p; }
  std::optional<std::pair<double, double>> normalized_operating_point() const override { return no; }
  void set_normalized_operating_point(std::optional<std::pair<double, double>> p) override { no = p; }
  bool refined_IV() const override { return refined; }
  void set_refined_IV(bool r) override { refined = r; }
  // With the default conductance of 1 these voltages give the currents -1, 0 and 1, so the
  // resistor's curve is a straight line through the origin.
  std::vector<double> element_get_V_range() const override { return {-1.0, 0.0, 1.0}; }
  std::vector<double> element_calc_I(const std::vector<double>& V) const override {
    std::vector<double> I;
    for (double v : V) I.push_back(cond * v);
    return I;
  }
  void element_set_operating_point(std::optional<double> V, std::optional<double> I) override {
    ops_given.emplace_back(V, I);
    // Ohm's law from whichever side is known: with cond = 2, V = 3 gives I = 6, while I = 3 alone
    // gives V = 1.5.
    op = V ? quarnel::OperatingPoint{V, cond * *V} : quarnel::OperatingPoint{*I / cond, I};
  }
};

// Names of a batch, for comparing batch orders.
inline std::vector<std::string> names(const std::vector<quarnel::SolverNode*>& batch) {
  // The cast is unchecked, so every pointer in the batch must be a Node of this fixture.
  std::vector<std::string> out;
  for (auto* n : batch) out.push_back(static_cast<Node*>(n)->name);
  return out;
}

// Linear interpolation of a sampled curve (X ascending), held flat outside.
inline double interp(const std::vector<double>& X, const std::vector<double>& Y, double x) {
  // These two exits also keep the search below in range: past them x lies strictly between the
  // first and last X, so the loop stops before the end.
  if (x <= X.front()) return Y.front();
  if (x >= X.back()) return Y.back();
  std::size_t hi = 1;
  while (X[hi] < x) ++hi;
  // X[hi - 1] < x <= X[hi] holds here, so the divisor is positive even where X repeats a value.
  // For X = {0, 2, 4}, Y = {0, 10, 30} and x = 3, hi is 2, t is 0.5 and the result is 20.
  const double t = (x - X[hi - 1]) / (X[hi] - X[hi - 1]);
  return Y[hi - 1] + t * (Y[hi] - Y[hi - 1]);
}

}  // namespace solver_test
