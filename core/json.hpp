// JSON text <-> Value.
//
// Reading accepts the tokens NaN, Infinity and -Infinity, keeps full double
// precision, keeps integers (no '.', no exponent) apart from doubles, keeps key
// order (a repeated key keeps its first position and its last value) and bounds
// the nesting depth. Objects become Dicts with text keys, arrays Lists.
//
// Writing follows the conventional layout: without an indent, items are
// separated by ", " and keys by ": "; with an indent, every member and list
// element sits on its own line indented by `indent` spaces per level, with ","
// at line ends and ": " after keys; empty containers are "[]" and "{}".
// Doubles use the shortest round-trip text (1.0, 1e-05, 1e+16, -0.0), the
// non-finite ones the tokens NaN, Infinity, -Infinity. With `ensure_ascii`
// every character outside ASCII is written as \uXXXX (surrogate pairs above
// U+FFFF). Tuples are written as lists. Dict keys that are numbers, booleans
// or none are turned into their JSON text ("1", "1.5", "true", "null").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace core::json {

constexpr std::size_t kDefaultMaxDepth = 512;

// Parses one JSON document; ValueError with the position on malformed text or
// nesting deeper than max_depth. Text must be UTF-8 (invalid UTF-8 fails).
// Numbers without '.' or exponent are int64 (a larger one is a ValueError,
// never a silent double); others are doubles read with correct rounding
// (an underflow gives 0.0, a magnitude beyond the double range such as 1e400
// is a ValueError). Only NaN, Infinity and -Infinity stand for non-finite
// values ("Inf" and "-NaN" are refused). Parsing itself never recurses; the
// resulting tree is freed recursively, so keep max_depth in the thousands.
Value parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Reads a UTF-8 JSON file; FileError when it cannot be opened or read
// ("[Errno 2] No such file or directory: '<path>'" for a missing file).
Value read_file(const std::string& path, std::size_t max_depth = kDefaultMaxDepth);

struct WriteOptions {
  std::optional<int> indent;  // none: one line
  bool ensure_ascii = true;
  bool allow_nan = true;      // false: ValueError "Out of range float values are not JSON compliant"
};

// TypeError "Object of type <type> is not JSON serializable" for values JSON
// cannot hold (sets, arrays, objects, dates, paths, bytes, functions, complex),
// TypeError "keys must be str, int, float, bool or None, not <type>" for other
// dict keys. ValueError "Circular reference detected" for a container that
// holds itself, for nesting deeper than 10000 levels, and for a text that is
// not valid UTF-8. A negative indent counts as 0 (line breaks, no spaces).
std::string write(const Value& v, const WriteOptions& opts = {});

// Writes `write(v, opts)` to a file (UTF-8); FileError when it cannot be written.
void write_file(const std::string& path, const Value& v, const WriteOptions& opts = {});

}  // namespace core::json
