/*
 * Copies, saves and rebuilds trees of artifacts, and compares them with numeric tolerances. One
 * recursive walk serves four modes: dump turns an object into a plain document and writes it, load
 * reads a document and walks it back into objects, and clone goes straight from object to object.
 * Both creating modes end in one build step that filters fields by the class policy, fills a blank
 * object and runs its hooks, children before parents. Loading finds classes by name in a shared
 * table, so a class must be registered, directly or by its module's load step, before a saved
 * document can name it.
 */
#include "Quarnel/artifact.hpp"
#include "Quarnel/package.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>
#include <utility>

#include "Quarnel/object_model_helpers.hpp"
#include "Quarnel/utilities.hpp"
#include "core/bson.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/ndarray.hpp"

namespace quarnel {

using namespace object_model;

// ---------------------------------------------------------------- policy and classes

bool ArtifactPolicy::is_critical(const std::string& f) const { return contains_name(critical_fields, f); }
bool ArtifactPolicy::is_ephemeral(const std::string& f) const { return contains_name(ephemeral_fields, f); }
bool ArtifactPolicy::is_never_saved(const std::string& f) const { return contains_name(dont_serialize, f); }

ArtifactClass ArtifactClass::derived(const ArtifactClass& base, std::string module_path,
                                     std::string qualname) {
  ArtifactClass c;
  c.module_path = std::move(module_path);
  c.qualname = std::move(qualname);
  // The table keeps a bare pointer to its base, so the base must outlive it; function-local
  // statics such as the one in Artifact::static_class() meet this.
  c.base = &base;
  c.keyword_attributes = base.keyword_attributes;
  // The policy is copied by value here, so a change made to the base's policy afterwards does not
  // reach the subclass.
  c.policy = base.policy;
  // make_blank is deliberately not inherited: it would create objects of the base class.
  return c;
}

// Built on the first call and kept at one address for the rest of the program. That address is the
// identity of the class: registration, build and equals compare table pointers, not names.
const ArtifactClass& Artifact::static_class() {
  static const ArtifactClass cls = [] {
    ArtifactClass c;
    c.module_path = "Quarnel.utilities";
    c.qualname = "Artifact";
    // The blank must be owned by a shared_ptr, because post_init needs weak_from_this() to hand
    // itself to its children.
    c.make_blank = [] { return std::make_shared<Artifact>(); };
    return c;
  }();
  return cls;
}

// ---------------------------------------------------------------- class table

namespace {

// Holds bare pointers to class tables it does not own, keyed by module path and qualified name, so
// a registered table has to stay alive as long as lookups can happen.
struct ClassTable {
  std::map<std::pair<std::string, std::string>, const ArtifactClass*> classes;
  std::map<std::string, std::size_t> class_count;  // module path -> registered classes
  std::map<std::string, std::function<void()>> pending_modules;
};

ClassTable& table() {
  // The plain Artifact is entered on first use, so it can be loaded without a registration call.
  // Its count of 1 also marks its module as loaded for register_artifact_module.
  static ClassTable t = [] {
    ClassTable init;
    const ArtifactClass& a = Artifact::static_class();
    init.classes[{a.module_path, a.qualname}] = &a;
    init.class_count[a.module_path] = 1;
    return init;
  }();
  return t;
}

// Maps a legacy module path to its present one; a path without an alias is returned unchanged.
std::string current_module_path(const std::string& module_path) {
  if (auto current = resolve_module_alias(module_path)) return *current;
  return module_path;
}

// Runs the pending load step of a module, once; true when the module has classes.
bool module_known(const std::string& module_path) {
  ClassTable& t = table();
  auto pending = t.pending_modules.find(module_path);
  if (pending != t.pending_modules.end()) {
    // The step is moved out and its entry erased before it runs. A lookup of the same module made
    // from inside the step then finds nothing pending and cannot start it again.
    std::function<void()> step = std::move(pending->second);
    t.pending_modules.erase(pending);
    step();
  }
  // The count is read after the step has run, because the step is what registers the module's
  // classes. A step that registers nothing for this path leaves the module unknown.
  auto it = t.class_count.find(module_path);
  return it != t.class_count.end() && it->second > 0;
}

}  // namespace

void register_artifact_class(const ArtifactClass& cls) {
  ClassTable& t = table();
  auto key = std::make_pair(cls.module_path, cls.qualname);
  auto it = t.classes.find(key);
  if (it != t.classes.end()) {
    // Registering the same table again is harmless and leaves the count alone; a different table
    // under the same name is refused, since a saved name must mean one class.
    if (it->second == &cls) return;
    throw core::ValueError("artifact class '" + cls.module_path + "." + cls.qualname +
                           "' is registered twice");
  }
  t.classes[key] = &cls;
  ++t.class_count[cls.module_path];
}

void register_artifact_module(const std::string& module_path, std::function<void()> load_step) {
  if (table().class_count.count(module_path)) return;  // already loaded
  // A second step for a module still pending replaces the first. Lookups resolve aliases before
  // they search, so the path given here should be the current one, not a legacy alias.
  table().pending_modules[module_path] = std::move(load_step);
}

const ArtifactClass* find_artifact_class(const std::string& module_path, const std::string& qualname) {
  const std::string module = current_module_path(module_path);
  // This may run the module's load step, so it has to come before the class search; a class the
  // step has just registered is then found by the same call.
  if (!module_known(module)) return nullptr;
  const ClassTable& t = table();
  auto it = t.classes.find({module, qualname});
  return it == t.classes.end() ? nullptr : it->second;
}

namespace {

[[noreturn]] void unknown_class(const std::string& module_path, const std::string& qualname) {
  throw core::ValueError("Cannot load class '" + module_path + "." + qualname +
                         "': it is not an artifact class");
}

// The throwing form of find_artifact_class, for saved documents, where an unknown name has to stop
// the load.
const ArtifactClass& class_by_names(const std::string& module_path, const std::string& qualname) {
  const ArtifactClass* cls = find_artifact_class(module_path, qualname);
  if (!cls) unknown_class(module_path, qualname);
  return *cls;
}

// A legacy "__class__" text: module parts, then the qualified name.
const ArtifactClass& class_by_legacy_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at the dots and pushes at least one part, even for an empty text, so parts.size() - 1
  // below cannot wrap around.
  while (true) {
    std::size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Tries the longest module path first. For "a.b.C.D" it asks for module "a.b.C" with class "D",
  // then "a.b" with "C.D", then "a" with "b.C.D". A text without a dot gives k = 0, skips the loop
  // and is refused.
  for (std::size_t k = parts.size() - 1; k >= 1; --k) {
    std::string module = parts[0];
    for (std::size_t i = 1; i < k; ++i) module += "." + parts[i];
    if (!module_known(current_module_path(module))) continue;
    std::string qualname = parts[k];
    for (std::size_t i = k + 1; i < parts.size(); ++i) qualname += "." + parts[i];
    // The first known module decides. If it lacks the class this throws, and shorter module paths
    // are not tried.
    return class_by_names(module, qualname);
  }
  throw core::ValueError("Could not resolve legacy __class__: " + core::repr(Value(path)));
}

// ---------------------------------------------------------------- base64

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding, used for bytes in JSON documents. Three bytes make 24 bits, read
// as four 6-bit digits: "Man" gives 19, 22, 5, 46, which is "TWFu".
std::string base64_encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char stop bytes above 127 from being sign-extended and setting bits
    // that belong to their neighbours.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left over. The single byte "M" (77) gives digits 19 and 16 and two pads,
  // "TQ=="; two bytes give three digits and one pad.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict inverse of base64_encode: line breaks, missing padding and foreign characters raise
// ValueError. An empty text gives empty bytes.
std::string base64_decode(const std::string& in) {
  auto fail = [] { throw core::ValueError("Invalid base64 text in packaged bytes"); };
  if (in.size() % 4 != 0) fail();
  auto digit = [&](char c) -> unsigned {
    // The search covers the 64 digits but not the array's closing zero, so a zero character is
    // refused. '=' is no digit either, which rules out padding in the first two places of a group.
    const char* p = std::find(kB64, kB64 + 64, c);
    if (p == kB64 + 64) fail();
    return static_cast<unsigned>(p - kB64);
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // The number of pads sets the number of bytes: 0 gives three, 1 gives two, 2 gives one. For
    // "TQ==" the digits 19 and 16 make 77 << 16, and the one byte written is 77.
    const int pad = (in[i + 3] == '=') + (in[i + 2] == '=');
    // Padding may stand only in the final group; text after it would mean two encodings joined
    // together.
    if (pad && !last) fail();
    // Refuses a group such as "TQ=u", where a digit follows a pad.
    if (in[i + 2] == '=' && in[i + 3] != '=') fail();
    unsigned v = (digit(in[i]) << 18) | (digit(in[i + 1]) << 12);
    if (pad < 2) v |= digit(in[i + 2]) << 6;
    if (pad < 1) v |= digit(in[i + 3]);
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// ---------------------------------------------------------------- arrays

constexpr std::size_t kMaxArrayDims = 32;

[[noreturn]] void bad_array_payload(const std::string& why) {
  throw core::ValueError("Malformed packaged array: " + why);
}

// Collects the elements of rectangular nested lists, checking every level's length.
void collect_elements(const Value& v, std::size_t dim, const core::NDArray::Shape& shape,
                      std::vector<const Value*>& out) {
  // Every level has been entered, so this must be a number. A payload that is a bare number
  // arrives here at once, with an empty shape.
  if (dim == shape.size()) {
    if (!v.is_number()) bad_array_payload("element of kind " + v.type_name());
    // Pointers into the payload are collected, not copies, so the payload must stay alive and
    // unchanged until the array is built.
    out.push_back(&v);
    return;
  }
  if (!v.is_list()) bad_array_payload("the nested lists are not rectangular");
  const auto& items = v.as_list()->items;
  // The shape was read from first elements alone, so each list is measured against it: [[1, 2],
  // [3]] gives shape {2, 2} and fails at the second row.
  if (items.size() != shape[dim]) bad_array_payload("the nested lists are not rectangular");
  for (const auto& item : items) collect_elements(item, dim + 1, shape, out);
}

// Takes the shape from the chain of first elements, checks the whole payload against it, then
// picks the element type from the values found.
core::NDArray array_from_payload(const Value& payload) {
  core::NDArray::Shape shape;
  for (const Value* p = &payload; p->is_list();) {
    // Tested before the next level is added, which also bounds the recursion of collect_elements.
    if (shape.size() == kMaxArrayDims) bad_array_payload("more than 32 dimensions");
    const auto& items = p->as_list()->items;
    shape.push_back(items.size());
    // An empty list has no first element to follow, so the shape ends here: [[], []] gives {2, 0}.
    if (items.empty()) break;
    p = &items.front();
  }
  std::vector<const Value*> elems;
  collect_elements(payload, 0, shape, elems);
  // All booleans give a boolean array, all integers an int64 array, and a mixture such as [1, 2.5]
  // becomes doubles. all_of is true for an empty range, so the emptiness test is what sends an
  // empty array to the double case.
  const bool all_bool = !elems.empty() && std::all_of(elems.begin(), elems.end(), [](const Value* e) { return e->is_bool(); });
  const bool all_int = !elems.empty() && std::all_of(elems.begin(), elems.end(), [](const Value* e) { return e->is_int(); });
  if (all_bool) {
    std::vector<std::uint8_t> v;
    v.reserve(elems.size());
    for (const Value* e : elems) v.push_back(e->as_bool() ? 1 : 0);
    return core::NDArray::from_bools(std::move(v), shape);
  }
  if (all_int) {
    std::vector<std::int64_t> v;
    v.reserve(elems.size());
    for (const Value* e : elems) v.push_back(e->as_int());
    return core::NDArray(std::move(v), shape);
  }
  std::vector<double> v;
  v.reserve(elems.size());
  for (const Value* e : elems) v.push_back(e->as_double());
  return core::NDArray(std::move(v), shape);
}

// ---------------------------------------------------------------- the walk

const char* tag_of(const Value& v) { return v.is_str() ? v.as_str().c_str() : nullptr; }

// Wraps a value that the document has no direct form for: the tuple (1, 2) becomes a map with the
// flag "tuple" and the value [1, 2]. unpack_packaged reads this form back, so a new tag needs a
// branch there too.
Value packaged(const char* tag, Value payload) {
  auto d = core::make_dict();
  d->entries.emplace_back(Value("_Packaging_Flag"), Value(tag));
  d->entries.emplace_back(Value("value"), std::move(payload));
  return d;
}

const Value kModuleKey("__module__");
const Value kQualnameKey("__qualname__");
const Value kClassKey("__class__");
const Value kFlagKey("_Packaging_Flag");
const Value kValueKey("value");


// One walk over one value tree. The mode and the critical-only choice stay fixed for the whole
// walk, while path_ changes as the recursion enters and leaves containers.
class Walker {
 public:
  Walker(CloneMode mode, bool critical_only) : mode_(mode), critical_only_(critical_only) {}

  Value walk(const Value& v, std::size_t depth) {
    // The root has depth 0, so a value at depth 512 is still accepted and one at 513 is refused.
    if (depth > Artifact::max_nesting_depth)
      throw core::ValueError("Artifact tree nested deeper than " +
                             std::to_string(Artifact::max_nesting_depth) + " levels");
    // The guard lives until this call returns, so its entry is gone before the next sibling is
    // walked. A list held by two fields is therefore copied twice, not mistaken for a cycle.
    const PathEntry entry(*this, identity(v));
    switch (v.kind()) {
      case Kind::None:
      case Kind::Bool:
      case Kind::Int:
      case Kind::Float:
      case Kind::Str: return v;
      // A complex number survives copying but is saved as None.
      case Kind::Complex: return copying() ? v : Value();
      case Kind::Object: {
        auto a = v.object_as<Artifact>();
        // An object that is not an artifact becomes None in clones as well as in documents.
        if (!a) return Value();
        return walk_artifact(*a, depth);
      }
      case Kind::Dict: return walk_dict(*v.as_dict(), depth);
      case Kind::List: {
        auto out = core::make_list();
        out->items.reserve(v.as_list()->items.size());
        for (const auto& item : v.as_list()->items) out->items.push_back(walk(item, depth + 1));
        return out;
      }
      case Kind::Tuple: {
        std::vector<Value> items;
        items.reserve(v.as_tuple()->items.size());
        for (const auto& item : v.as_tuple()->items) items.push_back(walk(item, depth + 1));
        if (copying()) return core::make_tuple(std::move(items));
        return packaged("tuple", core::make_list(std::move(items)));
      }
      case Kind::Set: {
        if (copying()) {
          auto out = core::make_set();
          for (const auto& item : v.as_set()->items) out->insert(walk(item, depth + 1));
          return out;
        }
        // Items are ordered by their text, so the saved form does not depend on insertion order.
        // It is text order, not numeric order: an item shown as 10 comes before one shown as 9.
        std::vector<std::pair<std::string, const Value*>> order;
        for (const auto& item : v.as_set()->items) order.emplace_back(core::repr(item), &item);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        auto out = core::make_list();
        for (const auto& [text, item] : order) out->items.push_back(walk(*item, depth + 1));
        return packaged("set", out);
      }
      case Kind::Array: {
        const core::NDArray& a = *v.as_array();
        if (copying()) return std::make_shared<core::NDArray>(a);
        std::size_t flat = 0;
        // An array without dimensions has no nested-list form, so its single element is saved.
        // Unpacking returns that element as a plain number, not as an array.
        if (a.ndim() == 0) return packaged("arr.scalar", array_element(a, 0));
        return packaged("arr.array", nested_list(a, 0, flat));
      }
      case Kind::DateTime:
        // JSON has no date type, so the ISO text is stored; in the other modes the value stays as
        // it is.
        if (mode_ == CloneMode::Json) return packaged("datetime", Value(v.as_datetime().iso()));
        return v;
      case Kind::Date:
        if (mode_ == CloneMode::Json) return packaged("date", Value(v.as_date().iso()));
        if (mode_ == CloneMode::Bson) {
          // BSON has a date-time type but none for a bare date. The date is stored with the
          // default time, under a tag that tells unpacking to drop the time again.
          core::DateTime midnight;
          midnight.date = v.as_date();
          return packaged("date", Value(midnight));
        }
        return v;
      case Kind::Path:
        if (copying()) return v;
        return packaged("Path", Value(v.as_path().text));
      case Kind::Bytes:
        // JSON cannot hold raw bytes, hence the Base64 text; BSON stores them directly.
        if (mode_ == CloneMode::Json) return packaged("__bytes_b64__", Value(base64_encode(v.as_bytes().data)));
        return v;
      case Kind::Function: return Value();
    }
    return Value();
  }

 // Starts from an artifact that is not wrapped in a Value. The root is put on the path here, as
 // walk would do, so a descendant that holds the root is refused.
 Value walk_root(const Artifact& a) {
    const PathEntry entry(*this, &a);
    return walk_artifact(a, 0);
  }

 private:
  // The walk copies an object reached twice twice, so a value that holds
  // itself has no copy and no saved form: the containers and objects on the
  // current path are kept to refuse one met again.
  class PathEntry {
   public:
    PathEntry(Walker& w, const void* id) : w_(w), id_(id) {
      if (!id_) return;
      // A failed insert means the value is already being walked further up. A constructor that
      // throws gets no destructor call, so the outer guard's entry stays until that guard removes
      // it.
      if (!w_.path_.insert(id_).second) {
        id_ = nullptr;
        throw core::ValueError(std::string("Circular reference detected: a value that holds itself cannot be ") +
                               (w_.mode_ == CloneMode::Clone ? "copied" : "saved"));
      }
    }
    // Also runs while an exception unwinds, so each successful insert is matched by one erase.
    ~PathEntry() {
      if (id_) w_.path_.erase(id_);
    }
    // A copied guard would erase the same entry a second time, possibly while the value is still
    // being walked.
    PathEntry(const PathEntry&) = delete;
    PathEntry& operator=(const PathEntry&) = delete;

   private:
    Walker& w_;
    const void* id_;
  };

  // Gives an address just for the kinds whose contents the walk enters; the rest cannot form a
  // cycle here, and null tells PathEntry to do nothing.
  static const void* identity(const Value& v) {
    switch (v.kind()) {
      case Kind::List: return v.as_list().get();
      case Kind::Tuple: return v.as_tuple().get();
      case Kind::Set: return v.as_set().get();
      case Kind::Dict: return v.as_dict().get();
      case Kind::Object: return v.as_object().get();
      default: return nullptr;
    }
  }

  // Clone and unpack build objects; json and bson build documents.
  bool copying() const { return mode_ == CloneMode::Clone || mode_ == CloneMode::Unpack; }

  // Parent, ephemeral and never-saved fields are dropped first, even when they are listed as
  // critical. The same filter runs on unpack, so entries for such fields in a document are
  // ignored.
  bool kept(const ArtifactPolicy& p, const std::string& name) const {
    if (!p.parent_pointer_name.empty() && name == p.parent_pointer_name) return false;
    if (p.is_ephemeral(name) || p.is_never_saved(name)) return false;
    return !critical_only_ || p.is_critical(name);
  }

  template <class Fields>
  Value build(const ArtifactClass& cls, const Fields& fields, std::size_t depth) {
    // The policy belongs to the class being built, so with critical fields only, each nested
    // artifact is filtered by its own list.
    const ArtifactPolicy& policy = cls.policy;
    if (!copying()) {
      auto out = core::make_dict();
      out->entries.emplace_back(kModuleKey, Value(cls.module_path));
      out->entries.emplace_back(kQualnameKey, Value(cls.qualname));
      for (const auto& [name, value] : fields)
        if (kept(policy, name)) out->set(Value(name), walk(*value, depth + 1));
      return out;
    }
    if (!cls.make_blank)
      throw core::TypeError("artifact class '" + cls.qualname + "' cannot be created blank");
    // The table's factory is checked by address: a subclass whose make_blank creates base objects
    // is stopped here, before fields are stored in an object of the wrong class.
    auto obj = std::dynamic_pointer_cast<Artifact>(cls.make_blank());
    if (!obj || &obj->class_info() != &cls)
      throw core::TypeError("artifact class '" + cls.qualname + "' creates objects of another class");
    // Walking a field finishes the child completely, its post_init included, before the parent's
    // hooks run.
    for (const auto& [name, value] : fields)
      if (kept(policy, name)) obj->fields().set(name, walk(*value, depth + 1));
    // Validation comes first, so post_init works on fields whose kinds have been checked. A clone
    // skips it, as its fields come from a live object and not from outside.
    if (mode_ == CloneMode::Unpack) obj->validate_unpacked();
    obj->post_init();
    return obj;
  }

  Value walk_artifact(const Artifact& a, std::size_t depth) {
    // Pairs of name and pointer let build serve live objects and saved maps alike. The pointers
    // refer to the source's own fields, which must not change during the walk.
    std::vector<std::pair<std::string, const Value*>> fields;
    fields.reserve(a.fields().size());
    for (const auto& [name, value] : a.fields()) fields.emplace_back(name, &value);
    return build(a.artifact_class(), fields, depth);
  }

  // The key must be present, since the result of find is used without a test; the callers have
  // checked it with contains.
  static const std::string& text_entry(const core::Dict& d, const Value& key) {
    const Value* v = d.find(key);
    if (!v->is_str())
      throw core::TypeError("saved object entry " + core::repr(key) + " must be a text, got " + v->type_name());
    return v->as_str();
  }

  Value walk_saved_object(const core::Dict& d, std::size_t depth) {
    const ArtifactClass* cls;
    // The module and qualified name pair wins over a legacy "__class__" entry when a document has
    // both.
    if (d.contains(kModuleKey) && d.contains(kQualnameKey))
      cls = &class_by_names(text_entry(d, kModuleKey), text_entry(d, kQualnameKey));
    else
      cls = &class_by_legacy_path(text_entry(d, kClassKey));
    std::vector<std::pair<std::string, const Value*>> fields;
    fields.reserve(d.size());
    for (const auto& [key, value] : d.entries) {
      // These entries name the class and must not end up as fields of the new object.
      if (key == kModuleKey || key == kQualnameKey || key == kClassKey) continue;
      if (!key.is_str()) throw core::TypeError("saved object field names must be texts, got " + key.type_name());
      fields.emplace_back(key.as_str(), &value);
    }
    return build(*cls, fields, depth);
  }

  Value unpack_packaged(const core::Dict& d, std::size_t depth) {
    const Value* payload = d.find(kValueKey);
    // The value entry is required even if it holds None, which tells a damaged package from one
    // with an empty value.
    if (!payload) throw core::ValueError("Malformed packaged object (missing 'value'): " + core::repr(Value(std::make_shared<core::Dict>(d))));
    const Value& flag = *d.find(kFlagKey);
    const char* tag = tag_of(flag);
    // A flag that is not a text leaves tag null, matches no branch and reaches the error at the
    // end.
    const std::string t = tag ? tag : "";
    auto require = [&](bool ok, const char* what) {
      if (!ok)
        throw core::ValueError("Malformed packaged " + core::repr(flag) + ": the value must be " + what +
                               ", got " + payload->type_name());
    };
    if (tag && (t == "tuple" || t == "set")) {
      require(payload->is_list(), "a list");
      std::vector<Value> items;
      // Items go through the walk again, because a tuple or set may contain saved objects or
      // further packaged values.
      for (const auto& item : payload->as_list()->items) items.push_back(walk(item, depth + 1));
      if (t == "tuple") return core::make_tuple(std::move(items));
      auto s = core::make_set();
      for (auto& item : items) s->insert(std::move(item));
      return s;
    }
    if (tag && t == "arr.scalar") {
      require(payload->is_number(), "a number");
      return *payload;
    }
    if (tag && t == "arr.array") {
      // A bare number is accepted as well and gives an array without dimensions.
      require(payload->is_list() || payload->is_number(), "nested lists of numbers");
      return std::make_shared<core::NDArray>(array_from_payload(*payload));
    }
    if (tag && t == "datetime") {
      // BSON documents carry a real date-time and JSON documents an ISO text; both arrive at this
      // tag.
      if (payload->is_datetime()) return *payload;
      require(payload->is_str(), "an ISO date-time text");
      return core::DateTime::from_iso(payload->as_str());
    }
    if (tag && t == "date") {
      // Undoes the BSON form of a date: the time part is dropped.
      if (payload->is_datetime()) return payload->as_datetime().date;
      require(payload->is_str(), "an ISO date text");
      return core::Date::from_iso(payload->as_str());
    }
    if (tag && t == "Path") {
      require(payload->is_str(), "a text");
      return core::Path{payload->as_str()};
    }
    if (tag && t == "__bytes_b64__") {
      require(payload->is_str(), "a Base64 text");
      return core::Bytes{base64_decode(payload->as_str())};
    }
    throw core::ValueError("Unknown _Packaging_Flag: " + core::repr(flag));
  }

  Value walk_dict(const core::Dict& d, std::size_t depth) {
    if (mode_ == CloneMode::Unpack) {
      // The class keys are tested before the packaging flag, so a saved object that also has an
      // entry with the flag's name is still rebuilt as an object.
      if (d.contains(kClassKey) || (d.contains(kModuleKey) && d.contains(kQualnameKey)))
        return walk_saved_object(d, depth);
      if (d.contains(kFlagKey)) return unpack_packaged(d, depth);
    }
    auto out = core::make_dict();
    out->entries.reserve(d.size());
    for (const auto& [key, value] : d.entries) {
      Value walked = walk(value, depth + 1);
      // When copying, keys are taken over unchanged and are already distinct, so appending is
      // enough. Documents need text keys, and two keys such as 1 and "1" may share one text, so
      // set is used there.
      if (copying())
        out->entries.emplace_back(key, std::move(walked));
      else
        out->set(Value(core::str(key)), std::move(walked));
    }
    return out;
  }

  CloneMode mode_;
  bool critical_only_;
  std::unordered_set<const void*> path_;
};

}  // namespace

// Each call gets its own Walker, so no path entries carry over from an earlier walk.
Value clone_or_package(const Value& value, CloneMode mode, bool critical_fields_only) {
  return Walker(mode, critical_fields_only).walk(value, 0);
}

// ---------------------------------------------------------------- Artifact

Artifact::Artifact(Value value) { fields_.set("artifacts_to_save", std::move(value)); }

// A subclass with its own fields or policy must override this with its own table; otherwise it is
// saved, rebuilt and compared as a plain Artifact.
const core::ClassInfo& Artifact::class_info() const { return static_class(); }

// The owner link is a member outside the field map, so the walk does not carry it over: the copy
// does not take its owner from the original.
std::shared_ptr<Artifact> Artifact::clone(bool critical_fields_only) const {
  return Walker(CloneMode::Clone, critical_fields_only).walk_root(*this).object_as<Artifact>();
}

std::string Artifact::dump(const std::string& path, int indent, bool critical_fields_only) const {
  std::string target = path;
  if (ends_with(target, ".json")) {
    const Value doc = Walker(CloneMode::Json, critical_fields_only).walk_root(*this);
    core::json::WriteOptions opts;
    // A negative indent is treated as 0.
    opts.indent = std::max(indent, 0);
    opts.ensure_ascii = true;
    const std::string text = core::json::write(doc, opts);  // fails before the file is touched
    core::files::write_text(target, text);
    return target;
  }
  // The suffix is added only when the text has no dot at all: "run" becomes "run.bson", while
  // "run.txt" is refused below. Callers should use the returned path, which may differ from the
  // one given.
  if (target.find('.') == std::string::npos) target += ".bson";
  if (!ends_with(target, ".bson")) throw core::NotImplementedError("Artifact.dump only supports .json or .bson output");
  const Value doc = Walker(CloneMode::Bson, critical_fields_only).walk_root(*this);
  const std::string bytes = core::bson::write(doc);  // fails before the file is touched
  core::files::write_bytes(target, bytes);
  return target;
}

// Returns whatever the document's root stands for, which need not be an artifact. No suffix is
// added here, so an object dumped as "run" must be loaded as "run.bson".
Value Artifact::load(const std::string& path) {
  register_package_modules();  // a file may name any module of the package
  if (ends_with(path, ".json"))
    return clone_or_package(core::json::read_file(path, max_nesting_depth), CloneMode::Unpack);
  if (ends_with(path, ".bson"))
    return clone_or_package(core::bson::read_file(path, max_nesting_depth), CloneMode::Unpack);
  throw core::NotImplementedError("Artifact.load only supports .json or .bson input");
}

// ---------------------------------------------------------------- equality

namespace {

bool close_numbers(double a, double b) {
  if (a == b) return true;  // equal infinities included
  const double diff = std::fabs(a - b);
  // For finite numbers the relative bound scales with the larger magnitude: 1000000 and 1000000.5
  // differ by 0.5, within about 1, and count as equal. Near zero the absolute bound takes over: 0
  // and 1e-24 are equal although the relative bound is just 1e-30.
  return diff <= std::max(Artifact::_float_rtol * std::max(std::fabs(a), std::fabs(b)), Artifact::_float_atol);
}

bool finite(std::complex<double> c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

// Element-wise |a - b| <= atol + rtol * |b| with broadcasting; shapes that do not
// broadcast are simply not equal.
bool close_arrays(const core::NDArray& a, const core::NDArray& b) {
  const std::size_t nd = std::max(a.ndim(), b.ndim());
  // The shorter shape is filled with ones at the front, so {3} against {2, 3} is compared as {1,
  // 3} against {2, 3}.
  core::NDArray::Shape shape(nd), sa(nd, 1), sb(nd, 1);
  std::copy(a.shape().begin(), a.shape().end(), sa.begin() + static_cast<std::ptrdiff_t>(nd - a.ndim()));
  std::copy(b.shape().begin(), b.shape().end(), sb.begin() + static_cast<std::ptrdiff_t>(nd - b.ndim()));
  for (std::size_t d = 0; d < nd; ++d) {
    if (sa[d] != sb[d] && sa[d] != 1 && sb[d] != 1) return false;
    // A size of 1 takes the other side's size, even when that is 0.
    shape[d] = sa[d] == 1 ? sb[d] : sa[d];
  }
  // Row-major strides, zero along broadcast dimensions.
  std::vector<std::size_t> stra(nd, 0), strb(nd, 0);
  std::size_t ka = 1, kb = 1;
  // Works from the last dimension outwards: {2, 3} gets strides 3 and 1, while {1, 3} gets 0 and
  // 1, so its single row is read again for each row of the other.
  for (std::size_t d = nd; d-- > 0;) {
    stra[d] = sa[d] == 1 ? 0 : ka;
    strb[d] = sb[d] == 1 ? 0 : kb;
    ka *= sa[d];
    kb *= sb[d];
  }
  // The product starts at 1, so two arrays without dimensions still compare one element. A zero
  // size makes it 0, and such arrays are equal without a comparison.
  std::size_t total = 1;
  for (std::size_t n : shape) total *= n;
  std::vector<std::size_t> idx(nd, 0);
  std::size_t ia = 0, ib = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const std::complex<double> x = a.get_complex(ia), y = b.get_complex(ib);
    bool ok;
    // The tolerance formula does not work for infinities, whose difference is NaN, so values that
    // are not finite are compared exactly.
    if (!finite(x) || !finite(y))
      ok = x == y;  // NaN never, equal infinities yes
    else
      ok = std::abs(x - y) <= Artifact::_float_atol + Artifact::_float_rtol * std::abs(y);
    if (!ok) return false;
    // Advances like an odometer, last index first. With shape {2, 3} and strides 0 and 1, ia
    // reaches 3 at the end of a row, is wound back by 1 * 3 to 0, and the carry adds 0; strides 3
    // and 1 give 3 instead.
    for (std::size_t d = nd; d-- > 0;) {
      ia += stra[d];
      ib += strb[d];
      if (++idx[d] < shape[d]) break;
      ia -= stra[d] * shape[d];
      ib -= strb[d] * shape[d];
      idx[d] = 0;
    }
  }
  return true;
}

// Expects an array or a real number. A number becomes a scalar array, which close_arrays can
// stretch over the other operand's shape.
core::NDArray as_array(const Value& v) {
  if (v.is_array()) return *v.as_array();
  return core::NDArray::scalar(v.as_double());
}

// Ordinary comparison: containers item by item, objects by their own equality, arrays
// element by element with equal shapes (NaN never equal).
bool ordinary_equal(const Value& a, const Value& b) {
  // Different kinds are left to the == of Value. This function applies no tolerance, so numbers
  // inside lists or maps do not get the closeness test that equals gives a direct field.
  if (a.kind() != b.kind()) return a == b;
  switch (a.kind()) {
    case Kind::List:
    case Kind::Tuple: {
      const core::NestingGuard deeper("in comparison");
      const auto& x = a.is_list() ? a.as_list()->items : a.as_tuple()->items;
      const auto& y = b.is_list() ? b.as_list()->items : b.as_tuple()->items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!ordinary_equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::Dict: {
      const core::NestingGuard deeper("in comparison");
      const auto& x = *a.as_dict();
      const auto& y = *b.as_dict();
      if (x.size() != y.size()) return false;
      // With equal sizes, finding each key of one map in the other proves that the keys match;
      // entry order plays no part.
      for (const auto& [k, v] : x.entries) {
        const Value* w = y.find(k);
        if (!w || !ordinary_equal(v, *w)) return false;
      }
      return true;
    }
    case Kind::Array: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      // Shapes must match exactly here, unlike in close_arrays, which broadcasts.
      if (x.shape() != y.shape()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x.get_complex(i) == y.get_complex(i))) return false;
      return true;
    }
    default: return a == b;
  }
}

// A stored field comes first, then whatever get_attr offers, such as the parent field. A name
// unknown to both gives None, so a missing field and one holding None compare equal.
Value field_or_none(const Artifact& o, const std::string& name) {
  if (const Value* v = o.fields().find(name)) return *v;
  if (!o.has_attr(name)) return Value();
  return o.get_attr(name);
}

}  // namespace

bool Artifact::equals(const core::Object& other) const {
  if (&other == this) return true;
  // The classes must be the same table, so an object does not equal one of a subclass. This check
  // also makes the cast below valid.
  if (&other.class_info() != &class_info()) return false;
  const auto& b = static_cast<const Artifact&>(other);
  // Other fields are not looked at; two objects of a class without critical fields are therefore
  // equal.
  for (const std::string& name : artifact_class().policy.critical_fields) {
    const Value x = field_or_none(*this, name);
    const Value y = field_or_none(b, name);
    if (x.is_none() && y.is_none()) continue;
    if (x.is_none() || y.is_none()) return false;
    const bool xa = x.is_array(), ya = y.is_array();
    // Entered when at least one side is an array and the other is an array or a number, so the
    // number 2 can equal an array filled with 2.
    if ((xa || ya) && (xa || x.is_number()) && (ya || y.is_number())) {
      if (!close_arrays(as_array(x), as_array(y))) return false;
    } else if (x.is_number() && y.is_number()) {
      if (!close_numbers(x.as_double(), y.as_double())) return false;
    } else if (!ordinary_equal(x, y)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- lifecycle hooks

void Artifact::clear_ephemeral_fields() {
  const ArtifactClass& cls = artifact_class();
  for (const std::string& name : cls.policy.ephemeral_fields) {
    // A field that was not set stays unset; the class default is not written into the object.
    if (!fields_.contains(name)) continue;
    const Value* def = cls.find_class_attribute(name);
    if (!def) {
      fields_.erase(name);
      continue;
    }
    switch (def->kind()) {
      // Containers are rebuilt so that changing the field later does not alter the class default,
      // which all objects of the class share. Just the outer container is new; its items are taken
      // over as they are.
      case Kind::List: fields_.set(name, core::make_list(def->as_list()->items)); break;
      case Kind::Dict: fields_.set(name, std::make_shared<core::Dict>(*def->as_dict())); break;
      case Kind::Set: fields_.set(name, std::make_shared<core::Set>(*def->as_set())); break;
      default: fields_.set(name, *def); break;
    }
  }
}

void Artifact::post_init() {
  const ArtifactPolicy& own = artifact_class().policy;
  // Drops any old owner. During a walk the new owner's post_init runs after this one and sets the
  // link again.
  if (!own.parent_pointer_name.empty() && own.parent_pointer_class) parent_.reset();
  // An object not held by a shared_ptr has no handle to give its children, so it returns without
  // linking them.
  auto self = std::static_pointer_cast<Artifact>(weak_from_this().lock());
  if (!self) return;
  auto adopt = [&](const Value& v) {
    auto child = v.object_as<Artifact>();
    // An artifact stored in one of its own fields must not become its own parent.
    if (!child || child.get() == this) return;
    const ArtifactPolicy& p = child->artifact_class().policy;
    if (p.parent_pointer_name.empty() || !p.parent_pointer_class) return;
    // A child accepts an owner of its declared parent class or a subclass; with any other holder
    // its link stays as it was.
    if (!class_info().is_subclass_of(*p.parent_pointer_class)) return;
    child->set_parent_pointer(self);
  };
  for (const auto& [name, value] : fields_) {
    // Artifacts in these fields are not treated as owned children: a parent field, for one, refers
    // to the owner itself.
    if ((!own.parent_pointer_name.empty() && name == own.parent_pointer_name) || own.is_ephemeral(name) ||
        own.is_never_saved(name))
      continue;
    // Looks at the field itself and one level into a list. Artifacts inside maps, tuples, sets or
    // nested lists are not linked here.
    if (value.is_list())
      for (const auto& item : value.as_list()->items) adopt(item);
    else
      adopt(value);
  }
}

void Artifact::validate_unpacked() const {
  const ArtifactClass& cls = artifact_class();
  for (const auto& [name, kinds] : cls.policy.field_kinds) {
    const Value* v = fields_.find(name);
    // A missing field passes. The kind must match exactly, so a field declared as Float alone
    // refuses an Int; list both if both are wanted.
    if (!v || std::find(kinds.begin(), kinds.end(), v->kind()) != kinds.end()) continue;
    std::string expected;
    for (std::size_t i = 0; i < kinds.size(); ++i) expected += std::string(i ? " or " : "") + core::kind_name(kinds[i]);
    throw core::TypeError("field '" + name + "' of " + cls.qualname + " must be " + expected + ", got " +
                          v->type_name());
  }
}

core::Value Artifact::get_attr(const std::string& name) const {
  const std::string& parent_name = artifact_class().policy.parent_pointer_name;
  if (!parent_name.empty() && name == parent_name) {
    // The owner is held weakly, so this reads as None once the owner has been destroyed.
    auto p = parent_.lock();
    return p ? Value(std::static_pointer_cast<core::Object>(p)) : Value();
  }
  return core::Object::get_attr(name);
}

void Artifact::set_attr(const std::string& name, const core::Value& value) {
  const std::string& parent_name = artifact_class().policy.parent_pointer_name;
  if (!parent_name.empty() && name == parent_name) {
    if (value.is_none()) {
      parent_.reset();
      return;
    }
    auto owner = value.object_as<Artifact>();
    if (!owner) throw core::TypeError("'" + name + "' must be an artifact or None, got " + value.type_name());
    // Stored outside the field map and without ownership: the assignment neither keeps the owner
    // alive nor adds this object to the owner's fields.
    parent_ = owner;
    return;
  }
  core::Object::set_attr(name, value);
}

}  // namespace quarnel
