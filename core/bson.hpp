// BSON documents <-> Value.
//
// A document is a Dict with text keys, in order. Values map one to one:
// none <-> null, bool, int <-> int32 (when it fits, else int64), float <->
// double, text <-> UTF-8 string, List (and Tuple, written as a list) <-> array,
// Dict <-> embedded document, DateTime <-> UTC date-time, Bytes <-> binary.
//
// Date-times keep milliseconds (the format's unit; finer digits are dropped)
// and are stored in UTC: one with an offset is converted, one without is
// taken as UTC. They load back as date-times without an offset. Reading
// accepts the legacy undefined element as none and binary of every subtype as
// bytes; any other element type is refused, so nothing is lost silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace core::bson {

constexpr std::size_t kDefaultMaxDepth = 512;

// Encodes a Dict as one document. TypeError for a value BSON cannot hold (the
// same kinds as the JSON writer, plus sets, arrays, dates and paths) and for
// a key that is not a text; ValueError for a key holding a NUL character, a
// text that is not UTF-8, a container that holds itself, a date-time outside
// the years 1 to 9999 and a document beyond the format's 2 GiB.
std::string write(const Value& document);

// Decodes one document; ValueError "Invalid BSON: ..." for bytes that are not
// exactly one well-formed document, for texts and keys that are not UTF-8, for
// element types outside the list above, for date-times outside the years 1 to
// 9999 and for nesting deeper than max_depth. A key repeated within a document
// keeps its first position and its last value.
Value parse(std::string_view bytes, std::size_t max_depth = kDefaultMaxDepth);

// Reads a file as one document; FileError when it cannot be read.
Value read_file(const std::string& path, std::size_t max_depth = kDefaultMaxDepth);

// Writes `write(document)` to a file; FileError when it cannot be written.
void write_file(const std::string& path, const Value& document);

}  // namespace core::bson
