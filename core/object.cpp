/*
 * Resolves attributes and methods by name through class tables and binds call arguments to
 * signatures. Lookups in a ClassInfo start at the class and follow the base pointers, so the
 * nearest declaration hides those further up. Method calls, direct or through a bound Function,
 * pass through bind_args() first, so a body receives one value per parameter. Failed lookups and
 * bad arguments are reported as AttributeError and TypeError.
 */
#include "core/object.hpp"

namespace core {

// The saved fields go to the release queue, so a chain of objects holding
// each other is freed without one nested destructor call per link.
Object::~Object() {
  for (auto& entry : fields_) detail::release_nested(entry.second);
}

// The result points into the class table, so it must not be kept across a change to that table.
const Field* ClassInfo::find_field(const std::string& name) const {
  for (const ClassInfo* c = this; c; c = c->base)
    if (const Field* f = c->fields.find(name)) return f;
  return nullptr;
}

const Method* ClassInfo::find_method(const std::string& name) const {
  for (const ClassInfo* c = this; c; c = c->base)
    if (const Method* m = c->methods.find(name)) return m;
  return nullptr;
}

const Value* ClassInfo::find_class_attribute(const std::string& name) const {
  for (const ClassInfo* c = this; c; c = c->base)
    if (const Value* v = c->class_attributes.find(name)) return v;
  return nullptr;
}

// Classes are compared by address, so each class needs a single ClassInfo object. A class counts
// as a subclass of itself.
bool ClassInfo::is_subclass_of(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c; c = c->base)
    if (c == &other) return true;
  return false;
}

namespace {
[[noreturn]] void no_attribute(const Object& o, const std::string& name) {
  throw AttributeError("'" + o.class_info().qualname + "' object has no attribute '" + name + "'");
}
}  // namespace

Value Object::get_attr(const std::string& name) const {
  const ClassInfo& ci = class_info();
  if (const Field* f = ci.find_field(name)) return f->get(*this);
  if (const Value* v = fields_.find(name)) return *v;
  if (const Value* v = ci.find_class_attribute(name)) return *v;
  if (ci.find_method(name)) {
    // Binding needs a mutable owner, hence the cast. The object must already be held by a shared
    // pointer, or shared_from_this() throws.
    auto self = std::const_pointer_cast<Object>(shared_from_this());
    return bind_method(self, name);
  }
  no_attribute(*this, name);
}

void Object::set_attr(const std::string& name, const Value& value) {
  const ClassInfo& ci = class_info();
  if (const Field* f = ci.find_field(name)) {
    // A read-only field fails here rather than falling through to the instance map, where
    // get_attr() would never see the value behind the declared field.
    if (!f->set) throw AttributeError("can't set attribute '" + name + "'");
    f->set(*this, value);
    return;
  }
  if (ci.keyword_attributes || fields_.contains(name)) {
    fields_.set(name, value);
    return;
  }
  no_attribute(*this, name);
}

// Looks in the same four places as get_attr() but runs no getter, so a field whose getter would
// throw still counts as present.
bool Object::has_attr(const std::string& name) const {
  const ClassInfo& ci = class_info();
  return ci.find_field(name) || fields_.contains(name) || ci.find_class_attribute(name) ||
         ci.find_method(name);
}

Value Object::call_method(const std::string& name, const CallArgs& args) {
  const Method* m = class_info().find_method(name);
  if (!m) no_attribute(*this, name);
  BoundArgs bound = bind_args(name, m->signature, args);
  return m->call(*this, bound);
}

std::string Object::repr() const {
  const ClassInfo& ci = class_info();
  return "<" + ci.module_path + "." + ci.qualname + " object>";
}

// For parameters a, b=2 and keyword-only c=3, a call with 1 and c=5 binds to the values 1, 2, 5.
BoundArgs bind_args(const std::string& what, const Signature& sig, const CallArgs& args) {
  BoundArgs out;
  const std::size_t n = sig.params.size();
  out.values.resize(n);
  // Records which slots the caller filled, so that an explicitly passed none value is not mistaken
  // for a missing argument and replaced by the default.
  std::vector<bool> given(n, false);

  // Counting stops at the first keyword-only parameter, so everything listed after it can be
  // reached by keyword only.
  std::size_t positional_slots = 0;
  while (positional_slots < n && !sig.params[positional_slots].keyword_only) ++positional_slots;
  if (args.positional.size() > positional_slots)
    throw TypeError(what + "() takes " + std::to_string(positional_slots) +
                    " positional argument" + (positional_slots == 1 ? "" : "s") + " but " +
                    std::to_string(args.positional.size()) +
                    (args.positional.size() == 1 ? " was given" : " were given"));
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    out.values[i] = args.positional[i];
    given[i] = true;
  }

  for (const auto& [key, value] : args.keywords) {
    std::size_t i = 0;
    while (i < n && sig.params[i].name != key) ++i;
    if (i == n) {
      if (!sig.any_keywords)
        throw TypeError(what + "() got an unexpected keyword argument '" + key + "'");
      out.extra_keywords.set(key, value);
      continue;
    }
    // Catches a parameter already filled by position, such as a first parameter a called with 1
    // and a=2.
    if (given[i]) throw TypeError(what + "() got multiple values for argument '" + key + "'");
    out.values[i] = value;
    given[i] = true;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (given[i]) continue;
    if (!sig.params[i].default_value)
      throw TypeError(what + "() missing required argument: '" + sig.params[i].name + "'");
    out.values[i] = *sig.params[i].default_value;
  }
  return out;
}

Value Function::call(const CallArgs& args) const {
  BoundArgs bound = bind_args(name_, sig_, args);
  return body_(bound);
}

// The method is looked up now, so an unknown name fails at binding and not at the later call. The
// callable shares ownership of the object; storing it in that object's own fields would form a
// cycle.
FunctionPtr bind_method(const ObjectPtr& self, const std::string& name) {
  const Method* m = self->class_info().find_method(name);
  if (!m) throw AttributeError("'" + self->class_info().qualname + "' object has no attribute '" + name + "'");
  // A copy of the method: the callable stays valid whatever later happens to the class table.
  return std::make_shared<Function>(name, m->signature,
                                    [self, method = *m](BoundArgs& a) { return method.call(*self, a); });
}

}  // namespace core
