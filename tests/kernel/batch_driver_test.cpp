// The batch driver: thread rule, results independent of the thread count, failure and
// thinning rules, and operating points.
#include "Quarnel/kernel/batch_driver.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Quarnel/kernel/element_curves.hpp"
#include "kernel_harness.hpp"
#include "test_support.hpp"

namespace qk = quarnel::kernel;
using kernel_test::Node;
using kernel_test::Tree;

namespace {
constexpr double kVT = 0.025693;
}

TEST(ThreadRule, FollowsTheBatchSize) {
  struct Case {
    int32_t M;
    int64_t c;
    int32_t T;
  };
  const Case cases[] = {
      {16, 1, 1},   {16, 2, 2},   {16, 3, 3},   {16, 4, 4},   {16, 15, 4},  {16, 16, 8},
      {16, 31, 8},  {16, 32, 16}, {16, 1000, 16},
      {3, 2, 1},    {3, 3, 1},    {3, 5, 1},    {3, 6, 3},    {3, 100, 3},
      {1, 5, 1},    {2, 3, 1},    {2, 4, 2},
  };
  for (const Case& k : cases) EXPECT_EQ(qk::thread_rule(k.c, k.M), k.T) << k.M << " " << k.c;
  // Serial, or a single item: one thread, whatever the machine.
  EXPECT_EQ(qk::thread_count(1000, false, 16), 1);
  EXPECT_EQ(qk::thread_count(1, true, 16), 1);
  EXPECT_EQ(qk::thread_count(3, true, 16), 3);
}

namespace {

// A batch-rich tree: cells of a source, two diodes, a shunt and an intrinsic-silicon diode in
// parallel, in series with a resistor, every second one coupled to the cell after it, all in
// one string; cells and string are thinned.
Node* module(Tree& t, int cells) {
  std::vector<Node*> string;
  for (int k = 0; k < cells; ++k) {
    Node* pc = t.diode(1e-14 * (1 + k % 3), 1, kVT);
    Node* p = t.group(true, {t.current_source(0.038 + 1e-4 * k), t.diode(1e-12 * (1 + 0.1 * k), 1, kVT),
                             t.diode(1e-8, 2, kVT), t.resistor(1e-3 + 1e-5 * k),
                             t.intrinsic(1e15, kVT, 0.018, 9.65e9, k % 2 == 0), pc});
    Node* cell = t.group(false, {p, t.resistor(2.0 + 0.01 * k)}, qk::TYPE_CELL, 1.0 + 0.5 * (k % 4));
    cell->max_num_points = 80;
    if (k % 2 == 1) cell->pc_diode = pc;
    string.push_back(cell);
  }
  Node* root = t.group(false, string);
  root->max_num_points = 120;
  return root;
}

struct Solved {
  std::vector<std::vector<double>> V, I;
};

Solved solve_module(bool parallel, int32_t M, int32_t interp_method = 0) {
  kernel_test::ensure_storage();
  Tree t;
  Node* root = module(t, 24);
  qk::BatchSettings st;
  st.parallel = parallel;
  st.max_threads = M;
  st.interp_method = interp_method;
  EXPECT_TRUE(t.solve(root, st));
  Solved s;
  for (Node* c : root->children) {
    s.V.push_back(c->V);
    s.I.push_back(c->I);
  }
  s.V.push_back(root->V);
  s.I.push_back(root->I);
  return s;
}

}  // namespace

TEST(RunJobs, BitwiseIdenticalOnAnyThreadCount) {
  const int before = omp_get_max_threads();
  for (int32_t method : {0, 1}) {
    const Solved serial = solve_module(false, 0, method);
    ASSERT_GT(serial.V.back().size(), 10u);
    std::size_t union_size = 0;
    for (std::size_t c = 0; c + 1 < serial.V.size(); ++c) union_size += serial.V[c].size();
    ASSERT_LT(serial.V.back().size(), union_size / 2);  // the string was thinned
    for (int32_t M : {1, 2, 3, 16, 0}) {
      const Solved par = solve_module(true, M, method);
      EXPECT_EQ(par.V, serial.V) << "M " << M;
      EXPECT_EQ(par.I, serial.I) << "M " << M;
    }
  }
  // The process-wide thread count is never touched.
  EXPECT_EQ(omp_get_max_threads(), before);
}

namespace {

// A raw group job over the given views.
struct RawJob {
  std::vector<double> V, I;
  int32_t len = -1;
  uint8_t ea[2], lim[2];
  double slope[2];
  qk::IVJob job;
  RawJob(int32_t connection, const qk::CurveView* views, int32_t n, int32_t cap, int32_t mnp)
      : V(cap), I(cap) {
    job.connection = connection;
    job.type_number = qk::TYPE_GROUP;
    job.n_children = n;
    job.children_views = views;
    job.abs_max_num_points = cap;
    job.max_num_points = mnp;
    kernel_test::connect_outputs(job, V, I, len, ea, slope, lim);
  }
};

qk::CurveView view_of(const std::vector<double>& V, const std::vector<double>& I) {
  qk::CurveView v;
  v.V = V.data();
  v.I = I.data();
  v.len = static_cast<int32_t>(V.size());
  v.type_number = qk::TYPE_GROUP;
  v.extrapolation_allowed[0] = v.extrapolation_allowed[1] = 1;
  return v;
}

// A bent 400-point curve from -0.5 V: a current of -1 A rising exponentially, which
// thinning to a few points changes.
struct BentCurve {
  std::vector<double> V, I;
  BentCurve() : V(400), I(400) {
    for (int i = 0; i < 400; ++i) {
      V[i] = -0.5 + i * 0.003;
      I[i] = -1.0 + std::exp(V[i] / 0.05) * 1e-5;
    }
  }
};

}  // namespace

TEST(RunJobs, FailedJobFailsTheBatchAndNothingIsThinned) {
  // Job 0: a bent 400-point curve that would be thinned to 10; job 1 cannot produce a point.
  const BentCurve curve;
  const qk::CurveView bent = view_of(curve.V, curve.I);
  std::vector<double> sv = {0.0}, si = {-0.03};
  qk::CurveView source = view_of(sv, si);
  source.has_I_domain_limit[0] = source.has_I_domain_limit[1] = 1;
  for (bool parallel : {false, true}) {
    RawJob a(qk::CONNECTION_PARALLEL, &bent, 1, 400, 10);
    RawJob b(qk::CONNECTION_SERIES, &source, 1, 1, 10);
    qk::IVJob jobs[2] = {a.job, b.job};
    qk::BatchSettings st;
    st.parallel = parallel;
    st.max_threads = 2;
    EXPECT_EQ(qk::run_jobs(2, jobs, st), qk::RunJobsResult::empty_curve);
    EXPECT_EQ(a.len, 400);
    EXPECT_EQ(b.len, 0);
    // Alone, job 0 is thinned.
    qk::IVJob alone[1] = {a.job};
    EXPECT_EQ(qk::run_jobs(1, alone, st), qk::RunJobsResult::ok);
    EXPECT_LT(a.len, 400);
  }
}

TEST(RunJobs, OnlyLargeGroupsAreThinnedAndNeverOnExistingGrids) {
  const BentCurve curve;
  const qk::CurveView bent = view_of(curve.V, curve.I);
  struct Case {
    int32_t mnp;
    bool existing;
    bool thinned;
  };
  for (const Case& c : {Case{10, false, true}, Case{2, false, false}, Case{10, true, false}}) {
    RawJob a(qk::CONNECTION_PARALLEL, &bent, 1, 400, c.mnp);
    a.job.this_view = &bent;
    qk::BatchSettings st;
    st.use_existing_grid = c.existing;
    qk::IVJob jobs[1] = {a.job};
    ASSERT_EQ(qk::run_jobs(1, jobs, st), qk::RunJobsResult::ok);
    EXPECT_EQ(a.len < 400, c.thinned) << c.mnp << " " << c.existing;
  }
}

TEST(RunJobs, EmptyBatchAndMissingRecords) {
  qk::BatchSettings st;
  EXPECT_EQ(qk::run_jobs(0, nullptr, st), qk::RunJobsResult::ok);
  EXPECT_EQ(qk::run_jobs(3, nullptr, st), qk::RunJobsResult::empty_curve);
  qk::IVJob job;  // no output slice at all
  EXPECT_EQ(qk::run_jobs(1, &job, st), qk::RunJobsResult::empty_curve);
}

TEST(OperatingPoints, InterpolationEndsAndFormulas) {
  kernel_test::ensure_storage();
  const double rV[] = {-0.00025, 0.00025}, rI[] = {-0.001, 0.001};
  const double X5[] = {0, 1, 2, 3, 4}, Y5[] = {0, 10, 15, 17, 18};
  const double X1[] = {0.0}, Y1[] = {-0.035};
  // Zero-length end segments (a diode's two cut-off points seen from its current).
  const double Xz[] = {0, 0, 1, 2, 2}, Yz[] = {-11, -10.1, 0.5, 0.6, 0.9};
  const double Xz2[] = {1, 1}, Yz2[] = {3, 4};
  double row[qk::PARAMS_LEN] = {1e-12, 1.0, kVT, 0.0, 0.2, 0, 0, 0};
  double si[qk::PARAMS_LEN] = {1e15, 1.0, kVT, 0.018, 0.2, 9.65e9, 0.0, 0};
  struct Entry {
    const double *X, *Y;
    int32_t k;
    double x;
    int32_t type;
    const double* row;
    double want;
  };
  const double diode_at_09 = qk::diode_current(0.9, 1e-12, 1.0, kVT, 0.0, false);
  const double si_at_05 = qk::intrinsic_si_current_at(0.5, 9.65e9, kVT, 1e15, false, 0.018, 1.0);
  const std::vector<Entry> entries = {
      {rV, rI, 2, 0.3, qk::TYPE_RESISTOR, nullptr, 1.2},  // the line through the two points
      {X5, Y5, 5, 2.0, -1, nullptr, 15.0},                // exactly on a point
      {X5, Y5, 5, 2.5, -1, nullptr, 16.0},
      {X5, Y5, 5, -1.0, -1, nullptr, -10.0},              // first segment continued
      {X5, Y5, 5, 6.0, -1, nullptr, 20.0},                // last segment continued
      {X1, Y1, 1, 0.7, qk::TYPE_CURRENT_SOURCE, nullptr, -0.035},
      {rV, rI, 2, 0.9, qk::TYPE_FORWARD_DIODE, row, diode_at_09},  // formula beyond the curve
      {X5, Y5, 5, 2.5, -1, row, 16.0},                   // current known: interpolated
      {X5, Y5, 5, 0.5, qk::TYPE_INTRINSIC_SI, si, si_at_05},
      {Xz, Yz, 5, -0.5, -1, nullptr, -11.0 + 10.6 * -0.5},
      {Xz, Yz, 5, 0.0, -1, nullptr, -11.0},
      {Xz, Yz, 5, 3.0, -1, nullptr, 0.9 + 0.1},
      {Xz2, Yz2, 2, 5.0, -1, nullptr, 3.0},
  };
  const int32_t n = static_cast<int32_t>(entries.size()) + 1;
  std::vector<const double*> xs, ys;
  std::vector<int32_t> counts, types;
  std::vector<double> queries, rows(n * qk::PARAMS_LEN, 0.0), results(n, -999.0);
  std::vector<double*> outs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    xs.push_back(e.X);
    ys.push_back(e.Y);
    counts.push_back(e.k);
    queries.push_back(e.x);
    types.push_back(e.type);
    if (e.row) std::copy(e.row, e.row + qk::PARAMS_LEN, rows.begin() + i * qk::PARAMS_LEN);
    outs.push_back(&results[i]);
  }
  // An entry without a curve is left unwritten.
  xs.push_back(nullptr);
  ys.push_back(nullptr);
  counts.push_back(0);
  queries.push_back(0.0);
  types.push_back(-1);
  outs.push_back(&results[n - 1]);
  for (bool parallel : {false, true}) {
    std::fill(results.begin(), results.end(), -999.0);
    qk::eval_operating_points(xs.data(), ys.data(), counts.data(), queries.data(), outs.data(), n,
                              parallel, rows.data(), types.data(), 4);
    for (std::size_t i = 0; i < entries.size(); ++i)
      EXPECT_DOUBLE_EQ(results[i], entries[i].want) << "entry " << i;
    EXPECT_EQ(results[n - 1], -999.0);
  }
}

// With the curve's end data, an operating point beyond an end follows the end slope where the
// end may be extended and does not exist where it may not (NaN), save within a rounding margin.
TEST(OperatingPoints, BeyondTheEndsAlongTheEndSlopes) {
  const double V[] = {-1.0, 0.0, 1.0}, I[] = {-2.0, -1.0, 3.0};
  qk::CurveEndRule open;
  open.extrapolation_allowed[0] = open.extrapolation_allowed[1] = true;
  open.dI_dV[0] = 0.5;
  open.dI_dV[1] = 8.0;
  qk::CurveEndRule closed;  // neither end may be extended
  qk::CurveEndRule flat = open;
  flat.dI_dV[0] = 0.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const qk::CurveEndRule* ends;
    bool by_voltage;
    double x, want;
  };
  const Case cases[] = {
      {&open, true, 0.5, 1.0},            // inside: the segment's line
      {&open, true, -5.0, -2.0 - 2.0},    // low end: slope 0.5, not the first segment's 1
      {&open, true, 3.0, 3.0 + 16.0},     // high end: slope 8, not the last segment's 4
      {&open, false, -4.0, -1.0 - 4.0},   // currents: voltage = end + (I - end) / slope
      {&open, false, 7.0, 1.0 + 0.5},
      {&flat, false, -4.0, nan},          // a flat end carries no other current
      {&flat, true, -5.0, -2.0},          // but holds its current at any lower voltage
      {&closed, true, 1.5, nan},
      {&closed, false, -2.5, nan},
      {&closed, true, 1.0 + 1e-12, 3.0},  // within the rounding margin: the end value
      {&closed, false, -2.0 - 1e-12, -1.0},
  };
  for (const Case& c : cases) {
    const double got = c.by_voltage ? qk::operating_point_on_curve(V, I, 3, c.x, true, *c.ends)
                                    : qk::operating_point_on_curve(I, V, 3, c.x, false, *c.ends);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.x << " " << got;
    else
      EXPECT_DOUBLE_EQ(got, c.want) << c.x;
  }
  // The batch applies the same rule when it is given the ends.
  const double* xs[] = {V, I};
  const double* ys[] = {I, V};
  const int32_t counts[] = {3, 3}, types[] = {qk::TYPE_GROUP, -1}, known[] = {1, 0};
  const double queries[] = {3.0, -4.0};
  double results[2] = {0, 0};
  double* outs[] = {&results[0], &results[1]};
  const qk::CurveEndRule ends[] = {open, flat};
  qk::eval_operating_points(xs, ys, counts, queries, outs, 2, false, nullptr, types, 0, ends, known);
  EXPECT_DOUBLE_EQ(results[0], 19.0);
  EXPECT_TRUE(std::isnan(results[1]));
}
