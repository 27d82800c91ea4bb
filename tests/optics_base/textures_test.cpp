/*
 * Builds textures as pairs of triangulated surfaces, front and rear, and checks their geometry,
 * shifts, height draws, copies, errors and access by name. Points are rows of x, y, z, and each
 * facet takes one row in the three corner matrices and in the normals. The height of the base
 * plane is kept as zcov and has to follow the points when a surface shifts. Order matters for
 * height draws: refresh after a shift has to build on the shifted plane, not on the original one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "lumivar_lite/ray_tracing/rt_surface.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/utilities.hpp"

using core::Value;
using namespace lumivar;

namespace {
// The apex is above the centre of a cell of width 1, so each face rises over a run of 0.5. The
// height is 0.5 * tan(54.74 degrees), about 0.707.
const double kApex = std::tan(54.74 * std::numbers::pi / 180) / 2;

// Facets as sets of point coordinates, independent of vertex order and point order.
std::set<std::set<std::vector<double>>> facets(const RTSurface& s) {
  // Coordinates are compared exactly, with no tolerance. This suits surfaces built from the same
  // doubles but not ones whose points were recomputed.
  std::set<std::set<std::vector<double>>> out;
  for (Eigen::Index t = 0; t < s.simplices().rows(); ++t) {
    std::set<std::vector<double>> f;
    for (const auto* m : {&s.P_0s(), &s.P_1s(), &s.P_2s()})
      f.insert({(*m)(t, 0), (*m)(t, 1), (*m)(t, 2)});
    out.insert(f);
  }
  return out;
}

Keywords kw(std::initializer_list<std::pair<const char*, Value>> items) {
  Keywords k;
  for (const auto& [name, v] : items) k.set(name, v);
  return k;
}

// Pairs each height in h with its probability in p. The two lists have to be equally long and p
// has to sum to 1, so {0.5, 0.6} is refused below.
core::Value heights(std::vector<double> h, std::vector<double> p) {
  auto d = core::make_dict();
  d->set("h", array_value(std::move(h)));
  d->set("p", array_value(std::move(p)));
  return d;
}
}  // namespace

TEST(Textures, PlanarPairSharesItsPoints) {
  const TexturePair t = planar_surface(1, kw({{"name", Value("glass")}}));
  for (const auto& s : {t.front, t.rear}) {
    EXPECT_EQ(s->size(), 2);
    // The rear surface of the planar pair has the same upward normal as the front one.
    for (Eigen::Index i = 0; i < 2; ++i) EXPECT_EQ(s->N().row(i), Eigen::RowVector3d(0, 0, 1));
    EXPECT_DOUBLE_EQ(s->Lx(), 1);
    EXPECT_DOUBLE_EQ(s->Ly(), 1);
    EXPECT_DOUBLE_EQ(s->zcov(), 0);
    EXPECT_EQ(s->name(), "glass");
  }
  // This compares pointers, so it shows that both surfaces hold one array and not just equal
  // numbers.
  EXPECT_EQ(t.front->points_array(), t.rear->points_array());
  EXPECT_EQ(planar_surface().rear->name(), "");
  // A shift of one surface is seen in the other's points.
  t.front->shift(0.5);
  // A positive shift moves the surface down: 0.5 takes z from 0 to -0.5.
  EXPECT_DOUBLE_EQ(t.rear->points()(0, 2), -0.5);
  EXPECT_DOUBLE_EQ(t.front->zcov(), -0.5);
  EXPECT_DOUBLE_EQ(t.front->z_max(), -0.5);
  // The two facets cover the unit cell.
  t.front->find_area();
  // The area is optional and is read only after find_area has run. Each of the two triangles adds
  // 0.5.
  EXPECT_DOUBLE_EQ(*t.front->area(), 1.0);
}

TEST(Textures, RegularPyramidsUprightAndInverted) {
  for (bool upright : {true, false}) {
    SCOPED_TRACE(upright ? "upright" : "inverted");
    const TexturePair t = regular_pyramids(54.74, upright, 1, kw({{"name", Value("pyr")}}));
    // The two surfaces of a pair mirror each other in height: where the front apex points up, the
    // rear apex points down, and the other way round for inverted pyramids.
    const double front_apex = upright ? kApex : -kApex;
    EXPECT_EQ(t.front->size(), 4);
    EXPECT_EQ(t.rear->size(), 4);
    EXPECT_DOUBLE_EQ(t.front->points()(1, 2), front_apex);
    EXPECT_DOUBLE_EQ(t.rear->points()(1, 2), -front_apex);
    EXPECT_EQ(t.front->height_ind(), 1);
    EXPECT_EQ(t.rear->name(), "pyr");
    for (const auto& s : {t.front, t.rear})
      for (Eigen::Index i = 0; i < 4; ++i) {
        // Normals point to positive z even on inverted pyramids, so the sign does not depend on
        // the order of a facet's corners.
        EXPECT_GT(s->N()(i, 2), 0);
        EXPECT_NEAR(s->N().row(i).norm(), 1, 1e-15);
        // Each face rises at the elevation angle.
        EXPECT_NEAR(std::acos(s->N()(i, 2)) * 180 / std::numbers::pi, 54.74, 1e-9);
        // Half the length of the cross product is the triangle's area. With base 1 and slant
        // height sqrt(0.25 + 0.5) it is about 0.433.
        EXPECT_NEAR(s->crossP().row(i).norm() / 2, std::sqrt(0.25 + kApex * kApex) / 2, 1e-15);
      }
    EXPECT_EQ(t.front->points_array()->shape(), (core::NDArray::Shape{5, 3}));
  }
}

TEST(Textures, TriangulationIgnoresPointOrder) {
  const TexturePair t = regular_pyramids();
  PointMatrix shuffled(5, 3);
  // The apex moves from row 1 to row 2, so a triangulation that expected it at a fixed row would
  // give other facets.
  const int order[] = {4, 2, 1, 0, 3};
  for (int i = 0; i < 5; ++i) shuffled.row(i) = t.front->points().row(order[i]);
  auto s = RTSurface::from_points(shuffled);
  EXPECT_EQ(facets(*s), facets(*t.front));
  PointMatrix square(4, 3);
  square << 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0;
  EXPECT_EQ(facets(*RTSurface::from_points(square)), facets(*planar_surface().front));
}

TEST(Textures, BuilderAndMeshErrors) {
  PointMatrix six(6, 3);
  // The points all coincide, but the message checked below is about their number, which fits
  // neither known shape.
  six.setZero();
  try {
    RTSurface::from_points(six);
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("only planar (4 points) and pyramid (5 points)"), std::string::npos);
  }
  // The direction has to be given, and "z" is not accepted as one.
  EXPECT_THROW(V_grooves(), core::ValueError);
  EXPECT_THROW(V_grooves(55, 1, "z"), core::ValueError);
  EXPECT_THROW(hyperhemisphere(), core::NotImplementedError);
  EXPECT_THROW(rough_pyramids(), core::NotImplementedError);
  EXPECT_THROW(rough_planar_surface(), core::NotImplementedError);
  EXPECT_THROW(hemisphere_surface(), core::NotImplementedError);
  try {
    // With default arguments this function reports that it is not implemented. The ValueError here
    // shows that the position is checked before that point.
    hemisphere_surface(1, 20, 0.5, -0.1);
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "The hemisphere cannot be above the plane!");
  }
  // Wrong shapes never reach the mesh code.
  auto flat = std::make_shared<core::NDArray>(std::vector<double>(8, 0.0), core::NDArray::Shape{4, 2});
  EXPECT_THROW(RTSurface{flat}, core::ValueError);
  // No point at the least x and least y: the coverage height must be given.
  PointMatrix diamond(4, 3);
  // The least x is 0 at (0, 1) and the least y is 0 at (1, 0), but no point lies at (0, 0) from
  // which to take the base height.
  diamond << 1, 0, 0, 2, 1, 0, 1, 2, 0, 0, 1, 0;
  EXPECT_THROW(RTSurface::from_points(diamond), core::ValueError);
  EXPECT_DOUBLE_EQ(RTSurface::from_points(diamond, kw({{"coverage_height", Value(0.25)}}))->zcov(), 0.25);
  // Malformed height distributions.
  EXPECT_THROW(regular_pyramids(54.74, true, 1, kw({{"height_distribution", heights({1, 2}, {0.5, 0.6})}})),
               core::ValueError);
  // Two heights with a single probability cannot be paired.
  EXPECT_THROW(regular_pyramids(54.74, true, 1, kw({{"height_distribution", heights({1, 2}, {1})}})),
               core::ValueError);
}

TEST(Textures, RefreshShiftAndDeepCopy) {
  // Without a distribution refresh changes nothing.
  const TexturePair plain = regular_pyramids();
  // The PointMatrix type makes this a copy. A view of the live points would change with them and
  // the comparison could not fail.
  const PointMatrix before = plain.front->points();
  plain.front->refresh();
  EXPECT_EQ(PointMatrix(plain.front->points()), before);

  seed_shared_random_generator(7);
  // The only height, 0.3, has probability 1, so the draw has a known result whatever the random
  // state.
  const TexturePair t = regular_pyramids(54.74, true, 1, kw({{"height_distribution", heights({0.3}, {1.0})}}));
  EXPECT_DOUBLE_EQ(t.front->points()(1, 2), 0.3);
  EXPECT_DOUBLE_EQ(t.rear->points()(1, 2), -0.3);
  ASSERT_TRUE(t.rear->distribution().is_dict());

  auto copy = t.front->deep_copy();
  // The copy needs its own array, or the shift by 2 below would move the source as well.
  EXPECT_NE(copy->points_array(), t.front->points_array());
  copy->shift(2.0);
  EXPECT_DOUBLE_EQ(t.front->points()(1, 2), 0.3);  // the source keeps its points
  EXPECT_DOUBLE_EQ(copy->zcov(), -2.0);
  // After a shift, refresh keeps the base on the shifted plane and the apex at the drawn height above it.
  copy->refresh();
  EXPECT_DOUBLE_EQ(copy->points()(0, 2), -2.0);
  // The drawn height of 0.3 counts from the shifted base: -2.0 + 0.3 = -1.7.
  EXPECT_DOUBLE_EQ(copy->points()(1, 2), -1.7);
  EXPECT_DOUBLE_EQ(copy->z_min(), -2.0);
  EXPECT_DOUBLE_EQ(copy->z_max(), -1.7);
  for (Eigen::Index i = 0; i < 4; ++i) EXPECT_GT(copy->N()(i, 2), 0);

  // A deep copy has no interface layers but keeps the other optional fields.
  PointMatrix square(4, 3);
  square << 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0;
  // Takes the 12 numbers in memory order. They fit the 4 by 3 array only as long as PointMatrix
  // stores its values row by row.
  std::vector<double> flat(square.data(), square.data() + 12);
  auto pts = std::make_shared<core::NDArray>(flat, core::NDArray::Shape{4, 3});
  RTSurface coated(pts, Value(core::make_list()), kw({{"coherency_list", Value("c")}, {"unknown", Value(1)}}));
  // An empty list still counts as given layers.
  EXPECT_TRUE(coated.interface_layers().has_value());
  auto cc = coated.deep_copy();
  EXPECT_FALSE(cc->interface_layers().has_value());
  EXPECT_EQ(cc->coherency_list()->as_str(), "c");
  // Without interface layers the constructor drops the coherency list. The deep copy above, which
  // keeps the list but not the layers, therefore holds a combination the constructor does not
  // produce.
  EXPECT_FALSE(RTSurface(pts, std::nullopt, kw({{"coherency_list", Value("c")}})).coherency_list().has_value());
}

TEST(Textures, ReachableByName) {
  core::OrderedMap<Value> names;
  add_texture_names(names);
  core::CallArgs args;
  // One set of keywords carries both a parameter of the builder, "upright", and a field meant for
  // the surfaces, "name".
  args.keywords.set("upright", false);
  args.keywords.set("name", "tex");
  const Value pair = names.find("regular_pyramids")->as_function()->call(args);
  ASSERT_TRUE(pair.is_list());
  ASSERT_EQ(pair.as_list()->items.size(), 2u);
  const core::ObjectPtr front = pair.as_list()->items[0].as_object();
  EXPECT_EQ(front->get_attr("size").as_int(), 4);
  EXPECT_EQ(front->get_attr("name").as_str(), "tex");
  // The array is read as a flat list, so index 5 is row 1, column 2: the z of the apex. It is
  // negative because the pyramids are inverted.
  EXPECT_DOUBLE_EQ(front->get_attr("Points").as_array()->f64()[5], -kApex);
  core::CallArgs shift;
  shift.positional = {Value(1.0)};
  front->call_method("shift", shift);
  EXPECT_DOUBLE_EQ(front->get_attr("zcov").as_double(), -1.0);
}
