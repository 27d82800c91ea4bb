// The circuit schematic of a group and its current-flow animation.
//
// A series group stacks its children from bottom to top with `y_spacing`
// between them; a parallel group sets them side by side, `x_spacing` apart,
// between a bottom and a top rail; the root gets an earth symbol below and a
// positive terminal above. When animating, the layout pass also lists the
// branch currents (wire entries, and coupling entries for photon coupling
// between the cells of a tandem), from which small circles are made that run
// along the wires, their size following the logarithm of the branch current.
//
// The layout, the branch entries and the moving circles are plain data; `draw`
// puts them on a figure (with the I-V panel on request) and runs the frames
// of the animation in the figure's window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "core/progress.hpp"
#include "drawing/symbols.hpp"

namespace drawing {

// Groups with more elements than this are not drawn.
inline constexpr std::int64_t kMaxDrawnElements = 2000;

struct SchematicOptions {
  double x = 0.0;  // centre of the schematic, diagram units
  double y = 0.0;
  bool display_value = false;
  std::string title = "Model";
  double linewidth = 1.5;
  bool animate = false;
  std::optional<std::vector<double>> V_sweep_frames;  // one frame per voltage
  bool split_screen_with_IV = false;
  double current_flow_log10_range = 4;
  double area_multiplier = 1;  // area factor handed down to child groups
  double fontsize = 6;
  double ax2_width = 0.5;  // width scale of the I-V panel, at most 1
  std::optional<std::array<double, 2>> ax2_xlim;
  std::optional<std::array<double, 2>> ax2_ylim;
  std::optional<std::array<double, 2>> figsize;
  double operating_point_size = 20;
  double max_electron_size = 0.05;
};

// ValueError for options no drawing can honour (non-finite centre, line width
// or font size not positive, ax2_width outside (0, 1], a negative circle size,
// a log10 range not positive, an empty sweep).
void check_schematic_options(const SchematicOptions& options);

// A wire carrying a current (amperes). Circles run from p0 to p1 when I is
// negative and from p1 to p0 otherwise.
struct WireEntry {
  Point p0;
  Point p1;
  double I = 0.0;
};

// One end of a photon-coupling link: the component, the other end, the
// component's centre in the schematic and its current.
struct CouplingEntry {
  quarnel::ComponentPtr component;
  quarnel::ComponentPtr partner;
  Point centre;
  double I = 0.0;
};

using BranchEntry = std::variant<WireEntry, CouplingEntry>;

struct PlacedElement {
  std::shared_ptr<quarnel::CircuitElement> element;
  Point centre;
};

struct Segment {
  Point a;
  Point b;
};

// One layout pass of a root group.
struct SchematicLayout {
  std::array<double, 2> extent{0.0, 0.0};  // the root's circuit_diagram_extent
  // What the pass draws (empty for a pass that only computes):
  std::vector<PlacedElement> elements;  // every element at its centre
  std::vector<Segment> wires;           // connecting wires, rails and the two terminal wires
  std::optional<Point> earth;           // below the bottom terminal wire
  std::optional<Point> pos_terminal;    // above the top terminal wire
  // Branch currents, when animating (children's entries before their group's).
  std::vector<BranchEntry> entries;
};

// One layout pass over `root` centred at (options.x, options.y). With `draws`
// false only the branch entries are collected. The pass writes the transient
// `aux` entries "current_offset" and "pc_partner" while it runs and leaves none
// behind. When animating, a parallel group needs the operating points of all
// its children beyond the centre (RuntimeError naming the child otherwise), and
// a cell passing on photon coupling needs its coupling diode's operating point.
SchematicLayout schematic_layout(quarnel::CircuitGroup& root, const SchematicOptions& options = {},
                                 bool draws = true, core::ProgressBar* progress = nullptr);

// A circle running along a wire.
struct MovingCircle {
  Point centre;
  double radius = 0.0;
  std::string face;  // "blue" on wires, "orange" for photon coupling
  bool visible = true;
  double position = 0.0;  // along the wire
  double length = 0.0;    // of the wire
  double speed = 0.0;     // per frame: a quarter of the circle spacing
  Point start;
  Point unit;               // direction of travel
  double loop_length = 0.0;  // circles on the wire x spacing
};

// Radius of the circles of a branch: max_electron_size for the largest current,
// falling linearly with log10 of the current to 0 at log10_range decades below
// it; 0 for a zero current (or when every current is zero).
double electron_radius(double I, double largest, double max_electron_size, double log10_range);

// The circles of the current flow, kept between frames.
class CurrentFlow {
 public:
  explicit CurrentFlow(double max_electron_size = 0.05, double log10_range = 4);

  // After a layout pass: the first call makes the circles (and fixes the largest
  // current), later calls update radius, start and direction of the existing
  // circles in the same order. Then every circle advances once.
  void pass(const std::vector<BranchEntry>& entries);
  // Moves every circle on by its speed, wrapping around its wire.
  void advance();

  const std::vector<MovingCircle>& circles() const { return circles_; }
  double largest_current() const { return largest_; }
  double spacing() const { return 2.4 * max_electron_size_; }

 private:
  double max_electron_size_;
  double log10_range_;
  bool started_ = false;
  double largest_ = 0.0;
  std::vector<MovingCircle> circles_;
};

// The frames of an animated schematic, as data: update(-1) is the first layout
// pass (drawing) with the creation of the circles; each later frame advances the
// circles, after (with a voltage sweep) setting the root's operating point to
// the frame's voltage and repeating the layout pass without drawing. With a
// sweep the root's operating point is set to the first voltage on construction.
class SchematicAnimation {
 public:
  SchematicAnimation(quarnel::GroupPtr root, SchematicOptions options);

  void update(int frame);
  // The progress bar that the first layout pass advances per element.
  void set_progress(core::ProgressBar* progress) { progress_ = progress; }
  // Whether frames run: animate is on and the root has an operating point.
  bool runs() const;
  // 20, or one per sweep voltage.
  std::size_t frame_count() const;
  const SchematicLayout& layout() const { return layout_; }
  const CurrentFlow& current_flow() const { return flow_; }

 private:
  quarnel::GroupPtr root_;
  SchematicOptions options_;
  core::ProgressBar* progress_ = nullptr;
  SchematicLayout layout_;
  CurrentFlow flow_;
};

// A drawn schematic: the figure, its panels and the animation behind it.
class SchematicFigure {
 public:
  SchematicFigure(quarnel::GroupPtr root, const SchematicOptions& options);

  const FigurePtr& figure() const { return figure_; }
  Axes& schematic() const { return *schematic_; }
  // The I-V panel (nullptr without split_screen_with_IV).
  Axes* iv_panel() const { return iv_; }
  const SchematicAnimation& animation() const { return animation_; }
  // Whether frames run (animate on and an operating point on the root).
  bool animated() const { return animation_.runs(); }
  std::size_t frame_count() const { return animation_.frame_count(); }
  // Frame f of the animation: moves the circles (and, with a sweep, the I-V
  // points) on the figure.
  void frame(int f);
  // The circles on the schematic panel, in record order.
  const std::vector<Circle*>& circles() const { return circle_artists_; }

 private:
  void draw_iv_panel();
  void move_iv_points();
  void sync_circles();

  quarnel::GroupPtr root_;
  SchematicOptions options_;
  FigurePtr figure_;
  Axes* schematic_ = nullptr;
  Axes* iv_ = nullptr;
  SchematicAnimation animation_;
  std::vector<Circle*> circle_artists_;
  // The operating-point markers of the I-V panel: the group's, then each cell's.
  std::vector<std::pair<quarnel::ComponentPtr, Scatter*>> iv_points_;
};

// `draw` of a circuit group. A group of more than 2000 elements prints "There
// are too many elements to draw (<n>).  I give up!" on standard output and
// returns nullptr. Otherwise the schematic is drawn into a new figure named by
// the title (a progress bar runs over the elements meanwhile), shown in a window
// with its animation (blocking until closed; headless runs open none) and
// returned.
std::shared_ptr<SchematicFigure> draw(const quarnel::GroupPtr& group, const SchematicOptions& options = {});

}  // namespace drawing
