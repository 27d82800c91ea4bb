// Small helpers shared by the circuit model's source files.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/object_model_helpers.hpp"
#include "core/format.hpp"
#include "core/value.hpp"

namespace quarnel::circuit_detail {

// A number given to a circuit operation (TypeError naming it otherwise), and a list of doubles.
using object_model::doubles_list;
using object_model::to_number;

inline core::Value number_or_none(const std::optional<double>& v) {
  return v ? core::Value(*v) : core::Value();
}

// A flat vector of doubles from a number, list, tuple or array (TypeError otherwise).
std::vector<double> to_doubles(const core::Value& v, const std::string& what);

// The extent [width, height] held in a field of a component, or none.
std::optional<std::array<double, 2>> pair_field(const CircuitComponent& c, const std::string& name);

// The group given to the operation `what` (TypeError "<what> needs a CircuitGroup, got <kind>").
inline GroupPtr group_arg(const core::Value& v, const std::string& what) {
  auto g = v.object_as<CircuitGroup>();
  if (!g) throw core::TypeError(what + " needs a CircuitGroup, got " + v.type_name());
  return g;
}

// A component held in a value (TypeError otherwise).
ComponentPtr to_component(const core::Value& v, const std::string& what);
// The same for a fixed description (no text is built unless the check fails).
ComponentPtr to_component(const core::Value& v, const char* what);

// Names the solver reads from every component; solver_attr recognises them by address.
inline constexpr char kMaxIName[] = "max_I";
inline constexpr char kMaxNumPointsName[] = "max_num_points";
inline constexpr char kTypeNumberName[] = "_type_number";

// get_attr(name) for one of the names above, faster for repeated reads.
core::Value solver_attr(const CircuitComponent& c, const char* name);
// The `_type_number` class attribute of a class as an int, -1 when it has none.
int class_type_number(const core::ClassInfo& ci);

// Linear interpolation inside the table (xp ascending); the end values outside it.
double interp_hold(double x, const CurveArray& xp, const CurveArray& fp);

}  // namespace quarnel::circuit_detail
