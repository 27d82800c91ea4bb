// The optical structure model: the ordered list of elements of a stack
// (Interface, BulkLayer, Roughness) between an incidence and a transmission
// medium, the thin films (Layer) of an interface, and the converters from a
// device description map.
//
// Every class keeps its fields, declared and keyword ones alike, in the
// object's ordered field map, so all of them are reachable by name; the typed
// accessors below read that map.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/object.hpp"
#include "core/value.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/ray_tracing/rt_surface.hpp"

namespace lumivar {

using Keywords = core::OrderedMap<core::Value>;

// Three significant digits, fixed notation with at least one decimal for
// magnitudes 1e-4 up to below 100, else exponent notation (75.0, 12.3,
// 1e+02, 1.5e+03).
std::string format_three_digits(double v);

class Layer : public core::Object {
 public:
  Layer(core::Value width, core::Value material, core::Value role = {}, core::Value geometry = {},
        const Keywords& keywords = {});
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  double width() const { return get_attr("width").as_double(); }
  core::Value material() const { return get_attr("material"); }
  core::Value role() const { return get_attr("role"); }
  // "<[role ]layer 75.0nm <SimpleMaterial Si>>"
  std::string repr() const override;
};

class BulkLayer : public core::Object {
 public:
  BulkLayer(core::Value width, core::Value material, const Keywords& keywords = {});
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
  double width() const { return get_attr("width").as_double(); }
  core::Value material() const { return get_attr("material"); }
};

class Roughness : public core::Object {
 public:
  explicit Roughness(core::Value stdev);
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
  double stdev() const { return get_attr("stdev").as_double(); }
};

class Interface : public core::Object {
 public:
  // The seven methods, in order.
  static const std::vector<std::string>& valid_methods();

  // ValueError "Unknown method ..." for a method outside the seven. layers:
  // Layer objects or raw entries (thickness in nm, then n and k items).
  Interface(core::Value method, core::Value layers = core::make_list(), core::Value texture = {},
            core::Value prof_layers = {}, bool coherent = true, const Keywords& keywords = {});
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  std::string method() const { return core::str(get_attr("method")); }
  std::vector<core::Value> layers() const;
  // The texture, when one is set.
  std::optional<TexturePair> texture() const;
  std::vector<core::Value> materials() const;
  std::vector<double> widths() const;
  bool coherent() const { return get_attr("coherent").truthy(); }
};

// Holds a texture; nothing reads it.
class Texture : public core::Object {
 public:
  explicit Texture(core::Value texture);
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
};

// The textures of one interface, wrapped for the ray tracer.
class RTgroup : public core::Object {
 public:
  RTgroup(core::Value textures, core::Value materials = core::make_list(), core::Value widths = core::make_list());
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
};

class Structure : public core::Object {
 public:
  // elements: a list or tuple (none for an empty structure). Keyword
  // attributes are set first; the fixed fields then overwrite any keyword of
  // their name except light_trapping_onset_wavelength.
  explicit Structure(const core::Value& elements = {}, const Keywords& keywords = {});
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  const core::ListPtr& elements() const { return elements_; }
  std::size_t size() const { return elements_->items.size(); }
  // Position from 0; negative counts from the end. IndexError when outside.
  const core::Value& at(std::int64_t i) const;

  void append(const core::Value& element, const core::Value& layer_label = {}, std::int64_t repeats = 1);
  // AssertionError for elements that are not a list, or labels not one per element.
  void append_multiple(const core::Value& elements, const core::Value& layer_labels = {}, std::int64_t repeats = 1);
  // Sum of the elements' widths (AttributeError for an element without one).
  double width() const;
  // Label (none included) -> summed width of its elements / total width.
  core::DictPtr relative_widths() const;
  core::ListPtr labels() const;

  std::string repr() const override;

 private:
  core::ListPtr elements_ = core::make_list();
};

using StructurePtr = std::shared_ptr<Structure>;

// ------------------------------------------------------------ converters

std::string InLineComposition(const core::Value& layer);
core::DictPtr TesmarMaterialToStr(const core::Value& material);
std::shared_ptr<SimpleMaterial> ToSimpleMaterial(const core::Value& composition, const core::Value& temperature,
                                                 bool execute = false, const Keywords& extras = {});
std::shared_ptr<Layer> ToLayer(const core::Value& width, const core::Value& material, const core::Value& role);
StructurePtr ToStructure(const core::Value& device);

// Adds Structure, BulkLayer, Roughness, Interface, Layer, Texture, RTgroup and
// the converters to a namespace.
void add_structure_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
