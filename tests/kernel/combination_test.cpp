// Series and parallel combination: grids, windows, end data, methods, existing grids, photon
// coupling and the cell area.
#include "Quarnel/kernel/combination.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel_harness.hpp"
#include "test_support.hpp"

namespace qk = quarnel::kernel;
using kernel_test::Node;
using kernel_test::Tree;

namespace {

constexpr double kVT = 0.025693;

// A curve that a child hands to its group, kept alive with its view.
struct Child {
  // view holds raw pointers into V and I, so these vectors must not be resized after construction,
  // and a copied Child would still point at the source's buffers.
  std::vector<double> V, I;
  qk::CurveView view;
  // Both ends may be extended by default. End slopes and range limits keep the defaults of
  // CurveView until slopes() or limits() sets them.
  Child(std::vector<double> v, std::vector<double> i, int32_t type = qk::TYPE_GROUP)
      : V(std::move(v)), I(std::move(i)) {
    view.V = V.data();
    view.I = I.data();
    view.len = static_cast<int32_t>(V.size());
    view.type_number = type;
    view.extrapolation_allowed[0] = view.extrapolation_allowed[1] = 1;
  }
  // The setters return *this so that they can be chained. They must run before a Group is built
  // from the child, because Group copies the view and misses later changes.
  Child& slopes(double lo, double hi) {
    view.extrapolation_dI_dV[0] = lo;
    view.extrapolation_dI_dV[1] = hi;
    return *this;
  }
  Child& limits(bool lo, bool hi) {
    view.has_I_domain_limit[0] = lo;
    view.has_I_domain_limit[1] = hi;
    return *this;
  }
  // The arguments are the inverse of the stored flags: true for an end clears its
  // extrapolation_allowed entry.
  Child& no_extrapolation(bool lo, bool hi) {
    view.extrapolation_allowed[0] = !lo;
    view.extrapolation_allowed[1] = !hi;
    return *this;
  }
};

// One group job over the given children, with its own output slice and scratch.
struct Group {
  // Copies of the children's views. The job points into this vector, so it has to be filled before
  // data() is taken, and the points behind the views still belong to the Child objects, which must
  // outlive run().
  std::vector<qk::CurveView> views;
  std::vector<double> V, I;
  // The starting values -1, 9 and -9 are not results that the tests expect, so an output the
  // kernel fails to write shows up as a failed check rather than as a plausible zero.
  int32_t len = -1;
  uint8_t ea[2] = {9, 9}, lim[2] = {9, 9};
  double slope[2] = {-9, -9};
  qk::IVJob job;
  // A cap of 0 means the sum of the children's point counts, which is enough for the union of
  // their grids. Tests in which the kernel adds points of its own, by refinement or coupling, pass
  // a larger cap.
  Group(int32_t connection, const std::vector<Child*>& children, int32_t cap = 0) {
    int32_t total = 0;
    for (Child* c : children) {
      views.push_back(c->view);
      total += c->view.len;
    }
    if (cap == 0) cap = total;
    V.assign(cap, 0.0);
    I.assign(cap, 0.0);
    job.connection = connection;
    job.type_number = qk::TYPE_GROUP;
    job.n_children = static_cast<int32_t>(views.size());
    job.children_views = views.empty() ? nullptr : views.data();
    job.abs_max_num_points = cap;
    kernel_test::connect_outputs(job, V, I, len, ea, slope, lim);
  }
  void run(const qk::NodeSettings& st = {}) {
    // At least one element, so that the scratch pointers come from a non-empty buffer even when
    // the slice has no room.
    const int32_t cap = std::max(job.abs_max_num_points, 1);
    // One block cut into seven stripes of cap doubles: stripes 0 to 2 serve the intrinsic scratch
    // and 3 to 6 the coupling scratch. With cap 9 the coupling part starts at element 27.
    std::vector<double> s(7 * static_cast<std::size_t>(cap));
    std::vector<qk::MergeRun> heap(views.size() + 1);
    qk::NodeScratch sc;
    sc.intrinsic = {s.data(), s.data() + cap, s.data() + 2 * cap, cap};
    sc.coupling = {s.data() + 3 * cap, s.data() + 4 * cap, s.data() + 5 * cap, s.data() + 6 * cap,
                   cap};
    sc.heap = heap.data();
    sc.heap_size = static_cast<int32_t>(heap.size());
    qk::build_node_curve(job, st, sc);
  }
  // The slice can be longer than the curve, for instance after grid points were merged, so it is
  // trimmed to len. A len still at -1 gives an empty vector.
  std::vector<double> curve_V() const { return {V.begin(), V.begin() + std::max(len, 0)}; }
  std::vector<double> curve_I() const { return {I.begin(), I.begin() + std::max(len, 0)}; }
};

// With v_of_i the axes are swapped, so the two end slopes are then dV/dI, the reciprocal of what
// Child::slopes() takes: a child with slope 2.0 is checked here with 0.5.
std::vector<double> interp_at(const Child& c, bool v_of_i, const std::vector<double>& q,
                              int32_t method, double sl, double sr) {
  std::vector<double> out(q.size(), 0.0);
  if (v_of_i)
    qk::interp_curve(c.I.data(), c.V.data(), c.view.len, q.data(), static_cast<int32_t>(q.size()),
                     out.data(), false, method, sl, sr);
  else
    qk::interp_curve(c.V.data(), c.I.data(), c.view.len, q.data(), static_cast<int32_t>(q.size()),
                     out.data(), false, method, sl, sr);
  return out;
}

}  // namespace

TEST(SeriesGroup, UnionOfCurrentsAndSummedVoltages) {
  Child cell({-1.0, 0.0, 0.4, 0.6, 0.7}, {-0.04, -0.039, -0.035, -0.01, 0.05});
  Child res({-0.0005, 0.0005}, {-0.001, 0.001});
  res.slopes(2.0, 2.0);
  Group g(qk::CONNECTION_SERIES, {&cell, &res});
  g.run();
  std::vector<double> want_I = cell.I;
  want_I.insert(want_I.end(), res.I.begin(), res.I.end());
  std::sort(want_I.begin(), want_I.end());
  ASSERT_EQ(g.curve_I(), want_I);
  // The 1.0 slopes have no effect for cell, whose currents already span the whole union from -0.04
  // to 0.05. The resistor does need its 0.5: at 0.05 it gives 0.0005 + 0.5 * 0.049 = 0.025 V.
  const auto vc = interp_at(cell, true, want_I, 0, 1.0, 1.0);
  const auto vr = interp_at(res, true, want_I, 0, 0.5, 0.5);
  for (std::size_t i = 0; i < want_I.size(); ++i) EXPECT_DOUBLE_EQ(g.V[i], vc[i] + vr[i]);
  // Nothing forbids extrapolation or limits the range: both ends stay open.
  EXPECT_EQ(g.ea[0] + g.ea[1], 2);
  EXPECT_EQ(g.lim[0] + g.lim[1], 0);
}

TEST(SeriesGroup, EndSlopesCombineAsSeriesConductances) {
  struct Case {
    double a, b, want;
  };
  // Two slopes of 2 give 1 / (1/2 + 1/2) = 1. A zero slope is left out of the sum of reciprocals
  // instead of forcing the result to zero, so 0 and 5 give 5 in either order.
  for (const Case& c : {Case{2, 2, 1}, Case{0, 5, 5}, Case{5, 0, 0}}) {
    Child x({-1, 1}, {-1, 1}), y({-1, 1}, {-2, 2});
    x.slopes(c.a, c.a);
    y.slopes(c.b, c.b);
    Group g(qk::CONNECTION_SERIES, {&x, &y});
    g.run();
    ASSERT_GT(g.len, 0);
    EXPECT_DOUBLE_EQ(g.slope[0], c.want);
    EXPECT_DOUBLE_EQ(g.slope[1], c.want);
  }
}

TEST(SeriesGroup, CurrentWindowFromChildrenLimits) {
  // A child that may not be extended above its last current caps the grid there.
  Child diode({-1, 0, 0.5, 0.6}, {-1e-9, 0, 0.01, 0.2});
  // The window is closed below by the limit at -1e-9 and above by the ban on extension past 0.2,
  // so both points of wide lie outside it.
  diode.no_extrapolation(false, true).limits(true, false);
  Child wide({-1, 1}, {-1, 1});
  Group g(qk::CONNECTION_SERIES, {&diode, &wide});
  g.run();
  ASSERT_GT(g.len, 0);
  EXPECT_EQ(g.I[0], -1e-9);  // the lower limit removes -1
  EXPECT_EQ(g.I[g.len - 1], 0.2);  // 1 lies beyond the capped range
  EXPECT_EQ(g.ea[1], 0);
  EXPECT_EQ(g.lim[0], 1);

  // A current source alone in series closes the range: no points.
  Child source({0.0}, {-0.03});
  // Both limits sit at the source's single current, -0.03, which leaves a range of zero width.
  source.limits(true, true);
  Group s(qk::CONNECTION_SERIES, {&source, &wide});
  s.run();
  EXPECT_EQ(s.len, 0);
}

TEST(GroupWithoutChildren, YieldsNoPoints) {
  for (int32_t conn : {qk::CONNECTION_SERIES, qk::CONNECTION_PARALLEL}) {
    // The explicit cap of 4 matters: the result must be empty because there are no children, not
    // because the slice has no room.
    Group g(conn, {}, 4);
    g.run();
    EXPECT_EQ(g.len, 0);
  }
}

TEST(ParallelGroup, SourceDiodesAndResistorEndData) {
  Tree t;
  Node* p = t.group(true, {t.current_source(0.04), t.diode(1e-12, 1, kVT), t.diode(1e-8, 2, kVT),
                           t.resistor(0.01)});
  ASSERT_TRUE(t.solve(p, {}));
  // At the low end the diodes and the source are flat, so the resistor's conductance is all that
  // remains. At the high end the diodes' last segments add to it.
  EXPECT_DOUBLE_EQ(p->slope[0], 0.01);
  EXPECT_GT(p->slope[1], 0.01);
  EXPECT_EQ(p->lim[0] + p->lim[1], 0);  // the resistor is unlimited
  EXPECT_EQ(p->ea[0], 1);
  EXPECT_EQ(p->ea[1], 0);  // the diodes stop at their top
  EXPECT_EQ(p->V.back(), p->children[1]->V.back());
  // Diode children are evaluated from their formulas at every grid voltage.
  for (std::size_t i = 0; i < p->V.size(); ++i) {
    const double v = p->V[i];
    const double want = -0.04 + qk::diode_current(v, 1e-12, 1, kVT, 0, false) +
                        qk::diode_current(v, 1e-8, 2, kVT, 0, false) + 0.01 * v;
    // The relative part covers rounding in large currents. The absolute 1e-15 is needed where the
    // source and diode terms nearly cancel and want is close to zero.
    EXPECT_NEAR(p->I[i], want, 1e-15 + 1e-14 * std::fabs(want));
  }
}

TEST(ParallelGroup, GridVoltagesCloserThanOneNanovoltMerge) {
  struct Case {
    std::vector<double> a, b;
    std::vector<double> want;
  };
  // A gap of 5e-10 merges and the lower voltage survives, so 1.0 stays and 1.0 + 5e-10 goes. A gap
  // of 2e-9 keeps both points, and the grid has five points instead of three.
  const std::vector<Case> cases = {
      {{0.0, 1.0, 2.0}, {1.0 + 5e-10, 2.0 + 5e-10}, {0.0, 1.0, 2.0}},
      {{0.0, 1.0, 2.0}, {1.0 + 2e-9, 2.0 + 2e-9}, {0.0, 1.0, 1.0 + 2e-9, 2.0, 2.0 + 2e-9}},
  };
  for (const Case& c : cases) {
    Child x(c.a, c.a), y(c.b, c.b);
    Group g(qk::CONNECTION_PARALLEL, {&x, &y});
    g.run();
    EXPECT_EQ(g.curve_V(), c.want);
  }
}

TEST(Groups, BoundMethodsSwapSidesInParallel) {
  Child convex({0, 1, 2, 4}, {0, 1, 4, 16});
  Child probe({0.5, 1.5, 3.0}, {0.5, 1.5, 3.0});
  for (int32_t method : {2, 3}) {
    qk::NodeSettings st;
    st.interp_method = method;
    Group par(qk::CONNECTION_PARALLEL, {&convex, &probe});
    par.run(st);
    const auto grid = par.curve_V();
    const auto want_c = interp_at(convex, false, grid, method == 2 ? 3 : 2, 0, 0);
    // The probe covers 0.5 to 3 while the grid runs from 0 to 4, so its ends are extended. With
    // the child's slopes left unset, the expected values use slope 0 for I(V) here and 1.0 for
    // V(I) in the series half.
    const auto want_p = interp_at(probe, false, grid, method == 2 ? 3 : 2, 0, 0);
    for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_DOUBLE_EQ(par.I[i], want_c[i] + want_p[i]);

    Group ser(qk::CONNECTION_SERIES, {&convex, &probe});
    ser.run(st);
    const auto cur = ser.curve_I();
    const auto vc = interp_at(convex, true, cur, method, 1.0, 1.0);
    const auto vp = interp_at(probe, true, cur, method, 1.0, 1.0);
    for (std::size_t i = 0; i < cur.size(); ++i) EXPECT_DOUBLE_EQ(ser.V[i], vc[i] + vp[i]);
  }
  // The two methods really differ on this curve.
  Group a(qk::CONNECTION_PARALLEL, {&convex, &probe}), b(qk::CONNECTION_PARALLEL, {&convex, &probe});
  qk::NodeSettings s2, s3;
  s2.interp_method = 2;
  s3.interp_method = 3;
  a.run(s2);
  b.run(s3);
  EXPECT_NE(a.curve_I(), b.curve_I());
}

TEST(Groups, ExistingGridKeepsPointsAndStartingEndData) {
  Child x({-1, 0, 1}, {-2, 0, 2}), y({-1, 1}, {-1, 1});
  // These flags would close both ends if the children's end data were combined. The checks below
  // expect open ends and zero slopes, which shows that the existing-grid path skips that step.
  x.no_extrapolation(true, true).limits(true, true);
  for (int32_t conn : {qk::CONNECTION_SERIES, qk::CONNECTION_PARALLEL}) {
    Child present({-0.5, 0.25, 0.75}, {-0.3, 0.1, 0.6});
    Group g(conn, {&x, &y}, 3);
    g.job.this_view = &present.view;
    qk::NodeSettings st;
    st.use_existing_grid = true;
    g.run(st);
    ASSERT_EQ(g.len, 3);
    // The present curve supplies the shared axis of the connection, current in series and voltage
    // in parallel. The other axis is computed anew from the children.
    if (conn == qk::CONNECTION_SERIES)
      EXPECT_EQ(g.curve_I(), present.I);
    else
      EXPECT_EQ(g.curve_V(), present.V);
    EXPECT_EQ(g.ea[0] + g.ea[1], 2);
    EXPECT_EQ(g.lim[0] + g.lim[1], 0);
    EXPECT_EQ(g.slope[0], 0.0);
    EXPECT_EQ(g.slope[1], 0.0);
    // A present curve larger than the slice is refused rather than overrun.
    Group small(conn, {&x, &y}, 2);
    small.job.this_view = &present.view;
    small.run(st);
    EXPECT_EQ(small.len, 0);
  }
}

TEST(ParallelGroup, RefinementPointsJoinTheGridAroundTheOperatingPoint) {
  Child r1({-0.001, 0.001}, {-0.002, 0.002}, qk::TYPE_RESISTOR), r2({-0.0005, 0.0005}, {-1, 1}, qk::TYPE_RESISTOR);
  Group g(qk::CONNECTION_PARALLEL, {&r1, &r2}, 4 + 5);
  g.job.all_children_are_elements = 1;
  g.job.refinement_points = 5;
  g.job.operating_point_V = 0.3;
  g.job.bottom_up_operating_point_V = 0.31;
  g.job.normalized_operating_point_V = 2.0;
  qk::NodeSettings st;
  st.refine_mode = true;
  st.refine_v_half_width = 0.005;
  g.run(st);
  ASSERT_EQ(g.len, 9);
  // The half width is scaled by the normalized voltage: 0.005 * 2.0 = 0.01. The window runs from
  // 0.29 to 0.32, and its five points are 0.0075 apart.
  const double lo = 0.3 - 0.01, hi = 0.31 + 0.01;
  const auto V = g.curve_V();
  for (int k = 0; k < 5; ++k) {
    // std::find compares exactly, so this expression must round the same way as the kernel's own.
    const double want = lo + k * (hi - lo) / 4;
    EXPECT_NE(std::find(V.begin(), V.end(), want), V.end()) << k;
  }
}

// A cell of area A gives A times the curve of the same cell per unit area.
TEST(CellArea, ScalesCurrentsAndSlopes) {
  for (bool parallel_cell : {false, true}) {
    auto build = [&](Tree& t, int32_t type, double area) -> Node* {
      std::vector<Node*> parts = {t.current_source(0.04), t.diode(1e-12, 1, kVT), t.resistor(1e-3)};
      if (parallel_cell) return t.group(true, parts, type, area);
      return t.group(false, {t.group(true, parts), t.resistor(2.0)}, type, area);
    };
    Tree a, b;
    Node* per_area = build(a, qk::TYPE_GROUP, 1.0);
    Node* cell = build(b, qk::TYPE_CELL, 156.25);
    ASSERT_TRUE(a.solve(per_area, {}));
    ASSERT_TRUE(b.solve(cell, {}));
    ASSERT_EQ(per_area->V, cell->V);
    ASSERT_EQ(per_area->I.size(), cell->I.size());
    // There is no tolerance, so the area has to enter as one multiplication of the finished
    // values. Scaling the separate terms earlier could round differently.
    for (std::size_t i = 0; i < cell->I.size(); ++i) EXPECT_EQ(cell->I[i], per_area->I[i] * 156.25);
    EXPECT_EQ(cell->slope[0], per_area->slope[0] * 156.25);
    EXPECT_EQ(cell->slope[1], per_area->slope[1] * 156.25);
  }
}

// Two cells in series, the second with a photon-coupling diode that carries no current: the
// coupling changes nothing.
TEST(PhotonCoupling, DiodeWithoutCurrentChangesNothing) {
  // The extra diode is present in both trees, so their element grids agree and the pc_diode link
  // is the sole difference between them.
  auto tandem = [](Tree& t, bool couple) {
    auto cell = [&](double IL, Node** pc) {
      Node* d = t.diode(0.0, 1, kVT);  // I0 = 0: never any current
      Node* p = t.group(true, {t.current_source(IL), t.diode(1e-12, 1, kVT), t.resistor(1e-3), d});
      Node* c = t.group(false, {p, t.resistor(2.0)}, qk::TYPE_CELL, 1.0);
      *pc = d;
      return c;
    };
    Node *pc1 = nullptr, *pc2 = nullptr;
    Node* top = cell(0.02, &pc1);
    Node* bottom = cell(0.021, &pc2);
    if (couple) bottom->pc_diode = pc2;
    return t.group(false, {top, bottom});
  };
  Tree a, b;
  Node* plain = tandem(a, false);
  Node* coupled = tandem(b, true);
  ASSERT_TRUE(a.solve(plain, {}));
  ASSERT_TRUE(b.solve(coupled, {}));
  // Guards against the two comparisons below passing on empty curves.
  ASSERT_GT(plain->V.size(), 10u);
  EXPECT_EQ(plain->V, coupled->V);
  EXPECT_EQ(plain->I, coupled->I);
}

// A coupling diode that carries current shifts the upper sub-cell's current.
TEST(PhotonCoupling, CoupledCurrentShiftsTheUpperSubCell) {
  Child top({-1, 0, 0.5, 0.6}, {-0.02, -0.0199, -0.015, 0.05});
  Child bottom({-1, 0, 0.5, 0.6}, {-0.021, -0.0209, -0.016, 0.05});
  Child pc_diode({-1, 0, 1}, {0.001, 0.001, 0.001});  // constant 1 mA/cm2 emitted
  qk::CurveView pc[2];
  // Entries are indexed like the children: slot 1 belongs to bottom, and slot 0 stays a default
  // view because top has no coupling diode.
  pc[1] = pc_diode.view;
  // The area multiplies the emitted current: 2.0 * 0.001 gives the 0.002 added to the top cell's
  // current below.
  pc[1].area = 2.0;
  // The children have eight points together. The larger cap leaves room for those of the second
  // pass, such as -0.017, where the top cell reaches its own point at -0.015.
  Group g(qk::CONNECTION_SERIES, {&top, &bottom}, 16);
  g.job.pc_children_views = pc;
  g.job.has_pc_children = 1;
  g.run();
  ASSERT_GT(g.len, 0);
  // Every grid current I: V = V_top(I + 2 mA) + V_bottom(I).
  const auto I = g.curve_I();
  std::vector<double> shifted(I);
  for (double& v : shifted) v += 0.002;
  // The shift can lead past the top cell's last point: a grid current of 0.05 reads it at 0.052,
  // where the slope of 1.0 gives 0.6 + 0.002 = 0.602 V.
  const auto vt = interp_at(top, true, shifted, 0, 1.0, 1.0);
  const auto vb = interp_at(bottom, true, I, 0, 1.0, 1.0);
  for (std::size_t i = 0; i < I.size(); ++i) EXPECT_DOUBLE_EQ(g.V[i], vb[i] + vt[i]);
  // The second pass added the currents where the top cell's own points fall.
  EXPECT_NE(std::find(I.begin(), I.end(), -0.015 - 0.002), I.end());
}
