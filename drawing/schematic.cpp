/*
 * Lays a circuit group out as a schematic, works out the current in its branches and animates it
 * as moving circles. schematic_layout walks the tree of groups, placing elements and wires and
 * listing branch currents; CurrentFlow makes circles from that list; SchematicAnimation repeats
 * the pass for a sweep voltage or moves the circles on; SchematicFigure copies their state to the
 * drawn artists. Frame -1 has to come first, since it creates what later frames update. During a
 * pass, groups hand coupling currents to their children through temporary aux entries, which are
 * erased as the pass ends.
 */
#include "drawing/schematic.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "Quarnel/device.hpp"
#include "Quarnel/utilities.hpp"
#include "Quarnel/device_analysis.hpp"
#include "core/value.hpp"
#include "drawing/windows.hpp"

namespace drawing {

using core::Value;
using quarnel::CircuitComponent;
using quarnel::CircuitGroup;
using quarnel::ComponentPtr;

namespace {

constexpr const char* kOffset = "current_offset";
constexpr const char* kPartner = "pc_partner";

// Exactly a Cell: subclasses do not count in the layout.
const quarnel::Cell* exact_cell(const CircuitComponent& c) {
  if (&c.class_info() != &quarnel::Cell::static_class()) return nullptr;
  return dynamic_cast<const quarnel::Cell*>(&c);
}

std::optional<double> op_current(const CircuitComponent& c) {
  const auto op = c.operating_point();
  if (!op || !op->I) return std::nullopt;
  return op->I;
}

std::array<double, 2> diagram_extent(const CircuitComponent& c) {
  const Value* v = c.fields().find("circuit_diagram_extent");
  // A missing or None extent counts as width 0 and height 0.8. Any other value must be a list or
  // tuple of two numbers.
  if (!v || v->is_none()) return {0.0, 0.8};
  const std::vector<Value>* items = v->is_list() ? &v->as_list()->items
                                    : v->is_tuple() ? &v->as_tuple()->items : nullptr;
  if (!items || items->size() != 2 || !(*items)[0].is_number() || !(*items)[1].is_number())
    throw core::ValueError("circuit_diagram_extent of a " + c.class_info().qualname +
                           " must be [width, height], got " + core::repr(*v));
  return {(*items)[0].as_double(), (*items)[1].as_double()};
}

std::optional<double> aux_number(CircuitComponent& c, const char* key) {
  const Value* v = c.aux()->find(Value(key));
  if (!v) return std::nullopt;
  if (!v->is_number())
    throw core::TypeError(std::string("aux['") + key + "'] must be a number, got " + v->type_name());
  return v->as_double();
}

ComponentPtr aux_component(CircuitComponent& c, const char* key) {
  const Value* v = c.aux()->find(Value(key));
  if (!v) return nullptr;
  return v->object_as<CircuitComponent>();
}

void clear_transient(CircuitComponent& c) {
  auto aux = c.aux();
  aux->erase(Value(kOffset));
  aux->erase(Value(kPartner));
}

// Settings that stay the same through the whole recursion. Elements and wires go to out, and just
// when draws is set; branch currents go to a separate list, so a sweep frame can renew them alone.
struct Pass {
  bool animate = false;
  bool draws = true;
  core::ProgressBar* progress = nullptr;
  SchematicLayout* out = nullptr;
};

// Photon coupling inside a group whose children are stacked cells: the light a
// cell's coupling diode emits is taken up by the cell listed just before it.
void link_photon_coupling(CircuitGroup& g) {
  const auto kids = g.children();
  // Runs from the last child down to index 1, since child 0 has no predecessor to receive light.
  // Three children give i = 2, then 1; an empty or single list gives no round.
  for (std::size_t i = kids.size(); i-- > 1;) {
    const quarnel::Cell* cell = exact_cell(*kids[i]);
    if (!cell || cell->photon_coupling_diodes().empty()) continue;
    const auto& diode = cell->photon_coupling_diodes().front();
    const auto I = op_current(*diode);
    if (!I)
      throw core::RuntimeError("cannot animate photon coupling: the coupling diode of child " +
                               std::to_string(i) + " has no operating point");
    // The diode's current is per unit area, so the area turns it into a total: 0.002 at area 4
    // becomes -0.008, negative like generated current.
    const double offset = -*I * cell->area();
    const quarnel::Cell* below = exact_cell(*kids[i - 1]);
    if (!below) continue;
    kids[i - 1]->aux()->set(Value(kOffset), Value(offset));
    const auto sources = below->findElementType(quarnel::CurrentSource::static_class());
    if (!sources.empty()) {
      // The link is set both ways, so that the diode and the source can both produce a
      // CouplingEntry. CurrentFlow needs the pair to find where the light ends.
      sources.front()->aux()->set(Value(kPartner), Value(ComponentPtr(diode)));
      diode->aux()->set(Value(kPartner), Value(sources.front()));
    }
  }
}

// Hands a received coupling current on to the children that carry it.
void pass_on_offset(CircuitGroup& g) {
  auto off = aux_number(g, kOffset);
  if (!off) return;
  // A cell receives a total, but its children's currents are per unit area. At area 4, -0.008
  // becomes -0.002, and the area factor in group_pass_body scales it back.
  if (const quarnel::Cell* cell = exact_cell(g)) {
    *off /= cell->area();
    g.aux()->set(Value(kOffset), Value(*off));
  }
  // In series the same current runs through every child; in parallel the first current source
  // found takes it all.
  if (g.is_series()) {
    for (const ComponentPtr& c : g.children()) c->aux()->set(Value(kOffset), Value(*off));
  } else {
    const auto sources = g.findElementType(quarnel::CurrentSource::static_class());
    if (!sources.empty()) sources.front()->aux()->set(Value(kOffset), Value(*off));
  }
}

void group_pass(CircuitGroup& g, Point c, double area_multiplier, const Pass& p, std::vector<BranchEntry>& entries);

// The pass proper; the caller removes the transient entries afterwards.
void group_pass_body(CircuitGroup& g, Point c, double area_multiplier, const Pass& p,
                     std::vector<BranchEntry>& entries) {
  pass_on_offset(g);
  const auto [W, H] = diagram_extent(g);
  double cursor_x = c.x - W / 2, cursor_y = c.y - H / 2;
  double af = area_multiplier;
  // Inside a cell currents are per unit area, so its area joins the factor for everything below:
  // with a multiplier of 1 and area 4, 0.03 counts as 0.12.
  if (const quarnel::Cell* cell = exact_cell(g)) af *= cell->area();
  if (p.animate && op_current(g)) link_photon_coupling(g);

  const auto kids = g.children();
  const bool series = g.is_series();
  const double top = c.y + H / 2, bottom = c.y - H / 2;
  double running = 0.0;  // rail current accumulated from the left (parallel)
  double prev_w = 0.0;
  for (std::size_t k = 0; k < kids.size(); ++k) {
    CircuitComponent& child = *kids[k];
    const bool element = !child.is_group();
    if (element && p.progress) p.progress->update(1);
    const auto [w, h] = diagram_extent(child);
    // Series children stack upwards from the lower edge on the line x = c.x; parallel ones run
    // from the left edge to the right on y = c.y. The cursors hold the near edge of the next
    // child.
    const Point cc = series ? Point{c.x, cursor_y + h / 2} : Point{cursor_x + w / 2, c.y};

    if (element) {
      if (p.draws)
        p.out->elements.push_back({std::static_pointer_cast<quarnel::CircuitElement>(kids[k]), cc});
    } else {
      group_pass(static_cast<CircuitGroup&>(child), cc, af, p, entries);
    }

    std::optional<double> I;
    if (p.animate) {
      if (auto own = op_current(child)) {
        I = *own * af;
        if (auto off = aux_number(child, kOffset)) *I += *off * af;
        if (ComponentPtr partner = aux_component(child, kPartner))
          entries.push_back(CouplingEntry{kids[k], partner, cc, *I});
      }
    }

    if (series) {
      // The gap below a child carries its current. For an element the entry runs on through its
      // body; for a group it ends at the lower edge, as the group's own pass lists the branches
      // inside.
      if (k > 0) {
        if (p.draws) p.out->wires.push_back({{c.x, cursor_y - quarnel::y_spacing}, {c.x, cursor_y}});
        if (I)
          entries.push_back(WireEntry{{c.x, cursor_y - quarnel::y_spacing},
                                      {c.x, element ? cursor_y + h : cursor_y}, *I});
      } else if (I && element) {
        // The first element carries the string's current as well.
        entries.push_back(WireEntry{{c.x, cursor_y}, {c.x, cursor_y + h}, *I});
      }
      cursor_y += h + quarnel::y_spacing;
      continue;
    }

    if (I) {
      if (element) {
        entries.push_back(WireEntry{{cc.x, bottom}, {cc.x, top}, *I});
      } else {
        // A group fills the middle of its branch with its own entries, so just the stubs to the
        // two rails are added here.
        entries.push_back(WireEntry{{cc.x, bottom}, {cc.x, cc.y - h / 2}, *I});
        entries.push_back(WireEntry{{cc.x, cc.y + h / 2}, {cc.x, top}, *I});
      }
      if (k + 1 < kids.size()) {
        const double next = cursor_x + w + quarnel::x_spacing;
        running += *I;
        // The group's terminals sit at c.x, so rail current adds up from the left as far as there
        // and is minus the sum of the remaining children beyond it. With four equally wide
        // children carrying 1, 2, 3 and 4, the top rail holds 1, then 3 up to c.x, -7 after it
        // and, past the third child, -7 + 3 = -4.
        if (cc.x <= c.x) {
          const double end = std::min(next, c.x);
          entries.push_back(WireEntry{{cc.x, top}, {end, top}, running});
          entries.push_back(WireEntry{{cc.x, bottom}, {end, bottom}, -running});
          if (next > c.x) {
            double later = 0.0;
            // Children further right have not been visited yet, so their currents are read ahead;
            // one without an operating point leaves the sum undefined and throws.
            for (std::size_t j = k + 1; j < kids.size(); ++j) {
              const auto Ij = op_current(*kids[j]);
              if (!Ij)
                throw core::RuntimeError("cannot work out the rail current of a parallel group: child " +
                                         std::to_string(j) + " has no operating point");
              later += *Ij * af;
            }
            running = -later;
            entries.push_back(WireEntry{{c.x, top}, {next, top}, running});
            entries.push_back(WireEntry{{c.x, bottom}, {next, bottom}, -running});
          }
        } else {
          entries.push_back(WireEntry{{cc.x, top}, {next, top}, running});
          entries.push_back(WireEntry{{cc.x, bottom}, {next, bottom}, -running});
        }
      }
    }
    if (p.draws) {
      p.out->wires.push_back({{cc.x, cc.y + h / 2}, {cc.x, top}});
      p.out->wires.push_back({{cc.x, cc.y - h / 2}, {cc.x, bottom}});
      if (k > 0) {
        // cursor_x less the spacing is the right edge of the previous child, and half its width
        // further back is its centre.
        const double prev_cx = cursor_x - quarnel::x_spacing - prev_w / 2;
        p.out->wires.push_back({{cc.x, top}, {prev_cx, top}});
        p.out->wires.push_back({{cc.x, bottom}, {prev_cx, bottom}});
      }
    }
    prev_w = w;
    cursor_x += w + quarnel::x_spacing;
  }
}

void group_pass(CircuitGroup& g, Point c, double area_multiplier, const Pass& p, std::vector<BranchEntry>& entries) {
  // Transient entries never outlive the pass, also when it fails: the group's
  // own and those it handed to its elements.
  struct Cleanup {
    CircuitGroup& g;
    ~Cleanup() {
      // An exception leaving a destructor during unwinding would end the program, so errors in the
      // clean-up are swallowed.
      try {
        clear_transient(g);
        for (const ComponentPtr& k : g.children())
          if (!k->is_group()) clear_transient(*k);
      } catch (...) {
      }
    }
  } cleanup{g};
  group_pass_body(g, c, area_multiplier, p, entries);
}

void check_finite(double v, const char* what) {
  if (!std::isfinite(v)) throw core::ValueError(std::string(what) + " must be finite, got " + core::repr(v));
}
void check_positive(double v, const char* what) {
  if (!(v > 0) || !std::isfinite(v))
    throw core::ValueError(std::string(what) + " must be a positive number, got " + core::repr(v));
}

}  // namespace

void check_schematic_options(const SchematicOptions& o) {
  check_finite(o.x, "x");
  check_finite(o.y, "y");
  check_positive(o.linewidth, "linewidth");
  check_positive(o.fontsize, "fontsize");
  check_positive(o.current_flow_log10_range, "current_flow_log10_range");
  check_positive(o.operating_point_size, "operating_point_size");
  check_finite(o.area_multiplier, "area_multiplier");
  if (!(o.max_electron_size >= 0) || !std::isfinite(o.max_electron_size))
    throw core::ValueError("max_electron_size must be a number >= 0, got " + core::repr(o.max_electron_size));
  if (!(o.ax2_width > 0 && o.ax2_width <= 1))
    throw core::ValueError("ax2_width must lie in (0, 1], got " + core::repr(o.ax2_width));
  // SchematicAnimation reads the first voltage at once and indexes the rest by frame, so an empty
  // list cannot be accepted.
  if (o.V_sweep_frames) {
    if (o.V_sweep_frames->empty()) throw core::ValueError("V_sweep_frames must hold at least one voltage");
    for (double v : *o.V_sweep_frames) check_finite(v, "a voltage of V_sweep_frames");
  }
  if (o.figsize) {
    check_positive((*o.figsize)[0], "figure width");
    check_positive((*o.figsize)[1], "figure height");
  }
}

SchematicLayout schematic_layout(CircuitGroup& root, const SchematicOptions& o, bool draws,
                                 core::ProgressBar* progress) {
  check_schematic_options(o);
  SchematicLayout out;
  out.extent = diagram_extent(root);
  const auto [W, H] = out.extent;
  (void)W;
  // The root's own coupling offset (set by a caller) counts at its terminals.
  const std::optional<double> root_offset = aux_number(root, kOffset);
  const Pass p{o.animate, draws, progress, &out};
  // Erases the root's temporary entries when it ends, which is why root_offset is read beforehand.
  group_pass(root, {o.x, o.y}, o.area_multiplier, p, out.entries);

  const double bottom = o.y - H / 2, top = o.y + H / 2;
  if (o.animate) {
    if (auto own = op_current(root)) {
      // The root's operating current is already a total, also for a cell.
      const double I = (*own + root_offset.value_or(0.0)) * o.area_multiplier;
      // The lower stub lists its upper end first, so the current is negated to keep the direction:
      // with I = -2 both stubs flow upwards.
      out.entries.push_back(WireEntry{{o.x, bottom}, {o.x, bottom - 0.2}, -I});
      out.entries.push_back(WireEntry{{o.x, top}, {o.x, top + 0.2}, I});
    }
  }
  if (draws) {
    out.wires.push_back({{o.x, bottom}, {o.x, bottom - 0.2}});
    out.wires.push_back({{o.x, top}, {o.x, top + 0.2}});
    out.earth = Point{o.x, bottom - 0.3};
    out.pos_terminal = Point{o.x, top + 0.25};
  }
  return out;
}

// ------------------------------------------------------------------ current flow

double electron_radius(double I, double largest, double max_electron_size, double log10_range) {
  const double a = std::abs(I);
  if (!(a > 0) || !(largest > 0)) return 0.0;
  // Linear in the logarithm of the current. With a maximum of 0.06 and a range of 3, a tenth of
  // the largest current gives 0.06 x (3 - 1) / 3 = 0.04, and a thousandth gives 0.
  const double r = max_electron_size * (log10_range + std::log10(a / largest)) / log10_range;
  return r > 0 ? r : 0.0;  // also NaN -> 0
}

CurrentFlow::CurrentFlow(double max_electron_size, double log10_range)
    : max_electron_size_(max_electron_size), log10_range_(log10_range) {
  if (!(max_electron_size >= 0) || !std::isfinite(max_electron_size))
    throw core::ValueError("max_electron_size must be a number >= 0, got " + core::repr(max_electron_size));
  check_positive(log10_range, "current_flow_log10_range");
}

// The first call creates the circles; later ones give them new radii, start points and directions.
// Circles are matched by their order alone, so later entries must come in the same order and with
// the same lengths as the first ones.
void CurrentFlow::pass(const std::vector<BranchEntry>& entries) {
  const bool first = !started_;
  if (first) {
    circles_.clear();
    // Kept from the first pass on, so radii stay comparable between sweep frames; a later current
    // ten times larger, at a range of 3, gets 4/3 of the maximum radius.
    largest_ = 0.0;
    for (const BranchEntry& e : entries) {
      const double I = std::visit([](const auto& x) { return x.I; }, e);
      if (std::abs(I) > largest_) largest_ = std::abs(I);
    }
    started_ = true;
  }
  const double step = spacing();
  std::size_t next_record = 0;
  for (const BranchEntry& e : entries) {
    Point start, end;
    double I = 0.0;
    std::string face = "blue";
    if (const auto* w = std::get_if<WireEntry>(&e)) {
      I = w->I;
      // A negative current runs from p0 to p1, any other from p1 to p0, so a change of sign in a
      // sweep reverses the stream.
      start = I < 0 ? w->p0 : w->p1;
      end = I < 0 ? w->p1 : w->p0;
    } else {
      const auto& ce = std::get<CouplingEntry>(e);
      if (!std::dynamic_pointer_cast<quarnel::PhotonCouplingDiode>(ce.component)) continue;
      const CouplingEntry* target = nullptr;
      for (const BranchEntry& o : entries)
        if (const auto* oc = std::get_if<CouplingEntry>(&o); oc && oc->partner == ce.component) {
          target = oc;
          break;
        }
      if (!target) continue;
      I = ce.I;
      start = ce.centre;
      end = target->centre;
      face = "orange";
    }
    const double r = electron_radius(I, largest_, max_electron_size_, log10_range_);
    const double dx = end.x - start.x, dy = end.y - start.y;
    const double length = std::hypot(dx, dy);
    const Point unit = length > 0 ? Point{dx / length, dy / length} : Point{0.0, 0.0};
    std::size_t count = 0;
    // Counts the multiples of step below length: length 1 and step 0.3 give circles at 0, 0.3, 0.6
    // and 0.9. A step of zero would loop without end, and a branch of no length gets no circles.
    if (step > 0)
      while (static_cast<double>(count) * step < length) ++count;
    for (std::size_t k = 0; k < count; ++k) {
      const double pos = static_cast<double>(k) * step;
      if (first) {
        MovingCircle m;
        m.centre = {start.x + unit.x * pos + 0.02, start.y + unit.y * pos + 0.02};
        m.radius = r;
        m.face = face;
        m.position = pos;
        m.length = length;
        // Four advances bring a circle to where the next one stood, so the picture repeats every
        // four frames.
        m.speed = step / 4;
        m.start = start;
        m.unit = unit;
        m.loop_length = static_cast<double>(count) * step;
        circles_.push_back(std::move(m));
      } else if (next_record < circles_.size()) {
        MovingCircle& m = circles_[next_record++];
        m.radius = r;
        m.start = start;
        m.unit = unit;
      }
    }
  }
  advance();
}

void CurrentFlow::advance() {
  for (MovingCircle& m : circles_) {
    m.position += m.speed;
    // The loop length is a whole number of steps, so wrapping keeps the spacing even. With length
    // 1 and loop length 1.2, a circle at 1.05 goes to -0.15 and stays hidden until its position is
    // back at 0.
    if (m.position > m.length) m.position -= m.loop_length;
    m.centre = {m.start.x + m.unit.x * m.position + 0.02, m.start.y + m.unit.y * m.position + 0.02};
    m.visible = m.position >= 0;
  }
}

// ------------------------------------------------------------------ animation

SchematicAnimation::SchematicAnimation(quarnel::GroupPtr root, SchematicOptions options)
    : root_(std::move(root)), options_(std::move(options)),
      flow_(options_.max_electron_size, options_.current_flow_log10_range) {
  if (!root_) throw core::ValueError("SchematicAnimation needs a circuit group");
  check_schematic_options(options_);
  // The first layout and runs() read the operating point, so the sweep's first voltage is set
  // beforehand.
  if (options_.V_sweep_frames) root_->set_operating_point(options_.V_sweep_frames->front(), std::nullopt, false);
}

bool SchematicAnimation::runs() const { return options_.animate && op_current(*root_).has_value(); }

std::size_t SchematicAnimation::frame_count() const {
  // Without a sweep, 20 frames are five full periods of the four-step circle motion, so the
  // animation repeats without a jump.
  return options_.V_sweep_frames ? options_.V_sweep_frames->size() : 20;
}

void SchematicAnimation::update(int frame) {
  if (frame < -1) throw core::ValueError("frame must be -1 or more, got " + std::to_string(frame));
  if (frame == -1) {
    layout_ = schematic_layout(*root_, options_, true, progress_);
    if (options_.animate) flow_.pass(layout_.entries);
    return;
  }
  // Without a sweep the currents stay as first laid out, so moving the circles is enough and the
  // frame number does not matter.
  if (!options_.V_sweep_frames) {
    flow_.advance();
    return;
  }
  const auto& sweep = *options_.V_sweep_frames;
  if (static_cast<std::size_t>(frame) >= sweep.size())
    throw core::IndexError("frame " + std::to_string(frame) + " beyond the " + std::to_string(sweep.size()) +
                           " sweep voltages");
  root_->set_operating_point(sweep[static_cast<std::size_t>(frame)], std::nullopt, false);
  // Laid out without drawing: just the currents are renewed, while the elements and wires placed
  // by frame -1 stay in layout_.
  const SchematicLayout frame_layout = schematic_layout(*root_, options_, false);
  layout_.entries = frame_layout.entries;
  flow_.pass(layout_.entries);
}

// ------------------------------------------------------------------ draw

namespace {

const Colour kBlack{0, 0, 0, 1};
const char* const kCellColours[] = {"red", "green", "blue", "purple"};

std::vector<double> copy_of(const quarnel::CurveArray& a) { return {a.begin(), a.end()}; }

std::vector<double> negated(const quarnel::CurveArray& a) {
  std::vector<double> out(a.begin(), a.end());
  for (double& v : out) v = -v;
  return out;
}

std::optional<std::pair<double, double>> op_of(const CircuitComponent& c) {
  const auto op = c.operating_point();
  if (!op || !op->V || !op->I) return std::nullopt;
  return std::pair{*op->V, *op->I};
}

}  // namespace

SchematicFigure::SchematicFigure(quarnel::GroupPtr root, const SchematicOptions& options)
    : root_(std::move(root)), options_(options), animation_(root_, options) {
  if (options_.figsize)
    figure_ = new_figure(options_.title, (*options_.figsize)[0], (*options_.figsize)[1]);
  else
    figure_ = new_figure(options_.title);
  figure_->set_window_title(options_.title);
  if (options_.split_screen_with_IV) {
    schematic_ = &figure_->add_axes({0.02, 0.5, 0.96, 0.48});
    // The I-V panel below, its width scaled by ax2_width and centred.
    const double w = 0.78 * options_.ax2_width;
    iv_ = &figure_->add_axes({0.5 - w / 2 + 0.04, 0.08, w, 0.36});
    draw_iv_panel();
  } else {
    schematic_ = &figure_->add_axes({0.02, 0.02, 0.96, 0.96});
  }

  core::ProgressBar progress(root_->num_circuit_elements());
  animation_.set_progress(&progress);
  animation_.update(-1);
  // progress is a local, so the animation must not keep a pointer to it beyond this constructor.
  animation_.set_progress(nullptr);
  progress.close();

  Axes& ax = *schematic_;
  const SchematicLayout& layout = animation_.layout();
  for (const PlacedElement& e : layout.elements)
    drawing::draw(*e.element, &ax, e.centre.x, e.centre.y, "black", options_.fontsize, options_.linewidth,
                  options_.display_value);
  for (const Segment& w : layout.wires) ax.segment(w.a, w.b, kBlack, options_.linewidth);
  if (layout.earth) draw_earth_symbol(&ax, layout.earth->x, layout.earth->y);
  if (layout.pos_terminal) draw_pos_terminal_symbol(&ax, layout.pos_terminal->x, layout.pos_terminal->y);
  // One artist per circle record, in the same order; sync_circles pairs them by index.
  for (const MovingCircle& m : animation_.current_flow().circles())
    circle_artists_.push_back(&ax.circle(m.centre, m.radius, parse_colour(m.face), std::nullopt, 0.0));
  sync_circles();
  ax.set_equal_aspect();
  ax.set_axis_off();
  // The view: the drawing with a small margin.
  const auto [W, H] = layout.extent;
  const double pad = 0.35;
  ax.set_xlim(options_.x - W / 2 - pad, options_.x + W / 2 + pad + 0.6);
  ax.set_ylim(options_.y - H / 2 - 0.5, options_.y + H / 2 + 0.4);
}

void SchematicFigure::draw_iv_panel() {
  Axes& ax = *iv_;
  CircuitGroup& g = *root_;
  // Called for the curve it leaves in the group, which is dereferenced below; the value itself is
  // dropped.
  if (!g.IV()) quarnel::get_Pmax(g);
  double Voc = quarnel::get_Voc(g), Isc = quarnel::get_Isc(g);
  if (auto op = op_of(g)) iv_points_.emplace_back(root_, &ax.scatter({op->first}, {-op->second}, kBlack, options_.operating_point_size));
  ax.plot(copy_of(g.IV()->V), negated(g.IV()->I), kBlack, options_.linewidth);
  std::size_t j = 0;
  for (const ComponentPtr& c : g.findElementType(std::string("Cell"))) {
    auto cell = std::dynamic_pointer_cast<CircuitGroup>(c);
    const Colour colour = parse_colour(kCellColours[j++ % 4]);
    if (!cell) continue;
    if (auto op = op_of(*cell)) iv_points_.emplace_back(c, &ax.scatter({op->first}, {-op->second}, colour, options_.operating_point_size));
    if (cell->IV()) ax.plot(copy_of(cell->IV()->V), negated(cell->IV()->I), colour, options_.linewidth);
    // The axes must also hold the cells' curves, so the limits grow to the largest Voc and Isc
    // unless the options give fixed ones.
    if (cell->IV()) {
      Voc = std::max(Voc, quarnel::get_Voc(*cell));
      Isc = std::max(Isc, quarnel::get_Isc(*cell));
    }
  }
  if (options_.ax2_xlim)
    ax.set_xlim((*options_.ax2_xlim)[0], (*options_.ax2_xlim)[1]);
  else
    ax.set_xlim(0, 1.1 * Voc);
  if (options_.ax2_ylim)
    ax.set_ylim((*options_.ax2_ylim)[0], (*options_.ax2_ylim)[1]);
  else
    ax.set_ylim(0, 1.1 * Isc);
  ax.set_xlabel("V (V)", options_.fontsize);
  ax.set_ylabel("I (A)", options_.fontsize);
  ax.set_tick_fontsize(options_.fontsize);
}

void SchematicFigure::move_iv_points() {
  // Points exist for components that had an operating point at construction; one that has none now
  // keeps its last place.
  for (auto& [c, s] : iv_points_)
    if (auto op = op_of(*c)) {
      s->x = {op->first};
      s->y = {-op->second};
    }
  figure_->touch();
}

void SchematicFigure::sync_circles() {
  const auto& records = animation_.current_flow().circles();
  for (std::size_t i = 0; i < circle_artists_.size() && i < records.size(); ++i) {
    circle_artists_[i]->centre = records[i].centre;
    circle_artists_[i]->radius = records[i].radius;
    circle_artists_[i]->visible = records[i].visible;
  }
  figure_->touch();
}

void SchematicFigure::frame(int f) {
  animation_.update(f);
  // update has to come first, since it sets the operating points read here. Without a sweep they
  // do not change.
  if (options_.V_sweep_frames && iv_) move_iv_points();
  sync_circles();
}

std::shared_ptr<SchematicFigure> draw(const quarnel::GroupPtr& group, const SchematicOptions& options) {
  if (!group) throw core::ValueError("draw needs a circuit group");
  const std::int64_t n = group->num_circuit_elements();
  // Checked before any layout work; callers must be ready for the null result.
  if (n > kMaxDrawnElements) {
    std::cout << "There are too many elements to draw (" << n << ").  I give up!" << std::endl;
    return nullptr;
  }
  check_schematic_options(options);
  auto drawn = std::make_shared<SchematicFigure>(group, options);
  if (!headless()) {
    // The callback holds a shared pointer, so the drawing stays alive as long as the window keeps
    // the callback.
    FigureWindow& w = figure_window(drawn->figure());
    if (drawn->animated())
      w.animate(static_cast<int>(drawn->frame_count()), 50, [drawn](int f) { drawn->frame(f); });
    show_and_wait({drawn->figure()});
  }
  return drawn;
}

}  // namespace drawing
