// The record of default options: a State holding every option of the optical
// calculations with its default, in a fixed order.
#pragma once

#include <memory>

#include "lumivar_lite/state.hpp"

namespace lumivar {

class default_options : public State {
 public:
  // Every construction builds new values (a new wavelength array, a new S4_options map).
  default_options();

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
};

// A new record of defaults, as a shared object.
std::shared_ptr<default_options> make_default_options();

// Adds "default_options" to a namespace.
void add_options_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
