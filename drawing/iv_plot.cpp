/*
 * Draws a component's current-voltage curve into one named figure and shows that figure. plot
 * first makes sure a curve exists, works out the figures of merit for a group, then hands over to
 * one of two painters, for the generating quadrant or for the raw curve. Both painters reuse
 * panels found in the figure, so repeated calls can lay curves over each other until show closes
 * it.
 */
#include "drawing/iv_plot.hpp"

#include <algorithm>

#include "Quarnel/device.hpp"
#include "Quarnel/device_analysis.hpp"
#include "drawing/summary_window.hpp"
#include "drawing/windows.hpp"

namespace drawing {

namespace {

const Colour kBlue{0, 0, 1, 1};

std::vector<double> values(const quarnel::CurveArray& a) { return {a.begin(), a.end()}; }

bool is_cell_like(const quarnel::CircuitComponent& c) {
  return dynamic_cast<const quarnel::Cell*>(&c) || dynamic_cast<const quarnel::MultiJunctionCell*>(&c);
}

// The generating quadrant: current (V, -I) on the left axis, power -V x I on
// a twin axis on the right.
void plot_fourth_quadrant(Figure& fig, quarnel::CircuitGroup& g, const quarnel::MaxPowerPoint& mpp, double Voc,
                          double Isc, bool show_IV_parameters) {
  auto panels = fig.axes();
  // A figure left with fewer than two panels, such as by plot_raw, is cleared and rebuilt, because
  // the power curve needs the twin axis. The panel list is read again so that it includes the
  // twin.
  if (panels.size() < 2) {
    fig.clear();
    Axes& a = fig.add_subplot(1, 1, 0);
    a.twinx();
    panels = fig.axes();
  }
  Axes& current = *panels[0];
  Axes& power = *panels[1];
  const Colour orange = parse_colour("orange");
  const std::vector<double> V = values(g.IV()->V);
  std::vector<double> minus_I = values(g.IV()->I), P(V.size());
  // Generated current is negative in the curve, so V = 0.5 with I = -2 plots as 2 A and gives P =
  // 0.5 x 2 = 1 W.
  for (double& i : minus_I) i = -i;
  for (std::size_t k = 0; k < V.size(); ++k) P[k] = V[k] * minus_I[k];

  current.plot(V, minus_I);
  const auto op = g.operating_point();
  const bool has_op = op && op->V && op->I;
  if (has_op) current.marker({*op->V}, {-*op->I}, kBlue);
  current.set_xlim(0, 1.1 * Voc);
  current.set_ylim(0, 1.1 * Isc);
  current.set_xlabel("Voltage (V)");
  current.set_ylabel("Current (A)");

  power.plot(V, P, orange);
  if (has_op) power.marker({*op->V}, {-*op->V * *op->I}, orange);
  // max_element on an empty range returns the end iterator, which must not be dereferenced.
  const double Pmax = P.empty() ? 0.0 : *std::max_element(P.begin(), P.end());
  power.set_ylim(0, 1.1 * Pmax);
  power.set_y_tick_format("{x:.0e}");
  power.set_ylabel("Power (W)");

  if (show_IV_parameters) {
    const bool cell = is_cell_like(g);
    const std::vector<std::string> keys =
        cell ? std::vector<std::string>{"Isc", "Jsc", "Voc", "FF", "Pmax", "Eff", "Area"}
             : std::vector<std::string>{"Isc", "Voc", "FF", "Pmax"};
    const quarnel::IVParameterWords words = quarnel::get_IV_parameter_words(g, 0, cell ? 0 : 1, true);
    current.marker({Voc, 0.0, mpp.Vmp}, {0.0, Isc, -mpp.Imp}, kBlue);
    power.marker({mpp.Vmp}, {-mpp.Imp * mpp.Vmp}, orange);
    // Row i stands at (0.8 - 0.07 i) Isc: 0.8 for the first, 0.59 for the fourth. A key without
    // words is skipped but keeps its row free.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (const std::string* line = words.words.find(keys[i]))
        current.text({0.05 * Voc, Isc * (0.8 - 0.07 * static_cast<double>(i))}, *line, 10);
  }
  fig.set_tight_layout();
}

void plot_raw(Figure& fig, const quarnel::CircuitComponent& c) {
  auto panels = fig.axes();
  Axes& ax = panels.empty() ? fig.add_subplot(1, 1, 0) : *panels[0];
  ax.plot(values(c.IV()->V), values(c.IV()->I));
  const auto op = c.operating_point();
  if (op && op->V && op->I) ax.marker({*op->V}, {*op->I});
  ax.set_xlabel("Voltage (V)");
  ax.set_ylabel("Current (A)");
  fig.set_tight_layout();
}

}  // namespace

FigurePtr plot(quarnel::CircuitComponent& component, bool fourth_quadrant, bool show_IV_parameters,
               const std::string& title, bool show_solver_summary) {
  if (!component.IV()) component.build_IV();
  auto* group = dynamic_cast<quarnel::CircuitGroup*>(&component);
  quarnel::MaxPowerPoint mpp;
  double Voc = 0.0, Isc = 0.0;
  if (group && (fourth_quadrant || show_IV_parameters)) {
    mpp = quarnel::get_Pmax_point(*group);
    Voc = quarnel::get_Voc(*group);
    Isc = quarnel::get_Isc(*group);
  }
  FigurePtr fig = figure(kIVFigureName);
  // Both painters dereference the curve, so a component still without one after build_IV stops
  // here.
  if (!component.IV()) throw core::ValueError("the component has no I-V curve to plot");
  if (group && fourth_quadrant) {
    plot_fourth_quadrant(*fig, *group, mpp, Voc, Isc, show_IV_parameters);
    if (show_solver_summary) drawing::show_solver_summary(*group, fig);
  } else {
    plot_raw(*fig, component);
  }
  fig->set_window_title(title);
  return fig;
}

void show(quarnel::CircuitComponent&) {
  FigurePtr fig = find_figure(kIVFigureName);
  if (fig) show_and_wait({fig});
  if (fig) close_figure_window(fig);
  close_figure(kIVFigureName);
}

}  // namespace drawing
