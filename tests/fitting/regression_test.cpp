// The regression step and the uncertainty analysis: synthetic problems with
// solutions computed independently (closed forms here, least squares on the
// stacked systems in tests/data/fitting/make_regression_cases.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Quarnel/data_fitting.hpp"
#include "core/json.hpp"
#include "fitting_fixture.hpp"

namespace {

using core::Value;
using quarnel::Fit_Parameter;
using quarnel::Fit_Parameters;
using quarnel::FitParametersPtr;

// Serves as an open bound and as the expected result for parameters that the data leave
// undetermined.
constexpr double kInf = std::numeric_limits<double>::infinity();

class RegressionTest : public fitting_test::FittingTest {};

// Builds the settings that linear_regression reads by key. alpha weighs the pull toward the
// nominal values: tiny values leave plain least squares, and with no sensitivity in the data the
// pull alone decides.
core::DictPtr options(double alpha, int method) {
  auto aux = core::make_dict();
  aux->set(Value("alpha"), alpha);
  aux->set(Value("regularization_method"), method);
  return aux;
}

// Linear parameters with the given values, nominal values and steps.
FitParametersPtr linear_params(const std::vector<double>& v, const std::vector<double>& nom,
                               const std::vector<double>& d) {
  std::vector<quarnel::FitParameterPtr> ps;
  // The loop runs over v, so nom and d need at least as many entries. Parameters are named p0, p1
  // and so on, and carry no bounds unless a test sets a window.
  for (std::size_t j = 0; j < v.size(); ++j)
    ps.push_back(Fit_Parameter::create("p" + std::to_string(j), v[j], nom[j], d[j]));
  return Fit_Parameters::create(std::move(ps));
}

// The width is taken from the first row, so there must be at least one row and all rows need the
// same length. Eigen does not initialise the matrix, so a short row would leave undefined entries.
Eigen::MatrixXd matrix(std::initializer_list<std::initializer_list<double>> rows) {
  Eigen::MatrixXd M(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (double x : r) M(i, j++) = x;
    ++i;
  }
  return M;
}

// ---------------------------------------------------------------- against the fixture

TEST_F(RegressionTest, MatchesIndependentLeastSquares) {
  // Each case of the file holds the parameters, M, Y, the settings and the solution found
  // elsewhere. The parameters are rebuilt field by field, so the step and the window are the given
  // ones and not defaults.
  const Value doc = core::json::read_file(fitting_test::kDataDir + "/regression_cases.json");
  for (const Value& c : doc.as_dict()->at(Value("regression")).as_list()->items) {
    const core::Dict& cs = *c.as_dict();
    SCOPED_TRACE(cs.at(Value("name")).as_str());
    std::vector<quarnel::FitParameterPtr> ps;
    for (const Value& pv : cs.at(Value("params")).as_list()->items) {
      const core::Dict& p = *pv.as_dict();
      auto num = [&](const char* k) { return p.at(Value(k)).as_double(); };
      auto fp = Fit_Parameter::create(p.at(Value("name")).as_str(), num("value"), num("nominal_value"),
                                      num("d_value"), num("abs_min"), num("abs_max"),
                                      p.at(Value("is_log")).as_bool());
      // Has to be set separately, since create takes the hard bounds but no window.
      fp->set_window(num("this_min"), num("this_max"));
      ps.push_back(fp);
    }
    auto params = Fit_Parameters::create(std::move(ps));
    const Eigen::MatrixXd M = quarnel::matrix_from_value(cs.at(Value("M")));
    const Eigen::VectorXd Y = quarnel::vector_from_value(cs.at(Value("Y")));
    const std::vector<double> got = quarnel::linear_regression(M, Y, *params, cs.at(Value("aux")).as_dict());

    const Eigen::VectorXd e = quarnel::vector_from_value(cs.at(Value("expected")));
    const std::vector<double> expected(e.begin(), e.end());
    ASSERT_EQ(got.size(), expected.size());
    // The tolerance is absolute near zero and relative for large values, so parameters of very
    // different size can share it.
    for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], expected[j], 1e-9 * (1 + std::abs(expected[j])));
    // The result is returned and also written into the collection. Both must be identical, hence
    // no tolerance.
    EXPECT_EQ(params->get_vector("value"), got);
    // An optional key: only cases that carry it check the windows which the regression leaves
    // behind.
    if (const Value* windows = cs.find(Value("expected_windows"))) {
      const auto& w = windows->as_list()->items;
      for (std::size_t j = 0; j < w.size(); ++j) {
        EXPECT_NEAR(params->parameters()[j]->this_min(), w[j].as_list()->items[0].as_double(), 1e-12);
        EXPECT_NEAR(params->parameters()[j]->this_max(), w[j].as_list()->items[1].as_double(), 1e-12);
      }
    }
  }
}

// ---------------------------------------------------------------- closed forms

TEST_F(RegressionTest, ZeroSensitivityPullsTowardNominal) {
  // With M all zero the residuals cannot be reduced by any step, so the value of Y has no
  // influence and only the pull toward the nominal values is left.
  const Eigen::MatrixXd M = Eigen::MatrixXd::Zero(4, 3);
  const Eigen::VectorXd Y = Eigen::VectorXd::Constant(4, 2.0);
  // Nominal values equal to the current values: no step at all.
  {
    // Value and nominal value agree, so the pull is zero too and the values must come back
    // exactly.
    auto p = linear_params({1, -2, 3}, {1, -2, 3}, {0.1, 0.2, 0.3});
    EXPECT_EQ(quarnel::linear_regression(M, Y, *p, options(1e-5, 1)), (std::vector<double>{1, -2, 3}));
  }
  // Away from them: each free parameter moves to its nominal value; one whose
  // nominal value lies beyond its window stops exactly at the window's end.
  auto p = linear_params({1, -2, 3}, {1.5, -2.5, 10}, {0.1, 0.2, 0.3});
  // The nominal value 10 lies far beyond this window, so the third parameter is pinned at 4. A
  // pinned value is set to the bound, not computed, which is why it is compared exactly below.
  p->parameters()[2]->set_window(2.0, 4.0);
  const std::vector<double> got = quarnel::linear_regression(M, Y, *p, options(1e-5, 1));
  EXPECT_NEAR(got[0], 1.5, 1e-12);
  EXPECT_NEAR(got[1], -2.5, 1e-12);
  EXPECT_EQ(got[2], 4.0);
}

TEST_F(RegressionTest, SmallAlphaGivesOrdinaryLeastSquares) {
  // Over-determined 3 x 2: X = (M^T M)^-1 M^T Y by hand.
  const Eigen::MatrixXd M = matrix({{1, 0}, {0, 1}, {1, 1}});
  Eigen::VectorXd Y(3);
  Y << 1, 2, 4;
  // M^T M = [[2, 1], [1, 2]], M^T Y = [5, 6]: X = [4/3, 7/3].
  auto p = linear_params({10, 20}, {0, 0}, {0.5, 2});
  // The nominal values are 0, far from 10 and 20, so a pull that was not negligible would show in
  // the result.
  const std::vector<double> got = quarnel::linear_regression(M, Y, *p, options(1e-9, 1));
  // The solution counts steps, not parameter units, so it is multiplied by d_value: 10 + 4/3 * 0.5
  // = 10.667, and 20 + 7/3 * 2 = 24.667 for the other one.
  EXPECT_NEAR(got[0], 10 + 4.0 / 3 * 0.5, 1e-9);
  EXPECT_NEAR(got[1], 20 + 7.0 / 3 * 2, 1e-9);
}

TEST_F(RegressionTest, BoundsPinParameters) {
  const Eigen::MatrixXd M = Eigen::MatrixXd::Identity(2, 2);
  Eigen::VectorXd Y(2);
  Y << -50, 1;  // parameter 0 wants to fall by 50 steps
  struct Case {
    const char* what;
    double abs_min, this_min;
    double end;
  };
  // The two cases exchange the hard bound and the window. Both times the higher of the two, -1,
  // has to stop a step that would lead to -50 * 0.1 = -5.
  const Case cases[] = {
      {"hard bound above the window", -1.0, -3.0, -1.0},
      {"window above the hard bound", -3.0, -1.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Fit_Parameters::create({Fit_Parameter::create("a", 0.0, 0.0, 0.1, c.abs_min, kInf),
                                     Fit_Parameter::create("b", 0.0, 0.0, 0.1)});
    p->parameters()[0]->set_window(c.this_min, kInf);
    const std::vector<double> got = quarnel::linear_regression(M, Y, *p, options(1e-8, 1));
    // Exact, because a pinned parameter takes the value of the bound itself.
    EXPECT_EQ(got[0], c.end);
    EXPECT_NEAR(got[1], 0.1, 1e-9);  // the other column is independent: its own full step
  }
}

// Pinning one parameter changes what is left for the others to explain, so the free ones have to
// be solved again with the pinned contribution taken off Y.
TEST_F(RegressionTest, PinnedPartIsSubtractedFromTheResiduals) {
  // Coupled columns: after pinning parameter 0 at +0.5 (5 steps of 0.1), the
  // free parameter solves min |Y - 5 m0 - m1 x1|, i.e. x1 = m1 . (Y - 5 m0) / |m1|^2.
  const Eigen::MatrixXd M = matrix({{1, 1}, {1, 0}, {0, 1}});
  Eigen::VectorXd Y(3);
  Y << 30, 30, 0;
  auto p = linear_params({0, 0}, {0, 0}, {0.1, 0.1});
  // Without the window the solution would be 30 steps for parameter 0 and none for parameter 1.
  // The window ends at 0.5, which is 5 steps of 0.1.
  p->parameters()[0]->set_window(-0.5, 0.5);
  const std::vector<double> got = quarnel::linear_regression(M, Y, *p, options(1e-9, 1));
  EXPECT_EQ(got[0], 0.5);
  // Gives 12.5 steps, or 1.25 in the parameter. Leaving the pinned part in Y would give 30 / 2 =
  // 15 steps, and keeping the first solution would give 0.
  const double x1 = ((30 - 5) * 1 + (0 - 0) * 1) / 2.0;
  EXPECT_NEAR(got[1], x1 * 0.1, 1e-9);
}

TEST_F(RegressionTest, DisabledParametersHaveNoColumnAndStayPut) {
  auto p = linear_params({1, 2, 3}, {1, 2, 3}, {1, 1, 1});
  p->disable_parameter("p1");
  Eigen::VectorXd Y(2);
  Y << 1, -1;
  // Three parameters but two columns: they belong to p0 and p2, the enabled ones. The result has
  // the same layout, so got[1] is p2 with 3 - 1 = 2, and got[0] is p0 with 1 + 1 = 2.
  const std::vector<double> got = quarnel::linear_regression(Eigen::MatrixXd::Identity(2, 2), Y, *p, options(1e-9, 1));
  EXPECT_NEAR(got[0], 2, 1e-9);
  EXPECT_NEAR(got[1], 2, 1e-9);
  // The false includes the disabled parameter, so index 1 is p1 here, still at its starting value.
  EXPECT_EQ(p->get_vector("value", std::nullopt, false)[1], 2.0);
}

TEST_F(RegressionTest, DampingEndsForAParameterThatStartsOutsideItsWindow) {
  // No damping can bring parameter 0 back into [1, 2]: it is pinned at 1 and the
  // step goes on for the other one instead of damping for ever.
  auto p = linear_params({0, 0}, {0, 0}, {0.1, 0.1});
  // The start value 0 lies below this window. As the first entry of Y is 0 as well, the step for
  // this parameter is zero with or without damping, and shortening it cannot help.
  p->parameters()[0]->set_window(1.0, 2.0);
  Eigen::VectorXd Y(2);
  Y << 0, 1;
  const std::vector<double> got = quarnel::linear_regression(Eigen::MatrixXd::Identity(2, 2), Y, *p, options(0, 0));
  EXPECT_EQ(got[0], 1.0);
  EXPECT_NEAR(got[1], 0.1, 1e-9);
}

TEST_F(RegressionTest, RefusedInputsLeaveTheCollectionAlone) {
  auto aux = options(1e-5, 1);
  // Asks for windows to be centred anew around the values. A refused call must not do even that,
  // which the check on this_min at the end of the loop verifies.
  aux->set(Value("limit_order_of_mag"), 2.5);
  struct Case {
    const char* what;
    Eigen::MatrixXd M;
    Eigen::VectorXd Y;
    std::vector<double> d;
    core::DictPtr aux;
    const char* message;  // part of the message
  };
  const double nan = std::nan("");
  Eigen::MatrixXd with_nan = Eigen::MatrixXd::Identity(2, 2);
  // One NaN off the diagonal is enough for the whole matrix to be refused.
  with_nan(0, 1) = nan;
  const Case cases[] = {
      {"M with a column too many", Eigen::MatrixXd::Identity(2, 3), Eigen::VectorXd::Ones(2), {1, 1}, aux, "columns"},
      {"Y of another length", Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Ones(3), {1, 1}, aux, "rows"},
      {"non-finite M", with_nan, Eigen::VectorXd::Ones(2), {1, 1}, aux, "not finite"},
      {"zero step", Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Ones(2), {1, 0}, aux, "step"},
      {"unknown method", Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Ones(2), {1, 1}, options(1e-5, 2),
       "regularization_method"},
      {"singular normal matrix", Eigen::MatrixXd::Zero(2, 2), Eigen::VectorXd::Ones(2), {1, 1}, options(0, 1),
       "Singular matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh collection for each case, so that a change made by one refused call cannot hide in
    // or spoil the next.
    auto p = linear_params({1, 2}, {1, 2}, c.d);
    // Caught by hand because the message is checked too. An exception of another type is not
    // caught here and fails the test.
    try {
      quarnel::linear_regression(c.M, c.Y, *p, c.aux);
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
    EXPECT_EQ(p->get_vector("value"), (std::vector<double>{1, 2}));
    // The cases with settings of their own do not ask for windows, so the check says something
    // only for those that share aux.
    if (c.aux == aux) {
      EXPECT_EQ(p->parameters()[0]->this_min(), -kInf);  // no window re-centred
    }
  }
}

// The step would be 100 * 0.1 = 10, far past the window's end at 0.5. Once the only parameter is
// pinned nothing is left to solve for, and this is reported as an error instead of returning the
// bound.
TEST_F(RegressionTest, EveryParameterPinnedFails) {
  auto p = linear_params({0}, {0}, {0.1});
  p->parameters()[0]->set_window(-0.5, 0.5);
  Eigen::VectorXd Y(1);
  Y << 100;
  EXPECT_THROW(quarnel::linear_regression(Eigen::MatrixXd::Identity(1, 1), Y, *p, options(1e-5, 1)),
               core::ValueError);
}

// ---------------------------------------------------------------- uncertainty analysis

TEST_F(RegressionTest, UncertaintyOfKnownMatrices) {
  {
    // With the identity each parameter is measured by one residual: the resolution is 1 and the
    // error is the size of that residual.
    Eigen::VectorXd Y(2);
    Y << 0.1, 0.2;
    const auto r = quarnel::uncertainty_analysis(Eigen::MatrixXd::Identity(2, 2), Y);
    EXPECT_THAT(r.resolution, ::testing::ElementsAre(::testing::DoubleNear(1, 1e-15), ::testing::DoubleNear(1, 1e-15)));
    EXPECT_THAT(r.error, ::testing::ElementsAre(::testing::DoubleNear(0.1, 1e-15), ::testing::DoubleNear(0.2, 1e-15)));
  }
  {
    // Scaling a column by s divides that parameter's resolution and error by s.
    Eigen::VectorXd Y(3);
    Y << 0.3, -0.4, 0.0;
    // The columns are independent, so each can be worked out alone: 1 / 4 = 0.25 and 1 / 0.5 = 2
    // for the resolutions, 0.3 / 4 = 0.075 and 0.4 / 0.5 = 0.8 for the errors. The sign of the
    // residual -0.4 drops out.
    const auto r = quarnel::uncertainty_analysis(matrix({{4, 0}, {0, 0.5}, {0, 0}}), Y);
    EXPECT_NEAR(r.resolution[0], 0.25, 1e-15);
    EXPECT_NEAR(r.resolution[1], 2.0, 1e-15);
    EXPECT_NEAR(r.error[0], 0.3 / 4, 1e-15);
    EXPECT_NEAR(r.error[1], 0.4 / 0.5, 1e-15);
  }
  {
    const Value u = core::json::read_file(fitting_test::kDataDir + "/regression_cases.json").as_dict()->at(Value("uncertainty"));
    const core::Dict& d = *u.as_dict();
    const auto r = quarnel::uncertainty_analysis(quarnel::matrix_from_value(d.at(Value("M"))),
                                                 quarnel::vector_from_value(d.at(Value("Y"))));
    const Eigen::VectorXd res = quarnel::vector_from_value(d.at(Value("resolution")));
    const Eigen::VectorXd err = quarnel::vector_from_value(d.at(Value("error")));
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(r.resolution[j], res[j], 1e-12);
      EXPECT_NEAR(r.error[j], err[j], 1e-12);
    }
  }
}

// Singular values at rounding level count as zero: only columns that are zero
// themselves are undetermined, every other one gets the error of the directions
// the data do resolve. Resolutions are checked against the rows of the
// pseudo-inverse (resolution_j = |row j of pinv(M)|), computed by another
// decomposition.
TEST_F(RegressionTest, UncertaintyOfRankDeficientMatrices) {
  auto random = [](Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    // Eigen's Random draws from std::rand, so seeding first makes a matrix repeatable and
    // independent of the tests that ran before.
    std::srand(seed);
    // The explicit MatrixXd matters: the deduced return type would otherwise be an Eigen
    // expression that draws its numbers only when it is evaluated.
    return Eigen::MatrixXd(Eigen::MatrixXd::Random(rows, cols));
  };
  struct Case {
    const char* name;
    Eigen::MatrixXd M;
    std::vector<int> null_columns;
  };
  Eigen::MatrixXd with_zero_columns = random(8, 8, 3);  // the single-cell fit: 4 of 8 parameters touch nothing
  for (int j : {3, 4, 5, 6}) with_zero_columns.col(j).setZero();
  Eigen::MatrixXd dependent = random(6, 3, 5);
  // The rank is 2 for 3 columns, yet no column is zero. All three resolutions must therefore stay
  // finite, unlike those of the zero columns in the case before.
  dependent.col(2) = 2.0 * dependent.col(0);
  const Case cases[] = {
      {"identity", Eigen::MatrixXd::Identity(4, 4), {}},
      {"random full rank", random(7, 4, 1), {}},
      {"square with zero columns", with_zero_columns, {3, 4, 5, 6}},
      {"more rows than columns with a dependent pair", dependent, {}},
  };
  for (const Case& c : cases) {
    const Eigen::VectorXd Y = Eigen::VectorXd::LinSpaced(c.M.rows(), 0.5, -1.5);
    const auto r = quarnel::uncertainty_analysis(c.M, Y);
    const Eigen::MatrixXd pinv = c.M.completeOrthogonalDecomposition().pseudoInverse();
    for (Eigen::Index j = 0; j < c.M.cols(); ++j) {
      const auto u = static_cast<std::size_t>(j);
      if (std::find(c.null_columns.begin(), c.null_columns.end(), j) != c.null_columns.end()) {
        EXPECT_EQ(r.resolution[u], kInf) << c.name << " " << j;
        EXPECT_EQ(r.error[u], kInf) << c.name << " " << j;
        // The pseudo-inverse has a zero row for a zero column, so the comparison below would ask
        // for a resolution of 0 where infinity is right.
        continue;
      }
      // The tolerance is relative to the row norm, as the resolutions of random matrices can
      // differ widely in size.
      EXPECT_NEAR(r.resolution[u], pinv.row(j).norm(), 1e-9 * pinv.row(j).norm()) << c.name << " " << j;
      // P_k <= |Y|^2, so no error exceeds |Y| x resolution.
      EXPECT_TRUE(std::isfinite(r.error[u]) && r.error[u] <= Y.norm() * r.resolution[u] * (1 + 1e-12))
          << c.name << " " << j << ": " << r.error[u];
    }
  }
  // The zero columns change nothing for the others: their errors are those of
  // the matrix without them.
  Eigen::MatrixXd reduced(8, 4);
  // The comma initialiser sets the four columns side by side and needs the target to have its
  // final size of 8 x 4 already.
  reduced << with_zero_columns.col(0), with_zero_columns.col(1), with_zero_columns.col(2), with_zero_columns.col(7);
  const Eigen::VectorXd Y = Eigen::VectorXd::LinSpaced(8, 0.5, -1.5);
  const auto full = quarnel::uncertainty_analysis(with_zero_columns, Y);
  const auto alone = quarnel::uncertainty_analysis(reduced, Y);
  // Maps column q of the reduced matrix to its column in the full one; the last of them, q = 3, is
  // column 7.
  const std::size_t kept[] = {0, 1, 2, 7};
  for (std::size_t q = 0; q < 4; ++q) {
    EXPECT_NEAR(full.error[kept[q]], alone.error[q], 1e-9 * alone.error[q]) << kept[q];
    EXPECT_NEAR(full.resolution[kept[q]], alone.resolution[q], 1e-9 * alone.resolution[q]) << kept[q];
  }
}

TEST_F(RegressionTest, UncertaintyEdges) {
  // A zero column: that parameter is undetermined (infinite), the other is not.
  const auto r = quarnel::uncertainty_analysis(matrix({{2, 0}, {0, 0}, {0, 0}}), Eigen::VectorXd::Ones(3));
  EXPECT_EQ(r.resolution[1], kInf);
  EXPECT_EQ(r.error[1], kInf);
  EXPECT_NEAR(r.resolution[0], 0.5, 1e-15);
  // Only the first residual counts: 1 / 2 = 0.5. The other two entries of Y lie in rows that no
  // parameter reaches and must not enlarge the error; the full length of Y would give sqrt(3) / 2
  // = 0.87.
  EXPECT_NEAR(r.error[0], 0.5, 1e-15);
  // Fewer residuals than parameters, or a Y of another length: refused.
  EXPECT_THROW(quarnel::uncertainty_analysis(Eigen::MatrixXd::Identity(1, 2), Eigen::VectorXd::Ones(1)),
               core::ValueError);
  EXPECT_THROW(quarnel::uncertainty_analysis(Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Ones(3)),
               core::ValueError);
}

// ---------------------------------------------------------------- object model

TEST_F(RegressionTest, OperationsThroughTheObjectModel) {
  const auto& fns = quarnel::data_fitting_functions();
  // Looks a function up by its name and passes positional arguments. The result of find is used
  // without a check, so the name has to be a registered one.
  auto call = [&](const char* name, std::vector<Value> args) {
    core::CallArgs a;
    a.positional = std::move(args);
    return (*fns.find(name))->call(a);
  };
  const Value params = call("Fit_Parameters", {core::make_list({Value("a"), Value("b")})});
  // Refers to the same collection as params, so values written by the regression can be read
  // through it afterwards.
  auto obj = params.as_object();
  core::CallArgs set_args;
  set_args.positional = {Value("d_value"), Value(0.5)};
  // One number sets the step of both parameters. It has to come before the regression, because
  // parameters made from names start at 0, where the default step is 0 and a zero step is refused.
  obj->call_method("set", set_args);
  // M = 2 I, Y = (1, -1), tiny alpha: steps 0.5 and -0.5 of 0.5 each.
  const Value M = core::make_list({core::make_list({Value(2.0), Value(0.0)}), core::make_list({Value(0.0), Value(2.0)})});
  auto aux = options(1e-9, 1);
  const Value got = call("linear_regression", {M, core::make_list({Value(1.0), Value(-1.0)}), params, aux});
  ASSERT_TRUE(got.is_array());
  // Half a step of 0.5, starting from 0, gives 0.25.
  EXPECT_NEAR(got.as_array()->get_double(0), 0.25, 1e-9);
  EXPECT_NEAR(got.as_array()->get_double(1), -0.25, 1e-9);
  core::CallArgs get_args;
  get_args.positional = {Value("value"), Value("b")};
  // Reads b from the collection itself, with a plain string as the name, to show that the call
  // changed the object it was given and did not work on a copy.
  EXPECT_NEAR(obj->call_method("get", get_args).as_double(), -0.25, 1e-9);
  const Value u = call("uncertainty_analysis", {M, core::make_list({Value(1.0), Value(-1.0)})});
  EXPECT_NEAR(u.as_tuple()->items[1].as_array()->get_double(0), 0.5, 1e-15);
}

}  // namespace
