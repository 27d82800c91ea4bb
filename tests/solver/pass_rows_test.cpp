// Element rows kept for one pass: a parent batch that takes its children's parameters from the
// rows of their own jobs gets exactly the curves it gets by reading the children again, and
// nothing is kept once the pass ends.
#include <cstring>

#include "Quarnel/tarvik_wrapper/tarvik_bindings.hpp"
#include "solver_fixture.hpp"

namespace solver_test {
namespace {

using quarnel::tarvik::CurvePassScope;
using quarnel::tarvik::RunJobsOptions;
using quarnel::tarvik::run_multiple_jobs;
using Status = quarnel::kernel::IVJobStatus;
using Batch = std::vector<quarnel::SolverNode*>;

class PassRows : public SolverTest {};

struct Tree {
  Node::Ptr d1 = Node::diode(1e-12, 1.0);
  Node::Ptr d2 = Node::diode(3e-9, 2.0, 0.02569257912108585, 0.1);
  Node::Ptr bypass = Node::diode(1e-9, 1.0, 0.02569257912108585, 0.0, 0.2, true);
  Node::Ptr shunt = Node::resistor(1e-3);
  Node::Ptr source = Node::source(0.04);
  Node::Ptr group = Node::group("parallel", {source, d1, d2, shunt, bypass});

  Batch elements() const { return {source.get(), d1.get(), d2.get(), shunt.get(), bypass.get()}; }
};

bool same_curve(const quarnel::IVCurve& a, const quarnel::IVCurve& b) {
  return a.size() == b.size() && std::memcmp(a.V.data(), b.V.data(), a.size() * sizeof(double)) == 0 &&
         std::memcmp(a.I.data(), b.I.data(), a.size() * sizeof(double)) == 0;
}

RunJobsOptions plain() {
  RunJobsOptions o;
  o.super_dense = 0;
  return o;
}

}  // namespace

TEST_F(PassRows, ParentsWithinAPassGetTheCurvesOfAFreshRead) {
  Tree fresh, kept;
  ASSERT_EQ(run_multiple_jobs(fresh.elements(), plain()), Status::done);
  ASSERT_EQ(run_multiple_jobs(Batch{fresh.group.get()}, plain()), Status::done);
  {
    const CurvePassScope pass;
    ASSERT_EQ(run_multiple_jobs(kept.elements(), plain()), Status::done);
    ASSERT_EQ(run_multiple_jobs(Batch{kept.group.get()}, plain()), Status::done);
  }
  ASSERT_TRUE(fresh.group->curves[0] && kept.group->curves[0]);
  EXPECT_TRUE(same_curve(*fresh.group->curves[0], *kept.group->curves[0]));
  EXPECT_GT(kept.group->curves[0]->size(), 100u);
}

TEST_F(PassRows, NothingIsKeptAfterThePass) {
  Tree t;
  {
    const CurvePassScope pass;
    ASSERT_EQ(run_multiple_jobs(t.elements(), plain()), Status::done);
  }
  // A parameter changed after the pass is what the parent's batch sees.
  t.d1->params["I0"] = 1e-10;
  ASSERT_EQ(run_multiple_jobs(Batch{t.group.get()}, plain()), Status::done);

  Tree u;
  u.d1->params["I0"] = 1e-10;
  ASSERT_EQ(run_multiple_jobs(u.elements(), plain()), Status::done);
  // The parent of u reads its children's rows while the elements' curves stay those of t.
  for (auto [from, to] : {std::pair{t.source, u.source}, {t.d1, u.d1}, {t.d2, u.d2}, {t.shunt, u.shunt},
                          {t.bypass, u.bypass}}) {
    to->curves[0] = from->curves[0];
    to->ends = from->ends;
  }
  ASSERT_EQ(run_multiple_jobs(Batch{u.group.get()}, plain()), Status::done);
  EXPECT_TRUE(same_curve(*t.group->curves[0], *u.group->curves[0]));
}

TEST_F(PassRows, ScopesNest) {
  Tree fresh, kept;
  ASSERT_EQ(run_multiple_jobs(fresh.elements(), plain()), Status::done);
  ASSERT_EQ(run_multiple_jobs(Batch{fresh.group.get()}, plain()), Status::done);
  {
    const CurvePassScope outer;
    ASSERT_EQ(run_multiple_jobs(kept.elements(), plain()), Status::done);
    { const CurvePassScope inner; }  // an inner scope closing leaves the outer pass working
    ASSERT_EQ(run_multiple_jobs(Batch{kept.group.get()}, plain()), Status::done);
  }
  EXPECT_TRUE(same_curve(*fresh.group->curves[0], *kept.group->curves[0]));
}

}  // namespace solver_test
