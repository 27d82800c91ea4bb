// A small circuit tree for driving the kernel the way the curve binding does: jobs are built
// level by level from plain nodes, run through run_jobs, and the curves copied back.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "Quarnel/kernel/batch_driver.hpp"
#include "Quarnel/kernel/iv_job.hpp"

namespace kernel_test {

namespace qk = quarnel::kernel;

struct Node {
  int32_t type = 0;
  int32_t connection = qk::CONNECTION_ELEMENT;
  double row[qk::PARAMS_LEN] = {};  // element parameter row
  double area = 1.0;
  int32_t max_num_points = -1;
  std::vector<Node*> children;
  Node* pc_diode = nullptr;  // cells only: first photon-coupling diode (solved below the cell)
  // Results.
  std::vector<double> V, I;
  // These three pairs are copied from the job's outputs and passed on in the parent's view of this
  // node. A run on an existing grid leaves them as they were.
  uint8_t ea[2] = {1, 1};
  double slope[2] = {0.0, 0.0};
  uint8_t lim[2] = {0, 0};
};

// Owns the nodes it builds. Each one is a separate allocation, so the pointers handed out stay
// valid as more nodes are added, until the Tree is destroyed.
class Tree {
 public:
  Node* current_source(double IL) {
    Node* n = add(qk::TYPE_CURRENT_SOURCE);
    n->row[qk::row::IL] = IL;
    return n;
  }
  Node* resistor(double cond) {
    Node* n = add(qk::TYPE_RESISTOR);
    n->row[qk::row::COND] = cond;
    return n;
  }
  // Both directions fill the same row and differ only in type. max_I also decides how many output
  // points run_batch reserves.
  Node* diode(double I0, double n_ideality, double VT, double V_shift = 0.0, double max_I = 0.2,
              bool reverse = false) {
    Node* n = add(reverse ? qk::TYPE_REVERSE_DIODE : qk::TYPE_FORWARD_DIODE);
    n->row[qk::row::I0] = I0;
    n->row[qk::row::N] = n_ideality;
    n->row[qk::row::VT] = VT;
    n->row[qk::row::V_SHIFT] = V_shift;
    n->row[qk::row::MAX_I] = max_I;
    return n;
  }
  Node* intrinsic(double N, double VT, double W, double ni, bool n_type, double max_I = 0.2) {
    Node* n = add(qk::TYPE_INTRINSIC_SI);
    n->row[qk::row::BASE_DOPING] = N;
    n->row[1] = 1.0;
    n->row[qk::row::SI_VT] = VT;
    n->row[qk::row::BASE_THICKNESS] = W;
    n->row[qk::row::SI_MAX_I] = max_I;
    n->row[qk::row::NI] = ni;
    n->row[qk::row::N_TYPE] = n_type ? 1.0 : 0.0;
    return n;
  }
  // Builds cells too, through type; run_batch passes area on only for TYPE_CELL and gives other
  // jobs 1.0.
  Node* group(bool parallel, std::vector<Node*> children, int32_t type = qk::TYPE_GROUP,
              double area = 1.0) {
    Node* n = add(type);
    n->connection = parallel ? qk::CONNECTION_PARALLEL : qk::CONNECTION_SERIES;
    n->children = std::move(children);
    n->area = area;
    return n;
  }

  // Solves every node below and including root, bottom-up, one batch per tree level.
  // Returns false when a batch fails.
  bool solve(Node* root, const qk::BatchSettings& base) {
    std::vector<std::vector<Node*>> levels;
    collect(root, levels);
    // Levels run in ascending height, because a batch takes views of its children's V and I, which
    // must be filled by then. The first failure stops the walk and leaves the higher levels
    // unsolved.
    for (auto& batch : levels)
      if (!run_batch(batch, base)) return false;
    return true;
  }

  // Runs one batch as the curve binding does.
  bool run_batch(const std::vector<Node*>& batch, const qk::BatchSettings& base) {
    const std::size_t n = batch.size();
    std::size_t total_children = 0;
    for (Node* c : batch) total_children += c->children.size();
    // These vectors get their full size here and must not grow later: the jobs keep raw pointers
    // into them.
    std::vector<qk::IVJob> jobs(n);
    std::vector<double> params(n * qk::PARAMS_LEN, 0.0);
    std::vector<qk::CurveView> views(total_children), pc_views(total_children), this_views(n);
    std::vector<int32_t> caps(n);
    // The two flags are worked out again from this batch, so their values in base have no effect.
    qk::BatchSettings st = base;
    st.has_any_intrinsic_diode = false;
    st.has_any_photon_coupling = false;
    int64_t sum = 0;
    int32_t largest = 0;
    // Index of the current job's first child view. Views lie back to back: jobs with 3 and 2
    // children use views 0 to 2 and 3 to 4.
    std::size_t off = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Node* c = batch[i];
      qk::IVJob& j = jobs[i];
      j.type_number = c->type;
      j.connection = c->connection;
      j.area = c->type == qk::TYPE_CELL ? c->area : 1.0;
      j.max_num_points = c->max_num_points;
      std::copy(c->row, c->row + qk::PARAMS_LEN, params.begin() + i * qk::PARAMS_LEN);
      j.params = params.data() + i * qk::PARAMS_LEN;
      if (c->type == qk::TYPE_INTRINSIC_SI) st.has_any_intrinsic_diode = true;
      j.n_children = static_cast<int32_t>(c->children.size());
      int64_t child_len = 0;
      // Grows by one for each child cell with a photon-coupling diode and scales the output room:
      // two such cells and 200 child points reserve 3 * 200 = 600.
      int32_t multiplier = 1;
      bool all_elements = true;
      for (std::size_t k = 0; k < c->children.size(); ++k) {
        Node* ch = c->children[k];
        qk::CurveView& v = views[off + k];
        v.V = ch->V.data();
        v.I = ch->I.data();
        v.len = static_cast<int32_t>(ch->V.size());
        for (int e = 0; e < 2; ++e) {
          v.extrapolation_allowed[e] = ch->ea[e];
          v.extrapolation_dI_dV[e] = ch->slope[e];
          v.has_I_domain_limit[e] = ch->lim[e];
        }
        v.type_number = ch->type;
        if (ch->type == qk::TYPE_FORWARD_DIODE || ch->type == qk::TYPE_REVERSE_DIODE) {
          for (int s = 0; s < 4; ++s) v.params[s] = ch->row[s];
        } else if (ch->type == qk::TYPE_INTRINSIC_SI) {
          v.params[0] = ch->row[qk::row::BASE_DOPING];
          v.params[1] = ch->row[qk::row::SI_VT];
          v.params[2] = ch->row[qk::row::BASE_THICKNESS];
          v.params[3] = ch->row[qk::row::NI];
          v.params[4] = ch->row[qk::row::N_TYPE];
          // Set for a child as well, so a group with an intrinsic diode below it raises the flag
          // although its own type is different.
          st.has_any_intrinsic_diode = true;
        }
        if (ch->type >= qk::TYPE_GROUP) all_elements = false;
        child_len += v.len;
        if (ch->type == qk::TYPE_CELL && ch->pc_diode != nullptr) {
          qk::CurveView& p = pc_views[off + k];
          // An unsolved or empty diode leaves this view's curve at its defaults, but the cell
          // still counts as coupled and still passes its area.
          if (!ch->pc_diode->V.empty()) {
            p.V = ch->pc_diode->V.data();
            p.I = ch->pc_diode->I.data();
            p.len = static_cast<int32_t>(ch->pc_diode->V.size());
          }
          p.area = ch->area;
          ++multiplier;
        }
      }
      if (j.n_children > 0) {
        j.children_views = views.data() + off;
        j.pc_children_views = pc_views.data() + off;
      }
      j.has_pc_children = multiplier > 1 ? 1 : 0;
      if (j.has_pc_children) st.has_any_photon_coupling = true;
      j.all_children_are_elements = all_elements ? 1 : 0;
      off += c->children.size();
      int32_t cap = 0;
      if (c->type == qk::TYPE_CURRENT_SOURCE) {
        cap = 1;
      } else if (c->type == qk::TYPE_RESISTOR) {
        cap = 2;
      } else if (c->type <= qk::TYPE_INTRINSIC_SI) {
        // At least 100 points per 0.2 of current, rounded up by adding 0.999999 before the cast
        // truncates. With max_num_points -1 and a maximum of 0.2 this is 500 * 0.2 + 6.999999, so
        // 106.
        const double mnp = std::max<double>(c->max_num_points, 100);
        cap = static_cast<int32_t>(mnp / 0.2 * c->row[qk::row::MAX_I] + 6.0 + 0.999999);
      } else {
        cap = static_cast<int32_t>(multiplier * child_len);
      }
      // The node's present curve serves as input grid and its length replaces the cap. Output goes
      // to separate buffers, so the view stays intact during the run.
      if (st.use_existing_grid) {
        this_views[i].V = c->V.data();
        this_views[i].I = c->I.data();
        this_views[i].len = static_cast<int32_t>(c->V.size());
        j.this_view = &this_views[i];
        cap = this_views[i].len;
      }
      j.abs_max_num_points = cap;
      caps[i] = cap;
      sum += cap;
      largest = std::max(largest, cap);
    }
    std::vector<double> big_V(static_cast<std::size_t>(sum)), big_I(static_cast<std::size_t>(sum));
    std::vector<int32_t> out_len(n, -7);
    std::vector<uint8_t> ea(2 * n), lim(2 * n);
    std::vector<double> slope(2 * n);
    std::size_t pos = 0;
    // Output pointers can be set only now, since the buffers' size depends on every job's cap.
    for (std::size_t i = 0; i < n; ++i) {
      jobs[i].out_V = big_V.data() + pos;
      jobs[i].out_I = big_I.data() + pos;
      jobs[i].out_len = &out_len[i];
      jobs[i].out_extrapolation_allowed = &ea[2 * i];
      jobs[i].out_extrapolation_dI_dV = &slope[2 * i];
      jobs[i].out_has_I_domain_limit = &lim[2 * i];
      pos += static_cast<std::size_t>(caps[i]);
    }
    st.largest_abs_max_num_points = largest;
    last_result = qk::run_jobs(static_cast<int32_t>(n), jobs.data(), st);
    // On failure the nodes keep the results they had before.
    if (last_result != qk::RunJobsResult::ok) return false;
    pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Node* c = batch[i];
      const std::size_t len = static_cast<std::size_t>(out_len[i]);
      c->V.assign(big_V.begin() + pos, big_V.begin() + pos + len);
      c->I.assign(big_I.begin() + pos, big_I.begin() + pos + len);
      if (!st.use_existing_grid) {
        for (int e = 0; e < 2; ++e) {
          c->ea[e] = ea[2 * i + e];
          c->slope[e] = slope[2 * i + e];
          c->lim[e] = lim[2 * i + e];
        }
      }
      // Advances by the reserved cap, not the length written: caps of 1, 2 and 106 put the curves
      // at 0, 1 and 3.
      pos += static_cast<std::size_t>(caps[i]);
    }
    return true;
  }

  qk::RunJobsResult last_result = qk::RunJobsResult::ok;

 private:
  Node* add(int32_t type) {
    nodes_.push_back(std::make_unique<Node>());
    nodes_.back()->type = type;
    return nodes_.back().get();
  }
  // Groups nodes by height (elements 0), so every batch's children are solved before it.
  static int height(Node* n, std::vector<std::vector<Node*>>& levels, std::vector<Node*>& seen) {
    int h = 0;
    for (Node* c : n->children) h = std::max(h, height(c, levels, seen) + 1);
    // The coupling diode counts as a child for the height, which places it in an earlier batch
    // than its cell.
    if (n->pc_diode != nullptr) h = std::max(h, height(n->pc_diode, levels, seen) + 1);
    // A node reached by several paths, such as a shared child, is listed once and so solved once.
    if (std::find(seen.begin(), seen.end(), n) == seen.end()) {
      seen.push_back(n);
      if (levels.size() <= static_cast<std::size_t>(h)) levels.resize(h + 1);
      levels[h].push_back(n);
    }
    return h;
  }
  static void collect(Node* root, std::vector<std::vector<Node*>>& levels) {
    std::vector<Node*> seen;
    height(root, levels, seen);
  }
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace kernel_test
