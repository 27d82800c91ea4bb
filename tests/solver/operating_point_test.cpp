// Operating points beyond the sampled curve: continued along the end slopes where an end may
// be extended, reached by widening the diodes where it may not, and refused where no such
// point exists. The exact values come from tests/data/solver/make_operating_point_fixtures.py
// (the example two-diode cell solved by bisection).
#include <fstream>
#include <sstream>

#include "solver_fixture.hpp"

namespace solver_test {
namespace {

using namespace quarnel;
using brannoc::IV_Job_Heap;

// The cell of examples/data/two_diode_cell.json.
std::shared_ptr<CircuitGroup> example_cell() {
  auto g = std::dynamic_pointer_cast<CircuitGroup>(
      series({parallel({IL(0.04), D(1e-12, 1), D(1e-8, 2), R(1000)}), R(0.01)}));
  EXPECT_NE(g, nullptr);
  return g;
}

struct ExactPoint {
  bool by_voltage;
  double given, V, I;
};

std::vector<ExactPoint> exact_points() {
  std::ifstream in(kDataDir + "/operating_points.csv");
  EXPECT_TRUE(in.good());
  std::vector<ExactPoint> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind, given, V, I;
    std::getline(row, kind, ',');
    std::getline(row, given, ',');
    std::getline(row, V, ',');
    std::getline(row, I, ',');
    out.push_back({kind == "V", std::stod(given), std::stod(V), std::stod(I)});
  }
  EXPECT_EQ(out.size(), 10u);
  return out;
}

IV_Job_Heap& heap_of(CircuitComponent& c) {
  auto* h = dynamic_cast<IV_Job_Heap*>(c.job_heap_ptr().get());
  EXPECT_NE(h, nullptr);
  return *h;
}

// Below the curve (reverse bias beyond the grid), inside it and above it (forward currents
// beyond the diodes' grids): the recursive path and the heap's top-down batches both give the
// exact circuit's point, and the parts below the cell follow Kirchhoff's laws.
TEST_F(SolverTest, OperatingPointsBeyondTheCurveMatchTheExactCircuit) {
  for (const ExactPoint& p : exact_points()) {
    SCOPED_TRACE((p.by_voltage ? "V = " : "I = ") + std::to_string(p.given));
    auto cell = example_cell();
    cell->build_IV();
    const std::optional<double> V = p.by_voltage ? std::optional(p.given) : std::nullopt;
    const std::optional<double> I = p.by_voltage ? std::nullopt : std::optional(p.given);
    cell->set_operating_point(V, I);
    auto check = [&](const char* path) {
      SCOPED_TRACE(path);
      const OperatingPoint op = *cell->operating_point();
      EXPECT_NEAR(*op.V, p.V, 1e-3 * std::fabs(p.V));
      EXPECT_NEAR(*op.I, p.I, 1e-3 * std::max(std::fabs(p.I), 1e-3));
      // The junction carries the cell's current; the series resistor takes the rest of V.
      const auto kids = cell->children();
      const OperatingPoint junction = *kids[0]->operating_point();
      const OperatingPoint rs = *kids[1]->operating_point();
      EXPECT_DOUBLE_EQ(*junction.I, *op.I);
      EXPECT_NEAR(*junction.V + *rs.V, *op.V, 1e-9 * std::max(1.0, std::fabs(*op.V)));
    };
    check("recursive");
    // The range guard has widened the diodes where the point needed it; the heap's batches
    // now read the same curve.
    heap_of(*cell).set_operating_point(V, I);
    check("top-down batches");
  }
}

// A parallel group of a source and a diode delivers at most the source's current plus the
// diode's saturation current: its low end is flat, so a larger reverse current has no
// operating point. Every path says so, naming the point and the curve's range.
TEST_F(SolverTest, OperatingPointsWithoutASolutionFailNamingThePointAndTheRange) {
  auto group = std::dynamic_pointer_cast<CircuitGroup>(parallel({IL(0.04), D(1e-12, 1)}));
  ASSERT_NE(group, nullptr);
  group->build_IV();
  auto expect_refused = [](auto&& call, const std::string& who) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("I = -0.5"), std::string::npos) << m;
      EXPECT_NE(m.find(who), std::string::npos) << m;
      EXPECT_NE(m.find("currents -0.04"), std::string::npos) << m;
      EXPECT_NE(m.find("low end cannot be extended"), std::string::npos) << m;
    }
  };
  expect_refused([&] { group->set_operating_point(std::nullopt, -0.5); }, "the CircuitGroup");
  expect_refused([&] { heap_of(*group).set_operating_point(std::nullopt, -0.5); }, "a kind 5 component");
  // A voltage below the curve is fine there: the source's current and the diode's flat end.
  group->set_operating_point(-40.0, std::nullopt);
  EXPECT_NEAR(*group->operating_point()->I, -0.04, 1e-11);

  // An element alone: a resistor's line goes on, a diode's current beyond its grid does not.
  const ComponentPtr r = R(2.0), d = D(1e-12, 1);
  for (const ComponentPtr& e : {r, d}) e->build_IV();
  r->set_operating_point(std::nullopt, 3.0);
  EXPECT_DOUBLE_EQ(*r->operating_point()->V, 6.0);
  EXPECT_THROW(d->set_operating_point(std::nullopt, 5.0), core::ValueError);
}

}  // namespace
}  // namespace solver_test
