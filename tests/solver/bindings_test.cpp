// The kernel bindings: copy-in of a batch, capacities and shared output buffers,
// refine-mode operating points, statuses, and the operating-point batch.
#include <limits>

#include "Quarnel/tarvik_wrapper/tarvik_bindings.hpp"
#include "solver_fixture.hpp"

namespace solver_test {
namespace {

using quarnel::tarvik::RunJobsOptions;
using quarnel::tarvik::run_multiple_jobs;
using quarnel::tarvik::run_multiple_operating_points;
using Status = quarnel::kernel::IVJobStatus;
using Batch = std::vector<quarnel::SolverNode*>;

class Bindings : public SolverTest {};

// A 50-point curve on [-1, 1] of a resistor of conductance g.
void give_line(Node& n, double g, int points = 50) {
  std::vector<double> V, I;
  for (int k = 0; k < points; ++k) {
    V.push_back(-1.0 + 2.0 * k / (points - 1));
    I.push_back(g * V.back());
  }
  n.set_points(V, I);
}

std::size_t offset_of(const Node& n) { return n.curves[0]->V.offset(); }

TEST_F(Bindings, ElementCapacitiesLaySlicesOfOneSharedBuffer) {
  RunJobsOptions plain;
  plain.super_dense = 0;
  auto src = Node::source(0.04);
  auto res = Node::resistor(2.0);
  auto d_default = Node::diode(1e-12, 1.0, 0.0257, 0.0, std::nullopt);  // max_I none: 0.2
  auto d_50 = Node::diode(1e-12, 1.0);
  d_50->max_num_points = 50;  // reserves as if 100
  auto d_400 = Node::diode(1e-12, 1.0, 0.0257, 0.0, 1.0);
  d_400->max_num_points = 400;
  auto last = Node::resistor(1.0);
  Batch batch{src.get(), res.get(), d_default.get(), d_50.get(), d_400.get(), last.get()};
  ASSERT_EQ(run_multiple_jobs(batch, plain), Status::done);
  // Capacities 1, 2, 106, 106, 400 / 0.2 x 1.0 + 6 = 2006.
  const std::vector<std::size_t> expected{0, 1, 3, 109, 215, 2221};
  for (std::size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(offset_of(*static_cast<Node*>(batch[i])), expected[i]) << i;
  for (auto* n : batch)
    EXPECT_EQ(static_cast<Node*>(n)->curves[0]->V.buffer(), src->curves[0]->V.buffer());
  EXPECT_EQ(src->curves[0]->V.to_vector(), (std::vector<double>{0.0}));
  EXPECT_EQ(src->curves[0]->I.to_vector(), (std::vector<double>{-0.04}));

  // Super-dense: every element gets that many points, so a diode reserves it + 6.
  auto d = Node::diode(1e-12, 1.0);
  auto r = Node::resistor(1.0);
  RunJobsOptions dense;
  dense.super_dense = 10000;
  ASSERT_EQ(run_multiple_jobs(Batch{d.get(), r.get()}, dense), Status::done);
  EXPECT_EQ(offset_of(*r), 10006u);
  EXPECT_GT(d->curves[0]->size(), 1000u);
}

TEST_F(Bindings, GroupCapacityAndExistingGrid) {
  std::vector<Node::Ptr> kids;
  for (int k = 0; k < 3; ++k) {
    kids.push_back(Node::resistor(1.0));
    give_line(*kids.back(), 1.0);
  }
  auto g = Node::group("series", kids);
  auto after = Node::resistor(1.0);
  RunJobsOptions opts;
  opts.super_dense = 0;
  ASSERT_EQ(run_multiple_jobs(Batch{g.get(), after.get()}, opts), Status::done);
  EXPECT_EQ(offset_of(*after), 150u);  // the sum of the children's lengths

  // With the existing grid every job reserves its present length; the ends stay.
  g->set_points({-3.0, 0.0, 3.0}, {-1.0, 0.0, 1.0});
  g->ends.extrapolation_dI_dV = {7.0, 8.0};
  opts.use_existing_grid = true;
  ASSERT_EQ(run_multiple_jobs(Batch{g.get(), after.get()}, opts), Status::done);
  EXPECT_EQ(g->curves[0]->V.to_vector(), (std::vector<double>{-3.0, 0.0, 3.0}));
  EXPECT_NEAR(g->curves[0]->I[0], -1.0, 1e-12);  // three 1-ohm resistors in series
  EXPECT_EQ(offset_of(*after), 3u);
  EXPECT_EQ(g->ends.extrapolation_dI_dV, (std::array<double, 2>{7.0, 8.0}));
}

TEST_F(Bindings, RefineModeOperatingPointsSeenFromTheChildren) {
  struct Case {
    std::string connection;
    int type;
    double area;
    std::pair<double, double> bu, no;
  };
  const double V1 = 0.3, I1 = -1.0, V2 = 0.5, I2 = -3.0, A = 4.0;
  const std::vector<Case> cases = {
      {"parallel", 5, 1.0, {(V1 + V2) / 2, I1 + I2}, {1.0, 2.0}},
      {"series", 5, 1.0, {V1 + V2, (I1 + I2) / 2}, {2.0, 1.0}},
      {"series", 6, A, {V1 + V2, (I1 + I2) / 2 * A}, {2.0, 1.0}},
  };
  for (const Case& c : cases) {
    auto e1 = Node::resistor(1.0), e2 = Node::resistor(1.0);
    give_line(*e1, 1.0);
    give_line(*e2, 1.0);
    e1->op = quarnel::OperatingPoint{V1, I1};
    e2->op = quarnel::OperatingPoint{V2, I2};
    auto g = Node::group(c.connection, {e1, e2}, "g", c.type);
    g->area = c.area;
    g->op = quarnel::OperatingPoint{0.4, -2.0};
    RunJobsOptions opts;
    opts.refine_mode = true;
    opts.super_dense = 0;
    ASSERT_EQ(run_multiple_jobs(Batch{g.get()}, opts), Status::done) << c.connection;
    ASSERT_TRUE(g->bu && g->no);
    EXPECT_DOUBLE_EQ(g->bu->first, c.bu.first) << c.connection << c.type;
    EXPECT_DOUBLE_EQ(g->bu->second, c.bu.second) << c.connection << c.type;
    EXPECT_EQ(*g->no, c.no) << c.connection << c.type;
  }

  // A group child without a bottom-up point adds nothing but still counts.
  auto e = Node::resistor(1.0);
  give_line(*e, 1.0);
  e->op = quarnel::OperatingPoint{0.2, -1.0};
  auto sub = Node::group("series", {Node::resistor(1.0)});
  give_line(*sub, 1.0);
  auto g = Node::group("parallel", {e, sub});
  g->op = quarnel::OperatingPoint{0.2, -1.0};
  RunJobsOptions opts;
  opts.refine_mode = true;
  ASSERT_EQ(run_multiple_jobs(Batch{g.get()}, opts), Status::done);
  EXPECT_DOUBLE_EQ(g->bu->first, 0.1);
  EXPECT_DOUBLE_EQ(g->bu->second, -1.0);

  // Refine mode on a job without children: a division error.
  auto lone = Node::resistor(1.0);
  lone->op = quarnel::OperatingPoint{0.1, 0.1};
  try {
    run_multiple_jobs(Batch{lone.get()}, opts);
    ADD_FAILURE() << "no error";
  } catch (const core::ZeroDivisionError& err) {
    EXPECT_STREQ(err.what(), "float division");
  }
}

TEST_F(Bindings, NonFiniteParameterStopsTheBatchBeforeTheKernel) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto r1 = Node::resistor(1.0), r2 = Node::resistor(2.0);
    auto d = Node::diode(bad, 1.0);
    EXPECT_EQ(run_multiple_jobs(Batch{r1.get(), r2.get(), d.get()}), Status::non_finite_parameter);
    EXPECT_FALSE(r1->curves[0] || r2->curves[0] || d->curves[0]);
  }
  // A diode whose grid has no room for a point: the kernel's empty curve.
  auto squeezed = Node::diode(1e-12, 1.0, 0.0257, 0.0, -0.0139);
  RunJobsOptions plain;
  plain.super_dense = 0;
  EXPECT_EQ(run_multiple_jobs(Batch{squeezed.get()}, plain), Status::empty_curve);
  EXPECT_FALSE(squeezed->curves[0]);
}

TEST_F(Bindings, CapacitiesAreCheckedInsteadOfWrappingAround) {
  // One element whose grid would need more points than a 32-bit count holds.
  auto huge = Node::diode(1e-12, 1.0, 0.0257, 0.0, 1e9);
  EXPECT_THROW(run_multiple_jobs(Batch{huge.get()}), core::ValueError);
  // Each fits, together they do not fit the machine's memory (about 2e9 points each).
  std::vector<Node::Ptr> many;
  Batch batch;
  for (int k = 0; k < 200; ++k) {
    many.push_back(Node::diode(1e-12, 1.0, 0.0257, 0.0, 4.0e6));
    batch.push_back(many.back().get());
  }
  RunJobsOptions opts;
  opts.super_dense = 0;
  EXPECT_THROW(run_multiple_jobs(batch, opts), core::RuntimeError);
  for (auto& n : many) EXPECT_FALSE(n->curves[0]);
}

TEST_F(Bindings, OperatingPointsCompleteTheMissingSide) {
  auto r = Node::resistor(4.0);
  r->set_points({-0.00025, 0.00025}, {-0.001, 0.001});
  auto d = Node::diode(1e-12, 1.0, 0.0257);
  d->set_points({0.0, 0.1}, {0.0, 1.0});  // deliberately coarse: known voltage uses the formula
  auto d_by_I = Node::diode(1e-12, 1.0, 0.0257);
  d_by_I->set_points({0.0, 0.1}, {0.0, 1.0});
  auto src = Node::source(0.04);
  src->set_points({0.0}, {-0.04});
  auto both = Node::resistor(4.0);
  both->set_points({-0.00025, 0.00025}, {-0.001, 0.001});
  // The end data the kernel gives a resistor's and a source's curves: lines of slope cond, 0.
  for (Node* n : {r.get(), both.get(), src.get()})
    n->ends = quarnel::CurveEnds{{true, true}, {n == src.get() ? 0.0 : 4.0, n == src.get() ? 0.0 : 4.0}, {false, false}};

  r->op = quarnel::OperatingPoint{0.3, std::nullopt};
  d->op = quarnel::OperatingPoint{0.6, std::nullopt};
  d_by_I->op = quarnel::OperatingPoint{std::nullopt, 0.5};
  src->op = quarnel::OperatingPoint{0.7, std::nullopt};
  both->op = quarnel::OperatingPoint{0.5, 99.0};
  run_multiple_operating_points(Batch{r.get(), d.get(), d_by_I.get(), src.get(), both.get()});
  EXPECT_NEAR(*r->op->I, 1.2, 1e-12);
  EXPECT_NEAR(*d->op->I, 1e-12 * (std::exp(0.6 / 0.0257) - 1.0), 1e-9 * 1e-12 * std::exp(0.6 / 0.0257));
  EXPECT_NEAR(*d_by_I->op->V, 0.05, 1e-12);  // interpolated, never the formula
  EXPECT_EQ(*src->op->I, -0.04);
  EXPECT_EQ(*both->op->V, 0.5);
  EXPECT_NEAR(*both->op->I, 2.0, 1e-12);

  // Groups hand their share down.
  struct Case {
    std::string connection;
    int type;
    std::optional<double> area;
    quarnel::OperatingPoint child;
  };
  const std::vector<Case> cases = {
      {"series", 5, std::nullopt, {std::nullopt, -2.0}},
      {"series", 6, 4.0, {std::nullopt, -0.5}},
      {"parallel", 6, 4.0, {0.25, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto k1 = Node::resistor(1.0), k2 = Node::resistor(1.0);
    auto g = Node::group(c.connection, {k1, k2}, "g", c.type);
    g->area = c.area;
    g->set_points({0.0, 1.0}, {-2.0, -2.0});
    g->op = quarnel::OperatingPoint{0.25, std::nullopt};
    run_multiple_operating_points(Batch{g.get()});
    EXPECT_DOUBLE_EQ(*g->op->I, -2.0);
    for (auto& k : {k1, k2}) {
      ASSERT_TRUE(k->op);
      EXPECT_EQ(k->op->V, c.child.V);
      if (c.child.I)
        EXPECT_DOUBLE_EQ(*k->op->I, *c.child.I);
      else
        EXPECT_FALSE(k->op->I);
    }
  }

  // Neither side known: refused while the batch is read, nothing written.
  auto ok = Node::resistor(1.0);
  ok->set_points({0.0, 1.0}, {0.0, 1.0});
  ok->op = quarnel::OperatingPoint{0.5, std::nullopt};
  auto bad = Node::resistor(1.0);
  bad->set_points({0.0, 1.0}, {0.0, 1.0});
  bad->op = quarnel::OperatingPoint{};
  EXPECT_THROW(run_multiple_operating_points(Batch{ok.get(), bad.get()}), core::TypeError);
  EXPECT_FALSE(ok->op->I);
}

}  // namespace
}  // namespace solver_test
