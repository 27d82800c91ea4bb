// The two number formatters. Every number text of the system uses one of them.
#pragma once

#include <string>

namespace core {

// Shortest text that reads back to the same double: fixed notation for decimal
// exponents -4..15, with ".0" on whole values ("1.0", "0.0001", "123.5"),
// otherwise exponent notation with a sign and at least two exponent digits
// ("1e-05", "1e+16", "1.5e+300"); "inf", "-inf", "nan", "-0.0".
std::string format_shortest(double v);

// printf-style form of one double, e.g. format_printf("%.18e", x). The format
// must hold exactly one floating conversion (ValueError otherwise).
std::string format_printf(const char* fmt, double v);

}  // namespace core
