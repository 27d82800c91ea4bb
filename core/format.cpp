/*
 * Turns doubles into text in two ways: the shortest digits that read back to the same value, laid
 * out by hand, or a caller's printf format that is checked before snprintf sees it.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/errors.hpp"

namespace core {

std::string format_shortest(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // -0.0 compares equal to 0.0, so only signbit can tell them apart.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;

  std::string out;
  // 123.5 has digits 1235 and exponent 2, so the point goes after three digits. 0.0001 has
  // exponent -4 and gets three zeros after "0.", and 1e15 gets fifteen zeros and ".0".
  if (exp10 >= -4 && exp10 < 16) {
    int n = static_cast<int>(digits.size());
    if (exp10 < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    } else if (exp10 + 1 >= n) {
      out = digits + std::string(static_cast<std::size_t>(exp10 + 1 - n), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exp10 + 1)) + "." +
            digits.substr(static_cast<std::size_t>(exp10 + 1));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  }
  return negative ? "-" + out : out;
}

std::string format_printf(const char* fmt, double v) {
  // Exactly one conversion, and it must take a double.
  int conversions = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    // Skips flags, width and precision. A '*' or a length modifier such as 'L' is not in the set
    // and is refused, since snprintf would then expect arguments other than one double.
    const char* q = p + 1;
    while (*q && std::strchr("-+ #0123456789.", *q)) ++q;
    if (!*q || !std::strchr("eEfFgGaA", *q)) throw ValueError(std::string("bad number format: ") + fmt);
    ++conversions;
    p = q;
  }
  if (conversions != 1) throw ValueError(std::string("bad number format: ") + fmt);
  // The first call only measures; the second fills the string, its final NUL landing on the
  // string's own terminator.
  int n = std::snprintf(nullptr, 0, fmt, v);
  if (n < 0) throw ValueError(std::string("bad number format: ") + fmt);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, v);
  return out;
}

}  // namespace core
