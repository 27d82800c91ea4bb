// The parameter row a circuit element keeps for the kernel binding: it is the row the named
// parameter operations give, and a field changed by any path of the object model (set_attr as
// statements use it, the field map itself, a class attribute) is what the next build sees.
#include <cstring>

#include "solver_fixture.hpp"

namespace solver_test {
namespace {

using core::Value;
using quarnel::ComponentPtr;

class ParamRow : public SolverTest {};

struct Circuit {
  std::shared_ptr<quarnel::CurrentSource> source = quarnel::IL(Value(0.04));
  std::shared_ptr<quarnel::ForwardDiode> diode;
  std::shared_ptr<quarnel::Resistor> shunt = quarnel::Resistor::create(Value(1e-3));
  quarnel::GroupPtr root;

  explicit Circuit(double I0 = 1e-12, double n = 1.0) {
    diode = quarnel::D(Value(I0), Value(n));
    root = quarnel::parallel(std::vector<ComponentPtr>{source, diode, shunt});
  }
  // A rebuild as a caller does it: curves dropped, built again.
  const quarnel::IVCurve& build() {
    root->null_all_IV();
    root->build_IV();
    return *root->IV();
  }
};

bool same_curve(const quarnel::IVCurve& a, const quarnel::IVCurve& b) {
  return a.size() == b.size() && std::memcmp(a.V.data(), b.V.data(), a.size() * sizeof(double)) == 0 &&
         std::memcmp(a.I.data(), b.I.data(), a.size() * sizeof(double)) == 0;
}

bool same_params(const quarnel::SolverParams& a, const quarnel::SolverParams& b) {
  return a.type == b.type && a.max_I == b.max_I && a.max_num_points == b.max_num_points &&
         std::memcmp(a.row, b.row, sizeof a.row) == 0;
}

}  // namespace

TEST_F(ParamRow, KeptRowIsTheRowOfTheNamedParameters) {
  Circuit c;
  c.build();
  for (const ComponentPtr& e : std::vector<ComponentPtr>{c.source, c.diode, c.shunt}) {
    const quarnel::SolverParams* kept = e->solver_cached_params();
    ASSERT_NE(kept, nullptr);
    quarnel::SolverParams fresh;
    ASSERT_TRUE(e->read_solver_params(fresh));
    EXPECT_TRUE(same_params(*kept, fresh));
  }
  // A second build from the kept rows gives the same curve.
  const quarnel::IVCurve first = *c.root->IV();
  EXPECT_TRUE(same_curve(first, c.build()));
}

TEST_F(ParamRow, SetAttrChangeIsSeenByTheNextBuild) {
  Circuit c(1e-12), expected(1e-10);
  const quarnel::IVCurve before = c.build();
  ASSERT_NE(c.diode->solver_cached_params(), nullptr);
  // As a statement `diode.I0 = 1e-10` writes it: through the object model, no setter.
  c.diode->set_attr("I0", Value(1e-10));
  EXPECT_EQ(c.diode->solver_cached_params(), nullptr);
  const quarnel::IVCurve after = c.build();
  EXPECT_FALSE(same_curve(before, after));
  EXPECT_TRUE(same_curve(after, expected.build()));
  EXPECT_EQ(c.diode->solver_cached_params()->row[quarnel::kernel::row::I0], 1e-10);
}

TEST_F(ParamRow, FieldMapChangeIsSeenByTheNextBuild) {
  Circuit c(1e-12, 1.0), expected(1e-12, 2.0);
  const quarnel::IVCurve before = c.build();
  c.diode->fields().set("n", Value(2.0));
  const quarnel::IVCurve after = c.build();
  EXPECT_FALSE(same_curve(before, after));
  EXPECT_TRUE(same_curve(after, expected.build()));

  // A write through a mutable pointer the map hands out.
  Circuit d(1e-12, 1.0);
  d.build();
  *d.shunt->fields().find("cond") = Value(2e-3);
  Circuit e;
  e.shunt->set_attr("cond", Value(2e-3));
  EXPECT_TRUE(same_curve(d.build(), e.build()));
}

TEST_F(ParamRow, ClassAttributeChangeIsSeenByTheNextBuild) {
  // max_I held by the class, not by the diode.
  Circuit c;
  c.diode->fields().erase("max_I");
  ASSERT_FALSE(c.diode->holds("max_I"));
  c.build();
  const quarnel::SolverParams kept = *c.diode->solver_cached_params();
  Value& cls_max_I = quarnel::Diode::static_class().class_attributes["max_I"];
  const Value saved = cls_max_I;
  cls_max_I = Value(kept.row[quarnel::kernel::row::MAX_I] * 10.0);
  c.build();
  const quarnel::SolverParams now = *c.diode->solver_cached_params();
  quarnel::Diode::static_class().class_attributes.set("max_I", saved);
  EXPECT_EQ(now.row[quarnel::kernel::row::MAX_I], kept.row[quarnel::kernel::row::MAX_I] * 10.0);
}

}  // namespace solver_test
