// The epoch loop on a small linear problem whose comparison function needs no
// solver: progress counts, best-epoch choice, uncertainties, the sensitivity
// of a fit without epochs, an outer loop's counter and the dashboard history.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/tarvik_wrapper/tarvik_module.hpp"
#include "core/errors.hpp"
#include "fit_fixture.hpp"

namespace {

using core::Value;
using quarnel::Comparison_Output;
using quarnel::Fit_Parameter;
using quarnel::Fit_Parameters;
using quarnel::FitParametersPtr;

// Measurements y = (1, 2, 3) of the model f(p) = (p0, p1, p0 + p1): the truth
// is p = (1, 2). The comparison function keeps the last baseline, as the real
// one keeps it on the records.
struct LinearProblem {
  std::vector<double> y{1.0, 2.0, 3.0};
  std::vector<double> baseline;
  int calls = 0;
  std::vector<std::vector<double>> evaluated;  // parameter values of every call

  static std::vector<double> f(double p0, double p1) { return {p0, p1, p0 + p1}; }

  quarnel::Routine_Functions functions() {
    quarnel::Routine_Functions r;
    r.comparison_function = [this](const FitParametersPtr& p, const Value&, const core::DictPtr&) {
      ++calls;
      const auto params = p->parameters();
      std::vector<double> v;
      for (const auto& q : params) v.push_back(q->get_parameter());
      evaluated.push_back(v);
      const std::vector<double> sim = f(v[0], v[1]);
      Comparison_Output out;
      if (!p->is_differential()) {
        baseline = sim;
        std::vector<double> e(3);
        for (int i = 0; i < 3; ++i) e[i] = y[i] - sim[i];
        out.error_vector = e;
        out.baseline_vector = sim;
      } else {
        std::vector<double> d(3);
        for (int i = 0; i < 3; ++i) d[i] = sim[i] - baseline[i];
        out.differential_vector = d;
      }
      return out;
    };
    r.update_function = [](const Eigen::MatrixXd& M, const Eigen::VectorXd& Y, Fit_Parameters& p,
                           const core::DictPtr& aux) { quarnel::linear_regression(M, Y, p, aux); };
    return r;
  }
};

FitParametersPtr start_parameters(double p0 = 0.5, double p1 = 1.5) {
  return Fit_Parameters::create({Fit_Parameter::create("p0", p0, std::nullopt, 0.1),
                                 Fit_Parameter::create("p1", p1, std::nullopt, 0.1)});
}

// A device with an empty list of records, so the routine has samples.
Value empty_sample() {
  auto cell = fit_test::known_cell();
  quarnel::assign_measurements(*cell, quarnel::MeasurementList{});
  return Value(cell);
}

struct Captured {
  std::string text;
  std::shared_ptr<quarnel::Text_Stream> stream =
      quarnel::Text_Stream::create([this](std::string_view t) { text.append(t); });
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
      out.push_back(text.substr(start, i - start));
    return out;
  }
};

class FitRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override { fit_test::load_all(); }
};

TEST_F(FitRoutineTest, ProgressLinesCountEveryEvaluationUpToThePlannedTotal) {
  struct Case {
    std::int64_t epochs;
    int total;  // ((E - 1) (n + 1) + 1) for E >= 1, n + 1 for E = 0; n = 2
  };
  for (const Case c : {Case{0, 3}, Case{1, 1}, Case{2, 4}, Case{3, 7}}) {
    LinearProblem problem;
    Captured out;
    auto aux = core::make_dict();
    aux->set(Value("f_out"), Value(out.stream));
    testing::internal::CaptureStderr();
    quarnel::fit_routine(empty_sample(), start_parameters(), problem.functions(), nullptr, aux, c.epochs, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a stream replaces the terminal bar";
    std::vector<std::string> expected;
    for (int k = 1; k <= c.total; ++k)
      expected.push_back("STATUS:Fitting progress: " + std::to_string(k) + " of " + std::to_string(c.total));
    EXPECT_EQ(out.lines(), expected) << "epochs " << c.epochs;
    // Every counted evaluation, plus the uncounted re-simulation of the best epoch.
    EXPECT_EQ(problem.calls, c.total + (c.epochs >= 1 ? 1 : 0)) << "epochs " << c.epochs;
  }
}

TEST_F(FitRoutineTest, TwoEpochsUpdateOnceAndKeepTheBetterEpoch) {
  LinearProblem problem;
  auto params = start_parameters();
  auto aux = core::make_dict();
  aux->set(Value("alpha"), 1e-12);
  const auto result = quarnel::fit_routine(empty_sample(), params, problem.functions(), nullptr, aux, 2, false);
  ASSERT_TRUE(result.output && result.output->error_vector);
  EXPECT_FALSE(result.sensitivity);
  // The linear problem is solved in one step; epoch 1 wins.
  const auto values = params->get_vector("value", std::nullopt, false);
  EXPECT_NEAR(values[0], 1.0, 1e-6);
  EXPECT_NEAR(values[1], 2.0, 1e-6);
  EXPECT_NEAR(quarnel::rms_of(*result.output->error_vector), 0.0, 1e-6);
  EXPECT_FALSE(params->is_differential());
  // The uncertainties of epoch 0 are stored in physical units (step 0.1).
  for (const auto& p : params->parameters()) {
    const Value e = p->get_attribute("error");
    const Value r = p->get_attribute("resolution");
    ASSERT_TRUE(e.is_number() && r.is_number()) << p->name();
    EXPECT_GT(r.as_double(), 0.0);
    EXPECT_TRUE(std::isfinite(e.as_double()));
  }
  // The last evaluation re-simulates the best values.
  EXPECT_NEAR(problem.evaluated.back()[0], 1.0, 1e-6);
}

TEST_F(FitRoutineTest, AWorseningUpdateLeavesTheStartingValuesAndTheirSimulation) {
  LinearProblem problem;
  auto functions = problem.functions();
  functions.update_function = [](const Eigen::MatrixXd&, const Eigen::VectorXd&, Fit_Parameters& p,
                                 const core::DictPtr&) {
    p.set("value", std::vector<double>{-5.0, 9.0});
  };
  auto params = start_parameters(0.5, 1.5);
  const auto result = quarnel::fit_routine(empty_sample(), params, functions, nullptr, nullptr, 3, false);
  ASSERT_TRUE(result.output);
  EXPECT_EQ(params->get_vector("value", std::nullopt, false), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(problem.evaluated.back(), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(problem.baseline, LinearProblem::f(0.5, 1.5));
  EXPECT_EQ(*result.output->baseline_vector, LinearProblem::f(0.5, 1.5));
}

TEST_F(FitRoutineTest, BestValuesAreClampedIntoTheHardBounds) {
  LinearProblem problem;
  auto functions = problem.functions();
  // The collection's bound is tightened after the start, so the recorded best
  // (starting) value lies outside it.
  functions.update_function = [](const Eigen::MatrixXd&, const Eigen::VectorXd&, Fit_Parameters& p,
                                 const core::DictPtr&) { p.set("value", std::vector<double>{-5.0, 9.0}); };
  auto params = start_parameters(0.5, 1.5);
  functions.post_update_function = [](Fit_Parameters& p) { p.parameters()[0]->fields().set("abs_max", 0.2); };
  quarnel::fit_routine(empty_sample(), params, functions, nullptr, nullptr, 2, false);
  EXPECT_EQ(params->parameters()[0]->value(), 0.2);
}

TEST_F(FitRoutineTest, NoEpochsGiveTheSensitivityWithTheLastParameterDisplaced) {
  LinearProblem problem;
  auto params = start_parameters();
  const auto result = quarnel::fit_routine(empty_sample(), params, problem.functions(), nullptr, nullptr, 0, false);
  ASSERT_TRUE(result.sensitivity);
  EXPECT_FALSE(result.output);
  Eigen::MatrixXd expected(3, 2);
  expected << 0.1, 0.0, 0.0, 0.1, 0.1, 0.1;
  EXPECT_TRUE(result.sensitivity->M.isApprox(expected, 1e-12));
  EXPECT_EQ(result.sensitivity->Y.size(), 3);
  EXPECT_EQ(result.sensitivity->fit_parameters, params);
  EXPECT_TRUE(params->parameters()[1]->is_differential());
}

TEST_F(FitRoutineTest, AnOuterLoopsCounterIsLeftOpenAndNoUncertaintiesAreComputed) {
  LinearProblem problem;
  auto params = start_parameters();
  auto counter = quarnel::Progress_Counter::create(100);
  auto aux = core::make_dict();
  aux->set(Value("pbar"), Value(counter));
  const auto result = quarnel::fit_routine(empty_sample(), params, problem.functions(), nullptr, aux, 2, false);
  ASSERT_TRUE(result.output);
  EXPECT_FALSE(counter->closed());
  EXPECT_EQ(counter->n(), 4);
  EXPECT_EQ(problem.calls, 4) << "no re-simulation";
  for (const auto& p : params->parameters()) EXPECT_TRUE(std::isnan(p->get_attribute("error").as_double()));
  // The last baseline output, taken at the updated values.
  EXPECT_NEAR(quarnel::rms_of(*result.output->error_vector), 0.0, 1e-3);
}

// A dashboard that only records what the routine hands it.
struct RecordingDashboard : quarnel::FitDashboardLink {
  std::shared_ptr<std::vector<double>> history;
  std::size_t records = 99;
  int plots = 0, closes = 0;
  std::shared_ptr<std::vector<double>> RMS_errors() const override { return history; }
  void set_RMS_errors(std::shared_ptr<std::vector<double>> h) override { history = std::move(h); }
  void set_measurements(const quarnel::MeasurementList& r) override { records = r.size(); }
  void plot() override { ++plots; }
  void close() noexcept override { ++closes; }
};

TEST_F(FitRoutineTest, ADashboardHistoryIsSharedAndItsBestEntryRepeatedAtTheEnd) {
  // No update changes anything: every epoch ties and the first wins.
  LinearProblem problem;
  auto functions = problem.functions();
  functions.update_function = [](const Eigen::MatrixXd&, const Eigen::VectorXd&, Fit_Parameters&,
                                 const core::DictPtr&) {};
  // One record whose simulated Voc drifts with every evaluation, so each entry
  // of the shown history differs.
  auto cell = fit_test::known_cell();
  auto record = fit_test::light_record(*cell, 1.0);
  quarnel::assign_measurements(*cell, quarnel::MeasurementList{record});
  const auto compare = functions.comparison_function;
  functions.comparison_function = [&, compare](const FitParametersPtr& p, const Value& s, const core::DictPtr& aux) {
    auto sim = record->simulated_key_parameters();
    for (const auto& [k, v] : record->key_parameters()->entries) sim->set(k, v);
    sim->set(Value("Voc"), record->key_parameters()->at(Value("Voc")).as_double() + 0.001 * problem.calls);
    return compare(p, s, aux);
  };
  auto dashboard = std::make_shared<RecordingDashboard>();
  dashboard->history = std::make_shared<std::vector<double>>(std::vector<double>{9, 8, 7, 6, 5});
  quarnel::fit_routine(Value(cell), start_parameters(), functions, dashboard, nullptr, 3, false);
  ASSERT_EQ(dashboard->history->size(), 8u);
  EXPECT_NE((*dashboard->history)[6], (*dashboard->history)[5]);
  EXPECT_EQ(dashboard->history->back(), (*dashboard->history)[5]);
  EXPECT_EQ(dashboard->records, 99u) << "a dashboard with a history keeps its records";
  EXPECT_EQ(dashboard->plots, 4) << "three baselines and the best epoch";
  EXPECT_EQ(dashboard->closes, 1);

  // A fresh dashboard receives the history and the records; a silent fit draws nothing.
  auto fresh = std::make_shared<RecordingDashboard>();
  auto aux = core::make_dict();
  aux->set(Value("silent_mode"), true);
  quarnel::fit_routine(empty_sample(), start_parameters(), functions, fresh, aux, 2, false);
  ASSERT_TRUE(fresh->history);
  EXPECT_EQ(fresh->history->size(), 2u);
  EXPECT_EQ(fresh->records, 0u);
  EXPECT_EQ(fresh->plots, 0);
}

TEST_F(FitRoutineTest, FailuresOfTheComparisonReachTheCaller) {
  LinearProblem problem;
  auto functions = problem.functions();
  functions.comparison_function = [](const FitParametersPtr&, const Value&, const core::DictPtr&) -> Comparison_Output {
    throw core::ValueError("no simulation today");
  };
  EXPECT_THROW(quarnel::fit_routine(empty_sample(), start_parameters(), functions, nullptr, nullptr, 2, false),
               core::ValueError);
}

}  // namespace

namespace {

// A comparison function that keeps no state, so any thread may run it: the
// linear problem with its differential measured against f at the values
// without displacement. It fails when parameter `fail_at` (from 1) is displaced
// and records whether the kernel's own threads were off.
quarnel::Routine_Functions stateless_linear(int fail_at, std::shared_ptr<std::atomic<int>> kernel_on) {
  quarnel::Routine_Functions r;
  r.comparison_function = [=](const FitParametersPtr& p, const Value&, const core::DictPtr&) {
    if (quarnel::tarvik::get_parallel_mode().truthy()) ++*kernel_on;
    const auto params = p->parameters();
    const double p0 = params[0]->get_parameter(), p1 = params[1]->get_parameter();
    const double b0 = params[0]->value(), b1 = params[1]->value();
    Comparison_Output out;
    if (!p->is_differential()) {
      out.error_vector = std::vector<double>{1 - p0, 2 - p1, 3 - p0 - p1};
      return out;
    }
    if (fail_at == 1 + (params[1]->is_differential() ? 1 : 0)) throw core::ValueError("evaluation failed");
    out.differential_vector = std::vector<double>{p0 - b0, p1 - b1, p0 + p1 - b0 - b1};
    return out;
  };
  r.update_function = [](const Eigen::MatrixXd& M, const Eigen::VectorXd& Y, Fit_Parameters& p,
                         const core::DictPtr& aux) { quarnel::linear_regression(M, Y, p, aux); };
  return r;
}

}  // namespace

TEST_F(FitRoutineTest, ParallelEpochsSwitchTheKernelThreadsOffAndRestoreThemOnFailureToo) {
  for (const bool mode : {true, false}) {
    quarnel::tarvik::set_parallel_mode(Value(mode));
    for (const int fail_at : {0, 2}) {
      auto kernel_on = std::make_shared<std::atomic<int>>(0);
      Captured out;
      auto aux = core::make_dict();
      aux->set(Value("f_out"), Value(out.stream));
      auto params = start_parameters();
      if (fail_at == 0) {
        quarnel::fit_routine(empty_sample(), params, stateless_linear(fail_at, kernel_on), nullptr, aux, 3, true, true);
        EXPECT_NEAR(params->parameters()[0]->value(), 1.0, 1e-3);
        EXPECT_EQ(out.lines().size(), 7u);
      } else {
        EXPECT_THROW(quarnel::fit_routine(empty_sample(), params, stateless_linear(fail_at, kernel_on), nullptr, aux,
                                          3, true, true),
                     core::ValueError);
        // The evaluations before the failing one were reported, as the serial routine reports them.
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"STATUS:Fitting progress: 1 of 7",
                                                         "STATUS:Fitting progress: 2 of 7"}));
      }
      EXPECT_EQ(kernel_on->load(), 0) << "the kernel's threads ran during the fit";
      EXPECT_EQ(quarnel::tarvik::get_parallel_mode(), Value(mode)) << "fail_at " << fail_at;
    }
  }
}
