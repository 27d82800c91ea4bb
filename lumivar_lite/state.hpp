// The options record: an ordered map from text keys to values whose every key
// is also readable and writable as a field.
//
// Entries live in the object's ordered field storage, so `options.I_thresh`
// and `options["I_thresh"]` are two views of one entry. Copies are shallow:
// values are core::Value, whose containers and arrays are shared by reference,
// while adding or rebinding a key in one record leaves the other unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/object.hpp"
#include "core/value.hpp"

namespace lumivar {

class State : public core::Object {
 public:
  State() = default;
  // Shallow copies of another record or of a map with text keys, order kept.
  State(const State& other);
  explicit State(const core::Dict& entries);
  explicit State(const core::OrderedMap<core::Value>& entries);
  State& operator=(const State& other);

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // Key access: a missing key fails with the map's key error (the key's repr).
  const core::Value& get_item(const std::string& key) const;
  void set_item(const std::string& key, core::Value value);
  bool contains(const std::string& key) const { return fields_.contains(key); }
  bool erase(const std::string& key) { return fields_.erase(key); }
  std::size_t size() const { return fields_.size(); }
  std::vector<std::string> keys() const;

  // Field access: a missing key fails with a key error naming the key.
  core::Value get_attr(const std::string& name) const override;
  void set_attr(const std::string& name, const core::Value& value) override;

  // Typed shortcuts over get_attr.
  double get_double(const std::string& name) const { return get_attr(name).as_double(); }
  std::int64_t get_int(const std::string& name) const { return get_attr(name).as_int(); }

  std::string repr() const override;
};

using StatePtr = std::shared_ptr<State>;

// Accepts a State object or a dict with text keys; TypeError otherwise.
StatePtr state_from_value(const core::Value& v);

// Adds "State" (a constructor taking an optional map) to a namespace.
void add_state_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
