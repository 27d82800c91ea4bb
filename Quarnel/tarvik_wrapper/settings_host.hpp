// How the kernel library reaches the circuit package's parameter-set registry.
//
// There is one registry per process, owned by the circuit package. The kernel
// and job-heap libraries never link the circuit package; its load step hands
// them a SettingsHost, and the sets it returns are the registry's own objects,
// so a change made through either side is seen by the other at the next read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/value.hpp"

namespace quarnel {

// A named parameter set as the libraries see it.
class SettingsSet {
 public:
  virtual ~SettingsSet() = default;
  virtual const std::string& name() const = 0;
  // The loaded content (a map for the parameter files), or none.
  virtual const core::Value& data() const = 0;
  // The value under `key` when the data is a map, else none. Never fails.
  virtual core::Value item(const std::string& key) const = 0;
  // Stores the value under `key` when the data is a map; otherwise does nothing.
  virtual void set(const std::string& key, const core::Value& value) = 0;
};

class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  // Constructs, loads and registers a set from a JSON file (a failure gives the
  // registry's one warning line and a set without data; it never throws).
  virtual std::shared_ptr<SettingsSet> load_set(const std::string& name,
                                                const std::string& filename) = 0;
  // Constructs and registers a set holding `data` directly.
  virtual std::shared_ptr<SettingsSet> make_set(const std::string& name, const core::Value& data) = 0;
  // The registered set of that name, or nullptr.
  virtual std::shared_ptr<SettingsSet> get_set(const std::string& name) const = 0;
  // The circuit package's band-gap-narrowing table (`bandgap_narrowing_RT`), or none.
  virtual core::Value bandgap_narrowing_RT() const = 0;
};

}  // namespace quarnel
