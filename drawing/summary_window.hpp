// The solver summary of a circuit group in a read-only text window.
//
// The window is made with the Tk GUI toolkit: a main window "I-V Solver
// Summary" of 720 x 600 pixels holding a scrolled, word-wrapped text area
// (white background, black text, font "Consolas" 11) with a margin of 10 pixels.
// Without a display (or without a working toolkit) opening it fails with a
// RuntimeError that says why. Showing it beside an I-V figure needs the
// plotting library's window, which this build lacks.
#pragma once

#include <memory>
#include <string>

#include "Quarnel/circuit_model.hpp"
#include "drawing/backend.hpp"

namespace drawing {

inline constexpr const char* kSummaryWindowTitle = "I-V Solver Summary";

// The text the window shows: the group's solver summary.
std::string solver_summary_text(quarnel::CircuitGroup& group);

// One open summary window. Opening builds the window and fills it; run() hands
// control to the toolkit until the window is closed.
class SummaryWindow {
 public:
  // RuntimeError "cannot open the "I-V Solver Summary" window: <reason>" when the
  // toolkit cannot make a window (no display, for one).
  explicit SummaryWindow(const std::string& text);
  ~SummaryWindow();
  SummaryWindow(const SummaryWindow&) = delete;
  SummaryWindow& operator=(const SummaryWindow&) = delete;

  // Runs the window's event loop until it is closed.
  void run();
  // Closes the window (nothing happens when it is closed already).
  void close();
  bool is_open() const;

  std::string title() const;
  // The text shown, and whether the text area refuses edits.
  std::string contents() const;
  bool read_only() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `show_solver_summary` of a group: without a figure it opens the summary window
// and blocks until the window is closed; with a figure it needs the plotting
// library (PlottingUnavailable). In an interactive notebook the text is printed
// on standard output instead.
void show_solver_summary(quarnel::CircuitGroup& group, Figure* fig = nullptr);

}  // namespace drawing
