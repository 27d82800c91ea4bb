// The dynamic value model.
//
// One value type serves saved artifacts, parameter sets, measurement files,
// option records, keyword attributes of optical objects and the client's
// statements. Integers and doubles stay apart (files show `25` vs `1.0`).
// Containers, arrays and objects are held by shared pointer: copying a Value
// that holds a list copies the reference, so a change made through one copy is
// seen through every other (a statement that changes `indices[0]` changes the
// server's list). Tuples are immutable; dicts and sets keep insertion order.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace core {

class Value;
class Object;
class NDArray;
class Function;
struct List;
struct Tuple;
struct Set;
struct Dict;

using ListPtr = std::shared_ptr<List>;
using TuplePtr = std::shared_ptr<const Tuple>;
using SetPtr = std::shared_ptr<Set>;
using DictPtr = std::shared_ptr<Dict>;
using ArrayPtr = std::shared_ptr<NDArray>;
using ObjectPtr = std::shared_ptr<Object>;
using FunctionPtr = std::shared_ptr<Function>;

struct None {
  bool operator==(const None&) const = default;
};

// A calendar date.
struct Date {
  int year = 1970, month = 1, day = 1;
  bool operator==(const Date&) const = default;
  std::string iso() const;                         // YYYY-MM-DD
  static Date from_iso(std::string_view text);     // throws ValueError
};

// A date-time with microseconds and an optional offset from UTC (minutes).
struct DateTime {
  Date date;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_minutes;
  bool operator==(const DateTime&) const = default;
  // YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]
  std::string iso() const;
  static DateTime from_iso(std::string_view text);  // throws ValueError
  static DateTime now_local();                      // wall clock with the local offset
};

// A file-system path, kept as text.
struct Path {
  std::string text;
  bool operator==(const Path&) const = default;
};

// A byte string.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using Complex = std::complex<double>;

class Value {
 public:
  enum class Kind {
    None, Bool, Int, Float, Complex, Str, List, Tuple, Set, Dict,
    Array, Object, Function, DateTime, Date, Path, Bytes
  };

  Value() = default;
  Value(None) {}
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i);            // throws OverflowError-like ValueError above int64
  Value(unsigned long long i);
  Value(double d) : v_(d) {}
  Value(Complex c) : v_(c) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ListPtr p);
  Value(TuplePtr p);
  Value(std::shared_ptr<Tuple> p) : Value(TuplePtr(std::move(p))) {}
  Value(SetPtr p);
  Value(DictPtr p);
  Value(ArrayPtr p);
  Value(ObjectPtr p);
  // std::conjunction stops at the first false test, so a const pointee (such as
  // the still incomplete Tuple above) is never asked whether it derives from Object.
  template <class T, class = std::enable_if_t<std::conjunction_v<
                         std::negation<std::is_const<T>>, std::negation<std::is_same<T, Object>>,
                         std::is_base_of<Object, T>>>>
  Value(std::shared_ptr<T> p) : Value(ObjectPtr(std::move(p))) {}
  Value(FunctionPtr p);
  Value(DateTime d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Path p) : v_(std::move(p)) {}
  Value(Bytes b) : v_(std::move(b)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The kind's name as a programmer would know it: "NoneType", "int", "list", or the
  // class name of an object.
  std::string type_name() const;

  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_complex() const { return kind() == Kind::Complex; }
  // bool, int or float (a bool counts as a number, as in arithmetic).
  bool is_number() const { return is_bool() || is_int() || is_float(); }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_set() const { return kind() == Kind::Set; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_function() const { return kind() == Kind::Function; }
  bool is_datetime() const { return kind() == Kind::DateTime; }
  bool is_date() const { return kind() == Kind::Date; }
  bool is_path() const { return kind() == Kind::Path; }
  bool is_bytes() const { return kind() == Kind::Bytes; }

  // Checked accessors: a TypeError names the expected and the actual kind.
  bool as_bool() const;                 // exactly a bool
  std::int64_t as_int() const;          // an int or a bool
  double as_double() const;             // a number (bool, int, float)
  Complex as_complex() const;           // a number or a complex
  const std::string& as_str() const;
  const ListPtr& as_list() const;
  const TuplePtr& as_tuple() const;
  const SetPtr& as_set() const;
  const DictPtr& as_dict() const;
  const ArrayPtr& as_array() const;
  const ObjectPtr& as_object() const;
  const FunctionPtr& as_function() const;
  const DateTime& as_datetime() const;
  const Date& as_date() const;
  const Path& as_path() const;
  const Bytes& as_bytes() const;

  // The object cast to a class, or nullptr when it is none or of another class.
  template <class T>
  std::shared_ptr<T> object_as() const {
    if (!is_object()) return nullptr;
    return std::dynamic_pointer_cast<T>(std::get<ObjectPtr>(v_));
  }

  // Truth value: none, false, 0, 0.0, empty text and empty containers are false.
  bool truthy() const;

  // Value equality as the statement language sees it: numbers compare by value
  // across kinds (1 == 1.0 == true), containers element by element, objects by
  // their class's equality (identity unless the class defines one), arrays
  // only when they are the same array (element-wise comparison is an array
  // operation, not a truth value).
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  // True when both hold the very same container, array or object (or equal
  // immutable values): the `is` test.
  bool same_as(const Value& other) const;

  // Hash consistent with ==, for keys of dicts and items of sets. Unhashable
  // kinds (list, dict, set, array) throw TypeError "unhashable type: 'list'".
  std::size_t hash() const;

 private:
  std::variant<None, bool, std::int64_t, double, Complex, std::string, ListPtr, TuplePtr,
               SetPtr, DictPtr, ArrayPtr, ObjectPtr, FunctionPtr, DateTime, Date, Path, Bytes>
      v_;
};

// Recursive walks over values (text forms, equality, hashing, copies, writers)
// hold one guard per container or object they descend into. Beyond
// kMaxNesting levels on one thread the guard fails with RuntimeError
// "maximum recursion depth exceeded <what>", so a deep chain of containers
// gives an error instead of exhausting the stack.
inline constexpr int kMaxNesting = 1000;

class NestingGuard {
 public:
  explicit NestingGuard(const char* what);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// Text forms of containers and arrays longer than this many items show only
// the first and last kSummaryEdgeItems items around "...".
inline constexpr std::size_t kSummaryThreshold = 1000;
inline constexpr std::size_t kSummaryEdgeItems = 3;

// The name of a kind as a programmer would know it ("int", "list", "object").
const char* kind_name(Value::Kind k);

// Programmer-readable text form: 'a', 1, 1.0, 1e-05, [1, 2], (1,), {'a': 1},
// None, True, and the class's own form for objects. A container met again
// inside itself shows as [...], (...), {...} or set(...), an object as "...";
// containers of more than kSummaryThreshold items are summarised.
std::string repr(const Value& v);
// Plain text form: a text is itself, everything else as repr.
std::string str(const Value& v);

namespace detail {
// Hands the containers and objects among `items` to this thread's release
// queue, which frees them one after another instead of inside each other: the
// destructors of containers and objects call it, so freeing a chain nested
// 200,000 deep takes no deeper stack than freeing one level.
void release_nested(std::vector<Value>& items) noexcept;
void release_nested(Value& item) noexcept;
}  // namespace detail

struct List {
  std::vector<Value> items;
  List() = default;
  explicit List(std::vector<Value> v) : items(std::move(v)) {}
  List(const List&) = default;
  List& operator=(const List&) = default;
  List(List&&) noexcept = default;
  List& operator=(List&&) noexcept = default;
  ~List() { detail::release_nested(items); }
};

struct Tuple {
  std::vector<Value> items;
  Tuple() = default;
  explicit Tuple(std::vector<Value> v) : items(std::move(v)) {}
  Tuple(const Tuple&) = default;
  Tuple& operator=(const Tuple&) = default;
  Tuple(Tuple&&) noexcept = default;
  Tuple& operator=(Tuple&&) noexcept = default;
  ~Tuple() { detail::release_nested(items); }
};

// Insertion-ordered set of hashable values.
struct Set {
  std::vector<Value> items;
  Set() = default;
  Set(const Set&) = default;
  Set& operator=(const Set&) = default;
  Set(Set&&) noexcept = default;
  Set& operator=(Set&&) noexcept = default;
  ~Set() { detail::release_nested(items); }
  bool contains(const Value& v) const;
  bool insert(Value v);  // false when already present
  bool erase(const Value& v);
};

// Insertion-ordered map with hashable keys (usually text).
struct Dict {
  std::vector<std::pair<Value, Value>> entries;

  Dict() = default;
  Dict(const Dict&) = default;
  Dict& operator=(const Dict&) = default;
  Dict(Dict&&) noexcept = default;
  Dict& operator=(Dict&&) noexcept = default;
  ~Dict();

  std::size_t size() const { return entries.size(); }
  bool contains(const Value& key) const { return index_of(key) >= 0; }
  // Pointer to the value, or nullptr when absent.
  Value* find(const Value& key);
  const Value* find(const Value& key) const;
  // The value; a KeyError whose message is repr(key) when absent.
  const Value& at(const Value& key) const;
  // Replaces in place, or appends.
  void set(Value key, Value value);
  bool erase(const Value& key);
  std::ptrdiff_t index_of(const Value& key) const;
};

// Shorthand constructors.
inline ListPtr make_list(std::vector<Value> items = {}) {
  return std::make_shared<List>(std::move(items));
}
inline TuplePtr make_tuple(std::vector<Value> items = {}) {
  return std::make_shared<const Tuple>(std::move(items));
}
inline DictPtr make_dict() { return std::make_shared<Dict>(); }
inline SetPtr make_set() { return std::make_shared<Set>(); }

}  // namespace core
