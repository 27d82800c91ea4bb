// Short builders of container values for the core tests: L list, T tuple,
// D dict (entries in the order given).
#pragma once

#include <initializer_list>
#include <utility>

#include "core/value.hpp"

namespace core_test {

inline core::Value L(std::initializer_list<core::Value> items) { return core::make_list(items); }
inline core::Value T(std::initializer_list<core::Value> items) { return core::make_tuple(items); }
inline core::Value D(std::initializer_list<std::pair<core::Value, core::Value>> entries) {
  auto d = core::make_dict();
  for (const auto& [k, v] : entries) d->set(k, v);
  return d;
}

}  // namespace core_test
