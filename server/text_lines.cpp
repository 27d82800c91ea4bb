/*
 * Splits received bytes into lines of valid UTF-8 and answers small questions about text, such as
 * whether it is blank or how many characters it has. The work rests on decode_one, which reports a
 * code point and the bytes it used; as that is at least one byte, the loops built on it always
 * advance. decode_lines replaces malformed input, while the other functions work on the text in
 * place and do not change it.
 */
#include "server/text_lines.hpp"

namespace server {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// valid tells a replaced sequence from a U+FFFD that was really in the input, since value is the
// same for both.
struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes consumed
  bool valid = true;
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes the code point at `i`. An invalid sequence yields U+FFFD and consumes
// its maximal subpart: the longest prefix that could still have begun a valid
// sequence (at least one byte), so the next ASCII byte is never swallowed.
CodePoint decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1, value = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes without a lead, 0xC0, 0xC1 and anything above 0xF4 cannot begin a
    // character.
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Here k counts the lead byte plus the continuation bytes already accepted. For E2 82 41 the
    // check fails at k = 2, so two bytes are used up and the 41 is read next as 'A'.
    if (i + k >= s.size()) return {kReplacement, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
    if (!ok) return {kReplacement, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1};
}

// Expects a valid code point and does not check it. U+FFFD takes the three-byte branch and gives
// EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Start of the last code point of a non-empty text.
std::size_t last_char_start(std::string_view s) {
  // Needs a non-empty text, or this underflows. It steps back three bytes at most, so in malformed
  // text the result may itself be a continuation byte.
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// Each line is stored without its break, next to the offset in bytes just after that break: "a\nb"
// gives a with 2 and b with 3.
std::vector<SourceLine> decode_lines(std::string_view bytes) {
  std::vector<SourceLine> lines;
  std::string current;
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    CodePoint cp = decode_one(bytes, i);
    if (is_line_break(cp.value)) {
      // CR LF counts as one break; otherwise it would add an empty line.
      if (cp.value == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') cp.length = 2;
      i += cp.length;
      lines.push_back({std::move(current), i});
      // A moved-from string has unspecified content, so it is cleared before reuse.
      current.clear();
      line_start = i;
      continue;
    }
    if (!cp.valid) {
      append_utf8(current, kReplacement);  // an invalid sequence
    } else {
      current.append(bytes.substr(i, cp.length));  // valid, copied as received
    }
    i += cp.length;
  }
  // Keeps a last line that has no break. Input ending in a break adds no empty line after it.
  if (i > line_start) lines.push_back({std::move(current), i});
  return lines;
}

// Includes every character that is_line_break accepts.
bool is_space_char(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const CodePoint cp = decode_one(text, 0);
    if (!is_space_char(cp.value)) break;
    text.remove_prefix(cp.length);
  }
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    const CodePoint cp = decode_one(text, start);
    // The decoded character must end exactly at the end of the text. In C2 A0 80 the space C2 A0
    // is followed by a stray byte; without this test the wrong two bytes would be cut.
    if (start + cp.length != text.size() || !is_space_char(cp.value)) break;
    text.remove_suffix(cp.length);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_space(text).empty(); }

// An invalid sequence counts as one character, matching the single U+FFFD decode_lines writes for
// it.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_one(text, i).length) ++n;
  return n;
}

bool is_end_line(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t.size() != 3) return false;
  // Changes ASCII letters only and does not depend on the locale; " eNd " matches, "end." does
  // not.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return upper(t[0]) == 'E' && upper(t[1]) == 'N' && upper(t[2]) == 'D';
}

}  // namespace server
