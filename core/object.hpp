// Objects and their class tables.
//
// Every class that a client statement or a saved file can reach derives from
// Object and has one ClassInfo: module path and qualified name, base class,
// fields (name -> get/set as Value), methods (name -> signature -> call), and
// whether it takes arbitrary keyword attributes. The same table serves the
// artifact walk, the statement evaluator and text forms.
//
// Objects may keep saved fields in their ordered `fields()` map (it gives the
// field order of saved files, undeclared instance fields and access by name);
// caches and parent pointers stay typed C++ members. `get_attr`/`set_attr`
// look a name up first in the class's declared fields (walking the base
// classes), then in the instance map.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace core {

class Object;
class ClassInfo;

// One parameter of an operation.
struct Param {
  std::string name;
  std::optional<Value> default_value;  // none: required
  bool keyword_only = false;
};

struct Signature {
  std::vector<Param> params;
  bool any_keywords = false;  // further keyword arguments are collected, not refused
};

// The arguments of a call as written by the caller.
struct CallArgs {
  std::vector<Value> positional;
  OrderedMap<Value> keywords;
};

// Arguments bound to a signature: one value per parameter in parameter order
// (defaults filled in), plus the extra keywords when the signature takes any.
struct BoundArgs {
  std::vector<Value> values;
  OrderedMap<Value> extra_keywords;
  const Value& operator[](std::size_t i) const { return values.at(i); }
};

// Binds by position, then by keyword. Fails with TypeError naming `what` for a
// missing required argument, a surplus positional argument, a keyword given
// twice or a keyword the operation does not take.
BoundArgs bind_args(const std::string& what, const Signature& sig, const CallArgs& args);

struct Field {
  std::function<Value(const Object&)> get;
  std::function<void(Object&, const Value&)> set;  // empty: read-only
};

struct Method {
  Signature signature;
  std::function<Value(Object& self, BoundArgs& args)> call;
};

class ClassInfo {
 public:
  std::string module_path;  // e.g. "Quarnel.circuit_model"
  std::string qualname;     // e.g. "Resistor"
  const ClassInfo* base = nullptr;
  OrderedMap<Field> fields;
  OrderedMap<Method> methods;
  // Class-level attributes read by every instance until it holds its own value
  // under that name (class constants and defaults such as `max_I` none).
  OrderedMap<Value> class_attributes;
  bool keyword_attributes = false;       // takes any keyword as an attribute
  std::function<ObjectPtr()> make_blank;  // a new object without running a constructor

  // Declared field or method, walking the base classes; nullptr when absent.
  const Field* find_field(const std::string& name) const;
  const Method* find_method(const std::string& name) const;
  const Value* find_class_attribute(const std::string& name) const;
  // True when this class is `other` or derives from it.
  bool is_subclass_of(const ClassInfo& other) const;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object();
  virtual const ClassInfo& class_info() const = 0;

  // The instance's own ordered field storage.
  OrderedMap<Value>& fields() { return fields_; }
  const OrderedMap<Value>& fields() const { return fields_; }

  // Attribute access by name: declared fields first, then the instance map,
  // then the class attributes, then methods (as bound callables).
  // A missing name fails with AttributeError "'<Class>' object has no attribute '<name>'".
  virtual Value get_attr(const std::string& name) const;
  // Declared field with a setter, else the instance map when the class takes
  // keyword attributes or the field is already there; otherwise AttributeError.
  virtual void set_attr(const std::string& name, const Value& value);
  bool has_attr(const std::string& name) const;

  // Calls a declared method with caller-written arguments.
  Value call_method(const std::string& name, const CallArgs& args);

  // Text form used by repr(); default "<Module.Qualname object>".
  virtual std::string repr() const;
  // Equality used by Value ==; default identity.
  virtual bool equals(const Object& other) const { return this == &other; }

 protected:
  OrderedMap<Value> fields_;
};

// A callable value: a free operation of a namespace, or a method bound to its object.
class Function {
 public:
  Function(std::string name, Signature sig, std::function<Value(BoundArgs&)> body)
      : name_(std::move(name)), sig_(std::move(sig)), body_(std::move(body)) {}
  const std::string& name() const { return name_; }
  const Signature& signature() const { return sig_; }
  Value call(const CallArgs& args) const;

 private:
  std::string name_;
  Signature sig_;
  std::function<Value(BoundArgs&)> body_;
};

// A method of `self` as a callable value (keeps the object alive).
FunctionPtr bind_method(const ObjectPtr& self, const std::string& name);

}  // namespace core
