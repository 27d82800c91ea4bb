/*
 * Carries out the work of the dynamic value type: ISO dates, checked getters, equality, hashing,
 * text forms, and sets and dicts kept as vectors that are searched in order. Equality and hashing
 * treat numbers of different kinds alike, and Set and Dict build on both. Comparing, hashing and
 * printing nested values recurse under one depth counter per thread. Releasing nested values goes
 * through a queue per thread instead, so its depth is not bound by the stack.
 */
#include "core/value.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/format.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"

namespace core {

// ---------------------------------------------------------------- dates

namespace {

// 2024 is a leap year, 1900 is not (divisible by 100 but not by 400), 2000 is.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1 .. 12, as it indexes the table unchecked.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Reads exactly n digits at text[pos]; ValueError on anything else.
int read_digits(std::string_view text, std::size_t& pos, std::size_t n, std::string_view whole) {
  if (pos + n > text.size()) throw ValueError("Invalid isoformat string: '" + std::string(whole) + "'");
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') throw ValueError("Invalid isoformat string: '" + std::string(whole) + "'");
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

void expect_char(std::string_view text, std::size_t& pos, char c, std::string_view whole) {
  if (pos >= text.size() || text[pos] != c)
    throw ValueError("Invalid isoformat string: '" + std::string(whole) + "'");
  ++pos;
}

// Leaves pos just past the ten characters of the date, so that DateTime::from_iso can go on with
// the time from there, while Date::from_iso demands the end of the text. `whole` serves the error
// messages alone.
Date parse_date(std::string_view text, std::size_t& pos, std::string_view whole) {
  Date d;
  d.year = read_digits(text, pos, 4, whole);
  expect_char(text, pos, '-', whole);
  d.month = read_digits(text, pos, 2, whole);
  expect_char(text, pos, '-', whole);
  d.day = read_digits(text, pos, 2, whole);
  // The order of the tests matters: month must be known to be in range before days_in_month uses
  // it as an index.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
    throw ValueError("Invalid isoformat string: '" + std::string(whole) + "'");
  return d;
}

}  // namespace

std::string Date::iso() const {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", year, month, day);
  return b;
}

Date Date::from_iso(std::string_view text) {
  std::size_t pos = 0;
  Date d = parse_date(text, pos, text);
  if (pos != text.size()) throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
  return d;
}

std::string DateTime::iso() const {
  char b[64];
  std::string out = date.iso();
  std::snprintf(b, sizeof b, "T%02d:%02d:%02d", hour, minute, second);
  out += b;
  if (microsecond != 0) {
    std::snprintf(b, sizeof b, ".%06d", microsecond);
    out += b;
  }
  if (utc_offset_minutes) {
    // The sign is taken before the division, which would lose it for offsets under an hour: -30
    // gives 0 hours and must still print as -00:30. -330 prints as -05:30.
    int off = *utc_offset_minutes;
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off);
    std::snprintf(b, sizeof b, "%c%02d:%02d", sign, off / 60, off % 60);
    out += b;
  }
  return out;
}

// Reads a date alone, or a date and an hour followed by optional minutes, seconds, fraction and
// zone. Each finer field is tried only after the separator of the one before it, so
// "2024-01-02T03+01" is an hour with a zone. Whatever no step consumed is caught by the final test
// of pos.
DateTime DateTime::from_iso(std::string_view text) {
  DateTime t;
  std::size_t pos = 0;
  t.date = parse_date(text, pos, text);
  if (pos == text.size()) return t;
  if (text[pos] != 'T' && text[pos] != ' ')
    throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
  ++pos;
  t.hour = read_digits(text, pos, 2, text);
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    t.minute = read_digits(text, pos, 2, text);
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      t.second = read_digits(text, pos, 2, text);
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        std::string frac(text.substr(start, pos - start));
        // Milliseconds or microseconds, no other length: "250" is padded to "250000", which is
        // 250000 microseconds. The length test also keeps an empty or overlong string away from
        // std::stoi, which would throw its own exceptions.
        if (frac.size() != 3 && frac.size() != 6)
          throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
        if (frac.size() == 3) frac += "000";
        t.microsecond = std::stoi(frac);
      }
    }
  }
  if (pos < text.size()) {
    char s = text[pos];
    if (s == 'Z') {
      t.utc_offset_minutes = 0;
      ++pos;
    } else if (s == '+' || s == '-') {
      ++pos;
      int h = read_digits(text, pos, 2, text);
      int m = 0;
      // The colon and the minutes are optional: "+05:30" and "+0530" both give 330, "-05" gives
      // -300.
      if (pos < text.size() && text[pos] == ':') ++pos;
      if (pos < text.size()) m = read_digits(text, pos, 2, text);
      if (h > 23 || m > 59) throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
      t.utc_offset_minutes = (s == '-' ? -1 : 1) * (h * 60 + m);
    }
  }
  // The clock fields are checked once here for every path above. A leap second (60) is refused.
  if (pos != text.size() || t.hour > 23 || t.minute > 59 || t.second > 59)
    throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
  return t;
}

// The calendar fields and the microseconds come from one reading of the clock; a second reading
// could fall into the next second and pair the wrong fraction with it.
DateTime DateTime::now_local() {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  DateTime t;
  // std::tm counts years from 1900 and months from 0.
  t.date = Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  t.microsecond = static_cast<int>(us % 1000000);
  // tm_gmtoff is in seconds east of UTC, so 3600 becomes 60 minutes.
  t.utc_offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
  return t;
}

// ---------------------------------------------------------------- Value

Value::Value(unsigned long i) {
  // Anything above 2**63 - 1 would turn negative in the signed 64 bits that hold an int, so it is
  // refused instead of wrapped.
  if (i > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large");
  v_ = static_cast<std::int64_t>(i);
}
Value::Value(unsigned long long i) {
  if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large");
  v_ = static_cast<std::int64_t>(i);
}
// A null pointer leaves v_ in its initial state, so none of these constructors stores a null
// container, and code that has checked the kind may dereference without a test of its own.
Value::Value(ListPtr p) { if (p) v_ = std::move(p); }
Value::Value(TuplePtr p) { if (p) v_ = std::move(p); }
Value::Value(SetPtr p) { if (p) v_ = std::move(p); }
Value::Value(DictPtr p) { if (p) v_ = std::move(p); }
Value::Value(ArrayPtr p) { if (p) v_ = std::move(p); }
Value::Value(ObjectPtr p) { if (p) v_ = std::move(p); }
Value::Value(FunctionPtr p) { if (p) v_ = std::move(p); }

// ---------------------------------------------------------------- nesting and release

namespace {
// The depth is shared by all guards of the thread, whatever their purpose: a comparison started
// while a text form is being built adds to the same count.
thread_local int t_nesting = 0;
}  // namespace

// Throws before counting. The destructor does not run for a guard whose constructor threw, so the
// count stays balanced.
NestingGuard::NestingGuard(const char* what) {
  if (t_nesting >= kMaxNesting) throw RuntimeError(std::string("maximum recursion depth exceeded ") + what);
  ++t_nesting;
}

NestingGuard::~NestingGuard() { --t_nesting; }

namespace detail {

namespace {
// The values waiting to be freed by the outermost release on this thread.
thread_local std::vector<Value>* t_release_queue = nullptr;

bool may_nest(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple:
    case Value::Kind::Set:
    case Value::Kind::Dict:
    case Value::Kind::Object:
    case Value::Kind::Function: return true;
    default: return false;
  }
}
}  // namespace

// Turns the recursive release of nested values into a loop. The outermost call owns the queue and
// drains it; destroying a value there runs destructors such as ~Dict, which call back here, find
// the queue and merely append to it. A chain of 100000 dicts is thus freed at constant stack
// depth. Values of kinds that cannot nest stay where they are and die with their owner.
void release_nested(Value& item) noexcept {
  if (!may_nest(item)) return;
  if (t_release_queue) {
    try {
      t_release_queue->push_back(std::move(item));
    } catch (...) {
      // Out of memory: the item is freed in place, as it would have been anyway.
    }
    return;
  }
  std::vector<Value> queue;
  t_release_queue = &queue;
  try {
    queue.push_back(std::move(item));
  } catch (...) {
  }
  // Each value freed here hands its own nested values back to the queue.
  while (!queue.empty()) {
    // The value leaves the queue before it dies at the end of the iteration. Its destructor may
    // push onto the same vector, which must not happen in the middle of pop_back().
    Value last = std::move(queue.back());
    queue.pop_back();
  }
  // The queue is a local of this call, so the pointer is cleared before it goes out of scope.
  t_release_queue = nullptr;
}

void release_nested(std::vector<Value>& items) noexcept {
  for (Value& v : items) release_nested(v);
}

}  // namespace detail

// Keys are released this way too, since a tuple used as a key can nest as deeply as a value.
Dict::~Dict() {
  for (auto& [k, v] : entries) {
    detail::release_nested(k);
    detail::release_nested(v);
  }
}

// The switch has no default, so a compiler that checks enum switches can point out a new kind that
// lacks a name.
const char* kind_name(Value::Kind k) {
  using Kind = Value::Kind;
  switch (k) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Complex: return "complex";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Set: return "set";
    case Kind::Dict: return "dict";
    case Kind::Array: return "ndarray";
    case Kind::Object: return "object";
    case Kind::Function: return "function";
    case Kind::DateTime: return "datetime";
    case Kind::Date: return "date";
    case Kind::Path: return "Path";
    case Kind::Bytes: return "bytes";
  }
  return "?";
}

std::string Value::type_name() const {
  if (kind() == Kind::Object) return std::get<ObjectPtr>(v_)->class_info().qualname;
  return kind_name(kind());
}

namespace {
// Being noreturn, it lets a getter such as as_double end in this call without a return statement.
[[noreturn]] void wrong_kind(const Value& v, const char* expected) {
  throw TypeError(std::string("expected ") + expected + ", got " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}
// A bool counts as 0 or 1 here, but as_bool() does not take an int in return.
std::int64_t Value::as_int() const {
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(v_);
}
double Value::as_double() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    case Kind::Array: {
      const auto& a = std::get<ArrayPtr>(v_);
      // An array of one element stands for its number. A complex one falls through to the error,
      // as a double cannot carry its imaginary part.
      if (a->size() == 1 && a->dtype() != DType::Complex128) return a->get_double(0);
      break;
    }
    default: break;
  }
  wrong_kind(*this, "a number");
}
// Accepts whatever as_double() accepts, with an imaginary part of 0; other kinds end in its
// TypeError.
Complex Value::as_complex() const {
  if (is_complex()) return std::get<Complex>(v_);
  return Complex(as_double(), 0.0);
}

// Defines a getter that returns a reference into the variant, without a copy. The reference is
// good until the value is destroyed or given another content. Expected is the wording used in the
// TypeError.
#define CORE_VALUE_GETTER(Type, Name, Alt, Expected)   \
  const Type& Value::Name() const {                    \
    if (!std::holds_alternative<Alt>(v_)) wrong_kind(*this, Expected); \
    return std::get<Alt>(v_);                          \
  }
CORE_VALUE_GETTER(std::string, as_str, std::string, "str")
CORE_VALUE_GETTER(ListPtr, as_list, ListPtr, "list")
CORE_VALUE_GETTER(TuplePtr, as_tuple, TuplePtr, "tuple")
CORE_VALUE_GETTER(SetPtr, as_set, SetPtr, "set")
CORE_VALUE_GETTER(DictPtr, as_dict, DictPtr, "dict")
CORE_VALUE_GETTER(ArrayPtr, as_array, ArrayPtr, "ndarray")
CORE_VALUE_GETTER(ObjectPtr, as_object, ObjectPtr, "an object")
CORE_VALUE_GETTER(FunctionPtr, as_function, FunctionPtr, "function")
CORE_VALUE_GETTER(DateTime, as_datetime, DateTime, "datetime")
CORE_VALUE_GETTER(Date, as_date, Date, "date")
CORE_VALUE_GETTER(Path, as_path, Path, "Path")
CORE_VALUE_GETTER(Bytes, as_bytes, Bytes, "bytes")
#undef CORE_VALUE_GETTER

bool Value::truthy() const {
  // Kinds without a case here, such as objects, functions, dates and paths, are true. NaN is true
  // as well, since it differs from 0.0.
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::Complex: return std::get<Complex>(v_) != Complex(0.0, 0.0);
    case Kind::Str: return !std::get<std::string>(v_).empty();
    case Kind::List: return !std::get<ListPtr>(v_)->items.empty();
    case Kind::Tuple: return !std::get<TuplePtr>(v_)->items.empty();
    case Kind::Set: return !std::get<SetPtr>(v_)->items.empty();
    case Kind::Dict: return std::get<DictPtr>(v_)->size() != 0;
    case Kind::Array: {
      const auto& a = std::get<ArrayPtr>(v_);
      // An empty array is refused like one of several elements; exactly one element has a truth
      // value.
      if (a->size() != 1)
        throw ValueError(
            "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()");
      return a->get_complex(0) != Complex(0.0, 0.0);
    }
    case Kind::Bytes: return !std::get<Bytes>(v_).data.empty();
    default: return true;
  }
}

namespace {
bool sequences_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}
}  // namespace

namespace {
// Exact comparison, as the language compares an int with a float: 2**53 + 1
// differs from the float 2**53 although converting it to double rounds onto it.
bool int_equals_double(std::int64_t i, double d) {
  // The condition is negated as a whole so that NaN, which fails every comparison, is refused too.
  // The bounds are exact doubles, with 2**63 itself outside, which keeps the cast below defined.
  // The int 2**63 - 1 therefore differs from the float 2**63, though converting it to double would
  // round it up to that.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;  // NaN, inf, outside int64
  if (d != std::floor(d)) return false;
  return static_cast<std::int64_t>(d) == i;
}
}  // namespace

// Numbers are compared first, across kinds, then complex with numbers (2 equals 2+0j); after that,
// different kinds are unequal. The rest of the function may thus use the getters of a's kind on b.
bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    if (a.is_float() && b.is_float()) return a.as_double() == b.as_double();
    if (a.is_float()) return int_equals_double(b.as_int(), a.as_double());
    if (b.is_float()) return int_equals_double(a.as_int(), b.as_double());
    return a.as_int() == b.as_int();
  }
  if ((a.is_complex() || b.is_complex()) && (a.is_number() || a.is_complex()) &&
      (b.is_number() || b.is_complex()))
    return a.as_complex() == b.as_complex();
  if (a.kind() != b.kind()) return false;
  // Containers compare their items one level deeper: a container that holds
  // itself equals itself (the same object), and two distinct ones built alike
  // reach the nesting bound instead of recursing without end.
  if (a.kind() >= K::List && a.kind() <= K::Dict && a.same_as(b)) return true;
  std::optional<NestingGuard> deeper;
  // The range test relies on the container kinds standing together in Kind, from List to Dict; a
  // kind added between them would be treated as a container. The optional keeps the guard alive
  // until the return, and leaves plain values uncounted.
  if ((a.kind() >= K::List && a.kind() <= K::Dict) || a.kind() == K::Object) deeper.emplace("in comparison");
  switch (a.kind()) {
    case K::None: return true;
    case K::Str: return a.as_str() == b.as_str();
    case K::List: return sequences_equal(a.as_list()->items, b.as_list()->items);
    case K::Tuple: return sequences_equal(a.as_tuple()->items, b.as_tuple()->items);
    case K::Set: {
      const auto& x = *a.as_set();
      const auto& y = *b.as_set();
      // With equal sizes and no duplicates, which Set::insert keeps out, finding each item of x in
      // y is enough; the reverse need not be checked.
      if (x.items.size() != y.items.size()) return false;
      for (const auto& item : x.items)
        if (!y.contains(item)) return false;
      return true;
    }
    case K::Dict: {
      const auto& x = *a.as_dict();
      const auto& y = *b.as_dict();
      // Order does not count: {1: 2, 3: 4} equals {3: 4, 1: 2}. As in a set, equal sizes and
      // unique keys make one direction enough.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.entries) {
        const Value* other = y.find(k);
        if (!other || !(v == *other)) return false;
      }
      return true;
    }
    // Arrays compare by pointer, not by element: two arrays with the same contents are unequal.
    case K::Array: return a.as_array() == b.as_array();
    case K::Object: return a.as_object()->equals(*b.as_object());
    case K::Function: return a.as_function() == b.as_function();
    case K::DateTime: return a.as_datetime() == b.as_datetime();
    case K::Date: return a.as_date() == b.as_date();
    case K::Path: return a.as_path() == b.as_path();
    case K::Bytes: return a.as_bytes() == b.as_bytes();
    default: return false;
  }
}

// Identity for the kinds held by pointer, equality for the others. The kinds must match, so 1 is
// not the same as 1.0 although they are equal. operator== calls this for containers only, and
// those never reach the default, so the two do not call each other without end.
bool Value::same_as(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::List: return as_list() == other.as_list();
    case Kind::Tuple: return as_tuple() == other.as_tuple();
    case Kind::Set: return as_set() == other.as_set();
    case Kind::Dict: return as_dict() == other.as_dict();
    case Kind::Array: return as_array() == other.as_array();
    case Kind::Object: return as_object() == other.as_object();
    case Kind::Function: return as_function() == other.as_function();
    default: return *this == other;
  }
}

// Lists, sets, dicts and arrays end in the TypeError, also from inside a tuple. Set::insert and
// Dict::set call this for that refusal; their lookups compare items and use no hash.
std::size_t Value::hash() const {
  auto mix = [](std::size_t h, std::size_t x) { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  switch (kind()) {
    case Kind::None: return 0x5eed;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float: {
      // Equal numbers of different kinds must hash alike (1 == 1.0 == True).
      double d = as_double();
      if (d == 0.0) return 0;  // 0.0 and -0.0
      // The bound keeps the cast within int64, whose maximum is about 9.22e18. Larger ints take
      // the same path as larger floats, because as_double() has already converted them: the int 3
      // and the float 3.0 both hash the integer 3.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
      return std::hash<double>{}(d);
    }
    case Kind::Complex: {
      Complex c = as_complex();
      // 2+0j equals 2, so it must hash as the real number does.
      if (c.imag() == 0.0) return Value(c.real()).hash();
      return mix(std::hash<double>{}(c.real()), std::hash<double>{}(c.imag()));
    }
    case Kind::Str: return std::hash<std::string>{}(as_str());
    case Kind::Tuple: {
      NestingGuard deeper("while hashing");
      std::size_t h = 0x7u;
      for (const auto& v : as_tuple()->items) h = mix(h, v.hash());
      return h;
    }
    case Kind::Object: return std::hash<const void*>{}(as_object().get());
    case Kind::Function: return std::hash<const void*>{}(as_function().get());
    case Kind::DateTime: return std::hash<std::string>{}(as_datetime().iso());
    case Kind::Date: return std::hash<std::string>{}(as_date().iso());
    case Kind::Path: return mix(0x9a7, std::hash<std::string>{}(as_path().text));
    case Kind::Bytes: return mix(0xb7, std::hash<std::string>{}(as_bytes().data));
    default: throw TypeError("unhashable type: '" + type_name() + "'");
  }
}

// ---------------------------------------------------------------- text forms

namespace {

// Quoted text form; `bytes` also escapes every byte above 0x7f, as a byte string shows them.
std::string repr_text(const std::string& s, bool bytes = false) {
  // Single quotes unless the text holds a single quote and no double quote.
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, because a byte above 0x7f held in a signed char would be negative and pass the test
  // for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only the quote in use is escaped. Text with both kinds is wrapped in single quotes, so
        // a'b"c comes out as 'a\'b"c'.
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || (bytes && c > 0x7f)) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          // In a str, bytes above 0x7f are copied, which keeps UTF-8 sequences whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

// The items of a container as "a, b, c", or "a, b, c, ..., x, y, z" beyond
// kSummaryThreshold items; `text` gives the form of item i.
template <class ItemText>
std::string join_summarised(std::size_t n, ItemText text) {
  const bool summarise = n > kSummaryThreshold;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (summarise && i == kSummaryEdgeItems) {
      out += ", ...";
      // Jumps to the tail: with 3 edge items and 5000 in all, i goes from 3 to 4997. The skipped
      // items never have their text built. The threshold must be at least twice the edge count, or
      // items would be shown twice.
      i = n - kSummaryEdgeItems;
    }
    if (i) out += ", ";
    out += text(i);
  }
  return out;
}

std::string join_items(const std::vector<Value>& items) {
  return join_summarised(items.size(), [&](std::size_t i) { return repr(items[i]); });
}

// The containers and objects whose text form is being built on this thread,
// outermost first: one met again is inside itself.
thread_local std::vector<const void*> t_repr_path;

// Keeps a container on t_repr_path for as long as its text is being built, also when an exception
// ends the work. guard_ is constructed before the push, so when the nesting is too deep nothing
// has been pushed that would need removing.
class ReprEntry {
 public:
  explicit ReprEntry(const void* p) : guard_("while getting the repr of an object") { t_repr_path.push_back(p); }
  ~ReprEntry() { t_repr_path.pop_back(); }

 private:
  NestingGuard guard_;
};

bool on_repr_path(const void* p) {
  return std::find(t_repr_path.begin(), t_repr_path.end(), p) != t_repr_path.end();
}

// The identity of a container or object, or nullptr for other kinds.
const void* identity(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List: return v.as_list().get();
    case Value::Kind::Tuple: return v.as_tuple().get();
    case Value::Kind::Set: return v.as_set().get();
    case Value::Kind::Dict: return v.as_dict().get();
    case Value::Kind::Object: return v.as_object().get();
    default: return nullptr;
  }
}

std::string repr_container(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::List: return "[" + join_items(v.as_list()->items) + "]";
    case K::Tuple: {
      const auto& items = v.as_tuple()->items;
      return "(" + join_items(items) + (items.size() == 1 ? ",)" : ")");
    }
    case K::Set: {
      const auto& items = v.as_set()->items;
      // "{}" would read as an empty dict.
      if (items.empty()) return "set()";
      return "{" + join_items(items) + "}";
    }
    case K::Dict: {
      const auto& entries = v.as_dict()->entries;
      return "{" +
             join_summarised(entries.size(),
                             [&](std::size_t i) { return repr(entries[i].first) + ": " + repr(entries[i].second); }) +
             "}";
    }
    // repr() passes only containers and objects, so what remains here is an object.
    default: return v.as_object()->repr();
  }
}

std::string cycle_placeholder(Value::Kind k) {
  switch (k) {
    case Value::Kind::List: return "[...]";
    case Value::Kind::Tuple: return "(...)";
    case Value::Kind::Set: return "set(...)";
    case Value::Kind::Dict: return "{...}";
    default: return "...";
  }
}

std::string repr_complex(Complex c) {
  auto part = [](double d) {
    std::string s = format_shortest(d);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.erase(s.size() - 2);
    return s;
  };
  // A real part of +0.0 is dropped: 2j. With -0.0 it is kept, since the sign would otherwise be
  // lost. Whole parts lose their ".0", so 1.0 and 2.0 give (1+2j).
  if (c.real() == 0.0 && !std::signbit(c.real())) return part(c.imag()) + "j";
  std::string im = part(c.imag());
  if (im[0] != '-') im = "+" + im;
  return "(" + part(c.real()) + im + "j)";
}

}  // namespace

std::string repr(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: return "None";
    case K::Bool: return v.as_bool() ? "True" : "False";
    case K::Int: return std::to_string(v.as_int());
    case K::Float: return format_shortest(v.as_double());
    case K::Complex: return repr_complex(v.as_complex());
    case K::Str: return repr_text(v.as_str());
    case K::List:
    case K::Tuple:
    case K::Set:
    case K::Dict:
    case K::Object: {
      const void* id = identity(v);
      // The test comes before the entry, or each container would find itself. A list that holds
      // itself prints as [[...]]. One that merely appears twice side by side is printed in full
      // both times, as its entry is gone once its text is done.
      if (on_repr_path(id)) return cycle_placeholder(v.kind());
      ReprEntry entry(id);
      return repr_container(v);
    }
    case K::Array: return array_repr(*v.as_array());
    case K::Function: return "<function " + v.as_function()->name() + ">";
    case K::DateTime: return "datetime(" + v.as_datetime().iso() + ")";
    case K::Date: return "date(" + v.as_date().iso() + ")";
    case K::Path: return "Path(" + repr_text(v.as_path().text) + ")";
    case K::Bytes: return "b" + repr_text(v.as_bytes().data, true);
  }
  return "?";
}

std::string str(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_path()) return v.as_path().text;
  if (v.is_datetime()) {
    std::string s = v.as_datetime().iso();
    // Index 10 is the T, just after the ten characters of a date with a four-digit year.
    s[10] = ' ';
    return s;
  }
  if (v.is_date()) return v.as_date().iso();
  // Items inside a container go through repr, so a string in a list keeps its quotes although a
  // string alone has none.
  return repr(v);
}

// ---------------------------------------------------------------- Set, Dict

bool Set::contains(const Value& v) const {
  for (const auto& x : items)
    if (x == v) return true;
  return false;
}

// The hash is tried first, so an unhashable item throws before the set changes. Membership goes by
// ==, so 1.0 is not added beside 1.
bool Set::insert(Value v) {
  (void)v.hash();  // refuses unhashable items
  if (contains(v)) return false;
  items.push_back(std::move(v));
  return true;
}

bool Set::erase(const Value& v) {
  for (auto it = items.begin(); it != items.end(); ++it)
    if (*it == v) {
      items.erase(it);
      return true;
    }
  return false;
}

// A linear search by ==. An unhashable key is not an error here; it is simply compared like any
// other.
std::ptrdiff_t Dict::index_of(const Value& key) const {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].first == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// The pointer goes into the entries vector: adding a key may move the entries and erasing one
// shifts them, so it must not be kept across such a change.
Value* Dict::find(const Value& key) {
  auto i = index_of(key);
  return i < 0 ? nullptr : &entries[static_cast<std::size_t>(i)].second;
}

const Value* Dict::find(const Value& key) const {
  auto i = index_of(key);
  return i < 0 ? nullptr : &entries[static_cast<std::size_t>(i)].second;
}

const Value& Dict::at(const Value& key) const {
  const Value* v = find(key);
  if (!v) throw KeyError(repr(key));
  return *v;
}

// An existing entry keeps its place and its first key: setting 1.0 where 1 is stored replaces the
// value and leaves the key 1. The hash is tried for new keys only, before anything is added.
void Dict::set(Value key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  (void)key.hash();  // refuses unhashable keys
  entries.emplace_back(std::move(key), std::move(value));
}

bool Dict::erase(const Value& key) {
  auto i = index_of(key);
  if (i < 0) return false;
  // The later entries move up one place, which keeps their insertion order.
  entries.erase(entries.begin() + i);
  return true;
}

}  // namespace core
