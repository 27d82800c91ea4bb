// The load step of the drawing code: gives the circuit classes their drawing
// operations in the object model.
//
//   CircuitComponent: plot, show (in place of the empty ones it starts with)
//   CircuitElement:   draw
//   CircuitGroup:     draw, draw_cells, draw_modules (the same operation),
//                     show_solver_summary
//   Measurement:      plot (plot_func draws on a panel, which statements
//                     cannot hand over)
//
// It also has the solar-cell fit build drawn dashboards.
#pragma once

#include <string>

#include "core/object.hpp"
#include "core/ordered_map.hpp"

namespace drawing {

// Runs once (later calls do nothing), after the circuit model, the device, analysis
// and measurement modules, which it loads when they are not loaded yet.
void load_drawing();

// Free operations as callable values: draw_cells (device, options), where the
// device is a circuit group or a list of them.
const core::OrderedMap<core::FunctionPtr>& drawing_functions();

}  // namespace drawing
