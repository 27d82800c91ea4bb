// Element symbols of the circuit schematic and the drawing of one circuit
// element.
//
// Diagram units: x to the right, y upwards. A symbol is centred on its point and
// reaches from 0.4 below to 0.4 above it, the extent [0, 0.8] every element has
// in the schematic. Each symbol is first built as geometry (lines, circles and
// arrows in diagram units, already turned by its rotation), then put on a
// panel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "drawing/figure.hpp"

namespace drawing {

// Points turned counter-clockwise by `angle_deg` degrees about `origin`.
std::vector<Point> rotate_points(const std::vector<Point>& points, Point origin, double angle_deg);

// An open polyline of at least two points.
struct LinePrimitive {
  std::vector<Point> points;
  std::string colour;
  double linewidth = 1.5;
};

struct CirclePrimitive {
  Point centre;
  double radius = 0.0;
  std::optional<std::string> face;  // none: not filled
  std::string edge;
  double linewidth = 1.5;
};

// The shaft runs from start to end; the triangular head's base is centred on the
// end point and its tip lies one head length beyond it, along the arrow.
struct ArrowPrimitive {
  Point start;
  Point end;
  double shaft_width = 0.001;
  double head_width = 0.0;
  double head_length = 0.0;
  std::string colour;  // face and edge
};

// The head triangle of an arrow: (base left, tip, base right) seen along the arrow.
std::vector<Point> arrow_head(const ArrowPrimitive& arrow);

struct SymbolGeometry {
  std::vector<LinePrimitive> lines;
  std::vector<CirclePrimitive> circles;
  std::vector<ArrowPrimitive> arrows;
};

enum class Symbol {
  Diode,         // draw_diode_symbol
  ForwardDiode,  // draw_forward_diode_symbol
  ReverseDiode,  // draw_reverse_diode_symbol
  LEDDiode,      // draw_LED_diode_symbol
  CurrentSource, // draw_CC_symbol
  Resistor,      // draw_resistor_symbol
  Earth,         // draw_earth_symbol
  PosTerminal,   // draw_pos_terminal_symbol
};

// The operation name of a symbol ("draw_CC_symbol", ...), and back
// (ValueError for an unknown name).
std::string symbol_name(Symbol s);
Symbol symbol_from_name(const std::string& name);

struct SymbolStyle {
  double x = 0.0;
  double y = 0.0;
  std::string colour = "black";
  double rotation = 0.0;  // degrees, counter-clockwise; a positive terminal ignores it
  double linewidth = 1.5;
  // Only the plain diode symbol reads these two.
  std::string direction = "down";  // "down" or "up"
  bool is_LED = false;
};

// Line width of the heavy parts (bars, the source's circle): linewidth x 2 / 1.5.
double heavy_linewidth(double linewidth);

// The geometry of a symbol, placed and turned. ValueError for a direction other
// than "down" or "up", a non-finite position or rotation, a line width that is
// not a positive number, or an empty colour.
SymbolGeometry symbol_geometry(Symbol s, const SymbolStyle& style = {});

// Where draw_symbol writes a label: 0.14 right of the centre at its height, 0.21
// right for the current source, 0.14 right and 0.15 below for the resistor.
Point symbol_label_position(Symbol s, double x, double y);

// Puts a symbol's geometry on a panel.
void draw_geometry(Axes& ax, const SymbolGeometry& geometry);

// The symbol operations: each draws its symbol on the panel (ValueError without
// one, or on bad input as symbol_geometry).
void draw_diode_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                       double rotation = 0, double linewidth = 1.5,
                       const std::string& direction = "down", bool is_LED = false);
void draw_forward_diode_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                               double rotation = 0, double linewidth = 1.5);
void draw_reverse_diode_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                               double rotation = 0, double linewidth = 1.5);
void draw_LED_diode_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                           double rotation = 0, double linewidth = 1.5);
void draw_CC_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                    double rotation = 0, double linewidth = 1.5);
void draw_resistor_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                          double rotation = 0, double linewidth = 1.5);
void draw_earth_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                       double rotation = 0, double linewidth = 1.5);
void draw_pos_terminal_symbol(Axes* ax, double x = 0, double y = 0, const std::string& colour = "black",
                              double linewidth = 1.5);

// One symbol with an optional label (never rotated). Without axes a new figure
// of one panel is made, drawn and shown (blocking until its window is closed;
// headless runs open none) and returned; with axes none is returned.
FigurePtr draw_symbol(Symbol s, Axes* ax, const SymbolStyle& style = {},
                      const std::optional<std::string>& text = std::nullopt, double fontsize = 6);

// What drawing one element puts on a panel: its symbol at (x, y), its value
// label when asked for, and the node labels kept in its `aux`.
struct ElementDrawing {
  Symbol symbol;
  Point centre;
  std::optional<std::string> label;  // get_value_text when display_value
  Point label_position;
  struct NodeLabel {
    std::string text;
    Point position;
  };
  std::vector<NodeLabel> node_labels;  // "neg_node" at y - 0.5, then "pos_node" at y + 0.5
};

// TypeError when the element's class has no symbol; KeyError "neg_node" when its
// `aux` holds "pos_node" without "neg_node".
ElementDrawing element_drawing(const quarnel::CircuitElement& element, double x = 0, double y = 0,
                               bool display_value = false);

// `draw` of a circuit element: without axes it returns at once and draws
// nothing; with axes it draws the element's symbol, its value label when asked
// for and its node labels.
void draw(const quarnel::CircuitElement& element, Axes* ax, double x = 0, double y = 0,
          const std::string& colour = "black", double fontsize = 6, double linewidth = 1.5,
          bool display_value = false);

}  // namespace drawing
