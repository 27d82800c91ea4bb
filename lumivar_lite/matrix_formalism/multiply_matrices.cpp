/*
 * Follows light through a stack of bulk layers and interfaces by multiplying per-wavelength
 * matrices onto vectors of power per angle bin, pass after pass, and tabulates what is reflected,
 * transmitted and absorbed. calculate_RAT checks the processed structure, cuts its stored matrices
 * into scenario blocks and wavelength chunks, and runs PassLoop on each chunk: first_interaction
 * seeds the vectors, then pass repeats. Chunks read shared matrices and write to their own
 * ChunkState, so no locks are needed. The threads join after each pass, and the largest remaining
 * power decides for all chunks together whether to go on; the merge functions then rebuild
 * whole-wavelength arrays.
 */
#include "lumivar_lite/matrix_formalism/multiply_matrices.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/matrix_formalism/process_structure.hpp"
#include "lumivar_lite/nd_ops.hpp"
#include "lumivar_lite/threads.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

constexpr double kPi = std::numbers::pi;
using core::Value;

// ------------------------------------------------------------ small dense helpers

std::vector<double> row_sums(const NDArray& v) {
  // The max keeps an array with zero rows from dividing by zero; cols is the product of the
  // remaining axes, so each row is summed over everything behind the first axis.
  const std::size_t rows = v.shape()[0], cols = v.size() / std::max<std::size_t>(rows, 1);
  const auto& d = v.f64();
  std::vector<double> out(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out[r] += d[r * cols + c];
  return out;
}

// The loop runs over the size of a without broadcasting, so b must hold at least as many values,
// in the same layout.
void add_into(NDArray& a, const NDArray& b) {
  auto& x = a.f64();
  const auto& y = b.f64();
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Callers go on to read the result through f64(), so a matrix of another dtype is converted here
// first.
NDArray as_f64(const NDArray& a) { return a.dtype() == core::DType::Float64 ? a : a.astype(core::DType::Float64); }

// Rows [row0, row0 + count) of a COO with a leading (row) axis, as a COO with
// its entries grouped by row in their stored order, rows counted from 0.
COO take_rows(const COO& m, std::size_t row0, std::size_t count) {
  // The paths below index the coordinates without bounds checks, so they are verified once up
  // front.
  m.check_coords();
  // The shortcut needs both the row offsets and Float64 data, because the result must be grouped
  // by row and hold doubles, as it does on the other two paths.
  if (row0 == 0 && !m.shape().empty() && count == m.shape()[0] && !m.first_axis_starts().empty() &&
      m.data().dtype() == core::DType::Float64)
    return m;  // every row, already stored by row
  const std::size_t nnz = m.nnz(), nd = m.ndim();
  // Holds the converted values when the dtype differs; vals then refers into this object, so it
  // has to live as long as vals is read.
  std::optional<NDArray> converted;
  if (m.data().dtype() != core::DType::Float64) converted = as_f64(m.data());
  const auto& vals = converted ? converted->f64() : m.data().f64();
  const std::vector<std::int64_t>& cs = m.coords();
  Shape shape = m.shape();
  shape[0] = count;
  const std::vector<std::size_t>& starts = m.first_axis_starts();
  // The starts hold one offset per row plus a final end, so row0 + count must be a valid index
  // into them. With starts {0, 3, 3, 7}, row0 = 1 and count = 2 the stretch is entries 3 to 6; row
  // 1 is empty, and the entries of row 2 are renumbered to row 1.
  if (!starts.empty() && row0 + count < starts.size()) {
    // Stored by row: the rows wanted are one stretch of the stored values.
    const std::size_t lo = starts[row0], hi = starts[row0 + count];
    std::vector<std::vector<std::int64_t>> coords(nd);
    coords[0].resize(hi - lo);
    for (std::size_t c = lo; c < hi; ++c) coords[0][c - lo] = cs[c] - static_cast<std::int64_t>(row0);
    // Coordinates are stored flat, axis after axis, nnz values each, so axis d begins at d * nnz.
    // Only the row axis is shifted; the others are copied unchanged.
    for (std::size_t d = 1; d < nd; ++d)
      coords[d].assign(cs.begin() + static_cast<std::ptrdiff_t>(d * nnz + lo),
                       cs.begin() + static_cast<std::ptrdiff_t>(d * nnz + hi));
    std::vector<double> out(vals.begin() + static_cast<std::ptrdiff_t>(lo), vals.begin() + static_cast<std::ptrdiff_t>(hi));
    return COO(std::move(coords), NDArray(std::move(out)), shape);
  }
  // Without row offsets the entries are grouped by a counting sort. For entries in rows 2, 0, 2
  // with row0 = 0 and count = 3, the counts {0, 1, 0, 2} sum up to {0, 1, 1, 3}: row 0 occupies
  // slot 0, row 1 nothing, row 2 slots 1 and 2.
  std::vector<std::size_t> start(count + 1, 0);
  for (std::size_t c = 0; c < nnz; ++c) {
    const auto r = static_cast<std::size_t>(cs[c]);
    if (r >= row0 && r < row0 + count) ++start[r - row0 + 1];
  }
  for (std::size_t r = 0; r < count; ++r) start[r + 1] += start[r];
  const std::size_t n = start[count];
  std::vector<std::vector<std::int64_t>> coords(nd, std::vector<std::int64_t>(n));
  std::vector<double> out(n);
  // The next free slot of each row. It advances as entries are placed in stored order, which keeps
  // entries of one row in their original sequence.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t c = 0; c < nnz; ++c) {
    const auto r = static_cast<std::size_t>(cs[c]);
    if (r < row0 || r >= row0 + count) continue;
    const std::size_t p = fill[r - row0]++;
    coords[0][p] = static_cast<std::int64_t>(r - row0);
    for (std::size_t d = 1; d < nd; ++d) coords[d][p] = cs[d * nnz + c];
    out[p] = vals[c];
  }
  return COO(std::move(coords), NDArray(std::move(out)), shape);
}

// The diagonals lie row-major, one row per wavelength, so a range of wavelengths is one contiguous
// copy.
DiagStack take_rows(const DiagStack& m, std::size_t row0, std::size_t count) {
  const NDArray d = as_f64(m.diag());
  const std::size_t cols = d.shape()[1];
  std::vector<double> out(d.f64().begin() + static_cast<std::ptrdiff_t>(row0 * cols),
                          d.f64().begin() + static_cast<std::ptrdiff_t>((row0 + count) * cols));
  return DiagStack(NDArray(std::move(out), Shape{count, cols}));
}

// Unlike the overload for diagonals this one does not convert, so v must already be Float64; the
// caller passes the incident vector, which is built from doubles.
NDArray take_rows(const NDArray& v, std::size_t row0, std::size_t count) {
  const std::size_t cols = v.shape()[1];
  std::vector<double> out(v.f64().begin() + static_cast<std::ptrdiff_t>(row0 * cols),
                          v.f64().begin() + static_cast<std::ptrdiff_t>((row0 + count) * cols));
  return NDArray(std::move(out), Shape{count, cols});
}

// (W x n) times (n x m), skipping the zeros of the left operand.
NDArray dense_product(const NDArray& v, const NDArray& m) {
  const std::size_t W = v.shape()[0], n = v.shape()[1], cols = m.shape()[1];
  const NDArray mm = as_f64(m);
  const auto& a = v.f64();
  const auto& b = mm.f64();
  std::vector<double> out(W * cols, 0.0);
  for (std::size_t w = 0; w < W; ++w)
    for (std::size_t k = 0; k < n; ++k) {
      const double x = a[w * n + k];
      // A single-beam incident vector has few non-zero bins, so this skips most of the inner
      // loops. It also means that a row of m which receives no light cannot affect the result,
      // whatever it holds.
      if (x == 0) continue;
      for (std::size_t c = 0; c < cols; ++c) out[w * cols + c] += x * b[k * cols + c];
    }
  return NDArray(std::move(out), Shape{W, cols});
}

std::string shape_pair(std::size_t a, std::size_t b) { return nd::shape_text(Shape{a, b}); }

// ------------------------------------------------------------ reading the structure

std::vector<std::size_t> index_list(const Structure& SC, const char* name) {
  // An attribute that is None gives an empty list, which calculate_RAT then treats as a structure
  // that has not been processed. Checking the range here lets the later code index the elements
  // with these positions directly.
  const Value v = SC.get_attr(name);
  std::vector<std::size_t> out;
  if (v.is_none()) return out;
  if (!v.is_list()) throw core::ValueError(std::string("the structure's ") + name + " must be a list");
  for (const Value& x : v.as_list()->items) {
    const std::int64_t i = x.as_int();
    if (i < 0 || static_cast<std::size_t>(i) >= SC.size())
      throw core::ValueError(std::string("the structure's ") + name + " holds a position outside the structure");
    out.push_back(static_cast<std::size_t>(i));
  }
  return out;
}

// A position past the end reads as None, so a list that is too short ends in the caller's own
// error message. The reference points either into the list or to the static value, so it must not
// outlive the list.
const Value& stored_entry(const std::vector<Value>& list, std::size_t pos) {
  static const Value none;
  return pos < list.size() ? list[pos] : none;
}

// Blocks of W rows of one side of one interface.
struct SideBlocks {
  // The index is the block: R[b], T[b] and A[b] belong together, with block 0 as the baseline. The
  // local-angle matrix is not cut and serves all blocks of the side.
  std::vector<COO> R, T, A;
  NDArray local_angle_mat;
};

// Checks the shapes of one side's matrices and cuts their rows into blocks of W. The set is taken
// by value so that its matrices can be moved out when no cutting is needed.
SideBlocks cut_blocks(InterfaceMatrixSet set, std::size_t W, std::size_t n_a_in, std::size_t j,
                      const char* side) {
  const auto where = [&] { return "interface " + std::to_string(j) + " (" + side + ")"; };
  const COO* mats[3] = {&set.backscatter, &set.forwardscatter, &set.absorption};
  for (const COO* m : mats)
    if (m->ndim() != 3) throw core::ValueError("the matrices of " + where() + " are not three-dimensional");
  const std::size_t rows = set.backscatter.shape()[0];
  if (set.forwardscatter.shape()[0] != rows || set.absorption.shape()[0] != rows)
    throw core::ValueError("the matrices of " + where() + " differ in their wavelength rows");
  // W is tested first because the remainder by zero is undefined. With W = 10, 30 rows give three
  // blocks, rows 0 to 9 being block 0, while 25 rows are refused.
  if (W == 0 || rows == 0 || rows % W != 0)
    throw core::ValueError("the " + std::to_string(rows) + " wavelength rows of " + where() +
                           " are not whole blocks of " + std::to_string(W) + " wavelengths");
  for (const COO* m : {&set.backscatter, &set.forwardscatter})
    if (m->shape()[1] != n_a_in || m->shape()[2] != n_a_in)
      throw core::ValueError("the matrices of " + where() + " do not fit the " + std::to_string(n_a_in) +
                             " incoming bins of the angle grid");
  if (set.absorption.shape()[2] != n_a_in)
    throw core::ValueError("the absorption matrix of " + where() + " does not fit the angle grid");
  // Refers to a member that none of the moves below touch, so it can still be read after the other
  // three matrices have been moved out.
  const NDArray& lam = set.local_angle_mat;
  if (lam.ndim() != 2 || lam.shape()[0] != n_a_in)
    throw core::ValueError("the local-angle matrix of " + where() + " does not have one row per incoming bin");
  SideBlocks out;
  // The same two conditions as the shortcut in take_rows; a matrix that fails either goes through
  // take_rows, which groups and converts it.
  const auto by_row = [](const COO& m) {
    return !m.first_axis_starts().empty() && m.data().dtype() == core::DType::Float64;
  };
  if (rows == W && by_row(set.backscatter) && by_row(set.forwardscatter) && by_row(set.absorption)) {
    // One block, stored by row: the matrices as they are.
    out.R.push_back(std::move(set.backscatter));
    out.T.push_back(std::move(set.forwardscatter));
    out.A.push_back(std::move(set.absorption));
    out.local_angle_mat = as_f64(lam);
    return out;
  }
  for (std::size_t b = 0; b < rows / W; ++b) {
    out.R.push_back(take_rows(set.backscatter, b * W, W));
    out.T.push_back(take_rows(set.forwardscatter, b * W, W));
    out.A.push_back(take_rows(set.absorption, b * W, W));
  }
  out.local_angle_mat = as_f64(lam);
  return out;
}

// ------------------------------------------------------------ the pass loop on one chunk

struct SideChunk {
  // The matrices for one side of an interface, one block and one chunk's wavelengths. All three
  // act on the same arriving light: R sends it back, T passes it on, and A gives the power
  // absorbed per layer.
  COO R, T, A;
};

// The matrices of one scenario on one chunk of wavelengths.
struct ChunkMats {
  // These pointers borrow from the per-chunk vectors in calculate_RAT, which must stay unchanged
  // while a scenario runs. front is for light reaching an interface from above, rear for light
  // from below.
  std::vector<const SideChunk*> front, rear;  // per interface
  std::vector<const DiagStack*> D;            // per bulk
  // A null pointer means that there is no roughness on that side of the bulk.
  std::vector<const COO*> rough_front, rough_rear;
};

// The working state and record of one chunk, covering the wavelength rows w0 to w0 + nw - 1 of the
// full arrays.
struct ChunkState {
  std::size_t w0 = 0, nw = 0;
  NDArray v_in;
  // The first index is the bulk, for a the interface; the second is the event in order of
  // occurrence. vf_1 is light at the top of a bulk heading down and vb_1 the same light attenuated
  // at the bottom; vb_2 starts at the bottom heading up and vf_2 arrives at the top. vr holds what
  // crosses the bulk's upper interface upwards, vt what crosses its lower one downwards.
  std::vector<std::vector<NDArray>> vf_1, vb_1, vb_2, vf_2, vr, vt, a;
  // One value per wavelength for each crossing of a bulk, two crossings per pass:
  // A[bulk][crossing][wavelength].
  std::vector<std::vector<std::vector<double>>> A;
  // Rfirst and Tfirst are the totals of the first hit alone. power is overwritten by each pass and
  // tells calculate_RAT whether to continue.
  std::vector<double> Rfirst, Tfirst, power;
};

class PassLoop {
 public:
  // Keeps references only, so the matrices must outlive the object. All progress lives in
  // ChunkState, which is why a fresh PassLoop can be built for each call.
  PassLoop(const ChunkMats& m, const COO& d2u, bool front) : m_(m), d2u_(d2u), front_(front) {}

  // Clears the lists and lets the incident light hit the outermost interface, the top one from the
  // front or the bottom one from the rear. It must run once before the first pass, whose first
  // sweep takes back() of the list seeded here.
  void first_interaction(ChunkState& s) const {
    const std::size_t NB = m_.D.size(), NI = NB + 1;
    s.vf_1.assign(NB, {});
    s.vb_1.assign(NB, {});
    s.vb_2.assign(NB, {});
    s.vf_2.assign(NB, {});
    s.vr.assign(NB, {});
    s.vt.assign(NB, {});
    s.A.assign(NB, {});
    s.a.assign(NI, {});
    const std::size_t j = front_ ? 0 : NI - 1;
    const SideChunk& set = front_ ? *m_.front[j] : *m_.rear[j];
    NDArray x = dot_wl(set.T, s.v_in);
    NDArray refl = dot_wl(set.R, s.v_in);
    // The sums are taken before refl is moved into the event list below.
    s.Rfirst = row_sums(refl);
    s.Tfirst = row_sums(x);
    s.a[j].push_back(dot_wl(set.A, s.v_in));
    if (NB == 0) return;
    if (front_) {
      s.vr[0].push_back(std::move(refl));
      // Transmitted light is expressed in outgoing bins, while the matrices of the next element
      // expect incoming ones, so the reversal matrix re-sorts it first. The direct reflection
      // leaves the stack and is stored as it is.
      s.vf_1[0].push_back(dot_wl_u2d(d2u_, x));
    } else {
      s.vt[NB - 1].push_back(std::move(refl));
      s.vb_2[NB - 1].push_back(dot_wl_u2d(d2u_, x));
    }
  }

  // One round trip through the whole stack. The sweep that moves away from the lit side goes first
  // because it consumes the entries seeded by first_interaction; the second sweep works on what
  // the first one reflected.
  void pass(ChunkState& s, std::size_t p) const {
    if (front_) {
      down_sweep(s, p);
      up_sweep(s, p);
    } else {
      up_sweep(s, p);
      down_sweep(s, p);
    }
    // The light about to travel on.
    s.power.assign(s.nw, 0.0);
    // After both sweeps the light still inside sits in the newest vf_1 entries for front incidence
    // and in the newest vb_2 entries for rear incidence, since the last sweep filled those by
    // reflection. Summing over the bulks gives the remaining power per wavelength.
    for (std::size_t i = 0; i < m_.D.size(); ++i) {
      const std::vector<double> sums = row_sums(front_ ? s.vf_1[i].back() : s.vb_2[i].back());
      for (std::size_t w = 0; w < s.nw; ++w) s.power[w] += sums[w];
    }
  }

 private:
  // Takes the light of each bulk from top to bottom, so that light transmitted out of bulk i has
  // joined bulk i + 1 before that bulk is handled in the same sweep.
  void down_sweep(ChunkState& s, std::size_t p) const {
    const std::size_t NB = m_.D.size();
    for (std::size_t i = 0; i < NB; ++i) {
      NDArray& in = s.vf_1[i].back();
      // The reference makes roughness overwrite the stored entry, so the totals formed later from
      // vf_1 see the angles in which the light really crosses the bulk. The result is in outgoing
      // bins and has to be reversed again.
      if (m_.rough_front[i]) in = dot_wl_u2d(d2u_, dot_wl(*m_.rough_front[i], in));
      s.vb_1[i].push_back(dot_wl(*m_.D[i], in));
      const NDArray& out = s.vb_1[i].back();
      // Bulk absorption is the power lost along the crossing. It is measured from the vector after
      // roughness, so a change of power in the roughness matrix would not count as bulk
      // absorption.
      s.A[i].push_back(difference(row_sums(in), row_sums(out)));
      const SideChunk& below = *m_.front[i + 1];
      s.vb_2[i].push_back(dot_wl(below.R, out));
      s.a[i + 1].push_back(dot_wl(below.A, out));
      s.vt[i].push_back(dot_wl(below.T, out));
      if (i + 1 < NB) {
        NDArray y = dot_wl_u2d(d2u_, s.vt[i].back());
        // In the first pass from the front, only bulk 0 has been seeded, so deeper bulks need a
        // new entry. In later passes, and from the rear, an up_sweep has already pushed this
        // bulk's reflected light, and the transmitted light joins that entry; pushing instead
        // would leave the reflected part behind, because a sweep reads only back().
        if (front_ && p == 1)
          s.vf_1[i + 1].push_back(std::move(y));
        else
          add_into(s.vf_1[i + 1].back(), y);
      }
    }
  }

  void up_sweep(ChunkState& s, std::size_t p) const {
    // The unsigned index is tested before it is decremented, so the body sees NB - 1 down to 0 and
    // the loop also ends correctly when there is no bulk.
    for (std::size_t i = m_.D.size(); i-- > 0;) {
      NDArray& in = s.vb_2[i].back();
      if (m_.rough_rear[i]) in = dot_wl_u2d(d2u_, dot_wl(*m_.rough_rear[i], in));
      s.vf_2[i].push_back(dot_wl(*m_.D[i], in));
      const NDArray& out = s.vf_2[i].back();
      s.A[i].push_back(difference(row_sums(in), row_sums(out)));
      const SideChunk& above = *m_.rear[i];
      // Reflection at the upper interface becomes the downward light of the next down_sweep, or,
      // for rear incidence, of the one that follows in this same pass.
      s.vf_1[i].push_back(dot_wl(above.R, out));
      s.a[i].push_back(dot_wl(above.A, out));
      // The reversed vector is what gets stored, and the bulk above reuses it directly. down_sweep
      // differs: it stores vt unreversed and reverses a separate copy.
      s.vr[i].push_back(dot_wl_u2d(d2u_, dot_wl(above.T, out)));
      if (i > 0) {
        // Mirrors the case in down_sweep: the first pass from the rear has seeded only the lowest
        // bulk, so the bulks above get a new entry here. From the front, the preceding down_sweep
        // has already pushed one to add to.
        if (!front_ && p == 1)
          s.vb_2[i - 1].push_back(s.vr[i].back());
        else
          add_into(s.vb_2[i - 1].back(), s.vr[i].back());
      }
    }
  }

  // Takes the first operand by value and reuses it as the result.
  static std::vector<double> difference(std::vector<double> a, const std::vector<double>& b) {
    for (std::size_t w = 0; w < a.size(); ++w) a[w] -= b[w];
    return a;
  }

  const ChunkMats& m_;
  const COO& d2u_;
  bool front_;
};

// Runs body(c) for every chunk on its own thread; the first failure is rethrown.
template <class F>
void for_chunks(std::size_t n_chunks, int threads, F&& body) {
  // An exception must not leave an OpenMP parallel region, so each chunk stores its own in a
  // separate slot, and the loop after the region rethrows the one with the lowest chunk number.
  // The other chunks still run to their end.
  std::vector<std::exception_ptr> errors(n_chunks);
  // There is no use for more threads than chunks, and the outer max keeps the count at 1 when
  // there are no chunks.
  threads = std::max(1, std::min(threads, static_cast<int>(n_chunks)));
#pragma omp parallel for num_threads(threads) schedule(static, 1) if (threads > 1)
  for (std::size_t c = 0; c < n_chunks; ++c) {
    try {
      body(c);
    } catch (...) {
      errors[c] = std::current_exception();
    }
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// Entries e of list `get(state)` of all chunks as one E x W x cols array.
template <class Get>
NDArray merge_entries(const std::vector<ChunkState>& chunks, std::size_t W, std::size_t cols, Get get) {
  // The first chunk sets the number of events. Since all chunks are driven through the same passes
  // the counts agree, and a mismatch means that the event axis could not be joined.
  const std::size_t E = get(chunks[0]).size();
  std::vector<double> out(E * W * cols, 0.0);
  for (const ChunkState& s : chunks) {
    const auto& list = get(s);
    if (list.size() != E) throw core::RuntimeError("the wavelength chunks recorded different numbers of events");
    for (std::size_t e = 0; e < E; ++e) {
      const auto& src = list[e].f64();
      // Event e begins at row e * W and the chunk at row w0 within it. With W = 10 and w0 = 5,
      // event 2 of the chunk is copied to row 25 onwards.
      std::copy(src.begin(), src.end(), out.begin() + static_cast<std::ptrdiff_t>((e * W + s.w0) * cols));
    }
  }
  return NDArray(std::move(out), Shape{E, W, cols});
}

// Sum over the entries of a list, per chunk, joined to W x cols.
template <class Get>
NDArray merge_totals(const std::vector<ChunkState>& chunks, std::size_t W, std::size_t cols, Get get) {
  std::vector<double> out(W * cols, 0.0);
  for (const ChunkState& s : chunks)
    for (const NDArray& e : get(s)) {
      const auto& src = e.f64();
      // Adds rather than copies, so the event axis disappears; chunks cover separate rows and do
      // not overlap. An empty list leaves zeros.
      for (std::size_t k = 0; k < src.size(); ++k) out[s.w0 * cols + k] += src[k];
    }
  return NDArray(std::move(out), Shape{W, cols});
}

// The pointer to member lets one function join any of the per-wavelength vectors of ChunkState.
std::vector<double> merge_vector(const std::vector<ChunkState>& chunks, std::size_t W,
                                 std::vector<double> ChunkState::*member) {
  std::vector<double> out(W);
  for (const ChunkState& s : chunks) std::copy((s.*member).begin(), (s.*member).end(), out.begin() + static_cast<std::ptrdiff_t>(s.w0));
  return out;
}

// ------------------------------------------------------------ the incident vector

std::optional<double> phi_option(const Value& v) {
  // An empty result stands for "all" and makes make_v0 spread the light over a whole polar ring.
  if (v.is_str()) {
    if (v.as_str() == "all") return std::nullopt;
    throw core::ValueError("phi_in must be a number or 'all', got '" + v.as_str() + "'");
  }
  return v.as_double();
}

// Builds the incident power per wavelength and incoming bin, with the same row for each
// wavelength. A table under incidence_angular_distribution takes precedence over theta_in and
// phi_in.
NDArray incident_vector(const State& o, std::size_t W, const std::string& spacing) {
  const auto n_theta = o.get_int("n_theta_bins");
  const double c_az = o.get_double("c_azimuth"), phi_sym = o.get_double("phi_symmetry");
  const bool has_dist = o.contains("incidence_angular_distribution") &&
                        !o.get_item("incidence_angular_distribution").is_none();
  if (!has_dist) {
    // theta_in and phi_in are used in radians as given, whereas the angles in the distribution
    // table are degrees and are converted below.
    std::optional<double> phi = phi_option(o.get_attr("phi_in"));
    if (phi) phi = fold_phi(*phi, phi_sym);
    return make_v0(o.get_double("theta_in"), phi, W, n_theta, c_az, phi_sym, spacing);
  }
  const NDArray dist = to_float_array(o.get_item("incidence_angular_distribution"), "incidence_angular_distribution");
  if (dist.ndim() != 2 || dist.shape()[0] != 2 || dist.shape()[1] != 4)
    throw core::ValueError("incidence_angular_distribution must be two rows of weight, polar angle, azimuth and spread");
  const auto& d = dist.f64();
  for (double x : d)
    if (!std::isfinite(x)) throw core::ValueError("incidence_angular_distribution must hold finite numbers");
  // Row-major access to the 2 x 4 table: row 1 has its weight at d[4], polar angle at d[5],
  // azimuth at d[6] and spread at d[7].
  const auto weight = [&](int r) { return d[r * 4 + 0]; };
  const auto polar = [&](int r) { return d[r * 4 + 1] * kPi / 180.0; };
  const auto azimuth = [&](int r) { return fold_phi(d[r * 4 + 2] * kPi / 180.0, phi_sym); };
  const auto spread = [&](int r) { return d[r * 4 + 3]; };

  // One row has no weight and the other no spread: a single beam, which goes into one bin and is
  // scaled by its weight. When both rows carry weight, a spread of 0 has another meaning, as the
  // loop below then leaves that row at equal values before the cosine factor.
  if ((weight(1) == 0 && spread(0) == 0) || (weight(0) == 0 && spread(1) == 0)) {
    const int r = weight(1) == 0 ? 0 : 1;
    NDArray v = make_v0(polar(r), azimuth(r), W, n_theta, c_az, phi_sym, spacing);
    for (double& x : v.f64()) x *= weight(r);
    return v;
  }
  // A mixture of Gaussian spreads (or isotropic rows), cosine-weighted.
  const AngleGrid grid = make_angle_vector(n_theta, phi_sym, c_az, spacing);
  const std::size_t n = grid.n_a_in();
  std::vector<double> bins(n, 0.0);
  // Unit direction vectors make the distance between two directions a straight chord, which has no
  // jump where the azimuth wraps round and no special case at the pole.
  const auto unit = [](double th, double ph) {
    return std::array<double, 3>{std::cos(th), std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph)};
  };
  for (int r = 0; r < 2; ++r) {
    std::vector<double> g(n, 1.0);
    if (spread(r) > 0) {
      const auto dir = unit(polar(r), azimuth(r));
      std::size_t nearest = 0;
      double best = INFINITY, total = 0;
      for (std::size_t b = 0; b < n; ++b) {
        const auto c = unit(grid.angle_vector[b].theta, grid.angle_vector[b].phi);
        const double dist_b = std::hypot(c[0] - dir[0], c[1] - dir[1], c[2] - dir[2]);
        // A Gaussian in the chord length, falling to 1/e at a distance equal to the spread.
        g[b] = std::exp(-(dist_b / spread(r)) * (dist_b / spread(r)));
        total += g[b];
        if (dist_b < best) best = dist_b, nearest = b;
      }
      // A spread much narrower than the bins underflows everywhere: a distance of 0.1 with a
      // spread of 0.003 gives exp(-1111), which is 0 in double precision. The row's power then
      // goes to the nearest bin instead of failing the check below.
      if (total == 0) g[nearest] = 1.0;
    }
    double sum = 0;
    for (std::size_t b = 0; b < n; ++b) {
      g[b] *= std::cos(grid.angle_vector[b].theta);
      sum += g[b];
    }
    if (!(sum > 0)) throw core::ValueError("an incidence angular distribution row has no power in any bin");
    // Dividing by the sum makes the row contribute exactly its weight, whatever the bin layout.
    // The total power is therefore the sum of the two weights, which nothing here forces to be 1.
    for (std::size_t b = 0; b < n; ++b) bins[b] += weight(r) * g[b] / sum;
  }
  std::vector<double> v(W * n);
  for (std::size_t w = 0; w < W; ++w) std::copy(bins.begin(), bins.end(), v.begin() + static_cast<std::ptrdiff_t>(w * n));
  return NDArray(std::move(v), Shape{W, n});
}

std::string residue_line(const std::string& message, double max_power) {
  // Rounds the percentage to two decimals: 0.012345 becomes 123.45, then 123, and is printed as
  // 1.23%.
  const double pct = std::nearbyint(max_power * 10000.0) / 100.0;
  return message + "- residue = " + core::format_shortest(pct) + "%\n";
}

// An absent array becomes None, so lists of local angles keep one position per interface.
Value array_or_none(const std::optional<NDArray>& a) {
  return a ? Value(std::make_shared<NDArray>(*a)) : Value();
}

Value array_list(const std::vector<NDArray>& arrays) {
  auto l = core::make_list();
  for (const NDArray& a : arrays) l->items.emplace_back(std::make_shared<NDArray>(a));
  return l;
}

}  // namespace

// ------------------------------------------------------------ public helpers

NDArray dot_wl(const COO& mat, const NDArray& vec) { return einsum_stack_dense(mat, vec); }
NDArray dot_wl(const DiagStack& mat, const NDArray& vec) { return einsum_stack_dense(mat, vec); }
// One matrix is applied to the vectors of all wavelengths, unlike dot_wl, where each wavelength
// has its own matrix.
NDArray dot_wl_u2d(const COO& mat, const NDArray& vec) { return einsum_shared_dense(mat, vec); }

// Puts a total power of 1 into the incoming bins of the polar ring that contains th_in: into one
// azimuth bin when phi_in is given, otherwise in equal parts over the ring.
NDArray make_v0(double th_in, std::optional<double> phi_in, std::size_t num_wl, std::int64_t n_theta_bins,
                double c_azimuth, double phi_sym, const std::string& theta_spacing) {
  // Written as a negated range test so that NaN is refused too.
  if (!(th_in >= 0 && th_in < kPi / 2))
    throw core::ValueError("the incident polar angle must lie in [0, pi/2), got " + core::format_shortest(th_in));
  if (phi_in && !std::isfinite(*phi_in)) throw core::ValueError("the incident azimuth must be finite");
  const AngleGrid grid = make_angle_vector(n_theta_bins, phi_sym, c_azimuth, theta_spacing);
  const std::size_t n = grid.n_a_in();
  // Left-closed polar intervals [edge_b, edge_b+1).
  const auto& edges = grid.theta_intv;
  // upper_bound finds the first edge above th_in, and the bin begins one edge earlier. With edges
  // 0, 0.5 and 1.0, an angle of exactly 0.5 gives index 2 and so bin 1. The first edge must not
  // exceed th_in, or the subtraction would wrap round.
  const auto b = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), th_in) - edges.begin()) - 1;
  const auto first = static_cast<std::size_t>(grid.theta_first_index.at(b));
  const auto n_az = static_cast<std::size_t>(grid.N_azimuths.at(b));
  if (first + n_az > n) throw core::ValueError("the incident direction lies outside the incoming bins");
  std::vector<double> bins(n, 0.0);
  if (!phi_in) {
    for (std::size_t k = 0; k < n_az; ++k) bins[first + k] = 1.0 / static_cast<double>(n_az);
  } else {
    const std::vector<double>& az = grid.phi_intv.at(b);
    const auto k = std::upper_bound(az.begin(), az.end(), *phi_in) - az.begin() - 1;
    // An azimuth on or beyond the last edge falls into the last bin, and one before the first edge
    // into the first, so rounding at the ends cannot index outside the ring.
    bins[first + static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(k, 0, static_cast<std::ptrdiff_t>(n_az) - 1))] = 1.0;
  }
  std::vector<double> v(num_wl * n);
  for (std::size_t w = 0; w < num_wl; ++w) std::copy(bins.begin(), bins.end(), v.begin() + static_cast<std::ptrdiff_t>(w * n));
  return NDArray(std::move(v), Shape{num_wl, n});
}

// Maps each angle row to the bin of the opposite direction, polar angle pi - theta and azimuth phi
// + pi, and returns the upper-to-lower map first and the lower-to-upper map second. Entries are 1,
// so the power of a mapped bin is kept.
std::pair<COO, COO> out_to_in_matrix(double phi_sym, const AngleGrid& grid) {
  // Alters only the local copy used for folding; the grid keeps its own symmetry. The comparison
  // is exact, so a value merely close to a full turn is left as it is.
  if (phi_sym == 2 * kPi) phi_sym -= 0.0001;
  const std::size_t n = grid.n_a_in(), rows = grid.n_rows();
  std::vector<std::int64_t> ud_r, ud_c, du_r, du_c;
  for (std::size_t i = 0; i < rows; ++i) {
    const AngleRow& row = grid.angle_vector[i];
    const std::size_t b = grid.polar_bin(kPi - row.theta);
    const double phi = fold_phi(row.phi + kPi, phi_sym);
    const std::vector<double>& az = grid.phi_intv.at(b);
    // lower_bound makes the azimuth intervals closed on the right, unlike those in make_v0. An
    // azimuth equal to edge 1 gives bin 0 here but bin 1 there. The clamp catches the very first
    // edge, which would give -1.
    const auto below = std::lower_bound(az.begin(), az.end(), phi) - az.begin();
    const std::int64_t k = std::clamp<std::int64_t>(below - 1, 0, grid.N_azimuths.at(b) - 1);
    const auto target = static_cast<std::size_t>(grid.theta_first_index.at(b) + k);
    // Both matrices are n x n, so indices in the lower half are shifted by n. With n = 100, row
    // 120 pointing to bin 7 becomes row 7, column 20 of the lower-to-upper matrix. A pair whose
    // ends lie in the same half enters neither matrix.
    if (i < n && target >= n) {
      ud_r.push_back(static_cast<std::int64_t>(target - n));
      ud_c.push_back(static_cast<std::int64_t>(i));
    } else if (i >= n && target < n) {
      du_r.push_back(static_cast<std::int64_t>(target));
      du_c.push_back(static_cast<std::int64_t>(i - n));
    }
  }
  // Counted before the vectors are moved from, because the order in which constructor arguments
  // are evaluated is not fixed and a size read after the move could be 0.
  const std::size_t n_ud = ud_r.size(), n_du = du_r.size();
  COO up_to_down({std::move(ud_r), std::move(ud_c)}, NDArray(std::vector<double>(n_ud, 1.0)), Shape{n, n});
  COO down_to_up({std::move(du_r), std::move(du_c)}, NDArray(std::vector<double>(n_du, 1.0)), Shape{n, n});
  up_to_down.check_coords();
  down_to_up.check_coords();
  return {std::move(up_to_down), std::move(down_to_up)};
}

// Packs the results into a dictionary of array objects made from this result's members; missing
// local angles come out as None.
Value RATResult::to_value() const {
  auto d = core::make_dict();
  d->set("RAT", Value(std::make_shared<Dataset>(RAT)));
  auto per_pass = core::make_dict();
  per_pass->set("r", array_list(results_per_pass.r));
  per_pass->set("t", array_list(results_per_pass.t));
  per_pass->set("a", array_list(results_per_pass.a));
  per_pass->set("A", array_list(results_per_pass.A));
  d->set("results_per_pass", Value(per_pass));
  auto fl = core::make_list(), rl = core::make_list();
  for (const auto& a : front_local_angles) fl->items.push_back(array_or_none(a));
  for (const auto& a : rear_local_angles) rl->items.push_back(array_or_none(a));
  d->set("front_local_angles", Value(fl));
  d->set("rear_local_angles", Value(rl));
  d->set("bulk_absorbed_front", array_list(bulk_absorbed_front));
  d->set("bulk_absorbed_rear", array_list(bulk_absorbed_rear));
  d->set("alphas", array_list(alphas));
  d->set("abscos", Value(std::make_shared<NDArray>(abscos)));
  return Value(d);
}

// ------------------------------------------------------------ calculate_RAT

std::vector<RATResult> calculate_RAT(const Structure& SC, const State& options_in, const std::string& save_location,
                                     int num_threads) {
  // get_wavelength and the set_item below need a State they can write to, hence the local copy.
  State options(options_in);
  get_wavelength(options);
  const std::vector<double> all_wl = to_double_vector(options.get_attr("wavelength"), "wavelength");

  // Elements, in order.
  const std::vector<Value>& elements = SC.elements()->items;
  std::vector<double> bulk_widths;
  std::vector<std::shared_ptr<SimpleMaterial>> bulk_materials;

  // The multiplication's wavelengths.
  std::vector<double> wl = all_wl;
  const Value onset = SC.get_attr("light_trapping_onset_wavelength");
  // With an onset, only wavelengths at or above it take part, and all result rows refer to this
  // shorter list. The stored matrices must have been made for the same selection, since their row
  // counts are checked against W.
  if (!onset.is_none()) {
    const double from = onset.as_double();
    wl.clear();
    for (double x : all_wl)
      if (x >= from) wl.push_back(x);
  }
  options.set_item("light_trapping_wavelength", array_value(wl));
  const std::size_t W = wl.size();
  if (W == 0) throw core::ValueError("the multiplication has no wavelengths");

  get_savepath(save_location, core::str(options.get_attr("project_name")));
  const std::string spacing = options.contains("theta_spacing") ? core::str(options.get_item("theta_spacing")) : "sin";
  const double phi_sym = options.get_double("phi_symmetry");
  const AngleGrid grid = make_angle_vector(options.get_int("n_theta_bins"), phi_sym, options.get_double("c_azimuth"), spacing);
  const std::size_t n = grid.n_a_in();

  int side = 1;
  if (options.contains("incident_side")) {
    const std::int64_t s = options.get_item("incident_side").as_int();
    if (s != 1 && s != -1) throw core::ValueError("incident_side must be 1 or -1, got " + std::to_string(s));
    side = static_cast<int>(s);
  }
  // True when light enters from the top. It selects the seeded interface and the order of the
  // sweeps in PassLoop.
  const bool front = side == 1;
  const double I_thresh = options.get_double("I_thresh");
  const bool progress = options.contains("output_file");
  const std::string message = progress && options.contains("message") ? core::str(options.get_item("message")) : "";

  // Layout: Interface, [Roughness], BulkLayer, [Roughness], Interface, ...
  const std::vector<std::size_t> bulk_idx = index_list(SC, "bulkIndices");
  const std::vector<std::size_t> if_idx = index_list(SC, "interfaceIndices");
  const std::vector<std::size_t> rough_idx = index_list(SC, "roughnessIndices");
  const std::size_t NB = bulk_idx.size();
  // An empty structure yields no results, while one that has elements but no recorded positions is
  // reported as unprocessed.
  if (if_idx.empty() && NB == 0) {
    if (SC.size() == 0) return {};
    throw core::ValueError("the structure has not been processed: it has no interface matrices");
  }
  if (if_idx.size() != NB + 1)
    throw core::ValueError("the structure needs one interface more than bulk layers (" + std::to_string(if_idx.size()) +
                           " interfaces, " + std::to_string(NB) + " bulk layers): has it been processed?");
  // Verifies the layout once, including the type of each element between two interfaces, so that
  // the code below can rely on interface i lying above bulk i and interface i + 1 below it.
  for (std::size_t i = 0; i < NB; ++i) {
    if (!(if_idx[i] < bulk_idx[i] && bulk_idx[i] < if_idx[i + 1]))
      throw core::ValueError("interfaces and bulk layers of the structure do not alternate");
    for (std::size_t e = if_idx[i] + 1; e < if_idx[i + 1]; ++e)
      if (e != bulk_idx[i] && !elements[e].object_as<Roughness>())
        throw core::ValueError("only roughness may stand between a bulk layer and its interfaces");
    auto bulk = elements[bulk_idx[i]].object_as<BulkLayer>();
    if (!bulk) throw core::ValueError("element " + std::to_string(bulk_idx[i]) + " is not a bulk layer");
    auto mat = bulk->material().object_as<SimpleMaterial>();
    if (!mat) throw core::TypeError("the material of a bulk layer must be a SimpleMaterial");
    bulk_widths.push_back(bulk->width());
    bulk_materials.push_back(mat);
  }
  for (std::size_t j : if_idx)
    if (!elements[j].object_as<Interface>()) throw core::ValueError("element " + std::to_string(j) + " is not an interface");

  // Stored matrices.
  const Value stored = SC.get_attr("stored_redistribution_matrices");
  if (!stored.is_list() || stored.as_list()->items.size() != 2 || !stored.as_list()->items[0].is_list() ||
      !stored.as_list()->items[1].is_list())
    throw core::ValueError("the structure holds no redistribution matrices: it must be processed first");
  const std::vector<Value>& front_list = stored.as_list()->items[0].as_list()->items;
  const std::vector<Value>& rear_list = stored.as_list()->items[1].as_list()->items;

  std::vector<DiagStack> D;
  std::vector<std::optional<COO>> rough_front(NB), rough_rear(NB);
  std::size_t next_rough = 0;
  // Hands out roughness positions strictly in list order, so the calls must follow the stack from
  // top to bottom: the upper side of a bulk, then its lower side, then the next bulk.
  const auto take_roughness = [&](std::size_t bulk) {
    if (next_rough >= rough_idx.size()) throw core::ValueError("the structure's roughness list is incomplete");
    auto m = stored_entry(front_list, rough_idx[next_rough++]).object_as<COO>();
    if (!m || m->ndim() != 3 || m->shape() != Shape{W, n, n})
      throw core::ValueError("the roughness matrix next to bulk " + std::to_string(bulk) + " does not fit " +
                             std::to_string(W) + " wavelengths and the angle grid");
    return *m;
  };
  for (std::size_t i = 0; i < NB; ++i) {
    auto d = stored_entry(front_list, bulk_idx[i]).object_as<DiagStack>();
    if (!d) throw core::ValueError("bulk layer " + std::to_string(i) + " has no attenuation matrix");
    if (d->diag().shape() != Shape{W, n})
      throw core::ValueError("the attenuation matrix of bulk layer " + std::to_string(i) + " does not fit " +
                             std::to_string(W) + " wavelengths and the angle grid");
    D.push_back(*d);
    if (bulk_idx[i] > 0 && elements[bulk_idx[i] - 1].object_as<Roughness>()) rough_front[i] = take_roughness(i);
    if (bulk_idx[i] + 1 < elements.size() && elements[bulk_idx[i] + 1].object_as<Roughness>())
      rough_rear[i] = take_roughness(i);
  }

  // Interface matrices, cut into blocks of W rows.
  const std::size_t NI = if_idx.size();
  std::vector<SideBlocks> front_blocks, rear_blocks;
  for (std::size_t j = 0; j < NI; ++j) {
    const Value& f = stored_entry(front_list, if_idx[j]);
    const Value& r = stored_entry(rear_list, if_idx[j]);
    if (f.is_none() || r.is_none())
      throw core::ValueError("interface " + std::to_string(j) + " (element " + std::to_string(if_idx[j]) +
                             ") has no stored redistribution matrices");
    front_blocks.push_back(cut_blocks(interface_set_from_value(f), W, n, j, "front"));
    rear_blocks.push_back(cut_blocks(interface_set_from_value(r), W, n, j, "rear"));
    // One block number selects the matrices of both sides in a scenario, so both sides need the
    // same number of blocks.
    if (rear_blocks[j].R.size() != front_blocks[j].R.size())
      throw core::ValueError("the front and rear matrices of interface " + std::to_string(j) +
                             " hold different numbers of differential blocks");
    if (front_blocks[j].local_angle_mat.shape()[1] != rear_blocks[j].local_angle_mat.shape()[1])
      throw core::ValueError("the front and rear local-angle matrices of interface " + std::to_string(j) + " differ in width");
  }
  // Scenarios: the baseline, then every further block of each interface.
  std::vector<std::pair<std::size_t, std::size_t>> scenarios;  // (interface, block)
  for (std::size_t j = 0; j < NI; ++j) {
    const std::size_t blocks = front_blocks[j].R.size();
    std::cout << "i1 =  " << j << "  has  " << blocks << "  scenarios\n";
    // Block 0 of all interfaces together is the baseline and is listed once, under interface 0.
    // With 1, 3 and 2 blocks the scenarios are (0,0), (1,1), (1,2) and (2,1), which is also the
    // order of the results.
    for (std::size_t b = j == 0 ? 0 : 1; b < blocks; ++b) {
      std::cout << "Another scenario\n";
      scenarios.emplace_back(j, b);
    }
  }
  std::cout.flush();
  // A lone interface has no bulk to travel through, so it yields no results, though its matrices
  // have been checked by now.
  if (NB == 0) return {};

  const NDArray v_in = incident_vector(options, W, spacing);
  const std::pair<COO, COO> reversal = out_to_in_matrix(phi_sym, grid);
  // Only the second matrix is needed: PassLoop applies it to transmitted and roughened light in
  // both sweeps.
  const COO& down_to_up = reversal.second;

  // Wavelength chunks, one per thread.
  const int threads = job_threads(num_threads);
  const std::size_t n_chunks = std::min<std::size_t>(static_cast<std::size_t>(threads), W);
  std::vector<std::size_t> w0(n_chunks + 1);
  // Integer division spreads the remainder: W = 10 with 4 chunks gives bounds 0, 2, 5, 7 and 10.
  // No chunk is empty, because there are at most W of them.
  for (std::size_t c = 0; c <= n_chunks; ++c) w0[c] = c * W / n_chunks;
  const auto rows_of = [&](std::size_t c) { return w0[c + 1] - w0[c]; };

  // Every matrix split once per chunk: [chunk][...].
  std::vector<std::vector<DiagStack>> D_c(n_chunks);
  std::vector<std::vector<std::optional<COO>>> rf_c(n_chunks), rr_c(n_chunks);
  // [chunk][interface][block]
  std::vector<std::vector<std::vector<SideChunk>>> F_c(n_chunks), B_c(n_chunks);
  for_chunks(n_chunks, threads, [&](std::size_t c) {
    const std::size_t r0 = w0[c], nr = rows_of(c);
    for (std::size_t i = 0; i < NB; ++i) {
      D_c[c].push_back(take_rows(D[i], r0, nr));
      rf_c[c].push_back(rough_front[i] ? std::optional<COO>(take_rows(*rough_front[i], r0, nr)) : std::nullopt);
      rr_c[c].push_back(rough_rear[i] ? std::optional<COO>(take_rows(*rough_rear[i], r0, nr)) : std::nullopt);
    }
    for (std::size_t j = 0; j < NI; ++j) {
      F_c[c].emplace_back();
      B_c[c].emplace_back();
      for (std::size_t b = 0; b < front_blocks[j].R.size(); ++b) {
        F_c[c][j].push_back(SideChunk{take_rows(front_blocks[j].R[b], r0, nr), take_rows(front_blocks[j].T[b], r0, nr),
                                      take_rows(front_blocks[j].A[b], r0, nr)});
        B_c[c][j].push_back(SideChunk{take_rows(rear_blocks[j].R[b], r0, nr), take_rows(rear_blocks[j].T[b], r0, nr),
                                      take_rows(rear_blocks[j].A[b], r0, nr)});
      }
    }
  });

  // Quantities shared by every scenario.
  NDArray abscos(core::DType::Float64, Shape{n});
  // The cosines of the first n angle rows, the incoming bins, which are the columns of the
  // travelling vectors.
  for (std::size_t k = 0; k < n; ++k) abscos.f64()[k] = std::fabs(std::cos(grid.angle_vector[k].theta));
  std::vector<NDArray> alphas, absorbed_fraction;
  for (std::size_t i = 0; i < NB; ++i) {
    std::vector<double> alpha = bulk_materials[i]->alpha(wl);
    std::vector<double> f(W * n);
    for (std::size_t w = 0; w < W; ++w)
      for (std::size_t k = 0; k < n; ++k) f[w * n + k] = 1.0 - std::exp(-alpha[w] * bulk_widths[i] / abscos.f64()[k]);
    alphas.emplace_back(std::move(alpha));
    absorbed_fraction.emplace_back(std::move(f), Shape{W, n});
  }
  std::vector<std::size_t> layers(NI);
  // Block 0 is enough, because all blocks of a side are cut from one matrix and share its layer
  // count.
  for (std::size_t j = 0; j < NI; ++j) layers[j] = front_blocks[j].A[0].shape()[1];
  for (std::size_t j = 0; j < NI; ++j)
    if (rear_blocks[j].A[0].shape()[1] != layers[j])
      throw core::ValueError("the front and rear absorption matrices of interface " + std::to_string(j) +
                             " differ in their layers");

  std::vector<RATResult> results;
  for (const auto& [sj, sb] : scenarios) {
    std::vector<ChunkMats> mats(n_chunks);
    std::vector<ChunkState> states(n_chunks);
    for (std::size_t c = 0; c < n_chunks; ++c) {
      for (std::size_t j = 0; j < NI; ++j) {
        // A scenario changes a single interface: sj uses block sb and the others stay at their
        // baseline.
        const std::size_t b = j == sj ? sb : 0;
        mats[c].front.push_back(&F_c[c][j][b]);
        mats[c].rear.push_back(&B_c[c][j][b]);
      }
      for (std::size_t i = 0; i < NB; ++i) {
        mats[c].D.push_back(&D_c[c][i]);
        mats[c].rough_front.push_back(rf_c[c][i] ? &*rf_c[c][i] : nullptr);
        mats[c].rough_rear.push_back(rr_c[c][i] ? &*rr_c[c][i] : nullptr);
      }
      states[c].w0 = w0[c];
      states[c].nw = rows_of(c);
      states[c].v_in = take_rows(v_in, w0[c], rows_of(c));
    }
    // Each scenario starts from new states, so nothing recorded for the previous one carries over.
    for_chunks(n_chunks, threads, [&](std::size_t c) { PassLoop(mats[c], down_to_up, front).first_interaction(states[c]); });

    for (std::size_t p = 1;; ++p) {
      // Bounds the loop for a stack that hardly loses light, whose power might otherwise stay
      // above the threshold indefinitely.
      if (p > kMaxPasses)
        throw core::RuntimeError("light was still travelling in the structure after " + std::to_string(kMaxPasses) +
                                 " passes");
      for_chunks(n_chunks, threads, [&](std::size_t c) { PassLoop(mats[c], down_to_up, front).pass(states[c], p); });
      double max_power = 0;
      bool any_nan = false;
      // The maximum over all chunks keeps them in step: a chunk whose light has already faded goes
      // on until the brightest wavelength is done, which gives the lists the equal lengths
      // merge_entries requires.
      for (const ChunkState& s : states)
        for (double x : s.power) {
          // std::max keeps max_power when x is NaN, so without this flag a NaN would go unnoticed
          // and could end the loop as if the light had died down.
          if (std::isnan(x)) any_nan = true;
          max_power = std::max(max_power, x);
        }
      if (any_nan) throw core::FloatingPointError("the power travelling in the structure is not a number");
      if (progress) write_to_sink(options.get_item("output_file"), residue_line(message, max_power));
      if (!(max_power > I_thresh)) break;
    }

    RATResult res;
    auto& rpp = res.results_per_pass;
    for (std::size_t i = 0; i < NB; ++i) {
      rpp.r.push_back(merge_entries(states, W, n, [i](const ChunkState& s) -> const auto& { return s.vr[i]; }));
      rpp.t.push_back(merge_entries(states, W, n, [i](const ChunkState& s) -> const auto& { return s.vt[i]; }));
    }
    for (std::size_t j = 0; j < NI; ++j)
      rpp.a.push_back(merge_entries(states, W, layers[j], [j](const ChunkState& s) -> const auto& { return s.a[j]; }));
    for (std::size_t i = 0; i < NB; ++i) {
      const std::size_t E = states[0].A[i].size();
      // Bulk absorption has one number per crossing and wavelength and no angle axis, so it is
      // joined here rather than by merge_entries.
      std::vector<double> out(E * W);
      for (const ChunkState& s : states)
        for (std::size_t e = 0; e < E; ++e)
          std::copy(s.A[i][e].begin(), s.A[i][e].end(), out.begin() + static_cast<std::ptrdiff_t>(e * W + s.w0));
      rpp.A.emplace_back(std::move(out), Shape{E, W});
    }

    // Totals over the entries.
    std::vector<NDArray> tot_vb_1, tot_vf_2, tot_vf_1, tot_vb_2;
    for (std::size_t i = 0; i < NB; ++i) {
      tot_vb_1.push_back(merge_totals(states, W, n, [i](const ChunkState& s) -> const auto& { return s.vb_1[i]; }));
      tot_vf_2.push_back(merge_totals(states, W, n, [i](const ChunkState& s) -> const auto& { return s.vf_2[i]; }));
      tot_vf_1.push_back(merge_totals(states, W, n, [i](const ChunkState& s) -> const auto& { return s.vf_1[i]; }));
      tot_vb_2.push_back(merge_totals(states, W, n, [i](const ChunkState& s) -> const auto& { return s.vb_2[i]; }));
    }
    // An interface's local angles follow from the summed light reaching that side: vb_1 of the
    // bulk above for the front, vf_2 of the bulk below for the rear. The outer side of the first
    // and last interface sees only the incident light, or has no entry when the light comes from
    // the other side.
    for (std::size_t j = 0; j < NI; ++j) {
      if (j == 0)
        res.front_local_angles.push_back(front ? std::optional<NDArray>(dense_product(v_in, front_blocks[0].local_angle_mat))
                                               : std::nullopt);
      else
        res.front_local_angles.push_back(dense_product(tot_vb_1[j - 1], front_blocks[j].local_angle_mat));
      if (j < NB) {
        res.rear_local_angles.push_back(dense_product(tot_vf_2[j], rear_blocks[j].local_angle_mat));
      } else if (!front) {
        const NDArray& lam = rear_blocks[j].local_angle_mat;
        std::cout << shape_pair(v_in.shape()[0], v_in.shape()[1]) << "\n"
                  << shape_pair(lam.shape()[0], lam.shape()[1]) << std::endl;
        res.rear_local_angles.push_back(dense_product(v_in, lam));
      } else {
        res.rear_local_angles.push_back(std::nullopt);
      }
    }

    // The RAT table.
    std::vector<double> R(NB * W, 0.0), A_bulk(NB * W, 0.0), T(NB * W, 0.0);
    for (std::size_t i = 0; i < NB; ++i) {
      const auto& r = rpp.r[i].f64();
      const auto& t = rpp.t[i].f64();
      const auto& A = rpp.A[i].f64();
      const std::size_t Er = rpp.r[i].shape()[0], Et = rpp.t[i].shape()[0], EA = rpp.A[i].shape()[0];
      for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t e = 0; e < Er; ++e)
          for (std::size_t k = 0; k < n; ++k) R[i * W + w] += r[(e * W + w) * n + k];
        for (std::size_t e = 0; e < Et; ++e)
          for (std::size_t k = 0; k < n; ++k) T[i * W + w] += t[(e * W + w) * n + k];
        for (std::size_t e = 0; e < EA; ++e) A_bulk[i * W + w] += A[e * W + w];
      }
    }
    const CoordInputs bw{{"bulk_index", LabelArray::range(NB)}, {"wl", LabelArray(NDArray(wl))}};
    core::OrderedMap<DataArray> vars;
    vars.set("R", DataArray(NDArray(std::move(R), Shape{NB, W}), {"bulk_index", "wl"}, bw, "R"));
    vars.set("A_bulk", DataArray(NDArray(std::move(A_bulk), Shape{NB, W}), {"bulk_index", "wl"}, bw, "A_bulk"));
    vars.set("T", DataArray(NDArray(std::move(T), Shape{NB, W}), {"bulk_index", "wl"}, bw, "T"));
    vars.set("Rfirst", DataArray(NDArray(merge_vector(states, W, &ChunkState::Rfirst)), {}, {}, "Rfirst"));
    vars.set("Tfirst", DataArray(NDArray(merge_vector(states, W, &ChunkState::Tfirst)), {}, {}, "Tfirst"));
    res.RAT = Dataset(std::move(vars));

    for (std::size_t i = 0; i < NB; ++i) {
      // Weights the light starting down, and below it the light starting up, by the share absorbed
      // in one crossing, bin by bin. This keeps the angular detail that A_bulk sums away.
      NDArray f = nd::binary(tot_vf_1[i], absorbed_fraction[i], nd::BinOp::Mul);
      NDArray b = nd::binary(tot_vb_2[i], absorbed_fraction[i], nd::BinOp::Mul);
      res.bulk_absorbed_front.push_back(std::move(f));
      res.bulk_absorbed_rear.push_back(std::move(b));
    }
    // Copied, not moved, because the next scenario needs the same arrays.
    res.alphas = alphas;
    res.abscos = abscos;
    results.push_back(std::move(res));
  }
  return results;
}

}  // namespace lumivar
