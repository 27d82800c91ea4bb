/*
 * Translates between the program's Value trees and BSON bytes, using libbson for the byte layout.
 * Writing walks the tree recursively: a dict or list opens a child document inside its parent,
 * fills it and closes it before the parent takes its next element. Reading runs an iterator over
 * the bytes and recurses into embedded documents, copying texts and binaries into new Values. Both
 * directions check UTF-8, bound the nesting and keep date-times within the years 1 to 9999.
 * Failures leave as exceptions, so the libbson objects that need closing or freeing sit in owning
 * types.
 */
#include "core/bson.hpp"

#include <bson/bson.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/files.hpp"
#include "core/utf8.hpp"

namespace core::bson {

namespace {

// ---------------------------------------------------------------- date-times

constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March on hold 153 days (31, 30, 31, 30, 31), so (153 * month + 2) / 5 gives
  // the days before a month counted from March as 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverts days_from_civil with the same 400-year eras of 146097 days and the same March-based
// years.
Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Date{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

// Milliseconds of 0001-01-01T00:00:00 and of 9999-12-31T23:59:59.999, UTC.
const std::int64_t kFirstMs = days_from_civil(1, 1, 1) * kMsPerDay;
const std::int64_t kLastMs = days_from_civil(10000, 1, 1) * kMsPerDay - 1;

// A time without an offset is taken as UTC. BSON stores whole milliseconds, so 999999 microseconds
// become 999 ms and the rest is dropped.
std::int64_t utc_milliseconds(const DateTime& t) {
  std::int64_t ms = days_from_civil(t.date.year, static_cast<unsigned>(t.date.month),
                                    static_cast<unsigned>(t.date.day)) *
                        kMsPerDay +
                    ((t.hour * 60 + t.minute) * 60 + t.second) * std::int64_t{1000} + t.microsecond / 1000;
  // Local time minus its offset is UTC: 01:30 at +60 minutes becomes 00:30. The range test has to
  // follow, since 0001-01-01T00:30 at +60 lands before year 1.
  if (t.utc_offset_minutes) ms -= std::int64_t{*t.utc_offset_minutes} * 60000;
  if (ms < kFirstMs || ms > kLastMs) throw ValueError("date-time " + t.iso() + " is outside the years 1 to 9999 in UTC");
  return ms;
}

DateTime from_utc_milliseconds(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay, rest = ms % kMsPerDay;
  // Integer division truncates toward zero, so times before 1970 need a borrow: -1 ms gives day 0
  // and rest -1, which becomes day -1 and 86399999, that is 1969-12-31T23:59:59.999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  DateTime t;
  t.date = civil_from_days(days);
  t.hour = static_cast<int>(rest / 3600000);
  t.minute = static_cast<int>(rest / 60000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.microsecond = static_cast<int>(rest % 1000) * 1000;
  return t;
}

// ---------------------------------------------------------------- writing

// A heap document, freed on every way out.
struct OwnedDocument {
  bson_t* doc = bson_new();
  OwnedDocument() = default;
  OwnedDocument(const OwnedDocument&) = delete;
  OwnedDocument& operator=(const OwnedDocument&) = delete;
  ~OwnedDocument() { bson_destroy(doc); }
};

// Also the end of every libbson append, begin or end call whose false result is looked at; that
// result carries no reason of its own.
[[noreturn]] void too_large() { throw ValueError("BSON document too large (the format holds at most 2 GiB)"); }

// libbson takes lengths as int. The one byte kept back leaves room for the NUL that BSON counts in
// a string's length.
int int_length(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX) - 1) too_large();
  return static_cast<int>(n);
}

void check_text(const std::string& s, const char* what) {
  const utf8::DecodeFailure f = utf8::first_invalid(s);
  if (f.reason)
    throw ValueError(std::string(what) + " is not valid UTF-8 (" + f.reason + " at position " +
                     std::to_string(f.position) + ")");
}

// Closes an embedded document or array on every way out, so the enclosing
// document is whole again before it is freed.
class Child {
 public:
  // libbson lets the parent take no other element between begin and end. If begin fails, the
  // constructor throws and the destructor does not run, so a child that was never opened is not
  // closed.
  Child(bson_t* parent, const char* key, int key_length, bool array) : parent_(parent), array_(array) {
    const bool ok = array ? bson_append_array_begin(parent, key, key_length, &child_)
                          : bson_append_document_begin(parent, key, key_length, &child_);
    if (!ok) too_large();
  }
  ~Child() {
    // Reached unclosed only when an exception is passing through; the result of close() is dropped
    // because a destructor must not throw.
    if (!closed_) close();
  }
  bson_t* get() { return &child_; }
  bool close() {
    // Set before the call, so that a failed end is not tried a second time by the destructor.
    closed_ = true;
    return array_ ? bson_append_array_end(parent_, &child_) : bson_append_document_end(parent_, &child_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  bson_t* parent_;
  bson_t child_;
  bool array_;
  bool closed_ = false;
};

// document() and array() feed each entry to element(), which calls them back for nested
// containers. Each takes an Enter first, so active_ holds exactly the containers on the path from
// the root to the current one.
class Writer {
 public:
  void document(bson_t* out, const Dict& d) {
    const Enter enter(*this, &d);
    for (const auto& [k, v] : d.entries) {
      if (!k.is_str()) throw TypeError("documents must have only string keys, key was " + repr(k));
      const std::string& key = k.as_str();
      // BSON stores keys as NUL-terminated strings, so an embedded NUL would cut the key short and
      // shift everything after it.
      if (key.find('\0') != std::string::npos)
        throw ValueError("BSON keys must not contain a NUL character: " + repr(k));
      check_text(key, "a key");
      element(out, key, v);
    }
  }

 private:
  // Refuses a container met again inside itself, and bounds the nesting.
  class Enter {
   public:
    // guard_ is built before the insertion, so a depth error leaves active_ untouched. When the
    // insertion finds a duplicate, the constructor throws and the destructor is skipped, which
    // leaves the outer holder's entry in place.
    Enter(Writer& w, const void* id) : w_(w), id_(id), guard_("while encoding BSON") {
      if (!w_.active_.insert(id_).second) throw ValueError("Circular reference detected");
    }
    // Leaving removes the address again, so one list used twice side by side is written twice;
    // only a container inside itself is refused.
    ~Enter() { w_.active_.erase(id_); }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Writer& w_;
    const void* id_;
    NestingGuard guard_;
  };

  void array(bson_t* out, const std::vector<Value>& items, const void* id) {
    const Enter enter(*this, id);
    char buf[16];
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > UINT32_MAX) too_large();
      const char* key = nullptr;
      // BSON arrays are documents keyed "0", "1", "2" and so on. The call may point key at buf or
      // at a constant string, hence the pointer and length are used instead of buf.
      const std::size_t len = bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buf, sizeof buf);
      element(out, std::string(key, len), items[i]);
    }
  }

  void element(bson_t* out, const std::string& key, const Value& v) {
    const char* k = key.c_str();
    const int kl = int_length(key.size());
    bool ok = true;
    switch (v.kind()) {
      case Value::Kind::None: ok = bson_append_null(out, k, kl); break;
      case Value::Kind::Bool: ok = bson_append_bool(out, k, kl, v.as_bool()); break;
      case Value::Kind::Int: {
        const std::int64_t i = v.as_int();
        // The narrowest type that holds the value is written: 2147483647 as int32, 2147483648 as
        // int64.
        ok = i >= INT32_MIN && i <= INT32_MAX ? bson_append_int32(out, k, kl, static_cast<std::int32_t>(i))
                                              : bson_append_int64(out, k, kl, i);
        break;
      }
      case Value::Kind::Float: ok = bson_append_double(out, k, kl, v.as_double()); break;
      case Value::Kind::Str: {
        const std::string& s = v.as_str();
        check_text(s, "a text");
        ok = bson_append_utf8(out, k, kl, s.data(), int_length(s.size()));
        break;
      }
      case Value::Kind::DateTime: ok = bson_append_date_time(out, k, kl, utc_milliseconds(v.as_datetime())); break;
      case Value::Kind::Bytes: {
        const std::string& b = v.as_bytes().data;
        ok = bson_append_binary(out, k, kl, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>(b.data()),
                                static_cast<std::uint32_t>(int_length(b.size())));
        break;
      }
      case Value::Kind::List:
      case Value::Kind::Tuple: {
        const std::vector<Value>& items = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
        // The address of the container itself identifies it, so two Values that share one list
        // count as the same container.
        const void* id = v.is_list() ? static_cast<const void*>(v.as_list().get()) : v.as_tuple().get();
        Child child(out, k, kl, true);
        array(child.get(), items, id);
        // Closed explicitly to learn whether it succeeded; if array() throws, the destructor
        // closes the child instead.
        ok = child.close();
        break;
      }
      case Value::Kind::Dict: {
        Child child(out, k, kl, false);
        document(child.get(), *v.as_dict());
        ok = child.close();
        break;
      }
      default: throw TypeError("Object of type " + v.type_name() + " cannot be encoded as BSON");
    }
    if (!ok) too_large();
  }

  std::unordered_set<const void*> active_;
};

// ---------------------------------------------------------------- reading

[[noreturn]] void invalid(const std::string& why) { throw ValueError("Invalid BSON: " + why); }

// Builds Values from a libbson iterator, with container() and element() calling each other once
// per nesting level.
class Reader {
 public:
  explicit Reader(std::size_t max_depth) : max_depth_(max_depth) {}

  // The elements of a document or an array; `depth` counts the containers around it.
  Value container(bson_iter_t& it, bool is_array, std::size_t depth) {
    // The root has depth 0, so a max_depth of 2 admits two levels below it and refuses the third
    // before any of its elements is read.
    if (depth > max_depth_) invalid("nesting deeper than " + std::to_string(max_depth_) + " levels");
    ListPtr list = is_array ? make_list() : nullptr;
    DictPtr dict = is_array ? nullptr : make_dict();
    std::unordered_map<std::string, std::size_t> positions;
    while (bson_iter_next(&it)) {
      Value v = element(it, depth);
      if (list) {
        // Array keys are ignored; the items keep their stored order.
        list->items.push_back(std::move(v));
        continue;
      }
      std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (utf8::first_invalid(key).reason) invalid("a key is not valid UTF-8");
      // A repeated key keeps its first place but takes the last value: a:1, b:2, a:3 reads as a:3,
      // b:2. The map from key to index avoids a search through the entries.
      auto [pos, fresh] = positions.try_emplace(key, dict->entries.size());
      if (fresh)
        dict->entries.emplace_back(Value(std::move(key)), std::move(v));
      else
        dict->entries[pos->second].second = std::move(v);
    }
    // bson_iter_next returns false both at the end and on damage; only err_off tells the two
    // apart.
    if (it.err_off != 0) invalid("corrupt element at offset " + std::to_string(it.err_off));
    return list ? Value(list) : Value(dict);
  }

 private:
  Value element(bson_iter_t& it, std::size_t depth) {
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOUBLE: return bson_iter_double(&it);
      case BSON_TYPE_UTF8: {
        std::uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        std::string text(s, len);
        if (utf8::first_invalid(text).reason) invalid("a text is not valid UTF-8");
        return text;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(&it, &child)) invalid("a corrupt embedded document");
        return container(child, bson_iter_type(&it) == BSON_TYPE_ARRAY, depth + 1);
      }
      case BSON_TYPE_BINARY: {
        // The subtype is read because the call delivers it, then dropped, so writing the value
        // again stores it as generic binary.
        bson_subtype_t subtype;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        if (!data && len) invalid("a corrupt binary element");
        return Bytes{std::string(reinterpret_cast<const char*>(data), len)};
      }
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_NULL: return Value();
      case BSON_TYPE_BOOL: return bson_iter_bool(&it);
      case BSON_TYPE_DATE_TIME: {
        const std::int64_t ms = bson_iter_date_time(&it);
        // Tested before the conversion, which narrows the year to int.
        if (ms < kFirstMs || ms > kLastMs) invalid("a date-time outside the years 1 to 9999");
        return from_utc_milliseconds(ms);
      }
      case BSON_TYPE_INT32: return bson_iter_int32(&it);
      case BSON_TYPE_INT64: return bson_iter_int64(&it);
      default: {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02x", static_cast<unsigned>(bson_iter_type(&it)));
        invalid(std::string("unsupported element type ") + b);
      }
    }
  }

  std::size_t max_depth_;
};

}  // namespace

// The result is copied out of libbson's buffer before OwnedDocument frees it.
std::string write(const Value& document) {
  if (!document.is_dict()) throw TypeError("a BSON document must be a dict, not " + document.type_name());
  OwnedDocument out;
  Writer().document(out.doc, *document.as_dict());
  return std::string(reinterpret_cast<const char*>(bson_get_data(out.doc)), out.doc->len);
}

Value parse(std::string_view bytes, std::size_t max_depth) {
  bson_t doc;
  // Five bytes are the smallest document: a four-byte length and the end byte. bson_init_static
  // only borrows the input, so doc needs no destroy call, and bytes must stay alive until the
  // Values have been built.
  if (bytes.size() < 5 || !bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
    invalid("the data is not one document (" + std::to_string(bytes.size()) +
            " bytes that its length prefix and end byte do not match)");
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) invalid("the document cannot be read");
  return Reader(max_depth).container(it, false, 0);
}

Value read_file(const std::string& path, std::size_t max_depth) { return parse(files::read_bytes(path), max_depth); }

// Encoding finishes before write_bytes is called, so a value that cannot be encoded throws without
// the file being touched.
void write_file(const std::string& path, const Value& document) { files::write_bytes(path, write(document)); }

}  // namespace core::bson
