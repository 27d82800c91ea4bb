/*
 * Turns JSON text into a tree of Values and back. For reading, parse() cuts the text at the first
 * NUL, lets RapidJSON's event reader drive a Builder that keeps a stack of open containers, and
 * reports a failure from either of them as one ValueError with its position. For writing, a Writer
 * walks the tree recursively, appends to one string and remembers which containers it is inside,
 * so that cycles and extreme depth are refused. The file functions join these two halves to the
 * helpers in core::files.
 */
#include "core/json.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/utf8.hpp"

namespace core::json {

// ---------------------------------------------------------------- reading

namespace {

// "line 3 column 7 (offset 41)": lines and columns count from 1, columns in bytes.
std::string where(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1) +
         " (offset " + std::to_string(offset) + ")";
}

// Builds Values from the reader's events. Numbers arrive as their source text
// so that integers and doubles can be told apart exactly, including integers
// beyond 64 bits, which the reader would otherwise turn into doubles silently.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  // A handler that returns false makes the reader stop with a termination error; parse() then
  // takes the reason from failure(). Each refusal here therefore sets failure_ first.
  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) { return number(std::string_view(s, length)); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return well_formed(s, length) && add(Value(std::string(s, length)));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (!well_formed(s, length)) return false;
    // The key waits in the frame of the open object until add() receives its value.
    frames_.back().key.assign(s, length);
    return true;
  }
  bool StartObject() {
    if (!enter()) return false;
    DictPtr d = make_dict();
    Value v(d);
    // The empty object joins its parent before it has members. The frame refers to the same Dict,
    // so entries added later appear in the tree.
    if (!add(std::move(v))) return false;
    frames_.push_back(Frame{nullptr, std::move(d), {}, {}});
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // Nothing to hand over: the object was attached to its parent when it started.
    frames_.pop_back();
    return true;
  }
  bool StartArray() {
    if (!enter()) return false;
    ListPtr l = make_list();
    Value v(l);
    if (!add(std::move(v))) return false;
    frames_.push_back(Frame{std::move(l), nullptr, {}, {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    frames_.pop_back();
    return true;
  }

  Value take_result() { return std::move(result_); }
  const std::string& failure() const { return failure_; }

 private:
  struct Frame {
    // Exactly one of list and dict is set, and add() tells the two cases apart by testing list.
    ListPtr list;  // set for an array
    DictPtr dict;  // set for an object
    std::string key;
    // Position of each key among the entries, so a repeated key replaces the
    // value in place without a linear search.
    std::unordered_map<std::string, std::size_t> positions;
  };

  // The document itself is checked UTF-8, but the reader turns a \u escape of
  // a lone surrogate into bytes that are not: such a text could never be
  // written again (nor sent to a client), so it is refused here.
  bool well_formed(const char* s, rapidjson::SizeType length) {
    if (!utf8::first_invalid(std::string_view(s, length)).reason) return true;
    failure_ = "a \\u escape stands for a lone surrogate";
    return false;
  }

  bool enter() {
    // frames_ holds the containers still open, so a limit of 1 accepts [1] and refuses [[1]], and
    // a limit of 0 leaves room for scalars only.
    if (frames_.size() >= max_depth_) {
      failure_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    return true;
  }

  bool add(Value v) {
    // With no container open, the value is the document itself.
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.list) {
      f.list->items.push_back(std::move(v));
      return true;
    }
    // For {"a":1,"b":2,"a":3} the positions are a=0 and b=1. The third member finds a already
    // there and overwrites entry 0, which gives a=3, b=2.
    auto [it, fresh] = f.positions.try_emplace(f.key, f.dict->entries.size());
    if (fresh)
      f.dict->entries.emplace_back(Value(f.key), std::move(v));
    else
      f.dict->entries[it->second].second = std::move(v);
    return true;
  }

  bool number(std::string_view s) {
    // Only the three conventional tokens stand for non-finite numbers; the
    // reader would also take "Inf" and "-NaN".
    if (s == "NaN") return add(Value(std::numeric_limits<double>::quiet_NaN()));
    if (s == "Infinity") return add(Value(std::numeric_limits<double>::infinity()));
    if (s == "-Infinity") return add(Value(-std::numeric_limits<double>::infinity()));
    // The accepted tokens have returned above, and no ordinary number contains a capital N or I,
    // so what matches here is another spelling of a non-finite number.
    if (s.find_first_of("NI") != std::string_view::npos) {
      failure_ = "invalid value '" + std::string(s) + "'";
      return false;
    }
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // The spelling decides the type, not the value: 100 becomes an integer, 100.0 and 1e2 become
    // doubles.
    if (s.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      // from_chars reports overflow instead of wrapping: 9223372036854775807 is accepted,
      // 9223372036854775808 is refused.
      auto res = std::from_chars(first, last, i);
      if (res.ec != std::errc() || res.ptr != last) {
        failure_ = "integer " + std::string(s) + " does not fit in 64 bits";
        return false;
      }
      return add(Value(i));
    }
    double d = 0.0;
    auto res = std::from_chars(first, last, d);
    if (res.ptr != last || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
      failure_ = "invalid number '" + std::string(s) + "'";
      return false;
    }
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value untouched here; an underflow reads as a
      // signed zero and an overflow as an infinity, as strtod gives them.
      d = std::strtod(std::string(s).c_str(), nullptr);
    }
    return add(Value(d));
  }

  std::size_t max_depth_;
  std::vector<Frame> frames_;
  Value result_;
  std::string failure_;
};

}  // namespace

Value parse(std::string_view text, std::size_t max_depth) {
  // The reader sees a NUL byte as the end of its input; text after one is
  // refused below rather than silently ignored.
  const std::size_t nul = text.find('\0');
  // Without a NUL, nul is npos and substr returns the whole text.
  const std::string_view body = text.substr(0, nul);

  // The iterative flag keeps nesting off the call stack, and the numbers-as-strings flag is what
  // routes numbers to RawNumber with their source text.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                              rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Reader reader;
  Builder builder(max_depth);
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    // A termination error means the builder refused something, so its message is more exact than
    // the reader's. Final full stops are dropped because the position follows.
    std::string what = ok.Code() == rapidjson::kParseErrorTermination && !builder.failure().empty()
                           ? builder.failure()
                           : std::string(rapidjson::GetParseError_En(ok.Code()));
    while (!what.empty() && what.back() == '.') what.pop_back();
    throw ValueError("Invalid JSON: " + what + ": " + where(text, ok.Offset()));
  }
  // Reached only when the part before the NUL was a complete document; otherwise the reader's own
  // error has been thrown.
  if (nul != std::string_view::npos)
    throw ValueError("Invalid JSON: NUL character after the document: " + where(text, nul));
  return builder.take_result();
}

Value read_file(const std::string& path, std::size_t max_depth) {
  // Reads plain bytes, as the parser validates the encoding itself and can report a bad sequence
  // by line and column.
  return parse(files::read_bytes(path), max_depth);
}

// ---------------------------------------------------------------- writing

namespace {

// Deeper trees than this are refused rather than risking the stack.
constexpr int kMaxWriteDepth = 10000;

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    // In UTF-8 a byte below 0x80 is always a whole character, so it can be handled without
    // decoding.
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // DEL counts as outside the printable range when only ASCII is written.
          if (c < 0x20 || (ensure_ascii && c == 0x7f))
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    // decode moves pos past the whole sequence, so start to pos covers its original bytes, which
    // are copied unchanged when ASCII is not required.
    const std::size_t start = pos;
    char32_t cp = 0;
    utf8::DecodeFailure failure;
    if (!utf8::decode(s, pos, cp, &failure)) {
      char b[64];
      std::snprintf(b, sizeof b, "byte 0x%02x at position %zu", c, failure.position);
      throw ValueError(std::string("text is not valid UTF-8 (") + failure.reason + ", " + b + ")");
    }
    if (!ensure_ascii) {
      out.append(s, start, pos - start);
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(const WriteOptions& o) : o_(o) {
    // A negative indent is raised to 0, since -1 in indent_ stands for the one-line layout.
    // Without an indent that -1 stays.
    if (o.indent) indent_ = *o.indent < 0 ? 0 : *o.indent;
  }

  std::string run(const Value& v) {
    value(v, 0);
    return std::move(out_);
  }

 private:
  std::string float_text(double d) const {
    // Used for values and for dict keys, so allow_nan governs both.
    if (std::isfinite(d)) return format_shortest(d);
    if (!o_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    if (std::isnan(d)) return "NaN";
    return d > 0 ? "Infinity" : "-Infinity";
  }

  // Returns the bare text; dict() passes it through append_string, which adds the quotes and
  // escapes. The key 1.5 thus comes out as "1.5" in quotes.
  std::string key_text(const Value& k) const {
    switch (k.kind()) {
      case Value::Kind::Str: return k.as_str();
      case Value::Kind::Int: return std::to_string(k.as_int());
      case Value::Kind::Float: return float_text(k.as_double());
      case Value::Kind::Bool: return k.as_bool() ? "true" : "false";
      case Value::Kind::None: return "null";
      default: throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
    }
  }

  void newline(int level) {
    // In the one-line layout this adds nothing, and the separators carry a space instead.
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level), ' ');
  }

  // Marks a container as being written, to refuse a container that holds itself.
  void enter(const void* container, int level) {
    // level is the number of containers around this one, so the check bounds the recursion of
    // value(), sequence() and dict().
    if (level >= kMaxWriteDepth)
      throw ValueError("nesting deeper than " + std::to_string(kMaxWriteDepth) + " levels cannot be written");
    // The set holds only the containers on the path from the root to here, so a failed insert
    // means this one is its own ancestor.
    if (!active_.insert(container).second) throw ValueError("Circular reference detected");
  }

  void sequence(const std::vector<Value>& items, const void* id, int level) {
    // An empty list cannot hold itself, and returning here keeps it as "[]" even with an indent.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    enter(id, level);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += indent_ < 0 ? ", " : ",";
      newline(level + 1);
      value(items[i], level + 1);
    }
    newline(level);
    out_ += ']';
    // Taken out again so that one list may appear several times side by side; only a list inside
    // itself is refused.
    active_.erase(id);
  }

  void dict(const Dict& d, int level) {
    if (d.size() == 0) {
      out_ += "{}";
      return;
    }
    enter(&d, level);
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : d.entries) {
      if (!first) out_ += indent_ < 0 ? ", " : ",";
      first = false;
      newline(level + 1);
      append_string(out_, key_text(k), o_.ensure_ascii);
      out_ += ": ";
      value(v, level + 1);
    }
    newline(level);
    out_ += '}';
    active_.erase(&d);
  }

  void value(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::None: out_ += "null"; return;
      case Value::Kind::Bool: out_ += v.as_bool() ? "true" : "false"; return;
      case Value::Kind::Int: out_ += std::to_string(v.as_int()); return;
      case Value::Kind::Float: out_ += float_text(v.as_double()); return;
      case Value::Kind::Str: append_string(out_, v.as_str(), o_.ensure_ascii); return;
      case Value::Kind::List: sequence(v.as_list()->items, v.as_list().get(), level); return;
      case Value::Kind::Tuple: sequence(v.as_tuple()->items, v.as_tuple().get(), level); return;
      case Value::Kind::Dict: dict(*v.as_dict(), level); return;
      default: throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
    }
  }

  // Held by reference, so the options must outlive the writer; write() uses it within a single
  // expression.
  const WriteOptions& o_;
  int indent_ = -1;  // -1: one line
  std::string out_;
  std::unordered_set<const void*> active_;
};

}  // namespace

std::string write(const Value& v, const WriteOptions& opts) { return Writer(opts).run(v); }

void write_file(const std::string& path, const Value& v, const WriteOptions& opts) {
  // The text is complete before the file is opened, so a value that cannot be written leaves an
  // existing file untouched.
  files::write_text(path, write(v, opts));
}

}  // namespace core::json
