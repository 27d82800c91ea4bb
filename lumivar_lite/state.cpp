/*
 * Implements a record that keeps text keys in order and reaches one field map through item access,
 * attribute access and the item methods offered to scripts. Construction and assignment copy that
 * map, lookups throw a key error when the key is absent, and writes add or replace an entry.
 * state_from_value turns a record or a dict into a shared record, and add_state_names builds on it
 * to give scripts a constructor.
 */
#include "lumivar_lite/state.hpp"

namespace lumivar {

// The base part is default-constructed, so the field map is all that is carried over from the
// other record.
State::State(const State& other) : core::Object() { fields_ = other.fields_; }

State& State::operator=(const State& other) {
  if (this != &other) fields_ = other.fields_;
  return *this;
}

State::State(const core::Dict& entries) {
  for (const auto& [k, v] : entries.entries) {
    // The first key that is not a text aborts construction, so a partly filled record never
    // reaches the caller.
    if (!k.is_str()) throw core::TypeError("option keys must be texts, got " + k.type_name());
    fields_.set(k.as_str(), v);
  }
}

State::State(const core::OrderedMap<core::Value>& entries) { fields_ = entries; }

const core::ClassInfo& State::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.state";
    c.qualname = "State";
    c.keyword_attributes = true;
    c.make_blank = [] { return std::make_shared<State>(); };
    // Item access by key, for callers that reach records through the item protocol.
    c.methods.set("__getitem__", {{{{"key", std::nullopt, false}}, false},
                                  [](core::Object& o, core::BoundArgs& a) -> core::Value {
                                    const core::Value& key = a[0];
                                    // A key of another type cannot be present, so reading reports
                                    // it as missing, while the setter below rejects it as a type
                                    // error.
                                    if (!key.is_str()) throw core::KeyError(core::repr(key));
                                    return static_cast<State&>(o).get_item(key.as_str());
                                  }});
    c.methods.set("__setitem__", {{{{"key", std::nullopt, false}, {"value", std::nullopt, false}}, false},
                                  [](core::Object& o, core::BoundArgs& a) -> core::Value {
                                    const core::Value& key = a[0];
                                    if (!key.is_str())
                                      throw core::TypeError("option keys must be texts, got " + key.type_name());
                                    static_cast<State&>(o).set_item(key.as_str(), a[1]);
                                    return core::Value();
                                  }});
    return c;
  }();
  return info;
}

// The reference points into this record's own storage, so copy the value before erasing its key.
const core::Value& State::get_item(const std::string& key) const {
  const core::Value* v = fields_.find(key);
  if (!v) throw core::KeyError(core::repr(core::Value(key)));
  return *v;
}

void State::set_item(const std::string& key, core::Value value) { fields_.set(key, std::move(value)); }

std::vector<std::string> State::keys() const {
  std::vector<std::string> out;
  out.reserve(fields_.size());
  for (const auto& e : fields_) out.push_back(e.first);
  return out;
}

core::Value State::get_attr(const std::string& name) const {
  if (const core::Value* v = fields_.find(name)) return *v;
  throw core::KeyError("The state object does not have an entry for the key '" + name + "'.");
}

void State::set_attr(const std::string& name, const core::Value& value) { fields_.set(name, value); }

std::string State::repr() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields_) {
    if (!first) out += ", ";
    first = false;
    out += core::repr(core::Value(k)) + ": " + core::repr(v);
  }
  return out + "}";
}

StatePtr state_from_value(const core::Value& v) {
  // A State comes back as the same shared object, so changes through the result reach the caller's
  // record; a dict is copied into a new one.
  if (auto s = v.object_as<State>()) return s;
  if (v.is_dict()) return std::make_shared<State>(*v.as_dict());
  throw core::TypeError("expected an options record or a dict, got " + v.type_name());
}

void add_state_names(core::OrderedMap<core::Value>& names) {
  core::Signature sig;
  sig.params.push_back({"entries", core::Value(), false});
  names.set("State", std::make_shared<core::Function>("State", sig, [](core::BoundArgs& a) -> core::Value {
              const core::Value& e = a[0];
              if (e.is_none()) return std::make_shared<State>();
              // The copy gives the script a record of its own even when state_from_value returned
              // the argument itself.
              return std::make_shared<State>(*state_from_value(e));
            }));
}

}  // namespace lumivar
