// Flattening and batching of the job heap, on trees of test nodes (no kernel runs).
#include <sstream>

#include "solver_fixture.hpp"

namespace solver_test {
namespace {

using quarnel::brannoc::IV_Job_Heap;
using Strings = std::vector<std::string>;

// root (series: A, B), A (parallel: a1, a2), B (parallel: b1, b2), resistor leaves.
struct SmallTree {
  Node::Ptr a1 = Node::resistor(1, "a1"), a2 = Node::resistor(1, "a2");
  Node::Ptr b1 = Node::resistor(1, "b1"), b2 = Node::resistor(1, "b2");
  // Members are initialized in declaration order, so the leaves must stay above the groups that
  // take them, and the root must come last.
  Node::Ptr A = Node::group("parallel", {a1, a2}, "A");
  Node::Ptr B = Node::group("parallel", {b1, b2}, "B");
  Node::Ptr root = Node::group("series", {A, B}, "root");
  void solve_all() {
    // One point per node is enough for the heap to treat it as solved.
    for (const auto& n : {a1, a2, b1, b2, A, B, root}) n->set_points({0.0}, {0.0});
  }
};

// Collects the names of each batch, empty ones included, until the cursor reaches the end of the
// pass: 0 going forward, the number of components going backward. The guard ends the loop after
// 100 batches if the cursor stops moving.
std::vector<Strings> drain(IV_Job_Heap& heap, bool forward, bool refine_mode = false) {
  std::vector<Strings> out;
  for (int guard = 0; guard < 100; ++guard) {
    if (forward ? heap.job_cursor() <= 0 : heap.job_cursor() >= heap.num_components()) break;
    out.push_back(names(heap.get_runnable_brannoc(forward, refine_mode)));
  }
  return out;
}

TEST(HeapBatching, BreadthFirstOrderAndBatchesInBothDirections) {
  SmallTree t;
  IV_Job_Heap heap(*t.root);
  Strings order;
  for (const auto& c : heap.components) order.push_back(static_cast<Node&>(*c).name);
  EXPECT_EQ(order, (Strings{"root", "A", "B", "a1", "a2", "b1", "b2"}));
  // Each entry is the position of a node's first child: A's children start at 3 and B's at 5,
  // while -1 marks a node without children.
  EXPECT_EQ(heap.first_child_index(), (std::vector<std::int32_t>{1, 3, 5, -1, -1, -1, -1}));
  EXPECT_EQ(heap.job_cursor(), 7);
  Strings timer_keys;
  for (const auto& [key, seconds] : heap.timers) timer_keys.push_back(key);
  // The expected order is not alphabetical, so a sorted map would fail here.
  EXPECT_EQ(timer_keys, (Strings{"build", "IV", "refine", "bounds"}));

  // The forward pass runs from the last index down to the root, so names come out reversed and
  // children precede their parents. No curve is set between the calls, so the next batch does not
  // depend on the previous one being solved.
  EXPECT_EQ(drain(heap, true),
            (std::vector<Strings>{{"b2", "b1", "a2", "a1"}, {"B", "A"}, {"root"}}));
  EXPECT_TRUE(heap.get_runnable_brannoc(true).empty());
  EXPECT_EQ(heap.job_cursor(), 0);

  // Moves the cursor to the root's end, which the backward pass needs to hand out parents before
  // their children.
  heap.reset(false);
  EXPECT_EQ(drain(heap, false),
            (std::vector<Strings>{{"root"}, {"A", "B"}, {"a1", "a2", "b1", "b2"}}));
}

TEST(HeapBatching, SolvedTreeGivesEmptyBatchesExceptGroupsInRefineMode) {
  SmallTree t;
  t.solve_all();
  IV_Job_Heap heap(*t.root);
  for (const auto& batch : drain(heap, true)) EXPECT_TRUE(batch.empty());
  // Empty batches still advance the cursor; without this check the loop above would also pass if
  // no batch were drawn.
  EXPECT_EQ(heap.job_cursor(), 0);

  heap.reset(true);
  // Refine mode hands out solved groups again but skips solved elements, hence the empty first
  // batch.
  EXPECT_EQ(drain(heap, true, true), (std::vector<Strings>{{}, {"B", "A"}, {"root"}}));
}

TEST(HeapBatching, SecondBuildAppendsTheChildrenAgain) {
  SmallTree t;
  IV_Job_Heap heap(*t.root);
  heap.build();
  // The constructor has already built 7 entries. The second walk appends A and B at 7 and 8, the
  // four leaves at 9 to 12, then the leaves once more for the appended A and B at 13 to 16, giving
  // 17.
  EXPECT_EQ(heap.num_components(), 17);
  EXPECT_EQ(heap.components.size(), 17u);
  EXPECT_EQ(heap.first_child_index()[7], 13);  // the appended copy of A
  EXPECT_EQ(heap.first_child_index()[8], 15);  // and of B
  EXPECT_EQ(heap.first_child_index()[0], 1);
}

TEST(HeapBatching, SingleElementRoot) {
  auto r = Node::resistor(2, "r");
  IV_Job_Heap heap(*r);
  EXPECT_EQ(heap.components.size(), 1u);
  EXPECT_EQ(names(heap.get_runnable_brannoc()), (Strings{"r"}));

  // A kind -1 root gets its curve from the heap and never reaches a batch.
  auto e = Node::element(-1, "e");
  e->cond = 3.0;
  IV_Job_Heap heap2(*e);
  EXPECT_TRUE(heap2.get_runnable_brannoc().empty());
  ASSERT_TRUE(e->curves[0]);
  EXPECT_EQ(e->curves[0]->V.to_vector(), (std::vector<double>{-1.0, 0.0, 1.0}));
  EXPECT_EQ(e->curves[0]->I.to_vector(), (std::vector<double>{-3.0, 0.0, 3.0}));
}

TEST(HeapBatching, EmptyGroupIsBatchedLikeAnElement) {
  auto empty = Node::group("series", {}, "empty");
  auto r = Node::resistor(1, "r");
  auto root = Node::group("parallel", {empty, r}, "root");
  IV_Job_Heap heap(*root);
  EXPECT_EQ(heap.first_child_index()[1], -1);
  EXPECT_EQ(drain(heap, true), (std::vector<Strings>{{"r", "empty"}, {"root"}}));
  empty->set_points({0.0}, {0.0});
  r->set_points({0.0}, {0.0});
  heap.reset(true);
  // Once solved, the childless group is skipped even in refine mode, unlike a group with children.
  EXPECT_EQ(drain(heap, true, true), (std::vector<Strings>{{}, {"root"}}));
}

TEST(HeapBatching, KindMinusOneElementsTakeOperatingPointsFromTheirParent) {
  struct Case {
    std::string connection;
    int parent_type;
    std::optional<double> area;
    std::optional<double> V, I;  // expected operating point given
  };
  // Series children share the current and parallel children the voltage; the other side stays
  // unset. Area divides only the current of the type 6 series parent: -4.0 / 2.0 = -2.0.
  const std::vector<Case> cases = {
      {"series", 6, 2.0, std::nullopt, -2.0},  // a cell: the current per unit area
      {"series", 5, std::nullopt, std::nullopt, -4.0},
      {"parallel", 6, 2.0, 0.6, std::nullopt},
  };
  for (const Case& c : cases) {
    auto e = Node::element(-1, "e");
    auto r = Node::resistor(1, "r");
    auto parent = Node::group(c.connection, {e, r}, "p", c.parent_type);
    parent->area = c.area;
    IV_Job_Heap heap(*parent);
    heap.reset(false);
    parent->op = quarnel::OperatingPoint{0.6, -4.0};
    EXPECT_EQ(names(heap.get_runnable_brannoc(false)), (Strings{"p"}));
    // The element e is left out of the batch, yet by now it has received its operating point,
    // exactly once.
    EXPECT_EQ(names(heap.get_runnable_brannoc(false)), (Strings{"r"}));
    ASSERT_EQ(e->ops_given.size(), 1u) << c.connection;
    EXPECT_EQ(e->ops_given[0].first, c.V);
    EXPECT_EQ(e->ops_given[0].second, c.I);
  }
}

class HeapPasses : public SolverTest {};

TEST_F(HeapPasses, ProgressDisplayOnlyAboveOneHundredThousandEntries) {
  // The root counts as an entry too, so the two rounds sit on either side of the limit: 100000
  // stays silent and 100001 reports.
  for (int extra : {0, 1}) {
    // A solved root with 99999 + extra solved children: 100000 + extra entries.
    std::vector<Node::Ptr> kids;
    for (int i = 0; i < 99999 + extra; ++i) {
      kids.push_back(Node::resistor(1));
      // With everything solved, the pass only walks the tree and has no curve to compute.
      kids.back()->set_points({0.0}, {0.0});
    }
    auto root = Node::group("parallel", kids, "root");
    root->set_points({0.0}, {0.0});
    IV_Job_Heap heap(*root);
    std::ostringstream out;
    heap.progress_stream = &out;
    EXPECT_TRUE(heap.run_IV());
    if (extra == 0) {
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_NE(out.str().find("Processing the circuit hierarchy: "), std::string::npos);
      EXPECT_NE(out.str().find("100001/100001"), std::string::npos) << out.str();
    }
  }
}

}  // namespace
}  // namespace solver_test
