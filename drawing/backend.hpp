// What the drawing code needs from a 2-D plotting library, and the failure it
// reports when there is none.
//
// This build carries no plotting library. Figures and panels are therefore
// opaque: no Figure or Axes is ever made, so a caller can only hand none
// (nullptr) around. Every operation that would put something on a figure stops
// with PlottingUnavailable; the geometry and data that a drawing is made from
// are still computed, so they can be inspected and tested.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace drawing {

// A panel of a figure (never constructed in this build).
struct Axes;
// A figure window (never constructed in this build).
struct Figure;

// Whether a 2-D plotting library is built in.
inline constexpr bool kHavePlotting = false;

// The plotting facility is missing. An import-kind error: the library the
// operation needs is not part of the program.
class PlottingUnavailable : public core::ImportError {
 public:
  using core::ImportError::ImportError;
};

// Throws PlottingUnavailable naming what could not be done, e.g.
// "cannot draw the circuit schematic: the plotting facility is missing (this
// build has no 2-D plotting library)".
[[noreturn]] void plotting_unavailable(const std::string& what);

}  // namespace drawing
