// Builders of the standard ray-tracing textures. Each returns a TexturePair:
// the front-incidence surface and the rear-incidence one (every z negated).
#pragma once

#include <string>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "lumivar_lite/ray_tracing/rt_surface.hpp"

namespace lumivar {

using Keywords = core::OrderedMap<core::Value>;

// Flat square cell of side `size`; the keywords go to the front surface only,
// and both surfaces share one points array.
TexturePair planar_surface(double size = 1, const Keywords& keywords = {});

// Square-based pyramids; elevation_angle in degrees between the horizontal
// and a face; the height is drawn from the keyword `height_distribution` when
// given, else size * tan(elevation) / 2. The keywords go to both surfaces.
TexturePair regular_pyramids(double elevation_angle = 54.74, bool upright = true, double size = 1,
                             const Keywords& keywords = {});

// Textures whose geometry this system cannot triangulate, or which need a
// convex-hull or point-set facility that it lacks: they always fail.
TexturePair V_grooves(double elevation_angle = 55, double width = 1, const std::string& direction = "y",
                      const Keywords& keywords = {});
TexturePair hyperhemisphere(std::int64_t N_points = 32768, double radius = 1, double h = 0,
                            const Keywords& keywords = {});
TexturePair rough_pyramids(double elevation_angle = 55, bool upright = true, double size = 1,
                           double noise_angle = 0.1, std::int64_t n_points = 100, bool regular_grid = false,
                           const Keywords& keywords = {});
TexturePair rough_planar_surface(double size = 1, double noise_angle = 0.1, std::int64_t n_points = 100,
                                 bool regular_grid = false, const Keywords& keywords = {});
TexturePair hemisphere_surface(double size = 1, std::int64_t n_per_side = 20, double radius = 0.5, double offset = 0,
                               double noise_angle = 0, double stretch = 1, bool upright = true,
                               const Keywords& keywords = {});

// Adds every builder above to a namespace (each takes further keywords).
void add_texture_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
