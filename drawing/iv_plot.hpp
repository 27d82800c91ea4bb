// The I-V plot of a circuit component and its display.
//
// `plot` draws a component's I-V curve (for a group in the power-generating
// quadrant, with its power curve and figures of merit) into the figure "IV";
// `show` displays it. Both need a plotting library with twin axes and tick
// formatters, which this build lacks: they stop with PlottingUnavailable before
// touching the component, so a failed call leaves no solve behind.
#pragma once

#include <string>

#include "Quarnel/circuit_model.hpp"
#include "drawing/backend.hpp"

namespace drawing {

void plot(const quarnel::CircuitComponent& component, bool fourth_quadrant = true, bool show_IV_parameters = true,
          const std::string& title = "I-V Curve", bool show_solver_summary = false);

void show(const quarnel::CircuitComponent& component);

}  // namespace drawing
