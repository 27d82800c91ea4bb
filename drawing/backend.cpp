/*
 * Builds the single message format for refused drawing work and throws it as PlottingUnavailable.
 */
#include "drawing/backend.hpp"

namespace drawing {

void plotting_unavailable(const std::string& what) {
  throw PlottingUnavailable("cannot " + what +
                            ": the plotting facility is missing (this build has no 2-D plotting library)");
}

}  // namespace drawing
