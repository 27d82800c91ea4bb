#include "drawing/iv_plot.hpp"

namespace drawing {

void plot(const quarnel::CircuitComponent&, bool, bool, const std::string&, bool) {
  plotting_unavailable("plot the I-V curve");
}

void show(const quarnel::CircuitComponent&) { plotting_unavailable("show the I-V figure"); }

}  // namespace drawing
