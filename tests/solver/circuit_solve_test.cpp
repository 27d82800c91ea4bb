// Whole trees of circuit components solved through the heap and the kernel,
// checked against an independent circuit simulator (scripts/make_solver_fixtures.sh
// wrote the netlists and the simulator's curves), Kirchhoff's laws after setting
// an operating point, refinement and the bound curves.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/threads.hpp"
#include "solver_fixture.hpp"

namespace solver_test {
namespace {

using namespace quarnel;
using brannoc::IV_Job_Heap;

// The element values of scripts/make_solver_fixtures.sh.
ComponentPtr cell(double IL_A, bool breakdown = false) {
  std::vector<ComponentPtr> junction{IL(IL_A), D(1e-13, 1), D(1e-9, 2), R(1000)};
  if (breakdown) junction.push_back(Drev(1e-8, 1, 5));
  return series({parallel(junction), R(0.5)});
}

ComponentPtr fixture_circuit(const std::string& name) {
  if (name == "cell") return cell(0.04);
  if (name == "breakdown") return cell(0.04, true);
  if (name == "bypass_string")
    return series({parallel({series({cell(0.04), cell(0.02), cell(0.04)}), Drev(1e-9, 1, 0)}),
                   parallel({series({cell(0.04), cell(0.04), cell(0.04)}), Drev(1e-9, 1, 0)})});
  if (name == "parallel_strings")
    return parallel({series({cell(0.04), cell(0.04), cell(0.04)}),
                     series({cell(0.04), cell(0.03), cell(0.035)})});
  throw std::runtime_error("no circuit " + name);
}

struct Curve {
  std::vector<double> V, I;
};

Curve read_csv(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  Curve c;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string v, i;
    std::getline(row, v, ',');
    std::getline(row, i, ',');
    c.V.push_back(std::stod(v));
    c.I.push_back(std::stod(i));
  }
  return c;
}

Curve curve_of(const SolverNode& n) {
  const auto& c = n.curve(CurveKind::IV);
  EXPECT_TRUE(c.has_value());
  return c ? Curve{c->V.to_vector(), c->I.to_vector()} : Curve{};
}

// Voltage at current I on a curve whose currents never decrease.
double V_at(const Curve& c, double I) {
  for (std::size_t k = 1; k < c.I.size(); ++k)
    if (c.I[k] >= I && c.I[k] > c.I[k - 1])
      return c.V[k - 1] + (I - c.I[k - 1]) / (c.I[k] - c.I[k - 1]) * (c.V[k] - c.V[k - 1]);
  return c.V.back();
}

double Isc_of(const Curve& c) { return -interp(c.V, c.I, 0.0); }

class CircuitSolve : public SolverTest {
 protected:
  IV_Job_Heap& heap_of(const ComponentPtr& c) {
    auto* h = dynamic_cast<IV_Job_Heap*>(c->job_heap_ptr().get());
    EXPECT_NE(h, nullptr);
    return *h;
  }
};

TEST_F(CircuitSolve, CurvesAgreeWithTheCircuitSimulator) {
  for (const std::string name : {"cell", "breakdown", "bypass_string", "parallel_strings"}) {
    SCOPED_TRACE(name);
    ComponentPtr circuit = fixture_circuit(name);
    circuit->build_IV();
    const Curve model = curve_of(*circuit);
    const Curve spice = read_csv(kDataDir + "/" + name + ".csv");
    const Curve points = read_csv(kDataDir + "/" + name + ".points.csv");
    const double Voc = points.V[0], Isc = points.I[0];
    ASSERT_GT(model.V.size(), 10u);

    // Every simulator point lies on the sampled curve: close in current at its
    // voltage, or (where the curve is steep) close in voltage at its current.
    double worst = 0.0;
    int compared = 0;
    for (std::size_t k = 0; k < spice.V.size(); ++k) {
      if (spice.V[k] < model.V.front() || spice.V[k] > model.V.back()) continue;
      if (spice.I[k] < model.I.front() || spice.I[k] > model.I.back()) continue;
      const double dI = std::fabs(interp(model.V, model.I, spice.V[k]) - spice.I[k]) / Isc;
      const double dV = std::fabs(V_at(model, spice.I[k]) - spice.V[k]) / Voc;
      worst = std::max(worst, std::min(dI, dV));
      ++compared;
    }
    EXPECT_GT(compared, 100);
    EXPECT_LT(worst, 2e-3);

    // Isc on the curve; Voc after refining around the open-circuit point.
    EXPECT_NEAR(Isc_of(model), Isc, 1e-4 * Isc);
    auto group = std::dynamic_pointer_cast<CircuitGroup>(circuit);
    ASSERT_TRUE(group);
    group->set_operating_point(std::nullopt, 0.0, true);
    const Curve refined = curve_of(*circuit);
    EXPECT_NEAR(V_at(refined, 0.0), Voc, 1e-4 * Voc);
    EXPECT_NEAR(*circuit->operating_point()->V, Voc, 1e-4 * Voc);
  }
}

TEST_F(CircuitSolve, BypassDiodesGiveTheSteppedCurve) {
  ComponentPtr string = fixture_circuit("bypass_string");
  string->build_IV();
  const Curve c = curve_of(*string);
  // Above the shaded cell's current the shaded substring is bypassed: about one
  // substring's voltage (minus a bypass drop) at a current between 0.02 and 0.04 A.
  const double V_mid = V_at(c, -0.03);
  EXPECT_GT(V_mid, 1.2);
  EXPECT_LT(V_mid, 2.0);
  EXPECT_LT(V_at(c, -0.039), 2.0);
  EXPECT_GT(V_at(c, -0.015), 3.5);
}

// Every group's children agree with it: one current through a series group (per
// unit area inside a cell), one voltage across a parallel group, and the other
// coordinate adds up.
void expect_kirchhoff(const IV_Job_Heap& heap, double tol_V, double tol_I) {
  for (const auto& node : heap.components) {
    if (node->type_number() < 5) continue;
    const OperatingPoint op = *node->solver_operating_point();
    double sum_V = 0.0, sum_I = 0.0;
    for (const auto& child : node->solver_children()) {
      const OperatingPoint cop = *child->solver_operating_point();
      ASSERT_TRUE(cop.V && cop.I);
      sum_V += *cop.V;
      sum_I += *cop.I;
      if (node->solver_connection() == "series")
        EXPECT_NEAR(*cop.I, *op.I, tol_I);
      else
        EXPECT_NEAR(*cop.V, *op.V, tol_V);
    }
    if (node->solver_connection() == "series")
      EXPECT_NEAR(sum_V, *op.V, tol_V);
    else
      EXPECT_NEAR(sum_I, *op.I, tol_I);
  }
}

TEST_F(CircuitSolve, OperatingPointsObeyKirchhoffsLaws) {
  for (const std::string name : {"bypass_string", "parallel_strings"}) {
    SCOPED_TRACE(name);
    ComponentPtr circuit = fixture_circuit(name);
    circuit->build_IV();
    IV_Job_Heap& heap = heap_of(circuit);
    const double Vmp = name == "bypass_string" ? 2.8 : 1.6;
    heap.set_operating_point(Vmp, std::nullopt);
    EXPECT_GE(heap.timers["refine"], 0.0);
    // Interpolation errors of the coarse group curves: a few mV and tens of uA.
    expect_kirchhoff(heap, 5e-3, 2e-4);
    heap.refine_IV();
    heap.set_operating_point(Vmp, std::nullopt);
    expect_kirchhoff(heap, 1e-3, 5e-5);
  }
}

// Kirchhoff-law errors of a refined solution, solved in a child process whose
// kernel loads with the given refinement density.
double kirchhoff_error_with_density(int density) {
  const std::string dir = testing::TempDir() + "/solver_density_" + std::to_string(density);
  std::filesystem::create_directories(dir);
  for (const auto& f : std::filesystem::directory_iterator(kParamDir))
    std::filesystem::copy_file(f.path(), dir + "/" + f.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  {
    std::ofstream out(dir + "/solver_env_variables.json");
    out << "{\"_PARALLEL_MODE\": true, \"REFINE_V_HALF_WIDTH\": 0.005, "
           "\"MAX_TOLERABLE_RADIANS_CHANGE\": 0.008726638, \"REMESH_POINTS_DENSITY\": 500, "
           "\"REFINEMENT_POINTS_DENSITY\": "
        << density
        << ", \"REMESH_NUM_ELEMENTS_THRESHOLD\": 50, \"DEFAULT_MAX_DIODE_CURRENT_DENSITY\": 0.2}";
  }
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double result = -1.0;
    try {
      test_support::load_circuit_model_with_real_heap(dir);
      auto circuit = std::dynamic_pointer_cast<CircuitGroup>(fixture_circuit("parallel_strings"));
      circuit->build_IV();
      auto* heap = dynamic_cast<IV_Job_Heap*>(circuit->job_heap_ptr().get());
      // The second top-down pass works on the refined curves.
      for (int round = 0; round < 2; ++round) {
        heap->set_operating_point(1.6, std::nullopt);
        circuit->refine_IV();
      }
      const auto err = heap->calc_Kirchoff_law_errors();
      if (err) result = err->first / 1.6 + err->second / 0.07;
    } catch (const std::exception& e) {
      std::cerr << "density " << density << ": " << e.what() << "\n";
    }
    if (write(fds[1], &result, sizeof result) != sizeof result) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  double result = -1.0;
  if (read(fds[0], &result, sizeof result) != sizeof result) result = -1.0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

TEST(KirchhoffCheck, ErrorsAreSmallAndShrinkWithRefinementDensity) {
  const double coarse = kirchhoff_error_with_density(10);
  const double fine = kirchhoff_error_with_density(500);
  ASSERT_GE(coarse, 0.0);
  ASSERT_GE(fine, 0.0);
  EXPECT_LT(fine, 1e-2);
  EXPECT_LT(fine, 0.5 * coarse);
}

TEST_F(CircuitSolve, KirchhoffErrorsOfHandSetBottomUpPoints) {
  // A refined series group of two groups whose children are elements.
  auto g1 = series({R(1), R(1)});
  auto g2 = series({R(1), R(1)});
  auto root = series({g1, g2});
  root->build_IV();
  IV_Job_Heap& heap = heap_of(root);
  EXPECT_FALSE(heap.calc_Kirchoff_law_errors());  // not refined
  root->set_refined_IV(true);
  g1->set_bottom_up_operating_point(std::pair{0.3, -3.0});
  g2->set_bottom_up_operating_point(std::pair{0.4, -3.5});
  EXPECT_EQ(heap.calc_Kirchoff_law_errors(), (std::pair{0.0, 0.5}));

  auto flat = series({R(1), R(2)});
  flat->build_IV();
  flat->set_refined_IV(true);
  EXPECT_EQ(heap_of(flat).calc_Kirchoff_law_errors(), (std::pair{0.0, 0.0}));
}

TEST_F(CircuitSolve, BoundCurvesBracketTheNominalAndLeaveTheTreeUnchanged) {
  ComponentPtr circuit = fixture_circuit("parallel_strings");
  circuit->build_IV();
  IV_Job_Heap& heap = heap_of(circuit);
  heap.set_operating_point(1.6, std::nullopt);
  circuit->refine_IV();
  std::vector<Curve> before;
  std::vector<std::optional<std::pair<double, double>>> bu_before;
  for (const auto& n : heap.components) {
    before.push_back(curve_of(*n));
    bu_before.push_back(n->bottom_up_operating_point());
  }
  const double bounds_timer = heap.timers["bounds"];
  circuit->calc_uncertainty();
  EXPECT_GT(heap.timers["bounds"], bounds_timer);

  for (std::size_t k = 0; k < heap.components.size(); ++k) {
    const Curve after = curve_of(*heap.components[k]);
    EXPECT_EQ(after.V, before[k].V) << k;
    EXPECT_EQ(after.I, before[k].I) << k;
    EXPECT_EQ(heap.components[k]->bottom_up_operating_point(), bu_before[k]) << k;
  }
  EXPECT_FALSE(circuit->curve(CurveKind::temp));
  const auto& upper = circuit->curve(CurveKind::upper);
  const auto& lower = circuit->curve(CurveKind::lower);
  ASSERT_TRUE(upper && lower);
  const Curve nominal = before[0];
  ASSERT_EQ(upper->size(), nominal.V.size());
  ASSERT_EQ(lower->size(), nominal.V.size());
  double spread = 0.0;
  for (std::size_t k = 0; k < nominal.V.size(); ++k) {
    EXPECT_EQ((*upper).V[k], nominal.V[k]);
    const double lo = std::min(lower->I[k], upper->I[k]), hi = std::max(lower->I[k], upper->I[k]);
    EXPECT_LE(lo, nominal.I[k] + 1e-12) << k;
    EXPECT_GE(hi, nominal.I[k] - 1e-12) << k;
    spread = std::max(spread, hi - lo);
  }
  EXPECT_GT(spread, 0.0);
  EXPECT_LT(spread, 0.01);
}

TEST_F(CircuitSolve, StatusesOfTheKernelReachTheCaller) {
  // A non-finite parameter: a floating-point error with the system's text, no retries.
  auto bad = series({R(1), D(std::numeric_limits<double>::quiet_NaN(), 1)});
  try {
    bad->build_IV();
    ADD_FAILURE() << "no error";
  } catch (const core::FloatingPointError& e) {
    EXPECT_STREQ(e.what(), "Non-finite (NaN/Inf) detected in circuit element parameters");
  }

  // An empty curve: run_IV is false and keeps the "IV" timer; a later pass over the
  // solved rest still works.
  auto squeezed = Node::diode(1e-12, 1.0, 0.0257, 0.0, -0.0139);
  auto root = Node::group("parallel", {squeezed, Node::resistor(1.0)});
  settings().set("_SUPER_DENSE", 0);
  IV_Job_Heap heap(*root);
  heap.timers["IV"] = 42.0;
  EXPECT_FALSE(heap.run_IV());
  EXPECT_EQ(heap.timers["IV"], 42.0);
  EXPECT_FALSE(root->curves[0]);
}

TEST_F(CircuitSolve, SettingsAreReadAtEveryPass) {
  // Super-dense: elements get that many points, groups keep every point.
  ComponentPtr c = cell(0.04);
  c->build_IV();
  const std::size_t normal = curve_of(*c).V.size();
  settings().set("_SUPER_DENSE", 2000);
  ComponentPtr dense = cell(0.04);
  dense->build_IV();
  EXPECT_GT(curve_of(*dense).V.size(), 4 * normal);
  settings().set("_SUPER_DENSE", core::Value());
  ComponentPtr broken = cell(0.04);
  EXPECT_THROW(broken->build_IV(), core::TypeError);
  settings().set("_SUPER_DENSE", 0);
}

TEST_F(CircuitSolve, SolvedTreeIsWalkedAgainWithEmptyBatches) {
  ComponentPtr c = fixture_circuit("parallel_strings");
  c->build_IV();
  IV_Job_Heap& heap = heap_of(c);
  const auto buffer = c->curve(CurveKind::IV)->V.buffer();
  heap.timers["IV"] = 1e9;
  EXPECT_TRUE(heap.run_IV());
  EXPECT_LT(heap.timers["IV"], 1.0);
  EXPECT_EQ(c->curve(CurveKind::IV)->V.buffer(), buffer);  // nothing recomputed
  EXPECT_EQ(heap.job_cursor(), 0);

  // Refining without an operating point changes nothing.
  ComponentPtr fresh = cell(0.04);
  fresh->build_IV();
  IV_Job_Heap& h2 = heap_of(fresh);
  const double refine_timer = h2.timers["refine"];
  const auto b2 = fresh->curve(CurveKind::IV)->V.buffer();
  h2.refine_IV();
  EXPECT_EQ(h2.timers["refine"], refine_timer);
  EXPECT_EQ(fresh->curve(CurveKind::IV)->V.buffer(), b2);
}

TEST_F(CircuitSolve, ResultsDoNotDependOnTheThreadCount) {
  // A module of three bypassed strings with mismatched cells: large enough for every pass to
  // spread its batches and its largest jobs over threads, in both directions.
  auto module = [] {
    std::vector<ComponentPtr> strings;
    for (int s = 0; s < 3; ++s) {
      std::vector<ComponentPtr> cells;
      for (int k = 0; k < 24; ++k) cells.push_back(cell(0.04 - 0.0003 * k - (s == 1 && k == 5 ? 0.02 : 0.0)));
      strings.push_back(parallel({series(cells), Drev(1e-9, 1, 0)}));
    }
    return series(strings);
  };
  struct Outcome {
    std::vector<std::vector<double>> curves;
    std::vector<double> operating_points;
  };
  auto solve = [&](bool parallel_mode) {
    settings().set("_PARALLEL_MODE", parallel_mode);
    ComponentPtr root = module();
    EXPECT_TRUE(root->max_num_points());  // the passes may go parallel
    root->build_IV();
    Outcome o;
    const auto take = [&](CurveKind kind) {
      const auto& c = root->curve(kind);
      EXPECT_TRUE(c.has_value());
      if (c) {
        o.curves.push_back(c->V.to_vector());
        o.curves.push_back(c->I.to_vector());
      }
    };
    take(CurveKind::IV);
    IV_Job_Heap& heap = heap_of(root);
    heap.set_operating_point(0.8 * root->curve(CurveKind::IV)->V.back(), std::nullopt);
    root->refine_IV();
    take(CurveKind::IV);
    root->calc_uncertainty();
    take(CurveKind::upper);
    take(CurveKind::lower);
    for (const auto& node : heap.components) {
      const auto op = node->solver_operating_point();
      o.operating_points.push_back(op && op->V ? *op->V : -1e300);
      o.operating_points.push_back(op && op->I ? *op->I : -1e300);
    }
    return o;
  };
  // Every thread of the machine, however busy other processes keep it.
  core::pin_usable_threads(core::max_threads());
  const Outcome par = solve(true);
  core::pin_usable_threads(0);
  const Outcome seq = solve(false);
  ASSERT_EQ(par.curves.size(), 8u);
  for (std::size_t k = 0; k < par.curves.size(); ++k) EXPECT_EQ(par.curves[k], seq.curves[k]) << "curve " << k;
  EXPECT_EQ(par.operating_points, seq.operating_points);
}

}  // namespace
}  // namespace solver_test
