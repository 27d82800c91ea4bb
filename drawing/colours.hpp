// Colours of the drawings: named colours, "#rrggbb" texts, the default line
// colour, and the "plasma" colour map with the linear mapping of a value range
// onto it.
#pragma once

#include <array>
#include <string>

namespace drawing {

struct Colour {
  double r = 0.0, g = 0.0, b = 0.0, a = 1.0;  // fractions in [0, 1]
  bool operator==(const Colour&) const = default;
};

// A colour name ("black", "white", "gray"/"grey", "red", "green", "blue",
// "purple", "orange", "yellow", "cyan", "magenta", "none" for transparent),
// a one-letter short form ("k", "w", "r", "g", "b", "c", "m", "y"), or "#rrggbb".
// ValueError for anything else.
Colour parse_colour(const std::string& text);

// The colour a line gets when none is given (a medium blue).
Colour default_line_colour();

// A 256-entry colour map. `at` maps a fraction in [0, 1] onto an entry (values
// outside are clipped to the ends, NaN gives the lowest entry); `map` maps a
// value of [low, high] linearly onto the fractions (a range of zero width maps
// every value onto the lowest entry).
class Colormap {
 public:
  using Table = std::array<std::array<double, 3>, 256>;
  Colormap(std::string name, const Table& table) : name_(std::move(name)), table_(&table) {}
  const std::string& name() const { return name_; }
  Colour at(double fraction) const;
  Colour map(double value, double low, double high) const;

 private:
  std::string name_;
  const Table* table_;
};

// A colour map by name; only "plasma" exists (ValueError otherwise).
const Colormap& colormap(const std::string& name = "plasma");

}  // namespace drawing
