// The I-V plot of a circuit component and its display.
//
// `plot` draws a component's I-V curve into the figure "IV" (made when there is
// none): for a group in the power-generating quadrant, with its power curve on
// a twin panel and its figures of merit; otherwise the raw curve. `show`
// displays the figure in a window until it is closed (headless runs open none),
// then closes the figure "IV".
#pragma once

#include <string>

#include "Quarnel/circuit_model.hpp"
#include "drawing/figure.hpp"

namespace drawing {

inline constexpr const char* kIVFigureName = "IV";

// Returns the figure drawn on.
FigurePtr plot(quarnel::CircuitComponent& component, bool fourth_quadrant = true, bool show_IV_parameters = true,
               const std::string& title = "I-V Curve", bool show_solver_summary = false);

void show(quarnel::CircuitComponent& component);

}  // namespace drawing
