// Transfer-matrix lookup tables: the optics of an interface's coating at many
// angles of incidence, from both sides and for both polarisations.
//
// A `TMMLookupTable` is a Dataset of, in order:
//   R, T    (side, pol, wl, angle)
//   Alayer  (side, pol, wl, angle, layer)   absorbed fraction per coating layer
//   Aprof   (pol, layer, side, wl, angle, coeff), only with profile layers:
//           A1, A2, A3_r, A3_i, a1, a3 of the absorbed power density
//           A1 e^(a1 z) + A2 e^(-a1 z) + 2 Re((A3_r + i A3_i) e^(i a3 z)),
//           z in nm from the layer's face on the side the light comes from.
// side 1 is light from the incidence medium, -1 light from the transmission
// medium (computed on the reversed stack; its layer axes are put back into
// the front's order). The wl axis repeats the wavelengths (nm) once per
// differential block: baseline, width blocks, nk blocks, in the front's layer
// order. R, T and Alayer are never negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/object.hpp"
#include "core/value.hpp"
#include "lumivar_lite/labelled_arrays.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/transfer_matrix_method/optical_stack.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"

namespace lumivar {

using TMMLookupTable = Dataset;

// ------------------------------------------------------------ progress sink

// A text sink for progress lines, as kept in the option `output_file`: an
// object with the methods `write`(text) and `flush`(). The server wraps its
// connection writer in one; any other object with a `write` method (and
// optionally `flush`) found through its class table works too.
class TextSink : public core::Object {
 public:
  using WriteFn = std::function<void(std::string_view)>;
  using FlushFn = std::function<void()>;
  explicit TextSink(WriteFn write, FlushFn flush = {}) : write_(std::move(write)), flush_(std::move(flush)) {}

  void write(std::string_view text) const { write_(text); }
  void flush() const {
    if (flush_) flush_();
  }

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

 private:
  WriteFn write_;
  FlushFn flush_;
};

// Writes the text to a sink (a TextSink, an object with a `write` method, or
// a callable value taking the text), then flushes it when it can be flushed.
// TypeError for anything else.
void write_to_sink(const core::Value& sink, const std::string& text);

// ------------------------------------------------------------ lookup table

struct LookupTableSettings {
  bool coherent = true;
  std::optional<tmm::CoherencyList> coherency_list;  // per layer, when not coherent
  std::vector<std::size_t> prof_layers;               // 1-based, front order
  std::vector<std::int64_t> sides;                    // empty: [1, -1]
  bool overwrite = false;
  bool include_unpol = true;
  bool save = true;  // saving is not supported: true fails before any work
  tmm::WidthDifferentials width_differentials;        // per layer, front order
  NkDifferentials nk_differentials;                   // per layer, front order
  int num_threads = 0;                                // 0: every free core (threads.hpp)
};

// The angle axis of a table of `count` angles: 0 .. pi/2 - 0.001 inclusive.
std::vector<double> lookuptable_angle_axis(std::int64_t count);

// Options read: `wavelength` (metres, after get_wavelength), `lookuptable_angles`,
// `detailed` (when present), `output_file` and `message` (when a sink is present).
// Failures, all before any work: NotImplementedError when saving is asked for;
// AssertionError (no text) when structpath/surf_name.nc exists and overwrite is
// false; ValueError for bad options, sides, profile layers or differential lists.
TMMLookupTable make_TMM_lookuptable(const std::vector<core::Value>& layers, const core::Value& incidence,
                                    const core::Value& transmission, const std::string& surf_name, State& options,
                                    const std::string& structpath, const LookupTableSettings& settings = {});

}  // namespace lumivar
