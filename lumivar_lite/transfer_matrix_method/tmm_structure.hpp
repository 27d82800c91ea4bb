// One layer stack evaluated for many angles of incidence and wavelengths in
// a single vectorised run.
//
// Entry layout: with A angles and W wavelengths, entry a W + w is angle a at
// wavelength w. Coherent polarised runs with differential blocks hold B such
// groups one after the other (baseline, then one block per width
// differential, then one per nk differential): entry b A W + a W + w.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/transfer_matrix_method/optical_stack.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"

namespace lumivar {

struct TmmRunOptions {
  std::vector<double> wavelength;  // metres
  std::vector<double> thetas_in;   // radians, one or more angles
  std::string pol = "u";           // "s", "p", anything else: the mean of both
  bool coherent = true;
  std::optional<tmm::CoherencyList> coherency_list;  // per layer, without the two media
  bool detailed = false;           // field amplitudes and per-layer absorptance
  std::optional<double> depth_spacing;  // metres; needed for a profile without depths
  int num_threads = 0;             // 0: every free core (threads.hpp)
};

struct TmmStructureResult {
  std::vector<double> R, A, T;  // per entry
  tmm::RTable all_p, all_s;     // unpolarised incoherent runs: entry x incoherent medium
  tmm::RTable A_per_layer;      // entries x layers; empty for a polarised coherent run without detail
  tmm::RTable profile;          // entries x depths, per nm, not negative
  // A1, A2, Re(A3), Im(A3), a1, a3; each profile layers x entries.
  std::array<tmm::RTable, 6> profile_coeff;
  bool has_profile = false;

  std::size_t num_entries() const { return R.size(); }
};

class tmm_structure {
 public:
  // The stack is used as it comes, with its no_back_reflection set.
  tmm_structure(OptiStack stack, bool no_back_reflection = false);
  // A stack of the layers between the media (materials or none).
  tmm_structure(const std::vector<core::Value>& layers, core::Value incidence = {}, core::Value transmission = {},
                bool no_back_reflection = false);

  // profile_layers: 1-based layers (empty: every layer); dist: depths in nm
  // from the top of layer 1 (empty: the grid of depth_spacing).
  TmmStructureResult calculate(const TmmRunOptions& options, bool profile = false,
                               const std::vector<std::size_t>& profile_layers = {},
                               const std::optional<std::vector<double>>& dist = std::nullopt,
                               const tmm::WidthDifferentials& width_differentials = {},
                               const NkDifferentials& nk_differentials = {});
  TmmStructureResult calculate_profile(const TmmRunOptions& options,
                                       const std::vector<std::size_t>& profile_layers = {});
  void set_widths(const std::vector<double>& widths_nm);
  // The coherency list of all media; AssertionError on a wrong length,
  // RuntimeError when absent.
  tmm::CoherencyList build_coh_list(const TmmRunOptions& options) const;

  OptiStack layer_stack;
  bool no_back_reflection = false;
  double width = 0.0;  // metres
};

}  // namespace lumivar
