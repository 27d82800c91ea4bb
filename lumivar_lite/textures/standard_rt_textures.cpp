/*
 * Lays out the corner points of a square texture cell, turns them into a front and a rear
 * RTSurface, and publishes the builders as callables in a name table. The planar, pyramid and
 * groove builders write their points as (x, y, z) rows, make the front surface first and then give
 * its name to the rear one. The remaining builders end in a shared helper that throws
 * NotImplementedError. Registration wraps each builder in a core::Function whose body reads the
 * bound arguments by position, so a parameter list and the indices beside it have to change
 * together.
 */
#include "lumivar_lite/textures/standard_rt_textures.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace lumivar {

namespace {

// Row order is kept: row i starts at flat index 3 * i, so the second of four rows fills places 3,
// 4 and 5 of a 12-value buffer shaped {4, 3}.
core::ArrayPtr points_array(const std::vector<std::array<double, 3>>& rows) {
  std::vector<double> flat;
  flat.reserve(rows.size() * 3);
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{rows.size(), 3});
}

// Relies on row-major rows of three values: z sits at 2, 5, 8 and so on, hence the start at 2 and
// the step of 3. With any other row width the wrong components would change sign.
core::ArrayPtr negated_z(const core::NDArray& a) {
  core::NDArray copy = a;
  std::vector<double>& v = copy.f64();
  for (std::size_t i = 2; i < v.size(); i += 3) v[i] = -v[i];
  return std::make_shared<core::NDArray>(std::move(copy));
}

// Being noreturn, it lets the TexturePair builders that end in this call do without a return
// statement.
[[noreturn]] void missing_facility(const std::string& builder, const char* facility) {
  throw core::NotImplementedError(builder + " needs " + facility + ", which this system does not provide");
}

}  // namespace

TexturePair planar_surface(double size, const Keywords& keywords) {
  const double L = size;
  auto pts = points_array({{0, 0, 0}, {L, L, 0}, {L, 0, 0}, {0, L, 0}});
  TexturePair t;
  t.front = std::make_shared<RTSurface>(pts, std::nullopt, keywords);
  t.rear = std::make_shared<RTSurface>(pts);
  // The rear surface was built without the keywords, so the front's name is handed over
  // explicitly.
  t.rear->set_name(t.front->name());
  return t;
}

TexturePair regular_pyramids(double elevation_angle, bool upright, double size, const Keywords& keywords) {
  const double Lx = size, Ly = size;
  // A height_distribution takes precedence and leaves elevation_angle unused. Otherwise the apex
  // is size / 2 away from each base edge, and the height is that run times the tangent: 54.74
  // degrees and size 1 give about 1.414 / 2 = 0.707.
  double h = 0;
  if (const core::Value* d = keywords.find("height_distribution")) h = draw_height(*d);
  else h = Lx * std::tan(elevation_angle * (std::numbers::pi / 180.0)) / 2;
  // An inverted pyramid has its apex below the base plane in front and, through negated_z, above
  // it at the rear. Both surfaces use the same h, so a random height is drawn once per call.
  const double zt = upright ? h : -h;
  auto pts = points_array({{0, 0, 0}, {Lx / 2, Ly / 2, zt}, {Lx, 0, 0}, {0, Ly, 0}, {Lx, Ly, 0}});
  TexturePair t;
  t.front = std::make_shared<RTSurface>(pts, std::nullopt, keywords);
  t.rear = std::make_shared<RTSurface>(negated_z(*pts), std::nullopt, keywords);
  t.rear->set_name(t.front->name());
  return t;
}

TexturePair V_grooves(double elevation_angle, double width, const std::string& direction, const Keywords& keywords) {
  // Depth of the groove's bottom line, which lies half a width in from the edges: 55 degrees and
  // width 1 give about 1.428 / 2 = 0.714. The direction is the axis that line runs along, so "y"
  // puts it at x = width / 2.
  const double h = width * std::tan(elevation_angle * (std::numbers::pi / 180.0)) / 2;
  core::ArrayPtr pts;
  if (direction == "y")
    pts = points_array({{0, 0, 0}, {width / 2, 0, -h}, {width, 0, 0}, {0, width, 0}, {width / 2, width, -h},
                        {width, width, 0}});
  else if (direction == "x")
    pts = points_array({{0, 0, 0}, {0, width / 2, -h}, {0, width, 0}, {width, 0, 0}, {width, width / 2, -h},
                        {width, width, 0}});
  else
    throw core::ValueError("the direction of V-grooves must be 'x' or 'y', got '" + direction + "'");
  // Six points: the triangulation refuses them.
  TexturePair t;
  t.front = std::make_shared<RTSurface>(pts, std::nullopt, keywords);
  t.rear = std::make_shared<RTSurface>(negated_z(*pts), std::nullopt, keywords);
  t.rear->set_name(t.front->name());
  return t;
}

TexturePair hyperhemisphere(std::int64_t, double, double, const Keywords&) {
  missing_facility("hyperhemisphere", "a convex-hull facility and a point-set texture builder");
}

TexturePair rough_pyramids(double, bool, double, double, std::int64_t, bool, const Keywords&) {
  missing_facility("rough_pyramids", "a point-set texture builder");
}

TexturePair rough_planar_surface(double, double, std::int64_t, bool, const Keywords&) {
  missing_facility("rough_planar_surface", "a point-set texture builder");
}

TexturePair hemisphere_surface(double, std::int64_t, double, double offset, double, double, bool, const Keywords&) {
  // Tested first, so a negative offset is reported as a ValueError rather than as a missing
  // facility.
  if (offset < 0) throw core::ValueError("The hemisphere cannot be above the plane!");
  missing_facility("hemisphere_surface", "a point-set texture builder");
}

// ------------------------------------------------------------ namespace

namespace {

using core::Param;
using core::Value;

// The inner lambda keeps its own copy of body, because the stored function outlives this call.
// With any_keywords set, the bodies can pass a.extra_keywords on to the builders.
void add(core::OrderedMap<Value>& names, const std::string& name, std::vector<Param> params,
         std::function<TexturePair(core::BoundArgs&)> body) {
  core::Signature sig;
  sig.params = std::move(params);
  sig.any_keywords = true;
  names.set(name, std::make_shared<core::Function>(name, sig, [body](core::BoundArgs& a) -> Value {
              return body(a).to_value();
            }));
}

Param opt(const char* name, Value v) { return Param{name, std::move(v), false}; }

}  // namespace

// The defaults repeat those of the header's declarations. Calls made through the table pass every
// argument explicitly, so the C++ defaults play no part here and a changed default has to be
// edited in both places.
void add_texture_names(core::OrderedMap<core::Value>& names) {
  add(names, "planar_surface", {opt("size", 1)},
      [](core::BoundArgs& a) { return planar_surface(a[0].as_double(), a.extra_keywords); });
  add(names, "regular_pyramids", {opt("elevation_angle", 54.74), opt("upright", true), opt("size", 1)},
      [](core::BoundArgs& a) {
        return regular_pyramids(a[0].as_double(), a[1].truthy(), a[2].as_double(), a.extra_keywords);
      });
  add(names, "V_grooves", {opt("elevation_angle", 55), opt("width", 1), opt("direction", "y")},
      [](core::BoundArgs& a) {
        return V_grooves(a[0].as_double(), a[1].as_double(), a[2].as_str(), a.extra_keywords);
      });
  // A builder that cannot succeed is registered all the same: its name resolves, and the error
  // comes when it is called.
  add(names, "hyperhemisphere", {opt("N_points", 32768), opt("radius", 1), opt("h", 0)}, [](core::BoundArgs& a) {
    return hyperhemisphere(a[0].as_int(), a[1].as_double(), a[2].as_double(), a.extra_keywords);
  });
  add(names, "rough_pyramids",
      {opt("elevation_angle", 55), opt("upright", true), opt("size", 1), opt("noise_angle", 0.1),
       opt("n_points", 100), opt("regular_grid", false)},
      [](core::BoundArgs& a) {
        return rough_pyramids(a[0].as_double(), a[1].truthy(), a[2].as_double(), a[3].as_double(), a[4].as_int(),
                              a[5].truthy(), a.extra_keywords);
      });
  add(names, "rough_planar_surface",
      {opt("size", 1), opt("noise_angle", 0.1), opt("n_points", 100), opt("regular_grid", false)},
      [](core::BoundArgs& a) {
        return rough_planar_surface(a[0].as_double(), a[1].as_double(), a[2].as_int(), a[3].truthy(),
                                    a.extra_keywords);
      });
  add(names, "hemisphere_surface",
      {opt("size", 1), opt("n_per_side", 20), opt("radius", 0.5), opt("offset", 0), opt("noise_angle", 0),
       opt("stretch", 1), opt("upright", true)},
      [](core::BoundArgs& a) {
        return hemisphere_surface(a[0].as_double(), a[1].as_int(), a[2].as_double(), a[3].as_double(),
                                  a[4].as_double(), a[5].as_double(), a[6].truthy(), a.extra_keywords);
      });
}

}  // namespace lumivar
