// Saved artifacts: deep copy, JSON files and equality of object trees.
//
// Every object that can be cloned and saved derives from Artifact. Its saved
// fields live in the object's ordered field map (core::Object::fields()), in the
// order they were first set; caches that never reach a file may be typed C++
// members, cleared by clear_ephemeral_fields(). Each class carries an
// ArtifactClass: its class table plus the field policy (critical, parent,
// ephemeral and never-saved fields), inherited and extended by subclasses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/object.hpp"
#include "core/value.hpp"

namespace quarnel {

struct ArtifactPolicy {
  std::vector<std::string> critical_fields;        // `_critical_fields`
  std::string parent_pointer_name;                 // `_parent_pointer_name`; empty: none
  // `_parent_pointer_class`. When a class is its own owner class, point this at the
  // table's final location (e.g. a function-local static), never at a local copy that is
  // being built and returned.
  const core::ClassInfo* parent_pointer_class = nullptr;
  std::vector<std::string> ephemeral_fields;       // `_ephemeral_fields`
  std::vector<std::string> dont_serialize;         // `_dont_serialize`
  // Accepted kinds of saved fields, checked when a saved file is unpacked (a field not
  // listed is not checked). A saved file is outside input: declare here what a field may
  // hold, and check the rest in Artifact::validate_unpacked().
  core::OrderedMap<std::vector<core::Value::Kind>> field_kinds;

  bool is_critical(const std::string& f) const;
  bool is_ephemeral(const std::string& f) const;
  bool is_never_saved(const std::string& f) const;
};

// The class table of an artifact class, with its merged field policy.
class ArtifactClass : public core::ClassInfo {
 public:
  ArtifactPolicy policy;
  // A subclass table: copies the base's policy so the subclass can extend it.
  static ArtifactClass derived(const ArtifactClass& base, std::string module_path,
                               std::string qualname);
};

enum class CloneMode { Clone, Json, Bson, Unpack };

class Artifact : public core::Object {
 public:
  static constexpr double _float_rtol = 1e-6;
  static constexpr double _float_atol = 1e-23;
  // Deepest nesting of values the walk accepts (objects, maps, lists, packaged values);
  // a deeper tree fails with ValueError instead of exhausting the stack.
  static constexpr std::size_t max_nesting_depth = 512;

  // The plain artifact: holds `value` in its one field `artifacts_to_save`.
  Artifact() = default;
  explicit Artifact(core::Value value);

  const core::ClassInfo& class_info() const override;
  const ArtifactClass& artifact_class() const {
    return static_cast<const ArtifactClass&>(class_info());
  }
  static const ArtifactClass& static_class();  // the table of the plain Artifact

  // The owner this object points back to (its parent field), or nullptr.
  // Held weakly: an owner owns its children, never the reverse.
  std::shared_ptr<Artifact> parent_pointer() const { return parent_.lock(); }
  void set_parent_pointer(const std::shared_ptr<Artifact>& owner) { parent_ = owner; }

  // Deep copy by the walk in mode "clone".
  std::shared_ptr<Artifact> clone(bool critical_fields_only = false) const;
  // Writes the object as a saved artifact; returns the path text written.
  std::string dump(const std::string& path, int indent = 2, bool critical_fields_only = false) const;
  // Reads a saved artifact and rebuilds its value tree.
  static core::Value load(const std::string& path);

  // Equality on the critical fields with the numeric tolerances.
  bool equals(const core::Object& other) const override;

  // Resets every ephemeral field to its class default, or removes it.
  virtual void clear_ephemeral_fields();
  // Runs on every object that clone or unpack creates: rebuilds parent pointers.
  // Subclasses extend it (their compile steps run after it).
  virtual void post_init();
  // Runs on every object that unpack creates, after its fields are stored and before
  // post_init: refuses fields a saved file must not give this class (TypeError or
  // ValueError). The base checks the policy's field_kinds; subclasses extend it.
  virtual void validate_unpacked() const;

  // The parent field through get_attr/set_attr works as well.
  core::Value get_attr(const std::string& name) const override;
  void set_attr(const std::string& name, const core::Value& value) override;

 private:
  std::weak_ptr<Artifact> parent_;
};

// The walk behind clone, dump and load.
core::Value clone_or_package(const core::Value& value, CloneMode mode = CloneMode::Clone,
                             bool critical_fields_only = false);

// The artifact class table: the only classes that loading can produce.
// Classes register here explicitly when their module loads.
void register_artifact_class(const ArtifactClass& cls);
// The class for a module path (legacy aliases resolved) and qualified name, or nullptr.
// Runs the module's load step first when one was registered and has not run yet.
const ArtifactClass* find_artifact_class(const std::string& module_path, const std::string& qualname);
// The load step of a module whose classes register themselves: run once, the first time
// a lookup names that module path (so a saved file can name a module not loaded yet).
void register_artifact_module(const std::string& module_path, std::function<void()> load_step);

}  // namespace quarnel
