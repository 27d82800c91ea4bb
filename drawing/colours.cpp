/*
 * Turns colour texts into RGBA components and numbers into colour-map entries. Text is tried
 * against a fixed list of names first and as hex second; a value is scaled to a fraction of its
 * range, which picks one table entry without blending neighbours.
 */
#include "drawing/colours.hpp"

#include <cctype>
#include <cmath>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace drawing {

namespace {

struct NamedColour {
  const char* name;
  Colour colour;
};

// Names match exactly, case included. A one-letter form can differ from the full name: "y" is
// (0.75, 0.75, 0) but "yellow" is (1, 1, 0).
constexpr NamedColour kNamed[] = {
    {"black", {0, 0, 0, 1}},        {"k", {0, 0, 0, 1}},
    {"white", {1, 1, 1, 1}},        {"w", {1, 1, 1, 1}},
    {"gray", {0.5, 0.5, 0.5, 1}},   {"grey", {0.5, 0.5, 0.5, 1}},
    {"red", {1, 0, 0, 1}},          {"r", {1, 0, 0, 1}},
    {"green", {0, 0.5, 0, 1}},      {"g", {0, 0.5, 0, 1}},
    {"blue", {0, 0, 1, 1}},         {"b", {0, 0, 1, 1}},
    {"purple", {0.5, 0, 0.5, 1}},   {"orange", {1, 165.0 / 255, 0, 1}},
    {"yellow", {1, 1, 0, 1}},       {"y", {0.75, 0.75, 0, 1}},
    {"cyan", {0, 1, 1, 1}},         {"c", {0, 0.75, 0.75, 1}},
    {"magenta", {1, 0, 1, 1}},      {"m", {0.75, 0, 0.75, 1}},
    {"none", {0, 0, 0, 0}},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const Colormap::Table kPlasma = {{
#include "drawing/plasma_colormap.inc"
}};

}  // namespace

Colour parse_colour(const std::string& text) {
  for (const auto& n : kNamed)
    if (text == n.name) return n.colour;
  if (text.size() == 7 && text[0] == '#') {
    double c[3];
    // "#ff8000" gives 1.0, 128/255 and 0. The return sits in the last round, so a bad digit breaks
    // out to the throw below.
    for (int i = 0; i < 3; ++i) {
      const int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
      if (hi < 0 || lo < 0) break;
      c[i] = (hi * 16 + lo) / 255.0;
      if (i == 2) return {c[0], c[1], c[2], 1.0};
    }
  }
  throw core::ValueError("unknown colour " + core::repr(text) +
                         " (use a colour name such as \"black\" or \"orange\", or \"#rrggbb\")");
}

Colour default_line_colour() { return {0x1f / 255.0, 0x77 / 255.0, 0xb4 / 255.0, 1.0}; }

Colour Colormap::at(double fraction) const {
  const std::size_t n = table_->size();
  std::size_t i = 0;
  // Fractions at or below 0, and NaN, fail both tests and keep entry 0.
  if (fraction >= 1.0) {
    i = n - 1;
  } else if (fraction > 0.0) {
    // Cuts 0 to 1 into n equal steps: with 4 entries, 0.5 picks index 2.
    i = static_cast<std::size_t>(fraction * static_cast<double>(n));
    if (i >= n) i = n - 1;
  }
  const auto& e = (*table_)[i];
  return {e[0], e[1], e[2], 1.0};
}

Colour Colormap::map(double value, double low, double high) const {
  // Equal limits would divide by zero, so they take the first entry.
  if (!(high > low)) return at(0.0);
  return at((value - low) / (high - low));
}

const Colormap& colormap(const std::string& name) {
  static const Colormap plasma("plasma", kPlasma);
  if (name == "plasma") return plasma;
  throw core::ValueError("unknown colour map " + core::repr(name) + " (only \"plasma\" is available)");
}

}  // namespace drawing
